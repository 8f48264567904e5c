// The bank-statement push dialog offscreen against the fake Tally server, with the real Tally
// cache and the real document database in a temporary HOME: resolution, review, the ledger
// checks and pushes that are never booked twice.

#include "api/tally/cache.h"
#include "api/tally/push_workers.h"
#include "api/tally/voucher_id.h"
#include "core/storage_manager.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/dialogs/bank_statement_push_dialog.h"
#include "gui/dialogs/ledger_picker_dialog.h"
#include "gui/gui_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using namespace scrivara;
using namespace scrivara::test_support;
using namespace Qt::Literals::StringLiterals;
using fakes::FakeTallyServer;

namespace {

// Takes small made-up statements through the dialog's whole life and checks what the user would
// see next to what the server received. A test builds its lines with line() or statement(), wraps
// them with options(), lets open() wait for the background resolution, and then clicks buttons or
// calls run_push(). Questions are answered from the ScriptedDialogs queue and the ledger picker by
// a runner function, so nothing blocks on a person. The server, ledger cache and document database
// live as long as the suite, so pushes and learned mappings from one test are still there in the
// next. Tests therefore pick their own tags and compare import totals with a value taken
// beforehand.
const QString company = u"Test Company"_s;

// The amount and balance stay Json rather than double, so a test can pass a number, text, null or
// a list and exercise how the dialog reads them. A null QString as description becomes an empty
// string, while a balance left out becomes JSON null.
Json line(const QString& date, const QString& description, Json amount, Json balance = nullptr) {
    Json tx = Json::object();
    tx["date"] = date.toStdString();
    tx["description"] = description.toStdString();
    tx["amount"] = std::move(amount);
    tx["balance"] = std::move(balance);
    return tx;
}

// n lines paid to or from Acme Traders, each its own voucher.
Json statement(int n, const QString& tag) {
    Json lines = Json::array();
    // The day is i % 28 + 1, which stays within 1 to 28: i = 1 gives 2024-04-02, i = 28 gives
    // 2024-04-01, and i = 29 is back at the 2nd. Odd lines are negative, so i = 1 is -101 and i =
    // 2 is +102. Dates repeat in longer statements, but the amount's size and the number in the
    // description do not.
    for (int i = 1; i <= n; ++i)
        lines.push_back(line(u"2024-04-%1"_s.arg(i % 28 + 1, 2, 10, QLatin1Char('0')),
                             u"NEFT/ACME TRADERS/%1 %2"_s.arg(tag).arg(i),
                             (i % 2 ? -1 : 1) * (100.0 + i), 5000.0 + i));
    return lines;
}

// Adds up the counts behind the ids, so a voucher imported twice counts as two and a double
// booking shows in the total. The fake outlives a single test, which is why callers subtract an
// earlier total.
int total_imports(const FakeTallyServer& fake) {
    int total = 0;
    for (const auto& [id, count] : fake.import_counts())
        total += count;
    return total;
}

// Reads through the table's own model, so the row is a model row and a hidden row can still be
// read. The tests use column 1 for the voucher type, 2 for the amount, 4 for the counter-ledger
// and 5 for the badge that tells where the ledger came from.
QString cell(const BankStatementPushDialog& dialog, int row, int column,
             int role = Qt::DisplayRole) {
    const QAbstractItemModel* model = dialog.review_table()->model();
    return model->data(model->index(row, column), role).toString();
}

// A cell without a foreground colour yields an invalid QColor, which equals none of the colours
// the tests expect.
QColor cell_color(const BankStatementPushDialog& dialog, int row, int column) {
    const QAbstractItemModel* model = dialog.review_table()->model();
    return model->data(model->index(row, column), Qt::ForegroundRole).value<QColor>();
}

// Writes column 4 with EditRole, the path a cell editor takes, so the model's own handling of
// typed text runs. A failed QVERIFY marks the test as failed but returns from this helper alone;
// the caller carries on.
void edit(BankStatementPushDialog& dialog, int row, const QString& text) {
    QAbstractItemModel* model = dialog.review_table()->model();
    QVERIFY(model->setData(model->index(row, 4), text, Qt::EditRole));
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() before each test and
// each data row. Ledgers, dialog answers and the server delay are reset there, but storage_ and
// the imports already booked are not, so a new pushing test needs a tag of its own.
class BankStatementPushDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The home folder comes first because the cache and database files are created inside it.
        // When it cannot be made, the check below ends initTestCase, and Qt Test then skips the
        // test functions.
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        cache_ = std::make_shared<TallyCache>(home_->filePath(u"tally.duckdb"_s));
        storage_ = std::make_shared<StorageManager>(home_->filePath(u"Scrivara.db"_s));
        fake_.start();
        fake_.set_company(company.toStdString());
        // The same ledgers go to the fake server and, through ledgers_, to the cache, so the two
        // agree at the start of a test. The parent groups matter: "Bank Accounts" fills the bank
        // box and "Cash-in-Hand" supplies the cash ledger.
        const std::vector<FakeTallyServer::Ledger> books{
            {"HDFC Bank", "Bank Accounts", "", ""},
            {"Petty Cash", "Cash-in-Hand", "", ""},
            {"Acme Traders", "Sundry Creditors", "", ""},
            {"Globex Corporation", "Sundry Creditors", "", ""},
            {"Office Rent", "Indirect Expenses", "", ""},
            {"Suspense", "Suspense A/c", "", ""}};
        fake_.set_ledgers(books);
        for (const auto& ledger : books)
            ledgers_.push_back({QString::fromStdString(ledger.name),
                                QString::fromStdString(ledger.parent), std::nullopt});
    }

