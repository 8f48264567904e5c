/*
 * Checks the context menu integration at three levels: the Windows integrator over an in-memory
 * registry, the platform-neutral functions with a scripted integrator behind them, and the
 * install_context_menu program run as a child process. Log text is checked by putting a LogCapture
 * in place just before the operation and comparing the recorded lines of one category afterwards.
 * The factory given to set_integrator_factory() outlives the test that set it, so cleanup() takes
 * it out again after each test. The child process tests find the program through SCRIVARA_BIN_DIR
 * and expect the answers of a Linux build.
 */
#include "utils/context_menu.h"
#include "utils/context_menu_command.h"
#include "utils/context_menu_registry.h"
#include "utils/context_menu_windows.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace scrivara;

namespace {

// The category is stored with the text because the handler sees the messages of the whole process,
// and a test compares just those of one logger.
struct LogRecord {
    QString category;
    QtMsgType type;
    QString message;
};

// Records every log message while alive, in place of the test framework's handler.
class LogCapture final {
public:
    // Emptying the list first makes each capture start from nothing, since the list is static and
    // still holds what an earlier capture recorded.
    LogCapture() {
        records().clear();
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    // Captures have to end in the reverse order of their creation, because each one puts back the
    // handler it found. The records stay readable after this until the next capture starts.
    ~LogCapture() { qInstallMessageHandler(previous_); }
    // A copy would restore the previous handler when it is destroyed, and so end the recording
    // while the original is still in use.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Qt takes a plain function pointer as message handler, with no room for an object, so the
    // list has to be reachable without an instance.
    [[nodiscard]] static QList<LogRecord>& records() {
        static QList<LogRecord> list;
        return list;
    }

    // The messages of one category, each prefixed with its level ("I ", "W ", "E ").
    [[nodiscard]] static QStringList lines(const QString& category) {
        QStringList result;
        for (const LogRecord& r : records()) {
            if (r.category != category)
                continue;
            // Debug messages get "D ", and whatever is left, critical and fatal alike, falls
            // through to "E ". A critical message "denied" thus becomes "E denied".
            const QString level = r.type == QtInfoMsg      ? QStringLiteral("I ")
                                  : r.type == QtWarningMsg ? QStringLiteral("W ")
                                  : r.type == QtDebugMsg   ? QStringLiteral("D ")
                                                           : QStringLiteral("E ");
            result.append(level + r.message);
        }
        return result;
    }

private:
    // Messages are not passed on to the previous handler, so they do not show up in the test
    // output during a capture. The category arrives as a raw pointer and is turned into a QString
    // so that the record owns its text.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        records().append({QString::fromUtf8(context.category), type, message});
    }

    QtMessageHandler previous_ = nullptr;
};

// lines() compares the whole category name, so these must equal the names the code logs under.
// With a wrong name a test would see an empty list, not an error.
const QString WINDOWS_LOG = QStringLiteral("scrivara.scripts.integrations.windows");
const QString COMMAND_LOG = QStringLiteral("scrivara.scripts.install_context_menu");
// Both key paths come from the constants of the integrator's own header, so a changed path does
// not need a change here. The removal test is the exception: it spells out the parent key itself.
const QString ENTRY = QString::fromUtf16(WINDOWS_ENTRY_KEY);
const QString COMMAND = QString::fromUtf16(WINDOWS_COMMAND_KEY);
const QString EXECUTABLE = QStringLiteral("/opt/scrivara/bin/scrivara");

// Hands out a WindowsContextMenuIntegrator over a registry that the test keeps looking at.
struct WindowsFixture {
    // A borrowed pointer: the integrator receives ownership of the registry, so this must not be
    // used once the integrator is gone.
    InMemoryRegistry* registry = nullptr;
    std::unique_ptr<WindowsContextMenuIntegrator> integrator;

