// Generator table operations and file, search, patch mode, statistics,
// channel access and export.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchscope/logic/generator_table.h"
#include "benchscope/logic/lan_data.h"
#include "benchscope/logic/lan_export.h"
#include "benchscope/logic/lan_search.h"
#include "benchscope/logic/lan_stat.h"
#include "tests/simulator/digital/lan_host.h"

namespace bench::logic {
namespace {

namespace fs = std::filesystem;

// count writes the rows after the block's first row, stepping from that row's value with 8-bit
// wraparound: up by 1 from 0xFE gives 0xFF and then 0x00, and down by 3 gives 0xFB and then 0xF8.
TEST(Generator, BlockOperations) {
    GeneratorTable t;
    t.set_row(10, 0xFE);
    t.count({10, 12}, 1, false);
    EXPECT_EQ(t.row(11), 0xFF);
    EXPECT_EQ(t.row(12), 0x00);
    t.count({10, 12}, 3, true);
    EXPECT_EQ(t.row(11), 0xFB);
    EXPECT_EQ(t.row(12), 0xF8);

    // multiply repeats the block over the whole table, so row i holds the block's row i % 3.
    GeneratorTable m;
    m.set_row(0, 1);
    m.set_row(1, 2);
    m.set_row(2, 3);
    m.multiply({0, 2});
    for (int i = 0; i < kGeneratorRows; ++i) ASSERT_EQ(m.row(i), i % 3 + 1) << i;

    // With a channel given, multiply copies only that bit from the repeating block into the rows
    // after it and keeps their other bits. Rows 2 and 3 take bit 0 from block rows 0 and 1, giving
    // 0xF0 | 1 = 0xF1 and then 0xF0.
    GeneratorTable c;
    c.fill({0, kGeneratorRows - 1}, 0xF0);
    c.set_row(0, 0x01);
    c.set_row(1, 0x00);
    c.multiply({0, 1}, 0);  // only bit 0 of the rows after the block
    EXPECT_EQ(c.row(2), 0xF1);
    EXPECT_EQ(c.row(3), 0xF0);
    EXPECT_EQ(c.row(kGeneratorRows - 1), 0xF0);

    // The paste starts at row 1540, is cut at the table's end instead of wrapping, and returns
    // kGeneratorRows; the row just before the paste stays 0.
    GeneratorTable p;
    const std::vector<uint8_t> ten(10, 0xAA);
    EXPECT_EQ(p.paste(1540, ten), kGeneratorRows);
    EXPECT_EQ(p.row(1539), 0);
    EXPECT_EQ(p.row(1543), 0xAA);

    // move_up and move_down return the block's new range and swap the neighbouring row to the
    // other side. At row 0, move_up leaves both the range and the contents as they were.
    GeneratorTable u;
    u.set_row(0, 5);
    u.set_row(1, 6);
    EXPECT_EQ(u.move_up({0, 1}), (RowRange{0, 1}));  // at the top: nothing moves
    EXPECT_EQ(u.row(0), 5);
    EXPECT_EQ(u.move_down({0, 1}), (RowRange{1, 2}));
    EXPECT_EQ(u.row(0), 0);
    EXPECT_EQ(u.row(1), 5);
    EXPECT_EQ(u.row(2), 6);
    EXPECT_EQ(u.move_up({1, 2}), (RowRange{0, 1}));
    EXPECT_EQ(u.row(0), 5);
    EXPECT_EQ(u.row(2), 0);

    // Bit edits, traced: clearing bit 3 turns 0xFF into 0xF7, flipping bit 7 of row 0 gives 0x77,
    // and inverting all of row 1 (0xF7) gives 0x08. cut returns the rows and zeroes them, and
    // row_range clamps both ends and puts them in order.
    GeneratorTable x;
    x.fill({0, 3}, 0xFF);
    x.set_channel({0, 3}, 3, false);
    EXPECT_EQ(x.row(2), 0xF7);
    x.invert_channel({0, 0}, 7);
    EXPECT_EQ(x.row(0), 0x77);
    x.invert({1, 1});
    EXPECT_EQ(x.row(1), 0x08);
    EXPECT_EQ(x.cut({0, 1}), (std::vector<uint8_t>{0x77, 0x08}));
    EXPECT_EQ(x.row(0), 0);
    EXPECT_EQ(row_range(2000, -5), (RowRange{0, kGeneratorRows - 1}));
}

TEST(Generator, FileIsExactly1544Bytes) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("gen_" + std::to_string(getpid()));
    fs::create_directories(dir);
    GeneratorTable t;
    // The i * 7 values are truncated to 8 bits; row 1 = 7 is then used as the sign that a failed
    // load left the table unchanged.
    for (int i = 0; i < kGeneratorRows; ++i) t.set_row(i, static_cast<uint8_t>(i * 7));
    ASSERT_EQ(t.save(dir / "a.dat"), "");
    EXPECT_EQ(fs::file_size(dir / "a.dat"), 1544u);
    GeneratorTable back;
    ASSERT_EQ(back.load(dir / "a.dat"), "");
    EXPECT_TRUE(std::equal(back.data().begin(), back.data().end(), t.data().begin()));

