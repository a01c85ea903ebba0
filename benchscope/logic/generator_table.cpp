/*
 * Implements the generator table's row edits, its file load and save, and the memory writes that
 * upload it. The per-row edits (fill, channel set and invert, count, multiply, the moves) go
 * through row, set_row or set_bit, which index rows_ with at(), so a row outside the table throws
 * instead of writing. row_range is the helper that clamps and orders two rows into a valid range
 * first. Load checks the file size, then reads into a scratch buffer and assigns it to rows_ only
 * after a full read. The two upload builders slice data() into GeneratorWrite payloads.
 */
#include "benchscope/logic/generator_table.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace bench::logic {

namespace {
constexpr int kLast = kGeneratorRows - 1;
// Masks the bit number to 0..7, so bit 9 gives the same mask as bit 1 (0x02).
uint8_t bit_of(int bit) {
    return static_cast<uint8_t>(1u << (bit & 7));
}
}  // namespace

// Clamps each end before ordering, so row_range(7, 3) gives {3, 7} and row_range(-5, 99999) gives
// {0, kLast}.
RowRange row_range(int a, int b) {
    a = std::clamp(a, 0, kLast);
    b = std::clamp(b, 0, kLast);
    return {std::min(a, b), std::max(a, b)};
}

void GeneratorTable::set_bit(int row, int bit, bool on) {
    uint8_t& v = rows_.at(static_cast<std::size_t>(row));
    v = on ? static_cast<uint8_t>(v | bit_of(bit)) : static_cast<uint8_t>(v & ~bit_of(bit));
}

void GeneratorTable::fill(RowRange r, uint8_t v) {
    for (int i = r.first; i <= r.last; ++i) set_row(i, v);
}

void GeneratorTable::set_channel(RowRange r, int bit, bool on) {
    for (int i = r.first; i <= r.last; ++i) set_bit(i, bit, on);
}

void GeneratorTable::invert(RowRange r) {
    for (int i = r.first; i <= r.last; ++i) set_row(i, static_cast<uint8_t>(~row(i)));
}

void GeneratorTable::invert_channel(RowRange r, int bit) {
    for (int i = r.first; i <= r.last; ++i) set_row(i, static_cast<uint8_t>(row(i) ^ bit_of(bit)));
}

// Each step reads the row it just wrote, so the range becomes a sequence seeded by row r.first and
// wrapping modulo 256: 0xFE with step 1 upward gives 0xFE, 0xFF, 0x00, 0x01. The first row is not
// changed, and a one-row range changes nothing.
void GeneratorTable::count(RowRange r, int step, bool down) {
    for (int k = r.first; k < r.last; ++k)
        set_row(k + 1, static_cast<uint8_t>(down ? row(k) - step : row(k) + step));
}

// Tiles the block cyclically over every later row: r = {2, 4} (n = 3) puts row 2 into row 5, row 3
// into 6, row 4 into 7, row 2 into 8, and so on to kLast. A range ending at kLast changes nothing.
void GeneratorTable::multiply(RowRange r, int bit) {
    const int n = r.size();
    for (int i = r.last + 1; i <= kLast; ++i) {
        const uint8_t src = row(r.first + (i - r.first) % n);
        if (bit < 0)
            set_row(i, src);
        else
            set_bit(i, bit, (src & bit_of(bit)) != 0);
    }
}

// Iterators are used directly, so the range must already lie within the table.
std::vector<uint8_t> GeneratorTable::copy(RowRange r) const {
    return {rows_.begin() + r.first, rows_.begin() + r.last + 1};
}

std::vector<uint8_t> GeneratorTable::cut(RowRange r) {
    auto bytes = copy(r);
    fill(r, 0);
    return bytes;
}

// Clamps the start, then stops at the table's end: 10 bytes pasted at kLast - 3 write 4 bytes and
// return kLast + 1. An empty span writes nothing and returns first.
int GeneratorTable::paste(int first, std::span<const uint8_t> bytes) {
    first = std::clamp(first, 0, kLast);
    const std::size_t n =
        std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(kGeneratorRows - first));
    std::copy_n(bytes.begin(), n, rows_.begin() + first);
    return first + static_cast<int>(n);
}

// Copies from top to bottom so each row is read before it is overwritten.
RowRange GeneratorTable::move_up(RowRange r) {
    if (r.first == 0) return r;
    for (int i = r.first; i <= r.last; ++i) set_row(i - 1, row(i));
    set_row(r.last, 0);
    return {r.first - 1, r.last - 1};
}

