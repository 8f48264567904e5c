#include "api/http_client.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/huge_reply_server.h"
#include "fakes/support.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace scrivara;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;
using fakes::FakeResponse;
using fakes::HugeReplyServer;
using fakes::RecordedRequest;
using test_support::closed_loopback_port;

namespace {

// Peak resident memory of this process, in KiB.
long peak_rss_kib() {
    // VmHWM is the kernel's high-water mark, so it does not drop when memory is freed. The
    // difference between two readings therefore shows a temporary buffer too, provided it pushed
    // the process above its earlier peak.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Dropping the six characters of the label leaves padding, a number and a unit; stol
            // skips the leading blanks and stops at the unit.
            return std::stol(line.substr(6));
        }
    }
    // Without the line, as where /proc is absent, both readings are 0 and a comparison of them
    // sees no growth.
    return 0;
}

// Five seconds bounds a test whose peer fails to answer; the tests that measure time-outs replace
// this value.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds(5000);
    return request;
}

// Runs body on a thread of its own, which starts with no HTTP handle and no open connection.
void on_new_thread(const std::function<void()>& body) {
    std::thread thread(body);
    thread.join();
}

// A peer answering by path: /echo/{token} echoes the token, its headers and body; /silent
// never answers; /drop closes without an answer; /status/{code} answers that status.
void serve_by_path(FakeCloudService& service) {
    service.set_handler(CloudEndpoint::Other, [](const RecordedRequest& request) {
        if (request.path == "/silent") {
            return FakeResponse::silence();
        }
        FakeResponse response;
        if (request.path == "/drop") {
            response.drop_connection = true;
            return response;
        }
        if (request.path.rfind("/status/", 0) == 0) {
            response.status = std::stoi(request.path.substr(8));
        }
        response.body = {{"path", request.path},
                         {"method", request.method},
                         {"body", request.body},
                         {"secret", request.header("X-Secret")}};
        return response;
    });
}

// The outcome of one request as plain data, for checks after the thread that made it.
struct Outcome {
    long status = 0;
    std::string body;
    std::string error;
};

Outcome attempt(const HttpRequest& request) {
    Outcome outcome;
    try {
        const HttpResponse response = http_perform(request);
        outcome.status = response.status;
        outcome.body = response.body;
    } catch (const HttpError& e) {
        outcome.error = e.what();
    }
    return outcome;
}

} // namespace

class TestHttpClient : public QObject {
    Q_OBJECT

private slots:
    // Runs once before all tests, so the global HTTP setup is done before the first http_perform
    // call.
    void initTestCase() {
        http_global_init();
        service_.start();
        // Any other path answers what the path asks for: /status/{code}.
        service_.set_handler(CloudEndpoint::Other, [](const RecordedRequest& request) {
            FakeResponse response;
            const std::string prefix = "/status/";
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            // "/status/404" leaves "404" and answers 404, while "/echo" and "/upload" answer 200.
            response.status = request.path.rfind(prefix, 0) == 0
                                  ? std::stoi(request.path.substr(prefix.size()))
                                  : 200;
            response.body = {{"method", request.method}, {"body", request.body}};
            // Echoing X-Test back as X-Echo lets one exchange prove that a request header went out
            // and that a response header came in.
            response.headers = {{"X-Echo", request.header("X-Test")}, {"Set-Cookie", "a=1"}};
            return response;
        });
    }

    void cleanupTestCase() { service_.stop(); }

