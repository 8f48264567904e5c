#pragma once

#include <QFrame>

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

} // namespace scrivara
