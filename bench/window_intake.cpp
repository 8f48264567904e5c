// A drop of a 10,000-file tree, a quarter of it password-protected PDFs, onto the intake
// panel: time until the list's paint after every row is listed has ended, and the longest gap
// of a 10 ms timer on the GUI thread.

#include "bench_paint.h"
#include "bench_stats.h"
#include "gui/drop_area.h"
#include "gui/file_list_widget.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace scrivara;

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    // The platform must be chosen before QApplication is constructed, which is when Qt loads its
    // platform plugin.
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    ThemeManager::initialize(&app);

    QTemporaryDir root;
    QFile locked_fixture(QStringLiteral(SCRIVARA_SOURCE_DIR "/tests/fixtures/pdf/user_aes256.pdf"));
    QFile plain_fixture(QStringLiteral(SCRIVARA_SOURCE_DIR "/tests/fixtures/pdf/plain.pdf"));
    if (!root.isValid() || !locked_fixture.open(QIODevice::ReadOnly) ||
        !plain_fixture.open(QIODevice::ReadOnly))
        return 1;
    // Both fixtures are read once and written out many times, so the tree holds real PDFs without
    // keeping 10,000 files in the source.
    const QByteArray locked = locked_fixture.readAll();
    const QByteArray plain = plain_fixture.readAll();
    constexpr int kFiles = 10000;
    for (int i = 0; i < kFiles; ++i) {
        // 200 files go into each folder: 0 to 199 into d0, 200 to 399 into d1, up to d49.
        const QString dir = root.path() + QStringLiteral("/d%1").arg(i / 200);
        QDir().mkpath(dir);
        // Of every four files the first is a locked PDF, the second a .png holding just the three
        // letters "png", and the other two plain PDFs. That makes 2,500 locked, 2,500 .png and
        // 5,000 plain files.
        const bool protected_pdf = i % 4 == 0;
        const QString name = protected_pdf ? QStringLiteral("/locked%1.pdf").arg(i)
                             : i % 4 == 1  ? QStringLiteral("/scan%1.png").arg(i)
                                           : QStringLiteral("/doc%1.pdf").arg(i);
        QFile out(dir + name);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        out.write(protected_pdf ? locked : i % 4 == 1 ? QByteArray("png") : plain);
    }

    std::vector<double> listed;
    std::vector<double> gaps;
    int protected_rows = 0;
    int rows = 0;
    for (int run = 0; run < repeat; ++run) {
        // A new panel for each run, so rows listed by the run before cannot be counted again.
        DropArea area;
        area.resize(900, 600);
        area.show();
        // Gives the panel 100 ms to show itself before measuring, which keeps its first layout and
        // paint out of the gaps.
        QEventLoop settle;
        QTimer::singleShot(100, &settle, &QEventLoop::quit);
        settle.exec();
        bench::GapClock heartbeat;
        heartbeat.start();

        bench::PaintClock paint(area.file_list()->view()->viewport());
        QElapsedTimer clock;
        bool finished = false;
        // The flag works whether the signal comes during the call below or later from the event
        // loop.
        QObject::connect(&area, &DropArea::intake_finished, &area, [&] { finished = true; });
        clock.start();
        area._handle_paths({root.path()});
        // Sleeps until events arrive rather than spinning. It ends only with the signal, so the
        // intake must emit intake_finished for this loop to stop.
        while (!finished)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Uses the clock started just before the drop, so the figure covers intake and paint
        // together.
        listed.push_back(paint.paint_after(clock));
        gaps.push_back(heartbeat.stop());
        rows = static_cast<int>(area.get_files().size());
        protected_rows = 0;
        // A file whose protection is not known counts as unprotected. Both counts are set afresh,
        // so the printed line describes the last run.
        for (const QString& f : area.get_files())
            protected_rows += area.is_protected(f).value_or(false) ? 1 : 0;
    }
    std::printf("intake of %d files (%d protected):\n", rows, protected_rows);
    bool met = bench::print_target("  drop to the end of the paint with every row listed", listed,
                                   "ms", 3000, bench::Bound::AtMost, 0);
    met =
        bench::print_target("  longest heartbeat gap", gaps, "ms", 100, bench::Bound::AtMost, 0) &&
        met;
    return rows == kFiles ? 0 : 1;
}
