#include "http/http_client.hpp"

#include <curl/curl.h>
#include <cxxabi.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "http/status.hpp"
#include "http/url.hpp"
#include "utils/charset.hpp"
#include "utils/interrupt.hpp"
#include "utils/text.hpp"

namespace vv::http {

namespace {

std::once_flag global_init_once;

// How many fork() calls led to this process; a child's count is one above its
// parent's. Counted by an atfork handler, so a request asks no system call.
std::atomic<unsigned> fork_generation{0};

// The size of libcurl's receive buffer, set once per handle. A large body
// arrives in few large reads (on loopback a 512 MiB body took 0.52 s with
// 2 MiB against 0.70 s with 64 KiB); a small answer fills only the start of
// it, and libcurl takes the block from the heap for each transfer without a
// system call, so small requests do not pay for its size.
constexpr long kReceiveBuffer = 2L << 20;

using utils::text::ascii_iequals;

// The proxy for a URL of that scheme and the hosts that bypass proxies, as
// the environment names them: for each, the first of its variable names
// (lower-case before upper-case) set to a non-empty value, as getenv finds
// them, read in one pass over the environment.
struct ProxyEnv {
    const char* proxy = nullptr;
    const char* no_proxy = nullptr;
};
ProxyEnv proxy_env(bool https) {
    const std::string_view names[] = {https ? "https_proxy" : "http_proxy",
                                      https ? "HTTPS_PROXY" : "HTTP_PROXY",
                                      "all_proxy",
                                      "ALL_PROXY",
                                      "no_proxy",
                                      "NO_PROXY"};
    constexpr size_t kNames = std::size(names);
    const char* values[kNames] = {};
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* text = *entry;
        const char first = text[0];
        if (first != 'h' && first != 'H' && first != 'a' && first != 'A' && first != 'n' && first != 'N') continue;
        const char* eq = std::strchr(text, '=');
        if (!eq) continue;
        const std::string_view name(text, static_cast<size_t>(eq - text));
        for (size_t i = 0; i < kNames; ++i)
            if (!values[i] && name == names[i]) values[i] = eq + 1;  // the first entry of a name, as getenv
    }
    auto first_set = [&](size_t from, size_t to) -> const char* {
        for (size_t i = from; i < to; ++i)
            if (values[i] && *values[i]) return values[i];
        return nullptr;
    };
    return {first_set(0, 4), first_set(4, kNames)};
}

// State of one transfer, seen by the libcurl callbacks.
struct Transfer {
    const Request* request = nullptr;
    const BodySink* sink = nullptr;
    Response response;
    bool head_complete = false;        // the blank line after the latest answer's headers arrived
    unsigned long long announced = 0;  // the Content-Length of the latest answer, 0 when none
    // The Content-Length field of the latest answer, its lines joined by ", ",
    // and the one length its lines so far give (none once they give no one).
    std::optional<std::string> length_field;
    std::optional<curl_off_t> length;
    std::exception_ptr failure;  // thrown inside a callback or the wait callback
    bool unwinding = false;      // the thread is being ended inside a callback
};

// Runs the work of a libcurl callback. No exception crosses libcurl: one the
// work throws is kept in the transfer unless an earlier one was (send()
// throws it again once libcurl has returned) and the callback answers
// `failed`, which ends the transfer.
// Only the unwinding of a thread that is being ended passes (a progress
// callback's Python code met the shutting-down interpreter): it cannot be
// stopped, and the handle is then left as it is.
template <class Result, class Work>
Result guarded(Transfer& t, Result failed, Work&& work) {
    try {
        return work();
    } catch (abi::__forced_unwind&) {
        t.unwinding = true;
        throw;
    } catch (...) {
        if (!t.failure) t.failure = std::current_exception();
        return failed;
    }
}

// Keeps received body bytes. A body whose length was announced gets one block
// of that length ahead of its first bytes; where that cannot be had (a
// memory limit, a length beyond memory) it grows as the bytes come.
void keep_body(Transfer& t, const char* data, size_t n) {
    BodyBuffer& body = t.response.body;
    if (body.empty() && t.announced > n) body.try_reserve(static_cast<size_t>(t.announced));
    body.append(data, n);
}

// A status that libcurl follows when the answer names a Location.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The head of the final answer arrived whole: a status of its own (not an
// interim 1xx answer, not a redirect that is being followed).
bool final_head_arrived(const Transfer& t) {
    const long status = t.response.status;
    if (!t.head_complete || status < 200) return false;
    return !(is_followed_redirect(status) && t.response.header("location"));
}

// The body length a Content-Length field gives: one decimal number that
// libcurl can hold, or a list of that same number (the field sent twice, or
// as "n, n"). Anything else leaves the end of the body unknown.
std::optional<curl_off_t> content_length(std::string_view field) {
    std::optional<curl_off_t> length;
    while (true) {
        const size_t comma = field.find(',');
        std::string_view item = field.substr(0, comma);
        const size_t first = item.find_first_not_of(" \t");
        item = first == std::string_view::npos ? std::string_view() : item.substr(first);
        item = item.substr(0, item.find_last_not_of(" \t") + 1);
        // Digits only: from_chars alone would take a sign.
        const bool digits =
            !item.empty() && std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
        curl_off_t n = 0;
        if (!digits || std::from_chars(item.data(), item.data() + item.size(), n).ec != std::errc() ||
            (length && *length != n))
            return std::nullopt;
        length = n;
        if (comma == std::string_view::npos) return length;
        field.remove_prefix(comma + 1);
    }
}

// A Content-Length line of the latest answer head. libcurl refuses some bad
// values itself but reads others as no length (a number beyond what it can
// hold: the body then ends at the close, however early that comes) or as
// the number they start with, and a second line replaces the first; so the
// whole field is checked here and a bad one ends the transfer. Answers that
// have no body (204, 304) are not framed by it. Each line is read once, and
// its length compared with the one of the lines before it, so a head of
// many such lines costs no more than one of as many other lines.
void take_length(Transfer* t, std::string_view value) {
    const bool first = !t->length_field;
    if (first) t->length_field.emplace(value);
    else t->length_field->append(", ").append(value);
    const std::optional<curl_off_t> line = content_length(value);
    if (!line || (!first && t->length != line)) t->length.reset();
    else t->length = line;
    const long status = t->response.status;
    if (!t->length && status != 204 && status != 304)
        throw TransportError("error sending request: invalid Content-Length: " + *t->length_field);
    // The announced length sizes a body kept in memory (keep_body).
    if (!t->sink) t->announced = t->length ? static_cast<unsigned long long>(*t->length) : 0;
}

// One line of an answer head.
void take_header_line(Transfer* t, std::string_view line) {
    if (line.empty()) {
        t->head_complete = true;
        return;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a redirect or an interim answer): start over.
        t->head_complete = false;
        t->response.headers.clear();
        t->announced = 0;
        t->length_field.reset();
        t->length.reset();
        size_t sp = line.find(' ');
        t->response.status =
            sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::string_view name = line.substr(0, colon);
        if (ascii_iequals(name, "content-length")) take_length(t, value);
        if (t->response.headers.empty()) t->response.headers.reserve(16);
        t->response.headers.emplace_back(std::string(name), std::string(value));
    }
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    return guarded(*t, size_t{0}, [&] {
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        take_header_line(t, line);
        return len;
    });
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    return guarded(*t, size_t{CURL_WRITEFUNC_ERROR}, [&] {
        const long status = t->response.status;
        const bool stream = t->request->stream_status ? t->request->stream_status(status) : is_success(status);
        if (t->sink && stream) (*t->sink)(data, len);
        else keep_body(*t, data, len);
        return len;
    });
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t want = size * n;
    return guarded(*t, size_t{CURL_READFUNC_ABORT}, [&] { return t->request->source->read(buf, want); });
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return guarded(*t, int{CURL_SEEKFUNC_FAIL}, [&] {
        return offset == 0 && t->request->source->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    });
}

