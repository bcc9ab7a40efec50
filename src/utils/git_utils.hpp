// Git blob ids of local files: the SHA-1 of "blob {size}\0" followed by the
// content, in 40 lowercase hex digits. The git program is asked first; when
// it cannot answer, the id is computed here.
//
// Every operation throws OSError (errors.hpp) whose text is a message of its
// own or the operating system's error text ("No such file or directory
// (os error 2)"). Callers wrap it.
#pragma once

#include <filesystem>
#include <string>

namespace vv::utils::git_utils {

// The blob id of a regular file (symbolic links followed): git's answer,
// else the computed id. Fails with "Not a file: {}" for anything else.
std::string git_hash_object(const std::filesystem::path& path);

// Runs `git hash-object <path>` (git looked up through PATH, no shell) and
// returns its trimmed standard output. The path goes to git as its raw bytes,
// with "./" put before a relative path beginning with "-", so git never reads
// it as an option. Fails with the error of starting git, or "Git CLI failed"
// when git does not exit with status 0 or prints nothing.
std::string try_git_cli_hash(const std::filesystem::path& path);

// The blob id computed from the file, streamed in 8 KiB reads.
std::string compute_git_blob_sha1(const std::filesystem::path& path);

}  // namespace vv::utils::git_utils
