// Job snapshots: the lookup rules, percentages, status tests and printable
// forms, read from payloads written as JSON text.
#include <gtest/gtest.h>

#include "case_names.hpp"
#include "records/job_models.hpp"

using vv::utils::json::Json;

namespace {

Json payload(const char* text) { return vv::utils::json::parse(text); }

// ---- lookup rules ----------------------------------------------------------

struct TextCase {
    const char* json;
    // No value means that no key was found or that the first one found holds null; an empty string
    // in the payload comes back as an empty string.
    std::optional<std::string> expected;
};

class JobTextRule : public ::testing::TestWithParam<TextCase> {};

TEST_P(JobTextRule, ReadsTheFirstPresentKey) {
    EXPECT_EQ(vv::records::str_field(payload(GetParam().json), {"jobId", "job_id"}), GetParam().expected);
}

// Strings come back without quotes, other values as JSON text. An object is printed compactly with
// its keys sorted, so {"b":1,"a":[2, "x"]} gives {"a":[2,"x"],"b":1}. A payload that is an array
// or a plain string has no keys to find.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobTextRule,
    ::testing::Values(TextCase{R"({"jobId":"a","job_id":"b"})", "a"}, TextCase{R"({"job_id":"a1"})", "a1"},
                      TextCase{R"({"jobId":null,"job_id":"a1"})", std::nullopt},  // present camelCase decides
                      TextCase{R"({"jobId":17})", "17"}, TextCase{R"({"jobId":true})", "true"},
                      TextCase{R"({"jobId":1.5})", "1.5"},
                      TextCase{R"({"jobId":{"b":1,"a":[2, "x"]}})", R"({"a":[2,"x"],"b":1})"},
                      TextCase{R"({"jobId":""})", ""},
                      TextCase{R"({"JobId":"a"})", std::nullopt},  // keys match exactly
                      TextCase{R"({})", std::nullopt}, TextCase{R"(["jobId","a"])", std::nullopt},
                      TextCase{R"("jobId")", std::nullopt}),
    case_names::by([](const TextCase& c) { return std::string(c.json); }));

struct IntCase {
    const char* json;
    // Wrapped to 64 bits: 18446744073709551615 is 2^64 - 1 and reads as -1.
    int64_t as_i64;
    // The low 32 bits of the 64-bit value: 4294967297 is 2^32 + 1 and gives 1, and 2147483648 is
    // 2^31 and gives INT32_MIN. Neither is clamped or rejected.
    int32_t as_i32;
};

class JobIntegerRule : public ::testing::TestWithParam<IntCase> {};

// Both readers get the same payload, so a row shows the 64-bit result and its cut to 32 bits side
// by side. A result of 0 may mean a real zero, a missing key or a value of the wrong kind.
TEST_P(JobIntegerRule, TakesIntegersOnly) {
    Json p = payload(GetParam().json);
    EXPECT_EQ(vv::records::i64_field(p, {"datasetId", "dataset_id"}), GetParam().as_i64);
    EXPECT_EQ(vv::records::i32_field(p, {"datasetId", "dataset_id"}), GetParam().as_i32);
}

// What counts is how the number is written: 7.0 and 1e3 are whole but parse as floating point and
// give 0, and so does an integer too long for 64 bits. A null under the first key hides the 5
// under the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobIntegerRule,
    ::testing::Values(IntCase{R"({"datasetId":7})", 7, 7}, IntCase{R"({"dataset_id":8})", 8, 8},
                      IntCase{R"({"datasetId":-3})", -3, -3}, IntCase{R"({"datasetId":4294967297})", 4294967297LL, 1},
                      IntCase{R"({"datasetId":2147483648})", 2147483648LL, INT32_MIN},
                      IntCase{R"({"datasetId":18446744073709551615})", -1, -1}, IntCase{R"({"datasetId":7.0})", 0, 0},
                      IntCase{R"({"datasetId":1e3})", 0, 0}, IntCase{R"({"datasetId":"7"})", 0, 0},
                      IntCase{R"({"datasetId":true})", 0, 0}, IntCase{R"({"datasetId":null,"dataset_id":5})", 0, 0},
                      IntCase{R"({"datasetId":123456789012345678901234567890})", 0, 0}, IntCase{R"([1])", 0, 0}),
    case_names::by([](const IntCase& c) { return std::string(c.json); }));

struct BoolCase {
    const char* json;
    bool expected;
};

class JobBooleanRule : public ::testing::TestWithParam<BoolCase> {};

