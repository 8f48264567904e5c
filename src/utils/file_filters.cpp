/*
 * Finds the supported documents below a folder and splits file lists by whether they were already
 * processed. discover_files validates the folder, takes the recursive listing from walk_files,
 * drops hidden and unsupported paths and sorts the rest. The decision on what is processed belongs
 * to the caller's callback, and nothing is remembered here between calls.
 */
#include "utils/file_filters.h"

#include "utils/errors.h"
#include "utils/paths.h"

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
        // "a/b" and "a-b/c" first differ at index 1. By character code '-' (0x2D) would precede
        // '/' (0x2F); ranking the separator lowest puts "a/b" first.
        if (x == QLatin1Char('/'))
            return true;
        if (y == QLatin1Char('/'))
            return false;
        return x < y;
    }
    // One path is a prefix of the other, and the shorter goes first. Equal paths give false, as
    // std::sort requires.
    return a.size() < b.size();
}

} // namespace

// One dot-name anywhere in the path is enough: ".git/a.pdf" is hidden, "../a.pdf" is not. A path
// that ends in "." or ".." does not count as hidden.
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

QStringList FileFilter::walk_files(const QString& directory) {
    namespace fs = std::filesystem;
    QStringList files;
    std::error_code error;
    const fs::path root(encode_native_path(directory).toStdString());
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    // The error-code overloads do not throw; an error while advancing ends the walk with the files
    // found so far.
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        // Follows symbolic links, so a link to a regular file is listed, whereas linked folders
        // are not entered.
        if (it->is_regular_file(kind_error))
            files.append(decode_native_path(QByteArray::fromStdString(it->path().native())));
    }
    return files;
}

QStringList FileFilter::discover_files(const QString& directory, bool skip_hidden) {
    if (!native_exists(directory))
        fail("Directory does not exist: ", directory);
    if (!native_is_dir(directory))
        fail("Path is not a directory: ", directory);

    // An unreadable folder must not pass for an empty one.
    std::error_code error;
    // walk_files skips folders it has no permission for, the root included, and would return an
    // empty list; this separate opening exposes the error.
    std::filesystem::directory_iterator probe(
        std::filesystem::path(encode_native_path(directory).toStdString()), error);
    if (error)
        fail("Cannot access directory: ", directory);

    // Hidden entries are judged by their path below the chosen folder, so a folder chosen
    // inside a dot-folder is still scanned.
    const qsizetype root_length =
        directory.endsWith(u'/') ? directory.size() : directory.size() + 1;
    QStringList files;
    for (const QString& path : walk_files(directory)) {
        // For the folder "/home/.x/docs" root_length is 14, so "/home/.x/docs/a.pdf" is judged as
        // "a.pdf" and kept.
        if (skip_hidden && is_hidden(path.mid(root_length)))
            continue;
        if (is_supported_extension(path))
            files.append(path);
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end(), path_less);
    return files;
}

bool FileFilter::is_supported_extension(const QString& file_path) {
    return has_supported_extension(file_path);
}

// The first list holds the files still to be processed, the second those already done, both in
// input order. The callback must not be empty and runs once per entry.
std::pair<QStringList, QStringList> FileFilter::filter_already_processed(
    const QStringList& files, const std::function<bool(const QString&)>& is_processed_callback) {
    std::pair<QStringList, QStringList> split;
    for (const QString& file : files)
        (is_processed_callback(file) ? split.second : split.first).append(file);
    return split;
}

} // namespace scrivara
