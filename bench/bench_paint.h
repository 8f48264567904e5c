#pragma once

// Clocks that stop when a widget's paint event for the new state has run, not when the call
// that changed the state returns.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace bench {

// Watches one widget (for item views, their viewport). Once armed, the next paint event is
// delivered from inside the filter, so the time noted is when its painting ended.
class PaintClock final : public QObject {
public:
    explicit PaintClock(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    ~PaintClock() override {
        if (widget_)
            widget_->removeEventFilter(this);
    }
    PaintClock(const PaintClock&) = delete;
    PaintClock& operator=(const PaintClock&) = delete;

    // Runs `action` and the event loop until the widget has painted after it; the
    // milliseconds from the action's start to the end of that paint, or -1 after timeout_ms.
    // An update is asked for after the action, so a state the action left already painted
    // still ends at a paint.
    double time_to_paint(const std::function<void()>& action, int timeout_ms = 60000) {
        clock_.start();
        arm();
        if (action)
            action();
        return wait_painted(timeout_ms);
    }

    // Arms the clock and waits for the next paint, timed from `clock`'s start.
    double paint_after(const QElapsedTimer& clock, int timeout_ms = 60000) {
        clock_ = clock;
        arm();
        return wait_painted(timeout_ms);
    }

    // A paint only counts once this holds (e.g. the model has its rows).
    void set_condition(std::function<bool()> condition) { condition_ = std::move(condition); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != widget_ || event->type() != QEvent::Paint || !armed_ || inside_)
            return false;
        if (condition_ && !condition_())
            return false;
        inside_ = true;
        QCoreApplication::sendEvent(watched, event);
        inside_ = false;
        armed_ = false;
        painted_ms_ = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        if (loop_)
            loop_->quit();
        return true;
    }

private:
    void arm() {
        armed_ = true;
        painted_ms_ = -1;
    }

    double wait_painted(int timeout_ms) {
        if (widget_)
            widget_->update();
        if (armed_) {
            QEventLoop loop;
            loop_ = &loop;
            QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
            // Polls the condition too: a state may arrive without a further update request.
            QTimer poll;
            poll.setInterval(5);
            QObject::connect(&poll, &QTimer::timeout, &loop, [this] {
                if (armed_ && widget_ && (!condition_ || condition_()))
                    widget_->update();
            });
            poll.start();
            loop.exec();
            loop_ = nullptr;
        }
        armed_ = false;
        return painted_ms_;
    }

    QPointer<QWidget> widget_;
    QElapsedTimer clock_;
    std::function<bool()> condition_;
    QEventLoop* loop_ = nullptr;
    bool armed_ = false;
    bool inside_ = false;
    double painted_ms_ = -1;
};

// The longest wait between ticks of a 10 ms timer on the GUI thread, counted from start() up
// to stop(), so a stall in which no tick came counts too.
class GapClock final {
public:
    GapClock() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, &timer_,
                         [this] { max_gap_ = qMax(max_gap_, since_tick_.restart()); });
    }
    void start() {
        max_gap_ = 0;
        timer_.start();
        since_tick_.start();
    }
    // The longest gap in milliseconds.
    double stop() {
        timer_.stop();
        max_gap_ = qMax(max_gap_, since_tick_.elapsed());
        return double(max_gap_);
    }

private:
    QTimer timer_;
    QElapsedTimer since_tick_;
    qint64 max_gap_ = 0;
};

} // namespace bench
