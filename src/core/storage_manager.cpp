/*
 * Stores the outcome of processed documents, and the ledger names recorded for description tokens,
 * in one SQLite file. Operations open a short-lived connection: writers hold the instance's mutex
 * for as long as theirs lives, readers take no mutex, and one further connection stays open beside
 * them. A document row is first built and queued, then written by whichever waiting caller takes
 * the committer's role, together with the other rows queued by then. Lookups find a file by a hash
 * of its content, asking the queued rows first and the database second. The constructor brings the
 * tables up to date before the object can be used.
 */
#include "core/storage_manager.h"

#include "utils/file_hash.h"
#include "utils/paths.h"
#include "utils/platform.h"
#include "utils/supported_extensions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>

Q_LOGGING_CATEGORY(lcStorage, "scrivara.core.storage_manager")

namespace scrivara {

namespace {

// How long a statement waits for a lock held by another connection, here 10 seconds, before it
// fails as busy. The instance's mutex orders the writers of one StorageManager; this covers other
// instances and other processes on the same file.
constexpr int busy_timeout_ms = 10'000;
// SQLite limits how many values one statement can bind, so a long IN list is split. 1,200 tokens
// become three queries of 500, 500 and 200.
constexpr std::size_t in_list_chunk = 500;

// SQLite syncs the folder of a write-ahead journal at the first commit of every connection
// that opens it, so that the journal's name survives a crash. With a connection for every
// operation that doubles the syncs of each commit, under the instance's lock. This layer
// over the system's VFS syncs the folder once per journal file instead: a journal that
// already exists is synced here the first time this process meets it (identified by inode
// and creation time) and then opened as existing, which SQLite does not sync again; a new
// journal is left to SQLite. Everything else passes through unchanged.
namespace journal_vfs {

// Written once inside call_once in name(). The layer's open can read it without a lock because no
// connection can use the layer before it is registered there.
sqlite3_vfs* system_vfs = nullptr;
// SQLite keeps a pointer to this struct after registration, so it must live as long as the
// process; a local copy would leave that pointer dangling.
sqlite3_vfs layer;
std::mutex synced_mutex;
std::set<platform::FileIdentity> synced; // journals whose folder entry is on disk

// Whether the journal exists and its name is known to be on disk.
std::optional<platform::FileIdentity> synced_journal(const char* path) {
    const std::optional<platform::FileIdentity> identity = platform::file_identity(path);
    // No identity, as for a journal that does not exist yet, sends the open down the ordinary
    // path, where SQLite creates the file and syncs the folder itself.
    if (!identity)
        return std::nullopt;
    // Held across the folder sync as well, so two threads that meet the same journal together sync
    // it once: the second waits and then finds it in the set.
    const std::lock_guard lock(synced_mutex);
    if (!synced.count(*identity)) {
        // A true result counts as a failure. The journal is then not remembered, so this open
        // leaves the sync to SQLite and the next one tries again here.
        if (platform::sync_parent_folder(path))
            return std::nullopt;
        synced.insert(*identity);
    }
    return identity;
}

int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    // The name can be null for temporary files. Without the create flag SQLite already treats the
    // journal as existing, so there is nothing to change.
    if (name && (flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE)) {
        if (const auto identity = synced_journal(name)) {
            // Without the create flag, a journal removed since the check makes this open fail
            // instead of creating a new file whose folder entry nobody has synced. The layer
            // itself is passed as the VFS; it carries the same private data as the system's own.
            if (system_vfs->xOpen(vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) ==
                SQLITE_OK) {
                // Still the same file: not removed and made anew in between.
                if (platform::file_identity(name) == identity)
                    return SQLITE_OK;
                // The journal was replaced between the check and the open, so the handle belongs
                // to a file whose name is not known to be synced. It is closed before the same
                // sqlite3_file memory is used for the ordinary open below.
                file->pMethods->xClose(file);
            }
            file->pMethods = nullptr;
        }
    }
    return system_vfs->xOpen(vfs, name, file, flags, out_flags);
}

// The layer's name, registered once; nullptr (the default VFS) if there is none to wrap.
const char* name() {
    static std::once_flag once;
    static const char* registered = nullptr;
    // Several threads may open their first connections at once; call_once makes the later ones
    // wait until the layer is complete and registered.
    std::call_once(once, [] {
        system_vfs = sqlite3_vfs_find(nullptr);
        if (!system_vfs)
            return;
        // A copy keeps the system VFS's own data, which its other functions read.
        layer = *system_vfs;
        layer.zName = "scrivara-journal-sync";
        layer.pNext = nullptr;
        layer.xOpen = open;
        // The zero keeps the system's VFS as the default, so only connections that ask for this
        // layer by name go through it. If registration fails, the name stays null and
        // sqlite3_open_v2 falls back to the default VFS.
        if (sqlite3_vfs_register(&layer, 0) == SQLITE_OK)
            registered = layer.zName;
    });
    return registered;
}

} // namespace journal_vfs

std::string text(const QString& s) {
    return s.toStdString();
}

// Paths as the file system holds them: a name that is not valid UTF-8 keeps its bytes.
std::string native_text(const QString& path) {
    return encode_native_path(path).toStdString();
}

// A missing path is bound as NULL, which keeps "not renamed" distinct from an empty text in the
// table.
SqlValue native_text(const std::optional<QString>& path) {
    if (!path)
        return std::monostate{};
    return native_text(*path);
}

SqlValue optional_text(const std::optional<QString>& s) {
    if (!s)
        return std::monostate{};
    return s->toStdString();
}

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    // The text is copied because SQLite's message lives in the connection, which may be closed
    // while the exception unwinds. The handle is null when SQLite could not even allocate one.
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    qCWarning(lcStorage).noquote() << QString::fromUtf8(what.data(), qsizetype(what.size()))
                                   << "failed:" << QString::fromStdString(message);
    throw DatabaseError(message);
}

