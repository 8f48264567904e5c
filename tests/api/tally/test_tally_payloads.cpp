/*
 * Checks the XML that the payload builders produce for Tally: export requests, bank voucher
 * fragments and invoice imports. Small builders are compared as whole text with literals, while
 * invoices are also read back by helpers that add up the entries in paise and check the sign of
 * each against its debit or credit flag. Tables in the data slots feed one row at a time to the
 * test slot of the same name. A line-trimming step sits between builder output and expected text,
 * so element order, attributes and line breaks are pinned but indentation is not. Refusals are
 * tested as InvalidArgument exceptions, in two places down to the exact message.
 */
#include "api/tally/payloads.h"

#include "utils/errors.h"
#include "utils/voucher_type.h"

#include <QDomDocument>
#include <QTest>
#include <QXmlStreamReader>

#include <functional>

using namespace scrivara;

namespace {

// Indentation between elements is free: compare line by line without leading spaces.
QString squash(const std::string& xml) {
    // Blank lines are kept, not dropped, so an extra newline anywhere in a builder's output, even
    // at the very end, makes a whole-text comparison fail. Text inside a line is untouched as
    // well.
    QStringList lines;
    for (const QString& line : QString::fromStdString(xml).split(u'\n'))
        lines << line.trimmed();
    return lines.join(u'\n');
}

// Strips the newline that follows the opening of each raw literal, so the text starts at its first
// tag. Inner lines are not trimmed here, unlike in squash, so expected literals have to be written
// without indentation.
QString lines(const char* text) {
    QString out = QString::fromUtf8(text).trimmed();
    return out;
}

// Reads through the whole text and reports whether the parser met an error. The loop also ends on
// malformed input, because atEnd turns true once the reader has raised an error.
bool well_formed(const std::string& xml) {
    QXmlStreamReader reader(QString::fromStdString(xml));
    // Prefixes are not resolved, so the xmlns:UDF declaration is read like an ordinary attribute
    // and the verdict rests on plain XML syntax.
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

// Sum in paise of the AMOUNT children of the voucher's entries (inventory and ledger).
long long voucher_balance(const std::string& xml) {
    // Walks the stream with a stack of open element names, so an AMOUNT counts by where it sits.
    // Amounts one level deeper, such as those in BATCHALLOCATIONS.LIST, ACCOUNTINGALLOCATIONS.LIST
    // or BILLALLOCATIONS.LIST, repeat the amount of their entry and would count it twice. Bank
    // vouchers use ALLLEDGERENTRIES.LIST, which is not matched, so this sum is meaningful for
    // invoice vouchers only.
    QXmlStreamReader reader(QString::fromStdString(xml));
    reader.setNamespaceProcessing(false);
    QStringList path;
    long long sum = 0;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // The name is copied into a QString because the view that the reader returns does not
            // outlive the next read.
            path << reader.name().toString();
            if (path.size() >= 2 && path.last() == u"AMOUNT" &&
                path.at(path.size() - 3) == u"VOUCHER" &&
                (path.at(path.size() - 2) == u"ALLINVENTORYENTRIES.LIST" ||
                 path.at(path.size() - 2) == u"LEDGERENTRIES.LIST")) {
                // readElementText consumes the closing tag too, so the loop will never see that
                // EndElement. The name has to be popped by hand on the next line, or every later
                // path would be one level too deep.
                const QString text = reader.readElementText();
                path.removeLast();
                // Adding whole paise keeps the sum exact; with floating-point rupees a comparison
                // with zero could fail on noise alone.
                sum += *paise_from_decimal(text.toStdString());
            }
        } else if (token == QXmlStreamReader::EndElement) {
            path.removeLast();
        }
    }
    // A voucher without entries also gives 0, and a parse error ends the loop with the sum so far.
    // A zero therefore proves little by itself, which is why the table-driven tests check
    // well_formed first.
    return sum;
}

// The entries of the voucher that break Tally's sign convention (a debit "Yes" with a
// negative amount, a credit "No" with a positive one; zero on either side), as
// "ENTRY LEDGER-OR-ITEM AMOUNT DEEMED" lines, and how many entries were looked at.
QStringList convention_breaks(const std::string& xml, int* looked_at = nullptr) {
    // Uses a DOM rather than a stream because each entry needs several of its children together.
    // Text that does not parse gives a one-item list, so callers that expect an empty list fail;
    // in that case looked_at is left unwritten.
    QDomDocument document;
    if (!document.setContent(QString::fromStdString(xml)))
        return {QStringLiteral("not XML")};
    QStringList breaks;
    int count = 0;
    for (const char* tag :
         {"ALLINVENTORYENTRIES.LIST", "LEDGERENTRIES.LIST", "ACCOUNTINGALLOCATIONS.LIST"}) {
        // The search covers all depths, so accounting allocations nested inside inventory entries
        // are found and counted as entries of their own.
        const QDomNodeList entries = document.elementsByTagName(QString::fromLatin1(tag));
        for (int i = 0; i < entries.count(); ++i) {
            const QDomElement entry = entries.at(i).toElement();
            ++count;
            // firstChildElement looks at direct children only, so an entry's own AMOUNT is taken
            // and not the one inside its batch or bill allocations.
            const QString deemed =
                entry.firstChildElement(QStringLiteral("ISDEEMEDPOSITIVE")).text();
            const QString amount = entry.firstChildElement(QStringLiteral("AMOUNT")).text();
            const auto paise = paise_from_decimal(amount.toStdString());
            // An amount that cannot be read counts as a break, since the optional is tested first.
            // For example -1000.00 with Yes is kept, 1000.00 with Yes is reported, and 0.00 is
            // kept with either flag but not with a missing one.
            const bool kept =
                paise && ((*paise < 0 && deemed == u"Yes") || (*paise > 0 && deemed == u"No") ||
                          (*paise == 0 && (deemed == u"Yes" || deemed == u"No")));
            if (!kept) {
                QString name = entry.firstChildElement(QStringLiteral("LEDGERNAME")).text();
                // Inventory entries carry no LEDGERNAME of their own, so the stock item name
                // identifies them in the report.
                if (name.isEmpty())
                    name = entry.firstChildElement(QStringLiteral("STOCKITEMNAME")).text();
                // The four values go into a single arg call, so a percent sign followed by a digit
                // in a ledger name is not taken for another placeholder.
                breaks << QStringLiteral("%1 %2 %3 %4")
                              .arg(QString::fromLatin1(tag), name, amount, deemed);
            }
        }
    }
    if (looked_at)
        *looked_at = count;
    return breaks;
}

// Comparison is case-sensitive, so the spelling of Export and Collection matters: this request
// uses mixed case where the cache requests below use capitals. It is also the one export literal
// here without a STATICVARIABLES block.
const char* kActiveCompany = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Export</TALLYREQUEST>
<TYPE>Collection</TYPE>
<ID>Active Company Only</ID>
</HEADER>
<BODY>
<DESC>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="Active Company Only" ISINITIALIZE="Yes">
<TYPE>Company</TYPE>
<FETCH>Name</FETCH>
<FILTER>ActiveFilter</FILTER>
</COLLECTION>
<SYSTEM TYPE="Formulae" NAME="ActiveFilter">$Name = ##SVCURRENTCOMPANY</SYSTEM>
</TDLMESSAGE>
</TDL>
</DESC>
</BODY>
</ENVELOPE>)";

// Each field has its own NATIVEMETHOD element here, whereas the voucher registers further down put
// several names in one comma-separated element.
const char* kAllLedgers = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>EXPORT</TALLYREQUEST>
<TYPE>COLLECTION</TYPE>
<ID>All Ledgers Cache</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="All Ledgers Cache">
<TYPE>Ledger</TYPE>
<NATIVEMETHOD>Name</NATIVEMETHOD>
<NATIVEMETHOD>Parent</NATIVEMETHOD>
<NATIVEMETHOD>ClosingBalance</NATIVEMETHOD>
</COLLECTION>
</TDLMESSAGE>
</TDL>
</DESC>
</BODY>
</ENVELOPE>)";

// Same frame as the ledger cache request, with the type StockItem and three more fields for unit,
// balance and value taken together with Name and Parent.
const char* kAllStockItems = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>EXPORT</TALLYREQUEST>
<TYPE>COLLECTION</TYPE>
<ID>All Stock Items Cache</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="All Stock Items Cache">
<TYPE>StockItem</TYPE>
<NATIVEMETHOD>Name</NATIVEMETHOD>
<NATIVEMETHOD>Parent</NATIVEMETHOD>
<NATIVEMETHOD>BaseUnits</NATIVEMETHOD>
<NATIVEMETHOD>ClosingBalance</NATIVEMETHOD>
<NATIVEMETHOD>ClosingValue</NATIVEMETHOD>
</COLLECTION>
</TDLMESSAGE>
</TDL>
</DESC>
</BODY>
</ENVELOPE>)";

// The term passes through two layers. It is first quoted as a string inside the formula, giving
// 'Bank & <Co>', and then the whole formula is escaped for XML, which turns the quotes into &apos;
// as well. The apostrophe row derives its expected text from this literal by replacing the quoted
// term, so the two must change together.
const char* kLedgerSearch = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>EXPORT</TALLYREQUEST>
<TYPE>COLLECTION</TYPE>
<ID>Ledger Collection</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="Ledger Collection">
<TYPE>Ledger</TYPE>
<BELONGSTO>Yes</BELONGSTO>
<NATIVEMETHOD>Name</NATIVEMETHOD>
<FILTERS>NameFilter</FILTERS>
</COLLECTION>
<SYSTEM TYPE="Formulae" NAME="NameFilter">$Name Contains &apos;Bank &amp; &lt;Co&gt;&apos;</SYSTEM>
</TDLMESSAGE>
</TDL>
<FETCHLIST>
<FETCH>Name</FETCH>
<FETCH>Parent</FETCH>
<FETCH>ClosingBalance</FETCH>
</FETCHLIST>
</DESC>
</BODY>
</ENVELOPE>)";

