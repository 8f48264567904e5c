/*
 * Listens on a loopback port and streams a filler body of the requested size after each request
 * head. The constructor opens the listener and starts a thread whose accept loop passes
 * connections to serve(), which reads up to the blank line, answers and counts the bytes sent. The
 * atomic stopping_ flag is shared by these loops, so stop() can end them before it closes the
 * listener.
 */
#include "huge_reply_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scrivara::fakes {

HugeReplyServer::HugeReplyServer(std::uint64_t body_bytes, Framing framing)
    : body_bytes_(body_bytes), framing_(framing) {
    listen_fd_ = http::listen_on_loopback(0, 16, port_);
    accept_thread_ = std::thread([this] {
        connections_.accept_loop(
            listen_fd_, [this] { return stopping_.load(); }, [this](int fd) { serve(fd); });
    });
}

HugeReplyServer::~HugeReplyServer() {
    stop();
}

std::string HugeReplyServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HugeReplyServer::stop() {
    if (listen_fd_ < 0) {
        return;
    }
    stopping_ = true;
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    // The accept thread is joined first, so it can add no connection behind this call. The -1 set
    // below lets the destructor repeat stop() harmlessly.
    connections_.shut_down_all();
    ::close(listen_fd_);
    listen_fd_ = -1;
}

void HugeReplyServer::serve(int fd) {
    // The head, then as much of a body as its Content-Length gives (the client's request).
    std::string request;
    std::size_t head_end = std::string::npos;
    char chunk[16384];
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout bounds how long an idle client can keep stopping_ from being noticed.
        if (stopping_ || ::poll(&p, 1, 100) < 0) {
            return;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || request.size() > 1024 * 1024) {
            return;
        }
        request.append(chunk, static_cast<std::size_t>(n));
    }
    ++requests_;
    sent_ = 0;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n";
    head += framing_ == Framing::ContentLength
                ? "Content-Length: " + std::to_string(body_bytes_) + "\r\n\r\n"
                : std::string("Transfer-Encoding: chunked\r\n\r\n");
    if (!http::send_all(fd, head)) {
        return;
    }
    const std::string block(64 * 1024, 'x');
    std::uint64_t left = body_bytes_;
    while (left > 0 && !stopping_) {
        // The minimum is taken in 64 bits before narrowing: 150000 bytes go out as 65536, 65536
        // and 18928.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        std::string piece;
        if (framing_ == Framing::Chunked) {
            char size_line[32];
            // Chunk sizes are hexadecimal, so a full block of 65536 bytes is announced as 10000.
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            piece = size_line + block.substr(0, n) + "\r\n";
        } else {
            piece = block.substr(0, n);
        }
        if (!http::send_all(fd, piece)) {
            return; // the client stopped reading and closed
        }
        sent_ += n;
        left -= n;
    }
    if (framing_ == Framing::Chunked) {
        http::send_all(fd, "0\r\n\r\n");
    }
}

} // namespace scrivara::fakes
