// Construction, resolution and the review table of the bank-statement push dialog; the push
// and its progress page are in bank_statement_push_flow.cpp.

#include "gui/dialogs/bank_statement_push_dialog.h"

#include "api/tally/voucher_id.h"
#include "core/storage_manager.h"
#include "gui/dialog_service.h"
#include "gui/plain_text.h"
#include "utils/errors.h"
#include "utils/ledger_matcher.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <charconv>
#include <system_error>

namespace scrivara {

namespace {

const QString contra_tooltip =
    QStringLiteral("Cash↔bank transfer detected from description (ATM, CASH WDL, SELF, etc.). "
                   "Counter-party is the cash ledger.");

// A value of a statement line as text: texts as they are, absent as "".
QString field_text(const Json& tx, const char* key) {
    // A list entry that is not an object reads as having no fields: it still gets a row, with
    // blank texts and an absent amount.
    if (!tx.is_object())
        return {};
    const auto it = tx.find(key);
    if (it == tx.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    // Other types keep their JSON spelling, so a description stored as the number 4021 becomes
    // "4021".
    return QString::fromStdString(to_json_text(*it));
}

// The value with its JSON type kept, which the amount code needs to tell numbers from texts. A
// missing key and a null value both come back as null.
Json field(const Json& tx, const char* key) {
    if (!tx.is_object())
        return nullptr;
    const auto it = tx.find(key);
    return it == tx.end() ? Json(nullptr) : *it;
}

// Null and whitespace-only texts are absent. The number 0 is present, and so is a text such as
// "n/a", which is left to the number reader to accept or refuse.
bool is_absent_amount(const Json& amount) {
    return amount.is_null() ||
           (amount.is_string() &&
            QString::fromStdString(amount.get<std::string>()).trimmed().isEmpty());
}

} // namespace

// An absent amount prints as 0.00, while one that is present but unreadable throws. The text is
// padded on the left to 12 characters: 1234.5 becomes "1234.50" behind five spaces. Longer texts
// are not cut.
QString format_statement_amount(const Json& amount) {
    double value = 0;
    if (!is_absent_amount(amount)) {
        const std::optional<double> read = read_id_decimal(amount);
        if (!read)
            throw InvalidData("Cannot read the amount " + to_json_text(amount) +
                              " of a statement line as a number.");
        value = *read;
    }
    // Fixed notation writes every digit: the largest double has 309 before the point, so with
    // sign, point and two decimals it needs 313 characters. to_chars ignores the locale, so the
    // decimal mark stays a dot.
    char buffer[400];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    const QString text = ec == std::errc() ? QString::fromLatin1(buffer, end - buffer)
                                           : QString::number(value, 'f', 2);
    return text.rightJustified(12, QLatin1Char(' '));
}

// The review table over the dialog's rows. Only the Counter-party column is editable; an
// edit goes to the dialog, which owns the rows.
class ReviewTableModel final : public QAbstractTableModel {
public:
    // The model refers to the dialog's own vector. A changed row is visible to data() at once, but
    // the view learns of it only through refill() or row_changed().
    ReviewTableModel(BankStatementPushDialog* dialog, std::vector<ResolvedRow>& rows)
        : QAbstractTableModel(dialog), dialog_(dialog), rows_(rows) {}

