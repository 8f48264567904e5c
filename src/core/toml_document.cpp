#include "core/toml_document.h"

#include "utils/errors.h"
#include "utils/platform.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>


namespace scrivara {

namespace {

using Table = TomlDocument::table_type;

// ---- layout entries in the comments of a value ----

// First character of a layout entry; a plain entry is a comment line above the value.
enum class Mark : char {
    // Stands for an entry without a prefix and is not written into one; the other marks take up
    // the entry's first character.
    Text = 0,
    Line = '\x01',   // a line above the value as it stood: blank or indented comment
    Eol = '\x02',    // the end of the value's line, from after the value
    Tail = '\x03',   // a line after the last key of the table
    End = '\x04',    // a line at the end of the file (root only)
    Source = '\x05', // the text of a value spanning lines
    Inner = '\x06',  // a comment that stood inside that value
};

// TOML allows no control character except tab in a comment, and tab (0x09) lies outside the range
// tested here, so ordinary comment text is not mistaken for a marked entry. An empty entry, from a
// line holding just "#", counts as Text.
Mark mark_of(const std::string& entry) {
    if (!entry.empty() && entry[0] >= '\x01' && entry[0] <= '\x06')
        return static_cast<Mark>(entry[0]);
    return Mark::Text;
}

std::string marked(Mark mark, std::string_view text) {
    std::string entry(1, static_cast<char>(mark));
    entry += text;
    return entry;
}

// A line above a value, as an entry: "# text" as toml11 keeps it, anything else verbatim.
std::string above_entry(std::string_view line) {
    if (!line.empty() && line[0] == '#')
        return std::string(line.substr(1));
    return marked(Mark::Line, line);
}

// The line an entry above a value stands for.
std::string above_line(const std::string& entry) {
    return mark_of(entry) == Mark::Text ? "#" + entry : entry.substr(1);
}

// A blank line is stored as the Line mark with nothing after it, hence size 1. A lone "#" becomes
// an empty entry of size 0 and is therefore not taken for a blank line.
bool is_blank_entry(const std::string& entry) {
    return entry.size() == 1 && mark_of(entry) == Mark::Line;
}

// Goes through UTF-16 so that non-ASCII names do not depend on the platform's narrow character
// encoding.
std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(path.toStdU16String());
}

// The TOML parser, behind the check every text goes through.
template <typename Comments>
toml::basic_value<Comments, tsl::ordered_map, std::vector> parse_checked(const std::string& text,
                                                                         const std::string& name) {
    check_toml_text(text, name);
    std::istringstream stream(text);
    return toml::parse<Comments, tsl::ordered_map>(stream, name);
}

// Length of the well-formed UTF-8 sequence at text[i], 0 when it is malformed: no
// overlong forms, surrogates or code points above U+10FFFF.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    const auto tail = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
    const unsigned lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned second = byte(1);
        const bool ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                        : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                       : tail(1);
        return ok && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned second = byte(1);
        const bool ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                        : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                       : tail(1);
        return ok && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// One past the end of the string or quoted key opening at text[i] ('"', '\'', or either
// tripled); the end of the text when it is not closed.
std::size_t quoted_end(std::string_view text, std::size_t i) {
    const char quote = text[i];
    const bool escapes = quote == '"';
    const std::string_view triple = escapes ? std::string_view("\"\"\"") : std::string_view("'''");
    if (text.substr(i, 3) == triple) {
        std::size_t j = i + 3;
        while (j < text.size()) {
            if (escapes && text[j] == '\\') {
                j += 2;
            } else if (text.substr(j, 3) == triple) {
                j += 3;
                // Up to two quotes just before the closing ones belong to the string.
                for (int extra = 0; extra < 2 && j < text.size() && text[j] == quote; ++extra)
                    ++j;
                return j;
            } else {
                ++j;
            }
        }
        return text.size();
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '\n') {
        if (escapes && text[j] == '\\')
            j += 2;
        else if (text[j] == quote)
            return j + 1;
        else
            ++j;
    }
    return std::min(j, text.size());
}

// An empty key is legal in TOML only when quoted, so it is reported as not bare and key_text
// writes it as "".
bool is_bare_key(const std::string& key) {
    if (key.empty())
        return false;
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// A one-line basic string. Bytes >= 0x80 are copied: invalid UTF-8 stays invalid and
// the read-back check rejects it.
std::string quoted(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass a plain "less than
        // 0x20" test; the unsigned copy keeps UTF-8 bytes out of the escape branch.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string key_text(const std::string& key) {
    return is_bare_key(key) ? key : quoted(key);
}

// The user's 'literal' strings stay literal when they can: no quote, line break or
// control character (tab aside).
std::string string_text(const toml::string& text) {
    if (text.kind == toml::string_t::literal) {
        // A literal string has no escapes, so a quote or control character inside could not be
        // expressed and the text falls back to the quoted form.
        const bool plain = std::none_of(text.str.begin(), text.str.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return c == '\'' || (u < 0x20 && c != '\t') || u == 0x7F;
        });
        if (plain)
            return "'" + text.str + "'";
    }
    return quoted(text.str);
}

// TOML spells the special values nan and inf, so they are handled before the digits. std::to_chars
// gives the shortest text that reads back as the same double.
std::string float_text(double value) {
    if (std::isnan(value))
        return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    // Without a point or exponent the number would be read back as an integer: 3.0 comes out of
    // to_chars as "3" and is written "3.0", while "1e+30" stays as it is.
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

// An empty array does not count: it has no item to write a [[header]] for, so the key would vanish
// from the output. It is written as "key = []" instead, and so is an array mixing tables with
// other values, on one line.
bool is_array_of_tables(const TomlDocument& value) {
    if (!value.is_array() || value.as_array().empty())
        return false;
    for (const TomlDocument& item : value.as_array()) {
        if (!item.is_table())
            return false;
    }
    return true;
}

// Decides between a header and a plain "key = value" line by type alone. An inline table "p = { x
// = 1 }" therefore comes back as "[p]" followed by "x = 1", and a dotted key "p.x = 1" does the
// same.
bool is_section(const TomlDocument& value) {
    return value.is_table() || is_array_of_tables(value);
}

template <typename T> std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Writes a value on one line, calling itself for the items of arrays and tables. The where text
// takes no part in the output; it grows with the depth, as in "a.b[2]", to name the key in the
// error for an empty value. unchanged_source also uses the result as a canonical form for
// comparing two values.
std::string inline_value(const TomlDocument& value, const std::string& where) {
    switch (value.type()) {
    case toml::value_t::boolean:
        return value.as_boolean() ? "true" : "false";
    case toml::value_t::integer:
        return std::to_string(value.as_integer());
    case toml::value_t::floating:
        return float_text(value.as_floating());
    case toml::value_t::string:
        return string_text(value.as_string());
    case toml::value_t::offset_datetime:
        return streamed(value.as_offset_datetime());
    case toml::value_t::local_datetime:
        return streamed(value.as_local_datetime());
    case toml::value_t::local_date:
        return streamed(value.as_local_date());
    case toml::value_t::local_time:
        return streamed(value.as_local_time());
    case toml::value_t::array: {
        std::string out = "[";
        std::size_t index = 0;
        for (const TomlDocument& item : value.as_array()) {
            if (index > 0)
                out += ", ";
            out += inline_value(item, where + "[" + std::to_string(index) + "]");
            ++index;
        }
        return out + "]";
    }
    case toml::value_t::table: {
        if (value.as_table().empty())
            return "{}";
        std::string out = "{ ";
        bool first = true;
        for (const auto& [key, item] : value.as_table()) {
            if (!first)
                out += ", ";
            first = false;
            out += key_text(key) + " = " + inline_value(item, where + "." + key);
        }
        return out + " }";
    }
    case toml::value_t::empty:
        break;
    }
    throw Error("The TOML key " + where + " has no value");
}

// A line of comment text; a line break inside would turn the rest into TOML text.
void append_line(std::string& out, std::string_view line) {
    for (const char c : line)
        out += c == '\n' || c == '\r' ? ' ' : c;
    out += '\n';
}

// The lines that stood above the value, and those that stood inside it when it is
// written anew.
void append_above(std::string& out, const TomlDocument& value, bool with_inner) {
    // Entries are written in stored order. Inner comments are skipped when the value's own source
    // text is reused, because that text still contains them and they would appear twice.
    for (const std::string& entry : value.comments()) {
        const Mark mark = mark_of(entry);
        if (mark == Mark::Text || mark == Mark::Line || (with_inner && mark == Mark::Inner))
            append_line(out, above_line(entry));
    }
}

void append_marked(std::string& out, const TomlDocument& value, Mark wanted) {
    for (const std::string& entry : value.comments()) {
        if (mark_of(entry) == wanted)
            append_line(out, std::string_view(entry).substr(1));
    }
}

const std::string* entry_of(const TomlDocument& value, Mark wanted) {
    for (const std::string& entry : value.comments()) {
        if (mark_of(entry) == wanted)
            return &entry;
    }
    return nullptr;
}

// The end-of-line comment of a key or header, with what separated it from the value.
std::string eol_text(const TomlDocument& value) {
    const std::string* entry = entry_of(value, Mark::Eol);
    if (!entry)
        return {};
    std::string text;
    for (const char c : std::string_view(*entry).substr(1))
        text += c == '\n' || c == '\r' ? ' ' : c;
    // A comment that touched its value, as in "a = 1# note", gets one space in front; other
    // spacing, such as two blanks or a tab, is kept as it was.
    if (!text.empty() && text[0] != ' ' && text[0] != '\t')
        text.insert(text.begin(), ' ');
    return text;
}

// The text the value spanning lines had, when it still holds the same value.
std::optional<std::string> unchanged_source(const TomlDocument& value, const std::string& where) {
    const std::string* entry = entry_of(value, Mark::Source);
    if (!entry)
        return std::nullopt;
    const std::string source = entry->substr(1);
    try {
        const TomlDocument parsed =
            parse_checked<toml::preserve_comments>("v = " + source + "\n", "value");
        if (inline_value(parsed.at("v"), where) == inline_value(value, where))
            return source;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void append_key(std::string& out, const std::string& key, const TomlDocument& value,
                const std::string& where) {
    // Settled before the lines above are written, because whether the inner comments move up there
    // depends on it.
    const std::optional<std::string> source = unchanged_source(value, where);
    append_above(out, value, !source);
    out += key_text(key) + " = " + (source ? *source : inline_value(value, where)) +
           eol_text(value) + "\n";
}

// A header with the lines above it: after one blank line, unless there is one already.
void append_header(std::string& out, const std::string& header, const TomlDocument& table,
                   const TomlDocument* array = nullptr) {
    // Text that ends in a blank line already, such as the file's own comment from to_toml_text,
    // gets no second one.
    if (!out.empty() && !out.ends_with("\n\n"))
        out += '\n';
    // The array is passed with its first item alone, so comments held by the array itself come out
    // once, above the first [[header]].
    if (array)
        append_above(out, *array, true);
    append_above(out, table, true);
    std::string eol = eol_text(table);
    // The item's own end-of-line comment wins; the array's is used when the item has none, since a
    // header line has room for one.
    if (eol.empty() && array)
        eol = eol_text(*array);
    out += header + eol + "\n";
}

// Writes a table in three steps: its plain keys, its tail comments, then its sub-tables, each with
// a header and a recursive call. The two paths grow side by side: header_path has its keys quoted
// for the output, while where is the readable form for error messages.
void append_table(std::string& out, const TomlDocument& table, const std::string& header_path,
                  const std::string& where) {
    const Table& t = table.as_table();
    for (const auto& [key, value] : t) {
        if (!is_section(value))
            append_key(out, key, value, where.empty() ? key : where + "." + key);
    }
    // Has to come before the first sub-table header; after it, the next parse would attach these
    // lines to another table.
    append_marked(out, table, Mark::Tail);
    // Sub-tables after all plain keys: a key after a header would belong to that header.
    for (const auto& [key, value] : t) {
        if (!is_section(value))
            continue;
        const std::string path =
            header_path.empty() ? key_text(key) : header_path + "." + key_text(key);
        const std::string child_where = where.empty() ? key : where + "." + key;
        if (value.is_table()) {
            // A table holding only sub-tables needs no header of its own.
            const Table& sub = value.as_table();
            // With [a.b] present, [a] follows by itself. The header is still written when the
            // table has comments, which need a line to stand at, and when it is empty, since
            // nothing else would show that it exists.
            const bool implicit = value.comments().empty() && !sub.empty() &&
                                  std::all_of(sub.begin(), sub.end(), [](const auto& entry) {
                                      return is_section(entry.second);
                                  });
            if (!implicit)
                append_header(out, "[" + path + "]", value);
            append_table(out, value, path, child_where);
            continue;
        }
        std::size_t index = 0;
        for (const TomlDocument& item : value.as_array()) {
            append_header(out, "[[" + path + "]]", item, index == 0 ? &value : nullptr);
            append_table(out, item, path, child_where + "[" + std::to_string(index) + "]");
            ++index;
        }
    }
}

// ---- layout of a parsed text ----

// One line (or, for a value spanning lines, several) of a TOML text.
struct LayoutItem {
    // Blank is the default, so the scanner fills in an item only for the other three kinds.
    enum class Kind { Blank, Comment, Key, Header } kind = Kind::Blank;
    std::string line;              // Comment: the line as it stands
    std::vector<std::string> path; // Key: relative to its table; Header: from the root
    bool array_header = false;
    bool resolved = true;           // false when the key could not be read back
    std::string eol;                // what follows the value or header on its line
    std::string source;             // Key: the value's text when it spans lines
    std::vector<std::string> inner; // comments inside that value
};

bool is_bare_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Drops a carriage return that ends a line, so stored layout uses "\n" whatever the file used. One
// in the middle of a line is kept.
std::string without_cr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n'))
            continue;
        out += text[i];
    }
    return out;
}

// Reads the items of a text that the TOML parser has accepted.
class LayoutScanner {
public:
    // Skips a UTF-8 byte order mark, which would otherwise be taken for the start of the first
    // key. The scanner holds just a view of the text, while the items it returns own their
    // strings.
    explicit LayoutScanner(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF"))
            text_.remove_prefix(3);
    }

    std::vector<LayoutItem> items() {
        std::vector<LayoutItem> out;
        std::size_t pos = 0;
        while (pos < text_.size()) {
            const std::size_t end = line_end(pos);
            const std::size_t start = skip_blanks(pos);
            LayoutItem item;
            // skip_blanks stops at a line break, so start equals end on a blank line. With "\r\n"
            // endings the carriage return is left over and is tested for separately.
            if (start >= end || (text_[start] == '\r' && start + 1 >= end)) {
                pos = end + 1;
            } else if (text_[start] == '#') {
                item.kind = LayoutItem::Kind::Comment;
                // Taken from pos and not from start, so the indentation stays; above_entry later
                // stores an indented comment verbatim as a Line entry.
                item.line = without_cr(text_.substr(pos, end - pos));
                pos = end + 1;
            } else if (text_[start] == '[') {
                item.kind = LayoutItem::Kind::Header;
                pos = header(start, item);
            } else {
                item.kind = LayoutItem::Kind::Key;
                pos = key_value(start, item);
            }
            out.push_back(std::move(item));
        }
        return out;
    }

private:
    std::size_t line_end(std::size_t pos) const {
        const std::size_t end = text_.find('\n', pos);
        return end == std::string_view::npos ? text_.size() : end;
    }

    std::size_t skip_blanks(std::size_t pos) const {
        while (pos < text_.size() && (text_[pos] == ' ' || text_[pos] == '\t'))
            ++pos;
        return pos;
    }

    // What follows position pos on its line, when it holds more than blanks.
    std::string rest_of_line(std::size_t pos) const {
        const std::size_t end = line_end(pos);
        std::string rest = without_cr(text_.substr(pos, end - pos));
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t'))
            rest.pop_back();
        // The tail of a line is kept only when it holds a comment; trailing blanks alone would
        // otherwise become an end-of-line entry.
        return rest.find('#') == std::string::npos ? std::string() : rest;
    }

    // One past the end of the string starting at pos (one quote or three).
    std::size_t string_end(std::size_t pos) const { return quoted_end(text_, pos); }

    // The parts of a dotted key from pos; end is set past it.
    std::vector<std::string> key_path(std::size_t pos, std::size_t& end, bool& resolved) const {
        std::vector<std::string> path;
        const std::size_t begin = pos;
        bool escaped = false;
        while (true) {
            pos = skip_blanks(pos);
            if (pos >= text_.size())
                break;
            if (text_[pos] == '"' || text_[pos] == '\'') {
                const std::size_t close = string_end(pos);
                // Takes what lies between the quotes: for "ab" at position 10, close is 14 and 14
                // - 10 - 2 leaves 2 characters. The other branch covers a string cut off right
                // after its quote.
                const std::string_view inside =
                    text_.substr(pos + 1, close > pos + 1 ? close - pos - 2 : 0);
                escaped = escaped || (text_[pos] == '"' && inside.find('\\') != inside.npos);
                path.emplace_back(inside);
                pos = close;
            } else {
                const std::size_t first = pos;
                while (pos < text_.size() && is_bare_char(text_[pos]))
                    ++pos;
                if (pos == first)
                    break;
                path.emplace_back(text_.substr(first, pos - first));
            }
            pos = skip_blanks(pos);
            if (pos >= text_.size() || text_[pos] != '.')
                break;
            ++pos;
        }
        end = pos;
        // Escapes are not decoded by hand. One basic part with a backslash sends the whole key
        // through the TOML parser, so its names match the keys in the document.
        if (escaped)
            path = parsed_key(text_.substr(begin, end - begin), resolved);
        return path;
    }

    // A key holding escapes, read by the TOML parser.
    static std::vector<std::string> parsed_key(std::string_view key, bool& resolved) {
        std::vector<std::string> path;
        try {
            const auto parsed =
                parse_checked<toml::discard_comments>(std::string(key) + " = 0\n", "key");
            const auto* node = &parsed;
            while (node->is_table() && node->as_table().size() == 1) {
                path.push_back(node->as_table().begin()->first);
                node = &node->as_table().begin()->second;
            }
        } catch (const std::exception&) {
            resolved = false;
        }
        return path;
    }

    // For "[[a.b]] # x" the key starts two characters in, key_path stops at the closing brackets,
    // and the two characters after that are skipped, leaving " # x" as the end-of-line text.
    // Returns the start of the next line.
    std::size_t header(std::size_t pos, LayoutItem& item) const {
        item.array_header = text_.substr(pos, 2) == "[[";
        std::size_t end = 0;
        item.path = key_path(pos + (item.array_header ? 2 : 1), end, item.resolved);
        end = skip_blanks(end);
        end += item.array_header ? 2 : 1;
        item.eol = rest_of_line(std::min(end, text_.size()));
        return line_end(std::min(end, text_.size())) + 1;
    }

    std::size_t key_value(std::size_t pos, LayoutItem& item) const {
        std::size_t end = 0;
        item.path = key_path(pos, end, item.resolved);
        end = skip_blanks(end);
        if (end >= text_.size() || text_[end] != '=') {
            // Without an "=" the item is marked as unresolved, so the builder passes over it and
            // scanning goes on at the next line.
            item.resolved = false;
            return line_end(pos) + 1;
        }
        const std::size_t value = skip_blanks(end + 1);
        const std::size_t value_end = value_text_end(value, item.inner);
        const std::string_view text = text_.substr(value, value_end - value);
        // Only a value with a line break keeps its source; a one-line value is rewritten from the
        // document. Inner comments are stored together with a source, so they are dropped when
        // there is none.
        if (text.find('\n') != std::string_view::npos)
            item.source = without_cr(text);
        else
            item.inner.clear();
        item.eol = rest_of_line(value_end);
        return line_end(value_end) + 1;
    }

    // One past the end of the value at pos; comments inside brackets go to inner.
    std::size_t value_text_end(std::size_t pos, std::vector<std::string>& inner) const {
        if (pos >= text_.size())
            return pos;
        const char first = text_[pos];
        if (first == '"' || first == '\'')
            return string_end(pos);
        if (first != '[' && first != '{') {
            std::size_t end = pos;
            // Reads up to a comment or the line's end and then drops trailing blanks, instead of
            // stopping at the first blank, because a date and time such as 1979-05-27 07:32:00 may
            // contain one.
            while (end < text_.size() && text_[end] != '\n' && text_[end] != '#')
                ++end;
            while (end > pos &&
                   (text_[end - 1] == ' ' || text_[end - 1] == '\t' || text_[end - 1] == '\r'))
                --end;
            return end;
        }
        int depth = 0;
        std::size_t i = pos;
        while (i < text_.size()) {
            const char c = text_[i];
            // Strings are stepped over whole, since they may contain brackets or "#". In [[1, 2],
            // "]"] the depth goes 1, 2, 1, the quoted bracket is skipped, and the last one brings
            // it to 0.
            if (c == '"' || c == '\'') {
                i = string_end(i);
                continue;
            }
            if (c == '#') {
                const std::size_t end = line_end(i);
                std::string comment = without_cr(text_.substr(i, end - i));
                while (!comment.empty() &&
                       (comment.back() == ' ' || comment.back() == '\t' || comment.back() == '\r'))
                    comment.pop_back();
                inner.push_back(std::move(comment));
                // Continues at the line break, so brackets and quotes inside the comment do not
                // count.
                i = end;
                continue;
            }
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (--depth == 0)
                    return i + 1;
            }
            ++i;
        }
        return text_.size();
    }

    std::string_view text_;
};

// Removes the comments the parser attached; the builder appends its own entries, and without this
// the same lines would be stored twice.
void clear_comments(TomlDocument& value) {
    value.comments().clear();
    if (value.is_table()) {
        // Iterators of tsl::ordered_map give const access to the mapped value through ->second;
        // value() is the way to change it in place.
        for (auto it = value.as_table().begin(); it != value.as_table().end(); ++it)
            clear_comments(it.value());
    } else if (value.is_array()) {
        for (TomlDocument& item : value.as_array())
            clear_comments(item);
    }
}

// Hands the lines of a text to the values they stand by (see the header).
class LayoutBuilder {
public:
    // Keeps pointers to tables and arrays inside root, so root's structure must not change while
    // the builder is in use. The builder itself alters comment lists only.
    explicit LayoutBuilder(TomlDocument& root) : root_(root), section_(&root) {}

