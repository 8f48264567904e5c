#pragma once

#include "core/config_manager.h"
#include "utils/json_text.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scrivara {

// Turns an analysis into a new base name (no extension): the per-type template of
// [naming.templates] when one applies, else the type and its first field values.
// The configuration is read once, on the first name built, and kept for the builder's
// life; that first read is guarded, so the workers of a batch may share one builder.
// Every value that enters a name passes through sanitize_field.
class FilenameBuilder final {
public:
    using Clock = std::function<QDateTime()>;

    struct TemplateEntry {
        QString format;
        bool enabled = true;
    };
    // Per document type, in file order.
    using TemplateTable = std::vector<std::pair<std::string, TemplateEntry>>;

    // The builder does not own config_manager, which must outlive it. The clock gives the
    // local time of the last-resort clash name (the system clock by default).
    explicit FilenameBuilder(const ConfigManager* config_manager, Clock clock = {});

    // file_extension is accepted for the callers' convenience and not used.
    [[nodiscard]] QString build_filename(const QString& document_type, const Json& extracted_fields,
                                         const QString& original_filename,
                                         const QString& file_extension = {}) const;

    // Safe for a file or folder name: only ASCII letters, digits, "-" and "_", runs of
    // spaces as one "_", at most max_length characters. Null and "" give "".
    [[nodiscard]] static QString sanitize_field(const QString& value, int max_length = 50);
    [[nodiscard]] static QString sanitize_field(const std::string& value, int max_length = 50);
    [[nodiscard]] static QString sanitize_field(const char* value, int max_length = 50);
    [[nodiscard]] static QString sanitize_field(const Json& value, int max_length = 50);

    // invoice_number -> {InvoiceNumber}; "" or only separators -> {}.
    [[nodiscard]] static QString field_name_to_placeholder(const QString& field_name);
    [[nodiscard]] static QString field_name_to_placeholder(const std::string& field_name);

    // The text form of a value before sanitising: texts unchanged, repr-style numbers,
    // True/False, and objects and lists written out with single-quoted texts and None.
    [[nodiscard]] static QString value_text(const Json& value);

    // A base name free in output_dir: base_1 ... base_999, else base_YYYYMMDD_HHMMSS
    // (then _1, _2, ... on that). Only looks at the folder: the caller makes the test
    // and the move one guarded step.
    [[nodiscard]] QString handle_duplicate(const QString& base_filename,
                                           const QString& file_extension,
                                           const QString& output_dir) const;

    // Inner steps, public for the orchestrator and the tests.
    [[nodiscard]] const AppConfig& _get_config() const;
    [[nodiscard]] const TemplateTable& _load_templates() const;
    [[nodiscard]] std::optional<QString> _get_template_for_type(const QString& document_type) const;
    [[nodiscard]] static std::optional<QString> _build_from_template(const QString& template_text,
                                                                     const QString& document_type,
                                                                     const Json& extracted_fields);
    [[nodiscard]] QString _build_default_format(const QString& document_type,
                                                const Json& extracted_fields,
                                                const QString& original_filename) const;
    [[nodiscard]] QString _enforce_max_length(const QString& filename) const;

private:
    struct Settings {
        AppConfig config;
        TemplateTable templates;
        bool use_templates = true;
        std::int64_t max_filename_length = 255;
    };
    const Settings& settings() const;

    const ConfigManager* config_manager_;
    Clock clock_;
    mutable std::mutex settings_mutex_;
    mutable std::unique_ptr<const Settings> settings_; // set once, never replaced
};

} // namespace scrivara