    // Shows the rows as they stand now, all cells written anew.
    void refill() {
        // count_ changes only inside the reset, since a view must be told before the number of
        // rows differs. It is 0 until the first refill, so the table stays empty during the first
        // resolution.
        beginResetModel();
        count_ = static_cast<int>(rows_.size());
        endResetModel();
    }
    // An edit alters two cells, the ledger name in column 4 and the badge in column 5, which
    // depends on source and score.
    void row_changed(int row) { emit dataChanged(index(row, 4), index(row, 5)); }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A flat table has no child rows, so a valid parent gets 0 here and in columnCount().
        return parent.isValid() ? 0 : count_;
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : 6;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        // This order fixes the column numbers used in data(), flags(), setData(), row_changed()
        // and the header's resize modes; they have to change together.
        static const char* headers[] = {"Date",        "Type",          "Amount",
                                        "Description", "Counter-party", "Match"};
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 6)
            return QString::fromLatin1(headers[section]);
        return QAbstractTableModel::headerData(section, orientation, role);
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (index.column() == 4)
            flags |= Qt::ItemIsEditable;
        return flags;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= count_)
            return {};
        const ResolvedRow& row = rows_[static_cast<std::size_t>(index.row())];
        const bool contra = row.voucher_type == QLatin1String("Contra");
        switch (index.column()) {
        case 0:
            if (role == Qt::DisplayRole)
                return row.date;
            break;
        case 1:
            if (role == Qt::DisplayRole)
                return row.voucher_type;
            if (contra && role == Qt::ForegroundRole)
                return QColor(QStringLiteral("#264653"));
            if (contra && role == Qt::ToolTipRole)
                return contra_tooltip;
            break;
        case 2:
            if (role == Qt::DisplayRole)
                return row.amount_text;
            if (role == Qt::TextAlignmentRole)
                return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            break;
        case 3:
            if (role == Qt::DisplayRole)
                return row.description;
            if (role == Qt::ToolTipRole)
                return plain_tooltip(row.description);
            break;
        case 4:
            // Sharing the text with EditRole makes the editor open on the current ledger name.
            if (role == Qt::DisplayRole || role == Qt::EditRole)
                return row.cell_text;
            if (role == Qt::ToolTipRole) {
                QString tip = to_text(row.match_source);
                if (row.match_score)
                    tip += QStringLiteral(" (score %1)").arg(*row.match_score);
                return tip;
            }
            break;
        case 5:
            if (role == Qt::DisplayRole)
                return badge_text(row.match_source, row.match_score);
            if (role == Qt::ForegroundRole)
                return QColor(badge_color(row.match_source));
            if (role == Qt::TextAlignmentRole)
                return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
            break;
        default:
            break;
        }
        return {};
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (!index.isValid() || index.column() != 4 || role != Qt::EditRole ||
            index.row() >= count_)
            return false;
        // The dialog updates the row and answers with row_changed(), so no dataChanged is emitted
        // here.
        dialog_->_on_item_changed(index.row(), value.toString());
        return true;
    }

private:
    BankStatementPushDialog* dialog_;
    std::vector<ResolvedRow>& rows_;
    int count_ = 0;
};

