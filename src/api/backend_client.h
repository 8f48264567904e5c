#pragma once

#include "api/http_client.h"
#include "utils/errors.h"
#include "utils/json_text.h"

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scrivara {

struct QuotaStatus {
    bool has_credits = true;
    long long credits_remaining = 0; // -1: the service was not reachable
    std::optional<std::string> warning;
};

struct KeyValidationResult {
    bool valid = false;
    std::string message; // when valid
    std::string error;   // when not valid: "Invalid API key"
};

struct UsageLogResponse {
    std::string id;
    long long credits_remaining = 0;
    std::string message;
};

struct AsyncTaskStart {
    std::string task_id;
    std::string status;
    bool deduplicated = false;
    std::optional<std::string> processed_by_first_name;
    Json raw = Json::object(); // the whole body
};

struct CloudTaskStatus {
    std::string id;
    std::string status;                   // readers upper-case it before comparing
    std::optional<double> current_offset; // progress in percent; absent until reported
    Json extracted_data;                  // DocumentAnalysis, or null
    std::optional<std::string> error_message;
    std::optional<std::string> document_type;
};

struct FileCheckEntry {
    std::string file_hash;
    bool processed = false;
    Json extracted_data;
    std::optional<std::string> document_type;
    std::optional<std::string> processed_by_first_name;
};

class InsufficientCreditsError : public Error {
public:
    explicit InsufficientCreditsError(const std::string& message, long long credits_remaining = 0,
                                      std::string buy_more_url = {})
        : Error(message), credits_remaining_(credits_remaining),
          buy_more_url_(std::move(buy_more_url)) {}
    [[nodiscard]] long long credits_remaining() const { return credits_remaining_; }
    [[nodiscard]] const std::string& buy_more_url() const { return buy_more_url_; }

private:
    long long credits_remaining_;
    std::string buy_more_url_;
};

// An answer whose status is outside 2xx; what() is the status description
// ("HTTP 500 Internal Server Error for url: ..."), never a header value.
class BackendStatusError : public Error {
public:
    BackendStatusError(long status, const std::string& message) : Error(message), status_(status) {}
    [[nodiscard]] long status() const { return status_; }

private:
    long status_;
};

// Client of the cloud processing service for one API key and address. Holds nothing
// that changes after construction: safe to call from several threads at once. Each
// call uses its own connection; redirects are never followed, so the key goes only to
// base_url. Replies of the wrong shape raise InvalidData (or fall back where the
// operation has a fallback); transport failures raise TimeoutError or HttpError.
class BackendClient final {
public:
    // Throws InvalidArgument "base_url is required for BackendClient" when base_url is empty.
    BackendClient(std::string api_key, std::optional<std::string> base_url, int timeout = 180);

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    [[nodiscard]] int timeout() const { return timeout_; }

    [[nodiscard]] KeyValidationResult validate_key() const;
    [[nodiscard]] QuotaStatus check_quota() const;
    UsageLogResponse log_usage(const std::string& file_hash,
                               const std::optional<std::string>& document_type = std::nullopt,
                               std::optional<long long> processing_time_ms = std::nullopt,
                               int credits_used = 1,
                               const std::optional<std::string>& api_key_id = std::nullopt) const;
    // Returns the body (a DocumentAnalysis) unchanged.
    [[nodiscard]] Json process_document(const QString& file_path,
                                        const std::string& file_types_content) const;
    [[nodiscard]] AsyncTaskStart start_async_processing(const QString& file_path,
                                                        const std::string& file_types_content,
                                                        bool force_reprocess = false) const;
    [[nodiscard]] std::map<std::string, FileCheckEntry>
    check_files(const std::vector<std::string>& file_hashes) const;
    [[nodiscard]] CloudTaskStatus poll_task_status(const std::string& task_id) const;
    [[nodiscard]] std::vector<CloudTaskStatus>
    poll_tasks_batch(const std::vector<std::string>& task_ids) const;
    bool cancel_task(const std::string& task_id) const;
    bool log_telemetry(const std::string& processing_mode, const std::string& provider,
                       const std::string& model,
                       const std::optional<std::string>& document_type = std::nullopt,
                       long long processing_time_ms = 0) const;
    bool log_enterprise_usage(const std::string& endpoint, const std::string& model,
                              const std::optional<std::string>& document_type = std::nullopt,
                              long long processing_time_ms = 0) const;

    [[nodiscard]] static std::string _get_mime_type(const QString& file_path);
    [[nodiscard]] static std::string hash_file_path(const QString& file_path); // MD5 hex

private:
    [[nodiscard]] std::string url_for(const std::string& path) const;
    // JSON request through the default headers (X-API-Key, Content-Type).
    [[nodiscard]] HttpRequest json_request(const std::string& method, const std::string& path,
                                           int timeout_seconds, const Json* body = nullptr) const;
    [[nodiscard]] HttpRequest upload_request(const std::string& path, const QString& file_path,
                                             int timeout_seconds) const;

    std::string api_key_;
    std::string base_url_;
    int timeout_;
};

} // namespace scrivara
