#pragma once

#include "core/config_manager.h"

#include <functional>
#include <string>

namespace scrivara {

// The catalogue as the text sent to the model: "Available Document Types:\n", then for
// each enabled entry "\n## {name}", its description and its named fields, joined by
// line breaks. Reads the array form and the older table form (which also gets a
// "- year: Year of the document" line). Throws scrivara::Error when an entry or field
// has a value of the wrong type.
[[nodiscard]] std::string format_catalog_for_llm(const AppConfig& parsed_catalog);

// Reads the catalogue named by naming.templates_file ("~" expanded) and formats it.
// A catalogue that cannot be read, parsed or formatted is reported through log as
// "Warning: Could not load {path}: {e}"; a missing or unusable one throws scrivara::Error.
[[nodiscard]] std::string
load_document_types_text(const AppConfig& config,
                         const std::function<void(const std::string&)>& log);

} // namespace scrivara
