// The API-key functions against an in-memory store, plus the system store with no reachable
// session bus.

#include "api/keychain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <mutex>
#include <vector>

using namespace scrivara;

namespace {

// Holds its own copies, because the pointers in a QMessageLogContext are not meant to be kept
// after the handler returns.
struct LogEntry {
    QtMsgType type;
    QString category;
    QString message;
};

// Guards g_log, since Qt may call the message handler from whichever thread logs.
std::mutex g_log_mutex;
std::vector<LogEntry> g_log;

// Replaces Qt's default output: messages end up in g_log and are not printed. A context without a
// category is stored with an empty one, because the pointer may be null.
void capture_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    std::lock_guard lock(g_log_mutex);
    g_log.push_back({type, QString::fromUtf8(context.category ? context.category : ""), message});
}

std::vector<LogEntry> take_log() {
    std::lock_guard lock(g_log_mutex);
    // Hands over the collected lines and leaves an empty list in one step under the lock, so a
    // line logged meanwhile is neither lost nor returned twice.
    return std::exchange(g_log, {});
}

const std::string kKey = "scrv_sk_0123456789abcdef";
const std::string kOtherKey = "scrv_sk_fedcba9876543210";
// Lacks the prefix that the format check demands, so it serves as the rejected key. It is on the
// secrets list too, because a rejected key must stay out of the warning about it.
const std::string kMalformedKey = "sk_live_not_our_format_0042";

// The keys every test uses: none of them may ever reach the log.
const std::vector<std::string> kSecrets = {kKey, kOtherKey, kMalformedKey};

} // namespace

// Each test or data row gets a fresh in-memory store from init(), calls the API-key functions, and
// then looks at two results: the store's entries through peek(), and the log lines through log().
// cleanup() finally searches those same lines for keys, so log lines must be collected through
// log(), never dropped within a test.
class TestKeychain : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<InMemoryCredentialStore> store_;
    // Accumulates for the whole of one test, so logged() also counts lines that were written
    // before earlier checks.
    std::vector<LogEntry> log_;

    // Log lines written so far in this test, kept for the secrecy check in cleanup().
    const std::vector<LogEntry>& log() {
        // Moves new lines out of g_log and appends them. The returned reference is to log_ itself,
        // so a later call can invalidate iterators into it.
        for (LogEntry& entry : take_log()) {
            log_.push_back(std::move(entry));
        }
        return log_;
    }

    // The single line of this category and level that starts with `text`.
    bool logged(QtMsgType type, const QString& text) {
        // Counts instead of stopping at the first match: none and two or more both give false. A
        // test can therefore repeat the same check later to prove that a line was not written
        // again.
        int matches = 0;
        for (const LogEntry& entry : log()) {
            if (entry.category == QStringLiteral("scrivara.api.keychain") && entry.type == type &&
                entry.message.startsWith(text)) {
                ++matches;
            }
        }
        return matches == 1;
    }

    bool logged_failure(const QString& text, const QString& exception_type) {
        for (const LogEntry& entry : log()) {
            // A failure line must begin with the text and a colon and also name the exception type
            // after "Traceback: ". The colon keeps a shorter text from matching a longer message
            // that merely begins the same way.
            if (entry.type == QtCriticalMsg &&
                entry.message.startsWith(text + QStringLiteral(": ")) &&
                entry.message.contains(QStringLiteral("Traceback: ") + exception_type +
                                       QStringLiteral(": "))) {
                return true;
            }
        }
        return false;
    }

    bool logged_at(QtMsgType type) {
        for (const LogEntry& entry : log()) {
            if (entry.type == type) {
                return true;
            }
        }
        return false;
    }

