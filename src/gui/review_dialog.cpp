/*
 * Shows proposed renames in a table with a check box, an editable new name and a status for each
 * row, and separately carries out approved renames on disk. An edit goes through on_item_changed
 * to update_row_status, which stores the verdict of review_name_status as text in the status
 * column; the status line, the conflict filter and _apply_changes read that text back instead of
 * judging again. Applying only stores and emits a list. place_approved_renames takes such a list
 * without needing the dialog, and ApprovedRenameWorker runs it on a second thread, where an atomic
 * flag can end it early.
 */
#include "gui/review_dialog.h"

#include "gui/dialog_service.h"
#include "gui/theme_manager.h"
#include "utils/file_ops.h"
#include "utils/supported_extensions.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcReview, "scrivara.gui.review_dialog")

namespace scrivara {
namespace {

constexpr int kMaxNameLength = 200;
// The proposal's file path rides on the original-name item under this role, so the cell shows just
// the name while _apply_changes can still fetch the path.
constexpr int kPathRole = Qt::UserRole;

// The status text doubles as the row's state: the words "Error" and "Warning" in it decide colour,
// filtering and counts, so a reworded message in review_name_status has to keep them.
bool is_error(const QString& status) {
    return status.contains(QLatin1String("Error"));
}
bool is_warning(const QString& status) {
    return status.contains(QLatin1String("Warning"));
}

// Clears only the editable flag, so the item can still be selected. The new-name column uses a
// plain QTableWidgetItem instead and stays editable.
QTableWidgetItem* fixed_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

// The order of the checks decides the result, since the first hit returns. Two rows both named
// a?b.txt each get the invalid-character error and not the duplicate warning, because the
// character loop runs before the lookup.
QString review_name_status(const QString& new_name, const QStringList& other_names) {
    if (new_name.isEmpty())
        return QStringLiteral("Error: Empty filename");
    // size() counts UTF-16 units: a name of exactly 200 passes, 201 does not, and a character
    // outside the basic plane, such as an emoji, counts as two.
    if (new_name.size() > kMaxNameLength)
        return QStringLiteral("Warning: Filename too long");
    for (const QChar c : new_name) {
        if (QStringView(u"<>:\"/\\|?*").contains(c))
            return QStringLiteral("Error: Invalid characters");
    }
    // The caller has to leave the row's own name out of other_names, or each name would match
    // itself. The comparison is exact, including case.
    if (other_names.contains(new_name))
        return QStringLiteral("Warning: Duplicate name");
    return QStringLiteral("OK");
}

// Signals are connected last, after the table is filled and the status line written, so no slot
// can meet a half-built row or a label that does not exist yet.
ReviewDialog::ReviewDialog(const QList<RenameProposal>& file_changes, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Review Filename Changes (%1 files)").arg(file_changes.size()));
    setMinimumSize(1000, 600);
    setModal(true);

    auto* root = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Review the proposed filename changes below. You can "
                                            "edit the new filenames before applying."),
                             this);
    intro->setWordWrap(true);
    root->addWidget(intro);

