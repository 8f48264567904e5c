#include "api/http_client.h"

#include "utils/text.h"
#include "utils/url_display.h"

#include <curl/curl.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace scrivara {

namespace {

// The deleters let unique_ptr release libcurl objects when a setup step throws halfway, which
// check_setopt can do at many points in http_perform.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

// "64 MiB", "1 KiB", or bytes when the size is no whole number of either.
std::string size_text(std::size_t bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return std::to_string(bytes / 1024) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

// The size test must come first: std::equal reads as many characters from b as a has. The casts
// matter because std::tolower is undefined for negative char values.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Collects the body up to its limit. Above the limit it answers short, which makes libcurl
// end the transfer, so no more than the limit is ever held.
struct BodySink {
    CURL* curl = nullptr;
    std::string* body = nullptr;
    std::size_t limit = 0;
    bool over = false;
    bool sized = false;
};

// Bodies past this size grow straight to the limit: the reservation costs address space only,
// and pages are touched as the bytes arrive, whereas doubling would hold the old and the new
// copy at once (twice the limit at its last step).
constexpr std::size_t small_body_bytes = 1024 * 1024;

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    std::string& body = *sink->body;
    if (!sink->sized) {
        sink->sized = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length >= 0) {
            if (static_cast<std::uint64_t>(length) > sink->limit) {
                sink->over = true; // announced too large: refused before reading it
                return 0;
            }
            body.reserve(static_cast<std::size_t>(length));
        }
    }
    if (n > sink->limit - body.size()) {
        sink->over = true;
        return 0;
    }
    if (body.size() + n > body.capacity() && body.size() + n > small_body_bytes) {
        body.reserve(sink->limit);
    }
    body.append(data, n);
    return n;
}

// Called once per header line. A new status line (after "100 Continue" or a
// proxy's CONNECT answer) starts the header set afresh, so only the final
// response's headers remain.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<HttpResponse*>(user);
    const std::string line = trim_ascii_space(std::string(data, size * count));
    if (line.rfind("HTTP/", 0) == 0) {
        response->headers.clear();
        response->reason.clear();
        // "HTTP/1.1 404 Not Found": the phrase follows the second space.
        const auto first_space = line.find(' ');
        // A status line without a phrase, such as "HTTP/2 200", has no second space and leaves the
        // reason empty.
        if (first_space != std::string::npos) {
            const auto second_space = line.find(' ', first_space + 1);
            if (second_space != std::string::npos) {
                response->reason = trim_ascii_space(line.substr(second_space + 1));
            }
        }
        return size * count;
    }
    // Splits at the first colon, so "X-Time: 10:30" gives "X-Time" and "10:30". The blank line
    // that ends the headers has no colon and is skipped, as is a line that starts with one.
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
        response->headers.emplace_back(trim_ascii_space(line.substr(0, colon)),
                                       trim_ascii_space(line.substr(colon + 1)));
    }
    return size * count;
}

// Ends the transfer once no byte has moved either way for the time-out. libcurl's own
// low-speed check averages over several seconds and counts the request body, so after a
// body it fires seconds late; this tracks the last moment a counter changed.
struct StallGuard {
    using Clock = std::chrono::steady_clock;
    CURL* curl = nullptr;
    std::chrono::milliseconds limit{0};
    // Moment of the last counter change; run_transfer sets it again just before the transfer
    // starts.
    Clock::time_point last_moved = Clock::now();
    curl_off_t received = 0; // header and body bytes
    curl_off_t sent = 0;
    bool stalled = false;

    // Restarts the clock when either counter changed since the last look; true once
    // nothing has moved for the limit.
    bool check() {
        curl_off_t body = 0;
        long headers = 0;
        curl_off_t uploaded = 0;
        // libcurl reports body and header bytes separately. They are added up so that a peer still
        // sending headers counts as moving.
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &body);
        curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &headers);
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        const auto now = Clock::now();
        if (body + headers != received || uploaded != sent) {
            received = body + headers;
            sent = uploaded;
            last_moved = now;
        }
        // Once set, the flag stays set, so http_perform can still tell after the transfer that a
        // stall was the cause of the abort.
        stalled = stalled || now - last_moved >= limit;
        return stalled;
    }
    // Goes negative once the limit has passed; run_transfer clamps the result before using it as a
    // wait.
    [[nodiscard]] std::chrono::milliseconds remaining() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(limit -
                                                                     (Clock::now() - last_moved));
    }
};

