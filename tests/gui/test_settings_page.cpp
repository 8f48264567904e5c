// The settings page offscreen: the real configuration writer on a private HOME, the key
// store in memory, the fake Tally server on loopback and scripted dialogs. LAN searches scan
// random loopback networks only.

#include "api/keychain.h"
#include "api/tally/cache.h"
#include "api/tally/discovery.h"
#include "core/config_manager.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/dialogs/tally_discovery_dialog.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"
#include "gui/settings_page.h"
#include "gui/window_config.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace scrivara;
using namespace scrivara::test_support;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;
using namespace std::chrono_literals;

namespace {

// It begins with the prefix the page looks for, so it can be saved without the question about the
// format.
const QString kKey = QStringLiteral("scrv_sk_0123456789abcdef");
// The text the key field holds until a key is revealed or typed. It is the same whether or not a
// key is stored, and saving it unchanged leaves the store alone.
const QString kMask = QString(40, QLatin1Char('*'));

// Sees the address of each probe and stops the whole process when one leaves loopback. Aborting
// works from whichever thread makes the probe, whereas a QFAIL here would only leave this
// function. The rfind() with position 0 is a test for the prefix.
void guard_probe(const std::string& host, int port) {
    if (host.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "probe outside 127.0.0.0/8: %s:%d\n", host.c_str(), port);
        std::abort();
    }
}

