/*
 * Answers HTTP requests on a loopback address as an accounting server would, from books held in
 * memory and from scripted replies. serve() reads one request per connection, answer() parses its
 * XML, classifies it, picks a scripted or default reply and has builtin() build the body, and
 * record() logs the request before anything is sent back. Imports change the same ledgers, stock
 * items and vouchers that later exports list. state_mutex_ guards books and scripts, log_mutex_
 * the log, and stop_mutex_ the stop flag that also ends waits. A second class holds a port whose
 * connection queue is full, so that connecting to it hangs.
 */
#include "fake_tally_server.h"
#include "fake_http_server.h"

#include <QString>
#include <QXmlStreamReader>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scrivara::fakes {

// One element of a parsed request. Each node owns its children, so the raw pointers handed out by
// the lookups below are valid as long as the root lives.
struct TallyXmlNode {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
    std::vector<std::unique_ptr<TallyXmlNode>> children;

    // Looks at direct children and returns the first match in document order, or nullptr.
    [[nodiscard]] const TallyXmlNode* child(const std::string& wanted) const {
        for (const auto& node : children) {
            if (node->name == wanted) {
                return node.get();
            }
        }
        return nullptr;
    }
    // A missing child and an empty one both give an empty string, so callers test for empty and
    // need no null check.
    [[nodiscard]] std::string child_text(const std::string& wanted) const {
        const TallyXmlNode* node = child(wanted);
        return node != nullptr ? node->text : std::string();
    }
    [[nodiscard]] std::string attribute(const std::string& wanted) const {
        const auto it = attributes.find(wanted);
        return it != attributes.end() ? it->second : std::string();
    }
    // The first element of that name at any depth below, or this one.
    [[nodiscard]] const TallyXmlNode* find(const std::string& wanted) const {
        // The node itself is tested before its children, and each child's subtree is searched
        // before the next sibling, so the first match in document order wins.
        if (name == wanted) {
            return this;
        }
        for (const auto& node : children) {
            if (const TallyXmlNode* found = node->find(wanted)) {
                return found;
            }
        }
        return nullptr;
    }
    // Appends to out in document order and leaves what is already there. This node itself is not
    // tested, and the search goes on below a match, so nested elements of the same name are found
    // too.
    void find_all(const std::string& wanted, std::vector<const TallyXmlNode*>& out) const {
        for (const auto& node : children) {
            if (node->name == wanted) {
                out.push_back(node.get());
            }
            node->find_all(wanted, out);
        }
    }
};

namespace {

// Compared before each further read, so the buffer can pass it by one chunk: at exactly 65536
// bytes another 16384 may still be read, and the next round refuses if the head has not ended by
// then.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Compared with the announced Content-Length, so an oversized request is turned away before the
// rest of its body is read.
constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;

using http::header_value;
using http::lower;
using http::reason_for;
using http::send_all;

// The unsigned char parameter matters: toupper on a negative char, as in UTF-8 text, is undefined
// behaviour.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string trim(const std::string& text) {
    return http::trim(text);
}

// Builds the tree with a stack whose top is the element now open. The root is an artificial
// "#document" node, so the stack is not empty when the outermost element arrives. Returns nullptr
// for XML that is not well-formed, an empty body included; classify() and answer() both handle
// that.
std::unique_ptr<TallyXmlNode> parse_xml(const std::string& body) {
    QXmlStreamReader reader(QByteArray::fromStdString(body));
    auto root = std::make_unique<TallyXmlNode>();
    root->name = "#document";
    std::vector<TallyXmlNode*> stack{root.get()};
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            auto node = std::make_unique<TallyXmlNode>();
            // name() leaves out a namespace prefix, so lookups use the local element name.
            node->name = reader.name().toString().toStdString();
            for (const auto& attribute : reader.attributes()) {
                node->attributes[attribute.name().toString().toStdString()] =
                    attribute.value().toString().toStdString();
            }
            // Taken before the move. The node stays at its address when the children vector grows,
            // because the vector moves the owning pointers and not the nodes.
            TallyXmlNode* raw = node.get();
            stack.back()->children.push_back(std::move(node));
            stack.push_back(raw);
        } else if (reader.isEndElement()) {
            // Trimmed at the end tag and not earlier, since the text may arrive in several pieces
            // with child elements between them.
            stack.back()->text = trim(stack.back()->text);
            stack.pop_back();
        } else if (reader.isCharacters()) {
            stack.back()->text += reader.text().toString().toStdString();
        }
    }
    // An error discards the whole tree, even the elements that were read before it.
    if (reader.hasError()) {
        return nullptr;
    }
    return root;
}

