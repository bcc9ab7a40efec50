// Streamed downloads, download plans and the shard loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/client.hpp"
#include "case_names.hpp"
#include "stored_zip.hpp"
#include "failure_text.hpp"
#include "fake_service_process.hpp"
#include "fault_injection.hpp"
#include "errors.hpp"
#include "temp_dir.hpp"
#include "cache/package_download.hpp"
#include "cache/cache_dir.hpp"
#include "tree_listing.hpp"

namespace {

namespace fs = std::filesystem;
namespace pd = vv::cache;
using Json = nlohmann::json;
using tree_listing::listing;
using tree_listing::read_file;

// Runs the package download code against one fake HTTP service and compares the resulting files,
// request logs and failure texts with tables of expected values. A test that uses the service
// first resets it, then writes the files to serve into its own temporary directory, registers
// routes for them and calls the download function. The service and its client are shared by the
// tests in this process, so routes and logged requests would carry over without that reset.
// Failures are compared as text: with the error type in front when caught by shown(), as the bare
// message when caught by fetch().
FakeServiceProcess& service() { return FakeServiceProcess::shared(); }

// A client of the fake service, without a session: requests name their token.
vv::client::VeltaVoxClient& api() {
    // Built on the first call and then reused, so the service URL is read only once; the shared
    // service has to keep that address for the rest of the run.
    static vv::client::VeltaVoxClient client(service().url, "a", vv::client::Secret("p"));
    return client;
}

using vv::client::ServiceRequest;

// A stored (uncompressed) zip archive of the given files.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) { return stored_zip(files); }

// Turns the outcome into one comparable string: "ok" when f returns, else the error with its type
// prefix. An exception that is not a vv::Error passes through and fails the calling test.
std::string shown(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const vv::Error& e) {
        return e.displayed();
    }
}

// ---- plans and text tests -----------------------------------------------------------

struct PlanCase {
    // JSON text, parsed in the test body. Both fields are bare pointers, so a text built at run
    // time must live elsewhere for as long as the case does, as kQueued and kBuilding do.
    const char* manifest;
    const char* expected;  // "Shards:a,b", "Legacy" or the failure as displayed
};

class PlanFromManifest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanFromManifest, Reads) {
    const PlanCase& c = GetParam();
    std::string result;
    try {
        // The call that can throw vv::Error stays inside the try, so a refused manifest and an
        // accepted one end up in the same result string. Malformed JSON throws the JSON library's
        // own exception, which is not caught here.
        pd::PackagePlan plan = pd::plan_from_manifest(Json::parse(c.manifest));
        result = plan.is_sharded() ? "Shards:" : "Legacy";
        // The comma is put before each name but the first, so an empty name stays visible: the
        // names "a", "" and "a" give "Shards:a,,a".
        for (size_t i = 0; i < plan.shards.size(); ++i) result += (i ? "," : "") + plan.shards[i];
        // A sharded plan needs two names or more, and a legacy plan must carry none. A manifest
        // with the single shard "a" is therefore legacy with an empty list, not a list of one.
        EXPECT_TRUE(plan.is_sharded() ? plan.shards.size() >= 2 : plan.shards.empty());
    } catch (const vv::Error& e) {
        result = e.displayed();
    }
    EXPECT_EQ(result, c.expected) << c.manifest;
}

// The "{}" is filled in by not_ready(), which replaces exactly those two characters.
const char* const kNotReady =
    "RuntimeError: Version archive not ready (buildStatus={}). Wait for the version build job to complete before "
    "downloading.";

std::string not_ready(const std::string& status) {
    std::string s = kNotReady;
    // The placeholder has to be present: without it find() gives npos and replace() throws
    // std::out_of_range.
    return s.replace(s.find("{}"), 2, status);
}

// The status appears in the message with the manifest's own capitals, so "Queued" is not lowered
// to "queued".
const std::string kQueued = not_ready("Queued");
const std::string kBuilding = not_ready("building");

