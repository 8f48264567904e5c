// The password prompt on a real X server in both themes, after a click that left one row
// unlocked, one with a wrong password and one skipped; checked by sampling pixels of a screen
// grab. Screenshots are kept under <build>/test_output.

#include "fakes/support.h"
#include "gui/dialogs/password_prompt_dialog.h"
#include "gui/theme_manager.h"
#include "gui/xvfb_support.h"
#include "utils/decryption.h"
#include "utils/paths.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

// One test function runs once per theme row. Each run builds a new dialog over the same three
// files, enters two passwords, clicks the unlock button and compares the grabbed image with the
// theme colours that key() returns. Flat faces are sampled at one pixel and compared with 0 as the
// last argument, while text goes through ink() over a rectangle and is compared with 24.
class PasswordPromptXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        home_ = temporary_home();
        QVERIFY(home_);
        tmp_ = app_data_dir() + QStringLiteral("/tmp");
        prepare_private_tmp_dir(tmp_);
        const QString fixtures = qEnvironmentVariable("SCRIVARA_FIXTURES_DIR");
        // The order here fixes the table rows used below: 0 is rc4.doc, 1 is agile.docx and 2 is
        // user_aes256.pdf.
        for (const char* f : {"office/rc4.doc", "office/agile.docx", "pdf/user_aes256.pdf"}) {
            files_ << home_->path() + u'/' + QFileInfo(QLatin1String(f)).fileName();
            QVERIFY(QFile::copy(fixtures + u'/' + QLatin1String(f), files_.last()));
        }
    }

    void wrong_password_row_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    void wrong_password_row() {
        QFETCH(bool, dark);
        ThemeManager::apply_theme(dark);
        // Both theme rows share tmp_, so whatever the earlier dialog left there is removed before
        // the next one starts.
        for (const QString& name : QDir(tmp_).entryList(QDir::Files))
            QFile::remove(tmp_ + u'/' + name);

        PasswordPromptDialog dialog(files_, tmp_);
        dialog.setGeometry(40, 40, 760, 440);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Row 2 is given no password, which is why its status is expected to be Skipped.
        dialog.password_field(0)->setText(QStringLiteral("Scrivara-fixture-1"));
        dialog.password_field(1)->setText(QStringLiteral("Not-the-password-7"));
        // wait() reports only a signal emitted while it is waiting, so this relies on
        // unlock_handled arriving after click() has returned.
        QSignalSpy handled(&dialog, &PasswordPromptDialog::unlock_handled);
        dialog.unlock_button()->click();
        QVERIFY(handled.wait(30000));
        QCOMPARE(dialog.status_text(1), QStringLiteral("Wrong password"));
        // Leaves time for the new statuses to be painted before the grab.
        QTest::qWait(200);
        const QImage shot =
            grab(&dialog, QStringLiteral("password_prompt") +
                              (dark ? QStringLiteral("_dark") : QStringLiteral("_light")));

        EXPECT_COLOR("dialog face", shot.pixelColor(4, 4), key("WINDOW"), 0);
        QPushButton* unlock = dialog.unlock_button();
        EXPECT_COLOR("Unlock & Continue face",
                     shot.pixelColor(unlock->mapTo(&dialog, QPoint(unlock->width() / 2, 4))),
                     key("ACCENT"), 0);
        // The rectangle comes in the widget's own coordinates. mapTo moves its corner into those
        // of the dialog, which the screenshot shares.
        const auto text_of = [&](QWidget* widget, const QRect& rect, const QColor& background) {
            return ink(shot, QRect(widget->mapTo(&dialog, rect.topLeft()), rect.size()),
                       background);
        };
        EXPECT_COLOR(
            "intro text",
            text_of(&dialog, dialog.findChildren<QLabel*>().first()->geometry(), key("WINDOW")),
            key("TEXT"), 24);
        EXPECT_COLOR("status line",
                     text_of(&dialog, dialog.status_line()->geometry(), key("WINDOW")),
                     key("TEXT_SECONDARY"), 24);

        QTableWidget* table = dialog.table();
        QWidget* viewport = table->viewport();
        const QRect file_cell = table->visualItemRect(table->item(1, 0));
        // Four pixels in from the cell's top right corner, where a short file name leaves the
        // background bare.
        EXPECT_COLOR(
            "table face",
            shot.pixelColor(viewport->mapTo(&dialog, file_cell.topRight() + QPoint(-4, 4))),
            key("BASE"), 0);
        EXPECT_COLOR("file name", text_of(viewport, file_cell, key("BASE")), key("TEXT"), 24);
        QHeaderView* header = table->horizontalHeader();
        EXPECT_COLOR("header face",
                     shot.pixelColor(header->mapTo(&dialog, QPoint(header->width() / 2, 3))),
                     key("WINDOW"), 0);

        QWidget* cell = table->cellWidget(1, 1);
        EXPECT_COLOR("password cell face",
                     shot.pixelColor(cell->mapTo(&dialog, QPoint(cell->width() - 2, 4))),
                     key("BASE"), 0);
        QVERIFY(dialog.show_button(1)->sizeHint().width() <= 56);
        // A cell lower than its layout's size hint would clip the password field or its button.
        QVERIFY(cell->height() >= cell->layout()->sizeHint().height());

        // Column 2 holds the status text. The items are painted by the viewport, so their
        // rectangles are mapped from there and not from the table.
        const auto status_ink = [&](int row) {
            return text_of(viewport, table->visualItemRect(table->item(row, 2)), key("BASE"));
        };
        EXPECT_COLOR("Unlocked ✓", status_ink(0), key("SUCCESS"), 24);
        EXPECT_COLOR("Wrong password", status_ink(1), key("ERROR"), 24);
        EXPECT_COLOR("Skipped", status_ink(2), key("TEXT_SECONDARY"), 24);
        dialog.reject();
    }

private:
    std::unique_ptr<QTemporaryDir> home_;
    QString tmp_;
    QStringList files_;
};

int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // QApplication picks its platform plugin while it is constructed, so the variable has to be
    // set before this line.
    QApplication app(argc, argv);
    PasswordPromptXvfbTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_password_prompt_xvfb.moc"
