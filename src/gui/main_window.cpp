/*
 * Runs the main window: it builds the menus and the stacked pages, and carries a batch from the
 * file selection to its results. start_processing unlocks protected files into working copies,
 * starts a ProcessorThread and locks the panel; the runner's signals then update rows, open the
 * review and finish the batch on the GUI thread. Approved names are placed by a second worker. The
 * pages share config_, while present_of_, listed_of_ and decrypted_to_original_ tie a listed row
 * to where its file is now and to its decrypted copy. Workers must be stopped before the copies
 * they read are removed, which closing and destruction both observe.
 */
#include "gui/main_window.h"

#include "core/storage_manager.h"
#include "gui/about.h"
#include "gui/dialog_service.h"
#include "gui/document_types_editor.h"
#include "gui/drop_area.h"
#include "gui/option_card.h"
#include "gui/plain_text.h"
#include "gui/process_page.h"
#include "gui/processed_documents_page.h"
#include "gui/rename_pattern_bar.h"
#include "gui/results_screen.h"
#include "gui/review_dialog.h"
#include "gui/settings_page.h"
#include "gui/shortcuts_overlay.h"
#include "gui/sidebar.h"
#include "gui/tally_page.h"
#include "gui/theme_manager.h"
#include "gui/toast.h"
#include "gui/window_config.h"
#include "utils/encryption.h"
#include "utils/paths.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

Q_LOGGING_CATEGORY(lcWindow, "scrivara.gui.main_window")

namespace scrivara {
namespace {

// Lets QuotaWorker's result cross from its thread to the window in a queued signal.
[[maybe_unused]] const int kQuotaType = qRegisterMetaType<QuotaStatus>();

QString what_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// An absent key gives no value, so the caller can use its default; a key of another type throws
// with its name in the message.
std::optional<std::int64_t> int_of(const AppConfig& table, const char* key) {
    const auto& t = table.as_table();
    const auto it = t.find(key);
    if (it == t.end())
        return std::nullopt;
    if (!it->second.is_integer())
        throw Error(std::string("ui.window.") + key + " must be an integer");
    return it->second.as_integer();
}

} // namespace

// ---- free functions ----

QString support_mail_url() {
    const QString body =
        QStringLiteral("Hello Scrivara Support Team,\n\nI need assistance with:\n\n"
                       "[Please describe your issue here]\n\nAdditional Details:\n"
                       "  - Document Type:\n  - Approximate Time of Processing:\n"
                       "  - Browser:\n  - Operating System:\n\nThank you.\n");
    // Both values go in with one arg call, so the percent escapes of the body are not read as
    // place markers. The %20 of the subject stays as it is, because two values fill just the two
    // lowest numbers, 1 and 2.
    return QStringLiteral("mailto:%1?subject=Scrivara%20Support%20Request&body=%2")
        .arg(QLatin1String(kSupportEmail), QString::fromLatin1(QUrl::toPercentEncoding(body)));
}

WindowGeometry restored_geometry(const AppConfig& config) {
    const AppConfig* window = config_find(config, {"ui", "window"});
    if (!window || !window->is_table())
        throw Error("[ui.window] is missing or not a table");
    WindowGeometry g;
    // Clamped as 64-bit before the cast, so a huge number cannot wrap. A width of 500 becomes 960
    // and 5000 becomes 2400; a height of 600 becomes 680, and an absent one is 700.
    g.width = static_cast<int>(
        std::clamp<std::int64_t>(int_of(*window, "width").value_or(960), 960, 2400));
    g.height = static_cast<int>(
        std::clamp<std::int64_t>(int_of(*window, "height").value_or(700), 680, 1600));
    const auto x = int_of(*window, "x");
    const auto y = int_of(*window, "y");
    // The position needs both coordinates, each at least -100. With x = -150 and y = 40 neither is
    // used, and the window is placed as if none had been stored.
    if (x && y && *x >= -100 && *y >= -100)
        g.position = QPoint(static_cast<int>(*x), static_cast<int>(*y));
    return g;
}

QString credit_color_key(long long credits) {
    // 9 credits give ERROR, 10 and 49 give WARNING, 50 gives SUCCESS. _on_processing_complete
    // warns at the same limits, so a change here belongs there too.
    if (credits < 10)
        return QStringLiteral("ERROR");
    if (credits < 50)
        return QStringLiteral("WARNING");
    return QStringLiteral("SUCCESS");
}

// ---- QuotaWorker ----

QuotaWorker::QuotaWorker(std::shared_ptr<BackendClient> backend_client, QObject* parent)
    : QThread(parent), client_(std::move(backend_client)) {
    // Created without a parent by update_credit_display, the worker is freed by this once its
    // thread ends. Its own share of the client keeps that alive even when the window is given
    // another one meanwhile.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void QuotaWorker::run() {
    if (!client_)
        return;
    // A failed request is logged and emits nothing, so the window keeps the quota it had.
    try {
        const QuotaStatus quota = client_->check_quota();
        emit quota_ready(quota);
    } catch (const std::exception& e) {
        qCCritical(lcWindow).noquote()
            << QStringLiteral("Failed to fetch quota: %1").arg(what_of(e));
    } catch (...) {
        qCCritical(lcWindow).noquote() << QStringLiteral("Failed to fetch quota: unknown error");
    }
}

// ---- MainWindow ----

MainWindow::MainWindow(std::shared_ptr<BackendClient> backend_client, QWidget* parent)
    : QMainWindow(parent), backend_client_(std::move(backend_client)) {
    const QString icon = get_resource_path(QStringLiteral("icon.png"));
    if (QFileInfo::exists(icon))
        setWindowIcon(QIcon(icon));

    // The pages need the configuration and the storage, so both come before build_pages. A failure
    // in either leaves the constructor as an exception, which build_main_window reports; the
    // destructor does not run in that case.
    config_manager_ = std::make_shared<ConfigManager>();
    config_ = config_manager_->read();
    storage_manager_ = std::make_shared<StorageManager>();

    setWindowTitle(QStringLiteral("Scrivara"));
    setMinimumSize(960, 600);
    build_menus();
    build_pages();

    credit_label_ = new QLabel(this);
    credit_label_->setObjectName(QStringLiteral("creditLabel"));
    credit_label_->setTextFormat(Qt::PlainText);
    credit_label_->setStyleSheet(QStringLiteral("padding-right: 10px;"));
    // A permanent widget stays visible while the status bar shows a temporary message, such as the
    // one set_placing_state puts there.
    statusBar()->addPermanentWidget(credit_label_);

    if (config_bool_or(config_, {"ui", "window", "remember_position"}, false))
        restore_geometry();
    // Needs the sidebar and the credit label, since it ends in update_credit_display.
    _refresh_sidebar_stats();
    // Comes last because it can open a question and feed files to the drop area, which needs the
    // finished pages.
    _check_resume_job();
}

MainWindow::~MainWindow() {
    // The rename worker is stopped before anything is deleted, as organising reads the working
    // copies that remove_working_copies takes away.
    stop_placing_renames();
    // A runner still going (the window destroyed without a close) must not report here. It
    // is waited for as a close waits, since copies it kept for a review nobody will hold
    // are the window's to remove.
    if (processor_thread_) {
        disconnect(processor_thread_, nullptr, this, nullptr);
        processor_thread_->stop();
        processor_thread_->wait();
    }
    remove_working_copies();
}

void MainWindow::build_menus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
    QAction* quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // Quit goes through close, so closeEvent still asks about unsaved types and a running batch.
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* edit = menuBar()->addMenu(QStringLiteral("Edit"));
    QAction* settings = edit->addAction(QStringLiteral("Settings…"));
    settings->setShortcut(QKeySequence::Preferences);
    connect(settings, &QAction::triggered, this, &MainWindow::open_settings);

