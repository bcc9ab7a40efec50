// Facts about local paths that several areas need, each decided in one place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vv::utils::files {

// The text of the failure for a path holding a NUL byte: the system would
// see only the text before it, which names another file.
inline constexpr char kNulInPath[] = "file name contained an unexpected NUL byte";

// True when the path text holds a NUL byte (and so cannot be given to the system).
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The home directory: $HOME when set and not empty, else the password
// database's entry of the current user when not empty.
std::optional<std::filesystem::path> home_dir();

// The name of user `uid` in the password database, if it has one.
std::optional<std::string> user_name(uid_t uid);

// The extension of a file name: the bytes after its last ".", taken as they
// are. Empty when the name has no "." or its last "." is its first character
// (".hidden" has none), and for a name ending in ".".
std::string extension_of(std::string_view name);

// `name` inside the directory `dir`: "/" between them unless dir is empty or
// already ends in "/".
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace vv::utils::files