// The longest time a transfer waits without calling Request::on_wait: the
// longest stretch between two checks for interrupts.
using utils::interrupt::kCheckInterval;

// What the multi handle of one pooled transfer waits for: the sockets
// libcurl names through its socket callback and the deadline of its timer.
// The loop polls exactly these and tells libcurl which socket is ready, so
// libcurl does not poll them again itself.
struct Driver {
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<curl_socket_t, int>> sockets;  // socket, CURL_POLL_IN/OUT/INOUT
    std::optional<Clock::time_point> deadline;
    std::vector<pollfd> fds;       // what the loop polls; kept for the next transfer
    Transfer* transfer = nullptr;  // the transfer being driven, if any

    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* d = static_cast<Driver*>(user);
        auto it = std::find_if(d->sockets.begin(), d->sockets.end(), [s](const auto& e) { return e.first == s; });
        if (what == CURL_POLL_REMOVE) {
            // Also when no transfer is driven (a pooled connection closed);
            // nothing here can fail.
            if (it != d->sockets.end()) d->sockets.erase(it);
            return 0;
        }
        if (it != d->sockets.end()) {
            it->second = what;
            return 0;
        }
        // Sockets are added only while a transfer is driven.
        if (!d->transfer) return -1;
        return guarded(*d->transfer, -1, [&] {
            d->sockets.emplace_back(s, what);
            return 0;
        });
    }
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* d = static_cast<Driver*>(user);
        if (timeout_ms < 0) d->deadline.reset();
        else d->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }
    void attach(CURLM* multi) {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
};