// Works for element text and for quoted attribute values. Each input character is looked at once,
// so the ampersands it adds are not escaped again: A & B <C> becomes A &amp; B &lt;C&gt;.
std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Two decimals without grouping: 1500 gives "1500.00" and -12.5 gives "-12.50".
std::string money(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// A refusal in the body of an answer; the HTTP status is a separate matter and comes from the
// Reply. Takes plain text and escapes it here, so callers must not escape it first.
std::string error_envelope(const std::string& line_error) {
    return "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <STATUS>0</STATUS>\n </HEADER>\n"
           " <BODY>\n  <DATA>\n   <LINEERROR>" +
           escape(line_error) + "</LINEERROR>\n  </DATA>\n </BODY>\n</ENVELOPE>\n";
}

// Tally's answer to any request while no company is open: the header says STATUS 0 and the
// data is empty, without a LINEERROR.
const char* const kStatusZeroEnvelope =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA></DATA>"
    "</BODY></ENVELOPE>";

// inner is inserted as it is, so it must be finished XML with its values already escaped.
// import_reply() searches the result for the exact text <STATUS>1</STATUS>; if the spelling here
// changes, that search must change with it.
std::string data_envelope(const std::string& inner) {
    return "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <STATUS>1</STATUS>\n </HEADER>\n"
           " <BODY>\n  <DESC></DESC>\n  <DATA>\n" +
           inner + "  </DATA>\n </BODY>\n</ENVELOPE>\n";
}

std::string collection(const std::string& inner) {
    return data_envelope("   <COLLECTION>\n" + inner + "   </COLLECTION>\n");
}

// "01-04-2024" or "20240401" as YYYYMMDD; empty when neither.
std::string to_tally_date(const std::string& text) {
    // Trimmed first, because the length decides between the two formats.
    const std::string date = trim(text);
    if (date.size() == 8 && std::all_of(date.begin(), date.end(), ::isdigit)) {
        return date;
    }
    if (date.size() == 10 && date[2] == '-' && date[5] == '-') {
        // "01-04-2024" is put together from "2024", "04" and "01" to give "20240401".
        return date.substr(6, 4) + date.substr(3, 2) + date.substr(0, 2);
    }
    return {};
}

// The two dates of a register's period formula, between quotation marks.
std::pair<std::string, std::string> period_of(const TallyXmlNode& root) {
    // Several SYSTEM elements may be present, so the right one is chosen by its NAME attribute.
    // For a formula holding "01-04-2024" and later "31-03-2025" in quotation marks, the result is
    // 20240401 and 20250331.
    std::vector<const TallyXmlNode*> systems;
    root.find_all("SYSTEM", systems);
    for (const TallyXmlNode* system : systems) {
        if (system->attribute("NAME") != "PeriodFilter") {
            continue;
        }
        std::vector<std::string> quoted;
        const std::string& formula = system->text;
        std::size_t pos = 0;
        while ((pos = formula.find('"', pos)) != std::string::npos) {
            const auto end = formula.find('"', pos + 1);
            if (end == std::string::npos) {
                // An opening mark without a closing one ends the scan; the pairs found so far
                // still count.
                break;
            }
            quoted.push_back(formula.substr(pos + 1, end - pos - 1));
            // Continues behind the closing mark, which would otherwise be taken for the next
            // opening one.
            pos = end + 1;
        }
        if (quoted.size() >= 2) {
            return {to_tally_date(quoted[0]), to_tally_date(quoted[1])};
        }
    }
    // Two empty dates, which in_period() reads as no limit on either side.
    return {};
}

// Both ends are included and an empty bound is open. Comparing as text gives date order because
// the dates are YYYYMMDD: "20240331" < "20240401". A voucher with an empty date falls before any
// lower bound.
bool in_period(const std::string& date, const std::string& from, const std::string& to) {
    return (from.empty() || date >= from) && (to.empty() || date <= to);
}

// Writes the FF FE byte order mark and then each 16-bit unit with its low byte first: "A" becomes
// 41 00. Characters outside the basic plane are two units in a QString and so come out as four
// bytes.
std::string to_utf16(const std::string& utf8) {
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    std::string out = "\xFF\xFE";
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

// The one table behind kind_name() and kind_from_name(). The names are the keys of "replies" and
// "queues" in a script and the "kind" in the log, so renaming one affects existing scripts. A new
// Kind needs a row here as well as a branch in classify().
const std::vector<std::pair<FakeTallyServer::Kind, std::string>>& kind_names() {
    using Kind = FakeTallyServer::Kind;
    static const std::vector<std::pair<Kind, std::string>> names = {
        {Kind::ActiveCompany, "active-company"},
        {Kind::Ledgers, "ledgers"},
        {Kind::StockItems, "stock-items"},
        {Kind::VoucherRegister, "voucher-register"},
        {Kind::BankLedgers, "bank-ledgers"},
        {Kind::LedgerVouchers, "ledger-vouchers"},
        {Kind::LedgerDetails, "ledger-details"},
        {Kind::Import, "import"},
        {Kind::Other, "other"}};
    return names;
}

// Decides the kind from the request header alone. id is an output that stays untouched when there
// is no HEADER; the request and type words are compared without regard to case, the ids exactly.
FakeTallyServer::Kind classify(const TallyXmlNode* root, std::string& id) {
    using Kind = FakeTallyServer::Kind;
    if (root == nullptr) {
        return Kind::Other;
    }
    const TallyXmlNode* header = root->find("HEADER");
    if (header == nullptr) {
        return Kind::Other;
    }
    id = header->child_text("ID");
    const std::string request = upper(header->child_text("TALLYREQUEST"));
    const std::string type = upper(header->child_text("TYPE"));
    if (request == "IMPORT") {
        return Kind::Import;
    }
    if (request != "EXPORT") {
        return Kind::Other;
    }
    // Tested before the ids, because in an object request the ID is the name of the ledger wanted.
    // A ledger that happens to be called "BankLedgers" is still looked up as a ledger.
    if (type == "OBJECT" && upper(header->child_text("SUBTYPE")) == "LEDGER") {
        return Kind::LedgerDetails;
    }
    if (id == "Active Company Only") {
        return Kind::ActiveCompany;
    }
    if (id == "All Ledgers Cache" || id == "Ledger Collection") {
        return Kind::Ledgers;
    }
    if (id == "All Stock Items Cache") {
        return Kind::StockItems;
    }
    // builtin() takes the voucher type from the first word of these ids, so an id added here has
    // to begin with the type.
    if (id == "Payment Vouchers" || id == "Purchase Vouchers" || id == "Sales Vouchers" ||
        id == "Receipt Vouchers") {
        return Kind::VoucherRegister;
    }
    if (id == "BankLedgers") {
        return Kind::BankLedgers;
    }
    if (id == "Ledger Vouchers") {
        return Kind::LedgerVouchers;
    }
    return Kind::Other;
}

// Tries the NAME attribute, then a NAME child, then the NAME inside NAME.LIST, and uses the first
// that is not empty. The result is empty when none of them has a name.
std::string master_name(const TallyXmlNode& node) {
    std::string name = node.attribute("NAME");
    if (name.empty()) {
        name = node.child_text("NAME");
    }
    if (name.empty()) {
        if (const TallyXmlNode* list = node.child("NAME.LIST")) {
            name = list->child_text("NAME");
        }
    }
    return trim(name);
}

// Text that does not begin with a number, or whose number is out of range, counts as 0 instead of
// aborting the import.
double amount_of(const std::string& text) {
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return 0.0;
    }
}

} // namespace

// --- Reply ---------------------------------------------------------------------------------

