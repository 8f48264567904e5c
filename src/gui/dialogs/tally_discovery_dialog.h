#pragma once

#include "api/tally/discovery.h"

#include <QDialog>
#include <QMetaType>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace scrivara {

using OptionalDiscoveredAddress = std::optional<tally::DiscoveredAddress>;

// Runs one LAN scan for a Tally server on its own thread and reports through queued signals.
// Unparented: it deletes itself once finished, so a dialog closed mid-scan only sets the
// cancel flag and lets the scan drain its running probes on its own.
class DiscoveryWorker final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DiscoveryWorker)

public:
    // local_address replaces the machine's own address (tests scan loopback networks).
    explicit DiscoveryWorker(std::vector<int> ports,
                             std::optional<std::string> local_address = std::nullopt);
    ~DiscoveryWorker() override;

    // Thread-safe; the scan reports none once it sees the flag.
    void cancel();

signals:
    void progress(int checked, int total);
    void found(const QString& host, int port);
    void finished_with_result(const scrivara::OptionalDiscoveredAddress& result);

protected:
    void run() override;

private:
    std::vector<int> ports_;
    std::optional<std::string> local_address_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> cancelled_by_caller_{false};
};

// The whole part of checked * 100 / total, kept within 0-100; none when total is not positive.
[[nodiscard]] std::optional<int> discovery_percentage(int checked, int total);

// "Searching for Tally": starts a scan at once, shows its progress and accepts by itself as
// soon as a server is found. Cancel, Close and the window's close button reject at once;
// a scan still running then ends on its own and changes nothing here.
class TallyDiscoveryDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TallyDiscoveryDialog)

public:
    // Empty ports: DEFAULT_PORTS.
    explicit TallyDiscoveryDialog(std::vector<int> ports = {}, QWidget* parent = nullptr,
                                  std::optional<std::string> local_address = std::nullopt);
    ~TallyDiscoveryDialog() override;

    // A bare IPv4 host and a port once a server was found; none otherwise.
    [[nodiscard]] OptionalDiscoveredAddress result_address() const { return result_; }
    [[nodiscard]] const std::vector<int>& ports() const { return ports_; }

    [[nodiscard]] QProgressBar* progress_bar() const { return progress_bar_; }
    [[nodiscard]] QLabel* percent_label() const { return percent_label_; }
    [[nodiscard]] QLabel* status_label() const { return status_label_; }
    [[nodiscard]] QPushButton* action_button() const { return action_button_; }
    // The scan's thread until it has finished and gone.
    [[nodiscard]] DiscoveryWorker* worker() const { return worker_; }

public slots:
    void reject() override;

private:
    void on_progress(int checked, int total);
    void on_found(const QString& host, int port);
    void on_finished(const OptionalDiscoveredAddress& result);
    void stop_scan();

    std::vector<int> ports_;
    OptionalDiscoveredAddress result_;
    QPointer<DiscoveryWorker> worker_;
    bool closed_ = false;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* percent_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* action_button_ = nullptr;
};

} // namespace scrivara

Q_DECLARE_METATYPE(scrivara::OptionalDiscoveredAddress)
