/*
 * Reads one optional action word, gets the integrator for the running platform, lets it do the
 * work and turns the outcome into an exit status. Usage errors and help return before the platform
 * is looked at. Creating the integrator and running the action have separate handlers, so each
 * logs its own message and gives 1. Install and remove return nothing, so a failure they merely
 * report still ends in status 0.
 */
#include "utils/context_menu_command.h"

#include "utils/context_menu.h"
#include "utils/logging_config.h"

#include <QCommandLineParser>
#include <QLoggingCategory>

#include <cstdio>
#include <exception>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcContextMenu)

namespace scrivara {

namespace {

// The first entry is the default action. The help text, the error message and the comparisons
// further down spell out the same names, so a new action must be added there too.
const QStringList ACTIONS{QStringLiteral("install"), QStringLiteral("remove"),
                          QStringLiteral("check")};

void write_stream(std::FILE* stream, const QString& text) {
    // The temporary byte array lives until the end of the statement, which keeps the pointer valid
    // for fputs.
    std::fputs(text.toUtf8().constData(), stream);
    std::fflush(stream);
}

int usage_error(const QCommandLineParser& parser, const QString& message) {
    write_stream(stderr,
                 parser.helpText() + QStringLiteral("\nerror: ") + message + QLatin1Char('\n'));
    return 2;
}

} // namespace

int run_install_context_menu(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Manage Scrivara context menu integration"));
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("action"),
                                 QStringLiteral("Action to perform (default: install)"),
                                 QStringLiteral("[{install,remove,check}]"));
    // parse() only records an error, while process() would print it and end the program itself.
    if (!parser.parse(arguments))
        return usage_error(parser, parser.errorText());
    // Tested before the positional arguments, so help combined with a wrong action still prints
    // the help and returns 0.
    if (parser.isSet(help)) {
        write_stream(stdout, parser.helpText());
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    // Only the surplus is named: "install a b" reports "a b".
    if (positional.size() > 1)
        return usage_error(parser, QStringLiteral("unrecognized arguments: %1")
                                       .arg(positional.mid(1).join(QLatin1Char(' '))));
    const QString action = positional.isEmpty() ? ACTIONS.first() : positional.first();
    // The match is exact, so "Install" is refused.
    if (!ACTIONS.contains(action))
        return usage_error(parser,
                           QStringLiteral("argument action: invalid choice: '%1' (choose from "
                                          "'install', 'remove', 'check')")
                               .arg(action));

    const QString platform = platform_identifier();
    qCInfo(lcContextMenu).noquote()
        << QStringLiteral("🖥️  Detected platform: %1").arg(platform);

    std::unique_ptr<ContextMenuIntegrator> integrator;
    try {
        integrator = get_integrator();
    } catch (const std::exception& e) {
        qCCritical(lcContextMenu).noquote()
            << QStringLiteral("❌ Error importing platform integration module: %1")
                   .arg(QString::fromUtf8(e.what()));
        return 1;
    }
    // A null integrator means the platform has no integration, which gives 0, unlike an exception
    // while creating it.
    if (!integrator) {
        qCCritical(lcContextMenu).noquote()
            << QStringLiteral(
                   "❌ Platform '%1' is not currently supported for context menu integration.")
                   .arg(platform);
        return 0;
    }

    try {
        if (action == QStringLiteral("install")) {
            integrator->install(true);
        } else if (action == QStringLiteral("remove")) {
            integrator->remove();
        } else {
            // Only "check" gets here, because the action was already matched against ACTIONS.
            const bool installed = integrator->is_installed();
            qCInfo(lcContextMenu).noquote()
                << QStringLiteral("Status: ") + (installed ? QStringLiteral("✅ Installed")
                                                           : QStringLiteral("❌ Not installed"));
            return installed ? 0 : 1;
        }
    } catch (const std::exception& e) {
        log_critical(lcContextMenu(),
                     QStringLiteral("❌ Unexpected error during context menu operation: %1")
                         .arg(QString::fromUtf8(e.what())));
        return 1;
    }
    return 0;
}

} // namespace scrivara
