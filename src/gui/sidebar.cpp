#include "gui/sidebar.h"

#include "gui/theme_manager.h"
#include "utils/paths.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace scrivara {
namespace {

QString c(const char* key) {
    return ThemeManager::color(QLatin1String(key));
}

// Qt style sheets evaluate property selectors when a widget is polished, not when the property
// changes. Without this round trip a rule that depends on "active" would keep its old look.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// A line one pixel high that stretches across the column; its object name lets the application's
// style sheet colour it.
class Divider final : public QFrame {
public:
    explicit Divider(QWidget* parent) : QFrame(parent) {
        setObjectName(QStringLiteral("sidebarDivider"));
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
};

} // namespace

std::vector<NavEntry> nav_entries(bool tally_enabled) {
    std::vector<NavEntry> entries{
        {QStringLiteral("process"), QStringLiteral("◈"), QStringLiteral("Process")},
        {QStringLiteral("history"), QStringLiteral("⊡"), QStringLiteral("History")},
        {QStringLiteral("document_types"), QStringLiteral("▤"), QStringLiteral("Document Types")},
        {QStringLiteral("settings"), QStringLiteral("⛭"), QStringLiteral("Settings")},
    };
    // end() - 1 points at the settings entry, so Tally is inserted at index 3 and settings moves
    // to index 4. This relies on settings staying last in the list above.
    if (tally_enabled)
        entries.insert(entries.end() - 1,
                       {QStringLiteral("tally"), QStringLiteral("⍇"), QStringLiteral("Tally")});
    return entries;
}

QString mode_pill_text(const QString& mode) {
    if (mode == QLatin1String("cloud"))
        return QStringLiteral("☁  Cloud Mode");
    if (mode == QLatin1String("enterprise"))
        return QStringLiteral("⊕  Enterprise");
    return mode;
}

// Expects a fraction from 0 to 1. Truncation means 0.999 gives 99, so a nearly perfect rate is not
// shown as 100.
int success_percent(double success_rate) {
    return static_cast<int>(success_rate * 100.0);
}

// ---- NavItem ----

NavItem::NavItem(const NavId& nav_id, const QString& icon, const QString& label, QWidget* parent)
    : QFrame(parent), id_(nav_id), label_text_(label) {
    setObjectName(QStringLiteral("navItem"));
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(36);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(10);
    icon_ = new QLabel(icon, this);
    icon_->setObjectName(QStringLiteral("navIcon"));
    icon_->setFixedWidth(20);
    icon_->setAlignment(Qt::AlignCenter);
    label_ = new QLabel(label, this);
    label_->setObjectName(QStringLiteral("navLabel"));
    badge_ = new QLabel(this);
    badge_->setFixedSize(20, 20);
    badge_->setAlignment(Qt::AlignCenter);
    // The radius is half of the fixed 20 pixel side, which makes the badge a circle. A change to
    // one needs the other.
    badge_->setStyleSheet(QStringLiteral("background: %1; color: white; font-size: 10px; "
                                         "font-weight: bold; border-radius: 10px;")
                              .arg(c("ACCENT")));
    badge_->hide();
    row->addWidget(icon_);
    row->addWidget(label_, 1);
    row->addWidget(badge_);
    // Must come after the labels exist, because set_active() restyles icon_ and label_ as well as
    // the item itself.
    set_active(false);
}

// Applies the state in two ways: as a dynamic property that outside style sheets can select on,
// and as inline styles set here. The stored flag also tells the hover handlers to leave an active
// item's background alone.
void NavItem::set_active(bool active) {
    active_ = active;
    for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(icon_),
                       static_cast<QWidget*>(label_)}) {
        w->setProperty("active", active);
        repolish(w);
    }
    if (active) {
        // The #navItem selector confines the background to the row itself; a bare declaration
        // would cascade to the glyph, label and badge.
        setStyleSheet(QStringLiteral("#navItem { background: %1; border-radius: 8px; }")
                          .arg(c("SIDEBAR_ACTIVE")));
        label_->setStyleSheet(
            QStringLiteral("color: %1; font-weight: bold; background: transparent;")
                .arg(c("SIDEBAR_TEXT")));
        icon_->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; background: transparent;")
                                 .arg(c("ACCENT")));
    } else {
        // An empty sheet removes the active background and also any hover background left by
        // enterEvent().
        setStyleSheet(QString());
        label_->setStyleSheet(
            QStringLiteral("color: %1; background: transparent;").arg(c("SIDEBAR_TEXT_MUTED")));
        icon_->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; background: transparent;")
                                 .arg(c("SIDEBAR_TEXT_MUTED")));
    }
}

