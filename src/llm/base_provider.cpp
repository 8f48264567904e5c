#include "llm/base_provider.h"

#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/supported_extensions.h"
#include "utils/url_display.h"

#include <QFileInfo>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace scrivara {

namespace {

std::string kind_name(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return "text";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "a number";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::array:
        return "a list";
    case Json::value_t::null:
        return "null";
    default:
        return "an unknown value";
    }
}

[[noreturn]] void wrong_kind(const char* key, const char* expected, const Json& got) {
    throw InvalidData(std::string("'") + key + "' must be " + expected + ", got " + kind_name(got));
}

// Present and not null.
const Json* given(const Json& answer, const char* key) {
    const auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// Present with the value null.
bool is_null(const Json& answer, const char* key) {
    const auto it = answer.find(key);
    return it != answer.end() && it->is_null();
}

// Walks without recursion, so a hostile answer cannot exhaust the stack here; deeper
// values are refused because later steps (storage, display) do recurse.
bool nested_deeper_than(const Json& root, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        if (depth > limit) {
            return true;
        }
        for (const auto& child : *value) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

constexpr std::size_t kMaxFieldsDepth = 64;

} // namespace

std::string describe_provider_config(const ProviderConfig& config) {
    std::string text = "{";
    bool first = true;
    const auto add = [&](const std::string& key, const std::string& shown) {
        text += (first ? "" : ", ") + key + ": " + shown;
        first = false;
    };
    if (config.values.is_object()) {
        for (const auto& [key, value] : config.values.items()) {
            if (key == "api_key") {
                add(key, value.is_null() ? "null" : "<set>");
            } else if (key == "custom_headers" && value.is_object()) {
                std::string names = "[";
                bool first_name = true;
                for (const auto& header : value.items()) {
                    names += (first_name ? "" : ", ") + header.key();
                    first_name = false;
                }
                add(key, names + "]");
            } else if (key == "custom_headers") {
                add(key, value.is_null() ? "null" : "<" + kind_name(value) + ">");
            } else if (key == "endpoint" && value.is_string()) {
                add(key, Json(url_for_display(value.get<std::string>())).dump());
            } else {
                add(key, value.dump(-1, ' ', false, Json::error_handler_t::replace));
            }
        }
    }
    if (config.has_backend_client) {
        add("backend_client", config.backend_client ? "<client>" : "null");
    }
    return text + "}";
}

std::string read_document_type(const Json& answer) {
    const auto it = answer.find("document_type");
    if (it == answer.end() || !it->is_string()) {
        wrong_kind("document_type", "text", it == answer.end() ? Json() : *it);
    }
    return it->get<std::string>();
}

void read_analysis_fields(Json& answer, LLMResponse& response) {
    if (is_null(answer, "is_predefined_type")) {
        response.is_predefined_type = std::nullopt;
    } else if (const Json* v = given(answer, "is_predefined_type")) {
        if (!v->is_boolean()) {
            wrong_kind("is_predefined_type", "a boolean", *v);
        }
        response.is_predefined_type = v->get<bool>();
    }
    if (const Json* v = given(answer, "document_year")) {
        // Models often write the year as a bare number; it is still the year's text.
        if (v->is_string()) {
            response.document_year = v->get<std::string>();
        } else if (v->is_number_integer() || v->is_number_unsigned()) {
            response.document_year = v->dump();
        } else {
            wrong_kind("document_year", "text", *v);
        }
    }
    if (const Json* v = given(answer, "document_summary")) {
        if (!v->is_string()) {
            wrong_kind("document_summary", "text", *v);
        }
        response.document_summary = v->get<std::string>();
    }
    if (is_null(answer, "confidence")) {
        response.confidence = std::nullopt;
    } else if (const Json* v = given(answer, "confidence")) {
        if (!v->is_number()) {
            wrong_kind("confidence", "a number", *v);
        }
        response.confidence = v->get<double>();
    }
    const auto fields = answer.find("matched_fields");
    if (fields != answer.end() && !fields->is_null()) {
        if (!fields->is_object()) {
            wrong_kind("matched_fields", "an object", *fields);
        }
        if (nested_deeper_than(*fields, kMaxFieldsDepth)) {
            throw InvalidData("'matched_fields' is nested more than " +
                              std::to_string(kMaxFieldsDepth) + " levels deep");
        }
        response.matched_fields = std::move(*fields);
    } else {
        response.matched_fields = Json::object();
    }
}

void BaseLLMProvider::check_input_file(const QString& file_path) {
    if (!native_is_file(file_path)) {
        throw InvalidArgument("File not found: " + file_path.toStdString());
    }
    check_supported_extension(file_path);
}

int BaseLLMProvider::read_timeout_setting(const Json& values) {
    const auto it = values.find("timeout");
    if (it == values.end() || it->is_null()) {
        return 30;
    }
    double seconds = 0;
    if (it->is_number_integer() || it->is_number_unsigned() || it->is_number_float()) {
        seconds = it->get<double>();
    }
    if (!it->is_number() || seconds != std::floor(seconds) || seconds < 1 ||
        seconds > std::numeric_limits<int>::max() / 1000) {
        throw InvalidArgument("timeout must be a positive whole number of seconds");
    }
    return static_cast<int>(seconds);
}

} // namespace scrivara
