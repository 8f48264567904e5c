#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace scrivara {

// Installs, removes and checks the file manager's "Rename with AI" entry of one platform.
// install and remove report their own outcome (log or standard output) and do not throw for
// an ordinary failure; is_installed answers false when it cannot tell.
class ContextMenuIntegrator {
public:
    virtual ~ContextMenuIntegrator() = default;
    [[nodiscard]] virtual bool is_installed() = 0;
    // With interactive false nothing asks the user.
    virtual void install(bool interactive = true) = 0;
    virtual void remove() = 0;
};

using ContextMenuIntegratorFactory = std::function<std::unique_ptr<ContextMenuIntegrator>()>;

// The running platform's integrator; none where the platform has no such entry (Linux). A
// factory set with set_integrator_factory answers instead. Throws when the platform's
// integration cannot be set up.
[[nodiscard]] std::unique_ptr<ContextMenuIntegrator> get_integrator();

// Replaces the platform choice of get_integrator, for tests; an empty factory restores it.
void set_integrator_factory(ContextMenuIntegratorFactory factory);

// The integrator's answer; false without an integrator or when the check fails (logged).
[[nodiscard]] bool context_menu_is_installed();

// "darwin", "win32" or "linux" (or another lower-case system name) for the running platform.
[[nodiscard]] QString platform_identifier();

// The program that the entry starts, in the folder of the running executable: the window and
// the installer command are installed side by side.
[[nodiscard]] QString scrivara_executable_path();

} // namespace scrivara
