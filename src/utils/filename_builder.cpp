/*
 * Builds file base names out of a document type and JSON field values. build_filename first fills
 * the type's template through _build_from_template and falls back to _build_default_format; either
 * result is cut by _enforce_max_length. Field values take one route in both cases: usable_text
 * turns the JSON into text or drops it, then sanitize_field reduces it to a small ASCII set. The
 * instance methods on that route share the settings loaded by the first call that needs them.
 * handle_duplicate stands apart: it takes a finished base name, reads no settings and probes the
 * folder for a free variant.
 */
#include "utils/filename_builder.h"

#include "utils/errors.h"
#include "utils/supported_extensions.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <limits>

Q_LOGGING_CATEGORY(lcFilenameBuilder, "scrivara.utils.filename_builder")

namespace scrivara {

namespace {

// Bounds each of the two counter loops in handle_duplicate, so at most 999 + 1 + 999 = 1999 names
// are probed before it throws.
constexpr int clash_counter_limit = 999;

// A text inside an object or list, quoted the way repr() quotes it.
void append_quoted(QString& out, const std::string& utf8) {
    const QString s = QString::fromStdString(utf8);
    // Double quotes are chosen only when the text holds a single quote and no double one: it's
    // becomes "it's". With both kinds present the single quote is used and the inner ones are
    // escaped below.
    const QChar quote = s.contains(QLatin1Char('\'')) && !s.contains(QLatin1Char('"'))
                            ? QLatin1Char('"')
                            : QLatin1Char('\'');
    out += quote;
    for (const QChar c : s) {
        // Only the chosen quote and the backslash need escaping; a quote of the other kind goes
        // out bare.
        if (c == quote || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c == QLatin1Char('\n')) {
            out += QStringLiteral("\\n");
        } else if (c == QLatin1Char('\r')) {
            out += QStringLiteral("\\r");
        } else if (c == QLatin1Char('\t')) {
            out += QStringLiteral("\\t");
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            // Other control characters become two hex digits padded with a zero, so 0x07 is
            // written as \x07.
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += quote;
}

// The nested flag matters only for strings: one at the top level is appended raw, one inside a
// list or object is quoted. Recursive calls pass true, so the list of "a", null and true reads
// ['a', None, True]. Text is appended to out, never cleared first.
void append_text_form(QString& out, const Json& value, bool nested) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += QStringLiteral("None");
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
        return;
    case Json::value_t::number_integer:
        out += QString::number(value.get<std::int64_t>());
        return;
    // Kept apart from the signed case so that values above the int64 maximum print correctly
    // instead of turning negative.
    case Json::value_t::number_unsigned:
        out += QString::number(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        out += QString::fromStdString(float_repr(value.get<double>()));
        return;
    case Json::value_t::string:
        if (nested)
            append_quoted(out, value.get_ref<const std::string&>());
        else
            out += QString::fromStdString(value.get_ref<const std::string&>());
        return;
    case Json::value_t::binary:
        out += QString::fromStdString(to_json_text(value));
        return;
    case Json::value_t::array: {
        out += QLatin1Char('[');
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out += QStringLiteral(", ");
            first = false;
            append_text_form(out, item, true);
        }
        out += QLatin1Char(']');
        return;
    }
    case Json::value_t::object: {
        out += QLatin1Char('{');
        bool first = true;
        // Json is an ordered type, so the keys come out in the order the object holds them, not
        // sorted.
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += QStringLiteral(", ");
            first = false;
            append_quoted(out, key);
            out += QStringLiteral(": ");
            append_text_form(out, item, true);
        }
        out += QLatin1Char('}');
        return;
    }
    }
}

// Null values and values whose text is blank contribute nothing to a name.
std::optional<QString> usable_text(const Json& value) {
    // Has to come before value_text, which would turn null into the word None and put that into a
    // file name. False and 0 are not null and do count, as "False" and "0".
    if (value.is_null())
        return std::nullopt;
    QString text = FilenameBuilder::value_text(value);
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

// Cut to a number of code points, never inside a surrogate pair.
QString left_code_points(const QString& s, qsizetype count) {
    // Counts UTF-16 units while stepping by code points: for "a", an emoji and "b" with count 2,
    // units goes 1, then 3, and the emoji stays whole. A high surrogate at the very end counts as
    // one unit, which keeps the index in range.
    qsizetype units = 0;
    for (qsizetype taken = 0; taken < count && units < s.size(); ++taken)
        units += (s[units].isHighSurrogate() && units + 1 < s.size()) ? 2 : 1;
    return s.left(units);
}

// The name as splitext() would leave it: leading dots do not start a suffix.
QString stem_of(const QString& filename) {
    const QString name = QFileInfo(filename).fileName();
    const qsizetype dot = extension_start(name);
    return dot < 0 ? name : name.left(dot);
}

// The template's own text is not sanitised; a filled template that could leave the
// folder or that Windows or macOS refuse is not used.
bool safe_as_file_name(const QString& name) {
    // Both are made of permitted characters, so the loop below would let them through, yet they
    // name the folder itself and its parent.
    if (name == QStringLiteral(".") || name == QStringLiteral(".."))
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F)
            return false;
        if (QStringView(u"/\\<>:\"|?*").contains(c))
            return false;
    }
    return true;
}

} // namespace

