#include "gui/batch_screens.h"

#include "gui/toast.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcBatchScreens, "scrivara.gui.main_window")

namespace scrivara {

// Without a password prompt every protected file is left without a password.
std::optional<UnlockResult> BatchScreens::unlock(QWidget*, const QStringList& protected_files,
                                                 const QString&) {
    UnlockResult result;
    result.skipped = protected_files;
    return result;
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