// Runs the transfer of `easy` on its multi handle, calling the request's
// on_wait about every kCheckInterval while it waits; a failure of on_wait
// ends the transfer (kept in t.failure).
CURLcode perform(CURLM* multi, CURL* easy, Driver& driver, Transfer& t) {
    using Clock = Driver::Clock;
    driver.sockets.clear();
    driver.deadline.reset();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    driver.transfer = &t;
    // The easy handle leaves the multi handle on every way out, so that it
    // goes back to the pool ready for the next transfer; not while a thread
    // is being ended inside libcurl, whose state is then unknown.
    struct Attached {
        CURLM* multi;
        CURL* easy;
        Driver& driver;
        ~Attached() {
            if (!driver.transfer->unwinding) curl_multi_remove_handle(multi, easy);
            driver.transfer = nullptr;
        }
    } attached{multi, easy, driver};
    Clock::time_point last_wait = Clock::now();
    CURLcode result = CURLE_OK;
    int running = 1;
    CURLMcode mc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    std::vector<pollfd>& fds = driver.fds;
    while (mc == CURLM_OK && running > 0) {
        int wait_ms = static_cast<int>(kCheckInterval.count());
        if (driver.deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*driver.deadline - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, kCheckInterval.count()));
        }
        const bool timed = driver.deadline.has_value() || t.request->on_wait;
        fds.clear();
        for (const auto& [sock, what] : driver.sockets) {
            short events = 0;
            if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
            if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
            fds.push_back({sock, events, 0});
        }
        int ready = wait_ms > 0 || !fds.empty() ? ::poll(fds.data(), fds.size(), wait_ms) : 0;
        if (ready < 0 && errno != EINTR) {
            result = CURLE_RECV_ERROR;
            break;
        }
        for (const pollfd& p : fds) {
            if (ready <= 0 || mc != CURLM_OK) break;
            if (!p.revents) continue;
            int ev = 0;
            if (p.revents & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
            if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
            if (p.revents & (POLLERR | POLLNVAL)) ev |= CURL_CSELECT_ERR;
            mc = curl_multi_socket_action(multi, p.fd, ev, &running);
        }
        if (mc != CURLM_OK || running == 0 || !timed) continue;
        const Clock::time_point now = Clock::now();
        if (driver.deadline && now >= *driver.deadline) {
            driver.deadline.reset();
            mc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        if (running > 0 && t.request->on_wait && now - last_wait >= kCheckInterval) {
            last_wait = now;
            if (guarded(t, true, [&] {
                    t.request->on_wait();
                    return false;
                })) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
    }
    if (mc != CURLM_OK) result = CURLE_FAILED_INIT;
    if (result == CURLE_OK) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    return result;
}

// An easy handle (with the multi handle that drives it) kept in a pool for the
// next transfers, so a request costs no handle set-up.
struct PooledHandle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Driver driver;
    // The handle holds the options every transfer shares, and of the
    // others only those a plain GET sets anew each time (see send()).
    bool primed = false;
    // The header list set on the handle, and what it was built from.
    curl_slist* header_list = nullptr;
    Headers header_source;
    unsigned header_extras = 0;

    void forget_headers() {
        curl_slist_free_all(header_list);
        header_list = nullptr;
        header_source.clear();
        header_extras = 0;
    }
};

