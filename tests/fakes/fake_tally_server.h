#pragma once

#include "fakes/fake_http_server.h"
#include "api/http_client.h"
#include "utils/json_text.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace scrivara::fakes {

struct TallyXmlNode; // a parsed request element

// Fake Tally server on any 127.x.y.z address, one thread per connection and one request per
// connection. It reads the XML requests Tally receives (exports by their HEADER ID, object
// requests, imports) and answers from its own books: the open company, ledgers, stock items
// and vouchers, to which imports add. A voucher whose REMOTEID was booked before is refused
// with a line error saying it already exists, as are masters that exist. Replies can be
// scripted per kind of request (status, body, delay, silence, dropped connection, UTF-16).
// Every member is thread-safe.
class FakeTallyServer final {
public:
    enum class Kind {
        ActiveCompany,
        Ledgers,
        StockItems,
        VoucherRegister,
        BankLedgers,
        LedgerVouchers,
        LedgerDetails,
        Import,
        Other,
    };
    // "active-company", "ledgers", "stock-items", "voucher-register", "bank-ledgers",
    // "ledger-vouchers", "ledger-details", "import", "other".
    [[nodiscard]] static std::string kind_name(Kind kind);
    [[nodiscard]] static std::optional<Kind> kind_from_name(const std::string& name);

    struct Reply {
        int status = 200;
        std::optional<std::string> body; // nullopt: the built-in answer
        std::string content_type = "text/xml; charset=utf-8";
        int delay_ms = 0;
        bool silence = false; // read the request, then never answer
        bool drop = false;    // close the connection without an answer
        bool utf16 = false;   // the body as UTF-16LE with a byte-order mark
        bool process = true;  // an import is still booked when the reply is replaced

        [[nodiscard]] static Reply text(int status, std::string body);
        [[nodiscard]] static Reply silent();
        [[nodiscard]] static Reply dropped();
        // {"status", "body", "content_type", "delay_ms", "silence", "drop", "utf16", "process"}
        [[nodiscard]] static Reply from_json(const Json& script);
    };

    struct Ledger {
        std::string name;
        std::string parent = "Sundry Creditors";
        std::string closing_balance; // as Tally writes it: "1,200.00 Dr"
        std::string gstin;
    };
    struct StockItem {
        std::string name;
        std::string parent;
        std::string base_units = "Nos";
        std::string closing_balance;
        std::string closing_value;
    };
    struct Entry {
        std::string ledger;
        double amount = 0; // Tally's sign: negative is a debit
    };
    struct Voucher {
        std::string type = "Payment";
        std::string date; // YYYYMMDD
        std::string number;
        std::string party;
        std::string narration;
        std::string reference;
        std::string remote_id;
        std::vector<Entry> entries;
    };

    struct Request {
        std::string method;
        std::string path;
        HttpHeaders headers;
        std::string body;
        Kind kind = Kind::Other;
        std::string id;                      // HEADER ID
        std::string company;                 // SVCURRENTCOMPANY, empty when not named
        std::vector<std::string> remote_ids; // of the vouchers an import carries
        int status = 0;                      // answered; 0 when silent or dropped

        [[nodiscard]] std::string header(const std::string& name) const;
        [[nodiscard]] int header_count(const std::string& name) const;
        [[nodiscard]] Json to_json() const;
    };

    FakeTallyServer();
    ~FakeTallyServer();
    FakeTallyServer(const FakeTallyServer&) = delete;
    FakeTallyServer& operator=(const FakeTallyServer&) = delete;

    // Listens on address (any 127.x.y.z; port 0: a free port). Throws std::runtime_error.
    void start(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    // Binds without listening, so connections are refused until listen_now().
    void start_refusing(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    void listen_now();
    // Closes every connection, silent ones included, and joins the threads.
    void stop();
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] std::string host() const { return "http://" + address_; }
    [[nodiscard]] std::string url() const; // "http://{address}:{port}"

    // Books. An empty company means no company is open.
    void set_company(const std::string& name);
    void set_ledgers(std::vector<Ledger> ledgers);
    void add_ledger(Ledger ledger);
    [[nodiscard]] std::vector<Ledger> ledgers() const;
    void set_stock_items(std::vector<StockItem> items);
    void add_voucher(Voucher voucher);
    [[nodiscard]] std::vector<Voucher> vouchers() const;
    // Vouchers naming a ledger that does not exist are refused.
    void set_strict_ledgers(bool strict);
    // How every request is answered while no company is open: a LINEERROR saying so (the
    // active-company read gets an empty list), or Tally's bare refusal, a header STATUS 0
    // over an empty DATA, with no LINEERROR.
    enum class NoCompanyReply { LineError, Status0 };
    void set_no_company_reply(NoCompanyReply shape);

    // Script.
    void set_reply(Kind kind, Reply reply);
    void queue_reply(Kind kind, Reply reply);
    void clear_replies();
    void set_delay_ms(int delay_ms); // before every answer
    void set_utf16(bool utf16);      // every answer
    // {"company", "ledgers": [{"name", "parent", "closing_balance", "gstin"}],
    //  "stock_items": [{"name", "parent", "base_units", "closing_balance", "closing_value"}],
    //  "vouchers": [{"type", "date", "number", "party", "narration", "reference", "remote_id",
    //                "entries": [{"ledger", "amount"}]}],
    //  "strict_ledgers", "no_company_reply": "line-error" | "status-0", "delay_ms", "utf16",
    //  "replies": {kind: reply}, "queues": {kind: [...]}}
    void load_script(const Json& script);
    void set_log_file(const std::string& path); // one JSON line per request

    // Log. An import counts for a REMOTEID when a request carrying it arrives, booked or not.
    [[nodiscard]] int import_count(const std::string& remote_id) const;
    [[nodiscard]] int booked_count(const std::string& remote_id) const;
    [[nodiscard]] std::map<std::string, int> import_counts() const;
    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::size_t request_count(Kind kind) const;
    [[nodiscard]] std::size_t request_count() const;
    bool wait_for_requests(Kind kind, std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

private:
    struct Answer {
        Reply reply;
        std::string body;
    };

    void bind_socket(const std::string& address, std::uint16_t port);
    void accept_loop();
    void serve(int fd);
    Answer answer(Request& request);
    std::string builtin(Request& request, const TallyXmlNode& root, bool book);
    std::string import_reply(Request& request, const TallyXmlNode& root, bool book);
    void record(const Request& request);
    bool wait_delay(std::chrono::milliseconds delay);

    mutable std::mutex state_mutex_;
    std::string company_ = "Test Company";
    std::vector<Ledger> ledgers_;
    std::vector<StockItem> stock_items_;
    std::vector<Voucher> vouchers_;
    bool strict_ledgers_ = false;
    NoCompanyReply no_company_reply_ = NoCompanyReply::LineError;
    std::map<Kind, Reply> fixed_;
    std::map<Kind, std::deque<Reply>> queues_;
    int delay_ms_ = 0;
    bool utf16_ = false;
    std::map<std::string, int> imports_;
    std::map<std::string, int> booked_;
    int next_voucher_id_ = 1;

    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_changed_;
    std::vector<Request> log_;
    std::ofstream log_file_;

    http::ConnectionThreads connections_;
    std::thread accept_thread_;
    int listen_fd_ = -1;
    std::string address_ = "127.0.0.1";
    std::uint16_t port_ = 0;

    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
};

// A listening socket whose backlog is full: a connection to it neither opens nor fails until
// the connecting side gives up, like a host that takes the packets and never answers.
class StalledListener final {
public:
    // Throws std::runtime_error.
    explicit StalledListener(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

} // namespace scrivara::fakes