    void add(const LayoutItem& item) {
        switch (item.kind) {
        case LayoutItem::Kind::Blank:
            pending_.emplace_back();
            return;
        case LayoutItem::Kind::Comment:
            pending_.push_back(item.line);
            return;
        case LayoutItem::Kind::Header: {
            TomlDocument* table = item.resolved ? header_table(item) : nullptr;
            // A header that matches no table leaves section_ null, so the keys below it are not
            // matched either and do not land in the previous table. Lines already pending wait for
            // the next item that is found.
            section_ = table;
            if (table)
                attach(*table, item, true, table);
            return;
        }
        case LayoutItem::Kind::Key:
            if (TomlDocument* value = item.resolved ? key_value(item) : nullptr)
                attach(*value, item, false, section_);
            return;
        }
    }

    // Must be called once after the last item; the lines still pending have no key or header to
    // follow them.
    void finish() {
        auto& root = root_.comments();
        if (!last_section_) { // nothing but comments and blank lines
            trim_blank_end(pending_);
            for (const std::string& line : pending_)
                root.push_back(above_entry(line));
            return;
        }
        // With "# a", a blank line and "# b" after the last key, "# a" becomes the tail of that
        // key's table and "# b" an End entry of the root.
        std::vector<std::string> end = split_tail();
        trim_blank_end(end);
        for (const std::string& line : end)
            root.push_back(marked(Mark::End, line));
    }

private:
    static void trim_blank_end(std::vector<std::string>& lines) {
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
    }

