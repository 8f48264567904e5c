#pragma once

#include <QString>

#include <string>
#include <vector>

#include <toml.hpp>
#include <tsl/ordered_map.h>

namespace scrivara {

// A parsed TOML file (config.toml, document_types.toml): keys keep file order and
// comments survive a rewrite.
using TomlDocument = toml::basic_value<toml::preserve_comments, tsl::ordered_map, std::vector>;

// Parses a UTF-8 TOML file. Throws scrivara::InvalidData with the parser's message
// (which names the file) for malformed text, scrivara::Error when it cannot be read.
[[nodiscard]] TomlDocument parse_toml_file(const QString& path);

// TOML text of a document: tables as [section] headers, arrays of tables as [[...]],
// other values inline on one line (strings never wrapped), comments above their key.
// Throws scrivara::Error for a value with no content. Text that is not valid UTF-8 is
// written as given, so the file fails to read back (write_toml_file catches that).
[[nodiscard]] std::string to_toml_text(const TomlDocument& document);

// Replaces path atomically: the text goes into the sibling "<stem>.tmp.toml", is
// flushed to disk, parsed again as a check and renamed over path. On any failure the
// temporary file is removed, path is left as it was, and scrivara::Error is thrown.
// Callers that share a file serialise their writes themselves.
void write_toml_file(const QString& path, const TomlDocument& document);

} // namespace scrivara
