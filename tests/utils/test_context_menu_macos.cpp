#include "fakes/support.h"
#include "utils/context_menu_macos.h"
#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace scrivara;
using test_support::read_file;
using test_support::write_file;

namespace {

const QString WORKFLOW_SUFFIX = QStringLiteral("/Library/Services/Rename with AI.workflow");
// Relative to an Applications folder, so the same text serves for the system's folder and for the
// one in the user's home.
const QString PROGRAM_IN_BUNDLE = QStringLiteral("/Scrivara.app/Contents/MacOS/Scrivara");
// Written the way the fixture records a command, with program and arguments joined by a space. The
// command makes macOS refresh its list of services, without which a new Quick Action may not show
// up.
const QString PBS_FLUSH = QStringLiteral("/System/Library/CoreServices/pbs -flush");

// The permissions are set only if the file could be written, and they replace the old ones: the
// owner may read, write and run it, others nothing. Callers pass paths in folders that do not
// exist yet, so they rely on write_file() to make them.
bool make_executable(const QString& path, const QByteArray& text) {
    return write_file(path, text) &&
           QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
}

// The property list at path as plistlib reads it, in JSON; null when it does not parse.
QJsonDocument load_with_plistlib(const QString& path) {
    // An independent parser shows that the file is a valid property list and not merely the
    // expected text. Going through JSON limits this to types that JSON has: a date or binary data
    // would make the Python program fail.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json, plistlib, sys\n"
                                 "with open(sys.argv[1], 'rb') as f:\n"
                                 "    print(json.dumps(plistlib.load(f)))\n"),
                  path});
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        qWarning().noquote() << python.readAllStandardError();
        // isObject() is false for a null document, so the caller's check fails there, after
        // Python's own error has been printed above.
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput());
}

// A folder tree for one test: home, a stand-in for the system Applications folder, and what
// the integrator printed and ran.
struct MacosFixture {
    // Must stay the first member: home and system_apps are built from its path, and members are
    // initialised in the order of their declaration. The tree is deleted with the fixture.
    QTemporaryDir root;
    // Only the path is set here. Neither this folder nor system_apps is created, so a new fixture
    // describes a user without the app.
    QString home = root.path() + QStringLiteral("/home");
    QString system_apps = root.path() + QStringLiteral("/system/Applications");
    QStringList printed;
    QStringList commands;
    QStringList prompts;
    // Stays empty unless a test sets it, and an empty answer cancels the installation.
    QString answer;

    // The callbacks hold a pointer to this fixture, so it must outlive the integrator and stay in
    // place. Declaring the fixture before the integrator in a test is enough for that.
    [[nodiscard]] MacosIntegratorSeams seams() {
        MacosIntegratorSeams s;
        s.home = home;
        s.system_applications_dir = system_apps;
        // Nothing is started. The command is kept as a single string, which for the services
        // refresh equals PBS_FLUSH.
        s.run_command = [this](const QString& program, const QStringList& arguments) {
            commands.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
        };
        s.print = [this](const QString& line) { printed.append(line); };
        s.ask = [this](const QString& prompt) {
            prompts.append(prompt);
            return answer;
        };
        return s;
    }

    [[nodiscard]] QString workflow() const { return home + WORKFLOW_SUFFIX; }
};

// The lines that end each successful installation, whatever was printed before them. The path is
// the one part that differs between tests.
QStringList installed_lines(const QString& workflow) {
    return {QStringLiteral("✅ Quick Action installed at: ") + workflow,
            QStringLiteral("   🔄 Restarting Services subsystem..."), QStringLiteral("📝 Usage:"),
            QStringLiteral("   Right-click file > Quick Actions > Rename with AI")};
}

// The output up to the point where the two modes part: after these lines a silent install
// announces that it proceeds, while an interactive one asks.
const QStringList APP_MISSING_LINES{
    QStringLiteral("🍎 Detecting macOS configuration..."),
    QStringLiteral("⚠️  Warning: Scrivara app not found in Applications folder."),
    QStringLiteral("   The Quick Action may not work until you install the app.")};

