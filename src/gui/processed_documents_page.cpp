/*
 * Shows the stored history of processed documents page by page, with filters, a detail panel and a
 * CSV export. Each query takes a snapshot of the filters and runs in a HistoryQueryWorker thread
 * with its own StorageManager, and the answer comes back to the page by signal. worker_ marks the
 * one query whose answer still counts; starting another replaces it. The result fills
 * filtered_docs_, and each table row carries its index into that list, so selection and context
 * menu find their record after sorting. An export runs beside the table queries: it counts first,
 * then asks for a file, then hands over to a CsvExportWorker.
 */
#include "gui/processed_documents_page.h"

#include "gui/dialog_service.h"
#include "gui/file_reveal.h"
#include "gui/theme_manager.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcHistory, "scrivara.gui.processed_documents_page")

namespace scrivara {
namespace {

// Registers the record list with Qt's type system, so that the worker's signal can be queued from
// its thread to the page. Only the registration matters; the returned id is not needed.
[[maybe_unused]] const int kRecordsType = qRegisterMetaType<std::vector<DocumentRecord>>();

// Counts worker objects, raised in the constructor and lowered in the destructor. Atomic, so it
// can be read without a lock.
std::atomic<int> g_alive_workers{0};

// The order must match the header labels in _create_ui, and kColumns stays last because it is the
// number of columns. eventFilter also relies on kOriginal, kRenamed and kSummary being neighbours.
enum Column { kDate, kOriginal, kRenamed, kSummary, kStatus, kType, kColumns };

// Turns "FAILED" or "failed" into "Failed", the spelling the status filter shows.
QString capitalized(const QString& word) {
    if (word.isEmpty())
        return word;
    return word.left(1).toUpper() + word.mid(1).toLower();
}

// Expects a lower-case status, as _populate_table passes it. Another status gives an empty key,
// and its cell keeps the default colour.
QString status_color_key(const QString& status) {
    if (status == QLatin1String("success"))
        return QStringLiteral("STATUS_SUCCESS");
    if (status == QLatin1String("failed"))
        return QStringLiteral("STATUS_FAILED");
    if (status == QLatin1String("skipped"))
        return QStringLiteral("STATUS_SKIPPED");
    return {};
}

// A stored time that cannot be converted is shown as it stands, so an odd value stays visible
// instead of leaving an empty cell.
QString shown_time(const DocumentRecord& record) {
    const QString stored = history_text::field_text(record, "processed_at");
    if (stored.isEmpty())
        return {};
    const auto readable = iso_time_text(stored.toStdString(), false);
    return readable ? QString::fromStdString(*readable) : stored;
}

QString path_at(const DocumentRecord& record, const char* key) {
    return history_text::field_text(record, key);
}

QPushButton* secondary_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("secondaryBtn"));
    return button;
}

} // namespace

// ---- worker ----

