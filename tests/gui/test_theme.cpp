// Colour tables, palette, style sheet, fonts, and the desktop colour scheme read from a
// fake settings portal on a private D-Bus daemon (a Unix socket in a temporary folder).

#include "gui/theme_manager.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QFrame>
#include <QLabel>
#include <QMutex>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace scrivara;

namespace {

// The bus name that register_portal claims and releases. The object at portal_path stays exported
// for the whole run, so giving up this name is enough to make the portal vanish for callers that
// address it by name.
QString portal_service() {
    return QStringLiteral("org.freedesktop.portal.Desktop");
}
QString portal_path() {
    return QStringLiteral("/org/freedesktop/portal/desktop");
}
// Interface of the outgoing SettingChanged signals. The same text stands as a literal in
// FakePortal's Q_CLASSINFO, which decides the interface of the exported Read slot, so the two must
// change together.
QString portal_interface() {
    return QStringLiteral("org.freedesktop.portal.Settings");
}

// A private bus daemon without service activation, so no real portal can answer. It is
// our child and gets SIGTERM when this process ends, however it ends.
struct PrivateBus {
    // Holds the config file and the daemon's socket. It is removed after the destructor's body has
    // waited for the daemon, so the folder outlives its user.
    QTemporaryDir dir;
    // Empty until start() has read the address that the daemon prints.
    QString address;
    // Zero before the fork and negative if it failed. The destructor signals positive values only,
    // since kill() with 0 or -1 would reach whole groups of processes.
    pid_t pid = 0;

    // Writes a config, forks the daemon and blocks until it has printed its address on a pipe. By
    // then it is listening, so clients can connect as soon as this returns true.
    bool start() {
        if (!dir.isValid())
            return false;
        // Kept as bytes in the file system's encoding, because execlp takes bytes and not a
        // QString.
        const QByteArray config = QFile::encodeName(dir.filePath(QStringLiteral("bus.conf")));
        QFile file(QFile::decodeName(config));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // With unix:dir the daemon picks a fresh socket name inside the folder, which is why its
        // address has to be read back. The policy must grant sending, receiving and owning names:
        // without it, the fake portal could not claim its name.
        file.write(
            QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(dir.path())
                .toUtf8());
        // Closing flushes the buffer, so the daemon finds the complete file when it starts.
        file.close();

        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        // Built before the fork, so the child has no memory to allocate between fork and exec.
        const QByteArray config_arg = "--config-file=" + config;
        // Taken before the fork, for the child to compare with its own view of its parent.
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid < 0)
            return false;
        // In the child, each path ends in exec or _exit. Returning from here would run the tests a
        // second time, and _exit skips the parent's exit handlers and buffered output.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, the death signal will not come any
            // more. The child has then been given another parent, and it leaves by itself.
            if (::getppid() != parent)
                ::_exit(1);
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1",
                     config_arg.constData(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its copy of the write end, so a failed exec (exit code 127) shows
        // up here as end of file instead of a read that never returns.
        FILE* out = ::fdopen(fds[0], "r");
        char line[512] = {};
        if (out && std::fgets(line, sizeof line, out))
            address = QString::fromUtf8(line).trimmed();
        if (out)
            std::fclose(out);
        // An empty address means that the daemon ended without printing one. pid stays set in that
        // case, so the destructor still collects the child.
        return !address.isEmpty();
    }

    // Waiting after the signal leaves no zombie behind and makes sure the daemon has gone before
    // its folder is deleted.
    ~PrivateBus() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Points to the bus on main's stack and does not own it. main sets it before the tests run, and
// initTestCase reads the address from it.
PrivateBus* g_bus = nullptr;

// Answers Read("org.freedesktop.appearance", "color-scheme") like the desktop portal, on its
// own thread, so that a blocking call from the GUI thread can be answered late.
class FakePortal final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // A QDBusConnection is a handle to a shared connection, so this copy sends over the very
    // connection that exports the object.
    explicit FakePortal(QDBusConnection connection) : m_connection(std::move(connection)) {}

    // Called from the test's thread while Read may be running on the portal thread. The three
    // values change under one lock, so Read cannot see a mixture of old and new ones.
    void configure(uint value, bool double_wrapped, int delay_ms) {
        const QMutexLocker lock(&m_mutex);
        m_value = value;
        m_double_wrapped = double_wrapped;
        m_delay_ms = delay_ms;
    }

