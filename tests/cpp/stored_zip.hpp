// A stored (uncompressed) zip archive built in memory, for tests that serve
// a package without a zip writer of their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    auto le = [](std::string& s, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto crc32 = [](const std::string& d) {
        uint32_t c = 0xFFFFFFFF;
        for (unsigned char b : d) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return ~c;
    };
    std::string out, central;
    for (const auto& [name, data] : files) {
        uint32_t offset = static_cast<uint32_t>(out.size());
        std::string common;  // version, flags, method, time, date, crc, sizes, name length, extra length
        le(common, 20, 2), le(common, 0, 2), le(common, 0, 2), le(common, 0, 2), le(common, 0, 2);
        le(common, crc32(data), 4), le(common, static_cast<uint32_t>(data.size()), 4);
        le(common, static_cast<uint32_t>(data.size()), 4), le(common, static_cast<uint32_t>(name.size()), 2);
        le(common, 0, 2);
        le(out, 0x04034b50, 4), out += common, out += name, out += data;
        le(central, 0x02014b50, 4), le(central, 20, 2), central += common;
        le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 4), le(central, offset, 4);
        central += name;
    }
    uint32_t at = static_cast<uint32_t>(out.size());
    out += central;
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2);
    le(out, static_cast<uint32_t>(files.size()), 2), le(out, static_cast<uint32_t>(files.size()), 2);
    le(out, static_cast<uint32_t>(central.size()), 4), le(out, at, 4), le(out, 0, 2);
    return out;
}
