// The engine against the virtual instrument through the real device link:
// the streaming command goes out through SiDriver, the test reads the data
// pipe in parts as the receive thread will, and the engine's own decode path
// turns them into samples, statistics and marks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scopecore/engine/oscilloscope.h"
#include "scopecore/link/si_driver.h"
#include "simulator/bench.h"
#include "tests/scopecore/engine/engine_test_util.h"

namespace {

using namespace scopecore::engine;
using scopecore::link::SiDriver;

class EngineSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cases run in parallel processes: each gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string dir =
            runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        driver.ResetDevice();
        driver.Uninit();
    }

    void open(const std::string& serial, const nlohmann::json& signals) {
        sim::Bench::instance().configure(nlohmann::json{
            {"speed", "max"}, {"devices", {{{"serial", serial}, {"signals", signals}}}}});
        // The driver picks a device by its family code.
        const std::string family = serial.substr(0, serial.find('_'));
        ASSERT_TRUE(driver.Init(family.c_str(), nullptr, scopecore::link::DeviceOpenModeOpen,
                                scopecore::link::DisableAutoUpdate));
        osc.SetDriver(&driver);
    }

    // Reads whole parts from the data pipe and decodes them, until `outputs`
    // output values of channel A are stored.
    void stream(int64_t outputs) {
        const int size = osc.GetDataPartSize();
        std::vector<uint8_t> part(static_cast<std::size_t>(size));
        int have = 0;
        int idle = 0;
        while (osc.GetChannelFile(0)->GetLength() < outputs && idle < 20) {
            const int got =
                driver.ReadPipe(part.data() + have, static_cast<uint32_t>(size - have), 100, true);
            if (got <= 0) {
                ++idle;
                continue;
            }
            have += got;
            if (have < size) continue;
            ASSERT_GT(osc.DecodeData(part.data(), size), 0);
            have = 0;
        }
        ASSERT_GE(osc.GetChannelFile(0)->GetLength(), outputs);
    }

    SiDriver driver;
    Oscilloscope osc{enginetest::smallFiles()};
};

TEST_F(EngineSimTest, FiftyHertzSineAtOneKilohertz) {
    open("orvx2_000051",
         {{"A", {{"type", "sine"}, {"amplitude", 2.0}, {"frequency", 50}, {"offset", 0.5}}}});
    osc.SetChannelMaxGain(0, 5.0);
    osc.SetSamplingFrequency(1000);
    osc.SetPipeMode(true);
    osc.SetTrigger(0, OscTriggerType::AbsoluteRisingEdge, 0.5);
    osc.CreateStreamingFiles();
    const StreamSetup setup = osc.SetupStreaming();
    ASSERT_EQ(setup.averagingFactor, 50);
    ASSERT_TRUE(osc.SendStreamCommand());
    stream(4000);

    const auto v = enginetest::stored(osc.GetChannelFile(0));
    // Whole periods only, for the comparison with the signal.
    const std::size_t n = v.size() / 20 * 20;
    double sum = 0, sq = 0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    const double mean = sum / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) sq += (v[i] - mean) * (v[i] - mean);
    const double sigma = std::sqrt(sq / static_cast<double>(n));
    // Each output is the mean of 50 samples over 1 ms, which takes the
    // 50 Hz amplitude down by sin(x)/x, x = pi * 50 * 0.001.
    const double x = M_PI * 50 * 0.001;
    const double expectSigma = 2.0 / std::sqrt(2.0) * std::sin(x) / x;
    // A code of this range is 11.9 mV, and the 8-bit samples drop the two
    // low bits of the code: 1.5 codes lower on average.
    EXPECT_NEAR(mean, 0.5, 0.03);
    EXPECT_NEAR(sigma, expectSigma, 0.01);
    EXPECT_NEAR(osc.GetChannelStatParam(StatParam::StatAvg, 0), 0.5, 0.03);
    EXPECT_NEAR(osc.GetChannelStatParam(StatParam::StatSigma, 0), expectSigma, 0.01);
    EXPECT_NEAR(osc.GetChannelStatParam(StatParam::StatMax, 0), 0.5 + 2.0, 0.06);
    EXPECT_NEAR(osc.GetChannelStatParam(StatParam::StatMin, 0), 0.5 - 2.0, 0.06);

    // The first rise went to the synchroniser, the later ones became marks:
    // each on a rise through 0.5 V, a whole number of periods apart and more
    // than the minimum spacing (125 samples: 0.25 % of the 50 kHz device rate).
    EXPECT_TRUE(osc.GetSynchronizer().IsDeviceSynchro());
    const int64_t count = osc.GetMarkCount(kMarkFileA);
    ASSERT_GE(count, 20);
    int32_t previous = -1;
    for (int64_t i = 0; i < count; ++i) {
        int32_t m = 0;
        ASSERT_TRUE(osc.GetSyncMark(kMarkFileA, i, &m));
        ASSERT_GT(m, 0);
        const auto at = static_cast<std::size_t>(m);
        EXPECT_LT(v[at - 1], 0.5 + 0.03) << m;
        EXPECT_GT(v[at], 0.5 - 0.03) << m;
        EXPECT_GT(v[at], v[at - 1]) << m;
        if (previous >= 0) {
            EXPECT_EQ(m - previous, 140) << i;
        }
        previous = m;
    }
}

