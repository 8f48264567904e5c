#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

class QFileDevice;
class QProcess;

// The few calls that differ between operating systems, behind one interface. The build
// compiles one implementation (platform_posix.cpp here); callers hold no #ifdef.
// Failures come back as std::error_code of the generic category, so callers compare
// them with std::errc (file_exists, cross_device_link) whatever the system.
namespace scrivara::platform {

// Renames a file without ever replacing an existing target: an atomic no-replace rename
// where the file system has one, otherwise a hard link then removal of the source name.
[[nodiscard]] std::error_code rename_no_replace(const QString& from, const QString& to);

// Creates `to`, which must not exist, as a copy of `from`: its bytes, its permission bits
// (set explicitly, not cut by the umask) and its access and modification times, synced to
// disk before returning. A partial `to` is removed on failure.
[[nodiscard]] std::error_code copy_new_file(const QString& from, const QString& to);

// Removes a file name.
std::error_code remove_file(const QString& path);

// Flushes an open file's data to the disk.
[[nodiscard]] std::error_code sync_file(QFileDevice& file);

// What tells one file apart from a later one under the same name: device, inode and the
// time it was created. Absent when the file does not exist or the file system keeps no
// creation time (an inode number alone may be given again to a new file).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birth_seconds = 0;
    std::uint32_t birth_nanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};
[[nodiscard]] std::optional<FileIdentity> file_identity(const char* native_path);

// What stays the same while a file keeps its bytes: device, inode, size and modification
// time. A rename keeps it; a write or a copy does not. Absent when the path is no regular file.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
[[nodiscard]] std::optional<FileStamp> file_stamp(const char* native_path);

// Flushes the folder holding a file to the disk, so the file's name survives a crash.
[[nodiscard]] std::error_code sync_parent_folder(const char* native_path);

// Names the calling thread for debuggers and process listings (the kernel may keep only
// the first 15 bytes).
void set_current_thread_name(const std::string& name);

// Prepares a helper process that must not show a window of its own (a console window on
// some systems); nothing to do where none would appear.
void prepare_background_process(QProcess& process);

// The readable name of an exception's dynamic type ("scrivara::InvalidData").
[[nodiscard]] std::string exception_type_name(const std::exception& e);

} // namespace scrivara::platform