    // Lines up to the first blank one stay with the previous table, after its last key;
    // the rest, without that blank line, is returned.
    std::vector<std::string> split_tail() {
        const auto blank = std::find(pending_.begin(), pending_.end(), std::string());
        for (auto it = pending_.begin(); it != blank; ++it)
            last_section_->comments().push_back(marked(Mark::Tail, *it));
        std::vector<std::string> rest;
        if (blank != pending_.end())
            rest.assign(std::next(blank), pending_.end());
        pending_.clear();
        return rest;
    }

    // Shares out the pending lines, then adds the value's own entries. The section argument is the
    // table that tail comments found after this item will belong to.
    void attach(TomlDocument& value, const LayoutItem& item, bool header, TomlDocument* section) {
        std::vector<std::string> above;
        if (!last_section_) {
            // The top of the file up to its last blank line belongs to the file itself.
            const auto blank = std::find(pending_.rbegin(), pending_.rend(), std::string());
            // base() of the reverse search points just past the last blank line, or at the
            // beginning if there is none. For "# file", blank, "# key" the root gets "# file" and
            // the value gets "# key"; the blank between them is not stored, as to_toml_text writes
            // it again.
            const auto first_own = blank.base();
            if (blank != pending_.rend()) {
                for (auto it = pending_.begin(); it != std::prev(first_own); ++it)
                    root_.comments().push_back(above_entry(*it));
            }
            above.assign(first_own, pending_.end());
            pending_.clear();
        } else if (header) {
            above = split_tail(); // a blank line before a header is the writer's own
        } else {
            above = std::move(pending_);
            pending_.clear();
        }
        auto& comments = value.comments();
        for (const std::string& line : above)
            comments.push_back(above_entry(line));
        if (!item.eol.empty())
            comments.push_back(marked(Mark::Eol, item.eol));
        if (!item.source.empty()) {
            comments.push_back(marked(Mark::Source, item.source));
            for (const std::string& line : item.inner)
                comments.push_back(marked(Mark::Inner, line));
        }
        last_section_ = section;
    }

