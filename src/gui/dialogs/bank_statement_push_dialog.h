#pragma once

#include "api/tally/cache.h"
#include "api/tally/push_workers.h"
#include "gui/dialogs/bank_statement_resolution.h"
#include "utils/json_text.h"

#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTableView;

namespace scrivara {

class StorageManager;
class ReviewTableModel;

struct BankStatementPushOptions {
    Json transactions;          // the statement's lines, a list of maps; null: none
    QString bank_name_from_pdf; // the statement's bank name as extracted
    QString source_file_hash;   // SHA-256 hex of the processed file, for the voucher ids
    QString host;               // Tally address with its scheme, from the preflight
    int port = 9000;
    QString company_name; // Tally's active company
    std::shared_ptr<TallyCache> tally_cache;
    std::shared_ptr<StorageManager> storage_manager; // none: no remembered mappings
    QString default_counterparty;
    QString default_cash_ledger;
    QMap<QString, QString> bank_ledgers_map; // statement bank name -> Tally bank ledger
};

// The dialog's result: none until a push ends; then the worker's counts, or zeros with the
// error after a push that could not run.
struct BankPushDialogSummary {
    int completed = 0;
    int failed = 0;
    int skipped = 0;
    std::optional<bool> stopped;
    std::optional<QString> error;
};

// One statement line as the review table shows it.
struct ResolvedRow {
    Json tx;
    QString counterparty_ledger;
    MatchSource match_source = MatchSource::Unmapped;
    std::optional<int> match_score;
    QString voucher_type;

    // Read once from tx.
    QString date;
    QString description;
    QString amount_text; // two decimals, right-justified in 12 characters
    QString token;       // payee token of the description
    QString cell_text;   // the Counter-party cell as last typed or filled
};

// Prepares one bank statement for Tally and pushes it: every line gets a voucher type and a
// counter-ledger (cash ledger, remembered mapping, fuzzy match, default, or none), the user
// corrects them in the review table, missing ledgers are picked or created, and the push runs
// on a worker with its progress on the second page. Open it with show() or open(), connect
// finished(int) and read summary() there.
//
// The matching runs on a worker, at opening and at each "Re-resolve"; Push waits for it. While
// a push runs, Escape and the window's close button act as Stop, and the dialog stays until the
// worker has ended, so a push always reports its outcome and records what it learned. Workers
// are unparented and delete themselves once finished; answers of a worker that is no longer
// the latest are dropped.
class BankStatementPushDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BankStatementPushDialog)

public:
    enum class Stage { Review, Pushing, Done, Failed };

    // Throws scrivara::Error when an amount cannot be read (neither a number nor a plain
    // decimal text), when the lines are not a list, or when the cache or the document
    // database cannot be read.
    explicit BankStatementPushDialog(BankStatementPushOptions options, QWidget* parent = nullptr);
    ~BankStatementPushDialog() override;

    [[nodiscard]] const std::optional<BankPushDialogSummary>& summary() const { return summary_; }
    [[nodiscard]] Stage stage() const { return stage_; }
    [[nodiscard]] bool is_resolving() const { return !resolve_worker_.isNull(); }
    [[nodiscard]] const std::vector<ResolvedRow>& rows() const { return rows_; }
    [[nodiscard]] const QStringList& all_ledger_names() const { return all_ledgers_; }
    [[nodiscard]] const QStringList& bank_ledger_names() const { return bank_ledgers_; }
    [[nodiscard]] tally::BankStatementPushWorker* push_worker() const { return push_worker_; }
    [[nodiscard]] ResolveWorker* resolve_worker() const { return resolve_worker_; }

    [[nodiscard]] QLabel* title_label() const { return title_; }
    [[nodiscard]] QComboBox* bank_ledger_box() const { return bank_box_; }
    [[nodiscard]] QComboBox* default_counterparty_box() const { return default_box_; }
    [[nodiscard]] QPushButton* reresolve_button() const { return reresolve_; }
    [[nodiscard]] QLabel* stats_label() const { return stats_; }
    [[nodiscard]] QLineEdit* filter_edit() const { return filter_; }
    [[nodiscard]] QTableView* review_table() const { return table_; }
    [[nodiscard]] QCheckBox* skip_unmapped_box() const { return skip_unmapped_; }
    [[nodiscard]] QPushButton* cancel_button() const { return cancel_; }
    [[nodiscard]] QPushButton* push_button() const { return push_; }
    [[nodiscard]] QStackedWidget* pages() const { return stack_; }
    [[nodiscard]] QLabel* progress_label() const { return progress_label_; }
    [[nodiscard]] QProgressBar* progress_bar() const { return progress_bar_; }
    [[nodiscard]] QPlainTextEdit* progress_log() const { return log_; }

    void _on_reresolve_clicked();
    void _apply_filter(const QString& query);
    // A hand edit of a Counter-party cell (the table's model calls it).
    void _on_item_changed(int row, const QString& text);
    void _on_push_clicked();
    void _on_cancel_clicked();
    void _persist_user_mappings();