    WindowsFixture() {
        auto owned = std::make_unique<InMemoryRegistry>();
        // The raw pointer has to be taken before the move, which leaves owned empty.
        registry = owned.get();
        integrator = std::make_unique<WindowsContextMenuIntegrator>(std::move(owned), EXECUTABLE);
    }
};

// An integrator whose answers the test scripts and whose calls it records.
struct FakeIntegratorState {
    bool installed = false;
    // Makes is_installed() throw instead of answering, which stands for an integration that fails
    // while it works.
    bool throw_on_check = false;
    QStringList calls;
};

// The fake is handed over as a unique_ptr and may be destroyed before the test looks at the
// result. Answers and calls therefore live in a state object that belongs to the test and must
// outlive each fake that refers to it.
class FakeIntegrator final : public ContextMenuIntegrator {
public:
    explicit FakeIntegrator(FakeIntegratorState& state) : state_(state) {}
    bool is_installed() override {
        // Recorded before the possible throw, so a failing check still shows up in the calls.
        state_.calls.append(QStringLiteral("is_installed"));
        if (state_.throw_on_check)
            throw std::runtime_error("disk on fire");
        return state_.installed;
    }
    void install(bool interactive) override {
        // The flag becomes part of the recorded text, so one list comparison checks both which
        // method ran and how it was called.
        state_.calls.append(interactive ? QStringLiteral("install interactive")
                                        : QStringLiteral("install silent"));
    }
    void remove() override { state_.calls.append(QStringLiteral("remove")); }

private:
    FakeIntegratorState& state_;
};

// A status of -1 with empty texts means that the program did not start, ran out of time or
// crashed. The tests expect 0 or 2, so they fail in that case.
struct CommandRun {
    int status = -1;
    QString out;
    QString err;
};

CommandRun run_command(const QStringList& arguments) {
    QProcess process;
    process.start(qEnvironmentVariable("SCRIVARA_BIN_DIR") +
                      QStringLiteral("/install_context_menu"),
                  arguments);
    CommandRun run;
    // waitForFinished() also returns false when the program could not be started, and a crash is
    // told apart by the exit status, because exitCode() means nothing after one. The limit is 30
    // seconds.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the slot of the same name without the ending, and cleanup() runs after each row,
// even when a check has failed and left the test early.
class TestContextMenu final : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void windows_install_writes_the_verb();
    void windows_second_install_overwrites_the_values();
    void windows_remove_data();
    void windows_remove();
    void windows_failures_are_reported_data();
    void windows_failures_are_reported();
    void windows_without_registry_access();

    void linux_has_no_integrator();
    void is_installed_asks_the_integrator();
    void command_actions_data();
    void command_actions();
    void command_reports_a_broken_integration();

    void executable_on_linux_data();
    void executable_on_linux();
    void executable_refuses_bad_usage_data();
    void executable_refuses_bad_usage();
};

void TestContextMenu::cleanup() {
    // The factories set below refer to local variables of their test. Left in place, one would
    // hand the next test a fake that refers to a state that no longer exists.
    set_integrator_factory({});
}

void TestContextMenu::windows_install_writes_the_verb() {
    WindowsFixture f;
    QVERIFY(!f.integrator->is_installed());
    // The capture starts after the first is_installed() but still covers the second one, so the
    // exact comparison at the end also shows that a check after installing logs nothing.
    LogCapture capture;
    f.integrator->install(false);
    QCOMPARE(f.registry->default_value(ENTRY), QStringLiteral("Rename with AI"));
    // Windows replaces %1 with the path of the clicked file. The quotes around both parts keep a
    // path with spaces together as one argument.
    QCOMPARE(f.registry->default_value(COMMAND),
             QStringLiteral("\"/opt/scrivara/bin/scrivara\" \"%1\""));
    QVERIFY(f.integrator->is_installed());
    QCOMPARE(LogCapture::lines(WINDOWS_LOG),
             (QStringList{QStringLiteral("I 🪟 Detecting Windows configuration..."),
                          QStringLiteral("I ✅ Context menu installed: 'Rename with AI'"),
                          QStringLiteral("I 📝 Usage:"),
                          QStringLiteral("I    Right-click any file > Rename with AI")}));
}

void TestContextMenu::windows_second_install_overwrites_the_values() {
    WindowsFixture f;
    // Sets up an entry left by an installation in another folder, with a different label and
    // program path, so that each value has something to overwrite.
    f.registry->create_key(COMMAND);
    f.registry->set_default_value(ENTRY, QStringLiteral("Old entry"));
    f.registry->set_default_value(COMMAND, QStringLiteral("\"C:\\old\\scrivara.exe\" \"%1\""));
    // Counted once the old entry is in place, so the same number at the end shows that two
    // installs leave no additional keys behind.
    const qsizetype keys = f.registry->key_count();
    f.integrator->install();
    f.integrator->install();
    QCOMPARE(f.registry->default_value(ENTRY), QStringLiteral("Rename with AI"));
    QCOMPARE(f.registry->default_value(COMMAND),
             QStringLiteral("\"/opt/scrivara/bin/scrivara\" \"%1\""));
    QCOMPARE(f.registry->key_count(), keys);
}

void TestContextMenu::windows_remove_data() {
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("message");
    QTest::newRow("installed") << QStringList{COMMAND}
                               << QStringLiteral("I ✅ Context menu removed successfully.");
    // A half-finished installation, with the verb but no command below it, still has to be removed
    // and reported as a success, not as missing.
    QTest::newRow("verb without command")
        << QStringList{ENTRY} << QStringLiteral("I ✅ Context menu removed successfully.");
    QTest::newRow("missing") << QStringList{}
                             << QStringLiteral("I ℹ️  Context menu was not installed.");
}

void TestContextMenu::windows_remove() {
    QFETCH(QStringList, existing);
    QFETCH(QString, message);
    WindowsFixture f;
    const QString shell = QStringLiteral("Software\\Classes\\*\\shell");
    // The parent exists in each row, even in "missing", so the check that it survives has
    // something to find.
    f.registry->create_key(shell);
    for (const QString& key : existing)
        f.registry->create_key(key);
    LogCapture capture;
    f.integrator->remove();
    QCOMPARE(LogCapture::lines(WINDOWS_LOG), QStringList{message});
    QVERIFY(!f.registry->contains(COMMAND));
    QVERIFY(!f.registry->contains(ENTRY));
    QVERIFY(f.registry->contains(shell)); // only the verb's own keys go
    QVERIFY(!f.integrator->is_installed());
}

void TestContextMenu::windows_failures_are_reported_data() {
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("installed_after");
    // The operation travels through the table as an int, which needs no metatype registration, and
    // is cast back in the test.
    const auto op = [](InMemoryRegistry::Operation o) { return static_cast<int>(o); };
    QTest::newRow("create verb") << op(InMemoryRegistry::Operation::Create) << ENTRY << "install"
                                 << QStringList{QStringLiteral("I 🪟 Detecting Windows "
                                                               "configuration..."),
                                                QStringLiteral("E ❌ Installation failed: denied"),
                                                QStringLiteral("E    (You might need to run as "
                                                               "Administrator)")}
                                 << false;
    // Here the refusal comes at the command's value, not at the first key. Whatever was written
    // before it, the result must not count as installed.
    QTest::newRow("set command")
        << op(InMemoryRegistry::Operation::SetValue) << COMMAND << "install"
        << QStringList{QStringLiteral("I 🪟 Detecting Windows configuration..."),
                       QStringLiteral("E ❌ Installation failed: denied"),
                       QStringLiteral("E    (You might need to run as Administrator)")}
        << false;
    QTest::newRow("delete command")
        << op(InMemoryRegistry::Operation::Delete) << COMMAND << "remove"
        << QStringList{QStringLiteral("E ❌ Removal failed: denied")} << true;
    // is_installed() is still true because the verb's key could not be deleted. The user gets one
    // error line and the entry counts as present.
    QTest::newRow("delete verb") << op(InMemoryRegistry::Operation::Delete) << ENTRY << "remove"
                                 << QStringList{QStringLiteral("E ❌ Removal failed: denied")}
                                 << true;
    // The test has no branch for "check", so the only call made is the is_installed() that
    // follows. A key that cannot be opened reads as not installed, with nothing logged.
    QTest::newRow("open verb") << op(InMemoryRegistry::Operation::Open) << ENTRY << "check"
                               << QStringList{} << false;
}

void TestContextMenu::windows_failures_are_reported() {
    QFETCH(int, operation);
    QFETCH(QString, key);
    QFETCH(QString, action);
    QFETCH(QStringList, messages);
    QFETCH(bool, installed_after);
    WindowsFixture f;
    // Removal and check start from a complete installation, so the outcome can be put down to the
    // failure. It has to be made before fail() is armed, or the setup itself could be refused.
    if (action != QStringLiteral("install"))
        f.integrator->install();
    f.registry->fail(static_cast<InMemoryRegistry::Operation>(operation), key,
                     QStringLiteral("denied"));
    // Starting the capture after the setup keeps the lines of the preparing install() out of the
    // comparison.
    LogCapture capture;
    if (action == QStringLiteral("install"))
        f.integrator->install();
    else if (action == QStringLiteral("remove"))
        f.integrator->remove();
    // This runs with the failure still armed and inside the capture, so a line logged by the check
    // itself would also break the comparison below.
    QCOMPARE(f.integrator->is_installed(), installed_after);
    QCOMPARE(LogCapture::lines(WINDOWS_LOG), messages);
}

void TestContextMenu::windows_without_registry_access() {
    // A null registry stands for a system without one. None of the three calls may crash, and the
    // check simply answers no.
    WindowsContextMenuIntegrator integrator(nullptr, EXECUTABLE);
    LogCapture capture;
    QVERIFY(!integrator.is_installed());
    integrator.install();
    integrator.remove();
    const QStringList lines = LogCapture::lines(WINDOWS_LOG);
    // Three calls give two lines: the check is silent, install() logs the first and remove() the
    // second. The size is compared first because a failed QCOMPARE leaves the test, which keeps
    // lines[0] and lines[1] within the list.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("E ❌")) &&
                 lines[0].contains(QStringLiteral("registry is not available")) &&
                 lines[0].contains(QStringLiteral("only runs on Windows")),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(QStringLiteral("E ❌")) &&
                 lines[1].contains(QStringLiteral("registry is not available")),
             qPrintable(lines[1]));
}