// Shares its collection name with the search request but has no filter; the MAX of 25 is the
// argument passed by the test row.
const char* kDefaultLedgers = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>EXPORT</TALLYREQUEST>
<TYPE>COLLECTION</TYPE>
<ID>Ledger Collection</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="Ledger Collection">
<TYPE>Ledger</TYPE>
<MAX>25</MAX>
</COLLECTION>
</TDLMESSAGE>
</TDL>
<FETCHLIST>
<FETCH>Name</FETCH>
<FETCH>Parent</FETCH>
<FETCH>ClosingBalance</FETCH>
</FETCHLIST>
</DESC>
</BODY>
</ENVELOPE>)";

// Both the ledger name and the company contain characters that need escaping, so each insertion
// point is checked separately. The row without a company removes the SVCURRENTCOMPANY line from
// this text, and so depends on its exact spelling.
const char* kLedgerDetails = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Export</TALLYREQUEST>
<TYPE>Object</TYPE>
<SUBTYPE>Ledger</SUBTYPE>
<ID TYPE="Name">R &amp; D &lt;Labs&gt;</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
<SVCURRENTCOMPANY>A &amp; B &lt;Traders&gt;</SVCURRENTCOMPANY>
</STATICVARIABLES>
<FETCHLIST>
<FETCH>Name</FETCH>
<FETCH>Parent</FETCH>
<FETCH>Alias</FETCH>
<FETCH>OpeningBalance</FETCH>
<FETCH>ClosingBalance</FETCH>
<FETCH>ADDRESS.LIST</FETCH>
<FETCH>ADDRESS</FETCH>
<FETCH>PRIORSTATENAME</FETCH>
<FETCH>MAILINGNAME</FETCH>
<FETCH>MAILINGNAME.LIST</FETCH>
<FETCH>LEDGERPHONE</FETCH>
<FETCH>LEDGERMOBILE</FETCH>
<FETCH>LEDGERFAX</FETCH>
<FETCH>EMAIL</FETCH>
<FETCH>INCOMETAXNUMBER</FETCH>
<FETCH>GSTREGISTRATIONTYPE</FETCH>
<FETCH>PARTYGSTIN</FETCH>
<FETCH>COUNTRYNAME</FETCH>
<FETCH>STATENAME</FETCH>
<FETCH>PINCODE</FETCH>
</FETCHLIST>
</DESC>
</BODY>
</ENVELOPE>)";

// Dates go into the formula as given, in day-month-year form, with their quotes written as &quot;.
// The other registers use bare quotes; in element text both parse to the same character, but the
// text comparison tells them apart. The two spaces before the closing SYSTEM tag lie inside a
// line, so trimming leaves them and they are compared too.
const char* kPaymentExport = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Export</TALLYREQUEST>
<TYPE>Collection</TYPE>
<ID>Payment Vouchers</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>XML</SVEXPORTFORMAT>
<SVCURRENTCOMPANY>Main Co</SVCURRENTCOMPANY>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="Payment Vouchers">
<TYPE>Vouchers:VoucherType</TYPE>
<CHILDOF>$$VchTypePayment</CHILDOF>
<NATIVEMETHOD>Date, VoucherTypeName, VoucherNumber, Partyledgername, Amount, Narration, Reference</NATIVEMETHOD>
<NATIVEMETHOD>AllLedgerEntries.BankAllocations.*</NATIVEMETHOD>
<FILTERS>Period Filter</FILTERS>
</COLLECTION>
<SYSTEM TYPE="Formulae" NAME="PeriodFilter" ISMODIFY="Yes" ISFIXED="No" ISINTERNAL="No">$Date &gt;= ($$Date:&quot;01-04-2024&quot;) AND $Date &lt;= ($$Date:&quot;31-03-2025&quot;)  </SYSTEM>
</TDLMESSAGE>
</TDL>
</DESC>
</BODY>
</ENVELOPE>)";

// The comparison signs must be escaped here because a bare < would open a tag, while a double
// quote is legal in element text and stays as it is.
const char* kPurchaseExport = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Export</TALLYREQUEST>
<TYPE>Collection</TYPE>
<ID>Purchase Vouchers</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>XML</SVEXPORTFORMAT>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="Purchase Vouchers">
<TYPE>Vouchers:VoucherType</TYPE>
<CHILDOF>$$VchTypePurchase</CHILDOF>
<NATIVEMETHOD>Date, VoucherTypeName, VoucherNumber, Partyledgername, Amount, Narration, Reference</NATIVEMETHOD>
<FILTERS>Period Filter</FILTERS>
</COLLECTION>
<SYSTEM TYPE="Formulae" NAME="PeriodFilter" ISMODIFY="Yes" ISFIXED="No" ISINTERNAL="No">$Date &gt;= ($$Date:"01-04-2024") AND $Date &lt;= ($$Date:"31-03-2025")  </SYSTEM>
</TDLMESSAGE>
</TDL>
</DESC>
</BODY>
</ENVELOPE>)";

// Differs from the purchase register by the five IS... attributes on COLLECTION, besides the
// voucher type in the names and in CHILDOF.
const char* kSalesExport = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Export</TALLYREQUEST>
<TYPE>Collection</TYPE>
<ID>Sales Vouchers</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>XML</SVEXPORTFORMAT>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="Sales Vouchers" ISMODIFY="No" ISFIXED="No" ISINITIALIZE="No" ISOPTION="No" ISINTERNAL="No">
<TYPE>Vouchers:VoucherType</TYPE>
<CHILDOF>$$VchTypeSales</CHILDOF>
<NATIVEMETHOD>Date, VoucherTypeName, VoucherNumber, Partyledgername, Amount, Narration, Reference</NATIVEMETHOD>
<FILTERS>Period Filter</FILTERS>
</COLLECTION>
<SYSTEM TYPE="Formulae" NAME="PeriodFilter" ISMODIFY="Yes" ISFIXED="No" ISINTERNAL="No">$Date &gt;= ($$Date:"01-04-2024") AND $Date &lt;= ($$Date:"31-03-2025")  </SYSTEM>
</TDLMESSAGE>
</TDL>
</DESC>
</BODY>
</ENVELOPE>)";

// Equal to the purchase register except for the voucher type in the two names and in CHILDOF.
const char* kReceiptExport = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Export</TALLYREQUEST>
<TYPE>Collection</TYPE>
<ID>Receipt Vouchers</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>XML</SVEXPORTFORMAT>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="Receipt Vouchers">
<TYPE>Vouchers:VoucherType</TYPE>
<CHILDOF>$$VchTypeReceipt</CHILDOF>
<NATIVEMETHOD>Date, VoucherTypeName, VoucherNumber, Partyledgername, Amount, Narration, Reference</NATIVEMETHOD>
<FILTERS>Period Filter</FILTERS>
</COLLECTION>
<SYSTEM TYPE="Formulae" NAME="PeriodFilter" ISMODIFY="Yes" ISFIXED="No" ISINTERNAL="No">$Date &gt;= ($$Date:"01-04-2024") AND $Date &lt;= ($$Date:"31-03-2025")  </SYSTEM>
</TDLMESSAGE>
</TDL>
</DESC>
</BODY>
</ENVELOPE>)";

// The collection is limited by CHILDOF to the bank group, so no filter formula is needed.
const char* kBankLedgers = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Export</TALLYREQUEST>
<TYPE>Collection</TYPE>
<ID>BankLedgers</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>XML</SVEXPORTFORMAT>
<SVCURRENTCOMPANY>Main Co</SVCURRENTCOMPANY>
</STATICVARIABLES>
<TDL>
<TDLMESSAGE>
<COLLECTION NAME="BankLedgers">
<TYPE>Ledger</TYPE>
<CHILDOF>$$GroupBank</CHILDOF>
<NATIVEMETHOD>Name, Parent, OpeningBalance, ClosingBalance, IseBankingEnabled, Mailing Name, Bank Details</NATIVEMETHOD>
</COLLECTION>
</TDLMESSAGE>
</TDL>
</DESC>
</BODY>
</ENVELOPE>)";

// Holds the dates in the eight-digit form, although the first test row passes 01-04-2024 and
// 31-03-2025. The second row reuses the text with the company removed and the end date replaced.
const char* kLedgerVouchers = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Export</TALLYREQUEST>
<TYPE>Data</TYPE>
<ID>Ledger Vouchers</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
<SVCURRENTCOMPANY>Main Co</SVCURRENTCOMPANY>
<SVFROMDATE>20240401</SVFROMDATE>
<SVTODATE>20250331</SVTODATE>
<LEDGERNAME>HDFC &amp; Co</LEDGERNAME>
</STATICVARIABLES>
</DESC>
</BODY>
</ENVELOPE>)";

