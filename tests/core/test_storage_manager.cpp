/*
 * Exercises StorageManager against real SQLite files inside a temporary home folder that is made
 * anew before every test function and data row. The tests save small files through the manager, in
 * places rewrite rows with plain SQL over a connection from get_connection, and compare what the
 * manager's readers then return. The later tests add threads: a connection held by the test keeps
 * records waiting, and counters of statements and hashed bytes show how much work was done. Such
 * connections live in inner blocks, because the manager can write again only once they are given
 * back.
 */
#include "core/storage_manager.h"
#include "fakes/support.h"
#include "utils/file_hash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

using scrivara::DocumentRecord;
using scrivara::Json;
using scrivara::StorageManager;

namespace {

// Stops the whole run when the file cannot be written: a helper that returns a value cannot use
// QVERIFY, which leaves its function with a bare return. The path comes back so that a call can
// stand directly as an argument.
QString write_file(const QString& path, const QByteArray& content) {
    if (!scrivara::test_support::write_file(path, content))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Computed with Qt straight from the bytes, so the expected hashes do not depend on the code under
// test. The result is 32 lower-case hex digits, the form the file_hash column is compared with.
QString md5_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

std::int64_t count_rows(StorageManager& storage, const char* sql) {
    auto conn = storage.get_connection();
    const auto rows = conn.query(sql);
    // Reads the first column of the first row, so the query must yield a row. COUNT(*) does so
    // even on an empty table, but SELECT use_count needs a recorded mapping.
    return rows.front().begin()->get<std::int64_t>();
}

// A record with only the arguments the tests vary.
std::int64_t save(StorageManager& storage, const QString& path, const QString& status,
                  const QString& summary = {}, const Json& fields = Json::object(),
                  const QString& type = QStringLiteral("Invoice")) {
    // The arguments go by position: 1.5 is the processing time, the first nullopt means the file
    // was not renamed, 0.9 is the confidence, the second nullopt means no error text, and true is
    // the predefined-type flag.
    return storage.save_document(path, type, fields, QStringLiteral("gemini"),
                                 QStringLiteral("model-x"), 1.5, std::nullopt, 0.9, status,
                                 std::nullopt, true, QStringLiteral("2024"), summary);
}

} // namespace

// QTest runs the private slots in the order of their declaration. It calls init and cleanup around
// each of them, and a slot whose name ends in _data only supplies the rows for the slot it is
// named after.
class TestStorageManager final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void creates_default_database_under_home();
    void same_content_twice_keeps_one_row_with_new_id();
    void renamed_file_counts_as_processed_under_new_name();
    void failed_record_is_retried_by_default();
    void unreadable_file_hashes_its_path_text();
    void record_by_hash_parses_fields();
    void null_confidence_is_stored_as_null_and_type_flag_as_one();
    void mime_type_and_suffix_data();
    void mime_type_and_suffix();
    void page_filters_and_search();
    void stream_follows_the_page_filters();
    void all_documents_filters_and_limit();
    void monthly_stats_cover_thirty_days();
    void processing_stats();
    void ledger_mapping_normalises_tokens();
    void bulk_lookup_chunks_in_lists();
    void upgrade_moves_old_fields_table();
    void concurrent_threads_and_instances();
    void records_waiting_for_a_commit_share_it_data();
    void records_waiting_for_a_commit_share_it();
    void reads_do_not_wait_for_a_writer();
    void queued_records_count_before_they_are_written();
    void overwritten_database_is_refused();
    void skip_test_reads_the_file_for_its_record_too();

private:
    // Declared before storage_ and therefore destroyed after it, since the database file lies
    // inside this folder.
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<StorageManager> storage_;
    // Not a slot, so QTest does not take it for a test. The content matters as much as the name:
    // two files with equal bytes share one hash and so end up as one row.
    QString file(const QString& name, const QByteArray& content) {
        return write_file(home_->filePath(name), content);
    }
};

void TestStorageManager::initTestCase() {
    // Silences the debug output of the scrivara categories for the whole run; warnings, such as
    // the one from a failed worker thread, still show.
    QLoggingCategory::setFilterRules(QStringLiteral("scrivara.*.debug=false"));
}

// Gives each test an empty database, so row counts and use counts can be compared with fixed
// numbers. A failed QVERIFY here keeps the test itself from running without a folder.
void TestStorageManager::init() {
    home_ = scrivara::test_support::temporary_home();
    QVERIFY(home_);
    storage_ = std::make_unique<StorageManager>(home_->filePath(QStringLiteral("db/test.db")));
}

void TestStorageManager::cleanup() {
    // The manager has to go first: its destruction writes rows that are still queued and needs the
    // database file, which is removed together with the folder.
    storage_.reset();
    home_.reset();
}

// Uses a second manager without a path, next to the one from init, to see which file it chooses by
// itself.
void TestStorageManager::creates_default_database_under_home() {
    StorageManager storage;
    QCOMPARE(storage.db_path(), home_->path() + QStringLiteral("/.scrivara/Scrivara.db"));
    QVERIFY(QFile::exists(storage.db_path()));
    // The ledger table exists from the start and the old fields table never does.
    auto conn = storage.get_connection();
    // The sorted list is compared as a whole, so any further table fails the test. An
    // AUTOINCREMENT key would do that too, as SQLite then adds its own sqlite_sequence table.
    const auto tables =
        conn.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    QStringList names;
    for (const Json& row : tables)
        names << QString::fromStdString(row["name"].get<std::string>());
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    QCOMPARE(names,
             (QStringList{QStringLiteral("documents"), QStringLiteral("tally_ledger_mappings")}));
}