    // Follows the header's path from the root, entering an array of tables at the item its latest
    // [[header]] opened. A null result means that the path does not fit the document.
    TomlDocument* header_table(const LayoutItem& item) {
        TomlDocument* node = &root_;
        for (std::size_t i = 0; i < item.path.size(); ++i) {
            if (!node->is_table())
                return nullptr;
            Table& table = node->as_table();
            auto it = table.find(item.path[i]);
            if (it == table.end())
                return nullptr;
            node = &it.value();
            const bool last = i + 1 == item.path.size();
            if (node->is_array()) {
                auto& items = node->as_array();
                // Counted by the array's address, so arrays of the same name under different
                // parents count apart: after a second [[a]], [[a.b]] starts again at the first
                // item of the new parent's b.
                std::size_t& seen = seen_[node];
                if (last && item.array_header)
                    ++seen;
                // After two [[a]] headers seen is 2, so [a.c] leads to items[1]. A count of 0
                // means that no [[header]] has opened this array, for instance one written inline.
                if (seen == 0 || seen > items.size())
                    return nullptr;
                node = &items[seen - 1];
            } else if (last && item.array_header) {
                return nullptr;
            }
        }
        return node->is_table() ? node : nullptr;
    }

    // Looks the key up relative to the current section. The entries of a dotted key are attached
    // to the value at its end, not to the tables in between.
    TomlDocument* key_value(const LayoutItem& item) {
        TomlDocument* node = section_;
        for (const std::string& part : item.path) {
            if (!node || !node->is_table())
                return nullptr;
            Table& table = node->as_table();
            auto it = table.find(part);
            if (it == table.end())
                return nullptr;
            node = &it.value();
        }
        return item.path.empty() ? nullptr : node;
    }

