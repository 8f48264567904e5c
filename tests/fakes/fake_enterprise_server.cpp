/*
 * Answers HTTP requests on a loopback port with scripted replies and keeps a log of what arrived.
 * One thread accepts connections and hands each to serve(), which reads a single request, picks
 * its route, takes a reply from that route's script, records the request and only then answers,
 * delays, holds or drops it. The scripts, the request log and the stop flag each have their own
 * mutex, so replies can be changed and requests awaited while connections are being served. port()
 * and url() give the real port only after start(); stop() wakes delayed replies and joins the
 * threads.
 */
#include "fake_enterprise_server.h"
#include "fake_http_server.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scrivara::fakes {

namespace {

// Checked before each read of the head, so the buffer can pass this limit by one read (up to 16384
// bytes) before the connection is given up.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Limits only what is stored for multipart parsing. Bytes beyond it are still read and counted in
// body_size.
constexpr std::size_t kMaxBodyBytes = 256u * 1024 * 1024;

using http::header_value;
using http::lower;
using http::reason_for;
using http::send_all;
using http::trim;

// A parameter of a header value such as `form-data; name="file"; filename="a b.pdf"`.
std::optional<std::string> header_param(const std::string& value, const std::string& param) {
    std::size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string::npos) {
        ++pos;
        while (pos < value.size() && value[pos] == ' ') {
            ++pos;
        }
        const auto eq = value.find('=', pos);
        if (eq == std::string::npos) {
            return std::nullopt;
        }
        if (lower(trim(value.substr(pos, eq - pos))) != param) {
            continue;
        }
        std::size_t at = eq + 1;
        if (at < value.size() && value[at] == '"') {
            std::string out;
            for (++at; at < value.size() && value[at] != '"'; ++at) {
                // A backslash makes the next character literal, so \" does not end the quoted
                // value.
                if (value[at] == '\\' && at + 1 < value.size()) {
                    ++at;
                }
                out += value[at];
            }
            return out;
        }
        // Without a further ';' the count becomes a huge number, which substr cuts to the end of
        // the string.
        return trim(value.substr(at, value.find(';', at) - at));
    }
    return std::nullopt;
}

// The view only points at the caller's bytes, so a large upload is hashed in place without a copy.
std::string sha256_hex(const char* data, std::size_t size) {
    return QCryptographicHash::hash(QByteArrayView(data, static_cast<qsizetype>(size)),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Walks from delimiter to delimiter and sorts the parts into uploads (those with a filename) and
// plain fields. A body that breaks off keeps the parts already completed and loses the unfinished
// one.
void parse_multipart(const std::string& body, const std::string& boundary,
                     FakeEnterpriseServer::Request& request) {
    const std::string delimiter = "--" + boundary;
    auto pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) {
            return; // closing delimiter
        }
        // Skips whatever follows the delimiter on its line; the part headers start after this line
        // break.
        pos = body.find("\r\n", pos);
        if (pos == std::string::npos) {
            return;
        }
        pos += 2;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) {
            return;
        }
        HttpHeaders part_headers;
        std::size_t line_start = pos;
        while (line_start < head_end) {
            auto line_end = body.find("\r\n", line_start);
            // head_end points at the first line break of the blank-line sequence, so the last
            // header line ends exactly there.
            if (line_end == std::string::npos || line_end > head_end) {
                line_end = head_end;
            }
            http::add_header_line(body.substr(line_start, line_end - line_start), part_headers);
            line_start = line_end + 2;
        }
        const auto data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, not to the data. Searching
        // for both together keeps it out of the size and the hash.
        const auto data_end = body.find("\r\n" + delimiter, data_start);
        if (data_end == std::string::npos) {
            return;
        }
        const std::string disposition = header_value(part_headers, "Content-Disposition");
        const std::string name = header_param(disposition, "name").value_or("");
        // An empty filename still counts as an upload, because only the presence of the parameter
        // is tested.
        if (const auto file_name = header_param(disposition, "filename")) {
            FakeEnterpriseServer::Upload upload;
            upload.field = name;
            upload.file_name = *file_name;
            upload.content_type = header_value(part_headers, "Content-Type");
            upload.size = data_end - data_start;
            upload.sha256 = sha256_hex(body.data() + data_start, data_end - data_start);
            request.uploads.push_back(std::move(upload));
        } else {
            request.fields.emplace_back(name, body.substr(data_start, data_end - data_start));
        }
        // Steps over the line break only, so pos is at the delimiter again, as the top of the loop
        // expects.
        pos = data_end + 2;
    }
}

// These names are also the keys load_script() looks up and the "route" value in the log. A new
// route needs a case here, a slot in scripts_, a fixed reply in the constructor and an entry in
// the list of load_script().
const char* route_name(FakeEnterpriseServer::Route route) {
    switch (route) {
    case FakeEnterpriseServer::Route::Analyze:
        return "analyze";
    case FakeEnterpriseServer::Route::Health:
        return "health";
    case FakeEnterpriseServer::Route::Options:
        return "options";
    }
    return "analyze";
}

} // namespace

