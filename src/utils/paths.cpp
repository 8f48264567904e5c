#include "utils/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scrivara {

QString executable_dir() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists (early start-up, plain tests).
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return self.exists() ? QFileInfo(self.symLinkTarget()).absolutePath() : QDir::currentPath();
}

namespace {

bool exists(const QString& path) {
    return QFileInfo::exists(path);
}

} // namespace

QString decode_native_path(const QByteArray& bytes) {
    QString out;
    // A sequence never yields more UTF-16 units than it has bytes (four bytes give two units), so
    // this is always enough.
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned char b = p[i];
        int length = 0;
        char32_t code = 0;
        // The smallest code point that needs this sequence length. It rejects overlong forms: C0
        // AF would decode to 0x2F, below 0x80, so the two bytes are kept as U+DCC0 and U+DCAF.
        char32_t minimum = 0;
        if (b < 0x80) {
            out += QLatin1Char(char(b));
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            length = 2, code = b & 0x1F, minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, code = b & 0x0F, minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, code = b & 0x07, minimum = 0x10000;
        }
        // Length is still 0 for a stray continuation byte or for F8 to FF. The bounds test comes
        // first, so a sequence cut off by the end of the input is not read past it.
        bool valid = length > 0 && i + length <= n;
        for (int k = 1; valid && k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (p[i + k] & 0x3F);
        }
        // Encoded surrogates must be refused: accepted, ED B2 80 would become U+DC80 and be
        // indistinguishable from an escaped byte 0x80.
        valid = valid && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!valid) {
            // ASCII was handled above, so b is at least 0x80 and the unit falls in U+DC80 to
            // U+DCFF. Only this byte is consumed; the next one may start a valid sequence.
            out += QChar(char16_t(0xDC00 + b));
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            out += QChar(QChar::highSurrogate(code));
            out += QChar(QChar::lowSurrogate(code));
        } else {
            out += QChar(char16_t(code));
        }
        i += length;
    }
    return out;
}

QByteArray encode_native_path(const QString& path) {
    QByteArray out;
    out.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        // Real pairs are tested before escapes, because the low half of a pair can itself lie in
        // U+DC80 to U+DCFF. U+1F480 is D83D DC80 and must become four UTF-8 bytes, not a raw 0x80.
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() &&
            QChar::isLowSurrogate(path.at(i + 1).unicode())) {
            out += QString(path.mid(i, 2)).toUtf8();
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out += char(c - 0xDC00);
        } else {
            out += QString(QChar(c)).toUtf8();
        }
    }
    return out;
}

bool qt_can_address(const QString& path) {
    return QFile::encodeName(path) == encode_native_path(path);
}

// False also covers a dangling link and a path that stat cannot reach, for example for lack of
// search permission on a folder.
bool native_exists(const QString& path) {
    struct stat st {};
    return ::stat(encode_native_path(path).constData(), &st) == 0;
}