    // Empty, one byte short, one byte long and far too long files must all be refused with a
    // message naming the required size.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1543}, std::size_t{1545}, std::size_t{100000}}) {
        const fs::path f = dir / ("bad" + std::to_string(size));
        std::ofstream(f, std::ios::binary) << std::string(size, '\x11');
        const std::string err = back.load(f);
        EXPECT_NE(err.find("1544"), std::string::npos) << err;
        EXPECT_EQ(back.row(1), 7) << "table unchanged";
    }
    EXPECT_FALSE(back.load(dir / "missing.dat").empty());
    EXPECT_EQ(back.row(1), 7);
    // The ".dat" suffix follows the same rule as the setup file name: it is added unless already
    // present, ignoring case.
    EXPECT_EQ(generator_file_name("pattern"), "pattern.dat");
    EXPECT_EQ(generator_file_name("p.DaT"), "p.DaT");
    fs::remove_all(dir);
}

// Every row holds its own index, so the first byte of each write shows which row it starts at;
// bank, offset and length must match the simulator's plan one write at a time.
TEST(Generator, UploadOrderMatchesTheProtocol) {
    GeneratorTable t;
    for (int i = 0; i < kGeneratorRows; ++i) t.set_row(i, static_cast<uint8_t>(i));
    const auto writes = generator_upload(t);
    const auto plan = lanhost::fullUpload();
    ASSERT_EQ(writes.size(), plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(writes[i].bank, plan[i].bank) << i;
        EXPECT_EQ(writes[i].offset, plan[i].offset) << i;
        ASSERT_EQ(writes[i].bytes.size(), static_cast<std::size_t>(plan[i].count)) << i;
        EXPECT_EQ(writes[i].bytes[0], static_cast<uint8_t>(plan[i].row)) << i;
    }
    uint16_t length = 0;
    // Rows 100 to 1543 are asked for, but the length is capped at 1024, sent as 16 writes whose
    // offsets step by 64, the last at 960. The first byte is row 100.
    const auto range = generator_upload_range(t, row_range(100, 2099), &length);
    EXPECT_EQ(length, 1024);
    ASSERT_EQ(range.size(), 16u);
    EXPECT_EQ(range[15].offset, 960);
    EXPECT_EQ(range[0].bytes[0], 100);
    // Rows past the table's end go out as 0.
    const auto tail = generator_upload_range(t, row_range(1500, 1543), &length);
    EXPECT_EQ(length, 44);
    EXPECT_EQ(tail[0].bytes[43], static_cast<uint8_t>(1543));
    EXPECT_EQ(tail[0].bytes[44], 0);
}

// Editing one field and calling convert fills in the others: "a5" is read ignoring case, hex is
// shown in upper case and binary is padded to 8 digits. Decimal values above 255 are kept, so they
// can never match a byte, and 40 nines must still come out above 255 without wrapping.
TEST(Search, ValueFieldsAreLinked) {
    FindValue v;
    v.edit(FindValue::Field::Hex, "a5");
    v.convert();
    EXPECT_EQ(v.value(), 0xA5u);
    EXPECT_EQ(v.bin(), "10100101");
    EXPECT_EQ(v.hex(), "A5");
    EXPECT_EQ(v.dec(), "165");
    v.edit(FindValue::Field::Dec, "300");
    v.convert();
    EXPECT_EQ(v.value(), 300u);  // never matches a byte
    v.edit(FindValue::Field::Bin, "101");
    v.convert();
    EXPECT_EQ(v.bin(), "00000101");
    v.edit(FindValue::Field::Dec, std::string(40, '9'));
    v.convert();  // no overflow
    EXPECT_GT(v.value(), 255u);
    EXPECT_FALSE(FindValue::accepts(FindValue::Field::Bin, '2'));
    EXPECT_TRUE(FindValue::accepts(FindValue::Field::Hex, 'f'));
}

