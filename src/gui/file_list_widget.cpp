/*
 * Shows the chosen files as a list of painted rows and keeps each row's state in step with
 * processing. The widget turns paths into row states and hands them to the model, which owns them
 * and finds them by path; the delegate reads them back to paint, to size rows and to decide what a
 * click or tooltip hits. Clicks travel the other way, as delegate signals that the widget turns
 * into a removal or a push. Status reports change a row through the model's update, so the view
 * repaints it. Painting and hit testing derive their places from the same row rectangle and state,
 * so a change to one layout must be made in the other.
 */
#include "gui/file_list_widget.h"

#include "gui/plain_text.h"
#include "gui/theme_manager.h"
#include "utils/text.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <array>

namespace scrivara {
namespace {

// Pixel sizes shared by painting and hit testing. The row is laid out from both edges inwards: the
// badge from the left; the ✕, status, push button, size and lock from the right; the name gets
// what is left.
constexpr int kMargin = 12;
constexpr int kSpacing = 10;
constexpr int kRemoveSize = 22;
constexpr int kBadgeW = 36;
constexpr int kBadgeH = 22;
const QString kLockTip = QStringLiteral(
    "Password-protected — Scrivara will ask for the password before processing this file.");
const QString kUnlockedTip =
    QStringLiteral("Unlocked copy — Scrivara has a decrypted working copy of this file.");

struct StatusStyle {
    FileStatus status;
    QString glyph;
    QString color;
};

// Filled once from the dark table, before the theme follows the desktop.
const std::array<StatusStyle, 5>& status_table() {
    static const std::array<StatusStyle, 5> table = [] {
        const QMap<QString, QString> dark = ThemeManager::palette_colors(true);
        // Queued must stay first: status_glyph and status_color fall back to the front entry for a
        // status that is not in the table.
        return std::array<StatusStyle, 5>{{
            {file_status::queued, QStringLiteral("—"), QStringLiteral("#8B8D98")},
            {file_status::processing, QStringLiteral("◌"), dark.value(QStringLiteral("ACCENT"))},
            {file_status::success, QStringLiteral("✓"), dark.value(QStringLiteral("SUCCESS"))},
            {file_status::error, QStringLiteral("✕"), dark.value(QStringLiteral("ERROR"))},
            {file_status::skipped, QStringLiteral("⊘"), dark.value(QStringLiteral("SKIPPED_CLR"))},
        }};
    }();
    return table;
}
// Loaded with the module, as the table must not follow a later theme.
[[maybe_unused]] const auto& kStatusTableAtLoad = status_table();

// Starts from the application font, so the family follows the desktop, but sets the size in pixels
// because the row's boxes are in pixels too.
QFont pixel_font(int px, bool bold = false) {
    QFont font = QApplication::font();
    font.setPixelSize(px);
    font.setBold(bold);
    return font;
}

// Looked up on each call, whereas the status colours are kept from the first fill of status_table.
QColor theme(const char* key) {
    return ThemeManager::qcolor(QLatin1String(key));
}

// Boxes are measured with the same font and text that paint draws. If the two differ, text is cut
// off or the click and tooltip areas drift away from what is seen.
int text_width(const QFont& font, const QString& text) {
    return QFontMetrics(font).horizontalAdvance(text);
}

} // namespace

TypeBadge type_badge_for(const QString& path) {
    // suffix() is the part after the last dot, so "scan.v2.PDF" gives "pdf". A name without a dot,
    // or with an extension not in the map, gets the grey FILE badge.
    const QString suffix = QFileInfo(path).suffix().toLower();
    static const QHash<QString, TypeBadge> map{
        {QStringLiteral("pdf"), {QStringLiteral("PDF"), QStringLiteral("#E5484D")}},
        {QStringLiteral("jpg"), {QStringLiteral("JPG"), QStringLiteral("#52A8FF")}},
        {QStringLiteral("jpeg"), {QStringLiteral("JPG"), QStringLiteral("#52A8FF")}},
        {QStringLiteral("png"), {QStringLiteral("PNG"), QStringLiteral("#4CC38A")}},
        {QStringLiteral("tiff"), {QStringLiteral("TIFF"), QStringLiteral("#F5A623")}},
        {QStringLiteral("tif"), {QStringLiteral("TIFF"), QStringLiteral("#F5A623")}},
        {QStringLiteral("heic"), {QStringLiteral("HEIC"), QStringLiteral("#B57BFF")}},
        {QStringLiteral("webp"), {QStringLiteral("WEBP"), QStringLiteral("#52A8FF")}},
        {QStringLiteral("bmp"), {QStringLiteral("BMP"), QStringLiteral("#8B8D98")}},
    };
    return map.value(suffix, {QStringLiteral("FILE"), QStringLiteral("#8B8D98")});
}

QString status_glyph(const FileStatus& status) {
    for (const StatusStyle& s : status_table()) {
        if (s.status == status)
            return s.glyph;
    }
    return status_table().front().glyph;
}

QString status_color(const FileStatus& status) {
    for (const StatusStyle& s : status_table()) {
        if (s.status == status)
            return s.color;
    }
    return status_table().front().color;
}

// Units change at 1024 and 1048576, and MB is the largest: 1536 gives "1.5 KB" and 5 * 1024 *
// 1048576 gives "5120.0 MB". A negative size would be printed as bytes, so callers rule out the -1
// of an unreadable file first.
QString format_size(qint64 bytes) {
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1048576)
        return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 1);
}

