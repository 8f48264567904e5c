/*
 * Derives stable 16-digit hexadecimal ids for vouchers from the content they came from, so equal
 * content gives an equal id. Each value is first brought to one spelling: text has its white space
 * collapsed and is lower-cased, amounts get two decimals. The parts are then joined in a fixed
 * order and hashed. The last function picks the parts out of an invoice's extracted fields, trying
 * several places for each, and gives no id when the counter-party or the file hash is missing. Any
 * change to the normalising or the order changes the ids of existing data.
 */
#include "api/tally/voucher_id.h"

#include "core/processing_orchestrator.h"
#include "utils/errors.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>

#include <charconv>
#include <string>
#include <system_error>

namespace scrivara {

namespace {

// White space as the common str.split() and str.strip() see it.
bool is_space(QChar c) {
    // QChar::isSpace() does not cover the four control characters 0x1c to 0x1f, so they are added
    // here.
    return c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f);
}

QString strip_space(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    while (end > begin && is_space(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Every run of white space as one space, trimmed.
QString collapse_space(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool pending_space = false;
    for (const QChar c : text) {
        if (is_space(c)) {
            // The space is only noted here and written before the next visible character. Leading
            // runs are dropped because out is still empty, and trailing ones are never written: "
            // Acme \t Ltd " becomes "Acme Ltd".
            pending_space = !out.isEmpty();
            continue;
        }
        if (pending_space)
            out += QLatin1Char(' ');
        pending_space = false;
        out += c;
    }
    return out;
}

// The value's text form: texts as they are, numbers as the common str() writes them.
QString text_form(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return {};
    case Json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    // Kept apart from signed integers so that values above the signed 64-bit range keep their
    // digits.
    case Json::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return QString::fromStdString(float_repr(value.get<double>()));
    default:
        return QString::fromStdString(to_json_text(value));
    }
}

std::optional<double> read_decimal(const QString& raw) {
    // Plain signed decimals and scientific notation; no separators, no inf or nan.
    // Per thread: matching shares no state between threads.
    thread_local const QRegularExpression decimal(
        QStringLiteral("\\A[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
    const QString text = strip_space(raw);
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    std::string ascii = text.toStdString();
    // std::from_chars does not accept a leading plus sign, though the pattern does.
    if (!ascii.empty() && ascii.front() == '+')
        ascii.erase(0, 1);
    double value = 0;
    const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // Catches numbers that match the pattern but do not fit a double, such as "1e999"; the caller
    // then treats them as plain text.
    if (ec != std::errc() || end != ascii.data() + ascii.size())
        return std::nullopt;
    return value;
}

QString two_decimals(double value) {
    // The largest double has 309 digits before the point, so with sign, point and two decimals it
    // fits easily.
    char buffer[400];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (ec != std::errc())
        return QString::fromStdString(float_repr(value));
    return QString::fromLatin1(buffer, end - buffer);
}

QString id_of(const QStringList& parts) {
    // Empty parts keep their place between the bars, so a missing value does not shift the next
    // one. The first 16 hexadecimal digits are 64 bits of the hash.
    const QByteArray digest =
        QCryptographicHash::hash(parts.join(QLatin1Char('|')).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

// Returns a pointer into object, valid only while that object lives unchanged. Anything but a map
// gives nullptr, so lookups can be chained without testing types.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Empty as a condition reads it: absent, null, false, zero, "" or an empty list or map.
bool is_empty_value(const Json* value) {
    if (!value || value->is_null())
        return true;
    if (value->is_boolean())
        return !value->get<bool>();
    if (value->is_number())
        return value->get<double>() == 0.0;
    // Text is empty only without any characters; "0" and " " both count as values.
    if (value->is_string())
        return value->get_ref<const std::string&>().empty();
    return value->empty();
}

bool is_absent_or_empty_text(const Json* value) {
    return !value || value->is_null() ||
           (value->is_string() && value->get_ref<const std::string&>().empty());
}

// True for a numeric zero or false, but not for the text "0".
bool is_zero(const Json* value) {
    return value && (value->is_number() || value->is_boolean()) && is_empty_value(value);
}

} // namespace

QString normalize_id_text(const Json& value) {
    return collapse_space(text_form(value)).toLower();
}

QString normalize_id_amount(const Json& value) {
    // A missing amount gives empty text, which keeps it distinct from a real zero, "0.00".
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
        return {};
    if (value.is_number())
        return two_decimals(value.get<double>());
    // The number 1234.5 and the text " 1234.5 " both become "1234.50". Text with separators, such
    // as "1,234.50", is no plain decimal and falls through to the text form.
    if (value.is_string())
        if (const auto number = read_decimal(text_form(value)))
            return two_decimals(*number);
    return normalize_id_text(value);
}

// Reads numbers the same way as normalize_id_amount() but without rounding; other types and
// unreadable text give no value.
std::optional<double> read_id_decimal(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return read_decimal(text_form(value));
    return std::nullopt;
}

QString normalize_id_date(const Json& value) {
    // Dates are not parsed, so the same day written in two formats gives two different ids.
    return normalize_id_text(value);
}

QString voucher_id_for_transaction(const TransactionIdParts& parts) {
    return id_of({normalize_id_text(parts.source_file_hash), normalize_id_date(parts.booking_date),
                  normalize_id_amount(parts.amount), normalize_id_amount(parts.balance),
                  normalize_id_text(parts.description)});
}

QString voucher_id_for_invoice_push(const InvoiceIdParts& parts) {
    return id_of({normalize_id_text(parts.source_file_hash),
                  normalize_id_text(parts.document_number), normalize_id_amount(parts.grand_total),
                  normalize_id_text(parts.counterparty)});
}

std::optional<QString> voucher_id_from_processing_result(const ProcessingResult* result,
                                                         const QString& source_file_hash) {
    if (!result)
        return std::nullopt;
    static const Json empty_map = Json::object();
    // Both branches are const objects that outlive the call, so this binds a reference without a
    // copy and the pointers taken below stay valid.
    const Json& fields =
        result->extracted_fields.is_object() ? result->extracted_fields : empty_map;

    const Json* entities = member(fields, "entities");
    const Json* primary = entities ? member(*entities, "primary") : nullptr;
    const Json* chosen = primary ? member(*primary, "name") : nullptr;
    // The emptiness test comes before the type test, so an empty list or a zero leads to
    // vendor_name and does not throw.
    if (is_empty_value(chosen))
        chosen = member(fields, "vendor_name");
    if (is_empty_value(chosen))
        return std::nullopt;
    if (!chosen->is_string())
        throw InvalidData("The invoice's counter-party is not text");
    // A name made only of white space passes the tests above and is caught here, giving no id.
    const QString counterparty = strip_space(text_form(*chosen));
    if (counterparty.isEmpty())
        return std::nullopt;

    const Json* identifiers = member(fields, "identifiers");
    // Stays empty text when no candidate has a value; an invoice without a number still gets an
    // id.
    Json document_number = "";
    for (const Json* candidate :
         {identifiers ? member(*identifiers, "document_number") : nullptr,
          member(fields, "document_number"), member(fields, "invoice_number")}) {
        if (!is_empty_value(candidate)) {
            document_number = *candidate;
            break;
        }
    }

    const Json* totals = member(fields, "totals");
    // Starts as null, which normalises to empty text, so a missing total does not prevent an id
    // either.
    Json grand_total;
    for (const Json* candidate : {totals ? member(*totals, "grand_total") : nullptr,
                                  member(fields, "grand_total"), member(fields, "total_amount")}) {
        // A numeric zero in one place lets the next be tried: with totals.grand_total 0 and
        // total_amount 118, 118 is used.
        if (!is_absent_or_empty_text(candidate) && !is_zero(candidate)) {
            grand_total = *candidate;
            break;
        }
    }

    // Checked last, so a counter-party that is not text throws even when the file hash is empty.
    if (source_file_hash.isEmpty())
        return std::nullopt;
    return voucher_id_for_invoice_push(
        {source_file_hash.toStdString(), document_number, grand_total, counterparty.toStdString()});
}

} // namespace scrivara
