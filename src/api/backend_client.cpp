/*
 * Carries out the desktop calls to the backend: builds a request with the API key, sends it and
 * turns the reply into a typed result or an exception. Requests come from json_request or
 * upload_request, usually go through exchange, and replies pass parse_body and the read helpers,
 * which check the shape before a value is used. The calls differ in how they take failure: uploads
 * and polls throw, quota checks and usage logs can fall back to an offline answer, and the
 * pre-flight check, cancelling and telemetry only report an empty or false result. The key, the
 * base address and the default time-out are set in the constructor and only read afterwards.
 */
#include "api/backend_client.h"

#include "utils/file_hash.h"
#include "utils/paths.h"
#include "utils/supported_extensions.h"
#include "utils/url_display.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcBackend, "scrivara.api.backend_client")

namespace scrivara {

namespace {

// Ends with a slash, so the paths handed to url_for are written without a leading one.
const std::string api_root = "/api/v1/desktop/";

// Each invalid byte sequence goes out as the Unicode replacement character; the library's default
// would be an exception. The text is compact, on one line.
std::string dump(const Json& value) {
    // Invalid UTF-8 in a caller's text must not throw out of a request build.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Absent becomes an explicit null, so the key still appears in the payload.
Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

const char* json_type(const Json& value) {
    return value.type_name();
}

// --- reply readers: each failure names the endpoint and the key -----------------------------

[[noreturn]] void wrong_shape(const std::string& endpoint, const std::string& what) {
    // A wrongly typed id in a log reply reads: Unexpected reply from backend (log): 'id' is not a
    // text (number).
    throw InvalidData("Unexpected reply from backend (" + endpoint + "): " + what);
}

// Null turns a blank body into a JSON null, which read_list takes as no items while require_object
// still refuses it. NotJson is for endpoints that must answer with an object.
enum class EmptyBody { Null, NotJson };

// The body as JSON. Not JSON raises InvalidData; an empty body is null only where the
// endpoint's answer may be absent (lists read as empty), elsewhere it is not JSON either.
Json parse_body(const HttpResponse& response, const std::string& url,
                EmptyBody empty = EmptyBody::Null) {
    if (empty == EmptyBody::Null &&
        response.body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return nullptr;
    }
    // The false argument turns parse exceptions off; a syntax error then gives a discarded value,
    // which has to be tested for before anything else is done with it. A blank body under NotJson
    // ends the same way.
    Json parsed = Json::parse(response.body, nullptr, false);
    if (parsed.is_discarded()) {
        throw InvalidData("Backend reply is not valid JSON for url: " + url_for_display(url));
    }
    return parsed;
}

// Hands back the same reference it was given, so the result is valid only as long as the value
// passed in.
const Json& require_object(const Json& value, const std::string& endpoint) {
    if (!value.is_object()) {
        wrong_shape(endpoint, std::string("expected a JSON object, got ") + json_type(value));
    }
    return value;
}

// Puts a missing key and an explicit null on the same footing, which the readers below rely on.
bool has_value(const Json& object, const char* key) {
    return object.contains(key) && !object.at(key).is_null();
}

// The value under key as given; absent reads as null.
Json value_or_null(const Json& object, const char* key) {
    return object.contains(key) ? object.at(key) : Json(nullptr);
}

[[noreturn]] void wrong_type(const std::string& endpoint, const char* key, const char* expected,
                             const Json& value) {
    wrong_shape(endpoint,
                std::string("'") + key + "' is not " + expected + " (" + json_type(value) + ")");
}

// The value under key as T when is_type accepts it; absent or null reads as nothing.
template <typename T>
std::optional<T> read_typed(const Json& object, const char* key, const std::string& endpoint,
                            bool (Json::*is_type)() const noexcept, const char* expected) {
    if (!has_value(object, key)) {
        return std::nullopt;
    }
    const Json& value = object.at(key);
    // The type is tested before get, so a mismatch is reported as InvalidData with endpoint and
    // key instead of the JSON library's own exception. For example, "yes" under has_credits gives
    // 'has_credits' is not a boolean (string).
    if (!(value.*is_type)()) {
        wrong_type(endpoint, key, expected, value);
    }
    return value.get<T>();
}

// An empty text is a value here; only a missing key or null gives nothing.
std::optional<std::string> read_text(const Json& object, const char* key,
                                     const std::string& endpoint) {
    return read_typed<std::string>(object, key, endpoint, &Json::is_string, "a text");
}

// Fails on a missing key or null, while an empty text passes. Callers that need a non-empty one
// must check for it themselves.
std::string require_text(const Json& object, const char* key, const std::string& endpoint) {
    auto value = read_text(object, key, endpoint);
    if (!value) {
        wrong_shape(endpoint, std::string("'") + key + "' is missing");
    }
    return *value;
}

std::optional<bool> read_bool(const Json& object, const char* key, const std::string& endpoint) {
    return read_typed<bool>(object, key, endpoint, &Json::is_boolean, "a boolean");
}

// Accepts whole numbers written either way: 5 and 5.0 both give 5, while 5.5, "5" and 1e19 raise
// InvalidData.
std::optional<long long> read_integer(const Json& object, const char* key,
                                      const std::string& endpoint) {
    if (!has_value(object, key)) {
        return std::nullopt;
    }
    const Json& value = object.at(key);
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound stays below the end of long long, about 9.22e18, because converting a double
        // outside that range is undefined behaviour. The isfinite test rules out infinity and NaN
        // first.
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9.0e18) {
            return static_cast<long long>(number);
        }
    }
    // Reached by values that are not numbers and by floats that fail the test above. wrong_type
    // does not return, so no value is needed after it.
    wrong_type(endpoint, key, "an integer", value);
}

// Whole numbers are accepted too: 3 reads as 3.0.
std::optional<double> read_number(const Json& object, const char* key,
                                  const std::string& endpoint) {
    return read_typed<double>(object, key, endpoint, &Json::is_number, "a number");
}

// A list under `key`; absent, null or a null body read as empty.
const Json& read_list(const Json& body, const char* key, const std::string& endpoint) {
    // Static, so that the returned reference outlives the call. In the other case the reference
    // points into body, which the caller must therefore keep alive while going through the list.
    static const Json empty = Json::array();
    if (body.is_null()) {
        return empty;
    }
    require_object(body, endpoint);
    if (!has_value(body, key)) {
        return empty;
    }
    const Json& value = body.at(key);
    if (!value.is_array()) {
        wrong_type(endpoint, key, "a list", value);
    }
    return value;
}

// Only id and status are required. extracted_data is passed on as whatever JSON it is, with null
// for absent; the other fields are type-checked when present.
CloudTaskStatus read_task(const Json& value, const std::string& endpoint) {
    const Json& object = require_object(value, endpoint);
    CloudTaskStatus task;
    task.id = require_text(object, "id", endpoint);
    task.status = require_text(object, "status", endpoint);
    task.current_offset = read_number(object, "current_offset", endpoint);
    task.extracted_data = value_or_null(object, "extracted_data");
    task.error_message = read_text(object, "error_message", endpoint);
    task.document_type = read_text(object, "document_type", endpoint);
    return task;
}

// Runs the exchange; a time-out becomes TimeoutError, other transport failures stay
// HttpError, both with the address in the text.
HttpResponse exchange(const HttpRequest& request) {
    try {
        // A reply with an error status is not a failure here: a 404 or 500 comes back as a normal
        // response, and the caller has to check ok() itself.
        HttpResponse response = http_perform(request);
        qCDebug(lcBackend).noquote()
            << QString::fromStdString(request.method)
            << QString::fromStdString(url_for_display(request.url)) << "->" << response.status;
        return response;
    } catch (const HttpError& e) {
        qCDebug(lcBackend).noquote()
            << QString::fromStdString(request.method)
            << QString::fromStdString(url_for_display(request.url)) << "failed:" << e.what();
        // TimeoutError is a type of its own, so a caller that wants to handle every transport
        // failure has to catch it next to HttpError, as log_usage does.
        if (e.kind() == HttpError::Kind::Timeout) {
            throw TimeoutError("Backend did not answer in time for url: " +
                               url_for_display(request.url) + " (" + e.what() + ")");
        }
        // The kind is kept, so callers can still tell the causes apart after the text has been
        // reworded.
        throw HttpError(e.kind(), "Cannot reach backend for url: " + url_for_display(request.url) +
                                      " (" + e.what() + ")");
    }
}

// A folder or a missing path is "not found"; anything else goes to the upload.
void require_existing_file(const QString& file_path) {
    if (!native_exists(file_path) || native_is_dir(file_path)) {
        throw InvalidArgument("File not found: " + file_path.toStdString());
    }
}

// Fills only name and value, which marks a plain form field; upload_request sets the file fields
// instead.
MultipartPart text_part(std::string name, std::string value) {
    MultipartPart part;
    part.name = std::move(name);
    part.value = std::move(value);
    return part;
}

// Reports nobody waits for: a failure is only noted at debug level and reads as not sent.
bool send_quietly(const HttpRequest& request, const char* failure) {
    // Covers the sending only. The request is built by the caller before this function is entered,
    // so an exception from building it would not be caught here. A refused status returns false
    // without throwing.
    try {
        return exchange(request).ok();
    } catch (const std::exception& e) {
        qCDebug(lcBackend).noquote() << failure << e.what();
        return false;
    }
}

// Does not look at the status itself, so callers test ok() first and deal with any status that has
// its own meaning before that.
[[noreturn]] void raise_status(const HttpResponse& response, const std::string& url) {
    throw BackendStatusError(response.status, describe_http_status(response, url));
}

// 402 answers of process-document: the `detail` object's three values, defaults when
// absent or of another type.
InsufficientCreditsError credits_error_from_detail_object(const HttpResponse& response) {
    std::string message = "Insufficient credits";
    long long credits = 0;
    std::string link;
    // Parsed without exceptions, so a 402 whose body is not JSON still becomes a credits error
    // with the defaults.
    const Json body = Json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("detail") && body.at("detail").is_object()) {
        const Json& detail = body.at("detail");
        // Each key is read on its own, and a bad one leaves the others intact: a message "Top up"
        // with credits_remaining "3" as a text gives "Top up", 0 credits and an empty link.
        if (detail.contains("message") && detail.at("message").is_string()) {
            message = detail.at("message").get<std::string>();
        }
        if (detail.contains("credits_remaining") &&
            detail.at("credits_remaining").is_number_integer()) {
            credits = detail.at("credits_remaining").get<long long>();
        }
        if (detail.contains("buy_more_url") && detail.at("buy_more_url").is_string()) {
            link = detail.at("buy_more_url").get<std::string>();
        }
    }
    return InsufficientCreditsError(message, credits, link);
}

