#include "api/tally/discovery.h"

#include "api/http_client.h"
#include "api/tally/client.h"
#include "utils/text.h"
#include "utils/url_display.h"

#include <QLoggingCategory>
#include <QString>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDiscovery, "scrivara.api.tally.discovery")
// Below debug: one line per closed port of a scan, off unless asked for.
Q_LOGGING_CATEGORY(lcDiscoveryTrace, "scrivara.api.tally.discovery.trace", QtInfoMsg)

namespace scrivara::tally {

namespace {

using Clock = std::chrono::steady_clock;

// The active-company export: what Tally answers cheaply and nothing else answers alike.
const char* const probe_body =
    "<ENVELOPE>\n"
    "<HEADER>\n"
    "<VERSION>1</VERSION>\n"
    "<TALLYREQUEST>Export</TALLYREQUEST>\n"
    "<TYPE>Collection</TYPE>\n"
    "<ID>Active Company Only</ID>\n"
    "</HEADER>\n"
    "<BODY>\n"
    "<DESC>\n"
    "<TDL>\n"
    "<TDLMESSAGE>\n"
    "<COLLECTION NAME=\"Active Company Only\" ISINITIALIZE=\"Yes\">\n"
    "<TYPE>Company</TYPE>\n"
    "<FETCH>Name</FETCH>\n"
    "<FILTER>ActiveFilter</FILTER>\n"
    "</COLLECTION>\n"
    "<SYSTEM TYPE=\"Formulae\" NAME=\"ActiveFilter\">$Name = ##SVCURRENTCOMPANY</SYSTEM>\n"
    "</TDLMESSAGE>\n"
    "</TDL>\n"
    "</DESC>\n"
    "</BODY>\n"
    "</ENVELOPE>";

std::mutex seams_mutex;
ProbeObserver probe_observer;
HostResolver host_resolver;

void notify_probe(const std::string& host, int port) {
    ProbeObserver observer;
    {
        const std::lock_guard lock(seams_mutex);
        observer = probe_observer;
    }
    if (observer) {
        observer(host, port);
    }
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

std::optional<in_addr_t> parse_ipv4(const std::string& ip) {
    in_addr address{};
    if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return ntohl(address.s_addr);
}

long millis(double seconds) {
    // Never 0, because libcurl reads a connect time-out of 0 as its own long default. 0.25 gives
    // 250, 0.0004 gives 1.
    return std::max(1L, static_cast<long>(seconds * 1000.0));
}

// --- the HTTP probe ----------------------------------------------------------------------------

struct ProbeState {
    std::string body;
    // Tells an abort for size apart from other write failures once the transfer has ended.
    bool too_large = false;
    // Not owned and may be null, which means the probe cannot be cancelled.
    const std::atomic<bool>* cancel = nullptr;
    long stall_ms = 2000;
    // Starts at -1, a total no transfer can have, so the first progress call counts as movement
    // and restarts the stall clock.
    curl_off_t last_total = -1;
    Clock::time_point last_move = Clock::now();
};

size_t probe_write(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<ProbeState*>(user);
    const size_t bytes = size * count;
    // Tested before appending, so the body never grows past the limit; a reply of exactly
    // MAX_PROBE_BYTES is kept.
    if (state->body.size() + bytes > MAX_PROBE_BYTES) {
        state->too_large = true;
        return 0; // aborts the transfer
    }
    state->body.append(data, bytes);
    return bytes;
}

int probe_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow) {
    static_cast<void>(dltotal);
    static_cast<void>(ultotal);
    auto* state = static_cast<ProbeState*>(user);
    // A non-zero return makes libcurl abort the transfer. It calls this function even while no
    // data flows, which is what lets a cancel or a stall end a silent connection.
    if (state->cancel != nullptr && state->cancel->load()) {
        return 1;
    }
    // Sent and received bytes are added together, so progress in either direction resets the
    // clock.
    const curl_off_t total = dlnow + ulnow;
    const auto now = Clock::now();
    if (total != state->last_total) {
        state->last_total = total;
        // Measures the time since the last movement, not the whole transfer: with stall_ms at
        // 2000, a reply that brings some bytes every second goes on.
        state->last_move = now;
    } else if (now - state->last_move > std::chrono::milliseconds(state->stall_ms)) {
        return 1; // nothing moved for the whole time-out
    }
    return 0;
}

struct ProbeReply {
    long status = 0;
    std::string body;
};

// One POST of the probe body, reading at most MAX_PROBE_BYTES. Throws Error on any failure.
// total_timeout, when above 0, bounds the whole exchange besides the stall time-out.
ProbeReply http_probe(const std::string& host, int port, double timeout,
                      const std::atomic<bool>* cancel, double total_timeout = 0) {
    http_global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                               &curl_easy_cleanup);
    if (!handle) {
        throw Error("cannot create HTTP handle");
    }
    CURL* curl = handle.get();
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    ProbeState state;
    state.cancel = cancel;
    state.stall_ms = millis(timeout);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            &curl_slist_free_all);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, millis(timeout));
    if (total_timeout > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, millis(total_timeout));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, probe_body);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(probe_body)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, probe_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, probe_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    const CURLcode code = curl_easy_perform(curl);
    if (state.too_large) {
        throw Error("answer larger than 64 KiB");
    }
    if (code != CURLE_OK) {
        const std::string detail = error_buffer;
        throw Error(detail.empty() ? std::string(curl_easy_strerror(code)) : detail);
    }
    ProbeReply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(state.body);
    return reply;
}

