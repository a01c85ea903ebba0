// The rate table, the reading-kind resolution and the parameter block of
// request 7, checked against the instrument's documented bytes.
#include <gtest/gtest.h>

#include "benchscope/logic/lan_params.h"
#include "tests/simulator/digital/lan_host.h"

namespace bench::logic {
namespace {

// Clock words are checked as the 16-bit negation of the 24 MHz divider. For 24e6/9 the divider is
// 9, so the word is 65536 − 9 = 0xFFF7. For 1 kHz the divider is 24000, so the word is 65536 −
// 24000 = 41536.
TEST(LanRates, TableCodesAndClockWords) {
    EXPECT_DOUBLE_EQ(lan_rate_hz(0), 1e3);
    EXPECT_DOUBLE_EQ(lan_rate_hz(2), 2.5e3);
    EXPECT_DOUBLE_EQ(lan_rate_hz(12), 25e3);
    EXPECT_DOUBLE_EQ(lan_rate_hz(21), 150e3);
    EXPECT_DOUBLE_EQ(lan_rate_hz(31), 1e6);
    // This entry is the 24 MHz clock divided by 9, about 2.667 MHz, so it is compared to that
    // quotient and not to a rounded constant.
    EXPECT_DOUBLE_EQ(lan_rate_hz(33), 24e6 / 9);
    EXPECT_DOUBLE_EQ(lan_rate_hz(36), 8e6);
    // Out-of-range stored knob positions are clamped, never read past.
    EXPECT_DOUBLE_EQ(lan_rate_hz(99), 8e6);
    // Negative positions clamp to the first entry, just as 99 clamps to the last.
    EXPECT_DOUBLE_EQ(lan_rate_hz(-4), 1e3);
    const struct {
        int index;
        bool streamed;
        int code;
    } codes[] = {{36, false, 0}, {35, true, 1},  {34, false, 2}, {33, false, 3},
                 {32, true, 4},  {31, false, 5}, {31, true, 6},  {0, true, 6}};
    // Index 31 shows that the code depends on the streamed flag as well as the index: buffered
    // gives 5 and streamed gives 6. A streamed reading at index 0 also gives 6.
    for (const auto& c : codes) EXPECT_EQ(lan_rate_code(c.index, c.streamed), c.code) << c.index;
    EXPECT_EQ(lan_clock_word(lan_rate_hz(33)), static_cast<uint16_t>(-9));
    EXPECT_EQ(lan_clock_word(lan_rate_hz(0)), static_cast<uint16_t>(-24000));
    // Every table entry is compared with the simulated instrument's own clockWord, so the host and
    // the simulator cannot drift apart on any rate.
    for (int i = 0; i < kLanRateCount; ++i)
        EXPECT_EQ(lan_clock_word(lan_rate_hz(i)), lanhost::clockWord(lan_rate_hz(i))) << i;
    // 24e6 / 7e3 is about 3428.57. The snap keeps divider 3428, not 3429, so the rate becomes
    // 24e6/3428, about 7001.17 Hz.
    EXPECT_NEAR(lan_snap_to_clock(7e3), 24e6 / 3428, 1e-9);
    EXPECT_EQ(lan_rate_hint(31), "Задание частоты дискретизации Fд = 1 МГц (Tд = 1 мкс)");
    // The hint for a non-round rate is checked for a comma as the decimal separator and three
    // decimals.
    EXPECT_NE(lan_rate_hint(33).find("Fд = 2,667 МГц"), std::string::npos);
    EXPECT_EQ(lan_depth(0), 4096u);
    // Depth is 4096 shifted left by the index, so index 16 gives 4096·65536 = 268435456 samples.
    EXPECT_EQ(lan_depth(16), 4096u << 16);
}

TEST(LanRates, PassWord) {
    // The low byte is n mod 256, and the high byte is n/256 plus one when the low byte is nonzero.
    // So 257 gives 0x0201, 255 gives 0x01FF, 256 gives 0x0100, and 0 stays 0.
    const struct {
        int n;
        uint16_t word;
    } cases[] = {{256, 0x0100}, {257, 0x0201}, {255, 0x01FF}, {1, 0x0101}, {0, 0}, {512, 0x0200}};
    for (const auto& c : cases) {
        EXPECT_EQ(lan_pass_word(c.n), c.word) << c.n;
        // Each word must also match the simulator's passWord for the same count.
        EXPECT_EQ(lan_pass_word(c.n), lanhost::passWord(c.n)) << c.n;
    }
}

TEST(LanMaskText, BothBitOrders) {
    // In MSB order the first character is bit 7: 1x0x1x0x gives value 10001000 = 0x88 and care
    // 10101010 = 0xAA. In LSB order the first character is bit 0, which gives value 0x11 and care
    // 0x55.
    const LanMask m = parse_lan_mask("1x0x1x0x");
    EXPECT_EQ(m.value_msb, 0x88);
    EXPECT_EQ(m.care_msb, 0xAA);
    EXPECT_EQ(m.value_lsb, 0x11);
    EXPECT_EQ(m.care_lsb, 0x55);
    // These texts include '-' and '?' and a one-character string. They only need to parse the same
    // way as the simulator's maskOf, field for field.
    for (const char* text : {"00000000", "11111111", "10100101", "1-0-??01", "1"}) {
        const LanMask a = parse_lan_mask(text);
        const lanhost::Mask b = lanhost::maskOf(text);
        EXPECT_EQ(a.value_msb, b.valueMsb) << text;
        EXPECT_EQ(a.care_msb, b.careMsb) << text;
        EXPECT_EQ(a.value_lsb, b.valueLsb) << text;
        EXPECT_EQ(a.care_lsb, b.careLsb) << text;
    }
}

TEST(LanReadingKind, Resolution) {
    LanOptions opt;  // threshold index 24: 250 kHz
    // The buffered cases show the sizes per code: code 4 holds 1160 samples with pretrigger 8, and
    // code 5 holds 1544 with pretrigger 32. Pretrigger drops to 0 when the fourth control flag is
    // off, when a pass with a nonzero count is active, or when bus B is an analyser. The streamed
    // size 65536 comes from the default depth, and its pretrigger of 6554 is 65536 × 0.1 = 6553.6
    // rounded.
    struct Case {
        const char* what;
        LanControls in;
        bool streamed;
        int code;
        uint64_t size;
        int pretrigger;
        bool pass_enabled;
    };
    const Case cases[] = {
        {"fast 8 MHz",
         {36, BusBMode::Analyser, true, true, true, true, 5},
         false,
         0,
         128,
         0,
         false},
        {"2 MHz trigger", {32, BusBMode::Off, false, true}, false, 4, 1160, 8, true},
        {"2 MHz pass active",
         {32, BusBMode::Off, false, true, false, true, 3},
         false,
         4,
         1160,
         0,
         true},
        {"2 MHz no trigger", {32, BusBMode::Off, false, false}, false, 4, 1160, 0, true},
        {"1 MHz buffered", {31, BusBMode::Off, false, true}, false, 5, 1544, 32, true},
        {"1 MHz no trigger", {31, BusBMode::Off, false, false}, false, 5, 1544, 0, true},
        {"1 MHz pass count 0",
         {31, BusBMode::Off, false, true, false, true, 0},
         false,
         5,
         1544,
         32,
         true},
        {"1 MHz pass", {31, BusBMode::Off, false, true, false, true, 7}, false, 5, 1544, 0, true},
        {"1 MHz 16 ch", {31, BusBMode::Analyser, false, true}, false, 5, 1544, 0, true},
        {"250 kHz at threshold streams",
         {23, BusBMode::Off, false, true},
         true,
         6,
         65536,
         6554,
         false},
        {"1 kHz streams", {0, BusBMode::Off, false, false}, true, 6, 65536, 0, false},
        {"1 kHz generator buffered",
         {0, BusBMode::Generator, false, true},
         false,
         5,
         1544,
         0,
         true},
        {"1 kHz 16 ch buffered", {0, BusBMode::Analyser, false, false}, false, 5, 1544, 0, true},
    };
    // SCOPED_TRACE tags each failed expectation with the case name, since one loop covers all the
    // rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LanReading r = resolve_lan_reading(c.in, opt);
        EXPECT_EQ(r.streamed, c.streamed);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.buffer_size, c.size);
        EXPECT_EQ(r.pretrigger, c.pretrigger);
        EXPECT_EQ(r.pass_enabled, c.pass_enabled);
    }
    // Fast rates release both bus B modes and the external clock; the edge
    // list offers bus B, the pass list bus A.
    const LanReading fast = resolve_lan_reading({33, BusBMode::Generator, true, true, true}, opt);
    // The controls come back rewritten, not just flagged, so later steps see the released
    // settings.
    EXPECT_EQ(fast.controls.bus_b, BusBMode::Off);
    EXPECT_FALSE(fast.controls.ext_clock);
    EXPECT_FALSE(fast.controls.mask_on_bus_b);
    EXPECT_EQ(fast.edge_list, (ChooserBuses{true, false}));
    EXPECT_EQ(fast.pass_list, (ChooserBuses{false, true}));
    // 16-channel buffered: the edge list offers all 16 channels and the mask
    // may go on bus B.
    const LanReading sixteen = resolve_lan_reading({31, BusBMode::Analyser}, opt);
    EXPECT_EQ(sixteen.edge_list, (ChooserBuses{}));
    EXPECT_TRUE(sixteen.mask_on_bus_b_enabled);
    // Generator: the external clock is released; bus A lists only.
    const LanReading gen = resolve_lan_reading({10, BusBMode::Generator, false, true}, opt);
    EXPECT_FALSE(gen.ext_clock_enabled);
    EXPECT_EQ(gen.edge_list, (ChooserBuses{false, true}));
    EXPECT_EQ(gen.pass_list, (ChooserBuses{false, true}));
    // External clock on: the generator mode is disabled and released.
    const LanReading ext = resolve_lan_reading({10, BusBMode::Generator, true}, opt);
    EXPECT_FALSE(ext.mode_bus_g_enabled);
    EXPECT_EQ(ext.controls.bus_b, BusBMode::Off);
    EXPECT_TRUE(ext.controls.ext_clock);
    // "Все": every rate is buffered. Depth 4 K with 10 %: 410 samples.
    opt.index_buf = 0;
    EXPECT_FALSE(resolve_lan_reading({0}, opt).streamed);
    opt.index_buf = 24;
    // The depth index of 0 gives a 4096-sample stream at index 5. 10 % of 4096 is 409.6, which
    // rounds to the 410 checked below.
    opt.mem_size_index = 0;
    EXPECT_EQ(resolve_lan_reading({5, BusBMode::Off, false, true}, opt).pretrigger, 410);
    // Stored options out of range are brought back into range.
    opt.mem_size_index = 99;
    opt.pre_trg_pipe_pr = 500;
    opt.pre_trg_buf = 1000;
    const LanReading wild = resolve_lan_reading({5, BusBMode::Off, false, true}, opt);
    EXPECT_EQ(wild.buffer_size, 4096u << 16);
    EXPECT_EQ(wild.pretrigger, static_cast<int>(std::lround((4096.0 * 65536) * 0.99)));
    EXPECT_EQ(resolve_lan_reading({31, BusBMode::Off, false, true}, opt).pretrigger, 120);
}