    // Puts back what tests change. The ledgers are rewritten because some tests store a reduced or
    // regrouped list, and old boxes are cleared because titles() is compared as a complete list.
    void init() {
        dialogs_->shown.clear();
        dialogs_->answers.clear();
        cache_->replace_ledgers(company, ledgers_);
        fake_.set_delay_ms(0);
        // Runners set by tests capture that test's local variables by reference, so one must not
        // survive into the next test, where those locals are gone.
        set_ledger_picker_runner({});
    }

    // No init() follows the last test, so its runner is dropped here.
    void cleanupTestCase() { set_ledger_picker_runner({}); }

    // The review: resolution order, badges, the stats line and the table's texts.
    void resolves_every_line_in_order() {
        // The key is the payee in lower case, without the "NEFT/" prefix or the trailing
        // reference. The mapping stays in storage_ for the later tests, where Globex lines are
        // then resolved from it too.
        storage_->record_ledger_mapping(u"globex corporation"_s, u"Office Rent"_s);
        Json lines = Json::array();
        lines.push_back(line(u"2024-04-01"_s, u"ATM WDL 500"_s, -500));
        lines.push_back(line(u"2024-04-02"_s, u"NEFT/GLOBEX CORPORATION/77812"_s, -1200.5));
        lines.push_back(line(u"2024-04-03"_s, u"NEFT/ACME TRADERS PVT/INV"_s, 2500));
        // This amount is JSON text, not a number, so the row also covers the text path; its value,
        // 75.125, is exact in binary.
        lines.push_back(line(u"2024-04-04"_s, u"UPI/ZORBLAX QWERTY"_s, Json("-75.125")));
        lines.push_back(line(u"2024-04-05"_s, QString(), nullptr));
        auto dialog = open(options(lines, u"order"_s, u"Suspense"_s));
        QCOMPARE(dialog->windowTitle(), u"Push to Tally"_s);
        QVERIFY(dialog->title_label()->text().contains(u"Push 5 transactions to Tally"_s));

        const auto& rows = dialog->rows();
        QCOMPARE(rows.size(), std::size_t(5));
        QCOMPARE(rows[0].match_source, MatchSource::Cash);
        QCOMPARE(rows[0].counterparty_ledger, u"Petty Cash"_s);
        QCOMPARE(rows[1].match_source, MatchSource::Memory); // memory beats the fuzzy match
        QCOMPARE(rows[1].counterparty_ledger, u"Office Rent"_s);
        QVERIFY(!rows[1].match_score);
        QCOMPARE(rows[2].match_source, MatchSource::Matched);
        QCOMPARE(rows[2].counterparty_ledger, u"Acme Traders"_s);
        QCOMPARE(rows[3].match_source, MatchSource::Fallback);
        QCOMPARE(rows[3].counterparty_ledger, u"Suspense"_s);
        // The blank description is not given the default ledger, although "Suspense" is set: a
        // line without a payee stays unmapped.
        QCOMPARE(rows[4].match_source, MatchSource::Unmapped);

        QCOMPARE(cell(*dialog, 0, 1), u"Contra"_s);
        QCOMPARE(cell_color(*dialog, 0, 1), QColor(u"#264653"_s));
        QCOMPARE(cell(*dialog, 0, 5), u"cash ledger"_s);
        QCOMPARE(cell_color(*dialog, 0, 5), QColor(u"#6A4C93"_s));
        // Amounts are padded on the left to twelve characters, here four spaces and eight
        // characters, so that they line up in the column.
        QCOMPARE(cell(*dialog, 1, 2), u"    -1200.50"_s);
        QCOMPARE(cell(*dialog, 1, 5), u"memory"_s);
        // The score is read from the row instead of being written out, so the test checks that
        // badge and tooltip agree with the row and not which number the matcher gives.
        QCOMPARE(cell(*dialog, 2, 5), u"matched (%1)"_s.arg(*rows[2].match_score));
        QCOMPARE(cell(*dialog, 2, 4, Qt::ToolTipRole),
                 u"matched (score %1)"_s.arg(*rows[2].match_score));
        QCOMPARE(cell_color(*dialog, 2, 5), QColor(u"#2A9D8F"_s));
        QCOMPARE(cell(*dialog, 3, 1), u"Payment"_s);
        QCOMPARE(cell(*dialog, 3, 2),
                 u"      -75.12"_s); // an exact half goes to the even neighbour
        QCOMPARE(cell_color(*dialog, 3, 5), QColor(u"#E9C46A"_s));
        QCOMPARE(cell(*dialog, 4, 2), u"        0.00"_s);
        // A missing amount counts as zero for display, and a zero amount is shown as a Payment.
        QCOMPARE(cell(*dialog, 4, 1), u"Payment"_s);
        QCOMPARE(cell_color(*dialog, 4, 5), QColor(u"#E76F51"_s));
        // The six counts add up to the number of lines: 1 + 1 + 1 + 0 + 1 + 1 = 5.
        QCOMPARE(dialog->stats_label()->text(),
                 u"5 transactions · 1 from memory · 1 matched · 1 fallback · 0 manual · 1 cash · "
                 "1 unmapped"_s);
        // The box opens on the ledger guessed from the bank name in the options, and its list
        // holds just the ledger whose group is "Bank Accounts".
        QCOMPARE(dialog->bank_ledger_box()->currentText(), u"HDFC Bank"_s);
        QCOMPARE(dialog->bank_ledger_names(), QStringList({u"HDFC Bank"_s}));
    }

