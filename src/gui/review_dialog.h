#pragma once

#include "gui/processor_thread.h"

#include <QDialog>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace scrivara {

// One decision of the review: the proposal's file and the new name as the table shows it.
struct ApprovedChange {
    QString file_path;
    QString new_name;
    bool approved = true;
    bool operator==(const ApprovedChange&) const = default;
};

// The validity text of a new name, first rule that applies: empty, longer than 200
// characters, one of < > : " / \ | ? *, equal to another row's new name, else "OK".
[[nodiscard]] QString review_name_status(const QString& new_name, const QStringList& other_names);

// Lets the user approve, edit or deselect each proposed name. Touches no file: the window
// applies what get_approved_changes() returns after exec(). Questions and notices go
// through the dialog seam.
class ReviewDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReviewDialog)

public:
    enum Column { ApproveColumn = 0, OriginalColumn, NewNameColumn, StatusColumn };

    explicit ReviewDialog(const QList<RenameProposal>& file_changes, QWidget* parent = nullptr);

    // The changes of the last successful "Apply Changes"; empty before.
    [[nodiscard]] QList<ApprovedChange> get_approved_changes() const { return approved_changes_; }

    [[nodiscard]] QTableWidget* table() const { return table_; }
    [[nodiscard]] QCheckBox* row_checkbox(int row) const;
    [[nodiscard]] QCheckBox* conflicts_filter() const { return conflicts_only_; }
    [[nodiscard]] QPushButton* select_all_button() const { return select_all_; }
    [[nodiscard]] QPushButton* select_none_button() const { return select_none_; }
    [[nodiscard]] QPushButton* apply_button() const { return apply_; }
    [[nodiscard]] QPushButton* cancel_button() const { return cancel_; }
    [[nodiscard]] QLabel* status_label() const { return status_label_; }

    void _apply_changes();

signals:
    void approved(const QList<scrivara::ApprovedChange>& changes);

private:
    void update_row_status(int row);
    void update_status_line();
    void set_all_checked(bool checked);
    void filter_conflicts(bool only_conflicts);
    void on_item_changed(QTableWidgetItem* item);

    QList<ApprovedChange> approved_changes_;
    QTableWidget* table_ = nullptr;
    QCheckBox* conflicts_only_ = nullptr;
    QPushButton* select_all_ = nullptr;
    QPushButton* select_none_ = nullptr;
    QPushButton* apply_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* status_label_ = nullptr;
    bool filling_ = false;
};

// A name that may be placed in a folder as it stands: not empty, not "." or "..", and
// without a path separator or NUL.
[[nodiscard]] bool is_placeable_file_name(const QString& name);

struct RenameOutcome {
    int successful = 0;
    int failed = 0;
    QStringList placed;                   // where each placed file ended, in order
    QList<QPair<QString, QString>> moved; // (from, to) of each file moved, in order
    bool stopped = false;                 // asked to stop before every change was visited
};

// Places each approved change under its new name: moved within its own folder, or copied
// with its times and permissions into output_dir (created) when organising. An existing
// file is never replaced: a clash takes "{base}_{n}{ext}", n = 1, 2, … A name that is not
// placeable, and every other failure, counts the file as failed and the next one goes on.
// A set `stop` is looked at before each file: the file in hand is always finished (a copy
// lands whole or not at all), the rest are left where they are.
[[nodiscard]] RenameOutcome place_approved_renames(const QList<ApprovedChange>& changes,
                                                   bool organize, const QString& output_dir,
                                                   const std::atomic<bool>* stop = nullptr);

// Runs place_approved_renames on its own thread, so a large copy never holds up the window,
// and reports once with `placed`. Unparented: it deletes itself once finished; whoever waits
// for it (a closing window) calls stop() first, so the wait ends after the file in hand.
class ApprovedRenameWorker final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ApprovedRenameWorker)

public:
    ApprovedRenameWorker(QList<ApprovedChange> changes, bool organize, QString output_dir);

    void stop() { stop_.store(true); }

signals:
    void placed(const scrivara::RenameOutcome& outcome);

protected:
    void run() override;

private:
    QList<ApprovedChange> changes_;
    bool organize_;
    QString output_dir_;
    std::atomic<bool> stop_{false};
};

} // namespace scrivara

Q_DECLARE_METATYPE(scrivara::ApprovedChange)
Q_DECLARE_METATYPE(scrivara::RenameOutcome)
