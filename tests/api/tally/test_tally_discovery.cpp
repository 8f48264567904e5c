#include "api/tally/discovery.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace scrivara;
using namespace scrivara::tally;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;

namespace {

// Every connection a probe opens, checked against loopback before it is made.
std::mutex probes_mutex;
std::vector<std::pair<std::string, int>> probes;

void guard_probe(const std::string& host, int port) {
    if (host.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "probe outside 127.0.0.0/8: %s:%d\n", host.c_str(), port);
        std::abort();
    }
    // A scan with several workers may report probes from more than one thread at once.
    const std::lock_guard lock(probes_mutex);
    probes.emplace_back(host, port);
}

std::vector<std::pair<std::string, int>> take_probes() {
    const std::lock_guard lock(probes_mutex);
    auto taken = std::move(probes);
    // A moved-from vector holds unspecified contents; clearing it makes the next recording start
    // from empty.
    probes.clear();
    return taken;
}

// A random loopback /24 outside 127.0.0.x, so parallel runs rarely share one.
std::string random_network() {
    // The upper limit of bounded is excluded: the second octet is 16 to 249, the third 1 to 254.
    // The result ends in a dot, for example "127.31.7.", so that a test only appends a host
    // number.
    auto* random = QRandomGenerator::global();
    return "127." + std::to_string(random->bounded(16, 250)) + "." +
           std::to_string(random->bounded(1, 255)) + ".";
}

const char* heartbeat = "<RESPONSE>TallyPrime Server is Running</RESPONSE>";

