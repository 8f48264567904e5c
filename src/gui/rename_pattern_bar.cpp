/*
 * Builds a fixed-height strip holding a tag, a dot, the current naming pattern and, pushed to the
 * right by a stretch, an example rename. The constructor creates the labels and reads the theme
 * colours once, and the setters then change only label text. No copy of the pattern or example is
 * kept elsewhere, so the two getters read back what the labels show.
 */
#include "gui/rename_pattern_bar.h"

#include "gui/theme_manager.h"

#include <QHBoxLayout>
#include <QLabel>

namespace scrivara {

// With limit 24 and keep 21, a 24-character name stays whole, while a 25-character one becomes 21
// characters plus the ellipsis, 22 in all. Keep should stay below limit, or the shortened text
// could be as long as the original.
QString shorten_end(const QString& text, int limit, int keep) {
    if (text.size() <= limit)
        return text;
    return text.left(keep) + QChar(0x2026);
}

RenamePatternBar::RenamePatternBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("patternBar"));
    setFixedHeight(38);
    const auto color = [](const char* key) { return ThemeManager::color(QLatin1String(key)); };

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);
    auto* tag = new QLabel(QStringLiteral("Pattern"), this);
    tag->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: bold; letter-spacing: 0.5px; "
                                      "color: %1; background: transparent;")
                           .arg(color("ACCENT")));
    auto* dot = new QLabel(QStringLiteral("·"), this);
    dot->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(color("TEXT_TERTIARY")));
    pattern_ = new QLabel(QStringLiteral("DocumentType _ Field1 _ Field2 _ Year"), this);
    // File names and patterns may contain characters that look like markup; plain text makes the
    // label show them literally.
    pattern_->setTextFormat(Qt::PlainText);
    pattern_->setStyleSheet(QStringLiteral("font-size: 12px; color: %1; background: transparent;")
                                .arg(color("TEXT_SECONDARY")));
    example_ = new QLabel(this);
    example_->setTextFormat(Qt::PlainText);
    example_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    example_->setStyleSheet(QStringLiteral("font-size: 11px; color: %1; background: transparent;")
                                .arg(color("TEXT_TERTIARY")));
    row->addWidget(tag);
    row->addWidget(dot);
    row->addWidget(pattern_);
    row->addStretch();
    row->addWidget(example_);
}

void RenamePatternBar::set_example(const QString& original, const QString& renamed) {
    if (original.isEmpty() || renamed.isEmpty()) {
        example_->clear();
        return;
    }
    example_->setText(QStringLiteral("%1  →  %2")
                          .arg(shorten_end(original, 24, 21), shorten_end(renamed, 28, 25)));
}

void RenamePatternBar::set_pattern(const QString& pattern) {
    pattern_->setText(pattern);
}

QString RenamePatternBar::example_text() const {
    return example_->text();
}
QString RenamePatternBar::pattern_text() const {
    return pattern_->text();
}

} // namespace scrivara
