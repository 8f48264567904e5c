/*
 * Sends hand-built Tally XML over local HTTP, through tally::_request_with_fallback, to an
 * in-process fake server and checks the replies. export_of and import_of build the request
 * envelopes, and flatten turns a reply into a list of strings that most checks search with
 * contains. Before each test init starts a new fake with one company, three ledgers and two
 * payment vouchers, so what one test imports or switches on does not reach the next. The scripted
 * test runs a second fake of its own beside that one.
 */
#include "api/tally/client.h"
#include "fakes/fake_tally_server.h"

#include <QXmlStreamReader>
#include <QtTest>

using namespace scrivara;
using fakes::FakeTallyServer;
using Kind = FakeTallyServer::Kind;

namespace {

// Pastes its arguments in without escaping. That lets desc carry markup such as STATICVARIABLES or
// TDL, but the < of a formula has to arrive already written as &lt;.
std::string export_of(const std::string& id, const std::string& desc = {},
                      const std::string& type = "Collection") {
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>" +
           type + "</TYPE><ID>" + id + "</ID></HEADER><BODY><DESC>" + desc +
           "</DESC></BODY></ENVELOPE>";
}

// Wraps messages, also unescaped, in an import for the company that init opens. The name needs
// &amp; here because it is XML text, while set_company takes it plain.
std::string import_of(const std::string& messages) {
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST>"
           "<TYPE>Data</TYPE><ID>All Masters</ID></HEADER><BODY><DESC><STATICVARIABLES>"
           "<SVCURRENTCOMPANY>Acme &amp; Sons</SVCURRENTCOMPANY></STATICVARIABLES></DESC><DATA>"
           "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\">" +
           messages + "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
}

// "NAME=text" for every element with text, and "NAME@ATTR=value" for attributes, in order.
// Empty when the reply is not well-formed XML.
QStringList flatten(const QString& xml) {
    QXmlStreamReader reader(xml);
    QStringList items;
    // Stack of the open elements. Text is filed under the innermost one, so with B nested in A,
    // the texts x, y, z before, inside and after B give A=x, B=y, A=z.
    QStringList names;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            names << reader.name().toString();
            for (const auto& attribute : reader.attributes()) {
                items << names.last() + QLatin1Char('@') + attribute.name().toString() +
                             QLatin1Char('=') + attribute.value().toString();
            }
        } else if (reader.isEndElement()) {
            names.removeLast();
        } else if (reader.isCharacters() && !reader.isWhitespace()) {
            items << names.last() + QLatin1Char('=') + reader.text().toString();
        }
    }
    // Items gathered before a parse error are thrown away, so a reply cut off halfway cannot pass
    // on its first half. A well-formed reply without attributes or text gives an empty list too.
    return reader.hasError() ? QStringList() : items;
}

QStringList strings(std::initializer_list<const char*> texts) {
    QStringList list;
    for (const char* text : texts) {
        list << QString::fromUtf8(text);
    }
    return list;
}

} // namespace

