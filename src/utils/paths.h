#pragma once

#include <QString>

namespace scrivara {

// ~/.scrivara, from $HOME at the time of the call; not created here.
[[nodiscard]] QString app_data_dir();

// Replaces a leading "~" or "~/" with the home folder.
[[nodiscard]] QString expand_user(const QString& path);

// The folder that holds the program's resource files: <exe>/../share/scrivara in a
// build or installed tree, else the source root.
[[nodiscard]] QString get_bundle_dir();

// First existing candidate for a resource, else bundle/relative_path.
[[nodiscard]] QString get_resource_path(const QString& relative_path);

} // namespace scrivara
