/*
 * Keeps ledgers, stock items, the active company and the push state of vouchers in a local DuckDB
 * file. Small RAII wrappers turn failures of the DuckDB C API into TallyCacheError and free its
 * handles; the cache methods build on them. Instances opened on the same path share one database
 * handle and one lock through a process-wide registry. A typical call takes the file's lock, opens
 * a short-lived connection, binds and runs its statements, and copies the rows out before the
 * handles go. Writes of several steps run in a transaction that rolls back if anything throws
 * before commit. TallyPushMarks instead keeps one connection with prepared statements, for marking
 * vouchers one at a time.
 */
#include "api/tally/cache.h"

#include "api/tally/duckdb_library.h"

#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

Q_LOGGING_CATEGORY(lcTallyCache, "scrivara.api.tally.cache")

namespace scrivara {

namespace {

// These texts are stored as entity_type in cache_metadata, so a changed spelling would orphan the
// existing rows and make each company look never refreshed.
constexpr std::string_view kind_ledgers = "ledgers";
constexpr std::string_view kind_stock_items = "stock_items";
// Ids per look-up statement.
constexpr std::size_t lookup_chunk = 1000;

// Run in order whenever a TallyCache is constructed, so each statement must be harmless on a
// database that already has its tables. Column order matters too: the appenders fill ledgers,
// stock_items and pushed_vouchers by position, so a column added or moved here needs the same
// change in the append loops.
const char* const schema_statements[] = {
    "CREATE TABLE IF NOT EXISTS schema_meta (key VARCHAR PRIMARY KEY, value VARCHAR NOT NULL)",
    "INSERT INTO schema_meta (key, value) VALUES ('schema_version', '1') ON CONFLICT DO NOTHING",
    "CREATE TABLE IF NOT EXISTS ledgers (company_name VARCHAR NOT NULL, name VARCHAR NOT NULL, "
    "parent_group VARCHAR, closing_balance DOUBLE, last_synced_at TIMESTAMP NOT NULL, "
    "PRIMARY KEY (company_name, name))",
    "CREATE TABLE IF NOT EXISTS cache_metadata (entity_type VARCHAR NOT NULL, "
    "company_name VARCHAR NOT NULL, last_full_refresh TIMESTAMP NOT NULL, "
    "PRIMARY KEY (entity_type, company_name))",
    "CREATE TABLE IF NOT EXISTS pushed_vouchers (voucher_id VARCHAR PRIMARY KEY, "
    "company_name VARCHAR NOT NULL, voucher_type VARCHAR NOT NULL, source_file_hash VARCHAR, "
    "status VARCHAR NOT NULL, error_message VARCHAR, pushed_at TIMESTAMP, "
    "created_at TIMESTAMP NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_vouchers_source ON pushed_vouchers (source_file_hash, status)",
    "CREATE INDEX IF NOT EXISTS idx_vouchers_company_status ON pushed_vouchers "
    "(company_name, status)",
    "CREATE TABLE IF NOT EXISTS active_company (tally_url VARCHAR PRIMARY KEY, "
    "company_name VARCHAR NOT NULL, fetched_at TIMESTAMP NOT NULL)",
    "CREATE TABLE IF NOT EXISTS stock_items (company_name VARCHAR NOT NULL, name VARCHAR NOT NULL, "
    "parent_group VARCHAR, units VARCHAR, closing_balance DOUBLE, closing_value DOUBLE, "
    "last_synced_at TIMESTAMP NOT NULL, PRIMARY KEY (company_name, name))",
};

// Single exit for failures in the wrappers. It takes a std::string, so DuckDB's message is copied
// before the unwinding destroys the handle that owns it.
[[noreturn]] void fail(const std::string& what) {
    throw TallyCacheError("Tally cache: " + what);
}

// One process-wide instance cache: two plain opens of one file would be two databases.
// Never destroyed, so it outlives every database handle.
duckdb_instance_cache instance_cache() {
    // A function-local static is created once even when threads race, and duckdb_library() is
    // first needed here or in the constructor, not at program start.
    static duckdb_instance_cache cache = duckdb_library().duckdb_create_instance_cache();
    return cache;
}

// Never destroyed: the shared cache closes its database during static destruction.
std::mutex& registry_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// ---- thin RAII over the C API ----

class Result {
public:
    // Zeroed so that the destructor has a valid empty value to release when no query ever filled
    // it in.
    Result() { std::memset(&result_, 0, sizeof result_); }
    ~Result() { api_.duckdb_destroy_result(&result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    duckdb_result* get() { return &result_; }

private:
    const DuckDbLibrary& api_ = duckdb_library();
    duckdb_result result_;
};

// Owns one fetched chunk, or null at the end of a result. The readers take (column, row), go
// straight into DuckDB's column memory and check neither the index nor the type, so the caller
// must match them to the SELECT list.
class Chunk {
public:
    explicit Chunk(duckdb_data_chunk chunk) : chunk_(chunk) {}
    ~Chunk() {
        if (chunk_)
            api_.duckdb_destroy_data_chunk(&chunk_);
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    explicit operator bool() const { return chunk_ != nullptr; }
    [[nodiscard]] idx_t size() const { return api_.duckdb_data_chunk_get_size(chunk_); }

    [[nodiscard]] bool is_null(idx_t col, idx_t row) const {
        // DuckDB gives no validity mask when a vector holds no nulls, so a null pointer here means
        // that the row has a value.
        uint64_t* validity =
            api_.duckdb_vector_get_validity(api_.duckdb_data_chunk_get_vector(chunk_, col));
        return validity && !api_.duckdb_validity_row_is_valid(validity, row);
    }
    // Does not look at the validity mask, so it suits only NOT NULL columns and key columns;
    // nullable ones go through optional_text. The QString is a converted copy and outlives the
    // chunk.
    [[nodiscard]] QString text(idx_t col, idx_t row) const {
        auto* data = static_cast<duckdb_string_t*>(
            api_.duckdb_vector_get_data(api_.duckdb_data_chunk_get_vector(chunk_, col)));
        duckdb_string_t& s = data[row];
        return QString::fromUtf8(api_.duckdb_string_t_data(&s),
                                 qsizetype(api_.duckdb_string_t_length(s)));
    }
    [[nodiscard]] std::optional<QString> optional_text(idx_t col, idx_t row) const {
        if (is_null(col, row))
            return std::nullopt;
        return text(col, row);
    }
    [[nodiscard]] std::optional<double> optional_double(idx_t col, idx_t row) const {
        if (is_null(col, row))
            return std::nullopt;
        return static_cast<double*>(
            api_.duckdb_vector_get_data(api_.duckdb_data_chunk_get_vector(chunk_, col)))[row];
    }
    // Reads eight raw bytes, which fits both a BIGINT such as count(*) and a TIMESTAMP, stored as
    // microseconds since 1970. Nulls are not checked.
    [[nodiscard]] std::int64_t int64(idx_t col, idx_t row) const {
        return static_cast<std::int64_t*>(
            api_.duckdb_vector_get_data(api_.duckdb_data_chunk_get_vector(chunk_, col)))[row];
    }
    // The stored integer becomes a NaiveUtc without any time zone step: 1500000 is 1.5 seconds
    // after the start of 1970.
    [[nodiscard]] std::optional<NaiveUtc> optional_time(idx_t col, idx_t row) const {
        if (is_null(col, row))
            return std::nullopt;
        return NaiveUtc(std::chrono::microseconds(int64(col, row)));
    }

private:
    const DuckDbLibrary& api_ = duckdb_library();
    duckdb_data_chunk chunk_;
};

// A prepared statement with a cursor for the next parameter. It must be destroyed before its
// connection, which the callers get by declaring it after the Connection.
class Statement {
public:
    Statement(duckdb_connection conn, const std::string& sql) {
        if (api_.duckdb_prepare(conn, sql.c_str(), &stmt_) == DuckDBError) {
            // The message belongs to the statement, so it is copied before duckdb_destroy_prepare.
            // That call is needed here because a constructor that throws never reaches its
            // destructor.
            const std::string message = api_.duckdb_prepare_error(stmt_)
                                            ? api_.duckdb_prepare_error(stmt_)
                                            : "cannot prepare statement";
            api_.duckdb_destroy_prepare(&stmt_);
            fail(message);
        }
    }
    ~Statement() { api_.duckdb_destroy_prepare(&stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are bound in order, from 1.
    Statement& bind(std::string_view text) {
        check(api_.duckdb_bind_varchar_length(stmt_, next_++, text.data(), text.size()));
        return *this;
    }
    Statement& bind(const QString& text) {
        // The UTF-8 buffer ends with this call, so the bind relies on DuckDB taking its own copy
        // of the bytes.
        const QByteArray utf8 = text.toUtf8();
        return bind(std::string_view(utf8.constData(), std::size_t(utf8.size())));
    }
    Statement& bind(const std::optional<QString>& text) {
        if (!text) {
            // A missing value still uses up its position; skipping it would shift every later
            // parameter by one.
            check(api_.duckdb_bind_null(stmt_, next_++));
            return *this;
        }
        return bind(*text);
    }
    Statement& bind(NaiveUtc time) {
        // NaiveUtc counts microseconds, the unit of duckdb_timestamp, so the count is passed on
        // unscaled.
        check(api_.duckdb_bind_timestamp(stmt_, next_++,
                                         duckdb_timestamp{time.time_since_epoch().count()}));
        return *this;
    }

    // Binding starts again at the first parameter, for a statement run many times.
    Statement& rebind() {
        // Only the cursor moves back; the earlier values are not cleared. Every parameter has to
        // be bound again before the next run, or the value of the previous run could be used.
        next_ = 1;
        return *this;
    }

    // The caller owns the result and reads the rows from it afterwards. On failure the error text
    // lives in that result, so it is read before the result is destroyed.
    void run(Result& result) {
        if (api_.duckdb_execute_prepared(stmt_, result.get()) == DuckDBError)
            fail(api_.duckdb_result_error(result.get()) ? api_.duckdb_result_error(result.get())
                                                        : "statement failed");
    }
    void run() {
        Result result;
        run(result);
    }

private:
    void check(duckdb_state state) {
        // next_ has already moved on when the bind's outcome arrives here, hence the minus one: if
        // the third bind fails, next_ is 4 and the message names parameter 3.
        if (state == DuckDBError)
            fail("cannot bind parameter " + std::to_string(next_ - 1));
    }

    const DuckDbLibrary& api_ = duckdb_library();
    duckdb_prepared_statement stmt_ = nullptr;
    idx_t next_ = 1;
};

// Counts successful connects over the whole process, across all paths, and is read through
// _connections_opened(). Relaxed order is enough because no other data depends on it.
std::atomic<std::uint64_t> connections_opened{0};

// One DuckDB connection with at most one explicit transaction. Leaving the scope between begin()
// and commit(), by return or by exception, undoes everything done since begin().
class Connection {
public:
    explicit Connection(duckdb_database db) {
        if (api_.duckdb_connect(db, &conn_) == DuckDBError)
            fail("cannot connect to the database");
        connections_opened.fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection() {
        if (in_transaction_)
            rollback();
        api_.duckdb_disconnect(&conn_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    duckdb_connection get() const { return conn_; }

    void exec(const char* sql) {
        Result result;
        if (api_.duckdb_query(conn_, sql, result.get()) == DuckDBError)
            fail(api_.duckdb_result_error(result.get()) ? api_.duckdb_result_error(result.get())
                                                        : "statement failed");
    }
    void begin() {
        exec("BEGIN TRANSACTION");
        // Set only after BEGIN has succeeded, so the destructor never rolls back a transaction
        // that was not opened.
        in_transaction_ = true;
    }
    void commit() {
        // If COMMIT fails, exec() throws before the flag is cleared, and the destructor still
        // sends a ROLLBACK.
        exec("COMMIT");
        in_transaction_ = false;
    }

private:
    // Called from the destructor, often while another exception is in flight, so it ignores the
    // outcome: a throw here would end the program.
    void rollback() {
        in_transaction_ = false;
        Result result;
        api_.duckdb_query(conn_, "ROLLBACK", result.get());
    }

    const DuckDbLibrary& api_ = duckdb_library();
    duckdb_connection conn_ = nullptr;
    bool in_transaction_ = false;
};

// Runs over every chunk of a finished query.
template <typename RowFn> void for_each_row(Result& result, RowFn&& fn) {
    // Chunks are fetched until DuckDB returns null or an empty one. A row callback may throw,
    // since the Chunk frees itself on the way out, but it must copy what it wants to keep, because
    // the chunk goes before the next fetch.
    const DuckDbLibrary& api = duckdb_library();
    for (;;) {
        Chunk chunk(api.duckdb_fetch_chunk(*result.get()));
        if (!chunk)
            break;
        const idx_t n = chunk.size();
        if (n == 0)
            break;
        for (idx_t row = 0; row < n; ++row)
            fn(chunk, row);
    }
}

// Bulk insert into one table, far cheaper than an INSERT per row. Values go in by column position:
// each row needs one call per column in the table's order and then end_row(). Call close() before
// the commit, so that a broken constraint surfaces as an exception.
class Appender {
public:
    Appender(duckdb_connection conn, const char* table) {
        if (api_.duckdb_appender_create(conn, nullptr, table, &appender_) == DuckDBError)
            fail_with_error("cannot append to " + std::string(table));
    }
    ~Appender() { api_.duckdb_appender_destroy(&appender_); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void text(std::string_view value) {
        check(api_.duckdb_append_varchar_length(appender_, value.data(), value.size()));
    }
    // Takes text that is already encoded, so a loop can convert a repeated value such as the
    // company name once instead of for every row.
    void text(const QByteArray& utf8) {
        text(std::string_view(utf8.constData(), std::size_t(utf8.size())));
    }
    void text(const std::optional<QString>& value) {
        if (!value)
            check(api_.duckdb_append_null(appender_));
        else
            text(value->toUtf8());
    }
    void null() { check(api_.duckdb_append_null(appender_)); }
    // No value is stored as NULL, which keeps an unknown balance apart from a balance of zero.
    void number(const std::optional<double>& value) {
        check(value ? api_.duckdb_append_double(appender_, *value)
                    : api_.duckdb_append_null(appender_));
    }
    void time(NaiveUtc value) {
        check(api_.duckdb_append_timestamp(appender_,
                                           duckdb_timestamp{value.time_since_epoch().count()}));
    }
    void end_row() { check(api_.duckdb_appender_end_row(appender_)); }
    // Flushes into the connection's open transaction.
    void close() { check(api_.duckdb_appender_close(appender_)); }

private:
    void check(duckdb_state state) {
        if (state == DuckDBError)
            fail_with_error("append failed");
    }
    // Prefers DuckDB's own text. When the appender was never created, or it reports no text, the
    // fallback is used.
    [[noreturn]] void fail_with_error(const std::string& fallback) {
        const char* message = appender_ ? api_.duckdb_appender_error(appender_) : nullptr;
        fail(message ? message : fallback);
    }

    const DuckDbLibrary& api_ = duckdb_library();
    duckdb_appender appender_ = nullptr;
};

// placeholders(3) gives "?, ?, ?". The first mark takes one character and each later one three, so
// n * 3 is always enough room. Zero gives an empty text, which is not valid inside IN (), so the
// callers return early on an empty id list.
std::string placeholders(std::size_t n) {
    std::string out;
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i)
        out += i ? ", ?" : "?";
    return out;
}

// The ids once each, in their first order.
std::vector<QString> distinct(const std::vector<QString>& ids) {
    std::vector<QString> out;
    // insert().second is true only the first time an id is seen, so the list B, A, B becomes B, A.
    std::unordered_set<QString> seen;
    out.reserve(ids.size());
    for (const QString& id : ids)
        if (seen.insert(id).second)
            out.push_back(id);
    return out;
}

// The company name as a quoted literal, for the info lines.
QString quoted(const QString& text) {
    // Single quotes are the default; double quotes are taken only when the text has a single quote
    // and no double one. O'Neil Traders becomes "O'Neil Traders" with nothing escaped. With both
    // kinds present, single quotes are used and the inner single quotes get a backslash.
    const bool use_double = text.contains(QLatin1Char('\'')) && !text.contains(QLatin1Char('"'));
    const QChar quote = use_double ? QLatin1Char('"') : QLatin1Char('\'');
    QString out = quote;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == quote)
            out += QLatin1Char('\\');
        out += c;
    }
    return out + quote;
}

// The comparison form for names and groups: "  Cash " and "CASH" both become "cash". Only the ends
// are trimmed, so inner spaces still count.
QString trimmed_lower(const QString& text) {
    return text.trimmed().toLower();
}

// Reverses to_text() by trying each state, so the spelling lives in one place. A new state must be
// added to this list as well, or reading a row that has it would fail.
std::optional<VoucherPushState> state_from_text(const QString& text) {
    for (auto state : {VoucherPushState::Pending, VoucherPushState::InFlight,
                       VoucherPushState::Completed, VoucherPushState::Failed})
        if (to_text(state) == text)
            return state;
    return std::nullopt;
}

// Expects the columns voucher_id, status, error_message, pushed_at in exactly this order; each
// SELECT that feeds it has to keep to that.
std::vector<CachedVoucherStatus> read_statuses(Result& result) {
    std::vector<CachedVoucherStatus> out;
    for_each_row(result, [&](const Chunk& chunk, idx_t row) {
        const QString status = chunk.text(1, row);
        const auto state = state_from_text(status);
        // An unknown status stops the whole read instead of being skipped, so a caller never takes
        // an incomplete list for a complete one.
        if (!state)
            fail("unknown voucher status " + status.toStdString());
        out.push_back(
            {chunk.text(0, row), *state, chunk.optional_text(2, row), chunk.optional_time(3, row)});
    });
    return out;
}

// The limit itself is still fresh: with a ttl of 60, a stamp exactly 60 seconds old is not stale,
// and one microsecond more makes it so. With a ttl of 0, an entry is fresh only while the clock
// shows no later time than its stamp.
bool older_than(NaiveUtc now, NaiveUtc stored, int ttl_seconds) {
    // A time in the future (clock set back) counts as fresh.
    return now - stored > std::chrono::seconds(ttl_seconds);
}

} // namespace

// Cut to microseconds because that is what a TIMESTAMP column holds; a finer value would not
// compare equal after being stored and read back.
NaiveUtc naive_utc_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

// These texts are stored in pushed_vouchers.status and also appear as literals in the SQL of the
// mark and register methods. Changing one means changing those literals and converting existing
// rows.
QString to_text(VoucherPushState state) {
    switch (state) {
    case VoucherPushState::Pending:
        return QStringLiteral("pending");
    case VoucherPushState::InFlight:
        return QStringLiteral("in_flight");
    case VoucherPushState::Completed:
        return QStringLiteral("completed");
    case VoucherPushState::Failed:
        return QStringLiteral("failed");
    }
    // Reached only for a value outside the enumeration; the switch returns for every named state.
    return {};
}

// Stored as voucher_type when vouchers are registered, so the spelling is part of the data on
// disk.
QString to_text(PushedVoucherKind kind) {
    return kind == PushedVoucherKind::Invoice ? QStringLiteral("Invoice")
                                              : QStringLiteral("BankStatement");
}

// ---- snapshots ----

QStringList LedgerSnapshot::names() const {
    QStringList out;
    out.reserve(qsizetype(ledgers.size()));
    for (const auto& ledger : ledgers)
        out.append(ledger.name);
    return out;
}

bool LedgerSnapshot::has(const QString& name) const {
    const QString wanted = trimmed_lower(name);
    // A blank name never matches, even if the list holds an entry whose name is blank.
    if (wanted.isEmpty())
        return false;
    return std::any_of(ledgers.begin(), ledgers.end(),
                       [&](const CachedLedger& l) { return trimmed_lower(l.name) == wanted; });
}

std::vector<CachedLedger> LedgerSnapshot::filter_by_group(const QString& group_substring) const {
    const QString wanted = trimmed_lower(group_substring);
    // A blank filter means no filter and returns all ledgers.
    if (wanted.isEmpty())
        return ledgers;
    std::vector<CachedLedger> out;
    for (const auto& ledger : ledgers)
        if (ledger.parent_group.value_or(QString()).toLower().contains(wanted))
            out.push_back(ledger);
    return out;
}

QStringList StockItemSnapshot::names() const {
    QStringList out;
    out.reserve(qsizetype(items.size()));
    for (const auto& item : items)
        out.append(item.name);
    return out;
}

bool StockItemSnapshot::has(const QString& name) const {
    const QString wanted = trimmed_lower(name);
    // Same rule as for ledgers: a blank name is never found.
    if (wanted.isEmpty())
        return false;
    return std::any_of(items.begin(), items.end(),
                       [&](const CachedStockItem& i) { return trimmed_lower(i.name) == wanted; });
}

// ---- the cache ----

// What every instance on one path shares: the database and the lock. The last instance on a
// path closes the database; the registry mutex covers that close so that a new instance never
// meets a half-closed database.
struct detail::TallyCacheFile {
    // The stale checks call now(), and with it an injected clock, while holding this lock. Being
    // recursive, it lets such a clock call into the cache again on the same thread.
    std::recursive_mutex lock;
    duckdb_database db = nullptr;
    ~TallyCacheFile() {
        if (db)
            duckdb_library().duckdb_close(&db);
    }
};

namespace {

// Weak references, so the registry itself never keeps a database open. An expired entry stays in
// the map until the same path is opened again and replaces it. Access needs registry_mutex().
std::map<QString, std::weak_ptr<detail::TallyCacheFile>>& registry() {
    static auto* map = new std::map<QString, std::weak_ptr<detail::TallyCacheFile>>;
    return *map;
}

} // namespace

TallyCache::TallyCache(std::optional<QString> db_path, TallyClock clock)
    : clock_(std::move(clock)) {
    QString path =
        db_path.value_or(QDir(app_data_dir()).filePath(QStringLiteral("tally_cache.duckdb")));
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw TallyCacheError("Tally cache: cannot create the folder " +
                              info.absolutePath().toStdString());
    // The registry key has to be the same for every spelling of a path, so links and relative
    // parts of the folder are resolved. Only the folder is, because the database file may not
    // exist yet and canonicalFilePath() returns an empty text for a missing path.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    db_path_ = QDir(folder.isEmpty() ? info.absolutePath() : folder).filePath(info.fileName());

    {
        std::lock_guard guard(registry_mutex());
        // Gives null when the path was never opened or its last user has gone. If that user is
        // still waiting to close, the open below meets the same database through the instance
        // cache.
        shared_ = registry()[db_path_].lock();
        if (!shared_) {
            // The library loads here, on the first open of the process.
            const DuckDbLibrary& api = duckdb_library();
            // Held by a plain unique_ptr until the open has succeeded. The shared pointer's
            // deleter takes registry_mutex(), which this thread already holds and which is not
            // recursive, so a failed open must not go through that deleter.
            std::unique_ptr<detail::TallyCacheFile> fresh(new detail::TallyCacheFile);
            char* error = nullptr;
            const QByteArray native = QFile::encodeName(db_path_);
            // One thread: the cache runs small statements, for which handing each to DuckDB's
            // thread pool costs more than the statement (an update takes twice as long).
            duckdb_config config = nullptr;
            api.duckdb_create_config(&config);
            api.duckdb_set_config(config, "threads", "1");
            const duckdb_state opened = api.duckdb_get_or_create_from_cache(
                instance_cache(), native.constData(), &fresh->db, config, &error);
            // The configuration is needed only for the open call and is released on success and
            // failure alike.
            api.duckdb_destroy_config(&config);
            if (opened == DuckDBError) {
                // DuckDB allocates the error text and the caller has to free it, so it is copied
                // first.
                const std::string message = error ? error : "cannot open the database";
                if (error)
                    api.duckdb_free(error);
                // Makes the destructor of fresh skip duckdb_close, since no database was opened.
                fresh->db = nullptr;
                throw TallyCacheError("Tally cache: cannot open " + db_path_.toStdString() + ": " +
                                      message);
            }
            shared_ = std::shared_ptr<detail::TallyCacheFile>(
                fresh.release(), [](detail::TallyCacheFile* s) {
                    std::lock_guard close_guard(registry_mutex());
                    delete s;
                });
            registry()[db_path_] = shared_;
        }
    }

    // The registry lock has ended by now, so the two locks are never held together here. Instances
    // created at the same time on one path run the schema statements one after the other.
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    for (const char* sql : schema_statements)
        conn.exec(sql);
}

TallyCache::~TallyCache() = default;

NaiveUtc TallyCache::now() const {
    // Uses the clock given to the constructor if there is one, which lets a test choose the time
    // and with it what counts as stale.
    return clock_ ? clock_() : naive_utc_now();
}

std::uint64_t TallyCache::_connections_opened() {
    return connections_opened.load(std::memory_order_relaxed);
}

// Key of the active_company table. All trailing slashes are cut, so "host", "host/" and "host//"
// with port 9000 share the key "host:9000". Case is kept, so "Host" is a different key.
QString TallyCache::_tally_url(const QString& host, int port) {
    QString key = host;
    while (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    return key + QLatin1Char(':') + QString::number(port);
}

namespace {

// The time of the last full replacement, or none if this company never had one for this kind. The
// primary key allows at most one row, so the callback runs at most once.
std::optional<NaiveUtc> refresh_time(duckdb_connection conn, std::string_view kind,
                                     const QString& company) {
    Statement stmt(conn, "SELECT last_full_refresh FROM cache_metadata "
                         "WHERE entity_type = ? AND company_name = ?");
    stmt.bind(kind).bind(company);
    Result result;
    stmt.run(result);
    std::optional<NaiveUtc> out;
    for_each_row(result, [&](const Chunk& chunk, idx_t row) { out = chunk.optional_time(0, row); });
    return out;
}

// Inserts the stamp or overwrites the earlier one. It runs on the caller's connection so that it
// commits or rolls back together with the rows it describes.
void stamp_refresh(duckdb_connection conn, std::string_view kind, const QString& company,
                   NaiveUtc stamp) {
    Statement stmt(conn,
                   "INSERT INTO cache_metadata (entity_type, company_name, "
                   "last_full_refresh) VALUES (?, ?, ?) ON CONFLICT (entity_type, "
                   "company_name) DO UPDATE SET last_full_refresh = excluded.last_full_refresh");
    stmt.bind(kind).bind(company).bind(stamp);
    stmt.run();
}

} // namespace

bool TallyCache::is_ledgers_stale(const QString& company_name, int ttl_seconds) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    const auto stored = refresh_time(conn.get(), kind_ledgers, company_name);
    // A company that was never refreshed is stale whatever the ttl is.
    return !stored || older_than(now(), *stored, ttl_seconds);
}

std::vector<CachedLedger> TallyCache::get_ledgers(const QString& company_name) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), "SELECT name, parent_group, closing_balance FROM ledgers "
                               "WHERE company_name = ? ORDER BY name");
    stmt.bind(company_name);
    Result result;
    stmt.run(result);
    std::vector<CachedLedger> out;
    for_each_row(result, [&](const Chunk& chunk, idx_t row) {
        out.push_back(
            {chunk.text(0, row), chunk.optional_text(1, row), chunk.optional_double(2, row)});
    });
    return out;
}

// Swaps the whole list of one company in a single transaction. If any step throws, for instance
// because a name given twice breaks the primary key, the connection rolls back on leaving the
// scope, and both the old list and its old stamp remain.
int TallyCache::replace_ledgers(const QString& company_name,
                                const std::vector<CachedLedger>& ledgers) {
    // Read once, so that every row and the metadata entry carry the same time.
    const NaiveUtc stamp = now();
    {
        std::lock_guard guard(shared_->lock);
        Connection conn(shared_->db);
        conn.begin();
        Statement del(conn.get(), "DELETE FROM ledgers WHERE company_name = ?");
        del.bind(company_name);
        del.run();
        // With an empty list the old rows are still deleted and the stamp is still written: the
        // company then counts as freshly refreshed with no ledgers, not as unknown.
        if (!ledgers.empty()) {
            const QByteArray company = company_name.toUtf8();
            Appender appender(conn.get(), "ledgers");
            for (const auto& ledger : ledgers) {
                // The order follows the ledgers table: company_name, name, parent_group,
                // closing_balance, last_synced_at.
                appender.text(company);
                appender.text(ledger.name.toUtf8());
                appender.text(ledger.parent_group);
                appender.number(ledger.closing_balance);
                appender.time(stamp);
                appender.end_row();
            }
            // Sends the buffered rows while the transaction is open. The appender must be done
            // before commit(), or errors in the last rows would come too late to stop it.
            appender.close();
        }
        stamp_refresh(conn.get(), kind_ledgers, company_name, stamp);
        conn.commit();
    }
    const int count = int(ledgers.size());
    qCInfo(lcTallyCache).noquote()
        << QStringLiteral("Tally cache: replaced %1 ledger(s) for company %2")
               .arg(count)
               .arg(quoted(company_name));
    return count;
}

LedgerSnapshot TallyCache::snapshot_ledgers(const QString& company_name) const {
    // The initialisers run from left to right, so the clock is read after the rows. The lock is
    // free again by then, and a snapshot does not follow later replacements.
    LedgerSnapshot snapshot{company_name, get_ledgers(company_name), now()};
    return snapshot;
}

std::optional<NaiveUtc> TallyCache::last_ledger_sync(const QString& company_name) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    return refresh_time(conn.get(), kind_ledgers, company_name);
}

bool TallyCache::is_stock_items_stale(const QString& company_name, int ttl_seconds) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    const auto stored = refresh_time(conn.get(), kind_stock_items, company_name);
    return !stored || older_than(now(), *stored, ttl_seconds);
}

std::vector<CachedStockItem> TallyCache::get_stock_items(const QString& company_name) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), "SELECT name, parent_group, units, closing_balance, closing_value "
                               "FROM stock_items WHERE company_name = ? ORDER BY name");
    stmt.bind(company_name);
    Result result;
    stmt.run(result);
    std::vector<CachedStockItem> out;
    for_each_row(result, [&](const Chunk& chunk, idx_t row) {
        out.push_back({chunk.text(0, row), chunk.optional_text(1, row), chunk.optional_text(2, row),
                       chunk.optional_double(3, row), chunk.optional_double(4, row)});
    });
    return out;
}

