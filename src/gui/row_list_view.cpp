/*
 * Provides a list view whose rows offer named actions through the keyboard, a context menu and
 * assistive technology. The three routes meet in trigger_action, which checks the name against
 * what the row offers now and emits action_requested; carrying it out is left to the receiver. For
 * accessibility, a factory gives the view a list object, which hands out row objects made on
 * demand. The view caches these by row number and drops them when the model's rows change.
 */
#include "gui/row_list_view.h"

#include "gui/theme_manager.h"

#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QWindow>

namespace scrivara {
namespace {

// One painted row as an assistive technology sees it: a list item with the row's text and
// actions, read live from the model, so a status change needs no new item.
class AccessibleRow final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    AccessibleRow(RowListView* view, int row) : view_(view), row_(row) {}

    // The queries that read the model test this first. An assistive client may hold on to the
    // object after the view is destroyed, when the QPointer reads null, or after the list has
    // shrunk below this row; the answers then turn empty.
    bool isValid() const override {
        return view_ && view_->model() && row_ >= 0 && row_ < view_->model()->rowCount();
    }
    // A painted row has no QObject behind it, so it is registered and found by id through
    // accessible_row.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!isValid())
            return {};
        const QModelIndex index = view_->model()->index(row_, 0);
        if (t == QAccessible::Name)
            return index.data(Qt::AccessibleTextRole).toString();
        if (t == QAccessible::Description)
            return index.data(Qt::AccessibleDescriptionRole).toString();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    // visualRect works in viewport coordinates while screen coordinates are wanted, so the corner
    // is mapped and the size kept. A row at (0, 40) in a viewport whose origin is at (100, 200) on
    // screen starts at (100, 240).
    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect local = view_->visualRect(view_->model()->index(row_, 0));
        return {view_->viewport()->mapToGlobal(local.topLeft()), local.size()};
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    // The rows share one focusable widget, so a row counts as focused only when the view has focus
    // and the row is current. A row scrolled out of sight remains a child and is merely marked
    // offscreen.
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        const QModelIndex index = view_->model()->index(row_, 0);
        s.focused = view_->hasFocus() && view_->currentIndex() == index;
        const QRect local = view_->visualRect(index);
        if (!view_->isVisible() || !view_->viewport()->rect().intersects(local))
            s.offscreen = true;
        return s;
    }
    // The cast to the action base matters: the class has two bases, and a void pointer taken
    // straight from this would not point at the action part.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        return isValid() ? view_->row_actions(row_) : QStringList();
    }
    void doAction(const QString& name) override {
        if (isValid())
            view_->trigger_action(row_, name);
    }
    // Mirrors the keys handled in keyPressEvent, so a change there belongs here too. The remove
    // test comes first: if removal is also the default action, only Delete is reported.
    QStringList keyBindingsForAction(const QString& name) const override {
        if (!isValid())
            return {};
        if (name == kRemoveAction)
            return {QStringLiteral("Delete")};
        const QModelIndex index = view_->model()->index(row_, 0);
        if (name == index.data(row_roles::DefaultAction).toString())
            return {QStringLiteral("Return"), QStringLiteral("Space")};
        return {};
    }

    [[nodiscard]] const RowListView* view() const { return view_; }
    [[nodiscard]] int row() const { return row_; }

private:
    QPointer<RowListView> view_;
    int row_;
};

// The view itself: a list whose children are its rows (not its scroll bars).
class AccessibleRowList final : public QAccessibleWidget {
public:
    explicit AccessibleRowList(RowListView* view) : QAccessibleWidget(view, QAccessible::List) {}

    int childCount() const override {
        const RowListView* v = list();
        return v && v->model() ? v->model()->rowCount() : 0;
    }
    QAccessibleInterface* child(int index) const override {
        const RowListView* v = list();
        return v && index >= 0 && index < childCount() ? v->accessible_row(index) : nullptr;
    }
    // The dynamic_cast turns away null and foreign interfaces, and the view comparison turns away
    // rows of another list; these and rows that are no longer valid give -1.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* row = dynamic_cast<const AccessibleRow*>(child);
        return row && row->view() == list() && row->isValid() ? row->row() : -1;
    }
    // The point arrives in screen coordinates and is mapped to the viewport. Empty space below the
    // last row has no valid index and gives null.
    QAccessibleInterface* childAt(int x, int y) const override {
        const RowListView* v = list();
        if (!v)
            return nullptr;
        const QModelIndex index = v->indexAt(v->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const RowListView* v = list();
        if (!v || !v->hasFocus() || !v->currentIndex().isValid())
            return nullptr;
        return child(v->currentIndex().row());
    }

private:
    [[nodiscard]] RowListView* list() const { return qobject_cast<RowListView*>(object()); }
};

