#pragma once

#include "core/storage_manager.h"
#include "gui/history_export.h"
#include "gui/history_text.h"

#include <QMetaType>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QDateEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace scrivara {

// One page of the history and the count of every matching record, read on its own thread
// through its own StorageManager on the window's database file, so a slow search never
// holds the window's instance. page_size 0 reads only the count. Unparented: it deletes
// itself once finished. `finished` and `error` are its own signals, apart from the
// thread's end-of-run notification.
class HistoryQueryWorker final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HistoryQueryWorker)

public:
    HistoryQueryWorker(QString db_path, std::int64_t page, std::int64_t page_size,
                       HistoryFilters filters);
    ~HistoryQueryWorker() override;

    // Workers not yet destroyed, in the whole process (tests wait for none).
    [[nodiscard]] static int alive();

signals:
    void finished(const std::vector<scrivara::DocumentRecord>& records, qint64 total);
    void error(const QString& message);

protected:
    void run() override;

private:
    QString db_path_;
    std::int64_t page_;
    std::int64_t page_size_;
    HistoryFilters filters_;
};

// The "History" page: the document database's records newest first, 100 to a page,
// narrowed by a search (debounced 300 ms), a status and a range of processing days; the
// selected record's details; reveal of its files; and the CSV export of every match.
// Queries and the export run on workers; a newer query supersedes an older one, whose
// answer is dropped. Outside text is shown as plain text everywhere.
class ProcessedDocumentsPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProcessedDocumentsPage)

public:
    static constexpr int kPageSize = 100;
    static constexpr int kSearchDelayMs = 300;

    explicit ProcessedDocumentsPage(std::shared_ptr<StorageManager> storage_manager,
                                    QWidget* parent = nullptr);
    ~ProcessedDocumentsPage() override;

    // Page 1 and a new query with the current filters.
    void _load_documents();
    void _export_csv();
    void _reveal_original();
    void _reveal_renamed();
    void _go_prev_page();
    void _go_next_page();
    // The row's menu for a point of the table's viewport; null outside the rows.
    [[nodiscard]] QMenu* _context_menu_at(const QPoint& viewport_pos);

    [[nodiscard]] HistoryFilters _build_filter_params() const;
    [[nodiscard]] int current_page() const { return current_page_; }
    [[nodiscard]] std::int64_t total_count() const { return total_count_; }
    [[nodiscard]] const std::vector<DocumentRecord>& filtered_docs() const {
        return filtered_docs_;
    }
    [[nodiscard]] const std::optional<DocumentRecord>& selected_doc() const {
        return selected_doc_;
    }
    [[nodiscard]] bool is_loading() const;
    [[nodiscard]] bool is_exporting() const { return exporting_; }

    QLineEdit* search_edit = nullptr;
    QComboBox* status_combo = nullptr;
    QDateEdit* from_date = nullptr;
    QDateEdit* to_date = nullptr;
    QLabel* count_label = nullptr;
    QLabel* page_label = nullptr;
    QPushButton* prev_button = nullptr;
    QPushButton* next_button = nullptr;
    QPushButton* refresh_button = nullptr;
    QPushButton* export_button = nullptr;
    QStackedWidget* table_stack = nullptr;
    QTableWidget* table = nullptr;
    QFrame* detail_panel = nullptr;
    QLabel* type_badge = nullptr;
    QLabel* confidence_label = nullptr;
    QPushButton* reveal_original_button = nullptr;
    QPushButton* reveal_renamed_button = nullptr;
    QLabel* summary_label = nullptr;
    QLabel* fields_label = nullptr;
    QLabel* meta_label = nullptr;

signals:
    // A query left for a worker; its answer (or failure) was shown (tests, benchmarks).
    void query_started();
    void query_done(bool ok);
    // An export ended: written to path, or not (nothing, cancelled, failed).
    void export_finished(bool written, const QString& path);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _create_ui();
    void _reset_and_query();
    void _run_query();
    void _on_query_finished(const std::vector<DocumentRecord>& records, qint64 total);
    void _on_query_error(const QString& message);
    void _set_loading(bool loading);
    void _on_search_changed(const QString& text);
    void _update_pagination_controls();
    void _populate_table();
    void _on_row_selected();
    void _populate_detail_panel(const DocumentRecord& record);
    void _show_context_menu(const QPoint& pos);
    void _on_export_counted(qint64 total);
    void _on_export_done(const ExportOutcome& outcome, const QString& path = {});
    void update_action_buttons();
    [[nodiscard]] int pages() const;

    std::shared_ptr<StorageManager> storage_manager_;
    int current_page_ = 1;
    std::int64_t total_count_ = 0;
    std::vector<DocumentRecord> filtered_docs_;
    QPointer<HistoryQueryWorker> worker_;
    QTimer search_timer_;
    std::optional<DocumentRecord> selected_doc_;
    bool loaded_once_ = false;
    bool pages_known_ = false; // the page buttons follow the last query that succeeded

    // The export: a count first, then the writing worker.
    bool exporting_ = false;
    HistoryFilters export_filters_;
    std::shared_ptr<std::atomic<bool>> export_cancel_;
};

} // namespace scrivara

Q_DECLARE_METATYPE(std::vector<scrivara::DocumentRecord>)