// The hash of the content identifies a row. Saving b.pdf with the bytes of a.pdf replaces the
// earlier row, so the count stays 1 while id, file name and time all become those of the second
// save.
void TestStorageManager::same_content_twice_keeps_one_row_with_new_id() {
    const QString a = file(QStringLiteral("a.pdf"), "same bytes");
    const QString b = file(QStringLiteral("b.pdf"), "same bytes");
    const auto first = save(*storage_, a, QStringLiteral("success"));
    {
        auto conn = storage_->get_connection();
        // Two saves in quick succession could carry the same time to the second. Dating the first
        // row back to 2001 makes it visible whether the second save sets a new time.
        conn.execute("UPDATE documents SET processed_at = '2001-01-01 00:00:00'");
    }
    const auto second = save(*storage_, b, QStringLiteral("success"));
    QVERIFY(second != first);
    QCOMPARE(count_rows(*storage_, "SELECT COUNT(*) FROM documents"), 1);

    const auto record = storage_->get_document_by_hash(md5_hex("same bytes"));
    QVERIFY(record);
    QCOMPARE((*record)["id"].get<std::int64_t>(), second);
    QCOMPARE((*record)["original_filename"].get<std::string>(), std::string("b.pdf"));
    QVERIFY((*record)["processed_at"].get<std::string>() != "2001-01-01 00:00:00");
}

void TestStorageManager::renamed_file_counts_as_processed_under_new_name() {
    const QString original = file(QStringLiteral("scan 01.PDF"), "invoice content");
    const QString renamed = home_->filePath(QStringLiteral("Invoice_INV-1.PDF"));
    // From here on nothing exists at the original path. The save below must therefore take hash
    // and size from the renamed file; hashing the old path would only give the hash of its text.
    QVERIFY(QFile::rename(original, renamed));

    storage_->save_document(original, QStringLiteral("Invoice"), Json::object(),
                            QStringLiteral("gemini"), QStringLiteral("m"), 2.0, renamed, 0.8);
    QVERIFY(storage_->is_file_processed(renamed));

    const auto record = storage_->get_document_by_path(renamed);
    QVERIFY(record);
    const DocumentRecord& r = *record;
    QCOMPARE(r["file_hash"].get<std::string>(), md5_hex("invoice content").toStdString());
    // "invoice content" has 15 bytes: 7 for the first word, 1 for the space and 7 for the second.
    QCOMPARE(r["file_size_bytes"].get<std::int64_t>(), 15);
    QCOMPARE(r["original_filename"].get<std::string>(), std::string("scan 01.PDF"));
    QCOMPARE(r["renamed_filename"].get<std::string>(), std::string("Invoice_INV-1.PDF"));
    // The file is named .PDF in upper case, but the extension is stored in lower case, while both
    // file names keep their spelling.
    QCOMPARE(r["file_extension"].get<std::string>(), std::string(".pdf"));
    QCOMPARE(r["mime_type"].get<std::string>(), std::string("application/pdf"));
    QCOMPARE(r["status"].get<std::string>(), std::string("success"));
    QCOMPARE(r["is_predefined_type"].get<std::int64_t>(), 1);
    QVERIFY(r["error_message"].is_null());
}

// By default a failed record does not count as processed, so the file gets another attempt.
// Passing false as the second argument counts failed records too, but a file that was never saved
// stays unprocessed either way.
void TestStorageManager::failed_record_is_retried_by_default() {
    const QString path = file(QStringLiteral("bad.pdf"), "unreadable by the model");
    storage_->save_document(path, QStringLiteral("Unknown"), Json::object(),
                            QStringLiteral("gemini"), QStringLiteral("m"), 0.1, std::nullopt, 0.0,
                            QStringLiteral("failed"), QStringLiteral("model timed out"));
    QVERIFY(!storage_->is_file_processed(path));
    QVERIFY(storage_->is_file_processed(path, false));
    QVERIFY(!storage_->is_file_processed(file(QStringLiteral("other.pdf"), "new"), false));

    const auto record = storage_->get_document_by_path(path);
    QVERIFY(record);
    QVERIFY((*record)["renamed_path"].is_null());
    QCOMPARE((*record)["error_message"].get<std::string>(), std::string("model timed out"));
}

// A file that cannot be read still needs a key for its row, so the hash is taken over its path in
// UTF-8. The same path gives the same key each time, which is how the failed record is found again
// at the end.
void TestStorageManager::unreadable_file_hashes_its_path_text() {
    const QString missing = home_->filePath(QStringLiteral("gone/missing.png"));
    const QString expected = md5_hex(missing.toUtf8());
    QCOMPARE(StorageManager::_compute_file_hash(missing), expected);
    // A folder is not a readable file either.
    QCOMPARE(StorageManager::_compute_file_hash(home_->path()), md5_hex(home_->path().toUtf8()));

    save(*storage_, missing, QStringLiteral("failed"));
    const auto record = storage_->get_document_by_hash(expected);
    QVERIFY(record);
    // The size is null, not 0, because there was no file to measure. The MIME type is still known,
    // since it depends on the name alone.
    QVERIFY((*record)["file_size_bytes"].is_null());
    QCOMPARE((*record)["mime_type"].get<std::string>(), std::string("image/png"));
    QVERIFY(storage_->is_file_processed(missing, false));
}

