#include "utils/dir.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "utils/fd.hpp"

namespace vv::utils::files {

namespace {

struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Lists the directory open at `own` (a descriptor no one else reads from),
// which the stream takes over and closes on every way out.
int list_open(Fd own, std::vector<DirEntry>& out) {
    if (!own.is_open()) return errno;
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(own.get()));
    if (!dir) return errno;  // `own` is still ours and closes here
    own.release();
    // readdir(3) is not interrupted by signals; it answers NULL both at the
    // end and on an error, told apart by errno, which it leaves alone at the end.
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (e == nullptr) return errno;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.push_back(DirEntry{e->d_name, e->d_type});
    }
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int list_dir_at(int fd, std::vector<DirEntry>& out) { return list_open(Fd(::openat(fd, ".", kOpenFlags)), out); }

int list_dir(const std::string& path, std::vector<DirEntry>& out) {
    return list_open(Fd(::open(path.c_str(), kOpenFlags)), out);
}

}  // namespace vv::utils::files
