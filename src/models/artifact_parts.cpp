/*
 * Cuts a file into numbered parts and sends them one after another, keeping the ETag that storage
 * returns for each. The loop in upload_parts drives the rest: PartLayout gives the byte range,
 * PartFile reads it, presign_batch fills a map of URLs when the part has none, and put_part sends
 * the bytes. The map of finished parts belongs to the caller and is both input and output, so
 * parts already in it are skipped. One part is held in memory at a time.
 */
#include "models/artifact_parts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/text.hpp"

namespace vv::models {

namespace {

// A header value as text: visible ASCII, blanks and tabs only.
bool is_text_header_value(std::string_view v) {
    // DEL and the bytes from 0x80 up are refused along with the control characters, tab excepted.
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Returns a view into the argument, so the text behind it must outlive the result; put_part copies
// it at once.
std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
}

// The file being sent, open for the whole call.
class PartFile {
public:
    explicit PartFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (!fd_.is_open()) throw value_error("Cannot open file " + path + ": " + utils::text::os_error(errno));
    }

    // Reads at an explicit offset, so parts skipped on a resume need no seeking.
    std::string read_part(uint64_t number, uint64_t offset, uint64_t length) {
        std::string where = std::to_string(number) + " of " + path_;
        std::string bytes(length, '\0');
        utils::files::BlockRead got = utils::files::read_block_at(fd_.get(), offset, bytes.data(), bytes.size());
        if (got.error != 0)
            throw Error(Exc::OSError, "Failed to read part " + where + ": " + utils::text::os_error(got.error));
        // The length comes from the size taken at the start, so a short read means the file has
        // since shrunk. It fails rather than sending zero padding.
        if (got.bytes < bytes.size())
            throw Error(Exc::OSError, "Failed to read part " + where + ": failed to fill whole buffer");
        return bytes;
    }

private:
    std::string path_;
    utils::files::Fd fd_;
};

}  // namespace

// Adding the remainder separately avoids the overflow that size + part_size - 1 could cause. A
// size of 10 with parts of 4 gives 2 + 1 = 3.
uint64_t PartLayout::count() const {
    uint64_t n = size / part_size + (size % part_size != 0 ? 1 : 0);
    return n == 0 ? 1 : n;
}

// Numbers start at 1. Part 1 has index 0, which is tested first because the overflow check divides
// by the index.
std::optional<uint64_t> PartLayout::offset(uint64_t number) const {
    uint64_t index = number - 1;
    if (index != 0 && part_size > UINT64_MAX / index) return std::nullopt;
    return index * part_size;
}

// With size 10 and parts of 4, part 3 starts at 8 and has 2 bytes, while part 4 would start at 12
// and has none.
uint64_t PartLayout::length(uint64_t number) const {
    std::optional<uint64_t> start = offset(number);
    if (!start || *start >= size) return 0;
    return std::min(part_size, size - *start);
}

// With size 10 and parts of 4, finished parts 1, 3 and 9 give 4 + 2 = 6, as 9 lies beyond the
// count.
uint64_t PartLayout::bytes_of(const PartsDone& done) const {
    uint64_t total = 0;
    for (const auto& [number, etag] : done)
        if (number >= 1 && static_cast<uint64_t>(number) <= count()) total += length(static_cast<uint64_t>(number));
    return total;
}

int64_t progress_percent(uint64_t sent, uint64_t total) {
    if (total == 0) return 100;
    // 1 of 8 bytes is 12.5 and gives 13. Rounding can also show 100 shortly before the end, as for
    // 999 of 1000.
    return static_cast<int64_t>(std::round(static_cast<double>(sent) / static_cast<double>(total) * 100.0));
}

void presign_batch(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                   const std::string& upload_id, const std::vector<int32_t>& numbers,
                   std::map<int32_t, std::string>& urls) {
    if (numbers.empty()) throw value_error("part_numbers must not be empty");
    std::string body = utils::json::dump(utils::json::Json{{"partNumbers", numbers}});
    utils::json::Json value = api.call(client::ServiceRequest::post(inference_files_path(model_id, inference_id) +
                                                                    "/upload-session/" + upload_id + "/part-urls")
                                           .json(std::move(body)))
                                  .json();
    // An answer of the wrong shape adds nothing and raises nothing here; upload_parts notices that
    // its part still has no URL.
    if (!value.is_object()) return;
    auto parts = value.find("parts");
    if (parts == value.end() || !parts->is_array()) return;
    for (const utils::json::Json& p : *parts) {
        if (!p.is_object()) continue;
        auto number = p.find("partNumber");
        auto url = p.find("url");
        if (number == p.end() || url == p.end() || !url->is_string()) continue;
        int32_t n = 0;
        // Range is checked before narrowing. 2147483648 fails here and, being unsigned, is kept
        // out of the next branch too, so the entry is skipped instead of wrapping to a negative
        // number.
        if (number->is_number_unsigned() && number->get<uint64_t>() <= INT32_MAX)
            n = static_cast<int32_t>(number->get<uint64_t>());
        else if (number->is_number_integer() && !number->is_number_unsigned() && number->get<int64_t>() >= INT32_MIN)
            n = static_cast<int32_t>(number->get<int64_t>());
        else continue;
        // Replaces a URL already held for that number, and keeps entries that were not asked for.
        urls[n] = url->get<std::string>();
    }
}