// 402 answers of process-async: `detail` as a text, or an object's `message`.
InsufficientCreditsError credits_error_from_detail_text(const HttpResponse& response) {
    std::string message = "Insufficient credits";
    const Json body = Json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("detail")) {
        const Json& detail = body.at("detail");
        // An empty text keeps the default message. A body of {"detail": "No credits left"} gives
        // that text, and {"detail": {"message": "Top up"}} gives "Top up"; the count stays 0 and
        // the link empty in either form.
        if (detail.is_string() && !detail.get<std::string>().empty()) {
            message = detail.get<std::string>();
        } else if (detail.is_object() && detail.contains("message") &&
                   detail.at("message").is_string()) {
            message = detail.at("message").get<std::string>();
        }
    }
    return InsufficientCreditsError(message, 0, {});
}

} // namespace

BackendClient::BackendClient(std::string api_key, std::optional<std::string> base_url, int timeout)
    : api_key_(std::move(api_key)), timeout_(timeout) {
    // The key goes into a header line, which a control character would end or split.
    if (std::any_of(api_key_.begin(), api_key_.end(), [](char c) {
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // there, fall below 0x20 and be refused as a control character.
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        })) {
        throw InvalidArgument("The API key contains a line break or another control character");
    }
    std::string url = base_url.value_or("");
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    if (url.empty()) {
        throw InvalidArgument("base_url is required for BackendClient");
    }
    base_url_ = std::move(url);
}

