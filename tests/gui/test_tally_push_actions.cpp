/*
 * Drives pushes of invoices and bank statements from the file list and from bare push-action
 * objects to a fake Tally server on loopback, then checks what the user sees and what the server
 * received. A typical test writes a file, builds a processing result and a config for it, offers
 * the row, pushes it and waits for push_ended. After that it compares the button, the toasts, the
 * dialogs and the import count. The ledger cache, the set of running invoices and the dialog
 * service are process-wide, so state can pass from one object to another and from one test to the
 * next. The hooks before and after each test renew the server, the cached ledgers and the lists of
 * recorded dialogs.
 */
#include "api/tally/cache.h"
#include "api/tally/client.h"
#include "api/tally/server.h"
#include "api/tally/voucher_id.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/dialogs/bank_statement_push_dialog.h"
#include "gui/dialogs/ledger_picker_dialog.h"
#include "gui/file_list_widget.h"
#include "gui/tally_push_actions.h"
#include "gui_support.h"
#include "tally_gui_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace scrivara;
using namespace scrivara::test_support;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;

namespace {

// The fake server, the cached ledgers and the config all use this one name. The cache files its
// ledgers under the company, so a different spelling in one place would make the look-ups miss.
const QString kCompany = QStringLiteral("Test Company");

// The window a row reaches by name after a rediscovery.
class ProbeWindow final : public QWidget {
    Q_OBJECT
public:
    // Q_INVOKABLE puts the method in the meta-object; without it a call by name would not find it.
    // Host and port are joined by a space, so a call for port 9000 is recorded as the host
    // followed by " 9000".
    Q_INVOKABLE void on_tally_host_rediscovered(const QString& host, int port) {
        calls.append(QStringLiteral("%1 %2").arg(host).arg(port));
    }
    // One entry per call, so comparing with a one-element list also proves that the window was
    // told exactly once.
    QStringList calls;
};

// The push opens its dialog itself and hands no pointer back, so the dialog is looked up among the
// top-level widgets. Hidden ones are skipped, because a closed dialog can still be in that list.
// Null means not open yet, which lets a caller poll.
BankStatementPushDialog* open_push_dialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<BankStatementPushDialog*>(w); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Gives the lower-case hex digest of the whole file, or an empty string if it cannot be opened.
// The tests pass it on to work out the voucher id, so it has to be taken after the file is
// written.
QString sha256_of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(
        QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

} // namespace

// The home directory and the scripted dialogs are made once for the whole run, while the fake
// server is made anew for each test.
class TestTallyPushActions final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        home_ = temporary_home();
        set_toast_timings({60000, 1, 1});
        // From here on message dialogs are answered by the script and recorded in shown, so a
        // question cannot block the run waiting for a person.
        dialogs_ = install_scripted_dialogs();
    }
    void cleanupTestCase() {
        // The dialog service is global, so it is taken out here, while the object that owns the
        // scripted one still exists.
        set_dialog_service(nullptr);
        tally::set_probe_observer(nullptr);
    }
    void init() {
        fake_ = std::make_unique<FakeTallyServer>();
        fake_->set_company(kCompany.toStdString());
        fake_->set_ledgers({{"Acme Supplies", "Sundry Creditors", "", ""},
                            {"HDFC Bank", "Bank Accounts", "", ""},
                            {"Purchase", "Purchase Accounts", "", ""}});
        fake_->start();
        // The cache outlives each fake server, so its ledgers are put back to a known list before
        // every test. The two lists differ on purpose of the data: Cash is only in the cache and
        // Purchase only on the server.
        shared_tally_cache().replace_ledgers(
            kCompany, {{QStringLiteral("Acme Supplies"), QStringLiteral("Sundry Creditors"), {}},
                       {QStringLiteral("HDFC Bank"), QStringLiteral("Bank Accounts"), {}},
                       {QStringLiteral("Cash"), QStringLiteral("Cash-in-Hand"), {}}});
        // A test that checks for no dialogs, or for one given title, must not see those of the
        // test before it, nor use up an answer left over from it.
        dialogs_->shown.clear();
        dialogs_->answers.clear();
        close_toasts();
    }
    void cleanup() {
        // Toasts stay up across tests unless closed, and has_toast could then match a message that
        // an earlier push raised.
        close_toasts();
        fake_.reset();
        tally::_reset_proxy_state();
    }

    // One invoice, two batches: booked once; the second batch asks (No by default) and an
    // automatic push skips it without asking.
    void invoice_pushed_twice_is_booked_once() {
        // The file and the result stay the same for all three lists below, so each list arrives at
        // the same voucher id.
        const QString file = write_file(QStringLiteral("Acme_INV-7.pdf"), "invoice bytes 7");
        const ProcessingResult result = invoice_result(file, "INV-7");
        const QString id = *voucher_id_from_processing_result(&result, sha256_of(file));

        FileListWidget first;
        QVERIFY(push_from_list(first, file, result, false));
        QCOMPARE(first.row(file)->push_button->text, QStringLiteral("Pushed ✓"));
        QVERIFY(first.row(file)->push_button->green);
        // The label alone shows only what the row believes. The server's count and the cached
        // status confirm that the voucher was booked and recorded.
        QCOMPARE(fake_->booked_count(id.toStdString()), 1);
        QCOMPARE(shared_tally_cache().voucher_status(id)->status, VoucherPushState::Completed);
        QVERIFY(dialogs_->shown.empty());

        // A new list has no memory of the first push, so the question it raises must come from the
        // record in the shared cache. No answer is scripted, so the default No applies, and the
        // row still ends as pushed because the voucher is already booked.
        FileListWidget second;
        QVERIFY(push_from_list(second, file, result, false));
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Already pushed — push again?")});
        QCOMPARE(second.row(file)->push_button->text, QStringLiteral("Pushed ✓"));

        // Cleared so that the empty check after the automatic push covers that push alone.
        dialogs_->shown.clear();
        FileListWidget automatic;
        QVERIFY(push_from_list(automatic, file, result, true));
        QVERIFY(dialogs_->shown.empty());
        QCOMPARE(automatic.row(file)->push_button->text, QStringLiteral("Pushed ✓"));
        QVERIFY(!automatic.row(file)->push_button->enabled);

        QCOMPARE(fake_->import_count(id.toStdString()), 1);
        // The count for the id could miss an import sent under another id; the total over all
        // imports would show it.
        QCOMPARE(fake_->request_count(Kind::Import), std::size_t{1});
    }

    // While one push of an id is out, another screen's push of the same invoice is refused.
    void second_push_of_a_running_id_is_refused() {
        const QString file = write_file(QStringLiteral("Acme_INV-8.pdf"), "invoice bytes 8");
        const ProcessingResult result = invoice_result(file, "INV-8");
        const QString id = *voucher_id_from_processing_result(&result, sha256_of(file));
        FakeTallyServer::Reply slow;
        // The held-back reply keeps the first import open long enough for the second push to start
        // and be refused while it runs.
        slow.delay_ms = 1500;
        fake_->set_reply(Kind::Import, slow);

        const auto config = tally_config();
        // Two separate objects with different row keys share nothing of their own. The refusal can
        // therefore only come from the static set of running invoices.
        QWidget window;
        TallyPushActions list(PushScreen::FileList, &window);
        TallyPushActions results(PushScreen::Results, &window);
        QVERIFY(list.offer(file, TallyAction::Invoice, result));
        QVERIFY(results.offer(QStringLiteral("r0"), TallyAction::Invoice, result));
        // The spies are made before the pushes, since a signal emitted earlier would not be
        // counted.
        QSignalSpy list_ended(&list, &TallyPushActions::push_ended);
        QSignalSpy results_ended(&results, &TallyPushActions::push_ended);
        list.push_to_tally({file, file, result, config});
        // The push gets going in the background. Waiting until the id is in the set fixes which of
        // the two pushes is first; without it either one could win.
        QTRY_VERIFY_WITH_TIMEOUT(TallyPushActions::invoices_in_flight().contains(id), 20000);
        QCOMPARE(shared_tally_cache().voucher_status(id)->status, VoucherPushState::InFlight);

        results.push_to_tally({QStringLiteral("r0"), file, result, config});
        QTRY_COMPARE_WITH_TIMEOUT(results_ended.size(), 1, 20000);
        QVERIFY(has_toast(QStringLiteral("Tally Error"), QStringLiteral("already being pushed")));
        // A refused row must return to its offered state, or the user could not try again once the
        // other push has ended.
        QCOMPARE(results.button(QStringLiteral("r0"))->text, QStringLiteral("Push to Tally"));
        QVERIFY(results.button(QStringLiteral("r0"))->enabled);

        // The refusal must not disturb the push that is running: it still completes, takes its id
        // out of the set and is imported once.
        QTRY_COMPARE_WITH_TIMEOUT(list_ended.size(), 1, 20000);
        QCOMPARE(list.button(file)->text, QStringLiteral("Pushed ✓"));
        QVERIFY(!TallyPushActions::invoices_in_flight().contains(id));
        QCOMPARE(fake_->import_count(id.toStdString()), 1);
    }

    // An invoice whose lines and taxes miss its total is refused with the reason before
    // anything is sent or marked in flight, so the corrected invoice can go later.
    void invoice_whose_totals_do_not_add_up_is_refused() {
        const QString file = write_file(QStringLiteral("Acme_INV-10.pdf"), "invoice bytes 10");
        ProcessingResult result = invoice_result(file, "INV-10");
        // The lines add up to 1000 and no tax fields are given, while invoice_result sets a total
        // of 1180. So lines and taxes come to 1000.00 and the gap is 180.00, the figures the toast
        // must quote.
        result.extracted_fields["line_items"] = Json::parse(R"([{"amount": 1000}])");
        const QString id = *voucher_id_from_processing_result(&result, sha256_of(file));
        QWidget window;
        TallyPushActions actions(PushScreen::FileList, &window);
        QVERIFY(actions.offer(file, TallyAction::Invoice, result));
        QSignalSpy ended(&actions, &TallyPushActions::push_ended);
        actions.push_to_tally({file, file, result, tally_config()});
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QVERIFY(has_toast(QStringLiteral("Tally Error"),
                          QStringLiteral("The invoice totals do not add up: the total 1180.00 "
                                         "differs from the lines and taxes (1000.00) by 180.00")));
        QCOMPARE(actions.button(file)->text, QStringLiteral("Push to Tally"));
        QCOMPARE(fake_->request_count(Kind::Import), std::size_t{0});
        QVERIFY(!TallyPushActions::invoices_in_flight().contains(id));
        // No record at all is as good as one in another state. Only an InFlight mark is ruled out,
        // as it would stand in the way of the corrected invoice.
        const auto status = shared_tally_cache().voucher_status(id);
        QVERIFY(!status || status->status != VoucherPushState::InFlight);
    }

    void unreadable_processed_file_refuses_the_push() {
        // The directory "gone" is never created, so the processed file cannot be opened and no
        // hash can be made from it.
        ProcessingResult result =
            invoice_result(home_->filePath(QStringLiteral("gone/Acme_INV-9.pdf")), "INV-9");
        QWidget window;
        TallyPushActions actions(PushScreen::FileList, &window);
        QVERIFY(actions.offer(QStringLiteral("k"), TallyAction::Invoice, result));
        QSignalSpy ended(&actions, &TallyPushActions::push_ended);
        // The listed path differs from new_path on purpose of the check below: the toast has to
        // name new_path, which shows that the processed file is the one being read.
        actions.push_to_tally(
            {QStringLiteral("k"), QStringLiteral("/listed/original.pdf"), result, tally_config()});
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QVERIFY(has_toast(QStringLiteral("Tally Error"), *result.new_path));
        QCOMPARE(actions.button(QStringLiteral("k"))->text, QStringLiteral("Push to Tally"));
        QCOMPARE(fake_->request_count(Kind::Import), std::size_t{0});
    }

    // The configured address is dead; the preflight finds the server on the network, and the
    // batch's shared settings and the window both learn the new address.
    void rediscovered_host_reaches_the_window() {
        const std::string net = random_loopback_network();
        // A second server beside the one from init, on an address of its own that the config does
        // not know.
        FakeTallyServer found;
        found.set_company(kCompany.toStdString());
        found.set_ledgers({{"Acme Supplies", "Sundry Creditors", "", ""}});
        found.start(net + "20", 9000);
        const QString file = write_file(QStringLiteral("Acme_INV-10.pdf"), "invoice bytes 10");
        const ProcessingResult result = invoice_result(file, "INV-10");

        auto config = tally_config();
        config->host = QStringLiteral("http://127.0.0.1");
        // Nothing listens on this port, so the first probe fails and the search has to start.
        config->port = closed_loopback_port();
        ProbeWindow window;
        TallyPushActions actions(PushScreen::Results, &window);
        actions.set_preflight_timeout(1.0);
        // The search starts from address 5 of the same random network on which the server sits at
        // 20, so the server lies within its reach.
        actions.set_scan_local_address(net + "5");
        QVERIFY(actions.offer(QStringLiteral("k"), TallyAction::Invoice, result));
        QSignalSpy ended(&actions, &TallyPushActions::push_ended);
        actions.push_to_tally({QStringLiteral("k"), file, result, config});
        // The limit is longer than in the other tests because the failed probe and the network
        // search come before the push itself.
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 60000);
        const QString host = QStringLiteral("http://") + QString::fromStdString(net + "20");
        QCOMPARE(window.calls, QStringList{host + QStringLiteral(" 9000")});
        // The config is a shared pointer, so the address found during the push shows up in this
        // very object. The host is stored with its scheme, the port apart from it.
        QCOMPARE(config->host, host);
        QCOMPARE(config->port, 9000);
        QVERIFY(has_toast(QStringLiteral("Tally Success")));
        QCOMPARE(actions.button(QStringLiteral("k"))->text, QStringLiteral("Pushed ✓"));
    }

    // auto_push on a bank statement: resolved and pushed without the dialog; a click opens it.
    void bank_statement_pushes_silently_when_automatic() {
        const QString file = write_file(QStringLiteral("HDFC_Statement.pdf"), "statement");
        ProcessingResult result;
        result.file_path = file;
        result.success = true;
        result.document_type = "Bank Statement";
        result.new_path = file;
        // The amounts are signed and the balances run on: 8499.5 + 2000 = 10499.5, and 10499.5 -
        // 250 = 10249.5.
        result.extracted_fields = Json::parse(R"({"bank_name": "HDFC", "transactions": [
            {"date": "2025-04-02", "description": "NEFT ACME SUPPLIES", "amount": -1500.5,
             "balance": 8499.5},
            {"date": "2025-04-03", "description": "CASH DEPOSIT", "amount": 2000,
             "balance": 10499.5},
            {"date": "2025-04-05", "description": "UPI ACME SUPPLIES", "amount": -250,
             "balance": 10249.5}]})");
        auto config = tally_config();
        config->auto_push = true;
        // The key equals the bank_name in the extracted fields. With this entry and the default
        // counterparty ledger the statement can be resolved without asking anyone.
        config->bank_ledgers.insert(QStringLiteral("HDFC"), QStringLiteral("HDFC Bank"));
        config->default_counterparty_ledger = QStringLiteral("Acme Supplies");

        FileListWidget list;
        list.set_tally_config(config);
        list.add_files({file});
        // The spy comes before the status change, because with auto_push on, that change is what
        // starts the push.
        QSignalSpy ended(list.push_actions(), &TallyPushActions::push_ended);
        list.set_file_status(file, file_status::success, QStringLiteral("HDFC_Statement.pdf"), {},
                             result);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 30000);
        QCOMPARE(list.row(file)->push_button->text, QStringLiteral("Pushed 3 ✓"));
        QVERIFY(
            has_toast(QStringLiteral("Tally auto-push"), QStringLiteral("3 voucher(s) pushed")));
        // Each of the three transactions is sent as an import of its own.
        QCOMPARE(fake_->request_count(Kind::Import), std::size_t{3});

        // Both lists hold this same config object, so the switch reaches the first list too; its
        // push has already ended by now. The same status change now only offers the button.
        config->auto_push = false;
        FileListWidget manual;
        manual.set_tally_config(config);
        manual.add_files({file});
        manual.set_file_status(file, file_status::success, QStringLiteral("HDFC_Statement.pdf"), {},
                               result);
        QCOMPARE(manual.row(file)->push_button->text, QStringLiteral("Push 3 txns to Tally"));
        QSignalSpy manual_ended(manual.push_actions(), &TallyPushActions::push_ended);
        manual._push(file);
        // A click opens the push dialog; closing it without a push offers the button again.
        BankStatementPushDialog* dialog = nullptr;
        // The assignment inside the condition is repeated at every poll, so the pointer is set as
        // soon as the dialog is visible and can be used below.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = open_push_dialog()) != nullptr, 30000);
        QCOMPARE(manual.row(file)->push_button->text, QStringLiteral("Pushing…"));
        // The dialog goes on resolving ledgers after it has opened, so it is closed only once that
        // work is done.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->is_resolving(), 30000);
        dialog->reject();
        QTRY_COMPARE_WITH_TIMEOUT(manual_ended.size(), 1, 30000);
        QCOMPARE(manual.row(file)->push_button->text, QStringLiteral("Push to Tally"));
        QVERIFY(manual.row(file)->push_button->enabled);
        // Still the three imports of the automatic push: opening and closing the dialog sent
        // nothing.
        QCOMPARE(fake_->request_count(Kind::Import), std::size_t{3});
    }

    // A vendor Tally lacks: an automatic push only warns; a click opens the picker, and
    // cancelling it offers the button again without a word.
    void missing_vendor_warns_then_opens_the_picker() {
        const QString file = write_file(QStringLiteral("New_Vendor.pdf"), "new vendor");
        ProcessingResult result = invoice_result(file, "NV-1");
        // This name is neither in the cached ledgers nor on the fake server, so the vendor cannot
        // be matched.
        result.extracted_fields["vendor_name"] = "Brand New Vendor";
        QStringList prompts;
        // The runner takes the place of showing the picker: it collects the text of its labels and
        // answers as if the user had cancelled.
        set_ledger_picker_runner([&prompts](LedgerPickerDialog& picker) {
            for (const QLabel* label : picker.findChildren<QLabel*>())
                prompts << label->text();
            return int(QDialog::Rejected);
        });
        FileListWidget list;
        QVERIFY(push_from_list(list, file, result, true));
        QVERIFY(has_toast(QStringLiteral("Tally — vendor ledger missing"),
                          QStringLiteral("'Brand New Vendor' is not in Tally. Click 'Push to "
                                         "Tally' to pick or create one.")));
        // The runner fills this list whenever it is called, so an empty list proves that the
        // automatic push did not open the picker.
        QVERIFY(prompts.isEmpty());
        QCOMPARE(list.row(file)->push_button->text, QStringLiteral("Push to Tally"));

        QSignalSpy ended(list.push_actions(), &TallyPushActions::push_ended);
        list._push(file);
        QVERIFY(ended.wait(20000));
        // The runner is global and holds a reference to the local list of prompts, so it is
        // removed before that list goes out of scope.
        set_ledger_picker_runner(nullptr);
        QVERIFY(
            prompts.join(u'\n').contains(QStringLiteral("'Brand New Vendor' is not in Tally.")));
        QCOMPARE(list.row(file)->push_button->text, QStringLiteral("Push to Tally"));
        QCOMPARE(fake_->request_count(Kind::Import), std::size_t{0});
    }

    // A row removed while its push runs: the worker ends on its own, the voucher is still
    // recorded, and its answer reaches nobody. The results screen's check then sees it booked.
    void a_row_removed_mid_push_still_records_its_voucher() {
        const QString file = write_file(QStringLiteral("Acme_INV-11.pdf"), "invoice bytes 11");
        const ProcessingResult result = invoice_result(file, "INV-11");
        const QString id = *voucher_id_from_processing_result(&result, sha256_of(file));
        FakeTallyServer::Reply slow;
        // Long enough for the row and its list to go away while the import is still waiting for
        // its reply.
        slow.delay_ms = 800;
        fake_->set_reply(Kind::Import, slow);
        {
            FileListWidget list;
            list.set_tally_config(tally_config());
            list.add_files({file});
            list.set_file_status(file, file_status::success, QStringLiteral("x.pdf"), {}, result);
            list._push(file);
            QTRY_VERIFY_WITH_TIMEOUT(TallyPushActions::invoices_in_flight().contains(id), 20000);
            // The row goes first and the whole list follows at the end of the block, both while
            // the worker is still running.
            list.clear_files();
        }
        // No object is left to emit push_ended, so the static set is the way to see that the
        // worker has finished.
        QTRY_VERIFY_WITH_TIMEOUT(!TallyPushActions::invoices_in_flight().contains(id), 20000);
        QCOMPARE(shared_tally_cache().voucher_status(id)->status, VoucherPushState::Completed);

        QWidget window;
        TallyPushActions results(PushScreen::Results, &window);
        // Empty means no answer yet, which a plain bool could not tell apart from the answer "not
        // pushed".
        std::optional<bool> pushed;
        results.check_invoice_pushed({QStringLiteral("r"), file, result, tally_config()},
                                     [&pushed](bool answer) { pushed = answer; });
        QTRY_VERIFY_WITH_TIMEOUT(pushed.has_value(), 20000);
        QVERIFY(*pushed);
    }

    // The window's company look-up answers on the GUI thread, and not at all once its
    // context has gone.
    void active_company_is_looked_up_off_the_gui_thread() {
        QObject context;
        std::optional<QString> company;
        bool called = false;
        tally_hooks().fetch_active_company(QString::fromStdString(fake_->host()), fake_->port(),
                                           &context, [&](const std::optional<QString>& answer) {
                                               // Set before the comparison, because a failing
                                               // QCOMPARE returns from the lambda at once and the
                                               // wait below would then run to its limit.
                                               called = true;
                                               company = answer;
                                               QCOMPARE(QThread::currentThread(), qApp->thread());
                                           });
        QTRY_VERIFY_WITH_TIMEOUT(called, 20000);
        QCOMPARE(company, std::optional<QString>(kCompany));

        bool late = false;
        {
            // The context dies at the end of the block, before the test returns to its event loop,
            // so the answer comes too late to be delivered.
            QObject gone;
            tally_hooks().fetch_active_company(QString::fromStdString(fake_->host()), fake_->port(),
                                               &gone, [&](const auto&) { late = true; });
        }
        // The wait runs the event loop, so an answer that was still on its way would be delivered
        // here and set the flag.
        QTest::qWait(300);
        QVERIFY(!late);
    }

    // The painted button of a listed row takes the click; its label follows the push.
    void a_click_on_the_painted_button_starts_the_push() {
        const QString file = write_file(QStringLiteral("Click.pdf"), "click");
        const ProcessingResult result = invoice_result(file, "C-1");
        auto config = tally_config();
        // With no host the push ends in a known error without needing the server. The toast is
        // then the proof that the click arrived.
        config->host.clear();
        FileListWidget list;
        list.resize(700, 300);
        list.set_tally_config(config);
        list.add_files({file});
        list.set_file_status(file, file_status::success, QStringLiteral("Click.pdf"), {}, result);
        list.show();
        // The row's rectangle is only dependable once the window is laid out and on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QCOMPARE(list.row(file)->push_button->text, QStringLiteral("Push to Tally"));
        QCOMPARE(list.row(file)->push_button->width, 140);
        const QRect row = list.view()->visualRect(list.model()->index(0));
        // The button is painted by the delegate and is no widget of its own, so its place is
        // worked out from the row's rectangle. Both are in viewport coordinates, which is why the
        // click goes to the viewport.
        const QRect button = FileRowDelegate::push_rect(row, *list.row(file));
        QVERIFY(!button.isEmpty() && row.contains(button));
        QSignalSpy ended(list.push_actions(), &TallyPushActions::push_ended);
        QTest::mouseClick(list.view()->viewport(), Qt::LeftButton, {}, button.center());
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QVERIFY(has_toast(QStringLiteral("Tally Error"),
                          QStringLiteral("Tally host or port missing. Configure in Settings.")));
    }

    // Answers that need no server: no vendor, no transactions, no address.
    void refusals_before_sending_data() {
        // Each row trips one check and is otherwise acceptable. The order without a host, for
        // example, has a proper vendor, so the missing address is the reason it is refused.
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<bool>("with_host");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("blank vendor") << "Sales Invoice"
                                      << R"({"vendor_name": "   "})" << true << "Tally Error"
                                      << "No valid vendor name found for sync.";
        QTest::newRow("statement without lines")
            << "Bank Account Statement"
            << R"({"transactions": []})" << true << "No transactions"
            << "This bank statement has no extracted transactions to push.";
        QTest::newRow("no host") << "Purchase Order"
                                 << R"({"vendor_name": "Acme"})" << false << "Tally Error"
                                 << "Tally host or port missing. Configure in Settings.";
    }
    void refusals_before_sending() {
        QFETCH(QString, type);
        QFETCH(QString, fields);
        QFETCH(bool, with_host);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const QString file = write_file(QStringLiteral("doc.pdf"), "doc");
        ProcessingResult result = invoice_result(file, "X-1");
        result.document_type = type.toStdString();
        // Replaces all the fields that invoice_result filled in, so the row's own fields are the
        // only ones left.
        result.extracted_fields = Json::parse(fields.toStdString());
        auto config = tally_config();
        if (!with_host)
            config->host.clear();
        QWidget window;
        TallyPushActions actions(PushScreen::FileList, &window);
        // These inputs must still be offered an action: the refusal belongs to the push, where the
        // user gets to read the reason.
        const TallyDecision decision =
            decide_tally_action(file_status::success, QStringLiteral("doc.pdf"), result, *config);
        QVERIFY(decision.action != TallyAction::None);
        QVERIFY(actions.offer(QStringLiteral("k"), decision.action, result));
        QSignalSpy ended(&actions, &TallyPushActions::push_ended);
        actions.push({QStringLiteral("k"), file, result, config}, false);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QVERIFY2(has_toast(title, text), qPrintable(title + QStringLiteral(": ") + text));
        QCOMPARE(actions.button(QStringLiteral("k"))->text, QStringLiteral("Push to Tally"));
        QCOMPARE(fake_->request_count(Kind::Import), std::size_t{0});
    }

