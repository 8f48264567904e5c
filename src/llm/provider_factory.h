#pragma once

#include "llm/base_provider.h"

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace scrivara {

// Process-wide registry from provider name to a way of building it, in registration order.
// Filled by register_default_providers() at program start; safe to call from any thread.
class ProviderFactory final {
public:
    using Builder = std::function<std::unique_ptr<BaseLLMProvider>(const ProviderConfig&)>;

    ProviderFactory() = delete;

    // Adds the entry, or replaces it in place. The C++ type system enforces that every
    // provider derives from BaseLLMProvider: a builder must return one.
    static void register_provider(const std::string& name, Builder builder);

    // Registers a provider class constructed from its settings.
    template <class Provider> static void register_provider(const std::string& name) {
        static_assert(std::is_base_of_v<BaseLLMProvider, Provider>,
                      "Provider must inherit from BaseLLMProvider. All providers must "
                      "implement the required abstract methods.");
        static_assert(std::is_constructible_v<Provider, const ProviderConfig&>,
                      "Provider must be constructible from a ProviderConfig");
        register_provider(name,
                          [](const ProviderConfig& config) -> std::unique_ptr<BaseLLMProvider> {
                              return std::make_unique<Provider>(config);
                          });
    }

    // Builds the named provider from its settings. An unknown name throws InvalidArgument
    // listing the registered names; the provider's own construction failures pass through.
    [[nodiscard]] static std::unique_ptr<BaseLLMProvider> create(const std::string& name,
                                                                 const ProviderConfig& config);

    [[nodiscard]] static std::vector<std::string> get_available_providers();
    [[nodiscard]] static bool is_registered(const std::string& name);
    static void unregister(const std::string& name);
};

// Registers "gemini" and then "enterprise". Called once by main() before any provider is made.
void register_default_providers();

} // namespace scrivara
