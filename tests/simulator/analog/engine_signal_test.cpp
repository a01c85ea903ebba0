// The virtual engine's three signals, sampled like an instrument would and
// measured here with plain threshold crossings: firing instants and order,
// peak, spark line and burn time per cylinder, misfire, sync pulses, the
// toothed wheel and its speed-up, and the rpm ramp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/analog/analog.h"
#include "simulator/analog/engine.h"

namespace {

using nlohmann::json;

constexpr double kKvPerVolt = -12.001;

std::vector<double> sample(const sim::SignalSource& s, double t0, double fs, std::size_t n) {
    std::vector<double> v(n);
    s.fill(t0, 1.0 / fs, v);
    return v;
}

// One spark event read back from samples of channel A (volts -> kV).
struct Spark {
    double onset;  // s, first sample above zero
    double peakKv;
    double sparkKv;  // mean over the middle half of the positive run
    double burnS;    // length of the positive run
};

std::vector<Spark> sparks(const std::vector<double>& volts, double fs) {
    std::vector<Spark> out;
    std::size_t i = 1;
    while (i < volts.size()) {
        if (volts[i] * kKvPerVolt > 0.05 && volts[i - 1] * kKvPerVolt <= 0.0) {
            std::size_t j = i;
            double peak = 0.0;
            while (j < volts.size() && volts[j] * kKvPerVolt > 0.0) {
                peak = std::max(peak, volts[j] * kKvPerVolt);
                ++j;
            }
            if (j == volts.size()) break;
            const std::size_t len = j - i;
            double sum = 0.0;
            for (std::size_t k = i + len / 4; k < j - len / 4; ++k) sum += volts[k] * kKvPerVolt;
            out.push_back(Spark{static_cast<double>(i) / fs, peak,
                                sum / static_cast<double>(j - len / 4 - (i + len / 4)),
                                static_cast<double>(len) / fs});
            // Skip the ringing that follows: the next event is a slot away.
            i = j + static_cast<std::size_t>(0.002 * fs);
        } else {
            ++i;
        }
    }
    return out;
}

const char* kFourCylinders = R"({
  "firing_order": "1-3-4-2", "rpm": 800,
  "cylinder": {"1": {"peak_kv": 9, "spark_kv": 1.2, "burn_ms": 1.4},
               "3": {"peak_kv": 11, "spark_kv": 1.6, "burn_ms": 1.8},
               "4": {"peak_kv": 14, "misfire": true},
               "2": {"peak_kv": 10, "spark_kv": 2.0, "burn_ms": 1.0}}})";

struct RpmCase {
    double rpm;
    double fs;
};

class EngineIgnition : public ::testing::TestWithParam<RpmCase> {};

TEST_P(EngineIgnition, ParadeOfConfiguredCylinders) {
    const auto [rpm, fs] = GetParam();
    json d = json::parse(kFourCylinders);
    d["rpm"] = rpm;
    const auto src = sim::makeSignalSource({{"type", "ignition"}, {"engine", d}});
    const double cycle = 120.0 / rpm;  // two revolutions
    const auto v = sample(*src, -0.001, fs, static_cast<std::size_t>(2.2 * cycle * fs));
    const auto found = sparks(v, fs);
    // Misfires have no spark line, so they do not show up as positive runs
    // longer than the spike: count only real burns.
    std::vector<Spark> burns;
    for (const auto& s : found)
        if (s.burnS > 0.0002) burns.push_back(s);
    ASSERT_GE(burns.size(), 6u);
    struct Want {
        double peak, spark, burn;
    };
    const Want want[] = {{9, 1.2, 1.4e-3}, {11, 1.6, 1.8e-3}, {10, 2.0, 1.0e-3}};  // 1, 3, 2
    const double slot = cycle / 4.0;
    for (std::size_t k = 0; k < burns.size(); ++k) {
        const Want& w = want[k % 3];
        EXPECT_NEAR(burns[k].peakKv, w.peak, 1e-9) << k;
        EXPECT_NEAR(burns[k].sparkKv, w.spark, 1e-9) << k;
        EXPECT_NEAR(burns[k].burnS, w.burn, 1.5 / fs) << k;
    }
    // Firing instants: cylinder 1 at 0, 3 one slot later, 2 three slots later.
    const double slotOf[] = {0, 1, 3};
    for (std::size_t k = 0; k < burns.size(); ++k) {
        const double expected = static_cast<double>(k / 3) * cycle + slotOf[k % 3] * slot;
        // The onset is the first sample after the firing instant.
        EXPECT_NEAR(burns[k].onset - 0.001 - 0.5 / fs, expected, 0.5 / fs + 1e-9) << k;
    }
    // The misfiring cylinder 4 (slot 2): a tall spike, then nothing above 0
    // until the next firing.
    const auto slotStart = static_cast<std::size_t>((0.001 + 2.0 * slot) * fs);
    const auto slotEnd = static_cast<std::size_t>((0.001 + 3.0 * slot) * fs) - 2;
    double peak = 0.0;
    std::size_t positive = 0;
    for (std::size_t i = slotStart; i < slotEnd; ++i) {
        peak = std::max(peak, v[i] * kKvPerVolt);
        if (v[i] * kKvPerVolt > 0.0) ++positive;
    }
    EXPECT_NEAR(peak, 14.0, 1e-9);
    EXPECT_LT(static_cast<double>(positive) / fs, 45e-6);
}

