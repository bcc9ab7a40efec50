// CRC-32 of zip entries (the IEEE polynomial, as zlib's crc32()), with a
// carry-less-multiplication path on x86-64 processors that have PCLMULQDQ
// and SSE4.1, and zlib's crc32_z() everywhere else and for short tails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vv::zip {

// Continues crc (0 to start) over len bytes, as crc32_z(crc, data, len).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);

}  // namespace vv::zip
