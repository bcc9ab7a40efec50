#include "archive/zip_reader.hpp"

#include "utils/file_read.hpp"
#include "utils/text.hpp"

#include "archive/zip_crc.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>

namespace vv::archive {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;

constexpr uint64_t kEndSize = 22;  // end of central directory record without its comment
constexpr uint64_t kZip64LocatorSize = 20;
constexpr uint64_t kZip64EndSize = 56;       // without the extensible data
constexpr uint64_t kCentralHeaderSize = 46;  // without name, extra field and comment
constexpr uint64_t kLocalHeaderSize = 30;    // without name and extra field

// Texts of the reader's failures.
constexpr const char* kShortRead = "failed to fill whole buffer";
constexpr const char* kInvalidChecksum = "Invalid checksum";
constexpr const char* kRunsPast = "Entry data runs past its declared size";
constexpr const char* kShorter = "Entry data is shorter than its declared size";
constexpr const char* kCorruptDeflate = "corrupt deflate stream";

[[noreturn]] void invalid(const std::string& detail) { throw ZipError("invalid Zip archive: " + detail); }
[[noreturn]] void unsupported(const char* detail) { throw ZipError(std::string("unsupported Zip archive: ") + detail); }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Reads exactly len bytes at offset or fails with the short-read text.
void read_exact_at(ZipSource& src, uint64_t offset, void* buf, size_t len) {
    if (src.read_at(offset, buf, len) != len) throw ZipError(kShortRead);
}

// Sequential reader over the source through one buffer (the central directory).
class SeqReader {
public:
    SeqReader(ZipSource& src, uint64_t pos) : src_(src), pos_(pos), buf_(256 * 1024) {}

    void read(void* dst, size_t len) {
        auto* out = static_cast<uint8_t*>(dst);
        while (len > 0) {
            if (at_ == end_) fill();
            size_t n = std::min(len, end_ - at_);
            std::memcpy(out, buf_.data() + at_, n);
            at_ += n;
            out += n;
            len -= n;
        }
    }

    void read_string(std::string& s, size_t len) {
        s.resize(len);
        if (len) read(s.data(), len);
    }

private:
    void fill() {
        size_t got = src_.read_at(pos_, buf_.data(), buf_.size());
        if (got == 0) throw ZipError(kShortRead);
        pos_ += got;
        at_ = 0;
        end_ = got;
    }

    ZipSource& src_;
    uint64_t pos_;
    std::vector<uint8_t> buf_;
    size_t at_ = 0;
    size_t end_ = 0;
};

struct EndRecord {
    uint16_t disk_number;
    uint16_t disk_with_cd;
    uint16_t files_on_disk;
    uint16_t files;
    uint32_t cd_size;
    uint32_t cd_offset;
    uint16_t comment_len;

