// Renders styled widgets on a real X server in both themes, grabs the screen and compares
// pixels at known places with the palette. The screenshots are kept under
// <build>/test_output for inspection. Also checks that a toast leaves the focus alone.

#include "gui/theme_manager.h"
#include "gui/toast.h"
#include "gui/xvfb_support.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <memory>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// The sample: a grid of fixed-size widgets bearing the object names the sheet styles.
struct Sample {
    // The window is the one owning pointer here. The raw pointers below refer to its children,
    // which Qt deletes with it, so they must not be used after the Sample is gone.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QPushButton* primary = nullptr;
    QPushButton* primary_disabled = nullptr;
    QPushButton* danger = nullptr;
    QPushButton* ghost = nullptr;
    QPushButton* secondary = nullptr;
    QPushButton* plain = nullptr;
    QFrame* stat_card = nullptr;
    QFrame* pattern_bar = nullptr;
    QFrame* option_selected = nullptr;
    QFrame* drop_area = nullptr;
    QFrame* drop_active = nullptr;
    QFrame* sidebar = nullptr;
    QFrame* nav_item = nullptr;
    QProgressBar* progress = nullptr;
    QFrame* separator = nullptr;
    QLineEdit* edit = nullptr;
    QLabel* muted = nullptr;

    // Builds the widgets in a fixed order, since the order of the place() calls decides the grid
    // cell. Names and properties are set before the window is shown, so the sheet's selectors see
    // them when Qt first polishes the widgets; a property changed after polishing would need a
    // re-polish.
    Sample() {
        auto* grid = new QGridLayout(window.get());
        grid->setContentsMargins(20, 20, 20, 20);
        grid->setSpacing(20);
        int slot = 0;
        // Fills the grid row by row, four to a row: slot 6, the statCard, lands in row 1, column
        // 2. The fixed size keeps the layout from stretching a widget, which would move borders
        // and faces away from the probe points.
        const auto place = [&](QWidget* widget, QSize size) {
            widget->setFixedSize(size);
            grid->addWidget(widget, slot / 4, slot % 4);
            ++slot;
        };
        const auto button = [&](const char* name, bool enabled) {
            auto* b = new QPushButton(QStringLiteral("Process"), window.get());
            b->setObjectName(QString::fromLatin1(name));
            b->setEnabled(enabled);
            place(b, QSize(150, 40));
            return b;
        };
        // Pass nullptr for a frame without a dynamic property; otherwise the named property is set
        // to true for the sheet's property selectors.
        const auto frame = [&](const char* name, const char* property) {
            auto* f = new QFrame(window.get());
            f->setObjectName(QString::fromLatin1(name));
            if (property)
                f->setProperty(property, true);
            place(f, QSize(150, 60));
            return f;
        };
        primary = button("primaryBtn", true);
        primary_disabled = button("primaryBtn", false);
        danger = button("dangerBtn", true);
        ghost = button("ghostBtn", true);
        secondary = button("secondaryBtn", true);
        plain = button("", true);
        stat_card = frame("statCard", nullptr);
        pattern_bar = frame("patternBar", nullptr);
        option_selected = frame("optionCard", "selected");
        drop_area = frame("dropArea", nullptr);
        drop_active = frame("dropArea", "dragActive");
        sidebar = frame("sidebar", nullptr);
        // Child of the sidebar and not placed in the grid, so it uses no slot and its geometry is
        // set by hand. It covers x 10 to 109 and y 10 to 45 of the sidebar, which leaves the
        // sidebar probes at y 55 on bare background.
        nav_item = new QFrame(sidebar);
        nav_item->setObjectName(QStringLiteral("navItem"));
        nav_item->setProperty("active", true);
        nav_item->setGeometry(10, 10, 100, 36);
        progress = new QProgressBar(window.get());
        progress->setRange(0, 100);
        // Half of the range, so on a bar 150 px wide the chunk ends near x 75. The probes at x 30
        // and x 120 fall clearly on either side of that edge.
        progress->setValue(50);
        progress->setTextVisible(false);
        place(progress, QSize(150, 6));
        separator = ThemeManager::make_hseparator(window.get());
        place(separator, QSize(150, 1));
        edit = new QLineEdit(window.get());
        place(edit, QSize(150, 32));
        muted = ThemeManager::make_muted_label(QStringLiteral("MMMM WWWW"), window.get());
        place(muted, QSize(150, 30));
        // Four columns of 150 px, three gaps of 20 and two margins of 20 need 700 px, so a width
        // of 760 holds the grid without squeezing it.
        window->setGeometry(40, 40, 760, 420);
    }
};

