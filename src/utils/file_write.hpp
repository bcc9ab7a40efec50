// Writing files: the one write loop, and the one way to replace a file's
// content so that readers see the old file or the new one, never a part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vv::files {

// Writes all of data to fd, retrying interrupted writes; returns 0, or the
// errno of the write that failed.
int write_all(int fd, const void* data, size_t len);
inline int write_all(int fd, std::string_view data) { return write_all(fd, data.data(), data.size()); }

// Replaces the file at `path` with `bytes`: written and synced under a fresh
// temporary name in the same directory, then renamed over the target. A
// replaced file keeps its permission bits; through a symbolic link the file
// it points to is replaced (as an open for writing would do); on failure the
// temporary file is removed and the old file stays. Returns 0 or an errno.
// The parent directory must exist; the caller refuses paths holding NUL.
int replace_file(const std::string& path, std::string_view bytes);

}  // namespace vv::files
