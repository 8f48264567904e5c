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
#include <sstream>
#include <system_error>


namespace scrivara {

namespace {

using Table = TomlDocument::table_type;

std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(path.toStdU16String());
}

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
        const bool plain = std::none_of(text.str.begin(), text.str.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return c == '\'' || (u < 0x20 && c != '\t') || u == 0x7F;
        });
        if (plain)
            return "'" + text.str + "'";
    }
    return quoted(text.str);
}

std::string float_text(double value) {
    if (std::isnan(value))
        return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

bool is_array_of_tables(const TomlDocument& value) {
    if (!value.is_array() || value.as_array().empty())
        return false;
    for (const TomlDocument& item : value.as_array()) {
        if (!item.is_table())
            return false;
    }
    return true;
}

bool is_section(const TomlDocument& value) {
    return value.is_table() || is_array_of_tables(value);
}

template <typename T> std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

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

void append_comments(std::string& out, const TomlDocument& value) {
    for (std::string line : value.comments()) {
        // A line break inside a comment would turn the rest into TOML text.
        for (char& c : line) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        out += '#';
        out += line;
        out += '\n';
    }
}

void append_table(std::string& out, const Table& t, const std::string& header_path,
                  const std::string& where) {
    for (const auto& [key, value] : t) {
        if (is_section(value))
            continue;
        append_comments(out, value);
        out += key_text(key) + " = " +
               inline_value(value, where.empty() ? key : where + "." + key) + "\n";
    }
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
            const bool implicit = value.comments().empty() && !sub.empty() &&
                                  std::all_of(sub.begin(), sub.end(), [](const auto& entry) {
                                      return is_section(entry.second);
                                  });
            if (!implicit) {
                if (!out.empty())
                    out += '\n';
                append_comments(out, value);
                out += "[" + path + "]\n";
            }
            append_table(out, sub, path, child_where);
            continue;
        }
        std::size_t index = 0;
        for (const TomlDocument& item : value.as_array()) {
            if (!out.empty())
                out += '\n';
            append_comments(out, item);
            out += "[[" + path + "]]\n";
            append_table(out, item.as_table(), path,
                         child_where + "[" + std::to_string(index) + "]");
            ++index;
        }
    }
}

void sync_to_disk(QFile& file) {
    if (const std::error_code error = platform::sync_file(file))
        throw Error("Could not flush " + file.fileName().toStdString() +
                    " to disk: " + error.message());
}

QString temp_sibling(const QString& path) {
    const QFileInfo info(path);
    return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() +
           QStringLiteral(".tmp.toml");
}

} // namespace

TomlDocument parse_toml_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error("Could not read " + path.toStdString() + ": " +
                    file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Error("Could not read " + path.toStdString() + ": " +
                    file.errorString().toStdString());
    std::istringstream stream(bytes.toStdString());
    try {
        return toml::parse<toml::preserve_comments, tsl::ordered_map>(stream, path.toStdString());
    } catch (const std::exception& e) {
        throw InvalidData(e.what());
    }
}

std::string to_toml_text(const TomlDocument& document) {
    if (!document.is_table())
        throw Error("A TOML document must be a table");
    std::string out;
    if (!document.comments().empty()) {
        append_comments(out, document);
        out += '\n'; // keeps the header comment apart from the first key
    }
    append_table(out, document.as_table(), {}, {});
    return out;
}

void write_toml_file(const QString& path, const TomlDocument& document) {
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
