#include "api/tally/payloads.h"

#include "utils/errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace scrivara {

namespace {

// --- Text ------------------------------------------------------------------------

bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when it is not valid
// UTF-8 (overlong forms and encoded surrogates included).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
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
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    out = value;
    return length;
}

std::string_view trim_view(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// --- Writing ---------------------------------------------------------------------

using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes one element per line, indented two spaces a level. Texts handed to text() and
// attribute values are escaped here; raw() takes text that is already XML.
class XmlWriter {
public:
    XmlWriter& open(std::string_view tag, Attributes attributes = {}) {
        line_start();
        out_ += '<';
        out_ += tag;
        write_attributes(attributes);
        out_ += ">\n";
        stack_.emplace_back(tag);
        return *this;
    }
    XmlWriter& close() {
        const std::string tag = std::move(stack_.back());
        stack_.pop_back();
        line_start();
        out_ += "</" + tag + ">\n";
        return *this;
    }
    // An element whose text is escaped.
    XmlWriter& text(std::string_view tag, std::string_view value) {
        return raw(tag, xml_escape(value));
    }
    // An element whose text is already XML (fixed words, TDL, formatted numbers).
    XmlWriter& raw(std::string_view tag, std::string_view value, Attributes attributes = {}) {
        line_start();
        out_ += '<';
        out_ += tag;
        write_attributes(attributes);
        out_ += '>';
        out_ += value;
        out_ += "</";
        out_ += tag;
        out_ += ">\n";
        return *this;
    }
    // The lines of a block that is already XML, indented to the current level.
    XmlWriter& block(std::string_view xml) {
        std::size_t start = 0;
        while (start < xml.size()) {
            auto end = xml.find('\n', start);
            if (end == std::string_view::npos)
                end = xml.size();
            line_start();
            out_.append(xml.substr(start, end - start));
            out_ += '\n';
            start = end + 1;
        }
        return *this;
    }
    [[nodiscard]] std::string take() {
        while (!stack_.empty())
            close();
        if (!out_.empty() && out_.back() == '\n')
            out_.pop_back();
        return std::move(out_);
    }

private:
    void line_start() { out_.append(stack_.size() * 2, ' '); }
    void write_attributes(Attributes attributes) {
        for (const auto& [name, value] : attributes) {
            out_ += ' ';
            out_ += name;
            out_ += "=\"";
            out_ += xml_escape(value);
            out_ += '"';
        }
    }

    std::string out_;
    std::vector<std::string> stack_;
};

void header(XmlWriter& xml, std::string_view request, std::string_view type, std::string_view id) {
    xml.open("HEADER")
        .raw("VERSION", "1")
        .raw("TALLYREQUEST", request)
        .raw("TYPE", type)
        .raw("ID", id)
        .close();
}

void company_variable(XmlWriter& xml, const std::string& company_name) {
    if (!company_name.empty())
        xml.text("SVCURRENTCOMPANY", company_name);
}

// --- Export requests ----------------------------------------------------------------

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
    xml.raw("FILTERS", "Period Filter").close();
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
    std::vector<std::string_view> parts;
    std::string_view rest = date;
    while (true) {
        const auto dash = rest.find('-');
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos)
            break;
        rest.remove_prefix(dash + 1);
    }
    if (parts.size() != 3)
        return date;
    return std::string(parts[2]) + std::string(parts[1]) + std::string(parts[0]);
}

// --- Invoice input ------------------------------------------------------------------

const Json* member(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json& map_member(const Json& object, const char* key) {
    static const Json empty = Json::object();
    const Json* value = member(object, key);
    return value && value->is_object() ? *value : empty;
}

// The text of a supplied value: texts as they are, numbers in their usual decimal form.
std::optional<std::string> text_of(const Json* value) {
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_number_integer() || value->is_number_unsigned())
        return value->dump();
    if (value->is_number_float())
        return float_repr(value->get<double>());
    if (value->is_boolean())
        return value->get<bool>() ? "True" : "False";
    return value->dump();
}

// The first value whose trimmed text is not empty, trimmed; "" when none. A text of
// white space only counts as empty, so a default is never replaced by a blank.
std::string first_text(std::initializer_list<const Json*> values) {
    for (const Json* value : values) {
        const auto text = text_of(value);
        if (text && !trim_view(*text).empty())
            return trim(*text);
    }
    return {};
}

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

struct LineItem {
    std::string name;
    std::string quantity;
    std::string unit;
    std::int64_t rate = 0;
    std::int64_t amount = 0;
    std::string hsn;
    std::optional<std::string> discount;
};

LineItem read_line_item(const Json& item) {
    LineItem line;
    line.name = first_text({member(item, "item_name"), member(item, "description")});
    if (line.name.empty())
        line.name = "Item";
    line.quantity = first_text({member(item, "quantity")});
    if (line.quantity.empty())
        line.quantity = "1";
    line.unit = tally_unit(text_of(member(item, "unit")).value_or("PC"));
    line.rate = amount_paise(member(item, "rate"));
    if (const Json* taxable = member(item, "taxable_value"))
        line.amount = amount_paise(taxable);
    else
        line.amount = amount_paise(member(item, "amount"));
    line.hsn = first_text({member(item, "hsn_sac"), member(item, "hsn_code")});
    const Json& discount = map_member(item, "discount");
    const auto discount_value = text_of(member(discount, "value"));
    const Json* discount_type = member(discount, "type");
    if (discount_value && !discount_value->empty() && discount_type && discount_type->is_string() &&
        discount_type->get<std::string>() == "PERCENT")
        line.discount = *discount_value;
    return line;
}

