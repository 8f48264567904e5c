/*
 * Streams filtered history records from the database into a CSV file. append_csv_record turns each
 * record into a row in a memory buffer, guarding texts against being read as formulas before they
 * are quoted. Full buffers go to a QSaveFile, whose commit is the one step that replaces the
 * target, so a cancel or an empty result leaves an existing file alone. CsvExportWorker runs this
 * on its own thread, reports the outcome with a signal and is stopped through a shared flag.
 */
#include "gui/history_export.h"

#include "utils/json_text.h"

#include <QDate>
#include <QLoggingCategory>
#include <QSaveFile>

#include <array>
#include <cstdio>

Q_LOGGING_CATEGORY(lcHistoryExport, "scrivara.gui.history_export")

namespace scrivara {
namespace {

[[maybe_unused]] const int kExportOutcomeType = qRegisterMetaType<ExportOutcome>();

// Rows are gathered in memory up to this size, then written out.
constexpr qsizetype kFlushBytes = 256 * 1024;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads `count` digits at pos into value; false when they are not all digits.
bool read_digits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > s.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(s[i]))
            return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// "+HH:MM", "+HHMM", "+HH" or "Z" to the end of the text.
bool valid_zone(std::string_view zone) {
    if (zone.empty() || zone == "Z")
        return true;
    if (zone.front() != '+' && zone.front() != '-')
        return false;
    zone.remove_prefix(1);
    int hours = 0;
    int minutes = 0;
    if (!read_digits(zone, 0, 2, hours) || hours > 23)
        return false;
    if (zone.size() == 2)
        return true;
    // At least three characters are left here, so zone[2] exists. For 05:30 the minutes start at 3
    // and the size must be 5; for 0530 they start at 2 and it must be 4.
    const std::size_t at = zone[2] == ':' ? 3 : 2;
    return zone.size() == at + 2 && read_digits(zone, at, 2, minutes) && minutes < 60;
}

// Numbers skip the guard: the integer -5 stays -5, while the string -5 gets a leading apostrophe.
// Booleans, arrays and objects are written as JSON text, and null as an empty field.
std::string text_of(const Json& value) {
    if (value.is_null())
        return {};
    if (value.is_string())
        return spreadsheet_safe(value.get<std::string>());
    if (value.is_number_float())
        return float_repr(value.get<double>());
    if (value.is_number_integer())
        return to_json_text(value);
    return spreadsheet_safe(to_json_text(value));
}

// A missing key reads as null. The reference may point into the record, so it must not be used
// after the record is gone or changed.
const Json& field(const DocumentRecord& record, const char* key) {
    static const Json null_value;
    const auto it = record.find(key);
    return it == record.end() ? null_value : *it;
}

// "YYYYMMDD" from the date part of a bound; the text without "-" when it is no date.
QString compact_day(const QString& bound) {
    // The first ten characters leave out the time: 2024-03-05 00:00:00 gives 20240305. An empty
    // bound gives an empty text.
    const QDate day = QDate::fromString(bound.left(10), QStringLiteral("yyyy-MM-dd"));
    if (day.isValid())
        return day.toString(QStringLiteral("yyyyMMdd"));
    QString digits;
    for (QChar c : bound)
        if (c.isDigit() && c.unicode() < 128)
            digits += c;
    return digits.left(8);
}

// Keeps allowed characters instead of removing bad ones. A gap is written only before the next
// kept character, so it neither leads nor doubles: ../Tax 2024.pdf gives Tax_2024_pdf.
QString safe_search_part(const QString& search) {
    QString safe;
    bool gap = false;
    for (QChar c : search) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-')) {
            if (gap && !safe.isEmpty())
                safe += QLatin1Char('_');
            safe += c;
            gap = false;
        } else {
            gap = true; // separators, dots, spaces and "_" become one "_"
        }
    }
    // The cut at 50 can fall right after a _, which the loop below takes off.
    safe.truncate(50);
    while (safe.endsWith(QLatin1Char('_')))
        safe.chop(1);
    return safe;
}

} // namespace

