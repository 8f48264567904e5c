#pragma once

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>
#include <tsl/ordered_map.h>

namespace scrivara {

// The parsed config.toml: keys keep file order and comments survive a rewrite.
using AppConfig = toml::basic_value<toml::preserve_comments, tsl::ordered_map, std::vector>;

// Opens, migrates, validates and atomically writes config.toml, and seeds the
// document-type catalogue. Holds no state beyond its path; any number may exist.
class ConfigManager final {
public:
    explicit ConfigManager(std::optional<QString> config_path = std::nullopt);

    [[nodiscard]] AppConfig read() const;   // parsed anew, after the migration on read
    [[nodiscard]] AppConfig _read() const;  // parsed anew, no migration
    void write(AppConfig& config) const;    // validates (may add sections), then replaces the file

    [[nodiscard]] QString config_path() const { return config_path_; }
    [[nodiscard]] QString config_dir() const;

    // The default document: defaults/config.default.toml when present, else the built-in tree.
    [[nodiscard]] static AppConfig defaults();

private:
    QString config_path_;
};

// Look-ups by key path with the reader's own fallback. A present value of the wrong
// type throws scrivara::Error naming the key.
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

} // namespace scrivara
