#pragma once

#include <QAccessible>
#include <QHash>
#include <QListView>
#include <QPointer>
#include <QStyleOptionViewItem>

class QMenu;

class QPainter;

namespace scrivara {

// What a painted row offers, answered by the row models alongside Qt::AccessibleTextRole.
namespace row_roles {
// QStringList: the row's actions, named by what they do, in the order the row shows them.
inline constexpr int Actions = Qt::UserRole + 40;
// QString: the action Return and Space trigger; empty for none.
inline constexpr int DefaultAction = Qt::UserRole + 41;
} // namespace row_roles

inline const QString kRemoveAction = QStringLiteral("Remove");
inline const QString kRevealAction = QStringLiteral("Reveal");

// A list of delegate-painted rows that keyboards and assistive technologies use as they would
// rows of real buttons. It takes focus; Delete runs the current row's "Remove", Return and
// Space its default action, the context-menu key (or Shift+F10, or a right click) offers its
// actions in a menu. Assistive technologies see one list item per row, whose name is the
// model's accessible text and whose actions are the row's. Every way in ends in
// action_requested, and only for an action the row offers at that moment.
class RowListView final : public QListView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RowListView)

public:
    explicit RowListView(QWidget* parent = nullptr);
    ~RowListView() override;

    void setModel(QAbstractItemModel* model) override;

    [[nodiscard]] QStringList row_actions(int row) const;
    // Emits action_requested when the row offers the action; false otherwise.
    bool trigger_action(int row, const QString& name);
    // The open actions menu, if any (tests).
    [[nodiscard]] QMenu* actions_menu() const;

    // The accessible item of a row, made on first use and dropped when the rows change.
    [[nodiscard]] QAccessibleInterface* accessible_row(int row) const;

signals:
    void action_requested(int row, const QString& name);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void show_actions_menu(const QModelIndex& index, const QPoint& global_pos);
    void forget_accessible_rows();

    QPointer<QMenu> menu_;
    mutable QHash<int, QAccessible::Id> accessible_rows_;
    QList<QMetaObject::Connection> model_connections_;
};

// The keyboard's current row, while its list has focus: an accent ring inside `row`. For the
// delegates of a RowListView.
void paint_row_focus(QPainter* painter, const QStyleOptionViewItem& option, const QRect& row);

} // namespace scrivara
