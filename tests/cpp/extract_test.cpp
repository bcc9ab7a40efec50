// Zip extraction over our own zip reader: fixture archives made
// by Python's zipfile (tests/cpp/fixtures/make_zip.py) and by hand (bytes
// built below, with zlib, libbz2 and libzstd for the entry data).
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/zip_crc.hpp"
#include "archive/zip_reader.hpp"
#include "archive/extract.hpp"
#include "failure_text.hpp"
#include "stored_zip.hpp"
#include "utils/text.hpp"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ helpers

// The extraction's error text; nothing when it succeeds.
std::optional<std::string> extraction_failure(const fs::path& archive, const fs::path& dest) {
    return failure_text([&] { vv::archive::extract_zip_file(archive, dest); });
}

// Owns one directory for the length of a test. The destructor deletes whatever path_ names, so an
// instance must not be copied: the first copy to go would delete the tree under the other.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six trailing X characters in place, so the template has to be a
        // writable string of its own and must end in them.
        std::string tmpl = (fs::temp_directory_path() / "velta_zip_test_XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor. remove_all deletes a symbolic link itself and not its target, so links that
        // tests plant in the tree lead it nowhere else.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
    // Truncation matters where a test writes over an older, longer file: without it the old tail
    // would stay behind the new bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state that the write does not clear, so this one
    // check covers opening as well as writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A missing file yields no characters and the result is "", the same as for an empty file.
    // Tests that must tell the two apart ask tree or lexists.
    ss << in.rdbuf();
    return ss.str();
}

// symlink_status looks at the link and not at its target, so a dangling link counts as present.
// fs::exists would report it as absent and hide a name that is on disk.
bool lexists(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

// Relative path -> content ("<dir>" for a directory, "<link>" for a link) of a whole tree.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into directories reached through links, so a tree that holds a
    // link to its own parent still ends. A root that does not exist throws, so callers must know
    // that the destination was made.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // The link test has to come first: is_directory follows links and would report a link to a
        // directory as "<dir>".
        if (it->is_symlink()) out[rel] = "<link>";
        else if (it->is_directory()) out[rel] = "<dir>";
        else out[rel] = read_bytes(it->path());
    }
    return out;
}

// Equal trees, or a short account of what differs (contents can be megabytes).
testing::AssertionResult same_tree(const std::map<std::string, std::string>& got,
                                   const std::map<std::string, std::string>& want) {
    std::string diff;
    // A value of up to 40 bytes is printed with its escapes, a longer one only by its size. Two
    // different texts of 300,000 bytes therefore both read "300000 bytes" in the message.
    auto describe = [](const std::string& v) {
        return v.size() <= 40 ? testing::PrintToString(v) : std::to_string(v.size()) + " bytes";
    };
    // This pass reports names that are missing or have other content; the pass over got below adds
    // names nobody expected. A name lands in the account once at most, and an empty account means
    // equal trees.
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end()) diff += "\n  missing " + testing::PrintToString(k);
        else if (it->second != v)
            diff += "\n  " + testing::PrintToString(k) + ": got " + describe(it->second) + ", want " + describe(v);
    }
    for (const auto& [k, v] : got)
        if (!want.count(k)) diff += "\n  unexpected " + testing::PrintToString(k) + " (" + describe(v) + ")";
    if (diff.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "trees differ:" << diff;
}

// Equal bytes, without printing megabytes when they are not.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    // The scan stops at the end of the shorter string, so when one is a prefix of the other the
    // position is the shorter length: "abc" against "abcd" gives 3.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

// The plain CRC-32 of zlib, started at 0, which is the value a zip header carries for the
// uncompressed content. crc32_z takes a size_t length, so long strings need no splitting.
uint32_t crc_of(const std::string& s) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::string bzip2_compress(const std::string& s) {
    // bzip2 asks for an output buffer one percent larger than the input plus 600 bytes. This
    // leaves 700, which also covers the empty input, whose stream is not empty.
    std::string out(s.size() + s.size() / 100 + 700, '\0');
    unsigned len = static_cast<unsigned>(out.size());
    // len goes in as the capacity and comes back as the compressed length, which the resize below
    // relies on. The const_cast is there because the C interface takes a plain char pointer for
    // its input, which it only reads. 9 is the block size in units of 100 kB.
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(s.data()), static_cast<unsigned>(s.size()), 9,
                                      0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 failed");
    out.resize(len);
    return out;
}

std::string zstd_compress(const std::string& s, int level = 3) {
    // ZSTD_compressBound is the worst case for a single pass, so the call cannot fail for lack of
    // room.
    std::string out(ZSTD_compressBound(s.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), level);
    // The returned size_t is either a length or an error code, so it has to be tested before it is
    // used as a length for resize.
    if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
    out.resize(n);
    return out;
}

// One entry of a hand-made archive.
struct Entry {
    // Written unchanged into both the local and the central header. How the reader decodes it
    // depends on bit 11 of flags.
    std::string name;  // raw bytes
    std::string data;  // as stored in the archive
    uint16_t method = 0;
    uint16_t flags = 0;
    // make_entry computes it over the uncompressed content. Tests change it afterwards to get a
    // checksum failure while data and sizes stay right.
    uint32_t crc = 0;
    // The size the headers declare, kept apart from data.size() on purpose: local_record appends
    // all of data whatever is declared here, so a test can make the two disagree.
    uint64_t csize = 0;
    uint64_t usize = 0;
    // The upper 16 bits hold a Unix file mode when the high byte of made_by is 3. Only the central
    // directory has this field.
    uint32_t external = 0;
    // High byte: the host system, 0 for MS-DOS. Low byte: the version, 20 for 2.0. The value (3 <<
    // 8) | 30 used in the tests means Unix, version 3.0.
    uint16_t made_by = 20;
    bool zip64 = false;  // sizes and offset through the Zip64 extra field
    // In little-endian order these are the bytes "PK", 3, 4. Another value spoils the local header
    // alone, and the central directory stays valid.
    uint32_t local_sig = 0x04034b50;
    // Goes behind the Zip64 field, if there is one, and counts in the local extra length. As the
    // central record does not mention it, only the local header tells where the data really
    // begins.
    std::string local_extra;  // more extra field in the local header only
};

// Takes the checksum and the uncompressed size from content, and the compressed size from data.
// Nothing checks that data unpacks to content: passing a pair that does not match is how the
// corrupt cases are made.
Entry make_entry(std::string name, const std::string& content, uint16_t method, std::string data) {
    Entry e;
    e.name = std::move(name);
    e.method = method;
    e.crc = crc_of(content);
    e.usize = content.size();
    // Has to be read before data is moved from on the next line.
    e.csize = data.size();
    e.data = std::move(data);
    return e;
}
// Method 0 stores the bytes as they are, so content and data are the same string and both sizes
// are equal.
Entry stored(std::string name, const std::string& c) { return make_entry(std::move(name), c, 0, c); }
// The numbers are the zip method codes: 8 is deflate here, 12 bzip2 and 93 zstd in the two
// functions below. These helpers share one signature, so a test table can hold a pointer to one of
// them.
Entry deflated(std::string name, const std::string& c) { return make_entry(std::move(name), c, 8, deflate_raw(c)); }
Entry bzip2(std::string name, const std::string& c) { return make_entry(std::move(name), c, 12, bzip2_compress(c)); }
Entry zstd(std::string name, const std::string& c) { return make_entry(std::move(name), c, 93, zstd_compress(c)); }
// Adds no slash: the caller has to end the name in "/" for it to be a directory entry. The data is
// empty.
Entry dir(std::string name) { return stored(std::move(name), ""); }

// The test tables fill this by position, as in {true, std::string(333, 'J'), "comment"}, so a new
// or moved member changes what those lines mean.
struct Layout {
    bool zip64_end = false;  // Zip64 end record and locator, markers in the end record
    // Since the recorded offsets leave these bytes out, a reader must work out the shift from
    // where it finds the end record.
    std::string prefix;      // bytes before the archive (offsets do not count them)
    std::string comment;
};

// Zip fields are little-endian, so the low byte goes first: 0x0021 becomes the bytes 21 00.
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
// Low half first, which turns the signature 0x04034b50 into 50 4b 03 04.
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v & 0xFFFFFFFF));
    put32(s, static_cast<uint32_t>(v >> 32));
}

// The local record of an entry: header, name, extra field and data.
std::string local_record(const Entry& e) {
    std::string out, extra;
    // The Zip64 field has id 1 and 16 bytes of payload, the uncompressed size before the
    // compressed one. With its 4 bytes of id and length it adds 20 bytes to the record, which
    // tests that compute positions inside a record have to count.
    if (e.zip64) {
        put16(extra, 1);
        put16(extra, 16);
        put64(extra, e.usize);
        put64(extra, e.csize);
    }
    extra += e.local_extra;
    put32(out, e.local_sig);
    // Version needed to extract: 4.5 is the first with Zip64, 2.0 is enough otherwise.
    put16(out, e.zip64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    // The MS-DOS date packs day, month and years since 1980. 0x21 is day 1, month 1, year 0, so 1
    // January 1980; a date of 0 would have no valid day or month.
    put16(out, 0x21);
    put32(out, e.crc);
    // All ones means that the real value is in the Zip64 extra field. The markers are set whenever
    // zip64 is on, however small the entry, so a few bytes are enough to test that path.
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.csize));
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.usize));
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, static_cast<uint16_t>(extra.size()));
    // The fixed part written above is 30 bytes long, so the name begins at offset 30 and the data
    // at 30 + name + extra. The tests that aim an offset into a record use the same sum.
    return out + e.name + extra + e.data;
}

