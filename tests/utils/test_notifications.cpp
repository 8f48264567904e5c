#include "utils/notifications.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace scrivara;

namespace {

// A notify-send stand-in that writes each argument on its own line and exits with status.
void write_fake_notify_send(const QString& dir, const QString& record_file, int status) {
    QFile script(dir + QStringLiteral("/notify-send"));
    // QVERIFY leaves only the function it stands in, so a failure here marks the test as failed
    // while the calling test goes on.
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script appends with ">>", so several runs add up in one record, in the order in which
    // they wrote.
    script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                 record_file.toUtf8() + "'; done\nexit " + QByteArray::number(status) + "\n");
    // The file has to be flushed and closed before it is run: Linux refuses to execute a file that
    // is still open for writing.
    script.close();
    // Without the execute bit a search along PATH would not accept the script as a program.
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner));
}

} // namespace

class TestNotifications final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void macos_command_data();
    void macos_command();
    void windows_command_data();
    void windows_command();
    void linux_command();
    void sends_through_notify_send_data();
    void sends_through_notify_send();
    void started_notifications_keep_their_order();
    void missing_notify_send_is_ignored();

private:
    // Holds PATH as raw bytes; the sending tests also use it to build their own longer PATH.
    QByteArray saved_path_;
};

// Qt Test calls this before each test function and, for data-driven tests, before each row.
void TestNotifications::init() {
    saved_path_ = qgetenv("PATH");
}

// Runs after failed tests too, so an early return from QVERIFY cannot leave PATH pointing at a
// deleted temporary folder.
void TestNotifications::cleanup() {
    qputenv("PATH", saved_path_);
}

void TestNotifications::macos_command_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("script");
    QTest::newRow("success") << "Scrivara"
                             << "3 files done" << true
                             << "display notification \"3 files done\" with title \"Scrivara\" "
                                "sound name \"Glass\"";
    QTest::newRow("failure") << "Scrivara"
                             << "failed" << false
                             << "display notification \"failed\" with title \"Scrivara\" "
                                "sound name \"Basso\"";
    // Each backslash and each double quote gains a backslash in front, so C:\Inbox appears in the
    // script as C:\\Inbox.
    QTest::newRow("quotes and backslashes")
        << "C:\\Inbox"
        << "Renamed \"bill.pdf\"" << true
        << "display notification \"Renamed \\\"bill.pdf\\\"\" with title \"C:\\\\Inbox\" "
           "sound name \"Glass\"";
    // The message holds a backslash followed by a quote. Escaping the quote alone would give two
    // backslashes and a bare quote, which ends the AppleScript literal and turns the rest into
    // code. With both escaped there are three backslashes before the quote, and the text stays
    // inside the literal.
    QTest::newRow("escape cannot end the literal")
        << "t"
        << "a\\\" & do shell script \"x" << true
        << "display notification \"a\\\\\\\" & do shell script \\\"x\" with title \"t\" "
           "sound name \"Glass\"";
}

void TestNotifications::macos_command() {
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(bool, success);
    QFETCH(QString, script);
    const NotificationCommand command = macos_notification_command(title, message, success);
    QCOMPARE(command.program, QStringLiteral("osascript"));
    // The whole script travels as a single argument after "-e", so it needs AppleScript quoting
    // but no shell quoting.
    QCOMPARE(command.arguments, (QStringList{QStringLiteral("-e"), script}));
}

void TestNotifications::windows_command_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("call");
    QTest::newRow("success") << "Scrivara"
                             << "done" << true
                             << "$n.ShowBalloonTip(0, 'Scrivara', 'done', "
                                "[System.Windows.Forms.ToolTipIcon]::Info); ";
    QTest::newRow("failure") << "Scrivara"
                             << "failed" << false
                             << "$n.ShowBalloonTip(0, 'Scrivara', 'failed', "
                                "[System.Windows.Forms.ToolTipIcon]::Error); ";
    // In a single-quoted PowerShell string an apostrophe is written twice, so "can't" becomes
    // "can''t".
    QTest::newRow("apostrophe") << "Ravi's files"
                                << "can't read" << true
                                << "$n.ShowBalloonTip(0, 'Ravi''s files', 'can''t read', "
                                   "[System.Windows.Forms.ToolTipIcon]::Info); ";
    // PowerShell also accepts typographic quotes as string delimiters, so these must be doubled
    // like the plain ones. The message's last apostrophe becomes two, and the closing delimiter
    // makes three in a row.
    QTest::newRow("typographic apostrophe")
        << "t" << QString::fromUtf8("it’s'; Remove-Item x; '") << true
        << QString::fromUtf8("$n.ShowBalloonTip(0, 't', 'it’’s''; Remove-Item x; ''', "
                             "[System.Windows.Forms.ToolTipIcon]::Info); ");
}