// Works like replace_ledgers: delete, append and stamp in one transaction, so readers see either
// the old list or the new one.
int TallyCache::replace_stock_items(const QString& company_name,
                                    const std::vector<CachedStockItem>& items) {
    const NaiveUtc stamp = now();
    {
        std::lock_guard guard(shared_->lock);
        Connection conn(shared_->db);
        conn.begin();
        Statement del(conn.get(), "DELETE FROM stock_items WHERE company_name = ?");
        del.bind(company_name);
        del.run();
        if (!items.empty()) {
            const QByteArray company = company_name.toUtf8();
            Appender appender(conn.get(), "stock_items");
            for (const auto& item : items) {
                // The order follows the stock_items table, with units between parent_group and
                // closing_balance.
                appender.text(company);
                appender.text(item.name.toUtf8());
                appender.text(item.parent_group);
                appender.text(item.units);
                appender.number(item.closing_balance);
                appender.number(item.closing_value);
                appender.time(stamp);
                appender.end_row();
            }
            appender.close();
        }
        stamp_refresh(conn.get(), kind_stock_items, company_name, stamp);
        conn.commit();
    }
    const int count = int(items.size());
    qCInfo(lcTallyCache).noquote()
        << QStringLiteral("Tally cache: replaced %1 stock item(s) for company %2")
               .arg(count)
               .arg(quoted(company_name));
    return count;
}

