// Reading files: the one read loop.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace vv::utils::files {

// What a block read got: the bytes read, and 0 or the errno of the read
// that failed (the bytes before it are kept).
struct BlockRead {
    size_t bytes = 0;
    int error = 0;
};

// The read(2) a block read calls; tests pass one of their own.
using ReadFn = ssize_t (*)(int fd, void* buf, size_t n);

// Reads from the descriptor's position until `n` bytes are in `buf` or the
// end of the file is reached; interrupted reads (EINTR) are retried. Fewer
// than `n` bytes without an error means the end of the file.
BlockRead read_block(int fd, void* buf, size_t n, ReadFn read = ::read);

// The same from file offset `offset` (pread(2), the descriptor's position
// untouched); offsets past the largest one the system can address read as
// the end of the file.
BlockRead read_block_at(int fd, uint64_t offset, void* buf, size_t n);

// Appends what is left to read from the descriptor to `out`, at most `limit`
// bytes, in 64 KiB blocks through read_block(). Returns 0, or the errno of the
// read that failed (the bytes before it are appended).
int read_rest(int fd, std::string& out, uint64_t limit = std::numeric_limits<uint64_t>::max());

// The content of the file at `path`, at most `limit` bytes of it, read in
// 64 KiB blocks through read_rest(). Throws ValueError whose text is the
// operating system's error text ("No such file or directory (os error 2)")
// when the file cannot be opened or read.
std::string read_file(const std::string& path, uint64_t limit = std::numeric_limits<uint64_t>::max());

}  // namespace vv::utils::files
