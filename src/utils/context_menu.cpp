#include "utils/context_menu.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcContextMenu, "scrivara.scripts.install_context_menu")

namespace scrivara {

// The entry exists for Windows (a registry verb) and macOS (a Quick Action); this build's
// platforms have none.
std::unique_ptr<ContextMenuIntegrator> get_integrator() {
    return nullptr;
}

bool context_menu_is_installed() {
    try {
        const std::unique_ptr<ContextMenuIntegrator> integrator = get_integrator();
        return integrator && integrator->is_installed();
    } catch (const std::exception& e) {
        qCCritical(lcContextMenu).noquote()
            << QStringLiteral("Error checking context menu installation: %1")
                   .arg(QString::fromUtf8(e.what()));
        return false;
    }
}

} // namespace scrivara
