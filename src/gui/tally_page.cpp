/*
 * Shows ledgers, voucher registers and bank statements from a Tally server in a tabbed page. The
 * page starts a tab's fetch when it is first opened, and again after the host or port changes; the
 * ledger tab instead loads itself from a cache on its first show and syncs that cache when stale.
 * The fetching tabs look up the active company, then start a worker thread whose signals fill the
 * table or report an error. Each request raises generation_, and answers to an older request are
 * dropped.
 */
#include "gui/tally_page.h"

#include "api/tally/workers.h"
#include "gui/background_call.h"
#include "gui/dialog_service.h"
#include "gui/tally_hooks.h"
#include "gui/theme_manager.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace scrivara {

Q_LOGGING_CATEGORY(lcTallyPage, "scrivara.gui.tally_page")

namespace {

// Role under which the first cell of a row keeps the whole record. It must differ from SortRole,
// since the date cell carries both.
constexpr int kRowRole = Qt::UserRole + 1;
// Used for display, for parsing the dates that come back and for the range handed to the fetch
// workers, so changing it changes the requests as well.
const QString kDateForm = QStringLiteral("dd-MM-yyyy");

QString text_of(const std::string& s) {
    return QString::fromStdString(s);
}

// "dd-MM-yyyy" sorts as yyyyMMdd; anything else by its text.
QVariant date_key(const QString& text) {
    // "05-04-2024" becomes "20240405" and sorts after "31-03-2024", which becomes "20240331";
    // compared as plain text the two would come out the other way round.
    const QDate date = QDate::fromString(text, kDateForm);
    return date.isValid() ? QVariant(date.toString(QStringLiteral("yyyyMMdd"))) : QVariant(text);
}

// The value is escaped because the detail label renders rich text; the label goes in as it is and
// must be fixed text. Both are filled in by one arg call, so a "%1" inside the value is not
// substituted again.
QString html_line(const QString& label, const QString& value) {
    return QStringLiteral("<b>%1</b> %2<br>").arg(label, value.toHtmlEscaped());
}

QDateEdit* date_edit(const QDate& date, QWidget* parent) {
    auto* edit = new QDateEdit(date, parent);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(kDateForm);
    edit->setMinimumWidth(130);
    return edit;
}

QTableWidgetItem* right_aligned(QTableWidgetItem* item) {
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

} // namespace

// Formats with two decimals and a comma after every three digits, counted from the right:
// 1234567.891 gives "1,234,567.89". Infinity and NaN give "0.00".
QString format_grouped_amount(double value) {
    if (!std::isfinite(value))
        return QStringLiteral("0.00");
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    QString digits = QString::fromLatin1(buffer);
    // The sign is taken off before grouping, or it would count as a digit: -123456 would turn into
    // "-,123,456.00".
    const bool negative = digits.startsWith(QLatin1Char('-'));
    if (negative)
        digits.remove(0, 1);
    // Commas go in from the right, so the positions still to come do not shift. For "1234567" the
    // loop inserts at 4 and then at 1; for "123" it starts at 0 and inserts nothing.
    const qsizetype point = digits.indexOf(QLatin1Char('.'));
    QString whole = digits.left(point);
    for (qsizetype i = whole.size() - 3; i > 0; i -= 3)
        whole.insert(i, QLatin1Char(','));
    QString out = whole + digits.mid(point);
    // "-0.00" reads as no amount at all.
    if (negative && out != QLatin1String("0.00"))
        out.prepend(QLatin1Char('-'));
    return out;
}

// The last six months up to today. addMonths falls back to the last day of a shorter month, so 31
// August starts at 28 or 29 February.
QPair<QDate, QDate> default_voucher_range(const QDate& today) {
    return {today.addMonths(-6), today};
}

// The last April-to-March year that has ended. On 10 May 2025 start is 2025, giving 1 April 2024
// to 31 March 2025; on 15 February 2025 start is 2024, giving 1 April 2023 to 31 March 2024.
QPair<QDate, QDate> default_bank_range(const QDate& today) {
    const int start = today.month() <= 3 ? today.year() - 1 : today.year();
    return {QDate(start - 1, 4, 1), QDate(start, 3, 31)};
}

// A cell given no key sorts by its text. Numbers should come with a double as key, or "10.00"
// would sort before "9.00".
SortItem::SortItem(const QString& text, const QVariant& key) : QTableWidgetItem(text) {
    setData(SortRole, key.isValid() ? key : QVariant(text));
}

// Compares as numbers only when both keys are doubles, and otherwise as strings, so a column
// should hold keys of one type to sort in a consistent order.
bool SortItem::operator<(const QTableWidgetItem& other) const {
    const QVariant mine = data(SortRole);
    const QVariant theirs = other.data(SortRole);
    if (mine.typeId() == QMetaType::Double && theirs.typeId() == QMetaType::Double)
        return mine.toDouble() < theirs.toDouble();
    if (mine.isValid() && theirs.isValid())
        return mine.toString() < theirs.toString();
    return QTableWidgetItem::operator<(other);
}

// Reads the section anew at each call, so a request started after a settings change uses the new
// address.
TallyAddress TallyAddress::of(const AppConfig& config) {
    const TallyConfig tally = TallyConfig::from_config(config);
    return {tally.enabled, tally.host, tally.port};
}

namespace {

QTableWidget* make_table(const QStringList& headers, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setAlternatingRowColors(true);
    // Sorting is on from the start, so code that fills the table has to turn it off first and on
    // again afterwards.
    table->setSortingEnabled(true);
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Bounded work per layout however many rows there are.
    table->horizontalHeader()->setResizeContentsPrecision(200);
    return table;
}

// The mode at position i applies to column i, so the list must follow the order of the headers and
// not be longer than it.
void set_modes(QTableWidget* table, const QList<QHeaderView::ResizeMode>& modes) {
    for (int i = 0; i < modes.size(); ++i)
        table->horizontalHeader()->setSectionResizeMode(i, modes[i]);
}

// Gives the tab its vertical layout. build_table later fetches that layout from the widget, so
// this has to run before it.
QVBoxLayout* tab_layout(QWidget* tab) {
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(10);
    return layout;
}

} // namespace

// ---- ledgers ----

LedgerTab::LedgerTab(AppConfig& config, QWidget* parent) : QWidget(parent), config_(&config) {
    // Pressing Enter and clicking the button run the same search over the ledgers already in
    // memory; neither contacts the server.
    auto* layout = tab_layout(this);
    auto* row = new QHBoxLayout;
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("Search Ledger Name..."));
    auto* button = new QPushButton(QStringLiteral("Search"), this);
    button->setObjectName(QStringLiteral("primaryBtn"));
    row->addWidget(search_, 1);
    row->addWidget(button);
    layout->addLayout(row);
    table_ = make_table(
        {QStringLiteral("Name"), QStringLiteral("Group"), QStringLiteral("Closing Balance")}, this);
    set_modes(table_,
              {QHeaderView::Stretch, QHeaderView::ResizeToContents, QHeaderView::ResizeToContents});
    layout->addWidget(table_, 1);
    connect(search_, &QLineEdit::returnPressed, this, &LedgerTab::search_ledgers);
    connect(button, &QPushButton::clicked, this, &LedgerTab::search_ledgers);
}

