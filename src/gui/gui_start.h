#pragma once

#include "api/backend_client.h"

#include <QString>
#include <QThread>

#include <exception>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace scrivara {

class MainWindow;

// Builds a cloud client and has the service confirm its key, on its own thread.
// Unparented: deletes itself once finished.
class KeyCheckThread final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(KeyCheckThread)

public:
    KeyCheckThread(std::string api_key, std::optional<std::string> base_url, int timeout);

signals:
    // client is set when the key is valid; error is set when the check itself failed.
    void checked(std::shared_ptr<scrivara::BackendClient> client, bool valid, const QString& error);

protected:
    void run() override;

private:
    std::string api_key_;
    std::optional<std::string> base_url_;
    int timeout_;
};

// The deferred start of the window's cloud client: asks for a key on a first start, has the
// service confirm it on a worker, hands the client to the window, starts the credit display
// and checks the file-manager entry. Never fails; `done` runs when it has ended either way.
void initialize_gui(MainWindow& window, std::function<void()> done = {});

// The message of a failed start: the failure's own (a configuration file names itself),
// with the document database named when that is what could not be opened.
[[nodiscard]] QString start_failure_text(const std::exception& e);

// Whether the display the window will open on can be reached, before the application object
// is made (which ends the process when it cannot). A local X display whose server is still
// starting is waited for up to `wait`. Other window systems and remote displays cannot be
// told beforehand and count as reachable. When unreachable, `reason` says why.
struct DisplayCheck {
    bool reachable = true;
    QString reason;
};
[[nodiscard]] DisplayCheck wait_for_display(std::chrono::milliseconds wait);

// Builds the main window; when that fails (a configuration file that does not parse, a
// document database that cannot be opened) the message is logged, written to the error
// output and shown in a message box, since a user who started the program from a menu
// sees no terminal, and null is returned.
[[nodiscard]] std::unique_ptr<MainWindow> build_main_window();

// Installs the file-manager entry silently when it is missing; never fails.
void check_context_menu();

} // namespace scrivara