QString files_selected_text(int count) {
    return count == 1 ? QStringLiteral("1 file selected")
                      : QStringLiteral("%1 files selected").arg(count);
}

// Both status_rect and paint use this string, so a longer progress text widens the status box and
// moves the button, size and lock to the left.
QString FileRowState::status_text() const {
    const QString glyph = status_glyph(status);
    return progress_text.isEmpty() ? glyph : glyph + QLatin1Char(' ') + progress_text;
}

// A status that matches none of the four tests reads as queued, the same fallback the glyph and
// colour use.
QString status_words(const FileStatus& status) {
    if (status == file_status::processing)
        return QStringLiteral("Processing");
    if (status == file_status::success)
        return QStringLiteral("Done");
    if (status == file_status::error)
        return QStringLiteral("Failed");
    if (status == file_status::skipped)
        return QStringLiteral("Skipped");
    return QStringLiteral("Queued");
}

// Joins the parts that apply with commas. A 2048-byte a.pdf renamed to b.pdf reads "a.pdf, 2.0 KB,
// Done, new name b.pdf".
QString FileRowState::accessible_text() const {
    QStringList parts{name};
    if (size >= 0)
        parts << format_size(size);
    parts << status_words(status);
    if (!progress_text.isEmpty())
        parts << progress_text;
    // The tooltip is tried first because it holds the full new name, while the second line has an
    // arrow and may be shortened. After an error the second line equals the progress text, which
    // was added above, so it is not said twice.
    if (!second_tooltip.isEmpty())
        parts << QStringLiteral("new name ") + second_tooltip;
    else if (!second_line.isEmpty() && second_line != progress_text)
        parts << second_line;
    if (is_protected)
        parts << (unlocked ? QStringLiteral("unlocked copy")
                           : QStringLiteral("password-protected"));
    // The button's text is read out even while it is disabled; actions() lists it only when it can
    // be run.
    if (push_button)
        parts << push_button->text;
    return parts.join(QStringLiteral(", "));
}

// These texts come back as the name in FileListWidget::_on_row_action, which compares them with
// kRemoveAction and default_action(), so both sides must use the same strings.
QStringList FileRowState::actions() const {
    QStringList names;
    if (const QString push = default_action(); !push.isEmpty())
        names << push;
    if (remove_visible)
        names << kRemoveAction;
    return names;
}

QString FileRowState::default_action() const {
    return push_button && push_button->enabled ? push_button->text : QString();
}

// ---- model ----

