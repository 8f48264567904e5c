#pragma once

#include <QString>

namespace scrivara {

// Shows a file in the platform's file manager without waiting for it: Finder with the file
// selected on macOS, Explorer with it selected on Windows, and elsewhere the desktop's
// handler for the file's folder (xdg-open, when that folder exists). A command that fails
// or cannot start is ignored; an empty path does nothing.
void reveal_in_file_manager(const QString& path);

} // namespace scrivara
