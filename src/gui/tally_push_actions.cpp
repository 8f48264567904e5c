#include "gui/tally_push_actions.h"

#include "api/tally/payloads.h"
#include "api/tally/push_workers.h"
#include "api/tally/voucher_id.h"
#include "api/tally/workers.h"
#include "core/storage_manager.h"
#include "gui/background_call.h"
#include "gui/dialog_service.h"
#include "gui/dialogs/bank_statement_push_dialog.h"
#include "gui/dialogs/ledger_picker_dialog.h"
#include "gui/toast.h"
#include "utils/ledger_matcher.h"
#include "utils/voucher_type.h"

#include <QCryptographicHash>
#include <QDialog>
#include <QFile>
#include <QLoggingCategory>

namespace scrivara {

Q_LOGGING_CATEGORY(lcPushActions, "scrivara.gui.tally_push_actions")

namespace {

const QString kPushText = QStringLiteral("Push to Tally");
const QString kHostMissing = QStringLiteral("Tally host or port missing. Configure in Settings.");
// Stands in for an answer when a worker thread finishes without having reported success or
// failure, so the row does not stay disabled.
const QString kEndedUnexpectedly = QStringLiteral("Push ended unexpectedly");

// Voucher ids of invoices now being sent. The set is static, so two instances cannot send the same
// invoice at once even though each has its own rows. It has no lock: send_invoice adds an id, and
// the recording step takes it out in a slot on the thread the worker object belongs to, not inside
// the worker's run.
QSet<QString>& in_flight() {
    static QSet<QString> ids;
    return ids;
}

// Null becomes empty text and a string comes out without JSON quotes, so "ACME" gives ACME. Other
// kinds, such as a number used as a name, go through to_json_text instead of throwing on the
// string conversion.
QString json_text(const Json& value) {
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(to_json_text(value));
}

QString what_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// The SHA-256 of the file's bytes, read in chunks; an error text when it cannot be read.
struct FileHash {
    // A SHA-256 in hex is 64 characters even for an empty file, so an empty hex can only mean that
    // reading failed. Callers test this field, not the error text.
    QString hex;
    QString error;
};

FileHash hash_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, file.errorString()};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {{}, file.errorString()};
    return {QString::fromLatin1(hash.result().toHex()), {}};
}

QString company_of(const SharedTallyConfig& config) {
    return config && config->company_name ? *config->company_name : QString();
}

} // namespace

// Names one push attempt: the row's key and the number begin gave it. Callbacks copy it instead of
// a RowState pointer, because the row may be gone or pushed again by the time they run.
struct TallyPushActions::Stage {
    QString key;
    int generation = 0;
};

// What is kept for an offered row between attempts. The button, hash and voucher id outlive a
// push; begin replaces the generation and the copy of the row at each new one.
struct TallyPushActions::RowState {
    PushButtonState button;
    TallyAction action = TallyAction::None;
    int generation = 0;
    PushRow row;
    // Set by the invoice path. It answers "push again?" with no without asking, and on the file
    // list it also keeps the ledger picker from opening.
    bool automatic = false;
    // Set by the bank path, and true on the file list alone; it chooses the push without a dialog.
    bool silent = false;
    std::optional<QString> source_hash; // kept once read
    // Separates "not computed yet" from "computed, and this invoice has no id", which both leave
    // voucher_id empty.
    bool id_computed = false;
    std::optional<QString> voucher_id;
};

// With 12 extracted transactions the text is "Push 12 txns to Tally". A missing, empty or
// non-array list falls back to the plain text; the row is still offered, and push_bank_statement
// rejects it when clicked.
QString bank_push_button_text(const ProcessingResult& result) {
    const Json& fields = result.extracted_fields;
    if (fields.is_object() && fields.contains("transactions") &&
        fields["transactions"].is_array() && !fields["transactions"].empty())
        return QStringLiteral("Push %1 txns to Tally").arg(fields["transactions"].size());
    return kPushText;
}

// The name under entities.primary wins; the flat vendor_name is read when the first is missing,
// null or empty. Each level is checked for being an object because extraction may deliver any
// shape. An empty return makes the push stop with a warning.
QString invoice_vendor_name(const Json& fields) {
    if (!fields.is_object())
        return {};
    QString vendor;
    const auto entities = fields.find("entities");
    if (entities != fields.end() && entities->is_object()) {
        const auto primary = entities->find("primary");
        if (primary != entities->end() && primary->is_object()) {
            const auto name = primary->find("name");
            if (name != primary->end())
                vendor = json_text(*name);
        }
    }
    if (vendor.isEmpty()) {
        const auto name = fields.find("vendor_name");
        if (name != fields.end())
            vendor = json_text(*name);
    }
    return vendor.trimmed();
}

