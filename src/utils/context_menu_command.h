#pragma once

#include <QStringList>

namespace scrivara {

// The command line of install_context_menu, with the program name first as
// QCoreApplication::arguments() gives it: one optional action, "install" (the default),
// "remove" or "check". Reports through the log; usage problems go to standard error. Returns
// the exit status: 2 for bad usage; for "check" 0 when installed and 1 when not; 1 when the
// platform's integration cannot be set up or an operation fails unexpectedly; else 0.
[[nodiscard]] int run_install_context_menu(const QStringList& arguments);

} // namespace scrivara