// Walks the text by position: the date fills 0 to 9, then pos moves past each time part found.
// 2024-03-05T14:07:09.250+02:00 gives 2024-03-05 14:07:09 with seconds; the fraction and offset
// are checked but dropped, and the hour is not shifted.
std::optional<std::string> iso_time_text(std::string_view s, bool with_seconds) {
    int year = 0;
    int month = 0;
    int day = 0;
    if (s.size() < 10 || !read_digits(s, 0, 4, year) || s[4] != '-' ||
        !read_digits(s, 5, 2, month) || s[7] != '-' || !read_digits(s, 8, 2, day))
        return std::nullopt;
    if (!QDate::isValid(year, month, day))
        return std::nullopt;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::size_t pos = 10;
    if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
        ++pos;
        // Only the hour is required after the separator; absent minutes and seconds stay 0.
        if (!read_digits(s, pos, 2, hour) || hour > 23)
            return std::nullopt;
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
            if (!read_digits(s, pos + 1, 2, minute) || minute > 59)
                return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                if (!read_digits(s, pos + 1, 2, second) || second > 59)
                    return std::nullopt;
                pos += 3;
                if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                    const std::size_t start = ++pos;
                    while (pos < s.size() && is_digit(s[pos]))
                        ++pos;
                    if (pos == start)
                        return std::nullopt;
                }
            }
        }
        if (!valid_zone(s.substr(pos)))
            return std::nullopt;
    } else if (pos != s.size()) {
        // Reached when text after the date does not start a time. A date alone passes and is read
        // as midnight.
        return std::nullopt;
    }
    // The checks above bound each number, so the longest result is 19 characters and fits.
    std::array<char, 32> buf{};
    const int n = with_seconds
                      ? std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02d %02d:%02d:%02d", year,
                                      month, day, hour, minute, second)
                      : std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02d %02d:%02d", year,
                                      month, day, hour, minute);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Has to run before append_csv_field, so that the apostrophe lands inside the quotes: =A1,B1 is
// written as "'=A1,B1".
std::string spreadsheet_safe(std::string text) {
    if (!text.empty()) {
        const char first = text.front();
        if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
            first == '\r')
            text.insert(text.begin(), '\'');
    }
    return text;
}

