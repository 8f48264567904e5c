/*
 * Keeps registry keys in a hash and can be told to fail. Each overridden operation calls
 * check_failure first, so a scripted failure is thrown before any key is looked up or changed.
 * default_value and contains skip that check, so the contents can be examined while failures are
 * set.
 */
#include "utils/context_menu_registry.h"

namespace scrivara {

namespace {

QString normalized(const QString& key) {
    return key.toLower();
}

QString failure_id(InMemoryRegistry::Operation operation, const QString& key) {
    // Create on "Software\App" gives "1:software\app", so a failure applies to one operation on
    // one key, in any letter case.
    return QString::number(static_cast<int>(operation)) + QLatin1Char(':') + normalized(key);
}

[[noreturn]] void throw_missing() {
    throw RegistryKeyNotFound("The system cannot find the file specified");
}

} // namespace

bool InMemoryRegistry::key_exists(const QString& key) {
    check_failure(Operation::Open, key);
    return keys_.contains(normalized(key));
}

void InMemoryRegistry::create_key(const QString& key) {
    // Only the full path is checked; a failure set on a parent does not stop the creation of its
    // child.
    check_failure(Operation::Create, key);
    // Like the real call, the missing parents are created as well.
    const QStringList parts = key.split(QLatin1Char('\\'));
    // Grows by one part per round: "A\B\C" visits A, A\B and A\B\C. Existing keys are skipped and
    // so keep their value and first spelling.
    QString path;
    for (const QString& part : parts) {
        path = path.isEmpty() ? part : path + QLatin1Char('\\') + part;
        if (!keys_.contains(normalized(path)))
            keys_.insert(normalized(path), Key{path, std::nullopt});
    }
}

void InMemoryRegistry::set_default_value(const QString& key, const QString& value) {
    check_failure(Operation::SetValue, key);
    const auto found = keys_.find(normalized(key));
    if (found == keys_.end())
        throw_missing();
    found->default_value = value;
}

void InMemoryRegistry::delete_key(const QString& key) {
    check_failure(Operation::Delete, key);
    const QString id = normalized(key);
    if (!keys_.contains(id))
        throw_missing();
    // The closing backslash keeps "a\bc" from passing for a subkey of "a\b".
    const QString prefix = id + QLatin1Char('\\');
    for (auto it = keys_.cbegin(); it != keys_.cend(); ++it) {
        if (it.key().startsWith(prefix))
            throw RegistryError("Access is denied");
    }
    keys_.remove(id);
}

void InMemoryRegistry::fail(Operation operation, const QString& key, const QString& message) {
    // A second call for the same operation and key replaces the message.
    failures_.insert(failure_id(operation, key), message);
}

std::optional<QString> InMemoryRegistry::default_value(const QString& key) const {
    const auto found = keys_.find(normalized(key));
    return found == keys_.end() ? std::nullopt : found->default_value;
}

bool InMemoryRegistry::contains(const QString& key) const {
    return keys_.contains(normalized(key));
}

void InMemoryRegistry::check_failure(Operation operation, const QString& key) const {
    const auto found = failures_.find(failure_id(operation, key));
    if (found != failures_.end())
        throw RegistryError(found->toStdString());
}

} // namespace scrivara
