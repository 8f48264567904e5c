/*
 * Drives the Tally reply functions through Qt Test: bytes are decoded to text, readers turn the
 * text into rows or import counts, and judges turn the counts into verdicts that are compared with
 * expected values. Larger replies come from fixture files found through the SCRIVARA_FIXTURES_DIR
 * environment variable, while edge cases are written inline. Table-driven tests take their rows
 * from the matching slot whose name ends in _data. The last two tests check robustness instead of
 * values, pushing broken or randomly damaged bytes through a shared helper that runs many readers
 * on one body. The test object holds no state, so the tests do not depend on each other's results.
 */
#include "api/tally/replies.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>

using namespace scrivara;

namespace {

// Loads one file from the tally folder under the fixtures directory. A file that cannot be opened
// ends the whole process through qFatal, because an empty array would look like an empty reply and
// make other checks fail for a misleading reason.
QByteArray fixture(const char* name) {
    QFile file(qEnvironmentVariable("SCRIVARA_FIXTURES_DIR") + QStringLiteral("/tally/") +
               QString::fromUtf8(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// Decodes a fixture without passing a content type, so only the bytes themselves can decide the
// encoding. The view points into the local array, which therefore has to stay alive until
// decode_reply returns.
QString reply(const char* name) {
    const QByteArray bytes = fixture(name);
    return decode_reply(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Builds a QString from UTF-8 bytes, so that expected non-ASCII text can be spelled with byte
// escapes and does not depend on the encoding of the source file.
QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The files damaged by mutation_sweep. A new fixture gets that treatment only when it is added
// here, and it must hold at least one byte, since the sweep draws random positions below its size.
const char* const kFixtures[] = {
    "reply_active_company.xml",
    "reply_active_company_utf16le_bom.xml",
    "reply_active_company_utf16be_bom.xml",
    "reply_all_ledgers.xml",
    "reply_all_ledgers_latin1.xml",
    "reply_all_stock_items.xml",
    "reply_payment_register.xml",
    "reply_bank_ledgers.xml",
    "reply_ledger_vouchers.xml",
    "reply_ledger_details.xml",
    "reply_import_created.xml",
    "reply_import_altered.xml",
    "reply_import_master_exists.xml",
    "reply_import_voucher_exists.xml",
    "reply_import_errors.xml",
    "reply_import_exceptions.xml",
    "reply_import_line_error.xml",
    "reply_error_no_company.xml",
};

// Every reader on one reply; only the readers' own failures may come out.
int exercise(const QByteArray& bytes) {
    // Returns how many of the ten calls below threw an Error. An exception of another type is not
    // caught, so it leaves this function and fails the calling test; that is the check callers
    // rely on when they discard the count.
    int failures = 0;
    const std::string_view body(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Decoding happens once and outside the try block, so a body that makes decode_reply throw
    // fails the test even if the exception is an Error.
    const QString decoded = decode_reply(body, "text/xml");
    // The lambdas hold decoded by reference and are run before this function returns. The two
    // judges take a parsed result, so for them a failure in read_import_result is what gets
    // counted.
    const std::function<void()> readers[] = {
        [&] { (void)read_active_company(decoded); },
        [&] { (void)read_ledger_collection(decoded); },
        [&] { (void)read_stock_item_collection(decoded); },
        [&] { (void)read_voucher_register(decoded, "Payment"); },
        [&] { (void)read_bank_ledgers(decoded); },
        [&] { (void)read_ledger_vouchers(decoded); },
        [&] { (void)read_ledger_details(decoded, "ACME TOOLS & CO"); },
        [&] { (void)judge_invoice_push(read_import_result(decoded)); },
        [&] { (void)judge_ledger_create(read_import_result(decoded)); },
        [&] { (void)interpret_bank_voucher_reply(decoded); },
    };
    for (const auto& read : readers) {
        try {
            // Each reader has its own try, so one failure does not keep the later readers from
            // seeing the same input.
            read();
        } catch (const Error&) {
            ++failures;
        }
    }
    return failures;
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot named after another with _data
// added is not a test itself: it is called first to fill the table, and its partner then runs once
// per row. Renaming one of a pair without the other leaves the partner without rows.
class TestTallyReplies final : public QObject {
    Q_OBJECT

private slots:
    void decoding_data();
    void decoding();
    void clean_xml_table_data();
    void clean_xml_table();
    void clean_xml_long_references();
    void parse_amt_table_data();
    void parse_amt_table();
    void active_company();
    void ledger_collection();
    void stock_items();
    void voucher_register();
    void bank_ledgers();
    void ledger_vouchers();
    void ledger_details();
    void error_replies();
    void refusals_data();
    void refusals();
    void import_results_data();
    void import_results();
    void bank_voucher_replies_data();
    void bank_voucher_replies();
    void malformed_replies();
    void mutation_sweep();
};

// Rows are body, content type and expected text. Together they set the order of precedence:
// byte-order mark, then a known charset, then valid UTF-8, then Latin-1.
void TestTallyReplies::decoding_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("content_type");
    QTest::addColumn<QString>("expected");
    // The word has one character that Latin-1 can hold (U+00E9) and one that it cannot (U+20B9),
    // so decoding it by the wrong charset cannot give the expected text by chance.
    const QString word = text("Caf\xc3\xa9 \xe2\x82\xb9");
    QTest::newRow("utf-8 bom") << QByteArray("\xef\xbb\xbf") + word.toUtf8() << QByteArray()
                               << word;
    QByteArray le("\xff\xfe");
    QByteArray be("\xfe\xff");
    // Writes each UTF-16 unit in both byte orders by shifting, which does not depend on the byte
    // order of the machine. U+20B9 becomes B9 20 in the little-endian body and 20 B9 in the
    // big-endian one.
    for (const QChar c : word) {
        le.append(static_cast<char>(c.unicode() & 0xff))
            .append(static_cast<char>(c.unicode() >> 8));
        be.append(static_cast<char>(c.unicode() >> 8))
            .append(static_cast<char>(c.unicode() & 0xff));
    }
    // Servers can mislabel a body, so the mark in the bytes has to win over the declared charset.
    // Read as Latin-1, this body would come out as twice as many characters with NULs among them.
    QTest::newRow("utf-16le bom beats a wrong charset")
        << le << QByteArray("text/xml; charset=iso-8859-1") << word;
    QTest::newRow("utf-16be bom") << be << QByteArray() << word;
    // The charset value is quoted and in upper case here, and unquoted lower case in the UTF-16
    // row below; both spellings must be recognised.
    QTest::newRow("charset names latin-1")
        << QByteArray("Caf\xe9") << QByteArray("text/xml; charset=\"ISO-8859-1\"")
        << text("Caf\xc3\xa9");
    // Cutting the first two bytes removes the mark, which leaves the header as the only sign of
    // the encoding.
    QTest::newRow("charset utf-16le without bom")
        << le.mid(2) << QByteArray("text/xml;charset=utf-16le") << word;
    QTest::newRow("valid utf-8 without charset") << word.toUtf8() << QByteArray("text/xml") << word;
    // E9 opens a three-byte UTF-8 sequence but a space follows, so the body is not valid UTF-8. It
    // is then read byte for byte as Latin-1: E9 gives U+00E9 and A3 gives U+00A3.
    QTest::newRow("invalid utf-8 is latin-1")
        << QByteArray("Caf\xe9 \xa3") << QByteArray("text/xml") << text("Caf\xc3\xa9 \xc2\xa3");
    QTest::newRow("unknown charset falls back")
        << word.toUtf8() << QByteArray("text/xml; charset=x-no-such") << word;
    // Two marks in a row must both go; dropping just one would leave U+FEFF in front of the first
    // tag.
    QTest::newRow("leading U+FEFF characters dropped")
        << QByteArray("\xef\xbb\xbf\xef\xbb\xbf<A/>") << QByteArray("text/xml; charset=utf-8")
        << QStringLiteral("<A/>");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QString();
}

void TestTallyReplies::decoding() {
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, content_type);
    QFETCH(QString, expected);
    // The view and the array it points into both live in this slot, so the bytes outlast the call.
    // A row without a content type passes an empty string.
    QCOMPARE(decode_reply(std::string_view(body.constData(), static_cast<std::size_t>(body.size())),
                          content_type.toStdString()),
             expected);
}

void TestTallyReplies::clean_xml_table_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // References are judged by value and not by spelling: 4, hexadecimal 1F and decimal 0000031
    // are all below 32 and none is tab, line feed or carriage return, so the text closes up to
    // abcd.
    QTest::newRow("low references removed")
        << QStringLiteral("a&#4;b&#x1F;c&#0000031;d") << QStringLiteral("abcd");
    // Tab, carriage return, line feed and space are legal values. The last three are kept because
    // they are not well-formed references: the hexadecimal marker must be a lower-case x, and at
    // least one digit is needed.
    QTest::newRow("allowed references stay") << QStringLiteral("&#9;&#13;&#x0A;&#32;&#X1F;&#x;&#;")
                                             << QStringLiteral("&#9;&#13;&#x0A;&#32;&#X1F;&#x;&#;");
    // QStringLiteral takes its length from the literal, so the U+0000 in the middle does not end
    // the input and the characters after it are tested too.
    QTest::newRow("raw controls removed, tab and DEL stay")
        << QStringLiteral("a\u0007b\tc\u007f\u0000\u000b\u000c\u001fd")
        << QStringLiteral("ab\tc\u007fd");
    QTest::newRow("declaration with encoding and white space after")
        << QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n  <A/>")
        << QStringLiteral("<A/>");
    // A declaration is cut out wherever it stands, not just at the start, since an XML parser
    // rejects one in the middle of a document.
    QTest::newRow("declarations anywhere")
        << QStringLiteral("<A><?xml x?></A>") << QStringLiteral("<A></A>");
    // The first has no white space after xml, and the second is closed by a bare > without the
    // question mark, so neither counts as a declaration and both stay.
    QTest::newRow("not a declaration")
        << QStringLiteral("<?xml?><?xml > x") << QStringLiteral("<?xml?><?xml > x");
    QTest::newRow("upper-case declaration stays")
        << QStringLiteral("<?XML a?><A/>") << QStringLiteral("<?XML a?><A/>");
    QTest::newRow("reference without semicolon")
        << QStringLiteral("&#4 &#x1f") << QStringLiteral("&#4 &#x1f");
    QTest::newRow("empty") << QString() << QString();
}

void TestTallyReplies::clean_xml_table() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(clean_xml(input), expected);
}

// Checks that clean_xml keeps its results and its speed on huge input. One timer covers all the
// calls, and the limit at the end is far above linear time but out of reach for code that rescans
// the text from each opening.
void TestTallyReplies::clean_xml_long_references() {
    QElapsedTimer timer;
    timer.start();
    const QString zeros(2'000'000, u'0');
    // Two million zeros before the 4 still make the value 4, so the reference is removed. A limit
    // on the number of digits would wrongly keep it.
    QCOMPARE(clean_xml(QStringLiteral("a&#") + zeros + QStringLiteral("4;b")),
             QStringLiteral("ab"));
    const QString nines(2'000'000, u'9');
    const QString big = QStringLiteral("&#") + nines + u';';
    // The value is beyond any built-in integer type. It must count as large and stay; if the sum
    // wrapped round, it could land below 32 and the reference would be deleted.
    QCOMPARE(clean_xml(big), big);
    const QString hex = QStringLiteral("&#x") + QString(2'000'000, u'f') + u';';
    QCOMPARE(clean_xml(hex), hex);
    // Many unterminated references in a row stay linear.
    QString many;
    for (int i = 0; i < 200'000; ++i)
        many += QStringLiteral("&#12");
    // No reference here has a semicolon, so nothing may be removed, although each one starts like
    // a control reference.
    QCOMPARE(clean_xml(many), many);
    // Declarations opened and never closed: 3 MiB of them, kept as they are; closed once at
    // the very end, the first opening takes everything up to the close with it.
    QString openings;
    // Each opening is 6 characters, so the loop ends at exactly 3,145,728 characters with 524,288
    // openings. Searching to the end for a close from each of them would take roughly 8 × 10^11
    // steps.
    while (openings.size() < 3 * 1024 * 1024)
        openings += QStringLiteral("<?xml ");
    // The text ends in a space, and clean_xml strips white space at the ends, hence the comparison
    // with the trimmed copy.
    QCOMPARE(clean_xml(openings), openings.trimmed());
    QCOMPARE(clean_xml(QStringLiteral("<A/>") + openings + QStringLiteral("?><B/>")),
             QStringLiteral("<A/><B/>"));
    // The closing > follows a space and not a question mark, so no declaration ends here. The
    // final x also means there is no outer white space to strip.
    QCOMPARE(clean_xml(openings + QStringLiteral(">x")), openings + QStringLiteral(">x"));
    QVERIFY2(timer.elapsed() < 10'000, "clean_xml is not linear");
}

// Shows what parse_amt accepts: separators, letters and brackets are ignored, and text that is
// still not one number gives 0.0 instead of an error. A caller therefore cannot tell a bad amount
// from a real zero by the result.
void TestTallyReplies::parse_amt_table_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<double>("expected");
    QTest::newRow("separators and Dr") << QByteArray("1,234.50 Dr") << 1234.5;
    // Brackets do not make the amount negative; only a leading minus does, as the next row shows.
    QTest::newRow("parenthesised") << QByteArray("(500)") << 500.0;
    QTest::newRow("negative") << QByteArray("-12.50") << -12.5;
    // The whole text is refused instead of being read up to the second point, so the result is 0.0
    // and not 1.2. The inner minus in the next row is treated the same way.
    QTest::newRow("two points") << QByteArray("1.2.3") << 0.0;
    QTest::newRow("inner minus") << QByteArray("12-34") << 0.0;
    QTest::newRow("empty") << QByteArray() << 0.0;
    QTest::newRow("letters only") << QByteArray("Nil") << 0.0;
    // The suffix is dropped without turning the value negative, so a caller that wants credits
    // below zero has to look at the suffix itself.
    QTest::newRow("Cr keeps no sign") << QByteArray("150.00 Cr") << 150.0;
}

void TestTallyReplies::parse_amt_table() {
    QFETCH(QByteArray, input);
    QFETCH(double, expected);
    // QCOMPARE allows doubles a small relative difference. Relative to zero that allowance is
    // nothing, so rows expecting 0.0 match only zero.
    QCOMPARE(parse_amt(input.toStdString()), expected);
}

// A missing company is reported as nullopt, while XML that cannot be parsed throws InvalidData.
// Callers can thus tell that no company is open from a broken reply.
void TestTallyReplies::active_company() {
    QCOMPARE(read_active_company(reply("reply_active_company.xml")),
             std::optional<std::string>("Sharma & Sons Traders"));
    // The literal is split because a hexadecimal escape takes in as many digits as follow. Joined
    // up, the a of arm would be read as part of \x9a.
    const std::string unicode = "\xc5\x9a"
                                "arm\xc4\x81 & Sons \xe2\x82\xb9 Traders";
    QCOMPARE(read_active_company(reply("reply_active_company_utf16le_bom.xml")),
             std::optional<std::string>(unicode));
    QCOMPARE(read_active_company(reply("reply_active_company_utf16be_bom.xml")),
             std::optional<std::string>(unicode));
    // An empty NAME attribute counts as missing, and the NAME child element supplies the value.
    QCOMPARE(read_active_company(QStringLiteral(
                 "<ENVELOPE><BODY><DATA><COLLECTION><COMPANY NAME=\"\"><NAME>Child Name</NAME>"
                 "</COMPANY></COLLECTION></DATA></BODY></ENVELOPE>")),
             std::optional<std::string>("Child Name"));
    // A byte-order mark left in the text does not stop the parse.
    QCOMPARE(read_active_company(QChar(0xFEFF) + reply("reply_active_company.xml")),
             std::optional<std::string>("Sharma & Sons Traders"));
    // A COMPANY placed directly under the envelope is not taken as the active one, even though it
    // has a name.
    QCOMPARE(read_active_company(QStringLiteral("<ENVELOPE><COMPANY NAME=\"X\"/></ENVELOPE>")),
             std::nullopt);
    QCOMPARE(read_active_company(QStringLiteral("<ENVELOPE><DATA><COLLECTION/></DATA></ENVELOPE>")),
             std::nullopt);
    // Unlike the list readers in error_replies, this one answers a Tally error with nullopt and
    // does not throw.
    QCOMPARE(read_active_company(reply("reply_error_no_company.xml")), std::nullopt);
    QVERIFY_THROWS_EXCEPTION(InvalidData, (void)read_active_company(QStringLiteral("<A><B></A>")));
}

// Both fixtures must give the same four ledgers, so the loop would expose an encoding that
// disturbs names or amounts. Absent groups and balances must come back as nullopt, not as an empty
// string or 0.
void TestTallyReplies::ledger_collection() {
    for (const char* name : {"reply_all_ledgers.xml", "reply_all_ledgers_latin1.xml"}) {
        const auto ledgers = read_ledger_collection(reply(name));
        // A failed QCOMPARE returns from the slot, so the indexing below is reached only when
        // there are four entries. The same order, size first and elements after, is used in the
        // other list tests.
        QCOMPARE(ledgers.size(), std::size_t(4));
        QCOMPARE(ledgers[0].name, std::string("Cash"));
        QCOMPARE(ledgers[0].closing_balance, std::optional<double>(1500.0));
        QCOMPARE(ledgers[1].closing_balance, std::optional<double>(-150.0));
        QCOMPARE(ledgers[1].parent_group, std::optional<std::string>("Bank Accounts"));
        QCOMPARE(ledgers[2].name, std::string("Rent & Maintenance"));
        QCOMPARE(ledgers[2].parent_group, std::nullopt);
        QCOMPARE(ledgers[2].closing_balance, std::nullopt);
        QCOMPARE(ledgers[3].name, std::string("Office Supplies Ltd"));
        QCOMPARE(ledgers[3].closing_balance, std::optional<double>(1234567.5));
    }
    // The accented letters leave the reader as two-byte UTF-8, whatever encoding the reply came
    // in. Indexing without a size check relies on the loop above having already passed for this
    // file.
    QCOMPARE(read_ledger_collection(reply("reply_all_ledgers_latin1.xml"))[0].parent_group,
             std::optional<std::string>("Caisse g\xc3\xa9n\xc3\xa9rale"));
    // A well-formed reply with an empty list is an empty list.
    QVERIFY(read_ledger_collection(
                QStringLiteral("<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS>"
                               "</HEADER><BODY><DATA><COLLECTION/></DATA></BODY>"
                               "</ENVELOPE>"))
                .empty());
    // The root itself can be the ledger.
    QCOMPARE(read_ledger_collection(QStringLiteral("<LEDGER NAME=\"Solo\"/>")).size(),
             std::size_t(1));
    // An unclosed element must throw. Returning an empty list would look like a company that has
    // no ledgers.
    QVERIFY_THROWS_EXCEPTION(InvalidData, (void)read_ledger_collection(QStringLiteral("<A>")));
}

// The second item lacks units, balance and group, and each missing field must be nullopt on its
// own without dropping the item or its value.
void TestTallyReplies::stock_items() {
    const auto items = read_stock_item_collection(reply("reply_all_stock_items.xml"));
    QCOMPARE(items.size(), std::size_t(2));
    QCOMPARE(items[0].units, std::optional<std::string>("box"));
    QCOMPARE(items[0].closing_balance, std::optional<double>(120.0));
    QCOMPARE(items[0].closing_value, std::optional<double>(-1200.0));
    QCOMPARE(items[1].units, std::nullopt);
    QCOMPARE(items[1].closing_balance, std::nullopt);
    QCOMPARE(items[1].closing_value, std::optional<double>(50.0)); // no credit rule for stock
    QCOMPARE(items[1].parent_group, std::nullopt);
}

// Register rows hold dates and amounts as text ready for display, so the comparisons are exact to
// the character, including padding, separators and decimals.
void TestTallyReplies::voucher_register() {
    const auto rows = read_voucher_register(reply("reply_payment_register.xml"), "Payment");
    QCOMPARE(rows.size(), std::size_t(3));
    QCOMPARE(rows[0].date, std::string("05-04-2024"));
    QCOMPARE(rows[0].party, std::string("Electricity Board"));
    QCOMPARE(rows[0].vch_no, std::string("17"));
    QCOMPARE(rows[0].amount, std::string("250.50"));
    QCOMPARE(rows[0].narration, std::string("April bill"));
    QCOMPARE(rows[0].reference, std::string("EB/04"));
    QCOMPARE(rows[0].remote_id, std::string("a1b2c3d4e5f60718"));
    QCOMPARE(rows[0].vch_type, std::string("Payment"));
    // Party entry of 0 is passed over; the next entry without ISPARTYLEDGER counts.
    QCOMPARE(rows[1].date, std::string("5-4-2024"));
    QCOMPARE(rows[1].party, std::string("Landlord"));
    QCOMPARE(rows[1].amount, std::string("123,456.79"));
    // A missing voucher number becomes an empty string and does not drop the row, which still has
    // a party and an amount.
    QCOMPARE(rows[1].vch_no, std::string());
    QCOMPARE(rows[1].vch_type, std::string("Payment"));
    // Unknown party and amount 0.00 stays with a voucher number.
    QCOMPARE(rows[2].party, std::string("Unknown"));
    QCOMPARE(rows[2].amount, std::string("0.00"));
    QCOMPARE(rows[2].vch_no, std::string("18"));
    // The collection under DATA is preferred; vouchers elsewhere are not read.
    const auto typed = read_voucher_register(
        QStringLiteral("<ENVELOPE><COLLECTION><VOUCHER><VOUCHERNUMBER>1</VOUCHERNUMBER></VOUCHER>"
                       "</COLLECTION><DATA><COLLECTION><VOUCHER><VOUCHERNUMBER>2</VOUCHERNUMBER>"
                       "<AMOUNT>1234567</AMOUNT></VOUCHER></COLLECTION></DATA></ENVELOPE>"),
        "Sales");
    // Just voucher 2 may appear. Voucher 1 sits in a collection outside DATA, and reading both
    // would give a size of 2.
    QCOMPARE(typed.size(), std::size_t(1));
    QCOMPARE(typed[0].vch_no, std::string("2"));
    // The bare 1234567 is reformatted with separators every three digits and two decimals.
    QCOMPARE(typed[0].amount, std::string("1,234,567.00"));
    // The voucher names no type of its own, so the type the caller asked for is filled in.
    QCOMPARE(typed[0].vch_type, std::string("Sales"));
    // A well-formed envelope without vouchers is an empty register, whereas a reply with no
    // content at all is an error, as the refusals test requires.
    QVERIFY(read_voucher_register(QStringLiteral("<ENVELOPE/>"), "Payment").empty());
    // A remote id written as a child element, as the imports write it, is read too.
    const auto child_id = read_voucher_register(
        QStringLiteral("<COLLECTION><VOUCHER><VOUCHERNUMBER>3</VOUCHERNUMBER><REMOTEID> ab12 "
                       "</REMOTEID></VOUCHER></COLLECTION>"),
        "Purchase");
    // The spaces around the id are trimmed, since ids are compared as exact text. Using at() turns
    // an empty result into an exception instead of an invalid read.
    QCOMPARE(child_id.at(0).remote_id, std::string("ab12"));
}

// Fields here are plain strings, so a missing parent is an empty string and not nullopt as in the
// ledger collection. The closing balance keeps its sign and separators as text.
void TestTallyReplies::bank_ledgers() {
    const auto rows = read_bank_ledgers(reply("reply_bank_ledgers.xml"));
    QCOMPARE(rows.size(), std::size_t(2));
    QCOMPARE(rows[0].name, std::string("HDFC Bank A/c"));
    QCOMPARE(rows[0].parent, std::string("Bank Accounts"));
    QCOMPARE(rows[0].closing, std::string("-45,000.00"));
    QCOMPARE(rows[0].bank_details, std::string("50100012345678"));
    QCOMPARE(rows[1].name, std::string("SBI Current"));
    QCOMPARE(rows[1].closing, std::string("0"));
    QCOMPARE(rows[1].parent, std::string());
}

// The display report is a flat run of tags and not one element per voucher, so the reader has to
// group them: a date starts a line, and the values after it belong to that line until the next
// date.
void TestTallyReplies::ledger_vouchers() {
    const auto lines = read_ledger_vouchers(reply("reply_ledger_vouchers.xml"));
    QCOMPARE(lines.size(), std::size_t(2)); // the line without particulars is dropped
    QCOMPARE(lines[0].date, std::string("1-Apr-24"));
    QCOMPARE(lines[0].particulars, std::string("Electricity Board"));
    QCOMPARE(lines[0].vch_type, std::string("Pymt"));
    QCOMPARE(lines[0].debit, std::string());
    QCOMPARE(lines[0].credit, std::string("250.50"));
    QCOMPARE(lines[1].particulars, std::string("Customer B")); // a later one overwrites
    QCOMPARE(lines[1].debit, std::string("-5,000.00"));
    // Several top-level elements parse once wrapped; lower-case tags count too.
    const auto flat = read_ledger_vouchers(
        QStringLiteral("<?xml version=\"1.0\"?><DSPVCHLEDACCOUNT>Before</DSPVCHLEDACCOUNT>"
                       "<DSPVCHDATE>1-Apr</DSPVCHDATE><dspvchledaccount>X</dspvchledaccount>"
                       "<DSPVCHDATE>2-Apr</DSPVCHDATE><DSPVCHLEDACCOUNT>Y</DSPVCHLEDACCOUNT>"));
    // The account Before comes ahead of any date, so it has no line to join and is dropped. The
    // first date then collects X and the second collects Y, which makes two lines.
    QCOMPARE(flat.size(), std::size_t(2));
    QCOMPARE(flat[0].particulars, std::string("X"));
    QCOMPARE(flat[1].date, std::string("2-Apr"));
    // An empty reply throws, while the envelope on the next line parses and merely holds no
    // vouchers, so it gives an empty list.
    QVERIFY_THROWS_EXCEPTION(TallyReplyError, (void)read_ledger_vouchers(QString()));
    QVERIFY(read_ledger_vouchers(QStringLiteral("<ENVELOPE HEADER=\"x\"></ENVELOPE>")).empty());
}

// The reader picks one ledger out of the reply by name, ignoring case, and must not take values
// from a neighbour.
void TestTallyReplies::ledger_details() {
    const auto details = read_ledger_details(reply("reply_ledger_details.xml"), "acme tools & co");
    QCOMPARE(details.parent, std::string("Sundry Creditors"));
    QCOMPARE(details.closing_balance, std::string("-1,770.00"));
    QCOMPARE(details.party_gstin, std::optional<std::string>("29ABCDE1234F1Z5"));
    const auto other = read_ledger_details(reply("reply_ledger_details.xml"), "Other Vendor");
    QCOMPARE(other.parent, std::string("Sundry Debtors"));
    // The other vendor has no number of its own, so the one asserted for the first ledger must not
    // carry over.
    QCOMPARE(other.party_gstin, std::nullopt);
    // A name that is not in the reply gives a result with empty fields and no exception, so
    // callers must check the fields to learn that nothing matched.
    const auto none = read_ledger_details(reply("reply_ledger_details.xml"), "Missing");
    QCOMPARE(none.parent, std::string());
    QCOMPARE(none.closing_balance, std::string());
    // Without DATA every LEDGER is a candidate, matched by REQNAME too.
    const auto by_request = read_ledger_details(
        QStringLiteral("<ENVELOPE><LEDGER REQNAME=\"Cash\"><PARENT>Cash-in-Hand</PARENT>"
                       "<CLOSINGBALANCE>10.00</CLOSINGBALANCE></LEDGER></ENVELOPE>"),
        "CASH");
    QCOMPARE(by_request.parent, std::string("Cash-in-Hand"));
    QCOMPARE(by_request.closing_balance, std::string("10.00"));
}

// For these readers an error reply has to surface as TallyReplyError. An empty list would tell the
// user that the company has no data.
void TestTallyReplies::error_replies() {
    const QString error = reply("reply_error_no_company.xml");
    QVERIFY_THROWS_EXCEPTION(TallyReplyError, (void)read_ledger_collection(error));
    QVERIFY_THROWS_EXCEPTION(TallyReplyError, (void)read_stock_item_collection(error));
    QVERIFY_THROWS_EXCEPTION(TallyReplyError, (void)read_voucher_register(error, "Payment"));
    QVERIFY_THROWS_EXCEPTION(TallyReplyError, (void)read_bank_ledgers(error));
    QVERIFY_THROWS_EXCEPTION(TallyReplyError, (void)read_ledger_vouchers(error));
    QVERIFY_THROWS_EXCEPTION(TallyReplyError, (void)read_ledger_details(error, "Cash"));
    // Only the wording is checked here. If nothing were thrown this block would pass silently, but
    // the first check in this test has already shown that the call throws.
    try {
        (void)read_ledger_collection(error);
    } catch (const TallyReplyError& e) {
        QCOMPARE(std::string(e.what()),
                 std::string("Tally returned an error: Could not set 'SVCurrentCompany' to "
                             "'Sharma & Sons Traders'"));
    }
    // A LINEERROR beside the data does not hide the data.
    QCOMPARE(read_ledger_collection(
                 QStringLiteral("<ENVELOPE><LINEERROR>warning</LINEERROR><COLLECTION><LEDGER "
                                "NAME=\"A\"/></COLLECTION></ENVELOPE>"))
                 .size(),
             std::size_t(1));
}

// Tally's refusals and replies with nothing in them: every reader fails (never an empty
// list) and no writer counts them as done.
void TestTallyReplies::refusals_data() {
    // An empty message column means that the wording is not compared, only that the reply is
    // refused.
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("message");
    const QString status_zero = QStringLiteral(
        "Tally returned an error: STATUS 0 without a message (is a company open in Tally?)");
    const QString empty = QStringLiteral("Tally returned an empty reply");
    QTest::newRow("no company: STATUS 0 over empty DATA")
        << QStringLiteral("<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER>"
                          "<BODY><DATA></DATA></BODY></ENVELOPE>")
        << status_zero;
    // The reply holds something for each kind of reader: a ledger, a stock item, a voucher, a
    // display date and a created count. The zero status must overrule all of it, even with spaces
    // around the digit. A LINEERROR beside data, in contrast, leaves the data readable.
    QTest::newRow("STATUS 0 with white space, beside data")
        << QStringLiteral("<ENVELOPE><HEADER><STATUS> 0 </STATUS></HEADER><BODY><DATA>"
                          "<COLLECTION><LEDGER NAME=\"A\"/><STOCKITEM NAME=\"B\"/><VOUCHER>"
                          "<VOUCHERNUMBER>1</VOUCHERNUMBER></VOUCHER></COLLECTION>"
                          "<DSPVCHDATE>1</DSPVCHDATE><CREATED>1</CREATED></DATA></BODY>"
                          "</ENVELOPE>")
        << status_zero;
    QTest::newRow("empty") << QString() << empty;
    QTest::newRow("blank") << QStringLiteral(" \r\n\t ") << empty;
    // Once the declaration is removed nothing is left, so this must be reported as empty and not
    // as an XML syntax error.
    QTest::newRow("declaration only") << QStringLiteral("<?xml version=\"1.0\"?>\n") << empty;
    QTest::newRow("unreadable") << QStringLiteral("<html>busy") << QString();
}

void TestTallyReplies::refusals() {
    QFETCH(QString, reply);
    QFETCH(QString, message);
    const std::function<void()> readers[] = {
        [&] { (void)read_ledger_collection(reply); },
        [&] { (void)read_stock_item_collection(reply); },
        [&] { (void)read_voucher_register(reply, "Payment"); },
        [&] { (void)read_bank_ledgers(reply); },
        [&] { (void)read_ledger_vouchers(reply); },
        [&] { (void)read_ledger_details(reply, "A"); },
    };
    // Counted from 1 so that the failure text can say which lambda in the list returned normally.
    int index = 0;
    for (const auto& read : readers) {
        ++index;
        try {
            read();
            QFAIL(qPrintable(QStringLiteral("reader %1 read a refusal").arg(index)));
        } catch (const Error& e) {
            // Every row accepts any Error, and rows that name a message also need that exact
            // wording from all six readers.
            if (!message.isEmpty())
                QCOMPARE(QString::fromUtf8(e.what()), message);
        }
    }
    try {
        // This reader may either return nullopt or throw on a refusal; both are accepted, but a
        // company name fails the test.
        QCOMPARE(read_active_company(reply), std::nullopt);
    } catch (const Error&) {
    }
    // Stays empty when read_import_result throws, and the judges are then skipped. That is enough,
    // because a result that was never produced cannot be counted as a success.
    std::optional<ImportResult> result;
    try {
        result = read_import_result(reply);
    } catch (const Error&) {
    }
    if (result) {
        QVERIFY(!judge_invoice_push(*result).success);
        QVERIFY(!judge_ledger_create(*result).success);
        if (!message.isEmpty())
            QCOMPARE(QString::fromStdString(judge_invoice_push(*result).message), message);
    }
    // The bank voucher function takes raw text and reports a refusal through its outcome, so it is
    // called without a try: an exception here fails the test.
    QCOMPARE(interpret_bank_voucher_reply(reply).outcome, VoucherOutcome::Error);
}

// One reply is judged twice, as an invoice push and as a ledger create, because the same counts
// can mean success for one and failure for the other. The ledger message is compared only when
// ledger_ok is false, so successful rows leave it empty.
void TestTallyReplies::import_results_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("invoice_ok");
    QTest::addColumn<bool>("already_pushed");
    QTest::addColumn<QString>("invoice_message");
    QTest::addColumn<bool>("ledger_ok");
    QTest::addColumn<QString>("ledger_message");

    const QString pushed = QStringLiteral("Successfully pushed to Tally");
    QTest::newRow("created") << reply("reply_import_created.xml") << true << false << pushed << true
                             << QString();
    QTest::newRow("altered") << reply("reply_import_altered.xml") << true << false << pushed << true
                             << QString();
    QTest::newRow("masters exist, voucher created")
        << reply("reply_import_master_exists.xml") << true << false << pushed << true << QString();
    QTest::newRow("voucher exists")
        << reply("reply_import_voucher_exists.xml") << true << true
        << QStringLiteral("Voucher already present in Tally") << true << QString();
    // With no line error to quote, the invoice message is just the error count as text, while the
    // ledger judge falls back to a general sentence.
    QTest::newRow("errors without line error gives the count")
        << reply("reply_import_errors.xml") << false << false << QStringLiteral("1") << false
        << QStringLiteral("Tally rejected the ledger create");
    QTest::newRow("exceptions") << reply("reply_import_exceptions.xml") << false << false
                                << QStringLiteral(
                                       "Tally encountered 2 business logic exception(s).")
                                << false
                                << QStringLiteral("Tally returned 2 business-logic exception(s).");
    // Several line errors are joined with a vertical bar. The existing ledger is harmless, but the
    // totals that do not match are a real error, so the invoice fails; the ledger judge is
    // satisfied because the ledger is there.
    QTest::newRow("another line error beside an existing master")
        << reply("reply_import_line_error.xml") << false << false
        << QStringLiteral("Ledger 'ACME TOOLS' already exists | Voucher totals do not match! Dr: "
                          "1,770.00 Dr Cr: 1,769.60 Cr")
        << true << QString();
    // With both counts at 0, a status of 1 is enough for the invoice but not for the ledger, which
    // needs a created, altered or already existing master.
    QTest::newRow("status 1 alone")
        << QStringLiteral("<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><CREATED>0</CREATED>"
                          "<ALTERED>0</ALTERED></ENVELOPE>")
        << true << false << pushed << false << QStringLiteral("Tally rejected the ledger create");
    // The single error is explained by the existing ledger, yet no voucher was created, so the
    // push still fails. For a ledger create, already existing is the wanted end state.
    QTest::newRow("masters exist but nothing created")
        << QStringLiteral("<R><LINEERROR>Ledger 'X' already exists</LINEERROR><ERRORS>1</ERRORS>"
                          "</R>")
        << false << false << QStringLiteral("Ledger 'X' already exists") << true << QString();
    // Two errors less one existing master leaves one unexplained, so the invoice fails even though
    // CREATED is 1.
    QTest::newRow("more errors than existing masters")
        << QStringLiteral("<R><LINEERROR>Unit 'PC' already exists</LINEERROR><CREATED>1</CREATED>"
                          "<ERRORS>2</ERRORS></R>")
        << false << false << QStringLiteral("Unit 'PC' already exists") << true << QString();
    QTest::newRow("empty counts read as 0")
        << QStringLiteral("<R><CREATED> </CREATED><ERRORS></ERRORS></R>") << false << false
        << QStringLiteral("Unknown Tally error") << false
        << QStringLiteral("Tally rejected the ledger create");
    QTest::newRow("counts with white space") << QStringLiteral("<R><CREATED>\n 2 \n</CREATED></R>")
                                             << true << false << pushed << true << QString();
    // A line error is read by its words outside the name it quotes, whatever the name holds.
    QTest::newRow("existing ledger with an apostrophe, voucher created")
        << QStringLiteral("<R><LINEERROR>Ledger 'D'Souza Traders' already exists.</LINEERROR>"
                          "<CREATED>1</CREATED><ERRORS>1</ERRORS></R>")
        << true << false << pushed << true << QString();
    // Both errors are matched by an existing master, 2 against 2, so the created voucher counts.
    // An apostrophe inside a name must not upset that tally.
    QTest::newRow("existing stock item and unit with apostrophes, voucher created")
        << QStringLiteral("<R><LINEERROR>Stock Item 'Men's Shirt' already exists.</LINEERROR>"
                          "<LINEERROR>Unit 'Pc's' already exists.</LINEERROR>"
                          "<CREATED>1</CREATED><ERRORS>2</ERRORS></R>")
        << true << false << pushed << true << QString();
    // The line error explains the zero status: the voucher is already there, which counts as
    // success with already_pushed set. A zero status with no line error is refused, even with a
    // created count, as the last row shows.
    QTest::newRow("existing voucher whose id holds an apostrophe")
        << QStringLiteral("<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><LINEERROR>Voucher with "
                          "REMOTEID 'D'Souza-01' already exists.</LINEERROR><ERRORS>1</ERRORS>"
                          "</ENVELOPE>")
        << true << true << QStringLiteral("Voucher already present in Tally") << true << QString();
    // A used number may belong to a different voucher, so for an invoice it is no proof of an
    // earlier push. The bank voucher test treats the same phrase as a duplicate.
    QTest::newRow("a voucher number already used is a failure")
        << QStringLiteral("<R><LINEERROR>Voucher number 'PUR-7' already used</LINEERROR>"
                          "<ERRORS>1</ERRORS></R>")
        << false << false << QStringLiteral("Voucher number 'PUR-7' already used") << false
        << QStringLiteral("Voucher number 'PUR-7' already used");
    QTest::newRow("the phrase inside a quoted name says nothing")
        << QStringLiteral("<R><LINEERROR>Ledger 'Already Existing Traders' does not exist!"
                          "</LINEERROR><ERRORS>1</ERRORS></R>")
        << false << false << QStringLiteral("Ledger 'Already Existing Traders' does not exist!")
        << false << QStringLiteral("Ledger 'Already Existing Traders' does not exist!");
    QTest::newRow("STATUS 0 alone after a create")
        << QStringLiteral("<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><CREATED>1</CREATED>"
                          "</ENVELOPE>")
        << false << false
        << QStringLiteral(
               "Tally returned an error: STATUS 0 without a message (is a company open in Tally?)")
        << false
        << QStringLiteral(
               "Tally returned an error: STATUS 0 without a message (is a company open in Tally?)");
}

void TestTallyReplies::import_results() {
    QFETCH(QString, reply);
    QFETCH(bool, invoice_ok);
    QFETCH(bool, already_pushed);
    QFETCH(QString, invoice_message);
    QFETCH(bool, ledger_ok);
    QFETCH(QString, ledger_message);
    // No row may make read_import_result throw, since nothing here catches it. Both judges work
    // from this one result.
    const ImportResult result = read_import_result(reply);
    const InvoicePushResult invoice = judge_invoice_push(result);
    QCOMPARE(invoice.success, invoice_ok);
    QCOMPARE(invoice.already_pushed, already_pushed);
    QCOMPARE(QString::fromStdString(invoice.message), invoice_message);
    const LedgerCreateVerdict ledger = judge_ledger_create(result);
    QCOMPARE(ledger.success, ledger_ok);
    if (!ledger_ok)
        QCOMPARE(QString::fromStdString(ledger.message), ledger_message);
}

// Bank vouchers have stricter rules than invoices: something must have been created. The outcome
// travels through the table as an int, and the test casts its result the same way.
void TestTallyReplies::bank_voucher_replies_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("detail");
    const int ok = static_cast<int>(VoucherOutcome::Ok);
    const int duplicate = static_cast<int>(VoucherOutcome::Duplicate);
    const int error = static_cast<int>(VoucherOutcome::Error);
    QTest::newRow("created") << reply("reply_import_created.xml") << ok << QString();
    QTest::newRow("voucher exists")
        << reply("reply_import_voucher_exists.xml") << duplicate
        << QStringLiteral("Voucher with REMOTEID 'a1b2c3d4e5f60718' already exists");
    // An altered count passes for an invoice but is an error here, because altering means that no
    // new voucher was booked.
    QTest::newRow("altered only") << reply("reply_import_altered.xml") << error
                                  << QStringLiteral(
                                         "Tally accepted the request but created 0 vouchers");
    QTest::newRow("errors") << reply("reply_import_errors.xml") << error
                            << QStringLiteral("Tally reported errors=1 exceptions=0");
    // The text of a line error is preferred to the general message about zero vouchers, as it
    // tells the user what to correct.
    QTest::newRow("other line error first")
        << QStringLiteral("<R><LINEERROR>Ledger 'Rent' does not exist!</LINEERROR></R>") << error
        << QStringLiteral("Ledger 'Rent' does not exist!");
    // The spaces around the line error are trimmed before it becomes the detail.
    QTest::newRow("number already used")
        << QStringLiteral("<R><LINEERROR> Voucher number "
                          "'BNK-1' already used </LINEERROR></R>")
        << duplicate << QStringLiteral("Voucher number 'BNK-1' already used");
    QTest::newRow("existing voucher whose id holds an apostrophe")
        << QStringLiteral("<R><LINEERROR>Voucher with REMOTEID 'O'Brien-1' already exists."
                          "</LINEERROR></R>")
        << duplicate << QStringLiteral("Voucher with REMOTEID 'O'Brien-1' already exists.");
    QTest::newRow("the phrase inside a quoted name says nothing")
        << QStringLiteral("<R><LINEERROR>Ledger 'Already Existing Traders' does not exist!"
                          "</LINEERROR><ERRORS>1</ERRORS></R>")
        << error << QStringLiteral("Ledger 'Already Existing Traders' does not exist!");
    QTest::newRow("STATUS 0 alone is no booking")
        << QStringLiteral("<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><CREATED>1</CREATED>"
                          "</ENVELOPE>")
        << error
        << QStringLiteral(
               "Tally returned an error: STATUS 0 without a message (is a company open in Tally?)");
    QTest::newRow("empty") << QString() << error << QStringLiteral("empty response from Tally");
    // When the XML cannot be parsed, the raw text is searched for known words without regard to
    // case. A duplicate is recognised this way, and the detail is then a set sentence instead of
    // the broken reply.
    QTest::newRow("unreadable naming a duplicate")
        << QStringLiteral("<R>voucher ALREADY EXISTS") << duplicate
        << QStringLiteral("Voucher already present in Tally");
    QTest::newRow("unreadable naming an error")
        << QStringLiteral("<R>Error in import") << error << QStringLiteral("<R>Error in import");
    // Text with none of the known words must still be an error. Treating it as booked could lose a
    // voucher without anyone noticing.
    QTest::newRow("unreadable without a word is no success")
        << QStringLiteral("<html>busy") << error
        << QStringLiteral("Unreadable reply from Tally: <html>busy");
    // The XML is well formed but the count is not a number, so the whole reply is treated as
    // unreadable and quoted back.
    QTest::newRow("count that is no number")
        << QStringLiteral("<R><CREATED>one</CREATED></R>") << error
        << QStringLiteral("Unreadable reply from Tally: <R><CREATED>one"
                          "</CREATED></R>");
}

void TestTallyReplies::bank_voucher_replies() {
    QFETCH(QString, reply);
    QFETCH(int, outcome);
    QFETCH(QString, detail);
    const BankVoucherOutcome result = interpret_bank_voucher_reply(reply);
    QCOMPARE(static_cast<int>(result.outcome), outcome);
    // An outcome without a detail compares equal to an empty string, so the created row does not
    // tell a missing detail from an empty one.
    QCOMPARE(QString::fromStdString(result.detail.value_or("")), detail);
}

void TestTallyReplies::malformed_replies() {
    // A count that is not a number throws, unlike a blank one, which import_results expects to
    // read as 0.
    QVERIFY_THROWS_EXCEPTION(InvalidData,
                             (void)read_import_result(QStringLiteral("<R><ERRORS>x</ERRORS></R>")));
    // Twenty nines exceed the largest unsigned 64-bit value, about 1.8 × 10^19, so the count must
    // be refused and not cut down or wrapped.
    QVERIFY_THROWS_EXCEPTION(
        InvalidData, (void)read_import_result(QStringLiteral("<R><CREATED>99999999999999999999"
                                                             "</CREATED></R>")));
    // Deep nesting fails as invalid XML instead of exhausting the stack.
    QString deep;
    // Builds 100,000 open tags, so a reader that recursed once per level would go that deep before
    // it reached the missing end tags.
    for (int i = 0; i < 100'000; ++i)
        deep += QStringLiteral("<A>");
    QVERIFY_THROWS_EXCEPTION(InvalidData, (void)read_ledger_collection(deep));
    QVERIFY_THROWS_EXCEPTION(InvalidData, (void)read_ledger_vouchers(deep));
    // Entities that expand without bound are refused by the parser.
    const QString laughs = QStringLiteral(
        "<!DOCTYPE R [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;"
        "&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;"
        "&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]><R><LEDGER "
        "NAME=\"&g;\"/></R>");
    // Each entity repeats the one before it ten times: a is 10 characters, b is 100, and g would
    // reach 10^7. The return value does not matter here; what counts is the time taken and that
    // only Error was thrown.
    QElapsedTimer timer;
    timer.start();
    (void)exercise(laughs.toUtf8());
    QVERIFY(timer.elapsed() < 10'000);
    // At least one reader must fail on each text, not all ten: the bank voucher function reports
    // problems through its outcome, and the ledger voucher reader wraps its input, so two roots
    // side by side are valid for it.
    for (const QString& bad : {QStringLiteral("<"), QStringLiteral("</A>"), QStringLiteral("text"),
                               QStringLiteral("<A></B>"), QStringLiteral("<A><A>"),
                               QStringLiteral("<A x='1' x='2'/>"), QStringLiteral("<A/><B/>")})
        QVERIFY(exercise(bad.toUtf8()) > 0);
}

// Damages each fixture in three ways and runs all the readers on the result. Values are not
// checked, since a damaged reply may still be valid; the test fails if something other than an
// Error is thrown, on a crash, or when the time limit is passed.
void TestTallyReplies::mutation_sweep() {
    QElapsedTimer timer;
    timer.start();
    // The constant seed gives the same sequence of damage in each run, so a failure can be
    // repeated. Adding or reordering fixtures shifts the draws for the ones that follow.
    QRandomGenerator random(20261226);
    long long runs = 0;
    for (const char* name : kFixtures) {
        const QByteArray original = fixture(name);
        // Aims at about 60 cuts per file whatever its size: 600 bytes give a step of 10 and 60
        // cuts. Below 60 bytes the division gives 0, which would loop forever, so the step is
        // raised to 1.
        const int step = std::max(1, static_cast<int>(original.size() / 60));
        // The first cut is at 0, so the empty reply is covered, and later cuts can split a tag, a
        // reference or a multi-byte character.
        for (int cut = 0; cut < original.size(); cut += step) {
            (void)exercise(original.left(cut));
            ++runs;
        }
        for (int i = 0; i < 40; ++i) {
            QByteArray flipped = original;
            // Changes one to four bytes, depending on i. A position can be drawn twice, and a new
            // byte can equal the old one, so some copies differ in fewer places.
            for (int k = 0; k < 1 + i % 4; ++k) {
                const auto at = static_cast<qsizetype>(random.bounded(original.size()));
                flipped[at] = static_cast<char>(random.bounded(256));
            }
            (void)exercise(flipped);
            ++runs;
        }
        // Duplicated tags: a start tag repeated, or a whole line repeated.
        for (int i = 0; i < 20; ++i) {
            QByteArray duplicated = original;
            // Starts from a random position and takes the next tag after it. If none follows, the
            // round is skipped and not counted, so runs can be lower than the number of loop
            // passes.
            const auto open = duplicated.indexOf('<', random.bounded(original.size()));
            if (open < 0)
                continue;
            const auto close = duplicated.indexOf('>', open);
            if (close < 0)
                continue;
            const QByteArray tag = duplicated.mid(open, close - open + 1);
            // Odd rounds insert one extra copy behind the tag and even rounds three, making two or
            // four in a row. A repeated start tag breaks the nesting, while a repeated
            // self-closing tag gives a valid reply with duplicates.
            duplicated.insert(close + 1, i % 2 ? tag : tag + tag + tag);
            (void)exercise(duplicated);
            ++runs;
        }
    }
    qInfo("%lld mutated replies read in %lld ms", runs, static_cast<long long>(timer.elapsed()));
    // The limit covers the whole sweep, file loading included, and is wide enough for slow
    // machines while still catching a reader that hangs on damaged input.
    QVERIFY2(timer.elapsed() < 120'000, "reading mutated replies took too long");
}

// Generates a main function without a GUI application, so the test runs where there is no display.
// The moc output is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestTallyReplies)
#include "test_tally_replies.moc"