// COMMAND_STRING is left empty here and filled in by expected_wflow(). The comparison ignores the
// order of the keys but not the types, so the text "523" would not match the number 523.
const char* const EXPECTED_WFLOW = R"({
  "AMApplicationBuild": "523", "AMApplicationVersion": "2.10", "AMDocumentVersion": "2",
  "actions": [{"action": {
    "AMAccepts": {"Container": "List", "Optional": true, "Types": ["com.apple.cocoa.string"]},
    "AMActionVersion": "2.0.3", "AMApplication": ["Automator"], "ActionName": "Run Shell Script",
    "ActionParameters": {"COMMAND_STRING": "", "inputMethod": 1, "shell": "/bin/bash",
                         "source": ""},
    "BundleIdentifier": "com.apple.RunShellScript", "CFBundleVersion": "2.0.3",
    "CanShowSelectedItemsWhenRun": false, "CanShowWhenRun": true,
    "Category": ["AMCategoryUtilities"], "Class Name": "RunShellScriptAction",
    "InputUUID": "A1B2C3D4-E5F6-7890-ABCD-EF1234567890",
    "OutputUUID": "B2C3D4E5-F678-90AB-CDEF-1234567890AB",
    "UUID": "C3D4E5F6-7890-ABCD-EF12-34567890ABCD",
    "Keywords": ["Run", "Shell", "Script", "Command", "Unix"],
    "UnlocalizedApplications": ["Automator"],
    "arguments": {
      "0": {"default": 0, "name": "source", "required": 0, "type": 0, "uuid": 0},
      "1": {"default": 0, "name": "inputMethod", "required": 0, "type": 0, "uuid": 1},
      "2": {"default": 0, "name": "shell", "required": 0, "type": 0, "uuid": 2},
      "3": {"default": 0, "name": "COMMAND_STRING", "required": 0, "type": 0, "uuid": 3}}}}],
  "connectors": {},
  "workflowMetaData": {
    "workflowTypeIdentifier": "com.apple.Automator.servicesMenu",
    "serviceInputTypeIdentifier": "com.apple.Automator.fileSystemObject",
    "serviceOutputTypeIdentifier": "com.apple.Automator.nothing",
    "serviceApplicationBundleIdentifier": "com.apple.finder",
    "workflowName": "Rename with AI"}})";

// The whole object is compared, so an additional key in the generated file fails the test just as
// a missing one does.
const char* const EXPECTED_INFO = R"({"NSServices": [{
    "NSMenuItem": {"default": "Rename with AI"}, "NSMessage": "runWorkflowAsService",
    "NSSendFileTypes": ["public.item"],
    "NSRequiredContext": {"NSApplicationIdentifier": "com.apple.finder"}}]})";

// The expected workflow with the script the action runs.
QJsonObject expected_wflow(const QString& script) {
    QJsonObject root = QJsonDocument::fromJson(EXPECTED_WFLOW).object();
    QJsonArray actions = root[QStringLiteral("actions")].toArray();
    QJsonObject wrapper = actions[0].toObject();
    QJsonObject action = wrapper[QStringLiteral("action")].toObject();
    QJsonObject parameters = action[QStringLiteral("ActionParameters")].toObject();
    parameters[QStringLiteral("COMMAND_STRING")] = script;
    // Qt's JSON getters return copies, so each changed part has to be put back into the one around
    // it, from the inside out. Leaving out one of these steps would give back a document with
    // COMMAND_STRING still empty.
    action[QStringLiteral("ActionParameters")] = parameters;
    wrapper[QStringLiteral("action")] = action;
    actions[0] = wrapper;
    root[QStringLiteral("actions")] = actions;
    return root;
}

} // namespace

// The tests build their own temporary folders, so they do not depend on each other or on the order
// in which they run.
class TestContextMenuMacos final : public QObject {
    Q_OBJECT

private slots:
    void property_lists_parse_with_plistlib();
    void script_runs_the_program_data();
    void script_runs_the_program();
    void script_notifies_when_the_program_is_missing();

