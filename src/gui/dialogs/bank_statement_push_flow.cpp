// The push of the bank-statement push dialog: the ledger checks, the plan, the worker and its
// progress page, and the dialog's end states.

#include "core/storage_manager.h"
#include "gui/dialog_service.h"
#include "gui/dialogs/bank_statement_push_dialog.h"
#include "gui/dialogs/ledger_picker_dialog.h"
#include "gui/theme_manager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

// Carries a push from the reviewed rows to a settled outcome. The click handler runs a chain of
// checks that may open pickers and alter rows_, builds a plan from the rows, asks for
// confirmation, and only then switches to the progress page and starts a worker thread. Backing
// out before that point leaves the dialog in Review with Push usable again. From then on the
// worker's signals drive the page, and the first end report settles summary_, stage_ and the
// button. stage_ decides what the Cancel button, Escape and the window's close button do, so it
// has to change together with the button's text.
Q_LOGGING_CATEGORY(lcPushDialog, "scrivara.gui.dialogs.bank_statement_push_dialog")

namespace scrivara {

namespace {

// Gives an empty string for a transaction that is not a map, and for an absent or null key. Text
// comes back as it is; a value of another kind is rendered as JSON text, so a numeric field still
// yields something readable.
QString text_of(const Json& tx, const char* key) {
    if (!tx.is_object())
        return {};
    const auto it = tx.find(key);
    if (it == tx.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(to_json_text(*it));
}

// Unlike text_of, keeps the value's JSON kind, so an amount held as a number stays a number and
// one held as text stays text. Absent keys and non-map transactions give null.
Json value_of(const Json& tx, const char* key) {
    if (!tx.is_object())
        return nullptr;
    const auto it = tx.find(key);
    return it == tx.end() ? Json(nullptr) : *it;
}

} // namespace

QWidget* BankStatementPushDialog::_build_progress_view() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    progress_label_ = new QLabel(QStringLiteral("Preparing push…"), page);
    // Plain text keeps Qt from guessing at rich text and interpreting markup in whatever the label
    // is given later.
    progress_label_->setTextFormat(Qt::PlainText);
    layout->addWidget(progress_label_);

    progress_bar_ = new QProgressBar(page);
    progress_bar_->setFormat(QStringLiteral("%p%"));
    progress_bar_->setTextVisible(true);
    progress_bar_->setMinimumHeight(28);
    // A range of 0 to 0 would make Qt show a busy indicator; 0 to 1 with value 0 shows a plain 0%
    // until the real total is known.
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(0);
    const QPalette pal = palette();
    progress_bar_->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: 1px solid %2; border-radius: 6px; "
                       "text-align: center; color: %3; font-weight: 600; font-size: 12px; }"
                       "QProgressBar::chunk { background: %4; border-radius: 5px; }")
            .arg(pal.color(QPalette::AlternateBase).name(), pal.color(QPalette::Mid).name(),
                 pal.color(QPalette::Text).name(), ThemeManager::color(QStringLiteral("ACCENT"))));
    layout->addWidget(progress_bar_);

    log_ = new QPlainTextEdit(page);
    log_->setReadOnly(true);
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(log_, 1);
    return page;
}

// Runs the whole flow inside the click. The conditions are checked here as well as through the
// button's state because the method is public and can be called without a click. Push stays
// disabled and in_push_flow_ stays set while pickers and questions are open, so a second flow
// cannot begin inside the first.
void BankStatementPushDialog::_on_push_clicked() {
    if (!push_->isEnabled() || stage_ != Stage::Review || resolve_worker_ || in_push_flow_)
        return;
    push_->setEnabled(false);
    in_push_flow_ = true;
    try {
        _push_flow();
    } catch (const std::exception& error) {
        // A cache read failing between the pickers: nothing has been sent.
        qCWarning(lcPushDialog).noquote() << "Push not started:" << error.what();
        in_push_flow_ = false;
        dialog_service().critical(this, QStringLiteral("Push failed"),
                                  QString::fromUtf8(error.what()));
        _give_up();
    }
    in_push_flow_ = false;
}

