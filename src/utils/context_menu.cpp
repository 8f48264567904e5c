/*
 * Picks the object that manages the file manager entry on the running platform and answers
 * questions about it. get_integrator() prefers a factory set at run time over the platform's own
 * choice, and context_menu_is_installed() goes through it, so a replaced factory governs both.
 * That factory is shared by the whole process and guarded by a mutex.
 */
#include "utils/context_menu.h"

#include "utils/context_menu_macos.h"
#include "utils/context_menu_registry.h"
#include "utils/context_menu_windows.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSysInfo>

#include <exception>
#include <mutex>

Q_LOGGING_CATEGORY(lcContextMenu, "scrivara.scripts.install_context_menu")

namespace scrivara {

namespace {

struct FactoryOverride {
    std::mutex mutex;
    ContextMenuIntegratorFactory factory;
};

// Built on first use, so a caller running during static initialisation still finds a constructed
// mutex.
FactoryOverride& factory_override() {
    static FactoryOverride instance;
    return instance;
}

// The one place where the platform decides.
std::unique_ptr<ContextMenuIntegrator> platform_integrator() {
#if defined(Q_OS_MACOS)
    return std::make_unique<MacosContextMenuIntegrator>();
#elif defined(Q_OS_WIN)
    // Stays null when opening fails: the error is logged and the integrator is still made, without
    // a registry.
    std::unique_ptr<Registry> registry;
    try {
        registry = open_user_registry();
    } catch (const std::exception& e) {
        qCCritical(lcContextMenu).noquote()
            << QStringLiteral("Registry unavailable: %1").arg(QString::fromUtf8(e.what()));
    }
    return std::make_unique<WindowsContextMenuIntegrator>(std::move(registry),
                                                          scrivara_executable_path());
#else
    return nullptr;
#endif
}

} // namespace

std::unique_ptr<ContextMenuIntegrator> get_integrator() {
    ContextMenuIntegratorFactory factory;
    {
        // Copy under the lock but call after releasing it: a factory that itself calls
        // set_integrator_factory() would otherwise lock the same mutex twice.
        FactoryOverride& o = factory_override();
        const std::lock_guard lock(o.mutex);
        factory = o.factory;
    }
    return factory ? factory() : platform_integrator();
}

void set_integrator_factory(ContextMenuIntegratorFactory factory) {
    FactoryOverride& o = factory_override();
    const std::lock_guard lock(o.mutex);
    o.factory = std::move(factory);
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

QString platform_identifier() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("darwin");
#elif defined(Q_OS_WIN)
    return QStringLiteral("win32");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#else
    return QSysInfo::kernelType().toLower();
#endif
}

// Needs an existing QCoreApplication, from which Qt derives the folder. The path is only composed;
// nothing checks that the program is there.
QString scrivara_executable_path() {
#if defined(Q_OS_WIN)
    const QString name = QStringLiteral("scrivara.exe");
#else
    const QString name = QStringLiteral("scrivara");
#endif
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

} // namespace scrivara
