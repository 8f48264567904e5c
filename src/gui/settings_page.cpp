#include "gui/settings_page.h"

#include "api/keychain.h"
#include "api/tally/discovery.h"
#include "api/tally/workers.h"
#include "gui/about.h"
#include "gui/dialog_service.h"
#include "gui/dialogs/tally_discovery_dialog.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"
#include "utils/paths.h"
#include "utils/url_display.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

Q_LOGGING_CATEGORY(lcSettings, "scrivara.gui.settings_page")

namespace scrivara {
namespace {

// Stands in the key field until the real key is asked for. save_settings takes exactly this text
// to mean that the key was not changed.
const QString kKeyMask = QString(SettingsPage::kKeyMaskLength, QLatin1Char('*'));
// Serves both as the placeholder and as the value loaded when the configuration has no host.
const QString kDefaultHost = QStringLiteral("http://localhost");
// What the warning names when the store gives no reason (the key store logs the cause).
const QString kKeyRefused =
    QStringLiteral("The credential store refused the key (details in logs.log)");

QString what_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

QString key_prefix() {
    // The length is passed along, so the conversion does not depend on a terminating NUL.
    return QString::fromLatin1(kApiKeyPrefix.data(), static_cast<qsizetype>(kApiKeyPrefix.size()));
}

// Turns a throwing look-up into null, so callers handle a path that cannot be followed just like a
// missing value and fall back to their default.
const AppConfig* find_value(const AppConfig& config, std::initializer_list<std::string_view> path) {
    try {
        return config_find(config, path);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Accepts a port written as a number or as text. Text is shown as it stands, even if it is no
// number, and parse_port_field judges it on refresh or save. A missing port or another type shows
// 9000.
QString port_text(const AppConfig& config) {
    const AppConfig* port = find_value(config, {"tally", "port"});
    if (port && port->is_integer())
        return QString::number(port->as_integer());
    if (port && port->is_string())
        return QString::fromStdString(port->as_string().str);
    return QStringLiteral("9000");
}

QLabel* small_hint(const QString& text, QWidget* parent) {
    QLabel* label = ThemeManager::make_muted_label(text, parent);
    // QLabel's default is to guess whether a text is markup; fixing the format shows it literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() - 1);
    label->setFont(font);
    return label;
}

QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Fixed to plain text for the same reason as in small_hint: a label with angle brackets would
    // otherwise be taken for markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The table of bank name to ledger, keeping the comments written in the old table for the
// names that stay.
AppConfig bank_ledger_table(const std::vector<std::pair<QString, QString>>& rows,
                            const AppConfig* old_table) {
    // Starts from an empty table, so a bank whose row was removed on the page disappears from the
    // configuration too. Rows ("A", "x") and ("A", "y") leave the single entry A = y.
    AppConfig table(AppConfig::table_type{});
    auto& entries = table.as_table();
    for (const auto& [bank, ledger] : rows) {
        const std::string key = bank.toStdString();
        AppConfig value(ledger.toStdString());
        // The pointer is null when the configuration has no such table yet, and a value of another
        // type has no entries to take comments from.
        if (old_table && old_table->is_table()) {
            const auto& old = old_table->as_table();
            const auto it = old.find(key);
            if (it != old.end())
                value.comments() = it->second.comments();
        }
        auto found = entries.find(key);
        if (found != entries.end())
            found.value() = std::move(value); // a later row with the same bank wins
        else
            entries.insert({key, std::move(value)});
    }
    return table;
}

} // namespace

// ---- workers ----

ActiveCompanyLookup::ActiveCompanyLookup(QString host, int port)
    : host_(std::move(host)), port_(port) {
    // The thread has no parent and deletes itself once run() has returned. Destroying the page
    // therefore does not destroy a QThread that is still running, which Qt answers by aborting the
    // program.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// Runs on the worker thread, so it touches no widget and hands its result over by signal. An empty
// name stands for both a failed call and a blank company.
void ActiveCompanyLookup::run() {
    QString company;
    try {
        company = tally::fetch_active_company(host_, port_);
    } catch (const std::exception& e) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral("Active company look-up failed: %1").arg(what_of(e));
    }
    // Emitted after a failure as well: a refresh has disabled its button and waits for this signal
    // to enable it again.
    emit company_ready(company.trimmed());
}

TallyReachabilityCheck::TallyReachabilityCheck(QString host, int port)
    : host_(std::move(host)), port_(port) {
    // Owns itself in the same way as ActiveCompanyLookup.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void TallyReachabilityCheck::run() {
    bool reachable = false;
    try {
        // An empty host counts as unreachable without a network call, because && stops before
        // validate_tally.
        reachable = !host_.isEmpty() && tally::validate_tally(host_.toStdString(), port_);
    } catch (const std::exception& e) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral("Tally reachability check failed: %1").arg(what_of(e));
    }
    // Sent whatever happened above, since a save is waiting for it with the Save button disabled.
    emit checked(reachable);
}

// ---- free functions ----

std::vector<int> discovery_ports(int configured_port) {
    // The configured port comes first and the defaults follow in their own order. If the
    // configured one is also a default, it is not repeated.
    std::vector<int> ports{configured_port};
    for (const int port : tally::DEFAULT_PORTS) {
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    return ports;
}

// Counts whole minutes, rounded down: 90 seconds give "1 min ago", 59 minutes "59 min ago", 135
// minutes "2 h 15 m ago". A sync time later than now, as after a clock change, is held at 0.
QString sync_age_text(NaiveUtc synced_at, NaiveUtc now) {
    const auto minutes =
        std::max<long long>(0, std::chrono::floor<std::chrono::minutes>(now - synced_at).count());
    if (minutes < 60)
        return QStringLiteral("%1 min ago").arg(minutes);
    return QStringLiteral("%1 h %2 m ago").arg(minutes / 60).arg(minutes % 60);
}

// A ledger counts as a bank when its parent group contains "bank" in any case, such as "Bank
// Accounts"; one without a group does not. If none qualifies, all names are returned, so the
// drop-downs still offer something.
QStringList bank_ledger_names(const std::vector<CachedLedger>& ledgers) {
    QStringList all;
    QStringList banks;
    for (const CachedLedger& ledger : ledgers) {
        all << ledger.name;
        if (ledger.parent_group &&
            ledger.parent_group->contains(QLatin1String("bank"), Qt::CaseInsensitive))
            banks << ledger.name;
    }
    return banks.isEmpty() ? all : banks;
}

// An empty field means 9000, the number the placeholder shows. Spaces around the number are
// ignored; "90a" gives nullopt, and so does "0x2328", because the base is fixed at 10.
std::optional<int> parse_port_field(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return 9000;
    bool ok = false;
    const int port = trimmed.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return port;
}

// ---- construction ----

SettingsPage::SettingsPage(std::shared_ptr<ConfigManager> config_manager, QWidget* parent)
    : QWidget(parent), config_manager_(std::move(config_manager)) {
    setObjectName(QStringLiteral("settingsPage"));
    // The size a window of its own needs; inside the main window the stack decides and the
    // sections scroll.
    if (!parent)
        setMinimumSize(600, 560);
    try {
        config_ = config_manager_->read();
    } catch (const std::exception& e) {
        // Shown with the defaults; a save re-reads the file and reports what is wrong with it.
        qCWarning(lcSettings).noquote()
            << QStringLiteral("Could not read the configuration for the settings page: %1")
                   .arg(what_of(e));
        config_ = ConfigManager::defaults();
    }
    _create_ui();
    _load_settings();
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::_create_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("settingsContent"));
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(20, 20, 20, 12);
    sections->setSpacing(20);
    sections->addWidget(_create_api_key_section(content));
    sections->addWidget(_create_directories_section(content));
    sections->addWidget(_create_organization_section(content));

    advanced_check = new QCheckBox(QStringLiteral("Show advanced settings"), content);
    advanced_check->setObjectName(QStringLiteral("mutedLabel"));
    sections->addWidget(advanced_check);
    tally_group = _create_tally_section(content);
    mappings_group = _create_tally_ledger_mappings_section(content);
    // Hidden to match the unchecked box above; _on_advanced_toggled shows and hides both groups
    // together.
    tally_group->setVisible(false);
    mappings_group->setVisible(false);
    sections->addWidget(tally_group);
    sections->addWidget(mappings_group);
    sections->addStretch(1);
    scroll->setWidget(content);
    root->addWidget(scroll, 1);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("settingsSaveBar"));
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(20, 10, 20, 12);
    bar_layout->addStretch(1);
    save_button = new QPushButton(QStringLiteral("Save"), bar);
    save_button->setObjectName(QStringLiteral("primaryBtn"));
    save_button->setMinimumWidth(100);
    save_button->setDefault(true);
    bar_layout->addWidget(save_button);
    // The bar sits beside the scroll area in the outer layout and not inside it, so Save stays in
    // view at any scroll position.
    root->addWidget(bar);

