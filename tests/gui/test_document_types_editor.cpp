// The document-types editor offscreen: loading and sorting, editing types and fields, the
// template preview, saving through the atomic writer, the read-only table form, failed
// loads that never replace the file, and the close question of the page and the window.

#include "api/keychain.h"
#include "core/toml_document.h"
#include "fakes/support.h"
#include "gui/document_types_editor.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

using Fields = QList<QPair<QString, QString>>;

// The entries stand in the order bank statement, Invoice, agreement, while the page lists them as
// agreement (row 0), bank statement (row 1), Invoice (row 2); the row and index numbers in the
// tests rely on this. Bank statement has no naming table, Invoice has an extra color key and no
// enabled key of its own, and agreement is disabled and has a field with an extra hint key.
const char* const kThreeTypes = R"(# The office's document types.
version = "1.0"
owner = "office"

[[document_types]]
name = "bank statement"
description = "Statement of a bank account"

[[document_types.fields]]
name = "bank name"
description = "Name of the bank"
required = true
example = "First Bank"

[[document_types]]
# Bills from suppliers.
name = "Invoice"
description = "A bill"
color = "red"

[[document_types.fields]]
name = "invoice number"
description = "Number as printed"
example = "INV/001"

[[document_types.fields]]
name = "date"

[document_types.naming]
template = "{DocumentType}_{InvoiceNumber}_{Date}"
enabled = true

[[document_types]]
name = "agreement"
enabled = false

[[document_types.fields]]
name = "party"
hint = "the other side"
)";

// Reads the rows in display order, so comparing the result checks the sorting as well as the
// names.
QStringList list_names(const DocumentTypesPage& page) {
    QStringList names;
    for (int row = 0; row < page.type_list()->count(); ++row)
        names << page.type_list()->item(row)->text();
    return names;
}

// Parses the file afresh, so the result shows what reached the disk and not what the page holds in
// memory. It needs the array form with a name in each entry; a missing key or another type throws
// and fails the test.
QStringList file_names(const QString& path) {
    QStringList names;
    const TomlDocument document = parse_toml_file(path);
    for (const TomlDocument& entry : document.at("document_types").as_array())
        names << QString::fromStdString(entry.at("name").as_string().str);
    return names;
}

// The reference points into the document passed in, which must outlive it. The index counts
// entries in file order, which after a save is the order of the page's list.
const TomlDocument& saved_type(const TomlDocument& document, std::size_t index) {
    return document.at("document_types").as_array().at(index);
}

// The document's tables are insertion-ordered maps, so the keys come back as the file has them and
// a comparison also fixes their order.
QStringList keys_of(const TomlDocument& table) {
    QStringList keys;
    for (const auto& [key, value] : table.as_table())
        keys << QString::fromStdString(key);
    return keys;
}

// Column 0 holds the field name. A row without an item there would be a null dereference, so the
// table must be filled in before the call.
QStringList field_names(const QTableWidget* table) {
    QStringList names;
    for (int row = 0; row < table->rowCount(); ++row)
        names << table->item(row, 0)->text();
    return names;
}

