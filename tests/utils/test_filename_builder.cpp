/*
 * Checks how file names are built from a document type, extracted JSON fields and the original
 * name. Most tests are tables: a data function lists rows and its partner runs each one. Tests
 * that need a builder get it from builder_for(), which writes a fresh config file and keeps the
 * ConfigManager alive in managers_, while the cleaning and text helpers are called as static
 * functions. The later tests cover behaviour over time: configuration kept after the first name,
 * first use from several threads, and the search for a free name in a folder.
 */
#include "utils/filename_builder.h"

#include "core/config_manager.h"
#include "fakes/support.h"
#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using scrivara::ConfigManager;
using scrivara::FilenameBuilder;
using scrivara::Json;

namespace {

// With the usual test fields this gives the same text as the default naming, so rows that must
// tell the two apart use another format.
const QString invoice_template = QStringLiteral(
    "[naming.templates.Invoice]\nformat = \"{DocumentType}_{InvoiceNumber}_{Date}\"\n");

// Replaces the whole file. A failure aborts the program, since callers such as builder_for()
// return a value and cannot use the Qt Test checks.
void write_text(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(text.toUtf8());
}

// Leaves an empty file; the duplicate search is tested on names, so content does not matter.
void touch(const QString& path) {
    write_text(path, {});
}

} // namespace

class TestFilenameBuilder final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void build_filename_data();
    void build_filename();
    void sanitize_field_data();
    void sanitize_field();
    void placeholder_data();
    void placeholder();
    void value_text_data();
    void value_text();
    void configuration_is_kept_from_the_first_name();
    void first_names_from_several_threads();
    void handle_duplicate_counts_then_stamps();
    void missing_config_manager_fails();

private:
    // A builder on a config.toml that holds the given [naming] text.
    std::unique_ptr<FilenameBuilder> builder_for(const QString& naming_toml,
                                                 FilenameBuilder::Clock clock = {});

    std::unique_ptr<QTemporaryDir> home_;
    // Builders receive a raw pointer to a manager, so the managers stay here until the next
    // init(). Holding them by unique_ptr keeps their addresses fixed when the vector grows.
    std::vector<std::unique_ptr<ConfigManager>> managers_;
};

// Runs once before the first test and mutes the debug output and the config manager's info
// messages.
void TestFilenameBuilder::initTestCase() {
    QLoggingCategory::setFilterRules(
        QStringLiteral("scrivara.*.debug=false\nscrivara.core.config_manager.info=false"));
}

void TestFilenameBuilder::init() {
    // Managers go first, before the folder with their config files is replaced.
    managers_.clear();
    home_ = scrivara::test_support::temporary_home();
    QVERIFY(home_);
}

// Turns a piece of TOML into a ready builder. Without a clock argument the builder gets an empty
// function and uses the system time.
std::unique_ptr<FilenameBuilder> TestFilenameBuilder::builder_for(const QString& naming_toml,
                                                                  FilenameBuilder::Clock clock) {
    // The number of managers so far makes the name unique, so a second builder in one test does
    // not overwrite the first one's config.
    const QString path = home_->filePath(QStringLiteral("config-%1.toml").arg(managers_.size()));
    // The table header is written here, so plain keys in the given text must come before any
    // template table; after one they would belong to that template.
    write_text(path, QStringLiteral("[naming]\n") + naming_toml);
    managers_.push_back(std::make_unique<ConfigManager>(path));
    return std::make_unique<FilenameBuilder>(managers_.back().get(), std::move(clock));
}