// Joins without any escaping, so a caller that puts a variable part into the path has to encode it
// first, as the task calls do.
std::string BackendClient::url_for(const std::string& path) const {
    return base_url_ + api_root + path;
}

// A null body pointer means a request without a body. The value is turned into text at once, so
// the pointer needs to be valid only during this call.
HttpRequest BackendClient::json_request(const std::string& method, const std::string& path,
                                        int timeout_seconds, const Json* body) const {
    HttpRequest request;
    request.method = method;
    request.url = url_for(path);
    request.headers = {{"X-API-Key", api_key_}, {"Content-Type", "application/json"}};
    if (body != nullptr) {
        request.body = dump(*body);
    }
    request.timeout = std::chrono::seconds(timeout_seconds);
    return request;
}

// Puts the file in as the first multipart part, by path and not by content; callers append their
// text fields after it. The time-out is passed in because the two uploads use different ones.
HttpRequest BackendClient::upload_request(const std::string& path, const QString& file_path,
                                          int timeout_seconds) const {
    HttpRequest request;
    request.method = "POST";
    request.url = url_for(path);
    // The multipart body names its own content type.
    request.headers = {{"X-API-Key", api_key_}};
    MultipartPart file;
    file.name = "file";
    // Read by its native name; named in the form as valid text.
    file.file_path = encode_native_path(file_path).toStdString();
    // The path above has to match the bytes on disk to open the file, while this name travels
    // inside the form, so the two are converted differently.
    file.file_name = native_display_text(QFileInfo(file_path).fileName()).toStdString();
    file.content_type = _get_mime_type(file_path);
    request.multipart.push_back(std::move(file));
    request.timeout = std::chrono::seconds(timeout_seconds);
    return request;
}

