#include "fake_cloud_service.h"
#include "fake_http_server.h"

#include <QDateTime>

#include <openssl/evp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace scrivara::fakes {

namespace {

// Bounds several things separately: the bytes buffered while looking for the end of a line, the
// summed header lines of a request, and the header block of one multipart part.
constexpr std::size_t max_header_bytes = 64 * 1024;
// Caps what is kept in memory, not what is accepted. Longer bodies and text fields are still read
// to the end and counted in full, but the text beyond 64 MiB is dropped.
constexpr std::size_t max_kept_body = 64 * 1024 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;
const std::string api_prefix = "/api/v1/desktop/";

using http::header_value;
using http::lower;
using http::reason_for;
using http::send_all;
using http::trim;

// Turns %XX escapes into bytes, for example "a%2Fb" into "a/b". A percent sign without two hex
// digits after it is copied as it stands, so malformed input never makes std::stoi throw. A plus
// sign stays a plus sign.
std::string percent_decode(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 must be a valid index: in "%41" i is 0 and 2 < 3 holds, while in "%4" the test
        // fails and the percent sign is kept literally.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Writes JSON on one line, which the request log relies on for its one entry per line. Invalid
// UTF-8 is replaced instead of raising an exception, since names and values taken from a request
// can hold arbitrary bytes.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Formats as UTC with milliseconds, so logged times don't depend on the time zone of the machine.
std::string iso_time(std::chrono::system_clock::time_point point) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC)
        .toString(Qt::ISODateWithMs)
        .toStdString();
}

// Incremental SHA-256 on OpenSSL, several times faster than QCryptographicHash here,
// which matters for the gigabyte uploads some tests send.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 unavailable");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    // The object owns a raw OpenSSL context; a copy would free the same context twice.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }

    // Finalises the digest, so call it once and add nothing afterwards. The text is lower case, as
    // are the hash keys that the service stores, and two digits are written per byte: 0x3A becomes
    // "3a".
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 0x0F];
        }
        return text;
    }

private:
    EVP_MD_CTX* context_;
};

// "{file_name}" and "{stem}" in every text of the template.
Json fill_template(const Json& value, const std::string& file_name) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        // The stem ends at the last dot: "scan.tar.gz" gives "scan.tar". A name with no dot, or
        // with its only dot in front such as ".env", is its own stem.
        const auto dot = file_name.rfind('.');
        const std::string stem =
            dot == std::string::npos || dot == 0 ? file_name : file_name.substr(0, dot);
        for (const auto& [key, replacement] :
             {std::pair<std::string, std::string>{"{file_name}", file_name}, {"{stem}", stem}}) {
            // The search resumes behind the inserted text. Starting again at pos would loop
            // forever for a file name that itself contains the placeholder.
            for (auto pos = text.find(key); pos != std::string::npos;
                 pos = text.find(key, pos + replacement.size())) {
                text.replace(pos, key.size(), replacement);
            }
        }
        return text;
    }
    if (value.is_structured()) {
        Json copy = value;
        for (auto& item : copy) {
            item = fill_template(item, file_name);
        }
        return copy;
    }
    return value;
}

// Incremental multipart/form-data reader: text fields are kept, file parts are only
// hashed and counted, so an upload of any size passes through in small blocks.
class MultipartReader {
public:
    explicit MultipartReader(const std::string& boundary)
        : delimiter_("\r\n--" + boundary),
          buffer_("\r\n") // the first delimiter has no CRLF of its own
    {}

    void feed(const char* data, std::size_t size) {
        buffer_.append(data, size);
        process();
    }

    // Call once, after the last feed(): the collected parts are moved out into the request. It is
    // also used when the connection broke off, so that the log shows the parts that had arrived.
    void finish(RecordedRequest& request) {
        if (state_ == State::Body) {
            end_part(); // truncated body: keep what came
        }
        request.fields = std::move(fields_);
        request.files = std::move(files_);
    }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done };

    // Runs until the buffered bytes are used up. A state that breaks has made progress and the
    // loop goes on; a state that returns needs more input or has reached the end.
    void process() {
        for (;;) {
            switch (state_) {
            case State::Preamble: {
                const auto pos = buffer_.find(delimiter_);
                if (pos == std::string::npos) {
                    keep_tail();
                    return;
                }
                buffer_.erase(0, pos + delimiter_.size());
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter:
                // Two bytes decide between "--" (last delimiter) and a line break (another part
                // follows), so with fewer the decision waits for the next block.
                if (buffer_.size() < 2) {
                    return;
                }
                if (buffer_.compare(0, 2, "--") == 0) {
                    state_ = State::Done;
                    buffer_.clear();
                    return;
                }
                // The line break belongs to the delimiter line. Left in place, it would look like
                // the empty line that ends a header block, and the part would seem to have no
                // headers.
                buffer_.erase(0, buffer_.compare(0, 2, "\r\n") == 0 ? 2 : 0);
                state_ = State::Headers;
                break;
            case State::Headers: {
                std::string headers;
                // A line break right here means a part without headers. It needs its own case
                // because the search below looks for a double line break, which such a part need
                // not have.
                if (buffer_.compare(0, 2, "\r\n") == 0) {
                    buffer_.erase(0, 2);
                } else {
                    const auto end = buffer_.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        // Without this limit a part whose headers never end would grow the buffer
                        // with the whole upload. Giving up moves to Done, which discards the rest
                        // while the connection can still read the body to its end.
                        if (buffer_.size() > max_header_bytes) {
                            state_ = State::Done;
                            buffer_.clear();
                        }
                        return;
                    }
                    headers = buffer_.substr(0, end);
                    buffer_.erase(0, end + 4);
                }
                begin_part(headers);
                state_ = State::Body;
                break;
            }
            case State::Body: {
                const auto pos = buffer_.find(delimiter_);
                if (pos == std::string::npos) {
                    // A delimiter may be cut by the block border, so its length minus one stays
                    // back. With boundary "abc" the delimiter has 7 bytes; 6 are kept and
                    // everything before them is certain to be content.
                    const std::size_t keep = delimiter_.size() - 1;
                    if (buffer_.size() > keep) {
                        take(buffer_.data(), buffer_.size() - keep);
                        buffer_.erase(0, buffer_.size() - keep);
                    }
                    return;
                }
                // The line break before the dashes is part of the delimiter, so it counts neither
                // towards the size nor the hash of the part.
                take(buffer_.data(), pos);
                buffer_.erase(0, pos + delimiter_.size());
                end_part();
                state_ = State::AfterDelimiter;
                break;
            }
            case State::Done:
                buffer_.clear();
                return;
            }
        }
    }

    // Drops preamble text but keeps as many trailing bytes as an incomplete delimiter can have, so
    // one that spans two blocks is still found.
    void keep_tail() {
        const std::size_t keep = delimiter_.size() - 1;
        if (buffer_.size() > keep) {
            buffer_.erase(0, buffer_.size() - keep);
        }
    }

    // Returns no value when the parameter is missing and an empty text when it is present but
    // empty. begin_part() depends on the difference: filename="" still marks a file part.
    static std::optional<std::string> disposition_param(const std::string& disposition,
                                                        const std::string& key) {
        // key="value" with backslash escapes, or key=token.
        std::size_t pos = 0;
        while ((pos = disposition.find(key + "=", pos)) != std::string::npos) {
            // Without this test a search for "name" would hit the end of "filename". In
            // `form-data; filename="a"; name="f"` the first hit follows an "e" and is skipped, the
            // second follows a space and is taken.
            const bool at_start =
                pos == 0 || disposition[pos - 1] == ';' || disposition[pos - 1] == ' ';
            pos += key.size() + 1;
            if (!at_start) {
                continue;
            }
            std::string value;
            if (pos < disposition.size() && disposition[pos] == '"') {
                for (++pos; pos < disposition.size() && disposition[pos] != '"'; ++pos) {
                    // The backslash is dropped and the next character taken literally, so an
                    // escaped quote doesn't end the value.
                    if (disposition[pos] == '\\' && pos + 1 < disposition.size()) {
                        ++pos;
                    }
                    value += disposition[pos];
                }
            } else {
                const auto end = disposition.find(';', pos);
                value = trim(disposition.substr(pos, end == std::string::npos ? std::string::npos
                                                                              : end - pos));
            }
            return value;
        }
        return std::nullopt;
    }

    // Reads the part's headers and resets the per-part fields. Header names are compared in lower
    // case, other headers are ignored, and the last one wins if a header is repeated.
    void begin_part(const std::string& header_block) {
        std::string disposition;
        std::string type;
        std::size_t start = 0;
        // The comparison includes equality so that an empty block still passes once through the
        // loop; the last line then sets start beyond the size and ends it.
        while (start <= header_block.size()) {
            auto end = header_block.find("\r\n", start);
            if (end == std::string::npos) {
                end = header_block.size();
            }
            const std::string line = header_block.substr(start, end - start);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                const std::string name = lower(trim(line.substr(0, colon)));
                if (name == "content-disposition") {
                    disposition = trim(line.substr(colon + 1));
                } else if (name == "content-type") {
                    type = trim(line.substr(colon + 1));
                }
            }
            start = end + 2;
        }
        part_name_ = disposition_param(disposition, "name").value_or("");
        const auto file_name = disposition_param(disposition, "filename");
        // The presence of a filename, not its text, decides whether the part is hashed as an
        // upload or kept as a text field.
        part_is_file_ = file_name.has_value();
        part_file_name_ = file_name.value_or("");
        part_type_ = type;
        part_value_.clear();
        part_size_ = 0;
        // A new hash for each part, since a finalised one can't take more data.
        hash_ = std::make_unique<Sha256>();
    }

    void take(const char* data, std::size_t size) {
        if (size == 0) {
            return;
        }
        // Counts all bytes of the part, before the limit on kept text applies.
        part_size_ += size;
        if (part_is_file_) {
            hash_->add(data, size);
        } else if (part_value_.size() < max_kept_body) {
            part_value_.append(data, std::min(size, max_kept_body - part_value_.size()));
        }
    }

    void end_part() {
        if (part_is_file_) {
            files_.push_back({part_name_, part_file_name_, part_type_, part_size_, hash_->hex()});
        } else {
            fields_.push_back({part_name_, part_value_});
        }
    }

    std::string delimiter_;
    std::string buffer_;
    State state_ = State::Preamble;
    std::string part_name_;
    std::string part_file_name_;
    std::string part_type_;
    std::string part_value_;
    std::uint64_t part_size_ = 0;
    bool part_is_file_ = false;
    std::unique_ptr<Sha256> hash_;
    std::vector<RecordedField> fields_;
    std::vector<RecordedUpload> files_;
};

