// The push dialog and the ledger picker on a real X server in both themes, checked by
// sampling pixels of a screen grab: the review page's badges in their colours, the progress
// page's bar, the picker's pick and create pages. Screenshots go to <build>/test_output.

#include "api/tally/cache.h"
#include "core/storage_manager.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/dialogs/bank_statement_push_dialog.h"
#include "gui/dialogs/ledger_picker_dialog.h"
#include "gui/gui_support.h"
#include "gui/theme_manager.h"
#include "gui/xvfb_support.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;
using namespace Qt::Literals::StringLiterals;
using fakes::FakeTallyServer;

namespace {

// The same string names the company on the fake server, keys the cached ledgers and goes into the
// dialog's options. All three have to agree, or the seeded ledgers would sit under a company the
// dialog is not using.
const QString company = u"Test Company"_s;

// Builds one statement transaction in the shape the dialog's options take. The amount is signed,
// and the test data uses both signs.
Json line(const char* date, const char* description, double amount) {
    Json tx = Json::object();
    tx["date"] = date;
    tx["description"] = description;
    tx["amount"] = amount;
    return tx;
}

} // namespace

// Drives both dialogs through their real widgets and checks grabbed pixels after each step. The
// set-up runs once and screens() runs once per theme, so the cache, the storage and the fake
// server carry over from the dark run into the light one.
class PushDialogsXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // A -platform argument on the command line overrides the environment variable set in
        // main(), so the platform in use is checked here. A failure in initTestCase() keeps the
        // screens from running at all.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        cache_ = std::make_shared<TallyCache>(home_->filePath(u"tally.duckdb"_s));
        storage_ = std::make_shared<StorageManager>(home_->filePath(u"Scrivara.db"_s));
        // Row 1 of the statement carries this name in capitals inside a longer narration, and the
        // mapping's target is one of the ledgers seeded below.
        storage_->record_ledger_mapping(u"globex corporation"_s, u"Office Rent"_s);
        fake_.start();
        fake_.set_company(company.toStdString());
        // One list feeds both the server and the cache, so the two start out with the same
        // ledgers. Only the name and parent are copied to the cache.
        const std::vector<FakeTallyServer::Ledger> books{
            {"HDFC Bank", "Bank Accounts", "", ""},
            {"Petty Cash", "Cash-in-Hand", "", ""},
            {"Acme Traders", "Sundry Creditors", "", ""},
            {"Office Rent", "Indirect Expenses", "", ""},
            {"Suspense", "Suspense A/c", "", ""}};
        fake_.set_ledgers(books);
        std::vector<CachedLedger> ledgers;
        for (const auto& ledger : books)
            ledgers.push_back({QString::fromStdString(ledger.name),
                               QString::fromStdString(ledger.parent), std::nullopt});
        cache_->replace_ledgers(company, ledgers);
    }

    void screens_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    void screens() {
        QFETCH(bool, dark);
        // The theme goes on before any dialog is built, and the expected colours are looked up
        // with key() afterwards, so both sides of each comparison belong to the same theme.
        ThemeManager::apply_theme(dark);
        const QString suffix = dark ? u"_dark"_s : u"_light"_s;

        // The order matters: a line's position here is its table row, and the badge list below
        // expects one particular colour for each row.
        Json lines = Json::array();
        lines.push_back(line("2024-04-01", "ATM WDL 500", -500));
        lines.push_back(line("2024-04-02", "NEFT/GLOBEX CORPORATION/778", -1200.5));
        lines.push_back(line("2024-04-03", "NEFT/ACME TRADERS PVT/INV", 2500));
        lines.push_back(line("2024-04-04", "UPI/ZORBLAX QWERTY", -75));
        lines.push_back(line("2024-04-05", "IMPS/WOBBLETRON SYSTEMS", -60));
        lines.push_back(line("2024-04-06", "", 10));
        BankStatementPushOptions options;
        options.transactions = lines;
        options.bank_name_from_pdf = u"HDFC Bank"_s;
        // Storage is shared by both runs, so each theme gets its own hash: xvfb_dark, then
        // xvfb_light.
        options.source_file_hash = u"xvfb"_s + suffix;
        options.host = QString::fromStdString(fake_.host());
        options.port = fake_.port();
        options.company_name = company;
        options.tally_cache = cache_;
        options.storage_manager = storage_;
        options.default_counterparty = u"Suspense"_s;
        BankStatementPushDialog dialog(options);
        dialog.setGeometry(40, 40, 1000, 640);
        // The spy can only be attached once the constructor has returned, so this relies on
        // resolution finishing later, from the event loop. A signal sent during construction would
        // be missed and the wait would time out.
        QSignalSpy resolved(&dialog, &BankStatementPushDialog::resolution_finished);
        QVERIFY(resolved.wait(20000));
        QAbstractItemModel* model = dialog.review_table()->model();
        // Row 4 is given its ledger by hand through the model, as an edit in the table would do.
        // It comes after resolution has finished and before the grab, so the badge in column 5 is
        // captured in its edited state.
        model->setData(model->index(4, 4), u"Office Rent"_s, Qt::EditRole);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(200);

        // The review page: each badge in its own colour.
        QImage shot = grab(&dialog, u"push_review"_s + suffix);
        const std::pair<int, const char*> badges[] = {{0, "#6A4C93"}, {1, "#1F77B4"},
                                                      {2, "#2A9D8F"}, {3, "#E9C46A"},
                                                      {4, "#264653"}, {5, "#E76F51"}};
        QTableView* table = dialog.review_table();
        for (const auto& [row, colour] : badges) {
            // visualRect() answers in viewport coordinates, while the screenshot is sampled in
            // dialog coordinates, hence the mapping. The pixel two in from the cell's corner
            // supplies the background that the badge's ink is told apart from.
            const QRect cell = table->visualRect(model->index(row, 5));
            const QRect rect(table->viewport()->mapTo(&dialog, cell.topLeft()), cell.size());
            const QColor background = shot.pixelColor(rect.topLeft() + QPoint(2, 2));
            const QColor badge = ink(shot, rect.adjusted(2, 2, -2, -2), background);
            EXPECT_COLOR("badge", badge, QColor(QString::fromLatin1(colour)), 40);
        }
        EXPECT_COLOR("dialog face", shot.pixelColor(4, 4), key("WINDOW"), 0);
        // Six pixels in from the left at mid-height lands on the button's flat face, clear of its
        // centred label. Flat fills are compared with 0 as the last argument, drawn ink with 40.
        const QPushButton* push = dialog.push_button();
        EXPECT_COLOR("Push button face",
                     shot.pixelColor(push->mapTo(&dialog, QPoint(6, push->height() / 2))),
                     key("ACCENT"), 0);

        // The progress page after a push: the bar filled in the accent colour.
        QSignalSpy ended(&dialog, &BankStatementPushDialog::push_ended);
        // The answer must be in place before the click, because click() runs the connected
        // handlers before it returns.
        dialogs_->answers = {true};
        dialog.push_button()->click();
        QVERIFY(ended.wait(20000));
        QTest::qWait(200);
        shot = grab(&dialog, u"push_progress"_s + suffix);
        const QProgressBar* bar = dialog.progress_bar();
        // The sample at x = 10 would also pass on a partly filled bar, so this comparison is what
        // proves that the push ran to the end.
        QCOMPARE(bar->value(), bar->maximum());
        EXPECT_COLOR("progress chunk",
                     shot.pixelColor(bar->mapTo(&dialog, QPoint(10, bar->height() / 2))),
                     key("ACCENT"), 0);
        dialog.cancel_button()->click();

        // The picker's pick page, then its create page.
        LedgerPickerOptions picker_options;
        // The picker gets its ledgers from this snapshot of the seeded cache and is given no host
        // or port.
        picker_options.snapshot = cache_->snapshot_ledgers(company);
        picker_options.prompt = u"'Acme Stores' is not in Tally. Pick an existing ledger or "
                                "create a new one."_s;
        picker_options.suggested_name = u"a"_s;
        LedgerPickerDialog picker(picker_options);
        picker.setGeometry(80, 80, 600, 480);
        picker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&picker));
        QTest::qWait(200);
        shot = grab(&picker, u"picker_pick"_s + suffix);
        EXPECT_COLOR("picker face", shot.pixelColor(4, 4), key("WINDOW"), 0);
        const QPushButton* select = picker.select_button();
        EXPECT_COLOR("Select button face",
                     shot.pixelColor(select->mapTo(&picker, QPoint(6, select->height() / 2))),
                     key("ACCENT"), 0);
        const QLabel* prompt = picker.prompt_label();
        // Text has no dependable single pixel to sample, so the label's whole rectangle, moved
        // into picker coordinates, is searched for ink that differs from the window colour.
        const QRect prompt_rect(prompt->mapTo(&picker, QPoint(0, 0)), prompt->size());
        EXPECT_COLOR("prompt text", ink(shot, prompt_rect, key("WINDOW")),
                     picker.palette().color(QPalette::WindowText), 40);

        picker.create_new_button()->click();
        // The window is already exposed, so only time to repaint is needed. The earlier image is a
        // still copy, so the create page needs a fresh grab.
        QTest::qWait(200);
        shot = grab(&picker, u"picker_create"_s + suffix);
        const QPushButton* create = picker.create_button();
        EXPECT_COLOR("Create button face",
                     shot.pixelColor(create->mapTo(&picker, QPoint(6, create->height() / 2))),
                     key("ACCENT"), 0);
        const QLabel* hint = picker.create_hint_label();
        const QRect hint_rect(hint->mapTo(&picker, QPoint(0, 0)), hint->size());
        EXPECT_COLOR("create hint text", ink(shot, hint_rect, key("WINDOW")),
                     picker.palette().color(QPalette::Midlight), 40);
        picker.reject();
    }

private:
    // Members are destroyed in reverse order, so the temporary directory, declared first, is
    // removed only after the cache and storage members that use files in it have been released.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::shared_ptr<TallyCache> cache_;
    std::shared_ptr<StorageManager> storage_;
    FakeTallyServer fake_;
};

int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt picks its platform plugin while this object is constructed, so the environment variable
    // has to be set before it.
    QApplication app(argc, argv);
    PushDialogsXvfbTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_push_dialogs_xvfb.moc"