// Looks at the parent group, not at the ledger's own name, and takes the first match in snapshot
// order: a ledger under "Cash-in-Hand" matches, one without a group is passed over. When nothing
// matches the result is empty, and the silent push then leaves out its contra lines.
QString _auto_detect_cash_ledger(const LedgerSnapshot& snapshot) {
    for (const CachedLedger& ledger : snapshot.ledgers) {
        if (ledger.parent_group &&
            ledger.parent_group->contains(QLatin1String("cash"), Qt::CaseInsensitive))
            return ledger.name;
    }
    return {};
}

namespace {

// Blocks in the dialog's own event loop, so the row may have vanished when it returns and the
// caller must look it up again. An empty name means the user did not accept a ledger.
QString pick_vendor_ledger(const VendorPickRequest& request) {
    LedgerPickerOptions options;
    options.snapshot = request.snapshot;
    options.host = request.host;
    options.port = request.port;
    options.company_name = request.company_name;
    options.cache = tally::shared_tally_cache_handle();
    options.prompt = QStringLiteral("'%1' is not in Tally. Pick an existing vendor ledger or "
                                    "create a new one.")
                         .arg(request.suggested_name);
    options.suggested_name = request.suggested_name;
    options.suggested_parent_group = QStringLiteral("Sundry Creditors");
    options.allow_create = true;
    LedgerPickerDialog picker(std::move(options), request.parent);
    if (run_ledger_picker(picker) != QDialog::Accepted)
        return {};
    return picker.chosen_name();
}

// Shown without waiting (the dialog is modal itself); it deletes itself once closed, and it
// closes only after its push worker has ended.
QDialog* open_bank_statement_dialog(const BankDialogRequest& request,
                                    std::function<void(BankDialogOutcome)> closed) {
    BankStatementPushOptions options;
    options.transactions = request.transactions;
    options.bank_name_from_pdf = request.bank_name_from_pdf;
    options.source_file_hash = request.source_file_hash;
    options.host = request.host;
    options.port = request.port;
    options.company_name = request.company_name;
    options.tally_cache = std::make_shared<TallyCache>();
    options.storage_manager = std::make_shared<StorageManager>();
    options.default_counterparty = request.default_counterparty;
    options.default_cash_ledger = request.default_cash_ledger;
    options.bank_ledgers_map = request.bank_ledgers_map;
    auto* dialog = new BankStatementPushDialog(std::move(options), request.parent);
    // The summary must be read before the dialog is scheduled for deletion. Without a summary, as
    // when the dialog is closed before pushing, the outcome keeps its default values. The dialog
    // is the context object of the connection, so the callback cannot run after it is destroyed.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, closed = std::move(closed)] {
        BankDialogOutcome outcome;
        if (const auto& summary = dialog->summary()) {
            outcome.completed = summary->completed;
            outcome.failed = summary->failed;
        }
        closed(outcome);
        dialog->deleteLater();
    });
    dialog->open();
    return dialog;
}

} // namespace

// Both dialogs are held as replaceable functions with the real ones as defaults. Either may be
// empty, and the code that uses them tests for that first.
TallyPushActions::TallyPushActions(PushScreen screen, QWidget* anchor, QObject* parent)
    : QObject(parent), screen_(screen), anchor_(anchor), picker_(pick_vendor_ledger),
      bank_dialog_(open_bank_statement_dialog) {}

TallyPushActions::~TallyPushActions() = default;

// Returns a copy, so the caller holds a picture of this moment that does not follow later pushes.
QSet<QString> TallyPushActions::invoices_in_flight() {
    return in_flight();
}

// A key already offered is left as it is, so offering the rows again cannot wipe a running push or
// a "Pushed ✓" state. To offer a key anew, forget it first. The width is fixed here and survives
// later changes of text.
bool TallyPushActions::offer(const QString& key, TallyAction action,
                             const ProcessingResult& result) {
    if (action == TallyAction::None || rows_.contains(key))
        return false;
    auto state = std::make_shared<RowState>();
    state->action = action;
    if (action == TallyAction::BankStatement) {
        state->button.text = bank_push_button_text(result);
        state->button.width = 180;
    } else {
        state->button.width = screen_ == PushScreen::Results ? 180 : 140;
    }
    rows_.insert(key, state);
    emit button_changed(key);
    return true;
}

// Null for an unknown key. The pointer leads into the row's state, which is held by shared
// pointer, so adding other rows does not move it; it must not be kept past forget or forget_all.
const PushButtonState* TallyPushActions::button(const QString& key) const {
    const auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : &(*it)->button;
}

