#include "archive/extract.hpp"

#include "utils/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/dir.hpp"
#include "utils/fd.hpp"
#include "utils/interrupt.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::archive {

namespace {

// Waits until `ready()` holds. Timed waits in a loop instead of
// condition_variable::wait: the untimed wait is a libstdc++ symbol of a newer
// version than the rest of the module needs, which would raise the glibc
// baseline of the binary wheel.
template <class Ready>
void wait_until_true(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!cv.wait_for(lock, std::chrono::seconds(1), ready)) {
    }
}

using utils::files::has_nul;
using utils::files::kNulInPath;

// An extraction fails with a ValueError, as every caller raises it.
[[noreturn]] void fail(std::string text) { throw value_error(std::move(text)); }

using utils::files::Fd;

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The errno of a directory component that is not usable: a symbolic link
// (never followed) shows as ELOOP.
int component_error(int dirfd, const char* name, int err) {
    if (err == ENOTDIR) {
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    }
    return err;
}

// Where the walk through the directories of an entry failed.
struct WalkError {
    int err;        // errno, or 0 for a NUL byte
    bool existing;  // at a component that exists (not while creating)
    bool at_last;   // at the last component walked
};

// Writes the content of one large entry from a second thread while the
// calling thread decompresses the next piece into another buffer, so that
// decoding and writing overlap. The buffers go round a ring: the calling thread
// fills the free ones, the writer writes the full ones in order and calls
// nothing but write(). A failed write stops the ring: the calling thread sees it
// at its next piece and reports it. The destructor stops and joins the writer
// whatever the way out (an error, an exception); buffers are kept for the next
// entry, so memory stays at kPieces * kPiece however large the entries.
class OverlappedWriter {
public:
    static constexpr size_t kPiece = 4 << 20;
    static constexpr size_t kPieces = 3;

    // One entry's writing to fd; joins the writer when it ends.
    class Run {
    public:
        Run(OverlappedWriter& w, int fd) : w_(w) {
            w_.fd_ = fd;
            w_.head_ = w_.queued_ = 0;
            w_.err_ = 0;
            w_.stop_ = false;
            w_.failed_.store(false, std::memory_order_relaxed);
            w_.thread_ = std::thread([this] { w_.write_loop(); });
        }
        ~Run() {
            {
                std::lock_guard<std::mutex> lock(w_.m_);
                w_.stop_ = true;
            }
            w_.cv_.notify_all();
            w_.thread_.join();
        }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

        // The buffer to fill next, once one is free; nullptr when a write failed.
        uint8_t* free_buffer() {
            std::unique_lock<std::mutex> lock(w_.m_);
            wait_until_true(w_.cv_, lock, [&] { return w_.err_ != 0 || w_.queued_ < kPieces; });
            if (w_.err_) return nullptr;
            return w_.buffers_[(w_.head_ + w_.queued_) % kPieces].get();
        }
        // Hands the buffer from free_buffer(), filled with len bytes, to the writer.
        void submit(size_t len) {
            {
                std::lock_guard<std::mutex> lock(w_.m_);
                w_.lengths_[(w_.head_ + w_.queued_) % kPieces] = len;
                ++w_.queued_;
            }
            w_.cv_.notify_all();
        }
        // Waits until every piece handed over is written; the errno of a failed write, else 0.
        int finish() {
            std::unique_lock<std::mutex> lock(w_.m_);
            wait_until_true(w_.cv_, lock, [&] { return w_.err_ != 0 || w_.queued_ == 0; });
            return w_.err_;
        }
        // True once a write failed (checked between pieces of decoding).
        bool failed() const { return w_.failed_.load(std::memory_order_relaxed); }

    private:
        OverlappedWriter& w_;
    };

