/*
 * Pins down the exact text built from a document type catalogue and the exact messages given when
 * one is malformed, missing or unreadable. The formatting tests pass TOML text through parse_toml
 * straight into format_catalog_for_llm, while the loading and batch tests write files below home_
 * and name them in a small [naming] configuration. init() replaces home_ before each test function
 * and each data row, so a catalogue written by one cannot be found by the next. The last test runs
 * the formatter on the catalogue in the application's own resources.
 */
#include "core/document_catalog.h"
#include "fakes/support.h"
#include "utils/errors.h"
#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace scrivara;
using test_support::parse_toml;
using test_support::write_file;

namespace {

// Ends with a single newline, and it is the whole result when no entry is left. The first entry
// then adds two more newlines before its "## " heading, hence the three in a row in the expected
// texts.
const char* kHeader = "Available Document Types:\n";
const std::string kNotFound =
    "Could not load document types definition. Neither document_types.toml nor FileTypes.md found.";

} // namespace

class TestDocumentCatalog final : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home_;

private slots:
    void init() {
        // Assigning the pointer deletes the previous QTemporaryDir, which removes its directory
        // and the files in it.
        home_ = test_support::temporary_home();
        QVERIFY(home_);
    }

    void formats_catalogue_data() {
        QTest::addColumn<QByteArray>("catalogue");
        QTest::addColumn<QByteArray>("expected");

        // Covers both bullet shapes: a field with a description becomes "- vendor_name: Vendor",
        // one without becomes "- invoice_number" with no colon. The text ends without a newline.
        QTest::newRow("one entry")
            << QByteArray(
                   "[[document_types]]\nname = \"Invoice\"\ndescription = \"Purchase bill\"\n"
                   "[[document_types.fields]]\nname = \"vendor_name\"\ndescription = \"Vendor\"\n"
                   "[[document_types.fields]]\nname = \"invoice_number\"\n")
            << QByteArray("Available Document Types:\n\n\n## Invoice\nDescription: Purchase bill\n"
                          "Fields to extract:\n- vendor_name: Vendor\n- invoice_number");

        // Three entries become two headings. "Off" vanishes, "Receipt" keeps only its heading
        // because its description and field list are empty, and the entry without a name is shown
        // as "Unknown". Of that entry's three fields just "year" has a usable name, and its empty
        // description leaves no colon.
        QTest::newRow("skips disabled entries and unnamed fields")
            << QByteArray(
                   "version = \"1.0\"\n"
                   "[[document_types]]\nname = \"Off\"\nenabled = false\ndescription = \"hidden\"\n"
                   "[[document_types]]\nname = \"Receipt\"\nenabled = true\ndescription = "
                   "\"\"\nfields = []\n"
                   "[[document_types]]\ndescription = \"No name\"\n"
                   "[[document_types.fields]]\ndescription = \"unnamed\"\n"
                   "[[document_types.fields]]\nname = \"\"\n"
                   "[[document_types.fields]]\nname = \"year\"\ndescription = \"\"\n")
            << QByteArray(
                   "Available Document Types:\n\n\n## Receipt\n\n## Unknown\nDescription: No name\n"
                   "Fields to extract:\n- year");

        // Here the table key is the type's name. "Invoice" has fields but no year, so a year line
        // is appended; "Dated" already has one and keeps its own description "Y"; "Plain" has no
        // fields and gets none. The expected order is that of the text, not alphabetical, so key
        // order must survive parsing.
        QTest::newRow("older table form adds the year")
            << QByteArray(
                   "[document_types.Invoice]\ndescription = \"Bill\"\nfields = [{ name = "
                   "\"vendor\" }]\n"
                   "[document_types.Dated]\nfields = [{ name = \"year\", description = \"Y\" }]\n"
                   "[document_types.Plain]\ndescription = \"No fields\"\n"
                   "[document_types.Off]\nenabled = false\nfields = [{ name = \"x\" }]\n")
            << QByteArray("Available Document Types:\n\n\n## Invoice\nDescription: Bill\nFields to "
                          "extract:\n"
                          "- vendor\n- year: Year of the document\n\n## Dated\nFields to "
                          "extract:\n- year: Y\n\n"
                          "## Plain\nDescription: No fields");

        QTest::newRow("no document_types")
            << QByteArray("version = \"1.0\"\n") << QByteArray(kHeader);
        QTest::newRow("empty list") << QByteArray("document_types = []\n") << QByteArray(kHeader);
        // A text where the list should be counts as having no entries and raises nothing, whereas
        // a wrong type inside an entry is an error in the next test.
        QTest::newRow("another kind")
            << QByteArray("document_types = \"Invoice\"\n") << QByteArray(kHeader);
        QTest::newRow("all disabled")
            << QByteArray("[[document_types]]\nname = \"A\"\nenabled = false\n")
            << QByteArray(kHeader);
    }

    void formats_catalogue() {
        QFETCH(QByteArray, catalogue);
        QFETCH(QByteArray, expected);
        QCOMPARE(
            QByteArray::fromStdString(format_catalog_for_llm(parse_toml(catalogue.toStdString()))),
            expected);
    }

    void wrong_types_are_errors_naming_the_key() {
        // Entries and fields are counted from 1. The name in brackets appears once it is known to
        // be a text, so the entry with name = 7 is identified by its number alone, and the table
        // form uses its quoted key instead of a number.
        const std::vector<std::pair<std::string, std::string>> cases{
            {"[[document_types]]\nname = \"A\"\nenabled = \"yes\"\n",
             "document type 1 (\"A\"), key \"enabled\" must be true or false, not a text"},
            {"document_types = [1]\n", "document type 1 must be a table, not a whole number"},
            {"[[document_types]]\nname = \"A\"\n[[document_types]]\nname = \"B\"\n"
             "description = 5\n",
             "document type 2 (\"B\"), key \"description\" must be a text, not a whole number"},
            {"[[document_types]]\nname = 7\n",
             "document type 1, key \"name\" must be a text, not a whole number"},
            {"[[document_types]]\nname = \"A\"\nfields = [{ name = \"x\" }, { name = 3 }]\n",
             "document type 1 (\"A\"), field 2, key \"name\" must be a text, not a whole number"},
            {"[[document_types]]\nname = \"A\"\nfields = \"x\"\n",
             "document type 1 (\"A\"), key \"fields\" must be a list of tables, not a text"},
            {"[document_types]\nInvoice = 2\n",
             "document type \"Invoice\" must be a table, not a whole number"},
        };
        for (const auto& [text, detail] : cases) {
            std::string error;
            try {
                (void)format_catalog_for_llm(parse_toml(text));
            } catch (const Error& e) {
                error = e.what();
            }
            // error starts empty for each case, so a catalogue that is wrongly accepted fails here
            // instead of slipping through.
            QCOMPARE(error, "Invalid document type catalogue: " + detail);
        }
    }

    void loads_file_named_by_configuration() {
        QVERIFY(write_file(home_->path() + QStringLiteral("/cat/types.toml"),
                           "[[document_types]]\nname = \"Payslip\"\n"));
        std::vector<std::string> logged;
        const auto log = [&](const std::string& line) { logged.push_back(line); };

        // The file was written under home_, so finding it through "~/" also shows that the tilde
        // is expanded to the temporary home.
        const AppConfig config = parse_toml("[naming]\ntemplates_file = \"~/cat/types.toml\"\n");
        QCOMPARE(load_document_types_text(config, log), std::string(kHeader) + "\n\n## Payslip");

        // Without the key, the catalogue in the app folder is read.
        QVERIFY(write_file(app_data_dir() + QStringLiteral("/document_types.toml"),
                           "[[document_types]]\nname = \"Default\"\n"));
        QCOMPARE(load_document_types_text(parse_toml(""), log),
                 std::string(kHeader) + "\n\n## Default");
        // Both loads are covered by this check: a successful load writes nothing to the log.
        QVERIFY(logged.empty());
    }

    void missing_or_broken_catalogue_fails() {
        std::vector<std::string> logged;
        const auto log = [&](const std::string& line) { logged.push_back(line); };
        // Turns the outcome into a string, so an unexpected success shows up as "(no error)" in
        // the failed comparison.
        const auto error_for = [&](const AppConfig& config) {
            try {
                (void)load_document_types_text(config, log);
            } catch (const Error& e) {
                return std::string(e.what());
            }
            return std::string("(no error)");
        };

        // A configured file that does not exist gives the fixed message, without its path, and no
        // log line; only a file that is present but unusable is logged.
        QCOMPARE(error_for(parse_toml("[naming]\ntemplates_file = \"~/none.toml\"\n")), kNotFound);
        QVERIFY(logged.empty());

        // A file that is there but cannot be used: the failure says what is wrong with it.
        const QString broken = home_->path() + QStringLiteral("/broken.toml");
        QVERIFY(write_file(broken, "[[document_types]\n"));
        const std::string error =
            error_for(parse_toml("[naming]\ntemplates_file = \"~/broken.toml\"\n"));
        // rfind with position 0 tests for a prefix. What follows the colon is the parser's own
        // wording and is left unchecked.
        QVERIFY2(error.rfind("Could not load document types definition from " +
                                 broken.toStdString() + ": ",
                             0) == 0,
                 error.c_str());
        QCOMPARE(logged.size(), std::size_t(1));
        QVERIFY2(logged[0].rfind("Warning: Could not load " + broken.toStdString() + ": ", 0) == 0,
                 logged[0].c_str());

        // A caller without a log callback gets the same failure.
        QVERIFY_THROWS_EXCEPTION(
            Error, (void)load_document_types_text(
                       parse_toml("[naming]\ntemplates_file = \"~/broken.toml\"\n"), {}));
    }

    // Once before a batch: a catalogue that is there and cannot be used is refused with its
    // file, entry and key; a usable or missing one passes (files then fail one by one).
    void checked_before_a_batch() {
        const AppConfig config = parse_toml("[naming]\ntemplates_file = \"~/types.toml\"\n");
        const QString path = home_->path() + QStringLiteral("/types.toml");
        // The bare call is the check: it passes by returning, and an exception would fail the
        // test.
        check_document_types(config); // missing

        QVERIFY(write_file(path, "[[document_types]]\nname = \"Invoice\"\n"));
        check_document_types(config);

        QVERIFY(write_file(path, "[[document_types]]\nname = \"Invoice\"\ndescription = 5\n"));
        std::string error;
        try {
            check_document_types(config);
        } catch (const CatalogError& e) {
            error = e.what();
        }
        // Two layers meet in this message: the loader's prefix with the full path, then the
        // formatter's own text with entry and key.
        QCOMPARE(error, "Could not load document types definition from " + path.toStdString() +
                            ": Invalid document type catalogue: document type 1 (\"Invoice\"), "
                            "key \"description\" must be a text, not a whole number");

        QVERIFY(write_file(path, "[[document_types]\n"));
        // Broken TOML syntax has to arrive as the same CatalogError as a wrong value type, so a
        // caller needs one handler for both.
        QVERIFY_THROWS_EXCEPTION(CatalogError, check_document_types(config));
    }

    void shipped_catalogue_formats() {
        const AppConfig catalogue = parse_toml_file(
            get_resource_path(QStringLiteral("defaults/document_types.default.toml")));
        const std::string text = format_catalog_for_llm(catalogue);
        // The newlines around the name demand a whole heading line, so a longer title starting
        // with "Contract" would not count. They also demand that something follows the heading, as
        // a bare last entry would end without a newline.
        for (const char* name :
             {"Invoice", "Receipt", "Bank Statement", "Contract", "Payslip", "Tax Document"})
            QVERIFY2(text.find(std::string("\n## ") + name + "\n") != std::string::npos, name);
        // The formatted texts expected above carry names and descriptions only, so naming,
        // required and example have to be checked on the parsed tables.
        for (const AppConfig& entry : catalogue.at("document_types").as_array()) {
            QVERIFY(entry.at("naming").at("template").is_string());
            for (const AppConfig& field : entry.at("fields").as_array()) {
                QVERIFY(field.at("required").is_boolean());
                QVERIFY(field.at("example").is_string());
            }
        }
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// below for its meta-object code to be compiled in.
QTEST_GUILESS_MAIN(TestDocumentCatalog)
#include "test_document_catalog.moc"