void TestStorageManager::record_by_hash_parses_fields() {
    Json fields = Json::object();
    fields["zeta"] = "Caf\xc3\xa9";
    fields["amount"] = 9.5;
    fields["count"] = 3;
    const QString path = file(QStringLiteral("r.pdf"), "fields");
    save(*storage_, path, QStringLiteral("success"), {}, fields);

    const auto record = storage_->get_document_by_path(path);
    QVERIFY(record);
    // Fixes the exact text: a space after each comma and colon, and the keys in the order of
    // insertion. Sorted keys would put amount first and zeta last.
    QCOMPARE((*record)["extracted_fields_json"].get<std::string>(),
             std::string(R"({"zeta": "Caf\u00e9", "amount": 9.5, "count": 3})"));
    QVERIFY((*record)["extracted_fields"] == fields);
    // Comparing whole objects does not point at the order, so the first key is checked by itself.
    QCOMPARE((*record)["extracted_fields"].begin().key(), std::string("zeta"));
    QVERIFY(record->back() == fields); // the extra key comes after the columns

    {
        auto conn = storage_->get_connection();
        // Damages the stored text on purpose. A reader must then get an empty object for
        // extracted_fields rather than an exception.
        conn.execute("UPDATE documents SET extracted_fields_json = 'not json {'");
    }
    QVERIFY(storage_->get_document_by_path(path).value()["extracted_fields"] == Json::object());
    QVERIFY(!storage_->get_document_by_hash(md5_hex("never stored")));
}

// The two optional arguments behave differently when nothing is passed: a missing confidence stays
// null in the row, whereas a missing type flag is stored as 1, the same value that an explicit
// true gives.
void TestStorageManager::null_confidence_is_stored_as_null_and_type_flag_as_one() {
    const QString unknown = file(QStringLiteral("n.pdf"), "no confidence");
    storage_->save_document(unknown, QStringLiteral("Memo"), Json::object(),
                            QStringLiteral("gemini"), QStringLiteral("m"), 0.1, std::nullopt,
                            std::nullopt, QStringLiteral("success"), std::nullopt, std::nullopt);
    const auto record = storage_->get_document_by_path(unknown);
    QVERIFY(record);
    QVERIFY((*record)["confidence"].is_null());
    QCOMPARE((*record)["is_predefined_type"].get<std::int64_t>(), std::int64_t(1));

    const QString known = file(QStringLiteral("k.pdf"), "full confidence");
    save(*storage_, known, QStringLiteral("success"));
    const auto other = storage_->get_document_by_path(known);
    QCOMPARE((*other)["confidence"].get<double>(), 0.9);
    QCOMPARE((*other)["is_predefined_type"].get<std::int64_t>(), std::int64_t(1));
}

// Each row gives a file name, its MIME type and the stored extension. Only the last suffix counts,
// so a.b.jpg yields .jpg, and case is ignored. A suffix without a known type, as in a.docx, falls
// back to application/octet-stream but is still stored.
void TestStorageManager::mime_type_and_suffix_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("pdf upper case") << "A.PDF"
                                    << "application/pdf"
                                    << ".pdf";
    QTest::newRow("png") << "a.png"
                         << "image/png"
                         << ".png";
    QTest::newRow("jpg") << "a.b.jpg"
                         << "image/jpeg"
                         << ".jpg";
    QTest::newRow("jpeg") << "a.Jpeg"
                          << "image/jpeg"
                          << ".jpeg";
    QTest::newRow("word") << "a.docx"
                          << "application/octet-stream"
                          << ".docx";
    QTest::newRow("no suffix") << "README"
                               << "application/octet-stream"
                               << "";
    // A name that consists of a dot and letters is a hidden file without a suffix, so .pdf must
    // not be taken for a PDF.
    QTest::newRow("leading dot only") << ".pdf"
                                      << "application/octet-stream"
                                      << "";
}

void TestStorageManager::mime_type_and_suffix() {
    QFETCH(QString, name);
    QFETCH(QString, mime);
    QFETCH(QString, suffix);
    QCOMPARE(StorageManager::_get_mime_type(name), mime);
    // The name doubles as the content, which gives every row of the table a file of its own.
    const QString path = file(name, name.toUtf8());
    save(*storage_, path, QStringLiteral("success"));
    QCOMPARE(QString::fromStdString(
                 storage_->get_document_by_path(path).value()["file_extension"].get<std::string>()),
             suffix);
}

void TestStorageManager::page_filters_and_search() {
    Json fields = Json::object();
    // The escape \xbc ends where it should because the following l is not a hex digit; a letter
    // from a to f there would be drawn into it.
    fields["vendor"] = "M\xc3\xbcller GmbH";
    save(*storage_, file(QStringLiteral("one.pdf"), "1"), QStringLiteral("success"),
         QStringLiteral("Electricity bill for March"));
    save(*storage_, file(QStringLiteral("two.pdf"), "2"), QStringLiteral("failed"),
         QStringLiteral("Water bill"), fields);
    save(*storage_, file(QStringLiteral("three.pdf"), "3"), QStringLiteral("success"),
         QStringLiteral("Gas bxll"), Json::object(), QStringLiteral("Receipt"));
    {
        auto conn = storage_->get_connection();
        // Saves made within the same second cannot be told apart by time. Fixed dates a month
        // apart make the order and the range checks below independent of the clock.
        conn.execute("UPDATE documents SET processed_at = '2024-01-10 08:00:00' "
                     "WHERE original_filename = 'one.pdf'");
        conn.execute("UPDATE documents SET processed_at = '2024-02-10 08:00:00' "
                     "WHERE original_filename = 'two.pdf'");
        conn.execute("UPDATE documents SET processed_at = '2024-03-10 08:00:00' "
                     "WHERE original_filename = 'three.pdf'");
    }
    const auto names = [](const std::vector<DocumentRecord>& rows) {
        QStringList out;
        for (const auto& row : rows)
            out << QString::fromStdString(row["original_filename"].get<std::string>());
        return out;
    };

    QCOMPARE(names(storage_->get_documents_page()),
             (QStringList{QStringLiteral("three.pdf"), QStringLiteral("two.pdf"),
                          QStringLiteral("one.pdf")}));
    // Page number first, then page size: with two rows to a page, page 2 of the three rows holds
    // just the oldest one.
    QCOMPARE(names(storage_->get_documents_page(2, 2)), QStringList{QStringLiteral("one.pdf")});
    QCOMPARE(names(storage_->get_documents_page(1, 1, QStringLiteral("failed"))),
             QStringList{QStringLiteral("two.pdf")});
    QCOMPARE(storage_->get_documents_count(), 3);
    QCOMPARE(storage_->get_documents_count(QStringLiteral("success")), 2);
    // The range starts exactly at the time of two.pdf, which shows that the lower bound is
    // inclusive. one.pdf is too early and three.pdf too late, so 1 remains.
    QCOMPARE(storage_->get_documents_count({}, QStringLiteral("2024-02-10 08:00:00"),
                                           QStringLiteral("2024-03-01 00:00:00")),
             1);

    // ASCII case is ignored; "_" matches any one character; the stored JSON holds
    // non-ASCII escaped, so a search for it there finds nothing.
    QCOMPARE(names(storage_->get_documents_page(1, 100, {}, {}, {}, QStringLiteral("ELECTRICITY"))),
             QStringList{QStringLiteral("one.pdf")});
    // The pattern fits "bill" in two summaries and "bxll" in the third, hence 3.
    QCOMPARE(storage_->get_documents_count({}, {}, {}, QStringLiteral("b_ll")), 3);
    // The word occurs in the document type of three.pdf but in no summary, so the search covers
    // the type as well. The GmbH search after it finds its row through the stored fields.
    QCOMPARE(storage_->get_documents_count({}, {}, {}, QStringLiteral("receipt")), 1);
    QCOMPARE(storage_->get_documents_count({}, {}, {}, QStringLiteral("GmbH")), 1);
    QCOMPARE(storage_->get_documents_count({}, {}, {}, QString::fromUtf8("M\xc3\xbcller")), 0);
    // Quotes in the search text are data, not SQL.
    QCOMPARE(storage_->get_documents_count({}, {}, {}, QStringLiteral("' OR 1=1 --")), 0);
}