void append_csv_field(QByteArray& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(field.data(), qsizetype(field.size()));
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// The order must match append_csv_record: the date first, then the ten names in kColumns.
QByteArray csv_header_row() {
    return QByteArrayLiteral("Date Processed,Original Filename,Renamed Filename,Document Type,"
                             "Status,AI Summary,File Size (bytes),Provider,Model,"
                             "Processing Time (s),Extracted Fields (JSON)\r\n");
}

void append_csv_record(QByteArray& out, const DocumentRecord& record) {
    static constexpr const char* kColumns[] = {"original_filename",       "renamed_filename",
                                               "document_type",           "status",
                                               "document_summary",        "file_size_bytes",
                                               "processed_by_provider",   "processed_by_model",
                                               "processing_time_seconds", "extracted_fields_json"};
    // A readable date starts with a digit and needs no guard. A text that cannot be parsed is kept
    // as stored, behind the guard.
    const Json& when = field(record, "processed_at");
    if (when.is_string()) {
        const std::string& stored = when.get_ref<const std::string&>();
        const auto readable = iso_time_text(stored, true);
        append_csv_field(out, readable ? *readable : spreadsheet_safe(stored));
    } else {
        append_csv_field(out, text_of(when));
    }
    for (const char* column : kColumns) {
        out += ',';
        append_csv_field(out, text_of(field(record, column)));
    }
    out += "\r\n";
}

// Bounds 2024-03-01 00:00:00 and 2024-03-31 23:59:59 with the search Tax 2024 give
// scrivara_20240301_20240331_Tax_2024.csv.
QString suggested_export_name(const HistoryFilters& filters) {
    QString name = QStringLiteral("scrivara_%1_%2")
                       .arg(compact_day(filters.start_date), compact_day(filters.end_date));
    const QString search = safe_search_part(filters.search.trimmed());
    if (!search.isEmpty())
        name += QLatin1Char('_') + search;
    return name + QStringLiteral(".csv");
}

ExportOutcome export_history_csv(const QString& db_path, const HistoryFilters& filters,
                                 const QString& target, const std::atomic<bool>& cancel) {
    ExportOutcome outcome;
    QSaveFile file(target);
    // Only an atomic replace: never write into the target itself.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        outcome.kind = ExportOutcome::Kind::WriteFailed;
        outcome.message = file.errorString();
        return outcome;
    }

    QByteArray buffer = csv_header_row();
    buffer.reserve(kFlushBytes + 64 * 1024);
    QString write_error;
    // A short write counts as a failure. Its text is kept in write_error because false from the
    // row callback can also mean a cancel.
    const auto flush = [&] {
        if (file.write(buffer) != buffer.size()) {
            write_error = file.errorString();
            return false;
        }
        buffer.clear();
        return true;
    };

    try {
        StorageManager storage(db_path);
        outcome.rows = 0;
        storage.stream_documents(filters.status, filters.start_date, filters.end_date,
                                 filters.search, {}, [&](const DocumentRecord& record) {
                                     // Returning false ends the stream. Relaxed order is enough,
                                     // since the flag is only polled and guards no other data.
                                     if (cancel.load(std::memory_order_relaxed))
                                         return false;
                                     append_csv_record(buffer, record);
                                     ++outcome.rows;
                                     return buffer.size() < kFlushBytes || flush();
                                 });
    } catch (const std::exception& e) {
        file.cancelWriting();
        outcome.kind = ExportOutcome::Kind::FetchFailed;
        outcome.message = QString::fromUtf8(e.what());
        return outcome;
    }

    // A cancel outranks a write error, and one set after the last row still discards the file.
    // Beyond this check the flag is not read again.
    if (cancel.load()) {
        file.cancelWriting();
        outcome.kind = ExportOutcome::Kind::Cancelled;
        return outcome;
    }
    // Writes the rows left below the limit. The result can be ignored because write_error is
    // checked next.
    if (write_error.isEmpty())
        flush();
    if (!write_error.isEmpty()) {
        file.cancelWriting();
        outcome.kind = ExportOutcome::Kind::WriteFailed;
        outcome.message = write_error;
        return outcome;
    }
    if (outcome.rows == 0) {
        file.cancelWriting();
        outcome.kind = ExportOutcome::Kind::NothingToExport;
        return outcome;
    }
    // Moves the finished temporary file over the target; write errors that surface late are
    // reported here as well.
    if (!file.commit()) {
        outcome.kind = ExportOutcome::Kind::WriteFailed;
        outcome.message = file.errorString();
        return outcome;
    }
    outcome.kind = ExportOutcome::Kind::Written;
    qCInfo(lcHistoryExport).noquote()
        << QStringLiteral("Exported %1 documents to %2").arg(outcome.rows).arg(target);
    return outcome;
}

// cancel must not be null, since run() dereferences it. Shared ownership keeps the flag alive
// whether the caller or this thread ends first.
CsvExportWorker::CsvExportWorker(QString db_path, HistoryFilters filters, QString target,
                                 std::shared_ptr<std::atomic<bool>> cancel)
    : db_path_(std::move(db_path)), filters_(std::move(filters)), target_(std::move(target)),
      cancel_(std::move(cancel)) {
    setObjectName(QStringLiteral("history-csv-export"));
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void CsvExportWorker::run() {
    ExportOutcome outcome;
    try {
        outcome = export_history_csv(db_path_, filters_, target_, *cancel_);
    } catch (...) {
        // Whatever escapes the export still ends in export_done, not in a terminated program.
        outcome.kind = ExportOutcome::Kind::WriteFailed;
        outcome.message = QStringLiteral("Unexpected failure");
    }
    emit export_done(outcome);
}

} // namespace scrivara