// Called by libcurl during the transfer; a non-zero answer aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<StallGuard*>(user)->check() ? 1 : 0;
}

// Called once the connection is open (or reused), past any TLS handshake, before the request
// is sent.
int on_connection_ready(void* user, char*, char*, int, int) {
    *static_cast<bool*>(user) = true;
    return CURL_PREREQFUNC_OK;
}

// Connected, and for https past the handshake: libcurl records the pre-transfer time then.
bool connection_opened(CURL* curl, bool ready) {
    curl_off_t pretransfer = 0;
    return ready || (curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) ==
                         CURLE_OK &&
                     pretransfer > 0);
}

// Connections outlive a request now; a program started meanwhile must not inherit them.
int on_socket_open(void*, curl_socket_t socket, curlsocktype) {
    const int flags = ::fcntl(socket, F_GETFD);
    if (flags >= 0) {
        ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
    }
    return CURL_SOCKOPT_OK;
}

// Joins curl's generic text with the detail from the error buffer without saying the same thing
// twice: generic "A" with detail "x: A" gives "x: A", with detail "y" gives "A: y", and with no
// detail stays "A".
[[noreturn]] void throw_curl_error(CURLcode code, const char* error_buffer, bool opened) {
    std::string message = curl_easy_strerror(code);
    const std::string detail = trim_ascii_space(error_buffer);
    if (detail.find(message) != std::string::npos) {
        message = detail; // curl's detail often ends with the generic text already
    } else if (!detail.empty()) {
        message += ": " + detail;
    }
    HttpError::Kind kind = HttpError::Kind::Other;
    // Codes not listed, such as a failed certificate check or a dropped connection, stay Other;
    // the opened flag then tells the caller how far the request got.
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        kind = HttpError::Kind::Timeout;
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        kind = HttpError::Kind::Connect;
        break;
    default:
        break;
    }
    throw HttpError(kind, message, opened);
}

// Words a stall like curl's own time-out, for example "Timeout was reached: no data moved for
// 30000 ms", so callers see Kind::Timeout whichever of the two clocks fired first.
[[noreturn]] void throw_stalled(const StallGuard& guard, bool opened) {
    const std::string what = opened ? "no data moved" : "no connection";
    throw HttpError(HttpError::Kind::Timeout,
                    std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": " + what +
                        " for " + std::to_string(guard.limit.count()) + " ms",
                    opened);
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// The handles of one thread. The multi handle owns the pool of open connections, so it lives
// as long as the thread; the easy handle goes into it for each transfer. Members end in
// reverse order: the easy handle first.
struct ThreadHandles {
    MultiHandle multi{curl_multi_init()};
    EasyHandle easy{curl_easy_init()};
    bool busy = false;
};

ThreadHandles& thread_handles() {
    thread_local ThreadHandles handles;
    if (!handles.multi || !handles.easy) {
        throw HttpError(HttpError::Kind::Other, "Cannot create HTTP handle");
    }
    return handles;
}

// Runs the transfer on the thread's multi handle, so the wait between two looks at the stall
// clock is ours to bound (curl_easy_perform sleeps up to a second between them).
CURLcode run_transfer(CURLM* multi, CURL* curl, StallGuard& guard) {
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        throw HttpError(HttpError::Kind::Other, "Cannot create HTTP handle");
    }
    struct Detach {
        CURLM* multi;
        CURL* curl;
        ~Detach() { curl_multi_remove_handle(multi, curl); }
    } detach{multi, curl};

    guard.last_moved = StallGuard::Clock::now();
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
        if (running == 0) {
            break;
        }
        // Looked at here too: libcurl need not call the progress callback on every turn.
        if (guard.check()) {
            return CURLE_ABORTED_BY_CALLBACK;
        }
        const auto wait = std::clamp<long long>(guard.remaining().count() + 1, 1, 200);
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
            return message->data.result;
        }
    }
    return CURLE_FAILED_INIT;
}

// Turns a rejected option into an exception, so a request never goes out with a setting missing.
// Nothing has been connected at that point, hence the default of connection_opened = false.
void check_setopt(CURLcode code) {
    if (code != CURLE_OK) {
        throw HttpError(HttpError::Kind::Other,
                        std::string("Cannot prepare HTTP request: ") + curl_easy_strerror(code));
    }
}