// Rows fix which field wins. Shard entries without a string name are dropped, while empty and
// repeated names stay. The camelCase key hides the snake_case one even when null or empty, and
// only a boolean true forces the single archive. Pending text counts only without a "shards" key,
// even a null one, and a non-string detail hides the message. Pending comes before build status:
// detail "208" with status "building" reports the approval. Build status comes before shards,
// ignores case for "READY", and is skipped when empty or not a string.
INSTANTIATE_TEST_SUITE_P(
    Manifests, PlanFromManifest,
    ::testing::Values(
        PlanCase{R"({"shards":[{"name":"a"},{"name":"b"}]})", "Shards:a,b"},
        PlanCase{R"({"shards":[{"name":"a"}]})", "Legacy"}, PlanCase{R"({"shards":[]})", "Legacy"},
        PlanCase{R"({})", "Legacy"},
        PlanCase{R"({"shards":[{"name":"a"},{"x":1},"b",{"name":2},{"name":""},{"name":"a"}]})", "Shards:a,,a"},
        PlanCase{R"({"shards":[{"name":"a"},{"name":"b"}],"legacySingleZip":true})", "Legacy"},
        PlanCase{R"({"shards":[{"name":"a"},{"name":"b"}],"legacySingleZip":"true"})", "Shards:a,b"},
        PlanCase{R"({"shards":[{"name":"a"},{"name":"b"}],"legacySingleZip":null,"legacy_single_zip":true})",
                 "Shards:a,b"},
        PlanCase{R"({"shards":[{"name":"a"},{"name":"b"}],"legacy_single_zip":true})", "Legacy"},
        PlanCase{R"({"detail":"YOUR_REQUEST_IS_PENDING"})",
                 "PermissionError: Download approval is still pending: YOUR_REQUEST_IS_PENDING"},
        PlanCase{R"({"message":"status 208"})", "PermissionError: Download approval is still pending: status 208"},
        PlanCase{R"({"detail":7,"message":"your_request_is_pending"})", "Legacy"},
        PlanCase{R"({"detail":{"code":"YOUR_REQUEST_IS_PENDING"}})", "Legacy"},
        PlanCase{R"({"shards":null,"detail":"YOUR_REQUEST_IS_PENDING"})", "Legacy"},
        PlanCase{R"({"shards":[{"name":"a"},{"name":"b"}],"buildStatus":"Queued"})", kQueued.c_str()},
        PlanCase{R"({"detail":"still waiting","build_status":"building"})", kBuilding.c_str()},
        PlanCase{R"({"detail":"208","buildStatus":"building"})",
                 "PermissionError: Download approval is still pending: 208"},
        PlanCase{R"({"buildStatus":"READY","shards":[{"name":"a"},{"name":"b"}]})", "Shards:a,b"},
        PlanCase{R"({"buildStatus":"","build_status":"broken"})", "Legacy"}, PlanCase{R"({"buildStatus":3})", "Legacy"},
        PlanCase{R"([{"name":"a"},{"name":"b"}])", "Legacy"}, PlanCase{"null", "Legacy"}),
    case_names::by([](const PlanCase& c) { return std::string(c.expected); }));

// Both predicates look only at the text of a failure. Matching ignores case and takes status
// digits anywhere: "id 14030" is a fallback error because it contains 403. The two answers are
// independent, so a PermissionError with the pending phrase is both, while 409, a connection
// failure and empty text are neither.
TEST(PackageTexts, FailureTests) {
    struct Case {
        const char* text;
        bool fallback;
        bool pending;
    };
    const Case cases[] = {
        {"PermissionError: anything at all", true, false},
        {"ValueError: HTTP 404 Not Found: gone", true, false},
        {"ValueError: resource NOT FOUND", true, false},
        {"ValueError: Not Authenticated", true, false},
        {"ValueError: Forbidden here", true, false},
        {"RuntimeError: HTTP 401", true, false},
        {"RuntimeError: id 14030", true, false},
        {"RuntimeError: HTTP 409 Conflict", false, false},
        {"ConnectionError: Request failed: refused", false, false},
        {"ValueError: Download failed with status: 208 wait", false, true},
        {"PermissionError: Your_Request_Is_Pending", true, true},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // Each row goes through both predicates, so a text that starts to match the wrong one is
        // caught as well.
        EXPECT_EQ(pd::is_fallback_error(c.text), c.fallback) << c.text;
        EXPECT_EQ(pd::is_pending_approval_error(c.text), c.pending) << c.text;
    }
}

