// Writing files: the one write loop, and the one way to replace a file's
// content so that readers see the old file or the new one, never a part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vv::utils::files {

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

// The directory that holds `path` once trailing "/" and "." components are
// set aside; empty when the path names no directory above its last part
// (a bare name, the root, or a path right below the root).
std::string parent_dir(const std::string& path);

bool is_directory(const std::string& path);

// Creates `dir` and its missing ancestors (mode 0777 before the umask); an
// existing directory, or a link to one, is fine. An ancestor is the path
// with its trailing "/" and last component cut ("a/./b" -> "a/." -> "a"), so
// "." components and doubled or trailing "/" are walked as the system walks
// them. Returns 0 or the error number of the step that failed. The caller
// refuses paths holding NUL.
int create_dirs(const std::string& dir);

// create_dirs for a caller-given directory: OSError "{failure}: {}" (a path
// holding NUL included).
void create_dirs_or_throw(const std::string& dir, const std::string& failure);

// create_dirs for a directory whose failure the caller words itself (as the
// extraction does for its destination): OSError with the operating system's
// error text alone (or the NUL-byte text).
void create_dir_all(const std::string& dir);

// replace_file for a caller-given path (a device or a named pipe there is
// written through instead): OSError "Failed to write {path}: {}"
// (a path holding NUL, ending in "/" or naming a directory included).
void write_file_replacing(const std::string& path, std::string_view bytes);

}  // namespace vv::utils::files