LedgerTab::~LedgerTab() = default;

// True only while the worker thread runs, so a finished sync does not block the next one.
bool LedgerTab::is_syncing() const {
    return sync_worker_ && sync_worker_->isRunning();
}

// Loading waits for the first show, so building the page costs no look-up. Later shows keep what
// is in the table.
void LedgerTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    _refresh_view();
}

namespace {
// What the loading thread hands back to the GUI thread. company, ledgers and stale count only when
// ok is set, whereas cache is filled as soon as it is open, even if a later step fails.
struct LedgerLoad {
    std::shared_ptr<TallyCache> cache;
    QString company;
    std::vector<CachedLedger> ledgers;
    bool stale = false;
    bool ok = false;
};
} // namespace

// Loads the cached ledgers in one background pass and then starts a sync if they are stale.
// loading_ keeps a second pass from starting before the first has answered.
void LedgerTab::_refresh_view() {
    const TallyAddress address = TallyAddress::of(*config_);
    if (!address.usable() || loading_)
        return;
    loading_ = true;
    // The cache opening, the company look-up and the read run off the GUI thread.
    run_in_background<LedgerLoad>(
        this,
        [address, cache = cache_]() mutable {
            LedgerLoad load;
            try {
                // The first load creates the cache; later ones reuse the one stored in cache_.
                if (!cache)
                    cache = std::make_shared<TallyCache>();
            } catch (const std::exception& e) {
                qCWarning(lcTallyPage).noquote() << QStringLiteral("Could not open Tally cache: %1")
                                                        .arg(QString::fromUtf8(e.what()));
                return load;
            }
            load.cache = cache;
            try {
                // Calls the connector directly with the tab's own cache, so an object put in by
                // set_tally_hooks has no part in this look-up.
                load.company =
                    tally::fetch_active_company_cached(address.host, address.port, *cache, 60);
            } catch (const std::exception& e) {
                qCWarning(lcTallyPage).noquote()
                    << QStringLiteral("Active company fetch failed: %1")
                           .arg(QString::fromUtf8(e.what()));
                return load;
            }
            // Without a company name there is no key to read ledgers by, so ok stays false and the
            // table is left as it was.
            if (load.company.isEmpty())
                return load;
            try {
                load.ledgers = cache->get_ledgers(load.company);
                load.stale = cache->is_ledgers_stale(load.company);
                // Set last, after both reads, so an exception in either one leaves the load marked
                // as failed.
                load.ok = true;
            } catch (const std::exception& e) {
                qCWarning(lcTallyPage).noquote()
                    << QStringLiteral("Could not read cached ledgers: %1")
                           .arg(QString::fromUtf8(e.what()));
            }
            return load;
        },
        [this, address](LedgerLoad load) {
            // Cleared before any early return; otherwise one failed load would block every later
            // one.
            loading_ = false;
            // Kept even when the load failed, so that the next attempt does not open the cache
            // again.
            if (load.cache)
                cache_ = load.cache;
            if (!load.ok)
                return;
            company_ = load.company;
            ledgers_ = std::move(load.ledgers);
            // The cached rows are shown at once, stale or not; a sync replaces them later.
            _render_ledgers(ledgers_);
            emit ledgers_loaded();
            if (load.stale)
                _kick_background_sync(address.host, address.port, load.company);
        });
}

