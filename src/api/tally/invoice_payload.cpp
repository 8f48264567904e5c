#include "api/tally/payloads.h"

#include "api/tally/payload_writer.h"
#include "utils/errors.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace scrivara {

using namespace payload;

namespace {

// Gives null both for a missing key and for a value that is no object, so lookups can be chained
// without checks. A key holding JSON null counts as present and yields a non-null pointer. The
// pointer leads into the object passed in and must not outlive it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing or non-object group becomes one shared empty object, so every later lookup in it
// simply finds nothing. That object is static because a reference to it is returned.
const Json& map_member(const Json& object, const char* key) {
    static const Json empty = Json::object();
    const Json* value = member(object, key);
    return value && value->is_object() ? *value : empty;
}

// The text of a supplied value: texts as they are, numbers in their usual decimal form.
std::optional<std::string> text_of(const Json* value) {
    // JSON null is treated like a missing key here, so callers fall back to their defaults for
    // both.
    if (!value || value->is_null())
        return std::nullopt;
    // Strings are read directly, since dump() would put quotes around them.
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_number_integer() || value->is_number_unsigned())
        return value->dump();
    if (value->is_number_float())
        return float_repr(value->get<double>());
    if (value->is_boolean())
        return value->get<bool>() ? "True" : "False";
    // What remains is an array or object, given as its JSON text. Even an empty one yields "{}" or
    // "[]", which first_text counts as a value.
    return value->dump();
}

// The first value whose trimmed text is not empty, trimmed; "" when none. A text of
// white space only counts as empty, so a default is never replaced by a blank.
std::string first_text(std::initializer_list<const Json*> values) {
    // The order of the list is the priority: "  " followed by "Acme " gives "Acme". The number 0
    // becomes the text "0" and is therefore taken, not skipped.
    for (const Json* value : values) {
        const auto text = text_of(value);
        if (text && !trim_view(*text).empty())
            return trim(*text);
    }
    return {};
}

// Case and outer spaces do not matter: " Boxes " gives "box". Anything unlisted, or an empty text,
// gives "PC", so the result is one of four fixed words and is never empty.
std::string tally_unit(const std::string& unit) {
    const std::string u = lower_ascii(trim(unit));
    if (u == "box" || u == "boxes")
        return "box";
    if (u == "doz" || u == "dozen" || u == "dozens" || u == "dz")
        return "DOZ";
    if (u == "shr" || u == "share" || u == "shares")
        return "SHR";
    return "PC";
}

const char* const kTotalsDoNotAddUp = "The invoice totals do not add up: ";

// An amount of the invoice: 0 when not given (absent, null or blank), else read_amount; a
// text that is no number refuses the invoice rather than counting as 0.
std::int64_t invoice_amount(const Json* value, const std::string& what) {
    if (!value || blank_amount(*value))
        return 0;
    if (const auto paise = read_amount(*value))
        return *paise;
    const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
    throw InvalidArgument(kTotalsDoNotAddUp + what + " '" + text + "' is not an amount.");
}

// One invoice line, with rate and amount in paise. After read_line_item the name, quantity and
// unit are never empty; an empty hsn or an unset discount means that its tag is left out. The
// quantity stays text because no arithmetic is done on it.
struct LineItem {
    std::string name;
    std::string quantity;
    std::string unit;
    std::int64_t rate = 0;
    std::int64_t amount = 0;
    std::string hsn;
    std::optional<std::string> discount;
};

LineItem read_line_item(const Json& item, std::size_t position) {
    LineItem line;
    const std::string which = " of line " + std::to_string(position);
    line.name = first_text({member(item, "item_name"), member(item, "description")});
    if (line.name.empty())
        line.name = "Item";
    line.quantity = first_text({member(item, "quantity")});
    if (line.quantity.empty())
        line.quantity = "1";
    line.unit = tally_unit(text_of(member(item, "unit")).value_or("PC"));
    line.rate = invoice_amount(member(item, "rate"), "the rate" + which);
    if (const Json* taxable = member(item, "taxable_value"))
        line.amount = invoice_amount(taxable, "the amount" + which);
    else
        line.amount = invoice_amount(member(item, "amount"), "the amount" + which);
    line.hsn = first_text({member(item, "hsn_sac"), member(item, "hsn_code")});
    const Json& discount = map_member(item, "discount");
    const auto discount_value = text_of(member(discount, "value"));
    const Json* discount_type = member(discount, "type");
    if (discount_value && !discount_value->empty() && discount_type && discount_type->is_string() &&
        discount_type->get<std::string>() == "PERCENT")
        line.discount = *discount_value;
    return line;
}

