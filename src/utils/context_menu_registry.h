#pragma once

#include "utils/errors.h"

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace scrivara {

// A registry call failed; what() holds the system's message.
class RegistryError : public Error {
public:
    using Error::Error;
};

// The key to open or delete does not exist.
class RegistryKeyNotFound : public RegistryError {
public:
    using RegistryError::RegistryError;
};

// The current user's registry hive (HKEY_CURRENT_USER). Keys are named by their path below the
// hive with "\" between the parts, and are matched without regard to letter case.
class Registry {
public:
    virtual ~Registry() = default;
    // Whether the key can be opened; throws RegistryError for another failure.
    [[nodiscard]] virtual bool key_exists(const QString& key) = 0;
    // Creates the key with any missing parents, or opens it when it exists.
    virtual void create_key(const QString& key) = 0;
    // Sets the default value of an existing key to a text (REG_SZ).
    virtual void set_default_value(const QString& key, const QString& value) = 0;
    // Deletes a key without subkeys; RegistryKeyNotFound when it is missing.
    virtual void delete_key(const QString& key) = 0;
};

// The current user's hive through the Win32 API; exists only in Windows builds.
[[nodiscard]] std::unique_ptr<Registry> open_user_registry();

// A registry held in memory, with failures that can be scripted per operation and key.
class InMemoryRegistry final : public Registry {
public:
    enum class Operation { Open, Create, SetValue, Delete };

    [[nodiscard]] bool key_exists(const QString& key) override;
    void create_key(const QString& key) override;
    void set_default_value(const QString& key, const QString& value) override;
    void delete_key(const QString& key) override;

    // Every later call of operation on key throws RegistryError with message.
    void fail(Operation operation, const QString& key, const QString& message);

    // The key's default value; nothing when the key or its value is missing.
    [[nodiscard]] std::optional<QString> default_value(const QString& key) const;
    [[nodiscard]] bool contains(const QString& key) const;
    [[nodiscard]] qsizetype key_count() const { return keys_.size(); }

private:
    struct Key {
        QString name;
        std::optional<QString> default_value;
    };

    void check_failure(Operation operation, const QString& key) const;

    QHash<QString, Key> keys_; // by lower-cased path
    QHash<QString, QString> failures_;
};

} // namespace scrivara