// The name appears both as an attribute and as an element, and quotes are escaped in both places.
// The balance passed as -1250.5 is written with two decimals, and the flag true becomes Yes.
const char* kCreateLedger = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Import</TALLYREQUEST>
<TYPE>Data</TYPE>
<ID>All Masters</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
<SVCURRENTCOMPANY>Main Co</SVCURRENTCOMPANY>
</STATICVARIABLES>
</DESC>
<DATA>
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<LEDGER NAME="O&apos;Neil &quot;Stores&quot;" ACTION="Create">
<NAME.LIST>
<NAME>O&apos;Neil &quot;Stores&quot;</NAME>
</NAME.LIST>
<PARENT>Sundry Creditors</PARENT>
<ISBILLWISEON>Yes</ISBILLWISEON>
<OPENINGBALANCE>-1250.50</OPENINGBALANCE>
</LEDGER>
</TALLYMESSAGE>
</DATA>
</BODY>
</ENVELOPE>)";

// Expected text for a Contra of -2000, money leaving the bank. The bank is credited with No and
// 2000.00, cash is debited with Yes and -2000.00, so the entries cancel. The credit entry comes
// first, and BANKALLOCATIONS.LIST stays with the bank entry and repeats its signed amount. The id
// appears bare in REMOTEID and with the prefix BNK- in the voucher number and allocation name.
// Neither ledger is a party, so there is no PARTYLEDGERNAME.
const char* kContraWithdrawal = R"(
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<VOUCHER VCHTYPE="Contra" ACTION="Create" OBJVIEW="Accounting Voucher View">
<DATE>20240405</DATE>
<VOUCHERTYPENAME>Contra</VOUCHERTYPENAME>
<VOUCHERNUMBER>BNK-0123456789abcdef</VOUCHERNUMBER>
<REMOTEID>0123456789abcdef</REMOTEID>
<NARRATION>ATM &lt;cash&gt;</NARRATION>
<CSTFORMISSUETYPE></CSTFORMISSUETYPE>
<CSTFORMRECVTYPE></CSTFORMRECVTYPE>
<FBTPAYMENTTYPE>Default</FBTPAYMENTTYPE>
<PERSISTEDVIEW>Accounting Voucher View</PERSISTEDVIEW>
<ALLLEDGERENTRIES.LIST>
<LEDGERNAME>HDFC Bank</LEDGERNAME>
<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>
<ISLASTDEEMEDPOSITIVE>No</ISLASTDEEMEDPOSITIVE>
<ISPARTYLEDGER>No</ISPARTYLEDGER>
<AMOUNT>2000.00</AMOUNT>
<BANKALLOCATIONS.LIST>
<DATE>20240405</DATE>
<INSTRUMENTDATE>20240405</INSTRUMENTDATE>
<TRANSACTIONTYPE>Others</TRANSACTIONTYPE>
<NAME>BNK-0123456789abcdef</NAME>
<STATUS>0</STATUS>
<AMOUNT>2000.00</AMOUNT>
</BANKALLOCATIONS.LIST>
</ALLLEDGERENTRIES.LIST>
<ALLLEDGERENTRIES.LIST>
<LEDGERNAME>Cash</LEDGERNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<ISLASTDEEMEDPOSITIVE>Yes</ISLASTDEEMEDPOSITIVE>
<ISPARTYLEDGER>No</ISPARTYLEDGER>
<AMOUNT>-2000.00</AMOUNT>
</ALLLEDGERENTRIES.LIST>
</VOUCHER>
</TALLYMESSAGE>)";

// Expected text for a receipt of 1234.50: the customer is credited and the bank debited. Unlike
// the Contra, the counterparty is marked as party ledger and also named in PARTYLEDGERNAME. An
// empty narration still gives an empty element rather than none. Three rows use this text, one of
// them inside an envelope.
const char* kReceiptIn = R"(
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<VOUCHER VCHTYPE="Receipt" ACTION="Create" OBJVIEW="Accounting Voucher View">
<DATE>20240406</DATE>
<VOUCHERTYPENAME>Receipt</VOUCHERTYPENAME>
<VOUCHERNUMBER>BNK-feedfacefeedface</VOUCHERNUMBER>
<REMOTEID>feedfacefeedface</REMOTEID>
<NARRATION></NARRATION>
<PARTYLEDGERNAME>Customer A</PARTYLEDGERNAME>
<CSTFORMISSUETYPE></CSTFORMISSUETYPE>
<CSTFORMRECVTYPE></CSTFORMRECVTYPE>
<FBTPAYMENTTYPE>Default</FBTPAYMENTTYPE>
<PERSISTEDVIEW>Accounting Voucher View</PERSISTEDVIEW>
<ALLLEDGERENTRIES.LIST>
<LEDGERNAME>Customer A</LEDGERNAME>
<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>
<ISLASTDEEMEDPOSITIVE>No</ISLASTDEEMEDPOSITIVE>
<ISPARTYLEDGER>Yes</ISPARTYLEDGER>
<AMOUNT>1234.50</AMOUNT>
</ALLLEDGERENTRIES.LIST>
<ALLLEDGERENTRIES.LIST>
<LEDGERNAME>HDFC Bank</LEDGERNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<ISLASTDEEMEDPOSITIVE>Yes</ISLASTDEEMEDPOSITIVE>
<ISPARTYLEDGER>No</ISPARTYLEDGER>
<AMOUNT>-1234.50</AMOUNT>
<BANKALLOCATIONS.LIST>
<DATE>20240406</DATE>
<INSTRUMENTDATE>20240406</INSTRUMENTDATE>
<TRANSACTIONTYPE>Others</TRANSACTIONTYPE>
<NAME>BNK-feedfacefeedface</NAME>
<STATUS>0</STATUS>
<AMOUNT>-1234.50</AMOUNT>
</BANKALLOCATIONS.LIST>
</ALLLEDGERENTRIES.LIST>
</VOUCHER>
</TALLYMESSAGE>)";

// The envelope is kept as two halves, neither of them well-formed alone, so that a row can place
// voucher fragments between them. It has the same frame as the ledger import, with the ID
// Vouchers.
const char* kEnvelopeHead = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Import</TALLYREQUEST>
<TYPE>Data</TYPE>
<ID>Vouchers</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
<SVCURRENTCOMPANY>Main &amp; Co</SVCURRENTCOMPANY>
</STATICVARIABLES>
</DESC>
<DATA>)";

const char* kEnvelopeTail = R"(
</DATA>
</BODY>
</ENVELOPE>)";

// Builds a request with the bank ledger fixed to HDFC Bank, so the tests can look for that name to
// find the bank's side. The amount is taken as Json so that numbers, text, null and arrays can all
// be passed. The values are positional: id, type, date, amount, bank ledger, counterparty,
// narration.
BankVoucherRequest bank(const char* id, const char* type, const char* date, Json amount,
                        const char* counterparty, const char* narration = "") {
    return BankVoucherRequest{id,          type,         date,     std::move(amount),
                              "HDFC Bank", counterparty, narration};
}

} // namespace

// Qt Test runs the private slots, and a slot whose name ends in _data is not a test itself but
// fills the table for the slot it is named after. A renamed pair must therefore keep its names in
// step. The slots without a table run once.
class TestTallyPayloads final : public QObject {
    Q_OBJECT

private slots:
    void builders_data();
    void builders();
    void escape_data();
    void escape();
    void money_data();
    void money();
    void invoice_dates_data();
    void invoice_dates();
    void bank_voucher_failures();
    void invoice_full_text();
    void invoice_amounts_data();
    void invoice_amounts();
    void invoice_fields();
    void vouchers_balance_data();
    void vouchers_balance();
    void invoices_refused_data();
    void invoices_refused();
};

