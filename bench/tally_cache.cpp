// Tally cache speed on a real DuckDB file in a temporary folder: replacing a company's 20,000
// ledgers (target at most 500 ms), a snapshot of those 20,000 (at most 100 ms) and registering
// 1,000 voucher ids in one call (at most 100 ms). Each figure is repeated (--repeat N, five
// by default) and printed as min, median and max.

#include "api/tally/cache.h"
#include "bench_stats.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace scrivara;

namespace {

int g_repeat = 5;

std::vector<double> measure(const std::function<void(int)>& run) {
    std::vector<double> ms;
    for (int round = 0; round < g_repeat; ++round) {
        QElapsedTimer timer;
        timer.start();
        run(round);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return ms;
}

void report(const char* what, const std::vector<double>& ms, double target_ms) {
    bench::print_target(what, ms, "ms", target_ms, bench::Bound::AtMost, 1);
}

} // namespace

int main(int argc, char** argv) {
    g_repeat = bench::take_repeat(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 2;
    TallyCache cache(dir.filePath(QStringLiteral("tally_cache.duckdb")));
    const QString company = QStringLiteral("Bench Co");

    std::vector<CachedLedger> ledgers;
    for (int i = 0; i < 20000; ++i)
        ledgers.push_back(
            {QStringLiteral("Ledger %1 Traders Pvt Ltd").arg(i),
             i % 5 ? QStringLiteral("Sundry Creditors") : QStringLiteral("Bank Accounts"),
             i % 3 ? std::optional<double>(i * -12.25) : std::nullopt});

    report("replace 20,000 ledgers", measure([&](int) { cache.replace_ledgers(company, ledgers); }),
           500);
    std::size_t seen = 0;
    report("snapshot of 20,000 ledgers",
           measure([&](int) { seen += cache.snapshot_ledgers(company).ledgers.size(); }), 100);
    report("register 1,000 voucher ids", measure([&](int round) {
               std::vector<QString> ids;
               for (int i = 0; i < 1000; ++i)
                   ids.push_back(
                       QStringLiteral("%1%2").arg(round).arg(i, 15, 10, QLatin1Char('0')));
               cache.register_pending_vouchers(company, PushedVoucherKind::BankStatement,
                                               QStringLiteral("bench-source"), ids);
           }),
           100);
    std::printf("(%zu ledgers read)\n", seen);
    return 0;
}
