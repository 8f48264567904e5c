// Rows taken out of the file list, before and during a batch: the window's batch runner gets
// exactly the files still listed. The real window against the fake cloud service, offscreen.

#include "api/backend_client.h"
#include "api/keychain.h"
#include "core/config_manager.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/support.h"
#include "gui/drop_area.h"
#include "gui/file_list_widget.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"
#include "gui/process_page.h"
#include "gui/toast.h"
#include "gui/window_config.h"

#include <QDir>
#include <QFileInfo>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace scrivara;
using namespace scrivara::fakes;
using namespace scrivara::test_support;
using namespace std::chrono_literals;

namespace {

// Given both to the fake service as the key it expects and to the BackendClient in
// show_with_files, so the two sides agree.
const std::string kKey = "scrv_sk_removal_key_0001";

// The spy sees only signals emitted after it is built, so call this while intake is still pending.
// An intake that had already finished would go unnoticed, and the wait would return false after 10
// seconds.
bool wait_intake(MainWindow& window) {
    QSignalSpy spy(window.process_page()->drop_area, &DropArea::intake_finished);
    return spy.wait(10000);
}

// Clicks the painted "✕" of the row listing `path`, as a user does.
bool click_remove(FileListWidget* list, const QString& path) {
    const int row = list->model()->index_of(path);
    if (row < 0)
        return false;
    QListView* view = list->view();
    // visualRect answers in viewport coordinates, which is why the click below goes to
    // view->viewport() and not to the view itself.
    const QRect rect = view->visualRect(list->model()->index(row));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      FileRowDelegate::remove_rect(rect).center());
    // True means only that the path was listed and a click was sent. Whether the row went away is
    // for the caller to check against get_files().
    return true;
}

QStringList uploaded_names(const FakeCloudService& service) {
    QStringList names;
    for (const RecordedRequest& r : service.requests(CloudEndpoint::ProcessAsync)) {
        for (const RecordedUpload& u : r.files)
            names << QString::fromStdString(u.file_name);
    }
    // Sorting makes the result independent of the order in which the uploads arrived. Callers must
    // compare it with a list that is itself in alphabetical order.
    names.sort();
    return names;
}

} // namespace

class FileRemovalBatchTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        set_toast_timings({60000, 10, 10});
        set_credential_store_for_tests(std::make_shared<InMemoryCredentialStore>());
    }

    // Qt Test runs this before each test function and again for each data row, so every run has
    // its own home folder and its own service with no earlier requests recorded.
    void init() {
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        service_ = std::make_unique<FakeCloudService>();
        service_->set_expected_api_key(kKey);
        service_->start();
        use_cloud_service(service_->base_url(), home_->path() + QStringLiteral("/out"));
        docs_ = home_->path() + QStringLiteral("/docs");
        QDir().mkpath(docs_);
    }

    // Runs after a failed check too. The MainWindow is a local of the test function, so it is
    // already destroyed when the service stops here.
    void cleanup() {
        for (Toast* toast : active_toasts())
            delete toast;
        service_->stop();
        set_dialog_service(nullptr);
    }

    // One run per position, since removal shifts the other rows differently: without a.pdf both
    // remaining rows move up, without b.pdf only c.pdf does, and without c.pdf none does.
    void removed_row_leaves_the_batch_data() {
        QTest::addColumn<QString>("removed");
        QTest::newRow("first") << QStringLiteral("a.pdf");
        QTest::newRow("middle") << QStringLiteral("b.pdf");
        QTest::newRow("last") << QStringLiteral("c.pdf");
    }

    void removed_row_leaves_the_batch() {
        QFETCH(QString, removed);
        service_->set_default_task_plan({FakeTaskPlan::Outcome::Complete, 1});
        const QStringList files = write_documents({"a.pdf", "b.pdf", "c.pdf"});
        QCOMPARE(files.size(), 3);
        // Built exactly as write_documents builds its paths, so that removeOne finds an equal
        // string and index_of can match the row.
        const QString gone = docs_ + QLatin1Char('/') + removed;
        QStringList expected = files;
        expected.removeOne(gone);

        MainWindow window;
        QVERIFY(show_with_files(window, files));
        FileListWidget* list = window.process_page()->drop_area->file_list();
        QCOMPARE(list->get_files(), files);

        QVERIFY(click_remove(list, gone));
        QCOMPARE(list->get_files(), expected);
        QCOMPARE(window.selected_files(), expected);
        QCOMPARE(window.process_page()->drop_area->get_files(), expected);
        // The label counts the files still listed: 3 written less 1 removed gives 2.
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Process 2 Files"));
        // Every remaining row still answers to its own path.
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(list->model()->index_of(expected[i]), i);
        QCOMPARE(list->model()->index_of(gone), -1);

        QSignalSpy finished(&window, &MainWindow::batch_finished);
        window.process_page()->main_button->click();
        QVERIFY(window.processor_thread());
        QCOMPARE(window.processor_thread()->files(), expected);
        QVERIFY(finished.wait(30000));

        QStringList expected_names;
        for (const QString& f : expected)
            expected_names << QFileInfo(f).fileName();
        // Checks what reached the service, not just what the thread was given. The expected names
        // need no sort because the files were created in alphabetical order.
        QCOMPARE(uploaded_names(*service_), expected_names);
        // The removed file is left as it was; the listed ones were renamed away.
        QVERIFY(QFileInfo::exists(gone));
        for (const QString& f : expected)
            QVERIFY2(!QFileInfo::exists(f), qPrintable(f));
    }

    void rows_removed_during_a_batch_leave_the_next_one() {
        // a.pdf and c.pdf fail at once; b.pdf and d.pdf stay in processing until stopped.
        service_->set_default_task_plan({FakeTaskPlan::Outcome::Stay, 1});
        // Plans set by name take the place of the default, so one batch holds both finished and
        // unfinished rows.
        service_->set_task_plan_for_name("a.pdf", {FakeTaskPlan::Outcome::Fail, 1});
        service_->set_task_plan_for_name("c.pdf", {FakeTaskPlan::Outcome::Fail, 1});
        const QStringList files = write_documents({"a.pdf", "b.pdf", "c.pdf", "d.pdf"});
        // Guards the fixed indexes files[0] to files[3] used below.
        QCOMPARE(files.size(), 4);

        MainWindow window;
        QVERIFY(show_with_files(window, files));
        FileListWidget* list = window.process_page()->drop_area->file_list();

        window.process_page()->main_button->click();
        QVERIFY(window.processor_thread());
        QCOMPARE(window.processor_thread()->files(), files);
        QTRY_COMPARE_WITH_TIMEOUT(list->row(files[0])->status, file_status::error, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(list->row(files[2])->status, file_status::error, 15000);
        // b.pdf and d.pdf keep the batch alive, so the removals that follow really happen during
        // it.
        QVERIFY(window.is_batch_running());
        // A row still under way offers no "✕": a click there removes nothing.
        QVERIFY(click_remove(list, files[1]));
        QCOMPARE(list->get_files(), files);

        QVERIFY(click_remove(list, files[0])); // the first row
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE(list->get_files(), (QStringList{files[1], files[2], files[3]}));
        QCOMPARE(window.selected_files(), (QStringList{files[1], files[2], files[3]}));
        // With a.pdf gone, c.pdf has moved from row 2 to row 1; click_remove looks the row up
        // again by path, so files[2] still names the right one.
        QVERIFY(click_remove(list, files[2])); // now a middle row
        const QStringList left{files[1], files[3]};
        QCOMPARE(list->get_files(), left);
        QCOMPARE(window.selected_files(), left);
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Stop Processing"));

        // Built before the click that stops the batch, so the signal cannot be missed. The same
        // spy serves the second stop below, as each wait needs a new emission.
        QSignalSpy finished(&window, &MainWindow::batch_finished);
        window.process_page()->main_button->click();
        QVERIFY(finished.wait(15000));
        QCOMPARE(list->get_files(), left);

        // The next batch takes exactly the files still listed.
        window.process_page()->main_button->click();
        QVERIFY(window.processor_thread());
        QCOMPARE(window.processor_thread()->files(), left);
        QVERIFY(window.is_batch_running());
        // These two files never complete by themselves, so the second batch also has to be
        // stopped, and its end awaited, before the window goes out of scope.
        window.process_page()->main_button->click();
        QVERIFY(finished.wait(15000));
    }

private:
    // docs_/name for each name, holding a small PDF text; the paths of those written.
    QStringList write_documents(std::initializer_list<const char*> names) const {
        QStringList files;
        for (const char* name : names) {
            const QString path = docs_ + QLatin1Char('/') + QLatin1String(name);
            // A path that could not be written is left out, which is why callers check the size
            // first. The name is part of the content, as in "%PDF-1.4 a.pdf", so no two files hold
            // the same bytes.
            if (write_file(path, QByteArray("%PDF-1.4 ") + name))
                files << path;
        }
        return files;
    }

    // The window against the fake service, shown, with the files listed.
    bool show_with_files(MainWindow& window, const QStringList& files) const {
        window.set_runner_time_scale(0.05);
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service_->base_url(), 10));
        window.resize(1100, 800);
        window.show();
        // click_remove depends on the geometry of the rows, so the window has to be on screen
        // before a test goes on.
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        window.process_page()->drop_area->_handle_paths(files);
        return wait_intake(window);
    }

    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<FakeCloudService> service_;
    QString docs_;
};

// Q_OBJECT is used in a .cpp file, so the moc output has to be included below for the class to
// link.
QTEST_MAIN(FileRemovalBatchTest)
#include "test_file_removal_batch.moc"