// There is no conversion: the number 1 and the string "true" read as false, like null and a
// missing key.
TEST_P(JobBooleanRule, OnlyJsonTrueIsTrue) {
    EXPECT_EQ(vv::records::bool_field(payload(GetParam().json), {"canCancel", "can_cancel"}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobBooleanRule,
                         ::testing::Values(BoolCase{R"({"canCancel":true})", true},
                                           BoolCase{R"({"can_cancel":true})", true},
                                           BoolCase{R"({"canCancel":false,"can_cancel":true})", false},
                                           BoolCase{R"({"canCancel":1})", false},
                                           BoolCase{R"({"canCancel":"true"})", false},
                                           BoolCase{R"({"canCancel":null})", false}, BoolCase{R"({})", false}),
                         case_names::by([](const BoolCase& c) { return std::string(c.json); }));

// ---- percent ---------------------------------------------------------------

struct PercentCase {
    // Holds the words TOTAL and DONE where the key names go; the test fills in each class's own.
    const char* json;
    std::optional<int32_t> upload;    // BulkUploadJob over totalRows/processedRows
    std::optional<int32_t> mutation;  // BulkMutationJob over totalCount/processedCount
};

// For mutations a usable overallPercent takes precedence over the counts. It is cut to 32 bits
// before clamping: 4294967346 is 2^32 + 50 and gives 50, while 2147483648 turns negative and gives
// 0. A null or 42.5 is not usable, so the counts decide and 9 of 10 gives 90.
class JobPercent : public ::testing::TestWithParam<PercentCase> {};

// One row is turned into two payloads, so that uploads and mutations are held to the same
// arithmetic and differ where the service's own figure is present.
TEST_P(JobPercent, RoundsAndClamps) {
    const PercentCase& c = GetParam();
    // The same numbers under each class's own keys.
    std::string upload = c.json, mutation = c.json;
    auto replace_all = [](std::string& s, const std::string& from, const std::string& to) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    };
    // Keys such as overallPercent are left alone, because the match is case-sensitive.
    replace_all(upload, "TOTAL", "totalRows");
    replace_all(upload, "DONE", "processedRows");
    replace_all(mutation, "TOTAL", "totalCount");
    replace_all(mutation, "DONE", "processedCount");
    EXPECT_EQ(vv::records::BulkUploadJob{payload(upload.c_str())}.percent(), c.upload) << upload;
    EXPECT_EQ(vv::records::BulkMutationJob{payload(mutation.c_str())}.percent(), c.mutation) << mutation;
}

// The share is 100 * done / total, rounded and then held within 0 to 100: 1 of 8 is 12.5 and gives
// 13, 15 of 10 gives 100, -4 of 10 gives 0. A total that is missing, not an integer or not above
// zero gives no percentage, so there is no division by zero. A done count that is missing or not
// an integer is taken as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobPercent,
    ::testing::Values(PercentCase{R"({"TOTAL":8,"DONE":1})", 13, 13},  // 12.5 rounds away from zero
                      PercentCase{R"({"TOTAL":200,"DONE":1})", 1, 1},  // 0.5 too
                      PercentCase{R"({"TOTAL":3,"DONE":1})", 33, 33}, PercentCase{R"({"TOTAL":3,"DONE":2})", 67, 67},
                      PercentCase{R"({"TOTAL":10,"DONE":15})", 100, 100},
                      PercentCase{R"({"TOTAL":10,"DONE":-4})", 0, 0}, PercentCase{R"({"TOTAL":8})", 0, 0},
                      PercentCase{R"({"TOTAL":8,"DONE":null})", 0, 0}, PercentCase{R"({"TOTAL":8,"DONE":4.0})", 0, 0},
                      PercentCase{R"({"TOTAL":0,"DONE":0})", std::nullopt, std::nullopt},
                      PercentCase{R"({"TOTAL":-5,"DONE":1})", std::nullopt, std::nullopt},
                      PercentCase{R"({"TOTAL":8.0,"DONE":1})", std::nullopt, std::nullopt},
                      PercentCase{R"({"TOTAL":"8","DONE":1})", std::nullopt, std::nullopt},
                      PercentCase{R"({"DONE":1})", std::nullopt, std::nullopt},
                      // The service's own figure counts for mutations only.
                      PercentCase{R"({"TOTAL":10,"DONE":9,"overallPercent":42})", 90, 42},
                      PercentCase{R"({"TOTAL":10,"DONE":9,"overall_percent":42})", 90, 42},
                      PercentCase{R"({"overallPercent":150})", std::nullopt, 100},
                      PercentCase{R"({"overallPercent":-5})", std::nullopt, 0},
                      PercentCase{R"({"overallPercent":4294967346})", std::nullopt, 50},
                      PercentCase{R"({"overallPercent":2147483648})", std::nullopt, 0},
                      PercentCase{R"({"TOTAL":10,"DONE":9,"overallPercent":42.5})", 90, 90},
                      PercentCase{R"({"TOTAL":10,"DONE":9,"overallPercent":null,"overall_percent":5})", 90, 90}),
    case_names::by([](const PercentCase& c) { return std::string(c.json); }));