// Sample times 0 to n-1 with a step of 1, so sample indices and times are the same.
TFindParam param_of(std::size_t n) {
    TFindParam p;
    p.dwCount = n;
    p.dTd = 1;
    p.dTstr = 0;
    p.dTend = static_cast<double>(n - 1);
    return p;
}

// LanFinder keeps its position between calls until reset. With grouping on, a run of matching
// samples is reported once: the run 1..5 gives 1, and the next call gives 7. With grouping off,
// each sample is reported in turn. Searching backward from 9 gives the run ends nearest the start
// point, 8 and then 5.
TEST(Search, ValueSearchSkipsTheGroup) {
    const std::vector<uint8_t> d = {0, 0x55, 0x55, 0x55, 0x55, 0x55, 1, 0x55, 0x55, 2};
    const auto p = param_of(d.size());
    const FindRequest q{FindKind::BusValue, 0x55, 0};
    LanFinder f;
    EXPECT_EQ(f.forward(d, p, q, 0, true), 1u);
    EXPECT_EQ(f.forward(d, p, q, 0, true), 7u);  // first sample of the next run
    EXPECT_EQ(f.forward(d, p, q, 0, true), std::nullopt);
    f.reset();
    EXPECT_EQ(f.forward(d, p, q, 0, false), 1u);
    EXPECT_EQ(f.forward(d, p, q, 0, false), 2u);
    // Backward from the end.
    f.reset();
    EXPECT_EQ(f.backward(d, p, q, 9, true), 8u);
    EXPECT_EQ(f.backward(d, p, q, 9, true), 5u);
    f.reset();
    EXPECT_EQ(f.forward(d, p, {FindKind::BusValue, 300, 0}, 0, true), std::nullopt);
}

// Bit 2 (value 4) goes 0 0 1 1 0 1, so rising edges are at 2 and 5 and the falling edge is at 4.
// Channel 10 is B.2, which also uses bit 2. Searching backward with any edge gives 5, 4 and 2, and
// then nothing.
TEST(Search, EdgeSearch) {
    // bit 2: 0 0 1 1 0 1
    const std::vector<uint8_t> d = {0, 0, 4, 4, 0, 4};
    const auto p = param_of(d.size());
    LanFinder f;
    EXPECT_EQ(f.forward(d, p, {FindKind::EdgeRising, 0, 2}, 0, true), 2u);
    EXPECT_EQ(f.forward(d, p, {FindKind::EdgeRising, 0, 2}, 0, true), 5u);
    f.reset();
    // Starting exactly on an edge does not report it.
    EXPECT_EQ(f.forward(d, p, {FindKind::EdgeRising, 0, 2}, 2, true), 5u);
    f.reset();
    EXPECT_EQ(f.forward(d, p, {FindKind::EdgeFalling, 0, 10}, 0, true), 4u);  // B.2 -> bit 2
    f.reset();
    // Backward, an edge is reported at the first sample of the new level.
    EXPECT_EQ(f.backward(d, p, {FindKind::EdgeAny, 0, 2}, 5, true), 5u);
    EXPECT_EQ(f.backward(d, p, {FindKind::EdgeAny, 0, 2}, 5, true), 4u);
    EXPECT_EQ(f.backward(d, p, {FindKind::EdgeAny, 0, 2}, 5, true), 2u);
    EXPECT_EQ(f.backward(d, p, {FindKind::EdgeAny, 0, 2}, 5, true), std::nullopt);
    f.reset();
    EXPECT_EQ(f.forward({}, param_of(0), {FindKind::EdgeAny, 0, 0}, 0, true), std::nullopt);
    EXPECT_EQ(find_no_data_message(true), "Шина B не содержит данных для поиска.");
}

// Bit 0 is high at every i % 4 == 1, giving 10 pulses of 1 µs and pauses of 3 µs; the 4 µs period
// is 250 kHz. Bit 1 has one rise at sample 20 and no complete pulse or pause, so its extremes and
// frequency stay 0.
TEST(Statistics, PulsesPausesAndFrequency) {
    // bit 0: period 4 samples, 1 high + 3 low; bit 1 a single edge; td 1 us.
    std::vector<uint8_t> d;
    for (int i = 0; i < 40; ++i)
        d.push_back(static_cast<uint8_t>((i % 4 == 1 ? 1 : 0) | (i >= 20 ? 2 : 0)));
    const auto s = lan_bus_stat(d, 1e-6);
    EXPECT_EQ(s[0].rising, 10);
    EXPECT_EQ(s[0].falling, 10);
    EXPECT_DOUBLE_EQ(s[0].pulse_mean, 1);
    EXPECT_DOUBLE_EQ(s[0].pause_mean, 3);
    EXPECT_DOUBLE_EQ(s[0].freq_khz, 250);
    EXPECT_EQ(s[1].rising, 1);
    EXPECT_EQ(s[1].pulse_max, 0);
    EXPECT_EQ(s[1].pause_min, 0);
    EXPECT_EQ(s[1].freq_khz, 0);
    EXPECT_EQ(s[7].rising, 0);
    const ChannelStatText t = lan_stat_text(s[0]);
    EXPECT_EQ(t.pulse_mean, " 1.00 мкс");
    EXPECT_EQ(t.freq, "250.0 кГц");
    // Values of 1000 or more are shown as whole numbers padded to five characters; smaller ones
    // get one decimal place.
    EXPECT_EQ(lan_number_text(1500), " 1500");
    EXPECT_EQ(lan_number_text(150), "150.0");
}

