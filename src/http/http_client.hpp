// One HTTP client per client object: libcurl easy transfers on the calling
// thread, sharing connections, DNS and TLS sessions through one share handle.
// Connect time-out 30 s and no other time-out; redirects followed at most 9
// in a row; idle connections closed after 90 s; proxies from the environment;
// TCP keep-alive; no User-Agent, cookies or "Expect: 100-continue".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/body_buffer.hpp"

namespace vv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A failure to send the request or to receive the answer. The description
// never names the host or port.
struct TransportError : std::runtime_error {
    explicit TransportError(const std::string& what, long status = 0) : std::runtime_error(what), status(status) {}
    // The status of the final answer when its whole head (status line and
    // headers up to the blank line) had arrived before the failure (the body
    // could not be read), else 0.
    long status;
};

// A request body produced piece by piece (files streamed from disk).
class BodySource {
public:
    virtual ~BodySource() = default;
    // Fills up to n bytes; returns 0 at the end. Throws to abort the transfer.
    virtual size_t read(char* buf, size_t n) = 0;
    // The total size when known (sent as Content-Length), else chunked.
    virtual std::optional<uint64_t> size() const = 0;
    // Starts the body over (a redirect or a retry on a new connection sends
    // it again); false when it cannot.
    virtual bool rewind() { return false; }
};

// Bytes in memory that the caller keeps alive, sent without a copy; they can
// be sent again from the start (a redirect, or a retry on a fresh connection).
class ViewBody final : public BodySource {
public:
    explicit ViewBody(std::string_view bytes) : bytes_(bytes) {}
    size_t read(char* buf, size_t n) override;
    std::optional<uint64_t> size() const override { return bytes_.size(); }
    bool rewind() override {
        pos_ = 0;
        return true;
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;  // absolute; normalised before anything is sent
    Headers headers;
    BodySource* source = nullptr;  // the body, if any
    // Which final statuses stream their body into a BodySink; by default
    // every 2xx. The body of any other answer is kept in Response::body.
    std::function<bool(long)> stream_status;
    // The connect time-out of this request in milliseconds (0 for none);
    // the client's when absent.
    std::optional<long> connect_timeout_ms;
    // A new connection, closed after the exchange, instead of a pooled one.
    bool fresh_connection = false;
    // Called about every 100 ms while the exchange runs (sending, waiting,
    // receiving); an exception it throws ends the transfer and leaves send().
    std::function<void()> on_wait;
};

struct Response {
    long status = 0;
    Headers headers;  // of the final answer; names as the server wrote them
    BodyBuffer body;

    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
};

// A body as text: decoded with the charset named by the Content-Type among
// `headers` (UTF-8 by default), malformed sequences replaced by U+FFFD.
std::string decode_text(const Headers& headers, std::string_view body);
// True when decode_text(headers, body) is the body itself.
bool is_own_text(const Headers& headers, std::string_view body);

// The first header of that name (any letter case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Receives the body of a 2xx answer piece by piece instead of Response::body.
using BodySink = std::function<void(const char* data, size_t n)>;

// Checks a header value given by a caller: no CR, LF or other control bytes.
bool is_valid_header_value(std::string_view value);
// Checks a header name: a non-empty token (letters, digits, !#$%&'*+-.^_`|~).
bool is_valid_header_name(std::string_view name);

class HttpClient {
public:
    // The time allowed to open a connection (TLS included) of the client objects.
    static constexpr long kConnectTimeoutMs = 30000;
    // Throws std::runtime_error when libcurl cannot be set up.
    // connect_timeout_ms: the connect time-out; 0 for none at all.
    static std::shared_ptr<HttpClient> create(long connect_timeout_ms = kConnectTimeoutMs);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One exchange, on the calling thread; throws TransportError.
    Response send(const Request& request, const BodySink* sink = nullptr);

private:
    HttpClient() = default;
    struct Shared;
    // The pool of this process (a child made by fork() starts its own).
    Shared* pool();
    long connect_timeout_ms_ = kConnectTimeoutMs;
    std::atomic<Shared*> shared_{nullptr};
};

}  // namespace vv::http