    // Fields that hold the Zip64 marker say nothing about disks.
    bool record_too_small() const {
        return disk_number == 0xFFFF || disk_with_cd == 0xFFFF || files_on_disk == 0xFFFF || files == 0xFFFF ||
               cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;
    }
};

// Finds the end record scanning back from the end of the source; returns its position.
uint64_t find_end_record(ZipSource& src, EndRecord& end) {
    uint64_t file_len = src.size();
    if (file_len < kEndSize) invalid("Invalid zip header");
    uint64_t tail_len = std::min<uint64_t>(file_len, kEndSize + 0xFFFF);
    uint64_t tail_start = file_len - tail_len;
    std::vector<uint8_t> tail(tail_len);
    read_exact_at(src, tail_start, tail.data(), tail.size());
    for (uint64_t pos = file_len - kEndSize;; --pos) {
        const uint8_t* p = tail.data() + (pos - tail_start);
        if (le32(p) == kEndSig) {
            end.disk_number = le16(p + 4);
            end.disk_with_cd = le16(p + 6);
            end.files_on_disk = le16(p + 8);
            end.files = le16(p + 10);
            end.cd_size = le32(p + 12);
            end.cd_offset = le32(p + 16);
            end.comment_len = le16(p + 20);
            // The comment must be there in full.
            if (pos + kEndSize + end.comment_len > file_len) throw ZipError(kShortRead);
            return pos;
        }
        if (pos == tail_start) break;
    }
    invalid("Could not find central directory end");
}

struct DirectoryCounts {
    uint64_t archive_offset;
    uint64_t directory_start;
    uint64_t number_of_files;
    uint64_t directory_size;
};

DirectoryCounts directory_counts(ZipSource& src, const EndRecord& end, uint64_t end_pos) {
    bool zip64 = false;
    uint32_t locator_disk = 0;
    uint64_t nominal_offset = 0;
    if (end_pos >= kZip64LocatorSize) {
        uint8_t loc[kZip64LocatorSize];
        read_exact_at(src, end_pos - kZip64LocatorSize, loc, sizeof loc);
        if (le32(loc) == kZip64LocatorSig) {
            zip64 = true;
            locator_disk = le32(loc + 4);
            nominal_offset = le64(loc + 8);
        }
    }
    if (!zip64) {
        uint64_t used = static_cast<uint64_t>(end.cd_size) + end.cd_offset;
        if (used > end_pos) invalid("Invalid central directory size or offset");
        uint64_t archive_offset = end_pos - used;
        return {archive_offset, end.cd_offset + archive_offset, end.files_on_disk, end.cd_size};
    }
    if (!end.record_too_small() && end.disk_number != locator_disk)
        unsupported("Support for multi-disk files is not implemented");
    // Data may be prepended to the archive: search forward from the nominal
    // offset of the Zip64 end record to the last place it could start.
    if (end_pos < kZip64EndSize + kZip64LocatorSize) invalid("File cannot contain ZIP64 central directory end");
    uint64_t upper = end_pos - (kZip64EndSize + kZip64LocatorSize);
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t pos = nominal_offset; pos <= upper;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), upper - pos + 4));
        size_t got = src.read_at(pos, buf.data(), want);
        if (got < 4) throw ZipError(kShortRead);
        for (size_t i = 0; i + 4 <= got && pos + i <= upper; ++i) {
            if (le32(buf.data() + i) != kZip64EndSig) continue;
            uint64_t at = pos + i;
            uint8_t rec[kZip64EndSize];
            read_exact_at(src, at, rec, sizeof rec);
            uint64_t archive_offset = at - nominal_offset;
            uint32_t disk_number = le32(rec + 16);
            uint32_t disk_with_cd = le32(rec + 20);
            uint64_t files = le64(rec + 32);
            uint64_t cd_size = le64(rec + 40);
            uint64_t cd_offset = le64(rec + 48);
            if (disk_number != disk_with_cd) unsupported("Support for multi-disk files is not implemented");
            if (cd_offset > std::numeric_limits<uint64_t>::max() - archive_offset)
                invalid("Invalid central directory size or offset");
            return {archive_offset, cd_offset + archive_offset, files, cd_size};
        }
        pos += got - 3;
    }
    invalid("Could not find ZIP64 central directory end");
}

// The Zip64 extended information field replaces the fields that hold the marker.
// A truncated extra field is ignored, as far as it goes.
void parse_extra_field(ZipEntry& e, const std::string& extra) {
    auto* p = reinterpret_cast<const uint8_t*>(extra.data());
    size_t len = extra.size();
    size_t at = 0;
    while (at + 4 <= len) {
        uint16_t kind = le16(p + at);
        uint16_t size = le16(p + at + 2);
        at += 4;
        size_t field_end = at + size;
        if (kind == 0x0001) {
            size_t q = at;
            auto take = [&](uint64_t& field) {
                if (q + 8 > len) return false;
                field = le64(p + q);
                q += 8;
                return true;
            };
            if (e.uncompressed_size == 0xFFFFFFFF && !take(e.uncompressed_size)) return;
            if (e.compressed_size == 0xFFFFFFFF && !take(e.compressed_size)) return;
            if (e.header_offset == 0xFFFFFFFF && !take(e.header_offset)) return;
        }
        at = field_end;
    }
}