// Frees the statement however query_each ends: after the last row, when the callback stops early,
// or when an exception passes through.
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
    case SQLITE_NULL:
        return nullptr;
    default: {
        // The text is fetched before its size, because fetching may convert the value and change
        // its length. The explicit size keeps any zero bytes inside the value; blobs also arrive
        // here and become strings.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const int size = sqlite3_column_bytes(stmt, i);
        return std::string(data ? data : "", static_cast<std::size_t>(size));
    }
    }
}

// The suffix as splitext() sees it: leading dots of the name do not start one.
QString suffix_of(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = extension_start(name);
    // A negative position means the name has no extension and gives an empty suffix. Lower case
    // makes names that differ only in the case of their extension record the same one.
    return dot < 0 ? QString() : name.mid(dot).toLower();
}

QString file_name_of(const QString& path) {
    return QFileInfo(path).fileName();
}

// Filters shared by the history page's page and count queries. Only fixed clause texts
// enter the SQL; every value is bound.
struct Filter {
    // Placeholders and params must stay in step, since the first question mark takes the first
    // value and so on. Status "failed" with search "tax" gives " WHERE status = ? AND (...)" and
    // six values: one for the status and five for the search. Callers append LIMIT and OFFSET
    // values last, because those come last in the SQL.
    std::string where;
    std::vector<SqlValue> params;

    void add(const char* clause, const QString& value) {
        // An empty value means "do not filter on this", so no clause and no parameter is added;
        // rows whose column is empty cannot be asked for this way.
        if (value.isEmpty())
            return;
        where += where.empty() ? " WHERE " : " AND ";
        where += clause;
        params.emplace_back(text(value));
    }
    void add_search(const QString& query) {
        if (query.isEmpty())
            return;
        where += where.empty() ? " WHERE " : " AND ";
        where += "(original_filename LIKE ? OR renamed_filename LIKE ? OR document_summary LIKE ?"
                 " OR extracted_fields_json LIKE ? OR document_type LIKE ?)";
        const std::string pattern = "%" + text(query) + "%";
        // The count must equal the number of question marks in the clause above; a column added
        // there needs one more turn here.
        for (int i = 0; i < 5; ++i)
            params.emplace_back(pattern);
    }
};

Filter history_filter(const QString& status, const QString& start_date, const QString& end_date,
                      const QString& search_query) {
    // Paging, counting and streaming all build their condition here, so the count a caller sees
    // belongs to the same rows. Both date bounds are inclusive and are compared as they are passed
    // in.
    Filter filter;
    filter.add("status = ?", status);
    filter.add("processed_at >= ?", start_date);
    filter.add("processed_at <= ?", end_date);
    filter.add_search(search_query);
    return filter;
}

std::int64_t integer_of(const Json& row, const char* key) {
    const auto it = row.find(key);
    // A missing key, a NULL or a text value counts as 0, so callers need no check of their own
    // before using a count.
    if (it == row.end() || !it->is_number())
        return 0;
    return it->get<std::int64_t>();
}

std::vector<std::pair<std::string, std::int64_t>> counts_of(const std::vector<Json>& rows) {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    for (const Json& row : rows) {
        // Queries passed here must name their columns k and n: reading a missing key from a
        // constant Json object is not allowed. A NULL key becomes an empty string, and the order
        // of the rows is kept.
        const Json& key = row["k"];
        counts.emplace_back(key.is_string() ? key.get<std::string>() : std::string(),
                            integer_of(row, "n"));
    }
    return counts;
}

// Rolls back unless committed, so a failed upgrade leaves the file as it was.
class WriteTransaction final {
public:
    explicit WriteTransaction(StorageConnection& conn) : conn_(conn) {
        // IMMEDIATE takes the write lock at the start, where the busy timeout applies. A
        // transaction that begins as a reader and writes later can be refused at once if another
        // connection wrote in between. If this throws, no transaction exists and the destructor
        // does not run.
        conn_.execute("BEGIN IMMEDIATE");
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction() {
        // Calls SQLite directly instead of execute(), which could throw out of a destructor. The
        // result is ignored: if SQLite has already ended the transaction, the rollback just
        // reports an error and changes nothing.
        if (!done_)
            sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        conn_.execute("COMMIT");
        // Set only after COMMIT has succeeded. A commit that throws leaves it false, so the
        // destructor still rolls back and releases the write lock.
        done_ = true;
    }

private:
    // The transaction must end before its connection closes, so declare it after the connection in
    // the same scope; locals are destroyed in reverse order.
    StorageConnection& conn_;
    bool done_ = false;
};

} // namespace

// ---- StorageConnection

void StorageConnection::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

StorageConnection::StorageConnection(std::mutex* mutex, const QString& path,
                                     std::atomic<std::uint64_t>* statement_counter)
    : statement_counter_(statement_counter) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.toUtf8().constData(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, journal_vfs::name());
    // Ownership is taken before the result is checked, because SQLite usually hands back a handle
    // even when opening fails and that handle must be closed too. It also stays open long enough
    // for fail() to read its message.
    db_.reset(raw);
    if (rc != SQLITE_OK)
        fail(raw, "Opening the database");
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    // The write-ahead journal is a setting of the file; the syncs are one of each connection,
    // and every commit is synced before it counts.
    if (sqlite3_exec(raw, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(raw, "Setting full syncs");
    // Opening and reading the schema change nothing, so they run before the lock and leave
    // it for the operation itself. A failure here shows again in the operation's statement.
    (void)sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    // Readers pass no mutex. For writers the lock stays with the connection until it is destroyed,
    // and std::mutex is not recursive: a thread that asks for a second write connection while it
    // holds one waits forever.
    if (mutex)
        lock_ = std::unique_lock(*mutex);
}

StorageConnection::StorageConnection(StorageConnection&&) noexcept = default;

StorageConnection::~StorageConnection() {
    db_.reset(); // closed before the lock is released
}

void StorageConnection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
    (void)query(sql, params);
}

