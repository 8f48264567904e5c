#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace scrivara {

// Model answers keep their key order: never carry them in a sorting JSON type.
using Json = nlohmann::ordered_json;

// JSON text in the common dumps() default form: ", " and ": " separators, non-ASCII
// as lower-case \uXXXX (surrogate pairs above U+FFFF), floats in shortest round-trip
// form with at least ".0". Used for every stored JSON text.
[[nodiscard]] std::string to_json_text(const Json& value);

} // namespace scrivara