TallyAction TallyPushActions::action(const QString& key) const {
    const auto it = rows_.find(key);
    return it == rows_.end() ? TallyAction::None : (*it)->action;
}

// Does not stop a push that is under way. Its worker runs on, its callbacks find no live row and
// leave the screen alone, while the outcome of an invoice with an id is still recorded in the
// cache.
void TallyPushActions::forget(const QString& key) {
    rows_.remove(key);
}

void TallyPushActions::forget_all() {
    rows_.clear();
}

// The action stored by offer decides, not the row passed in. An unknown key has action None and
// takes the invoice path, where begin turns it away.
void TallyPushActions::push(const PushRow& row, bool automatic) {
    if (action(row.key) == TallyAction::BankStatement)
        push_bank_statement(row, automatic);
    else
        push_to_tally(row, automatic);
}

// Path and result are copied because the work runs off this thread, where the rows must not be
// touched. False means "not known to be pushed": an unreadable file, an invoice without an id and
// a cache error give it as well as a voucher that is not completed.
void TallyPushActions::check_invoice_pushed(const PushRow& row, std::function<void(bool)> done) {
    const QString path = row.result.new_path.value_or(row.listed_path);
    const ProcessingResult result = row.result;
    run_in_background<bool>(
        this,
        [path, result]() {
            const FileHash hash = hash_file(path);
            if (hash.hex.isEmpty())
                return false;
            try {
                const auto id = voucher_id_from_processing_result(&result, hash.hex);
                if (!id)
                    return false;
                const auto status = shared_tally_cache().voucher_status(*id);
                return status && status->status == VoucherPushState::Completed;
            } catch (const std::exception&) {
                return false;
            }
        },
        [done = std::move(done)](bool pushed) {
            if (done)
                done(pushed);
        });
}

// ---- shared steps ----

TallyPushActions::RowState* TallyPushActions::live(const Stage& stage) {
    // Null when the row was forgotten or a newer push has begun on it. The pointer is good for the
    // current step only; look it up again after a dialog, a callback or anything else that can run
    // other code. A finished push stays live until the next begin, so this check alone does not
    // prevent a second report.
    const auto it = rows_.find(stage.key);
    if (it == rows_.end() || (*it)->generation != stage.generation)
        return nullptr;
    return it->get();
}

QWidget* TallyPushActions::window() const {
    return anchor_ ? anchor_->window() : nullptr;
}

void TallyPushActions::set_button(const QString& key, const PushButtonState& state) {
    const auto it = rows_.find(key);
    if (it == rows_.end())
        return;
    // Callers pass width 0 as a filler. The width set by offer is put back, so a 180 wide button
    // stays 180 while its text changes.
    const int width = (*it)->button.width;
    (*it)->button = state;
    (*it)->button.width = width;
    emit button_changed(key);
}

void TallyPushActions::set_text(const QString& key, const QString& text, bool enabled) {
    set_button(key, {text, enabled, false, 0});
}

void TallyPushActions::toast(const QString& title, const QString& text, const QString& kind) {
    show_toast(title, text, QStringView(kind), window());
}

// Back to the plain, enabled button, so the user can try again. It goes through finish, so
// push_ended is emitted here too.
void TallyPushActions::reset(const Stage& stage) {
    finish(stage, {kPushText, true, false, 0});
}

// The common end of a push. The button is set before push_ended goes out, so a listener that reads
// button() sees the final state. Calling it twice for one attempt would emit twice, hence the
// shared flags around the workers.
void TallyPushActions::finish(const Stage& stage, const PushButtonState& state) {
    if (!live(stage))
        return;
    set_button(stage.key, state);
    emit push_ended(stage.key);
}

// The live check also guards the toast: a failure in a push whose row is gone or was restarted
// stays silent.
void TallyPushActions::fail(const Stage& stage, const QString& title, const QString& text,
                            const QString& kind) {
    if (!live(stage))
        return;
    toast(title, text, kind);
    reset(stage);
}

// The disabled button is the lock against a second click: a running push and a fully pushed row
// both have it disabled, so both are refused. On success the caller gets a stage that matches the
// row, and must end it through finish, reset or fail.
bool TallyPushActions::begin(const PushRow& row, Stage& stage) {
    const auto it = rows_.find(row.key);
    if (it == rows_.end() || !(*it)->button.enabled)
        return false;
    RowState& state = **it;
    // Numbers come from one counter for all rows. If push 7 is replaced by push 8 on the same row,
    // late callbacks that carry 7 no longer match.
    state.generation = next_generation_++;
    state.row = row;
    stage = {row.key, state.generation};
    set_text(row.key, QStringLiteral("Connecting…"), false);
    return true;
}

