// The motor tester's plain core: the tables and rules one by one, then the
// whole cycle pipeline on the virtual engine's signals.
#include "benchscope/motor/motor_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "benchscope/motor/motor_cycle.h"
#include "benchscope/motor/motor_stream.h"
#include "tests/benchscope/motor/engine_player.h"

namespace {

using namespace bench::motor;
using nlohmann::json;

// The firing order is read as digits separated by dashes. The cylinder count is the number of
// entries, and the sequence lists them in firing order.
TEST(MotorCore, FiringOrders) {
    ASSERT_EQ(firing_orders().size(), 29u);
    EXPECT_EQ(firing_orders()[4], "1-3-4-2");
    struct Case {
        const char* order;
        int n;
        std::vector<int> seq;
    } cases[] = {{"1", 1, {1}},
                 {"1-3-4-2", 4, {1, 3, 4, 2}},
                 {"1-2-4-5-3", 5, {1, 2, 4, 5, 3}},
                 {"1-8-4-3-6-5-7-2", 8, {1, 8, 4, 3, 6, 5, 7, 2}}};
    for (const auto& c : cases) {
        EXPECT_EQ(cylinder_count(c.order), c.n) << c.order;
        EXPECT_EQ(firing_sequence(c.order), c.seq) << c.order;
    }
    // Each device identifier maps to its fixed sampling rate, 200 kHz for one and 400 kHz for the
    // other.
    EXPECT_DOUBLE_EQ(sampling_frequency("orvx2"), 200000.0);
    EXPECT_DOUBLE_EQ(sampling_frequency("orv25"), 400000.0);
}

TEST(MotorCore, RevoRule) {
    EXPECT_EQ(revo_from_period(40000), 3000);
    EXPECT_EQ(revo_text(revo_from_period(40000)), "3000");
    EXPECT_EQ(revo_text(revo_from_period(150000)), "0800");
    EXPECT_EQ(revo_from_period(40001), 3000);  // period div 2
    EXPECT_EQ(revo_text(revo_from_period(0)), "???");
    EXPECT_EQ(revo_text(revo_from_period(-40000)), "???");
    EXPECT_EQ(revo_text(revo_from_period(1)), "???");
    EXPECT_EQ(cycle_period_us(8000, 200000), 40000);
    EXPECT_EQ(cycle_period_us(16000, 400000), 40000);
}

// The window asks for ms*fs/2000 samples on each side, 1000 for 10 ms at 200 kHz. It is capped at
// half a cylinder slot, d/n/2: 8000/4/2 = 1000 cuts the 20 ms case to 1000. A slot of 3/4 samples
// truncates to 0.
TEST(MotorCore, WindowLimit) {
    struct Case {
        double ms, fs;
        long long d;
        int n, want;
    } cases[] = {
        {10, 200000, 30000, 4, 1000},  // 800 rpm: room enough
        {20, 200000, 30000, 4, 2000},  // the 20 ms window at 200 kHz asks 2000 each side
        {20, 200000, 8000, 4, 1000},   // 3000 rpm: half a cylinder slot
        {10, 200000, 8000, 4, 1000},   // exactly one slot wide: not limited
        {1, 400000, 8000, 8, 200},    {20, 200000, 3, 4, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(useful_len(c.ms, c.fs, c.d, c.n), c.want) << c.ms;
}

// The cycle runs from 100000 to 108000, 8000 samples long. With sync_index 2 it is moved back by 2
// slots of 2000, and reading starts one useful length, 1000, earlier at 95000. It is not shown
// when longer than fs samples (one second) or not longer than zero.
TEST(MotorCore, CycleCut) {
    auto c = cut_cycle(100000, 108000, 2, 4, 10, 200000);
    ASSERT_TRUE(c.shown);
    EXPECT_EQ(c.length, 8000);
    EXPECT_EQ(c.start, 96000);  // moved back by two cylinder slots
    EXPECT_EQ(c.end, 104000);
    EXPECT_EQ(c.useful, 1000);
    EXPECT_EQ(c.read_from, 95000);
    EXPECT_FALSE(cut_cycle(0, 200001, 0, 4, 10, 200000).shown);
    EXPECT_TRUE(cut_cycle(0, 200000, 0, 4, 10, 200000).shown);
    EXPECT_FALSE(cut_cycle(500, 500, 0, 4, 10, 200000).shown);
    EXPECT_FALSE(cut_cycle(500, 400, 0, 4, 10, 200000).shown);
}

// Builds a window of runs: {value, count}, ...
std::vector<double> runs(std::initializer_list<std::pair<double, int>> parts) {
    std::vector<double> y;
    for (auto [v, n] : parts) y.insert(y.end(), static_cast<std::size_t>(n), v);
    return y;
}

// x is in seconds, so burn time in ms is samples*1000/fs; each burnSamples was worked out by hand.
// The level is checked only where a burn is found, leaving out the short dip. A NaN sample makes
// the result not ok.
TEST(MotorCore, BurnDetectionWithHysteresis) {
    const double fs = 200000;
    struct Case {
        const char* name;
        std::vector<double> y;
        double pulse;
        bool inverted;
        double peak, level;
        int burnSamples;  // end - start, worked out by hand from the rule
    } cases[] = {
        {"clean burn", runs({{0, 15}, {2, 30}, {0, 15}}), 0, false, 2, 2, 30},
        // At PulseLevel 0 a sample exactly at 0 is low: the quiet part counts
        // and the burn is found.
        {"zeros are low", runs({{0, 12}, {1.5, 40}, {0, 12}}), 0, false, 1.5, 1.5, 40},
        {"too few quiet samples before", runs({{0, 8}, {2, 30}, {0, 15}}), 0, false, 2, 0, 0},
        // A dip of 5 samples: low samples accumulate, so the tail's first five
        // complete the count of ten.
        {"short dip", runs({{0, 15}, {2, 20}, {0, 5}, {2, 20}, {0, 15}}), 0, false, 2, 0, 40},
        {"no end", runs({{0, 15}, {2, 40}}), 0, false, 2, 0, 0},
        {"above the pulse level only", runs({{0.5, 15}, {2, 30}, {0.5, 15}}), 1, false, 2, 2, 30},
        {"inverted axis", runs({{0, 15}, {-3, 30}, {0, 15}}), 0, true, -3, -3, 30},
    };
    for (const auto& c : cases) {
        std::vector<double> x(c.y.size());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i) / fs;
        const auto v = recalc_parameters(x, c.y, c.pulse, c.inverted);
        EXPECT_TRUE(v.ok) << c.name;
        EXPECT_DOUBLE_EQ(v.peak, c.peak) << c.name;
        EXPECT_NEAR(v.time, c.burnSamples * 1000.0 / fs, 1e-9) << c.name;
        if (c.burnSamples > 0 && std::string(c.name) != "short dip") {
            EXPECT_DOUBLE_EQ(v.level, c.level) << c.name;
        }
    }
    std::vector<double> bad = runs({{0, 15}, {NAN, 1}, {0, 5}});
    std::vector<double> x(bad.size(), 0.0);
    EXPECT_FALSE(recalc_parameters(x, bad, 0, false).ok);
}

// The samples alternate between ±0.7 with one 5.0 spike at 50. The spike is passed through
// unchanged, while point 1 averages samples 51..57, four at -0.7 and three at 0.7, and is placed
// at 51/1000 = 0.051.
TEST(MotorCore, ParadeWindowSmoothsTheDeadBand) {
    std::vector<double> cyc(100);
    for (std::size_t i = 0; i < cyc.size(); ++i) cyc[i] = (i % 2 == 0) ? 0.7 : -0.7;
    cyc[50] = 5.0;
    const auto w = parade_window(cyc, 1, 2, 10, 0.0, 1.0, 1.0, 1000.0);
    EXPECT_EQ(w.lo, 50);
    EXPECT_EQ(w.hi, 70);
    ASSERT_EQ(w.y.size(), 21u);
    EXPECT_DOUBLE_EQ(w.y[0], 5.0);                           // outside the band: as it is
    EXPECT_NEAR(w.y[1], (-0.7 * 4 + 0.7 * 3) / 7.0, 1e-12);  // 51..57 averaged
    EXPECT_DOUBLE_EQ(w.x[1], 0.051);
    // Magnified 2:1, scrolled to the end; samples past the cycle read 0.
    const auto z = parade_window(cyc, 1, 2, 40, 0.5, 0.5, 0.0, 1000.0);
    EXPECT_EQ(z.lo, 90);
    EXPECT_EQ(z.hi, 130);
    EXPECT_DOUBLE_EQ(z.y.back(), 0.0);
}

// With one mark per cycle, 8 marks make 7 cycles, 0..6, so max and position are 6, while 2 marks
// are too few. Repeating the same count reports no change.
TEST(MotorCore, FollowingMarks) {
    std::vector<long long> marks{0, 100, 200, 300, 400, 500, 600, 700};
    auto at = [&](long long i) { return marks[static_cast<std::size_t>(i)]; };
    FrameScroll s;
    long long last = 0;
    EXPECT_FALSE(follow_marks(s, last, 2, 1, 0, at).enough);  // two cycles are not enough
    auto r = follow_marks(s, last, 8, 1, 0, at);
    EXPECT_TRUE(r.enough);
    EXPECT_TRUE(r.count_changed);
    EXPECT_EQ(s.max, 6);
    EXPECT_EQ(s.position, 6);
    EXPECT_EQ(s.min, 0);
    EXPECT_FALSE(follow_marks(s, last, 8, 1, 0, at).count_changed);
    // Cycles whose marks left the pre-buffer leave the scroll range, but
    // three stay.
    follow_marks(s, last, 8, 1, 350, at);
    EXPECT_EQ(s.min, 4);
    follow_marks(s, last, 8, 1, 10000, at);
    EXPECT_EQ(s.min, 4);
    // Fewer marks than before: the store started again.
    r = follow_marks(s, last, 6, 1, 0, at);
    EXPECT_TRUE(r.count_fell);
    EXPECT_EQ(s.max, 4);
    EXPECT_EQ(s.min, 0);
    // Four marks per cycle on channel A.
    FrameScroll a;
    long long la = 0;
    // At four marks per cycle, 32 marks again make cycles 0..6.
    follow_marks(a, la, 8 * 4, 4, 0, [](long long i) { return i * 10; });
    EXPECT_EQ(a.max, 6);
}

// Marks lie 20000 samples apart. The position steps strictly after 100 at 200 kHz, is -1 past the
// last mark or with too few marks, and moves ahead faster at 400 kHz. clock_text truncates seconds
// to mm:ss.
TEST(MotorCore, ReplayPosition) {
    std::vector<long long> marks{1000, 21000, 41000, 61000};
    auto at = [&](long long i) { return marks[static_cast<std::size_t>(i)]; };
    EXPECT_EQ(replay_position(50, 1000, 0, 4, 200000, at), 0);
    EXPECT_EQ(replay_position(100, 1000, 0, 4, 200000, at), 0);
    EXPECT_EQ(replay_position(101, 1000, 0, 4, 200000, at), 1);
    EXPECT_EQ(replay_position(250, 1000, 0, 4, 200000, at), 2);
    EXPECT_EQ(replay_position(400, 1000, 0, 4, 200000, at), -1);
    EXPECT_EQ(replay_position(100, 1000, 0, 4, 400000, at), 1);  // twice the rate, twice as fast
    EXPECT_EQ(replay_position(10, 1000, 0, 1, 200000, at), -1);
    EXPECT_EQ(clock_text(65.9), "01:05");
}

// apply_parameters must issue its calls in exactly this order, and only the trigger calls change
// with the sync source. Inverting a channel swaps its edge mode between 2 and 3, and Sigma sets
// three triggers, the last on channel 1 with mode 8.
TEST(MotorCore, EngineConfigurationOrder) {
    struct Case {
        SyncSource source;
        bool inva, invb;
        std::vector<std::string> triggers;
    } cases[] = {
        {SyncSource::B, false, false, {"SetTrigger(1) mode 2 0.3"}},
        {SyncSource::B, false, true, {"SetTrigger(1) mode 3 0.3"}},
        {SyncSource::A, false, false, {"SetTrigger(0) mode 3 -0.49995833680526625"}},
        {SyncSource::A, true, false, {"SetTrigger(0) mode 2 -0.49995833680526625"}},
        {SyncSource::Sigma,
         false,
         false,
         {"SetTrigger(0) mode 7 3.0", "SetTrigger(1) mode 6 3.0", "SetTrigger(1) mode 8 3.0"}},
        {SyncSource::Sigma,
         true,
         true,
         {"SetTrigger(0) mode 6 -3.0", "SetTrigger(1) mode 7 -3.0", "SetTrigger(1) mode 8 3.0"}},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh player, because calls keeps accumulating and the trigger state
        // persists in it.
        motortest::EnginePlayer p("4cyl-800rpm", 200000);
        MotorSetup setup;
        setup.source = c.source;
        setup.invert_a = c.inva;
        setup.invert_b = c.invb;
        setup.trigger_level_a = 6.0;
        setup.trigger_level_b = 0.3;
        setup.range_a = 3;  // 12 kV
        ASSERT_TRUE(apply_parameters(p, setup));
        std::vector<std::string> want{"SetChannelMaxGain(0) 0.9999166736105325",
                                      "SetChannelMaxGain(1) 0.6",
                                      "SetSamplingFrequency 200000.0",
                                      "SetDecimation 6.0",
                                      "SetChannelOnOff(0) 1.0",
                                      "SetChannelOnOff(1) 1.0",
                                      "SetPipeBufferSize 10000.0",
                                      "SetStreamingBuffersOptions 10000.0",
                                      "SetStreamingDataOptions 1.0",
                                      "SetDependedTriggerMode 0.0",
                                      "SetChannelSyncSkip(0) 3.0",
                                      "SetChannelSyncSkip(1) 0.0"};
        want.insert(want.end(), c.triggers.begin(), c.triggers.end());
        want.push_back("SetPipeMode 1.0");
        EXPECT_EQ(p.calls, want);
    }
}

// --- the whole pipeline on the virtual engine ---------------------------

const char* kEngine = R"({
  "firing_order": "1-3-4-2", "rpm": 800, "sync_cylinder": 1,
  "cylinder": {"1": {"peak_kv": 9, "spark_kv": 1.2, "burn_ms": 1.4},
               "3": {"peak_kv": 11, "spark_kv": 1.6, "burn_ms": 1.8},
               "4": {"peak_kv": 14, "misfire": true},
               "2": {"peak_kv": 10, "spark_kv": 2.0, "burn_ms": 1.0}}})";

