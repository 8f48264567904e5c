#pragma once

#include <QDialog>

class QPushButton;

namespace scrivara {

// The product's website and pricing page, opened by the About box and the Help menu.
inline constexpr const char* kWebsiteUrl = "https://scrivara.app";
inline constexpr const char* kPricingUrl = "https://scrivara.app/pricing";
inline constexpr const char* kDashboardUrl = "https://scrivara.app/dashboard";
inline constexpr const char* kFeedbackUrl = "https://scrivara.app/feedback";
inline constexpr const char* kSupportEmail = "support@scrivara.app";

// The About box: name, version, tagline, providers and links.
class AboutDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AboutDialog)

public:
    explicit AboutDialog(const QString& version = QStringLiteral("1.0.0"),
                         QWidget* parent = nullptr);

    [[nodiscard]] QPushButton* website_button() const { return website_; }
    [[nodiscard]] QPushButton* pricing_button() const { return pricing_; }
    [[nodiscard]] QPushButton* close_button() const { return close_; }

private:
    QPushButton* website_ = nullptr;
    QPushButton* pricing_ = nullptr;
    QPushButton* close_ = nullptr;
};

} // namespace scrivara
