#pragma once

#include "core/storage_manager.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scrivara {

// The history filters as the document database takes them; empty texts are not applied.
// Dates are in the stored "YYYY-MM-DD HH:MM:SS" form.
struct HistoryFilters {
    QString status;
    QString start_date;
    QString end_date;
    QString search;
};

// A stored time stamp read as ISO 8601 (a space or "T" before the time, optional seconds,
// fraction, "Z" or offset), written back without any conversion as "YYYY-MM-DD HH:MM"
// or, with_seconds, "YYYY-MM-DD HH:MM:SS"; none when the text cannot be read.
[[nodiscard]] std::optional<std::string> iso_time_text(std::string_view text, bool with_seconds);

// The text a spreadsheet must not run: a leading =, +, -, @, tab or carriage return gets
// a "'" in front. Texts only; numbers are written as they are.
[[nodiscard]] std::string spreadsheet_safe(std::string text);

// Appends one RFC 4180 field: quoted only when it holds a comma, a double quote, CR or LF,
// with inner quotes doubled.
void append_csv_field(QByteArray& out, std::string_view field);

// The header row, then one row per record: 11 fields, each row ended by CR LF, UTF-8.
[[nodiscard]] QByteArray csv_header_row();
void append_csv_record(QByteArray& out, const DocumentRecord& record);

// "scrivara_{from}_{to}{_search}.csv": the days of the bounds as YYYYMMDD and the search
// text reduced to letters, digits, "-" and "_" (at most 50), so no separator or ".."
// reaches the name.
[[nodiscard]] QString suggested_export_name(const HistoryFilters& filters);

struct ExportOutcome {
    enum class Kind { Written, NothingToExport, FetchFailed, WriteFailed, Cancelled };
    Kind kind = Kind::Cancelled;
    std::int64_t rows = 0;
    QString message; // the failure's text
};

// Counts and streams the matching records from the database file into target through a
// QSaveFile: the file appears whole or not at all, and a file already there stays until
// the new one is complete. Never throws.
[[nodiscard]] ExportOutcome export_history_csv(const QString& db_path,
                                               const HistoryFilters& filters, const QString& target,
                                               const std::atomic<bool>& cancel);

// export_history_csv on its own thread with its own StorageManager. Unparented: it
// deletes itself once finished. Setting the shared flag stops it between rows.
class CsvExportWorker final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CsvExportWorker)

public:
    CsvExportWorker(QString db_path, HistoryFilters filters, QString target,
                    std::shared_ptr<std::atomic<bool>> cancel);

signals:
    void export_done(const scrivara::ExportOutcome& outcome);

protected:
    void run() override;

private:
    QString db_path_;
    HistoryFilters filters_;
    QString target_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

} // namespace scrivara

Q_DECLARE_METATYPE(scrivara::ExportOutcome)
