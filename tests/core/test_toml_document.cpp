#include "core/toml_document.h"
#include "fakes/support.h"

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
        const TomlDocument original = parse_toml(text);
        const std::string written = to_toml_text(original);
        const TomlDocument back = parse_toml(written);
        QCOMPARE(back, original); // values, key order and comments
        QCOMPARE(to_toml_text(back), written);
        QVERIFY(written.starts_with("# file header\n\nversion = 1\n"));
        QVERIFY(written.find("\n[hollow]\n") != std::string::npos);
        QVERIFY(written.find("[holder]") == std::string::npos);

        std::vector<std::string> keys;
        for (const auto& entry : back.at("extra").as_table())
            keys.push_back(entry.first);
        const std::vector<std::string> expected{
            "long",  "quotes", "literal",          "zeta", "alpha", "when", "day",
            "mixed", "empty",  "odd key.with dot", "items"};
        QCOMPARE(keys, expected);
    }

    void special_floats_survive_a_rewrite() {
        TomlDocument doc = parse_toml("a = 1.0\n");
        doc["nan"] = std::numeric_limits<double>::quiet_NaN();
        doc["inf"] = -std::numeric_limits<double>::infinity();
        doc["tiny"] = 5e-324;
        const TomlDocument back = parse_toml(to_toml_text(doc));
        QVERIFY(std::isnan(back.at("nan").as_floating()));
        QCOMPARE(back.at("inf").as_floating(), -std::numeric_limits<double>::infinity());
        QCOMPARE(back.at("tiny").as_floating(), 5e-324);
        QCOMPARE(back.at("a").as_floating(), 1.0);
    }
};

QTEST_GUILESS_MAIN(TestTomlDocument)
#include "test_toml_document.moc"
