/*
 * Shows one table row per protected file and, on a click of the unlock button, walks the rows from
 * top to bottom, decrypting on a background thread one file at a time. The click handler resets
 * the counters, process_next() starts a worker for the next row that has a password, and
 * _on_decrypted() records the outcome and calls process_next() again until no row is left.
 * current_row_ ties a worker's answer to its row, so two workers must not run at once. A wrong
 * password keeps the dialog open for another click, while unlocked and skipped rows are final.
 */
#include "gui/dialogs/password_prompt_dialog.h"

#include "gui/plain_text.h"
#include "gui/theme_manager.h"
#include "utils/decryption.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace scrivara {
namespace {

constexpr int kFileColumn = 0;
constexpr int kPasswordColumn = 1;
constexpr int kStatusColumn = 2;

} // namespace

DecryptionWorker::DecryptionWorker(QString path, QString password, QString tmp_dir,
                                   QSet<QString> taken_names)
    : path_(std::move(path)), password_(std::move(password)), tmp_dir_(std::move(tmp_dir)),
      taken_names_(std::move(taken_names)) {
    // The worker has no parent, so this connection is what frees it. The thread object belongs to
    // the thread that created it, so the deletion happens in that thread's event loop.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void DecryptionWorker::run() {
    // decrypt_to_copy never throws and logs its own failures, without the password.
    const DecryptionResult result = decrypt_to_copy(path_, password_, tmp_dir_, taken_names_);
    // The attempt is over, so the password need not stay in this object until it is deleted.
    password_.clear();
    // A running decryption is not interrupted; the flag is looked at once it has ended. Nobody
    // will collect an abandoned copy, so it is removed and no signal is sent.
    if (abandoned_) {
        if (result.ok)
            QFile::remove(result.copy_path);
        return;
    }
    // An empty path stands for failure. The signal is emitted on the worker's thread and reaches
    // the dialog queued, in the GUI thread.
    emit decrypted(result.ok ? result.copy_path : QString());
}

