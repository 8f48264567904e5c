/*
 * Runs the workers that push bank lines, invoices and new ledgers to Tally against an in-process
 * fake server, then checks what was sent, what was booked and what the cache recorded. For bank
 * pushes, statement() builds the lines, run_push() drives a worker thread and gathers its signals
 * in a PushRun, and id_of() recomputes the voucher id under which the fake and the cache are
 * queried. init() and cleanup() give each test, and each data row, its own cache file. One test
 * starts this same binary again with --push-child, which main() routes to run_push_child(), so
 * that a push can be killed halfway without ending the test process.
 */
#include "api/tally/client.h"
#include "api/tally/payloads.h"
#include "api/tally/push_workers.h"
#include "api/tally/server.h"
#include "api/tally/voucher_id.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <map>

using namespace scrivara;
using namespace scrivara::tally;
using namespace Qt::Literals::StringLiterals;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;
using Reply = FakeTallyServer::Reply;

// The _data slots hand their rows to QFETCH through QVariant, so Reply has to be known to the
// meta-type system. The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(FakeTallyServer::Reply)

namespace {

// Serves both as the ledger sent with a push and as the key that picks the bank side out of the
// entries the fake received.
const QString bank = u"HDFC Bank"_s;
const QString company = u"Test Company"_s;

// n statement lines, each its own voucher: money in on even lines, out on odd ones.
QList<PushPlanItem> statement(int n) {
    QList<PushPlanItem> items;
    for (int i = 1; i <= n; ++i) {
        PushPlanItem item;
        item.date = u"2024-04-%1"_s.arg(i % 28 + 1, 2, 10, QLatin1Char('0'));
        item.amount = (i % 2 == 0 ? 1 : -1) * (100.0 + i + 0.25);
        item.balance = 10000.0 + i;
        item.description = u"NEFT/ACME TRADERS/INV %1"_s.arg(i);
        item.counterparty_ledger = u" Acme Traders "_s;
        items.append(item);
    }
    return items;
}

// Recomputes the id a pushed line must carry, from the source hash, date, amount, balance and
// description. The counter-ledger plays no part in it. It reads item.date directly, so it does not
// fit an item whose date comes from booking_date.
QString id_of(const QString& hash, const PushPlanItem& item) {
    // The order of the five values is part of the id's definition; swapping two of them gives ids
    // that match neither the cache nor the fake.
    return voucher_id_for_transaction({Json(hash.toStdString()), Json(item.date.toStdString()),
                                       item.amount, item.balance,
                                       Json(item.description.toStdString())});
}

// What one push reported through its signals. It is filled on the worker's thread and read by the
// test after that thread has ended.
struct PushRun {
    // Stays empty when the push ended with an error, so comparing it with a PushSummary also shows
    // that the push got as far as a summary.
    std::optional<PushSummary> summary;
    QString error;
    std::vector<std::pair<int, int>> progress;
    QStringList completed;
    QStringList failed;
    QStringList details;
    // Counts both kinds of ending, the summary and the error. A value of 1 therefore proves that
    // exactly one of the two signals came, and came once.
    int endings = 0;
};

// Runs one push to its end; setup may connect more before the start.
PushRun run_push(BankStatementPush push,
                 const std::function<void(BankStatementPushWorker&)>& setup = {}) {
    PushRun run;
    // The push is taken by value and moved on, so a test can run the same BankStatementPush again.
    // Its cache is a shared pointer, so both runs still see the same marks.
    BankStatementPushWorker worker(std::move(push));
    // The worker object belongs to the calling thread, which sits in wait() and runs no event
    // loop. An automatic connection would queue signals from the worker's thread there and they
    // would not arrive before the return; a direct one runs the lambda at once on the emitting
    // thread.
    QObject::connect(
        &worker, &BankStatementPushWorker::progress, &worker,
        [&run](int done, int total) { run.progress.emplace_back(done, total); },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &BankStatementPushWorker::voucher_completed, &worker,
        [&run](const QString& id) { run.completed << id; }, Qt::DirectConnection);
    QObject::connect(
        &worker, &BankStatementPushWorker::voucher_failed, &worker,
        [&run](const QString& id, const QString& detail) {
            // The id and its detail are appended together, so failed and details stay parallel:
            // details.at(0) explains failed.at(0).
            run.failed << id;
            run.details << detail;
        },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &BankStatementPushWorker::finished_with_summary, &worker,
        [&run](const PushSummary& summary) {
            run.summary = summary;
            ++run.endings;
        },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &BankStatementPushWorker::error_occurred, &worker,
        [&run](const QString& message) {
            run.error = message;
            ++run.endings;
        },
        Qt::DirectConnection);
    // An empty std::function tests false, so the default argument skips the call. Setup runs after
    // the recorders are connected, and slots run in connection order, so a progress step is
    // already recorded when a test's own slot reacts to it.
    if (setup)
        setup(worker);
    worker.start();
    // The lambdas write to run without a lock, which holds because run is read after this wait.
    // There is no time limit here, so a push that does not end blocks the test.
    worker.wait();
    return run;
}

// Counts the cached vouchers of one source by state. A state without vouchers has no entry at all,
// so comparing the whole map also catches a voucher in an unexpected state: 50 completed lines
// give one entry, not one plus zeros.
std::map<VoucherPushState, int> states(TallyCache& cache, const QString& hash) {
    std::map<VoucherPushState, int> counts;
    for (const CachedVoucherStatus& status : cache.vouchers_for_source(hash))
        ++counts[status.status];
    return counts;
}

// Adds up the import requests over the voucher ids, repeats included. It differs from the booked
// count: a voucher sent twice and booked once adds 2 here.
int total_imports(const FakeTallyServer& fake) {
    int total = 0;
    for (const auto& [id, count] : fake.import_counts())
        total += count;
    return total;
}

// Builds a Tally import answer with the given counters. The header's STATUS is 1 even when errors
// are counted, so the code under test has to judge by the counters and by the LINEERROR elements
// passed in extra.
const char* import_reply(int created, int altered, int errors, int exceptions,
                         const char* extra = "") {
    // The text has to outlive the call because a bare pointer into it is returned. The next call
    // on the same thread overwrites it, so a result must be used up before import_reply() is
    // called again.
    static thread_local std::string text;
    text = "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA>"
           "<IMPORTRESULT><CREATED>" +
           std::to_string(created) + "</CREATED><ALTERED>" + std::to_string(altered) +
           "</ALTERED><ERRORS>" + std::to_string(errors) + "</ERRORS><EXCEPTIONS>" +
           std::to_string(exceptions) + "</EXCEPTIONS></IMPORTRESULT>" + extra +
           "</DATA></BODY></ENVELOPE>";
    return text.c_str();
}

// The child side of the killed push: the 50 lines to the fake at host:port, cache at path.
int run_push_child(const QString& host, int port, const QString& path) {
    // Company, bank, hash and lines must be the same as in the parent's test. They decide the
    // voucher ids, and with other ids the parent would find none of the child's marks.
    BankStatementPush push{host,
                           port,
                           company,
                           bank,
                           u"hash-killed"_s,
                           statement(50),
                           std::make_shared<TallyCache>(path)};
    BankStatementPushWorker worker(std::move(push));
    worker.start();
    // Blocks until the push ends. In the kill test the 20th answer does not come, so the process
    // is still waiting here when the parent kills it.
    worker.wait();
    return 0;
}

} // namespace

