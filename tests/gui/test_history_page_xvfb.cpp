// The history page with its detail panel on a real X server in both themes, checked by
// sampling pixels of a screen grab at known places. Screenshots are kept under
// <build>/test_output.

#include "core/storage_manager.h"
#include "fakes/history_rows.h"
#include "fakes/support.h"
#include "gui/gui_support.h"
#include "gui/processed_documents_page.h"
#include "gui/theme_manager.h"
#include "gui/xvfb_support.h"

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

// Qt Test runs initTestCase once, so both themes query the same stored rows while each builds its
// own page. The page gets its rows from a query that ends with query_done, and the pixels are
// sampled from one grab taken after that.
class HistoryPageXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Pixels of a real window are wanted, so the run stops here when another platform plugin
        // was loaded.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        storage_ = std::make_shared<StorageManager>();
        std::vector<HistoryRow> rows;
        HistoryRow ok;
        ok.processed_at = QStringLiteral("2024-05-20 09:30:00");
        ok.original_path = QStringLiteral("/docs/scan_0001.pdf");
        ok.summary = QStringLiteral("Invoice from Acme Trading for office supplies");
        // 0.875 is 87.5 percent and the label is expected to read 88%, so the page must round;
        // cutting the fraction off would show 87%.
        ok.confidence = 0.875;
        ok.file_size = 1536;
        ok.processing_time = 2.25;
        rows.push_back(ok);
        HistoryRow failed;
        failed.processed_at = QStringLiteral("2024-05-19 09:30:00");
        failed.original_path = QStringLiteral("/docs/scan_0002.pdf");
        failed.renamed_path.reset();
        failed.status = QStringLiteral("failed");
        failed.error_message = QStringLiteral("File not found");
        rows.push_back(failed);
        insert_history_rows(*storage_, rows);
    }

    void page_with_detail_panel_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    void page_with_detail_panel() {
        QFETCH(bool, dark);
        ThemeManager::apply_theme(dark);

        ProcessedDocumentsPage page(storage_);
        page.setGeometry(40, 40, 1180, 820);
        // With signals blocked, setting the dates triggers nothing that listens to the date edits.
        // The range of 1 to 31 May 2024 takes in both rows, dated 19 and 20 May.
        page.from_date->blockSignals(true);
        page.from_date->setDate(QDate(2024, 5, 1));
        page.from_date->blockSignals(false);
        page.to_date->blockSignals(true);
        page.to_date->setDate(QDate(2024, 5, 31));
        page.to_date->blockSignals(false);
        QSignalSpy done(&page, &ProcessedDocumentsPage::query_done);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(done.wait(10000));
        QCOMPARE(page.table->rowCount(), 2);
        // Row 0 is the newer, successful record; the confidence text checked further down belongs
        // to it.
        page.table->selectRow(0);
        QVERIFY(page.detail_panel->isVisible());
        // Gives the selection and the newly shown panel time to be painted before the grab.
        QTest::qWait(200);
        const QImage shot =
            grab(&page, dark ? QStringLiteral("history_dark") : QStringLiteral("history_light"));
        // The grab covers the whole page, so a point in a child widget has to be mapped to page
        // coordinates before it is looked up.
        const auto at = [&](QWidget* widget, const QPoint& point) {
            return shot.pixelColor(widget->mapTo(&page, point));
        };
        QWidget* viewport = page.table->viewport();

        EXPECT_COLOR("page face", shot.pixelColor(6, 6), key("WINDOW"), 0);
        EXPECT_COLOR("empty table face", at(viewport, QPoint(40, viewport->height() - 12)),
                     key("BASE"), 0);
        // The selected first row, away from its text: the translucent accent, which the
        // style lays twice on a selected cell (the row's panel and the item's).
        const QRect selected = page.table->visualItemRect(page.table->item(0, 5));
        EXPECT_COLOR("selected row", at(viewport, QPoint(selected.right() - 4, selected.top() + 3)),
                     over(key("ACCENT_SUBTLE"), over(key("ACCENT_SUBTLE"), key("BASE"))), 3);
        // The failed row's error text in the failure colour, on the alternate row colour.
        const QRect error = page.table->visualItemRect(page.table->item(1, 3));
        // Sampled near the bottom right corner, away from the text. It is checked first and then
        // serves as the background against which the error text is measured.
        const QColor alternate = at(viewport, QPoint(error.right() - 4, error.bottom() - 3));
        EXPECT_COLOR("alternate row", alternate, key("ALT_BASE"), 0);
        // Capped at 160 pixels from the left of the cell, where the text starts, so that a wide
        // column does not widen the searched area.
        const QRect error_area(viewport->mapTo(&page, error.topLeft()),
                               QSize(qMin(error.width(), 160), error.height()));
        EXPECT_COLOR("error text", ink(shot, error_area, alternate), key("STATUS_FAILED"), 40);

        // The detail panel: the window face inside, the muted confidence text, the reveal
        // button's border in the mid colour.
        QFrame* panel = page.detail_panel;
        EXPECT_COLOR("detail panel face",
                     at(panel, QPoint(panel->width() / 2, panel->height() - 6)), key("WINDOW"), 0);
        QLabel* confidence = page.confidence_label;
        QCOMPARE(confidence->text(), QStringLiteral("Confidence: 88%"));
        const QRect confidence_area(confidence->mapTo(&page, QPoint(0, 0)), confidence->size());
        EXPECT_COLOR("confidence text", ink(shot, confidence_area, key("WINDOW")),
                     key("TEXT_SECONDARY"), 40);
        QPushButton* reveal = page.reveal_original_button;
        // The point at y = 0, halfway across, lies on the top border; the next check moves inside
        // the button.
        EXPECT_COLOR("reveal button border", at(reveal, QPoint(reveal->width() / 2, 0)), key("MID"),
                     24);
        EXPECT_COLOR("reveal button face", at(reveal, QPoint(8, reveal->height() / 2)),
                     key("WINDOW"), 0);
        // The worker count is static and so shared by both themes; waiting for 0 keeps one theme's
        // query out of the next run.
        QTRY_COMPARE_WITH_TIMEOUT(HistoryQueryWorker::alive(), 0, 15000);
    }

private:
    // Members are destroyed in reverse order, so the storage is released before the temporary
    // directory is removed.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::shared_ptr<StorageManager> storage_;
};

int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The platform plugin is chosen while QApplication is constructed, so the variable must be set
    // before this line. That is why main is written out here instead of using QTEST_MAIN.
    QApplication app(argc, argv);
    HistoryPageXvfbTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_history_page_xvfb.moc"
