#include "api/tally/client.h"
#include "api/tally/discovery.h"
#include "api/tally/server.h"
#include "api/tally/workers.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

using namespace scrivara;
using namespace Qt::Literals::StringLiterals;
using namespace scrivara::tally;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;
using Reply = FakeTallyServer::Reply;

// Lets a Reply travel inside a QVariant, which QTest::addColumn and QFETCH need for a column of
// this type.
Q_DECLARE_METATYPE(FakeTallyServer::Reply)

namespace {

// Every signal of a worker in the order it came, as "name: arguments".
class SignalLog {
public:
    // Called from the worker's thread through direct connections while the test thread may be
    // reading, hence the lock.
    void add(const QString& line) {
        const std::lock_guard lock(mutex_);
        lines_.append(line);
    }
    // Returns a copy made under the lock, so a test can poll or compare it while the worker is
    // still adding lines.
    [[nodiscard]] QStringList lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    QStringList lines_;
};

void guard_probe(const std::string& host, int port) {
    if (host.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "probe outside 127.0.0.0/8: %s:%d\n", host.c_str(), port);
        std::abort();
    }
}

// A random loopback /24 outside 127.0.0.x, so parallel runs rarely share one.
std::string random_network() {
    // The upper bound of bounded() is exclusive, so the second octet is 16 to 249 and the third 1
    // to 254. The result ends in a dot, for example "127.20.3.", and callers append the last octet
    // themselves.
    auto* random = QRandomGenerator::global();
    return "127." + std::to_string(random->bounded(16, 250)) + "." +
           std::to_string(random->bounded(1, 255)) + ".";
}

// Only the host part. It is dead because the tests pair it with a port from
// closed_loopback_port().
QString dead_host() {
    return QStringLiteral("http://127.0.0.1");
}

// Writes the four preflight signals to the log as text. The connections are direct, so the lambdas
// run on the emitting worker thread. The worker object belongs to the test thread, so an automatic
// connection would queue the calls there, and they would still be undelivered when run_to_end()
// returns. The log is held by reference and must stay alive until the worker has finished.
void watch(TallyPreflightWorker& worker, SignalLog& log) {
    QObject::connect(
        &worker, &TallyPreflightWorker::progress, &worker,
        [&log](const QString& text) { log.add(QStringLiteral("progress: ") + text); },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &TallyPreflightWorker::host_updated, &worker,
        [&log](const QString& host, int port) {
            log.add(QStringLiteral("host_updated: %1 %2").arg(host).arg(port));
        },
        Qt::DirectConnection);
    // The company is filled in last, so a percent sign in its name cannot be taken for a
    // placeholder by a later arg() call.
    QObject::connect(
        &worker, &TallyPreflightWorker::ready, &worker,
        [&log](const QString& host, int port, const QString& company) {
            log.add(QStringLiteral("ready: %1 %2 %3").arg(host).arg(port).arg(company));
        },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &TallyPreflightWorker::failed, &worker,
        [&log](const QString& message) { log.add(QStringLiteral("failed: ") + message); },
        Qt::DirectConnection);
}

// Starts the thread and blocks until run() has returned, or gives false when the time is up. No
// event loop runs meanwhile, so queued slots of the calling thread do not fire. Once it returns
// true, whatever the worker wrote can be read without a lock.
bool run_to_end(QThread& worker, int seconds = 60) {
    worker.start();
    return worker.wait(QDeadlineTimer(std::chrono::seconds(seconds)));
}

// Builds a two-sided voucher. The date goes in as yyyymmdd, while the workers' rows show it as
// dd-mm-yyyy.
FakeTallyServer::Voucher voucher(const std::string& type, const std::string& date,
                                 const std::string& party, double amount,
                                 const std::string& number) {
    FakeTallyServer::Voucher v;
    v.type = type;
    v.date = date;
    v.party = party;
    v.number = number;
    // The two entries sum to zero: a payment of -1250.5 to the party puts +1250.5 on "HDFC Bank".
    // The bank voucher test asks for this ledger by name, so the spelling must match there.
    v.entries = {{party, amount}, {"HDFC Bank", -amount}};
    return v;
}

} // namespace

