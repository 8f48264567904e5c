#pragma once

#include "utils/context_menu.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace scrivara {

inline constexpr char16_t MACOS_SYSTEM_APPLICATIONS_DIR[] = u"/Applications";

// What the macOS integrator touches outside its own files; empty members take the real thing.
struct MacosIntegratorSeams {
    QString home; // empty: the user's home folder at each call
    QString system_applications_dir = QString::fromUtf16(MACOS_SYSTEM_APPLICATIONS_DIR);
    // Runs a program and waits for it; its outcome is not looked at.
    std::function<void(const QString& program, const QStringList& arguments)> run_command;
    // Writes one line of the integrator's report (standard output).
    std::function<void(const QString& line)> print;
    // Shows the prompt on the terminal and returns the answer line.
    std::function<QString(const QString& prompt)> ask;
};

// The Quick Action's shell script: runs Scrivara from the system Applications folder, else
// from ~/Applications, with the selected items as its arguments.
[[nodiscard]] QString quick_action_script(
    const QString& system_applications_dir = QString::fromUtf16(MACOS_SYSTEM_APPLICATIONS_DIR));

// Contents/Info.plist of the Quick Action: a Finder service named "Rename with AI".
[[nodiscard]] QByteArray quick_action_info_plist();

// Contents/document.wflow: one "Run Shell Script" action running quick_action_script.
[[nodiscard]] QByteArray quick_action_document_wflow(
    const QString& system_applications_dir = QString::fromUtf16(MACOS_SYSTEM_APPLICATIONS_DIR));

// The entry as an Automator Quick Action under ~/Library/Services, for Finder. Reports go to
// print; a failure to prepare the workflow folder during install throws Error.
class MacosContextMenuIntegrator final : public ContextMenuIntegrator {
public:
    explicit MacosContextMenuIntegrator(MacosIntegratorSeams seams = {});

    [[nodiscard]] bool is_installed() override;
    void install(bool interactive = true) override;
    void remove() override;

    // ~/Library/Services/Rename with AI.workflow
    [[nodiscard]] QString get_workflow_path() const;
    // Scrivara.app in the system or the user's Applications folder.
    [[nodiscard]] bool check_app_installed() const;
    // Lets Finder see a change at once.
    void restart_services();

private:
    [[nodiscard]] QString home() const;
    void print(const QString& line) const;

    MacosIntegratorSeams seams_;
};

} // namespace scrivara
