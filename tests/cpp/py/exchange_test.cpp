// Downloads, multipart uploads and the streamed bulk upload of the client,
// against the fake service in its own process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <tuple>

#include "case_names.hpp"
#include "client/client.hpp"
#include "client/client_methods.hpp"
#include "py/json.hpp"
#include "datasets/entity_ops.hpp"
#include "datasets/job_ops.hpp"
#include "fake_service_process.hpp"
#include "http/multipart.hpp"
#include "py/progress.hpp"
#include "python_env.hpp"
#include "temp_dir.hpp"

namespace {

using Json = nlohmann::json;
using Calls = std::vector<std::tuple<uint64_t, uint64_t, int>>;

// Follows the message of a 403 answer, as the "forbidden" download case expects.
const char* kHint =
    ". Hint: call client.get_my_permissions(dataset_id=...) or has_permission('dataset.write', dataset_id=...).";
// Follows the message of each 429 answer expected in this file, with or without a detail before
// it.
const char* kBusy = " (server busy \u2014 retry after Retry-After / retryAfterSeconds)";
const char* kBulkPath = "/data-micro-services/v2/datasets/7/bulk-upload";
// A Content-Length beyond the range of the transport's lengths, and the
// description of the failure it makes.
const char* kHugeLength = "100000000000000000000000";
// The number has more digits than 2^64 - 1, which has 20, so no 64-bit length can hold it.
const char* kBadHugeLength = "error sending request: invalid Content-Length: 100000000000000000000000";

// Shared by the tests of this file; the log indexes used below hold only because Transfers::SetUp
// resets it first.
FakeServiceProcess& service() { return FakeServiceProcess::shared(); }

// repr() of the Python result, or the failure as displayed.
std::string py_outcome(const std::function<vv::py::Ref()>& call) {
    // python_outcome puts "ok:" before a result, and the three characters are cut off again here;
    // a failure keeps its "Kind: message" form. The temporary returned by call() lives until the
    // end of the statement, so repr() sees a live object.
    std::string shown = python_outcome([&] { return vv::py::repr(call().borrowed()); });
    return shown.rfind("ok:", 0) == 0 ? shown.substr(3) : shown;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    // The port in addr stays 0, which asks the kernel for a free one; getsockname then reads the
    // number it chose. The socket never listens and is closed before the number is returned, so a
    // connection to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Input and output at once: getsockname needs the size of the buffer here.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Encodes binary bodies for the service's "body_b64" answers, since JSON text cannot carry
// arbitrary bytes.
std::string b64(std::string_view bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Comparing i + 2 with the size avoids size() - 2, which would wrap around for inputs shorter
    // than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to uint8_t matter: a plain char of 0xFF may be negative and would spread its
        // sign over the other bytes.
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
    }
    // One or two bytes are left over and padded with "=". For the single byte "A", 0x41, v is
    // 0x410000; its top two groups of six bits are both 16, so the result is "QQ==".
    if (size_t rest = bytes.size() - i) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (rest == 2 ? uint8_t(bytes[i + 1]) << 8 : 0);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += rest == 2 ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers of a logged request, names lower-cased, in order.
HeaderList sent_headers(const Json& request) {
    // Keeps the values and the order, so a test can compare the complete header list of a request
    // and notice one that is too many.
    HeaderList out;
    for (auto& [k, v] : FakeServiceProcess::headers(request)) out.emplace_back(FakeServiceProcess::lower(k), v);
    return out;
}

// Lower-cased header names of a logged request, in order.
std::vector<std::string> header_names(const Json& request) {
    std::vector<std::string> names;
    for (auto& [k, v] : FakeServiceProcess::headers(request)) names.push_back(FakeServiceProcess::lower(k));
    return names;
}

// The boundary of a multipart request's Content-Type.
std::string boundary_of(const Json& request) {
    std::string ct = FakeServiceProcess::header(request, "content-type").value_or("");
    std::smatch m;
    // The boundary is four groups of 16 hex digits joined by dashes, 67 characters in all. A
    // mismatch is recorded as a failure, yet "?" is returned so that the caller can go on to its
    // comparison.
    EXPECT_TRUE(std::regex_match(ct, m, std::regex("multipart/form-data; boundary=([0-9a-f]{16}(-[0-9a-f]{16}){3})")))
        << ct;
    return m.size() > 1 ? m[1].str() : std::string("?");
}

std::string with_boundary(std::string text, const std::string& boundary) {
    // The loop ends because a boundary of hex digits and dashes brings no new "{B}" into the text.
    for (size_t p; (p = text.find("{B}")) != std::string::npos;) text.replace(p, 3, boundary);
    return text;
}

// A Python progress recorder: `record` appends (sent, total, percent) to
// `calls` and checks that all three are ints.
struct Recorder {
    // Creating and reading a Recorder needs the interpreter lock, and so does destroying it; the
    // tests declare their Gil first, so that it goes last. An error raised in record would be
    // swallowed like any failing progress callback, so a value that is not an int shows up as an
    // entry lacking from calls.
    vv::py::Ref ns = python_namespace(
        "calls = []\n"
        "def record(sent, total, percent):\n"
        "    if not all(type(v) is int for v in (sent, total, percent)):\n"
        "        raise AssertionError('not ints')\n"
        "    calls.append((sent, total, percent))\n");
    // A borrowed reference, valid as long as ns is alive.
    PyObject* callback() const { return PyDict_GetItemString(ns.borrowed(), "record"); }
    Calls calls() const {
        Calls out;
        PyObject* list = PyDict_GetItemString(ns.borrowed(), "calls");
        // List and tuple items are borrowed too, so nothing has to be released here.
        for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
            PyObject* t = PyList_GetItem(list, i);
            out.emplace_back(PyLong_AsUnsignedLongLong(PyTuple_GetItem(t, 0)),
                             PyLong_AsUnsignedLongLong(PyTuple_GetItem(t, 1)), PyLong_AsLong(PyTuple_GetItem(t, 2)));
        }
        return out;
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // i * 7 repeats every 256 bytes, and since 4096 * 7 is a multiple of 256, each 4096-byte chunk
    // would look the same without the second term. i / 251 shifts the sequence from chunk to
    // chunk, so a repeated or swapped chunk changes the content.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

class Transfers : public ::testing::Test {
protected:
    // Clears the log as well as the routes, which is why tests can count requests from index 0.
    void SetUp() override { service().reset(); }
    // The client returned is not connected: it has no session token, so requests made with it name
    // a token or call anonymous().
    static vv::client::VeltaVoxClient client(const std::string& base) {
        return {base, "ada", vv::client::Secret("pw")};
    }
    static vv::client::VeltaVoxClient client() { return client(service().url); }
};

// ---- the exchange engine ------------------------------------------------

using vv::client::ServiceRequest;

// A client of the fake service holding the session of token "tok-1".
vv::client::VeltaVoxClient logged_in(const std::string& base) {
    // The login route has to exist before connect(). The login itself ends up in the request log,
    // so a test that counts requests calls reset() afterwards.
    service().route(
        "POST", "/user-micro-services/v2/session/new",
        Json::array(
            {{{"json",
               {{"userId", 7}, {"userTypeId", 2}, {"token", "tok-1"}, {"userTypeDetails", {{"userTypeId", 2}}}}}}}));
    vv::client::VeltaVoxClient c(base, "ada", vv::client::Secret("pw"));
    c.connect();
    return c;
}

// The request is a function so that it is built while the test runs, not while the list of cases
// is set up.
struct TargetCase {
    const char* name;
    std::string base_suffix;  // added to the service URL
    std::function<ServiceRequest()> request;
    std::string target;  // as the service received it
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class EngineTargets : public Transfers, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(EngineTargets, JoinBaseAndPathAndQuery) {
    const auto& c = GetParam();
    vv::py::Gil gil;
    // Both routes match by prefix: a base URL ending in "/" joined to "/q" arrives as "//q", which
    // the first route does not cover.
    service().route("GET", "/q", Json::array({{{"json", 1}}}), {{"prefix", true}});
    service().route("GET", "//q", Json::array({{{"json", 1}}}), {{"prefix", true}});
    auto api = client(service().url + c.base_suffix);
    // anonymous() because the client has no session.
    EXPECT_EQ(api.call(c.request().anonymous()).json(), Json(1));
    Json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["target"], c.target);
}

// Base and path are joined as plain text, without adding or removing a "/"; only trimmed_base()
// strips the base, and then all its trailing slashes. ForeignJoins below covers the joins that
// would change the host.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineTargets,
    ::testing::Values(
        TargetCase{"queryValuesEncodedNumbersPlain", "",
                   [] {
                       // Text values are percent-encoded byte by byte, so the accented letter
                       // becomes its two UTF-8 bytes %C3%A9, and a space becomes %20 rather than
                       // "+". An empty optional drops its parameter altogether, and 2^40 is
                       // written out as 1099511627776.
                       return ServiceRequest::get("/q")
                           .query("a", "x y/&\u00e9")
                           .query("n", int32_t{-5})
                           .query("b", true)
                           .query("absent", std::optional<std::string>())
                           .query("big", int64_t{1} << 40);
                   },
                   "/q?a=x%20y%2F%26%C3%A9&n=-5&b=true&big=1099511627776"},
        // A text segment of the path may hold a "?" of its own; the query
        // still opens with "?".
        TargetCase{"queryAfterASegmentHoldingAQuestionMark", "",
                   [] { return ServiceRequest::get("/q/id?x").query("a", "b").query("c", "d"); }, "/q/id?x?a=b&c=d"},
        TargetCase{"baseKeptAsItIs", "/", [] { return ServiceRequest::get("/q"); }, "//q"},
        TargetCase{"trimmedBase", "//", [] { return ServiceRequest::get("/q").trimmed_base(); }, "/q"},
        // Paths without a leading "/" that stay on the base URL's host
        // are joined as they are too.
        TargetCase{"pathWithoutSlashAfterABaseEndingInOne", "/", [] { return ServiceRequest::get("q"); }, "/q"},
        TargetCase{"queryAloneAfterABasePath", "/q", [] { return ServiceRequest::get("?x=1"); }, "/q?x=1"},
        TargetCase{"emptyPath", "/q/", [] { return ServiceRequest::get(""); }, "/q/"},
        TargetCase{"textThatContinuesTheBasePath", "/q", [] { return ServiceRequest::get("x"); }, "/qx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfers, EngineTokenRules) {
    vv::py::Gil gil;
    service().route("GET", "/t", Json::array({{{"json", "ok"}}}));
    auto anonymous = client();
    // Without a session and without a token of its own the request fails before it is sent, as the
    // empty log shows.
    EXPECT_EQ(python_outcome([&] { return anonymous.call(ServiceRequest::get("/t")).text(); }),
              "PermissionError: Not authenticated. Call connect() first.");
    EXPECT_TRUE(service().requests().empty());
    // A token named by the request works without a session. The text is the raw JSON, hence the
    // quotes within it.
    EXPECT_EQ(python_outcome([&] { return anonymous.call(ServiceRequest::get("/t").token("given")).text(); }),
              "ok:\"ok\"");

    auto api = logged_in(service().url);
    // Removes the login from the log so that log[0] is the first request below; the routes go too,
    // so "/t" is set up again.
    service().reset();
    service().route("GET", "/t", Json::array({{{"json", "ok"}}}));
    api.call(ServiceRequest::get("/t"));
    api.call(ServiceRequest::get("/t").anonymous());
    api.call(ServiceRequest::get("/t").token("other"));
    // An absolute URL never carries a token, whatever the request says.
    api.call(ServiceRequest::to_url("GET", service().url + "/t"));
    // The full URL leads to the same service, so it is the form of the request and not its host
    // that drops the token.
    api.call(ServiceRequest::to_url("GET", service().url + "/t").token("leaked"));
    Json log = service().requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(FakeServiceProcess::header(log[0], "authorization"), "Bearer tok-1");
    EXPECT_EQ(FakeServiceProcess::header(log[1], "authorization"), std::nullopt);
    EXPECT_EQ(FakeServiceProcess::header(log[2], "authorization"), "Bearer other");
    EXPECT_EQ(FakeServiceProcess::header(log[3], "authorization"), std::nullopt);
    EXPECT_EQ(FakeServiceProcess::header(log[4], "authorization"), std::nullopt);
}

TEST_F(Transfers, EngineHeadersAndBodies) {
    vv::py::Gil gil;
    service().route("PUT", "/h", Json::array({{{"json", Json::object()}}}));
    auto api = client();
    // The request's own headers follow Authorization in the order they were added, and
    // Content-Type and Content-Length come last.
    api.call(ServiceRequest::put("/h").token("t").header("X-One", "1").header("X-Two", "2").json("{\"a\":1}"));
    // std::nullopt removes a default header: no Content-Type is sent at all, while for Accept the
    // library puts in its own.
    api.call(ServiceRequest::put("/h").anonymous().accept(std::nullopt).content_type(std::nullopt).body("raw"));
    // The body is a string literal, so its bytes outlive the call.
    api.call(ServiceRequest::put("/h").anonymous().content_type("text/plain").body_view("viewed"));
    Json log = service().requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(header_names(log[0]), (std::vector<std::string>{"host", "accept", "authorization", "x-one", "x-two",
                                                              "content-type", "content-length"}));
    EXPECT_EQ(FakeServiceProcess::header(log[0], "content-type"), "application/json");
    EXPECT_EQ(log[0]["body"], "{\"a\":1}");
    EXPECT_EQ(header_names(log[1]), (std::vector<std::string>{"host", "accept", "content-length"}));
    EXPECT_EQ(FakeServiceProcess::header(log[1], "accept"), "*/*");  // libcurl's own
    EXPECT_EQ(log[1]["body"], "raw");
    EXPECT_EQ(FakeServiceProcess::header(log[2], "content-type"), "text/plain");
    EXPECT_EQ(log[2]["body"], "viewed");
}

TEST_F(Transfers, EngineStatusesAndWording) {
    vv::py::Gil gil;
    service().route("GET", "/gone", Json::array({{{"status", 404}, {"json", {{"detail", "gone"}}}}}));
    // The service stops after 3 of the 10 bytes, so the answer has a good status but an incomplete
    // body.
    service().route("GET", "/cut", Json::array({{{"body", "0123456789"}, {"truncate", 3}}}));
    service().route("GET", "/bad", Json::array({{{"body", "[1,"}}}));
    auto api = client();
    auto get = [&](const std::string& path) { return ServiceRequest::get(path).anonymous(); };
    // Two pairs of error kind and prefix: the first for a request that gets no answer, the second
    // for an answer that cannot be read. Both are exercised below, on the closed port and on the
    // cut or malformed body.
    const vv::client::Wording mine{vv::Exc::OSError, "Cannot reach: ", vv::Exc::RuntimeError, "Unreadable: "};

    EXPECT_EQ(python_outcome([&] { return api.call(get("/gone")).text(); }), "ValueError: HTTP 404 Not Found: gone");
    // With returning_statuses() an error status is no longer thrown but handed back with its body.
    vv::client::Answer returned = api.call(get("/gone").returning_statuses());
    EXPECT_EQ(returned.status(), 404);
    EXPECT_EQ(returned.text(), "{\"detail\": \"gone\"}");

    expect_outcome(python_outcome([&] { return api.call(get("/cut")).text(); }),
                   "ValueError: Failed to parse response: *");
    expect_outcome(python_outcome([&] { return api.call(get("/cut").wording(mine)).text(); }),
                   "RuntimeError: Unreadable: *");
    // A cut body is handed back in the same way: the answer has its status and reports broken(),
    // and the failure is thrown only when the content is asked for.
    vv::client::Answer cut = api.call(get("/cut").returning_statuses());
    EXPECT_EQ(cut.status(), 200);
    ASSERT_TRUE(cut.broken());
    expect_outcome(python_outcome([&] { return cut.json().dump(); }), "ValueError: Failed to parse response: *");

    // The text "[1," ends after its third character, hence column 3.
    EXPECT_EQ(python_outcome([&] { return api.call(get("/bad").wording(mine)).json().dump(); }),
              "RuntimeError: Unreadable: EOF while parsing a value at line 1 column 3");

    auto closed = client("http://127.0.0.1:" + std::to_string(closed_port()));
    expect_outcome(python_outcome([&] { return closed.call(get("/x")).text(); }), "ConnectionError: Request failed: *");
    expect_outcome(python_outcome([&] { return closed.call(get("/x").wording(mine)).text(); }),
                   "OSError: Cannot reach: *");
}

TEST_F(Transfers, EngineAnswerDestinations) {
    vv::py::Gil gil;
    TempDir dir;
    // Large enough to arrive in several pieces, so writing to the file has to append them in
    // order.
    std::string body = pattern(300000);
    service().route("GET", "/f", Json::array({{{"body_b64", b64(body)}}}));
    service().route("GET", "/missing", Json::array({{{"status", 404}, {"body", "nope"}}}));
    auto api = client();
    auto get = [&](const std::string& path) { return ServiceRequest::get(path).anonymous(); };

    // The content goes to the file alone; the answer's own body stays empty.
    vv::client::Answer to_file = api.call(get("/f").to_file(dir / "out.bin"));
    EXPECT_EQ(to_file.body(), "");
    std::ifstream in(dir / "out.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
    vv::client::Answer discarded = api.call(get("/f").discard_body());
    EXPECT_EQ(discarded.status(), 200);
    EXPECT_EQ(discarded.body(), "");
    // A failed status keeps its body in memory and leaves the file alone.
    EXPECT_EQ(python_outcome([&] { return api.call(get("/missing").to_file(dir / "never.bin")).text(); }),
              "ValueError: HTTP 404 Not Found: nope");
    EXPECT_FALSE(std::filesystem::exists(dir / "never.bin"));
    // The parent directory does not exist and is not created, so opening the file fails and the
    // system's error text is shown.
    EXPECT_EQ(python_outcome([&] { return api.call(get("/f").to_file(dir / "no/dir/x")).text(); }),
              "OSError: Failed to create download file: No such file or directory (os error 2)");
    // A length that cannot frame the body: nothing of it is written.
    service().route("GET", "/lying", Json::array({{{"body_b64", b64(body)}, {"announce", kHugeLength}}}));
    EXPECT_EQ(python_outcome([&] { return api.call(get("/lying").to_file(dir / "lying.bin")).text(); }),
              std::string("ConnectionError: Request failed: ") + kBadHugeLength);
    EXPECT_FALSE(std::filesystem::exists(dir / "lying.bin"));
}

// Each request is logged with a number for its connection. The first two share one; each fresh
// request opens another and closes it afterwards, so the last request cannot continue on the one
// before it.
TEST_F(Transfers, EngineFreshConnections) {
    vv::py::Gil gil;
    service().route("GET", "/c", Json::array({{{"json", 1}}}));
    auto api = client();
    for (int i = 0; i < 2; ++i) api.call(ServiceRequest::get("/c").anonymous());
    for (int i = 0; i < 2; ++i) api.call(ServiceRequest::get("/c").anonymous().fresh_connection());
    api.call(ServiceRequest::get("/c").anonymous());
    std::vector<int> connections;
    for (const Json& r : service().requests()) connections.push_back(r["connection"]);
    ASSERT_EQ(connections.size(), 5u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_NE(connections[2], connections[1]);
    EXPECT_NE(connections[3], connections[2]);
    EXPECT_NE(connections[4], connections[3]);  // the fresh ones were closed
}

// Transfers reuse pooled handles: nothing of one request may reach the next.
TEST_F(Transfers, EnginePooledHandlesCarryNothingOver) {
    vv::py::Gil gil;
    TempDir dir;
    service().route("PUT", "/p", Json::array({{{"json", 1}}}));
    service().route("GET", "/g", Json::array({{{"json", 2}}}));
    service().route("POST", "/f", Json::array({{{"body", "file body"}}}));
    service().route("POST", "/p", Json::array({{{"json", 3}}}));
    service().route("HEAD", "/h", Json::array({{{"headers", Json::array({{"X-Head", "1"}})}}}));
    service().route("DELETE", "/d", Json::array({{{"json", 4}}}));
    auto api = client();
    auto get = [] { return ServiceRequest::get("/g").anonymous(); };
    // The port belongs to the Host header, so it is built from the running service.
    const std::pair<std::string, std::string> host{"host", "127.0.0.1:" + std::to_string(service().port)},
        accept{"accept", "application/json"}, json{"content-type", "application/json"};
    auto length = [](const char* n) { return std::pair<std::string, std::string>{"content-length", n}; };
    auto bearer = [](const char* token) { return std::pair<std::string, std::string>{"authorization", token}; };
    // Plain GETs carry a Content-Type although they have no body; it is the client's default and
    // not a leftover.
    const HeaderList plain{host, accept, json};
    // What goes in and what must be seen for one exchange, at the service and in the answer.
    struct Step {
        ServiceRequest request;
        std::string method, body;  // as the service saw them
        HeaderList headers;        // as the service saw them
        std::string answer;        // the body of the answer
    };
    // Plain GETs stand between requests that change the method, headers, body, destination or
    // connection, so a setting left on a reused handle shows up in the next GET. The order is
    // fixed: the connection checks at the end refer to steps by index, 11 being the fresh GET and
    // 12 to 14 the pooled ones after it. The content length of 7 is that of {"a":1}.
    std::vector<Step> steps{
        {ServiceRequest::put("/p").token("t").header("X-Once", "1").json("{\"a\":1}").fresh_connection(),
         "PUT",
         "{\"a\":1}",
         {host, accept, bearer("Bearer t"), {"x-once", "1"}, json, length("7")},
         "1"},
        {ServiceRequest::post("/f").anonymous().text_part("k", "v").to_file(dir / "f.bin"), "POST", "*", {}, ""},
        {get(), "GET", "", plain, "2"},
        {get(), "GET", "", plain, "2"},
        {ServiceRequest::post("/p").anonymous().json("{\"b\":2}"),
         "POST",
         "{\"b\":2}",
         {host, accept, json, length("7")},
         "3"},
        {get(), "GET", "", plain, "2"},
        {ServiceRequest::make("HEAD", "/h").anonymous(), "HEAD", "", plain, ""},
        {get(), "GET", "", plain, "2"},
        {ServiceRequest::put("/p").anonymous().body("up"), "PUT", "up", {host, accept, json, length("2")}, "1"},
        {get(), "GET", "", plain, "2"},
        {ServiceRequest::del("/d").anonymous(), "DELETE", "", plain, "4"},
        {get().fresh_connection(), "GET", "", plain, "2"},
        {get().no_connect_timeout(), "GET", "", plain, "2"},
        {get(), "GET", "", plain, "2"},
        {get(), "GET", "", plain, "2"},
        // The same headers but for one value: the value sent is the new one.
        {ServiceRequest::get("/g").token("one"), "GET", "", {host, accept, bearer("Bearer one"), json}, "2"},
        {ServiceRequest::get("/g").token("two"), "GET", "", {host, accept, bearer("Bearer two"), json}, "2"},
        {ServiceRequest::put("/p").token("one").body("up"),
         "PUT",
         "up",
         {host, accept, bearer("Bearer one"), json, length("2")},
         "1"},
        {ServiceRequest::put("/p").token("two").body("up"),
         "PUT",
         "up",
         {host, accept, bearer("Bearer two"), json, length("2")},
         "1"},
        {get(), "GET", "", plain, "2"},
    };
    // The steps run one after the other on one client. The form and HEAD steps expect an empty
    // answer: the one wrote its answer to a file, the other has none.
    for (const Step& step : steps) EXPECT_EQ(api.call(step.request).body(), step.answer) << step.method;
    Json log = service().requests();
    ASSERT_EQ(log.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]["method"], steps[i].method);
        // The boundary is random, so neither the body nor the length of the form can be listed
        // here; the rest of the checks are skipped for it as well.
        if (steps[i].body == "*") continue;  // a form, framed elsewhere
        EXPECT_EQ(log[i]["body"], steps[i].body);
        EXPECT_FALSE(log[i]["chunked"].get<bool>());
        EXPECT_EQ(sent_headers(log[i]), steps[i].headers);
    }
    EXPECT_NE(log[0]["connection"], log[1]["connection"]);  // the fresh one was closed
    // Steps 2 and 3 are two plain GETs in a row and must reuse one connection.
    EXPECT_EQ(log[2]["connection"], log[3]["connection"]);
    // A fresh connection, closed after its exchange; the pooled ones after it
    // share one connection again.
    EXPECT_NE(log[11]["connection"], log[10]["connection"]);
    // The fresh connection of step 11 is gone, so step 12 has to open its own, which 13 and 14
    // then share.
    EXPECT_NE(log[12]["connection"], log[11]["connection"]);
    EXPECT_EQ(log[12]["connection"], log[13]["connection"]);
    EXPECT_EQ(log[13]["connection"], log[14]["connection"]);
}

// The same at the transport: an upload with a connect time-out of its own,
// then plain GETs on the same client.
TEST_F(Transfers, TransportPooledHandlesCarryNothingOver) {
    service().route("PUT", "/u", Json::array({{{"json", 1}}}));
    service().route("GET", "/g", Json::array({{{"json", 2}}}));
    auto http = vv::http::HttpClient::create();
    const std::string payload(100000, 'x');
    // The request points to this body, which in turn views payload; both have to live until send()
    // returns.
    vv::http::ViewBody body(payload);
    vv::http::Request put;
    put.method = "PUT";
    put.url = service().url + "/u";
    put.headers = {{"X-Up", "1"}};
    put.source = &body;
    // Set on this request alone; the GETs below leave it at its default on the same client.
    put.connect_timeout_ms = 5000;
    EXPECT_EQ(http->send(put).body, "1");
    vv::http::Request get;
    // The method is left unset; the log below shows that it defaults to GET.
    get.url = service().url + "/g";
    for (int i = 0; i < 2; ++i) {
        vv::http::Response r = http->send(get);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "2");
    }
    Json log = service().requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["body"], payload);
    // At this level no Content-Type and no Accept of the service client is added, so the list is
    // shorter than in the tests above.
    EXPECT_EQ(header_names(log[0]), (std::vector<std::string>{"host", "accept", "x-up", "content-length"}));
    for (int i : {1, 2}) {
        EXPECT_EQ(log[i]["method"], "GET");
        EXPECT_EQ(log[i]["body"], "");
        EXPECT_EQ(header_names(log[i]), (std::vector<std::string>{"host", "accept"}));
    }
    EXPECT_EQ(log[1]["connection"], log[2]["connection"]);
}

// Large bodies kept in memory arrive byte for byte: one announced by its
// Content-Length, one chunked without a length (a repeated pattern of the
// bytes 0 to 255).
TEST_F(Transfers, TransportLargeBodiesArriveWhole) {
    TempDir dir;
    // 3 MiB and 5 bytes: the odd rest makes the last piece a short one.
    std::string announced(3 * 1024 * 1024 + 5, '\0');
    // The i / 4093 term shifts the 256-byte cycle as the body goes on, so lost or swapped blocks
    // change the content.
    for (size_t i = 0; i < announced.size(); ++i) announced[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    service().route("GET", "/announced", Json::array({{{"file", dir.write("a.bin", announced).string()}}}));
    const size_t chunked_size = 5 * 1024 * 1024 + 3;
    service().route("GET", "/chunked", Json::array({{{"chunked_bytes", chunked_size}}}));
    std::string chunked(chunked_size, '\0');
    for (size_t i = 0; i < chunked_size; ++i) chunked[i] = static_cast<char>(i & 0xff);
    auto http = vv::http::HttpClient::create();
    vv::http::Request get;
    get.url = service().url + "/announced";
    vv::http::Response r = http->send(get);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), announced.size());
    // A comparison inside EXPECT_TRUE, because EXPECT_EQ would print both bodies of several
    // megabytes on failure.
    EXPECT_TRUE(r.body == announced);
    get.url = service().url + "/chunked";
    r = http->send(get);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), chunked_size);
    EXPECT_TRUE(r.body == chunked);
}

