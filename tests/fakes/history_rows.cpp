/*
 * Builds varied history rows in bulk and writes rows into the documents table. The generator uses
 * neither clock nor randomness, so the same count gives the same rows on every run. Insertion
 * converts Qt strings to std::string and stores a list of rows in one transaction.
 */
#include "history_rows.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <string>
#include <type_traits>

namespace scrivara::test_support {
namespace {

SqlValue text(const QString& value) {
    return value.toStdString();
}

// An empty optional becomes std::monostate, so a missing value stays distinct from an empty string
// or zero. The if constexpr compiles only the branch that fits T, as a double has no toStdString.
template <typename T> SqlValue optional_value(const std::optional<T>& value) {
    if (!value)
        return std::monostate{};
    if constexpr (std::is_same_v<T, QString>)
        return value->toStdString();
    else
        return *value;
}

} // namespace

void insert_history_rows(StorageManager& storage, const std::vector<HistoryRow>& rows) {
    // Shared by all calls in the process, so the hashes keep counting: two calls of three rows
    // give hash-0 to hash-5.
    static std::atomic<std::int64_t> serial{0};
    StorageConnection conn = storage.get_connection();
    conn.execute("BEGIN IMMEDIATE");
    for (const HistoryRow& row : rows) {
        const std::int64_t n = serial.fetch_add(1);
        // Values are bound by position, so their order must follow the question marks; the
        // literals in between give every row the year 2024 and a PDF type, whatever its paths and
        // time say.
        conn.execute(
            "INSERT INTO documents (file_hash, original_path, original_filename, renamed_path, "
            "renamed_filename, document_type, is_predefined_type, document_year, "
            "document_summary, confidence, file_size_bytes, file_extension, mime_type, "
            "processed_by_provider, processed_by_model, processing_time_seconds, status, "
            "error_message, extracted_fields_json, processed_at) "
            "VALUES (?, ?, ?, ?, ?, ?, 1, '2024', ?, ?, ?, '.pdf', 'application/pdf', ?, ?, ?, "
            "?, ?, ?, ?)",
            {std::string("hash-") + std::to_string(n), text(row.original_path),
             text(QFileInfo(row.original_path).fileName()), optional_value(row.renamed_path),
             row.renamed_path ? text(QFileInfo(*row.renamed_path).fileName())
                              : SqlValue(std::monostate{}),
             text(row.document_type), text(row.summary), optional_value(row.confidence),
             optional_value(row.file_size), text(row.provider), text(row.model),
             optional_value(row.processing_time), text(row.status),
             optional_value(row.error_message), text(row.fields_json), text(row.processed_at)});
    }
    conn.execute("COMMIT");
}

std::vector<HistoryRow> generated_history_rows(int count) {
    static const char* kWords[] = {"receipt", "statement", "contract", "payslip",
                                   "letter",  "quotation", "order",    "report"};
    static const char* kTypes[] = {"Invoice", "Bank Statement", "Receipt", "Contract"};
    // Row 0 gets exactly this time and later rows step back from it: with count 1000 a step is
    // 5184 seconds, so row 1 lands on 22:33:35.
    const QDateTime end(QDate(2024, 6, 30), QTime(23, 59, 59), Qt::UTC);
    std::vector<HistoryRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        HistoryRow row;
        // Spread over 60 days, newest first, a few seconds apart.
        row.processed_at =
            end.addSecs(-static_cast<qint64>(i) * 60 * 60 * 24 * 60 / std::max(count, 1))
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        row.original_path = QStringLiteral("/home/user/Documents/scan_%1_page.pdf").arg(i);
        // A multiple of ten is never a failed row, as those end in 4 or 9, so "invoice" always
        // reaches the summary.
        const char* word = i % 10 == 0 ? "invoice" : kWords[i % 8];
        row.document_type = QString::fromLatin1(kTypes[i % 4]);
        if (i % 5 == 4) {
            row.status = QStringLiteral("failed");
            // HistoryRow starts out with a renamed path, so a failed row has to drop it.
            row.renamed_path.reset();
            row.error_message = QStringLiteral("The service did not answer in time");
            row.summary.clear();
            row.confidence = 0.0;
        } else {
            row.renamed_path =
                QStringLiteral("/home/user/Documents/%1_Acme_%2.pdf").arg(row.document_type).arg(i);
            row.summary = QStringLiteral("A %1 from Acme Trading, number %2, with the usual terms")
                              .arg(QString::fromLatin1(word))
                              .arg(i);
            // Runs from 0.50 to 0.98, since remainder 49 falls on a failed row.
            row.confidence = 0.5 + (i % 50) / 100.0;
        }
        row.file_size = 1024 + i;
        row.processing_time = 0.25 * (i % 16);
        row.fields_json = QStringLiteral("{\"document_number\": \"DOC-%1\", \"vendor\": \"Acme "
                                         "Trading\", \"total\": %2.5}")
                              .arg(i)
                              .arg(i % 997);
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace scrivara::test_support
