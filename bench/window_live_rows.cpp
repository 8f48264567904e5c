// 10,000 file status reports from a worker thread reaching 10,000 listed rows through queued
// signals, as the batch runner's reach the window: the longest gap of a 10 ms timer on the
// GUI thread and the time until the list's paint after the last report has ended.

#include "bench_paint.h"
#include "bench_stats.h"
#include "gui/drop_area.h"
#include "gui/file_list_widget.h"
#include "gui/processor_thread.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListView>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <cstdio>

using namespace scrivara;

namespace {

// Lives on the worker thread and emits from there. Q_OBJECT in a .cpp file needs the .moc include
// at the end of the file.
class Reporter final : public QObject {
    Q_OBJECT
public:
    QStringList paths;
signals:
    void file_status_update(const scrivara::FileStatusUpdate& update);

public:
    // Emits one report per path in a tight loop, without waiting for the receiver, so the GUI
    // thread meets a backlog. The new name carries the length of the path: "/bench/docs/file0.pdf"
    // has 21 characters and gives Invoice_Acme_21.pdf, so the 10,000 rows share four names, ending
    // in 21 to 24.
    void run() {
        for (const QString& path : std::as_const(paths)) {
            ProcessingResult result;
            result.success = true;
            result.document_type = "Invoice";
            emit file_status_update({path,
                                     file_status::success,
                                     QStringLiteral("Invoice_Acme_%1.pdf").arg(path.size()),
                                     result,
                                     {}});
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    ThemeManager::initialize(&app);
    // A queued signal copies its arguments through the meta-type system, so the type is registered
    // before the connection is made.
    qRegisterMetaType<FileStatusUpdate>();

    constexpr int kRows = 10000;
    QStringList paths;
    for (int i = 0; i < kRows; ++i)
        paths << QStringLiteral("/bench/docs/file%1.pdf").arg(i);
    std::vector<double> shown_ms;
    std::vector<double> gaps;
    int shown = 0;
    for (int run = 0; run < repeat; ++run) {
        DropArea area;
        area.resize(900, 600);
        area.show();
        area.file_list()->add_files(paths);
        area.setCurrentIndex(1);
        QEventLoop settle;
        QTimer::singleShot(100, &settle, &QEventLoop::quit);
        settle.exec();

        // Created without a parent, because an object that has one cannot be moved to another
        // thread.
        Reporter reporter;
        reporter.paths = paths;
        QThread worker;
        // Must come before the worker starts: the started signal runs the slot in the thread the
        // reporter belongs to, which would otherwise be the GUI thread.
        reporter.moveToThread(&worker);
        shown = 0;
        // With area as the context the lambda runs on the GUI thread, queued there because the
        // signal is emitted on another. The counter is therefore touched by one thread only and
        // needs no lock.
        QObject::connect(
            &reporter, &Reporter::file_status_update, &area, [&](const FileStatusUpdate& u) {
                area.set_file_status(u.path, u.status, u.renamed_to, u.progress_text, u.result);
                ++shown;
            });
        QObject::connect(&worker, &QThread::started, &reporter, &Reporter::run);
        bench::PaintClock paint(area.file_list()->view()->viewport());
        QElapsedTimer clock;
        bench::GapClock heartbeat;
        // The heartbeat runs before the worker starts, so a stall caused by the very first reports
        // is seen too.
        heartbeat.start();
        clock.start();
        worker.start();
        QElapsedTimer limit;
        limit.start();
        // The 60-second limit ends the wait if reports go missing, and the 50 ms bound on each
        // call brings control back here to check it even while events keep coming.
        while (shown < kRows && limit.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        shown_ms.push_back(paint.paint_after(clock));
        gaps.push_back(heartbeat.stop());
        // The thread must have ended before worker and reporter go out of scope, since destroying
        // a running QThread aborts the program.
        worker.quit();
        worker.wait();
    }
    std::printf("%d file status reports from a worker:\n", shown);
    bench::print_spread("  start to the end of the paint after the last report", shown_ms, "ms", 0);
    const bool met =
        bench::print_target("  longest heartbeat gap", gaps, "ms", 100, bench::Bound::AtMost, 0);
    // Success needs both the gap target and every report of the last run; a run cut off by the
    // limit leaves shown below 10,000.
    return shown == kRows && met ? 0 : 1;
}

#include "window_live_rows.moc"