// Nothing is read here; a null manager is refused at once, rather than when the first name is
// built. An empty clock is accepted, and handle_duplicate then asks the system.
FilenameBuilder::FilenameBuilder(const ConfigManager* config_manager, Clock clock)
    : config_manager_(config_manager), clock_(std::move(clock)) {
    if (!config_manager_)
        throw InvalidArgument("The file-name builder needs a configuration manager");
}

// Loads on the first call and returns the same object afterwards. The reference stays usable
// without the lock because the object is const once stored and never replaced. If reading throws,
// settings_ is still empty, so the next call tries again.
const FilenameBuilder::Settings& FilenameBuilder::settings() const {
    // Workers of one batch may build their first names at the same moment.
    std::lock_guard lock(settings_mutex_);
    if (settings_)
        return *settings_;

    // Filled aside and stored only when complete, so no caller can get half-loaded settings.
    auto loaded = std::make_unique<Settings>();
    loaded->config = config_manager_->read();
    const AppConfig& config = loaded->config;
    loaded->use_templates = config_bool(config, {"naming", "use_templates"}, true);
    loaded->max_filename_length = config_max_filename_length(config);
    const AppConfig* table = config_find(config, {"naming", "templates"});
    if (table && !table->is_table()) {
        // A hand-edited value costs the templates, not every file's name.
        qCWarning(lcFilenameBuilder).noquote() << "Ignoring naming.templates, which is not a table";
        // A null table skips the loop and leaves the template list empty, so every type gets the
        // default format.
        table = nullptr;
    }
    if (table) {
        for (const auto& [type, entry] : table->as_table()) {
            if (!entry.is_table()) {
                qCWarning(lcFilenameBuilder).noquote()
                    << "Ignoring naming template" << QString::fromStdString(type)
                    << "that is not a table";
                continue;
            }
            TemplateEntry parsed;
            parsed.format = QString::fromStdString(
                config_string(config, {"naming", "templates", type, "format"}, ""));
            parsed.enabled = config_bool(config, {"naming", "templates", type, "enabled"}, true);
            loaded->templates.emplace_back(type, std::move(parsed));
        }
    }
    settings_ = std::move(loaded);
    return *settings_;
}

const AppConfig& FilenameBuilder::_get_config() const {
    return settings().config;
}

const FilenameBuilder::TemplateTable& FilenameBuilder::_load_templates() const {
    return settings().templates;
}

// The type must match the table key exactly, case included. A disabled entry gives the same answer
// as a missing one, and the caller goes on to the default format.
std::optional<QString> FilenameBuilder::_get_template_for_type(const QString& document_type) const {
    const std::string key = document_type.toStdString();
    for (const auto& [type, entry] : _load_templates()) {
        if (type == key)
            return entry.enabled ? std::optional<QString>(entry.format) : std::nullopt;
    }
    return std::nullopt;
}

