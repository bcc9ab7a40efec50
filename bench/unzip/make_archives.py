"""Writes the benchmark archives of bench/unzip/run.sh into a directory.

usage: make_archives.py OUT_DIR [--scale S]

  small.zip          20,000 entries of 1-4 KiB (deflate), in 200 directories
  large_deflate.zip  3 entries of 200 MiB of compressible data (deflate), by zipfile
  large_zstd.zip     the same 3 contents as zstd entries (method 93), written by the
                     small zip writer below (zipfile cannot make zstd entries), each
                     entry one zstd frame made by libzstd through ctypes
  large_zstd.zst     the same 3 zstd frames back to back: a reference for the zstd CLI

--scale divides the sizes (for a quick try: --scale 10). Contents are
deterministic (seeded), so every run of the benchmark sees the same bytes.
"""
import ctypes
import ctypes.util
import os
import random
import struct
import sys
import zipfile
import zlib

MIB = 1024 * 1024


def pool(seed):
    """1 MiB of word-like text to draw compressible content from."""
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 10))) for _ in range(4000)]
    out = bytearray()
    while len(out) < MIB:
        out += rnd.choice(words) + (b"\n" if rnd.random() < 0.1 else b" ")
    return bytes(out[:MIB])


# Bytes to a text-like alphabet: letters weighted, about one blank in seven.
ALPHABET = bytes(b"etaoinshrdlucmfwypvbgkjqxz"[i % 26] if i % 7 else 32 for i in range(256))
TABLE = bytes.maketrans(bytes(range(256)), ALPHABET)


def chunks(size, seed, text):
    """size bytes of compressible content in 1 MiB pieces of 4 KiB runs: three
    runs of text drawn from the pool at random offsets (repeats for the
    matcher), then one run of random letters (entropy only), so that neither
    deflate nor a long-window zstd finds the whole thing trivial."""
    rnd = random.Random(seed)
    left = size
    run = 4096
    while left > 0:
        n = min(MIB, left)
        parts = []
        have = 0
        while have < n:
            if len(parts) % 4 != 3:
                off = rnd.randrange(0, MIB - run)
                part = text[off:off + run]
            else:
                part = rnd.randbytes(run).translate(TABLE)
            parts.append(part)
            have += run
        left -= n
        yield b"".join(parts)[:n]


def make_small(path, count, text):
    rnd = random.Random(11)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for i in range(count):
            size = rnd.randint(1024, 4096)
            off = rnd.randrange(0, MIB - size)
            data = bytearray(text[off:off + size])
            data[0:8] = b"%08d" % i
            zf.writestr("d%03d/file%05d.txt" % (i % 200, i), bytes(data))


def make_large_deflate(path, count, size, text):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as zf:
        for i in range(count):
            info = zipfile.ZipInfo("large/part%d.txt" % i)
            info.compress_type = zipfile.ZIP_DEFLATED
            with zf.open(info, "w", force_zip64=size >= 0xFFFFFFFF) as out:
                for piece in chunks(size, 100 + i, text):
                    out.write(piece)


def zstd_lib():
    name = ctypes.util.find_library("zstd") or "libzstd.so.1"
    lib = ctypes.CDLL(name)
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    lib.ZSTD_isError.restype = ctypes.c_uint
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    return lib


def zstd_frame(lib, data, level=3):
    cap = lib.ZSTD_compressBound(len(data))
    dst = ctypes.create_string_buffer(cap)
    n = lib.ZSTD_compress(dst, cap, data, len(data), level)
    if lib.ZSTD_isError(n):
        raise SystemExit("ZSTD_compress failed")
    return dst.raw[:n]


def make_large_zstd(path, ref_path, count, size, text):
    """A minimal zip writer: local headers, central directory, end record (no Zip64:
    the sizes here stay below 4 GiB)."""
    lib = zstd_lib()
    central = bytearray()
    with open(path, "wb") as out, open(ref_path, "wb") as ref:
        for i in range(count):
            data = b"".join(chunks(size, 100 + i, text))
            crc = zlib.crc32(data)
            frame = zstd_frame(lib, data)
            del data
            name = ("large/part%d.txt" % i).encode()
            offset = out.tell()
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, 93, 0, 0x21, crc, len(frame), size, len(name), 0))
            out.write(name)
            out.write(frame)
            ref.write(frame)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, 93, 0, 0x21, crc, len(frame), size,
                                   len(name), 0, 0, 0, 0, 0, offset)
            central += name
        cd_offset = out.tell()
        out.write(central)
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), cd_offset, 0))


def main():
    out_dir = sys.argv[1]
    scale = 1
    if "--scale" in sys.argv:
        scale = int(sys.argv[sys.argv.index("--scale") + 1])
    os.makedirs(out_dir, exist_ok=True)
    text = pool(7)
    small_count = 20000 // scale
    large_size = 200 * MIB // scale
    targets = [
        ("small.zip", lambda p: make_small(p, small_count, text)),
        ("large_deflate.zip", lambda p: make_large_deflate(p, 3, large_size, text)),
        ("large_zstd.zip", lambda p: make_large_zstd(p, os.path.join(out_dir, "large_zstd.zst"), 3, large_size, text)),
    ]
    for name, make in targets:
        path = os.path.join(out_dir, name)
        if os.path.exists(path):
            print("kept", path)
            continue
        make(path + ".tmp")
        os.replace(path + ".tmp", path)
        print("wrote", path, os.path.getsize(path), "bytes")


if __name__ == "__main__":
    main()
