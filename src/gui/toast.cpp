/*
 * Shows notifications as small frameless windows stacked downward from the top right corner of a
 * window or, failing that, of the primary screen. show_toast finds the rectangle, builds a Toast,
 * places it under the live ones, slides it in and appends it to a shared list. The timer, a press
 * on the card or the close button leads to _dismiss, whose fade ends in _cleanup; that takes the
 * toast off the list, moves the others up and schedules the deletion. The list and the timings are
 * statics used without a lock, so keep to the GUI thread.
 */
#include "gui/toast.h"

#include "gui/theme_manager.h"

#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace scrivara {
namespace {

constexpr int kToastMargin = 16;
constexpr int kToastGap = 8;
constexpr int kSlideOffset = 40;
constexpr int kMinWidth = 300;
constexpr int kMaxWidth = 400;

struct KindStyle {
    ToastKind kind;
    const char* text;
    QString glyph;
    QString color;
};

// Built once from the dark table, whatever theme is in force.
const std::array<KindStyle, 4>& kind_table() {
    // The first call fills the table and later calls share it. Info has to stay the last row,
    // because style_of falls back to back().
    static const std::array<KindStyle, 4> table = [] {
        const QMap<QString, QString> dark = ThemeManager::palette_colors(true);
        return std::array<KindStyle, 4>{{
            {ToastKind::Success, "success", QString::fromUtf8("\u2713"),
             dark.value(QStringLiteral("SUCCESS"))},
            {ToastKind::Error, "error", QString::fromUtf8("\u2715"),
             dark.value(QStringLiteral("ERROR"))},
            {ToastKind::Warning, "warning", QStringLiteral("!"),
             dark.value(QStringLiteral("WARNING"))},
            {ToastKind::Info, "info", QStringLiteral("i"), dark.value(QStringLiteral("ACCENT"))},
        }};
    }();
    return table;
}

const KindStyle& style_of(ToastKind kind) {
    for (const KindStyle& style : kind_table()) {
        if (style.kind == kind)
            return style;
    }
    return kind_table().back();
}

// Oldest first, which is also the stacking order from the top. The list does not own the toasts:
// an entry turns null when its toast is destroyed.
QList<QPointer<Toast>>& toast_list() {
    static QList<QPointer<Toast>> list;
    return list;
}

ToastTimings& timings() {
    static ToastTimings value;
    return value;
}

// Toasts are Qt::Tool windows themselves, so this test keeps a new toast from anchoring to an
// earlier one.
bool is_tool_window(const QWidget* widget) {
    return widget->windowType() == Qt::Tool;
}

bool can_anchor(const QWidget* widget) {
    return widget && widget->isVisible() && !is_tool_window(widget);
}

// y of a toast stacked under the toasts in `before`.
int stacked_y(int origin_y, const QList<Toast*>& before) {
    // With origin_y 66 and toasts 60 and 80 high, y goes 66, 134, 222.
    int y = origin_y;
    for (const Toast* toast : before)
        y += toast->height() + kToastGap;
    return y;
}

} // namespace

ToastKind toast_kind_from_text(QStringView kind) {
    for (const KindStyle& style : kind_table()) {
        if (kind == QLatin1String(style.text))
            return style.kind;
    }
    return ToastKind::Info;
}

QString toast_kind_text(ToastKind kind) {
    return QString::fromLatin1(style_of(kind).text);
}

QString toast_kind_glyph(ToastKind kind) {
    return style_of(kind).glyph;
}

QString toast_kind_color(ToastKind kind) {
    return style_of(kind).color;
}

ToastTimings toast_timings() {
    return timings();
}

void set_toast_timings(const ToastTimings& value) {
    timings() = value;
}

