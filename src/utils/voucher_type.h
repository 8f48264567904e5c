#pragma once

#include "utils/json_text.h"

#include <QString>

#include <optional>

namespace scrivara {

// The kind of a bank-statement voucher: money out, money in, or a cash transfer.
enum class BankVoucherType { Payment, Receipt, Contra };

// "Payment", "Receipt", "Contra".
[[nodiscard]] QString to_text(BankVoucherType type);
// The type of one of those texts, exactly; nothing for any other text.
[[nodiscard]] std::optional<BankVoucherType> bank_voucher_type_from_text(const QString& text);

// True when the description is not empty and reads as a cash deposit or withdrawal (ATM, CASH
// WDL, BY CASH, SELF, CDM and the like), in any letter case.
[[nodiscard]] bool is_cash_description(const QString& description);

// A statement amount as a number, read by read_amount (utils/money.h) to the paisa: "+ 500",
// "1 234.50", "Rs. 1,180.00". Nothing for anything else.
[[nodiscard]] std::optional<double> read_statement_amount(const Json& amount);

// "Contra" for a cash description; else "Receipt" above zero, "Payment" for zero, below, or an
// amount that cannot be read.
[[nodiscard]] BankVoucherType classify_voucher_type(const QString& description, const Json& amount);

} // namespace scrivara
