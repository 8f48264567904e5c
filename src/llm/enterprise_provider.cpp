/*
 * Sends a document and its prompt to an organization's own model server and turns the reply into
 * an LLMResponse. The constructor checks and stores the settings that later calls rely on.
 * analyze_document builds a multipart request and gives it to send, which turns transport failures
 * into readable errors; the reply then goes through the shared readers of base_provider.
 * validate_connection runs probe_health and answers false with a log warning where an exception is
 * thrown. Both routes take their headers from build_headers and write the endpoint as
 * shown_endpoint gives it.
 */
#include "llm/enterprise_provider.h"

#include "api/backend_client.h"
#include "llm/document_analysis.h"
#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/supported_extensions.h"
#include "utils/url_display.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>

Q_LOGGING_CATEGORY(lcEnterprise, "scrivara.llm.enterprise_provider")

namespace scrivara {

namespace {

// Used for connection checks in place of the configured timeout. It applies to each request, and a
// check may send two.
constexpr std::chrono::seconds kProbeTimeout{5};
constexpr std::size_t kDetailChars = 200;

// The first `count` code points of a reply body; bytes that are not UTF-8 show as U+FFFD.
std::string first_chars(const std::string& body, std::size_t count) {
    const QString text = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
    qsizetype end = 0;
    for (std::size_t n = 0; n < count && end < text.size(); ++n) {
        // A surrogate pair is one code point in two QString units. Stepping over both keeps the
        // cut from splitting a character: with a count of 1, a leading emoji gives an end of 2.
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() &&
                          text.at(end + 1).isLowSurrogate();
        end += pair ? 2 : 1;
    }
    return text.left(end).toStdString();
}

// A key written as a quoted literal, the way the server's own tooling would print it.
std::string quoted(const std::string& key) {
    const bool has_single = key.find('\'') != std::string::npos;
    // Double quotes are used only when the key holds a single quote and no double one, so it's
    // becomes "it's". A key with both kinds gets single quotes, and its inner single quotes are
    // escaped.
    const char quote = has_single && key.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // Room for the backslash, the x, two digits and the closing zero: byte 1 becomes \x01.
            // Bytes from 0x80 up are copied as they are, which keeps UTF-8 names readable.
            std::array<char, 5> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
            out += hex.data();
        } else {
            out += c;
        }
    }
    return out + quote;
}

// Lists names without values, so an error text can tell what the server sent without repeating
// document content. Anything but an object gives "[]".
std::string key_list(const Json& answer) {
    std::string text = "[";
    if (answer.is_object()) {
        bool first = true;
        for (const auto& item : answer.items()) {
            text += (first ? "" : ", ") + quoted(item.key());
            first = false;
        }
    }
    return text + "]";
}

// HTTP header names ignore case. The form of std::equal with both ends also compares lengths, so a
// name does not match a longer one that starts with it. The casts are needed because tolower is
// undefined for negative char values.
bool same_name(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Accepts the characters HTTP allows in a header name. A space, colon or line break would break
// the header line apart.
bool valid_header_name(const std::string& name) {
    static const std::string extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string::npos;
    });
}

// A value that would end the header line early could smuggle further headers in.
bool valid_header_value(const std::string& value) {
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and leave it out of the search.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Absent and null both give nothing, which lets the caller pick its default with value_or. Another
// type throws, and the message names the key but not the value.
std::optional<std::string> optional_text(const Json& values, const char* key) {
    const auto it = values.find(key);
    if (it == values.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw InvalidArgument(std::string("EnterpriseProvider setting '") + key + "' must be text");
    }
    return it->get<std::string>();
}

} // namespace