INSTANTIATE_TEST_SUITE_P(Speeds, EngineIgnition,
                         ::testing::Values(RpmCase{800, 200000}, RpmCase{3000, 200000},
                                           RpmCase{3000, 400000}));

TEST(EngineSignal, SyncPulsesOnlyAtTheSyncCylinder) {
    const json engine = {{"preset", "4cyl-3000rpm"}, {"sync_cylinder", 4}, {"sync_volts", 0.8}};
    const auto src = sim::makeSignalSource({{"type", "sync"}, {"engine", engine}});
    const double fs = 1e6;
    const auto v = sample(*src, 0.0, fs, static_cast<std::size_t>(0.2 * fs));
    std::vector<double> rises;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] >= 0.4 && v[i - 1] < 0.4) rises.push_back(static_cast<double>(i) / fs);
    // Cylinder 4 is third in 1-3-4-2: half a cycle after cylinder 1.
    ASSERT_EQ(rises.size(), 5u);
    for (std::size_t k = 0; k < rises.size(); ++k)
        EXPECT_NEAR(rises[k], 0.02 + 0.04 * static_cast<double>(k), 12e-6) << k;
    EXPECT_NEAR(*std::max_element(v.begin(), v.end()), 0.8, 1e-3);
}

TEST(EngineSignal, CrankWheelTeethGapAndSpeedUp) {
    const json engine = {{"preset", "4cyl-800rpm"}, {"speedup", 0.05}};
    const auto model = std::make_shared<sim::EngineModel>(sim::parseEngine(engine));
    const auto src = sim::makeEngineSource(model, sim::EngineSignal::Crank);
    const double fs = 2e6;
    const double rev = 60.0 / 800.0;
    const auto v = sample(*src, 0.0, fs, static_cast<std::size_t>(4.5 * rev * fs));
    std::vector<double> ups;  // rising zero crossings, one per tooth
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] > 0.0 && v[i - 1] <= 0.0) ups.push_back(static_cast<double>(i) / fs);
    // 58 teeth per revolution.
    EXPECT_NEAR(static_cast<double>(ups.size()) / 4.5, 58.0, 1.0);
    // The gap: one interval spanning three tooth pitches per revolution.
    int gaps = 0;
    const double pitch = rev / 60.0;
    for (std::size_t k = 1; k < ups.size(); ++k)
        if (ups[k] - ups[k - 1] > 2.5 * pitch) ++gaps;
    EXPECT_EQ(gaps, 4);
    // Speed-up after each firing: tooth rate a quarter slot after the firing
    // against the mean; the weak cylinder 4 (power 0.4) speeds up less.
    const double slot = 2.0 * rev / 4.0;
    auto speedAt = [&](double t) { return model->crankRpm(t) / 800.0 - 1.0; };
    EXPECT_NEAR(speedAt(0.25 * slot), 0.05, 1e-6);        // cylinder 1
    EXPECT_NEAR(speedAt(2.25 * slot), 0.05 * 0.4, 1e-6);  // cylinder 4
    // And the wheel shows it: tooth periods just after cylinder 1's firing
    // are shorter than before it.
    auto toothPeriodNear = [&](double t) {
        const auto it = std::lower_bound(ups.begin(), ups.end(), t);
        return *(it + 1) - *it;
    };
    EXPECT_LT(toothPeriodNear(2.0 * slot * 2 + 0.25 * slot), pitch);
    EXPECT_GT(toothPeriodNear(2.0 * slot * 2 - 0.25 * slot), pitch);
    // The amplitude grows with speed: a faster engine gives a larger swing.
    const auto fast = sim::makeSignalSource(
        {{"type", "crank"}, {"engine", {{"preset", "4cyl-3000rpm"}, {"speedup", 0}}}});
    const auto vf = sample(*fast, 0.0, fs, static_cast<std::size_t>(0.02 * fs));
    EXPECT_NEAR(*std::max_element(vf.begin(), vf.end()), 3.0, 0.01);
}

