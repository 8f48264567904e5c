#pragma once

#include "utils/errors.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace scrivara {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One form part of a multipart/form-data body: a text field, or a file streamed from disk.
struct MultipartPart {
    std::string name;
    std::string value;        // text field value (when file_path is empty)
    std::string file_path;    // streamed from disk, never read whole into memory
    std::string file_name;    // file name sent for the part
    std::string content_type; // MIME type of the file part
};

struct HttpRequest {
    std::string method = "GET"; // GET, POST, DELETE, OPTIONS
    std::string url;
    HttpHeaders headers;
    std::string body; // sent as is when multipart is empty
    std::vector<MultipartPart> multipart;
    // Bounds connecting and each single wait for the peer, not the whole exchange: the
    // request fails once no byte has moved in either direction for this long.
    std::chrono::milliseconds timeout{30000};
    bool bypass_proxy = false; // local peers: no system proxy
    // A reply body above this is refused while it arrives (HttpReplyTooLarge): reading stops
    // at the limit, so a huge or endless answer never sits in memory.
    std::size_t max_reply_bytes = default_max_reply_bytes;
    // The request may reach the peer at most once: it goes on a connection of its own, closed
    // afterwards. libcurl resends a request whose reused connection closes before any answer,
    // which for a booking could book it twice.
    bool fresh_connection = false;

    static constexpr std::size_t default_max_reply_bytes = 64u * 1024 * 1024;
};

struct HttpResponse {
    long status = 0;
    std::string reason; // reason phrase of the status line, as the peer sent it
    std::string body;
    HttpHeaders headers; // of the final response, in arrival order

    [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
    // First header of that name (case-insensitive), or empty.
    [[nodiscard]] std::string header(const std::string& name) const;
};

// A transport failure: no HTTP status was received.
//   Connect: the connection never opened (refused, unreachable, name not resolved).
//   Timeout: connecting took longer than the time-out, or, once connected, nothing moved
//            in either direction for the time-out.
// connection_opened() tells the two time-outs apart, and a dropped connection (Other,
// opened) from one that never opened.
class HttpError : public Error {
public:
    enum class Kind { Connect, Timeout, Other };
    HttpError(Kind kind, const std::string& message, bool connection_opened = false)
        : Error(message), kind_(kind), connection_opened_(connection_opened) {}
    [[nodiscard]] Kind kind() const { return kind_; }
    // True when the connection (and its TLS handshake) had completed before the failure.
    [[nodiscard]] bool connection_opened() const { return connection_opened_; }

private:
    Kind kind_;
    bool connection_opened_;
};

// A reply body above the request's max_reply_bytes: the transfer was stopped at the limit.
// Kind Other, connection opened; the text names the limit ("The reply is larger than 64 MiB").
class HttpReplyTooLarge : public HttpError {
public:
    explicit HttpReplyTooLarge(std::size_t limit);
    [[nodiscard]] std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
};

// Blocking request, safe from any thread. Each thread keeps one libcurl handle, so requests
// from one thread to the same peer reuse its connection; every option is set afresh for each
// request. Follows no redirects, speaks http and https only, verifies TLS. Every status is
// returned; only transport failures throw HttpError.
[[nodiscard]] HttpResponse http_perform(const HttpRequest& request);

// Percent-encodes a value for use as one path segment: RFC 3986 unreserved characters
// stay, everything else (including "/") becomes %XX. A segment of only dots is encoded
// whole, so "." and ".." can never be read as relative path steps.
[[nodiscard]] std::string url_encode_path_segment(const std::string& segment);

// The standard reason phrase of a status ("Not Found"), or empty when unknown.
[[nodiscard]] std::string http_reason_phrase(long status);

// "HTTP 500 Internal Server Error for url: {url}", the text used for failed statuses; user
// information in the URL is masked (url_for_display).
// The peer's own phrase is used only for a status without a standard one.
[[nodiscard]] std::string describe_http_status(const HttpResponse& response,
                                               const std::string& url);

// curl_global_init, once per process. main() calls it before any thread starts;
// http_perform() calls it too, so tests and tools need not.
void http_global_init();

} // namespace scrivara
