#include "api/tally/client.h"
#include "api/tally/server.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/fake_tally_server.h"
#include "fakes/huge_reply_server.h"
#include "fakes/support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace scrivara;
using namespace scrivara::tally;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;

Q_DECLARE_METATYPE(FakeTallyServer::Reply)

namespace {

const HttpHeaders xml_headers = {{"Content-Type", "text/xml"}};

std::string import_of(const std::string& remote_id) {
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST>"
           "<TYPE>Data</TYPE><ID>Vouchers</ID></HEADER><BODY><DESC><STATICVARIABLES>"
           "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES></DESC><DATA>"
           "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><VOUCHER VCHTYPE=\"Receipt\" ACTION=\"Create\">"
           "<DATE>20240401</DATE><VOUCHERTYPENAME>Receipt</VOUCHERTYPENAME><REMOTEID>" +
           remote_id +
           "</REMOTEID><ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME>"
           "<AMOUNT>100.00</AMOUNT></ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST>"
           "<LEDGERNAME>HDFC Bank</LEDGERNAME><AMOUNT>-100.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
           "</VOUCHER></TALLYMESSAGE></DATA></BODY></ENVELOPE>";
}

// Records the route of every attempt; the first relay attempt can run a step of the test
// (switching the fake from refusing to listening).
struct Routes {
    std::mutex mutex;
    std::vector<std::pair<Route, std::string>> seen;
    std::function<void()> on_first_relay;

    void install() {
        set_route_observer([this](Route route, const std::string& url) {
            std::function<void()> step;
            {
                const std::lock_guard lock(mutex);
                seen.emplace_back(route, url);
                if (route == Route::Relay && on_first_relay) {
                    step = std::move(on_first_relay);
                    on_first_relay = nullptr;
                }
            }
            if (step) {
                step();
            }
        });
    }
    std::vector<Route> take() {
        const std::lock_guard lock(mutex);
        std::vector<Route> routes;
        for (const auto& [route, url] : seen) {
            routes.push_back(route);
        }
        seen.clear();
        return routes;
    }
};

// One raw exchange with a loopback port: the whole answer until the peer closes.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++count;
    }
    return count;
}

