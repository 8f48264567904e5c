// What the bank-statement push costs beyond Tally itself: 500 vouchers pushed by the worker to
// the fake Tally server answering at once, next to the same 500 import requests sent straight
// to the fake. The difference per voucher is the worker's own time: planning, request building,
// reply reading and the two durable marks of each voucher (in flight before the send,
// completed after the reply), each a commit that syncs the cache's write-ahead log once.
//
// Each round also measures the disk's sync (a 4 KiB write and fsync beside the cache file) and
// the two marks alone on the push's connection, so the figure can be read against what the
// disk and the database must spend. Target: the time beyond the fake, less the voucher's two
// syncs, at most 1 ms per voucher (judged on the median round).
//
//   bench_tally_push [--repeat N]   (N rounds, 5 by default)

#include "api/tally/payloads.h"
#include "api/tally/push_workers.h"
#include "api/tally/workers.h"
#include "bench_stats.h"
#include "fakes/fake_tally_server.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace scrivara;
using namespace scrivara::tally;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kVouchers = 500;
constexpr int kSyncsPerVoucher = 2;
constexpr double kTargetMs = 1.0;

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

using bench::Spread;

Spread spread(std::vector<double> values) {
    return bench::spread_of(std::move(values));
}

void print_row(const char* label, const std::vector<double>& values, const char* unit) {
    const Spread s = spread(values);
    std::printf("  %-58s min %8.3f  median %8.3f  max %8.3f %s\n", label, s.min, s.median, s.max,
                unit);
}

// The median time of a 4 KiB write and fsync of a file in folder, in ms.
double sync_ms(const QString& folder) {
    const QByteArray path = (folder + QStringLiteral("/sync-probe.bin")).toLocal8Bit();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "cannot write beside the cache: %s\n", std::strerror(errno));
        std::exit(1);
    }
    char block[4096];
    std::memset(block, 'x', sizeof block);
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
        const auto start = Clock::now();
        if (::pwrite(fd, block, sizeof block, 4096 * (i % 16)) != sizeof block ||
            ::fsync(fd) != 0) {
            std::fprintf(stderr, "sync probe failed: %s\n", std::strerror(errno));
            std::exit(1);
        }
        times.push_back(ms_since(start));
    }
    ::close(fd);
    ::unlink(path.constData());
    return spread(times).median;
}

// The two marks of each of n vouchers, alone, on one push's connection: ms per voucher.
double marks_ms(TallyCache& cache, const QString& hash, int n) {
    std::vector<QString> ids;
    for (int i = 0; i < n; ++i)
        ids.push_back(hash + QStringLiteral("-%1").arg(i));
    cache.register_pending_vouchers(QStringLiteral("Bench Co"), PushedVoucherKind::BankStatement,
                                    hash, ids);
    const auto marks = cache.push_marks();
    const auto start = Clock::now();
    for (const QString& id : ids) {
        marks->mark_in_flight(id);
        marks->mark_completed(id);
    }
    return ms_since(start) / n;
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
    const int rounds = bench::take_repeat(argc, argv);
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--repeat N]\n", argv[0]);
        return 2;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    auto cache = std::make_shared<TallyCache>(dir.filePath(QStringLiteral("tally_cache.duckdb")));
    fakes::FakeTallyServer fake;
    fake.set_company("Bench Co");
    fake.start();
    const std::string url = fake.url();

    // Warm-up: the connection set-up, the cache file and the first requests.
    PushSummary warm;
    push_ms(fake, cache, QStringLiteral("warm"), statement(20, 100000), warm);

    // Rounds of the same requests sent directly, then pushed by the worker, so a change of
    // load on the machine touches both.
    std::vector<double> directs, pushes, overheads, syncs, nets, marks;
    for (int round = 0; round < rounds; ++round) {
        const std::vector<std::string> payloads =
            direct_payloads(statement(kVouchers, 200000 + round * kVouchers));
        const auto direct_start = Clock::now();
        for (const std::string& payload : payloads) {
            const HttpResponse response = tally_exchange(url, payload, 15);
            if (response.status != 200) {
                std::fprintf(stderr, "direct request: status %ld\n", response.status);
                return 1;
            }
        }
        const double direct = ms_since(direct_start);

        PushSummary summary;
        const double pushed = push_ms(fake, cache, QStringLiteral("bench-%1").arg(round),
                                      statement(kVouchers, round * kVouchers), summary);
        if (summary.completed != kVouchers) {
            std::fprintf(stderr, "push: %d of %d completed, %d failed\n", summary.completed,
                         kVouchers, summary.failed);
            return 1;
        }
        const double sync = sync_ms(dir.path());
        const double overhead = (pushed - direct) / kVouchers;
        directs.push_back(direct);
        pushes.push_back(pushed);
        overheads.push_back(overhead);
        syncs.push_back(sync);
        nets.push_back(overhead - kSyncsPerVoucher * sync);
        marks.push_back(marks_ms(*cache, QStringLiteral("marks-%1").arg(round), kVouchers));
    }
    PushSummary again;
    const double skipped =
        push_ms(fake, cache, QStringLiteral("bench-0"), statement(kVouchers, 0), again);

    std::printf("bank push of %d vouchers to the fake Tally server (answering at once), "
                "%d rounds\n",
                kVouchers, rounds);
    print_row("the fake's own time (same requests sent directly)", directs, "ms");
    print_row("push through the worker", pushes, "ms");
    print_row("worker's time beyond the fake, per voucher", overheads, "ms");
    print_row("disk's sync (4 KiB write + fsync beside the cache)", syncs, "ms");
    print_row("beyond the fake, less the voucher's 2 syncs, per voucher", nets, "ms");
    print_row("of which: the two marks alone, per voucher", marks, "ms");
    const double net = spread(nets).median;
    std::printf("  target: beyond the fake and the voucher's own syncs, median %.3f ms per voucher "
                "(target %.1f ms) %s\n",
                net, kTargetMs, net <= kTargetMs ? "OK" : "OVER TARGET");
    std::printf("  second push of one statement (all skipped): %.1f ms (%d skipped)\n", skipped,
                again.skipped);
    return net <= kTargetMs ? 0 : 2;
}
