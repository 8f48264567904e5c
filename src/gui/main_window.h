#pragma once

#include "api/backend_client.h"
#include "core/config_manager.h"
#include "gui/batch_screens.h"
#include "gui/processor_thread.h"
#include "gui/review_dialog.h"
#include "gui/tally_hooks.h"

#include <QHash>
#include <QMainWindow>
#include <QMetaType>
#include <QPointer>
#include <QThread>

#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;

namespace scrivara {

class DocumentTypesPage;
class ProcessPage;
class ProcessedDocumentsPage;
class ResultsScreen;
class SettingsPage;
class ShortcutsOverlay;
class SidebarWidget;
class StorageManager;
class TallyPage;

// Fetches the credit balance on its own thread. Unparented: deletes itself once finished.
class QuotaWorker final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuotaWorker)

public:
    explicit QuotaWorker(std::shared_ptr<BackendClient> backend_client, QObject* parent = nullptr);

signals:
    void quota_ready(const scrivara::QuotaStatus& quota);

protected:
    void run() override;

private:
    std::shared_ptr<BackendClient> client_;
};

// "mailto:" address of the support mailbox with the support request's subject and body.
[[nodiscard]] QString support_mail_url();
// The window's size and place from [ui.window]; throws for values of the wrong type.
struct WindowGeometry {
    int width = 960;
    int height = 700;
    std::optional<QPoint> position;
};
[[nodiscard]] WindowGeometry restored_geometry(const AppConfig& config);
// The colour key of a credit count: ERROR below 10, WARNING below 50, else SUCCESS.
[[nodiscard]] QString credit_color_key(long long credits);