    void silent_install_without_the_app();
    void interactive_install_without_the_app_data();
    void interactive_install_without_the_app();
    void install_with_the_app_data();
    void install_with_the_app();
    void second_install_replaces_the_workflow();
    void linked_workflow_folder_is_not_followed();
    void failed_preparation_reaches_the_caller();
    void remove_data();
    void remove();
    void workflow_lives_in_the_users_home();
};

void TestContextMenuMacos::property_lists_parse_with_plistlib() {
    QTemporaryDir dir;
    const QString info = dir.filePath(QStringLiteral("Info.plist"));
    const QString wflow = dir.filePath(QStringLiteral("document.wflow"));
    QVERIFY(write_file(info, quick_action_info_plist()));
    QVERIFY(write_file(wflow, quick_action_document_wflow()));

    const QJsonDocument parsed_info = load_with_plistlib(info);
    QVERIFY(parsed_info.isObject());
    QCOMPARE(parsed_info.object(), QJsonDocument::fromJson(EXPECTED_INFO).object());

    const QJsonDocument parsed_wflow = load_with_plistlib(wflow);
    QVERIFY(parsed_wflow.isObject());
    const QString script = quick_action_script();
    // Called without an argument, the script looks in the real Applications folder. Single quotes
    // keep the shell from splitting or expanding the path.
    QVERIFY(
        script.contains(QStringLiteral("'/Applications/Scrivara.app/Contents/MacOS/Scrivara'")));
    // The script must come out of the parsed file exactly as quick_action_script() returns it, so
    // characters that had to be escaped in the property list are covered too.
    QCOMPARE(parsed_wflow.object(), expected_wflow(script));
}

void TestContextMenuMacos::script_runs_the_program_data() {
    QTest::addColumn<bool>("in_system");
    QTest::addColumn<bool>("in_home");
    QTest::addColumn<bool>("system_is_folder");
    QTest::addColumn<QString>("ran");
    QTest::newRow("user Applications") << false << true << false << "home";
    // With the program in both places the system's copy has to win, and the user's copy must not
    // run as well.
    QTest::newRow("system Applications first") << true << true << false << "system";
    // A folder can carry the execute permission too, so testing for that alone would choose this
    // entry. The script has to see that it is not a file and go on to the user's folder.
    QTest::newRow("system entry not a file") << false << true << true << "home";
}

void TestContextMenuMacos::script_runs_the_program() {
    QFETCH(bool, in_system);
    QFETCH(bool, in_home);
    QFETCH(bool, system_is_folder);
    QFETCH(QString, ran);
    MacosFixture f;
    const QString record = f.root.filePath(QStringLiteral("record.txt"));
    // Builds a small program that appends "run" with its label and then each argument on a line of
    // its own to the record, and finally writes one line to each output stream. The record's path
    // stands in single quotes, so it must not contain one.
    const auto stand_in = [&record](const QString& label) {
        return QByteArray("#!/bin/sh\nprintf 'run %s\\n' ") + label.toUtf8() + " >> '" +
               record.toUtf8() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
               record.toUtf8() + "'; done\necho 'program output'\necho 'program error' >&2\n";
    };
    if (in_system)
        QVERIFY(
            make_executable(f.system_apps + PROGRAM_IN_BUNDLE, stand_in(QStringLiteral("system"))));
    if (system_is_folder)
        QVERIFY(QDir().mkpath(f.system_apps + PROGRAM_IN_BUNDLE));
    if (in_home)
        QVERIFY(make_executable(f.home + QStringLiteral("/Applications") + PROGRAM_IN_BUNDLE,
                                stand_in(QStringLiteral("home"))));
    const QString script = f.root.filePath(QStringLiteral("action.sh"));
    // The system's folder is written into the script, while the user's folder is found through
    // HOME when the script runs.
    QVERIFY(write_file(script, quick_action_script(f.system_apps).toUtf8()));

    const QStringList selection{QStringLiteral("/Users/a/Invoice March.pdf"),
                                QStringLiteral("/Users/a/it's \"odd\" $HOME.docx")};
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME is changed for the child process only, so the log and the user's Applications folder
    // fall inside the temporary tree.
    env.insert(QStringLiteral("HOME"), f.home);
    bash.setProcessEnvironment(env);
    // A second run tells appending from replacing: the record has to double, the script's log must
    // not.
    for (int run = 0; run < 2; ++run) {
        bash.start(QStringLiteral("bash"), QStringList{script} + selection);
        QVERIFY(bash.waitForFinished(30000));
        QCOMPARE(bash.exitCode(), 0);
    }

    // One program run per invocation, with every selected item as one argument.
    const QString once = QStringLiteral("run ") + ran + QLatin1Char('\n') +
                         selection.join(QLatin1Char('\n')) + QLatin1Char('\n');
    // For the row "user Applications" that is "run home" and the two paths, three lines per
    // invocation and six in all. Starting the program once for each file would add more "run"
    // lines.
    QCOMPARE(QString::fromUtf8(read_file(record)), once + once);
    // Each run replaces the log with the program's output and errors.
    QCOMPARE(read_file(f.home + QStringLiteral("/.scrivara/finder_action.log")),
             QByteArray("program output\nprogram error\n"));
}

