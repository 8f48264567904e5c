/*
 * Writes an Automator workflow folder whose shell script starts Scrivara with the items selected
 * in Finder, and deletes it again. Installing looks for the app, replaces an old workflow, writes
 * the two generated property lists and then refreshes the Services list. Preparing the folder
 * throws on failure, while a failure to write the files or to remove the workflow is only printed.
 * Commands, output and questions go through the callbacks in seams_ when they are set.
 */
#include "utils/context_menu_macos.h"

#include "utils/context_menu_plist.h"
#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>
#include <exception>

namespace scrivara {

namespace {

// Serves as folder name, menu title and workflow name. After a change here, a workflow installed
// under the old name is no longer found by is_installed or remove.
constexpr char16_t ENTRY_NAME[] = u"Rename with AI";
constexpr char16_t APP_BUNDLE[] = u"Scrivara.app";
// Longest wait for the refresh command, in milliseconds; after that it is killed.
constexpr int SERVICES_REFRESH_WAIT_MS = 10000;

// Nothing can be escaped inside single quotes, so each quote in the text closes the string, adds
// an escaped quote and opens a new string: it's becomes 'it'\''s'.
QString shell_single_quoted(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A link is removed itself, never the folder it points to.
bool remove_tree(const QString& path) {
    const QFileInfo info(path);
    // isDir() follows links, so the link test has to be made as well, or a link to a folder would
    // have that folder's contents deleted. A missing path ends up in QFile::remove, which returns
    // false.
    if (info.isSymLink() || !info.isDir())
        return QFile::remove(path);
    return QDir(path).removeRecursively();
}

void write_file(const QString& path, const QByteArray& contents) {
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves no
    // partial file under the final name. A short write counts as a failure too.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() ||
        !file.commit())
        throw Error(
            QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
}

// The uuid passed in equals the number used as the entry's key in the "arguments" dictionary, 0 to
// 3.
PlistValue argument_entry(const char16_t* name, int uuid) {
    return PlistValue::dictionary(
        {{u"default", 0}, {u"name", name}, {u"required", 0}, {u"type", 0}, {u"uuid", uuid}});
}

void run_and_wait(const QString& program, const QStringList& arguments) {
    QProcess process;
    // The command's own output is dropped so that it does not mix with the integrator's report.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    // A command that cannot be started is passed over, as the refresh has no influence on the
    // result of install or remove.
    if (!process.waitForStarted())
        return;
    if (!process.waitForFinished(SERVICES_REFRESH_WAIT_MS)) {
        process.kill();
        // Lets the killed process end before the QProcess is destroyed, which would otherwise
        // happen while it is still running.
        process.waitForFinished();
    }
}

void print_to_stdout(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString ask_on_terminal(const QString& prompt) {
    std::fputs(prompt.toUtf8().constData(), stdout);
    // The prompt has no line break, so without the flush it could stay in the buffer while the
    // program already waits for input.
    std::fflush(stdout);
    QTextStream input(stdin);
    // At the end of input this is a null string, which install takes as a refusal.
    return input.readLine();
}

} // namespace

QString quick_action_script(const QString& system_applications_dir) {
    const QString system_program =
        system_applications_dir + QStringLiteral("/Scrivara.app/Contents/MacOS/Scrivara");
    // The path arrives with its own quotes, so APP=%1 has none around it. $HOME is left for the
    // shell to expand at each run. The quoted "$@" keeps a file name with spaces as one argument,
    // and the single > starts the log afresh every time.
    return QStringLiteral(
               "#!/bin/bash\n"
               "# Hands the items selected in Finder to Scrivara, one argument each.\n"
               "APP=%1\n"
               "if [ ! -f \"$APP\" ]; then\n"
               "    APP=\"$HOME/Applications/Scrivara.app/Contents/MacOS/Scrivara\"\n"
               "fi\n"
               "if [ ! -f \"$APP\" ]; then\n"
               "    osascript -e 'display notification \"Scrivara not found in Applications "
               "folder. Please install the app first.\" with title \"Scrivara\" sound name "
               "\"Basso\"'\n"
               "    exit 1\n"
               "fi\n"
               "mkdir -p \"$HOME/.scrivara\"\n"
               "\"$APP\" \"$@\" > \"$HOME/.scrivara/finder_action.log\" 2>&1\n")
        .arg(shell_single_quoted(system_program));
}

// public.item covers files as well as folders, and the required context limits the service to
// Finder.
QByteArray quick_action_info_plist() {
    const PlistValue service = PlistValue::dictionary({
        {u"NSMenuItem", PlistValue::dictionary({{u"default", ENTRY_NAME}})},
        {u"NSMessage", u"runWorkflowAsService"},
        {u"NSSendFileTypes", PlistValue::array({u"public.item"})},
        {u"NSRequiredContext",
         PlistValue::dictionary({{u"NSApplicationIdentifier", u"com.apple.finder"}})},
    });
    return write_plist(PlistValue::dictionary({{u"NSServices", PlistValue::array({service})}}));
}

// The script is embedded as ordinary text; its > and & characters are escaped when the XML is
// written. The identifiers are fixed, so the same Applications folder always gives the same
// document. The "arguments" dictionary lists the four names that also appear under
// ActionParameters, and the two must be kept in step.
QByteArray quick_action_document_wflow(const QString& system_applications_dir) {
    const PlistValue action = PlistValue::dictionary({
        {u"AMAccepts", PlistValue::dictionary({{u"Container", u"List"},
                                               {u"Optional", true},
                                               {u"Types", PlistValue::array({
                                                              u"com.apple.cocoa.string",
                                                          })}})},
        {u"AMActionVersion", u"2.0.3"},
        {u"AMApplication", PlistValue::array({u"Automator"})},
        {u"ActionName", u"Run Shell Script"},
        {u"ActionParameters",
         PlistValue::dictionary({{u"COMMAND_STRING", quick_action_script(system_applications_dir)},
                                 // 1: the selection arrives as the script's arguments
                                 {u"inputMethod", 1},
                                 {u"shell", u"/bin/bash"},
                                 {u"source", u""}})},
        {u"BundleIdentifier", u"com.apple.RunShellScript"},
        {u"CFBundleVersion", u"2.0.3"},
        {u"CanShowSelectedItemsWhenRun", false},
        {u"CanShowWhenRun", true},
        {u"Category", PlistValue::array({u"AMCategoryUtilities"})},
        {u"Class Name", u"RunShellScriptAction"},
        {u"InputUUID", u"A1B2C3D4-E5F6-7890-ABCD-EF1234567890"},
        {u"Keywords", PlistValue::array({u"Run", u"Shell", u"Script", u"Command", u"Unix"})},
        {u"OutputUUID", u"B2C3D4E5-F678-90AB-CDEF-1234567890AB"},
        {u"UUID", u"C3D4E5F6-7890-ABCD-EF12-34567890ABCD"},
        {u"UnlocalizedApplications", PlistValue::array({u"Automator"})},
        {u"arguments", PlistValue::dictionary({{u"0", argument_entry(u"source", 0)},
                                               {u"1", argument_entry(u"inputMethod", 1)},
                                               {u"2", argument_entry(u"shell", 2)},
                                               {u"3", argument_entry(u"COMMAND_STRING", 3)}})},
    });
    // The single action is wrapped in a dictionary inside a one-item array, and with no second
    // action there is nothing to list under connectors. The metadata declares a Services menu
    // workflow that takes file system objects from Finder and gives nothing back.
    return write_plist(PlistValue::dictionary({
        {u"AMApplicationBuild", u"523"},
        {u"AMApplicationVersion", u"2.10"},
        {u"AMDocumentVersion", u"2"},
        {u"actions", PlistValue::array({PlistValue::dictionary({{u"action", action}})})},
        {u"connectors", PlistValue::dictionary({})},
        {u"workflowMetaData",
         PlistValue::dictionary({
             {u"workflowTypeIdentifier", u"com.apple.Automator.servicesMenu"},
             {u"serviceInputTypeIdentifier", u"com.apple.Automator.fileSystemObject"},
             {u"serviceOutputTypeIdentifier", u"com.apple.Automator.nothing"},
             {u"serviceApplicationBundleIdentifier", u"com.apple.finder"},
             {u"workflowName", ENTRY_NAME},
         })},
    }));
}

MacosContextMenuIntegrator::MacosContextMenuIntegrator(MacosIntegratorSeams seams)
    : seams_(std::move(seams)) {}

QString MacosContextMenuIntegrator::home() const {
    return seams_.home.isEmpty() ? QDir::homePath() : seams_.home;
}

void MacosContextMenuIntegrator::print(const QString& line) const {
    if (seams_.print)
        seams_.print(line);
    else
        print_to_stdout(line);
}

// install, is_installed and remove all take the path from here, so they work on the same folder.
QString MacosContextMenuIntegrator::get_workflow_path() const {
    return home() + QStringLiteral("/Library/Services/") + QString::fromUtf16(ENTRY_NAME) +
           QStringLiteral(".workflow");
}

bool MacosContextMenuIntegrator::is_installed() {
    // The folder's presence is the whole test; the files in it are not read. A link to a folder
    // counts, a plain file does not.
    return QFileInfo(get_workflow_path()).isDir();
}

// Looks for the bundle in the same two kinds of place where the script later looks for the
// executable.
bool MacosContextMenuIntegrator::check_app_installed() const {
    const QString bundle = QString::fromUtf16(APP_BUNDLE);
    return QFileInfo::exists(seams_.system_applications_dir + QLatin1Char('/') + bundle) ||
           QFileInfo::exists(home() + QStringLiteral("/Applications/") + bundle);
}

// pbs keeps the list of services, and flushing makes it look at the folders again. Call this only
// after the workflow has been written or removed.
void MacosContextMenuIntegrator::restart_services() {
    print(QStringLiteral("   🔄 Restarting Services subsystem..."));
    const QString program = QStringLiteral("/System/Library/CoreServices/pbs");
    const QStringList arguments{QStringLiteral("-flush")};
    if (seams_.run_command)
        seams_.run_command(program, arguments);
    else
        run_and_wait(program, arguments);
}

void MacosContextMenuIntegrator::install(bool interactive) {
    print(QStringLiteral("🍎 Detecting macOS configuration..."));
    // A missing app is no error, because the script searches for it at each run and will find one
    // installed later.
    if (!check_app_installed()) {
        print(QStringLiteral("⚠️  Warning: Scrivara app not found in Applications folder."));
        print(QStringLiteral("   The Quick Action may not work until you install the app."));
        if (interactive) {
            const QString prompt = QStringLiteral("   Continue anyway? (y/n): ");
            const QString answer = seams_.ask ? seams_.ask(prompt) : ask_on_terminal(prompt);
            // Only a single y goes on, in either case and with blanks around it: " Y " is
            // accepted, while "yes" and an empty answer cancel before anything has been changed.
            if (answer.trimmed().toLower() != QStringLiteral("y")) {
                print(QStringLiteral("   Installation cancelled."));
                return;
            }
        } else {
            print(QStringLiteral("   Non-interactive mode: Proceeding with installation."));
        }
    }

    // Failures here reach the caller.
    const QString services = home() + QStringLiteral("/Library/Services");
    const QString workflow = get_workflow_path();
    const QString contents = workflow + QStringLiteral("/Contents");
    if (!QDir().mkpath(services))
        throw Error(QStringLiteral("Could not create %1").arg(services).toStdString());
    // exists() follows links and is false for one whose target is gone, so isSymLink() is asked
    // too; such a leftover would block mkpath. Removing the old workflow whole keeps stale files
    // out of the new one.
    const QFileInfo existing(workflow);
    if ((existing.exists() || existing.isSymLink()) && !remove_tree(workflow))
        throw Error(QStringLiteral("Could not remove %1").arg(workflow).toStdString());
    if (!QDir().mkpath(contents))
        throw Error(QStringLiteral("Could not create %1").arg(contents).toStdString());

    // From here on a failure is printed instead of thrown, and the early return skips the refresh
    // and the success message.
    try {
        write_file(contents + QStringLiteral("/document.wflow"),
                   quick_action_document_wflow(seams_.system_applications_dir));
        write_file(contents + QStringLiteral("/Info.plist"), quick_action_info_plist());
    } catch (const std::exception& e) {
        print(QStringLiteral("❌ Installation failed: %1").arg(QString::fromUtf8(e.what())));
        return;
    }

    print(QStringLiteral("✅ Quick Action installed at: %1").arg(workflow));
    // Comes after both files are in place, so that the refresh finds the complete workflow.
    restart_services();
    print(QStringLiteral("📝 Usage:"));
    print(QStringLiteral("   Right-click file > Quick Actions > Rename with AI"));
}

void MacosContextMenuIntegrator::remove() {
    const QString workflow = get_workflow_path();
    // Needed ahead of remove_tree, which would report a missing path as a failed removal.
    if (!is_installed()) {
        print(QStringLiteral("ℹ️  Quick Action is not installed."));
        return;
    }
    if (!remove_tree(workflow)) {
        print(QStringLiteral("❌ Removal failed: Could not remove %1").arg(workflow));
        return;
    }
    print(QStringLiteral("✅ Removed: %1").arg(workflow));
    restart_services();
}

} // namespace scrivara
