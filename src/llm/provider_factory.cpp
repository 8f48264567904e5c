/*
 * Keeps the process-wide table of provider names and their builders, and makes providers from it.
 * The public functions reach the table through registry() and hold its mutex while they touch the
 * entries. create() copies what it needs under the lock and runs the builder after releasing it.
 * Names must be registered before create() is called for them.
 */
#include "llm/provider_factory.h"

#include "llm/enterprise_provider.h"
#include "llm/gemini_provider.h"
#include "utils/errors.h"

#include <QLoggingCategory>

#include <algorithm>
#include <mutex>
#include <utility>

Q_LOGGING_CATEGORY(lcProviderFactory, "scrivara.llm.provider_factory")

namespace scrivara {

namespace {

// A vector keeps the order of registration, which the name lists then show. The mutex guards
// entries.
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::string, ProviderFactory::Builder>> entries;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so no other global has to be initialised earlier.
Registry& registry() {
    static Registry instance;
    return instance;
}

// For example, "gemini" and "enterprise" become "gemini, enterprise"; an empty list becomes
// "none".
std::string join_names(const std::vector<std::string>& names) {
    if (names.empty()) {
        return "none";
    }
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

} // namespace

void ProviderFactory::register_provider(const std::string& name, Builder builder) {
    // create() takes an empty builder to mean an unknown name, so an empty one must not enter the
    // table.
    if (!builder) {
        throw InvalidArgument("A provider builder is required to register '" + name + "'");
    }
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    const auto it = std::find_if(reg.entries.begin(), reg.entries.end(),
                                 [&](const auto& entry) { return entry.first == name; });
    if (it != reg.entries.end()) {
        it->second = std::move(builder);
    } else {
        reg.entries.emplace_back(name, std::move(builder));
    }
    qCDebug(lcProviderFactory, "Registered provider: %s", name.c_str());
}

std::unique_ptr<BaseLLMProvider> ProviderFactory::create(const std::string& name,
                                                         const ProviderConfig& config) {
    qCDebug(lcProviderFactory, "Creating provider: %s", name.c_str());
    Builder builder;
    // Collected under the same lock as the lookup, so the error message lists the table exactly as
    // the search saw it.
    std::vector<std::string> names;
    {
        Registry& reg = registry();
        const std::lock_guard lock(reg.mutex);
        for (const auto& [entry_name, entry_builder] : reg.entries) {
            if (entry_name == name) {
                // A copy, so that another thread may replace or unregister the entry while this
                // builder runs.
                builder = entry_builder;
            }
            names.push_back(entry_name);
        }
    }
    if (!builder) {
        const std::string available = join_names(names);
        qCCritical(lcProviderFactory, "Provider not found: %s", name.c_str());
        qCCritical(lcProviderFactory, "Available providers: %s", available.c_str());
        throw InvalidArgument("Unknown provider: '" + name +
                              "'. Available providers: " + available +
                              "\n\nHint: Make sure the provider is registered. If using a custom "
                              "provider, call ProviderFactory.register() first.");
    }
    // Built outside the lock: a provider's constructor may be slow or log.
    return builder(config);
}

std::vector<std::string> ProviderFactory::get_available_providers() {
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    std::vector<std::string> names;
    names.reserve(reg.entries.size());
    for (const auto& entry : reg.entries) {
        names.push_back(entry.first);
    }
    return names;
}

// The answer can be out of date as soon as the lock is released; create() does its own lookup and
// does not depend on it.
bool ProviderFactory::is_registered(const std::string& name) {
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    return std::any_of(reg.entries.begin(), reg.entries.end(),
                       [&](const auto& entry) { return entry.first == name; });
}

// An unknown name is ignored. Providers already built belong to their callers and live on.
void ProviderFactory::unregister(const std::string& name) {
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    std::erase_if(reg.entries, [&](const auto& entry) { return entry.first == name; });
}

// A repeated call replaces both entries in place and adds no duplicates.
void register_default_providers() {
    ProviderFactory::register_provider<GeminiProvider>("gemini");
    ProviderFactory::register_provider<EnterpriseProvider>("enterprise");
}

} // namespace scrivara
