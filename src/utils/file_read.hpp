// Reading files: the one read loop.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace vv::utils::files {

// The content of the file at `path`, at most `limit` bytes of it, read in
// 64 KiB pieces (interrupted reads are retried). Throws ValueError whose
// text is the operating system's error text ("No such file or directory
// (os error 2)") when the file cannot be opened or read.
std::string read_file(const std::string& path, uint64_t limit = std::numeric_limits<uint64_t>::max());

}  // namespace vv::utils::files