// One pixel to check. The point is in the widget's own coordinates and is mapped to the window
// only when the probe runs, so the grid can move without touching the table. A tolerance of 0
// demands an exact match.
struct Probe {
    const char* what;
    QWidget* widget;
    QPoint point; // in the widget
    QColor expected;
    int tolerance;
};

} // namespace

class TestThemeXvfb final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void screenshot_matches_palette_data();
    void screenshot_matches_palette();
    void toast_leaves_focus_alone();
};

// A failure in initTestCase makes Qt Test skip the remaining test functions, so no pixels are
// compared on a wrong platform.
void TestThemeXvfb::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void TestThemeXvfb::screenshot_matches_palette_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark") << true;
    QTest::newRow("light") << false;
}

// Runs once per theme. The theme is applied before the Sample is built, so the widgets are created
// and polished under it, and the palette keys are looked up afterwards, so one probe table serves
// both rows.
void TestThemeXvfb::screenshot_matches_palette() {
    QFETCH(bool, dark);
    ThemeManager::apply_theme(dark);
    Sample sample;
    sample.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(sample.window.get()));
    // Exposure only says that the window is on screen. The extra wait gives the painted content
    // time to reach the X server before the grab reads it back.
    QTest::qWait(200);

    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(sample.window->winId()).toImage();
    const QString file = QDir(output_dir())
                             .absoluteFilePath(dark ? QStringLiteral("theme_dark.png")
                                                    : QStringLiteral("theme_light.png"));
    // Saved before the first probe, because a failing check returns from the function at once and
    // the picture is most useful then.
    QVERIFY(shot.save(file));
    qInfo("screenshot: %s", qPrintable(file));

    const QColor window = key("WINDOW");
    const auto mid_x = [](QWidget* w) { return w->width() / 2; };
    // Points are chosen to miss lettering and rounded corners: on a button, y 0 at mid-width is
    // the border, and y 4 or 5 is the face above the centred text. The two probes whose expected
    // colour is computed with over() allow a distance of 2; the others must match exactly.
    const QList<Probe> probes{
        {"window background", sample.window.get(), QPoint(4, 4), window, 0},
        {"primaryBtn face", sample.primary, QPoint(mid_x(sample.primary), 4), key("ACCENT"), 0},
        {"disabled primaryBtn face", sample.primary_disabled,
         QPoint(mid_x(sample.primary_disabled), 4), key("MID"), 0},
        {"dangerBtn face", sample.danger, QPoint(mid_x(sample.danger), 4), key("ERROR"), 0},
        {"ghostBtn border", sample.ghost, QPoint(mid_x(sample.ghost), 0), key("ACCENT"), 0},
        {"ghostBtn face", sample.ghost, QPoint(mid_x(sample.ghost), 5), window, 0},
        {"secondaryBtn border", sample.secondary, QPoint(mid_x(sample.secondary), 0), key("MID"),
         0},
        {"secondaryBtn face", sample.secondary, QPoint(mid_x(sample.secondary), 5), window, 0},
        {"push button border", sample.plain, QPoint(mid_x(sample.plain), 0), key("MID"), 0},
        {"push button face", sample.plain, QPoint(mid_x(sample.plain), 5), key("BUTTON"), 0},
        {"statCard face", sample.stat_card, QPoint(75, 30), key("BASE"), 0},
        {"statCard border", sample.stat_card, QPoint(75, 0), key("MID"), 0},
        {"patternBar face", sample.pattern_bar, QPoint(75, 30), key("ALT_BASE"), 0},
        {"selected optionCard face", sample.option_selected, QPoint(75, 30),
         over(key("ACCENT_SUBTLE2"), window), 2},
        {"selected optionCard border", sample.option_selected, QPoint(0, 30), key("ACCENT"), 0},
        {"dropArea face", sample.drop_area, QPoint(75, 30), key("BASE"), 0},
        {"dragging dropArea face", sample.drop_active, QPoint(75, 30),
         over(key("ACCENT_SUBTLE2"), window), 2},
        {"sidebar face", sample.sidebar, QPoint(140, 55), key("SIDEBAR_BG"), 0},
        {"sidebar right border", sample.sidebar, QPoint(149, 55), key("SIDEBAR_BORDER"), 0},
        {"active navItem", sample.nav_item, QPoint(50, 18), key("SIDEBAR_ACTIVE"), 0},
        {"progress chunk", sample.progress, QPoint(30, 3), key("ACCENT"), 0},
        {"progress track", sample.progress, QPoint(120, 3), key("MID"), 0},
        {"hSeparator line", sample.separator, QPoint(75, 0), key("MID"), 0},
        {"line edit face", sample.edit, QPoint(140, 16), key("BASE"), 0},
        {"line edit border", sample.edit, QPoint(75, 0), key("MID"), 0},
    };
    for (const Probe& probe : probes) {
        // The grab covers just the sample window, so window coordinates index the image directly
        // at a device pixel ratio of 1.
        const QPoint at = probe.widget->mapTo(sample.window.get(), probe.point);
        const QColor actual = shot.pixelColor(at);
        QVERIFY2(distance(actual, probe.expected) <= probe.tolerance,
                 qPrintable(QStringLiteral("%1 at (%2,%3): %4, expected %5")
                                .arg(QString::fromLatin1(probe.what))
                                .arg(at.x())
                                .arg(at.y())
                                .arg(actual.name(), probe.expected.name())));
    }

    // Lettering: white on the primary button, placeholder grey when it is disabled. Only the
    // middle is searched, away from the rounded corners.
    const auto text_of = [&](QWidget* widget, const QColor& background) {
        // For a button of 150 by 40 px the inset leaves a search area of 126 by 28 px starting at
        // (12, 6), which keeps the border out as well as the corners.
        const QRect rect(widget->mapTo(sample.window.get(), QPoint(0, 0)), widget->size());
        return ink(shot, rect.adjusted(12, 6, -12, -6), background);
    };
    // Glyph edges are smoothed into the background, so lettering gets a much wider tolerance than
    // the flat faces.
    QVERIFY(distance(text_of(sample.primary, key("ACCENT")), QColor(Qt::white)) <= 24);
    QVERIFY(distance(text_of(sample.primary_disabled, key("MID")), key("PLACEHOLDER")) <= 24);
    QVERIFY(distance(text_of(sample.muted, window), key("TEXT_SECONDARY")) <= 24);
}