void TestContextMenuMacos::script_notifies_when_the_program_is_missing() {
    MacosFixture f;
    const QString bin = f.root.filePath(QStringLiteral("bin"));
    const QString record = f.root.filePath(QStringLiteral("osascript.txt"));
    // Stands in for the macOS tool that shows notifications and records its arguments, one on each
    // line.
    QVERIFY(make_executable(bin + QStringLiteral("/osascript"),
                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                record.toUtf8() + "'; done\n"));
    const QString script = f.root.filePath(QStringLiteral("action.sh"));
    QVERIFY(write_file(script, quick_action_script(f.system_apps).toUtf8()));

    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), f.home);
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    bash.setProcessEnvironment(env);
    bash.start(QStringLiteral("bash"), {script, QStringLiteral("/Users/a/file.pdf")});
    QVERIFY(bash.waitForFinished(30000));
    QCOMPARE(bash.exitCode(), 1);
    // Two arguments are expected, "-e" and the complete AppleScript statement. A quoting mistake
    // would spread the statement over several lines.
    QCOMPARE(read_file(record),
             QByteArray("-e\ndisplay notification \"Scrivara not found in Applications folder. "
                        "Please install the app first.\" with title \"Scrivara\" sound name "
                        "\"Basso\"\n"));
    // The log folder must not appear, so the script has to look for the program before it prepares
    // the log.
    QVERIFY(!QFileInfo::exists(f.home + QStringLiteral("/.scrivara")));
}

void TestContextMenuMacos::silent_install_without_the_app() {
    MacosFixture f;
    MacosContextMenuIntegrator integrator(f.seams());
    QVERIFY(!integrator.is_installed());
    QVERIFY(!integrator.check_app_installed());
    integrator.install(false);

    // Without the user to ask, a missing app leads to a warning but does not stop the
    // installation.
    QCOMPARE(f.printed, APP_MISSING_LINES +
                            QStringList{QStringLiteral(
                                "   Non-interactive mode: Proceeding with installation.")} +
                            installed_lines(f.workflow()));
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(f.commands, QStringList{PBS_FLUSH});
    QVERIFY(integrator.is_installed());
    QCOMPARE(integrator.get_workflow_path(), f.workflow());
    QCOMPARE(read_file(f.workflow() + QStringLiteral("/Contents/Info.plist")),
             quick_action_info_plist());
    // The workflow is given the system folder from the seams, so the expected text has to be made
    // with the same folder and not with the default one.
    QCOMPARE(read_file(f.workflow() + QStringLiteral("/Contents/document.wflow")),
             quick_action_document_wflow(f.system_apps));
    QStringList contents = QDir(f.workflow() + QStringLiteral("/Contents"))
                               .entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    // Sorting by character code puts capitals first, which gives "Info.plist" before
    // "document.wflow" whatever order the folder listing had.
    contents.sort();
    QCOMPARE(contents,
             (QStringList{QStringLiteral("Info.plist"), QStringLiteral("document.wflow")}));
}

