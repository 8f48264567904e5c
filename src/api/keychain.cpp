/*
 * Keeps the API key in the operating system's credential store and turns store failures into a
 * logged false or an empty optional. The key functions at the end reach the store through
 * current_store(); the default store turns each read, write or delete into QtKeychain jobs.
 * KeychainRunner posts a job to its one thread, and the caller blocks on a shared JobWaiter until
 * the outcome arrives or the time limit passes. Outcomes then become return values or
 * CredentialStoreError exceptions, which the key functions catch. Once the runner has been
 * stopped, it cannot be started again.
 */
#include "api/keychain.h"

#include "utils/platform.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <typeinfo>

namespace scrivara {

namespace {

Q_LOGGING_CATEGORY(lcKeychain, "scrivara.api.keychain")

// ---- The keychain thread --------------------------------------------------------------------

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString error_string;
    QByteArray data; // the secret of a read job
};

// Hands a job's outcome from the keychain thread to the waiting caller. Shared, because a
// caller that gave up waiting leaves before the job ends.
struct JobWaiter {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    JobOutcome outcome;

    // Sets outcome and done under one lock, so a caller that sees done also sees the whole
    // outcome. The notification follows the unlock, so the woken caller does not run straight into
    // a held mutex. If the caller has already given up, the outcome is simply dropped with the
    // last shared_ptr.
    void finish(JobOutcome result) {
        {
            std::lock_guard lock(mutex);
            outcome = std::move(result);
            done = true;
        }
        done_changed.notify_all();
    }
};

void stop_keychain_thread();

// QtKeychain hangs or crashes when its jobs are started from several threads (its job queue
// is a process-wide object bound to the thread that first used it), so every job runs on one
// long-lived thread with its own event loop, and callers on any thread block on the answer.
class KeychainRunner {
public:
    static KeychainRunner& instance() {
        static KeychainRunner runner;
        return runner;
    }

    KeychainRunner(const KeychainRunner&) = delete;
    KeychainRunner& operator=(const KeychainRunner&) = delete;

    // Normally the post routine has stopped the thread already; this covers an exit that
    // skipped the application's destructor. No logging: the category may be gone by now.
    ~KeychainRunner() { stop(false); }

    // Creates the job on the keychain thread, starts it and waits for it at most timeout_ms.
    JobOutcome run(std::function<QKeychain::Job*()> make_job, int timeout_ms) {
        auto waiter = std::make_shared<JobWaiter>();
        {
            // Covers both the check in ensure_started() and the posting, so stop() cannot end the
            // thread between the two. It is released before the wait, so other callers can queue
            // jobs while this one blocks.
            std::lock_guard lock(mutex_);
            QObject* context = ensure_started();
            // Waiting on this thread would block the event loop that has to run the job, so the
            // call could only end in a timeout.
            if (QThread::currentThread() == thread_.get()) {
                throw CredentialStoreError("The credential store was called from its own thread.");
            }
            const bool posted = QMetaObject::invokeMethod(
                context,
                [context, waiter, make_job = std::move(make_job)] {
                    start_job(context, waiter, make_job);
                },
                Qt::QueuedConnection);
            if (!posted) {
                throw CredentialStoreError("The credential store could not be reached.");
            }
        }
        std::unique_lock lock(waiter->mutex);
        // The predicate is tested before the first sleep and after each wake-up, which covers a
        // job that finished early as well as a spurious wake-up. The limit includes the time a job
        // spends queued behind others. A timeout_ms of 2500 is reported as 2.5 seconds.
        if (!waiter->done_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                           [&] { return waiter->done; })) {
            throw CredentialStoreError(
                QStringLiteral("The credential store did not answer within %1 seconds.")
                    .arg(timeout_ms / 1000.0)
                    .toStdString());
        }
        return waiter->outcome;
    }

    // Quits the thread and waits for it. From then on the store stays closed: QtKeychain's job
    // queue keeps its tie to this thread, so a second thread would never see its jobs finish.
    void stop(bool warn = true) {
        std::lock_guard lock(mutex_);
        // Set before the check for a thread, so a runner that never started is closed too. A
        // repeated call finds thread_ empty and returns, which lets the post routine and the
        // destructor both call stop(). Since mutex_ is held during the wait of up to 5 seconds, a
        // run() arriving meanwhile blocks and then gets the "closed" error.
        stopped_ = true;
        if (!thread_) {
            return;
        }
        thread_->quit();
        if (!thread_->wait(QDeadlineTimer(5000))) {
            // Destroying a running QThread aborts the process; leave it to the exit instead.
            if (warn) {
                qCWarning(lcKeychain) << "The credential store thread did not stop in time.";
            }
            (void)thread_.release();
            return;
        }
        thread_.reset();
    }

private:
    KeychainRunner() = default;

