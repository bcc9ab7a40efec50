#include "utils/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vv::utils::files {

namespace {

// The password database's entry of user `uid` into `entry`, its texts kept
// in `buf`; false when there is none.
bool user_entry(uid_t uid, struct passwd& entry, std::string& buf) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.assign(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd* found = nullptr;
    // The entry's texts must fit the buffer; it grows to at most 16 MiB.
    while (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    return found != nullptr;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    struct passwd entry;
    std::string buf;
    if (user_entry(::getuid(), entry, buf) && entry.pw_dir && *entry.pw_dir) return std::filesystem::path(entry.pw_dir);
    return std::nullopt;
}

std::optional<std::string> user_name(uid_t uid) {
    struct passwd entry;
    std::string buf;
    if (user_entry(uid, entry, buf) && entry.pw_name && *entry.pw_name) return std::string(entry.pw_name);
    return std::nullopt;
}

std::string extension_of(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace vv::utils::files