void TestContextMenuMacos::interactive_install_without_the_app_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("installs");
    QTest::newRow("y") << "y" << true;
    // Spaces around the answer and its case do not matter, but it has to be the single letter:
    // "yes" counts as a refusal.
    QTest::newRow("Y with spaces") << "  Y " << true;
    QTest::newRow("n") << "n" << false;
    QTest::newRow("yes") << "yes" << false;
    QTest::newRow("empty") << "" << false;
}

void TestContextMenuMacos::interactive_install_without_the_app() {
    QFETCH(QString, answer);
    QFETCH(bool, installs);
    MacosFixture f;
    f.answer = answer;
    MacosContextMenuIntegrator integrator(f.seams());
    integrator.install(true);
    // The question is asked exactly once, and an answer that is not understood cancels instead of
    // asking again.
    QCOMPARE(f.prompts, QStringList{QStringLiteral("   Continue anyway? (y/n): ")});
    QCOMPARE(integrator.is_installed(), installs);
    if (installs) {
        QCOMPARE(f.printed, APP_MISSING_LINES + installed_lines(f.workflow()));
        QCOMPARE(f.commands, QStringList{PBS_FLUSH});
    } else {
        QCOMPARE(f.printed,
                 APP_MISSING_LINES + QStringList{QStringLiteral("   Installation cancelled.")});
        QVERIFY(f.commands.isEmpty());
        // After a refusal not even the parent folder may exist, so the question has to come before
        // anything is created.
        QVERIFY(!QFileInfo::exists(f.home + QStringLiteral("/Library")));
    }
}

void TestContextMenuMacos::install_with_the_app_data() {
    QTest::addColumn<bool>("in_system");
    QTest::newRow("system Applications") << true;
    QTest::newRow("user Applications") << false;
}

void TestContextMenuMacos::install_with_the_app() {
    QFETCH(bool, in_system);
    MacosFixture f;
    // An empty folder with the app's name is enough for the check, which does not look for the
    // program inside it.
    QVERIFY(QDir().mkpath((in_system ? f.system_apps : f.home + QStringLiteral("/Applications")) +
                          QStringLiteral("/Scrivara.app")));
    MacosContextMenuIntegrator integrator(f.seams());
    QVERIFY(integrator.check_app_installed());
    integrator.install(true);
    // The question belongs to the missing app alone. If it were asked here, the fixture's empty
    // answer would cancel the installation and the next comparison would fail as well.
    QVERIFY(f.prompts.isEmpty());
    QCOMPARE(f.printed, QStringList{QStringLiteral("🍎 Detecting macOS configuration...")} +
                            installed_lines(f.workflow()));
}

void TestContextMenuMacos::second_install_replaces_the_workflow() {
    MacosFixture f;
    MacosContextMenuIntegrator integrator(f.seams());
    integrator.install(false);
    // One file that does not belong and one that was changed: writing over the old workflow would
    // correct the second but leave the first, so the whole folder has to be replaced.
    QVERIFY(write_file(f.workflow() + QStringLiteral("/stray.txt"), "x"));
    QVERIFY(write_file(f.workflow() + QStringLiteral("/Contents/Info.plist"), "edited"));
    integrator.install(false);
    QVERIFY(!QFileInfo::exists(f.workflow() + QStringLiteral("/stray.txt")));
    QCOMPARE(read_file(f.workflow() + QStringLiteral("/Contents/Info.plist")),
             quick_action_info_plist());
    // Each installation refreshes the services once, also when it replaces an earlier one.
    QCOMPARE(f.commands.size(), 2);
}

