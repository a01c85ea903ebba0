// What the serial decoders share: the result table's cells (binary and hex
// forms of a byte and the keys each column accepts), the table's row count,
// the channel choosers' keyword rule and the checks an encoder makes before
// it writes into the generator table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bench::decoders {

inline constexpr std::size_t kMaxDecodedItems = 20000;
inline constexpr int kMinTableRows = 65;

// Rows of a result table holding n items: the header plus n, at least 65.
int result_table_rows(std::size_t n);

// "01010101": 8 digits, bit 7 first.
std::string byte_to_bin(uint8_t v);
// "5A": two upper-case digits.
std::string byte_to_hex(uint8_t v);
// A cell's text as a byte: up to 8 binary digits, or up to 2 hex digits
// (surrounding blanks ignored). Empty or anything else: no value.
std::optional<uint8_t> bin_to_byte(const std::string& text);
std::optional<uint8_t> hex_to_byte(const std::string& text);

// Columns of every decoder table: 0 row number, 1 and 3 binary, 2 and 4 hex.
enum class CellKind { Number, Binary, Hex };
CellKind cell_kind(int column);
// Whether a typed character may enter a cell of that kind (control keys are
// the caller's to let through).
bool cell_accepts(CellKind kind, char32_t c);

// The channel a chooser selects by itself: the first of the 16 names whose
// upper-case form contains the keyword ("RXD", "MOSI", ...); -1 when none.
int default_channel(std::span<const std::string> names, const std::string& keyword);

// Generator channels are bus B: 8..15.
inline bool is_generator_channel(int ch) {
    return ch >= 8 && ch < 16;
}

// The texts of an encoder's checks that every encoder shares.
std::string no_generator_mode_text();
std::string low_generator_rate_text(const std::string& needed, const std::string& unit);

// Bytes of a hex column, rows 1, 2, ... up to the first empty (trimmed)
// cell. A cell that is not a hex byte ends the list as well.
std::vector<uint8_t> column_bytes(std::span<const std::string> hex_cells);

}  // namespace bench::decoders