// The count is stored even when the badge can't be shown. A call with 3 on a collapsed item stays
// invisible, and set_collapsed(false) later reveals the 3. Zero or a negative count clears the
// text and hides the badge.
void NavItem::set_badge(int count) {
    badge_count_ = count;
    badge_->setText(count > 0 ? QString::number(count) : QString());
    badge_->setVisible(count > 0 && !collapsed_);
}

// With the label hidden only the glyph remains, so the label text moves into the tooltip. On
// expanding, the badge returns only if its stored count is above zero.
void NavItem::set_collapsed(bool collapsed) {
    collapsed_ = collapsed;
    label_->setVisible(!collapsed);
    badge_->setVisible(!collapsed && badge_count_ > 0);
    setToolTip(collapsed ? label_text_ : QString());
}

// Navigation happens on the press, not on the release. Accepting the event keeps it from
// travelling on to the sidebar; other buttons get the default handling.
void NavItem::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked(id_);
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

// Hover uses the same inline sheet as the active state, so an active item is skipped in both
// handlers. If the pointer enters, clicks and leaves, the item has become active in between and
// leaveEvent() keeps its highlight.
void NavItem::enterEvent(QEnterEvent* event) {
    if (!active_)
        setStyleSheet(QStringLiteral("#navItem { background: %1; border-radius: 8px; }")
                          .arg(c("SIDEBAR_HOVER")));
    QFrame::enterEvent(event);
}

void NavItem::leaveEvent(QEvent* event) {
    if (!active_)
        setStyleSheet(QString());
    QFrame::leaveEvent(event);
}

// ---- SidebarWidget ----

QPalette SidebarWidget::_theme_palette() {
    // Maps the sidebar's theme colours onto palette roles. Child widgets inherit the palette set
    // on the column, so controls without their own style sheet match it as well.
    QPalette p;
    const auto set = [&p](std::initializer_list<QPalette::ColorRole> roles, const QString& color) {
        for (const QPalette::ColorRole role : roles)
            p.setColor(role, QColor(color));
    };
    set({QPalette::Window, QPalette::Button}, c("SIDEBAR_BG"));
    set({QPalette::Base}, c("SIDEBAR_ACTIVE"));
    set({QPalette::AlternateBase, QPalette::Midlight}, c("SIDEBAR_HOVER"));
    set({QPalette::ButtonText, QPalette::Text, QPalette::WindowText, QPalette::HighlightedText},
        c("SIDEBAR_TEXT"));
    set({QPalette::PlaceholderText}, c("SIDEBAR_TEXT_MUTED"));
    set({QPalette::Mid}, c("SIDEBAR_BORDER"));
    set({QPalette::Shadow}, QStringLiteral("#08090F"));
    set({QPalette::Highlight}, c("ACCENT"));
    return p;
}

