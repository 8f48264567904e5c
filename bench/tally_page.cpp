// The Tally page and the push actions: the time a register tab takes to show 10,000 rows, and
// the longest gap of a 10 ms GUI timer while the page opens and a push starts against a server
// that takes every request and never answers.

#include "gui/tally_page.h"
#include "api/tally/cache.h"
#include "api/tally/client.h"
#include "fakes/fake_tally_server.h"
#include "gui/tally_push_actions.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace scrivara;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;

namespace {

// Takes the application's defaults and overrides just the three Tally settings, so the rest of the
// configuration is what a new user would have.
AppConfig tally_config(const QString& host, int port) {
    AppConfig config = ConfigManager::defaults();
    config_set(config, {"tally", "enabled"}, AppConfig(true));
    config_set(config, {"tally", "host"}, AppConfig(host.toStdString()));
    config_set(config, {"tally", "port"}, AppConfig(static_cast<std::int64_t>(port)));
    return config;
}

// Hands ready-made rows straight to the tab's slot, so the figure holds table filling, layout and
// painting but no request or reply parsing.
void fill_rows() {
    QList<VoucherRegisterRow> rows;
    rows.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        VoucherRegisterRow row;
        // Day first, then month, each padded to two digits. Row 30 gives 03-07-2025, as 30 % 28 +
        // 1 is 3 and 30 % 12 + 1 is 7.
        row.date = QStringLiteral("%1-%2-2025")
                       .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                       .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                       .toStdString();
        row.party = "Party " + std::to_string(i % 700);
        row.vch_no = "V-" + std::to_string(i);
        row.amount = format_grouped_amount(1000.0 + i * 13.37).toStdString();
        rows.append(row);
    }
    AppConfig config = tally_config(QStringLiteral("http://127.0.0.1"), 9);
    PaymentTab tab(config);
    tab.resize(1000, 700);
    tab.show();
    // Lets the empty tab finish its first layout and paint before the clock starts, so that work
    // is not charged to the rows.
    QApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    tab._on_vouchers_ready(rows);
    QApplication::processEvents(); // layout and first paint of the filled table
    const qint64 filled = clock.elapsed();
    clock.restart();
    // Column 3 holds the amounts. The events processed next include the repaint, so the sorting
    // figure covers both.
    tab.table()->sortItems(3, Qt::DescendingOrder);
    QApplication::processEvents();
    const qint64 sorted = clock.elapsed();
    std::printf("register tab: 10000 rows shown in %lld ms (target 500 ms); sorted by amount in "
                "%lld ms\n",
                static_cast<long long>(filled), static_cast<long long>(sorted));
}

// Opens the page and starts a push while no request gets an answer, then watches for four seconds
// how evenly the GUI thread runs. It ends the process itself and does not return to main.
void silent_server(const QTemporaryDir& home) {
    FakeTallyServer fake;
    // The kinds are set to silent before the server starts, so no early request can slip through
    // with a normal answer.
    for (Kind kind : {Kind::ActiveCompany, Kind::Ledgers, Kind::VoucherRegister, Kind::BankLedgers,
                      Kind::LedgerVouchers, Kind::Import, Kind::Other})
        fake.set_reply(kind, FakeTallyServer::Reply::silent());
    fake.start();
    const QString host = QString::fromStdString(fake.host());
    AppConfig config = tally_config(host, fake.port());

    QTimer beat;
    QElapsedTimer gap_clock;
    qint64 max_gap = 0;
    beat.setInterval(10);
    // The first tick only starts the clock; each later one reads the time since the previous tick
    // and restarts it. Ticks at 10, 20 and 160 ms give gaps of 10 and 140, so max_gap becomes 140.
    // A blocked GUI thread shows up as such a late tick.
    QObject::connect(&beat, &QTimer::timeout, &beat, [&] {
        if (gap_clock.isValid())
            max_gap = qMax(max_gap, gap_clock.restart());
        else
            gap_clock.start();
    });
    beat.start();

    QElapsedTimer clock;
    clock.start();
    TallyPage page(config);
    page.resize(1000, 700);
    page.show(); // the ledgers tab looks the company up
    page.tabs()->setCurrentIndex(1);
    page.tabs()->setCurrentIndex(5);

    const QString file = home.filePath(QStringLiteral("Acme_INV-1.pdf"));
    QFile out(file);
    if (out.open(QIODevice::WriteOnly))
        out.write("invoice");
    // Closing writes out the buffered bytes, so the file is complete on disk before its path goes
    // to the push.
    out.close();
    ProcessingResult result;
    result.success = true;
    result.document_type = "Purchase Invoice";
    result.new_path = file;
    result.extracted_fields = Json::parse(R"({"invoice_number": "1", "vendor_name": "Acme"})");
    auto tally = std::make_shared<TallyConfig>();
    tally->enabled = true;
    tally->host = host;
    tally->port = fake.port();
    TallyPushActions actions(PushScreen::FileList, &page);
    actions.set_scan_local_address(std::string("127.0.0.5"));
    (void)actions.offer(QStringLiteral("k"), TallyAction::Invoice, result);
    // Uses the same key "k" and the same result as the offer just before it.
    actions.push_to_tally({QStringLiteral("k"), file, result, tally});
    // Covers all the synchronous work since the page's construction, the small file write
    // included. Anything the page does later shows only in the heartbeat gap.
    const qint64 opened = clock.elapsed();

    // Timer ticks and replies from worker threads are delivered only while an event loop runs, and
    // main never starts one, so this local loop provides it for four seconds.
    QEventLoop loop;
    QTimer::singleShot(4000, &loop, &QEventLoop::quit);
    loop.exec();
    std::printf("silent server: page opened and push started in %lld ms; largest heartbeat gap "
                "over 4 s: %lld ms (target 100 ms); %zu requests waiting\n",
                static_cast<long long>(opened), static_cast<long long>(max_gap),
                fake.request_count());
    // Workers still wait on the silent server; the process ends without waiting for them.
    std::fflush(stdout);
    // Ends the process at once without running destructors, so nothing here joins a thread that is
    // still waiting. Output has to be flushed beforehand, because _Exit need not do it.
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    // Without buffering each figure appears as soon as it is printed, even if a later step hangs.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QLoggingCategory::setFilterRules(
        QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    QApplication app(argc, argv);
    ThemeManager::initialize(&app);
    // Must come first, since silent_server ends the process.
    fill_rows();
    silent_server(home);
    return 0;
}