// The builders are called here, while the table is being filled, and their output is stored in the
// row. An exception from one builder would therefore hit the table as a whole and not just its own
// row.
void TestTallyPayloads::builders_data() {
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");

    // Only the builder's output is squashed; the expected text is already without indentation.
    const auto row = [](const char* name, const std::string& actual, const QString& expected) {
        QTest::newRow(name) << squash(actual) << expected;
    };
    row("active company", get_active_company_xml(), lines(kActiveCompany));
    row("all ledgers", get_all_ledgers_xml(), lines(kAllLedgers));
    row("all stock items", get_all_stock_items_xml(), lines(kAllStockItems));
    row("ledger search escapes the term", get_ledger_search_xml("Bank & <Co>"),
        lines(kLedgerSearch));
    // A term that contains an apostrophe is put in double quotes instead, since a single-quoted
    // formula string would end at O. After XML escaping this reads &quot;O&apos;Brien&quot;.
    row("ledger search quotes a term with an apostrophe", get_ledger_search_xml("O'Brien"),
        lines(kLedgerSearch)
            .replace(QStringLiteral("&apos;Bank &amp; &lt;Co&gt;&apos;"),
                     QStringLiteral("&quot;O&apos;Brien&quot;")));
    row("default ledgers", get_default_ledgers_xml(25), lines(kDefaultLedgers));
    row("ledger details with company", get_ledger_details_xml("R & D <Labs>", "A & B <Traders>"),
        lines(kLedgerDetails));
    // The removed text starts with the newline before the element. Without it a blank line would
    // remain in the expected text and the comparison would fail.
    row("ledger details name no company", get_ledger_details_xml("R & D <Labs>"),
        lines(kLedgerDetails)
            .remove(QStringLiteral(
                "\n<SVCURRENTCOMPANY>A &amp; B &lt;Traders&gt;</SVCURRENTCOMPANY>")));
    row("payment register quotes as entities",
        get_payment_export_xml("01-04-2024", "31-03-2025", "Main Co"), lines(kPaymentExport));
    row("purchase register", get_purchase_export_xml("01-04-2024", "31-03-2025"),
        lines(kPurchaseExport));
    row("sales register carries five attributes", get_sales_export_xml("01-04-2024", "31-03-2025"),
        lines(kSalesExport));
    row("receipt register", get_receipt_export_xml("01-04-2024", "31-03-2025"),
        lines(kReceiptExport));
    row("bank ledgers", get_bank_ledgers_xml("Main Co"), lines(kBankLedgers));
    // Day-month-year is reordered for this request: 01-04-2024 becomes 20240401 and 31-03-2025
    // becomes 20250331.
    row("ledger vouchers converts day-month-year",
        get_ledger_vouchers_xml("HDFC & Co", "01-04-2024", "31-03-2025", "Main Co"),
        lines(kLedgerVouchers));
    // A date that is already in eight digits, or one too incomplete to convert such as 1-4, is
    // written unchanged and not refused.
    row("ledger vouchers passes other dates",
        get_ledger_vouchers_xml("HDFC & Co", "20240401", "1-4"),
        lines(kLedgerVouchers)
            .remove(QStringLiteral("\n<SVCURRENTCOMPANY>Main Co</SVCURRENTCOMPANY>"))
            .replace(QStringLiteral("20250331"), QStringLiteral("1-4")));
    row("create ledger",
        get_create_ledger_xml("O'Neil \"Stores\"", "Sundry Creditors", -1250.5, true, "Main Co"),
        lines(kCreateLedger));
    row("create ledger without company",
        get_create_ledger_xml("O'Neil \"Stores\"", "Sundry Creditors", -1250.5, true),
        lines(kCreateLedger)
            .remove(QStringLiteral("\n<SVCURRENTCOMPANY>Main Co</SVCURRENTCOMPANY>")));
    row("contra withdrawal credits the bank",
        get_bank_voucher_xml(
            bank("0123456789abcdef", "Contra", "2024-04-05", -2000, "Cash", "ATM <cash>")),
        lines(kContraWithdrawal));
    // For a Receipt the type sets the direction and the sign of the amount is ignored: the text
    // -1,234.50 gives the same XML as the number 1234.5 used for the fragment below.
    row("receipt with negative text amount is money in",
        get_bank_voucher_xml(
            bank("feedfacefeedface", "Receipt", "2024-04-06", "-1,234.50", "Customer A")),
        lines(kReceiptIn));
    const std::string fragment = get_bank_voucher_xml(
        bank("feedfacefeedface", "Receipt", "2024-04-06", 1234.5, "Customer A"));
    // Fragments go straight under DATA, joined by single newlines, without the IMPORTDATA and
    // REQUESTDATA wrappers that the invoice import uses.
    row("envelope holds fragments directly", get_voucher_envelope({fragment}, "Main & Co"),
        lines(kEnvelopeHead) + u'\n' + lines(kReceiptIn) + u'\n' + lines(kEnvelopeTail));
    QString deposit = lines(kContraWithdrawal);
    // A deposit: the cash ledger is credited first, the bank debited.
    row("contra deposit reverses the sides",
        get_bank_voucher_xml(
            bank("0123456789abcdef", "Contra", "2024-04-05", 2000, "Cash", "ATM <cash>")),
        QStringLiteral(R"(<TALLYMESSAGE xmlns:UDF="TallyUDF">
<VOUCHER VCHTYPE="Contra" ACTION="Create" OBJVIEW="Accounting Voucher View">
<DATE>20240405</DATE>
<VOUCHERTYPENAME>Contra</VOUCHERTYPENAME>
<VOUCHERNUMBER>BNK-0123456789abcdef</VOUCHERNUMBER>
<REMOTEID>0123456789abcdef</REMOTEID>
<NARRATION>ATM &lt;cash&gt;</NARRATION>
<CSTFORMISSUETYPE></CSTFORMISSUETYPE>
<CSTFORMRECVTYPE></CSTFORMRECVTYPE>
<FBTPAYMENTTYPE>Default</FBTPAYMENTTYPE>
<PERSISTEDVIEW>Accounting Voucher View</PERSISTEDVIEW>
<ALLLEDGERENTRIES.LIST>
<LEDGERNAME>Cash</LEDGERNAME>
<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>
<ISLASTDEEMEDPOSITIVE>No</ISLASTDEEMEDPOSITIVE>
<ISPARTYLEDGER>No</ISPARTYLEDGER>
<AMOUNT>2000.00</AMOUNT>
</ALLLEDGERENTRIES.LIST>
<ALLLEDGERENTRIES.LIST>
<LEDGERNAME>HDFC Bank</LEDGERNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<ISLASTDEEMEDPOSITIVE>Yes</ISLASTDEEMEDPOSITIVE>
<ISPARTYLEDGER>No</ISPARTYLEDGER>
<AMOUNT>-2000.00</AMOUNT>
<BANKALLOCATIONS.LIST>
<DATE>20240405</DATE>
<INSTRUMENTDATE>20240405</INSTRUMENTDATE>
<TRANSACTIONTYPE>Others</TRANSACTIONTYPE>
<NAME>BNK-0123456789abcdef</NAME>
<STATUS>0</STATUS>
<AMOUNT>-2000.00</AMOUNT>
</BANKALLOCATIONS.LIST>
</ALLLEDGERENTRIES.LIST>
</VOUCHER>
</TALLYMESSAGE>)"));
}

void TestTallyPayloads::builders() {
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
    // The texts are equal by now, so this also proves that the expected literal is valid XML and
    // not just a faithful copy of a mistake.
    QVERIFY(well_formed(actual.toStdString()));
}

// The columns are byte arrays rather than QString because some inputs are not valid UTF-8, and a
// conversion to QString would replace the bad bytes before the escaper saw them.
void TestTallyPayloads::escape_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("five specials")
        << QByteArray(R"(a&b<c>d"e'f)") << QByteArray("a&amp;b&lt;c&gt;d&quot;e&apos;f");
    // An ampersand is escaped even when it already starts an entity, so escaping is not
    // idempotent: text must pass through it exactly once.
    QTest::newRow("entity text is escaped again") << QByteArray("&amp;") << QByteArray("&amp;amp;");
    // XML 1.0 allows no characters below U+0020 except tab, line feed and carriage return, and the
    // others cannot be written as references either, so they have to go.
    QTest::newRow("controls dropped, tab and breaks kept")
        << QByteArray("a\x01\x08\x0b\x0c\x1f\tb\nc\rd") << QByteArray("a\tb\nc\rd");
    // The length is given because the constructor would otherwise stop at the NUL and the row
    // would test just x.
    QTest::newRow("nul dropped") << QByteArray("x\0y", 3) << QByteArray("xy");
    QTest::newRow("non-ascii kept") << QByteArray("Caf\xc3\xa9 \xe2\x82\xb9 \xf0\x9f\x98\x80")
                                    << QByteArray("Caf\xc3\xa9 \xe2\x82\xb9 \xf0\x9f\x98\x80");
    // These two code points are encoded correctly as UTF-8 but are not XML characters, so a check
    // of the encoding alone would let them through.
    QTest::newRow("U+FFFE and U+FFFF dropped")
        << QByteArray("a\xef\xbf\xbe\xef\xbf\xbfz") << QByteArray("az");
    // Covers a byte that never occurs in UTF-8, a lead byte without its continuation, an encoded
    // surrogate and an overlong form. The bracket after the lone lead byte is a valid character
    // and has to survive.
    QTest::newRow("invalid utf-8 dropped")
        << QByteArray("a\xff\xc3(\xed\xa0\x80\xc0\xafz") << QByteArray("a(z");
    QTest::newRow("truncated sequence at end") << QByteArray("ab\xe2\x82") << QByteArray("ab");
}

void TestTallyPayloads::escape() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(xml_escape(input.toStdString())), expected);
}

// Amounts are written as JSON source text, so each row fixes whether the reader gets a string, a
// number, a boolean or null. Results are in paise, so 500 rupees is 50000.
void TestTallyPayloads::money_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<qlonglong>("paise");
    // An unreadable amount stores 0 as filler in the paise column; the test looks at that column
    // only when the row is marked readable.
    const auto row = [](const char* name, const char* json, std::optional<qlonglong> paise) {
        QTest::newRow(name) << QByteArray(json) << paise.has_value() << paise.value_or(0);
    };
    row("sign and a space", R"("+ 500")", 50000);
    row("space between digit groups", R"("1 234.50")", 123450);
    row("comma between digit groups", R"("1,234.50")", 123450);
    row("negative", R"("-500")", -50000);
    // A Dr or Cr suffix makes the amount unreadable instead of being turned into a sign, so a side
    // is never silently lost or guessed.
    row("a side instead of a sign", R"("500 Cr")", std::nullopt);
    row("debit side", R"("1,234.50 Dr")", std::nullopt);
    row("currency word before", R"("Rs. 1,180.00")", 118000);
    row("currency sign before", R"("₹1,180.00")", 118000);
    row("currency code before", R"("INR 1180")", 118000);
    row("currency code after", R"("1180 INR")", 118000);
    row("sign, currency sign and spaces", R"("- ₹ 500")", -50000);
    row("currency then sign", R"("Rs.-500")", -50000);
    row("rupees only", R"("Rs.1,180/-")", 118000);
    // The literal is split after \xa0 because a hex escape takes as many hex digits as follow and
    // would swallow 234. The two bytes are the UTF-8 form of a no-break space.
    row("no-break space between groups",
        "\"1\xc2\xa0"
        "234\"",
        123400);
    // Indian grouping has three digits last and groups of two before them, so 1,23,456.50 is
    // 123456.50 rupees. The row with 12,345,67,890 mixes both styles and is refused.
    row("Indian groups", R"("1,23,456.50")", 12345650);
    row("exponent", R"(" 12e2 ")", 120000);
    row("empty", R"("")", std::nullopt);
    row("blank", R"("  ")", std::nullopt);
    row("letters", R"("abc")", std::nullopt);
    // A currency prefix has to be a whole word; letters that merely begin like one leave the text
    // unreadable.
    row("a word starting like a currency", R"("Refund 500")", std::nullopt);
    row("parenthesised", "\"(500)\"", std::nullopt);
    row("two points", R"("1.2.3")", std::nullopt);
    row("inner minus", R"("12-34")", std::nullopt);
    row("two signs", R"("--5")", std::nullopt);
    row("two numbers", R"("500 1000")", std::nullopt);
    row("group too short", R"("1,2")", std::nullopt);
    row("empty group", R"("1,,2")", std::nullopt);
    row("mixed group sizes", R"("12,345,67,890")", std::nullopt);
    row("null", "null", std::nullopt);
    row("boolean", "true", std::nullopt);
    // The double nearest to 1.005 lies slightly below it, so multiplying by 100 and rounding would
    // give 100. Expecting 101 means that the half is judged on the decimal digits, and the next
    // row shows the same away from zero on the negative side.
    row("half paisa rounds away from zero", "1.005", 101);
    row("negative half paisa", "-2.675", -268);
    row("float noise", "89.8", 8980);
    row("integer", "1770", 177000);
    row("leading point", R"(".5")", 50);
    // The value does not fit in 64 bits even before it is scaled to paise, so it has to be refused
    // rather than wrapped or clamped.
    row("huge text is no amount", R"("12345678901234567890")", std::nullopt);
    row("huge number is no amount", "1e300", std::nullopt);
}