// A press and release at a point of the list's viewport.
void click_list(DocumentTypesPage& page, int row, bool on_box) {
    // Mouse events of an item view arrive at its viewport, and visualItemRect answers in viewport
    // coordinates, so the point needs no conversion. The tests show the page first, so that the
    // rows are laid out.
    QListWidget* list = page.type_list();
    const QRect rect = list->visualItemRect(list->item(row));
    // The box position comes from the delegate's own geometry, so the click follows it if the
    // layout changes. The other point lies 40 pixels right of the row's centre, away from the box.
    const QPoint at =
        on_box ? DocTypeDelegate::_checkbox_rect(rect).center() : rect.center() + QPoint(40, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

} // namespace

// Qt Test runs all the slots on one object: initTestCase once, then init and cleanup around each
// test function and each data row. The HOME folder is therefore shared by the suite, while the
// dialog script and the catalogue path are new for each run.
class DocumentTypesEditorTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // HOME must be redirected before a window is built, because window_close_asks_the_page
        // expects the window's catalogue below this folder.
        home_ = temporary_home();
        QVERIFY(home_);
        set_credential_store_for_tests(std::make_shared<InMemoryCredentialStore>());
    }

    void init() {
        // Fresh dialogs start with empty queues and no recorded boxes, so an answer left over from
        // one test cannot reach the next.
        dialogs_ = install_scripted_dialogs();
        // The counter gives each run a folder of its own (case1, case2 and so on), so backup files
        // and blocking folders stay with their test. Nothing exists at the path until the test
        // writes it; write_file makes the folder.
        path_ =
            QDir(home_->path()).filePath(QStringLiteral("case%1/document_types.toml").arg(++case_));
    }

    void cleanup() { set_dialog_service(nullptr); }

    // Saves twice: first with nothing edited, to see what sorting and rewriting preserve, then
    // after an edit to one type, to see which keys a type written back gets.
    void loads_sorted_and_saves_keeping_what_it_does_not_edit() {
        QVERIFY(write_file(path_, kThreeTypes));
        DocumentTypesPage page(path_);
        QVERIFY(dialogs_->shown.empty());
        // The order ignores case. Comparing raw code units would put Invoice first, since a
        // capital I (73) comes before a small a (97).
        QCOMPARE(list_names(page),
                 QStringList({QStringLiteral("agreement"), QStringLiteral("bank statement"),
                              QStringLiteral("Invoice")}));
        QCOMPARE(page.type_list()->item(0)->data(DocumentTypesPage::ENABLED_ROLE).toBool(), false);
        // Invoice has no enabled key of its own, only one inside naming, so a type without the key
        // counts as enabled.
        QCOMPARE(page.type_list()->item(2)->data(DocumentTypesPage::ENABLED_ROLE).toBool(), true);
        QCOMPARE(page.type_list()->item(0)->toolTip(),
                 QStringLiteral("Click checkbox to enable/disable"));
        // The page is not shown in this test, so isVisible would be false for each child. isHidden
        // reads the widget's own state instead.
        QVERIFY(!page.placeholder_label()->isHidden());
        QVERIFY(page.details_widget()->isHidden());
        QVERIFY(!page.delete_button()->isEnabled());
        QVERIFY(!page.is_modified());

        QSignalSpy changed(&page, &DocumentTypesPage::types_changed);
        // Saving works without any edit: the file is still rewritten, in list order, and the
        // signal is emitted once.
        QVERIFY(page.save_changes());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Saved")});
        QCOMPARE(dialogs_->shown.back().text, QStringLiteral("Document types saved successfully."));
        QCOMPARE(file_names(path_), list_names(page));
        const QByteArray text = read_file(path_);
        QVERIFY(text.startsWith("# The office's document types."));
        // Invoice moves from second to third place in the file, and its comment has to move with
        // it.
        QVERIFY(text.contains("# Bills from suppliers.\nname = \"Invoice\""));
        TomlDocument saved = parse_toml_file(path_);
        QCOMPARE(saved.at("owner").as_string().str, std::string("office"));
        // Index 2 is Invoice after the sort. The page has no widget for color, so the key must be
        // carried through from the loaded document.
        QCOMPARE(saved_type(saved, 2).at("color").as_string().str, std::string("red"));
        // A type that is never written back keeps its hand-written field keys.
        QCOMPARE(saved_type(saved, 0).at("fields").as_array().at(0).at("hint").as_string().str,
                 std::string("the other side"));
        // The save goes through a temporary sibling whose name puts .tmp before the extension.
        // None may be left behind after a success.
        QVERIFY(!QFileInfo::exists(QFileInfo(path_).absolutePath() +
                                   QStringLiteral("/document_types.tmp.toml")));

        // A type written back carries exactly the four field keys and two naming keys.
        page.type_list()->setCurrentRow(0);
        QCOMPARE(page.name_edit()->text(), QStringLiteral("agreement"));
        QVERIFY(!page.enabled_check()->isChecked());
        // The text holds a line break and a no-break space on purpose of the check below: the
        // plain-text export of a Qt text document turns U+00A0 into an ordinary space, so a page
        // that relied on it would change the description.
        page.description_edit()->setPlainText(QStringLiteral("Contract\nwith a\u00A0partner"));
        QVERIFY(page.is_modified());
        QVERIFY(page.save_changes());
        saved = parse_toml_file(path_);
        // This reference points into saved, so saved must not be reassigned while it is in use.
        const TomlDocument& agreement = saved_type(saved, 0);
        QCOMPARE(agreement.at("description").as_string().str,
                 std::string("Contract\nwith a\u00A0partner"));
        // The field had just name and hint. Writing it back drops hint and adds the three missing
        // keys, in this order.
        QCOMPARE(keys_of(agreement.at("fields").as_array().at(0)),
                 QStringList({QStringLiteral("name"), QStringLiteral("description"),
                              QStringLiteral("required"), QStringLiteral("example")}));
        // Agreement had no naming table in the file; writing the type back adds one.
        QCOMPARE(keys_of(agreement.at("naming")),
                 QStringList({QStringLiteral("template"), QStringLiteral("enabled")}));
        QCOMPARE(agreement.at("enabled").as_boolean(), false);
        QCOMPARE(saved_type(saved, 2).at("color").as_string().str, std::string("red"));
    }

    // Covers the comparison itself: equal names keep their file order, case is folded in full, and
    // characters are ordered by code point.
    void sort_is_stable_and_case_folded() {
        QVERIFY(write_file(path_, "[[document_types]]\nname = \"memo\"\ndescription = \"1\"\n"
                                  "[[document_types]]\nname = \"Straße\"\n"
                                  "[[document_types]]\ndescription = \"no name\"\n"
                                  "[[document_types]]\nname = \"MEMO\"\ndescription = \"2\"\n"
                                  "[[document_types]]\nname = \"strasse b\"\n"
                                  "[[document_types]]\nname = \"Memo\"\ndescription = \"3\"\n"));
        DocumentTypesPage page(path_);
        // The entry without a name is listed as an empty text and comes first. The three spellings
        // of memo fold to the same key and stay in file order. Straße folds to strasse, a prefix
        // of "strasse b", so it precedes it; without the folding, ß (U+00DF) would sort after s
        // and reverse the two.
        QCOMPARE(list_names(page),
                 QStringList({QString(), QStringLiteral("memo"), QStringLiteral("MEMO"),
                              QStringLiteral("Memo"), QStringLiteral("Straße"),
                              QStringLiteral("strasse b")}));
        QVERIFY(catalog_name_less(QStringLiteral("Zebra"), QStringLiteral("\U0001F600")));
        // In UTF-16 the emoji starts with the unit D83D, which is below FFFD, so comparing units
        // would answer the other way round. By code point, FFFD is less than 1F600.
        QVERIFY(catalog_name_less(QStringLiteral("\uFFFD"), QStringLiteral("\U0001F600")));
    }

    // Follows the names given to new types and fields, the answers to both delete questions, and
    // the result in the file after a save and a reload.
    void adds_and_deletes_types_and_fields() {
        QVERIFY(write_file(path_, "version = \"1.0\"\n\n[[document_types]]\nname = \"Receipt\"\n"));
        DocumentTypesPage page(path_);

        page.add_document_type();
        // A new type is appended and selected, not sorted in: it is row 1 although its name sorts
        // before Receipt.
        QCOMPARE(page.type_list()->currentRow(), 1);
        QCOMPARE(page.name_edit()->text(), QStringLiteral("New Document Type"));
        // The whole name is selected, so typing replaces it.
        QCOMPARE(page.name_edit()->selectedText(), QStringLiteral("New Document Type"));
        // The second placeholder is the type's name with its words joined, so "New Document Type"
        // gives NewDocumentType.
        QCOMPARE(page.template_edit()->toPlainText(),
                 QStringLiteral("{DocumentType}_{NewDocumentType}"));
        QVERIFY(page.template_enabled_check()->isChecked());
        QVERIFY(page.is_modified());

        for (int i = 0; i < 3; ++i)
            page.add_field();
        // The first new field gets the bare name and the next ones count from 1.
        QCOMPARE(field_names(page.fields_table()),
                 QStringList({QStringLiteral("NewField"), QStringLiteral("NewField1"),
                              QStringLiteral("NewField2")}));
        QCOMPARE(page.fields_table()->item(0, 3)->text(), QStringLiteral("example"));
        QVERIFY(!page.required_check(0)->isChecked());

        // Makes NewField1 (row 1) the current row, which is the one delete_field acts on.
        page.fields_table()->setCurrentCell(1, 1);
        // The answers are taken from the front: the first call gets No and keeps three rows, the
        // second gets Yes.
        dialogs_->answers = {false, true};
        page.delete_field(); // No
        QCOMPARE(page.fields_table()->rowCount(), 3);
        page.delete_field(); // Yes
        QCOMPARE(dialogs_->shown.back().title, QStringLiteral("Confirm Delete"));
        QCOMPARE(dialogs_->shown.back().text, QStringLiteral("Delete field 'NewField1'?"));
        QCOMPARE(field_names(page.fields_table()),
                 QStringList({QStringLiteral("NewField"), QStringLiteral("NewField2")}));
        // The stored fields decide the next name, so NewField1 is free again.
        page.add_field();
        QCOMPARE(page.fields_table()->item(2, 0)->text(), QStringLiteral("NewField1"));
        // Clears the current cell. Both scripted answers are used up by now, and delete_field
        // reports the missing selection instead of asking for confirmation.
        page.fields_table()->setCurrentCell(-1, -1);
        page.delete_field();
        QCOMPARE(dialogs_->shown.back().title, QStringLiteral("No Selection"));
        QCOMPARE(dialogs_->shown.back().text, QStringLiteral("Please select a field to delete."));
        // Ticks NewField, which is read back from the saved file further down as the first field.
        page.required_check(0)->setChecked(true);

        // Adding a second type moves the selection away from the first, so the fields and the tick
        // made above must be stored by the switch to appear in the saved file.
        page.add_document_type();
        QCOMPARE(list_names(page),
                 QStringList({QStringLiteral("Receipt"), QStringLiteral("New Document Type"),
                              QStringLiteral("New Document Type 1")}));
        // The number is joined on like any other word: "New Document Type 1" gives
        // NewDocumentType1.
        QCOMPARE(page.template_edit()->toPlainText(),
                 QStringLiteral("{DocumentType}_{NewDocumentType1}"));

        dialogs_->answers = {false, true};
        page.delete_document_type();
        QCOMPARE(dialogs_->shown.back().text, QStringLiteral("Delete 'New Document Type 1'?"));
        QCOMPARE(page.type_list()->count(), 3);
        page.delete_document_type();
        QCOMPARE(page.type_list()->count(), 2);
        // After a deletion no neighbour is selected: there is no current type and the details are
        // hidden.
        QVERIFY(!page.current_index());
        QVERIFY(page.details_widget()->isHidden());
        QVERIFY(!page.delete_button()->isEnabled());
        QVERIFY(page.is_modified());

        QVERIFY(page.save_changes());
        const TomlDocument saved = parse_toml_file(path_);
        QCOMPARE(file_names(path_),
                 QStringList({QStringLiteral("Receipt"), QStringLiteral("New Document Type")}));
        const TomlDocument& added = saved_type(saved, 1);
        // A type created by the page has the full set of keys, although Receipt in the same file
        // has just a name.
        QCOMPARE(keys_of(added), QStringList({QStringLiteral("name"), QStringLiteral("description"),
                                              QStringLiteral("enabled"), QStringLiteral("fields"),
                                              QStringLiteral("naming")}));
        const auto& fields = added.at("fields").as_array();
        QCOMPARE(fields.size(), std::size_t{3});
        QCOMPARE(fields.at(0).at("required").as_boolean(), true);
        // The fields keep their table order, NewField, NewField2, NewField1, so the re-used name
        // is at index 2.
        QCOMPARE(fields.at(2).at("name").as_string().str, std::string("NewField1"));
        QCOMPARE(added.at("naming").at("template").as_string().str,
                 std::string("{DocumentType}_{NewDocumentType}"));

        // A reload sorts the added type in.
        page._load_toml();
        QCOMPARE(list_names(page),
                 QStringList({QStringLiteral("New Document Type"), QStringLiteral("Receipt")}));
    }

    // Each row below is one run of preview() with a template, the fields as pairs of name and
    // example, and the whole label text expected.
    void preview_data() {
        QTest::addColumn<QString>("naming_template");
        QTest::addColumn<Fields>("fields");
        QTest::addColumn<QString>("expected");
        // The date has an empty example, for which the preview puts the word Value.
        const Fields invoice{{QStringLiteral("invoice number"), QStringLiteral("INV/001")},
                             {QStringLiteral("date"), QString()}};
        // No field is called DocumentType, so that placeholder stays with its braces. INV/001
        // loses the slash, which leaves INV001.
        QTest::newRow("examples, Value and removed characters")
            << QStringLiteral("{DocumentType}_{InvoiceNumber}_{Date}") << invoice
            << QStringLiteral("Preview: {DocumentType}_INV001_Value.pdf");
        QTest::newRow("empty template")
            << QString() << invoice << QStringLiteral("Preview: (no template)");
        // The field name is a single word, so it becomes Invoicenumber. The first placeholder does
        // not match and stays, the second turns into X, and the bar between them is removed.
        QTest::newRow("CamelCase lowers the rest of a word")
            << QStringLiteral("{InvoiceNumber}|{Invoicenumber}")
            << Fields{{QStringLiteral("InvoiceNumber"), QStringLiteral("X")}}
            << QStringLiteral("Preview: {InvoiceNumber}X.pdf");
        // The outer white space is dropped and the inner run counts as one gap, so the name gives
        // VendorName. Spaces from the examples and from the template alike become underscores.
        QTest::newRow("runs of white space, spaces to underscores")
            << QStringLiteral("{VendorName} {Total}")
            << Fields{{QStringLiteral(" vendor \t name "), QStringLiteral("Acme Ltd")},
                      {QStringLiteral("total"), QStringLiteral("1 200")}}
            << QStringLiteral("Preview: Acme_Ltd_1_200.pdf");
        // The first row turns {A} into {B}, which the second row then replaces by x. With the rows
        // swapped, {B} would remain in the result.
        QTest::newRow("each row replaces in the text so far")
            << QStringLiteral("{A}")
            << Fields{{QStringLiteral("a"), QStringLiteral("{B}")},
                      {QStringLiteral("b"), QStringLiteral("x")}}
            << QStringLiteral("Preview: x.pdf");
        // The template has 375 characters, 250 once the question marks are gone, and is then cut
        // to 200. Cutting first would leave only 134 characters after the removal.
        QTest::newRow("200 characters after removals")
            << QStringLiteral("ab?").repeated(125) << Fields{}
            << QStringLiteral("Preview: ") + QStringLiteral("ab").repeated(100) +
                   QStringLiteral(".pdf");
        // Each emoji takes two UTF-16 units, so 201 of them are 402 units. Counting units would
        // keep 100 emoji; counting characters keeps 200 and splits no pair.
        QTest::newRow("characters beyond the BMP count once")
            << QStringLiteral("\U0001F600").repeated(201) << Fields{}
            << QStringLiteral("Preview: ") + QStringLiteral("\U0001F600").repeated(200) +
                   QStringLiteral(".pdf");
    }

    void preview() {
        QFETCH(QString, naming_template);
        QFETCH(Fields, fields);
        QFETCH(QString, expected);
        // The preview is a free function of the template and the fields, so these cases need no
        // page and no file.
        QCOMPARE(template_preview(naming_template, fields), expected);
    }

    void preview_follows_the_template_of_the_selected_type() {
        QVERIFY(write_file(path_, kThreeTypes));
        DocumentTypesPage page(path_);
        QCOMPARE(page.preview_label()->text(), QStringLiteral("Preview: (no template)"));
        // The template is shown as typed text. With automatic format detection, a label could take
        // tags in it for markup.
        QCOMPARE(page.preview_label()->textFormat(), Qt::PlainText);
        page.type_list()->setCurrentRow(2);
        QCOMPARE(page.preview_label()->text(),
                 QStringLiteral("Preview: {DocumentType}_INV001_Value.pdf"));
        page.template_edit()->setPlainText(QStringLiteral("<b>{Date}</b> {InvoiceNumber}"));
        // The characters <, > and / are removed but the letters of the tags stay: b, Value and b
        // join to bValueb, and the space becomes an underscore. The label follows the edit without
        // a save.
        QCOMPARE(page.preview_label()->text(), QStringLiteral("Preview: bValueb_INV001.pdf"));
        // Bank statement has no naming table, so the preview must drop the text of the type shown
        // before.
        page.type_list()->setCurrentRow(1);
        QCOMPARE(page.preview_label()->text(), QStringLiteral("Preview: (no template)"));
    }

    // The enabled flag is visible twice, as a box in the list and as one in the details. The test
    // changes it from either side and checks the other.
    void enabled_flag_kept_in_step_both_ways() {
        QVERIFY(write_file(path_, kThreeTypes));
        DocumentTypesPage page(path_);
        page.resize(1100, 700);
        page.show();
        // The clicks below are aimed at row geometry, so the window must be on screen and laid out
        // before the first of them.
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        click_list(page, 1, false); // the name selects and flips nothing
        QCOMPARE(page.type_list()->currentRow(), 1);
        QVERIFY(page.enabled_check()->isChecked());
        QVERIFY(!page.is_modified());

        click_list(page, 2, true); // Invoice: the press selects it, the release unticks it
        QCOMPARE(page.type_list()->currentRow(), 2);
        QCOMPARE(page.type_list()->item(2)->data(DocumentTypesPage::ENABLED_ROLE).toBool(), false);
        QVERIFY(!page.enabled_check()->isChecked());
        QVERIFY(page.is_modified());

        page.enabled_check()->setChecked(true); // the details' box reaches the list
        // This assertion checks the way from the details to the list; the click above checked the
        // opposite way.
        QCOMPARE(page.type_list()->item(2)->data(DocumentTypesPage::ENABLED_ROLE).toBool(), true);

        // Agreement is disabled in the file, so one click on its box both selects and enables it.
        click_list(page, 0, true); // agreement ticked
        QCOMPARE(page.type_list()->currentRow(), 0);
        QVERIFY(page.enabled_check()->isChecked());

        QVERIFY(page.save_changes());
        const TomlDocument saved = parse_toml_file(path_);
        QCOMPARE(saved_type(saved, 0).at("enabled").as_boolean(), true);
        // Invoice was switched off and on again. The file had no enabled key for it, and at()
        // would throw if the save had not written one.
        QCOMPARE(saved_type(saved, 2).at("enabled").as_boolean(), true);
        // Only the flag changed: the type was not written back from the details.
        QCOMPARE(saved_type(saved, 0).at("fields").as_array().at(0).at("hint").as_string().str,
                 std::string("the other side"));
    }

    // Changes the flag through the item's data, because a real click would select the row first.
    // Bank statement stays selected, so its details must not take over the flag of Invoice.
    void unticking_a_type_that_is_not_selected() {
        QVERIFY(write_file(path_, kThreeTypes));
        DocumentTypesPage page(path_);
        page.type_list()->setCurrentRow(1);
        page.type_list()->item(2)->setData(DocumentTypesPage::ENABLED_ROLE, false);
        QVERIFY(page.is_modified());
        QVERIFY(page.enabled_check()->isChecked());
        QCOMPARE(page.type_list()->currentRow(), 1);
        QVERIFY(page.save_changes());
        QCOMPARE(saved_type(parse_toml_file(path_), 2).at("enabled").as_boolean(), false);
    }

    // Switching types stores the edits in memory, not in the file, so they are there when the user
    // returns and are gone after a reload.
    void edits_survive_switching_types_until_cancel_discards_them() {
        QVERIFY(write_file(path_, kThreeTypes));
        const QByteArray original = read_file(path_);
        DocumentTypesPage page(path_);
        page.type_list()->setCurrentRow(1);
        page.template_edit()->setPlainText(QStringLiteral("{BankName}"));
        // Column 3 is the example, which the preview uses.
        page.fields_table()->item(0, 3)->setText(QStringLiteral("Second Bank"));
        page.type_list()->setCurrentRow(0);
        QVERIFY(page.is_modified()); // the catalogue still holds unsaved edits
        page.type_list()->setCurrentRow(1);
        QCOMPARE(page.template_edit()->toPlainText(), QStringLiteral("{BankName}"));
        // The field "bank name" matches {BankName}, and its edited example "Second Bank" gets an
        // underscore for the space.
        QCOMPARE(page.preview_label()->text(), QStringLiteral("Preview: Second_Bank.pdf"));
        page.name_edit()->setText(QStringLiteral("Bank statement (edited)"));
        page.type_list()->setCurrentRow(2);
        // The row takes the new name but keeps its place; the list is sorted on loading, not on
        // renaming.
        QCOMPARE(page.type_list()->item(1)->text(), QStringLiteral("Bank statement (edited)"));

        page._load_toml(); // Cancel
        // Cancel reloads at once: unsaved edits are dropped without a question.
        QVERIFY(dialogs_->shown.empty());
        QVERIFY(!page.is_modified());
        QVERIFY(!page.current_index());
        QVERIFY(page.details_widget()->isHidden());
        QCOMPARE(list_names(page),
                 QStringList({QStringLiteral("agreement"), QStringLiteral("bank statement"),
                              QStringLiteral("Invoice")}));
        QVERIFY(page.save_changes());
        const TomlDocument saved = parse_toml_file(path_);
        // Neither the discarded template nor an empty naming table may reach the file, since this
        // type was not edited after the reload.
        QVERIFY(!saved_type(saved, 1).contains("naming"));
        QCOMPARE(saved_type(saved, 1).at("fields").as_array().at(0).at("example").as_string().str,
                 std::string("First Bank"));
        QVERIFY(read_file(path_) != original); // sorted, but nothing edited
    }

    // A save that cannot write its temporary file must leave the catalogue byte for byte as it
    // was, emit no signal and keep the page marked as modified, so the user can try again.
    void failed_save_keeps_the_file_and_the_edits() {
        QVERIFY(write_file(path_, kThreeTypes));
        const QByteArray original = read_file(path_);
        // The temporary sibling cannot be created: a folder stands in its place.
        QVERIFY(QDir().mkpath(QFileInfo(path_).absolutePath() +
                              QStringLiteral("/document_types.tmp.toml")));
        DocumentTypesPage page(path_);
        page.type_list()->setCurrentRow(0);
        page.name_edit()->setText(QStringLiteral("Contract"));
        QSignalSpy changed(&page, &DocumentTypesPage::types_changed);
        QVERIFY(!page.save_changes());
        QCOMPARE(dialogs_->shown.back().icon, DialogService::Icon::Critical);
        QCOMPARE(dialogs_->shown.back().title, QStringLiteral("Error"));
        // Only the start of the message is fixed; the reason after it comes from the failure
        // itself.
        QVERIFY(dialogs_->shown.back().text.startsWith(QStringLiteral("Failed to save: ")));
        QVERIFY(page.is_modified());
        QCOMPARE(changed.size(), 0);
        QCOMPARE(read_file(path_), original);
        QCOMPARE(page.type_list()->item(0)->text(), QStringLiteral("Contract"));
    }

    // A missing file differs from an unreadable one: it gives a warning, and adding and saving
    // stay possible because there is nothing to overwrite.
    void missing_file_starts_empty_and_the_first_save_creates_it() {
        // Uses its own path, whose parent folders do not exist either, so the save has to create
        // them too.
        const QString path = QDir(home_->path()).filePath(QStringLiteral("new/dir/types.toml"));
        DocumentTypesPage page(path);
        QCOMPARE(dialogs_->shown.size(), std::size_t{1});
        QCOMPARE(dialogs_->shown[0].icon, DialogService::Icon::Warning);
        QCOMPARE(dialogs_->shown[0].title, QStringLiteral("File Not Found"));
        QCOMPARE(dialogs_->shown[0].text,
                 QStringLiteral("Could not find %1.\nUsing empty configuration.").arg(path));
        QCOMPARE(page.type_list()->count(), 0);
        QVERIFY(page.add_type_button()->isEnabled());
        QVERIFY(page.save_button()->isEnabled());
        QVERIFY(page.save_changes());
        const TomlDocument saved = parse_toml_file(path);
        // An empty catalogue is still a complete document, with a version and an empty list of
        // types.
        QCOMPARE(saved.at("version").as_string().str, std::string("1.0"));
        QVERIFY(saved.at("document_types").as_array().empty());
        QVERIFY(
            !QFileInfo::exists(QFileInfo(path).absolutePath() + QStringLiteral("/types.tmp.toml")));
    }

    // Each row holds a file the page must refuse and the path of the value its message must name.
    // The path is empty where the text is not TOML at all, since no value can be named then.
    void failed_load_never_writes_the_file_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("named");
        QTest::newRow("not TOML") << QByteArray("[[document_types]\nname = \n") << QString();
        QTest::newRow("document_types a text")
            << QByteArray("document_types = \"x\"\n") << QStringLiteral("document_types");
        QTest::newRow("an entry that is no table")
            << QByteArray("document_types = [1]\n") << QStringLiteral("document_types[0]");
        // Indexes in the messages count from zero, so the second entry is document_types[1]. The
        // valid first entry does not rescue the file.
        QTest::newRow("a name that is a number")
            << QByteArray("[[document_types]]\nname = \"a\"\n[[document_types]]\nname = 3\n")
            << QStringLiteral("document_types[1].name");
        QTest::newRow("a description that is a number")
            << QByteArray("[[document_types]]\nname = \"a\"\ndescription = 5\n")
            << QStringLiteral("document_types[0].description");
        QTest::newRow("enabled as a text") << QByteArray("[[document_types]]\nenabled = \"no\"\n")
                                           << QStringLiteral("document_types[0].enabled");
        QTest::newRow("fields that are texts")
            << QByteArray("[[document_types]]\nname = \"a\"\nfields = [\"x\"]\n")
            << QStringLiteral("document_types[0].fields[0]");
        QTest::newRow("required as a text")
            << QByteArray("[[document_types]]\nname = \"a\"\n[[document_types.fields]]\n"
                          "name = \"n\"\nrequired = \"yes\"\n")
            << QStringLiteral("document_types[0].fields[0].required");
        // Without quotes 2024 is a TOML integer, and an example must be a text.
        QTest::newRow("an example that is a number")
            << QByteArray("[[document_types]]\n[[document_types.fields]]\nexample = 2024\n")
            << QStringLiteral("document_types[0].fields[0].example");
        QTest::newRow("naming as a text") << QByteArray("[[document_types]]\nnaming = \"x\"\n")
                                          << QStringLiteral("document_types[0].naming");
        // In the table form entries have keys instead of positions, so the path contains Invoice
        // where the array form has an index.
        QTest::newRow("a table-form entry with a bad template")
            << QByteArray("[document_types.Invoice.naming]\ntemplate = 1\n")
            << QStringLiteral("document_types.Invoice.naming.template");
    }

    // When the first load fails the page has no contents worth saving, so adding, saving and
    // closing must all leave the file alone.
    void failed_load_never_writes_the_file() {
        QFETCH(QByteArray, text);
        QFETCH(QString, named);
        QVERIFY(write_file(path_, text));
        {
            // The inner block destroys this page before the file is compared, so a write made on
            // the way out would be noticed as well.
            DocumentTypesPage page(path_);
            QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Error Loading File")});
            QCOMPARE(dialogs_->shown[0].icon, DialogService::Icon::Critical);
            const QString message = dialogs_->shown[0].text;
            QVERIFY(message.startsWith(QStringLiteral("Failed to load TOML file: ")));
            if (!named.isEmpty())
                QVERIFY2(message.contains(named + QStringLiteral(" must be")), qPrintable(message));
            QVERIFY(page.is_load_failed());
            QCOMPARE(page.type_list()->count(), 0);
            QVERIFY(!page.save_button()->isEnabled());
            QVERIFY(!page.add_type_button()->isEnabled());
            QVERIFY(page.notice_label()->isVisibleTo(&page));
            // Calls the method directly: the refusal must not depend on the disabled button alone.
            page.add_document_type();
            QCOMPARE(page.type_list()->count(), 0);
            QVERIFY(!page.save_changes());
            QVERIFY(page.confirm_close());
            // Still just the load error: neither the refused save nor the close question opened
            // another box.
            QCOMPARE(dialogs_->shown.size(), std::size_t{1});
        }
        QCOMPARE(read_file(path_), text);
        QVERIFY(!QFileInfo::exists(path_ + QStringLiteral(".bak")));

        // Mended by hand, the file loads on Cancel.
        DocumentTypesPage page(path_);
        // The page above was built on the broken file, so this reload has to lift the failed state
        // as well as fill the list.
        QVERIFY(write_file(path_, "[[document_types]]\nname = \"Fixed\"\n"));
        page._load_toml();
        QVERIFY(!page.is_load_failed());
        QCOMPARE(list_names(page), QStringList{QStringLiteral("Fixed")});
        QVERIFY(page.save_button()->isEnabled());
        QVERIFY(page.add_type_button()->isEnabled());
        QVERIFY(page.notice_label()->isHidden());
    }

    // Here a load succeeded earlier, so the page has contents to save, but the file now holds
    // something it could not read. Replacing that needs a Yes, and the unread text is kept as a
    // backup.
    void failed_reload_asks_before_saving_and_keeps_a_copy() {
        QVERIFY(write_file(path_, kThreeTypes));
        DocumentTypesPage page(path_);
        page.type_list()->setCurrentRow(2);
        page.name_edit()->setText(QStringLiteral("Purchase invoice"));
        // The closing quote is missing, so the text does not parse.
        const QByteArray broken("[[document_types]]\nname = \"Hand edit, half done\n");
        QVERIFY(write_file(path_, broken));

        page._load_toml(); // Cancel
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Error Loading File")});
        // The page keeps what it had: list, selection and unsaved edits.
        QCOMPARE(page.type_list()->count(), 3);
        QCOMPARE(page.type_list()->currentRow(), 2);
        QCOMPARE(page.name_edit()->text(), QStringLiteral("Purchase invoice"));
        QVERIFY(page.is_modified());
        QVERIFY(page.save_button()->isEnabled());
        QVERIFY(page.notice_label()->isVisibleTo(&page));

        dialogs_->shown.clear();
        // With No the save reports failure, and neither the file nor a backup is written.
        dialogs_->answers = {false};
        QVERIFY(!page.save_changes());
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Replace Catalogue File?")});
        QVERIFY(dialogs_->shown[0].text.contains(path_ + QStringLiteral(".bak")));
        QCOMPARE(read_file(path_), broken);
        QVERIFY(!QFileInfo::exists(path_ + QStringLiteral(".bak")));
        QVERIFY(page.is_modified());

        // The usual backup name is already taken. The older copy must survive, so the broken text
        // goes to .bak1.
        QVERIFY(write_file(path_ + QStringLiteral(".bak"), "an older copy"));
        dialogs_->shown.clear();
        dialogs_->answers = {true};
        QVERIFY(page.save_changes());
        QCOMPARE(dialogs_->titles(),
                 (QStringList{QStringLiteral("Replace Catalogue File?"), QStringLiteral("Saved")}));
        QCOMPARE(read_file(path_ + QStringLiteral(".bak")), QByteArray("an older copy"));
        QCOMPARE(read_file(path_ + QStringLiteral(".bak1")), broken);
        // The catalogue now comes from the page, with the unsaved rename that outlived the failed
        // reload.
        QCOMPARE(file_names(path_),
                 (QStringList{QStringLiteral("agreement"), QStringLiteral("bank statement"),
                              QStringLiteral("Purchase invoice")}));
        QVERIFY(page.notice_label()->isHidden());

        dialogs_->shown.clear();
        QVERIFY(page.save_changes()); // the file is the page's again: no question
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Saved")});
    }

    // In this form document_types is a table keyed by type name instead of an array. The page
    // shows it but accepts no edits, and a save keeps the form.
    void table_form_is_read_only_and_saved_back_unchanged() {
        const QByteArray text(R"(version = "1.0"

# Older catalogue, keyed by name.
[document_types.Receipt]
description = "Paid"
enabled = false

[document_types.Invoice]
description = "Bill"
fields = [{ name = "number", description = "No.", example = "7" }]
)");
        QVERIFY(write_file(path_, text));
        DocumentTypesPage page(path_);
        page.resize(1100, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(dialogs_->shown.empty());
        QVERIFY(page.is_read_only());
        QVERIFY(page.notice_label()->isVisible());
        // The list is sorted although the file has Receipt first; the saved file further down
        // keeps Receipt first.
        QCOMPARE(list_names(page),
                 QStringList({QStringLiteral("Invoice"), QStringLiteral("Receipt")}));
        QVERIFY(!page.add_type_button()->isEnabled());

        page.type_list()->setCurrentRow(0);
        QCOMPARE(page.name_edit()->text(), QStringLiteral("Invoice"));
        QCOMPARE(page.description_edit()->toPlainText(), QStringLiteral("Bill"));
        QCOMPARE(page.fields_table()->rowCount(), 1);
        QCOMPARE(page.preview_label()->text(), QStringLiteral("Preview: (no template)"));
        QVERIFY(page.name_edit()->isReadOnly());
        QVERIFY(page.description_edit()->isReadOnly());
        QVERIFY(page.template_edit()->isReadOnly());
        QVERIFY(!page.enabled_check()->isEnabled());
        QVERIFY(!page.required_check(0)->isEnabled());
        QVERIFY(!page.delete_button()->isEnabled());
        QVERIFY(!page.add_field_button()->isEnabled());
        QVERIFY(!page.delete_field_button()->isEnabled());
        QCOMPARE(page.fields_table()->editTriggers(), QAbstractItemView::NoEditTriggers);

        click_list(page, 1, true); // the box flips nothing
        QCOMPARE(page.type_list()->item(1)->data(DocumentTypesPage::ENABLED_ROLE).toBool(), false);
        // Both methods are called without their buttons, so they must themselves respect the
        // read-only state.
        page.add_document_type();
        page.add_field();
        QCOMPARE(page.type_list()->count(), 2);
        QVERIFY(!page.is_modified());
        QVERIFY(page.confirm_close());

        QVERIFY(page.save_changes());
        const TomlDocument saved = parse_toml_file(path_);
        QVERIFY(saved.at("document_types").is_table());
        // The display order must not leak into the file here: the keys stay as written by hand.
        QCOMPARE(keys_of(saved.at("document_types")),
                 QStringList({QStringLiteral("Receipt"), QStringLiteral("Invoice")}));
        QCOMPARE(saved.at("document_types").at("Receipt").at("enabled").as_boolean(), false);
        QCOMPARE(saved.at("document_types")
                     .at("Invoice")
                     .at("fields")
                     .as_array()
                     .at(0)
                     .at("example")
                     .as_string()
                     .str,
                 std::string("7"));
        QVERIFY(read_file(path_).contains("# Older catalogue, keyed by name."));
    }

    // Takes the close question through Cancel, a failing Save, a working Save and Discard, then
    // closes with nothing unsaved.
    void close_question_of_the_page() {
        QVERIFY(write_file(path_, kThreeTypes));
        DocumentTypesPage page(path_);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(page.minimumSize() == QSize(1100, 700));
        QCOMPARE(page.windowTitle(), QStringLiteral("Document Types Editor"));
        page.add_document_type();

        // Each close takes one choice from the queue. An empty queue would give the box's default
        // button, so every expected question gets its own entry.
        dialogs_->choices = {QMessageBox::Cancel};
        QVERIFY(!page.close());
        QVERIFY(page.isVisible());
        QCOMPARE(dialogs_->shown.back().title, QStringLiteral("Unsaved Changes"));
        QCOMPARE(dialogs_->shown.back().text, QStringLiteral("Save changes before closing?"));

        // A save that fails keeps the page open with its edits.
        const QString blocker =
            QFileInfo(path_).absolutePath() + QStringLiteral("/document_types.tmp.toml");
        QVERIFY(QDir().mkpath(blocker));
        dialogs_->choices = {QMessageBox::Save};
        QVERIFY(!page.close());
        QCOMPARE(dialogs_->shown.back().title, QStringLiteral("Error"));
        QVERIFY(page.is_modified());
        // The folder in the place of the temporary file has to go, or the next save would fail as
        // well.
        QVERIFY(QDir(blocker).removeRecursively());

        dialogs_->choices = {QMessageBox::Save};
        QVERIFY(page.close());
        QVERIFY(file_names(path_).contains(QStringLiteral("New Document Type")));

        page.show();
        page.add_document_type();
        dialogs_->choices = {QMessageBox::Discard};
        QVERIFY(page.close());
        // The earlier save stored "New Document Type", so the type added after it gets the number
        // 1. Discard must keep it out of the file.
        QVERIFY(!file_names(path_).contains(QStringLiteral("New Document Type 1")));

        dialogs_->shown.clear();
        page.show();
        // The reload clears any unsaved state, so the close below must open no box; a question
        // would be recorded even with no answer queued.
        page._load_toml();
        QVERIFY(page.close()); // nothing unsaved: no question
        QVERIFY(dialogs_->shown.empty());
    }

    // Closing the main window must respect the same question, although the page is only one of the
    // widgets in its stack.
    void window_close_asks_the_page() {
        auto window = std::make_unique<MainWindow>();
        DocumentTypesPage* page = window->document_types_page();
        QVERIFY(page);
        QCOMPARE(window->stack()->indexOf(page), 3);
        // The window picks the path itself, below the HOME set in initTestCase, so this test does
        // not use path_.
        QCOMPARE(page->toml_path(),
                 QDir(home_->path()).filePath(QStringLiteral(".scrivara/document_types.toml")));
        QVERIFY(page->type_list()->count() > 0); // the seeded default catalogue
        window->edit_document_types();
        QCOMPARE(window->stack()->currentWidget(), page);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));

        QVERIFY(window->close()); // nothing unsaved
        window->show();
        page->add_document_type();
        dialogs_->shown.clear();
        dialogs_->choices = {QMessageBox::Cancel};
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        QCOMPARE(dialogs_->titles(), QStringList{QStringLiteral("Unsaved Changes")});

        const QString blocker = QFileInfo(page->toml_path()).absolutePath() +
                                QStringLiteral("/document_types.tmp.toml");
        QVERIFY(QDir().mkpath(blocker));
        dialogs_->choices = {QMessageBox::Save};
        // The save fails on the blocking folder, so the window must stay open or the added type
        // would be lost.
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        QVERIFY(QDir(blocker).removeRecursively());

        dialogs_->choices = {QMessageBox::Save};
        QVERIFY(window->close());
        QVERIFY(file_names(page->toml_path()).contains(QStringLiteral("New Document Type")));
    }

private:
    // Holds the suite's HOME; the folder is deleted together with this object.
    std::unique_ptr<QTemporaryDir> home_;
    // Shared with the dialog service, so a test can fill the queues and read the boxes while the
    // page uses the same object.
    std::shared_ptr<ScriptedDialogs> dialogs_;
    QString path_;
    int case_ = 0;
};

QTEST_MAIN(DocumentTypesEditorTest)
#include "test_document_types_editor.moc"
