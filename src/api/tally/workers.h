#pragma once

#include "api/http_client.h"
#include "api/tally/cache.h"
#include "api/tally/replies.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Background readers of the Tally server: the preflight before a push, the registers and
// ledger reports of the Tally page, and the downloads of the ledger and stock-item lists into
// the cache. Each is a thread that runs once and reports only through its signals, which reach
// receivers on other threads queued. No exception leaves a run; every failure becomes the
// worker's failure signal. A worker is never destroyed while it runs: its owner keeps it until
// the thread has finished (the destructors wait as a last guard).
namespace scrivara::tally {

// --- shared by every worker -----------------------------------------------------------------

// POSTs the payload to the Tally address with the single header Content-Type: text/xml,
// through the transport with its relay fallback. Throws as _request_with_fallback.
[[nodiscard]] HttpResponse tally_exchange(const std::string& url, const std::string& payload,
                                          int timeout_seconds);

// The reply body decoded by its byte-order mark, its charset, else UTF-8 or ISO-8859-1.
[[nodiscard]] QString reply_text(const HttpResponse& response);

// The address of a worker: host trimmed, trailing "/" removed, ":" and port.
[[nodiscard]] std::string worker_url(const QString& host, int port);

// A handle on shared_tally_cache() for the workers' cache arguments; it owns nothing.
[[nodiscard]] std::shared_ptr<TallyCache> shared_tally_cache_handle();

// Tally's ledger and stock-item exports as cache records. Throw InvalidData "Invalid XML from
// Tally: {e}" for a text that is not XML, TallyReplyError for Tally's error answer in place
// of the list (a header STATUS 0, a LINEERROR without the list) and for an empty or blank
// text, so a refusal never empties the cache. A well-formed empty list gives an empty list.
[[nodiscard]] std::vector<CachedLedger> _parse_ledger_collection(const QString& xml_text);
[[nodiscard]] std::vector<CachedStockItem> _parse_stock_item_collection(const QString& xml_text);

// The open company at host and port, or "" when it cannot be had. Never throws.
[[nodiscard]] QString fetch_active_company(const QString& host, int port, int timeout_seconds = 5);

// The open company through the cache: a company stored for the address within ttl_seconds is
// returned without a request; otherwise fetch_active_company, and a non-empty answer is stored.
// Blocking for up to the fetch's time-out. A failure of the cache read passes to the caller.
[[nodiscard]] QString fetch_active_company_cached(const QString& host, int port, TallyCache& cache,
                                                  int ttl_seconds = 60);

// --- preflight --------------------------------------------------------------------------------

// Makes sure a Tally server answers at the configured address and names its open company,
// scanning the local network when the address is dead. A successful run emits zero to three
// progress, at most one host_updated, then ready; a failed one ends with failed; a cancelled
// one ends without any signal.
class TallyPreflightWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr double default_preflight_timeout = 3.0;
    static constexpr int company_ttl_seconds = 60;

    TallyPreflightWorker(const QString& host, int port, std::shared_ptr<TallyCache> tally_cache,
                         double preflight_timeout = default_preflight_timeout,
                         QObject* parent = nullptr);
    ~TallyPreflightWorker() override;
    Q_DISABLE_COPY_MOVE(TallyPreflightWorker)

    // Asks the run to end without reporting; cuts a network scan short. Any thread.
    void cancel();
    [[nodiscard]] bool is_cancelled() const { return cancelled_; }

    // The machine's address for the network scan in place of the one the system reports.
    // For tests (which scan loopback networks only); call before start().
    void set_scan_local_address(std::optional<std::string> address) {
        scan_local_address_ = std::move(address);
    }

    [[nodiscard]] const QString& host() const { return host_; }
    [[nodiscard]] int port() const { return port_; }

signals:
    void progress(const QString& text);
    void host_updated(const QString& host, int port);
    void ready(const QString& host, int port, const QString& company_name);
    void failed(const QString& message);

protected:
    void run() override;

private:
    void run_preflight();
    QString read_company(const QString& host, int port) const;
    void remember_company(const QString& host, int port, const QString& company) const;

    QString host_;
    int port_ = 0;
    std::shared_ptr<TallyCache> cache_;
    int timeout_seconds_ = 3;
    std::optional<std::string> scan_local_address_;
    std::atomic<bool> cancelled_{false};
    // Set by cancel() and by the scan itself at its first hit; only cancelled_ silences.
    std::atomic<bool> scan_stop_{false};
};

// --- registers and reports --------------------------------------------------------------------

// One voucher register of the open company for a date range (dates passed to the request
// as given, "dd-MM-yyyy" from the Tally page).
class VoucherFetchWorker : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 15;

    VoucherFetchWorker(const QString& host, int port, const QString& start_date,
                       const QString& end_date, const QString& vch_type = QStringLiteral("Payment"),
                       const QString& company_name = {});
    ~VoucherFetchWorker() override;
    Q_DISABLE_COPY_MOVE(VoucherFetchWorker)

    [[nodiscard]] const QString& vch_type() const { return vch_type_; }

signals:
    void vouchers_ready(const QList<scrivara::VoucherRegisterRow>& rows);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    std::string url_;
    QString start_date_;
    QString end_date_;
    QString vch_type_;
    QString company_name_;
};

