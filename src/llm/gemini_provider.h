#pragma once

#include "llm/base_provider.h"

#include <memory>

namespace scrivara {

// Cloud analysis: the file goes to the cloud service, which picks the model. Nothing here
// talks to a model vendor directly. Holds nothing that changes after construction.
class GeminiProvider final : public BaseLLMProvider {
public:
    // Takes timeout and backend_client; every further setting is kept in config() except
    // model, which the service chooses. Without a client throws InvalidArgument.
    explicit GeminiProvider(const ProviderConfig& config);

    [[nodiscard]] LLMResponse analyze_document(const QString& file_path,
                                               const std::string& file_types_content) override;
    [[nodiscard]] bool validate_connection() override;
    [[nodiscard]] std::string provider_name() const override { return "gemini"; }
    [[nodiscard]] std::string processing_mode() const override { return "cloud"; }
    [[nodiscard]] std::string describe() const override;

    [[nodiscard]] const std::shared_ptr<BackendClient>& backend_client() const {
        return backend_client_;
    }

private:
    std::shared_ptr<BackendClient> backend_client_;
};

} // namespace scrivara