// A random loopback /24 outside 127.0.0.x, so parallel runs rarely share one.
std::string random_network() {
    // The upper bounds are exclusive, so the second number is 16 to 249 and the third 1 to 254.
    // The result ends in a dot, as in "127.42.7.", and callers append the last number.
    auto* random = QRandomGenerator::global();
    return "127." + std::to_string(random->bounded(16, 250)) + "." +
           std::to_string(random->bounded(1, 255)) + ".";
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

class SettingsPageTest : public QObject {
    Q_OBJECT

private:
    // Owns the private home folder and so has to live as long as a test uses the configuration in
    // it.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    // The same object is installed as the application's credential store, so tests can prepare,
    // change or inspect keys behind the page's back.
    std::shared_ptr<InMemoryCredentialStore> store_;
    std::shared_ptr<ConfigManager> manager_;
    QString in_dir_;
    QString out_dir_;

    QString config_path() const { return manager_->config_path(); }
    // Reads the file itself and goes round the manager, so nothing held in memory can hide a value
    // that was not written.
    AppConfig on_disk() const { return parse_toml_file(config_path()); }
    // The fallback text keeps a missing key apart from one saved as an empty string, which the
    // test with the empty host depends on.
    QString disk_string(std::initializer_list<std::string_view> path) const {
        return config_string_or(on_disk(), path, QStringLiteral("<absent>"));
    }
    // A missing key gives -1, which no expected port equals.
    std::int64_t disk_int(std::initializer_list<std::string_view> path) const {
        return config_int(on_disk(), path, -1);
    }
    // A missing key reads as false, so a negated check passes for an absent key as well as for a
    // stored false.
    bool disk_bool(std::initializer_list<std::string_view> path) const {
        return config_bool(on_disk(), path, false);
    }

    // Reads, changes and writes the whole configuration. Called before a page is built it sets the
    // scene; called afterwards it plays another part of the program writing to the same file.
    void edit_config(const std::function<void(AppConfig&)>& change) {
        AppConfig config = manager_->read();
        change(config);
        manager_->write(config);
    }

    QString shown_text(const QString& title) const {
        for (const auto& shown : dialogs_->shown) {
            if (shown.title == title)
                return shown.text;
        }
        return QStringLiteral("<not shown>");
    }

    // Gives no value when nothing is stored, which is different from a stored empty key.
    std::optional<std::string> stored_key() const {
        return store_->peek(kKeychainService, kKeychainAccount);
    }

    // Laid out at full height, so every control has its real size.
    static bool show_page(SettingsPage& page) {
        page.resize(900, 1800);
        page.show();
        return QTest::qWaitForWindowExposed(&page);
    }

    // Waits in steps of 20 ms with qWait(), which keeps the event loop running so that results
    // from the workers can reach the page; a plain sleep would hold them up. It returns false if
    // the page is still busy when the time is up.
    static bool wait_idle(SettingsPage& page, int timeout_ms = 20000) {
        QElapsedTimer clock;
        clock.start();
        while (page.tally_busy() && clock.elapsed() < timeout_ms)
            QTest::qWait(20);
        return !page.tally_busy();
    }

private slots:
    void initTestCase() {
        store_ = std::make_shared<InMemoryCredentialStore>();
        set_credential_store_for_tests(store_);
        // The observer stays in place for the whole run, so searches in each test are covered.
        tally::set_probe_observer(guard_probe);
    }

    void cleanupTestCase() {
        tally::set_probe_observer(nullptr);
        set_credential_store_for_tests(nullptr);
    }

    void init() {
        // The private HOME has to be there before the ConfigManager is built, so that its file
        // lies inside it and not in the real home folder.
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        // A fresh store for each test: a key saved in one data row would otherwise still be there
        // in the next.
        store_ = std::make_shared<InMemoryCredentialStore>();
        set_credential_store_for_tests(store_);
        in_dir_ = home_->path() + QStringLiteral("/in");
        out_dir_ = home_->path() + QStringLiteral("/out");
        // A save is refused when the input folder does not exist, so it is created here. The
        // output folder is not, as nothing here requires it.
        QDir().mkpath(in_dir_);
        manager_ = std::make_shared<ConfigManager>();
        // Look-ups from opening the advanced groups go to a closed loopback port.
        const std::int64_t closed = closed_loopback_port();
        // Everything a page will read is written before a test builds one.
        edit_config([this, closed](AppConfig& config) {
            config_set(config, {"ui", "input_dir"}, AppConfig(in_dir_.toStdString()));
            config_set(config, {"ui", "output_dir"}, AppConfig(out_dir_.toStdString()));
            config_set(config, {"tally", "host"}, AppConfig("http://127.0.0.1"));
            config_set(config, {"tally", "port"}, AppConfig(closed));
        });
    }

    void cleanup() { set_dialog_service(nullptr); }

    // ---- pure rules ----

    void discovery_ports_put_the_configured_port_first() {
        // The configured port leads and the usual three follow in order, without repeating it.
        // With 9001 the list has three entries; with 9100 it has four.
        QCOMPARE(discovery_ports(9001), (std::vector<int>{9001, 9000, 9002}));
        QCOMPARE(discovery_ports(9000), (std::vector<int>{9000, 9001, 9002}));
        QCOMPARE(discovery_ports(9100), (std::vector<int>{9100, 9000, 9001, 9002}));
    }

    void sync_age_data() {
        QTest::addColumn<int>("seconds_ago");
        QTest::addColumn<QString>("text");
        // Ages are cut down to full minutes and not rounded, so 30 seconds count as 0 and 59
        // minutes 59 seconds as 59. From 60 minutes on hours are split off: 125 minutes make 2 h 5
        // m.
        QTest::newRow("just now") << 30 << QStringLiteral("0 min ago");
        QTest::newRow("59 minutes") << 59 * 60 + 59 << QStringLiteral("59 min ago");
        QTest::newRow("one hour") << 60 * 60 << QStringLiteral("1 h 0 m ago");
        QTest::newRow("125 minutes") << 125 * 60 << QStringLiteral("2 h 5 m ago");
        // A time ahead of the clock, as after a clock change, shows as 0 and not as a negative
        // age.
        QTest::newRow("in the future") << -90 << QStringLiteral("0 min ago");
    }

    void sync_age() {
        QFETCH(int, seconds_ago);
        QFETCH(QString, text);
        // One reading of the clock serves both arguments, so the time the test itself takes cannot
        // push a value over a minute boundary.
        const NaiveUtc now = naive_utc_now();
        QCOMPARE(sync_age_text(now - std::chrono::seconds(seconds_ago), now), text);
    }

    void bank_ledgers_and_ports() {
        // The group decides what counts as a bank ledger, and its capitals do not matter: "BANK OD
        // A/c" here and "Bank OD A/c" in the refresh test both count. A ledger without a group is
        // not a bank ledger.
        const std::vector<CachedLedger> mixed{
            {QStringLiteral("Cash"), QStringLiteral("Cash-in-Hand"), {}},
            {QStringLiteral("HDFC"), QStringLiteral("Bank Accounts"), {}},
            {QStringLiteral("OD"), QStringLiteral("BANK OD A/c"), {}},
            {QStringLiteral("Rent"), std::nullopt, {}}};
        QCOMPARE(bank_ledger_names(mixed),
                 QStringList({QStringLiteral("HDFC"), QStringLiteral("OD")}));
        // When no ledger belongs to a bank group, all names are offered, so the drop-down does not
        // end up empty.
        const std::vector<CachedLedger> none{
            {QStringLiteral("Cash"), QStringLiteral("Cash-in-Hand"), {}},
            {QStringLiteral("Rent"), std::nullopt, {}}};
        QCOMPARE(bank_ledger_names(none),
                 QStringList({QStringLiteral("Cash"), QStringLiteral("Rent")}));

        // An empty field means the usual port 9000, and blanks around a number are ignored.
        // Anything that is not a plain decimal number gives no value, so hexadecimal is refused
        // too.
        QCOMPARE(parse_port_field(QString()), std::optional<int>(9000));
        QCOMPARE(parse_port_field(QStringLiteral("  9001 ")), std::optional<int>(9001));
        QCOMPARE(parse_port_field(QStringLiteral("90a0")), std::nullopt);
        QCOMPARE(parse_port_field(QStringLiteral("0x20")), std::nullopt);
    }

    // ---- the page as built ----

    void shows_the_configuration() {
        // The values are chosen to differ from those written in init(), so the page cannot pass by
        // showing something it did not read.
        edit_config([](AppConfig& config) {
            config_set(config, {"processing", "auto_organize"}, AppConfig(true));
            config_set(config, {"tally", "auto_push"}, AppConfig(true));
            config_set(config, {"tally", "host"}, AppConfig("https://books.lan"));
            config_set(config, {"tally", "port"}, AppConfig(std::int64_t{9001}));
        });
        SettingsPage page(manager_);
        // No key is stored in this test and the mask shows all the same, so the mask alone does
        // not tell that there is a key.
        QCOMPARE(page.key_edit->text(), kMask);
        QCOMPARE(page.key_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(page.key_edit->placeholderText(), QStringLiteral("scrv_sk_..."));
        QCOMPARE(page.show_key_button->text(), QStringLiteral("Show"));
        QCOMPARE(page.input_edit->text(), in_dir_);
        QCOMPARE(page.output_edit->text(), out_dir_);
        QVERIFY(page.organize_check->isChecked());
        QVERIFY(!page.tally_enabled_check->isChecked());
        // The page shows auto-push as the file has it, even with Tally off. Only a save turns it
        // off in that state.
        QVERIFY(page.auto_push_check->isChecked());
        QCOMPARE(page.host_edit->text(), QStringLiteral("https://books.lan"));
        QCOMPARE(page.port_edit->text(), QStringLiteral("9001"));
        // Tally off: the advanced groups start hidden and nothing is looked up.
        QVERIFY(!page.advanced_check->isChecked());
        // The page itself is never shown here, so isVisible() would be false for every child.
        // isHidden() tells whether the group was hidden explicitly.
        QVERIFY(page.tally_group->isHidden());
        QVERIFY(page.mappings_group->isHidden());
        QVERIFY(!page.tally_busy());
        QCOMPARE(page.sync_status_label->text(), QStringLiteral("Not yet synced"));
        // The line can contain a company name that came from Tally, and plain text keeps markup in
        // such a name from being interpreted.
        QCOMPARE(page.sync_status_label->textFormat(), Qt::PlainText);
        QCOMPARE(page.save_button->objectName(), QStringLiteral("primaryBtn"));

        // Opening the groups starts a look-up at the address in the fields. It is pointed at a
        // closed loopback port first, so the look-up ends quickly and stays off the network.
        page.host_edit->setText(QStringLiteral("http://127.0.0.1"));
        page.port_edit->setText(QString::number(closed_loopback_port()));
        page.advanced_check->setChecked(true);
        QVERIFY(!page.tally_group->isHidden());
        QVERIFY(!page.mappings_group->isHidden());
        QVERIFY(wait_idle(page));
        page.advanced_check->setChecked(false);
        QVERIFY(page.tally_group->isHidden());
    }

    // ---- save ----

    void save_matrix_data() {
        // In the rows, an empty first_text means that the text is not checked, an empty stored
        // means that no key may be in the store, and saved_port counts only where written is true.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<bool>("missing_input");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("auto_push");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("first_text");
        QTest::addColumn<bool>("written");
        QTest::addColumn<int>("saved_port");
        QTest::addColumn<QString>("stored");

        const QString saved = QStringLiteral("Settings Saved");
        const QString ok_text = QStringLiteral(
            "Settings saved successfully.\nChanges will take effect on next processing.");
        const QString host = QStringLiteral("http://localhost");
        QTest::newRow("key field untouched")
            << kMask << QList<bool>{} << false << host << QStringLiteral("9000") << false
            << QStringList{saved} << ok_text << true << 9000 << QString();
        // A field with nothing but blanks counts as empty, and an empty field is no request to
        // delete or replace the stored key.
        QTest::newRow("key field emptied")
            << QStringLiteral("   ") << QList<bool>{} << false << host << QStringLiteral("9000")
            << false << QStringList{saved} << ok_text << true << 9000 << QString();
        // The blanks in front are removed before the prefix is tested and the key is stored;
        // otherwise this row would raise the question about the format.
        QTest::newRow("new key stored") << QStringLiteral("  ") + kKey << QList<bool>{} << false
                                        << host << QStringLiteral("9000") << false
                                        << QStringList{saved} << ok_text << true << 9000 << kKey;
        // No ends the save at once: neither the key nor the file is written, and no further box
        // appears.
        QTest::newRow("key without prefix, No")
            << QStringLiteral("sk_live_0123456789") << QList<bool>{false} << false << host
            << QStringLiteral("9000") << false
            << QStringList{QStringLiteral("Invalid API Key Format")}
            << QStringLiteral("The API key should start with 'scrv_sk_'.\nSave anyway?") << false
            << 0 << QString();
        QTest::newRow("key without prefix, Yes")
            << QStringLiteral("sk_live_0123456789") << QList<bool>{true} << false << host
            << QStringLiteral("9000") << false
            << QStringList{QStringLiteral("Invalid API Key Format"), saved} << QString() << true
            << 9000 << QStringLiteral("sk_live_0123456789");
        QTest::newRow("host without scheme")
            << kMask << QList<bool>{} << false << QStringLiteral("localhost")
            << QStringLiteral("9000") << false << QStringList{QStringLiteral("Invalid Host")}
            << QStringLiteral("Tally host must include protocol (http:// or https://)") << false
            << 0 << QString();
        QTest::newRow("upper-case scheme")
            << kMask << QList<bool>{} << false << QStringLiteral("HTTP://localhost")
            << QStringLiteral("9000") << false << QStringList{QStringLiteral("Invalid Host")}
            << QString() << false << 0 << QString();
        // The key is stored before the host is checked. A refused host therefore leaves the new
        // key in the store although the file stays as it was.
        QTest::newRow("key stored though the host is refused")
            << kKey << QList<bool>{} << false << QStringLiteral("localhost")
            << QStringLiteral("9000") << false << QStringList{QStringLiteral("Invalid Host")}
            << QString() << false << 0 << kKey;
        QTest::newRow("empty port") << kMask << QList<bool>{} << false << host << QString() << false
                                    << QStringList{saved} << QString() << true << 9000 << QString();
        QTest::newRow("port with letters")
            << kMask << QList<bool>{} << false << host << QStringLiteral("90a0") << false
            << QStringList{QStringLiteral("Invalid Port")}
            << QStringLiteral("Tally port must be a number") << false << 0 << QString();
        QTest::newRow("other port")
            << kMask << QList<bool>{} << false << QStringLiteral("https://books.lan")
            << QStringLiteral(" 9001 ") << false << QStringList{saved} << QString() << true << 9001
            << QString();
        // Auto-push is saved as true only together with an enabled Tally. The check of the stored
        // flag in save_matrix() expects false for this row too.
        QTest::newRow("auto-push while Tally is off")
            << kMask << QList<bool>{} << false << host << QStringLiteral("9000") << true
            << QStringList{saved} << QString() << true << 9000 << QString();
        // The message names the expanded path. %HOME% marks the spot where save_matrix() puts the
        // home folder, which is a different one for each row.
        QTest::newRow("input folder missing")
            << kMask << QList<bool>{} << true << host << QStringLiteral("9000") << false
            << QStringList{QStringLiteral("Error")}
            << QStringLiteral(
                   "Failed to save settings:\nInput directory does not exist: %HOME%/gone")
            << false << 0 << QString();
    }

    void save_matrix() {
        QFETCH(QString, key);
        QFETCH(QList<bool>, answers);
        QFETCH(bool, missing_input);
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(bool, auto_push);
        QFETCH(QStringList, titles);
        QFETCH(QString, first_text);
        QFETCH(bool, written);
        QFETCH(int, saved_port);
        QFETCH(QString, stored);

        // The file starts in another mode, so finding "cloud" and "gemini" later proves that the
        // save wrote them.
        edit_config([](AppConfig& config) {
            config_set(config, {"llm", "processing_mode"}, AppConfig("enterprise"));
            config_set(config, {"llm", "provider"}, AppConfig("enterprise"));
        });
        // Taken after the preparation and before the page exists, so that a refused save can be
        // compared with it byte by byte.
        const QByteArray before = read_file(config_path());
        SettingsPage page(manager_);
        QSignalSpy changed(&page, &SettingsPage::settings_changed);
        for (const bool answer : answers)
            dialogs_->answers.push_back(answer);
        page.key_edit->setText(key);
        page.input_edit->setText(missing_input ? QStringLiteral("~/gone") : in_dir_);
        page.output_edit->setText(QStringLiteral("/data/out"));
        page.organize_check->setChecked(true);
        page.host_edit->setText(host);
        page.port_edit->setText(port);
        page.auto_push_check->setChecked(auto_push);

        // With Tally off there is no address to check, so the save is complete when the call
        // returns and the results can be read at once.
        page.save_settings();
        QVERIFY(!page.save_pending()); // Tally is off: nothing to wait for
        QCOMPARE(dialogs_->titles(), titles);
        if (!first_text.isEmpty())
            QCOMPARE(dialogs_->shown.front().text,
                     QString(first_text).replace(QStringLiteral("%HOME%"), QDir::homePath()));
        QCOMPARE(stored_key(), stored.isEmpty() ? std::nullopt
                                                : std::optional<std::string>(stored.toStdString()));
        // A refused save must leave no trace in the file and announce nothing, as listeners would
        // otherwise read the configuration again for no reason.
        if (!written) {
            QCOMPARE(read_file(config_path()), before);
            QCOMPARE(changed.count(), 0);
            return;
        }
        // One save announces itself twice. key_refused_by_the_store() shows when: once after the
        // file is written and before any box, and once after the last box.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(disk_string({"llm", "processing_mode"}), QStringLiteral("cloud"));
        QCOMPARE(disk_string({"llm", "provider"}), QStringLiteral("gemini"));
        QCOMPARE(disk_string({"ui", "input_dir"}), in_dir_);
        QCOMPARE(disk_string({"ui", "output_dir"}), QStringLiteral("/data/out"));
        // The output folder goes into two keys with the same value, and both have to follow the
        // field.
        QCOMPARE(disk_string({"processing", "organize_base_dir"}), QStringLiteral("/data/out"));
        QVERIFY(disk_bool({"processing", "auto_organize"}));
        QCOMPARE(disk_string({"tally", "host"}), host.trimmed());
        QCOMPARE(disk_int({"tally", "port"}), saved_port);
        QVERIFY(!disk_bool({"tally", "enabled"}));
        QVERIFY(!disk_bool({"tally", "auto_push"}));
        // The key belongs in the credential store only. Neither kind of key used in the rows may
        // turn up in the configuration file.
        QVERIFY(!read_file(config_path()).contains("scrv_sk_"));
        QVERIFY(!read_file(config_path()).contains("sk_live_"));
        // The page keeps the field as it was.
        QCOMPARE(page.key_edit->text(), key);
    }

    void save_keeps_what_others_wrote() {
        // Keys without a header of their own belong to the table above them. The two default
        // ledgers therefore land in the tally table, provided that it comes right before
        // [advanced]. The comments are put in to see whether they outlive a save.
        QVERIFY(write_file(config_path(),
                           read_file(config_path())
                               .replace("[advanced]",
                                        "default_cash_ledger = \"Cash\"\n"
                                        "default_counterparty_ledger = \"Suspense\"\n"
                                        "\n# Statement names to ledgers\n[tally.bank_ledgers]\n"
                                        "# the main account\n\"HDFC Bank\" = \"HDFC A/c\"\n"
                                        "\"Old Bank\" = \"Old A/c\"\n\n[advanced]")));
        SettingsPage page(manager_);
        // The mouse clicks below hit the middle of small buttons inside table cells, so the page
        // has to be laid out and visible.
        QVERIFY(show_page(page));
        QCOMPARE(page.counterparty_combo->currentText(), QStringLiteral("Suspense"));
        QCOMPARE(page.bank_table->rowCount(), 2);
        QCOMPARE(page.bank_table->item(0, 0)->text(), QStringLiteral("HDFC Bank"));
        QCOMPARE(qobject_cast<QComboBox*>(page.bank_table->cellWidget(0, 1))->currentText(),
                 QStringLiteral("HDFC A/c"));

        // Written by others after the page was built.
        edit_config([](AppConfig& config) {
            config_set(config, {"state", "active_job_id"}, AppConfig("job-7"));
            config_set(config, {"ui", "window", "width"}, AppConfig(std::int64_t{1234}));
            config_set(config, {"custom", "hand_added"}, AppConfig(true));
        });

        // The page's own edits: the "✕" of the second row, two rows for one bank, half rows.
        QTest::mouseClick(qobject_cast<QPushButton*>(page.bank_table->cellWidget(1, 2)),
                          Qt::LeftButton);
        QCOMPARE(page.bank_table->rowCount(), 1);
        // Adds a row for each call and fills in both halves. The ledger is typed into the editable
        // drop-down, as for a name that Tally did not supply.
        const auto fill_row = [&page](const QString& bank, const QString& ledger) {
            const int row = page._add_bank_mapping_row();
            page.bank_table->item(row, 0)->setText(bank);
            qobject_cast<QComboBox*>(page.bank_table->cellWidget(row, 1))->setEditText(ledger);
        };
        QTest::mouseClick(page.add_bank_button, Qt::LeftButton);
        QCOMPARE(page.bank_table->rowCount(), 2); // "+ Add bank": an empty row
        // Six rows result: the kept one, the empty one and these four. Rows lacking a bank or a
        // ledger are dropped, names are trimmed and the later of two equal banks wins. What
        // remains is "HDFC Bank" and "SBI" with "SBI second".
        fill_row(QStringLiteral(" SBI "), QStringLiteral("SBI first"));
        fill_row(QStringLiteral("SBI"), QStringLiteral(" SBI second "));
        fill_row(QString(), QStringLiteral("No bank"));
        fill_row(QStringLiteral("No ledger"), QString());
        page.counterparty_combo->setEditText(QStringLiteral(" Suspense A/c "));

        page.save_settings();
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Settings Saved")});
        const AppConfig disk = on_disk();
        QCOMPARE(config_string_or(disk, {"state", "active_job_id"}, {}), QStringLiteral("job-7"));
        QCOMPARE(config_int(disk, {"ui", "window", "width"}, 0), 1234);
        QVERIFY(config_bool(disk, {"custom", "hand_added"}, false));
        // The test never touches this ledger after writing it into the file, so the save has to
        // carry it over.
        QCOMPARE(config_string_or(disk, {"tally", "default_cash_ledger"}, {}),
                 QStringLiteral("Cash"));
        QCOMPARE(config_string_or(disk, {"tally", "default_counterparty_ledger"}, {}),
                 QStringLiteral("Suspense A/c"));
        const AppConfig* banks = config_find(disk, {"tally", "bank_ledgers"});
        QVERIFY(banks && banks->is_table());
        QCOMPARE(banks->as_table().size(), std::size_t{2});
        QCOMPARE(config_string_or(disk, {"tally", "bank_ledgers", "HDFC Bank"}, {}),
                 QStringLiteral("HDFC A/c"));
        QCOMPARE(config_string_or(disk, {"tally", "bank_ledgers", "SBI"}, {}),
                 QStringLiteral("SBI second"));
        // The file is changed in place with its comments, both the hand-written ones and the one
        // that was there from the start.
        const QByteArray text = read_file(config_path());
        QVERIFY(text.contains("# Statement names to ledgers"));
        QVERIFY(text.contains("# the main account"));
        QVERIFY(text.contains("# Tally server address with its scheme, and its port."));

        // After a restart the page shows what it saved, and saving again keeps it.
        SettingsPage again(manager_);
        QCOMPARE(again.bank_table->rowCount(), 2);
        QCOMPARE(again.bank_table->item(1, 0)->text(), QStringLiteral("SBI"));
        QCOMPARE(qobject_cast<QComboBox*>(again.bank_table->cellWidget(1, 1))->currentText(),
                 QStringLiteral("SBI second"));
        QCOMPARE(again.counterparty_combo->currentText(), QStringLiteral("Suspense A/c"));
        again.save_settings();
        // The whole table is compared, so a second save without edits may not add, drop or alter
        // anything in it.
        QVERIFY(on_disk().as_table().at("tally") == disk.as_table().at("tally"));
    }

    // ---- key ----

    void key_reveal_and_hide() {
        store_->write(kKeychainService, kKeychainAccount, kKey.toStdString());
        SettingsPage page(manager_);
        // The key is read from the store only now. Until this click the field held nothing but the
        // mask.
        QTest::mouseClick(page.show_key_button, Qt::LeftButton);
        QCOMPARE(page.key_edit->text(), kKey);
        QCOMPARE(page.key_edit->echoMode(), QLineEdit::Normal);
        QCOMPARE(page.show_key_button->text(), QStringLiteral("Hide"));
        QVERIFY(page.key_loaded());

        // The store is changed behind the page, so that a second reading would show up as a
        // different text.
        store_->write(kKeychainService, kKeychainAccount, "scrv_sk_changed_elsewhere");
        // Hiding only switches the echo mode. The real key stays in the field and is not replaced
        // by the mask.
        QTest::mouseClick(page.show_key_button, Qt::LeftButton);
        QCOMPARE(page.key_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(page.show_key_button->text(), QStringLiteral("Show"));
        QCOMPARE(page.key_edit->text(), kKey);
        QTest::mouseClick(page.show_key_button, Qt::LeftButton);
        QCOMPARE(page.key_edit->text(), kKey); // a loaded key is not read again
        QVERIFY(dialogs_->shown.empty());

        // Saving what was shown stores it unchanged and leaves the field alone.
        page.save_settings();
        // The field holds a real key and not the mask, so the save writes it and replaces the one
        // that was put into the store in between.
        QCOMPARE(stored_key(), kKey.toStdString());
        QCOMPARE(page.key_edit->text(), kKey);
    }

    void key_reveal_without_stored_key() {
        SettingsPage page(manager_);
        QTest::mouseClick(page.show_key_button, Qt::LeftButton);
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("No Key Found")});
        QCOMPARE(dialogs_->shown.front().text,
                 QStringLiteral("No API key found in System Credentials.\nEnter a new key below."));
        // The mask is removed and the field left readable, ready for a new key to be typed. The
        // key does not count as loaded, because nothing was read.
        QVERIFY(page.key_edit->text().isEmpty());
        QCOMPARE(page.key_edit->echoMode(), QLineEdit::Normal);
        QVERIFY(!page.key_loaded());

        // An emptied field leaves the store as it is.
        page.save_settings();
        QCOMPARE(store_->size(), std::size_t{0});
    }

    void key_refused_by_the_store() {
        store_->set_write_refused(true);
        SettingsPage page(manager_);
        // Notes which boxes had been shown at each announcement, which makes the order of writing,
        // announcing and warning visible. An empty entry means that no box had appeared yet.
        QStringList titles_at_write;
        connect(&page, &SettingsPage::settings_changed, this,
                [&] { titles_at_write << dialogs_->titles().join(QLatin1Char('|')); });
        page.key_edit->setText(kKey);
        page.output_edit->setText(QStringLiteral("/data/refused"));
        page.save_settings();
        QCOMPARE(dialogs_->titles(), QStringList({QStringLiteral("System Credentials Warning"),
                                                  QStringLiteral("Settings Saved")}));
        QCOMPARE(dialogs_->shown.front().text,
                 QStringLiteral("Settings saved, but failed to save API key to System "
                                "Credentials:\nThe credential store refused the key (details in "
                                "logs.log)\n\nYou may need to enter it again next time."));
        // The file was written and announced before the warning showed.
        QCOMPARE(
            titles_at_write,
            QStringList({QString(), QStringLiteral("System Credentials Warning|Settings Saved")}));
        // A refused key does not undo the save: the other settings are on disk, and the warning
        // only says that the key has to be entered again.
        QCOMPARE(disk_string({"ui", "output_dir"}), QStringLiteral("/data/refused"));
        QCOMPARE(stored_key(), std::nullopt);

        // When the file cannot be written either, only the failure of the save shows.
        dialogs_->shown.clear();
        // The key is still in the field and would be refused again. The missing input folder fails
        // the save first, so a warning that begins with "Settings saved" would be wrong here.
        page.input_edit->setText(QStringLiteral("~/gone"));
        page.save_settings();
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Error")});
    }

    // ---- folders and organising ----

    void browse_folders() {
        SettingsPage page(manager_);
        // Each queued answer is the folder picked in the next folder dialog. The record keeps the
        // dialog's title and, as its text, the folder it opened at.
        dialogs_->directory_answers.push_back(QStringLiteral("/picked/in"));
        QTest::mouseClick(page.input_browse_button, Qt::LeftButton);
        QCOMPARE(dialogs_->shown.back().title, QStringLiteral("Select Input Directory"));
        QCOMPARE(dialogs_->shown.back().text, in_dir_);
        QCOMPARE(page.input_edit->text(), QStringLiteral("/picked/in"));

        // Cancelled: nothing changes. A "~" path opens at the folder it names.
        page.output_edit->setText(QStringLiteral("~/out"));
        // No answer is queued, which stands for a cancelled dialog. The "~" is expanded for
        // opening the dialog only, and the field keeps what was typed.
        QTest::mouseClick(page.output_browse_button, Qt::LeftButton);
        QCOMPARE(dialogs_->shown.back().title, QStringLiteral("Select Output Directory"));
        QCOMPARE(dialogs_->shown.back().text, QDir::homePath() + QStringLiteral("/out"));
        QCOMPARE(page.output_edit->text(), QStringLiteral("~/out"));

        // An empty field opens at the home folder.
        page.output_edit->clear();
        dialogs_->directory_answers.push_back(out_dir_);
        QTest::mouseClick(page.output_browse_button, Qt::LeftButton);
        QCOMPARE(dialogs_->shown.back().text, QDir::homePath());
        QCOMPARE(page.output_edit->text(), out_dir_);
    }

    void organising_option() {
        SettingsPage page(manager_);
        QVERIFY(!page.organize_check->isChecked());
        QCOMPARE(page.organize_check->toolTip(),
                 QStringLiteral(
                     "Files will be organized into:\nOutput/DocumentType/Year/renamed_file.pdf"));
        page.organize_check->setChecked(true);
        // The blanks are there on purpose: unlike the host and the key, this path is saved without
        // trimming.
        page.output_edit->setText(QStringLiteral(" ~/Sorted "));
        page.save_settings();
        QVERIFY(disk_bool({"processing", "auto_organize"}));
        // As typed, not trimmed, in both keys.
        QCOMPARE(disk_string({"processing", "organize_base_dir"}), QStringLiteral(" ~/Sorted "));
        QCOMPARE(disk_string({"ui", "output_dir"}), QStringLiteral(" ~/Sorted "));

        page.organize_check->setChecked(false);
        page.save_settings();
        QVERIFY(!disk_bool({"processing", "auto_organize"}));
        // A page built from the saved file shows whether the switched-off state really arrived
        // there.
        SettingsPage again(manager_);
        QVERIFY(!again.organize_check->isChecked());
    }

    // ---- Tally on save ----

    void tally_on_save_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<bool>("enabled");
        const QString question = QStringLiteral("Tally not reachable");
        const QString saved = QStringLiteral("Settings Saved");
        // The server column says where Tally runs: "here" at the configured address, "none"
        // nowhere, "lan" at another address. When the configured address answers, no question is
        // asked.
        QTest::newRow("reachable")
            << QStringLiteral("here") << QList<bool>{} << QStringList{saved} << true;
        // Declining the search still completes the save, but with Tally switched off.
        QTest::newRow("unreachable, search declined")
            << QStringLiteral("none") << QList<bool>{false}
            << QStringList{question, QStringLiteral("Tally Disabled"), saved} << false;
        QTest::newRow("unreachable, nothing found")
            << QStringLiteral("none") << QList<bool>{true}
            << QStringList{question, QStringLiteral("Tally Not Found"), saved} << false;
        // The found address replaces the configured one and Tally stays enabled, so no box about
        // disabling comes between the question and the confirmation.
        QTest::newRow("unreachable, found on the network")
            << QStringLiteral("lan") << QList<bool>{true} << QStringList{question, saved} << true;
    }

    void tally_on_save() {
        QFETCH(QString, server);
        QFETCH(QList<bool>, answers);
        QFETCH(QStringList, titles);
        QFETCH(bool, enabled);

        const std::string net = random_network();
        FakeTallyServer tally;
        // This port stays in use for the "none" row only. The other two rows take the port their
        // server listens on.
        int port = closed_loopback_port();
        if (server == QLatin1String("here")) {
            tally.start("127.0.0.1");
            port = tally.port();
        } else if (server == QLatin1String("lan")) {
            // Only on another loopback network: the configured 127.0.0.1 does not answer.
            tally.start(net + "20");
            port = tally.port();
        }
        SettingsPage page(manager_);
        page.set_scan_local_address(net + "5");
        // A search that finds nothing leaves its dialog open with "Close": press it.
        QTimer closer;
        closer.setInterval(20);
        // The timer works from the event loop while the save is waiting. The button reads "Close"
        // only when the search is over, so the label check keeps the test from breaking off a
        // running search.
        connect(&closer, &QTimer::timeout, this, [&page] {
            auto* dialog = qobject_cast<TallyDiscoveryDialog*>(page.discovery_dialog());
            if (dialog && dialog->isVisible() &&
                dialog->action_button()->text() == QLatin1String("Close"))
                dialog->action_button()->click();
        });
        closer.start();
        QSignalSpy changed(&page, &SettingsPage::settings_changed);
        for (const bool answer : answers)
            dialogs_->answers.push_back(answer);
        // This opens the groups while the fields still hold the closed port from init(), so the
        // first look-up has nothing to do with the server of this test.
        page.advanced_check->setChecked(true);
        page.tally_enabled_check->setChecked(true);
        page.auto_push_check->setChecked(true);
        page.host_edit->setText(QStringLiteral("http://127.0.0.1"));
        page.port_edit->setText(QString::number(port));

        page.save_settings();
        // The check runs on a worker: the save waits without holding the GUI thread.
        QVERIFY(page.save_pending());
        QVERIFY(!page.save_button->isEnabled());
        QVERIFY(dialogs_->shown.empty());
        // If the second call were not ignored, the titles would appear twice and the number of
        // announcements would not match.
        page.save_settings(); // ignored while the first one waits
        // Keeps the event loop running while it waits. The second announcement marks the end of
        // the save, and the long limit leaves room for a search of a whole network.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 30000);
        QVERIFY(page.save_button->isEnabled());
        QCOMPARE(dialogs_->titles(), titles);
        if (server != QLatin1String("here")) {
            QCOMPARE(dialogs_->shown.front().text,
                     QStringLiteral("Scrivara couldn't reach Tally at http://127.0.0.1:%1.\n\n"
                                    "Would you like Scrivara to search the local network for a "
                                    "running Tally instance?")
                         .arg(port));
        }
        const QString host = server == QLatin1String("lan")
                                 ? QStringLiteral("http://") + qs(net) + QStringLiteral("20")
                                 : QStringLiteral("http://127.0.0.1");
        QCOMPARE(disk_bool({"tally", "enabled"}), enabled);
        QCOMPARE(disk_bool({"tally", "auto_push"}), enabled);
        QCOMPARE(disk_string({"tally", "host"}), host);
        QCOMPARE(disk_int({"tally", "port"}), port);
        // The page has to follow the outcome as well; otherwise the next save would write the old
        // address or switch Tally on again.
        QCOMPARE(page.tally_enabled_check->isChecked(), enabled);
        QCOMPARE(page.host_edit->text(), host);
        QCOMPARE(page.port_edit->text(), QString::number(port));
        // Lets the remaining look-ups finish while the page and the server still exist.
        QVERIFY(wait_idle(page));
    }

    void empty_host_asks_about_the_configured_address() {
        SettingsPage page(manager_);
        page.set_scan_local_address(random_network() + "5");
        dialogs_->answers.push_back(false);
        page.tally_enabled_check->setChecked(true);
        // Without a host there is no address to quote, so the question speaks of "the configured
        // address" instead.
        page.host_edit->clear();
        QSignalSpy changed(&page, &SettingsPage::settings_changed);
        page.save_settings();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 10000);
        QVERIFY(dialogs_->shown.front().text.startsWith(
            QStringLiteral("Scrivara couldn't reach Tally at the configured address.\n\n")));
        // An empty host is saved as an empty string, not left out and not replaced by a default.
        QCOMPARE(disk_string({"tally", "host"}), QString());
        QVERIFY(!disk_bool({"tally", "enabled"}));
    }

    void the_question_masks_a_password_in_the_host() {
        SettingsPage page(manager_);
        page.set_scan_local_address(random_network() + "5");
        dialogs_->answers.push_back(false);
        page.tally_enabled_check->setChecked(true);
        page.host_edit->setText(QStringLiteral("http://bob:Pa55word@127.0.0.1"));
        const int port = closed_loopback_port();
        page.port_edit->setText(QString::number(port));
        QSignalSpy changed(&page, &SettingsPage::settings_changed);
        page.save_settings();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 10000);
        QVERIFY(dialogs_->shown.front().text.startsWith(
            QStringLiteral("Scrivara couldn't reach Tally at http://bob:***@127.0.0.1:%1.\n\n")
                .arg(port)));
        for (const auto& shown : dialogs_->shown)
            QVERIFY2(!shown.text.contains(QStringLiteral("Pa55word")), qPrintable(shown.text));
    }

    // ---- ledgers ----

    void refresh_fills_the_drop_downs() {
        FakeTallyServer tally;
        tally.set_company("Acme Traders");
        // The second text is the group. Two of the four ledgers lie in bank groups, and the order
        // is deliberately not alphabetical.
        tally.set_ledgers({{"Suspense", "Suspense A/c", "", ""},
                           {"HDFC Current", "Bank Accounts", "", ""},
                           {"Acme Supplies", "Sundry Creditors", "", ""},
                           {"SBI OD", "Bank OD A/c", "", ""}});
        tally.start("127.0.0.1");
        edit_config([&](AppConfig& config) {
            config_set(config, {"tally", "host"}, AppConfig(tally.host()));
            config_set(config, {"tally", "port"}, AppConfig(std::int64_t{tally.port()}));
            // A ledger that Tally does not list, to see whether filling the drop-downs drops what
            // the user typed.
            config_set(config, {"tally", "bank_ledgers", "HDFC"}, AppConfig("Typed by hand"));
        });
        SettingsPage page(manager_);
        QVERIFY(show_page(page));
        page._add_bank_mapping_row(QStringLiteral("New bank"));
        page.advanced_check->setChecked(true);
        QVERIFY(wait_idle(page)); // the look-up found the company, with nothing cached yet
        QCOMPARE(page.cached_company(), QStringLiteral("Acme Traders"));
        QCOMPARE(page.sync_status_label->text(),
                 QStringLiteral("No cached ledgers for 'Acme Traders' yet — click Refresh."));

        QTest::mouseClick(page.refresh_button, Qt::LeftButton);
        // Set during the click itself, before the worker has answered, and the button is locked so
        // that a second download cannot start on top of the first.
        QCOMPARE(page.sync_status_label->text(), QStringLiteral("Connecting to Tally…"));
        QVERIFY(!page.refresh_button->isEnabled());
        QVERIFY(wait_idle(page));
        QCOMPARE(page.sync_status_label->text(),
                 QStringLiteral("✓ Synced 4 ledger(s) from 'Acme Traders' just now"));
        QVERIFY(page.refresh_button->isEnabled());
        // The names come out sorted, not in the order in which the server sent them.
        const QStringList all{QStringLiteral("Acme Supplies"), QStringLiteral("HDFC Current"),
                              QStringLiteral("SBI OD"), QStringLiteral("Suspense")};
        QCOMPARE(page.cached_ledger_names(), all);
        QCOMPARE(page.cached_bank_ledger_names(),
                 QStringList({QStringLiteral("HDFC Current"), QStringLiteral("SBI OD")}));
        QCOMPARE(page.counterparty_combo->count(), 4);
        // A drop-down normally selects its first entry when it is filled. Here that would turn
        // "Acme Supplies" into the fallback ledger without anyone choosing it.
        QVERIFY(page.counterparty_combo->currentText().isEmpty()); // no fallback chosen for you
        auto* typed = qobject_cast<QComboBox*>(page.bank_table->cellWidget(0, 1));
        auto* fresh = qobject_cast<QComboBox*>(page.bank_table->cellWidget(1, 1));
        // The bank rows offer the two bank ledgers only, while the fallback above offers all four.
        // A text that was already there stays, even though it is not in the list; a row without
        // one gets the first bank ledger.
        QCOMPARE(typed->count(), 2);
        QCOMPARE(typed->currentText(), QStringLiteral("Typed by hand"));
        QCOMPARE(fresh->currentText(), QStringLiteral("HDFC Current"));
        // A row added now offers the bank ledgers.
        const int added = page._add_bank_mapping_row();
        QCOMPARE(qobject_cast<QComboBox*>(page.bank_table->cellWidget(added, 1))->count(), 2);

        // Opening the groups again does not look the company up again.
        const std::size_t lookups = tally.request_count(Kind::ActiveCompany);
        page.advanced_check->setChecked(false);
        page.advanced_check->setChecked(true);
        QVERIFY(!page.tally_busy());
        QCOMPARE(tally.request_count(Kind::ActiveCompany), lookups);

        // A later page finds the ledgers in the cache when its groups open.
        edit_config([](AppConfig& config) {
            config_set(config, {"tally", "enabled"}, AppConfig(true));
        });
        SettingsPage later(manager_);
        QVERIFY(later.advanced_check->isChecked());
        QVERIFY(wait_idle(later));
        // No refresh is clicked on this page, so the names can only come from the cache that the
        // first page filled for this company.
        QCOMPARE(later.sync_status_label->text(),
                 QStringLiteral("4 ledger(s) cached for 'Acme Traders' (synced 0 min ago)"));
        QCOMPARE(later.cached_ledger_names(), all);
    }

    void refresh_failures() {
        SettingsPage page(manager_);
        QVERIFY(show_page(page));
        page.advanced_check->setChecked(true);
        // The look-up from opening the groups has to end first, since the checks below read the
        // same button and status line.
        QVERIFY(wait_idle(page));
        // Both fields are checked during the click, so the boxes appear without contacting
        // anything. The port is checked first and must be valid again before the empty host is
        // noticed.
        page.port_edit->setText(QStringLiteral("90a0"));
        QTest::mouseClick(page.refresh_button, Qt::LeftButton);
        page.port_edit->setText(QStringLiteral("9000"));
        page.host_edit->setText(QStringLiteral("   "));
        QTest::mouseClick(page.refresh_button, Qt::LeftButton);
        QCOMPARE(dialogs_->titles(),
                 QStringList({QStringLiteral("Invalid Port"), QStringLiteral("Tally Host")}));
        QCOMPARE(dialogs_->shown[0].text, QStringLiteral("Tally port must be a number"));
        QCOMPARE(dialogs_->shown[1].text, QStringLiteral("Tally host is empty"));
        QVERIFY(page.refresh_button->isEnabled());

        // Nothing answers.
        page.host_edit->setText(QStringLiteral("http://127.0.0.1"));
        page.port_edit->setText(QString::number(closed_loopback_port()));
        QTest::mouseClick(page.refresh_button, Qt::LeftButton);
        QVERIFY(wait_idle(page));
        QCOMPARE(page.sync_status_label->text(),
                 QStringLiteral("✗ Couldn't reach Tally. Is the HTTP server enabled?"));
        QVERIFY(page.refresh_button->isEnabled());

        // The company answers, the ledger download fails: the message shows as plain text.
        FakeTallyServer tally;
        // Markup in the name shows whether it is passed on unchanged. Only the ledger request
        // fails, so the company is already known when the download breaks off.
        tally.set_company("<b>Acme</b>");
        tally.set_reply(Kind::Ledgers, FakeTallyServer::Reply::text(500, "broken"));
        tally.start("127.0.0.1");
        page.port_edit->setText(QString::number(tally.port()));
        QTest::mouseClick(page.refresh_button, Qt::LeftButton);
        QVERIFY(wait_idle(page));
        // Only the start of the text is fixed, as the rest depends on the error. The full text is
        // printed if the check fails.
        QVERIFY2(page.sync_status_label->text().startsWith(QStringLiteral("✗ Sync failed: ")),
                 qPrintable(page.sync_status_label->text()));
        QCOMPARE(page.cached_company(), QStringLiteral("<b>Acme</b>"));
        QVERIFY(page.refresh_button->isEnabled());
    }

    // ---- nothing waits on the GUI thread ----

    void slow_tally_never_blocks_the_page() {
        FakeTallyServer tally;
        // The server takes the request and never answers. That is harder on the page than a closed
        // port, which is refused at once.
        tally.set_reply(Kind::ActiveCompany, FakeTallyServer::Reply::silent());
        tally.start("127.0.0.1");
        edit_config([&](AppConfig& config) {
            config_set(config, {"tally", "enabled"}, AppConfig(true));
            config_set(config, {"tally", "host"}, AppConfig(tally.host()));
            config_set(config, {"tally", "port"}, AppConfig(std::int64_t{tally.port()}));
        });
        // Measures the longest gap between two turns of the event loop, which is how long the page
        // would have been frozen.
        Heartbeat heartbeat;
        QElapsedTimer clock;
        clock.start();
        SettingsPage page(manager_);
        // Building the page starts the look-up but must not wait for it.
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(page.tally_busy()); // the look-up of the open company runs meanwhile
        dialogs_->answers.push_back(false);
        QSignalSpy changed(&page, &SettingsPage::settings_changed);
        // The save checks the same silent server, so it stays pending until that check gives up.
        // The queued answer then declines the search.
        page.save_settings();
        QVERIFY(page.save_pending());
        // Starts the measurement afresh, so the time spent on building the page does not count as
        // a gap.
        heartbeat.reset();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 20000);
        QVERIFY2(heartbeat.max_gap_ms() < 1000,
                 qPrintable(QString::number(heartbeat.max_gap_ms())));
        QCOMPARE(dialogs_->titles().first(), QStringLiteral("Tally not reachable"));
        tally.stop(); // ends the silent look-up
        QVERIFY(wait_idle(page));
    }

    // ---- the window ----

    void window_rereads_after_a_save() {
        MainWindow window;
        SettingsPage* page = window.settings_page();
        QVERIFY(page);
        QSignalSpy changed(page, &SettingsPage::settings_changed);
        page->output_edit->setText(QStringLiteral("/data/window"));
        page->save_settings();
        QCOMPARE(changed.count(), 2);
        // The window keeps its own copy of the configuration. It is current only if the window
        // read the file again when the page announced the save.
        QCOMPARE(config_string_or(window.config(), {"ui", "output_dir"}, {}),
                 QStringLiteral("/data/window"));
    }
};

QTEST_MAIN(SettingsPageTest)
#include "test_settings_page.moc"