    connect(advanced_check, &QCheckBox::toggled, this, &SettingsPage::_on_advanced_toggled);
    connect(save_button, &QPushButton::clicked, this, &SettingsPage::save_settings);
}

QWidget* SettingsPage::_create_api_key_section(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("Scrivara API Key"), parent);
    auto* layout = new QVBoxLayout(group);
    const QString dashboard = QString::fromLatin1(kDashboardUrl);
    QLabel* link = ThemeManager::make_muted_label({}, group);
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    // One arg() call fills both places of %1. The address is escaped first because the label reads
    // its text as markup.
    link->setText(QStringLiteral("Get your API key from the Admin Dashboard:<br>"
                                 "<a href=\"%1\">%1</a>")
                      .arg(dashboard.toHtmlEscaped()));
    layout->addWidget(link);

    auto* row = new QHBoxLayout;
    key_edit = new QLineEdit(group);
    key_edit->setObjectName(QStringLiteral("apiKeyEdit"));
    // Shows dots for the mask and for a newly typed key alike; _toggle_key_visibility uses this
    // echo mode as its record of whether the key is hidden.
    key_edit->setEchoMode(QLineEdit::Password);
    key_edit->setPlaceholderText(key_prefix() + QStringLiteral("..."));
    row->addWidget(key_edit, 1);
    show_key_button = new QPushButton(QStringLiteral("Show"), group);
    show_key_button->setObjectName(QStringLiteral("showKeyBtn"));
    show_key_button->setMaximumWidth(70);
    row->addWidget(show_key_button);
    layout->addLayout(row);
    connect(show_key_button, &QPushButton::clicked, this, &SettingsPage::_toggle_key_visibility);
    return group;
}

