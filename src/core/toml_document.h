#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>
#include <tsl/ordered_map.h>

namespace scrivara {

// A parsed TOML file (config.toml, document_types.toml): keys keep file order and
// comments survive a rewrite.
//
// The parsers below carry the layout of the text in the comments of the values: the
// lines above a key or table header (comments and blank lines), its end-of-line
// comment, the lines after a table's last key, the lines at the end of the file
// (on the root) and the text of a value spanning lines. Entries marked for this
// start with a control character, which a TOML comment cannot hold; plain entries
// are comment lines above the value, as toml11 itself gives them.
using TomlDocument = toml::basic_value<toml::preserve_comments, tsl::ordered_map, std::vector>;

// Deepest nesting a text may hold, of arrays and inline tables and, apart, of the parts of
// one dotted key or header: the parser recurses once per level, and a few thousand levels
// overflow the stack.
inline constexpr int kMaxTomlDepth = 64;

// Refuses text the TOML parser cannot take safely: bytes that are not UTF-8 (the parser
// reads past the end of a malformed sequence) and nesting deeper than kMaxTomlDepth.
// Throws scrivara::InvalidData naming `name` and the byte offset. Every parse goes
// through here first.
void check_toml_text(std::string_view text, std::string_view name);

// Parses a UTF-8 TOML file. Throws scrivara::InvalidData with the parser's message
// (which names the file) for malformed text, scrivara::Error when it cannot be read.
[[nodiscard]] TomlDocument parse_toml_file(const QString& path);

// The same for text; name stands for the file in messages.
[[nodiscard]] TomlDocument parse_toml_text(const std::string& text, const std::string& name);

// TOML text of a document: tables as [section] headers, arrays of tables as [[...]],
// other values inline on one line (strings never wrapped), comments where they stood.
// A value that spanned lines and is unchanged keeps its text; one that changed is
// written inline, the comments that stood inside it above its key.
// Throws scrivara::Error for a value with no content. Text that is not valid UTF-8 is
// written as given, so the file fails to read back (write_toml_file catches that).
[[nodiscard]] std::string to_toml_text(const TomlDocument& document);

// Removes key from a table with its own comments (those directly above it and on its
// line); comment lines set apart from it by a blank line move to the next key, or to
// the end of the table. False when there is no such key.
bool erase_key(TomlDocument& table, const std::string& key);

// Replaces path atomically: the text goes into the sibling "<stem>.tmp.toml", is
// flushed to disk, parsed again as a check and renamed over path. When path is a
// symbolic link (or a chain of them), the file it names is replaced the same way, beside
// itself, and the link stays. On any failure the temporary file is removed, path is left
// as it was, and scrivara::Error is thrown.
// Callers that share a file serialise their writes themselves.
void write_toml_file(const QString& path, const TomlDocument& document);

} // namespace scrivara