StockItemSnapshot TallyCache::snapshot_stock_items(const QString& company_name) const {
    StockItemSnapshot snapshot{company_name, get_stock_items(company_name), now()};
    return snapshot;
}

std::optional<QString> TallyCache::get_active_company(const QString& host, int port,
                                                      int ttl_seconds) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(),
                   "SELECT company_name, fetched_at FROM active_company WHERE tally_url = ?");
    stmt.bind(_tally_url(host, port));
    Result result;
    stmt.run(result);
    std::optional<QString> company;
    std::optional<NaiveUtc> fetched;
    for_each_row(result, [&](const Chunk& chunk, idx_t row) {
        company = chunk.text(0, row);
        fetched = chunk.optional_time(1, row);
    });
    // An expired entry looks the same to the caller as a missing one. The row itself stays until
    // set_active_company overwrites it.
    if (!company || !fetched || older_than(now(), *fetched, ttl_seconds))
        return std::nullopt;
    return company;
}

void TallyCache::set_active_company(const QString& host, int port, const QString& company) {
    // An empty name is ignored and leaves an earlier entry in place, with its old time.
    if (company.isEmpty())
        return;
    const NaiveUtc stamp = now();
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), "INSERT INTO active_company (tally_url, company_name, fetched_at) "
                               "VALUES (?, ?, ?) ON CONFLICT (tally_url) DO UPDATE SET "
                               "company_name = excluded.company_name, "
                               "fetched_at = excluded.fetched_at");
    stmt.bind(_tally_url(host, port)).bind(company).bind(stamp);
    stmt.run();
}

