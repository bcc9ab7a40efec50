// Snapshots of the data service's long jobs (bulk uploads, bulk mutations,
// version archive builds). A snapshot keeps the job's JSON value whole and
// answers every question by reading it at the moment it is asked; nothing
// here can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace vv::records {

// A camelCase key and its snake_case spelling (null when both are the same
// word). The camelCase key is looked up first; the first present key decides,
// whatever it holds.
struct JobKeys {
    const char* camel;
    const char* snake = nullptr;
};

// The member that decides a lookup, or null (absent, or not an object).
const utils::json::Json* job_member(const utils::json::Json& payload, JobKeys keys);

// Text rule: a string gives its text, null or absence nothing, any other
// value its compact JSON text.
std::optional<std::string> str_field(const utils::json::Json& payload, JobKeys keys);
// Integer rule: an integer JSON number gives its value (an unsigned one above
// the signed range wraps), anything else 0; the 32-bit form keeps the low
// 32 bits.
int64_t i64_field(const utils::json::Json& payload, JobKeys keys);
int32_t i32_field(const utils::json::Json& payload, JobKeys keys);
// Boolean rule: JSON true only.
bool bool_field(const utils::json::Json& payload, JobKeys keys);

struct BulkUploadJob {
    utils::json::Json payload;

    std::optional<int32_t> percent() const;
    bool is_terminal() const;
    bool needs_correction() const;
    bool is_wait_complete() const;
    std::string repr() const;
};

struct BulkMutationJob {
    utils::json::Json payload;

    std::optional<int32_t> percent() const;
    bool is_terminal() const;
    bool is_wait_complete() const;
    std::string repr() const;
};

struct VersionBuildJob {
    utils::json::Json payload;

    std::optional<int32_t> percent() const;
    bool is_terminal() const;
    // A finished, successful build: never while the status says it failed or
    // was cancelled, whatever the phase says.
    bool is_ready() const;
    bool is_wait_complete() const;
    std::string repr() const;
};

}  // namespace vv::records
