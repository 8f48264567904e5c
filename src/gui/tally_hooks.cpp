/*
 * Decides which push action a processed file earns and gives the GUI its way to the Tally
 * connector. from_config turns the settings into a TallyConfig, which decide_tally_action reads
 * together with a file's status and result. The company look-up goes through one replaceable
 * TallyHooks object held by current_hooks, so a replacement serves the calls made after it is set.
 */
#include "gui/tally_hooks.h"

#include "api/tally/cache.h"
#include "api/tally/workers.h"
#include "gui/background_call.h"

#include <QLoggingCategory>

#include <array>

namespace scrivara {

// Messages go under the main window's category name, so a logging rule for that name governs these
// too.
Q_LOGGING_CATEGORY(lcTallyHooks, "scrivara.gui.main_window")

TallyConfig TallyConfig::from_config(const AppConfig& config) {
    TallyConfig out;
    const AppConfig* tally = nullptr;
    // A look-up that throws counts as an absent section: the caller gets the defaults, with Tally
    // disabled.
    try {
        tally = config_find(config, {"tally"});
    } catch (...) {
    }
    if (!tally || !tally->is_table())
        return out;
    // Values of another type are read, or warned about, as config_bool and the others do.
    const auto text = [&](const char* key, QString& into) {
        // The field's present value goes in as the fallback, so each default is stated once, in
        // the struct.
        into = QString::fromStdString(config_string(config, {"tally", key}, into.toStdString()));
    };
    const auto flag = [&](const char* key, bool& into) {
        into = config_bool(config, {"tally", key}, into);
    };
    flag("enabled", out.enabled);
    flag("auto_push", out.auto_push);
    text("host", out.host);
    text("default_counterparty_ledger", out.default_counterparty_ledger);
    text("default_cash_ledger", out.default_cash_ledger);
    out.port = static_cast<int>(config_int(config, {"tally", "port"}, out.port));
    const auto& table = tally->as_table();
    if (const auto it = table.find("bank_ledgers"); it != table.end() && it->second.is_table()) {
        for (const auto& [bank, ledger] : it->second.as_table()) {
            // An entry that is not a string is skipped alone; the other banks still load.
            if (ledger.is_string())
                out.bank_ledgers.insert(QString::fromStdString(bank),
                                        QString::fromStdString(ledger.as_string().str));
        }
    }
    return out;
}

bool is_bank_statement_doc_type(const QString& document_type) {
    const QString type = document_type.trimmed().toLower();
    if (type.isEmpty())
        return false;
    // Matched as substrings of the trimmed, lower-cased type, so "Monthly Bank Statement" counts.
    // Entries must be lower-case to match.
    static const std::array<QString, 6> needles{QStringLiteral("bank statement"),
                                                QStringLiteral("account statement"),
                                                QStringLiteral("bank account statement"),
                                                QStringLiteral("bank passbook"),
                                                QStringLiteral("passbook"),
                                                QStringLiteral("transaction history")};
    for (const QString& needle : needles) {
        if (type.contains(needle))
            return true;
    }
    return false;
}

TallyDecision decide_tally_action(const FileStatus& status, const QString& renamed_to,
                                  const std::optional<ProcessingResult>& result,
                                  const TallyConfig& config) {
    // The test for a missing result has to come before the read of from_cache.
    if (status != file_status::success || renamed_to.isEmpty() || !result || result->from_cache ||
        !config.enabled)
        return {};
    const QString type =
        QString::fromStdString(result->document_type.value_or(std::string())).toLower();
    // A type such as "Purchase Passbook" fits both tests and becomes an invoice. A missing
    // document type is an empty string here and gets no action.
    if (type.contains(QStringLiteral("purchase")) || type.contains(QStringLiteral("invoice")))
        return {TallyAction::Invoice, config.auto_push};
    if (is_bank_statement_doc_type(type))
        return {TallyAction::BankStatement, config.auto_push};
    return {};
}

void TallyHooks::fetch_active_company(const QString& host, int port, QObject* context,
                                      CompanyCallback done) {
    using Answer = std::optional<QString>;
    // host and port are captured by copy, because the caller's references may be gone when the
    // worker runs.
    run_in_background<Answer>(
        context,
        [host, port]() -> Answer {
            try {
                return tally::fetch_active_company_cached(host, port, shared_tally_cache());
            } catch (const std::exception& e) {
                qCWarning(lcTallyHooks).noquote()
                    << QStringLiteral("Could not pre-fetch Tally active company: %1")
                           .arg(QString::fromUtf8(e.what()));
            } catch (...) {
                qCWarning(lcTallyHooks).noquote()
                    << QStringLiteral("Could not pre-fetch Tally active company: unknown error");
            }
            return std::nullopt;
        },
        [done = std::move(done)](Answer company) {
            if (done)
                done(company);
        });
}

namespace {
// Returns the pointer by reference so that set_tally_hooks can replace it in place.
std::shared_ptr<TallyHooks>& current_hooks() {
    static std::shared_ptr<TallyHooks> hooks = std::make_shared<TallyHooks>();
    return hooks;
}
} // namespace

// The reference is good only until the object is replaced, so use it at once rather than keep it.
TallyHooks& tally_hooks() {
    return *current_hooks();
}

void set_tally_hooks(std::shared_ptr<TallyHooks> hooks) {
    // Null brings back the default connector, so the pointer is never empty.
    current_hooks() = hooks ? std::move(hooks) : std::make_shared<TallyHooks>();
}

} // namespace scrivara