// Builds the form in the order of parts. The returned handle owns it and must outlive the
// transfer, because libcurl reads from it while sending.
MimeHandle build_multipart(CURL* handle, const std::vector<MultipartPart>& parts) {
    MimeHandle mime(curl_mime_init(handle));
    if (!mime) {
        throw HttpError(HttpError::Kind::Other, "Cannot prepare multipart body");
    }
    for (const MultipartPart& part : parts) {
        curl_mimepart* field = curl_mime_addpart(mime.get());
        if (field == nullptr) {
            throw HttpError(HttpError::Kind::Other, "Cannot prepare multipart body");
        }
        check_setopt(curl_mime_name(field, part.name.c_str()));
        // file_path decides the kind of part: when it is set, value is ignored; when it is empty,
        // file_name and content_type are.
        if (part.file_path.empty()) {
            check_setopt(curl_mime_data(field, part.value.data(), part.value.size()));
            continue;
        }
        // curl opens the file when it sends the part and reads it in small blocks.
        if (curl_mime_filedata(field, part.file_path.c_str()) != CURLE_OK) {
            throw HttpError(HttpError::Kind::Other,
                            "Cannot read file for upload: " + part.file_path);
        }
        // Has to follow curl_mime_filedata, which sets the sent name to the last component of the
        // path; this call replaces it.
        if (!part.file_name.empty()) {
            check_setopt(curl_mime_filename(field, part.file_name.c_str()));
        }
        // The conditional yields a temporary string in both cases; binding it to a const reference
        // keeps it alive for the c_str() call below.
        const std::string& type =
            part.content_type.empty() ? std::string("application/octet-stream") : part.content_type;
        check_setopt(curl_mime_type(field, type.c_str()));
    }
    return mime;
}

} // namespace

// A missing header and one with an empty value give the same answer. When a name is repeated, the
// later values can be read only from headers itself.
std::string HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return {};
}

void http_global_init() {
    static std::once_flag once;
    // Threads that arrive during the first call wait for it to finish, so none goes on while
    // libcurl is still being initialised.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpReplyTooLarge::HttpReplyTooLarge(std::size_t limit)
    : HttpError(Kind::Other, "The reply is larger than " + size_text(limit), true), limit_(limit) {}

HttpResponse http_perform(const HttpRequest& request) {
    http_global_init();
    ThreadHandles& handles = thread_handles();
    if (handles.busy) {
        throw HttpError(HttpError::Kind::Other, "HTTP request started inside another request");
    }
    CURL* curl = handles.easy.get();
    // Every option goes back to its default before and after the request, so nothing of one
    // request (headers, body, pointers into this frame) reaches the next; the open connections
    // stay in the multi handle's pool.
    curl_easy_reset(curl);
    struct Release {
        ThreadHandles& handles;
        ~Release() {
            curl_easy_reset(handles.easy.get());
            handles.busy = false;
        }
    } release{handles};
    handles.busy = true;

    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;

    check_setopt(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer));
    check_setopt(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
    check_setopt(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    check_setopt(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    check_setopt(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    // A followed redirect would resend the API key to wherever it points.
    check_setopt(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    check_setopt(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    check_setopt(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    if (request.bypass_proxy) {
        check_setopt(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
        check_setopt(curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"));
    }
    if (request.fresh_connection) {
        check_setopt(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L));
        check_setopt(curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L));
    }
    check_setopt(curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket_open));
    bool ready = false;
    check_setopt(curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connection_ready));
    check_setopt(curl_easy_setopt(curl, CURLOPT_PREREQDATA, &ready));

    // The time-out bounds connecting and every stall; a long upload or a slow but
    // steady answer is not cut off, which an overall CURLOPT_TIMEOUT would do.
    StallGuard guard;
    guard.curl = curl;
    guard.limit = std::max(std::chrono::milliseconds(1), request.timeout);
    check_setopt(
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(guard.limit.count())));
    check_setopt(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    check_setopt(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress));
    check_setopt(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &guard));

    BodySink sink{curl, &response.body, request.max_reply_bytes};
    check_setopt(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body));
    check_setopt(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));
    check_setopt(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header));
    check_setopt(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response));

    HeaderList headers;
    auto append_header = [&headers](const std::string& line) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) {
            throw HttpError(HttpError::Kind::Other, "Cannot prepare HTTP headers");
        }
        static_cast<void>(headers.release());
        headers.reset(extended);
    };
    for (const auto& [name, value] : request.headers) {
        if (!request.multipart.empty() && iequals(name, "Content-Type")) {
            continue; // the multipart body names its own type and boundary
        }
        append_header(name + ": " + value);
    }
    // No "Expect: 100-continue" round trip before bodies: some peers never answer it.
    append_header("Expect:");
    check_setopt(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));

    MimeHandle mime;
    const std::string& method = request.method;
    if (!request.multipart.empty()) {
        mime = build_multipart(curl, request.multipart);
        check_setopt(curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get()));
        if (method != "POST") {
            check_setopt(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str()));
        }
    } else if (method == "GET") {
        check_setopt(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    } else if (method == "HEAD") {
        check_setopt(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
    } else {
        if (method == "POST" || !request.body.empty()) {
            check_setopt(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                          static_cast<curl_off_t>(request.body.size())));
            check_setopt(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()));
        }
        if (method != "POST") {
            check_setopt(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str()));
        }
    }

    const CURLcode code = run_transfer(handles.multi.get(), curl, guard);
    if (code != CURLE_OK) {
        const bool opened = connection_opened(curl, ready);
        if (sink.over) {
            throw HttpReplyTooLarge(request.max_reply_bytes);
        }
        if (guard.stalled) {
            throw_stalled(guard, opened);
        }
        throw_curl_error(code, error_buffer, opened);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // A large reply reserved its whole limit; a body well below it gives the rest back.
    if (response.body.capacity() > small_body_bytes &&
        response.body.size() < response.body.capacity() / 2) {
        response.body.shrink_to_fit();
    }
    return response;
}

