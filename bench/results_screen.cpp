// The results screen after a batch of 5,000 files: time from show_results to the first
// paint of the page with its rows, for a first batch and for a second one that replaces
// the rows. Runs on the display in use, or offscreen without one.

#include "gui/results_screen.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>

using namespace scrivara;

namespace {

// A one-shot stopwatch: the owner arms it and starts the clock, the first paint event after that
// is timed, and later paints are ignored until it is armed again.
class PaintProbe final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && armed) {
            armed = false;
            painted_ms = clock.elapsed();
        }
        // Returning false passes the event on to the viewport; returning true would swallow it and
        // the rows would not be drawn.
        return false;
    }
    bool armed = false;
    qint64 painted_ms = -1;
    QElapsedTimer clock;
};

// Statuses repeat every ten records: index 20 is an error, 21 is skipped, 22 to 29 are successes.
// Only successes carry a new name and a result.
QList<FileStatusRecord> records(int count) {
    QList<FileStatusRecord> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        FileStatusRecord r;
        r.file_name = QStringLiteral("scan_%1_from_the_office_printer.pdf").arg(i);
        if (i % 10 == 0) {
            r.status = file_status::error;
        } else if (i % 10 == 1) {
            r.status = file_status::skipped;
        } else {
            r.status = file_status::success;
            r.renamed_to = QStringLiteral("Invoice_Acme_Supplies_2024_%1.pdf").arg(i);
            ProcessingResult result;
            result.success = true;
            result.document_type = "Invoice";
            result.new_path = QStringLiteral("/nonexistent/") + r.renamed_to;
            r.result = result;
        }
        list << r;
    }
    return list;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    ThemeManager::initialize(&app);

    constexpr int kRecords = 5000;
    const QList<FileStatusRecord> batch = records(kRecords);
    // The counts have to agree with the pattern in records(): of 5,000 files 4,000 succeed, 500
    // are skipped and 500 fail.
    BatchSummary summary{kRecords, kRecords * 8 / 10, kRecords / 10, kRecords / 10};

    QWidget window;
    window.resize(1000, 720);
    auto* screen = new ResultsScreen(&window);
    screen->resize(window.size());
    PaintProbe probe;
    // An item view paints its rows on its viewport, so a filter on the view itself would not see
    // those paint events.
    screen->list_view()->viewport()->installEventFilter(&probe);
    window.show();

    qint64 figures[2] = {-1, -1};
    qint64 call_ms[2] = {-1, -1};
    int round = 0;
    // Runs three times: it shows the batch, then stores the first figure and shows the batch
    // again, then stores the second figure and quits. The check for round 2 comes before call_ms
    // is indexed, which keeps the index within its two entries.
    std::function<void()> next = [&] {
        if (round > 0)
            figures[round - 1] = probe.painted_ms;
        if (round == 2) {
            QCoreApplication::quit();
            return;
        }
        // Cleared so that a round without a paint reports -1 and not the previous round's time.
        // Arming and starting the clock before show_results also catches a paint that happens
        // inside the call.
        probe.painted_ms = -1;
        probe.armed = true;
        probe.clock.start();
        screen->show_results(summary, batch, QStringLiteral("/nonexistent"));
        call_ms[round] = probe.clock.elapsed();
        ++round;
        // The paint usually comes from the event loop after this function returns, so the figure
        // is collected 1.5 s later. A paint later than that leaves -1 for the round.
        QTimer::singleShot(1500, &window, next);
    };
    // Gives the window time for its own first paints, which would otherwise trip the probe.
    QTimer::singleShot(300, &window, next);
    app.exec();

    std::printf("results screen with %d records: shown (first paint with rows) in %lld ms, "
                "show_results call %lld ms; again over the earlier rows: %lld ms (call %lld ms); "
                "target <= 500 ms\n",
                kRecords, figures[0], call_ms[0], figures[1], call_ms[1]);
    // Only a round without a recorded paint makes the run fail; the 500 ms target is just printed.
    return figures[0] >= 0 && figures[1] >= 0 ? 0 : 1;
}