SidebarWidget::SidebarWidget(QWidget* parent, bool tally_enabled)
    : QFrame(parent), tally_enabled_(tally_enabled) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(ThemeManager::SIDEBAR_WIDTH);
    setPalette(_theme_palette());
    setAutoFillBackground(true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(10, 20, 10, 16);
    root->setSpacing(0);

    auto* brand = new QHBoxLayout;
    brand->setContentsMargins(6, 0, 0, 0);
    brand->setSpacing(0);
    auto* mark = new QLabel(this);
    mark->setFixedSize(28, 28);
    const QPixmap icon(get_resource_path(QStringLiteral("sidebar_icon.png")));
    if (!icon.isNull())
        mark->setPixmap(icon.scaled(28, 28, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    auto* name = new QLabel(QStringLiteral("crivara"), this);
    name->setObjectName(QStringLiteral("sidebarAppName"));
    name->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    name->setFixedHeight(28);
    collapse_btn_ = new QPushButton(QStringLiteral("◀"), this);
    collapse_btn_->setObjectName(QStringLiteral("collapseBtn"));
    collapse_btn_->setFixedSize(22, 22);
    collapse_btn_->setToolTip(QStringLiteral("Collapse sidebar"));
    brand->addWidget(mark);
    brand->addWidget(name);
    brand->addStretch();
    brand->addWidget(collapse_btn_);
    root->addLayout(brand);

    root->addSpacing(24);
    auto* navigate = new QLabel(QStringLiteral("NAVIGATE"), this);
    navigate->setObjectName(QStringLiteral("sidebarSectionLabel"));
    navigate->setContentsMargins(6, 0, 0, 0);
    root->addWidget(navigate);
    root->addSpacing(6);
    nav_box_ = new QVBoxLayout;
    nav_box_->setContentsMargins(0, 0, 0, 0);
    nav_box_->setSpacing(2);
    root->addLayout(nav_box_);

    root->addSpacing(20);
    auto* stats = new QWidget(this);
    stats->setObjectName(QStringLiteral("sidebarStats"));
    auto* stats_box = new QVBoxLayout(stats);
    stats_box->setContentsMargins(0, 0, 0, 0);
    stats_box->setSpacing(0);
    stats_box->addWidget(new Divider(stats));
    stats_box->addSpacing(16);
    auto* month = new QLabel(QStringLiteral("THIS MONTH"), stats);
    month->setObjectName(QStringLiteral("sidebarSectionLabel"));
    month->setContentsMargins(6, 0, 0, 0);
    stats_box->addWidget(month);
    stats_box->addSpacing(10);
    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(4, 0, 4, 0);
    const auto column = [&](const QString& value, const QString& caption) {
        auto* box = new QVBoxLayout;
        box->setContentsMargins(4, 0, 4, 0);
        box->setSpacing(1);
        auto* v = new QLabel(value, stats);
        v->setObjectName(QStringLiteral("sidebarStatValue"));
        auto* l = new QLabel(caption, stats);
        l->setObjectName(QStringLiteral("sidebarStatLabel"));
        box->addWidget(v);
        box->addWidget(l);
        columns->addLayout(box);
        return v;
    };
    processed_value_ = column(QStringLiteral("0"), QStringLiteral("Processed"));
    success_value_ = column(QStringLiteral("—"), QStringLiteral("Success"));
    stats_box->addLayout(columns);
    stats_box->addSpacing(10);
    success_bar_ = new QProgressBar(stats);
    success_bar_->setRange(0, 100);
    success_bar_->setValue(0);
    success_bar_->setTextVisible(false);
    success_bar_->setFixedHeight(4);
    success_bar_->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; border-radius: 2px; background: %1; "
                       "min-height: 4px; max-height: 4px; } "
                       "QProgressBar::chunk { border-radius: 2px; background: %2; }")
            .arg(c("SIDEBAR_BORDER"), c("SUCCESS")));
    stats_box->addWidget(success_bar_);
    stats_box->addSpacing(16);
    stats_box->addWidget(new Divider(stats));
    root->addWidget(stats);
    root->addStretch();

    mode_pill_ = new QLabel(QStringLiteral("Cloud Mode"), this);
    mode_pill_->setObjectName(QStringLiteral("modePill"));
    mode_pill_->setAlignment(Qt::AlignCenter);
    root->addWidget(mode_pill_, 0, Qt::AlignHCenter);
    root->addSpacing(6);
    auto* connection_row = new QHBoxLayout;
    connection_row->setContentsMargins(4, 0, 4, 0);
    connection_ = new QLabel(this);
    connection_row->addWidget(connection_);
    connection_row->addStretch();
    root->addLayout(connection_row);
    set_connection(true);

    hide_when_collapsed_ = {name, stats, connection_, navigate, mode_pill_};
    connect(collapse_btn_, &QPushButton::clicked, this, &SidebarWidget::toggle_collapse);
    rebuild_items();
    _set_active(QStringLiteral("process"));
}

// Replaces the whole item list to match tally_enabled_. New items take over the current collapsed
// state, so a rebuild in the narrow strip doesn't bring the labels back.
void SidebarWidget::rebuild_items() {
    for (auto& [id, item] : nav_items_) {
        nav_box_->removeWidget(item);
        // deleteLater() keeps the old item alive until control returns to the event loop, so a
        // rebuild reached from that item's own clicked signal does not destroy it while its
        // handler is still running.
        item->deleteLater();
    }
    nav_items_.clear();
    for (const NavEntry& entry : nav_entries(tally_enabled_)) {
        auto* item = new NavItem(entry.id, entry.glyph, entry.label, this);
        connect(item, &NavItem::clicked, this, &SidebarWidget::on_item_clicked);
        item->set_collapsed(collapsed_);
        nav_box_->addWidget(item);
        nav_items_.emplace_back(entry.id, item);
    }
}