// ---- the steps of one exchange (see HttpClient::send) ------------------------

// The request's URL as it is sent; refuses a URL or header the transfer
// cannot carry before anything is sent.
Url checked_url(const Request& request) {
    Url url;
    try {
        url = normalize_url(request.url);
    } catch (const UrlError& e) {
        throw TransportError(e.what());
    }
    for (const auto& [name, value] : request.headers)
        if (!is_valid_header_name(name)) throw TransportError("builder error: invalid HTTP header name");
        else if (!is_valid_header_value(value)) throw TransportError("builder error: invalid HTTP header value");
    return url;
}

// A GET without body or fresh connection: of the options beyond those of
// set_transfer_options it sets only what a reset handle has, so its handle
// goes back to the pool primed.
bool is_plain_get(const Request& r) { return r.method == "GET" && !r.source && !r.fresh_connection; }

// The options every transfer shares, set once per handle.
void set_shared_options(CURL* h, CURLSH* share) {
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 9L);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
}

// The options set for every transfer (all that a plain GET sets).
void set_transfer_options(CURL* h, const Url& url, long connect_timeout_ms, Transfer& t) {
    curl_easy_setopt(h, CURLOPT_URL, url.text.c_str());
    // libcurl reads 0 as its own default (300 s); "none" is the longest time it keeps.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     connect_timeout_ms > 0 ? connect_timeout_ms : static_cast<long>(INT_MAX));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Proxies from the environment, upper-case names included.
    const ProxyEnv proxies = proxy_env(url.scheme == "https");
    curl_easy_setopt(h, CURLOPT_PROXY, proxies.proxy ? proxies.proxy : "");
    // An empty list, not none: libcurl would look the variables up again.
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy ? proxies.no_proxy : "");
}

// The request body, read through on_read (and started over through on_seek);
// its size, when known, goes in `size_option`, else it goes chunked.
void set_body_options(CURL* h, Transfer& t, CURLoption size_option) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (auto size = t.request->source->size()) curl_easy_setopt(h, size_option, static_cast<curl_off_t>(*size));
}