// The nested value when the key is in totals, else the flat key; nullptr when neither.
const Json* total_of(const Json& totals, const Json& data, const char* nested, const char* flat) {
    if (const Json* value = member(totals, nested))
        return value;
    return member(data, flat);
}

// Tax over taxable value in percent, halves to the even neighbour.
std::int64_t whole_rate(std::int64_t tax, std::int64_t taxable) {
    if (taxable == 0)
        return 0;
    // Rounding absorbs the paise lost in the invoice's own tax figures: 1799 over 10000 is 17.99
    // and gives 18.
    const double rate =
        std::nearbyint(static_cast<double>(tax) * 100.0 / static_cast<double>(taxable));
    // Converting a double beyond the range of int64 is undefined behaviour, and a large tax over a
    // taxable value of a few paise could get there. Such a rate becomes 0, which the voucher
    // leaves out.
    if (!std::isfinite(rate) || std::fabs(rate) > 1e15)
        return 0;
    return static_cast<std::int64_t>(rate);
}

// Tally's sign convention: a negative amount is a debit ("Yes"), a positive one a credit
// ("No"). An amount of zero keeps the side the entry stands on.
std::string_view deemed_positive(std::int64_t written, bool debit_side) {
    if (written == 0)
        return debit_side ? "Yes" : "No";
    return written < 0 ? "Yes" : "No";
}

} // namespace

// Gives Tally's YYYYMMDD, reading separated dates day first: "5/7/2025" and "05-Jul-25" both
// become "20250705". The digits are not checked against the calendar. Empty input gives an empty
// text, and the caller decides what stands in for it.
std::string invoice_date_to_tally(const std::string& text) {
    const std::string date = trim(text);
    if (date.empty())
        return {};
    if (date.size() == 8 && all_digits(date))
        return date;
    const auto pad = [](std::string_view digits) {
        return digits.size() == 1 ? "0" + std::string(digits) : std::string(digits);
    };
    // Counting stops at three digits, enough to tell a day of one or two digits from a leading
    // year. The later test against date.size() ensures that there is a separator to read after the
    // day.
    std::size_t day_end = 0;
    while (day_end < date.size() && day_end < 3 && date[day_end] >= '0' && date[day_end] <= '9')
        ++day_end;
    if (day_end >= 1 && day_end <= 2 && day_end < date.size()) {
        const std::string_view day(date.data(), day_end);
        const std::string_view rest = std::string_view(date).substr(day_end + 1);
        const char sep = date[day_end];
        // Day, month and year in digits.
        if (sep == '-' || sep == '/') {
            // The two separators need not be the same. A third one would end up in the year and
            // fail its digit test.
            const auto second = rest.find_first_of("-/");
            if (second != std::string_view::npos) {
                const auto month = rest.substr(0, second);
                const auto year = rest.substr(second + 1);
                if (month.size() <= 2 && all_digits(month) && year.size() == 4 && all_digits(year))
                    return std::string(year) + pad(month) + pad(day);
            }
        }
        // Day, three-letter month, year of two to four digits.
        if ((sep == '-' || sep == '/' || sep == ' ') && rest.size() >= 6) {
            // The minimum of six characters, as in "Jul-25", covers three letters, a separator and
            // two digits, so rest[3] and the substrings stay within the text.
            const std::string month = lower_ascii(rest.substr(0, 3));
            const char sep2 = rest[3];
            const auto year = rest.substr(4);
            const bool letters = std::all_of(month.begin(), month.end(),
                                             [](char c) { return c >= 'a' && c <= 'z'; });
            if (letters && (sep2 == '-' || sep2 == '/' || sep2 == ' ') && year.size() >= 2 &&
                year.size() <= 4 && all_digits(year)) {
                static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr",
                                                               "may", "jun", "jul", "aug",
                                                               "sep", "oct", "nov", "dec"};
                std::string number = "01";
                for (int m = 0; m < 12; ++m)
                    if (kMonths[m] == month)
                        number = pad(std::to_string(m + 1));
                // Two-digit years are placed in the 2000s: "25" becomes "2025".
                const std::string full_year =
                    year.size() == 2 ? "20" + std::string(year) : std::string(year);
                return full_year + number + pad(day);
            }
        }
    }
    // Year-first dates are handled here: "2025-07-05" has too many leading digits for a day and
    // becomes "20250705" by losing its separators. Text in no known form also leaves this way,
    // unchecked.
    std::string stripped;
    for (const char c : date)
        if (c != '-' && c != '/')
            stripped += c;
    return stripped;
}

