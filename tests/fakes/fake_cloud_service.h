#pragma once

#include "api/http_client.h"
#include "utils/json_text.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace scrivara::fakes {

// The cloud service's endpoints under /api/v1/desktop/. Other: any other path (404 by
// default, or whatever a handler for Other answers).
enum class CloudEndpoint {
    ValidateKey,
    QuotaCheck,
    Log,
    ProcessDocument,
    ProcessAsync,
    CheckFiles,
    TaskGet,    // GET tasks/{id}
    TaskDelete, // DELETE tasks/{id}
    TasksPoll,
    Telemetry,
    EnterpriseUsage,
    Other,
};
inline constexpr std::size_t cloud_endpoint_count = 12;

// Script names: "validate-key", "quota-check", "log", "process-document",
// "process-async", "check-files", "task-get", "task-delete", "tasks-poll",
// "telemetry", "enterprise-usage", "other".
[[nodiscard]] std::string endpoint_name(CloudEndpoint endpoint);
[[nodiscard]] std::optional<CloudEndpoint> endpoint_from_name(const std::string& name);

// One scripted answer.
struct FakeResponse {
    int status = 200;
    Json body = Json::object();
    std::optional<std::string> raw_body; // sent as is in place of body (e.g. not JSON)
    std::string content_type = "application/json";
    HttpHeaders headers;          // extra headers, e.g. Location
    int delay_ms = 0;             // added to the endpoint's delay; -1: never answer
    bool drop_connection = false; // close the connection without any answer

    [[nodiscard]] static FakeResponse json(int status, Json body);
    [[nodiscard]] static FakeResponse raw(int status, std::string text,
                                          std::string content_type = "text/plain");
    [[nodiscard]] static FakeResponse silence(); // accepts, reads, never answers
};

struct RecordedField {
    std::string name;
    std::string value;
};

struct RecordedUpload {
    std::string field;
    std::string file_name;
    std::string content_type;
    std::uint64_t size = 0;
    std::string sha256; // lower-case hex, computed while the upload streams in
};

struct RecordedRequest {
    std::string method;
    std::string target; // as sent, with query
    std::string path;   // without query, still percent-encoded
    CloudEndpoint endpoint = CloudEndpoint::Other;
    std::string task_id; // percent-decoded id of tasks/{id}
    HttpHeaders headers;
    std::string body; // bodies other than multipart (first 64 MiB)
    std::uint64_t body_size = 0;
    Json json; // the body parsed, or null
    std::vector<RecordedField> fields;
    std::vector<RecordedUpload> files;
    int status = 0; // status answered; 0 when none was
    std::chrono::system_clock::time_point started_at;
    std::chrono::system_clock::time_point finished_at;

    [[nodiscard]] std::string header(const std::string& name) const; // case-insensitive
    [[nodiscard]] bool has_header(const std::string& name) const;
    [[nodiscard]] std::optional<std::string> field(const std::string& name) const;
    [[nodiscard]] Json to_json() const;
};

// How a background task created by process-async develops as it is polled (GET
// tasks/{id} or tasks/poll both count). Complete/Fail take effect at poll number
// `polls` (0 or 1: the first poll); Stay keeps it PROCESSING with current_offset
// rising by offset_step per poll, capped at 99.
struct FakeTaskPlan {
    enum class Outcome { Complete, Fail, Stay };
    Outcome outcome = Outcome::Complete;
    int polls = 1;
    std::string error_message = "Processing failed";
    double offset_step = 25.0;
};

// A file the service has analysed before, by the SHA-256 of its content: check-files
// reports it processed, process-async answers deduplicated (unless force_reprocess).
struct KnownFile {
    std::string sha256;
    Json extracted_data; // null: the analysis table's answer for the hash
    std::optional<std::string> document_type;
    std::optional<std::string> processed_by_first_name;
};

struct FakeTask {
    std::string id;
    std::string status = "PROCESSING";
    double current_offset = 0;
    Json extracted_data; // null until completed
    std::optional<std::string> error_message;
    std::optional<std::string> document_type;
    int polls = 0;
    FakeTaskPlan plan;
    std::string file_name;
    std::string sha256;
};

// In-process fake of the cloud service on 127.0.0.1, one thread per connection, so
// concurrent uploads are served side by side. Answer order for a request: a wrong
// X-API-Key (when one is expected) gets 401; else the endpoint's queue, its handler,
// its fixed response, and finally the built-in behaviour. Every accessor is
// thread-safe. Uploads are hashed as they arrive and never kept.
class FakeCloudService final {
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    FakeCloudService();
    ~FakeCloudService();
    FakeCloudService(const FakeCloudService&) = delete;
    FakeCloudService& operator=(const FakeCloudService&) = delete;

    // Listens on 127.0.0.1 (port 0: any free port). Throws std::runtime_error.
    void start(std::uint16_t port = 0);
    // Closes every connection (held answers included) and joins the threads.
    void stop();
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string base_url() const; // "http://127.0.0.1:{port}"
    [[nodiscard]] std::string endpoint_url(const std::string& relative) const;