// One reader for every use: the amount, the voucher type of a statement line and the
// direction its voucher books agree, and an amount that cannot be read is never booked.
void TestTallyPayloads::money() {
    QFETCH(QByteArray, json);
    QFETCH(bool, readable);
    QFETCH(qlonglong, paise);
    const Json value = Json::parse(json.toStdString());
    const std::optional<std::int64_t> read = read_amount(value);
    QCOMPARE(read.has_value(), readable);
    if (readable)
        QCOMPARE(static_cast<qlonglong>(*read), paise);
    // Zero, negative and unreadable amounts all count as not money in. For the classifier that
    // means Payment, even when the amount cannot be read; the refusal comes when a voucher is
    // built, as tested next.
    const bool money_in = readable && paise > 0;
    QCOMPARE(classify_voucher_type(QStringLiteral("NEFT ACME TRADERS"), value),
             money_in ? BankVoucherType::Receipt : BankVoucherType::Payment);
    // Contra is used because its sides follow the sign of the amount, whereas Payment and Receipt
    // fix the direction by type.
    if (!readable) {
        QVERIFY_THROWS_EXCEPTION(
            InvalidArgument,
            (void)get_bank_voucher_xml(bank("id", "Contra", "2024-04-05", value, "Cash")));
        return;
    }
    const QString contra =
        squash(get_bank_voucher_xml(bank("id", "Contra", "2024-04-05", value, "Cash")));
    // The two elements must be adjacent for this match, which ties the flag to the bank's entry
    // and not to the cash one. The embedded newline works because squash has removed the
    // indentation.
    const QString bank_debited = QStringLiteral("<LEDGERNAME>HDFC Bank</LEDGERNAME>\n"
                                                "<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>");
    QCOMPARE(contra.contains(bank_debited), money_in);
    // Minus 40 paise has zero whole rupees, so the sign would vanish if it were taken from the
    // rupee part alone.
    QCOMPARE(format_paise(-40), std::string("-0.40"));
    QCOMPARE(format_paise(0), std::string("0.00"));
    QCOMPARE(format_paise(-123450), std::string("-1234.50"));
}

void TestTallyPayloads::invoice_dates_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // All these forms are day first except those that start with a four-digit year. A two-digit
    // year 24 means 2024, month names match in any case, and separators may be mixed or surrounded
    // by spaces.
    for (const char* date : {"5/4/2024", "05-Apr-24", "05 APR 2024", "2024-04-05", "20240405",
                             " 5-04/2024 ", "5/apr/2024"})
        QTest::newRow(date) << QString::fromUtf8(date) << QStringLiteral("20240405");
    // A date of the right shape with an unknown month name falls back to January, so the day and
    // the year are kept.
    QTest::newRow("unknown month letters")
        << QStringLiteral("05-Xyz-2024") << QStringLiteral("20240105");
    QTest::newRow("empty") << QString() << QString();
    // Text that is not recognised as a date loses its slash but keeps its space, and is returned
    // rather than refused.
    QTest::newRow("other text loses separators")
        << QStringLiteral("April 5/2024") << QStringLiteral("April 52024");
}

void TestTallyPayloads::invoice_dates() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(invoice_date_to_tally(input.toStdString())), expected);
}

void TestTallyPayloads::bank_voucher_failures() {
    // Written as try and catch, not with the exception macro, because the message is compared as
    // well: it lists the accepted types and quotes the rejected one.
    try {
        (void)get_bank_voucher_xml(bank("id", "Journal", "2024-04-05", 100, "X"));
        QFAIL("Journal accepted");
    } catch (const InvalidArgument& e) {
        QCOMPARE(std::string(e.what()),
                 std::string("voucher_type must be Payment | Receipt | Contra, got 'Journal'"));
    }
    // Null, an array and unreadable text are refused alike, so an amount that is missing cannot
    // end up as a voucher of zero.
    for (const Json& amount : {Json("abc"), Json(nullptr), Json("1.2.3"), Json::array()})
        QVERIFY_THROWS_EXCEPTION(InvalidArgument, (void)get_bank_voucher_xml(bank(
                                                      "id", "Payment", "2024-04-05", amount, "X")));
    // A text amount with separators is the number, never dropped.
    const std::string payment =
        get_bank_voucher_xml(bank("id", "Payment", "2024-04-05", "1,00,000.00", "Rent"));
    // Both signs are looked for because the same amount is booked once on each side, positive for
    // the credit and negative for the debit.
    QVERIFY(payment.find("<AMOUNT>100000.00</AMOUNT>") != std::string::npos);
    QVERIFY(payment.find("<AMOUNT>-100000.00</AMOUNT>") != std::string::npos);
    // A zero amount never gives a doubled sign.
    const std::string zero = get_bank_voucher_xml(bank("id", "Payment", "2024-04-05", 0, "Rent"));
    QVERIFY(zero.find("--") == std::string::npos);
    QVERIFY(zero.find("<AMOUNT>0.00</AMOUNT>") != std::string::npos);
}

void TestTallyPayloads::invoice_full_text() {
    // The second line leaves out unit and HSN code and has a null quantity, to exercise the
    // defaults: 1 PC, and no GSTHSNNAME or HSNCODE. Boxes is normalised to box. The vendor name is
    // used for the ledger, not the extracted primary name. The discount of 5 percent is written
    // out, but the amount stays at the given 500.
    const Json data = Json::parse(R"({
      "vendor_name": "Acme \"Tools\" & Co",
      "entities": {"primary": {"name": "ACME TOOLS", "gstin": "29ABCDE1234F1Z5",
                               "state": "Karnataka", "address": "1 MG Road", "pan": "ABCDE1234F"}},
      "dates": {"document_date": "05-Apr-24"},
      "identifiers": {"document_number": "INV/42"},
      "totals": {"grand_total": 1770, "cgst_total": 135, "sgst_total": 135},
      "invoice": {"line_items": [
        {"description": "Steel bolts", "quantity": 10, "unit": "Boxes", "rate": 100,
         "taxable_value": 1000, "hsn_sac": "7318"},
        {"item_name": "Washers", "quantity": null, "rate": "50", "amount": 500,
         "discount": {"type": "PERCENT", "value": 5}}
      ]}})");
    // Masters come first and the voucher that names them last. The total of 1770 equals 1000 + 500
    // + 135 + 135, so no round-off entry appears. The GST rate is derived, not read: 135 on 1500
    // is 9 percent for each half. The single invoice date, 05-Apr-24, is also used for each
    // APPLICABLEFROM.
    const char* expected = R"(
