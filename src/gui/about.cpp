/*
 * Builds a fixed-width dialog entirely in its constructor, as one vertical stack running from icon
 * and version through tagline and badges to the buttons and the rights line. Colours are read from
 * ThemeManager while building and written into style sheet strings, which are formed once per
 * dialog. The link buttons pass their address to the desktop's URL handler and the close button
 * accepts the dialog; all three are kept in members for the accessors.
 */
#include "gui/about.h"

#include "gui/theme_manager.h"
#include "utils/paths.h"

#include <QDate>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace scrivara {

AboutDialog::AboutDialog(const QString& version, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Scrivara"));
    setFixedWidth(420);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    const auto& c = ThemeManager::colors();
    const auto col = [&c](const char* key) { return c.value(QLatin1String(key)); };

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 20);
    // With the layout's own spacing at zero, the gaps between sections come just from the
    // addSpacing calls below, so a new section needs its own.
    root->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    header->setAlignment(Qt::AlignVCenter);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    const QPixmap pixmap(get_resource_path(QStringLiteral("icon.png")));
    // If the image cannot be loaded the pixmap is null and the label stays empty, while the rest
    // is built as usual. KeepAspectRatio fits the image inside the square: 84 x 42 pixels would
    // become 42 x 21.
    if (!pixmap.isNull())
        icon->setPixmap(pixmap.scaled(42, 42, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    header->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = new QLabel(QStringLiteral("Scrivara"), this);
    QFont name_font = name->font();
    name_font.setPointSize(16);
    name_font.setBold(true);
    name->setFont(name_font);
    auto* version_label = new QLabel(QStringLiteral("Version ") + version, this);
    version_label->setObjectName(QStringLiteral("mutedLabel"));
    // The version text comes from the caller, and plain text format shows any markup in it
    // literally.
    version_label->setTextFormat(Qt::PlainText);
    version_label->setFont(ThemeManager::font_mono());
    names->addWidget(name);
    names->addWidget(version_label);
    header->addLayout(names);
    header->addStretch();
    root->addLayout(header);

    root->addSpacing(16);
    root->addWidget(ThemeManager::make_hseparator(this));
    root->addSpacing(14);
    auto* tagline =
        new QLabel(QStringLiteral("AI-powered document processor with multi-LLM support."), this);
    tagline->setWordWrap(true);
    tagline->setFont(ThemeManager::font_body());
    root->addWidget(tagline);
    root->addSpacing(16);
    QLabel* caption = ThemeManager::make_muted_label(QStringLiteral("SUPPORTED PROVIDERS"), this);
    QFont caption_font = caption->font();
    caption_font.setPointSize(10);
    caption_font.setBold(true);
    caption->setFont(caption_font);
    root->addWidget(caption);
    root->addSpacing(8);
    auto* badges = new QHBoxLayout;
    badges->setSpacing(6);
    // The first arg call fills %1 to %3 in one pass; the second fills the lowest marker left, %4,
    // with the radius. Swapping the two calls would put the radius into the background colour.
    const QString badge_style =
        QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: %4px; "
                       "padding: 3px 9px; font-size: 11px;")
            .arg(col("ALT_BASE"), col("TEXT_SECONDARY"), col("BORDER"))
            .arg(ThemeManager::RADIUS_SM);
    for (const QString& text : {QStringLiteral("Cloud (Backend)"), QStringLiteral("Enterprise")}) {
        auto* badge = new QLabel(text, this);
        badge->setFont(ThemeManager::font_mono());
        badge->setStyleSheet(badge_style);
        badges->addWidget(badge);
    }
    badges->addStretch();
    root->addLayout(badges);
    root->addSpacing(16);
    root->addWidget(ThemeManager::make_hseparator(this));
    root->addSpacing(14);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(16);
    const QString link_style =
        QStringLiteral("QPushButton { background: transparent; border: none; padding: 0; "
                       "text-align: left; color: %1; } "
                       "QPushButton:hover { color: %2; text-decoration: underline; }")
            .arg(col("ACCENT"), col("ACCENT_HOVER"));
    // Capturing by reference works because this lambda runs only inside the constructor. The click
    // handler outlives it, so it copies the url pointer, which must point to text that lives as
    // long as the dialog, as the constants passed below do. Each call appends to footer, so call
    // order is screen order.
    const auto link = [&](const QString& text, const char* url) {
        auto* button = new QPushButton(text, this);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(ThemeManager::font_caption());
        button->setStyleSheet(link_style);
        connect(button, &QPushButton::clicked, this,
                [url] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(url))); });
        footer->addWidget(button);
        return button;
    };
    website_ = link(QStringLiteral("Website ↗"), kWebsiteUrl);
    pricing_ = link(QStringLiteral("Pricing ↗"), kPricingUrl);
    footer->addStretch();
    close_ = new QPushButton(QStringLiteral("Close"), this);
    close_->setObjectName(QStringLiteral("aboutCloseBtn"));
    close_->setFixedSize(80, 32);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setFont(ThemeManager::font_body());
    close_->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: white; border: none; "
            "border-radius: %4px; font-size: 13px; font-weight: 600; } "
            "QPushButton:hover { background: %2; } QPushButton:pressed { background: %3; }")
            .arg(col("ACCENT"), col("ACCENT_HOVER"), col("ACCENT_PRESSED"))
            .arg(ThemeManager::RADIUS_MD));
    // accept hides the dialog with the Accepted result, whereas Escape goes through reject.
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(close_);
    root->addLayout(footer);
    root->addSpacing(12);
    // The year is read when the dialog is built.
    QLabel* rights = ThemeManager::make_muted_label(
        QStringLiteral("© %1 Scrivara. All rights reserved.").arg(QDate::currentDate().year()),
        this);
    QFont rights_font = rights->font();
    rights_font.setPointSize(10);
    rights->setFont(rights_font);
    root->addWidget(rights);
}

} // namespace scrivara