FakeTallyServer::Reply FakeTallyServer::Reply::text(int status, std::string body) {
    // The text takes the place of the built-in answer. builtin() runs for the request all the
    // same, so an import can still change the books.
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

FakeTallyServer::Reply FakeTallyServer::Reply::silent() {
    // The connection stays open without an answer until the server stops. The request has been
    // logged and processed by then.
    Reply reply;
    reply.silence = true;
    return reply;
}

FakeTallyServer::Reply FakeTallyServer::Reply::dropped() {
    // Closes the connection without sending a response; as with silent(), this happens after the
    // request was processed.
    Reply reply;
    reply.drop = true;
    return reply;
}

FakeTallyServer::Reply FakeTallyServer::Reply::from_json(const Json& script) {
    Reply reply;
    reply.status = script.value("status", 200);
    // Without "body" the optional stays empty and the built-in answer is sent, with the other
    // settings applied to it. An empty string counts as a body and gives an empty response.
    if (script.contains("body")) {
        reply.body = script.at("body").get<std::string>();
    }
    reply.content_type = script.value("content_type", reply.content_type);
    reply.delay_ms = script.value("delay_ms", 0);
    reply.silence = script.value("silence", false);
    reply.drop = script.value("drop", false);
    reply.utf16 = script.value("utf16", false);
    // False leaves the books unchanged by an import while the answer still reports success.
    // Together with "drop" it tells apart a request lost before booking from one whose answer was
    // lost after it.
    reply.process = script.value("process", true);
    return reply;
}

std::string FakeTallyServer::kind_name(Kind kind) {
    for (const auto& [value, name] : kind_names()) {
        if (value == kind) {
            return name;
        }
    }
    return "other";
}

// nullopt for an unknown name, which load_script() turns into an exception.
std::optional<FakeTallyServer::Kind> FakeTallyServer::kind_from_name(const std::string& name) {
    for (const auto& [value, text] : kind_names()) {
        if (text == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::string FakeTallyServer::Request::header(const std::string& name) const {
    return header_value(headers, name);
}

// Tells a header sent twice from one sent once, which header() cannot show because it returns the
// first value.
int FakeTallyServer::Request::header_count(const std::string& name) const {
    const std::string wanted = lower(name);
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto& h) { return lower(h.first) == wanted; }));
}

// One entry of the log file. The body is given by its size and the headers are left out, which
// keeps the line short.
Json FakeTallyServer::Request::to_json() const {
    Json out = Json::object();
    out["method"] = method;
    out["path"] = path;
    out["kind"] = kind_name(kind);
    out["id"] = id;
    out["company"] = company;
    out["remote_ids"] = remote_ids;
    out["body_size"] = body.size();
    out["status"] = status;
    return out;
}

// --- life cycle ----------------------------------------------------------------------------

FakeTallyServer::FakeTallyServer() = default;

// The threads use the members of this object, so they must have ended before those are destroyed.
FakeTallyServer::~FakeTallyServer() {
    stop();
}

// Reserves the port without listening, so that start_refusing() can stop at this point. The
// members are set after everything that can throw, so a failed call leaves listen_fd_ as it was.
void FakeTallyServer::bind_socket(const std::string& address, std::uint16_t port) {
    in_addr ip{};
    if (::inet_pton(AF_INET, address.c_str(), &ip) != 1 || (ntohl(ip.s_addr) >> 24) != 127) {
        throw std::runtime_error("the fake Tally server binds loopback addresses only: " + address);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    // Lets a test take a port again at once while old connections to it are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = ip;
    bound.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        // Saved first, since close() may overwrite errno.
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port) + ": " +
                                 error);
    }
    // Reads the address back, because with port 0 the system has chosen the port.
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    listen_fd_ = fd;
    address_ = address;
    port_ = ntohs(bound.sin_port);
    const std::lock_guard lock(stop_mutex_);
    // Cleared here and not in stop(), so the flag stays set while the old threads wind down and
    // the server can be started again afterwards.
    stopping_ = false;
}

void FakeTallyServer::start(const std::string& address, std::uint16_t port) {
    bind_socket(address, port);
    listen_now();
}

// The port is taken but nobody listens, so clients get a refused connection and no other program
// can take the port over. listen_now() opens it later.
void FakeTallyServer::start_refusing(const std::string& address, std::uint16_t port) {
    bind_socket(address, port);
}