// Starts one worker that refreshes the cache for the given company. Nothing happens while another
// sync runs or before a cache has been opened.
void LedgerTab::_kick_background_sync(const QString& host, int port, const QString& company) {
    if (is_syncing() || !cache_)
        return;
    // The worker has no parent, so closing the tab does not destroy a thread that is still
    // running. It shares ownership of the cache and is deleted after it has finished.
    auto* worker = new tally::LedgerCacheSyncWorker(host, port, company, cache_, nullptr);
    sync_worker_ = worker;
    connect(worker, &tally::LedgerCacheSyncWorker::synced, this, &LedgerTab::_on_background_synced);
    connect(worker, &tally::LedgerCacheSyncWorker::failed, this,
            &LedgerTab::_on_background_sync_failed);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// The worker's count is not used: the synced ledgers are read back from the cache, off the GUI
// thread. background_sync_ended follows on each path, after the table has been redrawn if there is
// something to show.
void LedgerTab::_on_background_synced(int count) {
    (void)count;
    if (!company_ || !cache_) {
        emit background_sync_ended(true);
        return;
    }
    run_in_background<std::optional<std::vector<CachedLedger>>>(
        this,
        [cache = cache_, company = *company_]() -> std::optional<std::vector<CachedLedger>> {
            try {
                return cache->get_ledgers(company);
            } catch (const std::exception& e) {
                qCWarning(lcTallyPage).noquote()
                    << QStringLiteral("Could not read cached ledgers: %1")
                           .arg(QString::fromUtf8(e.what()));
                return std::nullopt;
            }
        },
        [this](std::optional<std::vector<CachedLedger>> ledgers) {
            if (ledgers) {
                ledgers_ = std::move(*ledgers);
                // Filters by the text in the search box at this moment, so a sync that ends while
                // the user is searching does not bring back the full list.
                _render_ledgers(_filter_cached(search_->text().trimmed().toLower()));
            }
            emit background_sync_ended(ledgers.has_value());
        });
}

// A failed sync is only logged, without a dialog, because the cached ledgers stay on screen and
// usable.
void LedgerTab::_on_background_sync_failed(const QString& message) {
    qCInfo(lcTallyPage).noquote()
        << QStringLiteral("Background ledger sync failed: %1").arg(message);
    emit background_sync_ended(false);
}

// The query must arrive trimmed and in lower case, as both callers pass it; only the names are
// lower-cased here. An empty query returns all ledgers.
std::vector<CachedLedger> LedgerTab::_filter_cached(const QString& query) const {
    if (query.isEmpty())
        return ledgers_;
    std::vector<CachedLedger> out;
    for (const CachedLedger& ledger : ledgers_) {
        if (ledger.name.toLower().contains(query))
            out.push_back(ledger);
    }
    return out;
}

void LedgerTab::search_ledgers() {
    _render_ledgers(_filter_cached(search_->text().trimmed().toLower()));
}

// Replaces all rows. ledgers_ itself is not changed, so a narrower search can be followed by a
// wider one.
void LedgerTab::_render_ledgers(const std::vector<CachedLedger>& ledgers) {
    // With sorting on, setting a cell in the sorted column could move the row at once, and its
    // remaining cells would land in another row.
    table_->setSortingEnabled(false);
    table_->setUpdatesEnabled(false);
    table_->setRowCount(0);
    table_->setRowCount(static_cast<int>(ledgers.size()));
    int row = 0;
    for (const CachedLedger& ledger : ledgers) {
        table_->setItem(row, 0, new SortItem(ledger.name));
        table_->setItem(row, 1, new SortItem(ledger.parent_group.value_or(QString())));
        // A missing balance shows as an empty cell, and its key of minus infinity puts it below
        // every real amount, debts included.
        auto* balance = new SortItem(
            ledger.closing_balance ? format_grouped_amount(*ledger.closing_balance) : QString(),
            ledger.closing_balance ? QVariant(*ledger.closing_balance) : QVariant(-HUGE_VAL));
        table_->setItem(row, 2, right_aligned(balance));
        ++row;
    }
    table_->setUpdatesEnabled(true);
    table_->setSortingEnabled(true);
}

// ---- common ground of the fetching tabs ----

TallyFetchTab::TallyFetchTab(AppConfig& config, QWidget* parent)
    : QWidget(parent), config_(&config) {}

// Adds the busy bar, the table and the detail panel below the controls. The constructor must
// already have set a vertical layout, and nothing may call begin_fetch before this has run.
void TallyFetchTab::build_table(const QStringList& headers) {
    auto* layout = qobject_cast<QVBoxLayout*>(this->layout());
    busy_ = new QProgressBar(this);
    // A range of 0 to 0 makes the bar run without showing a percentage, as the amount of work is
    // not known.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setMaximumHeight(4);
    busy_->hide();
    layout->addWidget(busy_);
    table_ = make_table(headers, this);
    layout->addWidget(table_, 1);
    detail_ = new QFrame(this);
    detail_->setObjectName(QStringLiteral("detailPanel"));
    detail_->setFrameShape(QFrame::StyledPanel);
    detail_->setMinimumHeight(60);
    detail_->setMaximumHeight(160);
    auto* inner = new QVBoxLayout(detail_);
    detail_label_ = new QLabel(detail_);
    detail_label_->setWordWrap(true);
    detail_label_->setTextFormat(Qt::RichText);
    detail_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    inner->addWidget(detail_label_);
    detail_->hide();
    layout->addWidget(detail_);
}

bool TallyFetchTab::is_fetching() const {
    return fetching_;
}

// Opens a new request. Raising generation_ makes answers still under way count as outdated, so
// callers must copy the number after this call, not before.
void TallyFetchTab::begin_fetch() {
    ++generation_;
    fetching_ = true;
    busy_->show();
    fetch_->setEnabled(false);
    table_->setRowCount(0);
    detail_->hide();
}

// Called by the handlers for success and failure alike; a path that skips it would leave the
// button disabled.
void TallyFetchTab::end_fetch() {
    fetching_ = false;
    busy_->hide();
    fetch_->setEnabled(true);
}

void TallyFetchTab::show_detail(const QString& html) {
    detail_label_->setText(html);
    detail_->show();
}

// Looks up the active company and then calls start, unless a newer request has begun meanwhile.
// The number is read here, so the caller must have raised generation_ already.
void TallyFetchTab::with_company(const TallyAddress& address,
                                 std::function<void(const QString&)> start) {
    const int generation = generation_;
    tally_hooks().fetch_active_company(
        address.host, address.port, this,
        [this, generation, start = std::move(start)](const std::optional<QString>& company) {
            if (is_latest(generation))
                start(company.value_or(QString()));
        });
}

// ---- registers ----

PaymentTab::PaymentTab(AppConfig& config, QWidget* parent)
    : PaymentTab(config, parent, QStringLiteral("Payment"), QStringLiteral("Payments")) {}

// Shared by all four registers: vch_type selects the vouchers to ask for, while plural appears on
// the button and in the error text.
PaymentTab::PaymentTab(AppConfig& config, QWidget* parent, const QString& vch_type,
                       const QString& plural)
    : TallyFetchTab(config, parent), vch_type_(vch_type), plural_(plural) {
    auto* layout = tab_layout(this);
    controls_ = new QWidget(this);
    auto* row = new QHBoxLayout(controls_);
    row->setContentsMargins(0, 0, 0, 0);
    const auto range = default_voucher_range(QDate::currentDate());
    from_ = date_edit(range.first, controls_);
    to_ = date_edit(range.second, controls_);
    fetch_ = new QPushButton(QStringLiteral("Fetch ") + plural, controls_);
    fetch_->setObjectName(QStringLiteral("primaryBtn"));
    row->addWidget(new QLabel(QStringLiteral("From:"), controls_));
    row->addWidget(from_);
    row->addWidget(new QLabel(QStringLiteral("To:"), controls_));
    row->addWidget(to_);
    row->addWidget(fetch_);
    row->addStretch();
    layout->addWidget(controls_);
    build_table({QStringLiteral("Date"), QStringLiteral("Vch No"), QStringLiteral("Party Name"),
                 QStringLiteral("Amount")});
    set_modes(table_, {QHeaderView::ResizeToContents, QHeaderView::ResizeToContents,
                       QHeaderView::Stretch, QHeaderView::ResizeToContents});
    connect(fetch_, &QPushButton::clicked, this, &PaymentTab::fetch_vouchers);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &PaymentTab::_on_selection_changed);
}