TEST_F(EngineSimTest, GetVoltageMeasuresOneChannel) {
    open("orvx2_000052", {{"A", 3.1}, {"B", -1.3}});
    // 2 V and 5 V full scale: codes of 4.8 mV and 11.9 mV, of which the
    // 8-bit samples drop up to three.
    osc.SetChannelMaxGain(0, 5.0);
    osc.SetChannelMaxGain(1, 2.0);
    EXPECT_NEAR(osc.GetVoltage(1), -1.3, 0.022);
    // Only the measured channel stays enabled.
    EXPECT_FALSE(osc.GetSettings().enabled[0]);
    EXPECT_TRUE(osc.GetSettings().enabled[1]);
    // The capture is one answer: nothing follows it.
    uint8_t extra[16];
    EXPECT_LE(driver.ReadPipe(extra, sizeof extra, 100, true), 0);
    EXPECT_NEAR(osc.GetVoltage(0), 3.1, 0.05);
    // And in pipe mode too.
    osc.SetPipeMode(true);
    EXPECT_NEAR(osc.GetVoltage(1), -1.3, 0.022);
    EXPECT_LE(driver.ReadPipe(extra, sizeof extra, 100, true), 0);
}

TEST_F(EngineSimTest, OlderBoardStreamsBothChannels) {
    open("oltde_000053",
         {{"A", 1.2}, {"B", {{"type", "square"}, {"amplitude", 4.0}, {"frequency", 100}}}});
    osc.SetChannelOnOff(1, true);
    osc.SetChannelMaxGain(0, 2.0);  // A on its low-range input
    osc.SetSamplingFrequency(2000);
    osc.SetPipeMode(true);
    osc.SetDependedTriggerMode();
    osc.CreateStreamingFiles();
    ASSERT_EQ(osc.SetupStreaming().averagingFactor, 13);
    ASSERT_TRUE(osc.SendStreamCommand());
    stream(2000);
    EXPECT_NEAR(osc.GetChannelStatParam(StatParam::StatAvg, 0), 1.2, 0.02);
    EXPECT_NEAR(osc.GetChannelStatParam(StatParam::StatSigma, 0), 0.0, 0.02);
    // B above 2 V: codes of 45.7 mV, up to four off with the dropped bits.
    EXPECT_NEAR(osc.GetChannelStatParam(StatParam::StatMax, 1), 4.0, 0.2);
    EXPECT_NEAR(osc.GetChannelStatParam(StatParam::StatMin, 1), -4.0, 0.2);
    EXPECT_GE(osc.GetChannelFile(1)->GetLength(), 2000);
}

}  // namespace