// The reply as upper-case text; UTF-16 by its byte-order mark, everything else byte-wise
// (the words looked for are ASCII).
std::string upper_text(const std::string& body) {
    std::string text;
    if (body.size() >= 2 &&
        ((body[0] == '\xFF' && body[1] == '\xFE') || (body[0] == '\xFE' && body[1] == '\xFF'))) {
        // After FF FE the low byte comes first: 3C 00 is "<". After FE FF the same character is 00
        // 3C.
        const bool little = body[0] == '\xFF';
        // Starts behind the two-byte mark; an odd byte at the end has no partner and is ignored.
        for (std::size_t i = 2; i + 1 < body.size(); i += 2) {
            const unsigned char lo = static_cast<unsigned char>(little ? body[i] : body[i + 1]);
            const unsigned char hi = static_cast<unsigned char>(little ? body[i + 1] : body[i]);
            // Anything outside ASCII becomes one "?", so it cannot accidentally form part of a
            // searched word.
            text += hi == 0 && lo < 0x80 ? static_cast<char>(lo) : '?';
        }
    } else {
        text = body;
    }
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool is_tally_with(const std::string& host, int port, double timeout,
                   const std::atomic<bool>* cancel, double total_timeout = 0) {
    const QString address = q(host + ":" + std::to_string(port));
    ProbeReply reply;
    try {
        notify_probe(host, port);
        reply = http_probe(host, port, timeout, cancel, total_timeout);
    } catch (const std::exception& error) {
        qCInfo(lcDiscovery).noquote() << "Tally discovery: HTTP probe to" << address
                                      << "failed:" << QString::fromUtf8(error.what());
        return false;
    }
    const std::string text = upper_text(reply.body);
    if (reply.status == 200 && text.find("TALLY") != std::string::npos &&
        text.find("RUNNING") != std::string::npos) {
        qCInfo(lcDiscovery).noquote() << "Tally discovery:" << address << "matched heartbeat shape";
        return true;
    }
    if (reply.status == 200 && text.find("<ENVELOPE>") != std::string::npos) {
        qCInfo(lcDiscovery).noquote() << "Tally discovery:" << address << "matched envelope shape";
        return true;
    }
    std::string first = reply.body.substr(0, 200);
    std::replace(first.begin(), first.end(), '\n', ' ');
    qCInfo(lcDiscovery).noquote() << "Tally discovery:" << address << "answered HTTP"
                                  << reply.status
                                  << "but body did not match Tally shape; first 200 chars:"
                                  << QString::fromUtf8(first.data(),
                                                       static_cast<qsizetype>(first.size()));
    return false;
}

// A non-blocking connect, waited for in short slices so that a cancel is seen quickly.
bool tcp_open_with(const std::string& host, int port, double timeout,
                   const std::atomic<bool>* cancel) {
    // Names are refused along with bad ports, which is why validate_tally resolves a name before
    // calling this.
    const auto ip = parse_ipv4(host);
    if (!ip || port < 1 || port > 65535) {
        return false;
    }
    notify_probe(host, port);
    // Non-blocking, so connect returns at once and the time-out is kept by the loop below;
    // close-on-exec keeps the descriptor out of programs this process starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(*ip);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool open = false;
    std::string reason = "timed out";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        open = true;
    } else if (errno != EINPROGRESS) {
        reason = std::strerror(errno);
    } else {
        const auto deadline = Clock::now() + std::chrono::milliseconds(millis(timeout));
        // After a cancel the reason keeps its initial "timed out", so the trace log does not tell
        // the two apart.
        while (Clock::now() < deadline && !(cancel != nullptr && cancel->load())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLOUT, 0};
            const int ready =
                ::poll(&p, 1, static_cast<int>(std::clamp<long>(left.count(), 1, 50)));
            // A refused connection also makes the socket ready, so only SO_ERROR tells success,
            // which is 0, from failure.
            if (ready > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                open = error == 0;
                reason = std::strerror(error);
                break;
            }
            // A signal only interrupts the wait, so the loop goes on until the deadline.
            if (ready < 0 && errno != EINTR) {
                reason = std::strerror(errno);
                break;
            }
        }
    }
    ::close(fd);
    if (!open) {
        qCDebug(lcDiscoveryTrace).noquote()
            << "Tally discovery: TCP" << q(host) << ":" << port << "closed (" << q(reason) << ")";
    }
    return open;
}

