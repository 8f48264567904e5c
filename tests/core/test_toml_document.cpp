/*
 * Drives the TOML document code through full cycles: parse a text, perhaps edit the tree, write it
 * back, then compare both the tree and the exact bytes. The first half works on layout and values,
 * with rewrites in memory or through a file in a temporary folder. The second half covers
 * refusals, where malformed or too deeply nested text must raise InvalidData, next to a text at
 * the permitted depth that must still parse. The last pair of slots writes through symbolic links
 * and inspects the folder afterwards.
 */
#include "core/toml_document.h"
#include "fakes/support.h"
#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

using namespace scrivara;
using test_support::parse_toml;

namespace {

QByteArray repeated(const QByteArray& piece, int times) {
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// "part.part.part = 1" with n parts.
QByteArray dotted(int parts) {
    // The result is 2n - 1 bytes without the " = 1", and part k, counted from 0, starts at byte
    // 2k. The refusal rows rely on this for their offsets. Any count below 2 gives a single "a".
    QByteArray key = "a";
    for (int i = 1; i < parts; ++i)
        key += ".a";
    return key;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// its namesake, which then runs once per row. The column names and types given to addColumn must
// match the QFETCH lines of that namesake.
class TestTomlDocument final : public QObject {
    Q_OBJECT

private slots:
    void rewrite_keeps_values_order_and_comments() {
        // The [extra.items.naming] header belongs to the items element opened last, "B", so it has
        // to be written after that element and before any further one. [hollow] has no keys, and
        // [holder.inner] creates its parent without a header for it.
        const std::string text = R"(# file header

version = 1

[extra]
# a long text whose spaces fall where a wrapping writer would split it
long = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa    bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
)"
                                 // Outside the raw text: moc misreads escapes inside raw strings.
                                 "quotes = \"say \\\"hi\\\"\\nthen\\ttab \\\\ \\u0001 done\"\n"
                                 R"(literal = 'C:\Users\x'
zeta = 1
alpha = -2.5e-300
when = 2024-03-01T10:20:30+05:30
day = 2024-03-01
mixed = [1, "two", { three = 3 }]
empty = []
"odd key.with dot" = { inner = [1, 2, 3], "sp ace" = true }

# per type
[[extra.items]]
name = "A"
fields = []

[[extra.items]]
name = "B"
[extra.items.naming]
template = "{DocumentType}"

[hollow]

[holder.inner]
x = 1
)";
        const TomlDocument original = parse_toml(text);
        const std::string written = to_toml_text(original);
        const TomlDocument back = parse_toml(written);
        QCOMPARE(back, original); // values, key order and comments
        // Writing must reach a fixed point: text that came from the writer goes through another
        // cycle without changing a byte.
        QCOMPARE(to_toml_text(back), written);
        QVERIFY(written.starts_with("# file header\n\nversion = 1\n"));
        // An empty table has nothing but its header to show that it exists, so the header must be
        // written.
        QVERIFY(written.find("\n[hollow]\n") != std::string::npos);
        // The closing bracket in the pattern matters: "[holder.inner]" does not contain
        // "[holder]", so only an added parent header would match.
        QVERIFY(written.find("[holder]") == std::string::npos);

        std::vector<std::string> keys;
        for (const auto& entry : back.at("extra").as_table())
            keys.push_back(entry.first);
        // The items tables come last, as in the source: a plain key written after [[extra.items]]
        // would be read as part of that item.
        const std::vector<std::string> expected{
            "long",  "quotes", "literal",          "zeta", "alpha", "when", "day",
            "mixed", "empty",  "odd key.with dot", "items"};
        QCOMPARE(keys, expected);
    }

    void rewrite_keeps_layout_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected"); // empty: the text itself

        // The one difference is the blank line added before [types.naming]. The commented-out
        // [[types]] block must stay between the two real items and not be taken for a third.
        QTest::newRow("tables of an array with comments")
            << QByteArray(
                   "# catalogue\n\n# the first type\n[[types]] # most common\nname = \"A\"\n"
                   "# fields = []\n\n# [[types]]\n# name = \"old\"\n\n[[types]]\nname = \"B\"\n"
                   "[types.naming] # own template\nformat = \"{DocumentType}\"\n")
            << QByteArray(
                   "# catalogue\n\n# the first type\n[[types]] # most common\nname = \"A\"\n"
                   "# fields = []\n\n# [[types]]\n# name = \"old\"\n\n[[types]]\nname = \"B\"\n"
                   "\n[types.naming] # own template\nformat = \"{DocumentType}\"\n");
        // A '#' starts a comment only outside a string, so each string kind has one inside. The
        // multi-line text ends in four quotes: the first belongs to the text and the other three
        // close it.
        QTest::newRow("texts holding a hash")
            << QByteArray("url = \"https://x.test/#a\" # real one\nlit = 'C:\\#1' # also\n"
                          "multi = \"\"\"\n# not a comment\nline \"\"\"\"\n# after the text\n")
            << QByteArray();
        QTest::newRow("dotted keys and a table without header")
            << QByteArray("[holder.inner] # no [holder]\nx = 1 # one\n# y = 2\n") << QByteArray();
        // Indentation before a comment is kept as written, tabs included, while the indentation of
        // a key is dropped.
        QTest::newRow("indented comments and keys")
            << QByteArray("[a]\n    # indented note\n    x = 1\n\t# tabbed\n")
            << QByteArray("[a]\n    # indented note\nx = 1\n\t# tabbed\n");
        QTest::newRow("windows line ends") << QByteArray("a = 1 # one\r\n# two\r\n\r\n# end\r\n")
                                           << QByteArray("a = 1 # one\n# two\n\n# end\n");
        // A header gains a blank line before it when there was none. The list was not changed, so
        // it keeps its line breaks and inner comment.
        QTest::newRow("headers without blank lines")
            << QByteArray("x = 1\n[b]\ny = [\n  2, # two\n]\n[c]\n")
            << QByteArray("x = 1\n\n[b]\ny = [\n  2, # two\n]\n\n[c]\n");
        // With no key or table in the file, the comments have no entry to hang on and must be held
        // by the document itself.
        QTest::newRow("only comments")
            << QByteArray("# nothing set yet\n\n# really\n") << QByteArray();
    }

