// The memory a Tally reply of 256 MiB costs, straight from Tally and through the loopback relay:
// reading stops at the 64 MiB limit, so neither the requesting process nor the relay holds more
// than the limit. Each round starts a fresh process (and relay), so its peak is its own.
//
//   direct: a child process sends one import request and is refused the reply; its peak
//           resident size comes from the system (wait4) once it has ended.
//   relay:  a fresh relay child forwards one request; its peak resident size is read from
//           /proc while it still runs, after the refusal.
// Both are measured for a reply that announces its length and for a chunked one.
// Target: peak under 100 MB (judged on the median round).
//
//   bench_tally_reply_memory [--repeat N]   (N rounds, 5 by default)

#include "api/http_client.h"
#include "api/tally/client.h"
#include "api/tally/server.h"
#include "bench_stats.h"
#include "fakes/huge_reply_server.h"
#include "utils/errors.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

using namespace scrivara;

namespace {

constexpr std::uint64_t kReplyBytes = 256ull * 1024 * 1024;
constexpr double kTargetMb = 100.0;

const std::string import_request =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data</TYPE>"
    "<ID>Vouchers</ID></HEADER><BODY><DATA/></BODY></ENVELOPE>";

using bench::Spread;

Spread spread(std::vector<double> values) {
    return bench::spread_of(std::move(values));
}

// The child's side of a direct round: 0 when the reply was refused with the limit's text.
int run_direct_child(const std::string& url) {
    try {
        static_cast<void>(
            tally::_request_with_fallback(url, import_request, {{"Content-Type", "text/xml"}}, 30));
        std::fprintf(stderr, "the reply was read whole\n");
        return 3;
    } catch (const InvalidData& error) {
        return std::string(error.what()).find("larger than 64 MiB") != std::string::npos ? 0 : 4;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "direct request failed: %s\n", error.what());
        return 5;
    }
}

// Peak resident size of a direct round's child, in MB; negative on failure.
double direct_peak_mb(const std::string& url) {
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    std::vector<char*> args = {const_cast<char*>(self.c_str()), const_cast<char*>("--direct-child"),
                               const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "direct child ended with status %d\n", status);
        return -1;
    }
    return usage.ru_maxrss * 1024.0 / 1e6;
}

// VmHWM of a running process, in MB.
double process_peak_mb(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) * 1024.0 / 1e6;
        }
    }
    return -1;
}

// Peak resident size of a fresh relay forwarding one request, in MB; negative on failure.
double relay_peak_mb(const std::string& url) {
    tally::LocalProxy::stop_all();
    const auto relay = tally::LocalProxy::get(url);
    HttpRequest request;
    request.method = "POST";
    request.url = relay->url();
    request.body = import_request;
    request.headers = {{"Content-Type", "text/xml"}};
    request.timeout = std::chrono::seconds(30);
    request.bypass_proxy = true;
    const HttpResponse answer = http_perform(request);
    if (answer.status != 502 || answer.body != "Tally reply is larger than 64 MiB") {
        std::fprintf(stderr, "relay answered %ld: %s\n", answer.status, answer.body.c_str());
        return -1;
    }
    const double peak = process_peak_mb(relay->pid());
    relay->stop();
    return peak;
}

void print_row(const char* label, const std::vector<double>& values) {
    const Spread s = spread(values);
    std::printf("  %-44s min %7.1f  median %7.1f  max %7.1f MB (target < %.0f MB) %s\n", label,
                s.min, s.median, s.max, kTargetMb, s.median < kTargetMb ? "OK" : "OVER TARGET");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    if (argc == 3 && std::strcmp(argv[1], "--direct-child") == 0) {
        return run_direct_child(argv[2]);
    }
    const int rounds = bench::take_repeat(argc, argv);
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--repeat N]\n", argv[0]);
        return 2;
    }
    http_global_init();

    std::printf("peak resident size for one Tally reply of 256 MiB (limit 64 MiB), %d rounds\n",
                rounds);
    bool over = false;
    for (const auto framing : {fakes::HugeReplyServer::Framing::ContentLength,
                               fakes::HugeReplyServer::Framing::Chunked}) {
        const char* name =
            framing == fakes::HugeReplyServer::Framing::Chunked ? "chunked" : "announced length";
        std::vector<double> direct, relayed;
        for (int round = 0; round < rounds; ++round) {
            fakes::HugeReplyServer tally(kReplyBytes, framing);
            const double d = direct_peak_mb(tally.url());
            const double r = relay_peak_mb(tally.url());
            if (d < 0 || r < 0) {
                return 1;
            }
            direct.push_back(d);
            relayed.push_back(r);
        }
        const std::string direct_label = std::string("direct, ") + name + ", requesting process";
        const std::string relay_label = std::string("relayed, ") + name + ", relay process";
        print_row(direct_label.c_str(), direct);
        print_row(relay_label.c_str(), relayed);
        over = over || spread(direct).median >= kTargetMb || spread(relayed).median >= kTargetMb;
    }
    tally::LocalProxy::stop_all();
    return over ? 2 : 0;
}
