// The history page offscreen against a real database in a temporary HOME with generated
// rows: filters, paging, the search debounce, the detail panel, reveal, the context menu
// and the CSV export read back by Python's csv module.

#include "core/storage_manager.h"
#include "fakes/history_rows.h"
#include "fakes/support.h"
#include "gui/gui_support.h"
#include "gui/history_export.h"
#include "gui/main_window.h"
#include "gui/processed_documents_page.h"
#include "gui/theme_manager.h"

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>

using namespace scrivara;
using namespace scrivara::test_support;
using namespace Qt::StringLiterals;

namespace {

// Puts an unreadable file where the database was. The real file and its write-ahead journal
// wait aside (a copy of the main file alone would lose what the journal still holds), and
// restore_database puts them back.
const QStringList journal_suffixes{QString(), QStringLiteral("-wal"), QStringLiteral("-shm")};

// The first suffix is empty, so the loop moves the main file as well as its two journals. Journals
// that do not exist are skipped. A failed rename stops the work at once, and callers have to check
// the result.
bool hide_database(const QString& path) {
    for (const QString& suffix : journal_suffixes) {
        const QString name = path + suffix;
        if (QFileInfo::exists(name) && !QFile::rename(name, name + QStringLiteral(".aside")))
            return false;
    }
    // The content matters: SQLite takes an empty file for a new database, whereas 4096 bytes
    // without its header make the first read fail.
    return write_file(path, QByteArray(4096, 'x'));
}

bool restore_database(const QString& path) {
    for (const QString& suffix : journal_suffixes)
        QFile::remove(path + suffix);
    for (const QString& suffix : journal_suffixes) {
        const QString name = path + suffix;
        if (QFileInfo::exists(name + QStringLiteral(".aside")) &&
            !QFile::rename(name + QStringLiteral(".aside"), name))
            return false;
    }
    return true;
}

// Gives the text a reader would see in a rich tooltip or label, with tags dropped and entities
// decoded, so that tests can compare it with the stored value.
QString plain_of(const QString& rich) {
    QTextDocument doc;
    doc.setHtml(rich);
    return doc.toPlainText();
}

// Records the URLs the desktop services are asked to open.
class UrlRecorder final : public QObject {
    Q_OBJECT
public:
    // QDesktopServices calls its handler by method name through the meta-object system, so this
    // has to stay invokable and keep its QUrl parameter.
    Q_INVOKABLE void open(const QUrl& url) { urls << url; }
    QList<QUrl> urls;
};

QStringList strings(const QJsonArray& array) {
    QStringList list;
    for (const QJsonValue& value : array)
        list << value.toString();
    return list;
}

// Only the time is set. The other columns keep the defaults of HistoryRow, and several
// expectations rest on those, such as the type Invoice, the provider cloud and the field INV-1.
HistoryRow row_at(const QString& when) {
    HistoryRow row;
    row.processed_at = when;
    return row;
}

// The CSV as Python's csv module reads it, plus the checks that need the raw bytes.
QJsonObject python_read_csv(const QString& path) {
    // Besides parsing the file, the script writes the rows again with Python's own writer and
    // compares the bytes. That catches what parsing hides, for instance quotes around a cell that
    // needs none. The empty newline argument keeps carriage returns and line feeds inside cells as
    // they are.
    static const char* kScript =
        "import csv, io, json, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "rows = list(csv.reader(io.StringIO(data.decode('utf-8'), newline='')))\n"
        "out = io.StringIO(newline='')\n"
        "csv.writer(out, lineterminator='\\r\\n', quoting=csv.QUOTE_MINIMAL).writerows(rows)\n"
        "print(json.dumps({\n"
        "    'bom': data.startswith(b'\\xef\\xbb\\xbf'),\n"
        "    'ends_crlf': data.endswith(b'\\r\\n'),\n"
        "    'same_bytes_as_python_writer': out.getvalue().encode('utf-8') == data,\n"
        "    'rows': rows,\n"
        "}))\n";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(kScript), path});
    // A Python that does not start, takes over 30 seconds or exits with an error gives an empty
    // object, which callers notice as missing rows. Its error output goes to the test log.
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        qWarning() << python.readAllStandardError();
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

} // namespace

// All tests share one database. open_page empties it, fills it with the test's own rows and makes
// a new page, and the helpers query and row_of work on that current page_. cleanup then drops the
// page and waits for its workers, so that no query runs into the next test's rows.
class HistoryPageTest : public QObject {
    Q_OBJECT

private:
    // Declared first and so destroyed last, after the page and the storage whose files lie in it.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::shared_ptr<StorageManager> storage_;
    std::unique_ptr<ProcessedDocumentsPage> page_;
    UrlRecorder urls_;

    // Deletes the rows but keeps the database file, because storage_ stays in use for the whole
    // run.
    void wipe() {
        StorageConnection conn = storage_->get_connection();
        conn.execute("DELETE FROM documents");
    }

    // A fresh page on the rows, shown, with its first query answered; May 2024 in range.
    ProcessedDocumentsPage& open_page(const std::vector<HistoryRow>& rows) {
        wipe();
        insert_history_rows(*storage_, rows);
        // The page of an earlier call is destroyed by this assignment, so references returned
        // before become invalid.
        page_ = std::make_unique<ProcessedDocumentsPage>(storage_);
        page_->resize(1200, 800);
        // A change of date queries at once. With the signals blocked, the query that show() starts
        // is the only one, and it already has the whole year 2024 as its range.
        page_->from_date->blockSignals(true);
        page_->to_date->blockSignals(true);
        page_->from_date->setDate(QDate(2024, 1, 1));
        page_->to_date->setDate(QDate(2024, 12, 31));
        page_->from_date->blockSignals(false);
        page_->to_date->blockSignals(false);
        // The spy must exist before show(), or a quick answer could go unseen.
        QSignalSpy done(page_.get(), &ProcessedDocumentsPage::query_done);
        page_->show();
        // QVERIFY expands to a plain `return`, which does not compile in a function that returns a
        // reference, so it sits in a lambda. A timeout is therefore recorded as a failure, but the
        // test goes on.
        [&] { QVERIFY(done.wait(10000)); }();
        return *page_;
    }

    // Runs action and waits until the page has shown the answer of the query it starts.
    template <typename Action> bool query(Action action) {
        // The spy is set up before the action so that no answer is missed. query_done is also sent
        // for a query that failed, so true means answered and not successful.
        QSignalSpy done(page_.get(), &ProcessedDocumentsPage::query_done);
        action();
        return done.wait(10000);
    }

