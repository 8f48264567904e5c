#pragma once

#include "core/config_manager.h"
#include "utils/errors.h"

#include <functional>
#include <string>

namespace scrivara {

// A catalogue file that is there but cannot be used: its text names the file and, for a
// value of the wrong type, the entry and the key.
class CatalogError final : public Error {
public:
    using Error::Error;
};

// The catalogue as the text sent to the model: "Available Document Types:\n", then for
// each enabled entry "\n## {name}", its description and its named fields, joined by
// line breaks. Reads the array form and the older table form (which also gets a
// "- year: Year of the document" line). Throws scrivara::Error when an entry or field
// has a value of the wrong type, naming the entry (its number from 1 and its name) and
// the key.
[[nodiscard]] std::string format_catalog_for_llm(const AppConfig& parsed_catalog);

// The catalogue file the settings name (naming.templates_file), "~" expanded.
[[nodiscard]] QString document_types_path(const AppConfig& config);

// Reads the catalogue named by naming.templates_file ("~" expanded) and formats it. A
// missing file throws scrivara::Error "Could not load document types definition. Neither
// document_types.toml nor FileTypes.md found."; one that cannot be read, parsed or
// formatted is reported through log as "Warning: Could not load {path}: {e}" and throws
// CatalogError "Could not load document types definition from {path}: {e}".
[[nodiscard]] std::string
load_document_types_text(const AppConfig& config,
                         const std::function<void(const std::string&)>& log);

// Checks once, before a batch sends anything, that an existing catalogue can be used:
// throws CatalogError as load_document_types_text does. A missing catalogue passes: each
// file then fails on its own as before.
void check_document_types(const AppConfig& config);

} // namespace scrivara