// Must be called with a live stage, as right after begin, because the row is used without a check.
// The bank flag only selects which method continues once the connection is ready.
void TallyPushActions::start_preflight(const Stage& stage, bool bank) {
    RowState* state = live(stage);
    const SharedTallyConfig config = state->row.config;
    if (!config || config->host.trimmed().isEmpty() || config->port <= 0) {
        fail(stage, QStringLiteral("Tally Error"), kHostMissing);
        return;
    }
    try {
        auto* worker = new tally::TallyPreflightWorker(config->host, config->port,
                                                       tally::shared_tally_cache_handle(),
                                                       preflight_timeout_, nullptr);
        worker->set_scan_local_address(scan_address_);
        // Shared by the ready, failed and finished callbacks. The thread's finished signal comes
        // after either answer, and without the flag it would report a second, false failure.
        auto ended = std::make_shared<bool>(false);
        connect(worker, &tally::TallyPreflightWorker::progress, this,
                [this, stage](const QString& text) {
                    if (live(stage))
                        set_text(stage.key, text, false);
                });
        connect(worker, &tally::TallyPreflightWorker::host_updated, this,
                [this, stage](const QString& host, int port) {
                    _on_tally_host_rediscovered(stage, host, port);
                });
        connect(worker, &tally::TallyPreflightWorker::ready, this,
                [this, stage, bank, ended](const QString& host, int port, const QString& company) {
                    *ended = true;
                    if (bank)
                        _on_bank_preflight_ready(stage, host, port, company);
                    else
                        _on_invoice_preflight_ready(stage, host, port, company);
                });
        connect(worker, &tally::TallyPreflightWorker::failed, this,
                [this, stage, ended](const QString& message) {
                    *ended = true;
                    fail(stage, QStringLiteral("Tally connection failed"), message);
                });
        connect(worker, &QThread::finished, this, [this, stage, ended] {
            if (!*ended)
                fail(stage, QStringLiteral("Tally Error"), kEndedUnexpectedly);
        });
        // The worker has no parent, so this connection is what frees it, after its thread has
        // ended.
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
    } catch (const std::exception& e) {
        fail(stage, QStringLiteral("Tally Error"), what_of(e));
    }
}

void TallyPushActions::_on_tally_host_rediscovered(const Stage& stage, const QString& host,
                                                   int port) {
    // The batch's settings are shared: every row of both screens takes the new address.
    if (RowState* state = live(stage); state && state->row.config) {
        state->row.config->host = host;
        state->row.config->port = port;
    }
    // The window is told even if the row has gone meanwhile, since the new address concerns more
    // than this row.
    QWidget* top = window();
    if (!top)
        return;
    // Qt stores signatures in normalized form, so a slot taking const QString& is found as
    // QString. A window without this slot is passed over quietly.
    if (top->metaObject()->indexOfMethod("on_tally_host_rediscovered(QString,int)") < 0)
        return;
    try {
        // A direct call, so the window has handled the new address before this returns. An
        // exception from it is logged and does not break the push.
        QMetaObject::invokeMethod(top, "on_tally_host_rediscovered", Qt::DirectConnection,
                                  Q_ARG(QString, host), Q_ARG(int, port));
    } catch (...) {
        qCDebug(lcPushActions) << "Could not bubble rediscovered host to main window";
    }
}

// The processed file is where it lies after renaming; its bytes identify the voucher.
void TallyPushActions::with_source_hash(const Stage& stage,
                                        std::function<void(const QString&)> then) {
    // The caller must have checked the stage. With a hash already kept, the continuation runs at
    // once, before this method returns; otherwise it runs later, after the file was read in the
    // background and the row was found live again.
    RowState* state = live(stage);
    if (state->source_hash) {
        then(*state->source_hash);
        return;
    }
    const QString path = state->row.result.new_path.value_or(state->row.listed_path);
    run_in_background<FileHash>(
        this, [path] { return hash_file(path); },
        [this, stage, path, then = std::move(then)](const FileHash& hash) {
            RowState* row = live(stage);
            if (!row)
                return;
            // Without the hash there is no voucher identity to guard against pushing twice, so the
            // push stops here. Nothing is kept, and the next click reads the file again.
            if (hash.hex.isEmpty()) {
                fail(stage, QStringLiteral("Tally Error"),
                     QStringLiteral("Could not read '%1' (%2), so its voucher cannot be "
                                    "identified. Nothing was pushed.")
                         .arg(path, hash.error));
                return;
            }
            row->source_hash = hash.hex;
            then(hash.hex);
        });
}

// ---- invoice ----

void TallyPushActions::push_to_tally(const PushRow& row, bool automatic) {
    Stage stage;
    if (!begin(row, stage))
        return;
    live(stage)->automatic = automatic;
    start_preflight(stage, false);
}