FileListModel::FileListModel(QObject* parent) : QAbstractListModel(parent) {}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a child level, and a flat list has none; Qt expects 0 there.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size()))
        return {};
    const FileRowState& r = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole)
        return r.name;
    if (role == Qt::UserRole)
        return r.path;
    if (role == Qt::AccessibleTextRole)
        return r.accessible_text();
    if (role == row_roles::Actions)
        return r.actions();
    if (role == row_roles::DefaultAction)
        return r.default_action();
    return {};
}

// Works in two passes because beginInsertRows needs the exact number of new rows before rows_
// changes. With 3 rows listed, the new paths x, y, x give x index 3 and y index 4, drop the second
// x and announce rows 3 to 4.
void FileListModel::append(std::vector<FileRowState> rows) {
    std::vector<FileRowState> fresh;
    fresh.reserve(rows.size());
    for (FileRowState& r : rows) {
        if (index_.contains(r.path))
            continue;
        // Entered while filtering, so a path repeated within the same batch is caught as well. It
        // must come before the move below, which takes the path out of r.
        index_.insert(r.path, static_cast<int>(rows_.size() + fresh.size()));
        fresh.push_back(std::move(r));
    }
    // With nothing new the last row would lie before the first, a range beginInsertRows does not
    // accept.
    if (fresh.empty())
        return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
    for (FileRowState& r : fresh) {
        // An unreadable file has size -1 and counts as 0. remove() clamps the same way, so the
        // total returns to what it was.
        total_size_ += qMax<qint64>(0, r.size);
        rows_.push_back(std::move(r));
    }
    endInsertRows();
}

bool FileListModel::remove(const QString& path_ref) {
    // The caller's path may live in the row that is erased below.
    const QString path = path_ref;
    const int i = index_of(path);
    if (i < 0)
        return false;
    beginRemoveRows({}, i, i);
    total_size_ -= qMax<qint64>(0, rows_[static_cast<std::size_t>(i)].size);
    rows_.erase(rows_.begin() + i);
    index_.remove(path);
    // The erase moved every later row up by one: removing row 2 of 5 turns rows 3 and 4 into 2 and
    // 3. The index has to be right before endRemoveRows, whose signal may lead listeners to look
    // rows up by path.
    reindex(i);
    endRemoveRows();
    return true;
}

void FileListModel::clear() {
    // A reset makes views drop all they hold about the rows at once, instead of handling one
    // removal per row.
    beginResetModel();
    rows_.clear();
    index_.clear();
    total_size_ = 0;
    endResetModel();
}

int FileListModel::index_of(const QString& path) const {
    return index_.value(path, -1);
}

// Null for a path that is not listed. The pointer leads into the vector, so use it at once: an
// append, remove or clear can leave it dangling.
const FileRowState* FileListModel::row(const QString& path) const {
    const int i = index_of(path);
    return i < 0 ? nullptr : &rows_[static_cast<std::size_t>(i)];
}

// Rows before `from` have kept their position, so only the tail is rewritten.
void FileListModel::reindex(int from) {
    for (int i = from; i < static_cast<int>(rows_.size()); ++i)
        index_[rows_[static_cast<std::size_t>(i)].path] = i;
}

// ---- delegate ----

FileRowDelegate::FileRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QRect FileRowDelegate::remove_rect(const QRect& row) {
    // QRect::right() is the last pixel inside, hence the + 1. In a row covering x 0 to 399 the box
    // starts at 399 - 12 - 22 + 1 = 366 and ends at 387, which leaves 12 pixels free.
    return {row.right() - kMargin - kRemoveSize + 1, row.top() + (row.height() - kRemoveSize) / 2,
            kRemoveSize, kRemoveSize};
}

QRect FileRowDelegate::badge_rect(const QRect& row) {
    return {row.left() + kMargin, row.top() + (row.height() - kBadgeH) / 2, kBadgeW, kBadgeH};
}

QRect FileRowDelegate::status_rect(const QRect& row, const FileRowState& state) {
    // At least 18 pixels wide, so a lone glyph does not make the box too narrow.
    const int w = qMax(18, text_width(pixel_font(13), state.status_text()) + 2);
    // The place of the ✕ is reserved even when it is hidden, so the status does not jump when
    // removal is locked or unlocked. With the ✕ at 366 and a width of 18, the status starts at 366
    // - 10 - 18 = 338.
    const QRect remove = remove_rect(row);
    return {remove.left() - kSpacing - w, row.top(), w, row.height()};
}

