/*
 * Builds a temporary home folder, runs the scrivara program in it as a child process and reads
 * back what the run left there. A test first writes a configuration and input files, then calls
 * run, or start and later finish when it needs to act while the program is working. Afterwards the
 * readers turn the notification log, the program log, the database and the file tree into values
 * to compare. All paths hang below dir_, so the state of one sandbox is shared only through its
 * files.
 */
#include "cli_sandbox.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <stdexcept>

namespace scrivara::fakes {

namespace {

// Records icon, title and message (notify-send -i ICON TITLE MESSAGE) as one tab-separated
// line; line breaks inside a message are kept as "\n".
constexpr char kNotifySend[] = R"(#!/bin/sh
msg=$(printf '%s' "$4" | sed ':a;N;$!ba;s/\n/\\n/g')
printf '%s\t%s\t%s\n' "$2" "$3" "$msg" >> "$(dirname "$0")/../notify.log"
)";

// Replaces the whole file. The result is false when the file cannot be opened or when fewer bytes
// than given were accepted, and the callers turn that into an exception.
bool write_bytes(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

QString toml_text(const QString& value) {
    // Backslashes go first, otherwise the ones added for the quotes would be doubled as well. The
    // value a"b becomes "a\"b". Line breaks are not escaped, so a value must not contain any.
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

CliSandbox::CliSandbox() {
    if (!dir_.isValid()) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    home_ = dir_.path() + QStringLiteral("/sandbox/home");
    const QString bin = dir_.path() + QStringLiteral("/bin");
    // home_ has to be set by now, because input_dir() is built from it. Making the input folder
    // also makes the home folder, which start uses as working directory.
    if (!QDir().mkpath(input_dir()) || !QDir().mkpath(bin)) {
        throw std::runtime_error("cannot create the sandbox folders");
    }
    const QString notify = bin + QStringLiteral("/notify-send");
    // The script needs the execute permission, otherwise the search along PATH would pass over it
    // and could reach a real notify-send.
    if (!write_bytes(notify, QByteArray(kNotifySend)) ||
        !QFile::setPermissions(notify, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        throw std::runtime_error("cannot write the fake notify-send");
    }
}

void CliSandbox::write_config(const CliConfig& config) const {
    // The order of the pieces matters, since a TOML key belongs to the last header above it.
    // output_dir has to follow [ui] directly, and a bare key at the start of extra would join
    // whichever table was written last.
    QString text = QStringLiteral("version = \"3.0\"\n\n[ui]\ninput_dir = \"\"\n");
    text += QStringLiteral("output_dir = %1\n\n[processing]\n").arg(toml_text(config.output_dir));
    for (const QString& line : config.processing) {
        text += line + QLatin1Char('\n');
    }
    // Both values are given to a single arg call, which fills all places in one pass, so a "%2"
    // inside the provider text would not be replaced.
    text += QStringLiteral("\n[llm]\nprovider = %1\nprocessing_mode = %2\ntimeout_seconds = 20\n")
                .arg(toml_text(config.provider), toml_text(config.mode));
    if (config.backend_url) {
        text += QStringLiteral("\n[llm.processing_modes.cloud]\nbackend_url = %1\n")
                    .arg(toml_text(*config.backend_url));
    }
    if (!config.log_level.isEmpty()) {
        text += QStringLiteral("\n[advanced]\nlog_level = %1\n").arg(toml_text(config.log_level));
    }
    text += QLatin1Char('\n') + config.extra;
    write_config_text(text);
}

void CliSandbox::write_config_text(const QString& toml) const {
    if (!QDir().mkpath(data_dir()) ||
        !write_bytes(data_dir() + QStringLiteral("/config.toml"), toml.toUtf8())) {
        throw std::runtime_error("cannot write config.toml");
    }
}

QString CliSandbox::write_input(const QString& relative, const QByteArray& content) const {
    const QString path = input_dir() + QLatin1Char('/') + relative;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !write_bytes(path, content)) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    return path;
}

QProcessEnvironment CliSandbox::environment() const {
    // Starts from the environment of the test so that libraries are still found. The sandbox bin
    // folder goes in front of PATH to win over installed programs, and the key is removed so that
    // the machine's own setting cannot influence a run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home_);
    env.insert(QStringLiteral("PATH"),
               dir_.path() + QStringLiteral("/bin:") + env.value(QStringLiteral("PATH")));
    env.remove(QStringLiteral("ENTERPRISE_API_KEY"));
    return env;
}

std::unique_ptr<QProcess> CliSandbox::start(const QStringList& arguments,
                                            const QProcessEnvironment& environment) const {
    auto process = std::make_unique<QProcess>();
    // An empty environment stands for the default argument and selects the sandbox one. To change
    // a single variable, take environment(), edit it and pass the result.
    process->setProcessEnvironment(environment.isEmpty() ? this->environment() : environment);
    process->setWorkingDirectory(home_);
    process->start(scrivara_binary(), arguments);
    // A failed start is not reported here. finish then finds no running process and marks the run
    // as crashed.
    process->waitForStarted(10000);
    return process;
}

CliRun CliSandbox::finish(QProcess& process, int timeout_ms) {
    CliRun run;
    // After a timeout the process is killed and waited for once more, so that its exit state and
    // the output it had written can still be collected.
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        run.crashed = true;
    }
    // The earlier flag is kept in the expression so that a timeout counts as a crash whatever exit
    // status follows.
    run.crashed = run.crashed || process.exitStatus() != QProcess::NormalExit;
    run.exit_code = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

CliRun CliSandbox::run(const QStringList& arguments, const QProcessEnvironment& environment,
                       int timeout_ms) const {
    const std::unique_ptr<QProcess> process = start(arguments, environment);
    return finish(*process, timeout_ms);
}

std::vector<Notification> CliSandbox::notifications() const {
    std::vector<Notification> result;
    QFile file(dir_.path() + QStringLiteral("/notify.log"));
    // No log file means that nothing was notified yet, which is a normal result and not an error.
    if (!file.open(QIODevice::ReadOnly)) {
        return result;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split('\t');
        // Splitting after the final line break leaves one empty piece, which is dropped here along
        // with any line that does not have exactly three columns.
        if (parts.size() != 3) {
            continue;
        }
        result.push_back({parts[0] == "dialog-information", QString::fromUtf8(parts[1]),
                          QString::fromUtf8(parts[2])});
    }
    return result;
}

QStringList CliSandbox::notification_texts() const {
    QStringList texts;
    for (const Notification& n : notifications()) {
        texts << (n.success ? QStringLiteral("ok: ") : QStringLiteral("failed: ")) + n.message;
    }
    return texts;
}

QStringList CliSandbox::log_lines() const {
    QFile file(data_dir() + QStringLiteral("/logs.log"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList CliSandbox::logged(const QString& level, const QString& logger) const {
    // "YYYY-MM-DD HH:MM:SS,mmm - {logger} - {LEVEL} - {message}"
    const QString marker = QStringLiteral(" - %1 - %2 - ").arg(logger, level);
    QStringList messages;
    for (const QString& line : log_lines()) {
        const qsizetype at = line.indexOf(marker);
        // The timestamp takes 10 + 1 + 8 + 1 + 3 = 23 characters, so a real entry has its marker
        // exactly there. Text that merely quotes a marker further along the line is not counted.
        if (at == 23) {
            messages << line.mid(at + marker.size());
        }
    }
    return messages;
}

std::vector<Json> CliSandbox::documents() const {
    std::vector<Json> rows;
    const QByteArray path = QFile::encodeName(data_dir() + QStringLiteral("/Scrivara.db"));
    // Checked first because the open call below has no create flag and would turn a database that
    // was never made into an exception.
    if (!QFileInfo::exists(QString::fromLocal8Bit(path))) {
        return rows;
    }
    // Read-write, as the program opens it: a killed run can leave a journal that only a
    // writer may roll back.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it has to be closed too.
        sqlite3_close(db);
        throw std::runtime_error("cannot open Scrivara.db");
    }
    // Waits up to ten seconds for a lock held by a program that is still running, instead of
    // failing at once.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM documents ORDER BY id", -1, &statement, nullptr) !=
        SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the connection is closed.
        const std::string error = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error("cannot read documents: " + error);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        Json row = Json::object();
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const std::string name = sqlite3_column_name(statement, i);
            // SQLite types belong to the single value and not to the column, so the type is asked
            // for in each row.
            switch (sqlite3_column_type(statement, i)) {
            case SQLITE_INTEGER:
                row[name] = sqlite3_column_int64(statement, i);
                break;
            case SQLITE_FLOAT:
                row[name] = sqlite3_column_double(statement, i);
                break;
            case SQLITE_NULL:
                row[name] = nullptr;
                break;
            default:
                // Texts and blobs are taken with their byte count, so zero bytes inside them do
                // not cut the value short.
                row[name] =
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                                static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

QMap<QString, QByteArray> CliSandbox::tree(const QString& dir) {
    QMap<QString, QByteArray> files;
    const QDir base(dir);
    // Hidden and system files are asked for explicitly, so leftovers such as dot files show up in
    // a comparison. Folders are not listed, which means an empty one leaves no trace in the
    // result.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(base.relativeFilePath(path), sha256_of(path));
    }
    return files;
}

namespace {

QByteArray digest_of(const QString& path, QCryptographicHash::Algorithm algorithm) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // An unreadable file gives an empty result, which differs from the digest of an empty
        // file.
        return {};
    }
    QCryptographicHash hash(algorithm);
    hash.addData(&file);
    return hash.result().toHex();
}

} // namespace

QByteArray CliSandbox::sha256_of(const QString& path) {
    return digest_of(path, QCryptographicHash::Sha256);
}

QByteArray CliSandbox::md5_of(const QString& path) {
    return digest_of(path, QCryptographicHash::Md5);
}

std::multiset<QByteArray> CliSandbox::contents(const QMap<QString, QByteArray>& tree) {
    // A multiset keeps duplicates, so losing one of two identical files still makes a difference.
    return {tree.begin(), tree.end()};
}

QString CliSandbox::success_row_mismatch(const std::vector<Json>& rows) {
    // A key that is missing or not a text gives an empty string. A success row without
    // renamed_path is therefore reported as missing, since no file exists under an empty path.
    const auto text_of = [](const Json& row, const char* key) {
        const auto it = row.find(key);
        return it != row.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                  : QString();
    };
    for (const Json& row : rows) {
        if (text_of(row, "status") != QStringLiteral("success")) {
            continue;
        }
        const QString renamed = text_of(row, "renamed_path");
        if (!QFileInfo::exists(renamed)) {
            return QStringLiteral("missing: ") + renamed;
        }
        const QByteArray recorded = text_of(row, "file_hash").toLatin1();
        // The recorded hash is compared letter by letter with lower-case hex, so upper-case digits
        // would count as a mismatch.
        if (md5_of(renamed) != recorded) {
            return QStringLiteral("%1 holds %2, recorded %3")
                .arg(renamed, QString::fromLatin1(md5_of(renamed)), QString::fromLatin1(recorded));
        }
    }
    return {};
}

QString CliSandbox::scrivara_binary() {
    // The environment variable lets the tests use a program from another folder. Without it the
    // program is expected next to the test executable.
    QString dir = qEnvironmentVariable("SCRIVARA_BIN_DIR");
    if (dir.isEmpty()) {
        dir = QCoreApplication::applicationDirPath();
    }
    return dir + QStringLiteral("/scrivara");
}

} // namespace scrivara::fakes
