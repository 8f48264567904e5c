/*
 * Supplies the HTTP text helpers, loopback listening, connection threads and stop handling that a
 * fake server is built from. ConnectionThreads runs one thread per accepted connection, and its
 * mutex guards the worker list, each done flag and the closing of each socket. Let accept_loop()
 * finish before calling shut_down_all(), or a late connection could be missed.
 */
#include "fake_http_server.h"

#include "utils/text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scrivara::fakes::http {

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    return trim_ascii_space(text);
}

std::string header_value(const HttpHeaders& headers, const std::string& name) {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) {
            return value;
        }
    }
    return {};
}

void add_header_line(const std::string& line, HttpHeaders& headers) {
    if (const auto colon = line.find(':'); colon != std::string::npos) {
        headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
}

std::string reason_for(int status) {
    std::string phrase = http_reason_phrase(status);
    return phrase.empty() ? std::string("Status") : phrase;
}

// "GET /a?x=1 HTTP/1.1" gives target "/a?x=1" and path "/a"; without a '?' both are the same.
std::optional<RequestLine> parse_request_line(const std::string& line) {
    const auto first_space = line.find(' ');
    const auto second_space = line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) {
        return std::nullopt;
    }
    RequestLine parsed;
    parsed.method = line.substr(0, first_space);
    parsed.target = line.substr(first_space + 1, second_space - first_space - 1);
    parsed.path = parsed.target.substr(0, parsed.target.find('?'));
    parsed.version = line.substr(second_space + 1);
    return parsed;
}

// The caller owns the returned socket. bound_port is read back from the system, which picks the
// number when port is 0.
int listen_on_loopback(std::uint16_t port, int backlog, std::uint16_t& bound_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        // Saved first, because close() may change errno.
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 error);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound_port = ntohs(address.sin_port);
    return fd;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void ConnectionThreads::accept_loop(int listen_fd, const std::function<bool()>& stopping,
                                    const std::function<void(int)>& serve) {
    while (!stopping()) {
        pollfd listening{listen_fd, POLLIN, 0};
        // The 50 ms timeout bounds how long a stop request goes unnoticed while no client
        // connects.
        if (::poll(&listening, 1, 50) <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Held until worker.thread is assigned, so a connection that ends at once cannot mark
        // itself done before then. Finished threads are joined here, on the next accept.
        const std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        Worker& worker = workers_.emplace_back();
        worker.fd = fd;
        worker.thread = std::thread([this, fd, &worker, serve] {
            serve(fd);
            // Closing and marking done under one lock keeps shut_down_all() from shutting down a
            // number already reused by another socket.
            const std::lock_guard done_lock(mutex_);
            ::close(fd);
            worker.done = true;
        });
    }
}

void ConnectionThreads::shut_down_all() {
    std::list<Worker> workers;
    {
        const std::lock_guard lock(mutex_);
        for (auto& worker : workers_) {
            if (!worker.done) {
                ::shutdown(worker.fd, SHUT_RDWR);
            }
        }
        // Splicing moves the list nodes without relocating them, so the references held by running
        // threads stay valid.
        workers.splice(workers.end(), workers_);
    }
    // Joined without the lock, since each worker needs it to finish.
    for (auto& worker : workers) {
        worker.thread.join();
    }
}

StopSignal::StopSignal(bool watch_stdin) : watch_stdin_(watch_stdin) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    if (!watch_stdin_) {
        // sigwait needs the signals blocked, and threads inherit this mask, so construct the
        // object before starting any.
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }
}

void StopSignal::wait() {
    if (watch_stdin_) {
        char buffer[256];
        // Input is discarded; end of file or a read error ends the wait.
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    } else {
        int received = 0;
        sigwait(&signals_, &received);
    }
}

} // namespace scrivara::fakes::http
