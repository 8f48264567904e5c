#pragma once

#include <QString>

#include <algorithm>
#include <string>
#include <string_view>

namespace scrivara {

// Shortens text for display by replacing its middle with "…". Lengths count Unicode code
// points, so a surrogate pair is never split. A text of at most max_len code points comes back
// unchanged; otherwise the result is exactly max_len long: (max_len - 1) / 2 leading code
// points, "…", and the rest taken from the end. A max_len below 1 gives an empty text.
[[nodiscard]] QString middle_ellipsis(const QString& text, int max_len = 60);

// The text without spaces, tabs and line breaks at either end (header lines, form fields).
[[nodiscard]] std::string trim_ascii_space(const std::string& text);

// Whether the text is one or more ASCII digits and nothing else.
[[nodiscard]] inline bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace scrivara
