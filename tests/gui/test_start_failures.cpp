// The window's start with files a user broke by hand: a start that cannot go on says so in a
// message box naming the file; settings of another type and an empty output folder do not
// stop it.

#include "core/config_manager.h"
#include "fakes/support.h"
#include "gui/gui_start.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"
#include "gui/processor_thread.h"
#include "gui/tally_hooks.h"
#include "gui/window_config.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

// Runs the window's start, and one batch run, against a home folder made afresh for each test row.
// Each test first puts files into the data folder under that home, then calls the real start code
// or a ProcessorThread, and last checks what came out: the boxes kept by the scripted dialogs, the
// window, or the folder on disk. The home and the dialogs are shared through two members that
// init() replaces, so a test must write its files after init() and before the code that reads
// them.
class TestStartFailures final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;

    QString data_dir() const { return home_->path() + QStringLiteral("/.scrivara"); }

    // The default settings with `change` applied, written as the user's config.toml.
    void write_config(const std::function<void(AppConfig&)>& change) {
        const ConfigManager manager;
        AppConfig config = manager.read();
        change(config);
        manager.write(config);
    }

private slots:
    void init() {
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
    }

    // Takes the scripted dialogs out of service after each row; dialogs_ keeps its own reference
    // until the next init() replaces it.
    void cleanup() { set_dialog_service(nullptr); }

    void failed_start_shows_the_message_data() {
        QTest::addColumn<QByteArray>("config");   // config.toml; empty: the defaults
        QTest::addColumn<QByteArray>("database"); // Scrivara.db; empty: none
        QTest::addColumn<QString>("file");        // in the data folder, named by the message
        QTest::addColumn<QString>("detail");
        // The empty detail matches any text, so this row checks only that the box names the file.
        QTest::newRow("TOML syntax error")
            << QByteArray("[ui\n") << QByteArray() << QStringLiteral("config.toml") << QString();
        // The offset counts from zero: a, space, =, space and the quote take bytes 0 to 4, so the
        // bad byte 0xFF is at 5.
        QTest::newRow("not UTF-8")
            << QByteArray("a = '\xff'\n") << QByteArray() << QStringLiteral("config.toml")
            << QStringLiteral("not valid UTF-8 (byte offset 5)");
        QTest::newRow("database that cannot be opened")
            << QByteArray() << QByteArray(8192, 'G') << QStringLiteral("Scrivara.db")
            << QStringLiteral("not a database");
    }

    void failed_start_shows_the_message() {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, database);
        QFETCH(QString, file);
        QFETCH(QString, detail);
        // Broken bytes are written straight to the file, because write_config() can only produce
        // what ConfigManager itself writes.
        if (config.isEmpty())
            write_config([](AppConfig&) {});
        else
            QVERIFY(write_file(data_dir() + QStringLiteral("/config.toml"), config));
        if (!database.isEmpty())
            QVERIFY(write_file(data_dir() + QStringLiteral("/Scrivara.db"), database));

        // Must come before the call that logs; the test also fails if no such message arrives.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Cannot start")));
        QVERIFY(!build_main_window());

        // A mismatch returns from the test here, so front() below is never called on an empty
        // list.
        QCOMPARE(dialogs_->shown.size(), std::size_t(1));
        const auto& box = dialogs_->shown.front();
        QCOMPARE(box.icon, DialogService::Icon::Critical);
        QCOMPARE(box.title, QStringLiteral("Scrivara"));
        QVERIFY2(box.text.contains(data_dir() + u'/' + file), qPrintable(box.text));
        QVERIFY2(box.text.contains(detail), qPrintable(box.text));
    }

    // Hand-edited keys of another type: the window opens; a geometry it cannot read gives
    // a warning and 960 × 700.
    void window_opens_with_keys_of_another_type() {
        write_config([](AppConfig& c) {
            config_set(c, {"ui", "window", "remember_position"}, AppConfig(true));
            // The height of 1000 is a proper integer, yet this one bad width makes the whole size
            // fall back to 960 × 700.
            config_set(c, {"ui", "window", "width"}, AppConfig(900.5));
            config_set(c, {"ui", "window", "height"}, AppConfig(1000));
            config_set(c, {"processing", "max_retries"}, AppConfig(std::string("3")));
            config_set(c, {"tally", "port"}, AppConfig(std::string("9001")));
            config_set(c, {"naming", "max_field_length"}, AppConfig(std::string("50")));
        });
        QTest::ignoreMessage(QtWarningMsg,
                             "Could not load window geometry: ui.window.width must be an integer");
        const std::unique_ptr<MainWindow> window = build_main_window();
        QVERIFY(window);
        QVERIFY(dialogs_->shown.empty());
        QCOMPARE(window->size(), QSize(960, 700));
        // Read again from disk: the port stored as the text "9001" must come out as the number
        // 9001.
        QCOMPARE(TallyConfig::from_config(ConfigManager().read()).port, 9001);
    }

    // A cleared output field counts as no output folder: the batch uses ~/Scrivara Output.
    void empty_output_dir_counts_as_absent() {
        write_config([](AppConfig& c) {
            config_set(c, {"ui", "output_dir"}, AppConfig(std::string()));
            config_set(c, {"processing", "organize_base_dir"}, AppConfig(std::string()));
            config_set(c, {"processing", "auto_organize"}, AppConfig(true));
        });
        const auto client = std::make_shared<BackendClient>("scrv_sk_unused_key_0000",
                                                            std::string("http://127.0.0.1:9"), 5);
        ProcessorThread runner({}, ConfigManager().read(), client);
        // Both spies are attached before start(), since a signal sent earlier would not be
        // counted.
        QSignalSpy complete(&runner, &ProcessorThread::processing_complete);
        QSignalSpy failed(&runner, &ProcessorThread::error_occurred);
        runner.start();
        QVERIFY(runner.wait(20000));
        // wait() blocks this thread without running its event loop, so events queued for it
        // meanwhile are delivered here.
        QCoreApplication::processEvents();
        QCOMPARE(failed.size(), 0);
        QCOMPARE(complete.size(), 1);
        // The file list is empty, so the folder must appear even when there is nothing to process.
        QVERIFY(QFileInfo(home_->path() + QStringLiteral("/Scrivara Output")).isDir());
    }
};

QTEST_MAIN(TestStartFailures)
#include "test_start_failures.moc"