// ---- downloads ---------------------------------------------------------

// The download of the layers (entity files, model files, benchmark files):
// any content, the caller's token, the body in memory.
std::string download(vv::client::VeltaVoxClient& api, const std::string& endpoint,
                     const std::optional<std::string>& token) {
    // token(std::nullopt) sends the request without a token, unlike a request that names none,
    // which needs a session. The view refers to the temporary body, so the std::string copy has to
    // be made within this one statement.
    return std::string(api.call(ServiceRequest::get(endpoint)
                                    .token(token)
                                    .accept("*/*")
                                    .content_type(std::nullopt)
                                    .wording({vv::Exc::ConnectionError, "Download failed: ", vv::Exc::ValueError,
                                              "Failed to read download body: "}))
                           .take_body()
                           .view());
}

// A URL source of the entity uploads, fetched as that layer fetches it.
std::string fetch_url(vv::client::VeltaVoxClient& api, const std::string& url) {
    return vv::datasets::fetch_url_source(api, url);
}

struct DownloadHeaderCase {
    // Three different states: a token, an empty token and none; the last two lead to different
    // headers.
    std::optional<std::string> token;
    std::string endpoint;
    std::vector<std::string> names;
};

// "-" marks the case without a token, which would otherwise look like the one with an empty token.
void PrintTo(const DownloadHeaderCase& c, std::ostream* os) { *os << c.endpoint << " token=" << c.token.value_or("-"); }

