#include "api/backend_client.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/fake_enterprise_server.h"
#include "fakes/support.h"
#include "llm/enterprise_provider.h"
#include "llm/gemini_provider.h"
#include "llm/provider_factory.h"
#include "utils/errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace scrivara;
using fakes::FakeCloudService;
using fakes::FakeEnterpriseServer;
using Route = FakeEnterpriseServer::Route;
using Reply = FakeEnterpriseServer::Reply;

Q_DECLARE_METATYPE(scrivara::Json)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

constexpr const char* kOrgKey = "org-secret-key-123";
constexpr const char* kHeaderSecret = "tenant-secret-value";
const std::string kCatalogue =
    "Available Document Types:\n\n\n## Invoice\nDescription: Purchase bill\nFields to extract:\n"
    "- vendor_name: Vendor";

enum class Kind { Runtime, InvalidArgument, Timeout, InvalidData };

// Runs `call`, and reports the kind and text of what it threw ("" when nothing was thrown).
std::pair<std::optional<Kind>, std::string> failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const InvalidArgument& e) {
        return {Kind::InvalidArgument, e.what()};
    } catch (const TimeoutError& e) {
        return {Kind::Timeout, e.what()};
    } catch (const InvalidData& e) {
        return {Kind::InvalidData, e.what()};
    } catch (const Error& e) {
        return {Kind::Runtime, e.what()};
    }
    return {std::nullopt, {}};
}

std::string sha256_of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Collects every log line while alive.
class LogCapture {
public:
    LogCapture() {
        QLoggingCategory::setFilterRules(QStringLiteral("scrivara.llm.*=true"));
        current_ = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        current_ = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QString text() const {
        const std::lock_guard lock(mutex_);
        return lines_.join(QLatin1Char('\n'));
    }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (current_) {
            const std::lock_guard lock(current_->mutex_);
            current_->lines_.append(message);
        }
    }

    static inline LogCapture* current_ = nullptr;
    QtMessageHandler previous_ = nullptr;
    mutable std::mutex mutex_;
    QStringList lines_;
};

class CustomProvider final : public BaseLLMProvider {
public:
    explicit CustomProvider(const ProviderConfig&) {}
    LLMResponse analyze_document(const QString&, const std::string&) override { return {}; }
    bool validate_connection() override { return true; }
    std::string provider_name() const override { return "custom"; }
    std::string processing_mode() const override { return "custom"; }
    std::string describe() const override { return "CustomProvider"; }
};

} // namespace

