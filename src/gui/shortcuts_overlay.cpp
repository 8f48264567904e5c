/*
 * Lays a translucent sheet over its parent widget with a centred card that lists the keyboard
 * shortcuts. The constructor builds the card once from shortcut_rows() and leaves the sheet
 * hidden; toggle() then shows or hides that same widget. Showing it copies the parent's rectangle,
 * lifts the sheet above its siblings and gives it the focus, so that Esc and ? arrive here as key
 * events. A mouse press or either of those keys hides it again.
 */
#include "gui/shortcuts_overlay.h"

#include "gui/theme_manager.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace scrivara {

const std::vector<std::pair<QString, QString>>& shortcut_rows() {
    static const std::vector<std::pair<QString, QString>> rows{
        {QStringLiteral("⌘K"), QStringLiteral("Command palette")},
        {QStringLiteral("⌘O"), QStringLiteral("Open files")},
        {QStringLiteral("⌘↵"), QStringLiteral("Start processing")},
        {QStringLiteral("⌘,"), QStringLiteral("Settings")},
        {QStringLiteral("⌘P"), QStringLiteral("Processed history")},
        {QStringLiteral("⌘D"), QStringLiteral("Edit document types")},
        {QStringLiteral("?"), QStringLiteral("Show / hide shortcuts")},
        {QStringLiteral("Esc"), QStringLiteral("Close overlays")},
    };
    return rows;
}

ShortcutsOverlay::ShortcutsOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);

    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("shortcutOverlay"));
    card->setFixedWidth(340);
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(40);
    shadow->setColor(QColor(0, 0, 0, 120));
    shadow->setOffset(0, 8);
    card->setGraphicsEffect(shadow);
    outer->addWidget(card, 0, Qt::AlignCenter);

    auto* box = new QVBoxLayout(card);
    box->setContentsMargins(24, 20, 24, 20);
    box->setSpacing(14);
    auto* title = new QLabel(QStringLiteral("Keyboard Shortcuts"), card);
    title->setFont(ThemeManager::font_section_header());
    box->addWidget(title);
    auto* line = new QFrame(card);
    line->setObjectName(QStringLiteral("hSeparator"));
    line->setFrameShape(QFrame::HLine);
    box->addWidget(line);
    box->addSpacing(4);
    // Theme and palette colours are read here once and baked into the style strings, so the card
    // keeps the colours that were current when it was built.
    const QString key_style =
        QStringLiteral("color: %1; font-size: 12px; font-weight: bold; background: %2; "
                       "border: 1px solid %3; border-radius: 4px; padding: 2px 6px;")
            .arg(ThemeManager::color(QStringLiteral("ACCENT")),
                 palette().color(QPalette::AlternateBase).name(),
                 palette().color(QPalette::Mid).name());
    const QString text_style =
        QStringLiteral("color: %1; font-size: 13px; background: transparent;")
            .arg(ThemeManager::color(QStringLiteral("TEXT_SECONDARY")));
    for (const auto& [keys, description] : shortcut_rows()) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        auto* k = new QLabel(keys, card);
        k->setFixedWidth(60);
        k->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        k->setStyleSheet(key_style);
        auto* d = new QLabel(description, card);
        d->setStyleSheet(text_style);
        row->addWidget(k);
        row->addWidget(d, 1);
        box->addLayout(row);
    }
    box->addSpacing(4);
    auto* hint = new QLabel(QStringLiteral("Press ? or Esc to close"), card);
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;")
                            .arg(ThemeManager::color(QStringLiteral("TEXT_TERTIARY"))));
    box->addWidget(hint);
    hide();
}

// A child's geometry is expressed in its parent's coordinates, so the parent's rect(), which
// starts at 0,0, covers it exactly. Without a parent the geometry stays as it is.
void ShortcutsOverlay::fit_to_parent() {
    if (parentWidget())
        setGeometry(parentWidget()->rect());
}

void ShortcutsOverlay::toggle() {
    if (isVisible()) {
        hide();
        return;
    }
    // The parent may have been resized while the sheet was hidden, so the fit is renewed at each
    // showing. Without raise() siblings stacked higher would cover the sheet, and without the
    // focus keyPressEvent would not see the closing keys.
    fit_to_parent();
    raise();
    show();
    setFocus();
}

// Presses on the card close the sheet too: QFrame and plain-text QLabel leave mouse presses
// unhandled, and Qt passes those on to the parent widget.
void ShortcutsOverlay::mousePressEvent(QMouseEvent*) {
    hide();
}

void ShortcutsOverlay::keyPressEvent(QKeyEvent* event) {
    // The question mark is matched by the text typed, because the key and modifiers that produce
    // it differ between keyboard layouts. Other keys go to the base class, which leaves them to
    // the parent.
    if (event->key() == Qt::Key_Escape || event->text() == QLatin1String("?")) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

// fit_to_parent() changes the size and so can trigger another resize event. By then both sizes
// agree and the test fails, which ends the recursion after one round.
void ShortcutsOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Refit only when the sheet's own size changed away from the parent's.
    if (parentWidget() && size() != parentWidget()->size())
        fit_to_parent();
}

} // namespace scrivara
