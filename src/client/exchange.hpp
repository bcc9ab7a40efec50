// One exchange with a service: what a layer asks for (ServiceRequest) and
// what it gets back (Answer). Plain C++: no Python object crosses here, so a
// layer written against ApiClient::call runs, and is tested, without an
// interpreter. The engine (exchange.cpp) alone adds the base URL and the
// Authorization header, runs the transfer and maps failures to Error,
// which carries the Python exception class and message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_client.hpp"
#include "errors.hpp"
#include "utils/json.hpp"
#include "utils/progress.hpp"

namespace vv::client {

// How the failures of one exchange read: a request that never got a whole
// answer head ("transport"), and a body that could not be read or parsed
// after a complete head ("body"). The description of the failure follows the
// prefix.
struct Wording {
    Exc transport_kind = Exc::ConnectionError;
    std::string transport_prefix = "Request failed: ";
    Exc body_kind = Exc::ValueError;
    std::string body_prefix = "Failed to parse response: ";

    Error transport(std::string_view description) const;
    Error body(std::string_view description) const;
};

// One part of a multipart/form-data body. Contents are viewed, not copied:
// they must outlive the call.
struct FormPart {
    enum class Kind { Text, File, StreamedFile };
    Kind kind = Kind::Text;
    std::string name;
    std::string_view content;                // Text and File
    std::string file_name;                   // File and StreamedFile
    std::string path;                        // StreamedFile: read while the body is sent
    utils::progress::PartProgress progress;  // StreamedFile, optional
};

class ServiceRequest {
public:
    enum class Auth {
        Session,  // the session token; PermissionError "Not authenticated. Call connect() first." without one
        None,     // no Authorization header
        Given,    // the token given with token()
    };
    enum class Destination { Memory, File, Discard };
    enum class Statuses {
        Checked,   // a non-2xx status becomes the mapped error (client::status_error)
        Returned,  // every answer whose head arrived is returned; the caller judges it
    };

    // A request to `path` under the client's base URL: base URL and path
    // joined as they are (nothing added, removed or encoded). The path may
    // carry a query already.
    static ServiceRequest make(std::string method, std::string path);
    static ServiceRequest get(std::string path) { return make("GET", std::move(path)); }
    static ServiceRequest post(std::string path) { return make("POST", std::move(path)); }
    static ServiceRequest put(std::string path) { return make("PUT", std::move(path)); }
    static ServiceRequest patch(std::string path) { return make("PATCH", std::move(path)); }
    static ServiceRequest del(std::string path) { return make("DELETE", std::move(path)); }
    // A request to an absolute URL (a presigned URL, another origin): it never
    // carries the session token, whatever auth() says.
    static ServiceRequest to_url(std::string method, std::string url);

    // ---- where it goes
    // Appends "key=value" to the query ("?" before the first pair added, "&"
    // before the others); text values are percent-encoded (everything but
    // unreserved characters), numbers and booleans ("true"/"false") written
    // plainly; an absent optional adds nothing.
    ServiceRequest& query(std::string_view key, std::string_view text);
    ServiceRequest& query(std::string_view key, const char* text) { return query(key, std::string_view(text)); }
    ServiceRequest& query(std::string_view key, const std::string& text) { return query(key, std::string_view(text)); }
    ServiceRequest& query(std::string_view key, int64_t number);
    ServiceRequest& query(std::string_view key, int32_t number) { return query(key, static_cast<int64_t>(number)); }
    ServiceRequest& query(std::string_view key, bool flag);
    template <class T>
    ServiceRequest& query(std::string_view key, const std::optional<T>& value) {
        if (value) query(key, *value);
        return *this;
    }
    // The base URL with its trailing "/"s removed goes before the path.
    ServiceRequest& trimmed_base();