// Builds the card, fixes its size and starts the display timer; placing, showing and listing are
// left to show_toast. The window has no parent, so it is deleteLater in _cleanup that normally
// frees it.
Toast::Toast(const QString& message, const QString& subtitle, ToastKind kind, QWidget* anchor)
    : QFrame(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus),
      m_anchor(anchor), m_kind(kind) {
    setObjectName(QStringLiteral("toast"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    // The application sheet paints every widget with the window colour; the rounded card
    // needs the window itself see-through.
    setStyleSheet(QStringLiteral("#toast { background: transparent; border: none; }"));

    // The kind's colour comes from the dark table, the other three from the theme in force. They
    // are copied into the sheets once, so a later theme change leaves them as they were.
    const QString kind_color = toast_kind_color(kind);
    const QString base = ThemeManager::color(QStringLiteral("BASE"));
    const QString mid = ThemeManager::color(QStringLiteral("MID"));
    const QString secondary = ThemeManager::color(QStringLiteral("TEXT_SECONDARY"));

    auto* wrapper = new QVBoxLayout(this);
    wrapper->setContentsMargins(0, 0, 0, 0);
    wrapper->setSpacing(0);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("toastCard"));
    card->setStyleSheet(QStringLiteral("#toastCard { background-color: %1; border: 1px solid %2;"
                                       " border-left: 3px solid %3; border-radius: 10px; }")
                            .arg(base, mid, kind_color));
    wrapper->addWidget(card);

    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);

    auto* icon = new QLabel(toast_kind_glyph(kind), card);
    icon->setObjectName(QStringLiteral("toastIcon"));
    icon->setFixedSize(24, 24);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("color: #ffffff; font-weight: bold; font-size: 12px;"
                                       " background-color: %1; border-radius: 12px;")
                            .arg(kind_color));
    row->addWidget(icon);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* title = new QLabel(message, card);
    title->setObjectName(QStringLiteral("toastTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont title_font = title->font();
    title_font.setPointSize(13);
    title_font.setBold(true);
    title->setFont(title_font);
    // The application sheet sets a pixel size on every widget, which would override the
    // font's point size; repeat it here.
    title->setStyleSheet(
        QStringLiteral("font-size: 13pt; font-weight: bold; background: transparent;"));
    column->addWidget(title);
    if (!subtitle.isEmpty()) {
        auto* sub = new QLabel(subtitle, card);
        sub->setObjectName(QStringLiteral("toastSubtitle"));
        sub->setTextFormat(Qt::PlainText);
        sub->setWordWrap(true);
        sub->setStyleSheet(
            QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(secondary));
        column->addWidget(sub);
    }
    row->addLayout(column, 1);

    auto* close = new QPushButton(QString::fromUtf8("\u2715"), card);
    close->setObjectName(QStringLiteral("toastClose"));
    close->setFixedSize(20, 20);
    close->setCursor(Qt::PointingHandCursor);
    close->setFocusPolicy(Qt::NoFocus);
    // Sizes repeated in the sheet: a sheet's min and max sizes replace setFixedSize at polish.
    close->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; color: %1;"
                       " font-size: 11px; padding: 0px; min-height: 20px; max-height: 20px;"
                       " min-width: 20px; max-width: 20px; }"
                       " QPushButton:hover { color: palette(text); }")
            .arg(secondary));
    connect(close, &QPushButton::clicked, this, &Toast::_dismiss);
    row->addWidget(close, 0, Qt::AlignTop);

    setMinimumWidth(kMinWidth);
    setMaximumWidth(kMaxWidth);
    // Width first, then the height the wrapped subtitle needs at that width: adjustSize()
    // would take the height for the content's natural width, before the clamp. The sheets
    // set the fonts, so they are applied before anything is measured.
    ensurePolished();
    // A natural width of 520 becomes 400 and one of 180 becomes 300. The layout has
    // height-for-width once the wrapping subtitle is in it; without one the plain size hint is
    // enough.
    const int width = std::clamp(sizeHint().width(), kMinWidth, kMaxWidth);
    const int height = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    resize(width, std::max(height, minimumSizeHint().height()));

    m_timer.setSingleShot(true);
    // The countdown begins here, before the slide-in, so with the default values the 3500 ms of
    // display include 260 ms of sliding.
    m_timer.setInterval(timings().display_ms);
    connect(&m_timer, &QTimer::timeout, this, &Toast::_dismiss);
    m_timer.start();
}

Toast::~Toast() {
    toast_list().removeAll(QPointer<Toast>(this));
}

void Toast::mousePressEvent(QMouseEvent* event) {
    event->accept();
    _dismiss();
}