void TestFilenameBuilder::build_filename_data() {
    QTest::addColumn<QString>("naming");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QString>("original");
    QTest::addColumn<QString>("expected");

    // The slashes become dashes and the dots vanish: INV/24/7 turns into INV-24-7 and 5.3.24 into
    // 5324.
    const QByteArray invoice = R"({"invoice_number": "INV/24/7", "date": "5.3.24"})";
    QTest::newRow("template filled") << invoice_template << "Invoice" << invoice << "a.pdf"
                                     << "Invoice_INV-24-7_5324";
    // With no date the template cannot be filled completely. The whole template is then given up
    // for the default name, which joins the type and the values with underscores.
    QTest::newRow("placeholder without value uses default")
        << invoice_template << "Invoice" << QByteArray(R"({"invoice_number": "INV/24/7"})")
        << "a.pdf"
        << "Invoice_INV-24-7";
    // In this and the next two rows the X_ prefix is the witness: it would appear in the result if
    // the template were used.
    QTest::newRow("template key differing in case is not used")
        << "[naming.templates.invoice]\nformat = \"X_{InvoiceNumber}\"\n"
        << "Invoice" << invoice << "a.pdf"
        << "Invoice_INV-24-7_5324";
    QTest::newRow("disabled template")
        << "[naming.templates.Invoice]\nformat = \"X_{InvoiceNumber}\"\nenabled = false\n"
        << "Invoice" << invoice << "a.pdf"
        << "Invoice_INV-24-7_5324";
    QTest::newRow("templates switched off")
        << "use_templates = false\n[naming.templates.Invoice]\nformat = \"X_{InvoiceNumber}\"\n"
        << "Invoice" << invoice << "a.pdf"
        << "Invoice_INV-24-7_5324";
    QTest::newRow("empty template format") << "[naming.templates.Invoice]\nformat = \"\"\n"
                                           << "Invoice" << invoice << "a.pdf"
                                           << "Invoice_INV-24-7_5324";
    // No field yields {x}, since placeholders start with a capital, so the braces would survive
    // filling. That is treated like a missing value.
    QTest::newRow("stray braces in template text")
        << "[naming.templates.Invoice]\nformat = \"{InvoiceNumber}_{x}\"\n"
        << "Invoice" << invoice << "a.pdf"
        << "Invoice_INV-24-7_5324";
    // The template is dropped as a whole; cleaning it would have given -INV-24-7 instead.
    QTest::newRow("template text with a path separator is refused")
        << "[naming.templates.Invoice]\nformat = \"../{InvoiceNumber}\"\n"
        << "Invoice" << invoice << "a.pdf"
        << "Invoice_INV-24-7_5324";
    QTest::newRow("later field of the same placeholder wins")
        << "[naming.templates.Invoice]\nformat = \"{InvoiceNumber}\"\n"
        << "Invoice" << QByteArray(R"({"invoice_number": "A", "Invoice Number": "B"})") << "a.pdf"
        << "B";
    // The type is only a starting value for {DocumentType}; a document_type field replaces it.
    QTest::newRow("field overrides the document type")
        << "[naming.templates.Invoice]\nformat = \"{DocumentType}-{Total}\"\n"
        << "Invoice" << QByteArray(R"({"document_type": "Bill", "total": 5})") << "a.pdf"
        << "Bill-5";
    // A key made of underscores turns into the empty placeholder {}, which the format can use like
    // any other.
    QTest::newRow("placeholder of separators only")
        << "[naming.templates.Invoice]\nformat = \"{DocumentType}_{}\"\n"
        << "Invoice" << QByteArray(R"({"__": "v"})") << "a.pdf"
        << "Invoice_v";
    // Null, blanks and dots alone all come to nothing, so the stem "scan 01" takes the place of
    // the values.
    QTest::newRow("no usable values uses the stem")
        << ""
        << "Receipt" << QByteArray(R"({"total": null, "note": "  ", "x": "..."})") << "scan 01.pdf"
        << "Receipt_scan_01";
    // Cutting .gz leaves archive.tar, and cleaning then removes the remaining dot.
    QTest::newRow("stem drops the last suffix only")
        << ""
        << "Receipt" << QByteArray("{}") << "archive.tar.gz"
        << "Receipt_archivetar";
    // Text keeps its trailing zero, so "9.50" gives 950 where the number 9.5 in the next row gives
    // 95.
    QTest::newRow("amount as text") << ""
                                    << "Invoice" << QByteArray(R"({"amount": "9.50"})") << "a.pdf"
                                    << "Invoice_950";
    QTest::newRow("amount as number") << ""
                                      << "Invoice" << QByteArray(R"({"amount": 9.5})") << "a.pdf"
                                      << "Invoice_95";
    // A whole float is written as 15.0 before cleaning, hence 150, and true is written with a
    // capital.
    QTest::newRow("whole float and boolean")
        << ""
        << "Invoice" << QByteArray(R"({"total": 15.0, "paid": true})") << "a.pdf"
        << "Invoice_150_True";
    // The null is skipped without using up a place: 1, two and 3 are taken and 4 is left out.
    QTest::newRow("first three values only")
        << ""
        << "Invoice" << QByteArray(R"({"a": 1, "b": null, "c": "two", "d": 3, "e": 4})") << "a.pdf"
        << "Invoice_1_two_3";
    // The object is first written out as text with quotes and braces. Then colons become dashes,
    // spaces become underscores and the rest of the punctuation vanishes. A null inside it appears
    // as None and is not skipped.
    QTest::newRow("nested object")
        << ""
        << "Invoice" << QByteArray(R"({"party": {"name": "ACME Ltd", "gstin": null}})") << "a.pdf"
        << "Invoice_name-_ACME_Ltd_gstin-_None";
    QTest::newRow("value of 60 characters cut to 50")
        << ""
        << "Invoice" << QByteArray(R"({"n": ")" + QByteArray(60, 'x') + "\"}") << "a.pdf"
        << QStringLiteral("Invoice_") + QString(50, QLatin1Char('x'));
    // The type is cleaned like a value. The two dots under c clean to nothing and do not count, so
    // d still fits in as the third value, joined up as null once its control characters are gone.
    QTest::newRow("hostile values")
        << ""
        << "../Invoice"
        << QByteArray(R"({"a": "../../x", "b": "a/b", "c": "..", "d": "n\u0000u\u0001l\nl"})")
        << "a.pdf"
        << "-Invoice_--x_a-b_null";
    // Slashes of the folder part would show up as dashes, so that part must be cut off first. The
    // empty type still leaves its joining underscore.
    QTest::newRow("hostile stem") << ""
                                  << "" << QByteArray("{}") << "../../..pdf"
                                  << "_pdf";
}