// Extracts the boundary from a Content-Type value, or returns no value if the type isn't multipart
// or the boundary is missing or empty. For `multipart/form-data; boundary="aB1"; x=y` the result
// is aB1. Without a boundary the body is treated as plain content.
std::optional<std::string> multipart_boundary(const std::string& content_type) {
    if (lower(content_type).rfind("multipart/", 0) != 0) {
        return std::nullopt;
    }
    const auto pos = lower(content_type).find("boundary=");
    if (pos == std::string::npos) {
        return std::nullopt;
    }
    // The keyword is searched in lower case but the value is cut from the original text, because
    // boundaries are case-sensitive. 9 is the length of "boundary=".
    std::string boundary = content_type.substr(pos + 9);
    const auto end = boundary.find(';');
    if (end != std::string::npos) {
        boundary.resize(end);
    }
    boundary = trim(boundary);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    return boundary.empty() ? std::nullopt : std::optional<std::string>(boundary);
}

// Sets the endpoint, and the task id where there is one, from method and path. This runs before
// the body is read, so that uploads are counted in flight under their own endpoint. Whatever
// doesn't match stays Other.
void route(RecordedRequest& request) {
    request.endpoint = CloudEndpoint::Other;
    if (request.path.rfind(api_prefix, 0) != 0) {
        return;
    }
    const std::string rest = request.path.substr(api_prefix.size());
    const std::string& method = request.method;
    static const std::map<std::pair<std::string, std::string>, CloudEndpoint> fixed = {
        {{"GET", "validate-key"}, CloudEndpoint::ValidateKey},
        {{"GET", "quota-check"}, CloudEndpoint::QuotaCheck},
        {{"POST", "log"}, CloudEndpoint::Log},
        {{"POST", "process-document"}, CloudEndpoint::ProcessDocument},
        {{"POST", "process-async"}, CloudEndpoint::ProcessAsync},
        {{"POST", "check-files"}, CloudEndpoint::CheckFiles},
        {{"POST", "tasks/poll"}, CloudEndpoint::TasksPoll},
        {{"POST", "telemetry"}, CloudEndpoint::Telemetry},
        {{"POST", "enterprise-usage"}, CloudEndpoint::EnterpriseUsage},
    };
    // The exact pairs come first, so POST tasks/poll is the poll endpoint. GET tasks/poll isn't in
    // the table and falls through to the task lookup with "poll" as its id.
    if (const auto it = fixed.find({method, rest}); it != fixed.end()) {
        request.endpoint = it->second;
        return;
    }
    const std::string tasks = "tasks/";
    if (rest.rfind(tasks, 0) == 0) {
        const std::string raw_id = rest.substr(tasks.size());
        // Checked before decoding: a literal slash means a deeper path and stays Other, while an
        // escaped %2F is accepted and becomes a slash within the id.
        if (raw_id.empty() || raw_id.find('/') != std::string::npos) {
            return;
        }
        if (method == "GET" || method == "DELETE") {
            request.endpoint = method == "GET" ? CloudEndpoint::TaskGet : CloudEndpoint::TaskDelete;
            request.task_id = percent_decode(raw_id);
        }
    }
}

// Anything but an object gives no plan, which lets callers pass the null of a missing entry.
// Absent members keep the defaults of FakeTaskPlan, and an outcome other than "fail" or "stay"
// counts as complete.
std::optional<FakeTaskPlan> plan_from_json(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    FakeTaskPlan plan;
    const std::string outcome = value.value("outcome", std::string("complete"));
    plan.outcome = outcome == "fail"   ? FakeTaskPlan::Outcome::Fail
                   : outcome == "stay" ? FakeTaskPlan::Outcome::Stay
                                       : FakeTaskPlan::Outcome::Complete;
    plan.polls = value.value("polls", plan.polls);
    plan.error_message = value.value("error_message", plan.error_message);
    plan.offset_step = value.value("offset_step", plan.offset_step);
    return plan;
}

