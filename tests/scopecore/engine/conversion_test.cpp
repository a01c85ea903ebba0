#include "scopecore/engine/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "scopecore/engine/oscilloscope.h"
#include "tests/scopecore/engine/engine_test_util.h"

namespace {

using namespace scopecore::engine;
using enginetest::CalibrationBlock;

struct RangeCase {
    double maxGain;
    int range;
};

TEST(ConversionTest, RangeOfAFullScale) {
    const RangeCase cases[] = {{0.001, 0}, {0.1, 0},   {0.1000001, 1},    {0.2, 1},  {0.5, 2},
                               {1.0, 3},   {1.5, 4},   {2.0, 4},          {10.0, 6}, {10.5, 7},
                               {20.0, 7},  {50.0, 8},  {100.0, 9},        {200, 10}, {250, 10},
                               {0.0, -1},  {-5.0, -1}, {std::nan(""), -1}};
    for (const auto& c : cases) EXPECT_EQ(RangeIndex(c.maxGain), c.range) << c.maxGain;
}

TEST(ConversionTest, TwentyVoltsIsRangeSevenWithItsGainCodes) {
    ChannelFactors a, b;
    a.gainCode = b.gainCode = 0xFF;
    const CalibrationBlock erased;
    EXPECT_TRUE(UpdateOrvx2Factors(0, 20.0, erased.bytes, a));
    EXPECT_TRUE(UpdateOrvx2Factors(1, 20.0, erased.bytes, b));
    EXPECT_DOUBLE_EQ(a.offset, -24.4);
    EXPECT_DOUBLE_EQ(b.offset, -24.4);
    EXPECT_DOUBLE_EQ(a.scale, 2.0 * -0.0023828125 / 64.0 * 10.0);
    EXPECT_EQ(a.gainCode, 7);
    EXPECT_EQ(b.gainCode, 5);
    // The same range again: no change to report.
    EXPECT_FALSE(UpdateOrvx2Factors(0, 19.0, erased.bytes, a));
    // 0 V lies at the middle code, full scale at the ends.
    EXPECT_NEAR(a.offset - 512 * a.scale * 64, 0.0, 1e-9);
    EXPECT_NEAR(a.offset - 0 * a.scale * 64, -24.4, 1e-9);
}

TEST(ConversionTest, GainCodeTablesCoverEveryRange) {
    const uint8_t codesA[] = {1, 3, 2, 0, 11, 10, 8, 7, 6, 4, 12};
    const uint8_t codesB[] = {8, 4, 12, 0, 6, 14, 2, 5, 13, 1, 3};
    const double gains[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200};
    const CalibrationBlock erased;
    for (int i = 0; i < 11; ++i) {
        ChannelFactors a, b;
        UpdateOrvx2Factors(0, gains[i], erased.bytes, a);
        UpdateOrvx2Factors(1, gains[i], erased.bytes, b);
        EXPECT_EQ(a.gainCode, codesA[i]) << i;
        EXPECT_EQ(b.gainCode, codesB[i]) << i;
        EXPECT_NEAR(a.offset, gains[i] / 10 * -12.2, 1e-12) << i;
    }
}

struct CalCase {
    const char* name;
    double value;  // in slot 7 (offset of A, range 7) and 55 (scale of B)
    bool used;
};

// Cases print as their names in test listings.
void PrintTo(const CalCase& c, std::ostream* os) {
    *os << c.name;
}

class CalibrationRuleTest : public ::testing::TestWithParam<CalCase> {};

TEST_P(CalibrationRuleTest, TwentyPercentRule) {
    const CalCase& c = GetParam();
    const double nominalScale = 2.0 * -0.0023828125 * 0.015625 * 10.0;
    CalibrationBlock block;
    block.set(7, c.value).set(55, nominalScale * c.value / -24.4);
    ChannelFactors a, b;
    UpdateOrvx2Factors(0, 20.0, block.bytes, a);
    UpdateOrvx2Factors(1, 20.0, block.bytes, b);
    if (c.used) {
        EXPECT_DOUBLE_EQ(a.offset, c.value);
        EXPECT_DOUBLE_EQ(b.scale, nominalScale * c.value / -24.4);
    } else {
        EXPECT_DOUBLE_EQ(a.offset, -24.4);
        EXPECT_DOUBLE_EQ(b.scale, nominalScale);
    }
    // The other factor of each channel keeps its nominal value.
    EXPECT_DOUBLE_EQ(a.scale, nominalScale);
    EXPECT_DOUBLE_EQ(b.offset, -24.4);
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, CalibrationRuleTest,
    ::testing::Values(CalCase{"ThirtyIs23PercentOff", -30.0, false},
                      CalCase{"TwentySixIsUsed", -26.0, true},
                      CalCase{"SeventeenPercentIsUsed", -24.4 * 1.17, true},
                      CalCase{"TwentyThreePercentIsIgnored", -24.4 * 1.23, false},
                      CalCase{"SeventeenPercentBelowIsUsed", -24.4 * 0.83, true},
                      CalCase{"WrongSignIsIgnored", 24.4, false},
                      CalCase{"InfinityIsIgnored", -std::numeric_limits<double>::infinity(), false},
                      CalCase{"NotANumberIsIgnored", std::numeric_limits<double>::quiet_NaN(),
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConversionTest, OlderBoardsPickTheInputPair) {
    CalibrationBlock block;
    // A above 2 V, A up to 2 V, B above 2 V, B up to 2 V: offset, scale.
    block.set(0, 23.5).set(1, 0.00072).set(2, 2.6).set(3, 7.0e-5);
    block.set(4, 30.0).set(5, 0.00071).set(6, 2.45).set(7, 1.0);
    ChannelFactors a, b;
    UpdateOtherFamilyFactors(0, 20.0, block.bytes, a);
    EXPECT_DOUBLE_EQ(a.offset, 23.5);
    EXPECT_DOUBLE_EQ(a.scale, 0.00072);
    UpdateOtherFamilyFactors(0, 2.0, block.bytes, a);
    EXPECT_DOUBLE_EQ(a.offset, 2.6);
    EXPECT_DOUBLE_EQ(a.scale, 7.0e-5);
    // B above 2 V: the offset 30 is 31 % off and gives way to the nominal.
    UpdateOtherFamilyFactors(1, 5.0, block.bytes, b);
    EXPECT_DOUBLE_EQ(b.offset, kHighRangeOffset);
    EXPECT_DOUBLE_EQ(b.scale, 0.00071);
    // B up to 2 V: a scale of 1 is nonsense; the nominal stands, not the
    // high range's scale left over from before.
    UpdateOtherFamilyFactors(1, 0.5, block.bytes, b);
    EXPECT_DOUBLE_EQ(b.offset, 2.45);
    EXPECT_DOUBLE_EQ(b.scale, kLowRangeScale);
    // An empty block changes nothing.
    ChannelFactors keep{1.0, 2.0, 3};
    UpdateOtherFamilyFactors(0, 1.0, {}, keep);
    EXPECT_DOUBLE_EQ(keep.offset, 1.0);
    EXPECT_FALSE(UpdateOrvx2Factors(0, 1.0, {}, keep));
    EXPECT_DOUBLE_EQ(keep.scale, 2.0);
}

TEST(ConversionTest, GainCodeChangeSetsTheSettingsChangedFlag) {
    Oscilloscope osc(enginetest::smallFiles());
    osc.SetDevice(enginetest::kOrvx2, CalibrationBlock().set(7, -26.0).bytes);
    // 20 V is the default range: codes unchanged, factors from calibration.
    EXPECT_FALSE(osc.IsSettingsChanged());
    EXPECT_DOUBLE_EQ(osc.GetSettings().factors[0].offset, -26.0);
    osc.SetChannelMaxGain(0, 15.0);  // still range 7
    EXPECT_FALSE(osc.IsSettingsChanged());
    osc.SetChannelMaxGain(0, 5.0);  // range 5: code 10
    EXPECT_TRUE(osc.IsSettingsChanged());
    EXPECT_EQ(osc.GetSettings().factors[0].gainCode, 10);
    EXPECT_DOUBLE_EQ(osc.GetSettings().factors[0].offset, -6.1);
    osc.ClearSettingsChanged();
    // Older boards have no gain codes; their factors follow the range.
    Oscilloscope old(enginetest::smallFiles());
    old.SetDevice(enginetest::kOltde, CalibrationBlock().bytes);
    old.SetChannelMaxGain(1, 1.0);
    EXPECT_FALSE(old.IsSettingsChanged());
    EXPECT_DOUBLE_EQ(old.GetSettings().factors[1].offset, kLowRangeOffset);
    EXPECT_DOUBLE_EQ(old.GetSettings().factors[1].scale, kLowRangeScale);
}

}  // namespace
