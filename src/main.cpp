#include "api/backend_client.h"
#include "api/http_client.h"
#include "api/keychain.h"
#include "core/config_manager.h"
#include "core/document_catalog.h"
#include "core/processing_orchestrator.h"
#include "core/storage_manager.h"
#include "gui/gui_start.h"
#include "gui/main_window.h"
#include "gui/theme_manager.h"
#include "llm/provider_factory.h"
#include "scrivara/version.h"
#include "utils/file_filters.h"
#include "utils/logging_config.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/platform.h"
#include "utils/worker_pool.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLoggingCategory>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <variant>

using namespace scrivara;

namespace {

// Set by the signal handler, watched by the worker pool, and read once more by cli_mode after the
// batch.
std::atomic<bool> g_interrupted{false};

// Does nothing but set the flag, because a signal can arrive in the middle of any other code,
// where logging or allocating memory is not allowed. C linkage matches what std::signal takes.
extern "C" void on_interrupt(int) {
    g_interrupted.store(true);
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The exception's type, standing in for a stack trace in the log.
std::string type_name(const std::exception& e) {
    return platform::exception_type_name(e);
}

// The level is read straight from the file, before anything is created.
QString read_log_level() {
    const QString path = app_data_dir() + QStringLiteral("/config.toml");
    try {
        if (!QFileInfo::exists(path))
            return QStringLiteral("INFO");
        const AppConfig config = parse_toml_file(path);
        return q(config_string(config, {"advanced", "log_level"}, "INFO"));
    } catch (...) {
        return QStringLiteral("INFO");
    }
}

// Not waited for: the batch goes on (or winds down) while it shows. The next one, and the
// end of the program, wait for it.
void notify(const QString& message, bool success) {
    start_notification(QStringLiteral("Scrivara"), message, success);
}

// Turns the arguments into the list of files to process: directories are walked, single files are
// taken as they are, and both are filtered by extension. A missing path is logged and the rest go
// on. A file reached by two arguments is listed twice, since nothing here removes duplicates.
QStringList expand_arguments(const QStringList& arguments) {
    QStringList files;
    for (const QString& argument : arguments) {
        // A path counts as missing only when both Qt and the native check fail to find it.
        if (!QFileInfo(argument).exists() && !native_exists(argument)) {
            qCWarning(root_logger).noquote() << QStringLiteral("Path not found: %1").arg(argument);
            continue;
        }
        if (native_is_dir(argument)) {
            for (const QString& file : FileFilter::walk_files(argument)) {
                if (FileFilter::is_supported_extension(file))
                    files << file;
            }
        } else if (FileFilter::is_supported_extension(argument)) {
            files << argument;
        }
    }
    return files;
}

// An empty marker type, so that a worker can report an already processed file without inventing a
// ProcessingResult for it.
struct Skipped {};
using Outcome = std::variant<Skipped, ProcessingResult>;

// A start that cannot go on: the notification is all a user who started the batch from
// the file manager sees.
[[noreturn]] void fail_before_batch(const QString& message) {
    notify(message, false);
    finish_notifications();
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    std::fflush(stdout);
    std::_Exit(1);
}

int cli_mode(const QStringList& input_paths) {
    notify(QStringLiteral("Processing files..."), true);
    const QString rule(50, QLatin1Char('='));
    qCInfo(root_logger).noquote() << rule;
    qCInfo(root_logger).noquote()
        << QStringLiteral("Scrivara %1 - CLI Mode").arg(QLatin1String(APP_VERSION));
    qCInfo(root_logger).noquote() << rule;

    std::shared_ptr<ConfigManager> config_manager;
    AppConfig config;
    try {
        config_manager = std::make_shared<ConfigManager>();
        config = config_manager->read();
    } catch (const std::exception& e) {
        fail_before_batch(QString::fromUtf8(e.what()));
    }

    const QStringList files = expand_arguments(input_paths);
    if (files.isEmpty()) {
        qCCritical(root_logger).noquote() << QStringLiteral("No supported files found.");
        return 1;
    }
    qCInfo(root_logger).noquote()
        << QStringLiteral("Found %1 file(s) to process").arg(files.size());

    std::shared_ptr<BackendClient> backend_client;
    std::string mode;
    QString output_dir;
    bool auto_organize = false;
    bool force_reprocess = false;
    std::optional<QString> organize_root;
    std::int64_t workers = 1;
    try {
        mode = config_string(config, {"llm", "processing_mode"}, "cloud");
        output_dir = config_output_dir(config);
        auto_organize = config_bool(config, {"processing", "auto_organize"}, false);
        force_reprocess = config_bool(config, {"processing", "force_reprocess"}, false);
        workers = config_batch_size(config);
        if (auto_organize)
            organize_root = config_organize_base_dir(config).value_or(output_dir);
        if (mode == "cloud" &&
            !config_find(config, {"llm", "processing_modes", "cloud", "backend_url"}))
            throw Error("llm.processing_modes.cloud.backend_url is missing from " +
                        config_manager->config_path().toStdString());
        // A catalogue that cannot be used would fail every file after it was paid for.
        check_document_types(config);
    } catch (const std::exception& e) {
        fail_before_batch(QString::fromUtf8(e.what()));
    }

    if (mode == "cloud") {
        const std::optional<std::string> key = get_api_key();
        if (!key) {
            const QString message = QStringLiteral("No API key found. Configure in Settings.");
            qCCritical(root_logger).noquote() << message;
            notify(message, false);
            return 1;
        }
        try {
            const std::string url =
                config_string(config, {"llm", "processing_modes", "cloud", "backend_url"}, "");
            backend_client =
                std::make_shared<BackendClient>(*key, url, config_timeout_seconds(config, 180));
            const KeyValidationResult validation = backend_client->validate_key();
            if (!validation.valid) {
                const QString message = QStringLiteral("Invalid API key.");
                qCCritical(root_logger).noquote() << message;
                notify(message, false);
                return 1;
            }
        } catch (const std::exception& e) {
            qCCritical(root_logger).noquote()
                << QStringLiteral("Backend connection failed: %1").arg(QString::fromUtf8(e.what()));
            notify(QStringLiteral("Backend connection failed"), false);
            return 1;
        }
    }

    std::shared_ptr<StorageManager> storage;
    std::unique_ptr<ProcessingOrchestrator> orchestrator;
    try {
        if (!QDir().mkpath(output_dir))
            throw Error("Cannot create output directory: " + output_dir.toStdString());
        qCInfo(root_logger).noquote() << QStringLiteral("Output directory: %1").arg(output_dir);
        storage = std::make_shared<StorageManager>();
        orchestrator = std::make_unique<ProcessingOrchestrator>(
            config_manager, storage,
            [](const std::string& line) {
                qCInfo(root_logger).noquote() << QStringLiteral("  ") + q(line);
            },
            [](int, int) {}, backend_client);
        // Workers go on with their next file while their last record is written; the
        // main thread waits for each record before it counts the file.
        orchestrator->set_deferred_records(true);
    } catch (const std::exception& e) {
        fail_before_batch(start_failure_text(e));
    }

    std::signal(SIGINT, on_interrupt);

    // Ctrl-C stops handing out files; the running ones finish. A failure outside a file's own
    // processing ends the batch.
    int successful = 0, failed = 0, skipped = 0;
    std::optional<std::pair<std::string, std::string>> unexpected; // message, type
    try {
        run_worker_pool<Outcome>(
            static_cast<int>(std::min<std::int64_t>(workers, files.size())),
            static_cast<int>(files.size()), g_interrupted,
            [&](int index) -> Outcome {
                const QString& file = files.at(index);
                if (!force_reprocess && storage->is_file_processed(file))
                    return Skipped{};
                return orchestrator->process_single_file(file, output_dir, true, auto_organize,
                                                         organize_root);
            },
            [&](int index, Outcome& outcome) {
                if (std::holds_alternative<Skipped>(outcome)) {
                    ++skipped;
                    qCInfo(root_logger).noquote()
                        << QStringLiteral("Skipped (already processed): %1")
                               .arg(QFileInfo(files.at(index)).fileName());
                } else {
                    ProcessingResult& result = std::get<ProcessingResult>(outcome);
                    result = orchestrator->finish_record(std::move(result));
                    if (result.success)
                        ++successful;
                    else
                        ++failed;
                }
            });
    } catch (const std::exception& e) {
        unexpected.emplace(*e.what() ? e.what() : "unknown error", type_name(e));
    } catch (...) {
        unexpected.emplace("unknown error", "unknown exception type");
    }

    // Records of files whose outcome was not taken (after Ctrl-C or a failure) still land.
    storage->flush_records();

    if (unexpected) {
        const auto& [message, type] = *unexpected;
        log_critical(root_logger(),
                     QStringLiteral("An unexpected error occurred: %1\nTraceback: %2: %1")
                         .arg(q(message), q(type)));
        notify(QStringLiteral("Error: %1").arg(q(message)), false);
        return 1;
    }
    // Ctrl-C at any time during the batch counts, also once every file was handed out.
    if (g_interrupted.load()) {
        qCWarning(root_logger).noquote() << QStringLiteral("Interrupted by user");
        notify(QStringLiteral("Processing interrupted."), false);
        return 1;
    }

    qCInfo(root_logger).noquote() << rule;
    qCInfo(root_logger).noquote() << QStringLiteral("Processing Complete");
    qCInfo(root_logger).noquote() << QStringLiteral("  Success: %1").arg(successful);
    qCInfo(root_logger).noquote() << QStringLiteral("  Failed: %1").arg(failed);
    qCInfo(root_logger).noquote() << QStringLiteral("  Skipped: %1").arg(skipped);
    qCInfo(root_logger).noquote() << rule;
    if (failed == 0)
        notify(QStringLiteral("All files processed successfully!"), true);
    else
        notify(QStringLiteral("Completed with %1 errors.").arg(failed), false);
    return 0;
}

// The three start lines go to standard output only, with the time in seconds since the epoch.
void print_start_line(const char* what) {
    // The clock gives whole milliseconds, so the last three of the six decimals are zero:
    // 1700000000123 is printed as 1700000000.123000.
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    std::printf("%s %.6f\n", what, now);
    // Flushed at once, because standard output is usually buffered in blocks when it goes to a
    // pipe, and a reader would see the lines late.
    std::fflush(stdout);
}

int gui_mode(int& argc, char** argv) {
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) {
        // Without a display the application object would abort the process; an X server
        // that is still starting is given a moment.
        const DisplayCheck display = wait_for_display(std::chrono::seconds(5));
        if (!display.reachable) {
            qCCritical(root_logger).noquote() << display.reason;
            std::fprintf(stderr, "%s\n", qPrintable(display.reason));
            return 1;
        }
        owned = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setApplicationName(QStringLiteral("Scrivara"));
    QApplication::setOrganizationName(QStringLiteral("Scrivara"));
    QApplication::setApplicationVersion(QLatin1String(APP_VERSION));
    QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/Inter-Variable.ttf"));
    ThemeManager::initialize(qApp);

    try {
        print_start_line("Creating window");
        const std::unique_ptr<MainWindow> window = build_main_window();
        if (!window)
            return 1;
        print_start_line("Window created");
        window->show();
        print_start_line("Window show called");
        MainWindow* shown = window.get();
        QTimer::singleShot(0, shown, [shown] { initialize_gui(*shown); });
        return QApplication::exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

} // namespace

// The order matters: the log level is read first because setup_logging needs it, and the providers
// are registered before either mode can ask for one.
int main(int argc, char* argv[]) {
    http_global_init();
    setup_logging(read_log_level());
    register_default_providers();

    // The system adds such arguments when it launches an application bundle.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        // File names need not be valid UTF-8: carried as the system gives them.
        const QString argument = decode_native_path(QByteArray(argv[i]));
        // Filtered before the test for an empty list, so a launch with nothing but "-psn_0_12345"
        // still opens the window instead of a batch looking for a file of that name.
        if (!argument.startsWith(QStringLiteral("-psn_")) &&
            !argument.startsWith(QStringLiteral("-NS")))
            arguments << argument;
    }
    if (arguments.isEmpty())
        return gui_mode(argc, argv);

    // The command line needs no display: a core application only.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Scrivara"));
    QCoreApplication::setOrganizationName(QStringLiteral("Scrivara"));
    QCoreApplication::setApplicationVersion(QLatin1String(APP_VERSION));
    const int code = cli_mode(arguments);
    // Notifications are started without waiting, so the last one has to be awaited before the
    // process ends.
    finish_notifications();
    return code;
}
