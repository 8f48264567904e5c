#include "utils/file_ops.h"

#include "utils/paths.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace scrivara {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void fail(const QString& what, const QString& path, int err)
{
    if (err == EEXIST)
        throw TargetExistsError("File already exists: " + path.toStdString());
    throw Error(what.toStdString() + " " + path.toStdString() + ": " + errno_text(err));
}

int rename_noreplace(const QByteArray& from, const QByteArray& to)
{
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.constData(), AT_FDCWD, to.constData(),
                  RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != ENOSYS && errno != EINVAL)
        return errno;
#endif
    // File systems without renameat2: a hard link refuses an existing target too.
    if (::link(from.constData(), to.constData()) != 0)
        return errno;
    if (::unlink(from.constData()) != 0) {
        const int err = errno;
        ::unlink(to.constData());
        return err;
    }
    return 0;
}

// A copy left behind by a killed process ends in ".part", so no later scan takes it
// for a document; the name stays short whatever the target's length.
QString hidden_sibling(const QString& target)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const QFileInfo info(target);
    return info.absolutePath() + QStringLiteral("/.scrivara-partial-") +
           QString::number(rng(), 16) + QStringLiteral(".part");
}

void copy_contents(const QByteArray& from, const QByteArray& to, struct stat& st)
{
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail(QStringLiteral("Cannot open"), QString::fromLocal8Bit(from), errno);
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        fail(QStringLiteral("Cannot read"), QString::fromLocal8Bit(from), err);
    }
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           st.st_mode & 07777);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        fail(QStringLiteral("Cannot create"), QString::fromLocal8Bit(to), err);
    }
    char buffer[1 << 16];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                err = errno;
                break;
            }
            done += w;
        }
        if (err)
            break;
    }
    if (!err) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        if (::fsync(out) != 0)
            err = errno;
    }
    ::close(in);
    if (::close(out) != 0 && !err)
        err = errno;
    if (err) {
        ::unlink(to.constData());
        fail(QStringLiteral("Cannot copy to"), QString::fromLocal8Bit(to), err);
    }
}

} // namespace

StagedCopy::StagedCopy(const QString& source, const QString& folder)
    : partial_(encode_native_path(hidden_sibling(folder + QStringLiteral("/x")))) {
    struct stat st {};
    copy_contents(encode_native_path(source), partial_, st);
}

StagedCopy::~StagedCopy() {
    if (!placed_)
        ::unlink(partial_.constData());
}

void StagedCopy::place(const QString& target) {
    // A rename first: FAT and exFAT drives, common targets of an organised tree, have no
    // hard links but do refuse to replace on rename.
    const int err = rename_noreplace(partial_, encode_native_path(target));
    if (err != 0)
        fail(QStringLiteral("Cannot create"), target, err);
    placed_ = true;
}

void copy_file_no_replace(const QString& source, const QString& target) {
    if (QFileInfo(target).exists() || QFileInfo(target).isSymLink())
        fail(QString(), target, EEXIST);
    StagedCopy staged(source, QFileInfo(target).absolutePath());
    staged.place(target);
}

void move_file_no_replace(const QString& source, const QString& target)
{
    const QByteArray from = encode_native_path(source);
    const QByteArray to = encode_native_path(target);
    const int err = rename_noreplace(from, to);
    if (err == 0)
        return;
    if (err != EXDEV)
        fail(QStringLiteral("Cannot move to"), target, err);
    // Across file systems: the copy lands complete or not at all, then the source goes.
    copy_file_no_replace(source, target);
    if (::unlink(from.constData()) != 0) {
        const int unlink_err = errno;
        ::unlink(to.constData());
        fail(QStringLiteral("Cannot remove"), source, unlink_err);
    }
}

bool same_file(const QString& a, const QString& b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

} // namespace scrivara
