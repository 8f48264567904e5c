/*
 * Reduces a bank-statement description to its payee words, and finds the ledger or stock-item name
 * closest to a given text. A matcher copies the snapshot's names into an index, which lower-cases
 * each and splits it once into a sorted word set. A lookup goes through the matcher's memory, then
 * scores the text against the names in list order, raising the cutoff as better ones turn up. Each
 * score merges two word sets and measures the leftover words with a bit-parallel LCS. The LCS
 * keeps its work buffers per thread, and they must be zeroed again after each run.
 */
#include "utils/ledger_matcher.h"

#include "api/tally/cache.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>

namespace scrivara {

namespace {

// White space as str.split() sees it, by code point.
constexpr bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// Testing single UTF-16 units is enough: every white-space code point in the list is at most
// 0x3000, so half of a surrogate pair never matches.
bool is_space(QChar c) {
    return is_space(char32_t(c.unicode()));
}

// One element per code point, so a character above U+FFFF counts once in lengths and distances,
// not as two surrogates.
std::u32string to_u32(const QString& text) {
    const QList<uint> ucs4 = text.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

// Built on the first call and shared afterwards. Entries are upper case, so a word has to be
// upper-cased before the lookup.
const QSet<QString>& dropped_words() {
    static const QSet<QString> words = [] {
        QSet<QString> out;
        for (const char* w :
             {// transfer-method and posting words
              "BY", "CR", "DD", "DR", "SI", "TO", "ATM", "BNK", "CHQ", "CMP", "DEP", "ECS", "MPS",
              "PAY", "POS", "REF", "TFR", "TRF", "UPI", "VIA", "WDL", "FROM", "IMPS", "INFT",
              "NEFT", "PAYM", "RTGS", "DEBIT", "DRAWN", "CHEQUE", "CREDIT", "ISSUED", "DEPOSIT",
              "MANDATE", "PAYMENT", "TRANSFER", "WITHDRAWAL",
              // bank codes
              "BOB", "BOI", "FED", "PNB", "RBL", "AUBL", "AXIS", "BARB", "BARC", "BKID", "CBIN",
              "CITI", "CNRB", "DBSS", "DCBL", "FDRL", "HDFC", "HSBC", "ICIC", "IDFB", "IDIB",
              "INDB", "IOBA", "JKBK", "KKBK", "KVBL", "MAHB", "ORBC", "PUNB", "RATN", "SBIN",
              "SCBL", "SIBL", "SYNB", "UBIN", "UTIB", "VIJB", "YESB"})
            out.insert(QString::fromLatin1(w));
        return out;
    }();
    return words;
}

// These characters cut a description even inside a word: "X-RAY" gives "X" and "RAY", and the
// single letter is then dropped for its length.
bool is_section_break(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('-');
}

bool is_edge_punctuation(QChar c) {
    return c == QLatin1Char('.') || c == QLatin1Char(',') || c == QLatin1Char(';') ||
           c == QLatin1Char(':');
}

// Runs of white space give no empty words, and blank text gives an empty list.
QStringList split_space(const QString& text) {
    QStringList out;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        // The end of the text counts as a space, so a word that touches it is closed by the same
        // branch as the others.
        const bool space = i == text.size() || is_space(text[i]);
        if (space && start >= 0) {
            out.append(text.mid(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return out;
}

// Counts a surrogate pair once by skipping its low half.
int code_points(const QString& text) {
    int n = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!text[i].isLowSurrogate())
            ++n;
    return n;
}

// False for empty text, which std::all_of alone would report as true. QChar::isDigit accepts
// decimal digits of other scripts too, not just 0 to 9.
bool all_digits(const QString& text) {
    if (text.isEmpty())
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

// Expects a word already stripped of edge punctuation: "REF:" would not be found among the dropped
// words, "REF" is. The lookup ignores case.
bool keeps_word(const QString& word) {
    if (word.isEmpty() || dropped_words().contains(word.toUpper()))
        return false;
    // Points and commas are taken out for this test only, so an amount such as "1,500.00" is seen
    // as the number 150000 and dropped.
    QString bare = word;
    bare.remove(QLatin1Char('.')).remove(QLatin1Char(','));
    if (all_digits(bare))
        return false;
    const int length = code_points(word);
    if (length <= 2)
        return false;
    const auto digits =
        std::count_if(word.begin(), word.end(), [](QChar c) { return c.isDigit(); });
    // A word survives with at most half of its characters as digits: "AB12" stays (2 * 2 <= 4),
    // while "A123" goes as a reference (3 * 2 > 4).
    return digits * 2 <= length;
}

// ---- bit-parallel LCS ----

// Words of a text, held without copying; small lists stay on the stack.
class Words {
public:
    // Stores only a view, so the text behind the word must outlive this object. The 17th word and
    // later ones go to spill_, where word 16 sits at index 0.
    void push_back(std::u32string_view w) {
        if (size_ < inline_capacity)
            inline_[size_] = {w.data(), w.size()};
        else
            spill_.push_back(w);
        ++size_;
    }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::u32string_view operator[](std::size_t i) const {
        if (i < inline_capacity)
            return {inline_[i].data, inline_[i].size};
        return spill_[i - inline_capacity];
    }
    // Length of the words joined by single spaces.
    [[nodiscard]] std::size_t joined_length() const {
        std::size_t n = size_ ? size_ - 1 : 0;
        for (std::size_t i = 0; i < size_; ++i)
            n += (*this)[i].size();
        return n;
    }
    // Calls fn for each code point of the joined text.
    template <typename Fn> void for_each_char(Fn&& fn) const {
        for (std::size_t i = 0; i < size_; ++i) {
            if (i)
                fn(U' ');
            for (char32_t c : (*this)[i])
                fn(c);
        }
    }

private:
    static constexpr std::size_t inline_capacity = 16;
    // Left uninitialised: only the first size_ entries are ever read.
    struct Span {
        const char32_t* data;
        std::size_t size;
    };
    Span inline_[inline_capacity];
    std::vector<std::u32string_view> spill_;
    std::size_t size_ = 0;
};

// A one-word text as Words.
struct SingleText {
    std::u32string_view text;
    template <typename Fn> void for_each_char(Fn&& fn) const {
        for (char32_t c : text)
            fn(c);
    }
};

// Pattern masks of one text: bit i of mask(c) is set where the text has c at position i.
// Kept per thread and cleared after use, so each call touches only its own characters.
class PatternMasks {
public:
    template <typename Source> void build(const Source& pattern, std::size_t length) {
        // Rounds up to whole 64-bit words: 64 characters need one word, 65 need two.
        words_ = (length + 63) / 64;
        // The table only grows. It relies on the previous reset having left it all zero, since
        // existing entries are not cleared here.
        if (ascii_.size() < 128 * words_)
            ascii_.resize(128 * words_, 0);
        other_.clear();
        other_masks_.clear();
        std::size_t i = 0;
        pattern.for_each_char([&](char32_t c) {
            slot(c)[i / 64] |= std::uint64_t(1) << (i % 64);
            ++i;
        });
    }
    // Clears the ASCII entries of the pattern's own characters and leaves the rest of the table
    // untouched. The non-ASCII lists are emptied by the next build.
    template <typename Source> void reset(const Source& pattern) {
        pattern.for_each_char([&](char32_t c) {
            if (c < 128)
                for (std::size_t w = 0; w < words_; ++w)
                    ascii_[c * words_ + w] = 0;
        });
    }
    // Null means a non-ASCII character that the pattern lacks; an absent ASCII character gives
    // all-zero words instead. Both leave the LCS state as it was.
    [[nodiscard]] const std::uint64_t* mask(char32_t c) const {
        if (c < 128)
            return &ascii_[c * words_];
        for (std::size_t i = 0; i < other_.size(); ++i)
            if (other_[i] == c)
                return &other_masks_[i * words_];
        return nullptr;
    }
    [[nodiscard]] std::size_t words() const { return words_; }

private:
    std::uint64_t* slot(char32_t c) {
        if (c < 128) [[likely]]
            return &ascii_[c * words_];
        return other_slot(c);
    }
    // Finds or adds the masks of a non-ASCII character by linear search. Adding may move
    // other_masks_, so a returned pointer must be used before the next call.
    std::uint64_t* other_slot(char32_t c) {
        for (std::size_t i = 0; i < other_.size(); ++i)
            if (other_[i] == c)
                return &other_masks_[i * words_];
        other_.push_back(c);
        other_masks_.resize(other_masks_.size() + words_, 0);
        return &other_masks_[(other_.size() - 1) * words_];
    }

    std::size_t words_ = 0;
    std::vector<std::uint64_t> ascii_;
    std::vector<char32_t> other_;
    std::vector<std::uint64_t> other_masks_;
};

int popcount(std::uint64_t x) {
    // Without a hardware instruction assumed, a table-free count.
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    // Bit counts are summed in pairs, then in fours, then in bytes; the multiplication adds the
    // eight byte counts into the top byte. The largest total, 64, fits there.
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return int((x * 0x0101010101010101ULL) >> 56);
}

// Hyyro's LCS: S starts all ones; for each character of the text, U = S & M(c) and
// S = (S + U) | (S - U); the LCS is the number of zero bits among the pattern's positions.
// Several words carry the addition from one word into the next.
template <typename Pattern, typename Text>
std::size_t lcs_bit_parallel(const Pattern& pattern, std::size_t pattern_length, const Text& text) {
    if (pattern_length == 0)
        return 0;
    // The buffers keep their capacity between calls, and each thread has its own, so concurrent
    // calls do not share state.
    thread_local PatternMasks masks;
    thread_local std::vector<std::uint64_t> state;
    masks.build(pattern, pattern_length);
    const std::size_t words = masks.words();
    std::size_t lcs = 0;
    if (words == 1) {
        // For pattern "ab" and text "b", the mask is binary 10. In the low four bits S = 1111
        // gives U = 0010, S + U = 0001 and S - U = 1101, so S becomes 1101. Its one zero bit
        // within the pattern means an LCS of 1.
        std::uint64_t s = ~std::uint64_t(0);
        text.for_each_char([&](char32_t c) {
            if (const std::uint64_t* m = masks.mask(c)) {
                const std::uint64_t u = s & *m;
                s = (s + u) | (s - u);
            }
        });
        // A shift by 64 is undefined for a 64-bit value, so a full word gets its mask separately.
        // A length of 3 gives binary 111.
        const std::uint64_t used =
            pattern_length == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << pattern_length) - 1;
        lcs = std::size_t(popcount(~s & used));
    } else {
        state.assign(words, ~std::uint64_t(0));
        text.for_each_char([&](char32_t c) {
            const std::uint64_t* m = masks.mask(c);
            if (!m)
                return;
            // The carry runs from the low word to the high one and starts at zero for each
            // character of the text.
            std::uint64_t carry = 0;
            for (std::size_t w = 0; w < words; ++w) {
                const std::uint64_t s = state[w];
                const std::uint64_t u = s & m[w];
                const std::uint64_t x = s + carry;
                const std::uint64_t carry1 = x < carry;
                const std::uint64_t sum = x + u;
                // An unsigned sum smaller than an operand has wrapped. Both additions cannot wrap
                // at once: if s + carry wraps, x is 0 and sum equals u, so the carry stays 0 or 1.
                carry = carry1 | std::uint64_t(sum < u);
                // The subtraction needs no borrow between words, because every bit of u is also
                // set in s.
                state[w] = sum | (s - u);
            }
        });
        for (std::size_t w = 0; w < words; ++w) {
            // The last word may be partly used: a pattern of 70 characters counts 64 bits in word
            // 0 and 6 in word 1.
            const std::size_t bits = std::min<std::size_t>(64, pattern_length - w * 64);
            const std::uint64_t used =
                bits == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bits) - 1;
            lcs += std::size_t(popcount(~state[w] & used));
        }
    }
    masks.reset(pattern);
    return lcs;
}

// Similarity of a distance over a length sum, one rounding only, so equal ratios compare equal.
double similarity(std::size_t dist, std::size_t lensum) {
    if (lensum == 0)
        return 100.0;
    return 100.0 * double(lensum - dist) / double(lensum);
}

// A score equal to the cutoff is kept.
double cut(double score, double cutoff) {
    return score >= cutoff ? score : 0.0;
}

// Must order words exactly as the sort in TokenSet does, by code point and then shorter first, or
// the merge in token_set_ratio would miss common words.
int compare(std::u32string_view x, std::u32string_view y) {
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

} // namespace

// ---- payee token ----

QString extract_payee_token(const QString& description) {
    if (description.isEmpty())
        return {};
    QStringList kept;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= description.size(); ++i) {
        if (i < description.size() && !is_section_break(description[i]))
            continue;
        const QString section = description.mid(start, i - start);
        start = i + 1;
        for (QString word : split_space(section)) {
            while (!word.isEmpty() && is_edge_punctuation(word.front()))
                word.remove(0, 1);
            while (!word.isEmpty() && is_edge_punctuation(word.back()))
                word.chop(1);
            if (keeps_word(word))
                kept.append(word);
        }
    }
    if (!kept.isEmpty())
        return kept.join(QLatin1Char(' '));
    // With no word kept, the description's own words are returned, section breaks included:
    // "UPI/12345" comes back unchanged.
    return split_space(description).join(QLatin1Char(' '));
}

// ---- similarity ----

TokenSet::TokenSet(const QString& text) : TokenSet(std::u32string_view(to_u32(text))) {}

// The views in words point into the argument and live only during construction; the kept words are
// copied into chars_. "b a b" ends as "ab" with spans (0, 1) and (1, 1).
TokenSet::TokenSet(std::u32string_view text) {
    std::vector<std::u32string_view> words;
    std::size_t start = std::u32string_view::npos;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool space = i == text.size() || is_space(text[i]);
        if (space && start != std::u32string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::u32string_view::npos;
        } else if (!space && start == std::u32string_view::npos) {
            start = i;
        }
    }
    // Sorting brings repeated words together, which std::unique needs to remove them, and sets the
    // order that token_set_ratio merges by.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (const auto& w : words) {
        // The span is added before the characters, so the current size of chars_ is the word's
        // offset. Offsets, unlike pointers, stay valid when chars_ grows or the set is copied.
        spans_.emplace_back(std::uint32_t(chars_.size()), std::uint32_t(w.size()));
        chars_ += w;
    }
}

std::size_t lcs_length(std::u32string_view a, std::u32string_view b) {
    // The shorter text is the pattern: fewer words per step.
    if (a.size() > b.size())
        std::swap(a, b);
    return lcs_bit_parallel(SingleText{a}, a.size(), SingleText{b});
}

// "abcd" and "abxd" have an LCS of 3, so the distance is 8 - 6 = 2 and the score 100 * 6 / 8 = 75.
double indel_ratio(std::u32string_view a, std::u32string_view b, double score_cutoff) {
    const std::size_t lensum = a.size() + b.size();
    const std::size_t dist = lensum - 2 * lcs_length(a, b);
    return cut(similarity(dist, lensum), score_cutoff);
}

// "green stores" against "green traders" shares "green" (5), leaving "stores" (6) and "traders"
// (7) with an LCS of 4. The joined texts have 12 and 13 characters and a distance of 13 - 8 = 5,
// which scores 80. "green" against either text scores about 58.8 and 55.6, so the result is 80.
double token_set_ratio(const TokenSet& a, const TokenSet& b, double score_cutoff) {
    if (score_cutoff > 100 || a.empty() || b.empty())
        return 0;

    // A single pass over both sorted sets splits them into common words and the words left on each
    // side. The views point into a and b, which outlive them.
    Words sect, diff_ab, diff_ba;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto x = a.token(i);
        const auto y = b.token(j);
        const int order = compare(x, y);
        if (order == 0) {
            sect.push_back(x);
            ++i, ++j;
        } else if (order < 0) {
            diff_ab.push_back(x);
            ++i;
        } else {
            diff_ba.push_back(y);
            ++j;
        }
    }
    for (; i < a.size(); ++i)
        diff_ab.push_back(a.token(i));
    for (; j < b.size(); ++j)
        diff_ba.push_back(b.token(j));

