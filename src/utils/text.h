#pragma once

#include <QString>

#include <string>

namespace scrivara {

// Shortens text for display by replacing its middle with "…". Lengths count Unicode code
// points, so a surrogate pair is never split. A text of at most max_len code points comes back
// unchanged; otherwise the result is exactly max_len long: (max_len - 1) / 2 leading code
// points, "…", and the rest taken from the end. A max_len below 1 gives an empty text.
[[nodiscard]] QString middle_ellipsis(const QString& text, int max_len = 60);

// The text without spaces, tabs and line breaks at either end (header lines, form fields).
[[nodiscard]] std::string trim_ascii_space(const std::string& text);

} // namespace scrivara
