// File-system steps of the package cache: safe zip extraction.
// The operations report plain error texts; their callers wrap them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/zip_reader.hpp"

namespace vv::zip_utils {

// ---- Zip extraction

// Unpacks the zip archive at archive_path into dest_dir (created with its
// missing parents), one entry at a time in central-directory order. Returns
// nothing on success, else the error text ("Failed to open zip
// file: {}", "Failed to read zip archive: {}", "Zip entry '{}' is absolute",
// ...). Entry names are untrusted: nothing is written outside dest_dir, no
// symbolic link is created or followed below dest_dir, and a name holding a
// NUL byte fails. The first failure ends the extraction; what was written
// before it stays.
std::optional<std::string> extract_zip_file(const std::filesystem::path& archive_path,
                                            const std::filesystem::path& dest_dir);

// The body of the extraction over an archive whose central directory is
// read already.
std::optional<std::string> extract_zip_archive(zip::ZipArchive& archive, const std::filesystem::path& dest_dir);

}  // namespace vv::zip_utils