    QMenu* windows = menuBar()->addMenu(QStringLiteral("Windows"));
    QAction* open = windows->addAction(QStringLiteral("Open Files…"));
    open->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
    connect(open, &QAction::triggered, this, [this] { stack_->setCurrentIndex(0); });
    windows->addSeparator();
    QAction* history = windows->addAction(QStringLiteral("History"));
    history->setShortcut(QKeySequence(QStringLiteral("Ctrl+Y")));
    connect(history, &QAction::triggered, this, &MainWindow::show_processed_documents);
    QAction* types = windows->addAction(QStringLiteral("Document Types"));
    types->setShortcut(QKeySequence(QStringLiteral("Ctrl+D")));
    connect(types, &QAction::triggered, this, &MainWindow::edit_document_types);

    QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
    connect(help->addAction(QStringLiteral("Buy More Credits")), &QAction::triggered, this,
            &MainWindow::buy_more_credits);
    connect(help->addAction(QStringLiteral("File Bug Report")), &QAction::triggered, this,
            &MainWindow::file_bug);
    connect(help->addAction(QStringLiteral("Request Feature")), &QAction::triggered, this,
            &MainWindow::request_feature);
    connect(help->addAction(QStringLiteral("Email Us")), &QAction::triggered, this,
            &MainWindow::email_us);
    help->addSeparator();
    connect(help->addAction(QStringLiteral("About Scrivara")), &QAction::triggered, this,
            &MainWindow::show_about);
}

void MainWindow::build_pages() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new SidebarWidget(central, config_bool_or(config_, {"tally", "enabled"}, false));
    stack_ = new QStackedWidget(central);
    row->addWidget(sidebar_);
    row->addWidget(stack_, 1);

    // The order of the addWidget calls fixes the page numbers used elsewhere: 0 process, 1
    // results, 2 history, 3 document types, 4 tally, 5 settings. A page put in between would shift
    // the table in _on_nav_changed and the bare setCurrentIndex calls.
    process_page_ = new ProcessPage(config_, stack_);
    stack_->addWidget(process_page_);
    results_screen_ = new ResultsScreen(stack_);
    stack_->addWidget(results_screen_);
    history_page_ = new ProcessedDocumentsPage(storage_manager_, stack_);
    stack_->addWidget(history_page_);
    document_types_page_ = new DocumentTypesPage(
        expand_user(config_string_or(config_, {"naming", "templates_file"},
                                     QStringLiteral("~/.scrivara/document_types.toml"))),
        stack_);
    stack_->addWidget(document_types_page_);
    tally_page_ = new TallyPage(config_, stack_);
    stack_->addWidget(tally_page_);
    settings_page_ = new SettingsPage(config_manager_, stack_);
    stack_->addWidget(settings_page_);
    stack_->setCurrentIndex(0);
    setCentralWidget(central);

    shortcuts_ = new ShortcutsOverlay(central);
    // The sheet's "?" key, live while the Process page shows, so other pages' fields keep it.
    auto* toggle = new QShortcut(QKeySequence(Qt::Key_Question), process_page_);
    toggle->setContext(Qt::WindowShortcut);
    connect(toggle, &QShortcut::activated, shortcuts_, &ShortcutsOverlay::toggle);

    sidebar_->set_mode(
        config_string_or(config_, {"llm", "processing_mode"}, QStringLiteral("cloud")));

    // The handlers are connected after the pages are built and set up, so no signal sent during
    // that work reaches a half-built window.
    connect(sidebar_, &SidebarWidget::nav_changed, this, &MainWindow::_on_nav_changed);
    // The lambda calls start_processing without a job id, which makes it a new batch and not a
    // resumed one.
    connect(process_page_, &ProcessPage::start_requested, this, [this] { start_processing(); });
    connect(process_page_, &ProcessPage::stop_requested, this, &MainWindow::_stop_processing);
    connect(results_screen_, &ResultsScreen::process_more, this,
            [this] { stack_->setCurrentIndex(0); });
    connect(process_page_->drop_area, &DropArea::files_selected, this,
            &MainWindow::_on_files_selected);
    connect(process_page_->drop_area, &DropArea::files_cleared, this,
            &MainWindow::_on_files_cleared);
    connect(settings_page_, &SettingsPage::settings_changed, this, &MainWindow::_on_settings_saved);
}