// Shape, unknown names and missing names are checked before any setting is read. Each failed check
// throws InvalidArgument, so a provider that exists has passed them all.
EnterpriseProvider::EnterpriseProvider(const ProviderConfig& config)
    : backend_client_(config.backend_client) {
    const Json& values = config.values;
    if (!values.is_object()) {
        throw InvalidArgument("EnterpriseProvider settings must be a map of named settings");
    }
    // backend_client is listed although it is no JSON setting, so that a value under that name
    // reaches its own, clearer message below. A null there is accepted.
    static const std::set<std::string> known{
        "api_key", "model", "endpoint", "auth_type", "custom_headers", "timeout", "backend_client"};
    for (const auto& item : values.items()) {
        if (!known.contains(item.key())) {
            throw InvalidArgument("EnterpriseProvider got an unexpected setting '" + item.key() +
                                  "'");
        }
    }
    // Only presence is required. A null passes and later reads as no key or as empty text, and an
    // empty endpoint is reported by send when a document is analyzed.
    for (const char* key : {"api_key", "model", "endpoint"}) {
        if (!values.contains(key)) {
            throw InvalidArgument(std::string("EnterpriseProvider is missing the setting '") + key +
                                  "'");
        }
    }
    if (const auto it = values.find("backend_client"); it != values.end() && !it->is_null()) {
        throw InvalidArgument("EnterpriseProvider takes backend_client as a client, not a value");
    }

    api_key_ = optional_text(values, "api_key");
    // The key ends up in a header line, so it must obey the same rule as custom header values.
    if (api_key_ && !valid_header_value(*api_key_)) {
        throw InvalidArgument("The organization API key contains a line break");
    }
    model_ = optional_text(values, "model").value_or("");
    endpoint_ = optional_text(values, "endpoint").value_or("");
    // The text is not compared with a list of known kinds. Anything other than "api_key" or
    // "bearer" makes build_headers add no header of its own.
    auth_type_ = optional_text(values, "auth_type").value_or("api_key");
    timeout_ = read_timeout_setting(values);

    if (const auto it = values.find("custom_headers"); it != values.end() && !it->is_null()) {
        if (!it->is_object()) {
            throw InvalidArgument("EnterpriseProvider setting 'custom_headers' must be a map of "
                                  "header names to texts");
        }
        for (const auto& header : it->items()) {
            if (!valid_header_name(header.key())) {
                throw InvalidArgument("Invalid custom header name: " + quoted(header.key()));
            }
            // The value is never repeated in a message: it may be a credential.
            if (!header.value().is_string() ||
                !valid_header_value(header.value().get<std::string>())) {
                throw InvalidArgument("Custom header " + quoted(header.key()) +
                                      " must be a single line of text");
            }
            custom_headers_.emplace_back(header.key(), header.value().get<std::string>());
        }
    }

    // Only names are collected for the log, because header values may be credentials.
    std::string names;
    for (const auto& header : custom_headers_) {
        names += (names.empty() ? "" : ", ") + header.first;
    }
    // Runs last because describe() reads model_ and endpoint_. Called from a constructor, it is
    // this class's version that runs, even for a derived object.
    qCDebug(lcEnterprise,
            "Initialized %s: auth_type=%s, custom headers=[%s], timeout=%ds, "
            "usage report=%s",
            describe().c_str(), auth_type_.c_str(), names.c_str(), timeout_,
            backend_client_ ? "on" : "off");
}

std::string EnterpriseProvider::describe() const {
    return "EnterpriseProvider(model=" + model_ + ", endpoint=" + shown_endpoint() + ")";
}

// For messages, logs and the usage report. Requests must use endpoint_ itself.
std::string EnterpriseProvider::shown_endpoint() const {
    return url_for_display(endpoint_);
}

std::string EnterpriseProvider::_build_prompt(const std::string& file_types_content,
                                              const std::string& filename) const {
    return build_enterprise_prompt(file_types_content, filename);
}

// Starts from the custom headers and lets the configured login replace any of the same name. With
// "bearer", a custom "authorization" is dropped but a custom "X-API-Key" stays. With an unknown
// auth_type the custom headers go out unchanged, which leaves room for another login scheme.
HttpHeaders EnterpriseProvider::build_headers() const {
    HttpHeaders headers = custom_headers_;
    std::optional<std::pair<std::string, std::string>> auth;
    if (auth_type_ == "api_key") {
        // Without a key the header is still sent, with an empty value.
        auth.emplace("X-API-Key", api_key_.value_or(""));
    } else if (auth_type_ == "bearer") {
        auth.emplace("Authorization", "Bearer " + api_key_.value_or(""));
    }
    if (auth) {
        std::erase_if(headers, [&](const auto& h) { return same_name(h.first, auth->first); });
        headers.push_back(*auth);
    }
    return headers;
}

std::string EnterpriseProvider::health_url() const {
    // An endpoint with no path at all ("http://host:8000") has no segment to drop: cutting
    // at its last "/" would turn the host into "health".
    const auto scheme_end = endpoint_.find("://");
    // The search starts behind "://" so that the slashes of the scheme do not count as the start
    // of a path.
    const auto path_start =
        endpoint_.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (path_start == std::string::npos) {
        return endpoint_ + "/health";
    }
    return endpoint_.substr(0, endpoint_.rfind('/')) + "/health";
}