std::string put_part(client::ApiClient& api, const std::string& url, std::string_view bytes) {
    client::Answer answer = api.call(client::ServiceRequest::to_url("PUT", url)
                                         .accept(std::nullopt)
                                         .content_type(std::nullopt)
                                         .body_view(bytes)
                                         .returning_statuses()
                                         .wording({Exc::RuntimeError, "Part upload request failed: ", Exc::RuntimeError,
                                                   "Part upload request failed: "})
                                         .releasing_lock());
    // The request hands statuses back instead of throwing, so a refusal by storage is turned into
    // a failure here.
    if (!answer.ok()) throw runtime_error("Part upload failed with HTTP " + std::to_string(answer.status()));
    // Counts as a failure even with a good status, so no ETag is taken from such an answer.
    if (answer.broken()) throw answer.body_error(*answer.broken());
    std::optional<std::string> etag = answer.header("etag");
    if (etag) {
        // Trailing blanks go first; otherwise the closing quote would not be the last character
        // and would stay in the ETag.
        std::string_view v = *etag;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (is_text_header_value(v)) return std::string(strip_quotes(v));
    }
    throw runtime_error("Object storage did not return an ETag for the uploaded part");
}

void upload_parts(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                  const std::string& upload_id, const std::string& file_path, uint64_t size, uint64_t part_size,
                  PartsDone& done, const StateSink& sink, uint32_t max_retries,
                  const utils::progress::UploadProgress& on_progress, const utils::retry::Timing& timing) {
    const PartLayout layout{size, part_size};
    const uint64_t count = layout.count();
    // Part numbers travel as 32-bit integers: a part size that needs more
    // parts than that cannot carry this file.
    if (count > static_cast<uint64_t>(INT32_MAX))
        throw value_error("Upload session part size " + std::to_string(part_size) + " is too small for a file of " +
                          std::to_string(size) + " bytes");
    const int32_t last = static_cast<int32_t>(count);

    PartFile file(file_path);
    std::map<int32_t, std::string> urls;
    // Starts from the finished parts, so progress carries on after a resume. With size 10, parts
    // of 4 and part 1 done, the reports are 8 bytes (80) and then 10 (100).
    uint64_t sent = layout.bytes_of(done);

    for (int32_t n = 1; n <= last; ++n) {
        const uint64_t length = layout.length(static_cast<uint64_t>(n));
        // A zero length occurs only for an empty file, whose count is still 1.
        if (done.count(n) || length == 0) continue;
        // Read once, outside the retries, so every attempt sends the same bytes and a read error
        // ends the upload. A length above 0 guarantees that the offset has a value.
        const std::string bytes =
            file.read_part(static_cast<uint64_t>(n), *layout.offset(static_cast<uint64_t>(n)), length);

        bool url_failure = false;  // failures before the PUT end the upload at once
        std::string etag = utils::retry::retry(
            utils::retry::Backoff{1.0, 5},
            [&] {
                // Set again on each attempt, since the previous one cleared it before its PUT.
                url_failure = true;
                auto cached = urls.find(n);
                if (cached == urls.end()) {
                    std::vector<int32_t> batch;
                    // Collects from the current part upwards, passing over finished parts and
                    // those with a URL. With 250 parts, part 1 asks for 1 to 100; if part 5 then
                    // fails, its retry asks for 5 and 101 to 199.
                    for (int32_t k = n; k <= last && batch.size() < kPresignBatch; ++k)
                        if (!done.count(k) && !urls.count(k)) batch.push_back(k);
                    presign_batch(api, model_id, inference_id, upload_id, batch, urls);
                    cached = urls.find(n);
                    if (cached == urls.end())
                        throw value_error("No presigned URL returned for part " + std::to_string(n));
                }
                url_failure = false;
                return put_part(api, cached->second, bytes);
            },
            [&](uint32_t failures) {
                if (url_failure) return false;
                // An interrupt (Ctrl-C) is never retried.
                std::optional<std::string> shown = displayed_service_failure();
                if (!shown) return false;
                // The count starts at 0 for the first failure. With max_retries 5, failures 0 to 4
                // are retried and the next reports 6 attempts; widening to 64 bits keeps that sum
                // from wrapping.
                if (failures >= max_retries)
                    throw runtime_error("Part " + std::to_string(n) + " of " + std::to_string(count) +
                                        " failed after " + std::to_string(uint64_t{max_retries} + 1) +
                                        " attempts: " + *shown);
                // Dropping the URL makes the next attempt miss in the map and ask for a new one.
                urls.erase(n);
                return true;
            },
            timing);

        // The part is recorded and saved before progress is reported, so an interrupt raised in
        // the callback leaves a checkpoint that already includes it.
        done[n] = std::move(etag);
        urls.erase(n);
        sink.save(done);

        sent += length;
        if (on_progress) on_progress(sent, size, progress_percent(sent, size));
    }
}

}  // namespace vv::models