std::optional<CachedVoucherStatus> TallyCache::voucher_status(const QString& voucher_id) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), "SELECT voucher_id, status, error_message, pushed_at "
                               "FROM pushed_vouchers WHERE voucher_id = ?");
    stmt.bind(voucher_id);
    Result result;
    stmt.run(result);
    auto rows = read_statuses(result);
    if (rows.empty())
        return std::nullopt;
    // voucher_id is the primary key, so there is at most one row, and it can be moved out of the
    // local list.
    return std::move(rows.front());
}

// Adds the vouchers that are not yet known as pending and returns how many of the distinct ids are
// in the table afterwards, old and new together. For the ids A, B, B with A already stored, B is
// added and the result is 2. Known ids keep their status, company and source, so registering again
// cannot turn a completed voucher back into a pending one.
int TallyCache::register_pending_vouchers(const QString& company_name,
                                          PushedVoucherKind voucher_type,
                                          const std::optional<QString>& source_file_hash,
                                          const std::vector<QString>& voucher_ids) {
    if (voucher_ids.empty())
        return 0;
    // An id given twice is written and counted once.
    const std::vector<QString> ids = distinct(voucher_ids);
    const NaiveUtc stamp = now();
    const QString kind = to_text(voucher_type);

    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    // The look-up, the append and the count form one transaction, so a failure midway leaves no
    // part of the batch behind.
    conn.begin();
    // Rows that exist stay as they are; the others are appended in one go.
    std::unordered_set<QString> existing;
    // 2500 ids are looked up in statements of 1000, 1000 and 500 parameters; n shrinks for the
    // last one.
    for (std::size_t begin = 0; begin < ids.size(); begin += lookup_chunk) {
        const std::size_t n = std::min(lookup_chunk, ids.size() - begin);
        Statement lookup(conn.get(),
                         "SELECT voucher_id FROM pushed_vouchers WHERE voucher_id IN (" +
                             placeholders(n) + ")");
        for (std::size_t i = begin; i < begin + n; ++i)
            lookup.bind(ids[i]);
        Result result;
        lookup.run(result);
        for_each_row(result,
                     [&](const Chunk& chunk, idx_t row) { existing.insert(chunk.text(0, row)); });
    }
    // Skips creating the appender when every id is known. The comparison works because ids holds
    // no duplicates and existing can contain only ids from that list.
    if (existing.size() < ids.size()) {
        const QByteArray company = company_name.toUtf8();
        const QByteArray kind_utf8 = kind.toUtf8();
        Appender appender(conn.get(), "pushed_vouchers");
        for (const QString& id : ids) {
            if (existing.contains(id))
                continue;
            // The order follows pushed_vouchers: id, company, type, source hash, status, then NULL
            // for error_message and pushed_at, and last created_at.
            appender.text(id.toUtf8());
            appender.text(company);
            appender.text(kind_utf8);
            appender.text(source_file_hash);
            appender.text(std::string_view("pending"));
            appender.null();
            appender.null();
            appender.time(stamp);
            appender.end_row();
        }
        appender.close();
    }
    // Counted from the table after the append, so the result reflects what is really stored. The
    // chunks do not overlap, which makes their sum correct.
    std::int64_t count = 0;
    for (std::size_t begin = 0; begin < ids.size(); begin += lookup_chunk) {
        const std::size_t n = std::min(lookup_chunk, ids.size() - begin);
        Statement counting(conn.get(),
                           "SELECT count(*) FROM pushed_vouchers WHERE voucher_id IN (" +
                               placeholders(n) + ")");
        for (std::size_t i = begin; i < begin + n; ++i)
            counting.bind(ids[i]);
        Result result;
        counting.run(result);
        for_each_row(result, [&](const Chunk& chunk, idx_t row) { count += chunk.int64(0, row); });
    }
    conn.commit();
    return int(count);
}