bool native_is_dir(const QString& path) {
    struct stat st {};
    return ::stat(encode_native_path(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool native_is_file(const QString& path) {
    struct stat st {};
    return ::stat(encode_native_path(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// access checks against the real user and group IDs, not the effective ones, and it accepts a
// readable folder too.
bool native_is_readable(const QString& path) {
    return ::access(encode_native_path(path).constData(), R_OK) == 0;
}

bool open_native_for_reading(QFile& file, const QString& path) {
    if (qt_can_address(path)) {
        file.setFileName(path);
        return file.open(QIODevice::ReadOnly);
    }
    // Qt would encode this name differently, so the file is opened here and its descriptor handed
    // over. AutoCloseHandle makes the QFile its owner; if the hand-over fails, it must be closed
    // here.
    const int fd = ::open(encode_native_path(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

QString native_display_text(const QString& path) {
    return QString::fromUtf8(encode_native_path(path));
}

QString resolve_folder_part(const QString& path) {
    QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + u'/' + path;
    // Trailing slashes would leave the last component empty. The size test keeps "/" itself.
    while (absolute.size() > 1 && absolute.endsWith(u'/'))
        absolute.chop(1);
    // realpath, not Qt's canonical path, so a folder with a name Qt cannot hold still resolves.
    const auto real = [](const QString& p) -> QString {
        // realpath allocates its result with malloc when given a null buffer, hence std::free as
        // the deleter.
        const std::unique_ptr<char, void (*)(void*)> resolved(
            ::realpath(encode_native_path(p).constData(), nullptr), std::free);
        return resolved ? decode_native_path(QByteArray(resolved.get())) : QString();
    };
    const qsizetype slash = absolute.lastIndexOf(u'/');
    const QString name = absolute.mid(slash + 1);
    // These name a folder rather than an entry in one, so there is no last component to keep and
    // the whole path is resolved.
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) {
        const QString whole = real(absolute);
        return whole.isEmpty() ? QDir::cleanPath(absolute) : whole;
    }
    // Not cleaned first: "link/.." is the link target's parent, not the folder of the link.
    const QString parent = slash <= 0 ? QStringLiteral("/") : absolute.left(slash);
    QString folder = real(parent);
    if (folder.isEmpty())
        folder = QDir::cleanPath(parent);
    // The root already ends in a slash; adding another would give "//name".
    return folder == QStringLiteral("/") ? folder + name : folder + u'/' + name;
}

QString app_data_dir() {
    return QDir::homePath() + QStringLiteral("/.scrivara");
}

QString expand_user(const QString& path) {
    if (path == QStringLiteral("~"))
        return QDir::homePath();
    // Dropping only the tilde keeps the slash: "~/docs" becomes home + "/docs". A form such as
    // "~name" is returned unchanged.
    if (path.startsWith(QStringLiteral("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

QString get_bundle_dir() {
    return bundle_dir_for(executable_dir(), QStringLiteral(SCRIVARA_SOURCE_DIR));
}

QString get_resource_path(const QString& relative_path) {
    const QString exe_dir = executable_dir();
    return resource_path_in(bundle_dir_for(exe_dir, QStringLiteral(SCRIVARA_SOURCE_DIR)), exe_dir,
                            relative_path);
}

QString bundle_dir_for(const QString& exe_dir, const QString& source_dir) {
    // For /opt/app/bin this gives /opt/app/share/scrivara. The ".." is removed textually, without
    // following links.
    const QString share = QDir::cleanPath(exe_dir + QStringLiteral("/../share/scrivara"));
    if (QFileInfo(share).isDir())
        return share;
    return source_dir;
}

QString resource_path_in(const QString& base, const QString& exe_dir,
                         const QString& relative_path) {
    const bool starts_src = relative_path.startsWith(QStringLiteral("src"));
    const bool starts_src_slash = relative_path.startsWith(QStringLiteral("src/"));

    // The list is never empty, so the fallback at the end can take its front. For
    // "src/icons/a.png" the order is base/src/icons/a.png, then base/icons/a.png.
    QStringList candidates{base + QLatin1Char('/') + relative_path};
    if (!starts_src)
        candidates << base + QStringLiteral("/src/") + relative_path;
    if (starts_src_slash)
        candidates << base + QLatin1Char('/') + relative_path.mid(4);

    if (QFileInfo(exe_dir).fileName() == QStringLiteral("MacOS")) {
        const QString resources = QDir::cleanPath(exe_dir + QStringLiteral("/../Resources"));
        candidates << resources + QLatin1Char('/') + relative_path
                   << resources + QLatin1Char('/') + QFileInfo(relative_path).fileName();
        if (starts_src_slash)
            candidates << resources + QLatin1Char('/') + relative_path.mid(4);
    }
    for (const QString& candidate : candidates) {
        if (exists(candidate))
            return candidate;
    }
    // Nothing exists, so the caller gets a path that will fail to open and must handle that.
    return candidates.front();
}

} // namespace scrivara
