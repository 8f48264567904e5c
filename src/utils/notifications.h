#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace scrivara {

// A program and its arguments, run without a shell.
struct NotificationCommand {
    QString program;
    QStringList arguments;

    friend bool operator==(const NotificationCommand&, const NotificationCommand&) = default;
};

// osascript showing title and message with the sound "Glass" on success, "Basso" otherwise.
[[nodiscard]] NotificationCommand macos_notification_command(const QString& title,
                                                             const QString& message, bool success);

// powershell showing a balloon tip with the Info or Error icon for one second.
[[nodiscard]] NotificationCommand
windows_notification_command(const QString& title, const QString& message, bool success);

// notify-send at notify_send (an absolute path) with the dialog-information or dialog-error icon.
[[nodiscard]] NotificationCommand linux_notification_command(const QString& notify_send,
                                                             const QString& title,
                                                             const QString& message, bool success);

// The command for this platform, or nothing where there is none (no notify-send on PATH).
[[nodiscard]] std::optional<NotificationCommand>
platform_notification_command(const QString& title, const QString& message, bool success);

// Shows a desktop notification and waits (at most 10 s) for the command to end. Never fails:
// a missing tool, a failed start or an exit status are all ignored.
void send_notification(const QString& title, const QString& message, bool success = true);

// The same without waiting: the command runs on while the caller goes on. The next
// notification, or finish_notifications, waits for it first, so they keep their order. Call
// from one thread only.
void start_notification(const QString& title, const QString& message, bool success = true);

// Waits (at most 10 s) for a notification started by start_notification.
void finish_notifications();

} // namespace scrivara
