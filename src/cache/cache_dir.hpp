// Cache directories: the completion marker, and preparing a directory for a
// fill, which holds it against other fills and keeps a fill that ends early
// from looking complete. Failures throw OSError (errors.hpp) with the error
// text; callers wrap it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "cache/turn.hpp"
#include "errors.hpp"

namespace vv::cache {

// A cache directory is complete when it holds the completion marker, a
// regular file ".velta-cache-complete" with the content "ok". The marker is
// written last, by a fill that succeeded, through a temporary name and a
// rename, so a directory is never seen complete before its content is.

inline constexpr std::string_view kCacheMarker = ".velta-cache-complete";

// True when `dir` is a directory holding the marker as a regular file
// (symbolic links followed; the marker's content is not read). A fill under
// way may have brought a marker along in an archive: a directory with a
// marker is looked at again within the fills' turn (see CacheFill), so the
// look waits for the end of a fill that holds it, as prepare_cache_dir()
// does, and leaves nothing behind either. False when the turn fails (the fill
// that follows reports the error).
bool is_cache_complete(const std::filesystem::path& dir, const TurnTiming& timing = {});

// Writes the marker into `dir` (temporary name, then rename). Throws the
// operating system's error text on failure.
void write_cache_marker(const std::filesystem::path& dir);

// One fill of a cache directory, from prepare_cache_dir() to its end: while
// it lasts no other fill of the directory runs, in this process or another,
// on this machine or another that shares the directory (a thread or a
// process that prepares the same directory waits). It holds the turn of the
// directory's fills (cache/turn.hpp), whose lock file it removes again
// before it lets go: once a fill has ended, nothing of it is left beside the
// directory.
//
// Unless the fill calls done() after writing the marker, its end discards
// any marker found in the directory, so a fill that ends early (an error,
// an exception, an interrupt) never leaves the directory looking complete,
// whatever its archives held.
class CacheFill {
public:
    CacheFill(CacheFill&& other) noexcept = default;
    CacheFill& operator=(CacheFill&&) = delete;
    ~CacheFill();

    // True when the directory was found complete: there is nothing to fill,
    // and nothing is discarded at the end.
    bool complete() const { return complete_; }
    void done() { done_ = true; }

private:
    friend CacheFill prepare_cache_dir(const std::filesystem::path& dir, const TurnTiming& timing);
    CacheFill(Hold dir, Hold lock, std::string lock_path, bool complete)
        : dir_(std::move(dir)), lock_(std::move(lock)), lock_path_(std::move(lock_path)), complete_(complete) {}

    Hold dir_;   // the directory (none when found complete by a caller who may only read)
    Hold lock_;  // the lock file, held while open (none: no hold)
    std::string lock_path_;
    bool complete_ = false;
    bool done_ = false;
};

// Makes `dir` ready to be filled and holds the turn for the fill (CacheFill).
// While another fill holds it, waits for its end (Turn::take(), with
// `timing`). Then a complete directory is kept as it is (complete() is true:
// an earlier fill succeeded); anything else at the path is emptied (a
// directory: its content, the directory itself stays) or removed (a
// symbolic link itself, never its target; a regular file is refused with
// ENOTDIR), and the directory is created with its missing parents. Throws
// the operating system's error text on failure, a failed turn among them. A
// caller that may only read (Turn::refused()) gets a complete directory, or
// the error that kept it from making the lock file.
[[nodiscard]] CacheFill prepare_cache_dir(const std::filesystem::path& dir, const TurnTiming& timing = {});

// Removes the directory at `path` with its content, symbolic links removed
// themselves, never followed. Unlike std::filesystem::remove_all, which holds
// a descriptor per level, it holds a bounded number however deep the tree (an
// archive's entry name can make thousands of levels). Returns 0 or the errno
// of the first failure.
int remove_tree(const std::string& path);

}  // namespace vv::cache