// Moves only pending vouchers. Failed or completed ones keep their status, and unknown ids are
// passed over without an error. One statement covers the list, so either all the matching rows
// change or none do.
void TallyCache::mark_in_flight(const std::vector<QString>& voucher_ids) {
    if (voucher_ids.empty())
        return;
    const std::vector<QString> ids = distinct(voucher_ids);
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), "UPDATE pushed_vouchers SET status = 'in_flight' "
                               "WHERE status = 'pending' AND voucher_id IN (" +
                                   placeholders(ids.size()) + ")");
    for (const QString& id : ids)
        stmt.bind(id);
    stmt.run();
}

// Applies from any status and removes an earlier error message, so a voucher that failed before
// and then succeeded shows no stale error. Repeating the call sets a new pushed_at.
void TallyCache::mark_completed(const std::vector<QString>& voucher_ids) {
    if (voucher_ids.empty())
        return;
    const std::vector<QString> ids = distinct(voucher_ids);
    const NaiveUtc stamp = now();
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), "UPDATE pushed_vouchers SET status = 'completed', pushed_at = ?, "
                               "error_message = NULL WHERE voucher_id IN (" +
                                   placeholders(ids.size()) + ")");
    // The time is the first question mark in the statement and the ids follow, so it has to be
    // bound before them.
    stmt.bind(stamp);
    for (const QString& id : ids)
        stmt.bind(id);
    stmt.run();
}

