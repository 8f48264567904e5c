#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

class QLabel;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;

namespace scrivara {

// Page ids of the navigation: "process", "history", "document_types", "tally", "settings".
using NavId = QString;

struct NavEntry {
    NavId id;
    QString glyph;
    QString label;
};
// The items in display order; with Tally enabled its entry comes before the last one.
[[nodiscard]] std::vector<NavEntry> nav_entries(bool tally_enabled);

// "☁  Cloud Mode", "⊕  Enterprise", or the mode text unchanged.
[[nodiscard]] QString mode_pill_text(const QString& mode);
// success_rate × 100 truncated toward zero.
[[nodiscard]] int success_percent(double success_rate);

// One row of the navigation: glyph, label and a count badge.
class NavItem final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NavItem)

public:
    NavItem(const NavId& nav_id, const QString& icon, const QString& label,
            QWidget* parent = nullptr);

    void set_active(bool active);
    void set_badge(int count);
    void set_collapsed(bool collapsed);

    [[nodiscard]] const NavId& nav_id() const { return id_; }
    [[nodiscard]] bool is_active() const { return active_; }
    [[nodiscard]] int badge() const { return badge_count_; }
    [[nodiscard]] QLabel* label() const { return label_; }
    [[nodiscard]] QLabel* badge_label() const { return badge_; }

signals:
    void clicked(const QString& nav_id);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    NavId id_;
    bool active_ = false;
    bool collapsed_ = false;
    int badge_count_ = 0;
    QString label_text_;
    QLabel* icon_ = nullptr;
    QLabel* label_ = nullptr;
    QLabel* badge_ = nullptr;
};

// The navigation column: product mark, page items, the last 30 days' numbers, the mode pill
// and the connection line. Collapses to a strip of glyphs with an animation.
class SidebarWidget final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SidebarWidget)

public:
    explicit SidebarWidget(QWidget* parent = nullptr, bool tally_enabled = false);

    void set_tally_enabled(bool enabled);
    void _set_active(const NavId& nav_id);
    void set_stats(long long processed, double success_rate);
    void set_mode(const QString& mode);
    void set_connection(bool online);
    void add_history_badge(int count);
    void toggle_collapse();

    [[nodiscard]] static QPalette _theme_palette();

    [[nodiscard]] bool is_collapsed() const { return collapsed_; }
    [[nodiscard]] NavItem* item(const NavId& nav_id) const;
    [[nodiscard]] QList<NavItem*> items() const;
    [[nodiscard]] QPushButton* collapse_button() const { return collapse_btn_; }
    [[nodiscard]] QLabel* mode_pill() const { return mode_pill_; }
    [[nodiscard]] QLabel* processed_value() const { return processed_value_; }
    [[nodiscard]] QLabel* success_value() const { return success_value_; }
    [[nodiscard]] QProgressBar* success_bar() const { return success_bar_; }
    [[nodiscard]] QLabel* connection_label() const { return connection_; }

signals:
    void nav_changed(const QString& nav_id);

private:
    void rebuild_items();
    void on_item_clicked(const QString& nav_id);

    bool collapsed_ = false;
    bool tally_enabled_ = false;
    std::vector<std::pair<NavId, NavItem*>> nav_items_;
    QVBoxLayout* nav_box_ = nullptr;
    QPushButton* collapse_btn_ = nullptr;
    QList<QWidget*> hide_when_collapsed_;
    QLabel* mode_pill_ = nullptr;
    QLabel* processed_value_ = nullptr;
    QLabel* success_value_ = nullptr;
    QProgressBar* success_bar_ = nullptr;
    QLabel* connection_ = nullptr;
    QList<QPointer<QPropertyAnimation>> animations_;
};

} // namespace scrivara