PurchaseTab::PurchaseTab(AppConfig& config, QWidget* parent)
    : PaymentTab(config, parent, QStringLiteral("Purchase"), QStringLiteral("Purchases")) {}
SalesTab::SalesTab(AppConfig& config, QWidget* parent)
    : PaymentTab(config, parent, QStringLiteral("Sales"), QStringLiteral("Sales")) {}
ReceiptTab::ReceiptTab(AppConfig& config, QWidget* parent)
    : PaymentTab(config, parent, QStringLiteral("Receipt"), QStringLiteral("Receipts")) {}

void PaymentTab::fetch_vouchers() {
    const TallyAddress address = TallyAddress::of(*config_);
    if (!address.usable())
        return;
    // The dates are read now, so edits made during the company look-up do not alter this request.
    const QString from = from_->date().toString(kDateForm);
    const QString to = to_->date().toString(kDateForm);
    begin_fetch();
    const int generation = generation_;
    // The generation is checked twice: with_company tests it before the worker is created, and the
    // handlers test it again when the worker answers. An outdated worker runs to its end, but its
    // result is dropped.
    with_company(address, [this, address, from, to, generation](const QString& company) {
        auto* worker =
            new tally::VoucherFetchWorker(address.host, address.port, from, to, vch_type_, company);
        connect(worker, &tally::VoucherFetchWorker::vouchers_ready, this,
                [this, generation](const QList<VoucherRegisterRow>& rows) {
                    if (is_latest(generation))
                        _on_vouchers_ready(rows);
                });
        connect(worker, &tally::VoucherFetchWorker::error_occurred, this,
                [this, generation](const QString& message) {
                    if (is_latest(generation))
                        _on_fetch_error(message);
                });
        // The thread object is deleted through its finished signal, whichever result it reported,
        // and whether or not that result was still wanted.
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
    });
}

