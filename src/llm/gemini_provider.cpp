#include "llm/gemini_provider.h"

#include "api/backend_client.h"
#include "utils/errors.h"
#include "utils/paths.h"

#include <QFileInfo>
#include <QLoggingCategory>

#include <chrono>
#include <string_view>

Q_LOGGING_CATEGORY(lcGemini, "scrivara.llm.gemini_provider")

namespace scrivara {

GeminiProvider::GeminiProvider(const ProviderConfig& config)
    : backend_client_(config.backend_client) {
    if (!backend_client_) {
        throw InvalidArgument(
            "GeminiProvider requires a backend_client. Direct Gemini API access is disabled.");
    }
    timeout_ = read_timeout_setting(config.values);
    // Settings that are not a JSON object add nothing to config_. The three keys left out are
    // handled elsewhere: timeout just above, the client through its own field, and the model by
    // the service.
    if (config.values.is_object()) {
        for (const auto& [key, value] : config.values.items()) {
            if (key != "timeout" && key != "model" && key != "backend_client") {
                config_[key] = value;
            }
        }
    }
    qCDebug(lcGemini, "Initialized %s", describe().c_str());
}

std::string GeminiProvider::describe() const {
    return "GeminiProvider(backend-selected model)";
}

LLMResponse GeminiProvider::analyze_document(const QString& file_path,
                                             const std::string& file_types_content) {
    const auto started = std::chrono::steady_clock::now();
    check_input_file(file_path);
    if (!backend_client_) {
        throw Error("Backend client not configured for Gemini processing.");
    }

    const QString file_name = native_display_text(QFileInfo(file_path).fileName());
    qCDebug(lcGemini, "Sending %s to the cloud service", qUtf8Printable(file_name));
    Json answer = backend_client_->process_document(file_path, file_types_content);

    if (!answer.is_object()) {
        throw InvalidData("Invalid response from backend: expected a JSON object");
    }
    // A missing required key fails with the key's quoted name, as the callers expect. A null
    // document_type says no more than a missing one; a null matched_fields reads as none.
    for (const char* key : {"document_type", "matched_fields"}) {
        const auto it = answer.find(key);
        if (it == answer.end() || (it->is_null() && std::string_view(key) == "document_type")) {
            throw Error(std::string("'") + key + "'");
        }
    }

    LLMResponse response;
    response.file_name = file_name.toStdString();
    try {
        response.document_type = read_document_type(answer);
        read_analysis_fields(answer, response);
    } catch (const InvalidData& e) {
        throw InvalidData(std::string("Invalid response from backend: ") + e.what());
    }
    response.provider = provider_name();
    response.processing_mode = processing_mode();
    response.processing_time =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return response;
}

bool GeminiProvider::validate_connection() {
    if (!backend_client_) {
        return false;
    }
    // A rejected key and a failed request both give false; only the log tells them apart.
    try {
        return backend_client_->validate_key().valid;
    } catch (const std::exception& e) {
        qCWarning(lcGemini, "Cloud service key validation failed: %s", e.what());
        return false;
    }
}

} // namespace scrivara
