// velta_unzip ARCHIVE DIR: extracts a zip archive with the library's own
// extraction. Exits 0 on success; on failure prints the
// extraction's error text on standard error and exits 1 (2 for a usage error).
#include <cstdio>
#include <string>

#include "archive/extract.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velta_unzip ARCHIVE DIR\n");
        return 2;
    }
    try {
        vv::archive::extract_zip_file(argv[1], argv[2]);
    } catch (const vv::Error& e) {
        std::string line = std::string(e.message()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
    return 0;
}