    // Sends the signal only and leaves the value that Read answers as it was. A test can thus tell
    // whether the theme came from the signal or from a new Read. The value is wrapped in one
    // variant, whatever configure() asked for.
    void emit_setting_changed(const QString& name_space, const QString& key, uint value) {
        QDBusMessage signal = QDBusMessage::createSignal(portal_path(), portal_interface(),
                                                         QStringLiteral("SettingChanged"));
        signal << name_space << key << QVariant::fromValue(QDBusVariant(value));
        m_connection.send(signal);
    }

public slots:
    // Runs on the portal thread for each incoming call. It copies the settings under the lock and
    // then answers in one of three ways: with an error, with the value at once, or with a reply
    // sent later by a timer.
    QDBusVariant Read(const QString& name_space, const QString& key) {
        uint value = 0;
        bool double_wrapped = true;
        int delay_ms = 0;
        {
            const QMutexLocker lock(&m_mutex);
            value = m_value;
            double_wrapped = m_double_wrapped;
            delay_ms = m_delay_ms;
        }
        if (name_space != QLatin1String("org.freedesktop.appearance") ||
            key != QLatin1String("color-scheme")) {
            // sendErrorReply also marks the call as answered, so the empty value returned below is
            // not sent as a second reply.
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("no such key"));
            return {};
        }
        const QVariant inner = QVariant::fromValue(value);
        // The return type already is one D-Bus variant. With double_wrapped the uint 1 travels as
        // a variant holding a variant holding 1, otherwise as a variant holding 1. The reader has
        // to unwrap both.
        const QDBusVariant answer = double_wrapped
                                        ? QDBusVariant(QVariant::fromValue(QDBusVariant(inner)))
                                        : QDBusVariant(inner);
        if (delay_ms <= 0)
            return answer;
        // Tells QtDBus not to send this slot's return value. The caller keeps waiting until the
        // timer's reply arrives or its own timeout runs out.
        setDelayedReply(true);
        // The reply is made now, because message() is valid only while the slot is being called.
        const QDBusMessage reply = message().createReply(QVariant::fromValue(answer));
        // The timer runs in the portal thread's event loop, so the thread stays free for other
        // calls during the delay. With this object as its context, it does not fire once the
        // object is gone.
        QTimer::singleShot(delay_ms, this, [connection = m_connection, reply]() mutable {
            connection.send(reply);
        });
        return {};
    }

private:
    QDBusConnection m_connection;
    // Guards the three values below, which the test's thread writes and the portal thread reads.
    QMutex m_mutex;
    uint m_value = 0;
    bool m_double_wrapped = true;
    int m_delay_ms = 0;
};

QString stylesheet() {
    return qApp->styleSheet();
}

} // namespace

// The slots run in the order of their declaration, and two places depend on it:
// colors_before_initialize must stay ahead of every test that applies a theme, and the tests that
// call initialize() come late because its subscription lasts for the rest of the process.
class TestTheme final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void colors_before_initialize();
    void color_tables_data();
    void color_tables();
    void tables_hold_keys_and_aliases_only();
    void aliases_follow_a_switch();
    void unknown_key();
    void translucent_colors_parse();
    void application_palette_data();
    void application_palette();
    void stylesheet_is_complete();
    void styled_widgets_data();
    void styled_widgets();
    void sidebar_app_name_tint();
    void fonts_data();
    void fonts();
    void mono_font_is_fixed_pitch();
    void factories();

    void override_decides();
    void portal_scheme_data();
    void portal_scheme();
    void no_portal_means_light();
    void initialize_follows_portal();
    void setting_changed_reapplies();
    void slow_portal_is_bounded_and_answer_taken_late();

private:
    // Claims or releases the portal's bus name, the switch between a desktop with a portal and one
    // without.
    void register_portal(bool on);

    std::unique_ptr<QThread> m_portal_thread;
    // Lives on the portal thread and is deleted there when the thread finishes, so it must not be
    // used after cleanupTestCase.
    FakePortal* m_portal = nullptr;
    // The portal's own connection to the private bus, apart from sessionBus(), so that calls over
    // the session bus go through the daemon to another client, as they would with a real portal.
    std::unique_ptr<QDBusConnection> m_service_connection;
};

void TestTheme::initTestCase() {
    QVERIFY(g_bus);
    const QString name = QStringLiteral("fake_portal");
    m_service_connection =
        std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(g_bus->address, name));
    QVERIFY(m_service_connection->isConnected());
    // Opens the session bus, whose address main has pointed at the private daemon.
    QVERIFY(QDBusConnection::sessionBus().isConnected());

    m_portal_thread = std::make_unique<QThread>();
    // Created without a parent, since moveToThread refuses an object that has one.
    m_portal = new FakePortal(*m_service_connection);
    m_portal->moveToThread(m_portal_thread.get());
    // A deferred delete posted at finished() is still carried out as the thread ends, so the
    // portal dies on the thread it lives on.
    connect(m_portal_thread.get(), &QThread::finished, m_portal, &QObject::deleteLater);
    m_portal_thread->start();
    // Exported once for all tests. QtDBus calls the slot on the object's own thread, so Read can
    // answer while the GUI thread is blocked in a call.
    QVERIFY(m_service_connection->registerObject(portal_path(), m_portal,
                                                 QDBusConnection::ExportAllSlots));
}

// The order matters: first no new calls can reach the portal, then its thread ends and deletes it,
// and last the connection's name is dropped. The connection itself lasts until the remaining
// handles are gone.
void TestTheme::cleanupTestCase() {
    m_service_connection->unregisterObject(portal_path());
    m_portal_thread->quit();
    m_portal_thread->wait();
    QDBusConnection::disconnectFromBus(QStringLiteral("fake_portal"));
}

// Runs before every test and every data row. It clears the override, the environment variable and
// the portal, but not the theme: that stays as the previous test left it, so a test that depends
// on dark or light has to set it first.
void TestTheme::init() {
    ThemeManager::set_color_scheme_override(ColorScheme::Unknown);
    qunsetenv("SCRIVARA_COLOR_SCHEME");
    register_portal(false);
    // No preference, doubly wrapped, answered without delay.
    m_portal->configure(0, true, 0);
}

// A failing QVERIFY in here leaves only this helper; the failure is recorded, but the calling test
// goes on. Releasing a name that is not held does no harm, and init() relies on that.
void TestTheme::register_portal(bool on) {
    if (on)
        QVERIFY(m_service_connection->registerService(portal_service()));
    else
        m_service_connection->unregisterService(portal_service());
}

