#pragma once

#include "api/tally/cache.h"
#include "core/config_manager.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace scrivara {

namespace tally {
class LedgerCacheSyncWorker;
}

// Asks the Tally server at one address for its open company on its own thread. Unparented:
// it deletes itself once finished.
class ActiveCompanyLookup final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ActiveCompanyLookup)

public:
    ActiveCompanyLookup(QString host, int port);

signals:
    void company_ready(const QString& company); // "" when the server gave none

protected:
    void run() override;

private:
    QString host_;
    int port_;
};

// Whether a Tally server answers at one address (TCP connect, then a Tally request), on its
// own thread. Unparented: it deletes itself once finished.
class TallyReachabilityCheck final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TallyReachabilityCheck)

public:
    TallyReachabilityCheck(QString host, int port);

signals:
    void checked(bool reachable);

protected:
    void run() override;

private:
    QString host_;
    int port_;
};

// The ports a LAN search tries: the configured one first, then 9000, 9001, 9002, each once.
[[nodiscard]] std::vector<int> discovery_ports(int configured_port);
// "{age} min ago" below an hour, else "{h} h {m} m ago"; a time in the future is 0 minutes.
[[nodiscard]] QString sync_age_text(NaiveUtc synced_at, NaiveUtc now);
// The names of ledgers whose group contains "bank" (any case), or all names when none does.
[[nodiscard]] QStringList bank_ledger_names(const std::vector<CachedLedger>& ledgers);
// A port field's text as a port: "" is 9000; none when it is no decimal integer.
[[nodiscard]] std::optional<int> parse_port_field(const QString& text);

// The last page of the window: the API key (kept in the credential store), the input and
// output folders, the organise option and, behind "Show advanced settings", the Tally
// connection and ledger mappings.
//
// A save applies only the keys this page edits to a fresh read of config.toml, so what other
// writers put there since survives. Everything that talks to Tally (the active-company
// look-up, the ledger download, the reachability check and the LAN search) runs on workers;
// a save that waits for the check finishes when the check reports.
class SettingsPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsPage)

public:
    static constexpr int kKeyMaskLength = 40;

    explicit SettingsPage(std::shared_ptr<ConfigManager> config_manager, QWidget* parent = nullptr);
    ~SettingsPage() override;

    void save_settings();

    // The page's copy of the configuration, as last read or saved.
    [[nodiscard]] const AppConfig& config() const { return config_; }
    // Replaces the machine's own address for LAN searches (tests scan loopback networks).
    void set_scan_local_address(std::optional<std::string> address) {
        scan_local_address_ = std::move(address);
    }
    // A look-up, download or save check still running.
    [[nodiscard]] bool tally_busy() const;
    // The save waits for the reachability check.
    [[nodiscard]] bool save_pending() const { return save_pending_; }
    [[nodiscard]] const std::optional<QString>& cached_company() const { return _cached_company; }
    [[nodiscard]] const QStringList& cached_ledger_names() const { return _cached_ledger_names; }
    [[nodiscard]] const QStringList& cached_bank_ledger_names() const {
        return _cached_bank_ledger_names;
    }
    [[nodiscard]] bool key_loaded() const { return _key_loaded; }
    // The discovery dialog while it is open.
    [[nodiscard]] QWidget* discovery_dialog() const { return discovery_dialog_; }

    int _add_bank_mapping_row(const QString& bank_name = {}, const QString& ledger_name = {});

    QLineEdit* key_edit = nullptr;
    QPushButton* show_key_button = nullptr;
    QLineEdit* input_edit = nullptr;
    QPushButton* input_browse_button = nullptr;
    QLineEdit* output_edit = nullptr;
    QPushButton* output_browse_button = nullptr;
    QCheckBox* organize_check = nullptr;
    QCheckBox* advanced_check = nullptr;
    QGroupBox* tally_group = nullptr;
    QGroupBox* mappings_group = nullptr;
    QCheckBox* tally_enabled_check = nullptr;
    QCheckBox* auto_push_check = nullptr;
    QLineEdit* host_edit = nullptr;
    QLineEdit* port_edit = nullptr;
    QPushButton* refresh_button = nullptr;
    QLabel* sync_status_label = nullptr;
    QComboBox* counterparty_combo = nullptr;
    QTableWidget* bank_table = nullptr;
    QPushButton* add_bank_button = nullptr;
    QPushButton* save_button = nullptr;

signals:
    void settings_changed();

private:
    struct PendingSave {
        QString host;
        int port = 9000;
        bool key_store_failed = false;
    };

    void _create_ui();
    QWidget* _create_api_key_section(QWidget* parent);
    QWidget* _create_directories_section(QWidget* parent);
    QWidget* _create_organization_section(QWidget* parent);
    QGroupBox* _create_tally_section(QWidget* parent);
    QGroupBox* _create_tally_ledger_mappings_section(QWidget* parent);
    void _load_settings();

    void _toggle_key_visibility();
    void _browse_directory(QLineEdit* field, const QString& title);
    void _on_advanced_toggled(bool checked);
    void _try_populate_from_existing_cache();
    void _on_existing_cache_company(const QString& company);
    std::shared_ptr<TallyCache> _ensure_tally_cache();
    void _refresh_tally_cache();
    void _on_refresh_company(const QString& host, int port, const QString& company);
    void _on_cache_synced(int count);
    void _on_cache_sync_failed(const QString& message);
    void _populate_ledger_dropdowns();
    void _remove_bank_mapping_row();

    void _ensure_tally_reachable(const QString& host, int port);
    void _on_reachability_checked(bool reachable);
    std::optional<std::pair<QString, int>> _search_for_tally();
    void _finish_save(bool enabled);
    void end_save();

    // The host and port fields as the look-ups read them; none when unusable.
    std::optional<std::pair<QString, int>> tally_address_fields() const;

    std::shared_ptr<ConfigManager> config_manager_;
    AppConfig config_;
    bool _key_loaded = false;
    std::shared_ptr<TallyCache> _tally_cache;
    QPointer<tally::LedgerCacheSyncWorker> _cache_sync_worker;
    std::optional<QString> _cached_company;
    QStringList _cached_ledger_names;
    QStringList _cached_bank_ledger_names;

    std::optional<std::string> scan_local_address_;
    QPointer<ActiveCompanyLookup> lookup_;
    QPointer<ActiveCompanyLookup> refresh_lookup_;
    QPointer<TallyReachabilityCheck> reachability_;
    QPointer<QWidget> discovery_dialog_;
    // A newer look-up or Refresh supersedes the company an older look-up reports.
    int lookup_generation_ = 0;
    bool save_pending_ = false;
    PendingSave pending_;
};

} // namespace scrivara
