#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <utility>
#include <vector>

namespace scrivara {

// One value of an XML property list: a string, a boolean, an integer, an array or a
// dictionary whose keys keep the order they were given in.
class PlistValue {
public:
    enum class Kind { String, Boolean, Integer, Array, Dictionary };

    PlistValue(const QString& text) : kind_(Kind::String), text_(text) {}
    PlistValue(const char16_t* text) : kind_(Kind::String), text_(QString::fromUtf16(text)) {}
    // A narrow literal would otherwise become a boolean.
    PlistValue(const char*) = delete;
    PlistValue(bool value) : kind_(Kind::Boolean), number_(value ? 1 : 0) {}
    PlistValue(int value) : kind_(Kind::Integer), number_(value) {}

    [[nodiscard]] static PlistValue array(std::initializer_list<PlistValue> items);
    [[nodiscard]] static PlistValue
    dictionary(std::initializer_list<std::pair<const char16_t*, PlistValue>> entries);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const QString& text() const { return text_; }
    [[nodiscard]] int number() const { return number_; }
    [[nodiscard]] const std::vector<PlistValue>& items() const { return items_; }
    [[nodiscard]] const std::vector<QString>& keys() const { return keys_; }

private:
    explicit PlistValue(Kind kind) : kind_(kind) {}

    Kind kind_;
    QString text_;
    int number_ = 0;
    std::vector<PlistValue> items_; // array items, or dictionary values in key order
    std::vector<QString> keys_;
};

// The UTF-8 XML property list document (version 1.0) whose top-level value is root.
[[nodiscard]] QByteArray write_plist(const PlistValue& root);

} // namespace scrivara
