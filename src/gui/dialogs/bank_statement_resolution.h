#pragma once

#include "api/tally/cache.h"
#include "utils/json_text.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <optional>
#include <vector>

// How the bank-statement push dialog settles each line's voucher type and counter-ledger, and
// which Tally ledger is the statement's bank ledger. Pure decisions, plus the worker that runs
// the per-line work off the GUI thread.
namespace scrivara {

class LedgerMatcher;

enum class MatchSource { Matched, Memory, Fallback, Manual, Unmapped, Cash };

// "matched", "memory", "fallback", "manual", "unmapped", "cash".
[[nodiscard]] QString to_text(MatchSource source);
// The Match column's badge: "matched (87)", "memory", …, "cash ledger".
[[nodiscard]] QString badge_text(MatchSource source, std::optional<int> score);
// The badge's text colour, "#RRGGBB".
[[nodiscard]] QString badge_color(MatchSource source);

// What resolving one line needs; made once per line on the GUI thread.
struct ResolveInput {
    QString description;
    Json amount;   // null when absent
    QString token; // the payee token of the description
};

struct Resolution {
    QString voucher_type;
    QString counterparty_ledger;
    MatchSource source = MatchSource::Unmapped;
    std::optional<int> score;
};

// The words of a bank or ledger name that can tell banks apart: noise words, numbers and
// empty pieces dropped, aliases widened ("sbi" brings "state", "pnb" brings "punjab").
[[nodiscard]] QSet<QString> _significant_bank_tokens(const QString& name);

// The one bank ledger sharing at least half of the statement bank's tokens, best score wins;
// "" for no guess, for a tie at the top, or below 50.
[[nodiscard]] QString guess_bank_ledger(const QString& bank_name,
                                        const QStringList& bank_ledger_names);

// The configured cash ledger when set (not looked up); else the first ledger of the snapshot
// in a cash group; else "".
[[nodiscard]] QString resolve_cash_ledger(const QString& configured,
                                          const LedgerSnapshot& snapshot);

// Cash ledger for Contra lines, then memory, fuzzy match, the default, unmapped.
[[nodiscard]] Resolution resolve_one(const ResolveInput& input, LedgerMatcher& matcher,
                                     const QString& default_counterparty,
                                     const QString& cash_ledger,
                                     const QHash<QString, QString>& memory);

// Resolves lines on its own thread from what it was given (nothing shared with the dialog).
// Emits progress(i, total) after the lines at multiples of 100, then progress(total, total)
// and finished_with (one result per line, in order); failed instead when matching throws.
// Unparented and deleted once finished, so its owner may go first.
class ResolveWorker final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ResolveWorker)

public:
    ResolveWorker(std::vector<ResolveInput> inputs, LedgerSnapshot snapshot,
                  QString default_counterparty, QString cash_ledger,
                  QHash<QString, QString> memory);
    ~ResolveWorker() override;

signals:
    void progress(int done, int total);
    void finished_with(const QList<scrivara::Resolution>& results);
    void failed(const QString& message);

protected:
    void run() override;

private:
    std::vector<ResolveInput> inputs_;
    LedgerSnapshot snapshot_;
    QString default_counterparty_;
    QString cash_ledger_;
    QHash<QString, QString> memory_;
};

} // namespace scrivara

Q_DECLARE_METATYPE(scrivara::Resolution)