// The central directory of records pointing at the given local offsets,
// starting at cd_offset, followed by the end record(s).
std::string central_directory(const std::vector<Entry>& entries, const std::vector<uint64_t>& offsets,
                              uint64_t cd_offset, const Layout& layout = {}) {
    std::string body;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        std::string extra;
        if (e.zip64) {
            put16(extra, 1);
            // Three values of 8 bytes here, against two in the local record: the central field
            // also carries the offset of the local header. The order of the three is fixed by the
            // format.
            put16(extra, 24);
            put64(extra, e.usize);
            put64(extra, e.csize);
            put64(extra, offsets[i]);
        }
        put32(body, 0x02014b50);
        put16(body, e.made_by);
        put16(body, e.zip64 ? 45 : 20);
        put16(body, e.flags);
        put16(body, e.method);
        put16(body, 0);
        put16(body, 0x21);
        put32(body, e.crc);
        put32(body, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.csize));
        put32(body, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.usize));
        put16(body, static_cast<uint16_t>(e.name.size()));
        put16(body, static_cast<uint16_t>(extra.size()));
        // Three fields left at zero: the comment length, the number of the disk the entry starts
        // on and the internal attributes.
        put16(body, 0);
        put16(body, 0);
        put16(body, 0);
        put32(body, e.external);
        // The offset counts from the first local record, without Layout::prefix. It is passed in
        // and not computed, so a test can point two records at one place or into another entry's
        // data.
        put32(body, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offsets[i]));
        body += e.name + extra;
    }
    // Taken before the end records are appended to the same string, as it must cover the central
    // records only.
    uint64_t cd_size = body.size();
    if (layout.zip64_end) {
        // Where the Zip64 end record starts, directly behind the central directory. The locator
        // below repeats this position, and like the other offsets it does not count the prefix.
        uint64_t end64 = cd_offset + body.size();
        put32(body, 0x06064b50);
        // The length of this record without its signature and this field itself: 56 bytes in all,
        // less 4 and 8.
        put64(body, 44);
        put16(body, 45);
        put16(body, 45);
        put32(body, 0);
        put32(body, 0);
        put64(body, entries.size());
        put64(body, entries.size());
        put64(body, cd_size);
        put64(body, cd_offset);
        // The locator is 20 bytes long and stands directly before the ordinary end record. It
        // names the disk, the position of the Zip64 end record and the number of disks.
        put32(body, 0x07064b50);
        put32(body, 0);
        put64(body, end64);
        put32(body, 1);
    }
    // The ordinary end record: 22 bytes when the comment is empty. Tests that damage one of its
    // fields count back from the end of the archive, so they need an archive without a comment.
    put32(body, 0x06054b50);
    put16(body, 0);
    put16(body, 0);
    // The number of entries is written twice, for this disk and for the whole archive. With
    // zip64_end both hold the marker, and so do the size and the offset below, even where the
    // values would fit.
    put16(body, layout.zip64_end ? 0xFFFF : static_cast<uint16_t>(entries.size()));
    put16(body, layout.zip64_end ? 0xFFFF : static_cast<uint16_t>(entries.size()));
    put32(body, layout.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(cd_size));
    put32(body, layout.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(cd_offset));
    put16(body, static_cast<uint16_t>(layout.comment.size()));
    body += layout.comment;
    return body;
}

std::string build_zip(const std::vector<Entry>& entries, const Layout& layout = {}) {
    std::string body;
    std::vector<uint64_t> offsets;
    for (const Entry& e : entries) {
        // The offset is the length so far, so it has to be noted before the record is appended.
        // For stored("a.txt", "a") the record takes 30 + 5 + 1 bytes and the next entry gets
        // offset 36.
        offsets.push_back(body.size());
        body += local_record(e);
    }
    // The prefix goes in front only after the offsets and the start of the central directory are
    // settled, which is what keeps it out of them.
    return layout.prefix + body + central_directory(entries, offsets, body.size(), layout);
}

// A scratch area: the archive, the destination "out" and a directory
// "outside" beside it that no extraction may touch.
struct Scratch {
    // Has to stay the first member: the three paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir tmp;
    fs::path archive = tmp / "archive.zip";
    // Only named here and not created, so in a plain run the extraction has to make it. Tests that
    // need something in it beforehand create it themselves.
    fs::path out = tmp / "out";
    fs::path outside = tmp / "outside";

    Scratch() { fs::create_directories(outside); }

    // Rewrites the archive and extracts it over whatever is already in out, which lets a test
    // prepare the destination first. The archive lies beside out, so the tree of the destination
    // holds extracted things only.
    std::optional<std::string> extract(const std::string& bytes) {
        write_bytes(archive, bytes);
        return extraction_failure(archive, out);
    }
    std::optional<std::string> extract(const std::vector<Entry>& entries, const Layout& layout = {}) {
        return extract(build_zip(entries, layout));
    }
};

// Has the script write the archive and, at reference, the tree it should unpack to. Returns "" on
// success and the whole command otherwise, so that comparing with "" puts the command into the
// failure message. The paths are quoted for the shell; kind is not and must be a single plain
// word.
std::string run_python_fixture(const std::string& kind, const fs::path& archive, const fs::path& reference) {
    std::string cmd = std::string("\"") + VELTA_PYTHON + "\" \"" + VELTA_SOURCE_DIR +
                      "/tests/cpp/fixtures/make_zip.py\" " + kind + " \"" + archive.string() + "\" \"" +
                      reference.string() + "\"";
    int rc = std::system(cmd.c_str());
    return rc == 0 ? "" : "fixture script failed: " + cmd;
}

// Text that compresses but is not trivial, fixed by size and seed alone. Tests rely on that when
// they call it twice with the same arguments, once for the entry and once for the expected
// content.
std::string text_of(size_t size, unsigned seed) {
    std::string s;
    s.reserve(size);
    unsigned x = seed * 2654435761u + 1;
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        // The upper bits pick the word, since the low bits of such a generator repeat after very
        // few steps. Unsigned overflow in the line above wraps, which is well defined.
        s += words[(x >> 16) % 6];
    }
    // The last word usually runs over, so the text is cut to the exact size; 0 gives an empty
    // string.
    s.resize(size);
    return s;
}

// ------------------------------------------------------------------ archives of Python's zipfile

TEST(ZipExtract, PythonFixturesExtractToTheirReferenceTrees) {
    for (std::string kind : {"methods", "zip64", "big"}) {
        SCOPED_TRACE(kind);
        TempDir tmp;
        fs::path archive = tmp / (kind + ".zip");
        fs::path reference = tmp / "reference";
        // Without the fixture the comparison below would mean nothing, so a failure here ends the
        // test and the remaining kinds do not run.
        ASSERT_EQ(run_python_fixture(kind, archive, reference), "");
        EXPECT_EQ(extraction_failure(archive, tmp / "out"), std::nullopt);
        // Compares in both directions: files that are missing, differ or should not exist are all
        // reported.
        EXPECT_TRUE(same_tree(tree(tmp / "out"), tree(reference)));
    }
}

// ------------------------------------------------------------------ hand-made archives that extract

struct TreeCase {
    const char* label;
    std::vector<Entry> entries;
    Layout layout;
    std::map<std::string, std::string> expected;  // the whole tree under the destination
};

