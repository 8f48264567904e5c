#pragma once

#include "api/tally/cache.h"
#include "api/tally/replies.h"
#include "core/config_manager.h"

#include <QDate>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QTableWidgetItem>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QDateEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QThread;

namespace scrivara {

namespace tally {
class LedgerCacheSyncWorker;
}

// "1,234.50", "-12.00": two decimals, correctly rounded, and "," between thousands.
[[nodiscard]] QString format_grouped_amount(double value);
// The default ranges of the register tabs (six months back) and of the bank tab (the last
// complete April-to-March year).
[[nodiscard]] QPair<QDate, QDate> default_voucher_range(const QDate& today);
[[nodiscard]] QPair<QDate, QDate> default_bank_range(const QDate& today);

// A table cell that sorts by a value of its own (a date or an amount), not by its text.
class SortItem final : public QTableWidgetItem {
public:
    static constexpr int SortRole = Qt::UserRole + 10;
    explicit SortItem(const QString& text, const QVariant& key = {});
    bool operator<(const QTableWidgetItem& other) const override;
};

// Where a tab reads Tally's address: the window's configuration, at every fetch.
struct TallyAddress {
    bool enabled = false;
    QString host;
    int port = 9000;
    [[nodiscard]] bool usable() const { return enabled && !host.trimmed().isEmpty(); }
    [[nodiscard]] static TallyAddress of(const AppConfig& config);
};

// The company's ledgers from the local cache; a stale list is refreshed in the background.
class LedgerTab final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LedgerTab)

public:
    explicit LedgerTab(AppConfig& config, QWidget* parent = nullptr);
    ~LedgerTab() override;

    void set_config(AppConfig& config) { config_ = &config; }
    void search_ledgers();
    void _refresh_view();
    void _kick_background_sync(const QString& host, int port, const QString& company);
    void _render_ledgers(const std::vector<CachedLedger>& ledgers);

    [[nodiscard]] QTableWidget* table() const { return table_; }
    [[nodiscard]] QLineEdit* search_field() const { return search_; }
    [[nodiscard]] const std::optional<QString>& company() const { return company_; }
    [[nodiscard]] bool is_syncing() const;

signals:
    // The cached list was read and shown (tests).
    void ledgers_loaded();
    // The background refresh ended and the list was redrawn, or it failed (tests).
    void background_sync_ended(bool ok);

protected:
    void showEvent(QShowEvent* event) override;

private:
    [[nodiscard]] std::vector<CachedLedger> _filter_cached(const QString& query) const;
    void _on_background_synced(int count);
    void _on_background_sync_failed(const QString& message);

    AppConfig* config_;
    QLineEdit* search_ = nullptr;
    QTableWidget* table_ = nullptr;
    std::vector<CachedLedger> ledgers_;
    std::optional<QString> company_;
    std::shared_ptr<TallyCache> cache_;
    QPointer<tally::LedgerCacheSyncWorker> sync_worker_;
    bool shown_ = false;
    bool loading_ = false;
};

// Common ground of the register and bank tabs: dates, busy bar, table and detail panel.
class TallyFetchTab : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TallyFetchTab)

public:
    void set_config(AppConfig& config) { config_ = &config; }
    [[nodiscard]] QTableWidget* table() const { return table_; }
    [[nodiscard]] QFrame* detail_panel() const { return detail_; }
    [[nodiscard]] QLabel* detail_label() const { return detail_label_; }
    [[nodiscard]] QProgressBar* busy() const { return busy_; }
    [[nodiscard]] QPushButton* fetch_button() const { return fetch_; }
    [[nodiscard]] QDateEdit* from_edit() const { return from_; }
    [[nodiscard]] QDateEdit* to_edit() const { return to_; }
    [[nodiscard]] bool is_fetching() const;

signals:
    // A fetch ended: rows shown, or an error box (tests).
    void fetch_ended(bool ok);

