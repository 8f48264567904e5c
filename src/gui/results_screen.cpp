/*
 * Shows the outcome of a finished batch and lets the user act on each file. Free functions decide
 * headlines, marks, push actions and reveal targets; the widgets only display what these return.
 * ResultsScreen::show_results builds one FileResultRow per record and hands them to
 * ResultRowsModel, from which ResultRowDelegate paints, hit-tests and shows tooltips using one
 * shared geometry function. Clicks and keyboard actions end in a row's _reveal or in
 * TallyPushActions, whose answers come back by push key and are matched to a row through
 * push_rows_. Keys and a generation counter keep late answers for an earlier batch away from the
 * rows of the current one.
 */
#include "gui/results_screen.h"

#include "gui/confetti.h"
#include "gui/file_reveal.h"
#include "gui/plain_text.h"
#include "gui/theme_manager.h"
#include "utils/text.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

namespace scrivara {
namespace {

QString color_of(const QString& key) {
    return ThemeManager::color(key);
}

// Plain text is forced because QLabel otherwise guesses the format, and a text that looks like
// markup would be rendered instead of shown as written.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

// ---- decisions ----

ResultsHeadline results_headline(int successful, int failed, int skipped) {
    // The order of the tests decides the result. Failures outrank skips, so 0 successful, 1 failed
    // and 4 skipped gives "Processing failed", while 3, 1 and 4 gives "Completed with 1 error" and
    // does not mention the skips.
    if (failed > 0 && successful == 0)
        return {QStringLiteral("Processing failed"), QStringLiteral("✕"), QStringLiteral("ERROR")};
    if (failed > 0)
        return {QStringLiteral("Completed with %1 %2")
                    .arg(failed)
                    .arg(failed == 1 ? QStringLiteral("error") : QStringLiteral("errors")),
                QStringLiteral("⚠"), QStringLiteral("WARNING")};
    // From here on failed is not positive. With 0 successful and 2 skipped the batch counts as a
    // warning, but a single success beside the same skips turns it into "Done — 2 skipped" in the
    // success colour.
    if (skipped > 0 && successful == 0)
        return {QStringLiteral("Nothing processed"), QStringLiteral("⊘"),
                QStringLiteral("WARNING")};
    if (skipped > 0)
        return {QStringLiteral("Done — %1 skipped").arg(skipped), QStringLiteral("✓"),
                QStringLiteral("SUCCESS")};
    // Also reached by an empty batch: 0, 0, 0 passes each test above and reads "All done".
    return {QStringLiteral("All done"), QStringLiteral("✓"), QStringLiteral("SUCCESS")};
}

RowMark results_row_mark(const FileStatus& status) {
    if (status == file_status::success)
        return {QStringLiteral("✓"), QStringLiteral("SUCCESS")};
    if (status == file_status::error)
        return {QStringLiteral("✕"), QStringLiteral("ERROR")};
    // Any status other than success and error lands here, so a status added later is marked as
    // skipped until it gets a case of its own.
    return {QStringLiteral("⊘"), QStringLiteral("WARNING")};
}

TallyAction results_tally_action(const FileStatus& status, const QString& renamed_to,
                                 const std::optional<ProcessingResult>& result,
                                 const TallyConfig& config) {
    // Testing result here is what allows the dereference below. A failed file, one without a new
    // name or a disabled configuration ends here as well.
    if (status != file_status::success || renamed_to.isEmpty() || !config.enabled || !result)
        return TallyAction::None;
    // A missing document type becomes an empty string, which contains neither word tested next.
    // Lower case makes the match independent of the spelling: "Tax Invoice" becomes "tax invoice"
    // and gives Invoice.
    const QString type =
        QString::fromStdString(result->document_type.value_or(std::string())).toLower();
    if (type.contains(QStringLiteral("purchase")) || type.contains(QStringLiteral("invoice")))
        return TallyAction::Invoice;
    // Tested after the invoice words, so a type that would satisfy both tests is treated as an
    // invoice. The function receives the lower-cased type.
    if (is_bank_statement_doc_type(type))
        return TallyAction::BankStatement;
    return TallyAction::None;
}

std::optional<QString> results_reveal_target(const std::optional<ProcessingResult>& result,
                                             const QString& renamed_to, const QString& output_dir) {
    // The path is checked on disk at the moment of the call, because the file may have been moved
    // or deleted since the batch ran; the fallbacks below then apply.
    if (result && result->new_path && !result->new_path->isEmpty() &&
        QFileInfo::exists(*result->new_path))
        return *result->new_path;
    if (output_dir.isEmpty() || renamed_to.isEmpty())
        return std::nullopt;
    const QString in_output = QDir(output_dir).filePath(renamed_to);
    // Only a plain name may point into the output folder.
    if (!renamed_to.contains(QLatin1Char('/')) && QFileInfo::exists(in_output))
        return in_output;
    // The folder is returned without a check that it exists. A new name containing "/" ends here
    // too, even when such a file is present below the folder.
    return output_dir;
}

QList<int> count_up_steps(int target) {
    // At least 1 even for a target of 0, since the next line divides by it. The division rounds
    // down, so the number of values can exceed 20: 45 gives steps 20 and increment 2, shown as 2,
    // 4, … 44, 45, which is 23 values; 39 gives increment 1 and 39 values.
    const int steps = qMax(1, qMin(target, 20));
    const int increment = qMax(1, target / steps);
    QList<int> shown;
    int running = 0;
    // The body runs once before the test, so a target of 0 still yields one value: min(0 + 1, 0)
    // is 0. The cap also keeps the last step from overshooting, as in 44 + 2 becoming 45.
    do {
        running = qMin(running + increment, target);
        shown << running;
    } while (running < target);
    return shown;
}

// ---- stat card ----

StatCard::StatCard(const QString& label, const QString& color_key, QWidget* parent)
    : QFrame(parent), color_key_(color_key.isEmpty() ? QStringLiteral("ACCENT") : color_key) {
    setObjectName(QStringLiteral("statCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(4);
    column->setAlignment(Qt::AlignCenter);
    // The card starts at "0" and keeps this text until the first tick, so a delayed count has
    // something to show while it waits.
    value_ = plain_label(QStringLiteral("0"), this);
    value_->setObjectName(QStringLiteral("statCardValue"));
    value_->setAlignment(Qt::AlignCenter);
    // The colour is looked up once and written into the style sheet; animate_to changes the number
    // and leaves the style alone.
    value_->setStyleSheet(
        QStringLiteral("font-weight: bold; color: %1;").arg(color_of(color_key_)));
    name_ = plain_label(label, this);
    name_->setObjectName(QStringLiteral("statCardLabel"));
    name_->setAlignment(Qt::AlignCenter);
    column->addWidget(value_);
    column->addWidget(name_);

    // Two timers run in sequence: the single-shot delay_ starts the repeating tick_, which runs
    // until the count reaches its target. The first change therefore appears one tick interval
    // after the delay has ended.
    delay_.setSingleShot(true);
    connect(&delay_, &QTimer::timeout, this, [this] { tick_.start(); });
    tick_.setInterval(kTickMs);
    connect(&tick_, &QTimer::timeout, this, &StatCard::tick);
}

void StatCard::animate_to(int value, int delay_ms) {
    // A new count replaces the one under way, so the card ends on the latest value.
    delay_.stop();
    // Both timers must be stopped, since the earlier count may be in either phase. A tick_ left
    // running would start the new count before its delay is over.
    tick_.stop();
    target_ = value;
    current_ = 0;
    // Same arithmetic as count_up_steps; a change to one must be made in the other, or the card
    // shows values that differ from the list that function returns. The lower bound of 1 keeps
    // tick from dividing by zero.
    steps_ = qMax(1, qMin(value, 20));
    delay_.start(qMax(0, delay_ms));
}

void StatCard::tick() {
    // Adds target_ / steps_, at least 1, and caps at the target. With a target of 7 this adds 1 on
    // each of 7 ticks; with 0 the first tick writes "0" and stops the timer at once.
    current_ = qMin(current_ + qMax(1, target_ / steps_), target_);
    value_->setText(QString::number(current_));
    if (current_ >= target_)
        tick_.stop();
}

// ---- result row ----

FileResultRow::FileResultRow(const QString& original, const QString& renamed,
                             const FileStatus& status, std::optional<ProcessingResult> result,
                             SharedTallyConfig tally_config, const QString& output_dir,
                             QObject* parent)
    : QObject(parent), original_(original), renamed_(renamed), status_(status),
      result_(std::move(result)),
      tally_config_(tally_config ? std::move(tally_config) : std::make_shared<TallyConfig>()),
      output_dir_(output_dir),
      shows_new_name_(status == file_status::success && !renamed.isEmpty()),
      mark_(results_row_mark(status)), original_shown_(middle_ellipsis(original, 48)),
      renamed_shown_(shows_new_name_ ? middle_ellipsis(renamed, 50) : QString()) {
    // The push widgets come with the connector; without one no row offers a push.
    if (shows_new_name_ && tally_hooks().row_actions_available())
        tally_action_ = results_tally_action(status_, renamed_, result_, *tally_config_);
}

// Uses the full names, not the shortened ones that are painted, so nothing is lost to a listener.
// A renamed and pushed file reads "a.pdf, Done, new name b.pdf, Pushed ✓".
QString FileResultRow::accessible_text() const {
    QStringList parts{original_};
    if (status_ == file_status::success)
        parts << QStringLiteral("Done");
    else if (status_ == file_status::error)
        parts << QStringLiteral("Failed");
    else
        parts << QStringLiteral("Skipped");
    if (shows_new_name_)
        parts << QStringLiteral("new name ") + renamed_;
    // Badge before button, the same precedence as in actions and paint_push. A disabled button is
    // still read out here, although actions leaves it out.
    if (pushed_badge_)
        parts << QStringLiteral("Pushed ✓");
    else if (push_button_)
        parts << push_button_->text;
    return parts.join(QStringLiteral(", "));
}

QStringList FileResultRow::actions() const {
    QStringList names;
    if (shows_new_name_)
        names << kRevealAction;
    // The push action is named by the button's current text, so the name changes with the button's
    // state. ResultsScreen::_on_row_action compares against a fresh copy of this list for that
    // reason.
    if (shows_new_name_ && !pushed_badge_ && push_button_ && push_button_->enabled)
        names << push_button_->text;
    return names;
}

QString FileResultRow::default_action() const {
    return shows_new_name_ ? kRevealAction : QString();
}

void FileResultRow::_reveal() {
    // Resolved on each call instead of being stored, so the target follows what is on disk now. No
    // target means nothing is launched.
    const std::optional<QString> target = results_reveal_target(result_, renamed_, output_dir_);
    if (!target)
        return;
    // The target can be the output folder itself when the file was not found, so the command is
    // told whether it is a folder.
    launch_detached(reveal_command(*target, QFileInfo(*target).isDir()));
}

ResultRowColors ResultRowColors::current() {
    const auto c = [](const char* key) { return ThemeManager::qcolor(QLatin1String(key)); };
    const QPalette palette = QApplication::palette();
    // The values fill the struct by position: the three marks, secondary, renamed, text, hover,
    // pressed, border. Reordering the members without reordering this list would silently swap
    // colours, as they all have the same type.
    return {c("SUCCESS"),
            c("ERROR"),
            c("WARNING"),
            c("TEXT_SECONDARY"),
            c("SUCCESS"),
            palette.color(QPalette::Text),
            palette.color(QPalette::AlternateBase),
            palette.color(QPalette::Mid),
            palette.color(QPalette::Mid)};
}

// ---- model ----

ResultRowsModel::ResultRowsModel(QObject* parent) : QAbstractListModel(parent) {}

// A valid parent means a question about the children of a row; a flat list has none, and answering
// with the row count would make it look like a tree.
int ResultRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ResultRowsModel::data(const QModelIndex& index, int role) const {
    // QList::value gives a null pointer for a row out of range, including the -1 of an invalid
    // index, so such an index yields an empty QVariant.
    const FileResultRow* row = at(index.row());
    if (!row)
        return {};
    if (role == Qt::DisplayRole)
        return row->original_name();
    if (role == Qt::AccessibleTextRole)
        return row->accessible_text();
    if (role == row_roles::Actions)
        return row->actions();
    if (role == row_roles::DefaultAction)
        return row->default_action();
    return {};
}

// Swaps the whole list inside a model reset, which also invalidates persistent indexes. A press
// the delegate remembers on an old row therefore cannot be completed on a new one. The former rows
// are not deleted here; that is left to the caller.
void ResultRowsModel::set_rows(QList<FileResultRow*> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// ---- delegate ----

namespace {

constexpr int kMargin = 16;
constexpr int kSpacing = 10;

QFont pixel_font(int px, bool bold = false) {
    QFont font = QApplication::font();
    font.setPixelSize(px);
    font.setBold(bold);
    return font;
}

// Built on first use from the application font of that moment, then reused, since geometry
// measures with it for each painted row and each mouse event. The application object must exist
// before the first call.
const QFont& original_font() {
    static const QFont font = pixel_font(12);
    return font;
}

int text_width(const QFont& font, const QString& text) {
    return QFontMetrics(font).horizontalAdvance(text);
}

// The rounded advance can be a fraction short of the laid-out text; a name drawn into it
// must not lose its last pixels.
int text_width_ceil(const QFont& font, const QString& text) {
    // Rounds up and adds one spare pixel: an advance of 120.3 gives 122.
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
}

// A name wider than its place (a row too narrow for both names) is cut at the place's end
// and fades out there: no character is replaced, and the cut shows.
void draw_name(QPainter* painter, const QRect& rect, const QString& text, const QColor& color) {
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    // Measures with the font already set on the painter, so callers must set it first. Places
    // narrower than 32 pixels get no fade, because the 24 pixel ramp would cover almost all of the
    // text.
    if (text_width_ceil(painter->font(), text) <= rect.width() || rect.width() < 32) {
        painter->setPen(color);
        painter->drawText(rect, flags, text);
        return;
    }
    // QRect::right() is the last pixel inside, hence the + 1 for the true edge. For a place from x
    // 100 with width 200, right() is 299 and the fade runs from 275 to 300.
    QLinearGradient fade(rect.right() - 24, 0, rect.right() + 1, 0);
    QColor clear = color;
    // The end colour keeps the text's own red, green and blue and drops alpha to 0, so the name
    // fades without shifting in hue and works on whatever lies behind it.
    clear.setAlpha(0);
    fade.setColorAt(0, color);
    fade.setColorAt(1, clear);
    painter->setPen(QPen(QBrush(fade), 1));
    painter->drawText(rect, flags, text);
}

} // namespace

ResultRowDelegate::ResultRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent), colors_(ResultRowColors::current()) {}

// Single source of the row layout: paint, editorEvent and helpEvent all call it, so what is drawn
// and what reacts to the mouse stay in the same place. It works inwards from both ends, fixing
// mark, push and reveal first and giving the names what remains.
ResultRowDelegate::Geometry ResultRowDelegate::geometry(const QRect& row,
                                                        const FileResultRow& file) {
    Geometry g;
    const int left = row.left() + kMargin;
    // An exclusive edge, one past the last usable pixel. A row from x 0 with width 800 gives left
    // 16 and right 784, and the names then start at 16 + 18 + 10 = 44.
    const int right = row.right() - kMargin + 1;
    g.mark = QRect(left, row.top(), 18, row.height());
    const int name_left = g.mark.right() + 1 + kSpacing;
    int name_right = right;
    if (file.shows_new_name()) {
        int reveal_right = right;
        if (file.push_button() || file.shows_pushed_badge()) {
            // The badge has no button state to take a width from, so it uses the fixed width.
            const int w = file.push_button() ? file.push_button()->width : kPushWidth;
            g.push = QRect(right - w, row.top() + (row.height() - kPushHeight) / 2, w, kPushHeight);
            reveal_right = g.push.left() - kSpacing;
        }
        // Placed left of the push button if there is one. In the 800 pixel row, reveal starts at
        // 760 without a push; with one 180 wide, push starts at 604, reveal at 570 and the names
        // must end at 560.
        g.reveal = QRect(reveal_right - 24, row.top() + (row.height() - 24) / 2, 24, 24);
        name_right = g.reveal.left() - kSpacing;
    }
    // Names are shortened by characters only (48 and 50); each gets the width it needs,
    // and only a row too narrow for both clips the new name at its end.
    const int wanted = text_width_ceil(original_font(), file.original_shown());
    // Without a new name the original may use all the space up to the margin, and the arrow,
    // renamed, reveal and push places stay null. A null QRect contains no point, so hit tests on
    // them fail by themselves.
    if (!file.shows_new_name()) {
        g.original = QRect(name_left, row.top(), qMax(0, qMin(wanted, name_right - name_left)),
                           row.height());
        return g;
    }
    const int arrow_w = text_width(pixel_font(13), QStringLiteral("→"));
    // Space for both names together, after the arrow and the gap on each side of it. The font
    // sizes measured here have to match those set in paint.
    const int free = qMax(0, name_right - name_left - arrow_w - 2 * kSpacing);
    const int renamed_wanted =
        text_width_ceil(ThemeManager::font_small_bold(), file.renamed_shown());
    // When both do not fit, the new name keeps at least a third of the row.
    const int original_w = wanted + renamed_wanted <= free ? wanted : qMin(wanted, free - free / 3);
    g.original = QRect(name_left, row.top(), qMax(0, original_w), row.height());
    g.arrow = QRect(g.original.right() + 1 + kSpacing, row.top(), arrow_w, row.height());
    const int renamed_left = g.arrow.right() + 1 + kSpacing;
    // Takes all the remaining width, even when the text is shorter, so the tooltip of the new name
    // also answers over the blank space behind it.
    g.renamed = QRect(renamed_left, row.top(), qMax(0, name_right - renamed_left), row.height());
    return g;
}

void ResultRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    // The cast fails for any other model class, a proxy included, and the row is then left
    // unpainted. The same check guards the mouse and tooltip handlers.
    const auto* model = qobject_cast<const ResultRowsModel*>(index.model());
    const FileResultRow* file = model ? model->at(index.row()) : nullptr;
    if (!file)
        return;
    const QRect row = option.rect;
    const Geometry g = geometry(row, *file);
    // The view shares this painter among its items, so pen, font and render hints are put back by
    // the restore at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    painter->setPen(colors_.border);
    painter->drawLine(row.left(), row.bottom(), row.right(), row.bottom());

    // Drawn before the mark and the names so that these end up on top of it.
    paint_row_focus(painter, option, row);

    const QColor mark_color = file->status() == file_status::success ? colors_.mark_success
                              : file->status() == file_status::error ? colors_.mark_error
                                                                     : colors_.mark_other;
    painter->setPen(mark_color);
    painter->setFont(pixel_font(13, true));
    painter->drawText(g.mark, Qt::AlignCenter, file->mark().glyph);

    painter->setFont(original_font());
    draw_name(painter, g.original, file->original_shown(), colors_.secondary);

    if (file->shows_new_name()) {
        painter->setPen(colors_.secondary);
        painter->setFont(pixel_font(13));
        painter->drawText(g.arrow, Qt::AlignCenter, QStringLiteral("→"));
        painter->setFont(ThemeManager::font_small_bold());
        draw_name(painter, g.renamed, file->renamed_shown(), colors_.renamed);

        const bool pressed = pressed_.isValid() && pressed_ == index;
        bool hovered = false;
        // State_MouseOver holds for the whole row, so the cursor position decides whether the
        // pointer is on the button itself.
        if (option.widget && (option.state & QStyle::State_MouseOver))
            hovered = g.reveal.contains(option.widget->mapFromGlobal(QCursor::pos()));
        // Pressed wins over hovered when both are true, since a press normally happens with the
        // pointer on the button.
        if (pressed || hovered) {
            QPainterPath face;
            face.addRoundedRect(g.reveal, ThemeManager::RADIUS_SM, ThemeManager::RADIUS_SM);
            painter->fillPath(face, pressed ? colors_.pressed : colors_.hover);
        }
        painter->setPen(colors_.text);
        painter->setFont(pixel_font(14));
        painter->drawText(g.reveal, Qt::AlignCenter, QStringLiteral("↗"));
        // The place is null when the row has neither a push button nor a badge.
        if (!g.push.isNull())
            paint_push(painter, g.push, *file, option);
    }
    painter->restore();
}

void ResultRowDelegate::paint_push(QPainter* painter, const QRect& rect, const FileResultRow& file,
                                   const QStyleOptionViewItem& option) const {
    const auto theme = [](const char* key) { return ThemeManager::qcolor(QLatin1String(key)); };
    // Starts from the look of the badge. A green button keeps that fill, pen and radius and
    // replaces the text alone; any other button replaces them all.
    QString text = QStringLiteral("Pushed ✓");
    QColor fill = theme("SUCCESS");
    QColor pen = Qt::white;
    qreal radius = 4;
    if (const auto& button = file.push_button(); button && !file.shows_pushed_badge()) {
        text = button->text;
        if (!button->green) {
            // The primary button's look: ACCENT, the palette's mid colour when disabled.
            radius = 6;
            fill = button->enabled ? theme("ACCENT") : option.palette.color(QPalette::Mid);
            pen = button->enabled ? QColor(Qt::white) : theme("PLACEHOLDER");
        }
    }
    QPainterPath face;
    face.addRoundedRect(rect, radius, radius);
    painter->fillPath(face, fill);
    painter->setPen(pen);
    painter->setFont(pixel_font(12, true));
    // Leaves 8 pixels at the sides and 4 above and below. A push place 180 wide has 164 for its
    // text, and a longer one is elided at the end instead of running over the edge.
    const QRect inner = rect.adjusted(8, 4, -8, -4);
    painter->drawText(
        inner, Qt::AlignCenter | Qt::TextSingleLine,
        QFontMetrics(painter->font()).elidedText(text, Qt::ElideRight, inner.width()));
}

QSize ResultRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The height is the same for each row, which setUniformItemSizes on the view relies on. The
    // width 200 stands in while the option has no width yet.
    return {option.rect.width() > 0 ? option.rect.width() : 200, kHeight};
}

// A click counts when press and release both land on the same button of the same row. The press
// stores the row as a persistent index, the release compares it and clears it. Returning true
// consumes the event; everything else goes to the base class, as do all events on rows without a
// new name.
bool ResultRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    const auto* rows = qobject_cast<const ResultRowsModel*>(model);
    FileResultRow* file = rows ? rows->at(index.row()) : nullptr;
    if (!file || !file->shows_new_name())
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    const Geometry g = geometry(option.rect, *file);
    const QRect reveal = g.reveal;
    // Evaluated on press and again on release, because the button can become disabled or disappear
    // in between; the click is then dropped.
    const auto on_push = [&](const QMouseEvent* mouse) {
        return file->push_button() && file->push_button()->enabled &&
               g.push.contains(mouse->position().toPoint());
    };
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && on_push(mouse)) {
            push_pressed_ = index;
            return true;
        }
        if (mouse->button() == Qt::LeftButton && reveal.contains(mouse->position().toPoint())) {
            pressed_ = index;
            return true;
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const bool push_was_pressed = push_pressed_.isValid() && push_pressed_ == index;
        // Cleared before the signal is emitted and whether or not the click is valid, so a release
        // outside the button cannot leave a press behind for a later one.
        push_pressed_ = QPersistentModelIndex();
        if (push_was_pressed && mouse->button() == Qt::LeftButton && on_push(mouse)) {
            emit push_requested(file->tally_key());
            return true;
        }
        const bool was_pressed = pressed_.isValid() && pressed_ == index;
        // Cleared on any release that gets this far, so dragging off the button and letting go
        // cancels the reveal and ends the pressed look.
        pressed_ = QPersistentModelIndex();
        if (was_pressed && mouse->button() == Qt::LeftButton &&
            reveal.contains(mouse->position().toPoint())) {
            file->_reveal();
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool ResultRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
    const auto* rows = qobject_cast<const ResultRowsModel*>(index.model());
    const FileResultRow* file = rows ? rows->at(index.row()) : nullptr;
    if (!file || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const Geometry g = geometry(option.rect, *file);
    QString tip;
    // The tooltips carry the full names, as the painted ones may be shortened or cut. At most one
    // place contains the point, since the places do not overlap in a row wide enough to hold them.
    if (g.original.contains(event->pos()))
        tip = plain_tooltip(file->original_name());
    else if (g.renamed.contains(event->pos()))
        tip = plain_tooltip(file->renamed_to());
    else if (g.reveal.contains(event->pos()))
        tip = reveal_tooltip();
    else if (file->shows_pushed_badge() && g.push.contains(event->pos()))
        tip = plain_tooltip(QStringLiteral(
            "This voucher is already in Tally — push history is in the local cache."));
    // A point between the places has no tip, and a tip still open from a neighbouring place is
    // hidden instead of lingering there.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // Passing the row's rectangle makes Qt hide the tip once the cursor leaves the row.
    QToolTip::showText(event->globalPos(), tip, view->viewport(), option.rect);
    return true;
}

// ---- screen ----

ResultsScreen::ResultsScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("resultsScreen"));
    // Single-shot, so a batch launches the overlay at most once; show_results decides whether to
    // start it.
    confetti_timer_.setSingleShot(true);
    confetti_timer_.setInterval(kConfettiDelayMs);
    connect(&confetti_timer_, &QTimer::timeout, this, &ResultsScreen::_launch_confetti);
    _build_ui();
}

void ResultsScreen::_build_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(32, 20, 32, 20);
    root->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    icon_ = plain_label(QString(), this);
    icon_->setObjectName(QStringLiteral("resultIcon"));
    icon_->setFixedSize(36, 36);
    icon_->setAlignment(Qt::AlignCenter);
    // Needs icon_ to exist already. The values are placeholders that show_results replaces.
    _set_status_icon(QStringLiteral("✓"), QStringLiteral("SUCCESS"));
    title_ = plain_label(QStringLiteral("All done"), this);
    title_->setObjectName(QStringLiteral("resultBigTitle"));
    title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->addWidget(icon_);
    header->addWidget(title_, 1);
    root->addLayout(header);
    root->addSpacing(12);

    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    renamed_card_ = new StatCard(QStringLiteral("Renamed"), QStringLiteral("SUCCESS"), this);
    failed_card_ = new StatCard(QStringLiteral("Failed"), QStringLiteral("ERROR"), this);
    skipped_card_ = new StatCard(QStringLiteral("Skipped"), QStringLiteral("WARNING"), this);
    for (StatCard* card : {renamed_card_, failed_card_, skipped_card_}) {
        card->setMinimumWidth(130);
        cards->addWidget(card);
    }
    root->addLayout(cards);
    root->addSpacing(16);