    // One word set holds the other.
    if (!sect.empty() && (diff_ab.empty() || diff_ba.empty()))
        return 100;

    const std::size_t sect_len = sect.joined_length();
    const std::size_t ab_len = diff_ab.joined_length();
    const std::size_t ba_len = diff_ba.joined_length();
    // The space after the common words exists only when there are some.
    const std::size_t sep = sect_len ? 1 : 0;
    // t1 = sect + " " + ab and t2 = sect + " " + ba share their start, so their distance is the
    // distance of ab and ba.
    const std::size_t t1_len = sect_len + sep + ab_len;
    const std::size_t t2_len = sect_len + sep + ba_len;

    double result = 0;
    // The distance is at least the length difference: skip the LCS when even that fails.
    const std::size_t least = ab_len > ba_len ? ab_len - ba_len : ba_len - ab_len;
    if (similarity(least, t1_len + t2_len) >= score_cutoff) {
        // The shorter side serves as the pattern, which keeps the number of 64-bit words per step
        // low; the LCS is the same either way.
        const std::size_t lcs = ab_len <= ba_len ? lcs_bit_parallel(diff_ab, ab_len, diff_ba)
                                                 : lcs_bit_parallel(diff_ba, ba_len, diff_ab);
        const std::size_t dist = ab_len + ba_len - 2 * lcs;
        result = cut(similarity(dist, t1_len + t2_len), score_cutoff);
    }
    // With no common words, the comparisons below would set an empty text against each side, so
    // the leftover score stands alone.
    if (!sect_len)
        return result;

