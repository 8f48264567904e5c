/*
 * Gets the main window on screen and gives it a service client. wait_for_display probes the X
 * socket before an application object exists, and build_main_window turns a failed construction
 * into a log entry, an error line and a message box. initialize_gui then reads the configuration,
 * finds a key and lets a KeyCheckThread ask the service about it. The answer returns to the
 * window's thread as a signal, where hand_over passes the client on. Failures on the way are
 * logged or shown.
 */
#include "gui/gui_start.h"

#include "api/keychain.h"
#include "core/config_manager.h"
#include "core/storage_manager.h"
#include "gui/dialog_service.h"
#include "gui/dialogs/api_key_dialog.h"
#include "gui/main_window.h"
#include "utils/context_menu.h"
#include "utils/logging_config.h"
#include "utils/paths.h"

#include <QLoggingCategory>
#include <QPointer>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace scrivara {
namespace {

// Whether an X server takes connections on the local socket of display `number` (the
// abstract name, then the file).
bool x_socket_answers(int number) {
    // Display 0 gives 17 bytes here, and even a ten-digit number gives 26, which fits sun_path
    // with its extra zero byte.
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (const bool abstract : {true, false}) {
        // A fresh socket for each of the two names, since one whose connect failed cannot be
        // relied on for a second attempt.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0; // an abstract name starts with a zero byte
        // For display 0 both forms cover 18 bytes of sun_path: the abstract one a zero byte and 17
        // characters, the file one 17 characters and the zero left by the initialisation above.
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        // An abstract name is as long as it is given; a file name ends with its zero byte.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                   path.size() + (abstract ? 0 : 1));
        const bool answered =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        ::close(fd);
        if (answered)
            return true;
    }
    return false;
}

// Registered while the program loads, so the client pointer can travel in a signal queued from the
// worker to the GUI thread.
[[maybe_unused]] const int kClientType = qRegisterMetaType<std::shared_ptr<BackendClient>>();

void log_start_failure(const QString& message) {
    qCCritical(root_logger).noquote()
        << QStringLiteral("GUI initialization failed\nTraceback: %1").arg(message);
    qCWarning(root_logger).noquote()
        << QStringLiteral("GUI initialization failed: %1").arg(message);
}

// The client goes in first, because update_credit_display returns at once while the window has
// none. With a null client the credit label is therefore left alone and just the file-manager
// entry is checked.
void hand_over(MainWindow& window, std::shared_ptr<BackendClient> client) {
    window.set_backend_client(std::move(client));
    window.update_credit_display();
    check_context_menu();
}

} // namespace

