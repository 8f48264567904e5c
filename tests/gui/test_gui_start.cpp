// The window's deferred start: the API-key dialog on a first start, the key check on a worker,
// the hand-over of the client and the credit display; against the fake cloud service.

#include "api/keychain.h"
#include "core/config_manager.h"
#include "fakes/cli_sandbox.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/support.h"
#include "gui/dialogs/api_key_dialog.h"
#include "gui/gui_start.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"
#include "gui/window_config.h"
#include "utils/logging_config.h"
#include "utils/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace scrivara;
using namespace scrivara::fakes;
using namespace scrivara::test_support;
using namespace std::chrono_literals;

namespace {

// Drives initialize_gui() through its outcomes: a key typed in, a stored key that is refused, a
// cancelled dialog, and enterprise mode. Each test gets a new credential store, scripted message
// boxes and a local service from init(), then reads the result back from these three and from the
// window. Since the key dialog is modal, its input is armed beforehand with on_key_dialog() and
// runs from a timer. Two further tests start the real binary against a display that is absent or
// late. The last test reads the log the earlier ones filled, so it has to stay last.
const std::string kKey = "scrv_sk_start_key_000042";

// Runs `act` once on the first API-key dialog that shows up (the dialog runs modally).
void on_key_dialog(std::function<void(APIKeyDialog*)> act) {
    // Code after the modal call cannot run while the dialog is open, so a timer looks for it every
    // 10 ms from inside the dialog's own event loop. It must be armed before the call that opens
    // the dialog.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<APIKeyDialog*>(w); dialog && dialog->isVisible()) {
                // Stopped before `act` runs: an event loop started within `act` would otherwise
                // fire the timer again and act twice.
                timer->stop();
                timer->deleteLater();
                act(dialog);
                return;
            }
        }
    });
    timer->start();
}

// A display number no X server uses here.
int free_display() {
    // A number counts as taken if either its socket or its lock file exists. With a socket for 150
    // and a lock for 151 the result is 152; with all of 150 to 399 taken it is -1, which callers
    // check for.
    for (int n = 150; n < 400; ++n) {
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return n;
    }
    return -1;
}

// The program's environment for a window on display `number`: its own HOME, no other window
// system.
QProcessEnvironment window_environment(const QString& home, int number) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited platform choice, such as offscreen, would let the program start without ever
    // trying the X display under test.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(number));
    env.insert(QStringLiteral("HOME"), home);
    return env;
}

// click() does nothing on a disabled button, so this only sends a key while no other validation
// holds the button disabled.
void type_and_validate(APIKeyDialog* dialog, const QString& key) {
    dialog->key_edit()->setText(key);
    dialog->validate_button()->click();
}

} // namespace