void PaymentTab::_on_vouchers_ready(const QList<VoucherRegisterRow>& vouchers) {
    end_fetch();
    // Off until all cells are set, so that no row moves while it is being filled.
    table_->setSortingEnabled(false);
    table_->setUpdatesEnabled(false);
    table_->setRowCount(static_cast<int>(vouchers.size()));
    int row = 0;
    for (const VoucherRegisterRow& v : vouchers) {
        const QString date = text_of(v.date);
        auto* date_item = new SortItem(date, date_key(date));
        // The record travels with the date cell, so it stays with its row however the table is
        // sorted.
        date_item->setData(kRowRole, QVariant::fromValue(v));
        table_->setItem(row, 0, date_item);
        table_->setItem(row, 1, new SortItem(text_of(v.vch_no)));
        table_->setItem(
            row, 2, new SortItem(v.party.empty() ? QStringLiteral("Unknown") : text_of(v.party)));
        const QString amount = v.amount.empty() ? QStringLiteral("0.00") : text_of(v.amount);
        // The cell shows the amount as the server wrote it, while the parsed number serves as the
        // sort key.
        table_->setItem(row, 3, right_aligned(new SortItem(amount, parse_amt(v.amount))));
        ++row;
    }
    table_->setUpdatesEnabled(true);
    table_->setSortingEnabled(true);
    emit fetch_ended(true);
}