std::vector<Json> StorageConnection::query(std::string_view sql,
                                           const std::vector<SqlValue>& params) {
    // Gathers the whole result in memory. For results that may be large, query_each hands over one
    // row at a time instead.
    std::vector<Json> rows;
    query_each(sql, params, [&rows](Json& row) {
        rows.push_back(std::move(row));
        return true;
    });
    return rows;
}

void StorageConnection::query_each(std::string_view sql, const std::vector<SqlValue>& params,
                                   const std::function<bool(Json& row)>& on_row) {
    sqlite3* db = db_.get();
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so the view needs no terminating zero. Just the first statement of the
    // text is compiled and the rest ignored; texts with several statements belong in
    // execute_script.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK)
        fail(db, "Preparing a statement");
    // Takes ownership before anything below can throw.
    Statement stmt(raw);
    // Counts statements prepared through this method, even if they fail later. Those run straight
    // through sqlite3_exec, such as the connection's setup and execute_script, are not counted.
    if (statement_counter_)
        statement_counter_->fetch_add(1);

    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1. One value too many makes the bind fail and throws,
        // while a placeholder left without a value is silently NULL, so the caller must match the
        // counts.
        const int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        const SqlValue& value = params[i];
        if (std::holds_alternative<std::monostate>(value))
            rc = sqlite3_bind_null(raw, index);
        else if (const auto* n = std::get_if<std::int64_t>(&value))
            rc = sqlite3_bind_int64(raw, index, *n);
        else if (const auto* d = std::get_if<double>(&value))
            rc = sqlite3_bind_double(raw, index, *d);
        else {
            const std::string& s = std::get<std::string>(value);
            // SQLITE_TRANSIENT makes SQLite copy the text at once, so the statement does not
            // depend on how long the caller's values live.
            rc = sqlite3_bind_text64(raw, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK)
            fail(db, "Binding a value");
    }

    const int columns = sqlite3_column_count(raw);
    for (;;) {
        const int rc = sqlite3_step(raw);
        // Statements that return no rows, such as INSERT, finish here on the first step, so the
        // same loop runs them too.
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            fail(db, "Running a statement");
        // A new object for each row, so the callback may move it away. Keys are the column names:
        // two columns with the same name would overwrite each other, which is why computed columns
        // are given aliases.
        Json row = Json::object();
        for (int c = 0; c < columns; ++c)
            row[sqlite3_column_name(raw, c)] = column_value(raw, c);
        if (!on_row(row))
            break;
    }
}

void StorageConnection::execute_script(const std::string& sql) {
    // Runs the statements one after another and stops at the first that fails. It opens no
    // transaction, so earlier statements stay in effect unless the caller holds one, as initialize
    // does.
    char* error = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied before the buffer is freed on the next line. SQLite may give no message, in which
        // case the connection's own is used.
        const std::string message = error ? error : sqlite3_errmsg(db_.get());
        sqlite3_free(error);
        qCWarning(lcStorage).noquote() << "Script failed:" << QString::fromStdString(message);
        throw DatabaseError(message);
    }
}

std::int64_t StorageConnection::last_insert_id() const {
    // The id belongs to the last insert made on this connection, so it must be read before the
    // next row is inserted.
    return sqlite3_last_insert_rowid(db_.get());
}

// ---- StorageManager

namespace {
// The 19 columns must keep the order in which queue_document fills params; a new column needs a
// name, a question mark and a value at the same place in both. REPLACE deletes a row that clashes
// on a unique key and inserts a new one, so columns not listed return to their defaults and the id
// may change.
constexpr const char* insert_document_sql =
    "INSERT OR REPLACE INTO documents (file_hash, original_path, original_filename, "
    "renamed_path, renamed_filename, document_type, is_predefined_type, document_year, "
    "document_summary, confidence, file_size_bytes, file_extension, mime_type, "
    "processed_by_provider, processed_by_model, processing_time_seconds, status, "
    "error_message, extracted_fields_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
} // namespace

// A row waiting for a commit; done once it is on disk or has failed.
struct PendingDocumentRecord {
    std::vector<SqlValue> params;
    // The same hash as the first entry of params, kept as plain text so that is_file_processed can
    // compare it while the row is not yet in the database.
    std::string file_hash;
    bool success = false; // its status is "success"
    QString original;     // for the log
    // The committing thread fills in id and error without holding records_mutex_. Other threads
    // may read them only after seeing done under that mutex, which makes the earlier writes
    // visible to them.
    std::int64_t id = 0;
    std::exception_ptr error;
    bool done = false;
};

QString StorageManager::default_db_path() {
    return app_data_dir() + QStringLiteral("/Scrivara.db");
}

