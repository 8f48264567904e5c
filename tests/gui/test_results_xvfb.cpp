// The results screen in each headline and the review dialog with a conflict, on a real X
// server in both themes, checked by sampling pixels of screen grabs at known places.
// Screenshots are kept under <build>/test_output.

#include "gui/gui_support.h"
#include "gui/results_screen.h"
#include "gui/review_dialog.h"
#include "gui/theme_manager.h"
#include "gui/xvfb_support.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// Moves a rectangle from a widget's own coordinates to those of the window, which are the
// coordinates of the grabbed image. The window must be an ancestor of the widget, as mapTo()
// requires; the size stays the same.
QRect in_window(QWidget* window, QWidget* widget, const QRect& rect) {
    return {widget->mapTo(window, rect.topLeft()), rect.size()};
}
// Shorthand for the widget's whole area.
QRect in_window(QWidget* window, QWidget* widget) {
    return in_window(window, widget, widget->rect());
}

// Leaves the processing result empty, since the painted mark and names come from the status and
// the two names.
FileStatusRecord record(const char* name, const char* renamed, const FileStatus& status) {
    return {QString::fromUtf8(name), QString::fromUtf8(renamed), status, std::nullopt};
}

} // namespace

// Both tests follow one path: apply the theme, build and show the window, let it settle, grab it
// once, then compare pixels of that image with theme colours. The theme has to come first so that
// the widgets are built with its colours.
class ResultsXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Stops the suite at once when it runs on another platform; Qt Test skips the remaining
        // tests after a failure here.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        dialogs_ = install_scripted_dialogs();
    }

    void headlines_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("successful");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("skipped");
        QTest::addColumn<QString>("shot");
        // Two themes times five headlines give ten rows. The errors case in the dark theme is
        // called "dark errors" and saves its picture as results_errors_dark.
        for (const bool dark : {true, false}) {
            const char* theme = dark ? "dark" : "light";
            const auto row = [&](const char* name, int s, int f, int k) {
                QTest::newRow(qPrintable(
                    QStringLiteral("%1 %2").arg(QLatin1String(theme), QLatin1String(name))))
                    << dark << s << f << k
                    << QStringLiteral("results_%1_%2")
                           .arg(QLatin1String(name), QLatin1String(theme));
            };
            row("all_done", 3, 0, 0);
            row("skipped", 2, 0, 1);
            row("nothing", 0, 0, 2);
            // Two successes beside one failure give the warning headline; the next row has no
            // success and gives the error one.
            row("errors", 2, 1, 0);
            row("failed", 0, 2, 0);
        }
    }

    void headlines() {
        QFETCH(bool, dark);
        QFETCH(int, successful);
        QFETCH(int, failed);
        QFETCH(int, skipped);
        QFETCH(QString, shot);
        ThemeManager::apply_theme(dark);

        // Without a parent there is no confetti over the pixels.
        ResultsScreen screen;
        screen.setGeometry(40, 40, 980, 640);
        QList<FileStatusRecord> records;
        // One record per counted file, so the rows match the numbers on the cards. Only successes
        // get a new name, which keeps the name check further down to those rows.
        for (int i = 0; i < successful; ++i)
            records << record("scan.pdf", "Invoice_Acme_2024.pdf", file_status::success);
        for (int i = 0; i < failed; ++i)
            records << record("broken.pdf", "", file_status::error);
        for (int i = 0; i < skipped; ++i)
            records << record("seen.pdf", "", file_status::skipped);
        screen.show_results({successful + failed + skipped, successful, failed, skipped}, records);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        // The numbers count up after the screen appears. A grab taken earlier could catch a card
        // halfway, with different digits in each run.
        for (StatCard* card : {screen.renamed_card(), screen.failed_card(), screen.skipped_card()})
            QTRY_VERIFY_WITH_TIMEOUT(!card->counting(), 5000);
        // Leaves time for the last repaint to reach the X server before the grab.
        QTest::qWait(150);
        const QImage image = grab(&screen, shot);

        const QColor window = key(QStringLiteral("WINDOW"));
        // A point in the margin near the corner, away from the labels and cards.
        EXPECT_COLOR("page face", image.pixelColor(6, 6), window, 0);
        // The expected colour key comes from the function that picks the headline, so the pixels
        // are checked against that decision and no table is repeated here.
        const ResultsHeadline headline = results_headline(successful, failed, skipped);
        // Text is sampled over its whole rectangle against a known background, because the
        // position of a single glyph pixel depends on the font.
        EXPECT_COLOR("headline icon", ink(image, in_window(&screen, screen.status_icon()), window),
                     key(headline.color_key), 40);
        EXPECT_COLOR("headline title", ink(image, in_window(&screen, screen.title_label()), window),
                     key(QStringLiteral("TEXT")), 40);

        for (StatCard* card :
             {screen.renamed_card(), screen.failed_card(), screen.skipped_card()}) {
            const QColor base = key(QStringLiteral("BASE"));
            // Near the left edge at half height, so that the card's own fill is sampled and not
            // its number.
            EXPECT_COLOR("card face",
                         image.pixelColor(card->mapTo(&screen, QPoint(12, card->height() / 2))),
                         base, 0);
            // The background passed here is BASE, since the number stands on the card and not on
            // the page.
            EXPECT_COLOR("card value", ink(image, in_window(&screen, card->value_label()), base),
                         key(card->color_key()), 40);
        }

        QListView* view = screen.list_view();
        // Rows are painted inside the list, so their parts are found through the delegate's
        // geometry and mapped from the viewport, not from the view, whose frame would shift them.
        for (int i = 0; i < screen.rows().size(); ++i) {
            const FileResultRow* row = screen.rows()[i];
            const QRect rect = view->visualRect(view->model()->index(i, 0));
            const auto g = ResultRowDelegate::geometry(rect, *row);
            EXPECT_COLOR("row mark",
                         ink(image, in_window(&screen, view->viewport(), g.mark), window),
                         key(row->mark().color_key), 40);
            // Rows without a new name have no such rectangle to sample.
            if (row->shows_new_name())
                EXPECT_COLOR("new name",
                             ink(image, in_window(&screen, view->viewport(), g.renamed), window),
                             key(QStringLiteral("SUCCESS")), 40);
        }

        QPushButton* more = screen.process_more_button();
        // Four pixels below the top edge, where the button's face shows above its text.
        EXPECT_COLOR("Process More face",
                     image.pixelColor(more->mapTo(&screen, QPoint(more->width() / 2, 4))),
                     key(QStringLiteral("ACCENT")), 0);
    }

    void review_with_a_conflict_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    void review_with_a_conflict() {
        QFETCH(bool, dark);
        ThemeManager::apply_theme(dark);
        // The four files cover the three outcomes: the first two want the same new name, the third
        // has a colon in its name, and the last is in order.
        ReviewDialog dialog(
            {{QStringLiteral("/d/a.pdf"), QStringLiteral("a.pdf"),
              QStringLiteral("Invoice_2024.pdf")},
             {QStringLiteral("/d/b.pdf"), QStringLiteral("b.pdf"),
              QStringLiteral("Invoice_2024.pdf")},
             {QStringLiteral("/d/c.pdf"), QStringLiteral("c.pdf"), QStringLiteral("bad:name.pdf")},
             {QStringLiteral("/d/e.pdf"), QStringLiteral("e.pdf"),
              QStringLiteral("Receipt_2024.pdf")}});
        dialog.setGeometry(40, 40, 1000, 600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(150);
        const QImage image =
            grab(&dialog, dark ? QStringLiteral("review_dark") : QStringLiteral("review_light"));

        QTableWidget* table = dialog.table();
        // Shrinks the cell by 2 pixels on each side, so that grid lines do not count as text or
        // background.
        const auto cell = [&](int row, int column) {
            const QRect r = table->visualRect(table->model()->index(row, column));
            return in_window(&dialog, table->viewport(), r.adjusted(2, 2, -2, -2));
        };
        // Rows alternate between base and alternate base; each cell's own face is its corner.
        const auto face = [&](int row) { return image.pixelColor(cell(row, 3).topLeft()); };
        EXPECT_COLOR("first row face", face(0), key(QStringLiteral("BASE")), 0);
        // The row's own face is passed as the background, because a fixed colour would be wrong
        // for every other row.
        EXPECT_COLOR("duplicate status", ink(image, cell(0, 3), face(0)),
                     key(QStringLiteral("WARNING_FG")), 40);
        // Both files of a clashing pair are marked, not just the later one.
        EXPECT_COLOR("second duplicate status", ink(image, cell(1, 3), face(1)),
                     key(QStringLiteral("WARNING_FG")), 40);
        EXPECT_COLOR("invalid status", ink(image, cell(2, 3), face(2)),
                     key(QStringLiteral("DANGER")), 40);
        EXPECT_COLOR("OK status", ink(image, cell(3, 3), face(3)), key(QStringLiteral("TEXT")), 40);
        QPushButton* apply = dialog.apply_button();
        EXPECT_COLOR("Apply face",
                     image.pixelColor(apply->mapTo(&dialog, QPoint(apply->width() / 2, 4))),
                     key(QStringLiteral("ACCENT")), 0);
        EXPECT_COLOR("dialog face", image.pixelColor(4, 4), key(QStringLiteral("WINDOW")), 0);
    }

private:
    std::shared_ptr<ScriptedDialogs> dialogs_;
};

// Written out instead of using QTEST_MAIN because the platform must be chosen before the
// application object exists.
int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt reads the platform variable while this object is constructed, so setting it afterwards
    // would have no effect.
    QApplication app(argc, argv);
    ResultsXvfbTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_results_xvfb.moc"