HistoryQueryWorker::HistoryQueryWorker(QString db_path, std::int64_t page, std::int64_t page_size,
                                       HistoryFilters filters)
    : db_path_(std::move(db_path)), page_(page), page_size_(page_size),
      filters_(std::move(filters)) {
    setObjectName(QStringLiteral("history-query"));
    g_alive_workers.fetch_add(1);
    // Names QThread::finished on purpose: this class has its own finished signal, which carries
    // the result and is emitted while the thread is still running. The worker deletes itself once
    // the thread has ended, so it must be created with new, must not be deleted by its creator,
    // and goes away this way only if it was started.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

HistoryQueryWorker::~HistoryQueryWorker() {
    g_alive_workers.fetch_sub(1);
}

// Counts objects rather than running threads: a worker whose thread has ended still counts until
// its deferred deletion has taken place.
int HistoryQueryWorker::alive() {
    return g_alive_workers.load();
}

// Runs in the worker's own thread and touches no widget. It ends in either finished or error; the
// catch blocks are needed because an exception leaving run would terminate the program.
void HistoryQueryWorker::run() {
    try {
        // Opened here, inside the thread, from the path alone, so the page's own StorageManager is
        // not used across threads.
        const StorageManager storage(db_path_);
        std::vector<DocumentRecord> records =
            storage.get_documents_page(page_, page_size_, filters_.status, filters_.start_date,
                                       filters_.end_date, filters_.search);
        const std::int64_t total = storage.get_documents_count(filters_.status, filters_.start_date,
                                                               filters_.end_date, filters_.search);
        // The page lives in another thread than the one emitting, so Qt queues this call and its
        // handler runs in the page's event loop.
        emit finished(records, static_cast<qint64>(total));
    } catch (const std::exception& e) {
        emit error(QString::fromUtf8(e.what()));
    } catch (...) {
        emit error(QStringLiteral("Unknown error"));
    }
}

// ---- page ----

ProcessedDocumentsPage::ProcessedDocumentsPage(std::shared_ptr<StorageManager> storage_manager,
                                               QWidget* parent)
    : QWidget(parent), storage_manager_(std::move(storage_manager)) {
    setObjectName(QStringLiteral("processedDocumentsPage"));
    // Single shot, so one pause in the typing leads to one query. Nothing is loaded during
    // construction; the first query waits for showEvent.
    search_timer_.setSingleShot(true);
    search_timer_.setInterval(kSearchDelayMs);
    connect(&search_timer_, &QTimer::timeout, this, &ProcessedDocumentsPage::_reset_and_query);
    _create_ui();
}

// Query workers need no stopping here. They have no parent, so they are not destroyed with the
// page, and Qt drops their connections to it.
ProcessedDocumentsPage::~ProcessedDocumentsPage() {
    // A running export stops between rows and leaves no file; its worker ends on its own.
    if (export_cancel_)
        export_cancel_->store(true);
}

void ProcessedDocumentsPage::_create_ui() {
    // A window too short for the page scrolls it rather than squeezing its parts.
    auto* root = new QVBoxLayout(ThemeManager::make_scrolling_body(this));
    root->setContentsMargins(ThemeManager::CONTENT_MARGIN, ThemeManager::CONTENT_TOP,
                             ThemeManager::CONTENT_MARGIN, ThemeManager::CONTENT_BOTTOM);
    root->setSpacing(ThemeManager::SPACING_LG);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Processed Documents"), this);
    title->setObjectName(QStringLiteral("historyTitle"));
    title->setFont(ThemeManager::font_section_header());
    header->addWidget(title);
    header->addStretch();
    export_button = secondary_button(QStringLiteral("\u2B07 Export CSV"), this);
    export_button->setToolTip(QStringLiteral("Export currently filtered documents to CSV"));
    refresh_button = new QPushButton(QStringLiteral("\u21BB Refresh"), this);
    header->addWidget(export_button);
    header->addWidget(refresh_button);
    root->addLayout(header);

    search_edit = new QLineEdit(this);
    search_edit->setClearButtonEnabled(true);
    search_edit->setPlaceholderText(QStringLiteral("Search documents, filenames, summaries\u2026"));
    root->addWidget(search_edit);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("Status:"), this));
    status_combo = new QComboBox(this);
    status_combo->addItems({QStringLiteral("All"), QStringLiteral("Success"),
                            QStringLiteral("Failed"), QStringLiteral("Skipped")});
    status_combo->setMinimumWidth(120);
    filters->addWidget(status_combo);
    filters->addSpacing(ThemeManager::SPACING_LG);
    const QDate today = QDate::currentDate();
    const auto date_edit = [this](const QDate& date) {
        auto* edit = new QDateEdit(date, this);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        // The application style sheet sets no minimum width, which leaves too little room
        // for the whole day next to the pop-up button.
        edit->setStyleSheet(QStringLiteral("QDateEdit { min-width: 96px; }"));
        return edit;
    };
    filters->addWidget(new QLabel(QStringLiteral("From:"), this));
    // The first view reaches from 30 days ago to today, which is 31 days with both ends included.
    from_date = date_edit(today.addDays(-30));
    filters->addWidget(from_date);
    filters->addWidget(new QLabel(QStringLiteral("To:"), this));
    to_date = date_edit(today);
    filters->addWidget(to_date);
    filters->addStretch();
    count_label = ThemeManager::make_muted_label(QStringLiteral("0 documents"), this);
    filters->addWidget(count_label);
    root->addLayout(filters);

    auto* paging = new QHBoxLayout;
    paging->addStretch();
    prev_button = secondary_button(QStringLiteral("\u2190 Previous"), this);
    page_label = ThemeManager::make_muted_label(QStringLiteral("Page 1 of 1"), this);
    page_label->setAlignment(Qt::AlignCenter);
    page_label->setMinimumWidth(120);
    next_button = secondary_button(QStringLiteral("Next \u2192"), this);
    // Both stay off until a first result tells how many pages there are; see update_action_buttons
    // and _update_pagination_controls.
    prev_button->setEnabled(false);
    next_button->setEnabled(false);
    paging->addWidget(prev_button);
    paging->addWidget(page_label);
    paging->addWidget(next_button);
    paging->addStretch();
    root->addLayout(paging);

    // The order of the two pages is fixed: index 0 is the table and index 1 the loading view.
    // _set_loading and is_loading use these numbers.
    table_stack = new QStackedWidget(this);
    table = new QTableWidget(0, kColumns, table_stack);
    table->setObjectName(QStringLiteral("historyTable"));
    table->setHorizontalHeaderLabels({QStringLiteral("Date Processed"),
                                      QStringLiteral("Original File Name"),
                                      QStringLiteral("New Name"), QStringLiteral("Summary / Error"),
                                      QStringLiteral("Status"), QStringLiteral("Type")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(false);
    table->setWordWrap(true);
    table->setAlternatingRowColors(true);
    // Without tracking, mouse moves arrive only while a button is held, and eventFilter could not
    // change the cursor on a plain hover.
    table->setMouseTracking(true);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setMinimumSectionSize(24);
    // Fixed stops the user from dragging row heights; resizeRowsToContents in _populate_table can
    // still set them.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    QHeaderView* columns = table->horizontalHeader();
    table->setColumnWidth(kOriginal, 260);
    table->setColumnWidth(kRenamed, 260);
    table->setColumnWidth(kSummary, 420);
    columns->setSectionResizeMode(kDate, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(kOriginal, QHeaderView::Stretch);
    columns->setSectionResizeMode(kRenamed, QHeaderView::Stretch);
    columns->setSectionResizeMode(kSummary, QHeaderView::Stretch);
    columns->setSectionResizeMode(kStatus, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(kType, QHeaderView::Stretch);
    // Newest first until the user sorts by a column.
    columns->setSortIndicator(kDate, Qt::DescendingOrder);
    // Enabling sorting sorts at once by the header's current indicator, so the indicator has to be
    // set first. The sort reorders just the loaded page, not the whole history.
    table->setSortingEnabled(true);
    // The table is a scroll area, so its mouse events go to the viewport and the filter has to sit
    // there.
    table->viewport()->installEventFilter(this);
    table_stack->addWidget(table);

    auto* loading = new QWidget(table_stack);
    auto* loading_layout = new QVBoxLayout(loading);
    loading_layout->addStretch();
    auto* loading_label = ThemeManager::make_muted_label(QStringLiteral("Loading\u2026"), loading);
    loading_label->setAlignment(Qt::AlignCenter);
    loading_layout->addWidget(loading_label);
    auto* spinner = new QProgressBar(loading);
    // An empty range makes the bar show endless motion instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(260, 6);
    loading_layout->addWidget(spinner, 0, Qt::AlignHCenter);
    loading_layout->addStretch();
    table_stack->addWidget(loading);
    root->addWidget(table_stack, 1);

    detail_panel = new QFrame(this);
    detail_panel->setObjectName(QStringLiteral("detailPanel"));
    detail_panel->setFrameShape(QFrame::StyledPanel);
    // The height stays the same for every record, so the table above does not jump from one
    // selection to the next; longer text scrolls inside the panel.
    detail_panel->setFixedHeight(200);
    auto* panel = new QVBoxLayout(detail_panel);
    panel->setContentsMargins(12, 10, 12, 10);
    panel->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    type_badge = new QLabel(detail_panel);
    type_badge->setObjectName(QStringLiteral("typeBadge"));
    type_badge->setTextFormat(Qt::PlainText);
    confidence_label = ThemeManager::make_muted_label({}, detail_panel);
    confidence_label->setTextFormat(Qt::PlainText);
    reveal_original_button =
        secondary_button(QStringLiteral("\u2197 Reveal Original"), detail_panel);
    reveal_original_button->setToolTip(QStringLiteral("Reveal original file in Finder"));
    reveal_renamed_button = secondary_button(QStringLiteral("\u2197 Reveal Renamed"), detail_panel);
    reveal_renamed_button->setToolTip(QStringLiteral("Reveal renamed file in Finder"));
    top->addWidget(type_badge);
    top->addWidget(confidence_label);
    top->addStretch();
    top->addWidget(reveal_original_button);
    top->addWidget(reveal_renamed_button);
    panel->addLayout(top);

    auto* scroll = new QScrollArea(detail_panel);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget(scroll);
    auto* lines = new QVBoxLayout(body);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    summary_label = ThemeManager::make_muted_label({}, body);
    // The text comes from the documents and their processing. Plain format keeps Qt from guessing
    // that something in it is markup.
    summary_label->setTextFormat(Qt::PlainText);
    summary_label->setWordWrap(true);
    summary_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Gets no text format here, because _populate_detail_panel chooses plain or rich for each
    // record.
    fields_label = new QLabel(body);
    fields_label->setObjectName(QStringLiteral("detailFields"));
    fields_label->setWordWrap(true);
    fields_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    meta_label = ThemeManager::make_muted_label({}, body);
    meta_label->setTextFormat(Qt::PlainText);
    meta_label->setWordWrap(true);
    lines->addWidget(summary_label);
    lines->addWidget(fields_label);
    lines->addWidget(meta_label);
    lines->addStretch();
    scroll->setWidget(body);
    panel->addWidget(scroll);
    detail_panel->hide();
    root->addWidget(detail_panel);

    // The signals are connected last, after the combo box and the dates have their first values,
    // so building the page does not start a query, and a slot finds every widget in place.
    connect(export_button, &QPushButton::clicked, this, &ProcessedDocumentsPage::_export_csv);
    connect(refresh_button, &QPushButton::clicked, this, &ProcessedDocumentsPage::_load_documents);
    connect(search_edit, &QLineEdit::textChanged, this,
            &ProcessedDocumentsPage::_on_search_changed);
    connect(status_combo, &QComboBox::currentIndexChanged, this,
            &ProcessedDocumentsPage::_reset_and_query);
    connect(from_date, &QDateEdit::dateChanged, this, &ProcessedDocumentsPage::_reset_and_query);
    connect(to_date, &QDateEdit::dateChanged, this, &ProcessedDocumentsPage::_reset_and_query);
    connect(prev_button, &QPushButton::clicked, this, &ProcessedDocumentsPage::_go_prev_page);
    connect(next_button, &QPushButton::clicked, this, &ProcessedDocumentsPage::_go_next_page);
    connect(table, &QTableWidget::itemSelectionChanged, this,
            &ProcessedDocumentsPage::_on_row_selected);
    connect(table, &QWidget::customContextMenuRequested, this,
            &ProcessedDocumentsPage::_show_context_menu);
    connect(reveal_original_button, &QPushButton::clicked, this,
            &ProcessedDocumentsPage::_reveal_original);
    connect(reveal_renamed_button, &QPushButton::clicked, this,
            &ProcessedDocumentsPage::_reveal_renamed);
}

// Loads once, on the first show, because a page can be shown many times. The zero timer lets the
// show event finish before the query begins; later updates come from the filters, the paging
// buttons or Refresh.
void ProcessedDocumentsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!loaded_once_) {
        loaded_once_ = true;
        QTimer::singleShot(0, this, &ProcessedDocumentsPage::_load_documents);
    }
}

// Just watches: it sets the cursor and then passes the event on, so selection and tooltips work as
// before.
bool ProcessedDocumentsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table->viewport() && event->type() == QEvent::MouseMove) {
        const auto* move = static_cast<QMouseEvent*>(event);
        const QModelIndex index = table->indexAt(move->position().toPoint());
        // Only the name and summary columns are given tooltips. The question-mark cursor appears
        // where the cell really has one, so an empty tooltip leaves the arrow.
        const bool tipped = index.isValid() && index.column() >= kOriginal &&
                            index.column() <= kSummary &&
                            !index.data(Qt::ToolTipRole).toString().isEmpty();
        table->viewport()->setCursor(tipped ? Qt::WhatsThisCursor : Qt::ArrowCursor);
    }
    return QWidget::eventFilter(watched, event);
}

