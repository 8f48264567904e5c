// Tally cache speed on a real DuckDB file in a temporary folder: replacing a company's 20,000
// ledgers (target at most 500 ms), a snapshot of those 20,000 (at most 100 ms) and registering
// 1,000 voucher ids in one call (at most 100 ms). Each figure is the median of five runs, with
// the slowest run beside it.

#include "api/tally/cache.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace scrivara;

namespace {

struct Figure {
    double median_ms;
    double worst_ms;
};

Figure measure(const std::function<void(int)>& run) {
    std::vector<double> ms;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        run(round);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[2], ms.back()};
}

void report(const char* what, Figure f, double target_ms) {
    std::printf("%-34s median %8.1f ms, worst %8.1f ms (target <= %.0f ms) %s\n", what, f.median_ms,
                f.worst_ms, target_ms, f.median_ms <= target_ms ? "ok" : "MISSED");
}

} // namespace

int main() {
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
