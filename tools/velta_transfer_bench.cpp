// velta_transfer_bench upload BASE_URL ENDPOINT FILE [--progress]
// velta_transfer_bench download BASE_URL ENDPOINT
//
// Drives one transfer of the client for throughput measurements: the streamed
// bulk upload of FILE (with a no-op progress callback when --progress is
// given), or the whole download of ENDPOINT into memory. Prints the bytes
// moved and the rate on standard output; exits 0 on success, 1 with the
// failure on standard error, 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "client/client.hpp"
#include "datasets/job_ops.hpp"
#include "http/multipart.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: velta_transfer_bench upload BASE_URL ENDPOINT FILE [--progress]\n"
                 "       velta_transfer_bench download BASE_URL ENDPOINT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    std::string mode = argv[1];
    bool upload = mode == "upload" && (argc == 5 || (argc == 6 && std::strcmp(argv[5], "--progress") == 0));
    bool download = mode == "download" && argc == 4;
    if (!upload && !download) return usage();

    try {
        vv::client::VeltaVoxClient client(argv[2], "bench", vv::client::Secret("bench"));
        auto start = std::chrono::steady_clock::now();
        uint64_t bytes = 0;
        if (upload) {
            vv::utils::progress::PartProgress progress;
            if (argc == 6) progress = [](uint64_t, uint64_t, int32_t) {};
            // The request of the bulk upload of entities, its answer read as that layer reads it.
            std::string path = argv[4];
            vv::datasets::bulk_start_answer(
                client.call(vv::client::ServiceRequest::post(argv[3])
                                .token("bench")
                                .header("X-Idempotency-Key", "bench")
                                .text_part("sources", "{}")
                                .streamed_file_part("file", path, vv::http::upload_file_name(path), progress)
                                .returning_statuses()
                                .releasing_lock()));
            struct stat st {};
            if (::stat(argv[4], &st) == 0) bytes = static_cast<uint64_t>(st.st_size);
        } else {
            // The request of the downloads into memory.
            bytes = client
                        .call(vv::client::ServiceRequest::get(argv[3])
                                  .token("bench")
                                  .accept("*/*")
                                  .content_type(std::nullopt)
                                  .wording({vv::Exc::ConnectionError, "Download failed: ", vv::Exc::ValueError,
                                            "Failed to read download body: "}))
                        .body()
                        .size();
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s %llu bytes in %.3f s (%.1f MB/s)\n", mode.c_str(), static_cast<unsigned long long>(bytes),
                    seconds, bytes / seconds / 1e6);
    } catch (const vv::Error& e) {
        std::fprintf(stderr, "%s\n", e.displayed().c_str());
        return 1;
    }
    return 0;
}
