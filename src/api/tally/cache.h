#pragma once

#include "utils/errors.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace scrivara {

namespace detail {
struct TallyCacheFile;
}

// Times of the cache: UTC without a zone, to the microsecond, as DuckDB's TIMESTAMP holds them.
using NaiveUtc = std::chrono::sys_time<std::chrono::microseconds>;
using TallyClock = std::function<NaiveUtc()>;

[[nodiscard]] NaiveUtc naive_utc_now();

// A database failure of the cache: the file cannot be opened, a constraint broke, the disk is full.
class TallyCacheError : public Error {
public:
    using Error::Error;
};

struct CachedLedger {
    QString name;
    std::optional<QString> parent_group;
    std::optional<double> closing_balance;
    friend bool operator==(const CachedLedger&, const CachedLedger&) = default;
};

struct LedgerSnapshot {
    QString company_name;
    std::vector<CachedLedger> ledgers;
    NaiveUtc snapshotted_at = naive_utc_now();

    [[nodiscard]] QStringList names() const;
    // Trimmed and case-blind; a blank name is never present.
    [[nodiscard]] bool has(const QString& name) const;
    // Ledgers whose lower-cased group contains the trimmed, lower-cased text; all for a blank text.
    [[nodiscard]] std::vector<CachedLedger> filter_by_group(const QString& group_substring) const;
};

struct CachedStockItem {
    QString name;
    std::optional<QString> parent_group;
    std::optional<QString> units;
    std::optional<double> closing_balance;
    std::optional<double> closing_value;
    friend bool operator==(const CachedStockItem&, const CachedStockItem&) = default;
};

struct StockItemSnapshot {
    QString company_name;
    std::vector<CachedStockItem> items;
    NaiveUtc snapshotted_at = naive_utc_now();

    [[nodiscard]] QStringList names() const;
    [[nodiscard]] bool has(const QString& name) const;
};

enum class VoucherPushState { Pending, InFlight, Completed, Failed };
enum class PushedVoucherKind { BankStatement, Invoice };

// "pending", "in_flight", "completed", "failed"; "BankStatement", "Invoice".
[[nodiscard]] QString to_text(VoucherPushState state);
[[nodiscard]] QString to_text(PushedVoucherKind kind);

struct CachedVoucherStatus {
    QString voucher_id;
    VoucherPushState status = VoucherPushState::Pending;
    std::optional<QString> error_message;
    std::optional<NaiveUtc> pushed_at;
};

struct TallyCacheStats {
    std::int64_t ledger_rows = 0;
    std::map<QString, std::int64_t> voucher_status_counts;
    QString db_path;
};

// A push's own connection to the cache, with its three voucher statements prepared once, so a
// voucher's marks cost their commits and little else. Each mark takes the cache's lock for its
// own run only and commits on its own: it is durable when it returns, and the lock is free
// while the push talks to Tally. Same rules as the cache's own marks. Made by
// TallyCache::push_marks(); use it from one thread at a time. It keeps the database open.
class TallyPushMarks final {
public:
    ~TallyPushMarks();
    TallyPushMarks(const TallyPushMarks&) = delete;
    TallyPushMarks& operator=(const TallyPushMarks&) = delete;

