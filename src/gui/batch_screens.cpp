#include "gui/batch_screens.h"

#include "gui/dialog_service.h"
#include "gui/dialogs/password_prompt_dialog.h"
#include "gui/results_screen.h"
#include "gui/toast.h"
#include "utils/decryption.h"

#include <QFile>
#include <QLoggingCategory>

// Logging rules match the quoted string, so a rule for the main window's category governs these
// messages too.
Q_LOGGING_CATEGORY(lcBatchScreens, "scrivara.gui.main_window")

namespace scrivara {

std::optional<UnlockResult>
BatchScreens::unlock(QWidget* window, const QStringList& protected_files, const QString& tmp_dir) {
    try {
        prepare_private_tmp_dir(tmp_dir);
    } catch (const std::exception& e) {
        const QString reason = QString::fromUtf8(e.what());
        qCWarning(lcBatchScreens).noquote()
            << QStringLiteral("Folder for decrypted copies refused: %1").arg(reason);
        dialog_service().critical(window, QStringLiteral("Cannot Unlock Files"), reason);
        return std::nullopt;
    }
    PasswordPromptDialog dialog(protected_files, tmp_dir, window);
    if (dialog_service().run_modal(dialog) != QDialog::Accepted) {
        // No batch will use them: the plain text of the files unlocked so far goes.
        for (const auto& [original, copy] : dialog.get_results().decrypted)
            QFile::remove(copy);
        return std::nullopt;
    }
    return dialog.get_results();
}

QList<ApprovedChange> BatchScreens::review(QWidget* window,
                                           const QList<RenameProposal>& proposals) {
    ReviewDialog dialog(proposals, window);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.get_approved_changes();
}

bool BatchScreens::show_results(QWidget* window, const BatchSummary& summary,
                                const QList<FileStatusRecord>& records, const QString& output_dir,
                                const SharedTallyConfig& tally) {
    // Without a window or a results screen inside it, the false return tells the caller that
    // nothing was shown.
    auto* screen = window ? window->findChild<ResultsScreen*>() : nullptr;
    if (!screen)
        return false;
    screen->show_results(summary, records, output_dir, tally);
    return true;
}

} // namespace scrivara
