// Time from process start to the first paint of the main window, with 10,000 rows in
// Scrivara.db. The parent fills a private HOME, then starts itself as the window process and
// takes the time from just before the start to the child's report of its first paint.
// Runs on the display in use, or offscreen without one.

#include "core/storage_manager.h"
#include "gui/main_window.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace scrivara;

namespace {

// Reports the first paint event sent to the window it filters. A filter runs before the window
// handles the event, so the stamp marks the start of the first paint, not its end.
class FirstPaint final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // The wall clock is used because two processes share it: the parent subtracts its own
            // stamp of the same clock.
            std::printf("painted %lld\n",
                        static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stdout);
            // Queued, so the loop ends only after this paint event has been handled.
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        // False passes the event on, so the window paints as usual.
        return false;
    }

private:
    bool seen_ = false;
};

// The window process. The probe must be installed before show(), or the first paint could pass
// unseen.
int child(int argc, char** argv) {
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false"));
    ThemeManager::initialize(&app);
    MainWindow window;
    FirstPaint probe;
    window.installEventFilter(&probe);
    window.show();
    return QApplication::exec();
}

// One transaction spans the inserts, so they are committed together and not row by row. The folder
// must exist already; main creates it.
void fill_database(const QString& home, int rows) {
    StorageManager storage(home + QStringLiteral("/.scrivara/Scrivara.db"));
    StorageConnection db = storage.get_connection();
    db.execute("BEGIN");
    for (int i = 0; i < rows; ++i) {
        // The hash is the row index as 32 hexadecimal digits, so it is unique: row 255 gets thirty
        // zeros and "ff". Every tenth row is "failed", 1,000 of 10,000.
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

} // namespace

int main(int argc, char** argv) {
    // Decided before any application object exists, since a process may hold only one and the
    // child needs a QApplication.
    if (argc > 1 && QByteArray(argv[1]) == "--child")
        return child(argc, argv);

    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    QDir().mkpath(home.path() + QStringLiteral("/.scrivara"));
    constexpr int kRows = 10000;
    fill_database(home.path(), kRows);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    // Replaces any platform already set when neither display variable exists; with a display, a
    // preset platform is kept and printed below.
    if (!env.contains(QStringLiteral("DISPLAY")) &&
        !env.contains(QStringLiteral("WAYLAND_DISPLAY")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    qint64 best = -1;
    qint64 worst = 0;
    constexpr int kRuns = 5;
    for (int run = 0; run < kRuns; ++run) {
        QProcess process;
        process.setProcessEnvironment(env);
        // Taken before start(), so launching the process is part of the result.
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
        if (!process.waitForFinished(30000))
            return 1;
        const QByteArray out = process.readAllStandardOutput();
        const qsizetype at = out.indexOf("painted ");
        if (at < 0) {
            std::fprintf(stderr, "no paint reported: %s\n",
                         process.readAllStandardError().constData());
            return 1;
        }
        // Skips the eight characters of "painted " and cuts at the next line end, so later output
        // cannot spoil the number.
        const qint64 painted = out.mid(at + 8).trimmed().split('\n').first().toLongLong();
        const qint64 ms = painted - started;
        // Negative means no run yet. Times of 420, 390 and 450 ms leave best at 390 and worst at
        // 450.
        best = best < 0 ? ms : qMin(best, ms);
        worst = qMax(worst, ms);
    }
    std::printf(
        "first paint with %d rows in Scrivara.db (%s): best %lld ms, worst %lld ms of %d runs "
        "(target <= 500 ms)\n",
        kRows, qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("display"))),
        static_cast<long long>(best), static_cast<long long>(worst), kRuns);
    return 0;
}