// ---- navigation and menus ----

void MainWindow::_on_nav_changed(const QString& nav_id) {
    // Page 1, the results, has no id because it is reached from a finished batch and not from the
    // sidebar.
    static const QHash<QString, int> pages{{QStringLiteral("process"), 0},
                                           {QStringLiteral("history"), 2},
                                           {QStringLiteral("document_types"), 3},
                                           {QStringLiteral("tally"), 4},
                                           {QStringLiteral("settings"), 5}};
    const auto it = pages.find(nav_id);
    if (it == pages.end())
        return;
    stack_->setCurrentIndex(*it);
    // The history is read again on each visit, so records added by a batch since the last one show
    // up.
    if (*it == 2)
        history_page_->_load_documents();
}

void MainWindow::navigate_from_menu(const QString& nav_id) {
    _on_nav_changed(nav_id);
    // The sidebar did not start this change, so it is told which entry to mark; a click on the
    // sidebar goes straight to _on_nav_changed.
    sidebar_->_set_active(nav_id);
}

void MainWindow::open_settings() {
    navigate_from_menu(QStringLiteral("settings"));
}
void MainWindow::show_processed_documents() {
    navigate_from_menu(QStringLiteral("history"));
}
void MainWindow::edit_document_types() {
    navigate_from_menu(QStringLiteral("document_types"));
}

void MainWindow::show_about() {
    AboutDialog dialog(QCoreApplication::applicationVersion(), this);
    dialog.exec();
}

void MainWindow::buy_more_credits() {
    QDesktopServices::openUrl(QUrl(QLatin1String(kPricingUrl)));
}
void MainWindow::file_bug() {
    QDesktopServices::openUrl(QUrl(QLatin1String(kFeedbackUrl)));
}
void MainWindow::request_feature() {
    QDesktopServices::openUrl(QUrl(QLatin1String(kFeedbackUrl)));
}
void MainWindow::email_us() {
    // The address is already percent-encoded, so it is taken over as encoded text.
    QDesktopServices::openUrl(QUrl::fromEncoded(support_mail_url().toLatin1()));
}

void MainWindow::_toggle_auto_rename() {
    process_page_->card_rename->setChecked(!process_page_->card_rename->isChecked());
}

void MainWindow::set_batch_screens(std::unique_ptr<BatchScreens> screens) {
    // Null brings back the standard screens, so the batch code can call through screens_ without a
    // test.
    screens_ = screens ? std::move(screens) : std::make_unique<BatchScreens>();
}

// ---- configuration writes ----

void MainWindow::write_config(const char* what, bool toast_on_failure) {
    // A failed write does not stop the caller: config_ keeps the new values in memory, and the
    // next successful write stores them. The text in what goes to the log alone.
    try {
        config_manager_->write(config_);
    } catch (const std::exception& e) {
        qCWarning(lcWindow).noquote() << QStringLiteral("Could not save the configuration (%1): %2")
                                             .arg(QLatin1String(what), what_of(e));
        if (toast_on_failure)
            show_toast(QStringLiteral("Settings not saved"), what_of(e), ToastKind::Error, this);
    }
}

void MainWindow::_on_settings_saved() {
    try {
        // Assigned into the same object, which the pages refer to. When the read throws, config_
        // keeps its old values and neither the sidebar nor the pages are touched.
        config_ = config_manager_->read();
    } catch (const std::exception& e) {
        qCWarning(lcWindow).noquote()
            << QStringLiteral("Could not re-read the configuration: %1").arg(what_of(e));
        return;
    }
    sidebar_->set_mode(
        config_string_or(config_, {"llm", "processing_mode"}, QStringLiteral("cloud")));
    sidebar_->set_tally_enabled(config_bool_or(config_, {"tally", "enabled"}, false));
    // The pages hold config_ itself, so they already read the new values; syncing lets the
    // Tally page notice a new address and fetch its visited tabs again.
    tally_page_->sync_from_config(config_);
    process_page_->sync_from_config(config_);
    qCInfo(lcWindow) << "Settings updated.";
}

// ---- selection ----

void MainWindow::_on_files_selected(const QStringList& files) {
    // The panel reports its rows; a file that a batch renamed is selected where it is now.
    selected_files_.clear();
    // A row listed as a.pdf that a batch renamed to b.pdf is reported as a.pdf, and b.pdf is what
    // goes into the selection.
    for (const QString& listed : files)
        selected_files_ << present_path(listed);
    if (!files.isEmpty()) {
        // The folder of the first file is remembered as the input folder, whatever folders the
        // others come from.
        config_set(config_, {"ui", "input_dir"},
                   AppConfig(QFileInfo(files.first()).absolutePath().toStdString()));
        write_config("file selection", true);
    }
    // During a batch the button stays Stop; the next start takes the new selection.
    if (!batch_active_)
        process_page_->set_files_ready(static_cast<int>(files.size()));
}