// One shard name is turned into two things: a URL path, which must keep its slashes, and a staging
// file name, which must not contain any.
TEST(PackageTexts, ShardNamesInUrlsAndStaging) {
    // Encoding works on bytes with uppercase hex, so the two UTF-8 bytes C3 A9 become "%C3%A9".
    // Slashes stay even when doubled or at the ends, and a percent sign is itself encoded, so a
    // name that already looks escaped is escaped again.
    const std::pair<const char*, const char*> encoded[] = {{"a.zip", "a.zip"},
                                                           {"/x//y/", "/x//y/"},
                                                           {"a b%+\xC3\xA9.zip", "a%20b%25%2B%C3%A9.zip"},
                                                           {"", ""},
                                                           {"A-Z_a.z~0/?#", "A-Z_a.z~0/%3F%23"}};
    for (auto [name, url] : encoded) EXPECT_EQ(pd::encode_shard_name(name), url) << name;

    // The name is the shard's index, padded to five digits, and the last usable path component.
    // "a/b/." gives "b", while "", "/", "." and "a/.." have none and fall back to "shard.zip".
    // Dropping the directories keeps "../../x.zip" inside the staging directory. The padding is a
    // minimum: index 123456 keeps its six digits.
    const std::tuple<size_t, const char*, const char*> staging[] = {
        {0, "a.zip", "00000_a.zip"},      {1, "sub/b.zip", "00001_b.zip"}, {2, "c/", "00002_c"},
        {11, "", "00011_shard.zip"},      {3, "a/..", "00003_shard.zip"},  {4, "/", "00004_shard.zip"},
        {5, ".", "00005_shard.zip"},      {6, "a/b/.", "00006_b"},         {7, "../../x.zip", "00007_x.zip"},
        {123456, "d.zip", "123456_d.zip"}};
    // The index keeps shards with equal last components apart: "a.zip" and "x y/a.zip" as shards 0
    // and 1 become 00000_a.zip and 00001_a.zip.
    for (auto [i, name, file] : staging) EXPECT_EQ(pd::shard_staging_name(i, name), file) << name;
}

// ---- streamed downloads ----------------------------------------------------------------

std::optional<std::string> fetch(const std::string& path, const fs::path& dest,
                                 const std::optional<std::string>& token = "t") {
    // Gives nullopt on success and the message without its error type on failure. An absent token
    // and an empty one are different requests: the first sends no authorization header, the second
    // an empty bearer.
    return failure_text([&] { pd::download_url_to_file(api(), ServiceRequest::get(path).token(token), dest); });
}

// The destination already holds "old" before each request, which shows that a refused answer
// leaves an existing file alone while a 204 counts as success and empties it.
TEST(DownloadToFile, Answers) {
    TempDir tmp;
    service().reset();
    std::string big(3 << 20, '\0');
    // Varied binary content: byte 0 is NUL, and byte 1 is 7919 >> 3 = 989, stored as 221. A
    // download that stopped at a NUL or converted text would not match.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    fs::path big_file = tmp.write("served/big.bin", big);
    std::string pending_text(1500000, 'w');
    // The expected error holds all 1,500,000 characters without the surrounding whitespace, so a
    // long 208 body is trimmed at both ends but not shortened.
    fs::path pending_file = tmp.write("served/pending.txt", "\r\n " + pending_text + "\t\n");
    service().route("GET", "/empty", Json::array({{{"status", 204}}}));
    service().route("GET", "/big", Json::array({{{"file", big_file.string()}}}));
    service().route("GET", "/pending", Json::array({{{"status", 208}, {"body", "  wait \n"}}}));
    service().route("GET", "/pending_big", Json::array({{{"status", 208}, {"file", pending_file.string()}}}));
    service().route("GET", "/missing", Json::array({{{"status", 404}, {"json", {{"detail", "x"}}}}}));
    service().route("GET", "/odd", Json::array({{{"status", 599}}}));

    struct Case {
        const char* path;
        std::optional<std::string> error;
        // Must be set in every row, because the loop dereferences it without a check.
        std::optional<std::string> content;  // of dest afterwards ("old" when untouched)
    };
    const Case cases[] = {
        {"/empty", std::nullopt, ""},
        {"/big", std::nullopt, big},
        {"/pending", "Download failed with status: 208 wait", "old"},
        {"/pending_big", "Download failed with status: 208 " + pending_text, "old"},
        {"/missing", "Download failed with status: 404 Not Found", "old"},
        {"/odd", "Download failed with status: 599 <unknown status code>", "old"},
    };
    for (const Case& c : cases) {
        // Written anew in each round, so the content left by one row cannot pass for the result of
        // the next.
        fs::path dest = tmp.write("out.bin", "old");
        EXPECT_EQ(fetch(c.path, dest), c.error) << c.path;
        EXPECT_EQ(read_file(dest), *c.content) << c.path;
        // No partial file may stay beside the destination, whether the row succeeds or fails.
        EXPECT_FALSE(fs::exists(tmp / "out.bin.part")) << c.path;
    }
}