    // Script.
    void set_expected_api_key(std::optional<std::string> key);
    void set_credits(long long credits);
    [[nodiscard]] long long credits() const;
    void set_response(CloudEndpoint endpoint, FakeResponse response);
    void queue_response(CloudEndpoint endpoint, FakeResponse response);
    void set_delay(CloudEndpoint endpoint, int delay_ms);
    void set_handler(CloudEndpoint endpoint, Handler handler);
    void clear_endpoint(CloudEndpoint endpoint); // queue, handler, fixed answer, delay

    // Analyses answered by process-document and put into completed tasks. The default
    // is a template: "{file_name}" and "{stem}" inside its texts become the upload's.
    void set_default_analysis(Json analysis_template);
    void set_analysis_for_name(const std::string& file_name, Json analysis);
    void set_analysis_for_sha256(const std::string& sha256, Json analysis);
    [[nodiscard]] Json analysis_for(const std::string& file_name, const std::string& sha256) const;
    [[nodiscard]] static Json default_analysis_template();

    void set_default_task_plan(FakeTaskPlan plan);
    void set_task_plan_for_name(const std::string& file_name, FakeTaskPlan plan);
    void set_task_plan_for_sha256(const std::string& sha256, FakeTaskPlan plan);
    void add_known_file(KnownFile file);
    void put_task(FakeTask task); // a task under an id of the test's choosing
    [[nodiscard]] std::optional<FakeTask> task(const std::string& id) const;
    [[nodiscard]] std::vector<std::string> task_ids() const;

    // The JSON script format of the fake_cloud_service executable; see its --help.
    void load_script(const Json& script);
    // Appends one JSON line per answered request.
    void set_log_file(const std::string& path);

    // Request log.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests(CloudEndpoint endpoint) const;
    [[nodiscard]] std::size_t request_count(CloudEndpoint endpoint) const;
    [[nodiscard]] std::size_t request_count() const;
    // Waits until `count` requests of the endpoint have been answered (or dropped).
    bool wait_for_requests(CloudEndpoint endpoint, std::size_t count,
                           std::chrono::milliseconds timeout) const;
    void clear_requests();

    // Connections accepted since start; a client that keeps its connection opens one.
    [[nodiscard]] int accepted_connections() const { return accepted_; }

    [[nodiscard]] int in_flight() const;
    [[nodiscard]] int peak_in_flight() const;
    [[nodiscard]] int peak_in_flight(CloudEndpoint endpoint) const;
    void reset_peaks();

private:
    struct EndpointScript {
        std::deque<FakeResponse> queue;
        Handler handler;
        std::optional<FakeResponse> fixed;
        int delay_ms = 0;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        int fd = -1;
    };
    class Connection;
    friend class Connection;

    void accept_loop();
    void serve(int fd);
    void reap_workers(bool all);
    FakeResponse answer(const RecordedRequest& request);
    FakeResponse builtin_answer(const RecordedRequest& request);
    FakeResponse answer_process_document(const RecordedRequest& request);
    FakeResponse answer_process_async(const RecordedRequest& request);
    FakeResponse answer_check_files(const RecordedRequest& request);
    FakeResponse answer_task_get(const RecordedRequest& request);
    FakeResponse answer_task_delete(const RecordedRequest& request);
    FakeResponse answer_tasks_poll(const RecordedRequest& request);
    FakeResponse answer_log(const RecordedRequest& request);
    // Callers hold state_mutex_.
    Json advance_task(FakeTask& task);
    [[nodiscard]] Json analysis_for_locked(const std::string& file_name,
                                           const std::string& sha256) const;
    [[nodiscard]] FakeTaskPlan plan_for_locked(const std::string& file_name,
                                               const std::string& sha256) const;
    [[nodiscard]] static Json task_json(const FakeTask& task);
    // Waits for a delay; false when the service stops first.
    bool wait_delay(int delay_ms);
    void begin_flight(CloudEndpoint endpoint);
    void end_flight(CloudEndpoint endpoint);
    void record(RecordedRequest request);

    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    std::mutex workers_mutex_;
    std::list<Worker> workers_;

    mutable std::mutex state_mutex_;
    std::optional<std::string> expected_api_key_;
    long long credits_ = 1000;
    std::array<EndpointScript, cloud_endpoint_count> scripts_;
    Json default_analysis_;
    std::map<std::string, Json> analysis_by_name_;
    std::map<std::string, Json> analysis_by_sha256_;
    FakeTaskPlan default_plan_;
    std::map<std::string, FakeTaskPlan> plan_by_name_;
    std::map<std::string, FakeTaskPlan> plan_by_sha256_;
    std::map<std::string, KnownFile> known_files_;
    std::map<std::string, FakeTask> tasks_;
    long long next_task_ = 1;
    long long next_log_id_ = 1;

    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_changed_;
    std::vector<RecordedRequest> log_;
    std::ofstream log_file_;

    mutable std::mutex flight_mutex_;
    int in_flight_ = 0;
    int peak_ = 0;
    std::array<int, cloud_endpoint_count> in_flight_by_endpoint_{};
    std::array<int, cloud_endpoint_count> peak_by_endpoint_{};

    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
};

} // namespace scrivara::fakes
