#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace scrivara {

// The file manager of each desktop: how a file is revealed and a folder opened.
enum class DesktopPlatform { MacOS, Windows, Linux };
[[nodiscard]] DesktopPlatform current_desktop_platform();

struct ShellCommand {
    QString program;
    QStringList arguments;
    bool operator==(const ShellCommand&) const = default;
};

// Shows an existing file or folder in the file manager: "open -R" on macOS, "explorer
// /select," for a file on Windows, and on Linux "xdg-open" of the file's folder (a folder
// opens itself).
[[nodiscard]] ShellCommand reveal_command(const QString& target, bool is_folder,
                                          DesktopPlatform platform = current_desktop_platform());
// Opens a folder: "open", "explorer" or "xdg-open".
[[nodiscard]] ShellCommand
open_folder_command(const QString& folder, DesktopPlatform platform = current_desktop_platform());

// Starts a program detached from the window, with an argument list (never a shell line);
// false when it could not start. Tests install their own launcher to observe the calls.
using DetachedLauncher = std::function<bool(const ShellCommand& command)>;
bool launch_detached(const ShellCommand& command);
// nullptr goes back to starting real processes.
void set_detached_launcher(DetachedLauncher launcher);

// The file-manager label of the reveal action: "Reveal in Finder" on macOS, else
// "Show in File Explorer".
[[nodiscard]] QString reveal_tooltip(DesktopPlatform platform = current_desktop_platform());

// Shows a file in the platform's file manager without waiting for it: Finder with the file
// selected on macOS, Explorer with it selected on Windows, and elsewhere the desktop's
// handler for the file's folder (xdg-open, when that folder exists). A command that fails
// or cannot start is ignored; an empty path does nothing.
void reveal_in_file_manager(const QString& path);

} // namespace scrivara
