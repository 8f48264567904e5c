#pragma once

#include "api/http_client.h"
#include "utils/errors.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// The transport to the Tally server: every request is an HTTP POST of an XML text to the
// Tally address, tried directly and, after a failure that shows the connection never opened,
// through a loopback relay in a child process (see server.h).
namespace scrivara::tally {

// Replies above this size are refused, direct or relayed.
inline constexpr std::size_t MAX_REPLY_BYTES = 64u * 1024 * 1024;

// An answer whose status is 400 or more. what() is "HTTP {status} {phrase} for url: {url}",
// followed for a relayed answer by the relay's failure text.
class TallyHttpError : public Error {
public:
    TallyHttpError(long status, std::string body, const std::string& message)
        : Error(message), status_(status), body_(std::move(body)) {}
    [[nodiscard]] long status() const { return status_; }
    [[nodiscard]] const std::string& body() const { return body_; }

private:
    long status_;
    std::string body_;
};

// The relay child could not be started.
class RelayError : public Error {
public:
    using Error::Error;
};

// --- addresses -----------------------------------------------------------------------------

// Why a host text cannot serve as a Tally host ("http://" or "https://", then a bare name or
// address), or nullopt when it can. The host is trimmed and trailing "/" removed first. User
// names and passwords, paths and ports inside the host are refused; the message never repeats
// the host, which may hold a password.
[[nodiscard]] std::optional<std::string> tally_host_problem(const std::string& host);

// Why a port cannot serve (outside 1-65535), or nullopt.
[[nodiscard]] std::optional<std::string> tally_port_problem(long long port);

// The request URL of a Tally address: the host trimmed, without trailing "/", then ":" and
// the port. Checks nothing; requests check the URL they are given.
[[nodiscard]] std::string tally_url(const std::string& host, int port);

// A time-out in seconds cut to whole seconds, never below 1.
[[nodiscard]] int whole_seconds(double seconds);

// --- sending -------------------------------------------------------------------------------

// POSTs xml_payload to url (a Tally address as tally_url builds it) with the headers, without
// any system proxy. timeout_seconds (at least 1) bounds connecting and each wait for reply
// data. When the relay switch is on and url has a running relay, the request goes through it;
// otherwise it is tried directly, and only a failure before the connection opened (refused,
// unreachable, no route, connect time-out, unresolved name) turns the switch on and resends
// through the relay: a request that reached Tally is never sent twice.
// Throws InvalidArgument for an unusable URL, TallyHttpError for a status of 400 or more,
// HttpError for a transport failure, RelayError when the relay cannot start, InvalidData for
// a reply above MAX_REPLY_BYTES.
[[nodiscard]] HttpResponse _request_with_fallback(const std::string& url,
                                                  const std::string& xml_payload,
                                                  const HttpHeaders& headers, int timeout_seconds);

// Turns the relay switch off; running relays stay registered for the next routing failure.
void _reset_proxy_state();

// The process-wide relay switch.
[[nodiscard]] bool proxy_switch_on();

// "" for an empty payload; the payload up to limit characters; otherwise its first limit
// characters and "… [truncated, total {n} chars]". Counts bytes of UTF-8 text, never
// splitting a character.
[[nodiscard]] std::string _truncate_for_log(const std::string& payload, std::size_t limit = 4000);

// Whether a transport failure happened before the connection to the peer opened, so that
// nothing of the request can have reached it.
[[nodiscard]] bool connection_never_opened(const HttpError& error);

// Seam for tests: called before every attempt, on the requesting thread.
enum class Route { Direct, Relay };
using RouteObserver = std::function<void(Route route, const std::string& url)>;
void set_route_observer(RouteObserver observer);

// A client bound to one Tally address.
class TallyClient {
public:
    TallyClient(const std::string& host, int port);

    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] const HttpHeaders& headers() const { return headers_; }

    // The reply body, or nullopt after any failure (logged "Tally request failed: {e}").
    // Time-out 10 s.
    [[nodiscard]] std::optional<std::string> send_request(const std::string& xml_payload) const;

private:
    std::string url_;
    HttpHeaders headers_;
};

} // namespace scrivara::tally
