#include "utils/logging_config.h"

#include "utils/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(root_logger, "root")

namespace {
Q_LOGGING_CATEGORY(lc, "scrivara.utils.logging_config")
} // namespace

namespace scrivara {

namespace {

// Appends records to a file and rotates it through numbered generations.
class RotatingLogFile final {
public:
    RotatingLogFile(QString path, qint64 max_bytes, int backup_count)
        : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {}

    [[nodiscard]] bool open() {
        file_.setFileName(path_);
        // Unbuffered: every record reaches the file at once, as a crash must not lose the tail.
        return file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    }

    [[nodiscard]] QString error_string() const { return file_.errorString(); }

    void write(const QByteArray& record) {
        if (!file_.isOpen())
            return;
        // A record larger than the limit still goes into a fresh file rather than rotating forever.
        if (file_.size() > 0 && file_.size() + record.size() >= max_bytes_)
            rotate();
        if (file_.isOpen())
            file_.write(record);
    }

private:
    void rotate() {
        file_.close();
        const auto generation = [this](int n) {
            return path_ + QLatin1Char('.') + QString::number(n);
        };
        QFile::remove(generation(backup_count_));
        for (int n = backup_count_ - 1; n >= 1; --n) {
            if (QFile::exists(generation(n)))
                QFile::rename(generation(n), generation(n + 1));
        }
        if (backup_count_ > 0)
            QFile::rename(path_, generation(1));
        else
            QFile::remove(path_);
        // If the rename failed the old file is appended to, which loses nothing.
        (void)open();
    }

    QString path_;
    qint64 max_bytes_;
    int backup_count_;
    QFile file_;
};

struct LoggingState {
    std::mutex mutex; // guards file and the output streams
    std::unique_ptr<RotatingLogFile> file;
    std::atomic<int> level{static_cast<int>(LogLevel::Info)};
    bool installed = false;
    QtMessageHandler previous_handler = nullptr;
    QLoggingCategory::CategoryFilter previous_filter = nullptr;
};

LoggingState& state() {
    static LoggingState s;
    return s;
}

// Runs for every category when installed and whenever one is registered: Qt's own rules first,
// then the root level switches off what lies below it, so filtered calls format nothing.
void category_filter(QLoggingCategory* category) {
    LoggingState& s = state();
    if (s.previous_filter)
        s.previous_filter(category);
    const int level = s.level.load();
    if (level > static_cast<int>(LogLevel::Debug))
        category->setEnabled(QtDebugMsg, false);
    if (level > static_cast<int>(LogLevel::Info))
        category->setEnabled(QtInfoMsg, false);
    if (level > static_cast<int>(LogLevel::Warning))
        category->setEnabled(QtWarningMsg, false);
    // Critical stays on: ERROR and CRITICAL share it and the handler tells them apart.
}

LogLevel level_of(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return LogLevel::Debug;
    case QtInfoMsg:
        return LogLevel::Info;
    case QtWarningMsg:
        return LogLevel::Warning;
    case QtCriticalMsg:
        return LogLevel::Error;
    case QtFatalMsg:
        return LogLevel::Critical;
    }
    return LogLevel::Error;
}

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Something below logging itself (a failed rename) must not deadlock on the mutex.
    thread_local bool inside = false;
    if (inside) {
        std::fprintf(stderr, "%s\n", message.toUtf8().constData());
        return;
    }
    inside = true;

    LogLevel level = level_of(type);
    QString text = message;
    const QLatin1String marker(CRITICAL_MARKER);
    if (type == QtCriticalMsg && text.startsWith(marker)) {
        level = LogLevel::Critical;
        text.remove(0, marker.size());
        if (text.startsWith(QLatin1Char(' ')))
            text.remove(0, 1);
    }

    LoggingState& s = state();
    if (static_cast<int>(level) >= s.level.load()) {
        QString logger = context.category ? QString::fromUtf8(context.category) : QString();
        if (logger.isEmpty() || logger == QStringLiteral("default"))
            logger = QStringLiteral("root");
        const QString level_name = log_level_name(level);
        const QString tail = QStringLiteral(" - ") + logger + QStringLiteral(" - ") + level_name +
                             QStringLiteral(" - ") + text + QLatin1Char('\n');
        const QByteArray console_line =
            (level_name + QStringLiteral(": ") + text + QLatin1Char('\n')).toUtf8();

        // Stamped under the lock so that the file's lines are in time order.
        const std::lock_guard lock(s.mutex);
        if (s.file) {
            const QString stamp =
                QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
            s.file->write((stamp + tail).toUtf8());
        }
        std::fwrite(console_line.constData(), 1, static_cast<size_t>(console_line.size()), stdout);
        std::fflush(stdout);
    }
    inside = false;
}

} // namespace

void log_critical(const QLoggingCategory& category, const QString& message) {
    qCCritical(category).noquote() << CRITICAL_MARKER << message;
}

std::optional<LogLevel> parse_log_level(const QString& name) {
    const QString upper = name.trimmed().toUpper();
    for (const LogLevel level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning,
                                 LogLevel::Error, LogLevel::Critical}) {
        if (log_level_name(level) == upper)
            return level;
    }
    return std::nullopt;
}

QString log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::Debug:
        return QStringLiteral("DEBUG");
    case LogLevel::Info:
        return QStringLiteral("INFO");
    case LogLevel::Warning:
        return QStringLiteral("WARNING");
    case LogLevel::Error:
        return QStringLiteral("ERROR");
    case LogLevel::Critical:
        return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("INFO");
}

void setup_logging(const QString& log_level, qint64 max_bytes) {
    LoggingState& s = state();
    const std::optional<LogLevel> parsed = parse_log_level(log_level);
    const LogLevel level = parsed.value_or(LogLevel::Info);

    const QString dir = app_data_dir();
    QDir().mkpath(dir);
    auto file = std::make_unique<RotatingLogFile>(dir + QStringLiteral("/logs.log"), max_bytes,
                                                  LOG_BACKUP_COUNT);
    const bool file_open = file->open();
    const QString file_error = file_open ? QString() : file->error_string();
    {
        const std::lock_guard lock(s.mutex);
        s.file = file_open ? std::move(file) : nullptr;
    }
    s.level.store(static_cast<int>(level));

    if (!s.installed) {
        s.previous_handler = qInstallMessageHandler(message_handler);
        // Take the filter in force (Qt's rules) before ours runs over the registered categories.
        s.previous_filter = QLoggingCategory::installFilter(nullptr);
        QLoggingCategory::installFilter(category_filter);
        s.installed = true;
    } else {
        // Re-running the filter applies the new level to every category already registered.
        QLoggingCategory::installFilter(category_filter);
    }

    if (!file_open)
        qCWarning(lc, "Cannot open log file %s: %s",
                  qUtf8Printable(dir + QStringLiteral("/logs.log")), qUtf8Printable(file_error));
    if (!parsed)
        qCWarning(lc, "Unknown log level '%s', using INFO", qUtf8Printable(log_level));
    qCInfo(lc, "Logging configured to level %s", qUtf8Printable(log_level_name(level)));
}

void shutdown_logging() {
    LoggingState& s = state();
    if (!s.installed)
        return;
    qInstallMessageHandler(s.previous_handler);
    QLoggingCategory::installFilter(s.previous_filter);
    s.installed = false;
    s.previous_handler = nullptr;
    s.previous_filter = nullptr;
    const std::lock_guard lock(s.mutex);
    s.file.reset();
}

} // namespace scrivara