// ---- queries ----

void ProcessedDocumentsPage::_load_documents() {
    _reset_and_query();
}

// Used when a filter changes and for Refresh. The result may have fewer pages than before, so the
// old page number could lie past its end.
void ProcessedDocumentsPage::_reset_and_query() {
    current_page_ = 1;
    _run_query();
}

void ProcessedDocumentsPage::_on_search_changed(const QString&) {
    search_timer_.start(); // restarts: a query follows only a pause in the typing
}

// Rounds up by adding kPageSize - 1 first. With a page size of 50, 101 documents give (101 + 49) /
// 50 = 3 pages, and 100 give 2. No documents still count as one page, so the label reads "Page 1
// of 1".
int ProcessedDocumentsPage::pages() const {
    return static_cast<int>(std::max<std::int64_t>(1, (total_count_ + kPageSize - 1) / kPageSize));
}

void ProcessedDocumentsPage::_go_prev_page() {
    if (current_page_ <= 1)
        return;
    --current_page_;
    _run_query();
}

// The limit comes from the total of the last successful query.
void ProcessedDocumentsPage::_go_next_page() {
    if (current_page_ >= pages())
        return;
    ++current_page_;
    _run_query();
}

HistoryFilters ProcessedDocumentsPage::_build_filter_params() const {
    // Indexed by the position in status_combo, so both lists must keep the same order. Position 0,
    // "All", leaves the status unset, as does -1, which the combo box gives when nothing is
    // chosen.
    static const QString kStatuses[] = {QString(), QStringLiteral("success"),
                                        QStringLiteral("failed"), QStringLiteral("skipped")};
    HistoryFilters filters;
    const int index = status_combo->currentIndex();
    if (index > 0 && index < 4)
        filters.status = kStatuses[index];
    // The first day counts from its first second and the last day to 23:59:59, so choosing the
    // same day twice covers that whole day.
    filters.start_date =
        from_date->date().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
    filters.end_date =
        to_date->date().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 23:59:59");
    // Spaces alone become an empty search.
    filters.search = search_edit->text().trimmed();
    return filters;
}

