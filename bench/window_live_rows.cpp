// 10,000 file status reports from a worker thread reaching 10,000 listed rows through queued
// signals, as the batch runner's reach the window: the longest gap of a 10 ms timer on the
// GUI thread and the time until the last report is shown.

#include "gui/drop_area.h"
#include "gui/processor_thread.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <cstdio>

using namespace scrivara;

namespace {

// Lives in the worker thread, so its signals reach the GUI thread as queued events. The paths are
// set before that thread starts and need no lock.
class Reporter final : public QObject {
    Q_OBJECT
public:
    QStringList paths;
signals:
    void file_status_update(const scrivara::FileStatusUpdate& update);

public:
    void run() {
        // Emits without a pause, so reports can pile up in the GUI thread's queue.
        for (const QString& path : std::as_const(paths)) {
            ProcessingResult result;
            result.success = true;
            result.document_type = "Invoice";
            // The number is the length of the path, not the row: file0 to file9 have 21 characters
            // and share Invoice_Acme_21.pdf.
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
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    ThemeManager::initialize(&app);
    // A queued signal copies its argument through the meta-type system, so the type is registered
    // before the first emit.
    qRegisterMetaType<FileStatusUpdate>();

    constexpr int kRows = 10000;
    DropArea area;
    area.resize(900, 600);
    area.show();
    QStringList paths;
    for (int i = 0; i < kRows; ++i)
        paths << QStringLiteral("/bench/docs/file%1.pdf").arg(i);
    area.file_list()->add_files(paths);
    area.setCurrentIndex(1);

    QElapsedTimer beat;
    qint64 max_gap = 0;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    QObject::connect(&heartbeat, &QTimer::timeout, &heartbeat, [&] {
        if (beat.isValid())
            max_gap = qMax(max_gap, beat.restart());
        else
            beat.start();
    });

    Reporter reporter;
    reporter.paths = paths;
    QThread worker;
    // Must come before the start, so that run() is called in the worker and not on the GUI thread.
    reporter.moveToThread(&worker);
    int shown = 0;
    QElapsedTimer clock;
    qint64 done_ms = -1;
    // With the area as context the lambda runs on the GUI thread, so shown and done_ms need no
    // lock.
    QObject::connect(
        &reporter, &Reporter::file_status_update, &area, [&](const FileStatusUpdate& u) {
            area.set_file_status(u.path, u.status, u.renamed_to, u.progress_text, u.result);
            if (++shown == kRows) {
                done_ms = clock.elapsed();
                QTimer::singleShot(200, &app, &QCoreApplication::quit);
            }
        });
    QObject::connect(&worker, &QThread::started, &reporter, &Reporter::run);
    QTimer::singleShot(100, &app, [&] {
        // Heartbeat, clock and worker start together, so filling the list is not measured as a
        // gap.
        heartbeat.start();
        clock.start();
        worker.start();
    });
    app.exec();
    // The worker's own event loop is still running after run() returns. It must end and be waited
    // for, since destroying a running QThread aborts the program.
    worker.quit();
    worker.wait();
    std::printf("%d file status reports: last shown after %lld ms; longest heartbeat gap %lld ms "
                "(target <= 100 ms)\n",
                shown, static_cast<long long>(done_ms), static_cast<long long>(max_gap));
    // Fails only when reports are missing; a long gap does not change the exit code.
    return shown == kRows ? 0 : 1;
}

#include "window_live_rows.moc"
