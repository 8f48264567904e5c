#pragma once

#include "utils/context_menu.h"
#include "utils/context_menu_registry.h"

#include <QString>

#include <memory>

namespace scrivara {

// The verb for every file type in the current user's classes, and the key it runs.
inline constexpr char16_t WINDOWS_ENTRY_KEY[] = u"Software\\Classes\\*\\shell\\Scrivara";
inline constexpr char16_t WINDOWS_COMMAND_KEY[] = u"Software\\Classes\\*\\shell\\Scrivara\\command";

// The verb's command: the program in double quotes, a space and "%1" in double quotes.
[[nodiscard]] QString windows_command_text(const QString& executable);

// The entry as a per-user registry verb "Rename with AI" for every file type. Reports go to the
// log; nothing here throws.
class WindowsContextMenuIntegrator final : public ContextMenuIntegrator {
public:
    // Without a registry the integrator has no registry access and only reports that.
    WindowsContextMenuIntegrator(std::unique_ptr<Registry> registry, QString executable);

    [[nodiscard]] bool is_installed() override;
    // interactive has no effect: nothing is asked.
    void install(bool interactive = true) override;
    void remove() override;

private:
    std::unique_ptr<Registry> registry_;
    QString executable_;
};

} // namespace scrivara
