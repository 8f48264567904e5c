#pragma once

#include "core/storage_manager.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// Rows of the documents table written straight into a real database, with the time stamps
// chosen by the test, for the history page's suites and benchmarks.
namespace scrivara::test_support {

struct HistoryRow {
    QString processed_at = QStringLiteral("2024-05-10 12:00:00");
    QString original_path = QStringLiteral("/docs/scan_001.pdf");
    std::optional<QString> renamed_path = QStringLiteral("/docs/Invoice_Acme_2024.pdf");
    QString document_type = QStringLiteral("Invoice");
    QString status = QStringLiteral("success");
    QString summary = QStringLiteral("Invoice from Acme");
    std::optional<QString> error_message;
    std::optional<double> confidence = 0.9;
    std::optional<std::int64_t> file_size = 2048;
    QString provider = QStringLiteral("cloud");
    QString model = QStringLiteral("scrivara-cloud");
    std::optional<double> processing_time = 1.5;
    QString fields_json = QStringLiteral("{\"invoice_number\": \"INV-1\"}");
};

// One transaction; the file names are taken from the paths; each row gets its own hash.
void insert_history_rows(StorageManager& storage, const std::vector<HistoryRow>& rows);

// count varied rows: times spread over the 60 days before 2024-06-30, about one in five
// failed, one in ten with "invoice" in its summary, the rest with other words.
[[nodiscard]] std::vector<HistoryRow> generated_history_rows(int count);

} // namespace scrivara::test_support
