/*
 * Sorts bank-statement lines into voucher kinds by description and amount. classify_voucher_type()
 * looks at the description first, so a cash line is Contra whatever its amount; otherwise the sign
 * of the parsed amount decides. The regular expressions behind both steps are built on a thread's
 * first use and kept for that thread.
 */
#include "utils/voucher_type.h"

#include <QRegularExpression>

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace scrivara {

namespace {

// Compiled once per thread: matching shares no state between threads.
const std::array<QRegularExpression, 9>& cash_patterns() {
    // With Unicode properties, \s also matches a no-break space between CASH and DEP, and \b
    // treats an accented letter beside ATM as part of the word.
    constexpr auto options =
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
    thread_local const std::array<QRegularExpression, 9> patterns = {
        QRegularExpression(QStringLiteral("\\bATM\\b"), options),
        QRegularExpression(QStringLiteral("CASH\\s*W(?:I)?T?H?D?(?:RAW(?:AL)?|RWL|WDL|RW)?"),
                           options),
        QRegularExpression(QStringLiteral("CASH\\s*DEP(?:OSIT)?"), options),
        QRegularExpression(QStringLiteral("\\bBY\\s*CASH\\b"), options),
        QRegularExpression(QStringLiteral("\\bTO\\s*CASH\\b"), options),
        QRegularExpression(QStringLiteral("\\bSELF\\b"), options),
        QRegularExpression(QStringLiteral("\\bCASH\\s*DEPO\\b"), options),
        QRegularExpression(QStringLiteral("\\bCDM\\b"), options),
        QRegularExpression(QStringLiteral("CASH\\s*WD"), options),
    };
    return patterns;
}

} // namespace

QString to_text(BankVoucherType type) {
    switch (type) {
    case BankVoucherType::Payment:
        return QStringLiteral("Payment");
    case BankVoucherType::Receipt:
        return QStringLiteral("Receipt");
    case BankVoucherType::Contra:
        return QStringLiteral("Contra");
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return {};
}

std::optional<BankVoucherType> bank_voucher_type_from_text(const QString& text) {
    // Comparing against to_text() keeps the two directions in step; a new enumerator has to be
    // added to this list too.
    for (auto type : {BankVoucherType::Payment, BankVoucherType::Receipt, BankVoucherType::Contra})
        if (to_text(type) == text)
            return type;
    return std::nullopt;
}

bool is_cash_description(const QString& description) {
    if (description.isEmpty())
        return false;
    for (const auto& pattern : cash_patterns())
        if (pattern.match(description).hasMatch())
            return true;
    return false;
}

std::optional<double> read_statement_amount(const Json& amount) {
    if (amount.is_number())
        return amount.get<double>();
    if (!amount.is_string())
        return std::nullopt;
    // Per thread: matching shares no state between threads.
    thread_local const QRegularExpression decimal(QStringLiteral(
        "\\A[+-]?(?:[0-9]+(?:,[0-9]+)*\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
    QString text = QString::fromStdString(amount.get_ref<const std::string&>()).trimmed();
    // Each comma needs digits on both sides, so "1,,2" is refused, while "12." and ".5" pass.
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    text.remove(QLatin1Char(','));
    // from_chars accepts a leading minus but no plus. " +1,234.50 " has become "+1234.50" by now
    // and is parsed as "1234.50".
    if (text.startsWith(QLatin1Char('+')))
        text.remove(0, 1);
    const std::string ascii = text.toStdString();
    double value = 0;
    const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // Text can fit the pattern and still not fit a double: "1e999" is out of range and gives
    // nothing.
    if (ec != std::errc() || end != ascii.data() + ascii.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

BankVoucherType classify_voucher_type(const QString& description, const Json& amount) {
    if (is_cash_description(description.trimmed()))
        return BankVoucherType::Contra;
    return read_statement_amount(amount).value_or(0.0) > 0 ? BankVoucherType::Receipt
                                                           : BankVoucherType::Payment;
}

} // namespace scrivara
