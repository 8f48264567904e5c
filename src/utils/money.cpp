#include "utils/money.h"

#include "utils/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace scrivara {

namespace {

constexpr double kLimitRupees = 1e15; // beyond any amount a ledger holds; paise stay exact

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the white space at text[i], 0 when there is none: ASCII white space and
// the no-break, narrow no-break and thin spaces that printed figures use.
std::size_t space_at(std::string_view text, std::size_t i) {
    if (i >= text.size())
        return 0;
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
        return 1;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\xA0"))
        return 2;
    if (rest.starts_with("\xE2\x80\xAF") || rest.starts_with("\xE2\x80\x89"))
        return 3;
    return 0;
}

// The length of a space that may stand between digit groups: one space character, no tab
// or line break.
std::size_t group_space_at(std::string_view text, std::size_t i) {
    if (i < text.size() && text[i] == ' ')
        return 1;
    const std::size_t length = space_at(text, i);
    return length > 1 ? length : 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t i) {
    while (const std::size_t length = space_at(text, i))
        i += length;
    return i;
}

bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a currency word or sign at text[i], 0 when there is none. A word does not
// run on into letters ("Refund" is no "Re").
std::size_t currency_at(std::string_view text, std::size_t i) {
    const std::string_view rest = text.substr(std::min(i, text.size()));
    if (rest.starts_with("\xE2\x82\xB9")) // ₹
        return 3;
    for (const std::string_view word : {"INR", "Rs.", "Rs", "Re.", "Re"}) {
        if (rest.size() < word.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k) {
            const char a = rest[k];
            const char b = word[k];
            same = a == b || (letter(b) && (a | 0x20) == (b | 0x20));
        }
        if (!same)
            continue;
        if (word.back() != '.' && word.size() < rest.size() && letter(rest[word.size()]))
            continue;
        return word.size();
    }
    return 0;
}

std::size_t digits_at(std::string_view text, std::size_t i) {
    std::size_t end = i;
    while (end < text.size() && digit(text[end]))
        ++end;
    return end - i;
}

// The number at text[i]: its plain form ("-1234.50", "12e2") and where it ends.
struct NumberText {
    std::string plain;
    bool exponent = false;
    std::size_t end = 0;
};

std::optional<NumberText> number_at(std::string_view text, std::size_t i) {
    NumberText number;
    const std::size_t first = digits_at(text, i);
    std::string whole(text.substr(i, first));
    std::size_t j = i + first;
    if (first > 0) {
        // Digit groups: all split by the same separator, then checked for their sizes.
        std::vector<std::size_t> groups;
        char separator = 0; // ',' or ' ' for any space
        for (;;) {
            std::size_t length = 0;
            char kind = 0;
            if (j < text.size() && text[j] == ',') {
                length = 1;
                kind = ',';
            } else if ((length = group_space_at(text, j)) > 0) {
                kind = ' ';
            }
            if (length == 0 || (separator && kind != separator))
                break;
            const std::size_t group = digits_at(text, j + length);
            if (group == 0) {
                if (kind == ',')
                    return std::nullopt; // "1,,2", "1,"
                break;                   // "500 Cr": the number ended
            }
            separator = kind;
            whole.append(text.substr(j + length, group));
            groups.push_back(group);
            j += length + group;
        }
        if (!groups.empty()) {
            if (first > 3 || groups.back() != 3)
                return std::nullopt;
            const std::size_t middle = groups.size() > 1 ? groups.front() : 3;
            for (std::size_t k = 0; k + 1 < groups.size(); ++k)
                if (groups[k] != middle || (middle != 2 && middle != 3))
                    return std::nullopt;
        }
        if (!groups.empty() && j < text.size() && (text[j] == 'e' || text[j] == 'E'))
            return std::nullopt;
    }
    number.plain = whole;
    if (j < text.size() && text[j] == '.') {
        const std::size_t fraction = digits_at(text, j + 1);
        if (first == 0 && fraction == 0)
            return std::nullopt;
        number.plain.append(text.substr(j, fraction + 1));
        j += fraction + 1;
    } else if (first == 0) {
        return std::nullopt;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-'))
            ++k;
        const std::size_t exponent = digits_at(text, k);
        if (exponent == 0)
            return std::nullopt;
        number.plain.append(text.substr(j, k + exponent - j));
        number.exponent = true;
        j = k + exponent;
    }
    number.end = j;
    return number;
}

std::optional<std::int64_t> paise_of_double(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= kLimitRupees)
        return std::nullopt;
    return paise_from_double(value);
}

} // namespace

std::optional<std::int64_t> paise_from_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !all_digits(whole)) ||
        (!fraction.empty() && !all_digits(fraction)))
        return std::nullopt;
    std::string_view digits = whole;
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    if (digits.size() > 15) // beyond any amount a ledger holds; int64 paise stay exact
        return std::nullopt;
    std::int64_t paise = 0;
    for (const char c : digits)
        paise = paise * 10 + (c - '0');
    paise *= 100;
    const auto fraction_digit = [&](std::size_t k) {
        return k < fraction.size() ? fraction[k] - '0' : 0;
    };
    paise += fraction_digit(0) * 10 + fraction_digit(1);
    if (fraction_digit(2) >= 5)
        ++paise;
    return negative ? -paise : paise;
}

std::int64_t paise_from_double(double value) {
    if (!std::isfinite(value))
        return 0;
    std::array<char, 512> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed);
    if (ec == std::errc()) {
        if (const auto paise = paise_from_decimal(std::string_view(buffer.data(), end)))
            return *paise;
    }
    constexpr double limit = 9.0e18;
    return static_cast<std::int64_t>(
        std::fmax(-limit, std::fmin(limit, std::round(value * 100.0))));
}

std::string format_paise(std::int64_t paise) {
    const bool negative = paise < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(paise) : static_cast<std::uint64_t>(paise);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%s%llu.%02llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 100),
                  static_cast<unsigned long long>(magnitude % 100));
    return buffer;
}

std::optional<std::int64_t> read_amount(std::string_view text) {
    std::size_t i = skip_spaces(text, 0);
    char sign = 0;
    const auto take_sign = [&] {
        if (sign == 0 && i < text.size() && (text[i] == '+' || text[i] == '-')) {
            sign = text[i];
            i = skip_spaces(text, i + 1);
        }
    };
    take_sign();
    const std::size_t prefix = currency_at(text, i);
    if (prefix > 0) {
        i = skip_spaces(text, i + prefix);
        take_sign();
    }
    const std::optional<NumberText> number = number_at(text, i);
    if (!number)
        return std::nullopt;
    i = number->end;
    if (text.substr(i).starts_with("/-"))
        i += 2;
    i = skip_spaces(text, i);
    if (prefix == 0) {
        if (const std::size_t suffix = currency_at(text, i))
            i = skip_spaces(text, i + suffix);
    }
    if (i != text.size())
        return std::nullopt;
    const std::string plain = (sign == '-' ? "-" : "") + number->plain;
    if (!number->exponent)
        return paise_from_decimal(plain);
    double value = 0;
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (ec != std::errc() || end != plain.data() + plain.size())
        return std::nullopt;
    return paise_of_double(value);
}

std::optional<std::int64_t> read_amount(const Json& value) {
    if (value.is_number())
        return paise_of_double(value.get<double>());
    if (value.is_string())
        return read_amount(std::string_view(value.get_ref<const std::string&>()));
    return std::nullopt;
}

bool blank_amount(const Json& value) {
    if (value.is_null())
        return true;
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    return skip_spaces(text, 0) == text.size();
}

} // namespace scrivara
