/*
 * Drives sim::AnalogFrontEnd the way the host would and checks its bytes against the hostside
 * helpers. setDevice and setSource configure the front end, start(request, t) accepts or refuses
 * an acquisition, and produce(now, out[, limit]) appends whatever is due by now. nextOutputTime()
 * and running() expose the pacing. In 10-bit mode each group of four samples is five bytes,
 * decoded by StreamDecoder and compared with idealCode for the range's calibration. In 8-bit mode
 * (flag 0x01) each byte must equal a code's top eight bits. Sample j of an acquisition started at
 * t0 is taken at t0 + (j + 1) periods.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "simulator/analog/analog.h"
#include "tests/simulator/analog/host_side.h"

namespace {

using hostside::Cal;
using hostside::Osc;
using nlohmann::json;

std::shared_ptr<sim::SignalSource> source(const char* description) {
    return sim::makeSignalSource(json::parse(description));
}

// The fixture streams both channels from an orvx2 board with an empty calibration block, so both
// channels use orvReference. Channel A carries a sine and B a square.
class StreamTest : public ::testing::Test {
protected:
    StreamTest() {
        fe.setDevice("orvx2", {});
        fe.setSource(0, fe_sources[0]);
        fe.setSource(1, fe_sources[1]);
        osc.stream = true;
        osc.channelB = true;
        osc.value = 20000;  // 200 kHz aggregate
    }

    // The rate is value × 10 Hz unless hertz is set, and 24 MHz is divided by the rounded
    // quotient. For example, 200000 Hz gives 120 ticks, a period of 5 µs.
    double period() const {
        const double rate = osc.value * (osc.hertz ? 1.0 : 10.0);
        return std::round(24e6 / rate) / 24e6;
    }

    // The code the instrument must send for aggregate sample j.
    int expected(int channel, double t) const {
        const Cal c = channel == 0 ? osc.calA() : osc.calB();
        const double v = channel == 0 ? fe_sources[0]->volts(t) : fe_sources[1]->volts(t);
        return hostside::idealCode(c, v);
    }

    std::shared_ptr<sim::SignalSource> fe_sources[2] = {
        source(R"({"type":"sine","frequency":1000,"amplitude":2})"),
        source(R"({"type":"square","frequency":250,"amplitude":1,"offset":0.5})")};
    sim::AnalogFrontEnd fe;
    Osc osc;
};

// The first sample is due one period after t0, so the first five-byte group is due at its fourth
// sample, t0 + 4 periods.
TEST_F(StreamTest, PacedGroupByGroup) {
    const double t0 = 5.0000001234;
    ASSERT_TRUE(fe.start(osc.request(), t0));
    EXPECT_TRUE(fe.running());
    EXPECT_DOUBLE_EQ(fe.sampleRate(), 200000.0);
    std::vector<uint8_t> out;
    fe.produce(t0, out);
    EXPECT_TRUE(out.empty());
    // The first group is complete when its fourth sample has been taken.
    EXPECT_NEAR(fe.nextOutputTime(), t0 + 4 * period(), 1e-12);
    // A tenth of a period early, nothing may appear.
    fe.produce(t0 + 4 * period() - period() / 10, out);
    EXPECT_TRUE(out.empty());
    fe.produce(fe.nextOutputTime(), out);
    EXPECT_EQ(out.size(), 5u);
    // Exactly the groups whose samples were taken by then.
    fe.produce(t0 + 0.01, out);
    EXPECT_EQ(out.size(), 5u * (2000 / 4));
    fe.produce(t0 + 0.01, out);
    EXPECT_EQ(out.size(), 5u * (2000 / 4));
    // Each call at nextOutputTime adds exactly one more group.
    for (int i = 0; i < 100; ++i) {
        const double next = fe.nextOutputTime();
        const std::size_t before = out.size();
        fe.produce(next, out);
        ASSERT_EQ(out.size(), before + 5) << i;
    }
    // After stop, nextOutputTime is negative and later calls to produce add nothing.
    fe.stop();
    EXPECT_FALSE(fe.running());
    EXPECT_LT(fe.nextOutputTime(), 0);
    const std::size_t before = out.size();
    fe.produce(t0 + 1.0, out);
    EXPECT_EQ(out.size(), before);
}

// produce is called at irregular steps of 137 µs to 959 µs. The bytes are then decoded whole and
// in 512-byte pieces. Since 512 is not a multiple of 5, groups straddle pieces, and both ways must
// give the same codes.
TEST_F(StreamTest, GroupsSplitAcrossReadsDecodeTheSame) {
    const double t0 = 0.2500001234;
    ASSERT_TRUE(fe.start(osc.request(), t0));
    // The core asks at odd moments; the host reads 512-byte transfers.
    std::vector<uint8_t> wire;
    double now = t0;
    for (int i = 0; i < 60; ++i) {
        now += 0.000137 * (1 + i % 7);
        fe.produce(now, wire);
    }
    ASSERT_GT(wire.size(), 3000u);
    hostside::StreamDecoder whole, pieces;
    whole.feed(wire.data(), wire.size());
    bool sawSplit = false;
    for (std::size_t at = 0; at < wire.size(); at += 512) {
        pieces.feed(wire.data() + at, std::min<std::size_t>(512, wire.size() - at));
        sawSplit |= pieces.partial() != 0;
    }
    EXPECT_TRUE(sawSplit);
    EXPECT_EQ(pieces.codes, whole.codes);
    ASSERT_EQ(whole.codes.size(), wire.size() / 5 * 4);
    // Interleaved A, B and each within half a code of the probe signal.
    const Cal cal[2] = {osc.calA(), osc.calB()};
    // Even aggregate samples belong to A and odd ones to B. Each code must equal the ideal code,
    // and converting it back must land within half a step (|scale × 64| / 2) of the probe voltage.
    for (std::size_t j = 0; j < whole.codes.size(); ++j) {
        const int ch = static_cast<int>(j % 2);
        const double t = t0 + (j + 1) * period();
        ASSERT_EQ(whole.codes[j], expected(ch, t)) << j;
        const double volts = hostside::toVolts(cal[ch], whole.codes[j]);
        ASSERT_NEAR(volts, fe_sources[ch]->volts(t), std::abs(cal[ch].scale * 64) / 2 + 1e-9) << j;
    }
}

// Byte 0 combines the stream flag, hertz (0x02) and 8-bit mode (0x01). Slots 4..11 hold 11 except
// slot 5, which holds 9, so byte k is channel B only when k mod 8 is 1. At 300 Hz the divider is
// exactly 80000, giving 300 samples in one second.
TEST_F(StreamTest, EightBitSamplesFollowTheChannelSequence) {
    // The engine's own payload: 8-bit mode, timer x1 for slow rates, and the
    // eight-slot sequence E, F, E, E, E, E, E, E of its 8:1 decimation on an
    // older board (codes A high 11, B low 9).
    fe.setDevice("oltde", {});
    sim::AcquisitionRequest r;
    r.value = 300;  // Hz, flag 0x02
    r.index = 3;
    r.payload = {0x80 | 0x02 | 0x01, 116, 104, 11, 11, 9, 11, 11, 11, 11, 11, 11};
    const double t0 = 1.0001234;
    ASSERT_TRUE(fe.start(r, t0));
    EXPECT_NEAR(fe.sampleRate(), hostside::quantise(300), 1e-9);
    std::vector<uint8_t> wire;
    fe.produce(t0 + 1.0, wire);
    const double p = std::round(24e6 / 300) / 24e6;
    // The 1e-6 keeps a quotient such as 299.9999999 from flooring one sample short.
    const std::size_t samples = static_cast<std::size_t>(std::floor(1.0 / p + 1e-6));
    ASSERT_EQ(wire.size(), samples / 4 * 4);
    for (std::size_t k = 0; k < wire.size(); ++k) {
        const bool isB = k % 8 == 1;
        const Cal c = isB ? hostside::kOldLow : hostside::kOldHigh;
        const double t = t0 + (k + 1) * p;
        const int code = hostside::idealCode(c, fe_sources[isB ? 1 : 0]->volts(t));
        ASSERT_EQ(wire[k] * 4, code & ~3) << k;
    }
}

struct RateCase {
    uint16_t value;
    bool hertz;
    double rate;  // after the 24 MHz divider
};

class RateTest : public ::testing::TestWithParam<RateCase> {};

// Only channel A is on. After 0.5 s the count is floor(0.5 × rate) samples, cut to whole groups of
// four at five bytes each. In the cases, 3333 tens of Hz asks for 720.07 ticks and gets 720, about
// 33333 Hz. 65535 tens gives 36.62 ticks, rounded to 37.
TEST_P(RateTest, RateFollowsTheDivider) {
    const auto& c = GetParam();
    sim::AnalogFrontEnd fe;
    Osc o;
    o.stream = true;
    o.value = c.value;
    o.hertz = c.hertz;
    ASSERT_TRUE(fe.start(o.request(), 0.0));
    EXPECT_NEAR(fe.sampleRate(), c.rate, c.rate * 1e-12);
    std::vector<uint8_t> out;
    fe.produce(0.5, out);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(std::floor(0.5 * c.rate + 1e-6)) / 4 * 5);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RateTest,
    ::testing::Values(RateCase{20000, false, 200000.0},
                      RateCase{3333, false, 24e6 / 720},  // 33330 Hz asks for divider 720.07
                      RateCase{1000, true, 1000.0}, RateCase{7, true, 24e6 / 3428571},
                      RateCase{40000, false, 400000.0}, RateCase{65535, false, 24e6 / 37}));

// Each bad request is sent to a front end that is already streaming. The refused start must also
// leave nothing running: no bytes and a negative nextOutputTime. The four faults are an 11-byte
// payload, a rate of 0, slot byte 0x33 and gain nibble 15 for A.
TEST(AnalogFrontEnd, PayloadsTheFirmwareIgnores) {
    Osc o;
    o.stream = true;
    auto shortPayload = o.request();
    shortPayload.payload.resize(11);
    auto zeroRate = o.request();
    zeroRate.value = 0;
    auto unknownSlot = o.request();
    unknownSlot.payload[4] = 0x33;
    auto badGain = o.request();
    badGain.payload[8] = 0x0F;  // no channel A range has gain code 15
    for (const auto& r : {shortPayload, zeroRate, unknownSlot, badGain}) {
        sim::AnalogFrontEnd fe;
        ASSERT_TRUE(fe.start(o.request(), 0.0));
        EXPECT_FALSE(fe.start(r, 1.0));
        EXPECT_FALSE(fe.running());
        std::vector<uint8_t> out;
        fe.produce(3.0, out);
        EXPECT_TRUE(out.empty());
        EXPECT_LT(fe.nextOutputTime(), 0);
    }
}

// A limit of 512 bytes admits only 102 whole groups, which is 510 bytes. The remaining groups stay
// due, so nextOutputTime is still before 0.01, and a call without a limit completes the 2500
// bytes.
TEST(AnalogFrontEnd, ProduceLimitKeepsTheRestPending) {
    sim::AnalogFrontEnd fe;
    Osc o;
    o.stream = true;
    ASSERT_TRUE(fe.start(o.request(), 0.0));
    std::vector<uint8_t> out;
    fe.produce(0.01, out, 512);
    EXPECT_EQ(out.size(), 510u);  // whole groups only
    EXPECT_LT(fe.nextOutputTime(), 0.01);
    fe.produce(0.01, out);
    EXPECT_EQ(out.size(), 2000u / 4 * 5);
}

// Range, calibration and coupling: a DC level read back through the host's
// conversion of each range.
struct RangeCase {
    // A family name starting with "orv" selects the orvx2 payload layout in Osc.
    const char* family;
    int range;
    double volts;  // on both channels
};

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

// A gets +volts and B gets -volts. Every code must equal the ideal code, including clipping. For
// example, range 4 on orvx2 has offset -2.44 and a step of -0.004765625 V, so +7 V gives 1980.85,
// clipped to 1023. The read-back is checked only where the exact code lies strictly inside
// 0..1023.
TEST_P(RangeTest, LevelReadsBackThroughTheRangesCalibration) {
    const auto& c = GetParam();
    Osc o;
    o.orvx2 = std::string(c.family).starts_with("orv");
    o.stream = true;
    o.channelB = true;
    o.rangeA = c.range;
    o.rangeB = c.range;
    sim::AnalogFrontEnd fe;
    fe.setDevice(c.family, {});
    // A bare double makes a constant source.
    fe.setSource(0, sim::makeSignalSource(c.volts));
    fe.setSource(1, sim::makeSignalSource(-c.volts));
    ASSERT_TRUE(fe.start(o.request(), 0.0));
    std::vector<uint8_t> wire;
    fe.produce(0.001, wire);
    hostside::StreamDecoder d;
    d.feed(wire.data(), wire.size());
    ASSERT_GE(d.codes.size(), 8u);
    const Cal cal[2] = {o.calA(), o.calB()};
    const double want[2] = {c.volts, -c.volts};
    for (std::size_t j = 0; j < d.codes.size(); ++j) {
        const int ch = static_cast<int>(j % 2);
        ASSERT_EQ(d.codes[j], hostside::idealCode(cal[ch], want[ch])) << j;
    }
    // Within range the host reads the level back to half a code.
    for (int ch = 0; ch < 2; ++ch) {
        const double exact = hostside::exactCode(cal[ch], want[ch]);
        if (exact > 0 && exact < 1023) {
            EXPECT_NEAR(hostside::toVolts(cal[ch], d.codes[static_cast<std::size_t>(ch)]), want[ch],
                        std::abs(cal[ch].scale * 64) / 2 + 1e-12);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeTest,
    ::testing::Values(RangeCase{"orvx2", 0, 0.031}, RangeCase{"orvx2", 3, -0.77},
                      RangeCase{"orvx2", 6, 4.2}, RangeCase{"orvx2", 7, 13.3},
                      RangeCase{"orvx2", 10, -151.0},
                      RangeCase{"orvx2", 4, 7.0},  // beyond the range: clipped
                      RangeCase{"orv25", 8, 20.5},
                      RangeCase{"ofull", 2, 0.35},  // low range of the older board
                      RangeCase{"ofull", 9, 17.0},  // high range
                      RangeCase{"oltde", 9, 60.0}));

// Builds a 512-byte block of 0xFF holding 64 double slots. Entry index i is written to bytes
// 8i..8i+7, so index 38 lands at bytes 304..311. Slots left at 0xFF act as erased ones.
std::vector<uint8_t> blockOf(const std::vector<std::pair<std::size_t, double>>& entries) {
    std::vector<uint8_t> block(512, 0xFF);
    for (const auto& [index, value] : entries)
        std::memcpy(block.data() + index * 8, &value, 8);  // little-endian host
    return block;
}

// On orvx2 the offset of range r sits at slot r and its scale at slot 32 + r, so range 6 uses
// slots 6 and 38. The first code must follow the device's transfer, the second the reference, and
// the two must differ.
TEST(AnalogFrontEnd, CalibrationBlockIsTheDevicesTransfer) {
    // A device whose 1 V/div range of channel A reads 3 % steeper and sits
    // 0.1 V off; channel B's entries are erased and keep the reference.
    const Cal ref = hostside::orvReference(6);
    const Cal devA{ref.offset + 0.1, ref.scale * 1.03};
    const auto block = blockOf({{6, devA.offset}, {32 + 6, devA.scale}});
    sim::AnalogFrontEnd fe;
    fe.setDevice("orvx2", block);
    fe.setSource(0, sim::makeSignalSource(2.2));
    fe.setSource(1, sim::makeSignalSource(2.2));
    Osc o;
    o.stream = true;
    o.channelB = true;
    ASSERT_TRUE(fe.start(o.request(), 0.0));
    std::vector<uint8_t> wire;
    fe.produce(0.0001, wire);
    hostside::StreamDecoder d;
    d.feed(wire.data(), wire.size());
    ASSERT_GE(d.codes.size(), 4u);
    EXPECT_EQ(d.codes[0], hostside::idealCode(devA, 2.2));
    EXPECT_EQ(d.codes[1], hostside::idealCode(ref, 2.2));
    EXPECT_NE(d.codes[0], d.codes[1]);

    // Older boards: the eight doubles, high pair first.
    const Cal highA{22.0, 0.0007}, lowB{2.6, 7.3e-5};
    // setDevice on the same front end replaces the family and block. Source 0 stays at 2.2 V, and
    // B is moved to a level the low range can show.
    fe.setDevice("ofull",
                 blockOf({{0, highA.offset}, {1, highA.scale}, {6, lowB.offset}, {7, lowB.scale}}));
    fe.setSource(1, sim::makeSignalSource(0.4));
    Osc old;
    old.orvx2 = false;
    old.stream = true;
    old.channelB = true;
    old.rangeA = 8;  // 5 V/div: high
    old.rangeB = 3;  // 0.1 V/div: low
    ASSERT_TRUE(fe.start(old.request(), 0.0));
    wire.clear();
    fe.produce(0.0001, wire);
    hostside::StreamDecoder o2;
    o2.feed(wire.data(), wire.size());
    ASSERT_GE(o2.codes.size(), 4u);
    EXPECT_EQ(o2.codes[0], hostside::idealCode(highA, 2.2));
    EXPECT_EQ(o2.codes[1], hostside::idealCode(lowB, 0.4));
}

// With oldBoard, Osc swaps its low-range codes to A 9 and B 8. With setLowRangeCodesSwapped(true)
// on the front end, both channels must still read through kOldLow at range 2.
TEST(AnalogFrontEnd, SwappedLowRangeCodesOfOlderBoards) {
    sim::AnalogFrontEnd fe;
    fe.setDevice("ofull", {});
    fe.setLowRangeCodesSwapped(true);
    fe.setSource(0, sim::makeSignalSource(0.3));
    fe.setSource(1, sim::makeSignalSource(-0.3));
    Osc o;
    o.orvx2 = false;
    o.oldBoard = true;
    o.stream = true;
    o.channelB = true;
    o.rangeA = 2;
    o.rangeB = 2;
    ASSERT_TRUE(fe.start(o.request(), 0.0));
    std::vector<uint8_t> wire;
    fe.produce(0.0001, wire);
    hostside::StreamDecoder d;
    d.feed(wire.data(), wire.size());
    ASSERT_GE(d.codes.size(), 2u);
    EXPECT_EQ(d.codes[0], hostside::idealCode(hostside::kOldLow, 0.3));
    EXPECT_EQ(d.codes[1], hostside::idealCode(hostside::kOldLow, -0.3));
}

// Ten periods of the 1 kHz sine average out. The closed A must then read about 0 V, while the open
// B keeps the 1.5 V offset.
TEST(AnalogFrontEnd, CouplingByteSwitchesAcAndDc) {
    // 1.5 V DC plus a 2 V sine: open input sees the lot, closed input only
    // the sine.
    const auto signal = sim::makeSignalSource(json::parse(
        R"({"type":"sum","offset":1.5,"parts":[{"type":"sine","frequency":1000,"amplitude":2}]})"));
    for (const bool open : {true, false}) {
        sim::AnalogFrontEnd fe;
        fe.setSource(0, signal);
        fe.setSource(1, signal);
        Osc o;
        o.stream = true;
        o.channelB = true;
        o.rangeA = o.rangeB = 7;
        o.openA = open;
        o.openB = true;
        ASSERT_TRUE(fe.start(o.request(), 0.0));
        std::vector<uint8_t> wire;
        fe.produce(0.01, wire);  // ten periods
        hostside::StreamDecoder d;
        d.feed(wire.data(), wire.size());
        double mean[2] = {0, 0};
        for (std::size_t j = 0; j < d.codes.size(); ++j)
            mean[j % 2] += hostside::toVolts(o.calA(), d.codes[j]) / (d.codes.size() / 2.0);
        EXPECT_NEAR(mean[0], open ? 1.5 : 0.0, 0.02) << "open " << open;
        EXPECT_NEAR(mean[1], 1.5, 0.02);
    }
}

// Channel A alone at 200 kHz gives 200 codes per millisecond. The source switched after the first
// millisecond must show from code 200 on, and none earlier.
TEST(AnalogFrontEnd, SourceChangeReachesTheStreamFromItsNextGroup) {
    sim::AnalogFrontEnd fe;
    fe.setSource(0, sim::makeSignalSource(1.0));
    Osc o;
    o.stream = true;
    ASSERT_TRUE(fe.start(o.request(), 0.0));
    std::vector<uint8_t> wire;
    fe.produce(0.001, wire);
    fe.setSource(0, sim::makeSignalSource(-1.0));
    fe.produce(0.002, wire);
    hostside::StreamDecoder d;
    d.feed(wire.data(), wire.size());
    ASSERT_EQ(d.codes.size(), 400u);
    const Cal c = o.calA();
    for (std::size_t j = 0; j < d.codes.size(); ++j)
        ASSERT_EQ(d.codes[j], hostside::idealCode(c, j < 200 ? 1.0 : -1.0)) << j;
}

}  // namespace

namespace {

// ScopeCore's streaming configuration, read back with the test's own
// reading of it: 8-bit samples, byte k in slot k mod 8; on orvx2 boards the
// slots come from bytes 4, 5, 10 and 11 (slots 2..5 repeat slots 0 and 1, or
// slot 0 alone with the 8:1 pattern), and bytes 8 and 9 carry the gains and
// the inputs.
struct ScopeCoreStreamCase {
    const char* name;
    bool eightToOne;
    int rangeA, rangeB;
    bool closedA, closedB;
    uint16_t value;
    bool hertz;
};

// Cases print as their names in test listings.
void PrintTo(const ScopeCoreStreamCase& c, std::ostream* os) {
    *os << c.name;
}

class ScopeCoreStreamTest : public ::testing::TestWithParam<ScopeCoreStreamCase> {};

// The payload is built by hand. Bytes 3..5 and 10 name slots 8 (A) and 9 (B). Byte 11 is 9, or 8
// in the 8:1 pattern, and byte 7 becomes 4 in that pattern. Byte 8 packs B's gain code high and
// A's low. Byte 9 sets 0x10 and 0x40 for open inputs. A closed channel is expected to read its
// source minus the source's mean.
TEST_P(ScopeCoreStreamTest, Orvx2GainsInputsAndSequence) {
    const auto& c = GetParam();
    sim::AnalogFrontEnd fe;
    fe.setDevice("orvx2", {});
    // A rides on 1 V of DC, which a closed (AC-coupled) input takes away.
    const auto a = source(
        R"({"type":"sum","offset":1.0,"parts":[{"type":"sine","frequency":50,"amplitude":2}]})");
    const auto b = source(R"({"type":"triangle","frequency":30,"amplitude":0.15,"offset":-0.1})");
    fe.setSource(0, a);
    fe.setSource(1, b);
    sim::AcquisitionRequest r;
    r.value = c.value;
    r.index = 3;
    const uint8_t flags = static_cast<uint8_t>(0x80 | 0x01 | (c.hertz ? 0x02 : 0));
    const uint8_t gains =
        static_cast<uint8_t>((hostside::kOrvB[c.rangeB] << 4) | hostside::kOrvA[c.rangeA]);
    const uint8_t inputs = static_cast<uint8_t>((c.closedA ? 0 : 0x10) | (c.closedB ? 0 : 0x40));
    r.payload = {flags, 116,    104, 8,
                 8,     9,      1,   static_cast<uint8_t>(c.eightToOne ? 4 : 1),
                 gains, inputs, 8,   static_cast<uint8_t>(c.eightToOne ? 8 : 9)};
    const double t0 = 0.0300001;
    ASSERT_TRUE(fe.start(r, t0));
    const double rate = c.value * (c.hertz ? 1.0 : 10.0);
    EXPECT_NEAR(fe.sampleRate(), hostside::quantise(rate), 1e-9);
    std::vector<uint8_t> wire;
    fe.produce(t0 + 0.1, wire);
    const double p = std::round(24e6 / rate) / 24e6;
    ASSERT_EQ(wire.size(), static_cast<std::size_t>(std::floor(0.1 / p + 1e-6)) / 4 * 4);
    const Cal cal[2] = {hostside::orvReference(c.rangeA), hostside::orvReference(c.rangeB)};
    const double shift[2] = {c.closedA ? -a->mean() : 0.0, c.closedB ? -b->mean() : 0.0};
    for (std::size_t k = 0; k < wire.size(); ++k) {
        const std::size_t h = k % 8;
        // In the 8:1 pattern only slot 1 is B; otherwise slots alternate A, B.
        const int ch = c.eightToOne ? (h == 1 ? 1 : 0) : static_cast<int>(h % 2);
        const double t = t0 + (k + 1) * p;
        const double v = (ch == 0 ? a : b)->volts(t) + shift[ch];
        ASSERT_EQ(wire[k] * 4, hostside::idealCode(cal[ch], v) & ~3) << k;
    }
    // Streams until told to stop.
    const std::size_t before = wire.size();
    fe.produce(t0 + 0.2, wire);
    EXPECT_GT(wire.size(), before);
    EXPECT_TRUE(fe.running());
}

INSTANTIATE_TEST_SUITE_P(
    ScopeCore, ScopeCoreStreamTest,
    ::testing::Values(ScopeCoreStreamCase{"BothOpen", false, 7, 6, false, false, 5000, false},
                      ScopeCoreStreamCase{"ClosedA", false, 7, 4, true, false, 6000, false},
                      ScopeCoreStreamCase{"ClosedB", false, 5, 3, false, true, 5000, false},
                      ScopeCoreStreamCase{"EightToOne", true, 8, 2, true, true, 5000, false},
                      ScopeCoreStreamCase{"SlowRateInHertz", false, 7, 7, false, false, 300, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Slot code 8 reads A through kOldLow and 10 reads B through kOldHigh. The transfer therefore
// follows each slot's code, and −7 V needs the high range.
TEST(AnalogFrontEnd, OlderBoardsTakeTheirRangesFromTheCodes) {
    // Codes 8..11 pick the input (and so the transfer) of each slot.
    sim::AnalogFrontEnd fe;
    fe.setDevice("ofull", {});
    fe.setSource(0, sim::makeSignalSource(1.5));
    fe.setSource(1, sim::makeSignalSource(-7.0));
    sim::AcquisitionRequest r;
    r.value = 5000;
    r.index = 3;
    r.payload = {0x81, 116, 104, 8, 8, 10, 8, 10, 8, 10, 8, 10};
    ASSERT_TRUE(fe.start(r, 0.0));
    std::vector<uint8_t> wire;
    fe.produce(0.001, wire);
    ASSERT_GE(wire.size(), 16u);
    for (std::size_t k = 0; k < wire.size(); ++k) {
        const bool isB = k % 2 == 1;
        const int code = isB ? hostside::idealCode(hostside::kOldHigh, -7.0)
                             : hostside::idealCode(hostside::kOldLow, 1.5);
        ASSERT_EQ(wire[k] * 4, code & ~3) << k;
    }
}

// Byte 1 is 52 instead of 116, giving a single 512-byte answer. Every slot is 9, so every byte is
// B's top eight bits. Nothing may appear before the 512th sample at t0 + 2.56 ms. After that the
// front end stops, and later calls add nothing.
TEST(AnalogFrontEnd, VoltageCaptureIsOne512ByteAnswer) {
    // ScopeCore's one-shot voltage: profile 52, every slot channel B's code;
    // the stream flag left set by the engine does not make it a stream.
    sim::AnalogFrontEnd fe;
    fe.setDevice("orvx2", {});
    fe.setSource(0, sim::makeSignalSource(3.0));
    fe.setSource(1, sim::makeSignalSource(-1.25));
    sim::AcquisitionRequest r;
    r.value = 20000;
    r.index = 3;
    const uint8_t gains = static_cast<uint8_t>((hostside::kOrvB[7] << 4) | hostside::kOrvA[7]);
    r.payload = {0x81, 52, 104, 9, 9, 9, 1, 1, gains, 0x50, 9, 9};
    const double t0 = 1.0;
    ASSERT_TRUE(fe.start(r, t0));
    std::vector<uint8_t> wire;
    fe.produce(t0 + 511.5 / 200000.0, wire);
    EXPECT_TRUE(wire.empty());  // not before its last sample
    fe.produce(t0 + 0.01, wire);
    ASSERT_EQ(wire.size(), 512u);
    const int code = hostside::idealCode(hostside::orvReference(7), -1.25);
    for (std::size_t k = 0; k < wire.size(); ++k) ASSERT_EQ(wire[k] * 4, code & ~3) << k;
    EXPECT_FALSE(fe.running());
    fe.produce(t0 + 1.0, wire);
    EXPECT_EQ(wire.size(), 512u);
}

}  // namespace
