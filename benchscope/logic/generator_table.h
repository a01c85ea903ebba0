// The pattern generator's table of 1544 rows (bit k of row i = output B.k at
// step i), its block operations, its file and the memory writes that upload
// it before a run. Rows here are table rows 0..1543; the grid shows row i as
// grid row i + 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/instrument/protocol.h"

namespace bench::logic {

inline constexpr int kGeneratorRows = static_cast<int>(::instrument::protocol::lan::kGeneratorRows);

// An inclusive range of table rows, first <= last, both within the table.
struct RowRange {
    int first = 0;
    int last = 0;
    int size() const { return last - first + 1; }
    friend bool operator==(const RowRange&, const RowRange&) = default;
};
// Orders and clamps two rows into a range.
RowRange row_range(int a, int b);

class GeneratorTable {
public:
    GeneratorTable() { rows_.fill(0); }

    uint8_t row(int i) const { return rows_.at(static_cast<std::size_t>(i)); }
    void set_row(int i, uint8_t v) { rows_.at(static_cast<std::size_t>(i)) = v; }
    std::span<const uint8_t> data() const { return rows_; }
    void set_bit(int row, int bit, bool on);

    void fill(RowRange r, uint8_t v);                // "Все 0" / "Все 1"
    void set_channel(RowRange r, int bit, bool on);  // "Кн. 0" / "Кн. 1"
    void invert(RowRange r);                         // "Все ~"
    void invert_channel(RowRange r, int bit);        // "Кн. ~"
    // "INC" / "DEC": each row after the first is the row before +/- step.
    void count(RowRange r, int step, bool down);
    // Repeats the block into the rows after it up to the last row; with
    // bit >= 0 only that bit of the target rows changes.
    void multiply(RowRange r, int bit = -1);
    void clear() { rows_.fill(0); }

    // The clipboard: copy, cut (copy then zero), paste from a row (cut at the
    // table's end). Paste returns the row after the pasted block.
    std::vector<uint8_t> copy(RowRange r) const;
    std::vector<uint8_t> cut(RowRange r);
    int paste(int first, std::span<const uint8_t> bytes);
    // Moves the block one row up (down): the row above (below) is
    // overwritten and the vacated row becomes 0. Returns the new range
    // (unchanged at the table's edge).
    RowRange move_up(RowRange r);
    RowRange move_down(RowRange r);

    // Fills from a captured bus from row 0; rows past the capture are kept.
    void fill_from(std::span<const uint8_t> bus);

    // The generator file: exactly 1544 bytes. Load leaves the table
    // unchanged and returns an error text on any failure; save returns an
    // error text or empty.
    std::string load(const std::filesystem::path& file);
    std::string save(const std::filesystem::path& file) const;

private:
    std::array<uint8_t, ::instrument::protocol::lan::kGeneratorRows> rows_{};
};

// The save dialog's name: ".dat" appended unless the name holds ".DAT" in
// any case.
std::string generator_file_name(std::string name);

// One memory write of the upload: request 8 with value = bank, index =
// offset and `bytes` as payload.
struct GeneratorWrite {
    uint16_t bank = 0;
    uint16_t offset = 0;
    std::vector<uint8_t> bytes;
};
// The writes of a whole-table upload, in order.
std::vector<GeneratorWrite> generator_upload(const GeneratorTable& t);
// The writes of a cyclic range (up to 1024 rows from `first`, bytes past the
// table's end are 0), and the range length for the run's index word.
std::vector<GeneratorWrite> generator_upload_range(const GeneratorTable& t, RowRange r,
                                                   uint16_t* length);

}  // namespace bench::logic
