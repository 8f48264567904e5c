#include "utils/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace scrivara {

namespace {

QString executable_dir() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists (early start-up, plain tests).
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return self.exists() ? QFileInfo(self.symLinkTarget()).absolutePath() : QDir::currentPath();
}

bool exists(const QString& path) {
    return QFileInfo::exists(path);
}

} // namespace

QString resolve_folder_part(const QString& path) {
    QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + u'/' + path;
    while (absolute.size() > 1 && absolute.endsWith(u'/'))
        absolute.chop(1);
    const qsizetype slash = absolute.lastIndexOf(u'/');
    const QString name = absolute.mid(slash + 1);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) {
        const QString whole = QFileInfo(absolute).canonicalFilePath();
        return whole.isEmpty() ? QDir::cleanPath(absolute) : whole;
    }
    // Not cleaned first: "link/.." is the link target's parent, not the folder of the link.
    const QString parent = slash <= 0 ? QStringLiteral("/") : absolute.left(slash);
    QString folder = QFileInfo(parent).canonicalFilePath();
    if (folder.isEmpty())
        folder = QDir::cleanPath(parent);
    return folder == QStringLiteral("/") ? folder + name : folder + u'/' + name;
}

QString app_data_dir() {
    return QDir::homePath() + QStringLiteral("/.scrivara");
}

QString expand_user(const QString& path) {
    if (path == QStringLiteral("~"))
        return QDir::homePath();
    if (path.startsWith(QStringLiteral("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

QString get_bundle_dir() {
    return bundle_dir_for(executable_dir(), QStringLiteral(SCRIVARA_SOURCE_DIR));
}

QString get_resource_path(const QString& relative_path) {
    const QString exe_dir = executable_dir();
    return resource_path_in(bundle_dir_for(exe_dir, QStringLiteral(SCRIVARA_SOURCE_DIR)), exe_dir,
                            relative_path);
}

QString bundle_dir_for(const QString& exe_dir, const QString& source_dir) {
    const QString share = QDir::cleanPath(exe_dir + QStringLiteral("/../share/scrivara"));
    if (QFileInfo(share).isDir())
        return share;
    return source_dir;
}

QString resource_path_in(const QString& base, const QString& exe_dir,
                         const QString& relative_path) {
    const bool starts_src = relative_path.startsWith(QStringLiteral("src"));
    const bool starts_src_slash = relative_path.startsWith(QStringLiteral("src/"));

    QStringList candidates{base + QLatin1Char('/') + relative_path};
    if (!starts_src)
        candidates << base + QStringLiteral("/src/") + relative_path;
    if (starts_src_slash)
        candidates << base + QLatin1Char('/') + relative_path.mid(4);

    if (QFileInfo(exe_dir).fileName() == QStringLiteral("MacOS")) {
        const QString resources = QDir::cleanPath(exe_dir + QStringLiteral("/../Resources"));
        candidates << resources + QLatin1Char('/') + relative_path
                   << resources + QLatin1Char('/') + QFileInfo(relative_path).fileName();
        if (starts_src_slash)
            candidates << resources + QLatin1Char('/') + relative_path.mid(4);
    }
    for (const QString& candidate : candidates) {
        if (exists(candidate))
            return candidate;
    }
    return candidates.front();
}

} // namespace scrivara