void PaymentTab::_on_selection_changed() {
    const QList<QTableWidgetItem*> selected = table_->selectedItems();
    if (selected.isEmpty()) {
        detail_->hide();
        return;
    }
    // Any column may come first in the selection, so the row number is used to reach the date cell
    // that holds the record.
    const QTableWidgetItem* date = table_->item(selected.first()->row(), 0);
    if (!date)
        return;
    const auto v = date->data(kRowRole).value<VoucherRegisterRow>();
    QString html = html_line(QStringLiteral("Party Name:"), text_of(v.party));
    html += v.vch_no.empty() ? QStringLiteral("<b>Voucher No:</b> <i>None</i><br>")
                             : html_line(QStringLiteral("Voucher No:"), text_of(v.vch_no));
    html += html_line(QStringLiteral("Date:"), text_of(v.date));
    html += html_line(QStringLiteral("Amount:"), text_of(v.amount));
    if (!v.reference.empty())
        html += html_line(QStringLiteral("Reference:"), text_of(v.reference));
    if (!v.narration.empty())
        html += html_line(QStringLiteral("Narration:"), text_of(v.narration));
    show_detail(html);
}

void PaymentTab::_on_fetch_error(const QString& message) {
    // Ends the busy state before the dialog opens, so the bar does not keep running behind it.
    end_fetch();
    dialog_service().critical(this, QStringLiteral("Tally Error"),
                              QStringLiteral("Failed to fetch ") + plural_ + QStringLiteral(": ") +
                                  message);
    emit fetch_ended(false);
}

// ---- bank ----

BankStatementTab::BankStatementTab(AppConfig& config, QWidget* parent)
    : TallyFetchTab(config, parent) {
    auto* layout = tab_layout(this);
    controls_ = new QWidget(this);
    // The bank on a row of its own: with the dates and the button the row would not fit the
    // window's minimum width.
    auto* rows = new QVBoxLayout(controls_);
    rows->setContentsMargins(0, 0, 0, 0);
    auto* bank_row = new QHBoxLayout;
    auto* row = new QHBoxLayout;
    rows->addLayout(bank_row);
    rows->addLayout(row);
    banks_ = new QComboBox(controls_);
    banks_->setEditable(false);
    banks_->setMinimumWidth(200);
    const auto range = default_bank_range(QDate::currentDate());
    from_ = date_edit(range.first, controls_);
    to_ = date_edit(range.second, controls_);
    fetch_ = new QPushButton(QStringLiteral("Fetch Transactions"), controls_);
    fetch_->setObjectName(QStringLiteral("primaryBtn"));
    bank_row->addWidget(new QLabel(QStringLiteral("Bank:"), controls_));
    bank_row->addWidget(banks_);
    bank_row->addStretch();
    row->addWidget(new QLabel(QStringLiteral("From:"), controls_));
    row->addWidget(from_);
    row->addWidget(new QLabel(QStringLiteral("To:"), controls_));
    row->addWidget(to_);
    row->addWidget(fetch_);
    row->addStretch();
    layout->addWidget(controls_);
    build_table({QStringLiteral("Date"), QStringLiteral("Particulars"), QStringLiteral("Type"),
                 QStringLiteral("Debit (-)"), QStringLiteral("Credit (+)")});
    set_modes(table_,
              {QHeaderView::ResizeToContents, QHeaderView::Stretch, QHeaderView::ResizeToContents,
               QHeaderView::ResizeToContents, QHeaderView::ResizeToContents});
    connect(fetch_, &QPushButton::clicked, this, &BankStatementTab::fetch_transactions);
    connect(table_, &QTableWidget::itemSelectionChanged, this,
            &BankStatementTab::_on_selection_changed);
}

// Fills the bank list and lets its answer start the transaction fetch. It raises generation_
// itself instead of calling begin_fetch, so the table and the button stay as they are.
void BankStatementTab::load_banks() {
    const TallyAddress address = TallyAddress::of(*config_);
    if (!address.usable())
        return;
    ++generation_;
    fetching_ = true;
    busy_->show();
    const int generation = generation_;
    with_company(address, [this, address, generation](const QString& company) {
        auto* worker = new tally::BankLedgerFetchWorker(address.host, address.port, company);
        connect(worker, &tally::BankLedgerFetchWorker::ledgers_ready, this,
                [this, generation](const QList<BankLedgerRow>& banks) {
                    if (is_latest(generation))
                        _on_banks_ready(banks);
                });
        connect(worker, &tally::BankLedgerFetchWorker::error_occurred, this,
                [this, generation](const QString& message) {
                    if (is_latest(generation))
                        _on_bank_fetch_error(message);
                });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
    });
}

