#pragma once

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

// What stays the same for a file's bytes while it keeps its content: device, inode, size and
// modification time. A rename keeps it; a write or a copy does not.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
// None when the path is no regular file.
[[nodiscard]] std::optional<FileIdentity> file_identity(const QString& path);

// Absolute path with symbolic links resolved for the part of it that exists.
[[nodiscard]] QString resolved_path(const QString& path);

// The MD5 of the UTF-8 text of resolved_path(path): what stands for a file that cannot be
// read, so the value stays stable for that path.
[[nodiscard]] QString md5_of_path_text(const QString& path);

// The MD5 of the file's content, or of its path text when it cannot be read. The document
// database and the cloud client both key files by this value.
[[nodiscard]] QString file_md5(const QString& path);

} // namespace scrivara
