/*
 * Writes Json values as one-line ASCII JSON text and floating-point numbers in repr() style.
 * to_json_text hands an empty string to append_value, which appends to it and calls itself for the
 * items of lists and objects. Strings pass through append_string, which decodes UTF-8 one code
 * point at a time and escapes what is not printable ASCII. Finite floats go to float_repr, which
 * is also usable on its own. No state outlives a call.
 */
#include "utils/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace scrivara {

namespace {

void append_hex4(std::string& out, std::uint32_t unit) {
    // The mask limits the number to four digits, so six characters and the closing null fit.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit & 0xFFFFu));
    out += buf;
}

// Decodes one UTF-8 sequence at s[i]; a malformed one reads as U+FFFD and consumes one
// byte, so text of unknown origin still gives valid ASCII JSON.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    constexpr std::uint32_t replacement = 0xFFFD;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // Smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
    // below 0x80, and is refused.
    std::uint32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1Fu;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        ++i;
        return replacement;
    }
    // Must come before the continuation bytes are read, or a sequence cut off at the end would
    // read past the text. Only the lead byte is consumed, so a final E2 82 gives two replacement
    // characters.
    if (i + length > s.size()) {
        ++i;
        return replacement;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return replacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // Surrogate values are refused too, since append_string makes surrogate pairs itself.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return replacement;
    }
    i += length;
    return cp;
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint32_t cp = next_code_point(s, i);
        // The continue statements in the cases go on with the while loop and skip the general
        // output below.
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        default:
            break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_hex4(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            append_hex4(out, 0xD800 + (v >> 10));
            append_hex4(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        // Tested before float_repr, which would write "nan" and "inf" instead. These words are
        // outside strict JSON, so a strict parser refuses them.
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d > 0 ? "Infinity" : "-Infinity";
        else
            out += float_repr(d);
        return;
    }
    case Json::value_t::string:
        append_string(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::binary: {
        // Not produced by any parser; written as the list of its bytes.
        out += '[';
        bool first = true;
        for (const auto b : value.get_binary()) {
            if (!first)
                out += ", ";
            first = false;
            out += std::to_string(static_cast<unsigned>(b));
        }
        out += ']';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            append_value(out, item);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            append_string(out, key);
            out += ": ";
            append_value(out, item);
        }
        out += '}';
        return;
    }
    }
}

} // namespace

std::string float_repr(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits, then laid out the way repr() lays them out.
    char buf[64];
    // The scientific form has one digit before the point and always an exponent, which makes it
    // easy to take apart below.
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc())
        return "0.0"; // cannot happen with this buffer size
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos))
        if (c != '.')
            digits += c;
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    // 1234.5 arrives as 1.2345e+03: the digits are 12345, the exponent is 3 and point is 4, so the
    // decimal point goes after the fourth digit.
    const int point = exponent + 1; // digits read as 0.DIGITS x 10^point
    const int count = static_cast<int>(digits.size());

    // Plain notation runs from 0.0001 (point -3) up to just below 1e16 (point 16). 0.00001 has
    // point -4 and becomes 1e-05.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= count) {
            // Zeros fill up to the decimal point, and ".0" keeps the number recognisable as a
            // float: 100 has the single digit 1 and point 3, giving 100.0. Zero gives 0.0.
            out += digits;
            out.append(static_cast<std::size_t>(point - count), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.front();
    if (count > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char exp_buf[16];
    // The exponent has a sign and at least two digits, as in 1.5e-07.
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
    return out;
}

std::string to_json_text(const Json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

} // namespace scrivara
