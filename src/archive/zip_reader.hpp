// Our own zip archive reader: the central directory (Zip64 included), entry
// names in CP437 or UTF-8 (flag bit 11), and streamed entry content for the
// methods stored (0), deflate (8, ISA-L), bzip2 (12, libbz2) and zstd (93,
// libzstd), with the CRC-32 and the declared sizes checked. Reading only; no
// password is ever supplied, so an encrypted entry cannot be opened.
//
// Failures are reported as plain texts:
// "invalid Zip archive: {}", "unsupported Zip archive: {}", "Invalid checksum",
// or the operating system's error ("No such file or directory (os error 2)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fd.hpp"
#include "utils/paths.hpp"

namespace vv::archive {

// Compression methods this reader decompresses.
inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;
inline constexpr uint16_t kBzip2 = 12;
inline constexpr uint16_t kZstd = 93;

// A failure of the reader; what() is the text as displayed.
struct ZipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text of the error a path holding a NUL byte gives.
using utils::files::kNulInPath;

// A readable, seekable source of an archive.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    // The length of the source in bytes. Throws ZipError.
    virtual uint64_t size() = 0;
    // Reads up to len bytes at offset; fewer only at the end of the source.
    // Throws ZipError on an input/output failure.
    virtual size_t read_at(uint64_t offset, void* buf, size_t len) = 0;
    // True when the source is the file with this device and inode number.
    virtual bool is_file(uint64_t /*dev*/, uint64_t /*ino*/) const { return false; }
};

// A local file read with pread().
class FileSource final : public ZipSource {
public:
    // Opens the file for reading; throws ZipError with the operating
    // system's text (or kNulInPath).
    explicit FileSource(const std::string& path);
    uint64_t size() override;
    size_t read_at(uint64_t offset, void* buf, size_t len) override;
    bool is_file(uint64_t dev, uint64_t ino) const override { return dev == dev_ && ino == ino_; }

private:
    utils::files::Fd fd_;
    uint64_t dev_ = 0;
    uint64_t ino_ = 0;
};

// One central-directory record.
struct ZipEntry {
    std::string name;      // decoded: UTF-8 when flag bit 11 is set (invalid bytes replaced), else CP437
    std::string name_raw;  // the bytes as stored
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t header_offset = 0;  // of the local header, archive offset applied

    bool encrypted() const { return (flags & 1) != 0; }
    bool is_dir() const { return !name.empty() && name.back() == '/'; }
};

// The central directory of an archive over a source. The source must outlive it.
class ZipArchive {
public:
    // Reads the end record(s) and the central directory, and refuses an
    // archive whose entries share a local header or overlap ("invalid Zip
    // archive: Entries {} and {} share a local header" / "... overlap", the
    // indices in central-directory order). Throws ZipError.
    explicit ZipArchive(ZipSource& source);

    size_t size() const { return entries_.size(); }
    const ZipEntry& entry(size_t index) const { return entries_.at(index); }
    ZipSource& source() { return source_; }

private:
    ZipSource& source_;
    std::vector<ZipEntry> entries_;
};

// Streams the content of one entry after another. One object can be reused
// for many entries (its buffers and decompression contexts are kept), which
// keeps memory flat and the per-entry cost low.
class EntryReader {
public:
    // Sizes of the input (compressed) and output (decompressed) buffers.
    static constexpr size_t kInputChunk = 256 * 1024;
    static constexpr size_t kOutputChunk = 256 * 1024;

    EntryReader();
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Opens the entry at index: refuses an encrypted entry, reads its local
    // header and refuses an unsupported method. Throws ZipError.
    void open(ZipArchive& archive, size_t index);

    // The next piece of content: sets data/len and returns true, or returns
    // false at the end of the entry once the CRC-32 and the declared size
    // have been checked. The piece stays valid until the next call. Throws
    // ZipError ("Invalid checksum", a decompressor's text, a size mismatch, an
    // input/output failure).
    bool next(const uint8_t*& data, size_t& len);

    // The same, decompressing (or copying) the next piece into dst instead:
    // returns its length (at most cap, cap > 0), or 0 at the end of the entry
    // once checked. Throws as next() does.
    size_t next_into(uint8_t* dst, size_t cap);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// CP437 bytes to UTF-8 text (0x00-0x7F unchanged).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace vv::archive