void TestContextMenu::linux_has_no_integrator() {
    QCOMPARE(platform_identifier(), QStringLiteral("linux"));
    // Without an integrator for the platform the result is a null pointer, which
    // context_menu_is_installed() has to accept and answer with false.
    QVERIFY(get_integrator() == nullptr);
    QVERIFY(!context_menu_is_installed());
    // The program is looked for beside the running executable, here the folder of the test binary.
    // Only the path is compared, not whether a file is there.
    QCOMPARE(scrivara_executable_path(),
             QCoreApplication::applicationDirPath() + QStringLiteral("/scrivara"));
}

void TestContextMenu::is_installed_asks_the_integrator() {
    FakeIntegratorState state;
    // Each call of the factory makes a new fake over the same state, so changing state between two
    // checks changes the next answer.
    set_integrator_factory([&state] { return std::make_unique<FakeIntegrator>(state); });
    QVERIFY(!context_menu_is_installed());
    state.installed = true;
    QVERIFY(context_menu_is_installed());

    // From here the check itself fails. The exception must end as a logged error and the answer
    // false, not reach the caller.
    state.throw_on_check = true;
    LogCapture capture;
    QVERIFY(!context_menu_is_installed());
    QCOMPARE(
        LogCapture::lines(COMMAND_LOG),
        QStringList{QStringLiteral("E Error checking context menu installation: disk on fire")});

    // Now the factory throws, before there is an integrator to ask, and the answer has to be false
    // just the same.
    set_integrator_factory(
        []() -> std::unique_ptr<ContextMenuIntegrator> { throw std::runtime_error("no module"); });
    QVERIFY(!context_menu_is_installed());
}

