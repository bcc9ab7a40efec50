// Upload size limits shared by the compatibility report and the upload
// checks the dataset service runs before it sends anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"
#include "utils/text.hpp"

namespace vv::records::upload_limits {

inline constexpr uint64_t kBulkCsvMaxBytes = 2147483648ULL;           // 2 GiB
inline constexpr uint64_t kBulkCsvBackendDefaultBytes = 52428800ULL;  // 50 MiB
inline constexpr uint64_t kEntityFileMaxBytes = 2147483648ULL;        // 2 GiB
inline constexpr uint64_t kBulkArchiveMaxBytes = 53687091200ULL;      // 50 GiB

// Labels naming the upload kind in the size messages.
inline constexpr const char* kBulkCsvLabel = "bulk CSV";
inline constexpr const char* kBulkArchiveLabel = "bulk archive";

// "{} bytes", "{} MB" or "{} GB" (powers of two, whole numbers).
using utils::text::format_bytes;

// Checks a file before its upload from its metadata (symbolic links
// followed): it must exist, be a regular file, be non-empty and be at most
// max_bytes long. Returns its size; throws ValueError.
uint64_t validate_upload_file(const std::filesystem::path& path, uint64_t max_bytes, std::string_view label);

// The bulk split trimmed (case kept); throws ValueError when blank.
std::string normalize_bulk_split(std::string_view text);

// "input_output" or "classes" (trimmed, ASCII lower-cased); throws ValueError.
std::string normalize_archive_layout(std::string_view text);

// The dataset schema an archive upload of that (normalised) layout needs;
// throws ValueError.
void validate_archive_dataset_schema(std::string_view layout, const std::optional<utils::json::Json>& schema);

}  // namespace vv::records::upload_limits
