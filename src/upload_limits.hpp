// Upload size limits shared by the compatibility report and the upload checks.
#pragma once

#include <cstdint>

namespace vv::upload_limits {

inline constexpr uint64_t kBulkCsvMaxBytes = 2147483648ULL;              // 2 GiB
inline constexpr uint64_t kBulkCsvBackendDefaultBytes = 52428800ULL;     // 50 MiB
inline constexpr uint64_t kEntityFileMaxBytes = 2147483648ULL;           // 2 GiB
inline constexpr uint64_t kBulkArchiveMaxBytes = 53687091200ULL;         // 50 GiB

}  // namespace vv::upload_limits
