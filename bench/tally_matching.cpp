// Ledger matching speed. A 500-line statement (every line a different payee, the worst case for
// the matcher's memory) resolved against 5,000 ledger names: payee token, match and voucher type
// per line, matcher construction included; target at most 0.5 s. Then token-set ratio pairs per
// second on one core over payee-length strings (about 15 to 35 characters, two to four words),
// prepared as the matcher holds them and from raw texts; target at least 3 million prepared.

#include "api/tally/cache.h"
#include "bench_stats.h"
#include "utils/ledger_matcher.h"
#include "utils/voucher_type.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringList>

#include <cstdio>
#include <ctime>
#include <vector>

using namespace scrivara;

namespace {

// Made-up words from syllables, so names share letters the way real ones do.
QStringList vocabulary(QRandomGenerator& rng, int count) {
    // The draws are spliced from 24 syllables, two or three to a word. Two-syllable words number
    // at most 24 x 24 = 576, so a request for 600 can only be met because three-syllable words are
    // drawn too.
    static const char* syllables[] = {"ka", "ra", "ma", "sh", "an", "tri", "ve", "lo",
                                      "de", "pa", "ni", "su", "go", "bha", "ja", "ya",
                                      "ta", "ri", "el", "or", "in", "ex",  "co", "mi"};
    QStringList out;
    while (out.size() < count) {
        QString word;
        const int parts = 2 + rng.bounded(2);
        for (int i = 0; i < parts; ++i)
            word += QString::fromLatin1(syllables[rng.bounded(int(std::size(syllables)))]);
        // Repeats are thrown away and drawn again, so the loop runs until there are count distinct
        // words. A count near the number of possible words would make it crawl, and one above it
        // would never end.
        if (!out.contains(word))
            out.append(word);
    }
    return out;
}

// Joins between min_words and max_words capitalised words and, about half the time, a business
// suffix on top. Words are drawn with replacement, so a name may repeat a word and two calls may
// return the same name.
QString name_from(QRandomGenerator& rng, const QStringList& words, int min_words, int max_words) {
    static const QStringList suffixes = {QStringLiteral("Traders"),     QStringLiteral("Pvt Ltd"),
                                         QStringLiteral("Enterprises"), QStringLiteral("& Co"),
                                         QStringLiteral("Stores"),      QStringLiteral("Agencies")};
    QStringList parts;
    // bounded() excludes its upper end, hence the + 1: for 1 to 3 words it draws 0, 1 or 2 and
    // adds 1.
    const int n = min_words + rng.bounded(max_words - min_words + 1);
    for (int i = 0; i < n; ++i) {
        QString w = words[rng.bounded(int(words.size()))];
        // w is a copy, so the shared vocabulary stays in lower case.
        w[0] = w[0].toUpper();
        parts.append(w);
    }
    // The suffix is not counted in max_words: three words followed by "Pvt Ltd" make five.
    if (rng.bounded(2))
        parts.append(suffixes[rng.bounded(int(suffixes.size()))]);
    return parts.join(QLatin1Char(' '));
}

// CPU time of this thread: the figure for one core whatever else loads the machine.
double thread_cpu_s() {
    // Only the difference between two readings on the same thread means anything. Work handed to
    // another thread would not show up in it.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    // The fixed seed gives every run the same names and lines. All the data comes from this one
    // generator in sequence, so an extra draw anywhere changes everything generated after it.
    QRandomGenerator rng(20240401);
    const QStringList words = vocabulary(rng, 600);

    LedgerSnapshot snapshot;
    snapshot.company_name = QStringLiteral("Bench Co");
    for (int i = 0; i < 5000; ++i)
        snapshot.ledgers.push_back({name_from(rng, words, 1, 3), std::nullopt, std::nullopt});

    std::vector<QString> descriptions;
    std::vector<double> amounts;
    for (int i = 0; i < 500; ++i) {
        // Half the lines name a ledger with a typo or a missing word, half a stranger.
        QString payee = i % 2 ? snapshot.ledgers[std::size_t(rng.bounded(5000))].name
                              : name_from(rng, words, 2, 3);
        if (i % 4 == 1 && payee.size() > 4)
            payee.remove(2, 1);
        // Upper case makes the payee differ in case from the ledger names, and the running numbers
        // make each description unique even where payees repeat.
        descriptions.push_back(
            QStringLiteral("NEFT/HDFC000%1/%2/INV %3").arg(100000 + i).arg(payee.toUpper()).arg(i));
        amounts.push_back(i % 3 ? -1000.0 - i : 2500.0 + i);
    }

    std::vector<double> statement_wall;
    std::vector<double> statement_cpu;
    int matched = 0;
    int receipts = 0;
    std::size_t tokens = 0;
    for (int run = 0; run < repeat; ++run) {
        QElapsedTimer timer;
        timer.start();
        const double cpu = thread_cpu_s();
        // Built anew inside the timed part, so no run profits from tokens the previous matcher
        // remembered.
        LedgerMatcher matcher(snapshot);
        // Reset for each run, so the printed counts describe one pass over the 500 lines and not
        // the sum of all runs.
        matched = 0;
        receipts = 0;
        for (std::size_t i = 0; i < descriptions.size(); ++i) {
            const QString token = extract_payee_token(descriptions[i]);
            if (matcher.match(token))
                ++matched;
            if (classify_voucher_type(descriptions[i], amounts[i]) == BankVoucherType::Receipt)
                ++receipts;
        }
        // Both clocks are read while the matcher is still alive, which keeps its destruction out
        // of the figures.
        statement_wall.push_back(double(timer.nsecsElapsed()) / 1e9);
        statement_cpu.push_back(thread_cpu_s() - cpu);
        tokens = matcher.cache_size();
    }
    std::printf("statement: 500 lines (%zu distinct tokens) x 5000 ledgers, matcher construction "
                "included; %d matched, %d receipts\n",
                tokens, matched, receipts);
    bench::print_target("  wall", statement_wall, "s", 0.5, bench::Bound::AtMost, 3);
    bench::print_spread("  cpu", statement_cpu, "s", 3);

    // Pairs on payee-length strings.
    std::vector<QString> left, right;
    for (int i = 0; i < 2000; ++i) {
        left.push_back(name_from(rng, words, 2, 3).toLower());
        right.push_back(name_from(rng, words, 2, 3).toLower());
    }
    // Only the left texts are measured; the right ones are drawn by the same rule. The letters are
    // all ASCII, so size() equals the number of code points.
    std::size_t chars = 0;
    for (const auto& s : left)
        chars += std::size_t(s.size());
    // The sets are built before any timer starts, so the prepared figure covers the comparison
    // alone.
    std::vector<TokenSet> left_sets(left.begin(), left.end());
    std::vector<TokenSet> right_sets(right.begin(), right.end());

    // Every ratio is added here and the sum is printed at the end, so the compiler cannot drop the
    // calls as unused.
    double sink = 0;
    std::vector<double> prepared_cpu_rate;
    std::vector<double> prepared_wall_rate;
    std::vector<double> raw_cpu_rate;
    for (int run = 0; run < repeat; ++run) {
        const std::size_t prepared_pairs = 6'000'000;
        QElapsedTimer timer;
        timer.start();
        double cpu = thread_cpu_s();
        // 7 shares no factor with 2000, so each block of 2000 steps uses every right text once,
        // and k / 2000 moves the partners on by one per block. Left 0 meets right 0 at k = 0 and
        // right 1 at k = 2000. All 4 million combinations come up before any repeats.
        for (std::size_t k = 0; k < prepared_pairs; ++k)
            sink += token_set_ratio(left_sets[k % 2000], right_sets[(k * 7 + k / 2000) % 2000]);
        const double prepared_s = double(timer.nsecsElapsed()) / 1e9;
        // In millions of pairs per second: 6 million pairs in 2 CPU seconds give 3.0.
        prepared_cpu_rate.push_back(double(prepared_pairs) / (thread_cpu_s() - cpu) / 1e6);
        prepared_wall_rate.push_back(double(prepared_pairs) / prepared_s / 1e6);

        const std::size_t raw_pairs = 1'000'000;
        // Read again so the raw figure does not include the prepared loop. The pairing is the
        // same, cut off after the first million.
        cpu = thread_cpu_s();
        for (std::size_t k = 0; k < raw_pairs; ++k)
            sink += token_set_ratio(left[k % 2000], right[(k * 7 + k / 2000) % 2000]);
        raw_cpu_rate.push_back(double(raw_pairs) / (thread_cpu_s() - cpu) / 1e6);
    }
    std::printf("token_set_ratio, mean length %.1f code points, one core:\n",
                double(chars) / double(left.size()));
    bench::print_target("  prepared word sets, per cpu second", prepared_cpu_rate, "million pairs",
                        3.0, bench::Bound::AtLeast, 2);
    bench::print_spread("  prepared word sets, per wall second", prepared_wall_rate,
                        "million pairs", 2);
    bench::print_spread("  from raw texts, per cpu second", raw_cpu_rate, "million pairs", 2);
    // The sum runs over all repeats, so it can be compared only between runs with the same
    // --repeat.
    std::printf("(checksum %.1f)\n", sink);
    return 0;
}