void TestTheme::colors_before_initialize() {
    // Runs first: nothing has applied a theme yet.
    QVERIFY(ThemeManager::is_dark());
    QCOMPARE(ThemeManager::color(QStringLiteral("ACCENT")), QStringLiteral("#5BC0CD"));
    // Before any theme is applied, lookups must already give the full dark table and not an empty
    // one.
    QCOMPARE(ThemeManager::colors(), ThemeManager::palette_colors(true));
}

// The expected values are compared as text, so letter case, spacing and the two decimals of the
// rgba() forms count as well as the colour.
void TestTheme::color_tables_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("dark");
    QTest::addColumn<QString>("light");
    // The key doubles as the row's tag, so a failure names the colour concerned.
    const auto row = [](const char* key, const char* dark, const char* light) {
        QTest::newRow(key) << QString::fromLatin1(key) << QString::fromLatin1(dark)
                           << QString::fromLatin1(light);
    };
    row("WINDOW", "#141517", "#F8F9FA");
    row("BASE", "#212529", "#FFFFFF");
    row("ALT_BASE", "#1A1D20", "#F1F3F5");
    row("MID", "#343A40", "#DEE2E6");
    row("MIDLIGHT", "#495057", "#E9ECEF");
    row("BUTTON", "#212529", "#FFFFFF");
    row("TEXT", "#F8F9FA", "#212529");
    row("PLACEHOLDER", "#868E96", "#ADB5BD");
    row("SHADOW", "#101113", "#DEE2E6");
    row("HIGHLIGHT", "#5BC0CD", "#378D99");
    row("SIDEBAR_BG", "#101113", "#F1F3F5");
    row("SIDEBAR_HOVER", "#141517", "#E9ECEF");
    row("SIDEBAR_ACTIVE", "#212529", "#DEE2E6");
    row("SIDEBAR_BORDER", "#1C1F22", "#E9ECEF");
    row("SIDEBAR_TEXT", "#F8F9FA", "#212529");
    row("SIDEBAR_TEXT_MUTED", "#495057", "#868E96");
    row("ACCENT", "#5BC0CD", "#378D99");
    row("ACCENT_HOVER", "#47A9B6", "#2A727C");
    row("ACCENT_PRESSED", "#378D99", "#1F565E");
    // The accent at low opacity: 91,192,205 is #5BC0CD in decimal, and 55,141,153 is #378D99. When
    // an accent changes, these rows have to follow.
    row("ACCENT_SUBTLE", "rgba(91,192,205,0.10)", "rgba(55,141,153,0.10)");
    row("ACCENT_SUBTLE2", "rgba(91,192,205,0.06)", "rgba(55,141,153,0.06)");
    row("SUCCESS", "#34D399", "#10B981");
    row("SUCCESS_BG", "rgba(52,211,153,0.10)", "rgba(16,185,129,0.10)");
    row("ERROR", "#F87171", "#EF4444");
    row("ERROR_BG", "rgba(248,113,113,0.10)", "rgba(239,68,68,0.10)");
    row("WARNING", "#FBBF24", "#F59E0B");
    row("WARNING_BG", "rgba(251,191,36,0.10)", "rgba(245,158,11,0.10)");
    row("INFO", "#60A5FA", "#3B82F6");
    row("INFO_BG", "rgba(96,165,250,0.10)", "rgba(59,130,246,0.10)");
    row("SKIPPED", "#868E96", "#ADB5BD");
    row("TEXT_PRIMARY", "#F8F9FA", "#212529");
    row("TEXT_SECONDARY", "#ADB5BD", "#868E96");
    row("TEXT_TERTIARY", "#868E96", "#ADB5BD");
    row("DISABLED_TEXT", "#495057", "#ADB5BD");
    // Aliases.
    row("DANGER", "#F87171", "#EF4444");
    // Each alias repeats the pair of another key, for instance BORDER and CARD_BORDER that of MID,
    // and SURFACE_1 that of BASE. A change to such a key needs its alias rows changed too.
    row("WARNING_FG", "#FBBF24", "#F59E0B");
    row("SUCCESS_FG", "#34D399", "#10B981");
    row("STATUS_SUCCESS", "#34D399", "#10B981");
    row("STATUS_FAILED", "#F87171", "#EF4444");
    row("STATUS_SKIPPED", "#868E96", "#ADB5BD");
    row("SKIPPED_CLR", "#868E96", "#ADB5BD");
    row("SURFACE_0", "#141517", "#F8F9FA");
    row("SURFACE_1", "#212529", "#FFFFFF");
    row("SURFACE_2", "#1A1D20", "#F1F3F5");
    row("BORDER", "#343A40", "#DEE2E6");
    row("BORDER_SOFT", "#495057", "#E9ECEF");
    row("CARD_BORDER", "#343A40", "#DEE2E6");
}

void TestTheme::color_tables() {
    QFETCH(QString, key);
    QFETCH(QString, dark);
    QFETCH(QString, light);
    QCOMPARE(ThemeManager::palette_colors(true).value(key), dark);
    QCOMPARE(ThemeManager::palette_colors(false).value(key), light);
    // Light first and then dark, so each row makes a real switch, and the test ends in the dark
    // theme.
    ThemeManager::apply_theme(false);
    QCOMPARE(ThemeManager::color(key), light);
    ThemeManager::apply_theme(true);
    QCOMPARE(ThemeManager::color(key), dark);
    QVERIFY(ThemeManager::qcolor(key).isValid());
}

