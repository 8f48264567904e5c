// The password prompt offscreen: decryption of each protected format on a worker, wrong
// passwords and retries, "Apply to all", skipped rows, cancelling; and the window's start
// with a protected file, against the fake cloud service.

#include "api/backend_client.h"
#include "api/keychain.h"
#include "core/config_manager.h"
#include "core/storage_manager.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/support.h"
#include "gui/dialogs/password_prompt_dialog.h"
#include "gui/drop_area.h"
#include "gui/file_list_widget.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"
#include "gui/option_card.h"
#include "gui/process_page.h"
#include "gui/results_screen.h"
#include "gui/review_dialog.h"
#include "gui/theme_manager.h"
#include "gui/toast.h"
#include "gui/window_config.h"
#include "utils/decryption.h"
#include "utils/encryption.h"
#include "utils/logging_config.h"
#include "utils/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

using namespace scrivara;
using namespace scrivara::fakes;
using namespace scrivara::test_support;

namespace {

// The fixture files were encrypted with these passwords, so a change here has to go together with
// new fixtures. kWrong must open none of them, since the retry tests rely on it being refused. The
// texts are also distinctive on purpose of the log test, which searches the whole log for three of
// them and must not hit one by chance.
const QString kOfficePassword = QStringLiteral("Scrivara-fixture-1");
const QString kPdfUser = QStringLiteral("Scrivara-user-1");
const QString kPdfOwner = QStringLiteral("Scrivara-owner-1");
const QString kWrong = QStringLiteral("Not-the-password-7");
// Given both to the fake service as the key it expects and to the BackendClient that calls it, so
// the two sides agree only while they share this constant.
const std::string kKey = "scrv_sk_unlock_key_0001";

// The variable is read on each call. When it is unset the prefix is an empty string and the path
// starts at the root, so the QFile::copy() of the calling test fails at its QVERIFY.
QString fixture(const QString& relative) {
    return qEnvironmentVariable("SCRIVARA_FIXTURES_DIR") + u'/' + relative;
}

// lstat() looks at the path itself and does not follow a link. The mask drops the file type and
// keeps the permission bits: a regular file with st_mode 0100600 gives 0600. The -1 for a failed
// call cannot equal a real mode, so a comparison with 0600 or 0700 fails for an absent path too.
int mode_of(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Hidden names are included so that a leftover dot file also breaks an "is empty" check. Sorting
// by name makes the list comparable whatever order the file system returns. A directory that does
// not exist gives an empty list as well.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Returned as lower-case hex, the form in which it is compared with the hash the fake service
// records for an upload.
QByteArray sha256_of(const QString& path) {
    return QCryptographicHash::hash(read_file(path), QCryptographicHash::Sha256).toHex();
}

// Clicks "Unlock & Continue" and waits until the click has been worked through.
bool unlock(PasswordPromptDialog& dialog) {
    // The spy is connected before the click because the signal may already be emitted inside
    // click(). wait() notices only emissions that come after it has started, so the spy's own list
    // is looked at first. The result is false if nothing arrives within 30 seconds.
    QSignalSpy handled(&dialog, &PasswordPromptDialog::unlock_handled);
    dialog.unlock_button()->click();
    return !handled.isEmpty() || handled.wait(30000);
}

// Titles are found through the label's object name; a toast without such a label adds nothing to
// the list.
QStringList toast_titles() {
    QStringList titles;
    for (Toast* toast : active_toasts()) {
        if (auto* title = toast->findChild<QLabel*>(QStringLiteral("toastTitle")))
            titles << title->text();
    }
    return titles;
}

} // namespace

// Each test works in its own temporary home: init() renews the four members before every test
// function and every data row, and cleanup() takes down the process-wide state again. The first
// tests drive the dialog alone; the window tests run the same dialog from inside
// start_processing() through a scripted modal handler.
class PasswordPromptTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first init(), so every window built later already finds the in-memory
    // credential store in place.
    void initTestCase() {
        set_toast_timings({60000, 10, 10});
        set_credential_store_for_tests(std::make_shared<InMemoryCredentialStore>());
    }

    // A failed check here keeps the test function from running at all. The order matters because
    // tmp_ and docs_ are derived from paths that belong to the new home.
    void init() {
        // The new home exists before the assignment destroys the previous QTemporaryDir, which
        // then deletes its directory with all that the last test left in it.
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
        tmp_ = app_data_dir() + QStringLiteral("/tmp");
        prepare_private_tmp_dir(tmp_);
        docs_ = home_->path() + QStringLiteral("/docs");
        QVERIFY(QDir().mkpath(docs_));
    }

    // Also runs after a test that returned early at a failed check, so leftover toasts and the
    // scripted dialogs do not carry over into the next test.
    void cleanup() {
        for (Toast* toast : active_toasts())
            delete toast;
        set_dialog_service(nullptr);
    }

