#pragma once

#include <QWidget>

#include <utility>
#include <vector>

namespace scrivara {

// The rows of the shortcut sheet: (keys, description). A fixed table; it binds no keys.
[[nodiscard]] const std::vector<std::pair<QString, QString>>& shortcut_rows();

// A sheet over its parent listing the keyboard shortcuts; hidden at creation.
class ShortcutsOverlay final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ShortcutsOverlay)

public:
    explicit ShortcutsOverlay(QWidget* parent);
    void toggle();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit_to_parent();
};

} // namespace scrivara
