// The one exchange engine: ServiceRequest -> http::Request -> Answer.
#include "client/exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "http/multipart.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "utils/caller_lock.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/file_write.hpp"
#include "utils/interrupt.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::client {

// ---- Wording -------------------------------------------------------------------

Error Wording::transport(std::string_view description) const {
    return {transport_kind, transport_prefix + std::string(description)};
}

Error Wording::body(std::string_view description) const { return {body_kind, body_prefix + std::string(description)}; }

// ---- ServiceRequest --------------------------------------------------------------

ServiceRequest ServiceRequest::make(std::string method, std::string path) {
    ServiceRequest r;
    r.method_ = std::move(method);
    r.target_ = std::move(path);
    return r;
}

ServiceRequest ServiceRequest::to_url(std::string method, std::string url) {
    ServiceRequest r = make(std::move(method), std::move(url));
    r.absolute_ = true;
    r.auth_ = Auth::None;
    return r;
}

void ServiceRequest::append_query_key(std::string_view key) {
    // The first pair added opens the query, even after a path segment that
    // holds a "?" of its own.
    target_ += has_query_ ? '&' : '?';
    has_query_ = true;
    target_ += key;
    target_ += '=';
}

ServiceRequest& ServiceRequest::query(std::string_view key, std::string_view text) {
    append_query_key(key);
    target_ += http::encode_query_value(text);
    return *this;
}

ServiceRequest& ServiceRequest::query(std::string_view key, int64_t number) {
    append_query_key(key);
    target_ += std::to_string(number);
    return *this;
}

ServiceRequest& ServiceRequest::query(std::string_view key, bool flag) {
    append_query_key(key);
    target_ += flag ? "true" : "false";
    return *this;
}

ServiceRequest& ServiceRequest::trimmed_base() {
    trimmed_base_ = true;
    return *this;
}

ServiceRequest& ServiceRequest::accept(std::optional<std::string> value) {
    accept_ = std::move(value);
    return *this;
}

ServiceRequest& ServiceRequest::content_type(std::optional<std::string> value) {
    content_type_ = std::move(value);
    return *this;
}

ServiceRequest& ServiceRequest::header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

ServiceRequest& ServiceRequest::anonymous() {
    auth_ = Auth::None;
    given_token_.reset();
    return *this;
}

ServiceRequest& ServiceRequest::token(const std::optional<std::string>& token) {
    if (!token) return anonymous();
    auth_ = Auth::Given;
    given_token_ = token;
    return *this;
}

ServiceRequest& ServiceRequest::json(std::string text) {
    body_ = std::move(text);
    content_type_ = "application/json";
    return *this;
}

ServiceRequest& ServiceRequest::body(std::string bytes) {
    body_ = std::move(bytes);
    return *this;
}

ServiceRequest& ServiceRequest::body_view(std::string_view bytes) {
    body_view_ = bytes;
    return *this;
}

ServiceRequest& ServiceRequest::text_part(std::string name, std::string_view value) {
    FormPart p;
    p.kind = FormPart::Kind::Text;
    p.name = std::move(name);
    p.content = value;
    parts_.push_back(std::move(p));
    return *this;
}

ServiceRequest& ServiceRequest::file_part(std::string name, std::string_view content, std::string file_name) {
    FormPart p;
    p.kind = FormPart::Kind::File;
    p.name = std::move(name);
    p.content = content;
    p.file_name = std::move(file_name);
    parts_.push_back(std::move(p));
    return *this;
}

ServiceRequest& ServiceRequest::streamed_file_part(std::string name, std::string path, std::string file_name,
                                                   utils::progress::PartProgress progress) {
    FormPart p;
    p.kind = FormPart::Kind::StreamedFile;
    p.name = std::move(name);
    p.path = std::move(path);
    p.file_name = std::move(file_name);
    p.progress = std::move(progress);
    parts_.push_back(std::move(p));
    return *this;
}

