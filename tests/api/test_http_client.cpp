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

using namespace scrivara;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using test_support::closed_loopback_port;

namespace {

// Peak resident memory of this process, in KiB.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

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
    void initTestCase() {
        http_global_init();
        service_.start();
        // Any other path answers what the path asks for: /status/{code}.
        service_.set_handler(CloudEndpoint::Other, [](const RecordedRequest& request) {
            FakeResponse response;
            const std::string prefix = "/status/";
            response.status = request.path.rfind(prefix, 0) == 0
                                  ? std::stoi(request.path.substr(prefix.size()))
                                  : 200;
            response.body = {{"method", request.method}, {"body", request.body}};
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
        QCOMPARE(response.header("x-echo"), std::string("ping"));
        QCOMPARE(response.header("SET-COOKIE"), std::string("a=1"));
        QCOMPARE(response.header("X-Missing"), std::string());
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
        QVERIFY(!recorded[0].has_header("Expect"));
    }

    void multipart_upload_streams_from_disk() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("big.bin"));
        constexpr qint64 size = 64LL * 1024 * 1024;
        QCryptographicHash sha(QCryptographicHash::Sha256);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (qint64 written = 0; written < size; written += block.size()) {
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                                      block.size() / 4);
                file.write(block);
                sha.addData(block);
            }
        }
        service_.clear_requests();
        const long rss_before = peak_rss_kib();

        HttpRequest request = get(service_.base_url() + "/upload");
        request.method = "POST";
        request.headers = {{"Content-Type", "application/json"}}; // must yield to multipart
        request.multipart = {{"file", "", path.toStdString(), "Scan 01.PDF", "application/pdf"},
                             {"note", "text value", "", "", ""}};
        const HttpResponse response = http_perform(request);
        QCOMPARE(response.status, 200L);

        const auto recorded = service_.requests();
        QCOMPARE(recorded.size(), std::size_t{1});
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

    void unreadable_upload_file_fails_before_sending() {
        service_.clear_requests();
        HttpRequest request = get(service_.base_url() + "/upload");
        request.method = "POST";
        request.multipart = {{"file", "", "/nonexistent/file.pdf", "file.pdf", "application/pdf"}};
        QVERIFY_THROWS_EXCEPTION(HttpError, static_cast<void>(http_perform(request)));
        QCOMPARE(service_.request_count(), std::size_t{0});
    }

    void redirect_is_not_followed() {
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
        request.headers = {{"X-API-Key", "secret"}};
        const HttpResponse response = http_perform(request);
        QCOMPARE(response.status, 307L);
        QCOMPARE(response.header("Location"), target.base_url() + "/stolen");
        QCOMPARE(target.request_count(), std::size_t{0});
    }

    void transport_failures_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("kind");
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
            QVERIFY(std::string(e.what()).size() > 5);
        }
    }

    void silent_peer_times_out_after_the_stall_bound() {
        FakeCloudService silent;
        silent.start();
        silent.set_response(CloudEndpoint::Other, FakeResponse::silence());
        HttpRequest request = get(silent.base_url() + "/never");
        request.timeout = std::chrono::milliseconds(1000);
        QElapsedTimer timer;
        timer.start();
        try {
            static_cast<void>(http_perform(request));
            QFAIL("no time-out");
        } catch (const HttpError& e) {
            QCOMPARE(e.kind(), HttpError::Kind::Timeout);
        }
        QVERIFY(timer.elapsed() >= 900);
        QVERIFY(timer.elapsed() < 10000);
    }

    void proxy_bypass() {
        // A proxy that refuses every connection: only a bypassing request gets through.
        const QByteArray saved = qgetenv("http_proxy");
        qputenv("http_proxy",
                QStringLiteral("http://127.0.0.1:%1").arg(closed_loopback_port()).toUtf8());
        qunsetenv("no_proxy");
        HttpRequest request = get(service_.base_url() + "/status/200");
        QVERIFY_THROWS_EXCEPTION(HttpError, static_cast<void>(http_perform(request)));
        request.bypass_proxy = true;
        const HttpResponse response = http_perform(request);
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
        QTest::newRow("parent step") << "../x"
                                     << "..%2Fx";
        QTest::newRow("dot-dot alone") << ".."
                                       << "%2E%2E";
        QTest::newRow("dot alone") << "."
                                   << "%2E";
        QTest::newRow("query and fragment") << "a b?c#d%"
                                            << "a%20b%3Fc%23d%25";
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
        response.status = 500;
        response.reason = "Whatever";
        QCOMPARE(describe_http_status(response, "http://h/x"),
                 std::string("HTTP 500 Internal Server Error for url: http://h/x"));
        response.status = 599;
        response.reason = "Odd\r\nInjected";
        QCOMPARE(describe_http_status(response, "u"),
                 std::string("HTTP 599 OddInjected for url: u"));
        response.reason.clear();
        QCOMPARE(describe_http_status(response, "u"), std::string("HTTP 599 for url: u"));
    }

private:
    FakeCloudService service_;
};

QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
