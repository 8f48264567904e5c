/*
 * Version string for the command line banner and Qt's application data.
 */
#pragma once

namespace scrivara {

inline constexpr const char APP_VERSION[] = "1.3.0";

} // namespace scrivara