ServiceRequest& ServiceRequest::to_file(std::filesystem::path path, std::function<bool(long)> streams) {
    destination_ = Destination::File;
    file_ = std::move(path);
    file_statuses_ = std::move(streams);
    return *this;
}

ServiceRequest& ServiceRequest::discard_body() {
    destination_ = Destination::Discard;
    return *this;
}

ServiceRequest& ServiceRequest::returning_statuses() {
    statuses_ = Statuses::Returned;
    return *this;
}

ServiceRequest& ServiceRequest::wording(Wording w) {
    wording_ = std::move(w);
    return *this;
}

ServiceRequest& ServiceRequest::releasing_lock() {
    release_lock_ = true;
    return *this;
}

ServiceRequest& ServiceRequest::no_connect_timeout() {
    connect_timeout_ = false;
    return *this;
}

ServiceRequest& ServiceRequest::fresh_connection() {
    fresh_connection_ = true;
    return *this;
}

std::optional<std::string_view> ServiceRequest::body_bytes() const {
    if (body_) return std::string_view(*body_);
    return body_view_;
}

bool ServiceRequest::streams_to_file(long status) const {
    if (destination_ != Destination::File) return false;
    return file_statuses_ ? file_statuses_(status) : http::is_success(status);
}

// ---- Answer ----------------------------------------------------------------------

bool Answer::ok() const { return http::is_success(status_); }

std::optional<std::string> Answer::header(std::string_view name) const { return http::find_header(headers_, name); }

std::string Answer::text() const { return http::decode_text(headers_, body_); }

utils::json::Json Answer::json() const {
    if (broken_) throw body_error(*broken_);
    try {
        return utils::json::parse(body_);
    } catch (const utils::json::ParseError& e) {
        throw body_error(e.what());
    }
}

namespace {

// The "detail" member of a JSON object text, as a message shows it; none for
// any other text. Only a text that can be an object is parsed: parsing a long
// body that is a JSON string or list would copy it whole.
std::optional<std::string> detail_of(std::string_view text) {
    if (utils::json::TextReader(text).skip_ws() != '{') return std::nullopt;
    try {
        utils::json::Json value = utils::json::parse(text);
        auto it = value.find("detail");
        if (it != value.end()) return it->is_string() ? std::move(it->get_ref<std::string&>()) : utils::json::dump(*it);
    } catch (const std::exception&) {
        // Not JSON: the whole body is the message.
    }
    return std::nullopt;
}

// What a status puts around the message of its failure, and the class it gives.
struct StatusFrame {
    Exc kind = Exc::ValueError;
    std::string head;  // "HTTP 404 Not Found", with ": " before a message
    std::string_view tail;
};

StatusFrame status_frame(long status, bool has_message) {
    StatusFrame f;
    f.head = "HTTP " + http::status_text(status) + (has_message ? ": " : "");
    switch (status) {
        case 401: f.kind = Exc::PermissionError; break;
        case 403:
            f.kind = Exc::PermissionError;
            f.tail =
                ". Hint: call client.get_my_permissions(dataset_id=...) or has_permission('dataset.write', "
                "dataset_id=...).";
            break;
        case 409: f.kind = Exc::RuntimeError; break;
        case 429:
            f.kind = Exc::RuntimeError;
            f.tail = " (server busy \u2014 retry after Retry-After / retryAfterSeconds)";
            break;
        default: break;
    }
    return f;
}

// The error of a status with its message (the "detail" rule applied).
Error message_error(long status, std::string_view message) {
    const StatusFrame f = status_frame(status, !message.empty());
    std::string text;
    text.reserve(f.head.size() + message.size() + f.tail.size());
    text.append(f.head).append(message).append(f.tail);
    return {f.kind, std::move(text)};
}

// A message made in the body it quotes, with a NUL byte after it.
class HeldBody final : public HeldText {
public:
    explicit HeldBody(http::BodyBuffer message) : message_(std::move(message)) { message_.append("", 1); }
    std::string_view view() const noexcept override { return message_.view().substr(0, message_.size() - 1); }
    void give_back(size_t n) noexcept override { message_.drop_front(std::min(n, message_.size() - 1)); }

private:
    http::BodyBuffer message_;
};

}  // namespace