LLMResponse EnterpriseProvider::analyze_document(const QString& file_path,
                                                 const std::string& file_types_content) {
    // Stands outside the try block, so its InvalidArgument reaches the caller with its type and
    // text unchanged.
    check_input_file(file_path);

    // The measured time covers building the prompt, the upload and reading the answer, but not the
    // file check above.
    const auto started = std::chrono::steady_clock::now();
    const QFileInfo info(file_path);
    const std::string file_name = native_display_text(info.fileName()).toStdString();

    HttpRequest request;
    // Covers only the building of the request, including a prompt template that cannot be read.
    // send stays outside because it words its own errors and would otherwise get the prefix twice.
    try {
        request.method = "POST";
        request.url = endpoint_;
        request.headers = build_headers();
        request.timeout = std::chrono::seconds(timeout_);
        const std::string prompt = _build_prompt(file_types_content, file_name);
        // The upload streams from disk; an unreadable file must not pass for a transport
        // failure.
        QFile readable;
        // Opened only to prove that the file can be read. The handle closes at the end of this
        // block, before the request is sent.
        if (!open_native_for_reading(readable, file_path)) {
            throw Error("Cannot read " + file_path.toStdString() + ": " +
                        readable.errorString().toStdString());
        }
        // This part names the file by its absolute path, while the model and prompt parts below
        // carry their text directly.
        request.multipart.push_back(
            MultipartPart{"file",
                          {},
                          encode_native_path(info.absoluteFilePath()).toStdString(),
                          file_name,
                          mime_type_for(file_path).toStdString()});
        request.multipart.push_back(MultipartPart{"model", model_, {}, {}, {}});
        request.multipart.push_back(MultipartPart{"prompt", prompt, {}, {}, {}});
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to analyze document: ") + e.what());
    }

    // A reply with an error status comes back normally and is judged below; failing to get a reply
    // throws from send.
    const HttpResponse reply = send(request, file_name);
    if (!reply.ok()) {
        throw Error("Organization LLM server returned error " + std::to_string(reply.status) +
                    ": " + first_chars(reply.body, kDetailChars));
    }

    Json answer;
    try {
        answer = Json::parse(reply.body);
    } catch (const Json::parse_error& e) {
        std::string reason = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (const auto tag_end = reason.find("] ");
            !reason.empty() && reason[0] == '[' && tag_end != std::string::npos) {
            reason.erase(0, tag_end + 2);
        }
        throw InvalidData("Invalid JSON response from org server: " + reason +
                          ". Response: " + first_chars(reply.body, kDetailChars));
    }

    // A null document_type says no more than a missing one; a null matched_fields reads as none.
    if (!answer.is_object() || !answer.contains("document_type") ||
        answer.at("document_type").is_null() || !answer.contains("matched_fields")) {
        // The test before this asks for an object first, because at() throws on other kinds. A
        // reply such as {"type": "x"} ends the message with "Got: ['type']".
        throw Error("Failed to analyze document: Invalid response from org server. Expected "
                    "fields: document_type, matched_fields. Got: " +
                    key_list(answer));
    }

    LLMResponse response;
    // Must be set before the readers run, since their warnings name the file.
    response.file_name = file_name;
    try {
        response.document_type = read_document_type(answer);
        read_analysis_fields(answer, response);
    } catch (const InvalidData& e) {
        // Adds where the answer came from and keeps the InvalidData type, so callers can still
        // tell a bad answer from a failed request.
        throw InvalidData(
            std::string("Failed to analyze document: Invalid response from org server. ") +
            e.what());
    }

    // Taken before the usage report, so a slow report does not count. The same figure goes to the
    // report in milliseconds and to the response in seconds: 1234 becomes 1.234.
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    if (backend_client_) {
        // The report is a courtesy to the cloud account; it never fails the analysis.
        try {
            // The endpoint goes out in its display form. The file name and the extracted fields
            // are not part of the report.
            backend_client_->log_enterprise_usage(shown_endpoint(), model_, response.document_type,
                                                  elapsed_ms);
        } catch (const std::exception& e) {
            qCWarning(lcEnterprise, "Could not report enterprise usage: %s", e.what());
        }
    }

    response.provider = provider_name();
    response.processing_mode = processing_mode();
    response.processing_time = static_cast<double>(elapsed_ms) / 1000.0;
    return response;
}

