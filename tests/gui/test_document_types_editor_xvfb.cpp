// The document-types editor on a real X server in both themes: the list rows as its
// delegate paints them and the template preview, checked by sampling a screen grab.
// Screenshots are kept under <build>/test_output.

#include "fakes/support.h"
#include "gui/document_types_editor.h"
#include "gui/gui_support.h"
#include "gui/theme_manager.h"
#include "gui/xvfb_support.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// The test addresses these types by row number, so their order matters. Row 0 is the disabled one
// with the unticked box, row 1 falls on the alternate background, and row 2 is selected. Invoice
// has no `enabled` line, yet its box is expected to be ticked. It is also the one type with a
// field and a template, because the preview is read while it is selected.
const char* const kCatalog = R"(version = "1.0"

[[document_types]]
name = "Agreement"
enabled = false

[[document_types]]
name = "Bank statement"

[[document_types]]
name = "Invoice"

[[document_types.fields]]
name = "invoice number"
example = "INV-7"

[document_types.naming]
template = "{DocumentType}_{InvoiceNumber}"
)";

} // namespace

// The home, the scripted dialogs and the catalogue file are made once and shared by both theme
// rows, while each row builds a page of its own from the same file.
class DocumentTypesEditorXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // A failure in initTestCase skips the other test functions, so nothing is sampled on a
        // platform other than X.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        path_ = home_->path() + QStringLiteral("/document_types.toml");
        QVERIFY(write_file(path_, kCatalog));
    }

    void editor_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    void editor() {
        QFETCH(bool, dark);
        // The theme comes before the page, so that the page is built under the same theme as the
        // expected colours.
        ThemeManager::apply_theme(dark);
        DocumentTypesPage page(path_);
        // An entry here would mean that loading the catalogue had raised a box.
        QVERIFY(dialogs_->shown.empty());
        page.setGeometry(30, 30, 1100, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.type_list()->setCurrentRow(2);
        // Exposure came before the selection, so the event loop has to run again for the selected
        // row and the preview to be repainted before the grab.
        QTest::qWait(200);
        const QImage shot =
            grab(&page, QStringLiteral("document_types_editor") +
                            (dark ? QStringLiteral("_dark") : QStringLiteral("_light")));

        QListWidget* list = page.type_list();
        QWidget* viewport = list->viewport();
        const auto row_rect = [&](int row) {
            const QRect rect = list->visualItemRect(list->item(row));
            // Item rectangles are relative to the list's viewport but the screenshot is sampled in
            // page coordinates, hence the mapping.
            return QRect(viewport->mapTo(&page, rect.topLeft()), rect.size());
        };
        QCOMPARE(row_rect(0).height(), 32);

        // Row backgrounds: plain, alternate, selected.
        const auto background = [&](int row) {
            const QRect rect = row_rect(row);
            // Six pixels in from the right edge lies beyond these short names, so the sample hits
            // bare background.
            return shot.pixelColor(rect.right() - 6, rect.center().y());
        };
        EXPECT_COLOR("plain row", background(0), key("BASE"), 2);
        EXPECT_COLOR("alternate row", background(1), key("ALT_BASE"), 2);
        const QColor selected_bg = over(key("ACCENT_SUBTLE"), key("BASE"));
        EXPECT_COLOR("selected row", background(2), selected_bg, 3);

        // The boxes: 16 px, 8 px from the row's left edge, centred.
        const QRect off = DocTypeDelegate::_checkbox_rect(row_rect(0));
        QCOMPARE(off.size(), QSize(16, 16));
        QCOMPARE(off.left() - row_rect(0).left(), 8);
        EXPECT_COLOR("unticked box face", shot.pixelColor(off.center()), key("BASE"), 2);
        EXPECT_COLOR("unticked box border", shot.pixelColor(off.left(), off.center().y()),
                     key("MID"), 12);
        const QRect on = DocTypeDelegate::_checkbox_rect(row_rect(2));
        // In a 16 px box the point (12, 12) is on the face near the lower right corner, away from
        // the tick's stroke.
        EXPECT_COLOR("ticked box face", shot.pixelColor(on.topLeft() + QPoint(12, 12)),
                     key("HIGHLIGHT"), 2);
        // An inset of 3 px on each side leaves the inner 10 by 10 px, which keeps the border out
        // of the search for the tick's colour.
        EXPECT_COLOR("tick", ink(shot, on.adjusted(3, 3, -3, -3), key("HIGHLIGHT")),
                     QColor(Qt::white), 40);

        // Names from 31 px in the window-text colour, on the selected row too.
        const QRect row = row_rect(2);
        // The box ends 8 + 16 = 24 px from the left, and these five columns, 25 to 29, must hold
        // nothing but the selection colour.
        const QRect gap(row.left() + 25, row.top() + 4, 5, row.height() - 8);
        EXPECT_COLOR("gap before the name", ink(shot, gap, selected_bg), selected_bg, 3);
        const QRect name(row.left() + 31, row.top() + 6, 60, row.height() - 12);
        EXPECT_COLOR("selected name", ink(shot, name, selected_bg), key("TEXT"), 40);
        const QRect plain_name(row_rect(0).left() + 31, row_rect(0).top() + 6, 60, 20);
        EXPECT_COLOR("plain name", ink(shot, plain_name, key("BASE")), key("TEXT"), 40);

        // The preview: on the base colour inside a mid-colour border.
        QLabel* preview = page.preview_label();
        // The field's example replaces {InvoiceNumber}, while {DocumentType} stays as a
        // placeholder in the preview.
        QCOMPARE(preview->text(), QStringLiteral("Preview: {DocumentType}_INV-7.pdf"));
        const QPoint inside = preview->mapTo(&page, QPoint(preview->width() - 6, 4));
        EXPECT_COLOR("preview face", shot.pixelColor(inside), key("BASE"), 2);
        const QPoint border = preview->mapTo(&page, QPoint(preview->width() / 2, 0));
        EXPECT_COLOR("preview border", shot.pixelColor(border), key("MID"), 12);
        const QRect text_area(preview->mapTo(&page, QPoint(8, 6)),
                              QSize(preview->width() / 2, preview->height() - 12));
        EXPECT_COLOR("preview text", ink(shot, text_area, key("BASE")), key("TEXT"), 40);
        page.close();
    }

private:
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    QString path_;
};

int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt picks its platform plugin while this object is constructed, so the variable has to be set
    // by now.
    QApplication app(argc, argv);
    DocumentTypesEditorXvfbTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_document_types_editor_xvfb.moc"
