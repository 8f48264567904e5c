// The review dialog offscreen with scripted message boxes, and the placement of approved
// names in a temporary folder.

#include "fakes/support.h"
#include "gui/gui_support.h"
#include "gui/review_dialog.h"
#include "gui/theme_manager.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// The original name is taken from the last part of the path, so "/d/a.pdf" is shown as "a.pdf". A
// test that needs an original name different from the path builds the RenameProposal by hand.
RenameProposal proposal(const QString& path, const QString& proposed) {
    return {path, QFileInfo(path).fileName(), proposed};
}

// item() returns null for a cell without an item, so the row has to be one that the dialog has
// filled.
QString status_of(const ReviewDialog& dialog, int row) {
    return dialog.table()->item(row, ReviewDialog::StatusColumn)->text();
}

// Changing the item's text goes through the table's model, which reports it just as it reports a
// typed edit. The tests read the new status straight after this call, so the dialog must judge the
// row before it returns.
void edit_name(ReviewDialog& dialog, int row, const QString& name) {
    dialog.table()->item(row, ReviewDialog::NewNameColumn)->setText(name);
}

// Builds the expected side of a comparison with names_in(). That list is sorted, so the items must
// be written in sorted order too.
QStringList texts(std::initializer_list<const char*> items) {
    QStringList list;
    for (const char* item : items)
        list << QString::fromUtf8(item);
    return list;
}