protected:
    TallyFetchTab(AppConfig& config, QWidget* parent);
    void build_table(const QStringList& headers);
    void begin_fetch();
    void end_fetch();
    void show_detail(const QString& html);
    // Looks the company up on a worker, then runs start(company) unless a newer fetch began.
    void with_company(const TallyAddress& address, std::function<void(const QString&)> start);
    [[nodiscard]] bool is_latest(int generation) const { return generation == generation_; }

    AppConfig* config_;
    QWidget* controls_ = nullptr; // the row of fields and buttons
    QDateEdit* from_ = nullptr;
    QDateEdit* to_ = nullptr;
    QPushButton* fetch_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QTableWidget* table_ = nullptr;
    QFrame* detail_ = nullptr;
    QLabel* detail_label_ = nullptr;
    int generation_ = 0;
    bool fetching_ = false;
};

// One voucher register for a date range.
class PaymentTab : public TallyFetchTab {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PaymentTab)

public:
    explicit PaymentTab(AppConfig& config, QWidget* parent = nullptr);
    [[nodiscard]] const QString& voucher_type() const { return vch_type_; }
    void fetch_vouchers();
    void _on_vouchers_ready(const QList<VoucherRegisterRow>& vouchers);
    void _on_selection_changed();
    void _on_fetch_error(const QString& message);

protected:
    PaymentTab(AppConfig& config, QWidget* parent, const QString& vch_type, const QString& plural);

private:
    QString vch_type_;
    QString plural_;
};

class PurchaseTab final : public PaymentTab {
    Q_OBJECT
public:
    explicit PurchaseTab(AppConfig& config, QWidget* parent = nullptr);
};
class SalesTab final : public PaymentTab {
    Q_OBJECT
public:
    explicit SalesTab(AppConfig& config, QWidget* parent = nullptr);
};
class ReceiptTab final : public PaymentTab {
    Q_OBJECT
public:
    explicit ReceiptTab(AppConfig& config, QWidget* parent = nullptr);
};

// The lines of one bank ledger for a date range.
class BankStatementTab final : public TallyFetchTab {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BankStatementTab)

public:
    explicit BankStatementTab(AppConfig& config, QWidget* parent = nullptr);
    [[nodiscard]] QComboBox* bank_selector() const { return banks_; }
    void load_banks();
    void _on_banks_ready(const QList<BankLedgerRow>& banks);
    void fetch_transactions();
    void _on_transactions_ready(const QList<BankLedgerLine>& transactions);
    void _on_selection_changed();
    void _on_bank_fetch_error(const QString& message);

private:
    QComboBox* banks_ = nullptr;
};

// The window's page for browsing the connected Tally server: ledgers, four registers and a
// bank ledger's lines. Read-only; each tab fetches on its first visit, and again after the
// address changes. Nothing here waits on the network: look-ups and fetches run on workers.
class TallyPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TallyPage)

public:
    explicit TallyPage(AppConfig& config, QWidget* parent = nullptr);
    void sync_from_config(AppConfig& config);
    void _on_tab_changed(int index);

    [[nodiscard]] QTabWidget* tabs() const { return tabs_; }
    [[nodiscard]] LedgerTab* ledger_tab() const { return ledgers_; }
    [[nodiscard]] PaymentTab* voucher_tab(int index) const; // 1 to 4
    [[nodiscard]] BankStatementTab* bank_tab() const { return bank_; }
    [[nodiscard]] const QSet<int>& fetched() const { return fetched_; }

private:
    AppConfig* config_;
    QTabWidget* tabs_ = nullptr;
    LedgerTab* ledgers_ = nullptr;
    QList<PaymentTab*> registers_;
    BankStatementTab* bank_ = nullptr;
    QSet<int> fetched_;
    // The address last seen, so a change made in place in the shared configuration shows.
    QString host_;
    int port_ = 0;
};

} // namespace scrivara