void ProcessedDocumentsPage::_run_query() {
    // The search text is read below, so a timer still waiting from the typing would only repeat
    // this query.
    search_timer_.stop();
    // Clicking through pages quickly leads here while a query is still running. Its worker is let
    // go rather than waited for, which keeps the window responsive.
    if (worker_) {
        // The older query runs on to its end; its answer reaches nobody.
        disconnect(worker_, nullptr, this, nullptr);
        worker_ = nullptr;
    }
    const HistoryFilters filters = _build_filter_params();
    _set_loading(true);
    auto* worker =
        new HistoryQueryWorker(storage_manager_->db_path(), current_page_, kPageSize, filters);
    // Set before the thread starts, so that the handlers below can compare against it when the
    // answer arrives.
    worker_ = worker;
    // disconnect does not take back a call that is already queued. The comparison catches such a
    // late answer; it looks at the pointer's value alone and does not touch the old worker.
    connect(worker, &HistoryQueryWorker::finished, this,
            [this, worker](const std::vector<DocumentRecord>& records, qint64 total) {
                if (worker_ == worker)
                    _on_query_finished(records, total);
            });
    connect(worker, &HistoryQueryWorker::error, this, [this, worker](const QString& message) {
        if (worker_ == worker)
            _on_query_error(message);
    });
    // Sent before the thread starts, so it comes ahead of the matching query_done. A query that is
    // replaced gets no query_done of its own, so listeners may see two starts followed by one end.
    emit query_started();
    worker->start();
}

