// velta_crc_bench [MIB]
//
// Throughput of the CRC-32 routine of the zip reader (vv::archive::crc32_update,
// ISA-L's crc32_gzip_refl) beside zlib's crc32_z, the other candidate: over
// blocks of 4 KiB and 256 KiB (the reader's piece size) that stay in cache,
// and over MIB MiB (default 256) that do not. Prints GB/s per routine and
// case, and exits 1 when the two routines disagree.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archive/zip_crc.hpp"

namespace {

using Routine = uint32_t (*)(uint32_t, const uint8_t*, size_t);

uint32_t zlib_crc(uint32_t crc, const uint8_t* data, size_t len) {
    return static_cast<uint32_t>(crc32_z(crc, data, len));
}

// GB/s of `routine` over `data` in blocks of `block` bytes, repeated until
// `total` bytes have passed; the CRC goes to `crc`.
double rate(Routine routine, const std::vector<uint8_t>& data, size_t block, size_t total, uint32_t& crc) {
    crc = 0;
    auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    while (done < total)
        for (size_t at = 0; at + block <= data.size() && done < total; at += block, done += block)
            crc = routine(crc, data.data() + at, block);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(done) / seconds / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    size_t big = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
    struct Case {
        const char* label;
        size_t data, block;
    };
    const Case cases[] = {{"4 KiB blocks, in cache", 4096, 4096},
                          {"256 KiB blocks, in cache", 256 << 10, 256 << 10},
                          {"256 KiB blocks, out of cache", big, 256 << 10}};
    int status = 0;
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.data);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        size_t total = std::max<size_t>(c.data, size_t{4} << 30);
        uint32_t ours = 0, theirs = 0;
        double a = rate(vv::archive::crc32_update, data, c.block, total, ours);
        double b = rate(zlib_crc, data, c.block, total, theirs);
        std::printf("%-30s crc32_gzip_refl %6.2f GB/s   zlib crc32_z %6.2f GB/s\n", c.label, a, b);
        if (ours != theirs) {
            std::fprintf(stderr, "the routines disagree: %08x against %08x\n", ours, theirs);
            status = 1;
        }
    }
    return status;
}
