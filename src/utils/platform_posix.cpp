// POSIX (Linux) implementation of utils/platform.h.

#include "utils/platform.h"

#include "utils/paths.h"

#include <QFileDevice>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
// Fallback for C library headers that lack the flag; the value is the one in the kernel's
// interface.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace scrivara::platform {

namespace {

std::error_code errno_code(int err) {
    return {err, std::generic_category()};
}

// Must be called right after the failing call, since any later system call may overwrite errno.
std::error_code last_error() {
    return errno_code(errno);
}

// Writes all of buffer, retrying interrupted and short writes.
bool write_all(int fd, const char* buffer, ssize_t size) {
    for (ssize_t done = 0; done < size;) {
        const ssize_t written = ::write(fd, buffer + done, static_cast<size_t>(size - done));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += written;
    }
    return true;
}

// Copies contents and metadata between two open descriptors, which stay the caller's to close. The
// order matters: times are set after the last write, because writing updates the modification
// time, and fsync comes last so that it covers both data and metadata. The first failure ends the
// copy and leaves a partial file for copy_new_file to remove.
std::error_code copy_open_files(int in, int out, const struct stat& st) {
    // open() cut the mode by the umask; the copy keeps the source's bits.
    if (::fchmod(out, st.st_mode & 07777) != 0)
        return last_error();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            // A signal arrived before any data was read; nothing was lost, so the read is
            // repeated.
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (!write_all(out, buffer, n))
            return last_error();
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0)
        return last_error();
    if (::fsync(out) != 0)
        return last_error();
    return {};
}

} // namespace

std::error_code rename_no_replace(const QString& from, const QString& to) {
    const QByteArray source = encode_native_path(from);
    const QByteArray target = encode_native_path(to);
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, source.constData(), AT_FDCWD, target.constData(),
                  RENAME_NOREPLACE) == 0)
        return {};
    // ENOSYS means the kernel lacks the call, EINVAL that the file system does not support the
    // flag; both lead to the hard link. Anything else, such as EEXIST for a taken target, is the
    // final answer.
    if (errno != ENOSYS && errno != EINVAL)
        return last_error();
#endif
    // File systems without renameat2: a hard link refuses an existing target too.
    if (::link(source.constData(), target.constData()) != 0)
        return last_error();
    // The file now has both names. If the source name cannot be removed, the new one is withdrawn
    // so that a failed rename leaves the source as it was. The error is saved first because the
    // second unlink may change errno.
    if (::unlink(source.constData()) != 0) {
        const std::error_code error = last_error();
        ::unlink(target.constData());
        return error;
    }
    return {};
}

std::error_code copy_new_file(const QString& from, const QString& to) {
    const QByteArray source = encode_native_path(from);
    const QByteArray target = encode_native_path(to);
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return last_error();
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const std::error_code error = last_error();
        ::close(in);
        return error;
    }
    // O_EXCL makes the call fail when the target exists, even as a dangling link. That failure
    // returns without an unlink, since the name then belongs to someone else's file.
    const int out =
        ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const std::error_code error = last_error();
        ::close(in);
        return error;
    }
    std::error_code error = copy_open_files(in, out, st);
    ::close(in);
    // Some file systems report a write failure only at close, so its result counts, but it does
    // not replace an earlier error.
    if (::close(out) != 0 && !error)
        error = last_error();
    if (error)
        ::unlink(target.constData());
    return error;
}

std::error_code remove_file(const QString& path) {
    if (::unlink(encode_native_path(path).constData()) != 0)
        return last_error();
    return {};
}

// Works on the descriptor, so data still in the QFileDevice's own buffer is not covered; the
// caller flushes that first.
std::error_code sync_file(QFileDevice& file) {
    if (::fsync(file.handle()) != 0)
        return last_error();
    return {};
}

std::optional<FileIdentity> file_identity(const char* native_path) {
    struct statx st {};
    // The call can succeed without a creation time, so the returned mask is checked as well. With
    // flags 0 a link is followed and its target identified.
    if (::statx(AT_FDCWD, native_path, 0, STATX_INO | STATX_BTIME, &st) != 0 ||
        !(st.stx_mask & STATX_BTIME))
        return std::nullopt;
    return FileIdentity{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino,
                        st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
}

std::optional<FileStamp> file_stamp(const char* native_path) {
    struct stat st {};
    if (::stat(native_path, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                         st.st_mtim.tv_nsec};
}

std::error_code sync_parent_folder(const char* native_path) {
    std::string folder(native_path);
    const auto slash = folder.rfind('/');
    // "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", the current folder.
    folder = slash == std::string::npos ? std::string(".")
                                        : (slash == 0 ? std::string("/") : folder.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    const int rc = ::fsync(fd);
    // Taken before close, which could overwrite errno.
    const std::error_code error = rc != 0 ? last_error() : std::error_code();
    ::close(fd);
    return error;
}

// pthread_setname_np rejects names longer than 15 bytes plus the terminator instead of shortening
// them, so the name is cut here.
void set_current_thread_name(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void prepare_background_process(QProcess&) {}

std::string exception_type_name(const std::exception& e) {
    // std::exception is polymorphic, so typeid on the reference yields the thrown object's own
    // type. The mangled name is returned if demangling fails.
    const char* mangled = typeid(e).name();
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

} // namespace scrivara::platform