// Separates three failures by their text: the destination cannot be created, the transfer breaks
// off midway, or no connection is made. They also differ in what is left on disk.
TEST(DownloadToFile, LocalAndTransferFailures) {
    TempDir tmp;
    service().reset();
    std::string body(2 << 20, 'b');
    fs::path served = tmp.write("served/body.bin", body);
    service().route("GET", "/data", Json::array({{{"file", served.string()}}}));
    service().route("GET", "/small", Json::array({{{"body", "small"}}}));
    service().route("GET", "/cut", Json::array({{{"file", served.string()}, {"truncate", 1500000}}}));

    // Missing parent directories are not created, and the large and the small body must give the
    // same message.
    EXPECT_EQ(fetch("/data", tmp / "no/such/dir/f"),
              "Failed to create download file: No such file or directory (os error 2)");
    EXPECT_EQ(fetch("/small", tmp / "no/such/dir/f"),
              "Failed to create download file: No such file or directory (os error 2)");
    fs::create_directory(tmp / "a_dir");
    EXPECT_EQ(fetch("/small", tmp / "a_dir"), "Failed to create download file: Is a directory (os error 21)");
    // Taken after three failed downloads: neither a stray file nor a half-made directory remains,
    // and a_dir is still an empty directory.
    EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"a_dir/", "served/", "served/body.bin"}));

    std::optional<std::string> cut = fetch("/cut", tmp / "cut.bin");
    ASSERT_TRUE(cut);
    // Only the start is compared, since the rest is the transport's own wording; rfind with
    // position 0 serves as a starts-with test.
    EXPECT_EQ(cut->rfind("Download error: ", 0), 0u) << *cut;
    // What arrived before the break stays in the destination: 1,500,000 of 2,097,152 bytes. The
    // file's existence alone therefore does not prove a complete download.
    EXPECT_EQ(read_file(tmp / "cut.bin"), body.substr(0, 1500000));

    // Relies on nothing listening on loopback port 9, so that the connection is refused.
    vv::client::VeltaVoxClient refused_api("http://127.0.0.1:9", "a", vv::client::Secret("p"));
    std::optional<std::string> refused =
        failure_text([&] { pd::download_url_to_file(refused_api, ServiceRequest::get("/x").anonymous(), tmp / "r"); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("Failed to download: ", 0), 0u) << *refused;
    // Unlike the transfer that was cut, a request without an answer does not create the
    // destination.
    EXPECT_FALSE(fs::exists(tmp / "r"));
}

// The three requests differ only in their token, and the service's log shows what was sent for
// each.
TEST(DownloadToFile, Headers) {
    TempDir tmp;
    service().reset();
    // The route lists a single answer, and all three requests below are served from it.
    service().route("GET", "/h", Json::array({{{"body", "x"}}}));
    ASSERT_EQ(fetch("/h", tmp / "a", std::nullopt), std::nullopt);
    ASSERT_EQ(fetch("/h", tmp / "b", ""), std::nullopt);
    ASSERT_EQ(fetch("/h", tmp / "c", "tok"), std::nullopt);
    Json log = service().requests();
    // Has to stop the test on a mismatch, as the lines below index the log by position.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(FakeServiceProcess::header(log[0], "accept"), "*/*");
    EXPECT_EQ(FakeServiceProcess::header(log[0], "authorization"), std::nullopt);
    ASSERT_TRUE(FakeServiceProcess::header(log[1], "authorization"));
    std::string empty_bearer = *FakeServiceProcess::header(log[1], "authorization");
    // Trailing blanks are cut before comparing, so "Bearer " and "Bearer" both pass: the last
    // non-blank is at index 5, which leaves six characters.
    EXPECT_EQ(empty_bearer.substr(0, empty_bearer.find_last_not_of(' ') + 1), "Bearer");
    EXPECT_EQ(FakeServiceProcess::header(log[2], "authorization"), "Bearer tok");
}

// ---- the single archive -------------------------------------------------------------

