#pragma once

#include "utils/json_text.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace scrivara {

class BackendClient;

// One analysis of one document, from any provider.
struct LLMResponse {
    std::string file_name;
    std::string document_type;
    std::optional<bool> is_predefined_type = true; // the reader never leaves it empty
    std::string document_year;                     // null and absent read as ""
    std::string document_summary;                  // null and absent read as ""
    Json matched_fields = Json::object();          // never null
    std::optional<double> confidence = 1.0;        // the reader never leaves it empty
    std::string error;
    std::string provider;
    std::string processing_mode;
    double processing_time = 0.0; // seconds
};

// Settings handed to a provider at construction: the named settings as a JSON object
// (timeout, api_key, model, endpoint, auth_type, custom_headers) plus the cloud client,
// which is not JSON. has_backend_client tells whether the setting was given at all.
struct ProviderConfig {
    Json values = Json::object();
    bool has_backend_client = false;
    std::shared_ptr<BackendClient> backend_client;
};

// Text of the settings for debug logs: the key is never shown, and custom_headers only by
// their names, since header values often carry credentials too.
[[nodiscard]] std::string describe_provider_config(const ProviderConfig& config);

// The one reader of a DocumentAnalysis answer: reads its optional keys into `response`
// (is_predefined_type, document_year, document_summary, confidence, and matched_fields when
// present). The caller has checked the required keys. The analysis was paid for, so values
// in a neighbouring JSON form are read: numbers written as text ("0.95"), truth values as
// "true"/"false" or 0/1, a whole-number year as its digits (2024.0 gives "2024"). A null or
// unreadable optional value takes its default (true, "", "", 1.0) and logs a warning naming
// response.file_name and the key. matched_fields is required: its null reads as the empty
// map, anything but an object throws InvalidData. The answer is consumed: matched_fields
// is moved out, never deep-copied.
void read_analysis_fields(Json& answer, LLMResponse& response);

// Reads the required document_type text of an answer; throws InvalidData when it is not text.
// Callers treat a null document_type as absent, before this.
[[nodiscard]] std::string read_document_type(const Json& answer);

class BaseLLMProvider {
public:
    virtual ~BaseLLMProvider() = default;

    [[nodiscard]] virtual LLMResponse analyze_document(const QString& file_path,
                                                       const std::string& file_types_content) = 0;
    [[nodiscard]] virtual bool validate_connection() = 0;
    [[nodiscard]] virtual std::string provider_name() const = 0;
    [[nodiscard]] virtual std::string processing_mode() const = 0;
    [[nodiscard]] bool requires_api_key() const { return true; }

    [[nodiscard]] const std::optional<std::string>& api_key() const { return api_key_; }
    [[nodiscard]] const std::string& model() const { return model_; }
    [[nodiscard]] int timeout() const { return timeout_; }
    [[nodiscard]] const Json& config() const { return config_; }
    // Text form for debug logs; never holds a secret.
    [[nodiscard]] virtual std::string describe() const = 0;

protected:
    // Checks that a file is there and of an accepted kind, before anything is sent:
    // InvalidArgument "File not found: {path}" or "Unsupported file format: ...".
    static void check_input_file(const QString& file_path);
    // The "timeout" setting in whole seconds: absent or null gives 30.
    static int read_timeout_setting(const Json& values);

    std::optional<std::string> api_key_;
    std::string model_;
    int timeout_ = 30;
    Json config_ = Json::object();
};

} // namespace scrivara
