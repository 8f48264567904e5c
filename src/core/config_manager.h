#pragma once

#include "core/toml_document.h"

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivara {

// The parsed config.toml: keys keep file order and comments survive a rewrite.
using AppConfig = TomlDocument;

// Opens, migrates, validates and atomically writes config.toml, and seeds the
// document-type catalogue. Holds no state beyond its path; any number may exist.
// Writes from all instances in the process are serialised by one process-wide lock.
class ConfigManager final {
public:
    explicit ConfigManager(std::optional<QString> config_path = std::nullopt);

    [[nodiscard]] AppConfig read() const;  // parsed anew, after the migration on read
    [[nodiscard]] AppConfig _read() const; // parsed anew, no migration
    void write(AppConfig& config) const;   // validates (may add sections), then replaces the file

    [[nodiscard]] QString config_path() const { return config_path_; }
    [[nodiscard]] QString config_dir() const;

    // The default document: defaults/config.default.toml when present, else the built-in tree.
    [[nodiscard]] static AppConfig defaults();
    // The same from a given default file; the built-in tree when it is missing or unusable.
    [[nodiscard]] static AppConfig defaults_from(const QString& default_path);
    [[nodiscard]] static AppConfig built_in_defaults();

private:
    void create_initial_file() const;
    void seed_document_types() const;

    QString config_path_;
};

// Look-ups by key path with the reader's own fallback. They never fail on a hand-edited
// value of another type: one whose text says a value of the wanted type without doubt is
// read as that ("10" and 10.0 as an integer, "true"/"false" as a boolean, an integer or
// "2.5" as a decimal); any other is logged as a warning naming the file, the key and the
// type expected, and the fallback is used. A key below a value that is not a table
// counts as absent, with the same warning.
[[nodiscard]] const AppConfig* config_find(const AppConfig& config,
                                           std::initializer_list<std::string_view> path);
[[nodiscard]] std::string config_string(const AppConfig& config,
                                        std::initializer_list<std::string_view> path,
                                        const std::string& fallback);
[[nodiscard]] bool config_bool(const AppConfig& config,
                               std::initializer_list<std::string_view> path, bool fallback);
[[nodiscard]] std::int64_t config_int(const AppConfig& config,
                                      std::initializer_list<std::string_view> path,
                                      std::int64_t fallback);
[[nodiscard]] double config_double(const AppConfig& config,
                                   std::initializer_list<std::string_view> path, double fallback);

// An integer setting kept within the range its reader can work with: a value below `min`
// counts as absent (the fallback), one above `max` is cut to `max`; both are logged as
// warnings naming the key. A value of another type is read as config_int reads it.
[[nodiscard]] std::int64_t config_int_in_range(const AppConfig& config,
                                               std::initializer_list<std::string_view> path,
                                               std::int64_t fallback, std::int64_t min,
                                               std::int64_t max);

// The integer settings of a batch, each through its range.
inline constexpr int kMaxBatchSize = 64;
inline constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;
// Ten characters of a name are kept for the extension and a clash counter; the file
// system allows 255.
inline constexpr int kMinFilenameLength = 11;
inline constexpr int kMaxFilenameLength = 255;

// processing.batch_size: worker threads, 1 when absent. A value that is no number at all
// throws scrivara::Error naming the file: the batch cannot guess how many workers to run.
[[nodiscard]] int config_batch_size(const AppConfig& config);
// llm.timeout_seconds, with the reader's own fallback.
[[nodiscard]] int config_timeout_seconds(const AppConfig& config, int fallback);
// naming.max_filename_length, 255 when absent.
[[nodiscard]] int config_max_filename_length(const AppConfig& config);

// ui.output_dir with "~" expanded; an empty text counts as absent, kDefaultOutputDir.
inline constexpr std::string_view kDefaultOutputDir = "~/Scrivara Output";
[[nodiscard]] QString config_output_dir(const AppConfig& config);
// processing.organize_base_dir, "~" expanded; none when absent or empty (a cleared output
// field in Settings), which means the output folder.
[[nodiscard]] std::optional<QString> config_organize_base_dir(const AppConfig& config);

} // namespace scrivara