TEST(EngineSignal, RampChangesTheFiringRate) {
    const auto model = std::make_shared<sim::EngineModel>(sim::parseEngine("4cyl-ramp"));
    // 800 rpm until 1 s, then linearly to 3000 rpm at 5 s.
    for (double t : {0.5, 2.0, 3.0, 4.5, 6.0}) {
        const long long k = model->firingIndexAt(t);
        const double dt = model->firingTime(k + 1) - model->firingTime(k);
        const double rpmFromInterval = 60.0 / (2.0 * dt);  // 4 cylinders per two revolutions
        const double expected = t < 1.0 ? 800.0 : t > 5.0 ? 3000.0 : 800.0 + 550.0 * (t - 1.0);
        EXPECT_NEAR(rpmFromInterval / expected, 1.0, 0.01) << t;
    }
    // Firing times are exact inverses of the mean angle.
    for (long long k : {-3LL, 0LL, 17LL, 100LL, 500LL})
        EXPECT_NEAR(model->meanAngle(model->firingTime(k)), static_cast<double>(k) * 180.0, 1e-6);
}

TEST(EngineSignal, NoiseIsOptionalAndRepeatable) {
    const json engine = {{"preset", "4cyl-800rpm"}, {"noise_kv", 0.2}};
    const auto a = sim::makeSignalSource({{"type", "ignition"}, {"engine", engine}});
    const auto b = sim::makeSignalSource({{"type", "ignition"}, {"engine", engine}});
    const auto clean = sim::makeSignalSource({{"type", "ignition"}, {"engine", "4cyl-800rpm"}});
    const auto va = sample(*a, 0.01, 200000, 2000);
    const auto vb = sample(*b, 0.01, 200000, 2000);
    const auto vc = sample(*clean, 0.01, 200000, 2000);
    EXPECT_EQ(va, vb);
    double var = 0.0;
    for (std::size_t i = 0; i < va.size(); ++i) var += std::pow((va[i] - vc[i]) * kKvPerVolt, 2);
    EXPECT_NEAR(std::sqrt(var / static_cast<double>(va.size())), 0.2, 0.03);
}

struct BadEngine {
    const char* description;
    const char* message;
};

class EngineErrors : public ::testing::TestWithParam<BadEngine> {};

TEST_P(EngineErrors, ClearError) {
    try {
        sim::makeSignalSource(json::parse(GetParam().description));
        FAIL() << "accepted " << GetParam().description;
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(GetParam().message));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, EngineErrors,
    ::testing::Values(
        BadEngine{R"({"type":"ignition"})", "\"engine\" is missing"},
        BadEngine{R"({"type":"ignition","engine":"2cyl-50rpm"})", "unknown engine preset"},
        BadEngine{R"({"type":"sync","engine":{"firing_order":"1-3-3-2"}})", "once"},
        BadEngine{R"({"type":"sync","engine":{"firing_order":"1-2-x"}})", "must look like"},
        BadEngine{R"({"type":"crank","engine":{"rpm":0}})", "\"rpm\" must lie in"},
        BadEngine{R"({"type":"crank","engine":{"rmp":800}})", "unknown key \"rmp\""},
        BadEngine{R"({"type":"ignition","engine":{"cylinder":{"5":{"misfire":true}}}})",
                  "no such cylinder"},
        BadEngine{R"({"type":"ignition","engine":{"cylinder":{"2":{"misfire":1}}}})",
                  "true or false"},
        BadEngine{R"({"type":"ignition","engine":{"ramp":{"to":3000}}})",
                  "\"duration\" is missing"},
        BadEngine{R"({"type":"ignition","engine":{"burn_ms":0.1,"rise_us":100}})",
                  "outlast the firing spike"}));

}  // namespace