    // sect against t1 and t2: only the tail differs.
    const double sect_ab = cut(similarity(sep + ab_len, sect_len + t1_len), score_cutoff);
    const double sect_ba = cut(similarity(sep + ba_len, sect_len + t2_len), score_cutoff);
    return std::max({result, sect_ab, sect_ba});
}

double token_set_ratio(const QString& a, const QString& b, double score_cutoff) {
    return token_set_ratio(TokenSet(a), TokenSet(b), score_cutoff);
}

// ---- matchers ----

namespace detail {

// prepared_[i] belongs to names_[i]. Only the prepared copy is lower-cased, so name() still
// returns the original spelling.
FuzzyNameIndex::FuzzyNameIndex(std::vector<QString> names, double threshold)
    : names_(std::move(names)), threshold_(threshold) {
    prepared_.reserve(names_.size());
    for (const QString& name : names_)
        prepared_.emplace_back(name.toLower());
}

std::optional<std::pair<std::size_t, double>> FuzzyNameIndex::best(const QString& token) const {
    const TokenSet wanted(token.toLower());
    std::optional<std::pair<std::size_t, double>> found;
    for (std::size_t i = 0; i < prepared_.size(); ++i) {
        // Below the best so far cannot win; equal to it does not displace an earlier name.
        const double floor = found ? std::max(threshold_, found->second) : threshold_;
        const double score = token_set_ratio(wanted, prepared_[i], floor);
        // Scores under the floor arrive as 0. With a threshold of 0 even that counts as a find, so
        // the first name is then accepted whatever its score.
        if (score >= threshold_ && (!found || score > found->second)) {
            found = std::pair(i, score);
            // No score exceeds 100, and a later equal one would not replace this name, so the
            // search can stop.
            if (score >= 100)
                break;
        }
    }
    return found;
}

} // namespace detail

