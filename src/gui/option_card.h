#pragma once

#include <QFrame>
#include <QLayout>
#include <QList>

class QCheckBox;
class QLabel;
class QMouseEvent;

namespace scrivara {

// A clickable card holding one boolean option: a checkbox, a title and a description.
// The dynamic property "selected" mirrors the checkbox for the style sheet.
class OptionCard final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OptionCard)

public:
    OptionCard(const QString& title, const QString& description, bool checked = false,
               QWidget* parent = nullptr);

    [[nodiscard]] bool isChecked() const;
    void setChecked(bool checked);

    [[nodiscard]] QCheckBox* checkbox() const { return checkbox_; }
    [[nodiscard]] QLabel* description_label() const { return description_; }

signals:
    void toggled(bool checked);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void on_state_changed(bool checked);

    QCheckBox* checkbox_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
};

// Lays the option cards out as a grid: as many equal columns as fit at the widest card
// minimum, the cards sharing each row's width; cards that do not fit flow onto further
// rows. Hidden cards take no place.
class CardFlowLayout final : public QLayout {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CardFlowLayout)

public:
    explicit CardFlowLayout(int spacing, QWidget* parent = nullptr);
    ~CardFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    [[nodiscard]] int count() const override { return static_cast<int>(items_.size()); }
    [[nodiscard]] QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize minimumSize() const override;
    [[nodiscard]] QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

    // Columns used at a width (at least 1); rows follow from the visible cards.
    [[nodiscard]] int columns_for(int width) const;

private:
    // Places the cards in rect when apply is true; returns the height they take.
    int arrange(const QRect& rect, bool apply) const;
    [[nodiscard]] QList<QLayoutItem*> visible_items() const;
    [[nodiscard]] int cell_minimum() const;

    QList<QLayoutItem*> items_;
    int spacing_;
};

} // namespace scrivara
