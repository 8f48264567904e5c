#pragma once

#include "utils/json_text.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace scrivara::fakes {

// The settings a run of the command line reads; written as config.toml by write_config.
struct CliConfig {
    QString mode = QStringLiteral("cloud");
    QString provider = QStringLiteral("gemini");
    std::optional<QString> backend_url; // none: the key is left out
    QString output_dir = QStringLiteral("~/out");
    QStringList processing; // "key = value" lines of [processing]
    QString log_level;      // empty: no [advanced] section
    QString extra;          // further TOML, appended as written
};

struct CliRun {
    int exit_code = -1;
    bool crashed = false; // killed by a signal, or never ended
    QString out;
    QString err;
};

struct Notification {
    bool success = false;
    QString title;
    QString message;
};

// A throw-away world for runs of build/bin/scrivara as a child process: HOME at
// root/sandbox/home (so that a path climbing out of it still lands inside the root), a
// notify-send first on PATH that records its arguments in root/notify.log, and readers for
// what a run leaves behind (log lines, notifications, rows of Scrivara.db, file contents).
class CliSandbox final {
public:
    CliSandbox(); // throws std::runtime_error when the folders cannot be made
    CliSandbox(const CliSandbox&) = delete;
    CliSandbox& operator=(const CliSandbox&) = delete;

    [[nodiscard]] QString root() const { return dir_.path(); }
    [[nodiscard]] QString home() const { return home_; }
    [[nodiscard]] QString input_dir() const { return home_ + QStringLiteral("/in"); }
    [[nodiscard]] QString output_dir() const { return home_ + QStringLiteral("/out"); }
    [[nodiscard]] QString data_dir() const { return home_ + QStringLiteral("/.scrivara"); }

    void write_config(const CliConfig& config) const;
    void write_config_text(const QString& toml) const;
    // Writes content to input_dir()/relative (folders made as needed); the absolute path.
    QString write_input(const QString& relative, const QByteArray& content) const;

    // The child's environment: the test's own with HOME and PATH replaced and
    // ENTERPRISE_API_KEY removed.
    [[nodiscard]] QProcessEnvironment environment() const;
    // Starts the program; the caller owns the process and ends it with finish.
    [[nodiscard]] std::unique_ptr<QProcess>
    start(const QStringList& arguments,
          const QProcessEnvironment& environment = QProcessEnvironment()) const;
    static CliRun finish(QProcess& process, int timeout_ms = 60000);
    CliRun run(const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment(),
               int timeout_ms = 60000) const;

    [[nodiscard]] std::vector<Notification> notifications() const;
    // "ok: {message}" or "failed: {message}", in order.
    [[nodiscard]] QStringList notification_texts() const;

    [[nodiscard]] QStringList log_lines() const; // logs.log as written
    // Messages of logs.log lines of the logger at the level ("INFO", "ERROR", ...).
    [[nodiscard]] QStringList logged(const QString& level,
                                     const QString& logger = QStringLiteral("root")) const;

    // Every row of documents, oldest first; empty when there is no database.
    [[nodiscard]] std::vector<Json> documents() const;

    // Relative path (to dir) -> lower-case SHA-256 of every file below dir, hidden included.
    [[nodiscard]] static QMap<QString, QByteArray> tree(const QString& dir);
    [[nodiscard]] static QByteArray sha256_of(const QString& path);
    [[nodiscard]] static QByteArray md5_of(const QString& path); // as Scrivara.db's file_hash
    // The contents of a tree() without their names: equal when no document was lost or added.
    [[nodiscard]] static std::multiset<QByteArray> contents(const QMap<QString, QByteArray>& tree);
    // The first row with status "success" whose renamed_path is missing or holds other bytes
    // than its file_hash, described; empty when every such row points at its file.
    [[nodiscard]] static QString success_row_mismatch(const std::vector<Json>& rows);

    [[nodiscard]] static QString scrivara_binary();

private:
    QTemporaryDir dir_;
    QString home_;
};

} // namespace scrivara::fakes
