// The program's own cost per file with one worker and small files against a fake that
// answers at once. Each repeat runs build/bin/scrivara on 100 and on 1,000 files (fresh
// sandboxes) and takes the difference, so start-up and shut-down drop out:
// - CPU time per added file: user + system time of the child (getrusage of the children,
//   which counts a child once it has been waited for); the main figure, target <= 0.8 ms;
// - wall time per added file beside it, which also holds the fake's own work.
// Run inside tests/with_keyring.sh.

#include "bench_stats.h"
#include "cli_bench_common.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

#include <sys/resource.h>

using namespace scrivara;
using fakes::CliSandbox;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;

namespace {

constexpr int kFewFiles = 100;
constexpr int kManyFiles = 1000;
constexpr double kTargetMs = 0.8;

double children_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Run {
    bool ok = false;
    double cpu_ms = 0;
    double wall_ms = 0;
};

Run run_batch(int files) {
    CliSandbox box;
    FakeCloudService cloud;
    cloud.set_expected_api_key(bench::kBenchKey);
    cloud.set_credits(1000000);
    cloud.set_default_analysis(bench::analysis_by_stem());
    cloud.start();
    box.write_config(bench::cloud_config(cloud, 1));
    bench::write_small_inputs(box, files);

    Run result;
    const double cpu_before = children_cpu_ms();
    QElapsedTimer timer;
    timer.start();
    const fakes::CliRun run = box.run({box.input_dir()}, {}, 600000);
    result.wall_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    result.cpu_ms = children_cpu_ms() - cpu_before;
    result.ok = run.exit_code == 0 &&
                cloud.request_count(CloudEndpoint::ProcessDocument) == std::size_t(files);
    if (!result.ok)
        std::fprintf(stderr, "the run on %d files failed (exit %d):\n%s\n", files, run.exit_code,
                     qPrintable(run.err));
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    QCoreApplication app(argc, argv);
    if (!bench::store_key_in_private_keyring("bench_cli_local_cost")) {
        return 2;
    }
    std::vector<double> cpu_per_file;
    std::vector<double> wall_per_file;
    std::vector<double> cpu_whole_run;
    for (int round = 0; round < repeat; ++round) {
        const Run few = run_batch(kFewFiles);
        const Run many = run_batch(kManyFiles);
        if (!few.ok || !many.ok)
            return 1;
        const double added = kManyFiles - kFewFiles;
        cpu_per_file.push_back((many.cpu_ms - few.cpu_ms) / added);
        wall_per_file.push_back((many.wall_ms - few.wall_ms) / added);
        cpu_whole_run.push_back(many.cpu_ms / kManyFiles);
    }
    std::printf("bench_cli_local_cost: one worker, small files, runs of %d and %d files\n",
                kFewFiles, kManyFiles);
    const bool met = bench::print_target("  program CPU (user + system) per added file",
                                         cpu_per_file, "ms", kTargetMs, bench::Bound::AtMost, 3);
    bench::print_spread("  wall time per added file", wall_per_file, "ms", 3);
    bench::print_spread("  program CPU per file of the 1000-file run, start-up included",
                        cpu_whole_run, "ms", 3);
    (void)delete_api_key();
    return met ? 0 : 1;
}
