#include "utils/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "errors.hpp"
#include "utils/fd.hpp"
#include "utils/text.hpp"

namespace vv::utils::files {

std::string read_file(const std::string& path, uint64_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw value_error(text::os_error(errno));
    std::string content;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        content.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit)));
    char buf[1 << 16];
    while (content.size() < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - content.size()));
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw value_error(text::os_error(errno));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    return content;
}

}  // namespace vv::utils::files