// Needs the socket from bind_socket(), so it is called after start_refusing() or by start().
void FakeTallyServer::listen_now() {
    if (::listen(listen_fd_, 64) != 0) {
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// May be called repeatedly, and also when the server was not started; it then returns at once.
void FakeTallyServer::stop() {
    {
        const std::lock_guard lock(stop_mutex_);
        if (stopping_ || listen_fd_ < 0) {
            return;
        }
        stopping_ = true;
    }
    // Wakes the connections sitting in wait_delay(), which would otherwise hold up the joins below
    // for as long as their delay, up to 24 hours for a silent reply.
    stop_changed_.notify_all();
    // Not joinable after start_refusing() alone. The loop must have ended before the descriptor is
    // closed, or it could accept on a number the system has given to something else, and before
    // shut_down_all(), which requires it.
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
    connections_.shut_down_all();
}

std::string FakeTallyServer::url() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

// --- books and script ----------------------------------------------------------------------

void FakeTallyServer::set_company(const std::string& name) {
    // An empty name means that no company is open; builtin() then refuses requests in the form set
    // by set_no_company_reply().
    const std::lock_guard lock(state_mutex_);
    company_ = name;
}

void FakeTallyServer::set_ledgers(std::vector<Ledger> ledgers) {
    const std::lock_guard lock(state_mutex_);
    ledgers_ = std::move(ledgers);
}

void FakeTallyServer::add_ledger(Ledger ledger) {
    const std::lock_guard lock(state_mutex_);
    ledgers_.push_back(std::move(ledger));
}

// A copy that includes the ledgers created by imports, so tests can check what was booked while
// the server runs.
std::vector<FakeTallyServer::Ledger> FakeTallyServer::ledgers() const {
    const std::lock_guard lock(state_mutex_);
    return ledgers_;
}

void FakeTallyServer::set_stock_items(std::vector<StockItem> items) {
    const std::lock_guard lock(state_mutex_);
    stock_items_ = std::move(items);
}

void FakeTallyServer::add_voucher(Voucher voucher) {
    const std::lock_guard lock(state_mutex_);
    vouchers_.push_back(std::move(voucher));
}

std::vector<FakeTallyServer::Voucher> FakeTallyServer::vouchers() const {
    const std::lock_guard lock(state_mutex_);
    return vouchers_;
}

// When set, an imported voucher is refused if one of its entries names a ledger that is not in the
// books.
void FakeTallyServer::set_strict_ledgers(bool strict) {
    const std::lock_guard lock(state_mutex_);
    strict_ledgers_ = strict;
}

void FakeTallyServer::set_no_company_reply(NoCompanyReply shape) {
    const std::lock_guard lock(state_mutex_);
    no_company_reply_ = shape;
}

// Used for every request of the kind while its queue is empty; a second call replaces the first.
void FakeTallyServer::set_reply(Kind kind, Reply reply) {
    const std::lock_guard lock(state_mutex_);
    fixed_[kind] = std::move(reply);
}

// Each queued reply serves one request, oldest first, and goes before the fixed one.
void FakeTallyServer::queue_reply(Kind kind, Reply reply) {
    const std::lock_guard lock(state_mutex_);
    queues_[kind].push_back(std::move(reply));
}

// Returns every kind to its built-in answer. The general delay and the UTF-16 setting are kept.
void FakeTallyServer::clear_replies() {
    const std::lock_guard lock(state_mutex_);
    fixed_.clear();
    queues_.clear();
}

// Added to the delay of each reply: a general 200 and a reply's own 300 make 500 ms.
void FakeTallyServer::set_delay_ms(int delay_ms) {
    const std::lock_guard lock(state_mutex_);
    delay_ms_ = delay_ms;
}

void FakeTallyServer::set_utf16(bool utf16) {
    const std::lock_guard lock(state_mutex_);
    utf16_ = utf16;
}

void FakeTallyServer::load_script(const Json& script) {
    // Company, ledgers and stock items are replaced if the script has them and kept if not.
    // Vouchers and queued replies are added to those already there. Each setter takes the lock for
    // itself, so requests served meanwhile can see a script that is half applied.
    if (script.contains("company")) {
        set_company(script.at("company").get<std::string>());
    }
    if (const auto it = script.find("ledgers"); it != script.end()) {
        std::vector<Ledger> ledgers;
        for (const auto& item : *it) {
            // The values are positional: name, parent, closing balance, GSTIN. A script that gives
            // just names gets ledgers under "Sundry Creditors".
            ledgers.push_back({item.value("name", ""), item.value("parent", "Sundry Creditors"),
                               item.value("closing_balance", ""), item.value("gstin", "")});
        }
        set_ledgers(std::move(ledgers));
    }
    if (const auto it = script.find("stock_items"); it != script.end()) {
        std::vector<StockItem> items;
        for (const auto& item : *it) {
            items.push_back({item.value("name", ""), item.value("parent", ""),
                             item.value("base_units", "Nos"), item.value("closing_balance", ""),
                             item.value("closing_value", "")});
        }
        set_stock_items(std::move(items));
    }
    if (const auto it = script.find("vouchers"); it != script.end()) {
        for (const auto& item : *it) {
            Voucher voucher;
            voucher.type = item.value("type", "Payment");
            voucher.date = item.value("date", "");
            voucher.number = item.value("number", "");
            voucher.party = item.value("party", "");
            voucher.narration = item.value("narration", "");
            voucher.reference = item.value("reference", "");
            voucher.remote_id = item.value("remote_id", "");
            if (const auto entries = item.find("entries"); entries != item.end()) {
                for (const auto& entry : *entries) {
                    voucher.entries.push_back(
                        {entry.value("ledger", ""), entry.value("amount", 0.0)});
                }
            }
            add_voucher(std::move(voucher));
        }
    }
    // These four settings go back to their defaults when the script does not name them, so a
    // second script undoes what an earlier one or a setter chose.
    set_strict_ledgers(script.value("strict_ledgers", false));
    set_no_company_reply(script.value("no_company_reply", std::string("line-error")) == "status-0"
                             ? NoCompanyReply::Status0
                             : NoCompanyReply::LineError);
    set_delay_ms(script.value("delay_ms", 0));
    set_utf16(script.value("utf16", false));
    for (const char* key : {"replies", "queues"}) {
        const auto it = script.find(key);
        if (it == script.end()) {
            continue;
        }
        for (const auto& item : it->items()) {
            const auto kind = kind_from_name(item.key());
            if (!kind) {
                // A misspelt kind stops the load instead of being passed over, since the reply
                // would otherwise never be used. What was loaded before it stays in effect.
                throw std::runtime_error("unknown request kind in script: " + item.key());
            }
            // A kind holds a single object under "replies" and an array of them under "queues".
            if (std::string(key) == "replies") {
                set_reply(*kind, Reply::from_json(item.value()));
            } else {
                for (const auto& reply : item.value()) {
                    queue_reply(*kind, Reply::from_json(reply));
                }
            }
        }
    }
}

void FakeTallyServer::set_log_file(const std::string& path) {
    const std::lock_guard lock(log_mutex_);
    // Appends, so several runs can share one log.
    log_file_.open(path, std::ios::app);
    if (!log_file_) {
        throw std::runtime_error("cannot open log file " + path);
    }
}

// --- log -----------------------------------------------------------------------------------

int FakeTallyServer::import_count(const std::string& remote_id) const {
    // Counts every time the id arrived in an import, whether it was booked, refused or answered
    // with silence. booked_count() counts the successful bookings: an id sent twice gives 2 here
    // and 1 there.
    const std::lock_guard lock(state_mutex_);
    const auto it = imports_.find(remote_id);
    return it != imports_.end() ? it->second : 0;
}

int FakeTallyServer::booked_count(const std::string& remote_id) const {
    const std::lock_guard lock(state_mutex_);
    const auto it = booked_.find(remote_id);
    return it != booked_.end() ? it->second : 0;
}

std::map<std::string, int> FakeTallyServer::import_counts() const {
    const std::lock_guard lock(state_mutex_);
    return imports_;
}

std::vector<FakeTallyServer::Request> FakeTallyServer::requests() const {
    const std::lock_guard lock(log_mutex_);
    return log_;
}

std::size_t FakeTallyServer::request_count(Kind kind) const {
    const std::lock_guard lock(log_mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const Request& r) { return r.kind == kind; }));
}

std::size_t FakeTallyServer::request_count() const {
    const std::lock_guard lock(log_mutex_);
    return log_.size();
}

