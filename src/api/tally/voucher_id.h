#pragma once

#include "utils/json_text.h"

#include <QString>

#include <optional>

namespace scrivara {

struct ProcessingResult;

// Voucher ids: the first 16 lower-case hex digits of the SHA-256 of the voucher's normalised
// parts joined with "|". The same statement line or invoice gives the same id in every run.
// Parts are JSON values so that numbers, texts and null (absent) all come through as given.

struct TransactionIdParts {
    Json source_file_hash;
    Json booking_date;
    Json amount;
    Json balance;
    Json description;
};

struct InvoiceIdParts {
    Json source_file_hash;
    Json document_number;
    Json grand_total;
    Json counterparty;
};

// Normalisation of one part, as the ids use it.
[[nodiscard]] QString normalize_id_text(const Json& value);
[[nodiscard]] QString normalize_id_amount(const Json& value);
[[nodiscard]] QString normalize_id_date(const Json& value);
// The number the amount rule reads: a number as it is, or a text holding a plain signed or
// scientific decimal (white space around allowed, no digit separators); nothing otherwise.
[[nodiscard]] std::optional<double> read_id_decimal(const Json& value);

[[nodiscard]] QString voucher_id_for_transaction(const TransactionIdParts& parts);
[[nodiscard]] QString voucher_id_for_invoice_push(const InvoiceIdParts& parts);

// The invoice id of a processed document, or nothing when it has no counter-party or no source
// hash (or no result). Throws InvalidData when the chosen counter-party is not text.
[[nodiscard]] std::optional<QString>
voucher_id_from_processing_result(const ProcessingResult* result, const QString& source_file_hash);

} // namespace scrivara
