/*
 * Asks for an API key, has it validated on a worker thread and keeps it only once it has been
 * saved. _validate_and_save() checks the text locally, locks the input and starts a
 * ValidationThread; the thread's single answer arrives in _on_validation_complete(), which unlocks
 * the input, saves the key and accepts the dialog. A failure at any step leaves the dialog open
 * for another try. Closing the dialog cuts the connection to a running thread, which then finishes
 * and deletes itself.
 */
#include "gui/dialogs/api_key_dialog.h"

#include "api/backend_client.h"
#include "api/keychain.h"
#include "gui/about.h"
#include "gui/dialog_service.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace scrivara {

ValidationThread::ValidationThread(std::string api_key, std::optional<std::string> base_url)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// Both members are set before start() and only read here. Whichever path is taken, one
// validation_complete follows, and the dialog relies on it to leave its busy state.
void ValidationThread::run() {
    bool success = false;
    QString message;
    try {
        const BackendClient client(api_key_, base_url_, 180);
        const KeyValidationResult validation = client.validate_key();
        if (validation.valid) {
            // The quota call is part of the check: if it throws, success is still false and the
            // key is reported as failed even though it was found valid.
            const QuotaStatus quota = client.check_quota();
            success = true;
            message = QStringLiteral("✓ Valid API key\n\nCredits remaining: %1")
                          .arg(quota.credits_remaining);
        } else {
            message = validation.error.empty() ? QStringLiteral("Invalid API key")
                                               : QString::fromStdString(validation.error);
        }
    } catch (const std::exception& e) {
        message = QStringLiteral("Validation failed: ") + QString::fromUtf8(e.what());
    } catch (...) {
        // An exception leaving run() would end the program, so those of other types are turned
        // into an answer as well.
        message = QStringLiteral("Validation failed: unknown error");
    }
    emit validation_complete(success, message);
}