// Streaming and paging must agree on the filters, the order and the count, so the expected ids are
// taken from get_documents_page and get_documents_count instead of being written out.
void TestStorageManager::stream_follows_the_page_filters() {
    for (int i = 0; i < 7; ++i)
        save(*storage_, file(QStringLiteral("s%1.pdf").arg(i), QByteArray::number(i)),
             i % 3 ? QStringLiteral("success") : QStringLiteral("failed"),
             QStringLiteral("bill %1").arg(i));
    // Runs one stream and gathers its ids. The row callback returns whether it wants more: with
    // stop_after 2, the first row gives 1 < 2 and goes on, the second gives 2 < 2 and stops.
    const auto streamed = [&](const QString& status, const QString& search, int stop_after) {
        std::vector<std::int64_t> ids;
        std::int64_t counted = -1;
        const std::int64_t returned = storage_->stream_documents(
            status, {}, {}, search, [&](std::int64_t n) { counted = n; },
            [&](const DocumentRecord& row) {
                ids.push_back(row["id"].get<std::int64_t>());
                return static_cast<int>(ids.size()) < stop_after;
            });
        // The count handed to the callback and the one returned must be equal. QCOMPARE cannot be
        // used in a lambda that returns a value, so a mismatch empties the ids and the caller's
        // comparison of them fails.
        if (returned != counted)
            ids.clear();
        return std::make_pair(returned, ids);
    };
    const auto ids_of = [](const std::vector<DocumentRecord>& rows) {
        std::vector<std::int64_t> ids;
        for (const auto& row : rows)
            ids.push_back(row["id"].get<std::int64_t>());
        return ids;
    };
    const auto all = streamed({}, {}, 100);
    QCOMPARE(all.first, 7);
    QCOMPARE(all.second, ids_of(storage_->get_documents_page(1, 100)));
    const auto failed = streamed(QStringLiteral("failed"), QStringLiteral("BILL"), 100);
    QCOMPARE(failed.first, storage_->get_documents_count(QStringLiteral("failed")));
    QCOMPARE(failed.second, ids_of(storage_->get_documents_page(1, 100, QStringLiteral("failed"))));
    // on_row stops the rows, not the count.
    const auto stopped = streamed({}, {}, 2);
    QCOMPARE(stopped.first, 7);
    QCOMPARE(stopped.second.size(), 2u);
    QCOMPARE(streamed({}, QStringLiteral("nothing like this"), 100).first, 0);
}

// Files 0, 2 and 4 are successes, 1 and 3 failures; 0 and 1 are receipts, the rest invoices. That
// leaves f2 and f4 as the successful invoices, which is the 2 expected below.
void TestStorageManager::all_documents_filters_and_limit() {
    for (int i = 0; i < 5; ++i)
        save(*storage_, file(QStringLiteral("f%1.pdf").arg(i), QByteArray::number(i)),
             i % 2 ? QStringLiteral("failed") : QStringLiteral("success"), {}, Json::object(),
             i < 2 ? QStringLiteral("Receipt") : QStringLiteral("Invoice"));
    QCOMPARE(storage_->get_all_documents().size(), 5u);
    QCOMPARE(storage_->get_all_documents({}, {}, {}, {}, 2).size(), 2u);
    // A limit of 0 means no limit, just like nullopt; it does not ask for an empty list.
    QCOMPARE(storage_->get_all_documents({}, {}, {}, {}, 0).size(), 5u);
    QCOMPARE(storage_->get_all_documents({}, {}, {}, {}, std::nullopt).size(), 5u);
    QCOMPARE(storage_->get_all_documents({}, {}, QStringLiteral("Receipt")).size(), 2u);
    QCOMPARE(
        storage_->get_all_documents({}, {}, QStringLiteral("Invoice"), QStringLiteral("success"))
            .size(),
        2u);
    // With a start date far in the future no record qualifies, and the result is an empty list
    // rather than an error.
    QCOMPARE(storage_->get_all_documents(QStringLiteral("2999-01-01 00:00:00")).size(), 0u);
    // Newest first: the last record has the highest id.
    QCOMPARE(storage_->get_all_documents().front()["original_filename"].get<std::string>(),
             std::string("f4.pdf"));
}

