#pragma once

#include "utils/supported_extensions.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

namespace scrivara {

// Which files of a folder the batch takes. Everything here is stateless and thread-safe.
class FileFilter final {
public:
    FileFilter() = delete;

    inline static const QStringList SUPPORTED_EXTENSIONS = FILE_TYPES;

    // A path whose own name starts with "." is hidden, and so is anything below a folder of the
    // path (as handed in) whose name starts with "."; "." and ".." themselves never count.
    [[nodiscard]] static bool is_hidden(const QString& file_path);

    // Supported files anywhere below directory, sorted by path component by component.
    // Hidden entries are judged by their path below directory, so a folder chosen inside a
    // dot-folder is still scanned. Links to folders are not followed; entries that cannot be
    // examined are passed over. Throws Error when directory is missing, not a folder, or
    // cannot be read.
    [[nodiscard]] static QStringList discover_files(const QString& directory,
                                                    bool skip_hidden = true);

    // Every file (or link to one) at any depth below directory, hidden ones included, in the
    // order of the file system's walk. Names come as the file system holds them
    // (decode_native_path), also those that are not valid UTF-8. Links to folders are not
    // followed; entries that cannot be examined are passed over.
    [[nodiscard]] static QStringList walk_files(const QString& directory);

    [[nodiscard]] static bool is_supported_extension(const QString& file_path);

    // Splits files, keeping their order, into (not yet processed, already processed).
    [[nodiscard]] static std::pair<QStringList, QStringList>
    filter_already_processed(const QStringList& files,
                             const std::function<bool(const QString&)>& is_processed_callback);
};

} // namespace scrivara