    void cash_ledger_choice() {
        Json lines = Json::array();
        lines.push_back(line(u"2024-04-01"_s, u"CASH DEPOSIT BY SELF"_s, 900));
        // A configured cash ledger is used even when Tally lacks it.
        auto configured = open(options(lines, u"cash"_s, {}, u"Main Cash"_s));
        QCOMPARE(configured->rows()[0].match_source, MatchSource::Cash);
        QCOMPARE(configured->rows()[0].counterparty_ledger, u"Main Cash"_s);
        // Without one and without a cash group, a Contra line stays unmapped.
        std::vector<CachedLedger> no_cash;
        // Petty Cash is the one ledger in the "Cash-in-Hand" group, so leaving it out removes the
        // group altogether. The list must be stored before the dialog opens, as that is when lines
        // are resolved.
        for (const CachedLedger& l : ledgers_)
            if (l.name != u"Petty Cash"_s)
                no_cash.push_back(l);
        cache_->replace_ledgers(company, no_cash);
        auto none = open(options(lines, u"cash"_s));
        QCOMPARE(none->rows()[0].match_source, MatchSource::Unmapped);
        QCOMPARE(none->rows()[0].counterparty_ledger, QString());
    }

    // An empty guess means that no ledger may be chosen. The numbers in the row names fit the
    // share of the bank name's words that the ledger has: HDFC is one of two words in "HDFC
    // Mumbai" (50, accepted) and one of three in "HDFC Mumbai Fort" (33, refused).
    void bank_ledger_guess_data() {
        QTest::addColumn<QString>("bank");
        QTest::addColumn<QStringList>("ledgers");
        QTest::addColumn<QString>("guess");
        QTest::newRow("aliases") << u"State Bank of India"_s << QStringList{u"SBI A/c 00123"_s}
                                 << u"SBI A/c 00123"_s;
        // Both ledgers fit the bank equally well, one by its abbreviation and one by its words, so
        // neither wins and the user has to choose.
        QTest::newRow("tie at the top")
            << u"State Bank of India"_s
            << QStringList{u"SBI A/c 00123"_s, u"State Bank of Mysore"_s} << QString();
        QTest::newRow("66") << u"Punjab National Bank"_s << QStringList{u"PNB Current A/c"_s}
                            << u"PNB Current A/c"_s;
        // The two names are almost the same, yet what they share are words too common to tell
        // banks apart, so there is no match.
        QTest::newRow("noise words only")
            << u"The Bank of India"_s << QStringList{u"Bank of India"_s} << QString();
        QTest::newRow("50 is enough")
            << u"HDFC Mumbai"_s << QStringList{u"HDFC 0042"_s} << u"HDFC 0042"_s;
        QTest::newRow("33 is not")
            << u"HDFC Mumbai Fort"_s << QStringList{u"HDFC 0042"_s} << QString();
        QTest::newRow("no bank name") << QString() << QStringList{u"HDFC"_s} << QString();
    }

    void bank_ledger_guess() {
        QFETCH(QString, bank);
        QFETCH(QStringList, ledgers);
        QFETCH(QString, guess);
        QCOMPARE(guess_bank_ledger(bank, ledgers), guess);
    }

    // The mapping needs the exact key; no bank group offers every ledger.
    void bank_ledger_box_at_opening() {
        auto mapped = options(statement(1, u"box"_s), u"box"_s);
        // "HDFC Current A/c" is not among the cached ledgers, so this also shows that a configured
        // mapping is used without being looked up there. open() takes its options by value, so
        // mapped can be changed and used again below.
        mapped.bank_ledgers_map = {{u"HDFC Bank"_s, u"HDFC Current A/c"_s}};
        QCOMPARE(open(mapped)->bank_ledger_box()->currentText(), u"HDFC Current A/c"_s);
        // With the key in another case the mapping no longer applies and the box falls back to the
        // guess.
        mapped.bank_ledgers_map = {{u"HDFC BANK"_s, u"HDFC Current A/c"_s}};
        QCOMPARE(open(mapped)->bank_ledger_box()->currentText(), u"HDFC Bank"_s);

        std::vector<CachedLedger> no_bank_group;
        // The loop copies each ledger so that its group can be changed without touching ledgers_,
        // which init() needs unchanged.
        for (CachedLedger l : ledgers_) {
            l.parent_group = u"Sundry Creditors"_s;
            no_bank_group.push_back(l);
        }
        cache_->replace_ledgers(company, no_bank_group);
        auto dialog = open(options(statement(1, u"box"_s), u"box"_s));
        QCOMPARE(dialog->bank_ledger_names().size(), qsizetype(ledgers_.size()));
        // The guess still works on the full list, so offering more ledgers does not lose the
        // preselection.
        QCOMPARE(dialog->bank_ledger_box()->currentText(), u"HDFC Bank"_s);
    }