// The connection goes before the file's last reference, under the file's lock.
// A completed voucher stays completed.
constexpr const char* kMarkFailedSql = "UPDATE pushed_vouchers SET status = 'failed', "
                                       "error_message = ? WHERE voucher_id = ? AND "
                                       "status <> 'completed'";

// file is declared first and therefore destroyed last. It keeps the database and its lock alive
// even when the TallyCache that made the marks has gone.
struct TallyPushMarks::State {
    std::shared_ptr<detail::TallyCacheFile> file;
    TallyClock clock;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Statement> in_flight;
    std::unique_ptr<Statement> completed;
    std::unique_ptr<Statement> failed;

    ~State() {
        // The guard ends with this body, before the file member is released. That order is
        // required: releasing the last reference deletes the mutex, which must not be locked at
        // that moment. The statements go before the connection they were prepared on.
        std::lock_guard guard(file->lock);
        in_flight.reset();
        completed.reset();
        failed.reset();
        conn.reset();
    }
};

// Prepares the three updates once, so marking a long run of vouchers costs neither a new
// connection nor a new prepare per voucher. The lock is held only while preparing and during each
// single mark, which lets other cache calls run in between.
std::unique_ptr<TallyPushMarks> TallyCache::push_marks() const {
    auto state = std::make_unique<TallyPushMarks::State>();
    // Set before anything that can throw, because the destructor of State locks through this
    // pointer.
    state->file = shared_;
    // Always filled in, so mark_completed can call the clock without testing for an empty one.
    state->clock = clock_ ? clock_ : TallyClock(naive_utc_now);
    std::lock_guard guard(shared_->lock);
    state->conn = std::make_unique<Connection>(shared_->db);
    state->in_flight = std::make_unique<Statement>(
        state->conn->get(), "UPDATE pushed_vouchers SET status = 'in_flight' "
                            "WHERE status = 'pending' AND voucher_id = ?");
    state->completed = std::make_unique<Statement>(
        state->conn->get(), "UPDATE pushed_vouchers SET status = 'completed', pushed_at = ?, "
                            "error_message = NULL WHERE voucher_id = ?");
    state->failed = std::make_unique<Statement>(state->conn->get(), kMarkFailedSql);
    return std::unique_ptr<TallyPushMarks>(new TallyPushMarks(std::move(state)));
}

