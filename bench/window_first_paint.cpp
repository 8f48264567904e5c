// First paints of the window over a filled Scrivara.db (temporary HOME), each in a fresh
// process:
// - the main window built directly, from process start to the end of its first paint, with
//   10,000 rows;
// - the program itself (build/bin/scrivara, started as users start it) with 10,000 and with
//   100,000 rows: from process start to the end of the window's first paint, and to the end
//   of the History page's first paint showing rows after its "History" action, noted by a
//   probe preloaded into the program.
// Target: the window's first paint within 500 ms. Runs on the display in use, or offscreen
// without one.

#include "bench_stats.h"
#include "core/storage_manager.h"
#include "gui/main_window.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <map>

using namespace scrivara;

namespace {

// The wall clock is used because a time printed by one process is subtracted from a time taken in
// another. A steady clock's zero point is not promised to be the same for both.
long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Ends its first paint from inside the filter, so the time printed is the paint's end.
class FirstPaint final : public QObject {
public:
    // The filter takes the first paint event, delivers it again itself with sendEvent and reads
    // the clock once that call returns. The nested delivery passes through this same filter, where
    // inside_ lets it go on to the window; without that flag the call would recurse without end.
    // Returning true then stops the outer delivery, so the window does not paint twice for one
    // event.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || seen_ || inside_)
            return false;
        inside_ = true;
        QCoreApplication::sendEvent(watched, event);
        inside_ = false;
        seen_ = true;
        std::printf("painted %lld\n", now_us());
        // Standard output is a pipe here and so is buffered; the flush hands the line over before
        // the quit begins.
        std::fflush(stdout);
        // Queued, because the paint can come before exec() has begun, when a direct quit would
        // have no effect on the loop started later. It also lets the current event delivery unwind
        // first.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        return true;
    }

private:
    bool seen_ = false;
    bool inside_ = false;
};

// The measured process: it builds the window just as a start would, prints one "painted" line
// through the probe and ends when the probe quits the loop. Its HOME comes from the environment
// that run_child sets.
int child(int argc, char** argv) {
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false"));
    ThemeManager::initialize(&app);
    MainWindow window;
    FirstPaint probe;
    // Installed before show(), so that the first paint cannot slip past the probe.
    window.installEventFilter(&probe);
    window.show();
    return QApplication::exec();
}

// Writes the rows straight into the database file under home, in the table that opening the
// StorageManager must have made ready. The .scrivara folder has to exist already; make_home
// creates it first.
void fill_database(const QString& home, int rows) {
    StorageManager storage(home + QStringLiteral("/.scrivara/Scrivara.db"));
    StorageConnection db = storage.get_connection();
    // One transaction around all the inserts; otherwise each row would be a commit of its own, and
    // filling 100,000 rows would take far longer.
    db.execute("BEGIN");
    for (int i = 0; i < rows; ++i) {
        // The number padded to 32 hexadecimal digits serves as a distinct hash for each row: i =
        // 255 gives thirty zeros and "ff". Every tenth row, starting with 0, is "failed", so
        // 10,000 rows hold 1,000 failed and 9,000 successful ones.
        db.execute(
            "INSERT INTO documents (file_hash, original_path, original_filename, renamed_filename, "
            "document_type, status, extracted_fields_json) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')).toStdString(),
             QStringLiteral("/docs/file%1.pdf").arg(i).toStdString(),
             QStringLiteral("file%1.pdf").arg(i).toStdString(),
             QStringLiteral("Invoice_%1.pdf").arg(i).toStdString(), std::string("Invoice"),
             std::string(i % 10 ? "success" : "failed"), std::string("{}")});
    }
    db.execute("COMMIT");
}

// The temporary directory is deleted with this object, so a Home must outlive every process
// started in it.
struct Home {
    QTemporaryDir dir;
    QProcessEnvironment env;
};

// Prepares a complete home before any process starts: the filled database, the configuration and
// the environment. Null means that the directory or the configuration file could not be created.
std::unique_ptr<Home> make_home(int rows) {
    auto home = std::make_unique<Home>();
    if (!home->dir.isValid())
        return nullptr;
    const QString data = home->dir.path() + QStringLiteral("/.scrivara");
    QDir().mkpath(data);
    fill_database(home->dir.path(), rows);
    // A mode without a key, so the start asks for none.
    QFile config(data + QStringLiteral("/config.toml"));
    if (!config.open(QIODevice::WriteOnly))
        return nullptr;
    config.write("[llm]\nprocessing_mode = \"enterprise\"\n\n[logging]\nlevel = \"WARNING\"\n");
    config.close();
    // Starts from the caller's environment so that display, library and locale settings carry
    // over; only the entries below are replaced.
    home->env = QProcessEnvironment::systemEnvironment();
    // All three locations point into the temporary directory, which keeps the user's own data and
    // settings out of the measurement and unchanged by it.
    home->env.insert(QStringLiteral("HOME"), home->dir.path());
    home->env.insert(QStringLiteral("XDG_DATA_HOME"), home->dir.path() + QStringLiteral("/.local"));
    home->env.insert(QStringLiteral("XDG_CONFIG_HOME"),
                     home->dir.path() + QStringLiteral("/.config"));
    // Offscreen is forced only when neither an X11 nor a Wayland display is named. With either one
    // present, a platform already chosen in the environment stays in force.
    if (!home->env.contains(QStringLiteral("DISPLAY")) &&
        !home->env.contains(QStringLiteral("WAYLAND_DISPLAY")))
        home->env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return home;
}