    TomlDocument& root_;
    // Table that the keys now being read belong to; null after a header that was not matched.
    TomlDocument* section_;
    TomlDocument* last_section_ = nullptr; // table of the previous key or header
    std::vector<std::string> pending_;     // lines since then ("" for a blank one)
    std::unordered_map<const TomlDocument*, std::size_t> seen_; // [[...]] headers read
};

// Expects a document parsed from this very text, because items are matched by key path and by the
// order of the [[headers]].
void apply_layout(TomlDocument& document, std::string_view text) {
    clear_comments(document);
    LayoutBuilder builder(document);
    for (const LayoutItem& item : LayoutScanner(text).items())
        builder.add(item);
    builder.finish();
}

// Reports a failed flush as an Error, so write_toml_file gives up before the rename and the old
// file stays in place.
void sync_to_disk(QFile& file) {
    if (const std::error_code error = platform::sync_file(file))
        throw Error("Could not flush " + file.fileName().toStdString() +
                    " to disk: " + error.message());
}

// The file a path names after following its symbolic links: a rename over the link
// itself would replace it with a plain file and leave the linked file as it was.
QString link_target(const QString& path) {
    QString target = path;
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(target);
        if (!info.isSymbolicLink())
            return target;
        target = info.symLinkTarget();
        if (target.isEmpty())
            throw Error("Could not follow the link " + path.toStdString());
    }
    throw Error("Too many levels of symbolic links at " + path.toStdString());
}