// The fake answers in the shapes the connector's readers are written against.
class TestFakeTallyServer : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row. The books are filled before
    // start, so they are complete when the first request can arrive.
    void init() {
        fake_ = std::make_unique<FakeTallyServer>();
        fake_->set_company("Acme & Sons");
        fake_->set_ledgers(
            {{"HDFC Bank", "Bank Accounts", "5,000.00 Dr", ""},
             {"Sharma Traders", "Sundry Creditors", "1,200.00 Cr", "27AAAAA0000A1Z5"},
             {"Sales", "Sales Accounts", "", ""}});
        // Dated 15 April 2024, inside the period 1 April 2024 to 31 March 2025 that the dated
        // exports ask for. The payment register is expected to show the party's -900.00, the
        // bank's ledger report 900.00 in DSPVCHCRAMT.
        fake_->add_voucher({"Payment",
                            "20240415",
                            "7",
                            "Sharma Traders",
                            "Rent",
                            "",
                            "pay-1",
                            {{"Sharma Traders", -900.0}, {"HDFC Bank", 900.0}}});
        // Dated 1 June 2025, past the end of that period. A reply that ignored the dates would
        // show pay-2 or 50.00 and fail on the absent lists.
        fake_->add_voucher({"Payment",
                            "20250601",
                            "8",
                            "Sharma Traders",
                            "",
                            "",
                            "pay-2",
                            {{"Sharma Traders", -50.0}, {"HDFC Bank", 50.0}}});
        fake_->start("127.0.0.1");
    }
    void cleanup() { fake_.reset(); }

    // Each row is a request, the items its reply must hold and the items it must not. Order and
    // further items play no part.
    void exports_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("active company")
            << QString::fromStdString(export_of("Active Company Only"))
            << strings({"COMPANY@NAME=Acme & Sons", "NAME=Acme & Sons"}) << strings({});
        QTest::newRow("all ledgers") << QString::fromStdString(export_of("All Ledgers Cache"))
                                     << strings({"LEDGER@NAME=HDFC Bank", "PARENT=Bank Accounts",
                                                 "CLOSINGBALANCE=1,200.00 Cr", "LEDGER@NAME=Sales"})
                                     << strings({});
        QTest::newRow("bank ledgers")
            << QString::fromStdString(export_of("BankLedgers"))
            << strings({"LEDGER@NAME=HDFC Bank", "CLOSINGBALANCE=5,000.00 Dr"})
            << strings({"LEDGER@NAME=Sales"});
        // The period sits in a formula as dd-mm-yyyy dates, while the vouchers are given and
        // answered as yyyymmdd. Only pay-1 lies between the bounds.
        QTest::newRow("payment register of a period")
            << QString::fromStdString(export_of(
                   "Payment Vouchers",
                   "<TDL><TDLMESSAGE><SYSTEM TYPE=\"Formulae\" NAME=\"PeriodFilter\">$Date &gt;= "
                   "($$Date:&quot;01-04-2024&quot;) AND $Date &lt;= ($$Date:&quot;31-03-2025&quot;)"
                   "  </SYSTEM></TDLMESSAGE></TDL>"))
            << strings({"VOUCHER@REMOTEID=pay-1", "DATE=20240415", "VOUCHERNUMBER=7",
                        "PARTYLEDGERNAME=Sharma Traders", "AMOUNT=-900.00"})
            << strings({"VOUCHER@REMOTEID=pay-2"});
        // The same period as yyyymmdd variables, this time with dd-mm-yyyy dates in the answer.
        // Seen from HDFC Bank, the account shown is the other side of the voucher, Sharma Traders.
        QTest::newRow("ledger vouchers")
            << QString::fromStdString(
                   export_of("Ledger Vouchers",
                             "<STATICVARIABLES><SVFROMDATE>20240401</SVFROMDATE><SVTODATE>20250331"
                             "</SVTODATE><LEDGERNAME>HDFC Bank</LEDGERNAME></STATICVARIABLES>",
                             "Data"))
            << strings({"DSPVCHDATE=15-04-2024", "DSPVCHLEDACCOUNT=Sharma Traders",
                        "DSPVCHTYPE=Payment", "DSPVCHCRAMT=900.00"})
            << strings({"DSPVCHCRAMT=50.00"});
        // Asks for a single ledger by name, in lower case. The reply must carry the stored
        // spelling, so the lookup has to ignore case.
        QTest::newRow("ledger details")
            << "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
               "<TYPE>Object</TYPE><SUBTYPE>Ledger</SUBTYPE><ID TYPE=\"Name\">sharma traders</ID>"
               "</HEADER><BODY><DESC/></BODY></ENVELOPE>"
            << strings({"LEDGER@NAME=Sharma Traders", "PARENT=Sundry Creditors",
                        "PARTYGSTIN=27AAAAA0000A1Z5"})
            << strings({});
        QTest::newRow("another company named")
            << QString::fromStdString(export_of("All Ledgers Cache",
                                                "<STATICVARIABLES><SVCURRENTCOMPANY>Other "
                                                "Co</SVCURRENTCOMPANY></STATICVARIABLES>"))
            << strings({"LINEERROR=Could not set 'SVCurrentCompany' to 'Other Co'"})
            << strings({"LEDGER@NAME=HDFC Bank"});
        // The request is no XML but the reply still has to be, since exports fails when flatten
        // gives an empty list.
        QTest::newRow("not XML") << "hello"
                                 << strings({"LINEERROR=Unknown Request, cannot be processed"})
                                 << strings({});
    }
    void exports() {
        QFETCH(QString, request);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, absent);
        const HttpResponse reply = tally::_request_with_fallback(
            fake_->url(), request.toStdString(), {{"Content-Type", "text/xml"}}, 5);
        const QStringList items = flatten(QString::fromStdString(reply.body));
        // Has to come before the absent loop's verdict counts for anything: an empty list would
        // satisfy every absent item.
        QVERIFY2(!items.isEmpty(), reply.body.c_str());
        for (const QString& item : expected) {
            QVERIFY2(items.contains(item),
                     qPrintable(item + QLatin1Char('\n') + items.join(QLatin1Char('\n'))));
        }
        for (const QString& item : absent) {
            QVERIFY2(!items.contains(item), qPrintable(item));
        }
    }

    // Sends one import twice. The first run creates a ledger and a voucher, hence CREATED=2; the
    // second creates neither and gets an error line for each, recognised by ledger name and by
    // REMOTEID.
    void imports_book_once_and_report_existing_masters() {
        const std::string voucher =
            "<VOUCHER VCHTYPE=\"Purchase\" ACTION=\"Create\"><DATE>20240501</DATE>"
            "<REMOTEID>inv-1</REMOTEID><PARTYLEDGERNAME>New Vendor</PARTYLEDGERNAME>"
            "<LEDGERENTRIES.LIST><LEDGERNAME>New Vendor</LEDGERNAME><AMOUNT>118.00</AMOUNT>"
            "</LEDGERENTRIES.LIST><LEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME>"
            "<AMOUNT>-118.00</AMOUNT></LEDGERENTRIES.LIST></VOUCHER>";
        const std::string request =
            import_of("<LEDGER NAME=\"New Vendor\" ACTION=\"Create\"><NAME>New Vendor</NAME>"
                      "<PARENT>Sundry Creditors</PARENT></LEDGER>" +
                      voucher);
        const auto send = [&] {
            return flatten(QString::fromStdString(
                tally::_request_with_fallback(fake_->url(), request, {}, 5).body));
        };
        const QStringList first = send();
        QVERIFY(first.contains(QStringLiteral("CREATED=2")));
        QVERIFY(first.contains(QStringLiteral("ERRORS=0")));
        const QStringList second = send();
        QVERIFY(second.contains(QStringLiteral("CREATED=0")));
        QVERIFY(second.contains(QStringLiteral("LINEERROR=Ledger 'New Vendor' already exists.")));
        QVERIFY(second.contains(
            QStringLiteral("LINEERROR=Voucher with REMOTEID 'inv-1' already exists.")));
        // Arrivals and bookings are counted apart: inv-1 came in twice and was booked once.
        QCOMPARE(fake_->import_count("inv-1"), 2);
        QCOMPARE(fake_->booked_count("inv-1"), 1);
        const auto ledgers = fake_->ledgers();
        QCOMPARE(std::count_if(ledgers.begin(), ledgers.end(),
                               [](const auto& l) { return l.name == "New Vendor"; }),
                 1);
        // Two sends make two imports, so the client sent no additional import of its own.
        QCOMPARE(fake_->request_count(Kind::Import), std::size_t{2});
        QCOMPARE(fake_->requests().back().company, std::string("Acme & Sons"));
    }

    // With strict ledgers on, a voucher that names an unknown ledger is refused with an error line
    // and leaves no booking behind.
    void strict_ledgers_refuse_unknown_ledgers() {
        fake_->set_strict_ledgers(true);
        const std::string request =
            import_of("<VOUCHER VCHTYPE=\"Receipt\"><REMOTEID>r-9</REMOTEID><ALLLEDGERENTRIES.LIST>"
                      "<LEDGERNAME>Nobody</LEDGERNAME><AMOUNT>5.00</AMOUNT></"
                      "ALLLEDGERENTRIES.LIST></VOUCHER>");
        const QStringList reply = flatten(QString::fromStdString(
            tally::_request_with_fallback(fake_->url(), request, {}, 5).body));
        QVERIFY(reply.contains(QStringLiteral("LINEERROR=Ledger 'Nobody' does not exist!")));
        QCOMPARE(fake_->booked_count("r-9"), 0);
    }

    void utf16_replies_carry_their_byte_order_mark() {
        fake_->set_utf16(true);
        const HttpResponse reply =
            tally::_request_with_fallback(fake_->url(), export_of("Active Company Only"), {}, 5);
        // rfind from position 0 can match only at the front, so this is a prefix test. It also
        // assures the two bytes that are stepped over below.
        QVERIFY(reply.body.rfind("\xFF\xFE", 0) == 0);
        QVERIFY(reply.header("Content-Type").find("utf-16") != std::string::npos);
        // After the mark two bytes make one unit, so a body of 2 + 2n bytes gives n units. Without
        // the mark fromUtf16 reads in host byte order, which fits these bytes on a little-endian
        // machine.
        const QString text =
            QString::fromUtf16(reinterpret_cast<const char16_t*>(reply.body.data() + 2),
                               static_cast<qsizetype>((reply.body.size() - 2) / 2));
        QVERIFY(flatten(text).contains(QStringLiteral("COMPANY@NAME=Acme & Sons")));
    }

    void no_open_company() {
        fake_->set_company("");
        const auto ask = [&](const std::string& id) {
            return flatten(QString::fromStdString(
                tally::_request_with_fallback(fake_->url(), export_of(id), {}, 5).body));
        };
        const QStringList company = ask("Active Company Only");
        QVERIFY(!company.isEmpty());
        QVERIFY(!company.join(QLatin1Char(' ')).contains(QStringLiteral("COMPANY@NAME")));
        QVERIFY(ask("All Ledgers Cache")
                    .contains(QStringLiteral("LINEERROR=No company is open in Tally")));
        // Tally's bare refusal: STATUS 0 over an empty DATA, for every request, by script too.
        fake_->load_script(Json::parse(R"({"company": "", "no_company_reply": "status-0"})"));
        const std::string bare = "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS>"
                                 "</HEADER><BODY><DATA></DATA></BODY></ENVELOPE>";
        // Compared as whole bodies, not through flatten: all three requests must get this exact
        // envelope.
        for (const char* id : {"Active Company Only", "All Ledgers Cache", "BankLedgers"})
            QCOMPARE(tally::_request_with_fallback(fake_->url(), export_of(id), {}, 5).body, bare);
    }

    void script_loads_books_and_replies() {
        FakeTallyServer scripted;
        scripted.load_script(Json::parse(R"({
            "company": "Scripted Co",
            "ledgers": [{"name": "Cash", "parent": "Cash-in-Hand"}],
            "replies": {"import": {"status": 503, "body": "busy"}},
            "queues": {"active-company": [{"drop": true}]}})"));
        scripted.start();
        const std::string url = scripted.url();
        // The queue holds a single entry, a dropped connection, so the first request throws. The
        // second finds the queue used up and is answered from the scripted books, which makes the
        // order of these two calls matter.
        QVERIFY_THROWS_EXCEPTION(HttpError, static_cast<void>(tally::_request_with_fallback(
                                                url, export_of("Active Company Only"), {}, 5)));
        QVERIFY(tally::_request_with_fallback(url, export_of("Active Company Only"), {}, 5)
                    .body.find("Scripted Co") != std::string::npos);
        QVERIFY(tally::_request_with_fallback(url, export_of("All Ledgers Cache"), {}, 5)
                    .body.find("Cash-in-Hand") != std::string::npos);
        // A try block, because the status inside the exception is checked as well. The fixed 503
        // is set for imports only, so the exports above were still answered normally.
        try {
            static_cast<void>(tally::_request_with_fallback(url, import_of(""), {}, 5));
            QFAIL("no failure");
        } catch (const tally::TallyHttpError& error) {
            QCOMPARE(error.status(), 503L);
        }
    }

private:
    std::unique_ptr<FakeTallyServer> fake_;
};

QTEST_GUILESS_MAIN(TestFakeTallyServer)
#include "test_fake_tally_server.moc"