// Builds a response from a script entry. A negative delay_ms means that no answer is ever sent; a
// member of the wrong type makes the JSON library throw, which aborts the loading of the script.
FakeResponse response_from_json(const Json& value) {
    FakeResponse response;
    response.status = value.value("status", 200);
    if (value.contains("body")) {
        response.body = value.at("body");
    }
    if (value.contains("raw_body")) {
        response.raw_body = value.at("raw_body").get<std::string>();
        response.content_type = "text/plain";
    }
    // Read after raw_body, so that an explicit content_type overrides the text/plain that a raw
    // body brings with it.
    response.content_type = value.value("content_type", response.content_type);
    response.delay_ms = value.value("delay_ms", 0);
    response.drop_connection = value.value("drop_connection", false);
    if (value.contains("headers") && value.at("headers").is_object()) {
        for (const auto& [name, text] : value.at("headers").items()) {
            response.headers.emplace_back(name, text.get<std::string>());
        }
    }
    return response;
}

// A missing member, a null and a value that isn't a string all give no value.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    if (object.contains(key) && object.at(key).is_string()) {
        return object.at(key).get<std::string>();
    }
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------------------

std::string endpoint_name(CloudEndpoint endpoint) {
    switch (endpoint) {
    case CloudEndpoint::ValidateKey:
        return "validate-key";
    case CloudEndpoint::QuotaCheck:
        return "quota-check";
    case CloudEndpoint::Log:
        return "log";
    case CloudEndpoint::ProcessDocument:
        return "process-document";
    case CloudEndpoint::ProcessAsync:
        return "process-async";
    case CloudEndpoint::CheckFiles:
        return "check-files";
    case CloudEndpoint::TaskGet:
        return "task-get";
    case CloudEndpoint::TaskDelete:
        return "task-delete";
    case CloudEndpoint::TasksPoll:
        return "tasks-poll";
    case CloudEndpoint::Telemetry:
        return "telemetry";
    case CloudEndpoint::EnterpriseUsage:
        return "enterprise-usage";
    case CloudEndpoint::Other:
        return "other";
    }
    return "other";
}

// Inverts endpoint_name() by trying the values from 0 up to cloud_endpoint_count, so the
// enumerators have to stay contiguous and the count has to follow them.
std::optional<CloudEndpoint> endpoint_from_name(const std::string& name) {
    for (std::size_t i = 0; i < cloud_endpoint_count; ++i) {
        const auto endpoint = static_cast<CloudEndpoint>(i);
        if (endpoint_name(endpoint) == name) {
            return endpoint;
        }
    }
    return std::nullopt;
}

FakeResponse FakeResponse::json(int status, Json body) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

FakeResponse FakeResponse::raw(int status, std::string text, std::string content_type) {
    FakeResponse response;
    response.status = status;
    response.raw_body = std::move(text);
    response.content_type = std::move(content_type);
    return response;
}

FakeResponse FakeResponse::silence() {
    FakeResponse response;
    // A negative delay makes wait_delay() block until the service stops; the connection is then
    // closed without an answer. Clients can test their timeouts with it.
    response.delay_ms = -1;
    return response;
}

std::string RecordedRequest::header(const std::string& name) const {
    return header_value(headers, name);
}

// Tells a missing header from an empty one and compares names without regard to case.
bool RecordedRequest::has_header(const std::string& name) const {
    const std::string wanted = lower(name);
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& pair) { return lower(pair.first) == wanted; });
}

// Returns the first field of that name; later duplicates can be seen in fields.
std::optional<std::string> RecordedRequest::field(const std::string& name) const {
    for (const RecordedField& f : fields) {
        if (f.name == name) {
            return f.value;
        }
    }
    return std::nullopt;
}

// The form of an entry in the log file. Uploads appear by size and hash, and a plain body as its
// parsed JSON and its size, so the raw text of a body that isn't JSON isn't in the entry.
Json RecordedRequest::to_json() const {
    Json headers_json = Json::object();
    for (const auto& [name, value] : headers) {
        // Two headers with the same spelling share one key here, and the later one is kept.
        headers_json[name] = value;
    }
    Json fields_json = Json::array();
    for (const RecordedField& f : fields) {
        fields_json.push_back({{"name", f.name}, {"value", f.value}});
    }
    Json files_json = Json::array();
    for (const RecordedUpload& f : files) {
        files_json.push_back({{"field", f.field},
                              {"file_name", f.file_name},
                              {"content_type", f.content_type},
                              {"size", f.size},
                              {"sha256", f.sha256}});
    }
    const auto ms = [](std::chrono::system_clock::time_point point) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch())
            .count();
    };
    return Json{{"method", method},
                {"path", path},
                {"target", target},
                {"endpoint", endpoint_name(endpoint)},
                {"task_id", task_id},
                {"headers", headers_json},
                {"json", json},
                {"body_size", body_size},
                {"fields", fields_json},
                {"files", files_json},
                {"status", status},
                {"started_at", iso_time(started_at)},
                {"finished_at", iso_time(finished_at)},
                {"started_ms", ms(started_at)},
                {"finished_ms", ms(finished_at)}};
}

// ---------------------------------------------------------------------------------------

// One client connection: buffered reads, requests one after another (keep-alive).
class FakeCloudService::Connection {
public:
    Connection(FakeCloudService& service, int fd) : service_(service), fd_(fd) {}

    // Ends when the service stops, the peer leaves, a request is broken or the answer closes the
    // connection.
    void run() {
        while (!service_.stopping_) {
            if (!serve_one()) {
                return;
            }
        }
    }

private:
    // Appends what one recv() delivers and blocks until something arrives. False means end of
    // stream or an error; a shutdown of the socket by stop() also ends the wait this way.
    bool fill() {
        char chunk[read_chunk];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    // Returns a line without its line break. Bytes behind it stay in buffer_, where they may be
    // the start of the body or of the next request. No value means that the stream ended or that
    // the limit was passed without a line end.
    std::optional<std::string> read_line() {
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            if (buffer_.size() > max_header_bytes || !fill()) {
                return std::nullopt;
            }
        }
    }