// Common exit for a flow that ends before the worker starts. Push comes back only in Review and
// only when no resolution is running, since pushing has to wait for the matching.
void BankStatementPushDialog::_give_up() {
    in_push_flow_ = false;
    if (stage_ == Stage::Review)
        push_->setEnabled(!resolve_worker_);
}

// The order matters: the bank ledger is settled first, then the counter-parties, whose check may
// rewrite or blank rows, and only then is the plan built from the rows as they now stand. Each
// early return goes through _give_up, and nothing is sent before the final question is answered
// with yes.
void BankStatementPushDialog::_push_flow() {
    QString bank_ledger = bank_box_->currentText().trimmed();
    // A typed name that Tally's ledger list does not hold is treated like an empty one: both lead
    // to the picker. The picker is offered the typed text if there is some, otherwise the name
    // extracted from the statement.
    if (bank_ledger.isEmpty() || !_snapshot().has(bank_ledger)) {
        const QString bank = options_.bank_name_from_pdf.isEmpty()
                                 ? QStringLiteral("this statement")
                                 : options_.bank_name_from_pdf;
        const QString suggested =
            bank_ledger.isEmpty() ? options_.bank_name_from_pdf : bank_box_->currentText();
        const QString chosen = _open_ledger_picker(
            QStringLiteral("Pick or create a Tally bank ledger for '%1'.").arg(bank), suggested,
            QStringLiteral("Bank"), QStringLiteral("Bank Accounts"));
        if (chosen.isEmpty())
            return _give_up();
        bank_ledger = chosen;
        bank_box_->setCurrentText(chosen);
    }

    // Read once, so the counter-party check and the plan loop below act on the same answer.
    const bool skip = skip_unmapped_->isChecked();
    if (!_validate_counterparties(_snapshot(), skip))
        return _give_up();

    QList<tally::PushPlanItem> plan;
    for (const ResolvedRow& row : rows_) {
        // Can also catch rows that the check above has just blanked because their picker was
        // dismissed. With skipping on they are left out of the plan; with it off, a single blank
        // row stops the whole push.
        if (row.counterparty_ledger.trimmed().isEmpty()) {
            if (skip)
                continue;
            dialog_service().warning(
                this, QStringLiteral("Unmapped rows present"),
                QStringLiteral("Some rows have no counter-party. Either tick 'Skip unmapped "
                               "rows', or fill in the missing counter-parties. Tally will reject "
                               "vouchers without a counter-party."));
            return _give_up();
        }
        tally::PushPlanItem item;
        item.date = text_of(row.tx, "date");
        // Amount and balance go on as raw JSON, not as the review table's padded text, and are
        // null when the statement has none.
        item.amount = value_of(row.tx, "amount");
        item.balance = value_of(row.tx, "balance");
        item.description = text_of(row.tx, "description");
        item.counterparty_ledger = row.counterparty_ledger;
        item.voucher_type = row.voucher_type;
        plan.append(std::move(item));
    }
    // Reached when there are no rows, or when skipping is on and every row is blank.
    if (plan.isEmpty()) {
        dialog_service().information(
            this, QStringLiteral("Nothing to push"),
            QStringLiteral("No transactions have a counter-party assigned. Add mappings or pick a "
                           "default counter-party in Settings."));
        return _give_up();
    }
    // The count is substituted before the company name, so a percent sequence inside the name is
    // not taken for a placeholder.
    const bool proceed = dialog_service().ask_yes_no(
        this, QStringLiteral("Push to Tally?"),
        QStringLiteral("About to push %1 voucher(s) to Tally (%2).\n\nThis is reversible inside "
                       "Tally itself; deduplication prevents double-pushes.\n\nProceed?")
            .arg(plan.size())
            .arg(options_.company_name),
        true);
    if (!proceed)
        return _give_up();

    // Done before the worker starts, so the stage and the bar's range are ready for its first
    // report. It also has to precede the move, which takes the plan whose size is used here.
    _switch_to_progress(static_cast<int>(plan.size()));
    _start_worker(bank_ledger, std::move(plan));
}