// The order matters: the total and the records must be stored before the table and the page label
// are built from them, and loading must end before the paging buttons are set, because
// update_action_buttons switches them off while loading.
void ProcessedDocumentsPage::_on_query_finished(const std::vector<DocumentRecord>& records,
                                                qint64 total) {
    // The worker deletes itself after its thread ends. Clearing the pointer here keeps the next
    // _run_query from disconnecting an object that is already gone.
    worker_ = nullptr;
    total_count_ = total;
    filtered_docs_ = records;
    pages_known_ = true;
    _set_loading(false);
    _populate_table();
    _update_pagination_controls();
    emit query_done(true);
}

// Leaves filtered_docs_ and the rows alone, so the table shows the previous result again and its
// indexes still fit. The paging buttons stay off until a query succeeds, while Refresh works again
// before the dialog opens.
void ProcessedDocumentsPage::_on_query_error(const QString& message) {
    worker_ = nullptr;
    pages_known_ = false;
    _set_loading(false);
    qCWarning(lcHistory).noquote() << "Failed to load documents:" << message;
    dialog_service().critical(this, QStringLiteral("Error"),
                              QStringLiteral("Failed to load documents:\n%1").arg(message));
    emit query_done(false);
}

// The visible page of the stack is the loading state itself; there is no second flag to keep in
// step.
bool ProcessedDocumentsPage::is_loading() const {
    return table_stack->currentIndex() == 1;
}

void ProcessedDocumentsPage::_set_loading(bool loading) {
    table_stack->setCurrentIndex(loading ? 1 : 0);
    update_action_buttons();
}

// Called when loading changes and when an export starts or ends. For the paging buttons it can
// only switch off; switching on is left to _update_pagination_controls, which knows the page
// numbers. An export blocks just its own button, so browsing goes on meanwhile.
void ProcessedDocumentsPage::update_action_buttons() {
    const bool loading = is_loading();
    refresh_button->setEnabled(!loading);
    export_button->setEnabled(!loading && !exporting_);
    if (loading || !pages_known_) {
        prev_button->setEnabled(false);
        next_button->setEnabled(false);
    }
}

void ProcessedDocumentsPage::_update_pagination_controls() {
    page_label->setText(QStringLiteral("Page %1 of %2").arg(current_page_).arg(pages()));
    prev_button->setEnabled(current_page_ > 1);
    next_button->setEnabled(current_page_ < pages());
}