void TestContextMenuMacos::linked_workflow_folder_is_not_followed() {
    MacosFixture f;
    // A folder of the user's that the workflow's path will only point to. Deleting through the
    // link would take keep.txt with it.
    const QString elsewhere = f.root.filePath(QStringLiteral("elsewhere"));
    QVERIFY(write_file(elsewhere + QStringLiteral("/keep.txt"), "mine"));
    QVERIFY(QDir().mkpath(f.home + QStringLiteral("/Library/Services")));
    QVERIFY(QFile::link(elsewhere, f.workflow()));

    MacosContextMenuIntegrator integrator(f.seams());
    integrator.install(false);
    // The link itself is gone and a real folder has taken its place, so the new files were not
    // written into the linked folder.
    QVERIFY(!QFileInfo(f.workflow()).isSymLink());
    QVERIFY(integrator.is_installed());
    QCOMPARE(read_file(elsewhere + QStringLiteral("/keep.txt")), QByteArray("mine"));

    // The installed workflow has to go first, because a link cannot be created under a name that
    // is taken.
    QVERIFY(QDir(f.workflow()).removeRecursively());
    QVERIFY(QFile::link(elsewhere, f.workflow()));
    integrator.remove();
    // exists() follows links and would also be false for one whose target is gone, so the link
    // itself is checked separately.
    QVERIFY(!QFileInfo::exists(f.workflow()) && !QFileInfo(f.workflow()).isSymLink());
    QCOMPARE(read_file(elsewhere + QStringLiteral("/keep.txt")), QByteArray("mine"));
}

void TestContextMenuMacos::failed_preparation_reaches_the_caller() {
    MacosFixture f;
    // A plain file where the Library folder should be makes it impossible to create the Services
    // folder below it.
    QVERIFY(write_file(f.home + QStringLiteral("/Library"), "not a folder"));
    MacosContextMenuIntegrator integrator(f.seams());
    // Unlike the Windows integrator, which logs a refused installation, this one passes the error
    // on to its caller.
    QVERIFY_THROWS_EXCEPTION(Error, integrator.install(false));
    QVERIFY(!integrator.is_installed());
    // The services are refreshed only after the files are in place, so a failure before that must
    // not start the command.
    QVERIFY(f.commands.isEmpty());
}

void TestContextMenuMacos::remove_data() {
    QTest::addColumn<bool>("installed");
    QTest::newRow("installed") << true;
    QTest::newRow("not installed") << false;
}

void TestContextMenuMacos::remove() {
    QFETCH(bool, installed);
    MacosFixture f;
    MacosContextMenuIntegrator integrator(f.seams());
    if (installed)
        integrator.install(false);
    // Drops what the preparing install() recorded, so that the comparisons below see the output of
    // remove() alone.
    f.printed.clear();
    f.commands.clear();
    integrator.remove();
    QVERIFY(!integrator.is_installed());
    QVERIFY(!QFileInfo::exists(f.workflow()));
    if (installed) {
        QCOMPARE(f.printed, (QStringList{QStringLiteral("✅ Removed: ") + f.workflow(),
                                         QStringLiteral("   🔄 Restarting Services subsystem...")}));
        QCOMPARE(f.commands, QStringList{PBS_FLUSH});
        // The Services folder may hold workflows of other programs, so only the one workflow is
        // deleted and its parent stays.
        QVERIFY(QFileInfo(f.home + QStringLiteral("/Library/Services")).isDir());
    } else {
        QCOMPARE(f.printed, QStringList{QStringLiteral("ℹ️  Quick Action is not installed.")});
        // With nothing removed there is nothing to refresh.
        QVERIFY(f.commands.isEmpty());
    }
}

void TestContextMenuMacos::workflow_lives_in_the_users_home() {
    // Has to come before the integrator is created and stay alive until the comparison, since the
    // default integrator takes the home folder from the environment this sets up. A null result
    // means that it could not be prepared.
    const auto home = test_support::temporary_home();
    QVERIFY(home);
    const MacosContextMenuIntegrator integrator;
    QCOMPARE(integrator.get_workflow_path(), home->path() + WORKFLOW_SUFFIX);
}

QTEST_GUILESS_MAIN(TestContextMenuMacos)
#include "test_context_menu_macos.moc"
