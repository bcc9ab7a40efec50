// Interrupt watches (utils/interrupt.hpp) and the extraction loop's checks,
// with a hook of the test's own in place of the binding layer's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/extract.hpp"
#include "cache/cache_dir.hpp"
#include "cache/package_download.hpp"
#include "py/py.hpp"
#include "py/waiting.hpp"
#include "stored_zip.hpp"
#include "stub_api_client.hpp"
#include "temp_dir.hpp"
#include "utils/interrupt.hpp"

namespace fs = std::filesystem;
namespace interrupt = vv::utils::interrupt;

namespace {

struct TestInterrupt {};
std::atomic<bool> pending{false};

// Checks made through counting_hook, which fires from the check numbered
// `fire_at` on; the first check takes longer than the interval between
// checks, so the next one a loop makes is due at once.
std::atomic<int> checks{0};
std::atomic<int> fire_at{0};

const interrupt::Hook counting_hook{
    []() noexcept {
        return interrupt::Token{1, 0};
    },
    [](const interrupt::Token&) {
        const int n = ++checks;
        if (n == 1) std::this_thread::sleep_for(interrupt::kCheckInterval + std::chrono::milliseconds(10));
        if (fire_at.load() && n >= fire_at.load()) throw TestInterrupt{};
    },
};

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
    explicit TestHook(const interrupt::Hook& hook = test_hook) { interrupt::install(&hook); }
    ~TestHook() {
        pending.store(false);
        vv::py::Gil gil;
        vv::py::install_interrupt_hook();
    }
};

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

// An interrupt that comes while one entry is being written ends the fill
// there, without a marker: the checks run inside each entry's piece loop, not
// only between entries. One entry, large enough for the writer thread
// (8 MiB + 1 byte) or written in turn (1 MiB); the hook fires at its second
// check, the first one inside the entry.
TEST(ExtractionInterrupt, AnInterruptInsideAnEntryEndsTheFillWithoutMarker) {
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {{"writer_thread", (8u << 20) + 1}, {"in_turn", 1u << 20}};
    for (const Case& c : cases) {
        TempDir tmp;
        StubApiClient api;
        api.answer(deflated_zip({{"big.bin", std::string(c.size, 'z')}}));
        const fs::path target = tmp.path() / "cache";
        TestHook hook(counting_hook);
        checks.store(0);
        fire_at.store(2);
        EXPECT_THROW(vv::cache::download_and_extract_zip(api, vv::client::ServiceRequest::get("/a.zip"), target),
                     TestInterrupt)
            << c.name;
        fire_at.store(0);
        EXPECT_EQ(checks.load(), 2) << c.name;
        EXPECT_FALSE(vv::cache::is_cache_complete(target)) << c.name;
        EXPECT_FALSE(fs::exists(target / ".velta-cache-complete")) << c.name;
    }
}

}  // namespace
