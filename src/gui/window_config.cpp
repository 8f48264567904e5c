/*
 * Reads boolean and text settings with layered fallbacks, and edits nested configuration tables by
 * key path. The window_ readers settle a default first, then hand a present key to the matching
 * _or wrapper, or log a warning and return that default when the key is absent. The setter and
 * eraser walk the path one table at a time and change the caller's configuration in memory.
 */
#include "gui/window_config.h"

#include <QLoggingCategory>

#include <string>

Q_LOGGING_CATEGORY(lcWindowConfig, "scrivara.gui.main_window")

namespace scrivara {
namespace {

// Used only for log messages: {"a", "b"} becomes "a.b". The size is passed along because a
// string_view need not end in a null character.
QString dotted(std::initializer_list<std::string_view> path) {
    QString text;
    for (const std::string_view part : path) {
        if (!text.isEmpty())
            text += QLatin1Char('.');
        text += QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size()));
    }
    return text;
}

// Built on the first call and kept for the life of the process, so later changes to the defaults
// are not seen. If loading throws, the built-in table is cached instead.
const AppConfig& bundled_defaults() {
    static const AppConfig defaults = [] {
        try {
            return ConfigManager::defaults();
        } catch (...) {
            return ConfigManager::built_in_defaults();
        }
    }();
    return defaults;
}

} // namespace

bool window_bool(const AppConfig& config, std::initializer_list<std::string_view> path,
                 bool fallback) {
    const AppConfig* def = config_find(bundled_defaults(), path);
    // The bundled default outranks the caller's fallback, which counts only if the default is
    // absent or not a boolean. With a bundled true and a fallback of false, a missing key yields
    // true.
    const bool result = def && def->is_boolean() ? def->as_boolean() : fallback;
    // A value of another type is read or warned about as config_bool does.
    if (config_find(config, path))
        return config_bool_or(config, path, result);
    qCWarning(lcWindowConfig).noquote()
        << QStringLiteral("Configuration key %1 is missing; using %2")
               .arg(dotted(path), result ? QStringLiteral("true") : QStringLiteral("false"));
    return result;
}

QString window_string(const AppConfig& config, std::initializer_list<std::string_view> path,
                      const QString& fallback) {
    const AppConfig* def = config_find(bundled_defaults(), path);
    const QString result =
        def && def->is_string() ? QString::fromStdString(def->as_string().str) : fallback;
    if (config_find(config, path))
        return config_string_or(config, path, result);
    qCWarning(lcWindowConfig).noquote()
        << QStringLiteral("Configuration key %1 is missing; using \"%2\"")
               .arg(dotted(path), result);
    return result;
}

bool config_bool_or(const AppConfig& config, std::initializer_list<std::string_view> path,
                    bool fallback) {
    return config_bool(config, path, fallback);
}

QString config_string_or(const AppConfig& config, std::initializer_list<std::string_view> path,
                         const QString& fallback) {
    return QString::fromStdString(config_string(config, path, fallback.toStdString()));
}

void config_set(AppConfig& config, std::initializer_list<std::string_view> path, AppConfig value) {
    AppConfig* node = &config;
    const auto last = path.end() - 1;
    for (auto it = path.begin(); it != path.end(); ++it) {
        // A scalar in the way is replaced by an empty table, losing its value: setting a.b where a
        // = 3 leaves a as a table holding just b.
        if (!node->is_table())
            *node = AppConfig(AppConfig::table_type{});
        auto& table = node->as_table();
        const std::string key(*it);
        if (it == last) {
            auto found = table.find(key);
            if (found != table.end()) {
                // Keep the comments written above the key.
                auto comments = found.value().comments();
                // Assignment replaces the comments along with the value, hence the copy taken
                // beforehand and put back afterwards.
                found.value() = std::move(value);
                found.value().comments() = comments;
            } else {
                table.insert({key, std::move(value)});
            }
            return;
        }
        auto found = table.find(key);
        if (found == table.end())
            found = table.insert({key, AppConfig(AppConfig::table_type{})}).first;
        node = &found.value();
    }
}

// Creates nothing: a missing key or a non-table on the way ends the walk with the configuration
// unchanged. Parent tables stay, even when emptied.
void config_erase(AppConfig& config, std::initializer_list<std::string_view> path) {
    AppConfig* node = &config;
    const auto last = path.end() - 1;
    for (auto it = path.begin(); it != path.end(); ++it) {
        if (!node->is_table())
            return;
        auto& table = node->as_table();
        auto found = table.find(std::string(*it));
        if (found == table.end())
            return;
        if (it == last) {
            table.erase(found);
            return;
        }
        node = &found.value();
    }
}

} // namespace scrivara
