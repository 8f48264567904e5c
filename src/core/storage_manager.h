#pragma once

#include "utils/errors.h"
#include "utils/file_hash.h"
#include "utils/json_text.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

namespace scrivara {

// One row of `documents`: a JSON object from column name to value, in column order
// (integers, reals, texts and nulls as SQLite holds them).
using DocumentRecord = Json;

// A failure reported by SQLite (its message), or an unusable database.
class DatabaseError final : public Error {
public:
    using Error::Error;
};

// A value bound to a statement parameter; std::monostate binds NULL.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// One open SQLite connection, holding its manager's lock for its whole life (a writer's).
// Every value reaches SQLite as a bound parameter.
class StorageConnection final {
public:
    StorageConnection(StorageConnection&&) noexcept;
    StorageConnection& operator=(StorageConnection&&) = delete;
    StorageConnection(const StorageConnection&) = delete;
    StorageConnection& operator=(const StorageConnection&) = delete;
    ~StorageConnection();

    // Runs one statement; rows it returns are dropped.
    void execute(std::string_view sql, const std::vector<SqlValue>& params = {});
    // Runs one statement and returns its rows as objects keyed by column name.
    [[nodiscard]] std::vector<Json> query(std::string_view sql,
                                          const std::vector<SqlValue>& params = {});
    // Runs one statement and hands its rows to on_row one at a time, so a long answer never
    // sits in memory whole; on_row may take the row over and returns false to stop early.
    void query_each(std::string_view sql, const std::vector<SqlValue>& params,
                    const std::function<bool(Json& row)>& on_row);
    // Runs a script of several statements, without parameters.
    void execute_script(const std::string& sql);

    [[nodiscard]] std::int64_t last_insert_id() const;
    [[nodiscard]] sqlite3* handle() const { return db_.get(); }

private:
    friend class StorageManager;
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    // Without a mutex the connection takes no lock (a reader beside the writers).
    StorageConnection(std::mutex* mutex, const QString& path,
                      std::atomic<std::uint64_t>* statement_counter);

    std::unique_lock<std::mutex> lock_; // taken once open, released after the close
    std::unique_ptr<sqlite3, Closer> db_;
    std::atomic<std::uint64_t>* statement_counter_;
};

// A row queued by StorageManager::queue_document; opaque to its holders.
struct PendingDocumentRecord;
using RecordTicket = std::shared_ptr<PendingDocumentRecord>;

struct ProcessingStats {
    std::int64_t total_documents = 0;
    std::vector<std::pair<std::string, std::int64_t>> by_type; // most frequent first
    std::vector<std::pair<std::string, std::int64_t>> by_status;
    std::vector<std::pair<std::string, std::int64_t>> by_provider;
    double avg_processing_time_seconds = 0.0; // of the "success" rows, two decimals
};

// The document database Scrivara.db: one row per file content in `documents`, plus the
// remembered payee-to-ledger mappings. Opens a fresh connection for every operation; writes
// run under a per-instance lock (not re-entrant), so one instance writes one operation at a
// time, while reads run beside them on their own snapshot. Several instances on one file
// rely on SQLite's locking with a 10-second busy time-out. Files are hashed before the
// lock is taken. SQLite failures throw DatabaseError.
class StorageManager final {
public:
    // Creates or upgrades the database (default: default_db_path()).
    explicit StorageManager(std::optional<QString> db_path = std::nullopt);
    // Scrivara.db in ~/.scrivara.
    [[nodiscard]] static QString default_db_path();
    StorageManager(const StorageManager&) = delete;
    StorageManager& operator=(const StorageManager&) = delete;
    // Writes the rows still queued first.
    ~StorageManager();

    [[nodiscard]] QString db_path() const { return db_path_; }

    // Records one file; a row with the same content hash is replaced (new id, new
    // processed_at). Hashes file_path, or renamed_path when file_path cannot be read.
    // A confidence the analysis left null is recorded as NULL; is_predefined_type is 1 or 0,
    // and an unknown one is recorded as 1 (the column's default).
    // Rows that threads record while a commit runs share the next one, so one sync covers
    // them all; each call returns only once its own row is durable.
    std::int64_t save_document(const QString& file_path, const QString& document_type,
                               const Json& extracted_fields, const QString& provider,
                               const QString& model, double processing_time,
                               const std::optional<QString>& renamed_path = std::nullopt,
                               std::optional<double> confidence = 0.0,
                               const QString& status = QStringLiteral("success"),
                               const std::optional<QString>& error_message = std::nullopt,
                               std::optional<bool> is_predefined_type = true,
                               const QString& document_year = {},
                               const QString& document_summary = {});

    // The row save_document writes, queued without waiting: it goes with the next group
    // commit, at the latest when wait_for_record or flush_records runs. is_file_processed
    // counts it from now on.
    [[nodiscard]] RecordTicket queue_document(
        const QString& file_path, const QString& document_type, const Json& extracted_fields,
        const QString& provider, const QString& model, double processing_time,
        const std::optional<QString>& renamed_path = std::nullopt,
        std::optional<double> confidence = 0.0, const QString& status = QStringLiteral("success"),
        const std::optional<QString>& error_message = std::nullopt,
        std::optional<bool> is_predefined_type = true, const QString& document_year = {},
        const QString& document_summary = {});
    // Returns once the ticket's row is durable: its id, or its failure thrown.
    std::int64_t wait_for_record(const RecordTicket& ticket);
    // Writes every queued row; their failures go to their tickets.
    void flush_records();