TallyPushMarks::TallyPushMarks(std::unique_ptr<State> state) : state_(std::move(state)) {}

TallyPushMarks::~TallyPushMarks() = default;

// Each statement runs in its own implicit transaction, committed before run() returns.
void TallyPushMarks::mark_in_flight(const QString& voucher_id) {
    std::lock_guard guard(state_->file->lock);
    // The statement is shared by all callers of this object; the file lock held around rebind,
    // bind and run keeps one thread's parameters from mixing with another's.
    state_->in_flight->rebind().bind(voucher_id).run();
}

void TallyPushMarks::mark_completed(const QString& voucher_id) {
    // Read before waiting for the lock, so pushed_at is the time of the call and not the time when
    // the lock became free.
    const NaiveUtc stamp = state_->clock();
    std::lock_guard guard(state_->file->lock);
    state_->completed->rebind().bind(stamp).bind(voucher_id).run();
}

void TallyPushMarks::mark_failed(const QString& voucher_id, const QString& error_message) {
    std::lock_guard guard(state_->file->lock);
    // The message is the first parameter and the id the second, as in kMarkFailedSql. A completed
    // voucher matches no row, so a late failure report changes nothing.
    state_->failed->rebind().bind(error_message).bind(voucher_id).run();
}

// The same statement as in TallyPushMarks, but on a connection of its own, for a single mark
// without a prepared set.
void TallyCache::mark_failed(const QString& voucher_id, const QString& error_message) {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), kMarkFailedSql);
    stmt.bind(error_message).bind(voucher_id);
    stmt.run();
}