void MainWindow::_on_files_cleared() {
    selected_files_.clear();
    // The rows are gone, so the links between rows and moved files go too. A new selection keeps
    // them, because its rows can include files that an earlier batch renamed.
    present_of_.clear();
    listed_of_.clear();
    // While a batch runs the button must remain Stop, so the page is left as it is.
    if (!batch_active_)
        process_page_->set_no_files();
}

// ---- batch ----

bool MainWindow::is_batch_running() const {
    // Three things count as running: the window's own batch state, a thread that has reported its
    // end but not yet returned, and approved names still being placed. A new start has to wait for
    // all three.
    return batch_active_ || (processor_thread_ && processor_thread_->isRunning()) ||
           is_placing_renames();
}

bool MainWindow::is_placing_renames() const {
    // The pointer doubles as the flag: it is set before the worker starts, and cleared when the
    // outcome arrives or the worker is stopped.
    return rename_worker_ != nullptr;
}

void MainWindow::note_move(const QString& from, const QString& to) {
    // The row's key stays the same over several moves. When a.pdf became b.pdf and now moves to
    // c.pdf, b.pdf leads back to a.pdf, and a.pdf then points at c.pdf.
    const QString listed = listed_path(from);
    present_of_.insert(listed, to);
    listed_of_.insert(to, listed);
}

void MainWindow::settle_selection() {
    QStringList present;
    // During a batch the selection holds working copies. Each path goes from the copy to the
    // original, then to its row, then to where the file is now; a file without a copy starts at
    // the second step. The result can be used for the next start.
    for (const QString& path : std::as_const(selected_files_))
        present << present_path(listed_path(decrypted_to_original_.value(path, path)));
    selected_files_ = present;
}

void MainWindow::remove_working_copies() {
    // The keys are the copies and the values the user's files, so just the keys are deleted. The
    // map itself is kept, because later reports still need it to find the original; copies already
    // gone are passed over, which lets this run repeatedly.
    for (auto it = decrypted_to_original_.constBegin(); it != decrypted_to_original_.constEnd();
         ++it) {
        QFile copy(it.key());
        if (copy.exists() && !copy.remove())
            qCWarning(lcWindow).noquote()
                << QStringLiteral("Could not remove the decrypted copy %1: %2")
                       .arg(it.key(), copy.errorString());
    }
}

void MainWindow::record_status(const QString& file_name, const QString& renamed_to,
                               const FileStatus& status,
                               const std::optional<ProcessingResult>& result) {
    FileStatusRecord record{file_name, renamed_to, status, result};
    const auto it = file_status_index_.find(file_name);
    // A later status for the same name replaces the earlier one in its place, so the list keeps
    // the order in which the files first reported.
    if (it != file_status_index_.end()) {
        file_statuses_[*it] = std::move(record);
    } else {
        // The size before the append is the index of the new record, so the two lines must stay in
        // this order.
        file_status_index_.insert(file_name, static_cast<int>(file_statuses_.size()));
        file_statuses_.append(std::move(record));
    }
}

// Undoes what start_processing locked. The callers set the button and the status text afterwards,
// as set_processing_state would come on top of them.
void MainWindow::leave_processing_state() {
    batch_active_ = false;
    process_page_->set_processing_state(false);
    process_page_->drop_area->unlock();
    process_page_->drop_area->set_controls_enabled(true);
}