    // ---- headers. By default a request says "accept: application/json" and
    // "Content-Type: application/json" (also without a body). The engine
    // sends: accept, Authorization, the extra headers in order, Content-Type.
    ServiceRequest& accept(std::optional<std::string> value);
    ServiceRequest& content_type(std::optional<std::string> value);
    ServiceRequest& header(std::string name, std::string value);

    // ---- the token (Auth::Session unless one of these says otherwise)
    ServiceRequest& anonymous();                                     // Auth::None
    ServiceRequest& token(const std::optional<std::string>& token);  // Auth::Given, or None without one

    // ---- the body (one of them; none by default)
    ServiceRequest& json(std::string text);             // sent unchanged; Content-Type application/json
    ServiceRequest& body(std::string bytes);            // sent unchanged; Content-Type left as it is
    ServiceRequest& body_view(std::string_view bytes);  // not copied: must outlive the call
    // A multipart/form-data body with a fresh boundary, built from the parts
    // below in the order added; Content-Type names the boundary. A form with a
    // streamed file goes out chunked, any other with its length.
    ServiceRequest& text_part(std::string name, std::string_view value);
    ServiceRequest& file_part(std::string name, std::string_view content, std::string file_name);
    // The file at `path` is opened when the transfer starts (OSError "Cannot
    // open {path}: {}" when it cannot be) and read while the body is sent.
    ServiceRequest& streamed_file_part(std::string name, std::string path, std::string file_name,
                                       utils::progress::PartProgress progress = nullptr);

    // ---- the answer
    // The body goes to the file at `path` (created or truncated by the first
    // byte, or at the end when none came) when `streams(status)` says so
    // (by default for every 2xx status); the body of any other answer stays
    // in memory. Failures of the file: OSError "Failed to create download
    // file: {}", "Write error: {}", "Flush error: {}".
    ServiceRequest& to_file(std::filesystem::path path, std::function<bool(long)> streams = nullptr);
    ServiceRequest& discard_body();
    ServiceRequest& returning_statuses();  // Statuses::Returned
    ServiceRequest& wording(Wording w);

    // ---- the transfer
    // The caller's lock (the interpreter lock, see utils/caller_lock.hpp) is
    // released while the transfer runs (for the operations that may do so);
    // it is taken back before the call returns.
    ServiceRequest& releasing_lock();
    // No connect time-out for this request (instead of the client's 30 s).
    ServiceRequest& no_connect_timeout();
    // A new connection, closed after this exchange (no pooled one is used).
    ServiceRequest& fresh_connection();

    // ---- read by the engine and by test doubles
    const std::string& method() const { return method_; }
    // The path (with its query) under the base URL, or the absolute URL.
    const std::string& target() const { return target_; }
    bool is_absolute() const { return absolute_; }
    bool uses_trimmed_base() const { return trimmed_base_; }
    const std::optional<std::string>& accept_value() const { return accept_; }
    const std::optional<std::string>& content_type_value() const { return content_type_; }
    const http::Headers& extra_headers() const { return headers_; }
    Auth auth() const { return absolute_ ? Auth::None : auth_; }
    const std::optional<std::string>& given_token() const { return given_token_; }
    // The in-memory body (json, body, body_view), if any.
    std::optional<std::string_view> body_bytes() const;
    const std::vector<FormPart>& parts() const { return parts_; }
    bool has_form() const { return !parts_.empty(); }
    Destination destination() const { return destination_; }
    const std::filesystem::path& file() const { return file_; }
    bool streams_to_file(long status) const;
    Statuses statuses() const { return statuses_; }
    const Wording& failure_wording() const { return wording_; }
    bool releases_lock() const { return release_lock_; }
    bool has_connect_timeout() const { return connect_timeout_; }
    bool wants_fresh_connection() const { return fresh_connection_; }

private:
    ServiceRequest() = default;
    void append_query_key(std::string_view key);