    auto* section = plain_label(QStringLiteral("Files processed"), this);
    section->setObjectName(QStringLiteral("resultSectionLabel"));
    section->setFont(ThemeManager::font_section_header());
    section->setStyleSheet(QStringLiteral("font-size: 13pt; font-weight: bold;"));
    root->addWidget(section);
    root->addSpacing(6);

    model_ = new ResultRowsModel(this);
    delegate_ = new ResultRowDelegate(this);
    view_ = new RowListView(this);
    view_->setObjectName(QStringLiteral("resultList"));
    view_->setAccessibleName(QStringLiteral("Files processed"));
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setSelectionMode(QAbstractItemView::NoSelection);
    // Lets the view measure one row and reuse the size, which matters for long batches.
    view_->setUniformItemSizes(true);
    view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Without tracking, the viewport gets no move events while no button is held, and the hover
    // look depends on the mouse position.
    view_->setMouseTracking(true);
    view_->setStyleSheet(
        QStringLiteral("QListView { background: transparent; border: none; padding: 0; }"));
    view_->setModel(model_);
    view_->setItemDelegate(delegate_);
    push_actions_ = new TallyPushActions(PushScreen::Results, this, this);
    connect(view_, &RowListView::action_requested, this, &ResultsScreen::_on_row_action);
    // The delegate passes a key, not a row pointer. A key that is no longer known gives a null
    // row, which _push_to_tally ignores.
    connect(delegate_, &ResultRowDelegate::push_requested, this,
            [this](const QString& key) { _push_to_tally(row_for_key(key)); });
    // The state is copied into the row because paint and the hit tests read it from there. A key
    // from a replaced batch finds no row, and its change is dropped.
    connect(push_actions_, &TallyPushActions::button_changed, this, [this](const QString& key) {
        FileResultRow* row = row_for_key(key);
        const PushButtonState* button = push_actions_->button(key);
        if (!row || !button)
            return;
        row->set_push_button(*button);
        repaint_row(row);
    });
    root->addWidget(view_, 1);
    root->addSpacing(16);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    open_folder_ = new QPushButton(QStringLiteral("Open Output Folder"), this);
    open_folder_->setObjectName(QStringLiteral("ghostBtn"));
    process_more_ = new QPushButton(QStringLiteral("Process More Files"), this);
    process_more_->setObjectName(QStringLiteral("primaryBtn"));
    buttons->addWidget(open_folder_);
    buttons->addWidget(process_more_);
    root->addLayout(buttons);