void MainWindow::start_processing(const std::optional<QString>& resume_job_id) {
    // An empty selection is answered with a message, while a start during a running batch is
    // ignored without one.
    if (selected_files_.isEmpty()) {
        show_toast(QStringLiteral("No files selected"),
                   QStringLiteral("Drop files onto the panel first"), ToastKind::Warning, this);
        return;
    }
    if (is_batch_running())
        return;
    remove_working_copies(); // none should be left; a copy never outlives its batch
    // Cleared after the removal above, which walks this map to find the copies.
    decrypted_to_original_.clear();
    review_open_ = false;
    file_statuses_.clear();
    file_status_index_.clear();
    const QString tmp_dir = app_data_dir() + QStringLiteral("/tmp");
    QDir().mkpath(tmp_dir);

    // The intake already tested each listed file; only unlisted ones are tested here.
    QStringList ready;
    QStringList protected_files;
    for (const QString& path : std::as_const(selected_files_)) {
        bool is_protected = false;
        // The panel is asked by the listed path, since a renamed file keeps the key of its row. An
        // empty answer means the panel does not know, and the file itself is tested.
        if (const auto known = process_page_->drop_area->is_protected(listed_path(path))) {
            is_protected = *known;
        } else {
            try {
                // A test that throws leaves the file counted as unprotected, so it joins the batch
                // instead of holding it up.
                is_protected = is_file_encrypted(path);
            } catch (const std::exception& e) {
                qCWarning(lcWindow).noquote()
                    << QStringLiteral("Encryption check failed for %1: %2").arg(path, what_of(e));
            }
        }
        (is_protected ? protected_files : ready) << path;
    }

    DropArea* drop = process_page_->drop_area;
    if (!protected_files.isEmpty()) {
        std::optional<UnlockResult> unlocked;
        try {
            unlocked = screens_->unlock(this, protected_files, tmp_dir);
        } catch (const std::exception& e) {
            qCCritical(lcWindow).noquote()
                << QStringLiteral("Password step failed: %1").arg(what_of(e));
        }
        // Cancelling the prompt and a failure inside it end alike. The selection has not been
        // changed yet, so the same files can be started again.
        if (!unlocked) {
            process_page_->set_processing_state(false);
            drop->unlock();
            drop->set_controls_enabled(true);
            process_page_->set_files_ready(static_cast<int>(selected_files_.size()));
            show_toast(QStringLiteral("Processing cancelled"),
                       QStringLiteral("Password prompt cancelled — no files were processed."),
                       ToastKind::Info, this);
            return;
        }
        for (const auto& [original, copy] : std::as_const(unlocked->decrypted)) {
            // The runner works on the copy, and the map leads its reports back to the user's file.
            // The panel knows that file by its listed path.
            ready << copy;
            decrypted_to_original_.insert(copy, original);
            drop->mark_file_unlocked(listed_path(original));
        }
        // The runner does not get these files, so their rows and records are filled in here;
        // otherwise they would be missing from the results.
        for (const QString& original : std::as_const(unlocked->skipped)) {
            const QString listed = listed_path(original);
            drop->set_file_status(listed, file_status::skipped, {},
                                  QStringLiteral("Password not provided"));
            record_status(QFileInfo(listed).fileName(), {}, file_status::skipped, std::nullopt);
        }
    }

    // From here until settle_selection the selection holds the paths the runner uses: first the
    // unprotected files, then the decrypted copies.
    selected_files_ = ready;
    if (selected_files_.isEmpty()) {
        show_toast(QStringLiteral("Processing stopped"),
                   QStringLiteral("All selected files were skipped."), ToastKind::Warning, this);
        process_page_->set_processing_state(false);
        return;
    }

    const QMap<QString, bool> options = process_page_->get_options();
    // The options go into the configuration in memory, where the runner finds them; they reach the
    // disk with the next write of config_.
    for (auto it = options.begin(); it != options.end(); ++it)
        config_set(config_, {"processing", it.key().toStdString()}, AppConfig(it.value()));
    // Decides whether a success report is noted as a move of the user's file. With organising on,
    // the report does not change where the selection looks for it.
    batch_renames_in_place_ = options.value(QStringLiteral("auto_rename")) &&
                              !options.value(QStringLiteral("auto_organize"));
    const QString mode =
        config_string_or(config_, {"llm", "processing_mode"}, QStringLiteral("cloud"));
    // Set from the mode at each start, so a provider left in the configuration by an earlier mode
    // does not last.
    config_set(config_, {"llm", "provider"},
               AppConfig(std::string(mode == QLatin1String("cloud") ? "gemini" : "enterprise")));

    // One object shared by the rows, the results and the query below, so a company name that
    // arrives late is seen by all of them.
    batch_tally_ = std::make_shared<TallyConfig>(TallyConfig::from_config(config_));
    if (batch_tally_->enabled && !batch_tally_->host.isEmpty()) {
        // Answered on a worker: the rows read the company only once a push reaches Tally.
        tally_hooks().fetch_active_company(
            batch_tally_->host, batch_tally_->port, this,
            [tally = batch_tally_](const std::optional<QString>& company) {
                if (company)
                    tally->company_name = *company;
            });
    }
    drop->set_tally_config(batch_tally_);

    // The window enters its batch state before the runner exists, so the first report already
    // finds the panel locked and the button on Stop.
    batch_active_ = true;
    process_page_->set_processing_state(true);
    drop->lock();
    drop->set_controls_enabled(false);
    process_page_->reset_progress();

    // The runner has no parent and deletes itself when finished. The time scale, the working
    // copies and the connections are set before start, so the thread begins with everything in
    // place and no report is lost.
    auto* runner =
        new ProcessorThread(selected_files_, config_, backend_client_, nullptr, resume_job_id);
    runner->set_time_scale(runner_time_scale_);
    runner->set_working_copies(decrypted_to_original_);
    connect(runner, &QThread::finished, runner, &QObject::deleteLater);
    connect(runner, &ProcessorThread::progress_updated, this, &MainWindow::_on_progress_updated);
    connect(runner, &ProcessorThread::file_status_update, this,
            &MainWindow::_on_file_status_update);
    connect(runner, &ProcessorThread::processing_complete, this,
            &MainWindow::_on_processing_complete);
    connect(runner, &ProcessorThread::error_occurred, this, &MainWindow::_on_error_occurred);
    connect(runner, &ProcessorThread::catalog_unusable, this, [this](const QString& message) {
        dialog_service().critical(this, QStringLiteral("Document Types"), message);
    });
    connect(runner, &ProcessorThread::review_required, this, &MainWindow::_on_review_required);
    processor_thread_ = runner;
    runner->start();
    process_page_->status_label->setText(QStringLiteral("Processing…"));
    qCInfo(lcWindow).noquote()
        << QStringLiteral("Starting processing for %1 files.").arg(selected_files_.size());
}

void MainWindow::_stop_processing() {
    // This is just a request. The page stays in its processing state until the runner reports
    // completion or an error, because those two handlers are what release it.
    if (processor_thread_ && processor_thread_->isRunning())
        processor_thread_->stop();
}

void MainWindow::_on_progress_updated(int done, int total) {
    process_page_->update_progress(done, total);
}

