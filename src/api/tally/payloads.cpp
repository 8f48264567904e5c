#include "api/tally/payloads.h"

#include "api/tally/payload_writer.h"
#include "utils/errors.h"

#include <algorithm>

namespace scrivara {

using namespace payload;

namespace {

// Surrogates fail here too, but utf8_sequence has already refused them, so for xml_escape this
// test matters for control characters, U+FFFE and U+FFFF.
bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when it is not valid
// UTF-8 (overlong forms and encoded surrogates included).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& out) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and would
    // pass the ASCII test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    // The high bits of the lead byte give the length and the remaining bits start the value. A
    // continuation byte (10xxxxxx) in lead position matches no branch and gives 0.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, so that a sequence cut off at the end of the text is refused
    // instead of read past its end.
    if (i + length > text.size())
        return 0;
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 130 to 0x20AC,
    // the euro sign.
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest value allowed for each length, indexed by length; entries 0 and 1 are padding,
    // since length is 2 to 4 here. C0 AF decodes to 0x2F, which is below 0x80, and is refused as
    // overlong.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    out = value;
    return length;
}

// Common body of the four register exports. The word in kind selects the voucher type ("Sales"
// gives "$$VchTypeSales") and also forms the collection name. It reaches raw() unescaped, so it
// has to be a plain word. The header ID and the collection's NAME both use id and must stay equal,
// because the ID tells Tally which collection to export.
std::string register_export(std::string_view kind, const std::string& start_date,
                            const std::string& end_date, const std::string& company_name) {
    const std::string id = std::string(kind) + " Vouchers";
    const bool payment = kind == "Payment";
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "Export", "Collection", id);
    xml.open("BODY").open("DESC");
    xml.open("STATICVARIABLES").raw("SVEXPORTFORMAT", "XML");
    company_variable(xml, company_name);
    xml.close();
    xml.open("TDL").open("TDLMESSAGE");
    if (kind == "Sales")
        xml.open("COLLECTION", {{"NAME", id},
                                {"ISMODIFY", "No"},
                                {"ISFIXED", "No"},
                                {"ISINITIALIZE", "No"},
                                {"ISOPTION", "No"},
                                {"ISINTERNAL", "No"}});
    else
        xml.open("COLLECTION", {{"NAME", id}});
    xml.raw("TYPE", "Vouchers:VoucherType")
        .raw("CHILDOF", "$$VchType" + std::string(kind))
        .raw("NATIVEMETHOD",
             "Date, VoucherTypeName, VoucherNumber, Partyledgername, Amount, Narration, Reference");
    if (payment)
        xml.raw("NATIVEMETHOD", "AllLedgerEntries.BankAllocations.*");
    // Closing COLLECTION here makes the SYSTEM formula its sibling inside TDLMESSAGE instead of
    // its child.
    xml.raw("FILTERS", "Period Filter").close();
    // The formula goes out through raw(), so its comparison signs are written as entities and the
    // dates are escaped by hand. An XML parser reads &quot; and a plain quotation mark in element
    // text as the same character, so both forms give the same formula.
    const std::string quote = payment ? "&quot;" : "\"";
    const std::string formula = "$Date &gt;= ($$Date:" + quote + xml_escape(start_date) + quote +
                                ") AND $Date &lt;= ($$Date:" + quote + xml_escape(end_date) +
                                quote + ")  ";
    xml.raw("SYSTEM", formula,
            {{"TYPE", "Formulae"},
             {"NAME", "PeriodFilter"},
             {"ISMODIFY", "Yes"},
             {"ISFIXED", "No"},
             {"ISINTERNAL", "No"}});
    return xml.take();
}

// Day-month-year with hyphens becomes YYYYMMDD; anything else passes unchanged.
std::string ledger_vouchers_date(const std::string& date) {
    if (date.find('-') == std::string::npos)
        return date;
    // The parts are views into date, which outlives them, so nothing is copied until the result is
    // joined.
    std::vector<std::string_view> parts;
    std::string_view rest = date;
    while (true) {
        const auto dash = rest.find('-');
        // Storing the part before testing for the end keeps the last one: with no hyphen left,
        // substr(0, npos) takes all the remaining text.
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos)
            break;
        rest.remove_prefix(dash + 1);
    }
    if (parts.size() != 3)
        return date;
    // The parts are joined in reverse, so "01-04-2024" gives "20240401".
    return std::string(parts[2]) + std::string(parts[1]) + std::string(parts[0]);
}

} // namespace

