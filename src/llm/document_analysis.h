#pragma once

#include "utils/json_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scrivara {

// The matched_fields object of an analysis: field name to value, in the answer's key
// order (the file-name builder takes the first non-empty values in that order).
using ExtractedFields = Json;

// An analysis as a whole is read by read_analysis_fields (llm/base_provider.h), the one
// reader with one policy for every producer.

// Typed views of matched_fields. Readers never throw: a missing, null or wrong-typed
// value reads as its default (empty text, 0, empty list). Numbers may also arrive as
// plain decimal texts, and whole numbers are read as their digits where a text is
// expected (ids, GSTIN, HSN). Nothing is invented: a missing tax rate reads as 0.

struct PartyEntity {
    std::string name;
    std::string address;
    std::string state;
    std::string gstin;
    std::string pan;
    std::string phone;

    [[nodiscard]] static PartyEntity from_json(const Json& value);
};

struct InvoiceEntities {
    PartyEntity primary;      // the issuer; for a purchase invoice the supplier
    PartyEntity counterparty; // the other party

    [[nodiscard]] static InvoiceEntities from_json(const Json& value);
};

struct InvoiceDates {
    std::string document_date; // DD-MM-YYYY as the prompt asks
    std::string due_date;
    std::string period;

    [[nodiscard]] static InvoiceDates from_json(const Json& value);
};

struct InvoiceIdentifiers {
    std::string document_number;
    std::string reference_number;

    [[nodiscard]] static InvoiceIdentifiers from_json(const Json& value);
};

struct InvoiceTotals {
    double subtotal = 0.0;
    double discount_total = 0.0;
    double tax_total = 0.0;
    double cgst_total = 0.0;
    double sgst_total = 0.0;
    double igst_total = 0.0;
    double round_off = 0.0;
    double grand_total = 0.0;

    [[nodiscard]] static InvoiceTotals from_json(const Json& value);
};

struct LineItemDiscount {
    std::string type; // "PERCENT" in the prompt's template
    double value = 0.0;

    [[nodiscard]] static LineItemDiscount from_json(const Json& value);
};

struct LineItemGst {
    std::string type; // "CGST_SGST" in the prompt's template
    double rate_percent = 0.0;
    double igst_amount = 0.0;
    double cgst_amount = 0.0;
    double sgst_amount = 0.0;

    [[nodiscard]] static LineItemGst from_json(const Json& value);
};

struct InvoiceLineItem {
    std::int64_t line_number = 0;
    std::string description;
    std::string hsn_sac;
    double quantity = 0.0;
    std::string unit;
    double rate = 0.0; // unit price before discount
    double gross_amount = 0.0;
    LineItemDiscount discount;
    double taxable_value = 0.0;
    LineItemGst gst;
    double other_charges = 0.0;
    double final_amount = 0.0;

    [[nodiscard]] static InvoiceLineItem from_json(const Json& value);
};

struct InvoiceDetails {
    std::string place_of_supply;
    std::vector<InvoiceLineItem> line_items;

    [[nodiscard]] static InvoiceDetails from_json(const Json& value);
};

// The layout the enterprise prompt asks for invoices, bills, purchase and sales
// documents and receipts.
struct InvoiceFields {
    std::string currency;
    InvoiceEntities entities;
    InvoiceDates dates;
    InvoiceIdentifiers identifiers;
    InvoiceTotals totals;
    InvoiceDetails invoice;
    Json bank_statement; // null for an invoice; kept as given
    std::string narration;

    [[nodiscard]] static InvoiceFields from_json(const ExtractedFields& fields);
};

// One statement line as the Tally push reads it: ISO date, signed amount (above 0 is
// money in). A line without amount is not pushed, so its absence is kept.
struct StatementTransaction {
    std::string date;
    std::string booking_date; // used only when date is absent or empty
    std::string description;
    std::optional<double> amount;
    std::optional<double> balance;
    std::optional<std::string> type;

    [[nodiscard]] static StatementTransaction from_json(const Json& value);
};

struct BankStatementFields {
    std::string bank_name;
    std::vector<StatementTransaction> transactions; // statement order; non-objects skipped

    [[nodiscard]] static BankStatementFields from_json(const ExtractedFields& fields);
};

// The prompt sent to an enterprise model server: the template
// prompts/enterprise_prompt.md with the catalogue text and the file name put in.
// Inserted text is never searched for placeholders again. Throws scrivara::Error when
// the template cannot be read.
[[nodiscard]] std::string build_enterprise_prompt(const std::string& file_types_content,
                                                  const std::string& filename);

} // namespace scrivara