// Works byte by byte: "a/b c" becomes "a%2Fb%20c", "v1.2" stays as it is and ".." becomes
// "%2E%2E". A "%" is encoded as well, so encoding twice turns "%2F" into "%252F"; apply it once,
// to the raw value.
std::string url_encode_path_segment(const std::string& segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string::npos;
    std::string encoded;
    encoded.reserve(segment.size() * 3);
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved =
            std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
        // std::isalnum depends on the locale and may accept bytes above 0x7F; the range test makes
        // sure that UTF-8 bytes are encoded, for example C3 A9 as "%C3%A9".
        if (unreserved && byte < 0x80) {
            encoded += c;
        } else {
            encoded += '%';
            // The high four bits give the first digit and the low four the second: "/" is 0x2F, so
            // "2" and then "F".
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string http_reason_phrase(long status) {
    static const std::map<long, std::string> phrases = {{100, "Continue"},
                                                        {200, "OK"},
                                                        {201, "Created"},
                                                        {202, "Accepted"},
                                                        {204, "No Content"},
                                                        {301, "Moved Permanently"},
                                                        {302, "Found"},
                                                        {303, "See Other"},
                                                        {304, "Not Modified"},
                                                        {307, "Temporary Redirect"},
                                                        {308, "Permanent Redirect"},
                                                        {400, "Bad Request"},
                                                        {401, "Unauthorized"},
                                                        {402, "Payment Required"},
                                                        {403, "Forbidden"},
                                                        {404, "Not Found"},
                                                        {405, "Method Not Allowed"},
                                                        {408, "Request Timeout"},
                                                        {409, "Conflict"},
                                                        {410, "Gone"},
                                                        {413, "Payload Too Large"},
                                                        {415, "Unsupported Media Type"},
                                                        {422, "Unprocessable Entity"},
                                                        {429, "Too Many Requests"},
                                                        {500, "Internal Server Error"},
                                                        {501, "Not Implemented"},
                                                        {502, "Bad Gateway"},
                                                        {503, "Service Unavailable"},
                                                        {504, "Gateway Timeout"}};
    const auto it = phrases.find(status);
    // The empty result for an unlisted status is what makes describe_http_status turn to the
    // peer's phrase.
    return it == phrases.end() ? std::string() : it->second;
}

std::string describe_http_status(const HttpResponse& response, const std::string& url) {
    std::string phrase = http_reason_phrase(response.status);
    if (phrase.empty()) {
        // A peer's own phrase: printable ASCII only, and short.
        for (const char c : response.reason) {
            if (c >= 0x20 && c < 0x7F && phrase.size() < 80) {
                phrase += c;
            }
        }
    }
    std::string text = "HTTP " + std::to_string(response.status);
    if (!phrase.empty()) {
        text += " " + phrase;
    }
    return text + " for url: " + url_for_display(url);
}

} // namespace scrivara