std::optional<std::string> system_resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text,
                sizeof text);
    ::freeaddrinfo(found);
    return std::string(text);
}

struct Resolution {
    bool timed_out = false;
    std::optional<std::string> address;
};

// The system resolver cannot be interrupted: it runs on a thread of its own, which is left to
// finish by itself when the deadline passes first.
Resolution resolve_until(const std::string& name, Clock::time_point deadline) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<std::string> address;
    };
    HostResolver resolver;
    {
        const std::lock_guard lock(seams_mutex);
        resolver = host_resolver;
    }
    if (!resolver) {
        resolver = system_resolve;
    }
    const auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, name, resolver = std::move(resolver)] {
            std::optional<std::string> address;
            try {
                address = resolver(name);
            } catch (...) {
                address.reset();
            }
            {
                const std::lock_guard lock(lookup->mutex);
                lookup->address = std::move(address);
                lookup->finished = true;
            }
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
        return {true, std::nullopt};
    }
    return {false, lookup->address};
}

double seconds_until(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

std::string join(const std::vector<std::string>& items) {
    std::string text = "[";
    for (const auto& item : items) {
        text += (text.size() > 1 ? ", '" : "'") + item + "'";
    }
    return text + "]";
}

std::string join(const std::vector<int>& items) {
    std::string text = "[";
    for (const int item : items) {
        text += (text.size() > 1 ? ", " : "") + std::to_string(item);
    }
    return text + "]";
}

} // namespace

void set_probe_observer(ProbeObserver observer) {
    const std::lock_guard lock(seams_mutex);
    probe_observer = std::move(observer);
}

void set_host_resolver(HostResolver resolver) {
    const std::lock_guard lock(seams_mutex);
    host_resolver = std::move(resolver);
}

bool scannable_network(const std::string& ip) {
    const auto address = parse_ipv4(ip);
    if (!address) {
        return false;
    }
    const auto in = [&](in_addr_t network, int bits) {
        const in_addr_t mask = bits == 0 ? 0 : ~in_addr_t{0} << (32 - bits);
        return (*address & mask) == network;
    };
    // The private ranges 10.x, 172.16.x to 172.31.x and 192.168.x, then link-local 169.254.x and
    // loopback 127.x.
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
           in(0x7F000000, 8);
}

std::optional<std::string> _local_ip() {
    // A UDP "connect" sends nothing; it only picks the route, and so the local address.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qCWarning(lcDiscovery).noquote()
            << "Tally discovery: could not determine local IP:" << q(std::strerror(errno));
        return std::nullopt;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Once connected, the socket has a source address for getsockname to read; without a route,
    // connect fails and there is no local address.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // Turned into text before close, which may overwrite errno.
        const std::string error = std::strerror(errno);
        ::close(fd);
        qCWarning(lcDiscovery).noquote()
            << "Tally discovery: could not determine local IP:" << q(error);
        return std::nullopt;
    }
    ::close(fd);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    qCDebug(lcDiscovery).noquote() << "Tally discovery: local IP via routing trick =" << text;
    return std::string(text);
}

