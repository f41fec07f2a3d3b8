// WalCommits: what a test reads from an SQLite database's write-ahead log file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The commits at the start of the log: frames from the first on that carry the header's salt and
// end a transaction (their "database size after commit" is not 0). A log started again from its
// beginning holds only the commits since.
inline int WalCommits(const std::filesystem::path& wal) {
    std::ifstream in(wal, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto word = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(log[at + i]);
        return value;
    };
    if (log.size() < 32) return 0;
    const size_t frame = 24 + word(8);
    int commits = 0;
    for (size_t at = 32; at + frame <= log.size(); at += frame) {
        if (word(at + 8) != word(16) || word(at + 12) != word(20)) break;
        if (word(at + 4) != 0) ++commits;
    }
    return commits;
}
