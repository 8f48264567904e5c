/*
 * Turns stored document records and JSON values into display texts, without touching a widget or
 * keeping state. Helpers in the unnamed namespace read a field or format a number, and the public
 * functions assemble the results. Missing or unsuitable values give an empty text or a left-out
 * part. Rich text gets its stored content HTML-escaped first.
 */
#include "gui/history_text.h"

#include "utils/json_text.h"

#include <QStringList>

#include <charconv>
#include <cmath>

namespace scrivara {
namespace {

const QString kJoin = QStringLiteral("  \u00B7  ");

QString field_text_of(const DocumentRecord& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(to_json_text(*it));
}

// A number stored as a string is not converted; it counts as unknown, like a missing key.
std::optional<double> number_at(const DocumentRecord& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

// null, false, 0, "", [] and {} count as empty.
bool is_truthy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return !value.empty();
    default:
        return true;
    }
}

QString value_text(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(to_json_text(value));
}

// One decimal, correctly rounded (2.25 gives 2.2) and with a point whatever the locale.
QString one_decimal(double value) {
    if (!std::isfinite(value))
        return QString::number(value);
    // Fixed notation needs at most 312 characters for the largest double: a sign, 309 digits, the
    // point and one decimal.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    if (ec != std::errc())
        return QString::number(value, 'f', 1);
    return QString::fromLatin1(buf, end - buf);
}

} // namespace

namespace history_text {

QString field_text(const DocumentRecord& record, const char* key) {
    return field_text_of(record, key);
}

QString confidence(const Json& value) {
    if (!value.is_number())
        return {};
    // The finite test below is on the product, since a huge finite value can overflow here. With
    // 0.875 the product is 87.5 and the text says 88%; with 0.125 it is 12.5 and the text says
    // 12%.
    const double percent = value.get<double>() * 100.0;
    if (!std::isfinite(percent))
        return {};
    // nearbyint follows the default rounding mode: halves go to the even neighbour.
    return QStringLiteral("Confidence: %1%").arg(QString::number(std::nearbyint(percent), 'f', 0));
}

QString meta_line(const DocumentRecord& record) {
    QStringList parts;
    const QString provider = field_text_of(record, "processed_by_provider");
    if (!provider.isEmpty())
        parts << QStringLiteral("Provider: ") + provider;
    const QString model = field_text_of(record, "processed_by_model");
    if (!model.isEmpty())
        parts << QStringLiteral("Model: ") + model;
    // Zero is a known value and is shown as 0.0s; a missing or non-numeric field drops the part.
    if (const auto seconds = number_at(record, "processing_time_seconds"))
        parts << QStringLiteral("Time: %1s").arg(one_decimal(*seconds));
    if (const auto bytes = number_at(record, "file_size_bytes"))
        parts << QStringLiteral("Size: %1 KB").arg(one_decimal(*bytes / 1024.0));
    return parts.join(kJoin);
}

FieldsLine fields_line(const Json& stored) {
    if (!stored.is_string())
        return {};
    const std::string& text = stored.get_ref<const std::string&>();
    if (text.empty())
        return {};
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return {QString::fromStdString(text), false};
    QStringList pieces;
    if (parsed.is_object()) {
        for (const auto& [key, value] : parsed.items()) {
            // Both arguments go in with one arg call, so a key that contains %2 is not filled with
            // the value. An object with total 12 and an empty note gives one piece, for total.
            if (is_truthy(value))
                pieces << QStringLiteral("<b>%1</b>: %2")
                              .arg(QString::fromStdString(key).toHtmlEscaped(),
                                   value_text(value).toHtmlEscaped());
        }
    } else if (parsed.is_array()) {
        for (const Json& item : parsed) {
            if (is_truthy(item))
                pieces << value_text(item).toHtmlEscaped();
        }
    } else {
        // A lone JSON number, string, boolean or null holds no fields to list and gives no text.
        return {};
    }
    if (pieces.isEmpty())
        return {{}, true};
    // pre-wrap keeps the double spaces of kJoin and the line breaks inside values, which HTML
    // would otherwise collapse.
    return {QStringLiteral("<div style=\"white-space:pre-wrap\">") + pieces.join(kJoin) +
                QStringLiteral("</div>"),
            true};
}

QString count_label(std::int64_t total, std::int64_t page, std::int64_t rows,
                    std::int64_t page_size) {
    if (total <= 0)
        return QStringLiteral("0 documents");
    if (rows == total)
        return QStringLiteral("%1 document(s)").arg(total);
    // Pages count from 1. Page 3 with 37 rows, a page size of 100 and a total of 237 gives 201 to
    // 237.
    const std::int64_t first = (page - 1) * page_size + 1;
    const std::int64_t last = first + rows - 1;
    return QStringLiteral("%1\u2013%2 of %3 documents").arg(first).arg(last).arg(total);
}

QString wrap_underscores(const QString& name) {
    QString wrapped = name;
    wrapped.replace(QLatin1Char('_'), QStringLiteral("_\u200B"));
    return wrapped;
}

QString tooltip(const QString& text, int width) {
    if (text.isEmpty())
        return {};
    // The text goes in last, so a %1 inside it is not taken for the width's place.
    return QStringLiteral("<div style=\"max-width:%1px; white-space:pre-wrap\">%2</div>")
        .arg(width)
        .arg(text.toHtmlEscaped());
}

} // namespace history_text

} // namespace scrivara