void TestFilenameBuilder::build_filename() {
    QFETCH(QString, naming);
    QFETCH(QString, type);
    QFETCH(QByteArray, fields);
    QFETCH(QString, original);
    QFETCH(QString, expected);
    const auto builder = builder_for(naming);
    // The result carries no extension, even though one is passed in.
    QCOMPARE(builder->build_filename(type, Json::parse(fields.toStdString()), original,
                                     QStringLiteral(".pdf")),
             expected);
}

void TestFilenameBuilder::sanitize_field_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("max_length");
    QTest::addColumn<QString>("expected");
    // Each separator gives its own dash and runs are not merged, so the colon and backslash after
    // C leave two.
    QTest::newRow("separators become dashes") << "C:\\a/b|c" << 50 << "C--a-b-c";
    // The space is followed only by characters that vanish, so it ends up last and is trimmed
    // instead of leaving an underscore.
    QTest::newRow("dots and punctuation vanish") << "5.3.24, *?\"<>'()[]&#" << 50 << "5324";
    QTest::newRow("space runs become one underscore") << "  a   b  c " << 50 << "a_b_c";
    // Only real spaces become underscores. A tab or line break joins its neighbours, so a, b and c
    // run together.
    QTest::newRow("tabs and line breaks vanish") << "a\tb\nc d" << 50 << "abc_d";
    QTest::newRow("non-ascii vanishes")
        << QString::fromUtf8("Caf\xc3\xa9 \xe2\x82\xac") << 50 << "Caf";
    QTest::newRow("parent folder") << "../../x" << 50 << "--x";
    // The result may be empty, and code that builds names has to handle that.
    QTest::newRow("only dots") << ".." << 50 << "";
    // The explicit length of 6 is needed because the text holds a NUL byte. The literal is split
    // before the c, which would otherwise be read as another digit of the \x7f escape.
    QTest::newRow("nul and control characters") << QString::fromUtf8("a\0b\x01\x7f"
                                                                     "c",
                                                                     6)
                                                << 50 << "abc";
    QTest::newRow("cut to the limit") << "abcdef" << 3 << "abc";
    QTest::newRow("huge value") << QString(100000, QLatin1Char('y')) << 50
                                << QString(50, QLatin1Char('y'));
    QTest::newRow("empty") << "" << 50 << "";
}

