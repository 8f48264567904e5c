// The ledger picker offscreen: the pick list's order, groups and cap, the move to the create
// page, and creations against the fake Tally server with the real cache.

#include "api/tally/cache.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/dialogs/ledger_picker_dialog.h"
#include "gui/gui_support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace scrivara;
using namespace scrivara::test_support;
using namespace Qt::Literals::StringLiterals;
using fakes::FakeTallyServer;

namespace {

// The fake server, the dialog options and the cache lookups must all use the same company name, or
// a created ledger would not be found in the cache.
const QString company = u"Test Company"_s;

// Builds a snapshot from pairs of name and group. An empty group becomes nullopt, which stands for
// a ledger without a group; its entry in the list then shows the bare name.
LedgerSnapshot snapshot_of(const std::vector<std::pair<QString, QString>>& ledgers) {
    LedgerSnapshot snapshot;
    snapshot.company_name = company;
    for (const auto& [name, group] : ledgers)
        snapshot.ledgers.push_back(
            {name, group.isEmpty() ? std::nullopt : std::optional<QString>(group), std::nullopt});
    return snapshot;
}

// Returns the texts in the order shown, so comparing the result checks the sorting as well as the
// content.
QStringList entries(const LedgerPickerDialog& picker) {
    QStringList out;
    for (int i = 0; i < picker.ledger_list()->count(); ++i)
        out << picker.ledger_list()->item(i)->text();
    return out;
}

QStringList combo_items(const QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

} // namespace

// The scripted dialogs and the cache are shared by all tests, while each test builds its own
// picker. Tests that talk to Tally also start their own fake server. Those that look for a new
// ledger in the cache first empty it for the company, so that a hit can come from nothing but the
// creation under test.
class LedgerPickerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        cache_ = std::make_shared<TallyCache>(home_->filePath(u"tally.duckdb"_s));
    }

    // Runs before each test function and each data row, so the dialog titles compared in a test
    // are those it caused itself.
    void init() { dialogs_->shown.clear(); }

    // The suggested name is trimmed and matched without regard to case. "acme bank", "Acme Solo"
    // and "Acme Traders" start with it and come first, in alphabetical order; "Big Acme Co" and
    // "Old ACME Stores" merely contain it and follow. "Zeta Supplies" does not match and is left
    // out.
    void filter_puts_prefix_matches_first() {
        LedgerPickerOptions options;
        options.snapshot = snapshot_of({{u"Big Acme Co"_s, u"Sundry Creditors"_s},
                                        {u"Acme Traders"_s, u"Sundry Creditors"_s},
                                        {u"Zeta Supplies"_s, u"Sundry Creditors"_s},
                                        {u"acme bank"_s, u"Bank Accounts"_s},
                                        {u"Acme Solo"_s, QString()},
                                        {u"Old ACME Stores"_s, u"bank OCC"_s}});
        options.suggested_name = u"  ACME "_s;
        LedgerPickerDialog picker(options);
        QCOMPARE(picker.windowTitle(), u"Select Tally ledger"_s);
        QCOMPARE(entries(picker), QStringList({u"acme bank  —  Bank Accounts"_s, u"Acme Solo"_s,
                                               u"Acme Traders  —  Sundry Creditors"_s,
                                               u"Big Acme Co  —  Sundry Creditors"_s,
                                               u"Old ACME Stores  —  bank OCC"_s}));
        // The first entry is selected from the start, so the Select button works without a click
        // in the list.
        QCOMPARE(picker.ledger_list()->currentRow(), 0);
        // Groups by character code, capitals first; a group keeps longer names containing it.
        QCOMPARE(combo_items(picker.group_combo()),
                 QStringList({u"(all groups)"_s, u"Bank Accounts"_s, u"Sundry Creditors"_s,
                              u"bank OCC"_s}));
        // Index 3 is "bank OCC". The search text is still in place, so an entry must pass both the
        // text and the group filter to stay.
        picker.group_combo()->setCurrentIndex(3);
        QCOMPARE(entries(picker), QStringList({u"Old ACME Stores  —  bank OCC"_s}));
        // With both filters cleared all six ledgers return, and "Zeta Supplies" comes last in the
        // alphabetical order.
        picker.search_edit()->clear();
        picker.group_combo()->setCurrentIndex(0);
        QCOMPARE(picker.ledger_list()->count(), 6);
        QCOMPARE(picker.ledger_list()->item(5)->text(), u"Zeta Supplies  —  Sundry Creditors"_s);

        // Selecting picks the entry's ledger name, not its text.
        picker.search_edit()->setText(u"traders"_s);
        // "traders" leaves a single entry, which the list makes current by itself, so the click
        // has something to accept.
        picker.select_button()->click();
        QCOMPARE(picker.result(), int(QDialog::Accepted));
        QCOMPARE(picker.chosen_name(), u"Acme Traders"_s);
    }

    void group_filter_preselects_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("current");
        QTest::newRow("first group containing it, any case") << u"BANK"_s << u"Bank Accounts"_s;
        QTest::newRow("none contains it") << u"Loans"_s << u"(all groups)"_s;
        QTest::newRow("no filter") << QString() << u"(all groups)"_s;
    }

    // The filter picks a group in the combo box, and that group then narrows the list. "BANK" is
    // contained in both "Bank Accounts" and "Bank OCC A/c"; the first in combo order wins, which
    // leaves the one ledger HDFC. When no group matches, or the filter is empty, all three ledgers
    // stay.
    void group_filter_preselects() {
        QFETCH(QString, filter);
        QFETCH(QString, current);
        LedgerPickerOptions options;
        // The spaces around this group name are deliberate: the expected combo text has none, so
        // the picker must trim group names.
        options.snapshot = snapshot_of({{u"HDFC"_s, u" Bank Accounts "_s},
                                        {u"OD"_s, u"Bank OCC A/c"_s},
                                        {u"Rent"_s, u"Indirect Expenses"_s}});
        options.group_filter = filter;
        LedgerPickerDialog picker(options);
        QCOMPARE(picker.group_combo()->currentText(), current);
        QCOMPARE(picker.ledger_list()->count(), current == u"(all groups)"_s ? 3 : 1);
    }

    // The numbers are padded to four digits so that text order equals number order. The 500
    // entries kept are then 0000 to 0499, and the last one shows that the cap cuts the end of the
    // sorted list.
    void list_is_capped_at_500() {
        std::vector<std::pair<QString, QString>> many;
        for (int i = 0; i < 650; ++i)
            many.emplace_back(u"Vendor %1"_s.arg(i, 4, 10, QLatin1Char('0')),
                              u"Sundry Creditors"_s);
        LedgerPickerOptions options;
        options.snapshot = snapshot_of(many);
        // All 650 names start with this text, so the cap and not the filter shortens the list.
        options.suggested_name = u"vendor"_s;
        LedgerPickerDialog picker(options);
        QCOMPARE(picker.ledger_list()->count(), 500);
        QCOMPARE(picker.ledger_list()->item(499)->text(), u"Vendor 0499  —  Sundry Creditors"_s);
    }

    void empty_snapshot_says_nothing_selected() {
        LedgerPickerOptions options;
        options.suggested_name = u"Anything"_s;
        // Without permission to create, the picker has no create button at all, and its accessor
        // returns null.
        options.allow_create = false;
        LedgerPickerDialog picker(options);
        picker.show();
        QCOMPARE(combo_items(picker.group_combo()), QStringList({u"(all groups)"_s}));
        QCOMPARE(picker.ledger_list()->count(), 0);
        QVERIFY(!picker.create_new_button());
        // With nothing to select, the click warns and leaves the picker open with no chosen name.
        picker.select_button()->click();
        QCOMPARE(dialogs_->titles(), QStringList({u"Nothing selected"_s}));
        QCOMPARE(dialogs_->shown.back().text,
                 u"Pick a ledger from the list, or click 'Create new…'."_s);
        QVERIFY(picker.isVisible());
        QCOMPARE(picker.chosen_name(), QString());
    }

    // Covers what the create page is filled with: the name comes from the search field, the group
    // from the suggestion. A suggestion already in the built-in list of 12 groups is selected
    // there whatever its case; an unknown one is put in front, making 13; an empty one falls back
    // to "Bank Accounts".
    void create_page_takes_search_text_and_group() {
        LedgerPickerOptions options;
        options.snapshot = snapshot_of({{u"Rent"_s, u"Indirect Expenses"_s}});
        options.suggested_parent_group = u"sundry CREDITORS"_s;
        {
            LedgerPickerDialog picker(options);
            picker.search_edit()->setText(u"Fresh Vendor"_s);
            picker.create_new_button()->click();
            QCOMPARE(picker.current_page(), 1);
            QCOMPARE(picker.name_edit()->text(), u"Fresh Vendor"_s);
            QCOMPARE(picker.parent_group_combo()->currentText(), u"Sundry Creditors"_s);
            // Still 12: "sundry CREDITORS" was matched to the existing group and not added as a
            // second spelling.
            QCOMPARE(picker.parent_group_combo()->count(), 12);
            // A name typed on the create page stays as typed.
            picker.name_edit()->setText(u"Typed Name"_s);
            // Going back, changing the search and returning would replace the name if the page
            // were filled afresh on each visit.
            picker._switch_to_pick();
            picker.search_edit()->setText(u"Other"_s);
            picker._switch_to_create();
            QCOMPARE(picker.name_edit()->text(), u"Typed Name"_s);
        }
        options.suggested_parent_group = u"Branch / Divisions"_s;
        LedgerPickerDialog picker(options);
        QCOMPARE(picker.parent_group_combo()->itemText(0), u"Branch / Divisions"_s);
        QCOMPARE(picker.parent_group_combo()->currentIndex(), 0);
        QCOMPARE(picker.parent_group_combo()->count(), 13);
        options.suggested_parent_group.clear();
        LedgerPickerDialog plain(options);
        QCOMPARE(plain.parent_group_combo()->currentText(), u"Bank Accounts"_s);
    }

    void create_refuses_missing_input_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("title");
        QTest::newRow("no name") << u"  "_s << u"Sundry Creditors"_s << u"Name required"_s;
        QTest::newRow("no group") << u"Vendor"_s << u" "_s << u"Group required"_s;
    }

    // Each row leaves one field blank and the other valid, so the single dialog title tells which
    // check refused. Blanks made of spaces count as missing. The picker stays on the create page
    // and no creation starts.
    void create_refuses_missing_input() {
        QFETCH(QString, name);
        QFETCH(QString, group);
        QFETCH(QString, title);
        LedgerPickerDialog picker(LedgerPickerOptions{});
        picker._switch_to_create();
        picker.name_edit()->setText(name);
        // Sets the text of the editable combo box directly, which allows a value that is not among
        // its items.
        picker.parent_group_combo()->setEditText(group);
        picker.create_button()->click();
        QCOMPARE(dialogs_->titles(), QStringList({title}));
        QCOMPARE(picker.current_page(), 1);
        QVERIFY(!picker.is_creating());
    }

    // The second row uses a name the fake server is given beforehand, and it must end in success
    // just like a new ledger.
    void create_against_tally_data() {
        QTest::addColumn<QString>("name");
        QTest::addRow("a new ledger") << u"Fresh Traders"_s;
        QTest::addRow("a name Tally already has") << u"Acme Traders"_s;
    }

    // The worker creates the ledger and refreshes the cache before the picker accepts.
    void create_against_tally() {
        QFETCH(QString, name);
        FakeTallyServer fake;
        fake.start();
        fake.set_company(company.toStdString());
        fake.set_ledgers({{"Acme Traders", "Sundry Creditors", "", ""}});
        // The cache outlives a single row, so it is emptied here. The name found in it at the end
        // must therefore come from the refresh after the creation.
        cache_->replace_ledgers(company, {});

        LedgerPickerOptions options;
        options.host = QString::fromStdString(fake.host());
        options.port = fake.port();
        options.company_name = company;
        options.cache = cache_;
        options.suggested_name = name;
        options.suggested_parent_group = u"Sundry Creditors"_s;
        LedgerPickerDialog picker(options);
        picker.show();
        // Set up before the click so that the signal cannot be missed.
        QSignalSpy handled(&picker, &LedgerPickerDialog::creation_handled);
        picker._switch_to_create();
        picker.create_button()->click();
        // Page 2 is shown while the creation runs. The answer is handled from the event loop, so
        // right after the click the picker is still at work.
        QCOMPARE(picker.current_page(), 2);
        QVERIFY(picker.is_creating());
        QVERIFY(handled.wait(15000));
        QCOMPARE(handled.front().front().toBool(), true);
        QCOMPARE(picker.result(), int(QDialog::Accepted));
        QCOMPARE(picker.chosen_name(), name);
        QVERIFY(cache_->snapshot_ledgers(company).has(name));
        // One import request is expected in both rows, so the picker also sends one for a name
        // Tally already has.
        QCOMPARE(fake.request_count(FakeTallyServer::Kind::Import), std::size_t(1));
        QVERIFY(dialogs_->shown.empty());
    }

    void failed_create_returns_to_create_page() {
        FakeTallyServer fake;
        fake.start();
        // The server drops the connection instead of answering, which makes the import fail
        // without a reason from Tally.
        fake.set_reply(FakeTallyServer::Kind::Import, FakeTallyServer::Reply::dropped());
        LedgerPickerOptions options;
        options.host = QString::fromStdString(fake.host());
        options.port = fake.port();
        options.company_name = company;
        options.cache = cache_;
        // The markup characters show that the name comes back to the edit field exactly as it was,
        // neither stripped nor escaped.
        options.suggested_name = u"Broken <b>Vendor</b>"_s;
        LedgerPickerDialog picker(options);
        picker.show();
        QSignalSpy handled(&picker, &LedgerPickerDialog::creation_handled);
        picker._switch_to_create();
        picker.create_button()->click();
        QVERIFY(handled.wait(15000));
        QCOMPARE(dialogs_->titles(), QStringList({u"Tally rejected the ledger"_s}));
        // The message has three parts separated by blank lines. The first is fixed; the second
        // must not be empty, but its wording is left open.
        const QStringList paragraphs = dialogs_->shown.back().text.split(u"\n\n"_s);
        QCOMPARE(paragraphs.size(), 3);
        QCOMPARE(paragraphs[0], u"Couldn't create the ledger."_s);
        QVERIFY(!paragraphs[1].isEmpty());
        QCOMPARE(picker.current_page(), 1);
        QCOMPARE(picker.name_edit()->text(), u"Broken <b>Vendor</b>"_s);
        QVERIFY(picker.isVisible());
    }

    // Escape while Tally works rejects at once; the late answer changes nothing and shows
    // nothing.
    void escape_during_create_rejects_at_once() {
        // Declared before the picker and therefore destroyed after it, so the server is still
        // there for the late answer.
        FakeTallyServer fake;
        fake.start();
        FakeTallyServer::Reply slow;
        // The delay keeps the request open while Escape is pressed; without it the creation could
        // finish first.
        slow.delay_ms = 600;
        fake.set_reply(FakeTallyServer::Kind::Import, slow);
        LedgerPickerOptions options;
        options.host = QString::fromStdString(fake.host());
        options.port = fake.port();
        options.company_name = company;
        options.cache = cache_;
        options.suggested_name = u"Late Vendor"_s;
        LedgerPickerDialog picker(options);
        picker.show();
        QSignalSpy handled(&picker, &LedgerPickerDialog::creation_handled);
        picker._switch_to_create();
        picker.create_button()->click();
        QTest::keyClick(&picker, Qt::Key_Escape);
        // Checked without running the event loop in between, which proves that the rejection does
        // not wait for the answer.
        QCOMPARE(picker.result(), int(QDialog::Rejected));
        QVERIFY(!picker.isVisible());
        // The closed picker still emits this signal when the late answer has been handled. Waiting
        // for it makes the following checks meaningful, as they would pass trivially before the
        // answer.
        QVERIFY(handled.wait(15000));
        QCOMPARE(picker.chosen_name(), QString());
        QVERIFY(dialogs_->shown.empty());
    }

    // The picker goes away while Tally works: the creation ends on its own and still refreshes
    // the cache.
    void picker_deleted_during_create() {
        FakeTallyServer fake;
        fake.start();
        fake.set_company(company.toStdString());
        FakeTallyServer::Reply slow;
        slow.delay_ms = 300;
        fake.set_reply(FakeTallyServer::Kind::Import, slow);
        // Emptied so that the ledger looked for at the end cannot be there yet.
        cache_->replace_ledgers(company, {});
        LedgerPickerOptions options;
        options.host = QString::fromStdString(fake.host());
        options.port = fake.port();
        options.company_name = company;
        options.cache = cache_;
        options.suggested_name = u"Orphan Vendor"_s;
        // Held by pointer so that it can be destroyed in the middle of the request.
        auto picker = std::make_unique<LedgerPickerDialog>(options);
        picker->_switch_to_create();
        picker->create_button()->click();
        QVERIFY(picker->is_creating());
        picker.reset();
        // The picker and its signals are gone, so the cache itself is polled for the new ledger.
        QTRY_VERIFY_WITH_TIMEOUT(cache_->snapshot_ledgers(company).has(u"Orphan Vendor"_s), 15000);
        QVERIFY(dialogs_->shown.empty());
    }

    // A runner set here takes the place of the dialog's own modal loop. It works the picker from
    // inside, and run_ledger_picker must return the result it reports; the counter proves that it
    // ran exactly once.
    void runner_seam_answers_without_exec() {
        int runs = 0;
        // The lambda refers to a local counter, so it must not be called after this function has
        // returned.
        set_ledger_picker_runner([&runs](LedgerPickerDialog& picker) {
            ++runs;
            picker.search_edit()->setText(u"rent"_s);
            picker._on_pick_clicked();
            return picker.result();
        });
        LedgerPickerOptions options;
        options.snapshot = snapshot_of({{u"Rent"_s, u"Indirect Expenses"_s}});
        LedgerPickerDialog picker(options);
        QCOMPARE(run_ledger_picker(picker), int(QDialog::Accepted));
        QCOMPARE(picker.chosen_name(), u"Rent"_s);
        QCOMPARE(runs, 1);
        // An empty function removes the runner again, so pickers run later do not reach the lambda
        // above.
        set_ledger_picker_runner({});
    }

private:
    // The cache is declared last and so released first, before the directory that holds its file
    // is removed.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::shared_ptr<TallyCache> cache_;
};

QTEST_MAIN(LedgerPickerTest)
#include "test_ledger_picker.moc"