QString FilenameBuilder::build_filename(const QString& document_type, const Json& extracted_fields,
                                        const QString& original_filename,
                                        const QString& /*file_extension*/) const {
    // Three things lead to the default format: templates switched off, no enabled entry for the
    // type, or a template that could not be filled into a usable name.
    if (settings().use_templates) {
        if (const auto template_text = _get_template_for_type(document_type)) {
            if (const auto filled =
                    _build_from_template(*template_text, document_type, extracted_fields))
                return _enforce_max_length(*filled);
        }
    }
    return _build_default_format(document_type, extracted_fields, original_filename);
}

std::optional<QString> FilenameBuilder::_build_from_template(const QString& template_text,
                                                             const QString& document_type,
                                                             const Json& extracted_fields) {
    if (template_text.isEmpty())
        return std::nullopt;

    // The document type is entered first, so a usable field called document_type, which maps to
    // the same {DocumentType}, replaces it in the loop below.
    std::vector<std::pair<QString, QString>> replacements{
        {QStringLiteral("{DocumentType}"), sanitize_field(document_type)}};
    if (extracted_fields.is_object()) {
        for (const auto& [name, value] : extracted_fields.items()) {
            const auto text = usable_text(value);
            if (!text)
                continue;
            const QString safe = sanitize_field(*text);
            if (safe.isEmpty())
                continue;
            const QString placeholder = field_name_to_placeholder(name);
            const auto same = std::find_if(replacements.begin(), replacements.end(),
                                           [&](const auto& r) { return r.first == placeholder; });
            if (same != replacements.end())
                same->second = safe; // a later field of the same placeholder wins
            else
                replacements.emplace_back(placeholder, safe);
        }
    }

    QString result = template_text;
    // Sanitised values cannot contain braces, so an inserted value never forms a placeholder that
    // a later round would replace.
    for (const auto& [placeholder, value] : replacements)
        result.replace(placeholder, value);

    // Remaining braces mean an unfilled placeholder: {Vendor}_{Date} with only a vendor Acme gives
    // Acme_{Date}, which is rejected so that the default format is used. The test needs both
    // braces; one kind alone passes.
    if (result.isEmpty() ||
        (result.contains(QLatin1Char('{')) && result.contains(QLatin1Char('}'))))
        return std::nullopt;
    if (!safe_as_file_name(result)) {
        qCWarning(lcFilenameBuilder).noquote()
            << "Naming template" << template_text
            << "gives a name with a path separator or a forbidden character; using the default";
        return std::nullopt;
    }
    return result;
}

QString FilenameBuilder::_build_default_format(const QString& document_type,
                                               const Json& extracted_fields,
                                               const QString& original_filename) const {
    QStringList parts{sanitize_field(document_type)};
    if (extracted_fields.is_object()) {
        for (const auto& [name, value] : extracted_fields.items()) {
            // The type is already in the list, so this stops after three field values. Null, blank
            // and fully stripped values are not added and use up none of the three places.
            if (parts.size() > 3)
                break;
            if (const auto text = usable_text(value)) {
                const QString safe = sanitize_field(*text);
                if (!safe.isEmpty())
                    parts << safe;
            }
        }
    }
    // Only the type is present, so no field was usable; the original file's stem then helps to
    // tell documents of one type apart.
    if (parts.size() == 1)
        parts << sanitize_field(stem_of(original_filename));
    return _enforce_max_length(parts.join(QLatin1Char('_')));
}

QString FilenameBuilder::_enforce_max_length(const QString& filename) const {
    // Ten characters stay free for the extension and a clash counter.
    const std::int64_t limit = std::max<std::int64_t>(settings().max_filename_length - 10, 1);
    // A configured 255 leaves 245 code points, and a setting of 10 or less still leaves one. The
    // upper clamp keeps the cast valid where qsizetype is narrower than 64 bits.
    return left_code_points(filename, static_cast<qsizetype>(std::min<std::int64_t>(
                                          limit, std::numeric_limits<qsizetype>::max())));
}