void TestTheme::tables_hold_keys_and_aliases_only() {
    // 34 keys and 13 aliases, as many as color_tables_data has rows. A colour added to the theme
    // without a row there fails here.
    QCOMPARE(ThemeManager::palette_colors(true).size(), 34 + 13);
    // Both themes must offer the same keys, or a switch would leave some lookups without a colour.
    QCOMPARE(ThemeManager::palette_colors(false).keys(), ThemeManager::palette_colors(true).keys());
}

void TestTheme::aliases_follow_a_switch() {
    ThemeManager::apply_theme(false);
    // Looks up an alias after each switch. One that had been resolved once and stored would still
    // give the colour of the earlier theme.
    QCOMPARE(ThemeManager::color(QStringLiteral("STATUS_FAILED")), QStringLiteral("#EF4444"));
    ThemeManager::apply_theme(true);
    QCOMPARE(ThemeManager::color(QStringLiteral("STATUS_FAILED")), QStringLiteral("#F87171"));
    QCOMPARE(ThemeManager::color(QStringLiteral("SURFACE_1")),
             ThemeManager::color(QStringLiteral("BASE")));
}

void TestTheme::unknown_key() {
    QVERIFY(ThemeManager::color(QStringLiteral("NO_SUCH_KEY")).isNull());
    // Lookups are case-sensitive: ACCENT exists, accent does not. An unknown key gives a null
    // string, and an invalid colour from qcolor().
    QVERIFY(ThemeManager::color(QStringLiteral("accent")).isNull());
    QVERIFY(!ThemeManager::qcolor(QStringLiteral("NO_SUCH_KEY")).isValid());
}

void TestTheme::translucent_colors_parse() {
    const QColor subtle = ThemeManager::parse_color(QStringLiteral("rgba(91,192,205,0.10)"));
    QCOMPARE(subtle.red(), 91);
    QCOMPARE(subtle.green(), 192);
    QCOMPARE(subtle.blue(), 205);
    // 0.10 of 255 is 25.5, which must be rounded up to 26; cutting it off would give 25.
    QCOMPARE(subtle.alpha(), 26);
    QCOMPARE(ThemeManager::parse_color(QStringLiteral("#5BC0CD")), QColor(0x5B, 0xC0, 0xCD));
    // A channel above 255 makes the whole colour invalid instead of being clamped, and so does a
    // missing alpha in the next check.
    QVERIFY(!ThemeManager::parse_color(QStringLiteral("rgba(300,0,0,0.1)")).isValid());
    QVERIFY(!ThemeManager::parse_color(QStringLiteral("rgba(1,2,3)")).isValid());
}

void TestTheme::application_palette_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark") << true;
    QTest::newRow("light") << false;
}