void TestStorageManager::monthly_stats_cover_thirty_days() {
    // An empty table must give zeros, not a null sum or an exception.
    QCOMPARE(storage_->get_monthly_stats(), (std::pair<std::int64_t, std::int64_t>(0, 0)));
    save(*storage_, file(QStringLiteral("now.pdf"), "now"), QStringLiteral("success"));
    save(*storage_, file(QStringLiteral("d29.pdf"), "29"), QStringLiteral("failed"));
    save(*storage_, file(QStringLiteral("d31.pdf"), "31"), QStringLiteral("success"));
    {
        auto conn = storage_->get_connection();
        // SQLite works out the dates itself, relative to the moment of the test, so the rows stay
        // one or more days clear of the thirty-day border. Only d31.pdf falls outside, and the
        // first number is 2 instead of 3.
        conn.execute("UPDATE documents SET processed_at = datetime('now', '-29 days') "
                     "WHERE original_filename = 'd29.pdf'");
        conn.execute("UPDATE documents SET processed_at = datetime('now', '-31 days') "
                     "WHERE original_filename = 'd31.pdf'");
    }
    QCOMPARE(storage_->get_monthly_stats(), (std::pair<std::int64_t, std::int64_t>(2, 1)));
}

void TestStorageManager::processing_stats() {
    // Without rows an SQL average is null; callers are to see 0.0.
    QCOMPARE(storage_->get_processing_stats().avg_processing_time_seconds, 0.0);
    const auto record = [&](const char* name, const char* type, const char* provider,
                            double seconds, const char* status) {
        storage_->save_document(file(QString::fromLatin1(name), name), QString::fromLatin1(type),
                                Json::object(), QString::fromLatin1(provider), QStringLiteral("m"),
                                seconds, std::nullopt, 0.5, QString::fromLatin1(status));
    };
    record("a", "Invoice", "cloud", 1.0, "success");
    record("b", "Invoice", "cloud", 2.333, "success");
    record("c", "Receipt", "enterprise", 50.0, "failed");
    record("d", "Invoice", "cloud", 1.0, "success");

    const auto stats = storage_->get_processing_stats();
    using Counts = std::vector<std::pair<std::string, std::int64_t>>;
    QCOMPARE(stats.total_documents, 4);
    QCOMPARE(stats.by_type, (Counts{{"Invoice", 3}, {"Receipt", 1}}));
    QCOMPARE(stats.by_status, (Counts{{"success", 3}, {"failed", 1}}));
    QCOMPARE(stats.by_provider, (Counts{{"cloud", 3}, {"enterprise", 1}}));
    // Record c, with its 50 seconds, does not enter the average: (1.0 + 2.333 + 1.0) / 3 is
    // 1.4443, rounded to two decimals 1.44. With all four records it would be about 13.58.
    QCOMPARE(stats.avg_processing_time_seconds, 1.44);
}

// Recording trims both texts and lowers the case of the token, so the first two calls meet in one
// row with a count of 2. A token or a ledger that is blank after trimming records nothing.
void TestStorageManager::ledger_mapping_normalises_tokens() {
    storage_->record_ledger_mapping(QStringLiteral(" ACME "), QStringLiteral("Acme Ltd "));
    storage_->record_ledger_mapping(QStringLiteral("acme"), QStringLiteral("Acme Ltd"));
    storage_->record_ledger_mapping(QStringLiteral("   "), QStringLiteral("Ignored"));
    storage_->record_ledger_mapping(QStringLiteral("x"), QStringLiteral(" "));
    {
        auto conn = storage_->get_connection();
        const auto rows = conn.query("SELECT * FROM tally_ledger_mappings");
        QCOMPARE(rows.size(), 1u);
        QCOMPARE(rows[0]["description_token"].get<std::string>(), std::string("acme"));
        QCOMPARE(rows[0]["ledger_name"].get<std::string>(), std::string("Acme Ltd"));
        QCOMPARE(rows[0]["use_count"].get<std::int64_t>(), 2);
    }
    QCOMPARE(storage_->lookup_ledger_mapping(QStringLiteral("ACME")), QStringLiteral("Acme Ltd"));
    // The single lookup ignores case but does not trim, unlike recording and unlike the bulk
    // lookup. Callers have to strip surrounding spaces before they use it.
    QCOMPARE(storage_->lookup_ledger_mapping(QStringLiteral(" acme")), std::nullopt);
    QCOMPARE(storage_->lookup_ledger_mapping(QString()), std::nullopt);

    // A later choice replaces the ledger and keeps counting.
    storage_->record_ledger_mapping(QStringLiteral("Acme"), QStringLiteral("Acme Traders"));
    QCOMPARE(storage_->lookup_ledger_mapping(QStringLiteral("acme")),
             QStringLiteral("Acme Traders"));
    // The new ledger name goes into the existing row, so the count moves on from 2 to 3 instead of
    // starting again at 1.
    QCOMPARE(count_rows(*storage_, "SELECT use_count FROM tally_ledger_mappings"), 3);
}