    // Only a "pending" voucher moves.
    void mark_in_flight(const QString& voucher_id);
    // Whatever the state before; stamps pushed_at and clears the error.
    void mark_completed(const QString& voucher_id);
    // A completed voucher stays completed.
    void mark_failed(const QString& voucher_id, const QString& error_message);

private:
    friend class TallyCache;
    struct State;
    explicit TallyPushMarks(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// What the program knows of the Tally server between exchanges: ledger and stock-item lists per
// company, the active company per server address, and the push record of every voucher id.
//
// Every operation takes the lock of the file (one re-entrant lock per path, shared by all
// instances on it, so instances on one file serialise), opens a connection, runs and closes it.
// All instances on a path share one DuckDB database in this process; the last one to go closes
// it. Failures throw TallyCacheError; writes that span statements run in one transaction and
// leave the file as it was on failure. Callers take their own locks before the cache's and never
// hold the cache across a network exchange.
class TallyCache final {
public:
    static constexpr int default_list_ttl_seconds = 900;
    static constexpr int default_company_ttl_seconds = 60;
    static constexpr int schema_version = 1;

    // db_path defaults to tally_cache.duckdb in the application data folder; its folder is
    // created. The clock is a seam for tests; it defaults to naive_utc_now.
    explicit TallyCache(std::optional<QString> db_path = std::nullopt, TallyClock clock = {});
    ~TallyCache();
    TallyCache(const TallyCache&) = delete;
    TallyCache& operator=(const TallyCache&) = delete;

    [[nodiscard]] const QString& db_path() const { return db_path_; }

    [[nodiscard]] bool is_ledgers_stale(const QString& company_name,
                                        int ttl_seconds = default_list_ttl_seconds) const;
    [[nodiscard]] std::vector<CachedLedger> get_ledgers(const QString& company_name) const;
    int replace_ledgers(const QString& company_name, const std::vector<CachedLedger>& ledgers);
    [[nodiscard]] LedgerSnapshot snapshot_ledgers(const QString& company_name) const;
    [[nodiscard]] std::optional<NaiveUtc> last_ledger_sync(const QString& company_name) const;

    [[nodiscard]] bool is_stock_items_stale(const QString& company_name,
                                            int ttl_seconds = default_list_ttl_seconds) const;
    [[nodiscard]] std::vector<CachedStockItem> get_stock_items(const QString& company_name) const;
    int replace_stock_items(const QString& company_name, const std::vector<CachedStockItem>& items);
    [[nodiscard]] StockItemSnapshot snapshot_stock_items(const QString& company_name) const;

    [[nodiscard]] std::optional<QString>
    get_active_company(const QString& host, int port,
                       int ttl_seconds = default_company_ttl_seconds) const;
    // An empty company is ignored.
    void set_active_company(const QString& host, int port, const QString& company);

    [[nodiscard]] std::optional<CachedVoucherStatus>
    voucher_status(const QString& voucher_id) const;
    // Ids that already have a row keep it unchanged. Returns how many of the distinct ids exist
    // afterwards; an empty list returns 0 without touching the file.
    int register_pending_vouchers(const QString& company_name, PushedVoucherKind voucher_type,
                                  const std::optional<QString>& source_file_hash,
                                  const std::vector<QString>& voucher_ids);
    // Only "pending" ids move.
    void mark_in_flight(const std::vector<QString>& voucher_ids);
    // Whatever the state before; stamps pushed_at and clears the error.
    void mark_completed(const std::vector<QString>& voucher_ids);
    // A completed voucher stays completed: the cache never forgets a booking.
    void mark_failed(const QString& voucher_id, const QString& error_message);
    [[nodiscard]] std::vector<CachedVoucherStatus>
    vouchers_for_source(const QString& source_file_hash) const;
    [[nodiscard]] std::vector<CachedVoucherStatus>
    unfinished_vouchers_for_source(const QString& source_file_hash) const;

    // The marks of one push on a connection held until they are destroyed.
    [[nodiscard]] std::unique_ptr<TallyPushMarks> push_marks() const;

    // Drops the company's ledgers and both its refresh rows; its stock items stay.
    void reset_company(const QString& company_name);
    [[nodiscard]] TallyCacheStats stats() const;

    // The address key: host without trailing "/", ":", port. The scheme stays part of it.
    [[nodiscard]] static QString _tally_url(const QString& host, int port);

    // Connections opened to any cache file by this process so far (for tests).
    [[nodiscard]] static std::uint64_t _connections_opened();

private:
    [[nodiscard]] NaiveUtc now() const;

    QString db_path_;
    TallyClock clock_;
    std::shared_ptr<detail::TallyCacheFile> shared_;
};

// The process-wide cache on the default file, made on the first call (a failed creation throws
// and the next call tries again). It lives until the process ends.
[[nodiscard]] TallyCache& shared_tally_cache();

} // namespace scrivara