// Rebuilds all rows from filtered_docs_. During the fill, table row and list index are the same
// number; once sorting is on again they may differ, and only the index stored in the date cell
// links them.
void ProcessedDocumentsPage::_populate_table() {
    // With sorting on, setting a cell in the sort column could move the row at once, and the
    // remaining cells would land in another record's row.
    table->setSortingEnabled(false);
    table->setUpdatesEnabled(false);
    table->clearSelection();
    // Removing the rows drops their items in one go; clearing them cell by cell is slow.
    table->setRowCount(0);
    table->setRowCount(static_cast<int>(filtered_docs_.size()));

    const QColor failed = ThemeManager::qcolor(QStringLiteral("STATUS_FAILED"));
    // The widths are passed to history_text::tooltip together with the full text of each cell.
    const int original_width = table->columnWidth(kOriginal);
    const int renamed_width = table->columnWidth(kRenamed);
    const int summary_width = table->columnWidth(kSummary);
    const Qt::Alignment name_alignment = Qt::AlignLeft | Qt::AlignVCenter;

    for (int row = 0; row < static_cast<int>(filtered_docs_.size()); ++row) {
        const DocumentRecord& record = filtered_docs_[static_cast<std::size_t>(row)];

        auto* date = new QTableWidgetItem(shown_time(record));
        date->setTextAlignment(Qt::AlignCenter);
        date->setData(Qt::UserRole, row); // the record travels with its row when sorted
        table->setItem(row, kDate, date);

        // The cell shows the file name, while its tooltip is made from the full original path.
        auto* original = new QTableWidgetItem(
            history_text::wrap_underscores(history_text::field_text(record, "original_filename")));
        original->setTextAlignment(name_alignment);
        original->setToolTip(
            history_text::tooltip(path_at(record, "original_path"), original_width));
        table->setItem(row, kOriginal, original);

        const QString renamed_name = history_text::field_text(record, "renamed_filename");
        auto* renamed = new QTableWidgetItem(renamed_name.isEmpty()
                                                 ? QStringLiteral("-")
                                                 : history_text::wrap_underscores(renamed_name));
        renamed->setTextAlignment(name_alignment);
        renamed->setToolTip(history_text::tooltip(renamed_name, renamed_width));
        // Keeps the name as stored next to the displayed text, which has been through
        // wrap_underscores or is just "-". In this column and the summary column UserRole holds
        // text; the record index is in the date column alone.
        renamed->setData(Qt::UserRole, renamed_name);
        table->setItem(row, kRenamed, renamed);

        // Lower-cased for comparing only; the status cell is built from the stored spelling
        // further down.
        const QString status = history_text::field_text(record, "status").toLower();
        QString summary;
        if (status == QLatin1String("success")) {
            summary = history_text::field_text(record, "document_summary");
            if (summary.isEmpty())
                summary = QStringLiteral("No summary");
        } else {
            // Anything other than "success" takes this branch, a skipped or empty status included,
            // so the column shows the stored message or "Unknown error", later coloured as failed.
            summary = history_text::field_text(record, "error_message");
            if (summary.isEmpty())
                summary = QStringLiteral("Unknown error");
        }
        auto* summary_item = new QTableWidgetItem(summary);
        summary_item->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
        summary_item->setToolTip(history_text::tooltip(summary, summary_width));
        summary_item->setData(Qt::UserRole, summary);
        if (status != QLatin1String("success"))
            summary_item->setForeground(failed);
        table->setItem(row, kSummary, summary_item);

        const QString stored_status = history_text::field_text(record, "status");
        auto* status_item = new QTableWidgetItem(
            stored_status.isEmpty() ? QStringLiteral("Unknown") : capitalized(stored_status));
        status_item->setTextAlignment(Qt::AlignCenter);
        // The status cell has its own colour: for a skipped document the summary uses
        // STATUS_FAILED and this cell STATUS_SKIPPED.
        const QString key = status_color_key(status);
        if (!key.isEmpty())
            status_item->setForeground(ThemeManager::qcolor(key));
        table->setItem(row, kStatus, status_item);

        const QString type = history_text::field_text(record, "document_type");
        auto* type_item = new QTableWidgetItem(type.isEmpty() ? QStringLiteral("Unknown") : type);
        type_item->setTextAlignment(name_alignment);
        table->setItem(row, kType, type_item);
    }

    // Takes the total over all pages as well as the rows on this one, so the label can place the
    // page within the whole result.
    count_label->setText(history_text::count_label(
        total_count_, current_page_, static_cast<std::int64_t>(filtered_docs_.size()), kPageSize));
    // Needs the finished cell texts, so it comes after the loop.
    table->resizeRowsToContents();
    table->setUpdatesEnabled(true);
    // Sorts the new rows at once by the column and direction set in the header, so the user's
    // choice carries over from page to page.
    table->setSortingEnabled(true);
    // The new rows have no selection, so this hides the detail panel and drops selected_doc_,
    // which came from the previous list.
    _on_row_selected();
}

