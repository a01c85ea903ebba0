/*
 * Converts decoder table cells between bytes and their 8-digit binary or 2-digit upper-case hex
 * text, and says which typed characters each column takes. It also picks a default channel by
 * keyword and builds fixed message texts. Parsing trims outer blanks and returns nullopt on bad or
 * too-long input instead of truncating.
 */
#include "benchscope/decoders/decoder_common.h"

#include <algorithm>

namespace bench::decoders {

namespace {
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    // Only spaces and tabs are removed. A blank string becomes empty, which the parsers then
    // reject.
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

int result_table_rows(std::size_t n) {
    // Gives one row more than n, and never fewer than kMinTableRows, so even n = 0 yields a
    // full-height table.
    return static_cast<int>(std::max<std::size_t>(n + 1, kMinTableRows));
}

std::string byte_to_bin(uint8_t v) {
    std::string s(8, '0');
    for (int k = 0; k < 8; ++k)
        if (v & (1u << k)) s[static_cast<std::size_t>(7 - k)] = '1';
    return s;
}

std::string byte_to_hex(uint8_t v) {
    static const char kDigits[] = "0123456789ABCDEF";
    // The high nibble comes first, e.g. 60 → "3C".
    return {kDigits[v >> 4], kDigits[v & 15]};
}

std::optional<uint8_t> bin_to_byte(const std::string& text) {
    const std::string t = trimmed(text);
    // At most 8 digits keeps the value within 255, e.g. " 101 " → 5. Blanks inside the text are
    // rejected.
    if (t.empty() || t.size() > 8) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c != '0' && c != '1') return std::nullopt;
        v = v * 2 + static_cast<unsigned>(c - '0');
    }
    return static_cast<uint8_t>(v);
}

std::optional<uint8_t> hex_to_byte(const std::string& text) {
    const std::string t = trimmed(text);
    // At most two digits, in either case, e.g. "a" → 10 and "FF" → 255.
    if (t.empty() || t.size() > 2) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<uint8_t>(v);
}

CellKind cell_kind(int column) {
    // Columns 1 and 3 hold binary and 2 and 4 hold hex. Every other column, including 0, is
    // numeric.
    if (column == 1 || column == 3) return CellKind::Binary;
    if (column == 2 || column == 4) return CellKind::Hex;
    return CellKind::Number;
}

bool cell_accepts(CellKind kind, char32_t c) {
    switch (kind) {
        case CellKind::Binary:
            return c == U'0' || c == U'1';
        case CellKind::Hex:
            // Checking c < 128 first stops a non-ASCII code point from narrowing to a char that
            // looks like a hex digit.
            return c < 128 && hex_digit(static_cast<char>(c)) >= 0;
        case CellKind::Number:
            return false;
    }
    return false;
}

int default_channel(std::span<const std::string> names, const std::string& keyword) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string up = names[i];
        // Keywords are Latin; other letters can never match them.
        for (char& c : up)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Only the name is upper-cased, so the keyword must already be upper case. The first
        // matching name wins, and −1 means none matched.
        if (up.find(keyword) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

std::string no_generator_mode_text() {
    return "Для генерации сигнала (временной диаграммы) необходимо\nиспользовать шину B в "
           "качестве 8-ми канального генератора.";
}

std::string low_generator_rate_text(const std::string& needed, const std::string& unit) {
    return "Для генерации сигнала (временной диаграммы) необходимо\nчтобы частота дискретизации "
           "была как минимум в 2 раза\nбольше чем скорость передачи.\nУвеличите частоту "
           "дискретизации до " +
           needed + " " + unit;
}

std::vector<uint8_t> column_bytes(std::span<const std::string> hex_cells) {
    std::vector<uint8_t> out;
    for (const std::string& cell : hex_cells) {
        const auto v = hex_to_byte(cell);
        // Stops at the first empty or invalid cell, so any valid cells after it are dropped.
        if (!v) break;
        out.push_back(*v);
    }
    return out;
}

}  // namespace bench::decoders
