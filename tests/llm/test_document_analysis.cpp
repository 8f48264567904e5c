/*
 * Checks how a model's JSON answer becomes typed data and how the prompt that asks for it is put
 * together. Small JSON texts are parsed and read into an LLMResponse, or into invoice and bank
 * statement fields, with attention to defaults, tolerated forms, logged warnings and key order.
 * The prompt tests cut the finished text into its parts. The last one feeds the JSON template from
 * the prompt back through the same readers, which ties the layout asked for to the layout
 * understood.
 */
#include "fakes/support.h"
#include "llm/base_provider.h"
#include "llm/document_analysis.h"
#include "utils/errors.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

using namespace scrivara;

namespace {

// Reads into a fresh response, so whatever it holds afterwards came from the answer or from a
// default. The parameter is a non-const reference, so callers parse into a named variable first.
LLMResponse read(Json& answer) {
    LLMResponse response;
    read_analysis_fields(answer, response);
    return response;
}

// Returns the keys in the order in which the object iterates, unsorted, so a comparison with a
// list checks the order as well as the names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// Keeps empty pieces, so n separators always give n + 1 parts: "a,,b" split at "," gives "a", ""
// and "b". The separator must not be empty, as find would then match at the same place for ever.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;
         start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The warnings logged while alive, one text per line.
struct WarningCapture {
    // Qt takes a plain function as its handler, so the live object is reached through a static
    // pointer. It is set before the handler goes in, so the first message already finds its
    // target.
    WarningCapture() {
        current = this;
        previous = qInstallMessageHandler(&WarningCapture::handle);
    }
    // Undone in reverse order: the former handler is back in place before the pointer is cleared.
    ~WarningCapture() {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    // A copy would put the former handler back a second time when it is destroyed, and would clear
    // the pointer while the original is still in use.
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;

    // Messages of other types are dropped and not passed on to the former handler, so nothing
    // logged through Qt is printed while a capture is alive.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (current && type == QtWarningMsg)
            current->lines.append(message);
    }

    // There is room for one capture at a time: a nested one would take over the pointer and leave
    // it null when it ends.
    static inline WarningCapture* current = nullptr;
    QtMessageHandler previous = nullptr;
    QStringList lines;
};

} // namespace

// Each test gets a temporary home of its own, which replaces the one from the test before.
class TestDocumentAnalysis final : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home_;

