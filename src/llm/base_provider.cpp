/*
 * Turns a model's parsed JSON answer into an LLMResponse, and holds the input checks that
 * providers share. A caller takes the required type with read_document_type, then passes the same
 * answer to read_analysis_fields, which moves the field map out of it. Small converters return a
 * value or nothing; on nothing, the reader keeps the default it set beforehand and logs a warning.
 * A wrong required value throws InvalidData, while a bad file or timeout setting throws
 * InvalidArgument.
 */
#include "llm/base_provider.h"

#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/supported_extensions.h"
#include "utils/text.h"
#include "utils/url_display.h"

#include <QFileInfo>
#include <QLoggingCategory>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace scrivara {

Q_LOGGING_CATEGORY(lcAnalysis, "scrivara.llm.analysis")

namespace {

// The words carry their article because they follow "got" in error and log texts. Integers and
// decimals are not told apart.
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

// Reports the kind of the value and not its content: a list under document_type gives
// "'document_type' must be text, got a list".
[[noreturn]] void wrong_kind(const char* key, const char* expected, const Json& got) {
    throw InvalidData(std::string("'") + key + "' must be " + expected + ", got " + kind_name(got));
}

// Walks without recursion, so a hostile answer cannot exhaust the stack here; deeper
// values are refused because later steps (storage, display) do recurse.
bool nested_deeper_than(const Json& root, std::size_t limit) {
    // The root counts as level 1. The pointers refer into the caller's value, so it must not
    // change during the walk.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        // Plain values add no level: a number inside an object at level 64 is queued with depth 65
        // and still passes a limit of 64.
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

// Counts the matched_fields object itself, so 63 more containers can be nested inside it.
constexpr std::size_t kMaxFieldsDepth = 64;
constexpr std::size_t kShownValueChars = 60;

// Changes ASCII letters only, so the locale has no say and the bytes of UTF-8 characters stay
// intact.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A decimal number written as text, the whole text and nothing else ("0.95", " 1 "). Read
// without the locale, whose decimal mark may be a comma.
std::optional<double> number_in_text(const std::string& text) {
    // from_chars does not skip leading space, so it has to be trimmed first.
    const std::string t = trim_ascii_space(text);
    // from_chars also takes "inf" and "nan"; neither is a plain decimal.
    if (t.empty() || t.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return std::nullopt;
    }
    double value = 0;
    const char* end = t.data() + t.size();
    const auto [at, error] = std::from_chars(t.data(), end, value);
    // The end check refuses half-read text: "1.2.3" stops after "1.2". The filter lets a plus
    // through for exponents such as "1e+3", but from_chars takes no leading plus, so "+1" gives
    // nothing.
    if (error != std::errc() || at != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A number, or a number written as text.
std::optional<double> number_value(const Json& value) {
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    if (value.is_string()) {
        return number_in_text(value.get<std::string>());
    }
    return std::nullopt;
}

// A truth value: a boolean, "true" or "false" in any case, or 0 and 1 as numbers or text.
std::optional<bool> truth_value(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_string()) {
        const std::string word = lower(trim_ascii_space(value.get<std::string>()));
        if (word == "true") {
            return true;
        }
        if (word == "false") {
            return false;
        }
    }
    // Text that is neither word also comes here, so " 1 " reads as 1.0 and gives true. Other
    // numbers, such as 2, and words such as "yes" give nothing.
    if (const std::optional<double> number = number_value(value)) {
        if (*number == 1.0) {
            return true;
        }
        if (*number == 0.0) {
            return false;
        }
    }
    return std::nullopt;
}

// The year's text: text as given, a whole number as its digits (2024 and 2024.0 alike).
std::optional<std::string> year_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return value.dump();
    }
    if (value.is_number_float()) {
        const double year = value.get<double>();
        // The bound keeps the cast to long long in range, and below it a double holds whole
        // numbers exactly. 2024.0 gives "2024"; 2024.5 gives nothing.
        if (std::isfinite(year) && year == std::floor(year) && std::fabs(year) < 1e15) {
            return std::to_string(static_cast<long long>(year));
        }
    }
    return std::nullopt;
}

// An optional key the answer gave as null or in a form that cannot be read: the analysis
// was paid for, so the file goes on with the key's default, and the log says so.
void use_default(const std::string& file, const char* key, const char* expected, const Json& got,
                 const char* fallback) {
    // The default handler throws on bytes that are not UTF-8; replacing them keeps a mere log line
    // from ending the analysis.
    std::string shown = got.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (shown.size() > kShownValueChars) {
        shown = shown.substr(0, kShownValueChars) + "...";
    }
    // One arg call fills all the places in a single pass, so a "%1" inside the file name or the
    // shown value is not taken for a placeholder.
    qCWarning(lcAnalysis).noquote()
        << QStringLiteral("Analysis of %1: '%2' should be %3, got %4 (%5); using %6")
               .arg(QString::fromStdString(file.empty() ? std::string("a document") : file),
                    QLatin1String(key), QLatin1String(expected),
                    QString::fromStdString(kind_name(got)), QString::fromStdString(shown),
                    QLatin1String(fallback));
}

} // namespace

