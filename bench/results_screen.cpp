// The results screen after a batch of 5,000 files: time from show_results to the end of the
// first paint of the list with its rows, for a first batch and for a second one that replaces
// the rows. Runs on the display in use, or offscreen without one.

#include "gui/results_screen.h"
#include "bench_paint.h"
#include "bench_stats.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QLoggingCategory>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace scrivara;

namespace {

// In each ten records the first is an error, the second is skipped and the other eight succeed.
// For 5,000 records that makes 500, 500 and 4,000, which the summary in main has to agree with.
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
            // Only successes carry a new name and a result. Their paths lie in a directory that is
            // not meant to exist, so the list is measured without real documents behind it.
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
    const int repeat = bench::take_repeat(argc, argv);
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    ThemeManager::initialize(&app);

    constexpr int kRecords = 5000;
    const QList<FileStatusRecord> batch = records(kRecords);
    // Repeats the split made by records(): 5000 in total, 4000, 500 and 500. Change both together,
    // or the summary will contradict the list.
    BatchSummary summary{kRecords, kRecords * 8 / 10, kRecords / 10, kRecords / 10};

    std::vector<double> first;
    std::vector<double> again;
    std::vector<double> calls;
    for (int run = 0; run < repeat; ++run) {
        // A new window for each run, so the first batch always meets a screen that has shown
        // nothing yet. The window owns the screen and deletes it.
        QWidget window;
        window.resize(1000, 720);
        auto* screen = new ResultsScreen(&window);
        // Sized by hand because no layout does it here; the size decides how many rows the paint
        // has to draw.
        screen->resize(window.size());
        window.show();
        // Lets the window appear and do its opening paints before anything is timed.
        QTest::qWait(200);
        bench::PaintClock clock(screen->list_view()->viewport());
        // A paint of the still empty list must not end the measurement, so only paints with rows
        // in the model count.
        clock.set_condition([screen] { return screen->list_view()->model()->rowCount() > 0; });
        // Times the call alone, next to the longer span up to the paint. It is filled for the
        // first batch only.
        QElapsedTimer call;
        first.push_back(clock.time_to_paint([&] {
            call.start();
            screen->show_results(summary, batch, QStringLiteral("/nonexistent"));
            calls.push_back(double(call.nsecsElapsed()) / 1e6);
        }));
        QTest::qWait(100);
        again.push_back(clock.time_to_paint(
            [&] { screen->show_results(summary, batch, QStringLiteral("/nonexistent")); }));
    }
    std::printf("results screen with %d records, time from show_results to the end of the first "
                "paint of its rows:\n",
                kRecords);
    bool met = bench::print_target("  first batch", first, "ms", 500, bench::Bound::AtMost, 1);
    // The print stands before && met, so this line is printed even when the first batch missed its
    // target.
    met = bench::print_target("  again over the earlier rows", again, "ms", 500,
                              bench::Bound::AtMost, 1) &&
          met;
    bench::print_spread("  show_results call alone", calls, "ms", 1);
    // A negative time stands for a paint that was not seen. The exit status depends on this, so a
    // slow run still returns 0.
    const bool painted = std::none_of(first.begin(), first.end(), [](double v) { return v < 0; }) &&
                         std::none_of(again.begin(), again.end(), [](double v) { return v < 0; });
    return painted ? 0 : 1;
}
