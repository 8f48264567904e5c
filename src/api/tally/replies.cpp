#include "api/tally/replies.h"

#include "api/tally/payloads.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QXmlStreamReader>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

namespace scrivara {

namespace {

// Bytes that do not fit the encoding become replacement characters and no error is reported, so a
// caller that needs to know uses a decoder of its own.
QString decode_with(QStringConverter::Encoding encoding, std::string_view bytes) {
    QStringDecoder decoder(encoding);
    return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

// substr() stops at the end of the body, so a body shorter than the prefix just compares unequal.
bool starts_with_bytes(std::string_view body, std::string_view prefix) {
    return body.substr(0, prefix.size()) == prefix;
}

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(std::string_view content_type) {
    std::string lower(content_type);
    // The unsigned char parameter matters: tolower() is undefined for the negative values that a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t pos = 0;
    // Traced on 'text/xml; Charset = "UTF-16"': the value is lowered, the spaces around the equals
    // sign are passed over, and the text between the quotes, utf-16, is returned.
    while ((pos = lower.find("charset", pos)) != std::string::npos) {
        std::size_t i = pos + 7;
        while (i < lower.size() && lower[i] == ' ')
            ++i;
        if (i < lower.size() && lower[i] == '=') {
            ++i;
            while (i < lower.size() && lower[i] == ' ')
                ++i;
            std::size_t end = i;
            if (end < lower.size() && (lower[end] == '"' || lower[end] == '\'')) {
                const char quote = lower[end];
                const auto close = lower.find(quote, end + 1);
                // Without a closing quote the rest of the value is taken.
                return lower.substr(end + 1, close == std::string::npos ? std::string::npos
                                                                        : close - end - 1);
            }
            while (end < lower.size() && lower[end] != ';' && lower[end] != ' ')
                ++end;
            return lower.substr(i, end - i);
        }
        // This "charset" had no equals sign after it, so the search goes on behind the word.
        pos += 7;
    }
    return {};
}

// A small element tree: tag, attributes, the text before the first child element, and
// the children. Depth is bounded so a hostile reply cannot exhaust the stack.
struct Node {
    QString tag;
    std::vector<std::pair<QString, QString>> attributes;
    QString text;
    // Held by pointer so that a node keeps its address while the list grows; the parser's stack
    // and the find functions rely on that.
    std::vector<std::unique_ptr<Node>> children;

    // Names are compared with their case. A missing attribute and an empty one both give an empty
    // text.
    [[nodiscard]] QString attribute(QStringView name) const {
        for (const auto& [key, value] : attributes)
            if (key == name)
                return value;
        return {};
    }
    // Looks at direct children only and returns the first match, or null. For a search at any
    // depth there is find_first().
    [[nodiscard]] const Node* child(QStringView name) const {
        for (const auto& node : children)
            if (node->tag == name)
                return node.get();
        return nullptr;
    }
    [[nodiscard]] QString child_text(QStringView name) const {
        const Node* node = child(name);
        return node ? node->text : QString();
    }
};

// 256 nested elements pass and the next one throws. walk() and the freeing of a tree recurse once
// per level, so this also bounds them.
constexpr int kMaxDepth = 256;

std::string utf8(const QString& text) {
    return text.toStdString();
}

// The words before the reason are compared with invalid_xml_prefix in push_workers.cpp and must
// change together with it.
[[noreturn]] void invalid_xml(const QString& why) {
    throw InvalidData("Invalid XML from Tally: " + utf8(why));
}

// The stack holds the open elements from the root down to the current one. Its plain pointers own
// nothing; each node belongs to its parent's list, and the root to the returned pointer.
std::unique_ptr<Node> parse_tree(const QString& text) {
    QXmlStreamReader reader(text);
    // With namespaces off, a prefix that is never declared is no error, and the tag keeps it as
    // part of its name.
    reader.setNamespaceProcessing(false);
    std::unique_ptr<Node> root;
    std::vector<Node*> stack;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (static_cast<int>(stack.size()) >= kMaxDepth)
                invalid_xml(QStringLiteral("elements nested too deeply"));
            auto node = std::make_unique<Node>();
            node->tag = reader.qualifiedName().toString();
            for (const QXmlStreamAttribute& attribute : reader.attributes())
                node->attributes.emplace_back(attribute.qualifiedName().toString(),
                                              attribute.value().toString());
            // Taken before the move below, which leaves node empty.
            Node* raw = node.get();
            if (stack.empty())
                root = std::move(node);
            else
                stack.back()->children.push_back(std::move(node));
            stack.push_back(raw);
            break;
        }
        case QXmlStreamReader::EndElement:
            stack.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // Appends, because the reader may deliver one text in several pieces. <A>x<B/>y</A>
            // gives A the text "x", and the line breaks between children are not collected after
            // the first one.
            if (!stack.empty() && stack.back()->children.empty())
                stack.back()->text += reader.text();
            break;
        default:
            break;
        }
    }
    // The loop also ends on an error, so this check is what keeps a reply that was cut off from
    // passing as a complete tree.
    if (reader.hasError())
        invalid_xml(QStringLiteral("%1 (line %2, column %3)")
                        .arg(reader.errorString())
                        .arg(reader.lineNumber())
                        .arg(reader.columnNumber()));
    if (!root)
        invalid_xml(QStringLiteral("no root element"));
    return root;
}