    // The amount column holds JSON source, so quoted text and bare numbers stay distinct. An empty
    // shown column means that the amount must be refused.
    void amounts_as_numbers_data() {
        QTest::addColumn<QString>("amount");
        QTest::addColumn<QString>("shown");
        QTest::newRow("number") << u"1234.5"_s << u"     1234.50"_s;
        QTest::newRow("decimal text") << u"\" 12.5 \""_s << u"       12.50"_s;
        // The double nearest to 2.675 lies slightly below it, at 2.67499..., so two places give
        // 2.67. This is not a tie, unlike 75.125, which is stored exactly and goes to the even
        // digit.
        QTest::newRow("half rounds by the binary value") << u"2.675"_s << u"        2.67"_s;
        QTest::newRow("absent") << u"null"_s << u"        0.00"_s;
        QTest::newRow("blank text") << u"\"  \""_s << u"        0.00"_s;
        QTest::newRow("digit groups") << u"\"1,234.50\""_s << QString();
        QTest::newRow("words") << u"\"twelve\""_s << QString();
        QTest::newRow("a list") << u"[1]"_s << QString();
    }

    void amounts_as_numbers() {
        QFETCH(QString, amount);
        QFETCH(QString, shown);
        const Json value = Json::parse(amount.toStdString());
        if (shown.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(InvalidData, (void)format_statement_amount(value));
            Json lines = Json::array();
            lines.push_back(line(u"2024-04-01"_s, u"x"_s, value));
            // The same amount must also make the dialog's construction throw, so it is refused
            // before there is a window to push from.
            QVERIFY_THROWS_EXCEPTION(Error, BankStatementPushDialog(options(lines, u"amt"_s)));
        } else {
            QCOMPARE(format_statement_amount(value), shown);
        }
    }

    void empty_statement() {
        // Json() is null, not an empty array, and has to be taken as a statement without lines.
        auto dialog = open(options(Json(), u"empty"_s));
        QVERIFY(dialog->title_label()->text().contains(u"Push 0 transactions to Tally"_s));
        QCOMPARE(dialog->review_table()->model()->rowCount(), 0);
        QCOMPARE(dialog->stats_label()->text(),
                 u"0 transactions · 0 from memory · 0 matched · 0 fallback · 0 manual · 0 cash · "
                 "0 unmapped"_s);
        QCOMPARE(dialog->default_counterparty_box()->currentText(), QString());
    }

    void hand_edits_and_filter() {
        Json lines = Json::array();
        lines.push_back(line(u"2024-04-01"_s, u"NEFT/ACME TRADERS/INV"_s, -10));
        lines.push_back(line(u"2024-04-02"_s, u"UPI/ZORBLAX QWERTY"_s, -20));
        lines.push_back(line(u"2024-04-03"_s, u"RENT APRIL"_s, -30));
        auto dialog = open(options(lines, u"edit"_s, u"Suspense"_s));
        // The row stores the trimmed name that will be compared with Tally's ledgers, while the
        // cell keeps the spaces as typed.
        edit(*dialog, 1, u"  Office Rent "_s);
        QCOMPARE(dialog->rows()[1].match_source, MatchSource::Manual);
        QCOMPARE(dialog->rows()[1].counterparty_ledger, u"Office Rent"_s);
        QCOMPARE(cell(*dialog, 1, 4), u"  Office Rent "_s); // the cell keeps what was typed
        QCOMPARE(cell(*dialog, 1, 5), u"manual"_s);
        // Text made of spaces alone counts as clearing the ledger: the row becomes unmapped and
        // loses its score. It does not count as manual, so the stats still show one.
        edit(*dialog, 0, u"   "_s);
        QCOMPARE(dialog->rows()[0].match_source, MatchSource::Unmapped);
        QVERIFY(!dialog->rows()[0].match_score);
        QVERIFY(dialog->stats_label()->text().contains(u"1 manual"_s));

        QTableView* table = dialog->review_table();
        // Collects the rows left visible by the filter. The limit of 3 is the number of lines in
        // this statement and must change with it.
        const auto shown = [&] {
            QList<int> rows;
            for (int i = 0; i < 3; ++i)
                if (!table->isRowHidden(i))
                    rows << i;
            return rows;
        };
        // The filter text is trimmed too. Row 1 is found through its edited ledger, "Office Rent",
        // since its description has no such word; the two searches below go by description.
        dialog->filter_edit()->setText(u"  OFFICE "_s); // by counter-ledger, any case
        QCOMPARE(shown(), QList<int>({1}));
        dialog->filter_edit()->setText(u"zorblax"_s);
        QCOMPARE(shown(), QList<int>({1}));
        dialog->filter_edit()->setText(u"rent april"_s);
        QCOMPARE(shown(), QList<int>({2}));
        dialog->filter_edit()->clear();
        QCOMPARE(shown(), QList<int>({0, 1, 2}));
    }

