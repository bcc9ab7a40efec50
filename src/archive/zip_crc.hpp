// CRC-32 of zip entries (the reflected IEEE polynomial, as zlib's crc32()):
// ISA-L's crc32_gzip_refl, which folds with carry-less multiplication on the
// widest vectors the processor has, 14x zlib's crc32_z on 256 KiB pieces
// (tools/velta_crc_bench.cpp measures both).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vv::archive {

// Continues crc (0 to start) over len bytes, as crc32_z(crc, data, len).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);

}  // namespace vv::archive