// Answers every connection with a Tally reply sent one byte every 100 ms, so that the reply
// never stalls and takes 20 s to arrive in full.
class TricklingServer {
public:
    explicit TricklingServer(const std::string& ip) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TricklingServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    [[nodiscard]] int port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            // The TCP check connects and closes without a request.
            char request[4096];
            if (::recv(client, request, sizeof request, 0) > 0)
                trickle(client);
            ::close(client);
        }
    }
    void trickle(int client) {
        const std::string body = "<ENVELOPE>" + std::string(190, ' ');
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        static_cast<void>(::send(client, head.data(), head.size(), MSG_NOSIGNAL));
        for (std::size_t i = 0; i < body.size() && !stop_; ++i) {
            if (::send(client, body.data() + i, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

// Lets QTest carry a whole Reply as a data column; it has to stand at global scope.
Q_DECLARE_METATYPE(FakeTallyServer::Reply)

class TestTallyDiscovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { set_probe_observer(guard_probe); }
    void init() {
        net_ = random_network();
        static_cast<void>(take_probes());
    }
    void cleanupTestCase() { set_probe_observer(nullptr); }

    void finds_tally_on_the_subnet() {
        FakeTallyServer tally;
        tally.start(net_ + "20");
        FakeTallyServer web; // an ordinary web server on the same port elsewhere
        web.set_reply(Kind::ActiveCompany, FakeTallyServer::Reply::text(200, "<html>Hi</html>"));
        // Sharing the port puts both hosts into the one-port scan, so only the content of the
        // answer tells them apart.
        web.start(net_ + "30", tally.port());

        std::atomic<bool> cancel{false};
        std::vector<std::pair<int, int>> progress;
        std::vector<std::pair<std::string, int>> found_calls;
        DiscoveryOptions options;
        options.local_address = net_ + "5";
        options.ports = {tally.port()};
        options.cancel = &cancel;
        const auto caller = std::this_thread::get_id();
        // Callbacks must run on the thread that called discover_tally, which is also why the
        // vectors are filled without a lock. The && keeps one miss from being overwritten by a
        // later good call.
        bool callbacks_on_caller = true;
        options.on_progress = [&](int checked, int total) {
            callbacks_on_caller = callbacks_on_caller && std::this_thread::get_id() == caller;
            progress.emplace_back(checked, total);
        };
        options.on_found = [&](const std::string& host, int port) {
            callbacks_on_caller = callbacks_on_caller && std::this_thread::get_id() == caller;
            found_calls.emplace_back(host, port);
        };
        const auto found = discover_tally(options);
        QVERIFY(found.has_value());
        QCOMPARE(found->host, net_ + "20");
        QCOMPARE(found->port, int{tally.port()});
        QCOMPARE(found_calls.size(), std::size_t{1});
        // Nothing in this test sets the flag, so a true value here shows that the scan raised the
        // caller's own flag on the hit.
        QVERIFY(cancel.load());
        QVERIFY(callbacks_on_caller);
        // Host numbers 1 to 254 less the local .5 leave 253 targets on one port. Progress reaches
        // the full total even though the hit cancels the rest.
        QCOMPARE(progress.size(), std::size_t{253});
        QCOMPARE(progress.back(), std::make_pair(253, 253));
        QCOMPARE(tally.request_count(Kind::ActiveCompany), std::size_t{1});
    }

    void targets_skip_the_own_address_and_keep_port_order() {
        DiscoveryOptions options;
        options.local_address = net_ + "37";
        const int first = test_support::closed_loopback_port();
        const int second = test_support::closed_loopback_port();
        options.ports = {first, second};
        options.max_workers = 1; // one thread: the probes run in target order
        QVERIFY(!discover_tally(options));
        const auto seen = take_probes();
        // 253 hosts times two ports. Both ports of one host come before the next host, as the
        // first two entries show.
        QCOMPARE(seen.size(), std::size_t{506});
        QCOMPARE(seen[0], std::make_pair(net_ + "1", first));
        QCOMPARE(seen[1], std::make_pair(net_ + "1", second));
        QCOMPARE(seen.back(), std::make_pair(net_ + "254", second));
        const std::set<std::pair<std::string, int>> unique(seen.begin(), seen.end());
        QCOMPARE(unique.size(), seen.size());
        for (const auto& [host, port] : seen) {
            QVERIFY(host != net_ + "37" && host != net_ + "0" && host != net_ + "255");
        }
    }

    void nothing_found_data() {
        QTest::addColumn<FakeTallyServer::Reply>("reply");
        QTest::newRow("web page") << FakeTallyServer::Reply::text(200, "<html>Tally</html>");
        QTest::newRow("envelope with status 404")
            << FakeTallyServer::Reply::text(404, "<ENVELOPE></ENVELOPE>");
        QTest::newRow("envelope with attributes")
            << FakeTallyServer::Reply::text(200, "<ENVELOPE VERSION=\"1\"></ENVELOPE>");
        // The body is 10 + 70000 + 11 = 70021 bytes, past 65536, although it is otherwise a proper
        // envelope.
        QTest::newRow("answer above 64 KiB") << FakeTallyServer::Reply::text(
            200, "<ENVELOPE>" + std::string(70000, ' ') + "</ENVELOPE>");
        QTest::newRow("dropped") << FakeTallyServer::Reply::dropped();
    }
    void nothing_found() {
        QFETCH(FakeTallyServer::Reply, reply);
        FakeTallyServer other;
        other.set_reply(Kind::ActiveCompany, reply);
        other.start(net_ + "9");
        DiscoveryOptions options;
        options.local_address = net_ + "200";
        options.ports = {other.port()};
        int found_calls = 0;
        int last_checked = 0;
        options.on_found = [&](const std::string&, int) { ++found_calls; };
        options.on_progress = [&](int checked, int) { last_checked = checked; };
        QVERIFY(!discover_tally(options));
        QCOMPARE(found_calls, 0);
        QCOMPARE(last_checked, 253);
        // One request means that a rejected answer is not asked for again.
        QCOMPARE(other.request_count(Kind::ActiveCompany), std::size_t{1});
    }

    void tally_shapes_data() {
        QTest::addColumn<FakeTallyServer::Reply>("reply");
        QTest::newRow("heartbeat") << FakeTallyServer::Reply::text(200, heartbeat);
        QTest::newRow("lower-case envelope")
            << FakeTallyServer::Reply::text(200, "<envelope><body/></envelope>");
        FakeTallyServer::Reply utf16; // the built-in answer, in UTF-16
        utf16.utf16 = true;
        QTest::newRow("UTF-16 envelope") << utf16;
    }
    void tally_shapes() {
        QFETCH(FakeTallyServer::Reply, reply);
        FakeTallyServer tally;
        tally.set_reply(Kind::ActiveCompany, reply);
        tally.start(net_ + "44");
        // Asks the recogniser directly, without a scan, so a failure here points at the reading of
        // the answer.
        QVERIFY(_is_tally(net_ + "44", tally.port()));
    }

    void cancel_ends_the_scan_within_its_bound() {
        // Hosts that take the connection attempt and never answer it.
        fakes::StalledListener first(net_ + "10");
        fakes::StalledListener second(net_ + "11", first.port());
        fakes::StalledListener third(net_ + "12", first.port());
        std::atomic<bool> cancel{false};
        DiscoveryOptions options;
        options.local_address = net_ + "1";
        options.ports = {first.port()};
        // Far longer than the time allowed below, so a scan that waited out its connections would
        // fail the test.
        options.tcp_timeout = 20.0;
        options.cancel = &cancel;
        int last_checked = 0;
        int found_calls = 0;
        options.on_progress = [&](int checked, int) { last_checked = checked; };
        options.on_found = [&](const std::string&, int) { ++found_calls; };
        std::thread canceller([&cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        QElapsedTimer timer;
        timer.start();
        const auto found = discover_tally(options);
        const qint64 elapsed = timer.elapsed();
        // Joined before any check, because a failing QVERIFY returns at once and destroying a
        // joinable thread terminates the process.
        canceller.join();
        QVERIFY(!found);
        QCOMPARE(found_calls, 0);
        // Targets given up because of the cancel still count as checked.
        QCOMPARE(last_checked, 253);
        QVERIFY2(elapsed < 3000, QByteArray::number(elapsed).constData());
    }

    void a_cancel_before_the_hit_wins() {
        FakeTallyServer tally;
        tally.start(net_ + "20");
        std::atomic<bool> cancel{true};
        DiscoveryOptions options;
        options.local_address = net_ + "5";
        options.ports = {tally.port()};
        options.cancel = &cancel;
        QVERIFY(!discover_tally(options));
        // A flag already set on entry stops the scan before its first connection.
        QVERIFY(take_probes().empty());
    }

    void no_usable_local_address_data() {
        QTest::addColumn<QString>("local");
        QTest::newRow("public network") << "8.8.4.7";
        QTest::newRow("shared address space") << "100.64.1.2";
        QTest::newRow("not an address") << "my-laptop";
        QTest::newRow("empty") << "";
    }
    void no_usable_local_address() {
        QFETCH(QString, local);
        DiscoveryOptions options;
        options.local_address = local.toStdString();
        bool called = false;
        options.on_progress = [&](int, int) { called = true; };
        QVERIFY(!discover_tally(options));
        // Refusing the address happens before the scan begins, so not even a progress call is
        // made.
        QVERIFY(!called);
        QVERIFY(take_probes().empty());
    }

    void scannable_networks() {
        // The accepted 172 block runs from 172.16 to 172.31, hence the pair at its edges here and
        // 172.32 among the refused.
        for (const char* ip : {"10.1.2.3", "172.16.0.1", "172.31.255.1", "192.168.1.37",
                               "169.254.3.4", "127.31.7.20"}) {
            QVERIFY2(scannable_network(ip), ip);
        }
        for (const char* ip : {"172.32.0.1", "192.169.0.1", "8.8.8.8", "100.64.0.1", "x"}) {
            QVERIFY2(!scannable_network(ip), ip);
        }
        // The list still holds the given address itself, 254 entries; a scan leaves it out and so
        // has 253 targets.
        const auto hosts = _subnet_hosts("192.168.1.37");
        QCOMPARE(hosts.size(), std::size_t{254});
        QCOMPARE(hosts.front(), std::string("192.168.1.1"));
        QCOMPARE(hosts.back(), std::string("192.168.1.254"));
        QVERIFY(_subnet_hosts("192.168.1").empty());
    }

    void validating_a_host_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port"); // 1: the fake's port
        QTest::addColumn<bool>("tally");
        QTest::addColumn<bool>("probed");
        // In the port column 1 and 2 are markers, replaced in the test by the fake's port and by a
        // closed port; 0 and 65536 are passed as they stand. A refused host or port must be turned
        // down before any connection, so those rows expect no probe.
        QTest::newRow("bare address") << "{ip}" << 1 << true << true;
        QTest::newRow("https and trailing slash, probed over http")
            << " HTTPS://{ip}/ " << 1 << true << true;
        QTest::newRow("port 0") << "http://{ip}" << 0 << false << false;
        QTest::newRow("port above 65535") << "http://{ip}" << 65536 << false << false;
        QTest::newRow("empty host") << " " << 1 << false << false;
        QTest::newRow("user and password") << "http://u:p@{ip}" << 1 << false << false;
        QTest::newRow("path") << "http://{ip}/tally" << 1 << false << false;
        QTest::newRow("own port") << "{ip}:9000" << 1 << false << false;
        QTest::newRow("nothing listening") << "{ip}" << 2 << false << true;
    }
    void validating_a_host() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, tally);
        QFETCH(bool, probed);
        FakeTallyServer fake;
        fake.start(net_ + "77");
        host.replace(QStringLiteral("{ip}"), QString::fromStdString(net_ + "77"));
        const int real_port = port == 1   ? fake.port()
                              : port == 2 ? test_support::closed_loopback_port()
                                          : port;
        QCOMPARE(validate_tally(host.toStdString(), real_port, 2.0), tally);
        // init emptied the list, so a recorded probe can come only from this validate_tally call.
        QCOMPARE(!take_probes().empty(), probed);
    }

    void validating_a_name() {
        FakeTallyServer fake;
        fake.start(net_ + "78");
        const std::string address = net_ + "78";
        set_host_resolver([address](const std::string& name) -> std::optional<std::string> {
            if (name == "tally.office")
                return address;
            return std::nullopt;
        });
        QVERIFY(validate_tally("http://tally.office", fake.port(), 2.0));
        QVERIFY(!validate_tally("http://elsewhere.office", fake.port(), 2.0));
        set_host_resolver(nullptr);
    }

    // A resolver that does not answer, and a reply that keeps coming, both end with the
    // check's time-out.
    void validation_ends_within_its_time_out() {
        struct Hang {
            std::mutex mutex;
            std::condition_variable changed;
            bool released = false;
            bool returned = false;
        };
        const auto hang = std::make_shared<Hang>();
        set_host_resolver([hang](const std::string&) -> std::optional<std::string> {
            std::unique_lock lock(hang->mutex);
            hang->changed.wait_for(lock, std::chrono::seconds(30), [&] { return hang->released; });
            hang->returned = true;
            hang->changed.notify_all();
            return std::nullopt;
        });
        QVERIFY(!validate_tally("http://tally.office", 9000, 0.5));
        {
            std::unique_lock lock(hang->mutex);
            QVERIFY2(!hang->returned, "validate_tally waited for the resolver");
            hang->released = true;
            hang->changed.notify_all();
            hang->changed.wait(lock, [&] { return hang->returned; });
        }
        set_host_resolver(nullptr);

        TricklingServer slow(net_ + "79");
        QVERIFY(slow.port() > 0);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!validate_tally(net_ + "79", slow.port(), 1.0));
        QVERIFY2(timer.elapsed() < 10000, "the reply was read to its end");
    }

    // The diagnostic command scans only the network it is given here.
    void diagnostic_scan_data() {
        QTest::addColumn<bool>("tally");
        QTest::newRow("Tally on the network") << true;
        QTest::newRow("nothing there") << false;
    }
    void diagnostic_scan() {
        QFETCH(bool, tally);
        FakeTallyServer fake;
        DiscoveryOptions options;
        options.local_address = net_ + "5";
        options.ports = {test_support::closed_loopback_port()};
        if (tally) {
            fake.start(net_ + "20");
            options.ports = {fake.port()};
        }
        std::ostringstream out;
        std::ostringstream err;
        const int code = _cli({}, out, err, options);
        QCOMPARE(code, tally ? 0 : 1);
        QCOMPARE(QString::fromStdString(out.str()),
                 tally ? QStringLiteral("\nFound Tally at %1:%2\n")
                             .arg(QString::fromStdString(net_ + "20"))
                             .arg(fake.port())
                       : QStringLiteral("\nNo Tally instance found on the local subnet.\n"));
        QCOMPARE(err.str(), std::string());
        QVERIFY(take_probes().size() >= 253);
    }

    // The program itself, on one loopback address.
    void diagnostic_program_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port"); // {tally}: the fake's port, {closed}: a closed one
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("result");
        QTest::newRow("Tally") << "{ip}"
                               << "{tally}" << 0 << "{ip}:{tally} → TALLY";
        QTest::newRow("nothing listening") << "{ip}"
                                           << "{closed}" << 1 << "{ip}:{closed} → NOT TALLY";
        QTest::newRow("port not a number") << "{ip}"
                                           << "90a0" << 1 << "{ip}:90a0 → NOT TALLY";
        QTest::newRow("password in the host")
            << "http://bob:Pa55word@{ip}"
            << "{tally}" << 1 << "http://bob:***@{ip}:{tally} → NOT TALLY";
    }
    void diagnostic_program() {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(int, code);
        QFETCH(QString, result);
        FakeTallyServer fake;
        fake.start(net_ + "90");
        const QString closed = QString::number(test_support::closed_loopback_port());
        const auto fill = [&](QString text) {
            return text.replace(QStringLiteral("{ip}"), QString::fromStdString(net_ + "90"))
                .replace(QStringLiteral("{tally}"), QString::number(fake.port()))
                .replace(QStringLiteral("{closed}"), closed);
        };
        host = fill(host);
        port = fill(port);
        result = fill(result);
        const QString bin =
            qEnvironmentVariable("SCRIVARA_BIN_DIR", QCoreApplication::applicationDirPath());
        QProcess program;
        program.start(bin + QStringLiteral("/tally_discovery"), {host, port});
        QVERIFY2(program.waitForFinished(60000), qPrintable(program.errorString()));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), code);
        QCOMPARE(QString::fromUtf8(program.readAllStandardOutput()),
                 QStringLiteral("\nValidation result for ") + result + u'\n');
        const QString log = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(!log.contains(QStringLiteral("Pa55word")), qPrintable(log));
        // Time stamp, level, logger, then the message.
        const QRegularExpression line(QStringLiteral(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO scrivara\.api\.tally\.discovery: Tally validate: )"));
        QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
    }

private:
    std::string net_;
};

// The tests need no GUI. The moc include below is required because the Q_OBJECT class is defined
// in a .cpp file.
QTEST_GUILESS_MAIN(TestTallyDiscovery)
#include "test_tally_discovery.moc"