    // Re-resolve keeps manual rows, follows the default box and reports every 100 lines.
    void reresolve_counts_progress() {
        // None of these payees matches a ledger, so the 250 rows all depend on the default box,
        // and a changed default shows up in the counts.
        Json lines = Json::array();
        for (int i = 0; i < 250; ++i)
            lines.push_back(line(u"2024-04-01"_s, u"UPI/ZORBLAX QWERTY %1"_s.arg(i), -5.0 - i));
        auto dialog = open(options(lines, u"again"_s, u"Suspense"_s));
        QVERIFY(dialog->stats_label()->text().contains(u"250 fallback"_s));
        // A row edited by hand is left out of the next resolution, which is why the total below is
        // 249 and not 250.
        edit(*dialog, 7, u"Office Rent"_s);
        dialog->default_counterparty_box()->setCurrentText(QString());

        QList<std::pair<int, int>> reports;
        QStringList texts;
        // Connected after open() has waited for the first resolution, so only the reports of the
        // second one are collected. The button's text is read inside the slot to show that it
        // already carries the new count when the signal arrives.
        connect(dialog.get(), &BankStatementPushDialog::resolve_progress, this,
                [&](int done, int total) {
                    reports.append({done, total});
                    texts << dialog->reresolve_button()->text();
                });
        QSignalSpy done(dialog.get(), &BankStatementPushDialog::resolution_finished);
        dialog->reresolve_button()->click();
        QVERIFY(!dialog->reresolve_button()->isEnabled());
        QVERIFY(!dialog->push_button()->isEnabled()); // Push waits for the resolution
        // The slot is called directly because click() on a disabled button does nothing and would
        // not reach the guard inside it.
        dialog->_on_reresolve_clicked();              // ignored while one runs
        QVERIFY(done.wait(20000));
        QCOMPARE(done.size(), 1);
        // The reports come at the start, at each full hundred and at the end: 0, 100, 200 and then
        // 249, the last one not being a multiple of 100.
        QCOMPARE(reports,
                 (QList<std::pair<int, int>>{{0, 249}, {100, 249}, {200, 249}, {249, 249}}));
        QCOMPARE(texts.front(), u"Resolving… 0/249"_s);
        QCOMPARE(texts.back(), u"Resolving… 249/249"_s);
        QCOMPARE(dialog->reresolve_button()->text(), u"Re-resolve"_s);
        QVERIFY(dialog->reresolve_button()->isEnabled());
        QVERIFY(dialog->push_button()->isEnabled());
        QCOMPARE(dialog->rows()[7].counterparty_ledger, u"Office Rent"_s);
        QVERIFY(dialog->stats_label()->text().contains(u"1 manual"_s));
        QVERIFY(dialog->stats_label()->text().contains(u"0 fallback"_s));
        QVERIFY(dialog->stats_label()->text().contains(u"249 unmapped"_s));
    }

    // Two spellings of one missing ledger ask once; the choice replaces both.
    void counterparty_check_asks_once_per_name() {
        Json lines = Json::array();
        lines.push_back(line(u"2024-04-01"_s, u"NEFT/ACME TRADERS/1"_s, -10));
        lines.push_back(line(u"2024-04-02"_s, u"NEFT/ACME TRADERS/2"_s, -20));
        lines.push_back(line(u"2024-04-03"_s, u"NEFT/GLOBEX CORPORATION/3"_s, -30));
        auto dialog = open(options(lines, u"check"_s));
        edit(*dialog, 0, u"Acme Stores"_s);
        // It differs from row 0 in case and in a leading space, both of which the check must
        // ignore to treat the two as one name.
        edit(*dialog, 1, u" ACME STORES"_s);
        QStringList prompts;
        QString answer;
        // Takes the place of showing the picker and returns its result code. Answer is captured by
        // reference, so the test switches from cancelling to choosing by setting it later. The
        // cast to int is needed because both return statements of the lambda must have the same
        // type.
        set_ledger_picker_runner([&](LedgerPickerDialog& picker) {
            prompts << picker.prompt_label()->text();
            if (answer.isEmpty())
                return int(QDialog::Rejected);
            picker.search_edit()->setText(answer);
            picker._on_pick_clicked();
            return picker.result();
        });

        // Skip not ticked and the picker cancelled: nothing changes.
        dialog->skip_unmapped_box()->setChecked(false);
        dialog->push_button()->click();
        // One prompt for two rows, worded with the spelling found first. It can be compared right
        // after click() because the check runs to its end within that call.
        QCOMPARE(prompts, QStringList({u"'Acme Stores' is not in Tally. Pick an existing ledger "
                                       "or create a new one."_s}));
        QCOMPARE(dialog->rows()[1].counterparty_ledger, u"ACME STORES"_s);
        QCOMPARE(dialog->stage(), BankStatementPushDialog::Stage::Review);
        QVERIFY(dialog->push_button()->isEnabled());

        // Skip ticked and cancelled: those rows are dropped, the rest goes to the question.
        dialog->skip_unmapped_box()->setChecked(true);
        // Answering No ends the attempt at the question, so this test can click Push several times
        // without booking anything.
        dialogs_->answers = {false};
        dialog->push_button()->click();
        QCOMPARE(dialog->rows()[0].match_source, MatchSource::Unmapped);
        QCOMPARE(dialog->rows()[1].match_source, MatchSource::Unmapped);
        QCOMPARE(dialogs_->titles(), QStringList({u"Push to Tally?"_s}));
        // Three lines less the two dropped ones leave one voucher, the Globex line.
        QVERIFY(dialogs_->shown.back().text.startsWith(
            u"About to push 1 voucher(s) to Tally (Test Company).\n\n"_s));
        QCOMPARE(dialog->stage(), BankStatementPushDialog::Stage::Review);
        QVERIFY(dialog->push_button()->isEnabled());

        // Not ticked and a row without a ledger: refused before asking.
        dialogs_->shown.clear();
        dialog->skip_unmapped_box()->setChecked(false);
        dialog->push_button()->click();
        // The two rows are still unmapped from the step before. With skipping off, this warning is
        // the one box shown, so the push question was never reached.
        QCOMPARE(dialogs_->titles(), QStringList({u"Unmapped rows present"_s}));

        // A chosen ledger replaces every spelling and makes the rows manual.
        edit(*dialog, 0, u"Acme Stores"_s);
        edit(*dialog, 1, u"ACME STORES"_s);
        prompts.clear();
        answer = u"Acme Traders"_s;
        dialogs_->answers = {false};
        dialog->push_button()->click();
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(dialog->rows()[0].counterparty_ledger, u"Acme Traders"_s);
        QCOMPARE(dialog->rows()[1].counterparty_ledger, u"Acme Traders"_s);
        QCOMPARE(dialog->rows()[1].match_source, MatchSource::Manual);
    }

