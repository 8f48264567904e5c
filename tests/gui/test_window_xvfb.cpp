// The window's screens on a real X server in both themes, checked by sampling pixels of a
// screen grab at known places. Screenshots are kept under <build>/test_output.

#include "api/keychain.h"
#include "fakes/support.h"
#include "gui/about.h"
#include "gui/dialogs/api_key_dialog.h"
#include "gui/drop_area.h"
#include "gui/file_list_widget.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"
#include "gui/process_page.h"
#include "gui/sidebar.h"
#include "gui/theme_manager.h"
#include "gui/xvfb_support.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

// Puts real widgets on an X display and compares sampled pixels with the colours of the active
// theme. The platform, temporary home, credential store and scripted dialogs are set up once; the
// screen test then runs for the dark and the light row, building fresh widgets each time. Sample
// points are mapped from a child widget into the window that was grabbed. One main window serves
// the batch, sidebar and dialog checks in turn, so their order matters. A grab reads what the
// screen shows at that moment, so each one follows a wait for painting.
class WindowXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // With another platform plugin the suite stops here, before any grab.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        home_ = temporary_home();
        QVERIFY(home_);
        set_credential_store_for_tests(std::make_shared<InMemoryCredentialStore>());
        dialogs_ = install_scripted_dialogs();
    }

    void screens_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    void screens() {
        QFETCH(bool, dark);
        // Set before any widget is built, so the widgets and the expected values from key() use
        // the same theme.
        ThemeManager::apply_theme(dark);
        const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");

        // The empty intake, then with a drag over it.
        {
            QWidget holder;
            holder.setGeometry(40, 40, 700, 420);
            auto* area = new DropArea(QStringLiteral("~"), &holder);
            area->setGeometry(20, 20, 660, 380);
            holder.show();
            QVERIFY(QTest::qWaitForWindowExposed(&holder));
            // Exposure only means the window is on screen; this wait runs the event loop so that
            // painting has finished before the grab.
            QTest::qWait(150);
            QImage shot = grab(&holder, QStringLiteral("intake_empty") + suffix);
            // The area sits at (20, 20), so its point (30, 30) is pixel (50, 50) of the shot.
            // Widget coordinates index the image directly, which needs a device pixel ratio of 1.
            const QPoint face = area->mapTo(&holder, QPoint(30, 30));
            EXPECT_COLOR("empty intake face", shot.pixelColor(face), key("BASE"), 0);
            area->empty_state()->set_drag_active(true);
            QTest::qWait(150);
            // The expected drag colour is a blend: at alpha 0.25, a channel of 200 over 100 gives
            // 125. A tolerance of 2 absorbs rounding differences from the painter.
            shot = grab(&holder, QStringLiteral("intake_drag") + suffix);
            EXPECT_COLOR("dragging intake face", shot.pixelColor(face),
                         over(key("ACCENT_SUBTLE2"), key("WINDOW")), 2);
        }

        // The window during a batch: rows in each status, the Stop button, the sidebar.
        QTemporaryDir docs;
        QStringList files;
        for (const char* name :
             {"queued.pdf", "processing.pdf", "success.pdf", "error.pdf", "skipped.pdf"}) {
            files << docs.path() + QLatin1Char('/') + QLatin1String(name);
            QVERIFY(write_file(files.last(), "%PDF-1.4 x"));
        }
        MainWindow window;
        window.setGeometry(30, 30, 1100, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        DropArea* area = window.process_page()->drop_area;
        QSignalSpy intake(area, &DropArea::intake_finished);
        area->_handle_paths(files);
        // wait() counts only signals that arrive while it runs, so intake_finished has to come
        // from the event loop and not from inside _handle_paths.
        QVERIFY(intake.wait(10000));
        // Rows are addressed by path. files[0] is left as the intake made it, which supplies the
        // queued row.
        area->set_file_status(files[1], file_status::processing, {}, QStringLiteral("(40%)"));
        area->set_file_status(files[2], file_status::success,
                              QStringLiteral("Invoice_Acme_2024.pdf"));
        area->set_file_status(files[3], file_status::error);
        area->set_file_status(files[4], file_status::skipped);
        window.process_page()->set_processing_state(true);
        QTest::qWait(250);
        QImage shot = grab(&window, QStringLiteral("window_batch") + suffix);

        const QPoint button = window.process_page()->main_button->mapTo(
            &window, QPoint(window.process_page()->main_button->width() / 2, 4));
        EXPECT_COLOR("Stop button face", shot.pixelColor(button), key("ERROR"), 0);
        QListView* view = area->file_list()->view();
        // One sample 3 pixels below the top of the list is the background for all five rows, so
        // they must share a face colour.
        const QColor row_bg = shot.pixelColor(
            view->viewport()->mapTo(&window, QPoint(view->viewport()->width() / 2, 3)));
        for (int i = 0; i < files.size(); ++i) {
            const QRect row = view->visualRect(area->file_list()->model()->index(i));
            const FileRowState* state = area->file_list()->row(files[i]);
            const QRect status = FileRowDelegate::status_rect(row, *state);
            const QRect glyph(view->viewport()->mapTo(&window, status.topLeft()), status.size());
            // The rectangle is trimmed by 8 pixels at top and bottom, and ink() picks the pixel
            // farthest from the background. The tolerance of 40 is per channel: 40 off in red and
            // 10 in green still passes.
            EXPECT_COLOR("status glyph", ink(shot, glyph.adjusted(0, 8, 0, -8), row_bg),
                         QColor(status_color(state->status)), 40);
            // The badge colour is a literal, not a theme key, so both themes must show the same
            // red.
            const QRect badge = FileRowDelegate::badge_rect(row);
            EXPECT_COLOR(
                "PDF badge",
                shot.pixelColor(view->viewport()->mapTo(&window, badge.topLeft() + QPoint(3, 11))),
                QColor(QStringLiteral("#E5484D")), 0);
        }
        SidebarWidget* sidebar = window.sidebar();
        // Takes the image as a parameter so the same spot can be read before and after the
        // collapse.
        const auto sidebar_at = [&](const QImage& image, int x) {
            return image.pixelColor(sidebar->mapTo(&window, QPoint(x, sidebar->height() - 120)));
        };
        EXPECT_COLOR("sidebar face", sidebar_at(shot, 150), key("SIDEBAR_BG"), 0);
        sidebar->toggle_collapse();
        QTRY_COMPARE_WITH_TIMEOUT(sidebar->width(), 70, 3000);
        QTest::qWait(150);
        shot = grab(&window, QStringLiteral("window_sidebar_collapsed") + suffix);
        EXPECT_COLOR("collapsed sidebar face", sidebar_at(shot, 40), key("SIDEBAR_BG"), 0);
        // At a width of 70 the sidebar no longer reaches x = 150, so this point must now show
        // something else.
        QVERIFY(distance(sidebar_at(shot, 150), key("SIDEBAR_BG")) > 0);
        window.process_page()->set_processing_state(false);

        // The API-key dialog and the About box.
        APIKeyDialog key_dialog(&window, std::string("http://127.0.0.1:9"));
        // show() returns at once, unlike exec(), so the test can grab the open dialog.
        key_dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&key_dialog));
        QTest::qWait(150);
        shot = grab(&key_dialog, QStringLiteral("api_key_dialog") + suffix);
        EXPECT_COLOR("key dialog face", shot.pixelColor(4, 4), key("WINDOW"), 0);
        const QPoint field = key_dialog.key_edit()->mapTo(
            &key_dialog, QPoint(key_dialog.key_edit()->width() - 8, 12));
        EXPECT_COLOR("key field face", shot.pixelColor(field), key("BASE"), 0);
        key_dialog.close();

        AboutDialog about(QStringLiteral("1.3.0"), &window);
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QTest::qWait(150);
        shot = grab(&about, QStringLiteral("about") + suffix);
        const QPoint close = about.close_button()->mapTo(&about, QPoint(40, 4));
        EXPECT_COLOR("About Close button", shot.pixelColor(close), key("ACCENT"), 0);
        EXPECT_COLOR("About face", shot.pixelColor(4, 4), key("WINDOW"), 0);
        about.close();
        window.close();
    }

private:
    // Kept as a member because QTemporaryDir deletes its directory when destroyed, and both theme
    // rows need it.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
};

int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The platform plugin is chosen in this constructor, so the variable must be set before it.
    QApplication app(argc, argv);
    WindowXvfbTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_window_xvfb.moc"
