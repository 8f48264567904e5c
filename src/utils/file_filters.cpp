#include "utils/file_filters.h"

#include "utils/errors.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace scrivara {

namespace {

[[noreturn]] void fail(const char* prefix, const QString& directory) {
    throw Error(prefix + directory.toStdString());
}

// Orders paths as sequences of components: "a/b" before "a-b/c", so each folder's files stay
// together.
bool path_less(const QString& a, const QString& b) {
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const QChar x = a.at(i);
        const QChar y = b.at(i);
        if (x == y)
            continue;
        if (x == QLatin1Char('/'))
            return true;
        if (y == QLatin1Char('/'))
            return false;
        return x < y;
    }
    return a.size() < b.size();
}

} // namespace

bool FileFilter::is_hidden(const QString& file_path) {
    const QStringList parts =
        QDir::fromNativeSeparators(file_path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    const auto is_dot_name = [](const QString& part) {
        return part.startsWith(QLatin1Char('.')) && part != QStringLiteral(".") &&
               part != QStringLiteral("..");
    };
    const QString& name = parts.back();
    if (name == QStringLiteral(".") || name == QStringLiteral(".."))
        return false;
    return std::any_of(parts.cbegin(), parts.cend(), is_dot_name);
}

QStringList FileFilter::discover_files(const QString& directory, bool skip_hidden) {
    const QFileInfo info(directory);
    if (!info.exists())
        fail("Directory does not exist: ", directory);
    if (!info.isDir())
        fail("Path is not a directory: ", directory);

    // QDirIterator reports an unreadable folder as an empty one; open it once to tell them apart.
    std::error_code error;
    std::filesystem::directory_iterator probe(info.filesystemAbsoluteFilePath(), error);
    if (error)
        fail("Cannot access directory: ", directory);

    // Hidden entries are walked and judged by name here, the same way on every platform.
    // Both sides absolute: QDir::relativeFilePath returns a relative path unchanged, which
    // would judge the chosen folder's own name for a relative argument.
    const QDir root(info.absoluteFilePath());
    QStringList files;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (skip_hidden && is_hidden(root.relativeFilePath(QFileInfo(path).absoluteFilePath())))
            continue;
        if (is_supported_extension(path))
            files.append(path);
    }
    std::sort(files.begin(), files.end(), path_less);
    return files;
}

bool FileFilter::is_supported_extension(const QString& file_path) {
    return has_supported_extension(file_path);
}

std::pair<QStringList, QStringList> FileFilter::filter_already_processed(
    const QStringList& files, const std::function<bool(const QString&)>& is_processed_callback) {
    std::pair<QStringList, QStringList> split;
    for (const QString& file : files)
        (is_processed_callback(file) ? split.second : split.first).append(file);
    return split;
}

} // namespace scrivara
