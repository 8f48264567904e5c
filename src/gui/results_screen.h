#pragma once

#include "gui/batch_screens.h"
#include "gui/processor_thread.h"
#include "gui/row_list_view.h"
#include "gui/tally_hooks.h"
#include "gui/tally_push_actions.h"

#include <QAbstractListModel>
#include <QColor>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include <optional>

class QLabel;
class QListView;
class QPushButton;

namespace scrivara {

// The headline of a finished batch: title, icon glyph and the colour key of both.
struct ResultsHeadline {
    QString title;
    QString icon;
    QString color_key;
    bool operator==(const ResultsHeadline&) const = default;
};
[[nodiscard]] ResultsHeadline results_headline(int successful, int failed, int skipped);

// A row's mark: "✓" SUCCESS for "success", "✕" ERROR for "error", "⊘" WARNING otherwise.
struct RowMark {
    QString glyph;
    QString color_key;
};
[[nodiscard]] RowMark results_row_mark(const FileStatus& status);

// The push action a results row offers: like the file list's, except that a result the
// service had processed earlier counts like any other, and auto_push plays no part.
[[nodiscard]] TallyAction results_tally_action(const FileStatus& status, const QString& renamed_to,
                                               const std::optional<ProcessingResult>& result,
                                               const TallyConfig& config);

// What a row's reveal shows: the result's new path when it exists; else, with an output
// folder and a new name, that name in the output folder when it exists, else the folder;
// else nothing.
[[nodiscard]] std::optional<QString>
results_reveal_target(const std::optional<ProcessingResult>& result, const QString& renamed_to,
                      const QString& output_dir);

// The values of one count-up from 0: each 60 ms tick adds max(1, target / steps), steps
// being max(1, min(target, 20)), capped at the target. A target of 0 gives {0}.
[[nodiscard]] QList<int> count_up_steps(int target);

// One of the three counters: a value that counts up to its target, over its name.
class StatCard final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatCard)

public:
    static constexpr int kTickMs = 60;

    // color_key empty: ACCENT.
    StatCard(const QString& label, const QString& color_key, QWidget* parent = nullptr);

    // Counts from 0 to value, starting after delay_ms; replaces a count-up under way.
    void animate_to(int value, int delay_ms = 0);

    [[nodiscard]] int target() const { return target_; }
    [[nodiscard]] int shown() const { return current_; }
    [[nodiscard]] bool counting() const { return delay_.isActive() || tick_.isActive(); }
    [[nodiscard]] QLabel* value_label() const { return value_; }
    [[nodiscard]] QLabel* name_label() const { return name_; }
    [[nodiscard]] const QString& color_key() const { return color_key_; }

private:
    void tick();

    QString color_key_;
    QLabel* value_ = nullptr;
    QLabel* name_ = nullptr;
    QTimer delay_;
    QTimer tick_;
    int target_ = 0;
    int current_ = 0;
    int steps_ = 1;
};

// One file of the batch as the results list shows it: its mark, its original name and,
// when it was renamed, the new name with a reveal action. The push actions read result()
// and tally_config(). Rows are painted by ResultRowDelegate, so a batch of thousands of
// files costs no widgets.
class FileResultRow final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileResultRow)

public:
    FileResultRow(const QString& original, const QString& renamed, const FileStatus& status,
                  std::optional<ProcessingResult> result, SharedTallyConfig tally_config,
                  const QString& output_dir = {}, QObject* parent = nullptr);

    // Shows the file (or its output folder) in the file manager.
    void _reveal();

    // A "success" with a new name: the row shows the arrow, the new name and the reveal.
    [[nodiscard]] bool shows_new_name() const { return shows_new_name_; }
    [[nodiscard]] const std::optional<ProcessingResult>& result() const { return result_; }
    [[nodiscard]] const SharedTallyConfig& tally_config() const { return tally_config_; }
    [[nodiscard]] const QString& original_name() const { return original_; }
    [[nodiscard]] const QString& renamed_to() const { return renamed_; }
    [[nodiscard]] const FileStatus& status() const { return status_; }
    [[nodiscard]] const QString& output_dir() const { return output_dir_; }
    [[nodiscard]] TallyAction tally_action() const { return tally_action_; }
    [[nodiscard]] const RowMark& mark() const { return mark_; }
    // The names as shown: shortened in the middle to 48 and 50 characters.
    [[nodiscard]] const QString& original_shown() const { return original_shown_; }
    [[nodiscard]] const QString& renamed_shown() const { return renamed_shown_; }

    // What a screen reader says for the row: the original name, then what the row shows.
    [[nodiscard]] QString accessible_text() const;
    // The row's buttons as actions: "Reveal", then the push action's text when enabled.
    [[nodiscard]] QStringList actions() const;
    // What Return and Space run: "Reveal" on a renamed row.
    [[nodiscard]] QString default_action() const;

    // The row's identity among the push actions of its screen.
    [[nodiscard]] const QString& tally_key() const { return tally_key_; }
    void set_tally_key(const QString& key) { tally_key_ = key; }
    // The painted push button, once a push is offered.
    [[nodiscard]] const std::optional<PushButtonState>& push_button() const { return push_button_; }
    void set_push_button(const PushButtonState& state) { push_button_ = state; }
    // An invoice recorded as booked in Tally shows the "Pushed ✓" badge instead of a button.
    [[nodiscard]] bool shows_pushed_badge() const { return pushed_badge_; }
    void _add_pushed_badge() {
        pushed_badge_ = true;
        push_button_.reset();
    }