// Looks up many tokens with few statements, which matters because SQLite limits the number of
// bound values in one statement.
void TestStorageManager::bulk_lookup_chunks_in_lists() {
    QVERIFY(storage_->bulk_lookup_ledger_mappings({}).isEmpty());
    {
        auto conn = storage_->get_connection();
        // Stores every hundredth payee from 0 to 1100, twelve in all, so most tokens asked for
        // below have no mapping.
        for (int i = 0; i < 1200; i += 100)
            conn.execute("INSERT INTO tally_ledger_mappings (description_token, ledger_name) "
                         "VALUES (?, ?)",
                         {QStringLiteral("payee %1").arg(i).toStdString(),
                          QStringLiteral("Ledger %1").arg(i).toStdString()});
    }
    std::vector<QString> tokens;
    for (int i = 0; i < 1200; ++i)
        tokens.push_back(QStringLiteral("  PAYEE %1 ").arg(i));
    tokens.push_back(QStringLiteral("payee 0")); // duplicate after normalising
    tokens.push_back(QStringLiteral("   "));     // dropped

    const auto before = storage_->statement_count();
    const auto found = storage_->bulk_lookup_ledger_mappings(tokens);
    // 1200 distinct tokens in three statements mean lists of 400 to 599 tokens, for instance 500,
    // 500 and 200. One statement per token would give 1200.
    QCOMPARE(storage_->statement_count() - before, 3u);
    QCOMPARE(found.size(), 12);
    // The result is keyed by the normalised token, not by the text that was passed in, and tokens
    // without a mapping are simply absent.
    QCOMPARE(found.value(QStringLiteral("payee 1100")), QStringLiteral("Ledger 1100"));
    QVERIFY(!found.contains(QStringLiteral("payee 1")));

    const auto small_before = storage_->statement_count();
    QCOMPARE(storage_->bulk_lookup_ledger_mappings({QStringLiteral("Payee 0")}).size(), 1);
    QCOMPARE(storage_->statement_count() - small_before, 1u);
}

// Builds a database with the earlier layout by hand, in which each extracted field was a row of
// its own and documents lacked the newer columns. Opening it with StorageManager must fold the
// fields into JSON, add the columns and drop the old table.
void TestStorageManager::upgrade_moves_old_fields_table() {
    const QString path = home_->filePath(QStringLiteral("old.db"));
    {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        const char* script =
            "CREATE TABLE documents (id INTEGER PRIMARY KEY, file_hash TEXT UNIQUE NOT NULL, "
            "original_path TEXT, original_filename TEXT, renamed_path TEXT, renamed_filename TEXT, "
            "document_type TEXT, confidence REAL, file_size_bytes INTEGER, file_extension TEXT, "
            "mime_type TEXT, processed_by_provider TEXT, processed_by_model TEXT, "
            "processing_time_seconds REAL, status TEXT, error_message TEXT, "
            "processed_at TEXT DEFAULT CURRENT_TIMESTAMP);"
            "CREATE TABLE extracted_fields (id INTEGER PRIMARY KEY, document_id INTEGER, "
            "field_name TEXT, field_value TEXT);"
            "CREATE INDEX idx_extracted_fields_document ON extracted_fields (document_id);"
            "CREATE INDEX idx_extracted_fields_name ON extracted_fields (field_name);"
            "INSERT INTO documents (id, file_hash, document_type, status) VALUES "
            "(1, 'h1', 'Invoice', 'success'), (2, 'h2', 'Receipt', 'success'), "
            "(3, 'h3', 'Other', 'success');"
            "INSERT INTO extracted_fields (document_id, field_name, field_value) VALUES "
            "(1, 'invoice_number', 'INV-1'), (1, 'amount', '10'), (2, 'vendor', 'Caf\xc3\xa9'), "
            "(1, 'invoice_number', 'INV-2');";
        QCOMPARE(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before the manager opens the same file, so no foreign connection can hold a lock
        // during the upgrade.
        sqlite3_close(db);
    }

    StorageManager storage(path);
    const auto one = storage.get_document_by_hash(QStringLiteral("h1"));
    QVERIFY(one);
    // invoice_number occurs twice for document 1. The later value INV-2 wins but stays in the
    // place of the first, ahead of amount. The value "10" remains a string, because the old table
    // held text.
    QCOMPARE((*one)["extracted_fields_json"].get<std::string>(),
             std::string(R"({"invoice_number": "INV-2", "amount": "10"})"));
    QCOMPARE((*one)["is_predefined_type"].get<std::int64_t>(), 1);
    QVERIFY((*one).contains("document_year") && (*one).contains("document_summary"));
    QCOMPARE(storage.get_document_by_hash(QStringLiteral("h2"))
                 .value()["extracted_fields_json"]
                 .get<std::string>(),
             std::string(R"({"vendor": "Caf\u00e9"})"));
    // Document 3 had no field rows, so its column stays null and does not become an empty object.
    QVERIFY(storage.get_document_by_hash(QStringLiteral("h3"))
                .value()["extracted_fields_json"]
                .is_null());
    // The pattern catches the old table and also both of its indexes, whose names contain the
    // table's name.
    QCOMPARE(count_rows(storage, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE "
                                 "'%extracted_fields%' AND name <> 'extracted_fields_json'"),
             0);

    // A second opening finds nothing left to fold.
    StorageManager again(path);
    QVERIFY(
        again.get_document_by_hash(QStringLiteral("h1")).value()["extracted_fields"]["amount"] ==
        "10");
}

// Two managers on one file stand for two users of the same database. Even and odd threads use
// different ones, so the locking has to work between instances and not just within one.
void TestStorageManager::concurrent_threads_and_instances() {
    const QString path = home_->filePath(QStringLiteral("shared.db"));
    StorageManager first(path);
    StorageManager second(path);
    constexpr int threads = 8;
    constexpr int per_thread = 25;
    std::vector<QString> files;
    for (int i = 0; i < threads * per_thread; ++i)
        files.push_back(file(QStringLiteral("c%1.pdf").arg(i), QByteArray::number(i) + "-content"));

    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            StorageManager& storage = t % 2 ? second : first;
            try {
                for (int i = 0; i < per_thread; ++i) {
                    // Every thread works on its own slice: thread 3 takes files 75 to 99.
                    const QString& f = files[static_cast<std::size_t>(t * per_thread + i)];
                    save(storage, f, QStringLiteral("success"));
                    if (!storage.is_file_processed(f))
                        ++failures;
                    storage.record_ledger_mapping(QStringLiteral("Shared Payee"),
                                                  QStringLiteral("Ledger"));
                    (void)storage.get_documents_count();
                }
            } catch (const std::exception& e) {
                // An exception that leaves a thread function ends the whole program, so it is
                // turned into a failure count. The QTest checks wait until the threads are joined,
                // on the main thread.
                qWarning("worker failed: %s", e.what());
                ++failures;
            }
        });
    }
    for (auto& worker : pool)
        worker.join();

    QCOMPARE(failures.load(), 0);
    QCOMPARE(first.get_documents_count(), threads * per_thread);
    // All threads record the same token, 8 times 25 in total. A read and a separate write of the
    // count would lose some of the 200 steps under this load.
    QCOMPARE(count_rows(second, "SELECT use_count FROM tally_ledger_mappings"),
             threads * per_thread);
}

