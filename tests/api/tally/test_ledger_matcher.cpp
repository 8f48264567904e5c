/*
 * Checks how bank statement lines find their ledger: a payee token is cut out of the description,
 * scored against ledger names, and the answer is remembered, while a separate classifier picks the
 * voucher type from description and amount. The scoring is tested twice, by rows with hand-worked
 * scores and by random texts compared with slow reference functions in the anonymous namespace.
 * Those references use nothing from the code under test, so keep them plain rather than fast. The
 * test class has no fields, so no case hands data to another.
 */
#include "api/tally/cache.h"
#include "utils/ledger_matcher.h"
#include "utils/voucher_type.h"

#include <QRandomGenerator>
#include <QTest>

using scrivara::BankVoucherType;
using scrivara::Json;
using scrivara::LedgerMatcher;
using scrivara::LedgerSnapshot;

// QTest keeps column values in QVariant, so both types must be declared as metatypes at global
// scope before addColumn and QFETCH use them.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(BankVoucherType)

namespace {

// Fills in names and leaves the two optional fields empty. The list order is kept, which the tie
// cases of ledger_matches rely on.
LedgerSnapshot snapshot_of(const QStringList& names) {
    LedgerSnapshot snapshot;
    for (const QString& name : names)
        snapshot.ledgers.push_back({name, std::nullopt, std::nullopt});
    return snapshot;
}

// Textbook dynamic programming on two rows: row[j] is the LCS of the first i characters of a and
// the first j of b. For "abc" and "abd" the last row is 0 1 2 2, so the result is 2.
std::size_t lcs_by_table(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j)
            row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
        // The finished row becomes prev for the next character. The old one is overwritten from j
        // = 1 on, and its first cell stays 0.
        std::swap(row, prev);
    }
    // The last swap left the finished row in prev, not in row. With an empty a the loop never runs
    // and the zeros of prev give 0.
    return prev[b.size()];
}

// The ratio straight from its definition, on joined texts and the table LCS.
double token_set_by_definition(const QString& a, const QString& b) {
    // Sorting compares code points because QString's own order compares UTF-16 units, which puts
    // characters beyond the BMP before U+E000 to U+FFFF. Removing duplicates keeps the first of
    // each, so the list stays sorted.
    auto words = [](const QString& text) {
        QStringList list = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        std::sort(list.begin(), list.end(),
                  [](const QString& x, const QString& y) { return x.toUcs4() < y.toUcs4(); });
        list.removeDuplicates();
        return list;
    };
    const QStringList wa = words(a), wb = words(b);
    // A side without words scores 0, even when both are empty. This must come before ratio, which
    // gives 100 for two empty texts.
    if (wa.isEmpty() || wb.isEmpty())
        return 0;
    // Both loops walk sorted lists, so sect, ab and ba come out sorted too and the joined texts do
    // not depend on the word order of the input.
    QStringList sect, ab, ba;
    for (const QString& w : wa)
        (wb.contains(w) ? sect : ab).append(w);
    for (const QString& w : wb)
        if (!wa.contains(w))
            ba.append(w);
    // One side's words all occur in the other: "acme traders" against "acme traders pvt ltd"
    // leaves ab empty and gives 100 whatever the extra words are.
    if (!sect.isEmpty() && (ab.isEmpty() || ba.isEmpty()))
        return 100;
    auto u32 = [](const QString& s) {
        const auto ucs4 = s.toUcs4();
        return std::u32string(ucs4.begin(), ucs4.end());
    };
    // Works on code points, so a character beyond the BMP counts once and not as two UTF-16 units.
    auto ratio = [&](const QString& x, const QString& y) {
        const std::u32string ux = u32(x), uy = u32(y);
        const std::size_t lensum = ux.size() + uy.size();
        // Cannot go below zero, since the LCS is at most the length of the shorter text. For "abc"
        // and "abd" it is 6 - 2 * 2 = 2, which gives 100 * 4 / 6 = 66.67.
        const std::size_t dist = lensum - 2 * lcs_by_table(ux, uy);
        return lensum ? 100.0 * double(lensum - dist) / double(lensum) : 100.0;
    };
    const QString t0 = sect.join(QLatin1Char(' '));
    // Without common words there must be no leading space. It would count as a match: " abc"
    // against " abd" would score 100 * 6 / 8 = 75 instead of 66.67.
    const QString sep = t0.isEmpty() ? QString() : QStringLiteral(" ");
    const QString t1 = t0 + sep + ab.join(QLatin1Char(' '));
    const QString t2 = t0 + sep + ba.join(QLatin1Char(' '));
    double best = ratio(t1, t2);
    // An empty t0 has no characters in common with t1 or t2 and could add nothing but zeros, so
    // these two ratios matter just when words are shared.
    if (!t0.isEmpty())
        best = std::max({best, ratio(t0, t1), ratio(t0, t2)});
    return best;
}

} // namespace