    void bank_ledger_picker_and_nothing_to_push() {
        auto opts = options(statement(2, u"bank"_s), u"bank"_s);
        // This bank name resembles none of the ledgers, so the box opens empty and Push has to go
        // through the picker first.
        opts.bank_name_from_pdf = u"Unknown Co-op"_s;
        auto dialog = open(opts);
        QCOMPARE(dialog->bank_ledger_box()->currentText(), QString());
        QString prompt;
        QString suggested;
        set_ledger_picker_runner([&](LedgerPickerDialog& picker) {
            prompt = picker.prompt_label()->text();
            suggested = picker.search_edit()->text();
            return int(QDialog::Rejected);
        });
        dialog->push_button()->click();
        QCOMPARE(prompt, u"Pick or create a Tally bank ledger for 'Unknown Co-op'."_s);
        QCOMPARE(suggested, u"Unknown Co-op"_s);
        QCOMPARE(dialog->stage(), BankStatementPushDialog::Stage::Review);
        QVERIFY(dialog->push_button()->isEnabled());
        // Cancelling the picker returns quietly to the review, with no warning and no push
        // question.
        QVERIFY(dialogs_->shown.empty());

        // Another case than Tally's passes; no line with a ledger: nothing to push.
        dialog->bank_ledger_box()->setCurrentText(u" hdfc BANK "_s);
        // Clearing both rows leaves no line with a ledger, so the bank ledger check passes and the
        // push then stops for want of vouchers.
        edit(*dialog, 0, QString());
        edit(*dialog, 1, QString());
        dialog->push_button()->click();
        QCOMPARE(dialogs_->titles(), QStringList({u"Nothing to push"_s}));
        QVERIFY(dialog->push_button()->isEnabled());
    }

    // 50 lines give 50 imports; the same statement again books nothing and says so.
    void push_is_never_booked_twice() {
        fake_.clear_requests();
        const int before = total_imports(fake_);
        auto first = open(options(statement(50, u"twice"_s), u"twice"_s));
        QCOMPARE(run_push(*first), u"Finished: 50 pushed, 0 failed, 0 already-pushed"_s);
        QCOMPARE(total_imports(fake_) - before, 50);
        QCOMPARE(first->progress_bar()->value(), 50);
        QCOMPARE(first->progress_log()->toPlainText().count(u"✓ "_s), 50);
        QCOMPARE(first->summary()->completed, 50);
        QCOMPARE(first->cancel_button()->text(), u"Close"_s);
        QSignalSpy finished(first.get(), &QDialog::finished);
        first->cancel_button()->click();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(first->result(), int(QDialog::Accepted));

        // A new dialog with the same lines and the same tag, and so the same source hash, stands
        // for the user opening the same statement again. What was pushed must be known from
        // outside the first dialog.
        auto again = open(options(statement(50, u"twice"_s), u"twice"_s));
        QCOMPARE(run_push(*again), u"Finished: 0 pushed, 0 failed, 50 already-pushed"_s);
        QCOMPARE(total_imports(fake_) - before, 50);
        QCOMPARE(again->summary()->skipped, 50);
    }

    void stop_then_push_again_sends_the_rest() {
        const int before = total_imports(fake_);
        // The delay keeps the first voucher from completing before the slot below is connected;
        // otherwise the count of ten could start late.
        fake_.set_delay_ms(150);
        auto first = open(options(statement(50, u"stop"_s), u"stop"_s));
        QSignalSpy ended(first.get(), &BankStatementPushDialog::push_ended);
        first->push_button()->click();
        tally::BankStatementPushWorker* worker = first->push_worker();
        QVERIFY(worker);
        // Atomic because the slot runs in whichever thread emits the signal, while the variable
        // belongs to the test's thread.
        std::atomic<int> completed{0};
        // With a direct connection, stop() is called inside the emission for the tenth voucher,
        // before the worker can go on to the next. A queued call would arrive later, and the exact
        // count of 10 expected below could be exceeded.
        connect(
            worker, &tally::BankStatementPushWorker::voucher_completed, worker,
            [worker, &completed](const QString&) {
                if (++completed == 10)
                    worker->stop();
            },
            Qt::DirectConnection);
        QVERIFY(ended.wait(30000));
        fake_.set_delay_ms(0);
        QCOMPARE(first->progress_label()->text(),
                 u"Stopped after: 10 pushed, 0 failed, 0 already-pushed"_s);
        QCOMPARE(first->summary()->stopped, std::optional<bool>(true));
        QCOMPARE(total_imports(fake_) - before, 10);

        auto again = open(options(statement(50, u"stop"_s), u"stop"_s));
        // The ten vouchers booked before the stop are skipped and the other 40 sent, so together
        // the two pushes make 50 imports.
        QCOMPARE(run_push(*again), u"Finished: 40 pushed, 0 failed, 10 already-pushed"_s);
        QCOMPARE(total_imports(fake_) - before, 50);
        for (const auto& [id, count] : fake_.import_counts())
            QCOMPARE(count, 1);
    }

