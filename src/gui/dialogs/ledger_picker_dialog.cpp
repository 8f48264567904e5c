/*
 * Lets the user choose a ledger from a snapshot or create a new one in Tally, on a stack of three
 * pages: pick, create and progress. Typing or changing the group rebuilds the list from
 * lower-cased copies of the names and groups, and picking stores the chosen name before accepting.
 * Creating starts a worker thread; success accepts the dialog with the new name, failure goes back
 * to the create page. Rejecting the dialog does not stop the worker, so its handlers check closed_
 * before they touch the dialog, yet still announce the outcome through creation_handled.
 */
#include "gui/dialogs/ledger_picker_dialog.h"

#include "api/tally/push_workers.h"
#include "gui/dialog_service.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace scrivara {

namespace {

// First entry of the group combo, and also the marker _apply_filter compares against to mean "no
// group limit". Both uses must keep the same text.
const QString all_groups = QStringLiteral("(all groups)");

// Holds the one runner shared by every picker. While it tests false, run_ledger_picker shows the
// dialog itself.
LedgerPickerRunner& picker_runner() {
    static LedgerPickerRunner runner;
    return runner;
}

} // namespace

// An installed runner replaces exec() entirely, and its return value is handed back as the
// dialog's result code.
int run_ledger_picker(LedgerPickerDialog& picker) {
    if (const LedgerPickerRunner& runner = picker_runner())
        return runner(picker);
    return picker.exec();
}

void set_ledger_picker_runner(LedgerPickerRunner runner) {
    picker_runner() = std::move(runner);
}

// The order here is the order in the create page's combo, and the first entry is preselected there
// when no group is suggested.
const QStringList& LedgerPickerDialog::default_parent_groups() {
    static const QStringList groups{
        QStringLiteral("Bank Accounts"),   QStringLiteral("Bank OCC A/c"),
        QStringLiteral("Cash-in-Hand"),    QStringLiteral("Sundry Creditors"),
        QStringLiteral("Sundry Debtors"),  QStringLiteral("Indirect Expenses"),
        QStringLiteral("Direct Expenses"), QStringLiteral("Indirect Incomes"),
        QStringLiteral("Direct Incomes"),  QStringLiteral("Loans (Liability)"),
        QStringLiteral("Duties & Taxes"),  QStringLiteral("Capital Account")};
    return groups;
}

// The views must be built before the last two calls, which use the search field, the group combo
// and the list. The initial search text is set before its signal is connected, so the list stays
// empty until _apply_filter is called here.
LedgerPickerDialog::LedgerPickerDialog(LedgerPickerOptions options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)) {
    setWindowTitle(QStringLiteral("Select Tally ledger"));
    setMinimumSize(560, 460);

    // Both vectors run parallel to snapshot.ledgers: index i means the same ledger in all three,
    // so the snapshot must not be reordered or resized afterwards. A ledger without a group gets
    // an empty string to keep the positions aligned.
    lowered_names_.reserve(options_.snapshot.ledgers.size());
    lowered_groups_.reserve(options_.snapshot.ledgers.size());
    for (const CachedLedger& ledger : options_.snapshot.ledgers) {
        lowered_names_.push_back(ledger.name.toLower());
        lowered_groups_.push_back(ledger.parent_group.value_or(QString()).toLower());
    }

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(10);

    prompt_ = new QLabel(options_.prompt, this);
    // Shows the caller's text literally; otherwise QLabel could take markup-like characters as
    // rich text.
    prompt_->setTextFormat(Qt::PlainText);
    prompt_->setWordWrap(true);
    QFont bold = prompt_->font();
    bold.setBold(true);
    prompt_->setFont(bold);
    root->addWidget(prompt_);

    stack_ = new QStackedWidget(this);
    // The order of these calls fixes the page numbers used elsewhere: 0 pick, 1 create, 2
    // progress.
    stack_->addWidget(_build_pick_view(options_.suggested_name));
    stack_->addWidget(_build_create_view(options_.suggested_name, options_.suggested_parent_group));
    stack_->addWidget(_build_progress_view());
    stack_->setCurrentIndex(0);
    root->addWidget(stack_, 1);

    _populate_group_combo();
    _apply_filter(search_->text());
}

LedgerPickerDialog::~LedgerPickerDialog() = default;

int LedgerPickerDialog::current_page() const {
    return stack_->currentIndex();
}