// Walks the text one decoded character at a time, so that a forbidden character is dropped whole
// and a multi-byte one is copied whole. Text that is already escaped gets escaped again ("&amp;"
// becomes "&amp;amp;"), so each value must pass through here once: either by text() or an
// attribute, or by hand before raw().
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence(text, i, c);
        if (length == 0) {
            // Skips a single byte, so decoding picks up again at the next one: in C3 followed by
            // "A" the stray C3 is lost and the "A" is kept.
            ++i;
            continue;
        }
        if (is_xml_char(c)) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.append(text.substr(i, length));
            }
        }
        // Runs for forbidden characters as well; they are dropped by being stepped over with
        // nothing appended.
        i += length;
    }
    return out;
}

// Lists companies through a filter that keeps the one whose name equals the current company
// variable. The FILTER text and the NAME of the SYSTEM formula have to match, since that is how
// the collection finds its formula.
std::string get_active_company_xml() {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "Export", "Collection", "Active Company Only");
    xml.open("BODY").open("DESC").open("TDL").open("TDLMESSAGE");
    xml.open("COLLECTION", {{"NAME", "Active Company Only"}, {"ISINITIALIZE", "Yes"}})
        .raw("TYPE", "Company")
        .raw("FETCH", "Name")
        .raw("FILTER", "ActiveFilter")
        .close();
    xml.raw("SYSTEM", "$Name = ##SVCURRENTCOMPANY",
            {{"TYPE", "Formulae"}, {"NAME", "ActiveFilter"}});
    return xml.take();
}

std::string get_all_ledgers_xml() {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "EXPORT", "COLLECTION", "All Ledgers Cache");
    xml.open("BODY").open("DESC");
    xml.open("STATICVARIABLES").raw("SVEXPORTFORMAT", "$$SysName:XML").close();
    xml.open("TDL").open("TDLMESSAGE").open("COLLECTION", {{"NAME", "All Ledgers Cache"}});
    xml.raw("TYPE", "Ledger");
    for (const char* method : {"Name", "Parent", "ClosingBalance"})
        xml.raw("NATIVEMETHOD", method);
    return xml.take();
}

std::string get_all_stock_items_xml() {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "EXPORT", "COLLECTION", "All Stock Items Cache");
    xml.open("BODY").open("DESC");
    xml.open("STATICVARIABLES").raw("SVEXPORTFORMAT", "$$SysName:XML").close();
    xml.open("TDL").open("TDLMESSAGE").open("COLLECTION", {{"NAME", "All Stock Items Cache"}});
    xml.raw("TYPE", "StockItem");
    for (const char* method : {"Name", "Parent", "BaseUnits", "ClosingBalance", "ClosingValue"})
        xml.raw("NATIVEMETHOD", method);
    return xml.take();
}

// The search runs in Tally as a "Contains" formula on the ledger name, so the term has to survive
// two layers: quoting for the TDL string, then escaping for XML.
std::string get_ledger_search_xml(const std::string& search_term) {
    // The term sits inside a TDL string: one that holds a single quotation mark is
    // quoted with double quotation marks instead; one holding both kinds loses its
    // single quotation marks.
    std::string quote = "'";
    std::string term = search_term;
    if (term.find('\'') != std::string::npos) {
        if (term.find('"') == std::string::npos)
            quote = "\"";
        else
            std::erase(term, '\'');
    }
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "EXPORT", "COLLECTION", "Ledger Collection");
    xml.open("BODY").open("DESC");
    xml.open("STATICVARIABLES").raw("SVEXPORTFORMAT", "$$SysName:XML").close();
    xml.open("TDL").open("TDLMESSAGE");
    xml.open("COLLECTION", {{"NAME", "Ledger Collection"}})
        .raw("TYPE", "Ledger")
        .raw("BELONGSTO", "Yes")
        .raw("NATIVEMETHOD", "Name")
        .raw("FILTERS", "NameFilter")
        .close();
    // Escaping comes after the choice of quotation mark, and the XML parser undoes it before the
    // formula is read. O'Brien is sent as &quot;O&apos;Brien&quot; and is read as "O'Brien".
    xml.raw("SYSTEM", "$Name Contains " + xml_escape(quote) + xml_escape(term) + xml_escape(quote),
            {{"TYPE", "Formulae"}, {"NAME", "NameFilter"}});
    // Closes TDLMESSAGE and TDL, so that FETCHLIST becomes a child of DESC beside TDL.
    xml.close().close();
    xml.open("FETCHLIST");
    for (const char* field : {"Name", "Parent", "ClosingBalance"})
        xml.raw("FETCH", field);
    return xml.take();
}

