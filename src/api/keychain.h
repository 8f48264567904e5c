#pragma once

// The one door to the operating system's credential store for the cloud service's API key.
// Every free function below may be called from any thread and never throws: failures of the
// store are logged (without the key) and turned into false or none.

#include "utils/errors.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace scrivara {

inline constexpr const char* kKeychainService = "app.scrivara.desktop";
inline constexpr const char* kKeychainAccount = "api_key";
// The entry that earlier versions wrote; a key found there moves to the entry above.
inline constexpr const char* kLegacyKeychainService = "Scrivara";
inline constexpr const char* kLegacyKeychainAccount = "api_key";
inline constexpr std::string_view kApiKeyPrefix = "scrv_sk_";
inline constexpr std::size_t kApiKeyMinLength = 16;

// The store could not be used: not reachable, no answer in time, or an unexpected failure.
class CredentialStoreError : public Error {
public:
    using Error::Error;
};

// The store answered and refused to keep the secret.
class CredentialWriteRefused : public CredentialStoreError {
public:
    using CredentialStoreError::CredentialStoreError;
};

// A secret store addressed by service name and account. Implementations are thread-safe.
// Messages of thrown errors never contain the secret.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret, or none when there is no such entry. Throws CredentialStoreError.
    [[nodiscard]] virtual std::optional<std::string> read(const std::string& service,
                                                          const std::string& account) = 0;
    // Creates or replaces the entry. Throws CredentialStoreError (CredentialWriteRefused when
    // the store refused the secret).
    virtual void write(const std::string& service, const std::string& account,
                       const std::string& secret) = 0;
    // Deletes the entry; false when there was none. Throws CredentialStoreError.
    virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// The platform's credential store through QtKeychain. Every job runs on one process-wide
// keychain thread (QtKeychain is not safe to drive from several threads); callers wait for
// the answer at most `timeout_ms`, and a wait that runs out is a CredentialStoreError.
// Needs a QCoreApplication; the keychain thread is stopped when the application object is
// destroyed, and the store fails from then on.
class SystemCredentialStore final : public CredentialStore {
public:
    explicit SystemCredentialStore(int timeout_ms = 10000) : timeout_ms_(timeout_ms) {}

    [[nodiscard]] std::optional<std::string> read(const std::string& service,
                                                  const std::string& account) override;
    void write(const std::string& service, const std::string& account,
               const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

private:
    int timeout_ms_;
};

// An in-memory store for tests, with switchable failures.
class InMemoryCredentialStore final : public CredentialStore {
public:
    [[nodiscard]] std::optional<std::string> read(const std::string& service,
                                                  const std::string& account) override;
    void write(const std::string& service, const std::string& account,
               const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

    // Every operation throws CredentialStoreError, as when the store cannot be reached.
    void set_unreachable(bool unreachable);
    // write throws CredentialWriteRefused; reads and deletes still work.
    void set_write_refused(bool refused);
    // remove throws CredentialStoreError; reads and writes still work.
    void set_remove_fails(bool fails);

    // Direct look at the contents, bypassing the injected failures.
    [[nodiscard]] std::optional<std::string> peek(const std::string& service,
                                                  const std::string& account) const;
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    bool unreachable_ = false;
    bool write_refused_ = false;
    bool remove_fails_ = false;
};

// Replaces the store behind the free functions; nullptr goes back to SystemCredentialStore.
void set_credential_store_for_tests(std::shared_ptr<CredentialStore> store);

// Stores the key; true when stored.
[[nodiscard]] bool save_api_key(const std::string& api_key);
// The stored key, moving one from the older entry when the entry holds none; none when there
// is no key or the store failed.
[[nodiscard]] std::optional<std::string> get_api_key();
// Moves a key from the older entry to the entry; the moved key or none.
std::optional<std::string> try_migrate_api_key();
// True when the entry is gone afterwards (also when there was none); false when the store failed.
bool delete_api_key();
[[nodiscard]] bool has_api_key();
// True for a text that starts with the key prefix and has at least 16 characters.
[[nodiscard]] bool validate_api_key_format(std::string_view api_key);
// Takes over a key found in an older configuration file; true when it was stored.
bool migrate_from_config(const std::optional<std::string>& config_api_key);

} // namespace scrivara
