// Twenty approved names placed by the window with organising on, one of them a 400 MB copy:
// the longest gap of a 10 ms timer on the GUI thread from the apply until the outcome's toast.
// Usage: bench_review_placement [--repeat N] (5 by default).

#include "bench_paint.h"
#include "bench_stats.h"
#include "core/config_manager.h"
#include "fakes/support.h"
#include "gui/main_window.h"
#include "gui/option_card.h"
#include "gui/process_page.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace scrivara;

namespace {

constexpr qint64 kBigBytes = 400LL * 1024 * 1024;
constexpr int kChanges = 20;
constexpr qint64 kTargetMs = 100;

// Writes blocks of 1 MiB, the last one cut to what is left: a 200 KiB file is a single short
// write. The block holds a repeating byte pattern instead of zeros. A size of 0 leaves an empty
// file and returns true; a failed open or short write returns false.
bool write_sized(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1024 * 1024, '\0');
    for (int i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 131) & 0xff);
    for (qint64 written = 0; written < size;) {
        const qint64 n = std::min<qint64>(chunk.size(), size - written);
        if (file.write(chunk.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    // Created before the configuration is read or the window is built, so that settings and
    // documents stay in a directory of their own.
    const auto home = test_support::temporary_home();
    ThemeManager::initialize(&app);

    const QString docs = home->path() + QStringLiteral("/docs");
    const QString out = home->path() + QStringLiteral("/out");
    QDir().mkpath(docs);
    {
        // The output directory has to be saved before the MainWindow is constructed, so the window
        // starts with it. Reading first and changing one key keeps the other settings as they
        // were.
        ConfigManager manager;
        AppConfig config = manager.read();
        config_set(config, {"ui", "output_dir"}, AppConfig(out.toStdString()));
        manager.write(config);
    }
    QList<ApprovedChange> changes;
    for (int i = 0; i < kChanges; ++i) {
        const QString path = docs + QStringLiteral("/doc%1.pdf").arg(i);
        // Index 10 of 0 to 19 gets the 400 MB, so the large file sits in the middle with small
        // ones before and after it.
        if (!write_sized(path, i == kChanges / 2 ? kBigBytes : 200 * 1024)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        changes.append({path, QStringLiteral("Invoice_%1.pdf").arg(i), true});
    }

    MainWindow window;
    // Switches organising on, so approved names are placed in the output directory. The same
    // sources serve every run, which works only as long as placing leaves them where they are.
    window.process_page()->card_organize->setChecked(true);
    window.show();

    std::vector<double> gaps;
    std::vector<double> durations;
    for (int run = 0; run < repeat; ++run) {
        // Empties the output, so each run places into a fresh directory and the count below cannot
        // be met by files from an earlier run.
        QDir(out).removeRecursively();
        QEventLoop settle;
        QTimer::singleShot(200, &settle, &QEventLoop::quit);
        settle.exec();

        QEventLoop placed;
        // Covers an outcome that arrives while _rename_approved_files is still running. Calling
        // quit() on a loop that has not started does nothing, so a later exec() would wait with no
        // signal left to end it; the flag skips it.
        bool done = false;
        const QMetaObject::Connection connection =
            QObject::connect(&window, &MainWindow::renames_placed, &placed, [&] {
                done = true;
                placed.quit();
            });
        QElapsedTimer clock;
        bench::GapClock heartbeat;
        // Started before the call, so time the call itself spends blocking the GUI thread counts
        // as a gap.
        heartbeat.start();
        clock.start();
        window._rename_approved_files(changes);
        if (!done)
            placed.exec();
        QObject::disconnect(connection);
        // Both figures are taken before the directory is listed, so the check does not add to
        // them.
        const double max_gap = heartbeat.stop();
        const double took = double(clock.nsecsElapsed()) / 1e6;
        // Counts the files directly in the output directory, not those in subdirectories. Any
        // number but 20 ends the program with 1, so a run that placed too little is never reported
        // as a fast one.
        if (QDir(out).entryList(QDir::Files).size() != kChanges) {
            std::fprintf(stderr, "run %d placed %lld files\n", run + 1,
                         static_cast<long long>(QDir(out).entryList(QDir::Files).size()));
            return 1;
        }
        gaps.push_back(max_gap);
        durations.push_back(took);
        std::printf("run %d: longest heartbeat gap %.0f ms, %d names placed in %.0f ms\n", run + 1,
                    max_gap, kChanges, took);
    }

    std::printf("%d approved names (one 400 MB copy):\n", kChanges);
    // Only the gap decides the exit status. The placement time is printed for information, since
    // it depends mostly on how fast the disk copies the large file.
    const bool met = bench::print_target("  longest heartbeat gap", gaps, "ms", double(kTargetMs),
                                         bench::Bound::AtMost, 0);
    bench::print_spread("  placement", durations, "ms", 0);
    return met ? 0 : 1;
}
