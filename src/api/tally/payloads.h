#pragma once

#include "llm/document_analysis.h"
#include "utils/money.h"
#include "utils/json_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivara {

// Request texts for the Tally server. Every builder returns the whole request as UTF-8
// text and does no input or output. Every outside text (names, numbers given as text,
// dates, narrations, the company) passes through xml_escape; fixed words, TDL texts and
// amounts formatted here are written as they are.

// The one escape for text put into a request, in element text and attribute values
// alike: & < > " ' become entities, and characters that XML 1.0 forbids (control
// characters other than tab, line feed and carriage return, U+FFFE, U+FFFF, lone
// surrogates) are dropped, as are bytes that are not UTF-8.
[[nodiscard]] std::string xml_escape(std::string_view text);

// Money is carried in integer paise (utils/money.h); amounts that documents give are read
// by read_amount there.

[[nodiscard]] std::string get_active_company_xml();
[[nodiscard]] std::string get_all_ledgers_xml();
[[nodiscard]] std::string get_all_stock_items_xml();
[[nodiscard]] std::string get_ledger_search_xml(const std::string& search_term);
[[nodiscard]] std::string get_default_ledgers_xml(int limit = 100);
[[nodiscard]] std::string get_ledger_details_xml(const std::string& ledger_name,
                                                 const std::string& company_name = {});
// Register exports: the dates are written as given (escaped), day-month-year from the
// Tally page.
[[nodiscard]] std::string get_payment_export_xml(const std::string& start_date,
                                                 const std::string& end_date,
                                                 const std::string& company_name = {});
[[nodiscard]] std::string get_purchase_export_xml(const std::string& start_date,
                                                  const std::string& end_date,
                                                  const std::string& company_name = {});
[[nodiscard]] std::string get_sales_export_xml(const std::string& start_date,
                                               const std::string& end_date,
                                               const std::string& company_name = {});
[[nodiscard]] std::string get_receipt_export_xml(const std::string& start_date,
                                                 const std::string& end_date,
                                                 const std::string& company_name = {});
[[nodiscard]] std::string get_bank_ledgers_xml(const std::string& company_name = {});
// Dates given as day-month-year ("01-04-2024") are sent as YYYYMMDD; any other text as is.
[[nodiscard]] std::string get_ledger_vouchers_xml(const std::string& ledger_name,
                                                  const std::string& start_date,
                                                  const std::string& end_date,
                                                  const std::string& company_name = {});

// The invoice date rule: "" for an empty text; eight digits as they are; D/M/YYYY or
// D-M-YYYY; D MON YY(YY) with "-", "/" or " " between; otherwise every "-" and "/" removed.
[[nodiscard]] std::string invoice_date_to_tally(const std::string& text);
// "" for an empty date, else the date with every "-" removed.
[[nodiscard]] std::string format_tally_date(const std::string& iso_date);

// One "All Masters" import with the party ledger, its units and stock items, and the
// purchase invoice voucher. voucher_id becomes the voucher's REMOTEID (left out when
// empty), so Tally refuses a second booking of the same invoice. Every written amount is
// rounded once to the paisa and the round-off line is worked out from the rounded
// amounts, so the voucher's amounts add up to exactly zero; every entry keeps Tally's sign
// convention (a debit "Yes" with a negative amount, a credit "No" with a positive one), so a
// negative line or tax is written as a credit. Missing fields take their defaults; an
// amount that is given but is no number (read_amount), a total missing beside lines or
// taxes, and a round-off of more than 1.00 either way throw InvalidArgument with a message
// beginning "The invoice totals do not add up".
[[nodiscard]] std::string get_unified_voucher_xml(const ExtractedFields& data,
                                                  const std::string& voucher_id,
                                                  const std::string& company_name = {});

// The three kinds of bank voucher.
inline constexpr std::string_view kBankVoucherTypes[] = {"Payment", "Receipt", "Contra"};

struct BankVoucherRequest {
    std::string voucher_id;
    std::string voucher_type; // "Payment", "Receipt" or "Contra"
    std::string booking_date; // ISO YYYY-MM-DD
    Json amount;              // signed number, or a text such as "1,234.50" or "-500"
    std::string bank_ledger;
    std::string counterparty_ledger;
    std::string narration;
};

// Reads a bank amount with read_amount. Throws InvalidArgument when it is no number.
[[nodiscard]] std::int64_t bank_amount_paise(const Json& amount);

// One TALLYMESSAGE fragment holding the bank voucher. Throws InvalidArgument with
// "voucher_type must be Payment | Receipt | Contra, got '{type}'" or for an amount that is
// not a number.
[[nodiscard]] std::string get_bank_voucher_xml(const BankVoucherRequest& voucher);

// Wraps fragments in a "Vouchers" import.
[[nodiscard]] std::string get_voucher_envelope(const std::vector<std::string>& fragments,
                                               const std::string& company_name = {});

[[nodiscard]] std::string get_create_ledger_xml(const std::string& name,
                                                const std::string& parent_group,
                                                double opening_balance = 0.0,
                                                bool is_bill_wise = false,
                                                const std::string& company_name = {});

} // namespace scrivara
