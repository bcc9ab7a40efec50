/*
 * Checksums entry content piece by piece.
 */
#include "archive/zip_crc.hpp"

#include <isa-l/crc.h>

namespace vv::archive {

// ISA-L inverts crc internally, so callers chain results unchanged.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) { return crc32_gzip_refl(crc, data, len); }

}  // namespace vv::archive