namespace {

// Keeps the snapshot's order, which decides ties in the index.
std::vector<QString> ledger_names(const LedgerSnapshot& snapshot) {
    std::vector<QString> out;
    out.reserve(snapshot.ledgers.size());
    for (const auto& ledger : snapshot.ledgers)
        out.push_back(ledger.name);
    return out;
}

std::vector<QString> item_names(const StockItemSnapshot& snapshot) {
    std::vector<QString> out;
    out.reserve(snapshot.items.size());
    for (const auto& item : snapshot.items)
        out.push_back(item.name);
    return out;
}

} // namespace

LedgerMatcher::LedgerMatcher(const LedgerSnapshot& snapshot, double threshold)
    : index_(ledger_names(snapshot), threshold) {}

// The memory is keyed by the token exactly as given, so two spellings that differ only in case are
// scored separately although they get the same result.
std::optional<LedgerMatch> LedgerMatcher::match(const QString& payee_token) {
    if (payee_token.isEmpty())
        return std::nullopt;
    if (const auto it = memory_.find(payee_token); it != memory_.end())
        return it->second;
    std::optional<LedgerMatch> result;
    if (const auto best = index_.best(payee_token))
        result = LedgerMatch{index_.name(best->first), int(std::floor(best->second))};
    memory_.emplace(payee_token, result);
    return result;
}

StockItemMatcher::StockItemMatcher(const StockItemSnapshot& snapshot, double threshold)
    : index_(item_names(snapshot), threshold) {}

// Takes the item name whole, without the word filtering of extract_payee_token; only case, word
// order and repeated words are evened out by the index.
std::optional<StockItemMatch> StockItemMatcher::match(const QString& item_name) {
    if (item_name.isEmpty())
        return std::nullopt;
    if (const auto it = memory_.find(item_name); it != memory_.end())
        return it->second;
    std::optional<StockItemMatch> result;
    if (const auto best = index_.best(item_name))
        result = StockItemMatch{index_.name(best->first), int(std::floor(best->second))};
    // A miss is stored too, so an unmatched name does not scan the whole list again.
    memory_.emplace(item_name, result);
    return result;
}

} // namespace scrivara
