/*
 * Tests TallyCache, a DuckDB file of ledgers, stock items, the active company and pushed vouchers,
 * through its public calls and, where the stored form matters, through raw_query on the closed
 * file. Each test gets a new temporary directory from init, and most drive time with a ManualClock
 * handed to the cache, so ages are exact to the microsecond. Threads and two caches on one path
 * check concurrent use. The executable also has a child mode, which main selects by argument and
 * which a test kills in the middle of writing.
 */
#include "api/tally/cache.h"
#include "api/tally/duckdb_library.h"
#include "fakes/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

using scrivara::CachedLedger;
using scrivara::CachedStockItem;
using scrivara::NaiveUtc;
using scrivara::PushedVoucherKind;
using scrivara::TallyCache;
using scrivara::TallyCacheError;
using scrivara::VoucherPushState;
using namespace std::chrono_literals;

namespace {

// 2024-04-01 10:00:00 UTC.
const NaiveUtc base_time =
    NaiveUtc(std::chrono::sys_days(std::chrono::year(2024) / std::chrono::April / 1) + 10h);

// A clock the test moves by hand.
struct ManualClock {
    // Shared, not held by value: the function from fn() keeps its own pointer to the same time, so
    // a later set() is seen by a cache built earlier, and the function stays valid even after the
    // ManualClock is gone.
    std::shared_ptr<NaiveUtc> now = std::make_shared<NaiveUtc>(base_time);
    scrivara::TallyClock fn() const {
        return [t = now] { return *t; };
    }
    void set(NaiveUtc t) const { *now = t; }
};

// Names run from prefix0 upward, and each balance is 1.5 times the index: ("x", 3) gives x0 with
// 0.0, x1 with 1.5 and x2 with 3.0. Up to ten entries this is also byte order; beyond that x10
// sorts before x2, so a longer list must be sorted before it is compared with what the cache
// returns.
std::vector<CachedLedger> ledgers_named(const QString& prefix, int count) {
    std::vector<CachedLedger> out;
    for (int i = 0; i < count; ++i)
        out.push_back({prefix + QString::number(i), QStringLiteral("Sundry Creditors"), i * 1.5});
    return out;
}

// Runs one query on a file that no cache holds open; rows as text, "NULL" for null.
std::vector<QStringList> raw_query(const QString& path, const char* sql) {
    // Goes to the DuckDB C API directly, so what it reports does not depend on the cache's own
    // reading code. Failing to open the file or run the query ends the whole test program through
    // qFatal.
    const scrivara::DuckDbLibrary& api = scrivara::duckdb_library();
    duckdb_database db = nullptr;
    duckdb_connection conn = nullptr;
    std::vector<QStringList> rows;
    if (api.duckdb_open(QFile::encodeName(path).constData(), &db) == DuckDBError)
        qFatal("cannot open %s", qPrintable(path));
    api.duckdb_connect(db, &conn);
    duckdb_result result;
    if (api.duckdb_query(conn, sql, &result) == DuckDBError)
        qFatal("query failed: %s", api.duckdb_result_error(&result));
    const idx_t cols = api.duckdb_column_count(&result);
    // The result comes in chunks, each with its own column vectors; a null chunk marks the end. A
    // query without rows leaves the list empty.
    for (;;) {
        duckdb_data_chunk chunk = api.duckdb_fetch_chunk(result);
        if (!chunk)
            break;
        const idx_t n = api.duckdb_data_chunk_get_size(chunk);
        for (idx_t r = 0; r < n; ++r) {
            QStringList row;
            for (idx_t c = 0; c < cols; ++c) {
                duckdb_vector vec = api.duckdb_data_chunk_get_vector(chunk, c);
                // A null mask means that the whole vector has no nulls, so it must be tested
                // before a bit is looked up in it.
                uint64_t* validity = api.duckdb_vector_get_validity(vec);
                if (validity && !api.duckdb_validity_row_is_valid(validity, r)) {
                    row << QStringLiteral("NULL");
                    continue;
                }
                // Reads the column's memory as strings whatever its type, so a query may select
                // only text columns. That is why times go through strftime and the schema update
                // returns key. The pointer must lead into the vector itself, because short strings
                // are stored inside the duckdb_string_t.
                auto* s = static_cast<duckdb_string_t*>(api.duckdb_vector_get_data(vec)) + r;
                row << QString::fromUtf8(api.duckdb_string_t_data(s),
                                         api.duckdb_string_t_length(*s));
            }
            rows.push_back(row);
        }
        // Only now, since the strings point into the chunk's memory; fromUtf8 has copied them by
        // this point.
        api.duckdb_destroy_data_chunk(&chunk);
    }
    api.duckdb_destroy_result(&result);
    // Connection and database are closed before returning, so a test can open a TallyCache on the
    // same file straight afterwards.
    api.duckdb_disconnect(&conn);
    api.duckdb_close(&db);
    return rows;
}

// Child mode: replace one company's list over and over, announcing each round on stdout.
int run_replace_child(const QString& path) {
    // Never returns; the parent process ends it with SIGKILL. The base list is stored before round
    // 1 is announced, so from the first line of output on the file holds a complete list.
    TallyCache cache(path);
    cache.replace_ledgers(QStringLiteral("Acme"), ledgers_named(QStringLiteral("base-"), 500));
    for (int round = 1;; ++round) {
        // Announced before the write, so reading "round 3" means that rounds 1 and 2 are stored
        // and 3 is about to begin. std::endl flushes, without which the line could sit in the
        // buffer of the pipe. Round n writes 20000 + n rows named rn-, so both the name and the
        // number of rows tell which round a list came from.
        std::cout << "round " << round << std::endl;
        cache.replace_ledgers(QStringLiteral("Acme"),
                              ledgers_named(QStringLiteral("r%1-").arg(round), 20000 + round));
    }
}

} // namespace