void MainWindow::_on_file_status_update(const FileStatusUpdate& update) {
    try {
        // The user's file behind a working copy, and the row it was listed under.
        const QString file = decrypted_to_original_.value(update.path, update.path);
        // The listed path is the key of the row, so it is used even when the file has been renamed
        // by an earlier batch.
        const QString display = listed_path(file);
        process_page_->drop_area->set_file_status(display, update.status, update.renamed_to,
                                                  update.progress_text, update.result);
        record_status(QFileInfo(display).fileName(), update.renamed_to, update.status,
                      update.result);
        // The move is noted when the batch renames in place and the result carries a new path. A
        // rename of a.pdf to b.pdf then makes settle_selection choose b.pdf for the next start.
        if (update.status == file_status::success && batch_renames_in_place_ && update.result &&
            update.result->new_path && !update.result->new_path->isEmpty())
            note_move(file, *update.result->new_path);
        if (update.status == file_status::success && !update.renamed_to.isEmpty())
            process_page_->pattern_bar->set_example(QFileInfo(update.path).fileName(),
                                                    update.renamed_to);
    } catch (const std::exception& e) {
        qCCritical(lcWindow).noquote()
            << QStringLiteral("Could not show a file's status: %1").arg(what_of(e));
    }
}

void MainWindow::_on_processing_complete(const BatchSummary& summary) {
    try {
        // First, while the selection still holds working copies. The steps below and the next
        // start rely on the user's own paths.
        settle_selection();
        // Completion can arrive while the review is open. The copies are then left to
        // _on_review_required or _on_renames_placed, whichever ends the review.
        if (!review_open_)
            remove_working_copies();
        leave_processing_state();
        // Follows leave_processing_state, which resets the page's state and would otherwise
        // replace the done state.
        process_page_->set_done_state(summary.successful);
        process_page_->progress_bar->setValue(100);
        process_page_->status_label->setText(
            QStringLiteral("Complete: %1 renamed · %2 failed · %3 skipped")
                .arg(summary.successful)
                .arg(summary.failed)
                .arg(summary.skipped));
        if (summary.failed == 0)
            show_toast(summary.successful == 1
                           ? QStringLiteral("1 file processed")
                           : QStringLiteral("%1 files processed").arg(summary.successful),
                       QStringLiteral("All renamed successfully"), ToastKind::Success, this);
        else
            show_toast(QStringLiteral("Processing complete"),
                       QStringLiteral("%1 succeeded · %2 failed")
                           .arg(summary.successful)
                           .arg(summary.failed),
                       ToastKind::Warning, this);

        // The balance is reckoned here at one credit per success, without asking the service
        // again. 52 credits and 5 successes leave 47 and the low warning; 12 and 5 leave 7 and the
        // very low one.
        if (quota_) {
            quota_->credits_remaining -= summary.successful;
            const long long credits = quota_->credits_remaining;
            if (credits < 10) {
                show_toast(QStringLiteral("Very low credits"),
                           QStringLiteral("Only %1 credits remaining").arg(credits),
                           ToastKind::Error, this);
                quota_->warning =
                    QStringLiteral("Very low credits: %1 remaining").arg(credits).toStdString();
            } else if (credits < 50) {
                show_toast(QStringLiteral("Low credits"),
                           QStringLiteral("Only %1 credits remaining").arg(credits),
                           ToastKind::Warning, this);
                quota_->warning =
                    QStringLiteral("Low credits: %1 remaining").arg(credits).toStdString();
            }
        }
        // After the subtraction, since it puts quota_ on the credit label. With no quota known yet
        // it fetches one instead.
        _refresh_sidebar_stats();
        sidebar_->add_history_badge(summary.successful);
        const QString output_dir = config_output_dir(config_);
        // The screens decide whether the results page is shown; on false the current page stays.
        if (screens_->show_results(this, summary, file_statuses_, output_dir, batch_tally_))
            stack_->setCurrentIndex(1);
        qCInfo(lcWindow).noquote()
            << QStringLiteral("Processing complete: {'total': %1, 'successful': %2, "
                              "'failed': %3, 'skipped': %4}")
                   .arg(summary.total)
                   .arg(summary.successful)
                   .arg(summary.failed)
                   .arg(summary.skipped);
    } catch (const std::exception& e) {
        qCCritical(lcWindow).noquote()
            << QStringLiteral("Completion handling failed: %1").arg(what_of(e));
    }
    // Outside the try block, so whoever waits for the end of the batch hears of it even when
    // showing the results failed.
    emit batch_finished();
}

void MainWindow::_on_error_occurred(const QString& message) {
    // The selection is mapped back before the count below is taken, so the files are ready for
    // another start under their own paths.
    settle_selection();
    remove_working_copies();
    leave_processing_state();
    process_page_->set_files_ready(static_cast<int>(selected_files_.size()));
    process_page_->status_label->setText(QStringLiteral("Error occurred"));
    show_toast(QStringLiteral("Processing error"), message, ToastKind::Error, this);
    qCCritical(lcWindow).noquote() << QStringLiteral("Processing error: %1").arg(message);
    emit batch_finished();
}

void MainWindow::_on_review_required(const QList<RenameProposal>& proposals) {
    // The proposals' working copies stay until the approved names are placed.
    review_open_ = true;
    try {
        // The call returns when the user has finished the review. review_open_ is set before it,
        // so a completion handled meanwhile leaves the copies in place.
        const QList<ApprovedChange> approved = screens_->review(this, proposals);
        // A review without one approved name starts no worker. Otherwise the whole list is passed
        // on, with the refused changes still marked as such.
        if (std::any_of(approved.begin(), approved.end(),
                        [](const ApprovedChange& c) { return c.approved; }))
            _rename_approved_files(approved);
    } catch (const std::exception& e) {
        qCCritical(lcWindow).noquote() << QStringLiteral("Review failed: %1").arg(what_of(e));
    }
    // No worker was started, because nothing was approved or the review failed, so the review ends
    // here. In the other case _on_renames_placed does the same two steps.
    if (!is_placing_renames()) {
        review_open_ = false;
        remove_working_copies(); // the runner has left them to the review
    }
}

