/*
 * Feeds TOML text through the parser and the writer and compares what comes back. Some tests work
 * on strings with parse_toml and to_toml_text, others on a file in a temporary folder with
 * parse_toml_file and write_toml_file. The shared pattern is parse, write and parse again: the
 * second document must equal the first, and a further write must give the same bytes. Tests that
 * edit a document in between check what the writer does with values that have no text of their own
 * yet.
 */
#include "core/toml_document.h"
#include "fakes/support.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace scrivara;
using test_support::parse_toml;

class TestTomlDocument final : public QObject {
    Q_OBJECT

private slots:
    void rewrite_keeps_values_order_and_comments() {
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
        // Two checks are needed. Equal documents prove that nothing was lost, and equal texts
        // prove that the writer has reached a stable form, so that repeated saves do not keep
        // changing the file.
        const TomlDocument original = parse_toml(text);
        const std::string written = to_toml_text(original);
        const TomlDocument back = parse_toml(written);
        QCOMPARE(back, original); // values, key order and comments
        QCOMPARE(to_toml_text(back), written);
        QVERIFY(written.starts_with("# file header\n\nversion = 1\n"));
        // An empty table has no keys to imply it, so its header must be written. [holder] is the
        // opposite case: it only exists through [holder.inner], and a header of its own would be
        // an addition.
        QVERIFY(written.find("\n[hollow]\n") != std::string::npos);
        QVERIFY(written.find("[holder]") == std::string::npos);

        // The keys are compared as a sequence, because a writer that sorted them would put "alpha"
        // ahead of "zeta" and still keep all values.
        std::vector<std::string> keys;
        for (const auto& entry : back.at("extra").as_table())
            keys.push_back(entry.first);
        const std::vector<std::string> expected{
            "long",  "quotes", "literal",          "zeta", "alpha", "when", "day",
            "mixed", "empty",  "odd key.with dot", "items"};
        QCOMPARE(keys, expected);
    }

    // Qt Test runs this before rewrite_keeps_layout, because of the _data suffix, and then calls
    // that test once for each row.
    void rewrite_keeps_layout_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected"); // empty: the text itself

        QTest::newRow("tables of an array with comments")
            << QByteArray(
                   "# catalogue\n\n# the first type\n[[types]] # most common\nname = \"A\"\n"
                   "# fields = []\n\n# [[types]]\n# name = \"old\"\n\n[[types]]\nname = \"B\"\n"
                   "[types.naming] # own template\nformat = \"{DocumentType}\"\n")
            << QByteArray(
                   "# catalogue\n\n# the first type\n[[types]] # most common\nname = \"A\"\n"
                   "# fields = []\n\n# [[types]]\n# name = \"old\"\n\n[[types]]\nname = \"B\"\n"
                   "\n[types.naming] # own template\nformat = \"{DocumentType}\"\n");
        // A hash only starts a comment outside a text. The rows cover basic, literal and
        // multi-line texts, the last one ending in a quote right before its closing quotes.
        QTest::newRow("texts holding a hash")
            << QByteArray("url = \"https://x.test/#a\" # real one\nlit = 'C:\\#1' # also\n"
                          "multi = \"\"\"\n# not a comment\nline \"\"\"\"\n# after the text\n")
            << QByteArray();
        QTest::newRow("dotted keys and a table without header")
            << QByteArray("[holder.inner] # no [holder]\nx = 1 # one\n# y = 2\n") << QByteArray();
        // The indentation of a comment is kept while that of a key is dropped, so here the
        // expected text differs from the input.
        QTest::newRow("indented comments and keys")
            << QByteArray("[a]\n    # indented note\n    x = 1\n\t# tabbed\n")
            << QByteArray("[a]\n    # indented note\nx = 1\n\t# tabbed\n");
        QTest::newRow("windows line ends") << QByteArray("a = 1 # one\r\n# two\r\n\r\n# end\r\n")
                                           << QByteArray("a = 1 # one\n# two\n\n# end\n");
        // A missing blank line is put in front of a header, while a list spread over several lines
        // stays as it was typed.
        QTest::newRow("headers without blank lines")
            << QByteArray("x = 1\n[b]\ny = [\n  2, # two\n]\n[c]\n")
            << QByteArray("x = 1\n\n[b]\ny = [\n  2, # two\n]\n\n[c]\n");
        QTest::newRow("only comments")
            << QByteArray("# nothing set yet\n\n# really\n") << QByteArray();
    }

    // Every comment and blank line keeps its place; a second rewrite changes nothing.
    void rewrite_keeps_layout() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        if (expected.isEmpty())
            expected = text;
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("doc.toml"));
        QVERIFY(test_support::write_file(path, text));
        const TomlDocument document = parse_toml_file(path);
        write_toml_file(path, document);
        const QByteArray written = test_support::read_file(path);
        // Comparing lists of lines makes a failure point at the first differing line instead of
        // dumping the whole text.
        QCOMPARE(written.split('\n'), expected.split('\n'));
        QCOMPARE(parse_toml_file(path), document);
        // The second save starts from the file just written, so any blank line or comment that
        // grows with each save would show up here.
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
        // Changing the list means its old text no longer fits, so the writer has to lay it out
        // again on one line. Comments from inside cannot stay there and move above the key, while
        // the one after the bracket stays behind it.
        document["files"].as_array().push_back(TomlDocument("c"));
        write_toml_file(path, document);
        QCOMPARE(test_support::read_file(path).split('\n'),
                 QByteArray("# jobs\n# first\n# \"b\",\nfiles = [\"a\", \"c\"] # left\nnext = 1\n")
                     .split('\n'));
    }

    void special_floats_survive_a_rewrite() {
        TomlDocument doc = parse_toml("a = 1.0\n");
        // NaN, infinity and the smallest positive double are values that a plain number format
        // easily loses, for instance by rounding 5e-324 to zero.
        doc["nan"] = std::numeric_limits<double>::quiet_NaN();
        doc["inf"] = -std::numeric_limits<double>::infinity();
        doc["tiny"] = 5e-324;
        const TomlDocument back = parse_toml(to_toml_text(doc));
        // NaN is unequal to itself, so this needs isnan where the other values can be compared
        // directly.
        QVERIFY(std::isnan(back.at("nan").as_floating()));
        QCOMPARE(back.at("inf").as_floating(), -std::numeric_limits<double>::infinity());
        QCOMPARE(back.at("tiny").as_floating(), 5e-324);
        QCOMPARE(back.at("a").as_floating(), 1.0);
    }
};

QTEST_GUILESS_MAIN(TestTomlDocument)
#include "test_toml_document.moc"
