#pragma once

#include <QSet>
#include <QString>

namespace scrivara {

enum class DecryptionError {
    None,
    WrongPassword, // the password does not open the file
    Unsupported,   // a file type or protection method that cannot be decrypted here
    Failed,        // unreadable or damaged file, or the copy could not be written
};

struct DecryptionResult {
    bool ok = false;
    QString copy_path; // set when ok
    DecryptionError error = DecryptionError::None;
    QString message; // what went wrong, for a debug line; never holds the password
};

// Makes `path` the private folder of decrypted copies: created with mode 0700 when missing
// (its parents with the default mode), set to 0700 when its mode differs. Throws Error when
// it cannot be made, is a symbolic link or not a folder, or belongs to another user.
void prepare_private_tmp_dir(const QString& path);

// The file name for the decrypted copy of `path`: "decrypted_" and the file's name, or, when
// that is taken, "decrypted_<stem>_<n><ext>" with the smallest free n from 2. `taken_names`
// holds the names already given out in this batch (see decrypt_to_copy); they are compared
// without regard to case, for file systems that do not tell them apart. A name too long for
// the file system is shortened in its stem.
[[nodiscard]] QString copy_name_for(const QString& path, const QSet<QString>& taken_names);

// Decrypts the protected file at `path` with `password` into a copy in `tmp_dir` (prepared by
// prepare_private_tmp_dir), chosen by the lower-cased suffix: ".pdf" through qpdf (the same
// pages in a new document, without protection; a user or an owner password opens it), ".doc",
// ".xls", ".docx" and ".xlsx" through the Office decryptor.
//
// The password is checked before anything is written. The copy is written to an exclusive
// hidden sibling of mode 0600 whose name ends in ".part" and renamed into place only when
// complete, replacing a copy of that name left by an earlier batch; on any failure the partial
// file is removed, and a process killed while writing leaves only the ".part" file, which no
// folder scan takes for a document. On success the copy's name is added to `taken_names`, so
// two files of one batch with the same name get distinct copies.
//
// Never throws. Failures other than a wrong password are logged at debug level under
// "scrivara.utils.decryption" as "Decryption failed for <path>: <message>".
[[nodiscard]] DecryptionResult decrypt_to_copy(const QString& path, const QString& password,
                                               const QString& tmp_dir, QSet<QString>& taken_names);

} // namespace scrivara