// The reading is resolved from the same options the inputs carry, so the reading and the options
// can never disagree in a case. The options default to LanOptions{}.
LanRunInputs inputs(LanControls c, LanOptions opt = {}) {
    LanRunInputs in;
    in.options = opt;
    in.reading = resolve_lan_reading(c, opt);
    return in;
}

// Byte 0 carries the rate code, and byte 7 carries the pretrigger: 32 at 1 MHz buffered, 0 with no
// trigger. The clock word is the negated divider: 1 MHz gives −24, 8 MHz −3, index 25 gives −60
// and index 20 gives −240. The index word carries the pass word or the cyclic length.
TEST(LanRunParamsBlock, Bytes) {
    using B = std::array<uint8_t, 9>;
    struct Case {
        const char* what;
        LanRunInputs in;
        B block;
        uint16_t clock, index;
    };
    std::vector<Case> cases;
    {
        LanRunInputs in = inputs({31, BusBMode::Off, false, false});
        cases.push_back({"no trigger", in, B{5, 0, 0, 0, 0, 0, 0, 0, 0}, uint16_t(-24), 0});
    }
    {
        LanRunInputs in = inputs({31, BusBMode::Off, false, true});
        in.mask_trigger = true;
        in.mask_text = "1x0x1x0x";
        // With the default inverse bus A, the mask bytes 5 and 6 come in LSB order (0x11, 0x55).
        // Turning inverse off gives MSB order (0x88, 0xAA).
        cases.push_back(
            {"mask on A inverse", in, B{5, 0, 0xF0, 0, 0, 0x11, 0x55, 32, 0}, uint16_t(-24), 0});
        in.options.bus_a_inverse = false;
        cases.push_back(
            {"mask on A natural", in, B{5, 0, 0xF0, 0, 0, 0x88, 0xAA, 32, 0}, uint16_t(-24), 0});
    }
    {
        LanRunInputs in = inputs({31, BusBMode::Analyser, false, true, true});
        in.mask_trigger = true;
        in.edge_rising = false;
        in.mask_text = "1x0x1x0x";
        cases.push_back(
            {"mask on B", in, B{5, 0x80, 0xC0, 0, 0, 0x88, 0xAA, 0, 0}, uint16_t(-24), 0});
    }
    {
        LanRunInputs in = inputs({31, BusBMode::Off, false, true});
        in.edge_channel = 2;
        // Channel A.2 is bit 7−2 = 5 (0x20) when inverse and bit 2 (0x04) when natural. Byte 2
        // switches from 0xB0 to 0x90 for the falling edge.
        cases.push_back(
            {"edge A.2 rising", in, B{5, 0, 0xB0, 0, 0, 0x20, 0, 32, 0}, uint16_t(-24), 0});
        in.options.bus_a_inverse = false;
        in.edge_rising = false;
        cases.push_back({"edge A.2 falling natural", in, B{5, 0, 0x90, 0, 0, 0x04, 0, 32, 0},
                         uint16_t(-24), 0});
    }
    {
        LanRunInputs in = inputs({31, BusBMode::Analyser, false, true});
        in.edge_channel = 11;
        // Channel 11 is bus B bit 3. It sets byte 4 to 0xB0 and byte 5 to 0x08, and byte 7 is 0
        // because a 16-channel reading has no pretrigger.
        cases.push_back(
            {"edge B.3 rising", in, B{5, 0x80, 0xA0, 0, 0xB0, 0x08, 0, 0, 0}, uint16_t(-24), 0});
    }
    {
        LanRunInputs in = inputs({36, BusBMode::Off, false, true});
        in.edge_channel = 13;
        // At the fast code 0, byte 4 holds the raw channel number 13 instead of a bit.
        cases.push_back({"fast edge B.5", in, B{0, 0, 0xA0, 0, 13, 0, 0, 0, 0}, uint16_t(-3), 0});
        in.mask_trigger = true;
        in.mask_text = "0000000x";
        // Seven cared-for zeros in LSB order give care 0x7F and value 0.
        cases.push_back({"fast mask", in, B{0, 0, 0xF0, 0, 0, 0, 0x7F, 0, 0}, uint16_t(-3), 0});
    }
    {
        LanRunInputs in = inputs({25, BusBMode::Off, false, true, false, true, 257});
        in.edge_channel = 1;
        in.pass_channel = 0;
        in.pass_rising = true;
        // A.0 inverse lands in byte 8 as 0x80, and edge channel 1 lands in byte 5 as 0x40. The
        // index word is the pass word of 257, 0x0201, and the pretrigger is 0 while the pass is
        // active.
        cases.push_back(
            {"pass A.0 x257", in, B{5, 0, 0xB0, 0xE0, 0, 0x40, 0, 0, 0x80}, uint16_t(-60), 0x0201});
        in.pass_channel = 12;
        in.pass_rising = false;
        cases.push_back(
            {"pass B.4", in, B{5, 0, 0xB0, 0x80, 0, 0x40, 0, 0, 0x10}, uint16_t(-60), 0x0201});
    }
    {
        // A pass count of 0 sends no pass flags even with the button down.
        LanRunInputs in = inputs({25, BusBMode::Off, false, true, false, true, 0});
        // With no pass flags the pretrigger of 32 is back in byte 7.
        cases.push_back(
            {"pass count 0", in, B{5, 0, 0xB0, 0, 0, 0x01 << 7, 0, 32, 0}, uint16_t(-60), 0});
    }
    {
        LanRunInputs in = inputs({20, BusBMode::Generator, false, true});
        in.cyclic = true;
        in.cyclic_sized = true;
        in.selected_rows = 2000;
        in.keep_outputs = true;
        // With 2000 selected rows the index word here is 1024.
        cases.push_back(
            {"generator cyclic range", in, B{5, 0x58, 0, 0, 0, 0, 0, 0, 0}, uint16_t(-240), 1024});
        in.cyclic_sized = false;
        in.cyclic = false;
        in.keep_outputs = false;
        cases.push_back({"generator once", in, B{5, 0x40, 0, 0, 0, 0, 0, 0, 0}, uint16_t(-240), 0});
    }
    {
        LanOptions o;
        o.ch_ext_smpl = 3;
        LanRunInputs in = inputs({20, BusBMode::Off, true, false}, o);
        in.ext_rising = true;
        // The external clock uses code 6 and a zero clock word. Byte 4 holds 8 + 3 = 11 for
        // channel B.3.
        cases.push_back({"external clock B.3 rising", in, B{6, 0x20, 0, 0, 11, 0, 0, 0, 0}, 0, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LanRunParams p = build_lan_run_params(c.in);
        EXPECT_EQ(p.block, c.block);
        EXPECT_EQ(p.clock_word, c.clock);
        EXPECT_EQ(p.index_word, c.index);
    }
}

TEST(LanRunParamsBlock, ExternalFrequencyIsClampedAndSnapped) {
    LanRunInputs in = inputs({20, BusBMode::Off, true, false});
    in.ext_fd_down = true;
    in.ext_fd = 7e3;
    // 7 kHz is snapped to divider 3428, as in the table test. 5 MHz is clamped down to 1 MHz, and
    // 0 is clamped up to 1 kHz.
    EXPECT_NEAR(build_lan_run_params(in).fd, 24e6 / 3428, 1e-6);
    in.ext_fd = 5e6;
    EXPECT_NEAR(build_lan_run_params(in).fd, 1e6, 1e-6);
    in.ext_fd = 0;
    EXPECT_NEAR(build_lan_run_params(in).fd, 1e3, 1e-6);
}

}  // namespace
}  // namespace bench::logic