std::vector<TreeCase> tree_cases() {
    const std::string big = text_of(700'000, 9);
    // In CP437 the byte 82 is é, 9c is £ and e1 is ß. The UTF-8 bytes in the expected tree below
    // are those of these three letters.
    Entry cp437 = stored(std::string("caf\x82 \x9c\xe1.txt"), "cp437");
    Entry utf8 = stored("caf\xc3\xa9.txt", "utf8");
    // Bit 11 of the flags declares the name to be UTF-8. The same visible name as a CP437 entry is
    // then stored with other bytes.
    utf8.flags = 1 << 11;
    // Two invalid bytes: ff never occurs in UTF-8, and c3 needs a continuation byte where a dot
    // follows. Each becomes one replacement character, ef bf bd, and the dot survives.
    Entry lossy = stored("bad\xff\xc3.txt", "lossy");
    lossy.flags = 1 << 11;
    // Read as CP437, c3 is U+251C and a9 is U+2310, hence the six bytes e2 94 9c e2 8c 90 in the
    // expected name.
    Entry not_flagged = stored("caf\xc3\xa9.txt", "bytes as cp437");  // no flag: CP437 even if it looks like UTF-8
    Entry symlink = stored("link", "/etc/passwd");
    // Marks the entry as made on Unix, which gives the upper half of external its meaning as a
    // file mode. 0120777 is the mode of a symbolic link, whose target is the entry's data.
    symlink.made_by = (3 << 8) | 30;
    symlink.external = 0120777u << 16;
    Entry exec = stored("run.sh", "#!/bin/sh\n");
    exec.made_by = (3 << 8) | 30;
    // A regular file with mode 755. The tree comparison sees its content only; the mode on disk
    // has a test of its own further down.
    exec.external = 0100755u << 16;
    Entry two_frames = make_entry("frames.txt", "first|second", 93, zstd_compress("first|") + zstd_compress("second"));
    // A zstd skippable frame: its magic number, the length 3 in four bytes, then the 3 bytes
    // "xyz". The length 11 is passed because the zero bytes would otherwise end the string early.
    std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
    Entry with_skippable = make_entry("skip.txt", "payload", 93, skippable + zstd_compress("payload"));
    // The four extra bytes are part of data and so counted in the declared compressed size. The
    // decoder is handed them and has to stop at the end of the stream by itself.
    Entry trailing = make_entry("trailing.txt", "deflate", 8, deflate_raw("deflate") + "JUNK");
    Entry z64 = deflated("z64/big.txt", big);
    z64.zip64 = true;

    // The expected trees name the parent directories too, since same_tree rejects a name it was
    // not told of. The empty archive still has to create its destination: tree throws when the
    // root is missing.
    return {
        {"empty archive", {}, {}, {}},
        {"methods stored, deflate, bzip2, zstd",
         {stored("s.txt", "plain"), deflated("d.txt", big), bzip2("b.txt", big), zstd("z.txt", big)},
         {},
         {{"s.txt", "plain"}, {"d.txt", big}, {"b.txt", big}, {"z.txt", big}}},
        {"empty entries of every method",
         {stored("e0", ""), deflated("e8", ""), bzip2("e12", ""), zstd("e93", "")},
         {},
         {{"e0", ""}, {"e8", ""}, {"e12", ""}, {"e93", ""}}},
        {"zstd: two frames, a skippable frame",
         {two_frames, with_skippable},
         {},
         {{"frames.txt", "first|second"}, {"skip.txt", "payload"}}},
        {"bytes after the end of a deflate stream are ignored", {trailing}, {}, {{"trailing.txt", "deflate"}}},
        {"parents made for a/b/c.txt",
         {stored("a/b/c.txt", "c")},
         {},
         {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c.txt", "c"}}},
        {"dot components dropped",
         {stored("./a.txt", "a"), stored("a/./b.txt", "b"), stored("x//y.txt", "y")},
         {},
         {{"a.txt", "a"}, {"a", "<dir>"}, {"a/b.txt", "b"}, {"x", "<dir>"}, {"x/y.txt", "y"}}},
        {"a backslash is an ordinary character", {stored("a\\b.txt", "bs")}, {}, {{"a\\b.txt", "bs"}}},
        {"directory entries, twice, and ./",
         {dir("d/"), dir("d/"), dir("./"), dir("d/e/")},
         {},
         {{"d", "<dir>"}, {"d/e", "<dir>"}}},
        {"same name twice: the later one last",
         {stored("f.txt", "first"), deflated("f.txt", "second")},
         {},
         {{"f.txt", "second"}}},
        {"CP437 names",
         {cp437, not_flagged},
         {},
         {{"caf\xc3\xa9 \xc2\xa3\xc3\x9f.txt", "cp437"}, {"caf\xe2\x94\x9c\xe2\x8c\x90.txt", "bytes as cp437"}}},
        {"UTF-8 names (flag bit 11), invalid bytes replaced",
         {utf8, lossy},
         {},
         {{"caf\xc3\xa9.txt", "utf8"}, {"bad\xef\xbf\xbd\xef\xbf\xbd.txt", "lossy"}}},
        {"a stored symbolic link becomes a regular file",
         {symlink, exec},
         {},
         {{"link", "/etc/passwd"}, {"run.sh", "#!/bin/sh\n"}}},
        {"Zip64 extra fields and end record",
         {z64, stored("small", "s")},
         {true, "", ""},
         {{"z64", "<dir>"}, {"z64/big.txt", big}, {"small", "s"}}},
        {"data prepended to the archive",
         {stored("p.txt", "p"), deflated("q.txt", big)},
         {false, std::string(1000, 'J'), ""},
         {{"p.txt", "p"}, {"q.txt", big}}},
        {"data prepended to a Zip64 archive",
         {stored("p.txt", "p")},
         {true, std::string(333, 'J'), "comment"},
         {{"p.txt", "p"}}},
    };
}

TEST(ZipExtract, HandMadeArchivesExtract) {
    for (const TreeCase& c : tree_cases()) {
        SCOPED_TRACE(c.label);
        Scratch s;
        // Each case gets a Scratch of its own, so files of an earlier case cannot satisfy a later
        // one.
        EXPECT_EQ(s.extract(c.entries, c.layout), std::nullopt);
        EXPECT_TRUE(same_tree(tree(s.out), c.expected));
        EXPECT_TRUE(fs::is_empty(s.outside));
    }
}

TEST(ZipExtract, CP437TableMatchesPython) {
    std::string raw;
    // The 128 bytes from 80 to ff in ascending order, the same range that the Python command
    // decodes below, so the two results can be compared as whole strings.
    for (int b = 0x80; b <= 0xFF; ++b) raw.push_back(static_cast<char>(b));
    Scratch s;
    fs::path expected_file = s.tmp / "expected.txt";
    std::string cmd =
        std::string("\"") + VELTA_PYTHON +
        "\" -c \"import sys; open(sys.argv[1],'wb').write(bytes(range(128,256)).decode('cp437').encode())\" \"" +
        expected_file.string() + "\"";
    // The script writes the UTF-8 form to a file opened in binary mode, which keeps the shell and
    // the terminal encoding out of the comparison.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(vv::archive::cp437_to_utf8(raw), read_bytes(expected_file));
    // The lower half maps to itself, the NUL byte included. The explicit length on both sides is
    // what keeps the NUL and the "b" behind it.
    EXPECT_EQ(vv::archive::cp437_to_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(ZipExtract, Utf8LossyMatchesMaximalSubparts) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xef\xbf\xbd";
    // One replacement stands for the longest start of a valid sequence, or for a single byte if
    // there is none. f0 9f 98 is a sound start that breaks off, so one. e0 80 (overlong) fails at
    // its second byte, so two; ed a0 80 (a surrogate) gives three and f4 90 80 80 (above U+10FFFF)
    // four. The first literal is split because "\xffb" would read as one escape.
    std::vector<Case> cases = {
        {"a\xff"
         "b",
         "a" + r + "b"},
        {"\xe0\x80", r + r},
        {"\xed\xa0\x80x", r + r + r + "x"},
        {"\xf0\x9f\x98", r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\xc0\xaf", r + r},
        {"\xe2\x82\xac\xe2\x82", "\xe2\x82\xac" + r},
        {"ok\xc3\xa9", "ok\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(vv::utils::text::utf8_lossy(c.in), c.out);
}

TEST(ZipExtract, ZstdLegacyFrame) {
    // A zstd v0.7 frame by hand: single segment, content size 5, one raw block, end block.
    const std::string frame("\x27\xb5\x2f\xfd\x20\x05\x40\x00\x05hello\xc0\x00\x00", 17);
    char probe[16];
    // Asks the linked library directly whether it can read this frame. That answer, and not a
    // version number, decides which of the two outcomes is expected of the extraction.
    size_t n = ZSTD_decompress(probe, sizeof probe, frame.data(), frame.size());
    Scratch s;
    auto err = s.extract({make_entry("legacy.txt", "hello", 93, frame)});
    if (ZSTD_isError(n)) {
        // This libzstd was built without legacy support: the frame is refused.
        EXPECT_EQ(err, "Failed to write file: Unknown frame descriptor");
        // The skip also returns from the test, so the expectations below run only when the library
        // reads the old format.
        GTEST_SKIP() << "libzstd without legacy frame support";
    }
    EXPECT_EQ(err, std::nullopt);
    EXPECT_EQ(read_bytes(s.out / "legacy.txt"), "hello");
}

TEST(ZipCrc, MatchesZlibAtEveryLengthAndAlignment) {
    std::string data = text_of(70'000, 12);
    // Puts values over the whole byte range into the ASCII text, so that bytes with the high bit
    // set are covered as well.
    for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i * 131);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // The offsets shift the start of the data against a 16-byte boundary. The lengths sit on and
    // next to 16, 64, 80 and 128, where block-wise code changes its path. The furthest read ends
    // at 17 + 69,000 = 69,017, inside the 70,000 bytes.
    for (size_t off : {0, 1, 3, 8, 15, 16, 17}) {
        for (size_t len : {0, 1, 15, 16, 63, 64, 65, 79, 80, 127, 128, 129, 255, 4096, 4099, 65536, 69000}) {
            for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(len));
                // The start value is passed to both alike, so crc32_update must follow zlib's
                // convention: it takes and returns the finished CRC, which can be fed straight
                // into the next call.
                EXPECT_EQ(vv::archive::crc32_update(seed, bytes + off, len),
                          static_cast<uint32_t>(crc32_z(seed, bytes + off, len)));
            }
        }
    }
    // Piecewise equals whole.
    uint32_t piecewise = 0;
    // 70,000 bytes make exactly 70 pieces of 1000. The min keeps the last piece inside the buffer
    // should the size ever stop being a multiple.
    for (size_t at = 0; at < data.size(); at += 1000)
        piecewise = vv::archive::crc32_update(piecewise, bytes + at, std::min<size_t>(1000, data.size() - at));
    EXPECT_EQ(piecewise, crc_of(data));
}

// ------------------------------------------------------------------ relative and linked destinations

TEST(ZipExtract, DestinationRelativeOrThroughALink) {
    Scratch s;
    write_bytes(s.archive, build_zip({stored("a/x.txt", "x")}));
    fs::create_directories(s.tmp / "real");
    // Here the link is part of the destination path that the caller chose, and it is followed.
    // Links met below the destination are treated differently; see ExistingThingsInTheDestination.
    fs::create_symlink(s.tmp / "real", s.tmp / "via_link");
    EXPECT_EQ(extraction_failure(s.archive, s.tmp / "via_link" / "sub"), std::nullopt);
    EXPECT_EQ(read_bytes(s.tmp / "real" / "sub" / "a" / "x.txt"), "x");

    fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is switched only around the one
    // call and put back before the result is looked at.
    fs::current_path(s.tmp.path());
    auto err = extraction_failure("archive.zip", "rel/dest");
    fs::current_path(cwd);
    EXPECT_EQ(err, std::nullopt);
    EXPECT_EQ(read_bytes(s.tmp / "rel" / "dest" / "a" / "x.txt"), "x");
}

TEST(ZipExtract, AnEntryNamedLikeTheArchiveDoesNotCutItShort) {
    // The single-archive download extracts "temp_archive.zip" inside the
    // destination itself; an entry of that name must not truncate the archive
    // while it is read.
    const std::string big = text_of(400'000, 13);
    Scratch s;
    fs::create_directories(s.out);
    fs::path inside = s.out / "temp_archive.zip";
    // The order of the entries matters: the first one replaces the archive's own name, and the
    // large second one is read only after that. Had the archive been truncated in place, after.txt
    // could not come out whole.
    write_bytes(inside, build_zip({stored("temp_archive.zip", "replaced"), deflated("after.txt", big)}));
    EXPECT_EQ(extraction_failure(inside, s.out), std::nullopt);
    // The path now holds the entry's content and no longer the archive, which shows that the name
    // was given to a new file.
    EXPECT_TRUE(same_bytes(read_bytes(inside), "replaced"));
    EXPECT_TRUE(same_bytes(read_bytes(s.out / "after.txt"), big));
}

TEST(ZipExtract, ExistingFileIsOverwrittenAndTruncated) {
    Scratch s;
    fs::create_directories(s.out);
    // 10,000 old bytes against 3 new ones: writing without truncating would leave 9,997 of the old
    // bytes behind "new".
    write_bytes(s.out / "f.txt", std::string(10000, 'o'));
    EXPECT_EQ(s.extract({stored("f.txt", "new")}), std::nullopt);
    EXPECT_EQ(read_bytes(s.out / "f.txt"), "new");
}

// ------------------------------------------------------------------ archive and entry failures

struct FailCase {
    // For run_fail_cases, an empty expected map means that the tree is not looked at, and an empty
    // content that only the file's presence and a size bound are checked.
    const char* label;
    std::string archive;  // bytes
    std::string error;
    std::map<std::string, std::string> expected;  // the tree left under the destination
};

std::vector<FailCase> reader_failures() {
    const std::string content = text_of(50'000, 3);
    Entry encrypted = stored("secret.txt", "xxxx");
    // Bit 0 of the flags marks an entry as encrypted. The data is never really encrypted, because
    // the entry has to be refused before its data matters.
    encrypted.flags = 1;
    Entry encrypted_lzma = stored("secret.lzma", "xxxx");
    encrypted_lzma.flags = 1;
    // Both encrypted and of an unsupported method. The expected text for this one shows that the
    // encryption is reported first.
    encrypted_lzma.method = 14;
    Entry lzma = stored("l.txt", "xxxx");
    lzma.method = 14;
    Entry deflate64 = stored("d64.txt", "xxxx");
    deflate64.method = 9;
    Entry bad_local = stored("b.txt", "b");
    // The central record stays intact, so the archive opens and the fault shows only when the
    // entry itself is accessed.
    bad_local.local_sig = 0x12345678;

    std::string archive_ok = build_zip({stored("a.txt", "a")});
    // Takes out the 10 bytes before the 22-byte end record. That record still announces 51 bytes
    // of central directory from offset 36, so up to 87, but it now begins at 77 itself.
    std::string truncated_cd =
        archive_ok.substr(0, archive_ok.size() - 22 - 10) + archive_ok.substr(archive_ok.size() - 22);
    std::string bad_cd_offset = archive_ok;
    // The offset is the field from 6 to 3 bytes before the end, low byte first. Changing the low
    // byte turns 36 into 127, in an archive of 109 bytes.
    bad_cd_offset[bad_cd_offset.size() - 6] = '\x7f';  // central directory offset far beyond the end record

    std::string multi_disk = archive_ok;
    multi_disk[multi_disk.size() - 22 + 4] = 1;  // number of this disk
    std::string bad_cd_sig = archive_ok;
    // The local record before it has 30 bytes of header, 5 of name and 1 of data, so the directory
    // starts at 36.
    bad_cd_sig[30 + 5 + 1] = 'X';  // first byte of the central directory
    std::string zip64_ok = build_zip({stored("a.txt", "a")}, {true, "", ""});
    std::string no_zip64_end = zip64_ok;
    // Counts back over the end record (22 bytes), the locator (20) and the Zip64 end record (56).
    // The locator stays valid and now points at something without the right signature.
    no_zip64_end[zip64_ok.size() - 22 - 20 - 56] = 'X';  // signature of the Zip64 end record

    // Faults of the archive as a whole read "Failed to read zip archive", faults of one entry
    // "Failed to access zip entry N" with N counted from 0. In the second kind the entries before
    // N have already been extracted, which is why some cases expect files.
    return {
        {"empty file", "", "Failed to read zip archive: invalid Zip archive: Invalid zip header", {}},
        {"multi-disk archive",
         multi_disk,
         "Failed to read zip archive: unsupported Zip archive: Support for multi-disk files is not implemented",
         {}},
        {"bad central directory header",
         bad_cd_sig,
         "Failed to read zip archive: invalid Zip archive: Invalid Central Directory header",
         {}},
        {"Zip64 locator without its end record",
         no_zip64_end,
         "Failed to read zip archive: invalid Zip archive: Could not find ZIP64 central directory end",
         {}},
        {"too short", "PK\x05\x06", "Failed to read zip archive: invalid Zip archive: Invalid zip header", {}},
        {"not an archive",
         std::string(5000, 'x'),
         "Failed to read zip archive: invalid Zip archive: Could not find central directory end",
         {}},
        {"central directory cut",
         truncated_cd,
         "Failed to read zip archive: invalid Zip archive: Invalid central directory size or offset",
         {}},
        {"central directory offset out of range",
         bad_cd_offset,
         "Failed to read zip archive: invalid Zip archive: Invalid central directory size or offset",
         {}},
        {"encrypted entry at index 1",
         build_zip({stored("first.txt", "1"), encrypted, stored("third.txt", "3")}),
         "Failed to access zip entry 1: unsupported Zip archive: Password required to decrypt file",
         {{"first.txt", "1"}}},
        {"encrypted before unsupported method",
         build_zip({encrypted_lzma}),
         "Failed to access zip entry 0: unsupported Zip archive: Password required to decrypt file",
         {}},
        {"lzma (14)",
         build_zip({lzma}),
         "Failed to access zip entry 0: unsupported Zip archive: Compression method not supported",
         {}},
        {"deflate64 (9)",
         build_zip({stored("ok", "ok"), deflate64}),
         "Failed to access zip entry 1: unsupported Zip archive: Compression method not supported",
         {{"ok", "ok"}}},
        {"bad local header",
         build_zip({bad_local}),
         "Failed to access zip entry 0: invalid Zip archive: Invalid local file header",
         {}},
    };
}

std::vector<FailCase> data_failures() {
    const std::string content = text_of(300'000, 4);
    const std::string small = "0123456789abcdef";

    Entry crc_deflate = deflated("crc.txt", content);
    // Only the recorded checksum is changed, here and in the three entries below. The content
    // comes out whole before the mismatch can be noticed, so the complete file is expected on
    // disk.
    crc_deflate.crc ^= 1;
    Entry crc_stored = stored("crc.bin", small);
    // Flips the highest bit where the case above flips the lowest, so a comparison of only part of
    // the value would be caught.
    crc_stored.crc ^= 0x80000000u;
    Entry crc_zstd = zstd("crc.zst", content);
    crc_zstd.crc += 7;
    Entry crc_bzip2 = bzip2("crc.bz2", small);
    crc_bzip2.crc = 0;

    // The compressed data ends before the stream does.
    Entry cut_deflate = deflated("cut.txt", content);
    cut_deflate.data.resize(cut_deflate.data.size() / 2);
    // The declared size follows the shortened data. Left as it was, it would let the reader take
    // the records that come behind for the rest of the stream.
    cut_deflate.csize = cut_deflate.data.size();
    // All of the content is there, but the final block of the stream is not.
    Entry unfinished = make_entry("unfinished.txt", small, 8, deflate_raw(small, true));
    Entry cut_zstd = zstd("cut.zst", content);
    // Five bytes are enough to leave the frame without its end, while most of the content can
    // still be decoded.
    cut_zstd.data.resize(cut_zstd.data.size() - 5);
    cut_zstd.csize = cut_zstd.data.size();
    Entry cut_bzip2 = bzip2("cut.bz2", content);
    cut_bzip2.data.resize(cut_bzip2.data.size() / 2);
    cut_bzip2.csize = cut_bzip2.data.size();

    // More content than declared (with the CRC of all of it).
    Entry over_deflate = deflated("over.txt", content);
    // 1000 bytes declared, 300,000 delivered. The checksum covers the full content, so the size is
    // the only thing wrong.
    over_deflate.usize = 1000;
    Entry over_stored = stored("over.bin", small);
    over_stored.usize = 4;
    Entry over_zstd = zstd("over.zst", content);
    // One byte too few, the closest case to a correct size.
    over_zstd.usize = content.size() - 1;
    Entry over_bzip2 = bzip2("over.bz2", content);
    // Nothing declared at all: the first byte that comes out is already too much.
    over_bzip2.usize = 0;
    // Less content than declared.
    Entry short_deflate = deflated("short.txt", small);
    // Declares 17 bytes where 16 come out. The checksum of the 16 is right, so only the comparison
    // of sizes can notice it.
    short_deflate.usize = small.size() + 1;
    Entry short_stored = stored("short.bin", small);
    short_stored.usize = 1u << 20;
    // The declared compressed size runs past the end of the file.
    Entry past_eof = stored("eof.bin", small);
    // 1 GiB declared for an archive of a few hundred bytes. The uncompressed size is raised with
    // it, since for a stored entry the two have to agree.
    past_eof.csize = 1u << 30;
    past_eof.usize = 1u << 30;

    // All bits set: the first bit says final block and the next two give type 3, which deflate
    // reserves. The stream fails at its very first block.
    Entry bad_deflate = make_entry("bad.txt", small, 8, std::string("\xff\xff\xff\xff", 4));
    Entry bad_zstd = make_entry("bad.zst", small, 93, "not a zstd frame at all");
    // Starts like a bzip2 stream but has "x" where the header needs "h", so it fails on the
    // header. The entry below fails later, inside a block.
    Entry bad_bzip2 = make_entry("bad.bz2", small, 12, "BZx not bzip2");
    Entry bad_bzip2_data = bzip2("bad2.bz2", content);
    // The stream header (4 bytes), the block signature (6) and the block checksum (4) fill the
    // first 14 bytes. Inverting bytes 20 to 39 leaves them whole, so the stream opens normally and
    // the damage is met in the block's data.
    for (size_t i = 20; i < 40; ++i) bad_bzip2_data.data[i] = static_cast<char>(~bad_bzip2_data.data[i]);

    // Puts a sound entry in front, so a case also shows that what was extracted before the failure
    // is kept.
    auto one = [](const Entry& e) { return build_zip({stored("before.txt", "kept"), e}); };
    const std::map<std::string, std::string> none_but_before = {{"before.txt", "kept"}};
    // The expected tree with the failing entry's own file added. An empty bytes makes
    // run_fail_cases check only that the file exists and is no larger than 1 MiB.
    auto left = [&](const std::string& name, const std::string& bytes) {
        auto m = none_but_before;
        m[name] = bytes;
        return m;
    };
    return {
        {"CRC mismatch, deflate (file stays as written)", one(crc_deflate), "Failed to write file: Invalid checksum",
         left("crc.txt", content)},
        {"CRC mismatch, stored", one(crc_stored), "Failed to write file: Invalid checksum", left("crc.bin", small)},
        {"CRC mismatch, zstd", one(crc_zstd), "Failed to write file: Invalid checksum", left("crc.zst", content)},
        {"CRC mismatch, bzip2", one(crc_bzip2), "Failed to write file: Invalid checksum", left("crc.bz2", small)},
        {"deflate data cut short", one(cut_deflate), "Failed to write file: Invalid checksum", {}},
        {"deflate stream without its final block", one(unfinished),
         "Failed to write file: Entry data runs past its declared size", left("unfinished.txt", small)},
        {"zstd frame cut short", one(cut_zstd), "Failed to write file: Invalid checksum", {}},
        {"bzip2 data cut short", one(cut_bzip2), "Failed to write file: Invalid checksum", {}},
        {"more deflate content than declared", one(over_deflate),
         "Failed to write file: Entry data runs past its declared size", left("over.txt", "")},
        {"more stored content than declared", one(over_stored),
         "Failed to write file: Entry data runs past its declared size", left("over.bin", "")},
        {"more zstd content than declared",
         one(over_zstd),
         "Failed to write file: Entry data runs past its declared size",
         {}},
        {"bzip2 content declared empty", one(over_bzip2),
         "Failed to write file: Entry data runs past its declared size", left("over.bz2", "")},
        {"less content than declared, CRC right", one(short_deflate),
         "Failed to write file: Entry data is shorter than its declared size", left("short.txt", small)},
        {"stored, less content than declared",
         one(short_stored),
         "Failed to write file: Entry data is shorter than its declared size",
         {}},
        {"compressed size past the end of the file", one(past_eof), "Failed to write file: Invalid checksum", {}},
        {"corrupt deflate stream", one(bad_deflate), "Failed to write file: corrupt deflate stream",
         left("bad.txt", "")},
        {"not a zstd frame", one(bad_zstd), "Failed to write file: Unknown frame descriptor", left("bad.zst", "")},
        {"not a bzip2 stream", one(bad_bzip2), "Failed to write file: bzip2: bz2 header missing", left("bad.bz2", "")},
        {"corrupt bzip2 data", one(bad_bzip2_data), "Failed to write file: bzip2: invalid data", left("bad2.bz2", "")},
    };
}

void run_fail_cases(const std::vector<FailCase>& cases) {
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.label);
        Scratch s;
        EXPECT_EQ(s.extract(c.archive), c.error);
        // An archive that is refused as a whole need not leave a destination, and tree would throw
        // on a missing one.
        if (!c.expected.empty()) {
            auto got = tree(s.out);
            for (const auto& [name, bytes] : c.expected) {
                // Ends the whole function, not just this case, so the cases after it are not run.
                // Names on disk that are not in expected pass unnoticed here.
                ASSERT_TRUE(got.count(name)) << name;
                // A failing entry's file holds what was written before the failure: a prefix.
                if (bytes.empty()) EXPECT_EQ(got[name].size() <= 1u << 20, true) << name;
                else EXPECT_TRUE(same_bytes(got[name], bytes)) << name;
            }
        }
        EXPECT_TRUE(fs::is_empty(s.outside));
    }
}

TEST(ZipExtract, ArchiveAndEntryFailures) { run_fail_cases(reader_failures()); }

TEST(ZipExtract, ContentFailures) { run_fail_cases(data_failures()); }

TEST(ZipExtract, OverlongEntryWritesNoMoreThanDeclared) {
    const std::string content = text_of(2'000'000, 5);
    // The loop variable is a copy, so lowering usize below leaves the list alone. One entry per
    // supported method shows that the limit holds whichever decoder produces the bytes.
    for (Entry e : {deflated("o", content), zstd("o", content), bzip2("o", content), stored("o", content)}) {
        SCOPED_TRACE(e.method);
        // 300,000 declared out of 2,000,000. What is on disk afterwards may be shorter than that,
        // but it has to be the beginning of the content.
        e.usize = 300'000;
        Scratch s;
        EXPECT_EQ(s.extract({e}), "Failed to write file: Entry data runs past its declared size");
        std::string written = read_bytes(s.out / "o");
        EXPECT_LE(written.size(), 300'000u);
        EXPECT_TRUE(same_bytes(written, content.substr(0, written.size())));
    }
}

// ------------------------------------------------------------------ corrupt deflate streams

// Bits of a deflate stream, least significant first; Huffman codes go in
// most significant bit first.
class DeflateBits {
public:
    // Header fields and extra bits: the lowest bit goes first, so bits(6, 3) writes 0, 1, 1.
    DeflateBits& bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1);
        return *this;
    }
    // Huffman codes: the highest bit goes first, so code(6, 3) writes 1, 1, 0.
    DeflateBits& code(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) put((value >> i) & 1);
        return *this;
    }
    // A symbol of the fixed literal/length code.
    DeflateBits& fixed_lit(int sym) {
        // The four ranges of deflate's fixed code. 'a' is 97 and becomes 0x30 + 97 = 0x91 in 8
        // bits; 256, the end of a block, becomes seven zero bits; 286 becomes 0xC6 in 8 bits,
        // although it stands for no length.
        if (sym < 144) return code(0x30 + sym, 8);
        if (sym < 256) return code(0x190 + sym - 144, 9);
        if (sym < 280) return code(sym - 256, 7);
        return code(0xC0 + sym - 280, 8);
    }
    // Fills the current byte with zero bits and adds nothing when the position is already on a
    // boundary.
    DeflateBits& align() {
        while (nbits_ % 8) put(0);
        return *this;
    }
    // Aligns first, because the lengths and the data of a stored block start on a byte boundary.
    // nbits_ has to grow by 8 for each byte, or the next bit would land in the wrong place.
    DeflateBits& bytes(const std::string& s) {
        align();
        out_ += s;
        nbits_ += 8 * s.size();
        return *this;
    }
    std::string done() const { return out_; }

private:
    void put(int bit) {
        // A new byte is opened only when a bit is about to go into it, so the output never ends in
        // a byte without bits. Within a byte the positions fill from the least significant end.
        if (nbits_ % 8 == 0) out_.push_back('\0');
        if (bit) out_.back() = static_cast<char>(out_.back() | (1 << (nbits_ % 8)));
        ++nbits_;
    }
    std::string out_;
    size_t nbits_ = 0;
};

// The entry gets its checksum and declared size from content, while data goes into the archive as
// it is. What the test later finds on disk must be a beginning of content.
struct CorruptDeflateCase {
    const char* label;
    std::string data;     // the entry's compressed data
    std::string content;  // what the CRC-32 and the size describe
    std::string error;
};

std::vector<CorruptDeflateCase> corrupt_deflate_cases() {
    const std::string content = text_of(300'000, 21);
    // The same text as a complete stream here and as an unfinished, byte-aligned one below. Only
    // the second can have a hand-made block appended.
    const std::string whole = deflate_raw(content);
    const std::string flushed = deflate_raw(content, true);  // byte-aligned, no final block
    const std::string short_text = text_of(100, 22);         // a distance of 200 reaches before it
    // The three bits that open a block: the final flag, then the type, 0 for stored, 1 for the
    // fixed code, 2 for a dynamic code and 3 reserved.
    auto header = [](int bfinal, int btype) { return DeflateBits().bits(bfinal, 1).bits(btype, 2); };

    // A stored block: LEN, then NLEN that is not its complement.
    auto stored_block = [](bool final, uint16_t len, uint16_t nlen, const std::string& data) {
        // Both lengths are little-endian, as put16 writes them, and bytes() aligns before
        // appending them. A valid pair for 100 bytes is 100 and its complement 0xFF9B; the
        // mismatch cases pass 5 with 5 and 5 with 0xFFFF.
        std::string s;
        put16(s, len);
        put16(s, nlen);
        return DeflateBits().bits(final, 1).bits(0, 2).bytes(s + data).done();
    };
    // A dynamic block header whose code-length code is over-subscribed
    // (all 19 lengths 1).
    DeflateBits oversubscribed = header(1, 2);
    // The counts of a dynamic header are stored less their minimum: 0 means 257 literal codes, 0
    // means 1 distance code, and 15 means 19 code lengths.
    oversubscribed.bits(0, 5).bits(0, 5).bits(15, 4);
    // Only two codes of one bit can exist, so nineteen of them can form no prefix code.
    for (int i = 0; i < 19; ++i) oversubscribed.bits(1, 3);

    // Length symbol 257 copies 3 bytes. Distance code 1 means 2 back, but only the "a" has been
    // written. Distance code 15 starts at 193, plus the extra bits 7 gives 200, with 100 bytes
    // written. Distance code 30 and length symbol 286 can be encoded in the fixed code but stand
    // for nothing. The other cases break off early or spoil a block header.
    return {
        // Truncated streams.
        {"truncated: the first byte only", whole.substr(0, 1), content, "Failed to write file: Invalid checksum"},
        {"truncated: half the stream", whole.substr(0, whole.size() / 2), content,
         "Failed to write file: Invalid checksum"},
        // All of the content is out before the cut: the CRC-32 matches, the stream has not ended.
        {"truncated: all but the last byte", whole.substr(0, whole.size() - 1), content,
         "Failed to write file: Entry data runs past its declared size"},
        {"truncated: inside a stored block", stored_block(true, 100, static_cast<uint16_t>(~100), std::string(40, 's')),
         std::string(100, 's'), "Failed to write file: Invalid checksum"},
        {"truncated: inside a block header", header(0, 2).bits(29, 5).done(), "x",
         "Failed to write file: Invalid checksum"},
        // Bad block type (3 is reserved).
        {"bad block type first", header(1, 3).done(), "x", "Failed to write file: corrupt deflate stream"},
        {"bad block type after good data", flushed + header(1, 3).done(), content,
         "Failed to write file: corrupt deflate stream"},
        // Bad distances.
        {"distance too far back at the start",
         header(1, 1).fixed_lit('a').fixed_lit(257).code(1, 5).fixed_lit(256).done(), "aaaa",
         "Failed to write file: corrupt deflate stream"},
        {"distance too far back after good data",
         deflate_raw(short_text, true) + header(1, 1).fixed_lit(257).code(15, 5).bits(7, 6).fixed_lit(256).done(),
         short_text + "abc", "Failed to write file: corrupt deflate stream"},
        {"distance code 30", header(1, 1).fixed_lit('a').fixed_lit(257).code(30, 5).fixed_lit(256).done(), "aaaa",
         "Failed to write file: corrupt deflate stream"},
        {"length code 286", header(1, 1).fixed_lit('a').fixed_lit(286).code(0, 5).fixed_lit(256).done(), "aaaa",
         "Failed to write file: corrupt deflate stream"},
        // Stored blocks whose lengths disagree.
        {"stored length mismatch", stored_block(true, 5, 5, "hello"), "hello",
         "Failed to write file: corrupt deflate stream"},
        {"stored length mismatch after good data", flushed + stored_block(true, 5, 0xFFFF, "hello"), content + "hello",
         "Failed to write file: corrupt deflate stream"},
        {"over-subscribed code lengths", oversubscribed.done(), "x", "Failed to write file: corrupt deflate stream"},
    };
}

TEST(ZipExtract, CorruptDeflateStreams) {
    for (const CorruptDeflateCase& c : corrupt_deflate_cases()) {
        SCOPED_TRACE(c.label);
        Scratch s;
        Entry e = make_entry("bad.txt", c.content, 8, c.data);
        EXPECT_EQ(s.extract({stored("before.txt", "kept"), e, stored("after.txt", "never")}), c.error);
        // The entries before stay; the failing file holds a prefix of its content; nothing after it is written.
        auto got = tree(s.out);
        EXPECT_EQ(got["before.txt"], "kept");
        // Comes before the lookup below, because operator[] would create the missing name with an
        // empty content, and an empty string is a prefix of anything.
        ASSERT_TRUE(got.count("bad.txt"));
        EXPECT_TRUE(same_bytes(got["bad.txt"], c.content.substr(0, got["bad.txt"].size())));
        EXPECT_FALSE(got.count("after.txt"));
        EXPECT_TRUE(fs::is_empty(s.outside));
    }
}

// ------------------------------------------------------------------ large entries that fail part way

// Entries of many pieces that fail part way: every piece read before the
// failure is on disk, and nothing after the failing entry is written.
TEST(ZipExtract, LargeEntriesFailingPartWay) {
    // Entries of a few pieces, and entries large enough to be written from a
    // second thread while the next pieces are decompressed.
    for (size_t scale : {size_t{1}, size_t{5}}) {
        SCOPED_TRACE(scale);
        // 3 MB at the first scale and 15 MB at the second; the good text is 2 MB and 10 MB.
        const std::string content = text_of(3'000'000 * scale, 41);
        const std::string good = text_of(2'000'000 * scale, 42);

        Entry crc = deflated("crc.txt", content);
        // The checksum can be judged only at the end of the content, so in these three entries the
        // whole file has to be on disk when the failure comes.
        crc.crc ^= 1;
        Entry crc_zstd = zstd("crc.zst", content);
        crc_zstd.crc ^= 1;
        Entry crc_stored = stored("crc.bin", content);
        crc_stored.crc ^= 1;
        // Two megabytes (ten at the larger scale) of good data, then a reserved block type.
        Entry corrupt = make_entry("corrupt.txt", good + "x", 8,
                                   deflate_raw(good, true) + DeflateBits().bits(1, 1).bits(3, 2).done());
        Entry overlong = zstd("overlong.txt", content);
        // 2.5 MB declared of 3 MB, or 12.5 of 15, so the failure comes after many pieces have been
        // written.
        overlong.usize = 2'500'000 * scale;

        struct Case {
            Entry entry;
            std::string error;
            size_t at_least;  // bytes that must be on disk
        };
        // When a stream breaks off or runs over, the output chunk being filled at that moment may
        // be lost, so those two cases allow one kOutputChunk less than the good content.
        std::vector<Case> cases = {
            {crc, "Failed to write file: Invalid checksum", content.size()},
            {crc_zstd, "Failed to write file: Invalid checksum", content.size()},
            {crc_stored, "Failed to write file: Invalid checksum", content.size()},
            {corrupt, "Failed to write file: corrupt deflate stream",
             good.size() - vv::archive::EntryReader::kOutputChunk},
            {overlong, "Failed to write file: Entry data runs past its declared size",
             2'500'000 * scale - vv::archive::EntryReader::kOutputChunk},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.entry.name);
            Scratch s;
            EXPECT_EQ(s.extract({stored("before.txt", "kept"), c.entry, stored("after.txt", "never")}), c.error);
            std::string written = read_bytes(s.out / c.entry.name);
            // The corrupt entry's checksum covers good and an "x", but the "x" is never encoded,
            // so its file can hold only the text of good.
            const std::string& full = c.entry.name == "corrupt.txt" ? good : content;
            EXPECT_GE(written.size(), c.at_least);
            EXPECT_TRUE(same_bytes(written, full.substr(0, written.size())));
            EXPECT_FALSE(lexists(s.out / "after.txt"));
        }
    }
}

// ------------------------------------------------------------------ large entries that end in a partial piece

// Entries large enough to be written from the second thread, whose size is
// not a multiple of that writer's 4 MiB piece: the short last piece reaches
// the disk like the full ones, and the entry after them extracts.
TEST(ZipExtract, LargeEntriesEndingInAPartialPiece) {
    // Has to agree with the piece size of the writer. If the two drift apart, the sizes below may
    // no longer end in a partial piece and the test loses its point.
    constexpr size_t kPiece = 4u << 20;
    struct Case {
        const char* label;
        // Points at deflated or zstd, so the entry is built inside the loop and only one large
        // content is alive at a time.
        Entry (*make)(std::string, const std::string&);
        size_t size;
    };
    // One byte over two pieces is the shortest possible rest; 4095 bytes over three pieces stop
    // one short of a 4 KiB page.
    const Case cases[] = {
        {"deflate, 8 MiB + 1 byte", deflated, 2 * kPiece + 1},
        {"deflate, 12 MiB + 4095 bytes", deflated, 3 * kPiece + 4095},
        {"zstd, 8 MiB + 1 byte", zstd, 2 * kPiece + 1},
        {"zstd, 12 MiB + 4095 bytes", zstd, 3 * kPiece + 4095},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string content = text_of(c.size, static_cast<unsigned>(c.size));
        Scratch s;
        // The small entry behind the large one shows that the reader goes on normally once the
        // second thread has finished.
        EXPECT_EQ(s.extract({c.make("big.txt", content), stored("after.txt", "after")}), std::nullopt);
        EXPECT_TRUE(same_bytes(read_bytes(s.out / "big.txt"), content));
        EXPECT_EQ(read_bytes(s.out / "after.txt"), "after");
    }
}

// ------------------------------------------------------------------ entries that share or overlap their records

struct LayoutCase {
    // A case with an error also requires that the destination does not exist afterwards, so
    // expected is read only when error is empty.
    const char* label;
    std::string archive;
    std::string error;                            // empty: extracts
    std::map<std::string, std::string> expected;  // the tree when it extracts
};

std::vector<LayoutCase> layout_cases() {
    const std::string big = text_of(200'000, 31);
    Entry a = deflated("a.txt", big);
    Entry b = stored("b.txt", "bee");
    Entry c = deflated("c.txt", text_of(5000, 32));

    // Several central records naming one local record (it expands once per record).
    Entry a2 = a, a3 = a;
    // The copies differ in their central names alone. Both still describe the record whose local
    // header says "a.txt".
    a2.name = "a2.txt";
    a3.name = "a3.txt";
    std::string shared = local_record(a);
    // The offset 0 is given three times, and the directory starts where the single local record
    // ends.
    shared += central_directory({a, a2, a3}, {0, 0, 0}, shared.size());

    std::string shared_apart = local_record(a) + local_record(b);
    // The two records that share offset 0 are not neighbours in the directory: b, with an offset
    // of its own, stands between them. The clash has to be found between entries 0 and 2 all the
    // same.
    shared_apart += central_directory({a, b, a2}, {0, local_record(a).size(), 0}, shared_apart.size());

    // Entry 1's whole local record quoted inside entry 0's stored data.
    Entry quoting = stored("q.txt", local_record(c));
    std::string quoted = local_record(quoting);
    // The data of q.txt starts at 30 + 5 = 35, and the quoted record of c.txt begins with its
    // first byte, so offset 35 leads to a perfectly valid local header.
    quoted += central_directory({quoting, c}, {0, 30 + quoting.name.size()}, quoted.size());

    // Entry 1's header begins in the last bytes of entry 0's data, which
    // lie beyond "header + name + data" only because of entry 0's local
    // extra field: the local header's own lengths are what count.
    const std::string c_record = local_record(c);
    std::string padding;
    // An extra field of 64 bytes: an id, the length 60 and 60 zero bytes. The length has to match
    // what follows for the field to be well formed.
    put16(padding, 0xCAFE);
    put16(padding, 60);
    padding += std::string(60, '\0');
    Entry tail = make_entry("t.txt", std::string(100, 'f') + c_record.substr(0, 20), 0,
                            std::string(100, 'f') + c_record.substr(0, 20));
    tail.local_extra = padding;
    std::string tail_overlap = local_record(tail) + c_record.substr(20);
    // 30 + 5 + 64 + 100 = 199. The data of t.txt is 120 bytes long and runs from 99 to 219, so
    // c.txt starts 20 bytes before its end. Without the local extra field the data would seem to
    // end at 155 and the overlap would go unseen.
    uint64_t c_at = 30 + tail.name.size() + padding.size() + 100;
    tail_overlap += central_directory({tail, c}, {0, c_at}, tail_overlap.size());

    // Entry 1's header begins on the last byte of entry 0's data.
    Entry last_byte = stored("o.txt", "own data" + c_record.substr(0, 1));
    // The data is 9 bytes long and covers 35 to 43. Its last byte is also the first byte of
    // c.txt's header, so the offset below is 30 + 5 + 9 - 1 = 43.
    std::string one_byte_overlap = local_record(last_byte) + c_record.substr(1);
    one_byte_overlap += central_directory({last_byte, c}, {0, 30 + last_byte.name.size() + last_byte.data.size() - 1},
                                          one_byte_overlap.size());

    // The same local extra field with the next entry right after the data: no overlap.
    Entry padded = stored("p.txt", "padded");
    padded.local_extra = padding;
    // The opposite of the case above: c.txt starts exactly where the data of p.txt ends. A check
    // that counted the extra field twice, or was off by one, would refuse this sound archive.
    std::string touching = build_zip({padded, c});

    // The central directory lists the entries out of file order.
    std::string reordered = local_record(a) + local_record(b);
    // b is listed first but lies second in the file. The check for overlaps must therefore go by
    // position and not by the order of the directory.
    reordered += central_directory({b, a}, {local_record(a).size(), 0}, reordered.size());

    // Zip64: sizes and offsets from the Zip64 extra fields.
    Entry a64 = a, b64 = b, c64 = c;
    a64.zip64 = b64.zip64 = c64.zip64 = true;
    // The 77 bytes in front are not counted in the Zip64 offsets either, so the reader has to
    // shift those as well.
    std::string zip64 = build_zip({a64, b64, c64}, {true, std::string(77, 'J'), ""});
    Entry quoting64 = stored("q.txt", local_record(c64));
    quoting64.zip64 = true;
    std::string quoted64 = local_record(quoting64);
    // The same quotation as above, but the local header of q.txt now has the 20-byte Zip64 field,
    // so its data starts at 30 + 5 + 20 = 55.
    quoted64 +=
        central_directory({quoting64, c64}, {0, 30 + quoting64.name.size() + 20}, quoted64.size(), {true, "", ""});
    std::string shared64 = local_record(a64);
    Entry a64b = a64;
    a64b.name = "again.txt";
    shared64 += central_directory({a64, a64b}, {0, 0}, shared64.size(), {true, "", ""});

    const std::string kRead = "Failed to read zip archive: invalid Zip archive: ";
    // The messages number the entries by their place in the central directory, the lower number
    // first.
    return {
        {"three records share one local header", shared, kRead + "Entries 0 and 1 share a local header", {}},
        {"records 0 and 2 share a local header", shared_apart, kRead + "Entries 0 and 2 share a local header", {}},
        {"an entry inside another's data", quoted, kRead + "Entries 0 and 1 overlap", {}},
        {"an entry begins in the tail of another's data", tail_overlap, kRead + "Entries 0 and 1 overlap", {}},
        {"an entry begins on the last byte of another's data", one_byte_overlap, kRead + "Entries 0 and 1 overlap", {}},
        {"Zip64: an entry inside another's data", quoted64, kRead + "Entries 0 and 1 overlap", {}},
        {"Zip64: two records share a local header", shared64, kRead + "Entries 0 and 1 share a local header", {}},
        {"a local extra field, the next entry right after",
         touching,
         "",
         {{"p.txt", "padded"}, {"c.txt", text_of(5000, 32)}}},
        {"directory order differs from file order", reordered, "", {{"a.txt", big}, {"b.txt", "bee"}}},
        {"Zip64 archive with data prepended",
         zip64,
         "",
         {{"a.txt", big}, {"b.txt", "bee"}, {"c.txt", text_of(5000, 32)}}},
    };
}

TEST(ZipExtract, EntriesThatShareOrOverlapAreRefusedBeforeAnythingIsWritten) {
    for (const LayoutCase& c : layout_cases()) {
        SCOPED_TRACE(c.label);
        Scratch s;
        auto err = s.extract(c.archive);
        if (c.error.empty()) {
            EXPECT_EQ(err, std::nullopt);
            EXPECT_TRUE(same_tree(tree(s.out), c.expected));
        } else {
            // The layout is judged when the archive is opened, before the extraction makes its
            // destination, so the refusal leaves the disk as it was.
            EXPECT_EQ(err, c.error);
            EXPECT_FALSE(lexists(s.out));  // not even the destination is made
        }
        EXPECT_TRUE(fs::is_empty(s.outside));
    }
}

TEST(ZipExtract, OpenFailures) {
    TempDir tmp;
    EXPECT_EQ(extraction_failure(tmp / "missing.zip", tmp / "out"),
              "Failed to open zip file: No such file or directory (os error 2)");
    // Handed to a C call this name would end at the NUL and open "a". The length 7 keeps the whole
    // name in the path, and the message shows that it was refused instead of shortened.
    EXPECT_EQ(extraction_failure(std::string("a\0b.zip", 7), tmp / "out"),
              "Failed to open zip file: file name contained an unexpected NUL byte");
    EXPECT_FALSE(lexists(tmp / "out"));
    EXPECT_FALSE(lexists(tmp / "a"));

    write_bytes(tmp / "ok.zip", build_zip({stored("x", "x")}));
    write_bytes(tmp / "file", "a file");
    // The destination itself is a file here; in the next check a file stands in the middle of its
    // path. The system reports the two with different errors.
    EXPECT_EQ(extraction_failure(tmp / "ok.zip", tmp / "file"),
              "Failed to create extraction directory: File exists (os error 17)");
    EXPECT_EQ(extraction_failure(tmp / "ok.zip", tmp / "file" / "sub"),
              "Failed to create extraction directory: Not a directory (os error 20)");
    EXPECT_EQ(extraction_failure(tmp / "ok.zip", (tmp / "d").string() + std::string("\0x", 2)),
              "Failed to create extraction directory: file name contained an unexpected NUL byte");
    // A path cut at its NUL byte would have created "d".
    EXPECT_FALSE(lexists(tmp / "d"));
}

// ------------------------------------------------------------------ untrusted names

struct NameCase {
    std::string name;   // raw, UTF-8 flag set
    std::string error;  // empty: extracts
    std::map<std::string, std::string> expected;
};

TEST(ZipExtract, UntrustedNames) {
    // The explicit lengths carry the NUL bytes into the names. The four names reach the file,
    // parent, directory and absolute cases, each with its own message.
    const std::string nul_file("a\0b.txt", 7);
    const std::string nul_parent("d\0e/x.txt", 9);
    const std::string nul_dir("n\0m/", 4);
    const std::string nul_absolute("/a\0b", 4);
    // A component is refused only when it is exactly "..", even if the path would end up inside,
    // as a/../b does. "..x" and "..." are ordinary names, and backslashes and a drive letter have
    // no meaning. The absolute case with a NUL shows that the leading slash is judged first. An
    // empty name and "." name the destination itself, which cannot be opened as a file.
    std::vector<NameCase> cases = {
        {"../x", "Zip entry '../x' would escape the extraction directory", {}},
        {"a/../../x", "Zip entry 'a/../../x' would escape the extraction directory", {}},
        {"a/../b", "Zip entry 'a/../b' would escape the extraction directory", {}},
        {"a/..", "Zip entry 'a/..' would escape the extraction directory", {}},
        {"..", "Zip entry '..' would escape the extraction directory", {}},
        {"../", "Zip entry '../' would escape the extraction directory", {}},
        {"./../x", "Zip entry './../x' would escape the extraction directory", {}},
        {"/abs", "Zip entry '/abs' is absolute", {}},
        {"/etc/x", "Zip entry '/etc/x' is absolute", {}},
        {"//x", "Zip entry '//x' is absolute", {}},
        {"/", "Zip entry '/' is absolute", {}},
        {nul_absolute, "Zip entry '" + nul_absolute + "' is absolute", {}},
        {nul_file, "Failed to create file: file name contained an unexpected NUL byte", {}},
        {nul_parent, "Failed to create parent directory: file name contained an unexpected NUL byte", {}},
        {nul_dir, "Failed to create directory: file name contained an unexpected NUL byte", {}},
        {"", "Failed to create file: Is a directory (os error 21)", {}},
        {".", "Failed to create file: Is a directory (os error 21)", {}},
        {"..x/..y", "", {{"..x", "<dir>"}, {"..x/..y", "z"}}},
        {"...", "", {{"...", "z"}}},
        {"a\\..\\..\\x", "", {{"a\\..\\..\\x", "z"}}},
        {"C:/x", "", {{"C:", "<dir>"}, {"C:/x", "z"}}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        Entry before = stored("before.txt", "kept");
        Entry e = stored(c.name, "z");
        // With the flag set, the names are read as UTF-8 and pass unchanged, as they are all
        // ASCII.
        e.flags = 1 << 11;
        auto err = s.extract({before, e, stored("after.txt", "never")});
        auto expected = c.expected;
        expected["before.txt"] = "kept";
        if (c.error.empty()) {
            EXPECT_EQ(err, std::nullopt);
            // The text "never" belongs to the entry in both outcomes; it is on disk only when the
            // name under test was accepted.
            expected["after.txt"] = "never";
        } else {
            EXPECT_EQ(err, c.error);
        }
        // Nothing else under the destination: no name truncated at its NUL byte.
        EXPECT_TRUE(same_tree(tree(s.out), expected));
        EXPECT_TRUE(fs::is_empty(s.outside));
        // The place where "../x", "./../x" and "a/../../x" would land: beside out, in the scratch
        // directory.
        EXPECT_FALSE(lexists(s.tmp / "x"));
        EXPECT_FALSE(lexists(s.tmp / "b"));
    }
}

// ------------------------------------------------------------------ what is already on disk

struct DiskCase {
    // setup runs before the extraction and check after it, on the same Scratch. The label appears
    // in the trace when one of them fails.
    const char* label;
    std::function<void(Scratch&)> setup;  // prepares out/ (and outside/)
    std::vector<Entry> entries;
    std::string error;  // empty: extracts
    std::function<void(Scratch&)> check;
};

TEST(ZipExtract, ExistingThingsInTheDestination) {
    // Compares the whole of outside, so a changed target and an added file are both noticed.
    auto outside_untouched = [](Scratch& s) { EXPECT_TRUE(same_tree(tree(s.outside), {{"target.txt", "outside"}})); };
    // The one file outside gives the planted links something to hit: if the extraction wrote
    // through a link, its content or the listing would change.
    auto prepare = [](Scratch& s) {
        fs::create_directories(s.out);
        write_bytes(s.outside / "target.txt", "outside");
    };
    // Two rules run through these cases. A link in the place of a directory is not followed and
    // ends the extraction with an error. A link, hard link or FIFO in the place of a file is
    // replaced by a new file, so whatever it led to stays as it was.
    std::vector<DiskCase> cases = {
        {"a directory where the file goes",
         [&](Scratch& s) {
             prepare(s);
             fs::create_directories(s.out / "f.txt");
         },
         {stored("f.txt", "x")},
         "Failed to create file: Is a directory (os error 21)",
         outside_untouched},
        {"a file where the parent goes",
         [&](Scratch& s) {
             prepare(s);
             // The direct parent is a file, so the error comes from creating the file. One level
             // deeper, in the next case, it comes from creating the missing directory in between.
             write_bytes(s.out / "f", "file");
         },
         {stored("f/x.txt", "x")},
         "Failed to create file: Not a directory (os error 20)",
         outside_untouched},
        {"a file where a grandparent goes",
         [&](Scratch& s) {
             prepare(s);
             write_bytes(s.out / "f", "file");
         },
         {stored("f/sub/x.txt", "x")},
         "Failed to create parent directory: Not a directory (os error 20)",
         outside_untouched},
        {"a file where a directory entry goes",
         [&](Scratch& s) {
             prepare(s);
             write_bytes(s.out / "f", "file");
         },
         {dir("f/")},
         "Failed to create directory: File exists (os error 17)",
         outside_untouched},
        {"a link to a directory outside where the parent goes",
         [&](Scratch& s) {
             prepare(s);
             // The link leads to a directory that has a target.txt. Followed, the entry would
             // overwrite that file with "pwned".
             fs::create_directory_symlink(s.outside, s.out / "l");
         },
         {stored("l/target.txt", "pwned")},
         "Failed to create file: Too many levels of symbolic links (os error 40)",
         outside_untouched},
        {"a link to a directory outside where a grandparent goes",
         [&](Scratch& s) {
             prepare(s);
             // Here the entry also needs a new directory below the link. Followed, it would create
             // "new" outside before any file is written.
             fs::create_directory_symlink(s.outside, s.out / "l");
         },
         {stored("l/new/x.txt", "pwned")},
         "Failed to create parent directory: Too many levels of symbolic links (os error 40)",
         [&](Scratch& s) {
             outside_untouched(s);
             EXPECT_FALSE(lexists(s.outside / "new"));
         }},
        {"a link to a directory outside where a directory entry goes",
         [&](Scratch& s) {
             prepare(s);
             fs::create_directory_symlink(s.outside, s.out / "l");
         },
         {dir("l/"), dir("l/new/")},
         "Failed to create directory: Too many levels of symbolic links (os error 40)",
         outside_untouched},
        {"a link to a file outside where the file goes: replaced, not followed",
         [&](Scratch& s) {
             prepare(s);
             fs::create_symlink(s.outside / "target.txt", s.out / "f.txt");
         },
         {stored("f.txt", "inside")},
         "",
         [&](Scratch& s) {
             outside_untouched(s);
             EXPECT_FALSE(fs::is_symlink(s.out / "f.txt"));
             EXPECT_EQ(read_bytes(s.out / "f.txt"), "inside");
         }},
        {"a dangling link where the file goes",
         [&](Scratch& s) {
             prepare(s);
             // Opening this name to create a file would follow the link and create new.txt
             // outside, even though the link leads to nothing yet.
             fs::create_symlink(s.outside / "new.txt", s.out / "f.txt");
         },
         {stored("f.txt", "inside")},
         "",
         [&](Scratch& s) {
             outside_untouched(s);
             EXPECT_EQ(read_bytes(s.out / "f.txt"), "inside");
         }},
        {"a hard link to a file outside where the file goes: replaced, not written through",
         [&](Scratch& s) {
             prepare(s);
             // Both names lead to the same inode, so truncating and writing f.txt in place would
             // change the file outside. Only a new file under the old name keeps them apart.
             fs::create_hard_link(s.outside / "target.txt", s.out / "f.txt");
         },
         {stored("f.txt", "inside")},
         "",
         [&](Scratch& s) {
             outside_untouched(s);
             EXPECT_EQ(read_bytes(s.out / "f.txt"), "inside");
         }},
        {"a FIFO where the file goes: replaced, no hang",
         [&](Scratch& s) {
             prepare(s);
             // Opening a FIFO for writing blocks until someone reads from it, so an extraction
             // that opened it would hang the test. The assertion returns from this lambda only.
             ASSERT_EQ(::mkfifo((s.out / "f.txt").c_str(), 0666), 0);
         },
         {stored("f.txt", "inside")},
         "",
         [&](Scratch& s) { EXPECT_EQ(read_bytes(s.out / "f.txt"), "inside"); }},
        {"an existing directory for a directory entry",
         [&](Scratch& s) {
             prepare(s);
             fs::create_directories(s.out / "d");
         },
         {dir("d/"), stored("d/x", "x")},
         "",
         [&](Scratch& s) { EXPECT_EQ(read_bytes(s.out / "d" / "x"), "x"); }},
        {"a stored link entry followed by an entry through it",
         [&](Scratch& s) { prepare(s); },
         {[&] {
              // The entry is made up on the spot by a lambda that is called at once. As stored
              // links are written out as regular files, "l" holds the text "../outside", and the
              // next entry finds a file where it needs a directory.
              Entry l = stored("l", "../outside");
              l.made_by = (3 << 8) | 30;
              l.external = 0120777u << 16;
              return l;
          }(),
          stored("l/target.txt", "pwned")},
         "Failed to create file: Not a directory (os error 20)",
         [&](Scratch& s) {
             outside_untouched(s);
             EXPECT_EQ(read_bytes(s.out / "l"), "../outside");
         }},
    };
    for (const DiskCase& c : cases) {
        SCOPED_TRACE(c.label);
        Scratch s;
        // Has to run before the extraction, which writes the archive itself but leaves everything
        // in out as setup made it.
        c.setup(s);
        auto err = s.extract(c.entries);
        if (c.error.empty()) EXPECT_EQ(err, std::nullopt);
        else EXPECT_EQ(err, c.error);
        c.check(s);
    }
}

TEST(ZipExtract, FilesAndDirectoriesGetDefaultModes) {
    Scratch s;
    // The mask decides the mode of new files, so it is fixed for the call and put back before the
    // checks, which may leave the test early.
    mode_t old = ::umask(022);
    Entry exec = stored("run.sh", "#!/bin/sh\n");
    exec.made_by = (3 << 8) | 30;
    exec.external = 0100755u << 16;
    auto err = s.extract({exec, dir("d/")});
    ::umask(old);
    ASSERT_EQ(err, std::nullopt);
    struct stat st;
    ASSERT_EQ(::stat((s.out / "run.sh").c_str(), &st), 0);
    // 0666 without the bits of 022 is 0644: the 0755 stored in the archive is not applied. The
    // mask 07777 would also show a set-user-ID, set-group-ID or sticky bit. A directory starts
    // from 0777 and so ends at 0755.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((s.out / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// ------------------------------------------------------------------ memory stays flat

long status_kib(const std::string& key) {
    // Finds a line such as "VmRSS:     1234 kB". stol skips the blanks after the key and stops
    // before the unit. The key has to include its colon, and -1 means that there is no such line.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// A sanitizer keeps shadow memory beside the program's own, so under one the
// resident size says nothing about what the extraction holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The test for single features is nested, because a compiler without __has_feature could not even
// parse it in the same condition.
#define VELTA_TEST_SANITIZED 1
#endif
#endif
#ifndef VELTA_TEST_SANITIZED
#define VELTA_TEST_SANITIZED 0
#endif
// A constant and not another #if in the test, so both branches are compiled in every build.
constexpr bool kSanitized = VELTA_TEST_SANITIZED;

TEST(ZipExtract, LargeEntriesStreamInChunks) {
    // 128 MiB of content in entries a few KiB long: held whole, any of them
    // would raise the peak resident size by far more than the bound below.
    const size_t size = 128u << 20;
    // Each 4 KiB block starts with its number, so no block reads like another.
    auto byte_at = [](size_t i) {
        // The first two bytes of a 4096-byte block hold its number, low byte first. Block 300
        // starts with 44 and 1, as 300 = 256 + 44. There are 32,768 blocks in 128 MiB, so two
        // bytes are enough to tell them apart.
        return i % 4096 == 0 ? static_cast<char>(i >> 12) : i % 4096 == 1 ? static_cast<char>(i >> 20) : '\0';
    };
    std::string content(size, '\0');
    for (size_t i = 0; i < size; i += 4096) content[i] = byte_at(i), content[i + 1] = byte_at(i + 1);
    std::vector<Entry> entries = {zstd("z.bin", content), deflated("d.bin", content)};
    std::string archive = build_zip(entries);
    content.clear();
    // clear alone keeps the buffer. What is still resident when the measurement starts raises the
    // starting size, and memory that is reused later would hide real growth, so the large strings
    // are given up first.
    content.shrink_to_fit();
    entries.clear();

    Scratch s;
    // Written here and not through Scratch::extract, so that the archive string can be released
    // before the measurement.
    write_bytes(s.archive, archive);
    archive.clear();
    archive.shrink_to_fit();

    // Reset the peak resident size to the current one, extract, read the peak.
    std::string unmeasured;
    if (kSanitized) {
        unmeasured = "a sanitizer's shadow memory makes the resident size meaningless";
    } else {
        std::ofstream clear("/proc/self/clear_refs");
        // Writing 5 to this file makes Linux set the peak, VmHWM, back to the current resident
        // size. Without it the peak would still include the 128 MiB built above.
        clear << "5";
        // Sends the write out now, so that a refusal by the kernel shows in the stream's state on
        // the next line.
        clear.flush();
        if (!clear) unmeasured = "cannot reset the peak resident size";
    }
    long before_kib = status_kib("VmRSS:");
    EXPECT_EQ(extraction_failure(s.archive, s.out), std::nullopt);
    // Read directly after the extraction, before the read-back below can add its own buffers.
    long peak_kib = status_kib("VmHWM:");

    // The streamed output, read back a block at a time.
    for (const char* name : {"z.bin", "d.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::file_size(s.out / name), size);
        std::ifstream in(s.out / name, std::ios::binary);
        std::string block(1u << 20, '\0');
        size_t at = 0, first_wrong = size;
        // The read of a short last block fails but still delivers bytes, which gcount reports. The
        // loop ends only when nothing came.
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            // first_wrong stays at size as long as all bytes match, and the scan stops at the
            // first one that does not.
            for (size_t i = 0; i < static_cast<size_t>(in.gcount()) && first_wrong == size; ++i)
                if (block[i] != byte_at(at + i)) first_wrong = at + i;
            at += static_cast<size_t>(in.gcount());
        }
        EXPECT_EQ(at, size);
        EXPECT_EQ(first_wrong, size) << "the first wrong byte";
    }

    // Stands after the content checks, so these also run where memory cannot be measured.
    if (!unmeasured.empty()) GTEST_SKIP() << "peak resident size not checked: " << unmeasured;
    // The bound is 32 MiB, a quarter of one entry's content.
    EXPECT_LT(peak_kib - before_kib, 32 * 1024) << "peak resident size grew by " << peak_kib - before_kib << " KiB";
}

// ------------------------------------------------------------------ the command-line tool

std::optional<fs::path> tool_path() {
    // On Linux this link leads to the running test binary, so the tool is looked for beside it
    // whatever the working directory is.
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path tool = self.parent_path() / "velta_unzip";
    if (fs::exists(tool)) return tool;
    return std::nullopt;
}

TEST(VeltaUnzipTool, ExitCodesAndErrorText) {
    auto tool = tool_path();
    if (!tool) GTEST_SKIP() << "velta_unzip is not built beside the tests";
    Scratch s;
    write_bytes(s.archive, build_zip({stored("a/x.txt", "x")}));
    std::string ok = "\"" + tool->string() + "\" \"" + s.archive.string() + "\" \"" + s.out.string() + "\"";
    // system returns a wait status and not the exit code, hence WEXITSTATUS.
    EXPECT_EQ(WEXITSTATUS(std::system(ok.c_str())), 0);
    EXPECT_EQ(read_bytes(s.out / "a" / "x.txt"), "x");

    fs::path err_file = s.tmp / "stderr.txt";
    std::string bad = "\"" + tool->string() + "\" \"" + (s.tmp / "missing.zip").string() + "\" \"" + s.out.string() +
                      "\" 2>\"" + err_file.string() + "\"";
    EXPECT_EQ(WEXITSTATUS(std::system(bad.c_str())), 1);
    // Nothing but the error text and one newline may reach the error output.
    EXPECT_EQ(read_bytes(err_file), "Failed to open zip file: No such file or directory (os error 2)\n");
}

TEST(VeltaUnzipTool, AFailedWriteStopsTheEntryWithTheSystemText) {
    // A file size limit makes the writes fail part way through an entry of
    // many pieces and through one of a few.
    auto tool = tool_path();
    if (!tool) GTEST_SKIP() << "velta_unzip is not built beside the tests";
    // Entries of 20 MB are written from a second thread, which here fails at
    // its first piece or at a later one.
    struct Case {
        size_t size;
        bool zstd;
        size_t limit_blocks;  // of 512 bytes
    };
    // 1024 blocks are 524,288 bytes, inside the first 4 MiB piece. 25,000 blocks are 12,800,000
    // bytes, just past three pieces (12,582,912), so that failure comes in the fourth.
    for (const Case& c :
         {Case{4'000'000, false, 1024}, Case{900'000, false, 1024}, Case{20'000'000, false, 1024},
          Case{20'000'000, true, 1024}, Case{20'000'000, false, 25'000}, Case{20'000'000, true, 25'000}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.zstd ? " zstd " : " deflate ") + std::to_string(c.limit_blocks));
        const std::string content = text_of(c.size, 43);
        Scratch s;
        // The archive is written by the test process, which has no limit; only the tool runs under
        // one.
        write_bytes(s.archive, build_zip({c.zstd ? zstd("big.txt", content) : deflated("big.txt", content),
                                          stored("after.txt", "never")}));
        fs::path err_file = s.tmp / "stderr.txt";
        // SIGXFSZ ignored, so the write past the limit fails with EFBIG.
        std::string cmd = "sh -c 'trap \"\" XFSZ; ulimit -f " + std::to_string(c.limit_blocks) +
                          "; exec \"$0\" \"$1\" \"$2\"' \"" + tool->string() + "\" \"" + s.archive.string() + "\" \"" +
                          s.out.string() + "\" 2>\"" + err_file.string() + "\"";
        // exec puts the tool in the place of the shell, so the status is its own, and both the
        // limit and the ignored signal carry over to it. The paths come in as $0, $1 and $2, which
        // spares quoting them inside the script.
        EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
        EXPECT_EQ(read_bytes(err_file), "Failed to write file: File too large (os error 27)\n");
        // The file is filled exactly up to the limit and holds the right bytes: no piece was lost
        // or written out of place before the failure.
        EXPECT_TRUE(same_bytes(read_bytes(s.out / "big.txt"), content.substr(0, c.limit_blocks * 512)));
        EXPECT_FALSE(lexists(s.out / "after.txt"));
    }
}

}  // namespace
