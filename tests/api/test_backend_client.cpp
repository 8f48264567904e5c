/*
 * Runs BackendClient over real loopback HTTP against a scripted fake service and checks both
 * sides: what the client returns or throws, and what the fake recorded as sent. Each test gets a
 * fresh fake, scripts its answers, calls the client and then reads the recorded requests. The
 * central question for each call is how it fails: some calls throw typed errors, others fall back
 * to an offline value, an empty result or false. Log messages are collected during the whole run
 * and searched at the end for the API key, which must not appear in them.
 */
#include "api/backend_client.h"
#include "core/storage_manager.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/support.h"
#include "utils/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace scrivara;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;
using fakes::FakeResponse;
using fakes::FakeTask;
using fakes::FakeTaskPlan;
using fakes::KnownFile;
using fakes::RecordedRequest;
using test_support::closed_loopback_port;

namespace {

// A distinctive text, so that a search through log messages and failure texts finds it only when
// the key itself got there.
const std::string api_key = "scrv_sk_test_S3CRET_value";

// Qt calls the message handler on whichever thread logs, and the concurrent upload test runs the
// client on ten threads, so the list needs a lock.
std::mutex messages_mutex;
QStringList messages;
// Set by initTestCase and put back by cleanupTestCase. capture_message forwards to it so that
// normal test output still appears.
QtMessageHandler previous_handler = nullptr;

void capture_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    {
        std::lock_guard lock(messages_mutex);
        messages << text;
    }
    // Forwarding happens after the inner block has released the lock, so a slow or logging handler
    // does not run while the mutex is held.
    if (previous_handler != nullptr) {
        previous_handler(type, context, text);
    }
}

// The failure text of an exception of type E, or nullopt when f does not throw one.
template <typename E, typename F> std::optional<std::string> failure(F&& f) {
    // Exceptions of type E or derived from it match the first handler. Another std::exception is
    // reported and yields nullopt, as does a call that throws nothing, so a wrong error type fails
    // the calling check.
    try {
        f();
    } catch (const E& e) {
        const std::string text = e.what();
        // A failure text that holds the key is treated as no match, so each test that goes through
        // this helper also checks its error for a leak. The warning leaves the text itself out.
        if (text.find(api_key) != std::string::npos) {
            qWarning("failure text holds the API key");
            return std::nullopt;
        }
        return text;
    } catch (const std::exception& e) {
        qWarning("other exception: %s", e.what());
        return std::nullopt;
    }
    return std::nullopt;
}

Json parse(const char* text) {
    return Json::parse(text);
}

// Returns the keys in iteration order. The orders expected below are not alphabetical, so they
// hold only while Json keeps the order of insertion.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

} // namespace

// QTest runs the private slots: initTestCase once, then init, a test and cleanup for each test or
// data row, and cleanupTestCase last. A slot whose name ends in _data fills the table for the test
// of the same name.
class TestBackendClient : public QObject {
    Q_OBJECT

private:
    // Created in init and destroyed in cleanup, so recorded requests, credits and scripted answers
    // do not carry over. It is null outside a test.
    std::unique_ptr<FakeCloudService> fake_;
    // Lives as long as the test object, so files written by one test are still there for the next.
    // Tests that expect a missing file must use a name that none of them writes.
    QTemporaryDir dir_;

    // The extra slashes make each call through this helper depend on the trimming of the base URL.
    // The timeout is in seconds.
    [[nodiscard]] BackendClient client(int timeout = 5) const {
        return BackendClient(api_key, fake_->base_url() + "//", timeout);
    }

    // Nothing listens on the port, so connecting fails at once instead of running into the
    // timeout. This separates "cannot connect" from the silent answer, where a connection exists
    // but no reply comes.
    [[nodiscard]] static BackendClient unreachable_client() {
        return BackendClient(api_key, "http://127.0.0.1:" + std::to_string(closed_loopback_port()),
                             2);
    }

    [[nodiscard]] std::string url(const std::string& relative) const {
        return fake_->endpoint_url(relative);
    }

    QString write_file(const QString& name, const QByteArray& content) const {
        const QString path = dir_.filePath(name);
        // QVERIFY returns from the function without a value and so cannot be used in a function
        // that returns a path. qFatal ends the run instead.
        if (!test_support::write_file(path, content)) {
            qFatal("cannot write fixture");
        }
        return path;
    }

    static std::string sha256(const QByteArray& content) {
        return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().toStdString();
    }

    // Sets an answer from one short text, cut at its first space. "402 raw:Payment Required" gives
    // status 402 and the plain body "Payment Required"; "200 raw:" gives an empty body; "200
    // silence" gives no reply, whatever the number. Other bodies must be valid JSON, since they
    // are parsed here.
    void respond(CloudEndpoint endpoint, const QByteArray& status_and_body) {
        // "500 {json}" or "200 raw:text"
        const int space = status_and_body.indexOf(' ');
        const int status = status_and_body.left(space).toInt();
        const QByteArray body = space < 0 ? QByteArray() : status_and_body.mid(space + 1);
        if (body.startsWith("raw:")) {
            fake_->set_response(endpoint, FakeResponse::raw(status, body.mid(4).toStdString()));
        } else if (body == "silence") {
            fake_->set_response(endpoint, FakeResponse::silence());
        } else {
            fake_->set_response(endpoint,
                                FakeResponse::json(status, Json::parse(body.toStdString())));
        }
    }

private slots:
    void initTestCase() {
        // The HTTP library is set up once, before a client exists and before any test starts
        // threads.
        http_global_init();
        QVERIFY(dir_.isValid());
        // Debug messages are switched on because they are the likeliest to quote request details.
        // Left off, the search for the key in cleanupTestCase would cover much less.
        QLoggingCategory::setFilterRules(QStringLiteral("scrivara.*.debug=true"));
        previous_handler = qInstallMessageHandler(capture_message);
    }

    // Also runs before each row of a data table, so a count such as request_count() == 0 refers to
    // that row alone.
    void init() {
        fake_ = std::make_unique<FakeCloudService>();
        fake_->set_expected_api_key(api_key);
        // The tests need the fake running before base_url() or endpoint_url() is used, since these
        // name the address it listens on.
        fake_->start();
    }

    void cleanup() { fake_.reset(); }

    void cleanupTestCase() {
        // The old handler goes back first. A message logged on this thread while the lock below is
        // held would otherwise enter capture_message and block on the same mutex.
        qInstallMessageHandler(previous_handler);
        std::lock_guard lock(messages_mutex);
        // Without captured messages the loop below would pass without having checked anything.
        QVERIFY(!messages.isEmpty());
        for (const QString& message : messages) {
            QVERIFY2(!message.contains(QString::fromStdString(api_key)), qPrintable(message));
        }
    }

    // --- construction ---------------------------------------------------------------------

