#pragma once

#include <QFrame>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>

#include <optional>

class QLabel;
class QMouseEvent;
class QPushButton;

namespace scrivara {

// What picks a toast's glyph and colour. Texts outside the four read as Info.
enum class ToastKind { Success, Error, Warning, Info };

[[nodiscard]] ToastKind toast_kind_from_text(QStringView kind);
[[nodiscard]] QString toast_kind_text(ToastKind kind);
// The glyph of a kind and its colour text. The colours are the dark theme's values in
// every theme: the kind table is fixed when the toast service loads, before the theme
// follows the desktop.
[[nodiscard]] QString toast_kind_glyph(ToastKind kind);
[[nodiscard]] QString toast_kind_color(ToastKind kind);

// Durations of a toast's life, in milliseconds. Tests shorten them.
struct ToastTimings {
    int display_ms = 3500;
    int slide_ms = 260;
    int fade_ms = 220;
};
[[nodiscard]] ToastTimings toast_timings();
void set_toast_timings(const ToastTimings& timings);

// Shows a transient notification near the top right corner of the active application
// window (or of `parent`'s window), below the toasts already on screen. GUI thread only.
// Without a window and without a screen nothing is shown.
void show_toast(const QString& message, const QString& subtitle = {},
                ToastKind kind = ToastKind::Info, QWidget* parent = nullptr);
void show_toast(const QString& message, const QString& subtitle, QStringView kind,
                QWidget* parent = nullptr);

// A frameless, always-on-top tool window that never takes focus. Made only by show_toast;
// deletes itself after its fade-out.
class Toast final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Toast)

public:
    Toast(const QString& message, const QString& subtitle, ToastKind kind, QWidget* anchor);
    ~Toast() override;

    [[nodiscard]] QWidget* anchor() const { return m_anchor; }
    [[nodiscard]] ToastKind kind() const { return m_kind; }
    [[nodiscard]] bool is_dismissing() const { return m_dismissing; }

    // Starts the fade-out; the toast is removed when it ends. Repeated calls do nothing.
    void _dismiss();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _cleanup();

    QPointer<QWidget> m_anchor;
    ToastKind m_kind;
    QTimer m_timer;
    bool m_dismissing = false;
};

// The toasts on screen, oldest first (for the window and for tests).
[[nodiscard]] QList<Toast*> active_toasts();

// Placement steps of show_toast, exposed for tests.
[[nodiscard]] QWidget* _resolve_anchor(QWidget* anchor);
[[nodiscard]] std::optional<QRect> _anchor_rect(QWidget* anchor);
[[nodiscard]] QPoint _top_right_origin(const QRect& rect, int toast_w);
void _restack_toasts();

} // namespace scrivara