void TestThemeXvfb::toast_leaves_focus_alone() {
    ThemeManager::apply_theme(false);
    QWidget window;
    window.setGeometry(60, 60, 600, 400);
    auto* edit = new QLineEdit(&window);
    window.show();
    window.activateWindow();
    // Activation is asynchronous under X. The window must be active before the focus is set,
    // because hasFocus() is true only inside the active window.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    edit->setFocus();
    QTRY_VERIFY(edit->hasFocus());

    show_toast(QStringLiteral("Renaming complete"), QStringLiteral("3 renamed · 0 failed"),
               ToastKind::Success);
    const QList<Toast*> toasts = active_toasts();
    QCOMPARE(toasts.size(), 1);
    QVERIFY(QTest::qWaitForWindowExposed(toasts.constFirst()));
    // A focus change would arrive from the window system with a delay, so an immediate check could
    // pass too early. This suite leaves the toast timings alone: 300 ms outlasts the default slide
    // of 260 ms and stays far below the display time of 3500 ms.
    QTest::qWait(300);
    QCOMPARE(QApplication::activeWindow(), &window);
    QVERIFY(edit->hasFocus());
    // No anchor was passed to show_toast, so the toast has to pick the active window by itself.
    QCOMPARE(toasts.constFirst()->anchor(), &window);
    qDeleteAll(toasts);
}

int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt reads QT_QPA_PLATFORM while constructing the application, so the variable must be set
    // before this line.
    QApplication app(argc, argv);
    TestThemeXvfb test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_theme_xvfb.moc"
