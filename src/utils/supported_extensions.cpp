/*
 * Takes the suffix from a file name and decides by it alone whether the file is accepted and which
 * MIME type it gets. The acceptance check and the MIME lookup both lower-case what file_suffix()
 * returns, while extension_start() applies a rule of its own to leading dots.
 */
#include "utils/supported_extensions.h"

#include "utils/errors.h"

#include <QFileInfo>

namespace scrivara {

QString file_suffix(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // In "a.tar.gz" the last dot is at 5, giving ".gz".
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot);
}

qsizetype extension_start(const QString& name) {
    qsizetype start = 0;
    while (start < name.size() && name[start] == QLatin1Char('.'))
        ++start;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // For "..a" start is 2 and the last dot is 1, so the result is -1, whereas file_suffix() gives
    // ".a".
    return dot < start ? -1 : dot;
}

bool has_supported_extension(const QString& path) {
    return FILE_TYPES.contains(file_suffix(path).toLower());
}

void check_supported_extension(const QString& path) {
    if (!has_supported_extension(path)) {
        throw InvalidArgument(
            "Unsupported file format: " + file_suffix(path).toStdString() +
            ". Supported: " + FILE_TYPES.join(QStringLiteral(", ")).toStdString());
    }
}

QString mime_type_for(const QString& path) {
    const QString suffix = file_suffix(path).toLower();
    if (suffix == u".pdf")
        return QStringLiteral("application/pdf");
    if (suffix == u".png")
        return QStringLiteral("image/png");
    if (suffix == u".jpg" || suffix == u".jpeg")
        return QStringLiteral("image/jpeg");
    return QStringLiteral("application/octet-stream");
}

} // namespace scrivara
