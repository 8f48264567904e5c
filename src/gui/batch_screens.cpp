#include "gui/batch_screens.h"

#include "gui/results_screen.h"

namespace scrivara {

// Without a password prompt every protected file is left without a password.
std::optional<UnlockResult> BatchScreens::unlock(QWidget*, const QStringList& protected_files,
                                                 const QString&) {
    UnlockResult result;
    result.skipped = protected_files;
    return result;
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
    auto* screen = window ? window->findChild<ResultsScreen*>() : nullptr;
    if (!screen)
        return false;
    screen->show_results(summary, records, output_dir, tally);
    return true;
}

} // namespace scrivara