// Builds text such as {api_key: <set>, timeout: 30}. Values that are not an object add nothing,
// but the client is still shown.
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
                // A value of the wrong kind could still hold header text, so only its kind is
                // shown, for example <text>.
                add(key, value.is_null() ? "null" : "<" + kind_name(value) + ">");
            } else if (key == "endpoint" && value.is_string()) {
                // Wrapping the shortened address in Json quotes and escapes it like the other text
                // values.
                add(key, Json(url_for_display(value.get<std::string>())).dump());
            } else {
                add(key, value.dump(-1, ' ', false, Json::error_handler_t::replace));
            }
        }
    }
    // Keeps a client given as null apart from one not given, which is left out.
    if (config.has_backend_client) {
        add("backend_client", config.backend_client ? "<client>" : "null");
    }
    return text + "}";
}

std::string read_document_type(const Json& answer) {
    const auto it = answer.find("document_type");
    if (it == answer.end() || !it->is_string()) {
        // A missing key is passed on as a null value, so the message ends in "got null" in both
        // cases.
        wrong_kind("document_type", "text", it == answer.end() ? Json() : *it);
    }
    return it->get<std::string>();
}

// Set response.file_name before calling, since the warnings use it. Each field is reset before it
// is read, so a reused response keeps no old values. When matched_fields throws, the four optional
// fields have already been written.
void read_analysis_fields(Json& answer, LLMResponse& response) {
    const std::string& file = response.file_name;

    response.is_predefined_type = true;
    if (const auto it = answer.find("is_predefined_type"); it != answer.end()) {
        if (const std::optional<bool> flag = truth_value(*it))
            response.is_predefined_type = *flag;
        else
            use_default(file, "is_predefined_type", "true or false", *it, "true");
    }

    response.document_year.clear();
    if (const auto it = answer.find("document_year"); it != answer.end()) {
        if (const std::optional<std::string> year = year_text(*it))
            response.document_year = *year;
        else
            use_default(file, "document_year", "a year", *it, "no year");
    }

    response.document_summary.clear();
    if (const auto it = answer.find("document_summary"); it != answer.end()) {
        if (it->is_string())
            response.document_summary = it->get<std::string>();
        else
            use_default(file, "document_summary", "text", *it, "no summary");
    }

    // The number is taken as given, without a range check: "0.95" gives 0.95, and 95 stays 95.
    response.confidence = 1.0;
    if (const auto it = answer.find("confidence"); it != answer.end()) {
        if (const std::optional<double> number = number_value(*it))
            response.confidence = *number;
        else
            use_default(file, "confidence", "a number", *it, "1.0");
    }

    const auto fields = answer.find("matched_fields");
    // An absent key also ends as an empty map here, so a caller that insists on the key must check
    // for it first.
    if (fields != answer.end() && !fields->is_null()) {
        if (!fields->is_object()) {
            wrong_kind("matched_fields", "an object", *fields);
        }
        if (nested_deeper_than(*fields, kMaxFieldsDepth)) {
            throw InvalidData("'matched_fields' is nested more than " +
                              std::to_string(kMaxFieldsDepth) + " levels deep");
        }
        // The move leaves null under the key in the answer, so reading the same answer again would
        // give an empty map.
        response.matched_fields = std::move(*fields);
    } else {
        response.matched_fields = Json::object();
    }
}

void BaseLLMProvider::check_input_file(const QString& file_path) {
    // Comes before the extension check, so a missing file is reported as missing whatever its
    // extension.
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
    // A value that is not a number is refused, even the text "30"; 30.0 passes and 30.5 does not.
    // The upper bound, 2147483 seconds, lets the timeout be turned into milliseconds within an
    // int.
    if (!it->is_number() || seconds != std::floor(seconds) || seconds < 1 ||
        seconds > std::numeric_limits<int>::max() / 1000) {
        throw InvalidArgument("timeout must be a positive whole number of seconds");
    }
    return static_cast<int>(seconds);
}

} // namespace scrivara