void Toast::_dismiss() {
    // The timer, a click and the close button can all arrive while the fade runs. Without this
    // guard a second fade would restart from full opacity and _cleanup would run twice.
    if (m_dismissing)
        return;
    m_dismissing = true;
    m_timer.stop();
    // The toast stays in the list until the fade ends and so keeps its slot; a new toast goes
    // below it. As a child of the toast, the animation dies with it.
    auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(timings().fade_ms);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade, &QPropertyAnimation::finished, this, &Toast::_cleanup);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void Toast::_cleanup() {
    // Removed first, so that the restacking no longer counts this toast's height and the ones
    // below close the gap.
    if (toast_list().removeAll(QPointer<Toast>(this)) > 0)
        _restack_toasts();
    hide();
    // This slot runs inside a signal of the fade, a child of the toast, so deleting at once would
    // destroy the sender while it is still emitting.
    deleteLater();
}

QList<Toast*> active_toasts() {
    QList<Toast*> result;
    for (const QPointer<Toast>& toast : toast_list()) {
        if (toast)
            result.append(toast.data());
    }
    return result;
}

// Prefers the caller's window, then the active window, then the first visible top-level window
// that is not a tool window. The caller's window is returned even when hidden; _anchor_rect then
// uses the screen.
QWidget* _resolve_anchor(QWidget* anchor) {
    if (anchor)
        return anchor->window();
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    if (QWidget* active = QApplication::activeWindow(); can_anchor(active))
        return active;
    const QWidgetList top_levels = QApplication::topLevelWidgets();
    for (QWidget* widget : top_levels) {
        if (can_anchor(widget))
            return widget;
    }
    return nullptr;
}

std::optional<QRect> _anchor_rect(QWidget* anchor) {
    const QWidget* window = _resolve_anchor(anchor);
    if (window && window->isVisible())
        return window->frameGeometry();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return std::nullopt;
}

QPoint _top_right_origin(const QRect& rect, int toast_w) {
    // For a rectangle at (100, 50) that is 1200 wide and a toast of 320, this gives x = 100 + 1200
    // - 320 - 16 = 964 and y = 66.
    return {rect.x() + rect.width() - toast_w - kToastMargin, rect.y() + kToastMargin};
}

void _restack_toasts() {
    const QList<Toast*> toasts = active_toasts();
    for (qsizetype i = 0; i < toasts.size(); ++i) {
        Toast* toast = toasts.at(i);
        // Asked for again, so toasts catch up with a window that has moved. The offset below
        // counts all earlier toasts, even those anchored to another window.
        const std::optional<QRect> rect = _anchor_rect(toast->anchor());
        if (!rect)
            continue;
        // A slide still running would carry the toast back to its old place.
        const auto animations = toast->findChildren<QPropertyAnimation*>();
        for (QPropertyAnimation* animation : animations) {
            // The fade must keep running: stopping it early would keep finished from being
            // emitted, and _cleanup would not run.
            if (animation->propertyName() == "pos")
                animation->stop();
        }
        const QPoint origin = _top_right_origin(*rect, toast->width());
        toast->move(origin.x(), stacked_y(origin.y(), toasts.mid(0, i)));
    }
}

void show_toast(const QString& message, const QString& subtitle, ToastKind kind, QWidget* parent) {
    const std::optional<QRect> rect = _anchor_rect(parent);
    if (!rect)
        return;
    // May be null when the rectangle came from the screen. Otherwise the toast is tied to this
    // window, even if another becomes active later.
    QWidget* anchor = _resolve_anchor(parent);

    auto* toast = new Toast(message, subtitle, kind, anchor);
    const QPoint origin = _top_right_origin(*rect, toast->width());
    const QPoint target(origin.x(), stacked_y(origin.y(), active_toasts()));

    // Placed before it is shown, so it never flashes at the window system's default spot.
    toast->move(target.x() + kSlideOffset, target.y());
    toast->show();
    auto* slide = new QPropertyAnimation(toast, "pos", toast);
    slide->setDuration(timings().slide_ms);
    slide->setStartValue(QPoint(target.x() + kSlideOffset, target.y()));
    slide->setEndValue(target);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide->start(QAbstractAnimation::DeleteWhenStopped);

    // Appended after the target was computed; otherwise the toast would be stacked under itself.
    toast_list().append(QPointer<Toast>(toast));
}

void show_toast(const QString& message, const QString& subtitle, QStringView kind,
                QWidget* parent) {
    show_toast(message, subtitle, toast_kind_from_text(kind), parent);
}

} // namespace scrivara
