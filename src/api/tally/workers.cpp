#include "api/tally/workers.h"

#include "api/tally/client.h"
#include "api/tally/discovery.h"
#include "api/tally/payloads.h"
#include "utils/url_display.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcTallyWorkers, "scrivara.api.tally.workers")

namespace scrivara::tally {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Exception texts are read as UTF-8, so a message built from a std::string with non-ASCII names
// survives the trip into a signal.
QString what_of(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

std::string s(const QString& text) {
    return text.toStdString();
}

// Keeps an absent value apart from an empty one: nullopt stays nullopt, while "" becomes an empty
// QString that is present.
std::optional<QString> optional_q(const std::optional<std::string>& text) {
    return text ? std::optional<QString>(q(*text)) : std::nullopt;
}

// The host as the preflight keeps it: trimmed, without trailing "/".
QString stripped_host(const QString& host) {
    // Trimming comes first, because a trailing space would hide the slash from endsWith. A host of
    // " / " is reduced to "/" and then to "", which the preflight treats as not configured.
    QString text = host.trimmed();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// An exception from a receiver called directly must not leave the thread either.
template <typename Body> void contained(const char* worker, Body&& body) noexcept {
    // This is the outer net around a whole run. An exception that left QThread::run would end the
    // process, so it is logged here and the thread finishes normally. No signal is sent from here;
    // failures the owner must hear about are caught inside the body.
    try {
        body();
    } catch (const std::exception& error) {
        qCCritical(lcTallyWorkers).noquote() << worker << "ended by a failure:" << what_of(error);
    } catch (...) {
        qCCritical(lcTallyWorkers).noquote() << worker << "ended by an unknown failure";
    }
}

// Queued signals copy their arguments into an event, which Qt can do only for types it knows at
// run time. The constructors of the workers that send these types call this, so registration is
// done before the thread can start. Registering a type again is harmless.
void register_types() {
    qRegisterMetaType<QList<VoucherRegisterRow>>();
    qRegisterMetaType<QList<BankLedgerRow>>();
    qRegisterMetaType<QList<BankLedgerLine>>();
    qRegisterMetaType<LedgerDetailMap>();
}

} // namespace

// --- shared -----------------------------------------------------------------------------------

HttpResponse tally_exchange(const std::string& url, const std::string& payload,
                            int timeout_seconds) {
    // Built once on first use and then shared by the worker threads; C++ makes the initialisation
    // of a local static thread-safe, and the const map is only read afterwards.
    static const HttpHeaders headers = {{"Content-Type", "text/xml"}};
    return _request_with_fallback(url, payload, headers, timeout_seconds);
}

QString reply_text(const HttpResponse& response) {
    return decode_reply(response.body, response.header("Content-Type"));
}

std::string worker_url(const QString& host, int port) {
    return tally_url(s(host), port);
}

// The handle has a use count of 0 but a non-null pointer, so a test such as if (!cache_) sees a
// cache. Copying or dropping it never deletes the cache.
std::shared_ptr<TallyCache> shared_tally_cache_handle() {
    // Aliasing an empty owner: the process-wide cache lives until the process ends.
    return std::shared_ptr<TallyCache>(std::shared_ptr<void>(), &shared_tally_cache());
}

std::vector<CachedLedger> _parse_ledger_collection(const QString& xml_text) {
    std::vector<CachedLedger> ledgers;
    for (LedgerListEntry& entry : read_ledger_collection(xml_text))
        ledgers.push_back({q(entry.name), optional_q(entry.parent_group), entry.closing_balance});
    return ledgers;
}

std::vector<CachedStockItem> _parse_stock_item_collection(const QString& xml_text) {
    std::vector<CachedStockItem> items;
    for (StockItemListEntry& entry : read_stock_item_collection(xml_text))
        items.push_back({q(entry.name), optional_q(entry.parent_group), optional_q(entry.units),
                         entry.closing_balance, entry.closing_value});
    return items;
}

QString fetch_active_company(const QString& host, int port, int timeout_seconds) {
    try {
        const std::string url = worker_url(host, port);
        qCDebug(lcTallyWorkers).noquote()
            << "Fetching active company from" << q(url_for_display(url)) + QStringLiteral("...");
        const HttpResponse response =
            tally_exchange(url, get_active_company_xml(), timeout_seconds);
        const QString text = reply_text(response);
        qCDebug(lcTallyWorkers).noquote() << "Company Fetch Response:" << text;
        if (response.status != 200)
            return {};
        const auto company = read_active_company(text);
        if (!company) {
            qCWarning(lcTallyWorkers) << "No COMPANY tag found in DATA section of Tally response.";
            return {};
        }
        return q(*company);
    } catch (const std::exception& error) {
        qCCritical(lcTallyWorkers).noquote() << "Failed to fetch active company:" << what_of(error);
        return {};
    }
}

QString fetch_active_company_cached(const QString& host, int port, TallyCache& cache,
                                   int ttl_seconds) {
    if (const auto stored = cache.get_active_company(host, port, ttl_seconds);
        stored && !stored->isEmpty())
        return *stored;
    const QString company = fetch_active_company(host, port);
    if (!company.isEmpty()) {
        try {
            cache.set_active_company(host, port, company);
        } catch (const std::exception&) {
            qCDebug(lcTallyWorkers) << "Could not write active company to cache";
        }
    }
    return company;
}

// --- preflight --------------------------------------------------------------------------------

TallyPreflightWorker::TallyPreflightWorker(const QString& host, int port,
                                           std::shared_ptr<TallyCache> tally_cache,
                                           double preflight_timeout, QObject* parent)
    : QThread(parent), host_(stripped_host(host)), port_(port), cache_(std::move(tally_cache)),
      timeout_seconds_(whole_seconds(preflight_timeout)) {}

// Cancelling first lets a running scan stop early, so that wait() is short. An exchange already
// under way is not cut off and has to return or time out before the wait ends.
TallyPreflightWorker::~TallyPreflightWorker() {
    cancel();
    wait();
}

void TallyPreflightWorker::cancel() {
    // The order matters: cancelled_ must be set before scan_stop_ ends the scan. The other way
    // round, the run could come back from the scan, still see cancelled_ as false and report that
    // Tally was not found.
    cancelled_ = true;
    scan_stop_ = true;
}

void TallyPreflightWorker::run() {
    contained("TallyPreflightWorker", [this] {
        try {
            // Whatever run_preflight throws becomes one failed signal, unless the run was
            // cancelled. That signal is sent from the handler, outside this try, so an exception
            // from its receiver goes on to contained.
            run_preflight();
        } catch (const std::exception& error) {
            qCCritical(lcTallyWorkers).noquote() << "Tally preflight failed:" << what_of(error);
            if (!cancelled_)
                emit failed(QStringLiteral("Tally preflight failed: ") + what_of(error));
        }
    });
}

QString TallyPreflightWorker::read_company(const QString& host, int port) const {
    try {
        return fetch_active_company(host, port, timeout_seconds_);
    } catch (const std::exception& error) {
        qCDebug(lcTallyWorkers).noquote().nospace()
            << "Preflight fetch failed for " << url_for_display(host) << ":" << port << ": "
            << what_of(error);
        return {};
    }
}

void TallyPreflightWorker::remember_company(const QString& host, int port,
                                            const QString& company) const {
    // Writing to the cache is a convenience: when it fails, the company is still reported as
    // ready, and the cost is that a later run may have to ask Tally again.
    if (!cache_)
        return;
    try {
        cache_->set_active_company(host, port, company);
    } catch (const std::exception& error) {
        qCDebug(lcTallyWorkers).noquote()
            << "Could not write active company to cache:" << what_of(error);
    }
}

void TallyPreflightWorker::run_preflight() {
    if (host_.isEmpty() || port_ == 0) {
        emit failed(QStringLiteral("Tally host or port not configured."));
        return;
    }

    std::optional<QString> cached;
    try {
        // Thrown inside the try on purpose, so that a missing cache takes the same path as one
        // that cannot be read and ends in the failed signal below.
        if (!cache_)
            throw Error("no cache was given");
        cached = cache_->get_active_company(host_, port_, company_ttl_seconds);
    } catch (const std::exception& error) {
        // The rows wait for ready or failed; a broken cache must not leave them waiting.
        qCWarning(lcTallyWorkers).noquote()
            << "Could not read the active company from the Tally cache:" << what_of(error);
        emit failed(QStringLiteral("Could not read the Tally cache: ") + what_of(error));
        return;
    }
    // A cached name ends the run without any network traffic or progress text. An empty cached
    // name counts as a miss, since an empty string stands for an unknown company throughout the
    // preflight.
    if (cached && !cached->isEmpty()) {
        emit ready(host_, port_, *cached);
        return;
    }

    emit progress(QStringLiteral("Checking Tally connection…"));
    QString company = read_company(host_, port_);
    if (!company.isEmpty()) {
        remember_company(host_, port_, company);
        emit ready(host_, port_, company);
        return;
    }
    // Checked before the scan, the slow part of the run, so that a cancelled preflight does not
    // start searching the network.
    if (cancelled_)
        return;

    _reset_proxy_state();
    emit progress(QStringLiteral("Tally unreachable — scanning network…"));
    DiscoveryOptions options;
    // The scan gets scan_stop_ and not cancelled_, because it sets the flag itself at its first
    // hit. With one shared flag a successful scan would look like a cancellation, and the test
    // after it would drop the address just found.
    options.cancel = &scan_stop_;
    options.local_address = scan_local_address_;
    const std::optional<DiscoveredAddress> found = discover_tally(options);
    // Must come before the test of found: a scan cut short by cancel() may return nothing, and
    // that must not be reported as Tally being unreachable.
    if (cancelled_)
        return;
    if (!found) {
        emit failed(QStringLiteral(
            "Could not reach Tally on the configured address or on the local network. Make sure "
            "Tally is running with HTTP server enabled, then try again."));
        return;
    }

    const QString bare = q(found->host);
    const int new_port = found->port;
    // The scan gives a host without a scheme. The prefix is added for requests, signals and the
    // cache key, while the messages show the bare host.
    const QString new_host = QStringLiteral("http://") + bare;
    emit progress(QStringLiteral("Found Tally at %1:%2 — verifying…").arg(bare).arg(new_port));
    // Finding an address is not enough. The run succeeds only if that server also names its open
    // company, so a Tally that is still loading ends in failed and the new address is not
    // announced.
    company = read_company(new_host, new_port);
    if (company.isEmpty()) {
        emit failed(QStringLiteral("Discovered Tally at %1:%2 but couldn't read the active "
                                   "company. Tally may still be loading.")
                        .arg(bare)
                        .arg(new_port));
        return;
    }
    // Sent before ready so that a receiver can take over the new address before it acts on the
    // company. The name is cached under the new address, so a later run finds it only when it is
    // started with that address.
    emit host_updated(new_host, new_port);
    remember_company(new_host, new_port, company);
    emit ready(new_host, new_port, company);
}

// --- registers and reports --------------------------------------------------------------------

VoucherFetchWorker::VoucherFetchWorker(const QString& host, int port, const QString& start_date,
                                       const QString& end_date, const QString& vch_type,
                                       const QString& company_name)
    : url_(worker_url(host, port)), start_date_(start_date), end_date_(end_date),
      vch_type_(vch_type), company_name_(company_name) {
    register_types();
}

VoucherFetchWorker::~VoucherFetchWorker() {
    // The run reads this object's members, so the thread must have ended before they are
    // destroyed. On a worker that was never started, wait() returns at once.
    wait();
}

void VoucherFetchWorker::run() {
    contained("VoucherFetchWorker", [&] {
        // Declared outside the try so that the success signal can be sent after it. An exception
        // from a directly called receiver is then left to contained and not reported as a failed
        // fetch.
        QList<VoucherRegisterRow> rows;
        try {
            const std::string start = s(start_date_);
            const std::string end = s(end_date_);
            const std::string company = s(company_name_);
            std::string payload;
            // The match is exact and Payment is the fallback: "Sales" selects the sales export,
            // while "Payment" and any text not named here select the payment export.
            if (vch_type_ == u"Purchase")
                payload = get_purchase_export_xml(start, end, company);
            else if (vch_type_ == u"Sales")
                payload = get_sales_export_xml(start, end, company);
            else if (vch_type_ == u"Receipt")
                payload = get_receipt_export_xml(start, end, company);
            else
                payload = get_payment_export_xml(start, end, company);
            const HttpResponse response = tally_exchange(url_, payload, timeout_seconds);
            const QString text = reply_text(response);
            qCDebug(lcTallyWorkers).noquote() << "Response:" << response.status << text;
            for (VoucherRegisterRow& row : read_voucher_register(text, s(vch_type_)))
                rows.append(std::move(row));
        } catch (const std::exception& error) {
            qCCritical(lcTallyWorkers).noquote().nospace()
                << "Failed to fetch " << vch_type_ << " vouchers: " << what_of(error);
            emit error_occurred(what_of(error));
            return;
        }
        // A register without vouchers is a success and arrives as an empty list. The handler above
        // returns, so a run never sends both signals.
        emit vouchers_ready(rows);
    });
}

BankLedgerFetchWorker::BankLedgerFetchWorker(const QString& host, int port,
                                             const QString& company_name)
    : url_(worker_url(host, port)), company_name_(company_name) {
    register_types();
}

BankLedgerFetchWorker::~BankLedgerFetchWorker() {
    wait();
}

void BankLedgerFetchWorker::run() {
    contained("BankLedgerFetchWorker", [&] {
        // Rows are collected in full before anything is sent, so a failure halfway through
        // discards them and the receiver gets the error alone.
        QList<BankLedgerRow> rows;
        try {
            const HttpResponse response =
                tally_exchange(url_, get_bank_ledgers_xml(s(company_name_)), timeout_seconds);
            for (BankLedgerRow& row : read_bank_ledgers(reply_text(response)))
                rows.append(std::move(row));
        } catch (const std::exception& error) {
            emit error_occurred(what_of(error));
            return;
        }
        emit ledgers_ready(rows);
    });
}

BankTransactionFetchWorker::BankTransactionFetchWorker(const QString& host, int port,
                                                       const QString& ledger_name,
                                                       const QString& start_date,
                                                       const QString& end_date,
                                                       const QString& company_name)
    : url_(worker_url(host, port)), ledger_name_(ledger_name), start_date_(start_date),
      end_date_(end_date), company_name_(company_name) {
    register_types();
}

BankTransactionFetchWorker::~BankTransactionFetchWorker() {
    wait();
}

void BankTransactionFetchWorker::run() {
    contained("BankTransactionFetchWorker", [&] {
        QList<BankLedgerLine> lines;
        try {
            // The payload is built inside the try, so a failure while building it is reported
            // through error_occurred like a failed exchange.
            const std::string payload = get_ledger_vouchers_xml(s(ledger_name_), s(start_date_),
                                                                s(end_date_), s(company_name_));
            const HttpResponse response = tally_exchange(url_, payload, timeout_seconds);
            for (BankLedgerLine& line : read_ledger_vouchers(reply_text(response)))
                lines.append(std::move(line));
        } catch (const std::exception& error) {
            qCCritical(lcTallyWorkers).noquote()
                << "Bank transaction fetch failed:" << what_of(error);
            emit error_occurred(what_of(error));
            return;
        }
        emit transactions_ready(lines);
    });
}

// --- list downloads ---------------------------------------------------------------------------

namespace {

// One list download: the export, its status, the parse, the replace. Returns the count
// written; throws with the text of the failure.
template <typename Parse, typename Replace>
int sync_list(const std::string& url, const std::string& payload, int timeout, Parse parse,
              Replace replace) {
    const HttpResponse response = tally_exchange(url, payload, timeout);
    // Tested before the parse to protect the stored list. An error reply with a blank body would
    // parse as an empty list, and replacing with that would wipe the company's entries.
    if (response.status != 200)
        throw Error("Tally returned HTTP " + std::to_string(response.status));
    // The replace runs only once the whole reply has been parsed, so a parse error leaves the
    // cache untouched. Its return value becomes the count in synced.
    return replace(parse(reply_text(response)));
}

} // namespace

LedgerCacheSyncWorker::LedgerCacheSyncWorker(const QString& host, int port,
                                             const QString& company_name,
                                             std::shared_ptr<TallyCache> cache, QObject* parent)
    : QThread(parent), url_(worker_url(host, port)), company_name_(company_name),
      cache_(std::move(cache)) {}

LedgerCacheSyncWorker::~LedgerCacheSyncWorker() {
    wait();
}

void LedgerCacheSyncWorker::run() {
    contained("LedgerCacheSyncWorker", [&] {
        int count = 0;
        try {
            // The request names no company, so the reply describes whichever one is open in Tally,
            // while the records are stored under company_name_. The owner must pass the name of
            // the open company, or the list lands under the wrong one. It must also pass a cache,
            // as cache_ is used without a null test.
            count =
                sync_list(url_, get_all_ledgers_xml(), timeout_seconds, _parse_ledger_collection,
                          [this](const std::vector<CachedLedger>& ledgers) {
                              return cache_->replace_ledgers(company_name_, ledgers);
                          });
        } catch (const std::exception& error) {
            qCCritical(lcTallyWorkers).noquote() << "Ledger cache sync failed:" << what_of(error);
            emit failed(what_of(error));
            return;
        }
        emit synced(count);
    });
}

StockItemCacheSyncWorker::StockItemCacheSyncWorker(const QString& host, int port,
                                                   const QString& company_name,
                                                   std::shared_ptr<TallyCache> cache,
                                                   QObject* parent)
    : QThread(parent), url_(worker_url(host, port)), company_name_(company_name),
      cache_(std::move(cache)) {}

StockItemCacheSyncWorker::~StockItemCacheSyncWorker() {
    wait();
}

void StockItemCacheSyncWorker::run() {
    contained("StockItemCacheSyncWorker", [&] {
        int count = 0;
        try {
            // Follows the ledger download step by step, with the same demands on the company name
            // and the cache; only the export, the parser and the replaced list differ.
            count = sync_list(url_, get_all_stock_items_xml(), timeout_seconds,
                              _parse_stock_item_collection,
                              [this](const std::vector<CachedStockItem>& items) {
                                  return cache_->replace_stock_items(company_name_, items);
                              });
        } catch (const std::exception& error) {
            qCCritical(lcTallyWorkers).noquote()
                << "Stock item cache sync failed:" << what_of(error);
            emit failed(what_of(error));
            return;
        }
        emit synced(count);
    });
}

// --- general readers --------------------------------------------------------------------------

TallyWorker::TallyWorker(const QString& host, int port, const QString& xml_payload)
    : url_(worker_url(host, port)), payload_(s(xml_payload)) {}

TallyWorker::~TallyWorker() {
    wait();
}

void TallyWorker::run() {
    contained("TallyWorker", [&] {
        QString cleaned;
        try {
            // Decoding comes before cleaning, so clean_xml works on text and not on raw bytes in
            // the reply's charset.
            cleaned = clean_xml(reply_text(tally_exchange(url_, payload_, timeout_seconds)));
        } catch (const std::exception& error) {
            emit error_occurred(what_of(error));
            return;
        }
        emit result_ready(cleaned);
    });
}

LedgerDetailWorker::LedgerDetailWorker(const QString& host, int port,
                                       const QList<LedgerDetailRequest>& ledgers_to_fetch)
    : url_(worker_url(host, port)), ledgers_(ledgers_to_fetch) {
    register_types();
}

LedgerDetailWorker::~LedgerDetailWorker() {
    // Asks the loop to stop before its next ledger, so the wait lasts for the request in progress
    // and not for the rest of the list.
    requestInterruption();
    wait();
}

void LedgerDetailWorker::run() {
    contained("LedgerDetailWorker", [&] {
        // The row number is not used for the request. It travels back with the details so that the
        // receiver can place them without searching by name.
        for (const auto& [row, name] : ledgers_) {
            if (isInterruptionRequested())
                break;
            // A new map for each ledger, so that a PARTYGSTIN from one ledger cannot show up under
            // the next.
            LedgerDetailMap details;
            try {
                const std::string ledger = s(name);
                const HttpResponse response =
                    tally_exchange(url_, get_ledger_details_xml(ledger), timeout_seconds);
                const LedgerDetails read = read_ledger_details(reply_text(response), ledger);
                details.insert(QStringLiteral("PARENT"), q(read.parent));
                details.insert(QStringLiteral("CLOSINGBALANCE"), q(read.closing_balance));
                // The key is left out when Tally sent no value, which lets a receiver tell absent
                // from empty with contains().
                if (read.party_gstin)
                    details.insert(QStringLiteral("PARTYGSTIN"), q(*read.party_gstin));
            } catch (const std::exception& error) {
                qCCritical(lcTallyWorkers).noquote().nospace()
                    << "Failed to fetch details for " << name << ": " << what_of(error);
                // Drops anything inserted before the failure, so the two "Error" entries stand
                // alone. The loop then goes on, and one bad ledger does not cost the others their
                // details.
                details.clear();
                details.insert(QStringLiteral("PARENT"), QStringLiteral("Error"));
                details.insert(QStringLiteral("CLOSINGBALANCE"), QStringLiteral("Error"));
            }
            // Outside the try, so a failed ledger is reported by the same signal as a successful
            // one. With three ledgers of which the second fails, three signals arrive and the
            // second carries "Error".
            emit detail_ready(row, details);
        }
        // Also sent after an interruption, so it means that the loop has ended and not that every
        // ledger was read.
        emit finished_all();
    });
}

} // namespace scrivara::tally
