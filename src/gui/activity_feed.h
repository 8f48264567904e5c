#pragma once

#include <QFrame>

class QScrollArea;
class QVBoxLayout;

namespace scrivara {

// A time-stamped list of messages, newest last.
class ActivityFeed final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ActivityFeed)

public:
    explicit ActivityFeed(QWidget* parent = nullptr);

    void add_entry(const QString& message, const QString& kind = QStringLiteral("info"));
    void add_separator();
    void clear_feed();
    [[nodiscard]] int entry_count() const;

private:
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* list_ = nullptr;
};

// The dot colour of a kind; the five known kinds keep the dark theme's values.
[[nodiscard]] QString activity_kind_color(const QString& kind);

} // namespace scrivara