// The parameterized suite registers as Cases/JobPercent, so this plain JobPercent suite does not
// clash with its fixture.
TEST(JobPercent, VersionBuildUsesEntitiesAndOverall) {
    EXPECT_EQ(vv::records::VersionBuildJob{payload(R"({"totalEntities":4,"processedEntities":1})")}.percent(), 25);
    EXPECT_EQ(vv::records::VersionBuildJob{payload(R"({"total_entities":4,"processed_entities":3})")}.percent(), 75);
    // The service's figure wins over the counts, which would give 0 here because processedEntities
    // is missing.
    EXPECT_EQ(vv::records::VersionBuildJob{payload(R"({"totalEntities":4,"overallPercent":7})")}.percent(), 7);
    EXPECT_EQ(vv::records::VersionBuildJob{payload(R"({"totalRows":4,"processedRows":1})")}.percent(), std::nullopt);
}

// ---- status tests ----------------------------------------------------------

struct StatusCase {
    // The same payload is read by all three classes, since each has its own set of final statuses.
    const char* json;
    bool upload_terminal;
    bool mutation_terminal;
    bool version_terminal;
};

class JobStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(JobStatus, TerminalSetsPerClass) {
    const StatusCase& c = GetParam();
    vv::records::BulkUploadJob up{payload(c.json)};
    vv::records::BulkMutationJob mu{payload(c.json)};
    vv::records::VersionBuildJob vb{payload(c.json)};
    EXPECT_EQ(up.is_terminal(), c.upload_terminal);
    EXPECT_EQ(mu.is_terminal(), c.mutation_terminal);
    EXPECT_EQ(vb.is_terminal(), c.version_terminal);
    EXPECT_EQ(mu.is_wait_complete(), c.mutation_terminal);
    EXPECT_EQ(vb.is_wait_complete(), c.version_terminal);
    // No row uses needs_correction, which ends an upload's wait without being terminal, so in this
    // table a complete wait and a terminal status must agree for all three classes.
    EXPECT_FALSE(up.needs_correction());
    EXPECT_EQ(up.is_wait_complete(), c.upload_terminal);
}

// Failures and both spellings of canceled end all three kinds of job. "completed" and "complete"
// end uploads and builds, "succeeded" ends mutations alone, and "completed_with_errors" ends
// uploads alone. Letter case is ignored in the value but not in the key. Blanks are not trimmed,
// so " failed" matches nothing, and neither does a number or null.
INSTANTIATE_TEST_SUITE_P(Cases, JobStatus,
                         ::testing::Values(StatusCase{R"({"status":"error"})", true, true, true},
                                           StatusCase{R"({"status":"FAILED"})", true, true, true},
                                           StatusCase{R"({"status":"Completed"})", true, false, true},
                                           StatusCase{R"({"status":"complete"})", true, false, true},
                                           StatusCase{R"({"status":"SUCCEEDED"})", false, true, false},
                                           StatusCase{R"({"status":"canceled"})", true, true, true},
                                           StatusCase{R"({"status":"Cancelled"})", true, true, true},
                                           StatusCase{R"({"status":"completed_with_errors"})", true, false, false},
                                           StatusCase{R"({"status":" failed"})", false, false, false},
                                           StatusCase{R"({"status":"running"})", false, false, false},
                                           StatusCase{R"({"status":1})", false, false, false},
                                           StatusCase{R"({"status":null})", false, false, false},
                                           StatusCase{R"({"Status":"failed"})", false, false, false},
                                           StatusCase{R"(["failed"])", false, false, false}),
                         case_names::by([](const StatusCase& c) { return std::string(c.json); }));

// The upload is not terminal, yet its wait is complete. A caller whose wait has returned must
// therefore look at needs_correction() before taking the job as finished.
TEST(JobStatus, NeedsCorrectionStopsTheUploadWaitOnly) {
    vv::records::BulkUploadJob up{payload(R"({"status":"Needs_Correction"})")};
    EXPECT_FALSE(up.is_terminal());
    EXPECT_TRUE(up.needs_correction());
    EXPECT_TRUE(up.is_wait_complete());
    // For a mutation the same status has no special meaning, so its wait goes on.
    EXPECT_FALSE(vv::records::BulkMutationJob{payload(R"({"status":"needs_correction"})")}.is_wait_complete());
}