// Checks the endpoint, performs the request and rewords failures. The errors thrown inside a
// handler are not caught by the handlers next to it, so each message leaves with a single prefix.
HttpResponse EnterpriseProvider::send(const HttpRequest& request,
                                      const std::string& file_name) const {
    try {
        if (endpoint_.empty()) {
            // Thrown as an HttpError so that the handler below words it like a transport failure:
            // "Request to org server failed: no endpoint is configured".
            throw HttpError(HttpError::Kind::Other, "no endpoint is configured");
        }
        // Strict mode refuses malformed addresses instead of repairing them. "localhost:8000/v1"
        // is refused too, because "localhost" is read as the scheme and no host remains.
        const QUrl url(QString::fromStdString(endpoint_), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.isRelative() || url.host().isEmpty() ||
            (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
            throw HttpError(HttpError::Kind::Other,
                            "Invalid endpoint URL '" + shown_endpoint() +
                                "': an absolute http:// or https:// URL is required");
        }
        qCDebug(lcEnterprise, "Sending %s to %s", file_name.c_str(), shown_endpoint().c_str());
        return http_perform(request);
    } catch (const HttpError& e) {
        switch (e.kind()) {
        case HttpError::Kind::Connect:
            throw Error("Cannot connect to organization LLM server at " + shown_endpoint() +
                        ". Is the server running? Check network connectivity.");
        case HttpError::Kind::Timeout:
            throw TimeoutError("Organization LLM server timed out after " +
                               std::to_string(timeout_) +
                               "s. Try increasing timeout or contact IT support.");
        // Leaves the switch for the general message below, which also serves the endpoint errors
        // thrown above.
        case HttpError::Kind::Other:
            break;
        }
        throw Error(std::string("Request to org server failed: ") + e.what());
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to analyze document: ") + e.what());
    }
}

// Sends the same login headers as a real analysis, so a rejected key shows up here. An HttpError
// passes through to validate_connection, which logs it.
bool EnterpriseProvider::probe_health() const {
    HttpRequest probe;
    probe.method = "GET";
    probe.url = health_url();
    probe.headers = build_headers();
    probe.timeout = kProbeTimeout;
    const HttpResponse health = http_perform(probe);
    if (health.status == 200) {
        return true;
    }
    if (health.status == 404) {
        // No health route: the server is up if the endpoint itself answers OPTIONS.
        HttpRequest options = probe;
        // The copy keeps the headers and the short timeout; only the method and the address
        // change.
        options.method = "OPTIONS";
        options.url = endpoint_;
        const long status = http_perform(options).status;
        // 405 counts as a success: the server refuses the method, which shows that something
        // answers at that address.
        return status == 200 || status == 204 || status == 405;
    }
    const std::string endpoint = shown_endpoint();
    // These two statuses mean the server was reached but did not accept the login, so the log
    // points to the key and not to the network.
    if (health.status == 401 || health.status == 403) {
        qCWarning(lcEnterprise, "Authentication failed (HTTP %ld)", health.status);
        qCWarning(lcEnterprise, "Check your organization API key");
    } else {
        qCWarning(lcEnterprise, "Unexpected response from %s: HTTP %ld", endpoint.c_str(),
                  health.status);
    }
    return false;
}

// Exceptions from the probe become a log warning and false, so a caller can test the settings
// without handling errors. The kind of HttpError decides which hint is logged.
bool EnterpriseProvider::validate_connection() {
    const std::string endpoint = shown_endpoint();
    try {
        return probe_health();
    } catch (const HttpError& e) {
        if (e.kind() == HttpError::Kind::Connect) {
            qCWarning(lcEnterprise, "Cannot connect to %s", endpoint.c_str());
            qCWarning(lcEnterprise, "Check network connectivity and endpoint URL");
        } else if (e.kind() == HttpError::Kind::Timeout) {
            qCWarning(lcEnterprise, "Connection timeout to %s", endpoint.c_str());
            qCWarning(lcEnterprise, "Server may be slow or unreachable");
        } else {
            qCWarning(lcEnterprise, "Connection validation failed for %s: %s", endpoint.c_str(),
                      e.what());
        }
    } catch (const std::exception& e) {
        // Takes failures other than HttpError, such as one raised while the request is being
        // built, and leads to the same false.
        qCWarning(lcEnterprise, "Connection validation failed for %s: %s", endpoint.c_str(),
                  e.what());
    }
    return false;
}

} // namespace scrivara
