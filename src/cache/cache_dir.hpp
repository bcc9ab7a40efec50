// Cache directories: the completion marker, preparing a directory for a
// fill, and the watch that keeps a fill which ends early from looking
// complete. Failures throw OSError (errors.hpp) with the error text; callers
// wrap it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"

namespace vv::cache {

// A cache directory is complete when it holds the completion marker, a
// regular file ".velta-cache-complete" with the content "ok". The marker is
// written last, by a fill that succeeded, through a temporary name and a
// rename, so a directory is never seen complete before its content is.

inline constexpr std::string_view kCacheMarker = ".velta-cache-complete";

// True when `dir` is a directory holding the marker as a regular file
// (symbolic links followed; the marker's content is not read).
bool is_cache_complete(const std::filesystem::path& dir);

// Writes the marker into `dir` (temporary name, then rename). Throws the
// operating system's error text on failure.
void write_cache_marker(const std::filesystem::path& dir);

// Removes a marker that is not ours to keep (one that an archive brought
// along into a fill that then failed); failures are ignored.
void discard_cache_marker(const std::filesystem::path& dir);

// Watches one fill of a cache directory: unless the fill calls done() after
// writing the marker, the destructor discards any marker found there, so a
// fill that ends early (an error, an exception, an interrupt) never leaves
// the directory looking complete, whatever its archives held.
class UnfinishedFill {
public:
    explicit UnfinishedFill(std::filesystem::path dir) : dir_(std::move(dir)) {}
    UnfinishedFill(const UnfinishedFill&) = delete;
    UnfinishedFill& operator=(const UnfinishedFill&) = delete;
    ~UnfinishedFill() {
        if (done_) return;
        try {
            discard_cache_marker(dir_);
        } catch (...) {
            // Only a failed allocation of the marker's path lands here.
        }
    }
    void done() { done_ = true; }

private:
    std::filesystem::path dir_;
    bool done_ = false;
};

// Makes `dir` ready to be filled: a complete directory is kept as it is;
// anything else at the path is removed (a directory with its content, a
// symbolic link itself, never its target; a regular file is refused with
// ENOTDIR) and the directory is created with its missing parents. Throws
// the operating system's error text on failure.
void prepare_cache_dir(const std::filesystem::path& dir);

// Removes the directory at `path` with its content, symbolic links removed
// themselves, never followed. Unlike std::filesystem::remove_all, which holds
// a descriptor per level, it holds a bounded number however deep the tree (an
// archive's entry name can make thousands of levels). Returns 0 or the errno
// of the first failure.
int remove_tree(const std::string& path);

}  // namespace vv::cache