// Refuses entries that share a local header or overlap: a central directory
// that points many records at one entry, or one entry into another's data,
// lets a small archive expand into any amount of output. An entry spans its
// local header, name, extra field and compressed data. The local headers are
// read in file order, several per read where they lie close together; an
// entry whose local header cannot be read, or is no local header, is taken
// as spanning at least the fixed part of the header and its data (opening it
// reports the fault).
void check_entry_layout(ZipSource& src, const std::vector<ZipEntry>& entries) {
    const size_t n = entries.size();
    if (n < 2) return;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        uint64_t ha = entries[a].header_offset, hb = entries[b].header_offset;
        return ha != hb ? ha < hb : a < b;
    });
    auto pair = [](size_t a, size_t b) {
        return std::to_string(std::min(a, b)) + " and " + std::to_string(std::max(a, b));
    };

    constexpr uint64_t kWindow = 64 * 1024;
    const uint64_t source_size = src.size();
    std::vector<uint8_t> window(kWindow);
    uint64_t win_start = 0, win_len = 0;
    uint64_t prev_end = 0;
    for (size_t k = 0; k < n; ++k) {
        const ZipEntry& e = entries[order[k]];
        const uint64_t h = e.header_offset;
        if (k > 0) {
            const ZipEntry& prev = entries[order[k - 1]];
            if (prev.header_offset == h) invalid("Entries " + pair(order[k - 1], order[k]) + " share a local header");
            if (h < prev_end) invalid("Entries " + pair(order[k - 1], order[k]) + " overlap");
        }
        bool in_window = h >= win_start && h - win_start <= win_len && win_len - (h - win_start) >= kLocalHeaderSize;
        if (!in_window && h < source_size) {
            // Read from this header to the end of the last one that lies within the window.
            uint64_t len = kLocalHeaderSize;
            for (size_t j = k + 1; j < n; ++j) {
                uint64_t d = entries[order[j]].header_offset - h;
                if (d > kWindow - kLocalHeaderSize) break;
                len = d + kLocalHeaderSize;
            }
            len = std::min(len, source_size - h);
            win_start = h;
            try {
                win_len = src.read_at(h, window.data(), static_cast<size_t>(len));
            } catch (const ZipError&) {
                win_len = 0;  // opening the entry reports the failure
            }
        }
        uint64_t span = kLocalHeaderSize;
        uint64_t at = h - win_start;
        if (h >= win_start && at <= win_len && win_len - at >= kLocalHeaderSize) {
            const uint8_t* p = window.data() + at;
            if (le32(p) == kLocalHeaderSig) span += le16(p + 26) + le16(p + 28);
        }
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        span = e.compressed_size > kMax - span ? kMax : span + e.compressed_size;
        prev_end = h > kMax - span ? kMax : h + span;
    }
}

// CP437 code points of the bytes 0x80-0xFF.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        utils::text::append_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
    }
    return out;
}

// ---------------------------------------------------------------- sources

FileSource::FileSource(const std::string& path) {
    if (utils::files::has_nul(path)) throw ZipError(std::string(kNulInPath));
    do {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    } while (!fd_.is_open() && errno == EINTR);
    if (!fd_.is_open()) throw ZipError(utils::text::os_error(errno));
    struct stat st;
    if (::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

uint64_t FileSource::size() {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) throw ZipError(utils::text::os_error(errno));
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) throw ZipError(utils::text::os_error(errno));
    return static_cast<uint64_t>(end);
}

size_t FileSource::read_at(uint64_t offset, void* buf, size_t len) {
    utils::files::BlockRead got = utils::files::read_block_at(fd_.get(), offset, buf, len);
    if (got.error != 0) throw ZipError(utils::text::os_error(got.error));
    return got.bytes;
}