    table_ = new QTableWidget(static_cast<int>(file_changes.size()), 4, this);
    table_->setObjectName(QStringLiteral("reviewTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("Approve"),
                                       QStringLiteral("Original Filename"),
                                       QStringLiteral("New Filename"), QStringLiteral("Status")});
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(ApproveColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(OriginalColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(NewNameColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(StatusColumn, QHeaderView::ResizeToContents);
    table_->setAlternatingRowColors(true);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    root->addWidget(table_, 1);

    // Mutes on_item_changed while cells are being written; it stays set through the second loop
    // too, because update_row_status puts back the value it found.
    filling_ = true;
    for (int row = 0; row < file_changes.size(); ++row) {
        const RenameProposal& proposal = file_changes[row];
        // A cell widget is stretched over its whole cell, so the box sits in a wrapper whose
        // layout centres it. row_checkbox relies on this nesting when it searches the wrapper's
        // children.
        auto* cell = new QWidget(table_);
        auto* cell_layout = new QHBoxLayout(cell);
        cell_layout->setContentsMargins(0, 0, 0, 0);
        cell_layout->setAlignment(Qt::AlignCenter);
        auto* box = new QCheckBox(cell);
        box->setObjectName(QStringLiteral("approveBox"));
        box->setChecked(true);
        cell_layout->addWidget(box);
        table_->setCellWidget(row, ApproveColumn, cell);

        QTableWidgetItem* original = fixed_item(proposal.current_name);
        original->setData(kPathRole, proposal.file_path);
        table_->setItem(row, OriginalColumn, original);
        table_->setItem(row, NewNameColumn, new QTableWidgetItem(proposal.proposed_name));
        table_->setItem(row, StatusColumn, fixed_item(QString()));
    }
    // Every proposed name is in place before any row is judged, so duplicates see them all.
    for (int row = 0; row < table_->rowCount(); ++row)
        update_row_status(row);
    filling_ = false;

    auto* selection_row = new QHBoxLayout;
    select_all_ = new QPushButton(QStringLiteral("Select All"), this);
    select_none_ = new QPushButton(QStringLiteral("Select None"), this);
    conflicts_only_ = new QCheckBox(QStringLiteral("Show only conflicts"), this);
    selection_row->addWidget(select_all_);
    selection_row->addWidget(select_none_);
    selection_row->addStretch(1);
    selection_row->addWidget(conflicts_only_);
    root->addLayout(selection_row);

    status_label_ = ThemeManager::make_muted_label(QString(), this);
    status_label_->setTextFormat(Qt::PlainText);
    root->addWidget(status_label_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Push buttons inside a dialog are auto-default and take over Enter while focused. With this
    // off, Cancel leaves Enter to "Apply Changes".
    cancel_->setAutoDefault(false);
    apply_ = new QPushButton(QStringLiteral("Apply Changes"), this);
    apply_->setObjectName(QStringLiteral("primaryBtn"));
    apply_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(apply_);
    root->addLayout(buttons);

    update_status_line();

    connect(table_, &QTableWidget::itemChanged, this, &ReviewDialog::on_item_changed);
    connect(select_all_, &QPushButton::clicked, this, [this] { set_all_checked(true); });
    connect(select_none_, &QPushButton::clicked, this, [this] { set_all_checked(false); });
    connect(conflicts_only_, &QCheckBox::toggled, this, &ReviewDialog::filter_conflicts);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply_, &QPushButton::clicked, this, &ReviewDialog::_apply_changes);
}

// Looks for the box inside the wrapper that the constructor placed in the cell. The result is null
// when the cell has no widget, so callers test it before use.
QCheckBox* ReviewDialog::row_checkbox(int row) const {
    QWidget* cell = table_->cellWidget(row, ApproveColumn);
    return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

// Judges one row against the new names of all the others, then sets text, font and colour to
// match. Each row must already have its new-name and status items, because they are dereferenced
// directly. A call walks the whole table, so judging n rows at the start reads about n squared
// names.
void ReviewDialog::update_row_status(int row) {
    QStringList others;
    for (int r = 0; r < table_->rowCount(); ++r) {
        if (r != row)
            others << table_->item(r, NewNameColumn)->text();
    }
    const QString status = review_name_status(table_->item(row, NewNameColumn)->text(), others);
    // Writing text, font and colour each raises itemChanged, which the flag silences. The old
    // value is restored rather than set to false, so the constructor can keep its own mute across
    // many calls.
    const bool was_filling = filling_;
    filling_ = true;
    QTableWidgetItem* item = table_->item(row, StatusColumn);
    item->setText(status);
    QFont font = table_->font();
    font.setBold(is_error(status) || is_warning(status));
    item->setFont(font);
    if (is_error(status))
        item->setForeground(ThemeManager::qcolor(QStringLiteral("DANGER")));
    else if (is_warning(status))
        item->setForeground(ThemeManager::qcolor(QStringLiteral("WARNING_FG")));
    else
        item->setData(Qt::ForegroundRole, QVariant()); // back to the palette's text colour
    filling_ = was_filling;
}

// Recounts from the table on each call, leaving out rows that are hidden at that moment. Errors
// and warnings are counted whether or not the row is checked: three visible rows, two of them
// checked and one with an error, give "2 file(s) selected | 1 error(s)".
void ReviewDialog::update_status_line() {
    int selected = 0;
    int errors = 0;
    int warnings = 0;
    for (int row = 0; row < table_->rowCount(); ++row) {
        if (table_->isRowHidden(row))
            continue;
        if (QCheckBox* box = row_checkbox(row); box && box->isChecked())
            ++selected;
        const QString status = table_->item(row, StatusColumn)->text();
        errors += is_error(status) ? 1 : 0;
        warnings += is_warning(status) ? 1 : 0;
    }
    QString text = QStringLiteral("%1 file(s) selected").arg(selected);
    if (errors > 0)
        text += QStringLiteral(" | %1 error(s)").arg(errors);
    if (warnings > 0)
        text += QStringLiteral(" | %1 warning(s)").arg(warnings);
    status_label_->setText(text);
}

void ReviewDialog::set_all_checked(bool checked) {
    for (int row = 0; row < table_->rowCount(); ++row) {
        if (QCheckBox* box = row_checkbox(row))
            box->setChecked(checked);
    }
    update_status_line();
}

// Hiding changes only the view: a hidden row keeps its check box state and is still visited by
// _apply_changes. With the filter off the condition is false for each row, so all of them show
// again.
void ReviewDialog::filter_conflicts(bool only_conflicts) {
    for (int row = 0; row < table_->rowCount(); ++row) {
        const QString status = table_->item(row, StatusColumn)->text();
        table_->setRowHidden(row, only_conflicts && !is_error(status) && !is_warning(status));
    }
}

// Lets through only changes to a new name made outside a muted section. The row is judged before
// the status line is rebuilt, since the line counts the stored status texts.
void ReviewDialog::on_item_changed(QTableWidgetItem* item) {
    if (filling_ || !item || item->column() != NewNameColumn)
        return;
    update_row_status(item->row());
    update_status_line();
}

// Gathers the checked rows in a local list and stores it only once the loop has run to its end.
// Because approved_changes_ is cleared first, a refused question or an empty selection leaves it
// empty and the dialog open.
void ReviewDialog::_apply_changes() {
    approved_changes_.clear();
    QList<ApprovedChange> changes;
    for (int row = 0; row < table_->rowCount(); ++row) {
        QCheckBox* box = row_checkbox(row);
        if (!box || !box->isChecked())
            continue;
        const QString current = table_->item(row, OriginalColumn)->text();
        const QString new_name = table_->item(row, NewNameColumn)->text();
        // The question comes up for each checked row with an error: yes drops that row and goes
        // on, no abandons the whole apply. A row with only a warning is added without a question.
        if (is_error(table_->item(row, StatusColumn)->text())) {
            const bool skip = dialog_service().ask_yes_no(
                this, QStringLiteral("Errors Detected"),
                QStringLiteral("Some files have errors:\n\n%1 → %2\n\nDo you want to skip files "
                               "with errors and continue?")
                    .arg(current, new_name),
                false);
            if (!skip)
                return;
            continue;
        }
        changes.append(
            {table_->item(row, OriginalColumn)->data(kPathRole).toString(), new_name, true});
    }
    if (changes.isEmpty()) {
        dialog_service().information(this, QStringLiteral("No Changes"),
                                     QStringLiteral("No files selected for renaming."));
        return;
    }
    // Stored before the signal and accept(), so a slot on approved and the code after exec() both
    // find this list in get_approved_changes().
    approved_changes_ = changes;
    emit approved(approved_changes_);
    accept();
}

// ---- placing the approved names ----

bool is_placeable_file_name(const QString& name) {
    // Dot and dot-dot refer to folders, not files. The test is narrower than review_name_status: a
    // question mark passes here, while a separator, which would lead to another folder, does not.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // QDir::separator() differs by platform: a backslash is refused on Windows and accepted where
    // the separator is a slash.
    return !name.contains(QLatin1Char('/')) && !name.contains(QDir::separator()) &&
           !name.contains(QChar(u'\0'));
}

// Changes with approved set to false add to neither count, nor do those left after a stop, so
// successful plus failed can be less than the size of the list.
RenameOutcome place_approved_renames(const QList<ApprovedChange>& changes, bool organize,
                                     const QString& output_dir, const std::atomic<bool>* stop) {
    RenameOutcome outcome;
    QString organize_dir;
    bool organize_ready = false;
    if (organize) {
        // The folder is made once, before the loop. If output_dir is empty or cannot be created,
        // the approved changes are counted as failed one by one instead of landing somewhere else.
        organize_dir = QFileInfo(output_dir).absoluteFilePath();
        organize_ready = !output_dir.isEmpty() && QDir().mkpath(organize_dir);
        if (!organize_ready)
            qCWarning(lcReview).noquote()
                << QStringLiteral("Cannot create the output folder %1").arg(output_dir);
    }
    for (const ApprovedChange& change : changes) {
        if (stop && stop->load()) {
            outcome.stopped = true;
            break;
        }
        if (!change.approved)
            continue;
        if (!is_placeable_file_name(change.new_name)) {
            qCWarning(lcReview).noquote()
                << QStringLiteral("Refused to rename %1: the new name is not a plain file name")
                       .arg(change.file_path);
            ++outcome.failed;
            continue;
        }
        if (organize && !organize_ready) {
            ++outcome.failed;
            continue;
        }
        const QDir folder(organize ? organize_dir : QFileInfo(change.file_path).absolutePath());
        // Splits the name so a counter can go in front of the extension; a negative position means
        // there is none. If the extension of report.pdf starts at 6, the tries are report.pdf,
        // report_1.pdf, report_2.pdf; a name without one, such as notes, goes on to notes_1.
        const qsizetype dot = extension_start(change.new_name);
        const QString base = dot < 0 ? change.new_name : change.new_name.left(dot);
        const QString ext = dot < 0 ? QString() : change.new_name.mid(dot);
        QString target = folder.filePath(change.new_name);
        // The placement itself refuses a taken name, so a file that appears meanwhile is
        // never replaced; the next counter is tried instead.
        for (int counter = 1;; ++counter) {
            // Success and other standard exceptions leave the loop; only TargetExistsError picks a
            // new target and goes round again. The counter is always put on base, so a second
            // clash gives _2 and not _1_2.
            try {
                if (organize)
                    copy_file_no_replace(change.file_path, target);
                else
                    move_file_no_replace(change.file_path, target);
                ++outcome.successful;
                outcome.placed << target;
                // A copy leaves its source in place, so only real moves are recorded as from-to
                // pairs.
                if (!organize)
                    outcome.moved.append({change.file_path, target});
                break;
            } catch (const TargetExistsError&) {
                target = folder.filePath(
                    QStringLiteral("%1_%2%3").arg(base, QString::number(counter), ext));
            } catch (const std::exception& e) {
                qCWarning(lcReview).noquote()
                    << QStringLiteral("Failed to rename %1: %2")
                           .arg(change.file_path, QString::fromUtf8(e.what()));
                ++outcome.failed;
                break;
            }
        }
    }
    return outcome;
}

ApprovedRenameWorker::ApprovedRenameWorker(QList<ApprovedChange> changes, bool organize,
                                           QString output_dir)
    : changes_(std::move(changes)), organize_(organize), output_dir_(std::move(output_dir)) {
    // run() emits placed from the worker's thread. A receiver living in another thread gets it
    // through a queued connection, which needs the registered type to copy the argument.
    qRegisterMetaType<RenameOutcome>();
    // Because the object deletes itself, it must be created with new and not deleted by its
    // creator as well.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// An exception leaving run() would end the program, so standard ones stop here and placed is
// emitted on either path. After such an exception the assignment has not happened, and the
// receiver gets an outcome with zero counts and empty lists.
void ApprovedRenameWorker::run() {
    RenameOutcome outcome;
    try {
        outcome = place_approved_renames(changes_, organize_, output_dir_, &stop_);
    } catch (const std::exception& e) {
        // Per-file failures are counted inside; what was placed stays placed.
        qCCritical(lcReview).noquote()
            << QStringLiteral("Placing the approved names failed: %1").arg(QString::fromUtf8(e.what()));
    }
    emit placed(outcome);
}

} // namespace scrivara