// Runs a child and reads "<key> <microseconds>[ <extra>]" lines of its standard output.
bool run_child(const Home& home, const QString& program, const QStringList& arguments,
               long long& started, std::map<QByteArray, QList<QByteArray>>& lines) {
    QProcess process;
    process.setProcessEnvironment(home.env);
    // Taken just before the start, so launching the process and loading its libraries count
    // towards the result.
    started = now_us();
    process.start(program, arguments);
    // A program that cannot be started also ends up here, since waitForFinished returns false for
    // it as well as after 60 seconds.
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Waits for the killed process to be gone before the QProcess is destroyed.
        process.waitForFinished();
        std::fprintf(stderr, "%s did not finish\n", qPrintable(program));
        return false;
    }
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        // "painted 1700" is stored as painted → [1700], and "probe history-painted 1700 50" as
        // history-painted → [1700, 50] once the leading word is dropped. Lines with fewer than two
        // fields are passed over, and a repeated key keeps its last line.
        QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() >= 2 && fields[0] == "probe")
            fields.removeFirst();
        if (fields.size() >= 2)
            lines[fields[0]] = fields.mid(1);
    }
    if (lines.empty())
        std::fprintf(stderr, "%s reported nothing: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
    return !lines.empty();
}

// Turns a microsecond stamp into milliseconds since the start: started 1,000,000 and a field of
// 1,350,000 give 350.0. An empty field list gives -1.
double ms_after(long long started, const QList<QByteArray>& fields) {
    return fields.isEmpty() ? -1 : double(fields[0].toLongLong() - started) / 1000.0;
}

} // namespace

int main(int argc, char** argv) {
    // Checked before the repeat count is read and before any application object exists, because
    // the child creates its own QApplication.
    if (argc > 1 && QByteArray(argv[1]) == "--child")
        return child(argc, argv);
    const int repeat = bench::take_repeat(argc, argv);

    // The parent shows no window itself; it needs the application object for its own path and for
    // running processes.
    QCoreApplication app(argc, argv);
    bool met = true;
    bool ok = true;

    {
        const auto home = make_home(10000);
        if (!home)
            return 1;
        std::vector<double> painted;
        // A failed run clears ok, which ends this loop and also keeps the later loops from
        // starting anything.
        for (int run = 0; run < repeat && ok; ++run) {
            long long started = 0;
            std::map<QByteArray, QList<QByteArray>> lines;
            ok = run_child(*home, QCoreApplication::applicationFilePath(),
                           {QStringLiteral("--child")}, started, lines) &&
                 lines.count("painted");
            if (ok)
                painted.push_back(ms_after(started, lines["painted"]));
        }
        std::printf("main window built directly (%s), 10000 rows in Scrivara.db:\n",
                    qPrintable(home->env.value(QStringLiteral("QT_QPA_PLATFORM"),
                                               QStringLiteral("display"))));
        // The call stands before "&& met", so the figures are printed even when an earlier target
        // was missed.
        met = bench::print_target("  process start to end of first paint", painted, "ms", 500,
                                  bench::Bound::AtMost, 1) &&
              met;
    }

    const QString program =
        qEnvironmentVariable("SCRIVARA_BIN_DIR", QCoreApplication::applicationDirPath()) +
        QStringLiteral("/scrivara");
    // Each size gets its own home, which is removed at the end of the pass.
    for (const int rows : {10000, 100000}) {
        const auto home = make_home(rows);
        if (!home)
            return 1;
        // Set only in the child's environment, so the probe is not loaded into this process.
        home->env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(SCRIVARA_HISTORY_PROBE));
        std::vector<double> window_ms;
        std::vector<double> history_ms;
        std::vector<double> asked_ms;
        long long shown_rows = 0;
        for (int run = 0; run < repeat && ok; ++run) {
            long long started = 0;
            std::map<QByteArray, QList<QByteArray>> lines;
            ok = run_child(*home, program, {}, started, lines) && lines.count("window-painted") &&
                 lines.count("history-asked") && lines.count("history-painted");
            if (!ok) {
                std::fprintf(stderr, "the program's run with %d rows gave no History paint\n",
                             rows);
                break;
            }
            window_ms.push_back(ms_after(started, lines["window-painted"]));
            history_ms.push_back(ms_after(started, lines["history-painted"]));
            // Both stamps come from the probe, so this is the time from the action to the paint,
            // without the start of the program.
            asked_ms.push_back(double(lines["history-painted"][0].toLongLong() -
                                      lines["history-asked"][0].toLongLong()) /
                               1000.0);
            // The second field of the history-painted line is the number of rows shown; a line
            // without it reads as 0. The last run's number is the one printed.
            shown_rows = lines["history-painted"].value(1).toLongLong();
        }
        std::printf("build/bin/scrivara, %d rows in Scrivara.db (%lld on the first page):\n", rows,
                    shown_rows);
        met = bench::print_target("  process start to end of the window's first paint", window_ms,
                                  "ms", 500, bench::Bound::AtMost, 1) &&
              met;
        bench::print_spread("  process start to end of the History page's first paint with rows",
                            history_ms, "ms", 1);
        bench::print_spread("  History action to end of that paint", asked_ms, "ms", 1);
    }
    if (!ok)
        return 1;
    // The exit code is 0 only when every run delivered its lines and every 500 ms target was met.
    return met ? 0 : 1;
}
