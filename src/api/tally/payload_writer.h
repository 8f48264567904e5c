#pragma once

// Shared by the request builders: small text helpers and the element writer.

#include "api/tally/payloads.h"
#include "utils/text.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scrivara::payload {

inline std::string_view trim_view(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

inline std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}

inline std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes one element per line, indented two spaces a level. Texts handed to text() and
// attribute values are escaped here; raw() takes text that is already XML.
class XmlWriter {
public:
    XmlWriter& open(std::string_view tag, Attributes attributes = {}) {
        line_start();
        out_ += '<';
        out_ += tag;
        write_attributes(attributes);
        out_ += ">\n";
        stack_.emplace_back(tag);
        return *this;
    }
    XmlWriter& close() {
        const std::string tag = std::move(stack_.back());
        stack_.pop_back();
        line_start();
        out_ += "</" + tag + ">\n";
        return *this;
    }
    // An element whose text is escaped.
    XmlWriter& text(std::string_view tag, std::string_view value) {
        return raw(tag, xml_escape(value));
    }
    // An element whose text is already XML (fixed words, TDL, formatted numbers).
    XmlWriter& raw(std::string_view tag, std::string_view value, Attributes attributes = {}) {
        line_start();
        out_ += '<';
        out_ += tag;
        write_attributes(attributes);
        out_ += '>';
        out_ += value;
        out_ += "</";
        out_ += tag;
        out_ += ">\n";
        return *this;
    }
    // The lines of a block that is already XML, indented to the current level.
    XmlWriter& block(std::string_view xml) {
        std::size_t start = 0;
        while (start < xml.size()) {
            auto end = xml.find('\n', start);
            if (end == std::string_view::npos)
                end = xml.size();
            line_start();
            out_.append(xml.substr(start, end - start));
            out_ += '\n';
            start = end + 1;
        }
        return *this;
    }
    [[nodiscard]] std::string take() {
        while (!stack_.empty())
            close();
        if (!out_.empty() && out_.back() == '\n')
            out_.pop_back();
        return std::move(out_);
    }

private:
    void line_start() { out_.append(stack_.size() * 2, ' '); }
    void write_attributes(Attributes attributes) {
        for (const auto& [name, value] : attributes) {
            out_ += ' ';
            out_ += name;
            out_ += "=\"";
            out_ += xml_escape(value);
            out_ += '"';
        }
    }

    std::string out_;
    std::vector<std::string> stack_;
};

inline void header(XmlWriter& xml, std::string_view request, std::string_view type,
                   std::string_view id) {
    xml.open("HEADER")
        .raw("VERSION", "1")
        .raw("TALLYREQUEST", request)
        .raw("TYPE", type)
        .raw("ID", id)
        .close();
}

inline void company_variable(XmlWriter& xml, const std::string& company_name) {
    if (!company_name.empty())
        xml.text("SVCURRENTCOMPANY", company_name);
}

} // namespace scrivara::payload