// Hidden files are listed as well, so that a leftover temporary file with a leading dot would make
// a comparison fail. Sub folders are not listed.
QStringList names_in(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

// Apart from the cancel test, which runs exec(), the tests drive the dialog without showing it:
// they edit cells, click buttons and call _apply_changes() directly. The placement tests need no
// dialog at all and work on real files in a temporary folder.
class ReviewDialogTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row. The tests count the boxes in
    // the record and read them by index, so it has to start empty every time.
    void init() { dialogs_ = install_scripted_dialogs(); }
    void cleanup() { set_dialog_service(nullptr); }

    void validity_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("status");
        QTest::newRow("empty") << QString() << "Error: Empty filename";
        // The limit counts the whole name: 200 characters is the last length that passes, and one
        // more already gives the warning.
        QTest::newRow("200 characters") << QString(200, QLatin1Char('a')) << "OK";
        QTest::newRow("201 characters")
            << QString(201, QLatin1Char('a')) << "Warning: Filename too long";
        // Length is tested first, so a long name with a separator passes here.
        QTest::newRow("long with colon and slash")
            << QString(199, QLatin1Char('a')) + QStringLiteral(":/")
            << "Warning: Filename too long";
        // Each forbidden character gets a row of its own, named after it, so a failure tells which
        // one slipped through. The slash, for instance, is tested as "a/b.pdf".
        for (const QChar c : QStringView(u"<>:\"/\\|?*"))
            QTest::newRow(qPrintable(QStringLiteral("char %1").arg(c)))
                << QStringLiteral("a%1b.pdf").arg(c) << "Error: Invalid characters";
        // This row depends on validity(), which passes "Taken.pdf" as the only other name in use.
        QTest::newRow("duplicate") << "Taken.pdf"
                                   << "Warning: Duplicate name";
        QTest::newRow("fine") << "Invoice_2024.pdf"
                              << "OK";
    }

    void validity() {
        QFETCH(QString, name);
        QFETCH(QString, status);
        QCOMPARE(review_name_status(name, {QStringLiteral("Taken.pdf")}), status);
    }

    // The four rows cover the possible states: two equal names, an empty one and a valid one. The
    // last row is built by hand because its original name holds markup and has nothing to do with
    // its path.
    void layout_and_first_statuses() {
        ReviewDialog dialog(
            {proposal(QStringLiteral("/d/a.pdf"), QStringLiteral("Same.pdf")),
             proposal(QStringLiteral("/d/b.pdf"), QStringLiteral("Same.pdf")),
             proposal(QStringLiteral("/d/c.pdf"), QString()),
             RenameProposal{QStringLiteral("/d/x.pdf"), QStringLiteral("<b>d</b>.pdf"),
                            QStringLiteral("D.pdf")}});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Review Filename Changes (4 files)"));
        QVERIFY(dialog.minimumWidth() >= 1000 && dialog.minimumHeight() >= 600);
        QTableWidget* table = dialog.table();
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Approve"));
        QCOMPARE(table->horizontalHeaderItem(3)->text(), QStringLiteral("Status"));
        // A file name may look like markup. The cell has to hold it character for character,
        // neither escaped nor stripped.
        QCOMPARE(table->item(3, ReviewDialog::OriginalColumn)->text(),
                 QStringLiteral("<b>d</b>.pdf"));
        QVERIFY(!(table->item(0, ReviewDialog::OriginalColumn)->flags() & Qt::ItemIsEditable));
        QVERIFY(table->item(0, ReviewDialog::NewNameColumn)->flags() & Qt::ItemIsEditable);
        for (int row = 0; row < 4; ++row)
            QVERIFY(dialog.row_checkbox(row)->isChecked());
        // Each row is compared with the others, so both halves of a clash carry the warning, not
        // just the second one.
        QCOMPARE(status_of(dialog, 0), QStringLiteral("Warning: Duplicate name"));
        QCOMPARE(status_of(dialog, 1), QStringLiteral("Warning: Duplicate name"));
        QCOMPARE(status_of(dialog, 2), QStringLiteral("Error: Empty filename"));
        QCOMPARE(status_of(dialog, 3), QStringLiteral("OK"));
        // The counts are independent of each other. All four boxes are ticked, including the row
        // with the error; row 2 is the one error, and rows 0 and 1 are the two warnings.
        QCOMPARE(dialog.status_label()->text(),
                 QStringLiteral("4 file(s) selected | 1 error(s) | 2 warning(s)"));
        QCOMPARE(dialog.status_label()->objectName(), QStringLiteral("mutedLabel"));
        QCOMPARE(dialog.apply_button()->objectName(), QStringLiteral("primaryBtn"));
        QVERIFY(dialog.apply_button()->isDefault());

        const QTableWidgetItem* warning = table->item(0, ReviewDialog::StatusColumn);
        // The expected colours are fetched from the theme rather than written out, so a change of
        // palette does not break the test.
        QCOMPARE(warning->foreground().color(), ThemeManager::qcolor(QStringLiteral("WARNING_FG")));
        QVERIFY(warning->font().bold());
        QCOMPARE(table->item(2, ReviewDialog::StatusColumn)->foreground().color(),
                 ThemeManager::qcolor(QStringLiteral("DANGER")));
        // A row in order has no colour of its own. An invalid variant means the view falls back to
        // its normal text colour.
        QVERIFY(!table->item(3, ReviewDialog::StatusColumn)->data(Qt::ForegroundRole).isValid());
    }

    void editing_judges_only_the_edited_row() {
        ReviewDialog dialog({proposal(QStringLiteral("/d/a.pdf"), QStringLiteral("Same.pdf")),
                             proposal(QStringLiteral("/d/b.pdf"), QStringLiteral("Same.pdf"))});
        // Row 0 moves away from the shared name. Row 1 no longer clashes with anything, yet it
        // keeps its old warning until it is edited itself.
        edit_name(dialog, 0, QStringLiteral("Other.pdf"));
        QCOMPARE(status_of(dialog, 0), QStringLiteral("OK"));
        // The bold font and the colour came with the first warning, so they have to be taken off
        // again when the row becomes valid.
        QVERIFY(!dialog.table()->item(0, ReviewDialog::StatusColumn)->font().bold());
        QVERIFY(!dialog.table()
                     ->item(0, ReviewDialog::StatusColumn)
                     ->data(Qt::ForegroundRole)
                     .isValid());
        QCOMPARE(status_of(dialog, 1), QStringLiteral("Warning: Duplicate name"));
        // A count of zero is left out of the line altogether: with no error left there is no "0
        // error(s)" part.
        QCOMPARE(dialog.status_label()->text(),
                 QStringLiteral("2 file(s) selected | 1 warning(s)"));
        edit_name(dialog, 0, QStringLiteral("bad|name.pdf"));
        QCOMPARE(status_of(dialog, 0), QStringLiteral("Error: Invalid characters"));
        QCOMPARE(dialog.status_label()->text(),
                 QStringLiteral("2 file(s) selected | 1 error(s) | 1 warning(s)"));
    }

    void show_only_conflicts_and_selection_buttons() {
        // Row 0 is in order, rows 1 and 2 clash with each other and row 3 has a forbidden
        // character, so the filter has exactly one row to hide.
        ReviewDialog dialog({proposal(QStringLiteral("/d/a.pdf"), QStringLiteral("A.pdf")),
                             proposal(QStringLiteral("/d/b.pdf"), QStringLiteral("B.pdf")),
                             proposal(QStringLiteral("/d/c.pdf"), QStringLiteral("B.pdf")),
                             proposal(QStringLiteral("/d/e.pdf"), QStringLiteral("e?.pdf"))});
        dialog.conflicts_filter()->setChecked(true);
        QVERIFY(dialog.table()->isRowHidden(0));
        QVERIFY(!dialog.table()->isRowHidden(1));
        QVERIFY(!dialog.table()->isRowHidden(3));
        // Switching the filter leaves the line; the buttons refresh it over visible rows.
        QCOMPARE(dialog.status_label()->text(),
                 QStringLiteral("4 file(s) selected | 1 error(s) | 2 warning(s)"));
        dialog.select_none_button()->click();
        QCOMPARE(dialog.status_label()->text(),
                 QStringLiteral("0 file(s) selected | 1 error(s) | 2 warning(s)"));
        QVERIFY(!dialog.row_checkbox(0)->isChecked()); // hidden rows too
        // The button ticks the hidden row as well, but the line counts visible rows only. That is
        // why it says 3 while four boxes are ticked.
        dialog.select_all_button()->click();
        QCOMPARE(dialog.status_label()->text(),
                 QStringLiteral("3 file(s) selected | 1 error(s) | 2 warning(s)"));
        QVERIFY(dialog.row_checkbox(0)->isChecked());

        // A hidden checked row is still applied; the error row is skipped with Yes.
        dialogs_->answers = {true};
        QSignalSpy approved(&dialog, &ReviewDialog::approved);
        dialog._apply_changes();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Both "B.pdf" rows are approved, since a warning does not hold a row back. The clash is
        // left to the placement, which gives the later file a counter.
        const QList<ApprovedChange> expected{
            {QStringLiteral("/d/a.pdf"), QStringLiteral("A.pdf"), true},
            {QStringLiteral("/d/b.pdf"), QStringLiteral("B.pdf"), true},
            {QStringLiteral("/d/c.pdf"), QStringLiteral("B.pdf"), true}};
        QCOMPARE(dialog.get_approved_changes(), expected);
        QCOMPARE(approved.count(), 1);
        QCOMPARE(approved.at(0).at(0).value<QList<ApprovedChange>>(), expected);
        dialog.conflicts_filter()->setChecked(false);
        QVERIFY(!dialog.table()->isRowHidden(0));
    }

    void error_rows_ask_before_going_on() {
        ReviewDialog dialog({proposal(QStringLiteral("/d/a.pdf"), QStringLiteral("a*.pdf")),
                             proposal(QStringLiteral("/d/b.pdf"), QStringLiteral("B.pdf"))});
        // Answering No to the question leaves the dialog as it was, with nothing approved.
        dialogs_->answers = {false};
        dialog._apply_changes();
        QCOMPARE(dialogs_->shown.size(), std::size_t(1));
        QCOMPARE(dialogs_->shown[0].title, QStringLiteral("Errors Detected"));
        QCOMPARE(dialogs_->shown[0].text,
                 QStringLiteral("Some files have errors:\n\na.pdf → a*.pdf\n\nDo you want to skip "
                                "files with errors and continue?"));
        // A QDialog that has not finished reports 0, the same value as Rejected, so this check
        // only proves that the dialog was not accepted.
        QCOMPARE(dialog.result(), int(QDialog::Rejected)); // still open
        QVERIFY(dialog.get_approved_changes().isEmpty());

        // After an edit the row goes through, with the name as the cell shows it.
        edit_name(dialog, 0, QStringLiteral("A.pdf"));
        // No answer is queued for this second attempt, because neither row has an error any more.
        dialog._apply_changes();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.get_approved_changes().at(0).new_name, QStringLiteral("A.pdf"));
    }

    // An empty result can come about in two ways: nothing is ticked, or the only ticked row is
    // dropped because of its error.
    void nothing_to_apply_data() {
        QTest::addColumn<bool>("clear_all");
        QTest::newRow("every box cleared") << true;
        QTest::newRow("only an empty name, skipped") << false;
    }

    void nothing_to_apply() {
        QFETCH(bool, clear_all);
        ReviewDialog dialog({proposal(QStringLiteral("/d/a.pdf"),
                                      clear_all ? QStringLiteral("A.pdf") : QString())});
        if (clear_all)
            dialog.select_none_button()->click();
        dialogs_->answers = {true};
        dialog._apply_changes();
        // With the empty name the question about errors comes before this box, so the test looks
        // at the last title and not at the whole list.
        QCOMPARE(dialogs_->titles().last(), QStringLiteral("No Changes"));
        QCOMPARE(dialogs_->shown.back().text, QStringLiteral("No files selected for renaming."));
        QCOMPARE(dialogs_->shown.back().icon, DialogService::Icon::Information);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(dialog.get_approved_changes().isEmpty());
    }

    void cancel_returns_nothing() {
        ReviewDialog dialog({proposal(QStringLiteral("/d/a.pdf"), QStringLiteral("A.pdf"))});
        // The zero timer fires once exec() has started its event loop. A click made before exec()
        // would come too early to end it.
        QTimer::singleShot(0, &dialog, [&] { dialog.cancel_button()->click(); });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QVERIFY(dialog.get_approved_changes().isEmpty());
    }

    // ---- placing approved names ----

    void placement_in_the_files_own_folder() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(write_file(d + QStringLiteral("/a.pdf"), "A"));
        QVERIFY(write_file(d + QStringLiteral("/b.pdf"), "B"));
        QVERIFY(write_file(d + QStringLiteral("/c.tar.gz"), "C"));
        QVERIFY(write_file(d + QStringLiteral("/e.pdf"), "E"));
        // Both the plain name and its first counter are occupied, so the search has to go past 1.
        // The first file gets Taken_2.pdf, and the second, which asks for the same name, finds
        // that one occupied too and gets Taken_3.pdf.
        QVERIFY(write_file(d + QStringLiteral("/Taken.pdf"), "existing"));
        QVERIFY(write_file(d + QStringLiteral("/Taken_1.pdf"), "existing 1"));
        QVERIFY(write_file(d + QStringLiteral("/x.tar.gz"), "existing x"));

        const RenameOutcome outcome = place_approved_renames(
            {{d + QStringLiteral("/a.pdf"), QStringLiteral("Taken.pdf"), true},
             {d + QStringLiteral("/b.pdf"), QStringLiteral("Taken.pdf"), true},
             {d + QStringLiteral("/c.tar.gz"), QStringLiteral("x.tar.gz"), true},
             {d + QStringLiteral("/missing.pdf"), QStringLiteral("M.pdf"), true},
             {d + QStringLiteral("/e.pdf"), QStringLiteral("E_new.pdf"), true}},
            false, QString());
        QCOMPARE(outcome.successful, 4);
        QCOMPARE(outcome.failed, 1); // the missing source; the next file still goes
        // Nothing existing was replaced: the clashes took the next free counter.
        QCOMPARE(read_file(d + QStringLiteral("/Taken.pdf")), QByteArray("existing"));
        QCOMPARE(read_file(d + QStringLiteral("/Taken_1.pdf")), QByteArray("existing 1"));
        QCOMPARE(read_file(d + QStringLiteral("/Taken_2.pdf")), QByteArray("A"));
        QCOMPARE(read_file(d + QStringLiteral("/Taken_3.pdf")), QByteArray("B"));
        QCOMPARE(read_file(d + QStringLiteral("/x.tar.gz")), QByteArray("existing x"));
        // The counter goes in front of the last suffix only, so "x.tar.gz" becomes "x.tar_1.gz"
        // and not "x_1.tar.gz".
        QCOMPARE(read_file(d + QStringLiteral("/x.tar_1.gz")), QByteArray("C"));
        QCOMPARE(read_file(d + QStringLiteral("/E_new.pdf")), QByteArray("E"));
        // The complete listing also proves that the sources are gone from their old names, which
        // makes this a move, and that no temporary file stayed behind.
        QCOMPARE(names_in(d), texts({"E_new.pdf", "Taken.pdf", "Taken_1.pdf", "Taken_2.pdf",
                                     "Taken_3.pdf", "x.tar.gz", "x.tar_1.gz"}));
    }

    void placement_into_the_output_folder_copies() {
        QTemporaryDir dir;
        const QString source = dir.path() + QStringLiteral("/in/a.pdf");
        QVERIFY(write_file(source, "A"));
        // Group may read and others may not, so a copy that just took common default permissions
        // would differ from its source.
        QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        // A fixed time in the past cannot be mistaken for the moment of copying, and whole seconds
        // survive on file systems with coarse time stamps.
        const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1700000000);
        {
            // Qt sets file times on an open file only. The block closes it again before the
            // placement reads it.
            QFile f(source);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
        }
        const QString out = dir.path() + QStringLiteral("/deep/out");
        QVERIFY(write_file(out + QStringLiteral("/A.pdf"), "existing"));
        const RenameOutcome outcome =
            place_approved_renames({{source, QStringLiteral("A.pdf"), true}}, true, out);
        QCOMPARE(outcome.successful, 1);
        QCOMPARE(read_file(source), QByteArray("A")); // the original stays
        QCOMPARE(read_file(out + QStringLiteral("/A.pdf")), QByteArray("existing"));
        const QString copy = out + QStringLiteral("/A_1.pdf");
        QCOMPARE(read_file(copy), QByteArray("A"));
        QCOMPARE(QFileInfo(copy).lastModified(), stamp);
        // The mask keeps the bits for user, group and others, and drops Qt's separate owner bits
        // from the comparison.
        QCOMPARE(QFileInfo(copy).permissions() & 0x0FFF, QFileInfo(source).permissions() & 0x0FFF);
        QCOMPARE(names_in(out), texts({"A.pdf", "A_1.pdf"})); // no partial copy left

        // An output folder that cannot be made fails every file.
        QVERIFY(write_file(dir.path() + QStringLiteral("/blocker"), "file"));
        // A regular file stands where a parent folder is needed, so creating the folder fails
        // whatever rights the test runs with.
        const RenameOutcome blocked =
            place_approved_renames({{source, QStringLiteral("B.pdf"), true}}, true,
                                   dir.path() + QStringLiteral("/blocker/out"));
        QCOMPARE(blocked.failed, 1);
        QCOMPARE(blocked.successful, 0);
    }

    void hostile_names_are_refused_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("parent path") << "../escaped.pdf";
        QTest::newRow("sub folder") << "sub/x.pdf";
        QTest::newRow("absolute") << "/tmp/abs.pdf";
        // A QString can hold a NUL, but a path handed to the system ends there, so this name would
        // be cut down to "a".
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b.pdf");
        // Passes the dialog as "too long", so the placement must refuse it itself.
        QTest::newRow("long with a parent path")
            << QStringLiteral("../") + QString(210, QLatin1Char('x')) + QStringLiteral(".pdf");
    }

    void hostile_names_are_refused() {
        QFETCH(QString, name);
        QVERIFY(!is_placeable_file_name(name));
        QTemporaryDir dir;
        // The source lies one level below the temporary folder. A file that escaped through "../"
        // would therefore land inside the temporary folder, where the listing at the end finds it.
        const QString folder = dir.path() + QStringLiteral("/docs");
        const QString source = folder + QStringLiteral("/a.pdf");
        QVERIFY(write_file(source, "A"));
        // The sub folder exists, so "sub/x.pdf" could really be created. Its failure then comes
        // from the refusal and not from a missing folder.
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
        // The names must be refused both when renaming in place and when copying to an output
        // folder.
        for (bool organize : {false, true}) {
            const RenameOutcome outcome = place_approved_renames({{source, name, true}}, organize,
                                                                 folder + QStringLiteral("/out"));
            QCOMPARE(outcome.failed, 1);
            QCOMPARE(outcome.successful, 0);
        }
        QCOMPARE(read_file(source), QByteArray("A"));
        QCOMPARE(names_in(folder), QStringList{QStringLiteral("a.pdf")});
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("docs")});
        QVERIFY(QDir(folder + QStringLiteral("/sub")).isEmpty());
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/abs.pdf")));
    }

    void long_plain_name_is_placed() {
        // Neither the length nor the punctuation that the dialog complains about matters to the
        // placement, which takes these 205 characters without objection.
        QVERIFY(is_placeable_file_name(QString(201, QLatin1Char('a')) + QStringLiteral(".pdf")));
        QVERIFY(is_placeable_file_name(QStringLiteral("weird: <name>?.pdf")));
    }

private:
    // Shared with the installed dialog service: a test queues its answers here beforehand and
    // reads the boxes that were shown afterwards.
    std::shared_ptr<ScriptedDialogs> dialogs_;
};

QTEST_MAIN(ReviewDialogTest)
#include "test_review_dialog.moc"