// ---- selection and the detail panel ----

void ProcessedDocumentsPage::_on_row_selected() {
    const int row = table->currentRow();
    if (table->selectedItems().isEmpty() || row < 0 || !table->item(row, kDate)) {
        detail_panel->hide();
        selected_doc_.reset();
        return;
    }
    // The row number cannot be used directly: after sorting, the first row on screen may hold
    // record 7. The date cell's index moves along with its row.
    const int index = table->item(row, kDate)->data(Qt::UserRole).toInt();
    if (index < 0 || index >= static_cast<int>(filtered_docs_.size())) {
        detail_panel->hide();
        selected_doc_.reset();
        return;
    }
    // Holds the record itself, so the reveal buttons work without looking up the table or the list
    // again.
    selected_doc_ = filtered_docs_[static_cast<std::size_t>(index)];
    _populate_detail_panel(*selected_doc_);
    detail_panel->show();
}

void ProcessedDocumentsPage::_populate_detail_panel(const DocumentRecord& record) {
    const QString type = history_text::field_text(record, "document_type");
    type_badge->setText(
        QStringLiteral("  %1  ").arg(type.isEmpty() ? QStringLiteral("Unknown") : type));
    const auto confidence = record.find("confidence");
    // A record without a confidence entry clears the label, so no value from the previous
    // selection is left behind.
    confidence_label->setText(confidence == record.end() ? QString()
                                                         : history_text::confidence(*confidence));
    // Depends on whether a path is stored for the record, not on whether the file still exists.
    reveal_original_button->setEnabled(!path_at(record, "original_path").isEmpty());
    reveal_renamed_button->setEnabled(!path_at(record, "renamed_path").isEmpty());

    // The same test as in the table, so a record listed with an error message also shows one here.
    // The fallback wording differs between the two places.
    if (history_text::field_text(record, "status").toLower() != QLatin1String("success")) {
        const QString error = history_text::field_text(record, "error_message");
        summary_label->setText(QStringLiteral("Error: ") +
                               (error.isEmpty() ? QStringLiteral("No error details") : error));
    } else {
        const QString summary = history_text::field_text(record, "document_summary");
        summary_label->setText(summary.isEmpty() ? QStringLiteral("No summary available")
                                                 : summary);
    }

    // A record without extracted fields gives an empty line.
    const auto stored = record.find("extracted_fields_json");
    const history_text::FieldsLine fields =
        stored == record.end() ? history_text::FieldsLine{} : history_text::fields_line(*stored);
    // fields_line tells whether its text is markup. The format is set before the text, so new text
    // is not read in the previous record's format.
    fields_label->setTextFormat(fields.rich ? Qt::RichText : Qt::PlainText);
    fields_label->setText(fields.text);
    meta_label->setText(history_text::meta_line(record));
}

void ProcessedDocumentsPage::_reveal_original() {
    if (selected_doc_)
        reveal_in_file_manager(path_at(*selected_doc_, "original_path"));
}

void ProcessedDocumentsPage::_reveal_renamed() {
    if (selected_doc_)
        reveal_in_file_manager(path_at(*selected_doc_, "renamed_path"));
}

// Builds the menu without showing it and returns null where there is no record, such as the empty
// area below the last row. The position is in viewport coordinates, as indexAt expects and as the
// table's context menu signal delivers them.
QMenu* ProcessedDocumentsPage::_context_menu_at(const QPoint& viewport_pos) {
    const QModelIndex index = table->indexAt(viewport_pos);
    if (!index.isValid())
        return nullptr;
    QTableWidgetItem* first = table->item(index.row(), kDate);
    if (!first)
        return nullptr;
    const int doc = first->data(Qt::UserRole).toInt();
    if (doc < 0 || doc >= static_cast<int>(filtered_docs_.size()))
        return nullptr;
    const DocumentRecord& record = filtered_docs_[static_cast<std::size_t>(doc)];
    const QString original = path_at(record, "original_path");
    const QString renamed = path_at(record, "renamed_path");

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("historyContextMenu"));
    // The menu deletes itself when it closes, so callers must not keep the pointer. One that is
    // never shown stays with the page, its parent.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The handlers capture the paths by value. The menu can stay open while a query replaces
    // filtered_docs_, and a reference into that list would then dangle.
    if (!original.isEmpty())
        connect(menu->addAction(QStringLiteral("\u2197 Reveal Original in Finder")),
                &QAction::triggered, this, [original] { reveal_in_file_manager(original); });
    if (!renamed.isEmpty())
        connect(menu->addAction(QStringLiteral("\u2197 Reveal Renamed in Finder")),
                &QAction::triggered, this, [renamed] { reveal_in_file_manager(renamed); });
    // Gives the menu one greyed-out line, so it does not open empty.
    if (original.isEmpty() && renamed.isEmpty())
        menu->addAction(QStringLiteral("No file paths available"))->setEnabled(false);
    return menu;
}

