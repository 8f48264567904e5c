// The painted rows of the file list and the results screen, as a keyboard and an assistive
// technology reach them: accessible items with texts and actions, focus, keys and the
// actions menu. Offscreen; pushes go to no server, so they end at once with a toast.

#include "fakes/support.h"
#include "gui/file_list_widget.h"
#include "gui/file_reveal.h"
#include "gui/results_screen.h"
#include "gui/tally_hooks.h"
#include "gui_support.h"
#include "tally_gui_support.h"

#include <QAccessible>
#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// The actions' names as assistive technologies and the menu show them.
const QString kRemove = QStringLiteral("Remove");
const QString kReveal = QStringLiteral("Reveal");

class TallyAvailable final : public TallyHooks {
public:
    bool row_actions_available() const override { return true; }
};

ProcessingResult invoice_result(const QString& path) {
    ProcessingResult r;
    r.file_path = path;
    r.success = true;
    r.document_type = "Purchase Invoice";
    r.new_filename = QFileInfo(path).fileName();
    r.new_path = path;
    r.extracted_fields = Json::object();
    r.extracted_fields["invoice_number"] = "INV-3";
    r.extracted_fields["vendor_name"] = "Acme Supplies";
    r.extracted_fields["invoice_date"] = "2025-04-02";
    r.extracted_fields["total_amount"] = 1180.0;
    return r;
}

// Tally on, but no host: a push ends before any connection, with "Tally Error".
SharedTallyConfig hostless_tally() {
    auto config = std::make_shared<TallyConfig>();
    config->enabled = true;
    config->company_name = QStringLiteral("Test Company");
    return config;
}

QStringList actions_of(QAccessibleInterface* item) {
    return item && item->actionInterface() ? item->actionInterface()->actionNames()
                                           : QStringList{QStringLiteral("<no actions>")};
}

QStringList menu_texts(QMenu* menu) {
    QStringList texts;
    if (menu) {
        for (QAction* a : menu->actions())
            texts << a->text();
    }
    return texts;
}

QAction* menu_action(QMenu* menu, const QString& text) {
    for (QAction* a : menu ? menu->actions() : QList<QAction*>{}) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// A window holding a button before the list, to reach the list with Tab.
struct Host {
    QWidget window;
    QPushButton* before = nullptr;
    explicit Host(QWidget* content) {
        auto* layout = new QVBoxLayout(&window);
        before = new QPushButton(QStringLiteral("Before"), &window);
        layout->addWidget(before);
        layout->addWidget(content, 1);
        window.resize(900, 500);
    }
    bool show_active() {
        window.show();
        QApplication::setActiveWindow(&window);
        return QTest::qWaitForWindowActive(&window);
    }
};

} // namespace

class RowAccessTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        home_ = temporary_home();
        QVERIFY(home_);
        set_toast_timings({60000, 1, 1});
        dialogs_ = install_scripted_dialogs();
    }
    void cleanupTestCase() {
        close_toasts();
        set_dialog_service(nullptr);
    }
    void init() {
        launched_.clear();
        set_detached_launcher([this](const ShellCommand& c) {
            launched_ << c;
            return true;
        });
        set_tally_hooks(std::make_shared<TallyAvailable>());
        close_toasts();
    }
    void cleanup() {
        set_detached_launcher(nullptr);
        set_tally_hooks(nullptr);
        close_toasts();
    }

    void file_rows_as_accessible_items() {
        const QString a = home_->filePath(QStringLiteral("a.pdf"));
        const QString b = home_->filePath(QStringLiteral("b.pdf"));
        const QString locked = home_->filePath(QStringLiteral("locked.pdf"));
        FileListWidget list;
        list.set_tally_config(hostless_tally());
        list.add_files({a, b, locked}, {{locked, true}}, {{a, 1023}, {b, 2048}, {locked, 5}});
        list.set_file_status(a, file_status::success, QStringLiteral("Acme_INV-3.pdf"), {},
                             invoice_result(a));
        list.set_file_status(b, file_status::error, {}, QStringLiteral("(dedup error)"));
        list.resize(700, 300);
        list.show();

        QAccessibleInterface* view = QAccessible::queryAccessibleInterface(list.view());
        QVERIFY(view);
        QCOMPARE(view->role(), QAccessible::List);
        QCOMPARE(view->childCount(), 3);
        QAccessibleInterface* first = view->child(0);
        QCOMPARE(first->role(), QAccessible::ListItem);
        QCOMPARE(first->text(QAccessible::Name),
                 QStringLiteral("a.pdf, 1023 B, Done, new name Acme_INV-3.pdf, Push to Tally"));
        QCOMPARE(actions_of(first), (QStringList{QStringLiteral("Push to Tally"), kRemove}));
        QCOMPARE(view->indexOfChild(first), 0);
        QCOMPARE(view->child(1)->text(QAccessible::Name),
                 QStringLiteral("b.pdf, 2.0 KB, Failed, (dedup error)"));
        QCOMPARE(actions_of(view->child(1)), QStringList{kRemove});
        QCOMPARE(view->child(2)->text(QAccessible::Name),
                 QStringLiteral("locked.pdf, 5 B, Queued, password-protected"));
        list.mark_file_unlocked(locked);
        QCOMPARE(view->child(2)->text(QAccessible::Name),
                 QStringLiteral("locked.pdf, 5 B, Queued, unlocked copy"));

        // A batch locks queued rows: no "✕", no "Remove".
        list.lock_all();
        QCOMPARE(actions_of(view->child(2)), QStringList{});
        QCOMPARE(actions_of(view->child(1)), QStringList{kRemove});
        view->child(2)->actionInterface()->doAction(kRemove);
        QCOMPARE(list.file_count(), 3);
        list.unlock_all();

        QSignalSpy ended(list.push_actions(), &TallyPushActions::push_ended);
        first->actionInterface()->doAction(QStringLiteral("Push to Tally"));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QVERIFY(has_toast(QStringLiteral("Tally Error")));

        QSignalSpy removed(&list, &FileListWidget::file_removed);
        view->child(1)->actionInterface()->doAction(kRemove);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().first().toString(), b);
        QCOMPARE(list.get_files(), (QStringList{a, locked}));
        // The items follow the rows that are left.
        QCOMPARE(view->childCount(), 2);
        QVERIFY(view->child(1)->text(QAccessible::Name).startsWith(QStringLiteral("locked.pdf")));
        QVERIFY(!view->child(2));
    }

    void file_rows_by_keyboard() {
        const QString a = home_->filePath(QStringLiteral("ka.pdf"));
        const QString b = home_->filePath(QStringLiteral("kb.pdf"));
        const QString c = home_->filePath(QStringLiteral("kc.pdf"));
        auto* list = new FileListWidget;
        Host host(list);
        list->set_tally_config(hostless_tally());
        list->add_files({a, b, c});
        list->set_file_status(c, file_status::success, QStringLiteral("Acme_INV-3.pdf"), {},
                              invoice_result(c));
        QVERIFY(host.show_active());
        QAbstractItemView* view = list->view();

        // Tab reaches the list (after the header's two buttons); its current row is the first
        // and carries the focus.
        host.before->setFocus();
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(view->hasFocus());
        QCOMPARE(view->currentIndex().row(), 0);
        QAccessibleInterface* items = QAccessible::queryAccessibleInterface(view);
        QVERIFY(items->focusChild());
        QVERIFY(items->focusChild()->state().focused);
        QCOMPARE(items->focusChild()->text(QAccessible::Name).section(u',', 0, 0),
                 QStringLiteral("ka.pdf"));

        // Delete removes the current row; the next one becomes current.
        QTest::keyClick(view, Qt::Key_Down);
        QCOMPARE(view->currentIndex().row(), 1);
        QSignalSpy removed(list, &FileListWidget::file_removed);
        QTest::keyClick(view, Qt::Key_Delete);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().first().toString(), b);
        QCOMPARE(list->get_files(), (QStringList{a, c}));
        QCOMPARE(view->currentIndex().row(), 1);

        // Return and Space run the push action of a row that has one, and nothing elsewhere.
        QSignalSpy ended(list->push_actions(), &TallyPushActions::push_ended);
        QTest::keyClick(view, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QTest::keyClick(view, Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, 20000);
        QTest::keyClick(view, Qt::Key_Up);
        QTest::keyClick(view, Qt::Key_Return);
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(list->file_count(), 2);

        // The context-menu key offers the current row's actions.
        QTest::keyClick(view, Qt::Key_Down);
        QTest::keyClick(view, Qt::Key_Menu);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu && menu->isVisible());
        QCOMPARE(menu_texts(menu), (QStringList{QStringLiteral("Push to Tally"), kRemove}));
        menu_action(menu, kRemove)->trigger();
        QCOMPARE(list->get_files(), QStringList{a});
        menu->close();
        QTRY_VERIFY(!QApplication::activePopupWidget());

        // A locked row ignores Delete.
        list->lock_all();
        QTest::keyClick(view, Qt::Key_Delete);
        QCOMPARE(list->get_files(), QStringList{a});
        QTest::keyClick(view, Qt::Key_F10, Qt::ShiftModifier);
        QVERIFY(!QApplication::activePopupWidget()); // nothing to offer
    }

    void results_rows_as_accessible_items_and_by_keyboard() {
        const QString renamed = home_->filePath(QStringLiteral("Acme_INV-3.pdf"));
        QVERIFY(write_file(renamed, "invoice bytes 3"));
        auto* screen = new ResultsScreen;
        Host host(screen);
        screen->show_results(
            {2, 1, 1, 0},
            {{QStringLiteral("scan3.pdf"), QStringLiteral("Acme_INV-3.pdf"), file_status::success,
              invoice_result(renamed)},
             {QStringLiteral("bad.pdf"), QString(), file_status::error, std::nullopt}},
            home_->path(), hostless_tally());
        QVERIFY(host.show_active());
        FileResultRow* row = screen->rows().at(0);
        QTRY_VERIFY_WITH_TIMEOUT(row->push_button().has_value(), 20000);

        QAbstractItemView* view = screen->list_view();
        QAccessibleInterface* items = QAccessible::queryAccessibleInterface(view);
        QCOMPARE(items->childCount(), 2);
        QCOMPARE(items->child(0)->text(QAccessible::Name),
                 QStringLiteral("scan3.pdf, Done, new name Acme_INV-3.pdf, Push to Tally"));
        QCOMPARE(actions_of(items->child(0)),
                 (QStringList{kReveal, QStringLiteral("Push to Tally")}));
        QCOMPARE(items->child(1)->text(QAccessible::Name), QStringLiteral("bad.pdf, Failed"));
        QCOMPARE(actions_of(items->child(1)), QStringList{});

        items->child(0)->actionInterface()->doAction(kReveal);
        QCOMPARE(launched_.size(), 1);
        items->child(0)->actionInterface()->doAction(kRemove); // not offered here
        QCOMPARE(launched_.size(), 1);
        QSignalSpy ended(screen->push_actions(), &TallyPushActions::push_ended);
        items->child(0)->actionInterface()->doAction(QStringLiteral("Push to Tally"));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);

        // The list takes focus; Return and Space reveal, the menu key offers both actions.
        host.before->setFocus();
        QTest::keyClick(host.before, Qt::Key_Tab);
        QVERIFY(view->hasFocus());
        QCOMPARE(view->currentIndex().row(), 0);
        QTest::keyClick(view, Qt::Key_Return);
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(launched_.size(), 3);
        QTest::keyClick(view, Qt::Key_Menu);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu && menu->isVisible());
        QCOMPARE(menu_texts(menu), (QStringList{kReveal, QStringLiteral("Push to Tally")}));
        menu_action(menu, kReveal)->trigger();
        QCOMPARE(launched_.size(), 4);
        menu->close();
        QTest::keyClick(view, Qt::Key_Down);
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(launched_.size(), 4);
    }

private:
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    QList<ShellCommand> launched_;
};

QTEST_MAIN(RowAccessTest)
#include "test_row_access.moc"