APIKeyDialog::APIKeyDialog(QWidget* parent, std::optional<std::string> base_url)
    : QDialog(parent), base_url_(std::move(base_url)) {
    setWindowTitle(QStringLiteral("Scrivara - API Key Setup"));
    setModal(true);
    setMinimumWidth(500);
    auto* root = new QVBoxLayout(this);
    root->setSpacing(15);

    auto* heading = new QLabel(QStringLiteral("Welcome to Scrivara v1.0"), this);
    QFont heading_font = heading->font();
    heading_font.setPointSize(16);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    heading->setAlignment(Qt::AlignCenter);
    root->addWidget(heading);

    auto* info = new QTextBrowser(this);
    info->setObjectName(QStringLiteral("apiKeyInfo"));
    info->setReadOnly(true);
    info->setOpenExternalLinks(true);
    info->setMaximumHeight(160);
    const QString dashboard = QString::fromLatin1(kDashboardUrl);
    // The link's visible text is the address after its double slash, so kDashboardUrl has to
    // contain one.
    info->setHtml(
        QStringLiteral("<p>Scrivara now requires an API key from the dashboard.</p>"
                       "<p><b>To get your API key:</b></p>"
                       "<ol><li>Visit <a href=\"%1\">%2</a></li>"
                       "<li>Create an account or log in</li>"
                       "<li>Go to \"API Keys\" section</li>"
                       "<li>Generate a new key and copy it</li></ol>"
                       "<p><i>Your API key will be securely stored in System Credentials.</i></p>")
            .arg(dashboard, dashboard.mid(dashboard.indexOf(QLatin1String("//")) + 2)));
    root->addWidget(info);

    root->addWidget(new QLabel(QStringLiteral("API Key:"), this));
    key_edit_ = new QLineEdit(this);
    key_edit_->setObjectName(QStringLiteral("apiKeyEdit"));
    key_edit_->setPlaceholderText(
        QString::fromLatin1(kApiKeyPrefix.data(), static_cast<qsizetype>(kApiKeyPrefix.size())) +
        QStringLiteral("..."));
    key_edit_->setEchoMode(QLineEdit::Password);
    root->addWidget(key_edit_);

    show_key_ = new QPushButton(QStringLiteral("Show Key"), this);
    show_key_->setCheckable(true);
    connect(show_key_, &QPushButton::toggled, this, [this](bool shown) {
        key_edit_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    root->addWidget(show_key_);

    busy_ = new QProgressBar(this);
    // An empty range turns the bar into a moving busy indicator, as the validation reports no
    // progress.
    busy_->setRange(0, 0);
    busy_->hide();
    root->addWidget(busy_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // A doubled ampersand shows as one; a single one would mark a keyboard shortcut.
    validate_ = new QPushButton(QStringLiteral("Validate && Save"), this);
    validate_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(validate_);
    root->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(validate_, &QPushButton::clicked, this, &APIKeyDialog::_validate_and_save);
    // Cancel, Escape and the window's close button all end in rejected, so one connection covers
    // them. After accept() there is nothing to detach, as the answer has already cleared
    // validation_.
    connect(this, &QDialog::rejected, this, &APIKeyDialog::detach_validation);
}

APIKeyDialog::~APIKeyDialog() {
    detach_validation();
}

std::optional<std::string> APIKeyDialog::show_dialog(QWidget* parent,
                                                     std::optional<std::string> base_url) {
    APIKeyDialog dialog(parent, std::move(base_url));
    if (dialog.exec() == QDialog::Accepted)
        return dialog.get_api_key();
    return std::nullopt;
}

void APIKeyDialog::_validate_and_save() {
    // Trimming drops blanks or a line break picked up when the key was pasted.
    const std::string key = key_edit_->text().trimmed().toStdString();
    if (key.empty()) {
        dialog_service().warning(this, QStringLiteral("Error"),
                                 QStringLiteral("Please enter an API key"));
        return;
    }
    // A key with the wrong prefix is turned away here without a call to the service.
    if (!key.starts_with(kApiKeyPrefix)) {
        dialog_service().warning(
            this, QStringLiteral("Error"),
            QStringLiteral("Invalid API key format. Must start with '%1'")
                .arg(QString::fromLatin1(kApiKeyPrefix.data(),
                                         static_cast<qsizetype>(kApiKeyPrefix.size()))));
        return;
    }
    // The disabled button already prevents a second click, but this method is public and can be
    // called directly.
    if (validation_)
        return;
    // The field stays locked while the thread runs, so the text read again on success is the key
    // that was validated.
    key_edit_->setEnabled(false);
    validate_->setEnabled(false);
    busy_->show();
    auto* thread = new ValidationThread(key, base_url_);
    validation_ = thread;
    // Connected before start() so that a quick answer is not missed. The signal is emitted on the
    // worker thread, and the queued delivery runs the slot on the dialog's own thread, where
    // widgets may be touched.
    connect(thread, &ValidationThread::validation_complete, this,
            &APIKeyDialog::_on_validation_complete);
    thread->start();
}

void APIKeyDialog::detach_validation() {
    // A validation still running ends on its own; its answer no longer reaches the dialog,
    // so it never stores the key.
    if (validation_)
        disconnect(validation_, nullptr, this, nullptr);
    validation_ = nullptr;
}

void APIKeyDialog::_on_validation_complete(bool success, const QString& message) {
    // The idle state is restored before any message box opens, so the user can try again as soon
    // as the box is closed.
    validation_ = nullptr;
    key_edit_->setEnabled(true);
    validate_->setEnabled(true);
    busy_->hide();
    if (!success) {
        dialog_service().critical(this, QStringLiteral("Validation Failed"), message);
        emit validation_handled(false);
        return;
    }
    const std::string key = key_edit_->text().trimmed().toStdString();
    // api_key_ is set only after the save succeeds, so get_api_key() does not return a key that
    // was validated but not stored.
    if (!save_api_key(key)) {
        dialog_service().critical(this, QStringLiteral("Error"),
                                  QStringLiteral("Failed to save API key to System Credentials"));
        emit validation_handled(false);
        return;
    }
    api_key_ = key;
    dialog_service().information(this, QStringLiteral("Success"), message);
    // Emitted before accept(), while the dialog is still open.
    emit validation_handled(true);
    accept();
}

} // namespace scrivara
