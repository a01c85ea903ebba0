/*
 * Tests how the engine turns streamed bytes into volts in its channel files. Each test builds a
 * streaming oscilloscope, feeds byte parts through DecodeData, and reads back what each channel
 * file stored. Expected values come from the test's own reading: layoutOf says which channel each
 * byte position feeds, and volts applies that channel's offset and scale. The cases cover
 * per-channel counts, empty and refused parts, every decimation's byte layout, averaging carried
 * across parts, and ORVX2 codes read through calibration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "scopecore/engine/oscilloscope.h"
#include "tests/scopecore/engine/engine_test_util.h"

namespace {

using namespace scopecore::engine;
using enginetest::CalibrationBlock;
using enginetest::stored;
using enginetest::volts;

// An engine streaming from an older board (positive scale) on rings fit for
// a test, with an averaging factor of 1 unless the rate says otherwise.
struct Engine {
    Oscilloscope osc{enginetest::smallFiles()};
    // Copied only after setup, so they hold the factors the engine actually decodes with,
    // including B's low-range pair.
    ChannelFactors a, b;

    // The device is set first so the channel factors exist before the channels, gain, rate and
    // streaming files are configured. The default 50 kHz keeps the averaging factor at 1, which
    // tests assert before relying on it.
    Engine(bool enableA, bool enableB, Decimation d, double frequency = 50000) {
        osc.SetDevice(enginetest::kOltde, CalibrationBlock().bytes);
        osc.SetChannelOnOff(0, enableA);
        osc.SetChannelOnOff(1, enableB);
        // With A and B on different inputs their factors differ, so a byte decoded into the wrong
        // channel gives a wrong value instead of passing unseen.
        osc.SetChannelMaxGain(1, 1.0);  // B on its low-range input
        osc.SetDecimation(d);
        osc.SetSamplingFrequency(frequency);
        osc.SetPipeMode(true);
        osc.SetDependedTriggerMode();
        osc.CreateStreamingFiles();
        osc.SetupStreaming();
        a = osc.GetSettings().factors[0];
        b = osc.GetSettings().factors[1];
    }
};

// Values are (i*7+seed) mod 251, so they stay below 251 and repeat only every 251 bytes. With seed
// 0 this gives 0, 7, 14 … 245, then 1 at i=36, since 252 mod 251 is 1.
std::vector<uint8_t> ramp(int n, int seed = 0) {
    std::vector<uint8_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return v;
}

// Inverting the conversion recovers each byte times four: 0x80 gives 512 and 0x01 gives 4. With
// only A on, eight bytes give eight values.
TEST(DecodeTest, BytesAreTheHighBitsOfTheCode) {
    Engine e(true, false, Decimation::Dec1to1);
    const std::vector<uint8_t> part = {0x80, 0x01, 0x02, 0x03, 0, 0, 0, 0};
    EXPECT_EQ(e.osc.DecodeData(part.data(), static_cast<int>(part.size())), 8);
    const auto v = stored(e.osc.GetChannelFile(0));
    ASSERT_EQ(v.size(), 8u);
    const int codes[] = {512, 4, 8, 12};
    for (int i = 0; i < 4; ++i) {
        const double code = (e.a.offset - v[static_cast<std::size_t>(i)]) / (e.a.scale * 64);
        EXPECT_NEAR(code, codes[i], 1e-3) << i;
    }
    // Code 0 is the offset itself, in single precision.
    EXPECT_NEAR(v[4], e.a.offset, 1e-5);
}

// One streamed part of partSize bytes, and the number of values each channel should store from it.
struct CountCase {
    const char* name;
    bool a, b;
    int partSize;
    int countA, countB;
};

// Cases print as their names in test listings.
void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodedCountTest : public ::testing::TestWithParam<CountCase> {};

// With both channels on, the rate is halved to 25 kHz so the averaging factor stays 1. DecodeData
// reports A's count when A is on, otherwise B's. Only whole blocks of eight bytes decode: 10 bytes
// give 8 values, 4 per channel, and 5 bytes give none.
TEST_P(DecodedCountTest, ValuesPerChannel) {
    const CountCase& c = GetParam();
    Engine e(c.a, c.b, Decimation::Dec1to1, c.a && c.b ? 25000 : 50000);
    ASSERT_EQ(e.osc.GetAveragingFactor(), 1);
    ASSERT_TRUE(e.osc.SetStreamDataPartSize(c.partSize));
    const auto part = ramp(c.partSize);
    EXPECT_EQ(e.osc.DecodeData(part.data(), c.partSize), c.a ? c.countA : c.countB);
    const auto va = stored(e.osc.GetChannelFile(0));
    const auto vb = stored(e.osc.GetChannelFile(1));
    EXPECT_EQ(static_cast<int>(va.size()), c.countA);
    EXPECT_EQ(static_cast<int>(vb.size()), c.countB);
}

INSTANTIATE_TEST_SUITE_P(Counts, DecodedCountTest,
                         ::testing::Values(CountCase{"OnlyA2000", true, false, 2000, 2000, 0},
                                           CountCase{"Both2000", true, true, 2000, 1000, 1000},
                                           CountCase{"OnlyB2000", false, true, 2000, 0, 2000},
                                           // The last five bytes do not make a pair of groups.
                                           CountCase{"OnlyA2005", true, false, 2005, 2000, 0},
                                           CountCase{"Both2005", true, true, 2005, 1000, 1000},
                                           CountCase{"Tiny5", true, false, 5, 0, 0},
                                           CountCase{"Ten", true, true, 10, 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Zero and negative lengths decode nothing and return 0, while null data returns -1. Leaving pipe
// mode makes a valid part return -1 with the file still empty.
TEST(DecodeTest, EmptyAndRefusedParts) {
    Engine e(true, false, Decimation::Dec1to1);
    const auto part = ramp(2000);
    EXPECT_EQ(e.osc.DecodeData(part.data(), 0), 0);
    EXPECT_EQ(e.osc.DecodeData(part.data(), -3), 0);
    EXPECT_EQ(e.osc.DecodeData(nullptr, 2000), -1);
    // Without streaming mode the bytes are not a stream: refused.
    e.osc.SetPipeMode(false);
    EXPECT_EQ(e.osc.DecodeData(part.data(), 2000), -1);
    EXPECT_EQ(e.osc.GetChannelFile(0)->GetLength(), 0);
}

// The test's own reading of the sequence: which channel each position of
// eight bytes feeds, and how often the value is repeated there.
struct Slot {
    int channel;
    int repeat;
};

// With B off, every position feeds A once. With B on at 1:1, even positions go to A when A is on
// and odd ones to B; with A off, all go to B. At 8:1, position 1 gives B one value repeated eight
// times, position 6 gives A one repeated twice, and the rest feed A once, so eight bytes give
// eight values each. Every other decimation gives all positions to B.
std::vector<Slot> layoutOf(bool a, bool b, Decimation d) {
    std::vector<Slot> slots(8, Slot{0, 1});
    if (!b) return slots;
    for (int h = 0; h < 8; ++h) {
        if (d == Decimation::Dec1to1)
            slots[static_cast<std::size_t>(h)] = (a && h % 2 == 0) ? Slot{0, 1} : Slot{1, 1};
        else if (d == Decimation::Dec8to1)
            slots[static_cast<std::size_t>(h)] =
                h == 1 ? Slot{1, 8} : (h == 6 ? Slot{0, 2} : Slot{0, 1});
        else
            slots[static_cast<std::size_t>(h)] = Slot{1, 1};
    }
    return slots;
}

struct DecimationCase {
    const char* name;
    Decimation d;
};

// Cases print as their names in test listings.
void PrintTo(const DecimationCase& c, std::ostream* os) {
    *os << c.name;
}

class DecimationTest : public ::testing::TestWithParam<DecimationCase> {};

// The 2000 bytes are walked through slot i mod 8, and each byte's converted value is pushed once
// per repeat. When A is off, its positions are still decoded but nothing is kept.
TEST_P(DecimationTest, BothChannelsDecodeByTheSequence) {
    const Decimation d = GetParam().d;
    for (const bool a : {true, false}) {
        Engine e(a, true, d);
        ASSERT_EQ(e.osc.GetAveragingFactor(), 1);
        const auto part = ramp(2000, 3);
        e.osc.DecodeData(part.data(), 2000);
        std::vector<double> expectA, expectB;
        const auto slots = layoutOf(a, true, d);
        for (std::size_t i = 0; i < part.size(); ++i) {
            const Slot s = slots[i % 8];
            for (int r = 0; r < s.repeat; ++r) {
                if (s.channel == 0)
                    expectA.push_back(volts(e.a.offset, e.a.scale, part[i]));
                else
                    expectB.push_back(volts(e.b.offset, e.b.scale, part[i]));
            }
        }
        // A disabled channel has no file; what it decodes is not kept.
        if (a)
            EXPECT_EQ(stored(e.osc.GetChannelFile(0)), expectA) << "A";
        else
            EXPECT_EQ(e.osc.GetChannelFile(0), nullptr);
        EXPECT_EQ(stored(e.osc.GetChannelFile(1)), expectB) << "B";
    }
}

INSTANTIATE_TEST_SUITE_P(Decimations, DecimationTest,
                         ::testing::Values(DecimationCase{"Dec1to8", Decimation::Dec1to8},
                                           DecimationCase{"Dec1to4", Decimation::Dec1to4},
                                           DecimationCase{"Dec1to2", Decimation::Dec1to2},
                                           DecimationCase{"Dec1to1", Decimation::Dec1to1},
                                           DecimationCase{"Dec2to1", Decimation::Dec2to1},
                                           DecimationCase{"Dec4to1", Decimation::Dec4to1},
                                           DecimationCase{"Dec8to1", Decimation::Dec8to1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each part holds 1000 A,B byte pairs. Part one averages 999 of them into 333 outputs and leaves
// 1. Part two has 1001, giving 333 and leaving 2. Part three has 1002, giving 334 and leaving
// none, for 1000 in all.
TEST(DecodeTest, AveragingCarriesOverBetweenParts) {
    // Both channels at 10 kHz: factor 3, so 1000 values per part leave one
    // or two behind for the next part.
    Engine e(true, true, Decimation::Dec1to1, 10000);
    ASSERT_EQ(e.osc.GetAveragingFactor(), 3);
    std::vector<uint8_t> all;
    int outputs = 0;
    for (int p = 0; p < 3; ++p) {
        const auto part = ramp(2000, 11 * p + 1);
        all.insert(all.end(), part.begin(), part.end());
        const int n = e.osc.DecodeData(part.data(), 2000);
        EXPECT_EQ(n, p == 2 ? 334 : 333) << p;
        outputs += n;
    }
    EXPECT_EQ(outputs, 1000);
    for (int ch = 0; ch < 2; ++ch) {
        const auto v = stored(e.osc.GetChannelFile(ch));
        ASSERT_EQ(v.size(), 1000u);
        const ChannelFactors& f = ch == 0 ? e.a : e.b;
        // Output k of channel ch averages pairs 3k to 3k+2 across part boundaries. The
        // concatenated bytes are indexed at (3k+j)*2+ch, A first in each pair.
        for (std::size_t k = 0; k < v.size(); ++k) {
            double sum = 0;
            for (std::size_t j = 0; j < 3; ++j)
                sum +=
                    volts(f.offset, f.scale, all[(3 * k + j) * 2 + static_cast<std::size_t>(ch)]);
            ASSERT_NEAR(v[k], sum / 3, 1e-12) << ch << " " << k;
        }
    }
}

// A's calibrated offset is -26 and scale*64 is -0.04765625. Byte 0 gives -26. Byte 128, code 512,
// gives -26+24.4 = -1.6. Byte 255, code 1020, gives -26+48.609375 = 22.609375.
TEST(DecodeTest, OrvxTwoCodesReadBackThroughTheCalibration) {
    Oscilloscope osc(enginetest::smallFiles());
    osc.SetDevice(enginetest::kOrvx2, CalibrationBlock().set(7, -26.0).bytes);
    osc.SetSamplingFrequency(50000);
    osc.SetPipeMode(true);
    osc.CreateStreamingFiles();
    osc.SetupStreaming();
    const std::vector<uint8_t> part = {0, 128, 255, 64, 0, 0, 0, 0};
    ASSERT_EQ(osc.DecodeData(part.data(), 8), 8);
    const auto v = stored(osc.GetChannelFile(0));
    const double scale = 2.0 * -0.0023828125 / 64 * 10;
    EXPECT_NEAR(v[0], -26.0, 1e-5);
    EXPECT_NEAR(v[1], -26.0 - 512 * scale * 64, 1e-5);
    EXPECT_NEAR(v[2], -26.0 - 1020 * scale * 64, 1e-5);
}

}  // namespace