    // Call with mutex_ held, because it reads and sets the runner's shared fields. The stopped_
    // check has to come first: after stop(), context_ still holds the address of an object that
    // goes away with its thread.
    QObject* ensure_started() {
        if (stopped_) {
            throw CredentialStoreError("The credential store is closed.");
        }
        if (thread_) {
            return context_;
        }
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            throw CredentialStoreError("The credential store needs a running application object.");
        }
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("keychain"));
        // Has no parent, because moveToThread() does not move an object that has one. It is the
        // target that makes queued calls run on the new thread.
        auto* context = new QObject;
        context->moveToThread(thread.get());
        QObject::connect(thread.get(), &QThread::finished, context, &QObject::deleteLater);
        // The QThread object itself belongs with the application, which stops and deletes it.
        thread->moveToThread(app->thread());
        thread->start();
        thread_ = std::move(thread);
        context_ = context;
        if (!post_routine_added_) {
            // Qt runs post routines from the destructor of QCoreApplication, so the thread is
            // joined while Qt still works and not first during static destruction.
            qAddPostRoutine(&stop_keychain_thread);
            post_routine_added_ = true;
        }
        return context_;
    }

    // Runs on the keychain thread.
    static void start_job(QObject* context, const std::shared_ptr<JobWaiter>& waiter,
                          const std::function<QKeychain::Job*()>& make_job) {
        // No exception may escape into the event loop, and a failure here has to finish the
        // waiter; otherwise the caller would sit out the whole timeout for an error that is
        // already known.
        try {
            QKeychain::Job* job = make_job();
            job->setAutoDelete(true);
            // Where no secure back end is available the job fails and the secret is not written as
            // plain text.
            job->setInsecureFallback(false);
            // Connected before start(), so the signal cannot be missed. The job deletes itself
            // after finishing, so the handler copies out what the caller needs and keeps no
            // pointer to it. The cast gives null for write and delete jobs, whose data stays
            // empty.
            QObject::connect(
                job, &QKeychain::Job::finished, context, [waiter](QKeychain::Job* finished) {
                    JobOutcome outcome;
                    outcome.error = finished->error();
                    outcome.error_string = finished->errorString();
                    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) {
                        outcome.data = read->binaryData();
                    }
                    waiter->finish(std::move(outcome));
                });
            job->start();
        } catch (const std::exception& e) {
            waiter->finish({QKeychain::OtherError, QString::fromUtf8(e.what()), {}});
        } catch (...) {
            waiter->finish({QKeychain::OtherError, QStringLiteral("Unknown failure."), {}});
        }
    }

    std::mutex mutex_;
    std::unique_ptr<QThread> thread_;
    QObject* context_ = nullptr; // lives on thread_, deleted when it finishes
    bool stopped_ = false;
    bool post_routine_added_ = false;
};

void stop_keychain_thread() {
    KeychainRunner::instance().stop();
}

// Falls back to the numeric code when the back end gives no text or only blanks, so the message is
// never left without a reason: code 3 with an empty text ends in "error 3".
std::string describe_failure(const QString& action, const JobOutcome& outcome) {
    QString detail = outcome.error_string.trimmed();
    if (detail.isEmpty()) {
        detail = QStringLiteral("error %1").arg(static_cast<int>(outcome.error));
    }
    return QStringLiteral("The credential store could not %1: %2")
        .arg(action, detail)
        .toStdString();
}

// ---- The store behind the free functions ----------------------------------------------------

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

// Creates the system store on first use, or again after the store was set to nullptr. The lock
// covers only the pointer, not the slow store call. Callers get shared ownership, so a store that
// is replaced during an operation lives until that operation ends.
std::shared_ptr<CredentialStore> current_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) {
        g_store = std::make_shared<SystemCredentialStore>();
    }
    return g_store;
}

// The exception's type and message, standing in for a stack trace in the log.
QString trace_of(const std::exception& e) {
    const QString type = QString::fromStdString(platform::exception_type_name(e));
    return QStringLiteral("Traceback: %1: %2").arg(type, QString::fromUtf8(e.what()));
}

void log_failure(const char* text, const std::exception& e) {
    // One arg() call with three values fills the markers in a single pass, so a "%1" inside an
    // exception message is printed as it stands and not replaced by a later argument.
    const QString line =
        QStringLiteral("%1: %2\n%3")
            .arg(QString::fromUtf8(text), QString::fromUtf8(e.what()), trace_of(e));
    qCCritical(lcKeychain).noquote() << line;
}