private slots:
    void init() {
        home_ = test_support::temporary_home();
        QVERIFY(home_);
    }

    // The one reader of whole analyses: defaults for absent keys.
    void analysis_defaults() {
        // Only the type is given, so every value compared below is a default. The missing
        // matched_fields must come out as an empty object, not as null, so callers can look up
        // keys in it.
        Json absent = Json::parse(R"({"document_type": "Invoice"})");
        const LLMResponse defaults = read(absent);
        QCOMPARE(defaults.is_predefined_type, std::optional<bool>(true));
        QCOMPARE(defaults.document_year, std::string());
        QCOMPARE(defaults.document_summary, std::string());
        QVERIFY(defaults.matched_fields.is_object() && defaults.matched_fields.empty());
        QCOMPARE(defaults.confidence, std::optional<double>(1.0));
    }

    // A paid-for analysis whose optional values come in a neighbouring JSON form is read;
    // a null or unreadable value takes the default and is logged, never failing the file.
    void analysis_reads_neighbouring_forms_data() {
        // The rows fall into two groups. The first nine are read without a warning; the others
        // fall back to the default and name the offending key in the last column.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("predefined");
        QTest::addColumn<QString>("year");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QString>("warned"); // the key named in the warning, "" for none

        QTest::newRow("confidence as text") << R"({"confidence": "0.95"})" << true << ""
                                            << "" << 0.95 << "";
        // The value read here equals the default of 1.0, so it is the absence of a warning that
        // shows the padded text was really understood.
        QTest::newRow("confidence as padded text") << R"({"confidence": " 1 "})" << true << ""
                                                   << "" << 1.0 << "";
        // The default is true, so a false here can only come from reading the text.
        QTest::newRow("predefined as text") << R"({"is_predefined_type": "false"})" << false << ""
                                            << "" << 1.0 << "";
        QTest::newRow("predefined as capitalised text")
            << R"({"is_predefined_type": "True"})" << true << ""
            << "" << 1.0 << "";
        QTest::newRow("predefined as 0") << R"({"is_predefined_type": 0})" << false << ""
                                         << "" << 1.0 << "";
        QTest::newRow("predefined as \"1\"") << R"({"is_predefined_type": "1"})" << true << ""
                                             << "" << 1.0 << "";
        QTest::newRow("year as a whole number") << R"({"document_year": 2024})" << true << "2024"
                                                << "" << 1.0 << "";
        // A number without a fraction loses its decimal part and becomes "2024", whereas 2023.5
        // further down cannot be a year and gives the empty default.
        QTest::newRow("year as a whole decimal") << R"({"document_year": 2024.0})" << true << "2024"
                                                 << "" << 1.0 << "";
        QTest::newRow("year as text kept as written")
            << R"({"document_year": "2023/24"})" << true << "2023/24"
            << "" << 1.0 << "";

        QTest::newRow("null confidence") << R"({"confidence": null})" << true << ""
                                         << "" << 1.0 << "confidence";
        QTest::newRow("confidence as a word") << R"({"confidence": "high"})" << true << ""
                                              << "" << 1.0 << "confidence";
        // Common text-to-number conversions accept "nan", so it needs a refusal of its own;
        // otherwise the confidence would be a value that no comparison can handle.
        QTest::newRow("confidence as nan text") << R"({"confidence": "nan"})" << true << ""
                                                << "" << 1.0 << "confidence";
        QTest::newRow("null predefined") << R"({"is_predefined_type": null})" << true << ""
                                         << "" << 1.0 << "is_predefined_type";
        // The result is true because that is the default, not because "yes" was understood. The
        // warning is what tells the two cases apart.
        QTest::newRow("predefined as yes") << R"({"is_predefined_type": "yes"})" << true << ""
                                           << "" << 1.0 << "is_predefined_type";
        QTest::newRow("predefined as 2") << R"({"is_predefined_type": 2})" << true << ""
                                         << "" << 1.0 << "is_predefined_type";
        QTest::newRow("year as a fraction") << R"({"document_year": 2023.5})" << true << ""
                                            << "" << 1.0 << "document_year";
        QTest::newRow("null year") << R"({"document_year": null})" << true << ""
                                   << "" << 1.0 << "document_year";
        // Unlike the year, a summary given as a number is not turned into text.
        QTest::newRow("summary as a number") << R"({"document_summary": 5})" << true << ""
                                             << "" << 1.0 << "document_summary";
        QTest::newRow("null summary") << R"({"document_summary": null})" << true << ""
                                      << "" << 1.0 << "document_summary";
    }

    void analysis_reads_neighbouring_forms() {
        QFETCH(QString, answer);
        QFETCH(bool, predefined);
        QFETCH(QString, year);
        QFETCH(QString, summary);
        QFETCH(double, confidence);
        QFETCH(QString, warned);
        Json parsed = Json::parse(answer.toStdString());
        // Added here so that each row's JSON holds only the key it is about.
        parsed["document_type"] = "Invoice";
        LLMResponse response;
        // The warning starts with the file name, so it has to be set before reading.
        response.file_name = "scan.pdf";
        {
            // The capture lives in a block of its own, so the usual message handler is back before
            // the values are compared.
            const WarningCapture warnings;
            read_analysis_fields(parsed, response);
            if (warned.isEmpty()) {
                QVERIFY2(warnings.lines.isEmpty(), qPrintable(warnings.lines.join(u'|')));
            } else {
                // Exactly one warning: the keys that are simply absent from the row must not be
                // reported as well.
                QCOMPARE(warnings.lines.size(), 1);
                // Only the start of the text is compared, up to what was expected of the key. For
                // "null year" that is "Analysis of scan.pdf: 'document_year' should be ".
                QVERIFY2(warnings.lines[0].startsWith(
                             QStringLiteral("Analysis of scan.pdf: '%1' should be ").arg(warned)),
                         qPrintable(warnings.lines[0]));
            }
        }
        QCOMPARE(response.is_predefined_type, std::optional<bool>(predefined));
        QCOMPARE(QString::fromStdString(response.document_year), year);
        QCOMPARE(QString::fromStdString(response.document_summary), summary);
        QCOMPARE(response.confidence, std::optional<double>(confidence));
    }

    // matched_fields is required: null reads as the empty map, another kind is refused.
    void analysis_matched_fields() {
        Json nulls = Json::parse(R"({"document_type": "Invoice", "matched_fields": null})");
        QVERIFY(read(nulls).matched_fields == Json::object());
        Json list = Json::parse(R"({"document_type": "Invoice", "matched_fields": ["a"]})");
        // A list cannot be taken for a map of fields, so the reader throws instead of using the
        // default as it does for the optional keys.
        QVERIFY_THROWS_EXCEPTION(InvalidData, (void)read(list));
    }

    void analysis_keeps_field_order() {
        // The keys are deliberately out of alphabetical order on both levels. A JSON type that
        // sorts its keys would give "alpha" first and "a" before "b", and the test would fail.
        Json answer = Json::parse(
            R"({"document_type": "Receipt", "is_predefined_type": false, "document_year": 2023,
                "document_summary": "Taxi", "confidence": 0.75, "extra": true,
                "matched_fields": {"zeta": "z", "alpha": {"b": 1, "a": 2}, "mid": [1, 2]}})");
        const LLMResponse analysis = read(answer);
        // The unknown key "extra" sits beside matched_fields in the answer and must neither stop
        // the reading nor turn up among the fields.
        QCOMPARE(keys_of(analysis.matched_fields),
                 (std::vector<std::string>{"zeta", "alpha", "mid"}));
        QCOMPARE(keys_of(analysis.matched_fields["alpha"]), (std::vector<std::string>{"b", "a"}));
        QCOMPARE(analysis.is_predefined_type, std::optional<bool>(false));
        QCOMPARE(analysis.document_year, std::string("2023"));
        QCOMPARE(analysis.document_summary, std::string("Taxi"));
        QCOMPARE(analysis.confidence, std::optional<double>(0.75));
    }

    void invoice_fields_read_nested_layout() {
        // Mixes well-formed values with wrong kinds at several depths. A bad value must cost only
        // itself: the text in place of the counterparty leaves that party empty while the primary
        // one is read in full.
        const InvoiceFields invoice = InvoiceFields::from_json(Json::parse(R"({
            "currency": "INR",
            "entities": {"primary": {"name": "Acme", "gstin": "29ABCDE1234F1Z5", "pan": 1234},
                         "counterparty": "not an object"},
            "dates": {"document_date": "15-03-2024"},
            "identifiers": {"document_number": 1023},
            "totals": {"grand_total": "11800.50", "cgst_total": 900, "sgst_total": "9,00", "igst_total": null},
            "invoice": {"place_of_supply": "Karnataka", "line_items": [
                {"line_number": 2, "description": "Paper", "quantity": "10", "unit": "BOX", "rate": 50.5,
                 "discount": {"type": "PERCENT", "value": 5}, "taxable_value": 479.75,
                 "gst": {"type": "CGST_SGST", "rate_percent": 18}},
                "junk",
                {"description": "Pens", "quantity": null, "gst": 7}]},
            "bank_statement": null,
            "narration": "Stationery"})"));
        QCOMPARE(invoice.currency, std::string("INR"));
        QCOMPARE(invoice.entities.primary.name, std::string("Acme"));
        QCOMPARE(invoice.entities.primary.gstin, std::string("29ABCDE1234F1Z5"));
        // Identifiers are text in the result even when the model wrote them as numbers, as here
        // and in the document number below.
        QCOMPARE(invoice.entities.primary.pan, std::string("1234"));
        QCOMPARE(invoice.entities.counterparty.name, std::string());
        QCOMPARE(invoice.dates.document_date, std::string("15-03-2024"));
        QCOMPARE(invoice.identifiers.document_number, std::string("1023"));
        QCOMPARE(invoice.totals.grand_total, 11800.5);
        QCOMPARE(invoice.totals.cgst_total, 900.0);
        // The comma makes "9,00" unreadable, and it counts as 0 instead of being guessed at as 9
        // or 900. The text "11800.50" is a plain decimal and is read.
        QCOMPARE(invoice.totals.sgst_total, 0.0); // not a plain decimal
        QCOMPARE(invoice.totals.igst_total, 0.0);
        QCOMPARE(invoice.invoice.place_of_supply, std::string("Karnataka"));
        // Three entries are given, but "junk" is no object and is dropped, so two remain.
        QCOMPARE(invoice.invoice.line_items.size(), std::size_t(2));
        const InvoiceLineItem& paper = invoice.invoice.line_items[0];
        QCOMPARE(paper.line_number, std::int64_t(2));
        QCOMPARE(paper.quantity, 10.0);
        QCOMPARE(paper.unit, std::string("BOX"));
        QCOMPARE(paper.rate, 50.5);
        QCOMPARE(paper.discount.type, std::string("PERCENT"));
        QCOMPARE(paper.discount.value, 5.0);
        QCOMPARE(paper.taxable_value, 479.75);
        QCOMPARE(paper.gst.rate_percent, 18.0);
        // The third entry of the array, at index 1 because the one before it was dropped. Its null
        // quantity and its gst of the wrong kind both read as 0.
        const InvoiceLineItem& pens = invoice.invoice.line_items[1];
        QCOMPARE(pens.description, std::string("Pens"));
        QCOMPARE(pens.quantity, 0.0);
        QCOMPARE(pens.gst.rate_percent, 0.0);
        // The null is kept as it is and not replaced by an empty object.
        QVERIFY(invoice.bank_statement.is_null());
        QCOMPARE(invoice.narration, std::string("Stationery"));

        // Flat answers and non-objects read as empty layouts without throwing.
        const InvoiceFields flat =
            InvoiceFields::from_json(Json::parse(R"({"vendor_name": "Acme", "invoice": 3})"));
        QCOMPARE(flat.entities.primary.name, std::string());
        QVERIFY(flat.invoice.line_items.empty());
        QCOMPARE(InvoiceFields::from_json(Json("text")).totals.grand_total, 0.0);
    }

    void bank_statement_fields() {
        // The four entries cover a complete line, one with text amounts and another date key, one
        // without an amount, and one that is no object.
        const BankStatementFields statement = BankStatementFields::from_json(Json::parse(R"({
            "bank_name": "HDFC Bank",
            "transactions": [
                {"date": "2024-04-01", "description": "UPI/ACME", "amount": -500.25, "balance": 1000, "type": "DR"},
                {"booking_date": "2024-04-02", "description": "Salary", "amount": "85400", "balance": "86400.5"},
                {"date": "2024-04-03", "description": "No amount"},
                42
            ]})"));
        QCOMPARE(statement.bank_name, std::string("HDFC Bank"));
        // The bare 42 is dropped, but the line without an amount stays, so the caller has to
        // expect lines with an empty amount.
        QCOMPARE(statement.transactions.size(), std::size_t(3));
        const StatementTransaction& first = statement.transactions[0];
        QCOMPARE(first.date, std::string("2024-04-01"));
        QCOMPARE(first.amount, std::optional<double>(-500.25));
        QCOMPARE(first.balance, std::optional<double>(1000.0));
        QCOMPARE(first.type, std::optional<std::string>("DR"));
        const StatementTransaction& second = statement.transactions[1];
        // The two dates stay apart: a booking_date is not copied into an absent date.
        QCOMPARE(second.date, std::string());
        QCOMPARE(second.booking_date, std::string("2024-04-02"));
        QCOMPARE(second.amount, std::optional<double>(85400.0));
        QCOMPARE(second.balance, std::optional<double>(86400.5));
        QVERIFY(!second.type);
        // Here a missing amount is empty and not 0, unlike the invoice totals, so it cannot be
        // mistaken for a transaction of zero.
        QVERIFY(!statement.transactions[2].amount);

        const BankStatementFields none =
            BankStatementFields::from_json(Json::parse(R"({"transactions": "none"})"));
        QCOMPARE(none.bank_name, std::string());
        QVERIFY(none.transactions.empty());
    }

    void enterprise_prompt_places_catalogue_and_name() {
        // The catalogue contains {filename} and the file name contains {file_types_content}. If
        // the prompt were filled in by one replacement after another, text inserted first would
        // itself be expanded; both must come through untouched.
        const std::string catalogue = "Available Document Types:\n\n\n## Invoice\nDescription: "
                                      "costs {filename} and {x}\nFields to extract:\n- total";
        const std::string filename = "My Invoice {file_types_content} (1).pdf";
        const std::string prompt = build_enterprise_prompt(catalogue, filename);

        const std::string ending = "Document filename: " + filename + "\n\nReturn ONLY JSON.";
        // Checked first because the sizes are unsigned: with a shorter prompt the subtraction
        // below would wrap round to a huge offset.
        QVERIFY(prompt.size() > ending.size());
        QCOMPARE(prompt.substr(prompt.size() - ending.size()), ending);

        const std::vector<std::string> parts = split(prompt, "\n\n---\n\n");
        // One opening part, eight parts with headings and the ending make ten. The catalogue has
        // no rule line of its own, so it cannot add to the count.
        QCOMPARE(parts.size(), std::size_t(10));
        QVERIFY(parts[0].starts_with("You are an expert AI system for document classification and "
                                     "structured data extraction"));
        const std::vector<std::string> headings{"## STEP 1: DOCUMENT CLASSIFICATION",
                                                "## STEP 2: EXTRACTION STRATEGY SELECTION",
                                                "## STEP 3: GLOBAL RULES",
                                                "## STEP 4: OUTPUT FORMAT (STRICT)",
                                                "## STEP 5: CONFIDENCE SCORING",
                                                "## AVAILABLE DOCUMENT TYPES",
                                                "## INSTRUCTIONS",
                                                "## OUTPUT FORMAT"};
        // Part 0 is the opening, hence the shift by one. The added newline makes the heading fill
        // its whole line, so a longer heading with the same start does not pass.
        for (std::size_t i = 0; i < headings.size(); ++i)
            QVERIFY2(parts[i + 1].starts_with(headings[i] + "\n"), headings[i].c_str());
        // An exact comparison: nothing may be added after the catalogue or changed inside it.
        QCOMPARE(parts[6], "## AVAILABLE DOCUMENT TYPES\n\n" + catalogue);
        QCOMPARE(parts[9], ending);

        for (const char* phrase :
             {"### CASE A: FINANCIAL DOCUMENTS (CRITICAL OVERRIDE)",
              "🚨 IGNORE ANY FIELD LIMITATIONS defined in the document type",
              "### CASE B: BANK STATEMENTS (CRITICAL)", "### CASE C: OTHER DOCUMENT TYPES",
              "Return ONLY valid JSON.", "0.90–1.00 →", "0.70–0.89 →", "0.50–0.69 →",
              "Analyze the provided document and extract structured data."})
            QVERIFY2(prompt.find(phrase) != std::string::npos, phrase);

        // The bare answer skeleton of the last format part.
        const Json skeleton = Json::parse(parts[8].substr(parts[8].find('{')));
        QCOMPARE(keys_of(skeleton),
                 (std::vector<std::string>{"document_type", "is_predefined_type", "document_year",
                                           "document_summary", "matched_fields", "confidence"}));
        QVERIFY(skeleton["document_type"] == Json("TypeName"));
        QVERIFY(skeleton["confidence"] == Json(0.0));
    }

    void enterprise_prompt_template_matches_invoice_layout() {
        const std::string prompt = build_enterprise_prompt("Available Document Types:\n", "a.pdf");
        // Takes the first fenced JSON block. The opening fence with its newline is 8 characters
        // long, so the content starts at open + 8 and its length is close - open - 8.
        const std::size_t open = prompt.find("```json\n");
        QVERIFY(open != std::string::npos);
        const std::size_t close = prompt.find("\n```", open + 8);
        QVERIFY(close != std::string::npos);
        // Parsing also proves that the template shown to the model is valid JSON itself.
        const Json tpl = Json::parse(prompt.substr(open + 8, close - open - 8));

        // The readers work on a copy that they are free to change. The document type is read by
        // its own function, before the rest.
        Json answer = tpl;
        QCOMPARE(read_document_type(answer), std::string("string"));
        const LLMResponse analysis = read(answer);
        QCOMPARE(analysis.is_predefined_type, std::optional<bool>(true));
        QCOMPARE(analysis.document_year, std::string("2024"));
        QCOMPARE(analysis.document_summary,
                 std::string("Brief 1-2 sentence summary of the document context and contents."));
        QCOMPARE(analysis.confidence, std::optional<double>(1.0));
        QCOMPARE(keys_of(analysis.matched_fields),
                 (std::vector<std::string>{"currency", "entities", "dates", "identifiers", "totals",
                                           "invoice", "bank_statement", "narration"}));

        // The template goes through the same reader as a real answer. If a key were renamed on one
        // side only, its value would come out as a default here instead of the sample from the
        // prompt.
        const InvoiceFields invoice = InvoiceFields::from_json(analysis.matched_fields);
        QCOMPARE(invoice.currency, std::string("INR"));
        QCOMPARE(invoice.dates.document_date, std::string("DD-MM-YYYY"));
        QCOMPARE(invoice.invoice.line_items.size(), std::size_t(1));
        const InvoiceLineItem& item = invoice.invoice.line_items[0];
        QCOMPARE(item.line_number, std::int64_t(1));
        QCOMPARE(item.unit, std::string("PC"));
        QCOMPARE(item.discount.type, std::string("PERCENT"));
        QCOMPARE(item.gst.type, std::string("CGST_SGST"));
        QCOMPARE(item.gst.rate_percent, 18.0);
        QVERIFY(invoice.bank_statement.is_null());
        // Compares the names and their order within the nested groups too, so a field added to the
        // template or removed from it has to be matched here.
        QCOMPARE(keys_of(analysis.matched_fields["entities"]["primary"]),
                 (std::vector<std::string>{"name", "address", "state", "gstin", "pan", "phone"}));
        QCOMPARE(
            keys_of(analysis.matched_fields["totals"]),
            (std::vector<std::string>{"subtotal", "discount_total", "tax_total", "cgst_total",
                                      "sgst_total", "igst_total", "round_off", "grand_total"}));
    }
};

// Nothing here needs a window, so the variant without a GUI application is enough and the test
// runs without a display.
QTEST_GUILESS_MAIN(TestDocumentAnalysis)
#include "test_document_analysis.moc"
