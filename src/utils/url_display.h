#pragma once

#include <QString>

#include <string>

namespace scrivara {

// An address as the program logs or shows it: user information is masked, so a password or a
// token typed into a URL never reaches a log, a message or a label. "scheme://user:secret@host"
// reads "scheme://user:***@host" and "scheme://token@host" reads "scheme://***@host"; the same
// without a scheme. The user information is what precedes the last "@" of the authority (up to
// the first "/", "?" or "#"). Any other text comes back unchanged.
[[nodiscard]] std::string url_for_display(const std::string& url);
[[nodiscard]] QString url_for_display(const QString& url);

} // namespace scrivara