// The private slots are the tests. QtTest takes the rows for a slot from the slot of the same name
// with _data added, and calls init() and cleanup() around each row, not just around each slot.
// Since the class carries Q_OBJECT inside a .cpp file, its moc output has to be included at the
// end.
class TestTallyWorkers final : public QObject {
    Q_OBJECT

private slots:
    // Installed once for the whole run, so the guard also covers the tests that start a scan.
    void initTestCase() { set_probe_observer(guard_probe); }
    void cleanupTestCase() { set_probe_observer(nullptr); }
    // Gives each row its own directory and database file. A company or ledger list cached by one
    // row would otherwise let the next one succeed without asking the server.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        cache_ = std::make_shared<TallyCache>(dir_->filePath(QStringLiteral("tally_cache.duckdb")));
    }
    // Lets go of the cache before the directory, so the database file is no longer held by the
    // fixture when QTemporaryDir deletes it. The proxy state lives outside this object and would
    // carry over into the next test if it were not reset here.
    void cleanup() {
        cache_.reset();
        dir_.reset();
        LocalProxy::stop_all();
        _reset_proxy_state();
    }

    void active_company_read_data() {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("company");
        // A default Reply leaves the fake to give its usual answer, which names its default
        // company.
        QTest::newRow("open company") << Reply{} << "Test Company";
        // The attribute is present but has no text, so the name has to come from the child
        // element.
        QTest::newRow("empty NAME attribute, NAME child")
            << Reply::text(200, "<ENVELOPE><BODY><DATA><COLLECTION><COMPANY NAME=\"\">"
                                "<NAME>Child Co</NAME></COMPANY></COLLECTION></DATA></BODY>"
                                "</ENVELOPE>")
            << "Child Co";
        // The COMPANY element is there but not below a DATA element, and so it is not taken.
        QTest::newRow("no DATA") << Reply::text(200, "<ENVELOPE><COMPANY NAME=\"X\"/></ENVELOPE>")
                                 << "";
        // 202 is a success code in HTTP, yet the reply is treated like a failed one.
        QTest::newRow("status 202 is not read") << Reply{202, {}} << "";
        QTest::newRow("not XML") << Reply::text(200, "<ENVELOPE>") << "";
        QTest::newRow("HTTP 500") << Reply::text(500, "") << "";
        QTest::newRow("dropped") << Reply::dropped() << "";
    }
    void active_company_read() {
        QFETCH(Reply, reply);
        QFETCH(QString, company);
        FakeTallyServer fake;
        fake.set_reply(Kind::ActiveCompany, reply);
        fake.start();
        QCOMPARE(fetch_active_company(QString::fromStdString(fake.host()), fake.port(), 2),
                 company);
        // Holds for the failing rows as well: an HTTP 500 or a dropped connection is not tried
        // again within one call.
        QCOMPARE(fake.request_count(Kind::ActiveCompany), std::size_t{1});
    }

    void cached_active_company_asks_once_and_stores_only_an_answer() {
        FakeTallyServer fake;
        fake.set_company("Acme");
        fake.start();
        const QString host = QString::fromStdString(fake.host());
        QCOMPARE(fetch_active_company_cached(host, fake.port(), *cache_), QStringLiteral("Acme"));
        // The same question again. The count below stays at 1, so this answer came from the cache.
        QCOMPARE(fetch_active_company_cached(host, fake.port(), *cache_), QStringLiteral("Acme"));
        QCOMPARE(fake.request_count(Kind::ActiveCompany), std::size_t{1});

        // Nothing listens on this port, so the lookup fails. The nullopt below shows that the
        // failure left no row behind, and a later call is not answered with a stored blank name.
        const int dead = test_support::closed_loopback_port();
        QCOMPARE(fetch_active_company_cached(QStringLiteral("http://127.0.0.1"), dead, *cache_),
                 QString());
        QCOMPARE(cache_->get_active_company(QStringLiteral("http://127.0.0.1"), dead), std::nullopt);
    }

    // --- preflight ---

    void preflight_not_configured_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("empty host") << QString() << 9000;
        // Once blanks and slashes are stripped nothing is left, so this counts as no host at all.
        QTest::newRow("blank host and slashes") << QStringLiteral("  // ") << 9000;
        QTest::newRow("port 0") << QStringLiteral("http://127.0.0.1") << 0;
    }
    void preflight_not_configured() {
        QFETCH(QString, host);
        QFETCH(int, port);
        TallyPreflightWorker worker(host, port, cache_);
        SignalLog log;
        watch(worker, log);
        QVERIFY(run_to_end(worker));
        // The whole log is one line. There is no "Checking" progress before it, so the settings
        // are checked before the worker announces any connection attempt.
        QCOMPARE(log.lines(), QStringList{u"failed: Tally host or port not configured."_s});
    }

    void preflight_reads_the_company_then_answers_from_the_cache() {
        FakeTallyServer fake;
        fake.set_company("Acme & Sons");
        fake.start();
        const QString host = QString::fromStdString(fake.host());
        {
            // The host is given with leading blanks and trailing slashes on purpose. The worker
            // cleans it when it is built, before start(), and the cache row is later found under
            // the clean form. A worker using the raw text as key would miss the row that the
            // second worker relies on.
            TallyPreflightWorker worker(QStringLiteral("  ") + host + QStringLiteral("//"),
                                        fake.port(), cache_);
            QCOMPARE(worker.host(), host);
            SignalLog log;
            watch(worker, log);
            QVERIFY(run_to_end(worker));
            QCOMPARE(log.lines(),
                     (QStringList{
                         u"progress: Checking Tally connection…"_s,
                         QStringLiteral("ready: %1 %2 Acme & Sons").arg(host).arg(fake.port())}));
            QCOMPARE(cache_->get_active_company(host, fake.port()), QStringLiteral("Acme & Sons"));
        }
        // Reading the company and storing it took a single request.
        QCOMPARE(fake.request_count(Kind::ActiveCompany), std::size_t{1});

        // Within 60 s: ready at once, no progress and no request.
        TallyPreflightWorker again(host, fake.port(), cache_);
        SignalLog log;
        watch(again, log);
        QVERIFY(run_to_end(again));
        QCOMPARE(
            log.lines(),
            QStringList{QStringLiteral("ready: %1 %2 Acme & Sons").arg(host).arg(fake.port())});
        // Without a kind, all requests are counted, so the second worker did not send a request of
        // another kind either.
        QCOMPARE(fake.request_count(), std::size_t{1});
    }

    void preflight_fails_when_the_cache_cannot_be_read() {
        FakeTallyServer fake;
        fake.start();
        const QString path = dir_->filePath(QStringLiteral("broken.duckdb"));
        // The temporary cache is destroyed at the end of this statement, before the second one
        // opens the same file. The row has to be there first, because it is reading an existing
        // row that makes the failing clock throw.
        TallyCache(path).set_active_company(QString::fromStdString(fake.host()), fake.port(),
                                            QStringLiteral("Old Co"));
        // The same file through a cache whose clock fails: the read of the row throws.
        auto broken = std::make_shared<TallyCache>(
            path, []() -> NaiveUtc { throw TallyCacheError("Tally cache: clock unavailable"); });
        TallyPreflightWorker worker(QString::fromStdString(fake.host()), fake.port(), broken);
        SignalLog log;
        watch(worker, log);
        QVERIFY(run_to_end(worker));
        QCOMPARE(log.lines(),
                 QStringList{
                     u"failed: Could not read the Tally cache: Tally cache: clock unavailable"_s});
        // A cache that throws is not treated as a cache miss: the worker stops with the error and
        // does not go on to ask the server, though one is running.
        QCOMPARE(fake.request_count(), std::size_t{0});
    }

    void preflight_scans_when_the_address_is_dead() {
        const std::string net = random_network();
        FakeTallyServer fake;
        fake.set_company("Found Co");
        // The server sits at .20 of the random network, while the scan is told that its own
        // address is .5. The worker can find the server only by searching the /24.
        fake.start(net + "20", 9000);
        const int dead_port = test_support::closed_loopback_port();

        TallyPreflightWorker worker(dead_host(), dead_port, cache_, 1.0);
        // Must be set before the worker starts. It stands in for the machine's own address and so
        // keeps the scan on the loopback network; otherwise guard_probe() could end the run.
        worker.set_scan_local_address(net + "5");
        SignalLog log;
        watch(worker, log);
        QVERIFY(run_to_end(worker));
        const QString bare = QString::fromStdString(net + "20");
        QCOMPARE(log.lines(),
                 (QStringList{
                     u"progress: Checking Tally connection…"_s,
                     u"progress: Tally unreachable — scanning network…"_s,
                     QStringLiteral("progress: Found Tally at %1:9000 — verifying…").arg(bare),
                     QStringLiteral("host_updated: http://%1 9000").arg(bare),
                     QStringLiteral("ready: http://%1 9000 Found Co").arg(bare),
                 }));
        // The company is stored under the address that answered. The configured address that
        // failed gets no row, as the check after this one shows.
        QCOMPARE(cache_->get_active_company(QStringLiteral("http://") + bare, 9000),
                 QStringLiteral("Found Co"));
        QVERIFY(!cache_->get_active_company(dead_host(), dead_port));
        // The scan reset the relay switch; the verification went straight to the server.
        QVERIFY(!proxy_switch_on());
    }

    void preflight_scan_failures_data() {
        QTest::addColumn<bool>("server");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing on the network")
            << false
            << "failed: Could not reach Tally on the configured address or on the local network. "
               "Make sure Tally is running with HTTP server enabled, then try again.";
        // %1 stays open here, because the random network is not known until the test body runs.
        QTest::newRow("found, no company open")
            << true
            << "failed: Discovered Tally at %1:9000 but couldn't read the active company. Tally "
               "may still be loading.";
    }
    void preflight_scan_failures() {
        QFETCH(bool, server);
        QFETCH(QString, message);
        const std::string net = random_network();
        FakeTallyServer fake;
        fake.set_company("");
        // In the row without a server the fake is never started, so nothing answers on the random
        // network.
        if (server)
            fake.start(net + "30", 9000);
        TallyPreflightWorker worker(dead_host(), test_support::closed_loopback_port(), cache_, 1.0);
        worker.set_scan_local_address(net + "5");
        SignalLog log;
        watch(worker, log);
        QVERIFY(run_to_end(worker));
        const QStringList lines = log.lines();
        QVERIFY(!lines.isEmpty());
        // Only the last line is compared, since progress lines come before it. The address is
        // filled in just for the row whose message has a placeholder.
        QCOMPARE(lines.back(), server ? message.arg(QString::fromStdString(net + "30")) : message);
        // An address that was found but could not be verified must not be announced. A
        // host_updated here would make listeners replace the configured address with one that has
        // given no company.
        QVERIFY(std::none_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith(u"host_updated") || line.startsWith(u"ready");
        }));
    }

    void preflight_cancelled_during_the_scan_says_nothing() {
        const std::string net = random_network();
        // A host that takes the connection and never answers keeps the scan busy for
        // seconds: its probe waits out the HTTP time-out on each port.
        FakeTallyServer silent;
        silent.set_reply(Kind::ActiveCompany, Reply::silent());
        silent.start(net + "7", 9000);

        TallyPreflightWorker worker(dead_host(), test_support::closed_loopback_port(), cache_, 1.0);
        worker.set_scan_local_address(net + "5");
        SignalLog log;
        watch(worker, log);
        // Started on the worker thread inside the progress lambda and joined on the test thread.
        // The join comes after worker.wait(), so the assignment has long been made by then.
        std::thread canceller;
        QObject::connect(
            &worker, &TallyPreflightWorker::progress, &worker,
            [&worker, &canceller](const QString& text) {
                // Keyed to the line that announces the scan. The delay of 300 ms lets the probes
                // get under way, so the cancel lands in the middle of the scan and not before it.
                // It runs on its own thread because sleeping in this direct slot would hold up the
                // worker itself.
                if (text.startsWith(u"Tally unreachable"))
                    canceller = std::thread([&worker] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        worker.cancel();
                    });
            },
            Qt::DirectConnection);
        QElapsedTimer scan;
        worker.start();
        // Waits until both progress lines are in the log, so the clock below starts with the scan
        // and leaves out the time spent on the dead address.
        QTRY_VERIFY_WITH_TIMEOUT(log.lines().size() == 2, 30000);
        scan.start();
        QVERIFY(worker.wait(QDeadlineTimer(std::chrono::seconds(30))));
        // A std::thread that is still joinable when destroyed ends the program, so it is joined
        // before the remaining checks can return early.
        canceller.join();
        // Unhindered, the silent host alone holds the scan for its HTTP time-out (2 s).
        QVERIFY2(scan.elapsed() < 1500, qPrintable(QString::number(scan.elapsed())));
        // Proves that the silent host had really been contacted, so the short time is not due to a
        // scan that never reached it.
        QVERIFY(silent.request_count(Kind::ActiveCompany) >= 1);
        // The two progress lines came before the cancel; nothing after it.
        QCOMPARE(log.lines(), (QStringList{u"progress: Checking Tally connection…"_s,
                                           u"progress: Tally unreachable — scanning network…"_s}));
        QVERIFY(worker.is_cancelled());
    }

    // --- registers and reports ---

    void voucher_register_asks_for_its_type_data() {
        QTest::addColumn<QString>("type");
        QTest::newRow("payment") << QStringLiteral("Payment");
        QTest::newRow("purchase") << QStringLiteral("Purchase");
        QTest::newRow("sales") << QStringLiteral("Sales");
        QTest::newRow("receipt") << QStringLiteral("Receipt");
    }
    // All four vouchers are on the server in each row, so a worker that asked for the wrong type,
    // or for all of them, would show up in the row count or the values.
    void voucher_register_asks_for_its_type() {
        QFETCH(QString, type);
        FakeTallyServer fake;
        fake.add_voucher(voucher("Payment", "20240405", "Acme Traders", -1250.5, "P-1"));
        fake.add_voucher(voucher("Purchase", "20240406", "Steel Co", 99, "PU-7"));
        fake.add_voucher(voucher("Sales", "20240407", "Client Ltd", 1000000, "S-3"));
        fake.add_voucher(voucher("Receipt", "20240408", "Client Ltd", 42, "R-9"));
        fake.start();
        const QString host = QString::fromStdString(fake.host());
        // Held by the base class, since the signals and vch_type() used below are the same for the
        // four workers.
        std::unique_ptr<VoucherFetchWorker> worker;
        const QString from = QStringLiteral("01-04-2024");
        const QString to = QStringLiteral("30-04-2024");
        if (type == u"Payment")
            worker = std::make_unique<PaymentFetchWorker>(host, fake.port(), from, to);
        else if (type == u"Purchase")
            worker = std::make_unique<PurchaseFetchWorker>(host, fake.port(), from, to);
        else if (type == u"Sales")
            worker = std::make_unique<SalesFetchWorker>(host, fake.port(), from, to,
                                                        QStringLiteral("Test Company"));
        else
            worker = std::make_unique<ReceiptFetchWorker>(host, fake.port(), from, to);
        // The type is not passed in by the test; each subclass brings its own.
        QCOMPARE(worker->vch_type(), type);
        QSignalSpy ready(worker.get(), &VoucherFetchWorker::vouchers_ready);
        QSignalSpy error(worker.get(), &VoucherFetchWorker::error_occurred);
        QVERIFY(run_to_end(*worker));
        QCOMPARE(error.count(), 0);
        QCOMPARE(ready.count(), 1);
        const auto rows = ready.at(0).at(0).value<QList<VoucherRegisterRow>>();
        // One row out of the four vouchers on the server.
        QCOMPARE(rows.size(), 1);
        // The amounts come without a sign, grouped by thousands and with two decimals: the payment
        // entered as -1250.5 reads "1,250.50". The date 20240405 reads "05-04-2024".
        const std::map<QString, std::pair<std::string, std::string>> expected = {
            {QStringLiteral("Payment"), {"05-04-2024", "1,250.50"}},
            {QStringLiteral("Purchase"), {"06-04-2024", "99.00"}},
            {QStringLiteral("Sales"), {"07-04-2024", "1,000,000.00"}},
            {QStringLiteral("Receipt"), {"08-04-2024", "42.00"}},
        };
        QCOMPARE(rows[0].date, expected.at(type).first);
        QCOMPARE(rows[0].vch_type, type.toStdString());
        QCOMPARE(rows[0].amount, expected.at(type).second);
        // The first word of the request id is the voucher type, which shows that the type was part
        // of the request and not just a filter on the reply.
        QCOMPARE(QString::fromStdString(fake.requests().at(0).id).section(u' ', 0, 0), type);
    }

    void reading_workers_report_error_replies_data() {
        QTest::addColumn<QString>("worker");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("bare_refusal");
        // Four workers with three situations each make twelve rows. The name also selects the
        // worker in the test body.
        for (const char* name : {"register", "bank ledgers", "ledger vouchers", "raw"}) {
            QTest::newRow((std::string(name) + ", no company open").c_str())
                << QString::fromLatin1(name) << true << false;
            QTest::newRow((std::string(name) + ", no company open, STATUS 0 alone").c_str())
                << QString::fromLatin1(name) << true << true;
            QTest::newRow((std::string(name) + ", unreachable").c_str())
                << QString::fromLatin1(name) << false << false;
        }
    }
    void reading_workers_report_error_replies() {
        QFETCH(QString, worker);
        QFETCH(bool, reachable);
        QFETCH(bool, bare_refusal);
        FakeTallyServer fake;
        fake.set_company("");
        // Picks the form of the refusal. In the other branch the fake keeps its default refusal,
        // which carries a message, and the HTTP 500 is set for Kind::Other only, the kind under
        // which the raw worker's request falls.
        if (bare_refusal)
            fake.set_no_company_reply(FakeTallyServer::NoCompanyReply::Status0);
        else
            fake.set_reply(Kind::Other, Reply::text(500, "boom"));
        // Starts out as a port on which nothing listens. The unreachable rows keep it, the others
        // replace it once the fake is running.
        std::uint16_t port = test_support::closed_loopback_port();
        if (reachable) {
            fake.start();
            port = fake.port();
        }
        const QString host = QStringLiteral("http://127.0.0.1");
        // QThread is the only base used for all four workers. Their signals belong to the derived
        // types, so each branch connects them before it moves the worker in here.
        std::unique_ptr<QThread> thread;
        QString error;
        int data_signals = 0;
        // Runs on the worker thread and writes plain local variables. That is sound because the
        // test reads them only after run_to_end() has seen the thread end.
        const auto on_error = [&error](const QString& message) { error = message; };
        if (worker == u"register") {
            auto w = std::make_unique<VoucherFetchWorker>(host, port, QStringLiteral("01-04-2024"),
                                                          QStringLiteral("30-04-2024"));
            connect(w.get(), &VoucherFetchWorker::error_occurred, this, on_error,
                    Qt::DirectConnection);
            connect(
                w.get(), &VoucherFetchWorker::vouchers_ready, this, [&] { ++data_signals; },
                Qt::DirectConnection);
            thread = std::move(w);
        } else if (worker == u"bank ledgers") {
            auto w = std::make_unique<BankLedgerFetchWorker>(host, port);
            connect(w.get(), &BankLedgerFetchWorker::error_occurred, this, on_error,
                    Qt::DirectConnection);
            connect(
                w.get(), &BankLedgerFetchWorker::ledgers_ready, this, [&] { ++data_signals; },
                Qt::DirectConnection);
            thread = std::move(w);
        } else if (worker == u"ledger vouchers") {
            auto w = std::make_unique<BankTransactionFetchWorker>(
                host, port, QStringLiteral("HDFC Bank"), QStringLiteral("01-04-2024"),
                QStringLiteral("30-04-2024"));
            connect(w.get(), &BankTransactionFetchWorker::error_occurred, this, on_error,
                    Qt::DirectConnection);
            connect(
                w.get(), &BankTransactionFetchWorker::transactions_ready, this,
                [&] { ++data_signals; }, Qt::DirectConnection);
            thread = std::move(w);
        } else {
            auto w = std::make_unique<TallyWorker>(host, port, QStringLiteral("<ENVELOPE/>"));
            connect(w.get(), &TallyWorker::error_occurred, this, on_error, Qt::DirectConnection);
            connect(
                w.get(), &TallyWorker::result_ready, this, [&] { ++data_signals; },
                Qt::DirectConnection);
            thread = std::move(w);
        }
        QVERIFY(run_to_end(*thread));
        if (worker == u"raw" && bare_refusal) {
            // The raw request hands any answer on; its caller reads it.
            QCOMPARE(data_signals, 1);
            return;
        }
        QCOMPARE(data_signals, 0);
        QVERIFY(!error.isEmpty());
        // The unreachable rows match none of these branches, so for them an error text of any
        // wording will do. The raw worker reports the HTTP status, while the others report the
        // refusal found in the reply.
        if (reachable && bare_refusal)
            QCOMPARE(error, QStringLiteral("Tally returned an error: STATUS 0 without a message "
                                           "(is a company open in Tally?)"));
        else if (reachable && worker != u"raw")
            QCOMPARE(error, QStringLiteral("Tally returned an error: No company is open in Tally"));
        else if (reachable)
            QVERIFY2(error.startsWith(u"HTTP 500"), qPrintable(error));
    }

    void bank_ledgers_and_their_vouchers() {
        FakeTallyServer fake;
        // Two of the three groups are bank groups, "Bank Accounts" and "Bank OD A/c". The creditor
        // must be left out, which gives the two rows checked below.
        fake.set_ledgers({{"HDFC Bank", "Bank Accounts", "12,500.00 Dr", ""},
                          {"Acme Traders", "Sundry Creditors", "", ""},
                          {"SBI OD", "Bank OD A/c", "", ""}});
        fake.add_voucher(voucher("Payment", "20240405", "Acme Traders", -250, "P-1"));
        fake.add_voucher(voucher("Receipt", "20240406", "Client Ltd", 99.5, "R-1"));
        fake.start();
        const QString host = QString::fromStdString(fake.host());

        BankLedgerFetchWorker ledgers(host, fake.port(), QStringLiteral("Test Company"));
        QSignalSpy ledgers_ready(&ledgers, &BankLedgerFetchWorker::ledgers_ready);
        QVERIFY(run_to_end(ledgers));
        QCOMPARE(ledgers_ready.count(), 1);
        const auto rows = ledgers_ready.at(0).at(0).value<QList<BankLedgerRow>>();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].name, std::string("HDFC Bank"));
        QCOMPARE(rows[0].closing, std::string("12,500.00 Dr"));
        QCOMPARE(rows[1].name, std::string("SBI OD"));
        QCOMPARE(rows[1].parent, std::string("Bank OD A/c"));

        BankTransactionFetchWorker lines(host, fake.port(), QStringLiteral("HDFC Bank"),
                                         QStringLiteral("01-04-2024"),
                                         QStringLiteral("30-04-2024"));
        QSignalSpy lines_ready(&lines, &BankTransactionFetchWorker::transactions_ready);
        QVERIFY(run_to_end(lines));
        QCOMPARE(lines_ready.count(), 1);
        const auto got = lines_ready.at(0).at(0).value<QList<BankLedgerLine>>();
        // Both vouchers touch "HDFC Bank", because the voucher() helper always books its second
        // entry there.
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0].date, std::string("05-04-2024"));
        // Seen from the bank ledger, the particulars name the other side of the voucher.
        QCOMPARE(got[0].particulars, std::string("Acme Traders"));
        QCOMPARE(got[0].vch_type, std::string("Payment"));
        // The payment gives the party -250 and therefore the bank +250, which shows as a credit.
        // The receipt gives the bank -99.5, which shows as a debit of "99.50". A positive entry is
        // thus a credit and a negative one a debit.
        QCOMPARE(got[0].credit, std::string("250.00"));
        QCOMPARE(got[1].debit, std::string("99.50"));
    }

    void raw_request_gives_the_cleaned_reply() {
        FakeTallyServer fake;
        // &#4; refers to a control character that XML 1.0 does not allow. The worker hands on the
        // text without it, and also without the declaration and the line breaks around the
        // element.
        fake.set_reply(Kind::Other,
                       Reply::text(200, "<?xml version=\"1.0\"?>\n<RESPONSE>A&#4;B</RESPONSE>\n"));
        fake.start();
        TallyWorker worker(QString::fromStdString(fake.host()), fake.port(),
                           QStringLiteral("<ENVELOPE><HEADER/></ENVELOPE>"));
        QSignalSpy result(&worker, &TallyWorker::result_ready);
        QVERIFY(run_to_end(worker));
        QCOMPARE(result.count(), 1);
        QCOMPARE(result.at(0).at(0).toString(), QStringLiteral("<RESPONSE>AB</RESPONSE>"));
        // The request body goes out exactly as given; only the reply is cleaned.
        QCOMPARE(fake.requests().at(0).body, std::string("<ENVELOPE><HEADER/></ENVELOPE>"));
        QCOMPARE(fake.requests().at(0).header("Content-Type"), std::string("text/xml"));
    }

    void ledger_details_go_on_after_a_failure() {
        FakeTallyServer fake;
        fake.set_ledgers({{"Acme Traders", "Sundry Creditors", "1,200.00 Cr", "29ABCDE1234F1Z5"},
                          {"Cash", "Cash-in-Hand", "500.00 Dr", ""}});
        // Queued replies are used in order: the first request gets the normal answer, the second a
        // dropped connection. The queue is then empty, so the third request is answered normally
        // again.
        fake.queue_reply(Kind::LedgerDetails, Reply{});
        fake.queue_reply(Kind::LedgerDetails, Reply::dropped());
        fake.start();
        // The numbers are the caller's own row numbers and need not be consecutive; they come back
        // with the details. The first name differs from the server's in case and still finds its
        // ledger.
        LedgerDetailWorker worker(QString::fromStdString(fake.host()), fake.port(),
                                  {{3, QStringLiteral("acme traders")},
                                   {5, QStringLiteral("Cash")},
                                   {8, QStringLiteral("Cash")}});
        SignalLog log;
        connect(
            &worker, &LedgerDetailWorker::detail_ready, this,
            [&log](int row, const LedgerDetailMap& details) {
                // Joins the details in the map's iteration order, which the expected strings
                // follow.
                QStringList parts;
                for (auto it = details.begin(); it != details.end(); ++it)
                    parts << it.key() + u'=' + it.value();
                log.add(QString::number(row) + u' ' + parts.join(u','));
            },
            Qt::DirectConnection);
        connect(
            &worker, &LedgerDetailWorker::finished_all, this,
            [&log] { log.add(QStringLiteral("finished_all")); }, Qt::DirectConnection);
        QVERIFY(run_to_end(worker));
        // The dropped request fills its row with "Error" and does not end the loop: row 8 asks for
        // the same ledger and gets its values. finished_all comes once, after the last row.
        QCOMPARE(
            log.lines(),
            (QStringList{
                u"3 CLOSINGBALANCE=1,200.00 Cr,PARENT=Sundry Creditors,PARTYGSTIN=29ABCDE1234F1Z5"_s,
                u"5 CLOSINGBALANCE=Error,PARENT=Error"_s,
                u"8 CLOSINGBALANCE=500.00 Dr,PARENT=Cash-in-Hand"_s, u"finished_all"_s}));

        // An interruption is looked at before each ledger.
        LedgerDetailWorker interrupted(QString::fromStdString(fake.host()), fake.port(),
                                       {{1, QStringLiteral("Cash")}, {2, QStringLiteral("Cash")}});
        QSignalSpy details(&interrupted, &LedgerDetailWorker::detail_ready);
        QSignalSpy done(&interrupted, &LedgerDetailWorker::finished_all);
        // The connection must be direct: the request is then made on the worker thread inside the
        // first detail_ready, before the loop looks at the second ledger. A queued call would come
        // too late, since the test thread is blocked.
        connect(
            &interrupted, &LedgerDetailWorker::detail_ready, this,
            [&interrupted] { interrupted.requestInterruption(); }, Qt::DirectConnection);
        QVERIFY(run_to_end(interrupted));
        QCOMPARE(details.count(), 1);
        // finished_all is emitted after an interruption too, so a listener can count on it to
        // clear its busy state.
        QCOMPARE(done.count(), 1);
    }

    // --- list downloads ---

    void ledger_sync_replaces_the_cached_list() {
        FakeTallyServer fake;
        fake.set_ledgers({{"Acme Traders", "Sundry Creditors", "1,200.00 Cr", ""},
                          {"HDFC Bank", "Bank Accounts", "12,500.00 Dr", ""},
                          {"Rent", "Indirect Expenses", "Nil", ""}});
        fake.start();
        LedgerCacheSyncWorker worker(QString::fromStdString(fake.host()), fake.port(),
                                     QStringLiteral("Acme Co"), cache_);
        QSignalSpy synced(&worker, &LedgerCacheSyncWorker::synced);
        QSignalSpy failed(&worker, &LedgerCacheSyncWorker::failed);
        QVERIFY(run_to_end(worker));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(synced.count(), 1);
        QCOMPARE(synced.at(0).at(0).toInt(), 3);
        // The balance text becomes a signed number: "1,200.00 Cr" gives -1200.0 and "12,500.00 Dr"
        // gives 12500.0. "Nil" gives no value, which is kept apart from a balance of zero.
        const std::vector<CachedLedger> expected = {
            {QStringLiteral("Acme Traders"), QStringLiteral("Sundry Creditors"), -1200.0},
            {QStringLiteral("HDFC Bank"), QStringLiteral("Bank Accounts"), 12500.0},
            {QStringLiteral("Rent"), QStringLiteral("Indirect Expenses"), std::nullopt},
        };
        auto cached = cache_->get_ledgers(QStringLiteral("Acme Co"));
        // Sorted by name so that the comparison does not depend on the order in which the cache
        // returns its rows.
        std::sort(cached.begin(), cached.end(),
                  [](const CachedLedger& a, const CachedLedger& b) { return a.name < b.name; });
        QCOMPARE(cached, expected);
    }

    void ledger_sync_failures_keep_the_cache_data() {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<int>("no_company"); // 0: a company is open; 1: LINEERROR; 2: STATUS 0
        QTest::addColumn<QString>("message");
        // When no_company is not 0, the test body does not use the reply column; the fake produces
        // the refusal itself.
        QTest::newRow("no company open")
            << Reply::text(200, "") << 1 << "Tally returned an error: No company is open in Tally";
        QTest::newRow("no company open, STATUS 0 alone")
            << Reply::text(200, "") << 2
            << "Tally returned an error: STATUS 0 without a message (is a company open in Tally?)";
        // The reply does contain a ledger, but the status says failure. Taking the list would
        // replace the nine cached ledgers with this single one.
        QTest::newRow("STATUS 0 beside a list")
            << Reply::text(200, "<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY><DATA>"
                                "<COLLECTION><LEDGER NAME=\"A\"/></COLLECTION></DATA></BODY>"
                                "</ENVELOPE>")
            << 0 << "Tally returned an error: STATUS 0";
        QTest::newRow("empty body") << Reply::text(200, "") << 0 << "Tally returned an empty reply";
        QTest::newRow("blank body")
            << Reply::text(200, " \r\n ") << 0 << "Tally returned an empty reply";
        // A declaration without a root element is reported as an empty reply and not as invalid
        // XML.
        QTest::newRow("declaration only") << Reply::text(200, "<?xml version=\"1.0\"?>\n") << 0
                                          << "Tally returned an empty reply";
        QTest::newRow("HTTP 204") << Reply::text(204, "") << 0 << "Tally returned HTTP 204";
        // Only the start of the message is given, because the parser's own words follow the colon.
        QTest::newRow("not XML") << Reply::text(200, "<ENVELOPE><COLLECTION>") << 0
                                 << "Invalid XML from Tally:";
        QTest::newRow("unreachable") << Reply::dropped() << 0 << "";
    }
    void ledger_sync_failures_keep_the_cache() {
        QFETCH(Reply, reply);
        QFETCH(int, no_company);
        QFETCH(QString, message);
        const QString company = QStringLiteral("Acme Co");
        std::vector<CachedLedger> nine;
        // The cache starts with nine ledgers, more than any reply in the table holds, so a
        // replacement would change the count.
        for (int i = 1; i <= 9; ++i)
            nine.push_back({QStringLiteral("Ledger %1").arg(i), std::nullopt, 1.0});
        cache_->replace_ledgers(company, nine);
        // Kept for the last check: a failed download must leave the time of the last sync alone
        // too, or the old list would pass for a fresh one.
        const auto synced_at = cache_->last_ledger_sync(company);
        FakeTallyServer fake;
        if (no_company != 0) {
            fake.set_company("");
            if (no_company == 2)
                fake.set_no_company_reply(FakeTallyServer::NoCompanyReply::Status0);
        } else {
            fake.set_reply(Kind::Ledgers, reply);
        }
        fake.start();
        LedgerCacheSyncWorker worker(QString::fromStdString(fake.host()), fake.port(), company,
                                     cache_);
        QSignalSpy synced(&worker, &LedgerCacheSyncWorker::synced);
        QSignalSpy failed(&worker, &LedgerCacheSyncWorker::failed);
        QVERIFY(run_to_end(worker));
        QCOMPARE(synced.count(), 0);
        QCOMPARE(failed.count(), 1);
        // A prefix test, since some messages go on with details that the table does not spell out.
        QVERIFY2(failed.at(0).at(0).toString().startsWith(message),
                 qPrintable(failed.at(0).at(0).toString()));
        QCOMPARE(cache_->get_ledgers(company).size(), std::size_t{9});
        QCOMPARE(cache_->last_ledger_sync(company), synced_at);
    }

    // The counterpart of the failure rows: a valid answer with no ledgers is a real result, so the
    // old entry goes and synced reports 0.
    void ledger_sync_of_an_empty_list_empties_the_cache() {
        const QString company = QStringLiteral("Acme Co");
        cache_->replace_ledgers(company, {{QStringLiteral("Old"), std::nullopt, 1.0}});
        FakeTallyServer fake; // a company is open and has no ledgers
        fake.start();
        LedgerCacheSyncWorker worker(QString::fromStdString(fake.host()), fake.port(), company,
                                     cache_);
        QSignalSpy synced(&worker, &LedgerCacheSyncWorker::synced);
        QVERIFY(run_to_end(worker));
        QCOMPARE(synced.count(), 1);
        QCOMPARE(synced.at(0).at(0).toInt(), 0);
        QVERIFY(cache_->get_ledgers(company).empty());
    }

    // The same rule as for ledgers, checked for the stock item worker: a refusal must not be read
    // as an empty list, which would wipe the cached item.
    void stock_item_sync_keeps_the_cache_on_a_refusal() {
        const QString company = QStringLiteral("Acme Co");
        cache_->replace_stock_items(company, {{QStringLiteral("Bolts"), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt}});
        FakeTallyServer fake;
        fake.set_company("");
        fake.set_no_company_reply(FakeTallyServer::NoCompanyReply::Status0);
        fake.start();
        StockItemCacheSyncWorker worker(QString::fromStdString(fake.host()), fake.port(), company,
                                        cache_);
        QSignalSpy synced(&worker, &StockItemCacheSyncWorker::synced);
        QSignalSpy failed(&worker, &StockItemCacheSyncWorker::failed);
        QVERIFY(run_to_end(worker));
        QCOMPARE(synced.count(), 0);
        QCOMPARE(failed.count(), 1);
        QCOMPARE(cache_->get_stock_items(company).size(), std::size_t{1});
    }

    void stock_item_sync() {
        FakeTallyServer fake;
        // The quantity comes with its unit and the value with a thousands separator: "120 Boxes"
        // is stored as 120.0 and "1,200.50" as 1200.5.
        fake.set_stock_items({{"Steel Bolts", "Hardware", "Boxes", "120 Boxes", "1,200.50"},
                              {"Washers", "", "", "", ""}});
        fake.start();
        StockItemCacheSyncWorker worker(QString::fromStdString(fake.host()), fake.port(),
                                        QStringLiteral("Acme Co"), cache_);
        QSignalSpy synced(&worker, &StockItemCacheSyncWorker::synced);
        QVERIFY(run_to_end(worker));
        QCOMPARE(synced.count(), 1);
        QCOMPARE(synced.at(0).at(0).toInt(), 2);
        auto items = cache_->get_stock_items(QStringLiteral("Acme Co"));
        std::sort(
            items.begin(), items.end(),
            [](const CachedStockItem& a, const CachedStockItem& b) { return a.name < b.name; });
        const std::vector<CachedStockItem> expected = {
            {QStringLiteral("Steel Bolts"), QStringLiteral("Hardware"), QStringLiteral("Boxes"),
             120.0, 1200.5},
            {QStringLiteral("Washers"), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        };
        QCOMPARE(items, expected);
    }

private:
    // Declared before cache_, so even without cleanup() the cache member is destroyed first and
    // the directory after it.
    std::unique_ptr<QTemporaryDir> dir_;
    // Shared because the preflight and sync workers are handed the same cache that the test reads
    // afterwards.
    std::shared_ptr<TallyCache> cache_;
};

// Written out by hand, since the zone has to be set before Qt or the cache reads any time. In
// POSIX notation the sign is reversed, so "IST-5:30" is 5 hours 30 minutes ahead of UTC. A cache
// that mixed local time with UTC would be off by that much, far beyond the 60 seconds for which a
// company counts as fresh.
int main(int argc, char** argv) {
    // Times in the cache are UTC whatever the local zone.
    qputenv("TZ", "IST-5:30");
    // Makes the C library take over the changed TZ variable.
    tzset();
    // The workers are threads without any window, so a QCoreApplication is enough and no display
    // is needed.
    QCoreApplication app(argc, argv);
    TestTallyWorkers test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tally_workers.moc"
