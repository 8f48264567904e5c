// Preloaded into the program by bench_window_first_paint. When the application object is
// made it watches the main window's first paint, then opens the History page through the
// window's own "History" action and notes when the history table's first paint showing rows
// has ended. Prints "probe <event> <microseconds since the epoch>" lines on standard output
// and quits the program after the last.

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace {

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void note(const char* what, long long extra = -1) {
    if (extra >= 0)
        std::printf("probe %s %lld %lld\n", what, now_us(), extra);
    else
        std::printf("probe %s %lld\n", what, now_us());
    std::fflush(stdout);
}

class HistoryProbe final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || inside_)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr)
            return false;
        if (!window_painted_ && widget->isWindow() &&
            QByteArray(widget->metaObject()->className()).endsWith("MainWindow")) {
            deliver(watched, event);
            window_painted_ = true;
            note("window-painted");
            QTimer::singleShot(0, this, [this, widget] { open_history(widget); });
            return true;
        }
        if (asked_ && !done_ && widget->parentWidget() != nullptr &&
            widget->parentWidget()->objectName() == QStringLiteral("historyTable")) {
            auto* view = qobject_cast<QAbstractItemView*>(widget->parentWidget());
            if (view == nullptr || view->model() == nullptr || view->model()->rowCount() == 0)
                return false;
            deliver(watched, event);
            done_ = true;
            note("history-painted", view->model()->rowCount());
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return true;
        }
        return false;
    }

private:
    // Paints now, from inside the filter, so the time noted after it is the paint's end.
    void deliver(QObject* watched, QEvent* event) {
        inside_ = true;
        QCoreApplication::sendEvent(watched, event);
        inside_ = false;
    }

    void open_history(QWidget* window) {
        for (QAction* action : window->findChildren<QAction*>()) {
            if (action->text() == QStringLiteral("History")) {
                asked_ = true;
                note("history-asked");
                action->trigger();
                return;
            }
        }
        std::fprintf(stderr, "probe: no History action\n");
        QCoreApplication::exit(3);
    }

    bool window_painted_ = false;
    bool asked_ = false;
    bool done_ = false;
    bool inside_ = false;
};

void install() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        return;
    note("application-made");
    auto* probe = new HistoryProbe(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(probe);
}

const bool installed = [] {
    qAddPreRoutine(install);
    return true;
}();

} // namespace