    connect(open_folder_, &QPushButton::clicked, this, &ResultsScreen::_open_output_folder);
    connect(process_more_, &QPushButton::clicked, this, &ResultsScreen::process_more);
}

void ResultsScreen::_set_status_icon(const QString& glyph, const QString& color_key) {
    icon_->setText(glyph);
    icon_->setStyleSheet(
        QStringLiteral("font-size: 26px; font-weight: bold; color: %1;").arg(color_of(color_key)));
}

void ResultsScreen::show_results(const BatchSummary& results,
                                 const QList<FileStatusRecord>& file_statuses,
                                 const QString& output_dir, SharedTallyConfig tally_config) {
    // Folder and configuration are set before any row is built, since each row is given both.
    output_dir_ = output_dir;
    // A null configuration becomes a default one, so the code below can dereference it. The rows
    // share this one object.
    tally_config_ = tally_config ? std::move(tally_config) : std::make_shared<TallyConfig>();

    const ResultsHeadline headline =
        results_headline(results.successful, results.failed, results.skipped);
    _set_status_icon(headline.icon, headline.color_key);
    title_->setText(headline.title);

    // Delays 100 ms apart make the three counters start one after another.
    renamed_card_->animate_to(results.successful, 100);
    failed_card_->animate_to(results.failed, 200);
    skipped_card_->animate_to(results.skipped, 300);

    // The earlier rows go later: a push under way on one of them may still report.
    const QList<FileResultRow*> earlier = model_->rows();
    QList<FileResultRow*> rows;
    rows.reserve(file_statuses.size());
    for (const FileStatusRecord& record : file_statuses)
        rows << new FileResultRow(record.file_name, record.renamed_to, record.status, record.result,
                                  tally_config_, output_dir_, this);
    // Done before the model reset, so the new rows are first painted in the colours of the current
    // theme.
    delegate_->set_colors(ResultRowColors::current());
    // A push under way on an earlier row still records its voucher, but answers nobody.
    push_actions_->forget_all();
    push_rows_.clear();
    // The model lets go of the earlier rows here, so the deletion that follows cannot leave the
    // view with dangling pointers.
    model_->set_rows(std::move(rows));
    for (FileResultRow* row : earlier)
        row->deleteLater();
    pending_checks_.clear();
    // Answers still on their way carry the old number, and check_next_invoice discards them on
    // comparison.
    ++check_generation_;
    for (FileResultRow* row : model_->rows())
        _add_tally_actions(row);
    // Started after the loop, when all invoices are queued; from then on each answer starts the
    // next check.
    check_next_invoice(check_generation_);

    // Stops a launch still pending from the previous batch. Skipped files do not prevent confetti,
    // while a single failure does: 5 successful and 2 skipped celebrates, 5 and 1 failed does not.
    confetti_timer_.stop();
    if (results.failed == 0 && results.successful > 0 && parentWidget())
        confetti_timer_.start();
}