class DownloadHeaders : public Transfers, public ::testing::WithParamInterface<DownloadHeaderCase> {};

TEST_P(DownloadHeaders, SendsAcceptAndTheTokenOnly) {
    const auto& c = GetParam();
    vv::py::Gil gil;
    // The length is given because the body holds a zero byte, at which a plain C string would end.
    // The bytes that follow check that nothing is decoded or trimmed.
    std::string body("bin\0\xff\r\n", 7);
    service().route("GET", "/files/a", Json::array({{{"body_b64", b64(body)}}}));
    auto api = client();
    EXPECT_EQ(python_outcome([&] { return download(api, c.endpoint, c.token); }), "ok:" + body);
    Json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], c.endpoint);
    EXPECT_EQ(header_names(log[0]), c.names);
    EXPECT_EQ(FakeServiceProcess::header(log[0], "accept"), "*/*");
    if (c.token) EXPECT_EQ(FakeServiceProcess::header(log[0], "authorization"), "Bearer " + *c.token);
    EXPECT_EQ(log[0]["body"], "");
}

// An empty token still sends an Authorization header; only std::nullopt leaves it out.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadHeaders,
    ::testing::Values(DownloadHeaderCase{"tok-1", "/files/a?x=1", {"host", "accept", "authorization"}},
                      DownloadHeaderCase{"", "/files/a", {"host", "accept", "authorization"}},
                      DownloadHeaderCase{std::nullopt, "/files/a", {"host", "accept"}}),
    case_names::printed());

