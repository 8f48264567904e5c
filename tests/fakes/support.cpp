#include "support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/fsuid.h>
#endif

namespace scrivara::test_support {

std::uint16_t closed_loopback_port() {
    // A free port is taken and released at once, so nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose one, which getsockname then writes
    // back here.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Changes HOME for the whole process and does not restore it. The caller must keep the returned
// object, as its destruction deletes the directory.
std::unique_ptr<QTemporaryDir> temporary_home() {
    auto home = std::make_unique<QTemporaryDir>();
    if (!home->isValid()) {
        return nullptr;
    }
    qputenv("HOME", QFile::encodeName(home->path()));
    return home;
}

TomlDocument parse_toml(const std::string& text) {
    std::istringstream stream(text);
    return toml::parse<toml::preserve_comments, tsl::ordered_map>(stream, "test");
}

// Creates missing parent directories first; a short write also counts as failure.
bool write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ActingAsOtherUser::ActingAsOtherUser() {
    if (::geteuid() != 0) {
        ok_ = true; // permission bits bind this process already
        return;
    }
#ifdef __linux__
    // The file-system identity is per thread, and leaving uid 0 drops the capabilities that
    // override permission bits. setfsuid answers the previous identity; -1 only reads it.
    constexpr unsigned nobody = 65534;
    ::setfsgid(nobody);
    ::setfsuid(nobody);
    switched_ = true;
    ok_ = static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1))) == nobody;
#endif
}

ActingAsOtherUser::~ActingAsOtherUser() {
#ifdef __linux__
    if (switched_) {
        ::setfsuid(0);
        ::setfsgid(0);
    }
#endif
}

} // namespace scrivara::test_support