// Closes the bank request by hand, matching load_banks, and fetches straight away if there is a
// bank. fetch_ended is emitted here only for an empty list; otherwise the transaction fetch emits
// it.
void BankStatementTab::_on_banks_ready(const QList<BankLedgerRow>& banks) {
    fetching_ = false;
    busy_->hide();
    banks_->clear();
    // Adding the first item to an empty combo box selects it, so fetch_transactions finds a valid
    // index and does not turn back to load_banks.
    for (const BankLedgerRow& bank : banks)
        banks_->addItem(text_of(bank.name), QVariant::fromValue(bank));
    if (banks_->count() > 0)
        fetch_transactions();
    else
        emit fetch_ended(true);
}

void BankStatementTab::fetch_transactions() {
    // Without a chosen bank the button loads the list first, and _on_banks_ready then comes back
    // here.
    if (banks_->currentIndex() < 0) {
        load_banks();
        return;
    }
    const TallyAddress address = TallyAddress::of(*config_);
    if (!address.usable())
        return;
    const QString from = from_->date().toString(kDateForm);
    const QString to = to_->date().toString(kDateForm);
    // Taken before the look-up starts, so choosing another bank meanwhile does not change the
    // request.
    const QString ledger = text_of(banks_->currentData().value<BankLedgerRow>().name);
    begin_fetch();
    const int generation = generation_;
    with_company(address, [this, address, ledger, from, to, generation](const QString& company) {
        auto* worker = new tally::BankTransactionFetchWorker(address.host, address.port, ledger,
                                                             from, to, company);
        connect(worker, &tally::BankTransactionFetchWorker::transactions_ready, this,
                [this, generation](const QList<BankLedgerLine>& lines) {
                    if (is_latest(generation))
                        _on_transactions_ready(lines);
                });
        connect(worker, &tally::BankTransactionFetchWorker::error_occurred, this,
                [this, generation](const QString& message) {
                    if (is_latest(generation))
                        _on_bank_fetch_error(message);
                });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
    });
}

namespace {
// Returns the text for one side of a line and stores the parsed amount in value. Zero gives an
// empty string, so a withdrawal leaves its credit cell blank; 1500 gives "1,500.00".
QString amount_cell(const std::string& text, double& value) {
    value = parse_amt(text);
    return value == 0.0 ? QString() : format_grouped_amount(value);
}
} // namespace

void BankStatementTab::_on_transactions_ready(const QList<BankLedgerLine>& transactions) {
    end_fetch();
    table_->setSortingEnabled(false);
    table_->setUpdatesEnabled(false);
    table_->setRowCount(static_cast<int>(transactions.size()));
    int row = 0;
    for (const BankLedgerLine& line : transactions) {
        const QString date = text_of(line.date);
        auto* date_item = new SortItem(date, date_key(date));
        date_item->setData(kRowRole, QVariant::fromValue(line));
        table_->setItem(row, 0, date_item);
        table_->setItem(row, 1, new SortItem(text_of(line.particulars)));
        table_->setItem(row, 2, new SortItem(text_of(line.vch_type)));
        double debit = 0;
        double credit = 0;
        const QString debit_text = amount_cell(line.debit, debit);
        const QString credit_text = amount_cell(line.credit, credit);
        // A blank cell still has 0 as its key, so the column sorts by number throughout.
        table_->setItem(row, 3, right_aligned(new SortItem(debit_text, debit)));
        table_->setItem(row, 4, right_aligned(new SortItem(credit_text, credit)));
        ++row;
    }
    table_->setUpdatesEnabled(true);
    table_->setSortingEnabled(true);
    emit fetch_ended(true);
}

void BankStatementTab::_on_selection_changed() {
    const QList<QTableWidgetItem*> selected = table_->selectedItems();
    if (selected.isEmpty()) {
        detail_->hide();
        return;
    }
    const QTableWidgetItem* date = table_->item(selected.first()->row(), 0);
    if (!date)
        return;
    const auto line = date->data(kRowRole).value<BankLedgerLine>();
    QString html = html_line(QStringLiteral("Particulars:"), text_of(line.particulars));
    html += html_line(QStringLiteral("Date:"), text_of(line.date));
    html += html_line(QStringLiteral("Voucher Type:"), text_of(line.vch_type));
    // value is reused: each amount_cell call overwrites it, so each test must directly follow its
    // own call.
    double value = 0;
    const QString debit = amount_cell(line.debit, value);
    if (value != 0.0)
        html += html_line(QStringLiteral("Withdrawal (Debit):"), debit);
    const QString credit = amount_cell(line.credit, value);
    if (value != 0.0)
        html += html_line(QStringLiteral("Deposit (Credit):"), credit);
    show_detail(html);
}

