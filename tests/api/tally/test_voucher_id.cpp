/*
 * Checks how voucher ids are derived, so that the same invoice or bank line gets the same id
 * however its values were typed. The tests work from the inside out: first the rules that
 * normalise one amount or one text, then whole ids, hashed from the normalised parts joined with
 * "|". Invoice ids are reached by two routes, from explicit parts and from the extracted fields of
 * a processing result, and both must agree. The expected ids are fixed texts, so a change to a
 * normalisation rule shows up here as a changed id.
 */
#include "api/tally/voucher_id.h"
#include "core/processing_orchestrator.h"
#include "utils/errors.h"

#include <QRegularExpression>
#include <QTest>

using scrivara::InvoiceIdParts;
using scrivara::Json;
using scrivara::TransactionIdParts;

// QTest keeps the cells of a data table as QVariant, so Json must be a known metatype before
// addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(Json)

// Expected ids below come from `printf '%s' SOURCE | sha256sum | cut -c1-16`, with the
// source text written out by hand from the normalisation rules.
class TestVoucherId final : public QObject {
    Q_OBJECT

private slots:
    void amount_rule_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("number 12.5") << Json(12.5) << QStringLiteral("12.50");
        // The number 12.5 and the texts "12.50" and " 12.5 \t" must all end as "12.50"; otherwise
        // one payment would get several ids depending on how it was read.
        QTest::newRow("text 12.50") << Json("12.50") << QStringLiteral("12.50");
        QTest::newRow("text 12.5 with spaces") << Json(" 12.5 \t") << QStringLiteral("12.50");
        QTest::newRow("integer 150") << Json(150) << QStringLiteral("150.00");
        QTest::newRow("negative keeps sign") << Json("-250") << QStringLiteral("-250.00");
        QTest::newRow("zero") << Json(0) << QStringLiteral("0.00");
        QTest::newRow("plus sign") << Json("+5") << QStringLiteral("5.00");
        QTest::newRow("leading point") << Json(".5") << QStringLiteral("0.50");
        QTest::newRow("scientific") << Json("1e3") << QStringLiteral("1000.00");
        // The double nearest to 2.675 lies slightly below it, so two-decimal rounding gives 2.67
        // and not 2.68. The id depends on this binary rounding.
        QTest::newRow("binary value rounds") << Json(2.675) << QStringLiteral("2.67");
        // Null, empty and blank amounts become an empty part, which is not the same as 0, whose
        // part is "0.00".
        QTest::newRow("absent") << Json() << QString();
        QTest::newRow("empty text") << Json("") << QString();
        QTest::newRow("blank text") << Json("   ") << QString();
        // A comma stops the text from counting as a number, so the text rule applies and no
        // decimals are added or removed.
        QTest::newRow("thousands separator stays text")
            << Json("1,234.50") << QStringLiteral("1,234.50");
        QTest::newRow("words are text") << Json("  Rs  ABC ") << QStringLiteral("rs abc");
        // Many number parsers accept INF and NaN; here they have to fall through to the text rule
        // and come out in lower case.
        QTest::newRow("inf is text") << Json("INF") << QStringLiteral("inf");
        QTest::newRow("nan is text") << Json("NaN") << QStringLiteral("nan");
    }
    void amount_rule() {
        QFETCH(Json, value);
        QFETCH(QString, expected);
        QCOMPARE(scrivara::normalize_id_amount(value), expected);
    }

    void text_rule_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("runs of white space")
            << Json("  ACME\t\n  Traders \r\n") << QStringLiteral("acme traders");
        // The white space here is not ASCII: no-break space, em space, ideographic space and line
        // separator. Runs collapse to one plain space and the ends are cut off.
        QTest::newRow("unicode spaces")
            << Json("\u00a0X\u2003\u3000Y\u2028") << QStringLiteral("x y");
        QTest::newRow("absent") << Json() << QString();
        QTest::newRow("integer") << Json(42) << QStringLiteral("42");
        // A float keeps its fraction, so 1.0 gives "1.0" while the integer 42 gives "42". The JSON
        // type of a value therefore shows in the id.
        QTest::newRow("float") << Json(1.0) << QStringLiteral("1.0");
        QTest::newRow("boolean") << Json(true) << QStringLiteral("true");
        QTest::newRow("punctuation kept") << Json("A/B-C.") << QStringLiteral("a/b-c.");
    }
    void text_rule() {
        QFETCH(Json, value);
        QFETCH(QString, expected);
        QCOMPARE(scrivara::normalize_id_text(value), expected);
        // Dates follow the plain text rule and are not parsed. Two spellings of one day thus stay
        // different, as the "other date form" row of transaction_ids_data shows.
        QCOMPARE(scrivara::normalize_id_date(value), expected);
    }

    void transaction_ids_data() {
        QTest::addColumn<Json>("hash");
        QTest::addColumn<Json>("date");
        QTest::addColumn<Json>("amount");
        QTest::addColumn<Json>("balance");
        QTest::addColumn<Json>("description");
        QTest::addColumn<QString>("expected");
        // h1|2024-04-01|150.00||neft acme traders
        const QString line = QStringLiteral("0801d7d8958a1d5f");
        QTest::newRow("number amount") << Json("h1") << Json("2024-04-01") << Json(150) << Json()
                                       << Json("NEFT acme traders") << line;
        QTest::newRow("text amount 150.00") << Json("h1") << Json("2024-04-01") << Json("150.00")
                                            << Json() << Json("neft acme traders") << line;
        // Traced: " 150 " becomes "150.00", the empty balance becomes an empty part just like a
        // null one, and the description shrinks to "neft acme traders". The source text equals
        // that of the two rows above.
        QTest::newRow("text amount with spaces, case and inner white space")
            << Json("h1") << Json("2024-04-01") << Json(" 150 ") << Json("")
            << Json("  NEFT   Acme\tTRADERS ") << line;
        // h1|01-04-2024|150.00||neft acme traders
        QTest::newRow("other date form")
            << Json("h1") << Json("01-04-2024") << Json(150) << Json() << Json("neft acme traders")
            << QStringLiteral("4e0f05d9a7f2d0f5");
        // h1|2024-04-01|-12.50|0.00|upi/acme
        QTest::newRow("negative amount, zero balance")
            << Json("h1") << Json("2024-04-01") << Json(-12.5) << Json(0) << Json("UPI/ACME")
            << QStringLiteral("e5a6ea4569326f11");
        // h1|2024-04-01|1,234.50||x
        QTest::newRow("amount with thousands separator")
            << Json("h1") << Json("2024-04-01") << Json("1,234.50") << Json() << Json("X")
            << QStringLiteral("c35a2b79626e537b");
        // h1||||
        QTest::newRow("only the hash") << Json("h1") << Json() << Json() << Json() << Json()
                                       << QStringLiteral("103057954b9250f4");
    }
    void transaction_ids() {
        QFETCH(Json, hash);
        QFETCH(Json, date);
        QFETCH(Json, amount);
        QFETCH(Json, balance);
        QFETCH(Json, description);
        QFETCH(QString, expected);
        const QString id = scrivara::voucher_id_for_transaction({.source_file_hash = hash,
                                                                 .booking_date = date,
                                                                 .amount = amount,
                                                                 .balance = balance,
                                                                 .description = description});
        // \A and \z tie the match to the whole string. With $ in place of \z a trailing line feed
        // would still pass.
        QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{16}\\z")).match(id).hasMatch());
        QCOMPARE(id, expected);
    }

    void parts_that_tell_ids_apart() {
        // The braces fill the parts by position: hash, date, amount, balance, description.
        // Reordering the members of TransactionIdParts would change what this helper tests.
        auto id = [](Json balance, Json description) {
            return scrivara::voucher_id_for_transaction(
                {"h", "2024-04-01", 10, std::move(balance), std::move(description)});
        };
        QCOMPARE(id(Json(), "x"), id("", "x"));
        // A null balance gives an empty part and 0 gives "0.00", so an unknown balance and a zero
        // balance lead to different ids.
        QVERIFY(id(Json(), "x") != id(0, "x"));
        QVERIFY(id(Json(), "acme traders") != id(Json(), "acme traders."));
        QVERIFY(id(Json(), "acme traders") != id(Json(), "acme-traders"));
    }

    void invoice_from_result_data() {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("expected"); // "none" for no id, "throws" for a failure
        // abc|inv-7|1180.00|acme traders pvt ltd
        const QString invoice = QStringLiteral("9b03b2829f765611");
        QTest::newRow("nested fields")
            << QByteArray(R"({"entities":{"primary":{"name":"  ACME Traders Pvt  Ltd "}},
                              "identifiers":{"document_number":"INV-7"},
                              "totals":{"grand_total":1180}})")
            << QStringLiteral("abc") << invoice;
        // An empty primary name counts as absent, so the flat vendor_name is used. The result is
        // the same id as for the nested form.
        QTest::newRow("empty primary name falls back to vendor_name")
            << QByteArray(
                   R"({"entities":{"primary":{"name":""}},"vendor_name":"ACME Traders Pvt Ltd",
                              "document_number":"INV-7","grand_total":"1180.00"})")
            << QStringLiteral("abc") << invoice;
        // The search for the total passes over the nested 0 and the flat "" and stops at
        // total_amount, where " 1180 " becomes "1180.00". The empty document_number likewise gives
        // way to invoice_number.
        QTest::newRow("zero and empty totals are skipped")
            << QByteArray(
                   R"({"vendor_name":"acme traders pvt ltd","identifiers":{"document_number":""},
                              "invoice_number":"inv-7","totals":{"grand_total":0},"grand_total":"",
                              "total_amount":" 1180 "})")
            << QStringLiteral("abc") << invoice;
        // A text in place of entities and a list in place of identifiers are skipped without a
        // failure; INV-9 must not reach the id.
        QTest::newRow("entities that are no map are ignored")
            << QByteArray(R"({"entities":"x","vendor_name":"ACME Traders Pvt Ltd",
                              "identifiers":["INV-9"],"document_number":"INV-7","grand_total":1180})")
            << QStringLiteral("abc") << invoice;
        // abd|inv-7|1180.00|acme traders pvt ltd: other file bytes, other id.
        QTest::newRow("other source hash")
            << QByteArray(R"({"vendor_name":"ACME Traders Pvt Ltd","document_number":"INV-7",
                              "grand_total":1180})")
            << QStringLiteral("abd") << QStringLiteral("0e36430d65bd6b61");
        // abc|||acme
        QTest::newRow("no number, no total")
            << QByteArray(R"({"vendor_name":"Acme"})") << QStringLiteral("abc")
            << QStringLiteral("aa4205c003ca22cb");
        // A number or a total may be missing, but without a party or a source hash there is no id
        // at all.
        QTest::newRow("no party") << QByteArray(R"({"document_number":"INV-7","grand_total":5})")
                                  << QStringLiteral("abc") << QStringLiteral("none");
        QTest::newRow("blank party") << QByteArray(R"({"vendor_name":"   "})")
                                     << QStringLiteral("abc") << QStringLiteral("none");
        QTest::newRow("empty source hash")
            << QByteArray(R"({"vendor_name":"Acme"})") << QString() << QStringLiteral("none");
        QTest::newRow("fields not a map")
            << QByteArray(R"([1, 2])") << QStringLiteral("abc") << QStringLiteral("none");
        // A name of the wrong type is a failure, not a reason to fall back: vendor_name holds a
        // usable value here and still InvalidData is thrown.
        QTest::newRow("party that is a number")
            << QByteArray(R"({"entities":{"primary":{"name":42}},"vendor_name":"Acme"})")
            << QStringLiteral("abc") << QStringLiteral("throws");
    }
    void invoice_from_result() {
        QFETCH(QByteArray, fields);
        QFETCH(QString, hash);
        QFETCH(QString, expected);
        scrivara::ProcessingResult result;
        result.extracted_fields = Json::parse(fields.toStdString());
        if (expected == QLatin1String("throws")) {
            QVERIFY_THROWS_EXCEPTION(
                scrivara::InvalidData,
                (void)scrivara::voucher_id_from_processing_result(&result, hash));
            return;
        }
        const auto id = scrivara::voucher_id_from_processing_result(&result, hash);
        // An id consists of 16 hex digits, so "none" cannot be mistaken for one.
        QCOMPARE(id.value_or(QStringLiteral("none")), expected);
    }

    // These parts normalise to the same source text as the first rows of invoice_from_result_data,
    // so the direct route has to give the id those rows expect.
    void invoice_ids() {
        // abc|inv-7|1180.00|acme traders pvt ltd
        QCOMPARE(
            scrivara::voucher_id_for_invoice_push({"abc", "INV-7", 1180, "ACME Traders Pvt Ltd"}),
            QStringLiteral("9b03b2829f765611"));
        // A null result means no id; the pointer must be checked before its fields are read.
        QVERIFY(!scrivara::voucher_id_from_processing_result(nullptr, QStringLiteral("abc")));
    }
};

// Builds a main function around QCoreApplication, so no display is needed. The .moc include below
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestVoucherId)
#include "test_voucher_id.moc"