// Every way the single-archive fill fails is a ValueError with the step's
// text (the transport's own ConnectionError and the file's OSError included),
// and the directory is left without a marker.
TEST(SingleArchive, EveryFailureIsAValueError) {
    TempDir tmp;
    service().reset();
    fs::path good = tmp.write("served/good.zip", make_zip({{"a.txt", "a"}}));
    // The marker entry comes before the one that is refused, so the archive tries to declare the
    // directory complete before its extraction fails.
    fs::path escaping = tmp.write("served/escaping.zip", make_zip({{".velta-cache-complete", "ok"}, {"../x", "x"}}));
    service().route("GET", "/good.zip", Json::array({{{"file", good.string()}}}));
    service().route("GET", "/escaping.zip", Json::array({{{"file", escaping.string()}}}));
    service().route("GET", "/missing.zip", Json::array({{{"status", 404}}}));
    // A regular file at a path that is then used as the cache directory.
    tmp.write("plain", "p");
    vv::client::VeltaVoxClient refused_api("http://127.0.0.1:9", "a", vv::client::Secret("p"));

    struct Case {
        const char* name;
        // A reference, so each client must outlive the table: api() returns a static object and
        // refused_api is a local declared before it.
        vv::client::ApiClient& api;
        const char* path;
        const char* target;
        std::string shown;  // the failure as displayed, or its start when it ends in "*"
    };
    const Case cases[] = {
        {"fills", api(), "/good.zip", "ok", "ok"},
        {"refused_status", api(), "/missing.zip", "missing", "ValueError: Download failed with status: 404 Not Found"},
        {"no_answer", refused_api, "/good.zip", "refused", "ValueError: Failed to download: *"},
        {"escaping_entry", api(), "/escaping.zip", "escaping",
         "ValueError: Zip entry '../x' would escape the extraction directory"},
        {"not_a_directory", api(), "/good.zip", "plain",
         "ValueError: Failed to prepare cache dir: Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        fs::path target = tmp / c.target;
        std::string got =
            shown([&] { pd::download_and_extract_zip(c.api, ServiceRequest::get(c.path).anonymous(), target); });
        // A trailing "*" asks for a prefix match. Both strings are cut to the length before the
        // star, here 32 characters for "ValueError: Failed to download: ".
        if (c.shown.back() == '*')
            EXPECT_EQ(got.substr(0, c.shown.size() - 1), c.shown.substr(0, c.shown.size() - 1)) << c.name;
        else EXPECT_EQ(got, c.shown) << c.name;
        // Completeness must follow the outcome in every row, including the one whose target is a
        // plain file.
        EXPECT_EQ(pd::is_cache_complete(target), got == "ok") << c.name;
    }
    EXPECT_EQ(read_file(tmp / "ok/a.txt"), "a");
    // The downloaded archive sits in the target during the fill and must be gone after a
    // successful one.
    EXPECT_FALSE(fs::exists(tmp / "ok/temp_archive.zip"));
}

// A write failure that shows only when a written file is closed (NFS, a full
// quota) fails the fill, naming the file where the text leaves room for it,
// and no marker is written: for an extracted file (written in turn, or a large
// compressed entry that the writer thread writes), the downloaded archive and
// the marker itself.
TEST(SingleArchive, AFailedCloseOfAWrittenFileFailsTheFill) {
    TempDir tmp;
    service().reset();
    fs::path served = tmp.write("served/good.zip", make_zip({{"a.txt", "a"}, {"d/b.txt", "b"}}));
    service().route("GET", "/good.zip", Json::array({{{"file", served.string()}}}));
    // Deflated and twice the writer's piece and more: written from the writer thread.
    fs::path large =
        tmp.write("served/large.zip", deflated_zip({{"a.txt", "a"}, {"d/big.bin", std::string((8u << 20) + 1, 'z')}}));
    service().route("GET", "/large.zip", Json::array({{{"file", large.string()}}}));
    const std::string quota = "Disk quota exceeded (os error 122)";
    struct Case {
        const char* name;
        const char* path;       // of the archive served
        // Selects one file's close by a part of its path. The marker row uses ".tmp" because the
        // marker is closed under a temporary name.
        const char* path_text;  // held by the path whose close fails
        std::string shown;
    };
    const Case cases[] = {
        {"extracted_file", "/good.zip", "/d/b.txt",
         "ValueError: Failed to write file: " + (tmp / "extracted_file/d/b.txt").string() + ": " + quota},
        {"extracted_by_the_writer_thread", "/large.zip", "/d/big.bin",
         "ValueError: Failed to write file: " + (tmp / "extracted_by_the_writer_thread/d/big.bin").string() + ": " +
             quota},
        {"downloaded_archive", "/good.zip", "/temp_archive.zip", "ValueError: Flush error: " + quota},
        {"marker", "/good.zip", ".tmp", "ValueError: Failed to mark cache complete: " + quota},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory, named after it; the expected texts of the extracted
        // files contain that path.
        fs::path target = tmp / c.name;
        std::string got;
        {
            // The hook lives only in this block, so the checks below and the next round run with a
            // working close.
            const CallHook failing = CallHook::fail("close", EDQUOT, c.path_text);
            got = shown([&] { pd::download_and_extract_zip(api(), ServiceRequest::get(c.path).anonymous(), target); });
            // Exactly one matching close must happen. Zero would mean the row never reached the
            // file it is about, and more than one that a failed close was repeated.
            EXPECT_EQ(failing.calls(), 1) << c.name;
        }
        EXPECT_EQ(got, c.shown) << c.name;
        EXPECT_FALSE(pd::is_cache_complete(target)) << c.name;
        // Looks for the file itself as well, so the final marker name must not appear when a close
        // fails.
        EXPECT_FALSE(fs::exists(target / ".velta-cache-complete")) << c.name;
    }
}

// ---- shard loop ----------------------------------------------------------------

TEST(ShardLoop, DownloadsExtractsAndMarks) {
    TempDir tmp;
    service().reset();
    fs::path a = tmp.write("served/a.zip", make_zip({{"one.txt", "1"}, {"d/two.txt", "2"}}));
    // Shares one.txt and the directory d with the first archive. Shards are unpacked in list order
    // over each other, so "uno" replaces "1" and d ends up with files from both.
    fs::path b = tmp.write("served/b.zip", make_zip({{"d/three.txt", "3"}, {"one.txt", "uno"}}));
    service().route("GET", "/s/a.zip", Json::array({{{"file", a.string()}}}));
    service().route("GET", "/s/x%20y/a.zip", Json::array({{{"file", b.string()}}}));
    fs::path target = tmp / "cache/ds_1";
    // The directory has content but no marker, so it counts as an unfinished fill and is cleared
    // first; stale.txt is missing from the listing below.
    tmp.write("cache/ds_1/stale.txt", "stale");
    // Adds only the prefix and the token. The shard "x y/a.zip" is still requested as
    // /s/x%20y/a.zip, as the log confirms.
    auto url = [](const std::string& name) { return ServiceRequest::get("/s/" + name).token("tok"); };

    pd::download_shards(api(), target, {"a.zip", "x y/a.zip"}, url);
    EXPECT_EQ(listing(target),
              (std::vector<std::string>{".velta-cache-complete", "d/", "d/three.txt", "d/two.txt", "one.txt"}));
    EXPECT_EQ(read_file(target / "one.txt"), "uno");
    Json log = service().requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["path"], "/s/x%20y/a.zip");
    EXPECT_EQ(FakeServiceProcess::header(log[1], "authorization"), "Bearer tok");

    // A complete directory is kept as it is and filled again over its content.
    pd::download_shards(api(), target, {}, url);
    // With the marker present the old content survives a fill that has no shards; without it, the
    // clearing that removed stale.txt would apply.
    EXPECT_TRUE(fs::exists(target / "d/two.txt"));

    // No shards is a valid fill: the directory is created and marked complete with nothing else in
    // it.
    fs::path empty = tmp / "cache/empty";
    pd::download_shards(api(), empty, {}, url);
    EXPECT_EQ(listing(empty), std::vector<std::string>{".velta-cache-complete"});
}