// The nested total when the key is in totals, else the flat key, else 0.
std::int64_t total_of(const Json& totals, const Json& data, const char* nested, const char* flat) {
    if (const Json* value = member(totals, nested))
        return amount_paise(value);
    return amount_paise(member(data, flat));
}

// Tax over taxable value in percent, halves to the even neighbour.
std::int64_t whole_rate(std::int64_t tax, std::int64_t taxable) {
    if (taxable == 0)
        return 0;
    const double rate =
        std::nearbyint(static_cast<double>(tax) * 100.0 / static_cast<double>(taxable));
    if (!std::isfinite(rate) || std::fabs(rate) > 1e15)
        return 0;
    return static_cast<std::int64_t>(rate);
}

// Tally's sign convention: a negative amount is a debit ("Yes"). An amount of zero
// keeps the side the entry stands on.
std::string_view deemed_positive(std::int64_t written, bool debit_side) {
    if (written == 0)
        return debit_side ? "Yes" : "No";
    return written < 0 ? "Yes" : "No";
}

} // namespace

// --- Public ---------------------------------------------------------------------------

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence(text, i, c);
        if (length == 0) {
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
        i += length;
    }
    return out;
}

std::optional<std::int64_t> paise_from_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !all_digits(whole)) ||
        (!fraction.empty() && !all_digits(fraction)))
        return std::nullopt;
    std::string_view digits = whole;
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    if (digits.size() > 15) // beyond any amount a ledger holds; int64 paise stay exact
        return std::nullopt;
    std::int64_t paise = 0;
    for (const char c : digits)
        paise = paise * 10 + (c - '0');
    paise *= 100;
    const auto fraction_digit = [&](std::size_t k) {
        return k < fraction.size() ? fraction[k] - '0' : 0;
    };
    paise += fraction_digit(0) * 10 + fraction_digit(1);
    if (fraction_digit(2) >= 5)
        ++paise;
    return negative ? -paise : paise;
}

std::int64_t paise_from_double(double value) {
    if (!std::isfinite(value))
        return 0;
    std::array<char, 512> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed);
    if (ec == std::errc()) {
        if (const auto paise = paise_from_decimal(std::string_view(buffer.data(), end)))
            return *paise;
    }
    constexpr double limit = 9.0e18;
    return static_cast<std::int64_t>(
        std::fmax(-limit, std::fmin(limit, std::round(value * 100.0))));
}

std::int64_t amount_paise(const Json* value) {
    if (!value || value->is_null() || value->is_boolean())
        return 0;
    if (value->is_number())
        return paise_from_double(value->get<double>());
    if (!value->is_string())
        return 0;
    std::string kept;
    for (const char c : value->get_ref<const std::string&>())
        if ((c >= '0' && c <= '9') || c == '.' || c == '-')
            kept += c;
    return paise_from_decimal(kept).value_or(0);
}

std::string format_paise(std::int64_t paise) {
    const bool negative = paise < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(paise) : static_cast<std::uint64_t>(paise);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%s%llu.%02llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 100),
                  static_cast<unsigned long long>(magnitude % 100));
    return buffer;
}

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
    xml.raw("SYSTEM", "$Name Contains " + xml_escape(quote) + xml_escape(term) + xml_escape(quote),
            {{"TYPE", "Formulae"}, {"NAME", "NameFilter"}});
    xml.close().close();
    xml.open("FETCHLIST");
    for (const char* field : {"Name", "Parent", "ClosingBalance"})
        xml.raw("FETCH", field);
    return xml.take();
}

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

std::string get_payment_export_xml(const std::string& start_date, const std::string& end_date,
                                   const std::string& company_name) {
    return register_export("Payment", start_date, end_date, company_name);
}

std::string get_purchase_export_xml(const std::string& start_date, const std::string& end_date,
                                    const std::string& company_name) {
    return register_export("Purchase", start_date, end_date, company_name);
}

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

std::string invoice_date_to_tally(const std::string& text) {
    const std::string date = trim(text);
    if (date.empty())
        return {};
    if (date.size() == 8 && all_digits(date))
        return date;
    const auto pad = [](std::string_view digits) {
        return digits.size() == 1 ? "0" + std::string(digits) : std::string(digits);
    };
    std::size_t day_end = 0;
    while (day_end < date.size() && day_end < 3 && date[day_end] >= '0' && date[day_end] <= '9')
        ++day_end;
    if (day_end >= 1 && day_end <= 2 && day_end < date.size()) {
        const std::string_view day(date.data(), day_end);
        const std::string_view rest = std::string_view(date).substr(day_end + 1);
        const char sep = date[day_end];
        // Day, month and year in digits.
        if (sep == '-' || sep == '/') {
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
                const std::string full_year =
                    year.size() == 2 ? "20" + std::string(year) : std::string(year);
                return full_year + number + pad(day);
            }
        }
    }
    std::string stripped;
    for (const char c : date)
        if (c != '-' && c != '/')
            stripped += c;
    return stripped;
}

