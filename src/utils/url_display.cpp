#include "utils/url_display.h"

namespace scrivara {

std::string url_for_display(const std::string& url) {
    // The authority follows "scheme://", or starts the text when there is no scheme.
    std::size_t start = 0;
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string::npos && url.find_first_of("/?#@") > scheme_end) {
        start = scheme_end + 3;
    }
    const auto end = url.find_first_of("/?#", start);
    const std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string::npos) {
        return url;
    }
    const auto colon = authority.find(':');
    const std::string shown = colon < at ? authority.substr(0, colon) + ":***" : "***";
    return url.substr(0, start) + shown + url.substr(start + at);
}

QString url_for_display(const QString& url) {
    return QString::fromStdString(url_for_display(url.toStdString()));
}

} // namespace scrivara