QWidget* SettingsPage::_create_directories_section(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("Directories"), parent);
    auto* form = new QFormLayout(group);
    // Builds one labelled row and hands the new widgets back through the reference parameters,
    // which are the page's own members.
    const auto folder_row = [&](const QString& label, QLineEdit*& edit, QPushButton*& button,
                                const QString& title, const char* name) {
        auto* row = new QHBoxLayout;
        edit = new QLineEdit(group);
        edit->setObjectName(QLatin1String(name));
        button = new QPushButton(QStringLiteral("Browse..."), group);
        row->addWidget(edit, 1);
        row->addWidget(button);
        form->addRow(plain_label(label, group), row);
        // The click handler outlives this call, so it captures a copy of the pointer and not the
        // reference parameter.
        QLineEdit* field = edit;
        connect(button, &QPushButton::clicked, this,
                [this, field, title] { _browse_directory(field, title); });
    };
    folder_row(QStringLiteral("Input:"), input_edit, input_browse_button,
               QStringLiteral("Select Input Directory"), "inputDirEdit");
    folder_row(QStringLiteral("Output:"), output_edit, output_browse_button,
               QStringLiteral("Select Output Directory"), "outputDirEdit");
    return group;
}

QWidget* SettingsPage::_create_organization_section(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("File Organization"), parent);
    auto* layout = new QVBoxLayout(group);
    organize_check =
        new QCheckBox(QStringLiteral("Organize files by document type and year"), group);
    organize_check->setToolTip(
        QStringLiteral("Files will be organized into:\nOutput/DocumentType/Year/renamed_file.pdf"));
    layout->addWidget(organize_check);
    QLabel* structure = ThemeManager::make_muted_label({}, group);
    structure->setTextFormat(Qt::RichText);
    structure->setWordWrap(true);
    structure->setText(
        QStringLiteral("Structure: <code>{Output}/{DocumentType}/{Year}/{File}.pdf</code><br>"
                       "<small>Example: ~/Documents/Passport/2024/Passport_John_Doe_2024.pdf"
                       "</small>"));
    layout->addWidget(structure);
    return group;
}

QGroupBox* SettingsPage::_create_tally_section(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("Tally Integration"), parent);
    group->setObjectName(QStringLiteral("tallyGroup"));
    auto* layout = new QVBoxLayout(group);
    tally_enabled_check = new QCheckBox(QStringLiteral("Enable Tally Integration"), group);
    tally_enabled_check->setToolTip(
        QStringLiteral("Show Tally page in sidebar and enable ledger matching"));
    layout->addWidget(tally_enabled_check);
    auto_push_check =
        new QCheckBox(QStringLiteral("Auto-push purchase / invoice files after processing"), group);
    auto_push_check->setToolTip(QStringLiteral(
        "When processing finishes, eligible files are pushed to Tally without needing to click "
        "each one. Can also be toggled per-batch from the Process page."));
    layout->addWidget(auto_push_check);

    auto* form = new QFormLayout;
    host_edit = new QLineEdit(group);
    host_edit->setObjectName(QStringLiteral("tallyHostEdit"));
    // Only a hint: an empty host is not replaced by it. A refresh refuses an empty host, and a
    // save with Tally enabled treats it as unreachable.
    host_edit->setPlaceholderText(kDefaultHost);
    form->addRow(plain_label(QStringLiteral("Tally Host:"), group), host_edit);
    port_edit = new QLineEdit(group);
    port_edit->setObjectName(QStringLiteral("tallyPortEdit"));
    // Unlike the host, an empty port does take the value shown here, through parse_port_field.
    port_edit->setPlaceholderText(QStringLiteral("9000"));
    form->addRow(plain_label(QStringLiteral("Tally Port:"), group), port_edit);
    layout->addLayout(form);
    layout->addWidget(
        small_hint(QStringLiteral("Note: Host should include protocol (http:// or https://). "
                                  "Tally must be running and ODBC/HTTP enabled."),
                   group));
    return group;
}

