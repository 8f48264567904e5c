#pragma once

#include "utils/errors.h"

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

// Both paths name the same existing file once links and ".." are resolved.
[[nodiscard]] bool same_file(const QString& a, const QString& b);

} // namespace scrivara