// Uses the same collection name as the ledger search but caps the result with MAX instead of
// filtering it. The limit is written as given, without a range check.
std::string get_default_ledgers_xml(int limit) {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "EXPORT", "COLLECTION", "Ledger Collection");
    xml.open("BODY").open("DESC");
    xml.open("STATICVARIABLES").raw("SVEXPORTFORMAT", "$$SysName:XML").close();
    xml.open("TDL").open("TDLMESSAGE");
    xml.open("COLLECTION", {{"NAME", "Ledger Collection"}})
        .raw("TYPE", "Ledger")
        .raw("MAX", std::to_string(limit))
        .close();
    xml.close().close();
    xml.open("FETCHLIST");
    for (const char* field : {"Name", "Parent", "ClosingBalance"})
        xml.raw("FETCH", field);
    return xml.take();
}

std::string get_ledger_details_xml(const std::string& ledger_name,
                                   const std::string& company_name) {
    XmlWriter xml;
    xml.open("ENVELOPE");
    // Written out here because header() has no place for SUBTYPE or for an attribute on ID. The
    // ledger name goes through raw() to carry that attribute, so it needs its own xml_escape.
    xml.open("HEADER")
        .raw("VERSION", "1")
        .raw("TALLYREQUEST", "Export")
        .raw("TYPE", "Object")
        .raw("SUBTYPE", "Ledger")
        .raw("ID", xml_escape(ledger_name), {{"TYPE", "Name"}})
        .close();
    xml.open("BODY").open("DESC");
    xml.open("STATICVARIABLES").raw("SVEXPORTFORMAT", "$$SysName:XML");
    company_variable(xml, company_name);
    xml.close();
    xml.open("FETCHLIST");
    for (const char* field : {"Name",
                              "Parent",
                              "Alias",
                              "OpeningBalance",
                              "ClosingBalance",
                              "ADDRESS.LIST",
                              "ADDRESS",
                              "PRIORSTATENAME",
                              "MAILINGNAME",
                              "MAILINGNAME.LIST",
                              "LEDGERPHONE",
                              "LEDGERMOBILE",
                              "LEDGERFAX",
                              "EMAIL",
                              "INCOMETAXNUMBER",
                              "GSTREGISTRATIONTYPE",
                              "PARTYGSTIN",
                              "COUNTRYNAME",
                              "STATENAME",
                              "PINCODE"})
        xml.raw("FETCH", field);
    return xml.take();
}

// The word passed on must stay exactly "Payment": register_export compares it to decide whether to
// ask for bank allocations as well.
std::string get_payment_export_xml(const std::string& start_date, const std::string& end_date,
                                   const std::string& company_name) {
    return register_export("Payment", start_date, end_date, company_name);
}

std::string get_purchase_export_xml(const std::string& start_date, const std::string& end_date,
                                    const std::string& company_name) {
    return register_export("Purchase", start_date, end_date, company_name);
}

// "Sales" is also compared in register_export, where it adds the extra collection attributes.
std::string get_sales_export_xml(const std::string& start_date, const std::string& end_date,
                                 const std::string& company_name) {
    return register_export("Sales", start_date, end_date, company_name);
}

