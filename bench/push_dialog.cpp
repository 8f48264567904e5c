// The bank-statement push dialog on a long statement: a 2,000-line statement (every line a
// different payee, the worst case for the matcher's memory) against 2,000 cached ledgers, from
// the constructor until every line is resolved and the review table's paint after it has
// ended; target within 1 s, while a 10 ms
// timer on the GUI thread never waits more than 100 ms. Then the recording of 2,000 learned
// mappings in one transaction; target within 500 ms.

#include "api/tally/cache.h"
#include "bench_paint.h"
#include "bench_stats.h"
#include "core/storage_manager.h"
#include "gui/dialogs/bank_statement_push_dialog.h"
#include "gui/gui_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace scrivara;

namespace {

// Joins two or three syllables, since bounded(2) gives 0 or 1, and capitalises the first letter.
// No syllable is empty, so out[0] exists. Sixteen syllables allow at most 256 + 4096 = 4352
// different words.
QString word(QRandomGenerator& rng) {
    static const char* syllables[] = {"ka", "ra", "ma", "sh", "an", "tri", "ve", "lo",
                                      "de", "pa", "ni", "su", "go", "bha", "ja", "ya"};
    QString out;
    const int parts = 2 + rng.bounded(2);
    for (int i = 0; i < parts; ++i)
        out += QString::fromLatin1(syllables[rng.bounded(int(std::size(syllables)))]);
    out[0] = out[0].toUpper();
    return out;
}

// Two words and one of two endings. The shared endings give the matcher many names that are alike
// in part.
QString name(QRandomGenerator& rng) {
    return word(rng) + QLatin1Char(' ') + word(rng) +
           (rng.bounded(2) ? QStringLiteral(" Traders") : QStringLiteral(" Pvt Ltd"));
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    // Set before the QApplication, which reads it while being constructed. A platform given by the
    // caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Declared ahead of the cache and the storage, so it is destroyed after them and the directory
    // is removed only once main's own handles on the databases are gone.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());

    // The fixed seed repeats the same ledgers and payees each time the program runs, so timings
    // can be compared between runs.
    QRandomGenerator rng(20240401);
    const QString company = QStringLiteral("Bench Co");
    auto cache = std::make_shared<TallyCache>(home.filePath(QStringLiteral("tally.duckdb")));
    std::vector<CachedLedger> ledgers;
    // The two fixed ledgers take indices 0 and 1, and generated ones fill up to 2000. The payee
    // choice below relies on this order.
    ledgers.push_back({QStringLiteral("HDFC Bank"), QStringLiteral("Bank Accounts"), {}});
    ledgers.push_back({QStringLiteral("Cash"), QStringLiteral("Cash-in-Hand"), {}});
    while (ledgers.size() < 2000)
        ledgers.push_back({name(rng), QStringLiteral("Sundry Creditors"), {}});
    cache->replace_ledgers(company, ledgers);
    auto storage = std::make_shared<StorageManager>(home.filePath(QStringLiteral("Scrivara.db")));

    Json lines = Json::array();
    for (int i = 0; i < 2000; ++i) {
        // Odd lines take a ledger from index 2 to 1999, leaving out the bank and cash, and write
        // it in upper case, so it differs from the cached name in case only. Even lines get a
        // freshly generated name, which usually matches no ledger exactly.
        const QString payee = i % 2 ? ledgers[std::size_t(2 + rng.bounded(1998))].name.toUpper()
                                    : name(rng).toUpper();
        Json tx = Json::object();
        // The day runs from 01 to 28 and starts over, so the date is valid for any index: 27 gives
        // 28, and 28 gives 01 again.
        tx["date"] =
            QStringLiteral("2024-04-%1").arg(i % 28 + 1, 2, 10, QLatin1Char('0')).toStdString();
        tx["description"] = (QStringLiteral("NEFT/HDFC000%1/").arg(i) + payee).toStdString();
        tx["amount"] = (i % 3 ? -1 : 1) * (100.0 + i * 1.25);
        tx["balance"] = 50000.0 + i;
        lines.push_back(tx);
    }
    // Stores the ledgers at indices 10 to 209 under their lower-case names, so the dialog meets
    // remembered payees as well as ones it has to match.
    for (int i = 0; i < 200; ++i) // some payees remembered
        storage->record_ledger_mapping(ledgers[std::size_t(10 + i)].name.toLower(),
                                       ledgers[std::size_t(10 + i)].name);

    BankStatementPushOptions options;
    options.transactions = lines;
    options.bank_name_from_pdf = QStringLiteral("HDFC Bank");
    options.source_file_hash = QStringLiteral("bench");
    // A loopback host keeps whatever the dialog sends on this machine.
    options.host = QStringLiteral("http://127.0.0.1");
    options.port = 9;
    options.company_name = company;
    options.tally_cache = cache;
    options.storage_manager = storage;
    options.default_counterparty = QStringLiteral("Suspense");

    std::vector<double> constructed;
    std::vector<double> resolved;
    std::vector<double> gaps;
    int rows_shown = -1;
    for (int run = 0; run < repeat; ++run) {
        // Runs events for 100 ms so that work left over from the previous dialog is done before
        // the heartbeat starts.
        QEventLoop settle;
        QTimer::singleShot(100, &settle, &QEventLoop::quit);
        settle.exec();
        // Ticks from before the constructor, so its own time counts too.
        bench::GapClock heartbeat;
        heartbeat.start();

        // This one clock runs on through the paint, so the resolved time includes the constructor
        // time and the two must not be added up.
        QElapsedTimer clock;
        clock.start();
        auto dialog = std::make_unique<BankStatementPushDialog>(options);
        constructed.push_back(double(clock.nsecsElapsed()) / 1e6);
        bool finished = false;
        // The flag is written by reference, and the dialog is destroyed at the end of the
        // iteration while the flag still exists.
        QObject::connect(dialog.get(), &BankStatementPushDialog::resolution_finished, &app,
                         [&](bool) { finished = true; });
        dialog->show();
        // A separate clock for giving up, so a dialog that never finishes ends the program with an
        // error after 30 s. The loop sleeps until an event comes; the heartbeat's ticks keep
        // waking it to check both conditions.
        QElapsedTimer limit;
        limit.start();
        while (!finished && limit.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!finished) {
            std::fprintf(stderr, "the lines were not resolved within 30 s\n");
            return 1;
        }
        bench::PaintClock paint(dialog->review_table()->viewport());
        resolved.push_back(paint.paint_after(clock));
        // Stopped after the paint, so painting counts towards the gap, and before the dialog is
        // destroyed, so tearing it down does not.
        gaps.push_back(heartbeat.stop());
        rows_shown = dialog->review_table()->model()->rowCount();
        dialog.reset();
    }

    std::printf("push dialog, 2000 lines x 2000 ledgers (distinct payees), %d rows shown\n",
                rows_shown);
    bench::print_spread("  constructor (GUI thread)", constructed, "ms", 1);
    bench::print_target("  open until every line is resolved and painted", resolved, "ms", 1000,
                        bench::Bound::AtMost, 1);
    bench::print_target("  largest 10 ms heartbeat gap", gaps, "ms", 100, bench::Bound::AtMost, 0);

    std::vector<double> recorded;
    for (int run = 0; run < repeat; ++run) {
        // The run number is part of the key, as in "payee token 1 0", so no run meets mappings
        // stored by an earlier one. The list is built before the clock starts, leaving only the
        // recording in the time.
        std::vector<std::pair<QString, QString>> mappings;
        for (int i = 0; i < 2000; ++i)
            mappings.emplace_back(QStringLiteral("payee token %1 %2").arg(run).arg(i),
                                  ledgers[std::size_t(i)].name);
        QElapsedTimer record;
        record.start();
        storage->record_ledger_mappings(mappings);
        recorded.push_back(double(record.nsecsElapsed()) / 1e6);
    }
    bench::print_target("recording 2000 mappings (one transaction)", recorded, "ms", 500,
                        bench::Bound::AtMost, 1);
    return 0;
}
