// The history page over 100,000 documents in a real database (temporary HOME): the time
// from a query's start to the filled table without and with a search, the longest gap of a
// 10 ms GUI heartbeat while a search is typed and while every row is exported to CSV, the
// export's time and its peak memory growth (VmHWM after a reset, over VmRSS before).
// Targets: 100 ms and 600 ms per query, 3 s and 50 MB for the export, 100 ms gaps.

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
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// Fills a database with this many generated rows, then drives one ProcessedDocumentsPage through
// its widgets and its own load and export methods. Nearly every step goes through timed(), which
// starts an action and keeps the event loop running until the page signals the end, so queries and
// heartbeat go on as in the real window. The steps share the page and its search text, so their
// order matters: each sets the search it needs before it measures.
constexpr int kDocuments = 100'000;

// Takes over opening of file: addresses, so that no desktop program starts during the run. The
// handler is called by method name, which is why open must be invokable and the class needs the
// moc include at the end.
class UrlSink final : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void open(const QUrl&) {}
};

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
    // The signal has to arrive while exec() runs: a quit() called earlier, from inside the action,
    // is lost and the wait would last the full 60 s. A timeout is not reported apart; it shows as
    // a result of about 60,000 ms.
    QEventLoop loop;
    const auto connection = QObject::connect(&page, signal, &loop, [&loop] { loop.quit(); });
    // Bound to the loop, so a timer left over from a finished call goes away with it.
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    action();
    loop.exec();
    QObject::disconnect(connection);
    return double(clock.nsecsElapsed()) / 1e6;
}

struct Figures {
    double median = 0;
    double worst = 0;
};

// Needs at least one run. An odd number gives a true median: of 7 sorted times, index 3 is the
// middle.
Figures query_times(ProcessedDocumentsPage& page, const QString& search, int runs) {
    // Signals are blocked so that the changed text does not start a query of its own beside the
    // ones timed here.
    page.search_edit->blockSignals(true);
    page.search_edit->setText(search);
    page.search_edit->blockSignals(false);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(
            timed(page, &ProcessedDocumentsPage::query_done, [&] { page._load_documents(); }));
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

// Waits in an event loop rather than sleeping, so timers, query results and the heartbeat are
// still served.
void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    // Has to be set before QApplication is created, which picks the platform then. A value given
    // by the caller is kept.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(
        QStringLiteral("scrivara.*.debug=false\nscrivara.*.info=false"));
    // Comes before StorageManager so that the database lands in the temporary home, and stays in
    // scope until the end because later steps still write there.
    const auto home = temporary_home();
    if (!home)
        return 1;
    ThemeManager::apply_theme(false);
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
    // Both dates are set with signals blocked, so the range covers all of 2024 before the first
    // query and no query starts for a half-set range.
    page.from_date->blockSignals(true);
    page.from_date->setDate(QDate(2024, 1, 1));
    page.from_date->blockSignals(false);
    page.to_date->blockSignals(true);
    page.to_date->setDate(QDate(2024, 12, 31));
    page.to_date->blockSignals(false);
    // The first query, set off by showing the page, is waited for but left out of the figures;
    // total_count() is read once it is done.
    timed(page, &ProcessedDocumentsPage::query_done, [&] { page.show(); });
    std::printf("matching documents: %lld\n", static_cast<long long>(page.total_count()));

    const Figures plain = query_times(page, {}, 7);
    std::printf("query to a filled table, no search: median %.1f ms, worst %.1f ms (target 100)\n",
                plain.median, plain.worst);
    const Figures common = query_times(page, QStringLiteral("invoice"), 5);
    std::printf("query with search \"invoice\": median %.1f ms, worst %.1f ms (target 600)\n",
                common.median, common.worst);
    const Figures rare = query_times(page, QStringLiteral("scan_99999_"), 5);
    std::printf("query with search \"scan_99999_\" (one match, full scan): median %.1f ms, "
                "worst %.1f ms (target 600)\n",
                rare.median, rare.worst);
    const Figures none = query_times(page, QStringLiteral("no such words"), 5);
    std::printf("query with search \"no such words\" (no match): median %.1f ms, worst %.1f ms "
                "(target 600)\n",
                none.median, none.worst);

    // Typing a search: keys 90 ms apart with two pauses long enough for a query to start
    // while typing goes on, then the last query's answer.
    page.search_edit->clear();
    // Lets the query started by clearing the field run out before queries are counted.
    wait_ms(500);
    Heartbeat heartbeat;
    wait_ms(50);
    // Drops the gaps from the heartbeat's own start.
    heartbeat.reset();
    int queries = 0;
    const auto counter = QObject::connect(&page, &ProcessedDocumentsPage::query_started, &page,
                                          [&queries] { ++queries; });
    const QString typed = QStringLiteral("acme trading invoice");
    for (qsizetype i = 0; i < typed.size(); ++i) {
        page.search_edit->insert(typed.mid(i, 1));
        // The long pauses follow index 3, after "acme", and index 12, after "acme trading ".
        wait_ms(i == 3 || i == 12 ? 380 : 90);
    }
    // Nothing to start here: the last key has already set the query going, and this waits for its
    // answer.
    timed(page, &ProcessedDocumentsPage::query_done, [] {});
    // Gives the heartbeat time to beat again, so a block caused by filling the table is still
    // recorded.
    wait_ms(100);
    QObject::disconnect(counter);
    std::printf("typing %lld keys: %d queries, largest heartbeat gap %lld ms (target 100)\n",
                static_cast<long long>(typed.size()), queries, heartbeat.max_gap_ms());

    // Export of every row.
    page.search_edit->blockSignals(true);
    // The export is to cover every row, so the typed search goes first and the table is loaded
    // again without it.
    page.search_edit->clear();
    page.search_edit->blockSignals(false);
    timed(page, &ProcessedDocumentsPage::query_done, [&] { page._load_documents(); });
    const QString target = home->filePath(QStringLiteral("history.csv"));
    // Queued before the export starts, because the scripted dialog takes its answer from here when
    // the page asks for a file name.
    dialogs->save_answers.push_back(target);
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 resets the kernel's high-water mark to the present size. Without that, VmHWM would
    // still hold the peak from filling the database.
    const bool reset = clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
    // QFile buffers the byte, so it reaches the kernel at close(), which must come before the
    // starting size is read.
    clear_refs.close();
    const long long rss_before = status_kb("VmRSS:");
    heartbeat.reset();
    const double export_ms =
        timed(page, &ProcessedDocumentsPage::export_finished, [&] { page._export_csv(); });
    const long long peak = status_kb("VmHWM:");
    std::printf("CSV export of %lld rows (%.1f MB): %.0f ms (target 3000), largest heartbeat gap "
                "%lld ms (target 100)\n",
                static_cast<long long>(page.total_count()),
                double(QFileInfo(target).size()) / (1024.0 * 1024.0), export_ms,
                heartbeat.max_gap_ms());
    if (reset)
        std::printf("export peak memory growth: %.1f MB (target 50)\n",
                    double(peak - rss_before) / 1024.0);
    else
        std::printf("export peak memory growth: not measured (clear_refs unavailable)\n");

    // Let the workers end before the application goes.
    while (HistoryQueryWorker::alive() > 0)
        wait_ms(20);
    // The sink is a local object, so it is unregistered while it still exists.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // Targets are printed for the reader to compare; they do not change the exit code.
    return 0;
}

#include "history_page.moc"