    // Allocates the buffers on first use.
    void prepare() {
        if (buffers_[0]) return;
        for (auto& b : buffers_) b.reset(new uint8_t[kPiece]);
    }

private:
    void write_loop() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            wait_until_true(cv_, lock, [&] { return stop_ || queued_ > 0; });
            if (stop_) return;
            const uint8_t* data = buffers_[head_].get();
            size_t len = lengths_[head_];
            lock.unlock();
            int err = utils::files::write_all(fd_, data, len);
            lock.lock();
            if (err) {
                err_ = err;
                failed_.store(true, std::memory_order_relaxed);
                cv_.notify_all();
                return;
            }
            head_ = (head_ + 1) % kPieces;
            --queued_;
            cv_.notify_all();
        }
    }

    std::unique_ptr<uint8_t[]> buffers_[kPieces];
    size_t lengths_[kPieces] = {};
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
    int fd_ = -1;
    size_t head_ = 0;    // the oldest full buffer
    size_t queued_ = 0;  // full buffers, from head_ on
    int err_ = 0;
    bool stop_ = false;
    std::atomic<bool> failed_{false};
};

// Writes entries below one destination directory, never leaving it: every
// path is walked component by component from the destination's descriptor
// with symbolic links refused, so neither a name nor a link inside the
// destination can lead outside it.
class Extractor {
public:
    Extractor(int dest_fd, std::string dest, const archive::ZipSource& source)
        : dest_fd_(dest_fd), dest_(std::move(dest)), source_(source) {}

    // Directory entry: every component, created when missing.
    void make_dir(const std::vector<std::string_view>& comps) {
        for (auto c : comps)
            if (has_nul(c)) fail("Failed to create directory: " + std::string(kNulInPath));
        int fd;
        WalkError we{};
        if (!walk(comps, comps.size(), fd, we)) {
            int err = we.err;
            // mkdir() on an existing non-directory reports EEXIST.
            if (we.existing && we.at_last && err == ENOTDIR) err = EEXIST;
            fail("Failed to create directory: " + utils::text::os_error(err));
        }
    }

    // File entry: the parent directories, then a fresh regular file filled from the reader.
    void write_file(const std::vector<std::string_view>& comps, const archive::ZipEntry& entry,
                    archive::EntryReader& reader) {
        if (comps.empty()) fail("Failed to create file: " + utils::text::os_error(EISDIR));  // the destination itself
        size_t parents = comps.size() - 1;
        for (size_t i = 0; i < parents; ++i)
            if (has_nul(comps[i])) fail("Failed to create parent directory: " + std::string(kNulInPath));
        if (has_nul(comps.back())) fail("Failed to create file: " + std::string(kNulInPath));

        int dirfd;
        WalkError we{};
        if (!walk(comps, parents, dirfd, we)) {
            // A parent that exists (links followed)
            // is used as it is, so the failure is the file's; else the parent's.
            if (we.existing && parent_exists(comps, parents))
                fail("Failed to create file: " + utils::text::os_error(we.err));
            fail("Failed to create parent directory: " + utils::text::os_error(we.err));
        }
        name_.assign(comps.back());
        int err = 0;
        Fd file = create_file(dirfd, name_.c_str(), source_, err);
        if (!file.is_open()) fail("Failed to create file: " + utils::text::os_error(err));

        if (overlapped(entry)) write_overlapped(file.get(), reader);
        else write_in_turn(file.get(), reader);
        // A write failure that shows only when the file is closed (NFS, a
        // full quota) fails the entry too, naming the file.
        if (int err = file.close())
            fail("Failed to write file: " + path_below(comps, comps.size()) + ": " + utils::text::os_error(err));
    }

    void check_for_interrupts() { interrupts_.check_now_and_then(); }

private:
    // Entries written from a second thread: large compressed ones, whose
    // decoding then overlaps the writing.
    static bool overlapped(const archive::ZipEntry& entry) {
        return (entry.method == archive::kZstd || entry.method == archive::kDeflated) &&
               entry.uncompressed_size >= 2 * OverlappedWriter::kPiece;
    }

    // The content of one entry, each piece written as soon as it is read.
    void write_in_turn(int fd, archive::EntryReader& reader) {
        const uint8_t* data;
        size_t len;
        for (;;) {
            interrupts_.check_now_and_then();
            bool more;
            try {
                more = reader.next(data, len);
            } catch (const archive::ZipError& e) {
                fail(std::string("Failed to write file: ") + e.what());
            }
            if (!more) return;
            if (int err = utils::files::write_all(fd, data, len))
                fail("Failed to write file: " + utils::text::os_error(err));
        }
    }

