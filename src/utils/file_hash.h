#pragma once

#include "utils/platform.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace scrivara {

// The MD5 of a file's content as 32 lower-case hexadecimal characters, with the number of
// bytes hashed; absent when the path is not a readable file.
struct FileDigest {
    QString md5_hex;
    std::int64_t size = 0;
};
[[nodiscard]] std::optional<FileDigest> md5_of_file(const QString& path);

// Bytes md5_of_file has read in this process, for tests of how often a file is read.
[[nodiscard]] std::uint64_t md5_bytes_read();

// The stamp of a file by its (possibly not UTF-8) name; see platform::file_stamp.
[[nodiscard]] std::optional<platform::FileStamp> file_stamp(const QString& path);

// Absolute path with symbolic links resolved for the part of it that exists.
[[nodiscard]] QString resolved_path(const QString& path);

// The MD5 of the UTF-8 text of resolved_path(path): what stands for a file that cannot be
// read, so the value stays stable for that path.
[[nodiscard]] QString md5_of_path_text(const QString& path);

// The MD5 of the file's content, or of its path text when it cannot be read. The document
// database and the cloud client both key files by this value.
[[nodiscard]] QString file_md5(const QString& path);

} // namespace scrivara