FakeEnterpriseServer::Reply FakeEnterpriseServer::Reply::json(int status, const Json& body) {
    Reply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

FakeEnterpriseServer::Reply FakeEnterpriseServer::Reply::text(int status, std::string body,
                                                              std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

FakeEnterpriseServer::Reply FakeEnterpriseServer::Reply::silence() {
    Reply reply;
    reply.never_answer = true;
    return reply;
}

// Missing keys fall back to a 200 JSON reply with an empty body. "body_text" wins over "body" and
// is sent as it stands, while "body" is serialized, so a JSON string there goes out with its
// quotes. A value of the wrong type throws.
FakeEnterpriseServer::Reply FakeEnterpriseServer::Reply::from_json(const Json& script) {
    Reply reply;
    reply.status = script.value("status", 200);
    if (script.contains("body_text")) {
        reply.body = script.at("body_text").get<std::string>();
        reply.content_type = "text/plain";
    } else if (script.contains("body")) {
        reply.body = script.at("body").dump();
    }
    // Read after the body so that an explicit type overrides the text/plain set for "body_text".
    reply.content_type = script.value("content_type", reply.content_type);
    if (const auto it = script.find("headers"); it != script.end() && it->is_object()) {
        for (const auto& item : it->items()) {
            reply.headers.emplace_back(item.key(), item.value().get<std::string>());
        }
    }
    reply.delay_ms = script.value("delay_ms", 0);
    reply.never_answer = script.value("never_answer", false);
    reply.drop = script.value("drop", false);
    return reply;
}

// Gives the first match when a header is repeated, and an empty string when it is missing;
// has_header() tells a missing header from an empty one.
std::string FakeEnterpriseServer::Request::header(const std::string& name) const {
    return header_value(headers, name);
}

bool FakeEnterpriseServer::Request::has_header(const std::string& name) const {
    return header_count(name) > 0;
}

int FakeEnterpriseServer::Request::header_count(const std::string& name) const {
    const std::string wanted = lower(name);
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto& h) { return lower(h.first) == wanted; }));
}

