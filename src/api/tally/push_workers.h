#pragma once

#include "api/tally/cache.h"
#include "api/tally/replies.h"
#include "utils/json_text.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Background writers to the Tally server: a ledger create, the push of one purchase invoice,
// and the push of a bank statement's lines as vouchers. Like the readers (workers.h) each runs
// once on its own thread, reports only through its signals and lets no exception out of its
// run; owners keep a worker until its thread has finished.
namespace scrivara::tally {

// The process-wide push lock of a Tally address (created on first use, never removed). Two
// ways of writing one server get two locks. Only a bank push takes it, never waiting.
[[nodiscard]] std::mutex& _push_lock_for(const std::string& url);

// Creates one ledger, then refreshes the company's cached ledger list. Each run ends with
// exactly one of succeeded and failed.
class LedgerCreateWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 10;
    static constexpr int refresh_timeout_seconds = 15;

    LedgerCreateWorker(const QString& host, int port, const QString& company_name,
                       const QString& ledger_name, const QString& parent_group,
                       std::shared_ptr<TallyCache> cache, double opening_balance = 0.0,
                       bool is_bill_wise = false, QObject* parent = nullptr);
    ~LedgerCreateWorker() override;
    Q_DISABLE_COPY_MOVE(LedgerCreateWorker)

signals:
    void progress(const QString& text);
    void succeeded(const QString& ledger_name);
    void failed(const QString& message);

protected:
    void run() override;

private:
    void create();
    void refresh_ledgers();

    std::string url_;
    QString company_name_;
    QString ledger_name_;
    QString parent_group_;
    std::shared_ptr<TallyCache> cache_;
    double opening_balance_ = 0.0;
    bool is_bill_wise_ = false;
};

// Sends one purchase-invoice import request (get_unified_voucher_xml, which carries the
// invoice's voucher id as REMOTEID) and judges Tally's reply. Emits finished(success, message)
// exactly once per run; this two-argument signal hides QThread::finished, so connect it as
// &VoucherPushWorker::finished and the thread's own end as &QThread::finished.
class VoucherPushWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 20;

    VoucherPushWorker(const QString& host, int port, const QString& payload);
    ~VoucherPushWorker() override;
    Q_DISABLE_COPY_MOVE(VoucherPushWorker)

signals:
    void finished(bool success, const QString& message);

protected:
    void run() override;

private:
    InvoicePushResult push();

    std::string url_;
    std::string payload_;
};

// One bank-statement line ready to push.
struct PushPlanItem {
    QString date;         // booking date, ISO YYYY-MM-DD
    QString booking_date; // read only when date is empty
    Json amount;          // signed number or numeric text ("1,234.50"); null when absent
    Json balance;         // running balance, only part of the voucher id; null when absent
    QString description;  // the voucher's narration
    QString counterparty_ledger;
    QString voucher_type; // "Payment", "Receipt", "Contra", or empty to classify
};

// The counts of a bank push; stopped is set only once the voucher loop has run.
struct PushSummary {
    int completed = 0;
    int failed = 0;
    int skipped = 0;
    std::optional<bool> stopped;

    friend bool operator==(const PushSummary&, const PushSummary&) = default;
};

struct BankStatementPush {
    QString host;
    int port = 0;
    QString company_name;
    QString bank_ledger;
    QString source_file_hash;
    QList<PushPlanItem> transactions;
    std::shared_ptr<TallyCache> cache;
};

// Pushes the lines of one statement as Tally vouchers, one request per voucher, each recorded
// in the cache under its voucher id (also sent as the voucher's REMOTEID), so a line already
// booked is never sent again and Tally refuses one that was. Only one push runs at a time per
// address: a second one is refused at once. Each run ends with exactly one of
// finished_with_summary and error_occurred.
//
// Locks, in order: the registry lock inside _push_lock_for, the address's push lock (held for
// the whole push), the cache's lock (inside each cache operation, never across a request).
class BankStatementPushWorker final : public QThread {
    Q_OBJECT

public:
    static constexpr int timeout_seconds = 15;

    explicit BankStatementPushWorker(BankStatementPush push, QObject* parent = nullptr);
    ~BankStatementPushWorker() override;
    Q_DISABLE_COPY_MOVE(BankStatementPushWorker)

    // Ends the push before its next voucher; the voucher in progress completes. Any thread.
    void stop() { stop_requested_ = true; }
    [[nodiscard]] bool is_stop_requested() const { return stop_requested_; }

    // The wait for each voucher's reply. For tests; call before start().
    void set_request_timeout(int seconds) { request_timeout_ = seconds; }

    [[nodiscard]] const std::string& url() const { return url_; }

    // Judges the reply to one voucher import (the decoded reply text).
    [[nodiscard]] static BankVoucherOutcome _interpret_tally_response(const QString& reply);

signals:
    void progress(int done, int total);
    void voucher_completed(const QString& voucher_id);
    void voucher_failed(const QString& voucher_id, const QString& detail);
    void finished_with_summary(const scrivara::tally::PushSummary& summary);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    struct PlannedVoucher;

    void run_locked();
    [[nodiscard]] std::vector<PlannedVoucher> plan(int& dropped) const;
    [[nodiscard]] BankVoucherOutcome send(const PlannedVoucher& voucher, int n, int total) const;

    BankStatementPush push_;
    std::string url_;
    int request_timeout_ = timeout_seconds;
    std::atomic<bool> stop_requested_{false};
};

} // namespace scrivara::tally

Q_DECLARE_METATYPE(scrivara::tally::PushSummary)