// Stays in the target's directory so that the later rename does not cross file systems.
// "config.toml" gives "config.tmp.toml"; the name is the same on each call, and opening with
// Truncate clears whatever an earlier run left.
QString temp_sibling(const QString& path) {
    const QFileInfo info(path);
    return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() +
           QStringLiteral(".tmp.toml");
}

} // namespace

void check_toml_text(std::string_view text, std::string_view name) {
    const std::string where(name);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i);
        if (length == 0)
            throw InvalidData(where + ": the text is not valid UTF-8 (byte offset " +
                              std::to_string(i) + ")");
        i += length;
    }
    // Dotted keys nest tables as brackets do: "a.b.c" is three levels, and the parser
    // recurses once per part. A run of parts is counted wherever it stands; a number or a
    // time has at most two, so only keys reach the bound.
    const auto refuse = [&](const char* what, std::size_t offset) {
        throw InvalidData(where + ": " + what + " deeper than " + std::to_string(kMaxTomlDepth) +
                          " levels (byte offset " + std::to_string(offset) + ")");
    };
    const auto is_bare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    int depth = 0;
    int parts = 0;          // parts of the dotted run so far
    bool after_dot = false; // the last thing seen was the dot of such a run
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'' || is_bare(c)) {
            parts = after_dot ? parts + 1 : 1;
            after_dot = false;
            if (parts > kMaxTomlDepth)
                refuse("dotted keys nest tables", i);
            if (c == '"' || c == '\'') {
                i = quoted_end(text, i);
            } else {
                while (i < text.size() && is_bare(text[i]))
                    ++i;
            }
            continue;
        }
        if (c == '.' && parts > 0 && !after_dot) {
            after_dot = true;
            ++i;
            continue;
        }
        parts = 0;
        after_dot = false;
        if (c == '#') {
            const std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        if (c == '[' || c == '{') {
            if (++depth > kMaxTomlDepth)
                refuse("arrays or inline tables are nested", i);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        ++i;
    }
}