// Shows "Pushing…" already while the file is hashed. Address and company come from the connection
// check, not from the settings, and are handed along unchanged to the sending step.
void TallyPushActions::_on_invoice_preflight_ready(const Stage& stage, const QString& host,
                                                   int port, const QString& company) {
    if (!live(stage))
        return;
    set_text(stage.key, QStringLiteral("Pushing…"), false);
    with_source_hash(stage, [this, stage, host, port, company](const QString& hash) {
        invoice_with_hash(stage, host, port, company, hash);
    });
}

// Decides whether and under which vendor ledger the invoice goes out. The order matters: id first,
// then the check for an earlier push, then the ledger, so nobody is asked to pick a ledger for an
// invoice that will be skipped.
void TallyPushActions::invoice_with_hash(const Stage& stage, const QString& host, int port,
                                         const QString& company, const QString& source_hash) {
    RowState* state = live(stage);
    if (!state)
        return;
    QString vendor;
    try {
        if (!state->id_computed) {
            state->voucher_id = voucher_id_from_processing_result(&state->row.result, source_hash);
            state->id_computed = true;
        }
        vendor = invoice_vendor_name(state->row.result.extracted_fields);
    } catch (const std::exception& e) {
        fail(stage, QStringLiteral("Tally Error"),
             QStringLiteral("Failed to prepare voucher: ") + what_of(e));
        return;
    }
    if (vendor.isEmpty()) {
        fail(stage, QStringLiteral("Tally Error"),
             QStringLiteral("No valid vendor name found for sync."), QStringLiteral("warning"));
        return;
    }

    // Never twice by accident: a booked invoice is skipped, or pushed again only when asked.
    if (state->voucher_id) {
        bool completed = false;
        try {
            const auto status = shared_tally_cache().voucher_status(*state->voucher_id);
            completed = status && status->status == VoucherPushState::Completed;
        } catch (const std::exception& e) {
            // An unreadable state counts as not completed, so a cache error does not block the
            // push.
            qCDebug(lcPushActions).noquote()
                << QStringLiteral("Could not read invoice push state: %1").arg(what_of(e));
        }
        if (completed) {
            // An automatic push never asks. It leaves a completed invoice alone and shows "Pushed
            // ✓", just as an answer of no does.
            const bool again =
                !state->automatic &&
                dialog_service().ask_yes_no(
                    window(), QStringLiteral("Already pushed — push again?"),
                    QStringLiteral("This voucher is already in Tally — push history is in the "
                                   "local cache.\n\nPush it again?"),
                    false);
            if (!again) {
                finish(stage, {QStringLiteral("Pushed ✓"), false, true, 0});
                return;
            }
            state = live(stage); // the question ran a modal loop
            if (!state)
                return;
        }
    }

    try {
        // The snapshot holds the cached ledgers of the company the connection check reported. A
        // vendor missing there needs a decision by the user before anything is sent.
        const LedgerSnapshot snapshot = shared_tally_cache().snapshot_ledgers(company);
        if (!snapshot.has(vendor)) {
            // An automatic push on the file list must not open dialogs, so it ends with a warning
            // that points to the button. On the results screen the picker opens even for an
            // automatic push.
            if (screen_ == PushScreen::FileList && state->automatic) {
                fail(stage, QStringLiteral("Tally — vendor ledger missing"),
                     QStringLiteral("'%1' is not in Tally. Click 'Push to Tally' to pick or "
                                    "create one.")
                         .arg(vendor),
                     QStringLiteral("warning"));
                return;
            }
            QString chosen;
            if (picker_) {
                chosen = picker_({snapshot, host, port, company, vendor, window()});
            } else {
                toast(QStringLiteral("Tally — vendor ledger missing"),
                      QStringLiteral("'%1' is not in Tally. The ledger picker is not in this "
                                     "build: create the ledger in Tally, then push again.")
                          .arg(vendor),
                      QStringLiteral("warning"));
            }
            // The picker ran its own event loop, so the row may be gone. Cancelling, or having no
            // picker, leaves the name empty and just frees the button again.
            if (!live(stage))
                return;
            if (chosen.trimmed().isEmpty()) {
                reset(stage);
                return;
            }
            vendor = chosen.trimmed();
        }
        send_invoice(stage, host, port, company, vendor, source_hash);
    } catch (const std::exception& e) {
        qCCritical(lcPushActions).noquote()
            << QStringLiteral("Error preparing voucher: %1").arg(what_of(e));
        fail(stage, QStringLiteral("Tally Error"),
             QStringLiteral("Failed to prepare voucher: ") + what_of(e));
    }
}

