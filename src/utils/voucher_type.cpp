#include "utils/voucher_type.h"

#include "utils/money.h"

#include <QRegularExpression>

#include <array>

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
    if (const auto paise = read_amount(amount))
        return static_cast<double>(*paise) / 100.0;
    return std::nullopt;
}

BankVoucherType classify_voucher_type(const QString& description, const Json& amount) {
    if (is_cash_description(description.trimmed()))
        return BankVoucherType::Contra;
    // The voucher builder reads the amount by the same rule, so the type and the direction
    // it books always agree; an amount it cannot read is never booked.
    return read_statement_amount(amount).value_or(0.0) > 0 ? BankVoucherType::Receipt
                                                           : BankVoucherType::Payment;
}

} // namespace scrivara