void TestFilenameBuilder::sanitize_field() {
    QFETCH(QString, value);
    QFETCH(int, max_length);
    QFETCH(QString, expected);
    QCOMPARE(FilenameBuilder::sanitize_field(value, max_length), expected);
    // The overload for JSON values must agree with the one for plain text on every row.
    QCOMPARE(FilenameBuilder::sanitize_field(Json(value.toStdString()), max_length), expected);
}

void TestFilenameBuilder::placeholder_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("snake case") << "invoice_number"
                                << "{InvoiceNumber}";
    QTest::newRow("dashes") << "due-date"
                            << "{DueDate}";
    // Only separators start a new word. The rest of a word is lowered, so the inner capital N is
    // lost.
    QTest::newRow("camel case") << "invoiceNumber"
                                << "{Invoicenumber}";
    QTest::newRow("upper case") << "GSTIN"
                                << "{Gstin}";
    // A run of mixed separators counts as one break, and those at either end add no empty words.
    QTest::newRow("mixed separator runs") << "  total -_ amount\t"
                                          << "{TotalAmount}";
    QTest::newRow("empty") << ""
                           << "{}";
    QTest::newRow("separators only") << "_- \t_"
                                     << "{}";
}

void TestFilenameBuilder::placeholder() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(FilenameBuilder::field_name_to_placeholder(name), expected);
}

void TestFilenameBuilder::value_text_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected");
    // Text at the top level comes back bare; quotes appear only inside arrays and objects.
    QTest::newRow("text unchanged") << QByteArray(R"("it's")") << "it's";
    QTest::newRow("negative integer") << QByteArray("-42") << "-42";
    QTest::newRow("fraction") << QByteArray("0.1") << "0.1";
    QTest::newRow("whole float") << QByteArray("15.0") << "15.0";
    // From 1e16 upwards, and below 0.0001, the exponent form is used, with a sign and at least two
    // digits.
    QTest::newRow("large float") << QByteArray("1e16") << "1e+16";
    QTest::newRow("small float") << QByteArray("0.00001") << "1e-05";
    QTest::newRow("false") << QByteArray("false") << "False";
    // Inner text gets single quotes, or double quotes if it holds only an apostrophe. With both
    // kinds inside, single quotes stay and the apostrophe is escaped.
    QTest::newRow("nested") << QByteArray(
                                   R"([1, "a", null, false, {"k": "it's", "q": "a\"b'c"}, []])")
                            << R"([1, 'a', None, False, {'k': "it's", 'q': 'a"b\'c'}, []])";
}

void TestFilenameBuilder::value_text() {
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    QCOMPARE(FilenameBuilder::value_text(Json::parse(json.toStdString())), expected);
}

void TestFilenameBuilder::configuration_is_kept_from_the_first_name() {
    const auto builder =
        builder_for(QStringLiteral("max_filename_length = 30\n") + invoice_template);
    Json fields = Json::object();
    fields["invoice_number"] = "N1";
    fields["date"] = std::string(40, 'd');
    // A limit of 30 leaves 20 characters for the name, ten fewer. The prefix Invoice_N1_ takes 11
    // of them, so 9 of the 40 letters remain.
    QCOMPARE(builder->build_filename(QStringLiteral("Invoice"), fields, QStringLiteral("a.pdf")),
             QStringLiteral("Invoice_N1_") + QString(9, QLatin1Char('d')));

    // The new text drops both the limit and the template. Reading it again would let all 40
    // letters through, so an unchanged second name shows that the first configuration is still in
    // use.
    write_text(managers_.back()->config_path(),
               QStringLiteral("[naming]\nuse_templates = false\n"));
    QCOMPARE(builder->_get_config().at("naming").at("max_filename_length").as_integer(), 30);
    QCOMPARE(builder->build_filename(QStringLiteral("Invoice"), fields, QStringLiteral("a.pdf")),
             QStringLiteral("Invoice_N1_") + QString(9, QLatin1Char('d')));

    // The default limit leaves 245 of 255 characters.
    const auto long_names =
        builder_for(QStringLiteral("[naming.templates.Invoice]\nformat = \"{DocumentType}_%1\"\n")
                        .arg(QString(300, QLatin1Char('z'))));
    QCOMPARE(
        long_names
            ->build_filename(QStringLiteral("Invoice"), Json::object(), QStringLiteral("a.pdf"))
            .size(),
        245);
}

