/*
 * Drives the Tally page against a fake server on loopback and checks tables, detail panels, error
 * boxes and the number of requests the server received. Each test starts with a new server and a
 * configuration that points to it, builds its own page, switches tabs and then waits for the
 * signal that ends the fetch. The temporary home and the scripted dialogs are shared by the whole
 * class, so the record of shown dialogs is emptied before each test. Request counts show when the
 * page used what it already had instead of asking again.
 */
#include "api/tally/cache.h"
#include "api/tally/client.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/tally_page.h"
#include "gui/window_config.h"
#include "gui_support.h"
#include "tally_gui_support.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;

namespace {

// The server reports this company and the stale ledgers are cached under it; with different names
// the page would not find the cached rows.
const QString kCompany = QStringLiteral("Test Company");

// Starts from the defaults and overrides only the three Tally keys, so everything else the page
// reads keeps its default value.
AppConfig tally_section(const QString& host, int port, bool enabled = true) {
    AppConfig config = ConfigManager::defaults();
    config_set(config, {"tally", "enabled"}, AppConfig(enabled));
    config_set(config, {"tally", "host"}, AppConfig(host.toStdString()));
    config_set(config, {"tally", "port"}, AppConfig(static_cast<std::int64_t>(port)));
    return config;
}

// The two entries balance: an amount of 900 books -900 on the party and 900 on HDFC Bank. The bank
// entry is what lets a voucher appear in a bank statement as well. The date is given as yyyyMMdd.
FakeTallyServer::Voucher voucher(const std::string& type, const std::string& date,
                                 const std::string& party, double amount, const std::string& number,
                                 const std::string& narration = {}) {
    FakeTallyServer::Voucher v;
    v.type = type;
    v.date = date;
    v.party = party;
    v.number = number;
    v.narration = narration;
    v.entries = {{party, -amount}, {"HDFC Bank", amount}};
    return v;
}

// Reads top to bottom in the displayed order, so it reflects sorting. A missing cell becomes an
// empty string, which keeps list positions equal to row numbers.
QStringList column(const QTableWidget* table, int col) {
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r)
        out << (table->item(r, col) ? table->item(r, col)->text() : QString());
    return out;
}

} // namespace