struct PipelineCase {
    double rpm;
    SyncSource source;
    int sync_cylinder;
};

class MotorPipeline : public ::testing::TestWithParam<PipelineCase> {};

// Plays six cycles of 120/rpm seconds each, follows the base trigger's marks, and shows the cycle
// one before the scroll position. sync_index is the sync cylinder's place in the firing sequence,
// always cylinder 1 when syncing on A. The values come back in firing order 1, 3, 4, 2, and the
// misfiring cylinder 4 has zero spark and burn.
TEST_P(MotorPipeline, ParadeMatchesTheEngine) {
    const auto c = GetParam();
    const double fs = 200000;
    json engine = json::parse(kEngine);
    engine["rpm"] = c.rpm;
    engine["sync_cylinder"] = c.sync_cylinder;
    motortest::EnginePlayer p(engine, fs);
    MotorSetup setup;
    setup.source = c.source;
    setup.trigger_level_a = 5.0;
    setup.trigger_level_b = 0.25;
    ASSERT_TRUE(apply_parameters(p, setup));
    ASSERT_TRUE(p.StartStreamingData());
    p.play(6 * 120.0 / c.rpm);  // six cycles

    const int n = 4;
    const int base = base_trigger(c.source);
    const int per = sync_per_screen(c.source, n);
    FrameScroll scroll;
    long long last = 0;
    ASSERT_TRUE(follow_marks(scroll, last, p.GetMarkCount(base), per, p.GetPreBufferStart(),
                             [&](long long i) { return p.GetSyncMark(base, i); })
                    .enough);
    const auto seq = firing_sequence("1-3-4-2");
    CycleRequest rq;
    rq.base = base;
    rq.per_screen = per;
    rq.position = scroll.position - 1;
    rq.sync_index = static_cast<int>(
        std::find(seq.begin(), seq.end(), c.source == SyncSource::A ? 1 : c.sync_cylinder) -
        seq.begin());
    rq.cylinders = n;
    rq.fs = fs;
    const auto view = show_cycle(p, rq);
    ASSERT_TRUE(view.shown);
    ASSERT_TRUE(view.rpm);
    EXPECT_NEAR(*view.rpm / c.rpm, 1.0, 0.01);
    ASSERT_EQ(view.values.size(), 4u);
    EXPECT_FALSE(view.calc_failed);
    struct Want {
        double peak, spark, burn;
    };
    // In firing order 1, 3, 4, 2; 4 misfires.
    const Want want[] = {{9, 1.2, 1.4}, {11, 1.6, 1.8}, {14, 0, 0}, {10, 2.0, 1.0}};
    // One sample, give or take the rounding of the sample times.
    const double oneSample = 1000.0 / fs * 1.001;
    for (int j = 0; j < n; ++j) {
        const auto& v = view.values[static_cast<std::size_t>(j)];
        EXPECT_NEAR(v.peak, want[j].peak, 1e-9) << "cylinder " << seq[static_cast<std::size_t>(j)];
        EXPECT_NEAR(v.level, want[j].spark, 1e-9)
            << "cylinder " << seq[static_cast<std::size_t>(j)];
        EXPECT_NEAR(v.time, want[j].burn, oneSample)
            << "cylinder " << seq[static_cast<std::size_t>(j)];
    }
    EXPECT_EQ(view.values[2].time, 0.0) << "the misfire burns for 0 ms";
}

// Covers both speeds and every sync source, including sync cylinders 4, 2 and 3, which sit at
// other places in the firing sequence.
INSTANTIATE_TEST_SUITE_P(
    Engine, MotorPipeline,
    ::testing::Values(PipelineCase{800, SyncSource::B, 1}, PipelineCase{3000, SyncSource::B, 1},
                      PipelineCase{800, SyncSource::B, 4}, PipelineCase{3000, SyncSource::B, 2},
                      PipelineCase{800, SyncSource::A, 1}, PipelineCase{3000, SyncSource::A, 1},
                      PipelineCase{800, SyncSource::Sigma, 1},
                      PipelineCase{3000, SyncSource::Sigma, 3}));

}  // namespace