// ---------------------------------------------------------------- archive

ZipArchive::ZipArchive(ZipSource& source) : source_(source) {
    EndRecord end{};
    uint64_t end_pos = find_end_record(source, end);
    if (!end.record_too_small() && end.disk_number != end.disk_with_cd)
        unsupported("Support for multi-disk files is not implemented");
    DirectoryCounts counts = directory_counts(source, end, end_pos);

    // A count larger than the directory can hold is not trusted for the reservation.
    uint64_t cap = std::min<uint64_t>(counts.number_of_files, end_pos / kCentralHeaderSize + 1);
    entries_.reserve(static_cast<size_t>(cap));

    SeqReader in(source, counts.directory_start);
    uint8_t h[kCentralHeaderSize];
    std::string extra, comment;
    for (uint64_t i = 0; i < counts.number_of_files; ++i) {
        in.read(h, sizeof h);
        if (le32(h) != kCentralHeaderSig) invalid("Invalid Central Directory header");
        ZipEntry e;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        uint16_t name_len = le16(h + 28);
        uint16_t extra_len = le16(h + 30);
        uint16_t comment_len = le16(h + 32);
        e.header_offset = le32(h + 42);
        in.read_string(e.name_raw, name_len);
        in.read_string(extra, extra_len);
        in.read_string(comment, comment_len);
        e.name = (e.flags & (1u << 11)) ? utils::text::utf8_lossy(e.name_raw) : cp437_to_utf8(e.name_raw);
        parse_extra_field(e, extra);
        if (e.header_offset > std::numeric_limits<uint64_t>::max() - counts.archive_offset)
            invalid("Archive header is too large");
        e.header_offset += counts.archive_offset;
        entries_.push_back(std::move(e));
    }
    check_entry_layout(source, entries_);
}

// ---------------------------------------------------------------- entry content

struct EntryReader::Impl {
    std::vector<uint8_t> in = std::vector<uint8_t>(kInputChunk);
    std::vector<uint8_t> out;  // allocated on the first compressed entry

    ZipSource* src = nullptr;
    uint16_t method = 0;
    uint32_t expected_crc = 0;
    uint32_t crc = 0;
    uint64_t declared = 0;   // uncompressed size from the central directory
    uint64_t produced = 0;   // content handed out so far
    uint64_t file_pos = 0;   // next compressed byte to read from the source
    uint64_t remaining = 0;  // compressed bytes not yet read from the source
    size_t in_pos = 0;
    size_t in_end = 0;
    bool finished = false;  // the decompressor saw the end of its stream
    bool done = true;

    std::unique_ptr<inflate_state> isal;  // raw deflate, with its 32 KiB window; made on the first deflate entry
    bz_stream bz{};
    bool bz_active = false;
    ZSTD_DCtx* zd = nullptr;

    ~Impl() {
        if (bz_active) BZ2_bzDecompressEnd(&bz);
        if (zd) ZSTD_freeDCtx(zd);
    }

