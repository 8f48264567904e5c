// The discovery dialog offscreen, scanning random loopback networks with the fake Tally server.

#include "api/tally/discovery.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/dialogs/tally_discovery_dialog.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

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

// The upper bounds are exclusive: the second number is 16 to 249, the third 1 to 254. The result
// keeps its trailing dot, as in "127.83.201.", so a test appends just the host number.
std::string random_network() {
    auto* random = QRandomGenerator::global();
    return "127." + std::to_string(random->bounded(16, 250)) + "." +
           std::to_string(random->bounded(1, 255)) + ".";
}

// Waits until the dialog's scan thread has ended and gone.
bool worker_gone(const TallyDiscoveryDialog& dialog, int timeout_ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    // qWait runs the event loop, which a plain sleep would not, so events from the ending thread
    // can still reach the dialog. The final check is made afresh, so a worker that ends right at
    // the limit still counts as gone.
    while (dialog.worker() && clock.elapsed() < timeout_ms)
        QTest::qWait(10);
    return !dialog.worker();
}

// One progress signal together with what the widgets showed when it arrived. The checks run after
// the scan, when the widgets hold only the last state.
struct Seen {
    int checked;
    int total;
    int bar;
    QString percent;
    QString status;
};

} // namespace

class TallyDiscoveryDialogTest : public QObject {
    Q_OBJECT

private:
    std::string net_;

private slots:
    void initTestCase() { tally::set_probe_observer(guard_probe); }
    void cleanupTestCase() { tally::set_probe_observer(nullptr); }
    // Runs before each test function and each data row, so a server started by one test is
    // unlikely to be met by the scan of another.
    void init() { net_ = random_network(); }

    void percentage_data() {
        QTest::addColumn<int>("checked");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("pct"); // -1: ignored
        // 380 * 100 / 759 is 50.06, while 379 would give 49.93, so 380 is the first count that
        // shows 50.
        QTest::newRow("half of 759") << 380 << 759 << 50;
        // 758 * 100 / 759 is 99.87; rounding to nearest would show 100 with one probe still open.
        QTest::newRow("rounded down") << 758 << 759 << 99;
        QTest::newRow("all") << 759 << 759 << 100;
        QTest::newRow("none yet") << 0 << 759 << 0;
        // Uncapped, 800 of 759 would be 105.
        QTest::newRow("more than total") << 800 << 759 << 100;
        QTest::newRow("negative") << -5 << 759 << 0;
        // Without a positive total there is no percentage; the -1 here becomes std::nullopt in the
        // comparison.
        QTest::newRow("no total") << 3 << 0 << -1;
        QTest::newRow("negative total") << 3 << -2 << -1;
    }

    void percentage() {
        QFETCH(int, checked);
        QFETCH(int, total);
        QFETCH(int, pct);
        QCOMPARE(discovery_percentage(checked, total),
                 pct < 0 ? std::nullopt : std::optional<int>(pct));
    }

    void layout_and_default_ports() {
        // An empty port list selects the default ports. No event loop runs between the constructor
        // and these checks, so the labels still show their initial state although the worker
        // already exists.
        TallyDiscoveryDialog dialog({}, nullptr, net_ + "5");
        QCOMPARE(dialog.ports(), tally::DEFAULT_PORTS);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Searching for Tally"));
        QVERIFY(dialog.isModal());
        QVERIFY(dialog.minimumWidth() >= 440);
        QCOMPARE(dialog.progress_bar()->value(), 0);
        QCOMPARE(dialog.progress_bar()->maximum(), 100);
        QVERIFY(!dialog.progress_bar()->isTextVisible());
        QCOMPARE(dialog.percent_label()->text(), QStringLiteral("0%"));
        QCOMPARE(dialog.status_label()->text(), QStringLiteral("Starting scan…"));
        QCOMPARE(dialog.status_label()->objectName(), QStringLiteral("mutedLabel"));
        QCOMPARE(dialog.action_button()->text(), QStringLiteral("Cancel"));
        QVERIFY(dialog.worker());
        dialog.reject();
        QVERIFY(worker_gone(dialog));
    }

    void found_accepts_with_the_bare_address() {
        FakeTallyServer tally;
        tally.start(net_ + "20");
        // The local address ends in 5 and the server sits at 20 of the same network, so the scan
        // has to come across it by itself.
        TallyDiscoveryDialog dialog({tally.port(), 9000}, nullptr, net_ + "5");
        QStringList found_texts;
        // The label is read at signal time because it later changes to "Connected to Tally at …".
        // Slots run in the order they were connected, so the dialog has already set its own text
        // here.
        connect(dialog.worker(), &DiscoveryWorker::found, &dialog,
                [&] { found_texts << dialog.status_label()->text(); });
        const int outcome = dialog.exec();
        QCOMPARE(outcome, int(QDialog::Accepted));
        const auto result = dialog.result_address();
        QVERIFY(result.has_value());
        // The host comes back without a scheme or port, just as the server was started.
        QCOMPARE(result->host, net_ + "20");
        QCOMPARE(result->port, int{tally.port()});
        const QString address =
            QString::fromStdString(net_) + QStringLiteral("20:") + QString::number(tally.port());
        QCOMPARE(found_texts, QStringList{QStringLiteral("Found Tally at ") + address});
        QCOMPARE(dialog.status_label()->text(), QStringLiteral("Connected to Tally at ") + address);
        QCOMPARE(dialog.progress_bar()->value(), 100);
        QCOMPARE(dialog.percent_label()->text(), QStringLiteral("100%"));
        QVERIFY(worker_gone(dialog));
    }