// Qt Test runs the slots in the order they are declared, with init() and cleanup() around each
// test. That order matters for the enterprise test, which changes the configuration, and for the
// log test at the end.
class GuiStartTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        home_ = temporary_home();
        QVERIFY(home_);
        // The most detailed level gives the final search for keys the most text to look through.
        setup_logging(QStringLiteral("DEBUG"));
    }

    void init() {
        // Everything that is counted or peeked at later is made anew here, so a request count of 0
        // or a list of 4 dialogs speaks of one test alone.
        store_ = std::make_shared<InMemoryCredentialStore>();
        set_credential_store_for_tests(store_);
        dialogs_ = install_scripted_dialogs();
        service_ = std::make_unique<FakeCloudService>();
        service_->set_expected_api_key(kKey);
        service_->set_credits(321);
        service_->start();
        // The address is read only once the service has been started.
        use_cloud_service(service_->base_url());
    }

    void cleanup() {
        service_->stop();
        set_dialog_service(nullptr);
    }

    void first_start_asks_for_a_key() {
        MainWindow window;
        window.show();
        // A failed check in here returns from the lambda only; the test function itself goes on to
        // initialize_gui()'s wait.
        on_key_dialog([this](APIKeyDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Scrivara - API Key Setup"));
            QCOMPARE(dialog->key_edit()->echoMode(), QLineEdit::Password);
            QCOMPARE(dialog->key_edit()->placeholderText(), QStringLiteral("scrv_sk_..."));
            dialog->show_key_button()->click();
            QCOMPARE(dialog->key_edit()->echoMode(), QLineEdit::Normal);
            dialog->show_key_button()->click();
            QCOMPARE(dialog->key_edit()->echoMode(), QLineEdit::Password);

            // An empty key and one without the scrv_sk_ prefix are both turned down before
            // anything is sent, which the request count of 0 shows.
            type_and_validate(dialog, QString());
            type_and_validate(dialog, QStringLiteral("sk_live_123456789012"));
            QCOMPARE(service_->request_count(), std::size_t(0));
            // A key the service rejects, then the right one with spaces around it.
            QObject::connect(dialog, &APIKeyDialog::validation_handled, dialog, [dialog](bool ok) {
                // Only a failure triggers the second attempt. The rejected key reports false and
                // sends the right one; that reports true and the chain ends.
                if (!ok)
                    type_and_validate(dialog, QStringLiteral("  ") + QString::fromStdString(kKey) +
                                                  QStringLiteral(" "));
            });
            type_and_validate(dialog, QStringLiteral("scrv_sk_rejected_key_99"));
            // Checked straight after the click, while the answer is still outstanding: the
            // validation must not block the dialog's loop.
            QVERIFY(dialog->busy_bar()->isVisibleTo(dialog));
            QVERIFY(!dialog->validate_button()->isEnabled());
        });
        bool done = false;
        initialize_gui(window, [&done] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);

        // One message per attempt, in order: empty, wrong prefix, rejected by the service,
        // accepted. The 321 credits come from init().
        QCOMPARE(dialogs_->shown.size(), std::size_t(4));
        QCOMPARE(dialogs_->shown[0].text, QStringLiteral("Please enter an API key"));
        QCOMPARE(dialogs_->shown[1].text,
                 QStringLiteral("Invalid API key format. Must start with 'scrv_sk_'"));
        QCOMPARE(dialogs_->shown[2].title, QStringLiteral("Validation Failed"));
        QCOMPARE(dialogs_->shown[2].text, QStringLiteral("Invalid API key"));
        QCOMPARE(dialogs_->shown[3].title, QStringLiteral("Success"));
        QCOMPARE(dialogs_->shown[3].text,
                 QStringLiteral("✓ Valid API key\n\nCredits remaining: 321"));
        // The key was typed with two spaces before it and one after; what is stored must be the
        // bare key.
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount),
                 std::optional<std::string>(kKey));
        QVERIFY(window.backend_client());
        // The label is waited for separately, since the credits may arrive after `done` is set.
        QTRY_COMPARE_WITH_TIMEOUT(window.credit_label()->text(), QStringLiteral("Credits: 321"),
                                  10000);
    }

    void stored_key_rejected_gives_invalid_api_key() {
        // Stored before the start, so initialize_gui() finds a key and goes to the check instead
        // of the key dialog; no on_key_dialog() is needed.
        QVERIFY(save_api_key("scrv_sk_revoked_key_0001"));
        MainWindow window;
        bool done = false;
        initialize_gui(window, [&done] { done = true; });
        // The check runs on a worker: the window keeps running its loop meanwhile.
        QVERIFY(!done);
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Invalid API Key")});
        QCOMPARE(dialogs_->shown[0].text, QStringLiteral("The configured API key is invalid."));
        QVERIFY(!window.backend_client());
        QVERIFY(window.credit_label()->text().isEmpty());
    }

    void cancelled_dialog_leaves_no_client_and_no_key() {
        // The slow answer, 600 ms, keeps the validation in flight when Cancel is clicked right
        // after Validate.
        service_->set_delay(CloudEndpoint::ValidateKey, 600);
        MainWindow window;
        on_key_dialog([](APIKeyDialog* dialog) {
            type_and_validate(dialog, QString::fromStdString(kKey));
            dialog->cancel_button()->click(); // while the validation runs
        });
        bool done = false;
        initialize_gui(window, [&done] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        // The request must really have gone out, or the checks below would also pass for a click
        // that sent nothing. The wait after it keeps the event loop turning, so that queued
        // results are handled before the store is read.
        QVERIFY(service_->wait_for_requests(CloudEndpoint::ValidateKey, 1, 5s));
        QTest::qWait(200);
        QVERIFY(!store_->peek(kKeychainService, kKeychainAccount));
        QVERIFY(!window.backend_client());
        QVERIFY(dialogs_->shown.empty());
    }

    void enterprise_mode_hands_over_no_client() {
        ConfigManager manager;
        AppConfig config = manager.read();
        // Written before the start, which reads the mode. cleanup() does not put it back, so tests
        // that need cloud mode in this process belong above this one.
        config_set(config, {"llm", "processing_mode"}, AppConfig(std::string("enterprise")));
        manager.write(config);
        MainWindow window;
        bool done = false;
        initialize_gui(window, [&done] { done = true; });
        // No waiting here: without a key check the callback has already run when initialize_gui()
        // returns.
        QVERIFY(done);
        QVERIFY(!window.backend_client());
        QCOMPARE(service_->request_count(), std::size_t(0));
    }

    // Without a reachable display the program says so and ends with 1, where the application
    // object would abort it.
    void unreachable_display_ends_with_a_message() {
        const int number = free_display();
        QVERIFY(number > 0);
        QTemporaryDir home;
        QProcess program;
        program.setProcessEnvironment(window_environment(home.path(), number));
        program.start(CliSandbox::scrivara_binary(), {});
        QVERIFY(program.waitForFinished(30000));
        // Checked apart from the exit code, because an abort would show up as CrashExit.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString err = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("Cannot open the display :%1: no X server answers "
                                             "there.")
                                  .arg(number)),
                 qPrintable(err));
    }

    // An X server that is still starting when the program starts (a session or a test that
    // has just started it) is waited for.
    void display_still_starting_is_waited_for() {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("Xvfb is not installed");
        const int number = free_display();
        QVERIFY(number > 0);
        QTemporaryDir home;
        QProcess program;
        program.setProcessEnvironment(window_environment(home.path(), number));
        program.start(CliSandbox::scrivara_binary(), {});
        QVERIFY(program.waitForStarted(10000));
        // For this second the program runs with no server at all, so it has to be waiting rather
        // than connected.
        QTest::qWait(1000);
        QProcess server;
        server.start(xvfb, {QStringLiteral(":%1").arg(number), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                            QStringLiteral("1024x768x24")});
        QVERIFY(server.waitForStarted(10000));
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        // Ends when the window is reported, when the program exits, or after 30 s. Each read waits
        // 200 ms at most, so a silent program cannot hold up the other two conditions.
        while (!out.contains("Window show called") && program.state() == QProcess::Running &&
               clock.elapsed() < 30000) {
            program.waitForReadyRead(200);
            out += program.readAllStandardOutput();
        }
        const bool shown = out.contains("Window show called");
        // Must be read before kill(), which would itself make the exit status CrashExit.
        const bool crashed =
            program.state() != QProcess::Running && program.exitStatus() == QProcess::CrashExit;
        // Both processes are ended before any check, since a failing QVERIFY2 returns at once. The
        // program goes first, so it does not lose its display while running.
        program.kill();
        program.waitForFinished(10000);
        server.terminate();
        server.waitForFinished(10000);
        QVERIFY2(!crashed, program.readAllStandardError().constData());
        QVERIFY2(shown, out.constData());
    }

    void no_key_reaches_the_log() {
        // Logging is shut down before the file is read, so the search works on a finished log.
        shutdown_logging();
        const QByteArray log = read_file(app_data_dir() + QStringLiteral("/logs.log"));
        // An empty log would pass the search below without proving anything.
        QVERIFY(!log.isEmpty());
        // Only the ends of the keys are searched for, so a key logged without its prefix is found
        // too.
        for (const char* secret : {"start_key_000042", "rejected_key_99", "revoked_key_0001"})
            QVERIFY2(!log.contains(secret), secret);
    }

private:
    // Lives as long as the test object: a QTemporaryDir deletes its directory when destroyed.
    std::unique_ptr<QTemporaryDir> home_;
    // Shared with the credential functions, so the tests can peek at what the program saved.
    std::shared_ptr<InMemoryCredentialStore> store_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<FakeCloudService> service_;
};

QTEST_MAIN(GuiStartTest)
#include "test_gui_start.moc"
