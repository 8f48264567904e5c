/*
 * Builds the commands that show a file or open a folder in a desktop's file manager, and starts
 * them. The builders only return a program with its arguments and take the platform as a
 * parameter, so each desktop's form can be built on any system. launch_detached runs such a
 * command or passes it to the launcher installed for the process. reveal_in_file_manager picks its
 * branch at compile time and does not go through launch_detached, so an installed launcher does
 * not see its calls.
 */
#include "gui/file_reveal.h"

#include <QFileInfo>
#include <QUrl>
#include <QDir>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QProcess>

Q_LOGGING_CATEGORY(lcReveal, "scrivara.gui.results_screen")

namespace scrivara {
namespace {
// Explorer's form of a path, whatever platform builds the command.
QString windows_path(QString path) {
    // Works on its own copy: C:/docs/a.pdf becomes C:\docs\a.pdf. QDir::toNativeSeparators would
    // change nothing outside Windows.
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}
} // namespace

DesktopPlatform current_desktop_platform() {
#if defined(Q_OS_MACOS)
    return DesktopPlatform::MacOS;
#elif defined(Q_OS_WIN)
    return DesktopPlatform::Windows;
#else
    return DesktopPlatform::Linux;
#endif
}

ShellCommand reveal_command(const QString& target, bool is_folder, DesktopPlatform platform) {
    switch (platform) {
    case DesktopPlatform::MacOS:
        return {QStringLiteral("open"), {QStringLiteral("-R"), target}};
    case DesktopPlatform::Windows: {
        const QString native = windows_path(target);
        if (is_folder)
            return {QStringLiteral("explorer"), {native}};
        // The switch and the path form one argument, as in /select,C:\docs\a.pdf.
        return {QStringLiteral("explorer"), {QStringLiteral("/select,") + native}};
    }
    case DesktopPlatform::Linux:
        break;
    }
    // xdg-open would open a file in its default application, so a file gives way to its folder:
    // /home/docs/a.pdf becomes /home/docs.
    return {QStringLiteral("xdg-open"), {is_folder ? target : QFileInfo(target).absolutePath()}};
}

ShellCommand open_folder_command(const QString& folder, DesktopPlatform platform) {
    switch (platform) {
    case DesktopPlatform::MacOS:
        return {QStringLiteral("open"), {folder}};
    case DesktopPlatform::Windows:
        return {QStringLiteral("explorer"), {windows_path(folder)}};
    case DesktopPlatform::Linux:
        break;
    }
    return {QStringLiteral("xdg-open"), {folder}};
}

QString reveal_tooltip(DesktopPlatform platform) {
    return platform == DesktopPlatform::MacOS ? QStringLiteral("Reveal in Finder")
                                              : QStringLiteral("Show in File Explorer");
}

namespace {
// The static is created on the first call, whoever makes it, and starts empty, which tests as
// false in launch_detached.
DetachedLauncher& current_launcher() {
    static DetachedLauncher launcher;
    return launcher;
}
} // namespace

bool launch_detached(const ShellCommand& command) {
    if (const DetachedLauncher& launcher = current_launcher())
        return launcher(command);
    // Detached, so the window never waits on the file manager; its exit status is not read.
    const bool started = QProcess::startDetached(command.program, command.arguments);
    if (!started)
        qCDebug(lcReveal).noquote() << QStringLiteral("Could not start %1").arg(command.program);
    return started;
}

void set_detached_launcher(DetachedLauncher launcher) {
    current_launcher() = std::move(launcher);
}

void reveal_in_file_manager(const QString& path) {
    if (path.isEmpty())
        return;
    // Relative paths are made absolute below, against the current directory. A path that does not
    // exist is no directory and takes the file branch.
    const QFileInfo info(path);
#if defined(Q_OS_MACOS)
    QProcess::startDetached(QStringLiteral("open"),
                            {QStringLiteral("-R"), info.absoluteFilePath()});
#elif defined(Q_OS_WIN)
    if (info.isDir())
        QProcess::startDetached(QStringLiteral("explorer"),
                                {QDir::toNativeSeparators(info.absoluteFilePath())});
    else
        QProcess::startDetached(
            QStringLiteral("explorer"),
            {QStringLiteral("/select,") + QDir::toNativeSeparators(info.absoluteFilePath())});
#else
    // The desktop services run xdg-open detached; a folder that is gone opens nothing.
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    if (QFileInfo(folder).isDir())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
#endif
}

} // namespace scrivara
