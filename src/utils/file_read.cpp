/*
 * Reads files through a single loop that serves reads at the descriptor's position, reads at an
 * offset and whole-file reads. The loop takes the system call as a callable, so the retry and
 * end-of-file rules sit in one place. Failures travel up as errno values beside the bytes already
 * read, and read_file turns them into exceptions.
 */
#include "utils/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "errors.hpp"
#include "utils/fd.hpp"
#include "utils/text.hpp"

namespace vv::utils::files {

namespace {

// The one loop: `some(dest, want, done)` reads at most `want` bytes into
// `dest`, `done` bytes having been read before, and answers like read(2).
template <class ReadSome>
BlockRead fill(void* buf, size_t n, ReadSome&& some) {
    BlockRead r;
    auto* out = static_cast<char*>(buf);
    // A short read is not the end, as a pipe may give less than asked, so the loop goes on until a
    // zero answer or an error.
    while (r.bytes < n) {
        ssize_t got = some(out + r.bytes, n - r.bytes, r.bytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            break;
        }
        if (got == 0) break;
        r.bytes += static_cast<size_t>(got);
    }
    return r;
}

}  // namespace

BlockRead read_block(int fd, void* buf, size_t n, ReadFn read) {
    return fill(buf, n, [&](char* dest, size_t want, size_t) { return read(fd, dest, want); });
}

BlockRead read_block_at(int fd, uint64_t offset, void* buf, size_t n) {
    constexpr uint64_t kLastOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    return fill(buf, n, [&](char* dest, size_t want, size_t done) -> ssize_t {
        // Comparing with kLastOffset - offset avoids a sum that could wrap: 10 bytes below the
        // limit, done = 11 answers end of file.
        if (offset > kLastOffset || done > kLastOffset - offset) return 0;
        return ::pread(fd, dest, want, static_cast<off_t>(offset + done));
    });
}

int read_rest(int fd, std::string& out, uint64_t limit) {
    char buf[1 << 16];
    for (uint64_t taken = 0; taken < limit;) {
        // A limit of 100000 gives requests of 65536 and then 34464 bytes.
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - taken));
        BlockRead got = read_block(fd, buf, want);
        out.append(buf, got.bytes);
        taken += got.bytes;
        if (got.error != 0) return got.error;
        if (got.bytes < want) break;
    }
    return 0;
}

std::string read_file(const std::string& path, uint64_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) throw value_error(text::os_error(errno));
    std::string content;
    struct stat st {};
    // The size is a hint for the reserve; a file that reports 0 is still read to its end.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        content.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit)));
    if (int error = read_rest(fd.get(), content, limit)) throw value_error(text::os_error(error));
    return content;
}

}  // namespace vv::utils::files
