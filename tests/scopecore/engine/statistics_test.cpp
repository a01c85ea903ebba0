/*
 * Feeds a slow noisy sine through an oltde engine in streaming mode, writes each channel's stored
 * samples to a scratch file and checks the engine's eight statistics against the numbers an
 * external python script prints for that file. The test is skipped when no python3 with numpy and
 * scipy.signal can be found. It then calls ReSync and expects the statistics recomputed from the
 * stored samples to agree with those built up while decoding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scopecore/engine/oscilloscope.h"
#include "tests/scopecore/engine/engine_test_util.h"

namespace {

using namespace scopecore::engine;
using enginetest::CalibrationBlock;
namespace fs = std::filesystem;

// numpy and scipy from the system's python3, or empty.
std::string python() {
    // The probe runs at most once per process; the static keeps its result, so every later call
    // returns the same path or the same empty string.
    static const std::string found = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string cmd =
                std::string(candidate) + " -c 'import numpy, scipy.signal' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) == 0) return std::string(candidate);
        }
        return std::string();
    }();
    return found;
}

fs::path scratch(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path dir = fs::path(runtime ? runtime : "/tmp") / "engine-stat-test";
    fs::create_directories(dir);
    // The process id in the name keeps test processes running at the same time from writing one
    // file.
    return dir / (name + "-" + std::to_string(::getpid()));
}

// The oracle's eight numbers for a stored sample file.
std::vector<double> oracle(const fs::path& file) {
    const char* src = std::getenv("SCOPE_TEST_SOURCE_DIR");
    const std::string script =
        std::string(src ? src : ".") + "/tests/scopecore/engine/stat_oracle.py";
    const fs::path out = file.string() + ".txt";
    // The script's standard output is redirected into a text file beside the sample file, then
    // read back as whitespace-separated numbers.
    const std::string cmd = python() + " " + script + " " + file.string() + " > " + out.string();
    std::vector<double> v;
    // A failing script yields an empty vector, which the caller's check for exactly 8 values then
    // reports.
    if (std::system(cmd.c_str()) != 0) return v;
    std::ifstream in(out);
    double x;
    while (in >> x) v.push_back(x);
    fs::remove(out);
    return v;
}

// A signal in bytes: a slow sine with a little pseudo-random noise on it.
std::vector<uint8_t> signal(int n, int offset, uint32_t& seed) {
    std::vector<uint8_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // A linear congruential step; the seed is passed by reference so the noise carries on from
        // one part to the next instead of repeating.
        seed = seed * 1664525u + 1013904223u;
        // With 90 of sine and noise from -4 to 4 around 128, every value lies between 34 and 222
        // and fits a byte without wrapping; adding offset keeps the sine's phase continuous across
        // parts.
        const double s = 128 + 90 * std::sin(2 * M_PI * (offset + i) / 1700.0) +
                         static_cast<double>((seed >> 24) % 9) - 4;
        v[static_cast<std::size_t>(i)] = static_cast<uint8_t>(std::lround(s));
    }
    return v;
}

TEST(StatisticsTest, MatchNumpyAndScipyOnAStoredSampleFile) {
    if (python().empty()) GTEST_SKIP() << "python3 with numpy and scipy missing";
    Oscilloscope osc(enginetest::smallFiles());
    osc.SetDevice(enginetest::kOltde, CalibrationBlock().bytes);
    osc.SetChannelOnOff(1, true);
    osc.SetChannelMaxGain(1, 1.0);
    osc.SetSamplingFrequency(10000);  // averaging factor 3
    osc.SetPipeMode(true);
    osc.SetDependedTriggerMode();
    osc.CreateStreamingFiles();
    osc.SetupStreaming();
    uint32_t seed = 99;
    // 30 parts of 2000 bytes are 60000 bytes; split over two channels and averaged by 3 they give
    // the 10000 samples per channel asserted below.
    for (int p = 0; p < 30; ++p) {
        const auto part = signal(2000, p * 2000, seed);
        ASSERT_GT(osc.DecodeData(part.data(), 2000), 0);
    }
    const char* names[] = {"StatAvg",      "StatSigma",      "StatMin",      "StatMax",
                           "StatNoiseAvg", "StatNoiseSigma", "StatNoiseMin", "StatNoiseMax"};
    const StatParam order[] = {StatParam::StatAvg,      StatParam::StatSigma,
                               StatParam::StatMin,      StatParam::StatMax,
                               StatParam::StatNoiseAvg, StatParam::StatNoiseSigma,
                               StatParam::StatNoiseMin, StatParam::StatNoiseMax};
    for (int ch = 0; ch < 2; ++ch) {
        const auto samples = enginetest::stored(osc.GetChannelFile(ch));
        ASSERT_EQ(samples.size(), 10000u);
        const fs::path file = scratch(ch == 0 ? "A" : "B");
        {
            // Written as raw doubles in host byte order with no header.
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(samples.data()),
                      static_cast<std::streamsize>(samples.size() * sizeof(double)));
        }
        const auto expected = oracle(file);
        fs::remove(file);
        ASSERT_EQ(expected.size(), 8u);
        for (int k = 0; k < 8; ++k) {
            const double got = osc.GetChannelStatParam(order[k], ch);
            // The bound is 1e-9 of the expected value plus 1e-9 absolute, so values near zero are
            // not held to a bound of nothing.
            EXPECT_NEAR(got, expected[static_cast<std::size_t>(k)],
                        1e-9 * (1 + std::abs(expected[static_cast<std::size_t>(k)])))
                << names[k] << " of channel " << ch;
        }
        EXPECT_EQ(osc.GetStatistics(ch).count, 10000);
    }
    // ReSync computes the same from the stored samples.
    const auto before = osc.GetStatistics(0);
    osc.ReSync();
    const auto after = osc.GetStatistics(0);
    EXPECT_NEAR(after.average, before.average, 1e-12);
    EXPECT_NEAR(after.noiseSigma, before.noiseSigma, 1e-12);
    EXPECT_EQ(after.minimum, before.minimum);
}

}  // namespace
