// The Tally page and the push actions: the time a register tab takes to show 10,000 rows (to
// the end of the table's paint), and the longest gap of a 10 ms GUI timer while the page opens
// and a push starts against a server that takes every request and never answers.

#include "gui/tally_page.h"
#include "api/tally/cache.h"
#include "api/tally/client.h"
#include "bench_paint.h"
#include "bench_stats.h"
#include "fakes/fake_tally_server.h"
#include "gui/gui_support.h"
#include "gui/tally_push_actions.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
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

void fill_rows(int repeat) {
    QList<VoucherRegisterRow> rows;
    rows.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        VoucherRegisterRow row;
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
    std::vector<double> filled;
    std::vector<double> sorted;
    for (int run = 0; run < repeat; ++run) {
        PaymentTab tab(config);
        tab.resize(1000, 700);
        tab.show();
        QApplication::processEvents();
        bench::PaintClock paint(tab.table()->viewport());
        paint.set_condition([&tab] { return tab.table()->rowCount() > 0; });
        filled.push_back(paint.time_to_paint([&] { tab._on_vouchers_ready(rows); }));
        sorted.push_back(
            paint.time_to_paint([&] { tab.table()->sortItems(3, Qt::DescendingOrder); }));
    }
    std::printf("register tab, 10000 rows:\n");
    bench::print_target("  rows given to the end of the table's paint", filled, "ms", 500,
                        bench::Bound::AtMost, 1);
    bench::print_spread("  sorted by amount, to the end of the paint", sorted, "ms", 1);
}

// One round: the page opens and a push starts; the largest gap over the next 4 s. Each
// round's workers go on waiting on their silent server until the process ends.
struct SilentRound {
    double opened_ms = 0;
    double max_gap_ms = 0;
    std::size_t waiting = 0;
};

SilentRound silent_round(const QTemporaryDir& home, int round) {
    auto* fake = new FakeTallyServer; // outlives the round: its requests never end
    for (Kind kind : {Kind::ActiveCompany, Kind::Ledgers, Kind::VoucherRegister, Kind::BankLedgers,
                      Kind::LedgerVouchers, Kind::Import, Kind::Other})
        fake->set_reply(kind, FakeTallyServer::Reply::silent());
    fake->start();
    const QString host = QString::fromStdString(fake->host());
    AppConfig config = tally_config(host, fake->port());

    QTimer beat;
    QElapsedTimer gap_clock;
    qint64 max_gap = 0;
    beat.setInterval(10);
    QObject::connect(&beat, &QTimer::timeout, &beat,
                     [&] { max_gap = qMax(max_gap, gap_clock.restart()); });
    beat.start();
    gap_clock.start();

    QElapsedTimer clock;
    clock.start();
    auto* page = new TallyPage(config);
    page->resize(1000, 700);
    page->show(); // the ledgers tab looks the company up
    page->tabs()->setCurrentIndex(1);
    page->tabs()->setCurrentIndex(5);

    const QString file = home.filePath(QStringLiteral("Acme_INV-%1.pdf").arg(round));
    QFile out(file);
    if (out.open(QIODevice::WriteOnly))
        out.write("invoice");
    out.close();
    ProcessingResult result;
    result.success = true;
    result.document_type = "Purchase Invoice";
    result.new_path = file;
    result.extracted_fields = Json::parse(R"({"invoice_number": "1", "vendor_name": "Acme"})");
    auto tally = std::make_shared<TallyConfig>();
    tally->enabled = true;
    tally->host = host;
    tally->port = fake->port();
    auto* actions = new TallyPushActions(PushScreen::FileList, page);
    actions->set_scan_local_address(std::string("127.0.0.5"));
    (void)actions->offer(QStringLiteral("k"), TallyAction::Invoice, result);
    actions->push_to_tally({QStringLiteral("k"), file, result, tally});
    SilentRound figures;
    figures.opened_ms = double(clock.nsecsElapsed()) / 1e6;

    QEventLoop loop;
    QTimer::singleShot(4000, &loop, &QEventLoop::quit);
    loop.exec();
    figures.max_gap_ms = double(qMax(max_gap, gap_clock.elapsed()));
    figures.waiting = fake->request_count();
    page->hide();
    return figures;
}

void silent_server(const QTemporaryDir& home, int repeat) {
    std::vector<double> opened;
    std::vector<double> gaps;
    std::size_t waiting = 0;
    for (int round = 0; round < repeat; ++round) {
        const SilentRound r = silent_round(home, round);
        opened.push_back(r.opened_ms);
        gaps.push_back(r.max_gap_ms);
        waiting = r.waiting;
    }
    std::printf("silent server (%zu requests waiting in the last round):\n", waiting);
    bench::print_spread("  page opened and push started", opened, "ms", 1);
    bench::print_target("  largest heartbeat gap over 4 s", gaps, "ms", 100, bench::Bound::AtMost,
                        0);
    // Workers still wait on the silent servers; the process ends without waiting for them.
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QLoggingCategory::setFilterRules(
        QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    QApplication app(argc, argv);
    ThemeManager::initialize(&app);
    // Earlier rounds' requests time out while later rounds run: their boxes answer at once.
    const auto dialogs = test_support::install_scripted_dialogs();
    fill_rows(repeat);
    silent_server(home, repeat);
    return 0;
}
