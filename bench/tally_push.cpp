// What the bank-statement push costs beyond Tally itself: 500 vouchers pushed by the worker to
// the fake Tally server answering at once, next to the same 500 import requests sent straight
// to the fake. The difference per voucher is the worker's own time: planning, request building,
// reply reading and the four cache operations of each voucher.

#include "api/tally/payloads.h"
#include "api/tally/push_workers.h"
#include "api/tally/workers.h"
#include "fakes/fake_tally_server.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace scrivara;
using namespace scrivara::tally;
using Clock = std::chrono::steady_clock;

namespace {

// Vouchers per round. It is also the divisor that turns a round's extra time into a cost per
// voucher.
constexpr int kVouchers = 500;
// Allowed extra time per voucher in milliseconds. The median round is held against it, and the
// result sets the exit status.
constexpr double kBudgetMs = 5.0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The offset goes into amount, balance and description, so different offsets give different lines.
// The same n and offset give identical lines again, which the last push in main depends on.
QList<PushPlanItem> statement(int n, int offset) {
    QList<PushPlanItem> items;
    for (int i = 0; i < n; ++i) {
        PushPlanItem item;
        item.date = QStringLiteral("2024-%1-%2")
                        .arg(i % 12 + 1, 2, 10, QLatin1Char('0'))
                        .arg(i % 28 + 1, 2, 10, QLatin1Char('0'));
        item.amount = (i % 2 == 0 ? 1 : -1) * (100.0 + offset + i + 0.5);
        item.balance = 50000.0 + offset + i;
        item.description = QStringLiteral("NEFT/ACME TRADERS PVT LTD/INV %1").arg(offset + i);
        item.counterparty_ledger = QStringLiteral("Acme Traders");
        items.append(item);
    }
    return items;
}

// The requests the worker would send for those lines, with ids of their own.
std::vector<std::string> direct_payloads(const QList<PushPlanItem>& items) {
    std::vector<std::string> payloads;
    int n = 0;
    for (const PushPlanItem& item : items) {
        BankVoucherRequest request;
        request.voucher_id = "direct" + std::to_string(n++);
        // The sign picks the type. Zero would count as a payment, but statement() never produces
        // it: the smallest size is 100.5.
        request.voucher_type = item.amount.get<double>() > 0 ? "Receipt" : "Payment";
        request.booking_date = item.date.toStdString();
        request.amount = item.amount;
        request.bank_ledger = "HDFC Bank";
        request.counterparty_ledger = item.counterparty_ledger.toStdString();
        request.narration = item.description.toStdString();
        // One voucher per envelope, so a statement of 500 lines becomes 500 separate requests.
        payloads.push_back(get_voucher_envelope({get_bank_voucher_xml(request)}, "Bench Co"));
    }
    return payloads;
}

// Runs one worker from start to finish and returns the wall time. Starting and ending the thread
// is included, building the worker is not. The summary is written into the caller's object.
double push_ms(const fakes::FakeTallyServer& fake, const std::shared_ptr<TallyCache>& cache,
               const QString& hash, const QList<PushPlanItem>& items, PushSummary& summary) {
    BankStatementPushWorker worker({QString::fromStdString(fake.host()), fake.port(),
                                    QStringLiteral("Bench Co"), QStringLiteral("HDFC Bank"), hash,
                                    items, cache});
    // The direct connection runs the lambda in the thread that emits the signal. A queued call
    // would need an event loop in this thread, which is blocked in wait(), and the summary would
    // stay empty.
    QObject::connect(
        &worker, &BankStatementPushWorker::finished_with_summary, &worker,
        [&summary](const PushSummary& s) { summary = s; }, Qt::DirectConnection);
    const auto start = Clock::now();
    worker.start();
    // Blocks until the thread has ended, so the caller can read the summary without a lock.
    worker.wait();
    return ms_since(start);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // One cache serves all the pushes below, so the vouchers recorded in round 0 are still known
    // when that statement is pushed again at the end.
    auto cache = std::make_shared<TallyCache>(dir.filePath(QStringLiteral("tally_cache.duckdb")));
    fakes::FakeTallyServer fake;
    fake.set_company("Bench Co");
    fake.start();
    const std::string url = fake.url();

    // Warm-up: the connection set-up, the cache file and the first requests.
    PushSummary warm;
    // Its own hash and an offset of 100000 keep these 20 lines apart from the measured statements.
    push_ms(fake, cache, QStringLiteral("warm"), statement(20, 100000), warm);

    // Rounds of the same requests sent directly, then pushed by the worker, so a change of
    // load on the machine touches both; the median round counts.
    constexpr int kRounds = 3;
    std::vector<double> directs, pushes, overheads;
    for (int round = 0; round < kRounds; ++round) {
        // Built before the clock starts, so the direct time holds only the exchanges. Offsets from
        // 200000 up keep these lines apart from the pushed ones, which start at 0, 500 and 1000.
        const std::vector<std::string> payloads =
            direct_payloads(statement(kVouchers, 200000 + round * kVouchers));
        const auto direct_start = Clock::now();
        for (const std::string& payload : payloads) {
            const HttpResponse response = tally_exchange(url, payload, 15);
            // One bad reply ends the run, since a round with failed requests is no baseline for
            // the worker.
            if (response.status != 200) {
                std::fprintf(stderr, "direct request: status %ld\n", response.status);
                return 1;
            }
        }
        const double direct = ms_since(direct_start);

        PushSummary summary;
        // A new hash and new lines each round, so the worker has 500 fresh vouchers to send and
        // nothing to skip.
        const double pushed = push_ms(fake, cache, QStringLiteral("bench-%1").arg(round),
                                      statement(kVouchers, round * kVouchers), summary);
        // Skipped or failed vouchers cost a different amount of time, so a round counts only if
        // all 500 were completed.
        if (summary.completed != kVouchers) {
            std::fprintf(stderr, "push: %d of %d completed, %d failed\n", summary.completed,
                         kVouchers, summary.failed);
            return 1;
        }
        directs.push_back(direct);
        pushes.push_back(pushed);
        // Spreads the difference over the vouchers: 1,000 ms pushed against 400 ms direct gives
        // 1.2 ms each. It can be negative if the direct half ran during a busy moment.
        overheads.push_back((pushed - direct) / kVouchers);
    }
    PushSummary again;
    // Repeats round 0 exactly, with hash "bench-0" and offset 0, to time a statement whose
    // vouchers are already in the cache.
    const double skipped =
        push_ms(fake, cache, QStringLiteral("bench-0"), statement(kVouchers, 0), again);

    // Sorts a copy, because the rounds are printed below in the order they ran.
    std::vector<double> sorted = overheads;
    std::sort(sorted.begin(), sorted.end());
    const double overhead = sorted[sorted.size() / 2];
    std::printf(
        "bank push of %d vouchers to the fake Tally server (answering at once), %d rounds\n",
        kVouchers, kRounds);
    for (int round = 0; round < kRounds; ++round)
        std::printf("  round %d: the fake's own time (same requests sent directly) %7.1f ms, "
                    "push through the worker %7.1f ms, beyond the fake %.3f ms per voucher\n",
                    round + 1, directs[round], pushes[round], overheads[round]);
    std::printf(
        "  worker's time beyond the fake, median: %.3f ms per voucher (budget %.1f ms) %s\n",
        overhead, kBudgetMs, overhead <= kBudgetMs ? "OK" : "OVER BUDGET");
    std::printf("  second push of one statement (all skipped): %.1f ms (%d skipped)\n", skipped,
                again.skipped);
    // Returns 2 for a missed budget, which keeps it apart from the 1 used for a failed set-up,
    // request or push.
    return overhead <= kBudgetMs ? 0 : 2;
}
