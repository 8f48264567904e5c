/*
 * Turns bank statement lines into voucher types and counter-ledgers, and picks the ledger that
 * stands for the statement's bank. ResolveWorker owns copies or moved-in values of all its inputs,
 * builds one matcher on its own thread and passes each line through resolve_one, which stops at
 * the first source that answers. The two ledger guesses are separate free functions that yield an
 * empty string when they can't decide. Failures leave the worker as a signal, not as an exception.
 */
#include "gui/dialogs/bank_statement_resolution.h"

#include "utils/ledger_matcher.h"
#include "utils/voucher_type.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcResolve, "scrivara.gui.dialogs.bank_statement_push_dialog")

namespace scrivara {

namespace {

// Keeps a long statement from queueing one progress signal per line.
constexpr int progress_step = 100;

const QSet<QString>& bank_noise_tokens() {
    static const QSet<QString> words{
        QStringLiteral("co"),        QStringLiteral("of"),          QStringLiteral("op"),
        QStringLiteral("ltd"),       QStringLiteral("the"),         QStringLiteral("bank"),
        QStringLiteral("india"),     QStringLiteral("saving"),      QStringLiteral("account"),
        QStringLiteral("current"),   QStringLiteral("limited"),     QStringLiteral("savings"),
        QStringLiteral("operative"), QStringLiteral("cooperative"), QStringLiteral("a/c"),
        QStringLiteral("ltd."),      QStringLiteral("co-op")};
    return words;
}

// Pairs must be entered in both directions, because a lookup is not followed any further. Each
// list also holds its own key, which the token set absorbs.
const QHash<QString, QStringList>& bank_aliases() {
    static const QHash<QString, QStringList> aliases{
        {QStringLiteral("sbi"), {QStringLiteral("sbi"), QStringLiteral("state")}},
        {QStringLiteral("state"), {QStringLiteral("state"), QStringLiteral("sbi")}},
        {QStringLiteral("pnb"), {QStringLiteral("pnb"), QStringLiteral("punjab")}},
        {QStringLiteral("punjab"), {QStringLiteral("punjab"), QStringLiteral("pnb")}},
        {QStringLiteral("bob"), {QStringLiteral("bob"), QStringLiteral("baroda")}},
        {QStringLiteral("baroda"), {QStringLiteral("baroda"), QStringLiteral("bob")}},
    };
    return aliases;
}

// True for an empty string too; the caller splits with SkipEmptyParts, so none gets here.
bool all_digits(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

} // namespace

QString to_text(MatchSource source) {
    switch (source) {
    case MatchSource::Matched:
        return QStringLiteral("matched");
    case MatchSource::Memory:
        return QStringLiteral("memory");
    case MatchSource::Fallback:
        return QStringLiteral("fallback");
    case MatchSource::Manual:
        return QStringLiteral("manual");
    case MatchSource::Unmapped:
        return QStringLiteral("unmapped");
    case MatchSource::Cash:
        return QStringLiteral("cash");
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler can
    // warn when a new source is not handled.
    return {};
}

QString badge_text(MatchSource source, std::optional<int> score) {
    switch (source) {
    case MatchSource::Matched:
        return QStringLiteral("matched (%1)").arg(score.value_or(0));
    case MatchSource::Cash:
        return QStringLiteral("cash ledger");
    default:
        return to_text(source);
    }
}

QString badge_color(MatchSource source) {
    switch (source) {
    case MatchSource::Matched:
        return QStringLiteral("#2A9D8F");
    case MatchSource::Memory:
        return QStringLiteral("#1F77B4");
    case MatchSource::Fallback:
        return QStringLiteral("#E9C46A");
    case MatchSource::Manual:
        return QStringLiteral("#264653");
    case MatchSource::Unmapped:
        return QStringLiteral("#E76F51");
    case MatchSource::Cash:
        return QStringLiteral("#6A4C93");
    }
    return {};
}

// "State Bank of India 1234" loses "bank", "of", "india" and the number, keeps "state" and gains
// "sbi", so it ends as {state, sbi}. A name made up of noise words and numbers gives an empty set.
QSet<QString> _significant_bank_tokens(const QString& name) {
    QSet<QString> tokens;
    if (name.isEmpty())
        return tokens;
    static const QRegularExpression separators(QStringLiteral("[\\s/.,&\\-_]+"));
    for (const QString& piece : name.trimmed().toLower().split(separators, Qt::SkipEmptyParts)) {
        if (all_digits(piece) || bank_noise_tokens().contains(piece))
            continue;
        tokens.insert(piece);
        if (const auto it = bank_aliases().constFind(piece); it != bank_aliases().constEnd())
            for (const QString& alias : *it)
                tokens.insert(alias);
    }
    return tokens;
}

// The score is the percentage of the query's tokens that the ledger shares, rounded down: two of
// three give 66 and pass, one of three gives 33 and fails. Extra tokens in the ledger's name cost
// nothing.
QString guess_bank_ledger(const QString& bank_name, const QStringList& bank_ledger_names) {
    if (bank_name.isEmpty() || bank_ledger_names.isEmpty())
        return {};
    const QSet<QString> query = _significant_bank_tokens(bank_name);
    if (query.isEmpty())
        return {};
    int best = -1;
    int best_count = 0;
    QString best_name;
    for (const QString& ledger : bank_ledger_names) {
        const QSet<QString> tokens = _significant_bank_tokens(ledger);
        if (tokens.isEmpty())
            continue;
        // intersect() changes the set it is called on, hence the temporary copy.
        const qsizetype shared = QSet<QString>(tokens).intersect(query).size();
        if (shared == 0)
            continue;
        const int score = static_cast<int>(100 * shared / query.size());
        if (score > best) {
            // A new best restarts the count, so ties among lower scores don't matter.
            best = score;
            best_count = 1;
            best_name = ledger;
        } else if (score == best) {
            ++best_count;
        }
    }
    // The same name listed twice ties with itself and also gives no guess.
    if (best < 50 || best_count != 1)
        return {};
    return best_name;
}

// Looks for "cash" within the parent group, so "Cash-in-Hand" qualifies; the ledger's own name is
// not checked.
QString resolve_cash_ledger(const QString& configured, const LedgerSnapshot& snapshot) {
    if (!configured.isEmpty())
        return configured;
    // The snapshot comes in the cache's name order.
    for (const CachedLedger& ledger : snapshot.ledgers)
        if (ledger.parent_group &&
            ledger.parent_group->contains(QStringLiteral("cash"), Qt::CaseInsensitive))
            return ledger.name;
    return {};
}

// The voucher type is set before any return, so even an unmapped line carries one.
Resolution resolve_one(const ResolveInput& input, LedgerMatcher& matcher,
                       const QString& default_counterparty, const QString& cash_ledger,
                       const QHash<QString, QString>& memory) {
    Resolution out;
    const BankVoucherType type = classify_voucher_type(input.description, input.amount);
    out.voucher_type = to_text(type);
    // A Contra line never goes on to memory or matching: without a cash ledger it stays Unmapped.
    if (type == BankVoucherType::Contra) {
        if (!cash_ledger.isEmpty()) {
            out.counterparty_ledger = cash_ledger;
            out.source = MatchSource::Cash;
        }
        return out;
    }
    // With no token even the default counterparty is not applied.
    if (input.token.isEmpty())
        return out;
    // Keys of memory must be lower case to be found. An empty remembered ledger counts as no
    // entry, and the search goes on.
    if (const auto it = memory.constFind(input.token.toLower());
        it != memory.constEnd() && !it->isEmpty()) {
        out.counterparty_ledger = *it;
        out.source = MatchSource::Memory;
        return out;
    }
    if (const std::optional<LedgerMatch> match = matcher.match(input.token)) {
        out.counterparty_ledger = match->name;
        out.source = MatchSource::Matched;
        out.score = match->score;
        return out;
    }
    if (!default_counterparty.isEmpty()) {
        out.counterparty_ledger = default_counterparty;
        out.source = MatchSource::Fallback;
    }
    return out;
}

ResolveWorker::ResolveWorker(std::vector<ResolveInput> inputs, LedgerSnapshot snapshot,
                             QString default_counterparty, QString cash_ledger,
                             QHash<QString, QString> memory)
    : inputs_(std::move(inputs)), snapshot_(std::move(snapshot)),
      default_counterparty_(std::move(default_counterparty)), cash_ledger_(std::move(cash_ledger)),
      memory_(std::move(memory)) {
    // finished_with crosses threads, and a queued signal needs its argument type known to Qt's
    // meta-type system.
    qRegisterMetaType<QList<scrivara::Resolution>>();
}

ResolveWorker::~ResolveWorker() {
    // run() reads the members, and destroying a running QThread is fatal. There is no early stop,
    // so this can block until the whole batch is done.
    wait();
}

void ResolveWorker::run() {
    try {
        // Built inside the try, so a failure here is reported through failed as well.
        LedgerMatcher matcher(snapshot_);
        const int total = static_cast<int>(inputs_.size());
        QList<Resolution> results;
        results.reserve(total);
        for (int i = 0; i < total; ++i) {
            results.append(resolve_one(inputs_[static_cast<std::size_t>(i)], matcher,
                                       default_counterparty_, cash_ledger_, memory_));
            // For 250 lines this reports 0, 100 and 200, and the call after the loop reports 250.
            // An empty input gives just progress(0, 0) and an empty result.
            if (i % progress_step == 0)
                emit progress(i, total);
        }
        emit progress(total, total);
        emit finished_with(results);
    } catch (const std::exception& error) {
        qCWarning(lcResolve).noquote() << "Re-resolution failed:" << error.what();
        emit failed(QString::fromUtf8(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("Unexpected failure while matching ledgers"));
    }
}

} // namespace scrivara