// The options of the request beyond those of set_transfer_options: the
// connection, the method with its body (a plain GET sets only what a reset
// handle has).
void set_request_options(CURL* h, Transfer& t) {
    const Request& request = *t.request;
    if (request.fresh_connection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    const std::string& method = request.method;
    if (method == "GET" && !request.source) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        // A real POST (not a custom method), so that a 301, 302 or 303 answer
        // is followed with a GET without the body, while 307 and 308 repeat
        // the POST with its body.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (request.source) set_body_options(h, t, CURLOPT_POSTFIELDSIZE_LARGE);
        else curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
        if (request.source) {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            set_body_options(h, t, CURLOPT_INFILESIZE_LARGE);
        }
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// The header lines: the request's, then what stops libcurl from adding
// headers of its own. The handle's list is used again when it was built from
// the same headers.
void set_header_list(PooledHandle& handle, const Request& request) {
    enum : unsigned { kNoExpect = 1, kNoFormType = 2, kChunked = 4 };
    const bool body = request.source != nullptr;
    bool names_content_type = false;
    for (const auto& kv : request.headers)
        names_content_type = names_content_type || ascii_iequals(kv.first, "content-type");
    // libcurl would name a form content type for a POST that names none.
    const unsigned extras = (body ? kNoExpect : 0u) |
                            (request.method == "POST" && !names_content_type ? kNoFormType : 0u) |
                            (body && !request.source->size() ? kChunked : 0u);
    if (!handle.header_list || extras != handle.header_extras || request.headers != handle.header_source) {
        handle.forget_headers();
        struct curl_slist* list = nullptr;
        auto append = [&list](const char* line) {
            curl_slist* longer = curl_slist_append(list, line);
            if (!longer) {
                curl_slist_free_all(list);
                throw std::bad_alloc();
            }
            list = longer;
        };
        for (const auto& [name, value] : request.headers)
            append((value.empty() ? name + ";" : name + ": " + value).c_str());
        if (extras & kNoExpect) append("Expect:");
        if (extras & kNoFormType) append("Content-Type:");
        if (extras & kChunked) append("Transfer-Encoding: chunked");
        handle.header_list = list;
        handle.header_source = request.headers;
        handle.header_extras = extras;
    }
    curl_easy_setopt(handle.easy, CURLOPT_HTTPHEADER, handle.header_list);
}

// The outcome of a finished transfer: a failure kept from a callback is
// thrown again; a transfer that libcurl failed, or whose final answer head
// never arrived whole, throws TransportError.
void check_outcome(const Transfer& t, CURLcode rc) {
    if (t.failure) std::rethrow_exception(t.failure);
    if (rc != CURLE_OK) {
        // Only an answer whose head arrived whole has a status (its body could not be read).
        const bool head_arrived = final_head_arrived(t) && rc != CURLE_TOO_MANY_REDIRECTS;
        throw TransportError(
            std::string(head_arrived ? "error reading body: " : "error sending request: ") + curl_easy_strerror(rc),
            head_arrived ? t.response.status : 0);
    }
    // libcurl takes a connection closed after the status line for the end
    // of an answer; without its blank line the head never arrived whole.
    if (!final_head_arrived(t))
        throw TransportError("error sending request: connection closed before the answer head was complete");
}

}  // namespace

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // The process whose connections these are (its fork generation).
    const unsigned owner = fork_generation.load(std::memory_order_acquire);

    // A pool with its share handle; throws std::runtime_error.
    static Shared* make() {
        std::unique_ptr<Shared> s(new Shared);
        CURLSH* sh = curl_share_init();
        if (!sh) throw std::runtime_error("cannot create the connection pool");
        s->share = sh;
        curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(sh, CURLSHOPT_USERDATA, s.get());
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return s.release();
    }
    ~Shared() {
        for (PooledHandle* h : idle) destroy(h);
        if (share) curl_share_cleanup(share);
    }

    static constexpr size_t kIdleHandles = 4;
    std::mutex pool_lock;
    std::vector<PooledHandle*> idle;

    PooledHandle* acquire() {
        {
            std::lock_guard<std::mutex> guard(pool_lock);
            if (!idle.empty()) {
                PooledHandle* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        auto* h = new PooledHandle;
        h->easy = curl_easy_init();
        h->multi = curl_multi_init();
        if (!h->easy || !h->multi) {
            destroy(h);
            throw TransportError("cannot create a transfer");
        }
        h->driver.attach(h->multi);
        return h;
    }
    // Takes a handle back. Unless `primed` (a plain GET that ended well, whose
    // options the next transfer sets again), its options are reset; the
    // connections stay in the share either way.
    void release(PooledHandle* h, bool primed) {
        if (!primed) {
            curl_easy_reset(h->easy);
            h->forget_headers();
        }
        h->primed = primed;
        std::lock_guard<std::mutex> guard(pool_lock);
        if (idle.size() < kIdleHandles) idle.push_back(h);
        else destroy(h);
    }
    static void destroy(PooledHandle* h) {
        if (h->easy) curl_easy_cleanup(h->easy);
        if (h->multi) curl_multi_cleanup(h->multi);
        curl_slist_free_all(h->header_list);
        delete h;
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

HttpClient::~HttpClient() {
    Shared* current = shared_.load();
    if (current && current->owner == fork_generation.load(std::memory_order_acquire))
        delete current;  // an inherited pool stays untouched
}

HttpClient::Shared* HttpClient::pool() {
    Shared* current = shared_.load(std::memory_order_acquire);
    if (current->owner == fork_generation.load(std::memory_order_acquire)) return current;
    // A child process made by fork(): the connections are the parent's (a
    // request of the child on one of them would mix with the parent's, and
    // closing one could end the parent's TLS session), and one of its threads
    // may have held a lock of the pool. The inherited pool is left untouched,
    // never used nor released, and the child starts its own.
    std::unique_ptr<Shared> fresh(Shared::make());
    if (shared_.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
    return current;  // another thread of the child made it first
}

std::shared_ptr<HttpClient> HttpClient::create(long connect_timeout_ms) {
    CURLcode init = CURLE_OK;
    std::call_once(global_init_once, [&] {
        init = curl_global_init(CURL_GLOBAL_DEFAULT);
        ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_acq_rel); });
    });
    if (init != CURLE_OK) throw std::runtime_error(curl_easy_strerror(init));
    std::shared_ptr<HttpClient> client(new HttpClient());
    client->shared_.store(Shared::make());
    client->connect_timeout_ms_ = connect_timeout_ms;
    return client;
}

size_t ViewBody::read(char* buf, size_t n) {
    size_t take = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && (c == 0 || !std::strchr("!#$%&'*+-.^_`|~", c))) return false;
    }
    return true;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

namespace {

// The charset the Content-Type among `headers` names (empty without one).
std::string charset_of(const Headers& headers) {
    const std::optional<std::string> content_type = find_header(headers, "content-type");
    return content_type ? utils::charset::charset_of(*content_type) : std::string();
}

}  // namespace

std::string decode_text(const Headers& headers, std::string_view body) {
    return utils::charset::to_utf8(body, charset_of(headers));
}

bool is_own_text(const Headers& headers, std::string_view body) {
    return utils::charset::is_own_utf8(body, charset_of(headers));
}

Response HttpClient::send(const Request& request, const BodySink* sink) {
    const Url url = checked_url(request);
    Shared* const shared = pool();
    Transfer t;
    t.request = &request;
    t.sink = sink;
    // The handle goes back to the pool however the exchange ends, unless the
    // thread is being ended inside a callback: it is then left as it is. A
    // plain GET that ended well leaves it primed; any other request, or a
    // failed transfer, has its options reset before the next one.
    struct Lease {
        Shared* shared;
        PooledHandle* handle;
        const Transfer& transfer;
        bool keep_options = false;
        ~Lease() {
            if (!transfer.unwinding) shared->release(handle, keep_options);
        }
    } lease{shared, shared->acquire(), t};
    PooledHandle& handle = *lease.handle;

    if (!handle.primed) set_shared_options(handle.easy, shared->share);
    set_transfer_options(handle.easy, url, request.connect_timeout_ms.value_or(connect_timeout_ms_), t);
    set_request_options(handle.easy, t);
    set_header_list(handle, request);

    const CURLcode rc = perform(handle.multi, handle.easy, handle.driver, t);
    check_outcome(t, rc);
    t.response.body.shrink_to_fit();
    long code = 0;
    curl_easy_getinfo(handle.easy, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
    lease.keep_options = is_plain_get(request);
    return std::move(t.response);
}

}  // namespace vv::http