// A shard can unpack a tree below the staging directory far deeper than the
// number of files a process may hold open; the staging directory still goes.
TEST(ShardLoop, DeepStagingTreeIsRemoved) {
    TempDir tmp;
    service().reset();
    // The entry's path begins with the loop's own staging directory, so unpacking puts the tree
    // where the cleanup has to remove it.
    std::string deep = ".shards_tmp/";
    // 600 levels against a limit of 256 open files: a removal that held one descriptor per level
    // would run out before reaching the bottom.
    for (int i = 0; i < 600; ++i) deep += "d/";
    fs::path a = tmp.write("served/deep.zip", make_zip({{deep + "f", "x"}, {"a.txt", "a"}}));
    service().route("GET", "/s/deep.zip", Json::array({{{"file", a.string()}}}));
    auto url = [](const std::string& name) { return ServiceRequest::get("/s/" + name).token("t"); };
    fs::path target = tmp / "t";

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Lowers only the soft limit, which an unprivileged process may raise again up to the hard
    // one. The minimum leaves a limit that is already below 256 as it is.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The failure is kept as text and checked later, so the saved limit is back in place before
    // any check or listing runs.
    auto failure = failure_text([&] { pd::download_shards(api(), target, {"deep.zip"}, url); });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(listing(target), (std::vector<std::string>{".velta-cache-complete", "a.txt"}));
}

