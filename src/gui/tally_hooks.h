#pragma once

#include "core/config_manager.h"
#include "core/processing_orchestrator.h"
#include "gui/processor_thread.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace scrivara {

// The per-batch copy of [tally], completed with the server's active company. One object is
// shared by every file-list row of a batch, so a host written by one row is seen by all.
struct TallyConfig {
    bool enabled = false;
    QString host;
    int port = 9000;
    bool auto_push = false;
    QString default_counterparty_ledger;
    QMap<QString, QString> bank_ledgers;
    QString default_cash_ledger;
    std::optional<QString> company_name;

    // The [tally] section as it stands; absent or wrong-typed keys keep the defaults above.
    [[nodiscard]] static TallyConfig from_config(const AppConfig& config);
};
using SharedTallyConfig = std::shared_ptr<TallyConfig>;

// Which push action a file row offers.
enum class TallyAction { None, Invoice, BankStatement };

struct TallyDecision {
    TallyAction action = TallyAction::None;
    bool push_now = false; // auto_push: start the push as soon as the row shows it
    bool operator==(const TallyDecision&) const = default;
};

// True for a type naming a bank statement ("bank statement", "passbook", …); false when empty.
[[nodiscard]] bool is_bank_statement_doc_type(const QString& document_type);

// The action a row gets for one status report: only a fresh "success" with a new name and a
// result, with Tally enabled; purchases and invoices before bank statements.
[[nodiscard]] TallyDecision decide_tally_action(const FileStatus& status, const QString& renamed_to,
                                                const std::optional<ProcessingResult>& result,
                                                const TallyConfig& config);

// The window's and the rows' door to the Tally connector. The default is the connector
// itself; tests replace it with set_tally_hooks.
class TallyHooks {
public:
    using CompanyCallback = std::function<void(const std::optional<QString>& company)>;

    virtual ~TallyHooks() = default;
    // Looks up the server's active company (through the shared cache, fresh for 60 s) on a
    // worker thread and hands the answer to `done` on the GUI thread, unless context has gone
    // by then: "" when the server does not answer, none when the look-up itself failed.
    virtual void fetch_active_company(const QString& host, int port, QObject* context,
                                      CompanyCallback done);
    // Whether rows can show and run push actions.
    [[nodiscard]] virtual bool row_actions_available() const { return true; }
};

[[nodiscard]] TallyHooks& tally_hooks();
void set_tally_hooks(std::shared_ptr<TallyHooks> hooks);

} // namespace scrivara