KeyValidationResult BackendClient::validate_key() const {
    const HttpRequest request = json_request("GET", "validate-key", timeout_);
    const HttpResponse response = exchange(request);
    KeyValidationResult result;
    // Comes before the general status check because a rejected key is an answer to the question
    // asked, not a failure. Every other error status throws, which lets a caller tell a bad key
    // from a backend in trouble.
    if (response.status == 401) {
        qCWarning(lcBackend) << "API key rejected by backend";
        result.valid = false;
        result.error = "Invalid API key";
        return result;
    }
    if (!response.ok()) {
        raise_status(response, request.url);
    }
    const Json body = parse_body(response, request.url, EmptyBody::NotJson);
    const Json& object = require_object(body, "validate-key");
    // A success status with a JSON object is what makes the key valid; no field of the reply is
    // consulted for it, and the message is optional.
    result.valid = true;
    result.message = read_text(object, "message", "validate-key").value_or("");
    return result;
}

QuotaStatus BackendClient::check_quota() const {
    const HttpRequest request = json_request("GET", "quota-check", timeout_);
    // Declared outside the try because the shape checks below it are meant to throw to the caller:
    // an Error raised while sending or parsing gives the offline answer, but valid JSON of the
    // wrong shape does not.
    Json body;
    try {
        const HttpResponse response = exchange(request);
        if (!response.ok()) {
            raise_status(response, request.url);
        }
        body = parse_body(response, request.url, EmptyBody::NotJson);
    } catch (const Error& e) {
        qCWarning(lcBackend).noquote() << "Cannot check quota - backend unreachable:" << e.what();
        QuotaStatus offline;
        // The offline answer lets work go on: has_credits is true and the -1 marks a count that is
        // not known. Code that compares credits_remaining with zero has to allow for it.
        offline.has_credits = true;
        offline.credits_remaining = -1;
        offline.warning = "Offline mode";
        return offline;
    }
    const std::string endpoint = "quota-check";
    const Json& object = require_object(body, endpoint);
    const auto has_credits = read_bool(object, "has_credits", endpoint);
    const auto credits = read_integer(object, "credits_remaining", endpoint);
    // Tests whether the values are present, not what they are: false and 0 are valid answers and
    // pass.
    if (!has_credits || !credits) {
        wrong_shape(endpoint, "'has_credits' or 'credits_remaining' is missing");
    }
    QuotaStatus status;
    status.has_credits = *has_credits;
    status.credits_remaining = *credits;
    status.warning = read_text(object, "warning", endpoint);
    return status;
}