void TestStorageManager::records_waiting_for_a_commit_share_it_data() {
    QTest::addColumn<QString>("refusal"); // how a trigger refuses the row of refused.pdf
    QTest::addColumn<bool>("others_recorded");
    QTest::newRow("every row recorded") << QString() << true;
    QTest::newRow("one row refused, the others kept") << QStringLiteral("ABORT") << true;
    QTest::newRow("a refusal that ends the transaction fails them all")
        << QStringLiteral("ROLLBACK") << false;
}

// Records that wait at the same time must be written in one transaction, yet each caller gets its
// own result: an id, or the error of its own row. The trigger refuses one row so that both
// outcomes occur in the same group.
void TestStorageManager::records_waiting_for_a_commit_share_it() {
    QFETCH(QString, refusal);
    QFETCH(bool, others_recorded);
    constexpr int writers = 6;
    std::vector<QString> files;
    for (int i = 0; i < writers; ++i)
        files.push_back(
            file(i == 0 ? QStringLiteral("refused.pdf") : QStringLiteral("w%1.pdf").arg(i),
                 QByteArray::number(i) + "-bytes"));
    if (!refusal.isEmpty()) {
        auto conn = storage_->get_connection();
        // RAISE(ABORT) undoes just the refused insert and leaves the transaction open for the
        // other rows. RAISE(ROLLBACK) ends the transaction and takes the rows written earlier in
        // it along.
        conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON documents "
                     "WHEN NEW.original_filename = 'refused.pdf' BEGIN SELECT RAISE(" +
                     refusal.toStdString() + ", 'refused by trigger'); END");
    }

    // Sized before the threads start. Each thread writes only to its own element, so no lock is
    // needed; the main thread reads the errors after the joins.
    std::vector<std::int64_t> ids(writers, 0);
    std::vector<std::optional<std::string>> errors(writers);
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    const auto statements_before = storage_->statement_count();
    {
        // While the write lock is held every record waits, so all of them join one group.
        auto held = storage_->get_connection();
        for (int i = 0; i < writers; ++i) {
            threads.emplace_back([&, i] {
                ++started;
                try {
                    ids[static_cast<std::size_t>(i)] = save(
                        *storage_, files[static_cast<std::size_t>(i)], QStringLiteral("success"));
                } catch (const scrivara::DatabaseError& e) {
                    errors[static_cast<std::size_t>(i)] = e.what();
                }
            });
        }
        while (started.load() < writers)
            std::this_thread::yield();
        // A thread raises started before it calls save, so the counter alone does not show that
        // its record is queued. The pause gives all six time to get there before the lock is
        // released.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (auto& thread : threads)
        thread.join();
    // Taken after the joins and before the checks below, whose own queries would raise the
    // counter.
    const auto group_statements = storage_->statement_count() - statements_before;

    const bool refused = !refusal.isEmpty();
    for (int i = 0; i < writers; ++i) {
        const auto& error = errors[static_cast<std::size_t>(i)];
        // Writer 0 fails whenever there is a trigger. The others fail only when the refusal has
        // ended their shared transaction.
        const bool should_fail = (i == 0 && refused) || !others_recorded;
        QCOMPARE(error.has_value(), should_fail);
        if (error)
            QVERIFY2(error->find("refused by trigger") != std::string::npos, error->c_str());
        QCOMPARE(storage_->is_file_processed(files[static_cast<std::size_t>(i)]), !should_fail);
    }
    // For six writers this gives 6 rows without a refusal, 5 with ABORT and 0 with ROLLBACK.
    const int expected_rows = !others_recorded ? 0 : writers - (refused ? 1 : 0);
    QCOMPARE(count_rows(*storage_, "SELECT COUNT(*) FROM documents"), expected_rows);
    QCOMPARE(count_rows(*storage_, "SELECT COUNT(DISTINCT id) FROM documents"), expected_rows);
    if (others_recorded) // one transaction: BEGIN, one insert per row, COMMIT
        QCOMPARE(group_statements, std::uint64_t(writers + 2));
}

void TestStorageManager::reads_do_not_wait_for_a_writer() {
    const QString recorded = file(QStringLiteral("r.pdf"), "read beside a writer");
    save(*storage_, recorded, QStringLiteral("success"));
    // Kept in an optional so that the connection can be given back in the middle of the function
    // rather than at its end.
    std::optional<scrivara::StorageConnection> writer;
    writer.emplace(storage_->get_connection());
    writer->execute("BEGIN IMMEDIATE");
    // The row is gone for the writer alone, as nothing is committed. The reader must still find it
    // and answer true.
    writer->execute("DELETE FROM documents");
    // The reader neither waits for the lock nor sees what is not committed.
    auto reading =
        std::async(std::launch::async, [&] { return storage_->is_file_processed(recorded); });
    // The limit of five seconds turns a reader that waits for the lock into a failed check. The
    // result is only noted here, because a QVERIFY at this point would return with the transaction
    // still open.
    const bool answered = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    writer->execute("ROLLBACK");
    writer.reset(); // before the future's end, which waits for the reader
    QVERIFY(answered);
    QVERIFY(reading.get());
}

