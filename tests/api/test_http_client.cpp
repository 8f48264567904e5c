/*
 * Exercises http_perform against fake services that the tests start themselves, comparing what the
 * client returns with what the service recorded. One shared service starts before the first test
 * and stops after the last; a test that needs a redirect target, a silent peer or a full accept
 * queue builds its own. Tests that inspect the shared service's recorded requests clear them
 * first, because earlier tests leave theirs behind. Failures below HTTP arrive as HttpError, whose
 * kind and connection_opened() tell how far the request got. The closing tests check URL encoding
 * and status texts without any network.
 */
#include "api/http_client.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/support.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace scrivara;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;
using fakes::FakeResponse;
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