std::string format_tally_date(const std::string& iso_date) {
    std::string out;
    for (const char c : iso_date)
        if (c != '-')
            out += c;
    return out;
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
    if (items_json && items_json->is_array())
        for (const Json& item : *items_json)
            if (item.is_object())
                items.push_back(read_line_item(item));

    const std::int64_t total = total_of(totals_group, data, "grand_total", "total_amount");
    const std::int64_t cgst = total_of(totals_group, data, "cgst_total", "cgst_amount");
    const std::int64_t sgst = total_of(totals_group, data, "sgst_total", "sgst_amount");
    std::int64_t igst = total_of(totals_group, data, "igst_total", "igst_amount");
    if (igst == 0)
        igst = amount_paise(member(data, "integrated_tax_amount"));
    const std::int64_t taxes = cgst + sgst + igst;
    // Every line is written as an inventory entry, so the taxable value is their sum and
    // the round-off line balances the voucher to the paisa.
    std::int64_t taxable = total - taxes;
    if (!items.empty()) {
        taxable = 0;
        for (const LineItem& item : items)
            taxable += item.amount;
    }
    const std::int64_t difference = total - (taxable + taxes);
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
        const std::string amount = format_paise(-item.amount);
        const std::string quantity = item.quantity + " " + item.unit;
        xml.open("ALLINVENTORYENTRIES.LIST")
            .text("STOCKITEMNAME", item.name)
            .raw("ISDEEMEDPOSITIVE", "Yes")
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
            .raw("ISDEEMEDPOSITIVE", "Yes")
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
    for (const auto& [ledger, tax] : taxes_by_ledger) {
        if (tax <= 0)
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

std::int64_t bank_amount_paise(const Json& amount) {
    if (amount.is_number()) {
        const double value = amount.get<double>();
        if (!std::isfinite(value))
            throw InvalidArgument("amount must be a number, got '" + float_repr(value) + "'");
        return paise_from_double(value);
    }
    if (amount.is_string()) {
        const std::string& text = amount.get_ref<const std::string&>();
        std::string kept;
        for (const char c : text)
            if (c != ',' && c != ' ' && c != '\t' && c != '+')
                kept += c;
        if (const auto paise = paise_from_decimal(kept))
            return *paise;
        throw InvalidArgument("amount must be a number, got '" + text + "'");
    }
    throw InvalidArgument("amount must be a number, got '" + amount.dump() + "'");
}

std::string get_bank_voucher_xml(const BankVoucherRequest& voucher) {
    const std::string& type = voucher.voucher_type;
    if (std::find(std::begin(kBankVoucherTypes), std::end(kBankVoucherTypes), type) ==
        std::end(kBankVoucherTypes))
        throw InvalidArgument("voucher_type must be Payment | Receipt | Contra, got '" + type +
                              "'");
    const std::string date = format_tally_date(voucher.booking_date);
    const std::int64_t signed_amount = bank_amount_paise(voucher.amount);
    const std::int64_t magnitude = signed_amount < 0 ? -signed_amount : signed_amount;
    const bool contra = type == "Contra";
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

    const auto entry = [&](bool bank, bool credited) {
        const std::string_view deemed = credited ? "No" : "Yes";
        const std::string amount = format_paise(credited ? magnitude : -magnitude);
        xml.open("ALLLEDGERENTRIES.LIST")
            .text("LEDGERNAME", bank ? voucher.bank_ledger : voucher.counterparty_ledger)
            .raw("ISDEEMEDPOSITIVE", deemed)
            .raw("ISLASTDEEMEDPOSITIVE", deemed)
            .raw("ISPARTYLEDGER", bank || contra ? "No" : "Yes")
            .raw("AMOUNT", amount);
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
        entry(false, true);
        entry(true, false);
    } else {
        entry(true, true);
        entry(false, false);
    }
    return xml.take();
}

std::string get_voucher_envelope(const std::vector<std::string>& fragments,
                                 const std::string& company_name) {
    XmlWriter xml;
    xml.open("ENVELOPE");
    header(xml, "Import", "Data", "Vouchers");
    xml.open("BODY").open("DESC").open("STATICVARIABLES");
    xml.raw("SVEXPORTFORMAT", "$$SysName:XML");
    company_variable(xml, company_name);
    xml.close().close();
    xml.open("DATA");
    for (const std::string& fragment : fragments)
        xml.block(fragment);
    return xml.take();
}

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
    xml.text("PARENT", parent_group)
        .raw("ISBILLWISEON", is_bill_wise ? "Yes" : "No")
        .raw("OPENINGBALANCE", format_paise(paise_from_double(opening_balance)));
    return xml.take();
}

} // namespace scrivara
