/*
 * Checks how stream settings become the instrument's start command: the averaging factor, device
 * rate and rate word chosen for a requested frequency, the channel codes by board family and input
 * range, the configuration bytes for channel, range, closed-input and decimation choices, and the
 * trigger word derived from a voltage level. BuildStreamSetup is tested directly on a bare
 * StreamSettings; the other tests go through an Oscilloscope, mostly with an erased calibration
 * block, and read the command SetupStreaming returns. Further tests cover the minimum mark
 * spacing, the part-size rule, GetChannelData's fixed error and how mode settings reach the flag
 * byte.
 */
#include "scopecore/engine/stream_setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "scopecore/engine/oscilloscope.h"
#include "tests/scopecore/engine/engine_test_util.h"

namespace {

using namespace scopecore::engine;
using enginetest::CalibrationBlock;

// The header's value and the configuration bytes, read back the way the
// instrument reads them: rate from wValue with the x1/x10 flag.
double wireRate(const StreamSetup& s) {
    // With bit 0x02 set the header value is read as hertz; clear, it counts tens of hertz, so a
    // value of 5000 reads back as 50000.
    const bool x1 = s.command.config[0] & 0x02;
    return s.command.header.value * (x1 ? 1.0 : 10.0);
}

// One rate case: requested frequency, enabled channels and decimation in; expected averaging
// factor, device rate, header value and x1 flag out. The expected factors follow round(50000 /
// (frequency × counted channels)), at least 1: two channels at 10 kHz give 2.5, rounded to 3, and
// a device rate of 3 × 2 × 10000 = 60000.
struct RateCase {
    const char* name;
    double frequency;
    bool a, b;
    Decimation decimation;
    int factor;
    double deviceRate;
    uint16_t value;
    bool x1;
};

// Cases print as their names in test listings.
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class RateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTest, FactorRateAndWord) {
    const RateCase& c = GetParam();
    StreamSettings s;
    s.frequency = c.frequency;
    s.enabled = {c.a, c.b};
    s.decimation = c.decimation;
    // The streaming bit is set before the build, so the 0x80 check below shows it survives the
    // build.
    s.modeFlags |= 0x80;
    const StreamSetup setup = BuildStreamSetup(s, enginetest::kOrvx2, 0x50);
    EXPECT_EQ(setup.averagingFactor, c.factor);
    EXPECT_DOUBLE_EQ(setup.deviceRate, c.deviceRate);
    // With the x1 flag clear the header value is the device rate in tens of hertz: 50000 becomes
    // 5000.
    EXPECT_EQ(setup.command.header.value, c.value);
    EXPECT_EQ((setup.command.config[0] & 0x02) != 0, c.x1);
    // Always 8-bit samples, never the buffer trigger, streaming kept.
    EXPECT_EQ(setup.command.config[0] & 0x01, 0x01);
    EXPECT_EQ(setup.command.config[0] & 0x40, 0);
    EXPECT_EQ(setup.command.config[0] & 0x80, 0x80);
    EXPECT_EQ(setup.command.header.request, 5);
    EXPECT_EQ(setup.command.header.length, 12);
    // Only the zero-frequency case falls under 400 and is skipped; the tolerance of 10 allows for
    // the tens-of-hertz form's step.
    if (c.deviceRate >= 400) {
        EXPECT_NEAR(wireRate(setup), c.deviceRate, 10.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RateTest,
    ::testing::Values(
        RateCase{"OneChannel1kHz", 1000, true, false, Decimation::Dec1to1, 50, 50000, 5000, false},
        RateCase{"TwoChannels10kHz", 10000, true, true, Decimation::Dec1to1, 3, 60000, 6000, false},
        RateCase{"OneChannel100Hz", 100, true, false, Decimation::Dec1to1, 500, 50000, 5000, false},
        RateCase{"OneChannel50kHz", 50000, true, false, Decimation::Dec1to1, 1, 50000, 5000, false},
        // floor(0.25 + 0.5) is 0, raised to 1.
        RateCase{"OneChannel200kHz", 200000, true, false, Decimation::Dec1to1, 1, 200000, 20000,
                 false},
        // 8:1 counts the frequency once however many channels run.
        RateCase{"EightToOneBoth", 1000, true, true, Decimation::Dec8to1, 50, 50000, 5000, false},
        RateCase{"OnlyB7kHz", 7000, false, true, Decimation::Dec1to1, 7, 49000, 4900, false},
        // No rate at all: the slow-rate form, in Hz.
        RateCase{"ZeroFrequency", 0, true, false, Decimation::Dec1to1, 1, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamSetupTest, NoChannelEnabledThrows) {
    StreamSettings s;
    s.enabled = {false, false};
    try {
        BuildStreamSetup(s, enginetest::kOrvx2, 0x50);
        FAIL() << "no exception";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "No one channel was enabled");
    }
}

TEST(StreamSetupTest, ChannelCodesByFamilyAndRange) {
    // orvx2: A 8, B 9 whatever the range.
    EXPECT_EQ(ChannelToIndex(enginetest::kOrvx2, 0, 20.0), 8);
    EXPECT_EQ(ChannelToIndex(enginetest::kOrvx2, 1, 0.1), 9);
    EXPECT_EQ(ChannelToIndex(enginetest::kOrv25, 1, 50.0), 9);
    // Older boards: the low-range input up to 2 V.
    EXPECT_EQ(ChannelToIndex(enginetest::kOltde, 0, 2.0), 8);
    EXPECT_EQ(ChannelToIndex(enginetest::kOltde, 0, 2.01), 11);
    EXPECT_EQ(ChannelToIndex(enginetest::kOltde, 1, 2.0), 9);
    EXPECT_EQ(ChannelToIndex(enginetest::kOltde, 1, 20.0), 10);
    for (int bad : {-1, 2, 7}) {
        try {
            ChannelToIndex(enginetest::kOltde, bad, 1.0);
            FAIL() << bad;
        } catch (const EngineError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ChannelToIndex: Unable to recoconize channel number " + std::to_string(bad));
        }
    }
}

// One configuration case: family, enabled channels, decimation, per-channel range and closed flag,
// and trigger channel in; expected config[1] and config[3] to config[11] out. Byte 3 follows the
// trigger channel's code, as the cases triggering on B show.
struct SequenceCase {
    const char* name;
    DeviceFamily family;
    bool a, b;
    Decimation decimation;
    double gainA, gainB;
    bool closedA, closedB;
    int triggerChannel;
    uint8_t profile;
    std::array<uint8_t, 9> bytes;  // bytes 3..11
};

// Cases print as their names in test listings.
void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTest, ConfigurationBytes) {
    const SequenceCase& c = GetParam();
    Oscilloscope osc(enginetest::smallFiles());
    osc.SetDevice(c.family, CalibrationBlock().bytes);
    osc.SetChannelOnOff(0, c.a);
    osc.SetChannelOnOff(1, c.b);
    osc.SetDecimation(c.decimation);
    osc.SetChannelMaxGain(0, c.gainA);
    osc.SetChannelMaxGain(1, c.gainB);
    osc.SetChannelClosed(0, c.closedA);
    osc.SetChannelClosed(1, c.closedB);
    osc.SetTriggerSource(c.triggerChannel == 1 ? TriggerSource::ChannelB : TriggerSource::ChannelA);
    osc.SetPipeMode(true);
    // config[2] is 104 in every case of the table.
    const StreamSetup s = osc.SetupStreaming();
    EXPECT_EQ(s.command.config[1], c.profile);
    EXPECT_EQ(s.command.config[2], 104);
    for (std::size_t i = 0; i < c.bytes.size(); ++i)
        EXPECT_EQ(s.command.config[3 + i], c.bytes[i]) << "byte " << 3 + i;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SequenceTest,
    ::testing::Values(
        // orvx2, 20 V: range 7, gain codes A 7 and B 5 -> 0x57; both inputs open.
        SequenceCase{"Orvx2OnlyA",
                     enginetest::kOrvx2,
                     true,
                     false,
                     Decimation::Dec1to1,
                     20,
                     20,
                     false,
                     false,
                     0,
                     116,
                     {8, 8, 8, 1, 1, 0x57, 0x50, 8, 8}},
        SequenceCase{"Orvx2Both",
                     enginetest::kOrvx2,
                     true,
                     true,
                     Decimation::Dec1to1,
                     20,
                     20,
                     false,
                     false,
                     1,
                     116,
                     {9, 8, 9, 1, 1, 0x57, 0x50, 8, 9}},
        SequenceCase{"Orvx2EightToOne",
                     enginetest::kOrvx2,
                     true,
                     true,
                     Decimation::Dec8to1,
                     20,
                     20,
                     false,
                     false,
                     0,
                     116,
                     {8, 8, 9, 1, 4, 0x57, 0x50, 8, 8}},
        // 0.5 V: range 2 (A 2); 200 V: range 10 (B 3).
        SequenceCase{"Orvx2GainsAndClosedA",
                     enginetest::kOrvx2,
                     true,
                     true,
                     Decimation::Dec1to1,
                     0.5,
                     200,
                     true,
                     false,
                     0,
                     116,
                     {8, 8, 9, 1, 1, 0x32, 0x40, 8, 9}},
        SequenceCase{"Orvx2ClosedB",
                     enginetest::kOrvx2,
                     true,
                     false,
                     Decimation::Dec1to1,
                     1,
                     1,
                     false,
                     true,
                     0,
                     116,
                     {8, 8, 8, 1, 1, 0x00, 0x10, 8, 8}},
        SequenceCase{"Orvx2BothClosed",
                     enginetest::kOrvx2,
                     true,
                     false,
                     Decimation::Dec1to1,
                     1,
                     1,
                     true,
                     true,
                     0,
                     116,
                     {8, 8, 8, 1, 1, 0x00, 0x00, 8, 8}},
        // orv25 keeps its own profile and is an orvx2 otherwise.
        SequenceCase{"Orv25",
                     enginetest::kOrv25,
                     true,
                     false,
                     Decimation::Dec1to1,
                     20,
                     20,
                     false,
                     false,
                     0,
                     44,
                     {8, 8, 8, 1, 1, 0x57, 0x50, 8, 8}},
        // Older boards send the codes of the inputs in use.
        SequenceCase{"OltdeBoth",
                     enginetest::kOltde,
                     true,
                     true,
                     Decimation::Dec1to1,
                     20,
                     1,
                     false,
                     false,
                     0,
                     116,
                     {11, 11, 9, 11, 9, 11, 9, 11, 9}},
        SequenceCase{"OltdeEightToOne",
                     enginetest::kOltde,
                     true,
                     true,
                     Decimation::Dec8to1,
                     1,
                     20,
                     false,
                     false,
                     1,
                     116,
                     {10, 8, 10, 8, 8, 8, 8, 8, 8}},
        SequenceCase{"OltdeOnlyB",
                     enginetest::kOltde,
                     false,
                     true,
                     Decimation::Dec1to1,
                     1,
                     2,
                     false,
                     false,
                     1,
                     116,
                     {9, 9, 9, 9, 9, 9, 9, 9, 9}},
        // Closed flags mean nothing to an older board.
        SequenceCase{"OltdeClosedIgnored",
                     enginetest::kOltde,
                     true,
                     false,
                     Decimation::Dec1to1,
                     5,
                     5,
                     true,
                     true,
                     0,
                     116,
                     {11, 11, 11, 11, 11, 11, 11, 11, 11}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamSetupTest, TriggerWordFromLevelAndFactors) {
    Oscilloscope osc(enginetest::smallFiles());
    osc.SetDevice(enginetest::kOltde, CalibrationBlock().bytes);
    osc.SetPipeMode(true);
    // Above 2 V: the high-range input; 0 V lies at 32045 (left-aligned code).
    osc.SetTriggerLevel(0, 0.0);
    // The word is the quotient truncated toward zero: 22.8748891964313 / 0.00071381527528063 is
    // about 32045.95, stored as 32045.
    EXPECT_EQ(osc.SetupStreaming().command.header.index,
              static_cast<uint16_t>(22.8748891964313 / 0.00071381527528063));
    // Read again through GetStreamSetup without a new setup, the word equals the one
    // SetupStreaming returned.
    EXPECT_EQ(osc.GetStreamSetup().command.header.index, 32045);
    // 10 V is 10 / scale codes lower.
    osc.SetTriggerLevel(0, 10.0);
    // 10 V lowers the quotient by about 14009.3 to about 18036.6, stored as 18036.
    EXPECT_EQ(osc.SetupStreaming().command.header.index, 18036);
    // Differential: the differential level counts, not the channel's.
    osc.SetTriggerType(TriggerType::Differential);
    osc.SetDiffTriggerLevel(0.5);
    const StreamSetup d = osc.SetupStreaming();
    // 0.5 V lowers it by about 700.5, to 31345.
    EXPECT_EQ(d.command.header.index, 31345);
    // Differential mode also sets bit 0x08 of the flag byte.
    EXPECT_EQ(d.command.config[0] & 0x08, 0x08);
    // Out of reach: held at the ends of the word instead of wrapping.
    osc.SetTriggerType(TriggerType::Absolute);
    osc.SetTriggerLevel(0, 100.0);
    // 100 V would put the quotient far below zero and -100 V far above 65535.
    EXPECT_EQ(osc.SetupStreaming().command.header.index, 0);
    osc.SetTriggerLevel(0, -100.0);
    EXPECT_EQ(osc.SetupStreaming().command.header.index, 65535);
    // The trigger source picks the channel's factors and code.
    osc.SetChannelOnOff(1, true);
    osc.SetChannelMaxGain(1, 1.0);
    osc.SetTriggerLevel(1, 0.0);
    osc.SetTriggerSource(TriggerSource::ChannelB);
    // B at 1 V is within its low range, so byte 3 carries B's code 9, as ChannelToIndex gives.
    const StreamSetup b = osc.SetupStreaming();
    EXPECT_EQ(b.command.config[3], 9);
    EXPECT_EQ(b.command.header.index, 33580);
}

// Before any device or setup the spacings are 500 and 3000; after a setup at a device rate of
// 60000 both drop by the same ratio, 10/3, to 150 and 900.
TEST(StreamSetupTest, MinimumMarkSpacingFollowsTheDeviceRate) {
    Oscilloscope osc(enginetest::smallFiles());
    EXPECT_EQ(osc.GetMinMarkSpacing(0), 500);
    EXPECT_EQ(osc.GetMinMarkSpacing(1), 3000);
    osc.SetDevice(enginetest::kOrvx2, {});
    osc.SetSamplingFrequency(10000);
    osc.SetChannelOnOff(1, true);
    // 10 kHz on two channels gives averaging factor 3, and 3 × 2 × 10000 = 60000, as in the rate
    // table.
    osc.SetupStreaming();  // device rate 60000
    EXPECT_EQ(osc.GetMinMarkSpacing(0), 150);
    EXPECT_EQ(osc.GetMinMarkSpacing(1), 900);
}

TEST(StreamSetupTest, PartSizeMustBeAPositiveMultipleOfFive) {
    Oscilloscope osc(enginetest::smallFiles());
    EXPECT_EQ(osc.GetDataPartSize(), 2000);
    // 12 and 2001 are not multiples of 5, 0 and -5 not positive; each throws and leaves the size
    // at 2000.
    for (int bad : {12, 0, -5, 2001}) {
        try {
            osc.SetStreamDataPartSize(bad);
            FAIL() << bad;
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(),
                         "Unspecifyed dataPartSize should be multiple of 5 and more than 0");
        }
        EXPECT_EQ(osc.GetDataPartSize(), 2000);
    }
    EXPECT_TRUE(osc.SetStreamDataPartSize(2005));
    EXPECT_EQ(osc.GetDataPartSize(), 2005);
    // A part the receive ring could never hold is refused, not allocated.
    EXPECT_FALSE(osc.SetStreamDataPartSize(300000));
    EXPECT_FALSE(osc.SetStreamDataPartSize(2000000000));
    EXPECT_EQ(osc.GetDataPartSize(), 2005);
}

TEST(StreamSetupTest, GetChannelDataAlwaysThrows) {
    Oscilloscope osc(enginetest::smallFiles());
    for (int ch : {0, 1}) {
        try {
            // Both channels throw, before any stream, with the message matched verbatim.
            osc.GetChannelData(ch);
            FAIL();
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(),
                         "GetChannelData: Unable to get the data. Call LoadStreamingData first.)");
        }
    }
}

TEST(StreamSetupTest, SettingsReachTheFlags) {
    Oscilloscope osc(enginetest::smallFiles());
    osc.SetDevice(enginetest::kOrvx2, {});
    // Only the Oscilloscope engine starts outside streaming mode.
    EXPECT_EQ(osc.GetSettings().modeFlags & 0x80, 0);
    osc.SetPipeMode(true);
    osc.SetTriggerEdge(true);
    osc.UseExternalClock(true);
    osc.SetTriggerSource(TriggerSource::External);
    const StreamSetup s = osc.SetupStreaming();
    // With pipe mode, trigger edge, external clock and external source all on, the flag byte holds
    // 0x80 and 0x01, the streaming and 8-bit bits of the rate test, plus 0x20, 0x10 and 0x04.
    EXPECT_EQ(s.command.config[0], 0x80 | 0x20 | 0x10 | 0x04 | 0x01);
    EXPECT_EQ(s.command.config[3], 8);  // external: channel A's code
    osc.SetTriggerEdge(false);
    osc.UseExternalClock(false);
    osc.SetTriggerSource(TriggerSource::ChannelA);
    // Turning the three settings back off clears their three bits and leaves only 0x80 and 0x01.
    EXPECT_EQ(osc.SetupStreaming().command.config[0], 0x80 | 0x01);
}

}  // namespace