// Asks the resolver for the addresses of this machine's host name, so it shows what that name maps
// to and not each network card. A failure gives an empty list; discover_tally only logs the
// result.
std::vector<std::string> _list_interfaces() {
    std::vector<std::string> addresses;
    char name[256] = {};
    // One byte is held back so that the zeroed array stays terminated even if the name is cut.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return addresses;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from repeating each address per type; the search
    // below drops duplicates that remain.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
        ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::vector<std::string> _subnet_hosts(const std::string& ip) {
    if (!parse_ipv4(ip)) {
        return {};
    }
    const std::string prefix = ip.substr(0, ip.rfind('.') + 1);
    std::vector<std::string> hosts;
    hosts.reserve(254);
    // Leaves out .0 and .255, the network and broadcast addresses of a /24. The caller's own
    // address is still in the list.
    for (int last = 1; last <= 254; ++last) {
        hosts.push_back(prefix + std::to_string(last));
    }
    return hosts;
}

std::string _normalize_host(const std::string& host) {
    std::string text = trim_ascii_space(host);
    std::string folded = text;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (folded.rfind("http://", 0) == 0) {
        text = text.substr(7);
    } else if (folded.rfind("https://", 0) == 0) {
        text = text.substr(8);
    }
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool _tcp_open(const std::string& host, int port, double timeout) {
    return tcp_open_with(host, port, timeout, nullptr);
}

bool _is_tally(const std::string& host, int port, double timeout) {
    return is_tally_with(host, port, timeout, nullptr);
}

bool validate_tally(const std::string& host, int port, double timeout) {
    const std::string bare = _normalize_host(host);
    const QString shown = q(url_for_display(bare));
    if (bare.empty() || port == 0) {
        qCInfo(lcDiscovery).noquote()
            << "Tally validate: empty host or port (host=" << shown << "port=" << port << ")";
        return false;
    }
    if (auto problem = tally_host_problem("http://" + bare)) {
        qCInfo(lcDiscovery).noquote() << "Tally validate:" << q(*problem);
        return false;
    }
    if (auto problem = tally_port_problem(port)) {
        qCInfo(lcDiscovery).noquote() << "Tally validate:" << q(*problem);
        return false;
    }
    qCInfo(lcDiscovery).noquote().nospace()
        << "Tally validate: probing " << shown << ":" << port
        << " (timeout=" << QString::number(timeout, 'f', 1) << "s)";
    // One time-out for the whole check: resolving a name and the TCP check share its first
    // second at most, the Tally probe has what is left.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(millis(timeout));
    const auto tcp_deadline = start + std::chrono::milliseconds(millis(std::min(1.0, timeout)));
    const auto closed = [&] {
        qCInfo(lcDiscovery).noquote().nospace()
            << "Tally validate: TCP closed on " << shown << ":" << port;
        return false;
    };
    // The TCP check takes addresses; a name is resolved once here.
    std::string address = bare;
    if (!parse_ipv4(bare)) {
        const Resolution resolved = resolve_until(bare, tcp_deadline);
        if (resolved.timed_out) {
            qCInfo(lcDiscovery).noquote()
                << "Tally validate: resolving" << shown << "did not finish within the time-out";
            return false;
        }
        if (!resolved.address) {
            return closed();
        }
        address = *resolved.address;
    }
    const double tcp_left = seconds_until(tcp_deadline);
    if (tcp_left <= 0 || !_tcp_open(address, port, tcp_left)) {
        return closed();
    }
    const double left = seconds_until(deadline);
    const bool found = left > 0 && is_tally_with(address, port, left, nullptr, left);
    qCInfo(lcDiscovery).noquote().nospace()
        << "Tally validate: " << shown << ":" << port << " → " << (found ? "OK" : "not Tally");
    return found;
}

std::optional<DiscoveredAddress> discover_tally(const DiscoveryOptions& options) {
    std::atomic<bool> own_cancel{false};
    // A hit sets this flag too, so a caller's own flag is true after a successful scan and must be
    // cleared before reuse. If it is already set on entry, no target is contacted, yet progress
    // still runs to the end.
    std::atomic<bool>* cancel = options.cancel != nullptr ? options.cancel : &own_cancel;

    const std::optional<std::string> local =
        options.local_address ? options.local_address : _local_ip();
    // An injected address stands for a test network: the host name is not resolved then.
    const std::vector<std::string> interfaces =
        options.local_address ? std::vector<std::string>{} : _list_interfaces();
    qCInfo(lcDiscovery).noquote().nospace()
        << "Tally discovery: starting scan (local=" << q(local.value_or("None"))
        << ", all_interfaces=" << q(join(interfaces)) << ", ports=" << q(join(options.ports))
        << ", tcp_timeout=" << QString::number(options.tcp_timeout, 'f', 2)
        << "s, http_timeout=" << QString::number(options.http_timeout, 'f', 1) << "s)";
    if (!local) {
        qCWarning(lcDiscovery) << "Tally discovery: no local IP available; skipping scan";
        return std::nullopt;
    }
    // Empty only when the address is not IPv4 text.
    const std::vector<std::string> hosts = _subnet_hosts(*local);
    if (hosts.empty()) {
        qCWarning(lcDiscovery).noquote()
            << "Tally discovery: could not derive /24 from local IP" << q(*local);
        return std::nullopt;
    }
    // Keeps the scan from reaching out to strangers' machines when this one has a public address.
    if (!scannable_network(*local)) {
        qCWarning(lcDiscovery).noquote() << "Tally discovery: local IP" << q(*local)
                                         << "is not on a private network; skipping scan";
        return std::nullopt;
    }
    const std::string subnet = local->substr(0, local->rfind('.') + 1) + "0";

    std::vector<DiscoveredAddress> targets;
    for (const std::string& host : hosts) {
        // With a local address between .1 and .254 this leaves 253 hosts; two ports then make 506
        // targets.
        if (host == *local) {
            continue;
        }
        for (const int port : options.ports) {
            targets.push_back({host, port});
        }
    }
    qCInfo(lcDiscovery).noquote().nospace()
        << "Tally discovery: scanning " << q(subnet) << "/24 (253 hosts × " << options.ports.size()
        << " ports = " << targets.size() << " probes)";
    // Happens when no ports are given; with no targets there would be nothing for workers to do.
    if (targets.empty()) {
        return std::nullopt;
    }

    struct Outcome {
        // A position in targets, which no longer changes once the workers run and is therefore
        // read without a lock.
        std::size_t index = 0;
        bool hit = false;
    };
    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::deque<Outcome> finished_probes;
    std::atomic<std::size_t> next{0};
    std::mutex counts_mutex;
    // Guarded by counts_mutex while workers run. It counts open targets, so a host with two open
    // ports adds 2.
    int tcp_open_hosts = 0;

    const auto probe = [&](std::size_t index) {
        const DiscoveredAddress& target = targets[index];
        // Tested before each network step, so targets still waiting after a hit are passed over
        // quickly.
        if (cancel->load()) {
            return false;
        }
        if (!tcp_open_with(target.host, target.port, options.tcp_timeout, cancel)) {
            return false;
        }
        {
            const std::lock_guard lock(counts_mutex);
            ++tcp_open_hosts;
        }
        qCInfo(lcDiscovery).noquote().nospace() << "Tally discovery: " << q(target.host) << ":"
                                                << target.port << " answered TCP — probing HTTP";
        if (cancel->load()) {
            return false;
        }
        return is_tally_with(target.host, target.port, options.http_timeout, cancel);
    };
    const auto work = [&] {
        for (;;) {
            // Each index goes to exactly one worker, and an index past the end tells that worker
            // to stop.
            const std::size_t index = next.fetch_add(1);
            if (index >= targets.size()) {
                return;
            }
            bool hit = false;
            try {
                // An exception leaving a thread's function would end the process, so it is caught
                // and counts as no hit.
                hit = probe(index);
            } catch (const std::exception&) {
                qCDebug(lcDiscovery) << "Tally discovery: probe raised";
            }
            {
                // Every target must queue exactly one outcome, even when cancelled or failed: the
                // loop below waits for that number and would hang if one were missing.
                const std::lock_guard lock(queue_mutex);
                finished_probes.push_back({index, hit});
            }
            // One call is enough because only the calling thread waits on this condition.
            queue_changed.notify_one();
        }
    };
    const int workers =
        static_cast<int>(std::min<std::size_t>(std::max(1, options.max_workers), targets.size()));
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
        pool.emplace_back(work);
    }

    std::optional<DiscoveredAddress> found;
    const int total = static_cast<int>(targets.size());
    for (int finished = 0; finished < total;) {
        Outcome outcome;
        {
            std::unique_lock lock(queue_mutex);
            // The predicate covers outcomes queued before the wait began as well as spurious
            // wake-ups.
            queue_changed.wait(lock, [&] { return !finished_probes.empty(); });
            outcome = finished_probes.front();
            finished_probes.pop_front();
        }
        ++finished;
        if (options.on_progress) {
            // Runs on the calling thread with the queue unlocked, so a slow callback does not
            // block workers. Its exceptions stop here because destroying threads not yet joined
            // would end the process.
            try {
                options.on_progress(finished, total);
            } catch (const std::exception&) {
                qCDebug(lcDiscovery) << "Tally discovery: on_progress raised";
            }
        }
        // The first hit taken from the queue wins, so the order of finishing decides and not the
        // address. A hit that arrives after the caller has cancelled is dropped.
        if (outcome.hit && !cancel->load() && !found) {
            found = targets[outcome.index];
            // Set before on_found runs, so the other probes wind down while the callback is busy.
            // The loop still collects their outcomes.
            cancel->store(true);
            if (options.on_found) {
                try {
                    options.on_found(found->host, found->port);
                } catch (const std::exception&) {
                    qCDebug(lcDiscovery) << "Tally discovery: on_found raised";
                }
            }
        }
    }
    // The workers use locals of this function by reference, so none may outlive it. After the join
    // tcp_open_hosts can be read without its mutex.
    for (std::thread& thread : pool) {
        thread.join();
    }

    if (found) {
        qCInfo(lcDiscovery).noquote().nospace()
            << "Tally discovery: complete — found " << q(found->host) << ":" << found->port
            << " (TCP-open hosts seen: " << tcp_open_hosts << ")";
        return found;
    }
    // A cancelled scan without a hit ends here as well; its result does not differ from a full
    // scan that found nothing.
    qCWarning(lcDiscovery).noquote().nospace()
        << "Tally discovery: complete — no Tally found on " << q(subnet)
        << "/24. TCP-open hosts seen: " << tcp_open_hosts
        << ". If Tally is running on a different subnet (e.g. desktop on Wi-Fi 192.168.0.x, "
           "Tally on Ethernet 192.168.1.x), the scan won't reach it. Confirm host:port "
           "manually in Settings.";
    return std::nullopt;
}

int _cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         DiscoveryOptions scan) {
    if (args.size() == 1) {
        err << "usage: tally_discovery [HOST PORT]\n";
        return 1;
    }
    if (args.size() >= 2) {
        const std::string& host = args[0];
        const std::string& port_text = args[1];
        // A port that is not a number is no Tally; validate_tally refuses port 0.
        int port = 0;
        if (!port_text.empty() && port_text.size() <= 5 &&
            std::all_of(port_text.begin(), port_text.end(),
                        [](unsigned char c) { return std::isdigit(c) != 0; })) {
            port = std::stoi(port_text);
        }
        const bool tally = validate_tally(host, port, 3.0);
        out << "\nValidation result for " << url_for_display(host) << ":" << port_text << " → "
            << (tally ? "TALLY" : "NOT TALLY") << std::endl;
        return tally ? 0 : 1;
    }
    scan.http_timeout = 3.0;
    const std::optional<DiscoveredAddress> found = discover_tally(scan);
    if (found) {
        out << "\nFound Tally at " << found->host << ":" << found->port << std::endl;
        return 0;
    }
    out << "\nNo Tally instance found on the local subnet." << std::endl;
    return 1;
}

} // namespace scrivara::tally