    void nothing_found_stays_open_until_close() {
        const std::vector<int> ports{closed_loopback_port(), closed_loopback_port(),
                                     closed_loopback_port()};
        TallyDiscoveryDialog dialog(ports, nullptr, net_ + "5");
        std::vector<Seen> seen;
        // Connected after the dialog's own slot, so each entry shows what that slot set.
        connect(dialog.worker(), &DiscoveryWorker::progress, &dialog, [&](int checked, int total) {
            seen.push_back({checked, total, dialog.progress_bar()->value(),
                            dialog.percent_label()->text(), dialog.status_label()->text()});
        });
        // Shown rather than run with exec, which would not return while the dialog stays open
        // after an empty scan.
        dialog.show();
        // The button turning from "Cancel" to "Close" is the sign that the scan has ended.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.action_button()->text(), QStringLiteral("Close"), 20000);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.status_label()->text(),
                 QStringLiteral("No Tally instance found on the local network."));
        QCOMPARE(dialog.progress_bar()->value(), 100);
        QCOMPARE(dialog.result_address(), std::nullopt);

        QVERIFY(!seen.empty());
        bool saw_half = false;
        for (const Seen& s : seen) {
            // 759 is three ports times 253 addresses.
            QCOMPARE(s.total, 759);
            // Integer division rounds down, as discovery_percentage does: 758 checked gives 99.
            const int pct = s.checked * 100 / s.total;
            QCOMPARE(s.bar, pct);
            QCOMPARE(s.percent, QString::number(pct) + QLatin1Char('%'));
            QCOMPARE(s.status, QStringLiteral("Scanning… %1/759").arg(s.checked));
            if (s.checked == 380) {
                QCOMPARE(s.bar, 50);
                saw_half = true;
            }
        }
        // Progress must be reported at exactly 380, the first count worth 50 percent, and not
        // merely jump over it.
        QVERIFY(saw_half);
        QCOMPARE(seen.back().checked, 759);

        // "Close" ends in Rejected, just as "Cancel" does, so a caller treats an empty scan and a
        // cancelled one alike.
        QTest::mouseClick(dialog.action_button(), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(worker_gone(dialog));
    }

    void cancel_rejects_at_once() {
        // A server that answers like Tally, but only after 1.5 s: the scan is still running.
        FakeTallyServer tally;
        FakeTallyServer::Reply slow;
        slow.delay_ms = 1500;
        tally.set_reply(Kind::ActiveCompany, slow);
        tally.start(net_ + "20");
        TallyDiscoveryDialog dialog({tally.port()}, nullptr, net_ + "5");
        QElapsedTimer clock;
        // Fires inside the event loop of exec. The clock starts at the click, so it measures only
        // how long the dialog takes to return after it.
        QTimer::singleShot(300, &dialog, [&] {
            clock.start();
            QTest::mouseClick(dialog.action_button(), Qt::LeftButton);
        });
        const int outcome = dialog.exec();
        const qint64 took = clock.elapsed();
        QCOMPARE(outcome, int(QDialog::Rejected));
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        QCOMPARE(dialog.result_address(), std::nullopt);
        // Kept so that the text can be compared once the worker, which may outlive exec, has
        // ended.
        const QString status = dialog.status_label()->text();
        QVERIFY(worker_gone(dialog));
        // The scan's late end changed nothing the caller sees.
        QCOMPARE(dialog.result_address(), std::nullopt);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.status_label()->text(), status);
    }

    void window_close_rejects() {
        FakeTallyServer tally;
        tally.set_reply(Kind::ActiveCompany, FakeTallyServer::Reply::silent());
        tally.start(net_ + "20");
        TallyDiscoveryDialog dialog({tally.port()}, nullptr, net_ + "5");
        // Closing the window bypasses the button, yet must end exec with the same result.
        QTimer::singleShot(200, &dialog, [&] { dialog.close(); });
        QElapsedTimer clock;
        // Started before exec, so the measured time includes the 200 ms before the close.
        clock.start();
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(dialog.result_address(), std::nullopt);
        QVERIFY(worker_gone(dialog));
    }

    void unusable_local_address_finds_nothing() {
        // No IPv4 address: the scan ends at once without a result.
        TallyDiscoveryDialog dialog({9000}, nullptr, std::string("not-an-address"));
        dialog.show();
        QTRY_COMPARE(dialog.action_button()->text(), QStringLiteral("Close"));
        QCOMPARE(dialog.result_address(), std::nullopt);
        // The dialog stays open after an empty scan, so the test has to dismiss it.
        dialog.reject();
        QVERIFY(worker_gone(dialog));
    }
};

// The test class is declared in a source file, so its moc output has to be included below it;
// without that the meta-object code would be missing at link time.
QTEST_MAIN(TallyDiscoveryDialogTest)
#include "test_tally_discovery_dialog.moc"
