#pragma once

#include "gui/processor_thread.h"
#include "gui/review_dialog.h"
#include "gui/tally_hooks.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace scrivara {

// One file's record of the current batch, under the name the user selected.
struct FileStatusRecord {
    QString file_name;
    QString renamed_to;
    FileStatus status;
    std::optional<ProcessingResult> result;
};

// What the password step gives back: decrypted working copies (original, copy) in the
// dialog's order, and the originals left without a password.
struct UnlockResult {
    QList<QPair<QString, QString>> decrypted;
    QStringList skipped;
};

// The steps of a batch that open their own screens: the password prompt before a start,
// the review of proposed names and the results screen after it. The window asks them
// through this seam; tests replace it to answer without modal dialogs.
class BatchScreens {
public:
    virtual ~BatchScreens() = default;

    // The password prompt, after making `tmp_dir` private; none when the user cancelled it (the
    // copies it had written are removed) or the folder was refused.
    [[nodiscard]] virtual std::optional<UnlockResult>
    unlock(QWidget* window, const QStringList& protected_files, const QString& tmp_dir);
    // The approved names of a batch without auto-rename, from the modal review dialog;
    // empty when the user cancelled. The window places them.
    [[nodiscard]] virtual QList<ApprovedChange> review(QWidget* window,
                                                       const QList<RenameProposal>& proposals);
    // After the completion's toasts: fills the window's results screen; true when it did.
    virtual bool show_results(QWidget* window, const BatchSummary& summary,
                              const QList<FileStatusRecord>& records, const QString& output_dir,
                              const SharedTallyConfig& tally);
};

} // namespace scrivara
