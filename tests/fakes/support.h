#pragma once

#include "core/toml_document.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <string>

// Small helpers the test suites share: files, a private HOME and loopback ports.
namespace scrivara::test_support {

// A port on 127.0.0.1 with nothing listening on it, for "connection refused" cases.
[[nodiscard]] std::uint16_t closed_loopback_port();

// A fresh temporary folder, made HOME of this process; nullptr when it cannot be made.
[[nodiscard]] std::unique_ptr<QTemporaryDir> temporary_home();

// The TOML text as a document, as the config loader would read it; throws toml's errors.
[[nodiscard]] TomlDocument parse_toml(const std::string& text);

// Writes the bytes to path, replacing it and making its folder first; false on any failure.
[[nodiscard]] bool write_file(const QString& path, const QByteArray& bytes);

// The bytes of the file, empty when it cannot be read.
[[nodiscard]] QByteArray read_file(const QString& path);

// While alive, the calling thread reaches files as an ordinary user (nobody), so permission
// bits bind it even when the tests run as root, as CI does. Only this thread changes; ok()
// is false when the identity could not be taken (then nothing changed).
class ActingAsOtherUser final {
public:
    ActingAsOtherUser();
    ~ActingAsOtherUser();
    ActingAsOtherUser(const ActingAsOtherUser&) = delete;
    ActingAsOtherUser& operator=(const ActingAsOtherUser&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool switched_ = false;
};

} // namespace scrivara::test_support
