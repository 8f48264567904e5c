#pragma once

#include "utils/errors.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivara {

// Reading Tally's replies: pure functions on the reply text, called by the workers.
// Every reader takes the decoded reply (decode_reply), cleans it with clean_xml itself and
// parses it strictly; invalid XML throws InvalidData("Invalid XML from Tally: {e}").

// Tally answered with an error in place of the data asked for (a header STATUS 0, as in its
// no-company answer, a LINEERROR without the data, or an empty reply): a failed read, never
// an empty list.
class TallyReplyError : public Error {
public:
    using Error::Error;
};

// The reply body as text: by its byte-order mark, else the charset of content_type, else
// UTF-8 when the bytes are valid UTF-8, else ISO-8859-1. A leading U+FEFF is dropped.
[[nodiscard]] QString decode_reply(std::string_view body, std::string_view content_type = {});

// Makes a reply parseable: XML declarations removed and the text trimmed, then decimal
// and hexadecimal character references below 32 (other than tab, line feed and carriage
// return) removed, then the raw control characters U+0000-U+0008, U+000B, U+000C and
// U+000E-U+001F removed. Linear in the text, whatever the length of a reference.
[[nodiscard]] QString clean_xml(const QString& text);

// Tally's amount texts: every character other than digits, "." and "-" is dropped and the
// rest read as a decimal; 0.0 for an empty text or when that reading fails. "1,234.50 Dr"
// gives 1234.5 (the Dr/Cr side is not kept).
[[nodiscard]] double parse_amt(std::string_view text);

// The open company: the NAME attribute (else NAME child) of the first COMPANY inside the
// first DATA. nullopt when DATA or COMPANY is missing.
[[nodiscard]] std::optional<std::string> read_active_company(const QString& reply);

// One ledger of a ledger export, as the cache stores it.
struct LedgerListEntry {
    std::string name;
    std::optional<std::string> parent_group;
    std::optional<double> closing_balance; // credit balances ("Cr") negative
};

struct StockItemListEntry {
    std::string name;
    std::optional<std::string> parent_group;
    std::optional<std::string> units;
    std::optional<double> closing_balance;
    std::optional<double> closing_value;
};

// Every LEDGER (STOCKITEM) element in document order; unnamed ones skipped. A well-formed
// reply without any gives an empty list; an empty reply, a header STATUS 0 or a LINEERROR
// without a COLLECTION throws TallyReplyError.
[[nodiscard]] std::vector<LedgerListEntry> read_ledger_collection(const QString& reply);
[[nodiscard]] std::vector<StockItemListEntry> read_stock_item_collection(const QString& reply);

// One voucher of a register export, as the Tally page shows it.
struct VoucherRegisterRow {
    std::string date;   // DD-MM-YYYY from Tally's YYYYMMDD; other texts unchanged
    std::string party;  // trimmed; "Unknown" when Tally gives none
    std::string vch_no; // voucher number, else reference, trimmed
    std::string amount; // absolute value, "1,234.50"
    std::string narration;
    std::string reference;
    std::string vch_type; // Tally's type name, else the type asked for
    std::string remote_id;
};

// vch_type is the type that was asked for. An empty reply, a header STATUS 0 or a LINEERROR
// without a COLLECTION throws TallyReplyError.
[[nodiscard]] std::vector<VoucherRegisterRow> read_voucher_register(const QString& reply,
                                                                    const std::string& vch_type);

struct BankLedgerRow {
    std::string name;
    std::string parent;
    std::string closing; // as Tally wrote it; "0" when absent
    std::string bank_details;
};

// Every named LEDGER element. An empty reply, a header STATUS 0 or a LINEERROR without any
// LEDGER throws TallyReplyError.
[[nodiscard]] std::vector<BankLedgerRow> read_bank_ledgers(const QString& reply);

// One line of Tally's Ledger Vouchers report.
struct BankLedgerLine {
    std::string date;
    std::string particulars; // never empty
    std::string vch_type;
    std::string debit;
    std::string credit;
};

// The DSPVCH elements directly under the root, one line per DSPVCHDATE; lines without
// particulars are dropped. An empty reply, a header STATUS 0 or a LINEERROR without any
// DSPVCHDATE throws TallyReplyError.
[[nodiscard]] std::vector<BankLedgerLine> read_ledger_vouchers(const QString& reply);

struct LedgerDetails {
    std::string parent;                     // empty when not found
    std::string closing_balance;            // empty when not found
    std::optional<std::string> party_gstin; // only when Tally sent it
};

// The details of the LEDGER whose NAME or REQNAME equals ledger_name in any letter case.
// An empty reply, a header STATUS 0 or a LINEERROR without any LEDGER throws TallyReplyError.
[[nodiscard]] LedgerDetails read_ledger_details(const QString& reply,
                                                const std::string& ledger_name);

// The counts and messages of an import reply. A count is the first element of its name
// anywhere, read as a whole number (0 when absent or empty); a count that is not a whole
// number throws InvalidData.
struct ImportResult {
    long long created = 0;
    long long altered = 0;
    long long errors = 0;
    long long exceptions = 0;
    std::vector<std::string> line_errors;   // every LINEERROR with text, in document order
    std::optional<std::string> status;      // text of the first STATUS
    std::optional<std::string> errors_text; // text of the first ERRORS
    bool status_zero = false;               // the HEADER's STATUS reads 0: Tally refused
};

[[nodiscard]] ImportResult read_import_result(const QString& reply);

// What a LINEERROR says, read in its words outside the name it quotes: in "Ledger 'D'Souza
// Traders' already exists." the name runs from the quotation mark that opens a word to the one
// that closes a word, whatever apostrophes it holds.
enum class LineErrorKind {
    Other,
    MasterExists,  // a ledger, unit or stock item already exists
    VoucherExists, // the voucher itself already exists
};
[[nodiscard]] LineErrorKind classify_line_error(std::string_view line_error);
// The line error without the name it quotes (see LineErrorKind).
[[nodiscard]] std::string line_error_words(std::string_view line_error);

// Success by the counts needs ERRORS 0, CREATED or ALTERED above 0 and no header STATUS 0;
// a line error saying "already exist" is success too.
struct LedgerCreateVerdict {
    bool success = false;
    bool already_exists = false; // success through a line error naming the ledger as existing
    std::string message;         // the failure's text
};

[[nodiscard]] LedgerCreateVerdict judge_ledger_create(const ImportResult& result);

// The outcome of an invoice push, as the push worker reports it.
struct InvoicePushResult {
    bool success = false;
    std::string message;
    bool already_pushed = false; // Tally already holds this voucher
};

// Success when Tally created or altered something (or STATUS is "1") without errors,
// exceptions or line errors. Line errors naming existing masters are no failure when
// they are all that came, Tally created or altered something and the error count is no
// more than them; a line error naming the voucher as existing (and no other) means the
// invoice was pushed before. Only "already exist" excuses a line error: a voucher number
// "already used" is a failure. STATUS 0 without a line error is a failure.
[[nodiscard]] InvoicePushResult judge_invoice_push(const ImportResult& result);

enum class VoucherOutcome { Ok, Duplicate, Error };

struct BankVoucherOutcome {
    VoucherOutcome outcome = VoucherOutcome::Error;
    std::optional<std::string> detail;
};

// Judges the reply to one bank-voucher import (the decoded, uncleaned text). A reply that
// cannot be read is an error unless it names the voucher as already there; a header STATUS 0
// without a line error is an error whatever the counts say.
[[nodiscard]] BankVoucherOutcome interpret_bank_voucher_reply(const QString& reply);

} // namespace scrivara
