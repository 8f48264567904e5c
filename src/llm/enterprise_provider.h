#pragma once

#include "api/http_client.h"
#include "llm/base_provider.h"

#include <memory>
#include <string>

namespace scrivara {

// Analysis by an organisation's own model server: the file, the model name and the built-in
// prompt go to `endpoint` as one multipart POST. Holds nothing that changes after
// construction, so one instance serves many worker threads at once.
class EnterpriseProvider final : public BaseLLMProvider {
public:
    // Settings: api_key, model and endpoint (required, each may be null), auth_type
    // ("api_key"), custom_headers (none), timeout (30) and backend_client (none). A missing
    // required setting, any other setting, or a value of the wrong kind throws InvalidArgument.
    explicit EnterpriseProvider(const ProviderConfig& config);

    [[nodiscard]] LLMResponse analyze_document(const QString& file_path,
                                               const std::string& file_types_content) override;
    [[nodiscard]] bool validate_connection() override;
    [[nodiscard]] std::string provider_name() const override { return "enterprise"; }
    [[nodiscard]] std::string processing_mode() const override { return "enterprise"; }
    [[nodiscard]] std::string describe() const override;

    [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
    [[nodiscard]] const std::string& auth_type() const { return auth_type_; }
    [[nodiscard]] const HttpHeaders& custom_headers() const { return custom_headers_; }
    [[nodiscard]] const std::shared_ptr<BackendClient>& backend_client() const {
        return backend_client_;
    }

    // The prompt sent as the form field "prompt".
    [[nodiscard]] std::string _build_prompt(const std::string& file_types_content,
                                            const std::string& filename) const;
    // Custom headers, then the authentication header, which replaces a custom header of the
    // same name (compared without regard to case).
    [[nodiscard]] HttpHeaders build_headers() const;
    // The endpoint without its last "/"-separated segment, followed by "/health".
    [[nodiscard]] std::string health_url() const;

private:
    // The endpoint as shown in messages, logs and the usage report: a password in the URL
    // is masked; anything else is shown as configured.
    [[nodiscard]] std::string shown_endpoint() const;
    [[nodiscard]] bool probe_health() const;
    // The POST itself, with transport failures turned into the user's messages.
    [[nodiscard]] HttpResponse send(const HttpRequest& request, const std::string& file_name) const;

    std::string endpoint_;
    std::string auth_type_ = "api_key";
    HttpHeaders custom_headers_;
    std::shared_ptr<BackendClient> backend_client_;
};

} // namespace scrivara
