#pragma once

#include <QLoggingCategory>
#include <QString>

#include <optional>

// Logger of the program entry and the command-line batch; written as "root" in the log.
Q_DECLARE_LOGGING_CATEGORY(root_logger)

namespace scrivara {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

inline constexpr qint64 LOG_MAX_BYTES = 1048576;
inline constexpr int LOG_BACKUP_COUNT = 5;

// Qt has no non-fatal level above critical. A qCCritical message that starts with this marker
// (optionally followed by one space, as the stream operator adds) is logged as CRITICAL with
// the marker removed; any other qCCritical message is an ERROR.
inline constexpr char CRITICAL_MARKER[] = "[CRITICAL]";

// Logs message under category at CRITICAL.
void log_critical(const QLoggingCategory& category, const QString& message);

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL" in any case; nothing for another name.
[[nodiscard]] std::optional<LogLevel> parse_log_level(const QString& name);

[[nodiscard]] QString log_level_name(LogLevel level);

// Sends every Qt log message at or above log_level to app_data_dir()/logs.log, as
// "YYYY-MM-DD HH:MM:SS,mmm - {logger} - {LEVEL} - {message}", and to standard output as
// "{LEVEL}: {message}". logs.log rotates before a record would bring it to max_bytes, keeping
// logs.log.1 (newest) to logs.log.5. Messages below the level are not even formatted. An
// unknown level name falls back to INFO with a warning. Calling it again replaces the earlier
// set-up. Thread-safe once set up; set up before other threads log.
void setup_logging(const QString& log_level = QStringLiteral("INFO"),
                   qint64 max_bytes = LOG_MAX_BYTES);

// Closes the log file and restores Qt's own handler and category levels.
void shutdown_logging();

} // namespace scrivara
