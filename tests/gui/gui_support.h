#pragma once

// Helpers the window suites share: dialogs answered without blocking, a heartbeat that
// measures how long the GUI thread went without running its timers, synthetic drops.

#include "gui/dialog_service.h"

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <deque>
#include <memory>

namespace scrivara::test_support {

// Records every box and answers questions and file dialogs from queues.
class ScriptedDialogs final : public DialogService {
public:
    struct Shown {
        Icon icon;
        QString title;
        QString text;
    };

    void message(QWidget*, Icon icon, const QString& title, const QString& text) override {
        shown.push_back({icon, title, text});
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text,
                    bool default_yes) override {
        shown.push_back({Icon::Question, title, text});
        if (answers.empty())
            return default_yes;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    QStringList open_files(QWidget*, const QString& title, const QString& directory,
                           const QString&) override {
        shown.push_back({Icon::Question, title, directory});
        if (file_answers.empty())
            return {};
        QStringList files = file_answers.front();
        file_answers.pop_front();
        return files;
    }

    QString choose_directory(QWidget*, const QString& title, const QString& directory) override {
        shown.push_back({Icon::Question, title, directory});
        if (directory_answers.empty())
            return {};
        QString folder = directory_answers.front();
        directory_answers.pop_front();
        return folder;
    }

    [[nodiscard]] QStringList titles() const {
        QStringList list;
        for (const Shown& s : shown)
            list << s.title;
        return list;
    }

    std::vector<Shown> shown;
    std::deque<bool> answers;
    std::deque<QStringList> file_answers;
    std::deque<QString> directory_answers;
};

inline std::shared_ptr<ScriptedDialogs> install_scripted_dialogs() {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    set_dialog_service(dialogs);
    return dialogs;
}

// A 10 ms timer on the GUI thread; max_gap_ms is the longest time between two ticks.
class Heartbeat final {
public:
    Heartbeat() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            if (clock_.isValid())
                max_gap_ = qMax(max_gap_, clock_.restart());
            else
                clock_.start();
        });
        timer_.start();
    }
    [[nodiscard]] qint64 max_gap_ms() const { return max_gap_; }
    void reset() {
        max_gap_ = 0;
        clock_.invalidate();
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 max_gap_ = 0;
};

// Sends a drag-enter and a drop of the paths (as file URLs) to the widget.
inline void drop_paths(QWidget* target, const QStringList& paths) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << (p.startsWith(QLatin1String("http")) ? QUrl(p) : QUrl::fromLocalFile(p));
    mime->setUrls(urls);
    const QPoint pos = target->rect().center();
    QDragEnterEvent enter(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(pos), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    delete mime;
}

} // namespace scrivara::test_support