// Qt calls this with the object's class name and then those of its base classes, so subclasses of
// the view can match too. The name match is what justifies the static_cast; null leaves the object
// to other factories.
QAccessibleInterface* row_list_factory(const QString& class_name, QObject* object) {
    if (object && object->isWidgetType() &&
        class_name == QLatin1String(RowListView::staticMetaObject.className()))
        return new AccessibleRowList(static_cast<RowListView*>(object));
    return nullptr;
}

} // namespace

RowListView::RowListView(QWidget* parent) : QListView(parent) {
    // The initialiser of a function-local static runs once, so the factory is installed a single
    // time however many views are created.
    static const bool installed = [] {
        QAccessible::installFactory(&row_list_factory);
        return true;
    }();
    Q_UNUSED(installed);
    setFocusPolicy(Qt::StrongFocus);
}

// The row interfaces are held by Qt's accessibility registry, not by the view as children, so they
// would outlast it if they were not deleted by id.
RowListView::~RowListView() {
    forget_accessible_rows();
}

// The old connections are cut first, so the former model can no longer clear rows cached for the
// new one. Cached rows go as well, since they would answer for the new model under old numbers.
// Changes of data need no connection, because texts are read live.
void RowListView::setModel(QAbstractItemModel* model) {
    for (const QMetaObject::Connection& c : std::as_const(model_connections_))
        disconnect(c);
    model_connections_.clear();
    forget_accessible_rows();
    QListView::setModel(model);
    if (!model)
        return;
    // Accessible items are named by row number: any change of rows makes them stale.
    const auto forget = [this] { forget_accessible_rows(); };
    model_connections_ << connect(model, &QAbstractItemModel::rowsInserted, this, forget)
                       << connect(model, &QAbstractItemModel::rowsRemoved, this, forget)
                       << connect(model, &QAbstractItemModel::rowsMoved, this, forget)
                       << connect(model, &QAbstractItemModel::modelReset, this, forget)
                       << connect(model, &QAbstractItemModel::layoutChanged, this, forget);
}

QStringList RowListView::row_actions(int row) const {
    if (!model() || row < 0 || row >= model()->rowCount())
        return {};
    return model()->index(row, 0).data(row_roles::Actions).toStringList();
}

// The name is checked again here because a menu or an assistive client may have picked it before
// the row stopped offering it. True means that the signal was emitted, not that the action
// succeeded.
bool RowListView::trigger_action(int row, const QString& name) {
    if (name.isEmpty() || !row_actions(row).contains(name))
        return false;
    emit action_requested(row, name);
    return true;
}

QMenu* RowListView::actions_menu() const {
    return menu_;
}

// The cache holds ids, not pointers: an id whose interface has gone simply leads to a new object,
// and insert replaces the entry. The const_cast is needed because a row must be able to trigger
// actions on the view.
QAccessibleInterface* RowListView::accessible_row(int row) const {
    if (const auto it = accessible_rows_.constFind(row); it != accessible_rows_.cend()) {
        if (QAccessibleInterface* iface = QAccessible::accessibleInterface(*it))
            return iface;
    }
    auto* iface = new AccessibleRow(const_cast<RowListView*>(this), row);
    accessible_rows_.insert(row, QAccessible::registerAccessibleInterface(iface));
    return iface;
}

void RowListView::forget_accessible_rows() {
    // The member is emptied before anything is deleted, so a call back into accessible_row during
    // the loop fills a fresh hash and not the one being walked.
    const QHash<int, QAccessible::Id> rows = std::exchange(accessible_rows_, {});
    for (const QAccessible::Id id : rows)
        QAccessible::deleteAccessibleInterface(id);
}