QGroupBox* SettingsPage::_create_tally_ledger_mappings_section(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("Tally Ledger Mappings"), parent);
    group->setObjectName(QStringLiteral("mappingsGroup"));
    auto* layout = new QVBoxLayout(group);
    QLabel* intro = ThemeManager::make_muted_label(
        QStringLiteral("Tell Scrivara which Tally ledger represents each bank account (used as "
                       "the bank side of every voucher) and which counter-party to fall back on "
                       "when fuzzy matching can't find a confident match. These let "
                       "bank-statement push run end-to-end."),
        group);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* sync_row = new QHBoxLayout;
    refresh_button = new QPushButton(QStringLiteral("Refresh ledgers from Tally"), group);
    refresh_button->setObjectName(QStringLiteral("refreshLedgersBtn"));
    sync_row->addWidget(refresh_button);
    sync_status_label = ThemeManager::make_muted_label(QStringLiteral("Not yet synced"), group);
    // Company names and Tally's messages: never read as markup.
    sync_status_label->setTextFormat(Qt::PlainText);
    sync_row->addWidget(sync_status_label, 1);
    layout->addLayout(sync_row);

    auto* counterparty_row = new QHBoxLayout;
    QLabel* counterparty_label =
        plain_label(QStringLiteral("Default counter-party ledger:"), group);
    counterparty_label->setMinimumWidth(220);
    counterparty_row->addWidget(counterparty_label);
    counterparty_combo = new QComboBox(group);
    counterparty_combo->setObjectName(QStringLiteral("counterpartyCombo"));
    // Editable so that a ledger can be typed before the first sync, when the list is still empty.
    // NoInsert keeps typed text from becoming a list entry when Enter is pressed.
    counterparty_combo->setEditable(true);
    counterparty_combo->setInsertPolicy(QComboBox::NoInsert);
    counterparty_row->addWidget(counterparty_combo, 1);
    layout->addLayout(counterparty_row);
    layout->addWidget(small_hint(
        QStringLiteral("Used when a bank-statement transaction's payee can't be resolved to a "
                       "known ledger. Pick a 'Suspense' or 'Bank Reconciliation' ledger so "
                       "unmatched rows are easy to review later in Tally."),
        group));

    layout->addWidget(plain_label(QStringLiteral("Bank account mappings:"), group));
    // Column 0 holds an ordinary item with the bank name, column 1 an editable combo box and
    // column 2 the remove button. The last two are cell widgets, so readers must use cellWidget()
    // and not item() for them.
    bank_table = new QTableWidget(0, 3, group);
    bank_table->setObjectName(QStringLiteral("bankMappingsTable"));
    bank_table->setHorizontalHeaderLabels({QStringLiteral("Bank name (as it appears in PDF)"),
                                           QStringLiteral("Tally ledger"), QString()});
    bank_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    bank_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    bank_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    bank_table->verticalHeader()->setVisible(false);
    bank_table->setMinimumHeight(120);
    layout->addWidget(bank_table);
    add_bank_button = new QPushButton(QStringLiteral("+ Add bank"), group);
    add_bank_button->setObjectName(QStringLiteral("addBankBtn"));
    auto* add_row = new QHBoxLayout;
    add_row->addWidget(add_bank_button);
    add_row->addStretch(1);
    layout->addLayout(add_row);
    layout->addWidget(small_hint(
        QStringLiteral("Bank name should match what the LLM extracts from the statement (e.g. "
                       "\"State Bank of India\"). The Tally ledger should be your bank account "
                       "ledger (under Bank Accounts in Tally)."),
        group));

    connect(refresh_button, &QPushButton::clicked, this, &SettingsPage::_refresh_tally_cache);
    // The lambda drops the bool that clicked() carries and adds a row with the default arguments.
    connect(add_bank_button, &QPushButton::clicked, this, [this] { _add_bank_mapping_row(); });
    return group;
}

// Copies config_ into the widgets, with a default for each missing value. It is run once, from the
// constructor, and adds bank rows without clearing the table, so a second call would show each
// mapping twice.
void SettingsPage::_load_settings() {
    const QString home = QDir::homePath();
    input_edit->setText(config_string_or(config_, {"ui", "input_dir"}, home));
    output_edit->setText(config_string_or(config_, {"ui", "output_dir"}, home));
    organize_check->setChecked(config_bool_or(config_, {"processing", "auto_organize"}, false));
    const bool enabled = config_bool_or(config_, {"tally", "enabled"}, false);
    tally_enabled_check->setChecked(enabled);
    auto_push_check->setChecked(config_bool_or(config_, {"tally", "auto_push"}, false));
    host_edit->setText(config_string_or(config_, {"tally", "host"}, kDefaultHost));
    port_edit->setText(port_text(config_));

    // Set as text and not chosen from the list, which has no entries before ledgers are read from
    // the cache.
    counterparty_combo->setEditText(
        config_string_or(config_, {"tally", "default_counterparty_ledger"}, {}));
    if (const AppConfig* banks = find_value(config_, {"tally", "bank_ledgers"});
        banks && banks->is_table()) {
        for (const auto& [bank, ledger] : banks->as_table()) {
            // An entry that is not a text costs its own row and a log line; the rest of the
            // mappings still load.
            if (!ledger.is_string()) {
                qCWarning(lcSettings).noquote()
                    << QStringLiteral("Skipping the bank mapping of %1: its ledger is not a text")
                           .arg(QString::fromStdString(bank));
                continue;
            }
            _add_bank_mapping_row(QString::fromStdString(bank),
                                  QString::fromStdString(ledger.as_string().str));
        }
    }

    // Opens the advanced groups, whose look-up then runs on a worker.
    if (enabled)
        advanced_check->setChecked(true);

    // The stored key is not read while the page is built. The mask stands in for it, and
    // _toggle_key_visibility fetches it when the user asks to see it.
    key_edit->setText(kKeyMask);
    key_edit->setEchoMode(QLineEdit::Password);
    _key_loaded = false;
}

// ---- key ----

void SettingsPage::_toggle_key_visibility() {
    if (key_edit->echoMode() == QLineEdit::Password) {
        // The store is read on the first "Show" that finds a key. After that, hiding and showing
        // change just the echo mode, so edits to the field survive.
        if (!_key_loaded) {
            std::optional<std::string> key;
            try {
                key = get_api_key();
            } catch (const std::exception& e) {
                dialog_service().warning(
                    this, QStringLiteral("System Credentials Error"),
                    QStringLiteral("Failed to load API key from System Credentials:\n") +
                        what_of(e));
                // Leaves the field masked and the button on "Show", so the next click tries the
                // store again.
                return;
            }
            if (key) {
                key_edit->setText(QString::fromStdString(*key));
                _key_loaded = true;
            } else {
                // Removes the mask, which would otherwise appear as readable text. _key_loaded
                // stays false, so a later "Show" looks in the store again.
                key_edit->clear();
                dialog_service().information(
                    this, QStringLiteral("No Key Found"),
                    QStringLiteral(
                        "No API key found in System Credentials.\nEnter a new key below."));
            }
        }
        key_edit->setEchoMode(QLineEdit::Normal);
        show_key_button->setText(QStringLiteral("Hide"));
    } else {
        key_edit->setEchoMode(QLineEdit::Password);
        show_key_button->setText(QStringLiteral("Show"));
    }
}