PasswordPromptDialog::PasswordPromptDialog(const QStringList& protected_files, QString tmp_dir,
                                           QWidget* parent)
    : QDialog(parent), tmp_dir_(std::move(tmp_dir)) {
    setWindowTitle(QStringLiteral("Unlock Protected Files (%1)").arg(protected_files.size()));
    setModal(true);
    setMinimumSize(720, 420);

    auto* root = new QVBoxLayout(this);
    root->setSpacing(ThemeManager::SPACING_MD);

    auto* intro = new QLabel(
        QStringLiteral("These files are password-protected. Enter a password to unlock each file, "
                       "or leave a row blank to skip that file. The rest of your batch will "
                       "continue normally."),
        this);
    intro->setWordWrap(true);
    root->addWidget(intro);

    auto* common_row = new QHBoxLayout;
    common_row->addWidget(new QLabel(QStringLiteral("Same password for all:"), this));
    common_ = new QLineEdit(this);
    common_->setEchoMode(QLineEdit::Password);
    common_->setPlaceholderText(QStringLiteral("Optional — fills empty rows below"));
    common_row->addWidget(common_, 1);
    apply_ = new QPushButton(QStringLiteral("Apply to all"), this);
    // Push buttons in a dialog are auto-default. Turning that off here, on Show and on Cancel
    // leaves Enter to the unlock button.
    apply_->setAutoDefault(false);
    common_row->addWidget(apply_);
    root->addLayout(common_row);

    table_ = new QTableWidget(static_cast<int>(protected_files.size()), 3, this);
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("File"), QStringLiteral("Password"), QStringLiteral("Status")});
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setDefaultSectionSize(42);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setFocusPolicy(Qt::NoFocus);
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(kFileColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(kPasswordColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(kStatusColumn, QHeaderView::ResizeToContents);

    rows_.reserve(protected_files.size());
    for (int i = 0; i < protected_files.size(); ++i) {
        Row row;
        row.path = protected_files.at(i);

        auto* name = new QTableWidgetItem(QFileInfo(row.path).fileName());
        name->setFlags(name->flags() & ~Qt::ItemIsEditable);
        // The cell shows the bare file name, so the full path in the tooltip tells apart files of
        // the same name from different folders.
        name->setToolTip(plain_tooltip(row.path));
        name->setData(Qt::UserRole, row.path);
        table_->setItem(i, kFileColumn, name);

        auto* cell = new QWidget(table_);
        // The table's face shows through the cell; "Show" keeps its fixed width readable.
        cell->setObjectName(QStringLiteral("passwordCell"));
        cell->setStyleSheet(QStringLiteral("QWidget#passwordCell { background: transparent; }"
                                           "QPushButton { padding: 3px 4px; }"));
        auto* cell_layout = new QHBoxLayout(cell);
        cell_layout->setContentsMargins(6, 2, 6, 2);
        cell_layout->setSpacing(6);
        row.field = new QLineEdit(cell);
        row.field->setEchoMode(QLineEdit::Password);
        row.field->setPlaceholderText(QStringLiteral("Leave empty to skip"));
        cell_layout->addWidget(row.field, 1);
        row.show = new QPushButton(QStringLiteral("Show"), cell);
        row.show->setFixedWidth(56);
        row.show->setAutoDefault(false);
        cell_layout->addWidget(row.show);
        table_->setCellWidget(i, kPasswordColumn, cell);

        // The lambda takes copies of the two pointers because `row` is a local of this loop pass.
        QLineEdit* field = row.field;
        QPushButton* show = row.show;
        connect(show, &QPushButton::clicked, this, [field, show] {
            const bool masked = field->echoMode() == QLineEdit::Password;
            field->setEchoMode(masked ? QLineEdit::Normal : QLineEdit::Password);
            show->setText(masked ? QStringLiteral("Hide") : QStringLiteral("Show"));
        });

        auto* status = new QTableWidgetItem;
        status->setFlags(status->flags() & ~Qt::ItemIsEditable);
        table_->setItem(i, kStatusColumn, status);
        // The row must be in rows_ and its status item in the table before set_row_state(), which
        // looks up both by index.
        rows_.append(row);
        set_row_state(i, RowState::Pending);
    }
    root->addWidget(table_, 1);

    status_ = ThemeManager::make_muted_label(QString(), this);
    // The line shows file names, which must not be read as markup.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    root->addWidget(status_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    // The doubled ampersand shows as a single one; alone it would mark a keyboard shortcut.
    unlock_ = new QPushButton(QStringLiteral("Unlock && Continue"), this);
    unlock_->setObjectName(QStringLiteral("primaryBtn"));
    unlock_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(unlock_);
    root->addLayout(buttons);

    connect(apply_, &QPushButton::clicked, this, &PasswordPromptDialog::_apply_to_all);
    connect(cancel_, &QPushButton::clicked, this, &PasswordPromptDialog::reject);
    connect(unlock_, &QPushButton::clicked, this, &PasswordPromptDialog::_unlock_and_continue);

    // With no files there is no first row to focus; a click on unlock then accepts at once with
    // empty results.
    if (!rows_.isEmpty())
        rows_.first().field->setFocus();
}

PasswordPromptDialog::~PasswordPromptDialog() {
    detach_worker();
}

QString PasswordPromptDialog::status_text(int row) const {
    return table_->item(row, kStatusColumn)->text();
}

// Sets the state and its display together. The font starts from the table's own each time, so the
// bold of a Wrong row does not linger when that row is later skipped.
void PasswordPromptDialog::set_row_state(int row, RowState state) {
    rows_[row].state = state;
    QTableWidgetItem* item = table_->item(row, kStatusColumn);
    QFont font = table_->font();
    switch (state) {
    case RowState::Pending:
        item->setText(QStringLiteral("Pending"));
        // An empty variant removes the colour override, so the text falls back to the table's
        // normal colour.
        item->setData(Qt::ForegroundRole, QVariant());
        break;
    case RowState::Skipped:
        item->setText(QStringLiteral("Skipped"));
        item->setForeground(ThemeManager::qcolor(QStringLiteral("TEXT_SECONDARY")));
        break;
    case RowState::Unlocked:
        item->setText(QStringLiteral("Unlocked ✓"));
        item->setForeground(ThemeManager::qcolor(QStringLiteral("SUCCESS")));
        font.setBold(true);
        break;
    case RowState::Wrong:
        item->setText(QStringLiteral("Wrong password"));
        item->setForeground(ThemeManager::qcolor(QStringLiteral("ERROR")));
        font.setBold(true);
        break;
    }
    item->setFont(font);
}

// Fills only rows that are still open and empty: a password already typed stays, and unlocked or
// skipped rows are passed over because their fields are disabled.
void PasswordPromptDialog::_apply_to_all() {
    const QString password = common_->text();
    if (password.isEmpty() || busy_)
        return;
    for (const Row& row : std::as_const(rows_)) {
        if (row.field->isEnabled() && row.field->text().isEmpty())
            row.field->setText(password);
    }
}

// Cancel is left enabled so that a running click can be broken off. Fields turn read-only rather
// than disabled, since a disabled field marks a row as settled.
void PasswordPromptDialog::set_busy(bool busy) {
    busy_ = busy;
    unlock_->setEnabled(!busy);
    apply_->setEnabled(!busy);
    common_->setEnabled(!busy);
    // Rows still to be tried keep their text visible but cannot change mid-click: each row's
    // password is read when its turn comes.
    for (const Row& row : std::as_const(rows_))
        row.field->setReadOnly(busy);
}

void PasswordPromptDialog::_unlock_and_continue() {
    if (busy_)
        return;
    any_wrong_ = false;
    click_done_ = 0;
    click_total_ = 0;
    // Counts with the same conditions process_next() uses, so "2 of 3" adds up. With passwords in
    // three of four new rows the total is 3; if one proves wrong, the next click counts 1, or 0 if
    // that row is left blank, which skips it and lets the dialog accept.
    for (const Row& row : std::as_const(rows_)) {
        if ((row.state == RowState::Pending || row.state == RowState::Wrong) &&
            !row.field->text().isEmpty())
            ++click_total_;
    }
    current_row_ = -1;
    set_busy(true);
    process_next();
}

// Resumes after current_row_, which is -1 at the start of a click, so row 0 comes first. Blank
// rows are settled within the loop; the first row with a password starts a worker and returns,
// leaving the rest to _on_decrypted().
void PasswordPromptDialog::process_next() {
    for (int i = current_row_ + 1; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        if (row.state == RowState::Unlocked || row.state == RowState::Skipped)
            continue;
        if (row.field->text().isEmpty()) {
            results_.skipped.append(row.path);
            set_row_state(i, RowState::Skipped);
            row.field->setEnabled(false);
            continue;
        }
        current_row_ = i;
        ++attempts_;
        status_->setText(QStringLiteral("Unlocking %1 (%2 of %3)…")
                             .arg(QFileInfo(row.path).fileName())
                             .arg(click_done_ + 1)
                             .arg(click_total_));
        // The worker gets its own copy of the taken names. As files run one after another, it
        // already includes the names of the copies made before.
        auto* worker = new DecryptionWorker(row.path, row.field->text(), tmp_dir_, taken_names_);
        worker_ = worker;
        connect(worker, &DecryptionWorker::decrypted, this, &PasswordPromptDialog::_on_decrypted);
        worker->start();
        return;
    }
    finish_click();
}

// Runs in the GUI thread. The worker is only forgotten here, not deleted, because it frees itself
// when its thread finishes.
void PasswordPromptDialog::_on_decrypted(const QString& copy_path) {
    worker_ = nullptr;
    ++click_done_;
    const int i = current_row_;
    Row& row = rows_[i];
    if (copy_path.isEmpty()) {
        set_row_state(i, RowState::Wrong);
        // Clearing the field asks for a new password; left blank, the row is skipped on the next
        // click. With several wrong rows, the last one ends up with the focus.
        row.field->clear();
        row.field->setFocus();
        any_wrong_ = true;
    } else {
        // Only the file name is stored, since the copies share one folder; later workers receive
        // it as taken.
        taken_names_.insert(QFileInfo(copy_path).fileName());
        results_.decrypted.append({row.path, copy_path});
        set_row_state(i, RowState::Unlocked);
        row.field->setEnabled(false);
        // The password may have been on show, so the settled row is masked again and its button
        // label reset to match.
        row.field->setEchoMode(QLineEdit::Password);
        row.show->setText(QStringLiteral("Show"));
    }
    process_next();
}

// Ends a click. One wrong password is enough to keep the dialog open; otherwise it is accepted,
// with unlock_handled sent first in both cases.
void PasswordPromptDialog::finish_click() {
    set_busy(false);
    current_row_ = -1;
    if (any_wrong_) {
        status_->setText(QStringLiteral(
            "Some passwords were incorrect. Fix them and click 'Unlock & Continue' again — "
            "already-unlocked files won't be retried."));
        emit unlock_handled();
        return;
    }
    status_->clear();
    emit unlock_handled();
    accept();
}

// Does nothing when no worker is running. The worker is not waited for, so closing the dialog does
// not block the GUI thread.
void PasswordPromptDialog::detach_worker() {
    if (worker_) {
        disconnect(worker_, nullptr, this, nullptr);
        worker_->abandon();
    }
    worker_ = nullptr;
}

// Copies finished earlier are left alone here and stay listed in results_.
void PasswordPromptDialog::reject() {
    // A decryption still running ends on its own and removes its copy.
    detach_worker();
    if (busy_) {
        busy_ = false;
        status_->clear();
    }
    QDialog::reject();
}

} // namespace scrivara
