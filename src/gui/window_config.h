#pragma once

#include "core/config_manager.h"

#include <QString>

#include <initializer_list>
#include <string_view>

namespace scrivara {

// Reads of the window's keys that the default configuration always holds. A key missing
// from the user's file, or of another type that does not read as this one (config_bool,
// config_string), takes the bundled default's value with a warning in the log; a key the
// defaults lack too gives `fallback`. Never throws.
[[nodiscard]] bool window_bool(const AppConfig& config,
                               std::initializer_list<std::string_view> path, bool fallback = false);
[[nodiscard]] QString window_string(const AppConfig& config,
                                    std::initializer_list<std::string_view> path,
                                    const QString& fallback = {});

// Reads with the caller's fallback: absent gives fallback, another type is read or warned
// about as config_bool and config_string do. Never throw.
[[nodiscard]] bool config_bool_or(const AppConfig& config,
                                  std::initializer_list<std::string_view> path, bool fallback);
[[nodiscard]] QString config_string_or(const AppConfig& config,
                                       std::initializer_list<std::string_view> path,
                                       const QString& fallback);

// Sets a value, creating (or replacing non-table) parent tables on the way.
void config_set(AppConfig& config, std::initializer_list<std::string_view> path, AppConfig value);
// Removes a key when present.
void config_erase(AppConfig& config, std::initializer_list<std::string_view> path);

} // namespace scrivara