    // Passes exactly `size` body bytes to the sink, in blocks.
    template <typename Sink> bool read_exact(std::uint64_t size, Sink&& sink) {
        while (size > 0) {
            if (buffer_.empty() && !fill()) {
                return false;
            }
            // Takes no more than this body still needs. With 10 bytes buffered and 4 wanted, the
            // sink gets 4 and the other 6 remain for the next request on the connection.
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size()));
            sink(buffer_.data(), take);
            buffer_.erase(0, take);
            size -= take;
        }
        return true;
    }

    // Reads a chunked body: a size line in hex, that many bytes and a line break, repeated until a
    // chunk of size 0. False means a truncated or malformed body.
    template <typename Sink> bool read_chunked(Sink&& sink) {
        for (;;) {
            const auto line = read_line();
            if (!line) {
                return false;
            }
            std::uint64_t size = 0;
            try {
                // Chunk extensions behind a semicolon are cut off: "1A;x=y" gives 26. A line that
                // doesn't start with a number makes std::stoull throw, which counts as malformed.
                size = std::stoull(line->substr(0, line->find(';')), nullptr, 16);
            } catch (const std::exception&) {
                return false;
            }
            if (size == 0) {
                // Trailers up to the empty line.
                for (;;) {
                    const auto trailer = read_line();
                    if (!trailer) {
                        return false;
                    }
                    if (trailer->empty()) {
                        return true;
                    }
                }
            }
            if (!read_exact(size, sink)) {
                return false;
            }
            // The line break after the chunk data reads as an empty line. Anything else means that
            // the announced size didn't match the data.
            const auto crlf = read_line();
            if (!crlf || !crlf->empty()) {
                return false;
            }
        }
    }

    // A raw body wins over the JSON body. Content-Length is computed here from the final text,
    // which lets the client find the end of the answer on a connection that stays open.
    bool send_response(const FakeResponse& response, bool keep_alive) {
        const std::string body = response.raw_body        ? *response.raw_body
                                 : response.status == 204 ? std::string()
                                                          : dump(response.body);
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           reason_for(response.status) + "\r\n";
        if (response.status != 204) {
            head += "Content-Type: " + response.content_type + "\r\n";
        }
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        for (const auto& [name, value] : response.headers) {
            head += name + ": " + value + "\r\n";
        }
        head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        return send_all(fd_, head + body);
    }

    // Handles one request from start to end. True means that the connection can carry another;
    // false makes run() give it up.
    bool serve_one() {
        std::optional<std::string> request_line;
        do { // tolerate stray empty lines between requests
            request_line = read_line();
            if (!request_line) {
                return false;
            }
        } while (request_line->empty());

        RecordedRequest request;
        // Taken once the request line is in, so idle time on a kept-alive connection doesn't count
        // as part of the request.
        request.started_at = std::chrono::system_clock::now();
        const auto parsed = http::parse_request_line(*request_line);
        if (!parsed) {
            // A request refused here or for its header size is answered but never routed, recorded
            // or counted in flight.
            send_response(FakeResponse::json(400, {{"detail", "Bad request line"}}), false);
            return false;
        }
        request.method = parsed->method;
        request.target = parsed->target;
        request.path = parsed->path;
        const std::string& version = parsed->version;

        std::size_t header_bytes = 0;
        for (;;) {
            const auto line = read_line();
            if (!line) {
                return false;
            }
            if (line->empty()) {
                break;
            }
            header_bytes += line->size();
            if (header_bytes > max_header_bytes) {
                send_response(FakeResponse::json(431, {{"detail", "Headers too large"}}), false);
                return false;
            }
            http::add_header_line(*line, request.headers);
        }
        route(request);

        // The count covers the body, the scripted delay and the sending of the answer, so slow
        // uploads overlap in the peaks. A client that already has its answer may still find its
        // request counted for a moment.
        service_.begin_flight(request.endpoint);
        const bool answered = read_body_and_answer(request, version);
        service_.end_flight(request.endpoint);
        return answered;
    }

    // Streams the body, fills in the parsed forms, gets the answer, waits out the delay, records
    // and sends. The request is recorded on each way out, also when no answer is sent, and status
    // is assigned just when one is about to go out.
    bool read_body_and_answer(RecordedRequest& request, const std::string& version) {
        if (lower(request.header("Expect")) == "100-continue") {
            // A client that sent this header may hold back its body until it sees the interim
            // answer.
            send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        std::unique_ptr<MultipartReader> multipart;
        if (const auto boundary = multipart_boundary(request.header("Content-Type"))) {
            multipart = std::make_unique<MultipartReader>(*boundary);
        }
        // Called for each block of the body. body_size counts everything, while the content goes
        // either to the multipart reader or, up to the limit, into request.body.
        auto sink = [&](const char* data, std::size_t size) {
            request.body_size += size;
            if (multipart) {
                multipart->feed(data, size);
            } else if (request.body.size() < max_kept_body) {
                request.body.append(data, std::min(size, max_kept_body - request.body.size()));
            }
        };
        bool complete = true;
        // Chunked transfer takes precedence over Content-Length. With neither header the body is
        // empty and counts as complete, as with a plain GET.
        if (lower(request.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
            complete = read_chunked(sink);
        } else if (const std::string length = request.header("Content-Length"); !length.empty()) {
            try {
                complete = read_exact(std::stoull(length), sink);
            } catch (const std::exception&) {
                complete = false;
            }
        }
        if (multipart) {
            multipart->finish(request);
        } else if (!request.body.empty()) {
            // Parsed without exceptions. Text that isn't JSON leaves json null, which the built-in
            // answers reject with 422 where they need an object; request.body still has the
            // original text.
            request.json = Json::parse(request.body, nullptr, false);
            if (request.json.is_discarded()) {
                request.json = nullptr;
            }
        }
        // A broken-off body is logged with what arrived but isn't answered, so it changes neither
        // credits nor tasks.
        if (!complete) {
            request.finished_at = std::chrono::system_clock::now();
            service_.record(std::move(request));
            return false;
        }

        FakeResponse response;
        try {
            // An exception, for example from a test's handler, becomes a 500 answer carrying its
            // text, so the client gets a reply and the test sees the cause.
            response = service_.answer(request);
        } catch (const std::exception& e) {
            response =
                FakeResponse::json(500, {{"detail", std::string("Fake failed: ") + e.what()}});
        }
        int delay = response.delay_ms;
        {
            std::lock_guard lock(service_.state_mutex_);
            const int endpoint_delay =
                service_.scripts_[static_cast<std::size_t>(request.endpoint)].delay_ms;
            // The two delays add up: 200 ms on the response and 300 ms on the endpoint make 500
            // ms. If either is negative, the answer never comes. The lock is released before the
            // wait, so one slow endpoint doesn't hold up the others.
            delay = (delay < 0 || endpoint_delay < 0) ? -1 : delay + endpoint_delay;
        }
        // The wait comes first, so a dropped connection can also be delayed. By now answer() has
        // run: credits taken or tasks created stay that way although the client gets nothing.
        if (!service_.wait_delay(delay) || response.drop_connection) {
            request.finished_at = std::chrono::system_clock::now();
            service_.record(std::move(request));
            return false;
        }
        // Has to be worked out before record() below, which takes the request and its headers
        // away.
        const bool keep_alive =
            lower(request.header("Connection")) != "close" && version != "HTTP/1.0";
        request.status = response.status;
        request.finished_at = std::chrono::system_clock::now();
        // Recorded before the answer leaves, so a caller that has its answer sees the entry.
        service_.record(std::move(request));
        return send_response(response, keep_alive) && keep_alive;
    }

    FakeCloudService& service_;
    int fd_;
    std::string buffer_;
};

// ---------------------------------------------------------------------------------------

FakeCloudService::FakeCloudService() : default_analysis_(default_analysis_template()) {}

// Stops the threads before the members they use are destroyed.
FakeCloudService::~FakeCloudService() {
    stop();
}

// Throws if already running. Starting again after stop() is allowed; the script, credits, tasks
// and log are kept from the earlier run.
void FakeCloudService::start(std::uint16_t port) {
    if (listen_fd_ >= 0) {
        throw std::runtime_error("fake cloud service already started");
    }
    listen_fd_ = http::listen_on_loopback(port, 256, port_);
    stopping_ = false;
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// Does nothing if the service isn't running. The order matters: raise the flag, wake the delayed
// answers, end the accept thread, then cut off and join the workers.
void FakeCloudService::stop() {
    if (listen_fd_ < 0) {
        return;
    }
    {
        // Set under the mutex that wait_delay() waits with. Otherwise the notification could fall
        // between a waiter's check of the flag and its sleep, and a silent answer would never end.
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The listening socket is closed after this join, so the accept thread can't end up using a
    // descriptor number that has since been given to something else.
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
    {
        // With the accept thread gone, no worker can be added any more. Shutting the sockets down
        // wakes workers that are blocked in recv().
        std::lock_guard lock(workers_mutex_);
        for (Worker& worker : workers_) {
            ::shutdown(worker.fd, SHUT_RDWR);
        }
    }
    // Called after the lock above is released, since it takes workers_mutex_ itself.
    reap_workers(true);
}

// Accepts until stop() shuts the listening socket down, which makes accept4() fail. An interrupted
// call, or a client that gave up before it was accepted, doesn't end the loop.
void FakeCloudService::accept_loop() {
    while (!stopping_) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return; // shut down
        }
        ++accepted_;
        // Finished workers are collected here, one pass per new client, so threads and descriptors
        // don't pile up in a long run. It has to come before the lock below, because it locks the
        // same mutex.
        reap_workers(false);
        std::lock_guard lock(workers_mutex_);
        // stop() may have raised the flag after accept4() returned; such a late client is closed
        // without a worker.
        if (stopping_) {
            ::close(client);
            return;
        }
        // Shared between the list entry and the thread, because the Worker is moved into the list
        // while the thread may already be running. The thread captures this pointer and the
        // descriptor, never the Worker itself.
        auto done = std::make_shared<std::atomic<bool>>(false);
        Worker worker;
        worker.fd = client;
        worker.done = done;
        worker.thread = std::thread([this, client, done] {
            serve(client);
            *done = true;
        });
        workers_.push_back(std::move(worker));
    }
}

// Tells the peer that the connection is over but leaves the descriptor open. reap_workers() closes
// it later, so stop() can't shut down a number that has been reused in the meantime.
void FakeCloudService::serve(int fd) {
    try {
        Connection(*this, fd).run();
    } catch (const std::exception&) {
        // A broken connection ends only itself.
    }
    ::shutdown(fd, SHUT_RDWR);
}

// Joins and closes either all workers or those that have set their done flag. The entries are
// first moved to a local list, so that the joins happen without the lock.
void FakeCloudService::reap_workers(bool all) {
    std::list<Worker> finished;
    {
        std::lock_guard lock(workers_mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || *it->done) {
                // The iterator is advanced before the splice takes effect; afterwards the moved
                // node belongs to the other list.
                finished.splice(finished.end(), workers_, it++);
            } else {
                ++it;
            }
        }
    }
    for (Worker& worker : finished) {
        worker.thread.join();
        ::close(worker.fd);
    }
}

