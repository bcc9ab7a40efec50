#include "benchmarks/sample_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "errors.hpp"
#include "utils/dir.hpp"
#include "utils/fd.hpp"
#include "utils/paths.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace vv::benchmarks {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& text) { throw value_error(text); }
[[noreturn]] void fail_os(int code) { fail(utils::text::os_error(code)); }

struct Language {
    const char* extension;
    const char* name;
};

constexpr Language kLanguages[] = {
    {"c", "C"},           {"h", "Header"},    {"r", "R"},        {"py", "Python"}, {"js", "JavaScript"},
    {"ts", "TypeScript"}, {"rs", "Rust"},     {"cs", "C#"},      {"rb", "Ruby"},   {"go", "Go"},
    {"kt", "Kotlin"},     {"cpp", "C++"},     {"hpp", "Header"}, {"php", "PHP"},   {"java", "Java"},
    {"swift", "Swift"},   {"scala", "Scala"},
};

bool skipped_directory(const std::string& name) {
    return !utils::text::is_valid_utf8(name) || name.front() == '.' || name == "dist" || name == "build" ||
           name == "target" || name == "__pycache__" || name == "node_modules";
}

// Lower-cases an extension far enough to compare it with the kept ones: the
// only non-ASCII character whose lower case is ASCII is the Kelvin sign.
std::string lower_for_match(const std::string& ext) {
    std::string out;
    for (size_t i = 0; i < ext.size(); ++i) {
        if (ext.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out += 'k';
            i += 2;
        } else {
            out += ext[i];
        }
    }
    return utils::text::ascii_lower(out);
}

// One directory on the way down: its listing, read whole when it is entered
// (so only one directory is open at a time), and where the walk stands in it.
struct Frame {
    fs::path dir;
    struct stat st;  // of the directory entered
    std::vector<std::string> names;
    int read_error = 0;  // a failed read after the names, reported when they are done
    size_t next = 0;
};

Frame enter(const fs::path& dir) {
    utils::files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) fail_os(errno);
    Frame f{dir, {}, {}, 0, 0};
    if (::fstat(fd.get(), &f.st) != 0) fail_os(errno);
    std::vector<utils::files::DirEntry> entries;
    f.read_error = utils::files::list_dir_at(fd.get(), entries);
    f.names.reserve(entries.size());
    for (utils::files::DirEntry& e : entries) f.names.push_back(std::move(e.name));
    return f;
}

}  // namespace

const char* language_of_extension(const std::string& extension) {
    for (const auto& l : kLanguages)
        if (extension == l.extension) return l.name;
    return nullptr;
}

void scan_directory_recursive(const fs::path& directory, std::vector<ProgrammingFile>& out) {
    // An explicit stack of the directories on the current way down, so depth
    // costs no C++ recursion and a link back up to one of them is noticed.
    std::vector<Frame> stack;
    stack.push_back(enter(directory));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.names.size()) {
            if (top.read_error) fail_os(top.read_error);
            stack.pop_back();
            continue;
        }
        const std::string name = top.names[top.next++];
        fs::path path = top.dir / name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;  // broken link or unreadable: not classified
        if (S_ISDIR(st.st_mode)) {
            if (skipped_directory(name)) continue;
            bool on_way_down = false;
            for (const Frame& f : stack)
                if (utils::files::same_file(f.st, st)) on_way_down = true;
            if (on_way_down) continue;
            stack.push_back(enter(path));
        } else if (S_ISREG(st.st_mode)) {
            // No extension (empty) matches no language.
            const std::string ext = utils::files::extension_of(name);
            if (!utils::text::is_valid_utf8(ext)) continue;
            const char* language = language_of_extension(lower_for_match(ext));
            if (!language) continue;
            out.push_back({utils::text::is_valid_utf8(name) ? name : "unknown", std::move(path), language});
        }
    }
}

std::vector<ProgrammingFile> randomly_select_files(const fs::path& base_dir, const std::optional<fs::path>& directory,
                                                   size_t count) {
    const fs::path& dir = directory ? *directory : base_dir;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) fail("Directory does not exist: " + utils::text::utf8_lossy(dir.native()));
    if (!S_ISDIR(st.st_mode)) fail("Path is not a directory: " + utils::text::utf8_lossy(dir.native()));

    std::vector<ProgrammingFile> found;
    scan_directory_recursive(dir, found);
    size_t amount = count < found.size() ? count : found.size();
    // A partial Fisher-Yates shuffle: the first `amount` places end up as a
    // uniformly drawn set in uniformly random order. The words come straight
    // from the operating system, so no seed can repeat a selection.
    const auto os_word = [] { return utils::random::os_random<uint32_t>(); };
    for (size_t i = 0; i < amount; ++i)
        std::swap(found[i], found[i + utils::random::uniform_index(found.size() - i - 1, os_word)]);
    found.resize(amount);
    return found;
}

}  // namespace vv::benchmarks
