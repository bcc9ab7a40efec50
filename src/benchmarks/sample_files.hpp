// The source files of a user's project and a random sample of them.
//
// Failures throw ValueError (errors.hpp) whose text is a message of its own
// or the operating system's error text ("Permission denied (os error 13)").
// Callers wrap it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vv::benchmarks {

// One source file found by the scan.
struct ProgrammingFile {
    std::string name;            // final name; "unknown" when it is not UTF-8
    std::filesystem::path path;  // the scanned directory as given, joined with the names below it
    std::string language;        // "Python", "C++", "Header", ...
};

// Draws up to `count` distinct source files, uniformly at random and in
// random order, from the scan of `directory` (else `base_dir`). The draw
// uses the operating system's random source and cannot be seeded.
std::vector<ProgrammingFile> randomly_select_files(const std::filesystem::path& base_dir,
                                                   const std::optional<std::filesystem::path>& directory, size_t count);

// Appends the source files below `directory`, depth first in listing
// order, skipping directories named "dist", "build", "target",
// "__pycache__", "node_modules" or beginning with ".". Symbolic links are
// followed, but never into a directory already on the way down from
// `directory` (a link cycle). Records found before a failure stay.
void scan_directory_recursive(const std::filesystem::path& directory, std::vector<ProgrammingFile>& out);

// The language of a file extension (compared lower-cased), or null when
// files with that extension are not kept.
const char* language_of_extension(const std::string& extension);

}  // namespace vv::benchmarks