class TestTallyCache final : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function and data row. The directories nested/deeper do not exist yet,
    // so each test that opens path_ also needs the cache to create them.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        path_ = dir_->filePath(QStringLiteral("nested/deeper/tally_cache.duckdb"));
    }
    void cleanup() { dir_.reset(); }

    void new_file_holds_schema_and_version_once() {
        {
            // The inner block matters: both caches must be destroyed before raw_query opens the
            // file by itself.
            TallyCache first(path_);
            // Another spelling of the same file: one database, one lock.
            TallyCache second(
                dir_->filePath(QStringLiteral("nested/./deeper/../deeper/tally_cache.duckdb")));
            QVERIFY(QFile::exists(path_));
            // The path was given with . and .. in it, and db_path() must report the canonical one.
            // The write through one cache and the read through the other then show that both work
            // on the same data.
            QCOMPARE(second.db_path(), QFileInfo(path_).canonicalFilePath());
            first.replace_ledgers(QStringLiteral("Acme"), ledgers_named(QStringLiteral("x"), 2));
            QCOMPARE(second.get_ledgers(QStringLiteral("Acme")).size(), std::size_t(2));
        }
        const auto tables =
            raw_query(path_, "SELECT table_name FROM duckdb_tables() ORDER BY table_name");
        // Listed alphabetically, as the query orders them. A table or index added to the schema
        // has to be entered here too.
        std::vector<QStringList> expected_tables = {
            {QStringLiteral("active_company")}, {QStringLiteral("cache_metadata")},
            {QStringLiteral("ledgers")},        {QStringLiteral("pushed_vouchers")},
            {QStringLiteral("schema_meta")},    {QStringLiteral("stock_items")}};
        QCOMPARE(tables, expected_tables);
        const auto indexes =
            raw_query(path_, "SELECT index_name FROM duckdb_indexes() ORDER BY index_name");
        std::vector<QStringList> expected_indexes = {
            {QStringLiteral("idx_vouchers_company_status")},
            {QStringLiteral("idx_vouchers_source")}};
        QCOMPARE(indexes, expected_indexes);
        std::vector<QStringList> version = {
            {QStringLiteral("schema_version"), QStringLiteral("1")}};
        QCOMPARE(raw_query(path_, "SELECT key, value FROM schema_meta"), version);

        // An existing file keeps whatever version row it holds.
        raw_query(path_, "UPDATE schema_meta SET value = '7' RETURNING key");
        { TallyCache again(path_); }
        // Comparing all rows also shows that reopening neither put the version back to 1 nor added
        // a second row.
        version = {{QStringLiteral("schema_version"), QStringLiteral("7")}};
        QCOMPARE(raw_query(path_, "SELECT key, value FROM schema_meta"), version);
    }

    void unusable_path_fails_construction() {
        // plain is an ordinary file, so plain/tally.duckdb asks for a directory that cannot be
        // made.
        QVERIFY(scrivara::test_support::write_file(dir_->filePath(QStringLiteral("plain")), "x"));
        QVERIFY_THROWS_EXCEPTION(TallyCacheError,
                                 TallyCache(dir_->filePath(QStringLiteral("plain/tally.duckdb"))));
        // A file that is no database.
        const QString junk = dir_->filePath(QStringLiteral("junk.duckdb"));
        QVERIFY(scrivara::test_support::write_file(junk, QByteArray(8192, 'j')));
        // Braces are needed here: as a statement, TallyCache(junk) would declare a new variable
        // named junk instead of opening the file.
        QVERIFY_THROWS_EXCEPTION(TallyCacheError, TallyCache{junk});
    }

    void replace_and_read_ledgers() {
        ManualClock clock;
        TallyCache cache(path_, clock.fn());
        // Covers a negative and a zero balance, missing parent and balance, names that differ only
        // in case, and quotes that would break SQL put together from plain text. Null and 0.0 must
        // come back as different values.
        const std::vector<CachedLedger> given = {
            {QStringLiteral("b"), QStringLiteral("Bank Accounts"), -1250.5},
            {QStringLiteral("\u00c4rzte"), std::nullopt, std::nullopt},
            {QStringLiteral("B"), QStringLiteral("Bank OCC A/c"), 0.0},
            {QStringLiteral("a 'quoted' \"name\""), QStringLiteral("Sundry Debtors"), 3.0}};
        // The return value is the number of rows stored, for this company alone.
        QCOMPARE(cache.replace_ledgers(QStringLiteral("Acme"), given), 4);
        QCOMPARE(
            cache.replace_ledgers(QStringLiteral("Other"), ledgers_named(QStringLiteral("o"), 2)),
            2);

        // Byte order: upper case before lower case, non-ASCII last.
        const std::vector<CachedLedger> expected = {given[2], given[3], given[0], given[1]};
        QCOMPARE(cache.get_ledgers(QStringLiteral("Acme")), expected);
        // Company names are matched with their case, unlike the ledger names in snapshot lookups.
        QVERIFY(cache.get_ledgers(QStringLiteral("acme")).empty());
        QVERIFY(cache.get_ledgers(QStringLiteral("Nobody")).empty());

        // Moved on after the lists were stored, so snapshotted_at can be seen to be the time of
        // the snapshot and not that of the last refresh.
        clock.set(base_time + 5s);
        const auto snapshot = cache.snapshot_ledgers(QStringLiteral("Acme"));
        QCOMPARE(snapshot.company_name, QStringLiteral("Acme"));
        QCOMPARE(snapshot.ledgers, expected);
        QVERIFY(snapshot.snapshotted_at == base_time + 5s);
        QCOMPARE(snapshot.names(),
                 QStringList({QStringLiteral("B"), QStringLiteral("a 'quoted' \"name\""),
                              QStringLiteral("b"), QStringLiteral("\u00c4rzte")}));

        // A shorter list replaces the whole old one.
        QCOMPARE(cache.replace_ledgers(QStringLiteral("Acme"), {given[0]}), 1);
        QCOMPARE(cache.get_ledgers(QStringLiteral("Acme")), std::vector<CachedLedger>{given[0]});
        QCOMPARE(cache.get_ledgers(QStringLiteral("Other")).size(), std::size_t(2));
        QVERIFY(cache.last_ledger_sync(QStringLiteral("Acme")) == base_time + 5s);
    }

    void snapshot_lookups() {
        // Filled by hand, since has, names and filter_by_group work on the snapshot's own lists
        // and need no database.
        scrivara::LedgerSnapshot snapshot;
        snapshot.ledgers = {{QStringLiteral("HDFC Bank"), QStringLiteral("Bank Accounts"), {}},
                            {QStringLiteral("Cash"), QStringLiteral("Cash-in-Hand"), {}},
                            {QStringLiteral("SBI OD"), QStringLiteral("Bank OCC A/c"), {}},
                            {QStringLiteral("Loose"), std::nullopt, {}}};
        // has trims and ignores case but wants the whole name, so "hdfc" alone does not find HDFC
        // Bank, and a blank name finds nothing.
        QVERIFY(snapshot.has(QStringLiteral("  hdfc BANK ")));
        QVERIFY(!snapshot.has(QStringLiteral("hdfc")));
        QVERIFY(!snapshot.has(QString()));
        QVERIFY(!snapshot.has(QStringLiteral("   ")));
        // The group filter trims and ignores case as well, but accepts a part of the parent: BANK
        // finds Bank Accounts and Bank OCC A/c, in list order. A blank filter keeps all four
        // entries, including Loose, which has no parent.
        const auto banks = snapshot.filter_by_group(QStringLiteral(" BANK "));
        QCOMPARE(banks.size(), std::size_t(2));
        QCOMPARE(banks[0].name, QStringLiteral("HDFC Bank"));
        QCOMPARE(banks[1].name, QStringLiteral("SBI OD"));
        QCOMPARE(snapshot.filter_by_group(QStringLiteral("  ")).size(), std::size_t(4));
        QVERIFY(snapshot.filter_by_group(QStringLiteral("debtors")).empty());

        scrivara::StockItemSnapshot items;
        items.items = {{QStringLiteral("Steel Rod"), {}, QStringLiteral("kg"), {}, {}}};
        QVERIFY(items.has(QStringLiteral("steel rod ")));
        QVERIFY(!items.has(QString()));
        QCOMPARE(items.names(), QStringList{QStringLiteral("Steel Rod")});
    }

    // An empty list is a valid download, not a missing one: it clears the old rows and still
    // records the refresh time.
    void empty_replace_marks_fresh() {
        ManualClock clock;
        TallyCache cache(path_, clock.fn());
        cache.replace_ledgers(QStringLiteral("Acme"), ledgers_named(QStringLiteral("x"), 3));
        clock.set(base_time + 100s);
        QCOMPARE(cache.replace_ledgers(QStringLiteral("Acme"), {}), 0);
        QVERIFY(cache.get_ledgers(QStringLiteral("Acme")).empty());
        QVERIFY(cache.last_ledger_sync(QStringLiteral("Acme")) == base_time + 100s);
        // 900 s after the empty replace, which is exactly the limit and still fresh. Counted from
        // the first replace it would be 1000 s and stale, so this shows which of the two times is
        // used.
        clock.set(base_time + 100s + 900s);
        QVERIFY(!cache.is_ledgers_stale(QStringLiteral("Acme")));
        QVERIFY(!cache.last_ledger_sync(QStringLiteral("Nobody")));
    }

    // Ledger and stock lists stay fresh for 900 s, the active company for 60 s. Both limits are
    // inclusive: 60,000,000 us still finds the company and 60,000,001 us does not. A clock set
    // back gives a negative age, which counts as fresh.
    void freshness_edges_data() {
        QTest::addColumn<qint64>("elapsed_us");
        QTest::addColumn<bool>("list_stale");
        QTest::addColumn<bool>("company_found");
        QTest::newRow("just stored") << qint64(0) << false << true;
        QTest::newRow("exactly 60 s") << qint64(60'000'000) << false << true;
        QTest::newRow("60 s and 1 us") << qint64(60'000'001) << false << false;
        QTest::newRow("exactly 900 s") << qint64(900'000'000) << false << false;
        QTest::newRow("900 s and 1 us") << qint64(900'000'001) << true << false;
        QTest::newRow("clock set back a day") << qint64(-86'400'000'000) << false << true;
    }
    void freshness_edges() {
        QFETCH(qint64, elapsed_us);
        QFETCH(bool, list_stale);
        QFETCH(bool, company_found);
        ManualClock clock;
        TallyCache cache(path_, clock.fn());
        const QString host = QStringLiteral("http://10.0.0.5");
        // Empty lists are enough, since freshness follows the recorded refresh and not the rows.
        cache.replace_ledgers(QStringLiteral("Acme"), {});
        cache.replace_stock_items(QStringLiteral("Acme"), {});
        cache.set_active_company(host, 9000, QStringLiteral("Acme"));

        // All three entries were stored at base_time, so the row's elapsed time is the age of each
        // of them.
        clock.set(base_time + std::chrono::microseconds(elapsed_us));
        QCOMPARE(cache.is_ledgers_stale(QStringLiteral("Acme")), list_stale);
        QCOMPARE(cache.is_stock_items_stale(QStringLiteral("Acme")), list_stale);
        QCOMPARE(cache.get_active_company(host, 9000).has_value(), company_found);
        // A company never downloaded is stale, another company's refresh does not count.
        QVERIFY(cache.is_ledgers_stale(QStringLiteral("Other")));
        // The lower-case name is another company here, so it has no refresh on record and is stale
        // from the start. With a limit of 0, as below, an age of 0 or less is still fresh and a
        // single microsecond is too old.
        QVERIFY(cache.is_stock_items_stale(QStringLiteral("acme")));
        // An explicit limit.
        QCOMPARE(cache.is_ledgers_stale(QStringLiteral("Acme"), 0), elapsed_us > 0);
    }

    void stored_times_are_utc_whatever_the_zone() {
        // Makes sure that main has set the zone; under plain UTC the checks below could not tell
        // local time from UTC.
        QCOMPARE(qgetenv("TZ"), QByteArray("IST-5:30"));
        {
            ManualClock clock;
            TallyCache cache(path_, clock.fn());
            cache.replace_ledgers(QStringLiteral("Acme"), ledgers_named(QStringLiteral("x"), 1));
        }
        // A conversion to local time on the way in would show as 15:30, five and a half hours
        // later. Both the refresh record and the ledger rows are checked.
        std::vector<QStringList> expected = {
            {QStringLiteral("2024-04-01 10:00:00"), QStringLiteral("2024-04-01 10:00:00")}};
        QCOMPARE(raw_query(path_, "SELECT strftime(last_full_refresh, '%Y-%m-%d %H:%M:%S'), "
                                  "(SELECT strftime(max(last_synced_at), '%Y-%m-%d %H:%M:%S') "
                                  "FROM ledgers) FROM cache_metadata"),
                 expected);

        // The real clock: the stored time is the UTC time of the call.
        TallyCache cache(path_);
        // Read before the write, and compared below with a second reading after it, so the stored
        // time must lie between the two. Local time would land 5 h 30 min beyond the upper bound.
        const NaiveUtc before = scrivara::naive_utc_now();
        cache.replace_ledgers(QStringLiteral("Acme"), {});
        const auto stored = cache.last_ledger_sync(QStringLiteral("Acme"));
        QVERIFY(stored);
        QVERIFY(*stored >= before && *stored <= scrivara::naive_utc_now());
        QVERIFY(!cache.is_ledgers_stale(QStringLiteral("Acme")));
    }

    void active_company_keys() {
        ManualClock clock;
        TallyCache cache(path_, clock.fn());
        // The key is the host without its trailing slashes, then a colon and the port. An empty
        // host gives just ":1".
        QCOMPARE(TallyCache::_tally_url(QStringLiteral("http://h//"), 9000),
                 QStringLiteral("http://h:9000"));
        QCOMPARE(TallyCache::_tally_url(QString(), 1), QStringLiteral(":1"));

        cache.set_active_company(QStringLiteral("http://192.168.1.20"), 9000,
                                 QStringLiteral("Acme"));
        QCOMPARE(cache.get_active_company(QStringLiteral("http://192.168.1.20/"), 9000),
                 std::optional<QString>(QStringLiteral("Acme")));
        // Scheme and port belong to the key, so a different one is a different server, while a
        // trailing slash makes no difference.
        QVERIFY(!cache.get_active_company(QStringLiteral("https://192.168.1.20"), 9000));
        QVERIFY(!cache.get_active_company(QStringLiteral("http://192.168.1.20"), 9001));

        // An empty company name is ignored: it neither clears Acme nor creates an entry for a
        // server not seen before.
        cache.set_active_company(QStringLiteral("http://192.168.1.20"), 9000, QString());
        cache.set_active_company(QStringLiteral("http://other"), 9000, QString());
        QCOMPARE(cache.get_active_company(QStringLiteral("http://192.168.1.20"), 9000),
                 std::optional<QString>(QStringLiteral("Acme")));
        QVERIFY(!cache.get_active_company(QStringLiteral("http://other"), 9000));

        // An update replaces the company and its time.
        clock.set(base_time + 50s);
        cache.set_active_company(QStringLiteral("http://192.168.1.20/"), 9000,
                                 QStringLiteral("Beta Ltd"));
        // The entry is 50 s old here, within the limit of 60 s. Had the update kept the first time
        // it would be 100 s old and no longer found.
        clock.set(base_time + 100s);
        QCOMPARE(cache.get_active_company(QStringLiteral("http://192.168.1.20"), 9000),
                 std::optional<QString>(QStringLiteral("Beta Ltd")));
    }

    // Follows vouchers a, b, c and later d through the states pending, in_flight, completed and
    // failed, moving the clock before the marks whose time is checked. The steps build on each
    // other, so a change early on alters the counts at the end.
    void voucher_registration_and_state_moves() {
        ManualClock clock;
        TallyCache cache(path_, clock.fn());
        const QString a = QStringLiteral("aaaaaaaaaaaaaaaa");
        const QString b = QStringLiteral("bbbbbbbbbbbbbbbb");
        const QString c = QStringLiteral("cccccccccccccccc");
        const QString hash = QStringLiteral("hash-1");

        // a is registered and failed under another company first, so that the second registration
        // meets an existing row.
        QCOMPARE(cache.register_pending_vouchers(QStringLiteral("Old Co"),
                                                 PushedVoucherKind::Invoice, hash, {a}),
                 1);
        cache.mark_failed(a, QStringLiteral("timed out"));
        // Without ids there is nothing to register, and the answer is 0 rather than an error.
        QCOMPARE(cache.register_pending_vouchers(QStringLiteral("Acme"),
                                                 PushedVoucherKind::BankStatement, {}, {}),
                 0);

        clock.set(base_time + 10s);
        // The count is that of distinct ids given, not of rows added: b appears twice and counts
        // once, and a counts although its row already exists. So {c, b, a, b} gives 3 with only
        // two new rows.
        QCOMPARE(cache.register_pending_vouchers(
                     QStringLiteral("Acme"), PushedVoucherKind::BankStatement, hash, {c, b, a, b}),
                 3);
        // a keeps its row: still failed, old company, first in creation order.
        const auto va = cache.voucher_status(a);
        QVERIFY(va && va->status == VoucherPushState::Failed);
        QCOMPARE(va->error_message, std::optional<QString>(QStringLiteral("timed out")));
        // Looked up by source hash alone, so a is listed although it belongs to Old Co.
        auto listed = cache.vouchers_for_source(hash);
        QCOMPARE(listed.size(), std::size_t(3));
        // Ids of one call share a creation time and come in the database's order.
        QCOMPARE(listed[0].voucher_id, a);
        // Compared as a set, because b and c were created at the same time and their order is not
        // fixed.
        QCOMPARE((std::set<QString>{listed[1].voucher_id, listed[2].voucher_id}),
                 (std::set<QString>{b, c}));
        QVERIFY(listed[1].status == VoucherPushState::Pending && !listed[1].pushed_at);

        // in_flight moves only from pending.
        cache.mark_in_flight({a, b});
        // a is failed at this point, so the call skips it and still moves b, which is pending.
        QVERIFY(cache.voucher_status(a)->status == VoucherPushState::Failed);
        QVERIFY(cache.voucher_status(b)->status == VoucherPushState::InFlight);

        // failed -> completed clears the error and stamps the time.
        clock.set(base_time + 20s);
        // One call takes a from failed and c straight from pending; being in flight first is not
        // required for completion.
        cache.mark_completed({a, c});
        const auto done = cache.voucher_status(a);
        QVERIFY(done->status == VoucherPushState::Completed);
        QVERIFY(!done->error_message);
        QVERIFY(done->pushed_at == base_time + 20s);
        cache.mark_in_flight({c});
        QVERIFY(cache.voucher_status(c)->status == VoucherPushState::Completed);

        // A completed voucher is never forgotten by a later failure.
        clock.set(base_time + 30s);
        cache.mark_failed(a, QStringLiteral("second push failed"));
        const auto kept = cache.voucher_status(a);
        // All three fields count: the state, the missing error and the push time of 20 s, which
        // the late failure at 30 s must leave alone.
        QVERIFY(kept->status == VoucherPushState::Completed);
        QVERIFY(!kept->error_message);
        QVERIFY(kept->pushed_at == base_time + 20s);

        // in_flight -> failed keeps no push time.
        cache.mark_failed(b, QStringLiteral("HTTP 500"));
        const auto vb = cache.voucher_status(b);
        QVERIFY(vb->status == VoucherPushState::Failed && !vb->pushed_at);
        QCOMPARE(vb->error_message, std::optional<QString>(QStringLiteral("HTTP 500")));
        // failed -> completed -> (pushed again) completed restamps.
        clock.set(base_time + 40s);
        cache.mark_completed({b});
        QVERIFY(cache.voucher_status(b)->pushed_at == base_time + 40s);

        // A fourth voucher that stays pending, so that the list of unfinished ones has something
        // to return now that a, b and c are completed.
        cache.register_pending_vouchers(QStringLiteral("Acme"), PushedVoucherKind::BankStatement,
                                        hash, {QStringLiteral("dddddddddddddddd")});
        const auto unfinished = cache.unfinished_vouchers_for_source(hash);
        QCOMPARE(unfinished.size(), std::size_t(1));
        QCOMPARE(unfinished[0].voucher_id, QStringLiteral("dddddddddddddddd"));
        QVERIFY(cache.vouchers_for_source(QStringLiteral("hash-2")).empty());

        // Ids never registered: absent, and marks write nothing.
        const QString ghost = QStringLiteral("0000000000000000");
        QVERIFY(!cache.voucher_status(ghost));
        cache.mark_in_flight({ghost});
        cache.mark_completed({ghost});
        cache.mark_failed(ghost, QStringLiteral("x"));
        cache.mark_in_flight({});
        cache.mark_completed({});
        QVERIFY(!cache.voucher_status(ghost));

        const auto stats = cache.stats();
        QCOMPARE(stats.db_path, cache.db_path());
        // The whole map is compared, so states without vouchers must be missing from it rather
        // than present with 0, and the unknown id must not be counted either.
        const std::map<QString, std::int64_t> counts = {{QStringLiteral("completed"), 3},
                                                        {QStringLiteral("pending"), 1}};
        QCOMPARE(stats.voucher_status_counts, counts);
    }

    // A push's marks move a voucher exactly as the cache's own marks do, from every state.
    void push_marks_follow_the_cache_rules_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("mark");
        // Five starting states times three marks gives 15 rows; "absent" stands for an id that was
        // never registered.
        for (const char* start : {"pending", "in_flight", "completed", "failed", "absent"})
            for (const char* mark : {"in_flight", "completed", "failed"})
                QTest::addRow("%s, then %s", start, mark)
                    << QString::fromLatin1(start) << QString::fromLatin1(mark);
    }
    void push_marks_follow_the_cache_rules() {
        QFETCH(QString, start);
        QFETCH(QString, mark);
        ManualClock clock;
        // Held by pointer so that the cache can be destroyed below while the marks object is still
        // in use.
        auto cache = std::make_unique<TallyCache>(path_, clock.fn());
        const QString mine = QStringLiteral("by-marks");
        const QString theirs = QStringLiteral("by-cache");
        if (start != QStringLiteral("absent"))
            cache->register_pending_vouchers(QStringLiteral("Acme"),
                                             PushedVoucherKind::BankStatement,
                                             QStringLiteral("h"), {mine, theirs});
        // Brings both vouchers to the starting state through the cache's own calls, so they differ
        // only in which object sets the last mark.
        for (const QString& id : {mine, theirs}) {
            if (start == QStringLiteral("in_flight") || start == QStringLiteral("completed"))
                cache->mark_in_flight({id});
            if (start == QStringLiteral("completed"))
                cache->mark_completed({id});
            if (start == QStringLiteral("failed"))
                cache->mark_failed(id, QStringLiteral("earlier failure"));
        }
        // Moved on before the last mark, so a new push time can be told from one kept from the
        // setup.
        clock.set(base_time + 5min);
        const auto marks = cache->push_marks();
        if (mark == QStringLiteral("in_flight")) {
            marks->mark_in_flight(mine);
            cache->mark_in_flight({theirs});
        } else if (mark == QStringLiteral("completed")) {
            marks->mark_completed(mine);
            cache->mark_completed({theirs});
        } else {
            marks->mark_failed(mine, QStringLiteral("HTTP 500"));
            cache->mark_failed(theirs, QStringLiteral("HTTP 500"));
        }
        const auto by_marks = cache->voucher_status(mine);
        const auto by_cache = cache->voucher_status(theirs);
        // For an absent id both must still be missing. The fields are read only when a row exists.
        QCOMPARE(by_marks.has_value(), by_cache.has_value());
        if (by_marks) {
            QCOMPARE(by_marks->status, by_cache->status);
            QCOMPARE(by_marks->error_message, by_cache->error_message);
            QCOMPARE(by_marks->pushed_at, by_cache->pushed_at);
        }
        // The marks keep the file open after the cache object has gone.
        cache.reset();
        marks->mark_failed(mine, QStringLiteral("later"));
        // Opens the file again after the late mark. No test step stored ledgers, so the count must
        // be 0.
        TallyCache reopened(path_);
        QVERIFY(reopened.stats().ledger_rows == 0);
    }

    // Marks on their held connection interleave with other writers on the file, each under
    // the file's lock only while it runs.
    void push_marks_beside_other_writers() {
        TallyCache one(path_);
        TallyCache two(path_);
        std::vector<QString> ids;
        for (int i = 0; i < 60; ++i)
            ids.push_back(QStringLiteral("v%1").arg(i));
        one.register_pending_vouchers(QStringLiteral("Acme"), PushedVoucherKind::BankStatement,
                                      QStringLiteral("h"), ids);
        // Atomic because both threads may raise it. The threads only count and log their failures;
        // the Qt checks run in the main thread after the joins.
        std::atomic<int> failures{0};
        std::thread writer([&] {
            // An exception that left the thread function would call std::terminate and end the
            // whole program, so it is caught here and turned into a count.
            try {
                for (int i = 0; i < 10; ++i)
                    two.replace_ledgers(QStringLiteral("Acme"),
                                        ledgers_named(QStringLiteral("l"), 200));
            } catch (const std::exception& e) {
                qWarning("writer failed: %s", e.what());
                ++failures;
            }
        });
        std::thread pusher([&] {
            try {
                // The marks object is made and used in this thread alone and held for all 120
                // marks, while the other cache rewrites the ledger list ten times.
                const auto marks = one.push_marks();
                for (const QString& id : ids) {
                    marks->mark_in_flight(id);
                    marks->mark_completed(id);
                }
            } catch (const std::exception& e) {
                qWarning("marks failed: %s", e.what());
                ++failures;
            }
        });
        writer.join();
        pusher.join();
        QCOMPARE(failures.load(), 0);
        // at() throws if no voucher is completed. All 60 must have arrived, so no mark was lost
        // between the other cache's writes.
        QCOMPARE(two.stats().voucher_status_counts.at(QStringLiteral("completed")), 60);
        QCOMPARE(one.get_ledgers(QStringLiteral("Acme")).size(), std::size_t{200});
    }

    void many_ids_in_one_call() {
        TallyCache cache(path_);
        // Ids are the index padded with zeros to 16 characters: 42 becomes 0000000000000042. A
        // thousand in one call checks that long id lists are taken whole.
        std::vector<QString> ids;
        for (int i = 0; i < 1000; ++i)
            ids.push_back(QStringLiteral("%1").arg(i, 16, 10, QLatin1Char('0')));
        QCOMPARE(cache.register_pending_vouchers(QStringLiteral("Acme"),
                                                 PushedVoucherKind::BankStatement,
                                                 QStringLiteral("h"), ids),
                 1000);
        cache.mark_in_flight(ids);
        // Completes the first 600, so the other 400 must stay in flight: 600 + 400 makes up all
        // 1000.
        cache.mark_completed(std::vector<QString>(ids.begin(), ids.begin() + 600));
        const auto counts = cache.stats().voucher_status_counts;
        QCOMPARE(counts.at(QStringLiteral("completed")), 600);
        QCOMPARE(counts.at(QStringLiteral("in_flight")), 400);
        std::set<QString> listed;
        for (const auto& row : cache.vouchers_for_source(QStringLiteral("h")))
            listed.insert(row.voucher_id);
        QCOMPARE(listed, std::set<QString>(ids.begin(), ids.end()));
    }

    void failed_replace_keeps_previous_list() {
        ManualClock clock;
        TallyCache cache(path_, clock.fn());
        const auto before = ledgers_named(QStringLiteral("keep"), 3);
        cache.replace_ledgers(QStringLiteral("Acme"), before);
        clock.set(base_time + 1000s);
        // Six rows with new0 first and last, so the list fails on a repeated name with valid rows
        // ahead of it. None of those may remain.
        auto twice = ledgers_named(QStringLiteral("new"), 5);
        twice.push_back(twice.front());
        QVERIFY_THROWS_EXCEPTION(TallyCacheError,
                                 cache.replace_ledgers(QStringLiteral("Acme"), twice));
        QCOMPARE(cache.get_ledgers(QStringLiteral("Acme")), before);
        // The refresh time must stay with the old list. It is then 1000 s old, over the limit of
        // 900 s, so a failed download cannot make old data look fresh.
        QVERIFY(cache.last_ledger_sync(QStringLiteral("Acme")) == base_time);
        QVERIFY(cache.is_ledgers_stale(QStringLiteral("Acme")));

        // There is no earlier stock list here, so the failure must leave the company as never
        // refreshed.
        std::vector<CachedStockItem> items = {{QStringLiteral("Rod"), {}, {}, {}, {}},
                                              {QStringLiteral("Rod"), {}, {}, {}, {}}};
        QVERIFY_THROWS_EXCEPTION(TallyCacheError,
                                 cache.replace_stock_items(QStringLiteral("Acme"), items));
        QVERIFY(cache.is_stock_items_stale(QStringLiteral("Acme")));
        // The instance stays usable.
        QCOMPARE(cache.replace_ledgers(QStringLiteral("Acme"), {}), 0);
    }

    void stock_items_round_trip_and_reset() {
        ManualClock clock;
        TallyCache cache(path_, clock.fn());
        const std::vector<CachedStockItem> items = {
            {QStringLiteral("Widget"), QStringLiteral("Primary"), QStringLiteral("Nos"), 4.0, 40.0},
            {QStringLiteral("Bolt"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
        QCOMPARE(cache.replace_stock_items(QStringLiteral("Acme"), items), 2);
        // Bolt comes before Widget: stock items are returned sorted by name too, not in the order
        // given.
        const std::vector<CachedStockItem> sorted = {items[1], items[0]};
        QCOMPARE(cache.get_stock_items(QStringLiteral("Acme")), sorted);
        QCOMPARE(cache.snapshot_stock_items(QStringLiteral("Acme")).items, sorted);
        cache.replace_ledgers(QStringLiteral("Acme"), ledgers_named(QStringLiteral("a"), 4));
        cache.replace_ledgers(QStringLiteral("Beta"), ledgers_named(QStringLiteral("b"), 2));
        cache.replace_stock_items(QStringLiteral("Beta"), items);
        // Four ledgers for Acme and two for Beta; stock items are not part of this count.
        QCOMPARE(cache.stats().ledger_rows, 6);

        cache.reset_company(QStringLiteral("Acme"));
        QVERIFY(cache.get_ledgers(QStringLiteral("Acme")).empty());
        QVERIFY(!cache.last_ledger_sync(QStringLiteral("Acme")));
        QVERIFY(cache.is_ledgers_stale(QStringLiteral("Acme")));
        QVERIFY(cache.is_stock_items_stale(QStringLiteral("Acme")));
        // A reset deletes the ledgers and forgets both refresh times but leaves the stock rows in
        // place. They can still be read, while is_stock_items_stale already asks for a new
        // download.
        QCOMPARE(cache.get_stock_items(QStringLiteral("Acme")), sorted);
        QCOMPARE(cache.get_ledgers(QStringLiteral("Beta")).size(), std::size_t(2));
        QVERIFY(!cache.is_ledgers_stale(QStringLiteral("Beta")));
        QVERIFY(!cache.is_stock_items_stale(QStringLiteral("Beta")));
        QCOMPARE(cache.stats().ledger_rows, 2);
    }

    void shared_cache_is_one_instance() {
        // Taken before the first call of shared_tally_cache, since the path check below expects
        // the file under this home. No other test in this class touches the shared cache.
        auto home = scrivara::test_support::temporary_home();
        QVERIFY(home);
        // Each of the eight threads writes its own slot. The first calls may overlap, so this also
        // checks that creating the instance is safe under a race.
        std::atomic<TallyCache*> seen[8] = {};
        std::vector<std::thread> threads;
        for (auto& slot : seen)
            threads.emplace_back([&slot] { slot = &scrivara::shared_tally_cache(); });
        for (auto& t : threads)
            t.join();
        for (auto& slot : seen)
            QCOMPARE(slot.load(), seen[0].load());
        QCOMPARE(seen[0].load()->db_path(), QFileInfo(home->path()).canonicalFilePath() +
                                                QStringLiteral("/.scrivara/tally_cache.duckdb"));
        QVERIFY(QFile::exists(seen[0].load()->db_path()));
    }

    void concurrent_writers_on_one_file() {
        TallyCache one(path_);
        TallyCache two(path_);
        const auto list_a = ledgers_named(QStringLiteral("a"), 300);
        const auto list_b = ledgers_named(QStringLiteral("b"), 200);
        std::atomic<int> failures{0};
        // Wraps a thread body so that an exception is counted instead of ending the program. fn is
        // copied into the returned lambda because the argument is a temporary that is gone when
        // the thread runs.
        auto guarded = [&failures](auto&& fn) {
            return [fn, &failures] {
                try {
                    fn();
                } catch (const std::exception& e) {
                    qWarning("writer failed: %s", e.what());
                    ++failures;
                }
            };
        };
        std::vector<std::thread> threads;
        threads.emplace_back(guarded([&] {
            for (int i = 0; i < 15; ++i)
                one.replace_ledgers(QStringLiteral("Acme"), list_a);
        }));
        threads.emplace_back(guarded([&] {
            for (int i = 0; i < 15; ++i)
                two.replace_ledgers(QStringLiteral("Acme"), list_b);
        }));
        for (int w = 0; w < 2; ++w) {
            // The reference capture binds to the cache object itself, not to this loop's local
            // name, so it stays valid in the thread. w is copied because the loop changes it.
            TallyCache& cache = w ? two : one;
            threads.emplace_back(guarded([&cache, w] {
                for (int i = 0; i < 20; ++i) {
                    // One id belongs to this thread, as in w0-3, and one is used by both, as in
                    // shared-3. Registering the pair must return 2 even when the other thread was
                    // first with the shared id.
                    const QString id = QStringLiteral("w%1-%2").arg(w).arg(i);
                    const QString shared = QStringLiteral("shared-%1").arg(i);
                    if (cache.register_pending_vouchers(QStringLiteral("Acme"),
                                                        PushedVoucherKind::BankStatement,
                                                        QStringLiteral("h"), {id, shared}) != 2)
                        throw std::runtime_error("registration count");
                    cache.mark_in_flight({id, shared});
                    cache.mark_completed({id});
                }
            }));
        }
        for (auto& t : threads)
            t.join();
        QCOMPARE(failures.load(), 0);
        const auto final_list = one.get_ledgers(QStringLiteral("Acme"));
        QVERIFY(final_list == two.get_ledgers(QStringLiteral("Acme")));
        // Lists of 300 and 200 names are not in byte order as generated: a10 comes before a2.
        // Comparing the UTF-8 bytes gives the order in which the cache returns them.
        auto sorted = [](std::vector<CachedLedger> v) {
            std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
                return x.name.toUtf8() < y.name.toUtf8();
            });
            return v;
        };
        // Whichever replace came last must have won completely; a mixture of a and b names equals
        // neither list.
        QVERIFY(final_list == sorted(list_a) || final_list == sorted(list_b));
        const auto counts = two.stats().voucher_status_counts;
        // Two threads complete 20 ids of their own each, which makes 40. The 20 shared ids exist
        // once each and are never completed, so they stay in flight.
        QCOMPARE(counts.at(QStringLiteral("completed")), 40);
        QCOMPARE(counts.at(QStringLiteral("in_flight")), 20);
    }

    void killed_writer_leaves_previous_list() {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Starts this same executable in child mode. A separate process is needed because SIGKILL
        // would take the test down with it.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--replace-child"), path_});
        QVERIFY(child.waitForStarted());
        // Kill it while the third round is being written.
        QByteArray seen;
        // Output is collected, as a read can end in the middle of a line. The newline in the
        // search text keeps "round 30" from matching.
        while (!seen.contains("round 3\n")) {
            QVERIFY2(child.waitForReadyRead(60'000), "the child never reached round 3");
            seen += child.readAllStandardOutput();
        }
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(30'000));
        // CrashExit shows that the signal ended the child and that it had not stopped earlier by
        // itself.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        TallyCache cache(path_);
        const auto ledgers = cache.get_ledgers(QStringLiteral("Acme"));
        QVERIFY(!ledgers.empty());
        // Every row comes from one complete round.
        const QString prefix = ledgers.front().name.section(QLatin1Char('-'), 0, 0);
        const int round = prefix == QLatin1String("base") ? 0 : prefix.mid(1).toInt();
        QVERIFY2(round <= 3, qPrintable(prefix));
        QCOMPARE(int(ledgers.size()), round == 0 ? 500 : 20000 + round);
        for (const auto& ledger : ledgers)
            QVERIFY(ledger.name.startsWith(prefix + QLatin1Char('-')));
        // A limit of an hour instead of 900 s, so a slow run does not count as stale. The refresh
        // time must have survived together with its list.
        QVERIFY(!cache.is_ledgers_stale(QStringLiteral("Acme"), 3600));
        // Counts over the whole table, so rows left behind by an unfinished round would show up
        // here.
        QCOMPARE(cache.stats().ledger_rows, std::int64_t(ledgers.size()));
    }

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
};

// Written by hand instead of using a Qt Test macro, because the zone must be set before any cache
// exists and the child mode has to branch off before the tests run.
int main(int argc, char** argv) {
    // Every time stored must be UTC whatever the local zone.
    qputenv("TZ", "IST-5:30");
    // Makes the C library take over the new TZ value. The POSIX sign is reversed: IST-5:30 lies 5
    // h 30 min ahead of UTC.
    tzset();
    // Only this exact form with a path is the child mode; other arguments go on to Qt Test as
    // usual.
    if (argc == 3 && qstrcmp(argv[1], "--replace-child") == 0)
        return run_replace_child(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestTallyCache test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tally_cache.moc"
