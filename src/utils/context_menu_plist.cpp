/*
 * Builds property list values as a tree and writes that tree as XML. Callers nest array() and
 * dictionary() and hand the root to write_plist, which writes the document frame and lets
 * write_value walk the tree. A dictionary is held as two parallel vectors, so the key and the
 * value of an entry share one index.
 */
#include "utils/context_menu_plist.h"

#include <QXmlStreamWriter>

namespace scrivara {

namespace {

// Calls itself for nested values. The writer escapes text, so an ampersand in a string is stored
// as an entity.
void write_value(QXmlStreamWriter& xml, const PlistValue& value) {
    switch (value.kind()) {
    case PlistValue::Kind::String:
        xml.writeTextElement(QStringLiteral("string"), value.text());
        break;
    case PlistValue::Kind::Boolean:
        // The element's name is the value; number() is 1 or 0 for a boolean.
        xml.writeEmptyElement(value.number() ? QStringLiteral("true") : QStringLiteral("false"));
        break;
    case PlistValue::Kind::Integer:
        xml.writeTextElement(QStringLiteral("integer"), QString::number(value.number()));
        break;
    case PlistValue::Kind::Array:
        if (value.items().empty()) {
            xml.writeEmptyElement(QStringLiteral("array"));
            break;
        }
        xml.writeStartElement(QStringLiteral("array"));
        for (const PlistValue& item : value.items())
            write_value(xml, item);
        xml.writeEndElement();
        break;
    case PlistValue::Kind::Dictionary:
        if (value.keys().empty()) {
            xml.writeEmptyElement(QStringLiteral("dict"));
            break;
        }
        xml.writeStartElement(QStringLiteral("dict"));
        for (std::size_t i = 0; i < value.keys().size(); ++i) {
            // A property list has no element around an entry: each key is directly followed by its
            // value, so these two writes must stay together.
            xml.writeTextElement(QStringLiteral("key"), value.keys()[i]);
            write_value(xml, value.items()[i]);
        }
        xml.writeEndElement();
        break;
    }
}

} // namespace

PlistValue PlistValue::array(std::initializer_list<PlistValue> items) {
    PlistValue value(Kind::Array);
    value.items_.assign(items.begin(), items.end());
    return value;
}

PlistValue
PlistValue::dictionary(std::initializer_list<std::pair<const char16_t*, PlistValue>> entries) {
    PlistValue value(Kind::Dictionary);
    // One push to each vector per entry keeps the indexes matched. Repeated keys are not merged;
    // both would be written.
    for (const auto& [key, item] : entries) {
        value.keys_.push_back(QString::fromUtf16(key));
        value.items_.push_back(item);
    }
    return value;
}

QByteArray write_plist(const PlistValue& root) {
    QByteArray document;
    // The writer appends straight to document, which therefore has to outlive it.
    QXmlStreamWriter xml(&document);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(-1); // one tab per level
    xml.writeStartDocument();
    xml.writeDTD(QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    xml.writeStartElement(QStringLiteral("plist"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    write_value(xml, root);
    xml.writeEndElement();
    xml.writeEndDocument();
    return document;
}

} // namespace scrivara