// A failed fill keeps what earlier shards unpacked and leaves the staging directory, but never a
// marker. The error names the shard and the step: RuntimeError for the download, ValueError for
// the extraction.
TEST(ShardLoop, Failures) {
    TempDir tmp;
    service().reset();
    fs::path a = tmp.write("served/a.zip", make_zip({{"a.txt", "a"}}));
    fs::path marked = tmp.write("served/m.zip", make_zip({{".velta-cache-complete", "ok"}, {"../x", "x"}}));
    service().route("GET", "/s/a.zip", Json::array({{{"file", a.string()}}}));
    service().route("GET", "/s/m.zip", Json::array({{{"file", marked.string()}}}));
    service().route("GET", "/s/busy.zip", Json::array({{{"status", 409}}}));
    auto url = [](const std::string& name) { return ServiceRequest::get("/s/" + name).token("t"); };
    fs::path target = tmp / "t";

    EXPECT_EQ(shown([&] {
                  pd::download_shards(api(), target, {"a.zip", "busy.zip"}, url);
              }),
              "RuntimeError: Failed to download shard 'busy.zip': Download failed with status: 409 Conflict. If "
              "status is 409, wait until buildStatus=ready.");
    // The first shard was unpacked and its staged archive deleted, so the staging directory is
    // left behind empty.
    EXPECT_EQ(listing(target), (std::vector<std::string>{".shards_tmp/", "a.txt"}));

    // Runs on the remains of the fill above, which has no marker, so the same target can be filled
    // again.
    EXPECT_EQ(shown([&] {
                  pd::download_shards(api(), target, {"a.zip", "m.zip"}, url);
              }),
              "ValueError: Failed to extract shard 'm.zip': Zip entry '../x' would escape the extraction directory");
    // Only the archive that failed to unpack stays staged, with prefix 00001 for its place in the
    // list; a.zip is already gone.
    EXPECT_EQ(listing(target), (std::vector<std::string>{".shards_tmp/", ".shards_tmp/00001_m.zip", "a.txt"}));
    EXPECT_FALSE(pd::is_cache_complete(target));

    // A shard that brings a marker along, then one that cannot be downloaded:
    // the fill failed, so the directory is not complete.
    fs::path carrying = tmp.write("served/c.zip", make_zip({{".velta-cache-complete", "ok"}, {"c.txt", "c"}}));
    service().route("GET", "/s/c.zip", Json::array({{{"file", carrying.string()}}}));
    // A fresh target, so the listing shows the effect of this fill alone.
    fs::path other = tmp / "other";
    EXPECT_EQ(shown([&] {
                  pd::download_shards(api(), other, {"c.zip", "busy.zip"}, url);
              }),
              "RuntimeError: Failed to download shard 'busy.zip': Download failed with status: 409 Conflict. If "
              "status is 409, wait until buildStatus=ready.");
    // The shard's ordinary file c.txt was unpacked, yet the marker it carried is not in the
    // directory.
    EXPECT_EQ(listing(other), (std::vector<std::string>{".shards_tmp/", "c.txt"}));
    EXPECT_FALSE(pd::is_cache_complete(other));

    tmp.write("plain", "p");
    // Preparing the target fails before any shard is involved, so the plain OSError comes through,
    // where the single-archive fill reports a ValueError naming its step.
    EXPECT_EQ(shown([&] { pd::download_shards(api(), tmp / "plain", {}, url); }),
              "OSError: Not a directory (os error 20)");
}

}  // namespace