// Builds n samples on bus A counting up from base with 8-bit wraparound; pretrigger samples come
// before time 0.
LanCapture capture_of(std::size_t n, double td, int pretrigger, uint8_t base) {
    LanCapture c;
    c.td = td;
    c.pretrigger = pretrigger;
    for (std::size_t i = 0; i < n; ++i) c.a.push_back(static_cast<uint8_t>(base + i));
    return c;
}

// The main capture covers -2 to 7 µs. The patch starts at 7 µs; two shifts right and one left
// leave it at 8 µs, so it goes in at index 8 - (-2) = 10 and the capture grows to 14 samples.
// After gluing, the patch is no longer shown.
TEST(Patch, PlaceShiftGlue) {
    LanCapture main = capture_of(10, 1e-6, 2, 0);
    LanPatch patch;
    EXPECT_EQ(patch.place(main, capture_of(4, 1e-6, 0, 100)), "");
    EXPECT_DOUBLE_EQ(patch.first_time(), 7e-6);  // the main data's last time
    patch.shift_right();
    patch.shift_right();
    EXPECT_TRUE(patch.shift_left(main));
    ASSERT_EQ(patch.glue(main), "");
    // c = (8 - (-2)) = 10: samples 10..13 are the patch.
    ASSERT_EQ(main.a.size(), 14u);
    EXPECT_EQ(main.a[9], 9);
    EXPECT_EQ(main.a[10], 100);
    EXPECT_EQ(main.a[13], 103);
    EXPECT_FALSE(patch.shown());

    // shift_left stops at the main capture's first time, -2 µs; gluing there overwrites samples
    // 0..2 and keeps sample 3.
    LanPatch left;
    left.place(main, capture_of(3, 1e-6, 0, 200));
    while (left.shift_left(main)) {
    }
    EXPECT_NEAR(left.first_time(), -2e-6, 1e-12);  // never before the main data
    ASSERT_EQ(left.glue(main), "");
    EXPECT_EQ(main.a[0], 200);
    EXPECT_EQ(main.a[3], 3);

    // A patch whose sample step differs from the main capture's is refused, gluing it fails, and
    // it stays shown.
    LanPatch other;
    EXPECT_NE(other.place(main, capture_of(3, 2e-6, 0, 0)), "");
    EXPECT_NE(other.glue(main).find("невозможно выполнить склеивание"), std::string::npos);
    EXPECT_TRUE(other.shown());
}

// With 1544 samples and 31 of them pretrigger, the count is 1543 (samples minus one). Index = time
// + 31, so time -31 gives 0, time 0 gives 31, and -100 is clamped to 0. Bus B, channels 8 to 15,
// is empty until the generator is on; it then uses the generator's 2 µs step, so 4 gives index 2.
// lan_ch_bit(11) is the mask 8 of B.3.
TEST(ChannelAccess, IndicesTimesAndCounts) {
    LanData d;
    d.capture = capture_of(1544, 1e-6, 31, 0);
    d.multiplier = 1'000'000;
    EXPECT_EQ(d.get_lan_ch_count(0), 1543u);
    EXPECT_EQ(d.get_lan_ch_index(3, -31), 0u);
    EXPECT_EQ(d.get_lan_ch_index(3, 0), 31u);
    EXPECT_EQ(d.get_lan_ch_index(3, -100), 0u);
    EXPECT_NEAR(d.get_lan_ch_time(3, 31), 0, 1e-15);
    EXPECT_EQ(d.get_lan_ch_count(9), 0u);  // bus B not captured
    d.generator_on = true;
    d.generator_td = 2e-6;
    EXPECT_EQ(d.get_lan_ch_data(9).size(), 1544u);
    EXPECT_EQ(d.get_lan_ch_count(9), 1543u);
    EXPECT_EQ(d.get_lan_ch_index(9, 4), 2u);
    EXPECT_EQ(LanData::lan_ch_bit(11), 8);
    // When streaming, channels outside use_ch_mask get no trace.
    d.capture.streamed = true;
    d.use_ch_mask = 0x01;
    EXPECT_TRUE(d.trace(1).empty());
    EXPECT_FALSE(d.trace(0).empty());
    EXPECT_EQ(lan_unit_multiplier_for_span(0.5, 1'000'000), 1000);
    EXPECT_EQ(lan_unit_multiplier_for_span(100, 1'000'000), 1);
    EXPECT_EQ(lan_unit_multiplier_for_span(1e-4, 1), 1'000'000);
}