    // The content of one entry through the overlapped writer: the same
    // failures as writing in turn, the same content on disk before a failure.
    void write_overlapped(int fd, archive::EntryReader& reader) {
        std::optional<OverlappedWriter::Run> started;
        try {
            writer_.prepare();
            started.emplace(writer_, fd);
        } catch (const std::exception&) {
            return write_in_turn(fd, reader);  // no memory or no thread to spare: write in turn
        }
        OverlappedWriter::Run& run = *started;
        constexpr size_t kStep = archive::EntryReader::kOutputChunk;
        for (;;) {
            uint8_t* buf = run.free_buffer();
            if (!buf) break;
            size_t filled = 0;
            bool end = false;
            std::optional<std::string> failure;
            try {
                while (filled < OverlappedWriter::kPiece && !run.failed()) {
                    interrupts_.check_now_and_then();  // an interrupt stops and joins the writer
                    size_t n = reader.next_into(buf + filled, std::min(kStep, OverlappedWriter::kPiece - filled));
                    if (n == 0) {
                        end = true;
                        break;
                    }
                    filled += n;
                }
            } catch (const archive::ZipError& e) {
                failure = std::string("Failed to write file: ") + e.what();
            }
            if (filled) run.submit(filled);
            if (end || failure) {
                // What came before a failure is written first; a failed write
                // of it is the failure reported, as writing in turn would.
                if (run.finish()) break;
                if (failure) fail(*failure);
                return;
            }
        }
        fail("Failed to write file: " + utils::text::os_error(run.finish()));
    }

    OverlappedWriter writer_;
    // Checked between pieces of content and between entries.
    utils::interrupt::Watch interrupts_;

    // Opens (creating what is missing) the first n components below the
    // destination; the result is owned by the cache. Returns false with we set.
    bool walk(const std::vector<std::string_view>& comps, size_t n, int& out, WalkError& we) {
        key_.clear();
        for (size_t i = 0; i < n; ++i) {
            if (i) key_.push_back('/');
            key_.append(comps[i]);
        }
        if (n == 0) {
            out = dest_fd_;
            return true;
        }
        if (cached_.is_open() && key_ == cached_key_) {
            out = cached_.get();
            return true;
        }
        int cur = dest_fd_;
        Fd owned;
        bool creating = false;
        for (size_t i = 0; i < n; ++i) {
            name_.assign(comps[i]);
            const char* c = name_.c_str();
            Fd next;
            if (!creating) {
                next.reset(::openat(cur, c, kDirFlags));
                if (!next.is_open()) {
                    if (errno != ENOENT) {
                        we = {component_error(cur, c, errno), true, i + 1 == n};
                        return false;
                    }
                    creating = true;
                }
            }
            if (creating) {
                if (::mkdirat(cur, c, 0777) != 0 && errno != EEXIST) {
                    we = {errno, false, i + 1 == n};
                    return false;
                }
                next.reset(::openat(cur, c, kDirFlags));
                if (!next.is_open()) {
                    we = {component_error(cur, c, errno), false, i + 1 == n};
                    return false;
                }
            }
            cur = next.get();
            owned = std::move(next);  // the directory above is closed
        }
        cached_ = std::move(owned);
        cached_key_ = key_;
        out = cached_.get();
        return true;
    }

    // The destination joined with the first n components.
    std::string path_below(const std::vector<std::string_view>& comps, size_t n) const {
        std::string path = dest_;
        for (size_t i = 0; i < n; ++i) {
            if (!path.empty() && path.back() != '/') path.push_back('/');
            path.append(comps[i]);
        }
        return path;
    }

    bool parent_exists(const std::vector<std::string_view>& comps, size_t n) const {
        const std::string path = path_below(comps, n);
        struct stat st;
        return ::stat(path.empty() ? "." : path.c_str(), &st) == 0;
    }