class PaymentFetchWorker final : public VoucherFetchWorker {
    Q_OBJECT
public:
    PaymentFetchWorker(const QString& host, int port, const QString& start_date,
                       const QString& end_date, const QString& company_name = {})
        : VoucherFetchWorker(host, port, start_date, end_date, QStringLiteral("Payment"),
                             company_name) {}
};

class PurchaseFetchWorker final : public VoucherFetchWorker {
    Q_OBJECT
public:
    PurchaseFetchWorker(const QString& host, int port, const QString& start_date,
                        const QString& end_date, const QString& company_name = {})
        : VoucherFetchWorker(host, port, start_date, end_date, QStringLiteral("Purchase"),
                             company_name) {}
};

class SalesFetchWorker final : public VoucherFetchWorker {
    Q_OBJECT
public:
    SalesFetchWorker(const QString& host, int port, const QString& start_date,
                     const QString& end_date, const QString& company_name = {})
        : VoucherFetchWorker(host, port, start_date, end_date, QStringLiteral("Sales"),
                             company_name) {}
};

class ReceiptFetchWorker final : public VoucherFetchWorker {
    Q_OBJECT
public:
    ReceiptFetchWorker(const QString& host, int port, const QString& start_date,
                       const QString& end_date, const QString& company_name = {})
        : VoucherFetchWorker(host, port, start_date, end_date, QStringLiteral("Receipt"),
                             company_name) {}
};

// The bank ledgers of the company.
class BankLedgerFetchWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 10;

    BankLedgerFetchWorker(const QString& host, int port, const QString& company_name = {});
    ~BankLedgerFetchWorker() override;
    Q_DISABLE_COPY_MOVE(BankLedgerFetchWorker)

signals:
    void ledgers_ready(const QList<scrivara::BankLedgerRow>& ledgers);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    std::string url_;
    QString company_name_;
};

// The vouchers of one ledger for a date range, as Tally's Ledger Vouchers report lists them.
class BankTransactionFetchWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 15;

    BankTransactionFetchWorker(const QString& host, int port, const QString& ledger_name,
                               const QString& start_date, const QString& end_date,
                               const QString& company_name = {});
    ~BankTransactionFetchWorker() override;
    Q_DISABLE_COPY_MOVE(BankTransactionFetchWorker)

signals:
    void transactions_ready(const QList<scrivara::BankLedgerLine>& lines);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    std::string url_;
    QString ledger_name_;
    QString start_date_;
    QString end_date_;
    QString company_name_;
};

// --- list downloads into the cache ------------------------------------------------------------

// Downloads every ledger of the company open in Tally and stores them under company_name.
// A failed download, an error answer or a failed write leaves the cache as it was.
class LedgerCacheSyncWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 30;

    LedgerCacheSyncWorker(const QString& host, int port, const QString& company_name,
                          std::shared_ptr<TallyCache> cache, QObject* parent = nullptr);
    ~LedgerCacheSyncWorker() override;
    Q_DISABLE_COPY_MOVE(LedgerCacheSyncWorker)

signals:
    void synced(int count);
    void failed(const QString& message);

protected:
    void run() override;

private:
    std::string url_;
    QString company_name_;
    std::shared_ptr<TallyCache> cache_;
};

class StockItemCacheSyncWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 30;

    StockItemCacheSyncWorker(const QString& host, int port, const QString& company_name,
                             std::shared_ptr<TallyCache> cache, QObject* parent = nullptr);
    ~StockItemCacheSyncWorker() override;
    Q_DISABLE_COPY_MOVE(StockItemCacheSyncWorker)

signals:
    void synced(int count);
    void failed(const QString& message);

protected:
    void run() override;

private:
    std::string url_;
    QString company_name_;
    std::shared_ptr<TallyCache> cache_;
};

// --- general readers --------------------------------------------------------------------------

// One raw request; result_ready carries the cleaned reply text.
class TallyWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 10;

    TallyWorker(const QString& host, int port, const QString& xml_payload);
    ~TallyWorker() override;
    Q_DISABLE_COPY_MOVE(TallyWorker)

signals:
    void result_ready(const QString& cleaned_reply);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    std::string url_;
    std::string payload_;
};

// Row index and ledger name.
using LedgerDetailRequest = QPair<int, QString>;
// "PARENT" and "CLOSINGBALANCE" (empty when not found), "PARTYGSTIN" only when Tally sent it;
// both first keys read "Error" after a failure.
using LedgerDetailMap = QMap<QString, QString>;

// The details of each ledger in turn, 5 s each; requestInterruption() ends the run before the
// next ledger. One detail_ready per ledger reached, then finished_all().
class LedgerDetailWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 5;

    LedgerDetailWorker(const QString& host, int port,
                       const QList<LedgerDetailRequest>& ledgers_to_fetch);
    ~LedgerDetailWorker() override;
    Q_DISABLE_COPY_MOVE(LedgerDetailWorker)

signals:
    void detail_ready(int row, const scrivara::tally::LedgerDetailMap& details);
    void finished_all();

protected:
    void run() override;

private:
    std::string url_;
    QList<LedgerDetailRequest> ledgers_;
};

} // namespace scrivara::tally

Q_DECLARE_METATYPE(scrivara::VoucherRegisterRow)
Q_DECLARE_METATYPE(scrivara::BankLedgerRow)
Q_DECLARE_METATYPE(scrivara::BankLedgerLine)