// ---- folders ----

void SettingsPage::_browse_directory(QLineEdit* field, const QString& title) {
    const QString text = field->text();
    // Opens the chooser at the folder already entered, or at the home folder when the field is
    // empty.
    const QString start = text.isEmpty() ? QDir::homePath() : expand_user(text);
    const QString folder = dialog_service().choose_directory(this, title, start);
    // An empty answer leaves the field unchanged.
    if (!folder.isEmpty())
        field->setText(folder);
}

// ---- Tally ledgers ----

void SettingsPage::_on_advanced_toggled(bool checked) {
    tally_group->setVisible(checked);
    mappings_group->setVisible(checked);
    // Looks up the company when the groups are opened, unless it is known already or a look-up is
    // under way. Toggling the box quickly thus does not pile up threads.
    if (checked && !_cached_company && !lookup_ && !refresh_lookup_)
        _try_populate_from_existing_cache();
}

// Gives nullopt without a message, which suits the automatic look-up. _refresh_tally_cache reads
// the same fields itself, because there the user pressed a button and should learn which field is
// wrong.
std::optional<std::pair<QString, int>> SettingsPage::tally_address_fields() const {
    const QString host = host_edit->text().trimmed();
    const auto port = parse_port_field(port_edit->text());
    if (host.isEmpty() || !port)
        return std::nullopt;
    return std::make_pair(host, *port);
}

std::shared_ptr<TallyCache> SettingsPage::_ensure_tally_cache() {
    // Opened on first need and then kept, shared with the sync worker. If the constructor throws,
    // the pointer stays empty and the next call tries again.
    if (!_tally_cache)
        _tally_cache = std::make_shared<TallyCache>();
    return _tally_cache;
}

// Fills the drop-downs from ledgers synced earlier, without a new sync. Tally is asked just for
// the active company, because the cache is read by company name. Failures are logged but not
// shown, as the user did not start this.
void SettingsPage::_try_populate_from_existing_cache() {
    try {
        static_cast<void>(_ensure_tally_cache());
    } catch (const std::exception& e) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral("Could not open the Tally cache: %1").arg(what_of(e));
        return;
    }
    const auto address = tally_address_fields();
    if (!address)
        return;
    auto* lookup = new ActiveCompanyLookup(address->first, address->second);
    lookup_ = lookup;
    // Numbers the look-up so a late answer can be told apart. If this one gets 1 and a refresh
    // then raises the counter to 2, its company no longer matches and is dropped, leaving the
    // refresh's result alone.
    const int generation = ++lookup_generation_;
    // Connected before start(), so the answer cannot be missed. With the page as context the
    // lambda runs on the page's thread, and Qt drops the connection when the page is destroyed.
    connect(lookup, &ActiveCompanyLookup::company_ready, this,
            [this, generation](const QString& company) {
                if (generation == lookup_generation_)
                    _on_existing_cache_company(company);
            });
    lookup->start();
}

void SettingsPage::_on_existing_cache_company(const QString& company) {
    if (company.isEmpty() || !_tally_cache)
        return;
    // Remembered even if no ledgers turn up below, so opening the advanced groups again does not
    // ask Tally a second time.
    _cached_company = company;
    try {
        const std::vector<CachedLedger> ledgers = _tally_cache->get_ledgers(company);
        // The company is known but was never synced, or has no ledgers: the label points to the
        // button and the drop-downs are left alone.
        if (ledgers.empty()) {
            sync_status_label->setText(
                QStringLiteral("No cached ledgers for '%1' yet — click Refresh.").arg(company));
            return;
        }
        // The sync time is optional; without it the label gives the count alone. With it the text
        // reads like "12 ledger(s) cached for 'X' (synced 5 min ago)".
        const auto synced = _tally_cache->last_ledger_sync(company);
        const QString counted = QStringLiteral("%1 ledger(s) cached for '%2'")
                                    .arg(static_cast<qsizetype>(ledgers.size()))
                                    .arg(company);
        sync_status_label->setText(
            synced ? counted +
                         QStringLiteral(" (synced %1)").arg(sync_age_text(*synced, naive_utc_now()))
                   : counted);
    } catch (const std::exception& e) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral("Could not read cached ledgers: %1").arg(what_of(e));
        return;
    }
    _populate_ledger_dropdowns();
}