// Returns true as soon as the log holds count requests of the kind, those logged before the call
// included, and false if the timeout passes first. clear_requests() starts the count again at
// zero.
bool FakeTallyServer::wait_for_requests(Kind kind, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(log_mutex_);
    return log_changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   log_.begin(), log_.end(), [&](const Request& r) { return r.kind == kind; })) >=
               count;
    });
}

void FakeTallyServer::clear_requests() {
    const std::lock_guard lock(log_mutex_);
    log_.clear();
}

void FakeTallyServer::record(const Request& request) {
    {
        const std::lock_guard lock(log_mutex_);
        log_.push_back(request);
        if (log_file_.is_open()) {
            // Flushed line by line, so another process can read the log while the server runs and
            // nothing is lost when it is killed.
            log_file_ << request.to_json().dump() << '\n' << std::flush;
        }
    }
    // Notified after the lock is released, so a woken waiter does not block on it straight away.
    log_changed_.notify_all();
}

bool FakeTallyServer::wait_delay(std::chrono::milliseconds delay) {
    std::unique_lock lock(stop_mutex_);
    // wait_for() returns the value of stopping_, hence the negation: true means the full delay has
    // passed, false that the server is stopping and the caller should give up.
    return !stop_changed_.wait_for(lock, delay, [&] { return stopping_; });
}

// --- answers -------------------------------------------------------------------------------

FakeTallyServer::Answer FakeTallyServer::answer(Request& request) {
    // Parsed before the lock is taken, so a large request does not hold up others. The fields
    // filled in from here on are what record() logs, so serve() must call this first.
    const std::unique_ptr<TallyXmlNode> root = parse_xml(request.body);
    request.kind = classify(root.get(), request.id);
    if (root != nullptr) {
        if (const TallyXmlNode* company = root->find("SVCURRENTCOMPANY")) {
            request.company = company->text;
        }
        std::vector<const TallyXmlNode*> vouchers;
        root->find_all("VOUCHER", vouchers);
        for (const TallyXmlNode* voucher : vouchers) {
            // The id may be a child element or an attribute. import_reply() looks in the same
            // order, which keeps the counts of received and booked ids comparable.
            std::string id = voucher->child_text("REMOTEID");
            if (id.empty()) {
                id = voucher->attribute("REMOTEID");
            }
            if (!id.empty()) {
                request.remote_ids.push_back(id);
            }
        }
    }

    Answer result;
    {
        // Held until the body is built, so choosing a reply, counting and booking are one step,
        // and two simultaneous imports of the same id cannot both be booked.
        const std::lock_guard lock(state_mutex_);
        auto& queue = queues_[request.kind];
        if (!queue.empty()) {
            result.reply = queue.front();
            queue.pop_front();
        } else if (const auto it = fixed_.find(request.kind); it != fixed_.end()) {
            result.reply = it->second;
        }
        // result.reply is a copy, so the general settings do not pile up in the stored fixed
        // reply.
        result.reply.delay_ms += delay_ms_;
        result.reply.utf16 = result.reply.utf16 || utf16_;
        // Counted before any answer is built, so attempts whose answer is dropped or replaced are
        // included.
        if (request.kind == Kind::Import) {
            for (const std::string& id : request.remote_ids) {
                ++imports_[id];
            }
        }
        const bool book = result.reply.process;
        if (root == nullptr) {
            result.body = error_envelope("Unknown Request, cannot be processed");
        } else {
            // Runs even if a scripted body will replace the result, because the changes to the
            // books happen in here.
            result.body = builtin(request, *root, book);
        }
    }
    if (result.reply.body) {
        result.body = *result.reply.body;
    }
    // Done last, so it covers scripted bodies as well as built-in ones, and the Content-Length
    // computed in serve() is that of the converted bytes.
    if (result.reply.utf16) {
        result.body = to_utf16(result.body);
        result.reply.content_type = "text/xml; charset=utf-16";
    }
    return result;
}

