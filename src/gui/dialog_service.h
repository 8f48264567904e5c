#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <memory>

class QWidget;

namespace scrivara {

// The one door to modal message boxes and file dialogs. The window and its dialogs ask
// through dialog_service(); tests install their own implementation that answers without
// blocking. Texts are shown as plain text: they may carry file names and service messages.
class DialogService {
public:
    enum class Icon { Information, Warning, Critical, Question };

    virtual ~DialogService() = default;

    // A box with one OK button.
    virtual void message(QWidget* parent, Icon icon, const QString& title, const QString& text) = 0;
    // Yes and No; true for Yes.
    [[nodiscard]] virtual bool ask_yes_no(QWidget* parent, const QString& title,
                                          const QString& text, bool default_yes) = 0;
    // A question offering the given standard buttons; the button chosen (the escape
    // button, such as Cancel, when the box is closed without a choice).
    [[nodiscard]] virtual QMessageBox::StandardButton
    ask(QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) = 0;
    // Qt's own (not the native) dialog for several existing files; empty when cancelled.
    [[nodiscard]] virtual QStringList open_files(QWidget* parent, const QString& title,
                                                 const QString& directory,
                                                 const QString& filter) = 0;
    // Qt's own dialog for a file to write, opened on suggested_path (a folder and a name);
    // the chosen path, empty when cancelled. It asks before an existing file is replaced.
    [[nodiscard]] virtual QString save_file(QWidget* parent, const QString& title,
                                            const QString& suggested_path, const QString& filter);

    // Runs a dialog of the program's own modally; its result code (QDialog::Accepted or
    // Rejected).
    [[nodiscard]] virtual int run_modal(QDialog& dialog) { return dialog.exec(); }
    // Qt's own dialog for one existing folder, opened at directory; empty when cancelled.
    [[nodiscard]] virtual QString choose_directory(QWidget* parent, const QString& title,
                                                   const QString& directory) {
        (void)parent;
        (void)title;
        (void)directory;
        return {};
    }

    void information(QWidget* parent, const QString& title, const QString& text) {
        message(parent, Icon::Information, title, text);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) {
        message(parent, Icon::Warning, title, text);
    }
    void critical(QWidget* parent, const QString& title, const QString& text) {
        message(parent, Icon::Critical, title, text);
    }
};

// Real modal boxes and dialogs.
class WidgetDialogService final : public DialogService {
public:
    void message(QWidget* parent, Icon icon, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                    bool default_yes) override;
    QMessageBox::StandardButton ask(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) override;
    QStringList open_files(QWidget* parent, const QString& title, const QString& directory,
                           const QString& filter) override;
    QString choose_directory(QWidget* parent, const QString& title,
                             const QString& directory) override;
};

// The service in use (WidgetDialogService until one is set). GUI thread only.
[[nodiscard]] DialogService& dialog_service();
// Replaces the service; nullptr goes back to the real dialogs.
void set_dialog_service(std::shared_ptr<DialogService> service);

} // namespace scrivara