signals:
    // After each resolution's answer (or failure) has been applied.
    void resolution_finished(bool success);
    // Each progress report of a resolution, after the button shows it.
    void resolve_progress(int done, int total);
    // After a push has ended and the dialog shows its outcome.
    void push_ended();

public:
    void reject() override;

private:
    void _build_ui();
    QWidget* _build_review_view();
    QWidget* _build_progress_view();
    [[nodiscard]] QString _guess_bank_ledger(const QString& bank_name) const;
    [[nodiscard]] QHash<QString, QString> _bulk_load_memory(const std::vector<int>& rows) const;
    // Throws when the memory cannot be read.
    void _start_resolution(const std::vector<int>& rows, const LedgerSnapshot& snapshot);
    void _on_resolve_progress(int done, int total);
    void _on_resolve_finished(const QList<Resolution>& results);
    void _on_resolve_failed(const QString& message);
    void _end_resolution();
    void _populate_table();
    void _update_stats();
    [[nodiscard]] LedgerSnapshot _snapshot() const;

    [[nodiscard]] QString _open_ledger_picker(const QString& prompt, const QString& suggested_name,
                                              const QString& group_filter,
                                              const QString& suggested_parent_group);
    [[nodiscard]] bool _validate_counterparties(const LedgerSnapshot& snapshot, bool skip_unmapped);
    void _push_flow();
    void _give_up();
    void _switch_to_progress(int total);
    void _start_worker(const QString& bank_ledger, QList<tally::PushPlanItem> plan);
    void _on_worker_progress(int done, int total);
    void _on_voucher_completed(const QString& voucher_id);
    void _on_voucher_failed(const QString& voucher_id, const QString& detail);
    void _on_worker_finished(const tally::PushSummary& summary);
    void _on_worker_fatal(const QString& message);
    void _on_worker_thread_ended();
    void _request_stop();

    BankStatementPushOptions options_;
    std::vector<ResolvedRow> rows_;
    QStringList all_ledgers_;
    QStringList bank_ledgers_;
    std::optional<BankPushDialogSummary> summary_;
    Stage stage_ = Stage::Review;

    QPointer<ResolveWorker> resolve_worker_;
    std::vector<int> resolving_rows_;
    QPointer<tally::BankStatementPushWorker> push_worker_;
    bool push_ended_ = false;
    bool in_push_flow_ = false;

    ReviewTableModel* model_ = nullptr;
    QLabel* title_ = nullptr;
    QComboBox* bank_box_ = nullptr;
    QComboBox* default_box_ = nullptr;
    QPushButton* reresolve_ = nullptr;
    QLabel* stats_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QTableView* table_ = nullptr;
    QCheckBox* skip_unmapped_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* push_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
};

// The Amount cell: two decimals, right-justified in 12 characters, "0.00" when absent (null or
// blank text). Throws InvalidData when the value is neither a number nor a plain decimal text.
[[nodiscard]] QString format_statement_amount(const Json& amount);

} // namespace scrivara
