#pragma once

#include <QFrame>

class QLabel;

namespace scrivara {

// The strip under the option cards: the naming pattern and the last rename as an example.
class RenamePatternBar final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RenamePatternBar)

public:
    explicit RenamePatternBar(QWidget* parent = nullptr);

    // "{orig}  →  {new}", each shortened; emptied unless both are non-empty.
    void set_example(const QString& original, const QString& renamed);
    void set_pattern(const QString& pattern);

    [[nodiscard]] QString example_text() const;
    [[nodiscard]] QString pattern_text() const;

private:
    QLabel* pattern_ = nullptr;
    QLabel* example_ = nullptr;
};

// The first `keep` characters and "…" when text is longer than `limit`, else text.
[[nodiscard]] QString shorten_end(const QString& text, int limit, int keep);

} // namespace scrivara
