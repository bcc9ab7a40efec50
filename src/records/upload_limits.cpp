/*
 * Checks what a caller hands over for an upload before it is sent: the file on disk, the split
 * name, the archive layout and the dataset schema. Every refusal is a value_error whose text names
 * the argument or path concerned. The functions keep no state, but the schema check compares the
 * layout exactly, so it has to be given the result of normalize_archive_layout.
 */
#include "records/upload_limits.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "errors.hpp"

namespace vv::records::upload_limits {

uint64_t validate_upload_file(const std::filesystem::path& path, uint64_t max_bytes, std::string_view label) {
    const std::string shown = utils::text::utf8_lossy(path.native());
    const std::string kind(label);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw value_error(kind + " file not found or unreadable (" + shown + "): " + utils::text::os_error(errno));
    // Tested before the size, since a directory can report a non-zero st_size and would otherwise
    // pass as a file.
    if (!S_ISREG(st.st_mode)) throw value_error(kind + " path is not a file: " + shown);
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0) throw value_error(kind + " file is empty: " + shown);
    // The limit itself is allowed: with kBulkCsvMaxBytes a file of 2147483648 bytes passes and one
    // of 2147483649 is refused.
    if (size > max_bytes)
        throw value_error(shown + " exceeds maximum upload size (" + format_bytes(size) + " > " +
                          format_bytes(max_bytes) + "). Max for " + kind + " is " + format_bytes(max_bytes) + ".");
    return size;
}

std::string normalize_bulk_split(std::string_view text) {
    std::string split = utils::text::trim(text);
    if (split.empty()) throw value_error("bulk_split must be a non-empty string (train, validation, or test)");
    return split;
}

std::string normalize_archive_layout(std::string_view text) {
    std::string layout = utils::text::ascii_lower(utils::text::trim(text));
    if (layout != "input_output" && layout != "classes")
        throw value_error("archive_layout must be 'input_output' or 'classes'");
    return layout;
}

void validate_archive_dataset_schema(std::string_view layout, const std::optional<utils::json::Json>& schema) {
    if (!schema)
        throw value_error("dataset_schema is required for archive_layout='" + std::string(layout) +
                          "' (input_output needs inputDataPath; classes needs a non-empty classes list)");
    if (!schema->is_object()) throw value_error("dataset_schema must be a JSON object");
    if (layout == "classes") {
        auto it = schema->find("classes");
        // An empty array gets its own message; a missing key or a value of another type falls
        // through to the throw below.
        if (it != schema->end() && it->is_array()) {
            if (it->empty())
                throw value_error("archive_layout='classes' requires a non-empty dataset_schema.classes list");
            return;
        }
        throw value_error("archive_layout='classes' requires dataset_schema.classes (non-empty list)");
    }
    if (layout == "input_output") {
        // A present inputDataPath is the one tested, even when it is unusable.
        auto it = schema->find("inputDataPath");
        if (it == schema->end()) it = schema->find("input_data_path");
        // Null, a number and a string of blanks are refused like a missing key; is_string comes
        // first because get_ref asks for a string value.
        if (it == schema->end() || !it->is_string() || utils::text::is_blank(it->get_ref<const std::string&>()))
            throw value_error(
                "archive_layout='input_output' requires dataset_schema.inputDataPath (optional outputDataPath)");
    }
}

}  // namespace vv::records::upload_limits