// First step of a refresh: check the fields, open the cache, then ask for the active company.
// _on_refresh_company carries on from there.
void SettingsPage::_refresh_tally_cache() {
    const QString host = host_edit->text().trimmed();
    const auto port = parse_port_field(port_edit->text());
    if (!port) {
        dialog_service().warning(this, QStringLiteral("Invalid Port"),
                                 QStringLiteral("Tally port must be a number"));
        return;
    }
    if (host.isEmpty()) {
        dialog_service().warning(this, QStringLiteral("Tally Host"),
                                 QStringLiteral("Tally host is empty"));
        return;
    }
    try {
        // Opened before the button is disabled, so the early return on failure has nothing to
        // undo.
        static_cast<void>(_ensure_tally_cache());
    } catch (const std::exception& e) {
        sync_status_label->setText(QStringLiteral("✗ ") + what_of(e));
        return;
    }
    sync_status_label->setText(QStringLiteral("Connecting to Tally…"));
    // From here each way out has to enable the button again: an empty company in
    // _on_refresh_company, _on_cache_synced and _on_cache_sync_failed.
    refresh_button->setEnabled(false);

    auto* lookup = new ActiveCompanyLookup(host, *port);
    refresh_lookup_ = lookup;
    ++lookup_generation_; // an older look-up's company no longer counts
    const int target_port = *port;
    // Host and port are captured so the sync goes to the address that named the company, even if
    // the fields are edited in the meantime.
    connect(lookup, &ActiveCompanyLookup::company_ready, this,
            [this, host, target_port](const QString& company) {
                _on_refresh_company(host, target_port, company);
            });
    lookup->start();
}

void SettingsPage::_on_refresh_company(const QString& host, int port, const QString& company) {
    // An empty name covers a failed call too. _cached_company is not touched, so the drop-downs
    // keep what an earlier look-up gave them.
    if (company.isEmpty()) {
        sync_status_label->setText(
            QStringLiteral("✗ Couldn't reach Tally. Is the HTTP server enabled?"));
        refresh_button->setEnabled(true);
        return;
    }
    _cached_company = company;
    sync_status_label->setText(QStringLiteral("Syncing ledgers for '%1'…").arg(company));
    // Writes into the same cache object the page reads, so _on_cache_synced can fetch the new
    // ledgers from it without another network call.
    auto* worker = new tally::LedgerCacheSyncWorker(host, port, company, _tally_cache);
    // The worker is released when its thread ends, whether it reported success or failure.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _cache_sync_worker = worker;
    connect(worker, &tally::LedgerCacheSyncWorker::synced, this, &SettingsPage::_on_cache_synced);
    connect(worker, &tally::LedgerCacheSyncWorker::failed, this,
            &SettingsPage::_on_cache_sync_failed);
    worker->start();
}

void SettingsPage::_on_cache_synced(int count) {
    refresh_button->setEnabled(true);
    sync_status_label->setText(QStringLiteral("✓ Synced %1 ledger(s) from '%2' just now")
                                   .arg(count)
                                   .arg(_cached_company.value_or(QString())));
    // The signal brings just a count; the names themselves are read back from the cache.
    _populate_ledger_dropdowns();
}

// Leaves the drop-downs and the remembered company as they were, so the mappings can still be
// edited with the older names.
void SettingsPage::_on_cache_sync_failed(const QString& message) {
    refresh_button->setEnabled(true);
    sync_status_label->setText(QStringLiteral("✗ Sync failed: ") + message);
}

// Reads the current company's ledgers and renews each drop-down. Does nothing until both a company
// and the cache are there.
void SettingsPage::_populate_ledger_dropdowns() {
    if (!_cached_company || !_tally_cache)
        return;
    std::vector<CachedLedger> ledgers;
    try {
        ledgers = _tally_cache->get_ledgers(*_cached_company);
    } catch (const std::exception& e) {
        qCWarning(lcSettings).noquote()
            << QStringLiteral("Could not read cached ledgers: %1").arg(what_of(e));
        return;
    }
    // Replaced after the read has succeeded, so a failing cache leaves the earlier names in use.
    // New bank rows take their choices from _cached_bank_ledger_names.
    _cached_ledger_names.clear();
    for (const CachedLedger& ledger : ledgers)
        _cached_ledger_names << ledger.name;
    _cached_bank_ledger_names = bank_ledger_names(ledgers);

    // Swaps the list but keeps what the user sees. The text is saved first because clear() wipes
    // it too, and index -1 undoes Qt's selection of the first item. "Suspense" thus stays even if
    // the new list lacks it; the fallback fills in just for an empty text.
    const auto refill = [](QComboBox* combo, const QStringList& names, const QString& fallback) {
        const QString text = combo->currentText();
        combo->clear();
        combo->addItems(names);
        combo->setCurrentIndex(-1);
        combo->setEditText(text.isEmpty() ? fallback : text);
    };
    // An empty counter-party stays empty, as the user should choose it. Empty bank rows below are
    // preset with the first bank ledger.
    refill(counterparty_combo, _cached_ledger_names, {});
    const QString first_bank =
        _cached_bank_ledger_names.isEmpty() ? QString() : _cached_bank_ledger_names.constFirst();
    for (int row = 0; row < bank_table->rowCount(); ++row) {
        if (auto* combo = qobject_cast<QComboBox*>(bank_table->cellWidget(row, 1)))
            refill(combo, _cached_bank_ledger_names, first_bank);
    }
}