std::optional<std::string> FakeEnterpriseServer::Request::field(const std::string& name) const {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Headers and fields become arrays of [name, value] pairs rather than objects, so order and
// repeated names survive. For uploads only the size and hash are written, not the content.
Json FakeEnterpriseServer::Request::to_json() const {
    Json out = Json::object();
    out["method"] = method;
    out["target"] = target;
    out["path"] = path;
    out["route"] = routed ? route_name(route) : "none";
    Json header_list = Json::array();
    for (const auto& [name, value] : headers) {
        header_list.push_back(Json::array({name, value}));
    }
    out["headers"] = std::move(header_list);
    Json field_list = Json::array();
    for (const auto& [name, value] : fields) {
        field_list.push_back(Json::array({name, value}));
    }
    out["fields"] = std::move(field_list);
    Json upload_list = Json::array();
    for (const auto& upload : uploads) {
        upload_list.push_back({{"field", upload.field},
                               {"file_name", upload.file_name},
                               {"content_type", upload.content_type},
                               {"size", upload.size},
                               {"sha256", upload.sha256}});
    }
    out["uploads"] = std::move(upload_list);
    out["body_size"] = body_size;
    out["status"] = status;
    return out;
}

// Gives each route a fixed reply up front, so next_reply() has an answer even when no script was
// loaded.
FakeEnterpriseServer::FakeEnterpriseServer() {
    scripts_[static_cast<int>(Route::Analyze)].fixed = Reply::json(200, default_analysis());
    scripts_[static_cast<int>(Route::Health)].fixed = Reply::json(200, {{"status", "ok"}});
    scripts_[static_cast<int>(Route::Options)].fixed = Reply::text(204, {});
}

FakeEnterpriseServer::~FakeEnterpriseServer() {
    stop();
}

Json FakeEnterpriseServer::default_analysis() {
    Json fields = Json::object();
    fields["vendor_name"] = "Acme Traders";
    fields["invoice_number"] = "INV-042";
    fields["total_amount"] = 1180.0;
    Json answer = Json::object();
    answer["document_type"] = "Invoice";
    answer["is_predefined_type"] = true;
    answer["document_year"] = "2024";
    answer["document_summary"] = "Purchase invoice from Acme Traders.";
    answer["matched_fields"] = std::move(fields);
    answer["confidence"] = 0.93;
    return answer;
}

// port_ is filled in before the accept thread starts. Clearing stopping_ lets a server that was
// stopped be started again.
void FakeEnterpriseServer::start(std::uint16_t port) {
    listen_fd_ = http::listen_on_loopback(port, 64, port_);
    {
        const std::lock_guard lock(stop_mutex_);
        stopping_ = false;
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// Does nothing when the server was not started or is already stopped, so the destructor can call
// it after an explicit stop(). The order matters: the flag and the notification end the accept
// loop and pending delays, the accept thread is joined before its socket is closed, and the
// connections come last, when no new one can be added.
void FakeEnterpriseServer::stop() {
    {
        const std::lock_guard lock(stop_mutex_);
        if (stopping_ || listen_fd_ < 0) {
            return;
        }
        stopping_ = true;
    }
    stop_changed_.notify_all();
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
    connections_.shut_down_all();
}

std::string FakeEnterpriseServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeEnterpriseServer::set_reply(Route route, Reply reply) {
    const std::lock_guard lock(script_mutex_);
    scripts_[static_cast<int>(route)].fixed = std::move(reply);
}

void FakeEnterpriseServer::queue_reply(Route route, Reply reply) {
    const std::lock_guard lock(script_mutex_);
    scripts_[static_cast<int>(route)].queue.push_back(std::move(reply));
}

// A plain key replaces the route's fixed reply, while a "_queue" key adds to what is already
// queued. Routes the script does not name keep their current replies.
void FakeEnterpriseServer::load_script(const Json& script) {
    for (const Route route : {Route::Analyze, Route::Health, Route::Options}) {
        const std::string name = route_name(route);
        if (const auto it = script.find(name); it != script.end()) {
            set_reply(route, Reply::from_json(*it));
        }
        if (const auto it = script.find(name + "_queue"); it != script.end()) {
            for (const auto& item : *it) {
                queue_reply(route, Reply::from_json(item));
            }
        }
    }
}

void FakeEnterpriseServer::set_log_file(const std::string& path) {
    const std::lock_guard lock(log_mutex_);
    // Append mode keeps the lines of earlier runs.
    log_file_.open(path, std::ios::app);
    if (!log_file_) {
        throw std::runtime_error("cannot open log file " + path);
    }
}

std::vector<FakeEnterpriseServer::Request> FakeEnterpriseServer::requests() const {
    const std::lock_guard lock(log_mutex_);
    return log_;
}

std::size_t FakeEnterpriseServer::request_count() const {
    const std::lock_guard lock(log_mutex_);
    return log_.size();
}

// Counts everything logged since the last clear_requests(), not just requests arriving during the
// call. With two already logged, waiting for 2 returns true at once; on timeout the result is
// false.
bool FakeEnterpriseServer::wait_for_requests(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(log_mutex_);
    return log_changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

// Empties the list in memory only; lines already written to the log file stay.
void FakeEnterpriseServer::clear_requests() {
    const std::lock_guard lock(log_mutex_);
    log_.clear();
}

void FakeEnterpriseServer::record(const Request& request) {
    {
        const std::lock_guard lock(log_mutex_);
        log_.push_back(request);
        if (log_file_.is_open()) {
            // Flushed per line so that another process can read the entry while the server is
            // still running.
            log_file_ << request.to_json().dump() << '\n' << std::flush;
        }
    }
    log_changed_.notify_all();
}

// A queued reply is moved out and used once; the fixed one is copied, so it can serve any number
// of requests.
FakeEnterpriseServer::Reply FakeEnterpriseServer::next_reply(Route route) {
    const std::lock_guard lock(script_mutex_);
    RouteScript& script = scripts_[static_cast<int>(route)];
    if (!script.queue.empty()) {
        Reply reply = std::move(script.queue.front());
        script.queue.pop_front();
        return reply;
    }
    return script.fixed;
}

bool FakeEnterpriseServer::wait_delay(std::chrono::milliseconds delay) {
    std::unique_lock lock(stop_mutex_);
    // wait_for returns the value of the predicate, hence true means the full delay passed and
    // false that stop() was called. The predicate also covers a stop() made before the wait began.
    return !stop_changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakeEnterpriseServer::accept_loop() {
    connections_.accept_loop(
        listen_fd_,
        [this] {
            const std::lock_guard lock(stop_mutex_);
            return stopping_;
        },
        [this](int fd) { serve(fd); });
}

// Handles one request from first byte to reply. It does not close fd: the connection thread does
// that after the return, so each early return ends the connection. Returns before record() leave
// no trace in the log.
void FakeEnterpriseServer::serve(int fd) {
    std::string buffer;
    // Appends one read to buffer; false means the peer closed the connection or the read failed.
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
            return;
        }
    }

    Request request;
    const std::string head = buffer.substr(0, head_end);
    // What is left in buffer is the start of the body, which may have arrived together with the
    // head.
    buffer.erase(0, head_end + 4);
    const auto line_end = head.find("\r\n");
    const auto request_line = http::parse_request_line(head.substr(0, line_end));
    if (!request_line) {
        return;
    }
    request.method = request_line->method;
    request.target = request_line->target;
    request.path = request_line->path;
    if (line_end != std::string::npos) {
        std::size_t start = line_end + 2;
        while (start < head.size()) {
            auto end = head.find("\r\n", start);
            // The last header line has no line break of its own, because head was cut just before
            // the blank line.
            if (end == std::string::npos) {
                end = head.size();
            }
            http::add_header_line(head.substr(start, end - start), request.headers);
            start = end + 2;
        }
    }

    // A client that sends this header may hold back its body until it sees the interim answer, so
    // it must go out before the body is read.
    if (lower(request.header("Expect")) == "100-continue") {
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::string body;
    const auto keep = [&](const char* data, std::size_t size) {
        request.body_size += size;
        if (body.size() < kMaxBodyBytes) {
            body.append(data, std::min(size, kMaxBodyBytes - body.size()));
        }
    };
    // Checked before Content-Length, so chunked wins when both are present. With neither header
    // the body is taken as empty.
    if (lower(request.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
        for (;;) {
            std::size_t eol = std::string::npos;
            while ((eol = buffer.find("\r\n")) == std::string::npos) {
                if (!fill()) {
                    return;
                }
            }
            std::size_t size = 0;
            try {
                // Sizes are hexadecimal and parsing stops at the first other character, so "1a;x"
                // gives 26.
                size = std::stoull(buffer.substr(0, eol), nullptr, 16);
            } catch (const std::exception&) {
                return;
            }
            buffer.erase(0, eol + 2);
            // Waits for the data plus its closing line break. For a chunk "5" holding "hello" that
            // is 7 bytes, of which 5 are kept and all 7 erased.
            while (buffer.size() < size + 2) {
                if (!fill()) {
                    return;
                }
            }
            keep(buffer.data(), size);
            buffer.erase(0, size + 2);
            if (size == 0) {
                break; // trailers are not expected from the clients under test
            }
        }
    } else if (const std::string length = request.header("Content-Length"); !length.empty()) {
        std::uint64_t remaining = 0;
        try {
            remaining = std::stoull(length);
        } catch (const std::exception&) {
            return;
        }
        // Uses up the buffered bytes before reading more. With a length of 20000 and 5000 bytes
        // buffered, the first pass leaves 15000 to read. A length of 0 ends on the first pass
        // without a read.
        for (;;) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
            keep(buffer.data(), take);
            buffer.erase(0, take);
            remaining -= take;
            if (remaining == 0) {
                break;
            }
            if (!fill()) {
                return;
            }
        }
    }

    const std::string content_type = request.header("Content-Type");
    if (lower(content_type).rfind("multipart/form-data", 0) == 0) {
        // The boundary comes from the original header text, not the lowered copy, because
        // boundaries are case-sensitive.
        if (const auto boundary = header_param(content_type, "boundary")) {
            parse_multipart(body, *boundary, request);
        }
    }

    Reply reply = Reply::json(404, {{"detail", "Not Found"}});
    const std::string path = lower(request.path);
    // The size check keeps the subtraction from wrapping on short paths. "/v1/health" has 10
    // characters, so the comparison starts at 3. A POST to the same path still goes to Analyze.
    if (request.method == "GET" && path.size() >= 7 &&
        path.compare(path.size() - 7, 7, "/health") == 0) {
        request.route = Route::Health;
        request.routed = true;
    } else if (request.method == "OPTIONS") {
        request.route = Route::Options;
        request.routed = true;
    } else if (request.method == "POST") {
        request.route = Route::Analyze;
        request.routed = true;
    }
    // Unrouted requests keep the 404 and use up no queued reply.
    if (request.routed) {
        reply = next_reply(request.route);
    }
    request.status = reply.drop || reply.never_answer ? 0 : reply.status;
    // Recorded before any delay or answer, so a client that has its reply finds the request in the
    // log, and wait_for_requests() also sees requests that are held or dropped.
    record(request);

    // The delay comes before the drop and never_answer checks, so it applies to those replies too.
    if (reply.delay_ms > 0 && !wait_delay(std::chrono::milliseconds(reply.delay_ms))) {
        return;
    }
    if (reply.drop) {
        return;
    }
    if (reply.never_answer) {
        // The hold ends early when stop() sets the flag; the long timeout is only an upper bound.
        wait_delay(std::chrono::hours(24));
        return;
    }
    // HTTP allows no body with these statuses, so a scripted body and its two headers are left
    // out.
    const bool no_body = reply.status == 204 || reply.status == 304;
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
    if (!no_body) {
        out += "Content-Type: " + reply.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!no_body) {
        out += reply.body;
    }
    send_all(fd, out);
}

} // namespace scrivara::fakes
