// Sending the parts of an upload session to object storage: presigned part
// URLs fetched in batches, one PUT per part with the interpreter lock
// released, retries against a fresh URL with exponential back-off, the
// checkpoint rewritten after every accepted part, and progress reports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_client.hpp"
#include "models/artifact_checkpoint.hpp"
#include "models/artifact_ops.hpp"
#include "utils/progress.hpp"
#include "utils/retry.hpp"

namespace vv::models {

// Presigned URLs are asked for at most this many parts at a time.
inline constexpr size_t kPresignBatch = 100;

// How a file of `size` bytes splits into parts of `part_size` (> 0) bytes,
// numbered from 1.
struct PartLayout {
    uint64_t size;
    uint64_t part_size;

    // ceil(size / part_size), at least 1.
    uint64_t count() const;
    // The part's first byte; none when it overflows 64 bits.
    std::optional<uint64_t> offset(uint64_t number) const;
    // The part's length; 0 when it has no bytes (its offset is not below size).
    uint64_t length(uint64_t number) const;
    // Summed lengths of the given parts (numbers outside 1..count() count 0).
    uint64_t bytes_of(const PartsDone& done) const;
};

// Percent of `sent` in `total`, rounded half away from zero; 100 when total is 0.
int64_t progress_percent(uint64_t sent, uint64_t total);

// Asks the service for presigned URLs of `numbers` (ascending, not empty)
// and stores every URL of the answer in `urls`.
void presign_batch(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                   const std::string& upload_id, const std::vector<int32_t>& numbers,
                   std::map<int32_t, std::string>& urls);

// PUT of the part's bytes to the presigned URL, no other headers, with the
// interpreter lock released (when the caller holds it); the ETag of the
// answer without its surrounding double quotes.
std::string put_part(client::ApiClient& api, const std::string& url, std::string_view bytes);

// Sends every part not in `done`, in ascending order; each accepted part is
// added to `done`, saved through `sink` and reported to `on_progress`
// (bytes_sent, total_bytes, percent) when given. A part is tried
// max_retries + 1 times at most, sleeping 2^min(retry, 5) seconds between;
// only failures of the service and the transport are retried.
void upload_parts(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                  const std::string& upload_id, const std::string& file_path, uint64_t size, uint64_t part_size,
                  PartsDone& done, const StateSink& sink, uint32_t max_retries,
                  const utils::progress::UploadProgress& on_progress, const utils::retry::Timing& timing = {});

}  // namespace vv::models