BankStatementPushDialog::BankStatementPushDialog(BankStatementPushOptions options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)) {
    options_.default_counterparty = options_.default_counterparty.trimmed();
    options_.default_cash_ledger = options_.default_cash_ledger.trimmed();
    // _snapshot() uses the cache without a check, so a missing one is refused first. Null
    // transactions are accepted below and give a dialog without rows.
    if (!options_.tally_cache)
        throw InvalidArgument("No Tally cache was given to the push dialog.");
    if (!options_.transactions.is_null() && !options_.transactions.is_array())
        throw InvalidData("The statement's transactions are not a list.");

    if (options_.transactions.is_array()) {
        rows_.reserve(options_.transactions.size());
        for (const Json& tx : options_.transactions) {
            ResolvedRow row;
            row.tx = tx;
            row.date = field_text(tx, "date");
            row.description = field_text(tx, "description");
            // An unreadable amount throws out of the constructor, so no dialog opens for such a
            // statement.
            row.amount_text = format_statement_amount(field(tx, "amount"));
            // The token is the key for looking up remembered ledgers; a line without a description
            // has none and skips that lookup.
            row.token =
                row.description.isEmpty() ? QString() : extract_payee_token(row.description);
            rows_.push_back(std::move(row));
        }
    }

    setWindowTitle(QStringLiteral("Push to Tally"));
    setModal(true);
    setMinimumSize(960, 620);

    // One snapshot feeds both the combo boxes and the first resolution, so the names offered and
    // the names matched agree. The rows and both ledger lists must be ready before _build_ui(),
    // which reads them.
    const LedgerSnapshot snapshot = _snapshot();
    all_ledgers_ = snapshot.names();
    // The parent group decides: "Bank Accounts" and "BANK OD" both qualify, "Sundry Debtors" does
    // not, and a ledger without a group is passed over.
    for (const CachedLedger& ledger : snapshot.ledgers)
        if (ledger.parent_group &&
            ledger.parent_group->contains(QStringLiteral("bank"), Qt::CaseInsensitive))
            bank_ledgers_ << ledger.name;
    // With no bank group found, every ledger is offered so that the list is not needlessly empty.
    if (bank_ledgers_.isEmpty())
        bank_ledgers_ = all_ledgers_;

    _build_ui();
    _update_stats();

    std::vector<int> all(rows_.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int>(i);
    // The first run covers every row. It needs the widgets to exist, because it reads the default
    // counter-party box and disables buttons.
    _start_resolution(all, snapshot);
}

BankStatementPushDialog::~BankStatementPushDialog() {
    // Workers are unparented and end by themselves; only their answers are cut off here.
    if (resolve_worker_)
        resolve_worker_->disconnect(this);
    // Only the push is also told to stop; a resolution runs to its end unheard.
    if (push_worker_) {
        push_worker_->stop();
        push_worker_->disconnect(this);
    }
}

LedgerSnapshot BankStatementPushDialog::_snapshot() const {
    return options_.tally_cache->snapshot_ledgers(options_.company_name);
}

void BankStatementPushDialog::_build_ui() {
    auto* root = new QVBoxLayout(this);
    root->setSpacing(12);

    const QString bank = options_.bank_name_from_pdf.isEmpty() ? QStringLiteral("unknown")
                                                               : options_.bank_name_from_pdf;
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::RichText);
    // The label is rich text, so a name such as "A & B <North>" must be escaped to appear as
    // written. One arg() call fills all three places, so a "%3" inside a bank name is not taken
    // for a placeholder.
    title_->setText(
        QStringLiteral("<b>Push %1 transactions to Tally</b><br>"
                       "<span style=\"color: grey; font-size: 11px;\">Source bank: %2 · Tally "
                       "company: %3</span>")
            .arg(QString::number(rows_.size()), bank.toHtmlEscaped(),
                 options_.company_name.toHtmlEscaped()));
    root->addWidget(title_);

    auto* frame = new QFrame(this);
    auto* boxes = new QHBoxLayout(frame);
    boxes->setContentsMargins(12, 10, 12, 10);
    boxes->setSpacing(16);
    const auto column = [&](const QString& caption, QWidget* widget, int stretch) {
        auto* col = new QVBoxLayout;
        col->addWidget(new QLabel(caption, frame));
        col->addWidget(widget);
        boxes->addLayout(col, stretch);
    };
    bank_box_ = new QComboBox(frame);
    bank_box_->setEditable(true);
    bank_box_->addItems(bank_ledgers_);
    // A ledger mapped to this exact bank name wins over a guess. The box is editable, so the
    // mapped name shows even when the list lacks it.
    const auto mapped = options_.bank_ledgers_map.constFind(options_.bank_name_from_pdf);
    bank_box_->setCurrentText(mapped != options_.bank_ledgers_map.constEnd()
                                  ? *mapped
                                  : _guess_bank_ledger(options_.bank_name_from_pdf));
    column(QStringLiteral("Bank ledger"), bank_box_, 2);

    default_box_ = new QComboBox(frame);
    default_box_->setEditable(true);
    default_box_->addItems(all_ledgers_);
    default_box_->setCurrentText(options_.default_counterparty);
    column(QStringLiteral("Default counter-party (fallback)"), default_box_, 2);

    reresolve_ = new QPushButton(QStringLiteral("Re-resolve"), frame);
    // Without this, the button would become the default whenever it has the focus, and Enter would
    // trigger it in place of Push.
    reresolve_->setAutoDefault(false);
    reresolve_->setToolTip(QStringLiteral("Re-run fuzzy matching with the current default "
                                          "counter-party. Manual edits are preserved."));
    column(QString(), reresolve_, 0);
    root->addWidget(frame);

    stats_ = new QLabel(this);
    stats_->setObjectName(QStringLiteral("mutedLabel"));
    root->addWidget(stats_);

    stack_ = new QStackedWidget(this);
    // The order of adding sets the page numbers: 0 for review, 1 for progress.
    stack_->addWidget(_build_review_view());
    stack_->addWidget(_build_progress_view());
    stack_->setCurrentIndex(0);
    root->addWidget(stack_, 1);

    auto* footer = new QHBoxLayout;
    skip_unmapped_ =
        new QCheckBox(QStringLiteral("Skip rows still unmapped (don't push transactions without "
                                     "a ledger)"),
                      this);
    skip_unmapped_->setChecked(true);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    push_ = new QPushButton(QStringLiteral("Push to Tally"), this);
    push_->setObjectName(QStringLiteral("primaryBtn"));
    push_->setDefault(true);
    footer->addWidget(skip_unmapped_);
    footer->addStretch(1);
    footer->addWidget(cancel_);
    footer->addWidget(push_);
    root->addLayout(footer);

    connect(reresolve_, &QPushButton::clicked, this,
            &BankStatementPushDialog::_on_reresolve_clicked);
    connect(cancel_, &QPushButton::clicked, this, &BankStatementPushDialog::_on_cancel_clicked);
    connect(push_, &QPushButton::clicked, this, &BankStatementPushDialog::_on_push_clicked);
}

