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
    bool is_predefined_type = true;
    std::string document_year;
    std::string document_summary;
    Json matched_fields = Json::object();  // never null
    double confidence = 1.0;
    std::string error;
    std::string provider;
    std::string processing_mode;
    double processing_time = 0.0;  // seconds
};

// Settings handed to a provider at construction: the named settings as a JSON object
// (timeout, api_key, model, endpoint, auth_type, custom_headers) plus the cloud client,
// which is not JSON. has_backend_client tells whether the setting was given at all.
struct ProviderConfig {
    Json values = Json::object();
    bool has_backend_client = false;
    std::shared_ptr<BackendClient> backend_client;
};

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
    std::optional<std::string> api_key_;
    std::string model_;
    int timeout_ = 30;
    Json config_ = Json::object();
};

} // namespace scrivara