void MainWindow::_rename_approved_files(const QList<ApprovedChange>& approved_changes) {
    if (is_placing_renames())
        return;
    // Read from the card at this moment, not from the options the batch began with.
    const bool organize = process_page_->card_organize->isChecked();
    const QString output_dir = config_output_dir(config_);
    // A protected file's own name changes; organising copies its decrypted copy into the tree.
    QList<ApprovedChange> changes = approved_changes;
    if (!organize) {
        for (ApprovedChange& change : changes) {
            // The proposal names the decrypted copy. It is led back to the original and on to its
            // present place, so an original renamed from a.pdf to b.pdf is changed at b.pdf.
            const auto original = decrypted_to_original_.constFind(change.file_path);
            if (original != decrypted_to_original_.constEnd())
                change.file_path = present_path(listed_path(*original));
        }
    }
    auto* worker = new ApprovedRenameWorker(changes, organize, output_dir);
    connect(worker, &ApprovedRenameWorker::placed, this, &MainWindow::_on_renames_placed);
    // Set before the worker starts, so is_batch_running refuses a new start from the first moment.
    rename_worker_ = worker;
    set_placing_state(true);
    worker->start();
}

void MainWindow::_on_renames_placed(const RenameOutcome& outcome) {
    try {
        // Cleared first, so that a listener to renames_placed can start a new batch even if one of
        // the later steps throws.
        rename_worker_ = nullptr;
        set_placing_state(false);
        for (const auto& [from, to] : outcome.moved) {
            // Both records need the move: the maps for the rows, and the selection because it
            // holds real paths, which a new start would otherwise look for in the old place.
            note_move(from, to);
            for (QString& path : selected_files_) {
                if (path == from)
                    path = to;
            }
        }
        // The worker is done with the copies, so the review can end and they can go.
        review_open_ = false;
        remove_working_copies();
        show_toast(
            QStringLiteral("Renaming complete"),
            QStringLiteral("%1 renamed · %2 failed").arg(outcome.successful).arg(outcome.failed),
            outcome.failed == 0 ? ToastKind::Success : ToastKind::Warning, this);
    } catch (const std::exception& e) {
        qCCritical(lcWindow).noquote()
            << QStringLiteral("Could not show the renaming outcome: %1").arg(what_of(e));
    }
    emit renames_placed();
}

void MainWindow::set_placing_state(bool placing) {
    process_page_->main_button->setEnabled(!placing);
    if (placing) {
        setCursor(Qt::BusyCursor);
        statusBar()->showMessage(QStringLiteral("Applying approved names…"));
    } else {
        unsetCursor();
        statusBar()->clearMessage();
    }
}

void MainWindow::stop_placing_renames() {
    // The file in hand is finished (a copy lands whole or not at all); the rest stay put.
    ApprovedRenameWorker* worker = rename_worker_;
    if (!worker)
        return;
    // Disconnected before the wait, so the outcome is not shown in a window that is going away.
    // The wait blocks the GUI thread until the file in hand is finished; without a worker the call
    // does nothing.
    disconnect(worker, nullptr, this, nullptr);
    worker->stop();
    worker->wait();
    rename_worker_ = nullptr;
}

// ---- statistics and credits ----

void MainWindow::_refresh_sidebar_stats() {
    try {
        const auto [total, successes] = storage_manager_->get_monthly_stats();
        // A share between 0 and 1: 8 successes out of 10 give 0.8. A month without documents gives
        // 0 instead of dividing by zero.
        const double rate =
            total == 0 ? 0.0 : static_cast<double>(successes) / static_cast<double>(total);
        sidebar_->set_stats(total, rate);
        update_credit_display(quota_);
    } catch (...) {
        // A failing refresh is silent.
    }
}

void MainWindow::set_backend_client(std::shared_ptr<BackendClient> client) {
    backend_client_ = std::move(client);
}

void MainWindow::update_credit_display(const std::optional<QuotaStatus>& quota) {
    // Without a client there is no account to show, and the label stays as it is.
    if (!backend_client_)
        return;
    // A quota already known is shown at once, without a request; an empty one starts a worker
    // whose answer takes the same path through _apply_quota_update.
    if (quota) {
        _apply_quota_update(*quota);
        return;
    }
    credit_label_->setText(QStringLiteral("Credits: Loading..."));
    credit_label_->setStyleSheet(QStringLiteral("padding-right: 10px; font-weight: bold;"));
    auto* worker = new QuotaWorker(backend_client_);
    connect(worker, &QuotaWorker::quota_ready, this, &MainWindow::_apply_quota_update);
    worker->start();
}

void MainWindow::_apply_quota_update(const QuotaStatus& quota) {
    try {
        // Kept for _on_processing_complete, which subtracts the successes from it.
        quota_ = quota;
        const QString color = ThemeManager::color(credit_color_key(quota.credits_remaining));
        credit_label_->setText(QStringLiteral("Credits: %1").arg(quota.credits_remaining));
        credit_label_->setStyleSheet(
            QStringLiteral("padding-right: 10px; font-weight: bold; color: %1;").arg(color));
        if (quota.warning && !quota.warning->empty())
            credit_label_->setToolTip(plain_tooltip(QString::fromStdString(*quota.warning)));
    } catch (const std::exception& e) {
        qCCritical(lcWindow).noquote()
            << QStringLiteral("Error applying quota update: %1").arg(what_of(e));
    }
}

// ---- Tally ----

