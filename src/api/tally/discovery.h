#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// Finding a Tally server on the local network: a short TCP connect to every address of the
// machine's /24, then a real Tally request where a port is open. Probes go straight to each
// candidate over plain HTTP, never through the transport or its relay.
namespace scrivara::tally {

inline const std::vector<int> DEFAULT_PORTS = {9000, 9001, 9002};

// A probe answer is read up to this size; a larger one is no Tally.
inline constexpr std::size_t MAX_PROBE_BYTES = 64 * 1024;

struct DiscoveredAddress {
    std::string host; // bare dotted IPv4 address
    int port = 0;

    friend bool operator==(const DiscoveredAddress&, const DiscoveredAddress&) = default;
};

struct DiscoveryOptions {
    std::vector<int> ports = DEFAULT_PORTS;
    // Both called on the thread that called discover_tally, one at a time.
    std::function<void(int checked, int total)> on_progress;
    std::function<void(const std::string& host, int port)> on_found; // once, for the first hit
    // Shared with the caller, who may set it from any thread to stop the scan; the scan sets
    // it at its first hit. nullptr: a flag of the scan's own.
    std::atomic<bool>* cancel = nullptr;
    int max_workers = 64;
    double tcp_timeout = 0.3;  // seconds
    double http_timeout = 2.0; // seconds
    // The machine's own address, in place of the one its route to the internet uses.
    std::optional<std::string> local_address;
};

// Scans the /24 of the local address (1-254, without the local address itself), host by
// host and, within a host, port by port. Only private (10/8, 172.16/12, 192.168/16),
// link-local (169.254/16) and loopback networks are scanned. The answer is the first probe
// to finish with a hit; nullopt when none answers, the scan is cancelled before a hit, or
// there is no usable local address. Blocking; never throws.
[[nodiscard]] std::optional<DiscoveredAddress> discover_tally(const DiscoveryOptions& options = {});

// Whether host (with or without "http://"/"https://" and trailing "/") and port answer like
// Tally, over plain HTTP. A host with a user name, a path or its own port, or a port outside
// 1-65535, is no Tally and is not probed. The whole check, a host name's resolution included,
// ends within timeout: resolution and the TCP check within min(1, timeout), the Tally probe
// within what is left.
[[nodiscard]] bool validate_tally(const std::string& host, int port, double timeout = 2.0);

// The diagnostic command (the tally_discovery program), its arguments without the program's
// name. With a host and a port, validates them with a 3 s time-out and prints "Validation
// result for {host}:{port} → TALLY" (exit code 0) or "→ NOT TALLY" (1). Without arguments,
// scans with `scan` and an HTTP time-out of 3 s and prints "Found Tally at {host}:{port}" (0)
// or "No Tally instance found on the local subnet." (1). Each result follows an empty line on
// out; a single argument is a usage error on err (1). The program passes the default options;
// tests pass a loopback network.
[[nodiscard]] int _cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       DiscoveryOptions scan = {});

// The parts, for tests and the diagnostic command.
[[nodiscard]] std::optional<std::string> _local_ip();
[[nodiscard]] std::vector<std::string> _list_interfaces();
[[nodiscard]] std::vector<std::string> _subnet_hosts(const std::string& ip);
[[nodiscard]] std::string _normalize_host(const std::string& host);
[[nodiscard]] bool _tcp_open(const std::string& host, int port, double timeout = 0.3);
[[nodiscard]] bool _is_tally(const std::string& host, int port, double timeout = 2.0);
// Whether a dotted IPv4 address lies in a network that may be scanned.
[[nodiscard]] bool scannable_network(const std::string& ip);

// Seam for tests: called before every connection a probe opens, on the probing thread.
using ProbeObserver = std::function<void(const std::string& host, int port)>;
void set_probe_observer(ProbeObserver observer);

// Seam for tests: resolves a host name for validate_tally in place of the system's resolver
// (nullopt: the name does not resolve), on a thread of its own; nullptr restores the system's.
using HostResolver = std::function<std::optional<std::string>(const std::string& name)>;
void set_host_resolver(HostResolver resolver);

} // namespace scrivara::tally