std::string FakeCloudService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeCloudService::endpoint_url(const std::string& relative) const {
    return base_url() + api_prefix + relative;
}

// True means that the time has passed and the answer may go out; false means that the service is
// stopping. With a delay of 0 it returns at once, still reporting a stop.
bool FakeCloudService::wait_delay(int delay_ms) {
    std::unique_lock lock(stop_mutex_);
    if (delay_ms < 0) {
        stop_changed_.wait(lock, [this] { return stopping_.load(); });
        return false;
    }
    return !stop_changed_.wait_for(lock, std::chrono::milliseconds(delay_ms),
                                   [this] { return stopping_.load(); });
}

void FakeCloudService::begin_flight(CloudEndpoint endpoint) {
    std::lock_guard lock(flight_mutex_);
    const auto index = static_cast<std::size_t>(endpoint);
    // Counter and peak change under one lock, so a peak is a number of requests that really
    // overlapped. With 2 running, a third makes the count 3 and lifts a peak of 2 to 3.
    peak_ = std::max(peak_, ++in_flight_);
    peak_by_endpoint_[index] = std::max(peak_by_endpoint_[index], ++in_flight_by_endpoint_[index]);
}

void FakeCloudService::end_flight(CloudEndpoint endpoint) {
    std::lock_guard lock(flight_mutex_);
    --in_flight_;
    --in_flight_by_endpoint_[static_cast<std::size_t>(endpoint)];
}

// The file line and the list entry are written under one lock, so both have the same order. That
// order is the one in which requests ended, not the one in which they began.
void FakeCloudService::record(RecordedRequest request) {
    {
        std::lock_guard lock(log_mutex_);
        if (log_file_.is_open()) {
            log_file_ << dump(request.to_json()) << '\n';
            // Flushed per entry, so that another process following the file sees each request at
            // once.
            log_file_.flush();
        }
        log_.push_back(std::move(request));
    }
    log_changed_.notify_all();
}

// --- script -------------------------------------------------------------------------------

void FakeCloudService::set_expected_api_key(std::optional<std::string> key) {
    std::lock_guard lock(state_mutex_);
    expected_api_key_ = std::move(key);
}

void FakeCloudService::set_credits(long long credits) {
    std::lock_guard lock(state_mutex_);
    credits_ = credits;
}

long long FakeCloudService::credits() const {
    std::lock_guard lock(state_mutex_);
    return credits_;
}

// This answer repeats until it is replaced or cleared. Queued answers and a handler go before it.
void FakeCloudService::set_response(CloudEndpoint endpoint, FakeResponse response) {
    std::lock_guard lock(state_mutex_);
    scripts_[static_cast<std::size_t>(endpoint)].fixed = std::move(response);
}

// Each queued answer is used once, in the order of queueing; afterwards the endpoint returns to
// its handler, fixed or built-in answer.
void FakeCloudService::queue_response(CloudEndpoint endpoint, FakeResponse response) {
    std::lock_guard lock(state_mutex_);
    scripts_[static_cast<std::size_t>(endpoint)].queue.push_back(std::move(response));
}

// Adds to the delay of the chosen response, whatever its source, and also applies to a refused API
// key. A negative value silences the endpoint.
void FakeCloudService::set_delay(CloudEndpoint endpoint, int delay_ms) {
    std::lock_guard lock(state_mutex_);
    scripts_[static_cast<std::size_t>(endpoint)].delay_ms = delay_ms;
}

// An empty handler removes the current one, so the fixed or built-in answer applies again.
void FakeCloudService::set_handler(CloudEndpoint endpoint, Handler handler) {
    std::lock_guard lock(state_mutex_);
    scripts_[static_cast<std::size_t>(endpoint)].handler = std::move(handler);
}

// Returns to the built-in answer: the queue, handler, fixed response and delay all go at once.
void FakeCloudService::clear_endpoint(CloudEndpoint endpoint) {
    std::lock_guard lock(state_mutex_);
    scripts_[static_cast<std::size_t>(endpoint)] = EndpointScript{};
}

Json FakeCloudService::default_analysis_template() {
    // Keys deliberately out of alphabetical order: readers must keep the answer's order.
    Json fields = Json::object();
    fields["vendor_name"] = "Acme Supplies";
    fields["invoice_number"] = "INV-2024-001";
    fields["invoice_date"] = "2024-03-15";
    fields["total_amount"] = "1250.00";
    Json analysis = Json::object();
    analysis["document_type"] = "Invoice";
    analysis["is_predefined_type"] = true;
    analysis["document_year"] = "2024";
    // {stem} is replaced by fill_template() when the analysis is handed out: for "scan.pdf" the
    // text reads "Invoice scan from Acme Supplies".
    analysis["document_summary"] = "Invoice {stem} from Acme Supplies";
    analysis["matched_fields"] = fields;
    analysis["confidence"] = 0.95;
    return analysis;
}

void FakeCloudService::set_default_analysis(Json analysis_template) {
    std::lock_guard lock(state_mutex_);
    default_analysis_ = std::move(analysis_template);
}

void FakeCloudService::set_analysis_for_name(const std::string& file_name, Json analysis) {
    std::lock_guard lock(state_mutex_);
    analysis_by_name_[file_name] = std::move(analysis);
}

// Hash keys are stored in lower case and lowered again on lookup, so tests may write them either
// way.
void FakeCloudService::set_analysis_for_sha256(const std::string& sha256, Json analysis) {
    std::lock_guard lock(state_mutex_);
    analysis_by_sha256_[lower(sha256)] = std::move(analysis);
}

// The locking form for outside callers. Code that already holds state_mutex_ has to call
// analysis_for_locked() instead, or it would lock the same mutex twice.
Json FakeCloudService::analysis_for(const std::string& file_name, const std::string& sha256) const {
    std::lock_guard lock(state_mutex_);
    return analysis_for_locked(file_name, sha256);
}

