/*
 * Reads the loosely shaped JSON of a model's answer into plain structs, and builds the prompt that
 * asks a server for such an answer. Each from_json names its keys and leaves the work to small
 * helpers: member() finds a value, and number_of() or text_of() converts it or yields nothing, so
 * a bad value ends as a default at the leaf. Nested objects pass through object_member() and lists
 * through objects_of(), which hands each element to the from_json of its type. The prompt builder
 * stands apart: it reads a template on each call and throws when that fails.
 */
#include "llm/document_analysis.h"

#include "utils/errors.h"
#include "utils/paths.h"

#include <QFile>

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

namespace scrivara {

namespace {

// The pointer refers into `object`, so it holds only while that object lives unchanged. A present
// null comes back as a pointer to a null value, not as nullptr; the converters then turn it into
// nothing.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Takes the whole text or nothing: " +12.50 " gives 12.5, while "1,200.00" stops at the comma and
// "12%" at the sign, so both give nullopt instead of a wrong part of the number. from_chars
// ignores the locale, so the decimal mark is the point everywhere.
std::optional<double> parse_decimal(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // from_chars accepts a leading minus but not a plus.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses leftover characters; isfinite refuses "inf" and "nan", which
    // from_chars would read as values.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Booleans are not numbers here, so true gives nullopt and not 1.
std::optional<double> number_of(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return parse_decimal(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Texts as given; whole numbers as their digits, since models often answer ids and
// years as numbers.
std::optional<std::string> text_of(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    // 2024 becomes "2024", but 2024.0 is stored as a floating value and gives nullopt.
    if (value.is_number_integer())
        return value.dump();
    return std::nullopt;
}

std::string text(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value ? text_of(*value).value_or(std::string()) : std::string();
}

// Absent and unreadable both come out as 0; optional_number() is the one to use where a caller
// must tell them from a real 0.
double number(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value ? number_of(*value).value_or(0.0) : 0.0;
}

std::optional<double> optional_number(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value ? number_of(*value) : std::nullopt;
}

// Returns a reference into `object` or to the static empty object, never to a temporary. A missing
// group can therefore go straight to a from_json, which then finds no key and fills in defaults.
const Json& object_member(const Json& object, const char* key) {
    static const Json empty = Json::object();
    const Json* value = member(object, key);
    return value && value->is_object() ? *value : empty;
}

// The object elements of an array member, each read by T::from_json; anything else is
// skipped.
template <typename T> std::vector<T> objects_of(const Json& object, const char* key) {
    // Order is kept but positions may shift: [{..}, null, {..}] gives two elements, the second
    // from index 2.
    std::vector<T> result;
    if (const Json* items = member(object, key); items && items->is_array()) {
        for (const Json& item : *items) {
            if (item.is_object())
                result.push_back(T::from_json(item));
        }
    }
    return result;
}

} // namespace

// Filled by position: the order here must match the field order in the header. The fields are all
// strings, so a swapped pair would still compile and put values in the wrong place. The same holds
// for the other brace-returned structs below.
PartyEntity PartyEntity::from_json(const Json& value) {
    return {text(value, "name"),  text(value, "address"), text(value, "state"),
            text(value, "gstin"), text(value, "pan"),     text(value, "phone")};
}

InvoiceEntities InvoiceEntities::from_json(const Json& value) {
    return {PartyEntity::from_json(object_member(value, "primary")),
            PartyEntity::from_json(object_member(value, "counterparty"))};
}

InvoiceDates InvoiceDates::from_json(const Json& value) {
    return {text(value, "document_date"), text(value, "due_date"), text(value, "period")};
}

InvoiceIdentifiers InvoiceIdentifiers::from_json(const Json& value) {
    return {text(value, "document_number"), text(value, "reference_number")};
}

// Amounts are taken as given and not checked against each other: a missing grand_total stays 0
// even when subtotal and tax_total are there.
InvoiceTotals InvoiceTotals::from_json(const Json& value) {
    InvoiceTotals totals;
    totals.subtotal = number(value, "subtotal");
    totals.discount_total = number(value, "discount_total");
    totals.tax_total = number(value, "tax_total");
    totals.cgst_total = number(value, "cgst_total");
    totals.sgst_total = number(value, "sgst_total");
    totals.igst_total = number(value, "igst_total");
    totals.round_off = number(value, "round_off");
    totals.grand_total = number(value, "grand_total");
    return totals;
}

LineItemDiscount LineItemDiscount::from_json(const Json& value) {
    return {text(value, "type"), number(value, "value")};
}

LineItemGst LineItemGst::from_json(const Json& value) {
    LineItemGst gst;
    gst.type = text(value, "type");
    gst.rate_percent = number(value, "rate_percent");
    gst.igst_amount = number(value, "igst_amount");
    gst.cgst_amount = number(value, "cgst_amount");
    gst.sgst_amount = number(value, "sgst_amount");
    return gst;
}

InvoiceLineItem InvoiceLineItem::from_json(const Json& value) {
    InvoiceLineItem item;
    if (const Json* line = member(value, "line_number")) {
        // A JSON integer is taken directly, without a detour through double. Otherwise 3.0 and "3"
        // give 3, while 2.5 and "3a" leave 0. The bound lies just under 2^53 (about 9.007e15), up
        // to which a double holds each integer exactly, and it keeps the cast within the range of
        // int64.
        if (line->is_number_integer())
            item.line_number = line->get<std::int64_t>();
        else if (const auto n = number_of(*line);
                 n && std::trunc(*n) == *n && std::fabs(*n) < 9.0e15)
            item.line_number = static_cast<std::int64_t>(*n);
    }
    item.description = text(value, "description");
    item.hsn_sac = text(value, "hsn_sac");
    item.quantity = number(value, "quantity");
    item.unit = text(value, "unit");
    item.rate = number(value, "rate");
    item.gross_amount = number(value, "gross_amount");
    item.discount = LineItemDiscount::from_json(object_member(value, "discount"));
    item.taxable_value = number(value, "taxable_value");
    item.gst = LineItemGst::from_json(object_member(value, "gst"));
    item.other_charges = number(value, "other_charges");
    item.final_amount = number(value, "final_amount");
    return item;
}

InvoiceDetails InvoiceDetails::from_json(const Json& value) {
    InvoiceDetails details;
    details.place_of_supply = text(value, "place_of_supply");
    details.line_items = objects_of<InvoiceLineItem>(value, "line_items");
    return details;
}

InvoiceFields InvoiceFields::from_json(const ExtractedFields& fields) {
    InvoiceFields invoice;
    invoice.currency = text(fields, "currency");
    invoice.entities = InvoiceEntities::from_json(object_member(fields, "entities"));
    invoice.dates = InvoiceDates::from_json(object_member(fields, "dates"));
    invoice.identifiers = InvoiceIdentifiers::from_json(object_member(fields, "identifiers"));
    invoice.totals = InvoiceTotals::from_json(object_member(fields, "totals"));
    invoice.invoice = InvoiceDetails::from_json(object_member(fields, "invoice"));
    // Copied without conversion. An absent key leaves the default Json, which is null, so absent
    // and null look the same to readers.
    if (const Json* statement = member(fields, "bank_statement"))
        invoice.bank_statement = *statement;
    invoice.narration = text(fields, "narration");
    return invoice;
}

StatementTransaction StatementTransaction::from_json(const Json& value) {
    StatementTransaction transaction;
    transaction.date = text(value, "date");
    transaction.booking_date = text(value, "booking_date");
    transaction.description = text(value, "description");
    // Kept optional so that "n/a" gives no amount instead of a zero one; "-450.00" gives -450.
    transaction.amount = optional_number(value, "amount");
    transaction.balance = optional_number(value, "balance");
    // Read without text(), which would turn a missing type into "". Here absent or unusable stays
    // nullopt, and a given "" stays "".
    if (const Json* type = member(value, "type"))
        transaction.type = text_of(*type);
    return transaction;
}

BankStatementFields BankStatementFields::from_json(const ExtractedFields& fields) {
    BankStatementFields statement;
    statement.bank_name = text(fields, "bank_name");
    statement.transactions = objects_of<StatementTransaction>(fields, "transactions");
    return statement;
}

std::string build_enterprise_prompt(const std::string& file_types_content,
                                    const std::string& filename) {
    const QString path = get_resource_path(QStringLiteral("prompts/enterprise_prompt.md"));
    QFile file(path);
    // Opened without the Text flag, so line ends inside the template reach the prompt as they are
    // on disk.
    if (!file.open(QIODevice::ReadOnly))
        throw Error("Could not read the enterprise prompt " + path.toStdString() + ": " +
                    file.errorString().toStdString());
    std::string tpl = file.readAll().toStdString();
    while (!tpl.empty() && (tpl.back() == '\n' || tpl.back() == '\r'))
        tpl.pop_back();

    // One pass over the template: braces in the inserted texts are left alone.
    static constexpr std::string_view kCatalogue = "{file_types_content}";
    static constexpr std::string_view kFilename = "{filename}";
    std::string prompt;
    // Only an estimate: a placeholder used twice makes the string grow once more, with the same
    // result.
    prompt.reserve(tpl.size() + file_types_content.size() + filename.size());
    const std::string_view view(tpl);
    // With the template "Name: {filename}." and the name a.pdf, the loop copies "Name: " byte by
    // byte, puts in a.pdf, jumps past the placeholder and copies the final point. Going by bytes
    // does not break UTF-8 text, since the byte of "{" does not occur inside a multi-byte
    // character.
    for (std::size_t i = 0; i < view.size();) {
        const std::string_view rest = view.substr(i);
        if (rest.starts_with(kCatalogue)) {
            prompt += file_types_content;
            i += kCatalogue.size();
        } else if (rest.starts_with(kFilename)) {
            prompt += filename;
            i += kFilename.size();
        } else {
            // A brace that starts neither placeholder, as in a JSON sample within the template, is
            // copied like other text.
            prompt += view[i];
            ++i;
        }
    }
    return prompt;
}

} // namespace scrivara
