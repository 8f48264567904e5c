// install_context_menu: installs, removes or checks the file manager's "Rename with AI" entry.
#include "utils/context_menu_command.h"
#include "utils/logging_config.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>

#include <cstdio>

namespace {

// "{time} - {LEVEL} - {message}" on standard error, INFO and above.
void log_to_stderr(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    QString text = message;
    QString level;
    switch (type) {
    // Debug messages are dropped here too, even if a logging rule lets them through.
    case QtDebugMsg:
        return;
    case QtInfoMsg:
        level = QStringLiteral("INFO");
        break;
    case QtWarningMsg:
        level = QStringLiteral("WARNING");
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        level = QStringLiteral("ERROR");
        // Critical and fatal messages both start as ERROR. A leading marker raises the level to
        // CRITICAL and is cut off together with one following space, so it does not show in the
        // line.
        if (const QLatin1String marker(scrivara::CRITICAL_MARKER); text.startsWith(marker)) {
            level = QStringLiteral("CRITICAL");
            text.remove(0, marker.size());
            if (text.startsWith(QLatin1Char(' ')))
                text.remove(0, 1);
        }
        break;
    }
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    const QString line =
        stamp + QStringLiteral(" - ") + level + QStringLiteral(" - ") + text + QLatin1Char('\n');
    // Written as one string with its line end, and flushed before returning because Qt ends the
    // process after a fatal message.
    std::fputs(line.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // Installed before the command runs, so that its messages get this format.
    qInstallMessageHandler(log_to_stderr);
    return scrivara::run_install_context_menu(QCoreApplication::arguments());
}
