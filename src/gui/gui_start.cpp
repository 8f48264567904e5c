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

#include <cstdio>

namespace scrivara {
namespace {

[[maybe_unused]] const int kClientType = qRegisterMetaType<std::shared_ptr<BackendClient>>();

void log_start_failure(const QString& message) {
    qCCritical(root_logger).noquote()
        << QStringLiteral("GUI initialization failed\nTraceback: %1").arg(message);
    qCWarning(root_logger).noquote()
        << QStringLiteral("GUI initialization failed: %1").arg(message);
}

void hand_over(MainWindow& window, std::shared_ptr<BackendClient> client) {
    window.set_backend_client(std::move(client));
    window.update_credit_display();
    check_context_menu();
}

} // namespace

KeyCheckThread::KeyCheckThread(std::string api_key, std::optional<std::string> base_url,
                               int timeout)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), timeout_(timeout) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void KeyCheckThread::run() {
    try {
        auto client = std::make_shared<BackendClient>(api_key_, base_url_, timeout_);
        const KeyValidationResult validation = client->validate_key();
        emit checked(validation.valid ? client : nullptr, validation.valid, {});
    } catch (const std::exception& e) {
        emit checked(nullptr, false, QString::fromUtf8(e.what()));
    } catch (...) {
        emit checked(nullptr, false, QStringLiteral("unknown error"));
    }
}

void initialize_gui(MainWindow& window, std::function<void()> done) {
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
        if (config_find(config, {"llm", "processing_modes", "cloud", "backend_url"}))
            base_url =
                config_string(config, {"llm", "processing_modes", "cloud", "backend_url"}, "");
        const int timeout = static_cast<int>(config_int(config, {"llm", "timeout_seconds"}, 180));

        std::optional<std::string> key;
        if (!has_api_key()) {
            key = APIKeyDialog::show_dialog(&window, base_url);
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
        QPointer<MainWindow> target(&window);
        QObject::connect(check, &KeyCheckThread::checked, &window,
                         [target, finish](std::shared_ptr<BackendClient> client, bool valid,
                                          const QString& error) {
                             if (!target)
                                 return;
                             try {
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
            .arg(app_data_dir() + QStringLiteral("/Scrivara.db"), what);
    return what;
}

std::unique_ptr<MainWindow> build_main_window() {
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
    std::fflush(stderr);
    dialog_service().critical(nullptr, QStringLiteral("Scrivara"),
                              QStringLiteral("Scrivara cannot start.\n\n%1").arg(message));
    return nullptr;
}

void check_context_menu() {
    try {
        if (context_menu_is_installed())
            return;
        if (const std::unique_ptr<ContextMenuIntegrator> integrator = get_integrator())
            integrator->install(false);
    } catch (const std::exception& e) {
        qCWarning(root_logger).noquote()
            << QStringLiteral("Context menu check failed: %1").arg(QString::fromUtf8(e.what()));
    }
}

} // namespace scrivara
