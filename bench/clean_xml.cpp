// Reply cleaning on hostile input. A 64 MiB reply made of "<?xml" openings that never close
// (no ">" anywhere, the worst case for the declaration search), and the same with one ">" at
// its very end, each cleaned with clean_xml; target: each at most 1 s, judged on the median of
// the repeats. A well-formed reply of the same size is timed beside them for comparison.
//
// bench_clean_xml [--repeat N] [--size-mib M]

#include "api/tally/replies.h"
#include "bench_stats.h"

#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace scrivara;

namespace {

QString repeated(const QString& unit, qsizetype size) {
    QString out;
    out.reserve(size + unit.size());
    while (out.size() < size)
        out += unit;
    out.truncate(size);
    return out;
}

using Figures = bench::Spread;

Figures measure(const QString& reply, int repeats, qsizetype& kept) {
    std::vector<double> seconds;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QString cleaned = clean_xml(reply);
        seconds.push_back(double(timer.nsecsElapsed()) / 1e9);
        kept = cleaned.size();
    }
    return bench::spread_of(std::move(seconds));
}

} // namespace

int main(int argc, char** argv) {
    const int repeats = bench::take_repeat(argc, argv);
    long size_mib = 64;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size-mib") == 0 && i + 1 < argc) {
            size_mib = std::max(1L, std::atol(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--repeat N] [--size-mib M]\n", argv[0]);
            return 2;
        }
    }
    const qsizetype size = qsizetype(size_mib) * 1024 * 1024;
    constexpr double target_s = 1.0;

    struct Case {
        const char* name;
        QString reply;
        bool judged;
    };
    QString closed_at_end = repeated(QStringLiteral("<?xml "), size - 1);
    closed_at_end += u'>';
    Case cases[] = {
        {"\"<?xml \" repeated, no \">\"", repeated(QStringLiteral("<?xml "), size), true},
        {"\"<?xml \" repeated, one \">\" at the end", std::move(closed_at_end), true},
        {"well-formed ledger list",
         QStringLiteral("<?xml version=\"1.0\"?>\n<ENVELOPE><COLLECTION>") +
             repeated(QStringLiteral("<LEDGER NAME=\"Acme &#4;Traders\"><PARENT>Sundry "
                                     "Creditors</PARENT></LEDGER>\n"),
                      size - 64) +
             QStringLiteral("</COLLECTION></ENVELOPE>"),
         false},
    };

    std::printf("clean_xml on %ld MiB replies (%d repeats; seconds min / median / max):\n",
                size_mib, repeats);
    bool all_ok = true;
    for (Case& c : cases) {
        qsizetype kept = 0;
        const Figures f = measure(c.reply, repeats, kept);
        const bool ok = f.median <= target_s;
        if (c.judged)
            all_ok = all_ok && ok;
        std::printf("  %-40s %.3f / %.3f / %.3f s, %.0f MiB/s at the median", c.name, f.min,
                    f.median, f.max, double(c.reply.size()) / (1024.0 * 1024.0) / f.median);
        if (c.judged)
            std::printf(" (target median <= %.1f s) %s", target_s, ok ? "ok" : "MISSED");
        std::printf("; %lld characters kept\n", static_cast<long long>(kept));
    }
    std::printf("target %s\n", all_ok ? "met" : "MISSED");
    return 0;
}
