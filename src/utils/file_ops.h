#pragma once

#include "utils/errors.h"

#include <QByteArray>
#include <QString>

namespace scrivara {

// The target of a move or copy exists already; nothing was changed.
class TargetExistsError : public Error {
public:
    using Error::Error;
};

// Moves a file without ever replacing an existing target: an atomic no-replace rename
// on one file system; across file systems a no-replace copy, then removal of the source.
// Throws TargetExistsError when the target exists, Error for every other failure.
void move_file_no_replace(const QString& source, const QString& target);

// Copies a file with its contents, permissions and file times into a hidden sibling of
// the target, syncs it, then renames (or links) it into place without replacing anything;
// a partial copy is removed on failure.
void copy_file_no_replace(const QString& source, const QString& target);

// A complete copy of a file (contents, permissions and file times), synced, in a hidden
// partial file of a folder, so that a caller can copy outside a lock and only place the copy
// inside it. The partial file is removed when the object goes unless it was placed.
class StagedCopy final {
public:
    StagedCopy(const QString& source, const QString& folder); // throws Error
    ~StagedCopy();
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;

    // Renames the copy to target (in the same folder) without replacing anything. Throws
    // TargetExistsError when the name is taken, and the copy stays staged for another name.
    void place(const QString& target);

private:
    QString partial_;
    bool placed_ = false;
};

// Both paths name the same existing file once links and ".." are resolved.
[[nodiscard]] bool same_file(const QString& a, const QString& b);

} // namespace scrivara
