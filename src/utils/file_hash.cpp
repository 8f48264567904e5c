#include "utils/file_hash.h"

#include "utils/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <atomic>

namespace scrivara {

namespace {
std::atomic<std::uint64_t> bytes_hashed{0};
}

std::uint64_t md5_bytes_read() {
    return bytes_hashed.load();
}

std::optional<platform::FileStamp> file_stamp(const QString& path) {
    return platform::file_stamp(encode_native_path(path).constData());
}

std::optional<FileDigest> md5_of_file(const QString& path) {
    // By the native name, so a name that is not UTF-8 is read too.
    if (!native_is_file(path))
        return std::nullopt;
    QFile file;
    if (!open_native_for_reading(file, path))
        return std::nullopt;
    QCryptographicHash md5(QCryptographicHash::Md5);
    std::int64_t size = 0;
    QByteArray chunk;
    while (!(chunk = file.read(1 << 16)).isEmpty()) {
        md5.addData(chunk);
        size += chunk.size();
        bytes_hashed.fetch_add(static_cast<std::uint64_t>(chunk.size()), std::memory_order_relaxed);
    }
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return FileDigest{QString::fromLatin1(md5.result().toHex()), size};
}

QString resolved_path(const QString& path) {
    QString head = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList tail;
    // Climbs to the nearest existing ancestor: if only /a/link exists of /a/link/x/y, tail becomes
    // x, y and is appended to the link's target.
    while (!head.isEmpty()) {
        const QFileInfo info(head);
        if (info.exists()) {
            QString resolved = info.canonicalFilePath();
            if (resolved.isEmpty())
                resolved = head;
            for (const QString& part : std::as_const(tail))
                resolved = QDir::cleanPath(resolved + QLatin1Char('/') + part);
            return resolved;
        }
        const QString parent = info.path();
        // The root is its own parent, so the climb ends here.
        if (parent == head)
            break;
        tail.prepend(info.fileName());
        head = parent;
    }
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString md5_of_path_text(const QString& path) {
    return QString::fromLatin1(
        QCryptographicHash::hash(encode_native_path(resolved_path(path)), QCryptographicHash::Md5)
            .toHex());
}

QString file_md5(const QString& path) {
    if (const auto digest = md5_of_file(path))
        return digest->md5_hex;
    return md5_of_path_text(path);
}

} // namespace scrivara
