#pragma once

#include "core/storage_manager.h"

#include <QString>

#include <cstdint>

namespace scrivara {

// Texts of the page, apart from the widgets so they can be checked as tables.
namespace history_text {
// The record's value at key: strings as they are, numbers as JSON writes them, null and
// absent as empty.
[[nodiscard]] QString field_text(const DocumentRecord& record, const char* key);
// "Confidence: {percent}%", the confidence times 100 rounded half to even; empty for a
// null or non-finite value or one that is no number.
[[nodiscard]] QString confidence(const Json& value);
// "Provider: …  ·  Model: …  ·  Time: 2.2s  ·  Size: 1.5 KB", each part only when known.
[[nodiscard]] QString meta_line(const DocumentRecord& record);
// The extracted fields line: rich text (escaped, keys in bold) for an object or an array,
// the stored text as plain text when it is not JSON.
struct FieldsLine {
    QString text;
    bool rich = false;
};
[[nodiscard]] FieldsLine fields_line(const Json& stored);
// "0 documents", "{total} document(s)" or "{first}–{last} of {total} documents".
[[nodiscard]] QString count_label(std::int64_t total, std::int64_t page, std::int64_t rows,
                                  std::int64_t page_size = 100);
// A zero-width space after every "_", so long names wrap there.
[[nodiscard]] QString wrap_underscores(const QString& name);
// Rich text that shows the text literally, wrapping within width pixels.
[[nodiscard]] QString tooltip(const QString& text, int width);
} // namespace history_text

} // namespace scrivara
