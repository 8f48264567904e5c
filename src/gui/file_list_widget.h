#pragma once

#include "gui/processor_thread.h"
#include "gui/row_list_view.h"
#include "gui/tally_hooks.h"
#include "gui/tally_push_actions.h"

#include <QAbstractListModel>
#include <QColor>
#include <QFrame>
#include <QHash>
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

class QLabel;
class QListView;
class QPushButton;

namespace scrivara {

// What a file's type badge shows, by the lower-cased extension.
struct TypeBadge {
    QString text;
    QString color;
};
[[nodiscard]] TypeBadge type_badge_for(const QString& path);

// The glyph and colour of a status; the colours are the dark theme's, fixed at load.
[[nodiscard]] QString status_glyph(const FileStatus& status);
[[nodiscard]] QString status_color(const FileStatus& status);

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB".
[[nodiscard]] QString format_size(qint64 bytes);
// "1 file selected", "{n} files selected".
[[nodiscard]] QString files_selected_text(int count);

// One listed file: what its row shows and what the push actions read.
struct FileRowState {
    QString path;
    QString name;
    TypeBadge badge;
    qint64 size = -1; // -1: unreadable
    bool is_protected = false;
    bool unlocked = false;
    FileStatus status = file_status::queued;
    QString progress_text;
    std::optional<ProcessingResult> result; // the last non-empty one
    // The second line, once shown, stays until a later success or error replaces it.
    QString second_line;
    QString second_tooltip;
    QColor second_color;
    bool remove_visible = true;
    TallyDecision tally;
    std::optional<PushButtonState> push_button; // once a push action is offered

    [[nodiscard]] QString status_text() const; // glyph, then a space and the progress text
    [[nodiscard]] int height() const { return second_line.isEmpty() ? 46 : 60; }
    // What a screen reader says for the row: the file name, then what the row shows.
    [[nodiscard]] QString accessible_text() const;
    // The row's buttons as actions: its push action's text when enabled, then "Remove".
    [[nodiscard]] QStringList actions() const;
    // What Return and Space run: the push action when the row offers one.
    [[nodiscard]] QString default_action() const;
};

// A status in words, for readers that do not show the glyphs.
[[nodiscard]] QString status_words(const FileStatus& status);

// The rows of the file list, in order of insertion, looked up by path.
class FileListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileListModel)

public:
    explicit FileListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void append(std::vector<FileRowState> rows);
    bool remove(const QString& path);
    void clear();
    [[nodiscard]] int index_of(const QString& path) const;
    [[nodiscard]] const FileRowState* row(const QString& path) const;
    [[nodiscard]] const FileRowState& at(int index) const {
        return rows_.at(static_cast<std::size_t>(index));
    }
    // Applies `change` to the row and repaints it; false without such a row.
    template <typename F> bool update(const QString& path, F&& change) {
        const int i = index_of(path);
        if (i < 0)
            return false;
        change(rows_[static_cast<std::size_t>(i)]);
        const QModelIndex idx = index(i);
        emit dataChanged(idx, idx);
        return true;
    }
    template <typename F> void update_all(F&& change) {
        for (FileRowState& r : rows_)
            change(r);
        if (!rows_.empty())
            emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }
    [[nodiscard]] qint64 total_size() const { return total_size_; }

private:
    void reindex(int from);

    std::vector<FileRowState> rows_;
    QHash<QString, int> index_;
    qint64 total_size_ = 0;
};

// Paints a row the way the list shows it and turns a click on "✕" into remove_requested.
class FileRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileRowDelegate)

public:
    explicit FileRowDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Places within a row's rectangle.
    [[nodiscard]] static QRect remove_rect(const QRect& row);
    [[nodiscard]] static QRect badge_rect(const QRect& row);
    [[nodiscard]] static QRect status_rect(const QRect& row, const FileRowState& state);
    [[nodiscard]] static QRect lock_rect(const QRect& row, const FileRowState& state);
    [[nodiscard]] static QRect second_line_rect(const QRect& row, const FileRowState& state);
    // The push button, left of the status; empty without one.
    [[nodiscard]] static QRect push_rect(const QRect& row, const FileRowState& state);

    // The row whose "✕" the pointer is over, or -1.
    [[nodiscard]] int hovered_remove_row() const { return hovered_remove_row_; }
    void clear_hover() { hovered_remove_row_ = -1; }

signals:
    void remove_requested(const QString& path);
    void push_requested(const QString& path);

private:
    int hovered_remove_row_ = -1;
};

// Page 1 of the intake panel: a header with the count and total size and the list of rows.
// Rows are painted by a delegate, so tens of thousands of files cost no widgets.
class FileListWidget final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileListWidget)

public:
    explicit FileListWidget(QWidget* parent = nullptr);

    // A row for every path not yet listed, protected as the map says; sizes as given
    // (-1 when unreadable or absent from the map).
    void add_files(const QStringList& paths, const QHash<QString, bool>& encryption_status = {},
                   const QHash<QString, qint64>& sizes = {});
    void mark_file_unlocked(const QString& path);
    void remove_file(const QString& path);
    void clear_files();
    void set_file_status(const QString& path, const FileStatus& status,
                         const QString& renamed_to = {}, const QString& progress_text = {},
                         const std::optional<ProcessingResult>& result = std::nullopt);
    void set_tally_config(SharedTallyConfig config);
    void lock_all();
    void unlock_all();
    void set_controls_enabled(bool enabled);

    [[nodiscard]] QStringList get_files() const;
    [[nodiscard]] int file_count() const;
    [[nodiscard]] const FileRowState* row(const QString& path) const { return model_->row(path); }
    [[nodiscard]] FileListModel* model() const { return model_; }
    [[nodiscard]] RowListView* view() const { return view_; }
    [[nodiscard]] QLabel* count_label() const { return count_label_; }
    [[nodiscard]] QLabel* size_label() const { return size_label_; }
    [[nodiscard]] QWidget* header() const { return header_; }
    [[nodiscard]] QPushButton* add_more_button() const { return add_more_; }
    [[nodiscard]] QPushButton* clear_button() const { return clear_; }
    [[nodiscard]] const SharedTallyConfig& tally_config() const { return tally_config_; }
    [[nodiscard]] TallyPushActions* push_actions() const { return push_actions_; }
    // A click on the row's push button.
    void _push(const QString& path, bool automatic = false);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void add_more_requested();
    void clear_requested();
    void file_removed(const QString& path);

private:
    void _on_remove(const QString& path);
    void _on_row_action(int row, const QString& name);
    void _refresh_summary();

    FileListModel* model_ = nullptr;
    RowListView* view_ = nullptr;
    FileRowDelegate* delegate_ = nullptr;
    QWidget* header_ = nullptr;
    QLabel* count_label_ = nullptr;
    QLabel* size_label_ = nullptr;
    QPushButton* add_more_ = nullptr;
    QPushButton* clear_ = nullptr;
    SharedTallyConfig tally_config_ = std::make_shared<TallyConfig>();
    TallyPushActions* push_actions_ = nullptr;
    bool relayout_pending_ = false;
};

} // namespace scrivara