class TestTallyPage final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        home_ = temporary_home();
        dialogs_ = install_scripted_dialogs();
    }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() {
        fake_ = std::make_unique<FakeTallyServer>();
        fake_->set_company(kCompany.toStdString());
        fake_->set_ledgers({{"Acme Supplies", "Sundry Creditors", "1,200.00 Cr", ""},
                            {"HDFC Bank", "Bank Accounts", "25,000.50 Dr", ""},
                            {"Zen Traders", "Sundry Creditors", "", ""}});
        // The server has to be started before the next line reads its host and port.
        fake_->start();
        config_ = tally_section(QString::fromStdString(fake_->host()), fake_->port());
        dialogs_->shown.clear();
    }
    void cleanup() {
        // The pages are locals of the tests and are already destroyed here, so none is left
        // talking to the server that goes away.
        fake_.reset();
        tally::_reset_proxy_state();
    }

    // Cached ledgers show at once; the stale list is fetched again and redrawn under the filter.
    void ledgers_show_the_cache_and_resync_when_stale() {
        {
            // The cache takes its clock from the caller, so these rows are stamped two hours ago
            // and count as stale when the page reads them. The block ends the old cache object
            // before the page is built.
            const auto past = naive_utc_now() - std::chrono::hours(2);
            TallyCache old(std::nullopt, [past] { return past; });
            old.replace_ledgers(kCompany, {{QStringLiteral("Old Acme Ledger"),
                                            QStringLiteral("Sundry Creditors"), -1200.0}});
        }
        TallyPage page(config_);
        LedgerTab* tab = page.ledger_tab();
        // Both spies are in place before the page is shown and the event loop runs, so neither
        // signal can be missed.
        QSignalSpy loaded(tab, &LedgerTab::ledgers_loaded);
        QSignalSpy synced(tab, &LedgerTab::background_sync_ended);
        page.show();
        QVERIFY(loaded.wait(20000));
        // This name exists only in the cache, so the first rows cannot have come from the server.
        QCOMPARE(column(tab->table(), 0), QStringList{QStringLiteral("Old Acme Ledger")});
        QCOMPARE(column(tab->table(), 2), QStringList{QStringLiteral("-1,200.00")});
        // Typed while the sync is still to end. The filter ignores case and outer spaces, so "
        // ACME " keeps one of the three fetched ledgers when the table is redrawn.
        tab->search_field()->setText(QStringLiteral(" ACME "));
        QTRY_COMPARE_WITH_TIMEOUT(synced.size(), 1, 30000);
        QCOMPARE(synced.first().first().toBool(), true);
        QCOMPARE(column(tab->table(), 0), QStringList{QStringLiteral("Acme Supplies")});
        // The server sent "1,200.00 Cr": credit balances are shown as negative.
        QCOMPARE(column(tab->table(), 2), QStringList{QStringLiteral("-1,200.00")});
        tab->search_field()->setText(QStringLiteral("nothing like it"));
        // Called directly, so the table is filtered before the next line looks at it.
        tab->search_ledgers();
        QCOMPARE(tab->table()->rowCount(), 0);
        tab->search_field()->clear();
        tab->search_ledgers();
        QCOMPARE(tab->table()->rowCount(), 3);
        // Loading and all searching worked on local rows; only the one resync reached the server.
        QCOMPARE(fake_->request_count(Kind::Ledgers), std::size_t{1});
    }

    // The index is the tab's position in the page; 0 is the ledgers tab and 5 the bank tab, which
    // have tests of their own.
    void each_register_tab_fetches_its_type_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("type");
        QTest::newRow("payments") << 1 << "Payment";
        QTest::newRow("purchases") << 2 << "Purchase";
        QTest::newRow("sales") << 3 << "Sales";
        QTest::newRow("receipts") << 4 << "Receipt";
    }
    void each_register_tab_fetches_its_type() {
        QFETCH(int, index);
        QFETCH(QString, type);
        const QDate today = QDate::currentDate();
        // Dates are counted back from today so that they stay inside the tab's default range
        // whenever the test runs.
        const auto day = [&](int back) {
            return today.addDays(-back).toString(QStringLiteral("yyyyMMdd")).toStdString();
        };
        const std::string t = type.toStdString();
        // No voucher number, and markup characters in party and narration, to exercise the
        // placeholder and the escaping in the detail panel.
        fake_->add_voucher(voucher(t, day(3), "<Acme & Co>", 900, "", "paid <cash>"));
        fake_->add_voucher(voucher(t, day(40), "Zen Traders", 10000, "V-2"));
        fake_->add_voucher(voucher(t, day(10), "Acme Supplies", 1200, "V-3"));
        // A voucher of another type, which the tab must leave out: four are booked but three rows
        // are expected.
        fake_->add_voucher(
            voucher(t == "Payment" ? "Receipt" : "Payment", day(5), "Other", 5, "O"));

        TallyPage page(config_);
        PaymentTab* tab = page.voucher_tab(index);
        QCOMPARE(tab->voucher_type(), type);
        QSignalSpy ended(tab, &TallyFetchTab::fetch_ended);
        page.tabs()->setCurrentIndex(index);
        // isVisibleTo is used because the page itself is never shown, which would make isVisible
        // false. The fetch may also be over already, and then the busy sign is gone.
        QVERIFY(tab->busy()->isVisibleTo(tab) || ended.size() == 1);
        // wait only notices a new emission, so a signal that has already arrived must be checked
        // first.
        QVERIFY(ended.size() == 1 || ended.wait(20000));
        QCOMPARE(ended.first().first().toBool(), true);
        QCOMPARE(tab->table()->rowCount(), 3);
        QVERIFY(tab->fetch_button()->isEnabled());

        // Amounts and dates sort by value, and the selection shows its own row's detail.
        tab->table()->sortItems(3, Qt::AscendingOrder);
        QCOMPARE(column(tab->table(), 3),
                 (QStringList{QStringLiteral("900.00"), QStringLiteral("1,200.00"),
                              QStringLiteral("10,000.00")}));
        // Newest first: the voucher of three days ago comes before those of ten and forty.
        tab->table()->sortItems(0, Qt::DescendingOrder);
        QCOMPARE(column(tab->table(), 2).first(), QStringLiteral("<Acme & Co>"));
        tab->table()->selectRow(0);
        QVERIFY(tab->detail_panel()->isVisibleTo(tab));
        const QString detail = tab->detail_label()->text();
        QVERIFY2(detail.contains(QStringLiteral("<b>Party Name:</b> &lt;Acme &amp; Co&gt;<br>")),
                 qPrintable(detail));
        // An empty number is shown as "None", whereas an empty reference drops its whole line, as
        // checked below.
        QVERIFY(detail.contains(QStringLiteral("<b>Voucher No:</b> <i>None</i><br>")));
        QVERIFY(detail.contains(QStringLiteral("<b>Narration:</b> paid &lt;cash&gt;<br>")));
        QVERIFY(!detail.contains(QStringLiteral("Reference:")));
        tab->table()->clearSelection();
        QVERIFY(!tab->detail_panel()->isVisibleTo(tab));
    }

    void bank_tab_lists_banks_then_lines() {
        const auto range = default_bank_range(QDate::currentDate());
        // Ten days into the default range, so the voucher falls inside it on whatever day the test
        // runs.
        const std::string in_range =
            range.first.addDays(10).toString(QStringLiteral("yyyyMMdd")).toStdString();
        fake_->add_voucher(voucher("Payment", in_range, "Acme Supplies", 1500.5, "B-1"));
        TallyPage page(config_);
        BankStatementTab* tab = page.bank_tab();
        QSignalSpy ended(tab, &TallyFetchTab::fetch_ended);
        page.tabs()->setCurrentIndex(5);
        // The signal comes after both steps, the list of banks and the lines of the selected one.
        QVERIFY(ended.wait(30000));
        QCOMPARE(ended.first().first().toBool(), true);
        // Of the three ledgers only the one in the group "Bank Accounts" is offered.
        QCOMPARE(tab->bank_selector()->count(), 1);
        QCOMPARE(tab->bank_selector()->currentText(), QStringLiteral("HDFC Bank"));
        QVERIFY(tab->table()->rowCount() >= 1);
        tab->table()->selectRow(0);
        QVERIFY(tab->detail_panel()->isVisibleTo(tab));
        QVERIFY(tab->detail_label()->text().contains(QStringLiteral("<b>Particulars:</b> ")));
    }

    // A save that changes nothing fetches nothing; a new port makes the current tab fetch at
    // once and the others on their next visit; the ledgers tab is not reloaded.
    void a_change_of_address_is_noticed() {
        TallyPage page(config_);
        PaymentTab* payments = page.voucher_tab(1);
        QSignalSpy ended(payments, &TallyFetchTab::fetch_ended);
        page.tabs()->setCurrentIndex(1);
        QVERIFY(ended.wait(20000));
        page.tabs()->setCurrentIndex(2);
        // The spy is created after the switch and lives only for this statement. That works
        // because the fetch ends in the event loop, not inside setCurrentIndex.
        QVERIFY(QSignalSpy(page.voucher_tab(2), &TallyFetchTab::fetch_ended).wait(20000));
        page.tabs()->setCurrentIndex(1);
        const std::size_t registers = fake_->request_count(Kind::VoucherRegister);
        // Two tabs were visited, and returning to the first one did not fetch again.
        QCOMPARE(registers, std::size_t{2});

        AppConfig same = config_;
        page.sync_from_config(same);
        // Gives an unwanted fetch time to reach the server before the count is compared.
        QTest::qWait(200);
        QCOMPARE(fake_->request_count(Kind::VoucherRegister), registers);

        // Runs beside the first server, so it has another port; the company is the same, which
        // leaves the address as the only change.
        FakeTallyServer moved;
        moved.set_company(kCompany.toStdString());
        moved.start();
        // The window writes the new address into the configuration it shares with the page.
        config_ = tally_section(QString::fromStdString(moved.host()), moved.port());
        page.sync_from_config(config_);
        QVERIFY(ended.wait(20000));
        QCOMPARE(moved.request_count(Kind::VoucherRegister), std::size_t{1});
        // The record of fetched tabs was reset and holds only the current one, which is why tab 2
        // fetches again on its next visit.
        QCOMPARE(page.fetched(), QSet<int>{1});
        page.tabs()->setCurrentIndex(2);
        QVERIFY(QSignalSpy(page.voucher_tab(2), &TallyFetchTab::fetch_ended).wait(20000));
        QCOMPARE(moved.request_count(Kind::VoucherRegister), std::size_t{2});
    }

    // Nothing listens at the address: the tab answers with its error box and the window keeps
    // running meanwhile.
    void an_unreachable_server_is_answered_without_freezing() {
        config_ = tally_section(QStringLiteral("http://127.0.0.1"), closed_loopback_port());
        TallyPage page(config_);
        page.show();
        // Started before the fetch, so the longest gap covers the whole failed attempt.
        Heartbeat heartbeat;
        PaymentTab* tab = page.voucher_tab(1);
        QSignalSpy ended(tab, &TallyFetchTab::fetch_ended);
        page.tabs()->setCurrentIndex(1);
        QVERIFY(ended.wait(60000));
        QCOMPARE(ended.first().first().toBool(), false);
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Tally Error")});
        // Only the start is compared, since the rest is the text of the network error.
        QVERIFY(
            dialogs_->shown.front().text.startsWith(QStringLiteral("Failed to fetch Payments: ")));
        QVERIFY(tab->fetch_button()->isEnabled());
        // Generous: a loaded machine; the benchmark gives the real figure.
        QVERIFY2(heartbeat.max_gap_ms() < 1000,
                 qPrintable(QString::number(heartbeat.max_gap_ms())));
    }

    void disabled_tally_fetches_nothing() {
        // The server is running and reachable, so a count of zero can only be due to the setting.
        config_ = tally_section(QString::fromStdString(fake_->host()), fake_->port(), false);
        TallyPage page(config_);
        page.show();
        for (int i = 1; i < 6; ++i)
            page.tabs()->setCurrentIndex(i);
        page.voucher_tab(1)->fetch_button()->click();
        QTest::qWait(200);
        QCOMPARE(fake_->request_count(), std::size_t{0});
        // Visited tabs are marked as fetched even though nothing was sent.
        QCOMPARE(page.fetched(), (QSet<int>{1, 2, 3, 4, 5}));
    }

    void amounts_and_default_dates() {
        QCOMPARE(format_grouped_amount(1234567.5), QStringLiteral("1,234,567.50"));
        QCOMPARE(format_grouped_amount(-1200), QStringLiteral("-1,200.00"));
        // 0.125 is exact in binary and therefore a true tie, which goes to the even digit. 2.675
        // is stored slightly below its written value and so rounds down to 2.67.
        QCOMPARE(format_grouped_amount(0.125), QStringLiteral("0.12"));
        QCOMPARE(format_grouped_amount(2.675), QStringLiteral("2.67"));
        // The result rounds to zero and must not keep its minus sign.
        QCOMPARE(format_grouped_amount(-0.001), QStringLiteral("0.00"));
        // Six months before 31 August would be 31 February, which is cut back to the last day of
        // that month.
        QCOMPARE(default_voucher_range(QDate(2025, 8, 31)).first, QDate(2025, 2, 28));
        // The range is the last complete year from April to March. In June 2025 that is the one
        // that ended in March 2025; in February 2025 the current year is still running, so it is
        // the one before.
        QCOMPARE(default_bank_range(QDate(2025, 6, 15)),
                 (QPair<QDate, QDate>{QDate(2024, 4, 1), QDate(2025, 3, 31)}));
        QCOMPARE(default_bank_range(QDate(2025, 2, 10)),
                 (QPair<QDate, QDate>{QDate(2023, 4, 1), QDate(2024, 3, 31)}));
    }

private:
    // The directory is deleted together with this object, so it is held for the whole class.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<FakeTallyServer> fake_;
    AppConfig config_;
};

QTEST_MAIN(TestTallyPage)
#include "test_tally_page.moc"