    void statuses_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("reason");
        QTest::newRow("200") << 200 << true << "OK";
        QTest::newRow("204 has no body") << 204 << true << "No Content";
        // Only 2xx rows expect ok(): a redirect counts as not ok even though the exchange itself
        // succeeded, and http_perform returns it like a 404 or 500 instead of throwing.
        QTest::newRow("302 is returned, not followed") << 302 << false << "Found";
        QTest::newRow("404") << 404 << false << "Not Found";
        QTest::newRow("500") << 500 << false << "Internal Server Error";
    }

    void statuses() {
        QFETCH(int, status);
        QFETCH(bool, ok);
        QFETCH(QString, reason);
        HttpRequest request = get(service_.base_url() + "/status/" + std::to_string(status));
        request.headers = {{"X-Test", "ping"}};
        const HttpResponse response = http_perform(request);
        QCOMPARE(response.status, status);
        QCOMPARE(response.ok(), ok);
        QCOMPARE(QString::fromStdString(response.reason), reason);
        // The two lookups use a different case from the names the service sent, X-Echo and
        // Set-Cookie, because HTTP header names are case-insensitive. A missing header reads as an
        // empty string.
        QCOMPARE(response.header("x-echo"), std::string("ping"));
        QCOMPARE(response.header("SET-COOKIE"), std::string("a=1"));
        QCOMPARE(response.header("X-Missing"), std::string());
        // The handler sets a JSON body for every status, but a 204 response carries none by
        // definition, so this row alone must come back empty.
        QCOMPARE(response.body.empty(), status == 204);
    }

    void methods_and_bodies_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("body");
        QTest::newRow("GET") << "GET"
                             << "";
        QTest::newRow("POST with body") << "POST"
                                        << R"({"a": 1})";
        QTest::newRow("POST without body") << "POST"
                                           << "";
        QTest::newRow("DELETE") << "DELETE"
                                << "";
        QTest::newRow("OPTIONS") << "OPTIONS"
                                 << "";
    }

    void methods_and_bodies() {
        QFETCH(QString, method);
        QFETCH(QString, body);
        // Without this, recorded[0] could be a request from an earlier row or test and the count
        // of 1 below would fail.
        service_.clear_requests();
        HttpRequest request = get(service_.base_url() + "/echo");
        request.method = method.toStdString();
        request.body = body.toStdString();
        const HttpResponse response = http_perform(request);
        QCOMPARE(response.status, 200L);
        const auto recorded = service_.requests();
        QCOMPARE(recorded.size(), std::size_t{1});
        QCOMPARE(QString::fromStdString(recorded[0].method), method);
        QCOMPARE(QString::fromStdString(recorded[0].body), body);
        // libcurl can add "Expect: 100-continue" by itself and then hold the body back while it
        // waits for an interim reply; the client must not send that header.
        QVERIFY(!recorded[0].has_header("Expect"));
    }

    void multipart_upload_streams_from_disk() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("big.bin"));
        constexpr qint64 size = 64LL * 1024 * 1024;
        // The digest grows block by block as the file is written, so the test itself never needs
        // the whole 64 MiB in memory to know the expected value.
        QCryptographicHash sha(QCryptographicHash::Sha256);
        {
            // The inner scope destroys the QFile, and so flushes and closes it, before the upload
            // opens the same path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (qint64 written = 0; written < size; written += block.size()) {
                // fillRange counts 32-bit values, not bytes: a block of 1048576 bytes takes 262144
                // of them. 64 such blocks make up the file.
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                                      block.size() / 4);
                file.write(block);
                sha.addData(block);
            }
        }
        service_.clear_requests();
        // Taken after the file is generated, so the 1 MiB block and the other setup are already
        // part of the baseline.
        const long rss_before = peak_rss_kib();

        HttpRequest request = get(service_.base_url() + "/upload");
        request.method = "POST";
        request.headers = {{"Content-Type", "application/json"}}; // must yield to multipart
        // A file part leaves the second value empty and gives a path, a file name to announce and
        // a content type; a text part gives its value second and leaves the rest empty. The
        // announced name differs from big.bin on disk, which shows that the local name is not what
        // gets sent.
        request.multipart = {{"file", "", path.toStdString(), "Scan 01.PDF", "application/pdf"},
                             {"note", "text value", "", "", ""}};
        const HttpResponse response = http_perform(request);
        QCOMPARE(response.status, 200L);

        const auto recorded = service_.requests();
        QCOMPARE(recorded.size(), std::size_t{1});
        // The boundary has to be in the header for the receiver to split the parts, so the
        // caller's application/json would make the body unreadable. Only the start is compared
        // because the boundary itself varies.
        QVERIFY(recorded[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0) == 0);
        QCOMPARE(recorded[0].files.size(), std::size_t{1});
        const auto& upload = recorded[0].files[0];
        QCOMPARE(upload.field, std::string("file"));
        QCOMPARE(upload.file_name, std::string("Scan 01.PDF"));
        QCOMPARE(upload.content_type, std::string("application/pdf"));
        QCOMPARE(upload.size, static_cast<std::uint64_t>(size));
        QCOMPARE(upload.sha256, sha.result().toHex().toStdString());
        QCOMPARE(recorded[0].field("note"), std::optional<std::string>("text value"));
        // Neither side held the file in memory.
        QVERIFY2(
            peak_rss_kib() - rss_before < 32 * 1024,
            qPrintable(QStringLiteral("peak RSS grew by %1 KiB").arg(peak_rss_kib() - rss_before)));
    }

    // The file is checked before any request goes out: the call throws, and the service's count
    // stays at 0 rather than showing a truncated upload.
    void unreadable_upload_file_fails_before_sending() {
        service_.clear_requests();
        HttpRequest request = get(service_.base_url() + "/upload");
        request.method = "POST";
        request.multipart = {{"file", "", "/nonexistent/file.pdf", "file.pdf", "application/pdf"}};
        QVERIFY_THROWS_EXCEPTION(HttpError, static_cast<void>(http_perform(request)));
        QCOMPARE(service_.request_count(), std::size_t{0});
    }

    void redirect_is_not_followed() {
        // Declared before origin, so it is destroyed after it; origin's handler holds a reference
        // to this object.
        FakeCloudService target;
        target.start();
        FakeCloudService origin;
        origin.start();
        origin.set_handler(CloudEndpoint::Other, [&target](const RecordedRequest&) {
            FakeResponse response = FakeResponse::json(307, {{"detail", "moved"}});
            response.headers = {{"Location", target.base_url() + "/stolen"}};
            return response;
        });
        HttpRequest request = get(origin.base_url() + "/start");
        // A client that followed the redirect would carry this header along to another server. The
        // target's count of 0 proves that nothing was sent there, and the caller still gets the
        // 307 and its Location to decide for itself.
        request.headers = {{"X-API-Key", "secret"}};
        const HttpResponse response = http_perform(request);
        QCOMPARE(response.status, 307L);
        QCOMPARE(response.header("Location"), target.base_url() + "/stolen");
        QCOMPARE(target.request_count(), std::size_t{0});
    }

    void transport_failures_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("kind");
        // The kinds travel as int so that the data table needs no special column type; the test
        // casts e.kind() the same way before comparing.
        QTest::newRow("closed port")
            << QStringLiteral("http://127.0.0.1:%1/").arg(closed_loopback_port())
            << static_cast<int>(HttpError::Kind::Connect);
        QTest::newRow("ftp refused")
            << "ftp://127.0.0.1/" << static_cast<int>(HttpError::Kind::Other);
        QTest::newRow("file refused")
            << "file:///etc/hostname" << static_cast<int>(HttpError::Kind::Other);
    }

    void transport_failures() {
        QFETCH(QString, url);
        QFETCH(int, kind);
        try {
            static_cast<void>(http_perform(get(url.toStdString())));
            QFAIL("no failure");
        } catch (const HttpError& e) {
            QCOMPARE(static_cast<int>(e.kind()), kind);
            // In none of these rows does a connection open: the port has no listener, and the ftp
            // and file schemes are turned down.
            QVERIFY(!e.connection_opened());
            QVERIFY(std::string(e.what()).size() > 5);
        }
    }

    // Each wait ends at its limit, whatever was sent before it: libcurl's low-speed check
    // used to start its clock late after a request body.
    void silent_peer_times_out_at_the_limit_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("upload");
        QTest::newRow("GET") << "GET" << false;
        QTest::newRow("DELETE") << "DELETE" << false;
        QTest::newRow("POST with a JSON body") << "POST" << false;
        QTest::newRow("multipart upload") << "POST" << true;
    }

    void silent_peer_times_out_at_the_limit() {
        QFETCH(QString, method);
        QFETCH(bool, upload);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("scan.pdf"));
        QVERIFY(test_support::write_file(path, QByteArray(200 * 1024, 'x')));

        // This peer accepts the connection and then never answers, so the wait that runs out is
        // the one for a response. That is why connection_opened() must be true below.
        FakeCloudService silent;
        silent.start();
        silent.set_response(CloudEndpoint::Other, FakeResponse::silence());
        HttpRequest request = get(silent.base_url() + "/never");
        request.method = method.toStdString();
        request.headers = {{"Content-Type", "application/json"}};
        // The upload flag is tested first because the multipart row also uses POST and would
        // otherwise get the JSON body. GET and DELETE match neither branch and send no body.
        if (upload) {
            request.multipart = {{"file", "", path.toStdString(), "scan.pdf", "application/pdf"},
                                 {"file_types_content", std::string(4096, 'c'), "", "", ""}};
        } else if (method == QStringLiteral("POST")) {
            request.body = "{\"file_hashes\": [\"" + std::string(64, 'a') + "\"]}";
        }
        constexpr int limit_ms = 1500;
        request.timeout = std::chrono::milliseconds(limit_ms);
        QElapsedTimer timer;
        timer.start();
        try {
            static_cast<void>(http_perform(request));
            QFAIL("no time-out");
        } catch (const HttpError& e) {
            QCOMPARE(e.kind(), HttpError::Kind::Timeout);
            QVERIFY(e.connection_opened());
            QVERIFY2(std::string(e.what()).starts_with("Timeout was reached"), e.what());
        }
        const qint64 waited = timer.elapsed();
        // With a limit of 1500 ms the accepted span is 1450 up to but not including 2500. The
        // lower bound catches a request given up early, the upper one a clock that starts only
        // after the body is sent.
        QVERIFY2(waited >= limit_ms - 50 && waited < limit_ms + 1000,
                 qPrintable(QStringLiteral("waited %1 ms").arg(waited)));
    }

    // A peer whose accept queue is full never completes the handshake: the connect
    // time-out, told apart from a wait after sending.
    void connection_that_never_opens_times_out() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(listener >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        // The port was left at 0, so bind lets the kernel choose a free one; getsockname writes
        // the chosen port into address for the fillers and the URL below.
        socklen_t length = sizeof address;
        QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        QVERIFY(::listen(listener, 0) == 0);
        std::vector<int> fillers;
        // With a backlog of 0 the kernel still queues a connection or so, hence several fillers.
        // They are non-blocking because connect would otherwise hang on the first one that finds
        // the queue full.
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            static_cast<void>(
                ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address));
            fillers.push_back(filler);
        }
        // Gives the fillers' handshakes time to finish, so that the queue is full before the
        // measured request starts.
        QTest::qWait(200);

        HttpRequest request =
            get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
        request.timeout = std::chrono::milliseconds(1000);
        QElapsedTimer timer;
        timer.start();
        // Stays false if the request returns normally, so a connection that unexpectedly succeeds
        // fails the check after the sockets are closed.
        bool timed_out = false;
        try {
            static_cast<void>(http_perform(request));
        } catch (const HttpError& e) {
            timed_out = e.kind() == HttpError::Kind::Timeout;
            QVERIFY(!e.connection_opened());
        }
        const qint64 waited = timer.elapsed();
        // The fillers must stay open until the request has ended, or the queue could drain and let
        // it in.
        for (const int filler : fillers) {
            ::close(filler);
        }
        ::close(listener);
        QVERIFY(timed_out);
        QVERIFY2(waited >= 950 && waited < 2000,
                 qPrintable(QStringLiteral("waited %1 ms").arg(waited)));
    }

    void proxy_bypass() {
        // A proxy that refuses every connection: only a bypassing request gets through.
        const QByteArray saved = qgetenv("http_proxy");
        qputenv("http_proxy",
                QStringLiteral("http://127.0.0.1:%1").arg(closed_loopback_port()).toUtf8());
        // An inherited no_proxy might exempt the loopback address, and the first request would
        // then succeed without testing anything.
        qunsetenv("no_proxy");
        HttpRequest request = get(service_.base_url() + "/status/200");
        // The failure proves that the variable takes effect; without it, the success of the
        // bypassing request would say nothing.
        QVERIFY_THROWS_EXCEPTION(HttpError, static_cast<void>(http_perform(request)));
        request.bypass_proxy = true;
        const HttpResponse response = http_perform(request);
        // The environment belongs to the whole process, so it is put back before the last
        // comparison, which returns from the test when it fails. A variable that was empty is
        // treated like one that was unset.
        if (saved.isEmpty()) {
            qunsetenv("http_proxy");
        } else {
            qputenv("http_proxy", saved);
        }
        QCOMPARE(response.status, 200L);
    }

    // Reading stops at the limit, whether the reply announces its length or is chunked: no
    // more than the limit is held, and an announced length above it is refused unread.
    void reply_is_capped_while_it_arrives_data() {
        QTest::addColumn<int>("framing");
        QTest::addColumn<qint64>("body_bytes");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<qint64>("max_sent");
        constexpr qint64 mib = 1024 * 1024;
        const int length = static_cast<int>(HugeReplyServer::Framing::ContentLength);
        const int chunked = static_cast<int>(HugeReplyServer::Framing::Chunked);
        QTest::newRow("length at the limit") << length << mib << mib << true << mib;
        QTest::newRow("length one above") << length << mib + 1 << mib << false << mib + 1;
        QTest::newRow("chunked at the limit") << chunked << mib << mib << true << mib;
        QTest::newRow("chunked one above") << chunked << mib + 1 << mib << false << mib + 1;
        // Sent: what the client read plus what the sockets' buffers hold.
        QTest::newRow("256 MiB announced, default limit")
            << length << 256 * mib << qint64{0} << false << 32 * mib;
        QTest::newRow("256 MiB chunked, default limit")
            << chunked << 256 * mib << qint64{0} << false << 96 * mib;
    }

    void reply_is_capped_while_it_arrives() {
        QFETCH(int, framing);
        QFETCH(qint64, body_bytes);
        QFETCH(qint64, limit);
        QFETCH(bool, accepted);
        QFETCH(qint64, max_sent);
        HugeReplyServer server(static_cast<std::uint64_t>(body_bytes),
                               static_cast<HugeReplyServer::Framing>(framing));
        HttpRequest request = get(server.url() + "/big");
        if (limit > 0) {
            request.max_reply_bytes = static_cast<std::size_t>(limit);
        }
        const std::string limit_text = limit > 0 ? "1 MiB" : "64 MiB";
        try {
            const HttpResponse response = http_perform(request);
            QVERIFY2(accepted, "a reply above the limit was read");
            QCOMPARE(static_cast<qint64>(response.body.size()), body_bytes);
        } catch (const HttpReplyTooLarge& e) {
            QVERIFY2(!accepted, e.what());
            QCOMPARE(std::string(e.what()), "The reply is larger than " + limit_text);
            QCOMPARE(e.kind(), HttpError::Kind::Other);
            QVERIFY(e.connection_opened());
        }
        server.stop();
        QVERIFY2(static_cast<qint64>(server.body_bytes_sent()) <= max_sent,
                 qPrintable(QStringLiteral("the peer got %1 bytes out").arg(server.body_bytes_sent())));
    }

    // One thread's requests to one peer share a connection, and nothing of one request (its
    // method, headers, body or parts) reaches the next.
    void consecutive_requests_reuse_one_connection() {
        FakeCloudService peer;
        peer.start();
        serve_by_path(peer);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("scan.pdf"));
        QVERIFY(test_support::write_file(path, QByteArray(4096, 'p')));
        std::vector<Outcome> outcomes;
        on_new_thread([&] {
            HttpRequest post = get(peer.base_url() + "/echo/1");
            post.method = "POST";
            post.headers = {{"X-Secret", "s3cret"}, {"Content-Type", "application/json"}};
            post.body = R"({"a": 1})";
            outcomes.push_back(attempt(post));
            outcomes.push_back(attempt(get(peer.base_url() + "/echo/2")));
            HttpRequest upload = get(peer.base_url() + "/echo/3");
            upload.method = "POST";
            upload.multipart = {{"file", "", path.toStdString(), "scan.pdf", "application/pdf"}};
            outcomes.push_back(attempt(upload));
            HttpRequest removal = get(peer.base_url() + "/echo/4");
            removal.method = "DELETE";
            outcomes.push_back(attempt(removal));
            outcomes.push_back(attempt(get(peer.base_url() + "/echo/5")));
        });
        QCOMPARE(outcomes.size(), std::size_t{5});
        for (const Outcome& outcome : outcomes) {
            QVERIFY2(outcome.error.empty(), outcome.error.c_str());
            QCOMPARE(outcome.status, 200L);
        }
        QCOMPARE(peer.accepted_connections(), 1);
        const auto recorded = peer.requests();
        QCOMPARE(recorded.size(), std::size_t{5});
        QCOMPARE(recorded[0].header("X-Secret"), std::string("s3cret"));
        QCOMPARE(recorded[0].body, std::string(R"({"a": 1})"));
        for (std::size_t i = 1; i < recorded.size(); ++i) {
            QVERIFY2(!recorded[i].has_header("X-Secret"), recorded[i].path.c_str());
        }
        QCOMPARE(recorded[1].method, std::string("GET"));
        QVERIFY(recorded[1].body.empty() && recorded[1].body_size == 0);
        QCOMPARE(recorded[2].files.size(), std::size_t{1});
        QCOMPARE(recorded[3].method, std::string("DELETE"));
        QCOMPARE(recorded[3].body_size, std::uint64_t{0});
        QVERIFY(!recorded[3].has_header("Content-Type"));
        QCOMPARE(recorded[4].method, std::string("GET"));
        QCOMPARE(recorded[4].body_size, std::uint64_t{0});
    }

    // A request that failed leaves the thread's handle as good as new: the next request gets
    // its own answer, its own time-out and none of the failed one's headers.
    void failed_request_does_not_poison_the_next_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("time-out") << "/silent";
        QTest::newRow("dropped connection") << "/drop";
        QTest::newRow("error status") << "/status/500";
        QTest::newRow("reply above its limit") << "limit";
        QTest::newRow("refused connection") << "refused";
        QTest::newRow("unusable url") << "ftp";
    }

    void failed_request_does_not_poison_the_next() {
        QFETCH(QString, failure);
        FakeCloudService peer;
        peer.start();
        serve_by_path(peer);
        Outcome failed;
        Outcome next;
        Outcome last;
        qint64 next_ms = 0;
        on_new_thread([&] {
            static_cast<void>(attempt(get(peer.base_url() + "/echo/warm")));
            HttpRequest bad = get(peer.base_url() + failure.toStdString());
            if (failure == QStringLiteral("limit")) {
                bad = get(peer.base_url() + "/echo/big");
                bad.max_reply_bytes = 16;
            } else if (failure == QStringLiteral("refused")) {
                bad = get("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/x");
            } else if (failure == QStringLiteral("ftp")) {
                bad = get("ftp://127.0.0.1/x");
            }
            bad.method = "POST";
            bad.body = "failing body";
            bad.headers = {{"X-Secret", "s3cret"}};
            bad.timeout = std::chrono::milliseconds(500);
            failed = attempt(bad);
            // The next request's own limit and time-out hold, not the failed one's.
            HttpRequest good = get(peer.base_url() + "/echo/next");
            QElapsedTimer timer;
            timer.start();
            next = attempt(good);
            next_ms = timer.elapsed();
            HttpRequest silent = get(peer.base_url() + "/silent");
            silent.timeout = std::chrono::milliseconds(300);
            static_cast<void>(attempt(silent));
            last = attempt(get(peer.base_url() + "/echo/last"));
        });
        QVERIFY2(!failed.error.empty() || failed.status == 500, "the failure did not fail");
        for (const Outcome* outcome : {&next, &last}) {
            QVERIFY2(outcome->error.empty(), outcome->error.c_str());
            QCOMPARE(outcome->status, 200L);
            const Json body = Json::parse(outcome->body);
            QCOMPARE(body.at("method").get<std::string>(), std::string("GET"));
            QCOMPARE(body.at("body").get<std::string>(), std::string());
            QCOMPARE(body.at("secret").get<std::string>(), std::string());
        }
        QCOMPARE(Json::parse(next.body).at("path").get<std::string>(), std::string("/echo/next"));
        QCOMPARE(Json::parse(last.body).at("path").get<std::string>(), std::string("/echo/last"));
        QVERIFY2(next_ms < 3000, qPrintable(QStringLiteral("next took %1 ms").arg(next_ms)));
    }

    // Threads requesting side by side each keep their own connection and get their own answers.
    void concurrent_threads_keep_their_own_connections() {
        FakeCloudService peer;
        peer.start();
        serve_by_path(peer);
        constexpr int threads = 6;
        constexpr int requests = 25;
        std::vector<std::vector<Outcome>> outcomes(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < requests; ++i) {
                    HttpRequest request =
                        get(peer.base_url() + "/echo/" + std::to_string(t) + "-" +
                            std::to_string(i));
                    request.method = "POST";
                    request.body = "body " + std::to_string(t) + "-" + std::to_string(i);
                    request.headers = {{"X-Secret", "thread " + std::to_string(t)}};
                    outcomes[t].push_back(attempt(request));
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        for (int t = 0; t < threads; ++t) {
            QCOMPARE(static_cast<int>(outcomes[t].size()), requests);
            for (int i = 0; i < requests; ++i) {
                const Outcome& outcome = outcomes[t][i];
                QVERIFY2(outcome.error.empty(), outcome.error.c_str());
                const Json body = Json::parse(outcome.body);
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                QCOMPARE(body.at("path").get<std::string>(), "/echo/" + tag);
                QCOMPARE(body.at("body").get<std::string>(), "body " + tag);
                QCOMPARE(body.at("secret").get<std::string>(), "thread " + std::to_string(t));
            }
        }
        QCOMPARE(peer.accepted_connections(), threads);
    }

    void path_segment_encoding_data() {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("unreserved kept") << "Ab9-._~"
                                         << "Ab9-._~";
        QTest::newRow("slash") << "a/b"
                               << "a%2Fb";
        // Escaping the slash is enough here: "..%2Fx" is one segment, so its dots can stay. A
        // segment made of dots alone has no slash to escape and would read as a path step, so its
        // dots are escaped instead.
        QTest::newRow("parent step") << "../x"
                                     << "..%2Fx";
        QTest::newRow("dot-dot alone") << ".."
                                       << "%2E%2E";
        QTest::newRow("dot alone") << "."
                                   << "%2E";
        QTest::newRow("query and fragment") << "a b?c#d%"
                                            << "a%20b%3Fc%23d%25";
        // Escaping works on bytes, not characters: the one character is the two UTF-8 bytes C3 A9
        // and becomes two escapes.
        QTest::newRow("utf-8") << QString::fromUtf8("é") << "%C3%A9";
        QTest::newRow("empty") << ""
                               << "";
    }

    void path_segment_encoding() {
        QFETCH(QString, segment);
        QFETCH(QString, encoded);
        QCOMPARE(QString::fromStdString(url_encode_path_segment(segment.toStdString())), encoded);
    }

    void status_description() {
        HttpResponse response;
        // For a known code the standard text wins over whatever the server sent, so "Whatever"
        // does not appear.
        response.status = 500;
        response.reason = "Whatever";
        QCOMPARE(describe_http_status(response, "http://h/x"),
                 std::string("HTTP 500 Internal Server Error for url: http://h/x"));
        // No standard text exists for 599, so the server's own is used with CR and LF removed;
        // otherwise a server could start a new line in a log or message.
        response.status = 599;
        response.reason = "Odd\r\nInjected";
        QCOMPARE(describe_http_status(response, "u"),
                 std::string("HTTP 599 OddInjected for url: u"));
        // With neither text available, the reason is left out together with its space.
        response.reason.clear();
        QCOMPARE(describe_http_status(response, "u"), std::string("HTTP 599 for url: u"));
    }

private:
    // Shared by the tests, including its list of recorded requests, which grows until
    // clear_requests() is called.
    FakeCloudService service_;
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include that follows
// is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