    // Reads the next piece of compressed input; false when none is left.
    bool refill() {
        if (remaining == 0) return false;
        size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), remaining));
        size_t got = src->read_at(file_pos, in.data(), want);
        file_pos += got;
        remaining = got < want ? 0 : remaining - got;  // a short read is the end of the source
        in_pos = 0;
        in_end = got;
        return got > 0;
    }

    size_t out_capacity(size_t cap) const {
        // One byte more than the declared size allows, so that an overlong entry shows.
        uint64_t room = declared - produced + 1;
        return static_cast<size_t>(std::min<uint64_t>(cap, room == 0 ? cap : room));
    }

    void account(const uint8_t* data, size_t len) {
        if (len > declared - produced) throw ZipError(kRunsPast);
        produced += len;
        crc = crc32_update(crc, data, len);
    }

    void finish(bool complete) {
        done = true;
        if (crc != expected_crc) throw ZipError(kInvalidChecksum);
        if (!complete) throw ZipError(kRunsPast);
        if (produced < declared) throw ZipError(kShorter);
    }

    static const char* bzip2_text(int rc) {
        switch (rc) {
            case BZ_SEQUENCE_ERROR: return "bzip2: sequence of operations invalid";
            case BZ_PARAM_ERROR: return "bzip2: invalid parameters";
            case BZ_MEM_ERROR: return "bzip2: out of memory";
            case BZ_DATA_ERROR_MAGIC: return "bzip2: bz2 header missing";
            default: return "bzip2: invalid data";
        }
    }

    // One call of the decompressor on what input is in hand, into dst.
    // Returns the bytes written to dst; sets finished at the end of a stream.
    size_t decompress(uint8_t* dst, size_t room, size_t& consumed) {
        const uint8_t* src_in = in.data() + in_pos;
        size_t avail = in_end - in_pos;
        size_t cap = out_capacity(room);
        size_t written = 0;
        consumed = 0;
        switch (method) {
            case kDeflated: {
                inflate_state& st = *isal;
                st.next_in = const_cast<uint8_t*>(src_in);
                st.avail_in = static_cast<uint32_t>(avail);
                st.next_out = dst;
                st.avail_out = static_cast<uint32_t>(cap);
                // Every failure ISA-L reports (a bad block type or stored length,
                // an invalid code or symbol, a distance beyond the output) is a
                // corrupt stream.
                if (isal_inflate(&st) < 0) throw ZipError(kCorruptDeflate);
                consumed = avail - st.avail_in;
                written = cap - st.avail_out;
                finished = st.block_state == ISAL_BLOCK_FINISH;
                break;
            }
            case kBzip2: {
                bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(src_in));
                bz.avail_in = static_cast<unsigned>(avail);
                bz.next_out = reinterpret_cast<char*>(dst);
                bz.avail_out = static_cast<unsigned>(cap);
                int rc = BZ2_bzDecompress(&bz);
                consumed = avail - bz.avail_in;
                written = cap - bz.avail_out;
                if (rc == BZ_STREAM_END) {
                    finished = true;
                } else if (rc != BZ_OK) {
                    throw ZipError(bzip2_text(rc));
                }
                break;
            }
            case kZstd: {
                ZSTD_inBuffer zin{src_in, avail, 0};
                ZSTD_outBuffer zout{dst, cap, 0};
                size_t rc = ZSTD_decompressStream(zd, &zout, &zin);
                if (ZSTD_isError(rc)) throw ZipError(ZSTD_getErrorName(rc));
                consumed = zin.pos;
                written = zout.pos;
                // A frame is complete; more input may start another one.
                finished = rc == 0;
                break;
            }
        }
        in_pos += consumed;
        return written;
    }

    // The next piece of content: a stored entry's straight from the input
    // buffer, a compressed entry's decompressed into dst (at most cap bytes).
    bool next(uint8_t* dst, size_t cap, const uint8_t*& data, size_t& len) {
        if (done) return false;
        if (method == kStored) {
            if (in_pos == in_end && !refill()) {
                finish(true);
                return false;
            }
            data = in.data() + in_pos;
            len = std::min(in_end - in_pos, cap);
            in_pos += len;
            account(data, len);
            return true;
        }
        for (;;) {
            if (in_pos == in_end) refill();
            bool no_input = in_pos == in_end;
            // Deflate and bzip2 end with their stream (what follows it is ignored);
            // zstd goes on with the next frame while input is left.
            if (finished && (method != kZstd || no_input)) {
                finish(true);
                return false;
            }
            size_t consumed = 0;
            size_t written = decompress(dst, cap, consumed);
            if (written > 0) {
                account(dst, written);
                data = dst;
                len = written;
                return true;
            }
            if (finished) continue;
            if (no_input) {
                finish(finished);
                return false;
            }
            if (consumed == 0) {
                // Input in hand and room for output, yet no progress: the stream is broken.
                throw ZipError(method == kDeflated ? kCorruptDeflate
                               : method == kBzip2  ? "bzip2: invalid data"
                                                   : "Data corruption detected");
            }
        }
    }
};

