// Listing directories: the one readdir loop.
#pragma once

#include <dirent.h>  // the DT_* values of DirEntry::type
#include <sys/stat.h>

#include <string>
#include <vector>

namespace vv::utils::files {

// True when the two stats are of one file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);

struct DirEntry {
    std::string name;
    unsigned char type;  // d_type as readdir gives it; DT_UNKNOWN where the file system does not say
};

// Lists the directory open at `fd` through an open file of its own
// (openat(fd, ".", O_RDONLY|O_DIRECTORY|O_CLOEXEC)), so the caller's
// descriptor, its offset and ownership stay as they are: every entry but "."
// and "..", in the order the file system gives them, appended to `out`.
// Returns 0, or the errno of the failure (entries listed before a failed read
// stay in `out`).
int list_dir_at(int fd, std::vector<DirEntry>& out);

// The same for the directory at `path` (opened O_RDONLY|O_DIRECTORY|O_CLOEXEC):
// 0, or the errno of opening or reading it.
int list_dir(const std::string& path, std::vector<DirEntry>& out);

}  // namespace vv::utils::files
