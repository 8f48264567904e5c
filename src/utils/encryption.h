#pragma once

#include <QString>

namespace scrivara {

// Whether a file needs a password before it can be processed, chosen by its lower-cased
// suffix: ".pdf" through qpdf; ".doc", ".xls", ".docx" and ".xlsx" through the Office
// reader; anything else is not protected. Never throws: a file that cannot be read or is
// damaged counts as not protected, with a debug line under "scrivara.utils.encryption".
// Safe to call from any thread.
[[nodiscard]] bool is_file_encrypted(const QString& path);

// Every encrypted PDF counts, also one that opens without a password because it carries only
// an owner password.
[[nodiscard]] bool is_pdf_encrypted(const QString& path);

// Judged by content, so a .doc saved under a .docx name is still read as what it is.
[[nodiscard]] bool is_office_encrypted(const QString& path);

// How an Office file is protected; the decryptor picks its method from this.
enum class OfficeEncryption {
    None,
    Agile,          // .docx/.xlsx, EncryptionInfo 4.4
    Standard,       // .docx/.xlsx, EncryptionInfo 2.2, 3.2 or 4.2
    Extensible,     // .docx/.xlsx, EncryptionInfo 3.3 or 4.3
    Rc4,            // .doc/.xls, EncryptionVersionInfo 1.1
    Rc4CryptoApi,   // .doc/.xls, EncryptionVersionInfo 2.2, 3.2 or 4.2
    XorObfuscation, // .doc/.xls
    Unknown,        // protected, by a method not recognised here
};

// Reads the protection of an Office file by its content. A plain .docx/.xlsx (a ZIP package)
// is None. Throws InvalidData when the file cannot be read, is damaged, or is not an Office
// document.
[[nodiscard]] OfficeEncryption office_encryption(const QString& path);

} // namespace scrivara
