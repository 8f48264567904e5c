#include "api/tally/client.h"

#include "api/tally/server.h"
#include "utils/text.h"
#include "utils/url_display.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcTallyClient, "scrivara.api.tally.client")

namespace scrivara::tally {

namespace {

// Read and written by every thread that talks to Tally; no lock is needed for one flag.
std::atomic<bool> use_proxy{false};

std::mutex observer_mutex;
// Guarded by observer_mutex; an empty function means nobody is listening.
RouteObserver route_observer;

void notify_route(Route route, const std::string& url) {
    RouteObserver observer;
    {
        // The observer is copied under the lock and called after it is released, so it may itself
        // call set_route_observer without a deadlock, and a slow one does not hold up other
        // threads.
        const std::lock_guard lock(observer_mutex);
        observer = route_observer;
    }
    if (observer) {
        observer(route, url);
    }
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // UTF-8 bytes become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string strip_host(const std::string& host) {
    std::string text = trim_ascii_space(host);
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Splits "http://host:port" into the host text and the port; nullopt-like failure as text.
std::optional<std::string> url_problem(const std::string& url) {
    const auto colon = url.rfind(':');
    const auto scheme_end = url.find("://");
    if (colon == std::string::npos || scheme_end == std::string::npos || colon <= scheme_end) {
        return "Invalid Tally URL: it needs http:// or https://, a host and a port.";
    }
    const std::string port_text = url.substr(colon + 1);
    // At most five digits may pass, so std::stoll below can neither throw nor overflow; "99999"
    // gets through here and fails the range check instead.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // A host with a path or its own port leaves something other than the port here.
        if (auto problem = tally_host_problem(url)) {
            return "Invalid Tally URL: " + *problem;
        }
        return "Invalid Tally URL: the port must be a number.";
    }
    if (auto problem = tally_port_problem(std::stoll(port_text))) {
        return "Invalid Tally URL: " + *problem;
    }
    if (auto problem = tally_host_problem(url.substr(0, colon))) {
        return "Invalid Tally URL: " + *problem;
    }
    return std::nullopt;
}

std::string headers_for_log(const HttpHeaders& headers) {
    std::string text = "{";
    for (const auto& [name, value] : headers) {
        if (text.size() > 1) {
            text += ", ";
        }
        text += "'" + name + "': '" + value + "'";
    }
    return text + "}";
}

void log_reply(const HttpResponse& response) {
    if (!lcTallyClient().isDebugEnabled()) {
        return;
    }
    // A zero byte marks the body as binary; XML sent as UTF-16 counts as such, since its ASCII
    // characters carry zero bytes.
    const bool text = response.body.find('\0') == std::string::npos;
    qCDebug(lcTallyClient).noquote().nospace()
        << "Tally response (status=" << response.status << ", " << response.body.size()
        << " bytes): "
        << (text ? QString::fromStdString(_truncate_for_log(response.body))
                 : QStringLiteral("<binary or non-text body>"));
}

HttpResponse post(const std::string& url, const std::string& body, const HttpHeaders& headers,
                  int timeout_seconds) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.body = body;
    request.timeout = std::chrono::seconds(timeout_seconds);
    request.bypass_proxy = true;
    request.max_reply_bytes = MAX_REPLY_BYTES;
    // A request that reached Tally is never sent twice, so none rides on a kept connection.
    request.fresh_connection = true;
    try {
        return http_perform(request);
    } catch (const HttpReplyTooLarge&) {
        throw InvalidData("Tally reply from " + url + " is larger than 64 MiB");
    }
}

HttpResponse through_relay(const std::shared_ptr<LocalProxy>& relay, const std::string& url,
                           const std::string& body, const HttpHeaders& headers,
                           int timeout_seconds) {
    const std::string relay_url = relay->url();
    // The observer and the error texts get the Tally address, while the POST itself goes to
    // relay_url.
    notify_route(Route::Relay, url);
    HttpResponse response = post(relay_url, body, headers, timeout_seconds);
    if (response.status >= 400) {
        std::string message = describe_http_status(response, url) + " (through the local relay)";
        // The relay's own failure text says what went wrong on the way to Tally.
        const std::string detail = trim_ascii_space(response.body.substr(0, 300));
        // Only a 502 has its body quoted, cut to 300 bytes; other statuses keep the plain
        // description, and the exception carries the full body either way.
        if (response.status == 502 && !detail.empty()) {
            message += ": " + detail;
        }
        throw TallyHttpError(response.status, response.body, message);
    }
    log_reply(response);
    return response;
}

} // namespace