// Used both for loaded mappings and for the "+ Add bank" button, and returns the index of the new
// last row.
int SettingsPage::_add_bank_mapping_row(const QString& bank_name, const QString& ledger_name) {
    const int row = bank_table->rowCount();
    bank_table->insertRow(row);
    bank_table->setItem(row, 0, new QTableWidgetItem(bank_name));
    auto* combo = new QComboBox(bank_table);
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->addItems(_cached_bank_ledger_names);
    // A given ledger is shown as text whether or not the list holds it. Without one, Qt has
    // already selected the first item added, so a new row starts with the first bank ledger, or
    // blank before ledgers are known.
    if (!ledger_name.isEmpty()) {
        combo->setCurrentIndex(-1);
        combo->setEditText(ledger_name);
    }
    bank_table->setCellWidget(row, 1, combo);
    auto* remove = new QPushButton(QStringLiteral("✕"), bank_table);
    remove->setObjectName(QStringLiteral("removeBankRowBtn"));
    remove->setFixedSize(28, 28);
    remove->setToolTip(QStringLiteral("Remove this row"));
    bank_table->setCellWidget(row, 2, remove);
    // The handler gets no row number, since one stored now would be wrong after an earlier row is
    // removed.
    connect(remove, &QPushButton::clicked, this, &SettingsPage::_remove_bank_mapping_row);
    return row;
}

void SettingsPage::_remove_bank_mapping_row() {
    // Rows shift as others go: find the pressed button's row now.
    const QObject* button = sender();
    for (int row = 0; row < bank_table->rowCount(); ++row) {
        if (bank_table->cellWidget(row, 2) == button) {
            bank_table->removeRow(row);
            return;
        }
    }
}

// save_pending_ is needed beside the thread pointers: it also covers the time after the
// reachability check has answered, while the search dialog is open.
bool SettingsPage::tally_busy() const {
    return lookup_ || refresh_lookup_ || _cache_sync_worker || reachability_ || save_pending_;
}

// ---- save ----

void SettingsPage::save_settings() {
    if (save_pending_)
        return; // the previous save still waits for its Tally check
    // Starts afresh, so a key failure from an earlier save is not reported again.
    pending_ = {};

    const QString key = key_edit->text().trimmed();
    // Both the mask and an empty field mean no change, so clearing the field does not remove a
    // stored key.
    if (!key.isEmpty() && key != kKeyMask) {
        if (!key.startsWith(key_prefix())) {
            const bool save_anyway = dialog_service().ask_yes_no(
                this, QStringLiteral("Invalid API Key Format"),
                QStringLiteral("The API key should start with '%1'.\nSave anyway?")
                    .arg(key_prefix()),
                false);
            // Declining ends the whole save before anything is stored.
            if (!save_anyway)
                return;
        }
        // The store's reason is in the log; the warning waits until the file is written.
        pending_.key_store_failed = !save_api_key(key.toStdString());
    }

    const QString host = host_edit->text().trimmed();
    // An empty host is let through, so the page can be saved by someone who does not use Tally. A
    // host such as "localhost" without its protocol is refused.
    if (!host.isEmpty() && !host.startsWith(QLatin1String("http://")) &&
        !host.startsWith(QLatin1String("https://"))) {
        dialog_service().critical(this, QStringLiteral("Invalid Host"),
                                  QStringLiteral("Tally host must include protocol (http:// or "
                                                 "https://)"));
        return;
    }
    const auto port = parse_port_field(port_edit->text());
    if (!port) {
        dialog_service().critical(this, QStringLiteral("Invalid Port"),
                                  QStringLiteral("Tally port must be a number"));
        return;
    }
    // Kept apart from the fields, so the values written are the ones checked here, even if the
    // user edits the fields while the answer is awaited.
    pending_.host = host;
    pending_.port = *port;

    // With Tally off there is nothing to reach: the save completes without a worker, and host and
    // port are still written.
    if (!tally_enabled_check->isChecked()) {
        _finish_save(false);
        return;
    }
    // Raised before the worker starts and lowered by end_save. Until then a further save_settings
    // returns at once.
    save_pending_ = true;
    save_button->setEnabled(false);
    _ensure_tally_reachable(host, *port);
}

void SettingsPage::_ensure_tally_reachable(const QString& host, int port) {
    auto* check = new TallyReachabilityCheck(host, port);
    reachability_ = check;
    // The signal comes from the worker's thread and is delivered to the page's own, so the slot
    // may open dialogs and change widgets.
    connect(check, &TallyReachabilityCheck::checked, this, &SettingsPage::_on_reachability_checked);
    check->start();
}

// Second half of a save: Tally answered, was found elsewhere, or is turned off. All three ways end
// in _finish_save, so the other settings are written even when Tally cannot be reached.
void SettingsPage::_on_reachability_checked(bool reachable) {
    if (!save_pending_)
        return;
    if (reachable) {
        _finish_save(true);
        return;
    }
    const auto found = _search_for_tally();
    if (found) {
        pending_.host = found->first;
        pending_.port = found->second;
        // The fields follow pending_, so the page shows the address that is being saved.
        host_edit->setText(found->first);
        port_edit->setText(QString::number(found->second));
        _finish_save(true);
        return;
    }
    // Unticked so the page agrees with the false written for "enabled". The address entered is
    // kept for a later try.
    tally_enabled_check->setChecked(false);
    _finish_save(false);
}