    // Every comment and blank line keeps its place; a second rewrite changes nothing.
    void rewrite_keeps_layout() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        // An empty expected column means the row must come back byte for byte, so no row can ask
        // for an empty file.
        if (expected.isEmpty())
            expected = text;
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("doc.toml"));
        QVERIFY(test_support::write_file(path, text));
        const TomlDocument document = parse_toml_file(path);
        write_toml_file(path, document);
        const QByteArray written = test_support::read_file(path);
        // Compared as lists of lines, so that a failure points at the first line that differs
        // instead of printing two long texts.
        QCOMPARE(written.split('\n'), expected.split('\n'));
        QCOMPARE(parse_toml_file(path), document);
        write_toml_file(path, parse_toml_file(path));
        QCOMPARE(test_support::read_file(path), written);
    }

    // A list written anew keeps the comments that stood inside it, above its key.
    void changed_list_keeps_its_comments() {
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("doc.toml"));
        QVERIFY(test_support::write_file(
            path, "# jobs\nfiles = [\n  \"a\", # first\n  # \"b\",\n] # left\nnext = 1\n"));
        TomlDocument document = parse_toml_file(path);
        // Changing the list makes its old line layout unusable, so it is written on one line. "#
        // first" and the commented-out element move above the key in their old order, below "#
        // jobs", while "# left" stays at the end of the value's line.
        document["files"].as_array().push_back(TomlDocument("c"));
        write_toml_file(path, document);
        QCOMPARE(test_support::read_file(path).split('\n'),
                 QByteArray("# jobs\n# first\n# \"b\",\nfiles = [\"a\", \"c\"] # left\nnext = 1\n")
                     .split('\n'));
    }

    void special_floats_survive_a_rewrite() {
        TomlDocument doc = parse_toml("a = 1.0\n");
        doc["nan"] = std::numeric_limits<double>::quiet_NaN();
        doc["inf"] = -std::numeric_limits<double>::infinity();
        // The smallest positive double: a writer or reader that rounds it to zero fails the
        // comparison below.
        doc["tiny"] = 5e-324;
        const TomlDocument back = parse_toml(to_toml_text(doc));
        // NaN is unequal to itself, so neither a comparison of values nor one of whole documents
        // could confirm it.
        QVERIFY(std::isnan(back.at("nan").as_floating()));
        QCOMPARE(back.at("inf").as_floating(), -std::numeric_limits<double>::infinity());
        QCOMPARE(back.at("tiny").as_floating(), 5e-324);
        // The value must be written with a fraction or exponent: a bare 1 is an integer in TOML
        // and would come back as another type.
        QCOMPARE(back.at("a").as_floating(), 1.0);
    }

    // Text the parser would read past its end on, or recurse on until the stack runs out,
    // is refused before it parses, naming the file and the byte offset.
    void hostile_text_is_refused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        const QString utf8 = QStringLiteral("the text is not valid UTF-8 (byte offset %1)");
        const QString nested = QStringLiteral(
            "arrays or inline tables are nested deeper than 64 levels (byte offset %1)");
        const QString keys =
            QStringLiteral("dotted keys nest tables deeper than 64 levels (byte offset %1)");
        // The offset names the byte where the bad sequence starts, counted from 0: "a = '" takes
        // bytes 0 to 4, so 0xff is at 5. In the cut-off row it is the lead byte at 8, not the end
        // of the text.
        QTest::newRow("0xff in a literal string") << QByteArray("a = '\xff'\n") << utf8.arg(5);
        QTest::newRow("catalogue saved in Windows-1252")
            << QByteArray("[[types]]\nname = 'Re\xe7u'\n") << utf8.arg(20);
        QTest::newRow("sequence cut off at the end")
            << QByteArray("a = 1 # \xe2\x82") << utf8.arg(8);
        QTest::newRow("overlong form") << QByteArray("a = \"\xc0\xaf\"\n") << utf8.arg(5);
        QTest::newRow("surrogate") << QByteArray("a = \"\xed\xa0\x80\"\n") << utf8.arg(5);
        QTest::newRow("above U+10FFFF") << QByteArray("a = \"\xf4\x90\x80\x80\"\n") << utf8.arg(5);
        // The 65th bracket is the first one too deep. Four bytes of "a = " and 64 accepted
        // brackets put it at 68; with the five-byte "{b = " of the next row it is 4 + 64 * 5 =
        // 324.
        QTest::newRow("10,000 nested arrays")
            << "a = " + repeated("[", 10000) + "1" + repeated("]", 10000) + "\n"
            << nested.arg(68);
        QTest::newRow("5,000 nested inline tables")
            << "a = " + repeated("{b = ", 5000) + "1" + repeated("}", 5000) + "\n"
            << nested.arg(4 + 64 * 5);
        QTest::newRow("unclosed arrays") << "a = " + repeated("[", 10000) << nested.arg(68);
        // The 65th part is reported: 64 parts of two bytes each come before it, giving 128, and
        // the opening bracket of the header row makes that 129. Quoted parts with spaces around
        // the dot take six bytes each, hence 64 * 6.
        QTest::newRow("key of 10,000 parts") << dotted(10000) + " = 1\n" << keys.arg(128);
        QTest::newRow("header of 10,000 parts") << "[" + dotted(10000) + "]\n" << keys.arg(129);
        QTest::newRow("quoted parts") << repeated("\"a\" . ", 100) + "\"b\" = 1\n"
                                      << keys.arg(64 * 6);
    }

    void hostile_text_is_refused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.toml"));
        QVERIFY(test_support::write_file(path, text));
        const std::string expected = path.toStdString() + ": " + message.toStdString();
        try {
            (void)parse_toml_file(path);
            QFAIL("the text was parsed");
        } catch (const InvalidData& e) {
            QCOMPARE(std::string(e.what()), expected);
        }
        // The check alone must refuse the text too, which shows that the refusal does not depend
        // on the parser. toStdString copies the bytes unconverted, so the invalid ones reach the
        // check intact.
        QVERIFY_THROWS_EXCEPTION(InvalidData, check_toml_text(text.toStdString(), "x"));
    }

    // At the bound, and with brackets, braces and dots inside strings and comments.
    void deep_but_bounded_text_parses() {
        // The 64 arrays and the 64-part key sit exactly on the limit. Everything after them would
        // pass it if brackets or dots were counted in the wrong place: inside strings, after an
        // escaped quote, in comments, or in numbers and times. The multi-line text ends in five
        // quotes, two of its own and three that close it.
        const QByteArray text =
            "deep = " + repeated("[", 64) + "1" + repeated("]", 64) + "\n" +
            "tables = " + repeated("{ b = ", 63) + "1" + repeated("}", 63) + "\n" + dotted(64) +
            " = 2\n" + "text = \"" + repeated("[{.", 200) + "\" # " + repeated("[{a.", 200) + "\n" +
            "literal = '" + repeated("a.[", 200) + "'\n" + "multi = \"\"\"\n" +
            repeated("[\\\"\"", 100) + "\"\"\"\"\n" + "when = 1979-05-27T07:32:00.999Z\nratio = [" +
            repeated("1.5, ", 200) + "]\n" + "name = 'Re\xc3\xa7u \xe2\x82\xac \xf0\x9f\x93\x84'\n";
        const TomlDocument doc = parse_toml_text(text.toStdString(), "ok.toml");
        // The dotted key turned "a" into a table, with the 2 at its innermost level.
        QCOMPARE(doc.at("a").is_table(), true);
        QCOMPARE(doc.at("name").as_string().str,
                 std::string("Re\xc3\xa7u \xe2\x82\xac \xf0\x9f\x93\x84"));
        // The list ends in a comma, which TOML allows and which adds no element.
        QCOMPARE(doc.at("ratio").as_array().size(), std::size_t(200));
    }

    // A config.toml or catalogue that is a link: the file it names is replaced, beside
    // itself, and the link stays as it was.
    void writing_through_a_link_keeps_it_data() {
        QTest::addColumn<QString>("link");      // the link, in the folder
        QTest::addColumn<QByteArray>("points"); // its text; "@" stands for the folder
        QTest::addColumn<QString>("target");    // the file at the end, in the folder
        QTest::newRow("absolute") << QStringLiteral("config.toml")
                                  << QByteArray("@/real/config.toml")
                                  << QStringLiteral("real/config.toml");
        QTest::newRow("relative") << QStringLiteral("document_types.toml")
                                  << QByteArray("real/types.toml")
                                  << QStringLiteral("real/types.toml");
        // Two hops: config.toml names hop.toml, which names the real file. The test makes the
        // second link itself when it sees this text.
        QTest::newRow("link to a link") << QStringLiteral("config.toml") << QByteArray("hop.toml")
                                        << QStringLiteral("real/config.toml");
    }

    void writing_through_a_link_keeps_it() {
        QFETCH(QString, link);
        QFETCH(QByteArray, points);
        QFETCH(QString, target);
        const QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        // Done before the link is made, because the same bytes are compared with the link's text
        // at the end. A relative text has no "@" and stays as it is.
        points.replace('@', root);
        const QString target_path = dir.filePath(target);
        QVERIFY(test_support::write_file(target_path, "# kept\nname = \"old\"\n"));
        if (points == "hop.toml")
            QVERIFY(::symlink((root + "/" + target.toUtf8()).constData(),
                              (root + "/hop.toml").constData()) == 0);
        const QString link_path = dir.filePath(link);
        QVERIFY(::symlink(points.constData(), QFile::encodeName(link_path).constData()) == 0);

        TomlDocument doc = parse_toml_file(link_path);
        doc["name"] = "new";
        write_toml_file(link_path, doc);

        // readlink adds no terminator, so its return value gives the length. Should the link have
        // become a plain file, it returns -1; QByteArray then reads up to the first zero, and the
        // zeroed buffer gives an empty text that fails the comparison.
        char text[4096] = {};
        QCOMPARE(
            QByteArray(text, static_cast<int>(::readlink(QFile::encodeName(link_path).constData(),
                                                         text, sizeof text - 1))),
            points);
        QCOMPARE(test_support::read_file(target_path), QByteArray("# kept\nname = \"new\"\n"));
        // Hidden files are listed as well, so a leftover temporary whose name starts with a dot
        // would also show up as a second entry.
        QCOMPARE(QDir(QFileInfo(target_path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(target_path).fileName()}); // no temporary left
    }
};

// Runs without a GUI application, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestTomlDocument)
#include "test_toml_document.moc"