void TallyPushActions::send_invoice(const Stage& stage, const QString& host, int port,
                                    const QString& company, const QString& vendor,
                                    const QString& source_hash) {
    RowState* state = live(stage);
    const std::optional<QString> id = state->voucher_id;
    // Built before anything is marked in flight: an invoice whose totals do not add up is
    // refused here with the reason and leaves no trace of a push.
    Json data = state->row.result.extracted_fields.is_object() ? state->row.result.extracted_fields
                                                               : Json::object();
    data["vendor_name"] = vendor.toStdString();
    std::string xml;
    try {
        xml = get_unified_voucher_xml(data, id.value_or(QString()).toStdString(),
                                      company.toStdString());
    } catch (const std::exception& e) {
        fail(stage, QStringLiteral("Tally Error"), what_of(e));
        return;
    }
    if (id) {
        if (in_flight().contains(*id)) {
            fail(stage, QStringLiteral("Tally Error"),
                 QStringLiteral("This invoice is already being pushed to Tally. Wait for that "
                                "push to finish."));
            return;
        }
        in_flight().insert(*id);
        try {
            shared_tally_cache().register_pending_vouchers(
                company_of(state->row.config), PushedVoucherKind::Invoice, source_hash, {*id});
            shared_tally_cache().mark_in_flight({*id});
        } catch (const std::exception& e) {
            qCDebug(lcPushActions).noquote()
                << QStringLiteral("Could not record invoice push state: %1").arg(what_of(e));
        }
    }
    auto* worker = new tally::VoucherPushWorker(host, port, QString::fromStdString(xml));
    auto answered = std::make_shared<bool>(false);
    // Recording belongs to the push, not to the row: it runs even when the row has gone.
    const auto record = [id](bool success, const QString& message) {
        if (!id)
            return;
        in_flight().remove(*id);
        try {
            if (success)
                shared_tally_cache().mark_completed({*id});
            else
                shared_tally_cache().mark_failed(*id, message.isEmpty() ? QStringLiteral("unknown")
                                                                        : message);
        } catch (const std::exception& e) {
            qCDebug(lcPushActions).noquote()
                << QStringLiteral("Could not record invoice push state: %1").arg(what_of(e));
        }
    };
    connect(worker, &tally::VoucherPushWorker::finished, worker,
            [record, answered](bool success, const QString& message) {
                *answered = true;
                record(success, message);
            });
    connect(worker, &tally::VoucherPushWorker::finished, this,
            [this, stage](bool success, const QString& message) {
                if (!live(stage))
                    return;
                if (!success) {
                    fail(stage, QStringLiteral("Tally Error"), message);
                    return;
                }
                if (screen_ == PushScreen::Results)
                    toast(QStringLiteral("Tally Success"), message, QStringLiteral("success"));
                finish(stage, {QStringLiteral("Pushed ✓"), false, true, 0});
            });
    connect(worker, &QThread::finished, worker, [record, answered] {
        if (!*answered)
            record(false, kEndedUnexpectedly);
    });
    connect(worker, &QThread::finished, this, [this, stage, answered] {
        if (!*answered)
            fail(stage, QStringLiteral("Tally Error"), kEndedUnexpectedly);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// ---- bank statement ----

void TallyPushActions::push_bank_statement(const PushRow& row, bool silent) {
    Stage stage;
    if (!begin(row, stage))
        return;
    RowState* state = live(stage);
    // A silent request counts on the file list only; on the results screen the dialog opens in any
    // case.
    state->silent = silent && screen_ == PushScreen::FileList;
    const SharedTallyConfig config = row.config;
    if (!config || config->host.trimmed().isEmpty() || config->port <= 0) {
        fail(stage, QStringLiteral("Tally Error"), kHostMissing);
        return;
    }
    const Json& fields = row.result.extracted_fields;
    if (!fields.is_object() || !fields.contains("transactions") ||
        !fields["transactions"].is_array() || fields["transactions"].empty()) {
        fail(stage, QStringLiteral("No transactions"),
             QStringLiteral("This bank statement has no extracted transactions to push."),
             QStringLiteral("warning"));
        return;
    }
    start_preflight(stage, true);
}

void TallyPushActions::_on_bank_preflight_ready(const Stage& stage, const QString& host, int port,
                                                const QString& company) {
    if (!live(stage))
        return;
    // The row is looked up inside the callback because hashing may have taken place in between.
    // The settings and transactions can be used without further checks, as push_bank_statement has
    // already verified them.
    with_source_hash(stage, [this, stage, host, port, company](const QString& hash) {
        RowState* state = live(stage);
        if (!state)
            return;
        if (state->silent) {
            _silent_bank_statement_push(stage, host, port, company, hash);
            return;
        }
        const TallyConfig& config = *state->row.config;
        const Json& fields = state->row.result.extracted_fields;
        BankDialogRequest request;
        request.transactions = fields["transactions"];
        request.bank_name_from_pdf =
            fields.contains("bank_name") ? json_text(fields["bank_name"]) : QString();
        request.source_file_hash = hash;
        request.host = host;
        request.port = port;
        request.company_name = company;
        request.default_counterparty = config.default_counterparty_ledger;
        request.default_cash_ledger = config.default_cash_ledger;
        request.bank_ledgers_map = config.bank_ledgers;
        request.parent = window();
        open_bank_dialog(stage, std::move(request));
    });
}

// Returns while the dialog is still open; the row is finished later by the callback. An empty
// dialog function, a null dialog and an exception each end the push at once, so the button is not
// left disabled.
void TallyPushActions::open_bank_dialog(const Stage& stage, BankDialogRequest request) {
    if (!bank_dialog_) {
        fail(stage, QStringLiteral("Tally Error"),
             QStringLiteral("The bank-statement push dialog is not in this build."));
        return;
    }
    try {
        set_text(stage.key, QStringLiteral("Pushing…"), false);
        QDialog* dialog = bank_dialog_(request, [this, guard = QPointer<TallyPushActions>(this),
                                                 stage](BankDialogOutcome outcome) {
            // The dialog can outlive this object. The guard must be tested first, since live
            // already uses the object.
            if (!guard || !live(stage))
                return;
            // 5 completed and 0 failed gives "Pushed 5 ✓" and a disabled button. 5 and 2 gives "5
            // pushed, 2 failed" and an enabled one for another try. With none completed the plain
            // button returns.
            if (outcome.completed > 0 && outcome.failed == 0)
                finish(stage,
                       {QStringLiteral("Pushed %1 ✓").arg(outcome.completed), false, true, 0});
            else if (outcome.completed > 0)
                finish(stage, {QStringLiteral("%1 pushed, %2 failed")
                                   .arg(outcome.completed)
                                   .arg(outcome.failed),
                               true, false, 0});
            else
                reset(stage);
        });
        if (!dialog)
            reset(stage);
    } catch (const std::exception& e) {
        qCCritical(lcPushActions).noquote()
            << QStringLiteral("Error opening bank statement dialog: %1").arg(what_of(e));
        fail(stage, QStringLiteral("Tally Error"), what_of(e));
    }
}

// Builds the plan without asking the user, then hands it to a worker. A missing bank ledger stops
// the whole push, while a transaction that cannot be assigned is merely left out: of 10 lines with
// 2 unresolved, the button starts at "Pushing 0/8…".
void TallyPushActions::_silent_bank_statement_push(const Stage& stage, const QString& host,
                                                   int port, const QString& company,
                                                   const QString& source_hash) {
    RowState* state = live(stage);
    const TallyConfig& config = *state->row.config;
    const Json& fields = state->row.result.extracted_fields;
    const QString bank_name =
        fields.contains("bank_name") ? json_text(fields["bank_name"]) : QString();
    QList<tally::PushPlanItem> items;
    std::shared_ptr<TallyCache> cache;
    QString bank_ledger;
    try {
        cache = std::make_shared<TallyCache>();
        const StorageManager storage;
        // The bank's name must match a key of the configured map exactly. An unmapped bank gives
        // an empty ledger, and a mapped one must also exist in the snapshot; both cases are
        // reported as missing below.
        bank_ledger = config.bank_ledgers.value(bank_name);
        const LedgerSnapshot snapshot = cache->snapshot_ledgers(company);
        if (snapshot.ledgers.empty()) {
            fail(stage, QStringLiteral("Tally cache empty"),
                 QStringLiteral("No ledgers cached. Open Settings → Refresh ledgers, then try "
                                "again."),
                 QStringLiteral("warning"));
            return;
        }
        if (bank_ledger.isEmpty() || !snapshot.has(bank_ledger)) {
            fail(stage, QStringLiteral("Tally — bank ledger missing"),
                 QStringLiteral("No Tally bank ledger for '%1'. Click 'Push to Tally' on the row "
                                "to pick or create one.")
                     .arg(bank_name),
                 QStringLiteral("warning"));
            return;
        }
        // The configured cash ledger has priority; the search by group is a fallback for when none
        // is set.
        const QString cash = config.default_cash_ledger.isEmpty()
                                 ? _auto_detect_cash_ledger(snapshot)
                                 : config.default_cash_ledger;
        LedgerMatcher matcher(snapshot, 75);
        for (const Json& tx : fields["transactions"]) {
            if (!tx.is_object())
                continue;
            const QString description =
                tx.contains("description") ? json_text(tx["description"]) : QString();
            const Json amount = tx.contains("amount") ? tx["amount"] : Json(0);
            // A missing amount counts as 0 for choosing the type, but goes into the plan as null,
            // so the worker can tell it from a real zero.
            const BankVoucherType type = classify_voucher_type(description, amount);
            QString counter;
            // A contra line books against cash, so the payee is not looked up. Without a cash
            // ledger the line is skipped.
            if (type == BankVoucherType::Contra) {
                if (cash.isEmpty())
                    continue;
                counter = cash;
            } else {
                const QString token = extract_payee_token(description);
                if (!token.isEmpty()) {
                    // The order is a stored mapping for the payee, then the matcher, then the
                    // default ledger. Each step runs only if the one before gave nothing, so a
                    // stored name that is absent from the snapshot is not replaced by the default:
                    // the check below drops the line.
                    counter = storage.lookup_ledger_mapping(token).value_or(QString());
                    if (counter.isEmpty()) {
                        if (const auto match = matcher.match(token))
                            counter = match->name;
                    }
                }
                if (counter.isEmpty())
                    counter = config.default_counterparty_ledger;
                if (counter.isEmpty() || !snapshot.has(counter))
                    continue;
            }
            tally::PushPlanItem item;
            item.date = tx.contains("date") ? json_text(tx["date"]) : QString();
            item.amount = tx.contains("amount") ? tx["amount"] : Json();
            item.balance = tx.contains("balance") ? tx["balance"] : Json();
            item.description = description;
            item.counterparty_ledger = counter;
            item.voucher_type = to_text(type);
            items.append(std::move(item));
        }
    } catch (const std::exception& e) {
        fail(stage, QStringLiteral("Tally Error"), what_of(e));
        return;
    }
    // An empty plan is reported here instead of starting a worker with nothing to do.
    if (items.isEmpty()) {
        fail(stage, QStringLiteral("Tally auto-push"),
             QStringLiteral("Could not resolve any transactions. Open the dialog manually."),
             QStringLiteral("warning"));
        return;
    }

    set_text(stage.key, QStringLiteral("Pushing %1/%2…").arg(0).arg(items.size()), false);
    // The worker gets the plan by value, and the same cache object the ledgers were read from; the
    // shared pointer keeps that cache alive after this method returns.
    auto* worker = new tally::BankStatementPushWorker(
        {host, port, company, bank_ledger, source_hash, items, cache}, nullptr);
    // Set by the error and summary callbacks, so the thread's finished signal reports a failure
    // only when neither arrived.
    auto ended = std::make_shared<bool>(false);
    connect(worker, &tally::BankStatementPushWorker::progress, this,
            [this, stage](int done, int total) {
                if (live(stage))
                    set_text(stage.key, QStringLiteral("Pushing %1/%2…").arg(done).arg(total),
                             false);
            });
    connect(worker, &tally::BankStatementPushWorker::error_occurred, this,
            [this, stage, ended](const QString& message) {
                *ended = true;
                fail(stage, QStringLiteral("Tally Error"), message);
            });
    connect(worker, &tally::BankStatementPushWorker::finished_with_summary, this,
            [this, stage, ended](const tally::PushSummary& summary) {
                *ended = true;
                // The flag is set ahead of this check, and a result for a row that is gone shows
                // no toast.
                if (!live(stage))
                    return;
                const int completed = summary.completed;
                const int failed = summary.failed;
                if (completed > 0) {
                    QString text = QStringLiteral("%1 voucher(s) pushed").arg(completed);
                    if (failed > 0)
                        text += QStringLiteral(", %1 failed").arg(failed);
                    toast(QStringLiteral("Tally auto-push"), text,
                          failed > 0 ? QStringLiteral("warning") : QStringLiteral("success"));
                }
                // 8 and 0 gives "Pushed 8 ✓" with the button disabled; 6 and 2 gives "6 ok, 2
                // fail". With none completed there is no toast, only the button text, and in both
                // of these cases the button stays enabled for another try.
                if (completed > 0 && failed == 0)
                    finish(stage, {QStringLiteral("Pushed %1 ✓").arg(completed), false, true, 0});
                else if (completed > 0)
                    finish(stage, {QStringLiteral("%1 ok, %2 fail").arg(completed).arg(failed),
                                   true, false, 0});
                else
                    finish(stage, {QStringLiteral("Push failed — review"), true, false, 0});
            });
    connect(worker, &QThread::finished, this, [this, stage, ended] {
        if (!*ended)
            fail(stage, QStringLiteral("Tally Error"), kEndedUnexpectedly);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

} // namespace scrivara
