/*
 * Runs writes to a Tally server on worker threads and reports their outcome through signals. A
 * ledger create and an invoice push each send one import request and judge the reply; the ledger
 * create then reads the ledger list back into the cache. A bank push turns statement lines into
 * planned vouchers, registers their ids in the cache, then marks, sends and marks again one
 * voucher at a time, so the cache records how far it got. Failures of a single voucher are counted
 * and the loop goes on, while a cache failure ends the push.
 */
#include "api/tally/push_workers.h"

#include "api/tally/client.h"
#include "api/tally/payloads.h"
#include "api/tally/voucher_id.h"
#include "api/tally/workers.h"
#include "utils/url_display.h"
#include "utils/voucher_type.h"

#include <QLoggingCategory>

#include <exception>
#include <map>
#include <set>

Q_LOGGING_CATEGORY(lcTallyPush, "scrivara.api.tally.push_workers")

namespace scrivara::tally {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string s(const QString& text) {
    return text.toStdString();
}

QString what_of(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// An exception from a receiver called directly must not leave the thread either.
template <typename Body> void contained(const char* worker, Body&& body) noexcept {
    // The function is noexcept, so an exception that got past these handlers would end the process
    // through std::terminate. The second handler takes thrown values that do not derive from
    // std::exception.
    try {
        body();
    } catch (const std::exception& error) {
        qCCritical(lcTallyPush).noquote() << worker << "ended by a failure:" << what_of(error);
    } catch (...) {
        qCCritical(lcTallyPush).noquote() << worker << "ended by an unknown failure";
    }
}

// LedgerCreateWorker::create compares this with the start of an exception's text, so its exact
// wording, with the colon and the trailing space, decides which message the user sees.
constexpr std::string_view invalid_xml_prefix = "Invalid XML from Tally: ";

} // namespace

std::mutex& _push_lock_for(const std::string& url) {
    // Never destroyed: a push may still run while the process ends.
    static auto* registry_lock = new std::mutex;
    static auto* locks = new std::map<std::string, std::mutex>;
    // Guards only the lookup; the mutex handed back is not locked here. A std::map never moves its
    // nodes, so the reference stays valid while other threads add further addresses.
    const std::lock_guard guard(*registry_lock);
    return (*locks)[url];
}

// --- ledger create ----------------------------------------------------------------------------

LedgerCreateWorker::LedgerCreateWorker(const QString& host, int port, const QString& company_name,
                                       const QString& ledger_name, const QString& parent_group,
                                       std::shared_ptr<TallyCache> cache, double opening_balance,
                                       bool is_bill_wise, QObject* parent)
    : QThread(parent), url_(worker_url(host, port)), company_name_(company_name),
      ledger_name_(ledger_name.trimmed()), parent_group_(parent_group.trimmed()),
      cache_(std::move(cache)), opening_balance_(opening_balance), is_bill_wise_(is_bill_wise) {}

// The thread works on this object's members, so it must have ended before they are destroyed. The
// destroying thread blocks until then.
LedgerCreateWorker::~LedgerCreateWorker() {
    wait();
}

void LedgerCreateWorker::run() {
    contained("LedgerCreateWorker", [this] {
        try {
            create();
        } catch (const std::exception& error) {
            emit failed(QStringLiteral("Ledger create failed: ") + what_of(error));
        }
    });
}

void LedgerCreateWorker::create() {
    // Both texts were trimmed in the constructor, so a name made only of spaces is refused here
    // too, before any request goes out.
    if (ledger_name_.isEmpty() || parent_group_.isEmpty()) {
        emit failed(QStringLiteral("Ledger name and parent group are required."));
        return;
    }
    emit progress(QStringLiteral("Creating '%1' in Tally…").arg(ledger_name_));

    HttpResponse response;
    // Building and sending the request have this try to themselves, apart from reading the reply
    // below, so the user can tell a server that was not reached from an answer that could not be
    // understood.
    try {
        response =
            tally_exchange(url_,
                           get_create_ledger_xml(s(ledger_name_), s(parent_group_),
                                                 opening_balance_, is_bill_wise_, s(company_name_)),
                           timeout_seconds);
    } catch (const std::exception& error) {
        qCWarning(lcTallyPush).noquote() << "Ledger create request failed:" << what_of(error);
        emit failed(QStringLiteral("Could not reach Tally: ") + what_of(error));
        return;
    }

    ImportResult result;
    try {
        result = read_import_result(reply_text(response));
    } catch (const std::exception& error) {
        std::string detail = error.what();
        // rfind with position 0 looks only at the start of the text. A detail of "Invalid XML from
        // Tally: bad tag" is shown as "Tally returned invalid XML: bad tag", with the prefix cut
        // off so that it is not said twice.
        if (detail.rfind(invalid_xml_prefix, 0) == 0) {
            emit failed(QStringLiteral("Tally returned invalid XML: ") +
                        q(detail.substr(invalid_xml_prefix.size())));
        } else {
            // A count that is no whole number: the outcome is unknown, so not a success.
            emit failed(QStringLiteral("Tally returned an unreadable reply: ") + q(detail));
        }
        return;
    }

    const LedgerCreateVerdict verdict = judge_ledger_create(result);
    if (!verdict.success) {
        emit failed(q(verdict.message));
        return;
    }
    // A ledger that is already there may be judged a success. It then takes the same path as a new
    // one: the cache is refreshed and succeeded is emitted.
    if (verdict.already_exists)
        qCInfo(lcTallyPush).noquote().nospace()
            << "Ledger '" << ledger_name_ << "' already exists in Tally";
    emit progress(QStringLiteral("Refreshing ledger cache…"));
    // Comes before succeeded, so a receiver that reads the cache on that signal finds the new list
    // if the refresh worked.
    refresh_ledgers();
    emit succeeded(ledger_name_);
}

// A failure here ends in a warning only. The create has already been judged a success by now, and
// a list that cannot be read must not turn it into a failure.
void LedgerCreateWorker::refresh_ledgers() {
    try {
        const HttpResponse response =
            tally_exchange(url_, get_all_ledgers_xml(), refresh_timeout_seconds);
        const std::vector<CachedLedger> ledgers = _parse_ledger_collection(reply_text(response));
        // An empty answer says nothing about the company's ledgers: keep what is cached.
        if (!ledgers.empty())
            cache_->replace_ledgers(company_name_, ledgers);
    } catch (const std::exception& error) {
        qCWarning(lcTallyPush).noquote()
            << "Could not refresh ledger cache after create:" << what_of(error);
    }
}

// --- invoice push -----------------------------------------------------------------------------

VoucherPushWorker::VoucherPushWorker(const QString& host, int port, const QString& payload)
    : url_(worker_url(host, port)), payload_(s(payload)) {}

VoucherPushWorker::~VoucherPushWorker() {
    wait();
}

void VoucherPushWorker::run() {
    contained("VoucherPushWorker", [this] {
        // push() returns its failures as results instead of throwing them, so this one emit serves
        // both success and failure.
        const InvoicePushResult result = push();
        emit finished(result.success, q(result.message));
    });
}

InvoicePushResult VoucherPushWorker::push() {
    qCDebug(lcTallyPush).noquote()
        << "Pushing Unified XML to" << q(url_for_display(url_)) + QStringLiteral("...");
    HttpResponse response;
    try {
        response = tally_exchange(url_, payload_, timeout_seconds);
    } catch (const std::exception& error) {
        qCCritical(lcTallyPush).noquote() << "Tally push failed:" << what_of(error);
        return {false, error.what(), false};
    }
    // The body is read only for status 200. A status of 500, for example, gives "HTTP Error 500"
    // whatever the reply says.
    if (response.status != 200)
        return {false, "HTTP Error " + std::to_string(response.status), false};
    try {
        InvoicePushResult result = judge_invoice_push(read_import_result(reply_text(response)));
        if (result.already_pushed)
            qCInfo(lcTallyPush) << "Invoice already present in Tally; not booked again";
        return result;
    } catch (const std::exception& error) {
        // The cause goes to the log alone; the caller gets a fixed sentence.
        qCCritical(lcTallyPush).noquote() << "Tally import failed:" << what_of(error);
        return {false, "Tally import failed. Check Tally logs.", false};
    }
}

// --- bank statement push ----------------------------------------------------------------------

struct BankStatementPushWorker::PlannedVoucher {
    // Serves as the key in the cache, as the REMOTEID in the request and as the mark by which
    // repeated lines are found within one push.
    QString voucher_id;
    QString voucher_type;
    QString booking_date;
    Json amount;
    Json balance;
    QString description;
    QString counterparty_ledger;
    int line = 0; // 1-based position in the statement
};

namespace {

// A failure of the cache during the push: the loop cannot know what is booked any more.
class CacheFailure : public Error {
public:
    using Error::Error;
};

template <typename Operation> auto cache_step(Operation&& operation) {
    // Gives every std::exception of a cache operation one type, with its text kept, so run_locked
    // can tell a cache failure from others. Operations that return nothing work as well.
    try {
        return operation();
    } catch (const std::exception& error) {
        throw CacheFailure(error.what());
    }
}

// Only a missing value counts as absent. The number 0 and any text, even an empty one, count as
// present.
bool absent(const Json& value) {
    return value.is_null() || value.is_discarded();
}

} // namespace

BankStatementPushWorker::BankStatementPushWorker(BankStatementPush push, QObject* parent)
    : QThread(parent), push_(std::move(push)), url_(worker_url(push_.host, push_.port)) {
    // Lets finished_with_summary carry a PushSummary through a queued connection, from this
    // worker's thread to a receiver living in another.
    qRegisterMetaType<PushSummary>();
}

BankStatementPushWorker::~BankStatementPushWorker() {
    // Must come before wait(): the loop then ends after the voucher in progress, and the
    // destroying thread does not sit through the rest of the statement.
    stop();
    wait();
}

BankVoucherOutcome BankStatementPushWorker::_interpret_tally_response(const QString& reply) {
    return interpret_bank_voucher_reply(reply);
}

void BankStatementPushWorker::run() {
    contained("BankStatementPushWorker", [this] {
        if (push_.bank_ledger.trimmed().isEmpty()) {
            emit error_occurred(QStringLiteral("Bank ledger is required to push vouchers"));
            return;
        }
        if (!push_.cache) {
            emit error_occurred(QStringLiteral("No Tally cache was given for the push"));
            return;
        }
        // A push without lines ends normally with zero counts and never touches the lock, so it
        // succeeds even while another push runs on the address.
        if (push_.transactions.isEmpty()) {
            emit finished_with_summary(PushSummary{});
            return;
        }
        // try_to_lock returns at once when the mutex is held, so a second push is refused and not
        // queued behind the first.
        std::unique_lock lock(_push_lock_for(url_), std::try_to_lock);
        if (!lock.owns_lock()) {
            qCWarning(lcTallyPush).noquote()
                << "Push refused: another push runs on" << q(url_for_display(url_));
            emit error_occurred(QStringLiteral("Another push is in progress on this Tally "
                                               "instance. Try again once it finishes."));
            return;
        }
        // The lock goes with this scope, however the push ends.
        run_locked();
    });
}

// Keeps the statement's order. Each line is either planned or dropped, so the two counts add up to
// the input: 5 lines, one of them without a counter-ledger, give 4 planned and 1 dropped.
std::vector<BankStatementPushWorker::PlannedVoucher>
BankStatementPushWorker::plan(int& dropped) const {
    std::vector<PlannedVoucher> planned;
    dropped = 0;
    int line = 0;
    for (const PushPlanItem& item : push_.transactions) {
        ++line;
        const QString counterparty = item.counterparty_ledger.trimmed();
        const QString date = !item.date.isEmpty() ? item.date : item.booking_date;
        if (counterparty.isEmpty() || absent(item.amount) || date.isEmpty()) {
            ++dropped;
            // Names just the first reason that applies, in the order counter-ledger, date, amount.
            qCWarning(lcTallyPush).noquote().nospace()
                << "Statement line " << line << " not pushed: "
                << (counterparty.isEmpty() ? "no counter-ledger"
                    : date.isEmpty()       ? "no booking date"
                                           : "no amount")
                << " (date=" << date << " amount=" << q(to_json_text(item.amount))
                << " description=" << item.description << ")";
            continue;
        }
        PlannedVoucher voucher;
        // The counter-ledger and the voucher type take no part in the id, so a line given another
        // ledger after a failed push still goes by the same id. Lines of one file that agree in
        // date, amount, balance and description share an id.
        voucher.voucher_id =
            voucher_id_for_transaction({Json(s(push_.source_file_hash)), Json(s(date)), item.amount,
                                        item.balance, Json(s(item.description))});
        // A given type is passed on trimmed but unchecked; get_bank_voucher_xml refuses an unknown
        // one, which then fails that voucher alone.
        const QString type = item.voucher_type.trimmed();
        voucher.voucher_type =
            type.isEmpty() ? to_text(classify_voucher_type(item.description, item.amount)) : type;
        voucher.booking_date = date;
        voucher.amount = item.amount;
        voucher.balance = item.balance;
        voucher.description = item.description;
        voucher.counterparty_ledger = counterparty;
        voucher.line = line;
        planned.push_back(std::move(voucher));
    }
    return planned;
}

BankVoucherOutcome BankStatementPushWorker::send(const PlannedVoucher& voucher, int n,
                                                 int total) const {
    // Whatever std::exception building, sending or reading raises becomes an Error outcome, so one
    // bad amount or one timeout costs one voucher and the loop carries on.
    try {
        BankVoucherRequest request;
        request.voucher_id = s(voucher.voucher_id);
        request.voucher_type = s(voucher.voucher_type);
        request.booking_date = s(voucher.booking_date);
        request.amount = voucher.amount;
        request.bank_ledger = s(push_.bank_ledger);
        request.counterparty_ledger = s(voucher.counterparty_ledger);
        request.narration = s(voucher.description);
        // The envelope holds a single fragment, so the reply can be judged as the answer to this
        // one voucher.
        const std::string payload =
            get_voucher_envelope({get_bank_voucher_xml(request)}, s(push_.company_name));
        qCDebug(lcTallyPush).noquote().nospace()
            << "Pushing voucher " << n << "/" << total << " id=" << voucher.voucher_id
            << " type=" << voucher.voucher_type << " amount=" << q(to_json_text(voucher.amount))
            << " bank='" << push_.bank_ledger << "' counterparty='" << voucher.counterparty_ledger
            << "' date=" << voucher.booking_date;
        const HttpResponse response = tally_exchange(url_, payload, request_timeout_);
        const QString text = reply_text(response);
        BankVoucherOutcome outcome = _interpret_tally_response(text);
        // This match on the detail's wording only adds a log entry with up to 1000 characters of
        // the reply; the outcome stays as judged.
        if (outcome.outcome == VoucherOutcome::Error && outcome.detail &&
            outcome.detail->find("created 0 vouchers") != std::string::npos)
            qCWarning(lcTallyPush).noquote().nospace()
                << "Voucher " << voucher.voucher_id << " rejected with empty response. bank='"
                << push_.bank_ledger << "' counterparty='" << voucher.counterparty_ledger
                << "' voucher_type=" << voucher.voucher_type
                << " response_body=" << text.left(1000);
        return outcome;
    } catch (const std::exception& error) {
        qCWarning(lcTallyPush).noquote().nospace()
            << "Voucher " << voucher.voucher_id << " push raised: " << what_of(error);
        return {VoucherOutcome::Error, error.what()};
    }
}

// The caller must hold the address's push lock for the whole call.
void BankStatementPushWorker::run_locked() {
    int dropped = 0;
    const std::vector<PlannedVoucher> planned = plan(dropped);
    const int input = static_cast<int>(push_.transactions.size());
    if (planned.empty()) {
        qCInfo(lcTallyPush).noquote().nospace()
            << "Bank push to " << q(url_for_display(url_)) << ": no usable line among " << input
            << " (dropped=" << dropped << ")";
        // With nothing planned, all input lines are reported as skipped: 3 unusable lines give 0
        // completed, 0 failed, 3 skipped. The stop flag stays unset because the loop never ran.
        emit finished_with_summary(PushSummary{0, 0, input, std::nullopt});
        return;
    }

    PushSummary summary;
    const int total = static_cast<int>(planned.size());
    try {
        std::vector<QString> ids;
        ids.reserve(planned.size());
        for (const PlannedVoucher& voucher : planned)
            ids.push_back(voucher.voucher_id);
        // Every id is registered before the first request, so a push that ends early leaves the
        // vouchers it did not reach known to the cache.
        cache_step([&] {
            return push_.cache->register_pending_vouchers(
                push_.company_name, PushedVoucherKind::BankStatement, push_.source_file_hash, ids);
        });
        // The states as registered, read in one go (a read per voucher costs as much as its
        // exchange with Tally). With this address's lock held only this loop moves them; a push
        // of the same lines to the same server written another way is refused by REMOTEID.
        std::map<QString, VoucherPushState> registered;
        for (const CachedVoucherStatus& status :
             cache_step([&] { return push_.cache->vouchers_for_source(push_.source_file_hash); }))
            registered.emplace(status.voucher_id, status.status);

        // One connection with its statements prepared serves every mark of this push.
        const std::unique_ptr<TallyPushMarks> marks =
            cache_step([&] { return push_.cache->push_marks(); });

        // Lines that share an id are one voucher: the first is pushed, the others skipped.
        std::map<QString, int> first_line;
        for (int n = 1; n <= total; ++n) {
            // Checked between vouchers only, so a stop never leaves one sent but unmarked.
            // Vouchers not reached are in none of the counts: a stop after 4 of 10 gives counts
            // that add up to 4.
            if (stop_requested_)
                break;
            const PlannedVoucher& voucher = planned[static_cast<std::size_t>(n - 1)];
            const auto [seen, fresh] = first_line.try_emplace(voucher.voucher_id, voucher.line);
            if (!fresh) {
                qCInfo(lcTallyPush).noquote().nospace()
                    << "Statement line " << voucher.line << " skipped: same date, amount, "
                    << "balance and description as line " << seen->second << " (id "
                    << voucher.voucher_id << ", date=" << voucher.booking_date
                    << " amount=" << q(to_json_text(voucher.amount))
                    << " description=" << voucher.description << ")";
                ++summary.skipped;
                emit progress(n, total);
                continue;
            }
            std::optional<VoucherPushState> state;
            // An id missing from this source's list is looked up by itself before it is taken to
            // have no state.
            if (const auto it = registered.find(voucher.voucher_id); it != registered.end()) {
                state = it->second;
            } else if (const auto status = cache_step(
                           [&] { return push_.cache->voucher_status(voucher.voucher_id); })) {
                state = status->status;
            }
            // Only this state prevents sending. A voucher that failed or was left in flight
            // earlier, or has no state at all, is sent again.
            if (state == VoucherPushState::Completed) {
                qCDebug(lcTallyPush).noquote()
                    << "Voucher" << voucher.voucher_id << "already pushed; skipped";
                ++summary.skipped;
                emit progress(n, total);
                continue;
            }
            // Written before the request, so if the process ends during the exchange the cache
            // shows that this voucher may have reached Tally.
            cache_step([&] { marks->mark_in_flight(voucher.voucher_id); });

            const BankVoucherOutcome outcome = send(voucher, n, total);
            if (outcome.outcome == VoucherOutcome::Error) {
                // A missing or empty detail becomes "unknown", so the cache and the signal carry
                // the same non-empty reason.
                QString detail = q(outcome.detail.value_or(std::string()));
                if (detail.isEmpty())
                    detail = QStringLiteral("unknown");
                cache_step([&] { marks->mark_failed(voucher.voucher_id, detail); });
                ++summary.failed;
                emit voucher_failed(voucher.voucher_id, detail);
            } else {
                // Any outcome other than Error counts as completed. The mark comes before the
                // count and the signal, so both speak only of vouchers the cache has recorded.
                cache_step([&] { marks->mark_completed(voucher.voucher_id); });
                ++summary.completed;
                emit voucher_completed(voucher.voucher_id);
            }
            emit progress(n, total);
        }
    } catch (const CacheFailure& error) {
        // Tally refuses a voucher id it holds, so the next push can safely send again what
        // this one could not record.
        qCCritical(lcTallyPush).noquote().nospace()
            << "Bank push to " << q(url_for_display(url_))
            << " ended: the Tally cache failed after " << summary.completed << " completed, "
            << summary.failed << " failed, " << summary.skipped << " skipped: " << what_of(error);
        // The error text is filled in last, so a percent sign followed by a digit inside it is not
        // taken for a placeholder. The return below keeps the summary signal from following this
        // one.
        emit error_occurred(
            QStringLiteral("Could not record the push in the Tally cache (%1 voucher(s) pushed "
                           "so far): %2")
                .arg(summary.completed)
                .arg(what_of(error)));
        return;
    }
    // Tells that a stop was asked for, not that vouchers were left over: a request made during the
    // last voucher sets it as well.
    summary.stopped = stop_requested_.load();
    qCInfo(lcTallyPush).noquote().nospace()
        << "Bank push to " << q(url_for_display(url_))
        << " finished: completed=" << summary.completed << " failed=" << summary.failed
        << " skipped=" << summary.skipped
        << " (already pushed or repeated lines) stopped=" << (*summary.stopped ? "true" : "false")
        << " dropped=" << dropped << " of " << input << " lines";
    emit finished_with_summary(summary);
}

} // namespace scrivara::tally