// No name is built beforehand, so the threads compete to load the configuration on first use.
void TestFilenameBuilder::first_names_from_several_threads() {
    const auto builder = builder_for(invoice_template);
    Json fields = Json::object();
    fields["invoice_number"] = "INV/24/7";
    fields["date"] = "5.3.24";
    // The vector has its full size before the threads start; each writes its own element and
    // nothing is moved meanwhile.
    std::vector<QString> names(8);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < names.size(); ++i)
        workers.emplace_back([&, i] {
            names[i] =
                builder->build_filename(QStringLiteral("Invoice"), fields, QStringLiteral("a.pdf"));
        });
    // All threads must end before the names are read, and destroying a thread that was not joined
    // would end the program.
    for (auto& worker : workers)
        worker.join();
    for (const QString& name : names)
        QCOMPARE(name, QStringLiteral("Invoice_INV-24-7_5324"));
}

void TestFilenameBuilder::handle_duplicate_counts_then_stamps() {
    const QDateTime fixed(QDate(2024, 3, 5), QTime(14, 7, 9));
    // The fixed clock makes the time stamp in the fallback name predictable.
    const auto builder = builder_for({}, [fixed] { return fixed; });
    QTemporaryDir dir;
    const auto in_dir = [&](const QString& name) { return dir.filePath(name); };

    // Counting starts at 1 without looking for Inv.pdf itself, so even an empty folder gives a
    // numbered name.
    QCOMPARE(builder->handle_duplicate(QStringLiteral("Inv"), QStringLiteral(".pdf"), dir.path()),
             QStringLiteral("Inv_1"));
    touch(in_dir(QStringLiteral("Inv_1.pdf")));
    touch(in_dir(QStringLiteral("Inv_2.txt"))); // another extension does not clash
    // A plain existence test follows links and would call this name free, as the link leads
    // nowhere. The search has to notice the link itself.
    QVERIFY(QFile::link(in_dir(QStringLiteral("nowhere")), in_dir(QStringLiteral("Inv_3.pdf"))));
    QCOMPARE(builder->handle_duplicate(QStringLiteral("Inv"), QStringLiteral(".pdf"), dir.path()),
             QStringLiteral("Inv_2"));
    touch(in_dir(QStringLiteral("Inv_2.pdf")));
    QCOMPARE(builder->handle_duplicate(QStringLiteral("Inv"), QStringLiteral(".pdf"), dir.path()),
             QStringLiteral("Inv_4")); // the dangling link holds its name

    // Fills all the numbers up to 999, after which the search turns to the clock. Touching
    // Inv_3.pdf writes through the link and creates the file it points to.
    for (int i = 1; i <= 999; ++i)
        touch(in_dir(QStringLiteral("Inv_%1.pdf").arg(i)));
    QCOMPARE(builder->handle_duplicate(QStringLiteral("Inv"), QStringLiteral(".pdf"), dir.path()),
             QStringLiteral("Inv_20240305_140709"));
    // With the stamped name taken too, a counter is added behind the stamp.
    touch(in_dir(QStringLiteral("Inv_20240305_140709.pdf")));
    QCOMPARE(builder->handle_duplicate(QStringLiteral("Inv"), QStringLiteral(".pdf"), dir.path()),
             QStringLiteral("Inv_20240305_140709_1"));

    // The system clock is the default.
    const auto plain = builder_for({});
    // The real time is unknown here, so only the shape is checked: eight digits for the date and
    // six for the time.
    QVERIFY(QRegularExpression(QStringLiteral("^Inv_\\d{8}_\\d{6}$"))
                .match(plain->handle_duplicate(QStringLiteral("Inv"), QStringLiteral(".pdf"),
                                               dir.path()))
                .hasMatch());
}

void TestFilenameBuilder::missing_config_manager_fails() {
    // The null pointer is refused by the constructor, before any name is asked for.
    QVERIFY_THROWS_EXCEPTION(scrivara::InvalidArgument, FilenameBuilder(nullptr));
}

QTEST_GUILESS_MAIN(TestFilenameBuilder)
#include "test_filename_builder.moc"
