#pragma once

#include <QString>

namespace scrivara {

// A tooltip text that Qt shows literally: tooltips guess rich text from the content, so
// outside text (file names, service messages) is escaped inside an explicit rich-text tag.
[[nodiscard]] inline QString plain_tooltip(const QString& text) {
    if (text.isEmpty())
        return {};
    return QStringLiteral("<qt style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</qt>");
}

} // namespace scrivara