UsageLogResponse BackendClient::log_usage(const std::string& file_hash,
                                          const std::optional<std::string>& document_type,
                                          std::optional<long long> processing_time_ms,
                                          int credits_used,
                                          const std::optional<std::string>& api_key_id) const {
    Json payload = Json::object();
    payload["file_hash"] = file_hash;
    payload["document_type"] = optional_json(document_type);
    payload["credits_used"] = credits_used;
    payload["processing_time_ms"] = processing_time_ms ? Json(*processing_time_ms) : Json(nullptr);
    // Unlike the two optional values above, which are sent as null, this key is left out
    // altogether when there is none.
    if (api_key_id) {
        payload["api_key_id"] = *api_key_id;
    }
    const HttpRequest request = json_request("POST", "log", timeout_, &payload);
    // One place for the offline answer, shared by the three handlers below, so that each gives the
    // same "offline" id and the count -1.
    const auto offline = [](const std::exception& e) {
        qCWarning(lcBackend).noquote() << "Cannot log usage - backend unreachable:" << e.what();
        return UsageLogResponse{"offline", -1, "Logged locally (offline mode)"};
    };

    HttpResponse response;
    try {
        // Only transport failures lead to the offline answer here; the status checks follow
        // outside the try, so a refusal by a backend that did answer reaches the caller as an
        // exception.
        response = exchange(request);
    } catch (const HttpError& e) {
        return offline(e);
    } catch (const TimeoutError& e) {
        return offline(e);
    }
    // Ahead of the general check, since 402 would otherwise come out as a plain status error and
    // callers could not tell it from other refusals.
    if (response.status == 402) {
        throw InsufficientCreditsError("Insufficient credits");
    }
    if (!response.ok()) {
        raise_status(response, request.url);
    }
    Json body;
    try {
        // A success reply that is blank or not JSON also counts as offline, while JSON of the
        // wrong shape throws below.
        body = parse_body(response, request.url, EmptyBody::NotJson);
    } catch (const InvalidData& e) {
        return offline(e);
    }
    const std::string endpoint = "log";
    const Json& object = require_object(body, endpoint);
    UsageLogResponse result;
    result.id = read_text(object, "id", endpoint).value_or("");
    // A reply without a count reads as 0, not as the -1 of the offline answer.
    result.credits_remaining = read_integer(object, "credits_remaining", endpoint).value_or(0);
    result.message = read_text(object, "message", endpoint).value_or("");
    return result;
}

Json BackendClient::process_document(const QString& file_path,
                                     const std::string& file_types_content) const {
    // Both checks run before the request is built, so a wrong path or file type costs no upload.
    require_existing_file(file_path);
    check_supported_extension(file_path);

    HttpRequest request = upload_request("process-document", file_path, timeout_);
    request.multipart.push_back(text_part("file_types_content", file_types_content));

    const std::string failed = "Failed to process document via backend: ";
    HttpResponse response;
    try {
        // Calls http_perform directly instead of exchange because the error texts differ here:
        // they carry the prefix above, or name the time-out in seconds.
        response = http_perform(request);
    } catch (const HttpError& e) {
        if (e.kind() == HttpError::Kind::Timeout) {
            qCWarning(lcBackend) << "Backend processing timed out after" << timeout_ << "s";
            throw TimeoutError("Backend processing timed after " + std::to_string(timeout_) +
                               "s. The file may be too large or backend is slow.");
        }
        // Other transport failures become a plain Error, so the kind of failure survives only in
        // the text.
        throw Error(failed + e.what());
    }
    qCDebug(lcBackend).noquote() << "POST" << QString::fromStdString(url_for_display(request.url))
                                 << "->" << response.status;
    if (response.status == 402) {
        throw credits_error_from_detail_object(response);
    }
    if (!response.ok()) {
        throw BackendStatusError(response.status,
                                 failed + describe_http_status(response, request.url));
    }
    // Parsed here rather than by parse_body so that the message keeps the prefix; a blank body is
    // refused as well.
    Json body = Json::parse(response.body, nullptr, false);
    if (body.is_discarded()) {
        throw InvalidData(failed +
                          "reply is not valid JSON for url: " + url_for_display(request.url));
    }
    if (!body.is_object()) {
        throw InvalidData(failed +
                          "reply is not a JSON object for url: " + url_for_display(request.url));
    }
    // Only the outer shape has been checked. The caller receives the object as the backend sent it
    // and must test the fields it uses.
    return body;
}

