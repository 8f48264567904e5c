#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace scrivara {

// Runs `work` on a thread of its own and hands its value to `done` on the GUI thread, unless
// context (a GUI-thread object) is gone by then. `work` must not throw: catch inside it and answer
// with a value. The thread is unparented and deletes itself once finished, so its owner may go at
// any time.
template <typename T>
QThread* run_in_background(QObject* context, std::function<T()> work, std::function<void(T)> done) {
    QPointer<QObject> guard(context);
    QThread* thread = QThread::create([work = std::move(work), done = std::move(done), guard]() {
        std::optional<T> value;
        try {
            value.emplace(work());
        } catch (...) {
            return; // work answers its failures itself; this only keeps the thread alive
        }
        // Posted to the application object, which outlives every context; the guard is read on
        // the GUI thread, where contexts are deleted, so it cannot go between test and call.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done, value = std::move(*value), guard]() mutable {
                if (guard)
                    done(std::move(value));
            },
            Qt::QueuedConnection);
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return thread;
}

} // namespace scrivara
