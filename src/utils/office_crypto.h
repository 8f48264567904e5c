#pragma once

#include "utils/errors.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace scrivara {

// The password does not open the file.
class WrongPasswordError : public Error {
public:
    using Error::Error;
};

// The file is protected by a method this reader does not decrypt, or is not protected.
class UnsupportedEncryptionError : public Error {
public:
    using Error::Error;
};

// Receives the decrypted document in order, in pieces.
using ByteSink = std::function<void(const char* data, std::size_t size)>;

// Decrypts a password-protected Office file, chosen by content: Agile and Standard encryption
// of .docx/.xlsx packages, and RC4 and RC4 CryptoAPI of Word 97 documents (written out as a
// Compound File with the decrypted streams and the protection flag cleared). The password is
// checked against the file's verifier, an Agile package against its HMAC (a file without one
// is refused), and the decrypted data's signature against a ZIP package or a Compound File,
// before `sink` is first called.
//
// Throws WrongPasswordError, UnsupportedEncryptionError (XOR obfuscation, Extensible
// encryption, encrypted workbooks, unknown methods), or InvalidData for a damaged or hostile
// file: every size, count and chain is checked against the file, the Agile spin count and the
// nesting of a Word document's storages are capped, so no input makes this hang, overflow the
// stack or allocate without bound. Messages never hold the
// password. Exceptions thrown by `sink` pass through. Safe to call from any thread.
void decrypt_office(const QString& path, const QString& password, const ByteSink& sink);

// The highest Agile spin count accepted; Office writes 100000.
inline constexpr std::uint32_t kMaxAgileSpinCount = 10'000'000;

} // namespace scrivara