// QTest runs the private slots as tests. A slot whose name ends in _data fills the rows for the
// slot of the same name without that ending, which then runs once per row and reads the columns
// with QFETCH.
class TestLedgerMatcher final : public QObject {
    Q_OBJECT

private slots:
    // The rows fix what survives: sections are cut at slashes, backslashes and dashes, noise words
    // and number-like words go, and the rest is joined by single spaces in its original case.
    void payee_tokens_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("token");
        QTest::newRow("noise, bank reference and number dropped")
            << QStringLiteral("NEFT/HDFC0001234/ACME TRADERS PVT LTD/INV 221")
            << QStringLiteral("ACME TRADERS PVT LTD INV");
        // When no word survives, the description itself is the token, with each run of spaces and
        // tabs turned into one space.
        QTest::newRow("only noise and a number comes back whole")
            << QStringLiteral("ATM  WDL\t500") << QStringLiteral("ATM WDL 500");
        // The dot and the @ do not cut a word, so the payment address stays in one piece.
        QTest::newRow("dashes cut sections, case kept")
            << QStringLiteral("  UPI-ravi.kumar@okaxis-Ravi  Kumar-PAYMENT ")
            << QStringLiteral("ravi.kumar@okaxis Ravi Kumar");
        // X1 is half digits, which alone would let it stay (see the A1B2C3 row), so it is dropped
        // for its length like ab. P2A has three characters, one of them a digit, and stays.
        QTest::newRow("edge punctuation, amounts and short words")
            << QStringLiteral("IMPS/P2A/1234,567.00/ab/X1 :Zenith Labs;.")
            << QStringLiteral("P2A Zenith Labs");
        // A1B2C3 has 3 digits in 6 characters and stays, A12B34 has 4 in 6 and goes.
        QTest::newRow("half digits stays, more than half goes")
            << QStringLiteral("A1B2C3 A12B34") << QStringLiteral("A1B2C3");
        // The literal holds two backslashes in a row. The empty section between them must not
        // leave an extra space in the token.
        QTest::newRow("backslashes and noise in lower case")
            << QStringLiteral("Chq 004512 deposit\\\\Kotak") << QStringLiteral("Kotak");
        QTest::newRow("bank codes and punctuation only")
            << QStringLiteral("TO SBIN 12 ..") << QStringLiteral("TO SBIN 12 ..");
        QTest::newRow("empty") << QString() << QString();
        // QString treats null and empty as equal in comparisons, so this row does not tell which
        // of the two comes back.
        QTest::newRow("blank") << QStringLiteral(" \t ") << QString();
    }
    void payee_tokens() {
        QFETCH(QString, description);
        QFETCH(QString, token);
        QCOMPARE(scrivara::extract_payee_token(description), token);
    }

    // Each expected score is worked from the ratio's definition: words split, deduplicated and
    // sorted; sect = common words, ab/ba = each side's other words, t1 = sect+" "+ab,
    // t2 = sect+" "+ba; score = max(r(t1,t2), r(sect,t1), r(sect,t2)) with
    // r(x,y) = 100 * (|x|+|y| - dist) / (|x|+|y|), dist = |x|+|y| - 2*LCS(x,y), lengths in code
    // points.
    void token_set_scores_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<double>("cutoff");
        QTest::addColumn<double>("expected");
        // {acme,traders} is inside {acme,ltd,pvt,traders}.
        QTest::newRow("subset") << QStringLiteral("acme traders")
                                << QStringLiteral("acme traders pvt ltd") << 0.0 << 100.0;
        // Same set after sorting and deduplication.
        QTest::newRow("order and repeats") << QStringLiteral("traders acme acme")
                                           << QStringLiteral("acme  traders") << 0.0 << 100.0;
        // sect "acme"(4), ab "traders"(7), ba "stores"(6): t1 12, t2 11, LCS(traders,stores) =
        // 4 ("tres"), dist 5, r = 100*18/23 = 78.26; r(sect,t1) = 100*8/16 = 50;
        // r(sect,t2) = 100*8/15 = 53.33.
        QTest::newRow("shared word, other words alike")
            << QStringLiteral("acme traders") << QStringLiteral("acme stores") << 0.0
            << 1800.0 / 23;
        // sect "acme"(4), ab "traders"(7), ba "xyz"(3): LCS 0, r(t1,t2) = 100*10/20 = 50;
        // r(sect,t1) = 100*8/16 = 50; r(sect,t2) = 100*8/12 = 66.67 wins.
        QTest::newRow("shared word wins over unlike rest")
            << QStringLiteral("acme traders") << QStringLiteral("acme xyz") << 0.0 << 800.0 / 12;
        // No common word: r(abc,abd) = 100*4/6 = 66.67.
        QTest::newRow("no common word")
            << QStringLiteral("abc") << QStringLiteral("abd") << 0.0 << 400.0 / 6;
        // The pair scores 66.67. Under a cutoff of 70 the result is 0 and not the real score, so
        // callers can read 0 as no match.
        QTest::newRow("below cutoff")
            << QStringLiteral("abc") << QStringLiteral("abd") << 70.0 << 0.0;
        QTest::newRow("above cutoff")
            << QStringLiteral("abc") << QStringLiteral("abd") << 66.0 << 400.0 / 6;
        // "ümit"(4) vs "umit"(4): LCS 3, r = 100*6/8 = 75, exactly the cutoff (bytes would give
        // 9 and 66.67).
        QTest::newRow("code points, score equal to cutoff")
            << QStringLiteral("\u00fcmit") << QStringLiteral("umit") << 75.0 << 75.0;
        // "a😀b"(3) vs "ab"(2): LCS 2, r = 100*4/5 = 80 (UTF-16 units would give 66.67).
        QTest::newRow("character beyond the BMP")
            << QStringLiteral("a\U0001F600b") << QStringLiteral("ab") << 0.0 << 80.0;
        // The opposite of indel_ratio, where two empty texts score 100: a side without words must
        // not look like a perfect match.
        QTest::newRow("empty side") << QString() << QStringLiteral("acme") << 0.0 << 0.0;
        QTest::newRow("blank sides") << QStringLiteral("  ") << QStringLiteral(" ") << 0.0 << 0.0;
        // No lower-casing inside: "Acme" and "acme" are other words; LCS(Acme,acme) = 3,
        // r = 100*6/8 = 75.
        QTest::newRow("case counts")
            << QStringLiteral("Acme") << QStringLiteral("acme") << 0.0 << 75.0;
    }
    void token_set_scores() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(double, cutoff);
        QFETCH(double, expected);
        QCOMPARE(scrivara::token_set_ratio(a, b, cutoff), expected);
        // Swapping the sides swaps ab with ba but leaves the best ratio alone, so each row is
        // checked in both directions. QCOMPARE compares doubles with a small tolerance, which the
        // fractions in the rows need.
        QCOMPARE(scrivara::token_set_ratio(b, a, cutoff), expected);
    }

    // The reference fills a table cell for each pair of characters, while the tested function
    // handles 64 at a time. Errors would show where a carry passes from one word to the next,
    // hence the long random texts.
    void bit_parallel_lcs_agrees_with_table() {
        // With so few characters matches are frequent and the LCS is long enough to test
        // something. The set mixes ASCII, accented, Devanagari and beyond-BMP characters.
        const char32_t alphabet[] = {U'a', U'b',      U'c',      U'd',
                                     U' ', U'\u00e9', U'\u0915', U'\U0001F600'};
        auto* rng = QRandomGenerator::global();
        for (int round = 0; round < 3000; ++round) {
            auto make = [&](int max_len) {
                // bounded leaves out its upper limit, so the + 1 lets the length run from 0 up to
                // max_len, and empty texts occur too.
                std::u32string s(std::size_t(rng->bounded(max_len + 1)), U'a');
                for (auto& c : s)
                    c = alphabet[rng->bounded(int(std::size(alphabet)))];
                return s;
            };
            // Lengths across one, two and three 64-bit words.
            const int max_len = round % 3 == 0 ? 40 : round % 3 == 1 ? 130 : 200;
            const std::u32string a = make(max_len);
            const std::u32string b = make(max_len);
            QCOMPARE(scrivara::lcs_length(a, b), lcs_by_table(a, b));
        }
        // 64 characters fill one word to its last bit. The additional y matches nothing and must
        // leave the count at 64.
        const std::u32string sixty_four(64, U'x');
        QCOMPARE(scrivara::lcs_length(sixty_four, sixty_four + U"y"), std::size_t(64));
        QCOMPARE(scrivara::indel_ratio(U"", U""), 100.0);
    }

    // Compares the full ratio with the version built from its definition, on texts whose words are
    // often shared or repeated.
    void token_set_agrees_with_definition() {
        // The two longest words have 48 characters each, so a text holding both already has 97
        // with the space and needs a second 64-bit word. The others bring in a single letter,
        // accents and a character beyond the BMP.
        const QStringList pool = {
            QStringLiteral("acme"),
            QStringLiteral("traders"),
            QStringLiteral("ltd"),
            QStringLiteral("pvt"),
            QStringLiteral("st\u00f6res"),
            QStringLiteral("\u0915\u092e\u0932"),
            QStringLiteral("a"),
            QStringLiteral("enterprisesandsons"),
            QStringLiteral("x\U0001F600y"),
            QStringLiteral("internationalconsolidatedholdingsandsubsidiaries"),
            QStringLiteral("kumarbrothersgeneralmerchantsandcommissionagents"),
            QStringLiteral("srivenkateswaraagencies")};
        auto* rng = QRandomGenerator::global();
        for (int round = 0; round < 2000; ++round) {
            // Words are drawn with replacement, so repeats happen and test the deduplication. A
            // draw of zero words gives an empty text, for which both versions must return 0.
            auto make = [&] {
                QStringList words;
                // Up to 20 words: the long ones make differences of two and three 64-bit words.
                const int n = rng->bounded(round % 4 == 0 ? 21 : 5);
                for (int i = 0; i < n; ++i)
                    words.append(pool[rng->bounded(int(pool.size()))]);
                return words.join(QLatin1Char(' '));
            };
            const QString a = make();
            const QString b = make();
            QCOMPARE(scrivara::token_set_ratio(a, b), token_set_by_definition(a, b));
        }
    }

    // Tokens here are in lower case and names often are not, yet full scores are expected: the
    // matcher ignores case although token_set_ratio does not.
    void ledger_matches_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("token");
        QTest::addColumn<double>("threshold");
        QTest::addColumn<QString>("name"); // empty for no match
        // Cut down to a whole number, not rounded to the nearest: 76.92 is reported as 76.
        QTest::addColumn<int>("score");
        QTest::newRow("every token word in the name")
            << QStringList{QStringLiteral("Acme Stores"), QStringLiteral("ACME Traders Pvt Ltd")}
            << QStringLiteral("acme traders") << 75.0 << QStringLiteral("ACME Traders Pvt Ltd")
            << 100;
        QTest::newRow("empty snapshot")
            << QStringList{} << QStringLiteral("acme") << 75.0 << QString() << 0;
        // Both names hold both token words and score 100. The second equals the token but for case
        // and still loses, because a later name must score higher to take over.
        QTest::newRow("equal scores: first in list")
            << QStringList{QStringLiteral("Beta Acme Stores"), QStringLiteral("Acme Stores")}
            << QStringLiteral("acme stores") << 75.0 << QStringLiteral("Beta Acme Stores") << 100;
        // Against "abcdefghij"(10): ABCDEFGHXYZ(11) LCS 8 -> 100*16/21 = 76.19;
        // ABCDEFGHIJKLMNOP(16) LCS 10 -> 100*20/26 = 76.92; QABCDEFGHIJRSTUV(16) the same 76.92.
        // Both reported as 76: the unrounded score picks the second, the tie keeps it.
        QTest::newRow("unrounded score decides")
            << QStringList{QStringLiteral("ABCDEFGHXYZ"), QStringLiteral("ABCDEFGHIJKLMNOP"),
                           QStringLiteral("QABCDEFGHIJRSTUV")}
            << QStringLiteral("abcdefghij") << 75.0 << QStringLiteral("ABCDEFGHIJKLMNOP") << 76;
        // abcdefghiwxyzk(14) LCS 9 -> 100*18/24 = 75 exactly.
        QTest::newRow("score equal to threshold passes")
            << QStringList{QStringLiteral("abcdefghiwxyzk")} << QStringLiteral("abcdefghij") << 75.0
            << QStringLiteral("abcdefghiwxyzk") << 75;
        // The pair of the row above, with its score of 75 now half a point short.
        QTest::newRow("just below threshold")
            << QStringList{QStringLiteral("abcdefghiwxyzk")} << QStringLiteral("abcdefghij") << 75.5
            << QString() << 0;
        // acme traders vs Acme Stores: 78.26 (worked above), below a threshold of 80.
        QTest::newRow("stock threshold")
            << QStringList{QStringLiteral("Acme Stores")} << QStringLiteral("acme traders") << 80.0
            << QString() << 0;
    }
    void ledger_matches() {
        QFETCH(QStringList, names);
        QFETCH(QString, token);
        QFETCH(double, threshold);
        QFETCH(QString, name);
        QFETCH(int, score);
        LedgerMatcher matcher(snapshot_of(names), threshold);
        const auto match = matcher.match(token);
        // A row with an empty name expects no match at all, and its score column is then not
        // looked at.
        QCOMPARE(match.has_value(), !name.isEmpty());
        if (match) {
            QCOMPARE(match->name, name);
            QCOMPARE(match->score, score);
            // A match counts as strong from a reported score of 90 upwards.
            QCOMPARE(match->is_strong(), score >= 90);
        }
    }

    // Uses cache_size to show what is remembered: hits and misses both are, an empty token is not.
    void matcher_remembers_tokens() {
        LedgerMatcher matcher(snapshot_of({QStringLiteral("ACME Traders Pvt Ltd")}));
        QVERIFY(!matcher.match(QString()));
        QCOMPARE(matcher.cache_size(), std::size_t(0));
        // Asked twice but stored once. Remembering the miss spares a second pass over the whole
        // ledger list.
        QVERIFY(!matcher.match(QStringLiteral("zzzz")));
        QVERIFY(!matcher.match(QStringLiteral("zzzz")));
        QCOMPARE(matcher.cache_size(), std::size_t(1));
        // The one word lies inside the ledger name, so this is a hit with a score of 100.
        const auto first = matcher.match(QStringLiteral("Acme"));
        QCOMPARE(matcher.match(QStringLiteral("Acme")), first);
        QCOMPARE(matcher.cache_size(), std::size_t(2));
        // Memory is per exact text.
        QCOMPARE(matcher.match(QStringLiteral("ACME")), first);
        QCOMPARE(matcher.cache_size(), std::size_t(3));

        // The stock item matcher follows the same rules with its own memory, which ends up holding
        // one hit and one miss.
        scrivara::StockItemSnapshot items;
        items.items = {{QStringLiteral("Steel Rod 12mm"), {}, {}, {}, {}}};
        scrivara::StockItemMatcher stock(items);
        QCOMPARE(stock.match(QStringLiteral("steel rod"))->name, QStringLiteral("Steel Rod 12mm"));
        QVERIFY(!stock.match(QStringLiteral("copper wire")));
        QCOMPARE(stock.cache_size(), std::size_t(2));
    }

    // Wording comes first: a cash description gives Contra whatever the amount's sign. Otherwise
    // an amount above zero gives Receipt, and zero, negative, absent or unreadable amounts give
    // Payment.
    void voucher_types_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<Json>("amount");
        QTest::addColumn<BankVoucherType>("type");
        const auto contra = BankVoucherType::Contra;
        const auto receipt = BankVoucherType::Receipt;
        const auto payment = BankVoucherType::Payment;
        QTest::newRow("ATM withdrawal, money in")
            << QStringLiteral("ATM WDL 500") << Json(500) << contra;
        QTest::newRow("ATM withdrawal, money out")
            << QStringLiteral("ATM WDL 500") << Json(-500) << contra;
        QTest::newRow("by cash in lower case") << QStringLiteral("by cash") << Json(10) << contra;
        QTest::newRow("self in lower case")
            << QStringLiteral("chq paid to self") << Json(-5) << contra;
        // SELF must stand as a word of its own, so the sign of the amount decides here.
        QTest::newRow("SELFRIDGE is no SELF")
            << QStringLiteral("SELFRIDGE LONDON") << Json(-5) << payment;
        // Unlike SELF, the cash wording also matches at the start of a longer word. The row fixes
        // that result, so a stricter pattern would change behaviour.
        QTest::newRow("CASHWAY reads as a withdrawal")
            << QStringLiteral("CASHWAY STORES") << Json(5) << contra;
        QTest::newRow("cash deposit machine")
            << QStringLiteral("CDM 0042 BRANCH") << Json(100) << contra;
        QTest::newRow("cash deposit without space")
            << QStringLiteral("CASHDEPOSIT") << Json(100) << contra;
        QTest::newRow("to cash") << QStringLiteral("To Cash") << Json("-1") << contra;
        QTest::newRow("text amount above zero")
            << QStringLiteral("NEFT ACME") << Json("250.00") << receipt;
        QTest::newRow("negative text amount")
            << QStringLiteral("NEFT ACME") << Json("-250.00") << payment;
        QTest::newRow("unreadable amount") << QStringLiteral("NEFT ACME") << Json("abc") << payment;
        QTest::newRow("absent amount") << QStringLiteral("NEFT ACME") << Json() << payment;
        QTest::newRow("zero") << QStringLiteral("NEFT ACME") << Json(0) << payment;
        // Groups need not have three digits: the Indian form 1,23,456.50 reads as 123456.5.
        QTest::newRow("digit groups")
            << QStringLiteral("NEFT ACME") << Json("1,23,456.50") << receipt;
        // Spaces around the number are ignored and the exponent is read, giving 1200.
        QTest::newRow("scientific text")
            << QStringLiteral("NEFT ACME") << Json(" 12e2 ") << receipt;
        QTest::newRow("blank description") << QStringLiteral("   ") << Json(5.5) << receipt;
    }
    void voucher_types() {
        QFETCH(QString, description);
        QFETCH(Json, amount);
        QFETCH(BankVoucherType, type);
        QCOMPARE(scrivara::classify_voucher_type(description, amount), type);
    }

    void voucher_type_texts() {
        QCOMPARE(scrivara::to_text(BankVoucherType::Contra), QStringLiteral("Contra"));
        QCOMPARE(scrivara::bank_voucher_type_from_text(QStringLiteral("Receipt")),
                 std::optional(BankVoucherType::Receipt));
        // Reading a type back is exact in case, unlike the description checks.
        QVERIFY(!scrivara::bank_voucher_type_from_text(QStringLiteral("receipt")));
        QVERIFY(!scrivara::is_cash_description(QString()));
        QVERIFY(scrivara::is_cash_description(QStringLiteral("cash wd 200")));
        QCOMPARE(scrivara::read_statement_amount(Json("1,234.50")), std::optional(1234.5));
        // Commas are accepted between digits of the whole part. An empty group, or a comma after
        // the decimal point as in the next check, makes the text unreadable.
        QVERIFY(!scrivara::read_statement_amount(Json("1,,2")));
        QVERIFY(!scrivara::read_statement_amount(Json("12.5,0")));
        // Common number parsers accept "inf", so it has to be refused explicitly. As an amount it
        // would count as above zero.
        QVERIFY(!scrivara::read_statement_amount(Json("inf")));
    }
};

// Provides a main with a QCoreApplication and no GUI. The moc file has to be included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestLedgerMatcher)
#include "test_ledger_matcher.moc"