std::optional<std::string> tally_host_problem(const std::string& host) {
    const std::string text = strip_host(host);
    if (text.empty()) {
        return "The Tally host is empty.";
    }
    // Only the scheme comparison uses the folded copy; the rest is cut from the original text, so
    // the name keeps its case.
    const std::string folded = lower(text);
    std::string rest;
    if (folded.rfind("http://", 0) == 0) {
        rest = text.substr(7);
    } else if (folded.rfind("https://", 0) == 0) {
        rest = text.substr(8);
    } else {
        return "The Tally host must begin with http:// or https://.";
    }
    if (rest.empty()) {
        return "The Tally host has no server name after its scheme.";
    }
    if (rest.find('@') != std::string::npos) {
        return "The Tally host must not contain a user name or password.";
    }
    if (rest.find_first_of("/?#\\") != std::string::npos) {
        return "The Tally host must not contain a path.";
    }
    std::string name = rest;
    // Bracketed addresses are settled before the colon test below, which would take the colons of
    // an IPv6 address for a port.
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            return "The Tally host has an unclosed [ in its address.";
        }
        // In "[::1]:9000" the bracket closes at index 4 and a colon follows, so the message speaks
        // of a port; "[::1]x" gets the other one.
        if (close + 1 < rest.size()) {
            return rest[close + 1] == ':'
                       ? "The Tally host must not contain a port; enter the port separately."
                       : "The Tally host has text after its address.";
        }
        name = rest.substr(1, close - 1);
        if (name.empty() ||
            name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return "The Tally host has an invalid IPv6 address.";
        }
        return std::nullopt;
    }
    if (rest.find(':') != std::string::npos) {
        return "The Tally host must not contain a port; enter the port separately.";
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are let through so that host names written in UTF-8 are accepted.
        if (!(std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || byte >= 0x80)) {
            return "The Tally host contains characters that a host name cannot hold.";
        }
    }
    return std::nullopt;
}

std::optional<std::string> tally_port_problem(long long port) {
    if (port < 1 || port > 65535) {
        return "The Tally port must be between 1 and 65535.";
    }
    return std::nullopt;
}

std::string tally_url(const std::string& host, int port) {
    return strip_host(host) + ":" + std::to_string(port);
}

int whole_seconds(double seconds) {
    if (!(seconds >= 1.0)) { // NaN too
        return 1;
    }
    // The cap comes before the cast because converting a double outside the range of int is
    // undefined. 2.9 gives 2, infinity gives 86400.
    return seconds >= 86400.0 ? 86400 : static_cast<int>(std::floor(seconds));
}

bool connection_never_opened(const HttpError& error) {
    // Refused, unreachable, unresolved, or a connect time-out. A stalled reply or a dropped
    // connection had opened, so the request may have been booked and is never resent.
    return !error.connection_opened() &&
           (error.kind() == HttpError::Kind::Connect || error.kind() == HttpError::Kind::Timeout);
}

void set_route_observer(RouteObserver observer) {
    const std::lock_guard lock(observer_mutex);
    route_observer = std::move(observer);
}

void _reset_proxy_state() {
    use_proxy = false;
}

bool proxy_switch_on() {
    return use_proxy;
}

std::string _truncate_for_log(const std::string& payload, std::size_t limit) {
    if (payload.size() <= limit) {
        return payload;
    }
    std::size_t cut = limit;
    // payload[cut] is the first byte left out. With limit 4, "abc€" has a continuation byte at
    // index 4, so cut drops to 3, where the euro sign begins, and the result starts with "abc".
    while (cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80) {
        --cut; // never end inside a UTF-8 sequence
    }
    return payload.substr(0, cut) + "… [truncated, total " + std::to_string(payload.size()) +
           " chars]";
}

HttpResponse _request_with_fallback(const std::string& url, const std::string& xml_payload,
                                    const HttpHeaders& headers, int timeout_seconds) {
    if (auto problem = url_problem(url)) {
        throw InvalidArgument(*problem);
    }
    const int timeout = std::max(1, timeout_seconds);
    qCInfo(lcTallyClient).noquote().nospace()
        << "Requesting " << QString::fromStdString(url_for_display(url))
        << " with fallback, Headers: " << QString::fromStdString(headers_for_log(headers))
        << ", Timeout: " << timeout;
    qCDebug(lcTallyClient).noquote()
        << "Tally request body:" << QString::fromStdString(_truncate_for_log(xml_payload));

    if (use_proxy) {
        if (auto relay = LocalProxy::find(url)) {
            return through_relay(relay, url, xml_payload, headers, timeout);
        }
    }

    HttpResponse response;
    try {
        notify_route(Route::Direct, url);
        response = post(url, xml_payload, headers, timeout);
    } catch (const HttpError& error) {
        if (!connection_never_opened(error)) {
            throw;
        }
        qCWarning(lcTallyClient).noquote()
            << "Direct connection to" << QString::fromStdString(url_for_display(url)) << "failed ("
            << QString::fromUtf8(error.what()) << "); requests now fall back to the local relay";
        use_proxy = true;
        return through_relay(LocalProxy::get(url), url, xml_payload, headers, timeout);
    }
    if (response.status >= 400) {
        throw TallyHttpError(response.status, response.body, describe_http_status(response, url));
    }
    log_reply(response);
    return response;
}

// Nothing is checked here; an unusable host or port shows up at the first send_request, as nullopt
// and a log entry.
TallyClient::TallyClient(const std::string& host, int port)
    : url_(tally_url(host, port)), headers_{{"Content-Type", "text/xml"}} {}

std::optional<std::string> TallyClient::send_request(const std::string& xml_payload) const {
    try {
        return _request_with_fallback(url_, xml_payload, headers_, 10).body;
    } catch (const std::exception& error) {
        qCCritical(lcTallyClient).noquote()
            << "Tally request failed:" << QString::fromUtf8(error.what());
        return std::nullopt;
    }
}

} // namespace scrivara::tally