<ENVELOPE>
<HEADER>
<VERSION>1</VERSION>
<TALLYREQUEST>Import</TALLYREQUEST>
<TYPE>Data</TYPE>
<ID>All Masters</ID>
</HEADER>
<BODY>
<DESC>
<STATICVARIABLES>
<SVCURRENTCOMPANY>Main Co</SVCURRENTCOMPANY>
<SVIMPORTERRORS>Yes</SVIMPORTERRORS>
</STATICVARIABLES>
</DESC>
<DATA>
<IMPORTDATA>
<REQUESTDESC>
<REPORTNAME>All Masters</REPORTNAME>
</REQUESTDESC>
<REQUESTDATA>
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<LEDGER NAME="Acme &quot;Tools&quot; &amp; Co" ACTION="Create">
<NAME>Acme &quot;Tools&quot; &amp; Co</NAME>
<LEDMAILINGDETAILS>
<APPLICABLEFROM>20240405</APPLICABLEFROM>
<ADDRESS>
<ADDRESS>1 MG Road</ADDRESS>
</ADDRESS>
<STATE>Karnataka</STATE>
<COUNTRY>India</COUNTRY>
</LEDMAILINGDETAILS>
<LEDGSTREGDETAILS>
<APPLICABLEFROM>20240405</APPLICABLEFROM>
<GSTREGISTRATIONTYPE>Regular</GSTREGISTRATIONTYPE>
<STATE>Karnataka</STATE>
<PLACEOFSUPPLY>Karnataka</PLACEOFSUPPLY>
<GSTIN>29ABCDE1234F1Z5</GSTIN>
</LEDGSTREGDETAILS>
<PARENT>Sundry Creditors</PARENT>
<PARTYGSTIN>29ABCDE1234F1Z5</PARTYGSTIN>
<INCOMETAXNUMBER>ABCDE1234F</INCOMETAXNUMBER>
<GSTREGISTRATIONTYPE>Regular</GSTREGISTRATIONTYPE>
<TAXTYPE>Other</TAXTYPE>
<PRIORSTATENAME>Karnataka</PRIORSTATENAME>
<COUNTRYOFRESIDENCE>India</COUNTRYOFRESIDENCE>
</LEDGER>
</TALLYMESSAGE>
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<UNIT NAME="box" ACTION="Create">
<NAME>box</NAME>
<ISSIMPLEUNIT>Yes</ISSIMPLEUNIT>
</UNIT>
</TALLYMESSAGE>
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<STOCKITEM NAME="Steel bolts" ACTION="Create">
<NAME>Steel bolts</NAME>
<BASEUNITS>box</BASEUNITS>
<GSTHSNNAME>7318</GSTHSNNAME>
<HSNDETAILS>
<APPLICABLEFROM>20240405</APPLICABLEFROM>
<HSNCODE>7318</HSNCODE>
<SRCOFHSNDETAILS>Specify Details Here</SRCOFHSNDETAILS>
</HSNDETAILS>
</STOCKITEM>
</TALLYMESSAGE>
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<UNIT NAME="PC" ACTION="Create">
<NAME>PC</NAME>
<ISSIMPLEUNIT>Yes</ISSIMPLEUNIT>
</UNIT>
</TALLYMESSAGE>
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<STOCKITEM NAME="Washers" ACTION="Create">
<NAME>Washers</NAME>
<BASEUNITS>PC</BASEUNITS>
<HSNDETAILS>
<APPLICABLEFROM>20240405</APPLICABLEFROM>
<SRCOFHSNDETAILS>Specify Details Here</SRCOFHSNDETAILS>
</HSNDETAILS>
</STOCKITEM>
</TALLYMESSAGE>
<TALLYMESSAGE xmlns:UDF="TallyUDF">
<VOUCHER VCHTYPE="Purchase" ACTION="Create" OBJVIEW="Invoice Voucher View">
<DATE>20240405</DATE>
<REFERENCE>INV/42</REFERENCE>
<VOUCHERTYPENAME>Purchase</VOUCHERTYPENAME>
<REMOTEID>abc123</REMOTEID>
<PARTYLEDGERNAME>Acme &quot;Tools&quot; &amp; Co</PARTYLEDGERNAME>
<PARTYNAME>Acme &quot;Tools&quot; &amp; Co</PARTYNAME>
<PERSISTEDVIEW>Invoice Voucher View</PERSISTEDVIEW>
<ISINVOICE>Yes</ISINVOICE>
<PARTYGSTIN>29ABCDE1234F1Z5</PARTYGSTIN>
<GSTREGISTRATIONTYPE>Regular</GSTREGISTRATIONTYPE>
<STATENAME>Karnataka</STATENAME>
<COUNTRYOFRESIDENCE>India</COUNTRYOFRESIDENCE>
<PLACEOFSUPPLY>Karnataka</PLACEOFSUPPLY>
<ADDRESS>
<ADDRESS>1 MG Road</ADDRESS>
</ADDRESS>
<ALLINVENTORYENTRIES.LIST>
<STOCKITEMNAME>Steel bolts</STOCKITEMNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<RATE>100.00/box</RATE>
<AMOUNT>-1000.00</AMOUNT>
<ACTUALQTY>10 box</ACTUALQTY>
<BILLEDQTY>10 box</BILLEDQTY>
<BATCHALLOCATIONS.LIST>
<GODOWNNAME>Main Location</GODOWNNAME>
<BATCHNAME>Primary Batch</BATCHNAME>
<AMOUNT>-1000.00</AMOUNT>
<ACTUALQTY>10 box</ACTUALQTY>
<BILLEDQTY>10 box</BILLEDQTY>
</BATCHALLOCATIONS.LIST>
<ACCOUNTINGALLOCATIONS.LIST>
<LEDGERNAME>Purchase</LEDGERNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<AMOUNT>-1000.00</AMOUNT>
</ACCOUNTINGALLOCATIONS.LIST>
<RATEDETAILS.LIST>
<GSTRATEDUTYHEAD>Central Tax</GSTRATEDUTYHEAD>
<GSTRATEVALUATIONTYPE>Based on Value</GSTRATEVALUATIONTYPE>
<GSTRATE>9</GSTRATE>
</RATEDETAILS.LIST>
<RATEDETAILS.LIST>
<GSTRATEDUTYHEAD>State Tax</GSTRATEDUTYHEAD>
<GSTRATEVALUATIONTYPE>Based on Value</GSTRATEVALUATIONTYPE>
<GSTRATE>9</GSTRATE>
</RATEDETAILS.LIST>
</ALLINVENTORYENTRIES.LIST>
<ALLINVENTORYENTRIES.LIST>
<STOCKITEMNAME>Washers</STOCKITEMNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<RATE>50.00/PC</RATE>
<DISCOUNT>5</DISCOUNT>
<AMOUNT>-500.00</AMOUNT>
<ACTUALQTY>1 PC</ACTUALQTY>
<BILLEDQTY>1 PC</BILLEDQTY>
<BATCHALLOCATIONS.LIST>
<GODOWNNAME>Main Location</GODOWNNAME>
<BATCHNAME>Primary Batch</BATCHNAME>
<AMOUNT>-500.00</AMOUNT>
<ACTUALQTY>1 PC</ACTUALQTY>
<BILLEDQTY>1 PC</BILLEDQTY>
</BATCHALLOCATIONS.LIST>
<ACCOUNTINGALLOCATIONS.LIST>
<LEDGERNAME>Purchase</LEDGERNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<AMOUNT>-500.00</AMOUNT>
</ACCOUNTINGALLOCATIONS.LIST>
<RATEDETAILS.LIST>
<GSTRATEDUTYHEAD>Central Tax</GSTRATEDUTYHEAD>
<GSTRATEVALUATIONTYPE>Based on Value</GSTRATEVALUATIONTYPE>
<GSTRATE>9</GSTRATE>
</RATEDETAILS.LIST>
<RATEDETAILS.LIST>
<GSTRATEDUTYHEAD>State Tax</GSTRATEDUTYHEAD>
<GSTRATEVALUATIONTYPE>Based on Value</GSTRATEVALUATIONTYPE>
<GSTRATE>9</GSTRATE>
</RATEDETAILS.LIST>
</ALLINVENTORYENTRIES.LIST>
<LEDGERENTRIES.LIST>
<LEDGERNAME>Acme &quot;Tools&quot; &amp; Co</LEDGERNAME>
<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>
<ISPARTYLEDGER>Yes</ISPARTYLEDGER>
<AMOUNT>1770.00</AMOUNT>
<BILLALLOCATIONS.LIST>
<NAME>INV/42</NAME>
<BILLTYPE>New Ref</BILLTYPE>
<AMOUNT>1770.00</AMOUNT>
</BILLALLOCATIONS.LIST>
</LEDGERENTRIES.LIST>
<LEDGERENTRIES.LIST>
<LEDGERNAME>CGST</LEDGERNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<ISPARTYLEDGER>No</ISPARTYLEDGER>
<AMOUNT>-135.00</AMOUNT>
</LEDGERENTRIES.LIST>
<LEDGERENTRIES.LIST>
<LEDGERNAME>SGST</LEDGERNAME>
<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
<ISPARTYLEDGER>No</ISPARTYLEDGER>
<AMOUNT>-135.00</AMOUNT>
</LEDGERENTRIES.LIST>
</VOUCHER>
</TALLYMESSAGE>
</REQUESTDATA>
</IMPORTDATA>
</DATA>
</BODY>
</ENVELOPE>)";
    const std::string xml = get_unified_voucher_xml(data, "abc123", "Main Co");
    QCOMPARE(squash(xml), lines(expected));
    // Here the entries are 1770.00 for the party against -1000.00, -500.00, -135.00 and -135.00.
    QCOMPARE(voucher_balance(xml), 0LL);
}