    // One push per Tally address: the second dialog is refused and sends nothing. Escape and
    // the close button only stop the running one, which stays until its worker has ended.
    void second_push_on_the_same_server_is_refused() {
        fake_.clear_requests();
        const int before = total_imports(fake_);
        // Eight vouchers at 250 ms each keep the first push busy for about two seconds, enough for
        // the second dialog to open and be refused meanwhile.
        fake_.set_delay_ms(250);
        auto running = open(options(statement(8, u"busy"_s), u"busy"_s));
        QSignalSpy running_ended(running.get(), &BankStatementPushDialog::push_ended);
        running->show();
        // No answer is queued, so ScriptedDialogs returns the question's default. That the stage
        // becomes Pushing shows that the default is Yes, and the second dialog relies on the same.
        running->push_button()->click();
        QCOMPARE(running->stage(), BankStatementPushDialog::Stage::Pushing);
        // Waits until an import has reached the server, so the address is certainly in use before
        // the second push starts.
        QVERIFY(fake_.wait_for_requests(FakeTallyServer::Kind::Import, 1,
                                        std::chrono::milliseconds(10000)));

        auto second = open(options(statement(5, u"refused"_s), u"refused"_s));
        second->show();
        QSignalSpy second_ended(second.get(), &BankStatementPushDialog::push_ended);
        dialogs_->shown.clear();
        second->push_button()->click();
        QVERIFY(second_ended.wait(10000));
        QCOMPARE(dialogs_->titles(), QStringList({u"Push to Tally?"_s, u"Push failed"_s}));
        QCOMPARE(dialogs_->shown.back().text,
                 u"Another push is in progress on this Tally instance. Try again once it "
                 "finishes."_s);
        QCOMPARE(second->summary()->error, dialogs_->shown.back().text);
        QCOMPARE(second->summary()->completed, 0);
        QCOMPARE(second->stage(), BankStatementPushDialog::Stage::Failed);
        // After a refusal the button closes the dialog as rejected, whereas a push that was
        // stopped midway, as at the end of this test, closes as accepted.
        second->cancel_button()->click();
        QCOMPARE(second->result(), int(QDialog::Rejected));

        // QDialog would normally close on Escape. During a push the key becomes a request to stop,
        // and the window stays because the voucher in progress still has to finish.
        QTest::keyClick(running.get(), Qt::Key_Escape);
        QVERIFY(running->isVisible());
        QCOMPARE(running->progress_label()->text(), u"Stopping after current voucher…"_s);
        QVERIFY(!running->cancel_button()->isEnabled());
        running->close();
        QVERIFY(running->isVisible());
        QVERIFY(running_ended.wait(20000));
        fake_.set_delay_ms(0);
        QVERIFY(running->progress_label()->text().startsWith(u"Stopped after: "_s));
        const int booked = running->summary()->completed;
        // At least one, because an import had already been seen, and fewer than eight, because the
        // stop came before the end. The exact number depends on timing, so it is compared with the
        // server's count instead.
        QVERIFY(booked >= 1 && booked < 8);
        QCOMPARE(total_imports(fake_) - before, booked);
        running->close();
        QVERIFY(!running->isVisible());
        QCOMPARE(running->result(), int(QDialog::Accepted));
    }

    // Matched, memory and manual rows teach their payee; fallback and cash rows do not.
    void learned_mappings_serve_the_next_statement() {
        Json lines = Json::array();
        lines.push_back(line(u"2024-05-01"_s, u"UPI/QUILLBERRY FARMS"_s, -40));
        lines.push_back(line(u"2024-05-02"_s, u"NEFT/GLOBEX CORPORATION/1"_s, -50));
        lines.push_back(line(u"2024-05-03"_s, u"IMPS/WOBBLETRON SYSTEMS"_s, -60));
        lines.push_back(line(u"2024-05-04"_s, u"ATM WDL 900"_s, -900));
        auto first = open(options(lines, u"learn"_s, u"Suspense"_s));
        QCOMPARE(first->rows()[2].match_source, MatchSource::Fallback);
        // Turns a row that had fallen back to Suspense into a manual one, so its payee is learned;
        // row 2 keeps the fallback for contrast.
        edit(*first, 0, u"Office Rent"_s);
        // Fallback and cash rows are pushed like the others, hence four; they differ only in what
        // is remembered afterwards.
        QCOMPARE(run_push(*first), u"Finished: 4 pushed, 0 failed, 0 already-pushed"_s);
        QCOMPARE(storage_->lookup_ledger_mapping(u"quillberry farms"_s), u"Office Rent"_s);
        QCOMPARE(storage_->lookup_ledger_mapping(u"wobbletron systems"_s), std::nullopt);
        QCOMPARE(storage_->lookup_ledger_mapping(u"atm wdl 900"_s), std::nullopt);

        Json next = Json::array();
        next.push_back(line(u"2024-06-01"_s, u"UPI/QUILLBERRY FARMS"_s, -45));
        // Another tag makes this a different statement. Suspense is still the default, so the
        // result also shows that a learned mapping comes before the fallback.
        auto second = open(options(next, u"learn-2"_s, u"Suspense"_s));
        QCOMPARE(second->rows()[0].match_source, MatchSource::Memory);
        QCOMPARE(second->rows()[0].counterparty_ledger, u"Office Rent"_s);
    }