// A null rectangle stands for "no button"; lock_rect and paint test for it and then measure from
// the status instead.
QRect FileRowDelegate::push_rect(const QRect& row, const FileRowState& state) {
    if (!state.push_button)
        return {};
    const QRect status = status_rect(row, state);
    const int w = state.push_button->width;
    const int h = 28;
    return {status.left() - kSpacing - w, row.top() + (row.height() - h) / 2, w, h};
}

// Repeats the right-to-left steps of paint: button or status, then the size if known, then the
// lock. It gives a place for unprotected rows too, so callers check is_protected themselves.
QRect FileRowDelegate::lock_rect(const QRect& row, const FileRowState& state) {
    const QRect push = push_rect(row, state);
    const QRect status = push.isNull() ? status_rect(row, state) : push;
    const QString size = state.size < 0 ? QString() : format_size(state.size);
    const int size_w = text_width(pixel_font(11), size);
    const int right = status.left() - kSpacing - (size_w > 0 ? size_w + kSpacing : 0);
    // Measured with the closed lock in both states, so the box keeps its width when the file is
    // unlocked.
    const int w = text_width(pixel_font(14), QStringLiteral("🔒")) + 2;
    return {right - w, row.top(), w, row.height()};
}

// The hover area for the second line's tooltip, in the lower half of the row. Without a lock mark
// it also takes the space the lock would fill, and qMax keeps the width from going negative in a
// narrow row.
QRect FileRowDelegate::second_line_rect(const QRect& row, const FileRowState& state) {
    const int left = badge_rect(row).right() + 1 + kSpacing;
    const int right = state.is_protected ? lock_rect(row, state).left() - kSpacing
                                         : lock_rect(row, state).right();
    return {left, row.top() + row.height() / 2, qMax(0, right - left), row.height() / 2 - 6};
}

void FileRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    // Needs the file model itself: with any other model, a proxy included, the row is left
    // unpainted. The return comes before save(), so save and restore stay paired.
    const auto* model = qobject_cast<const FileListModel*>(index.model());
    if (!model)
        return;
    const FileRowState& r = model->at(index.row());
    const QRect row = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // Bottom border in the palette's mid colour.
    painter->setPen(option.palette.color(QPalette::Mid));
    painter->drawLine(row.left(), row.bottom(), row.right(), row.bottom());

    // Painted before the contents, so the badge and texts lie on top of it.
    paint_row_focus(painter, option, row);

    // Type badge.
    const QRect badge = badge_rect(row);
    QPainterPath path;
    path.addRoundedRect(badge, 4, 4);
    painter->fillPath(path, QColor(r.badge.color));
    painter->setPen(Qt::white);
    painter->setFont(pixel_font(9, true));
    painter->drawText(badge, Qt::AlignCenter, r.badge.text);

    // Right side: ✕, status, size, lock mark.
    if (r.remove_visible) {
        const bool hovered = hovered_remove_row_ == index.row();
        if (hovered) {
            QPainterPath circle;
            // A radius of 11 on a 22-pixel square makes a full circle.
            circle.addRoundedRect(remove_rect(row), 11, 11);
            painter->fillPath(circle,
                              ThemeManager::parse_color(QStringLiteral("rgba(229,72,77,0.11)")));
        }
        painter->setPen(hovered ? theme("ERROR") : theme("TEXT_SECONDARY"));
        painter->setFont(pixel_font(11));
        painter->drawText(remove_rect(row), Qt::AlignCenter, QStringLiteral("✕"));
    }
    const QRect status = status_rect(row, r);
    painter->setPen(QColor(status_color(r.status)));
    painter->setFont(pixel_font(13));
    painter->drawText(status, Qt::AlignCenter, r.status_text());

    const QRect push = push_rect(row, r);
    // push_rect is null exactly when there is no button, so the optional holds a value inside this
    // block.
    if (!push.isNull()) {
        const PushButtonState& b = *r.push_button;
        QPainterPath pill;
        pill.addRoundedRect(push, 6, 6);
        // The primary button's look: ACCENT, the palette's mid colour when disabled.
        const QColor fill = b.green     ? theme("SUCCESS")
                            : b.enabled ? theme("ACCENT")
                                        : option.palette.color(QPalette::Mid);
        painter->fillPath(pill, fill);
        painter->setPen(b.green || b.enabled ? QColor(Qt::white) : theme("PLACEHOLDER"));
        painter->setFont(pixel_font(b.green ? 10 : 12, true));
        // The text box loses 6 pixels on each side, and the elision uses the same width less 12: a
        // 90-pixel button leaves 78 for the text.
        painter->drawText(
            push.adjusted(6, 0, -6, 0), Qt::AlignCenter | Qt::TextSingleLine,
            QFontMetrics(painter->font()).elidedText(b.text, Qt::ElideRight, push.width() - 12));
    }

    const QString size = r.size < 0 ? QString() : format_size(r.size);
    // The edge where free space ends. The size and the lock each move it left, and the name column
    // takes the rest, so a row without them shows more of its name.
    int right = (push.isNull() ? status.left() : push.left()) - kSpacing;
    if (!size.isEmpty()) {
        const QFont f = pixel_font(11);
        const int w = text_width(f, size);
        painter->setPen(theme("TEXT_SECONDARY"));
        painter->setFont(f);
        painter->drawText(QRect(right - w, row.top(), w, row.height()), Qt::AlignCenter, size);
        right -= w + kSpacing;
    }
    if (r.is_protected) {
        const QRect lock = lock_rect(row, r);
        painter->setPen(r.unlocked ? theme("SUCCESS") : theme("WARNING"));
        painter->setFont(pixel_font(14));
        painter->drawText(lock, Qt::AlignCenter,
                          r.unlocked ? QStringLiteral("🔓") : QStringLiteral("🔒"));
        right = lock.left() - kSpacing;
    }

    // Name column.
    const int left = badge.right() + 1 + kSpacing;
    const int width = qMax(0, right - left);
    const QFont name_font = ThemeManager::font_small_bold();
    painter->setFont(name_font);
    painter->setPen(option.palette.color(QPalette::WindowText));
    const QFontMetrics fm(name_font);
    // Cut in the middle, so both the start of the name and its extension stay readable.
    const QString name = fm.elidedText(r.name, Qt::ElideMiddle, width);
    if (r.second_line.isEmpty()) {
        painter->drawText(QRect(left, row.top(), width, row.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
    } else {
        // Two lines meet at the middle. In a 60-pixel row starting at 0 the name fills y 6 to 29,
        // aligned to the bottom, and the second line fills y 31 to 53, aligned to the top.
        const int mid = row.top() + row.height() / 2;
        painter->drawText(QRect(left, row.top() + 6, width, mid - row.top() - 6),
                          Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine, name);
        const QFont second = pixel_font(11);
        painter->setFont(second);
        painter->setPen(r.second_color);
        painter->drawText(QRect(left, mid + 1, width, row.bottom() - mid - 6),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                          QFontMetrics(second).elidedText(r.second_line, Qt::ElideRight, width));
    }
    painter->restore();
}

QSize FileRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const auto* model = qobject_cast<const FileListModel*>(index.model());
    // Rows are 46 pixels high, or 60 with a second line, so a row that gains one needs a new
    // layout; set_file_status asks for it. The width falls back to 200 while the view has none.
    const int h = model ? model->at(index.row()).height() : 46;
    return {option.rect.width() > 0 ? option.rect.width() : 200, h};
}

