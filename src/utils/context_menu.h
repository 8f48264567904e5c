#pragma once

#include <memory>

namespace scrivara {

// Installs, removes and checks the file manager's "Rename with AI" entry of one platform.
class ContextMenuIntegrator {
public:
    virtual ~ContextMenuIntegrator() = default;
    [[nodiscard]] virtual bool is_installed() = 0;
    // With interactive false nothing asks the user.
    virtual void install(bool interactive = true) = 0;
    virtual void remove() = 0;
};

// The running platform's integrator; none where the platform has no such entry (Linux).
[[nodiscard]] std::unique_ptr<ContextMenuIntegrator> get_integrator();

// The integrator's answer; false without an integrator or when the check fails (logged).
[[nodiscard]] bool context_menu_is_installed();

} // namespace scrivara