// Runs the picker on a snapshot taken anew for each call. Any result other than Accepted gives an
// empty string, which callers read as no choice made.
QString BankStatementPushDialog::_open_ledger_picker(const QString& prompt,
                                                     const QString& suggested_name,
                                                     const QString& group_filter,
                                                     const QString& suggested_parent_group) {
    LedgerPickerOptions picker_options;
    picker_options.snapshot = _snapshot();
    picker_options.host = options_.host;
    picker_options.port = options_.port;
    picker_options.company_name = options_.company_name;
    picker_options.cache = options_.tally_cache;
    picker_options.prompt = prompt;
    picker_options.suggested_name = suggested_name;
    picker_options.group_filter = group_filter;
    picker_options.suggested_parent_group = suggested_parent_group;
    LedgerPickerDialog picker(std::move(picker_options), this);
    if (run_ledger_picker(picker) != QDialog::Accepted)
        return {};
    return picker.chosen_name();
}

// Asks once for each distinct ledger name the snapshot lacks, then applies the answers to all rows
// using that name. With rows "Acme", "acme" and "Beta" where only "Beta" is known, one picker
// opens for "Acme"; choosing "Acme Ltd" changes both rows. Returns false when a picker is
// dismissed and skipping is off.
bool BankStatementPushDialog::_validate_counterparties(const LedgerSnapshot& snapshot,
                                                       bool skip_unmapped) {
    QStringList names;
    QSet<QString> seen;
    for (const ResolvedRow& row : rows_) {
        const QString name = row.counterparty_ledger.trimmed();
        if (name.isEmpty())
            continue;
        // Names differing only in case or outer spaces count as one; the first spelling met is the
        // one shown to the user.
        const QString key = name.toLower();
        if (!seen.contains(key)) {
            seen.insert(key);
            names << name;
        }
    }
    QStringList missing;
    for (const QString& name : names)
        if (!snapshot.has(name))
            missing << name;
    if (missing.isEmpty())
        return true;

    QHash<QString, QString> replacement;
    for (const QString& name : missing) {
        const QString chosen = _open_ledger_picker(
            QStringLiteral("'%1' is not in Tally. Pick an existing ledger or create a new one.")
                .arg(name),
            name, QString(), QStringLiteral("Sundry Creditors"));
        // With skipping off, a dismissed picker ends the check before any row has been touched, so
        // answers given to earlier pickers are not applied. With skipping on, the empty answer is
        // kept and blanks the rows below.
        if (chosen.isEmpty() && !skip_unmapped)
            return false;
        replacement.insert(name.toLower(), chosen);
    }
    for (ResolvedRow& row : rows_) {
        // Blank rows were never collected, so their empty key finds nothing and they stay as they
        // are.
        const auto it = replacement.constFind(row.counterparty_ledger.trimmed().toLower());
        if (it == replacement.constEnd())
            continue;
        row.counterparty_ledger = *it;
        // A picked ledger counts as a hand choice, which also makes the row eligible for
        // _persist_user_mappings. The old score described the replaced name and is dropped.
        row.match_source = it->isEmpty() ? MatchSource::Unmapped : MatchSource::Manual;
        row.match_score.reset();
    }
    _populate_table();
    _update_stats();
    return true;
}

// The total is at least 1, because an empty plan has already ended the flow, so the bar never
// falls into its busy state. The controls that shape a push are locked, and Cancel becomes Stop in
// step with the stage.
void BankStatementPushDialog::_switch_to_progress(int total) {
    stage_ = Stage::Pushing;
    stack_->setCurrentIndex(1);
    progress_bar_->setRange(0, total);
    progress_bar_->setValue(0);
    progress_label_->setText(QStringLiteral("Pushing 0 / %1…").arg(total));
    log_->clear();
    push_->hide();
    reresolve_->setEnabled(false);
    skip_unmapped_->setEnabled(false);
    bank_box_->setEnabled(false);
    default_box_->setEnabled(false);
    cancel_->setText(QStringLiteral("Stop"));
}