private:
    QString original_;
    QString renamed_;
    FileStatus status_;
    std::optional<ProcessingResult> result_;
    SharedTallyConfig tally_config_;
    QString output_dir_;
    bool shows_new_name_ = false;
    TallyAction tally_action_ = TallyAction::None;
    RowMark mark_;
    QString original_shown_;
    QString renamed_shown_;
    QString tally_key_;
    std::optional<PushButtonState> push_button_;
    bool pushed_badge_ = false;
};

// The colours of the rows, taken from the theme in force when a batch is shown.
struct ResultRowColors {
    QColor mark_success, mark_error, mark_other, secondary, renamed, text, hover, pressed, border;
    [[nodiscard]] static ResultRowColors current();
};

// The rows of the results list, in the order of the batch's records.
class ResultRowsModel final : public QAbstractListModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ResultRowsModel)

public:
    explicit ResultRowsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void set_rows(QList<FileResultRow*> rows);
    [[nodiscard]] const QList<FileResultRow*>& rows() const { return rows_; }
    [[nodiscard]] FileResultRow* at(int row) const { return rows_.value(row); }

private:
    QList<FileResultRow*> rows_;
};

// Paints a results row, turns a click on "↗" into the row's reveal and a click on its
// enabled push button into push_requested.
class ResultRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ResultRowDelegate)

public:
    static constexpr int kHeight = 44;
    static constexpr int kPushWidth = 180;
    static constexpr int kPushHeight = 28;

    explicit ResultRowDelegate(QObject* parent = nullptr);

    void set_colors(const ResultRowColors& colors) { colors_ = colors; }
    [[nodiscard]] const ResultRowColors& colors() const { return colors_; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Places within a row's rectangle, left to right: mark, original name, arrow, new name
    // (taking the free width), the 24 × 24 reveal button and the push button or pushed badge.
    // Empty where the row has none.
    struct Geometry {
        QRect mark, original, arrow, renamed, reveal, push;
    };
    [[nodiscard]] static Geometry geometry(const QRect& row, const FileResultRow& file);

signals:
    void push_requested(const QString& key);

private:
    void paint_push(QPainter* painter, const QRect& rect, const FileResultRow& file,
                    const QStyleOptionViewItem& option) const;

    ResultRowColors colors_;
    QPersistentModelIndex pressed_;
    QPersistentModelIndex push_pressed_;
};

// The page shown after a batch: headline, three counters, one row per file, and the
// buttons that open the output folder and go back to the Process page.
class ResultsScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ResultsScreen)

public:
    static constexpr int kConfettiDelayMs = 400;

    explicit ResultsScreen(QWidget* parent = nullptr);

    void show_results(const BatchSummary& results, const QList<FileStatusRecord>& file_statuses,
                      const QString& output_dir = {}, SharedTallyConfig tally_config = {});

    void _set_status_icon(const QString& glyph, const QString& color_key);
    void _launch_confetti();
    void _open_output_folder();

    [[nodiscard]] QLabel* status_icon() const { return icon_; }
    [[nodiscard]] QLabel* title_label() const { return title_; }
    [[nodiscard]] StatCard* renamed_card() const { return renamed_card_; }
    [[nodiscard]] StatCard* failed_card() const { return failed_card_; }
    [[nodiscard]] StatCard* skipped_card() const { return skipped_card_; }
    [[nodiscard]] QPushButton* open_folder_button() const { return open_folder_; }
    [[nodiscard]] QPushButton* process_more_button() const { return process_more_; }
    [[nodiscard]] RowListView* list_view() const { return view_; }
    [[nodiscard]] ResultRowDelegate* row_delegate() const { return delegate_; }
    [[nodiscard]] const QList<FileResultRow*>& rows() const { return model_->rows(); }
    [[nodiscard]] const QString& output_dir() const { return output_dir_; }
    [[nodiscard]] const SharedTallyConfig& tally_config() const { return tally_config_; }
    [[nodiscard]] TallyPushActions* push_actions() const { return push_actions_; }
    // The row whose push key this is, while it is shown.
    [[nodiscard]] FileResultRow* row_for_key(const QString& key) const;
    // A click on the row's push button: its invoice or bank push.
    void _push_to_tally(FileResultRow* row);
    // True from a show_results that launches confetti until it was launched (tests).
    [[nodiscard]] bool confetti_pending() const { return confetti_timer_.isActive(); }

signals:
    void process_more();
    // The confetti overlay was started (tests).
    void confetti_launched();

private:
    void _build_ui();
    // Offers the row its push action: an invoice only once the cache says it is not booked.
    void _add_tally_actions(FileResultRow* row);
    // Asks the cache about the batch's invoices one at a time, on one worker at a time.
    void check_next_invoice(int generation);
    void repaint_row(FileResultRow* row);
    void _on_row_action(int row, const QString& name);
    [[nodiscard]] PushRow push_row(const FileResultRow& row) const;

    QString output_dir_;
    SharedTallyConfig tally_config_ = std::make_shared<TallyConfig>();
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    StatCard* renamed_card_ = nullptr;
    StatCard* failed_card_ = nullptr;
    StatCard* skipped_card_ = nullptr;
    RowListView* view_ = nullptr;
    ResultRowsModel* model_ = nullptr;
    ResultRowDelegate* delegate_ = nullptr;
    TallyPushActions* push_actions_ = nullptr;
    QHash<QString, QPointer<FileResultRow>> push_rows_;
    int next_push_key_ = 1;
    QList<QString> pending_checks_;
    int check_generation_ = 0;
    QPushButton* open_folder_ = nullptr;
    QPushButton* process_more_ = nullptr;
    QTimer confetti_timer_;
};

} // namespace scrivara