// Callers hold state_mutex_.
std::string FakeTallyServer::builtin(Request& request, const TallyXmlNode& root, bool book) {
    // The order of these checks decides which error a request gets. Unknown requests come first,
    // then the STATUS 0 form for a closed company, which covers the active-company request too.
    if (request.kind == Kind::Other) {
        return error_envelope("Unknown Request, cannot be processed");
    }
    if (company_.empty() && no_company_reply_ == NoCompanyReply::Status0) {
        return kStatusZeroEnvelope;
    }
    if (request.kind == Kind::ActiveCompany) {
        if (company_.empty()) {
            // With no company open this request gets an empty list, while the other kinds get an
            // error below.
            return collection("");
        }
        return collection("    <COMPANY NAME=\"" + escape(company_) + "\" RESERVEDNAME=\"\">\n" +
                          "     <NAME>" + escape(company_) + "</NAME>\n    </COMPANY>\n");
    }
    if (company_.empty()) {
        return error_envelope("No company is open in Tally");
    }
    // A request that names no company works on the open one. A name must match exactly, case
    // included.
    if (!request.company.empty() && request.company != company_) {
        return error_envelope("Could not set 'SVCurrentCompany' to '" + request.company + "'");
    }
    switch (request.kind) {
    case Kind::Ledgers: {
        std::string inner;
        for (const Ledger& ledger : ledgers_) {
            inner += "    <LEDGER NAME=\"" + escape(ledger.name) + "\" RESERVEDNAME=\"\">\n" +
                     "     <PARENT TYPE=\"String\">" + escape(ledger.parent) + "</PARENT>\n" +
                     "     <CLOSINGBALANCE TYPE=\"Amount\">" + escape(ledger.closing_balance) +
                     "</CLOSINGBALANCE>\n    </LEDGER>\n";
        }
        return collection(inner);
    }
    case Kind::StockItems: {
        std::string inner;
        for (const StockItem& item : stock_items_) {
            inner += "    <STOCKITEM NAME=\"" + escape(item.name) + "\" RESERVEDNAME=\"\">\n" +
                     "     <PARENT>" + escape(item.parent) + "</PARENT>\n" + "     <BASEUNITS>" +
                     escape(item.base_units) + "</BASEUNITS>\n" + "     <CLOSINGBALANCE>" +
                     escape(item.closing_balance) + "</CLOSINGBALANCE>\n" + "     <CLOSINGVALUE>" +
                     escape(item.closing_value) + "</CLOSINGVALUE>\n    </STOCKITEM>\n";
        }
        return collection(inner);
    }
    case Kind::BankLedgers: {
        std::string inner;
        for (const Ledger& ledger : ledgers_) {
            // Membership in one of these two groups makes a ledger a bank ledger; there is no
            // separate flag.
            if (ledger.parent != "Bank Accounts" && ledger.parent != "Bank OD A/c") {
                continue;
            }
            inner += "    <LEDGER NAME=\"" + escape(ledger.name) + "\" RESERVEDNAME=\"\">\n" +
                     "     <PARENT>" + escape(ledger.parent) + "</PARENT>\n" +
                     "     <OPENINGBALANCE>0.00</OPENINGBALANCE>\n" + "     <CLOSINGBALANCE>" +
                     escape(ledger.closing_balance) +
                     "</CLOSINGBALANCE>\n     <BANKDETAILS></BANKDETAILS>\n    </LEDGER>\n";
        }
        return collection(inner);
    }
    case Kind::VoucherRegister: {
        // "Payment Vouchers" has its first space at position 7, which leaves "Payment". It must
        // equal the voucher's type exactly.
        const std::string type = request.id.substr(0, request.id.find(' '));
        const auto [from, to] = period_of(root);
        std::string inner;
        for (const Voucher& voucher : vouchers_) {
            if (voucher.type != type || !in_period(voucher.date, from, to)) {
                continue;
            }
            // The register shows the amount of the party's own entry. If several entries name the
            // party, the last one counts; without one the amount is 0.00.
            double amount = 0;
            for (const Entry& entry : voucher.entries) {
                if (entry.ledger == voucher.party) {
                    amount = entry.amount;
                }
            }
            inner += "    <VOUCHER REMOTEID=\"" + escape(voucher.remote_id) + "\" VCHTYPE=\"" +
                     escape(voucher.type) + "\">\n" + "     <DATE>" + voucher.date + "</DATE>\n" +
                     "     <VOUCHERTYPENAME>" + escape(voucher.type) + "</VOUCHERTYPENAME>\n" +
                     "     <VOUCHERNUMBER>" + escape(voucher.number) + "</VOUCHERNUMBER>\n" +
                     "     <PARTYLEDGERNAME>" + escape(voucher.party) + "</PARTYLEDGERNAME>\n" +
                     "     <AMOUNT>" + money(amount) + "</AMOUNT>\n" + "     <NARRATION>" +
                     escape(voucher.narration) + "</NARRATION>\n" + "     <REFERENCE>" +
                     escape(voucher.reference) + "</REFERENCE>\n" + "    </VOUCHER>\n";
        }
        return collection(inner);
    }
    case Kind::LedgerVouchers: {
        // Here the ledger and the period come as plain variables, not as a quoted formula like in
        // the voucher register. Missing dates leave the period open.
        const TallyXmlNode* statics = root.find("STATICVARIABLES");
        const std::string ledger = statics != nullptr ? statics->child_text("LEDGERNAME") : "";
        const std::string from =
            statics != nullptr ? to_tally_date(statics->child_text("SVFROMDATE")) : "";
        const std::string to =
            statics != nullptr ? to_tally_date(statics->child_text("SVTODATE")) : "";
        std::string inner;
        for (const Voucher& voucher : vouchers_) {
            if (!in_period(voucher.date, from, to)) {
                continue;
            }
            // A voucher is listed if the ledger has an entry in it, and once at most: the first
            // such entry supplies the amount.
            const auto own = std::find_if(voucher.entries.begin(), voucher.entries.end(),
                                          [&](const Entry& e) { return e.ledger == ledger; });
            if (own == voucher.entries.end()) {
                continue;
            }
            // The first entry on a different ledger is shown as the account of the other side; it
            // is left blank if there is none.
            const auto other = std::find_if(voucher.entries.begin(), voucher.entries.end(),
                                            [&](const Entry& e) { return e.ledger != ledger; });
            // The opposite of to_tally_date(): "20240401" becomes "01-04-2024". A date of any
            // other length is passed on unchanged.
            const std::string date = voucher.date.size() == 8 ? voucher.date.substr(6, 2) + "-" +
                                                                    voucher.date.substr(4, 2) +
                                                                    "-" + voucher.date.substr(0, 4)
                                                              : voucher.date;
            // The sign selects the column: -500 gives a debit of 500.00 and an empty credit, 500
            // the reverse, and 0 leaves both empty. Every voucher adds the same six tags in the
            // same order, as siblings without an element around them, so a reader has to group
            // them by position.
            inner += " <DSPVCHDATE>" + date + "</DSPVCHDATE>\n <DSPVCHLEDACCOUNT>" +
                     escape(other != voucher.entries.end() ? other->ledger : std::string()) +
                     "</DSPVCHLEDACCOUNT>\n <DSPVCHTYPE>" + escape(voucher.type) +
                     "</DSPVCHTYPE>\n <DSPVCHDRAMT>" +
                     (own->amount < 0 ? money(-own->amount) : std::string()) +
                     "</DSPVCHDRAMT>\n <DSPVCHCRAMT>" +
                     (own->amount > 0 ? money(own->amount) : std::string()) + "</DSPVCHCRAMT>\n";
        }
        // Unlike the other answers, this one has no HEADER and so no STATUS to look at.
        return "<ENVELOPE>\n" + inner + "</ENVELOPE>\n";
    }
    case Kind::LedgerDetails: {
        const TallyXmlNode* header = root.find("HEADER");
        const std::string name = header != nullptr ? header->child_text("ID") : "";
        for (const Ledger& ledger : ledgers_) {
            // Compared without regard to case, as in import_reply(), so a ledger that would be
            // refused as a duplicate is also found here.
            if (lower(ledger.name) != lower(name)) {
                continue;
            }
            std::string inner = "   <TALLYMESSAGE>\n    <LEDGER NAME=\"" + escape(ledger.name) +
                                "\" RESERVEDNAME=\"\">\n     <PARENT>" + escape(ledger.parent) +
                                "</PARENT>\n     <CLOSINGBALANCE>" +
                                escape(ledger.closing_balance) + "</CLOSINGBALANCE>\n";
            // The tag is left out altogether when the ledger has no number.
            if (!ledger.gstin.empty()) {
                inner += "     <PARTYGSTIN>" + escape(ledger.gstin) + "</PARTYGSTIN>\n";
            }
            return data_envelope(inner + "    </LEDGER>\n   </TALLYMESSAGE>\n");
        }
        return error_envelope("Could not find Ledger '" + name + "'");
    }
    case Kind::Import:
        return import_reply(request, root, book);
    default:
        return error_envelope("Unknown Request, cannot be processed");
    }
}