void MainWindow::on_tally_host_rediscovered(const QString& new_host, int new_port) {
    try {
        const QString host = config_string_or(config_, {"tally", "host"}, {});
        const AppConfig* port = config_find(config_, {"tally", "port"});
        // The same address again causes no write and no message. A port that is missing or no
        // integer counts as a change and is replaced.
        if (host == new_host && port && port->is_integer() && port->as_integer() == new_port)
            return;
        config_set(config_, {"tally", "host"}, AppConfig(new_host.toStdString()));
        config_set(config_, {"tally", "port"}, AppConfig(static_cast<std::int64_t>(new_port)));
        // Written directly and not through write_config, so a failure skips the message below and
        // success is announced once the address is stored.
        config_manager_->write(config_);
        show_toast(
            QStringLiteral("Tally re-connected"),
            QStringLiteral("Found Tally at %1:%2 on this network.").arg(new_host).arg(new_port),
            ToastKind::Success, this);
    } catch (const std::exception& e) {
        qCWarning(lcWindow).noquote()
            << QStringLiteral("Could not persist rediscovered Tally host: %1").arg(what_of(e));
    }
}

// ---- resume ----

void MainWindow::_check_resume_job() {
    try {
        const QString job = config_string_or(config_, {"state", "active_job_id"}, {});
        const AppConfig* files = config_find(config_, {"state", "active_job_files"});
        // A record needs a job id and at least one file; anything less is left alone without a
        // question.
        if (job.isEmpty() || !files || !files->is_array() || files->as_array().empty())
            return;
        const bool resume = dialog_service().ask_yes_no(
            this, QStringLiteral("Resume Processing?"),
            QStringLiteral("An unfinished batch processing job was found. Do you want to resume "
                           "polling for results?"),
            true);
        // Stays empty when the user declines, which leads to the same clean-up as a record whose
        // files are all gone. With three files recorded and one deleted, the job resumes with two.
        QStringList existing;
        if (resume) {
            for (const auto& entry : files->as_array()) {
                if (entry.is_string()) {
                    const QString path = QString::fromStdString(entry.as_string().str);
                    if (QFileInfo::exists(path))
                        existing << path;
                }
            }
        }
        if (existing.isEmpty()) {
            // Erased and written at once, so the question does not come back at the next start.
            config_erase(config_, {"state", "active_job_id"});
            config_erase(config_, {"state", "active_job_files"});
            write_config("resume record", false);
            return;
        }
        process_page_->set_files_ready(static_cast<int>(existing.size()));
        DropArea* drop = process_page_->drop_area;
        // The rows arrive from the intake worker; the batch starts once they are listed.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(drop, &DropArea::intake_finished, this, [this, job, connection] {
            // The handler removes itself at its first call; otherwise each later drop of files
            // would start the old job again.
            disconnect(*connection);
            start_processing(job);
        });
        // Called after the connection is made, so the end of the intake cannot pass unnoticed.
        drop->_handle_paths(existing);
    } catch (const std::exception& e) {
        qCWarning(lcWindow).noquote()
            << QStringLiteral("Could not resume the unfinished job: %1").arg(what_of(e));
    }
}

// ---- geometry and close ----

void MainWindow::restore_geometry() {
    WindowGeometry g;
    try {
        g = restored_geometry(config_);
    } catch (const std::exception& e) {
        qCWarning(lcWindow).noquote()
            << QStringLiteral("Could not load window geometry: %1").arg(what_of(e));
        // Starts again from the defaults, so a damaged window table cannot keep the window from
        // opening.
        g = WindowGeometry{};
    }
    resize(g.width, g.height);
    // Without a stored position the placement is left to the window system.
    if (g.position)
        move(*g.position);
}

void MainWindow::save_geometry() {
    if (!config_bool_or(config_, {"ui", "window", "remember_position"}, true))
        return;
    try {
        const QRect r = geometry();
        config_set(config_, {"ui", "window", "x"}, AppConfig(static_cast<std::int64_t>(r.x())));
        config_set(config_, {"ui", "window", "y"}, AppConfig(static_cast<std::int64_t>(r.y())));
        config_set(config_, {"ui", "window", "width"},
                   AppConfig(static_cast<std::int64_t>(r.width())));
        config_set(config_, {"ui", "window", "height"},
                   AppConfig(static_cast<std::int64_t>(r.height())));
        // Writes the whole of config_, so options or other values changed in memory since the last
        // write are stored with the geometry.
        config_manager_->write(config_);
    } catch (const std::exception& e) {
        qCWarning(lcWindow).noquote()
            << QStringLiteral("Failed to save window geometry: %1").arg(what_of(e));
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Unsaved document types first: a Cancel there must not have stopped a batch.
    if (document_types_page_ && !document_types_page_->confirm_close()) {
        event->ignore();
        return;
    }
    if (processor_thread_ && processor_thread_->isRunning()) {
        const bool quit = dialog_service().ask_yes_no(
            this, QStringLiteral("Processing In Progress"),
            QStringLiteral("Processing is still running. Are you sure you want to quit?"), false);
        // Refusing leaves the runner and its connections untouched, and the batch goes on as
        // before. No is the preset answer.
        if (!quit) {
            event->ignore();
            return;
        }
        // Nothing of the batch may reach a closing window: no review, toast or confetti.
        ProcessorThread* runner = processor_thread_;
        // The order matters: the reports are cut off, then the runner is stopped and waited for,
        // then the rename worker. The copies are removed last, when no thread can still be reading
        // them.
        disconnect(runner, nullptr, this, nullptr);
        batch_active_ = false;
        runner->stop();
        runner->wait();
        stop_placing_renames();
        remove_working_copies();
        event->accept();
        return;
    }
    // Approved names still being placed: the file in hand is finished, the others stay.
    stop_placing_renames();
    // Reached with no runner active and the rename worker stopped, so nothing still uses the
    // copies.
    remove_working_copies();
    save_geometry();
    event->accept();
}

} // namespace scrivara
