#pragma once

#include "gui/batch_screens.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace scrivara {

// Decrypts one protected file into its working copy on its own thread. Unparented; it deletes
// itself once finished. When its dialog has gone meanwhile (abandon), a copy it still
// finishes is removed, so a cancelled prompt leaves nothing behind from it.
class DecryptionWorker final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DecryptionWorker)

public:
    DecryptionWorker(QString path, QString password, QString tmp_dir, QSet<QString> taken_names);

    void abandon() { abandoned_ = true; }

signals:
    // The copy's path, or empty when the file did not open.
    void decrypted(const QString& copy_path);

protected:
    void run() override;

private:
    QString path_;
    QString password_;
    QString tmp_dir_;
    QSet<QString> taken_names_;
    std::atomic_bool abandoned_{false};
};

// Asks for the passwords of the protected files of a batch and writes a decrypted working
// copy of each file that opens into `tmp_dir`. Files are tried one at a time on a worker, in
// table order; the dialog stays modal and reports progress in its status line. Accepted once
// every row is unlocked or skipped; rejected on Cancel or close.
class PasswordPromptDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PasswordPromptDialog)

public:
    enum class RowState { Pending, Wrong, Unlocked, Skipped };

    PasswordPromptDialog(const QStringList& protected_files, QString tmp_dir,
                         QWidget* parent = nullptr);
    ~PasswordPromptDialog() override;

    // The copies (original, copy) and the skipped files, each in the order decided.
    [[nodiscard]] UnlockResult get_results() const { return results_; }

    void _apply_to_all();
    void _unlock_and_continue();
    void reject() override;

    [[nodiscard]] int row_count() const { return static_cast<int>(rows_.size()); }
    [[nodiscard]] RowState row_state(int row) const { return rows_.at(row).state; }
    [[nodiscard]] QString status_text(int row) const;
    [[nodiscard]] QLineEdit* password_field(int row) const { return rows_.at(row).field; }
    [[nodiscard]] QPushButton* show_button(int row) const { return rows_.at(row).show; }
    [[nodiscard]] QTableWidget* table() const { return table_; }
    [[nodiscard]] QLineEdit* common_field() const { return common_; }
    [[nodiscard]] QPushButton* apply_button() const { return apply_; }
    [[nodiscard]] QLabel* status_line() const { return status_; }
    [[nodiscard]] QPushButton* unlock_button() const { return unlock_; }
    [[nodiscard]] QPushButton* cancel_button() const { return cancel_; }
    [[nodiscard]] bool is_busy() const { return busy_; }
    // How many decryptions were started (tests).
    [[nodiscard]] int attempts() const { return attempts_; }

signals:
    // A click of "Unlock & Continue" has been worked through, before the dialog closes (tests).
    void unlock_handled();

private:
    struct Row {
        QString path;
        RowState state = RowState::Pending;
        QLineEdit* field = nullptr;
        QPushButton* show = nullptr;
    };

    void set_row_state(int row, RowState state);
    void set_busy(bool busy);
    void process_next();
    void _on_decrypted(const QString& copy_path);
    void finish_click();
    void detach_worker();

    QString tmp_dir_;
    QList<Row> rows_;
    UnlockResult results_;
    QSet<QString> taken_names_;
    QPointer<DecryptionWorker> worker_;
    bool busy_ = false;
    bool any_wrong_ = false;
    int current_row_ = -1;
    int click_done_ = 0;  // decryptions finished in this click
    int click_total_ = 0; // decryptions this click will try
    int attempts_ = 0;

    QTableWidget* table_ = nullptr;
    QLineEdit* common_ = nullptr;
    QPushButton* apply_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* unlock_ = nullptr;
};

} // namespace scrivara