std::string get_unified_voucher_xml(const ExtractedFields& data, const std::string& voucher_id,
                                    const std::string& company_name) {
    const Json& entities = map_member(data, "entities");
    const Json& primary = map_member(entities, "primary");
    const Json& dates = map_member(data, "dates");
    const Json& identifiers = map_member(data, "identifiers");
    const Json& totals_group = map_member(data, "totals");
    const Json& invoice = map_member(data, "invoice");

    std::string party = first_text({member(data, "vendor_name"), member(primary, "name")});
    if (party.empty())
        party = "Unknown Party";
    const std::string number =
        first_text({member(identifiers, "document_number"), member(data, "invoice_number")});
    const std::string date = invoice_date_to_tally(
        first_text({member(dates, "document_date"), member(data, "invoice_date")}));
    const std::string gstin = first_text(
        {member(primary, "gstin"), member(data, "vendor_gstin"), member(data, "party_gstin")});
    const std::string pan = first_text(
        {member(primary, "pan"), member(data, "vendor_pan"), member(data, "incometax_number")});
    const std::string address = first_text(
        {member(primary, "address"), member(data, "vendor_address"), member(data, "address")});
    const std::string state = first_text({member(primary, "state"), member(data, "vendor_state")});
    const auto country_text = text_of(member(data, "vendor_country"));
    const std::string country = country_text ? trim(*country_text) : "India";
    const std::string pincode = trim(text_of(member(data, "vendor_pincode")).value_or(""));

    const Json* items_json = member(invoice, "line_items");
    if (!items_json || !items_json->is_array() || items_json->empty())
        items_json = member(data, "line_items");
    std::vector<LineItem> items;
    if (items_json && items_json->is_array()) {
        std::size_t position = 0;
        for (const Json& item : *items_json) {
            ++position;
            if (item.is_object())
                items.push_back(read_line_item(item, position));
        }
    }

    const Json* total_value = total_of(totals_group, data, "grand_total", "total_amount");
    const std::int64_t total = invoice_amount(total_value, "the total");
    const std::int64_t cgst =
        invoice_amount(total_of(totals_group, data, "cgst_total", "cgst_amount"), "CGST");
    const std::int64_t sgst =
        invoice_amount(total_of(totals_group, data, "sgst_total", "sgst_amount"), "SGST");
    std::int64_t igst =
        invoice_amount(total_of(totals_group, data, "igst_total", "igst_amount"), "IGST");
    if (igst == 0)
        igst = invoice_amount(member(data, "integrated_tax_amount"), "IGST");
    const std::int64_t taxes = cgst + sgst + igst;
    // Every line is written as an inventory entry, so the taxable value is their sum and
    // the round-off line balances the voucher to the paisa.
    std::int64_t taxable = total - taxes;
    if (!items.empty()) {
        taxable = 0;
        for (const LineItem& item : items)
            taxable += item.amount;
    }
    if ((!total_value || blank_amount(*total_value)) && (!items.empty() || taxes != 0))
        throw InvalidArgument(std::string(kTotalsDoNotAddUp) +
                              "it has lines or taxes but no total.");
    const std::int64_t difference = total - (taxable + taxes);
    // A round-off takes up the paise a printed invoice rounds away; more than a rupee means
    // an amount was misread, and booking it as round-off would hide that.
    constexpr std::int64_t kMostRoundOff = 100;
    if (difference > kMostRoundOff || difference < -kMostRoundOff)
        throw InvalidArgument(std::string(kTotalsDoNotAddUp) + "the total " + format_paise(total) +
                              " differs from the lines and taxes (" +
                              format_paise(taxable + taxes) + ") by " + format_paise(difference) +
                              ", more than the 1.00 a round-off may take.");
    const std::pair<const char*, std::int64_t> rates[] = {
        {"Central Tax", whole_rate(cgst, taxable)},
        {"State Tax", whole_rate(sgst, taxable)},
        {"Integrated Tax", whole_rate(igst, taxable)}};

    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "Import", "Data", "All Masters");
    xml.open("BODY").open("DESC").open("STATICVARIABLES");
    xml.text("SVCURRENTCOMPANY", company_name).raw("SVIMPORTERRORS", "Yes").close().close();
    xml.open("DATA").open("IMPORTDATA");
    xml.open("REQUESTDESC").raw("REPORTNAME", "All Masters").close();
    xml.open("REQUESTDATA");

    const std::string applicable = date.empty() ? "20260101" : date;
    xml.open("TALLYMESSAGE", {{"xmlns:UDF", "TallyUDF"}});
    xml.open("LEDGER", {{"NAME", party}, {"ACTION", "Create"}});
    xml.text("NAME", party);
    xml.open("LEDMAILINGDETAILS").text("APPLICABLEFROM", applicable);
    if (!address.empty())
        xml.open("ADDRESS").text("ADDRESS", address).close();
    if (!state.empty())
        xml.text("STATE", state);
    if (!country.empty())
        xml.text("COUNTRY", country);
    if (!pincode.empty())
        xml.text("PINCODE", pincode);
    xml.close();
    if (!gstin.empty() || !state.empty()) {
        xml.open("LEDGSTREGDETAILS")
            .text("APPLICABLEFROM", applicable)
            .raw("GSTREGISTRATIONTYPE", "Regular");
        if (!state.empty())
            xml.text("STATE", state).text("PLACEOFSUPPLY", state);
        if (!gstin.empty())
            xml.text("GSTIN", gstin);
        xml.close();
    }
    xml.raw("PARENT", "Sundry Creditors");
    if (!gstin.empty())
        xml.text("PARTYGSTIN", gstin);
    if (!pan.empty())
        xml.text("INCOMETAXNUMBER", pan);
    xml.raw("GSTREGISTRATIONTYPE", "Regular").raw("TAXTYPE", "Other");
    if (!state.empty())
        xml.text("PRIORSTATENAME", state);
    if (!country.empty())
        xml.text("COUNTRYOFRESIDENCE", country);
    xml.close().close();

    for (const LineItem& item : items) {
        xml.open("TALLYMESSAGE", {{"xmlns:UDF", "TallyUDF"}});
        xml.open("UNIT", {{"NAME", item.unit}, {"ACTION", "Create"}})
            .text("NAME", item.unit)
            .raw("ISSIMPLEUNIT", "Yes")
            .close()
            .close();
        xml.open("TALLYMESSAGE", {{"xmlns:UDF", "TallyUDF"}});
        xml.open("STOCKITEM", {{"NAME", item.name}, {"ACTION", "Create"}})
            .text("NAME", item.name)
            .text("BASEUNITS", item.unit);
        if (!item.hsn.empty())
            xml.text("GSTHSNNAME", item.hsn);
        xml.open("HSNDETAILS").text("APPLICABLEFROM", date);
        if (!item.hsn.empty())
            xml.text("HSNCODE", item.hsn);
        xml.raw("SRCOFHSNDETAILS", "Specify Details Here").close();
        xml.close().close();
    }

    xml.open("TALLYMESSAGE", {{"xmlns:UDF", "TallyUDF"}});
    xml.open("VOUCHER",
             {{"VCHTYPE", "Purchase"}, {"ACTION", "Create"}, {"OBJVIEW", "Invoice Voucher View"}});
    xml.text("DATE", date).text("REFERENCE", number).raw("VOUCHERTYPENAME", "Purchase");
    if (!voucher_id.empty())
        xml.text("REMOTEID", voucher_id);
    xml.text("PARTYLEDGERNAME", party)
        .text("PARTYNAME", party)
        .raw("PERSISTEDVIEW", "Invoice Voucher View")
        .raw("ISINVOICE", "Yes");
    if (!gstin.empty())
        xml.text("PARTYGSTIN", gstin);
    xml.raw("GSTREGISTRATIONTYPE", "Regular");
    if (!state.empty())
        xml.text("STATENAME", state);
    if (!country.empty())
        xml.text("COUNTRYOFRESIDENCE", country);
    if (!state.empty())
        xml.text("PLACEOFSUPPLY", state);
    if (!address.empty())
        xml.open("ADDRESS").text("ADDRESS", address).close();

    for (const LineItem& item : items) {
        // A purchase line is a debit; a negative one (a discount or a return) a credit.
        const std::string amount = format_paise(-item.amount);
        const std::string_view deemed = deemed_positive(-item.amount, true);
        const std::string quantity = item.quantity + " " + item.unit;
        xml.open("ALLINVENTORYENTRIES.LIST")
            .text("STOCKITEMNAME", item.name)
            .raw("ISDEEMEDPOSITIVE", deemed)
            .raw("RATE", format_paise(item.rate) + "/" + item.unit);
        if (item.discount)
            xml.text("DISCOUNT", *item.discount);
        xml.raw("AMOUNT", amount).text("ACTUALQTY", quantity).text("BILLEDQTY", quantity);
        xml.open("BATCHALLOCATIONS.LIST")
            .raw("GODOWNNAME", "Main Location")
            .raw("BATCHNAME", "Primary Batch")
            .raw("AMOUNT", amount)
            .text("ACTUALQTY", quantity)
            .text("BILLEDQTY", quantity)
            .close();
        xml.open("ACCOUNTINGALLOCATIONS.LIST")
            .raw("LEDGERNAME", "Purchase")
            .raw("ISDEEMEDPOSITIVE", deemed)
            .raw("AMOUNT", amount)
            .close();
        for (const auto& [head, rate] : rates) {
            if (rate <= 0)
                continue;
            xml.open("RATEDETAILS.LIST")
                .raw("GSTRATEDUTYHEAD", head)
                .raw("GSTRATEVALUATIONTYPE", "Based on Value")
                .raw("GSTRATE", std::to_string(rate))
                .close();
        }
        xml.close();
    }

    const auto ledger_entry = [&](std::string_view ledger, std::int64_t written, bool debit_side,
                                  std::string_view party_ledger) {
        xml.open("LEDGERENTRIES.LIST")
            .text("LEDGERNAME", ledger)
            .raw("ISDEEMEDPOSITIVE", deemed_positive(written, debit_side))
            .raw("ISPARTYLEDGER", party_ledger)
            .raw("AMOUNT", format_paise(written));
    };
    ledger_entry(party, total, false, "Yes");
    xml.open("BILLALLOCATIONS.LIST")
        .text("NAME", number)
        .raw("BILLTYPE", "New Ref")
        .raw("AMOUNT", format_paise(total))
        .close()
        .close();
    if (items.empty()) {
        ledger_entry("Purchase", -taxable, true, "No");
        xml.close();
    }
    const std::pair<const char*, std::int64_t> taxes_by_ledger[] = {
        {"CGST", cgst}, {"SGST", sgst}, {"IGST", igst}};
    // Every tax counted in the round-off is written, a negative one as a credit.
    for (const auto& [ledger, tax] : taxes_by_ledger) {
        if (tax == 0)
            continue;
        ledger_entry(ledger, -tax, true, "No");
        xml.close();
    }
    if (difference != 0) {
        ledger_entry("Round Off ( + / - )", -difference, true, "No");
        xml.close();
    }
    return xml.take();
}

} // namespace scrivara