// Callers hold state_mutex_.
std::string FakeTallyServer::import_reply(Request& request, const TallyXmlNode& root, bool book) {
    // Everything needed is in root; the cast keeps the compiler from warning about the unused
    // parameter.
    static_cast<void>(request);
    int created = 0;
    int altered = 0;
    int errors = 0;
    std::vector<std::string> line_errors;
    // Each refusal adds one to ERRORS and one LINEERROR, so the two agree in number. The import
    // goes on with the next element.
    const auto fail = [&](const std::string& text) {
        ++errors;
        line_errors.push_back(text);
    };
    const TallyXmlNode* data = root.find("DATA");
    std::vector<const TallyXmlNode*> messages;
    // Without a DATA element there is nothing to import, and the answer reports zero everywhere
    // with STATUS 1.
    if (data != nullptr) {
        data->find_all("TALLYMESSAGE", messages);
    }
    // Units are remembered for this import alone, while items start with the stock already in the
    // books.
    std::map<std::string, bool> units;
    std::map<std::string, bool> items;
    for (const StockItem& item : stock_items_) {
        items[item.name] = true;
    }
    // Searches the live list, so a ledger booked earlier in this import counts as existing for the
    // vouchers after it.
    const auto ledger_exists = [&](const std::string& name) {
        return std::any_of(ledgers_.begin(), ledgers_.end(),
                           [&](const Ledger& l) { return lower(l.name) == lower(name); });
    };
    for (const TallyXmlNode* message : messages) {
        for (const auto& node : message->children) {
            const std::string action = lower(node->attribute("ACTION"));
            if (node->name == "LEDGER") {
                const std::string name = master_name(*node);
                if (ledger_exists(name)) {
                    if (action == "alter") {
                        // Counted, but the stored ledger keeps its values.
                        ++altered;
                    } else {
                        fail("Ledger '" + name + "' already exists.");
                    }
                } else if (book) {
                    // Also reached for an "alter" of a name that is not in the books, which
                    // therefore creates the ledger.
                    ledgers_.push_back({name, trim(node->child_text("PARENT")), "",
                                        trim(node->child_text("PARTYGSTIN"))});
                    ++created;
                } else {
                    // Reported as created although nothing is stored, which is what a reply with
                    // process set to false asks for.
                    ++created;
                }
            } else if (node->name == "UNIT" || node->name == "STOCKITEM") {
                const std::string name = master_name(*node);
                auto& known = node->name == "UNIT" ? units : items;
                // A repeated unit is accepted and counted as created again; a repeated stock item
                // is an error. Item names are compared exactly, unlike those of ledgers.
                if (known.count(name) != 0 && node->name == "STOCKITEM") {
                    fail("Stock Item '" + name + "' already exists.");
                } else {
                    if (book && node->name == "STOCKITEM") {
                        stock_items_.push_back(
                            {name, "", trim(node->child_text("BASEUNITS")), "", ""});
                    }
                    // Set even when nothing is booked, so an item that appears twice in one import
                    // is refused the second time either way.
                    known[name] = true;
                    ++created;
                }
            } else if (node->name == "VOUCHER") {
                Voucher voucher;
                voucher.type = node->attribute("VCHTYPE");
                if (voucher.type.empty()) {
                    voucher.type = node->child_text("VOUCHERTYPENAME");
                }
                voucher.date = node->child_text("DATE");
                voucher.number = node->child_text("VOUCHERNUMBER");
                voucher.party = node->child_text("PARTYLEDGERNAME");
                voucher.narration = node->child_text("NARRATION");
                voucher.reference = node->child_text("REFERENCE");
                voucher.remote_id = node->child_text("REMOTEID");
                if (voucher.remote_id.empty()) {
                    voucher.remote_id = node->attribute("REMOTEID");
                }
                // Both spellings of the list are read. All entries of the first come before those
                // of the second, wherever they stand in the voucher, which matters to the lookups
                // that take the first match.
                for (const char* list : {"ALLLEDGERENTRIES.LIST", "LEDGERENTRIES.LIST"}) {
                    for (const auto& child : node->children) {
                        if (child->name == list) {
                            voucher.entries.push_back({trim(child->child_text("LEDGERNAME")),
                                                       amount_of(child->child_text("AMOUNT"))});
                        }
                    }
                }
                // A voucher without an id cannot be recognised as a repeat and is booked each time
                // it arrives.
                if (!voucher.remote_id.empty() && booked_[voucher.remote_id] > 0) {
                    fail("Voucher with REMOTEID '" + voucher.remote_id + "' already exists.");
                    continue;
                }
                if (strict_ledgers_) {
                    // The first unknown ledger is enough to refuse the whole voucher, and nothing
                    // of it is booked.
                    const auto missing =
                        std::find_if(voucher.entries.begin(), voucher.entries.end(),
                                     [&](const Entry& e) { return !ledger_exists(e.ledger); });
                    if (missing != voucher.entries.end()) {
                        fail("Ledger '" + missing->ledger + "' does not exist!");
                        continue;
                    }
                }
                ++created;
                if (book) {
                    if (!voucher.remote_id.empty()) {
                        // Must come before the move below, which empties the voucher's strings.
                        ++booked_[voucher.remote_id];
                    }
                    vouchers_.push_back(std::move(voucher));
                }
            }
        }
    }
    // LASTVCHID takes the next number once per import that created anything, however many elements
    // that was, and is 0 otherwise. An import that created ledgers alone uses up a number too.
    std::string inner = "   <IMPORTRESULT>\n    <CREATED>" + std::to_string(created) +
                        "</CREATED>\n    <ALTERED>" + std::to_string(altered) +
                        "</ALTERED>\n    <DELETED>0</DELETED>\n    <LASTVCHID>" +
                        std::to_string(created > 0 ? next_voucher_id_++ : 0) +
                        "</LASTVCHID>\n    <LASTMID>0</LASTMID>\n    <COMBINED>0</COMBINED>\n"
                        "    <IGNORED>0</IGNORED>\n    <ERRORS>" +
                        std::to_string(errors) +
                        "</ERRORS>\n    <CANCELLED>0</CANCELLED>\n    <EXCEPTIONS>0</EXCEPTIONS>\n"
                        "   </IMPORTRESULT>\n";
    for (const std::string& text : line_errors) {
        inner += "   <LINEERROR>" + escape(text) + "</LINEERROR>\n";
    }
    std::string envelope = data_envelope(inner);
    if (errors > 0) {
        // The text replaced is 18 characters long: 8 for the opening tag, 1 for the digit and 9
        // for the closing tag. One error is enough for STATUS 0, but the rest stays booked: two
        // vouchers of which one is a repeat give CREATED 1, ERRORS 1 and STATUS 0.
        envelope.replace(envelope.find("<STATUS>1</STATUS>"), 18, "<STATUS>0</STATUS>");
    }
    return envelope;
}