AsyncTaskStart BackendClient::start_async_processing(const QString& file_path,
                                                     const std::string& file_types_content,
                                                     bool force_reprocess) const {
    // There is no check of the extension on this path, but an unreadable file is refused before
    // anything is sent.
    require_existing_file(file_path);
    if (!native_is_readable(file_path)) {
        throw InvalidArgument("Cannot read file: " + file_path.toStdString());
    }
    // The limit is a fixed 60 seconds and does not follow timeout_, as the call only has to
    // deliver the file and receive a task id.
    HttpRequest request = upload_request("process-async", file_path, 60);
    request.multipart.push_back(text_part("file_types_content", file_types_content));
    request.multipart.push_back(text_part("force_reprocess", force_reprocess ? "true" : "false"));

    const HttpResponse response = exchange(request);
    if (response.status == 402) {
        throw credits_error_from_detail_text(response);
    }
    if (!response.ok()) {
        raise_status(response, request.url);
    }
    const std::string endpoint = "process-async";
    // A blank body parses to null here and is then refused by require_object, naming the endpoint.
    Json body = parse_body(response, request.url);
    const Json& object = require_object(body, endpoint);
    AsyncTaskStart start;
    // Required, because poll_task_status and cancel_task can reach the task only through this id.
    start.task_id = require_text(object, "task_id", endpoint);
    start.status = read_text(object, "status", endpoint).value_or("");
    start.deduplicated = read_bool(object, "deduplicated", endpoint).value_or(false);
    start.processed_by_first_name = read_text(object, "processed_by_first_name", endpoint);
    // Must stay last: object refers into body, so a field read after this move would come from an
    // emptied value.
    start.raw = std::move(body);
    return start;
}

std::map<std::string, FileCheckEntry>
BackendClient::check_files(const std::vector<std::string>& file_hashes) const {
    // Nothing to ask about, so no request is made.
    if (file_hashes.empty()) {
        return {};
    }
    // The double braces make an object with one key, such as {"file_hashes": ["a1", "b2"]}.
    const Json payload = {{"file_hashes", file_hashes}};
    try {
        const HttpRequest request = json_request("POST", "check-files", 15, &payload);
        const HttpResponse response = exchange(request);
        if (!response.ok()) {
            raise_status(response, request.url);
        }
        const std::string endpoint = "check-files";
        // Kept in a named variable because read_list returns a reference into it, which the loop
        // uses until its end.
        const Json body = parse_body(response, request.url);
        std::map<std::string, FileCheckEntry> entries;
        for (const Json& item : read_list(body, "results", endpoint)) {
            const Json& object = require_object(item, endpoint);
            FileCheckEntry entry;
            entry.file_hash = require_text(object, "file_hash", endpoint);
            entry.processed = read_bool(object, "processed", endpoint).value_or(false);
            entry.extracted_data = value_or_null(object, "extracted_data");
            entry.document_type = read_text(object, "document_type", endpoint);
            entry.processed_by_first_name = read_text(object, "processed_by_first_name", endpoint);
            // Keyed by the hash in the reply, not by the order asked. A hash the backend leaves
            // out has no entry, and one listed twice keeps its last item.
            entries[entry.file_hash] = std::move(entry);
        }
        return entries;
    } catch (const std::exception& e) {
        qCWarning(lcBackend).noquote() << "Dedup pre-flight check failed:" << e.what();
        // Gives up the whole check on any failure, including a single malformed item after good
        // ones. An empty map can therefore mean that nothing is known, and callers must not read
        // it as proof that the files are new.
        return {};
    }
}