// Needs state_mutex_ held. Content goes before name, and name before the default. Placeholders are
// filled in the default alone; an analysis set for a hash or a name is returned exactly as given.
Json FakeCloudService::analysis_for_locked(const std::string& file_name,
                                           const std::string& sha256) const {
    if (const auto it = analysis_by_sha256_.find(lower(sha256)); it != analysis_by_sha256_.end()) {
        return it->second;
    }
    if (const auto it = analysis_by_name_.find(file_name); it != analysis_by_name_.end()) {
        return it->second;
    }
    return fill_template(default_analysis_, file_name);
}

void FakeCloudService::set_default_task_plan(FakeTaskPlan plan) {
    std::lock_guard lock(state_mutex_);
    default_plan_ = std::move(plan);
}

void FakeCloudService::set_task_plan_for_name(const std::string& file_name, FakeTaskPlan plan) {
    std::lock_guard lock(state_mutex_);
    plan_by_name_[file_name] = std::move(plan);
}

void FakeCloudService::set_task_plan_for_sha256(const std::string& sha256, FakeTaskPlan plan) {
    std::lock_guard lock(state_mutex_);
    plan_by_sha256_[lower(sha256)] = std::move(plan);
}

// Same order of choice as for the analysis: hash, name, default. Needs state_mutex_ held.
FakeTaskPlan FakeCloudService::plan_for_locked(const std::string& file_name,
                                               const std::string& sha256) const {
    if (const auto it = plan_by_sha256_.find(lower(sha256)); it != plan_by_sha256_.end()) {
        return it->second;
    }
    if (const auto it = plan_by_name_.find(file_name); it != plan_by_name_.end()) {
        return it->second;
    }
    return default_plan_;
}

void FakeCloudService::add_known_file(KnownFile file) {
    std::lock_guard lock(state_mutex_);
    file.sha256 = lower(file.sha256);
    // std::move is just a cast here, so file.sha256 is still whole when the map looks up the key;
    // the content moves in the assignment that follows.
    known_files_[file.sha256] = std::move(file);
}

void FakeCloudService::put_task(FakeTask task) {
    std::lock_guard lock(state_mutex_);
    tasks_[task.id] = std::move(task);
}

// Returns a copy, so looking at a task doesn't count as a poll and the result doesn't change
// later.
std::optional<FakeTask> FakeCloudService::task(const std::string& id) const {
    std::lock_guard lock(state_mutex_);
    const auto it = tasks_.find(id);
    return it == tasks_.end() ? std::nullopt : std::optional<FakeTask>(it->second);
}

std::vector<std::string> FakeCloudService::task_ids() const {
    std::lock_guard lock(state_mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, task] : tasks_) {
        ids.push_back(id);
    }
    return ids;
}

// Appends to an existing file. Requests recorded earlier aren't written to it.
void FakeCloudService::set_log_file(const std::string& path) {
    std::lock_guard lock(log_mutex_);
    log_file_.close();
    log_file_.open(path, std::ios::out | std::ios::app);
    // close() sets the fail bit if no file was open, but a successful open() clears it again, so
    // this test reflects the open alone.
    if (!log_file_) {
        throw std::runtime_error("cannot open request log " + path);
    }
}

// Applies a script section by section; sections that are absent leave the current settings alone.
// Each setter locks for itself, and an exception part-way leaves the earlier sections in force.
void FakeCloudService::load_script(const Json& script) {
    if (!script.is_object()) {
        throw std::runtime_error("script must be a JSON object");
    }
    if (script.contains("api_key")) {
        // A null key turns the check off, whereas a script without the member leaves the expected
        // key unchanged.
        set_expected_api_key(
            script.at("api_key").is_null()
                ? std::nullopt
                : std::optional<std::string>(script.at("api_key").get<std::string>()));
    }
    if (script.contains("credits")) {
        set_credits(script.at("credits").get<long long>());
    }
    if (script.contains("endpoints")) {
        for (const auto& [name, entry] : script.at("endpoints").items()) {
            const auto endpoint = endpoint_from_name(name);
            if (!endpoint) {
                throw std::runtime_error("unknown endpoint in script: " + name);
            }
            // Decides what delay_ms means in this entry. Next to one of these members it belongs
            // to the fixed response; standing alone it delays the endpoint and leaves the built-in
            // answer in place. So it is never counted twice.
            const bool fixed = entry.contains("status") || entry.contains("body") ||
                               entry.contains("raw_body") || entry.contains("headers") ||
                               entry.contains("drop_connection");
            if (fixed) {
                set_response(*endpoint, response_from_json(entry));
            } else if (entry.contains("delay_ms")) {
                set_delay(*endpoint, entry.at("delay_ms").get<int>());
            }
            if (entry.contains("queue")) {
                for (const Json& item : entry.at("queue")) {
                    queue_response(*endpoint, response_from_json(item));
                }
            }
        }
    }
    if (script.contains("analysis")) {
        const Json& analysis = script.at("analysis");
        if (analysis.contains("default")) {
            set_default_analysis(analysis.at("default"));
        }
        // Held in a named variable because items() refers to the object it iterates over; a
        // temporary could be gone before the loop runs.
        const Json by_name = analysis.value("by_name", Json::object());
        for (const auto& [name, value] : by_name.items()) {
            set_analysis_for_name(name, value);
        }
        const Json by_sha256 = analysis.value("by_sha256", Json::object());
        for (const auto& [hash, value] : by_sha256.items()) {
            set_analysis_for_sha256(hash, value);
        }
    }
    if (script.contains("task_plans")) {
        const Json& plans = script.at("task_plans");
        // A missing default yields a null, for which plan_from_json() returns no value, and the
        // present default plan stays.
        if (const auto plan = plan_from_json(plans.value("default", Json()))) {
            set_default_task_plan(*plan);
        }
        const Json by_name = plans.value("by_name", Json::object());
        for (const auto& [name, value] : by_name.items()) {
            if (const auto plan = plan_from_json(value)) {
                set_task_plan_for_name(name, *plan);
            }
        }
        const Json by_sha256 = plans.value("by_sha256", Json::object());
        for (const auto& [hash, value] : by_sha256.items()) {
            if (const auto plan = plan_from_json(value)) {
                set_task_plan_for_sha256(hash, *plan);
            }
        }
    }
    const Json known_files = script.value("known_files", Json::array());
    for (const Json& entry : known_files) {
        add_known_file({entry.at("sha256").get<std::string>(),
                        entry.value("extracted_data", Json()),
                        optional_text(entry, "document_type"),
                        optional_text(entry, "processed_by_first_name")});
    }
    // Tasks come after the plans, so a task without a plan of its own gets the default set by the
    // same script.
    const Json tasks = script.value("tasks", Json::array());
    for (const Json& entry : tasks) {
        FakeTask task;
        task.id = entry.at("id").get<std::string>();
        task.status = entry.value("status", task.status);
        task.current_offset = entry.value("current_offset", 0.0);
        task.extracted_data = entry.value("extracted_data", Json());
        task.error_message = optional_text(entry, "error_message");
        task.document_type = optional_text(entry, "document_type");
        if (const auto plan = plan_from_json(entry.value("plan", Json()))) {
            task.plan = *plan;
        } else {
            task.plan = default_plan_;
        }
        put_task(std::move(task));
    }
}

// --- log ----------------------------------------------------------------------------------