bool FileRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::MouseMove) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const int hovered =
            remove_rect(option.rect).contains(mouse->position().toPoint()) ? index.row() : -1;
        // Repaints only when the pointer enters or leaves a ✕, not on every move. The whole
        // viewport is updated because the old and the new row may both change.
        if (hovered != hovered_remove_row_) {
            hovered_remove_row_ = hovered;
            // Relies on the delegate being created with the view as its parent; otherwise the
            // hover changes without a repaint.
            if (auto* view = qobject_cast<QAbstractItemView*>(parent()))
                view->viewport()->update();
        }
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const auto* files = qobject_cast<const FileListModel*>(model);
        if (files && mouse->button() == Qt::LeftButton &&
            remove_rect(option.rect).contains(mouse->position().toPoint()) &&
            files->at(index.row()).remove_visible) {
            // A copy: the receiver erases the row that holds the path.
            const QString path = files->at(index.row()).path;
            emit remove_requested(path);
            // Returns at once, because the row and its index may no longer exist after the signal.
            return true;
        }
        if (files && mouse->button() == Qt::LeftButton) {
            const FileRowState& r = files->at(index.row());
            if (r.push_button && r.push_button->enabled &&
                push_rect(option.rect, r).contains(mouse->position().toPoint())) {
                emit push_requested(r.path);
                return true;
            }
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool FileRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                const QStyleOptionViewItem& option, const QModelIndex& index) {
    const auto* model = qobject_cast<const FileListModel*>(index.model());
    if (!model || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const FileRowState& r = model->at(index.row());
    QString tip;
    // The lock is tested first and only on protected rows, since lock_rect gives a rectangle for
    // the others as well.
    if (r.is_protected && lock_rect(option.rect, r).contains(event->pos()))
        tip = r.unlocked ? kUnlockedTip : kLockTip;
    else if (!r.second_tooltip.isEmpty() && second_line_rect(option.rect, r).contains(event->pos()))
        tip = r.second_tooltip;
    if (tip.isEmpty()) {
        // Takes away a tip left from another spot in the same row when the pointer is now over a
        // part without one.
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), plain_tooltip(tip), view);
    return true;
}

// ---- list ----

FileListWidget::FileListWidget(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("fileListFrame"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("fileListHeader"));
    header_->setFixedHeight(42);
    auto* head = new QHBoxLayout(header_);
    head->setContentsMargins(14, 0, 14, 0);
    head->setSpacing(10);
    count_label_ = new QLabel(files_selected_text(0), header_);
    count_label_->setFont(ThemeManager::font_small_bold());
    size_label_ = new QLabel(header_);
    size_label_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;")
                                   .arg(ThemeManager::color(QStringLiteral("TEXT_SECONDARY"))));
    add_more_ = new QPushButton(QStringLiteral("+ Add more"), header_);
    add_more_->setObjectName(QStringLiteral("secondaryBtn"));
    clear_ = new QPushButton(QStringLiteral("Clear all"), header_);
    clear_->setObjectName(QStringLiteral("secondaryBtn"));
    head->addWidget(count_label_);
    head->addWidget(size_label_);
    head->addStretch();
    head->addWidget(add_more_);
    head->addWidget(clear_);
    layout->addWidget(header_);

    model_ = new FileListModel(this);
    view_ = new RowListView(this);
    view_->setObjectName(QStringLiteral("fileListView"));
    view_->setAccessibleName(QStringLiteral("Selected files"));
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows are neither selected nor edited; mouse events still reach the delegate's editorEvent,
    // which handles the clicks.
    view_->setSelectionMode(QAbstractItemView::NoSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Without tracking, Qt sends mouse moves only while a button is held, and the ✕ would not
    // light up on hover.
    view_->setMouseTracking(true);
    // Lays out 500 rows at a time and lets events through in between, so 10000 files take 20 short
    // steps rather than one long stall.
    view_->setLayoutMode(QListView::Batched);
    view_->setBatchSize(500);
    view_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    view_->viewport()->setAutoFillBackground(false);
    view_->setModel(model_);
    auto* delegate = new FileRowDelegate(view_);
    delegate_ = delegate;
    view_->setItemDelegate(delegate);
    // The pointer leaves the viewport, not this frame, so the Leave event has to be watched there.
    view_->viewport()->installEventFilter(this);
    layout->addWidget(view_, 1);

    connect(add_more_, &QPushButton::clicked, this, &FileListWidget::add_more_requested);
    connect(clear_, &QPushButton::clicked, this, &FileListWidget::clear_requested);
    connect(delegate, &FileRowDelegate::remove_requested, this, &FileListWidget::_on_remove);
    connect(view_, &RowListView::action_requested, this, &FileListWidget::_on_row_action);

    push_actions_ = new TallyPushActions(PushScreen::FileList, this, this);
    connect(delegate, &FileRowDelegate::push_requested, this,
            [this](const QString& path) { _push(path); });
    // The row keeps a copy of the button state, and this signal refreshes it. Painting, hit
    // testing and actions read only that copy.
    connect(push_actions_, &TallyPushActions::button_changed, this, [this](const QString& path) {
        const PushButtonState* button = push_actions_->button(path);
        if (button)
            model_->update(path, [&](FileRowState& r) { r.push_button = *button; });
    });
}

