// The main window against the fake cloud service through the real BackendClient, with the
// in-memory key store and scripted dialogs, offscreen.

#include "api/backend_client.h"
#include "api/keychain.h"
#include "core/config_manager.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/drop_area.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"
#include "gui/option_card.h"
#include "gui/process_page.h"
#include "gui/results_screen.h"
#include "gui/review_dialog.h"
#include "gui/settings_page.h"
#include "gui/shortcuts_overlay.h"
#include "gui/sidebar.h"
#include "gui/tally_page.h"
#include "gui/toast.h"
#include "gui/window_config.h"

#include "gui/theme_manager.h"
#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>

using namespace scrivara;
using namespace scrivara::fakes;
using namespace scrivara::test_support;
using namespace std::chrono_literals;

namespace {

// init() tells the fake service to expect this key, and the tests that install a BackendClient
// build it with the same constant, so both ends agree on it.
const std::string kKey = "scrv_sk_window_key_0001";

// An unset SCRIVARA_FIXTURES_DIR gives an empty prefix, so fixture("pdf/user_rc4.pdf") would
// become "/pdf/user_rc4.pdf". The variable has to be set for the tests that need the protected
// PDFs.
QString fixture(const char* rel) {
    return qEnvironmentVariable("SCRIVARA_FIXTURES_DIR") + QLatin1Char('/') + QLatin1String(rel);
}

// A toast without a "toastTitle" label is left out, and repeated titles are kept.
// empty_and_all_protected_selections() depends on the repeats when it counts the same title twice.
QStringList toast_titles() {
    QStringList titles;
    for (Toast* toast : active_toasts()) {
        if (auto* title = toast->findChild<QLabel*>(QStringLiteral("toastTitle")))
            titles << title->text();
    }
    return titles;
}

// Plain delete removes the toasts at once. With deleteLater they would last until the event loop
// next ran, and a check made straight after this call could still see them.
void clear_toasts() {
    for (Toast* toast : active_toasts())
        delete toast;
}

// The search also covers actions nested inside the menus, and the first exact match wins. Callers
// trigger the result directly, so the text must match an existing entry to the character,
// including the single "…" in "Open Files…".
QAction* menu_action(QMainWindow& window, const QString& text) {
    for (QAction* action : window.menuBar()->findChildren<QAction*>()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Answers the next review dialog from inside its modal loop.
void answer_next_review(std::function<void(ReviewDialog&)> act) {
    // The timer has to outlive this function, so it lives on the heap and deletes itself once it
    // has fired on a dialog. Arm it before the step that opens the review: the dialog's modal loop
    // blocks the caller but still delivers timeouts. Another kind of modal widget is ignored and
    // the polling goes on.
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act = std::move(act)] {
        if (auto* dialog = qobject_cast<ReviewDialog*>(QApplication::activeModalWidget())) {
            // Stopping before act() keeps a further tick from answering the same dialog twice if
            // act() runs the event loop. The deletion is deferred because this lambda is running
            // from the timer's own signal.
            poll->stop();
            poll->deleteLater();
            act(*dialog);
        }
    });
    poll->start();
}

// One toast has to satisfy both conditions. An empty subtitle means that only the title is
// compared; a non-empty one also needs a "toastSubtitle" label with exactly that text.
bool has_toast(const QString& title, const QString& subtitle = {}) {
    for (Toast* toast : active_toasts()) {
        const auto* t = toast->findChild<QLabel*>(QStringLiteral("toastTitle"));
        const auto* sub = toast->findChild<QLabel*>(QStringLiteral("toastSubtitle"));
        if (t && t->text() == title && (subtitle.isEmpty() || (sub && sub->text() == subtitle)))
            return true;
    }
    return false;
}

// Callers start the intake first and call this afterwards, so the spy catches the signal only
// because it arrives through the event loop and not inside _handle_paths() itself. Returns false
// if nothing arrives within ten seconds.
bool wait_intake(MainWindow& window) {
    QSignalSpy spy(window.process_page()->drop_area, &DropArea::intake_finished);
    return spy.wait(10000);
}

} // namespace

// Stands in for the browser and the mail program. QDesktopServices calls a handler by method name
// through the meta-object, which is why the class needs Q_OBJECT and an invokable open().
class UrlCollector final : public QObject {
    Q_OBJECT
public:
    explicit UrlCollector(QStringList& urls) : urls_(urls) {}
    // The encoded form keeps escapes such as "%20" as they are, so the test can compare them
    // literally. Encoded URLs are plain ASCII, so the Latin-1 conversion loses nothing.
    Q_INVOKABLE void open(const QUrl& url) { urls_ << QString::fromLatin1(url.toEncoded()); }

private:
    // The list belongs to the test and must outlive the collector, so the test declares it first.
    QStringList& urls_;
};

