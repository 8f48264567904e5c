/*
 * Turns the document-type catalogue from TOML into the plain text a provider receives, and stops
 * with a located message when a value has the wrong type. Loading resolves the path, parses the
 * file and formats it; the check before a batch runs the same route and drops the text. While
 * formatting, entries add lines to one shared vector that is joined at the end, and a description
 * of the current place is handed down so that errors can name it. Nothing is kept between calls.
 */
#include "core/document_catalog.h"

#include "utils/errors.h"
#include "utils/paths.h"

#include <QFileInfo>

#include <vector>

namespace scrivara {

namespace {

// The TOML kind of a value, for messages.
std::string kind_of(const AppConfig& value) {
    switch (value.type()) {
    case toml::value_t::string:
        return "a text";
    case toml::value_t::boolean:
        return "true or false";
    case toml::value_t::integer:
        return "a whole number";
    case toml::value_t::floating:
        return "a number";
    case toml::value_t::array:
        return "a list";
    case toml::value_t::table:
        return "a table";
    default:
        return "a date or time";
    }
}

// Being noreturn, it lets callers use the value straight after the type test. A text under
// "enabled" in the second entry reads: document type 2 ("Invoice"), key "enabled" must be true or
// false, not a text.
[[noreturn]] void wrong_type(const std::string& where, const char* kind, const AppConfig& got) {
    throw Error("Invalid document type catalogue: " + where + " must be " + kind + ", not " +
                kind_of(got));
}

// The argument must already be known to be a table, since as_table throws on other kinds; callers
// test is_table first. The pointer leads into that table and is valid only as long as it is.
const AppConfig* member(const AppConfig& table, const char* key) {
    const auto& t = table.as_table();
    const auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// Where a key is, as a reader finds it in the file: the entry (by its number from 1 and its
// name when that is readable), then the key.
std::string key_at(const std::string& entry, const char* key) {
    return entry + ", key \"" + key + "\"";
}

// The fallback stands in for an absent key only: an empty text is returned as it is, and another
// type throws, where config_string would warn and carry on.
std::string text_member(const AppConfig& table, const char* key, const std::string& fallback,
                        const std::string& where) {
    const AppConfig* value = member(table, key);
    if (!value)
        return fallback;
    if (!value->is_string())
        wrong_type(key_at(where, key), "a text", *value);
    return value->as_string().str;
}

// Nothing is converted: the text "true" is refused here although config_bool accepts it.
bool bool_member(const AppConfig& table, const char* key, bool fallback, const std::string& where) {
    const AppConfig* value = member(table, key);
    if (!value)
        return fallback;
    if (!value->is_boolean())
        wrong_type(key_at(where, key), "true or false", *value);
    return value->as_boolean();
}

// A disabled entry returns before its description and fields are looked at, so wrong types there
// go unreported until it is enabled.
void append_entry(std::vector<std::string>& lines, const AppConfig& entry, const std::string& name,
                  bool add_year, const std::string& where) {
    if (!entry.is_table())
        wrong_type(where, "a table", entry);
    if (!bool_member(entry, "enabled", true, where))
        return;

    // The leading line break plus the one from join_lines leaves a blank line between entries.
    lines.push_back("\n## " + name);
    const std::string description = text_member(entry, "description", "", where);
    if (!description.empty())
        lines.push_back("Description: " + description);

    const AppConfig* fields = member(entry, "fields");
    if (!fields)
        return;
    if (!fields->is_array())
        wrong_type(key_at(where, "fields"), "a list of tables", *fields);
    // An empty list ends here, so neither the heading below nor the added year line appears
    // without listed fields.
    if (fields->as_array().empty())
        return;

    lines.emplace_back("Fields to extract:");
    bool has_year = false;
    std::size_t index = 0;
    for (const AppConfig& field : fields->as_array()) {
        // Counted before any test, so the number matches the field's position in the file even
        // after nameless fields are skipped.
        const std::string field_where = where + ", field " + std::to_string(++index);
        if (!field.is_table())
            wrong_type(field_where, "a table", field);
        const std::string field_name = text_member(field, "name", "", field_where);
        if (field_name.empty())
            continue;
        // The comparison is exact: a field named "Year" does not stop the year line from being
        // added.
        has_year = has_year || field_name == "year";
        const std::string field_desc = text_member(field, "description", "", field_where);
        lines.push_back(field_desc.empty() ? "- " + field_name
                                           : "- " + field_name + ": " + field_desc);
    }
    if (add_year && !has_year)
        lines.emplace_back("- year: Year of the document");
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

} // namespace

// A catalogue without document_types, or with one that is neither an array nor a table, gives the
// opening line alone and no error.
std::string format_catalog_for_llm(const AppConfig& parsed_catalog) {
    std::vector<std::string> lines{"Available Document Types:\n"};
    const AppConfig* types =
        parsed_catalog.is_table() ? member(parsed_catalog, "document_types") : nullptr;
    if (types && types->is_array()) {
        std::size_t index = 0;
        for (const AppConfig& entry : types->as_array()) {
            std::string where = "document type " + std::to_string(++index);
            std::string name;
            // The name joins the location only when the key exists: "document type 3 ("Invoice")",
            // against "document type 3" for an entry listed as Unknown. An entry that is no table
            // passes through nameless and is refused by append_entry.
            if (entry.is_table()) {
                name = text_member(entry, "name", "Unknown", where);
                if (member(entry, "name"))
                    where += " (\"" + name + "\")";
            }
            append_entry(lines, entry, name, false, where);
        }
    } else if (types && types->is_table()) {
        // The older form: a table keyed by type name.
        for (const auto& [name, entry] : types->as_table())
            append_entry(lines, entry, name, true, "document type \"" + name + "\"");
    }
    return join_lines(lines);
}

QString document_types_path(const AppConfig& config) {
    return expand_user(QString::fromStdString(
        config_string(config, {"naming", "templates_file"}, "~/.scrivara/document_types.toml")));
}

std::string load_document_types_text(const AppConfig& config,
                                     const std::function<void(const std::string&)>& log) {
    const QString templates_path = document_types_path(config);
    // Tested outside the try block, so a missing file stays a plain Error and is not turned into a
    // CatalogError by the handler below.
    if (!QFileInfo::exists(templates_path))
        throw Error("Could not load document types definition. Neither document_types.toml nor "
                    "FileTypes.md found.");
    try {
        return format_catalog_for_llm(parse_toml_file(templates_path));
    } catch (const std::exception& e) {
        // An empty log is allowed, and calling an empty std::function would throw in place of the
        // real message.
        if (log)
            log("Warning: Could not load " + templates_path.toStdString() + ": " + e.what());
        // The file is there: say what is wrong with it, not that it is missing.
        throw CatalogError("Could not load document types definition from " +
                           templates_path.toStdString() + ": " + e.what());
    }
}

// Passes no log, so a failure is reported by the exception alone.
void check_document_types(const AppConfig& config) {
    if (QFileInfo::exists(document_types_path(config)))
        (void)load_document_types_text(config, {});
}

} // namespace scrivara