QString FilenameBuilder::sanitize_field(const QString& value, int max_length) {
    if (value.isEmpty())
        return {};
    QString kept;
    kept.reserve(value.size());
    for (QChar c : value.trimmed()) {
        // Separators turn into a dash so that the parts around them stay apart, while other
        // disallowed characters simply vanish: "Inv: 12/34" becomes "Inv-_12-34". A tab inside the
        // text is dropped too, without leaving an underscore.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
            c == QLatin1Char('|'))
            c = QLatin1Char('-');
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                             (u >= u'0' && u <= u'9') || u == u' ' || u == u'-' || u == u'_';
        if (allowed)
            kept += c;
    }
    const QString joined = kept.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char('_'));
    // The cut comes after the spaces are collapsed, so the limit applies to the final text.
    // QString::left returns the whole string for a negative count, hence the clamp to 0.
    return joined.left(std::max(max_length, 0));
}

QString FilenameBuilder::sanitize_field(const std::string& value, int max_length) {
    return sanitize_field(QString::fromStdString(value), max_length);
}

QString FilenameBuilder::sanitize_field(const char* value, int max_length) {
    return sanitize_field(QString::fromUtf8(value ? value : ""), max_length);
}

QString FilenameBuilder::sanitize_field(const Json& value, int max_length) {
    // Without this test a JSON null would come back from value_text as None and be sanitised into
    // a real word.
    if (value.is_null())
        return {};
    return sanitize_field(value_text(value), max_length);
}

// Each piece gets a capital first letter and the rest in lower case, so "vendor-GST no" gives
// {VendorGstNo}, but "invoiceNumber" gives {Invoicenumber} as it has no separator. Different names
// can meet in one placeholder: due_date and "Due Date" both give {DueDate}.
QString FilenameBuilder::field_name_to_placeholder(const QString& field_name) {
    QString result = QStringLiteral("{");
    const auto add_piece = [&](const QString& piece) {
        if (piece.isEmpty())
            return;
        // A first character outside the basic plane takes two units; they are kept together so
        // that toUpper sees the whole character.
        const qsizetype first = piece[0].isHighSurrogate() && piece.size() > 1 ? 2 : 1;
        result += piece.left(first).toUpper() + piece.mid(first).toLower();
    };
    QString piece;
    for (const QChar c : field_name) {
        if (c.isSpace() || c == QLatin1Char('-') || c == QLatin1Char('_')) {
            add_piece(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The loop adds a piece only on reaching a separator, so the last one is still pending here.
    add_piece(piece);
    return result + QLatin1Char('}');
}

QString FilenameBuilder::field_name_to_placeholder(const std::string& field_name) {
    return field_name_to_placeholder(QString::fromStdString(field_name));
}

QString FilenameBuilder::value_text(const Json& value) {
    QString out;
    append_text_form(out, value, false);
    return out;
}

QString FilenameBuilder::handle_duplicate(const QString& base_filename,
                                          const QString& file_extension,
                                          const QString& output_dir) const {
    const QDir dir(output_dir);
    // A dangling link still holds its name.
    const auto taken = [&](const QString& base) {
        const QFileInfo info(dir.filePath(base + file_extension));
        return info.exists() || info.isSymLink();
    };
    // The bare base name is never tested or returned; the search starts at _1 and takes the lowest
    // free number.
    for (int counter = 1; counter <= clash_counter_limit; ++counter) {
        QString candidate = base_filename + QLatin1Char('_') + QString::number(counter);
        if (!taken(candidate))
            return candidate;
    }
    // The time is taken once, so every candidate below shares one stamp. Calling an empty
    // std::function would throw, hence the test.
    const QDateTime now = clock_ ? clock_() : QDateTime::currentDateTime();
    QString stamped =
        base_filename + QLatin1Char('_') + now.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    if (!taken(stamped))
        return stamped;
    for (int counter = 1; counter <= clash_counter_limit; ++counter) {
        QString candidate = stamped + QLatin1Char('_') + QString::number(counter);
        if (!taken(candidate))
            return candidate;
    }
    throw Error("No free file name for " + (base_filename + file_extension).toStdString() + " in " +
                output_dir.toStdString());
}

} // namespace scrivara