QWidget* LedgerPickerDialog::_build_pick_view(const QString& initial_search) {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* row = new QHBoxLayout;
    search_ = new QLineEdit(initial_search, page);
    search_->setPlaceholderText(QStringLiteral("Type to filter ledgers…"));
    group_combo_ = new QComboBox(page);
    group_combo_->setEditable(false);
    row->addWidget(search_, 1);
    row->addWidget(group_combo_);
    layout->addLayout(row);

    list_ = new QListWidget(page);
    layout->addWidget(list_, 1);

    auto* footer = new QHBoxLayout;
    // create_new_ is assigned only when creation is allowed, so check it before using it anywhere
    // else. The create page itself is built in either case.
    if (options_.allow_create) {
        create_new_ = new QPushButton(QStringLiteral("Create new…"), page);
        // Push buttons in a dialog are auto-default and would take over Enter when focused.
        // Switching that off here and on Cancel leaves Enter to Select.
        create_new_->setAutoDefault(false);
        footer->addWidget(create_new_);
        connect(create_new_, &QPushButton::clicked, this, &LedgerPickerDialog::_switch_to_create);
    }
    footer->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), page);
    cancel->setAutoDefault(false);
    select_ = new QPushButton(QStringLiteral("Select"), page);
    select_->setObjectName(QStringLiteral("primaryBtn"));
    select_->setDefault(true);
    footer->addWidget(cancel);
    footer->addWidget(select_);
    layout->addLayout(footer);

    connect(search_, &QLineEdit::textChanged, this, &LedgerPickerDialog::_apply_filter);
    connect(group_combo_, &QComboBox::currentIndexChanged, this,
            &LedgerPickerDialog::_on_group_changed);
    // The clicked item can be ignored because a double-click also makes it the current one, which
    // is what _on_pick_clicked reads.
    connect(list_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem*) { _on_pick_clicked(); });
    connect(cancel, &QPushButton::clicked, this, &LedgerPickerDialog::reject);
    connect(select_, &QPushButton::clicked, this, &LedgerPickerDialog::_on_pick_clicked);
    return page;
}

QWidget* LedgerPickerDialog::_build_create_view(const QString& initial_name,
                                                const QString& suggested_parent) {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    create_hint_ = new QLabel(
        QStringLiteral("Tally will create a new ledger with the details below. The ledger "
                       "appears under the chosen group and is available immediately for this "
                       "push."),
        page);
    create_hint_->setWordWrap(true);
    create_hint_->setStyleSheet(
        QStringLiteral("color: %1;").arg(palette().color(QPalette::Midlight).name()));
    layout->addWidget(create_hint_);

    auto* form = new QFormLayout;
    form->setSpacing(8);
    name_edit_ = new QLineEdit(initial_name, page);
    name_edit_->setPlaceholderText(QStringLiteral("Ledger name as it should appear in Tally"));
    parent_combo_ = new QComboBox(page);
    // Editable, so a group outside the standard list can be typed; _on_create_clicked trims it and
    // refuses only an empty one.
    parent_combo_->setEditable(true);
    parent_combo_->addItems(default_parent_groups());
    // A suggestion that differs only in case selects the existing entry and takes over its
    // spelling: "sundry debtors" selects "Sundry Debtors" at index 4. An unknown group is inserted
    // at index 0 and selected, which moves the standard groups down by one.
    const QString wanted = suggested_parent.trimmed();
    if (!wanted.isEmpty()) {
        int index = -1;
        for (int i = 0; i < parent_combo_->count(); ++i) {
            if (parent_combo_->itemText(i).compare(wanted, Qt::CaseInsensitive) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            parent_combo_->insertItem(0, wanted);
            index = 0;
        }
        parent_combo_->setCurrentIndex(index);
    } else {
        parent_combo_->setCurrentIndex(0);
    }
    form->addRow(QStringLiteral("Name"), name_edit_);
    form->addRow(QStringLiteral("Group"), parent_combo_);
    layout->addLayout(form);
    layout->addStretch(1);

    auto* footer = new QHBoxLayout;
    auto* back = new QPushButton(QStringLiteral("Back"), page);
    back->setAutoDefault(false);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), page);
    cancel->setAutoDefault(false);
    create_ = new QPushButton(QStringLiteral("Create in Tally"), page);
    create_->setObjectName(QStringLiteral("primaryBtn"));
    // Not the default while the pick page is showing; _switch_to_create hands it that role.
    create_->setAutoDefault(false);
    footer->addWidget(back);
    footer->addStretch(1);
    footer->addWidget(cancel);
    footer->addWidget(create_);
    layout->addLayout(footer);

    connect(back, &QPushButton::clicked, this, &LedgerPickerDialog::_switch_to_pick);
    connect(cancel, &QPushButton::clicked, this, &LedgerPickerDialog::reject);
    connect(create_, &QPushButton::clicked, this, &LedgerPickerDialog::_on_create_clicked);
    return page;
}