// The reply cleaned for parsing; a byte-order mark left in the text is dropped first.
QString cleaned(const QString& reply) {
    // The mark must go before clean_xml(), whose trimming does not count U+FEFF as white space and
    // would leave it in front of the root element.
    qsizetype bom = 0;
    while (bom < reply.size() && reply.at(bom) == QChar(0xFEFF))
        ++bom;
    return clean_xml(bom ? reply.mid(bom) : reply);
}

std::unique_ptr<Node> parse_reply(const QString& reply) {
    return parse_tree(cleaned(reply));
}

// A reply with nothing in it answers no request: a failed read, never an empty list.
void throw_if_empty(const QString& cleaned_reply) {
    if (cleaned_reply.trimmed().isEmpty())
        throw TallyReplyError("Tally returned an empty reply");
}

// The parsed reply of a reader: an empty one is Tally's failure, not an empty answer.
std::unique_ptr<Node> parse_data_reply(const QString& reply) {
    const QString text = cleaned(reply);
    throw_if_empty(text);
    return parse_tree(text);
}

// Visits node and every element below it in document order; stops when visit returns false.
bool walk(const Node& node, const std::function<bool(const Node&)>& visit) {
    if (!visit(node))
        return false;
    for (const auto& child : node.children)
        if (!walk(*child, visit))
            return false;
    return true;
}

// The search includes the node itself and goes to any depth, so a caller that wants a match
// strictly below a node starts from its children.
const Node* find_first(const Node& node, QStringView tag) {
    const Node* found = nullptr;
    walk(node, [&](const Node& candidate) {
        if (candidate.tag == tag) {
            found = &candidate;
            return false;
        }
        return true;
    });
    return found;
}

// A match inside another match is listed too, after the outer one.
std::vector<const Node*> find_all(const Node& node, QStringView tag) {
    std::vector<const Node*> found;
    walk(node, [&](const Node& candidate) {
        if (candidate.tag == tag)
            found.push_back(&candidate);
        return true;
    });
    return found;
}

const char* const kStatusZero =
    "Tally returned an error: STATUS 0 without a message (is a company open in Tally?)";

// Tally's header says the request failed: STATUS 0 in the HEADER, as when no company is open.
bool status_zero(const Node& root) {
    const Node* header = find_first(root, u"HEADER");
    const Node* status = header ? header->child(u"STATUS") : nullptr;
    return status && status->text.trimmed() == u"0";
}

// Tally's answer instead of data: STATUS 0 in the header, or a LINEERROR where the data
// element is missing. Either is a failed read, never an empty list.
void throw_if_error_reply(const Node& root, QStringView data_tag) {
    // Looked for only when the reply is not plainly data: a full pass over the tree.
    const auto line_error_text = [&root]() -> std::optional<QString> {
        const Node* line_error = find_first(root, u"LINEERROR");
        if (!line_error)
            return std::nullopt;
        return line_error->text.trimmed();
    };
    if (status_zero(root)) {
        const QString text = line_error_text().value_or(QString());
        throw TallyReplyError(text.isEmpty() ? std::string(kStatusZero)
                                             : "Tally returned an error: " + utf8(text));
    }
    if (find_first(root, data_tag))
        return;
    if (const std::optional<QString> text = line_error_text())
        throw TallyReplyError("Tally returned an error: " +
                              (text->isEmpty() ? std::string("no data") : utf8(*text)));
}