void BankStatementPushDialog::_start_worker(const QString& bank_ledger,
                                            QList<tally::PushPlanItem> plan) {
    tally::BankStatementPush push;
    push.host = options_.host;
    push.port = options_.port;
    push.company_name = options_.company_name;
    push.bank_ledger = bank_ledger;
    push.source_file_hash = options_.source_file_hash;
    push.transactions = std::move(plan);
    push.cache = options_.tally_cache;

    // Unparented: it deletes itself once its thread has ended, whatever became of the dialog.
    auto* worker = new tally::BankStatementPushWorker(std::move(push));
    push_worker_ = worker;
    push_ended_ = false;
    // The captured pointer is only compared, never dereferenced, so this stays valid after the
    // worker has been deleted. Signals still queued from an earlier worker fail the comparison and
    // are dropped.
    const auto latest = [this, worker] { return worker == push_worker_; };
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &tally::BankStatementPushWorker::progress, this,
            [this, latest](int done, int total) {
                if (latest())
                    _on_worker_progress(done, total);
            });
    connect(worker, &tally::BankStatementPushWorker::voucher_completed, this,
            [this, latest](const QString& id) {
                if (latest())
                    _on_voucher_completed(id);
            });
    connect(worker, &tally::BankStatementPushWorker::voucher_failed, this,
            [this, latest](const QString& id, const QString& detail) {
                if (latest())
                    _on_voucher_failed(id, detail);
            });
    connect(worker, &tally::BankStatementPushWorker::finished_with_summary, this,
            [this, latest](const tally::PushSummary& summary) {
                if (latest())
                    _on_worker_finished(summary);
            });
    connect(worker, &tally::BankStatementPushWorker::error_occurred, this,
            [this, latest](const QString& message) {
                if (latest())
                    _on_worker_fatal(message);
            });
    // Queued after the worker's own signals, so an end signal has been handled by then.
    connect(worker, &QThread::finished, this, [this, latest] {
        if (latest())
            _on_worker_thread_ended();
    });
    // Started last, when push_worker_ is set and all handlers are connected, so no early report is
    // lost.
    worker->start();
}

// With a plan of 10, a report of 3 moves the bar to 30%.
void BankStatementPushDialog::_on_worker_progress(int done, int total) {
    progress_bar_->setValue(done);
    progress_label_->setText(QStringLiteral("Pushing %1 / %2…").arg(done).arg(total));
}

void BankStatementPushDialog::_on_voucher_completed(const QString& voucher_id) {
    log_->appendPlainText(QStringLiteral("✓ ") + voucher_id);
}

void BankStatementPushDialog::_on_voucher_failed(const QString& voucher_id, const QString& detail) {
    // Both texts are substituted in one pass, so a "%1" or "%2" inside the voucher id is left as
    // it is.
    log_->appendPlainText(QStringLiteral("✗ %1  —  %2").arg(voucher_id, detail));
}

// Settles a push that ran to its end or was stopped. push_ended_ lets only the first end report
// count. The signal goes out last, so a listener reading summary() or stage() sees the final
// values.
void BankStatementPushDialog::_on_worker_finished(const tally::PushSummary& summary) {
    if (push_ended_)
        return;
    push_ended_ = true;
    summary_ = BankPushDialogSummary{summary.completed, summary.failed, summary.skipped,
                                     summary.stopped, std::nullopt};
    const QString verb = summary.stopped.value_or(false) ? QStringLiteral("Stopped after")
                                                         : QStringLiteral("Finished");
    progress_label_->setText(QStringLiteral("%1: %2 pushed, %3 failed, %4 already-pushed")
                                 .arg(verb)
                                 .arg(summary.completed)
                                 .arg(summary.failed)
                                 .arg(summary.skipped));
    _persist_user_mappings();
    stage_ = Stage::Done;
    cancel_->setText(QStringLiteral("Close"));
    cancel_->setEnabled(true);
    emit push_ended();
}