class TestProviders : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    FakeEnterpriseServer org_;
    FakeCloudService cloud_;

    QString write_file(const QString& name, const QByteArray& content) {
        const QString path = dir_.filePath(name);
        if (!test_support::write_file(path, content)) {
            qFatal("cannot write fixture");
        }
        return path;
    }

    QString pdf() const { return dir_.filePath(QStringLiteral("scan 01.pdf")); }

    ProviderConfig org_config(const Json& overrides = Json::object()) const {
        ProviderConfig config;
        config.values = {{"api_key", kOrgKey},
                         {"model", "llama-docs"},
                         {"endpoint", org_.url()},
                         {"auth_type", "api_key"},
                         {"custom_headers", Json::object()},
                         {"timeout", 5}};
        for (const auto& item : overrides.items()) {
            config.values[item.key()] = item.value();
        }
        config.has_backend_client = true;
        return config;
    }

    std::shared_ptr<BackendClient> cloud_client() const {
        return std::make_shared<BackendClient>("scrv_sk_test", cloud_.base_url(), 10);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        write_file(QStringLiteral("scan 01.pdf"),
                   QByteArray("%PDF-1.4\n") + QByteArray(70000, 'x'));
        write_file(QStringLiteral("photo.JPG"), QByteArray("\xff\xd8\xff\xe0 jpeg", 9));
        write_file(QStringLiteral("letter.docx"), QByteArray("PK\x03\x04 docx", 9));
        write_file(QStringLiteral("notes.TXT"), QByteArray("text"));
        org_.start();
        cloud_.start();
        register_default_providers();
    }

    void init() {
        org_.clear_requests();
        org_.set_reply(Route::Analyze, Reply::json(200, FakeEnterpriseServer::default_analysis()));
        org_.set_reply(Route::Health, Reply::json(200, {{"status", "ok"}}));
        org_.set_reply(Route::Options, Reply::text(204, {}));
        cloud_.clear_requests();
        for (const auto endpoint :
             {fakes::CloudEndpoint::ProcessDocument, fakes::CloudEndpoint::EnterpriseUsage,
              fakes::CloudEndpoint::ValidateKey}) {
            cloud_.clear_endpoint(endpoint);
        }
    }

    // ---- registry ----

    void registry_keeps_order_and_names_unknown_providers() {
        QCOMPARE(ProviderFactory::get_available_providers(),
                 (std::vector<std::string>{"gemini", "enterprise"}));
        const auto [kind, message] =
            failure_of([] { (void)ProviderFactory::create("openai", ProviderConfig{}); });
        QCOMPARE(kind, std::optional(Kind::InvalidArgument));
        QCOMPARE(message, std::string("Unknown provider: 'openai'. Available providers: gemini, "
                                      "enterprise\n\nHint: Make sure the provider is registered. "
                                      "If using a custom provider, call ProviderFactory.register() "
                                      "first."));

        ProviderFactory::register_provider<CustomProvider>("custom");
        ProviderFactory::register_provider<GeminiProvider>("gemini"); // replaced in place
        QCOMPARE(ProviderFactory::get_available_providers(),
                 (std::vector<std::string>{"gemini", "enterprise", "custom"}));
        QCOMPARE(ProviderFactory::create("custom", ProviderConfig{})->provider_name(),
                 std::string("custom"));
        ProviderFactory::unregister("custom");
        ProviderFactory::unregister("never-registered");
        QVERIFY(!ProviderFactory::is_registered("custom"));
        QVERIFY(ProviderFactory::is_registered("enterprise"));

        ProviderFactory::unregister("gemini");
        ProviderFactory::unregister("enterprise");
        const auto empty = failure_of([] { (void)ProviderFactory::create("gemini", {}); });
        QVERIFY(empty.second.find("Available providers: none\n\n") != std::string::npos);
        register_default_providers();
        QCOMPARE(ProviderFactory::get_available_providers(),
                 (std::vector<std::string>{"gemini", "enterprise"}));
    }

    void factory_builds_providers_from_settings() {
        auto enterprise = ProviderFactory::create("enterprise", org_config());
        QCOMPARE(enterprise->provider_name(), std::string("enterprise"));
        QCOMPARE(enterprise->processing_mode(), std::string("enterprise"));
        QCOMPARE(enterprise->model(), std::string("llama-docs"));
        QCOMPARE(enterprise->timeout(), 5);
        QCOMPARE(enterprise->describe(),
                 "EnterpriseProvider(model=llama-docs, endpoint=" + org_.url() + ")");

        ProviderConfig cloud;
        cloud.values = {{"timeout", 12}, {"model", "ignored"}, {"region", "eu"}};
        cloud.has_backend_client = true;
        cloud.backend_client = cloud_client();
        auto gemini = ProviderFactory::create("gemini", cloud);
        QCOMPARE(gemini->model(), std::string());
        QCOMPARE(gemini->timeout(), 12);
        QCOMPARE(gemini->config(), Json({{"region", "eu"}}));
        QCOMPARE(gemini->describe(), std::string("GeminiProvider(backend-selected model)"));
        QVERIFY(gemini->requires_api_key());

        cloud.backend_client.reset();
        const auto [kind, message] =
            failure_of([&] { (void)ProviderFactory::create("gemini", cloud); });
        QCOMPARE(kind, std::optional(Kind::InvalidArgument));
        QCOMPARE(message, std::string("GeminiProvider requires a backend_client. Direct Gemini "
                                      "API access is disabled."));
    }

    void enterprise_rejects_bad_settings_data() {
        QTest::addColumn<Json>("overrides");
        QTest::addColumn<QString>("remove");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing endpoint") << Json::object() << "endpoint"
                                          << "'endpoint'";
        QTest::newRow("missing api_key") << Json::object() << "api_key"
                                         << "'api_key'";
        QTest::newRow("unexpected setting") << Json({{"region", "eu"}}) << ""
                                            << "'region'";
        QTest::newRow("headers not a map") << Json({{"custom_headers", "X-A: 1"}}) << ""
                                           << "custom_headers";
        QTest::newRow("header value a number")
            << Json({{"custom_headers", {{"X-Tenant", 7}}}}) << ""
            << "X-Tenant";
        QTest::newRow("header value with line break")
            << Json({{"custom_headers", {{"X-Tenant", "a\r\nX-Evil: 1"}}}}) << ""
            << "X-Tenant";
        QTest::newRow("header name with space")
            << Json({{"custom_headers", {{"X Tenant", "a"}}}}) << ""
            << "X Tenant";
        QTest::newRow("timeout as text") << Json({{"timeout", "30"}}) << ""
                                         << "timeout";
        QTest::newRow("timeout zero") << Json({{"timeout", 0}}) << ""
                                      << "timeout";
        QTest::newRow("model a number") << Json({{"model", 3}}) << ""
                                        << "model";
    }

    void enterprise_rejects_bad_settings() {
        QFETCH(Json, overrides);
        QFETCH(QString, remove);
        QFETCH(QString, expected);
        ProviderConfig config = org_config(overrides);
        if (!remove.isEmpty()) {
            config.values.erase(remove.toStdString());
        }
        const auto [kind, message] = failure_of([&] { EnterpriseProvider provider(config); });
        QCOMPARE(kind, std::optional(Kind::InvalidArgument));
        QVERIFY2(QString::fromStdString(message).contains(expected), message.c_str());
        QVERIFY(message.find("a\r\n") == std::string::npos);
    }

    void settings_never_show_secrets_in_logs() {
        LogCapture logs;
        ProviderConfig config = org_config({{"custom_headers", {{"X-Tenant", kHeaderSecret}}}});
        config.backend_client = cloud_client();
        const std::string described = describe_provider_config(config);
        EnterpriseProvider provider(config);
        (void)provider.analyze_document(pdf(), kCatalogue);
        const QString all = logs.text() + QString::fromStdString(described);
        QVERIFY(all.contains(QStringLiteral("X-Tenant")));
        QVERIFY(!all.contains(QLatin1String(kOrgKey)));
        QVERIFY(!all.contains(QLatin1String(kHeaderSecret)));

        // A password inside the endpoint address is masked wherever the address is shown.
        const ProviderConfig password_config =
            org_config({{"endpoint", "http://svc:hunter2@127.0.0.1:1/v1/analyze"}});
        QVERIFY(describe_provider_config(password_config).find("hunter2") == std::string::npos);
        EnterpriseProvider with_password(password_config);
        QCOMPARE(with_password.describe(),
                 std::string("EnterpriseProvider(model=llama-docs, "
                             "endpoint=http://svc:***@127.0.0.1:1/v1/analyze)"));
        const auto failure =
            failure_of([&] { (void)with_password.analyze_document(pdf(), kCatalogue); });
        QVERIFY2(failure.second.find("hunter2") == std::string::npos, failure.second.c_str());
        QVERIFY(!logs.text().contains(QStringLiteral("hunter2")));
    }

    // ---- enterprise requests ----

    void enterprise_authentication_headers_data() {
        QTest::addColumn<QString>("auth_type");
        QTest::addColumn<Json>("custom");
        QTest::addColumn<QString>("api_key_header"); // expected X-API-Key, "-" for absent
        QTest::addColumn<QString>("authorization");  // expected Authorization, "-" for absent
        const QString key = QString::fromLatin1(kOrgKey);
        QTest::newRow("api_key") << "api_key" << Json::object() << key << "-";
        QTest::newRow("bearer") << "bearer" << Json::object() << "-"
                                << QStringLiteral("Bearer ") + key;
        QTest::newRow("other type sends neither") << "basic" << Json::object() << "-"
                                                  << "-";
        QTest::newRow("lower-case custom key replaced")
            << "api_key" << Json({{"x-api-key", "stale"}, {"X-Tenant", "acme"}}) << key << "-";
        QTest::newRow("custom authorization replaced by bearer")
            << "bearer" << Json({{"AUTHORIZATION", "Basic abc"}}) << "-"
            << QStringLiteral("Bearer ") + key;
        QTest::newRow("custom key kept without auth")
            << "none" << Json({{"X-API-Key", "from-config"}}) << "from-config"
            << "-";
    }

    void enterprise_authentication_headers() {
        QFETCH(QString, auth_type);
        QFETCH(Json, custom);
        QFETCH(QString, api_key_header);
        QFETCH(QString, authorization);
        EnterpriseProvider provider(
            org_config({{"auth_type", auth_type.toStdString()}, {"custom_headers", custom}}));
        (void)provider.analyze_document(pdf(), kCatalogue);
        QCOMPARE(org_.request_count(), std::size_t(1));
        const auto request = org_.requests().front();
        const auto check = [&](const char* name, const QString& expected) {
            if (expected == QStringLiteral("-")) {
                QVERIFY2(!request.has_header(name), name);
            } else {
                QCOMPARE(request.header_count(name), 1);
                QCOMPARE(QString::fromStdString(request.header(name)), expected);
            }
        };
        check("X-API-Key", api_key_header);
        check("Authorization", authorization);
        for (const auto& item : custom.items()) {
            const std::string lowered = QString::fromStdString(item.key()).toLower().toStdString();
            if (lowered != "x-api-key" && lowered != "authorization") {
                QCOMPARE(request.header(item.key()), item.value().get<std::string>());
            }
        }
    }

    void enterprise_upload_and_answer_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("mime");
        QTest::newRow("pdf with a space in its name") << "scan 01.pdf"
                                                      << "application/pdf";
        QTest::newRow("upper-case jpeg suffix") << "photo.JPG"
                                                << "image/jpeg";
        QTest::newRow("word file") << "letter.docx"
                                   << "application/octet-stream";
    }

    void enterprise_upload_and_answer() {
        QFETCH(QString, file);
        QFETCH(QString, mime);
        Json answer =
            Json::parse(R"({"document_type": "Bank Statement", "is_predefined_type": false,
            "document_summary": "March statement", "matched_fields": {"zeta": "1", "alpha": 2,
            "mid": {"b": 1, "a": 2}}, "confidence": 0.61, "reasoning": "ignored"})");
        org_.set_reply(Route::Analyze, Reply::json(200, answer));
        const QString path = dir_.filePath(file);
        EnterpriseProvider provider(org_config());
        const LLMResponse response = provider.analyze_document(path, kCatalogue);

        QCOMPARE(org_.request_count(), std::size_t(1));
        const auto request = org_.requests().front();
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.path, std::string("/v1/analyze"));
        QCOMPARE(request.uploads.size(), std::size_t(1));
        QCOMPARE(request.uploads[0].field, std::string("file"));
        QCOMPARE(QString::fromStdString(request.uploads[0].file_name), file);
        QCOMPARE(QString::fromStdString(request.uploads[0].content_type), mime);
        QCOMPARE(request.uploads[0].sha256, sha256_of(path));
        QCOMPARE(request.field("model"), std::optional<std::string>("llama-docs"));
        const std::string prompt = provider._build_prompt(kCatalogue, file.toStdString());
        QCOMPARE(request.field("prompt"), std::optional(prompt));
        QVERIFY(prompt.find(kCatalogue) != std::string::npos);
        QVERIFY(
            prompt.ends_with("Document filename: " + file.toStdString() + "\n\nReturn ONLY JSON."));

        QCOMPARE(QString::fromStdString(response.file_name), file);
        QCOMPARE(response.document_type, std::string("Bank Statement"));
        QCOMPARE(response.is_predefined_type, std::optional<bool>(false));
        QCOMPARE(response.document_year, std::string());
        QCOMPARE(response.document_summary, std::string("March statement"));
        QCOMPARE(response.matched_fields.dump(), answer["matched_fields"].dump());
        QCOMPARE(response.confidence, std::optional<double>(0.61));
        QCOMPARE(response.provider, std::string("enterprise"));
        QCOMPARE(response.processing_mode, std::string("enterprise"));
        QCOMPARE(response.error, std::string());
    }

    void answer_values_are_read_leniently_where_safe_data() {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<QString>("year");
        QTest::addColumn<Json>("fields");
        QTest::addColumn<std::optional<double>>("confidence");
        QTest::addColumn<std::optional<bool>>("predefined");
        QTest::newRow("null matched_fields")
            << Json::parse(R"({"document_type": "Memo",
            "matched_fields": null})")
            << "" << Json::object() << std::optional<double>(1.0) << std::optional<bool>(true);
        QTest::newRow("year as a number")
            << Json::parse(R"({"document_type": "Memo",
            "matched_fields": {}, "document_year": 2023})")
            << "2023" << Json::object() << std::optional<double>(1.0) << std::optional<bool>(true);
        QTest::newRow("nulls take the defaults") << Json::parse(R"({"document_type": "Memo",
            "matched_fields": {"a": null}, "document_year": null, "confidence": null,
            "is_predefined_type": null})") << "" << Json({{"a", nullptr}})
                                                 << std::optional<double>(1.0)
                                                 << std::optional<bool>(true);
        QTest::newRow("neighbouring json types")
            << Json::parse(R"({"document_type": "Memo", "matched_fields": {},
            "confidence": "0.95", "is_predefined_type": "true", "document_year": 2024.0})")
            << "2024" << Json::object() << std::optional<double>(0.95) << std::optional<bool>(true);
        QTest::newRow("unreadable values take the defaults")
            << Json::parse(R"({"document_type": "Memo", "matched_fields": {},
            "confidence": "high", "is_predefined_type": "maybe", "document_year": [2024]})")
            << "" << Json::object() << std::optional<double>(1.0) << std::optional<bool>(true);
        QTest::newRow("false as 0")
            << Json::parse(R"({"document_type": "Memo", "matched_fields": {},
            "is_predefined_type": 0, "confidence": 0.5})")
            << "" << Json::object() << std::optional<double>(0.5) << std::optional<bool>(false);
    }

    void answer_values_are_read_leniently_where_safe() {
        QFETCH(Json, answer);
        QFETCH(QString, year);
        QFETCH(Json, fields);
        QFETCH(std::optional<double>, confidence);
        QFETCH(std::optional<bool>, predefined);
        org_.set_reply(Route::Analyze, Reply::json(200, answer));
        EnterpriseProvider provider(org_config());
        const LLMResponse response = provider.analyze_document(pdf(), kCatalogue);
        QCOMPARE(QString::fromStdString(response.document_year), year);
        QCOMPARE(response.matched_fields, fields);
        QCOMPARE(response.confidence, confidence);
        QCOMPARE(response.is_predefined_type, predefined);
    }

    void enterprise_reply_failures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected"); // the whole message, or its start when ending in "*"

        const QString expected_fields = QStringLiteral(
            "Failed to analyze document: Invalid response from org server. Expected fields: "
            "document_type, matched_fields. Got: ");
        QTest::newRow("only document_type")
            << 200 << QByteArray(R"({"document_type": "Invoice"})") << int(Kind::Runtime)
            << expected_fields + QStringLiteral("['document_type']");
        QTest::newRow("keys listed in answer order, quotes kept readable")
            << 200 << QByteArray(R"({"matched_fields": {}, "confidence": 1, "it's": 0})")
            << int(Kind::Runtime)
            << expected_fields + QStringLiteral("['matched_fields', 'confidence', \"it's\"]");
        QTest::newRow("answer is a list") << 200 << QByteArray("[1, 2]") << int(Kind::Runtime)
                                          << expected_fields + QStringLiteral("[]");

        // 250 code points, many of them two bytes long: the cut counts characters, not bytes.
        QString html = QStringLiteral("<html><body>");
        while (html.size() < 250) {
            html += QStringLiteral("é");
        }
        QTest::newRow("500 with long html body")
            << 500 << html.toUtf8() << int(Kind::Runtime)
            << QStringLiteral("Organization LLM server returned error 500: ") + html.left(200);
        QTest::newRow("not json") << 200 << QByteArray("<html>gateway</html>")
                                  << int(Kind::InvalidData)
                                  << QStringLiteral("Invalid JSON response from org server: *");
        QTest::newRow("document_type a number")
            << 200 << QByteArray(R"({"document_type": 7, "matched_fields": {}})")
            << int(Kind::InvalidData)
            << QStringLiteral("Failed to analyze document: Invalid response from org server. "
                              "'document_type' must be text, got a number");
        QTest::newRow("document_type null counts as absent")
            << 200 << QByteArray(R"({"document_type": null, "matched_fields": {}})")
            << int(Kind::Runtime)
            << expected_fields + QStringLiteral("['document_type', 'matched_fields']");
        QTest::newRow("matched_fields a list")
            << 200 << QByteArray(R"({"document_type": "Invoice", "matched_fields": ["a"]})")
            << int(Kind::InvalidData)
            << QStringLiteral("*'matched_fields' must be an object, got a list");
        QByteArray deep = R"({"document_type": "Invoice", "matched_fields": {"a": )";
        deep += QByteArray(200000, '[') + QByteArray(200000, ']') + "}}";
        QTest::newRow("hostile nesting") << 200 << deep << int(Kind::InvalidData)
                                         << QStringLiteral("*nested more than 64 levels deep");
    }

    void enterprise_reply_failures() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        QFETCH(QString, expected);
        org_.set_reply(Route::Analyze, Reply::text(status, body.toStdString(), "text/html"));
        ProviderConfig config = org_config();
        config.backend_client = cloud_client();
        EnterpriseProvider provider(config);
        const auto [got_kind, message] =
            failure_of([&] { (void)provider.analyze_document(pdf(), kCatalogue); });
        QCOMPARE(got_kind, std::optional(static_cast<Kind>(kind)));
        const QString text = QString::fromStdString(message);
        if (expected.startsWith(QLatin1Char('*'))) {
            QVERIFY2(text.endsWith(expected.mid(1)), message.c_str());
        } else if (expected.endsWith(QLatin1Char('*'))) {
            QVERIFY2(text.startsWith(expected.chopped(1)), message.c_str());
        } else {
            QCOMPARE(text, expected);
        }
        if (QByteArray(QTest::currentDataTag()) == "not json") {
            QVERIFY(text.endsWith(QStringLiteral(". Response: <html>gateway</html>")));
        }
        // A rejected answer is not reported as usage.
        QCOMPARE(cloud_.request_count(fakes::CloudEndpoint::EnterpriseUsage), std::size_t(0));
    }

    void enterprise_transport_failures() {
        FakeEnterpriseServer closed;
        closed.start();
        const std::string closed_url = closed.url();
        closed.stop();
        const auto analyze = [&](const Json& overrides) {
            return failure_of([&] {
                EnterpriseProvider provider(org_config(overrides));
                (void)provider.analyze_document(pdf(), kCatalogue);
            });
        };

        auto [kind, message] = analyze({{"endpoint", closed_url}});
        QCOMPARE(kind, std::optional(Kind::Runtime));
        QCOMPARE(message, "Cannot connect to organization LLM server at " + closed_url +
                              ". Is the server running? Check network connectivity.");

        org_.set_reply(Route::Analyze, Reply::silence());
        std::tie(kind, message) = analyze({{"timeout", 1}});
        QCOMPARE(kind, std::optional(Kind::Timeout));
        QCOMPARE(message, std::string("Organization LLM server timed out after 1s. Try increasing "
                                      "timeout or contact IT support."));
        org_.clear_requests();

        for (const Json& endpoint :
             {Json(nullptr), Json("127.0.0.1/v1/analyze"), Json("ftp://127.0.0.1/analyze")}) {
            std::tie(kind, message) = analyze({{"endpoint", endpoint}});
            QCOMPARE(kind, std::optional(Kind::Runtime));
            QVERIFY2(message.starts_with("Request to org server failed: "), message.c_str());
        }
        QCOMPARE(org_.request_count(), std::size_t(0));
    }

    void file_checks_come_first() {
        org_.set_reply(Route::Analyze, Reply::silence());
        EnterpriseProvider enterprise(org_config());
        ProviderConfig cloud;
        cloud.backend_client = cloud_client();
        GeminiProvider gemini(cloud);
        const QString missing = dir_.filePath(QStringLiteral("gone.pdf"));
        const QString text = dir_.filePath(QStringLiteral("notes.TXT"));
        for (BaseLLMProvider* provider :
             std::initializer_list<BaseLLMProvider*>{&enterprise, &gemini}) {
            auto [kind, message] =
                failure_of([&] { (void)provider->analyze_document(missing, kCatalogue); });
            QCOMPARE(kind, std::optional(Kind::InvalidArgument));
            QCOMPARE(QString::fromStdString(message), QStringLiteral("File not found: ") + missing);
            std::tie(kind, message) =
                failure_of([&] { (void)provider->analyze_document(text, kCatalogue); });
            QCOMPARE(kind, std::optional(Kind::InvalidArgument));
            QCOMPARE(message, std::string("Unsupported file format: .TXT. Supported: .docx, .doc, "
                                          ".pdf, .png, .jpg, .jpeg"));
        }
        QCOMPARE(org_.request_count(), std::size_t(0));
        QCOMPARE(cloud_.request_count(), std::size_t(0));
    }

    // ---- usage report ----

    void usage_report_and_processing_time() {
        Reply slow = Reply::json(200, FakeEnterpriseServer::default_analysis());
        slow.delay_ms = 150;
        org_.set_reply(Route::Analyze, slow);
        ProviderConfig config = org_config();
        config.backend_client = cloud_client();
        EnterpriseProvider provider(config);
        const LLMResponse response = provider.analyze_document(pdf(), kCatalogue);

        const auto reports = cloud_.requests(fakes::CloudEndpoint::EnterpriseUsage);
        QCOMPARE(reports.size(), std::size_t(1));
        const Json& report = reports[0].json;
        QCOMPARE(report.value("processing_mode", ""), std::string("enterprise"));
        QCOMPARE(report.value("endpoint", ""), org_.url());
        QCOMPARE(report.value("model", ""), std::string("llama-docs"));
        QCOMPARE(report.value("document_type", ""), std::string("Invoice"));
        const auto ms = report.value("processing_time_ms", -1LL);
        QVERIFY(ms >= 150);
        QVERIFY(std::abs(response.processing_time - static_cast<double>(ms) / 1000.0) < 0.001);
    }

    void usage_report_never_fails_the_analysis() {
        // No cloud client: no report, and the analysis succeeds.
        EnterpriseProvider without(org_config());
        QCOMPARE(without.analyze_document(pdf(), kCatalogue).document_type, std::string("Invoice"));
        QCOMPARE(cloud_.request_count(fakes::CloudEndpoint::EnterpriseUsage), std::size_t(0));

        cloud_.set_response(fakes::CloudEndpoint::EnterpriseUsage,
                            fakes::FakeResponse::json(500, {{"detail", "down"}}));
        ProviderConfig config = org_config();
        config.backend_client = cloud_client();
        EnterpriseProvider with(config);
        QCOMPARE(with.analyze_document(pdf(), kCatalogue).document_type, std::string("Invoice"));
        QCOMPARE(cloud_.request_count(fakes::CloudEndpoint::EnterpriseUsage), std::size_t(1));
    }

    // ---- connection checks ----

    void health_address_data() {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("health");
        QTest::newRow("path") << "http://h:8000/v1/analyze"
                              << "http://h:8000/v1/health";
        QTest::newRow("one segment") << "https://h/analyze"
                                     << "https://h/health";
        QTest::newRow("no path") << "http://h:8000"
                                 << "http://h:8000/health";
        QTest::newRow("trailing slash") << "http://h/v1/"
                                        << "http://h/v1/health";
    }

    void health_address() {
        QFETCH(QString, endpoint);
        QFETCH(QString, health);
        EnterpriseProvider provider(org_config({{"endpoint", endpoint.toStdString()}}));
        QCOMPARE(QString::fromStdString(provider.health_url()), health);
    }

    void enterprise_validate_connection_data() {
        QTest::addColumn<int>("health");
        QTest::addColumn<int>("options"); // 0: no OPTIONS call expected
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("logged");
        QTest::newRow("healthy") << 200 << 0 << true << "";
        QTest::newRow("no health route, options 204") << 404 << 204 << true << "";
        QTest::newRow("no health route, options 405") << 404 << 405 << true << "";
        QTest::newRow("no health route, options 500") << 404 << 500 << false << "";
        QTest::newRow("unauthorized") << 401 << 0 << false << "Authentication failed (HTTP 401)";
        QTest::newRow("forbidden") << 403 << 0 << false << "Check your organization API key";
        QTest::newRow("server error") << 500 << 0 << false << "Unexpected response from ";
    }

    void enterprise_validate_connection() {
        QFETCH(int, health);
        QFETCH(int, options);
        QFETCH(bool, valid);
        QFETCH(QString, logged);
        org_.set_reply(Route::Health, Reply::json(health, Json::object()));
        if (options != 0) {
            org_.set_reply(Route::Options, Reply::text(options, {}));
        }
        LogCapture logs;
        EnterpriseProvider provider(org_config({{"auth_type", "bearer"}}));
        QCOMPARE(provider.validate_connection(), valid);
        QVERIFY2(logs.text().contains(logged), qPrintable(logs.text()));

        const auto requests = org_.requests();
        QCOMPARE(requests.size(), std::size_t(options != 0 ? 2 : 1));
        QCOMPARE(requests[0].method, std::string("GET"));
        QCOMPARE(requests[0].path, std::string("/v1/health"));
        QCOMPARE(requests[0].header("Authorization"), "Bearer " + std::string(kOrgKey));
        if (options != 0) {
            QCOMPARE(requests[1].method, std::string("OPTIONS"));
            QCOMPARE(requests[1].path, std::string("/v1/analyze"));
        }
    }

    void enterprise_validate_connection_unreachable() {
        FakeEnterpriseServer closed;
        closed.start();
        const std::string url = closed.url();
        closed.stop();
        LogCapture logs;
        EnterpriseProvider provider(org_config({{"endpoint", url}}));
        QVERIFY(!provider.validate_connection());
        QVERIFY(logs.text().contains(QString::fromStdString("Cannot connect to " + url)));

        EnterpriseProvider no_endpoint(org_config({{"endpoint", nullptr}}));
        QVERIFY(!no_endpoint.validate_connection());
    }

    // ---- cloud provider ----

    void gemini_reads_the_cloud_answer() {
        cloud_.set_response(
            fakes::CloudEndpoint::ProcessDocument,
            fakes::FakeResponse::json(200, Json::parse(R"({"document_type": "Receipt",
                                "matched_fields": {"vendor_name": "Cafe", "amount": 120},
                                "confidence": 0.8, "credits_used": 1, "task": {"x": 1}})")));
        ProviderConfig config;
        config.backend_client = cloud_client();
        GeminiProvider provider(config);
        const LLMResponse response = provider.analyze_document(pdf(), kCatalogue);
        QCOMPARE(response.file_name, std::string("scan 01.pdf"));
        QCOMPARE(response.document_type, std::string("Receipt"));
        QCOMPARE(response.document_year, std::string());
        QCOMPARE(response.document_summary, std::string());
        QCOMPARE(response.is_predefined_type, std::optional<bool>(true));
        QCOMPARE(response.matched_fields.dump(),
                 std::string(R"({"vendor_name":"Cafe","amount":120})"));
        QCOMPARE(response.confidence, std::optional<double>(0.8));
        QCOMPARE(response.provider, std::string("gemini"));
        QCOMPARE(response.processing_mode, std::string("cloud"));
        QVERIFY(response.processing_time > 0.0);

        const auto uploads = cloud_.requests(fakes::CloudEndpoint::ProcessDocument);
        QCOMPARE(uploads.size(), std::size_t(1));
        QCOMPARE(uploads[0].field("file_types_content"), std::optional(kCatalogue));
        QCOMPARE(uploads[0].files.at(0).sha256, sha256_of(pdf()));
    }

    void gemini_answer_failures_data() {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no matched_fields")
            << Json({{"document_type", "Receipt"}}) << int(Kind::Runtime) << "'matched_fields'";
        QTest::newRow("no document_type") << Json({{"matched_fields", Json::object()}})
                                          << int(Kind::Runtime) << "'document_type'";
        QTest::newRow("null document_type")
            << Json({{"document_type", nullptr}, {"matched_fields", Json::object()}})
            << int(Kind::Runtime) << "'document_type'";
        QTest::newRow("matched_fields a list")
            << Json({{"document_type", "Receipt"}, {"matched_fields", {1, 2}}})
            << int(Kind::InvalidData)
            << "Invalid response from backend: 'matched_fields' must be an object, got a list";
    }

    void gemini_answer_failures() {
        QFETCH(Json, answer);
        QFETCH(int, kind);
        QFETCH(QString, expected);
        cloud_.set_response(fakes::CloudEndpoint::ProcessDocument,
                            fakes::FakeResponse::json(200, answer));
        ProviderConfig config;
        config.backend_client = cloud_client();
        GeminiProvider provider(config);
        const auto [got_kind, message] =
            failure_of([&] { (void)provider.analyze_document(pdf(), kCatalogue); });
        QCOMPARE(got_kind, std::optional(static_cast<Kind>(kind)));
        QCOMPARE(QString::fromStdString(message), expected);
    }

    void gemini_passes_service_failures_through() {
        cloud_.set_response(
            fakes::CloudEndpoint::ProcessDocument,
            fakes::FakeResponse::json(402, {{"detail", {{"message", "No credits left"}}}}));
        ProviderConfig config;
        config.backend_client = cloud_client();
        GeminiProvider provider(config);
        try {
            (void)provider.analyze_document(pdf(), kCatalogue);
            QFAIL("expected a failure");
        } catch (const InsufficientCreditsError& e) {
            QCOMPARE(std::string(e.what()), std::string("No credits left"));
        }
    }

    void gemini_validate_connection() {
        ProviderConfig config;
        config.backend_client = cloud_client();
        GeminiProvider provider(config);
        QVERIFY(provider.validate_connection());
        cloud_.set_response(fakes::CloudEndpoint::ValidateKey,
                            fakes::FakeResponse::json(401, {{"detail", "bad key"}}));
        QVERIFY(!provider.validate_connection());
        cloud_.set_response(fakes::CloudEndpoint::ValidateKey,
                            fakes::FakeResponse::json(500, {{"detail", "down"}}));
        QVERIFY(!provider.validate_connection());
    }

    // ---- sharing and the stand-alone fake ----

    void one_provider_serves_many_threads() {
        Reply slow = Reply::json(200, FakeEnterpriseServer::default_analysis());
        slow.delay_ms = 50;
        org_.set_reply(Route::Analyze, slow);
        EnterpriseProvider shared(org_config());
        std::atomic<int> ok{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 8; ++i) {
            workers.emplace_back([&] {
                try {
                    if (shared.analyze_document(pdf(), kCatalogue).document_type == "Invoice") {
                        ++ok;
                    }
                } catch (const std::exception&) {
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        QCOMPARE(ok.load(), 8);
        QCOMPARE(org_.request_count(), std::size_t(8));
    }

    void standalone_fake_serves_its_script() {
        const QString script = write_file(
            QStringLiteral("script.json"),
            R"({"analyze": {"status": 200, "body": {"document_type": "Memo", "matched_fields": {"k": "v"}}},
                "health": {"status": 404}})");
        const QString log = dir_.filePath(QStringLiteral("requests.jsonl"));
        QProcess fake;
        fake.start(qEnvironmentVariable("SCRIVARA_BIN_DIR") +
                       QStringLiteral("/fake_enterprise_server"),
                   {script, log});
        QVERIFY(fake.waitForStarted());
        QVERIFY(fake.waitForReadyRead(10000));
        const int port = fake.readLine().trimmed().toInt();
        QVERIFY(port > 0);

        const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/api/analyze";
        EnterpriseProvider provider(org_config({{"endpoint", endpoint}}));
        QCOMPARE(provider.analyze_document(pdf(), kCatalogue).document_type, std::string("Memo"));
        QVERIFY(provider.validate_connection()); // 404 on health, default 204 on OPTIONS

        fake.closeWriteChannel();
        QVERIFY(fake.waitForFinished(10000));
        QCOMPARE(fake.exitCode(), 0);
        QFile lines(log);
        QVERIFY(lines.open(QIODevice::ReadOnly));
        const QList<QByteArray> records = lines.readAll().trimmed().split('\n');
        QCOMPARE(records.size(), 3);
        const Json first = Json::parse(records[0].toStdString());
        QCOMPARE(first["uploads"][0]["file_name"], Json("scan 01.pdf"));
        QCOMPARE(first["uploads"][0]["sha256"], Json(sha256_of(pdf())));
        QCOMPARE(first["fields"][0], Json::array({"model", "llama-docs"}));
        QCOMPARE(Json::parse(records[2].toStdString())["method"], Json("OPTIONS"));
    }
};

QTEST_GUILESS_MAIN(TestProviders)
#include "test_providers.moc"
