#include "api/tally/server.h"

#include "api/http_client.h"
#include "api/tally/client.h"
#include "utils/errors.h"
#include "utils/text.h"
#include "utils/url_display.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child
// inherits this process's environment.
extern char** environ;

Q_LOGGING_CATEGORY(lcTallyRelay, "scrivara.api.tally.server")

namespace scrivara::tally {

namespace {

using Clock = std::chrono::steady_clock;

// The error text in LocalProxy::start() spells this out as "10 s", so the two must change
// together.
constexpr auto start_wait = std::chrono::seconds(10);
// Tested before each read while the blank line is still missing, so the buffer can pass it by up
// to one read of 64 KiB.
constexpr std::size_t max_head_bytes = 64 * 1024;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f may have.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// --- the child process, by its id ------------------------------------------------------------

struct Child {
    // The struct has no destructor: whoever holds it must close both descriptors and reap this id.
    long pid = -1;
    int stdin_fd = -1;  // write end of the child's standard input
    int stdout_fd = -1; // read end of its standard output
};

// Starts program with args (no shell). Its standard input and output are pipes to this
// process, its standard error the null device. The parent's pipe ends are close-on-exec, so
// no other child keeps the relay's standard input open.
Child spawn_child(const std::string& program, const std::vector<std::string>& args) {
    // Index 0 of each pair is the read end and index 1 the write end. The child gets in_pipe[0]
    // and out_pipe[1], and this process keeps the other two.
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw RelayError(std::string("Cannot start the relay: ") + std::strerror(errno));
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        // Saved first, because the close() calls below may overwrite errno.
        const int error = errno;
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw RelayError(std::string("Cannot start the relay: ") + std::strerror(error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive the exec while the
    // original pipe ends do not.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Sockets of requests in flight on other threads stay with this process.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

    // posix_spawn wants non-const pointers but does not modify the strings. They point into
    // program and args, which outlive the call, and the list must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The path is used as given, without a PATH search. The error comes back as the return value
    // and not in errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The child's pipe ends are already closed here on both outcomes. Had this process kept
    // out_pipe[1], reading the port would never see end of file when the child dies.
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        throw RelayError("Cannot start the relay " + program + ": " + std::strerror(rc));
    }
    return Child{pid, in_pipe[1], out_pipe[0]};
}

// Asks without blocking, and reaps the child if it has ended. After true the id may be reused by
// the system, so callers must not signal it again. ECHILD means there is no such child left to
// wait for, which counts as exited.
bool child_exited(long pid) {
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    return done == static_cast<pid_t>(pid) || (done < 0 && errno == ECHILD);
}

// Ends the child by its id: terminate, wait a moment, then kill.
void end_child(long pid) {
    // Besides covering a relay that has no child, this keeps kill() away from 0 and negative ids,
    // which address whole process groups.
    if (pid <= 0) {
        return;
    }
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // The child is polled every 5 ms for up to 2 s, so a prompt exit returns early. Past that,
    // SIGKILL cannot be ignored and the blocking waitpid below reaps the child, leaving no zombie.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        if (child_exited(pid)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid), &status, 0);
}

// The first line the child writes: its port. 0 when none comes in time.
std::uint16_t read_port_line(int fd, Clock::time_point deadline) {
    std::string line;
    // Pipe reads may split the line, so pieces are gathered until a newline arrives. The size
    // limit stops a child that writes on without one.
    while (line.find('\n') == std::string::npos && line.size() < 32) {
        // Recomputed on each pass, so interrupted or partial reads do not extend the total wait.
        // Less than a millisecond left rounds down to 0 and counts as time-out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return 0;
        }
        char buffer[32];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0; // the child ended or closed its output
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    line = trim_ascii_space(line.substr(0, line.find('\n')));
    // Five digits at most keep std::stol from overflowing. "50123" goes on and gives 50123,
    // "70000" goes on but fails the range test below, and "port 80" stops here.
    if (line.empty() || line.size() > 5 ||
        !std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return 0;
    }
    const long port = std::stol(line);
    return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// --- registry ------------------------------------------------------------------------------

std::mutex registry_mutex;
// Callers must hold registry_mutex for as long as they use the returned reference.
std::map<std::string, std::shared_ptr<LocalProxy>>& registry() {
    static std::map<std::string, std::shared_ptr<LocalProxy>> relays;
    return relays;
}

// Guards relay_program. It is separate from registry_mutex because get() reads the program path
// while it holds that one.
std::mutex program_mutex;
std::string relay_program;

std::string default_program() {
    QString dir;
    if (QCoreApplication::instance() != nullptr) {
        dir = QCoreApplication::applicationDirPath();
    } else {
        // Without an application object Qt cannot be asked for the directory, so the /proc link to
        // the running executable is resolved instead.
        dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        dir = QFileInfo(dir).absolutePath();
    }
    return (dir + QStringLiteral("/scrivara_tally_relay")).toStdString();
}

// --- relay server helpers --------------------------------------------------------------------

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send() may take only part of the data, so the loop goes on from the first unsent byte.
        // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE would end
        // the process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string reply_head(long status, const std::string& reason, const HttpHeaders& headers,
                       std::size_t body_size) {
    std::string out = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
}

std::string failure(long status, const std::string& text) {
    std::string phrase = http_reason_phrase(status);
    return reply_head(status, phrase.empty() ? std::string("Error") : phrase,
                      {{"Content-Type", "text/plain; charset=utf-8"}}, text.size()) +
           text;
}

// The names are lower-case and matched exactly, so callers must pass the name through lower()
// first.
const std::set<std::string>& hop_by_hop() {
    static const std::set<std::string> names = {
        "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
        "te",         "trailer",    "trailers",         "transfer-encoding",  "upgrade",
        "expect"};
    return names;
}

// The names listed in Connection headers, lower-cased: hop-by-hop for this exchange.
std::set<std::string> connection_tokens(const HttpHeaders& headers) {
    std::set<std::string> tokens;
    for (const auto& [name, value] : headers) {
        if (lower(name) != "connection") {
            continue;
        }
        std::size_t start = 0;
        // The bound includes the end, so a trailing comma yields one last empty piece, which is
        // skipped. "keep-alive, X-Trace" gives "keep-alive" and "x-trace".
        while (start <= value.size()) {
            const auto comma = value.find(',', start);
            const std::string token = lower(trim_ascii_space(value.substr(
                start, comma == std::string::npos ? std::string::npos : comma - start)));
            if (!token.empty()) {
                tokens.insert(token);
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    return tokens;
}

// Accepts the characters HTTP allows in a header name. A space is not among them, so "Host : x"
// and continuation lines that begin with a space are refused.
bool is_token(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

// Reads from fd until `more` says enough, or the deadline passes; false on time-out or close.
bool read_more(int fd, std::string& buffer, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Waiting in poll() for only the time left means a silent client cannot block recv() past
        // the deadline.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // One successful read is enough to return, whatever its size. The caller tests its own
        // condition and calls again with the same deadline.
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

} // namespace

// --- LocalProxy ----------------------------------------------------------------------------

LocalProxy::LocalProxy(std::string target) : target_(std::move(target)) {}

LocalProxy::~LocalProxy() {
    stop();
}

std::string LocalProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Gives -1 once the child has been stopped or found dead. It may wait while stop() holds the
// mutex.
long LocalProxy::pid() const {
    const std::lock_guard lock(mutex_);
    return pid_;
}

bool LocalProxy::running() {
    const std::lock_guard lock(mutex_);
    if (pid_ <= 0) {
        return false;
    }
    // child_exited() has reaped the child, so the id is dropped at once; a later stop() could
    // otherwise signal an unrelated process that received the same number. The pipe is closed with
    // it.
    if (child_exited(pid_)) {
        pid_ = -1;
        if (stdin_fd_ >= 0) {
            ::close(stdin_fd_);
            stdin_fd_ = -1;
        }
        return false;
    }
    return true;
}

void LocalProxy::stop() {
    const std::lock_guard lock(mutex_);
    // Closing the pipe first gives the child its end-of-input signal before SIGTERM follows.
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    // The mutex stays held for the whole wait, 2 s or more with a stubborn child. A repeated call
    // finds -1 here and does nothing, so the destructor may follow an explicit stop().
    end_child(pid_);
    pid_ = -1;
}

void LocalProxy::start() {
    const std::string path = program();
    Child child = spawn_child(path, {target_});
    port_ = read_port_line(child.stdout_fd, Clock::now() + start_wait);
    ::close(child.stdout_fd);
    if (port_ == 0) {
        ::close(child.stdin_fd);
        end_child(child.pid);
        throw RelayError("Proxy failed to start for " + url_for_display(target_) +
                         ": the relay reported no port within 10 s");
    }
    pid_ = child.pid;
    stdin_fd_ = child.stdin_fd;
    qCInfo(lcTallyRelay).noquote().nospace()
        << "LAN proxy started (pid " << pid_ << "): 127.0.0.1:" << port_ << " → "
        << QString::fromStdString(url_for_display(target_));
}

std::shared_ptr<LocalProxy> LocalProxy::get(const std::string& target) {
    // Locks are taken in the order registry_mutex, then the relay's own mutex_ inside running().
    // Code that holds mutex_ must not call back into the registry.
    const std::lock_guard lock(registry_mutex);
    auto& relays = registry();
    if (const auto it = relays.find(target); it != relays.end()) {
        if (it->second->running()) {
            return it->second;
        }
        // Only the registry's reference goes. Callers that still hold the old relay keep a valid
        // object whose running() is false.
        relays.erase(it);
    }
    // std::make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<LocalProxy> relay(new LocalProxy(target));
    // If this throws, the entry below is not made and the next get() tries afresh.
    relay->start();
    relays.emplace(target, relay);
    return relay;
}

std::shared_ptr<LocalProxy> LocalProxy::find(const std::string& target) {
    const std::lock_guard lock(registry_mutex);
    auto& relays = registry();
    const auto it = relays.find(target);
    // A dead relay is left in the map; the next get() for this target replaces it.
    if (it == relays.end() || !it->second->running()) {
        return nullptr;
    }
    return it->second;
}

void LocalProxy::stop_all() {
    std::map<std::string, std::shared_ptr<LocalProxy>> relays;
    {
        const std::lock_guard lock(registry_mutex);
        // The map is emptied under the lock but the relays are stopped outside it, because each
        // stop may take seconds and would hold up get() and find().
        relays.swap(registry());
    }
    for (auto& [target, relay] : relays) {
        relay->stop();
    }
}

void LocalProxy::set_program(const std::string& path) {
    const std::lock_guard lock(program_mutex);
    // Read when a relay starts, so relays already running are not affected.
    relay_program = path;
}

std::string LocalProxy::program() {
    const std::lock_guard lock(program_mutex);
    return relay_program.empty() ? default_program() : relay_program;
}

// --- RelayServer ---------------------------------------------------------------------------

bool valid_relay_target(const std::string& target) {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos || target.find("://") == std::string::npos) {
        return false;
    }
    const std::string port = target.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    return !tally_port_problem(std::stoll(port)) && !tally_host_problem(target.substr(0, colon));
}

RelayServer::RelayServer(RelayOptions options) : options_(std::move(options)) {}

RelayServer::~RelayServer() {
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

std::uint16_t RelayServer::listen() {
    // The member is set before bind and listen, so the destructor closes the socket if either
    // fails.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw Error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        throw Error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    }
    // Port 0 let the system choose, so the real number is read back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void RelayServer::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms limit lets an idle loop notice stop() soon. A request already in handle() is
        // finished first.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        handle(fd);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

void RelayServer::handle(int fd) {
    const auto deadline = Clock::now() + options_.client_timeout;
    std::string buffer;
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > max_head_bytes) {
            send_all(fd, failure(431, "Request header too large"));
            return;
        }
        if (!read_more(fd, buffer, deadline)) {
            return; // time-out or the client went away: nothing to answer
        }
    }
    const std::string head = buffer.substr(0, head_end);
    std::string body = buffer.substr(head_end + 4);

    const auto line_end = std::min(head.find("\r\n"), head.size());
    const std::string request_line = head.substr(0, line_end);
    const auto first = request_line.find(' ');
    const auto second = first == std::string::npos ? first : request_line.find(' ', first + 1);
    if (second == std::string::npos) {
        send_all(fd, failure(400, "Malformed request line"));
        return;
    }
    const std::string method = request_line.substr(0, first);
    const std::string target = request_line.substr(first + 1, second - first - 1);
    const std::string version = request_line.substr(second + 1);
    if (version.rfind("HTTP/1.", 0) != 0) {
        send_all(fd, failure(400, "Unsupported HTTP version"));
        return;
    }
    if (method != "GET" && method != "POST") {
        send_all(fd, failure(405, "Only GET and POST are relayed"));
        return;
    }
    // An absolute or authority form would let a client steer the relay to another server.
    if (target.empty() || target.front() != '/' || target.rfind("//", 0) == 0) {
        send_all(fd, failure(400, "Request path must begin with /"));
        return;
    }

    HttpHeaders headers;
    std::size_t start = line_end + 2;
    while (start < head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos) {
            end = head.size();
        }
        const std::string line = head.substr(start, end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos || !is_token(line.substr(0, colon))) {
            send_all(fd, failure(400, "Malformed header line"));
            return;
        }
        headers.emplace_back(line.substr(0, colon), trim_ascii_space(line.substr(colon + 1)));
        start = end + 2;
    }

    std::optional<std::uint64_t> content_length;
    for (const auto& [name, value] : headers) {
        const std::string key = lower(name);
        if (key == "transfer-encoding") {
            send_all(fd, failure(400, "Transfer-Encoding is not supported; send Content-Length"));
            return;
        }
        if (key != "content-length") {
            continue;
        }
        if (value.empty() || value.size() > 19 ||
            !std::all_of(value.begin(), value.end(),
                         [](unsigned char c) { return std::isdigit(c); })) {
            send_all(fd, failure(400, "Invalid Content-Length"));
            return;
        }
        const std::uint64_t length = std::stoull(value);
        if (content_length && *content_length != length) {
            send_all(fd, failure(400, "Conflicting Content-Length headers"));
            return;
        }
        content_length = length;
    }
    const std::uint64_t wanted = method == "POST" ? content_length.value_or(0) : 0;
    if (wanted > options_.max_body_bytes) {
        send_all(fd, failure(413, "Request body larger than 64 MiB"));
        return;
    }
    while (body.size() < wanted) {
        if (!read_more(fd, body, deadline)) {
            return;
        }
    }
    body.resize(static_cast<std::size_t>(wanted));

    const std::set<std::string> listed = connection_tokens(headers);
    HttpRequest forward;
    forward.method = method;
    forward.url = options_.target + target;
    forward.body = std::move(body);
    forward.timeout = std::chrono::seconds(options_.forward_timeout_seconds);
    forward.bypass_proxy = true;
    forward.max_reply_bytes = options_.max_body_bytes;
    forward.fresh_connection = true; // never resent to Tally on a kept connection
    for (const auto& [name, value] : headers) {
        const std::string key = lower(name);
        if (key == "host" || key == "content-length" || hop_by_hop().count(key) != 0 ||
            listed.count(key) != 0) {
            continue;
        }
        forward.headers.emplace_back(name, value);
    }

    HttpResponse answer;
    try {
        answer = http_perform(forward);
    } catch (const HttpReplyTooLarge&) {
        // Reading stopped at the limit: no more than that was ever held.
        send_all(fd, failure(502, "Tally reply is larger than 64 MiB"));
        return;
    } catch (const std::exception& error) {
        send_all(fd, failure(502, error.what()));
        return;
    }
    if (!answer.ok()) {
        send_all(fd, failure(502, "Tally answered " + describe_http_status(answer, forward.url)));
        return;
    }
    const std::set<std::string> answer_listed = connection_tokens(answer.headers);
    HttpHeaders passed;
    for (const auto& [name, value] : answer.headers) {
        const std::string key = lower(name);
        if (key == "content-length" || hop_by_hop().count(key) != 0 ||
            answer_listed.count(key) != 0) {
            continue;
        }
        passed.emplace_back(name, value);
    }
    std::string reason = http_reason_phrase(answer.status);
    // The head and the body go separately: joining them would copy the whole reply.
    if (send_all(fd, reply_head(answer.status, reason.empty() ? std::string("OK") : reason, passed,
                                answer.body.size()))) {
        send_all(fd, answer.body);
    }
}

} // namespace scrivara::tally