// Throws Error when the file cannot be read and InvalidData when its content is not TOML.
TomlDocument parse_toml_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error("Could not read " + path.toStdString() + ": " +
                    file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll has no failure result of its own, so a read that broke off shows up only in the
    // file's error state; unchecked, a partial text could be parsed as if it were whole.
    if (file.error() != QFileDevice::NoError)
        throw Error("Could not read " + path.toStdString() + ": " +
                    file.errorString().toStdString());
    return parse_toml_text(bytes.toStdString(), path.toStdString());
}

TomlDocument parse_toml_text(const std::string& text, const std::string& name) {
    TomlDocument document;
    try {
        document = parse_checked<toml::preserve_comments>(text, name);
    } catch (const InvalidData&) {
        throw;
    } catch (const std::exception& e) {
        throw InvalidData(e.what());
    }
    try {
        apply_layout(document, text);
    } catch (const std::exception&) {
        document = parse_checked<toml::preserve_comments>(text, name); // the parser's own comments
    }
    return document;
}

std::string to_toml_text(const TomlDocument& document) {
    if (!document.is_table())
        throw Error("A TOML document must be a table");
    std::string out;
    append_above(out, document, true);
    // The blank line is also what makes the next parse give these lines to the file again: attach
    // splits the top of the text at its last blank line.
    if (!out.empty())
        out += '\n'; // keeps the file's own comment apart from the first key
    append_table(out, document, {}, {});
    if (entry_of(document, Mark::End)) {
        // Without the blank line in front, split_tail would take these lines for the tail of the
        // last table at the next parse.
        if (!out.empty() && !out.ends_with("\n\n"))
            out += '\n';
        append_marked(out, document, Mark::End);
    }
    // Reduces blank lines at the end to a single closing line break; an empty document gives an
    // empty text.
    while (out.ends_with("\n\n"))
        out.pop_back();
    return out;
}