// popup returns at once, unlike exec, so the page goes on working while the menu is open.
void ProcessedDocumentsPage::_show_context_menu(const QPoint& pos) {
    if (QMenu* menu = _context_menu_at(pos))
        menu->popup(table->viewport()->mapToGlobal(pos));
}

// ---- export ----

void ProcessedDocumentsPage::_export_csv() {
    // One export at a time. The flag stays set through counting, the file dialog and writing, and
    // each way out goes through _on_export_done, which clears it.
    if (exporting_)
        return;
    exporting_ = true;
    update_action_buttons();
    // Kept for the whole export: the count, the suggested name and the written rows all use these
    // filters, even if the user changes the controls in the meantime.
    export_filters_ = _build_filter_params();
    // Count first, with the filters in force now, so an empty export asks for no file.
    auto* worker = new HistoryQueryWorker(storage_manager_->db_path(), 1, 0, export_filters_);
    // Only the total is used, which is why the page size asked for is 0. This worker is not put in
    // worker_, so a new table query does not cut it off.
    connect(
        worker, &HistoryQueryWorker::finished, this,
        [this](const std::vector<DocumentRecord>&, qint64 total) { _on_export_counted(total); });
    connect(worker, &HistoryQueryWorker::error, this, [this](const QString& message) {
        _on_export_done({ExportOutcome::Kind::FetchFailed, 0, message});
    });
    worker->start();
}

// Continues the export in the page's thread, where a dialog may be opened. It either ends here or
// starts the writing worker.
void ProcessedDocumentsPage::_on_export_counted(qint64 total) {
    if (total <= 0) {
        _on_export_done({ExportOutcome::Kind::NothingToExport, 0, {}});
        return;
    }
    const QString suggested = QDir::home().filePath(QStringLiteral("Downloads/")) +
                              suggested_export_name(export_filters_);
    const QString path = dialog_service().save_file(this, QStringLiteral("Export Documents as CSV"),
                                                    suggested, QStringLiteral("CSV Files (*.csv)"));
    // An empty path means that the dialog was cancelled. This still goes through _on_export_done,
    // or the export button would stay off.
    if (path.isEmpty()) {
        _on_export_done({ExportOutcome::Kind::Cancelled, 0, {}});
        return;
    }
    // A new flag for each export, so a cancel from an earlier one cannot carry over. It is shared
    // with the worker because the page's destructor may set it and then be gone while the worker
    // still reads it.
    export_cancel_ = std::make_shared<std::atomic<bool>>(false);
    auto* worker =
        new CsvExportWorker(storage_manager_->db_path(), export_filters_, path, export_cancel_);
    // The outcome does not carry the path here, so the handler captures it for revealing the file
    // and for export_finished.
    connect(worker, &CsvExportWorker::export_done, this,
            [this, path](const ExportOutcome& outcome) { _on_export_done(outcome, path); });
    worker->start();
}

// The single end of an export, whatever the outcome. The flag is cleared before any dialog opens;
// the button comes back at once unless a query is loading.
void ProcessedDocumentsPage::_on_export_done(const ExportOutcome& outcome, const QString& path) {
    exporting_ = false;
    update_action_buttons();
    switch (outcome.kind) {
    case ExportOutcome::Kind::Written:
        reveal_in_file_manager(path);
        break;
    case ExportOutcome::Kind::NothingToExport:
        dialog_service().information(this, QStringLiteral("Export"),
                                     QStringLiteral("No documents to export."));
        break;
    case ExportOutcome::Kind::FetchFailed:
        qCWarning(lcHistory).noquote() << "Export fetch failed:" << outcome.message;
        dialog_service().critical(
            this, QStringLiteral("Export Failed"),
            QStringLiteral("Could not fetch documents:\n%1").arg(outcome.message));
        break;
    case ExportOutcome::Kind::WriteFailed:
        qCWarning(lcHistory).noquote() << "Export write failed:" << outcome.message;
        dialog_service().critical(this, QStringLiteral("Export Failed"),
                                  QStringLiteral("Could not write CSV:\n%1").arg(outcome.message));
        break;
    // The user's own choice, so no dialog appears.
    case ExportOutcome::Kind::Cancelled:
        break;
    }
    // Sent for every outcome, with true for a written file alone, so a listener can rely on one
    // signal per export that reaches its end.
    emit export_finished(outcome.kind == ExportOutcome::Kind::Written, path);
}

} // namespace scrivara