// --- connections ---------------------------------------------------------------------------

void FakeTallyServer::accept_loop() {
    // Runs on accept_thread_ and returns once stopping_ is set. The flag is read under its mutex
    // because stop() sets it from another thread.
    connections_.accept_loop(
        listen_fd_,
        [this] {
            const std::lock_guard lock(stop_mutex_);
            return stopping_;
        },
        [this](int fd) { serve(fd); });
}

void FakeTallyServer::serve(int fd) {
    // Holds what was received and not yet used. A read can end anywhere, so it may contain part of
    // the head or the head with the start of the body.
    std::string buffer;
    // Adds one chunk to the buffer and returns false when the peer has closed or the read failed.
    // An interrupted call is simply repeated.
    const auto fill = [&] {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    };
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBytes || !fill()) {
            // Returning from serve() without sending is how a connection is dropped here: the
            // thread that called it closes the descriptor. Requests given up before answer() do
            // not appear in the log.
            return;
        }
    }
    Request request;
    const std::string head = buffer.substr(0, head_end);
    // The four bytes are the blank line that ends the head. What remains is the beginning of the
    // body.
    buffer.erase(0, head_end + 4);
    // npos when there are no headers; substr() then takes the whole head as the request line.
    const auto line_end = head.find("\r\n");
    const auto request_line = http::parse_request_line(head.substr(0, line_end));
    if (!request_line) {
        return;
    }
    request.method = request_line->method;
    request.path = request_line->path;
    if (line_end != std::string::npos) {
        std::size_t start = line_end + 2;
        while (start < head.size()) {
            auto end = head.find("\r\n", start);
            if (end == std::string::npos) {
                // The last header has no line break of its own, since the head was cut off in
                // front of it.
                end = head.size();
            }
            http::add_header_line(head.substr(start, end - start), request.headers);
            start = end + 2;
        }
    }
    // A client that sends this header may hold back its body until it sees the interim response,
    // and the loop below would wait for that body.
    if (lower(request.header("Expect")) == "100-continue") {
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::uint64_t remaining = 0;
    try {
        const std::string length = request.header("Content-Length");
        // No header means no body. Text that is not a number, or one too large for the type,
        // throws and closes the connection. A negative number wraps round to a huge one and is
        // caught by the limit below.
        remaining = length.empty() ? 0 : std::stoull(length);
    } catch (const std::exception&) {
        return;
    }
    if (remaining > kMaxBodyBytes) {
        return;
    }
    while (buffer.size() < remaining) {
        if (!fill()) {
            return;
        }
    }
    // Bytes beyond the announced length are ignored, as the connection serves a single request.
    request.body = buffer.substr(0, static_cast<std::size_t>(remaining));

    Answer result = answer(request);
    const Reply& reply = result.reply;
    // 0 marks in the log that no response was sent.
    request.status = reply.drop || reply.silence ? 0 : reply.status;
    // Logged before the delay, so wait_for_requests() can return while the client is still waiting
    // for its answer.
    record(request);

    // Comes before the drop and silence checks, so a connection can also be dropped after a delay.
    if (reply.delay_ms > 0 && !wait_delay(std::chrono::milliseconds(reply.delay_ms))) {
        return;
    }
    if (reply.drop) {
        return;
    }
    if (reply.silence) {
        // Stands for no end at all; stop() cuts it short through wait_delay().
        wait_delay(std::chrono::hours(24));
        return;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    // Counted in bytes of the final body, after any conversion to UTF-16.
    out += "Content-Length: " + std::to_string(result.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += result.body;
    send_all(fd, out);
}

// --- StalledListener -------------------------------------------------------------------------

StalledListener::StalledListener(const std::string& address, std::uint16_t port) {
    // Opens a loopback port whose queue of pending connections is already full on return, so a
    // client's connect() neither succeeds nor is refused and runs into its own timeout. Throws if
    // the port cannot be had or the queue does not fill.
    in_addr ip{};
    if (::inet_pton(AF_INET, address.c_str(), &ip) != 1 || (ntohl(ip.s_addr) >> 24) != 127) {
        throw std::runtime_error("loopback addresses only: " + address);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = ip;
    bound.sin_port = htons(port);
    // The backlog of 0 asks for the shortest queue, so that a few connections fill it. errno is
    // read from whichever of the calls failed first.
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(listen_fd_, 0) != 0) {
        const std::string error = std::strerror(errno);
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
        }
        throw std::runtime_error("cannot listen on " + address + ": " + error);
    }
    // The port is needed for the connections below as well as for callers, and with port 0 it is
    // known only now.
    socklen_t length = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    // Connections that are never accepted fill the queue; the first one that does not open
    // at once shows it is full.
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so that connect() returns at once and poll() can put a limit on the wait.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Kept open until the destructor runs, because the queue has to stay full for as long as
        // the object lives.
        fillers_.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
        pollfd p{fd, POLLOUT, 0};
        // 0 means that 100 ms passed without the connection opening, so the queue is full. Any
        // other result leads to another try, up to 16 in all.
        if (::poll(&p, 1, 100) == 0) {
            return;
        }
    }
    throw std::runtime_error("the listening queue does not fill up");
}

StalledListener::~StalledListener() {
    // Includes the last connection, which is still waiting to be opened.
    for (const int fd : fillers_) {
        ::close(fd);
    }
    ::close(listen_fd_);
}

} // namespace scrivara::fakes
