// Interrupt watches (utils/interrupt.hpp) and the extraction loop's checks,
// with a hook of the test's own in place of the binding layer's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/extract.hpp"
#include "py/py.hpp"
#include "py/waiting.hpp"
#include "stored_zip.hpp"
#include "temp_dir.hpp"
#include "utils/interrupt.hpp"

namespace fs = std::filesystem;
namespace interrupt = vv::utils::interrupt;

namespace {

struct TestInterrupt {};
std::atomic<bool> pending{false};

const interrupt::Hook test_hook{
    []() noexcept {
        return interrupt::Token{1, 0};
    },
    [](const interrupt::Token&) {
        if (pending.load()) throw TestInterrupt{};
    },
};

// Puts the test's hook in place for a scope, then the binding layer's back.
class TestHook {
public:
    TestHook() { interrupt::install(&test_hook); }
    ~TestHook() {
        pending.store(false);
        vv::py::Gil gil;
        vv::py::install_interrupt_hook();
    }
};

// A zip archive of deflated entries, built in memory.
std::string deflated_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ZipMember> members;
    for (const auto& [name, content] : files) {
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string data(deflateBound(&z, content.size()), '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
        z.avail_in = static_cast<uInt>(content.size());
        z.next_out = reinterpret_cast<Bytef*>(data.data());
        z.avail_out = static_cast<uInt>(data.size());
        deflate(&z, Z_FINISH);
        data.resize(z.total_out);
        deflateEnd(&z);
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        members.push_back({name, std::move(data), crc, static_cast<uint32_t>(content.size()), 8});
    }
    return zip_of(members);
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(InterruptWatch, ActsOnlyForAThreadHoldingTheInterpreterLock) {
    // The binding layer's hook is in place; this thread does not hold the lock.
    const interrupt::Watch outside;
    EXPECT_FALSE(outside.active());
    EXPECT_NO_THROW(outside.check());
    vv::py::Gil gil;
    const interrupt::Watch inside;
    EXPECT_TRUE(inside.active());
    EXPECT_NO_THROW(inside.check());  // nothing pending
}

TEST(InterruptWatch, ChecksThroughTheInstalledHook) {
    TestHook hook;
    interrupt::Watch watch;
    ASSERT_TRUE(watch.active());
    EXPECT_NO_THROW(watch.check());
    EXPECT_NO_THROW(watch.check_now_and_then());
    pending.store(true);
    EXPECT_THROW(watch.check(), TestInterrupt);
    interrupt::Watch fresh;
    EXPECT_THROW(fresh.check_now_and_then(), TestInterrupt);  // the first call checks at once
}

// A pending interrupt ends an extraction before it writes anything, for small
// entries written in turn and for a large one written by the writer thread;
// the same archive extracts whole once nothing is pending.
TEST(ExtractionInterrupt, APendingInterruptEndsTheExtractionBeforeAnyEntry) {
    const std::string large(8 << 20, 'z');
    const std::vector<std::vector<std::pair<std::string, std::string>>> archives = {
        {{"a.txt", "a"}, {"dir/b.txt", "bb"}},
        {{"large.bin", large}, {"c.txt", "c"}},
    };
    for (const auto& files : archives) {
        TempDir tmp;
        const fs::path archive = tmp.path() / "p.zip";
        {
            std::ofstream out(archive, std::ios::binary);
            const std::string bytes = deflated_zip(files);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const fs::path dest = tmp.path() / "out";
        TestHook hook;
        pending.store(true);
        EXPECT_THROW(vv::archive::extract_zip_file(archive, dest), TestInterrupt) << files.front().first;
        EXPECT_TRUE(listing(dest).empty()) << files.front().first;
        pending.store(false);
        vv::archive::extract_zip_file(archive, dest);
        for (const auto& [name, content] : files) {
            std::ifstream in(dest / name, std::ios::binary);
            std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(got == content) << name;  // no dump of 8 MiB on a mismatch
        }
    }
}

}  // namespace
