// The Tally page on a real X server in both themes: a register tab filled, a row selected and
// its detail panel shown; pixels sampled at known places against the palette. Screenshots go
// to <build>/test_output.

#include "gui/tally_page.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"
#include "gui/xvfb_support.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// The pixel of a rectangle farthest from the background: the core of its text.
int ink_distance(const QImage& image, const QRect& rect, const QColor& background) {
    int best = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            best = qMax(best, distance(image.pixelColor(x, y), background));
    return best;
}

} // namespace

class TestTallyPageXvfb final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qputenv("HOME", home_.path().toUtf8());
        ThemeManager::initialize(qApp);
    }
    void cleanupTestCase() { ThemeManager::apply_theme(false); }

    void filled_tab_and_detail_panel_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void filled_tab_and_detail_panel() {
        QFETCH(bool, dark);
        ThemeManager::apply_theme(dark);
        // Tally disabled: the tab is filled by hand, nothing reaches the network.
        AppConfig config = ConfigManager::defaults();
        config_set(config, {"tally", "enabled"}, AppConfig(false));
        TallyPage page(config);
        page.resize(900, 640);
        page.tabs()->setCurrentIndex(1);
        PaymentTab* tab = page.voucher_tab(1);
        QList<VoucherRegisterRow> rows;
        for (int i = 0; i < 6; ++i) {
            VoucherRegisterRow row;
            row.date = "0" + std::to_string(i + 1) + "-04-2025";
            row.party = "Party " + std::to_string(i);
            row.vch_no = "V-" + std::to_string(i);
            row.amount = "1,200.00";
            row.narration = "Rent <April>";
            rows.append(row);
        }
        tab->_on_vouchers_ready(rows);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        tab->table()->selectRow(0);
        QTRY_VERIFY(tab->detail_panel()->isVisible());
        QTest::qWait(150);
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(page.winId()).toImage();
        const QString file = output_dir() + (dark ? QStringLiteral("/tally_page_dark.png")
                                                  : QStringLiteral("/tally_page_light.png"));
        shot.save(file);
        qInfo("screenshot: %s", qPrintable(file));
        const qreal dpr = shot.devicePixelRatio();
        const auto at = [&](QWidget* w, const QPoint& p) {
            const QPoint g = w->mapTo(&page, p);
            return QPoint(qRound(g.x() * dpr), qRound(g.y() * dpr));
        };

        // The page's background.
        QVERIFY(distance(shot.pixelColor(at(&page, {4, 4})), key("WINDOW")) <= 6);

        // The detail panel: base colour inside, its text standing out.
        QFrame* panel = tab->detail_panel();
        const QColor inside =
            shot.pixelColor(at(panel, {panel->width() - 12, panel->height() - 8}));
        QVERIFY2(distance(inside, key("BASE")) <= 6, qPrintable(inside.name()));
        QLabel* label = tab->detail_label();
        const QRect text_rect(at(label, {0, 0}), at(label, {qMin(label->width(), 200) - 1, 14}));
        QVERIFY(ink_distance(shot, text_rect, key("BASE")) > 80);

        // The selected first row in the selection tint, the second row plain base.
        QTableWidget* table = tab->table();
        const int y0 = table->rowViewportPosition(0) + table->rowHeight(0) / 2;
        const int y1 = table->rowViewportPosition(1) + table->rowHeight(1) / 2;
        const int x = table->columnViewportPosition(2) + table->columnWidth(2) - 10;
        const QColor selected = shot.pixelColor(at(table->viewport(), {x, y0}));
        const QColor plain = shot.pixelColor(at(table->viewport(), {x, y1}));
        QVERIFY2(distance(plain, key("ALT_BASE")) <= 6 || distance(plain, key("BASE")) <= 6,
                 qPrintable(plain.name()));
        // The selection tint: the accent's hue over the base, clearly apart from a plain row.
        QVERIFY2(distance(selected, plain) >= 12 && selected.blue() > selected.red(),
                 qPrintable(selected.name() + QLatin1Char(' ') + plain.name()));
    }

private:
    QTemporaryDir home_;
};

QTEST_MAIN(TestTallyPageXvfb)
#include "test_tally_page_xvfb.moc"