QWidget* LedgerPickerDialog::_build_progress_view() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    progress_ = new QLabel(QStringLiteral("Working…"), page);
    // The text contains the ledger name the user typed, so it must not be read as markup.
    progress_->setTextFormat(Qt::PlainText);
    progress_->setAlignment(Qt::AlignCenter);
    progress_->setWordWrap(true);
    layout->addWidget(progress_);
    layout->addStretch(1);
    return page;
}

// Groups are trimmed and then compared with case, so "Sundry Debtors" and "sundry debtors" get an
// entry each. Either one lists the ledgers of both, because _apply_filter ignores case.
void LedgerPickerDialog::_populate_group_combo() {
    QSet<QString> seen;
    QStringList groups;
    for (const CachedLedger& ledger : options_.snapshot.ledgers) {
        const QString group = ledger.parent_group.value_or(QString()).trimmed();
        if (!group.isEmpty() && !seen.contains(group)) {
            seen.insert(group);
            groups << group;
        }
    }
    std::sort(groups.begin(), groups.end()); // by character code: capitals first
    // Clearing and refilling would emit currentIndexChanged and run the filter on a half-built
    // combo. The caller therefore has to apply the filter itself afterwards, as the constructor
    // does.
    const QSignalBlocker blocker(group_combo_);
    group_combo_->clear();
    group_combo_->addItem(all_groups);
    group_combo_->addItems(groups);
    int current = 0;
    // The first entry that contains the filter text wins: "bank" selects "Bank Accounts" ahead of
    // "Bank OCC A/c", and from then on only that group is listed. Without a hit, all groups stay
    // selected.
    if (!options_.group_filter.isEmpty()) {
        for (int i = 0; i < group_combo_->count(); ++i) {
            if (group_combo_->itemText(i).contains(options_.group_filter, Qt::CaseInsensitive)) {
                current = i;
                break;
            }
        }
    }
    group_combo_->setCurrentIndex(current);
}

void LedgerPickerDialog::_on_group_changed() {
    _apply_filter(search_->text());
}

// Names that start with the query come before names that merely contain it, each part in
// alphabetical order: "ca" lists "Canteen", "Cash", then "Petty Cash".
void LedgerPickerDialog::_apply_filter(const QString& query_text) {
    const QString query = query_text.trimmed().toLower();
    const QString group_entry = group_combo_->currentText();
    const QString group = group_entry == all_groups ? QString() : group_entry.toLower();

    std::vector<std::size_t> starts;
    std::vector<std::size_t> contains;
    for (std::size_t i = 0; i < lowered_names_.size(); ++i) {
        // A substring test, so choosing "Bank" also brings in ledgers under "Bank Accounts". It
        // also tolerates outer spaces in the ledger's group, which the combo entries have lost.
        if (!group.isEmpty() && !lowered_groups_[i].contains(group))
            continue;
        // A blank query puts every ledger of the group in the first part, which gives one
        // alphabetical list.
        if (query.isEmpty()) {
            starts.push_back(i);
        } else if (lowered_names_[i].startsWith(query)) {
            starts.push_back(i);
        } else if (lowered_names_[i].contains(query)) {
            contains.push_back(i);
        }
    }
    const auto by_name = [this](std::size_t a, std::size_t b) {
        return lowered_names_[a] < lowered_names_[b];
    };
    // Stable, so ledgers whose names differ only in case keep their snapshot order.
    std::stable_sort(starts.begin(), starts.end(), by_name);
    std::stable_sort(contains.begin(), contains.end(), by_name);
    starts.insert(starts.end(), contains.begin(), contains.end());

    // Holds back repainting while the rows are replaced; it must be switched on again before
    // returning.
    list_->setUpdatesEnabled(false);
    list_->clear();
    // Cut only after sorting, so the limit drops inner matches before it drops names that start
    // with the query.
    const std::size_t shown = std::min<std::size_t>(starts.size(), max_entries);
    for (std::size_t n = 0; n < shown; ++n) {
        const CachedLedger& ledger = options_.snapshot.ledgers[starts[n]];
        const QString ledger_group = ledger.parent_group.value_or(QString());
        const QString text = ledger_group.isEmpty()
                                 ? ledger.name
                                 : ledger.name + QStringLiteral("  —  ") + ledger_group;
        auto* item = new QListWidgetItem(text);
        // The visible text may carry the group as well, so the plain name is kept apart for
        // _on_pick_clicked.
        item->setData(Qt::UserRole, ledger.name);
        list_->addItem(item);
    }
    // Selects the top hit, so Enter right after typing picks it. An empty list has no current
    // item, which _on_pick_clicked answers with a message.
    if (list_->count() > 0)
        list_->setCurrentRow(0);
    list_->setUpdatesEnabled(true);
}

