#include "gui/batch_screens.h"

#include "gui/dialog_service.h"
#include "gui/dialogs/password_prompt_dialog.h"
#include "gui/toast.h"
#include "utils/decryption.h"

#include <QLoggingCategory>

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
    if (dialog_service().run_modal(dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.get_results();
}

// Without a review dialog the proposals stay unapplied; the files keep their names.
void BatchScreens::review(QWidget* window, const QList<RenameProposal>& proposals) {
    for (const RenameProposal& p : proposals)
        qCInfo(lcBatchScreens).noquote() << QStringLiteral("Proposed rename not applied: %1 -> %2")
                                                .arg(p.current_name, p.proposed_name);
    show_toast(
        QStringLiteral("Renames not applied"),
        proposals.size() == 1
            ? QStringLiteral("1 proposed name was left unapplied; the file keeps its name.")
            : QStringLiteral("%1 proposed names were left unapplied; the files keep their names.")
                  .arg(proposals.size()),
        ToastKind::Warning, window);
}

bool BatchScreens::show_results(QWidget*, const BatchSummary&, const QList<FileStatusRecord>&,
                                const QString&, const SharedTallyConfig&) {
    return false;
}

} // namespace scrivara