// Throws on any failure, so the caller decides whether to poll again. The id is encoded as one
// path segment: a slash inside it cannot lead to another endpoint.
CloudTaskStatus BackendClient::poll_task_status(const std::string& task_id) const {
    const HttpRequest request =
        json_request("GET", "tasks/" + url_encode_path_segment(task_id), 10);
    const HttpResponse response = exchange(request);
    if (!response.ok()) {
        raise_status(response, request.url);
    }
    return read_task(parse_body(response, request.url), "tasks");
}

std::vector<CloudTaskStatus>
BackendClient::poll_tasks_batch(const std::vector<std::string>& task_ids) const {
    // Returns without a request when there is nothing to poll.
    if (task_ids.empty()) {
        return {};
    }
    const Json payload = {{"task_ids", task_ids}};
    const HttpRequest request = json_request("POST", "tasks/poll", 15, &payload);
    const HttpResponse response = exchange(request);
    if (!response.ok()) {
        raise_status(response, request.url);
    }
    const Json body = parse_body(response, request.url);
    std::vector<CloudTaskStatus> tasks;
    // Tasks come back in the order of the reply, so they are to be matched by id and not by
    // position; an id the backend leaves out is simply missing. One malformed task raises
    // InvalidData for the whole batch.
    for (const Json& item : read_list(body, "tasks", "tasks/poll")) {
        tasks.push_back(read_task(item, "tasks/poll"));
    }
    return tasks;
}

// True only for status 200; any other status, 204 and 404 among them, gives false, as does a
// failure to reach the backend. No exception derived from std::exception leaves this method, so it
// can be called while shutting work down.
bool BackendClient::cancel_task(const std::string& task_id) const {
    try {
        const HttpRequest request =
            json_request("DELETE", "tasks/" + url_encode_path_segment(task_id), 10);
        const HttpResponse response = exchange(request);
        return response.status == 200;
    } catch (const std::exception& e) {
        qCWarning(lcBackend).noquote() << "Cannot cancel backend task:" << e.what();
        return false;
    }
}

// Waits for the answer for at most the 5 seconds given to the request, so a slow backend holds the
// caller up only briefly. The result may be ignored.
bool BackendClient::log_telemetry(const std::string& processing_mode, const std::string& provider,
                                  const std::string& model,
                                  const std::optional<std::string>& document_type,
                                  long long processing_time_ms) const {
    Json payload = Json::object();
    payload["processing_mode"] = processing_mode;
    payload["provider"] = provider;
    payload["model"] = model;
    payload["document_type"] = optional_json(document_type);
    payload["processing_time_ms"] = processing_time_ms;
    return send_quietly(json_request("POST", "telemetry", 5, &payload), "Telemetry not sent:");
}

// Here endpoint is a value inside the payload, not the address the report is sent to; that is the
// enterprise-usage path of this client's own base address. The mode is fixed, while log_telemetry
// takes it from its caller.
bool BackendClient::log_enterprise_usage(const std::string& endpoint, const std::string& model,
                                         const std::optional<std::string>& document_type,
                                         long long processing_time_ms) const {
    Json payload = Json::object();
    payload["processing_mode"] = "enterprise";
    payload["endpoint"] = endpoint;
    payload["model"] = model;
    payload["document_type"] = optional_json(document_type);
    payload["processing_time_ms"] = processing_time_ms;
    return send_quietly(json_request("POST", "enterprise-usage", 5, &payload),
                        "Enterprise usage not sent:");
}

// Gives upload_request the content type of its file part, worked out from the path by
// mime_type_for.
std::string BackendClient::_get_mime_type(const QString& file_path) {
    return mime_type_for(file_path).toStdString();
}

// Uses neither the key nor the network: the result is the MD5 of the file as text.
std::string BackendClient::hash_file_path(const QString& file_path) {
    return file_md5(file_path).toStdString();
}

} // namespace scrivara
