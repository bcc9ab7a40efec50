/*
 * Checks the hex and hashing helpers against fixed strings, then uses the one-shot digests as the
 * reference for hashing through a descriptor. A Hasher collects bytes from memory and from a
 * descriptor into one running state, and hex_digest closes it. Read errors come back as errno
 * values, while a failing libcrypto call surfaces as a vv::Error. The descriptor tests depend on
 * the file offset, so their order of reading and seeking matters.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "errors.hpp"
#include "fault_injection.hpp"
#include "temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/fd.hpp"

namespace {

namespace dg = vv::utils::digest;
using vv::utils::files::Fd;

TEST(Digest, HexInBothCases) {
    struct Case {
        std::string bytes, lower, upper;
    };
    // The NUL row gives its length, since a string made from the bare literal would stop at the
    // NUL and be empty. Bytes from 0x80 up show that a negative char still gives two digits: 0x9a
    // is "9a".
    const Case cases[] = {
        {"", "", ""},
        {std::string("\x00", 1), "00", "00"},
        {"\x01\x0f\x10\x7f\x80\xff", "010f107f80ff", "010F107F80FF"},
        {"\xab\xcd\xef", "abcdef", "ABCDEF"},
        {"\x9a", "9a", "9A"},
        {"ok", "6f6b", "6F6B"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dg::hex_lower(c.bytes), c.lower) << c.lower;
        EXPECT_EQ(dg::hex_lower(c.bytes.data(), c.bytes.size()), c.lower) << c.lower;
        // Text already in the string must survive, so each append starts from a non-empty one.
        std::string out = "x-";
        dg::append_hex_lower(out, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(out, "x-" + c.lower);
        out = "%";
        dg::append_hex_upper(out, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(out, "%" + c.upper);
    }
}

TEST(Digest, KnownDigests) {
    struct Case {
        std::string bytes, sha1, sha256;
    };
    // The third message is 56 bytes long. With the padding byte and the 8-byte length it needs 65,
    // one more than a 64-byte block, so the padding spills into a second block.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dg::sha1_hex(c.bytes), c.sha1) << c.bytes;
        EXPECT_EQ(dg::sha256_hex(c.bytes), c.sha256) << c.bytes;
        // Fed in pieces, the same digest.
        for (auto algorithm : {dg::Algorithm::Sha1, dg::Algorithm::Sha256}) {
            dg::Hasher h(algorithm);
            // "abc" splits into "a" and "bc"; the empty message makes both updates zero bytes
            // long.
            size_t half = c.bytes.size() / 2;
            h.update(c.bytes.substr(0, half));
            h.update(c.bytes.data() + half, c.bytes.size() - half);
            EXPECT_EQ(h.hex_digest(), algorithm == dg::Algorithm::Sha1 ? c.sha1 : c.sha256) << c.bytes;
        }
    }
}

// Byte i is 'a' + i % 26, so a lost, repeated or reordered block changes the digest. letters(8) is
// "abcdefgh".
std::string letters(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
}

TEST(Digest, FromDescriptorReadsTheRestOfTheFile) {
    TempDir dir;
    // Against blocks of 7, the sizes below give an empty file, one byte short, an exact block, one
    // byte over, two exact blocks, and seven blocks plus one byte.
    constexpr size_t kBlock = 7;
    // Sizes around the block size, and one of several blocks.
    for (size_t size : {size_t{0}, size_t{6}, size_t{7}, size_t{8}, size_t{14}, size_t{50}}) {
        std::string bytes = letters(size);
        auto path = dir.write("f" + std::to_string(size), bytes);
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        dg::Hasher h(dg::Algorithm::Sha256);
        // Bytes fed from memory first must stay in the state that the descriptor's bytes are added
        // to.
        h.update("prefix");
        EXPECT_EQ(h.update_from_fd(fd.get(), kBlock), 0);
        EXPECT_EQ(h.hex_digest(), dg::sha256_hex("prefix" + bytes)) << size;

        // From the descriptor's position on.
        if (size < 3) continue;
        // The first read left the offset at the end of the file, so it has to be moved back. For
        // size 8 the rest is "defgh".
        ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
        dg::Hasher rest(dg::Algorithm::Sha1);
        EXPECT_EQ(rest.update_from_fd(fd.get(), kBlock), 0);
        EXPECT_EQ(rest.hex_digest(), dg::sha1_hex(bytes.substr(3))) << size;
    }
}

TEST(Digest, FromDescriptorReportsTheReadError) {
    TempDir dir;
    // A directory opens for reading, but read(2) on it fails with EISDIR, which gives a real read
    // error on a valid descriptor.
    Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(directory.get(), 0);
    dg::Hasher h(dg::Algorithm::Sha256);
    EXPECT_EQ(h.update_from_fd(directory.get(), 64), EISDIR);
    dg::Hasher closed(dg::Algorithm::Sha256);
    EXPECT_EQ(closed.update_from_fd(-1, 64), EBADF);
}

// A libcrypto call that fails fails the digest with its name, at whichever
// step it comes; nothing is made of a half-done digest.
TEST(Digest, AFailedLibcryptoCallIsARuntimeError) {
    for (const char* call : {"EVP_DigestInit_ex", "EVP_DigestUpdate", "EVP_DigestFinal_ex"}) {
        // Stays as it is when nothing is thrown, so the prefix check below fails and prints it.
        std::string shown = "no failure";
        {
            const CallHook failing = CallHook::fail(call, EIO);  // a digest call fails with 0, whatever the error
            try {
                dg::sha256_hex("abc");
            } catch (const vv::Error& e) {
                shown = e.displayed();
            }
        }
        // libcrypto's reason follows when it left one.
        const std::string expected = std::string("RuntimeError: Digest failed: ") + call;
        EXPECT_EQ(shown.substr(0, expected.size()), expected) << shown;
    }
    // Disarmed, the same digest is whole again.
    EXPECT_EQ(dg::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