std::string get_receipt_export_xml(const std::string& start_date, const std::string& end_date,
                                   const std::string& company_name) {
    return register_export("Receipt", start_date, end_date, company_name);
}

std::string get_bank_ledgers_xml(const std::string& company_name) {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "Export", "Collection", "BankLedgers");
    xml.open("BODY").open("DESC");
    xml.open("STATICVARIABLES").raw("SVEXPORTFORMAT", "XML");
    company_variable(xml, company_name);
    xml.close();
    xml.open("TDL").open("TDLMESSAGE").open("COLLECTION", {{"NAME", "BankLedgers"}});
    xml.raw("TYPE", "Ledger")
        .raw("CHILDOF", "$$GroupBank")
        .raw("NATIVEMETHOD", "Name, Parent, OpeningBalance, ClosingBalance, IseBankingEnabled, "
                             "Mailing Name, Bank Details");
    return xml.take();
}

// Asks for a "Data" export by name and passes the ledger and the period as static variables, so no
// TDL is sent. Unlike the register exports, it rewrites the dates through ledger_vouchers_date.
std::string get_ledger_vouchers_xml(const std::string& ledger_name, const std::string& start_date,
                                    const std::string& end_date, const std::string& company_name) {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "Export", "Data", "Ledger Vouchers");
    xml.open("BODY").open("DESC").open("STATICVARIABLES");
    xml.raw("SVEXPORTFORMAT", "$$SysName:XML");
    company_variable(xml, company_name);
    xml.text("SVFROMDATE", ledger_vouchers_date(start_date))
        .text("SVTODATE", ledger_vouchers_date(end_date))
        .text("LEDGERNAME", ledger_name);
    return xml.take();
}

// Removes hyphens without reordering or checking anything, so the year must already come first:
// "2024-04-01" gives "20240401".
std::string format_tally_date(const std::string& iso_date) {
    std::string out;
    for (const char c : iso_date)
        if (c != '-')
            out += c;
    return out;
}

std::int64_t bank_amount_paise(const Json& amount) {
    if (const auto paise = read_amount(amount))
        return *paise;
    const std::string text = amount.is_string()   ? amount.get<std::string>()
                             : amount.is_number() ? float_repr(amount.get<double>())
                                                  : amount.dump();
    std::string message = "amount must be a number, got '" + text + "'";
    const std::string side = lower_ascii(trim(text));
    if (side.ends_with("cr") || side.ends_with("dr"))
        message += "; give it signed (above 0 for money into the bank) instead of Dr or Cr";
    throw InvalidArgument(message);
}

