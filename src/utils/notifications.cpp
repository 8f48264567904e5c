/*
 * Builds the command line that shows a desktop notification on the current platform and runs it as
 * a child process. The builder is picked at compile time, and title and message are quoted for the
 * script language that embeds them. At most one process is left running in the background, held in
 * pending(). Sending, starting and finishing all empty pending() first, so an earlier notification
 * has ended or been killed before the next one begins. Exceptions stop at these three functions
 * and do not reach the caller.
 */
#include "utils/notifications.h"

#include "utils/platform.h"

#include <QProcess>
#include <QStandardPaths>

#include <memory>

namespace scrivara {

namespace {

constexpr int WAIT_MS = 10000;

// Backslashes are doubled before quotes are escaped; the other order would double the backslashes
// just added for the quotes. The text a"b becomes "a\"b".
QString applescript_literal(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// PowerShell also ends a single-quoted string at the typographic single quotes; each is
// escaped by doubling it, like the apostrophe.
QString powershell_literal(const QString& text) {
    QString escaped;
    escaped.reserve(text.size() + 2);
    // The text It's becomes 'It''s'. The reserve covers the text and the outer quotes, so only
    // doubled quotes can make the buffer grow.
    for (const QChar c : text) {
        escaped.append(c);
        if (c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) ||
            c == QChar(0x201A) || c == QChar(0x201B))
            escaped.append(c);
    }
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

} // namespace

NotificationCommand macos_notification_command(const QString& title, const QString& message,
                                               bool success) {
    // One arg() call with all values replaces the placeholders in a single pass, so a "%2" inside
    // the message stays as text instead of taking the title.
    const QString script = QStringLiteral("display notification %1 with title %2 sound name \"%3\"")
                               .arg(applescript_literal(message), applescript_literal(title),
                                    success ? QStringLiteral("Glass") : QStringLiteral("Basso"));
    return {QStringLiteral("osascript"), {QStringLiteral("-e"), script}};
}

NotificationCommand windows_notification_command(const QString& title, const QString& message,
                                                 bool success) {
    // Here the title is %1 and the message %2, the reverse of the AppleScript text. The sleep
    // comes before Dispose because the balloon belongs to the icon and goes away with it.
    const QString script =
        QStringLiteral("Add-Type -AssemblyName System.Windows.Forms; "
                       "$n = New-Object System.Windows.Forms.NotifyIcon; "
                       "$n.Icon = [System.Drawing.SystemIcons]::Application; "
                       "$n.Visible = $true; "
                       "$n.ShowBalloonTip(0, %1, %2, [System.Windows.Forms.ToolTipIcon]::%3); "
                       "Start-Sleep -Seconds 1; "
                       "$n.Dispose()")
            .arg(powershell_literal(title), powershell_literal(message),
                 success ? QStringLiteral("Info") : QStringLiteral("Error"));
    return {QStringLiteral("powershell"), {QStringLiteral("-Command"), script}};
}

NotificationCommand linux_notification_command(const QString& notify_send, const QString& title,
                                               const QString& message, bool success) {
    return {notify_send,
            {QStringLiteral("-i"),
             success ? QStringLiteral("dialog-information") : QStringLiteral("dialog-error"), title,
             message}};
}

std::optional<NotificationCommand>
platform_notification_command(const QString& title, const QString& message, bool success) {
#if defined(Q_OS_MACOS)
    return macos_notification_command(title, message, success);
#elif defined(Q_OS_WIN)
    return windows_notification_command(title, message, success);
#elif defined(Q_OS_LINUX)
    // findExecutable returns an empty string when the tool is not on PATH.
    const QString notify_send = QStandardPaths::findExecutable(QStringLiteral("notify-send"));
    if (notify_send.isEmpty())
        return std::nullopt;
    return linux_notification_command(notify_send, title, message, success);
#else
    Q_UNUSED(title)
    Q_UNUSED(message)
    Q_UNUSED(success)
    return std::nullopt;
#endif
}

namespace {

// The notification started without waiting, until someone waits for it.
std::unique_ptr<QProcess>& pending() {
    // A process still held here at program exit is killed by the QProcess destructor.
    static std::unique_ptr<QProcess> process;
    return process;
}

void wait_for(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    // After the time limit the process is killed and given one more second to end, so a caller
    // waits about 11 seconds at worst.
    if (!process.waitForFinished(WAIT_MS)) {
        process.kill();
        process.waitForFinished(1000);
    }
}

// The started command, or none when there is no tool or it did not start.
std::unique_ptr<QProcess> start(const QString& title, const QString& message, bool success) {
    const std::optional<NotificationCommand> command =
        platform_notification_command(title, message, success);
    if (!command)
        return nullptr;
    auto process = std::make_unique<QProcess>();
    platform::prepare_background_process(*process);
    // Without a redirection QProcess would collect the output in its own buffers, which nothing
    // here reads.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(command->program, command->arguments);
    // Returning here destroys the QProcess, so the caller gets either a started command or null.
    if (!process->waitForStarted(WAIT_MS))
        return nullptr;
    return process;
}

} // namespace

void finish_notifications() {
    try {
        // Moving the pointer out empties pending() before the wait, so a second call returns at
        // once even if this wait throws.
        if (std::unique_ptr<QProcess> process = std::move(pending()))
            wait_for(*process);
    } catch (...) {
        // A notification is a courtesy; nothing about it may stop the batch.
    }
}

void start_notification(const QString& title, const QString& message, bool success) {
    finish_notifications();
    try {
        // pending() is already empty here, so the assignment does not destroy, and thereby kill, a
        // running notification.
        pending() = start(title, message, success);
    } catch (...) {
    }
}

void send_notification(const QString& title, const QString& message, bool success) {
    finish_notifications();
    try {
        // The process stays local and never enters pending(), because it is waited for right here.
        if (const std::unique_ptr<QProcess> process = start(title, message, success))
            wait_for(*process);
    } catch (...) {
        // A notification is a courtesy; nothing about it may stop the batch.
    }
}

} // namespace scrivara