// Qt Test runs each private slot as a test, with init() before it and cleanup() after it, so each
// one starts with a fresh home folder, fake service and dialog script. Most batch tests follow one
// path: write files under docs_, drop them on the process page, wait for the intake, start the
// batch and wait for batch_finished. Signals, dialog answers and review handlers have to be set up
// before the step that triggers them.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        set_toast_timings({60000, 10, 10});
        // Installed once for the whole run, so a key stored by one test would still be there for
        // the later ones. resume_question_asked_at_construction() needs the store to hold none.
        set_credential_store_for_tests(std::make_shared<InMemoryCredentialStore>());
    }

    void init() {
        // The home folder comes first because the configuration, the output folder and docs_ are
        // all set up under it in the steps below.
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        service_ = std::make_unique<FakeCloudService>();
        // The key is set before the service starts, so no request can be answered without it.
        service_->set_expected_api_key(kKey);
        service_->start();
        // The first run writes the default configuration; point the cloud mode at the fake.
        use_cloud_service(service_->base_url(), home_->path() + QStringLiteral("/out"));
        // Inputs go in "docs" and organised results in "out". A test that drops the whole docs_
        // folder therefore counts only the files it wrote itself.
        docs_ = home_->path() + QStringLiteral("/docs");
        QDir().mkpath(docs_);
    }

    void cleanup() {
        // The test's own window is a local and is already destroyed here. Toasts and the dialog
        // service are reached through global functions, so they are reset by hand to keep them out
        // of the next test.
        clear_toasts();
        service_->stop();
        set_dialog_service(nullptr);
    }

    void builds_with_pages_menus_and_navigation() {
        MainWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Scrivara"));
        // Other tests address the pages by index: 0 is the process page, 1 the results, 2 the
        // history, 3 the document types and 5 the settings. Reordering the stack means updating
        // those checks too.
        QCOMPARE(window.stack()->count(), 6);
        QCOMPARE(window.stack()->currentIndex(), 0);
        QVERIFY(window.credit_label()->text().isEmpty()); // no client yet
        QStringList menus;
        for (QAction* a : window.menuBar()->actions())
            menus << a->text();
        QCOMPARE(menus, QStringList({QStringLiteral("File"), QStringLiteral("Edit"),
                                     QStringLiteral("Windows"), QStringLiteral("Help")}));

        // A press without a release is enough, so the sidebar items must react to the press
        // itself.
        QTest::mousePress(window.sidebar()->item(QStringLiteral("settings")), Qt::LeftButton);
        QCOMPARE(window.stack()->currentIndex(), 5);
        QCOMPARE(window.stack()->currentWidget(), window.settings_page());
        menu_action(window, QStringLiteral("History"))->trigger();
        QCOMPARE(window.stack()->currentIndex(), 2);
        QVERIFY(window.sidebar()->item(QStringLiteral("history"))->is_active());
        menu_action(window, QStringLiteral("Open Files…"))->trigger();
        QCOMPARE(window.stack()->currentIndex(), 0);
        // "Open Files…" changes the page without moving the sidebar highlight, so history stays
        // marked while page 0 is showing.
        QVERIFY(window.sidebar()->item(QStringLiteral("history"))->is_active());
        menu_action(window, QStringLiteral("Document Types"))->trigger();
        QCOMPARE(window.stack()->currentIndex(), 3);

        window.show();
        window.activateWindow();
        // Activation is asynchronous, and keyboard focus works only in an active window, so the
        // key press below has to wait for it.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.stack()->setCurrentIndex(0);
        // The focus goes to a plain button, where "?" is not taken as typed text and can act as
        // the shortcut that opens the overlay.
        window.process_page()->main_button->setFocus();
        QTest::keyClick(window.process_page()->main_button, '?');
        QVERIFY(window.shortcuts_overlay()->isVisible());
        window.shortcuts_overlay()->toggle();
        QVERIFY(window.shortcuts_overlay()->isHidden());
    }

    void help_links_open_through_desktop_services() {
        MainWindow window;
        QStringList urls;
        UrlCollector sink(urls);
        // The handlers are registered per scheme, so "https" and "mailto" each need one. The last
        // argument is the name of the method to invoke on the sink.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &sink, "open");
        menu_action(window, QStringLiteral("Buy More Credits"))->trigger();
        menu_action(window, QStringLiteral("File Bug Report"))->trigger();
        menu_action(window, QStringLiteral("Email Us"))->trigger();
        // Handlers apply to the whole process, so they are removed before the checks. A failing
        // QCOMPARE returns from the function at once and would skip any clean-up placed after it.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
        QCOMPARE(urls.size(), 3);
        QCOMPARE(urls.at(0), QStringLiteral("https://scrivara.app/pricing"));
        QCOMPARE(urls.at(1), QStringLiteral("https://scrivara.app/feedback"));
        // Only the start and the end of the message are compared; the body text between them can
        // change without breaking this test.
        QVERIFY(urls.at(2).startsWith(QStringLiteral("mailto:support@scrivara.app?subject=Scrivara%"
                                                     "20Support%20Request&body=Hello%20Scrivara")));
        QVERIFY(urls.at(2).endsWith(QStringLiteral("Thank%20you.%0A")));
    }

    void geometry_restored_and_saved() {
        {
            // The configuration is written before a window exists because the window takes its
            // size from it on construction. The inner scopes make each stage finish before the
            // next one reads the file.
            ConfigManager manager;
            AppConfig config = manager.read();
            config_set(config, {"ui", "window", "width"}, AppConfig(std::int64_t{900}));
            config_set(config, {"ui", "window", "height"}, AppConfig(std::int64_t{2000}));
            config_set(config, {"ui", "window", "x"}, AppConfig(std::int64_t{-150}));
            config_set(config, {"ui", "window", "y"}, AppConfig(std::int64_t{20}));
            manager.write(config);
        }
        {
            MainWindow window;
            // The stored size is brought within limits: a width of 900 is raised to 960 and a
            // height of 2000 is cut to 1600.
            QCOMPARE(window.size(), QSize(960, 1600));
            window.resize(1100, 750);
            window.move(40, 30);
            window.show();
            // Closing is what writes the geometry. 1100 × 750 lies within the limits, so the
            // second window below gets it back unchanged.
            window.close();
        }
        const AppConfig saved = ConfigManager().read();
        QCOMPARE(config_int(saved, {"ui", "window", "width"}, 0), 1100);
        QCOMPARE(config_int(saved, {"ui", "window", "height"}, 0), 750);
        // Only the presence of the position is checked, not its value. It is also the counterpart
        // of close_during_batch_reports_nothing_after_yes(), which expects this key to be absent.
        QVERIFY(config_find(saved, {"ui", "window", "x"}));
        MainWindow again;
        QCOMPARE(again.size(), QSize(1100, 750));

        // A value of the wrong type falls back to 960 × 700.
        QVERIFY_THROWS_EXCEPTION(
            std::exception, (void)restored_geometry(parse_toml("[ui.window]\nwidth = \"wide\"\n")));
        // The height of 10 is raised to the lower limit of 680. The width is missing here, and
        // unlike a width of the wrong type that does not throw.
        QCOMPARE(restored_geometry(parse_toml("[ui.window]\nheight = 10\n")).height, 680);
    }

    void credits_follow_the_quota_worker() {
        service_->set_credits(55);
        MainWindow window;
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        window.update_credit_display();
        // The placeholder can be compared straight away because no event has been processed since
        // the update call. The real figure arrives later, so the next check has to poll.
        QCOMPARE(window.credit_label()->text(), QStringLiteral("Credits: Loading..."));
        QTRY_COMPARE_WITH_TIMEOUT(window.credit_label()->text(), QStringLiteral("Credits: 55"),
                                  10000);
        QVERIFY(window.credit_label()->styleSheet().contains(
            ThemeManager::color(QStringLiteral("SUCCESS"))));
        // Together with the 55 above, these values cover the three colours: 9 gives ERROR, 49
        // gives WARNING and 55 gives SUCCESS.
        QCOMPARE(credit_color_key(9), QStringLiteral("ERROR"));
        QCOMPARE(credit_color_key(49), QStringLiteral("WARNING"));
    }

    void batch_runs_rows_progress_and_toasts() {
        // Each finished file costs one credit, so three files take 52 down to 49. That crosses
        // into the warning range and brings up the "Low credits" toast and the tooltip checked at
        // the end.
        service_->set_credits(52);
        service_->set_delay(CloudEndpoint::ProcessAsync, 80);
        service_->set_default_task_plan({FakeTaskPlan::Outcome::Complete, 2});
        QStringList files;
        for (int i = 0; i < 3; ++i) {
            files << docs_ + QStringLiteral("/doc%1.pdf").arg(i);
            QVERIFY(write_file(files.last(), QByteArray("%PDF-1.4 doc ") + QByteArray::number(i)));
        }
        // The protected file is the fourth one in docs_. The intake and the button count it, while
        // the batch only ever sees the other three.
        const QString locked = docs_ + QStringLiteral("/locked.pdf");
        QVERIFY(write_file(locked, read_file(fixture("pdf/user_aes256.pdf"))));

        MainWindow window;
        window.set_runner_time_scale(0.05);
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        window.update_credit_display();
        // The starting balance must be on display before the batch runs; otherwise the 49 at the
        // end would not prove a change from 52.
        QTRY_COMPARE_WITH_TIMEOUT(window.credit_label()->text(), QStringLiteral("Credits: 52"),
                                  10000);
        window.show();
        window.process_page()->drop_area->_handle_paths({docs_});
        QVERIFY(wait_intake(window));
        QCOMPARE(window.selected_files().size(), 4);
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Process 4 Files"));

        // Created just before the start, so the longest gap it reports covers the batch and not
        // the setup.
        Heartbeat heartbeat;
        QSignalSpy finished(&window, &MainWindow::batch_finished);
        QStringList seen;
        QStringList progress_lines;
        // The protected file's password is left empty: it is skipped.
        dialogs_->modal_scripts.push_back(press_button(QStringLiteral("Unlock & Continue")));
        // The click runs the start in place, including the modal password dialog, so the script
        // above must already be queued. Once the click returns, the runner exists.
        window.process_page()->main_button->click();
        ProcessorThread* runner = window.processor_thread();
        QVERIFY(runner);
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Stop Processing"));
        // Connected after the window, so each lambda sees the row as the window left it.
        FileListWidget* list = window.process_page()->drop_area->file_list();
        // With the test object as context, reports from the runner's thread are delivered on the
        // GUI thread, where reading the widgets is allowed.
        connect(runner, &ProcessorThread::file_status_update, this,
                [&](const FileStatusUpdate& u) { seen << list->row(u.path)->status_text(); });
        connect(runner, &ProcessorThread::progress_updated, this,
                [&](int, int) { progress_lines << window.process_page()->status_label->text(); });
        QVERIFY(finished.wait(30000));

        QVERIFY(seen.contains(QStringLiteral("◌ (uploading)")));
        QVERIFY(seen.contains(QStringLiteral("◌")));
        QCOMPARE(seen.count(QStringLiteral("✓")), 3);
        // The total is 3 and not 4, because the protected file was set aside before the runner got
        // its list.
        QCOMPARE(progress_lines.last(), QStringLiteral("3/3  (100%)"));
        const FileRowState* locked_row = list->row(locked);
        QCOMPARE(locked_row->status_text(), QStringLiteral("⊘ Password not provided"));
        for (const QString& f : files)
            QVERIFY(list->row(f)->second_line.startsWith(QStringLiteral("→ ")));
        QCOMPARE(window.process_page()->progress_bar->value(), 100);
        QCOMPARE(window.process_page()->status_label->text(),
                 QStringLiteral("Complete: 3 renamed · 0 failed · 0 skipped"));
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Process Again"));
        // There is a record for all four files, though the summary line speaks of three.
        // locked.pdf was settled at the password prompt, ahead of the runner's first report, so it
        // leads the list.
        QCOMPARE(window.file_statuses().size(), 4);
        QCOMPARE(window.file_statuses().first().file_name, QStringLiteral("locked.pdf"));
        // The results screen lists the four records, the skipped file first.
        QCOMPARE(window.stack()->currentIndex(), 1);
        ResultsScreen* results = window.results_screen();
        // The summary counts only the files handed to the batch.
        QCOMPARE(results->title_label()->text(), QStringLiteral("All done"));
        QCOMPARE(results->rows().size(), 4);
        QCOMPARE(results->rows().first()->status(), file_status::skipped);
        QVERIFY(results->rows().last()->shows_new_name());
        QCOMPARE(results->output_dir(), home_->path() + QStringLiteral("/out"));
        // The pointers are compared, not the contents: the results screen and the file list must
        // share a single configuration object.
        QCOMPARE(results->tally_config().get(),
                 window.process_page()->drop_area->file_list()->tally_config().get());
        const QStringList titles = toast_titles();
        QVERIFY2(titles.contains(QStringLiteral("3 files processed")),
                 qPrintable(titles.join(u'|')));
        QVERIFY(titles.contains(QStringLiteral("Low credits")));
        // The label follows the batch without another call from the test: 52 less three processed
        // files is 49.
        QCOMPARE(window.credit_label()->text(), QStringLiteral("Credits: 49"));
        QVERIFY(
            window.credit_label()->toolTip().contains(QStringLiteral("Low credits: 49 remaining")));
        QCOMPARE(window.sidebar()->item(QStringLiteral("history"))->badge(), 3);
        QCOMPARE(window.sidebar()->processed_value()->text(), QStringLiteral("3"));
        // Lenient on a loaded machine; bench_window_live_rows gives the figure.
        QVERIFY2(heartbeat.max_gap_ms() < 400, qPrintable(QString::number(heartbeat.max_gap_ms())));
        QVERIFY(ConfigManager().read().is_table());
    }

    void stop_cancels_and_stop_stays_stop() {
        // Tasks with this outcome do not complete, so the batch is still running when the test
        // drops another file and presses stop.
        service_->set_default_task_plan({FakeTaskPlan::Outcome::Stay, 1});
        for (int i = 0; i < 2; ++i)
            QVERIFY(write_file(docs_ + QStringLiteral("/s%1.pdf").arg(i),
                               QByteArray("%PDF s") + QByteArray::number(i)));
        // Placed outside docs_, so the first drop does not pick it up and the later one adds a
        // third file.
        const QString extra = home_->path() + QStringLiteral("/extra.pdf");
        QVERIFY(write_file(extra, "%PDF extra"));

        MainWindow window;
        window.set_runner_time_scale(0.05);
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        window.process_page()->drop_area->_handle_paths({docs_});
        QVERIFY(wait_intake(window));
        window.process_page()->main_button->click();
        // Both uploads must have reached the service before the stop, or there would not be two
        // tasks to delete.
        QVERIFY(service_->wait_for_requests(CloudEndpoint::ProcessAsync, 2, 10s));

        // A drop during the batch changes the selection only.
        window.process_page()->drop_area->_handle_paths({extra});
        QVERIFY(wait_intake(window));
        QCOMPARE(window.selected_files().size(), 3);
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Stop Processing"));

        QSignalSpy finished(&window, &MainWindow::batch_finished);
        // The same button starts and stops. Its text was checked above, so this click is known to
        // be a stop.
        window.process_page()->main_button->click();
        QVERIFY(finished.wait(15000));
        // The delete requests may still be on their way when the batch reports its end, so they
        // are polled for: two files, two tasks, at least two deletes.
        QTRY_VERIFY_WITH_TIMEOUT(service_->request_count(CloudEndpoint::TaskDelete) >= 2, 5000);
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Process Again"));
    }

    void auto_rename_off_applies_the_reviewed_names() {
        clear_toasts();
        const QString file = docs_ + QStringLiteral("/keep.pdf");
        QVERIFY(write_file(file, "%PDF keep"));
        MainWindow window;
        window.set_runner_time_scale(0.05);
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        // With renaming off, the proposed names go to the review dialog instead of being applied.
        // With organising off as well, the file is renamed inside docs_ and not copied to the
        // output folder.
        window.process_page()->card_rename->setChecked(false);
        window.process_page()->card_organize->setChecked(false);
        window.process_page()->drop_area->_handle_paths({file});
        QVERIFY(wait_intake(window));
        QString proposed;
        bool results_behind = false;
        // The handler writes to locals by reference, so it has to run before this function
        // returns; the checks below wait for its effects. It reads the proposed name before
        // pressing Apply, while the table is still there.
        answer_next_review([&](ReviewDialog& dialog) {
            proposed = dialog.table()->item(0, ReviewDialog::NewNameColumn)->text();
            // The completion is handled while the dialog is open: the results are behind it.
            results_behind = window.stack()->currentIndex() == 1;
            dialog.apply_button()->click();
        });
        QSignalSpy finished(&window, &MainWindow::batch_finished);
        window.start_processing();
        QVERIFY(finished.wait(30000));
        // The approved names are placed on a worker, so the toast can come after batch_finished
        // and has to be waited for.
        QTRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(QStringLiteral("Renaming complete")),
                                 10000);
        QVERIFY(!proposed.isEmpty());
        QVERIFY(results_behind);
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(QFileInfo::exists(docs_ + QLatin1Char('/') + proposed));
        QCOMPARE(window.results_screen()->rows().size(), 1);
        // The selection follows the file to its new name, so another run would find it.
        QCOMPARE(window.selected_files(), QStringList{docs_ + QLatin1Char('/') + proposed});
    }

    void cancelled_review_renames_nothing() {
        clear_toasts();
        const QString file = docs_ + QStringLiteral("/keep.pdf");
        QVERIFY(write_file(file, "%PDF keep"));
        MainWindow window;
        window.set_runner_time_scale(0.05);
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        window.process_page()->card_rename->setChecked(false);
        window.process_page()->drop_area->_handle_paths({file});
        QVERIFY(wait_intake(window));
        answer_next_review([](ReviewDialog& dialog) { dialog.cancel_button()->click(); });
        QSignalSpy finished(&window, &MainWindow::batch_finished);
        window.start_processing();
        QVERIFY(finished.wait(30000));
        // No signal can announce that nothing happened. The pause gives a mistaken rename time to
        // show before the folder is checked.
        QTest::qWait(100);
        QCOMPARE(QDir(docs_).entryList(QDir::Files), QStringList{QStringLiteral("keep.pdf")});
        QVERIFY(!toast_titles().contains(QStringLiteral("Renaming complete")));
        QCOMPARE(window.stack()->currentIndex(), 1);
    }

    // After a save that moves Tally to another server, the tab in view fetches from it at once
    // and every tab visited before fetches from it on its next visit.
    void a_settings_save_reaches_the_tally_page() {
        using Kind = FakeTallyServer::Kind;
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
        // The two servers hold the same company, voucher types and numbers. Only the party
        // differs, so that one cell tells which server a table was filled from.
        const auto serve = [&](FakeTallyServer& server, const std::string& party) {
            server.set_company("Test Company");
            for (const char* type : {"Payment", "Sales"}) {
                FakeTallyServer::Voucher v;
                v.type = type;
                v.date = today.toStdString();
                v.party = party;
                v.number = "V-1";
                // The entries cancel out, -100 against 100, as in a balanced voucher.
                v.entries = {{party, -100.0}, {"HDFC Bank", 100.0}};
                server.add_voucher(v);
            }
            server.start();
        };
        FakeTallyServer first;
        FakeTallyServer second;
        serve(first, "First Books");
        serve(second, "Second Books");
        // Reads the configuration, changes three keys and writes it back, so the other settings
        // survive. It touches only the file; an open window learns of the change through
        // settings_changed.
        const auto point_at = [](const FakeTallyServer& server) {
            ConfigManager manager;
            AppConfig config = manager.read();
            config_set(config, {"tally", "enabled"}, AppConfig(true));
            config_set(config, {"tally", "host"}, AppConfig(server.host()));
            config_set(config, {"tally", "port"},
                       AppConfig(static_cast<std::int64_t>(server.port())));
            manager.write(config);
        };
        point_at(first);

        MainWindow window;
        QTest::mousePress(window.sidebar()->item(QStringLiteral("tally")), Qt::LeftButton);
        QCOMPARE(window.stack()->currentWidget(), window.tally_page());
        TallyPage* page = window.tally_page();
        // The spy is in place before the tab changes. The fetch may end during the switch, and
        // then waiting would look for a second signal until the timeout, so the count is tested
        // first.
        const auto visit = [page](int index) {
            QSignalSpy ended(page->voucher_tab(index), &TallyFetchTab::fetch_ended);
            page->tabs()->setCurrentIndex(index);
            return ended.size() == 1 || ended.wait(20000);
        };
        // Gives the party only when the table has exactly one row. An empty table, or old rows
        // left beside new ones, yields an empty string and fails the comparison.
        const auto party = [page](int index) {
            const QTableWidget* table = page->voucher_tab(index)->table();
            return table->rowCount() == 1 ? table->item(0, 2)->text() : QString();
        };
        QVERIFY(visit(1));
        // Tab 3 is left in view and tab 1 has been visited before it, which gives the two cases
        // the save has to handle.
        QVERIFY(visit(3));
        QCOMPARE(party(1), QStringLiteral("First Books"));
        QCOMPARE(party(3), QStringLiteral("First Books"));
        // Baseline for the last check: after the save, the first server must not be asked for
        // vouchers again.
        const std::size_t asked_first = first.request_count(Kind::VoucherRegister);

        point_at(second);
        // The settings page reports each save twice.
        emit window.settings_page()->settings_changed();
        emit window.settings_page()->settings_changed();
        QTRY_COMPARE_WITH_TIMEOUT(party(3), QStringLiteral("Second Books"), 20000);
        // This succeeds only if the tab fetches again. If it kept its old rows, no fetch would end
        // and visit() would time out.
        QVERIFY(visit(1));
        QCOMPARE(party(1), QStringLiteral("Second Books"));
        QCOMPARE(first.request_count(Kind::VoucherRegister), asked_first);
    }

    // The approved names are placed on a worker while the window shows its busy state, in
    // order and without replacing anything.
    void approved_names_are_placed_off_the_gui_thread() {
        clear_toasts();
        const QString out = home_->path() + QStringLiteral("/out");
        QStringList files;
        for (const char* name : {"a.pdf", "big.pdf", "c.pdf"}) {
            files << docs_ + QLatin1Char('/') + QLatin1String(name);
            QVERIFY(write_file(files.last(), QByteArray("%PDF ") + name));
        }
        QVERIFY(write_file(out + QStringLiteral("/Taken.pdf"), "%PDF already there"));
        {
            // Opened for appending, so the existing content is kept, then extended to 64 MiB to
            // give the worker a large file between two small ones.
            QFile big(files.at(1));
            QVERIFY(big.open(QIODevice::Append));
            QVERIFY(big.resize(64 * 1024 * 1024));
        }
        MainWindow window;
        window.process_page()->card_organize->setChecked(true);
        window.show();
        // Two changes ask for a name that is already taken in the output folder. The list order
        // decides the suffixes: a.pdf becomes Taken_1.pdf and c.pdf becomes Taken_2.pdf.
        const QList<ApprovedChange> changes{{files.at(0), QStringLiteral("Taken.pdf"), true},
                                            {files.at(1), QStringLiteral("Big.pdf"), true},
                                            {files.at(2), QStringLiteral("Taken.pdf"), true}};
        QSignalSpy placed(&window, &MainWindow::renames_placed);
        window._rename_approved_files(changes);
        // No event has been processed since the call returned, so the window cannot have handled
        // the end of the placement yet. The busy state checked here therefore does not depend on
        // how fast the copies are.
        QVERIFY(window.is_placing_renames());
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Applying approved names…"));
        QCOMPARE(window.cursor().shape(), Qt::BusyCursor);
        QVERIFY(!window.process_page()->main_button->isEnabled());
        QVERIFY(window.is_batch_running()); // a start is refused while files are placed

        QVERIFY(placed.wait(30000));
        QVERIFY(!window.is_placing_renames());
        QVERIFY(window.statusBar()->currentMessage().isEmpty());
        QCOMPARE(window.cursor().shape(), Qt::ArrowCursor);
        QVERIFY(window.process_page()->main_button->isEnabled());
        QCOMPARE(read_file(out + QStringLiteral("/Taken.pdf")), QByteArray("%PDF already there"));
        QCOMPARE(read_file(out + QStringLiteral("/Taken_1.pdf")), QByteArray("%PDF a.pdf"));
        QCOMPARE(read_file(out + QStringLiteral("/Taken_2.pdf")), QByteArray("%PDF c.pdf"));
        QCOMPARE(QFileInfo(out + QStringLiteral("/Big.pdf")).size(), 64 * 1024 * 1024);
        for (const QString& f : files)
            QVERIFY(QFileInfo::exists(f)); // organising copies
        QVERIFY(
            has_toast(QStringLiteral("Renaming complete"), QStringLiteral("3 renamed · 0 failed")));
    }

    // Closing while names are placed finishes the file in hand and leaves the rest where they
    // are: every file is either whole at its new name or untouched at its old one.
    void closing_during_placement_leaves_nothing_half_moved() {
        clear_toasts();
        const QString out = home_->path() + QStringLiteral("/out");
        QList<ApprovedChange> changes;
        // Six files of 16 MiB give the worker enough to do that a close straight after the start
        // can fall in the middle of the work.
        for (int i = 0; i < 6; ++i) {
            const QString path = docs_ + QStringLiteral("/f%1.pdf").arg(i);
            QVERIFY(write_file(path, "%PDF "));
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            QVERIFY(file.resize(16 * 1024 * 1024));
            changes.append({path, QStringLiteral("New%1.pdf").arg(i), true});
        }
        auto window = std::make_unique<MainWindow>();
        window->process_page()->card_organize->setChecked(true);
        window->show();
        QSignalSpy placed(window.get(), &MainWindow::renames_placed);
        window->_rename_approved_files(changes);
        // close() follows with no event loop in between, and by the time it returns the placement
        // must be over, as the next check shows.
        QVERIFY(window->close());
        QVERIFY(!window->is_placing_renames());
        window.reset();
        // Lets events still in the queue run, so a late completion report would show up in the two
        // checks below.
        QTest::qWait(100);
        QCOMPARE(placed.count(), 0);
        QVERIFY(!has_toast(QStringLiteral("Renaming complete")));
        // No partial copy anywhere, and each placed copy is whole.
        const QStringList left =
            QDir(out).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        // How many copies were made depends on timing and may be none, so the count is not
        // checked. Hidden entries are listed as well, so a leftover under a hidden name would fail
        // the prefix check.
        for (const QString& name : left) {
            QVERIFY2(name.startsWith(QStringLiteral("New")), qPrintable(name));
            QCOMPARE(QFileInfo(out + QLatin1Char('/') + name).size(), 16 * 1024 * 1024);
        }
        // Organising copies, so the originals stay at full size whether or not their turn came.
        for (const ApprovedChange& change : changes)
            QCOMPARE(QFileInfo(change.file_path).size(), 16 * 1024 * 1024);
    }

    // "Process Again" after renames works on the files where they are now: they are skipped as
    // processed, and processed again at their new paths with "Force re-process".
    void process_again_finds_the_renamed_files() {
        clear_toasts();
        QStringList files;
        for (const char* name : {"first.pdf", "second.pdf", "third.pdf"}) {
            files << docs_ + QLatin1Char('/') + QLatin1String(name);
            QVERIFY(write_file(files.last(), QByteArray("%PDF ") + name));
        }
        MainWindow window;
        window.set_runner_time_scale(0.05);
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        window.process_page()->drop_area->_handle_paths(files);
        QVERIFY(wait_intake(window));
        QSignalSpy finished(&window, &MainWindow::batch_finished);
        window.start_processing();
        QVERIFY(finished.wait(30000));
        // Records come in the order of the first reports; the selection keeps the user's.
        QStringList renamed;
        // Sorts the new paths into the order of the dropped files by matching each record on its
        // old file name. Both the result and its new path are optional, so they are tested before
        // they are read.
        for (const QString& file : files) {
            for (const FileStatusRecord& record : window.file_statuses()) {
                if (record.file_name == QFileInfo(file).fileName() && record.result &&
                    record.result->new_path)
                    renamed << *record.result->new_path;
            }
        }
        QCOMPARE(renamed.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(!QFileInfo::exists(files.at(i)));
            QVERIFY(QFileInfo::exists(renamed.at(i)));
        }
        QCOMPARE(window.selected_files(), renamed);
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Process Again"));

        // Removing a row reports the panel's own list; the others stay where they are now.
        FileListWidget* list = window.process_page()->drop_area->file_list();
        // The rows are still looked up by the original path although the file has moved, while
        // selected_files() gives the present paths. Both forms are used from here on.
        list->remove_file(files.at(2));
        QCOMPARE(window.selected_files(), renamed.mid(0, 2));
        QVERIFY(list->row(files.at(0))); // the rows keep what they showed

        // The runner's thread ends a moment after its last report.
        QTRY_VERIFY_WITH_TIMEOUT(!window.is_batch_running(), 10000);
        window.process_page()->main_button->click();
        // QSignalSpy::wait() waits for a new emission, so the same spy serves all three batches
        // although it has already recorded one.
        QVERIFY(finished.wait(30000));
        // The runner may already be gone by now. In that case the expected list is compared with
        // itself, and the check says something only while the thread object exists.
        QCOMPARE(window.processor_thread() ? window.processor_thread()->files() : renamed.mid(0, 2),
                 renamed.mid(0, 2));
        QCOMPARE(window.process_page()->status_label->text(),
                 QStringLiteral("Complete: 0 renamed · 0 failed · 2 skipped"));
        QCOMPARE(list->row(files.at(0))->status, file_status::skipped);

        window.process_page()->card_force_reprocess->setChecked(true);
        // Taken before the forced run, so the later check can show exactly two further uploads,
        // one for each file left in the selection.
        const std::size_t uploads = service_->request_count(CloudEndpoint::ProcessAsync);
        // The button must not be pressed while the last runner is still ending, since a start is
        // refused as long as a batch counts as running.
        QTRY_VERIFY_WITH_TIMEOUT(!window.is_batch_running(), 10000);
        window.process_page()->main_button->click();
        QVERIFY(finished.wait(30000));
        QCOMPARE(window.process_page()->status_label->text(),
                 QStringLiteral("Complete: 2 renamed · 0 failed · 0 skipped"));
        QCOMPARE(service_->request_count(CloudEndpoint::ProcessAsync), uploads + 2);
        // The row's last report may reach the window just after the batch's end.
        QTRY_COMPARE_WITH_TIMEOUT(list->row(files.at(1))->status, file_status::success, 5000);
    }

    // A catalogue the batch cannot use is shown in a message box, before any request.
    void unusable_catalogue_is_shown_in_a_box() {
        clear_toasts();
        const QString file = docs_ + QStringLiteral("/keep.pdf");
        QVERIFY(write_file(file, "%PDF keep"));
        const QString catalogue = home_->path() + QStringLiteral("/.scrivara/document_types.toml");
        // The text is valid TOML, but the description is a number, so the failure comes from the
        // type of that key and the message can name it.
        QVERIFY(write_file(catalogue, "[[document_types]]\nname = \"Receipt\"\ndescription = 5\n"));
        MainWindow window;
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        window.process_page()->drop_area->_handle_paths({file});
        QVERIFY(wait_intake(window));
        QSignalSpy finished(&window, &MainWindow::batch_finished);
        window.start_processing();
        // A batch that fails on its catalogue still reports its end, so the wait covers this path
        // too.
        QVERIFY(finished.wait(30000));
        // The editor page refuses the file too, in its own box.
        QTRY_VERIFY_WITH_TIMEOUT(dialogs_->titles().contains(QStringLiteral("Document Types")),
                                 5000);
        // The search result is used without a test against the end because the check above has
        // already found a box with this title.
        const auto box =
            *std::find_if(dialogs_->shown.begin(), dialogs_->shown.end(), [](const auto& s) {
                return s.title == QStringLiteral("Document Types");
            });
        QCOMPARE(box.icon, DialogService::Icon::Critical);
        QVERIFY2(
            box.text.startsWith(QStringLiteral("Could not load document types definition from ") +
                                catalogue + QStringLiteral(": ")),
            qPrintable(box.text));
        QVERIFY(box.text.contains(QStringLiteral("key \"description\"")));
        // Neither the duplicate check nor the upload was reached, so the catalogue is read before
        // the service is contacted.
        QCOMPARE(service_->request_count(CloudEndpoint::CheckFiles), std::size_t(0));
        QCOMPARE(service_->request_count(CloudEndpoint::ProcessAsync), std::size_t(0));
        QVERIFY(QFileInfo::exists(file));
    }

    void process_more_returns_to_the_process_page() {
        MainWindow window;
        window.stack()->setCurrentIndex(1);
        window.results_screen()->process_more_button()->click();
        QCOMPARE(window.stack()->currentIndex(), 0);
    }

    void empty_and_all_protected_selections() {
        const QString locked = docs_ + QStringLiteral("/only.pdf");
        QVERIFY(write_file(locked, read_file(fixture("pdf/user_rc4.pdf"))));
        MainWindow window;
        window.start_processing();
        // Compared without waiting: an empty selection is reported inside start_processing()
        // itself.
        QCOMPARE(toast_titles(), QStringList{QStringLiteral("No files selected")});
        window.process_page()->drop_area->_handle_paths({locked});
        QVERIFY(wait_intake(window));
        dialogs_->modal_scripts.push_back(press_button(QStringLiteral("Unlock & Continue")));
        // The only file is protected and gets no password, so nothing is left to process and no
        // runner is created.
        window.start_processing();
        QVERIFY(toast_titles().contains(QStringLiteral("Processing stopped")));
        QVERIFY(!window.processor_thread());
        window.start_processing();
        // The unanswered file is no longer selected, so this start reports the same thing as the
        // first one. No toast was cleared in between, hence two.
        QCOMPARE(toast_titles().count(QStringLiteral("No files selected")), 2);
    }

    void close_during_batch_reports_nothing_after_yes() {
        service_->set_default_task_plan({FakeTaskPlan::Outcome::Stay, 1});
        QVERIFY(write_file(docs_ + QStringLiteral("/c.pdf"), "%PDF c"));
        auto window = std::make_unique<MainWindow>();
        window->set_runner_time_scale(0.05);
        window->set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        window->show();
        window->process_page()->drop_area->_handle_paths({docs_});
        QVERIFY(wait_intake(*window));
        window->start_processing();
        QVERIFY(service_->wait_for_requests(CloudEndpoint::ProcessAsync, 1, 10s));

        // The answers are used in order: the first close is refused and the second is accepted.
        dialogs_->answers = {false, true};
        QVERIFY(!window->close()); // No keeps the window and the batch
        QVERIFY(window->is_batch_running());
        // Clears what was shown up to now, so the empty list expected below covers only what
        // follows the accepted close.
        clear_toasts();
        QSignalSpy finished(window.get(), &MainWindow::batch_finished);
        QVERIFY(window->close());
        QVERIFY(!window->isVisible());
        // The window may delete the thread object at any moment. QPointer turns null then, so the
        // check accepts a deleted runner as well as a finished one.
        QPointer<ProcessorThread> runner = window->processor_thread();
        QVERIFY(!runner || runner->isFinished());
        QTest::qWait(300);
        QCOMPARE(finished.count(), 0);
        QVERIFY(toast_titles().isEmpty());
        // No geometry written on a close during a batch.
        QVERIFY(!config_find(ConfigManager().read(), {"ui", "window", "x"}));
        window.reset();
        // The thread object may go only after the window has, so its deletion is polled for while
        // events are processed.
        QTRY_VERIFY_WITH_TIMEOUT(runner.isNull(), 5000);
    }

    void resume_question_asked_at_construction() {
        const QString file = docs_ + QStringLiteral("/r.pdf");
        QVERIFY(write_file(file, "%PDF r"));
        ConfigManager manager;
        AppConfig config = manager.read();
        config_set(config, {"state", "active_job_id"}, AppConfig(std::string("job-1")));
        // The recorded job names a single file that was never created, so there is nothing to
        // resume even though the answer is yes.
        AppConfig files(
            AppConfig::array_type{AppConfig((docs_ + QStringLiteral("/gone.pdf")).toStdString())});
        config_set(config, {"state", "active_job_files"}, files);
        manager.write(config);
        // Queued before the window is built, because the question is asked inside the constructor.
        dialogs_->answers = {true};
        {
            MainWindow window; // none of the files exists: the record goes
            QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Resume Processing?")});
        }
        QVERIFY(!config_find(ConfigManager().read(), {"state", "active_job_id"}));

        // The file is read again because the window has changed it since. Writing back the earlier
        // copy would restore whatever the window removed.
        config = manager.read();
        config_set(config, {"state", "active_job_id"}, AppConfig(std::string("job-2")));
        config_set(config, {"state", "active_job_files"},
                   AppConfig(AppConfig::array_type{AppConfig(file.toStdString())}));
        manager.write(config);
        dialogs_->answers = {true};
        MainWindow window;
        window.set_runner_time_scale(0.05);
        // The spy can only be attached after construction, so this depends on the resumed batch
        // reporting its end through the event loop and not from inside the constructor.
        QSignalSpy finished(&window, &MainWindow::batch_finished);
        // Without a client the runner builds its own, and finds no key in the store.
        QVERIFY(finished.wait(15000));
        QVERIFY(window.processor_thread() == nullptr ||
                window.processor_thread()->resume_job_id() == QStringLiteral("job-2"));
        QVERIFY(toast_titles().contains(QStringLiteral("Processing error")));
        // A resume that fails keeps its record, unlike one whose files no longer exist, so the
        // question can be asked again at the next start.
        QVERIFY(config_find(ConfigManager().read(), {"state", "active_job_id"}));
    }

private:
    // Assigning a new folder in init() destroys the QTemporaryDir of the previous test, which by
    // default removes that folder with its configuration and documents.
    std::unique_ptr<QTemporaryDir> home_;
    // The test keeps its own handle on the installed dialogs, so it can queue answers and scripts
    // and later read which boxes were shown.
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<FakeCloudService> service_;
    QString docs_;
};

// Creates the application object that widgets need and then runs the slots. The classes with
// Q_OBJECT are defined in a .cpp, so the moc output has to be included here, after their
// definitions.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
