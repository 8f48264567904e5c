#pragma once

// Helpers the window suites share: dialogs answered without blocking, a heartbeat that
// measures how long the GUI thread went without running its timers, synthetic drops.

#include "core/config_manager.h"
#include "gui/dialog_service.h"
#include "gui/window_config.h"

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <deque>
#include <functional>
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
    QMessageBox::StandardButton ask(QWidget*, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons,
                                    QMessageBox::StandardButton default_button) override {
        shown.push_back({Icon::Question, title, text});
        if (choices.empty())
            return default_button;
        const QMessageBox::StandardButton choice = choices.front();
        choices.pop_front();
        return choice;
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

    // Runs the next scripted answer inside the dialog's own loop; without one the dialog is
    // rejected unseen. A script that leaves the dialog open is cut short after 60 s.
    int run_modal(QDialog& dialog) override {
        modal_titles << dialog.windowTitle();
        if (modal_scripts.empty())
            return QDialog::Rejected;
        std::function<void(QDialog&)> script = std::move(modal_scripts.front());
        modal_scripts.pop_front();
        QTimer::singleShot(0, &dialog, [&dialog, script] { script(dialog); });
        QTimer::singleShot(60000, &dialog, &QDialog::reject);
        return dialog.exec();
    }

    QString save_file(QWidget*, const QString& title, const QString& suggested_path,
                      const QString& filter) override {
        shown.push_back({Icon::Question, title, suggested_path});
        save_filters << filter;
        if (save_answers.empty())
            return {};
        QString path = save_answers.front();
        save_answers.pop_front();
        return path;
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
    std::deque<QMessageBox::StandardButton> choices;
    std::deque<QStringList> file_answers;
    std::deque<std::function<void(QDialog&)>> modal_scripts;
    QStringList modal_titles;
    std::deque<QString> save_answers;
    QStringList save_filters;
    std::deque<QString> directory_answers;
};

// A button's text as shown: "&&" is a literal "&", a single "&" marks the mnemonic.
inline QString shown_text(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'&' && i + 1 < text.size())
            ++i;
        shown += text.at(i);
    }
    return shown;
}

// A modal script that clicks the dialog's push button showing `text`.
inline std::function<void(QDialog&)> press_button(const QString& text) {
    return [text](QDialog& dialog) {
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (shown_text(button->text()) == text) {
                button->click();
                return;
            }
        }
    };
}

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

// Points the configuration (a first run writes the defaults) at the cloud service at `url`,
// with `output_dir` as the output folder when one is given.
inline void use_cloud_service(const std::string& url, const QString& output_dir = {}) {
    ConfigManager manager;
    AppConfig config = manager.read();
    config_set(config, {"llm", "processing_mode"}, AppConfig(std::string("cloud")));
    config_set(config, {"llm", "processing_modes", "cloud", "backend_url"}, AppConfig(url));
    if (!output_dir.isEmpty())
        config_set(config, {"ui", "output_dir"}, AppConfig(output_dir.toStdString()));
    manager.write(config);
}

} // namespace scrivara::test_support