// The binary output interleaves A and B for each sample. In VCD, spaces in names become
// underscores, and channel identifiers are single characters counting up from '!', code 33, so the
// sixteenth channel, B.7, gets code 48, '0'.
TEST(Export, BinaryAndVcd) {
    LanCapture c = capture_of(4, 1e-3, 0, 1);
    c.b = {9, 9, 8, 8};
    std::ostringstream bin;
    write_lan_binary(bin, c);
    EXPECT_EQ(bin.str(), std::string("\x01\x09\x02\x09\x03\x08\x04\x08", 8));
    auto names = default_lan_channel_names();
    names[0] = "clock line";
    std::ostringstream vcd;
    write_lan_vcd(vcd, c, names);
    const std::string s = vcd.str();
    EXPECT_NE(s.find("$timescale 1 ms $end"), std::string::npos);
    EXPECT_NE(s.find("$var wire 1 ! clock_line $end"), std::string::npos);
    EXPECT_NE(s.find("$var wire 1 0 B.7 $end"), std::string::npos);
    // The cases fit the largest of 1, 10 or 100 units that divides td evenly: 40 µs gives 10 us,
    // 125 ns gives 1 ns, and a step of a third of a millisecond, which nothing divides, falls back
    // to 1 ns.
    EXPECT_EQ(lan_vcd_timescale(1.0 / 3e3).second, "1 ns");
    EXPECT_EQ(lan_vcd_timescale(125e-9).second, "1 ns");
    EXPECT_EQ(lan_vcd_timescale(4e-5).second, "10 us");
}

}  // namespace
}  // namespace bench::logic

#include "benchscope/logic/lan_envelope.h"

namespace bench::logic {
namespace {

// LanLevelSummary lets levels() return, over a sample range, the values that any sample has and
// that all samples have. Over the whole bus, bit 0 is sometimes 1 and sometimes 0, so any = 1 and
// all = 0; from sample 1000 on it is always high, so all = 1.
TEST(Envelope, ColumnsShowBothLevelsWhereTheChannelChanges) {
    // bit 0 toggles every sample in the first 1000, then stays high.
    std::vector<uint8_t> bus(100000, 0x01);
    for (std::size_t i = 0; i < 1000; ++i) bus[i] = static_cast<uint8_t>(i & 1);
    const LanLevelSummary s(bus);
    uint8_t any = 0, all = 0;
    s.levels(bus, 0, bus.size(), any, all);
    EXPECT_EQ(any, 1);
    EXPECT_EQ(all, 0);
    s.levels(bus, 1000, bus.size(), any, all);
    EXPECT_EQ(all, 1);
    LanEnvelope e;
    // 100 columns give 101 x points. Low is drawn at the base 15 and high at 15 + 0.7, and the
    // first column, which holds the toggling, starts at the low level.
    lan_trace_envelope(bus, s, 0, 0, bus.size(), 100, 15, 0.7, e);
    // The first column holds both levels; the rest only the high one.
    ASSERT_EQ(e.x.size(), 101u);
    EXPECT_DOUBLE_EQ(e.y[0], 15);
    EXPECT_DOUBLE_EQ(e.y[1], 15.7);
    EXPECT_DOUBLE_EQ(e.y[2], 15.7);
    // Few samples: steps at the changes.
    lan_trace_envelope(bus, s, 0, 998, 1003, 100, 0, 1, e);
    EXPECT_EQ(e.x, (std::vector<double>{998, 999, 999, 1002}));
    EXPECT_EQ(e.y, (std::vector<double>{0, 0, 1, 1}));
    lan_trace_envelope(bus, s, 1, 0, bus.size(), 10, 0, 1, e);
    for (const double y : e.y) EXPECT_EQ(y, 0);  // bit 1 never high
}

}  // namespace
}  // namespace bench::logic
