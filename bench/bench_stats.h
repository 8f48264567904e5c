#pragma once

// Repeats and figures shared by the benchmarks. Each measurement runs `--repeat N` times
// (5 by default) and is printed as min, median and max; a target is judged on the median and
// printed beside it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Reads "--repeat N" or "--repeat=N" and removes it from argv; `fallback` when absent.
// Exits with 2 on a value that is not a whole number of at least 1.
inline int take_repeat(int& argc, char** argv, int fallback = 5) {
    int repeat = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            value = argv[++i];
        else if (std::strncmp(argv[i], "--repeat=", 9) == 0)
            value = argv[i] + 9;
        else if (std::strcmp(argv[i], "--repeat") == 0)
            value = "";
        if (value == nullptr) {
            argv[out++] = argv[i];
            continue;
        }
        char* end = nullptr;
        const long n = std::strtol(value, &end, 10);
        if (*value == '\0' || *end != '\0' || n < 1 || n > 100000) {
            std::fprintf(stderr, "--repeat needs a whole number of at least 1, not \"%s\"\n",
                         value);
            std::exit(2);
        }
        repeat = static_cast<int>(n);
    }
    argc = out;
    argv[out] = nullptr;
    return repeat;
}

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

// The median of an even count is the mean of the two middle values.
inline Spread spread_of(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    return {values.front(), median, values.back()};
}

inline std::string format_spread(const std::vector<double>& values, const char* unit,
                                 int decimals) {
    const Spread s = spread_of(values);
    char text[256];
    std::snprintf(text, sizeof text, "min %.*f, median %.*f, max %.*f%s%s (%zu runs)", decimals,
                  s.min, decimals, s.median, decimals, s.max, *unit ? " " : "", unit,
                  values.size());
    return text;
}

// "label: min A, median B, max C unit (N runs)"
inline void print_spread(const char* label, const std::vector<double>& values, const char* unit,
                         int decimals = 2) {
    std::printf("%s: %s\n", label, format_spread(values, unit, decimals).c_str());
    std::fflush(stdout);
}

enum class Bound { AtMost, AtLeast };

// The spread, then "target: median <= T unit, met" (or MISSED); true when met.
inline bool print_target(const char* label, const std::vector<double>& values, const char* unit,
                         double target, Bound bound = Bound::AtMost, int decimals = 2) {
    const double median = spread_of(values).median;
    const bool met =
        !values.empty() && (bound == Bound::AtMost ? median <= target : median >= target);
    std::printf("%s: %s; target median %s %g%s%s: %s\n", label,
                format_spread(values, unit, decimals).c_str(),
                bound == Bound::AtMost ? "<=" : ">=", target, *unit ? " " : "", unit,
                met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

} // namespace bench