// An unchanged flag returns early, which leaves the existing items with their highlight and badge
// untouched.
void SidebarWidget::set_tally_enabled(bool enabled) {
    if (enabled == tally_enabled_)
        return;
    tally_enabled_ = enabled;
    rebuild_items();
}

// The highlight and the badge are updated before nav_changed goes out, so receivers find the
// sidebar already in its new state. Calling _set_active() directly moves the highlight without
// emitting anything.
void SidebarWidget::on_item_clicked(const QString& nav_id) {
    _set_active(nav_id);
    if (nav_id == QLatin1String("history")) {
        if (NavItem* history = item(nav_id))
            history->set_badge(0);
    }
    emit nav_changed(nav_id);
}

// Visits each item, so the previous highlight is cleared in the same pass. An id with no item,
// such as "tally" while Tally is off, leaves no item active.
void SidebarWidget::_set_active(const NavId& nav_id) {
    for (auto& [id, item] : nav_items_)
        item->set_active(id == nav_id);
}

// Returns null when no item has the id; callers have to test for it. The pointer is good only
// until the next rebuild_items().
NavItem* SidebarWidget::item(const NavId& nav_id) const {
    for (const auto& [id, item] : nav_items_) {
        if (id == nav_id)
            return item;
    }
    return nullptr;
}

QList<NavItem*> SidebarWidget::items() const {
    QList<NavItem*> list;
    for (const auto& [id, item] : nav_items_)
        list << item;
    return list;
}

// The percentage is computed once so that text and bar agree: a rate of 0.875 becomes 87.5, is cut
// to 87, and appears as "87%" with the bar at 87.
void SidebarWidget::set_stats(long long processed, double success_rate) {
    const int pct = success_percent(success_rate);
    processed_value_->setText(QString::number(processed));
    success_value_->setText(QStringLiteral("%1%").arg(pct));
    success_bar_->setValue(pct);
}

void SidebarWidget::set_mode(const QString& mode) {
    mode_pill_->setText(mode_pill_text(mode));
}

void SidebarWidget::set_connection(bool online) {
    connection_->setText(online ? QStringLiteral("● Online") : QStringLiteral("● Offline"));
    connection_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; background: transparent;")
            .arg(online ? c("SUCCESS") : c("ERROR")));
}

// The count replaces the badge's earlier value and is not summed with it, so pass the total to be
// shown.
void SidebarWidget::add_history_badge(int count) {
    if (NavItem* history = item(QStringLiteral("history")))
        history->set_badge(count);
}

void SidebarWidget::toggle_collapse() {
    collapsed_ = !collapsed_;
    const int target =
        collapsed_ ? ThemeManager::SIDEBAR_WIDTH_COLLAPSED : ThemeManager::SIDEBAR_WIDTH;
    collapse_btn_->setText(collapsed_ ? QStringLiteral("▶") : QStringLiteral("◀"));
    collapse_btn_->setToolTip(collapsed_ ? QStringLiteral("Expand sidebar")
                                         : QStringLiteral("Collapse sidebar"));
    // A toggle during an animation starts from the width reached.
    for (const QPointer<QPropertyAnimation>& running : std::as_const(animations_)) {
        // Finished animations delete themselves, which turns their QPointer null, hence the test.
        // Stopping a running one also schedules its deletion.
        if (running)
            running->stop();
    }
    animations_.clear();
    // Read after the old animations have stopped and before new ones start, so the movement
    // continues without a jump when the direction reverses midway.
    const int from = width();
    // A fixed width means that minimum and maximum are equal, so both are animated with the same
    // values. Moving just one would let the other bound hold the column at its old width.
    for (const char* property : {"minimumWidth", "maximumWidth"}) {
        auto* animation = new QPropertyAnimation(this, property, this);
        animation->setDuration(200);
        animation->setStartValue(from);
        animation->setEndValue(target);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animations_ << animation;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // Visibility switches at once, not when the 200 ms animation ends, so wide contents don't get
    // squeezed while the column shrinks.
    for (QWidget* widget : hide_when_collapsed_)
        widget->setVisible(!collapsed_);
    for (auto& [id, item] : nav_items_)
        item->set_collapsed(collapsed_);
}

} // namespace scrivara
