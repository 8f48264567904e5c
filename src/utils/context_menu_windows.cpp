/*
 * Manages the Explorer menu entry through the Registry interface: the entry key's default value is
 * the title, and the command key's is the command line to run. Install creates the entry key
 * first, while its cleanup and remove delete the command key first, because delete_key takes only
 * keys without subkeys. Without a registry, is_installed answers false and the other two log an
 * error. Registry failures are logged here and not passed on to the caller.
 */
#include "utils/context_menu_windows.h"

#include <QDir>
#include <QLoggingCategory>

#include <exception>

namespace {
Q_LOGGING_CATEGORY(lc, "scrivara.scripts.integrations.windows")
} // namespace

namespace scrivara {

namespace {

QString entry_key() {
    return QString::fromUtf16(WINDOWS_ENTRY_KEY);
}

QString command_key() {
    return QString::fromUtf16(WINDOWS_COMMAND_KEY);
}

} // namespace

QString windows_command_text(const QString& executable) {
    // The quotes keep paths with spaces whole. On Windows, C:/Apps/Scrivara.exe becomes
    // "C:\Apps\Scrivara.exe" "%1". That %1 must stay in the text, since Explorer puts the clicked
    // file there, so do not call arg() on the result.
    return QLatin1Char('"') + QDir::toNativeSeparators(executable) + QStringLiteral("\" \"%1\"");
}

WindowsContextMenuIntegrator::WindowsContextMenuIntegrator(std::unique_ptr<Registry> registry,
                                                           QString executable)
    : registry_(std::move(registry)), executable_(std::move(executable)) {}

bool WindowsContextMenuIntegrator::is_installed() {
    if (!registry_)
        return false;
    try {
        return registry_->key_exists(entry_key());
    } catch (const std::exception&) {
        // The answer is only yes or no, so a key that cannot be read counts as not installed.
        return false;
    }
}

void WindowsContextMenuIntegrator::install(bool /*interactive*/) {
    if (!registry_) {
        qCCritical(lc).noquote() << QStringLiteral(
            "❌ The Windows registry is not available: this installer only runs on Windows.");
        return;
    }
    qCInfo(lc).noquote() << QStringLiteral("🪟 Detecting Windows configuration...");
    try {
        // Each key has to exist before its value is set. As create_key accepts an existing key,
        // installing again just renews the title and the command.
        registry_->create_key(entry_key());
        registry_->set_default_value(entry_key(), QStringLiteral("Rename with AI"));
        registry_->create_key(command_key());
        registry_->set_default_value(command_key(), windows_command_text(executable_));
    } catch (const std::exception& e) {
        // A verb left without its command would count as installed and never be repaired.
        for (const QString& key : {command_key(), entry_key()}) {
            // Each key gets its own try: the command key may not exist yet, and that must not keep
            // the entry key from being deleted or hide the first error, which is logged below.
            try {
                registry_->delete_key(key);
            } catch (const std::exception&) {
            }
        }
        qCCritical(lc).noquote()
            << QStringLiteral("❌ Installation failed: %1").arg(QString::fromUtf8(e.what()));
        qCCritical(lc).noquote() << QStringLiteral("   (You might need to run as Administrator)");
        return;
    }
    qCInfo(lc).noquote() << QStringLiteral("✅ Context menu installed: 'Rename with AI'");
    qCInfo(lc).noquote() << QStringLiteral("📝 Usage:");
    qCInfo(lc).noquote() << QStringLiteral("   Right-click any file > Rename with AI");
}

void WindowsContextMenuIntegrator::remove() {
    if (!registry_) {
        qCCritical(lc).noquote() << QStringLiteral("❌ The Windows registry is not available.");
        return;
    }
    try {
        // The inner handler lets a missing command key pass. Any other error goes to the outer
        // handlers and the entry key is left in place.
        try {
            registry_->delete_key(command_key());
        } catch (const RegistryKeyNotFound&) {
            // Only the verb's own key is needed to tell whether the entry was there.
        }
        registry_->delete_key(entry_key());
        qCInfo(lc).noquote() << QStringLiteral("✅ Context menu removed successfully.");
    } catch (const RegistryKeyNotFound&) {
        // Reached only when the entry key is missing. This handler must stand before the one for
        // std::exception, which would otherwise catch the same error and report a failed removal.
        qCInfo(lc).noquote() << QStringLiteral("ℹ️  Context menu was not installed.");
    } catch (const std::exception& e) {
        qCCritical(lc).noquote()
            << QStringLiteral("❌ Removal failed: %1").arg(QString::fromUtf8(e.what()));
    }
}

} // namespace scrivara