// The one top-level window: sidebar, page stack, menus and credit display. Owns the GUI's
// configuration, the document database handle and the optional cloud client, and runs one
// batch at a time on the batch runner.
class MainWindow final : public QMainWindow {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    explicit MainWindow(std::shared_ptr<BackendClient> backend_client = {},
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    void set_backend_client(std::shared_ptr<BackendClient> client);
    void update_credit_display(const std::optional<QuotaStatus>& quota = std::nullopt);
    // Reached by the push rows through their top-level window, by name.
    Q_INVOKABLE void on_tally_host_rediscovered(const QString& new_host, int new_port);
    void start_processing(const std::optional<QString>& resume_job_id = std::nullopt);
    // Places the approved names on a worker; the window shows its busy state meanwhile and
    // renames_placed follows the toast.
    void _rename_approved_files(const QList<ApprovedChange>& approved_changes);
    [[nodiscard]] bool is_placing_renames() const;

    void open_settings();
    void show_processed_documents();
    void edit_document_types();
    void show_about();
    void buy_more_credits();
    void file_bug();
    void request_feature();
    void email_us();
    void _toggle_auto_rename();

    // The later steps' screens; the default skips protected files and shows only toasts.
    void set_batch_screens(std::unique_ptr<BatchScreens> screens);
    // Multiplies the runner's waits (tests).
    void set_runner_time_scale(double scale) { runner_time_scale_ = scale; }

    [[nodiscard]] AppConfig& config() { return config_; }
    [[nodiscard]] const std::shared_ptr<ConfigManager>& config_manager() const {
        return config_manager_;
    }
    [[nodiscard]] const std::shared_ptr<BackendClient>& backend_client() const {
        return backend_client_;
    }
    [[nodiscard]] ProcessPage* process_page() const { return process_page_; }
    [[nodiscard]] ProcessedDocumentsPage* history_page() const { return history_page_; }
    [[nodiscard]] ResultsScreen* results_screen() const { return results_screen_; }
    [[nodiscard]] DocumentTypesPage* document_types_page() const { return document_types_page_; }
    [[nodiscard]] TallyPage* tally_page() const { return tally_page_; }
    [[nodiscard]] SettingsPage* settings_page() const { return settings_page_; }
    [[nodiscard]] SidebarWidget* sidebar() const { return sidebar_; }
    [[nodiscard]] QStackedWidget* stack() const { return stack_; }
    [[nodiscard]] ShortcutsOverlay* shortcuts_overlay() const { return shortcuts_; }
    [[nodiscard]] QLabel* credit_label() const { return credit_label_; }
    [[nodiscard]] ProcessorThread* processor_thread() const { return processor_thread_; }
    [[nodiscard]] bool is_batch_running() const;
    [[nodiscard]] const QStringList& selected_files() const { return selected_files_; }
    [[nodiscard]] const QList<FileStatusRecord>& file_statuses() const { return file_statuses_; }
    [[nodiscard]] const std::optional<QuotaStatus>& quota() const { return quota_; }

signals:
    // A batch ended with processing_complete or error_occurred, after its handling (tests).
    void batch_finished();
    // The approved names of a review have been placed, after the toast (tests).
    void renames_placed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_menus();
    void build_pages();
    void _on_nav_changed(const QString& nav_id);
    void navigate_from_menu(const QString& nav_id);
    void _on_files_selected(const QStringList& files);
    void _on_files_cleared();
    void _stop_processing();
    void _on_progress_updated(int done, int total);
    void _on_file_status_update(const FileStatusUpdate& update);
    void _on_processing_complete(const BatchSummary& summary);
    void _on_error_occurred(const QString& message);
    void _on_review_required(const QList<RenameProposal>& proposals);
    void _on_renames_placed(const RenameOutcome& outcome);
    void set_placing_state(bool placing);
    void stop_placing_renames();
    // Where the batch's files lie once it ended: each working copy's original in its place,
    // each renamed file at its new path.
    void settle_selection();
    void remove_working_copies();
    [[nodiscard]] QString listed_path(const QString& path) const {
        return listed_of_.value(path, path);
    }
    [[nodiscard]] QString present_path(const QString& listed) const {
        return present_of_.value(listed, listed);
    }
    void note_move(const QString& from, const QString& to);
    void _apply_quota_update(const QuotaStatus& quota);
    void _refresh_sidebar_stats();
    void _on_settings_saved();
    void _check_resume_job();
    void restore_geometry();
    void save_geometry();
    void write_config(const char* what, bool toast_on_failure);
    void leave_processing_state();
    void record_status(const QString& file_name, const QString& renamed_to,
                       const FileStatus& status, const std::optional<ProcessingResult>& result);

    AppConfig config_;
    std::shared_ptr<ConfigManager> config_manager_;
    std::shared_ptr<StorageManager> storage_manager_;
    std::shared_ptr<BackendClient> backend_client_;
    QPointer<ProcessorThread> processor_thread_;
    bool batch_active_ = false;
    QStringList selected_files_;
    QList<FileStatusRecord> file_statuses_;
    QHash<QString, int> file_status_index_;
    QHash<QString, QString> decrypted_to_original_;
    // The intake panel lists files under the paths they were added with; batches that rename
    // files move them. Listed path -> present path, and every path a file had -> listed path.
    QHash<QString, QString> present_of_;
    QHash<QString, QString> listed_of_;
    bool batch_renames_in_place_ = false; // the batch moves each file within its folder
    bool review_open_ = false; // a review or its placement still needs the batch's copies
    QPointer<ApprovedRenameWorker> rename_worker_;
    std::optional<QuotaStatus> quota_;
    SharedTallyConfig batch_tally_ = std::make_shared<TallyConfig>();
    std::unique_ptr<BatchScreens> screens_ = std::make_unique<BatchScreens>();
    double runner_time_scale_ = 1.0;

    SidebarWidget* sidebar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    ProcessPage* process_page_ = nullptr;
    ProcessedDocumentsPage* history_page_ = nullptr;
    ResultsScreen* results_screen_ = nullptr;
    DocumentTypesPage* document_types_page_ = nullptr;
    TallyPage* tally_page_ = nullptr;
    SettingsPage* settings_page_ = nullptr;
    ShortcutsOverlay* shortcuts_ = nullptr;
    QLabel* credit_label_ = nullptr;
};

} // namespace scrivara

Q_DECLARE_METATYPE(scrivara::QuotaStatus)
