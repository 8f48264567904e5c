#pragma once

#include "api/http_client.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// HTTP/1.1 plumbing the loopback fakes share: sockets, request heads and response heads.
namespace scrivara::fakes::http {

[[nodiscard]] std::string lower(std::string text);
// Without surrounding spaces, tabs and line breaks.
[[nodiscard]] std::string trim(const std::string& text);
// The value of the first header of that name (case-insensitive), empty when there is none.
[[nodiscard]] std::string header_value(const HttpHeaders& headers, const std::string& name);
// "Name: value" appended to headers; a line without a colon is passed over.
void add_header_line(const std::string& line, HttpHeaders& headers);
// The standard phrase of the status, "Status" for one without.
[[nodiscard]] std::string reason_for(int status);

struct RequestLine {
    std::string method;
    std::string target; // as sent, query included
    std::string path;   // target without its query
    std::string version;
};
// "GET /a?b HTTP/1.1"; nullopt when the line lacks its parts.
[[nodiscard]] std::optional<RequestLine> parse_request_line(const std::string& line);

// A socket listening on 127.0.0.1 (0: a free port), close-on-exec; the port it got goes to
// bound_port. Throws std::runtime_error.
[[nodiscard]] int listen_on_loopback(std::uint16_t port, int backlog, std::uint16_t& bound_port);
// Sends all of data, retrying on EINTR; false when the peer has gone.
bool send_all(int fd, const std::string& data);

// Each accepted connection served on a thread of its own; threads that have ended are joined
// as new connections arrive, so the list does not grow without bound.
class ConnectionThreads {
public:
    // Accepts on listen_fd until stopping() says so (checked every 50 ms); serve(fd) runs on the
    // connection's thread, which closes fd afterwards.
    void accept_loop(int listen_fd, const std::function<bool()>& stopping,
                     const std::function<void(int)>& serve);
    // Shuts down the connections still open and joins every thread. Call after accept_loop
    // has returned.
    void shut_down_all();

private:
    struct Worker {
        std::thread thread;
        int fd = -1;
        bool done = false;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
};

// How a stand-alone fake learns that it should stop: its standard input closing or, without
// watching it, SIGTERM or SIGINT. Made before any thread starts, so that every thread leaves
// those signals to wait().
class StopSignal {
public:
    explicit StopSignal(bool watch_stdin);
    void wait();

private:
    bool watch_stdin_;
    sigset_t signals_;
};

} // namespace scrivara::fakes::http