Error status_error(long status, std::string_view body) {
    const std::optional<std::string> detail = detail_of(body);
    return message_error(status, detail ? std::string_view(*detail) : body);
}

Error status_error(Answer answer) {
    const long status = answer.status();
    if (answer.broken()) return message_error(status, {});
    http::BodyBuffer body = answer.take_body();
    if (!http::is_own_text(answer.headers(), body)) {
        // The text is a copy: the body goes before the message is made of it.
        const std::string text = http::decode_text(answer.headers(), body);
        body = http::BodyBuffer();
        return status_error(status, text);
    }
    if (std::optional<std::string> detail = detail_of(body)) {
        body = http::BodyBuffer();
        return message_error(status, *detail);
    }
    // The body is its own text and the whole message: the message is made
    // around it, in its block, grown once to its size where it can be (else
    // as prepend and append grow it).
    const StatusFrame f = status_frame(status, !body.empty());
    body.try_reserve(f.head.size() + body.size() + f.tail.size() + 1);
    body.prepend(f.head.data(), f.head.size());
    body.append(f.tail.data(), f.tail.size());
    return {f.kind, std::make_shared<HeldBody>(std::move(body))};
}

std::optional<std::string> request_token(const ServiceRequest& request,
                                         const std::optional<std::string>& session_token) {
    switch (request.auth()) {
        case ServiceRequest::Auth::None: return std::nullopt;
        case ServiceRequest::Auth::Given: return request.given_token();
        case ServiceRequest::Auth::Session:
            if (session_token) return session_token;
            throw Error(Exc::PermissionError, "Not authenticated. Call connect() first.");
    }
    return std::nullopt;
}

Answer settle(const ServiceRequest& request, Answer answer) {
    answer.set_wording(request.failure_wording());
    if (request.statuses() == ServiceRequest::Statuses::Returned) return answer;
    if (!answer.ok()) throw status_error(std::move(answer));
    if (answer.broken()) throw answer.body_error(*answer.broken());
    return answer;
}

namespace {

// A file part read while the body is sent. The file is read ahead in
// blocks, but handed to the body in chunks of at most kChunk bytes, and each
// chunk is counted (and, when due, reported) just before it goes out: the
// first chunk, every chunk that changes the rounded percentage, and every
// chunk from the one that reaches the total.
class FileStream final : public http::BodySource {
public:
    static constexpr size_t kChunk = 4096;
    static constexpr size_t kReadAhead = 16 * kChunk;

    // Opens the file; OSError "Cannot open {path}: {}" when it cannot.
    FileStream(const std::string& path, uint64_t total, utils::progress::PartProgress progress)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), total_(total), progress_(std::move(progress)) {
        if (!fd_.is_open()) throw Error(Exc::OSError, "Cannot open " + path + ": " + utils::text::os_error(errno));
        buffer_.reset(new char[kReadAhead]);
    }

    size_t read(char* buf, size_t n) override {
        size_t done = 0;
        while (done < n) {
            if (handed_ == chunk_end_) {
                if (chunk_end_ == buffered_ && !refill()) break;
                chunk_end_ = std::min(chunk_end_ + kChunk, buffered_);
                count(chunk_end_ - handed_);
            }
            size_t take = std::min(n - done, chunk_end_ - handed_);
            std::memcpy(buf + done, buffer_.get() + handed_, take);
            handed_ += take;
            done += take;
        }
        return done;
    }