private:
    // Rewrites an existing file of that name. The path is returned even if the file could not be
    // opened.
    QString write_file(const QString& name, const QByteArray& bytes) {
        const QString path = home_->filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        return path;
    }

    // A successful purchase invoice that the tests change where they need to. It has a total but
    // no line items or taxes, and file_path and new_path are the same.
    static ProcessingResult invoice_result(const QString& path, const char* number) {
        ProcessingResult result;
        result.file_path = path;
        result.success = true;
        result.document_type = "Purchase Invoice";
        result.new_path = path;
        result.extracted_fields = Json::object();
        result.extracted_fields["invoice_number"] = number;
        result.extracted_fields["vendor_name"] = "Acme Supplies";
        result.extracted_fields["invoice_date"] = "2025-04-02";
        result.extracted_fields["total_amount"] = 1180.0;
        return result;
    }

    // Reads the address of the running fake server, so it can only be called after init. Every
    // call makes a new config, so a test can change its own without touching another's.
    SharedTallyConfig tally_config() const {
        auto config = std::make_shared<TallyConfig>();
        config->enabled = true;
        config->host = QString::fromStdString(fake_->host());
        config->port = fake_->port();
        config->company_name = kCompany;
        return config;
    }

    // A batch's row turning "success" and, unless automatic, its button clicked.
    bool push_from_list(FileListWidget& list, const QString& file, const ProcessingResult& result,
                        bool automatic) {
        // Returns false if the row gets no button or if no push ends in time. With automatic set,
        // the status change below starts the push and _push is left out.
        auto config = tally_config();
        config->auto_push = automatic;
        list.set_tally_config(config);
        list.add_files({file});
        QSignalSpy ended(list.push_actions(), &TallyPushActions::push_ended);
        list.set_file_status(file, file_status::success, QFileInfo(file).fileName(), {}, result);
        if (!list.row(file)->push_button)
            return false;
        if (!automatic)
            list._push(file);
        // wait() only notices a signal that arrives while it waits. A push that had already ended
        // before it is accepted through the spy's count, after the full 20 seconds.
        return ended.wait(20000) || ended.size() == 1;
    }

    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<FakeTallyServer> fake_;
};

// The widgets need a full QApplication, which this macro creates. The moc file is included because
// the Q_OBJECT classes are defined in this source file.
QTEST_MAIN(TestTallyPushActions)
#include "test_tally_push_actions.moc"
