#include "scopecore/engine/trigger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "scopecore/engine/oscilloscope.h"
#include "tests/scopecore/engine/engine_test_util.h"
#include "tests/scopecore/link/log_capture.h"

namespace {

using namespace scopecore::engine;
using enginetest::CalibrationBlock;

struct FireCase {
    const char* name;
    OscTriggerType mode;
    double value;
    double average, noiseSigma, maximum, minimum;
    double p, x;
    bool fires;
};

// Cases print as their names in test listings.
void PrintTo(const FireCase& c, std::ostream* os) {
    *os << c.name;
}

class TriggerTableTest : public ::testing::TestWithParam<FireCase> {};

TEST_P(TriggerTableTest, Fires) {
    const FireCase& c = GetParam();
    TriggerTest t;
    t.mode = c.mode;
    t.value = c.value;
    t.average = c.average;
    t.noiseSigma = c.noiseSigma;
    t.maximum = c.maximum;
    t.minimum = c.minimum;
    EXPECT_EQ(TriggerFires(t, c.p, c.x), c.fires);
}

using T = OscTriggerType;
INSTANTIATE_TEST_SUITE_P(
    Modes, TriggerTableTest,
    ::testing::Values(
        FireCase{"NeverOnAStep", T::Never, 0, 0, 0, 0, 0, -5, 5, false},
        FireCase{"ImmediateOnNothing", T::Immediate, 0, 0, 0, 0, 0, 1, 1, true},
        FireCase{"RisingThrough", T::AbsoluteRisingEdge, 1, 0, 0, 0, 0, 0.5, 1.5, true},
        FireCase{"RisingOntoTheLevel", T::AbsoluteRisingEdge, 1, 0, 0, 0, 0, 0.5, 1.0, false},
        FireCase{"RisingFromTheLevel", T::AbsoluteRisingEdge, 1, 0, 0, 0, 0, 1.0, 1.5, true},
        FireCase{"RisingAboveOnly", T::AbsoluteRisingEdge, 1, 0, 0, 0, 0, 1.2, 1.5, false},
        FireCase{"RisingOnAFall", T::AbsoluteRisingEdge, 1, 0, 0, 0, 0, 1.5, 0.5, false},
        FireCase{"FallingThrough", T::AbsoluteFallingEdge, 1, 0, 0, 0, 0, 1.5, 0.5, true},
        FireCase{"FallingOntoTheLevel", T::AbsoluteFallingEdge, 1, 0, 0, 0, 0, 1.5, 1.0, false},
        FireCase{"FallingFromTheLevel", T::AbsoluteFallingEdge, 1, 0, 0, 0, 0, 1.0, 0.5, true},
        FireCase{"DiffRisingEnough", T::DifferentialRisingEdge, 0.5, 0, 0, 0, 0, 1.0, 1.5, true},
        FireCase{"DiffRisingShort", T::DifferentialRisingEdge, 0.5, 0, 0, 0, 0, 1.0, 1.4, false},
        FireCase{"DiffRisingOnAFall", T::DifferentialRisingEdge, 0.5, 0, 0, 0, 0, 2, 1, false},
        FireCase{"DiffFallingEnough", T::DifferentialFallingEdge, 0.5, 0, 0, 0, 0, 2, 1, true},
        FireCase{"DiffFallingShort", T::DifferentialFallingEdge, 0.5, 0, 0, 0, 0, 2, 1.6, false},
        // S = 1 + 0.1 * 3 = 1.3.
        FireCase{"SigmaRisingThrough", T::AbsoluteRisingSigma, 3, 1, 0.1, 2, 0, 1.2, 1.4, true},
        FireCase{"SigmaRisingBelow", T::AbsoluteRisingSigma, 3, 1, 0.1, 2, 0, 1.0, 1.25, false},
        FireCase{"SigmaFallingThrough", T::AbsoluteFallingSigma, -3, 1, 0.1, 2, 0, 0.8, 0.6, true},
        FireCase{"SigmaFallingAbove", T::AbsoluteFallingSigma, -3, 1, 0.1, 2, 0, 0.9, 0.75, false},
        // Mostly low (average below the middle): a rise through avg + 3 sigma.
        FireCase{"BothSigmaLowSignalRises", T::AbsoluteBothSigma, 3, 1, 0.1, 5, 0, 1.2, 1.4, true},
        FireCase{"BothSigmaLowSignalFallIgnored", T::AbsoluteBothSigma, 3, 1, 0.1, 5, 0, 0.8, 0.6,
                 false},
        // Mostly high: a fall through avg - 3 sigma.
        FireCase{"BothSigmaHighSignalFalls", T::AbsoluteBothSigma, 3, 4, 0.1, 5, 0, 3.8, 3.6, true},
        FireCase{"BothSigmaHighSignalRiseIgnored", T::AbsoluteBothSigma, 3, 4, 0.1, 5, 0, 4.2, 4.4,
                 false},
        FireCase{"BusARisingNever", T::BusARisingEdge, 0, 0, 0, 0, 0, -5, 5, false},
        FireCase{"BusAFallingNever", T::BusAFallingEdge, 0, 0, 0, 0, 0, 5, -5, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Samples written straight into channel A's file and run through ReSync:
// the trigger and the marks see exactly these values.
class MarkTest : public ::testing::Test {
protected:
    MarkTest() {
        osc.SetDevice(enginetest::kOltde, CalibrationBlock().bytes);
        osc.CreateStreamingFiles();
        // This device has already reported its first trigger: every further
        // one is a mark candidate.
        osc.GetSynchronizer().SetDeviceSynchro(0);
    }
    void store(int channel, const std::vector<double>& v) {
        auto* f = osc.GetChannelFile(channel);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->Write(v.data(), f->GetLength(), static_cast<int64_t>(v.size())),
                  static_cast<int64_t>(v.size()));
    }
    std::vector<int32_t> marks(int file) {
        std::vector<int32_t> m;
        for (int64_t i = 0; i < osc.GetMarkCount(file); ++i) {
            int32_t v = -1;
            EXPECT_TRUE(osc.GetSyncMark(file, i, &v));
            m.push_back(v);
        }
        return m;
    }
    Oscilloscope osc{enginetest::smallFiles()};
};

TEST_F(MarkTest, RisingEdgeFiresPastTheLevelNotOnIt) {
    std::vector<double> v(600, 0.5);
    v.push_back(1.0);  // 600
    v.push_back(1.5);  // 601
    v.resize(1300, 0.5);
    v.push_back(1.0);   // 1300: from 0.5 onto the level, no fire
    v.push_back(1.0);   // 1301
    v.push_back(1.25);  // 1302: from the level upwards, fires
    store(0, v);
    osc.SetTrigger(0, OscTriggerType::AbsoluteRisingEdge, 1.0);
    osc.ReSync();
    EXPECT_EQ(marks(kMarkFileA), (std::vector<int32_t>{601, 1302}));
}

TEST_F(MarkTest, MarksKeepTheirMinimumSpacing) {
    // A rise every 100 samples; marks of A at least 500 apart.
    std::vector<double> v;
    for (int i = 0; i < 3000; ++i) v.push_back(i % 100 == 0 ? 2.0 : 0.0);
    store(0, v);
    osc.SetTrigger(0, OscTriggerType::AbsoluteRisingEdge, 1.0);
    osc.ReSync();
    EXPECT_EQ(marks(kMarkFileA), (std::vector<int32_t>{600, 1200, 1800, 2400}));
}

TEST_F(MarkTest, SpacingCountsFromAMarkTheClientWrote) {
    // Decoded parts at 50 kHz (spacing of A marks: 125 samples) with a rise
    // every 100 samples: every other rise is a mark.
    osc.SetSamplingFrequency(50000);
    osc.SetPipeMode(true);
    osc.SetupStreaming();
    ASSERT_EQ(osc.GetMinMarkSpacing(0), 125);
    // Older board: a smaller byte is a higher voltage.
    const auto f = osc.GetSettings().factors[0];
    osc.SetTrigger(0, OscTriggerType::AbsoluteRisingEdge,
                   enginetest::volts(f.offset, f.scale, 125));
    std::vector<uint8_t> part(2000, 200);
    for (std::size_t i = 0; i < part.size(); i += 100) part[i] = 50;
    ASSERT_EQ(osc.DecodeData(part.data(), 2000), 2000);
    const auto first = marks(kMarkFileA);
    ASSERT_EQ(first.size(), 9u);
    EXPECT_EQ(first.front(), 200);
    EXPECT_EQ(first.back(), 1800);
    // The client moves the last mark; the next rises are spaced from it.
    ASSERT_TRUE(osc.SetSyncMark(kMarkFileA, 8, 1950));
    ASSERT_EQ(osc.DecodeData(part.data(), 2000), 2000);
    const auto all = marks(kMarkFileA);
    ASSERT_GT(all.size(), 9u);
    EXPECT_EQ(all[9], 2100);
}

TEST_F(MarkTest, ImmediateMarksEverySpacing) {
    osc.SetChannelOnOff(1, true);
    osc.CreateStreamingFiles();
    osc.GetSynchronizer().ClearSynchro();
    osc.GetSynchronizer().SetDeviceSynchro(0);
    store(0, std::vector<double>(7000, 0.25));
    store(1, std::vector<double>(7000, -0.25));
    osc.SetImmediateTriggerMode();
    osc.ReSync();
    // Every value but the first fires; marks lie just past the spacing
    // (500 for A, 3000 for B).
    std::vector<int32_t> a;
    for (int32_t m = 501; m < 7000; m += 501) a.push_back(m);
    EXPECT_EQ(marks(kMarkFileA), a);
    EXPECT_EQ(marks(kMarkFileB), (std::vector<int32_t>{3001, 6002}));
    EXPECT_EQ(marks(kMarkFileSync), (std::vector<int32_t>{3001}));
}

TEST_F(MarkTest, CombinedMarksAfterTheSkips) {
    osc.SetChannelOnOff(1, true);
    osc.CreateStreamingFiles();
    osc.GetSynchronizer().ClearSynchro();
    osc.GetSynchronizer().SetDeviceSynchro(0);
    // A rises every 1000 samples, B every 4000 (spacing 500 and 3000).
    std::vector<double> a, b;
    for (int i = 0; i < 20000; ++i) {
        a.push_back(i % 1000 == 999 ? 1.0 : 0.0);
        b.push_back(i % 4000 == 3999 ? 1.0 : 0.0);
    }
    store(0, a);
    store(1, b);
    osc.SetTrigger(0, OscTriggerType::AbsoluteRisingEdge, 0.5);
    osc.SetTrigger(1, OscTriggerType::AbsoluteRisingEdge, 0.5);
    osc.SetChannelSyncSkip(0, 1);
    osc.SetChannelSyncSkip(1, 0);
    osc.ReSync();
    EXPECT_EQ(marks(kMarkFileA).size(), 20u);
    EXPECT_EQ(marks(kMarkFileB), (std::vector<int32_t>{3999, 7999, 11999, 15999, 19999}));
    // ReSync runs A over all its samples first. B's first mark finds A past
    // its skip: combined, and both counts start again. Then A stays at 0, so
    // B needs two marks beyond its skip on its own.
    EXPECT_EQ(marks(kMarkFileSync), (std::vector<int32_t>{3999, 11999, 19999}));
}

TEST_F(MarkTest, FirstTriggerIsReportedToTheSynchroniser) {
    osc.GetSynchronizer().ClearSynchro();
    ASSERT_FALSE(osc.GetSynchronizer().IsDeviceSynchro());
    std::vector<double> v(3000, 0.0);
    v[1500] = 1.0;
    v[2600] = 1.0;
    store(0, v);
    osc.SetTrigger(0, OscTriggerType::AbsoluteRisingEdge, 0.5);
    osc.ReSync();
    EXPECT_TRUE(osc.GetSynchronizer().IsDeviceSynchro());
    // The first trigger went to the group, only the second became a mark.
    EXPECT_EQ(marks(kMarkFileA), (std::vector<int32_t>{2600}));
    osc.GetSynchronizer().SetDevicePulseCount(3000);
    EXPECT_EQ(osc.GetSynchronizer().GetGlobalSynchroPosition(), std::optional<uint32_t>(1500));
}

TEST_F(MarkTest, RefusedFirstTriggerIsAskedOncePerBatch) {
    osc.GetSynchronizer().ClearSynchro();
    // Another part of the group starts later: a trigger before it is refused.
    osc.GetSynchronizer().SetDeviceStartBufferIndex(5000);
    store(0, std::vector<double>(3000, 1.0));
    scopecore::test::drainLog();
    osc.SetImmediateTriggerMode();
    osc.ReSync();  // three blocks of 1000
    EXPECT_FALSE(osc.GetSynchronizer().IsDeviceSynchro());
    EXPECT_EQ(osc.GetMarkCount(kMarkFileA), 0);
    int refusals = 0;
    for (const auto& line : scopecore::test::drainLog())
        if (line.find("SetDeviceSynchro: Cannot set") != std::string::npos) ++refusals;
    EXPECT_EQ(refusals, 3);
}

TEST_F(MarkTest, WithoutAGroupEveryTriggerIsAMarkCandidate) {
    ASSERT_TRUE(osc.GetSynchronizer().DetachDevice());
    store(0, std::vector<double>(1200, 1.0));
    osc.SetImmediateTriggerMode();
    osc.ReSync();
    EXPECT_EQ(marks(kMarkFileA), (std::vector<int32_t>{501, 1002}));
}

TEST_F(MarkTest, ResetStatEmptiesTheStatistics) {
    store(0, {1.0, -2.0, 3.0});
    osc.ReSync();
    EXPECT_DOUBLE_EQ(osc.GetChannelStatParam(StatParam::StatMin, 0), -2.0);
    EXPECT_DOUBLE_EQ(osc.GetChannelStatParam(StatParam::StatMax, 0), 3.0);
    osc.ResetStat();
    EXPECT_EQ(osc.GetChannelStatParam(StatParam::StatMin, 0), 1e100);
    EXPECT_EQ(osc.GetChannelStatParam(StatParam::StatNoiseMin, 0), 1e100);
    EXPECT_EQ(osc.GetChannelStatParam(StatParam::StatAvg, 0), 0.0);
    EXPECT_EQ(osc.GetChannelStatParam(StatParam::StatSigma, 0), 0.0);
    EXPECT_EQ(osc.GetChannelStatParam(StatParam::StatNoiseSigma, 0), 0.0);
    EXPECT_EQ(osc.GetStatistics(0).count, 0);
    // A fresh engine the same.
    Oscilloscope fresh(enginetest::smallFiles());
    EXPECT_EQ(fresh.GetChannelStatParam(StatParam::StatMin, 1), 1e100);
}

TEST_F(MarkTest, MaximumOfANegativeSignal) {
    store(0, {-3.0, -2.0, -2.5});
    osc.ReSync();
    EXPECT_DOUBLE_EQ(osc.GetChannelStatParam(StatParam::StatMax, 0), -2.0);
    EXPECT_DOUBLE_EQ(osc.GetChannelStatParam(StatParam::StatMin, 0), -3.0);
}

// Sigma triggers on decoded parts: statistics learnt from noise, then a
// step out of it. Bytes 100..104 are noise of about 0.027 V on the low-range
// input; byte 50 lies about 1 V higher, byte 150 1 V lower.
class SigmaTest : public ::testing::TestWithParam<OscTriggerType> {};

std::vector<uint8_t> noise(int n, uint32_t& seed) {
    std::vector<uint8_t> v(static_cast<std::size_t>(n));
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(100 + (seed >> 24) % 5);
    }
    return v;
}

TEST_P(SigmaTest, FiresOnTheStepOnly) {
    const OscTriggerType mode = GetParam();
    const bool up = mode != OscTriggerType::AbsoluteFallingSigma;
    Oscilloscope osc(enginetest::smallFiles());
    osc.SetDevice(enginetest::kOltde, CalibrationBlock().bytes);
    osc.SetChannelMaxGain(0, 2.0);
    osc.SetSamplingFrequency(50000);
    osc.SetPipeMode(true);
    osc.CreateStreamingFiles();
    osc.SetupStreaming();
    osc.SetDependedTriggerMode();
    osc.GetSynchronizer().SetDeviceSynchro(0);
    uint32_t seed = 7;
    for (int p = 0; p < 5; ++p) {
        const auto part = noise(2000, seed);
        ASSERT_EQ(osc.DecodeData(part.data(), 2000), 2000);
    }
    const ChannelStatistics learnt = osc.GetStatistics(0);
    EXPECT_GT(learnt.noiseSigma, 0.005);
    EXPECT_LT(learnt.noiseSigma, 0.1);
    osc.SetTrigger(0, mode, up ? 4.0 : -4.0);
    auto part = noise(2000, seed);
    for (std::size_t i = 1000; i < part.size(); ++i) part[i] = up ? 50 : 150;
    ASSERT_EQ(osc.DecodeData(part.data(), 2000), 2000);
    const auto more = noise(2000, seed);  // and back into the noise
    ASSERT_EQ(osc.DecodeData(more.data(), 2000), 2000);
    int32_t mark = -1;
    ASSERT_EQ(osc.GetMarkCount(kMarkFileA), 1);
    ASSERT_TRUE(osc.GetSyncMark(kMarkFileA, 0, &mark));
    EXPECT_EQ(mark, 5 * 2000 + 1000);
}

INSTANTIATE_TEST_SUITE_P(Sigma, SigmaTest,
                         ::testing::Values(OscTriggerType::AbsoluteRisingSigma,
                                           OscTriggerType::AbsoluteFallingSigma,
                                           OscTriggerType::AbsoluteBothSigma),
                         [](const auto& info) {
                             switch (info.param) {
                                 case OscTriggerType::AbsoluteRisingSigma:
                                     return std::string("Rising");
                                 case OscTriggerType::AbsoluteFallingSigma:
                                     return std::string("Falling");
                                 default:
                                     return std::string("Both");
                             }
                         });

}  // namespace
