// Helpers shared by the TraceLog tests: building expected UTF-16LE output and
// reading files back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tracelog/tracelog.h"

namespace tracelog_test {

using Bytes = std::vector<uint8_t>;

inline std::u16string u16(std::string_view ascii) {
    return {ascii.begin(), ascii.end()};
}

inline Bytes le(const std::u16string& text) {
    Bytes out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

inline std::u16string fromLe(const Bytes& bytes) {
    std::u16string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    return out;
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drains everything queued, in blocks the size of an export block.
inline std::u16string drainAll(TraceLog* log) {
    Bytes all;
    Bytes block(1 << 16);
    for (;;) {
        const int32_t n = log->table->Drain(log, block.data(), static_cast<int32_t>(block.size()));
        if (n <= 0) break;
        all.insert(all.end(), block.begin(), block.begin() + n);
    }
    return fromLe(all);
}

// Splits rendered output into its lines, each without "\r\n".
inline std::vector<std::u16string> splitLines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "output does not end with a line end";
    return lines;
}

}  // namespace tracelog_test