// Clicks, row actions and automatic pushes all pass through here, so these checks hold for each:
// the row must exist, have a result and show an enabled button.
void FileListWidget::_push(const QString& path, bool automatic) {
    const FileRowState* r = model_->row(path);
    if (!r || !r->result || !r->push_button || !r->push_button->enabled)
        return;
    push_actions_->push({path, path, *r->result, tally_config_}, automatic);
}

bool FileListWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_->viewport() && event->type() == QEvent::Leave) {
        // No more moves arrive once the pointer is outside, so the last ✕ would stay lit. The
        // event is still passed on to the base class.
        delegate_->clear_hover();
        view_->viewport()->update();
    }
    return QFrame::eventFilter(watched, event);
}

// append drops paths already listed, so adding a file again keeps its row with its status, result
// and lock state.
void FileListWidget::add_files(const QStringList& paths,
                               const QHash<QString, bool>& encryption_status,
                               const QHash<QString, qint64>& sizes) {
    std::vector<FileRowState> rows;
    rows.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& path : paths) {
        FileRowState r;
        r.path = path;
        r.name = QFileInfo(path).fileName();
        r.badge = type_badge_for(path);
        r.size = sizes.value(path, -1);
        r.is_protected = encryption_status.value(path, false);
        rows.push_back(std::move(r));
    }
    model_->append(std::move(rows));
    _refresh_summary();
}

void FileListWidget::mark_file_unlocked(const QString& path) {
    // is_protected stays set, which is what keeps a lock mark on the row; only its glyph, colour
    // and tooltip change.
    model_->update(path, [](FileRowState& r) {
        if (r.is_protected)
            r.unlocked = true;
    });
}

void FileListWidget::remove_file(const QString& path_ref) {
    // A reference into the row would name the next row once it is erased.
    const QString path = path_ref;
    push_actions_->forget(path);
    model_->remove(path);
    _refresh_summary();
    // Sent last, so receivers find the row gone and the count and total already updated.
    emit file_removed(path);
}

// Empties the list without a file_removed signal for each file.
void FileListWidget::clear_files() {
    push_actions_->forget_all();
    model_->clear();
    _refresh_summary();
}

