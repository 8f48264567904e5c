/*
 * Shows a scrolling list of timestamped messages and date separators, newest at the bottom. Rows
 * are appended to one vertical layout inside a scroll area, and that layout always ends in a
 * stretch item. Adding, clearing and counting all rely on this last item being there, so it must
 * survive every change to the list. Row colours are fixed in style sheets when a row is made.
 */
#include "gui/activity_feed.h"

#include "gui/theme_manager.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace scrivara {
namespace {

// Built once, on first use, from palette_colors(true), so the dots of known kinds keep the same
// colours whatever theme is current.
const QMap<QString, QString>& kind_colors() {
    static const QMap<QString, QString> colors = [] {
        const QMap<QString, QString> dark = ThemeManager::palette_colors(true);
        return QMap<QString, QString>{
            {QStringLiteral("success"), dark.value(QStringLiteral("SUCCESS"))},
            {QStringLiteral("error"), dark.value(QStringLiteral("ERROR"))},
            {QStringLiteral("warning"), dark.value(QStringLiteral("WARNING"))},
            {QStringLiteral("info"), dark.value(QStringLiteral("ACCENT"))},
            {QStringLiteral("skipped"), dark.value(QStringLiteral("SKIPPED_CLR"))}};
    }();
    return colors;
}
// Fills the map during static initialisation, which means palette_colors(true) has to work before
// main has created the application object.
[[maybe_unused]] const auto& kKindColorsAtLoad = kind_colors();

} // namespace

// The lookup is case-sensitive: "error" finds its own colour, while "Error" or an unknown kind
// gets the current theme's ACCENT.
QString activity_kind_color(const QString& kind) {
    return kind_colors().value(kind, ThemeManager::color(QStringLiteral("ACCENT")));
}

ActivityFeed::ActivityFeed(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("fileListFrame"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* container = new QWidget(scroll_);
    container->setStyleSheet(QStringLiteral("background: transparent;"));
    list_ = new QVBoxLayout(container);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    // Keeps a short list at the top by taking up the spare height below the rows.
    list_->addStretch();
    scroll_->setWidget(container);
    layout->addWidget(scroll_);
}

void ActivityFeed::add_entry(const QString& message, const QString& kind) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("activityEntry"));
    // The id selector limits the border to the row; a bare rule would also reach its child labels.
    row->setStyleSheet(
        QStringLiteral("#activityEntry { border-bottom: 1px solid %1; background: transparent; }")
            .arg(palette().color(QPalette::Mid).name()));
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(12, 7, 12, 7);
    box->setSpacing(10);
    auto* dot = new QLabel(QStringLiteral("●"), row);
    dot->setFixedWidth(12);
    dot->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    dot->setStyleSheet(QStringLiteral("color: %1; font-size: 8px; padding-top: 4px;")
                           .arg(activity_kind_color(kind)));
    auto* text = new QLabel(message, row);
    text->setObjectName(QStringLiteral("activityMessage"));
    text->setTextFormat(Qt::PlainText);
    text->setFont(ThemeManager::font_mono());
    text->setWordWrap(true);
    auto* time = new QLabel(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), row);
    time->setAlignment(Qt::AlignTop | Qt::AlignRight);
    time->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;")
                            .arg(ThemeManager::color(QStringLiteral("TEXT_TERTIARY"))));
    box->addWidget(dot);
    box->addWidget(text, 1);
    box->addWidget(time);
    // Inserts just before the stretch: with three rows count is 4, so the new row goes to index 3.
    // The layout also gives the parentless row its parent.
    list_->insertWidget(list_->count() - 1, row);
    // The scroll range grows only once the layout has been redone, so the jump to the end waits
    // for the event loop. Using scroll_ as context drops the call if the scroll area is gone by
    // then.
    QTimer::singleShot(0, scroll_,
                       [bar = scroll_->verticalScrollBar()] { bar->setValue(bar->maximum()); });
}

void ActivityFeed::add_separator() {
    auto* row = new QWidget;
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(12, 6, 12, 6);
    box->setSpacing(8);
    const QString line_style = QStringLiteral("background: %1; max-height: 1px;")
                                   .arg(palette().color(QPalette::Mid).name());
    const auto line = [&] {
        auto* l = new QFrame(row);
        l->setFixedHeight(1);
        l->setStyleSheet(line_style);
        return l;
    };
    // The C locale gives English month names on any system, such as "Mar 05".
    auto* date = new QLabel(QStringLiteral("  %1  ").arg(QLocale::c().toString(
                                QDate::currentDate(), QStringLiteral("MMM dd"))),
                            row);
    date->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;")
                            .arg(ThemeManager::color(QStringLiteral("TEXT_TERTIARY"))));
    box->addWidget(line(), 1);
    box->addWidget(date);
    box->addWidget(line(), 1);
    list_->insertWidget(list_->count() - 1, row);
}

// Removes rows from the front until only the stretch is left. takeAt hands over the layout item
// but not its widget, so both are deleted, the widget later, once control returns to the event
// loop.
void ActivityFeed::clear_feed() {
    while (list_->count() > 1) {
        QLayoutItem* item = list_->takeAt(0);
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
}

// Separators count too: two messages and one separator give 3.
int ActivityFeed::entry_count() const {
    return list_->count() - 1;
}

} // namespace scrivara
