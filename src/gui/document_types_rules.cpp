/*
 * Checks a parsed catalogue before the editor reads it, orders type names and builds the preview
 * of a naming template. check_catalog walks the tree through check_entry and expect, which throw
 * at the first value of the wrong type, so a normal return means that the keys checked here are
 * absent or well typed. Both name comparisons share fold_key, and template_preview builds its
 * placeholders with camel_case_field.
 */
#include "gui/document_types_rules.h"

#include "utils/errors.h"

#include <algorithm>

namespace scrivara {
namespace {

using Table = TomlDocument::table_type;

constexpr int kPreviewLength = 200;

// Null means that the key is absent or that the value is no table, so callers need no check of
// their own. The pointer refers into the given table and must not outlive it.
const TomlDocument* member(const TomlDocument& table, const char* key) {
    if (!table.is_table())
        return nullptr;
    const Table& t = table.as_table();
    const auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

[[noreturn]] void wrong_type(const std::string& where, const char* kind) {
    throw Error(where + " must be " + kind);
}

// An absent key passes. A present one must match the type exactly: the integer 1 or the text
// "true" is refused for enabled.
void expect(const TomlDocument& table, const char* key, toml::value_t type, const char* kind,
            const std::string& where) {
    const TomlDocument* value = member(table, key);
    if (value && value->type() != type)
        wrong_type(where + "." + key, kind);
}

// Keys not named here pass without a check, so a key the editor starts to read needs its own line
// here.
void check_entry(const TomlDocument& entry, const std::string& where) {
    if (!entry.is_table())
        wrong_type(where, "a table");
    expect(entry, "name", toml::value_t::string, "a text", where);
    expect(entry, "description", toml::value_t::string, "a text", where);
    expect(entry, "enabled", toml::value_t::boolean, "true or false", where);
    if (const TomlDocument* fields = member(entry, "fields")) {
        if (!fields->is_array())
            wrong_type(where + ".fields", "a list of tables");
        std::size_t index = 0;
        for (const TomlDocument& field : fields->as_array()) {
            // Indexes count from 0: a bad third field of the first entry is reported under
            // document_types[0].fields[2].
            const std::string field_where = where + ".fields[" + std::to_string(index++) + "]";
            if (!field.is_table())
                wrong_type(field_where, "a table");
            expect(field, "name", toml::value_t::string, "a text", field_where);
            expect(field, "description", toml::value_t::string, "a text", field_where);
            expect(field, "required", toml::value_t::boolean, "true or false", field_where);
            expect(field, "example", toml::value_t::string, "a text", field_where);
        }
    }
    if (const TomlDocument* naming = member(entry, "naming")) {
        if (!naming->is_table())
            wrong_type(where + ".naming", "a table");
        expect(*naming, "template", toml::value_t::string, "a text", where + ".naming");
        expect(*naming, "enabled", toml::value_t::boolean, "true or false", where + ".naming");
    }
}

std::vector<uint> fold_key(const QString& name) {
    // Upper case first, so that the full mappings apply (ß and ligatures expand) as in
    // full case folding; code points, so that characters beyond the BMP sort by value.
    const QList<uint> points = name.toUpper().toCaseFolded().toUcs4();
    return {points.begin(), points.end()};
}

// Python counts the control characters 0x1C to 0x1F as white space but QChar::isSpace does not, so
// they are added here.
bool is_python_space(char32_t c) {
    return QChar::isSpace(c) || (c >= 0x1C && c <= 0x1F);
}

} // namespace

CatalogForm check_catalog(const TomlDocument& catalog) {
    const TomlDocument* types = member(catalog, "document_types");
    if (!types)
        return CatalogForm::Array;
    if (types->is_array()) {
        std::size_t index = 0;
        for (const TomlDocument& entry : types->as_array())
            check_entry(entry, "document_types[" + std::to_string(index++) + "]");
        return CatalogForm::Array;
    }
    if (types->is_table()) {
        for (const auto& [name, entry] : types->as_table())
            check_entry(entry, "document_types." + name);
        return CatalogForm::Table;
    }
    wrong_type("document_types", "a list of tables");
}

// Each name is folded once, before the sort, not in every comparison. The comparator receives
// positions in names: beta, Alpha, alpha gives 1, 2, 0.
std::vector<int> sorted_positions(const std::vector<QString>& names) {
    std::vector<std::vector<uint>> keys;
    keys.reserve(names.size());
    for (const QString& name : names)
        keys.push_back(fold_key(name));
    std::vector<int> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&keys](int a, int b) { return keys[a] < keys[b]; });
    return order;
}

QString camel_case_field(const QString& name) {
    QString out;
    const QList<uint> points = name.toUcs4();
    bool word_start = true;
    for (const uint cp : points) {
        const auto c = static_cast<char32_t>(cp);
        // White space only sets the flag and adds nothing, so runs and outer spaces vanish: "
        // total  due" gives "TotalDue".
        if (is_python_space(c)) {
            word_start = true;
            continue;
        }
        const QString ch = QString::fromUcs4(&c, 1);
        out += word_start ? ch.toUpper() : ch.toLower();
        word_start = false;
    }
    return out;
}

QString template_preview(const QString& naming_template,
                         const QList<QPair<QString, QString>>& fields) {
    if (naming_template.isEmpty())
        return QStringLiteral("Preview: (no template)");
    QString text = naming_template;
    // Fields are replaced one after another in the whole text, so an example that holds a later
    // field's placeholder is expanded too.
    for (const auto& [name, example] : fields) {
        const QString placeholder = QLatin1Char('{') + camel_case_field(name) + QLatin1Char('}');
        text.replace(placeholder, example.isEmpty() ? QStringLiteral("Value") : example);
    }
    static const QString removed = QStringLiteral("<>:\"/\\|?*");
    QString cleaned;
    cleaned.reserve(text.size());
    // Cleaning comes after the replacement so that it covers the examples as well: "A/B 12"
    // becomes "AB_12".
    for (const QChar c : std::as_const(text)) {
        if (removed.contains(c))
            continue;
        cleaned += c == QLatin1Char(' ') ? QLatin1Char('_') : c;
    }
    // The first 200 characters, counted in code points.
    qsizetype end = 0;
    // A surrogate pair counts once but moves end by two: after 199 letters, a character beyond the
    // BMP takes end from 199 to 201 and stays whole.
    for (int count = 0; end < cleaned.size() && count < kPreviewLength; ++count)
        end += cleaned.at(end).isHighSurrogate() && end + 1 < cleaned.size() &&
                       cleaned.at(end + 1).isLowSurrogate()
                   ? 2
                   : 1;
    return QStringLiteral("Preview: ") + cleaned.left(end) + QStringLiteral(".pdf");
}

bool catalog_name_less(const QString& a, const QString& b) {
    return fold_key(a) < fold_key(b);
}

} // namespace scrivara