void TestContextMenu::command_actions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("message");
    // No argument has to do the same as "install", and interactively. An empty message means that
    // no line is expected beyond the detected platform.
    QTest::newRow("default installs")
        << QStringList{} << false << 0 << QStringList{QStringLiteral("install interactive")}
        << QString();
    // The entry is already installed here, yet install is the single call expected: the command
    // does not check first.
    QTest::newRow("install") << QStringList{QStringLiteral("install")} << true << 0
                             << QStringList{QStringLiteral("install interactive")} << QString();
    QTest::newRow("remove") << QStringList{QStringLiteral("remove")} << true << 0
                            << QStringList{QStringLiteral("remove")} << QString();
    QTest::newRow("check installed")
        << QStringList{QStringLiteral("check")} << true << 0
        << QStringList{QStringLiteral("is_installed")} << QStringLiteral("I Status: ✅ Installed");
    // The status is the answer for scripts: check gives 0 when installed and 1 when not.
    QTest::newRow("check missing") << QStringList{QStringLiteral("check")} << false << 1
                                   << QStringList{QStringLiteral("is_installed")}
                                   << QStringLiteral("I Status: ❌ Not installed");
}

void TestContextMenu::command_actions() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, installed);
    QFETCH(int, status);
    QFETCH(QStringList, calls);
    QFETCH(QString, message);
    FakeIntegratorState state;
    state.installed = installed;
    set_integrator_factory([&state] { return std::make_unique<FakeIntegrator>(state); });
    LogCapture capture;
    // The list is laid out like argv, with the program name first, so the default row passes a
    // list of one element.
    QCOMPARE(
        run_install_context_menu(QStringList{QStringLiteral("install_context_menu")} + arguments),
        status);
    QCOMPARE(state.calls, calls);
    // The platform line comes first for each action. With "check" on an installed entry the full
    // list is this line and then "I Status: ✅ Installed".
    QStringList expected{QStringLiteral("I 🖥️  Detected platform: linux")};
    if (!message.isEmpty())
        expected.append(message);
    QCOMPARE(LogCapture::lines(COMMAND_LOG), expected);
}