std::vector<RecordedRequest> FakeCloudService::requests() const {
    std::lock_guard lock(log_mutex_);
    return log_;
}

std::vector<RecordedRequest> FakeCloudService::requests(CloudEndpoint endpoint) const {
    std::lock_guard lock(log_mutex_);
    std::vector<RecordedRequest> selected;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(selected),
                 [endpoint](const RecordedRequest& r) { return r.endpoint == endpoint; });
    return selected;
}

std::size_t FakeCloudService::request_count(CloudEndpoint endpoint) const {
    std::lock_guard lock(log_mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(),
                      [endpoint](const RecordedRequest& r) { return r.endpoint == endpoint; }));
}

std::size_t FakeCloudService::request_count() const {
    std::lock_guard lock(log_mutex_);
    return log_.size();
}

// Counts the requests recorded so far, not just those that arrive during the wait, and is
// satisfied by more than count. False means that the timeout passed first. After clear_requests()
// counting starts at zero again.
bool FakeCloudService::wait_for_requests(CloudEndpoint endpoint, std::size_t count,
                                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(log_mutex_);
    return log_changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(log_.begin(), log_.end(), [endpoint](const RecordedRequest& r) {
                       return r.endpoint == endpoint;
                   })) >= count;
    });
}

// Empties the list in memory; the log file and the in-flight peaks are left alone.
void FakeCloudService::clear_requests() {
    std::lock_guard lock(log_mutex_);
    log_.clear();
}

int FakeCloudService::in_flight() const {
    std::lock_guard lock(flight_mutex_);
    return in_flight_;
}

int FakeCloudService::peak_in_flight() const {
    std::lock_guard lock(flight_mutex_);
    return peak_;
}

int FakeCloudService::peak_in_flight(CloudEndpoint endpoint) const {
    std::lock_guard lock(flight_mutex_);
    return peak_by_endpoint_[static_cast<std::size_t>(endpoint)];
}

// Starts from the requests now running instead of zero, so a peak can't be lower than the current
// count.
void FakeCloudService::reset_peaks() {
    std::lock_guard lock(flight_mutex_);
    peak_ = in_flight_;
    peak_by_endpoint_ = in_flight_by_endpoint_;
}

// --- answers ------------------------------------------------------------------------------

FakeResponse FakeCloudService::answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(state_mutex_);
        if (expected_api_key_ && request.header("X-API-Key") != *expected_api_key_) {
            return FakeResponse::json(401, {{"detail", "Invalid API key"}});
        }
        EndpointScript& script = scripts_[static_cast<std::size_t>(request.endpoint)];
        if (!script.queue.empty()) {
            // Taken out under the lock, so two simultaneous requests can't receive the same queued
            // answer.
            FakeResponse next = std::move(script.queue.front());
            script.queue.pop_front();
            return next;
        }
        // Copied so that it can be called after the lock is released, and so that set_handler()
        // can replace it while it runs.
        handler = script.handler;
        if (!handler && script.fixed) {
            return *script.fixed;
        }
    }
    if (handler) {
        return handler(request); // outside the lock: a handler may use the service
    }
    return builtin_answer(request);
}

// Called without state_mutex_ held: the branches that need it, and the answer_ methods, take it
// themselves.
FakeResponse FakeCloudService::builtin_answer(const RecordedRequest& request) {
    switch (request.endpoint) {
    case CloudEndpoint::ValidateKey:
        // Needs no check of its own, since answer() has already refused a wrong key.
        return FakeResponse::json(200, {{"valid", true}, {"message", "API key is valid"}});
    case CloudEndpoint::QuotaCheck: {
        std::lock_guard lock(state_mutex_);
        Json warning = nullptr;
        // Warns from 1 to 9 credits. At 10 the warning is null, and so it is at 0, where
        // has_credits is false instead.
        if (credits_ > 0 && credits_ < 10) {
            warning = "Only " + std::to_string(credits_) + " credits left";
        }
        return FakeResponse::json(
            200,
            {{"has_credits", credits_ > 0}, {"credits_remaining", credits_}, {"warning", warning}});
    }
    case CloudEndpoint::Log:
        return answer_log(request);
    case CloudEndpoint::ProcessDocument:
        return answer_process_document(request);
    case CloudEndpoint::ProcessAsync:
        return answer_process_async(request);
    case CloudEndpoint::CheckFiles:
        return answer_check_files(request);
    case CloudEndpoint::TaskGet:
        return answer_task_get(request);
    case CloudEndpoint::TaskDelete:
        return answer_task_delete(request);
    case CloudEndpoint::TasksPoll:
        return answer_tasks_poll(request);
    case CloudEndpoint::Telemetry:
    case CloudEndpoint::EnterpriseUsage:
        if (!request.json.is_object()) {
            return FakeResponse::json(422, {{"detail", "JSON body required"}});
        }
        return FakeResponse::json(200, {{"status", "ok"}});
    case CloudEndpoint::Other:
        break;
    }
    return FakeResponse::json(404, {{"detail", "Not Found"}});
}

// Books usage against the credits. If they don't cover the amount, nothing is taken: with 3 left,
// a request for 5 gets 402 and the 3 remain.
FakeResponse FakeCloudService::answer_log(const RecordedRequest& request) {
    if (!request.json.is_object() || !request.json.contains("file_hash")) {
        return FakeResponse::json(422, {{"detail", "file_hash is required"}});
    }
    const Json used = request.json.value("credits_used", Json(1));
    // A missing amount, or one that isn't an integer, counts as 1.
    const long long credits_used = used.is_number_integer() ? used.get<long long>() : 1;
    std::lock_guard lock(state_mutex_);
    if (credits_ < credits_used) {
        return FakeResponse::json(402, {{"detail", "Insufficient credits"}});
    }
    credits_ -= credits_used;
    return FakeResponse::json(200, {{"id", "log-" + std::to_string(next_log_id_++)},
                                    {"credits_remaining", credits_},
                                    {"message", "Usage logged"}});
}

// Answers at once with the analysis and takes one credit. The upload is known by its name, size
// and hash alone, and the last-named is what selects a prepared analysis.
FakeResponse FakeCloudService::answer_process_document(const RecordedRequest& request) {
    const auto file = std::find_if(request.files.begin(), request.files.end(),
                                   [](const RecordedUpload& f) { return f.field == "file"; });
    if (file == request.files.end()) {
        return FakeResponse::json(422, {{"detail", "No file uploaded"}});
    }
    std::lock_guard lock(state_mutex_);
    if (credits_ <= 0) {
        // Here detail is an object, unlike the plain text of the other errors, so a client has to
        // cope with both forms.
        return FakeResponse::json(402, {{"detail",
                                         {{"message", "Insufficient credits"},
                                          {"credits_remaining", 0},
                                          {"buy_more_url", "https://scrivara.app/pricing"}}}});
    }
    --credits_;
    return FakeResponse::json(200, analysis_for_locked(file->file_name, file->sha256));
}