    int row_of(const QString& original_filename) const {
        for (int row = 0; row < page_->table->rowCount(); ++row) {
            // The cells hold zero-width spaces as places to break a long name. They are taken out
            // before the comparison.
            if (page_->table->item(row, 1)->text().remove(QChar(0x200B)) == original_filename)
                return row;
        }
        // Callers must check for -1 before they use the result as a row.
        return -1;
    }

private slots:
    void initTestCase() {
        // The home comes before the storage, so that the default database is created inside it.
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        storage_ = std::make_shared<StorageManager>();
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls_, "open");
    }

    void cleanup() {
        // The page goes first, so that it starts no further query. The wait then lasts until every
        // query worker has ended, since the next test deletes the rows they read.
        page_.reset();
        dialogs_->shown.clear();
        dialogs_->save_answers.clear();
        urls_.urls.clear();
        QTRY_COMPARE_WITH_TIMEOUT(HistoryQueryWorker::alive(), 0, 15000);
        // Deferred deletions are not delivered by ordinary event processing outside a running
        // loop, so they are asked for by type.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The handler points at urls_, a member of this object, and has to be withdrawn before that is
    // destroyed.
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    // `what` selects the function under test: confidence and meta get the record as parsed JSON,
    // while fields gets it as raw text.
    void texts_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("expected");
        // Both halves are exact in binary. 0.875 gives 87.5, which goes to the even 88, and 0.125
        // gives 12.5, which goes to the even 12; rounding halves up would make that 13.
        QTest::newRow("confidence half to even up") << "confidence"
                                                    << "0.875"
                                                    << "Confidence: 88%";
        QTest::newRow("confidence half to even down") << "confidence"
                                                      << "0.125"
                                                      << "Confidence: 12%";
        QTest::newRow("confidence whole") << "confidence"
                                          << "1"
                                          << "Confidence: 100%";
        QTest::newRow("confidence null") << "confidence"
                                         << "null"
                                         << "";
        // A number inside a JSON string is not converted. It counts as no confidence at all.
        QTest::newRow("confidence text") << "confidence"
                                         << "\"0.9\""
                                         << "";
        // Record texts write ' for ", so they read without escapes.
        QTest::newRow("meta all")
            << "meta"
            << "{'processed_by_provider': 'cloud', 'processed_by_model': 'm1', "
               "'processing_time_seconds': 2.25, 'file_size_bytes': 1536}"
            << "Provider: cloud  \u00B7  Model: m1  \u00B7  Time: 2.2s  \u00B7  Size: 1.5 KB";
        // An empty or null provider, model or time drops out together with its label. A size of
        // zero is a known value and stays.
        QTest::newRow("meta unknowns left out")
            << "meta"
            << "{'processed_by_provider': '', 'processed_by_model': null, "
               "'processing_time_seconds': null, 'file_size_bytes': 0}"
            << "Size: 0.0 KB";
        // For the fields line, the stored text itself.
        QTest::newRow("fields object drops empty, zero, false, null")
            << "fields"
            << "{'invoice_number': 'INV-1', 'total': 0, 'vendor': '', 'paid': false, 'x': null}"
            << "invoice_number: INV-1";
        // The keys come out in stored order, b before a, and not sorted. The markup in the value
        // has to survive as visible text, and a nested array is shown as JSON.
        QTest::newRow("fields object keeps order and escapes")
            << "fields"
            << "{'b': '<i>x</i>', 'a': 2.5, 'l': [1]}"
            << "b: <i>x</i>  \u00B7  a: 2.5  \u00B7  l: [1]";
        // An array has no names to show, so its values stand alone, and 0 and the empty text are
        // dropped as they are from an object.
        QTest::newRow("fields array") << "fields"
                                      << "['one', 0, '', 'two']"
                                      << "one  \u00B7  two";
        // Valid JSON that is neither an object nor an array gives an empty line, whereas the
        // unparsable text of the next row is shown as it is.
        QTest::newRow("fields scalar") << "fields"
                                       << "42"
                                       << "";
        QTest::newRow("fields not json") << "fields"
                                         << "not {json"
                                         << "not {json";
    }

    void texts() {
        QFETCH(QString, what);
        QFETCH(QString, record);
        QFETCH(QString, expected);
        // Every apostrophe becomes a quotation mark, so a record text in the table cannot contain
        // a real apostrophe.
        record.replace(QLatin1Char('\''), QLatin1Char('"'));
        if (what == QLatin1String("fields")) {
            // The text is wrapped as one JSON string and not parsed here, because the parsing is
            // part of what is tested. Json::parse would already fail on the row that is not JSON.
            const auto line = history_text::fields_line(Json(record.toStdString()));
            // Only a rich line goes through the HTML conversion. Plain text could lose characters
            // that look like markup.
            QCOMPARE(line.rich ? plain_of(line.text) : line.text, expected);
            return;
        }
        const Json value = Json::parse(record.toStdString());
        if (what == QLatin1String("confidence")) {
            QCOMPARE(history_text::confidence(value), expected);
        } else {
            QCOMPARE(history_text::meta_line(value), expected);
        }
    }

    // The arguments are the total, the page number and the rows on that page. With 100 rows to a
    // page, page 3 starts at 2 * 100 + 1 = 201, and its 50 rows end at 250. A total that fits on
    // one page is given without a range.
    void count_labels() {
        QCOMPARE(history_text::count_label(0, 1, 0), QStringLiteral("0 documents"));
        QCOMPARE(history_text::count_label(100, 1, 100), QStringLiteral("100 document(s)"));
        QCOMPARE(history_text::count_label(250, 1, 100),
                 QStringLiteral("1\u2013100 of 250 documents"));
        QCOMPARE(history_text::count_label(250, 3, 50),
                 QStringLiteral("201\u2013250 of 250 documents"));
    }

    // The rows these filters run against are built in filters(), and each expected list is in
    // display order, newest first.
    void filters_data() {
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("expected");
        const QDate may1(2024, 5, 1);
        const QDate may31(2024, 5, 31);
        QTest::newRow("one day includes its first seconds")
            << may1 << may1 << 0 << "" << QStringList{u"early.pdf"_s};
        QTest::newRow("To includes its last second")
            << QDate(2024, 5, 31) << may31 << 0 << "" << QStringList{u"late.pdf"_s};
        QTest::newRow("the whole month")
            << may1 << may31 << 0 << ""
            << QStringList{u"late.pdf"_s, u"skipped.pdf"_s, u"failed.pdf"_s, u"early.pdf"_s};
        QTest::newRow("From after To lists nothing") << may31 << may1 << 0 << "" << QStringList{};
        // The number is an index into the status box: 0 for all, 1 success, 2 failed, 3 skipped.
        // filters() checks the same mapping against the query's parameters.
        QTest::newRow("Failed") << may1 << may31 << 2 << "" << QStringList{u"failed.pdf"_s};
        QTest::newRow("Skipped") << may1 << may31 << 3 << "" << QStringList{u"skipped.pdf"_s};
        // The spaces must be trimmed and the case ignored for this to find "Invoice from zebra" in
        // the summary of late.pdf.
        QTest::newRow("search ignores ASCII case")
            << may1 << may31 << 0 << "  ZEBRA  " << QStringList{u"late.pdf"_s};
        // INV-7 occurs only in the stored fields of early.pdf, in neither its name nor its
        // summary.
        QTest::newRow("search in fields and type")
            << may1 << may31 << 0 << "INV-7" << QStringList{u"early.pdf"_s};
    }

    void filters() {
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QFETCH(int, status);
        QFETCH(QString, search);
        QFETCH(QStringList, expected);

        // early and late lie just inside May, at five seconds after its first midnight and in its
        // last second. april ends one second before the month and june starts at the first moment
        // after it, so an error at either bound adds or loses a name.
        HistoryRow early = row_at(QStringLiteral("2024-05-01 00:00:05"));
        early.original_path = QStringLiteral("/d/early.pdf");
        early.summary = QStringLiteral("first");
        early.fields_json = QStringLiteral("{\"invoice_number\": \"INV-7\"}");
        HistoryRow late = row_at(QStringLiteral("2024-05-31 23:59:59"));
        late.original_path = QStringLiteral("/d/late.pdf");
        late.summary = QStringLiteral("Invoice from zebra");
        HistoryRow failed = row_at(QStringLiteral("2024-05-15 10:00:00"));
        failed.original_path = QStringLiteral("/d/failed.pdf");
        failed.status = QStringLiteral("failed");
        failed.summary.clear();
        HistoryRow skipped = row_at(QStringLiteral("2024-05-16 10:00:00"));
        skipped.original_path = QStringLiteral("/d/skipped.pdf");
        skipped.status = QStringLiteral("skipped");
        skipped.summary.clear();
        HistoryRow april = row_at(QStringLiteral("2024-04-30 23:59:59"));
        april.original_path = QStringLiteral("/d/april.pdf");
        HistoryRow june = row_at(QStringLiteral("2024-06-01 00:00:00"));
        june.original_path = QStringLiteral("/d/june.pdf");
        ProcessedDocumentsPage& page = open_page({early, late, failed, skipped, april, june});

        QVERIFY(query([&] {
            // The search, the From date and the status are set silently, so that only the To date
            // starts queries and each of those sees the other filters complete.
            page.search_edit->blockSignals(true);
            page.search_edit->setText(search);
            page.search_edit->blockSignals(false);
            page.from_date->blockSignals(true);
            page.from_date->setDate(from);
            page.from_date->blockSignals(false);
            page.status_combo->blockSignals(true);
            page.status_combo->setCurrentIndex(status);
            page.status_combo->blockSignals(false);
            // A date edit signals only a real change. Going to the next day and back forces one
            // whatever date was there before.
            page.to_date->setDate(to.addDays(1));
            page.to_date->setDate(to); // a change of a date queries at once
        }));
        // Two date changes started two queries, and the answer that query() saw need not be the
        // last one. The table is read only once nothing is loading.
        QTRY_COMPARE_WITH_TIMEOUT(page.is_loading(), false, 10000);

        QStringList shown;
        for (int row = 0; row < page.table->rowCount(); ++row)
            shown << page.table->item(row, 1)->text().remove(QChar(0x200B));
        QCOMPARE(shown, expected);
        const HistoryFilters filters = page._build_filter_params();
        // The whole first and last day are covered: the bounds run from 00:00:00 to 23:59:59.
        // Digits and colons in the format string are copied as they stand.
        QCOMPARE(filters.start_date, from.toString(QStringLiteral("yyyy-MM-dd 00:00:00")));
        QCOMPARE(filters.end_date, to.toString(QStringLiteral("yyyy-MM-dd 23:59:59")));
        QCOMPARE(filters.search, search.trimmed());
        QCOMPARE(filters.status,
                 QStringList({QString(), u"success"_s, u"failed"_s, u"skipped"_s}).at(status));
        // An empty result still counts as page 1 of 1, with no way to turn.
        if (expected.isEmpty()) {
            QCOMPARE(page.count_label->text(), QStringLiteral("0 documents"));
            QCOMPARE(page.page_label->text(), QStringLiteral("Page 1 of 1"));
            QVERIFY(!page.prev_button->isEnabled());
            QVERIFY(!page.next_button->isEnabled());
        } else {
            QCOMPARE(page.count_label->text(),
                     QStringLiteral("%1 document(s)").arg(expected.size()));
        }
    }

    // 250 rows make pages of 100, 100 and 50, which covers the first, a middle and a short last
    // page.
    void paging() {
        std::vector<HistoryRow> rows = generated_history_rows(250);
        ProcessedDocumentsPage& page = open_page(rows);
        QCOMPARE(page.page_label->text(), QStringLiteral("Page 1 of 3"));
        QCOMPARE(page.count_label->text(), QStringLiteral("1\u2013100 of 250 documents"));
        QVERIFY(!page.prev_button->isEnabled());
        QVERIFY(page.next_button->isEnabled());
        QCOMPARE(page.table->rowCount(), 100);

        QStringList seen;
        const auto page_names = [&] {
            // Names are collected from the records and not from the cells, so they carry no break
            // characters. It must run once on each page for the totals below to add up.
            for (const DocumentRecord& record : page.filtered_docs())
                seen << QString::fromStdString(record["original_filename"].get<std::string>());
        };
        page_names();
        QVERIFY(query([&] { page.next_button->click(); }));
        QCOMPARE(page.page_label->text(), QStringLiteral("Page 2 of 3"));
        QVERIFY(page.prev_button->isEnabled());
        page_names();
        QVERIFY(query([&] { page.next_button->click(); }));
        QCOMPARE(page.page_label->text(), QStringLiteral("Page 3 of 3"));
        QCOMPARE(page.count_label->text(), QStringLiteral("201\u2013250 of 250 documents"));
        QVERIFY(!page.next_button->isEnabled());
        QCOMPARE(page.table->rowCount(), 50);
        page_names();
        // Every record once, newest first across the pages.
        QCOMPARE(seen.size(), 250);
        // A list of 250 names could still hold one twice and lack another. The set of the same
        // size rules out both at the page borders.
        QCOMPARE(QSet<QString>(seen.begin(), seen.end()).size(), 250);
        QCOMPARE(seen.first(), QStringLiteral("scan_0_page.pdf"));
        QCOMPARE(seen.last(), QStringLiteral("scan_249_page.pdf"));

        QVERIFY(query([&] { page.prev_button->click(); }));
        QCOMPARE(page.page_label->text(), QStringLiteral("Page 2 of 3"));
        // Refresh goes back to page 1.
        QVERIFY(query([&] { page.refresh_button->click(); }));
        QCOMPARE(page.current_page(), 1);

        // Exactly 100 rows is the border case: one full page must not announce an empty second
        // one.
        rows.resize(100);
        open_page(rows);
        // open_page has just replaced the page, so from here on page_ is used and the reference
        // `page` is no longer valid.
        QCOMPARE(page_->count_label->text(), QStringLiteral("100 document(s)"));
        QCOMPARE(page_->page_label->text(), QStringLiteral("Page 1 of 1"));
        QVERIFY(!page_->next_button->isEnabled());
    }

    void loading_state() {
        ProcessedDocumentsPage& page = open_page(generated_history_rows(20));
        QSignalSpy done(&page, &ProcessedDocumentsPage::query_done);
        page._load_documents();
        // The answer is delivered through the event loop, which has not run since the call, so the
        // loading state can be checked without a race.
        QVERIFY(page.is_loading());
        QVERIFY(!page.refresh_button->isEnabled());
        QVERIFY(!page.export_button->isEnabled());
        QVERIFY(!page.prev_button->isEnabled());
        QVERIFY(done.wait(10000));
        QVERIFY(!page.is_loading());
        QVERIFY(page.refresh_button->isEnabled());
        QVERIFY(page.export_button->isEnabled());
    }

    void search_debounce() {
        ProcessedDocumentsPage& page = open_page(generated_history_rows(300));
        QSignalSpy started(&page, &ProcessedDocumentsPage::query_started);
        QSignalSpy done(&page, &ProcessedDocumentsPage::query_done);
        QElapsedTimer since_last_key;
        // Restarted by each character, so in the end it measures from the last one.
        connect(page.search_edit, &QLineEdit::textChanged, this, [&] { since_last_key.start(); });
        // The keys come 20 ms apart, well inside the pause the page waits for, so none of them may
        // start a query.
        QTest::keyClicks(page.search_edit, QStringLiteral("inv"), Qt::NoModifier, 20);
        QCOMPARE(started.count(), 0);
        QVERIFY(started.wait(5000));
        // The query must wait for a pause in the typing. The bound of 250 ms is a lower limit
        // only, because a loaded machine can be later but never earlier.
        QVERIFY2(since_last_key.elapsed() >= 250,
                 qPrintable(QString::number(since_last_key.elapsed())));
        // The answer may have come in while the loop was still handling the start signal. wait()
        // sees only new signals, so the count is checked as well.
        QVERIFY(done.wait(10000) || done.count() == 1);
        // Leaves time for a wrongly queued query for "i" or "in" to show itself before the count
        // is taken.
        QTest::qWait(400);
        QCOMPARE(started.count(), 1);
        // The total is compared with a direct count from the storage under the same dates and
        // search, so it does not depend on how the rows are generated.
        QCOMPARE(page.total_count(),
                 storage_->get_documents_count({}, QStringLiteral("2024-01-01 00:00:00"),
                                               QStringLiteral("2024-12-31 23:59:59"),
                                               QStringLiteral("inv")));
        QCOMPARE(page.current_page(), 1);

        // A second pause, a second query.
        QTest::keyClicks(page.search_edit, QStringLiteral("oice"), Qt::NoModifier, 20);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 2, 5000);
        QTest::qWait(400);
        QCOMPARE(started.count(), 2);
    }

    // Two queries are started with no event loop in between, so the first has not been answered
    // when the second replaces it. The signals of the search box are blocked so that its delayed
    // query does not add a third.
    void newer_query_supersedes() {
        ProcessedDocumentsPage& page = open_page(generated_history_rows(2000));
        QSignalSpy done(&page, &ProcessedDocumentsPage::query_done);
        page.search_edit->blockSignals(true);
        page.search_edit->setText(QStringLiteral("scan_1")); // many rows, slower
        page.search_edit->blockSignals(false);
        page._load_documents();
        page.search_edit->blockSignals(true);
        page.search_edit->setText(QStringLiteral("scan_1999_"));
        page.search_edit->blockSignals(false);
        page._load_documents();
        QVERIFY(done.wait(10000));
        // Both workers have to be finished, and the events they posted handled, before the count
        // can prove that the first answer was dropped.
        QTRY_COMPARE_WITH_TIMEOUT(HistoryQueryWorker::alive(), 0, 15000);
        QCoreApplication::processEvents();
        QCOMPARE(done.count(), 1);
        // The name scan_1999_ fits one row out of 2000, so a total of 1 shows that the second
        // search was answered and not the first.
        QCOMPARE(page.total_count(), 1);
        QCOMPARE(page.table->rowCount(), 1);
    }

    void failed_query_keeps_rows() {
        ProcessedDocumentsPage& page = open_page(generated_history_rows(250));
        QVERIFY(query([&] { page.next_button->click(); }));
        const int rows = page.table->rowCount();
        // Another database file that SQLite cannot read.
        auto broken = std::make_shared<StorageManager>(home_->filePath(QStringLiteral("b.db")));
        ProcessedDocumentsPage other(broken);
        // The file is replaced only after the storage and the page were made on a valid one, so
        // the failure comes from the query and not from opening.
        QVERIFY(hide_database(broken->db_path()));
        QSignalSpy done(&other, &ProcessedDocumentsPage::query_done);
        other._load_documents();
        QVERIFY(done.wait(10000));
        // The signal's first argument tells success from failure.
        QCOMPARE(done.at(0).at(0).toBool(), false);
        QCOMPARE(dialogs_->shown.size(), std::size_t(1));
        QCOMPARE(dialogs_->shown[0].title, QStringLiteral("Error"));
        QVERIFY(dialogs_->shown[0].text.startsWith(QStringLiteral("Failed to load documents:\n")));
        // The fixed opening is 26 characters long with its line break, so a longer text proves
        // that a reason follows.
        QVERIFY(dialogs_->shown[0].text.size() > 27);
        QVERIFY(!other.is_loading());
        QVERIFY(other.refresh_button->isEnabled());
        QVERIFY(!other.next_button->isEnabled());

        // On the real page: the rows shown before stay, the page buttons wait for a success.
        QVERIFY(hide_database(storage_->db_path()));
        // query() returns true here because a failed query is answered as well.
        QVERIFY(query([&] { page._load_documents(); }));
        QCOMPARE(page.table->rowCount(), rows);
        // Page 2 of 3 has neighbours on both sides, so both buttons would be on if the failure had
        // not switched them off.
        QVERIFY(!page.prev_button->isEnabled());
        QVERIFY(!page.next_button->isEnabled());
        // The storage is shared, so the real file has to be back for the query below and for all
        // later tests.
        QVERIFY(restore_database(storage_->db_path()));
        QVERIFY(query([&] { page._load_documents(); }));
        QVERIFY(page.next_button->isEnabled());
    }

    // The three rows cover the branches of each cell: a failure without a renamed file, a success
    // with an ISO time and no summary, and an unknown status with an unreadable time, no type and
    // no error text.
    void table_cells() {
        HistoryRow failed = row_at(QStringLiteral("2024-05-02 08:09:10"));
        failed.original_path = QStringLiteral("/in/a<b>b & co_scan_2.pdf");
        failed.renamed_path.reset();
        failed.status = QStringLiteral("failed");
        failed.error_message = QStringLiteral("File not found");
        HistoryRow plain = row_at(QStringLiteral("2024-05-03T10:20:30Z"));
        plain.original_path = QStringLiteral("/in/ok.pdf");
        plain.summary.clear();
        HistoryRow odd = row_at(QStringLiteral("2024-05-01 soon"));
        odd.original_path = QStringLiteral("/in/odd.pdf");
        odd.status = QStringLiteral("queued");
        odd.document_type.clear();
        odd.error_message.reset();
        ProcessedDocumentsPage& page = open_page({failed, plain, odd});
        QTableWidget* t = page.table;

        // Rows are looked up by name because the table is in order of time and not in the order
        // they were inserted.
        const int f = row_of(QStringLiteral("a<b>b & co_scan_2.pdf"));
        QVERIFY(f >= 0);
        QCOMPARE(t->item(f, 0)->text(), QStringLiteral("2024-05-02 08:09"));
        // A break is allowed after each underscore and nowhere else, and markup characters stay
        // literal in a cell. The tooltip is HTML, so there the path is compared after conversion.
        QCOMPARE(t->item(f, 1)->text(), QStringLiteral("a<b>b & co_\u200Bscan_\u200B2.pdf"));
        QCOMPARE(plain_of(t->item(f, 1)->toolTip()), failed.original_path);
        QCOMPARE(t->item(f, 2)->text(), QStringLiteral("-"));
        QCOMPARE(t->item(f, 2)->toolTip(), QString());
        // Column 3 holds the error for a row that did not succeed and the summary for one that
        // did. Each has its own fallback, "Unknown error" and "No summary", both checked below.
        QCOMPARE(t->item(f, 3)->text(), QStringLiteral("File not found"));
        QCOMPARE(t->item(f, 3)->foreground().color(),
                 ThemeManager::qcolor(QStringLiteral("STATUS_FAILED")));
        QCOMPARE(t->item(f, 4)->text(), QStringLiteral("Failed"));
        QCOMPARE(t->item(f, 4)->foreground().color(),
                 ThemeManager::qcolor(QStringLiteral("STATUS_FAILED")));

        const int p = row_of(QStringLiteral("ok.pdf"));
        QVERIFY(p >= 0);
        QCOMPARE(t->item(p, 0)->text(), QStringLiteral("2024-05-03 10:20"));
        QCOMPARE(t->item(p, 2)->text(), QStringLiteral("Invoice_\u200BAcme_\u200B2024.pdf"));
        QCOMPARE(plain_of(t->item(p, 2)->toolTip()), QStringLiteral("Invoice_Acme_2024.pdf"));
        QCOMPARE(t->item(p, 3)->text(), QStringLiteral("No summary"));
        QCOMPARE(t->item(p, 4)->text(), QStringLiteral("Success"));
        QCOMPARE(t->item(p, 4)->foreground().color(),
                 ThemeManager::qcolor(QStringLiteral("STATUS_SUCCESS")));
        QCOMPARE(t->item(p, 5)->text(), QStringLiteral("Invoice"));

        const int o = row_of(QStringLiteral("odd.pdf"));
        QVERIFY(o >= 0);
        // A time that cannot be read is shown as stored, not left blank.
        QCOMPARE(t->item(o, 0)->text(), QStringLiteral("2024-05-01 soon"));
        QCOMPARE(t->item(o, 3)->text(), QStringLiteral("Unknown error"));
        // A status the page does not know is shown with its first letter raised.
        QCOMPARE(t->item(o, 4)->text(), QStringLiteral("Queued"));
        QCOMPARE(t->item(o, 5)->text(), QStringLiteral("Unknown"));
        for (int row = 0; row < t->rowCount(); ++row)
            QVERIFY(t->rowHeight(row) >= 24);

        // The pointer: what's-this over a cell with a tooltip in columns 2 to 4.
        const auto move_to = [&](int row, int column) {
            // The move is sent straight to the viewport, so the test needs no real pointer, and
            // sendEvent returns only after it is handled, so the cursor can be read at once.
            const QRect cell = t->visualItemRect(t->item(row, column));
            QMouseEvent move(QEvent::MouseMove, cell.center(),
                             t->viewport()->mapToGlobal(cell.center()), Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            QApplication::sendEvent(t->viewport(), &move);
            return t->viewport()->cursor().shape();
        };
        QCOMPARE(move_to(f, 1), Qt::WhatsThisCursor);
        QCOMPARE(move_to(f, 2), Qt::ArrowCursor); // no renamed file, no tooltip
        QCOMPARE(move_to(p, 3), Qt::WhatsThisCursor);
        QCOMPARE(move_to(f, 0), Qt::ArrowCursor);
    }

    // Row a has every value filled and row b is a failure with most of them missing. Selecting b
    // after a also shows that nothing of a is left in the panel.
    void detail_panel() {
        HistoryRow a = row_at(QStringLiteral("2024-05-02 08:00:00"));
        a.original_path = QStringLiteral("/in/a.pdf");
        a.confidence = 0.875;
        a.file_size = 1536;
        a.processing_time = 2.25;
        // The summary is free text, so its tags have to appear as characters and not as
        // formatting.
        a.summary = QStringLiteral("<b>not bold</b>");
        a.fields_json =
            QStringLiteral("{\"invoice_number\": \"INV-1\", \"total\": 0, \"vendor\": \"\"}");
        HistoryRow b = row_at(QStringLiteral("2024-05-01 08:00:00"));
        b.original_path = QStringLiteral("/in/b.pdf");
        b.status = QStringLiteral("failed");
        b.error_message = QStringLiteral("File not found");
        b.confidence.reset();
        b.document_type.clear();
        b.renamed_path.reset();
        ProcessedDocumentsPage& page = open_page({a, b});
        QVERIFY(page.detail_panel->isHidden());

        page.table->selectRow(row_of(QStringLiteral("a.pdf")));
        QVERIFY(page.detail_panel->isVisible());
        QCOMPARE(page.detail_panel->height(), 200);
        QCOMPARE(page.type_badge->text(), QStringLiteral("  Invoice  "));
        QCOMPARE(page.confidence_label->text(), QStringLiteral("Confidence: 88%"));
        QCOMPARE(page.summary_label->text(), QStringLiteral("<b>not bold</b>"));
        QCOMPARE(page.summary_label->textFormat(), Qt::PlainText);
        QCOMPARE(plain_of(page.fields_label->text()), QStringLiteral("invoice_number: INV-1"));
        // Only the name is put in bold by the page. The total of 0 and the empty vendor have
        // dropped out of the line.
        QVERIFY(page.fields_label->text().contains(QStringLiteral("<b>invoice_number</b>")));
        // 2.25 lies exactly halfway and goes to the even digit, 2.2. The size is 1536 / 1024 = 1.5
        // KB.
        QCOMPARE(page.meta_label->text(),
                 QStringLiteral("Provider: cloud  \u00B7  Model: scrivara-cloud  \u00B7  Time: "
                                "2.2s  \u00B7  Size: 1.5 KB"));
        // The buttons depend on a recorded path and not on the file: nothing in this test creates
        // /in/a.pdf.
        QVERIFY(page.reveal_original_button->isEnabled());
        QVERIFY(page.reveal_renamed_button->isEnabled());

        page.table->selectRow(row_of(QStringLiteral("b.pdf")));
        QCOMPARE(page.type_badge->text(), QStringLiteral("  Unknown  "));
        QCOMPARE(page.confidence_label->text(), QString());
        QCOMPARE(page.summary_label->text(), QStringLiteral("Error: File not found"));
        QVERIFY(page.reveal_original_button->isEnabled());
        QVERIFY(!page.reveal_renamed_button->isEnabled());

        // The record travels with its row when the table is sorted.
        page.table->sortItems(0, Qt::AscendingOrder);
        // b is the older row and moves to the top in ascending order. The current row has to
        // follow it.
        QCOMPARE(page.table->item(page.table->currentRow(), 1)->text(), QStringLiteral("b.pdf"));
        // After sorting, a lookup by the old row number would return the other record.
        page.table->selectRow(row_of(QStringLiteral("a.pdf")));
        QCOMPARE(QString::fromStdString((*page.selected_doc())["original_path"].get<std::string>()),
                 QStringLiteral("/in/a.pdf"));

        page.table->clearSelection();
        QVERIFY(page.detail_panel->isHidden());
        QVERIFY(!page.selected_doc());
    }

    void reveal_and_context_menu() {
        QTemporaryDir docs;
        // The two files lie in different folders, so the recorded URLs tell the two reveal buttons
        // apart.
        const QString original = docs.filePath(QStringLiteral("in/scan.pdf"));
        const QString renamed = docs.filePath(QStringLiteral("out/Invoice_Acme.pdf"));
        QVERIFY(write_file(original, "%PDF"));
        QVERIFY(write_file(renamed, "%PDF"));
        HistoryRow both = row_at(QStringLiteral("2024-05-02 08:00:00"));
        both.original_path = original;
        both.renamed_path = renamed;
        HistoryRow none = row_at(QStringLiteral("2024-05-01 08:00:00"));
        none.original_path.clear();
        none.renamed_path.reset();
        ProcessedDocumentsPage& page = open_page({both, none});

        page.table->selectRow(0);
        page.reveal_original_button->click();
        page.reveal_renamed_button->click();
        // Revealing opens the folder that holds the file and not the file itself.
        QCOMPARE(urls_.urls,
                 (QList<QUrl>{QUrl::fromLocalFile(docs.filePath(QStringLiteral("in"))),
                              QUrl::fromLocalFile(docs.filePath(QStringLiteral("out")))}));
        urls_.urls.clear();

        const auto centre = [&](int row) {
            return page.table->visualItemRect(page.table->item(row, 3)).center();
        };
        // The caller owns the returned menu, which is why it is held in a unique_ptr.
        std::unique_ptr<QMenu> menu(page._context_menu_at(centre(0)));
        QVERIFY(menu);
        QStringList texts;
        for (QAction* action : menu->actions())
            texts << action->text();
        QCOMPARE(texts, (QStringList{u"\u2197 Reveal Original in Finder"_s,
                                     u"\u2197 Reveal Renamed in Finder"_s}));
        menu->actions().at(1)->trigger();
        QCOMPARE(urls_.urls,
                 QList<QUrl>{QUrl::fromLocalFile(docs.filePath(QStringLiteral("out")))});

        menu.reset(page._context_menu_at(centre(1)));
        QVERIFY(menu);
        // A record without any path still gets a menu, with one disabled entry that says why.
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("No file paths available"));
        QVERIFY(!menu->actions().at(0)->isEnabled());
        menu.reset();
        // The point is 3 px above the lower edge of the viewport, far below the two rows. Where
        // there is no row there is no menu.
        QVERIFY(!page._context_menu_at(QPoint(5, page.table->viewport()->height() - 3)));

        // A right click opens the row's menu at the pointer.
        emit page.table->customContextMenuRequested(centre(0));
        // The popup may need a turn of the event loop before it is active, hence the retry.
        QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QCOMPARE(popup->actions().size(), 2);
        popup->close();
    }

    // The first row puts a character that a spreadsheet may read as the start of a formula (=, +,
    // @, -, tab, carriage return) at the start of each text cell. The second brings everything
    // that needs quoting: quotes, a comma and a line break, as well as missing values.
    void csv_export() {
        HistoryRow formulas = row_at(QStringLiteral("2024-05-20 09:30:00"));
        formulas.original_path = QStringLiteral("/in/=HYPERLINK(\"x\").pdf");
        formulas.renamed_path = QStringLiteral("/out/+cmd.pdf");
        formulas.document_type = QStringLiteral("@SUM(A1)");
        formulas.summary = QStringLiteral("-2+3, said the model");
        formulas.model = QStringLiteral("\tmodel");
        formulas.provider = QStringLiteral("\rprovider");
        // A negative number is no text. It has to come out as -1.5 without the apostrophe that the
        // summary starting with a minus sign gets.
        formulas.processing_time = -1.5;
        formulas.file_size = 1536;
        HistoryRow multi = row_at(QStringLiteral("2024-05-19T08:00:00Z"));
        multi.original_path = QStringLiteral("/in/Caf\u00E9 \"quoted\", file.pdf");
        multi.renamed_path.reset();
        multi.summary = QStringLiteral("Line one, with a comma\nline two");
        multi.processing_time = 3.0;
        multi.file_size.reset();
        multi.fields_json = QStringLiteral("{\"vendor\": \"Caf\\u00e9\"}");
        std::vector<HistoryRow> rows{formulas, multi};
        // 500 generated rows and the two above make 502, several pages of the table. The export
        // has to write them all and not only the page on show.
        for (HistoryRow& row : generated_history_rows(500))
            rows.push_back(row);
        ProcessedDocumentsPage& page = open_page(rows);
        const std::int64_t expected = storage_->get_documents_count(
            {}, QStringLiteral("2024-01-01 00:00:00"), QStringLiteral("2024-12-31 23:59:59"), {});
        QCOMPARE(expected, 502);

        QTemporaryDir out;
        const QString target = out.filePath(QStringLiteral("history.csv"));
        // The target exists already, so the export also has to replace old contents.
        QVERIFY(write_file(target, "old contents"));
        dialogs_->save_answers.push_back(target);
        QSignalSpy finished(&page, &ProcessedDocumentsPage::export_finished);
        page.export_button->click();
        QVERIFY(!page.export_button->isEnabled());
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QVERIFY(page.export_button->isEnabled());
        QCOMPARE(dialogs_->shown.size(), std::size_t(1));
        // The recorder lists the save dialog too, with its suggested path as the text. One entry
        // therefore also means that no box follows a successful export.
        QCOMPARE(dialogs_->shown[0].title, QStringLiteral("Export Documents as CSV"));
        QCOMPARE(dialogs_->shown[0].text,
                 QDir::homePath() + QStringLiteral("/Downloads/scrivara_20240101_20241231.csv"));
        QCOMPARE(dialogs_->save_filters, QStringList{u"CSV Files (*.csv)"_s});
        // The written file is revealed.
        QCOMPARE(urls_.urls, QList<QUrl>{QUrl::fromLocalFile(out.path())});
        // Anything the export wrote under another name on the way must be gone by now.
        QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList{u"history.csv"_s});

        const QJsonObject read = python_read_csv(target);
        QVERIFY(!read.isEmpty());
        QCOMPARE(read[QStringLiteral("bom")].toBool(), false);
        QCOMPARE(read[QStringLiteral("ends_crlf")].toBool(), true);
        QCOMPARE(read[QStringLiteral("same_bytes_as_python_writer")].toBool(), true);
        const QJsonArray csv = read[QStringLiteral("rows")].toArray();
        // The header is one of the rows read back, so it is taken off before the comparison.
        QCOMPARE(csv.size() - 1, expected);
        QCOMPARE(strings(csv.at(0).toArray()),
                 QStringList({u"Date Processed"_s, u"Original Filename"_s, u"Renamed Filename"_s,
                              u"Document Type"_s, u"Status"_s, u"AI Summary"_s,
                              u"File Size (bytes)"_s, u"Provider"_s, u"Model"_s,
                              u"Processing Time (s)"_s, u"Extracted Fields (JSON)"_s}));
        const auto row_named = [&](const QString& original) {
            // Searches by the name as exported, so a guarded name has to be given with its
            // apostrophe. If no row fits, the empty array makes the comparison of the whole row
            // fail.
            for (const QJsonValue& row : csv)
                if (row.toArray().at(1).toString() == original)
                    return row.toArray();
            return QJsonArray();
        };
        QCOMPARE(csv.at(1).toArray().at(0).toString(), QStringLiteral("2024-06-30 23:59:59"));
        const QJsonArray first = row_named(QStringLiteral("'=HYPERLINK(\"x\").pdf"));
        // Each risky text cell has gained a leading apostrophe. The fields column starts with a
        // brace and is exported as stored.
        QCOMPARE(strings(first),
                 QStringList({u"2024-05-20 09:30:00"_s, u"'=HYPERLINK(\"x\").pdf"_s, u"'+cmd.pdf"_s,
                              u"'@SUM(A1)"_s, u"success"_s, u"'-2+3, said the model"_s, u"1536"_s,
                              u"'\rprovider"_s, u"'\tmodel"_s, u"-1.5"_s,
                              u"{\"invoice_number\": \"INV-1\"}"_s}));
        const QJsonArray second = row_named(QStringLiteral("Caf\u00E9 \"quoted\", file.pdf"));
        // The missing renamed name and size are empty cells, the ISO time is in the stored form,
        // and 3.0 keeps its decimal. The escape in the fields JSON stays an escape.
        QCOMPARE(strings(second),
                 QStringList({u"2024-05-19 08:00:00"_s, u"Caf\u00E9 \"quoted\", file.pdf"_s, u""_s,
                              u"Invoice"_s, u"success"_s, u"Line one, with a comma\nline two"_s,
                              u""_s, u"cloud"_s, u"scrivara-cloud"_s, u"3.0"_s,
                              u"{\"vendor\": \"Caf\\u00e9\"}"_s}));
    }

    void csv_export_uses_the_filters_at_export() {
        ProcessedDocumentsPage& page = open_page(generated_history_rows(300));
        QTemporaryDir out;
        const QString target = out.filePath(QStringLiteral("invoices.csv"));
        dialogs_->save_answers.push_back(target);
        // The search is typed and the export clicked before the debounced query runs.
        page.from_date->setDate(QDate(2024, 5, 1));
        page.to_date->setDate(QDate(2024, 5, 31));
        // The second text replaces this one at once, so no trace of it may reach the file name or
        // the rows.
        page.search_edit->setText(QStringLiteral("in../../voice/x"));
        page.search_edit->setText(QStringLiteral("invoice"));
        QTRY_VERIFY_WITH_TIMEOUT(!page.is_loading(), 10000);
        QSignalSpy finished(&page, &ProcessedDocumentsPage::export_finished);
        page._export_csv();
        QVERIFY(finished.wait(20000));
        // The suggested name carries both dates without dashes and then the search text.
        QCOMPARE(dialogs_->shown[0].text,
                 QDir::homePath() + QStringLiteral("/Downloads/"
                                                   "scrivara_20240501_"
                                                   "20240531_invoice.csv"));
        const std::int64_t count = storage_->get_documents_count(
            {}, QStringLiteral("2024-05-01 00:00:00"), QStringLiteral("2024-05-31 23:59:59"),
            QStringLiteral("invoice"));
        // With no matching rows, the loop over the rows below would check nothing.
        QVERIFY(count > 0);
        const QJsonArray csv = python_read_csv(target)[QStringLiteral("rows")].toArray();
        QCOMPARE(csv.size() - 1, count);
        // Starts at 1 to pass over the header.
        for (qsizetype i = 1; i < csv.size(); ++i)
            QVERIFY(strings(csv.at(i).toArray())
                        .join(QLatin1Char(' '))
                        .contains(QStringLiteral("invoice"), Qt::CaseInsensitive));
    }

    void suggested_names_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain word") << "invoice"
                                    << "scrivara_20240501_20240531_invoice.csv";
        QTest::newRow("none") << ""
                              << "scrivara_20240501_20240531.csv";
        // A run of characters unfit for a file name becomes one underscore, and a run at the start
        // disappears, so "../../etc/passwd" leaves "etc_passwd".
        QTest::newRow("path separators and dots") << "../../etc/passwd"
                                                  << "scrivara_20240501_20240531_etc_passwd.csv";
        // When nothing of the search is left, the underscore that would join it is left out too,
        // which gives the same name as no search at all.
        QTest::newRow("only dots") << ".."
                                   << "scrivara_20240501_20240531.csv";
        // The colon and the backslash after C form one run and give a single underscore.
        QTest::newRow("backslash and colon") << "C:\\win\\x"
                                             << "scrivara_20240501_20240531_C_win_x.csv";
        QTest::newRow("letters of any script")
            << "Caf\u00E9 n\u00BA 1"
            << "scrivara_20240501_20240531_Caf\u00E9_n\u00BA_1.csv";
        // Of the 80 letters 50 are kept. The limit applies to the search part and not to the whole
        // name.
        QTest::newRow("long text cut")
            << QString(80, QLatin1Char('a'))
            << u"scrivara_20240501_20240531_"_s + QString(50, QLatin1Char('a')) + u".csv"_s;
    }

    void suggested_names() {
        QFETCH(QString, search);
        QFETCH(QString, expected);
        // The members are the status, the two bounds and the search. Only the date part of each
        // bound goes into the name.
        const QString name = suggested_export_name({{},
                                                    QStringLiteral("2024-05-01 00:00:00"),
                                                    QStringLiteral("2024-05-31 23:59:59"),
                                                    search});
        QCOMPARE(name, expected);
        QVERIFY(!name.contains(QLatin1Char('/')) && !name.contains(QStringLiteral("..")));
    }

    void csv_export_edges() {
        ProcessedDocumentsPage& page = open_page(generated_history_rows(30));
        QTemporaryDir out;

        // Nothing matches: a box, and no file dialog.
        page.search_edit->setText(QStringLiteral("no such text anywhere"));
        // One spy serves all four exports. Each wait() needs a further signal, and the result of
        // the latest one is read with last().
        QSignalSpy finished(&page, &ProcessedDocumentsPage::export_finished);
        page._export_csv();
        QVERIFY(finished.wait(10000));
        QCOMPARE(dialogs_->titles(), QStringList{u"Export"_s});
        QCOMPARE(dialogs_->shown[0].text, QStringLiteral("No documents to export."));
        QCOMPARE(dialogs_->shown[0].icon, DialogService::Icon::Information);
        dialogs_->shown.clear();

        // The dialog cancelled: nothing written, nothing shown.
        page.search_edit->clear();
        // No answer has been queued in save_answers, which the scripted dialog treats as
        // cancelled.
        page._export_csv();
        QVERIFY(finished.wait(10000));
        QCOMPARE(dialogs_->titles(), QStringList{u"Export Documents as CSV"_s});
        QVERIFY(QDir(out.path()).isEmpty());
        dialogs_->shown.clear();

        // A target that cannot be created.
        QVERIFY(write_file(out.filePath(QStringLiteral("file")), "x"));
        // "file" is a regular file and cannot hold a history.csv, so creating the target fails
        // whatever rights the test runs with.
        dialogs_->save_answers.push_back(out.filePath(QStringLiteral("file/history.csv")));
        page._export_csv();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.last().at(0).toBool(), false);
        // The save dialog was recorded first, so the error box is the last entry.
        QCOMPARE(dialogs_->shown.back().title, QStringLiteral("Export Failed"));
        QVERIFY(dialogs_->shown.back().text.startsWith(QStringLiteral("Could not write CSV:\n")));
        QCOMPARE(dialogs_->shown.back().icon, DialogService::Icon::Critical);
        dialogs_->shown.clear();

        // The database unreadable at export: the fetch failure, and no dialog for a file.
        QVERIFY(hide_database(storage_->db_path()));
        page._export_csv();
        QVERIFY(finished.wait(10000));
        // The database is put back before the checks, because a failed comparison leaves the test
        // at once and would leave later tests without their data.
        QVERIFY(restore_database(storage_->db_path()));
        QCOMPARE(dialogs_->titles(), QStringList{u"Export Failed"_s});
        QVERIFY(dialogs_->shown[0].text.startsWith(QStringLiteral("Could not fetch documents:\n")));
    }

    // Calls the export function directly, without a page, so that the flag and the database path
    // can be chosen for each outcome.
    void export_keeps_the_old_file_until_complete() {
        wipe();
        insert_history_rows(*storage_, generated_history_rows(50));
        QTemporaryDir out;
        const QString target = out.filePath(QStringLiteral("h.csv"));
        QVERIFY(write_file(target, "old"));
        const HistoryFilters all{};

        // The flag is already set when the export starts, so this covers an export stopped before
        // it is complete.
        std::atomic<bool> cancel{true};
        ExportOutcome outcome = export_history_csv(storage_->db_path(), all, target, cancel);
        QCOMPARE(outcome.kind, ExportOutcome::Kind::Cancelled);
        QCOMPARE(read_file(target), QByteArray("old"));

        const QString broken = out.filePath(QStringLiteral("broken.db"));
        QVERIFY(write_file(broken, QByteArray(4096, 'x')));
        cancel = false;
        // The same outcome variable and target are used again, and the target must still hold its
        // old contents for this second failure to prove anything.
        outcome = export_history_csv(broken, all, target, cancel);
        QCOMPARE(outcome.kind, ExportOutcome::Kind::FetchFailed);
        QVERIFY(!outcome.message.isEmpty());
        QCOMPARE(read_file(target), QByteArray("old"));

        outcome = export_history_csv(storage_->db_path(), all, target, cancel);
        QCOMPARE(outcome.kind, ExportOutcome::Kind::Written);
        QCOMPARE(outcome.rows, 50);
        QVERIFY(read_file(target).startsWith("Date Processed,"));
        // Only the two files the test knows of may be left, so neither the stopped nor the failed
        // export leaves a partial one behind.
        QCOMPARE(QDir(out.path()).entryList(QDir::Files),
                 (QStringList{u"broken.db"_s, u"h.csv"_s}));
    }

    void csv_cells_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stored form") << "2024-05-01 00:00:05"
                                     << "2024-05-01 00:00:05";
        QTest::newRow("T and Z") << "2024-05-01T10:11:12Z"
                                 << "2024-05-01 10:11:12";
        // The fraction is cut off and the offset ignored. The clock time stays 10:11:12 and is not
        // converted to UTC, which would give 04:41:12.
        QTest::newRow("fraction and offset") << "2024-05-01T10:11:12.345+05:30"
                                             << "2024-05-01 10:11:12";
        // Missing seconds are filled with zeros, and a date alone counts as midnight.
        QTest::newRow("minutes only") << "2024-05-01 10:11"
                                      << "2024-05-01 10:11:00";
        QTest::newRow("date only") << "2024-05-01"
                                   << "2024-05-01 00:00:00";
        // The form is right but February has no 30th, so the cell is empty and the day does not
        // roll over into March.
        QTest::newRow("not a day") << "2024-02-30 10:00:00"
                                   << "";
        // A separator promises a time. Without one the text is rejected, although the date alone
        // would be accepted.
        QTest::newRow("no time after the separator") << "2024-05-01 "
                                                     << "";
        QTest::newRow("text") << "soon"
                              << "";
    }

    void csv_cells() {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        const auto text = iso_time_text(stored.toStdString(), true);
        // No result becomes a null string, which compares equal to the empty text in the table.
        QCOMPARE(text ? QString::fromStdString(*text) : QString(), expected);
    }

    void window_shows_the_page() {
        wipe();
        insert_history_rows(*storage_, generated_history_rows(5));
        MainWindow window;
        // Created before the page is chosen, so that the first query is counted.
        QSignalSpy started(window.history_page(), &ProcessedDocumentsPage::query_started);
        window.show_processed_documents();
        QCOMPARE(window.stack()->currentWidget(), window.history_page());
        // No event loop has run, so the query is started within the call itself.
        QCOMPARE(started.count(), 1);
        window.show_processed_documents();
        QCOMPARE(started.count(), 2); // every time the page is chosen
        // The two queries may still be running, and their workers are waited for while the window
        // and its page still exist.
        QTRY_COMPARE_WITH_TIMEOUT(HistoryQueryWorker::alive(), 0, 15000);
    }
};

QTEST_MAIN(HistoryPageTest)
#include "test_history_page.moc"