    // No declared length: the body goes out chunked, although the total is known.
    std::optional<uint64_t> size() const override { return std::nullopt; }

private:
    bool refill() {
        utils::files::BlockRead got = utils::files::read_block(fd_.get(), buffer_.get(), kReadAhead);
        if (got.error != 0) throw http::TransportError("error sending request: " + utils::text::os_error(got.error));
        buffered_ = got.bytes;
        handed_ = chunk_end_ = 0;
        return got.bytes > 0;
    }

    void count(size_t chunk) {
        uint64_t sent = sent_.fetch_add(chunk) + chunk;
        int32_t percent = 0;
        if (total_ != 0) {
            double p = std::round(static_cast<double>(sent) * 100.0 / static_cast<double>(total_));
            percent = static_cast<int32_t>(std::clamp(p, 0.0, 100.0));
        }
        int32_t previous = last_percent_.exchange(percent);
        if ((percent != previous || sent >= total_) && progress_) progress_(sent, total_, percent);
    }

    utils::files::Fd fd_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<int32_t> last_percent_{-1};
    uint64_t total_;
    utils::progress::PartProgress progress_;
    std::unique_ptr<char[]> buffer_;
    size_t buffered_ = 0;
    size_t chunk_end_ = 0;
    size_t handed_ = 0;
};

// The body of an answer written to a file as it arrives. The file is created
// (or truncated) by the first chunk, or by open() for a body that brings none.
class FileBody {
public:
    explicit FileBody(std::string path) : path_(std::move(path)) {}

    void open() {
        if (fd_.is_open()) return;
        if (utils::files::has_nul(path_))
            fail("Failed to create download file: " + std::string(utils::files::kNulInPath));
        utils::files::Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.is_open()) fail("Failed to create download file: " + utils::text::os_error(errno));
        fd_ = std::move(fd);
    }

    void take(const char* data, size_t n) {
        open();
        if (int err = utils::files::write_all(fd_.get(), data, n)) fail("Write error: " + utils::text::os_error(err));
    }

    // Removes the file this body created (an interrupted transfer leaves
    // nothing behind).
    void remove_created() {
        if (!fd_.is_open()) return;
        fd_.reset();
        ::unlink(path_.c_str());
    }

    // Closes the file; a write failure that shows only now is the flush's.
    void close() {
        if (int err = fd_.close()) fail("Flush error: " + utils::text::os_error(err));
    }

private:
    [[noreturn]] static void fail(std::string message) { throw Error(Exc::OSError, std::move(message)); }
    std::string path_;
    utils::files::Fd fd_;
};

// Whether two URLs reach one place: same scheme, user, host and port.
bool same_origin(const http::Url& a, const http::Url& b) {
    return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.port == b.port;
}

// `url` as the transport reads it, or none where the transport refuses it
// (and why, in `why`).
std::optional<http::Url> as_read(std::string_view url, std::string* why = nullptr) {
    try {
        return http::normalize_url(url);
    } catch (const http::UrlError& e) {
        if (why) *why = e.what();
        return std::nullopt;
    }
}