// The script is checked by its fixed start, its fixed end and the pieces in between, so only the
// balloon call differs between rows.
void TestNotifications::windows_command() {
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(bool, success);
    QFETCH(QString, call);
    const NotificationCommand command = windows_notification_command(title, message, success);
    QCOMPARE(command.program, QStringLiteral("powershell"));
    QCOMPARE(command.arguments.size(), 2);
    QCOMPARE(command.arguments.at(0), QStringLiteral("-Command"));
    const QString script = command.arguments.at(1);
    QVERIFY(!script.contains(QLatin1Char('\n')));
    QVERIFY(script.startsWith(QStringLiteral("Add-Type -AssemblyName System.Windows.Forms; ")));
    QVERIFY2(script.contains(call), qPrintable(script));
    QVERIFY(script.contains(QStringLiteral("[System.Drawing.SystemIcons]::Application")));
    QVERIFY(script.contains(QStringLiteral("$n.Visible = $true; ")));
    // Disposing comes last and after a pause, because it takes the tray icon away and the balloon
    // with it.
    QVERIFY(script.endsWith(QStringLiteral("Start-Sleep -Seconds 1; $n.Dispose()")));
}

// Title and message are separate arguments and stay unescaped: "$(log)" is expected exactly as
// given.
void TestNotifications::linux_command() {
    const QString title = QStringLiteral("Scrivara");
    const QString message = QStringLiteral("2 failed; see $(log)");
    QCOMPARE(
        linux_notification_command(QStringLiteral("/usr/bin/notify-send"), title, message, true),
        (NotificationCommand{
            QStringLiteral("/usr/bin/notify-send"),
            {QStringLiteral("-i"), QStringLiteral("dialog-information"), title, message}}));
    // Index 1 is the value that follows "-i", the part that depends on the success flag.
    QCOMPARE(linux_notification_command(QStringLiteral("notify-send"), title, message, false)
                 .arguments.at(1),
             QStringLiteral("dialog-error"));
}

void TestNotifications::sends_through_notify_send_data() {
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("exit_status");
    QTest::addColumn<QString>("icon");
    QTest::newRow("success") << true << 0 << "dialog-information";
    QTest::newRow("failure, tool fails too") << false << 1 << "dialog-error";
}

void TestNotifications::sends_through_notify_send() {
    QFETCH(bool, success);
    QFETCH(int, exit_status);
    QFETCH(QString, icon);
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString record = bin.path() + QStringLiteral("/args.txt");
    write_fake_notify_send(bin.path(), record, exit_status);
    qputenv("PATH", bin.path().toUtf8() + ':' + saved_path_);

    // No shell sees the texts: quotes, "$(...)" and ";" arrive as written.
    const QString title = QString::fromUtf8("Scrivara ✓");
    const QString message = QStringLiteral("it's \"done\"; $(touch pwned) `id`");
    send_notification(title, message, success);

    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly)); // written before send_notification returned
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("-i\n") + icon + QLatin1Char('\n') +
                                                    title + QLatin1Char('\n') + message +
                                                    QLatin1Char('\n'));
    // A child process inherits the working folder, so if a shell had expanded "$(touch pwned)" the
    // file would have appeared here.
    QVERIFY(!QFile::exists(QDir::current().filePath(QStringLiteral("pwned"))));
}

// One started without waiting, then one waited for: the first has ended before the second
// starts, and finish_notifications leaves none running.
void TestNotifications::started_notifications_keep_their_order() {
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString record = bin.path() + QStringLiteral("/args.txt");
    write_fake_notify_send(bin.path(), record, 0);
    qputenv("PATH", bin.path().toUtf8() + ':' + saved_path_);

    start_notification(QStringLiteral("t"), QStringLiteral("first"), true);
    // Sent with success set to false, so its icon also tells this record apart from its
    // neighbours.
    send_notification(QStringLiteral("t"), QStringLiteral("second"), false);
    start_notification(QStringLiteral("t"), QStringLiteral("third"), true);
    // The third notification was only started; without this wait the record could be read before
    // its lines are there.
    finish_notifications();

    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Each run writes four lines one at a time, so overlapping runs would mix their lines and fail
    // this comparison.
    QCOMPARE(QString::fromUtf8(file.readAll()),
             QStringLiteral("-i\ndialog-information\nt\nfirst\n-i\ndialog-error\nt\nsecond\n"
                            "-i\ndialog-information\nt\nthird\n"));
}

void TestNotifications::missing_notify_send_is_ignored() {
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    // PATH is replaced, not extended, so that an installed notify-send cannot be found.
    qputenv("PATH", empty.path().toUtf8());
    // With no tool on PATH the result tests as false, meaning there is no command to run.
    QVERIFY(!platform_notification_command(QStringLiteral("t"), QStringLiteral("m"), true));
    QElapsedTimer timer;
    timer.start();
    send_notification(QStringLiteral("t"), QStringLiteral("m"));
    // The generous bound only rules out a wait for a process that never started.
    QVERIFY(timer.elapsed() < 2000);
}

QTEST_GUILESS_MAIN(TestNotifications)
#include "test_notifications.moc"