// Each row lists fragments that must occur and fragments that must not. The double hyphen is often
// in the second list, since a minus put in front of an already negative amount would show up that
// way.
void TestTallyPayloads::invoice_amounts_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    // Spells out the round-off entry from ledger name to amount, so that side and amount are
    // matched within one entry and cannot come from two different ones.
    const auto round_off = [](const char* deemed, const char* amount) {
        return QStringLiteral("<LEDGERNAME>Round Off ( + / - )</LEDGERNAME>\n<ISDEEMEDPOSITIVE>%1"
                              "</ISDEEMEDPOSITIVE>\n<ISPARTYLEDGER>No</ISPARTYLEDGER>\n<AMOUNT>%2"
                              "</AMOUNT>")
            .arg(QString::fromUtf8(deemed), QString::fromUtf8(amount));
    };
    // The lines and taxes come to 1000 + 89.80 + 89.80 = 1179.60, and the party is credited with
    // 1180.00. The missing 0.40 has to be a debit, written as -0.40.
    QTest::newRow("total above the sum books a debit round-off")
        << QByteArray(R"({"totals": {"grand_total": 1180.00, "cgst_total": 89.80,
                         "sgst_total": 89.80}, "line_items": [{"taxable_value": 1000}]})")
        << QStringList{round_off("Yes", "-0.40"), QStringLiteral("<AMOUNT>-89.80</AMOUNT>")}
        << QStringList{QStringLiteral("--")};
    // The same lines with a total of 1179.00 leave the debits 0.60 too high, so the round-off
    // moves to the credit side.
    QTest::newRow("total below the sum books a credit round-off")
        << QByteArray(R"({"totals": {"grand_total": 1179.00, "cgst_total": 89.80,
                         "sgst_total": 89.80}, "line_items": [{"taxable_value": 1000}]})")
        << QStringList{round_off("No", "0.60")} << QStringList{QStringLiteral("--")};
    // A tax of 25 on 1000 is 2.5 percent, and the rate is written as 2, not 3. This differs from
    // amounts, where a half paisa is rounded away from zero.
    QTest::newRow("rate halves go to the even neighbour")
        << QByteArray(R"({"total_amount": 1050, "cgst_amount": 25, "sgst_amount": 25,
                         "line_items": [{"amount": 1000}]})")
        << QStringList{QStringLiteral("<GSTRATE>2</GSTRATE>")}
        << QStringList{QStringLiteral("<GSTRATE>3</GSTRATE>"), QStringLiteral("Round Off")};
    // Without lines the purchase amount is the total less the taxes: 1180 - 180 = 1000. The zero
    // in igst_amount does not stop the next key from being used, so integrated_tax_amount supplies
    // the 180. With no date in the data, APPLICABLEFROM becomes 20260101.
    QTest::newRow("no lines: a purchase ledger entry and no round-off")
        << QByteArray(R"({"total_amount": "1,180.00", "igst_amount": 0,
                         "integrated_tax_amount": "180"})")
        << QStringList{QStringLiteral("<LEDGERNAME>Purchase</LEDGERNAME>\n<ISDEEMEDPOSITIVE>Yes"
                                      "</ISDEEMEDPOSITIVE>\n<ISPARTYLEDGER>No</ISPARTYLEDGER>\n"
                                      "<AMOUNT>-1000.00</AMOUNT>"),
                       QStringLiteral("<LEDGERNAME>IGST</LEDGERNAME>"),
                       QStringLiteral("<NAME>Unknown Party</NAME>"),
                       QStringLiteral("<APPLICABLEFROM>20260101</APPLICABLEFROM>")}
        << QStringList{QStringLiteral("Round Off"), QStringLiteral("ALLINVENTORYENTRIES"),
                       QStringLiteral("<UNIT ")};
    // The line of -100 turns into a credit of 100.00 instead of a debit, and 1000 - 100 matches
    // the total of 900.
    QTest::newRow("a negative line is written without a doubled sign")
        << QByteArray(R"({"total_amount": 900, "line_items": [{"item_name": "Goods",
                         "amount": 1000}, {"item_name": "Credit", "amount": -100}]})")
        << QStringList{QStringLiteral("<AMOUNT>100.00</AMOUNT>")}
        << QStringList{QStringLiteral("--"), QStringLiteral("Round Off")};
    // A total of 100 less 150 of tax leaves -50, so the purchase entry changes sides: 100 + 50 -
    // 150 is zero.
    QTest::newRow("a negative taxable value without lines is a credit")
        << QByteArray(R"({"total_amount": 100, "cgst_amount": 150})")
        << QStringList{QStringLiteral("<LEDGERNAME>Purchase</LEDGERNAME>\n<ISDEEMEDPOSITIVE>No"
                                      "</ISDEEMEDPOSITIVE>\n<ISPARTYLEDGER>No</ISPARTYLEDGER>\n"
                                      "<AMOUNT>50.00</AMOUNT>")}
        << QStringList{QStringLiteral("--")};
    // Each amount is rounded on its own: the total to 100.01, the three lines to 33.33 each and
    // the taxes to 0.00, which drops their entries. The lines add up to 99.99, so the round-off is
    // 0.02. Rounding only the final difference would leave the written amounts unbalanced.
    QTest::newRow("sub-paisa amounts are rounded once, then balanced")
        << QByteArray(R"({"total_amount": 100.005, "cgst_amount": 0.004, "sgst_amount": 0.004,
                         "line_items": [{"amount": 33.333}, {"amount": 33.333},
                         {"amount": 33.334}]})")
        << QStringList{round_off("Yes", "-0.02")} << QStringList{QStringLiteral("CGST")};
    QTest::newRow("lines that are not maps count as no lines")
        << QByteArray(R"({"total_amount": 500, "line_items": ["x", 3]})")
        << QStringList{QStringLiteral("<AMOUNT>-500.00</AMOUNT>")}
        << QStringList{QStringLiteral("Round Off")};
    // An item name of spaces counts as missing, so the description is used, with its outer spaces
    // removed. The quantity is trimmed in the same way and Dozen becomes DOZ.
    QTest::newRow("blank item names fall back")
        << QByteArray(R"({"total_amount": 10, "line_items": [{"item_name": "  ",
                         "description": " Nails ", "amount": 10, "quantity": " 2 ",
                         "unit": "Dozen"}]})")
        << QStringList{QStringLiteral("<STOCKITEMNAME>Nails</STOCKITEMNAME>"),
                       QStringLiteral("<ACTUALQTY>2 DOZ</ACTUALQTY>")}
        << QStringList{};
}

void TestTallyPayloads::invoice_amounts() {
    QFETCH(QByteArray, data);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const std::string xml = get_unified_voucher_xml(Json::parse(data.toStdString()), "v1");
    const QString text = squash(xml);
    // On failure the wanted fragment is printed together with the whole voucher, since the
    // fragment alone would not show what was written in its place.
    for (const QString& part : present)
        QVERIFY2(text.contains(part), qPrintable(part + QStringLiteral("\n---\n") + text));
    for (const QString& part : absent)
        QVERIFY2(!text.contains(part), qPrintable(part));
    QVERIFY(well_formed(xml));
    QCOMPARE(voucher_balance(xml), 0LL);
    // The sum reads amounts only, so an entry whose flag contradicts its sign would still balance;
    // this second check is what catches it.
    const QStringList breaks = convention_breaks(xml);
    QVERIFY2(breaks.isEmpty(), qPrintable(breaks.join(u'\n')));
}

void TestTallyPayloads::invoice_fields() {
    // The caller's confirmed ledger wins over the extracted name; flat keys are fallbacks;
    // model text with control characters stays well-formed.
    const Json data = Json::parse(R"({
      "vendor_name": "Confirmed Ledger <Pvt>",
      "entities": {"primary": {"name": "Extracted Name"}},
      "invoice_number": 42, "invoice_date": "2024/04/05",
      "vendor_gstin": "GST\u0001IN", "vendor_country": "Nepal", "vendor_pincode": 560001,
      "vendor_address": "Line 1\u000bLine 2",
      "totals": "not a map", "total_amount": 100, "line_items": [{"amount": 100}]})");
    const std::string xml = get_unified_voucher_xml(data, "id\"x", "Co & Co");
    const QString text = squash(xml);
    QVERIFY(well_formed(xml));
    QVERIFY(!text.contains(u"Extracted Name"));
    QVERIFY(text.contains(u"<PARTYLEDGERNAME>Confirmed Ledger &lt;Pvt&gt;</PARTYLEDGERNAME>"));
    // The invoice number and the pincode are JSON numbers here and have to come out as plain
    // digits.
    QVERIFY(text.contains(u"<REFERENCE>42</REFERENCE>"));
    QVERIFY(text.contains(u"<DATE>20240405</DATE>"));
    QVERIFY(text.contains(u"<GSTIN>GSTIN</GSTIN>"));
    QVERIFY(text.contains(u"<COUNTRY>Nepal</COUNTRY>"));
    QVERIFY(text.contains(u"<PINCODE>560001</PINCODE>"));
    // The control character is removed without a space in its place, so the two halves of the
    // address run together.
    QVERIFY(text.contains(u"<ADDRESS>Line 1Line 2</ADDRESS>"));
    QVERIFY(text.contains(u"<REMOTEID>id&quot;x</REMOTEID>"));
    QVERIFY(text.contains(u"<SVCURRENTCOMPANY>Co &amp; Co</SVCURRENTCOMPANY>"));
    // An empty company is still written; an empty voucher id leaves REMOTEID out.
    const QString bare = squash(get_unified_voucher_xml(Json::object(), ""));
    QVERIFY(bare.contains(u"<SVCURRENTCOMPANY></SVCURRENTCOMPANY>"));
    QVERIFY(!bare.contains(u"REMOTEID"));
    QVERIFY(bare.contains(u"<LEDGERNAME>Unknown Party</LEDGERNAME>"));
    // A top-level array holds none of the expected keys; it is accepted like empty data, and what
    // is written for it must still add up to zero.
    QCOMPARE(voucher_balance(get_unified_voucher_xml(Json::array(), "")), 0LL);
}