StorageManager::StorageManager(std::optional<QString> db_path)
    : db_path_(db_path ? *db_path : default_db_path()) {
    // SQLite creates a missing database file but not the folders above it.
    const QString folder = QFileInfo(db_path_).absolutePath();
    if (!QDir().mkpath(folder))
        throw DatabaseError("Cannot create the folder " + text(folder));
    // Must come before the anchor below, which opens without the create flag and so needs an
    // existing file, already switched to its journal mode.
    initialize();
    // SQLite writes the journal back and deletes it when the last connection closes. With a
    // connection for every operation that could happen after each one; this idle connection
    // remains open so that the journal stays in place between them.
    sqlite3* anchor = nullptr;
    if (sqlite3_open_v2(db_path_.toUtf8().constData(), &anchor,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        journal_vfs::name()) == SQLITE_OK &&
        // One read opens the journal's index, which the anchor then holds.
        sqlite3_exec(anchor, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
            SQLITE_OK)
        wal_anchor_.reset(anchor, [](sqlite3* db) { sqlite3_close_v2(db); });
    else
        sqlite3_close_v2(anchor); // only slower without it
}

StorageManager::~StorageManager() {
    try {
        // Writes rows that were queued but that nobody waited for, so dropping a ticket does not
        // lose its record.
        flush_records();
    } catch (...) {
        // Each row's failure is its ticket's; nothing may escape a destructor.
    }
}

StorageConnection StorageManager::get_connection() const {
    // The caller owns the instance's write lock for as long as the returned connection lives, so
    // keep its scope short.
    return StorageConnection(&mutex_, db_path_, &statement_count_);
}

StorageConnection StorageManager::read_connection() const {
    // Takes no mutex, so lookups run beside a writer: with a write-ahead journal they see the last
    // committed state. With a rollback journal they may have to wait under the busy timeout
    // instead.
    return StorageConnection(nullptr, db_path_, &statement_count_);
}

void StorageManager::initialize() {
    const QString schema_path = get_resource_path(QStringLiteral("core/schema.sql"));
    QFile schema_file(schema_path);
    if (!QFileInfo(schema_path).isFile() || !schema_file.open(QIODevice::ReadOnly)) {
        const QString message = QStringLiteral("Schema file not found: %1. Ensure schema.sql is "
                                               "bundled correctly in the Resources/core directory.")
                                    .arg(schema_path);
        qCCritical(lcStorage).noquote() << message;
        throw DatabaseError(text(message));
    }
    const std::string schema = schema_file.readAll().toStdString();

    StorageConnection conn = get_connection();
    // Set once on the file and kept by every later connection; a file system without shared
    // memory keeps the rollback journal.
    const std::vector<Json> mode = conn.query("PRAGMA journal_mode = WAL");
    if (mode.empty() || mode[0].value("journal_mode", std::string()) != "wal")
        qCInfo(lcStorage).noquote() << "The database keeps its rollback journal";
    WriteTransaction transaction(conn);
    // This runs at every start and inside the transaction, so the script's statements must accept
    // tables that already exist and must not begin or commit a transaction themselves.
    conn.execute_script(schema);

    // ALTER TABLE has no "if not exists" form for columns, so the present ones are read first and
    // just the missing ones are added. A second start finds them all and changes nothing.
    std::set<std::string> columns;
    for (const Json& row : conn.query("PRAGMA table_info(documents)"))
        columns.insert(row["name"].get<std::string>());
    static constexpr std::pair<const char*, const char*> added_columns[] = {
        {"extracted_fields_json", "ALTER TABLE documents ADD COLUMN extracted_fields_json TEXT"},
        {"document_year", "ALTER TABLE documents ADD COLUMN document_year TEXT"},
        {"document_summary", "ALTER TABLE documents ADD COLUMN document_summary TEXT"},
        {"is_predefined_type",
         "ALTER TABLE documents ADD COLUMN is_predefined_type INTEGER DEFAULT 1"},
    };
    for (const auto& [name, statement] : added_columns) {
        if (!columns.count(name)) {
            qCInfo(lcStorage) << "Adding column" << name << "to documents";
            conn.execute(statement);
        }
    }

    // Fields of the older layout, one row per field, become each document's JSON text.
    const bool has_old_fields =
        !conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                    {std::string("extracted_fields")})
             .empty();
    if (has_old_fields) {
        // Gathers the fields of a document before writing, so each document gets one UPDATE
        // however many field rows it had. Two rows of document 7, "total" and "date", become one
        // object with two keys.
        std::map<std::int64_t, Json> by_document;
        for (const Json& row : conn.query("SELECT document_id, field_name, field_value "
                                          "FROM extracted_fields ORDER BY rowid")) {
            const Json& id = row["document_id"];
            if (!id.is_number_integer())
                continue;
            // try_emplace creates the empty object for the first row of a document and returns the
            // existing one for later rows, so fields gathered earlier are kept.
            Json& fields =
                by_document.try_emplace(id.get<std::int64_t>(), Json::object()).first->second;
            const Json& name = row["field_name"];
            // JSON keys must be text: a name stored as the number 12 becomes "12", and a NULL name
            // becomes the empty key.
            std::string key;
            if (name.is_string())
                key = name.get<std::string>();
            else if (!name.is_null())
                key = to_json_text(name);
            fields[key] = row["field_value"]; // a later row of the same name wins
        }
        for (const auto& [id, fields] : by_document)
            conn.execute("UPDATE documents SET extracted_fields_json = ? WHERE id = ?",
                         {to_json_text(fields), id});
        // The old table goes in the same transaction that stored its fields. If anything fails
        // before the commit, both the table and the unchanged documents are still there for the
        // next start; once committed, this branch is not entered again.
        conn.execute("DROP INDEX IF EXISTS idx_extracted_fields_document");
        conn.execute("DROP INDEX IF EXISTS idx_extracted_fields_name");
        conn.execute("DROP TABLE IF EXISTS extracted_fields");
        qCInfo(lcStorage) << "Moved the fields of" << by_document.size()
                          << "documents into extracted_fields_json";
    }

    // The primary key on the token is what the ON CONFLICT clause in record_mapping_sql depends
    // on; without it that statement would not compile.
    conn.execute("CREATE TABLE IF NOT EXISTS tally_ledger_mappings ("
                 "description_token TEXT PRIMARY KEY, "
                 "ledger_name TEXT NOT NULL, "
                 "use_count INTEGER NOT NULL DEFAULT 1, "
                 "last_used_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    transaction.commit();
    qCDebug(lcStorage).noquote() << "Database ready:" << db_path_;
}

QString StorageManager::_compute_file_hash(const QString& file_path) {
    return file_md5(file_path);
}

QString StorageManager::_get_mime_type(const QString& file_path) {
    return mime_type_for(file_path);
}

std::int64_t StorageManager::save_document(const QString& file_path, const QString& document_type,
                                           const Json& extracted_fields, const QString& provider,
                                           const QString& model, double processing_time,
                                           const std::optional<QString>& renamed_path,
                                           std::optional<double> confidence, const QString& status,
                                           const std::optional<QString>& error_message,
                                           std::optional<bool> is_predefined_type,
                                           const QString& document_year,
                                           const QString& document_summary) {
    // Queues the row and waits for it, so it may write rows of other callers along the way or have
    // its own written by one of them. Throws if this row did not reach the disk.
    return wait_for_record(queue_document(
        file_path, document_type, extracted_fields, provider, model, processing_time, renamed_path,
        confidence, status, error_message, is_predefined_type, document_year, document_summary));
}

RecordTicket StorageManager::queue_document(const QString& file_path, const QString& document_type,
                                            const Json& extracted_fields, const QString& provider,
                                            const QString& model, double processing_time,
                                            const std::optional<QString>& renamed_path,
                                            std::optional<double> confidence, const QString& status,
                                            const std::optional<QString>& error_message,
                                            std::optional<bool> is_predefined_type,
                                            const QString& document_year,
                                            const QString& document_summary) {
    // Callers move a file before they record it: its content is then at renamed_path.
    std::optional<FileDigest> digest = digest_for_record(file_path);
    if (!digest && renamed_path && !renamed_path->isEmpty())
        digest = digest_for_record(*renamed_path);
    // A file that can be read at neither path is identified by a hash of its path text.
    // is_file_processed falls back in the same way, so the two must change together or such
    // records would no longer be found.
    const QString file_hash = digest ? digest->md5_hex : md5_of_path_text(file_path);
    // An unreadable file has an unknown size, recorded as NULL and not as 0, which would mean an
    // empty file.
    const SqlValue size = digest ? SqlValue(digest->size) : SqlValue(std::monostate{});

    const QString original = resolved_path(file_path);
    std::optional<QString> renamed;
    std::optional<QString> renamed_name;
    if (renamed_path && !renamed_path->isEmpty()) {
        renamed = resolve_folder_part(*renamed_path); // a renamed link under its own name
        renamed_name = file_name_of(*renamed);
    }
    const QString suffix = suffix_of(file_path);

    auto record = std::make_shared<PendingDocumentRecord>();
    // The flag is 1 or 0, never NULL: an unknown one is the column's default, 1.
    const std::int64_t predefined = is_predefined_type.value_or(true) ? 1 : 0;
    // Positional: the order must be that of the columns in insert_document_sql. A swapped pair
    // would still be accepted here, since the values carry no names.
    record->params = {text(file_hash),
                      native_text(original),
                      native_text(file_name_of(original)),
                      native_text(renamed),
                      native_text(renamed_name),
                      text(document_type),
                      predefined,
                      text(document_year),
                      text(document_summary),
                      confidence ? SqlValue(*confidence) : SqlValue(std::monostate{}),
                      size,
                      text(suffix),
                      text(_get_mime_type(file_path)),
                      text(provider),
                      text(model),
                      processing_time,
                      text(status),
                      optional_text(error_message),
                      to_json_text(extracted_fields)};

    record->file_hash = text(file_hash);
    record->success = status == QStringLiteral("success");
    record->original = original;
    {
        // The lock covers just the append; hashing and building the row are finished by now, so a
        // large file does not hold up other workers. Queue and ticket share the same record, which
        // is how the caller learns the outcome.
        const std::lock_guard lock(records_mutex_);
        pending_records_.push_back(record);
    }
    return record;
}

std::int64_t StorageManager::wait_for_record(const RecordTicket& ticket) {
    {
        std::unique_lock lock(records_mutex_);
        // Wakes when another caller has finished this row or when nobody is writing. If A writes
        // while B and C wait, their rows may already be in A's group and both return. Otherwise
        // one of them becomes the next writer, and its group includes the other's row.
        records_changed_.wait(lock, [&] { return ticket->done || !committing_records_; });
        if (!ticket->done)
            committing_records_ = true; // this caller writes the next group, its row in it
    }
    // Reading done without the lock is sound here: either it was already true and no longer
    // changes, or this caller holds the committer's role and is the only one that can set it.
    if (!ticket->done)
        commit_pending_records();
    // The error stays in the ticket, so waiting on the same ticket again gives the same outcome.
    if (ticket->error)
        std::rethrow_exception(ticket->error);
    qCDebug(lcStorage).noquote() << "Recorded" << ticket->original << "with id" << ticket->id;
    return ticket->id;
}

void StorageManager::flush_records() {
    // Loops because rows may be queued while a group is being written. It returns once nothing is
    // queued and nobody is writing; failures of single rows are left in their tickets and not
    // thrown from here.
    for (;;) {
        {
            std::unique_lock lock(records_mutex_);
            records_changed_.wait(lock, [&] { return !committing_records_; });
            if (pending_records_.empty())
                return;
            committing_records_ = true;
        }
        commit_pending_records();
    }
}

void StorageManager::commit_pending_records() {
    // The caller must have set committing_records_ first. That makes this thread the only one to
    // change the group, so the loops below can walk it while is_file_processed reads it under the
    // mutex.
    std::vector<RecordTicket>& group = writing_records_; // guarded by records_mutex_
    bool taken = false;
    const auto take_group = [&] {
        const std::lock_guard lock(records_mutex_);
        // Rows leave the queue and enter the group under one lock, so a lookup finds a row in one
        // list or the other and cannot miss it in between.
        group.insert(group.end(), pending_records_.begin(), pending_records_.end());
        pending_records_.clear();
        taken = true;
    };
    try {
        StorageConnection conn = get_connection();
        // Rows queued while the connection opened and the lock was awaited join this group.
        take_group();
        WriteTransaction transaction(conn);
        for (const RecordTicket& record : group) {
            // A row that fails alone keeps its error in its ticket, and the rows after it are
            // still written and committed with the group.
            try {
                conn.execute(insert_document_sql, record->params);
                // Provisional until the commit succeeds; waiters cannot see it earlier because
                // done is still false.
                record->id = conn.last_insert_id();
            } catch (const DatabaseError&) {
                record->error = std::current_exception();
                // Most failures undo only their own statement; one that ended the
                // transaction undid the rows before it too.
                if (sqlite3_get_autocommit(conn.handle()))
                    throw;
            }
        }
        transaction.commit();
    } catch (...) {
        // Nothing of this group is on disk: every row of it reports the failure. Without a
        // connection the group is every row queued so far.
        if (!taken)
            take_group();
        // Replaces the errors noted for single rows as well, since after a rollback the whole
        // group shares one outcome. Ids already assigned do no harm: wait_for_record looks at the
        // error first.
        const std::exception_ptr failure = std::current_exception();
        const std::lock_guard lock(records_mutex_);
        for (const RecordTicket& record : group)
            record->error = failure;
    }
    {
        // Marking the rows done, emptying the group and giving up the role happen under one lock.
        // Otherwise a waiter could find the role free while its finished row still looked
        // unwritten, and start a commit for nothing.
        const std::lock_guard lock(records_mutex_);
        for (const RecordTicket& record : group)
            record->done = true;
        group.clear();
        committing_records_ = false;
    }
    // Wakes everyone, because the waiters look for different tickets and one of those left over
    // has to become the next writer.
    records_changed_.notify_all();
}

namespace {
// Bounds the memory used for files that are checked but not recorded. The oldest digest is dropped
// first, which costs another read of that file and nothing else.
constexpr std::size_t kKeptDigests = 4096;
}

void StorageManager::remember_digest(const platform::FileStamp& stamp,
                                     const FileDigest& digest) const {
    const std::lock_guard lock(digests_mutex_);
    // Removes an older entry with the same stamp, so a stamp occurs at most once and the newest
    // entries sit at the back, where digest_for_record starts looking.
    for (auto it = digests_.begin(); it != digests_.end(); ++it) {
        if (it->first == stamp) {
            digests_.erase(it);
            break;
        }
    }
    digests_.emplace_back(stamp, digest);
    if (digests_.size() > kKeptDigests)
        digests_.pop_front();
}

std::optional<FileDigest> StorageManager::digest_for_record(const QString& path) const {
    if (const std::optional<platform::FileStamp> stamp = file_stamp(path)) {
        const std::lock_guard lock(digests_mutex_);
        for (auto it = digests_.rbegin(); it != digests_.rend(); ++it) {
            if (it->first == *stamp) {
                FileDigest digest = it->second;
                // A reverse iterator's base() points one element further on, so the next one's
                // base is the element itself: with A, B, C and the iterator on B, it.base() is C
                // and std::next(it).base() is B. The entry is used up, since a digest kept by
                // is_file_processed serves one record.
                digests_.erase(std::next(it).base());
                return digest;
            }
        }
    }
    // With no digest kept for exactly this stamp, the file is read and hashed again; the result is
    // empty if it cannot be read.
    return md5_of_file(path);
}

bool StorageManager::is_file_processed(const QString& file_path,
                                       bool allow_reprocess_failed) const {
    // The stamp before and after the read: a file that changed meanwhile is not kept.
    const std::optional<platform::FileStamp> before = file_stamp(file_path);
    const std::optional<FileDigest> digest = md5_of_file(file_path);
    if (before && digest && digest->size == before->size && file_stamp(file_path) == before)
        remember_digest(*before, *digest);
    const QString file_hash = digest ? digest->md5_hex : md5_of_path_text(file_path);
    {
        // The latest queued or written row of this content decides, as it will replace any
        // older one; a row leaves these lists only once it is on disk or has failed.
        const std::string hash = text(file_hash);
        // The lists are searched before the database. The other way round, a row committed between
        // the two steps would be missing from both.
        const std::lock_guard lock(records_mutex_);
        // Queued rows come first because they are newer than those being written, and each list is
        // walked from its newest end. A failed row counts as processed unless the caller allows
        // failed files to be tried again.
        for (const auto* list : {&pending_records_, &writing_records_}) {
            for (auto it = list->rbegin(); it != list->rend(); ++it) {
                if ((*it)->file_hash == hash)
                    return (*it)->success || !allow_reprocess_failed;
            }
        }
    }
    StorageConnection conn = read_connection();
    const auto rows =
        allow_reprocess_failed
            ? conn.query("SELECT 1 FROM documents WHERE file_hash = ? AND "
                         "status = 'success' LIMIT 1",
                         {text(file_hash)})
            : conn.query("SELECT 1 FROM documents WHERE file_hash = ? LIMIT 1", {text(file_hash)});
    return !rows.empty();
}

std::optional<DocumentRecord> StorageManager::get_document_by_hash(const QString& file_hash) const {
    std::vector<Json> rows;
    {
        // The inner scope closes the connection before the JSON is parsed.
        StorageConnection conn = read_connection();
        rows = conn.query("SELECT * FROM documents WHERE file_hash = ?", {text(file_hash)});
    }
    if (rows.empty())
        return std::nullopt;
    DocumentRecord record = std::move(rows.front());
    Json fields = Json::object();
    const Json& stored = record["extracted_fields_json"];
    if (stored.is_string() && !stored.get_ref<const std::string&>().empty()) {
        // The last argument turns exceptions off, so damaged text gives a discarded value and the
        // record is returned with empty fields instead of the lookup failing.
        Json parsed = Json::parse(stored.get_ref<const std::string&>(), nullptr, false);
        if (!parsed.is_discarded())
            fields = std::move(parsed);
    }
    // The parsed fields are added under their own key; the stored text stays in the record beside
    // them.
    record["extracted_fields"] = std::move(fields);
    return record;
}

std::optional<DocumentRecord> StorageManager::get_document_by_path(const QString& file_path) const {
    // The path serves just to hash the file's present content and is not compared with stored
    // paths. A moved copy of the same content is found, and a file edited since it was recorded is
    // not.
    return get_document_by_hash(_compute_file_hash(file_path));
}

std::vector<DocumentRecord>
StorageManager::get_all_documents(const QString& start_date, const QString& end_date,
                                  const QString& document_type, const QString& status,
                                  std::optional<std::int64_t> limit) const {
    // Empty filters are left out. A limit that is missing, zero or negative returns every matching
    // row.
    Filter filter;
    filter.add("processed_at >= ?", start_date);
    filter.add("processed_at <= ?", end_date);
    filter.add("document_type = ?", document_type);
    filter.add("status = ?", status);
    // LIMIT -1 is SQLite's "no limit".
    filter.params.emplace_back(limit && *limit > 0 ? *limit : std::int64_t{-1});
    StorageConnection conn = read_connection();
    return conn.query("SELECT * FROM documents" + filter.where +
                          " ORDER BY processed_at DESC, id DESC LIMIT ?",
                      filter.params);
}

std::vector<DocumentRecord>
StorageManager::get_documents_page(std::int64_t page, std::int64_t page_size, const QString& status,
                                   const QString& start_date, const QString& end_date,
                                   const QString& search_query) const {
    // Checked first because SQLite reads a negative LIMIT as no limit and would return the whole
    // table.
    if (page_size <= 0)
        return {};
    // Pages count from 1, and lower numbers give the first page. Page 3 with 50 rows to a page
    // skips (3 - 1) * 50 = 100 rows.
    page = std::max<std::int64_t>(page, 1);
    Filter filter = history_filter(status, start_date, end_date, search_query);
    filter.params.emplace_back(page_size);
    filter.params.emplace_back((page - 1) * page_size);
    // The id breaks ties between rows of the same second, so pages neither repeat nor skip.
    StorageConnection conn = read_connection();
    return conn.query("SELECT * FROM documents" + filter.where +
                          " ORDER BY processed_at DESC, id DESC LIMIT ? OFFSET ?",
                      filter.params);
}

std::int64_t StorageManager::get_documents_count(const QString& status, const QString& start_date,
                                                 const QString& end_date,
                                                 const QString& search_query) const {
    const Filter filter = history_filter(status, start_date, end_date, search_query);
    StorageConnection conn = read_connection();
    const auto rows =
        conn.query("SELECT COUNT(*) AS n FROM documents" + filter.where, filter.params);
    return rows.empty() ? 0 : integer_of(rows.front(), "n");
}

std::int64_t
StorageManager::stream_documents(const QString& status, const QString& start_date,
                                 const QString& end_date, const QString& search_query,
                                 const std::function<void(std::int64_t count)>& on_count,
                                 const std::function<bool(const DocumentRecord&)>& on_row) const {
    const Filter filter = history_filter(status, start_date, end_date, search_query);
    StorageConnection conn = read_connection();
    // One read transaction: the count and the rows see the same snapshot of the file.
    conn.execute("BEGIN");
    // Ends the read transaction on each way out, including a callback that throws, and before the
    // connection closes because it is declared after it. Nothing was written, so the COMMIT merely
    // releases the snapshot.
    struct EndRead {
        StorageConnection& conn;
        ~EndRead() { sqlite3_exec(conn.handle(), "COMMIT", nullptr, nullptr, nullptr); }
    } end_read{conn};
    const auto counted =
        conn.query("SELECT COUNT(*) AS n FROM documents" + filter.where, filter.params);
    const std::int64_t count = counted.empty() ? 0 : integer_of(counted.front(), "n");
    // Called before the first row, also when the count is 0, so a caller can size its progress or
    // write a header. It may be left empty; on_row is needed as soon as there are rows.
    if (on_count)
        on_count(count);
    if (count > 0)
        conn.query_each("SELECT * FROM documents" + filter.where +
                            " ORDER BY processed_at DESC, id DESC",
                        filter.params, [&on_row](Json& row) { return on_row(row); });
    // The number of matching rows, even if on_row returned false and stopped the stream early.
    return count;
}

std::pair<std::int64_t, std::int64_t> StorageManager::get_monthly_stats() const {
    StorageConnection conn = read_connection();
    // Covers the last 30 days up to now, in UTC as SQLite's datetime gives it, not a calendar
    // month. SUM over no rows is NULL, which COALESCE turns into 0.
    const auto rows =
        conn.query("SELECT COUNT(*) AS total, "
                   "COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0) AS successes "
                   "FROM documents WHERE processed_at >= datetime('now', '-30 days')");
    if (rows.empty())
        return {0, 0};
    return {integer_of(rows.front(), "total"), integer_of(rows.front(), "successes")};
}

ProcessingStats StorageManager::get_processing_stats() const {
    ProcessingStats stats;
    StorageConnection conn = read_connection();
    const auto total = conn.query("SELECT COUNT(*) AS n FROM documents");
    stats.total_documents = total.empty() ? 0 : integer_of(total.front(), "n");
    // Largest group first; equal counts are ordered by name, so the list does not change order
    // between calls.
    stats.by_type = counts_of(conn.query("SELECT document_type AS k, COUNT(*) AS n FROM documents "
                                         "GROUP BY document_type ORDER BY n DESC, k"));
    stats.by_status = counts_of(conn.query(
        "SELECT status AS k, COUNT(*) AS n FROM documents GROUP BY status ORDER BY n DESC, k"));
    stats.by_provider =
        counts_of(conn.query("SELECT processed_by_provider AS k, COUNT(*) AS n FROM documents "
                             "GROUP BY processed_by_provider ORDER BY n DESC, k"));
    const auto avg = conn.query(
        "SELECT AVG(processing_time_seconds) AS a FROM documents WHERE status = 'success'");
    // AVG is NULL when no document has succeeded, and the field then keeps its initial value.
    // Otherwise it is rounded to two decimals: 2.346 becomes 234.6, then 235, then 2.35.
    if (!avg.empty() && avg.front()["a"].is_number())
        stats.avg_processing_time_seconds =
            std::round(avg.front()["a"].get<double>() * 100.0) / 100.0;
    return stats;
}

std::optional<QString>
StorageManager::lookup_ledger_mapping(const QString& description_token) const {
    if (description_token.isEmpty())
        return std::nullopt;
    StorageConnection conn = read_connection();
    const auto rows =
        conn.query("SELECT ledger_name FROM tally_ledger_mappings WHERE description_token = ?",
                   {text(description_token.toLower())});
    if (rows.empty() || !rows.front()["ledger_name"].is_string())
        return std::nullopt;
    return QString::fromStdString(rows.front()["ledger_name"].get<std::string>());
}

QHash<QString, QString>
StorageManager::bulk_lookup_ledger_mappings(const std::vector<QString>& description_tokens) const {
    QHash<QString, QString> found;
    std::vector<std::string> tokens;
    std::set<std::string> seen;
    for (const QString& token : description_tokens) {
        // Brought to the form in which tokens are stored, then freed of duplicates: " Rent " and
        // "rent" are asked for once. The result is keyed by this form and not by the caller's
        // spelling, and tokens without a mapping are absent.
        const std::string normal = text(token.trimmed().toLower());
        if (!normal.empty() && seen.insert(normal).second)
            tokens.push_back(normal);
    }
    if (tokens.empty())
        return found;

    StorageConnection conn = read_connection();
    for (std::size_t start = 0; start < tokens.size(); start += in_list_chunk) {
        const std::size_t count = std::min(in_list_chunk, tokens.size() - start);
        // The first question mark is in the text already and the loop adds count - 1 more. The
        // list cannot be empty, because the outer loop runs only while tokens remain.
        std::string sql = "SELECT description_token, ledger_name FROM tally_ledger_mappings "
                          "WHERE description_token IN (?";
        for (std::size_t i = 1; i < count; ++i)
            sql += ", ?";
        sql += ')';
        std::vector<SqlValue> params(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                     tokens.begin() + static_cast<std::ptrdiff_t>(start + count));
        for (const Json& row : conn.query(sql, params)) {
            if (row["description_token"].is_string() && row["ledger_name"].is_string())
                found.insert(QString::fromStdString(row["description_token"].get<std::string>()),
                             QString::fromStdString(row["ledger_name"].get<std::string>()));
        }
    }
    return found;
}

namespace {
// One statement, so two instances recording the same token cannot both insert it.
constexpr const char* record_mapping_sql =
    "INSERT INTO tally_ledger_mappings (description_token, ledger_name, use_count, "
    "last_used_at) VALUES (?, ?, 1, CURRENT_TIMESTAMP) "
    "ON CONFLICT (description_token) DO UPDATE SET "
    "ledger_name = excluded.ledger_name, use_count = use_count + 1, "
    "last_used_at = CURRENT_TIMESTAMP";
} // namespace

void StorageManager::record_ledger_mapping(const QString& description_token,
                                           const QString& ledger_name) {
    // Tokens are stored trimmed and in lower case, so spellings that differ in case or outer
    // spaces share one row. If token or ledger is blank, nothing is recorded and no error is
    // raised.
    const QString token = description_token.trimmed().toLower();
    const QString ledger = ledger_name.trimmed();
    if (token.isEmpty() || ledger.isEmpty())
        return;
    StorageConnection conn = get_connection();
    // The first recording stores a use count of 1. Recording the token again raises it to 2 and
    // replaces the ledger name, so the latest choice wins. A single statement commits by itself
    // and needs no transaction.
    conn.execute(record_mapping_sql, {text(token), text(ledger)});
}

void StorageManager::record_ledger_mappings(
    const std::vector<std::pair<QString, QString>>& mappings,
    const std::function<void(const QString&, const QString&)>& on_failure) {
    std::vector<std::pair<QString, QString>> usable;
    usable.reserve(mappings.size());
    for (const auto& [raw_token, raw_ledger] : mappings) {
        const QString token = raw_token.trimmed().toLower();
        const QString ledger = raw_ledger.trimmed();
        if (!token.isEmpty() && !ledger.isEmpty())
            usable.emplace_back(token, ledger);
    }
    if (usable.empty())
        return;
    StorageConnection conn = get_connection();
    // One transaction for the whole list means one synced commit instead of one for each mapping.
    WriteTransaction transaction(conn);
    for (const auto& [token, ledger] : usable) {
        try {
            conn.execute(record_mapping_sql, {text(token), text(ledger)});
        } catch (const DatabaseError& error) {
            // Reported with the normalised token, after which the remaining mappings still go in.
            // The callback runs while this connection holds the instance's lock, so it must not
            // write through the same StorageManager.
            if (on_failure)
                on_failure(token, QString::fromUtf8(error.what()));
        }
    }
    // If the commit itself fails, the exception reaches the caller and none of the mappings are
    // kept, including those that had raised no error.
    transaction.commit();
}

} // namespace scrivara
