/*
 * Tests how oscilloscope and spectrum settings become the instrument's acquisition command. This
 * covers rate quantisation to the 24 MHz clock divider, range choice from the span, and the exact
 * header and payload bytes. Each case builds OscSettings or FftSettings, mostly from older_a_only,
 * and passes them with the reference tables of its family to osc_build_command or
 * fft_build_command. It then checks the bytes sent and the derived values, such as rates, level
 * word, averaging and capacity, that the caller uses to read the reply. Families differ in edge
 * polarity, range bytes and mode byte, so several cases run once per family.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "benchscope/instrument/acquisition_command.h"
#include "benchscope/instrument/ranges.h"

namespace bench::instrument {
namespace {

using Bytes = std::array<uint8_t, 12>;

// Built once and shared, so every expected level word follows from one fixed set of offsets and
// scales.
const CalibrationTables kOlder = reference_tables(CalibrationLayout::Older, false);
const CalibrationTables kOrvx2 = reference_tables(CalibrationLayout::Orvx2, false);

// Baseline of channel A alone at 1 V/div and 1 ms/div with no trigger. Each case changes only what
// it tests.
OscSettings older_a_only() {
    OscSettings s;
    s.a.on = true;
    s.a.volts_per_div = 1.0;  // range 6: the high pair, slot code 11
    s.b.on = false;
    s.time_per_div = 1e-3;
    return s;
}

TEST(Ranges, QuantiseFollowsTheClockDivider) {
    EXPECT_DOUBLE_EQ(quantise_rate(200000), 200000);
    // The divider 24e6 / rate is rounded to the nearest whole number and kept at least 1. So
    // 276400 gives 86.8, rounded to 87. 1000.1 gives 23997.6, rounded to 23998. 5e7 gives 0.48,
    // which is raised to 1. Zero and negative rates give 0.
    EXPECT_DOUBLE_EQ(quantise_rate(276400), 24e6 / 87);
    EXPECT_DOUBLE_EQ(quantise_rate(1000.1), 24e6 / 23998);
    EXPECT_DOUBLE_EQ(quantise_rate(5e7), 24e6);
    EXPECT_EQ(quantise_rate(0), 0);
    EXPECT_EQ(quantise_rate(-5), 0);
}

TEST(Ranges, SpanPicksTheRangeWhoseTenDivisionsHoldIt) {
    struct Case {
        double u;
        std::optional<int> range;
    } cases[] = {{0.1, 0},
                 {0.15, 1},
                 {0.2, 1},
                 {0.2000001, 2},
                 {7, 6},
                 {10, 6},
                 {200, 10},
                 {200.1, std::nullopt},
                 {0.09, std::nullopt},
                 {NAN, std::nullopt}};
    // Ten divisions of the span must fit the range. 0.15 and 0.2 both land in range 1, while just
    // above 0.2 moves to range 2. Spans below 0.1 or above 200, and NaN, have no range.
    for (const Case& c : cases) EXPECT_EQ(range_for_span(c.u), c.range) << c.u;
}

TEST(OscCommand, BufferLevelTriggerOnAnOlderDevice) {
    OscSettings s = older_a_only();
    s.trigger.on = true;
    s.trigger.level_a = 2.0;
    const AcquisitionCommand cmd = osc_build_command(s, kOlder);

    // 2764 samples over 10 ms would need 276.4 kHz: limited to 200 kHz, sent
    // in tens of Hz. Level word round((22.8748891964313 - 2) / 0.00071381527528063).
    const std::array<uint8_t, 20> expected = {0x40, 5,  0x20, 0x4E, 0x3C, 0x72, 12, 0,  0x40, 0x74,
                                              104,  11, 11,   11,   11,   11,   11, 11, 11,   11};
    // The first eight bytes are the header, little-endian: request 5, value 0x4E20 = 20000 (200
    // kHz in tens of Hz), index 0x723C = 29244 (the level word) and length 12. The twelve payload
    // bytes follow. Payload byte 2 is 104, against 100 when no level is used.
    EXPECT_EQ(cmd.bytes(), expected);
    EXPECT_EQ(cmd.range_a, 6);
    EXPECT_EQ(cmd.level_word, 29244);
    EXPECT_DOUBLE_EQ(cmd.device_rate, 200000);
    EXPECT_DOUBLE_EQ(cmd.td, 1 / 200000.0);
    EXPECT_EQ(cmd.avg_factor, 1);
    EXPECT_EQ(cmd.capacity, 2764);
    EXPECT_EQ(cmd.pretrigger, 100);
    // Range 6 takes the high reference pair, so its u0 becomes channel A's offset.
    EXPECT_DOUBLE_EQ(cmd.offset_a, kOlderHighReference.u0);
    EXPECT_DOUBLE_EQ(cmd.trigger_threshold, 2.0);
}

TEST(OscCommand, Orvx2BothChannelsFallingTriggerOnB) {
    OscSettings s;
    s.device.is_orvx2 = true;
    s.a = {true, 1.0, -10, 10, true, 6};  // range 6, open input
    s.b = {true, 0.05, -1, 1, false, 6};  // range 2, closed input
    s.time_per_div = 1e-3;
    s.trigger.on = true;
    s.trigger.source = TriggerSource::ChannelB;
    s.trigger.edge = TriggerEdge::Falling;
    s.trigger.level_b = -0.2;
    const AcquisitionCommand cmd = osc_build_command(s, kOrvx2);

    // orvx2 inverts the edge bit, so a falling edge leaves it clear. Byte 3
    // carries channel A's code for a channel-B trigger; bytes 6..9 are the
    // orvx2 range and coupling bytes: (B code 12 << 4) + A code 8, A open.
    EXPECT_EQ(cmd.payload, (Bytes{0x40, 0x74, 108, 8, 8, 9, 1, 1, 0xC8, 0x10, 8, 9}));
    // 20000 tens of Hz is the 200 kHz device rate, shared by two channels at 100 kHz each. td is
    // therefore two device samples. The level word comes from channel B's range-2 tables.
    EXPECT_EQ(cmd.header.value, 20000);
    EXPECT_EQ(cmd.level_word, 22024);
    EXPECT_DOUBLE_EQ(cmd.channel_rate, 100000);
    EXPECT_DOUBLE_EQ(cmd.td, 2 / 200000.0);
}

TEST(OscCommand, EdgeBitDependsOnTheFamily) {
    struct Case {
        bool orvx2;
        TriggerEdge edge;
        bool bit;
    } cases[] = {{false, TriggerEdge::Rising, false},
                 {false, TriggerEdge::Falling, true},
                 {true, TriggerEdge::Rising, true},
                 {true, TriggerEdge::Falling, false}};
    for (const Case& c : cases) {
        OscSettings s = older_a_only();
        s.device.is_orvx2 = c.orvx2;
        s.trigger.on = true;
        s.trigger.edge = c.edge;
        const auto cmd = osc_build_command(s, c.orvx2 ? kOrvx2 : kOlder);
        // Older devices set kEdge for a falling edge and orvx2 for a rising one. Each case uses
        // its own family's tables.
        EXPECT_EQ((cmd.flags() & osc_flag::kEdge) != 0, c.bit) << c.orvx2;
    }
}

TEST(OscCommand, ByteThreeCarriesTheOtherChannelsCode) {
    OscSettings s = older_a_only();
    s.b.on = true;
    s.b.volts_per_div = 0.1;  // low range: code 9
    s.trigger.on = true;
    // With A on the high range (11) and B on the low range (9), byte 3 carries B's code when A
    // triggers. It carries A's code for a B or external trigger. Bytes 4, 5 and 11 stay 11, 9 and
    // 9 whatever the source.
    for (auto [source, byte3] :
         {std::pair{TriggerSource::ChannelA, 9}, std::pair{TriggerSource::ChannelB, 11},
          std::pair{TriggerSource::External, 11}}) {
        s.trigger.source = source;
        const auto cmd = osc_build_command(s, kOlder);
        EXPECT_EQ(cmd.payload[3], byte3);
        EXPECT_EQ(cmd.payload[4], 11);
        EXPECT_EQ(cmd.payload[5], 9);
        EXPECT_EQ(cmd.payload[11], 9);
    }
}

TEST(OscCommand, RateWordSwitchesToHertzAtOneKilohertz) {
    struct Case {
        double rate;  // per-channel rate asked for by the time base
        uint8_t hz_flag;
        uint16_t value;
    } cases[] = {{1000, osc_flag::kRateInHz, 1000},
                 {1000.1, 0, 100},
                 {100, osc_flag::kRateInHz, 100},
                 {50000, 0, 5000}};
    for (const Case& c : cases) {
        OscSettings s = older_a_only();
        // Chosen so that capacity samples over ten divisions need exactly c.rate per channel.
        s.time_per_div = s.capacity / (10 * c.rate);
        const auto cmd = osc_build_command(s, kOlder);
        EXPECT_EQ(cmd.flags() & osc_flag::kRateInHz, c.hz_flag) << c.rate;
        // At 1000 Hz and below, the value goes in Hz with kRateInHz set. 1000.1 Hz quantises to
        // 24e6 / 23998 ≈ 1000.08 Hz, which is sent in tens of Hz as 100, and 50000 is sent as
        // 5000.
        EXPECT_EQ(cmd.header.value, c.value) << c.rate;
    }
}

TEST(OscCommand, StreamAveragingKeepsTheInstrumentAboveFiftyKilohertz) {
    OscSettings s = older_a_only();
    s.stream = true;
    s.capacity = 8192;
    s.time_per_div = 0.1;  // 8192 Hz per channel
    s.disable_average = false;
    auto cmd = osc_build_command(s, kOlder);
    EXPECT_EQ(cmd.flags(), osc_flag::kStream);
    // Averaging multiplies the 8192 Hz per channel by 6 to 49152 Hz. Its divider 488.3 rounds to
    // 488, about 49180 Hz, sent as 4918 tens of Hz. td spans the six averaged device samples.
    EXPECT_EQ(cmd.avg_factor, 6);
    EXPECT_DOUBLE_EQ(cmd.device_rate, 24e6 / 488);
    EXPECT_EQ(cmd.header.value, 4918);
    EXPECT_DOUBLE_EQ(cmd.td, 6 / (24e6 / 488));

    s.disable_average = true;
    cmd = osc_build_command(s, kOlder);
    EXPECT_EQ(cmd.avg_factor, 1);
    // Without averaging, 8192 Hz gives divider 2929.7, rounded to 2930, about 8191 Hz, which is
    // sent as 819.
    EXPECT_EQ(cmd.header.value, 819);
}

TEST(OscCommand, Orv25RunsFasterWithItsOwnModeByte) {
    OscSettings s = older_a_only();
    s.device = {true, true};
    const auto cmd = osc_build_command(s, kOrvx2);
    EXPECT_EQ(cmd.payload[1], kModeOrv25);
    EXPECT_DOUBLE_EQ(cmd.device_rate, 24e6 / 87);  // 276.4 kHz is under its limit
    // 27586 is 24e6 / 87 in tens of Hz: the same request that the older device capped at 200 kHz.
    EXPECT_EQ(cmd.header.value, 27586);
    EXPECT_EQ(cmd.payload[6], 1);
}

TEST(OscCommand, ExternalAndDifferentialTriggers) {
    OscSettings s = older_a_only();
    s.trigger.on = true;
    s.trigger.source = TriggerSource::External;
    auto cmd = osc_build_command(s, kOlder);
    // An external trigger uses no level. The header index stays 0 and payload byte 2 is the bare
    // pretrigger of 100.
    EXPECT_EQ(cmd.flags(), osc_flag::kTriggerOn | osc_flag::kExternal | osc_flag::kEdge);
    EXPECT_EQ(cmd.header.index, 0);
    EXPECT_EQ(cmd.payload[2], 100);  // no confirmation samples without a level

    s.trigger.source = TriggerSource::ChannelA;
    s.trigger.kind = TriggerKind::Differential;
    s.trigger.differential_text = "0.5";
    cmd = osc_build_command(s, kOlder);
    EXPECT_EQ(cmd.flags(), osc_flag::kTriggerOn | osc_flag::kDifferential);
    EXPECT_EQ(cmd.level_word,
              static_cast<uint16_t>(-700));  // round(0.5 / K), negated for a rising edge
    EXPECT_TRUE(cmd.trigger_differential);
    EXPECT_DOUBLE_EQ(cmd.trigger_threshold, 0.5);

    s.trigger.edge = TriggerEdge::Falling;
    // With K = 0.00071381527528063, 0.5 / K ≈ 700.46 rounds to 700. The rising case is the two's
    // complement, 65536 - 700 = 64836.
    EXPECT_EQ(osc_build_command(s, kOlder).level_word, 700);
}

TEST(OscCommand, LevelWordSaturatesInsteadOfWrapping) {
    OscSettings s = older_a_only();
    s.trigger.on = true;
    s.trigger.level_a = -1000;  // far outside any range
    // The level word is (offset - level) / scale. So -1000 V maps far above 65535 and +1000 V far
    // below 0, and both are held at the ends of the word.
    EXPECT_EQ(osc_build_command(s, kOlder).level_word, 65535);
    s.trigger.level_a = 1000;
    EXPECT_EQ(osc_build_command(s, kOlder).level_word, 0);
}

// Levels in the upper half of the converter's codes (positive volts on
// orvx2 front ends) need the whole unsigned word: a signed one would cut
// them all down to the middle code.
TEST(OscCommand, LevelWordCoversTheUpperHalfOfTheCodes) {
    OscSettings s;
    s.device.is_orvx2 = true;
    s.a = {true, 0.5, -5, 5, true, 5};
    s.trigger.on = true;
    const CalibrationTables t = orvx2_reference_tables(false);
    s.trigger.level_a = 0.0;
    const uint16_t zero = osc_build_command(s, t).level_word;
    s.trigger.level_a = 2.0;
    const AcquisitionCommand cmd = osc_build_command(s, t);
    EXPECT_EQ(zero, std::lround((t.offset_a[5] - 0.0) / t.scale_a[5]));
    EXPECT_EQ(cmd.level_word, std::lround((t.offset_a[5] - 2.0) / t.scale_a[5]));
    EXPECT_GT(cmd.level_word, 40000);
    // The header index carries the same word the payload uses for the level.
    EXPECT_EQ(cmd.header.index, cmd.level_word);
}

TEST(OscCommand, TriggerOffSendsLevelZero) {
    const auto cmd = osc_build_command(older_a_only(), kOlder);
    EXPECT_EQ(cmd.flags() & osc_flag::kTriggerOn, 0);
    EXPECT_EQ(cmd.header.index, 0);
    // With the trigger off, the edge and trigger flags are clear, the index is 0 and byte 2 is the
    // plain pretrigger.
    EXPECT_EQ(cmd.payload[2], 100);
}

TEST(OscCommand, DifferentialLevelIsClampedForTheBox) {
    struct Case {
        const char* text;
        double level;
    } cases[] = {{"50", 20}, {"0.1", 0.2}, {" 1.5 ", 1.5}, {"1,5", 1.5}, {"abc", 0.7}, {"", 0.7}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(parse_differential_level(c.text, 0.7), c.level) << c.text;
        OscSettings s = older_a_only();
        s.trigger.differential_text = c.text;
        s.trigger.differential_fallback = 0.7;
        EXPECT_DOUBLE_EQ(osc_build_command(s, kOlder).differential_level, c.level);
    }
}

TEST(OscCommand, WholeAxisRuleAndTheKeptRange) {
    OscSettings s = older_a_only();
    s.range_rule = RangeRule::WholeAxis;
    s.a.axis_min = -3;
    s.a.axis_max = 7;
    // The axis from -3 to 7 spans 10 V, which fits range 6.
    EXPECT_EQ(osc_build_command(s, kOlder).range_a, 6);
    s.a.axis_min = -300;
    s.a.previous_range = 3;
    // From -300 to 7 spans 307 V, beyond range 10's limit of 200. No range fits, so previous_range
    // 3 is kept.
    EXPECT_EQ(osc_build_command(s, kOlder).range_a, 3);
    s.range_rule = RangeRule::TenDivisions;
    s.a.volts_per_div = 0.005;  // below the first range
    // A span of 0.05 V is below range 0's 0.1, so the kept range 3 stands under this rule too.
    EXPECT_EQ(osc_build_command(s, kOlder).range_a, 3);
}

TEST(OscCommand, RefusesSettingsNoAcquisitionCanUse) {
    OscSettings s = older_a_only();
    s.a.on = false;
    // No channel on, zero time per division and zero capacity are each refused with
    // invalid_argument.
    EXPECT_THROW(osc_build_command(s, kOlder), std::invalid_argument);
    s = older_a_only();
    s.time_per_div = 0;
    EXPECT_THROW(osc_build_command(s, kOlder), std::invalid_argument);
    s = older_a_only();
    s.capacity = 0;
    EXPECT_THROW(osc_build_command(s, kOlder), std::invalid_argument);
}

TEST(FftCommand, SamplesTheBandAtItsNyquistRate) {
    FftSettings s;
    s.a.on = true;
    s.a.volts_per_div = 1.0;
    s.b.on = true;
    s.b.volts_per_div = 0.1;
    s.freq_per_div = 1000;
    const auto cmd = fft_build_command(s, kOlder);
    // Payload byte 0 carries no flag here. Bytes 4 to 11 alternate A's code 11 and B's code 9.
    EXPECT_EQ(cmd.payload, (Bytes{0x00, 0x7C, 0, 0, 11, 9, 11, 9, 11, 9, 11, 9}));
    EXPECT_EQ(cmd.header.value, 4000);  // two channels at 20 kHz, in tens of Hz
    EXPECT_EQ(cmd.header.index, 0);
    // 1000 Hz per division over ten divisions is a 10 kHz band, and its Nyquist rate is 20 kHz. td
    // spans one sample of each channel at the combined 40 kHz.
    EXPECT_DOUBLE_EQ(cmd.spectrum_fs, 20000);
    EXPECT_DOUBLE_EQ(cmd.td, 2 / 40000.0);
    EXPECT_EQ(cmd.capacity, kFftBufferSamples);
    EXPECT_EQ(cmd.pretrigger, 0);
    EXPECT_TRUE(cmd.spectrum);

    s.device = {true, true};
    s.stream = true;
    s.disable_average = false;
    s.capacity = 8192;
    s.freq_per_div = 500;  // 2 x 10 kHz: one more sample per step reaches 50 kHz
    const auto orv25 = fft_build_command(s, kOrvx2);
    EXPECT_EQ(orv25.payload[0], osc_flag::kStream);
    EXPECT_EQ(orv25.payload[1], kModeOrv25);
    EXPECT_EQ(orv25.avg_factor, 2);
    EXPECT_DOUBLE_EQ(orv25.spectrum_fs, 10000);
    EXPECT_EQ(orv25.capacity, 8192);
}

}  // namespace
}  // namespace bench::instrument