    void base_url_is_required_and_trimmed() {
        // "///" is trimmed to nothing and then counts as missing, so the check for an empty URL
        // has to come after the trimming.
        for (const auto& bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                std::optional<std::string>("///")}) {
            QCOMPARE(failure<InvalidArgument>([&] { BackendClient(api_key, bad); }),
                     std::optional<std::string>("base_url is required for BackendClient"));
        }
        const BackendClient trimmed(api_key, "https://api.example.test:8443///");
        QCOMPARE(trimmed.base_url(), std::string("https://api.example.test:8443"));
        // No timeout was passed, so this pins the default of 180 seconds.
        QCOMPARE(trimmed.timeout(), 180);
    }

    // A key that would end the header line early is refused before anything is sent.
    void api_key_with_control_characters_is_refused_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("line feed") << QByteArray("scrv_sk_abc\nX-Injected: 1");
        QTest::newRow("carriage return") << QByteArray("scrv_sk_abc\r");
        QTest::newRow("tab") << QByteArray("scrv_sk_\tabc");
        // The length is given because the constructor would otherwise stop at the NUL: 8
        // characters, the NUL and 3 more make 12.
        QTest::newRow("NUL") << QByteArray("scrv_sk_\0abc", 12);
        QTest::newRow("DEL") << QByteArray("scrv_sk_abc\x7f");
    }

    void api_key_with_control_characters_is_refused() {
        QFETCH(QByteArray, key);
        QCOMPARE(
            failure<InvalidArgument>([&] { BackendClient(key.toStdString(), fake_->base_url()); }),
            std::optional<std::string>(
                "The API key contains a line break or another control character"));
        // The key is refused in the constructor, before a header could be built from it.
        QCOMPARE(fake_->request_count(), std::size_t{0});
    }

    // --- validate-key ---------------------------------------------------------------------

    void validate_key_sends_key_and_reads_message() {
        const KeyValidationResult result = client().validate_key();
        QVERIFY(result.valid);
        QCOMPARE(result.message, std::string("API key is valid"));

        const auto sent = fake_->requests();
        QCOMPARE(sent.size(), std::size_t{1});
        QCOMPARE(sent[0].method, std::string("GET"));
        QCOMPARE(sent[0].path, std::string("/api/v1/desktop/validate-key"));
        QCOMPARE(sent[0].header("X-API-Key"), api_key);
        QCOMPARE(sent[0].header("Content-Type"), std::string("application/json"));

        // A 200 reply without a message is accepted and read as an empty message; a message of the
        // wrong type is not, as validate_key_statuses shows.
        fake_->set_response(CloudEndpoint::ValidateKey, FakeResponse::json(200, Json::object()));
        QCOMPARE(client().validate_key().message, std::string());
    }

    void validate_key_statuses() {
        // The fake now expects a different key from the one the client sends. A rejected key is an
        // ordinary result with valid set to false, not an exception.
        fake_->set_expected_api_key("another key");
        const KeyValidationResult rejected = client().validate_key();
        QVERIFY(!rejected.valid);
        QCOMPARE(rejected.error, std::string("Invalid API key"));

        fake_->set_expected_api_key(std::nullopt);
        fake_->set_response(CloudEndpoint::ValidateKey,
                            FakeResponse::json(403, {{"detail", "Forbidden"}}));
        // Other error statuses throw. The text carries the status, its reason phrase and the full
        // URL, but not the key.
        QCOMPARE(failure<BackendStatusError>([&] { static_cast<void>(client().validate_key()); }),
                 "HTTP 403 Forbidden for url: " + url("validate-key"));

        // A network login page may answer 200 with HTML. The status alone must not make a key
        // valid, so the body has to parse as well.
        fake_->set_response(CloudEndpoint::ValidateKey,
                            FakeResponse::raw(200, "<html>portal</html>"));
        QVERIFY(failure<InvalidData>([&] { static_cast<void>(client().validate_key()); }));
        fake_->set_response(CloudEndpoint::ValidateKey, FakeResponse::json(200, {{"message", 12}}));
        QVERIFY(failure<InvalidData>([&] { static_cast<void>(client().validate_key()); }));
    }

    void validate_key_times_out_on_a_silent_service() {
        fake_->set_response(CloudEndpoint::ValidateKey, FakeResponse::silence());
        QElapsedTimer timer;
        timer.start();
        QVERIFY(failure<TimeoutError>([&] { static_cast<void>(client(1).validate_key()); }));
        // The limit is far above the 1 second timeout, to allow for a slow machine, yet low enough
        // to notice a call that ignores its timeout.
        QVERIFY(timer.elapsed() < 10000);
        // A refused connection belongs to HttpError; the silent service above gives TimeoutError.
        QVERIFY(
            failure<HttpError>([&] { static_cast<void>(unreachable_client().validate_key()); }));
    }

    // A followed redirect could carry the API key header, and for an upload the document too, to
    // another host. The second fake stands for that host and must receive nothing.
    void redirects_are_not_followed() {
        FakeCloudService elsewhere;
        elsewhere.start();
        FakeResponse redirect = FakeResponse::json(302, Json::object());
        redirect.headers = {{"Location", elsewhere.endpoint_url("validate-key")}};
        fake_->set_response(CloudEndpoint::ValidateKey, redirect);
        fake_->set_response(CloudEndpoint::ProcessDocument, redirect);
        const QString pdf = write_file(QStringLiteral("redirected.pdf"), "%PDF-1.4");

        // Returns the status held by the exception, or 0 when the call succeeds, so a followed
        // redirect cannot pass for a 302. Exceptions of another type escape and fail the test.
        const auto status = [&](auto&& call) -> long {
            try {
                call();
            } catch (const BackendStatusError& e) {
                return e.status();
            }
            return 0;
        };
        QCOMPARE(status([&] { static_cast<void>(client().validate_key()); }), 302L);
        QCOMPARE(status([&] { static_cast<void>(client().process_document(pdf, "types")); }), 302L);
        QCOMPARE(elsewhere.request_count(), std::size_t{0});
    }

    // --- quota-check ----------------------------------------------------------------------

    void check_quota_reads_balance() {
        fake_->set_credits(42);
        QuotaStatus status = client().check_quota();
        QVERIFY(status.has_credits);
        QCOMPARE(status.credits_remaining, 42LL);
        QCOMPARE(status.warning, std::optional<std::string>());

        // With 42 credits there was no warning; with 3 there is one. An absent warning is read as
        // nullopt, not as an empty text.
        fake_->set_credits(3);
        status = client().check_quota();
        QCOMPARE(status.warning, std::optional<std::string>("Only 3 credits left"));
        QCOMPARE(fake_->requests(CloudEndpoint::QuotaCheck)[0].header("X-API-Key"), api_key);
    }

    // The quota check does not block work when the service gives no usable reply: error statuses,
    // bodies that are not JSON, silence and refused connections all lead to the same offline
    // status. JSON of the wrong shape is another matter, covered by
    // check_quota_rejects_bad_replies.
    void check_quota_falls_back_offline_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("server error") << QByteArray(R"(500 {"detail": "boom"})");
        QTest::newRow("forbidden") << QByteArray(R"(403 {"detail": "no"})");
        QTest::newRow("not JSON") << QByteArray("200 raw:<html>");
        QTest::newRow("empty body") << QByteArray("200 raw:");
        QTest::newRow("silent") << QByteArray("200 silence");
        // An empty answer is the mark for using the client without a listener; nothing is scripted
        // on the fake for this row.
        QTest::newRow("unreachable") << QByteArray();
    }

    void check_quota_falls_back_offline() {
        QFETCH(QByteArray, answer);
        QuotaStatus status;
        if (answer.isEmpty()) {
            status = unreachable_client().check_quota();
        } else {
            respond(CloudEndpoint::QuotaCheck, answer);
            // The short timeout keeps the row with the silent service to about a second.
            status = client(1).check_quota();
        }
        QVERIFY(status.has_credits);
        // -1 means that the balance is unknown. It cannot be confused with a real balance of 0,
        // and has_credits stays true beside it.
        QCOMPARE(status.credits_remaining, -1LL);
        QCOMPARE(status.warning, std::optional<std::string>("Offline mode"));
    }

    // Each body is valid JSON with one thing wrong. These replies throw InvalidData and do not
    // turn into offline mode, and values are not converted: "3" is no number, and 2.5 is not cut
    // down to 2.
    void check_quota_rejects_bad_replies_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("no has_credits") << QByteArray(R"({"credits_remaining": 3})");
        QTest::newRow("no credits_remaining") << QByteArray(R"({"has_credits": true})");
        QTest::newRow("has_credits as text")
            << QByteArray(R"({"has_credits": "yes", "credits_remaining": 3})");
        QTest::newRow("credits as text")
            << QByteArray(R"({"has_credits": true, "credits_remaining": "3"})");
        QTest::newRow("credits fractional")
            << QByteArray(R"({"has_credits": true, "credits_remaining": 2.5})");
        QTest::newRow("warning as number")
            << QByteArray(R"({"has_credits": true, "credits_remaining": 1, "warning": 7})");
        QTest::newRow("a list") << QByteArray("[]");
    }

    void check_quota_rejects_bad_replies() {
        QFETCH(QByteArray, body);
        fake_->set_response(CloudEndpoint::QuotaCheck,
                            FakeResponse::json(200, Json::parse(body.toStdString())));
        QVERIFY(failure<InvalidData>([&] { static_cast<void>(client().check_quota()); }));
    }

    // --- log ------------------------------------------------------------------------------

    void log_usage_body_and_reply() {
        // The fake takes the one credit that log_usage reports by default, so 10 becomes 9 in the
        // reply.
        fake_->set_credits(10);
        UsageLogResponse reply = client().log_usage("abc123");
        QCOMPARE(reply.id, std::string("log-1"));
        QCOMPARE(reply.credits_remaining, 9LL);
        QCOMPARE(reply.message, std::string("Usage logged"));
        // The arguments are hash, document type, milliseconds, credits and key id. The two numbers
        // are easy to swap; the second body below shows 1500 as processing_time_ms and 2 as
        // credits_used.
        static_cast<void>(client().log_usage("def", "Invoice", 1500, 2, "key-7"));

        const auto sent = fake_->requests(CloudEndpoint::Log);
        QCOMPARE(sent.size(), std::size_t{2});
        QCOMPARE(sent[0].header("Content-Type"), std::string("application/json"));
        // A missing type or time is sent as null, while a missing api_key_id is left out of the
        // body altogether. The second request shows the key present.
        QCOMPARE(
            sent[0].json,
            parse(
                R"({"file_hash": "abc123", "document_type": null, "credits_used": 1, "processing_time_ms": null})"));
        QCOMPARE(keys_of(sent[0].json),
                 (std::vector<std::string>{"file_hash", "document_type", "credits_used",
                                           "processing_time_ms"}));
        const Json with_key_id =
            parse(R"({"file_hash": "def", "document_type": "Invoice", "credits_used": 2,
                                           "processing_time_ms": 1500, "api_key_id": "key-7"})");
        QCOMPARE(sent[1].json, with_key_id);
    }

    void log_usage_failures() {
        // Lack of credits must reach the caller as an error and must not be hidden by the offline
        // reply.
        fake_->set_credits(0);
        QCOMPARE(failure<InsufficientCreditsError>([&] { client().log_usage("h"); }),
                 std::optional<std::string>("Insufficient credits"));

        // An error status throws here, unlike in check_quota, where a 500 counts as offline.
        fake_->set_response(CloudEndpoint::Log, FakeResponse::json(500, Json::object()));
        QVERIFY(failure<BackendStatusError>([&] { client().log_usage("h"); }));

        // A 200 reply that cannot be parsed and a refused connection both give the offline reply.
        // In the last pair the scripted answer is not used, because that client does not talk to
        // the fake.
        for (const auto& [unreachable, body] :
             {std::pair{false, "not json"}, std::pair{false, ""}, std::pair{true, ""}}) {
            fake_->set_response(CloudEndpoint::Log, FakeResponse::raw(200, body));
            const UsageLogResponse offline =
                unreachable ? unreachable_client().log_usage("h") : client().log_usage("h");
            QCOMPARE(offline.id, std::string("offline"));
            QCOMPARE(offline.credits_remaining, -1LL);
            QCOMPARE(offline.message, std::string("Logged locally (offline mode)"));
        }
    }

    // --- process-document -----------------------------------------------------------------

    void process_document_uploads_file_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::newRow("upper-case PDF") << "Scan 01.PDF"
                                        << "application/pdf";
        QTest::newRow("png") << "photo.png"
                             << "image/png";
        QTest::newRow("JPEG") << "photo.JPEG"
                              << "image/jpeg";
        // Word files are accepted for upload but go up with the general binary type; PDF, PNG and
        // JPEG have types of their own.
        QTest::newRow("docx") << "letter.docx"
                              << "application/octet-stream";
        QTest::newRow("doc") << "letter.doc"
                             << "application/octet-stream";
    }

    void process_document_uploads_file() {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        // 14 bytes repeated 1000 times plus the name make over 14000 bytes. The name at the end
        // makes the content of each row unique, so the matching hash proves that this very file
        // arrived whole.
        const QByteArray content = QByteArray("document body ").repeated(1000) + name.toUtf8();
        const QString path = write_file(name, content);
        const Json analysis = client().process_document(path, "Invoice: bills\nReceipt: slips");

        QCOMPARE(QString::fromStdString(analysis.at("document_type").get<std::string>()),
                 QStringLiteral("Invoice"));
        QCOMPARE(keys_of(analysis.at("matched_fields")),
                 (std::vector<std::string>{"vendor_name", "invoice_number", "invoice_date",
                                           "total_amount"}));
        const auto sent = fake_->requests(CloudEndpoint::ProcessDocument);
        QCOMPARE(sent.size(), std::size_t{1});
        QCOMPARE(sent[0].header("X-API-Key"), api_key);
        // Only the start is compared, because a boundary that differs between requests follows the
        // media type.
        QVERIFY(sent[0].header("Content-Type").rfind("multipart/form-data", 0) == 0);
        QCOMPARE(sent[0].files.size(), std::size_t{1});
        QCOMPARE(sent[0].files[0].field, std::string("file"));
        QCOMPARE(QString::fromStdString(sent[0].files[0].file_name), name);
        QCOMPARE(QString::fromStdString(sent[0].files[0].content_type), mime);
        QCOMPARE(sent[0].files[0].sha256, sha256(content));
        // The line break inside the form field must arrive unchanged.
        QCOMPARE(sent[0].field("file_types_content"),
                 std::optional<std::string>("Invoice: bills\nReceipt: slips"));
    }

    // A name that is not UTF-8: the file itself goes up (and is hashed), named as text.
    void process_document_uploads_a_name_that_is_not_utf8() {
        // The byte E9 is an accented e in Latin-1 and is not valid UTF-8 when followed by a full
        // stop. Linux allows such names, so documents can carry them.
        const QByteArray raw = QFile::encodeName(dir_.path()) + "/caf\xe9.pdf";
        const QByteArray content = "%PDF-1.4 latin-1 name";
        // The file is created with the system call so that the exact bytes become its name, with
        // no conversion through QString. O_EXCL makes the call fail if the name exists already.
        const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
        ::close(fd);
        // The decoded path must still lead back to the original bytes; otherwise the client could
        // not open the file.
        const QString path = decode_native_path(raw);

        (void)client().process_document(path, "types");

        const auto sent = fake_->requests(CloudEndpoint::ProcessDocument);
        QCOMPARE(sent.size(), std::size_t{1});
        // In the request the bad byte is replaced by U+FFFD, which is EF BF BD in UTF-8. The
        // change affects the name sent, not the file that is read.
        QCOMPARE(sent[0].files.at(0).file_name, std::string("caf\xef\xbf\xbd.pdf"));
        QCOMPARE(sent[0].files.at(0).sha256, sha256(content));
        // The MD5 of the content shows that the file was opened. hash_file_path falls back to
        // hashing the path when there is no file, which would give a different value.
        QCOMPARE(BackendClient::hash_file_path(path),
                 QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex().toStdString());
    }

    // Input errors are found locally, so a wrong path or format costs no upload.
    void process_document_checks_input_before_sending() {
        const QString missing = dir_.filePath(QStringLiteral("missing.pdf"));
        QCOMPARE(failure<InvalidArgument>(
                     [&] { static_cast<void>(client().process_document(missing, "")); }),
                 "File not found: " + missing.toStdString());
        const std::string supported = ". Supported: .docx, .doc, .pdf, .png, .jpg, .jpeg";
        const QString text = write_file(QStringLiteral("notes.TXT"), "x");
        // The suffix is quoted as the user wrote it, in capitals here, although suffixes are
        // compared without regard to case.
        QCOMPARE(failure<InvalidArgument>(
                     [&] { static_cast<void>(client().process_document(text, "")); }),
                 "Unsupported file format: .TXT" + supported);
        const QString bare = write_file(QStringLiteral("README"), "x");
        // Without a suffix the quoted part is empty, so the full text reads "Unsupported file
        // format: . Supported: ..." and so on.
        QCOMPARE(failure<InvalidArgument>(
                     [&] { static_cast<void>(client().process_document(bare, "")); }),
                 "Unsupported file format: " + supported);
        QCOMPARE(fake_->request_count(), std::size_t{0});
    }

    // Each field of the 402 detail is read on its own and has its own default: the text
    // "Insufficient credits", 0 credits and an empty link. A detail of the wrong shape must not
    // replace the credit error with a parse error.
    void process_document_insufficient_credits_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<qlonglong>("credits");
        QTest::addColumn<QString>("link");
        QTest::newRow("full detail")
            << QByteArray(
                   "{\"detail\": {\"message\": \"Out of credits\", \"credits_remaining\": 3, "
                   "\"buy_more_url\": \"https://buy\"}}")
            << "Out of credits" << 3LL << "https://buy";
        // Only the message is given, so the other two fields take their defaults.
        QTest::newRow("message only")
            << QByteArray(R"({"detail": {"message": "Top up"}})") << "Top up" << 0LL << "";
        QTest::newRow("detail is text")
            << QByteArray(R"({"detail": "nope"})") << "Insufficient credits" << 0LL << "";
        QTest::newRow("no detail") << QByteArray("{}") << "Insufficient credits" << 0LL << "";
        // All three fields have the wrong type. "3" is not converted to 3, so the credits are 0.
        QTest::newRow("wrong types")
            << QByteArray(
                   R"({"detail": {"message": 5, "credits_remaining": "3", "buy_more_url": []}})")
            << "Insufficient credits" << 0LL << "";
        QTest::newRow("not JSON") << QByteArray("raw:Payment Required") << "Insufficient credits"
                                  << 0LL << "";
    }

    void process_document_insufficient_credits() {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(qlonglong, credits);
        QFETCH(QString, link);
        respond(CloudEndpoint::ProcessDocument, "402 " + body);
        const QString path = write_file(QStringLiteral("bill.pdf"), "%PDF");
        // Caught by hand and not through failure(), because the credits and the link of the
        // exception are checked as well as its text.
        try {
            static_cast<void>(client().process_document(path, ""));
            // Reached only when nothing was thrown; without it a call that succeeds would pass the
            // test.
            QFAIL("no failure");
        } catch (const InsufficientCreditsError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
            QCOMPARE(e.credits_remaining(), credits);
            QCOMPARE(QString::fromStdString(e.buy_more_url()), link);
        }
    }

    void process_document_failures() {
        const QString path = write_file(QStringLiteral("bill.pdf"), "%PDF");
        // The prefix is put before the text of a failure, while the exception type is kept, so
        // callers can still tell a bad status from a bad body.
        const std::string prefix = "Failed to process document via backend: ";

        fake_->set_response(CloudEndpoint::ProcessDocument,
                            FakeResponse::json(500, {{"detail", "crash"}}));
        QCOMPARE(failure<BackendStatusError>(
                     [&] { static_cast<void>(client().process_document(path, "")); }),
                 prefix + "HTTP 500 Internal Server Error for url: " + url("process-document"));

        fake_->set_response(CloudEndpoint::ProcessDocument, FakeResponse::raw(200, "<html>"));
        const auto not_json =
            failure<InvalidData>([&] { static_cast<void>(client().process_document(path, "")); });
        // The rest of the text comes from the JSON parser, so just the prefix is compared.
        QVERIFY(not_json && not_json->rfind(prefix, 0) == 0);

        fake_->set_response(CloudEndpoint::ProcessDocument, FakeResponse::silence());
        // A timeout has its own wording without the prefix and names the client's limit, here the
        // 1 second passed in.
        QCOMPARE(
            failure<TimeoutError>([&] { static_cast<void>(client(1).process_document(path, "")); }),
            std::optional<std::string>("Backend processing timed after 1s. The file may be too "
                                       "large or backend is slow."));

        // The base class Error is enough here: the test fixes the prefix for a refused connection,
        // not the exact type.
        const auto refused = failure<Error>(
            [&] { static_cast<void>(unreachable_client().process_document(path, "")); });
        QVERIFY(refused && refused->rfind(prefix, 0) == 0);
    }

    // --- process-async --------------------------------------------------------------------

    void start_async_processing_uploads_and_reads_start() {
        const QByteArray content = "invoice content";
        const QString path = write_file(QStringLiteral("inv.pdf"), content);
        const AsyncTaskStart fresh = client().start_async_processing(path, "catalogue");
        QCOMPARE(fresh.task_id, std::string("task-1"));
        QCOMPARE(fresh.status, std::string("PROCESSING"));
        QVERIFY(!fresh.deduplicated);
        // raw keeps the reply as received, next to the fields read from it.
        QCOMPARE(fresh.raw.at("task_id").get<std::string>(), fresh.task_id);

        // The fake recognises a document by the SHA-256 of its bytes. The same file was new in the
        // first upload, so the difference comes from this entry and not from the earlier call.
        fake_->add_known_file({sha256(content), Json(), "Invoice", "Asha"});
        const AsyncTaskStart known = client().start_async_processing(path, "catalogue");
        QVERIFY(known.deduplicated);
        QCOMPARE(known.status, std::string("COMPLETED"));
        QCOMPARE(known.processed_by_first_name, std::optional<std::string>("Asha"));
        // The third argument forces new processing although the file is known, so the reply is not
        // marked as deduplicated.
        const AsyncTaskStart forced = client().start_async_processing(path, "catalogue", true);
        QVERIFY(!forced.deduplicated);

        const auto sent = fake_->requests(CloudEndpoint::ProcessAsync);
        QCOMPARE(sent.size(), std::size_t{3});
        // Form fields are text, so the flag travels as "false" or "true", and it is sent even when
        // the caller leaves it at its default.
        QCOMPARE(sent[0].field("force_reprocess"), std::optional<std::string>("false"));
        QCOMPARE(sent[2].field("force_reprocess"), std::optional<std::string>("true"));
        QCOMPARE(sent[0].field("file_types_content"), std::optional<std::string>("catalogue"));
        QCOMPARE(sent[0].files.at(0).content_type, std::string("application/pdf"));
        QCOMPARE(sent[0].header("X-API-Key"), api_key);
    }

    void start_async_processing_failures() {
        const QString path = write_file(QStringLiteral("inv.pdf"), "x");
        // Builds a new client and uploads the same file at each call, so the cases below differ
        // only in the scripted answer.
        const auto start = [&] { static_cast<void>(client().start_async_processing(path, "")); };

        // A detail given as plain text becomes the message here. process_document treats the same
        // form differently and keeps its default message; compare its "detail is text" row.
        for (const auto& [body, message] :
             {std::pair<const char*, const char*>{R"({"detail": "No credits left"})",
                                                  "No credits left"},
              {R"({"detail": {"message": "Buy more"}})", "Buy more"},
              {"{}", "Insufficient credits"}}) {
            fake_->set_response(CloudEndpoint::ProcessAsync,
                                FakeResponse::json(402, Json::parse(body)));
            QCOMPARE(failure<InsufficientCreditsError>(start), std::optional<std::string>(message));
        }
        fake_->set_response(CloudEndpoint::ProcessAsync, FakeResponse::json(503, Json::object()));
        QVERIFY(failure<BackendStatusError>(start));
        // A reply without task_id is useless, since the task could not be polled, so it is an
        // error even with status 200.
        fake_->set_response(CloudEndpoint::ProcessAsync,
                            FakeResponse::json(200, {{"status", "PROCESSING"}}));
        QVERIFY(failure<InvalidData>(start));
        // The flag must be a real boolean; the text "yes" is not taken as true.
        fake_->set_response(CloudEndpoint::ProcessAsync,
                            FakeResponse::json(200, {{"task_id", "t"}, {"deduplicated", "yes"}}));
        QVERIFY(failure<InvalidData>(start));
        const QString missing = dir_.filePath(QStringLiteral("gone.pdf"));
        QVERIFY(failure<Error>(
            [&] { static_cast<void>(client().start_async_processing(missing, "")); }));
    }

    void uploads_run_concurrently_on_one_client() {
        // Each upload is held until all ten are in flight (or 5 s pass).
        std::mutex mutex;
        std::condition_variable arrived;
        // Changed and read only inside the handler with the mutex held, because the fake runs the
        // handler for several requests at once.
        int count = 0;
        fake_->set_handler(CloudEndpoint::ProcessAsync, [&](const RecordedRequest& request) {
            std::unique_lock lock(mutex);
            ++count;
            arrived.notify_all();
            // The tenth arrival releases them all. If the client sent one upload at a time, each
            // would wait out its 5 seconds, the peak would be 1 and the check after the join would
            // fail, but the test would still end.
            arrived.wait_for(lock, std::chrono::seconds(5), [&] { return count >= 10; });
            return FakeResponse::json(200, {{"task_id", "t-" + request.files.at(0).file_name},
                                            {"status", "PROCESSING"},
                                            {"deduplicated", false}});
        });
        // A single const client serves all ten threads, so its methods must not share changing
        // state between calls.
        const BackendClient shared = client();
        std::vector<std::thread> workers;
        // Sized before the threads start, so the vector does not move and each thread writes only
        // its own element, without a lock.
        std::vector<std::string> ids(10);
        for (int i = 0; i < 10; ++i) {
            const QString path =
                write_file(QStringLiteral("f%1.pdf").arg(i), QByteArray::number(i));
            // The index and the path are captured by value, because both loop variables are gone
            // or changed by the time the thread runs.
            workers.emplace_back([&, i, path] {
                // An exception that leaves a thread function ends the process. Here it is dropped
                // and the id stays empty, which the last check reports on the main thread.
                try {
                    ids[static_cast<std::size_t>(i)] =
                        shared.start_async_processing(path, "").task_id;
                } catch (const std::exception&) {
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        QCOMPARE(fake_->peak_in_flight(CloudEndpoint::ProcessAsync), 10);
        // Each id contains the file name from its own request, so ten different ids show that no
        // two threads got the same reply.
        QCOMPARE(std::set<std::string>(ids.begin(), ids.end()).size(), std::size_t{10});
        QVERIFY(
            std::none_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); }));
    }

    // --- check-files ----------------------------------------------------------------------

    void check_files_maps_entries_by_hash() {
        // An empty list is answered locally, without a request.
        QVERIFY(client().check_files({}).empty());
        QCOMPARE(fake_->request_count(), std::size_t{0});

        const Json analysis = FakeCloudService::default_analysis_template();
        fake_->add_known_file({"aa11", analysis, "Invoice", "Ravi"});
        const auto entries = client().check_files({"aa11", "bb22"});
        QCOMPARE(entries.size(), std::size_t{2});
        const FileCheckEntry& known = entries.at("aa11");
        QVERIFY(known.processed);
        QCOMPARE(known.extracted_data, analysis);
        QCOMPARE(known.document_type, std::optional<std::string>("Invoice"));
        QCOMPARE(known.processed_by_first_name, std::optional<std::string>("Ravi"));
        // A hash the service does not know still has an entry, with processed false and null data.
        // Callers can tell it from a failed check, which gives an empty map.
        QVERIFY(!entries.at("bb22").processed);
        QVERIFY(entries.at("bb22").extracted_data.is_null());

        const auto sent = fake_->requests(CloudEndpoint::CheckFiles);
        QCOMPARE(sent[0].json, parse(R"({"file_hashes": ["aa11", "bb22"]})"));
        QCOMPARE(sent[0].header("Content-Type"), std::string("application/json"));
    }

    // The check is optional help, so failures give an empty map and no exception. The result is
    // all or nothing: in the row "entry without hash" the first entry is valid, yet it is dropped
    // along with the bad one.
    void check_files_failures_give_empty_map_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("server error") << QByteArray("500 {}");
        QTest::newRow("not JSON") << QByteArray("200 raw:oops");
        QTest::newRow("results not a list") << QByteArray(R"(200 {"results": {"aa": 1}})");
        QTest::newRow("entry without hash") << QByteArray(
            R"(200 {"results": [{"file_hash": "a", "processed": true}, {"processed": true}]})");
        QTest::newRow("entry not an object") << QByteArray(R"(200 {"results": ["aa"]})");
        QTest::newRow("processed as text")
            << QByteArray(R"(200 {"results": [{"file_hash": "a", "processed": "true"}]})");
        QTest::newRow("null body") << QByteArray("200 null");
        QTest::newRow("null results") << QByteArray(R"(200 {"results": null})");
        QTest::newRow("unreachable") << QByteArray();
    }

    void check_files_failures_give_empty_map() {
        QFETCH(QByteArray, answer);
        if (answer.isEmpty()) {
            QVERIFY(unreachable_client().check_files({"a"}).empty());
            return;
        }
        respond(CloudEndpoint::CheckFiles, answer);
        QVERIFY(client().check_files({"a"}).empty());
        // One recorded request shows that the client does not retry after a failure.
        QCOMPARE(fake_->request_count(CloudEndpoint::CheckFiles), std::size_t{1});
    }

    // --- tasks ----------------------------------------------------------------------------

    void poll_task_status_encodes_the_id_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("raw_path");
        QTest::newRow("plain") << "task-9"
                               << "/api/v1/desktop/tasks/task-9";
        QTest::newRow("slash") << "a/b"
                               << "/api/v1/desktop/tasks/a%2Fb";
        QTest::newRow("parent step") << "../validate-key"
                                     << "/api/v1/desktop/tasks/..%2Fvalidate-key";
        // A segment of just two dots is a step to the parent folder, so its dots are encoded as
        // well. In the row above the encoded slash makes the segment longer than two dots, and
        // they can stay.
        QTest::newRow("dot-dot") << ".."
                                 << "/api/v1/desktop/tasks/%2E%2E";
        QTest::newRow("query") << "x?y=1"
                               << "/api/v1/desktop/tasks/x%3Fy%3D1";
    }

    void poll_task_status_encodes_the_id() {
        QFETCH(QString, id);
        QFETCH(QString, raw_path);
        FakeTask task;
        task.id = id.toStdString();
        // The task stays in progress, so polling does not finish it before it is cancelled.
        task.plan.outcome = FakeTaskPlan::Outcome::Stay;
        fake_->put_task(task);

        const CloudTaskStatus status = client().poll_task_status(id.toStdString());
        QCOMPARE(QString::fromStdString(status.id), id);
        QCOMPARE(status.status, std::string("PROCESSING"));
        QCOMPARE(status.current_offset, std::optional<double>(25.0));

        QVERIFY(client().cancel_task(id.toStdString()));
        const auto sent = fake_->requests();
        QCOMPARE(sent.size(), std::size_t{2});
        for (const RecordedRequest& request : sent) {
            // target is the path as sent, still encoded; task_id is what the fake decoded from it.
            // Checking both shows that the id survives the round trip.
            QCOMPARE(QString::fromStdString(request.target), raw_path);
            QCOMPARE(QString::fromStdString(request.task_id), id);
        }
        QCOMPARE(sent[0].header("Content-Type"), std::string("application/json"));
        QCOMPARE(sent[1].method, std::string("DELETE"));
    }

    void task_progress_until_completed() {
        const QString path = write_file(QStringLiteral("inv-77.pdf"), "bill 77");
        // The task completes at the third poll and advances by 25 until then: the first poll shows
        // 25, the second 50, the third COMPLETED.
        fake_->set_default_task_plan({FakeTaskPlan::Outcome::Complete, 3, {}, 25.0});
        const std::string id = client().start_async_processing(path, "").task_id;

        CloudTaskStatus status = client().poll_task_status(id);
        QCOMPARE(status.status, std::string("PROCESSING"));
        QCOMPARE(status.current_offset, std::optional<double>(25.0));
        QVERIFY(status.extracted_data.is_null());
        // The batch call counts as a poll of the same task, so the offset moves on from 25 to 50.
        status = client().poll_tasks_batch({id}).at(0);
        QCOMPARE(status.current_offset, std::optional<double>(50.0));
        status = client().poll_task_status(id);
        QCOMPARE(status.status, std::string("COMPLETED"));
        QCOMPARE(status.document_type, std::optional<std::string>("Invoice"));
        // The fake puts the file name without its suffix into the summary, which ties the result
        // to the uploaded inv-77.pdf.
        QCOMPARE(status.extracted_data.at("document_summary").get<std::string>(),
                 std::string("Invoice inv-77 from Acme Supplies"));

        // With a plan of one poll the very first status is already FAILED, and the reason from the
        // plan arrives as error_message.
        fake_->set_default_task_plan({FakeTaskPlan::Outcome::Fail, 1, "Unreadable scan", 25.0});
        const std::string failing = client().start_async_processing(path, "").task_id;
        status = client().poll_task_status(failing);
        QCOMPARE(status.status, std::string("FAILED"));
        QCOMPARE(status.error_message, std::optional<std::string>("Unreadable scan"));
    }

    void poll_task_status_failures() {
        const auto poll = [&] { static_cast<void>(client().poll_task_status("t")); };
        QVERIFY(failure<BackendStatusError>(poll)); // unknown task: 404
        // Each body breaks one rule: offset as text, no status, id as number, error message as
        // object, and a list in place of an object. The body is passed on as the message so that a
        // failing case can be identified.
        for (const char* body :
             {R"({"id": "t", "status": "PROCESSING", "current_offset": "10"})", R"({"id": "t"})",
              R"({"id": 5, "status": "COMPLETED"})",
              R"({"id": "t", "status": "FAILED", "error_message": {"a": 1}})", "[]"}) {
            fake_->set_response(CloudEndpoint::TaskGet, FakeResponse::json(200, Json::parse(body)));
            QVERIFY2(failure<InvalidData>(poll), body);
        }
        fake_->set_response(CloudEndpoint::TaskGet, FakeResponse::raw(200, "busy"));
        QVERIFY(failure<InvalidData>(poll));
    }

    // No progress until the service reports one: an absent or null offset is not 0 %.
    void task_without_offset_has_no_progress() {
        for (const char* body :
             {R"({"id": "t", "status": "PROCESSING"})",
              R"({"id": "t", "status": "PROCESSING", "current_offset": null})"}) {
            fake_->set_response(CloudEndpoint::TaskGet, FakeResponse::json(200, Json::parse(body)));
            QCOMPARE(client().poll_task_status("t").current_offset, std::optional<double>());
            fake_->set_response(CloudEndpoint::TasksPoll,
                                FakeResponse::json(200, {{"tasks", {Json::parse(body)}}}));
            QCOMPARE(client().poll_tasks_batch({"t"}).at(0).current_offset,
                     std::optional<double>());
        }
    }

    void poll_tasks_batch_reads_tasks() {
        // As with check_files, an empty list needs no request.
        QVERIFY(client().poll_tasks_batch({}).empty());
        QCOMPARE(fake_->request_count(), std::size_t{0});

        for (const char* id : {"t1", "t2"}) {
            FakeTask task;
            task.id = id;
            task.plan.polls = 1;
            fake_->put_task(task);
        }
        // The fake leaves out the unknown id, so the answer can be shorter than the question.
        // Callers must match tasks by id, not by position.
        const auto tasks = client().poll_tasks_batch({"t1", "t2", "unknown"});
        QCOMPARE(tasks.size(), std::size_t{2});
        QCOMPARE(tasks[1].id, std::string("t2"));
        QCOMPARE(tasks[1].status, std::string("COMPLETED"));
        const auto sent = fake_->requests(CloudEndpoint::TasksPoll);
        QCOMPARE(sent[0].json, parse(R"({"task_ids": ["t1", "t2", "unknown"]})"));
        QCOMPARE(sent[0].header("X-API-Key"), api_key);
        QCOMPARE(sent[0].header("Content-Type"), std::string("application/json"));

        // An object without tasks and a null body both mean that there are no tasks. A tasks value
        // of the wrong type, or an entry without an id, is an error instead.
        fake_->set_response(CloudEndpoint::TasksPoll, FakeResponse::json(200, Json::object()));
        QVERIFY(client().poll_tasks_batch({"t1"}).empty());
        fake_->set_response(CloudEndpoint::TasksPoll, FakeResponse::json(200, nullptr));
        QVERIFY(client().poll_tasks_batch({"t1"}).empty());

        const auto poll = [&] { static_cast<void>(client().poll_tasks_batch({"t1"})); };
        fake_->set_response(CloudEndpoint::TasksPoll, FakeResponse::json(200, {{"tasks", "t1"}}));
        QVERIFY(failure<InvalidData>(poll));
        fake_->set_response(CloudEndpoint::TasksPoll,
                            FakeResponse::json(200, {{"tasks", {{{"status", "X"}}}}}));
        QVERIFY(failure<InvalidData>(poll));
        // A failed batch poll throws, whereas check_files gives an empty map; an empty list here
        // would look as if the tasks were gone.
        fake_->set_response(CloudEndpoint::TasksPoll, FakeResponse::json(500, Json::object()));
        QVERIFY(failure<BackendStatusError>(poll));
    }

    // A 204 is a success in HTTP but does not count as a cancellation here.
    void cancel_task_is_true_only_for_200_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("204") << 204 << false;
        QTest::newRow("404") << 404 << false;
        QTest::newRow("500") << 500 << false;
    }

    void cancel_task_is_true_only_for_200() {
        QFETCH(int, status);
        QFETCH(bool, cancelled);
        fake_->set_response(CloudEndpoint::TaskDelete, FakeResponse::json(status, Json::object()));
        QCOMPARE(client().cancel_task("t"), cancelled);
        // A service that cannot be reached also gives false and no exception.
        QCOMPARE(unreachable_client().cancel_task("t"), false);
    }

    // --- telemetry ------------------------------------------------------------------------

    void telemetry_and_enterprise_usage() {
        QVERIFY(client().log_telemetry("cloud", "backend", "model-x", "Invoice", 1200));
        // Type and time are left to their defaults, which send null and 0; compare the body
        // expected below.
        QVERIFY(client().log_enterprise_usage("https://llm.corp.test/v1", "local-model"));
        // Multi-line texts stay out of the test macros, and "//" out of raw texts: moc misreads
        // both.
        const Json telemetry =
            parse(R"({"processing_mode": "cloud", "provider": "backend", "model": "model-x",
                                         "document_type": "Invoice", "processing_time_ms": 1200})");
        QCOMPARE(fake_->requests(CloudEndpoint::Telemetry)[0].json, telemetry);
        const Json enterprise = fake_->requests(CloudEndpoint::EnterpriseUsage)[0].json;
        const Json expected = {{"processing_mode", "enterprise"},
                               {"endpoint", "https://llm.corp.test/v1"},
                               {"model", "local-model"},
                               {"document_type", nullptr},
                               {"processing_time_ms", 0}};
        QCOMPARE(enterprise, expected);
        QCOMPARE(keys_of(enterprise),
                 (std::vector<std::string>{"processing_mode", "endpoint", "model", "document_type",
                                           "processing_time_ms"}));

        // Telemetry accepts 201 as well as 200, unlike cancel_task, which takes just 200.
        fake_->set_response(CloudEndpoint::Telemetry, FakeResponse::json(201, Json::object()));
        QVERIFY(client().log_telemetry("cloud", "p", "m"));
        fake_->set_response(CloudEndpoint::Telemetry, FakeResponse::json(500, Json::object()));
        fake_->set_response(CloudEndpoint::EnterpriseUsage,
                            FakeResponse::json(401, Json::object()));
        // A failed report must not disturb the work it reports on, so error statuses and refused
        // connections give false and do not throw.
        QVERIFY(!client().log_telemetry("cloud", "p", "m"));
        QVERIFY(!client().log_enterprise_usage("e", "m"));
        QVERIFY(!unreachable_client().log_telemetry("cloud", "p", "m"));
        QVERIFY(!unreachable_client().log_enterprise_usage("e", "m"));
    }

    // --- local helpers --------------------------------------------------------------------

    void mime_types_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("mime");
        QTest::newRow("pdf") << "/x/a.pdf"
                             << "application/pdf";
        QTest::newRow("PDF") << "/x/a.PDF"
                             << "application/pdf";
        QTest::newRow("png") << "b.Png"
                             << "image/png";
        QTest::newRow("jpg") << "c.jpg"
                             << "image/jpeg";
        QTest::newRow("jpeg") << "c.JPEG"
                              << "image/jpeg";
        QTest::newRow("docx") << "d.docx"
                              << "application/octet-stream";
        // Only the last suffix counts, so a PDF name inside "e.pdf.zip" has no effect.
        QTest::newRow("double suffix") << "e.pdf.zip"
                                       << "application/octet-stream";
        // "pdf" without a dot is a whole name, not a suffix.
        QTest::newRow("no suffix") << "pdf"
                                   << "application/octet-stream";
    }

    void mime_types() {
        QFETCH(QString, path);
        QFETCH(QString, mime);
        QCOMPARE(QString::fromStdString(BackendClient::_get_mime_type(path)), mime);
    }

    void hash_file_path_uses_content_or_path() {
        QCOMPARE(BackendClient::hash_file_path(write_file(QStringLiteral("h.txt"), "hello")),
                 std::string("5d41402abc4b2a76b9719d911017c592"));
        // 16 bytes repeated 1000 times are 16000 bytes: three full blocks of 4096 and a last one
        // of 3712. A hash that missed a block or padded the short one would differ.
        const QByteArray big =
            QByteArray("0123456789abcdef").repeated(1000); // spans several 4096-byte reads
        QCOMPARE(BackendClient::hash_file_path(write_file(QStringLiteral("big.bin"), big)),
                 QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex().toStdString());

        // The folder "sub" does not exist and must not need to: the step through it is removed
        // from the path before the path is hashed.
        const QString missing = dir_.filePath(QStringLiteral("sub/../nothing.pdf"));
        const QString resolved = QDir::cleanPath(dir_.filePath(QStringLiteral("nothing.pdf")));
        QCOMPARE(BackendClient::hash_file_path(missing),
                 QCryptographicHash::hash(resolved.toUtf8(), QCryptographicHash::Md5)
                     .toHex()
                     .toStdString());

        // A missing file under a linked folder: the client and the database agree, both
        // hashing the path with the link resolved.
        QVERIFY(QDir().mkpath(dir_.filePath(QStringLiteral("real"))));
        // QFile::link takes the existing target first and the name of the new link second.
        QVERIFY(QFile::link(dir_.filePath(QStringLiteral("real")),
                            dir_.filePath(QStringLiteral("link"))));
        const QString linked = dir_.filePath(QStringLiteral("link/gone.pdf"));
        // canonicalFilePath gives an empty text for a file that does not exist, so the folder is
        // resolved first and the missing name is added afterwards.
        const QString target =
            QFileInfo(dir_.filePath(QStringLiteral("real"))).canonicalFilePath() +
            QStringLiteral("/gone.pdf");
        const std::string expected =
            QCryptographicHash::hash(target.toUtf8(), QCryptographicHash::Md5)
                .toHex()
                .toStdString();
        QCOMPARE(BackendClient::hash_file_path(linked), expected);
        // Hashes from the client and from the database are compared with each other elsewhere only
        // if they are equal here; a change to the path rule on one side has to be made on the
        // other.
        QCOMPARE(StorageManager::_compute_file_hash(linked).toStdString(), expected);
    }

    // --- the stand-alone fake -------------------------------------------------------------

    void standalone_fake_follows_its_script() {
        const QString program =
            qEnvironmentVariable("SCRIVARA_BIN_DIR") + QStringLiteral("/fake_cloud_service");
        // With the variable unset the path names a file in the root folder, which normally is not
        // there, so the test is skipped and does not fail.
        if (!QFile::exists(program)) {
            QSKIP("fake_cloud_service not built");
        }
        const QString script = write_file(QStringLiteral("script.json"),
                                          R"({"api_key": "k-1", "credits": 7,
                                              "endpoints": {"telemetry": {"status": 503}}})");
        const QString log = dir_.filePath(QStringLiteral("requests.jsonl"));
        QProcess process;
        process.start(program, {QStringLiteral("--script"), script, QStringLiteral("--log"), log});
        QVERIFY(process.waitForStarted());
        // The program prints its port on the first line once it is ready. Waiting for that line
        // gives both the address and the moment from which requests can be sent.
        QVERIFY(process.waitForReadyRead(5000));
        const int port = process.readLine().trimmed().toInt();
        QVERIFY(port > 0);

        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        // Three calls follow, one for each part of the script: the wrong key is rejected, 7
        // credits are reported, and telemetry gets the scripted 503, which the client turns into
        // false.
        QVERIFY(!BackendClient("wrong", base).validate_key().valid);
        QCOMPARE(BackendClient("k-1", base).check_quota().credits_remaining, 7LL);
        QVERIFY(!BackendClient("k-1", base).log_telemetry("cloud", "p", "m"));

        process.closeWriteChannel(); // standard input closes: the fake ends
        // The log is read after the program has ended, so that its last lines are written.
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), 0);
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        // One line for each request, in the order of the calls, so the third one is the telemetry
        // request.
        QCOMPARE(lines.size(), 3);
        const Json last = Json::parse(lines[2].toStdString());
        QCOMPARE(last.at("endpoint").get<std::string>(), std::string("telemetry"));
        QCOMPARE(last.at("status").get<int>(), 503);
        QCOMPARE(last.at("json").at("processing_mode").get<std::string>(), std::string("cloud"));
    }
};

// No window system is needed. The .moc file is included here because the class with Q_OBJECT has
// no header of its own.
QTEST_GUILESS_MAIN(TestBackendClient)
#include "test_backend_client.moc"