// A decimal text as a double ("-12.5", ".5", "5."); nullopt otherwise.
std::optional<double> strict_decimal(std::string_view text) {
    // The shape is checked by hand first, because from_chars would also take exponents, "inf" and
    // "nan".
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-')
        digits.remove_prefix(1);
    bool point = false;
    bool digit = false;
    for (const char c : digits) {
        if (c == '.') {
            if (point)
                return std::nullopt;
            point = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    // Turns away "-", "." and the empty text, which pass the loop without a digit.
    if (!digit)
        return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must have been used, and a value too large for a double is refused, not cut
    // to a limit.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A number as Tally or a person writes it: a decimal, or an exponent form; nullopt for
// anything else or a value that is not finite.
std::optional<double> number_text(const QString& text) {
    const QString trimmed = text.trimmed();
    // from_chars does not accept a leading plus sign, so it is taken off here.
    const std::string bytes = utf8(trimmed.startsWith(u'+') ? trimmed.mid(1) : trimmed);
    if (const auto value = strict_decimal(bytes))
        return value;
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

const QRegularExpression kWhiteSpace(QStringLiteral("\\s+"));

// The first white-space separated word of a balance, commas dropped, as a number.
std::optional<double> first_word_number(const QString& trimmed) {
    QString text = trimmed;
    // Commas go before the split: "1,50,000.00 Dr" becomes "150000.00 Dr", and its first word
    // gives 150000.
    text.remove(u',');
    const QStringList words = text.split(kWhiteSpace, Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    return number_text(words.front());
}

std::optional<std::string> non_empty(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<std::string>(utf8(text));
}

// The NAME attribute is preferred; the NAME child is read when the attribute is missing or empty.
QString element_name(const Node& node) {
    const QString attribute = node.attribute(u"NAME");
    return attribute.isEmpty() ? node.child_text(u"NAME") : attribute;
}

// "1,234,567.50" from a number.
std::string with_thousands(std::int64_t paise) {
    // Expects a text with a decimal point, as the last line takes everything from that point on
    // and would throw without one.
    const std::string plain = format_paise(paise);
    const auto point = plain.find('.');
    std::string whole = plain.substr(0, point);
    std::string sign;
    // The sign is set aside so that it does not count as a digit in the grouping.
    if (!whole.empty() && whole.front() == '-') {
        sign = "-";
        whole.erase(0, 1);
    }
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes where the digits still to come are a multiple of three. For "1234567" that
        // is before the 2, with six left, and before the 5, with three left: "1,234,567".
        if (i > 0 && (whole.size() - i) % 3 == 0)
            grouped += ',';
        grouped += whole[i];
    }
    return sign + grouped + plain.substr(point);
}

// Reads the first element with this tag at any depth. A missing or blank one counts as 0, but text
// such as "1.5" throws, so that an unclear outcome is not taken for none.
long long read_count(const Node& root, QStringView tag) {
    const Node* node = find_first(root, tag);
    if (!node)
        return 0;
    const QString text = node->text.trimmed();
    if (text.isEmpty())
        return 0;
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    if (!ok)
        throw InvalidData("Tally count " + utf8(tag.toString()) + " is not a whole number: '" +
                          utf8(text.left(100)) + "'");
    return value;
}

// The text is read as UTF-8 and the word as Latin-1, which makes no difference for the plain ASCII
// words passed here.
bool contains_ci(std::string_view text, std::string_view word) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .contains(QLatin1StringView(word.data(), static_cast<qsizetype>(word.size())),
                  Qt::CaseInsensitive);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace

// A byte-order mark decides first, then a charset from the header that Qt knows, then UTF-8, and
// at last Latin-1.
QString decode_reply(std::string_view body, std::string_view content_type) {
    QString text;
    // The four-byte marks are tested before the two-byte ones, because FF FE 00 00 also begins
    // with FF FE. The length 4 is given because a view made from the literal alone would end at
    // its first zero byte.
    if (starts_with_bytes(body, std::string_view("\xFF\xFE\x00\x00", 4)))
        text = decode_with(QStringConverter::Utf32LE, body.substr(4));
    else if (starts_with_bytes(body, std::string_view("\x00\x00\xFE\xFF", 4)))
        text = decode_with(QStringConverter::Utf32BE, body.substr(4));
    else if (starts_with_bytes(body, "\xEF\xBB\xBF"))
        text = decode_with(QStringConverter::Utf8, body.substr(3));
    else if (starts_with_bytes(body, "\xFF\xFE"))
        text = decode_with(QStringConverter::Utf16LE, body.substr(2));
    else if (starts_with_bytes(body, "\xFE\xFF"))
        text = decode_with(QStringConverter::Utf16BE, body.substr(2));
    else {
        bool decoded = false;
        const std::string charset = charset_of(content_type);
        if (!charset.empty()) {
            QStringDecoder decoder(charset.c_str());
            // A charset name that Qt does not know is passed over, and the body is tried as UTF-8
            // below.
            if (decoder.isValid()) {
                text = decoder.decode(
                    QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
                decoded = true;
            }
        }
        if (!decoded) {
            QStringDecoder utf8_decoder(QStringConverter::Utf8);
            text = utf8_decoder.decode(
                QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
            // Latin-1 has a character for each byte value, so this last attempt cannot fail. A
            // lone byte E9 is an error in UTF-8 and becomes "é" here.
            if (utf8_decoder.hasError())
                text = decode_with(QStringConverter::Latin1, body);
        }
    }
    // Drops marks that are still in the text, as when a body carries two of them or was decoded by
    // its charset name.
    qsizetype bom = 0;
    while (bom < text.size() && text.at(bom) == QChar(0xFEFF))
        ++bom;
    return bom ? text.mid(bom) : text;
}

QString clean_xml(const QString& text) {
    if (text.isEmpty())
        return {};
    // Each step copies the runs it keeps in one piece and hands its input on untouched when
    // it removes nothing, so a reply is cleaned in a few linear passes.

    // XML declarations: "<?xml", at least one character other than ">", then "?>".
    QString without_declarations;
    const qsizetype n = text.size();
    qsizetype kept_from = 0; // start of the run not yet copied
    qsizetype i = 0;
    // The first ">" after an opening only moves forward with the opening, so it is searched
    // again only once passed: many "<?xml" without a ">" cost one scan, not one each.
    qsizetype close = -2;
    while (i < n) {
        const qsizetype start = text.indexOf(u"<?xml", i);
        if (start < 0)
            break;
        if (close != -1 && close < start + 5)
            close = text.indexOf(u'>', start + 5);
        if (close < 0)
            break; // no ">" follows: no declaration can end
        if (close >= start + 7 && text.at(close - 1) == u'?') {
            if (without_declarations.isNull())
                without_declarations.reserve(n);
            without_declarations += QStringView(text).mid(kept_from, start - kept_from);
            i = kept_from = close + 1;
        } else {
            i = start + 1;
        }
    }
    if (!without_declarations.isNull())
        without_declarations += QStringView(text).mid(kept_from);
    const QString trimmed = (without_declarations.isNull() ? text : without_declarations).trimmed();

    // Character references below 32 other than tab, line feed and carriage return, in one
    // pass for decimal ones and one for hexadecimal ones, as separate steps.
    const auto drop_references = [](const QString& in, bool hex) {
        QString out;
        const qsizetype size = in.size();
        qsizetype copied = 0; // start of the run not yet copied
        qsizetype pos = 0;
        while (pos < size) {
            pos = in.indexOf(u'&', pos);
            if (pos < 0)
                break;
            if (pos + 2 >= size || in.at(pos + 1) != u'#') {
                ++pos;
                continue;
            }
            qsizetype digit = pos + 2;
            if (hex) {
                if (in.at(digit) != u'x') {
                    ++pos;
                    continue;
                }
                ++digit;
            }
            qsizetype end = digit;
            unsigned value = 0;
            while (end < size) {
                const char16_t d = in.at(end).unicode();
                int v = -1;
                if (d >= u'0' && d <= u'9')
                    v = d - u'0';
                else if (hex && d >= u'a' && d <= u'f')
                    v = d - u'a' + 10;
                else if (hex && d >= u'A' && d <= u'F')
                    v = d - u'A' + 10;
                if (v < 0)
                    break;
                value = std::min(value * (hex ? 16u : 10u) + static_cast<unsigned>(v), 1000u);
                ++end;
            }
            if (end > digit && end < size && in.at(end) == u';' && value < 32 && value != 9 &&
                value != 10 && value != 13) {
                if (out.isNull())
                    out.reserve(size);
                out += QStringView(in).mid(copied, pos - copied);
                pos = copied = end + 1;
                continue;
            }
            // Not a removable reference: what was scanned stays; go on after it.
            pos = end;
        }
        if (out.isNull())
            return in;
        out += QStringView(in).mid(copied);
        return out;
    };
    const QString no_references = drop_references(drop_references(trimmed, false), true);

    // Raw control characters other than tab, line feed and carriage return.
    const auto removable = [](char16_t u) { return u < 0x20 && u != 0x9 && u != 0xA && u != 0xD; };
    const char16_t* data = reinterpret_cast<const char16_t*>(no_references.constData());
    const qsizetype size = no_references.size();
    qsizetype first = 0;
    while (first < size && !removable(data[first]))
        ++first;
    if (first == size)
        return no_references;
    QString out;
    out.reserve(size);
    qsizetype run = 0;
    for (qsizetype k = first; k < size; ++k) {
        if (!removable(data[k]))
            continue;
        out += QStringView(data + run, k - run);
        run = k + 1;
    }
    out += QStringView(data + run, size - run);
    return out;
}

// Keeps digits, points and minus signs and drops the rest, so "1,234.50 Dr" gives 1234.5. If what
// is kept forms no decimal, as with "1.2.3", the result is 0.0, which a caller cannot tell from a
// real zero.
double parse_amt(std::string_view text) {
    std::string kept;
    for (const char c : text)
        if ((c >= '0' && c <= '9') || c == '.' || c == '-')
            kept += c;
    return strict_decimal(kept).value_or(0.0);
}

// Looks for the first COMPANY below DATA. Without either element the result is nullopt, while a
// COMPANY that has no name gives an empty text.
std::optional<std::string> read_active_company(const QString& reply) {
    const auto root = parse_reply(reply);
    const Node* data = find_first(*root, u"DATA");
    if (!data)
        return std::nullopt;
    const Node* company = nullptr;
    for (const auto& child : data->children)
        if ((company = find_first(*child, u"COMPANY")))
            break;
    if (!company)
        return std::nullopt;
    return utf8(element_name(*company).trimmed());
}

std::vector<LedgerListEntry> read_ledger_collection(const QString& reply) {
    std::vector<LedgerListEntry> ledgers;
    const auto root = parse_data_reply(reply);
    throw_if_error_reply(*root, u"COLLECTION");
    for (const Node* node : find_all(*root, u"LEDGER")) {
        const QString name = element_name(*node).trimmed();
        if (name.isEmpty())
            continue;
        LedgerListEntry ledger;
        ledger.name = utf8(name);
        ledger.parent_group = non_empty(node->child_text(u"PARENT").trimmed());
        const QString closing = node->child_text(u"CLOSINGBALANCE").trimmed();
        if (!closing.isEmpty()) {
            ledger.closing_balance = first_word_number(closing);
            if (ledger.closing_balance && closing.contains(u"Cr"))
                ledger.closing_balance = -std::fabs(*ledger.closing_balance);
        }
        ledgers.push_back(std::move(ledger));
    }
    return ledgers;
}

std::vector<StockItemListEntry> read_stock_item_collection(const QString& reply) {
    std::vector<StockItemListEntry> items;
    const auto root = parse_data_reply(reply);
    throw_if_error_reply(*root, u"COLLECTION");
    for (const Node* node : find_all(*root, u"STOCKITEM")) {
        const QString name = element_name(*node).trimmed();
        if (name.isEmpty())
            continue;
        StockItemListEntry item;
        item.name = utf8(name);
        item.parent_group = non_empty(node->child_text(u"PARENT").trimmed());
        item.units = non_empty(node->child_text(u"BASEUNITS").trimmed());
        const QString balance = node->child_text(u"CLOSINGBALANCE").trimmed();
        if (!balance.isEmpty())
            item.closing_balance = first_word_number(balance);
        const QString value = node->child_text(u"CLOSINGVALUE").trimmed();
        if (!value.isEmpty())
            item.closing_value = first_word_number(value);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<VoucherRegisterRow> read_voucher_register(const QString& reply,
                                                      const std::string& vch_type) {
    const auto root = parse_data_reply(reply);
    throw_if_error_reply(*root, u"COLLECTION");
    const Node* collection = nullptr;
    walk(*root, [&](const Node& node) {
        if (node.tag == u"DATA")
            if ((collection = node.child(u"COLLECTION")))
                return false;
        return true;
    });
    if (!collection)
        collection = find_first(*root, u"COLLECTION");
    std::vector<VoucherRegisterRow> rows;
    if (!collection)
        return rows;
    for (const auto& child : collection->children) {
        const Node& voucher = *child;
        if (voucher.tag != u"VOUCHER")
            continue;
        VoucherRegisterRow row;
        const QString date = voucher.child_text(u"DATE");
        // Only Tally's YYYYMMDD is rewritten; "5-4-2024" has eight characters too.
        const bool tally_date =
            date.size() == 8 &&
            std::all_of(date.begin(), date.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        row.date =
            utf8(tally_date ? date.mid(6, 2) + u'-' + date.mid(4, 2) + u'-' + date.left(4) : date);
        row.party = "Unknown";
        for (const auto tag : {u"PARTYLEDGERNAME", u"PARTYNAME", u"LEDGERNAME"}) {
            const QString party = voucher.child_text(tag).trimmed();
            if (!party.isEmpty()) {
                row.party = utf8(party);
                break;
            }
        }
        QString number = voucher.child_text(u"VOUCHERNUMBER");
        if (number.isEmpty())
            number = voucher.child_text(u"REFERENCE");
        row.vch_no = utf8(number.trimmed());
        const QString type = voucher.child_text(u"VOUCHERTYPENAME");
        row.vch_type = type.isEmpty() ? vch_type : utf8(type);
        row.narration = utf8(voucher.child_text(u"NARRATION"));
        row.reference = utf8(voucher.child_text(u"REFERENCE"));
        QString remote_id = voucher.attribute(u"REMOTEID");
        if (remote_id.isEmpty())
            remote_id = voucher.child_text(u"REMOTEID").trimmed();
        row.remote_id = utf8(remote_id);

        QString amount = voucher.child_text(u"AMOUNT");
        if (amount.trimmed().isEmpty() || amount == u"0") {
            amount = QStringLiteral("0");
            for (const auto& entry_child : voucher.children)
                if (!walk(*entry_child, [&](const Node& entry) {
                        if (entry.tag != u"ALLLEDGERENTRIES.LIST")
                            return true;
                        const Node* party_flag = entry.child(u"ISPARTYLEDGER");
                        if (party_flag && party_flag->text != u"Yes")
                            return true;
                        QString text = entry.child_text(u"AMOUNT");
                        if (text.isEmpty())
                            text = QStringLiteral("0");
                        amount = text;
                        return text == u"0";
                    }))
                    break;
        }
        amount.remove(u',');
        const auto value = number_text(amount);
        row.amount = with_thousands(value ? paise_from_double(std::fabs(*value)) : 0);

        const bool named = !row.party.empty() && row.party != "Unknown";
        if ((named && row.amount != "0.00") || !row.vch_no.empty())
            rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<BankLedgerRow> read_bank_ledgers(const QString& reply) {
    const auto root = parse_data_reply(reply);
    throw_if_error_reply(*root, u"LEDGER");
    std::vector<BankLedgerRow> rows;
    for (const Node* node : find_all(*root, u"LEDGER")) {
        const QString name = element_name(*node);
        if (name.trimmed().isEmpty())
            continue;
        BankLedgerRow row;
        row.name = utf8(name);
        row.parent = utf8(node->child_text(u"PARENT"));
        const QString closing = node->child_text(u"CLOSINGBALANCE");
        row.closing = closing.isEmpty() ? "0" : utf8(closing);
        row.bank_details = utf8(node->child_text(u"BANKDETAILS"));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<BankLedgerLine> read_ledger_vouchers(const QString& reply) {
    QString text = cleaned(reply);
    throw_if_empty(text);
    // A report of several top-level elements parses once wrapped.
    const bool enveloped = text.startsWith(u"<ENVELOPE") && text.size() > 9 &&
                           (text.at(9) == u'>' || text.at(9).isSpace());
    if (!enveloped)
        text = QStringLiteral("<ENVELOPE>") + text + QStringLiteral("</ENVELOPE>");
    const auto root = parse_tree(text);
    throw_if_error_reply(*root, u"DSPVCHDATE");
    std::vector<BankLedgerLine> lines;
    std::optional<BankLedgerLine> current;
    const auto finish = [&] {
        if (current && !current->particulars.empty())
            lines.push_back(std::move(*current));
        current.reset();
    };
    for (const auto& child : root->children) {
        const QString tag = child->tag.toUpper();
        const std::string value = utf8(child->text.trimmed());
        if (tag == u"DSPVCHDATE") {
            finish();
            current = BankLedgerLine{value, {}, {}, {}, {}};
        } else if (!current) {
            continue;
        } else if (tag == u"DSPVCHLEDACCOUNT") {
            current->particulars = value;
        } else if (tag == u"DSPVCHTYPE") {
            current->vch_type = value;
        } else if (tag == u"DSPVCHDRAMT") {
            current->debit = value;
        } else if (tag == u"DSPVCHCRAMT") {
            current->credit = value;
        }
    }
    finish();
    return lines;
}

LedgerDetails read_ledger_details(const QString& reply, const std::string& ledger_name) {
    const auto root = parse_data_reply(reply);
    throw_if_error_reply(*root, u"LEDGER");
    const Node* data = find_first(*root, u"DATA");
    std::vector<const Node*> candidates;
    if (data) {
        for (const auto& child : data->children)
            for (const Node* ledger : find_all(*child, u"LEDGER"))
                candidates.push_back(ledger);
    } else {
        candidates = find_all(*root, u"LEDGER");
    }
    const QString wanted = QString::fromStdString(ledger_name);
    LedgerDetails details;
    for (const Node* ledger : candidates) {
        if (ledger->attribute(u"NAME").compare(wanted, Qt::CaseInsensitive) != 0 &&
            ledger->attribute(u"REQNAME").compare(wanted, Qt::CaseInsensitive) != 0)
            continue;
        for (const auto& child : ledger->children) {
            const QString tag = child->tag.trimmed().toUpper();
            const std::string value = utf8(child->text.trimmed());
            if (tag == u"PARENT")
                details.parent = value;
            else if (tag == u"CLOSINGBALANCE" || tag == u"CLOSING BALANCE")
                details.closing_balance = value;
            else if (tag == u"PARTYGSTIN")
                details.party_gstin = value;
        }
        break;
    }
    return details;
}

ImportResult read_import_result(const QString& reply) {
    const auto root = parse_reply(reply);
    ImportResult result;
    result.created = read_count(*root, u"CREATED");
    result.altered = read_count(*root, u"ALTERED");
    result.errors = read_count(*root, u"ERRORS");
    result.exceptions = read_count(*root, u"EXCEPTIONS");
    for (const Node* node : find_all(*root, u"LINEERROR")) {
        const QString text = node->text.trimmed();
        if (!text.isEmpty())
            result.line_errors.push_back(utf8(text));
    }
    if (const Node* status = find_first(*root, u"STATUS"))
        result.status = utf8(status->text.trimmed());
    if (const Node* errors = find_first(*root, u"ERRORS"))
        result.errors_text = utf8(errors->text.trimmed());
    result.status_zero = status_zero(*root);
    return result;
}

std::string line_error_words(std::string_view text) {
    // A quotation mark opens a name where it starts a word and closes it where it ends one;
    // an apostrophe inside a word ("D'Souza", "Men's") does neither.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto word_end = [&](char c) {
        return space(c) || c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' ||
               c == ')';
    };
    std::string words;
    std::size_t opened = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            const char before = i == 0 ? ' ' : text[i - 1];
            const char after = i + 1 < text.size() ? text[i + 1] : ' ';
            if (opened == std::string_view::npos && (space(before) || before == '(') &&
                !space(after)) {
                opened = i;
                continue;
            }
            if (opened != std::string_view::npos && !space(before) && word_end(after)) {
                opened = std::string_view::npos;
                words += ' ';
                continue;
            }
        }
        if (opened == std::string_view::npos)
            words += c;
    }
    // A name never closed was no name: its words count.
    if (opened != std::string_view::npos)
        words.append(text.substr(opened + 1));
    return words;
}

LineErrorKind classify_line_error(std::string_view text) {
    // What the line is about, without the name it quotes: a ledger named "Voucher Traders"
    // that exists is a master, not the voucher.
    const std::string words = line_error_words(text);
    if (!contains_ci(words, "already exist"))
        return LineErrorKind::Other;
    if (contains_ci(words, "voucher") || contains_ci(words, "remoteid"))
        return LineErrorKind::VoucherExists;
    return LineErrorKind::MasterExists;
}

LedgerCreateVerdict judge_ledger_create(const ImportResult& result) {
    LedgerCreateVerdict verdict;
    if (result.errors == 0 && (result.created > 0 || result.altered > 0) && !result.status_zero) {
        verdict.success = true;
        return verdict;
    }
    for (const std::string& line : result.line_errors)
        if (classify_line_error(line) != LineErrorKind::Other) {
            verdict.success = true;
            verdict.already_exists = true;
            return verdict;
        }
    std::vector<std::string> lines = result.line_errors;
    if (result.exceptions > 0 && lines.empty())
        lines.push_back("Tally returned " + std::to_string(result.exceptions) +
                        " business-logic exception(s).");
    if (lines.empty())
        verdict.message =
            result.status_zero ? std::string(kStatusZero) : "Tally rejected the ledger create";
    else
        verdict.message = join(lines, " | ");
    return verdict;
}

InvoicePushResult judge_invoice_push(const ImportResult& result) {
    if (result.status_zero && result.line_errors.empty())
        return {false, kStatusZero, false};
    long long masters = 0;
    bool voucher_exists = false;
    bool other = false;
    for (const std::string& line : result.line_errors) {
        switch (classify_line_error(line)) {
        case LineErrorKind::MasterExists:
            ++masters;
            break;
        case LineErrorKind::VoucherExists:
            voucher_exists = true;
            break;
        case LineErrorKind::Other:
            other = true;
            break;
        }
    }
    if (voucher_exists && !other)
        return {true, "Voucher already present in Tally", true};
    const bool changed = result.created > 0 || result.altered > 0;
    if (result.exceptions == 0 && !other) {
        if (masters == 0 && result.errors == 0 && (changed || result.status == "1"))
            return {true, "Successfully pushed to Tally", false};
        // The masters of a known vendor exist already; the voucher itself went in.
        if (masters > 0 && changed && result.errors <= masters)
            return {true, "Successfully pushed to Tally", false};
    }
    std::vector<std::string> lines = result.line_errors;
    if (result.exceptions > 0 && lines.empty())
        lines.push_back("Tally encountered " + std::to_string(result.exceptions) +
                        " business logic exception(s).");
    std::string message = join(lines, " | ");
    if (message.empty()) {
        const std::string errors = result.errors_text.value_or("");
        message = errors.empty() || errors == "0" ? "Unknown Tally error" : errors;
    }
    return {false, message, false};
}

BankVoucherOutcome interpret_bank_voucher_reply(const QString& reply) {
    if (reply.isEmpty())
        return {VoucherOutcome::Error, "empty response from Tally"};
    long long created = 0;
    long long errors = 0;
    long long exceptions = 0;
    bool refused = false;
    std::string line_error;
    try {
        const auto root = parse_reply(reply);
        created = read_count(*root, u"CREATED");
        errors = read_count(*root, u"ERRORS");
        exceptions = read_count(*root, u"EXCEPTIONS");
        if (const Node* node = find_first(*root, u"LINEERROR"))
            line_error = utf8(node->text.trimmed());
        refused = status_zero(*root);
    } catch (const Error&) {
        const QString upper = reply.toUpper();
        if (upper.contains(u"ALREADY EXISTS") || upper.contains(u"ALREADY USED"))
            return {VoucherOutcome::Duplicate, "Voucher already present in Tally"};
        // With its REMOTEID the voucher is refused if it went in, so sending it again is
        // safe; marking an unknown outcome done would lose it for good.
        const std::string head = utf8(reply.left(200));
        if (upper.contains(u"ERROR") || upper.contains(u"EXCEPTION"))
            return {VoucherOutcome::Error, head};
        return {VoucherOutcome::Error, "Unreadable reply from Tally: " + head};
    }
    if (!line_error.empty()) {
        const QString upper = QString::fromStdString(line_error_words(line_error)).toUpper();
        if (upper.contains(u"ALREADY EXIST") || upper.contains(u"ALREADY USED"))
            return {VoucherOutcome::Duplicate, line_error};
        return {VoucherOutcome::Error, line_error};
    }
    if (errors > 0 || exceptions > 0)
        return {VoucherOutcome::Error, "Tally reported errors=" + std::to_string(errors) +
                                           " exceptions=" + std::to_string(exceptions)};
    if (refused)
        return {VoucherOutcome::Error, std::string(kStatusZero)};
    if (created > 0)
        return {VoucherOutcome::Ok, std::nullopt};
    return {VoucherOutcome::Error, "Tally accepted the request but created 0 vouchers"};
}

} // namespace scrivara