struct ReadyCase {
    const char* json;
    // Expected is_ready(), which is a different question from is_terminal(): a running build in
    // the ready phase is ready though not terminal.
    bool ready;
};

class VersionBuildReady : public ::testing::TestWithParam<ReadyCase> {};

// A failure status overrides the phase; otherwise a completed status or a ready phase is enough by
// itself.
TEST_P(VersionBuildReady, CompletedOrReadyPhaseUnlessFailed) {
    EXPECT_EQ(vv::records::VersionBuildJob{payload(GetParam().json)}.is_ready(), GetParam().ready) << GetParam().json;
}

// COMPLETE is ready even while the phase says packing, and a ready phase is enough when the status
// is null or missing. "succeeded" does not count for builds, in line with their terminal set. The
// phase ignores letter case but not blanks: "ready " is not ready.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionBuildReady,
    ::testing::Values(ReadyCase{R"({"status":"completed"})", true},
                      ReadyCase{R"({"status":"COMPLETE","phase":"packing"})", true},
                      ReadyCase{R"({"status":"running","phase":"Ready"})", true},
                      ReadyCase{R"({"phase":"READY"})", true}, ReadyCase{R"({"status":null,"phase":"ready"})", true},
                      ReadyCase{R"({"status":"running","phase":"ready "})", false},
                      ReadyCase{R"({"status":"running","phase":"packing"})", false},
                      ReadyCase{R"({"status":"running"})", false}, ReadyCase{R"({"status":"succeeded"})", false},
                      // A failed or cancelled build is never ready, whatever the phase says.
                      ReadyCase{R"({"status":"failed","phase":"READY"})", false},
                      ReadyCase{R"({"status":"Error","phase":"ready"})", false},
                      ReadyCase{R"({"status":"CANCELED","phase":"ready"})", false},
                      ReadyCase{R"({"status":"cancelled","phase":"ready"})", false}, ReadyCase{R"([])", false}),
    case_names::by([](const ReadyCase& c) { return std::string(c.json); }));

// ---- printable forms -------------------------------------------------------

struct ReprCase {
    std::string repr;
    std::string expected;
};

class JobRepr : public ::testing::TestWithParam<ReprCase> {};

TEST_P(JobRepr, MatchesTemplate) { EXPECT_EQ(GetParam().repr, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JobRepr,
    ::testing::Values(
        ReprCase{
            vv::records::BulkUploadJob{payload(R"({"jobId":7,"status":"running","totalRows":100,"processedRows":37})")}
                .repr(),
            R"(BulkUploadJob(job_id="7", status="running", percent=Some(37), phase=None))"},
        ReprCase{vv::records::BulkUploadJob{payload(R"({"job_id":"a\"b\nc\\d\te\u0000'","phase":""})")}.repr(),
                 R"(BulkUploadJob(job_id="a\"b\nc\\d\te\0'", status="", percent=None, phase=Some("")))"},
        ReprCase{
            vv::records::BulkMutationJob{
                payload(R"({"jobId":"m1","jobType":"delete","status":"queued","overallPercent":5,"phase":"scan"})")}
                .repr(),
            R"(BulkMutationJob(job_id="m1", job_type="delete", status="queued", percent=Some(5), phase=Some("scan")))"},
        ReprCase{vv::records::VersionBuildJob{payload(R"({"jobId":"v","versionNo":"1.0","status":"done"})")}.repr(),
                 R"(VersionBuildJob(job_id="v", version_no="1.0", status="done", percent=None, phase=None))"},
        ReprCase{vv::records::VersionBuildJob{payload(R"([1,2])")}.repr(),
                 R"(VersionBuildJob(job_id="", version_no="", status="", percent=None, phase=None))"},
        // Letters stay; invisible, combining and separator characters are escaped.
        ReprCase{vv::records::BulkUploadJob{
                     payload("{\"jobId\":\"\xC3\xA9\xE6\x97\xA5\x20\xC2\xA0\xCC\x81\xE2\x80\xA8\xE2\x80\x8B\xEE\x80\x80"
                             "\xC2\x85\x7F\xF0\x9F\x98\x80\"}")}
                     .repr(),
                 "BulkUploadJob(job_id=\"\xC3\xA9\xE6\x97\xA5 \\u{a0}\\u{301}\\u{2028}\\u{200b}\\u{e000}\\u{85}\\u{7f}"
                 "\xF0\x9F\x98\x80\", status=\"\", percent=None, phase=None)"}),
    case_names::by([](const ReprCase& c) { return c.expected; }));

}  // namespace