void log_unknown_failure(const char* text) {
    qCCritical(lcKeychain).noquote()
        << QStringLiteral("%1: unknown exception\nTraceback: unknown exception type")
               .arg(QString::fromUtf8(text));
}

// Counts the UTF-8 bytes that are not continuation bytes, those of the bit form 10xxxxxx. For the
// two bytes C3 A9 of "é", C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, giving 1. The text
// is not checked for valid UTF-8.
std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
            ++count;
        }
    }
    return count;
}

} // namespace

// ---- SystemCredentialStore ------------------------------------------------------------------

std::optional<std::string> SystemCredentialStore::read(const std::string& service,
                                                       const std::string& account) {
    const QString service_name = QString::fromStdString(service);
    const QString key = QString::fromStdString(account);
    const JobOutcome outcome = KeychainRunner::instance().run(
        [service_name, key]() -> QKeychain::Job* {
            auto* job = new QKeychain::ReadPasswordJob(service_name);
            job->setKey(key);
            return job;
        },
        timeout_ms_);
    // A missing entry is an ordinary answer and gives nullopt. An entry that exists with an empty
    // secret gives an empty string, so callers have to test for both.
    switch (outcome.error) {
    case QKeychain::NoError:
        return outcome.data.toStdString();
    case QKeychain::EntryNotFound:
        return std::nullopt;
    default:
        throw CredentialStoreError(describe_failure(QStringLiteral("read the entry"), outcome));
    }
}

void SystemCredentialStore::write(const std::string& service, const std::string& account,
                                  const std::string& secret) {
    const QString service_name = QString::fromStdString(service);
    const QString key = QString::fromStdString(account);
    const QString data = QString::fromStdString(secret);
    const JobOutcome outcome = KeychainRunner::instance().run(
        [service_name, key, data]() -> QKeychain::Job* {
            auto* job = new QKeychain::WritePasswordJob(service_name);
            job->setKey(key);
            job->setTextData(data);
            return job;
        },
        timeout_ms_);
    // The two access errors become CredentialWriteRefused, a subclass of CredentialStoreError, so
    // callers may catch the refusal by itself or treat it like the other failures.
    switch (outcome.error) {
    case QKeychain::NoError:
        return;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        throw CredentialWriteRefused(describe_failure(QStringLiteral("store the entry"), outcome));
    default:
        // OtherError covers an unreachable store too, so it is not taken as a refusal.
        throw CredentialStoreError(describe_failure(QStringLiteral("store the entry"), outcome));
    }
}

bool SystemCredentialStore::remove(const std::string& service, const std::string& account) {
    // Deleting a missing entry succeeds on some back ends (Secret Service), so look first.
    if (!read(service, account)) {
        return false;
    }
    const QString service_name = QString::fromStdString(service);
    const QString key = QString::fromStdString(account);
    const JobOutcome outcome = KeychainRunner::instance().run(
        [service_name, key]() -> QKeychain::Job* {
            auto* job = new QKeychain::DeletePasswordJob(service_name);
            job->setKey(key);
            return job;
        },
        timeout_ms_);
    switch (outcome.error) {
    case QKeychain::NoError:
        return true;
    case QKeychain::EntryNotFound:
        return false;
    default:
        throw CredentialStoreError(describe_failure(QStringLiteral("delete the entry"), outcome));
    }
}

// ---- InMemoryCredentialStore ----------------------------------------------------------------

std::optional<std::string> InMemoryCredentialStore::read(const std::string& service,
                                                         const std::string& account) {
    std::lock_guard lock(mutex_);
    if (unreachable_) {
        throw CredentialStoreError("The credential store could not be reached.");
    }
    const auto found = entries_.find({service, account});
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void InMemoryCredentialStore::write(const std::string& service, const std::string& account,
                                    const std::string& secret) {
    std::lock_guard lock(mutex_);
    // Tested before write_refused_, so with both switches on the caller sees the plain
    // CredentialStoreError. Either failure leaves an earlier entry unchanged.
    if (unreachable_) {
        throw CredentialStoreError("The credential store could not be reached.");
    }
    if (write_refused_) {
        throw CredentialWriteRefused("The credential store refused to store the entry.");
    }
    entries_[{service, account}] = secret;
}

bool InMemoryCredentialStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (unreachable_) {
        throw CredentialStoreError("The credential store could not be reached.");
    }
    // Thrown before the look-up, so a missing entry fails too and does not return false.
    if (remove_fails_) {
        throw CredentialStoreError("The credential store could not delete the entry.");
    }
    return entries_.erase({service, account}) > 0;
}

void InMemoryCredentialStore::set_unreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

void InMemoryCredentialStore::set_write_refused(bool refused) {
    std::lock_guard lock(mutex_);
    write_refused_ = refused;
}