// Removes a key while keeping comments that do not belong to it: lines above the key up to the
// last blank one move to whatever is written next. Returns false, changing nothing, when table is
// not a table or lacks the key.
bool erase_key(TomlDocument& table, const std::string& key) {
    if (!table.is_table())
        return false;
    Table& t = table.as_table();
    const auto it = t.find(key);
    if (it == t.end())
        return false;
    std::vector<std::string> above;
    for (const std::string& entry : it->second.comments()) {
        if (const Mark mark = mark_of(entry); mark == Mark::Text || mark == Mark::Line)
            above.push_back(entry);
    }
    const auto last_blank = std::find_if(above.rbegin(), above.rend(), is_blank_entry);
    // With "# group", blank, "# own" above the key, the first two entries stay and "# own" is
    // erased. With no blank entry base() is the beginning, so the whole list goes.
    above.erase(last_blank.base(), above.end()); // the key's own comment goes with it
    auto next = std::next(it);
    // append_table writes plain keys before sub-tables, so the line that follows in the output is
    // the next plain key, whatever sections lie between in the map.
    while (next != t.end() && is_section(next->second))
        ++next;
    if (next != t.end()) {
        auto& comments = next.value().comments();
        // Inserted in front, because these lines stood above the next key's own comments.
        comments.insert(comments.begin(), above.begin(), above.end());
    } else {
        // above_line puts back the "#" that a Text entry lacks; tail entries are written verbatim,
        // so without it the comment would turn into TOML text.
        for (const std::string& entry : above)
            table.comments().push_back(marked(Mark::Tail, above_line(entry)));
    }
    // Done last: erasing from a tsl::ordered_map shifts the entries behind and invalidates
    // iterators to them, next included.
    t.erase(it);
    return true;
}

void write_toml_file(const QString& link_or_path, const TomlDocument& document) {
    const QString path = link_target(link_or_path);
    const QString temp_path = temp_sibling(path);
    try {
        const std::string text = to_toml_text(document);
        {
            QFile temp(temp_path);
            if (!temp.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw Error("Could not create " + temp_path.toStdString() + ": " +
                            temp.errorString().toStdString());
            const auto size = static_cast<qint64>(text.size());
            if (temp.write(text.data(), size) != size || !temp.flush())
                throw Error("Could not write " + temp_path.toStdString() + ": " +
                            temp.errorString().toStdString());
            sync_to_disk(temp);
            temp.close();
        }
        (void)parse_toml_file(temp_path);
        std::error_code ec;
        std::filesystem::rename(fs_path(temp_path), fs_path(path), ec);
        if (ec)
            throw Error("Could not replace " + path.toStdString() + ": " + ec.message());
    } catch (const std::exception&) {
        QFile::remove(temp_path);
        throw;
    }
}

} // namespace scrivara
