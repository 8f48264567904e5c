/*
 * Pins down the exact text that to_json_text() and float_repr() produce, byte by byte. One table
 * parses JSON and writes it again, so it shows what the writer changes: spacing, escapes and
 * number forms. A second table feeds doubles straight to float_repr(). The last test builds its
 * values by hand, because a JSON parser would not accept them.
 */
#include "utils/json_text.h"

#include <QTest>

#include <limits>

using scrivara::Json;

class TestJsonText final : public QObject {
    Q_OBJECT

private slots:
    void dumps_data();
    void dumps();
    void float_repr_data();
    void float_repr();
    void malformed_utf8_and_non_finite();
};

void TestJsonText::dumps_data() {
    QTest::addColumn<QByteArray>("input"); // parsed with nlohmann, then written
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("separators and nesting") << QByteArray(R"({"a":[1,2,{"b":null}],"c":{}})")
                                            << QByteArray(R"({"a": [1, 2, {"b": null}], "c": {}})");
    // Sorted keys would put alpha first, so this row fails if Json stops keeping insertion order.
    QTest::newRow("keys keep stored order") << QByteArray(R"({"zeta":1,"alpha":2,"mid":3})")
                                            << QByteArray(R"({"zeta": 1, "alpha": 2, "mid": 3})");
    // The last number is the largest unsigned 64-bit value. It does not fit a signed integer and
    // would lose digits as a double.
    QTest::newRow("integers stay integers")
        << QByteArray(R"([0,-7,9223372036854775807,18446744073709551615])")
        << QByteArray(R"([0, -7, 9223372036854775807, 18446744073709551615])");
    // The decimal part marks the value as a float when read back. Negative zero keeps its sign,
    // and 1e2 is written out in full.
    QTest::newRow("whole float keeps .0")
        << QByteArray("[15.0,-0.0,1e2]") << QByteArray("[15.0, -0.0, 100.0]");
    QTest::newRow("booleans") << QByteArray("[true,false]") << QByteArray("[true, false]");
    QTest::newRow("empty containers") << QByteArray("[[],{}]") << QByteArray("[[], {}]");
    // These are raw literals, so both sides hold the escapes themselves and the writer must choose
    // the short forms.
    QTest::newRow("escapes") << QByteArray(R"(["q\" b\\ n\n r\r t\t b\b f\f"])")
                             << QByteArray(R"(["q\" b\\ n\n r\r t\t b\b f\f"])");
    // The delete character is escaped although JSON allows it as it is; the slash is left alone.
    QTest::newRow("other control characters") << QByteArray(R"(["\u0000\u0001\u001f\u007f/"])")
                                              << QByteArray(R"(["\u0000\u0001\u001f\u007f/"])");
    QTest::newRow("non-ascii lower-case hex")
        << QByteArray("[\"caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbf\"]")
        << QByteArray(R"(["caf\u00e9 \u20ac \uffff"])");
    // U+1F600 lies above 16 bits. Less 0x10000 it is 0xF600, whose upper ten bits give d83d and
    // lower ten de00.
    QTest::newRow("surrogate pair above the basic plane")
        << QByteArray("[\"\xf0\x9f\x98\x80\"]") << QByteArray(R"(["\ud83d\ude00"])");
    QTest::newRow("non-ascii key")
        << QByteArray("{\"\xc3\xbc\":\"x\"}") << QByteArray(R"({"\u00fc": "x"})");
}

void TestJsonText::dumps() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    const Json value = Json::parse(input.toStdString());
    QCOMPARE(QByteArray::fromStdString(scrivara::to_json_text(value)), expected);
}

void TestJsonText::float_repr_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("0.1") << 0.1 << QByteArray("0.1");
    QTest::newRow("9.5") << 9.5 << QByteArray("9.5");
    QTest::newRow("15.0") << 15.0 << QByteArray("15.0");
    QTest::newRow("0.0") << 0.0 << QByteArray("0.0");
    QTest::newRow("negative") << -2.25 << QByteArray("-2.25");
    // The sum is not exactly 0.3, and all 17 digits are needed to read the same double back.
    QTest::newRow("shortest round trip") << 0.1 + 0.2 << QByteArray("0.30000000000000004");
    // Fixed notation covers 1e-4 up to, but not including, 1e16; the rows on either side of both
    // borders check the switch.
    QTest::newRow("1e-4 still fixed") << 1e-4 << QByteArray("0.0001");
    QTest::newRow("1e-05") << 1e-5 << QByteArray("1e-05");
    QTest::newRow("small with digits") << 1.25e-7 << QByteArray("1.25e-07");
    QTest::newRow("1e15 still fixed") << 1e15 << QByteArray("1000000000000000.0");
    QTest::newRow("1e+16") << 1e16 << QByteArray("1e+16");
    QTest::newRow("large with digits") << 1.5e16 << QByteArray("1.5e+16");
    QTest::newRow("three-digit exponent") << 1e100 << QByteArray("1e+100");
    QTest::newRow("largest") << std::numeric_limits<double>::max()
                             << QByteArray("1.7976931348623157e+308");
    // One digit is enough to identify the smallest double, so no longer expansion is written.
    QTest::newRow("smallest subnormal")
        << std::numeric_limits<double>::denorm_min() << QByteArray("5e-324");
    // These spellings belong to float_repr() alone; inside JSON text the same values are written
    // NaN and -Infinity.
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << QByteArray("nan");
    QTest::newRow("-inf") << -std::numeric_limits<double>::infinity() << QByteArray("-inf");
}

void TestJsonText::float_repr() {
    QFETCH(double, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(scrivara::float_repr(value)), expected);
}

void TestJsonText::malformed_utf8_and_non_finite() {
    // Truncated, overlong and surrogate sequences cannot pass through as raw bytes.
    const Json value = std::string("a\xc3"
                                   "b\xc0\xaf"
                                   "c\xed\xa0\x80"
                                   "d");
    // Every bad byte gives one replacement character: one for the cut-off sequence, two for the
    // overlong one and three for the surrogate.
    QCOMPARE(QByteArray::fromStdString(scrivara::to_json_text(value)),
             QByteArray(R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd")"));

    // JSON has no notation for these values, so they cannot come from parsing.
    const Json special = Json::array({std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()});
    QCOMPARE(scrivara::to_json_text(special), std::string("[NaN, Infinity, -Infinity]"));
}

QTEST_GUILESS_MAIN(TestJsonText)
#include "test_json_text.moc"