void RowListView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    // Enter on the number pad arrives with the keypad modifier; dropping it lets that key count as
    // unmodified.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (current.isValid() && mods == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Delete: {
            // Row and count are noted beforehand because a directly connected slot may change the
            // model during trigger_action; it may even replace it, hence the new model() test.
            // Removing row 4 of five leaves four, and min(4, 3) selects row 3; removing row 1
            // selects row 1 again. If the count has not dropped, the current row is left alone.
            const int row = current.row();
            const int before = model()->rowCount();
            // The row that took the removed one's place becomes current, as in a file manager.
            if (trigger_action(row, kRemoveAction) && model() && model()->rowCount() < before &&
                model()->rowCount() > 0)
                setCurrentIndex(model()->index(qMin(row, model()->rowCount() - 1), 0));
            event->accept();
            return;
        }
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // Without a default action the name is empty and trigger_action does nothing, but the
            // key is still accepted and does not reach QListView.
            trigger_action(current.row(), current.data(row_roles::DefaultAction).toString());
            event->accept();
            return;
        case Qt::Key_Menu: {
            const QRect rect = visualRect(current);
            show_actions_menu(current, viewport()->mapToGlobal(rect.center()));
            event->accept();
            return;
        }
        default:
            break;
        }
    }
    // Stands apart from the switch, which is entered only when no modifier is held.
    if (current.isValid() && mods == Qt::ShiftModifier && event->key() == Qt::Key_F10) {
        show_actions_menu(current, viewport()->mapToGlobal(visualRect(current).center()));
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void RowListView::contextMenuEvent(QContextMenuEvent* event) {
    // Some platforms turn the menu key into this event as well as the key press.
    if (menu_ && menu_->isVisible()) {
        event->accept();
        return;
    }
    // A right click means the row under the pointer, which need not be the current one. A keyboard
    // request has no useful pointer position, so it takes the current row and opens the menu at
    // its centre.
    const QModelIndex index =
        event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid()) {
        event->ignore();
        return;
    }
    const QPoint at = event->reason() == QContextMenuEvent::Mouse
                          ? event->globalPos()
                          : viewport()->mapToGlobal(visualRect(index).center());
    show_actions_menu(index, at);
    event->accept();
}

void RowListView::show_actions_menu(const QModelIndex& index, const QPoint& global_pos) {
    // An open menu is closed even when the new row turns out to offer nothing.
    if (menu_)
        menu_->close();
    const QStringList names = row_actions(index.row());
    if (names.isEmpty())
        return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("rowActionsMenu"));
    // The row is held by a persistent index: rows may come and go while the menu is open.
    const QPersistentModelIndex row(index);
    for (const QString& name : names) {
        // An ampersand marks a shortcut letter in menu text, so it is doubled to be shown. "Copy &
        // Open" becomes "Copy && Open" on a copy only, and the slot captures the unchanged name,
        // which trigger_action has to find in the row's list.
        QAction* action =
            menu->addAction(QString(name).replace(QLatin1Char('&'), QLatin1String("&&")));
        connect(action, &QAction::triggered, this, [this, row, name] {
            // If row 0 is removed while the menu for row 3 is open, row.row() gives 2. If the row
            // itself is removed, the index turns invalid and nothing is triggered.
            if (row.isValid())
                trigger_action(row.row(), name);
        });
    }
    menu_ = menu;
    // Not exec(): no nested event loop inside the window.
    menu->popup(global_pos);
}

// Draws the ring inside the given rectangle: an inset of 2 on each side turns a 200 by 40 row into
// a 196 by 36 outline, leaving room for the outer half of the 1.5 wide pen.
void paint_row_focus(QPainter* painter, const QStyleOptionViewItem& option, const QRect& row) {
    if (!(option.state & QStyle::State_HasFocus))
        return;
    // The caller goes on using this painter, so pen, brush and render hint are put back
    // afterwards.
    painter->save();
    QPen ring(ThemeManager::qcolor(QStringLiteral("ACCENT")));
    ring.setWidthF(1.5);
    painter->setPen(ring);
    painter->setBrush(Qt::NoBrush);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->drawRoundedRect(QRectF(row).adjusted(2, 2, -2, -2), 4, 4);
    painter->restore();
}

} // namespace scrivara
