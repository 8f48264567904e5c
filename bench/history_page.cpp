// The history page over 100,000 documents in a real database (temporary HOME): the time
// from a query's start to the end of the table's paint with its rows, without and with a search,
// the longest gap of a 10 ms GUI heartbeat while a search is typed and while every row is exported
// to CSV, the export's time and its peak memory growth (VmHWM after a reset, over VmRSS before).
// Targets: 100 ms and 600 ms per query, 3 s and 50 MB for the export, 100 ms gaps.

#include "bench_paint.h"
#include "bench_stats.h"
#include "core/storage_manager.h"
#include "fakes/history_rows.h"
#include "fakes/support.h"
#include "gui/gui_support.h"
#include "gui/processed_documents_page.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QDateEdit>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// Sets both the number of generated rows and the fill line printed at the start. The search for
// "scan_99999_" further down depends on it, since that text names the last index of a set counted
// from zero.
constexpr int kDocuments = 100'000;

class UrlSink final : public QObject {
    Q_OBJECT
public:
    // Invokable because setUrlHandler takes the method by its name as a string and calls it
    // through the meta-object. The empty body swallows the URL, so opening a file starts no viewer
    // during the runs.
    Q_INVOKABLE void open(const QUrl&) {}
};

// Reads one figure from the process status. For the key "VmRSS:" and a line holding that key,
// blanks and "153600 kB", it cuts the key, trims, and takes the part before the space: 153600. An
// unreadable file or an absent key gives -1.
long long status_kb(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Runs the event loop until the signal fires (or 60 s pass); the elapsed milliseconds.
template <typename Signal, typename Action>
double timed(ProcessedDocumentsPage& page, Signal signal, Action action) {
    // The loop is also the context object of the connection and of the timer, so neither can fire
    // into it once this call has returned.
    QEventLoop loop;
    // Connected before the action runs, so an answer that comes quickly is still caught by the
    // loop.
    const auto connection = QObject::connect(&page, signal, &loop, [&loop] { loop.quit(); });
    // Bounds the wait. A run that ends this way returns about 60000 ms, far above the limits used
    // in this benchmark, so it shows up as a missed target and not as a hang.
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    action();
    loop.exec();
    QObject::disconnect(connection);
    return double(clock.nsecsElapsed()) / 1e6;
}

// Like timed, but to the end of the table's paint after the answer.
double timed_to_paint(ProcessedDocumentsPage& page, const std::function<void()>& action) {
    // Started before the query and handed on to paint_after, so the result is one span covering
    // query and paint, not the paint alone.
    QElapsedTimer clock;
    clock.start();
    timed(page, &ProcessedDocumentsPage::query_done, action);
    bench::PaintClock paint(page.table->viewport());
    return paint.paint_after(clock);
}

std::vector<double> query_times(ProcessedDocumentsPage& page, const QString& search, int runs) {
    // With signals blocked the new text cannot start a search of its own. The only loads timed are
    // the explicit ones in the loop, which read the text left in the field.
    page.search_edit->blockSignals(true);
    page.search_edit->setText(search);
    page.search_edit->blockSignals(false);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(timed_to_paint(page, [&] { page._load_documents(); }));
    return times;
}

// Waits by running an event loop, so timers, queued signals and paints go on meanwhile. A plain
// sleep would stop the heartbeat and show up as a gap.
void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    // Must come before the QApplication, which picks its platform plugin while it is constructed.
    // A platform already chosen in the environment is kept.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(
        QStringLiteral("scrivara.*.debug=false\nscrivara.*.info=false"));
    // Made before the storage and the page so that what they keep under HOME lands here. It has to
    // live until the end of main, because the exported files are written into it too.
    const auto home = temporary_home();
    if (!home)
        return 1;
    ThemeManager::apply_theme(false);
    // Stands in for the file dialogs. The export below queues its path here first, so no one has
    // to answer a dialog while the clock runs.
    auto dialogs = install_scripted_dialogs();
    UrlSink sink;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");

    auto storage = std::make_shared<StorageManager>();
    QElapsedTimer fill;
    fill.start();
    insert_history_rows(*storage, generated_history_rows(kDocuments));
    std::printf("filled %d documents in %.0f ms\n", kDocuments, double(fill.elapsed()));

    ProcessedDocumentsPage page(storage);
    page.resize(1280, 860);
    // The range is set to the whole of 2024 with signals blocked, so the edits start no queries
    // and the first one comes with show().
    page.from_date->blockSignals(true);
    page.from_date->setDate(QDate(2024, 1, 1));
    page.from_date->blockSignals(false);
    page.to_date->blockSignals(true);
    page.to_date->setDate(QDate(2024, 12, 31));
    page.to_date->blockSignals(false);
    // Waits for the query that showing the page starts, so that it is not still running when the
    // timed ones begin. The time itself is dropped.
    timed(page, &ProcessedDocumentsPage::query_done, [&] { page.show(); });
    std::printf("matching documents: %lld\n", static_cast<long long>(page.total_count()));

    std::printf("query to the end of the paint of the filled table:\n");
    bench::print_target("  no search", query_times(page, {}, repeat), "ms", 100,
                        bench::Bound::AtMost, 1);
    bench::print_target("  search \"invoice\"",
                        query_times(page, QStringLiteral("invoice"), repeat), "ms", 600,
                        bench::Bound::AtMost, 1);
    bench::print_target("  search \"scan_99999_\" (one match, full scan)",
                        query_times(page, QStringLiteral("scan_99999_"), repeat), "ms", 600,
                        bench::Bound::AtMost, 1);
    bench::print_target("  search \"no such words\" (no match)",
                        query_times(page, QStringLiteral("no such words"), repeat), "ms", 600,
                        bench::Bound::AtMost, 1);

    // Typing a search: keys 90 ms apart with two pauses long enough for a query to start
    // while typing goes on, then the last query's answer.
    std::vector<double> typing_gaps;
    std::vector<double> query_counts;
    const QString typed = QStringLiteral("acme trading invoice");
    for (int run = 0; run < repeat; ++run) {
        // Signals stay on here, so clearing may start a query. The half second lets it finish
        // before the counting and the heartbeat begin.
        page.search_edit->clear();
        wait_ms(500);
        Heartbeat heartbeat;
        wait_ms(50);
        // Forgets the gaps of the first 50 ms, so the heartbeat's own start is not taken for a
        // stall.
        heartbeat.reset();
        int queries = 0;
        // The lambda holds a reference to a variable of this iteration, so it must be disconnected
        // before the iteration ends.
        const auto counter = QObject::connect(&page, &ProcessedDocumentsPage::query_started, &page,
                                              [&queries] { ++queries; });
        for (qsizetype i = 0; i < typed.size(); ++i) {
            page.search_edit->insert(typed.mid(i, 1));
            // Index 3 is the last letter of "acme" and index 12 the space after "trading", so the
            // long pauses fall between words. Eighteen waits of 90 ms and two of 380 ms make about
            // 2.4 s of typing.
            wait_ms(i == 3 || i == 12 ? 380 : 90);
        }
        // The action is empty because the last key has already set the query going; this only
        // waits for its answer. The 100 ms after it keep the filling and painting of the table
        // inside the measured gap.
        timed(page, &ProcessedDocumentsPage::query_done, [] {});
        wait_ms(100);
        QObject::disconnect(counter);
        typing_gaps.push_back(double(heartbeat.max_gap_ms()));
        query_counts.push_back(queries);
    }
    std::printf("typing %lld keys:\n", static_cast<long long>(typed.size()));
    bench::print_spread("  queries started", query_counts, "", 0);
    bench::print_target("  largest heartbeat gap", typing_gaps, "ms", 100, bench::Bound::AtMost, 0);

    // Export of every row.
    std::vector<double> export_times;
    std::vector<double> export_gaps;
    std::vector<double> export_growth;
    double csv_mb = 0;
    for (int run = 0; run < repeat; ++run) {
        // Drops the last typed search and reloads, so the export covers the full date range and
        // not just the rows matching that search.
        page.search_edit->blockSignals(true);
        page.search_edit->clear();
        page.search_edit->blockSignals(false);
        timed(page, &ProcessedDocumentsPage::query_done, [&] { page._load_documents(); });
        const QString target = home->filePath(QStringLiteral("history%1.csv").arg(run));
        dialogs->save_answers.push_back(target);
        QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
        // Writing 5 to clear_refs makes the kernel reset the peak in VmHWM; otherwise the peak of
        // the fill or of an earlier run would be counted. QFile buffers the byte, so the close
        // below is what makes sure it is delivered before memory is read.
        const bool reset = clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
        clear_refs.close();
        const long long rss_before = status_kb("VmRSS:");
        Heartbeat heartbeat;
        wait_ms(50);
        heartbeat.reset();
        export_times.push_back(
            timed(page, &ProcessedDocumentsPage::export_finished, [&] { page._export_csv(); }));
        const long long peak = status_kb("VmHWM:");
        export_gaps.push_back(double(heartbeat.max_gap_ms()));
        // Without the reset the peak says nothing about the export, so the run adds no figure.
        // With it, a peak of 204800 kB over 153600 kB before counts as 50 MB.
        if (reset)
            export_growth.push_back(double(peak - rss_before) / 1024.0);
        csv_mb = double(QFileInfo(target).size()) / (1024.0 * 1024.0);
        QFile::remove(target);
    }
    std::printf("CSV export of %lld rows (%.1f MB):\n", static_cast<long long>(page.total_count()),
                csv_mb);
    bench::print_target("  time", export_times, "ms", 3000, bench::Bound::AtMost, 0);
    bench::print_target("  largest heartbeat gap", export_gaps, "ms", 100, bench::Bound::AtMost, 0);
    if (!export_growth.empty())
        bench::print_target("  peak memory growth", export_growth, "MB", 50, bench::Bound::AtMost,
                            1);
    else
        std::printf("  peak memory growth: not measured (clear_refs unavailable)\n");

    // Let the workers end before the application goes.
    while (HistoryQueryWorker::alive() > 0)
        wait_ms(20);
    // The sink is a local of main, so the handler is removed before the sink is destroyed.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    return 0;
}

#include "history_page.moc"
