/*
 * Shows the program's message boxes and file dialogs and holds the one service through which they
 * are reached. Callers go through dialog_service(), which returns whatever set_dialog_service()
 * last installed. Each dialog lives on the stack and blocks in exec(), and a cancelled file dialog
 * gives an empty result.
 */
#include "gui/dialog_service.h"

#include <QFileDialog>

namespace scrivara {
namespace {

// The real service is created on first use. Returning a reference to the pointer lets
// set_dialog_service() assign through it.
std::shared_ptr<DialogService>& current() {
    static std::shared_ptr<DialogService> service = std::make_shared<WidgetDialogService>();
    return service;
}

QMessageBox::Icon box_icon(DialogService::Icon icon) {
    switch (icon) {
    case DialogService::Icon::Information:
        return QMessageBox::Information;
    case DialogService::Icon::Warning:
        return QMessageBox::Warning;
    case DialogService::Icon::Critical:
        return QMessageBox::Critical;
    case DialogService::Icon::Question:
        return QMessageBox::Question;
    }
    // Reached only by a value outside the enum; without a default case the compiler can warn about
    // an Icon left unmapped.
    return QMessageBox::NoIcon;
}

} // namespace

void WidgetDialogService::message(QWidget* parent, Icon icon, const QString& title,
                                  const QString& text) {
    QMessageBox box(box_icon(icon), title, text, QMessageBox::Ok, parent);
    // Left to itself, the box detects markup, and a file name such as "<b>a</b>.pdf" would lose
    // its tags.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool WidgetDialogService::ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                                     bool default_yes) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_yes ? QMessageBox::Yes : QMessageBox::No);
    // Closing the box or pressing Escape counts as No.
    return box.exec() == QMessageBox::Yes;
}

QMessageBox::StandardButton WidgetDialogService::ask(QWidget* parent, const QString& title,
                                                     const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton default_button) {
    QMessageBox box(QMessageBox::Question, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QStringList WidgetDialogService::open_files(QWidget* parent, const QString& title,
                                            const QString& directory, const QString& filter) {
    QFileDialog dialog(parent, title, directory, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

// Defined in the base class, so a service that does not override it still opens this real dialog.
QString DialogService::save_file(QWidget* parent, const QString& title,
                                 const QString& suggested_path, const QString& filter) {
    QFileDialog dialog(parent, title, suggested_path, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // AnyFile admits a name that does not exist yet, and this fills in the suggested one.
    dialog.selectFile(suggested_path);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString WidgetDialogService::choose_directory(QWidget* parent, const QString& title,
                                              const QString& directory) {
    QFileDialog dialog(parent, title, directory);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

DialogService& dialog_service() {
    return *current();
}

void set_dialog_service(std::shared_ptr<DialogService> service) {
    // The old service dies with its last owner, so a reference from dialog_service() must not be
    // kept across this call.
    current() = service ? std::move(service) : std::make_shared<WidgetDialogService>();
}

} // namespace scrivara