// Settles a push that failed as a whole: zero counts plus the message. The flag, stage and button
// are set before the message box opens, so a thread-end signal handled while the box is up finds
// the push already settled and reports nothing more.
void BankStatementPushDialog::_on_worker_fatal(const QString& message) {
    if (push_ended_)
        return;
    push_ended_ = true;
    summary_ = BankPushDialogSummary{0, 0, 0, std::nullopt, message};
    stage_ = Stage::Failed;
    cancel_->setText(QStringLiteral("Close"));
    cancel_->setEnabled(true);
    dialog_service().critical(this, QStringLiteral("Push failed"), message);
    emit push_ended();
}

// Safety net for a thread that ends with neither a summary nor an error. Without it the stage
// would stay Pushing, and closing the dialog would only ask for a stop again and again.
void BankStatementPushDialog::_on_worker_thread_ended() {
    if (!push_ended_) {
        qCWarning(lcPushDialog) << "Bank push worker ended without reporting an outcome";
        _on_worker_fatal(QStringLiteral("Push ended unexpectedly"));
    }
}

// Asks the worker to stop and leaves the stage at Pushing; the end handlers later turn the button
// into Close and enable it. Escape can still reach this while the button is disabled, so a
// repeated request is ignored.
void BankStatementPushDialog::_request_stop() {
    if (!push_worker_ || push_worker_->is_stop_requested())
        return;
    push_worker_->stop();
    cancel_->setEnabled(false);
    progress_label_->setText(QStringLiteral("Stopping after current voucher…"));
}

void BankStatementPushDialog::_on_cancel_clicked() {
    switch (stage_) {
    case Stage::Review:
        // The base class is named explicitly because this class's own reject() calls back into
        // this method and would recurse without end.
        QDialog::reject();
        break;
    case Stage::Pushing:
        _request_stop();
        break;
    case Stage::Done:
        // A push that ended with a summary closes as accepted, even if it was stopped or some
        // vouchers failed; the details are in summary().
        accept();
        break;
    case Stage::Failed:
        QDialog::reject();
        break;
    }
}

void BankStatementPushDialog::reject() {
    // Escape and the window's close button (QDialog's close event calls reject) end the dialog
    // as its button would, except that a running push is only asked to stop: the dialog stays
    // until the worker has ended.
    _on_cancel_clicked();
}

// Passes payee token and ledger pairs to the storage manager so they can be remembered. Only
// hand-picked, matched and remembered rows contribute; a row with any other source, or without a
// token or ledger, is left out. Two rows sharing a token give two pairs, in row order. Failures
// are only logged, so they do not disturb the outcome of a push that has already ended.
void BankStatementPushDialog::_persist_user_mappings() {
    if (!options_.storage_manager)
        return;
    std::vector<std::pair<QString, QString>> mappings;
    for (const ResolvedRow& row : rows_) {
        const bool teaches = row.match_source == MatchSource::Manual ||
                             row.match_source == MatchSource::Matched ||
                             row.match_source == MatchSource::Memory;
        if (teaches && !row.counterparty_ledger.isEmpty() && !row.token.isEmpty())
            mappings.emplace_back(row.token, row.counterparty_ledger);
    }
    try {
        options_.storage_manager->record_ledger_mappings(
            mappings, [](const QString& token, const QString& error) {
                qCWarning(lcPushDialog).noquote().nospace()
                    << "Could not persist mapping '" << token << "': " << error;
            });
    } catch (const std::exception& error) {
        qCWarning(lcPushDialog).noquote()
            << "Could not persist the learned mappings:" << error.what();
    }
}

} // namespace scrivara
