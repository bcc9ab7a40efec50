// Zip archives built in memory (stored, or raw deflate with zlib), for tests
// that serve a package without a zip writer of their own.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One member of an archive: its name, its data as stored (compressed with
// `method`, 0 for stored, 8 for raw deflate) and the CRC-32 and size of its
// content.
struct ZipMember {
    std::string name;
    std::string data;
    uint32_t crc = 0;
    uint32_t size = 0;
    uint16_t method = 0;
};

// The CRC-32 of zip entries.
inline uint32_t zip_crc32(const std::string& d) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(d.data()), d.size()));
}

// Raw deflate; with cut_final the stream is flushed but its final block left out.
inline std::string deflate_raw(const std::string& s, bool cut_final = false) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, s.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, cut_final ? Z_FULL_FLUSH : Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A zip archive of the members, local records then the central directory.
inline std::string zip_of(const std::vector<ZipMember>& members) {
    auto le = [](std::string& s, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string out, central;
    for (const ZipMember& m : members) {
        uint32_t offset = static_cast<uint32_t>(out.size());
        std::string common;  // version, flags, method, time, date, crc, sizes, name length, extra length
        le(common, 20, 2), le(common, 0, 2), le(common, m.method, 2), le(common, 0, 2), le(common, 0, 2);
        le(common, m.crc, 4), le(common, static_cast<uint32_t>(m.data.size()), 4);
        le(common, m.size, 4), le(common, static_cast<uint32_t>(m.name.size()), 2);
        le(common, 0, 2);
        le(out, 0x04034b50, 4), out += common, out += m.name, out += m.data;
        le(central, 0x02014b50, 4), le(central, 20, 2), central += common;
        le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 4), le(central, offset, 4);
        central += m.name;
    }
    uint32_t at = static_cast<uint32_t>(out.size());
    out += central;
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2);
    le(out, static_cast<uint32_t>(members.size()), 2), le(out, static_cast<uint32_t>(members.size()), 2);
    le(out, static_cast<uint32_t>(central.size()), 4), le(out, at, 4), le(out, 0, 2);
    return out;
}

inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ZipMember> members;
    for (const auto& [name, data] : files)
        members.push_back({name, data, zip_crc32(data), static_cast<uint32_t>(data.size()), 0});
    return zip_of(members);
}

// A zip archive of deflated entries.
inline std::string deflated_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ZipMember> members;
    for (const auto& [name, content] : files)
        members.push_back({name, deflate_raw(content), zip_crc32(content), static_cast<uint32_t>(content.size()), 8});
    return zip_of(members);
}
