#pragma once

#include "api/tally/cache.h"
#include "core/processing_orchestrator.h"
#include "gui/tally_hooks.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QDialog;

namespace scrivara {

namespace tally {
struct PushSummary;
}

// What a row's push button shows.
struct PushButtonState {
    QString text = QStringLiteral("Push to Tally");
    bool enabled = true;
    bool green = false; // pushed: SUCCESS background, white text; final
    int width = 140;
    friend bool operator==(const PushButtonState&, const PushButtonState&) = default;
};

// The screen a row belongs to: the two answer a few steps differently.
enum class PushScreen { FileList, Results };

// What a row hands to a push: its result, the file as listed and the batch's shared settings.
struct PushRow {
    QString key; // the row's identity within its screen (the listed path on the file list)
    QString listed_path;
    ProcessingResult result;
    SharedTallyConfig config;
};

// The vendor-ledger picker's question; the answer is the chosen ledger, "" when cancelled.
struct VendorPickRequest {
    LedgerSnapshot snapshot;
    QString host;
    int port = 0;
    QString company_name;
    QString suggested_name;
    QWidget* parent = nullptr;
};

// What the bank-statement push dialog is opened with.
struct BankDialogRequest {
    Json transactions;
    QString bank_name_from_pdf;
    QString source_file_hash;
    QString host;
    int port = 0;
    QString company_name;
    QString default_counterparty;
    QString default_cash_ledger;
    QMap<QString, QString> bank_ledgers_map;
    QWidget* parent = nullptr;
};
// The counts a closed dialog reports (both 0 when nothing was pushed).
struct BankDialogOutcome {
    int completed = 0;
    int failed = 0;
};

// "Push {n} txns to Tally" for a statement with n extracted lines, else "Push to Tally".
[[nodiscard]] QString bank_push_button_text(const ProcessingResult& result);
// The vendor of an invoice's fields: entities.primary.name, else vendor_name; trimmed.
[[nodiscard]] QString invoice_vendor_name(const Json& fields);
// The first ledger whose group contains "cash" in any case, in snapshot order; "" when none.
[[nodiscard]] QString _auto_detect_cash_ledger(const LedgerSnapshot& snapshot);

// The push-to-Tally operations of the rows of one screen, keyed by row. Each push runs its
// preflight, hashing and sending on workers; this object only decides and shows. Workers are
// unparented and end with deleteLater, so a row, or this object, may go while one runs: the push
// still records its voucher in the cache, and its answer reaches nobody. Invoice ids in flight
// are shared by every screen of the process, so one invoice never goes out twice at once.
class TallyPushActions final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TallyPushActions)

public:
    // anchor: the widget whose window receives toasts, dialogs and the rediscovered address.
    TallyPushActions(PushScreen screen, QWidget* anchor, QObject* parent = nullptr);
    ~TallyPushActions() override;

    // Gives the row its button for the action, once per key; false when it has one already.
    bool offer(const QString& key, TallyAction action, const ProcessingResult& result);
    [[nodiscard]] const PushButtonState* button(const QString& key) const;
    [[nodiscard]] bool has_button(const QString& key) const { return rows_.contains(key); }
    [[nodiscard]] TallyAction action(const QString& key) const;

    // Start the row's push; nothing when the row has no button or its button is disabled.
    void push_to_tally(const PushRow& row, bool automatic = false);
    void push_bank_statement(const PushRow& row, bool silent = false);
    // The row's action: the invoice push, or the bank push (silent when automatic).
    void push(const PushRow& row, bool automatic);

    // Whether the row's invoice is recorded as booked in Tally (the results screen's badge): the
    // file is hashed on a worker and `done` runs here with the answer, unless this object has
    // gone. No readable file, no id or no record: false.
    void check_invoice_pushed(const PushRow& row, std::function<void(bool)> done);

    // The row went away: its button is dropped and its running push answers nobody.
    void forget(const QString& key);
    void forget_all();

    // Seams: the vendor picker (modal) and the bank dialog; tests and the dialogs' build set them.
    using VendorPicker = std::function<QString(const VendorPickRequest&)>;
    using BankDialogOpener =
        std::function<QDialog*(const BankDialogRequest&, std::function<void(BankDialogOutcome)>)>;
    void set_vendor_picker(VendorPicker picker) { picker_ = std::move(picker); }
    void set_bank_dialog_opener(BankDialogOpener opener) { bank_dialog_ = std::move(opener); }
    // For tests: the preflight's wait and the address its network scan uses.
    void set_preflight_timeout(double seconds) { preflight_timeout_ = seconds; }
    void set_scan_local_address(std::optional<std::string> address) {
        scan_address_ = std::move(address);
    }

    // Invoice voucher ids whose push is under way in this process (GUI thread).
    [[nodiscard]] static QSet<QString> invoices_in_flight();

signals:
    void button_changed(const QString& key);
    // A push of the row reached its end, whatever the outcome (after the button changed).
    void push_ended(const QString& key);

private:
    struct RowState;
    struct Stage; // the identity of one push: row key and generation

    RowState* live(const Stage& stage);
    void set_button(const QString& key, const PushButtonState& state);
    void set_text(const QString& key, const QString& text, bool enabled);
    void reset(const Stage& stage);
    void finish(const Stage& stage, const PushButtonState& state);
    void fail(const Stage& stage, const QString& title, const QString& text,
              const QString& kind = QStringLiteral("error"));
    void toast(const QString& title, const QString& text, const QString& kind);
    [[nodiscard]] QWidget* window() const;

    bool begin(const PushRow& row, Stage& stage);
    void start_preflight(const Stage& stage, bool bank);
    void _on_tally_host_rediscovered(const Stage& stage, const QString& host, int port);
    void with_source_hash(const Stage& stage, std::function<void(const QString&)> then);

    void _on_invoice_preflight_ready(const Stage& stage, const QString& host, int port,
                                     const QString& company);
    void invoice_with_hash(const Stage& stage, const QString& host, int port,
                           const QString& company, const QString& source_hash);
    void send_invoice(const Stage& stage, const QString& host, int port, const QString& company,
                      const QString& vendor, const QString& source_hash);

    void _on_bank_preflight_ready(const Stage& stage, const QString& host, int port,
                                  const QString& company);
    void _silent_bank_statement_push(const Stage& stage, const QString& host, int port,
                                     const QString& company, const QString& source_hash);
    void open_bank_dialog(const Stage& stage, BankDialogRequest request);

    PushScreen screen_;
    QPointer<QWidget> anchor_;
    QHash<QString, std::shared_ptr<RowState>> rows_;
    VendorPicker picker_;
    BankDialogOpener bank_dialog_;
    double preflight_timeout_ = 3.0;
    std::optional<std::string> scan_address_;
    int next_generation_ = 1;
};

} // namespace scrivara