    void layout_texts_and_show_toggle() {
        // Neither path exists on disk. The dialog is built from the paths alone, and the number in
        // its title is the length of this list: two paths give "(2)".
        const QStringList files{docs_ + QStringLiteral("/a.pdf"), docs_ + QStringLiteral("/b.doc")};
        PasswordPromptDialog dialog(files, tmp_);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Unlock Protected Files (2)"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.minimumSize(), QSize(720, 420));
        QCOMPARE(dialog.common_field()->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog.common_field()->placeholderText(),
                 QStringLiteral("Optional — fills empty rows below"));
        QCOMPARE(dialog.apply_button()->text(), QStringLiteral("Apply to all"));
        QTableWidget* table = dialog.table();
        QCOMPARE(table->columnCount(), 3);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("File"));
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Password"));
        QCOMPARE(table->horizontalHeaderItem(2)->text(), QStringLiteral("Status"));
        QVERIFY(!table->verticalHeader()->isVisible());
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(2), QHeaderView::ResizeToContents);
        QCOMPARE(table->item(1, 0)->text(), QStringLiteral("b.doc"));
        // The cell shows only the file name, while the full path is kept in the item's user data
        // and tooltip, so two files of the same name in different folders can still be told apart.
        QCOMPARE(table->item(1, 0)->data(Qt::UserRole).toString(), files[1]);
        QVERIFY(table->item(1, 0)->toolTip().contains(files[1]));
        QVERIFY(!(table->item(1, 0)->flags() & Qt::ItemIsEditable));
        QVERIFY(!(table->item(1, 2)->flags() & Qt::ItemIsEditable));
        QCOMPARE(dialog.status_text(0), QStringLiteral("Pending"));
        QVERIFY(!table->item(0, 2)->font().bold());

        QLineEdit* field = dialog.password_field(0);
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QCOMPARE(field->placeholderText(), QStringLiteral("Leave empty to skip"));
        QPushButton* show = dialog.show_button(0);
        QCOMPARE(show->width(), 56);
        const auto* cell = qobject_cast<QHBoxLayout*>(table->cellWidget(0, 1)->layout());
        QVERIFY(cell);
        QCOMPARE(cell->contentsMargins(), QMargins(6, 2, 6, 2));
        QCOMPARE(cell->spacing(), 6);
        show->click();
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
        QCOMPARE(show->text(), QStringLiteral("Hide"));
        show->click();
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QCOMPARE(show->text(), QStringLiteral("Show"));
        // Toggling row 0 must not unmask row 1; every row has its own echo mode.
        QCOMPARE(dialog.password_field(1)->echoMode(), QLineEdit::Password);

        QCOMPARE(dialog.status_line()->objectName(), QStringLiteral("mutedLabel"));
        QVERIFY(dialog.status_line()->text().isEmpty());
        // The status line shows file names while unlocking. As plain text, a name such as
        // "<b>x</b>.pdf" appears literally instead of being rendered as markup.
        QCOMPARE(dialog.status_line()->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.cancel_button()->text(), QStringLiteral("Cancel"));
        // In a Qt button text a single ampersand marks a mnemonic and a visible one is written
        // twice, so the check goes through shown_text() and not the raw text.
        QCOMPARE(shown_text(dialog.unlock_button()->text()), QStringLiteral("Unlock & Continue"));
        QCOMPARE(dialog.unlock_button()->objectName(), QStringLiteral("primaryBtn"));
        QVERIFY(dialog.unlock_button()->isDefault());
    }

    // Per format: a wrong password, then a retry with the right one.
    void wrong_then_right_password_data() {
        // QFETCH in the test looks the columns up by these names and types, so both places have to
        // change together. "file" is relative to the fixtures directory.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        QTest::newRow("PDF, user password") << "pdf/user_aes256.pdf" << kPdfUser;
        QTest::newRow("PDF, RC4, user password") << "pdf/user_rc4.pdf" << kPdfUser;
        // A PDF with only an owner password has an empty user password, so many viewers open it
        // without asking. This row shows that the prompt still refuses a wrong password for it and
        // accepts the owner password.
        QTest::newRow("PDF with only an owner password") << "pdf/owner_only.pdf" << kPdfOwner;
        QTest::newRow("docx, Agile") << "office/agile.docx" << kOfficePassword;
        QTest::newRow("docx, Standard") << "office/standard.docx" << kOfficePassword;
        QTest::newRow("doc, RC4") << "office/rc4.doc" << kOfficePassword;
        QTest::newRow("doc, RC4 CryptoAPI") << "office/rc4_cryptoapi.doc" << kOfficePassword;
    }

    void wrong_then_right_password() {
        QFETCH(QString, file);
        QFETCH(QString, password);
        const QString name = QFileInfo(file).fileName();
        const QString source = docs_ + u'/' + name;
        QVERIFY(QFile::copy(fixture(file), source));
        // Kept for the comparison at the end: unlocking writes a separate copy and must leave the
        // source bytes as they were.
        const QByteArray original = read_file(source);

        PasswordPromptDialog dialog({source}, tmp_);
        dialog.show();
        QLineEdit* field = dialog.password_field(0);
        field->setText(kWrong);
        QVERIFY(unlock(dialog));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.row_state(0), PasswordPromptDialog::RowState::Wrong);
        QCOMPARE(dialog.status_text(0), QStringLiteral("Wrong password"));
        // The same item pointer is read again after the second try, so the dialog has to update
        // this item in place; replacing it in the table would leave the pointer dangling.
        const QTableWidgetItem* status = dialog.table()->item(0, 2);
        QVERIFY(status->font().bold());
        QCOMPARE(status->foreground().color(), ThemeManager::qcolor(QStringLiteral("ERROR")));
        QVERIFY(field->text().isEmpty());
        QVERIFY(field->isEnabled());
        QVERIFY(!field->isReadOnly());
        // focusWidget() reports the widget that holds the focus within the dialog even when its
        // window is not the active one, which suits an offscreen run. Focus goes back to the
        // emptied field so the password can be typed again straight away.
        QCOMPARE(dialog.focusWidget(), field);
        QCOMPARE(dialog.status_line()->text(),
                 QStringLiteral("Some passwords were incorrect. Fix them and click 'Unlock & "
                                "Continue' again — already-unlocked files won't be retried."));
        // A refused password leaves nothing behind, not even a hidden partial file.
        QVERIFY(entries(tmp_).isEmpty());

        field->setText(password);
        dialog.show_button(0)->click(); // shown while typing; masked again once unlocked
        // The count is read as soon as unlock() returns, so the dialog must have been accepted by
        // the time unlock_handled has been dealt with.
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QVERIFY(unlock(dialog));
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.status_text(0), QStringLiteral("Unlocked ✓"));
        QVERIFY(status->font().bold());
        QCOMPARE(status->foreground().color(), ThemeManager::qcolor(QStringLiteral("SUCCESS")));
        QVERIFY(!field->isEnabled());
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog.show_button(0)->text(), QStringLiteral("Show"));
        // One attempt for the wrong password and one for the right one; the counter runs on over
        // both clicks.
        QCOMPARE(dialog.attempts(), 2);

        const UnlockResult result = dialog.get_results();
        const QString copy = tmp_ + QStringLiteral("/decrypted_") + name;
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE(result.decrypted, (QList<QPair<QString, QString>>{{source, copy}}));
        QVERIFY(result.skipped.isEmpty());
        QCOMPARE(entries(tmp_), QStringList{QStringLiteral("decrypted_") + name});
        QCOMPARE(mode_of(copy), 0600);
        QVERIFY(!is_file_encrypted(copy));
        QCOMPARE(read_file(source), original);
        // A docx is encrypted as one whole package, so decrypting it has to give back the plain
        // fixture byte for byte. The other formats are checked by their opening bytes and by
        // is_file_encrypted() above.
        if (name.endsWith(u".docx"))
            QCOMPARE(read_file(copy), read_file(fixture(QStringLiteral("office/plain.docx"))));
        else if (name.endsWith(u".pdf"))
            QVERIFY(read_file(copy).startsWith("%PDF-"));
        else
            QVERIFY(read_file(copy).startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"));
    }

    // The click returns at once: the file is decrypted on a worker while the dialog runs.
    void decryption_runs_off_the_gui_thread() {
        const QString source = docs_ + QStringLiteral("/agile.docx");
        QVERIFY(QFile::copy(fixture(QStringLiteral("office/agile.docx")), source));
        PasswordPromptDialog dialog({source}, tmp_);
        dialog.show();
        dialog.password_field(0)->setText(kOfficePassword);
        // The helper unlock() is not used here because it would return only once the work is done,
        // and this test needs to look at the dialog in between.
        QSignalSpy handled(&dialog, &PasswordPromptDialog::unlock_handled);
        dialog.unlock_button()->click();
        // From the click to handled.wait() the test does not return to the event loop, so these
        // checks see the dialog exactly as click() left it. Had the file been decrypted inside the
        // click, the row would no longer be Pending.
        QVERIFY(dialog.is_busy());
        QCOMPARE(dialog.row_state(0), PasswordPromptDialog::RowState::Pending);
        QCOMPARE(dialog.status_line()->text(), QStringLiteral("Unlocking agile.docx (1 of 1)…"));
        QVERIFY(!dialog.unlock_button()->isEnabled());
        QVERIFY(!dialog.apply_button()->isEnabled());
        QVERIFY(dialog.password_field(0)->isReadOnly());
        // Cancel stays usable during the work, so the user is not held by a slow decryption.
        QVERIFY(dialog.cancel_button()->isEnabled());
        dialog.unlock_button()->click(); // ignored while busy
        QVERIFY(handled.wait(30000));
        // click() on a disabled button does nothing, so the second click adds neither a signal nor
        // an attempt.
        QCOMPARE(handled.count(), 1);
        QCOMPARE(dialog.attempts(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void empty_rows_skip_every_file() {
        // The files are not created. The test passes because an empty row is decided without
        // opening its file, which the zero attempts below confirm.
        const QStringList files{docs_ + QStringLiteral("/one.pdf"),
                                docs_ + QStringLiteral("/two.doc")};
        PasswordPromptDialog dialog(files, tmp_);
        dialog.show();
        QVERIFY(unlock(dialog));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.attempts(), 0);
        const UnlockResult result = dialog.get_results();
        QVERIFY(result.decrypted.isEmpty());
        QCOMPARE(result.skipped, files);
        QCOMPARE(dialog.status_text(1), QStringLiteral("Skipped"));
        const QTableWidgetItem* status = dialog.table()->item(1, 2);
        QVERIFY(!status->font().bold());
        QCOMPARE(status->foreground().color(),
                 ThemeManager::qcolor(QStringLiteral("TEXT_SECONDARY")));
        // Skipping is final: the field is locked, so a later round cannot take a password for this
        // row.
        QVERIFY(!dialog.password_field(1)->isEnabled());
        QVERIFY(entries(tmp_).isEmpty());
    }

    void apply_to_all_fills_every_empty_row() {
        QStringList files;
        for (const char* f : {"agile.docx", "standard.docx", "rc4_cryptoapi.doc"}) {
            files << docs_ + u'/' + QLatin1String(f);
            QVERIFY(
                QFile::copy(fixture(QStringLiteral("office/") + QLatin1String(f)), files.last()));
        }
        PasswordPromptDialog dialog(files, tmp_);
        dialog.show();
        dialog._apply_to_all(); // an empty common field fills nothing
        for (int i = 0; i < 3; ++i)
            QVERIFY(dialog.password_field(i)->text().isEmpty());
        dialog.common_field()->setText(kOfficePassword);
        dialog.apply_button()->click();
        for (int i = 0; i < 3; ++i)
            QCOMPARE(dialog.password_field(i)->text(), kOfficePassword);
        QVERIFY(unlock(dialog));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const UnlockResult result = dialog.get_results();
        QCOMPARE(result.decrypted.size(), 3);
        // Results come in row order, and each copy is named after its own source: "agile.docx"
        // gives "decrypted_agile.docx".
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(result.decrypted[i].first, files[i]);
            QCOMPARE(result.decrypted[i].second,
                     tmp_ + QStringLiteral("/decrypted_") + QFileInfo(files[i]).fileName());
        }
    }

    // One right, one wrong, one empty; the retry decrypts only the wrong one again, and
    // "Apply to all" refills only its cleared field.
    void retry_leaves_decided_rows_alone() {
        QStringList files;
        for (const char* f : {"office/agile.docx", "office/rc4.doc", "pdf/user_aes256.pdf"}) {
            files << docs_ + u'/' + QFileInfo(QLatin1String(f)).fileName();
            QVERIFY(QFile::copy(fixture(QLatin1String(f)), files.last()));
        }
        PasswordPromptDialog dialog(files, tmp_);
        dialog.show();
        dialog.password_field(0)->setText(kOfficePassword);
        dialog.password_field(1)->setText(kWrong);
        QVERIFY(unlock(dialog));
        // One Wrong row is enough to keep the dialog open, even though the other two are already
        // decided.
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.row_state(0), PasswordPromptDialog::RowState::Unlocked);
        QCOMPARE(dialog.row_state(1), PasswordPromptDialog::RowState::Wrong);
        QCOMPARE(dialog.row_state(2), PasswordPromptDialog::RowState::Skipped);
        // Rows 0 and 1 had a password and were tried, which makes 2; the empty row 2 was skipped
        // without an attempt. The second round tries row 1 alone, so the count ends at 3.
        QCOMPARE(dialog.attempts(), 2);
        QCOMPARE(entries(tmp_), QStringList{QStringLiteral("decrypted_agile.docx")});

        dialog.common_field()->setText(kOfficePassword);
        dialog.apply_button()->click();
        QCOMPARE(dialog.password_field(0)->text(), kOfficePassword); // unlocked: kept as it was
        QCOMPARE(dialog.password_field(1)->text(), kOfficePassword);
        QVERIFY(dialog.password_field(2)->text().isEmpty()); // skipped for good
        QVERIFY(unlock(dialog));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.attempts(), 3);
        // The result gathers both rounds: the first copy was made by the first click, the second
        // by the retry, and the skipped row is carried along.
        const UnlockResult result = dialog.get_results();
        QCOMPARE(result.decrypted, (QList<QPair<QString, QString>>{
                                       {files[0], tmp_ + QStringLiteral("/decrypted_agile.docx")},
                                       {files[1], tmp_ + QStringLiteral("/decrypted_rc4.doc")}}));
        QCOMPARE(result.skipped, QStringList{files[2]});
    }

    void same_names_get_distinct_copies() {
        QStringList files;
        for (const char* folder : {"/march", "/april"}) {
            files << docs_ + QLatin1String(folder) + QStringLiteral("/invoice.pdf");
            // The folders march and april have not been made yet and QFile::copy() does not create
            // parent folders, so the fixture goes through write_file() instead.
            QVERIFY(
                write_file(files.last(), read_file(fixture(QStringLiteral("pdf/user_rc4.pdf")))));
        }
        PasswordPromptDialog dialog(files, tmp_);
        dialog.show();
        dialog.common_field()->setText(kPdfUser);
        dialog._apply_to_all();
        QVERIFY(unlock(dialog));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const UnlockResult result = dialog.get_results();
        QCOMPARE(result.decrypted.size(), 2);
        QCOMPARE(result.decrypted[0].second, tmp_ + QStringLiteral("/decrypted_invoice.pdf"));
        // The number goes before the extension, so the second copy is still a ".pdf" file and does
        // not overwrite the first.
        QCOMPARE(result.decrypted[1].second, tmp_ + QStringLiteral("/decrypted_invoice_2.pdf"));
        QCOMPARE(entries(tmp_), (QStringList{QStringLiteral("decrypted_invoice.pdf"),
                                             QStringLiteral("decrypted_invoice_2.pdf")}));
    }

    // Cancel after one copy: that copy stays. Cancel during a decryption: its copy is removed
    // when the worker ends, and no partial file is left.
    void cancel_rejects_and_keeps_earlier_copies() {
        QStringList files;
        for (const char* f : {"rc4.doc", "agile.docx"}) {
            files << docs_ + u'/' + QLatin1String(f);
            QVERIFY(
                QFile::copy(fixture(QStringLiteral("office/") + QLatin1String(f)), files.last()));
        }
        {
            PasswordPromptDialog dialog(files, tmp_);
            dialog.show();
            dialog.password_field(0)->setText(kOfficePassword);
            // The wrong password in the second row keeps the dialog open after the first copy has
            // been written; with two right ones it would be accepted and there would be nothing to
            // cancel.
            dialog.password_field(1)->setText(kWrong);
            QVERIFY(unlock(dialog));
            QSignalSpy rejected(&dialog, &QDialog::rejected);
            dialog.cancel_button()->click();
            QCOMPARE(rejected.count(), 1);
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            // The dialog does not remove finished copies itself. When the window runs the prompt,
            // the copy is gone after a cancel, as window_cancelled_prompt_leaves_no_copy() shows.
            QCOMPARE(entries(tmp_), QStringList{QStringLiteral("decrypted_rc4.doc")});
        }
        // The folder has to be empty again, otherwise the last check of this test would see the
        // copy from the first part.
        QVERIFY(QFile::remove(tmp_ + QStringLiteral("/decrypted_rc4.doc")));
        {
            PasswordPromptDialog dialog({files[1]}, tmp_);
            dialog.show();
            dialog.password_field(0)->setText(kOfficePassword);
            dialog.unlock_button()->click();
            QVERIFY(dialog.is_busy());
            // Rejecting in the middle of the work must not wait for the worker: the dialog stops
            // being busy at once and is destroyed at the end of this block, possibly while the
            // worker is still running.
            dialog.reject();
            QVERIFY(!dialog.is_busy());
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
        }
        // The worker ends on its own after the dialog has gone.
        QTest::qWait(1500);
        QVERIFY(entries(tmp_).isEmpty());
    }

    void passwords_reach_no_log() {
        // DEBUG is the most talkative of the usual levels, so the search below covers as much
        // output as possible. The log file lies in this test's own data directory.
        setup_logging(QStringLiteral("DEBUG"));
        QStringList files;
        for (const char* f : {"office/standard.docx", "office/xor.doc", "pdf/user_aes256.pdf"}) {
            files << docs_ + u'/' + QFileInfo(QLatin1String(f)).fileName();
            QVERIFY(QFile::copy(fixture(QLatin1String(f)), files.last()));
        }
        PasswordPromptDialog dialog(files, tmp_);
        dialog.show();
        dialog.password_field(0)->setText(kWrong);
        dialog.password_field(1)->setText(kOfficePassword); // XOR obfuscation: never opens
        dialog.password_field(2)->setText(kPdfUser);
        QVERIFY(unlock(dialog));
        QCOMPARE(dialog.status_text(1), QStringLiteral("Wrong password"));
        dialog.password_field(0)->setText(kOfficePassword);
        // This file opens with no password, so its row is emptied to be counted as skipped. Left
        // with a password it would turn Wrong again and the dialog would not be accepted.
        dialog.password_field(1)->clear();
        QVERIFY(unlock(dialog));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Logging is shut down before the file is read, so that the lines written so far are
        // complete in it.
        shutdown_logging();
        const QByteArray log = read_file(app_data_dir() + QStringLiteral("/logs.log"));
        // This also proves that the log has content; on an empty log the searches for the
        // passwords would pass without showing anything.
        QVERIFY(log.contains("xor.doc")); // the XOR failure was logged, without the password
        for (const QString& secret : {kWrong, kOfficePassword, kPdfUser})
            QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
        for (const QString& name : entries(tmp_))
            QVERIFY(!name.contains(kOfficePassword));
    }

    // ---- the window's start ----

    void window_processes_the_copy_and_shows_the_original() {
        FakeCloudService service;
        service.set_expected_api_key(kKey);
        service.set_default_task_plan({FakeTaskPlan::Outcome::Complete, 1});
        service.start();
        point_config_at(service);
        const QString plain = docs_ + QStringLiteral("/plain.pdf");
        // The unprotected file beside the locked one. It must not appear in the prompt, which is
        // why the script below expects a single row.
        QVERIFY(write_file(plain, "%PDF-1.4 plain"));
        const QString locked = docs_ + QStringLiteral("/locked.pdf");
        QVERIFY(QFile::copy(fixture(QStringLiteral("pdf/user_aes256.pdf")), locked));
        const QByteArray locked_bytes = read_file(locked);

        MainWindow window;
        window.set_runner_time_scale(0.05);
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service.base_url(), 10));
        QSignalSpy intake(window.process_page()->drop_area, &DropArea::intake_finished);
        window.process_page()->drop_area->_handle_paths({docs_});
        // Intake may finish inside _handle_paths() or later, so the spy is checked first and
        // waited on second, as in unlock(). The folder passed in yields both of its files.
        QVERIFY(!intake.isEmpty() || intake.wait(10000));
        QCOMPARE(window.selected_files().size(), 2);

        // The script has to be queued before start_processing(), because the modal prompt opens
        // inside that call. The cast to a reference throws if a different dialog comes up. A
        // failed QCOMPARE in here returns from the lambda only, not from the test.
        dialogs_->modal_scripts.push_back([](QDialog& d) {
            auto& dialog = dynamic_cast<PasswordPromptDialog&>(d);
            QCOMPARE(dialog.row_count(), 1);
            dialog.password_field(0)->setText(kPdfUser);
            dialog.unlock_button()->click();
        });
        QSignalSpy finished(&window, &MainWindow::batch_finished);
        window.start_processing();
        // Can be checked right after start_processing() because the prompt has been opened and
        // closed by the time the call returns; the batch itself goes on until batch_finished.
        QCOMPARE(dialogs_->modal_titles, QStringList{QStringLiteral("Unlock Protected Files (1)")});
        QVERIFY(finished.wait(30000));

        QStringList uploaded;
        for (const RecordedRequest& r : service.requests()) {
            for (const RecordedUpload& u : r.files) {
                uploaded << QString::fromStdString(u.file_name);
                // No upload may carry the protected bytes; the service is meant to receive the
                // decrypted copy in their place.
                QVERIFY(QByteArray::fromStdString(u.sha256) != sha256_of(locked));
            }
        }
        // Sorted because the test does not depend on which file is uploaded first.
        uploaded.sort();
        QCOMPARE(uploaded, (QStringList{QStringLiteral("decrypted_locked.pdf"),
                                        QStringLiteral("plain.pdf")}));

        FileListWidget* list = window.process_page()->drop_area->file_list();
        // The list row is still found under the path the file had at intake, although the file has
        // been renamed by now. The copy's path must not have a row of its own.
        const FileRowState* row = list->row(locked);
        QVERIFY(row);
        QVERIFY(row->unlocked);
        QCOMPARE(row->status, file_status::success);
        QVERIFY(row->second_line.startsWith(QStringLiteral("→ ")));
        QVERIFY(!list->row(tmp_ + QStringLiteral("/decrypted_locked.pdf")));
        QStringList names;
        for (const FileStatusRecord& record : window.file_statuses())
            names << record.file_name;
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("locked.pdf"), QStringLiteral("plain.pdf")}));
        // The protected original itself takes the new name in its folder, still protected; the
        // record, the results row and its reveal name it there, and no decrypted copy is left.
        QVERIFY(row->result && row->result->success && row->result->new_path);
        const QString renamed = *row->result->new_path;
        QCOMPARE(QFileInfo(renamed).absolutePath(), QFileInfo(docs_).absoluteFilePath());
        QCOMPARE(QFileInfo(renamed).fileName(), row->result->new_filename.value_or(QString()));
        QVERIFY(!QFileInfo::exists(locked));
        // The same bytes under a new name: the original was moved, not replaced by the decrypted
        // copy.
        QCOMPARE(read_file(renamed), locked_bytes);
        QVERIFY(is_file_encrypted(renamed));
        QCOMPARE(results_reveal_target(row->result, QFileInfo(renamed).fileName(), docs_),
                 std::optional<QString>(renamed));
        // Without this flag the loop would also pass if no record for locked.pdf had been stored.
        bool recorded = false;
        for (const Json& doc : StorageManager().get_all_documents({}, {}, {}, {}, 0)) {
            if (doc.at("original_filename").get<std::string>() == "locked.pdf") {
                recorded = true;
                QCOMPARE(QString::fromStdString(doc.at("original_path").get<std::string>()),
                         locked);
                QCOMPARE(QString::fromStdString(doc.at("renamed_path").get<std::string>()),
                         renamed);
            }
            // Checked for every stored document, so the name of the temporary copy cannot have
            // reached the history through either file. at() throws if a column is absent.
            for (const char* column :
                 {"original_path", "original_filename", "renamed_path", "renamed_filename"})
                QVERIFY(!QString::fromStdString(doc.at(column).get<std::string>())
                             .contains(QStringLiteral("decrypted_")));
        }
        QVERIFY(recorded);
        // The copy is removed once the batch is over, while the folder itself stays and keeps its
        // private mode.
        QVERIFY(entries(tmp_).isEmpty());
        QCOMPARE(mode_of(tmp_), 0700);
        service.stop();
    }

    void window_review_places_the_protected_file_data() {
        QTest::addColumn<bool>("organise");
        QTest::newRow("renaming") << false;
        QTest::newRow("organising") << true;
    }

    // Without auto-rename: renaming moves the protected original, organising copies the
    // decrypted copy into the output folder; the copy is gone once the names are placed.
    void window_review_places_the_protected_file() {
        QFETCH(bool, organise);
        FakeCloudService service;
        service.set_expected_api_key(kKey);
        service.start();
        point_config_at(service);
        const QString out = home_->path() + QStringLiteral("/out");
        {
            // The output folder is written to the configuration before the window is built, and
            // the block ends the manager's life before that.
            ConfigManager manager;
            AppConfig config = manager.read();
            config_set(config, {"ui", "output_dir"}, AppConfig(out.toStdString()));
            manager.write(config);
        }
        const QString locked = docs_ + QStringLiteral("/locked.pdf");
        QVERIFY(QFile::copy(fixture(QStringLiteral("pdf/user_aes256.pdf")), locked));
        const QByteArray locked_bytes = read_file(locked);

        MainWindow window;
        window.set_runner_time_scale(0.05);
        window.set_backend_client(std::make_shared<BackendClient>(kKey, service.base_url(), 10));
        // With automatic renaming off, the window opens a review dialog for the proposed names,
        // and the timer below has to answer it.
        window.process_page()->card_rename->setChecked(false);
        window.process_page()->card_organize->setChecked(organise);
        QSignalSpy intake(window.process_page()->drop_area, &DropArea::intake_finished);
        window.process_page()->drop_area->_handle_paths({locked});
        QVERIFY(!intake.isEmpty() || intake.wait(10000));
        dialogs_->modal_scripts.push_back([](QDialog& d) {
            auto& dialog = dynamic_cast<PasswordPromptDialog&>(d);
            dialog.password_field(0)->setText(kPdfUser);
            dialog.unlock_button()->click();
        });
        QString shown_name;
        QString copy;
        // The review dialog blocks in its own event loop, so a timer is used to reach it from
        // within. While another modal widget or none is active the cast gives null and the timer
        // tries again 20 ms later.
        auto* poll = new QTimer;
        poll->setInterval(20);
        connect(poll, &QTimer::timeout, poll, [&, poll] {
            if (auto* review = qobject_cast<ReviewDialog*>(QApplication::activeModalWidget())) {
                poll->stop();
                poll->deleteLater();
                shown_name = review->table()->item(0, ReviewDialog::OriginalColumn)->text();
                // Read before Apply is clicked, because placing the names removes the copy.
                // value(0) gives an empty string if the folder is empty, and the comparison after
                // the wait then fails.
                copy = entries(tmp_).value(0);
                review->apply_button()->click();
            }
        });
        poll->start();
        QSignalSpy placed(&window, &MainWindow::renames_placed);
        window.start_processing();
        QVERIFY(placed.wait(30000));

        QCOMPARE(shown_name, QStringLiteral("locked.pdf"));
        QCOMPARE(copy, QStringLiteral("decrypted_locked.pdf")); // kept for the placement
        QVERIFY(entries(tmp_).isEmpty());
        if (organise) {
            // Organising leaves the protected original alone and puts the readable version in the
            // output folder.
            QCOMPARE(read_file(locked), locked_bytes);
            const QStringList tree = entries(out);
            QCOMPARE(tree.size(), 1);
            const QString placed_copy = out + QLatin1Char('/') + tree.first();
            QVERIFY(read_file(placed_copy) != locked_bytes);
            QVERIFY(!is_file_encrypted(placed_copy));
        } else {
            QVERIFY(!QFileInfo::exists(locked));
            const QStringList names = entries(docs_);
            QCOMPARE(names.size(), 1);
            QVERIFY(names.first() != QStringLiteral("locked.pdf"));
            QCOMPARE(read_file(docs_ + QLatin1Char('/') + names.first()), locked_bytes);
            // The selection follows the file to its new name; the old path no longer exists.
            QCOMPARE(window.selected_files(),
                     QStringList{docs_ + QLatin1Char('/') + names.first()});
        }
        service.stop();
    }

    void window_cancelled_prompt_starts_nothing() {
        const QString plain = docs_ + QStringLiteral("/plain.pdf");
        QVERIFY(write_file(plain, "%PDF-1.4 plain"));
        const QString locked = docs_ + QStringLiteral("/locked.docx");
        QVERIFY(QFile::copy(fixture(QStringLiteral("office/agile.docx")), locked));
        MainWindow window;
        QSignalSpy intake(window.process_page()->drop_area, &DropArea::intake_finished);
        window.process_page()->drop_area->_handle_paths({docs_});
        QVERIFY(!intake.isEmpty() || intake.wait(10000));

        dialogs_->modal_scripts.push_back(press_button(QStringLiteral("Cancel")));
        window.start_processing();
        // With no processor thread the batch was not started. The selection and the button's count
        // stay as they were, so the user can simply press it again.
        QVERIFY(!window.processor_thread());
        QCOMPARE(toast_titles(), QStringList{QStringLiteral("Processing cancelled")});
        QCOMPARE(window.selected_files().size(), 2);
        QCOMPARE(window.process_page()->main_button->text(), QStringLiteral("Process 2 Files"));
    }

    // A prompt cancelled after one file was unlocked starts nothing and leaves no copy.
    void window_cancelled_prompt_leaves_no_copy() {
        QStringList files;
        for (const char* f : {"rc4.doc", "agile.docx"}) {
            files << docs_ + u'/' + QLatin1String(f);
            QVERIFY(
                QFile::copy(fixture(QStringLiteral("office/") + QLatin1String(f)), files.last()));
        }
        MainWindow window;
        QSignalSpy intake(window.process_page()->drop_area, &DropArea::intake_finished);
        window.process_page()->drop_area->_handle_paths(files);
        QVERIFY(!intake.isEmpty() || intake.wait(10000));
        QStringList copies_before_cancel;
        // Here the script itself waits for the unlock while the prompt is still open, then
        // cancels. The locals captured by reference are still alive, since the prompt runs within
        // start_processing().
        dialogs_->modal_scripts.push_back([&](QDialog& d) {
            auto& dialog = dynamic_cast<PasswordPromptDialog&>(d);
            dialog.password_field(0)->setText(kOfficePassword);
            dialog.password_field(1)->setText(kWrong);
            QVERIFY(unlock(dialog));
            // Recorded before the cancel to prove that a copy did exist; the empty folder
            // afterwards then means that it was removed.
            copies_before_cancel = entries(tmp_);
            dialog.cancel_button()->click();
        });
        window.start_processing();
        QVERIFY(!window.processor_thread());
        QCOMPARE(copies_before_cancel, QStringList{QStringLiteral("decrypted_rc4.doc")});
        QVERIFY(entries(tmp_).isEmpty());
    }

    // A folder for copies that is a link is refused before any password is asked for.
    void window_refuses_a_linked_tmp_folder() {
        const QString locked = docs_ + QStringLiteral("/locked.pdf");
        QVERIFY(QFile::copy(fixture(QStringLiteral("pdf/user_aes256.pdf")), locked));
        // The real folder has to go first, because QFile::link() does not replace an existing
        // entry.
        QVERIFY(QDir(tmp_).removeRecursively());
        const QString elsewhere = home_->path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, tmp_));
        MainWindow window;
        QSignalSpy intake(window.process_page()->drop_area, &DropArea::intake_finished);
        window.process_page()->drop_area->_handle_paths({locked});
        QVERIFY(!intake.isEmpty() || intake.wait(10000));
        window.start_processing();
        QVERIFY(dialogs_->modal_titles.isEmpty());
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Cannot Unlock Files")});
        // front() is valid here: the comparison above returns from the test unless exactly one
        // dialog was shown.
        QVERIFY(dialogs_->shown.front().text.contains(QStringLiteral("link")));
        QVERIFY(!window.processor_thread());
        // The link's target is checked as well, since a copy written through the link would end up
        // there.
        QVERIFY(entries(elsewhere).isEmpty());
    }

private:
    // Has to run before a MainWindow is built in a test, so that the window starts with the fake
    // service's address.
    void point_config_at(const FakeCloudService& service) { use_cloud_service(service.base_url()); }

    // Owns the directory on disk. Everything below it, docs_ included, is deleted when this object
    // is replaced or destroyed.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    QString tmp_;
    QString docs_;
};

// Supplies main() with the application object that the widgets need. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(PasswordPromptTest)
#include "test_password_prompt.moc"
