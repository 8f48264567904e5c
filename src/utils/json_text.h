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

// The shortest text that reads back to the same double, always with a point or an
// exponent: 15.0, 0.1, 1e+16, 1e-05 (exponent form below 1e-4 and from 1e16 on);
// "nan", "inf" and "-inf" for the values that have no digits.
[[nodiscard]] std::string float_repr(double value);

} // namespace scrivara
