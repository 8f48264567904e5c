#pragma once

#include "utils/json_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivara {

// Money is carried in integer paise.

// A double rounded once to the paisa through its shortest decimal form, so 1.005 gives
// 101; not finite gives 0.
[[nodiscard]] std::int64_t paise_from_double(double value);
// A decimal text ("-12.5", ".5", "1234.567") rounded half away from zero to the paisa;
// nullopt when it is not one.
[[nodiscard]] std::optional<std::int64_t> paise_from_decimal(std::string_view text);
// "1234.50", "-0.40", "0.00": two decimals, "." as the point, one sign at most.
[[nodiscard]] std::string format_paise(std::int64_t paise);

// The one reader of the amounts that documents give (statement lines, invoice totals and
// lines), so that every part of the connector takes a text for the same number.
//
// A text is one number with at most one sign, "+" or "-" (white space may follow it), and a
// currency word or sign before or after it ("Rs.", "Rs", "Re.", "Re", "INR", "₹", in any
// letter case), which is no part of the number; a trailing "/-" is allowed. Digits may be
// grouped by "," or by single spaces, in threes ("1,234,567.50", "1 234.50") or in the
// Indian way ("1,23,456"); an exponent form ("12e2") is read without groups. Anything
// else is no number: "500 Cr" and "500 Dr" name a side, which a statement and a ledger
// read the opposite ways, so they are refused rather than guessed. Rounded half away from
// zero to the paisa; nullopt for an empty text, a text that is no number, and amounts of a
// thousand million million rupees or more.
[[nodiscard]] std::optional<std::int64_t> read_amount(std::string_view text);
// A number (rounded once to the paisa) or a text as above; nullopt for anything else,
// null included.
[[nodiscard]] std::optional<std::int64_t> read_amount(const Json& value);
// Null, or a text of white space only: an amount that was not given.
[[nodiscard]] bool blank_amount(const Json& value);

} // namespace scrivara