FileResultRow* ResultsScreen::row_for_key(const QString& key) const {
    // An unknown key gives a null pointer, and so does a row deleted in the meantime, because the
    // hash holds QPointers.
    return push_rows_.value(key);
}

PushRow ResultsScreen::push_row(const FileResultRow& row) const {
    // Only the processed file itself identifies the voucher: no new path, nothing to hash.
    PushRow push;
    push.key = row.tally_key();
    // Requires a row with a result; both callers make sure of that before they get here.
    push.result = *row.result();
    push.listed_path = push.result.new_path.value_or(QString());
    push.config = row.tally_config();
    return push;
}

void ResultsScreen::_add_tally_actions(FileResultRow* row) {
    if (row->tally_action() == TallyAction::None || !row->result())
        return;
    // The counter is not reset between batches. If one batch uses keys 1 to 3, the next starts at
    // 4, so a late answer for key 2 can never match a new row.
    const QString key = QString::number(next_push_key_++);
    row->set_tally_key(key);
    // Registered before the offer below, so a button_changed emitted while offering already finds
    // its row.
    push_rows_.insert(key, row);
    if (row->tally_action() == TallyAction::BankStatement) {
        push_actions_->offer(key, row->tally_action(), *row->result());
        return;
    }
    // Invoices wait in the queue and get their button, or the badge, once the check has answered.
    pending_checks_.append(key);
}