QWidget* BankStatementPushDialog::_build_review_view() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Filter:"), page));
    filter_ = new QLineEdit(page);
    filter_->setPlaceholderText(
        QStringLiteral("Type to filter by description or counter-party..."));
    row->addWidget(filter_, 1);
    layout->addLayout(row);

    table_ = new QTableView(page);
    model_ = new ReviewTableModel(this, rows_);
    table_->setModel(model_);
    table_->verticalHeader()->setVisible(false);
    table_->setAlternatingRowColors(true);
    // A view row is used directly as an index into rows_ by the model, the edits and the filter,
    // so the table must keep the statement's order.
    table_->setSortingEnabled(false);
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked);
    QHeaderView* header = table_->horizontalHeader();
    for (int c : {0, 1, 2, 5})
        header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    for (int c : {3, 4})
        header->setSectionResizeMode(c, QHeaderView::Stretch);
    // Fitting a column measures only this many rows: a long statement stays cheap to show.
    header->setResizeContentsPrecision(200);
    layout->addWidget(table_, 1);

    connect(filter_, &QLineEdit::textChanged, this, &BankStatementPushDialog::_apply_filter);
    return page;
}

QString BankStatementPushDialog::_guess_bank_ledger(const QString& bank_name) const {
    return guess_bank_ledger(bank_name, bank_ledgers_);
}

// Fetches the remembered ledgers for all given rows in one call. Without a storage manager, or
// when no row has a token, the result is empty and the resolution goes on without memory.
QHash<QString, QString>
BankStatementPushDialog::_bulk_load_memory(const std::vector<int>& rows) const {
    if (!options_.storage_manager)
        return {};
    std::vector<QString> tokens;
    tokens.reserve(rows.size());
    for (int i : rows) {
        const QString& token = rows_[static_cast<std::size_t>(i)].token;
        if (!token.isEmpty())
            tokens.push_back(token);
    }
    if (tokens.empty())
        return {};
    return options_.storage_manager->bulk_lookup_ledger_mappings(tokens);
}

