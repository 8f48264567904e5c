// How well the batch's worker pool hides the service's latency: 200 small files against a
// fake that answers each upload after 100 ms, with 1 and with 10 workers. Prints the wall
// time, the ideal time (files x latency / workers) and their ratio; the target is a ratio
// of at most 1.10 with 10 workers. Run inside tests/with_keyring.sh; worker counts given as
// arguments replace the two:
//
//   tests/with_keyring.sh build/bin/bench_cli_scaling [WORKERS...]

#include "cli_bench_common.h"

#include <QCoreApplication>
#include <QElapsedTimer>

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
    QCoreApplication app(argc, argv);
    if (!bench::store_key_in_private_keyring("bench_cli_scaling")) {
        return 2;
    }
    std::printf("bench_cli_scaling: %d files, upload answered after %d ms\n", kFiles, kLatencyMs);
    std::printf("%8s %10s %10s %7s\n", "workers", "wall_s", "ideal_s", "ratio");
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const int workers = std::atoi(argv[i]);
        if (workers < 1) {
            std::fprintf(stderr, "usage: bench_cli_scaling [WORKERS...]\n");
            return 2;
        }
        counts.push_back(workers);
    }
    if (counts.empty()) {
        counts = {1, 10};
    }
    bool met = true;
    bool measured_ten = false;
    for (const int workers : counts) {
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
        if (run.exit_code != 0 ||
            cloud.request_count(CloudEndpoint::ProcessDocument) != std::size_t(kFiles)) {
            std::fprintf(stderr, "run with %d workers failed (exit %d):\n%s\n", workers,
                         run.exit_code, qPrintable(run.err));
            return 1;
        }
        const double ideal = kFiles * (kLatencyMs / 1000.0) / workers;
        const double ratio = wall / ideal;
        std::printf("%8d %10.3f %10.3f %7.3f\n", workers, wall, ideal, ratio);
        if (workers == 10) {
            measured_ten = true;
            met = met && ratio <= kTargetRatio;
        }
    }
    if (measured_ten) {
        std::printf("target (ratio <= %.2f with 10 workers): %s\n", kTargetRatio,
                    met ? "met" : "MISSED");
    }
    (void)delete_api_key();
    return 0;
}