    // With allow_reprocess_failed, only a "success" row counts; without, any row. A queued
    // row counts as written.
    [[nodiscard]] bool is_file_processed(const QString& file_path,
                                         bool allow_reprocess_failed = true) const;

    // The row plus the key "extracted_fields" (the parsed JSON, {} when unreadable).
    [[nodiscard]] std::optional<DocumentRecord>
    get_document_by_hash(const QString& file_hash) const;
    [[nodiscard]] std::optional<DocumentRecord>
    get_document_by_path(const QString& file_path) const;

    // Empty filters are not applied; newest first; limit 0 or none returns every row.
    [[nodiscard]] std::vector<DocumentRecord>
    get_all_documents(const QString& start_date = {}, const QString& end_date = {},
                      const QString& document_type = {}, const QString& status = {},
                      std::optional<std::int64_t> limit = 100) const;

    // Dates are compared as text with the stored "YYYY-MM-DD HH:MM:SS" form. The search
    // text is a LIKE pattern ("%" and "_" are wildcards, ASCII case ignored) matched
    // against the file names, summary, extracted fields text and document type.
    [[nodiscard]] std::vector<DocumentRecord>
    get_documents_page(std::int64_t page = 1, std::int64_t page_size = 100,
                       const QString& status = {}, const QString& start_date = {},
                       const QString& end_date = {}, const QString& search_query = {}) const;
    [[nodiscard]] std::int64_t get_documents_count(const QString& status = {},
                                                   const QString& start_date = {},
                                                   const QString& end_date = {},
                                                   const QString& search_query = {}) const;

    // Every row under get_documents_page's filters, newest first, handed to on_row one at a
    // time (on_row returns false to stop). The count comes first, from the same read
    // transaction, so no writer can change the rows between the two; returns that count.
    std::int64_t stream_documents(const QString& status, const QString& start_date,
                                  const QString& end_date, const QString& search_query,
                                  const std::function<void(std::int64_t count)>& on_count,
                                  const std::function<bool(const DocumentRecord&)>& on_row) const;

    // (rows, "success" rows) processed in the last 30 days.
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> get_monthly_stats() const;
    [[nodiscard]] ProcessingStats get_processing_stats() const;

    // Exact look-up of the lower-cased (not trimmed) token; none for an empty token.
    [[nodiscard]] std::optional<QString>
    lookup_ledger_mapping(const QString& description_token) const;
    // Tokens trimmed, lower-cased, empties dropped; IN lists of at most 500 per statement.
    [[nodiscard]] QHash<QString, QString>
    bulk_lookup_ledger_mappings(const std::vector<QString>& description_tokens) const;
    // Token trimmed and lower-cased, ledger trimmed; either empty records nothing.
    void record_ledger_mapping(const QString& description_token, const QString& ledger_name);
    // Many mappings in one transaction, each as record_ledger_mapping records it. A mapping
    // that fails is reported by on_failure (token, message) and the others go on; a failure of
    // the transaction itself throws DatabaseError and records none.
    void record_ledger_mappings(
        const std::vector<std::pair<QString, QString>>& mappings,
        const std::function<void(const QString&, const QString&)>& on_failure = {});

    // Opened under the instance's write lock; the lock is released when the connection closes.
    [[nodiscard]] StorageConnection get_connection() const;
    // No connection stays open between operations, so there is nothing to close.
    void close() {}

    // Statements prepared by this instance so far.
    [[nodiscard]] std::uint64_t statement_count() const { return statement_count_.load(); }

    // MD5 of the file's bytes, or of its resolved absolute path text when it cannot be
    // read; 32 lower-case hexadecimal characters.
    [[nodiscard]] static QString _compute_file_hash(const QString& file_path);
    [[nodiscard]] static QString _get_mime_type(const QString& file_path);

private:
    void initialize();
    // A connection for statements that only read: in the write-ahead journal each reads its
    // own snapshot, so readers neither wait for the lock nor hold up a commit.
    [[nodiscard]] StorageConnection read_connection() const;
    // Writes the queued rows, this caller's among them, in one transaction.
    void commit_pending_records();
    // The skip test's digest of a file, kept so that its record need not read the file
    // again: taken once, by the record of the file with the same stamp (a rename keeps
    // it, any change of the bytes or the time stamp does not).
    [[nodiscard]] std::optional<FileDigest> digest_for_record(const QString& path) const;
    void remember_digest(const platform::FileStamp& stamp, const FileDigest& digest) const;

    QString db_path_;
    mutable std::mutex mutex_;
    mutable std::atomic<std::uint64_t> statement_count_{0};
    // An idle connection that runs nothing: it keeps the write-ahead journal's index alive
    // between operations, so each fresh connection neither rebuilds it nor checkpoints on
    // close. Closed last, which checkpoints the journal into the file.
    std::shared_ptr<sqlite3> wal_anchor_;

    mutable std::mutex records_mutex_;
    std::condition_variable records_changed_;
    std::vector<RecordTicket> pending_records_; // waiting for a commit
    std::vector<RecordTicket> writing_records_; // the group being written
    bool committing_records_ = false;           // a caller is writing a group

    mutable std::mutex digests_mutex_;
    mutable std::deque<std::pair<platform::FileStamp, FileDigest>>
        digests_; // oldest first, bounded
};

} // namespace scrivara
