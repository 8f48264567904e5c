#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace scrivara {

struct LedgerSnapshot;
struct StockItemSnapshot;

// The payee words of a bank-statement description: transfer-method words, bank codes, numbers,
// references and words of one or two characters are dropped. A description with nothing else
// comes back whole with its white space collapsed; empty only for an empty or blank one.
[[nodiscard]] QString extract_payee_token(const QString& description);

// A text split at white space into its distinct words, sorted by code point; made once per
// text and reused for every comparison.
class TokenSet {
public:
    TokenSet() = default;
    explicit TokenSet(std::u32string_view text);
    explicit TokenSet(const QString& text);

    [[nodiscard]] bool empty() const { return spans_.empty(); }
    [[nodiscard]] std::size_t size() const { return spans_.size(); }
    [[nodiscard]] std::u32string_view token(std::size_t i) const {
        return std::u32string_view(chars_).substr(spans_[i].first, spans_[i].second);
    }

private:
    std::u32string chars_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_; // offset, length
};

// Length of the longest common subsequence, bit-parallel over 64-bit words.
[[nodiscard]] std::size_t lcs_length(std::u32string_view a, std::u32string_view b);

// Normalised Indel similarity in 0..100: 100 * (1 - dist / (len1 + len2)), where
// dist = len1 + len2 - 2 * LCS; 100 for two empty texts. Scores below score_cutoff give 0.
[[nodiscard]] double indel_ratio(std::u32string_view a, std::u32string_view b,
                                 double score_cutoff = 0);

// Token-set similarity in 0..100 of two texts as given (callers lower-case them): 100 when one
// word set holds the other; otherwise the best Indel similarity among the common words, the
// common words with each side's remaining words, and those two with each other. 0 when either
// text has no words, and for scores below score_cutoff.
[[nodiscard]] double token_set_ratio(const TokenSet& a, const TokenSet& b, double score_cutoff = 0);
[[nodiscard]] double token_set_ratio(const QString& a, const QString& b, double score_cutoff = 0);

struct LedgerMatch {
    QString name;  // as the snapshot spells it
    int score = 0; // whole part of the similarity
    [[nodiscard]] bool is_strong() const { return score >= 90; }
    friend bool operator==(const LedgerMatch&, const LedgerMatch&) = default;
};

struct StockItemMatch {
    QString name;
    int score = 0;
    [[nodiscard]] bool is_strong() const { return score >= 90; }
    friend bool operator==(const StockItemMatch&, const StockItemMatch&) = default;
};

namespace detail {

// The names of a list, prepared for matching, with a memory of every token already matched.
class FuzzyNameIndex {
public:
    FuzzyNameIndex(std::vector<QString> names, double threshold);
    // Index and unrounded score of the best name at or above the threshold; the first name
    // in list order wins a tie.
    [[nodiscard]] std::optional<std::pair<std::size_t, double>> best(const QString& token) const;
    [[nodiscard]] const QString& name(std::size_t i) const { return names_[i]; }

private:
    std::vector<QString> names_;
    std::vector<TokenSet> prepared_;
    double threshold_;
};

} // namespace detail

// Finds the cached ledger closest to a payee token. Built for one resolution run: it copies the
// snapshot's names once and never sees later changes. One thread at a time.
class LedgerMatcher {
public:
    explicit LedgerMatcher(const LedgerSnapshot& snapshot, double threshold = 75);
    // Nothing for an empty token or when no name reaches the threshold. Each distinct token is
    // scored once; its result, a miss included, is remembered.
    [[nodiscard]] std::optional<LedgerMatch> match(const QString& payee_token);
    [[nodiscard]] std::size_t cache_size() const { return memory_.size(); }

private:
    detail::FuzzyNameIndex index_;
    std::unordered_map<QString, std::optional<LedgerMatch>> memory_;
};

// LedgerMatcher's twin over stock-item names.
class StockItemMatcher {
public:
    explicit StockItemMatcher(const StockItemSnapshot& snapshot, double threshold = 80);
    [[nodiscard]] std::optional<StockItemMatch> match(const QString& item_name);
    [[nodiscard]] std::size_t cache_size() const { return memory_.size(); }

private:
    detail::FuzzyNameIndex index_;
    std::unordered_map<QString, std::optional<StockItemMatch>> memory_;
};

} // namespace scrivara
