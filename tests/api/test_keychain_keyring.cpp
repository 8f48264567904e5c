// The API-key functions against a real gnome-keyring, started by tests/with_keyring.sh in a
// private D-Bus session with a temporary HOME.

#include "api/keychain.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace scrivara;

namespace {

const std::string kKey = "scrv_sk_keyring_0123456789";

// The message handler runs on whichever thread logs, the reader threads of the last test included,
// so g_log is touched only while this mutex is held.
std::mutex g_log_mutex;
QStringList g_log;

void capture_message(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard lock(g_log_mutex);
    g_log.append(message);
}

// Each captured line is handed out once, because the list is emptied under the same lock that
// copies it out. A caller that still needs the lines must keep them, as logged() does in log_.
QStringList take_log() {
    std::lock_guard lock(g_log_mutex);
    return std::exchange(g_log, {});
}

// The secret that libsecret's command-line tool finds under QtKeychain's attributes.
QString secret_tool_lookup(const QString& service, const QString& account) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"),
                                               service, QStringLiteral("user"), account});
    // A tool that is not installed also ends here, since waitForFinished() returns false when the
    // process never started. The null string then fails the caller's comparison with the key.
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0) {
        return {};
    }
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

} // namespace

class TestKeychainKeyring : public QObject {
    Q_OBJECT

private:
    SystemCredentialStore store_;
    QStringList log_;

    // Drains g_log into log_ before looking, so a line that arrived during an earlier check can
    // still be found by a later one and by cleanup(). The whole line has to match, not a part of
    // it.
    bool logged(const QString& line) {
        log_.append(take_log());
        return log_.contains(line);
    }

private slots:
    void initTestCase() {
        // Run by hand outside the wrapper, this suite would write into the user's own keyring.
        if (qEnvironmentVariable("SCRIVARA_KEYRING_INNER") != QStringLiteral("1")) {
            // A skip in initTestCase() keeps the test functions from running, and with them
            // init(), which removes the stored entries.
            QSKIP("Run through tests/with_keyring.sh.");
        }
        qInstallMessageHandler(capture_message);
        set_credential_store_for_tests(nullptr); // the system store
    }

    void init() {
        (void)store_.remove(kKeychainService, kKeychainAccount);
        (void)store_.remove(kLegacyKeychainService, kLegacyKeychainAccount);
        // Comes after the removals, so that what they log is thrown away and cannot satisfy a
        // check in the test that follows.
        take_log();
        log_.clear();
    }

    void cleanup() {
        // Picks up the lines logged since the last logged() call, so that the search for the key
        // covers the whole test.
        log_.append(take_log());
        for (const QString& line : std::as_const(log_)) {
            QVERIFY2(!line.contains(QString::fromStdString(kKey)), "the key reached the log");
        }
    }

    void save_and_read() {
        QVERIFY(!has_api_key());
        QCOMPARE(get_api_key(), std::nullopt);

        QVERIFY(save_api_key(kKey));
        QVERIFY(logged(QStringLiteral("API key saved successfully to System Credentials.")));
        QCOMPARE(get_api_key(), kKey);
        QVERIFY(has_api_key());
        QVERIFY2(secret_tool_lookup(QString::fromUtf8(kKeychainService),
                                    QString::fromUtf8(kKeychainAccount)) ==
                     QString::fromStdString(kKey),
                 "the entry is not under the service name");
    }

    void key_moves_from_older_entry() {
        // Goes to the store directly, because save_api_key() files the key under the current name,
        // and this test needs it under the older one only.
        store_.write(kLegacyKeychainService, kLegacyKeychainAccount, kKey);

        QCOMPARE(get_api_key(), kKey);
        QVERIFY(logged(QStringLiteral("API key migrated successfully.")));
        QCOMPARE(store_.read(kKeychainService, kKeychainAccount), kKey);
        QCOMPARE(store_.read(kLegacyKeychainService, kLegacyKeychainAccount), std::nullopt);
    }

    void delete_key() {
        // Deleting a key that is not there still returns true; just the log line tells the two
        // cases apart.
        QVERIFY(delete_api_key());
        QVERIFY(logged(QStringLiteral("Attempted to delete API key, but it was not found.")));

        QVERIFY(save_api_key(kKey));
        QVERIFY(delete_api_key());
        QVERIFY(logged(QStringLiteral("API key deleted successfully from System Credentials.")));
        QVERIFY(!has_api_key());
        QCOMPARE(store_.read(kKeychainService, kKeychainAccount), std::nullopt);
    }

    // Threads without an event loop and the GUI thread at once: no hang, every one gets the key.
    void reads_from_many_threads() {
        QVERIFY(save_api_key(kKey));
        constexpr int kThreads = 8;
        constexpr int kReadsEach = 5;
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&good] {
                for (int n = 0; n < kReadsEach; ++n) {
                    // The threads only count, and the totals are checked after the joins. A
                    // failing QVERIFY returns from its function, and leaving this one with threads
                    // still joinable would end the process.
                    if (get_api_key() == kKey) {
                        ++good;
                    }
                }
            });
        }
        int good_here = 0;
        for (int n = 0; n < kReadsEach; ++n) {
            if (get_api_key() == kKey) {
                ++good_here;
            }
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        QCOMPARE(good.load(), kThreads * kReadsEach);
        QCOMPARE(good_here, kReadsEach);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TestKeychainKeyring test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_keychain_keyring.moc"
