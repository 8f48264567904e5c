#pragma once

#include <QDialog>
#include <QPointer>
#include <QThread>

#include <optional>
#include <string>

class QLineEdit;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace scrivara {

// Validates a key against the cloud service and reads its credit balance, on its own thread.
// Unparented; it deletes itself once finished, so a dialog closed meanwhile just lets it end.
class ValidationThread final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ValidationThread)

public:
    ValidationThread(std::string api_key, std::optional<std::string> base_url);

signals:
    void validation_complete(bool success, const QString& message);

protected:
    void run() override;

private:
    std::string api_key_;
    std::optional<std::string> base_url_;
};

// Asks for the cloud service's API key on a first start: checks its form, has the service
// validate it on a worker, stores it in the credential store and returns it.
class APIKeyDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(APIKeyDialog)

public:
    explicit APIKeyDialog(QWidget* parent = nullptr,
                          std::optional<std::string> base_url = std::nullopt);
    ~APIKeyDialog() override;

    // Runs the dialog modally; the validated and stored key, or none.
    [[nodiscard]] static std::optional<std::string>
    show_dialog(QWidget* parent = nullptr, std::optional<std::string> base_url = std::nullopt);

    [[nodiscard]] std::optional<std::string> get_api_key() const { return api_key_; }

    [[nodiscard]] QLineEdit* key_edit() const { return key_edit_; }
    [[nodiscard]] QPushButton* show_key_button() const { return show_key_; }
    [[nodiscard]] QPushButton* validate_button() const { return validate_; }
    [[nodiscard]] QPushButton* cancel_button() const { return cancel_; }
    [[nodiscard]] QProgressBar* busy_bar() const { return busy_; }
    [[nodiscard]] bool is_validating() const { return validation_ != nullptr; }

    void _validate_and_save();

signals:
    // After each validation's answer has been handled (tests).
    void validation_handled(bool success);

private:
    void _on_validation_complete(bool success, const QString& message);
    void detach_validation();

    std::optional<std::string> base_url_;
    std::optional<std::string> api_key_;
    QPointer<ValidationThread> validation_;
    QLineEdit* key_edit_ = nullptr;
    QPushButton* show_key_ = nullptr;
    QPushButton* validate_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QProgressBar* busy_ = nullptr;
};

} // namespace scrivara
