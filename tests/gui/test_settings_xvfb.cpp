// The settings page with its advanced groups and the Tally discovery dialog mid-scan, on a
// real X server in both themes, checked by sampling pixels of a screen grab. Screenshots are
// kept under <build>/test_output.

#include "api/keychain.h"
#include "api/tally/discovery.h"
#include "core/config_manager.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/dialogs/tally_discovery_dialog.h"
#include "gui/gui_support.h"
#include "gui/settings_page.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"
#include "gui/xvfb_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>

#include <cstdio>
#include <cstdlib>

using namespace scrivara;
using namespace scrivara::test_support;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;

namespace {

void guard_probe(const std::string& host, int port) {
    if (host.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "probe outside 127.0.0.0/8: %s:%d\n", host.c_str(), port);
        std::abort();
    }
}

// A point of a child widget in the coordinates of its window's grab.
QPoint at(QWidget* widget, QWidget* window, QPoint point) {
    return widget->mapTo(window, point);
}

} // namespace

// Qt Test runs initTestCase once, then screens once per row of screens_data, then cleanupTestCase.
// The temporary home, credential store, scripted dialogs and probe guard are therefore shared by
// both themes, while each row builds its own config, page, server and dialog.
class SettingsXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // A failure here makes Qt Test skip the screens, so no pixels are sampled on another
        // platform.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        home_ = temporary_home();
        QVERIFY(home_);
        set_credential_store_for_tests(std::make_shared<InMemoryCredentialStore>());
        dialogs_ = install_scripted_dialogs();
        tally::set_probe_observer(guard_probe);
    }

    void cleanupTestCase() { tally::set_probe_observer(nullptr); }

    void screens_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    void screens() {
        QFETCH(bool, dark);
        // Applied before any widget of the row exists; the expected colours are looked up by key,
        // so the same checks serve both themes.
        ThemeManager::apply_theme(dark);
        const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");

        // The page with Tally on: the advanced groups open, the look-up finds nobody.
        auto manager = std::make_shared<ConfigManager>();
        AppConfig config = manager->read();
        config_set(config, {"tally", "enabled"}, AppConfig(true));
        config_set(config, {"tally", "host"}, AppConfig("http://127.0.0.1"));
        config_set(config, {"tally", "port"},
                   AppConfig(static_cast<std::int64_t>(closed_loopback_port())));
        config_set(config, {"tally", "bank_ledgers", "State Bank of India"}, AppConfig("SBI A/c"));
        // The edits above touch only the local config. They have to be written before the page is
        // built from the same manager, or the Tally group would not start out enabled.
        manager->write(config);
        {
            SettingsPage page(manager);
            page.setGeometry(40, 40, 900, 900);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            QVERIFY(!page.tally_group->isHidden());
            QElapsedTimer clock;
            clock.start();
            // qWait keeps the event loop running so the look-up can finish. The 20-second limit
            // only ends the loop; the check after it decides whether the page settled.
            while (page.tally_busy() && clock.elapsed() < 20000)
                QTest::qWait(20);
            QVERIFY(!page.tally_busy());
            auto* scroll = page.findChild<QScrollArea*>(QStringLiteral("settingsScroll"));
            QVERIFY(scroll);
            scroll->ensureWidgetVisible(page.sync_status_label, 10, 10);
            QTest::qWait(200);
            // A widget clipped by the scroll area has a visible region smaller than itself.
            // Requiring equal sizes ensures that the points sampled below fall on these widgets
            // and not on whatever covers them.
            QVERIFY(page.host_edit->visibleRegion().boundingRect().size() ==
                    page.host_edit->size());
            QVERIFY(page.sync_status_label->visibleRegion().boundingRect().size() ==
                    page.sync_status_label->size());
            const QImage shot = grab(&page, QStringLiteral("settings_advanced") + suffix);

            QPushButton* save = page.save_button;
            // Six pixels in from the left at mid-height hits the button's face, clear of its
            // centred caption.
            EXPECT_COLOR("Save button face",
                         shot.pixelColor(at(save, &page, QPoint(6, save->height() / 2))),
                         key("ACCENT"), 0);
            QWidget* bar = save->parentWidget();
            EXPECT_COLOR("save bar", shot.pixelColor(at(bar, &page, QPoint(4, 4))), key("WINDOW"),
                         0);
            QLineEdit* host = page.host_edit;
            EXPECT_COLOR(
                "host field face",
                shot.pixelColor(at(host, &page, QPoint(host->width() - 8, host->height() / 2))),
                key("BASE"), 0);
            QGroupBox* group = page.tally_group;
            // The negative y maps to a point six pixels above the group box, in the gap on the
            // page.
            EXPECT_COLOR("page between groups",
                         shot.pixelColor(at(group, &page, QPoint(group->width() / 2, -6))),
                         key("WINDOW"), 0);
            // The status line is a muted label.
            QLabel* status = page.sync_status_label;
            // At most the first 80 pixels are searched for ink: a 300-pixel label gives 80, a
            // 50-pixel one gives 50.
            const QRect glyphs(at(status, &page, QPoint(0, 0)),
                               QSize(qMin(status->width(), 80), status->height()));
            EXPECT_COLOR("status text", ink(shot, glyphs, key("WINDOW")), key("TEXT_SECONDARY"),
                         40);
            page.close();
        }

        // The dialog mid-scan. One probe hangs on a silent server, so the scan stays open;
        // the bar is then set to half of a 759-probe scan and painted at once.
        const std::string net = "127." +
                                std::to_string(QRandomGenerator::global()->bounded(16, 250)) + "." +
                                std::to_string(QRandomGenerator::global()->bounded(1, 255)) + ".";
        // The second octet is 16 to 249 and the third 1 to 254, as the upper bound is exclusive,
        // so the scanned range never overlaps 127.0.0.x.
        FakeTallyServer silent;
        silent.set_reply(Kind::ActiveCompany, FakeTallyServer::Reply::silent());
        silent.start(net + "20");
        TallyDiscoveryDialog dialog({silent.port()}, nullptr, net + "5");
        dialog.move(60, 60);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Hosts 1 to 254 without the dialog's own .5 make 253 probes on one port. All but the
        // silent .20 finish, which leaves the count at 252.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.status_label()->text(),
                                  QStringLiteral("Scanning… 252/253"), 10000);
        QTest::qWait(100);
        QVERIFY(dialog.worker());
        // With 252 probes done and one hanging, no real progress competes with this signal. 380 of
        // 759 is 50.07 percent, shown as 50%.
        emit dialog.worker()->progress(380, 759);
        QCOMPARE(dialog.percent_label()->text(), QStringLiteral("50%"));
        QCOMPARE(dialog.status_label()->text(), QStringLiteral("Scanning… 380/759"));
        // Paints synchronously, without returning to the event loop, where a late update from the
        // scan could replace the half-filled bar.
        dialog.repaint();
        const QImage shot = grab(&dialog, QStringLiteral("discovery_scanning") + suffix);
        QProgressBar* bar = dialog.progress_bar();
        const int mid = bar->height() / 2;
        // At half full, a quarter of the width lies inside the chunk and three quarters on the
        // bare track: x = 100 and 300 for a 400-pixel bar.
        EXPECT_COLOR("progress chunk",
                     shot.pixelColor(at(bar, &dialog, QPoint(bar->width() / 4, mid))),
                     key("ACCENT"), 0);
        EXPECT_COLOR("progress track",
                     shot.pixelColor(at(bar, &dialog, QPoint(bar->width() * 3 / 4, mid))),
                     key("MID"), 0);
        EXPECT_COLOR("dialog face", shot.pixelColor(4, 4), key("WINDOW"), 0);
        QLabel* percent = dialog.percent_label();
        EXPECT_COLOR(
            "percentage text",
            ink(shot, QRect(at(percent, &dialog, QPoint(0, 0)), percent->size()), key("WINDOW")),
            key("TEXT"), 40);
        // The worker outlives the call to reject, so the loop keeps events flowing until the
        // dialog drops it. Only then may the dialog and the silent server go out of scope.
        dialog.reject();
        QElapsedTimer clock;
        clock.start();
        while (dialog.worker() && clock.elapsed() < 10000)
            QTest::qWait(20);
        QVERIFY(!dialog.worker());
    }

private:
    // Owned by the test object, so the directory lasts through both rows and is removed with it.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
};

int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The platform plugin is chosen during this construction, so the variable has to be set
    // beforehand.
    QApplication app(argc, argv);
    SettingsXvfbTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_settings_xvfb.moc"