void InMemoryCredentialStore::set_remove_fails(bool fails) {
    std::lock_guard lock(mutex_);
    remove_fails_ = fails;
}

std::optional<std::string> InMemoryCredentialStore::peek(const std::string& service,
                                                         const std::string& account) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find({service, account});
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::size_t InMemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- The API key ----------------------------------------------------------------------------

void set_credential_store_for_tests(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

bool save_api_key(const std::string& api_key) {
    try {
        current_store()->write(kKeychainService, kKeychainAccount, api_key);
        qCInfo(lcKeychain) << "API key saved successfully to System Credentials.";
        // The handlers below run from the derived type to the base: were std::exception caught
        // first, a refusal could no longer be logged with its own text.
        return true;
    } catch (const CredentialWriteRefused& e) {
        log_failure("Error saving API key to System Credentials", e);
    } catch (const std::exception& e) {
        log_failure("Unknown Error saving API key to System Credentials", e);
    } catch (...) {
        log_unknown_failure("Unknown Error saving API key to System Credentials");
    }
    return false;
}

// An absent entry and an empty one both lead on to the older entry. A store failure does not: it
// returns none at once, so an older key cannot overwrite a current one that merely could not be
// read.
std::optional<std::string> get_api_key() {
    try {
        std::optional<std::string> key = current_store()->read(kKeychainService, kKeychainAccount);
        if (key && !key->empty()) {
            return key;
        }
    } catch (const std::exception& e) {
        log_failure("Error retrieving API key from System Credentials", e);
        return std::nullopt;
    } catch (...) {
        log_unknown_failure("Error retrieving API key from System Credentials");
        return std::nullopt;
    }
    return try_migrate_api_key();
}

// The order is read, write, remove. If the write throws, the older entry is still in place and the
// result is none, so the next get_api_key() tries again. Nothing here looks at the current entry,
// which the write replaces; get_api_key() calls this only after finding it absent or empty.
std::optional<std::string> try_migrate_api_key() {
    std::optional<std::string> key;
    try {
        const std::shared_ptr<CredentialStore> store = current_store();
        key = store->read(kLegacyKeychainService, kLegacyKeychainAccount);
        if (!key || key->empty()) {
            return std::nullopt;
        }
        store->write(kKeychainService, kKeychainAccount, *key);
        // From here the key is safe under the current entry: a failure to delete the older
        // entry leaves a stale copy behind (never read again) but must not lose the key.
        try {
            (void)store->remove(kLegacyKeychainService, kLegacyKeychainAccount);
        } catch (const std::exception& e) {
            log_failure("Error migrating API key", e);
            return key;
        }
        qCInfo(lcKeychain) << "API key migrated successfully.";
        return key;
    } catch (const std::exception& e) {
        log_failure("Error migrating API key", e);
    } catch (...) {
        log_unknown_failure("Error migrating API key");
    }
    return std::nullopt;
}

bool delete_api_key() {
    try {
        if (current_store()->remove(kKeychainService, kKeychainAccount)) {
            qCInfo(lcKeychain) << "API key deleted successfully from System Credentials.";
        } else {
            qCInfo(lcKeychain) << "Attempted to delete API key, but it was not found.";
        }
        return true;
    } catch (const std::exception& e) {
        log_failure("Error deleting API key from System Credentials", e);
    } catch (...) {
        log_unknown_failure("Error deleting API key from System Credentials");
    }
    return false;
}

// Does the full look-up of get_api_key(), so it can block on the store and can move an older entry
// as a side effect. False also covers a store that failed.
bool has_api_key() {
    return get_api_key().has_value();
}

// The prefix has 8 characters and the minimum is 16, so at least 8 must follow it: 7 more give 15
// and fail, 8 give 16 and pass. The length is counted in code points, not bytes.
bool validate_api_key_format(std::string_view api_key) {
    return api_key.starts_with(kApiKeyPrefix) && code_point_count(api_key) >= kApiKeyMinLength;
}

bool migrate_from_config(const std::optional<std::string>& config_api_key) {
    if (!config_api_key || config_api_key->empty()) {
        return false;
    }
    if (!validate_api_key_format(*config_api_key)) {
        qCWarning(lcKeychain) << "Invalid API key format in config, skipping migration.";
        return false;
    }
    // Replaces a key already in the store without looking at it first. The configuration itself is
    // not changed here, and the caller learns only true or false: nothing to move, a bad format
    // and a failed save differ just in the log.
    if (save_api_key(*config_api_key)) {
        qCInfo(lcKeychain) << "API key successfully migrated from config to System Credentials.";
        return true;
    }
    qCCritical(lcKeychain) << "Failed to migrate API key from config to System Credentials.";
    return false;
}

} // namespace scrivara
