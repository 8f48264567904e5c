/*
 * Builds clickable option cards and the grid that arranges them. In a card the checkbox holds the
 * state: a click on the card or a call to setChecked goes through it, and its toggled signal then
 * restyles the card and is passed on to listeners. In the grid, measuring and placing share one
 * calculation, arrange, which moves the cards only when told to, so the height promised for a
 * width is also the height used.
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
    // At the card's minimum width a long title takes a second line instead of being cut.
    title_->setWordWrap(true);
    top->addWidget(checkbox_);
    top->addWidget(title_, 1);
    layout->addLayout(top);
    description_ = new QLabel(description, this);
    description_->setTextFormat(Qt::PlainText);
    description_->setObjectName(QStringLiteral("mutedLabel"));
    description_->setWordWrap(true);
    layout->addWidget(description_);

    setProperty("selected", checked);
    connect(checkbox_, &QCheckBox::toggled, this, &OptionCard::on_state_changed);
}

bool OptionCard::isChecked() const {
    return checkbox_->isChecked();
}

void OptionCard::setChecked(bool checked) {
    checkbox_->setChecked(checked);
}

// Runs for a click and for setChecked alike, but only when the value really changes. Qt does not
// reapply a style sheet when a dynamic property changes, so the card is unpolished and polished
// again before listeners hear of it.
void OptionCard::on_state_changed(bool checked) {
    setProperty("selected", checked);
    style()->unpolish(this);
    style()->polish(this);
    emit toggled(checked);
}

// Takes the left clicks that the checkbox has not handled itself; toggling the checkbox here leads
// on to on_state_changed.
void OptionCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        checkbox_->toggle();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

// ---- CardFlowLayout ----

CardFlowLayout::CardFlowLayout(int spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items but not the widgets in them, which belong to their parent widget.
CardFlowLayout::~CardFlowLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void CardFlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

QLayoutItem* CardFlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* CardFlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size())
        return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

QList<QLayoutItem*> CardFlowLayout::visible_items() const {
    QList<QLayoutItem*> visible;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty())
            visible.append(item);
    return visible;
}

int CardFlowLayout::cell_minimum() const {
    int width = 0;
    for (QLayoutItem* item : visible_items())
        width = qMax(width, item->minimumSize().width());
    return width;
}

// With a spacing of 12, no margins, five cards of minimum 160 and a width of 500, (500 + 12) /
// (160 + 12) gives 2 columns. One spacing is added to the width because the last column has none
// after it.
int CardFlowLayout::columns_for(int width) const {
    const auto cards = static_cast<int>(visible_items().size());
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right();
    const int cell = qMax(1, cell_minimum());
    const int fit = (inner + spacing_) / (cell + spacing_);
    return qMax(1, qMin(cards, fit));
}

int CardFlowLayout::arrange(const QRect& rect, bool apply) const {
    const QList<QLayoutItem*> cards = visible_items();
    const QMargins m = contentsMargins();
    if (cards.isEmpty())
        return m.top() + m.bottom();
    const QRect area = rect.marginsRemoved(m);
    const int columns = columns_for(rect.width());
    // Shares out the leftover width: at 500 with 2 columns and spacing 12 each cell gets (500 -
    // 12) / 2 = 244, and never less than the widest minimum.
    const int cell = qMax(cell_minimum(), (area.width() - (columns - 1) * spacing_) / columns);
    int y = area.top();
    for (qsizetype first = 0; first < cards.size(); first += columns) {
        const qsizetype last = qMin(cards.size(), first + columns);
        int row_height = 0;
        for (qsizetype i = first; i < last; ++i) {
            QLayoutItem* item = cards.at(i);
            const int height = item->hasHeightForWidth() ? item->heightForWidth(cell)
                                                         : item->sizeHint().height();
            row_height = qMax(row_height, qMax(height, item->minimumSize().height()));
        }
        if (apply) {
            int x = area.left();
            for (qsizetype i = first; i < last; ++i) {
                cards.at(i)->setGeometry(QRect(x, y, cell, row_height));
                x += cell + spacing_;
            }
        }
        y += row_height + spacing_;
    }
    // Takes off the spacing added after the last row: two rows of 60 with spacing 12 bring y to
    // 144 and give 132.
    return y - spacing_ - area.top() + m.top() + m.bottom();
}

int CardFlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

// One card's size: the height at a given width comes from heightForWidth, as layouts ask it.
QSize CardFlowLayout::minimumSize() const {
    const QMargins m = contentsMargins();
    int height = 0;
    for (QLayoutItem* item : visible_items())
        height = qMax(height, item->minimumSize().height());
    return {cell_minimum() + m.left() + m.right(), height + m.top() + m.bottom()};
}

// Asks for one row with the cards side by side: five cards of 160 with spacing 12 give a width of
// 848.
QSize CardFlowLayout::sizeHint() const {
    const auto cards = static_cast<int>(visible_items().size());
    const QMargins m = contentsMargins();
    const int width = cards * cell_minimum() + qMax(0, cards - 1) * spacing_ + m.left() + m.right();
    return {width, heightForWidth(width)};
}

void CardFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

} // namespace scrivara
