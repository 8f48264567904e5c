// How well the batch's worker pool hides the service's latency: 200 small files against a
// fake that answers each upload after 100 ms, with 1 and with 10 workers. Prints the wall
// time, the ideal time (files x latency / workers) and their ratio; the target is a ratio
// of at most 1.10 with 10 workers, judged on the median of the repeats (--repeat N, five by
// default). The fake's measured upload latency is printed beside the ideal. Run inside
// tests/with_keyring.sh; worker counts given as arguments replace the two:
//
//   tests/with_keyring.sh build/bin/bench_cli_scaling [--repeat N] [WORKERS...]

#include "bench_stats.h"
#include "cli_bench_common.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace scrivara;
using fakes::CliSandbox;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;

namespace {

constexpr int kFiles = 200;
constexpr int kLatencyMs = 100;
constexpr double kTargetRatio = 1.10;

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    QCoreApplication app(argc, argv);
    if (!bench::store_key_in_private_keyring("bench_cli_scaling")) {
        return 2;
    }
    std::printf("bench_cli_scaling: %d files, upload answered after %d ms\n", kFiles, kLatencyMs);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const int workers = std::atoi(argv[i]);
        if (workers < 1) {
            std::fprintf(stderr, "usage: bench_cli_scaling [--repeat N] [WORKERS...]\n");
            return 2;
        }
        counts.push_back(workers);
    }
    if (counts.empty()) {
        counts = {1, 10};
    }
    bool met = true;
    for (const int workers : counts) {
        std::vector<double> walls;
        std::vector<double> ratios;
        std::vector<double> latencies;
        const double ideal = kFiles * (kLatencyMs / 1000.0) / workers;
        for (int round = 0; round < repeat; ++round) {
            CliSandbox box;
            FakeCloudService cloud;
            cloud.set_expected_api_key(bench::kBenchKey);
            cloud.set_credits(1000000);
            cloud.set_default_analysis(bench::analysis_by_stem());
            cloud.set_delay(CloudEndpoint::ProcessDocument, kLatencyMs);
            cloud.start();
            box.write_config(bench::cloud_config(cloud, workers));
            bench::write_small_inputs(box, kFiles);

            QElapsedTimer timer;
            timer.start();
            const fakes::CliRun run = box.run({box.input_dir()}, {}, 600000);
            const double wall = static_cast<double>(timer.nsecsElapsed()) / 1e9;
            const auto uploads = cloud.requests(CloudEndpoint::ProcessDocument);
            if (run.exit_code != 0 || uploads.size() != std::size_t(kFiles)) {
                std::fprintf(stderr, "run with %d workers failed (exit %d):\n%s\n", workers,
                             run.exit_code, qPrintable(run.err));
                return 1;
            }
            std::vector<double> served;
            for (const auto& upload : uploads)
                served.push_back(std::chrono::duration<double, std::milli>(upload.finished_at -
                                                                           upload.started_at)
                                     .count());
            walls.push_back(wall);
            ratios.push_back(wall / ideal);
            latencies.push_back(bench::spread_of(served).median);
        }
        std::printf("%d worker(s), ideal %.3f s (files x latency / workers):\n", workers, ideal);
        bench::print_spread("  wall", walls, "s", 3);
        bench::print_spread("  fake's measured upload latency, median of the run", latencies, "ms",
                            1);
        if (workers == 10)
            met = bench::print_target("  ratio to the ideal", ratios, "", kTargetRatio,
                                      bench::Bound::AtMost, 3) &&
                  met;
        else
            bench::print_spread("  ratio to the ideal", ratios, "", 3);
    }
    (void)delete_api_key();
    return met ? 0 : 1;
}