void TestContextMenu::command_reports_a_broken_integration() {
    const QStringList args{QStringLiteral("install_context_menu"), QStringLiteral("check")};
    set_integrator_factory(
        []() -> std::unique_ptr<ContextMenuIntegrator> { throw std::runtime_error("no module"); });
    {
        LogCapture capture;
        QCOMPARE(run_install_context_menu(args), 1);
        // Index 1 skips the platform line. value() gives an empty string when the list is too
        // short, so a missing line fails the comparison instead of stopping the program.
        QCOMPARE(LogCapture::lines(COMMAND_LOG).value(1),
                 QStringLiteral("E ❌ Error importing platform integration module: no module"));
    }

    FakeIntegratorState state;
    // This time the integrator is created and fails during the check. The command reports that
    // with a different message but the same status 1, unlike context_menu_is_installed(), which
    // answers false.
    state.throw_on_check = true;
    set_integrator_factory([&state] { return std::make_unique<FakeIntegrator>(state); });
    LogCapture capture;
    QCOMPARE(run_install_context_menu(args), 1);
    QCOMPARE(LogCapture::lines(COMMAND_LOG).value(1),
             QStringLiteral("E [CRITICAL] ❌ Unexpected error during context menu operation: "
                            "disk on fire"));
}

void TestContextMenu::executable_on_linux_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("default") << QStringList{};
    QTest::newRow("install") << QStringList{QStringLiteral("install")};
    QTest::newRow("remove") << QStringList{QStringLiteral("remove")};
    QTest::newRow("check") << QStringList{QStringLiteral("check")};
}

void TestContextMenu::executable_on_linux() {
    QFETCH(QStringList, arguments);
    const CommandRun run = run_command(arguments);
    // An unsupported platform is logged as an error, yet the program still ends with 0, even for
    // "check".
    QCOMPARE(run.status, 0);
    // Group 1 takes the level and group 2 the message. The time changes from run to run, so only
    // its shape is checked, with a comma before the three digits of the milliseconds.
    const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} - ([A-Z]+) - (.*)$"));
    // The log is expected on the error stream. Its last line ends in a newline, which would
    // otherwise add an empty third part.
    const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QRegularExpressionMatch m = line.match(lines[0]);
    QVERIFY2(m.hasMatch(), qPrintable(lines[0]));
    QCOMPARE(m.captured(1), QStringLiteral("INFO"));
    QCOMPARE(m.captured(2), QStringLiteral("🖥️  Detected platform: linux"));
    m = line.match(lines[1]);
    QVERIFY2(m.hasMatch(), qPrintable(lines[1]));
    QCOMPARE(m.captured(1), QStringLiteral("ERROR"));
    QCOMPARE(m.captured(2),
             QStringLiteral(
                 "❌ Platform 'linux' is not currently supported for context menu integration."));
}

void TestContextMenu::executable_refuses_bad_usage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown action")
        << QStringList{QStringLiteral("uninstall")}
        << QStringLiteral("invalid choice: 'uninstall' (choose from 'install', 'remove', 'check')");
    // The first action is valid on its own, so this row shows that a second one is refused instead
    // of ignored.
    QTest::newRow("two actions") << QStringList{QStringLiteral("check"), QStringLiteral("remove")}
                                 << QStringLiteral("unrecognized arguments: remove");
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--force")} << QStringLiteral("Unknown option 'force'");
}

void TestContextMenu::executable_refuses_bad_usage() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const CommandRun run = run_command(arguments);
    // Status 2 marks wrong usage and stays distinct from the 1 that "check" gives for a missing
    // entry.
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(error), qPrintable(run.err));
    QVERIFY(run.err.contains(QStringLiteral("Manage Scrivara context menu integration")));
    QVERIFY(run.err.contains(QStringLiteral("Action to perform (default: install)")));
    // No platform line may appear: the arguments have to be refused before the command starts its
    // work.
    QVERIFY(!run.err.contains(QStringLiteral("Detected platform")));

    // Help that was asked for goes to standard output with status 0, while the same text after a
    // mistake goes to the error stream.
    const CommandRun help = run_command({QStringLiteral("--help")});
    QCOMPARE(help.status, 0);
    QVERIFY(help.out.contains(QStringLiteral("Manage Scrivara context menu integration")));
    QVERIFY(help.out.contains(QStringLiteral("Action to perform (default: install)")));
}

// Makes a QCoreApplication, which applicationDirPath() needs, without requiring a display. The
// .moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestContextMenu)
#include "test_context_menu.moc"