// Builds a voucher with two entries of equal size and opposite sign, one for the bank and one for
// the counterparty. The sign of the amount sets the direction for Contra alone; for Payment and
// Receipt the type decides and the sign is dropped.
std::string get_bank_voucher_xml(const BankVoucherRequest& voucher) {
    const std::string& type = voucher.voucher_type;
    if (std::find(std::begin(kBankVoucherTypes), std::end(kBankVoucherTypes), type) ==
        std::end(kBankVoucherTypes))
        throw InvalidArgument("voucher_type must be Payment | Receipt | Contra, got '" + type +
                              "'");
    const std::string date = format_tally_date(voucher.booking_date);
    const std::int64_t signed_amount = bank_amount_paise(voucher.amount);
    // The negation cannot overflow, since bank_amount_paise returns nothing beyond 9.0e18 either
    // way.
    const std::int64_t magnitude = signed_amount < 0 ? -signed_amount : signed_amount;
    const bool contra = type == "Contra";
    // A Contra of 500 brings money into the bank ledger and one of -500 takes it out; a Contra of
    // zero is written as money out.
    const bool money_in = type == "Receipt" || (contra && signed_amount > 0);
    const std::string number = "BNK-" + voucher.voucher_id;

    XmlWriter xml;
    xml.open("TALLYMESSAGE", {{"xmlns:UDF", "TallyUDF"}});
    xml.open("VOUCHER",
             {{"VCHTYPE", type}, {"ACTION", "Create"}, {"OBJVIEW", "Accounting Voucher View"}});
    xml.text("DATE", date)
        .text("VOUCHERTYPENAME", type)
        .text("VOUCHERNUMBER", number)
        .text("REMOTEID", voucher.voucher_id)
        .text("NARRATION", voucher.narration);
    if (!contra)
        xml.text("PARTYLEDGERNAME", voucher.counterparty_ledger);
    xml.raw("CSTFORMISSUETYPE", "")
        .raw("CSTFORMRECVTYPE", "")
        .raw("FBTPAYMENTTYPE", "Default")
        .raw("PERSISTEDVIEW", "Accounting Voucher View");

    // Writes one side of the voucher. A credited entry has a positive amount and "No", a debited
    // one a negative amount and "Yes"; the two must change together. The entry has to close
    // everything it opens, or the second one would be nested inside the first.
    const auto entry = [&](bool bank, bool credited) {
        const std::string_view deemed = credited ? "No" : "Yes";
        const std::string amount = format_paise(credited ? magnitude : -magnitude);
        xml.open("ALLLEDGERENTRIES.LIST")
            .text("LEDGERNAME", bank ? voucher.bank_ledger : voucher.counterparty_ledger)
            .raw("ISDEEMEDPOSITIVE", deemed)
            .raw("ISLASTDEEMEDPOSITIVE", deemed)
            .raw("ISPARTYLEDGER", bank || contra ? "No" : "Yes")
            .raw("AMOUNT", amount);
        // The allocation repeats the entry's own signed amount, so the bank detail agrees with the
        // line that holds it.
        if (bank)
            xml.open("BANKALLOCATIONS.LIST")
                .text("DATE", date)
                .text("INSTRUMENTDATE", date)
                .raw("TRANSACTIONTYPE", "Others")
                .text("NAME", number)
                .raw("STATUS", "0")
                .raw("AMOUNT", amount)
                .close();
        xml.close();
    };
    // The credited entry comes first.
    if (money_in) {
        // For a receipt of 1,234.50 the counterparty gets 1234.50 and the bank -1234.50, which add
        // up to zero. For a payment the roles swap.
        entry(false, true);
        entry(true, false);
    } else {
        entry(true, true);
        entry(false, false);
    }
    return xml.take();
}

// The fragments are inserted as they are, only indented, so each must already be well-formed XML
// such as get_bank_voucher_xml returns. An empty list gives a DATA element with nothing in it.
std::string get_voucher_envelope(const std::vector<std::string>& fragments,
                                 const std::string& company_name) {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "Import", "Data", "Vouchers");
    xml.open("BODY").open("DESC").open("STATICVARIABLES");
    xml.raw("SVEXPORTFORMAT", "$$SysName:XML");
    company_variable(xml, company_name);
    // Closes STATICVARIABLES and DESC, so that DATA sits in BODY beside DESC.
    xml.close().close();
    xml.open("DATA");
    for (const std::string& fragment : fragments)
        xml.block(fragment);
    return xml.take();
}

// Imports a single new ledger. The name is written twice, as an attribute of LEDGER and inside
// NAME.LIST, and the writer escapes both.
std::string get_create_ledger_xml(const std::string& name, const std::string& parent_group,
                                  double opening_balance, bool is_bill_wise,
                                  const std::string& company_name) {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "Import", "Data", "All Masters");
    xml.open("BODY").open("DESC").open("STATICVARIABLES");
    xml.raw("SVEXPORTFORMAT", "$$SysName:XML");
    company_variable(xml, company_name);
    xml.close().close();
    xml.open("DATA").open("TALLYMESSAGE", {{"xmlns:UDF", "TallyUDF"}});
    xml.open("LEDGER", {{"NAME", name}, {"ACTION", "Create"}});
    xml.open("NAME.LIST").text("NAME", name).close();
    // The opening balance keeps its sign and is rounded to the paisa: -250.5 is written as
    // "-250.50", and a value that is not finite as "0.00".
    xml.text("PARENT", parent_group)
        .raw("ISBILLWISEON", is_bill_wise ? "Yes" : "No")
        .raw("OPENINGBALANCE", format_paise(paise_from_double(opening_balance)));
    return xml.take();
}

} // namespace scrivara
