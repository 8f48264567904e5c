#include "gui/file_reveal.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace scrivara {

void reveal_in_file_manager(const QString& path) {
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
#if defined(Q_OS_MACOS)
    QProcess::startDetached(QStringLiteral("open"),
                            {QStringLiteral("-R"), info.absoluteFilePath()});
#elif defined(Q_OS_WIN)
    if (info.isDir())
        QProcess::startDetached(QStringLiteral("explorer"),
                                {QDir::toNativeSeparators(info.absoluteFilePath())});
    else
        QProcess::startDetached(
            QStringLiteral("explorer"),
            {QStringLiteral("/select,") + QDir::toNativeSeparators(info.absoluteFilePath())});
#else
    // The desktop services run xdg-open detached; a folder that is gone opens nothing.
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    if (QFileInfo(folder).isDir())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
#endif
}

} // namespace scrivara