// QtTest calls the private slots as tests, init() before and cleanup() after each one, and feeds a
// slot from the slot of the same name ending in _data, row by row.
class TestTallyPush final : public QObject {
    Q_OBJECT

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // The file lies in a new temporary directory, so marks left by one test cannot make
        // another one skip its lines.
        cache_ = std::make_shared<TallyCache>(dir_->filePath(u"tally_cache.duckdb"_s));
    }
    void cleanup() {
        // The cache is released before its directory is removed, so that the database file is no
        // longer held by this object when it is deleted.
        cache_.reset();
        dir_.reset();
        // These two calls reach state outside the test object, which would otherwise carry over
        // into the next test. QtTest runs cleanup() after a failed test too.
        LocalProxy::stop_all();
        _reset_proxy_state();
    }

    // --- bank statement push ---

    void push_once_then_skip_everything() {
        FakeTallyServer fake;
        fake.start();
        const QList<PushPlanItem> lines = statement(50);
        // The host is given with a trailing slash here, while the other tests give it without, so
        // this test also covers an address typed that way.
        BankStatementPush push{QString::fromStdString(fake.host()) + u"/"_s,
                               fake.port(),
                               company,
                               bank,
                               u"hash-50"_s,
                               lines,
                               cache_};
        const PushRun first = run_push(push);
        QCOMPARE(first.endings, 1);
        // The summary reads completed, failed, skipped, and then whether the push was stopped.
        QCOMPARE(first.summary, (PushSummary{50, 0, 0, false}));
        QCOMPARE(total_imports(fake), 50);
        QCOMPARE(first.completed.size(), 50);
        QCOMPARE(first.progress.size(), std::size_t{50});
        QCOMPARE(first.progress.back(), std::make_pair(50, 50));
        for (const PushPlanItem& line : lines) {
            const QString id = id_of(u"hash-50"_s, line);
            QCOMPARE(fake.booked_count(id.toStdString()), 1);
            QCOMPARE(cache_->voucher_status(id)->status, VoucherPushState::Completed);
        }
        // The lines were classified by their sign and sent with the bank ledger.
        const auto vouchers = fake.vouchers();
        QCOMPARE(vouchers.front().type, std::string("Payment"));
        QCOMPARE(vouchers.at(1).type, std::string("Receipt"));
        QCOMPARE(fake.requests().front().company, company.toStdString());

        // Again: nothing is sent, every line is skipped as already pushed.
        const PushRun again = run_push(push);
        QCOMPARE(again.summary, (PushSummary{0, 0, 50, false}));
        QCOMPARE(total_imports(fake), 50);
        // Skipped lines move the progress on as well: 50 steps are reported though nothing is
        // sent, and no completed signal is emitted for them.
        QCOMPARE(again.progress.size(), std::size_t{50});
        QVERIFY(again.completed.isEmpty());
    }

    // The marks of a push share one connection, whatever the number of vouchers; each is
    // committed on its own (the killed push below shows they survive the process).
    void push_marks_share_one_connection() {
        FakeTallyServer fake;
        fake.start();
        const QList<PushPlanItem> lines = statement(40);
        BankStatementPush push{QString::fromStdString(fake.host()),
                               fake.port(),
                               company,
                               bank,
                               u"hash-marks"_s,
                               lines,
                               cache_};
        // Some vouchers fail, so all three marks are used.
        for (int i = 0; i < 40; ++i)
            fake.queue_reply(Kind::Import, i % 8 == 3 ? Reply::text(200, import_reply(0, 0, 1, 0))
                                                      : Reply{});
        // The counter belongs to the class and runs through the whole process, so a difference is
        // taken to leave out connections opened by earlier tests.
        const std::uint64_t before = TallyCache::_connections_opened();
        const PushRun run = run_push(push);
        // Read before states() and the other cache queries below, so that connections they may
        // open are not charged to the push.
        const std::uint64_t opened = TallyCache::_connections_opened() - before;
        // Queued replies answer the imports in order. Those with i = 3, 11, 19, 27 and 35 report
        // one error, which makes 5 failed and 35 completed.
        QCOMPARE(run.summary, (PushSummary{35, 5, 0, false}));
        // The bound is a small constant and not a multiple of the 40 vouchers. One connection per
        // mark would land far above it, and the message then shows the number reached.
        QVERIFY2(opened <= 3, qPrintable(QStringLiteral("%1 connections").arg(opened)));
        QCOMPARE(states(*cache_, u"hash-marks"_s),
                 (std::map<VoucherPushState, int>{{VoucherPushState::Completed, 35},
                                                  {VoucherPushState::Failed, 5}}));
        // A failed voucher is sent again and completes; completed ones stay as they are.
        const PushRun again = run_push(push);
        QCOMPARE(again.summary, (PushSummary{5, 0, 35, false}));
        QCOMPARE(states(*cache_, u"hash-marks"_s),
                 (std::map<VoucherPushState, int>{{VoucherPushState::Completed, 40}}));
        // Five of these rows failed in the first run. Completing them later has to set the push
        // time and also clear the old error text, or a completed voucher would still show an
        // error.
        for (const CachedVoucherStatus& status : cache_->vouchers_for_source(u"hash-marks"_s)) {
            QVERIFY(status.pushed_at.has_value());
            QVERIFY(!status.error_message.has_value());
        }
    }

    void stop_after_ten_then_push_the_rest() {
        FakeTallyServer fake;
        fake.start();
        BankStatementPush push{QString::fromStdString(fake.host()),
                               fake.port(),
                               company,
                               bank,
                               u"hash-stop"_s,
                               statement(50),
                               cache_};
        const PushRun stopped = run_push(push, [](BankStatementPushWorker& worker) {
            QObject::connect(
                &worker, &BankStatementPushWorker::progress, &worker,
                [&worker](int done, int) {
                    // Called directly on the worker's thread from within its progress signal, so
                    // the stop request is in place before the worker can turn to the eleventh
                    // voucher.
                    if (done == 10)
                        worker.stop();
                },
                Qt::DirectConnection);
        });
        QCOMPARE(stopped.summary, (PushSummary{10, 0, 0, true}));
        QCOMPARE(total_imports(fake), 10);
        // The 40 pending rows show that the whole plan is written to the cache before sending, and
        // that a stop leaves the unsent lines pending and not failed.
        QCOMPARE(states(*cache_, u"hash-stop"_s),
                 (std::map<VoucherPushState, int>{{VoucherPushState::Pending, 40},
                                                  {VoucherPushState::Completed, 10}}));

        const PushRun rest = run_push(push);
        // Pending lines are sent now and the 10 completed ones are skipped, so 10 + 40 gives the
        // 50 imports checked next.
        QCOMPARE(rest.summary, (PushSummary{40, 0, 10, false}));
        QCOMPARE(total_imports(fake), 50);
        for (const auto& [id, count] : fake.import_counts())
            QCOMPARE(count, 1);
    }

    void second_push_to_the_same_server_is_refused() {
        FakeTallyServer fake;
        // Slow answers stretch the first push, so that it is still under way while the two other
        // pushes run.
        fake.set_delay_ms(100);
        fake.start();
        FakeTallyServer other;
        other.start("127.0.0.2");
        // The hash differs from push to push although the lines are equal. It is part of the
        // voucher id, so the pushes do not find each other's marks in the shared cache.
        const auto push_to = [&](const FakeTallyServer& server, const QString& hash) {
            return BankStatementPush{QString::fromStdString(server.host()),
                                     server.port(),
                                     company,
                                     bank,
                                     hash,
                                     statement(20),
                                     cache_};
        };

        PushRun running;
        std::thread first([&] { running = run_push(push_to(fake, u"hash-a"_s)); });
        // The first import to arrive proves that the other thread already holds the address.
        // Starting the second push earlier could let it win the race.
        QVERIFY(fake.wait_for_requests(Kind::Import, 1, std::chrono::seconds(30)));
        const PushRun refused = run_push(push_to(fake, u"hash-b"_s));
        const PushRun elsewhere = run_push(push_to(other, u"hash-c"_s));
        // Sampled before the join: fewer than 20 imports seen means the first push had not
        // finished when the other two were done.
        const bool still_running = fake.request_count(Kind::Import) < 20;
        // The thread writes to running, so its result may be read only after this join.
        first.join();

        QCOMPARE(refused.endings, 1);
        QCOMPARE(refused.error, u"Another push is in progress on this Tally instance. Try again "
                                u"once it finishes."_s);
        QVERIFY(refused.progress.empty());
        // The refusal comes before the plan is recorded, so a refused push leaves no pending rows
        // behind.
        QVERIFY(cache_->vouchers_for_source(u"hash-b"_s).empty());
        // Another address has its own lock and ran while the first push went on.
        QCOMPARE(elsewhere.summary, (PushSummary{20, 0, 0, false}));
        QVERIFY(still_running);
        QCOMPARE(running.summary, (PushSummary{20, 0, 0, false}));
        QCOMPARE(total_imports(fake), 20);

        // Once the first push is over the address is free again.
        QCOMPARE(run_push(push_to(fake, u"hash-b"_s)).summary, (PushSummary{20, 0, 0, false}));
    }

    void killed_push_then_pushed_again_books_each_voucher_once() {
        FakeTallyServer fake;
        // The 20th voucher is booked, then its answer never comes: the child dies waiting.
        for (int i = 0; i < 19; ++i)
            fake.queue_reply(Kind::Import, Reply{});
        // Replies are used in order, so the 19 plain ones queued before it put this one on the
        // 20th import.
        fake.queue_reply(Kind::Import, Reply::silent());
        fake.start();
        // A separate file and not cache_, because another process has to open it. The parent does
        // not open it until that process is gone.
        const QString path = dir_->filePath(u"killed.duckdb"_s);
        const QString host = QString::fromStdString(fake.host());

        QProcess child;
        // Starts from the system environment, since setting a fresh one would drop the variables
        // the child may need to start, such as library paths.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_LOGGING_RULES"_s, u"*.debug=false;*.info=false"_s);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The child is this test binary itself. With the program name these four arguments make
        // argc 5, which is what main() checks for.
        child.start(QCoreApplication::applicationFilePath(),
                    {u"--push-child"_s, host, QString::number(fake.port()), path});
        QVERIFY(child.waitForStarted());
        // The kill must not come before the 20th import has reached the fake, otherwise the counts
        // of 19 completed and 1 in flight would not be certain.
        QVERIFY(fake.wait_for_requests(Kind::Import, 20, std::chrono::seconds(60)));
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished(10000));
        // A child that had run to its end would report a normal exit, so this proves it was cut
        // off during the push.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // Drops replies that are still queued, so the second push gets the fake's ordinary
        // answers.
        fake.clear_replies();

        const QList<PushPlanItem> lines = statement(50);
        const QString hash = u"hash-killed"_s;
        auto cache = std::make_shared<TallyCache>(path);
        // 19 + 1 + 30 accounts for the 50 lines. The marks were written by a process that had no
        // chance to close the cache, so they must have been committed as the push went along.
        QCOMPARE(states(*cache, hash),
                 (std::map<VoucherPushState, int>{{VoucherPushState::Pending, 30},
                                                  {VoucherPushState::InFlight, 1},
                                                  {VoucherPushState::Completed, 19}}));
        // Index 19 is the 20th line, the one whose answer was withheld.
        const QString cut = id_of(hash, lines.at(19));
        QCOMPARE(cache->voucher_status(cut)->status, VoucherPushState::InFlight);
        QCOMPARE(fake.booked_count(cut.toStdString()), 1);

        const PushRun again = run_push({host, fake.port(), company, bank, hash, lines, cache});
        // The line in flight is sent again along with the 30 pending ones, giving 31. The cache
        // alone cannot tell whether it was booked, so Tally is asked again under the same id.
        QCOMPARE(again.summary, (PushSummary{31, 0, 19, false}));
        for (const PushPlanItem& line : lines) {
            const std::string id = id_of(hash, line).toStdString();
            QCOMPARE(fake.booked_count(id), 1);
            // Two imports for the cut voucher but one booking: the repeat is recognised by its id
            // and counts as completed.
            QCOMPARE(fake.import_count(id), id == cut.toStdString() ? 2 : 1);
        }
        QCOMPARE(states(*cache, hash),
                 (std::map<VoucherPushState, int>{{VoucherPushState::Completed, 50}}));
    }

    void reply_wait_time_out_is_not_resent() {
        FakeTallyServer fake;
        fake.queue_reply(Kind::Import, Reply::silent()); // booked, never answered
        fake.start();
        const QList<PushPlanItem> lines = statement(3);
        BankStatementPush push{QString::fromStdString(fake.host()),
                               fake.port(),
                               company,
                               bank,
                               u"hash-timeout"_s,
                               lines,
                               cache_};
        const PushRun first =
            run_push(push, [](BankStatementPushWorker& worker) { worker.set_request_timeout(1); });
        // The lost answer fails the first line alone; the push goes on and completes the other
        // two.
        QCOMPARE(first.summary, (PushSummary{2, 1, 0, false}));
        const QString lost = id_of(u"hash-timeout"_s, lines.at(0));
        QCOMPARE(first.failed, QStringList{lost});
        // Sent once within this push. After a timeout the voucher may already be booked, so the
        // request is not repeated on the spot.
        QCOMPARE(fake.import_count(lost.toStdString()), 1);
        QCOMPARE(fake.booked_count(lost.toStdString()), 1);
        QCOMPARE(cache_->voucher_status(lost)->status, VoucherPushState::Failed);
        // The text shown to the user through the signal and the one kept in the cache must be the
        // same.
        QCOMPARE(cache_->voucher_status(lost)->error_message, first.details.at(0));

        // Next time Tally's answer decides: it holds the voucher, so it is completed.
        const PushRun again = run_push(push);
        QCOMPARE(again.summary, (PushSummary{1, 0, 2, false}));
        QCOMPARE(again.completed, QStringList{lost});
        QCOMPARE(fake.import_count(lost.toStdString()), 2);
        QCOMPARE(fake.booked_count(lost.toStdString()), 1);
        QCOMPARE(cache_->voucher_status(lost)->status, VoucherPushState::Completed);
    }

    void voucher_replies_data() {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("completed");
        // For failures this is the beginning of the expected text; for completed rows it is not
        // read. A plain string literal can be streamed into the QString column because QtTest
        // converts it.
        QTest::addColumn<QString>("detail");
        QTest::newRow("created") << Reply::text(200, import_reply(1, 0, 0, 0)) << true << "";
        // The counters report an error, yet the voucher is in Tally, which is what the push
        // wanted. The wording of the line error turns it into a success.
        QTest::newRow("voucher already exists")
            << Reply::text(200, import_reply(0, 0, 1, 0,
                                             "<LINEERROR>Voucher with REMOTEID 'x' already "
                                             "exists.</LINEERROR>"))
            << true << "";
        QTest::newRow("number already used")
            << Reply::text(200, import_reply(0, 0, 1, 0,
                                             "<LINEERROR>Voucher Number 'BNK-1' already "
                                             "used</LINEERROR>"))
            << true << "";
        // An altered voucher is not taken as a booked one: with created 0 the push fails even
        // though no error was counted.
        QTest::newRow("altered, not created")
            << Reply::text(200, import_reply(0, 1, 0, 0)) << false
            << "Tally accepted the request but created 0 vouchers";
        QTest::newRow("errors counted") << Reply::text(200, import_reply(0, 0, 2, 1)) << false
                                        << "Tally reported errors=2 exceptions=1";
        QTest::newRow("other line error")
            << Reply::text(200, import_reply(0, 0, 1, 0,
                                             "<LINEERROR>Ledger 'Acme Traders' does not "
                                             "exist!</LINEERROR>"))
            << false << "Ledger 'Acme Traders' does not exist!";
        QTest::newRow("empty body") << Reply::text(200, "") << false << "empty response from Tally";
        // An unknown outcome is sent again next time; Tally refuses it if it went in.
        QTest::newRow("unreadable, no error word")
            << Reply::text(200, "<<<garbled") << false << "Unreadable reply from Tally: <<<garbled";
        // The phrase is looked for even when the reply is not XML, so a garbled answer that still
        // says the voucher exists completes it.
        QTest::newRow("unreadable, already exists")
            << Reply::text(200, "<<<Voucher already exists") << true << "";
        QTest::newRow("HTTP 500") << Reply::text(500, "down") << false << "HTTP 500";
    }
    void voucher_replies() {
        QFETCH(Reply, reply);
        QFETCH(bool, completed);
        QFETCH(QString, detail);
        FakeTallyServer fake;
        reply.process = false;
        fake.set_reply(Kind::Import, reply);
        fake.start();
        const QList<PushPlanItem> lines = statement(1);
        const PushRun run = run_push({QString::fromStdString(fake.host()), fake.port(), company,
                                      bank, u"hash-reply"_s, lines, cache_});
        const QString id = id_of(u"hash-reply"_s, lines.at(0));
        if (completed) {
            QCOMPARE(run.summary, (PushSummary{1, 0, 0, false}));
            QCOMPARE(run.completed, QStringList{id});
            QCOMPARE(cache_->voucher_status(id)->status, VoucherPushState::Completed);
        } else {
            QCOMPARE(run.summary, (PushSummary{0, 1, 0, false}));
            QCOMPARE(run.failed, QStringList{id});
            // Compared by prefix, since the full text may go on after the part the table fixes.
            QVERIFY2(run.details.at(0).startsWith(detail), qPrintable(run.details.at(0)));
            QCOMPARE(cache_->voucher_status(id)->status, VoucherPushState::Failed);
        }
    }

    void planning_drops_unusable_lines_and_merges_identical_ones() {
        FakeTallyServer fake;
        fake.start();
        QList<PushPlanItem> items;
        // The amount is a Json value, so a row can pass a number, a text or null. Balance and
        // voucher type keep their defaults.
        const auto line = [](const char* date, Json amount, const char* counterparty,
                             const char* description = "Line") {
            PushPlanItem item;
            item.date = QString::fromUtf8(date);
            item.amount = std::move(amount);
            item.counterparty_ledger = QString::fromUtf8(counterparty);
            item.description = QString::fromUtf8(description);
            return item;
        };
        items << line("2024-04-01", 10, "  ");                   // no counter-ledger: dropped
        items << line("2024-04-01", nullptr, "Acme");            // no amount: dropped
        items << line("", 10, "Acme");                           // no date: dropped
        items << line("2024-04-02", 0, "Acme", "Zero");          // amount 0 is pushed
        items << line("2024-04-03", "1,234.50", "Acme", "Text"); // a text amount is a number
        PushPlanItem from_booking = line("", -75.5, "Acme", "CASH WDL ATM");
        // The date itself is empty, so the booking date has to stand in, or this line would be
        // dropped like the undated one above.
        from_booking.booking_date = u"2024-04-04"_s;
        items << from_booking;
        items << line("2024-04-05", -20, "Acme", "Twice");
        items << line("2024-04-05", -20, "Acme", "Twice"); // same id as the line before
        PushPlanItem typed = line("2024-04-06", 30, "Acme", "Typed");
        // By its sign the amount of 30 would be a Receipt. The given type wins over the sign, and
        // the blanks around it are trimmed.
        typed.voucher_type = u" Payment "_s;
        items << typed;

        const PushRun run = run_push({QString::fromStdString(fake.host()), fake.port(), company,
                                      bank, u"hash-plan"_s, items, cache_});
        // Nine lines go in. Three are dropped and not counted, which leaves 6 for the progress;
        // the second "Twice" has the id of the first and is skipped, which leaves 5 sent.
        QCOMPARE(run.summary, (PushSummary{5, 0, 1, false}));
        QCOMPARE(run.progress.back(), std::make_pair(6, 6));
        QCOMPARE(total_imports(fake), 5);
        QCOMPARE(cache_->vouchers_for_source(u"hash-plan"_s).size(), std::size_t{5});

        // Keyed by narration, which carries the line's description. The five booked vouchers have
        // five different descriptions, so none overwrites another.
        std::map<std::string, std::pair<std::string, double>> booked; // narration: type, bank
        for (const auto& voucher : fake.vouchers())
            for (const auto& entry : voucher.entries)
                if (entry.ledger == bank.toStdString())
                    booked[voucher.narration] = {voucher.type, entry.amount};
        QCOMPARE(booked.size(), std::size_t{5});
        QCOMPARE(booked.at("Text").first, std::string("Receipt"));
        // The text "1,234.50" was read with its thousands separator. The sign is left out of this
        // check, which is about the parsed size.
        QCOMPARE(std::abs(booked.at("Text").second), 1234.5);
        // The amount is negative, which would otherwise mean a Payment; the cash withdrawal in the
        // description makes it a Contra.
        QCOMPARE(booked.at("CASH WDL ATM").first, std::string("Contra"));
        QCOMPARE(booked.at("Typed").first, std::string("Payment"));
        // Zero is not money in, so it falls on the Payment side.
        QCOMPARE(booked.at("Zero").first, std::string("Payment"));
        QCOMPARE(booked.at("Zero").second, 0.0);
    }

    void pushes_that_end_early_data() {
        QTest::addColumn<QString>("bank_ledger");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("dated");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("skipped");
        // With neither a ledger nor lines the error still comes, so the ledger is checked before
        // the empty plan is.
        QTest::newRow("no bank ledger, no lines")
            << QString() << 0 << true << "Bank ledger is required to push vouchers" << 0;
        // A name made of blanks counts as missing.
        QTest::newRow("no bank ledger")
            << u"  "_s << 3 << true << "Bank ledger is required to push vouchers" << 0;
        QTest::newRow("no lines") << bank << 0 << true << "" << 0;
        // When no line is usable, the dropped ones are reported as skipped, here 3. That differs
        // from a push that does run, whose summary leaves dropped lines out.
        QTest::newRow("no line has a date") << bank << 3 << false << "" << 3;
    }
    void pushes_that_end_early() {
        QFETCH(QString, bank_ledger);
        QFETCH(int, lines);
        QFETCH(bool, dated);
        QFETCH(QString, error);
        QFETCH(int, skipped);
        FakeTallyServer fake;
        fake.start();
        QList<PushPlanItem> items = statement(lines);
        if (!dated)
            for (PushPlanItem& item : items)
                item.date.clear();
        const PushRun run = run_push({QString::fromStdString(fake.host()), fake.port(), company,
                                      bank_ledger, u"hash-early"_s, items, cache_});
        QCOMPARE(run.endings, 1);
        QCOMPARE(run.error, error);
        // An error replaces the summary, so there is one to compare only without an error. Its
        // last field is empty because the push ended before sending began, which is neither
        // stopped nor run through.
        if (error.isEmpty())
            QCOMPARE(run.summary, (PushSummary{0, 0, skipped, std::nullopt}));
        QVERIFY(run.progress.empty());
        // Counts requests of every kind, so these pushes must end without contacting the server at
        // all.
        QCOMPARE(fake.request_count(), std::size_t{0});
        QVERIFY(cache_->vouchers_for_source(u"hash-early"_s).empty());
    }

    void cache_failure_ends_the_push_and_frees_the_address() {
        FakeTallyServer fake;
        fake.start();
        const QString path = dir_->filePath(u"broken.duckdb"_s);
        // The second argument is the cache's clock. Making it throw lets the cache fail at the
        // moment it needs a time stamp, with no need to damage a real file.
        auto broken = std::make_shared<TallyCache>(
            path, []() -> NaiveUtc { throw TallyCacheError("Tally cache: disk unavailable"); });
        BankStatementPush push{QString::fromStdString(fake.host()),
                               fake.port(),
                               company,
                               bank,
                               u"hash-broken"_s,
                               statement(3),
                               broken};
        const PushRun run = run_push(push);
        QCOMPARE(run.endings, 1);
        // The message carries the number of vouchers already pushed. It is 0 here because
        // recording fails before the first request goes out, as the request count confirms.
        QCOMPARE(run.error, u"Could not record the push in the Tally cache (0 voucher(s) pushed "
                            u"so far): Tally cache: disk unavailable"_s);
        QCOMPARE(fake.request_count(), std::size_t{0});

        // Same address, hash and lines with a working cache. It would be refused as a second push
        // if the failed one still held the address.
        push.cache = cache_;
        QCOMPARE(run_push(push).summary, (PushSummary{3, 0, 0, false}));
    }

    // --- invoice push ---

    void invoice_pushed_twice_is_booked_once() {
        FakeTallyServer fake;
        fake.start();
        // The totals agree with each other: 10 bolts at 100 make 1000, and two taxes of 90 bring
        // it to 1180.
        const Json fields = Json::parse(R"({
          "vendor_name": "Steel Co",
          "identifiers": {"document_number": "INV-7"},
          "dates": {"document_date": "05-04-2024"},
          "totals": {"grand_total": 1180, "cgst_total": 90, "sgst_total": 90},
          "invoice": {"line_items": [{"description": "Bolts", "quantity": 10, "unit": "Nos",
                                      "rate": 100, "taxable_value": 1000}]}})");
        const std::string id = voucher_id_for_invoice_push(
                                   {Json("hash-inv"), Json("INV-7"), Json(1180), Json("Steel Co")})
                                   .toStdString();
        // Built once and sent twice, so both requests carry the same id; that id is how the second
        // one is recognised.
        const QString payload =
            QString::fromStdString(get_unified_voucher_xml(fields, id, company.toStdString()));
        const auto push = [&] {
            VoucherPushWorker worker(QString::fromStdString(fake.host()), fake.port(), payload);
            std::vector<std::pair<bool, QString>> results;
            int thread_ends = 0;
            // The worker declares its own finished signal with a result, which hides QThread's
            // signal of the same name. The two are connected separately, each through its class,
            // to show that each fires once.
            connect(
                &worker, &VoucherPushWorker::finished, this,
                [&results](bool success, const QString& message) {
                    results.emplace_back(success, message);
                },
                Qt::DirectConnection);
            connect(
                &worker, &QThread::finished, this, [&thread_ends] { ++thread_ends; },
                Qt::DirectConnection);
            worker.start();
            worker.wait();
            return std::make_pair(results, thread_ends);
        };
        const auto first = push();
        QCOMPARE(first.first, (std::vector<std::pair<bool, QString>>{
                                  {true, u"Successfully pushed to Tally"_s}}));
        QCOMPARE(first.second, 1);
        const auto second = push();
        // A duplicate is a success for the user, but with its own message, so it can be told from
        // a first booking.
        QCOMPARE(second.first, (std::vector<std::pair<bool, QString>>{
                                   {true, u"Voucher already present in Tally"_s}}));
        QCOMPARE(fake.booked_count(id), 1);
        // Unlike the bank push, this worker is given no cache, so the repeat does reach the server
        // and is turned away there.
        QCOMPARE(fake.import_count(id), 2);
    }

    void invoice_replies_data() {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::newRow("created") << Reply::text(200, import_reply(3, 0, 0, 0)) << true
                                 << "Successfully pushed to Tally";
        // No counter is set and STATUS is 1, and that is enough for a success.
        QTest::newRow("status 1 alone")
            << Reply::text(200, import_reply(0, 0, 0, 0)) << true << "Successfully pushed to Tally";
        // The payload may name a ledger that Tally already has. That error is passed over because
        // it is the sole one and something was created.
        QTest::newRow("known vendor: its ledger exists")
            << Reply::text(200, import_reply(2, 0, 1, 0,
                                             "<LINEERROR>Ledger 'Steel Co' already "
                                             "exists.</LINEERROR>"))
            << true << "Successfully pushed to Tally";
        // The word "Voucher" here is part of a ledger's name. The reply must not be mistaken for a
        // voucher that already exists.
        QTest::newRow("ledger named like a voucher exists")
            << Reply::text(200, import_reply(2, 0, 1, 0,
                                             "<LINEERROR>Ledger 'Voucher Traders' already "
                                             "exists.</LINEERROR>"))
            << true << "Successfully pushed to Tally";
        QTest::newRow("ledger named like a voucher exists, voucher refused")
            << Reply::text(200, import_reply(0, 0, 2, 0,
                                             "<LINEERROR>Ledger 'Voucher Traders' already "
                                             "exists.</LINEERROR>"))
            << false << "Ledger 'Voucher Traders' already exists.";
        // The same harmless-looking error fails the push when created is 0, as nothing shows that
        // the voucher went in.
        QTest::newRow("ledger exists, nothing created")
            << Reply::text(200, import_reply(0, 0, 1, 0,
                                             "<LINEERROR>Ledger 'Steel Co' already "
                                             "exists.</LINEERROR>"))
            << false << "Ledger 'Steel Co' already exists.";
        // One further error is enough to fail the push even though something was created. The line
        // errors are joined with " | " in the order they came.
        QTest::newRow("ledger exists and another error")
            << Reply::text(200, import_reply(1, 0, 2, 0,
                                             "<LINEERROR>Ledger 'Steel Co' already "
                                             "exists.</LINEERROR><LINEERROR>Unit 'xyz' is "
                                             "invalid</LINEERROR>"))
            << false << "Ledger 'Steel Co' already exists. | Unit 'xyz' is invalid";
        // Without a line error to quote, the message is the bare error count.
        QTest::newRow("errors 1, no line error")
            << Reply::text(200, import_reply(0, 0, 1, 0)) << false << "1";
        QTest::newRow("exceptions") << Reply::text(200, import_reply(0, 0, 0, 2)) << false
                                    << "Tally encountered 2 business logic exception(s).";
        QTest::newRow("nothing at all")
            << Reply::text(200, "<ENVELOPE><BODY><DATA><CREATED>0</CREATED></DATA></BODY>"
                                "</ENVELOPE>")
            << false << "Unknown Tally error";
        // The body reports a created voucher, but the status is not 200, so the body does not
        // decide.
        QTest::newRow("status 201")
            << Reply::text(201, import_reply(1, 0, 0, 0)) << false << "HTTP Error 201";
        QTest::newRow("invalid XML")
            << Reply::text(200, "<ENVELOPE>") << false << "Tally import failed. Check Tally logs.";
        // Well-formed XML, but 1.5 is not a whole number. It ends in the same message as the
        // broken XML above.
        QTest::newRow("count not a number")
            << Reply::text(200, "<ENVELOPE><CREATED>1.5</CREATED></ENVELOPE>") << false
            << "Tally import failed. Check Tally logs.";
        // The expected text stops before the address, because the fake's port is not known when
        // the table is written.
        QTest::newRow("HTTP 500") << Reply::text(500, "") << false
                                  << "HTTP 500 Internal Server Error for url: ";
    }
    void invoice_replies() {
        QFETCH(Reply, reply);
        QFETCH(bool, success);
        QFETCH(QString, message);
        FakeTallyServer fake;
        fake.set_reply(Kind::Import, reply);
        fake.start();
        VoucherPushWorker worker(QString::fromStdString(fake.host()), fake.port(),
                                 QString::fromStdString(get_unified_voucher_xml(
                                     Json::parse(R"({"vendor_name": "Steel Co"})"), "inv-1")));
        // QSignalSpy records through a direct connection, so the count is complete once the thread
        // has ended, with no event loop needed.
        QSignalSpy finished(&worker, &VoucherPushWorker::finished);
        worker.start();
        QVERIFY(worker.wait(60000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), success);
        QVERIFY2(finished.at(0).at(1).toString().startsWith(message),
                 qPrintable(finished.at(0).at(1).toString()));
    }

    void invoice_push_to_a_dead_server() {
        VoucherPushWorker worker(u"http://127.0.0.1"_s, test_support::closed_loopback_port(),
                                 u"<ENVELOPE/>"_s);
        QSignalSpy finished(&worker, &VoucherPushWorker::finished);
        worker.start();
        QVERIFY(worker.wait(60000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // The wording of a refused connection comes from lower layers, so the test asks just for
        // some message to show.
        QVERIFY(!finished.at(0).at(1).toString().isEmpty());
    }

    // --- ledger create ---

    void ledger_create_refreshes_the_cache_data() {
        QTest::addColumn<bool>("exists");
        QTest::newRow("created") << false;
        QTest::newRow("already exists") << true;
    }
    void ledger_create_refreshes_the_cache() {
        QFETCH(bool, exists);
        FakeTallyServer fake;
        // The cache starts out empty, so finding "Cash" in it later proves the list was fetched
        // from the server and not merely extended by the new name.
        fake.set_ledgers({{"Cash", "Cash-in-Hand", "500.00 Dr", ""}});
        if (exists)
            fake.add_ledger({"Acme Traders", "Sundry Creditors", "", ""});
        fake.start();
        // Name and group carry surrounding blanks; the log and the cached name below show the
        // ledger's name trimmed.
        LedgerCreateWorker worker(QString::fromStdString(fake.host()), fake.port(), company,
                                  u"  Acme Traders "_s, u" Sundry Creditors"_s, cache_, 1500.0);
        QStringList log;
        connect(
            &worker, &LedgerCreateWorker::progress, this,
            [&log](const QString& text) { log << u"progress: "_s + text; }, Qt::DirectConnection);
        connect(
            &worker, &LedgerCreateWorker::succeeded, this,
            [&log](const QString& name) { log << u"succeeded: "_s + name; }, Qt::DirectConnection);
        connect(
            &worker, &LedgerCreateWorker::failed, this,
            [&log](const QString& text) { log << u"failed: "_s + text; }, Qt::DirectConnection);
        worker.start();
        QVERIFY(worker.wait(60000));
        // Comparing the whole log fixes the order create, refresh, succeed, and rules out a
        // failure signal in between. Both rows expect the same log, so an existing ledger counts
        // as success.
        QCOMPARE(log, (QStringList{u"progress: Creating 'Acme Traders' in Tally…"_s,
                                   u"progress: Refreshing ledger cache…"_s,
                                   u"succeeded: Acme Traders"_s}));
        // Sorted first, so the check does not depend on the order in which the cache returns the
        // names.
        QStringList names = cache_->snapshot_ledgers(company).names();
        names.sort();
        QCOMPARE(names, (QStringList{u"Acme Traders"_s, u"Cash"_s}));
        QCOMPARE(fake.request_count(Kind::Import), std::size_t{1});
    }

    void ledger_create_failures_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("message");
        // The server would answer normally here, so the failure has to come from the check of the
        // blank name.
        QTest::newRow("no name") << u" "_s << Reply{}
                                 << "Ledger name and parent group are required.";
        QTest::newRow("other line error")
            << u"Acme"_s
            << Reply::text(200, import_reply(0, 0, 1, 0,
                                             "<LINEERROR>Group 'Nowhere' does not "
                                             "exist</LINEERROR><LINEERROR>Bad "
                                             "name</LINEERROR>"))
            << "Group 'Nowhere' does not exist | Bad name";
        QTest::newRow("exceptions only") << u"Acme"_s << Reply::text(200, import_reply(0, 0, 0, 2))
                                         << "Tally returned 2 business-logic exception(s).";
        QTest::newRow("nothing created") << u"Acme"_s << Reply::text(200, import_reply(0, 0, 0, 0))
                                         << "Tally rejected the ledger create";
        // Stricter than the invoice push: a counted error fails the create even though a ledger
        // was reported as created.
        QTest::newRow("created with errors")
            << u"Acme"_s << Reply::text(200, import_reply(1, 0, 1, 0))
            << "Tally rejected the ledger create";
        QTest::newRow("invalid XML")
            << u"Acme"_s << Reply::text(200, "<ENVELOPE>") << "Tally returned invalid XML: ";
        // The XML parses but the count does not, which gets its own message, apart from the one
        // for broken XML.
        QTest::newRow("count not a number")
            << u"Acme"_s << Reply::text(200, "<ENVELOPE><CREATED>one</CREATED></ENVELOPE>")
            << "Tally returned an unreadable reply: ";
        QTest::newRow("unreachable") << u"Acme"_s << Reply::dropped() << "Could not reach Tally: ";
    }
    void ledger_create_failures() {
        QFETCH(QString, name);
        QFETCH(Reply, reply);
        QFETCH(QString, message);
        // A known entry is put in first. A failed create must leave it alone, and an emptied or
        // refreshed cache would show at once.
        cache_->replace_ledgers(company, {{u"Old"_s, std::nullopt, std::nullopt}});
        FakeTallyServer fake;
        fake.set_reply(Kind::Import, reply);
        fake.start();
        LedgerCreateWorker worker(QString::fromStdString(fake.host()), fake.port(), company, name,
                                  u"Sundry Creditors"_s, cache_);
        QSignalSpy succeeded(&worker, &LedgerCreateWorker::succeeded);
        QSignalSpy failed(&worker, &LedgerCreateWorker::failed);
        worker.start();
        QVERIFY(worker.wait(60000));
        QCOMPARE(succeeded.count(), 0);
        QCOMPARE(failed.count(), 1);
        QVERIFY2(failed.at(0).at(0).toString().startsWith(message),
                 qPrintable(failed.at(0).at(0).toString()));
        QCOMPARE(cache_->snapshot_ledgers(company).names(), QStringList{u"Old"_s});
        // The ledger list is not requested after a failure, since there is nothing new to fetch.
        QCOMPARE(fake.request_count(Kind::Ledgers), std::size_t{0});
    }

    void ledger_create_succeeds_when_the_refresh_fails() {
        cache_->replace_ledgers(company, {{u"Old"_s, std::nullopt, std::nullopt}});
        FakeTallyServer fake;
        // The create itself gets the fake's normal answer; the error is placed on the ledger list
        // that is fetched afterwards.
        fake.set_reply(Kind::Ledgers, Reply::text(200, "<ENVELOPE><BODY><DATA><LINEERROR>No "
                                                       "company</LINEERROR></DATA></BODY>"
                                                       "</ENVELOPE>"));
        fake.start();
        LedgerCreateWorker worker(QString::fromStdString(fake.host()), fake.port(), company,
                                  u"Acme"_s, u"Sundry Creditors"_s, cache_);
        QSignalSpy succeeded(&worker, &LedgerCreateWorker::succeeded);
        worker.start();
        QVERIFY(worker.wait(60000));
        // The ledger exists in Tally by now, so reporting a failure would invite the user to
        // create it again.
        QCOMPARE(succeeded.count(), 1);
        // The old list survives a failed refresh. The new ledger is missing from it until a later
        // refresh succeeds.
        QCOMPARE(cache_->snapshot_ledgers(company).names(), QStringList{u"Old"_s});
    }

private:
    // Declared before cache_, so it is destroyed after it and the directory outlives the cache
    // object even without cleanup().
    std::unique_ptr<QTemporaryDir> dir_;
    std::shared_ptr<TallyCache> cache_;
};

int main(int argc, char** argv) {
    // Times in the cache are UTC whatever the local zone.
    qputenv("TZ", "America/Sao_Paulo");
    // Makes the C library read the changed TZ. It runs before the application object and any
    // thread exist, and before the branch below, so the child process uses the same zone.
    tzset();
    // Checked before QtTest sees the arguments, because it would reject the unknown option. The
    // five are program, flag, host, port and cache path, in the order the parent passes them.
    if (argc == 5 && qstrcmp(argv[1], "--push-child") == 0) {
        QCoreApplication app(argc, argv);
        return run_push_child(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt(),
                              QString::fromLocal8Bit(argv[4]));
    }
    QCoreApplication app(argc, argv);
    TestTallyPush test;
    // Returns the number of failed tests, so the exit code is 0 when everything passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_tally_push.moc"
