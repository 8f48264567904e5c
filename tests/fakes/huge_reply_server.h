#pragma once

#include "fake_http_server.h"

#include <atomic>
#include <cstdint>
#include <thread>

// A loopback peer that answers every request with 200 and a body of a chosen size, streamed
// from a small block so that even a reply of gigabytes costs the fake no memory. It counts the
// body bytes it got into the socket, which tells how much a client read before it stopped.
namespace scrivara::fakes {

class HugeReplyServer {
public:
    enum class Framing { ContentLength, Chunked };

    HugeReplyServer(std::uint64_t body_bytes, Framing framing);
    ~HugeReplyServer();
    HugeReplyServer(const HugeReplyServer&) = delete;
    HugeReplyServer& operator=(const HugeReplyServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url() const; // "http://127.0.0.1:{port}"
    // Body bytes of the last answer accepted by the socket so far.
    [[nodiscard]] std::uint64_t body_bytes_sent() const { return sent_; }
    // Requests whose head arrived.
    [[nodiscard]] int request_count() const { return requests_; }
    void stop();

private:
    void serve(int fd);

    std::uint64_t body_bytes_;
    Framing framing_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<int> requests_{0};
    http::ConnectionThreads connections_;
    std::thread accept_thread_;
};

} // namespace scrivara::fakes
