// Peak resident memory of the program while it hashes, uploads, renames and records one
// 1 GB file (sparse), against a baseline run on a tiny file. The peak is the child's VmHWM
// from /proc/<pid>/status, polled while it runs. Each repeat (--repeat N, five by default)
// runs both; the target is a median difference of at most 64 MB. Run inside
// tests/with_keyring.sh.

#include "bench_stats.h"
#include "cli_bench_common.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

using namespace scrivara;
using fakes::CliSandbox;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;

namespace {

// Runs the program as a child on a tiny and on a 1,073,741,824-byte file, and compares the highest
// memory use of the two. Both runs go through measure(), which builds a new sandbox and fake,
// samples the child while it lives and checks that the upload arrived whole. The API key has to be
// in the keyring before the first run. One failed run ends the benchmark without figures.
constexpr qint64 kBigFile = qint64(1) << 30;

// VmHWM in kB, or -1 when the process is gone.
long long peak_rss_kb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        // A line such as "VmHWM:   40960 kB" loses its six-character label and its padding, and
        // the first field gives 40960.
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    // An exited child that has not been reaped still has a status file, but without memory lines,
    // so it ends here too.
    return -1;
}

struct Measured {
    long long peak_kb = -1;
    double seconds = 0;
    bool ok = false;
};

Measured measure(qint64 size) {
    CliSandbox box;
    FakeCloudService cloud;
    cloud.set_expected_api_key(bench::kBenchKey);
    cloud.start();
    box.write_config(bench::cloud_config(cloud, 1));
    const QString path = box.write_input(QStringLiteral("document.pdf"), "%PDF-1.4 tiny");
    // Growing by truncate leaves a hole that reads as zeros and takes no disk space. Size 0 keeps
    // the 13 bytes just written.
    if (size > 0 && ::truncate(QFile::encodeName(path).constData(), size) != 0) {
        std::fprintf(stderr, "cannot grow %s\n", qPrintable(path));
        return {};
    }

    Measured result;
    QElapsedTimer timer;
    timer.start();
    const std::unique_ptr<QProcess> process = box.start({path});
    const qint64 pid = process->processId();
    // The wait doubles as the sampling pause of 2 ms. VmHWM is a high-water mark, so a peak
    // between two samples still shows in the next one; just growth after the last sample is lost.
    while (!process->waitForFinished(2)) {
        // Taking the maximum keeps the earlier peak when a late sample returns -1.
        result.peak_kb = std::max(result.peak_kb, peak_rss_kb(pid));
        if (timer.elapsed() > 600000) {
            process->kill();
        }
    }
    result.seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const fakes::CliRun run = CliSandbox::finish(*process);
    const auto uploads = cloud.requests(CloudEndpoint::ProcessDocument);
    // A run that skipped or cut short the upload would show a flattering peak, so exactly one
    // upload of the full size is required; 13 is the length of the tiny text.
    result.ok = run.exit_code == 0 && uploads.size() == 1 && !uploads[0].files.empty() &&
                uploads[0].files[0].size == static_cast<std::uint64_t>(std::max<qint64>(size, 13));
    if (!result.ok) {
        std::fprintf(stderr, "run on %lld bytes failed (exit %d):\n%s\n",
                     static_cast<long long>(size), run.exit_code, qPrintable(run.err));
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    QCoreApplication app(argc, argv);
    if (!bench::store_key_in_private_keyring("bench_cli_memory")) {
        return 2;
    }
    std::vector<double> tiny_mb;
    std::vector<double> big_mb;
    std::vector<double> diff_mb;
    std::vector<double> big_s;
    for (int round = 0; round < repeat; ++round) {
        const Measured tiny = measure(0);
        const Measured big = measure(kBigFile);
        if (!tiny.ok || !big.ok) {
            return 1;
        }
        tiny_mb.push_back(static_cast<double>(tiny.peak_kb) / 1024.0);
        big_mb.push_back(static_cast<double>(big.peak_kb) / 1024.0);
        // The difference is taken within a round, so the median is one of differences: 90112 kB
        // against 40960 kB gives 48.0 MB, which meets the target.
        diff_mb.push_back(static_cast<double>(big.peak_kb - tiny.peak_kb) / 1024.0);
        big_s.push_back(big.seconds);
    }
    std::printf("bench_cli_memory: peak resident memory (VmHWM) of the scrivara process\n");
    bench::print_spread("  tiny file", tiny_mb, "MB", 1);
    bench::print_spread("  1 GB file", big_mb, "MB", 1);
    bench::print_spread("  1 GB file, run time", big_s, "s", 2);
    const bool met =
        bench::print_target("  difference", diff_mb, "MB", 64.0, bench::Bound::AtMost, 1);
    (void)delete_api_key();
    return met ? 0 : 1;
}