DisplayCheck wait_for_display(std::chrono::milliseconds wait) {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    // An explicit choice of another platform plugin skips the probe; a forced xcb is probed even
    // when WAYLAND_DISPLAY is set.
    if (!platform.isEmpty() && !platform.startsWith(QStringLiteral("xcb")))
        return {};
    if (platform.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return {};
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty())
        return {false, QStringLiteral("No display to open the window on (DISPLAY is not set). "
                                      "Give files on the command line to process them without "
                                      "a window.")};
    // [host]:number[.screen]; only a local display has a socket to look at.
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    // ":0" gives an empty host and number 0, "unix:1.0" gives "unix" and 1, and both are probed.
    // "box:10.0" names a host and counts as reachable, as does a text without a colon or a number.
    const QString host = display.left(colon);
    bool numeric = false;
    const int number = display.mid(colon + 1).section(QLatin1Char('.'), 0, 0).toInt(&numeric);
    if (colon < 0 || !numeric || number < 0 || !(host.isEmpty() || host == QStringLiteral("unix")))
        return {};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The probe comes before the deadline test, so a wait of zero still looks once. The steady
    // clock keeps a change of the system time from stretching or cutting the wait.
    while (!x_socket_answers(number)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return {false,
                    QStringLiteral("Cannot open the display %1: no X server answers there. "
                                   "Give files on the command line to process them without a "
                                   "window.")
                        .arg(display)};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
#else
    (void)wait;
    return {};
#endif
}

KeyCheckThread::KeyCheckThread(std::string api_key, std::optional<std::string> base_url,
                               int timeout)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), timeout_(timeout) {
    // The thread object belongs to the thread that created it, so the deletion runs in that
    // thread's event loop. Nobody may keep the pointer for use after the run.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// An exception that left run would end the process, so both handlers turn it into a checked signal
// with an error text.
void KeyCheckThread::run() {
    try {
        auto client = std::make_shared<BackendClient>(api_key_, base_url_, timeout_);
        const KeyValidationResult validation = client->validate_key();
        // A refused key is an answer, not an error: the client is null, valid is false and the
        // error stays empty.
        emit checked(validation.valid ? client : nullptr, validation.valid, {});
    } catch (const std::exception& e) {
        emit checked(nullptr, false, QString::fromUtf8(e.what()));
    } catch (...) {
        emit checked(nullptr, false, QStringLiteral("unknown error"));
    }
}

void initialize_gui(MainWindow& window, std::function<void()> done) {
    // Holds its own copy of done, because the answer to the key check arrives after initialize_gui
    // has returned.
    const auto finish = [done] {
        if (done)
            done();
    };
    try {
        const AppConfig config = ConfigManager().read();
        const std::string mode = config_string(config, {"llm", "processing_mode"}, "cloud");
        if (mode != "cloud") {
            hand_over(window, nullptr);
            finish();
            return;
        }
        std::optional<std::string> base_url;
        // The address stays unset when the configuration has no such key, which is kept apart from
        // a key with an empty text.
        if (config_find(config, {"llm", "processing_modes", "cloud", "backend_url"}))
            base_url =
                config_string(config, {"llm", "processing_modes", "cloud", "backend_url"}, "");
        const int timeout = static_cast<int>(config_int(config, {"llm", "timeout_seconds"}, 180));

        std::optional<std::string> key;
        if (!has_api_key()) {
            key = APIKeyDialog::show_dialog(&window, base_url);
            // A dismissed dialog ends the start without a message; the window then stays without a
            // client.
            if (!key) {
                finish();
                return;
            }
        } else {
            key = get_api_key();
            if (!key) {
                dialog_service().warning(&window, QStringLiteral("API Key Missing"),
                                         QStringLiteral("No Scrivara API key found."));
                finish();
                return;
            }
        }

        // The service's answer arrives on the GUI thread; the window stays usable meanwhile.
        auto* check = new KeyCheckThread(*key, base_url, timeout);
        // The window is also the connection's context, so the lambda runs on its thread and is
        // dropped with it.
        QPointer<MainWindow> target(&window);
        QObject::connect(check, &KeyCheckThread::checked, &window,
                         [target, finish](std::shared_ptr<BackendClient> client, bool valid,
                                          const QString& error) {
                             if (!target)
                                 return;
                             try {
                                 // The error is tested first, since a check that failed also
                                 // reports valid as false and would otherwise be shown as a bad
                                 // key.
                                 if (!error.isEmpty()) {
                                     log_start_failure(error);
                                 } else if (!valid) {
                                     dialog_service().warning(
                                         target, QStringLiteral("Invalid API Key"),
                                         QStringLiteral("The configured API key is invalid."));
                                 } else {
                                     hand_over(*target, std::move(client));
                                 }
                             } catch (const std::exception& e) {
                                 log_start_failure(QString::fromUtf8(e.what()));
                             }
                             finish();
                         });
        // Started after the connection is made, so a quick answer cannot be missed.
        check->start();
    } catch (const std::exception& e) {
        log_start_failure(QString::fromUtf8(e.what()));
        finish();
    }
}

QString start_failure_text(const std::exception& e) {
    const QString what = QString::fromUtf8(e.what());
    if (dynamic_cast<const DatabaseError*>(&e))
        return QStringLiteral("Cannot open the document database %1: %2")
            .arg(StorageManager::default_db_path(), what);
    return what;
}

std::unique_ptr<MainWindow> build_main_window() {
    // Filled inside the handlers and reported after them, so both kinds of failure share one way
    // out.
    QString message;
    try {
        return std::make_unique<MainWindow>();
    } catch (const std::exception& e) {
        message = start_failure_text(e);
    } catch (...) {
        message = QStringLiteral("unknown error");
    }
    qCCritical(root_logger).noquote() << QStringLiteral("Cannot start Scrivara: %1").arg(message);
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    // Flushed before the message box, which blocks until the user closes it.
    std::fflush(stderr);
    dialog_service().critical(nullptr, QStringLiteral("Scrivara"),
                              QStringLiteral("Scrivara cannot start.\n\n%1").arg(message));
    return nullptr;
}

void check_context_menu() {
    try {
        if (context_menu_is_installed())
            return;
        // A null integrator means there is nothing to install, and the check ends quietly.
        if (const std::unique_ptr<ContextMenuIntegrator> integrator = get_integrator())
            integrator->install(false);
    } catch (const std::exception& e) {
        qCWarning(root_logger).noquote()
            << QStringLiteral("Context menu check failed: %1").arg(QString::fromUtf8(e.what()));
    }
}

} // namespace scrivara