TEST_F(Transfers, FetchUrlSendsNoHeaderOfItsOwn) {
    vv::py::Gil gil;
    std::string body = pattern(70000);
    service().route("GET", "/object", Json::array({{{"body_b64", b64(body)}}}));
    // The base URL leads nowhere useful, so success shows that the source is fetched from the
    // given URL alone.
    auto api = client("http://127.0.0.1:1/unused");
    EXPECT_EQ(python_outcome([&] { return fetch_url(api, service().url + "/object"); }), "ok:" + body);
    Json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    // Neither a token nor the client's JSON headers go to a foreign URL; Accept is the library's
    // own.
    EXPECT_EQ(header_names(log[0]), (std::vector<std::string>{"host", "accept"}));
    EXPECT_EQ(FakeServiceProcess::header(log[0], "accept"), "*/*");
}

// One answer seen through both download operations; "{url}" stands for the
// fetched URL.
struct AnswerCase {
    const char* name;
    Json answer;
    std::string download;
    std::string fetch;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DownloadAnswers : public Transfers, public ::testing::WithParamInterface<AnswerCase> {};

// Both ways of fetching get the same answer one after the other, so the columns of a case differ
// only by each layer's own wording.
TEST_P(DownloadAnswers, MapStatusAndBody) {
    const auto& c = GetParam();
    vv::py::Gil gil;
    service().route("GET", "/res", Json::array({c.answer}));
    // Target of the "redirect" case; the other cases do not reach it.
    service().route("GET", "/final", Json::array({{{"body", "moved"}}}));
    auto api = client();
    std::string url = service().url + "/res";
    auto fill = [&](std::string s) {
        // Ends because the URL put in does not contain "{url}" itself.
        for (size_t p; (p = s.find("{url}")) != std::string::npos;) s.replace(p, 5, url);
        return s;
    };
    expect_outcome(python_outcome([&] { return download(api, "/res", "tok"); }), fill(c.download));
    expect_outcome(python_outcome([&] { return fetch_url(api, url); }), fill(c.fetch));
}

// A download reads the status like other requests: 401 and 403 become PermissionError, 409 and 429
// RuntimeError, 404 and 599 ValueError, with the detail taken from the body. A URL source turns
// each failed status into a ValueError that names the URL and leaves the body out. Two different
// lengths are reported together as "10, 4" instead of one being picked. A 204 has no body, so even
// an impossible length does no harm there.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadAnswers,
    ::testing::Values(AnswerCase{"empty200", {{"status", 200}}, "ok:", "ok:"},
                      AnswerCase{"empty204", {{"status", 204}}, "ok:", "ok:"},
                      AnswerCase{"notFound",
                                 {{"status", 404}, {"json", {{"detail", "File not found"}}}},
                                 "ValueError: HTTP 404 Not Found: File not found",
                                 "ValueError: URL returned HTTP 404 Not Found: {url}"},
                      AnswerCase{"unauthorized",
                                 {{"status", 401}},
                                 "PermissionError: HTTP 401 Unauthorized",
                                 "ValueError: URL returned HTTP 401 Unauthorized: {url}"},
                      AnswerCase{"forbidden",
                                 {{"status", 403}, {"body", "no access"}},
                                 std::string("PermissionError: HTTP 403 Forbidden: no access") + kHint,
                                 "ValueError: URL returned HTTP 403 Forbidden: {url}"},
                      AnswerCase{"conflict",
                                 {{"status", 409}, {"json", {{"detail", {1, 2}}}}},
                                 "RuntimeError: HTTP 409 Conflict: [1,2]",
                                 "ValueError: URL returned HTTP 409 Conflict: {url}"},
                      AnswerCase{"busy",
                                 {{"status", 429}, {"body", "slow down"}},
                                 std::string("RuntimeError: HTTP 429 Too Many Requests: slow down") + kBusy,
                                 "ValueError: URL returned HTTP 429 Too Many Requests: {url}"},
                      AnswerCase{"unknownStatus",
                                 {{"status", 599}, {"json", {{"error", "x"}}}},
                                 "ValueError: HTTP 599 <unknown status code>: {\"error\": \"x\"}",
                                 "ValueError: URL returned HTTP 599 <unknown status code>: {url}"},
                      AnswerCase{"redirect", {{"redirect", "/final"}}, "ok:moved", "ok:moved"},
                      AnswerCase{"truncatedBody",
                                 {{"body", "0123456789"}, {"truncate", 4}},
                                 "ValueError: Failed to read download body: *",
                                 "ValueError: Failed to read response body from {url}: *"},
                      AnswerCase{"dropped",
                                 {{"close", true}},
                                 "ConnectionError: Download failed: *",
                                 "ConnectionError: Failed to fetch URL {url}: *"},
                      // A length beyond the transport's range, the body cut short by the close.
                      AnswerCase{"unrepresentableLength",
                                 {{"body", "0123456789"}, {"announce", kHugeLength}},
                                 std::string("ConnectionError: Download failed: ") + kBadHugeLength,
                                 std::string("ConnectionError: Failed to fetch URL {url}: ") + kBadHugeLength},
                      AnswerCase{
                          "twoLengths",
                          {{"body", "0123456789"},
                           {"headers", Json::array({Json::array({"Content-Length", "10"})})},
                           {"announce", "4"}},
                          "ConnectionError: Download failed: error sending request: invalid Content-Length: 10, 4",
                          "ConnectionError: Failed to fetch URL {url}: error sending request: invalid "
                          "Content-Length: 10, 4"},
                      // No body to frame.
                      AnswerCase{"lengthWithoutBody", {{"status", 204}, {"announce", kHugeLength}}, "ok:", "ok:"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two redirects in a row: the first stays on the port and keeps the token, the second leads to
// another port of the same host and loses it. Comparing host names alone would not tell the two
// apart.
TEST_F(Transfers, DownloadTokenDoesNotFollowARedirectToAnotherPort) {
    vv::py::Gil gil;
    service().route("GET", "/here", Json::array({{{"redirect", "/there"}}}));
    service().route("GET", "/there", Json::array({{{"redirect", service().other_url + "/away"}}}));
    service().route("GET", "/away", Json::array({{{"body", "done"}}}));
    auto api = client();
    EXPECT_EQ(python_outcome([&] { return download(api, "/here", "tok"); }), "ok:done");
    Json log = service().requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(FakeServiceProcess::header(log[0], "authorization"), "Bearer tok");
    EXPECT_EQ(FakeServiceProcess::header(log[1], "authorization"), "Bearer tok");
    EXPECT_EQ(log[2]["port"], service().other_port);
    EXPECT_EQ(FakeServiceProcess::header(log[2], "authorization"), std::nullopt);
}

TEST_F(Transfers, DownloadFailuresWithoutAnAnswer) {
    vv::py::Gil gil;
    std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
    auto api = client(closed);
    expect_outcome(python_outcome([&] { return download(api, "/x", std::nullopt); }),
                   "ConnectionError: Download failed: *");
    // Without a scheme the base URL cannot lead to a request; the failure has the same kind and
    // prefix as a refused connection.
    auto relative = client("no-scheme");
    expect_outcome(python_outcome([&] { return download(relative, "/x", std::nullopt); }),
                   "ConnectionError: Download failed: *");
    // Only the first URL reaches the network, and it is refused; the other two are no absolute
    // URLs. They are not completed with the client's base URL either, and each message repeats the
    // text as given.
    for (std::string url : {closed + "/x", std::string("/relative/path"), std::string("not a url")})
        expect_outcome(python_outcome([&] { return fetch_url(api, url); }),
                       "ConnectionError: Failed to fetch URL " + url + ": *");
    EXPECT_TRUE(service().requests().empty());
}

// A second fake service in a process of its own, which no base URL names.
FakeServiceProcess& stranger() {
    // Starts at the first call and then serves the later ones; SetUp of ForeignJoins clears it
    // before each case.
    static FakeServiceProcess other;
    return other;
}

// "{A}" in a base URL or path stands for the port of the service, "{B}" for
// the stranger's.
std::string with_ports(std::string text) {
    // The loop ends because the digits of a port contain no mark. Both marks are three characters
    // long, as the replace below expects.
    for (auto [mark, port] : {std::pair{"{A}", service().port}, std::pair{"{B}", stranger().port}})
        for (size_t p; (p = text.find(mark)) != std::string::npos;) text.replace(p, 3, std::to_string(port));
    return text;
}

struct ForeignJoinCase {
    const char* name;
    std::string base;
    std::string path;
    std::string description;  // the failure's, after its prefix; "" for the usual one naming the path
};

void PrintTo(const ForeignJoinCase& c, std::ostream* os) { *os << c.name; }

class ForeignJoins : public Transfers, public ::testing::WithParamInterface<ForeignJoinCase> {
protected:
    // Both services answer any path under "/", so a request that slipped through would succeed and
    // appear in a log rather than fail for want of a route.
    void SetUp() override {
        Transfers::SetUp();
        stranger().reset();
        for (FakeServiceProcess* s : {&service(), &stranger()})
            s->route("GET", "/", Json::array({{{"json", "taken"}}}), {{"prefix", true}});
    }
};

// A path that would carry the request, and its token, to another host,
// port or user fails before anything is sent: as the JSON request and as
// the download, which each say so with their own prefix.
TEST_P(ForeignJoins, FailBeforeAnythingIsSent) {
    const auto& c = GetParam();
    vv::py::Gil gil;
    const std::string path = with_ports(c.path);
    // The usual message repeats the path after the ports were filled in; a case with a text of its
    // own may contain the marks as well.
    const std::string description =
        c.description.empty()
            ? "the endpoint '" + path + "' does not begin with \"/\": joined to the base URL it names another host"
            : with_ports(c.description);
    auto api = client(with_ports(c.base));
    // A token is set on purpose: it is what would reach the other host if the joined URL were
    // used.
    EXPECT_EQ(python_outcome(
                  [&] { return vv::client::answer_to_python(api.call(ServiceRequest::get(path).token("secret"))); }),
              "ConnectionError: Request failed: " + description);
    EXPECT_EQ(python_outcome([&] { return download(api, path, "secret"); }),
              "ConnectionError: Download failed: " + description);
    // Both logs have to be empty, since the joined URL may lead to either service.
    EXPECT_EQ(service().requests(), Json::array());
    EXPECT_EQ(stranger().requests(), Json::array());
}

// The joined text is what counts. A base of host:8000 and the path "@host:9000/steal" read as the
// user "host:8000" at host:9000. ":9000/x" adds a port or a second one, and ".localhost" or "x"
// lengthens the host name or the port number. The case with the same host and port is refused too,
// as the user would change. Escape and carriage return appear as "?" in the message, so the path
// cannot disturb a terminal or a log.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignJoins,
    ::testing::Values(
        ForeignJoinCase{"userAndHostOfTheStranger", "http://127.0.0.1:{A}", "@127.0.0.1:{B}/steal", ""},
        ForeignJoinCase{"aUserBeforeTheSameHostAndPort", "http://127.0.0.1:{A}", "@127.0.0.1:{A}/x", ""},
        ForeignJoinCase{"aPortAfterABaseWithoutOne", "http://127.0.0.1", ":{B}/x", ""},
        ForeignJoinCase{"aSecondPort", "http://127.0.0.1:{A}", ":{B}/x", ""},
        ForeignJoinCase{"theHostLengthened", "http://localhost", ".localhost:{B}/y", ""},
        ForeignJoinCase{"thePortLengthened", "http://127.0.0.1:{A}", "x", ""},
        ForeignJoinCase{"aNameNeverLookedUp", "http://velta.example.com", "x", ""},
        ForeignJoinCase{"controlsShownAsQuestionMarks", "http://127.0.0.1", ":{B}/\x1b[2J\r",
                        "the endpoint ':{B}/?[2J?' does not begin with \"/\": joined to the base URL it names another "
                        "host"},
        // A base URL without a host, which the path would supply: the base
        // URL's own failure.
        ForeignJoinCase{"aBaseWithoutAHost", "http:", "//127.0.0.1:{B}/x", "builder error: empty host"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- multipart uploads ---------------------------------------------------

struct MultipartCase {
    // The call builds and sends the form itself, so one test body serves every shape of form.
    const char* name;
    std::function<vv::py::Ref(vv::client::VeltaVoxClient&)> call;
    std::string method;
    bool token;
    std::string body;  // {B} stands for the boundary
};

// Ends with the blank line that separates the headers of a part from its content. Text parts carry
// no Content-Type and so do not use it.
const std::string kFileHead = "Content-Type: application/octet-stream\r\n\r\n";

// A multipart request to "/up" with the given token (none without one); its
// answer goes to Python as a JSON request's answer does.
ServiceRequest form(const char* method, const std::optional<std::string>& token) {
    return ServiceRequest::make(method, "/up").token(token);
}

vv::py::Ref send(vv::client::VeltaVoxClient& api, const ServiceRequest& request) {
    // Parses the answer as JSON, so an empty body counts as a failure here.
    return vv::client::answer_to_python(api.call(request));
}

void PrintTo(const MultipartCase& c, std::ostream* os) { *os << c.name; }

class MultipartBodies : public Transfers, public ::testing::WithParamInterface<MultipartCase> {};

TEST_P(MultipartBodies, AreFramedByteForByte) {
    const auto& c = GetParam();
    vv::py::Gil gil;
    service().route(c.method, "/up", Json::array({{{"status", 201}, {"json", {{"ok", true}}}}}));
    auto api = client();
    EXPECT_EQ(py_outcome([&] { return c.call(api); }), "{'ok': True}");
    Json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    const Json& r = log[0];
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(r["path"], "/up");
    std::vector<std::string> names = {"host", "accept", "content-type", "content-length"};
    // Authorization comes third, after Host and Accept.
    if (c.token) names.insert(names.begin() + 2, "authorization");
    EXPECT_EQ(header_names(r), names);
    EXPECT_EQ(FakeServiceProcess::header(r, "accept"), "application/json");
    if (c.token) EXPECT_EQ(FakeServiceProcess::header(r, "authorization"), "Bearer tok");
    // These forms are sent with a known length, unlike the bulk upload below, which is chunked.
    EXPECT_FALSE(r["chunked"].get<bool>());
    std::string body = r["body"];
    // The announced length must be that of the bytes received, boundaries included.
    EXPECT_EQ(FakeServiceProcess::header(r, "content-length"), std::to_string(body.size()));
    // The boundary is drawn anew for each form, so it is read from the request's own header and
    // then put into the expected text.
    EXPECT_EQ(body, with_boundary(c.body, boundary_of(r)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartBodies,
    ::testing::Values(
        MultipartCase{"namedFile",
                      [](vv::client::VeltaVoxClient& a) {
                          // The length of 4 keeps the zero byte in the content.
                          return send(a, form("PATCH", "tok").file_part("file", std::string("hi\0\xff", 4), "r.json"));
                      },
                      "PATCH", true,
                      "--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.json\"\r\n" + kFileHead +
                          std::string("hi\0\xff", 4) + "\r\n--{B}--\r\n"},
        MultipartCase{
            "filesInOrderEmptyAndRepeated",
            [](vv::client::VeltaVoxClient& a) {
                // Parts may share both field and file name; they are neither merged nor reordered.
                // The empty file keeps its part: headers, a blank line, then directly the line
                // break before the next boundary.
                return send(
                    a, form("POST", std::nullopt).file_part("files", "abc", "a.txt").file_part("files", "", "a.txt"));
            },
            "POST", false,
            "--{B}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n" + kFileHead +
                "abc\r\n--{B}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n" + kFileHead +
                "\r\n--{B}--\r\n"},
        MultipartCase{
            "entityTextThenFiles",
            [](vv::client::VeltaVoxClient& a) {
                // The text part goes first, and names and values beyond ASCII are sent as plain
                // UTF-8.
                return send(a, form("PUT", "tok")
                                   .text_part("update_dataset_entity", "{\"n\":\"\u00e9\"}")
                                   .file_part("files", "\x01\x02", "\u00e9.png"));
            },
            "PUT", true,
            "--{B}\r\nContent-Disposition: form-data; name=\"update_dataset_entity\"\r\n\r\n{\"n\":\"\u00e9\"}"
            "\r\n--{B}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"\u00e9.png\"\r\n" +
                kFileHead + "\x01\x02\r\n--{B}--\r\n"},
        MultipartCase{"entityTextAlone",
                      [](vv::client::VeltaVoxClient& a) {
                          return send(a, form("POST", "tok").text_part("new_dataset_entity", "{}"));
                      },
                      "POST", true,
                      "--{B}\r\nContent-Disposition: form-data; name=\"new_dataset_entity\"\r\n\r\n{}\r\n--{B}--\r\n"},
        MultipartCase{
            "fileNameCannotBreakTheHeader",
            [](vv::client::VeltaVoxClient& a) {
                // A quote and a backslash in the name get a backslash before them, and each line
                // break becomes %0D%0A. The name thus stays within its quotes on one line, and
                // "X-Injected" remains part of it instead of becoming a header.
                return send(a,
                            form("POST", std::nullopt).file_part("files", "x", "a\"b\\c\r\nX-Injected: 1\r\n\r\n.csv"));
            },
            "POST", false,
            "--{B}\r\nContent-Disposition: form-data; name=\"files\"; "
            "filename=\"a\\\"b\\\\c%0D%0AX-Injected: 1%0D%0A%0D%0A.csv\"\r\n" +
                kFileHead + "x\r\n--{B}--\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfers, EachFormDrawsAFreshBoundary) {
    vv::py::Gil gil;
    service().route("POST", "/up", Json::array({{{"json", Json::object()}}}));
    auto api = client();
    // The results do not matter here; only the boundaries of the two logged requests are compared.
    for (int i = 0; i < 2; ++i) py_outcome([&] { return send(api, form("POST", {}).file_part("files", "a", "a")); });
    Json log = service().requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(boundary_of(log[0]), boundary_of(log[1]));
}

TEST_F(Transfers, MultipartAnswersAreHandledAsJsonRequests) {
    vv::py::Gil gil;
    // Pairs of the service's answer and the expected repr() or failure. The 204 fails because an
    // empty body is not JSON, although its status is a success.
    std::vector<std::pair<Json, std::string>> cases = {
        {{{"status", 200}, {"json", Json::object()}}, "{}"},
        {{{"status", 200}, {"json", Json::array({1, "a"})}}, "[1, 'a']"},
        {{{"status", 204}}, "ValueError: Failed to parse response: *"},
        {{{"status", 200}, {"body", "<html>"}}, "ValueError: Failed to parse response: *"},
        {{{"status", 401}, {"json", {{"detail", "expired"}}}}, "PermissionError: HTTP 401 Unauthorized: expired"},
        {{{"status", 500}, {"body", "boom"}}, "ValueError: HTTP 500 Internal Server Error: boom"},
        {{{"status", 200}, {"json", Json::object()}, {"announce", kHugeLength}},
         std::string("ConnectionError: Request failed: ") + kBadHugeLength},
    };
    auto api = client();
    for (const auto& [answer, expected] : cases) {
        // Sets the answer of the same path anew for each case, so each one sees its own.
        service().route("POST", "/up", Json::array({answer}));
        expect_outcome(py_outcome([&] { return send(api, form("POST", "t").file_part("file", "x", "x.bin")); }),
                       expected);
    }
    auto closed = client("http://127.0.0.1:" + std::to_string(closed_port()));
    expect_outcome(py_outcome([&] { return send(closed, form("POST", "t").file_part("files", "a", "a")); }),
                   "ConnectionError: Request failed: *");
}

// ---- streamed bulk upload ------------------------------------------------

// The streamed upload of the bulk upload of entities (a form of the sources
// and the file, sent without the interpreter lock, with the method row's
// progress callback), its start answer read by that layer's rule.
vv::py::Ref bulk_upload(vv::client::VeltaVoxClient& api, const std::string& endpoint, const std::string& sources,
                        const std::string& path, const vv::http::Headers& extra,
                        const std::optional<std::string>& token, PyObject* callback) {
    ServiceRequest request = ServiceRequest::post(endpoint);
    // Runs before the token is set, yet the log shows Authorization ahead of these headers: the
    // order on the wire does not follow the order of these calls.
    for (const auto& [name, value] : extra) request.header(name, value);
    // returning_statuses() is needed because bulk_start_answer has to see a 400 itself, some of
    // which are valid answers. releasing_lock() lets other Python threads run during the transfer,
    // so the progress callback has to take the lock again.
    return vv::py::from_json(vv::datasets::bulk_start_answer(api.call(
        request.token(token)
            .text_part("sources", sources)
            .streamed_file_part("file", path, vv::http::upload_file_name(path), vv::py::python_part_progress(callback))
            .returning_statuses()
            .releasing_lock())));
}

vv::py::Ref bulk(vv::client::VeltaVoxClient& api, const std::string& path, PyObject* callback,
                 const vv::http::Headers& extra = {{"X-Idempotency-Key", "key-1"}},
                 const std::optional<std::string>& token = "tok") {
    // The query is part of the endpoint and has to arrive unchanged with it. The short sources
    // text keeps the expected body easy to write out.
    return bulk_upload(api, std::string(kBulkPath) + "?strict=true", "{\"a\":1}", path, extra, token, callback);
}

struct BulkBodyCase {
    const char* name;
    std::string file_name;        // on disk
    std::string shown_file_name;  // in the part header
    size_t size;
    // Expected progress as (sent, total, percent), counted in bytes of the file and not of the
    // whole form.
    Calls calls;
};

void PrintTo(const BulkBodyCase& c, std::ostream* os) { *os << c.name; }

class BulkBodies : public Transfers, public ::testing::WithParamInterface<BulkBodyCase> {};

TEST_P(BulkBodies, StreamChunkedWithProgress) {
    const auto& c = GetParam();
    vv::py::Gil gil;
    TempDir dir;
    std::string content = pattern(c.size);
    auto path = dir.write(c.file_name, content);
    service().route("POST", kBulkPath, Json::array({{{"status", 202}, {"json", {{"jobId", "j-1"}}}}}));
    auto api = client();
    Recorder rec;
    EXPECT_EQ(py_outcome([&] { return bulk(api, path.string(), rec.callback()); }), "{'jobId': 'j-1'}");
    EXPECT_EQ(rec.calls(), c.calls);
    // The callbacks must leave no Python error pending, which a later call into the interpreter
    // could trip over.
    EXPECT_EQ(PyErr_Occurred(), nullptr);

    Json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    const Json& r = log[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], std::string(kBulkPath) + "?strict=true");
    EXPECT_TRUE(r["chunked"].get<bool>());
    // A chunked body has no announced length; both headers together would contradict each other.
    EXPECT_EQ(FakeServiceProcess::header(r, "content-length"), std::nullopt);
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"host", "accept", "authorization", "x-idempotency-key",
                                                         "content-type", "transfer-encoding"}));
    EXPECT_EQ(FakeServiceProcess::header(r, "accept"), "application/json");
    EXPECT_EQ(FakeServiceProcess::header(r, "authorization"), "Bearer tok");
    EXPECT_EQ(FakeServiceProcess::header(r, "x-idempotency-key"), "key-1");
    // The sources part comes before the file, so the service knows them before the content
    // arrives.
    std::string expected =
        "--{B}\r\nContent-Disposition: form-data; name=\"sources\"\r\n\r\n{\"a\":1}\r\n"
        "--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
        c.shown_file_name + "\"\r\n" + kFileHead + content + "\r\n--{B}--\r\n";
    EXPECT_EQ(r["body"].get<std::string>(), with_boundary(expected, boundary_of(r)));
}

Calls half_percent_steps() {
    // 200 chunks of 4096 bytes, 0.5 % each: the rounded percentage changes at
    // every odd chunk (k / 2 rounds half away from zero), and the last chunk
    // reaches the total.
    Calls calls;
    // k = 1 is 0.5 %, shown as 1; k = 2 is exactly 1 %, no change and so no call; k = 3 is 1.5 %,
    // shown as 2. The last odd chunk, 199, already shows 100.
    for (uint64_t k = 1; k <= 199; k += 2) calls.emplace_back(k * 4096, 819200, static_cast<int>((k + 1) / 2));
    // Reported although the percentage stays at 100, because the total is reached: 101 calls for
    // 200 chunks.
    calls.emplace_back(819200, 819200, 100);
    return calls;
}

// The file is read in chunks of 4096 bytes: of 10000 bytes, 4096 are 40.96 %, shown as 41, then
// 8192 are 82, and the rest gives 100. An empty file makes no call at all. The directory "sub/"
// does not appear in the part header.
INSTANTIATE_TEST_SUITE_P(Cases, BulkBodies,
                         ::testing::Values(BulkBodyCase{"threeChunks",
                                                        "sub/train.csv",
                                                        "train.csv",
                                                        10000,
                                                        {{4096, 10000, 41}, {8192, 10000, 82}, {10000, 10000, 100}}},
                                           BulkBodyCase{"empty", "empty.csv", "empty.csv", 0, {}},
                                           BulkBodyCase{"oneChunk", "one.zip", "one.zip", 4096, {{4096, 4096, 100}}},
                                           BulkBodyCase{"halfPercentChunks", "big.csv", "big.csv", 819200,
                                                        half_percent_steps()},
                                           BulkBodyCase{"fileNameCannotBreakTheHeader",
                                                        "we\"ird\\na\r\nme.csv",
                                                        "we\\\"ird\\\\na%0D%0Ame.csv",
                                                        10,
                                                        {{10, 10, 100}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe has no size to ask for, so the total is reported as 0 and the percentage stays at 0. With
// no change of percentage to go by, each chunk is reported.
TEST_F(Transfers, BulkUploadOfUnknownSizeReportsEveryChunkAtZeroPercent) {
    vv::py::Gil gil;
    TempDir dir;
    auto fifo = dir / "pipe.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string content = pattern(10000);
    // Opening a pipe for writing blocks until the other end is opened for reading, so the writer
    // needs a thread of its own. It does not touch Python and so needs no interpreter lock.
    std::thread writer([&] { dir.write("pipe.csv", content); });
    service().route("POST", kBulkPath, Json::array({{{"json", {{"jobId", "j"}}}}}));
    auto api = client();
    Recorder rec;
    EXPECT_EQ(py_outcome([&] { return bulk(api, fifo.string(), rec.callback()); }), "{'jobId': 'j'}");
    // Comes before the next ASSERT: leaving the test early with a thread not yet joined would end
    // the process.
    writer.join();
    Calls calls = rec.calls();
    ASSERT_FALSE(calls.empty());
    uint64_t previous = 0;
    for (auto [sent, total, percent] : calls) {
        EXPECT_GT(sent, previous);
        // A read from a pipe may return less than a full chunk, so only the upper limit and the
        // growth are checked, not exact steps.
        EXPECT_LE(sent - previous, 4096u);
        EXPECT_EQ(total, 0u);
        EXPECT_EQ(percent, 0);
        previous = sent;
    }
    // The last report has to cover the whole content, so no byte went unreported.
    EXPECT_EQ(previous, content.size());
    Json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0]["body"].get<std::string>().find(content), std::string::npos);
}

TEST_F(Transfers, BulkUploadIgnoresFailingProgressCallbacks) {
    vv::py::Gil gil;
    TempDir dir;
    auto path = dir.write("d.csv", pattern(10000));
    service().route("POST", kBulkPath, Json::array({{{"json", {{"jobId", "j"}}}}}));
    // Three ways to fail: an ordinary exception, an object that cannot be called, and SystemExit,
    // which is no subclass of Exception and must not end the process either.
    vv::py::Ref ns = python_namespace(
        "seen = []\n"
        "def failing(*args):\n"
        "    seen.append(args)\n"
        "    raise RuntimeError('callback broke')\n"
        "not_callable = 5\n"
        "def exits(*args):\n"
        "    raise SystemExit(3)\n");
    auto api = client();
    for (const char* name : {"failing", "not_callable", "exits"}) {
        EXPECT_EQ(py_outcome([&] { return bulk(api, path.string(), PyDict_GetItemString(ns.borrowed(), name)); }),
                  "{'jobId': 'j'}")
            << name;
        EXPECT_EQ(PyErr_Occurred(), nullptr) << name;
    }
    // 10000 bytes make three chunks, so the callback was called for each of them although it
    // failed the first time.
    EXPECT_EQ(PyList_Size(PyDict_GetItemString(ns.borrowed(), "seen")), 3);
    EXPECT_EQ(service().requests().size(), 3u);
}

TEST_F(Transfers, BulkUploadAnswers) {
    vv::py::Gil gil;
    TempDir dir;
    auto path = dir.write("d.csv", "a,b\n");
    // A 400 counts as an answer only if it names a job and asks for another try: a job id that is
    // a non-empty string, together with the status "NEEDS_CORRECTION" or a retryable that is true.
    // job_id is read only if jobId is absent; a jobId of null does not fall back to it. The text
    // "true" does not count as true. Other statuses get no such exception: the 413 with a job id
    // and retryable is still a failure.
    std::vector<std::pair<Json, std::string>> cases = {
        {{{"status", 200}, {"json", {{"jobId", "j"}, {"status", "queued"}}}}, "{'jobId': 'j', 'status': 'queued'}"},
        {{{"status", 200}, {"json", nullptr}}, "None"},
        {{{"status", 201}}, "ValueError: Failed to parse response: *"},
        {{{"status", 200}, {"body", "not json"}}, "ValueError: Failed to parse response: *"},
        {{{"status", 200}, {"body", "{\"a\":1}"}, {"truncate", 3}}, "ValueError: Failed to parse response: *"},
        {{{"status", 400}, {"body", R"({"jobId":"j1","status":"NEEDS_CORRECTION","errors":[1]})"}},
         "{'errors': [1], 'jobId': 'j1', 'status': 'NEEDS_CORRECTION'}"},
        {{{"status", 400}, {"body", R"({"job_id":"j2","retryable":true})"}}, "{'job_id': 'j2', 'retryable': True}"},
        {{{"status", 400}, {"body", R"({"jobId":"","status":"needs_correction"})"}},
         R"(ValueError: HTTP 400 Bad Request: {"jobId":"","status":"needs_correction"})"},
        {{{"status", 400}, {"body", R"({"jobId":5,"retryable":true})"}},
         R"(ValueError: HTTP 400 Bad Request: {"jobId":5,"retryable":true})"},
        {{{"status", 400}, {"body", R"({"jobId":null,"job_id":"j3","retryable":true})"}},
         R"(ValueError: HTTP 400 Bad Request: {"jobId":null,"job_id":"j3","retryable":true})"},
        {{{"status", 400}, {"body", R"({"job_id":"j4","retryable":"true"})"}},
         R"(ValueError: HTTP 400 Bad Request: {"job_id":"j4","retryable":"true"})"},
        {{{"status", 400}, {"body", R"({"jobId":"j5","detail":"bad rows"})"}},
         "ValueError: HTTP 400 Bad Request: bad rows"},
        {{{"status", 400}, {"body", "not json"}}, "ValueError: HTTP 400 Bad Request: not json"},
        {{{"status", 401}}, "PermissionError: HTTP 401 Unauthorized"},
        {{{"status", 409}, {"json", {{"detail", "busy"}}}}, "RuntimeError: HTTP 409 Conflict: busy"},
        {{{"status", 429}}, std::string("RuntimeError: HTTP 429 Too Many Requests") + kBusy},
        {{{"status", 413}, {"json", {{"jobId", "j"}, {"retryable", true}}}},
         R"(ValueError: HTTP 413 Payload Too Large: {"jobId": "j", "retryable": true})"},
        {{{"close", true}}, "ConnectionError: Request failed: *"},
    };
    auto api = client();
    for (const auto& [answer, expected] : cases) {
        service().route("POST", kBulkPath, Json::array({answer}));
        // nullptr stands for no progress callback.
        expect_outcome(py_outcome([&] { return bulk(api, path.string(), nullptr); }), expected);
    }
}

// Uploads that have to fail before the first byte is sent.
struct BulkRefusalCase {
    const char* name;
    std::string file;  // relative to the temporary directory
    vv::http::Headers headers;
    std::optional<std::string> token;
    std::string expected;  // "{dir}" stands for the temporary directory
};

void PrintTo(const BulkRefusalCase& c, std::ostream* os) { *os << c.name; }

class BulkRefusals : public Transfers, public ::testing::WithParamInterface<BulkRefusalCase> {};

TEST_P(BulkRefusals, SendNothingAndReportNothing) {
    const auto& c = GetParam();
    vv::py::Gil gil;
    TempDir dir;
    // Exists for the header and token cases, so that the file cannot be the reason for their
    // failure.
    dir.write("d.csv", pattern(10000));
    service().route("POST", kBulkPath, Json::array({{{"json", {{"jobId", "j"}}}}}));
    auto api = client();
    Recorder rec;
    std::string expected = c.expected;
    // The failure names the full path, which is known only once the temporary directory exists.
    if (size_t p = expected.find("{dir}"); p != std::string::npos) expected.replace(p, 5, dir.path().string());
    expect_outcome(py_outcome([&] {
                       return bulk_upload(api, kBulkPath, "{}", (dir / c.file).string(), c.headers, c.token,
                                          rec.callback());
                   }),
                   expected);
    // No progress either: a call here would mean that the file was read for an upload that did not
    // happen.
    EXPECT_TRUE(rec.calls().empty());
    EXPECT_TRUE(service().requests().empty());
}

// The file is opened before the headers are checked, so the second case reports the file although
// its header is bad as well. Header names with a blank or a colon, or empty ones, are refused, and
// so are line breaks in a value or token, which would otherwise start another header line.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkRefusals,
    ::testing::Values(
        BulkRefusalCase{"missingFile",
                        "missing.csv",
                        {{"X-Idempotency-Key", "k"}},
                        "t",
                        "OSError: Cannot open {dir}/missing.csv: No such file or directory (os error 2)"},
        BulkRefusalCase{"missingFileBeforeBadHeader",
                        "missing.csv",
                        {{"X Bad", "k"}},
                        "t",
                        "OSError: Cannot open {dir}/missing.csv: No such file or directory (os error 2)"},
        BulkRefusalCase{
            "blankInHeaderName", "d.csv", {{"X Idempotency-Key", "k"}}, "t", "ConnectionError: Request failed: *"},
        BulkRefusalCase{"colonInHeaderName", "d.csv", {{"X-Key:", "k"}}, "t", "ConnectionError: Request failed: *"},
        BulkRefusalCase{"emptyHeaderName", "d.csv", {{"", "k"}}, "t", "ConnectionError: Request failed: *"},
        BulkRefusalCase{"lineBreakInHeaderValue",
                        "d.csv",
                        {{"X-Idempotency-Key", "k\r\nX-Injected: 1"}},
                        "t",
                        "ConnectionError: Request failed: *"},
        BulkRefusalCase{"lineBreakInToken", "d.csv", {}, "t\n", "ConnectionError: Request failed: *"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfers, BulkUploadOfADirectoryFailsWhileSending) {
    vv::py::Gil gil;
    TempDir dir;
    service().route("POST", kBulkPath, Json::array({{{"json", {{"jobId", "j"}}}}}));
    auto api = client();
    Recorder rec;
    // A directory can be opened, so the check for the file passes; only reading it fails. The
    // error therefore appears as a failed request and not as "Cannot open", and no progress was
    // reported by then.
    expect_outcome(py_outcome([&] { return bulk(api, dir.path().string(), rec.callback()); }),
                   "ConnectionError: Request failed: error sending request: Is a directory (os error 21)");
    EXPECT_TRUE(rec.calls().empty());
}

TEST_F(Transfers, BulkUploadSendsExtraHeadersBesideItsOwn) {
    vv::py::Gil gil;
    TempDir dir;
    auto path = dir.write("d.csv", "x");
    service().route("POST", kBulkPath, Json::array({{{"json", Json::object()}}}));
    auto api = client();
    EXPECT_EQ(py_outcome([&] {
                  // An extra header does not replace one of the client's own with the same name:
                  // both Accept lines are sent, the client's first.
                  return bulk_upload(api, kBulkPath, "{}", path.string(),
                                     {{"accept", "text/csv"}, {"X-Idempotency-Key", "k"}}, std::nullopt, nullptr);
              }),
              "{}");
    Json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    std::vector<std::pair<std::string, std::string>> sent;
    // Compares the names with their spelling kept; the headers left out depend on the port, the
    // boundary or the framing.
    for (auto& [k, v] : FakeServiceProcess::headers(log[0]))
        if (k != "Host" && k != "Content-Type" && k != "Transfer-Encoding") sent.emplace_back(k, v);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                        {"accept", "application/json"}, {"accept", "text/csv"}, {"X-Idempotency-Key", "k"}}));
}

TEST(UploadFileName, IsTheLastComponentOfThePath) {
    // Trailing slashes and "." are skipped, so "a/./" gives "a". A path that ends in ".." or has
    // no named component has no usable file name and gets "upload.bin".
    std::vector<std::pair<std::string, std::string>> cases = {
        {"data/train.csv", "train.csv"},
        {"train.csv", "train.csv"},
        {"/abs/dir/", "dir"},
        {"a//b.zip", "b.zip"},
        {"a/./", "a"},
        {"./x.csv", "x.csv"},
        {"a/..", "upload.bin"},
        {"..", "upload.bin"},
        {"/", "upload.bin"},
        {".", "upload.bin"},
        {"", "upload.bin"},
        {"/.", "upload.bin"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(vv::http::upload_file_name(path), name) << path;
}

// A 1 GiB file, sparse but for a few marked bytes, goes out whole while the
// memory of this process stays flat.
TEST_F(Transfers, BulkUploadStreamsALargeFileInFlatMemory) {
    constexpr uint64_t kSize = 1ull << 30;
    // Marks at the first and last byte and on both sides of the first 4096-byte chunk border
    // reveal an error at the edges; the one near the middle lies away from any border.
    const std::vector<std::pair<uint64_t, char>> marks = {
        {0, 'A'}, {4095, 'B'}, {4096, 'C'}, {kSize / 2 + 7, 'D'}, {kSize - 1, 'E'}};
    TempDir dir;
    auto path = dir / "big.bin";
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the size without writing data, so the file takes hardly any disk space and reads as
        // zeros between the marks.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        for (auto [offset, c] : marks) ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
        ::close(fd);
    }
    // The service does not keep the body of 1 GiB; the checks below use the size and digest that
    // it reports.
    service().route("POST", kBulkPath, Json::array({{{"json", {{"jobId", "big"}}}}}), {{"discard_body", true}});
    vv::py::Gil gil;
    auto api = client();
    Recorder rec;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(py_outcome([&] { return bulk(api, path.string(), rec.callback()); }), "{'jobId': 'big'}");
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a peak and counts in KiB on Linux, so the limit is 16 MiB. Holding the file, or
    // even a small part of it, in memory would exceed it.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "peak resident set grew (KiB)";

    Calls calls = rec.calls();
    // The file has 262144 chunks, but a call is made only when the rounded percentage changes: 0
    // to 100 makes 101 calls. One more follows when the total is reached, because 100 already
    // shows from 99.5 % on.
    ASSERT_EQ(calls.size(), 102u);
    for (int p = 0; p <= 100; ++p) EXPECT_EQ(std::get<2>(calls[p]), p);
    EXPECT_EQ(calls.back(), std::make_tuple(kSize, kSize, 100));

    Json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    std::string boundary = boundary_of(log[0]);
    std::string head = with_boundary(
        "--{B}\r\nContent-Disposition: form-data; name=\"sources\"\r\n\r\n{\"a\":1}\r\n"
        "--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n" +
            kFileHead,
        boundary);
    std::string tail = with_boundary("\r\n--{B}--\r\n", boundary);
    // The file's bytes plus the framing around them, with nothing added or lost.
    EXPECT_EQ(log[0]["body_size"], head.size() + kSize + tail.size());

    // The digest of what was expected, computed without holding the file.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(sha.get(), head.data(), head.size());
    std::vector<char> block(1 << 20);
    // kSize is a multiple of the 1 MiB block, so 1024 full blocks cover it exactly and no short
    // rest has to be handled.
    for (uint64_t at = 0; at < kSize; at += block.size()) {
        // Clears the marks of the block before, which would otherwise be repeated in this one.
        std::fill(block.begin(), block.end(), '\0');
        for (auto [offset, c] : marks)
            if (offset >= at && offset < at + block.size()) block[offset - at] = c;
        EVP_DigestUpdate(sha.get(), block.data(), block.size());
    }
    EVP_DigestUpdate(sha.get(), tail.data(), tail.size());
    unsigned char digest[32];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
    // 64 hex digits and the final zero; each snprintf writes two digits and a zero that the next
    // one overwrites.
    char hex[65];
    for (unsigned i = 0; i < digest_size; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(log[0]["body_sha256"], std::string(hex));
}

// While the upload waits for its answer with the interpreter lock released,
// another thread uses the same client.
TEST_F(Transfers, BulkUploadLetsOtherThreadsUseTheClient) {
    // The main thread holds no interpreter lock at first; if it did, the uploader could not start
    // its work in Python.
    TempDir dir;
    auto path = dir.write("d.csv", pattern(10000));
    // The service withholds this answer until the test releases the name "upload".
    service().route("POST", kBulkPath, Json::array({{{"hold", "upload"}, {"json", {{"jobId", "j"}}}}}));
    service().route("GET", "/other", Json::array({{{"json", {{"other", 1}}}}}));
    auto api = client();
    std::string uploaded;
    Calls calls;
    // The Recorder is declared after the Gil and so is destroyed while the lock is still held.
    // uploaded and calls are written here and read only after join(), so they need no lock of
    // their own.
    std::thread uploader([&] {
        vv::py::Gil gil;
        Recorder rec;
        uploaded = py_outcome([&] { return bulk(api, path.string(), rec.callback()); });
        calls = rec.calls();
    });
    // Asks the service whether the upload has arrived and is being held, so that the request below
    // really runs during the upload.
    bool held = service().call("GET", "/__control/held?name=upload")["held"].get<bool>();
    std::string other;
    {
        vv::py::Gil gil;  // blocks until the hold times out unless the upload released the lock
        other = py_outcome([&] { return send(api, ServiceRequest::get("/other").anonymous()); });
    }
    // Runs after the block above has given the lock back: the uploader needs it to finish, and
    // join() would wait forever while this thread kept it.
    service().call("POST", "/__control/release", Json{{"name", "upload"}});
    uploader.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(other, "{'other': 1}");
    EXPECT_EQ(uploaded, "{'jobId': 'j'}");
    // One call for each of the three chunks of the 10000 bytes.
    EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