// The base URL and the path joined as two texts, nothing added or removed.
// A path that does not begin with "/" continues the base URL's text, so it
// could name another host, port or user ("@other:8080/x", ".example.org/x",
// ":8080/x") and send the token there: a join that does not reach the base
// URL's origin, read as the transport reads URLs, fails before anything is
// sent. A base URL the transport refuses fails there, as it would alone,
// unless the path completed it into a URL of some other origin.
std::string joined_url(std::string_view base_url, const ServiceRequest& request) {
    if (request.is_absolute()) return request.target();
    std::string_view base = base_url;
    if (request.uses_trimmed_base())
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string& path = request.target();
    std::string url;
    url.reserve(base.size() + path.size());
    url.append(base).append(path);

    std::string base_fault;
    const std::optional<http::Url> origin = as_read(base, &base_fault);
    const std::optional<http::Url> joined = as_read(url);
    if (!origin) {
        if (joined) throw request.failure_wording().transport(base_fault);
        return url;  // refused by the transport, as the base URL alone would be
    }
    if (!joined && path.starts_with('/')) return url;  // the base URL's own fault: the transport says what
    if (!joined || !same_origin(*origin, *joined))
        throw request.failure_wording().transport("the endpoint '" + utils::text::printable(path) +
                                                  "' does not begin with \"/\": joined to the base URL it names "
                                                  "another host");
    return url;
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

Answer run_exchange(http::HttpClient& http, std::string_view base_url, const std::optional<std::string>& session_token,
                    const ServiceRequest& request) {
    const std::optional<std::string> token = request_token(request, session_token);

    http::Request req;
    req.method = request.method();
    req.url = joined_url(base_url, request);
    // accept, Authorization, the extra headers, Content-Type.
    req.headers.reserve(3 + request.extra_headers().size());
    if (request.accept_value()) req.headers.emplace_back("accept", *request.accept_value());
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.headers.insert(req.headers.end(), request.extra_headers().begin(), request.extra_headers().end());
    if (!request.has_connect_timeout()) req.connect_timeout_ms = 0;
    req.fresh_connection = request.wants_fresh_connection();

    // The sizes of streamed files are taken before the lock is released.
    std::vector<uint64_t> stream_sizes;
    for (const FormPart& p : request.parts())
        stream_sizes.push_back(p.kind == FormPart::Kind::StreamedFile ? file_size(p.path) : 0);

    std::optional<FileBody> file;
    http::BodySink sink;
    if (request.destination() == ServiceRequest::Destination::File) {
        file.emplace(request.file().native());
        sink = [&file](const char* data, size_t n) { file->take(data, n); };
        req.stream_status = [&request](long status) { return request.streams_to_file(status); };
    } else if (request.destination() == ServiceRequest::Destination::Discard) {
        sink = [](const char*, size_t) {};
        req.stream_status = [](long) { return true; };
    }

    // Interrupts are acted on while the exchange runs; the watch starts
    // before the lock is given up.
    const utils::interrupt::Watch interrupts;
    if (interrupts.active()) req.on_wait = [&interrupts] { interrupts.check(); };

    Answer answer;
    try {
        const utils::caller_lock::Released unlocked(request.releases_lock());
        std::optional<http::ViewBody> bytes;
        std::optional<http::MultipartForm> form;
        std::vector<std::unique_ptr<FileStream>> streams;
        if (request.has_form()) {
            form.emplace();
            for (size_t i = 0; i < request.parts().size(); ++i) {
                const FormPart& p = request.parts()[i];
                switch (p.kind) {
                    case FormPart::Kind::Text: form->add_text(p.name, p.content); break;
                    case FormPart::Kind::File: form->add_file(p.name, p.content, p.file_name); break;
                    case FormPart::Kind::StreamedFile:
                        streams.push_back(std::make_unique<FileStream>(p.path, stream_sizes[i], p.progress));
                        form->add_file_stream(p.name, *streams.back(), p.file_name);
                        break;
                }
            }
            req.source = &*form;
            req.headers.emplace_back("Content-Type", form->content_type());
        } else {
            if (auto b = request.body_bytes()) {
                bytes.emplace(*b);
                req.source = &*bytes;
            }
            if (request.content_type_value()) req.headers.emplace_back("Content-Type", *request.content_type_value());
        }

        try {
            http::Response response = http.send(req, sink ? &sink : nullptr);
            answer = Answer(response.status, std::move(response.body), std::move(response.headers));
        } catch (const http::TransportError& e) {
            // Only an answer whose head arrived whole has a status.
            if (e.status == 0) throw request.failure_wording().transport(e.what());
            answer = Answer(e.status, std::string());
            answer.set_broken(e.what());
        }
        if (file && request.streams_to_file(answer.status())) {
            file->open();
            if (!answer.broken()) file->close();
        }
    } catch (const Interrupted&) {
        if (file) file->remove_created();
        throw;
    }
    return settle(request, std::move(answer));
}

}  // namespace vv::client
