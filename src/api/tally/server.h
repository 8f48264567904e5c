#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The loopback relay: a small HTTP relay in a child process that forwards each request to one
// Tally address. The parent side keeps one relay per target in a process-wide registry; the
// child side is RelayServer, run by the scrivara_tally_relay program.
namespace scrivara::tally {

inline constexpr int RELAY_FORWARD_TIMEOUT_SECONDS = 10;

// One relay child. Made and started only through get(); a relay ends with stop(), when its
// object is destroyed, or when this process ends (the child watches its standard input).
class LocalProxy {
public:
    ~LocalProxy();
    LocalProxy(const LocalProxy&) = delete;
    LocalProxy& operator=(const LocalProxy&) = delete;

    // The registered relay of target, or a new one started and registered. The registry mutex
    // is held for the whole start, so concurrent first uses start one relay. A relay whose
    // child has exited is replaced. Throws RelayError; a failed start registers nothing and
    // leaves no child running.
    [[nodiscard]] static std::shared_ptr<LocalProxy> get(const std::string& target);
    // The registered relay of target while its child runs; nullptr otherwise.
    [[nodiscard]] static std::shared_ptr<LocalProxy> find(const std::string& target);
    // Stops every registered relay and empties the registry.
    static void stop_all();
    // The relay program; by default scrivara_tally_relay beside the running executable.
    static void set_program(const std::string& path);
    [[nodiscard]] static std::string program();

    [[nodiscard]] const std::string& target() const { return target_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] long pid() const;
    // "http://127.0.0.1:{port}"
    [[nodiscard]] std::string url() const;
    [[nodiscard]] bool running();
    // Ends the child (by its id) and forgets it.
    void stop();

private:
    explicit LocalProxy(std::string target);
    void start();

    std::string target_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_; // guards the child's id and pipe
    long pid_ = -1;
    int stdin_fd_ = -1; // the child exits when this closes
};

struct RelayOptions {
    std::string target; // "http://host:port" of the Tally server
    // Bound on reading one client's whole request.
    std::chrono::milliseconds client_timeout{10000};
    std::size_t max_body_bytes = 64u * 1024 * 1024;
    int forward_timeout_seconds = RELAY_FORWARD_TIMEOUT_SECONDS;
};

// The relay's server: listens on 127.0.0.1 only and serves one request per connection, one
// connection at a time, with HTTP/1.0 replies. GET and POST with a path beginning with "/"
// are forwarded to the target with the same body and every header except Host,
// Content-Length and hop-by-hop headers; redirects are not followed. A 2xx answer is passed
// back with one Content-Length; any failure or other status gives 502 with its text.
class RelayServer {
public:
    explicit RelayServer(RelayOptions options);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds 127.0.0.1 at a port of the system's choice and returns it. Throws Error.
    std::uint16_t listen();
    // Serves until stop() is called.
    void serve();
    void stop() { stopping_ = true; }

private:
    void handle(int fd);

    RelayOptions options_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
};

// Whether a relay target is usable: "http://" or "https://", a host and a port.
[[nodiscard]] bool valid_relay_target(const std::string& target);

} // namespace scrivara::tally