// Starts a worker for the given row indexes. The boxes, the stored mappings and the rows are read
// here on the GUI thread and passed to the worker's constructor. The lookups come first, so if one
// throws, no member or button has changed yet.
void BankStatementPushDialog::_start_resolution(const std::vector<int>& rows,
                                                const LedgerSnapshot& snapshot) {
    const QString default_cp = default_box_->currentText().trimmed();
    const QString cash = resolve_cash_ledger(options_.default_cash_ledger, snapshot);
    QHash<QString, QString> memory = _bulk_load_memory(rows);

    std::vector<ResolveInput> inputs;
    inputs.reserve(rows.size());
    for (int i : rows) {
        const ResolvedRow& row = rows_[static_cast<std::size_t>(i)];
        inputs.push_back({row.description, field(row.tx, "amount"), row.token});
    }
    // Absent amounts count as 0 for the type; blank texts too.
    for (ResolveInput& input : inputs)
        if (is_absent_amount(input.amount))
            input.amount = 0;

    auto* worker =
        new ResolveWorker(std::move(inputs), snapshot, default_cp, cash, std::move(memory));
    resolve_worker_ = worker;
    // Results come back by position, so the indexes are kept in the order of the inputs.
    resolving_rows_ = rows;
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Each handler checks that its worker is still the current one. A late signal from a run that
    // has ended or been replaced is ignored and cannot write into the wrong rows.
    connect(worker, &ResolveWorker::progress, this, [this, worker](int done, int total) {
        if (worker == resolve_worker_)
            _on_resolve_progress(done, total);
    });
    connect(worker, &ResolveWorker::finished_with, this,
            [this, worker](const QList<Resolution>& results) {
                if (worker == resolve_worker_)
                    _on_resolve_finished(results);
            });
    connect(worker, &ResolveWorker::failed, this, [this, worker](const QString& message) {
        if (worker == resolve_worker_)
            _on_resolve_failed(message);
    });
    // Pushing waits until the ledgers are decided, and a second run would replace resolving_rows_
    // under the first. _end_resolution() restores the buttons.
    reresolve_->setEnabled(false);
    reresolve_->setText(QStringLiteral("Resolving…"));
    push_->setEnabled(false);
    worker->start();
}

void BankStatementPushDialog::_on_reresolve_clicked() {
    if (resolve_worker_ || stage_ != Stage::Review || in_push_flow_)
        return;
    // Rows already marked Manual are left out, which is how typed ledgers survive a re-run. With
    // rows 0 to 4 and row 2 edited, the list is 0, 1, 3, 4.
    std::vector<int> noted;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].match_source != MatchSource::Manual)
            noted.push_back(static_cast<int>(i));
    try {
        _start_resolution(noted, _snapshot());
    } catch (const std::exception& error) {
        // When the start itself throws, no worker signal will follow, so the run is reported and
        // ended here.
        dialog_service().warning(this, QStringLiteral("Re-resolve failed"),
                                 QStringLiteral("Could not read the ledgers or the remembered "
                                                "mappings:\n\n%1")
                                     .arg(QString::fromUtf8(error.what())));
        _end_resolution();
        emit resolution_finished(false);
    }
}

void BankStatementPushDialog::_on_resolve_progress(int done, int total) {
    reresolve_->setText(QStringLiteral("Resolving… %1/%2").arg(done).arg(total));
    emit resolve_progress(done, total);
}

void BankStatementPushDialog::_on_resolve_finished(const QList<Resolution>& results) {
    // Result k belongs to row resolving_rows_[k]: with the list 0, 1, 3, 4 the third result goes
    // to row 3. If the counts differ, only the common length is applied and the other rows keep
    // their values.
    const qsizetype n = std::min<qsizetype>(results.size(), qsizetype(resolving_rows_.size()));
    for (qsizetype k = 0; k < n; ++k) {
        ResolvedRow& row = rows_[static_cast<std::size_t>(resolving_rows_[std::size_t(k)])];
        const Resolution& result = results[k];
        row.voucher_type = result.voucher_type;
        row.counterparty_ledger = result.counterparty_ledger;
        row.match_source = result.source;
        row.match_score = result.score;
    }
    _populate_table();
    _update_stats();
    // This clears the index list, so it has to follow the loop above. The signal goes last, when
    // the dialog is idle again.
    _end_resolution();
    emit resolution_finished(true);
}