    std::string method_ = "GET";
    std::string target_;
    bool absolute_ = false;
    bool has_query_ = false;
    bool trimmed_base_ = false;
    std::optional<std::string> accept_ = std::string("application/json");
    std::optional<std::string> content_type_ = std::string("application/json");
    http::Headers headers_;
    Auth auth_ = Auth::Session;
    std::optional<std::string> given_token_;
    std::optional<std::string> body_;
    std::optional<std::string_view> body_view_;
    std::vector<FormPart> parts_;
    Destination destination_ = Destination::Memory;
    std::filesystem::path file_;
    std::function<bool(long)> file_statuses_;
    Statuses statuses_ = Statuses::Checked;
    Wording wording_;
    bool release_lock_ = false;
    bool connect_timeout_ = true;
    bool fresh_connection_ = false;
};

// The answer of one exchange.
class Answer {
public:
    Answer() = default;
    Answer(long status, http::BodyBuffer body, http::Headers headers = {})
        : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}
    // An answer with a copy of `body`.
    Answer(long status, std::string_view body, http::Headers headers = {})
        : Answer(status, http::BodyBuffer(body), std::move(headers)) {}

    long status() const { return status_; }
    bool ok() const;  // 2xx
    const http::Headers& headers() const { return headers_; }
    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    // The body bytes (empty when it went to a file or was discarded).
    std::string_view body() const { return body_.view(); }
    http::BodyBuffer take_body() { return std::move(body_); }
    // The body decoded with the charset of Content-Type (UTF-8 by default),
    // malformed sequences replaced.
    std::string text() const;
    // The whole body as one JSON value; a body that broke off, or is not
    // JSON, fails with the request's body wording (by default ValueError
    // "Failed to parse response: {}").
    utils::json::Json json() const;

    // A body that broke off after a complete head: its description (the
    // answer keeps what arrived). Only a Statuses::Returned request, or a
    // non-2xx Checked one, gets such an answer.
    const std::optional<std::string>& broken() const { return broken_; }
    // The error for an unreadable body, in the request's words.
    Error body_error(std::string_view description) const { return wording_.body(description); }

    // Set by the engine (and test doubles).
    void set_broken(std::string description) { broken_ = std::move(description); }
    void set_wording(const Wording& w) { wording_ = w; }

private:
    long status_ = 0;
    http::Headers headers_;
    http::BodyBuffer body_;
    std::optional<std::string> broken_;
    Wording wording_;
};

// The error of a non-2xx answer: "HTTP {status}: {detail}" (the "detail"
// member of a JSON object body, else the whole text; "HTTP {status}" for an
// empty one) with the class the status gives.
Error status_error(long status, std::string_view body);
// The same for an answer (its body decoded as Answer::text() decodes it; an
// empty text when it broke off). A body that is its own text and the whole
// message is not copied: the message is made around it in its block, and the
// error holds it there (HeldText), so that a long body costs about its size
// once more, not several times, on its way to the Python exception.
Error status_error(Answer answer);

// The token a request carries: none, the given one, or the session's
// (PermissionError "Not authenticated. Call connect() first." without one).
std::optional<std::string> request_token(const vv::client::ServiceRequest& request,
                                         const std::optional<std::string>& session_token);

// Applies the request's status rule to an answer whose head arrived: for a
// Checked request, a non-2xx status throws status_error (with an empty text
// when the body broke off) and a broken 2xx body throws the body error.
// Returns the answer otherwise.
vv::client::Answer settle(const vv::client::ServiceRequest& request, vv::client::Answer answer);

// The one exchange engine: runs `request` on `http` against `base_url` with
// the session token (if any) and returns the settled answer. Throws Error,
// or Interrupted (its Python exception set) when a signal ended the wait: a
// signal handler raised on the main thread, or Ctrl-C (KeyboardInterrupt) on
// any thread.
vv::client::Answer run_exchange(vv::http::HttpClient& http, std::string_view base_url,
                                const std::optional<std::string>& session_token,
                                const vv::client::ServiceRequest& request);

}  // namespace vv::client