    void cancel_before_a_push_leaves_no_summary() {
        auto dialog = open(options(statement(2, u"cancel"_s), u"cancel"_s));
        dialog->show();
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        dialog->cancel_button()->click();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(!dialog->summary());
    }

    // A database that can no longer be read at the click: a warning, and the button back.
    void failed_reresolve_restores_its_button() {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"broken.db"_s);
        auto opts = options(statement(3, u"broken"_s), u"broken"_s);
        // The dialog gets a database of its own, because the one in storage_ is shared with the
        // rest of the suite and must stay usable.
        opts.storage_manager = std::make_shared<StorageManager>(path);
        auto dialog = open(opts);
        QVERIFY(QFile::remove(path));
        // A folder now has the database's name, so the file can be neither opened nor created anew
        // at that path. Removing the file alone would leave room for a new, empty one.
        QVERIFY(QDir().mkpath(path));
        QSignalSpy done(dialog.get(), &BankStatementPushDialog::resolution_finished);
        dialog->reresolve_button()->click();
        // There is no wait here: the failure is reported within click() itself, and the signal's
        // first argument is false.
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.front().front().toBool(), false);
        QCOMPARE(dialogs_->titles(), QStringList({u"Re-resolve failed"_s}));
        QCOMPARE(dialog->reresolve_button()->text(), u"Re-resolve"_s);
        QVERIFY(dialog->reresolve_button()->isEnabled());
        QVERIFY(dialog->push_button()->isEnabled());
        QVERIFY(!dialog->is_resolving());
    }

    // A dialog closed and deleted while its matching runs: the worker ends on its own.
    void deleting_the_dialog_leaves_the_resolution_running_safely() {
        Json lines = Json::array();
        for (int i = 0; i < 400; ++i)
            lines.push_back(line(u"2024-04-01"_s, u"UPI/PAYEE NUMBER %1 CO"_s.arg(i), -1.0));
        // Built directly and not through open(), which would wait for the resolution to end, while
        // this test needs it still running.
        auto dialog = std::make_unique<BankStatementPushDialog>(options(lines, u"gone"_s));
        QPointer<ResolveWorker> worker = dialog->resolve_worker();
        QVERIFY(worker);
        // A parent would delete the worker along with the dialog, in the middle of its work.
        QVERIFY(!worker->parent());
        dialog.reset();
        // The macro keeps processing events while it waits, which a deferred deletion needs in
        // order to happen; the QPointer turns null once the object is gone.
        QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 20000); // ended, then deleted itself
    }

private:
    // The tag becomes part of the source hash, so two calls with the same tag describe the same
    // source file. The server must already be started, because its host and port are read here.
    BankStatementPushOptions options(Json lines, const QString& tag, const QString& default_cp = {},
                                     const QString& cash = {}) {
        BankStatementPushOptions o;
        o.transactions = std::move(lines);
        o.bank_name_from_pdf = u"HDFC Bank"_s;
        o.source_file_hash = u"hash-"_s + tag;
        o.host = QString::fromStdString(fake_.host());
        o.port = fake_.port();
        o.company_name = company;
        o.tally_cache = cache_;
        o.storage_manager = storage_;
        o.default_counterparty = default_cp;
        o.default_cash_ledger = cash;
        return o;
    }

    // Opens a dialog and waits for its first resolution.
    std::unique_ptr<BankStatementPushDialog> open(BankStatementPushOptions o) {
        auto dialog = std::make_unique<BankStatementPushDialog>(std::move(o));
        // When no resolution is running there is no signal left to come, and waiting would last
        // the full 20 seconds. On a timeout a warning is printed and the dialog is returned all
        // the same, so the caller's checks decide.
        if (dialog->is_resolving()) {
            QSignalSpy resolved(dialog.get(), &BankStatementPushDialog::resolution_finished);
            if (!resolved.wait(20000))
                qWarning("resolution did not end");
        }
        return dialog;
    }

    // Pushes with Yes to the question; the progress label at the end.
    QString run_push(BankStatementPushDialog& dialog) {
        // The spy is set up before the click so that the end of the push cannot be missed.
        QSignalSpy ended(&dialog, &BankStatementPushDialog::push_ended);
        dialogs_->answers = {true};
        dialog.push_button()->click();
        // A push that never starts is returned as text naming the boxes shown so far, so the
        // caller's failed comparison tells what stopped it.
        if (dialog.stage() != BankStatementPushDialog::Stage::Pushing)
            return u"not started: "_s + dialogs_->titles().join(u", "_s);
        if (!ended.wait(30000))
            return u"did not end"_s;
        return dialog.progress_label()->text();
    }

    // Declared first and therefore destroyed last, after cache_ and storage_ have dropped their
    // references to the files inside the folder.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::shared_ptr<TallyCache> cache_;
    std::shared_ptr<StorageManager> storage_;
    FakeTallyServer fake_;
    // The unchanged list that init() writes back to the cache; tests that need other ledgers work
    // on a copy.
    std::vector<CachedLedger> ledgers_;
};

// Supplies main() with the application object that widgets need. The include below it is required
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(BankStatementPushDialogTest)
#include "test_bank_statement_push_dialog.moc"
