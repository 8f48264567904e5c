/*
 * Shortens text around an ellipsis by code points and trims ASCII blanks from byte strings.
 */
#include "utils/text.h"

#include <QList>

namespace scrivara {

QString middle_ellipsis(const QString& text, int max_len) {
    if (text.isEmpty())
        return text;
    const QList<uint> code_points = text.toUcs4();
    if (code_points.size() <= max_len)
        return text;
    // Must precede the arithmetic: a max_len of 0 would make tail -1.
    if (max_len < 1)
        return {};

    // The tail gets the odd code point: for max_len 6, head is 2 and tail 3.
    const qsizetype head = (max_len - 1) / 2;
    const qsizetype tail = max_len - 1 - head;
    QList<uint> result;
    result.reserve(max_len);
    result.append(code_points.first(head));
    result.append(U'\u2026');
    result.append(code_points.last(tail));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(result.constData()), result.size());
}

std::string trim_ascii_space(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace scrivara