// Copies from bottom to top, the reverse of move_up, for the same reason.
RowRange GeneratorTable::move_down(RowRange r) {
    if (r.last == kLast) return r;
    for (int i = r.last; i >= r.first; --i) set_row(i + 1, row(i));
    set_row(r.first, 0);
    return {r.first + 1, r.last + 1};
}

void GeneratorTable::fill_from(std::span<const uint8_t> bus) {
    std::copy_n(bus.begin(), std::min<std::size_t>(bus.size(), rows_.size()), rows_.begin());
}

// A failed size query returns the system's error text; any size other than the table's gives the
// explanatory message, and the file is never opened.
std::string GeneratorTable::load(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return "Не удалось открыть файл " + file.string() + ": " + ec.message();
    if (size != rows_.size())
        return "Файл " + file.string() + " не является файлом данных генератора: его размер " +
               std::to_string(size) + " байт, а должен быть " + std::to_string(rows_.size()) +
               " байт.";
    std::ifstream in(file, std::ios::binary);
    std::array<uint8_t, ::instrument::protocol::lan::kGeneratorRows> buf{};
    if (!in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size())) ||
        in.gcount() != static_cast<std::streamsize>(buf.size()))
        return "Не удалось прочитать файл " + file.string() + ".";
    rows_ = buf;
    return {};
}

// The stream state is checked after close, so a failure to open, write or close gives the same
// message.
std::string GeneratorTable::save(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(rows_.data()),
                  static_cast<std::streamsize>(rows_.size()));
    out.close();
    if (!out) return "Не удалось записать файл " + file.string() + ".";
    return {};
}

// Searches an upper-cased copy, so "a.Dat" is kept as given while "a" becomes "a.dat"; ".DAT"
// anywhere in the name counts, not only at its end.
std::string generator_file_name(std::string name) {
    std::string upper = name;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.find(".DAT") == std::string::npos) name += ".dat";
    return name;
}

// Copies each planned slice of table rows to one write, in plan order: 3 + 16 + 4 + 3 = 26 writes.
std::vector<GeneratorWrite> generator_upload(const GeneratorTable& t) {
    struct Piece {
        uint16_t bank, offset;
        int row, count;
    };
    std::vector<Piece> plan = {{0, 128, 0, 64}, {0, 192, 64, 64}, {0, 48, 128, 8}};
    // Piece i takes 64 rows from 136 + 64i to bank 1 at offset 64i; i = 2 takes rows 264..327 to
    // offset 128.
    for (int i = 0; i < 16; ++i)
        plan.push_back({1, static_cast<uint16_t>(i * 64), 136 + i * 64, 64});
    for (int i = 0; i < 4; ++i)
        plan.push_back({1, static_cast<uint16_t>(1088 + i * 64), 1160 + i * 64, 64});
    plan.push_back({1, 1408, 1480, 64});
    plan.push_back({1, 1344, 1416, 64});
    plan.push_back({1, 1024, 1416, 16});
    std::vector<GeneratorWrite> out;
    const auto d = t.data();
    for (const Piece& p : plan)
        out.push_back({p.bank, p.offset,
                       std::vector<uint8_t>(d.begin() + p.row, d.begin() + p.row + p.count)});
    return out;
}

// Always builds sixteen 64-byte writes to bank 1 at offsets 0..960 from rows starting at r.first,
// with rows past the table giving 0. Only *length depends on the range size, capped at
// kCyclicRowsMax.
std::vector<GeneratorWrite> generator_upload_range(const GeneratorTable& t, RowRange r,
                                                   uint16_t* length) {
    const int n = std::min(r.size(), static_cast<int>(::instrument::protocol::lan::kCyclicRowsMax));
    if (length) *length = static_cast<uint16_t>(n);
    std::vector<GeneratorWrite> out;
    const auto d = t.data();
    for (int w = 0; w < 16; ++w) {
        GeneratorWrite g{1, static_cast<uint16_t>(w * 64), std::vector<uint8_t>(64, 0)};
        for (int j = 0; j < 64; ++j) {
            const int row = r.first + w * 64 + j;
            if (row < kGeneratorRows)
                g.bytes[static_cast<std::size_t>(j)] = d[static_cast<std::size_t>(row)];
        }
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace bench::logic