void TestStorageManager::queued_records_count_before_they_are_written() {
    const QString queued = file(QStringLiteral("q.pdf"), "queued content");
    const QString twin = file(QStringLiteral("twin.pdf"), "queued content");
    const QString late = file(QStringLiteral("late.pdf"), "written at the end");
    // Declared outside the block because it is waited for after the lock is released; waiting
    // inside would never end, as the commit needs that lock.
    scrivara::RecordTicket ticket;
    {
        // No commit can run while the write lock is held, yet queueing returns at once.
        auto held = storage_->get_connection();
        ticket = storage_->queue_document(queued, QStringLiteral("Invoice"), Json::object(),
                                          QStringLiteral("gemini"), QStringLiteral("m"), 1.0);
        // The skip test also knows records that are still queued, and it goes by content, so
        // twin.pdf counts although only q.pdf was queued. The count after it sees written rows
        // only and stays 0.
        QVERIFY(storage_->is_file_processed(twin)); // the same content, queued as a success
        QCOMPARE(storage_->get_documents_count(), 0);
    }
    QVERIFY(storage_->wait_for_record(ticket) > 0);
    QCOMPARE(count_rows(*storage_, "SELECT COUNT(*) FROM documents"), 1);

    // A row nobody waited for is written when the manager goes.
    (void)storage_->queue_document(late, QStringLiteral("Invoice"), Json::object(),
                                   QStringLiteral("gemini"), QStringLiteral("m"), 1.0);
    const QString path = storage_->db_path();
    // Destroying the manager must write the queued row first. A new manager on the same path then
    // proves that the row is in the file and not just in memory.
    storage_.reset();
    StorageManager reopened(path);
    QVERIFY(reopened.is_file_processed(late));
}

// A connection that was opened while the file was intact must not go on working once the file has
// been overwritten. Both reading and writing have to end in a DatabaseError.
void TestStorageManager::overwritten_database_is_refused() {
    const QString recorded = file(QStringLiteral("kept.pdf"), "first database");
    save(*storage_, recorded, QStringLiteral("success"));
    QVERIFY(storage_->is_file_processed(recorded)); // its connection stays for reuse
    QFile db(storage_->db_path());
    QVERIFY(db.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // 4096 equal bytes replace the database header, by which SQLite recognises its files.
    db.write(QByteArray(4096, 'G'));
    db.close();

    for (const bool write : {false, true}) {
        try {
            if (write)
                save(*storage_, recorded, QStringLiteral("success"));
            else
                (void)storage_->is_file_processed(recorded);
            // Reached only if the call returned without an exception; it fails the test for the
            // read or the write, whichever came through.
            QFAIL("an overwritten database was used");
        } catch (const scrivara::DatabaseError& e) {
            QVERIFY2(QByteArray(e.what()).contains("not a database"), e.what());
        }
    }
}

// The skip test's read serves the record of the same file after a rename; a file whose bytes
// changed in between is read again.
void TestStorageManager::skip_test_reads_the_file_for_its_record_too() {
    // Large enough, at 262144 bytes, for one read to differ clearly from two in the byte counter.
    const QByteArray content(256 * 1024, 'a');
    const QString original = file(QStringLiteral("scan.pdf"), content);
    const QString renamed = home_->filePath(QStringLiteral("Invoice_1.pdf"));
    // The counter keeps rising over the whole run, so only differences between two readings mean
    // anything.
    std::uint64_t before = scrivara::md5_bytes_read();
    QVERIFY(!storage_->is_file_processed(original));
    QVERIFY(QFile::rename(original, renamed));
    storage_->save_document(original, QStringLiteral("Invoice"), Json::object(),
                            QStringLiteral("gemini"), QStringLiteral("m"), 1.0, renamed, 0.8);
    // The skip test and the save together read the content once. Had the save hashed the renamed
    // file again, the difference would be 524288.
    QCOMPARE(scrivara::md5_bytes_read() - before, std::uint64_t(content.size()));
    QCOMPARE((*storage_->get_document_by_path(renamed))["file_hash"].get<std::string>(),
             md5_hex(content).toStdString());

    const QByteArray first(content.size(), 'c');
    const QString edited = file(QStringLiteral("edited.pdf"), first);
    QVERIFY(!storage_->is_file_processed(edited));
    QByteArray changed = first;
    // One byte differs and the length stays the same, so the size alone cannot reveal the edit.
    changed[0] = 'b';
    write_file(edited, changed);
    // The same size, and a time stamp a second later, as an edit may leave it.
    QFile handle(edited);
    QVERIFY(handle.open(QIODevice::ReadWrite));
    QVERIFY(handle.setFileTime(handle.fileTime(QFileDevice::FileModificationTime).addSecs(1),
                               QFileDevice::FileModificationTime));
    handle.close();
    // Read anew after the skip test, so the difference covers the save alone. One full read is
    // expected here, because the hash from the skip test no longer fits the file.
    before = scrivara::md5_bytes_read();
    save(*storage_, edited, QStringLiteral("success"));
    QCOMPARE(scrivara::md5_bytes_read() - before, std::uint64_t(content.size()));
    // The record must carry the hash of the changed bytes; keeping the earlier one would file the
    // document under content it no longer has.
    QCOMPARE((*storage_->get_document_by_path(edited))["file_hash"].get<std::string>(),
             md5_hex(changed).toStdString());
}

// Supplies a main function with a QCoreApplication, so the tests run without a display. The class
// is defined in a source file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestStorageManager)
#include "test_storage_manager.moc"
