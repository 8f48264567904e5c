// Windows builds only: the current user's registry hive through the Win32 API.
#include "utils/context_menu_registry.h"

#include <windows.h>

namespace scrivara {

namespace {

// The pointer leads into the string's own buffer, so it is valid only while text lives and stays
// unchanged. wchar_t has 16 bits on Windows, which makes the cast fit.
LPCWSTR wide(const QString& text) {
    return reinterpret_cast<LPCWSTR>(text.utf16());
}

QString system_message(LONG code) {
    wchar_t buffer[512] = {};
    // Inserts are ignored because no arguments are supplied for placeholders in the message. If no
    // text is found the length is 0 and only the number remains.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, buffer, 512, nullptr);
    // System messages end in a line break, which trimmed() removes.
    const QString text = QString::fromWCharArray(buffer, static_cast<qsizetype>(length)).trimmed();
    return QStringLiteral("[WinError %1] %2").arg(code).arg(text);
}

[[noreturn]] void throw_for(LONG code) {
    const std::string message = system_message(code).toStdString();
    // Either code can stand for a missing key. The distinct type lets a caller tell that from a
    // real failure, while a handler for RegistryError catches both.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        throw RegistryKeyNotFound(message);
    throw RegistryError(message);
}

// Closes the handle when it leaves scope.
class KeyHandle {
public:
    KeyHandle() = default;
    // A copy would close the same handle twice.
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
        if (key_)
            RegCloseKey(key_);
    }
    // Meant for one call per object: a second one would overwrite an open handle without closing
    // it.
    PHKEY out() { return &key_; }
    [[nodiscard]] HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Holds no state; each method that opens a key closes it again on return, also when it throws.
class UserRegistry final : public Registry {
public:
    bool key_exists(const QString& key) override {
        KeyHandle handle;
        const LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, wide(key), 0, KEY_READ, handle.out());
        if (result == ERROR_SUCCESS)
            return true;
        // Only a missing key means false. Other errors, such as denied access, are thrown so that
        // they do not pass for absence.
        if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND)
            return false;
        throw_for(result);
    }

    void create_key(const QString& key) override {
        KeyHandle handle;
        // Opens the key if it exists. The non-volatile option makes a new key survive a restart.
        const LONG result =
            RegCreateKeyExW(HKEY_CURRENT_USER, wide(key), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, handle.out(), nullptr);
        if (result != ERROR_SUCCESS)
            throw_for(result);
    }

    void set_default_value(const QString& key, const QString& value) override {
        KeyHandle handle;
        // Opening instead of creating makes a missing key an error.
        LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, wide(key), 0, KEY_SET_VALUE, handle.out());
        if (result != ERROR_SUCCESS)
            throw_for(result);
        // REG_SZ data is counted in bytes and includes the terminating NUL.
        const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        // The null name selects the key's default value.
        result = RegSetValueExW(handle.get(), nullptr, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(value.utf16()), bytes);
        if (result != ERROR_SUCCESS)
            throw_for(result);
    }

    void delete_key(const QString& key) override {
        // This call refuses a key that has subkeys, so children must be deleted first.
        const LONG result = RegDeleteKeyW(HKEY_CURRENT_USER, wide(key));
        if (result != ERROR_SUCCESS)
            throw_for(result);
    }
};

} // namespace

std::unique_ptr<Registry> open_user_registry() {
    return std::make_unique<UserRegistry>();
}

} // namespace scrivara