std::vector<CachedVoucherStatus>
TallyCache::vouchers_for_source(const QString& source_file_hash) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), "SELECT voucher_id, status, error_message, pushed_at "
                               "FROM pushed_vouchers WHERE source_file_hash = ? "
                               "ORDER BY created_at");
    stmt.bind(source_file_hash);
    Result result;
    stmt.run(result);
    return read_statuses(result);
}

// Everything registered for the source that is not completed: pending, in flight and failed. A
// voucher registered without a source hash holds NULL there and is never matched.
std::vector<CachedVoucherStatus>
TallyCache::unfinished_vouchers_for_source(const QString& source_file_hash) const {
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    Statement stmt(conn.get(), "SELECT voucher_id, status, error_message, pushed_at "
                               "FROM pushed_vouchers WHERE source_file_hash = ? "
                               "AND status <> 'completed' ORDER BY created_at");
    stmt.bind(source_file_hash);
    Result result;
    stmt.run(result);
    return read_statuses(result);
}

// Removing the metadata for every entity type makes both stale checks answer true for this company
// until the next replacement. Voucher records are left alone, so what was already pushed stays
// known.
void TallyCache::reset_company(const QString& company_name) {
    {
        std::lock_guard guard(shared_->lock);
        Connection conn(shared_->db);
        conn.begin();
        Statement ledgers(conn.get(), "DELETE FROM ledgers WHERE company_name = ?");
        ledgers.bind(company_name);
        ledgers.run();
        Statement meta(conn.get(), "DELETE FROM cache_metadata WHERE company_name = ?");
        meta.bind(company_name);
        meta.run();
        conn.commit();
    }
    qCInfo(lcTallyCache).noquote()
        << QStringLiteral("Tally cache: reset master data for company %1")
               .arg(quoted(company_name));
}

TallyCacheStats TallyCache::stats() const {
    TallyCacheStats out;
    out.db_path = db_path_;
    std::lock_guard guard(shared_->lock);
    Connection conn(shared_->db);
    {
        // Counts the ledgers of all companies together. The block ends this statement and its
        // result before the next query starts.
        Statement stmt(conn.get(), "SELECT count(*) FROM ledgers");
        Result result;
        stmt.run(result);
        for_each_row(result,
                     [&](const Chunk& chunk, idx_t row) { out.ledger_rows = chunk.int64(0, row); });
    }
    Statement stmt(conn.get(), "SELECT status, count(*) FROM pushed_vouchers GROUP BY status");
    Result result;
    stmt.run(result);
    for_each_row(result, [&](const Chunk& chunk, idx_t row) {
        // GROUP BY returns only statuses that occur, so a status without vouchers has no entry in
        // the map instead of a zero.
        out.voucher_status_counts[chunk.text(0, row)] = chunk.int64(1, row);
    });
    return out;
}

// Creates the cache at the default path on first use. Once it exists, callers take the first
// branch and need no mutex.
TallyCache& shared_tally_cache() {
    static std::atomic<TallyCache*> instance{nullptr};
    static std::mutex shared_cache_lock;
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the fully constructed cache.
    if (TallyCache* existing = instance.load(std::memory_order_acquire))
        return *existing;
    std::lock_guard guard(shared_cache_lock);
    // Another thread may have built the cache while this one waited. Relaxed order is enough here
    // because the mutex already orders the two threads.
    if (TallyCache* existing = instance.load(std::memory_order_relaxed))
        return *existing;
    // Initialised by the construction, not declared empty before it: the constructor may load
    // DuckDB, and exit destroys statics in the reverse order of their construction, so the cache
    // closes its database before the library's own statics go. A throw leaves it unset.
    static const std::unique_ptr<TallyCache> owner = std::make_unique<TallyCache>();
    instance.store(owner.get(), std::memory_order_release);
    return *owner;
}

} // namespace scrivara