    // A regular file of our own at name in dirfd, empty: a new one, or an
    // existing unshared regular file truncated. Anything else there but a
    // directory (a symbolic link, a file with other hard links, a FIFO, the
    // archive being read, ...) is replaced, never written through. Returns the
    // open file, or none with err.
    static Fd create_file(int dirfd, const char* name, const archive::ZipSource& source, int& err) {
        constexpr int kNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        for (int attempt = 0; attempt < 16; ++attempt) {
            Fd created(::openat(dirfd, name, kNew, 0666));
            if (created.is_open()) return created;
            if (errno != EEXIST) {
                err = errno;
                return {};
            }
            struct stat st;
            if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                err = errno;
                return {};
            }
            if (S_ISDIR(st.st_mode)) {
                err = EISDIR;
                return {};
            }
            if (S_ISREG(st.st_mode) && st.st_nlink == 1 && !source.is_file(st.st_dev, st.st_ino)) {
                Fd existing(::openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!existing.is_open()) {
                    if (errno == ENOENT || errno == ELOOP) continue;
                    err = errno;
                    return {};
                }
                struct stat now;
                if (::fstat(existing.get(), &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1 &&
                    utils::files::same_file(now, st)) {
                    if (::ftruncate(existing.get(), 0) != 0) {
                        err = errno;
                        return {};
                    }
                    return existing;
                }
                continue;  // replaced meanwhile: look again
            }
            if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
                err = errno;
                return {};
            }
        }
        err = EEXIST;
        return {};
    }

    int dest_fd_;
    std::string dest_;
    const archive::ZipSource& source_;
    Fd cached_;
    std::string cached_key_;
    std::string key_;
    std::string name_;
};

// Splits an entry name into its normal components ("/" separates, empty and
// "." components drop). False when a ".." component is met.
bool split_name(std::string_view name, std::vector<std::string_view>& comps) {
    comps.clear();
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view c = name.substr(i, j - i);
        if (c == "..") return false;
        if (!c.empty() && c != ".") comps.push_back(c);
        i = j + 1;
    }
    return true;
}

}  // namespace

void extract_zip_archive(archive::ZipArchive& archive, const std::filesystem::path& dest_dir) {
    const std::string& dest = dest_dir.native();
    try {
        utils::files::create_dir_all(dest);
    } catch (const Error& e) {
        fail("Failed to create extraction directory: " + std::string(e.message()));
    }
    Fd dest_fd(::open(dest.empty() ? "." : dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dest_fd.is_open()) fail("Failed to create extraction directory: " + utils::text::os_error(errno));

    Extractor out(dest_fd.get(), dest, archive.source());
    archive::EntryReader reader;
    std::vector<std::string_view> comps;
    for (size_t i = 0; i < archive.size(); ++i) {
        try {
            reader.open(archive, i);
        } catch (const archive::ZipError& e) {
            fail("Failed to access zip entry " + std::to_string(i) + ": " + e.what());
        }
        const archive::ZipEntry& entry = archive.entry(i);
        const std::string& name = entry.name;
        if (!name.empty() && name.front() == '/') fail("Zip entry '" + name + "' is absolute");
        if (!split_name(name, comps)) fail("Zip entry '" + name + "' would escape the extraction directory");
        out.check_for_interrupts();
        if (entry.is_dir()) out.make_dir(comps);
        else out.write_file(comps, entry, reader);
    }
}

void extract_zip_file(const std::filesystem::path& archive_path, const std::filesystem::path& dest_dir) {
    std::optional<archive::FileSource> file;
    try {
        file.emplace(archive_path.native());
    } catch (const archive::ZipError& e) {
        fail(std::string("Failed to open zip file: ") + e.what());
    }
    std::optional<archive::ZipArchive> archive;
    try {
        archive.emplace(*file);
    } catch (const archive::ZipError& e) {
        fail(std::string("Failed to read zip archive: ") + e.what());
    }
    extract_zip_archive(*archive, dest_dir);
}

}  // namespace vv::archive
