#pragma once

#include "fakes/fake_http_server.h"
#include "api/http_client.h"
#include "utils/json_text.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace scrivara::fakes {

// Fake of an organisation's model server on 127.0.0.1, one thread per connection and one
// request per connection. Routes: GET ".../health" is Health, OPTIONS is Options, any other
// POST is Analyze, everything else 404. Each route answers from its queue first, then its
// fixed reply. All members are thread-safe.
class FakeEnterpriseServer final {
public:
    enum class Route { Analyze, Health, Options };

    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        HttpHeaders headers;
        int delay_ms = 0;          // before answering
        bool never_answer = false; // read the request, then hold the connection open
        bool drop = false;         // close the connection without answering

        [[nodiscard]] static Reply json(int status, const Json& body);
        [[nodiscard]] static Reply text(int status, std::string body,
                                        std::string content_type = "text/plain");
        [[nodiscard]] static Reply silence();
        // {"status", "body" (any JSON) or "body_text", "content_type", "headers" (object),
        //  "delay_ms", "never_answer", "drop"}
        [[nodiscard]] static Reply from_json(const Json& script);
    };

    struct Upload {
        std::string field;
        std::string file_name;
        std::string content_type;
        std::uint64_t size = 0;
        std::string sha256; // lower-case hex
    };

    struct Request {
        std::string method;
        std::string target; // as sent, query included
        std::string path;
        Route route = Route::Analyze;
        bool routed = false; // false: answered 404
        HttpHeaders headers;
        std::vector<std::pair<std::string, std::string>> fields; // text parts, in order
        std::vector<Upload> uploads;
        std::uint64_t body_size = 0;
        int status = 0; // answered; 0 when dropped or held

        [[nodiscard]] std::string header(const std::string& name) const; // case-insensitive
        [[nodiscard]] bool has_header(const std::string& name) const;
        [[nodiscard]] int header_count(const std::string& name) const;
        [[nodiscard]] std::optional<std::string> field(const std::string& name) const;
        [[nodiscard]] Json to_json() const;
    };

    FakeEnterpriseServer();
    ~FakeEnterpriseServer();
    FakeEnterpriseServer(const FakeEnterpriseServer&) = delete;
    FakeEnterpriseServer& operator=(const FakeEnterpriseServer&) = delete;

    // Listens on 127.0.0.1 (0: a free port). Throws std::runtime_error.
    void start(std::uint16_t port = 0);
    // Closes every connection, held ones included, and joins the threads.
    void stop();
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    [[nodiscard]] std::string url(const std::string& path = "/v1/analyze") const;

    void set_reply(Route route, Reply reply);
    void queue_reply(Route route, Reply reply);
    // {"analyze": reply, "health": reply, "options": reply, "analyze_queue": [reply, ...],
    //  "health_queue": [...], "options_queue": [...]}
    void load_script(const Json& script);
    void set_log_file(const std::string& path); // one JSON line per request

    [[nodiscard]] static Json default_analysis();

    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

private:
    struct RouteScript {
        std::deque<Reply> queue;
        Reply fixed;
    };
    void accept_loop();
    void serve(int fd);
    Reply next_reply(Route route);
    void record(const Request& request);
    bool wait_delay(std::chrono::milliseconds delay); // false when stopping

    std::mutex script_mutex_;
    RouteScript scripts_[3];

    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_changed_;
    std::vector<Request> log_;
    std::ofstream log_file_;

    http::ConnectionThreads connections_;
    std::thread accept_thread_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;

    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
};

} // namespace scrivara::fakes
