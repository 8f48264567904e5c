// The program's own work per file (hashing, credit check, catalogue, naming, clash test,
// move, database) with one worker, 1,000 small files and a fake that answers at once.
// Measured from the fake's time stamps: from the end of one file's upload answer to the start
// of the next file's upload, less the time the fake itself spent on the credit check in
// between. Prints median and p90; the target is a median of at most 3 ms.
// Run inside tests/with_keyring.sh.

#include "cli_bench_common.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>

using namespace scrivara;
using fakes::CliSandbox;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;
using fakes::RecordedRequest;

namespace {

constexpr int kFiles = 1000;

double ms_between(std::chrono::system_clock::time_point from,
                  std::chrono::system_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!bench::store_key_in_private_keyring("bench_cli_local_cost")) {
        return 2;
    }
    CliSandbox box;
    FakeCloudService cloud;
    cloud.set_expected_api_key(bench::kBenchKey);
    cloud.set_credits(1000000);
    cloud.set_default_analysis(bench::analysis_by_stem());
    cloud.start();
    box.write_config(bench::cloud_config(cloud, 1));
    bench::write_small_inputs(box, kFiles);

    QElapsedTimer timer;
    timer.start();
    const fakes::CliRun run = box.run({box.input_dir()}, {}, 600000);
    const double wall = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const std::vector<RecordedRequest> uploads = cloud.requests(CloudEndpoint::ProcessDocument);
    const std::vector<RecordedRequest> quotas = cloud.requests(CloudEndpoint::QuotaCheck);
    if (run.exit_code != 0 || uploads.size() != std::size_t(kFiles) ||
        quotas.size() != std::size_t(kFiles)) {
        std::fprintf(stderr, "the run failed (exit %d):\n%s\n", run.exit_code, qPrintable(run.err));
        return 1;
    }

    // One worker: the requests alternate quota-check, process-document, file by file.
    std::vector<double> own_ms;
    std::vector<double> service_ms;
    for (std::size_t i = 1; i < uploads.size(); ++i) {
        const RecordedRequest& quota = quotas[i];
        const double gap = ms_between(uploads[i - 1].finished_at, uploads[i].started_at);
        own_ms.push_back(gap - ms_between(quota.started_at, quota.finished_at));
        service_ms.push_back(ms_between(uploads[i].started_at, uploads[i].finished_at));
    }
    const double median = bench::percentile(own_ms, 0.5);
    std::printf("bench_cli_local_cost: %d files, one worker, wall %.3f s (%.2f ms per file "
                "including start-up and uploads)\n",
                kFiles, wall, wall * 1000.0 / kFiles);
    std::printf("program's own time per file: median %.3f ms, p90 %.3f ms, max %.3f ms\n", median,
                bench::percentile(own_ms, 0.9), bench::percentile(own_ms, 1.0));
    std::printf("fake's upload service time per file: median %.3f ms\n",
                bench::percentile(service_ms, 0.5));
    std::printf("target (median <= 3 ms): %s\n", median <= 3.0 ? "met" : "MISSED");
    (void)delete_api_key();
    return 0;
}
