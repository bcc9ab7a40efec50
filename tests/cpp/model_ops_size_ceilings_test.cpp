// The size boundaries of the model service layer, over sparse files and a
// recording transport: which road the inference file upload takes at the
// plain-upload ceiling, and which artifact files get a blob id at the hash
// ceiling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "models/inference_writer.hpp"
#include "models/model_ops.hpp"
#include "stub_api_client.hpp"
#include "temp_dir.hpp"

namespace {

// A sparse file of `size` bytes (all zero) at dir/name.
std::string sparse_file(const TempDir& dir, const std::string& name, uint64_t size) {
    // ftruncate sets the length without writing data, so on file systems with sparse files even
    // the 1 GiB case takes almost no disk space. Reading it back yields zeros.
    std::string path = (dir / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A file of the wrong length would test the wrong side of a boundary, so a failure to create
    // or size it ends the test.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("sparse file " + path);
    ::close(fd);
    return path;
}

// Records what reaches it. A JSON request (the session road's create) is
// refused with a 400 failure, which ends the session road at once.
class RecordingApi final : public StubApiClient {
public:
    // Only the size of the content is kept, which avoids holding a second copy of half a gibibyte.
    struct Named {
        std::string method, path, field, file_name;
        size_t size;
    };
    std::vector<std::string> json_requests;  // "METHOD path body"
    std::vector<Named> named;

    vv::client::Answer call(const vv::client::ServiceRequest& request) override {
        // A form marks the plain upload; the session road talks JSON. at(0) throws if a form
        // arrives without parts.
        if (request.has_form()) {
            const vv::client::FormPart& part = request.parts().at(0);
            named.push_back({request.method(), request.target(), part.name, part.file_name, part.content.size()});
            // The quotes belong to the body: the answer has to be a JSON text, and the caller gets
            // the string "uploaded".
            return vv::client::Answer(200, "\"uploaded\"");
        }
        json_requests.push_back(request.method() + " " + request.target() + " " +
                                std::string(request.body_bytes().value_or("")));
        // settle turns the 400 answer into the failure a caller of the real client would see, so
        // the session road stops at its first request.
        return vv::client::settle(request, vv::client::Answer(400, "stop"));
    }
};

// 512 MiB, that is 512 * 1024 * 1024 bytes. The value itself still goes the plain road.
constexpr uint64_t kCeiling = 536870912;
const std::string kFiles = "/model-micro-services/v2/models/inferences/files/m-1/9";

struct UploadCase {
    const char* name;
    uint64_t size;
    // Without a value the size decides; false insists on the plain upload and true asks for a
    // session, whatever the size.
    std::optional<bool> use_session;
    bool plain;  // else the session road
};

class InferenceFileRoad : public ::testing::TestWithParam<UploadCase> {};

TEST_P(InferenceFileRoad, FollowsTheSize) {
    const UploadCase& c = GetParam();
    TempDir dir;
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);  // no stray checkpoint is found
    std::string path = sparse_file(dir, "w.bin", c.size);
    RecordingApi api;

    if (c.plain) {
        // No category is given, and the request is expected to carry file_category=2. The `false`
        // before the session choice selects POST.
        vv::utils::json::Json answer =
            vv::models::upload_model_inference_file(api, "m-1", 9, path, std::nullopt, false, c.use_session);
        EXPECT_EQ(answer, vv::utils::json::Json("uploaded"));
        ASSERT_EQ(api.named.size(), 1u);
        EXPECT_EQ(api.named[0].method, "POST");
        EXPECT_EQ(api.named[0].path, kFiles + "?file_category=2");
        EXPECT_EQ(api.named[0].field, "file");
        EXPECT_EQ(api.named[0].file_name, "w.bin");
        EXPECT_EQ(api.named[0].size, c.size);
        EXPECT_TRUE(api.json_requests.empty());
    } else {
        try {
            // The replace flag is true here, yet creating the session is still a POST.
            vv::models::upload_model_inference_file(api, "m-1", 9, path, std::nullopt, true, c.use_session);
            // Reached only if the upload returns normally. It records a failure without leaving
            // the test, so the request checks below still run.
            ADD_FAILURE() << "the refused session create should end the upload";
        } catch (const vv::Error& e) {
            EXPECT_EQ(e.displayed(), "ValueError: HTTP 400 Bad Request: stop");
        }
        // The plain road must not be tried, either before the session or after it was refused.
        EXPECT_TRUE(api.named.empty());
        ASSERT_EQ(api.json_requests.size(), 1u);
        EXPECT_EQ(api.json_requests[0], "POST " + kFiles + "/upload-session {\"bytesExpected\":" +
                                            std::to_string(c.size) + ",\"fileCategory\":2,\"fileName\":\"w.bin\"}");
    }
}

// The first two rows differ by one byte, 536870912 against 536870913, and pin the ceiling as
// inclusive. The other two override the size in each direction.
INSTANTIATE_TEST_SUITE_P(Ceiling, InferenceFileRoad,
                         ::testing::Values(UploadCase{"AtTheCeilingPlain", kCeiling, std::nullopt, true},
                                           UploadCase{"AboveTheCeilingSession", kCeiling + 1, std::nullopt, false},
                                           UploadCase{"AboveTheCeilingPlainWhenInsisted", kCeiling + 1, false, true},
                                           UploadCase{"SmallSessionWhenAsked", 10, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: 1073741824 bytes is 1024^3 and gets an id, one byte more gets an empty
// text in its place.
TEST(ArtifactDescriptions, HashOnlyUpToOneGibibyte) {
    TempDir dir;
    std::string at = sparse_file(dir, "at.bin", 1073741824);
    std::string above = sparse_file(dir, "above.tar.gz", 1073741825);
    vv::utils::json::Json d = vv::models::inference_writer::describe_artifacts({at, above});
    ASSERT_EQ(d.size(), 2u);
    // "blob 1073741824\0" followed by 1 GiB of zero bytes.
    EXPECT_EQ(d[0], (vv::utils::json::Json{{"fileHash", "4fce05a4e4ed8cefef2d99f32c519b2fd7841b74"},
                                           {"fileName", "at.bin"},
                                           {"fileSize", "1073741824"},
                                           {"fileType", "bin"}}));
    // The file type is the last extension only, so "above.tar.gz" yields "gz". Sizes are sent as
    // text, not as numbers.
    EXPECT_EQ(d[1],
              (vv::utils::json::Json{
                  {"fileHash", ""}, {"fileName", "above.tar.gz"}, {"fileSize", "1073741825"}, {"fileType", "gz"}}));
}

}  // namespace