void TestTheme::application_palette() {
    QFETCH(bool, dark);
    ThemeManager::apply_theme(dark);
    const QPalette palette = QApplication::palette();
    const auto key = [](const char* name) {
        return ThemeManager::qcolor(QString::fromLatin1(name));
    };
    // Several roles share a key: TEXT serves three of them and HIGHLIGHT also colours links.
    // Highlighted and bright text are white in both themes, whatever the tables say.
    const QList<std::pair<QPalette::ColorRole, QColor>> roles{
        {QPalette::Window, key("WINDOW")},
        {QPalette::WindowText, key("TEXT")},
        {QPalette::Base, key("BASE")},
        {QPalette::AlternateBase, key("ALT_BASE")},
        {QPalette::Text, key("TEXT")},
        {QPalette::Button, key("BUTTON")},
        {QPalette::ButtonText, key("TEXT")},
        {QPalette::Mid, key("MID")},
        {QPalette::Midlight, key("MIDLIGHT")},
        {QPalette::Shadow, key("SHADOW")},
        {QPalette::PlaceholderText, key("PLACEHOLDER")},
        {QPalette::Highlight, key("HIGHLIGHT")},
        {QPalette::HighlightedText, QColor(Qt::white)},
        {QPalette::Link, key("HIGHLIGHT")},
        {QPalette::BrightText, QColor(Qt::white)},
    };
    for (const auto& [role, expected] : roles) {
        // Inactive must equal Active, so that a window does not change its colours when it loses
        // the focus.
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            QCOMPARE(palette.color(group, role), expected);
    }
    for (const QPalette::ColorRole role :
         {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        QCOMPARE(palette.color(QPalette::Disabled, role), key("DISABLED_TEXT"));
    // Disabling greys the text only; the window background stays that of the theme.
    QCOMPARE(palette.color(QPalette::Disabled, QPalette::Window), key("WINDOW"));
}

void TestTheme::stylesheet_is_complete() {
    // The template is a resource whose placeholders the build fills in, every one of them.
    QFile resource(QStringLiteral(":/theme/style.qss"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    const QString raw = QString::fromUtf8(resource.readAll());
    // Makes the later check for leftover placeholders mean something: an empty template, or one
    // without placeholders, would pass it without any work done.
    QVERIFY(raw.count(QLatin1String("${")) > 50);
    for (const bool dark : {true, false}) {
        ThemeManager::apply_theme(dark);
        const QString sheet = stylesheet();
        QCOMPARE(sheet, ThemeManager::build_stylesheet());
        QVERIFY2(!sheet.contains(QLatin1String("${")), "unresolved placeholder");
        QVERIFY(sheet.contains(QLatin1String("\"Inter\", \"-apple-system\"")));
        // SIDEBAR_BG differs between the themes (#101113 and #F1F3F5), so this also shows that the
        // sheet was rebuilt for the current one.
        QVERIFY(sheet.contains(ThemeManager::color(QStringLiteral("SIDEBAR_BG"))));
        // Unequal counts mean a rule that is not closed, which could spoil the parsing of the
        // sheet.
        QCOMPARE(sheet.count(QLatin1Char('{')), sheet.count(QLatin1Char('}')));
    }
}

// Each row: an object name (and a property that the sheet styles), the palette role that
// the polished widget carries, and the colour key expected there.
void TestTheme::styled_widgets_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<bool>("enabled");
    // Group and role travel as plain ints and are cast back to their enums in styled_widgets.
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("key");

    const QString button = QStringLiteral("button");
    const QString label = QStringLiteral("label");
    const QString frame = QStringLiteral("frame");
    const int active = QPalette::Active;
    const int disabled = QPalette::Disabled;
    QTest::newRow("primaryBtn face")
        << button << QStringLiteral("primaryBtn") << QByteArray() << true << active
        << int(QPalette::Button) << QStringLiteral("ACCENT");
    // Rows for disabled widgets read the Disabled group, because that is the group a disabled
    // widget draws with.
    QTest::newRow("disabled primaryBtn face")
        << button << QStringLiteral("primaryBtn") << QByteArray() << false << disabled
        << int(QPalette::Button) << QStringLiteral("MID");
    QTest::newRow("disabled primaryBtn text")
        << button << QStringLiteral("primaryBtn") << QByteArray() << false << disabled
        << int(QPalette::ButtonText) << QStringLiteral("PLACEHOLDER");
    QTest::newRow("dangerBtn face") << button << QStringLiteral("dangerBtn") << QByteArray() << true
                                    << active << int(QPalette::Button) << QStringLiteral("ERROR");
    QTest::newRow("ghostBtn text")
        << button << QStringLiteral("ghostBtn") << QByteArray() << true << active
        << int(QPalette::ButtonText) << QStringLiteral("ACCENT");
    QTest::newRow("plain button face") << button << QString() << QByteArray() << true << active
                                       << int(QPalette::Button) << QStringLiteral("BUTTON");
    QTest::newRow("disabled plain button")
        << button << QString() << QByteArray() << false << disabled << int(QPalette::ButtonText)
        << QStringLiteral("PLACEHOLDER");
    QTest::newRow("collapseBtn text")
        << button << QStringLiteral("collapseBtn") << QByteArray() << true << active
        << int(QPalette::ButtonText) << QStringLiteral("SIDEBAR_TEXT_MUTED");
    QTest::newRow("mutedLabel") << label << QStringLiteral("mutedLabel") << QByteArray() << true
                                << active << int(QPalette::WindowText)
                                << QStringLiteral("TEXT_SECONDARY");
    QTest::newRow("navLabel idle")
        << label << QStringLiteral("navLabel") << QByteArray() << true << active
        << int(QPalette::WindowText) << QStringLiteral("SIDEBAR_TEXT_MUTED");
    // The property column names a boolean property that is set to true. The same label without it
    // is expected in SIDEBAR_TEXT_MUTED, as the row above shows.
    QTest::newRow("navLabel active")
        << label << QStringLiteral("navLabel") << QByteArray("active") << true << active
        << int(QPalette::WindowText) << QStringLiteral("SIDEBAR_TEXT");
    QTest::newRow("navIcon active")
        << label << QStringLiteral("navIcon") << QByteArray("active") << true << active
        << int(QPalette::WindowText) << QStringLiteral("ACCENT");
    QTest::newRow("modePill") << label << QStringLiteral("modePill") << QByteArray() << true
                              << active << int(QPalette::Window)
                              << QStringLiteral("SIDEBAR_ACTIVE");
    QTest::newRow("statCardLabel")
        << label << QStringLiteral("statCardLabel") << QByteArray() << true << active
        << int(QPalette::WindowText) << QStringLiteral("TEXT_SECONDARY");
    QTest::newRow("sidebar") << frame << QStringLiteral("sidebar") << QByteArray() << true << active
                             << int(QPalette::Window) << QStringLiteral("SIDEBAR_BG");
    QTest::newRow("navItem active")
        << frame << QStringLiteral("navItem") << QByteArray("active") << true << active
        << int(QPalette::Window) << QStringLiteral("SIDEBAR_ACTIVE");
    QTest::newRow("statCard") << frame << QStringLiteral("statCard") << QByteArray() << true
                              << active << int(QPalette::Window) << QStringLiteral("BASE");
    QTest::newRow("patternBar") << frame << QStringLiteral("patternBar") << QByteArray() << true
                                << active << int(QPalette::Window) << QStringLiteral("ALT_BASE");
    QTest::newRow("dropArea") << frame << QStringLiteral("dropArea") << QByteArray() << true
                              << active << int(QPalette::Window) << QStringLiteral("BASE");
    // A translucent colour, so this row checks the alpha as well as the three channels.
    QTest::newRow("dropArea dragActive")
        << frame << QStringLiteral("dropArea") << QByteArray("dragActive") << true << active
        << int(QPalette::Window) << QStringLiteral("ACCENT_SUBTLE2");
    QTest::newRow("optionCard selected")
        << frame << QStringLiteral("optionCard") << QByteArray("selected") << true << active
        << int(QPalette::Window) << QStringLiteral("ACCENT_SUBTLE2");
    QTest::newRow("sidebarDivider")
        << frame << QStringLiteral("sidebarDivider") << QByteArray() << true << active
        << int(QPalette::Window) << QStringLiteral("SIDEBAR_BORDER");
    // A frame without a name must keep the window colour, which shows that the rules for named
    // frames do not spread to others.
    QTest::newRow("unnamed frame") << frame << QString() << QByteArray() << true << active
                                   << int(QPalette::Window) << QStringLiteral("WINDOW");
}

void TestTheme::styled_widgets() {
    QFETCH(QString, type);
    QFETCH(QString, object_name);
    QFETCH(QByteArray, property);
    QFETCH(bool, enabled);
    QFETCH(int, group);
    QFETCH(int, role);
    QFETCH(QString, key);

    for (const bool dark : {true, false}) {
        ThemeManager::apply_theme(dark);
        // A new host and widget for each theme, so nothing carries over from polishing under the
        // other one. The host deletes its child at the end of the round.
        QWidget host;
        QWidget* widget = nullptr;
        if (type == QLatin1String("button"))
            widget = new QPushButton(QStringLiteral("Go"), &host);
        else if (type == QLatin1String("label"))
            widget = new QLabel(QStringLiteral("Text"), &host);
        else
            widget = new QFrame(&host);
        // Name, property and enabled state are set before polishing, because the sheet's selectors
        // are matched then. A property changed later would not restyle the widget by itself.
        widget->setObjectName(object_name);
        if (!property.isEmpty())
            widget->setProperty(property.constData(), true);
        widget->setEnabled(enabled);
        // Applies the sheet without showing the widget. Qt's style sheet style writes the
        // resulting colours into the widget's palette, which is where the test reads them.
        widget->ensurePolished();
        const QColor actual =
            widget->palette().color(QPalette::ColorGroup(group), QPalette::ColorRole(role));
        // The message gives the actual colour with its alpha, since a wrong opacity alone would
        // not show in a plain #RRGGBB name.
        QVERIFY2(actual == ThemeManager::qcolor(key),
                 qPrintable(QStringLiteral("%1 theme: %2, expected %3 (%4)")
                                .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                     actual.name(QColor::HexArgb), ThemeManager::color(key), key)));
    }
}

void TestTheme::sidebar_app_name_tint() {
    // These tints are no entries of the tables: the dark one is #75cdd8, while ACCENT is #5BC0CD.
    // They are in lower case because QColor::name() writes them so.
    for (const auto& [dark, tint] : {std::pair{true, "#75cdd8"}, std::pair{false, "#3b9baa"}}) {
        ThemeManager::apply_theme(dark);
        QLabel label(QStringLiteral("Scrivara"));
        label.setObjectName(QStringLiteral("sidebarAppName"));
        label.ensurePolished();
        QCOMPARE(label.palette().color(QPalette::WindowText).name(), QString::fromLatin1(tint));
        QCOMPARE(label.font().pointSize(), 20);
    }
}

void TestTheme::fonts_data() {
    QTest::addColumn<QFont>("font");
    QTest::addColumn<int>("points");
    QTest::addColumn<bool>("bold");
    QTest::newRow("title") << ThemeManager::font_title() << 20 << true;
    QTest::newRow("section header") << ThemeManager::font_section_header() << 13 << true;
    QTest::newRow("body") << ThemeManager::font_body() << 13 << false;
    QTest::newRow("caption") << ThemeManager::font_caption() << 12 << false;
    QTest::newRow("small bold") << ThemeManager::font_small_bold() << 11 << true;
    QTest::newRow("mono") << ThemeManager::font_mono() << 11 << false;
}

void TestTheme::fonts() {
    QFETCH(QFont, font);
    QFETCH(int, points);
    QFETCH(bool, bold);
    // pointSize() is -1 for a font sized in pixels, so this also checks that sizes are given in
    // points.
    QCOMPARE(font.pointSize(), points);
    QCOMPARE(font.bold(), bold);
    // The mono font has a family list of its own, checked in the next test. The others must keep
    // the application's family.
    if (QTest::currentDataTag() != QByteArray("mono"))
        QCOMPARE(font.family(), QApplication::font().family());
}

void TestTheme::mono_font_is_fixed_pitch() {
    const QFont mono = ThemeManager::font_mono();
    const QStringList expected{QStringLiteral("JetBrains Mono"), QStringLiteral("Monaco"),
                               QStringLiteral("Menlo"), QStringLiteral("SF Mono"),
                               QStringLiteral("Courier New")};
    // The order counts, since Qt tries the families from first to last.
    QCOMPARE(mono.families(), expected);
    QCOMPARE(mono.styleHint(), QFont::Monospace);

    // None of the listed families may be installed. The face used must draw fixed-pitch;
    // fontconfig lists some monospaced faces without a spacing, so QFontInfo::fixedPitch()
    // cannot tell.
    const QString face = QFontInfo(mono).family();
    const QFontMetricsF metrics(mono);
    const qreal advance = metrics.horizontalAdvance(QLatin1Char('0'));
    QVERIFY2(advance > 0, qPrintable(face));
    // In a proportional face these three differ widely from '0' and from each other, so equal
    // advances show a fixed pitch. The small tolerance allows for floating-point rounding.
    for (const QChar c : {QLatin1Char('i'), QLatin1Char('W'), QLatin1Char('.')})
        QVERIFY2(qAbs(metrics.horizontalAdvance(c) - advance) < 0.01,
                 qPrintable(QStringLiteral("%1: '%2' is %3 wide, '0' %4")
                                .arg(face, c)
                                .arg(metrics.horizontalAdvance(c))
                                .arg(advance)));

    // And it is a face that fontconfig takes for monospace: the one the generic family
    // resolves to, or one listed with a monospaced spacing.
    const auto lines_of = [](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished(10000);
        return QString::fromUtf8(process.readAllStandardOutput())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    // The doubled backslash hands fc-match the two characters \n, which it turns into a line break
    // itself.
    const QStringList monospace =
        lines_of(QStringLiteral("fc-match"), {QStringLiteral("-f"), QStringLiteral("%{family}\\n"),
                                              QStringLiteral("monospace")}) +
        lines_of(QStringLiteral("fc-list"),
                 {QStringLiteral(":spacing=mono"), QStringLiteral("family")});
    QVERIFY2(!monospace.isEmpty(), "fontconfig's fc-match and fc-list did not answer");
    bool known = false;
    for (const QString& line : std::as_const(monospace)) {
        // A face may carry several family names, separated by commas.
        if (line.split(QLatin1Char(',')).contains(face))
            known = true;
    }
    QVERIFY2(known, qPrintable(face + QStringLiteral(" is not monospace to fontconfig: ") +
                               monospace.join(QStringLiteral("; "))));
}

void TestTheme::factories() {
    // Made without a parent, so the test owns the label and has to delete it.
    std::unique_ptr<QLabel> muted(ThemeManager::make_muted_label(QStringLiteral("hint")));
    QCOMPARE(muted->text(), QStringLiteral("hint"));
    QCOMPARE(muted->objectName(), QStringLiteral("mutedLabel"));
    QVERIFY(std::unique_ptr<QLabel>(ThemeManager::make_muted_label())->text().isEmpty());

    QWidget parent;
    QFrame* line = ThemeManager::make_hseparator(&parent);
    QCOMPARE(line->parent(), &parent);
    QCOMPARE(line->objectName(), QStringLiteral("hSeparator"));
    QCOMPARE(line->frameShape(), QFrame::HLine);
    QCOMPARE(line->frameShadow(), QFrame::Plain);
    // The heights are read after polishing, so that limits coming from the style sheet are
    // included.
    line->ensurePolished();
    QCOMPARE(line->minimumHeight(), 1);
    QCOMPARE(line->maximumHeight(), 1);
    QFrame divider;
    divider.setObjectName(QStringLiteral("sidebarDivider"));
    divider.ensurePolished();
    QCOMPARE(divider.maximumHeight(), 1);
}

// Walks down the order of precedence: the setter, then the environment variable, then the portal.
// The portal says dark throughout, so each light result shows that something above it decided.
void TestTheme::override_decides() {
    register_portal(true);
    m_portal->configure(1, true, 0);

    ThemeManager::set_color_scheme_override(ColorScheme::Light);
    ThemeManager::apply_system_theme();
    QVERIFY(!ThemeManager::is_dark());

    qputenv("SCRIVARA_COLOR_SCHEME", "light");
    ThemeManager::set_color_scheme_override(ColorScheme::Dark);
    QCOMPARE(ThemeManager::system_color_scheme(), ColorScheme::Dark); // the setter wins

    ThemeManager::set_color_scheme_override(ColorScheme::Unknown);
    QCOMPARE(ThemeManager::system_color_scheme(), ColorScheme::Light); // then the environment

    // Surrounding blanks and upper case are accepted in the variable.
    qputenv("SCRIVARA_COLOR_SCHEME", " DARK ");
    QCOMPARE(ThemeManager::system_color_scheme(), ColorScheme::Dark);

    qputenv("SCRIVARA_COLOR_SCHEME", "purple");
    QCOMPARE(ThemeManager::system_color_scheme(),
             ColorScheme::Dark); // ignored: the portal says dark
}

void TestTheme::portal_scheme_data() {
    QTest::addColumn<uint>("value");
    QTest::addColumn<bool>("double_wrapped");
    QTest::addColumn<ColorScheme>("expected");
    QTest::newRow("dark") << 1u << true << ColorScheme::Dark;
    QTest::newRow("light") << 2u << true << ColorScheme::Light;
    // 0 and values outside the known range give Unknown, not light. Light as the fallback is
    // chosen only when a theme is applied, as no_portal_means_light shows.
    QTest::newRow("no preference") << 0u << true << ColorScheme::Unknown;
    QTest::newRow("out of range") << 7u << true << ColorScheme::Unknown;
    QTest::newRow("dark, single variant") << 1u << false << ColorScheme::Dark;
}

void TestTheme::portal_scheme() {
    QFETCH(uint, value);
    QFETCH(bool, double_wrapped);
    QFETCH(ColorScheme, expected);
    register_portal(true);
    m_portal->configure(value, double_wrapped, 0);
    QCOMPARE(ThemeManager::system_color_scheme(), expected);
}

void TestTheme::no_portal_means_light() {
    // Starts from dark, so that the light result below is a real change. init() has released the
    // portal's name, so the call has no one to answer it.
    ThemeManager::apply_theme(true);
    QElapsedTimer clock;
    clock.start();
    ThemeManager::apply_system_theme();
    // With no owner of the name and no activation, the daemon refuses the call at once; waiting
    // for a timeout would be a mistake here.
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(!ThemeManager::is_dark());
}

void TestTheme::initialize_follows_portal() {
    register_portal(true);
    m_portal->configure(1, true, 0);
    // Created before initialize(), to count its signals: one theme_changed is expected, with true
    // for dark as its argument.
    QSignalSpy spy(ThemeManager::notifier(), &ThemeNotifier::theme_changed);
    ThemeManager::initialize(qApp);
    QVERIFY(ThemeManager::is_dark());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x14, 0x15, 0x17));
}

void TestTheme::setting_changed_reapplies() {
    register_portal(true);
    m_portal->configure(2, true, 0);
    ThemeManager::initialize(qApp); // a second call must not subscribe twice
    QVERIFY(!ThemeManager::is_dark());
    // Created after initialize(), so the signal from that call is not counted and the counts below
    // start at zero.
    QSignalSpy spy(ThemeManager::notifier(), &ThemeNotifier::theme_changed);

    QPushButton primary(QStringLiteral("Go"));
    primary.setObjectName(QStringLiteral("primaryBtn"));
    primary.ensurePolished();
    // The light ACCENT, polished into the button before the switch, so the later check shows that
    // an existing widget is restyled.
    QCOMPARE(primary.palette().color(QPalette::Button), QColor(0x37, 0x8D, 0x99));

    // Other settings, and other namespaces, leave the theme alone.
    m_portal->emit_setting_changed(QStringLiteral("org.freedesktop.appearance"),
                                   QStringLiteral("accent-color"), 1);
    m_portal->emit_setting_changed(QStringLiteral("org.gnome.desktop.interface"),
                                   QStringLiteral("color-scheme"), 1);
    // Sent last: messages from one connection arrive in order, so the two to be ignored have been
    // delivered before it. The portal would still answer 2 to a Read, so dark has to come from the
    // value in the signal.
    m_portal->emit_setting_changed(QStringLiteral("org.freedesktop.appearance"),
                                   QStringLiteral("color-scheme"), 1);
    // Retries while running the event loop, which has to deliver the D-Bus signal. A count of 2
    // would mean a double subscription or a reaction to one of the other settings.
    QTRY_COMPARE(spy.count(), 1);
    QVERIFY(ThemeManager::is_dark());
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    QCOMPARE(ThemeManager::color(QStringLiteral("ACCENT")), QStringLiteral("#5BC0CD"));
    QCOMPARE(QApplication::palette().color(QPalette::Base), QColor(0x21, 0x25, 0x29));
    QTRY_COMPARE(primary.palette().color(QPalette::Button), QColor(0x5B, 0xC0, 0xCD));

    m_portal->emit_setting_changed(QStringLiteral("org.freedesktop.appearance"),
                                   QStringLiteral("color-scheme"), 0);
    // The value 0, no preference, brings the theme back to light.
    QTRY_COMPARE(spy.count(), 2);
    QVERIFY(!ThemeManager::is_dark());

    // A forced scheme is not overturned by the desktop.
    ThemeManager::set_color_scheme_override(ColorScheme::Light);
    m_portal->emit_setting_changed(QStringLiteral("org.freedesktop.appearance"),
                                   QStringLiteral("color-scheme"), 1);
    // There is no event to wait for when nothing should happen, so the test gives the signal a
    // fixed time to arrive and then checks that the count stayed at 2.
    QTest::qWait(200);
    QCOMPARE(spy.count(), 2);
    QVERIFY(!ThemeManager::is_dark());
}

void TestTheme::slow_portal_is_bounded_and_answer_taken_late() {
    register_portal(true);
    // The answer takes 700 ms while the call below must return within 600 ms, so the test cannot
    // pass by waiting for the answer.
    m_portal->configure(1, true, 700);
    // Applied before the spy exists, so this change is not counted.
    ThemeManager::apply_theme(false);
    QSignalSpy spy(ThemeManager::notifier(), &ThemeNotifier::theme_changed);

    QElapsedTimer clock;
    clock.start();
    ThemeManager::apply_system_theme();
    QVERIFY2(clock.elapsed() < 600, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!ThemeManager::is_dark());

    // Runs the event loop until the delayed answer, dark, has been taken up. The long limit only
    // matters on a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(ThemeManager::is_dark(), 5000);
    // Two signals: light from apply_system_theme(), sent although the theme was light already, and
    // dark from the late answer.
    QCOMPARE(spy.count(), 2);
}

// Written by hand because QTEST_MAIN would create the application before the private bus could be
// started.
int main(int argc, char** argv) {
    // The bus must exist before anything in the process opens the session bus.
    PrivateBus bus;
    if (!bus.start()) {
        std::fputs("cannot start a private dbus-daemon\n", stderr);
        return 1;
    }
    g_bus = &bus;
    // Set before QApplication is created, since Qt may connect to the session bus from then on and
    // keeps the connection it has opened.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    // A value inherited from the shell would take precedence over the portal's answer.
    qunsetenv("SCRIVARA_COLOR_SCHEME");
    // Declared after the bus and before the test, so destruction runs the other way: the test
    // first, then the application, and the daemon last.
    QApplication app(argc, argv);
    TestTheme test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_theme.moc"