// Every voucher built adds up to exactly zero in paise, and each entry keeps the sign
// convention, whatever the signs and roundings of its lines and taxes.
void TestTallyPayloads::vouchers_balance_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("present");
    QTest::newRow("plain") << QByteArray(R"({"total_amount": 1180, "cgst_amount": 90,
        "sgst_amount": 90, "line_items": [{"item_name": "Bolts", "amount": 1000}]})")
                           << QStringList{QStringLiteral("<LEDGERNAME>CGST</LEDGERNAME>")};
    // The discount comes as a line with the text amount -100. The lines give 900, and with twice
    // 81 of tax the total is 1062, so the balance holds without a round-off.
    QTest::newRow("discount line")
        << QByteArray(R"({"total_amount": "1,062.00", "cgst_amount": 81, "sgst_amount": 81,
            "line_items": [{"item_name": "Bolts", "amount": 1000},
                           {"item_name": "Discount", "amount": "-100"}]})")
        << QStringList{QStringLiteral("<STOCKITEMNAME>Discount</STOCKITEMNAME>\n"
                                      "<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>"),
                       QStringLiteral("<AMOUNT>100.00</AMOUNT>")};
    // A negative tax becomes a credit on its own ledger: 990 + 10 - 1000 is zero.
    QTest::newRow("negative tax") << QByteArray(R"({"total_amount": 990, "cgst_amount": -10,
            "line_items": [{"item_name": "Bolts", "amount": 1000}]})")
                                  << QStringList{QStringLiteral(
                                         "<LEDGERNAME>CGST</LEDGERNAME>\n<ISDEEMEDPOSITIVE>No"
                                         "</ISDEEMEDPOSITIVE>\n<ISPARTYLEDGER>No</ISPARTYLEDGER>\n"
                                         "<AMOUNT>10.00</AMOUNT>")};
    QTest::newRow("negative tax without lines")
        << QByteArray(R"({"total_amount": 990, "igst_amount": "-10"})")
        << QStringList{QStringLiteral("<LEDGERNAME>IGST</LEDGERNAME>")};
    // Zero, empty text and null all mean that there is no such tax. Empty text is not treated as
    // unreadable, unlike a word such as nine in the refusal table.
    QTest::newRow("zero tax") << QByteArray(R"({"total_amount": 1000, "cgst_amount": 0,
        "sgst_amount": "", "igst_amount": null, "line_items": [{"amount": 1000}]})")
                              << QStringList{};
    // Number and text are rounded alike to 10.01, so the lines give 20.02 against a total of 20.01
    // and a credit of 0.01 closes the gap.
    QTest::newRow("10.005 + 10.005")
        << QByteArray(R"({"total_amount": 20.01,
            "line_items": [{"amount": 10.005}, {"amount": "10.005"}]})")
        << QStringList{QStringLiteral("<AMOUNT>-10.01</AMOUNT>"),
                       QStringLiteral("<LEDGERNAME>Round Off ( + / - )</LEDGERNAME>\n"
                                      "<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>\n"
                                      "<ISPARTYLEDGER>No</ISPARTYLEDGER>\n<AMOUNT>0.01</AMOUNT>")};
    // Fifty lines of 33.333 are booked at 33.33 each, 1666.50 together, and with 300 of tax they
    // reach 1966.50. The total is 1966.65, so the lost fractions add up to a visible round-off of
    // 0.15, still within the accepted limit.
    QByteArray many = R"({"total_amount": "Rs. 1,966.65", "cgst_amount": 150,
        "sgst_amount": "150.00", "line_items": [)";
    // The index makes each item name different, and the comma is left out before the first element
    // so that the array stays valid JSON.
    for (int i = 0; i < 50; ++i)
        many += QByteArray(i ? "," : "") + R"({"item_name": "Washer )" + QByteArray::number(i) +
                R"(", "amount": 33.333, "rate": "₹33.333"})";
    many += "]}";
    QTest::newRow("many lines") << many
                                << QStringList{
                                       QStringLiteral("<STOCKITEMNAME>Washer 49</STOCKITEMNAME>")};
    // With all amounts negative the sides swap: the party is debited with -1180.00, while the
    // purchase and the taxes become credits of 1000, 90 and 90.
    QTest::newRow("credit note")
        << QByteArray(R"({"total_amount": -1180, "cgst_amount": -90, "sgst_amount": -90,
            "line_items": [{"item_name": "Return", "amount": -1000}]})")
        << QStringList{QStringLiteral("<ISPARTYLEDGER>Yes</ISPARTYLEDGER>\n<AMOUNT>-1180.00")};
}

void TestTallyPayloads::vouchers_balance() {
    QFETCH(QByteArray, data);
    QFETCH(QStringList, present);
    const std::string xml = get_unified_voucher_xml(Json::parse(data.toStdString()), "v1");
    QVERIFY(well_formed(xml));
    QCOMPARE(voucher_balance(xml), 0LL);
    int looked_at = 0;
    const QStringList breaks = convention_breaks(xml, &looked_at);
    QVERIFY2(breaks.isEmpty(), qPrintable(breaks.join(u'\n')));
    // A voucher without entries would sum to zero and show no breaks, so this makes sure that the
    // checks above had at least two entries to work on.
    QVERIFY(looked_at >= 2);
    const QString text = squash(xml);
    for (const QString& part : present)
        QVERIFY2(text.contains(part), qPrintable(part + QStringLiteral("\n---\n") + text));
}

// An invoice whose amounts cannot be read, or whose total is off by more than a round-off,
// is refused with the reason, not booked with the difference as round-off.
void TestTallyPayloads::invoices_refused_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message"); // empty: built
    const QString prefix = QStringLiteral("The invoice totals do not add up: ");
    // A shared tail with one line of 1000. Rows put it after their own keys and add the closing
    // brace, so the lines always come to 1000.00 in the messages.
    const QByteArray line = R"("line_items": [{"amount": 1000}])";
    QTest::newRow("total unreadable")
        << QByteArray(R"({"total_amount": "abc", )" + line + "}")
        << prefix + QStringLiteral("the total 'abc' is not an amount.");
    QTest::newRow("total with a side")
        << QByteArray(R"({"totals": {"grand_total": "1,000.00 Cr"}, )" + line + "}")
        << prefix + QStringLiteral("the total '1,000.00 Cr' is not an amount.");
    QTest::newRow("tax unreadable")
        << QByteArray(R"({"total_amount": 1000, "sgst_amount": "nine", )" + line + "}")
        << prefix + QStringLiteral("SGST 'nine' is not an amount.");
    // Line numbers in the message count from 1. The amount is written with two letters O instead
    // of zeros, and the message quotes it unchanged.
    QTest::newRow("line amount unreadable")
        << QByteArray(R"({"total_amount": 1000, "line_items": [{"amount": 500},
                         {"taxable_value": "5OO"}]})")
        << prefix + QStringLiteral("the amount of line 2 '5OO' is not an amount.");
    // An unreadable rate is refused even though the line's amount is fine, because the rate is
    // also written to the voucher.
    QTest::newRow("rate unreadable")
        << QByteArray(R"({"total_amount": 1000, "line_items": [{"amount": 1000,
                         "rate": "ten"}]})")
        << prefix + QStringLiteral("the rate of line 1 'ten' is not an amount.");
    QTest::newRow("total above by 1.01")
        << QByteArray(R"({"total_amount": 1001.01, )" + line + "}")
        << prefix + QStringLiteral("the total 1001.01 differs from the lines and taxes (1000.00) "
                                   "by 1.01, more than the 1.00 a round-off may take.");
    // The difference is the total minus the lines and taxes and keeps its sign, so 998.99 against
    // 1000.00 is reported as -1.01 while the limit applies to its size.
    QTest::newRow("total below by 1.01")
        << QByteArray(R"({"total_amount": 998.99, )" + line + "}")
        << prefix + QStringLiteral("the total 998.99 differs from the lines and taxes (1000.00) "
                                   "by -1.01, more than the 1.00 a round-off may take.");
    // A missing total is not worked out from the lines; there would be nothing left to check them
    // against.
    QTest::newRow("no total beside lines")
        << QByteArray("{" + line + "}")
        << prefix + QStringLiteral("it has lines or taxes but no total.");
    // A total of spaces counts as missing, so the message is about having no total and not about
    // an unreadable amount.
    QTest::newRow("no total beside a tax")
        << QByteArray(R"({"total_amount": " ", "cgst_amount": 18})")
        << prefix + QStringLiteral("it has lines or taxes but no total.");
    // The limit is inclusive: a difference of exactly 1.00 in either direction is still booked as
    // round-off, and 1.01 is the first that is refused.
    QTest::newRow("total above by 1.00 is a round-off")
        << QByteArray(R"({"total_amount": 1001, )" + line + "}") << QString();
    QTest::newRow("total below by 1.00 is a round-off")
        << QByteArray(R"({"total_amount": 999, )" + line + "}") << QString();
    QTest::newRow("nothing at all is an empty voucher") << QByteArray("{}") << QString();
}

void TestTallyPayloads::invoices_refused() {
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    const Json fields = Json::parse(data.toStdString());
    // An empty message marks rows that must be built. An exception here would escape the slot and
    // fail the test.
    if (message.isEmpty()) {
        QCOMPARE(voucher_balance(get_unified_voucher_xml(fields, "v1")), 0LL);
        return;
    }
    try {
        (void)get_unified_voucher_xml(fields, "v1");
        // Reached only when no exception was thrown, so a builder that accepts bad data cannot
        // pass unnoticed.
        QFAIL("the invoice was built");
    } catch (const InvalidArgument& e) {
        QCOMPARE(QString::fromUtf8(e.what()), message);
    }
}

// Runs the tests with a QCoreApplication, without any GUI. The .moc include after it is needed
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestTallyPayloads)
#include "test_tally_payloads.moc"