std::optional<std::pair<QString, int>> SettingsPage::_search_for_tally() {
    const QString address =
        pending_.host.isEmpty()
            ? QStringLiteral("the configured address")
            : QStringLiteral("%1:%2").arg(url_for_display(pending_.host)).arg(pending_.port);
    const bool search = dialog_service().ask_yes_no(
        this, QStringLiteral("Tally not reachable"),
        QStringLiteral("Scrivara couldn't reach Tally at %1.\n\nWould you like Scrivara to search "
                       "the local network for a running Tally instance?")
            .arg(address),
        true);
    if (!search) {
        dialog_service().warning(this, QStringLiteral("Tally Disabled"),
                                 QStringLiteral("Tally has been turned off. Re-enable it once "
                                                "Tally is running, then save settings again."));
        return std::nullopt;
    }

    auto* dialog =
        new TallyDiscoveryDialog(discovery_ports(pending_.port), this, scan_local_address_);
    discovery_dialog_ = dialog;
    const int outcome = dialog->exec();
    const OptionalDiscoveredAddress result = dialog->result_address();
    // The scan's thread owns itself, so the dialog can go at once.
    dialog->deleteLater();
    if (outcome == QDialog::Accepted && result) {
        QString found_host = QString::fromStdString(result->host);
        if (!found_host.startsWith(QLatin1String("http://")) &&
            !found_host.startsWith(QLatin1String("https://")))
            found_host.prepend(QStringLiteral("http://"));
        return std::make_pair(found_host, result->port);
    }
    dialog_service().warning(
        this, QStringLiteral("Tally Not Found"),
        QStringLiteral("Scrivara couldn't find a running Tally instance on the local network. "
                       "Tally has been turned off — start Tally with the ODBC/HTTP server "
                       "enabled and save settings again."));
    return std::nullopt;
}

// The counterpart of the two lines that start the wait in save_settings. It does no harm when no
// wait took place, as with Tally off.
void SettingsPage::end_save() {
    save_pending_ = false;
    save_button->setEnabled(true);
}

void SettingsPage::_finish_save(bool enabled) {
    // Copied before the save is released: the message boxes below keep events running, and a new
    // save started meanwhile would reset pending_ while this one still needs key_store_failed.
    const PendingSave pending = pending_;
    end_save();

    std::vector<std::pair<QString, QString>> mappings;
    for (int row = 0; row < bank_table->rowCount(); ++row) {
        const QTableWidgetItem* item = bank_table->item(row, 0);
        const QString bank = item ? item->text().trimmed() : QString();
        const auto* combo = qobject_cast<QComboBox*>(bank_table->cellWidget(row, 1));
        const QString ledger = combo ? combo->currentText().trimmed() : QString();
        // Rows with one side blank are left out, so a half-filled row is not saved and raises no
        // message.
        if (!bank.isEmpty() && !ledger.isEmpty())
            mappings.emplace_back(bank, ledger);
    }

    try {
        // Only this page's keys change: what others wrote since it was built stays.
        AppConfig fresh = config_manager_->read();
        const auto text = [](const QString& value) { return AppConfig(value.toStdString()); };
        // Written with fixed values on each save, whatever the file held before; the page has no
        // fields for them.
        config_set(fresh, {"llm", "processing_mode"}, AppConfig("cloud"));
        config_set(fresh, {"llm", "provider"}, AppConfig("gemini"));
        config_set(fresh, {"ui", "input_dir"}, text(input_edit->text()));
        config_set(fresh, {"ui", "output_dir"}, text(output_edit->text()));
        config_set(fresh, {"processing", "auto_organize"}, AppConfig(organize_check->isChecked()));
        // Organised files go below the output folder, so both keys get the same text.
        config_set(fresh, {"processing", "organize_base_dir"}, text(output_edit->text()));
        config_set(fresh, {"tally", "enabled"}, AppConfig(enabled));
        config_set(fresh, {"tally", "host"}, text(pending.host));
        config_set(fresh, {"tally", "port"}, AppConfig(static_cast<std::int64_t>(pending.port)));
        // Auto-push is stored as on only together with Tally itself: a ticked box saves false when
        // Tally was off or could not be reached.
        config_set(fresh, {"tally", "auto_push"},
                   AppConfig(auto_push_check->isChecked() && enabled));
        config_set(fresh, {"tally", "default_counterparty_ledger"},
                   text(counterparty_combo->currentText().trimmed()));
        // Arguments are evaluated before the call, so the old table is still in place when its
        // comments are copied; config_set then replaces it.
        config_set(fresh, {"tally", "bank_ledgers"},
                   bank_ledger_table(mappings, find_value(fresh, {"tally", "bank_ledgers"})));
        config_manager_->write(fresh);
        // Follows the write, so a failed write leaves config_ at the last state that was stored.
        config_ = std::move(fresh);
    } catch (const std::exception& e) {
        dialog_service().critical(this, QStringLiteral("Error"),
                                  QStringLiteral("Failed to save settings:\n") + what_of(e));
        // The fields keep what was entered and settings_changed is not emitted, so the user can
        // try again.
        return;
    }

    // Emitted before the message boxes, so listeners need not wait for the user to close them.
    emit settings_changed();
    // Held back until now because the file is saved regardless of the key store; the user then
    // learns that just the key is missing.
    if (pending.key_store_failed) {
        dialog_service().warning(
            this, QStringLiteral("System Credentials Warning"),
            QStringLiteral("Settings saved, but failed to save API key to System Credentials:\n") +
                kKeyRefused + QStringLiteral("\n\nYou may need to enter it again next time."));
    }
    dialog_service().information(
        this, QStringLiteral("Settings Saved"),
        QStringLiteral(
            "Settings saved successfully.\nChanges will take effect on next processing."));
    emit settings_changed();
}

} // namespace scrivara