// Creates a task that later polls bring to its end. A known file is answered as already completed
// and costs no credit, unless force_reprocess is exactly "true".
FakeResponse FakeCloudService::answer_process_async(const RecordedRequest& request) {
    const auto file = std::find_if(request.files.begin(), request.files.end(),
                                   [](const RecordedUpload& f) { return f.field == "file"; });
    if (file == request.files.end()) {
        return FakeResponse::json(422, {{"detail", "No file uploaded"}});
    }
    const bool force = request.field("force_reprocess").value_or("false") == "true";
    std::lock_guard lock(state_mutex_);
    FakeTask task;
    // The number is used up even if the request is then refused for lack of credits, so ids can
    // have gaps.
    task.id = "task-" + std::to_string(next_task_++);
    task.file_name = file->file_name;
    task.sha256 = file->sha256;
    // The plan is fixed at upload; setting another plan later doesn't affect this task.
    task.plan = plan_for_locked(file->file_name, file->sha256);

    // Comes before the credit check, so known files are still answered with no credits left. The
    // keys match because the upload hash and the stored hashes are both in lower case.
    if (const auto known = known_files_.find(file->sha256); known != known_files_.end() && !force) {
        task.status = "COMPLETED";
        task.current_offset = 100;
        task.extracted_data = known->second.extracted_data.is_null()
                                  ? analysis_for_locked(file->file_name, file->sha256)
                                  : known->second.extracted_data;
        task.document_type = known->second.document_type;
        // Without a type given for the known file, the one named in the analysis is used, if it is
        // a text.
        if (!task.document_type && task.extracted_data.is_object() &&
            task.extracted_data.contains("document_type") &&
            task.extracted_data["document_type"].is_string()) {
            task.document_type = task.extracted_data["document_type"].get<std::string>();
        }
        // Built before the task is moved into the map, because it needs the id.
        Json body = {{"task_id", task.id}, {"status", "COMPLETED"}, {"deduplicated", true}};
        body["processed_by_first_name"] = known->second.processed_by_first_name
                                              ? Json(*known->second.processed_by_first_name)
                                              : Json(nullptr);
        tasks_[task.id] = std::move(task);
        return FakeResponse::json(200, body);
    }
    if (credits_ <= 0) {
        return FakeResponse::json(402, {{"detail", "Insufficient credits"}});
    }
    --credits_;
    Json body = {{"task_id", task.id}, {"status", task.status}, {"deduplicated", false}};
    tasks_[task.id] = std::move(task);
    return FakeResponse::json(200, body);
}

// Returns one result per hash in the order asked, duplicates included, and takes no credits. A
// single entry that isn't a text refuses the whole request.
FakeResponse FakeCloudService::answer_check_files(const RecordedRequest& request) {
    if (!request.json.is_object() || !request.json.contains("file_hashes") ||
        !request.json.at("file_hashes").is_array()) {
        return FakeResponse::json(422, {{"detail", "file_hashes must be a list"}});
    }
    std::lock_guard lock(state_mutex_);
    Json results = Json::array();
    for (const Json& hash : request.json.at("file_hashes")) {
        if (!hash.is_string()) {
            return FakeResponse::json(422, {{"detail", "file_hashes must hold texts"}});
        }
        const std::string key = lower(hash.get<std::string>());
        // Echoes the hash as it was sent, while the lookup uses lower case, so clients can match
        // results by their own spelling.
        Json entry = {{"file_hash", hash}};
        if (const auto known = known_files_.find(key); known != known_files_.end()) {
            const KnownFile& file = known->second;
            entry["processed"] = true;
            // No file name is known here, so placeholders in the default analysis become empty
            // texts.
            entry["extracted_data"] =
                file.extracted_data.is_null() ? analysis_for_locked("", key) : file.extracted_data;
            entry["document_type"] = file.document_type ? Json(*file.document_type) : Json(nullptr);
            entry["processed_by_first_name"] =
                file.processed_by_first_name ? Json(*file.processed_by_first_name) : Json(nullptr);
        } else {
            entry["processed"] = false;
            entry["extracted_data"] = nullptr;
            entry["document_type"] = nullptr;
            entry["processed_by_first_name"] = nullptr;
        }
        results.push_back(entry);
    }
    return FakeResponse::json(200, {{"results", results}});
}

// Moves a task one step on and returns its JSON; needs state_mutex_ held. Progress depends on the
// number of polls, not on time. With polls 3 and offset_step 30, starting from offset 0, the first
// two polls show 30 and 60, and the third shows COMPLETED with 100.
Json FakeCloudService::advance_task(FakeTask& task) {
    const bool finished =
        task.status == "COMPLETED" || task.status == "FAILED" || task.status == "CANCELLED";
    if (!finished) {
        ++task.polls;
        const FakeTaskPlan& plan = task.plan;
        // A plan with polls of 1 or less ends at the first poll. Stay never ends, however often it
        // is asked.
        if (plan.outcome != FakeTaskPlan::Outcome::Stay && task.polls >= plan.polls) {
            if (plan.outcome == FakeTaskPlan::Outcome::Complete) {
                task.status = "COMPLETED";
                task.current_offset = 100;
                if (task.extracted_data.is_null()) {
                    // Looked up on completion, not at upload, so an analysis set in between is
                    // used. Data that a task already carries is kept.
                    task.extracted_data = analysis_for_locked(task.file_name, task.sha256);
                }
                if (!task.document_type && task.extracted_data.is_object() &&
                    task.extracted_data.contains("document_type") &&
                    task.extracted_data["document_type"].is_string()) {
                    task.document_type = task.extracted_data["document_type"].get<std::string>();
                }
            } else {
                task.status = "FAILED";
                task.error_message = plan.error_message;
            }
        } else {
            // Held at 99 so that 100 is seen with a completed task and not before.
            task.current_offset = std::min(99.0, task.current_offset + plan.offset_step);
        }
    }
    return task_json(task);
}

Json FakeCloudService::task_json(const FakeTask& task) {
    return {{"id", task.id},
            {"status", task.status},
            {"current_offset", task.current_offset},
            {"extracted_data", task.extracted_data},
            {"error_message", task.error_message ? Json(*task.error_message) : Json(nullptr)},
            {"document_type", task.document_type ? Json(*task.document_type) : Json(nullptr)}};
}

FakeResponse FakeCloudService::answer_task_get(const RecordedRequest& request) {
    std::lock_guard lock(state_mutex_);
    const auto it = tasks_.find(request.task_id);
    if (it == tasks_.end()) {
        return FakeResponse::json(404, {{"detail", "Task not found"}});
    }
    // The request itself advances the task, and it shares the poll counter with the batch poll.
    return FakeResponse::json(200, advance_task(it->second));
}

FakeResponse FakeCloudService::answer_task_delete(const RecordedRequest& request) {
    std::lock_guard lock(state_mutex_);
    const auto it = tasks_.find(request.task_id);
    if (it == tasks_.end()) {
        return FakeResponse::json(404, {{"detail", "Task not found"}});
    }
    // The task stays in the map, whatever its status was. Later polls report CANCELLED, and
    // advance_task() no longer changes it.
    it->second.status = "CANCELLED";
    return FakeResponse::json(200, {{"id", it->second.id}, {"status", "CANCELLED"}});
}

// Advances the listed tasks in one request. Ids that are unknown or aren't texts are left out of
// the answer instead of failing it, and an id listed twice is advanced twice.
FakeResponse FakeCloudService::answer_tasks_poll(const RecordedRequest& request) {
    if (!request.json.is_object() || !request.json.contains("task_ids") ||
        !request.json.at("task_ids").is_array()) {
        return FakeResponse::json(422, {{"detail", "task_ids must be a list"}});
    }
    std::lock_guard lock(state_mutex_);
    Json tasks = Json::array();
    for (const Json& id : request.json.at("task_ids")) {
        if (!id.is_string()) {
            continue;
        }
        if (const auto it = tasks_.find(id.get<std::string>()); it != tasks_.end()) {
            tasks.push_back(advance_task(it->second));
        }
    }
    return FakeResponse::json(200, {{"tasks", tasks}});
}

} // namespace scrivara::fakes