void ResultsScreen::check_next_invoice(int generation) {
    // Ends the chain when the queue is empty, or when a newer batch has taken over and runs its
    // own.
    if (generation != check_generation_ || pending_checks_.isEmpty())
        return;
    const QString key = pending_checks_.takeFirst();
    // A guarded pointer, because the answer arrives later and the row may have been deleted by
    // then.
    const QPointer<FileResultRow> row(row_for_key(key));
    if (!row) {
        check_next_invoice(generation);
        return;
    }
    push_actions_->check_invoice_pushed(push_row(*row), [this, row, key, generation](bool pushed) {
        // Returns without asking for the next one: pending_checks_ now belongs to the newer batch,
        // and carrying on would run two chains over it.
        if (generation != check_generation_)
            return;
        if (row && row_for_key(key) == row) {
            if (pushed) {
                row->_add_pushed_badge();
                repaint_row(row);
            } else {
                push_actions_->offer(key, row->tally_action(), *row->result());
            }
        }
        // Runs even if the row has gone, so one lost row does not hold up the invoices behind it.
        check_next_invoice(generation);
    });
}

void ResultsScreen::_push_to_tally(FileResultRow* row) {
    // Repeats the checks of the delegate because the keyboard path and direct callers arrive here
    // without them; push_row needs the result to be present.
    if (!row || !row->result() || !row->push_button() || !row->push_button()->enabled)
        return;
    push_actions_->push(push_row(*row), false);
}

void ResultsScreen::repaint_row(FileResultRow* row) {
    // A linear search. A row that is no longer listed gives -1 and nothing is repainted.
    const qsizetype at = model_->rows().indexOf(row);
    if (at >= 0)
        view_->update(model_->index(static_cast<int>(at)));
}

void ResultsScreen::_on_row_action(int row, const QString& name) {
    FileResultRow* file = model_->at(row);
    if (!file)
        return;
    if (name == kRevealAction)
        file->_reveal();
    else if (file->actions().contains(name))
        _push_to_tally(file);
}

void ResultsScreen::_launch_confetti() {
    QWidget* host = window();
    if (!host)
        return;
    // Laid over the whole top-level window, not just this page, and raised so that sibling widgets
    // do not cover it.
    auto* confetti = new ConfettiOverlay(host);
    confetti->show();
    confetti->raise();
    confetti->start();
    emit confetti_launched();
}

void ResultsScreen::_open_output_folder() {
    // Checked at the click, as the folder may have been removed while the results were on screen;
    // the button then does nothing.
    if (output_dir_.isEmpty() || !QFileInfo(output_dir_).isDir())
        return;
    launch_detached(open_folder_command(output_dir_));
}

} // namespace scrivara
