// What the loopback relay costs: its start-up time, and the time it adds to one request
// against the fake Tally server answering at once, next to the same request sent directly.
// Each repeat (--repeat N, five by default) is a round of 100 requests each way, interleaved,
// whose medians and means are the round's figures.

#include "api/http_client.h"
#include "api/tally/client.h"
#include "api/tally/server.h"
#include "bench_stats.h"
#include "fakes/fake_tally_server.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace scrivara;
using Clock = std::chrono::steady_clock;

namespace {

// Both paths send this same body, so a direct and a relayed request differ only in their URL.
const std::string body =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
    "<TYPE>Collection</TYPE><ID>All Ledgers Cache</ID></HEADER><BODY><DESC><STATICVARIABLES>"
    "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES></DESC></BODY></ENVELOPE>";

// The steady clock does not jump when the system time is adjusted, and the double keeps fractions
// of a millisecond.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because sorting would reorder the caller's samples. With an even count it returns
// the upper of the two middle values: of 100 samples, the 51st smallest. The list must not be
// empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Unlike the median, this moves when a few requests are slow. It also needs at least one value,
// since it divides by the count.
double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    return sum / static_cast<double>(values.size());
}

// Per-request times of POSTs to url, after a few unmeasured ones.
std::vector<double> time_requests(const std::string& url, int count,
                                  std::size_t* reply_bytes = nullptr) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "text/xml"}};
    request.body = body;
    request.timeout = std::chrono::seconds(10);
    request.bypass_proxy = true;
    std::vector<double> times;
    // Rounds -5 to -1 are sent but not recorded, so a count of 100 means 105 requests and 100
    // samples.
    for (int i = -5; i < count; ++i) {
        const auto start = Clock::now();
        const HttpResponse response = http_perform(request);
        // Any other status ends the whole benchmark, warm-up requests included, because the time
        // of an error reply would distort the figures.
        if (response.status != 200) {
            std::fprintf(stderr, "status %ld\n", response.status);
            std::exit(1);
        }
        if (i >= 0) {
            times.push_back(ms_since(start));
        }
        // Overwritten by each reply, so the caller is left with the size of the last one.
        if (reply_bytes != nullptr) {
            *reply_bytes = response.body.size();
        }
    }
    return times;
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(
        QStringLiteral("scrivara.*.debug=false\nscrivara.*.info=false"));
    http_global_init();
    const int kStarts = repeat;
    // Divided by 5 wherever it is used, which gives 100 measured requests per path and round. The
    // total is 500 per path only with five repeats; --repeat 8 makes it 800.
    constexpr int kRequests = 500;

    fakes::FakeTallyServer fake;
    std::vector<fakes::FakeTallyServer::Ledger> ledgers;
    for (int i = 0; i < 200; ++i) {
        ledgers.push_back({"Ledger " + std::to_string(i), "Sundry Creditors", "1,000.00 Dr", ""});
    }
    fake.set_ledgers(ledgers);
    fake.start();

    std::vector<double> starts;
    for (int i = 0; i < kStarts; ++i) {
        const auto start = Clock::now();
        const auto relay = tally::LocalProxy::get(fake.url());
        // The sample is taken before stop(), so shutting down is not counted as start-up time.
        // Stopping here also keeps one relay from running on into the next start.
        starts.push_back(ms_since(start));
        relay->stop();
    }
    // This start is not sampled; the one relay serves all the rounds below.
    const auto relay = tally::LocalProxy::get(fake.url());

    // Interleaved rounds, so a change in machine load touches both paths alike.
    std::vector<double> direct_median;
    std::vector<double> relayed_median;
    std::vector<double> added_median;
    std::vector<double> added_mean;
    std::size_t reply_bytes = 0;
    for (int round = 0; round < repeat; ++round) {
        const auto d = time_requests(fake.url(), kRequests / 5, &reply_bytes);
        const auto r = time_requests(relay->url(), kRequests / 5);
        direct_median.push_back(median(d));
        relayed_median.push_back(median(r));
        // A difference between two medians, not a median of differences, as the requests are not
        // paired: 0.9 ms relayed and 0.4 ms direct give 0.5 ms added. Noise can make it negative.
        added_median.push_back(median(r) - median(d));
        added_mean.push_back(mean(r) - mean(d));
    }
    tally::LocalProxy::stop_all();

    bool met = bench::print_target("relay start", starts, "ms", 500, bench::Bound::AtMost, 1);
    std::printf("per round of %d requests each way (%zu-byte reply):\n", kRequests / 5,
                reply_bytes);
    bench::print_spread("  direct request, round median", direct_median, "ms", 3);
    bench::print_spread("  through the relay, round median", relayed_median, "ms", 3);
    bench::print_spread("  added by the relay, round median", added_median, "ms", 3);
    // The call stands before && met so that this row is printed even when the start-up target was
    // missed.
    met = bench::print_target("  added by the relay, round mean", added_mean, "ms", 5,
                              bench::Bound::AtMost, 3) &&
          met;
    // The exit status is 0 only if both targets were met, which lets a script judge the run.
    return met ? 0 : 1;
}
