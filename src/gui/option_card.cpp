/*
 * Builds a framed card around a checkbox and keeps the card's "selected" property in step with it.
 * The checkbox holds the state: a left click on the frame and setChecked() both go through it, and
 * its toggled signal leads to one handler that restyles the card and passes the change on. A call
 * that leaves the value as it was therefore emits nothing.
 */
#include "gui/option_card.h"

#include "gui/theme_manager.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

namespace scrivara {

OptionCard::OptionCard(const QString& title, const QString& description, bool checked,
                       QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("optionCard"));
    setCursor(Qt::PointingHandCursor);
    setMinimumWidth(160);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    checkbox_ = new QCheckBox(this);
    // Set before listening, so building a card reports nothing.
    checkbox_->setChecked(checked);
    title_ = new QLabel(title, this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(ThemeManager::font_small_bold());
    top->addWidget(checkbox_);
    top->addWidget(title_, 1);
    layout->addLayout(top);
    description_ = new QLabel(description, this);
    description_->setTextFormat(Qt::PlainText);
    description_->setObjectName(QStringLiteral("mutedLabel"));
    description_->setWordWrap(true);
    layout->addWidget(description_);

    // Set by hand, because the handler connected below never sees the initial value.
    setProperty("selected", checked);
    connect(checkbox_, &QCheckBox::toggled, this, &OptionCard::on_state_changed);
}

bool OptionCard::isChecked() const {
    return checkbox_->isChecked();
}

void OptionCard::setChecked(bool checked) {
    checkbox_->setChecked(checked);
}

void OptionCard::on_state_changed(bool checked) {
    setProperty("selected", checked);
    // Qt does not re-evaluate style sheet rules when a dynamic property changes; this pair makes
    // it do so.
    style()->unpolish(this);
    style()->polish(this);
    emit toggled(checked);
}

void OptionCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        checkbox_->toggle();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

} // namespace scrivara