EntryReader::EntryReader() : impl_(std::make_unique<Impl>()) {}
EntryReader::~EntryReader() = default;

void EntryReader::open(ZipArchive& archive, size_t index) {
    Impl& s = *impl_;
    s.done = true;
    const ZipEntry& e = archive.entry(index);
    if (e.encrypted()) unsupported("Password required to decrypt file");
    ZipSource& src = archive.source();

    // Read the local header and, for a small entry, its whole data at once.
    uint64_t guess = kLocalHeaderSize + 1024 + std::min<uint64_t>(e.compressed_size, s.in.size());
    size_t want = static_cast<size_t>(std::min<uint64_t>(s.in.size(), guess));
    size_t got = src.read_at(e.header_offset, s.in.data(), want);
    if (got < 4) throw ZipError(kShortRead);
    if (le32(s.in.data()) != kLocalHeaderSig) invalid("Invalid local file header");
    if (got < kLocalHeaderSize) throw ZipError(kShortRead);
    uint64_t header_len = kLocalHeaderSize + le16(s.in.data() + 26) + le16(s.in.data() + 28);

    switch (e.method) {
        case kStored:
        case kDeflated:
        case kBzip2:
        case kZstd: break;
        default: unsupported("Compression method not supported");
    }

    s.src = &src;
    s.method = e.method;
    s.expected_crc = e.crc32;
    s.crc = 0;
    s.declared = e.uncompressed_size;
    s.produced = 0;
    s.finished = false;
    bool source_ended = got < want;
    if (header_len < got) {
        s.in_pos = static_cast<size_t>(header_len);
        s.in_end = static_cast<size_t>(header_len + std::min<uint64_t>(got - header_len, e.compressed_size));
    } else {
        s.in_pos = s.in_end = 0;
    }
    uint64_t in_hand = s.in_end - s.in_pos;
    s.remaining = source_ended ? 0 : e.compressed_size - in_hand;
    s.file_pos = e.header_offset + header_len + in_hand;

    if (e.method != kStored && s.out.empty()) s.out.resize(kOutputChunk);
    switch (e.method) {
        case kDeflated: {
            if (!s.isal) s.isal = std::make_unique<inflate_state>();
            isal_inflate_init(s.isal.get());  // raw deflate (no wrapper, no checksum), the full window
            break;
        }
        case kBzip2: {
            if (s.bz_active) {
                BZ2_bzDecompressEnd(&s.bz);
                s.bz_active = false;
            }
            s.bz = bz_stream{};
            int rc = BZ2_bzDecompressInit(&s.bz, 0, 0);
            if (rc != BZ_OK) throw ZipError(Impl::bzip2_text(rc));
            s.bz_active = true;
            break;
        }
        case kZstd: {
            if (!s.zd) {
                s.zd = ZSTD_createDCtx();
                if (!s.zd) throw ZipError("out of memory");
            } else {
                ZSTD_DCtx_reset(s.zd, ZSTD_reset_session_only);
            }
            break;
        }
        default: break;
    }
    s.done = false;
}

bool EntryReader::next(const uint8_t*& data, size_t& len) {
    try {
        Impl& s = *impl_;
        return s.next(s.out.data(), s.method == kStored ? s.in.size() : s.out.size(), data, len);
    } catch (...) {
        impl_->done = true;  // a failed entry yields nothing more
        throw;
    }
}

size_t EntryReader::next_into(uint8_t* dst, size_t cap) {
    try {
        const uint8_t* data;
        size_t len;
        if (!impl_->next(dst, cap, data, len)) return 0;
        if (data != dst) std::memcpy(dst, data, len);  // a stored entry's piece
        return len;
    } catch (...) {
        impl_->done = true;
        throw;
    }
}

}  // namespace vv::archive