void FileListWidget::set_file_status(const QString& path, const FileStatus& status,
                                     const QString& renamed_to, const QString& progress_text,
                                     const std::optional<ProcessingResult>& result) {
    const TallyConfig tally = *tally_config_;
    // Read before the update, to tell below whether the row has just grown from 46 to 60 pixels.
    const bool had_second = [&] {
        const FileRowState* r = model_->row(path);
        return r && !r->second_line.isEmpty();
    }();
    TallyDecision decision;
    const bool changed = model_->update(path, [&](FileRowState& r) {
        r.status = status;
        // A report without a result keeps the earlier one, which a later push still needs.
        if (result)
            r.result = result;
        r.progress_text = progress_text;
        // Each report sets this anew: a row locked by lock_all gets its ✕ back as soon as it ends
        // in success, error or skipped.
        r.remove_visible = status != file_status::processing;
        // Other reports, including a success without a new name, leave the second line as it was.
        if (status == file_status::success && !renamed_to.isEmpty()) {
            r.second_line = QStringLiteral("→ ") + middle_ellipsis(renamed_to, 70);
            r.second_tooltip = renamed_to;
            const bool cached = r.result && r.result->from_cache;
            r.second_color = cached ? theme("TEXT_SECONDARY") : theme("SUCCESS");
            decision = decide_tally_action(status, renamed_to, r.result, tally);
            // The hook can withdraw the decision; the new name is shown all the same.
            if (!tally_hooks().row_actions_available())
                decision = {};
            // Once added, the push action stays for the row's life.
            if (decision.action != TallyAction::None && r.tally.action == TallyAction::None)
                r.tally = decision;
        } else if (status == file_status::error && !progress_text.isEmpty()) {
            r.second_line = progress_text;
            r.second_tooltip.clear();
            r.second_color = theme("ERROR");
        }
    });
    if (changed && decision.action != TallyAction::None) {
        const FileRowState* r = model_->row(path);
        // Uses the action stored in the row, not the new decision, because a repeated success must
        // keep the action first offered.
        push_actions_->offer(path, r->tally.action, *r->result);
        // An automatic push starts whenever the row turns "success" with an enabled button.
        if (decision.push_now)
            _push(path, true);
    }
    // A row that grows needs a new layout of the view: one for a whole burst of reports.
    if (changed && !had_second && !model_->row(path)->second_line.isEmpty() && !relayout_pending_) {
        relayout_pending_ = true;
        // Runs once control is back in the event loop. If 300 rows grow before then, the flag lets
        // only the first one schedule a layout. With view_ as context the call is dropped if the
        // view is destroyed first.
        QTimer::singleShot(0, view_, [this] {
            relayout_pending_ = false;
            view_->doItemsLayout();
        });
    }
}

void FileListWidget::set_tally_config(SharedTallyConfig config) {
    // A null config becomes a default one, so tally_config_ can be dereferenced without a check,
    // as set_file_status does.
    tally_config_ = config ? std::move(config) : std::make_shared<TallyConfig>();
}

void FileListWidget::lock_all() {
    model_->update_all([](FileRowState& r) {
        // Finished, failed and skipped rows keep their ✕ and can still be removed during a run.
        if (r.status == file_status::queued || r.status == file_status::processing)
            r.remove_visible = false;
    });
}

void FileListWidget::unlock_all() {
    model_->update_all([](FileRowState& r) { r.remove_visible = true; });
}

// Hides the whole header, count and size included, rather than greying out its buttons; the rows
// stay in place.
void FileListWidget::set_controls_enabled(bool enabled) {
    header_->setVisible(enabled);
}

QStringList FileListWidget::get_files() const {
    QStringList files;
    files.reserve(model_->rowCount());
    for (int i = 0; i < model_->rowCount(); ++i)
        files << model_->at(i).path;
    return files;
}

int FileListWidget::file_count() const {
    return model_->rowCount();
}

void FileListWidget::_on_remove(const QString& path) {
    remove_file(path);
}

void FileListWidget::_on_row_action(int row, const QString& name) {
    // The row number comes from outside the model and may be out of range, where at() would throw.
    if (row < 0 || row >= model_->rowCount())
        return;
    // A copy: removing the row erases the state that holds the path.
    const FileRowState& r = model_->at(row);
    const QString path = r.path;
    if (name == kRemoveAction) {
        // Checked again here, since an action can be requested by name without a click on the ✕.
        if (r.remove_visible)
            remove_file(path);
    } else if (name == r.default_action()) {
        _push(path);
    }
}

// To be called after each change to the set of rows. Unreadable files count in the number but not
// in the size: files of 1 MB, 0.5 MB and one unreadable give "3 files selected" and "· 1.5 MB". A
// total of 0 shows no size.
void FileListWidget::_refresh_summary() {
    count_label_->setText(files_selected_text(model_->rowCount()));
    const qint64 total = model_->total_size();
    size_label_->setText(total > 0 ? QStringLiteral("· ") + format_size(total) : QString());
}

} // namespace scrivara