bool process_alive(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace

class TestTallyTransport : public QObject {
    Q_OBJECT

private slots:
    void init() {
        static_cast<void>(routes_.take());
        routes_.install();
    }

    void cleanup() {
        set_route_observer(nullptr);
        LocalProxy::stop_all();
        LocalProxy::set_program({});
        _reset_proxy_state();
    }

    void direct_request_reaches_tally() {
        FakeTallyServer fake;
        fake.start();
        const HttpResponse reply = _request_with_fallback(
            tally_url(fake.host() + "//", fake.port()), import_of("d-1"), xml_headers, 5);
        QCOMPARE(reply.status, 200L);
        QVERIFY(reply.body.find("<CREATED>1</CREATED>") != std::string::npos);
        QCOMPARE(routes_.take(), std::vector<Route>{Route::Direct});
        QVERIFY(!proxy_switch_on());
        const auto requests = fake.requests();
        QCOMPARE(requests.size(), std::size_t{1});
        QCOMPARE(requests[0].header("Content-Type"), std::string("text/xml"));
        QCOMPARE(requests[0].header_count("Content-Length"), 1);
        QCOMPARE(fake.booked_count("d-1"), 1);
    }

    void refused_connection_goes_through_the_relay() {
        FakeTallyServer fake;
        fake.start_refusing();
        // The relay reaches Tally where the direct path did not: the fake opens in between.
        routes_.on_first_relay = [&fake] { fake.listen_now(); };
        const std::string url = fake.url();

        const HttpResponse first = _request_with_fallback(url, import_of("r-1"), xml_headers, 5);
        QCOMPARE(first.status, 200L);
        QVERIFY(first.body.find("<CREATED>1</CREATED>") != std::string::npos);
        QCOMPARE(routes_.take(), (std::vector<Route>{Route::Direct, Route::Relay}));
        QVERIFY(proxy_switch_on());
        const auto relay = LocalProxy::find(url);
        QVERIFY(relay != nullptr);
        QVERIFY(process_alive(relay->pid()));
        QCOMPARE(fake.requests().at(0).header_count("Content-Length"), 1);
        QCOMPARE(fake.requests().at(0).header("Content-Type"), std::string("text/xml"));

        // Straight to the relay while the switch is on.
        static_cast<void>(_request_with_fallback(url, import_of("r-2"), xml_headers, 5));
        QCOMPARE(routes_.take(), std::vector<Route>{Route::Relay});

        // Another target is tried directly and never reaches the first one's relay.
        const std::string other =
            "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port());
        QVERIFY_THROWS_EXCEPTION(TallyHttpError, static_cast<void>(_request_with_fallback(
                                                     other, import_of("r-3"), xml_headers, 2)));
        QCOMPARE(routes_.take(), (std::vector<Route>{Route::Direct, Route::Relay}));
        QVERIFY(LocalProxy::find(other) != nullptr);
        QVERIFY(LocalProxy::find(other)->port() != relay->port());
        QCOMPARE(fake.import_count("r-3"), 0);

        // After a reset the direct path comes first again.
        _reset_proxy_state();
        static_cast<void>(_request_with_fallback(url, import_of("r-4"), xml_headers, 5));
        QCOMPARE(routes_.take(), std::vector<Route>{Route::Direct});
        QCOMPARE(fake.booked_count("r-1") + fake.booked_count("r-2") + fake.booked_count("r-4"), 3);
    }

    void relay_failures_are_502_data() {
        QTest::addColumn<bool>("tally_listens");
        QTest::addColumn<int>("tally_status");
        QTest::addColumn<QString>("detail");
        QTest::newRow("tally answers 404") << true << 404 << "HTTP 404";
        QTest::newRow("tally answers 302, not followed") << true << 302 << "HTTP 302";
        QTest::newRow("tally unreachable") << false << 0 << "127.0.0.1";
    }
    void relay_failures_are_502() {
        QFETCH(bool, tally_listens);
        QFETCH(int, tally_status);
        QFETCH(QString, detail);
        FakeTallyServer fake;
        fake.start_refusing();
        if (tally_listens) {
            FakeTallyServer::Reply reply = FakeTallyServer::Reply::text(tally_status, "no");
            fake.set_reply(Kind::Import, reply);
            routes_.on_first_relay = [&fake] { fake.listen_now(); };
        }
        try {
            static_cast<void>(_request_with_fallback(fake.url(), import_of("f-1"), xml_headers, 3));
            QFAIL("no failure");
        } catch (const TallyHttpError& error) {
            QCOMPARE(error.status(), 502L);
            QVERIFY2(error.body().find(detail.toStdString()) != std::string::npos,
                     error.body().c_str());
            QVERIFY(std::string(error.what()).find("502") != std::string::npos);
        }
        QVERIFY(proxy_switch_on());
    }

    // A request that reached Tally is never sent again: its answer may be lost after booking.
    void failure_after_the_request_was_sent_is_not_resent_data() {
        QTest::addColumn<FakeTallyServer::Reply>("reply");
        QTest::addColumn<int>("timeout_seconds");
        QTest::newRow("no answer within the time-out") << FakeTallyServer::Reply::silent() << 1;
        QTest::newRow("connection dropped") << FakeTallyServer::Reply::dropped() << 5;
        QTest::newRow("time-out below one second counts as one")
            << FakeTallyServer::Reply::silent() << 0;
    }
    void failure_after_the_request_was_sent_is_not_resent() {
        QFETCH(FakeTallyServer::Reply, reply);
        QFETCH(int, timeout_seconds);
        FakeTallyServer fake;
        fake.set_reply(Kind::Import, reply);
        fake.start();
        QElapsedTimer timer;
        timer.start();
        QVERIFY_THROWS_EXCEPTION(
            HttpError, static_cast<void>(_request_with_fallback(fake.url(), import_of("t-1"),
                                                                xml_headers, timeout_seconds)));
        QVERIFY(timer.elapsed() >= (reply.silence ? 900 : 0));
        QCOMPARE(fake.import_count("t-1"), 1);
        QCOMPARE(fake.booked_count("t-1"), 1);
        QCOMPARE(routes_.take(), std::vector<Route>{Route::Direct});
        QVERIFY(!proxy_switch_on());
        QVERIFY(LocalProxy::find(fake.url()) == nullptr);
    }

    // A peer that keeps connections open and drops the second request without an answer: the
    // request, which may have been booked, fails and is not sent again on a new connection.
    void request_is_never_resent_on_a_kept_connection() {
        fakes::FakeCloudService peer;
        peer.start();
        std::atomic<int> seen{0};
        peer.set_handler(fakes::CloudEndpoint::Other, [&seen](const fakes::RecordedRequest&) {
            fakes::FakeResponse response =
                fakes::FakeResponse::raw(200, "<ENVELOPE><CREATED>1</CREATED></ENVELOPE>",
                                         "text/xml");
            response.drop_connection = ++seen > 1;
            return response;
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
        const HttpResponse first = _request_with_fallback(url, import_of("k-1"), xml_headers, 5);
        QCOMPARE(first.status, 200L);
        QVERIFY_THROWS_EXCEPTION(HttpError, static_cast<void>(_request_with_fallback(
                                                url, import_of("k-2"), xml_headers, 5)));
        QCOMPARE(peer.request_count(), std::size_t{2});
        QCOMPARE(routes_.take(), (std::vector<Route>{Route::Direct, Route::Direct}));
        QVERIFY(!proxy_switch_on());
    }

    // A reply above 64 MiB is cut off while it arrives, straight from Tally and through the
    // relay, with the same texts as before; neither side reads far past the limit.
    void reply_above_the_limit_is_cut_off_data() {
        QTest::addColumn<int>("framing");
        QTest::addColumn<bool>("relayed");
        const int length = static_cast<int>(fakes::HugeReplyServer::Framing::ContentLength);
        const int chunked = static_cast<int>(fakes::HugeReplyServer::Framing::Chunked);
        QTest::newRow("direct, announced") << length << false;
        QTest::newRow("direct, chunked") << chunked << false;
        QTest::newRow("relayed, announced") << length << true;
        QTest::newRow("relayed, chunked") << chunked << true;
    }
    void reply_above_the_limit_is_cut_off() {
        QFETCH(int, framing);
        QFETCH(bool, relayed);
        constexpr std::uint64_t mib = 1024 * 1024;
        fakes::HugeReplyServer tally(256 * mib, static_cast<fakes::HugeReplyServer::Framing>(framing));
        const std::string url = tally.url();
        if (relayed) {
            // The switch goes on after a connection that never opened; the huge peer's relay is
            // then used for it.
            static_cast<void>(LocalProxy::get(url));
            const std::string closed =
                "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port());
            QVERIFY_THROWS_EXCEPTION(TallyHttpError, static_cast<void>(_request_with_fallback(
                                                         closed, "<ENVELOPE/>", xml_headers, 2)));
            QVERIFY(proxy_switch_on());
            static_cast<void>(routes_.take());
            try {
                static_cast<void>(_request_with_fallback(url, import_of("b-1"), xml_headers, 10));
                QFAIL("the reply was read");
            } catch (const TallyHttpError& error) {
                QCOMPARE(error.status(), 502L);
                QCOMPARE(std::string(error.what()),
                         "HTTP 502 Bad Gateway for url: " + url +
                             " (through the local relay): Tally reply is larger than 64 MiB");
            }
            QCOMPARE(routes_.take(), std::vector<Route>{Route::Relay});
        } else {
            try {
                static_cast<void>(_request_with_fallback(url, import_of("b-1"), xml_headers, 10));
                QFAIL("the reply was read");
            } catch (const InvalidData& error) {
                QCOMPARE(std::string(error.what()),
                         "Tally reply from " + url + " is larger than 64 MiB");
            }
            QVERIFY(!proxy_switch_on());
        }
        QCOMPARE(tally.request_count(), 1);
        tally.stop();
        // What was read, plus what the sockets' buffers hold.
        QVERIFY2(tally.body_bytes_sent() < 96 * mib,
                 qPrintable(QStringLiteral("%1 bytes went out").arg(tally.body_bytes_sent())));
    }

    void error_status_fails_without_fallback() {
        FakeTallyServer fake;
        fake.set_reply(Kind::Import, FakeTallyServer::Reply::text(500, "broken"));
        fake.start();
        try {
            static_cast<void>(_request_with_fallback(fake.url(), import_of("e-1"), xml_headers, 5));
            QFAIL("no failure");
        } catch (const TallyHttpError& error) {
            QCOMPARE(error.status(), 500L);
            QCOMPARE(error.body(), std::string("broken"));
        }
        QVERIFY(!proxy_switch_on());
        QCOMPARE(fake.import_count("e-1"), 1);
    }

    // The shared client's own failure texts, classified as the fallback needs them.
    void never_opened_connections_are_told_from_stalled_replies() {
        fakes::StalledListener stalled("127.0.0.1");
        FakeTallyServer silent;
        silent.set_reply(Kind::Other, FakeTallyServer::Reply::silent());
        silent.start();
        const auto failure_of = [](const std::string& url) -> std::optional<HttpError> {
            HttpRequest request;
            request.method = "POST";
            request.url = url;
            request.body = "<ENVELOPE/>";
            request.timeout = std::chrono::seconds(1);
            request.bypass_proxy = true;
            try {
                static_cast<void>(http_perform(request));
            } catch (const HttpError& error) {
                return error;
            }
            return std::nullopt;
        };
        const auto refused =
            failure_of("http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()));
        const auto connect_timeout =
            failure_of("http://127.0.0.1:" + std::to_string(stalled.port()));
        const auto reply_timeout = failure_of(silent.url());
        QVERIFY(refused && connect_timeout && reply_timeout);
        QVERIFY2(connection_never_opened(*refused), refused->what());
        QVERIFY2(connection_never_opened(*connect_timeout), connect_timeout->what());
        QVERIFY2(!connection_never_opened(*reply_timeout), reply_timeout->what());
    }

    void unusable_addresses_are_refused_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("message");
        QTest::newRow("no scheme") << "127.0.0.1" << 9000 << "http:// or https://";
        QTest::newRow("user and password")
            << "http://admin:secret@127.0.0.1" << 9000 << "user name or password";
        QTest::newRow("path") << "http://127.0.0.1/tally" << 9000 << "path";
        QTest::newRow("own port") << "http://127.0.0.1:9000" << 9000 << "port";
        QTest::newRow("empty name") << "http://" << 9000 << "a host";
        QTest::newRow("empty name, slash kept") << "http:///" << 9000 << "a host";
        QTest::newRow("space inside") << "http://tally server" << 9000 << "characters";
        QTest::newRow("port 0") << "http://127.0.0.1" << 0 << "between 1 and 65535";
        QTest::newRow("port 65536") << "http://127.0.0.1" << 65536 << "between 1 and 65535";
    }
    void unusable_addresses_are_refused() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, message);
        try {
            static_cast<void>(_request_with_fallback(tally_url(host.toStdString(), port),
                                                     "<ENVELOPE/>", xml_headers, 1));
            QFAIL("accepted");
        } catch (const InvalidArgument& error) {
            const std::string text = error.what();
            QVERIFY2(text.find(message.toStdString()) != std::string::npos, error.what());
            QVERIFY(text.find("secret") == std::string::npos);
        }
        QVERIFY(routes_.take().empty());
    }

    void address_rule() {
        QCOMPARE(tally_url(" http://192.168.1.5// ", 9000), std::string("http://192.168.1.5:9000"));
        QVERIFY(!tally_host_problem("https://tally.example.lan/"));
        QVERIFY(!tally_host_problem("HTTP://192.168.1.5"));
        QVERIFY(!tally_host_problem("http://[::1]"));
        QVERIFY(tally_host_problem("http://[::1]:9000"));
        QCOMPARE(whole_seconds(3.0), 3);
        QCOMPARE(whole_seconds(2.9), 2);
        QCOMPARE(whole_seconds(0.4), 1);
        QCOMPARE(_truncate_for_log(""), std::string());
        QCOMPARE(_truncate_for_log("abcdef", 3), std::string("abc… [truncated, total 6 chars]"));
        QCOMPARE(_truncate_for_log("abc", 3), std::string("abc"));
    }

    void relay_refuses_what_it_must_not_forward_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("status");
        QTest::newRow("absolute target")
            << "POST http://10.0.0.1/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
            << " 400 ";
        QTest::newRow("authority-like path")
            << "POST //10.0.0.1/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
            << " 400 ";
        QTest::newRow("two different lengths")
            << "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"
            << " 400 ";
        QTest::newRow("chunked body")
            << "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
            << " 400 ";
        QTest::newRow("body above 64 MiB") << "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"
                                           << " 413 ";
        QTest::newRow("other method") << "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                                      << " 405 ";
    }
    void relay_refuses_what_it_must_not_forward() {
        QFETCH(QString, request);
        QFETCH(QString, status);
        FakeTallyServer fake;
        fake.start();
        const auto relay = LocalProxy::get(fake.url());
        const std::string answer = raw_exchange(relay->port(), request.toStdString());
        QVERIFY2(answer.rfind("HTTP/1.0" + status.toStdString(), 0) == 0, answer.c_str());
        QCOMPARE(fake.request_count(), std::size_t{0});
    }

    void relay_forwards_without_hop_by_hop_headers() {
        FakeTallyServer fake;
        fake.start();
        const auto relay = LocalProxy::get(fake.url());
        const std::string body = import_of("h-1");
        const std::string answer = raw_exchange(
            relay->port(),
            "POST /import?x=1 HTTP/1.1\r\nHost: somewhere\r\nContent-Type: text/xml\r\n"
            "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
            "Upgrade: h2c\r\nX-Kept: yes\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
        QVERIFY2(answer.rfind("HTTP/1.0 200 ", 0) == 0, answer.c_str());
        QCOMPARE(count_of(answer, "Content-Length:"), 1);
        QVERIFY(answer.find("<CREATED>1</CREATED>") != std::string::npos);
        const auto requests = fake.requests();
        QCOMPARE(requests.size(), std::size_t{1});
        const auto& seen = requests[0];
        QCOMPARE(seen.path, std::string("/import"));
        QCOMPARE(seen.body, body);
        QCOMPARE(seen.header("X-Kept"), std::string("yes"));
        QCOMPARE(seen.header_count("Content-Length"), 1);
        QCOMPARE(seen.header_count("X-Hop"), 0);
        QCOMPARE(seen.header_count("Keep-Alive"), 0);
        QCOMPARE(seen.header_count("Upgrade"), 0);
        QVERIFY(seen.header("Host") != "somewhere");
    }

    void relay_gives_up_on_a_slow_client() {
        QProcess relay;
        relay.start(QString::fromStdString(LocalProxy::program()),
                    {QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--client-timeout-ms"),
                     QStringLiteral("300")});
        QVERIFY(relay.waitForReadyRead(5000));
        const auto port = static_cast<std::uint16_t>(relay.readLine().trimmed().toInt());
        QVERIFY(port > 0);
        QElapsedTimer timer;
        timer.start();
        const std::string answer = raw_exchange(port, "POST / HTTP/1.1\r\nContent-Le");
        QVERIFY(answer.empty());
        QVERIFY(timer.elapsed() < 5000);
        // It ends when its parent's end of standard input closes.
        relay.closeWriteChannel();
        QVERIFY(relay.waitForFinished(5000));
    }

    void relay_is_ended_by_its_id() {
        FakeTallyServer fake;
        fake.start();
        const auto relay = LocalProxy::get(fake.url());
        const long pid = relay->pid();
        QVERIFY(process_alive(pid));
        QCOMPARE(LocalProxy::get(fake.url()).get(), relay.get());
        relay->stop();
        QVERIFY(!process_alive(pid));
        QVERIFY(LocalProxy::find(fake.url()) == nullptr);
        // A stopped relay is replaced on the next use.
        const auto next = LocalProxy::get(fake.url());
        QVERIFY(next.get() != relay.get());
        QVERIFY(process_alive(next->pid()));
    }

    void relay_that_does_not_start_registers_nothing_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("never reports a port") << "/bin/true";
        QTest::newRow("missing program") << "/nonexistent/scrivara_tally_relay";
    }
    void relay_that_does_not_start_registers_nothing() {
        QFETCH(QString, program);
        LocalProxy::set_program(program.toStdString());
        const std::string url =
            "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port());
        QVERIFY_THROWS_EXCEPTION(RelayError, static_cast<void>(_request_with_fallback(
                                                 url, "<ENVELOPE/>", xml_headers, 1)));
        QVERIFY(proxy_switch_on());
        QVERIFY(LocalProxy::find(url) == nullptr);
    }

private:
    Routes routes_;
};

QTEST_GUILESS_MAIN(TestTallyTransport)
#include "test_tally_transport.moc"
