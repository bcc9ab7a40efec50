// Safe extraction of zip archives into a directory.
// Failures throw Error (errors.hpp) with the error text; callers wrap it.
#pragma once

#include <filesystem>

#include "archive/zip_reader.hpp"
#include "errors.hpp"

namespace vv::archive {

// Unpacks the zip archive at archive_path into dest_dir (created with its
// missing parents), one entry at a time in central-directory order. Throws
// ValueError with the error text ("Failed to open zip file: {}", "Failed to
// read zip archive: {}", "Zip entry '{}' is absolute", ...). Entry names are untrusted: nothing is written outside
// dest_dir, no symbolic link is created or followed below dest_dir, and a name holding a NUL byte fails. The first
// failure ends the extraction; what was written before it stays.
void extract_zip_file(const std::filesystem::path& archive_path, const std::filesystem::path& dest_dir);

// The body of the extraction over an archive whose central directory is
// read already.
void extract_zip_archive(archive::ZipArchive& archive, const std::filesystem::path& dest_dir);

}  // namespace vv::archive