void LedgerPickerDialog::_on_pick_clicked() {
    QListWidgetItem* item = list_->currentItem();
    if (!item) {
        dialog_service().information(
            this, QStringLiteral("Nothing selected"),
            QStringLiteral("Pick a ledger from the list, or click 'Create new…'."));
        return;
    }
    // Stored before accept(), so the name is in place when the dialog ends.
    chosen_name_ = item->data(Qt::UserRole).toString();
    accept();
}

void LedgerPickerDialog::_switch_to_create() {
    if (!options_.allow_create)
        return;
    // The search text is carried over only into an empty name field, so a suggested name or one
    // typed earlier survives going back and forth.
    if (name_edit_->text().isEmpty() && !search_->text().isEmpty())
        name_edit_->setText(search_->text());
    // Moves the Enter key from Select to the create button along with the page; _switch_to_pick
    // reverses this.
    select_->setDefault(false);
    create_->setDefault(true);
    stack_->setCurrentIndex(1);
    name_edit_->setFocus();
}

void LedgerPickerDialog::_switch_to_pick() {
    create_->setDefault(false);
    select_->setDefault(true);
    stack_->setCurrentIndex(0);
    search_->setFocus();
}

// Checks both trimmed fields while the create page is still showing, so a warning leaves the
// user's entries in view. Only then does it show the progress page and start the worker.
void LedgerPickerDialog::_on_create_clicked() {
    // One creation at a time: creation_ stays set until the success or failure handler clears it.
    if (creation_)
        return;
    const QString name = name_edit_->text().trimmed();
    const QString group = parent_combo_->currentText().trimmed();
    if (name.isEmpty()) {
        dialog_service().warning(this, QStringLiteral("Name required"),
                                 QStringLiteral("Enter a ledger name."));
        return;
    }
    if (group.isEmpty()) {
        dialog_service().warning(
            this, QStringLiteral("Group required"),
            QStringLiteral("Pick a parent group. Tally needs this to file the ledger under the "
                           "right section of the chart of accounts."));
        return;
    }
    progress_->setText(QStringLiteral("Creating '%1' in Tally…").arg(name));
    stack_->setCurrentIndex(2);

    std::shared_ptr<TallyCache> cache = options_.cache;
    // Uses the caller's cache if there is one and opens its own otherwise. If that throws, no
    // worker has been made, and calling the failure handler directly gives the same message, page
    // change and signal as a failed creation.
    if (!cache) {
        try {
            cache = std::make_shared<TallyCache>();
        } catch (const std::exception& error) {
            _on_create_failed(QString::fromUtf8(error.what()));
            return;
        }
    }
    // Unparented: it may outlive the picker, and deletes itself once its thread has ended.
    auto* worker = new tally::LedgerCreateWorker(options_.host, options_.port,
                                                 options_.company_name, name, group, cache);
    // Recorded before start(), so the guard above already holds when the thread runs.
    creation_ = worker;
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // With this as the context object, Qt drops the connection when the picker is destroyed. The
    // closed_ check covers a picker that was rejected but still exists.
    connect(worker, &tally::LedgerCreateWorker::progress, this, [this](const QString& text) {
        if (!closed_)
            progress_->setText(text);
    });
    connect(worker, &tally::LedgerCreateWorker::succeeded, this,
            &LedgerPickerDialog::_on_create_succeeded);
    connect(worker, &tally::LedgerCreateWorker::failed, this,
            &LedgerPickerDialog::_on_create_failed);
    worker->start();
}

void LedgerPickerDialog::_on_create_succeeded(const QString& ledger_name) {
    creation_ = nullptr;
    if (!closed_) {
        chosen_name_ = ledger_name;
        accept();
    }
    // Sent even after a rejection. True means the ledger was created, not that the picker was
    // accepted with it.
    emit creation_handled(true);
}

void LedgerPickerDialog::_on_create_failed(const QString& message) {
    creation_ = nullptr;
    if (!closed_) {
        dialog_service().critical(
            this, QStringLiteral("Tally rejected the ledger"),
            QStringLiteral("Couldn't create the ledger.\n\n%1\n\nVerify the name doesn't already "
                           "exist (or use that one) and that the parent group matches one of "
                           "Tally's groups.")
                .arg(message));
        // Returns to the create page with name and group untouched, ready for another try.
        stack_->setCurrentIndex(1);
    }
    emit creation_handled(false);
}

// Both Cancel buttons, Escape and closing the window come through here, so closed_ is set for each
// of them. It is set before the base call, which ends exec().
void LedgerPickerDialog::reject() {
    // A creation still running goes on in Tally; its answer is no longer ours to show.
    closed_ = true;
    QDialog::reject();
}

} // namespace scrivara
