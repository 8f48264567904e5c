#pragma once

#include <QByteArray>
#include <QString>

class QFile;

namespace scrivara {

// ~/.scrivara, from $HOME at the time of the call; not created here.
[[nodiscard]] QString app_data_dir();

// Replaces a leading "~" or "~/" with the home folder.
[[nodiscard]] QString expand_user(const QString& path);

// The absolute path of a file as the kernel reads it: the folder part resolved as realpath
// does (links followed, then ".."), the last component kept as written, so a link stays a
// link. A folder part that does not exist is only made absolute and cleaned.
[[nodiscard]] QString resolve_folder_part(const QString& path);

// File names as the file system holds them, carried losslessly in a QString. Valid UTF-8
// decodes as usual; each byte of an invalid sequence becomes the lone surrogate U+DC80 + byte,
// which encode_native_path turns back into that byte. Qt's QFile::encodeName/decodeName put
// U+FFFD in place of such bytes, so Qt's file classes cannot reach these names: code that
// must touch one goes through these functions (qt_can_address tells when it must).
[[nodiscard]] QString decode_native_path(const QByteArray& bytes);
[[nodiscard]] QByteArray encode_native_path(const QString& path);
[[nodiscard]] bool qt_can_address(const QString& path);
// Whether the path leads to something, or to a folder, links followed, by its native name.
[[nodiscard]] bool native_exists(const QString& path);
[[nodiscard]] bool native_is_dir(const QString& path);
[[nodiscard]] bool native_is_file(const QString& path);
// Whether this process may read the file, by its native name.
[[nodiscard]] bool native_is_readable(const QString& path);
// Opens file for reading by the native name of path (also one Qt's file classes cannot
// reach); false with nothing open when it cannot be read.
[[nodiscard]] bool open_native_for_reading(QFile& file, const QString& path);
// A native name as valid text, for messages and form fields: each byte that is not UTF-8
// shows as U+FFFD. Not a path to open: encode_native_path gives that.
[[nodiscard]] QString native_display_text(const QString& path);

// The folder of the running executable.
[[nodiscard]] QString executable_dir();

// The folder that holds the program's resource files: <exe>/../share/scrivara in a
// build or installed tree, else the source root.
[[nodiscard]] QString get_bundle_dir();

// First existing candidate for a resource, else bundle/relative_path.
[[nodiscard]] QString get_resource_path(const QString& relative_path);

// get_bundle_dir for an executable in exe_dir, falling back to source_dir.
[[nodiscard]] QString bundle_dir_for(const QString& exe_dir, const QString& source_dir);

// get_resource_path against a given base folder and executable folder. Candidates in order:
// base/rel; base/src/rel unless rel starts with "src"; base/rel without a leading "src/"; and
// when exe_dir is an application bundle's "MacOS" folder, its sibling "Resources" with rel,
// with rel's file name, and with rel without a leading "src/".
[[nodiscard]] QString resource_path_in(const QString& base, const QString& exe_dir,
                                       const QString& relative_path);

} // namespace scrivara