void BankStatementPushDialog::_on_resolve_failed(const QString& message) {
    // The worker is still registered while this box is open, so Re-resolve and Push stay disabled
    // until it is closed.
    dialog_service().warning(this, QStringLiteral("Re-resolve failed"), message);
    _end_resolution();
    emit resolution_finished(false);
}

void BankStatementPushDialog::_end_resolution() {
    // Clearing the pointer also makes the handlers ignore anything this worker still sends.
    resolve_worker_ = nullptr;
    resolving_rows_.clear();
    reresolve_->setText(QStringLiteral("Re-resolve"));
    const bool reviewing = stage_ == Stage::Review;
    reresolve_->setEnabled(reviewing);
    // Even on the review page, Push stays off while a push flow is under way, as that flow
    // controls the button.
    if (reviewing && !in_push_flow_)
        push_->setEnabled(true);
}

void BankStatementPushDialog::_populate_table() {
    // An edited cell keeps the blanks typed around a name, while counterparty_ledger is trimmed;
    // here the shown text is brought level with it.
    for (ResolvedRow& row : rows_)
        row.cell_text = row.counterparty_ledger;
    // Painting is held back so that the rows do not flash up unfiltered between the reset and the
    // filter.
    table_->setUpdatesEnabled(false);
    model_->refill();
    _apply_filter(filter_->text());
    table_->setUpdatesEnabled(true);
}

void BankStatementPushDialog::_update_stats() {
    // Slots are indexed by the numeric value of MatchSource, which must stay within 0 to 5. A new
    // source needs a larger array and a place in the text below.
    int counts[6] = {};
    for (const ResolvedRow& row : rows_)
        ++counts[static_cast<int>(row.match_source)];
    const auto count = [&](MatchSource s) { return counts[static_cast<int>(s)]; };
    stats_->setText(
        QStringLiteral("%1 transactions · %2 from memory · %3 matched · %4 fallback · %5 manual "
                       "· %6 cash · %7 unmapped")
            .arg(rows_.size())
            .arg(count(MatchSource::Memory))
            .arg(count(MatchSource::Matched))
            .arg(count(MatchSource::Fallback))
            .arg(count(MatchSource::Manual))
            .arg(count(MatchSource::Cash))
            .arg(count(MatchSource::Unmapped)));
}

// Takes an edit from the model. Any name typed counts as Manual, whether or not the cache knows
// it, and loses its score; a blank one makes the row Unmapped. The filter is not run again, so the
// edited row stays in view for now.
void BankStatementPushDialog::_on_item_changed(int index, const QString& text) {
    if (index < 0 || index >= static_cast<int>(rows_.size()))
        return;
    ResolvedRow& row = rows_[static_cast<std::size_t>(index)];
    row.cell_text = text;
    row.counterparty_ledger = text.trimmed();
    row.match_source =
        row.counterparty_ledger.isEmpty() ? MatchSource::Unmapped : MatchSource::Manual;
    row.match_score.reset();
    model_->row_changed(index);
    _update_stats();
}

void BankStatementPushDialog::_apply_filter(const QString& text) {
    const QString query = text.trimmed().toLower();
    // The model's count is used because rows not yet announced to the view cannot be hidden.
    const int count = model_->rowCount();
    for (int i = 0; i < count; ++i) {
        const ResolvedRow& row = rows_[static_cast<std::size_t>(i)];
        const bool shown =
            query.isEmpty() ||
            (row.description + QLatin1Char(' ') + row.cell_text).toLower().contains(query);
        // Only rows whose state is wrong are touched, which spares the view needless layout work
        // on a long statement.
        if (table_->isRowHidden(i) == shown)
            table_->setRowHidden(i, !shown);
    }
}

} // namespace scrivara