private slots:
    // Installed once, ahead of the first init(), so that the first test's lines are already
    // captured.
    void initTestCase() { qInstallMessageHandler(capture_message); }

    void init() {
        store_ = std::make_shared<InMemoryCredentialStore>();
        set_credential_store_for_tests(store_);
        // Empties the global list first and then this object's copy, so lines from the previous
        // test or from installing the store count neither in logged() nor in cleanup().
        take_log();
        log_.clear();
    }

    void cleanup() {
        // Runs after each test and data row. Calling log() also picks up lines that the test never
        // looked at, so the secrecy check covers them as well.
        for (const LogEntry& entry : log()) {
            for (const std::string& secret : kSecrets) {
                const QString key = QString::fromStdString(secret);
                QString shown = entry.message;
                // The key is masked in the text used for the failure report, which would otherwise
                // print the very key it complains about.
                shown.replace(key, QStringLiteral("<key>"));
                QVERIFY2(!entry.message.contains(key),
                         qPrintable(QStringLiteral("key in log line: ") + shown));
            }
        }
    }

    void cleanupTestCase() { set_credential_store_for_tests(nullptr); }

    void saved_key_is_read_back() {
        QVERIFY(save_api_key(kKey));
        QVERIFY(
            logged(QtInfoMsg, QStringLiteral("API key saved successfully to System Credentials.")));
        // peek() looks into the store directly, which shows where the key went independently of
        // get_api_key().
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount), kKey);
        QCOMPARE(get_api_key(), kKey);
        QVERIFY(has_api_key());

        // Saving again replaces the entry rather than adding one, so the store still holds a
        // single entry.
        QVERIFY(save_api_key(kOtherKey));
        QCOMPARE(get_api_key(), kOtherKey);
        QCOMPARE(store_->size(), std::size_t{1});
    }

    void no_key_anywhere() {
        // Having no key is an ordinary state: no error is logged, and the failed lookup leaves no
        // entry behind.
        QCOMPARE(get_api_key(), std::nullopt);
        QVERIFY(!has_api_key());
        QVERIFY(!logged_at(QtCriticalMsg));
        QCOMPARE(store_->size(), std::size_t{0});
    }

    void key_moves_from_older_entry_on_first_read() {
        store_->write(kLegacyKeychainService, kLegacyKeychainAccount, kKey);

        // The first read returns the key and moves it as a side effect: it is written under the
        // current entry and removed from the older one.
        QCOMPARE(get_api_key(), kKey);
        QVERIFY(logged(QtInfoMsg, QStringLiteral("API key migrated successfully.")));
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount), kKey);
        QCOMPARE(store_->peek(kLegacyKeychainService, kLegacyKeychainAccount), std::nullopt);

        // Now the current entry answers and no move takes place. A second move would log its line
        // again, and logged() would then see two matches and fail.
        QCOMPARE(get_api_key(), kKey);
        QVERIFY(logged(QtInfoMsg, QStringLiteral("API key migrated successfully."))); // still once
    }

    void empty_entry_counts_as_no_key() {
        store_->write(kKeychainService, kKeychainAccount, "");
        QCOMPARE(get_api_key(), std::nullopt);
        QVERIFY(!has_api_key());

        // An empty current entry does not block the move: the older key is still found and
        // overwrites the empty value.
        store_->write(kLegacyKeychainService, kLegacyKeychainAccount, kKey);
        QCOMPARE(get_api_key(), kKey);
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount), kKey);

        // An empty older entry is no key either, and stays where it is.
        store_->write(kKeychainService, kKeychainAccount, "");
        store_->write(kLegacyKeychainService, kLegacyKeychainAccount, "");
        QCOMPARE(try_migrate_api_key(), std::nullopt);
        // peek() returns an optional, so an empty string here means that the entry still exists,
        // unlike nullopt for one that was removed.
        QCOMPARE(store_->peek(kLegacyKeychainService, kLegacyKeychainAccount), std::string());
    }

    void current_entry_wins_over_older_entry() {
        store_->write(kKeychainService, kKeychainAccount, kKey);
        // The two entries hold different keys, so the result shows which one was read. With a
        // current key present the older entry is not touched, not even tidied away.
        store_->write(kLegacyKeychainService, kLegacyKeychainAccount, kOtherKey);
        QCOMPARE(get_api_key(), kKey);
        QCOMPARE(store_->peek(kLegacyKeychainService, kLegacyKeychainAccount), kOtherKey);
    }

    // Each row names an operation and the start of the line it must log. "has" expects the same
    // line as "get", since asking whether a key exists needs the same lookup.
    void unreachable_store_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("line");
        QTest::newRow("save") << QStringLiteral("save")
                              << QStringLiteral(
                                     "Unknown Error saving API key to System Credentials");
        QTest::newRow("get") << QStringLiteral("get")
                             << QStringLiteral("Error retrieving API key from System Credentials");
        QTest::newRow("has") << QStringLiteral("has")
                             << QStringLiteral("Error retrieving API key from System Credentials");
        QTest::newRow("migrate") << QStringLiteral("migrate")
                                 << QStringLiteral("Error migrating API key");
        QTest::newRow("delete") << QStringLiteral("delete")
                                << QStringLiteral("Error deleting API key from System Credentials");
    }

    void unreachable_store() {
        QFETCH(QString, operation);
        QFETCH(QString, line);
        store_->write(kKeychainService, kKeychainAccount, kKey);
        store_->write(kLegacyKeychainService, kLegacyKeychainAccount, kOtherKey);
        // Set only after both entries are written, since the store would refuse those writes too.
        // peek() keeps working in this state, which the last two comparisons rely on.
        store_->set_unreachable(true);

        if (operation == QStringLiteral("save")) {
            QVERIFY(!save_api_key(kOtherKey));
        } else if (operation == QStringLiteral("get")) {
            QCOMPARE(get_api_key(), std::nullopt);
        } else if (operation == QStringLiteral("has")) {
            QVERIFY(!has_api_key());
        } else if (operation == QStringLiteral("migrate")) {
            QCOMPARE(try_migrate_api_key(), std::nullopt);
        } else {
            QVERIFY(!delete_api_key());
        }
        // None of the operations lets the exception out: the caller gets nullopt or false, and the
        // log line is the sole trace of the cause.
        QVERIFY(logged_failure(line, QStringLiteral("scrivara::CredentialStoreError")));
        // Both entries must be unchanged. They hold different keys, so a half-done save, move or
        // delete would show up in one of them.
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount), kKey);
        QCOMPARE(store_->peek(kLegacyKeychainService, kLegacyKeychainAccount), kOtherKey);
    }

    void refused_write() {
        store_->write(kLegacyKeychainService, kLegacyKeychainAccount, kKey);
        // The store can still be read but rejects new values. That case has its own exception type
        // and its own message, distinct from the "Unknown Error" text used when the store cannot
        // be reached.
        store_->set_write_refused(true);
        QVERIFY(!save_api_key(kKey));
        QVERIFY(logged_failure(QStringLiteral("Error saving API key to System Credentials"),
                               QStringLiteral("scrivara::CredentialWriteRefused")));
        QVERIFY(!logged(QtCriticalMsg, QStringLiteral("Unknown Error")));

        // A key that cannot be moved stays under the older entry for the next attempt.
        QCOMPARE(get_api_key(), std::nullopt);
        QVERIFY(logged_failure(QStringLiteral("Error migrating API key"),
                               QStringLiteral("scrivara::CredentialWriteRefused")));
        QCOMPARE(store_->peek(kLegacyKeychainService, kLegacyKeychainAccount), kKey);
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount), std::nullopt);
    }

    void moved_key_survives_failed_delete_of_older_entry() {
        store_->write(kLegacyKeychainService, kLegacyKeychainAccount, kKey);
        // The move writes the new entry first and removes the older one second, so a failure here
        // strikes when the key is already stored. The error is logged, yet the key is returned.
        store_->set_remove_fails(true);
        QCOMPARE(get_api_key(), kKey);
        QVERIFY(logged_failure(QStringLiteral("Error migrating API key"),
                               QStringLiteral("scrivara::CredentialStoreError")));
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount), kKey);

        store_->set_remove_fails(false);
        // The older entry was left behind, but the current one takes precedence, so the next read
        // works normally.
        QCOMPARE(get_api_key(), kKey);
    }

    void delete_key() {
        // Deleting a key that is not there counts as success, since the wanted state already
        // holds; only the log line differs.
        QVERIFY(delete_api_key());
        QVERIFY(logged(QtInfoMsg,
                       QStringLiteral("Attempted to delete API key, but it was not found.")));

        store_->write(kKeychainService, kKeychainAccount, kKey);
        store_->write(kLegacyKeychainService, kLegacyKeychainAccount, kOtherKey);
        QVERIFY(delete_api_key());
        QVERIFY(logged(QtInfoMsg,
                       QStringLiteral("API key deleted successfully from System Credentials.")));
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount), std::nullopt);
        // The older entry is left alone.
        QCOMPARE(store_->peek(kLegacyKeychainService, kLegacyKeychainAccount), kOtherKey);
    }

    // A valid key starts with the 8-character prefix and has at least 16 characters in all, so at
    // least 8 must follow. The rows sit on both sides of that limit and show that neither a
    // leading space nor upper case is forgiven.
    void key_format_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("16 characters") << QByteArray("scrv_sk_12345678") << true;
        QTest::newRow("15 characters") << QByteArray("scrv_sk_1234567") << false;
        QTest::newRow("long") << QByteArray::fromStdString(kKey) << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("prefix only") << QByteArray("scrv_sk_") << false;
        QTest::newRow("no prefix") << QByteArray("xxxx_sk_12345678") << false;
        QTest::newRow("prefix not at start") << QByteArray(" scrv_sk_12345678") << false;
        QTest::newRow("upper-case prefix") << QByteArray("SCRV_SK_12345678") << false;
        // Length counts characters, not bytes: 15 characters in 22 bytes.
        QTest::newRow("15 characters, multi-byte")
            << QByteArray("scrv_sk_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")
            << false;
        // The prefix plus eight two-byte characters gives 16 characters in 24 bytes. Together with
        // the row above, which has 22 bytes and is refused, this shows that bytes are not what is
        // counted.
        QTest::newRow("16 characters, multi-byte")
            << QByteArray(
                   "scrv_sk_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")
            << true;
    }

    void key_format() {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        // The length is passed explicitly, so the view covers exactly the bytes in the row and
        // does not depend on a terminator.
        QCOMPARE(validate_api_key_format(std::string_view(text.constData(), text.size())), valid);
    }

    void migrate_from_config_data() {
        // The optional keeps "no key in the config" apart from "an empty key"; both are skipped
        // without a log line.
        QTest::addColumn<std::optional<std::string>>("config_key");
        QTest::addColumn<bool>("write_refused");
        QTest::addColumn<bool>("migrated");
        // An int rather than QtMsgType, because the -1 for silence is not one of that type's
        // values.
        QTest::addColumn<int>("level"); // of the line written by migrate_from_config, -1: none
        QTest::addColumn<QString>("line");
        QTest::newRow("missing") << std::optional<std::string>() << false << false << -1
                                 << QString();
        QTest::newRow("empty") << std::optional<std::string>("") << false << false << -1
                               << QString();
        QTest::newRow("bad format")
            << std::optional<std::string>(kMalformedKey) << false << false << int(QtWarningMsg)
            << QStringLiteral("Invalid API key format in config, skipping migration.");
        QTest::newRow("stored")
            << std::optional<std::string>(kKey) << false << true << int(QtInfoMsg)
            << QStringLiteral("API key successfully migrated from config to System Credentials.");
        // The key itself is valid here, so the failure can come only from the store, and it is
        // reported as critical rather than as a warning.
        QTest::newRow("store refuses")
            << std::optional<std::string>(kKey) << true << false << int(QtCriticalMsg)
            << QStringLiteral("Failed to migrate API key from config to System Credentials.");
    }

    void migrate_from_config() {
        QFETCH(std::optional<std::string>, config_key);
        QFETCH(bool, write_refused);
        QFETCH(bool, migrated);
        QFETCH(int, level);
        QFETCH(QString, line);
        store_->set_write_refused(write_refused);

        // The qualification is needed: this test has the same name as the function it calls, and
        // inside the class the unqualified name would find the test itself.
        QCOMPARE(scrivara::migrate_from_config(config_key), migrated);
        // When nothing was migrated the entry must be absent, not merely empty.
        QCOMPARE(store_->peek(kKeychainService, kKeychainAccount),
                 migrated ? config_key : std::nullopt);
        if (level < 0) {
            // Checks for complete silence, whatever the level or category, where logged() could
            // only rule out one particular text.
            QVERIFY(log().empty());
        } else {
            QVERIFY(logged(static_cast<QtMsgType>(level), line));
        }
    }

    // The QtKeychain store with no session bus to talk to: a failure, promptly, not a hang.
    void system_store_without_session_bus() {
        // Takes the place of the in-memory store that init() installed, so the same API functions
        // now go through the real backend.
        set_credential_store_for_tests(std::make_shared<SystemCredentialStore>(5000));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(get_api_key(), std::nullopt);
        QVERIFY(logged_failure(QStringLiteral("Error retrieving API key from System Credentials"),
                               QStringLiteral("scrivara::CredentialStoreError")));
        QVERIFY(!save_api_key(kKey));
        QVERIFY(logged_at(QtCriticalMsg));
        QVERIFY(!delete_api_key());
        // One limit covers all three calls, so a single call that hangs is enough to fail the
        // test.
        QVERIFY(timer.elapsed() < 4000);
    }
};

// Written out instead of using a QTest macro, because the bus address has to be in the environment
// before the application object exists and before any code tries to connect. The socket path does
// not exist, so each attempt to reach the session bus fails.
int main(int argc, char** argv) {
    // Nothing in this suite may reach a real credential store.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/scrivara-test-bus");
    QCoreApplication app(argc, argv);
    TestKeychain test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_keychain.moc"