// Serves both the bank list and the transactions, which is why the message names neither.
void BankStatementTab::_on_bank_fetch_error(const QString& message) {
    end_fetch();
    dialog_service().critical(this, QStringLiteral("Tally Error"),
                              QStringLiteral("Bank request failed: ") + message);
    emit fetch_ended(false);
}

// ---- page ----

TallyPage::TallyPage(AppConfig& config, QWidget* parent) : QWidget(parent), config_(&config) {
    setObjectName(QStringLiteral("tallyPage"));
    // A window too short for the page scrolls it rather than squeezing its parts.
    auto* layout = new QVBoxLayout(ThemeManager::make_scrolling_body(this));
    layout->setContentsMargins(ThemeManager::CONTENT_MARGIN, ThemeManager::CONTENT_TOP,
                               ThemeManager::CONTENT_MARGIN, ThemeManager::CONTENT_BOTTOM);
    layout->setSpacing(ThemeManager::SPACING_MD);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Tally"), this);
    title->setFont(ThemeManager::font_section_header());
    header->addWidget(title);
    header->addStretch();
    layout->addLayout(header);
    layout->addWidget(ThemeManager::make_hseparator(this));

    tabs_ = new QTabWidget(this);
    ledgers_ = new LedgerTab(config, tabs_);
    // The order is fixed by voucher_tab: the register at position i must be the tab at index i +
    // 1.
    registers_ = {new PaymentTab(config, tabs_), new PurchaseTab(config, tabs_),
                  new SalesTab(config, tabs_), new ReceiptTab(config, tabs_)};
    bank_ = new BankStatementTab(config, tabs_);
    tabs_->addTab(ledgers_, QStringLiteral("Ledgers"));
    tabs_->addTab(registers_[0], QStringLiteral("Payments"));
    tabs_->addTab(registers_[1], QStringLiteral("Purchase (PO)"));
    tabs_->addTab(registers_[2], QStringLiteral("Sales (Invoice)"));
    tabs_->addTab(registers_[3], QStringLiteral("Receipts"));
    tabs_->addTab(bank_, QStringLiteral("Bank Statement"));
    layout->addWidget(tabs_, 1);

    const TallyAddress address = TallyAddress::of(config);
    host_ = address.host;
    port_ = address.port;
    // Connected after the tabs are added, because the first addTab already changes the current
    // index.
    connect(tabs_, &QTabWidget::currentChanged, this, &TallyPage::_on_tab_changed);
}

// Tabs 1 to 4 are the registers, so index 3 gives registers_[2], the sales tab. Other indexes give
// null.
PaymentTab* TallyPage::voucher_tab(int index) const {
    return index >= 1 && index <= 4 ? registers_[index - 1] : nullptr;
}

void TallyPage::_on_tab_changed(int index) {
    if (fetched_.contains(index))
        return;
    // Marked when the fetch is started, not when it succeeds, so returning to a tab does not
    // repeat a failed request; the tab's own button does. Index 0 is only marked, since the ledger
    // tab loads itself.
    fetched_.insert(index);
    if (PaymentTab* tab = voucher_tab(index))
        tab->fetch_vouchers();
    else if (index == 5)
        bank_->load_banks();
}

// Takes over new settings. A changed host or port forgets which tabs were fetched: the current one
// reloads at once, the others when next opened. Only the address is kept, so config must outlive
// the page.
void TallyPage::sync_from_config(AppConfig& config) {
    const TallyAddress address = TallyAddress::of(config);
    if (address.host != host_ || address.port != port_)
        fetched_.clear();
    host_ = address.host;
    port_ = address.port;
    config_ = &config;
    ledgers_->set_config(config);
    for (PaymentTab* tab : std::as_const(registers_))
        tab->set_config(config);
    bank_->set_config(config);
    // Has to come after the tabs received the new config, since a fetch reads its address from
    // there. If the current tab is still marked as fetched, nothing happens.
    _on_tab_changed(tabs_->currentIndex());
}

} // namespace scrivara
