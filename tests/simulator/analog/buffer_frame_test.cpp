#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "simulator/analog/analog.h"
#include "tests/simulator/analog/host_side.h"

namespace {

using hostside::Cal;
using hostside::Osc;
using nlohmann::json;

std::shared_ptr<sim::SignalSource> source(const std::string& description) {
    return sim::makeSignalSource(json::parse(description));
}

double periodOf(const Osc& o) {
    return std::round(24e6 / (o.value * (o.hertz ? 1.0 : 10.0))) / 24e6;
}

struct Capture {
    std::vector<uint8_t> frame;
    double time = 0;
    long long trigger = 0;  // index of the first post-trigger sample
};

// Lets virtual time run until the frame arrives, the way the core does: it
// sleeps until nextOutputTime() and then collects.
std::optional<Capture> acquire(sim::AnalogFrontEnd& fe, const Osc& o, double t0, double limit) {
    if (!fe.start(o.request(), t0)) return std::nullopt;
    const double p = periodOf(o);
    for (int guard = 0; guard < 10000; ++guard) {
        const double t = fe.nextOutputTime();
        if (t < 0 || t > limit) return std::nullopt;
        std::vector<uint8_t> out;
        fe.produce(t - p / 2, out);
        if (!out.empty()) {
            ADD_FAILURE() << "frame before the announced time";
            return std::nullopt;
        }
        fe.produce(t, out);
        if (!out.empty()) {
            Capture c;
            c.frame = out;
            c.time = t;
            const long long post = 2764 - (o.trigger ? (o.pretrigger & ~3) : 0);
            c.trigger = o.trigger ? std::llround((t - t0) / p) - post : 0;
            return c;
        }
    }
    return std::nullopt;
}

// The host-visible expectation for a captured frame.
class Expectation {
public:
    Expectation(const Osc& o, std::shared_ptr<sim::SignalSource> a,
                std::shared_ptr<sim::SignalSource> b, double t0)
        : o_(o), t0_(t0), p_(periodOf(o)) {
        src_[0] = std::move(a);
        src_[1] = std::move(b);
    }

    int channelOf(long long j) const {
        if (o_.channelA && o_.channelB) return static_cast<int>(j % 2);
        return o_.channelA ? 0 : 1;
    }
    double time(long long j) const { return t0_ + static_cast<double>(j + 1) * p_; }
    Cal cal(int ch) const { return ch == 0 ? o_.calA() : o_.calB(); }
    double volts(long long j) const { return src_[channelOf(j)]->volts(time(j)); }
    int code(long long j) const { return hostside::idealCode(cal(channelOf(j)), volts(j)); }

    // Whether the source-channel samples j-stride and j fire the trigger as
    // the host asked for it.
    bool fires(long long prev, long long cur) const {
        const int ch = o_.sourceB ? 1 : 0;
        const Cal c = cal(ch);
        const auto word = o_.request().index;
        // Codes grow with volts when the scale is negative.
        const bool upInCode = o_.rising == (c.scale < 0);
        const int a = code(prev) * 64, b = code(cur) * 64;
        if (o_.differential) {
            const int threshold = std::abs(static_cast<int>(static_cast<int16_t>(word)));
            return upInCode ? b - a >= threshold : a - b >= threshold;
        }
        return !past(prev) && past(cur);
    }
    // Whether a source-channel sample is past the level in the edge's sense.
    bool past(long long j) const {
        const Cal c = cal(o_.sourceB ? 1 : 0);
        const bool upInCode = o_.rising == (c.scale < 0);
        const int level = o_.request().index;
        return upInCode ? code(j) * 64 >= level : code(j) * 64 <= level;
    }

    // The first trigger the instrument may take: its ring must be full, and
    // a level crossing must hold for four more samples of its channel.
    long long firstTrigger(long long until) const {
        const int P = o_.pretrigger & ~3;
        const int stride = o_.channelA && o_.channelB ? 2 : 1;
        const int ch = o_.sourceB ? 1 : 0;
        const int confirm = o_.differential ? 0 : 4;
        for (long long k = 0; k < until; ++k) {
            if (channelOf(k) != ch || k < stride * (1 + confirm)) continue;
            const long long crossing = k - confirm * stride;
            bool held = true;
            for (long long j = crossing + stride; j <= k; j += stride) held = held && past(j);
            if (k + 1 >= P + 4 && fires(crossing - stride, crossing) && held) return k + 1;
        }
        return -1;
    }

private:
    Osc o_;
    double t0_;
    double p_;
    std::shared_ptr<sim::SignalSource> src_[2];
};

// Checks every decoded sample of a frame against the simulated signal. The
// host's unpacking drops the low bits of the first complete pre-trigger
// group, and of the oldest new sample when the ring is torn at offset 4.
void checkFrame(const Capture& c, const Osc& o, const Expectation& e) {
    const auto f = hostside::decodeBufferFrame(c.frame, o);
    ASSERT_EQ(f.codes.size(), 2764u);
    const int P = o.trigger ? (o.pretrigger & ~3) : 0;
    ASSERT_EQ(f.pre, o.trigger && P > 0 ? P : 0);
    const long long first = o.trigger ? c.trigger - P : 0;
    const int r = f.writePos % 5;
    if (o.channelA && o.channelB) {
        // The host's rule for which channel comes first must hold.
        ASSERT_EQ(e.channelOf(first) == 1, f.firstIsB) << "write position " << f.writePos;
    }
    for (int i = 0; i < 2764; ++i) {
        int want = e.code(first + i);
        const bool lossy =
            o.trigger && P >= 8 && ((i >= 4 - r && i < 8 - r) || (r == 4 && i == P - 4));
        if (lossy) want &= ~3;
        ASSERT_EQ(f.codes[static_cast<std::size_t>(i)], want)
            << "sample " << i << " of " << P << " pre-trigger, write position " << f.writePos;
    }
    // And the codes are the signal within half a code.
    for (int i = 0; i < 2764; i += 97) {
        const Cal cal = e.cal(e.channelOf(first + i));
        const double exact = hostside::exactCode(cal, e.volts(first + i));
        if (exact > 0.5 && exact < 1022.5 &&
            f.codes[static_cast<std::size_t>(i)] == e.code(first + i)) {
            ASSERT_NEAR(hostside::toVolts(cal, f.codes[static_cast<std::size_t>(i)]),
                        e.volts(first + i), std::abs(cal.scale * 64) / 2 + 1e-9);
        }
    }
}

// Start times are kept off the instants where square and sawtooth edges fall
// on a sample: there the last bit of floating-point time decides the side.
constexpr double kOffEdge = 1.234567e-7;

const char* kSine = R"({"type":"sine","frequency":1000,"amplitude":2})";
const char* kSquare = R"({"type":"square","frequency":250,"amplitude":1,"offset":0.5})";

TEST(BufferFrame, UntriggeredFrameIsOneRunOfGroups) {
    for (const bool both : {false, true}) {
        sim::AnalogFrontEnd fe;
        fe.setSource(0, source(kSine));
        fe.setSource(1, source(kSquare));
        Osc o;
        o.channelB = both;
        const double t0 = 2.0 + kOffEdge;
        const auto c = acquire(fe, o, t0, 10.0);
        ASSERT_TRUE(c);
        EXPECT_NEAR(c->time, t0 + 2764 * periodOf(o), 1e-12);
        EXPECT_EQ(c->frame.size(), sim::kBufferFrameSize);
        checkFrame(*c, o, Expectation(o, source(kSine), source(kSquare), t0));
        // One request, one frame.
        EXPECT_FALSE(fe.running());
        std::vector<uint8_t> more;
        fe.produce(t0 + 1.0, more);
        EXPECT_TRUE(more.empty());
    }
}

TEST(BufferFrame, TornGroupAtEveryWritePositionOffset) {
    std::set<int> seen[2];
    for (const bool external : {false, true}) {
        for (int k = 0; k < 40; ++k) {
            sim::AnalogFrontEnd fe;
            fe.setSource(0, source(kSine));
            Osc o;
            o.trigger = true;
            o.external = external;
            o.pretrigger = 40;
            o.levelVolts = 0.5;
            const double t0 = 1.0 + k * 1.37e-5;
            const auto c = acquire(fe, o, t0, 2.0);
            ASSERT_TRUE(c) << k;
            const auto f = hostside::decodeBufferFrame(c->frame, o);
            seen[external].insert(f.writePos % 5);
            SCOPED_TRACE(testing::Message() << "external " << external << " start " << k);
            checkFrame(*c, o, Expectation(o, source(kSine), nullptr, t0));
        }
    }
    // A channel trigger stops the ring after the trigger sample; the
    // external input can stop it before a finished group's low-bit byte.
    EXPECT_EQ(seen[0], (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(seen[1], (std::set<int>{1, 2, 3, 4}));
}

struct TriggerCase {
    const char* name;
    const char* family;
    bool both;
    bool sourceB;
    bool differential;
    bool rising;
    double level;  // volts, or the differential step
    int pretrigger;
    const char* signalA;
    const char* signalB;
};

class TriggerTest : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerTest, FiresOnTheFirstQualifyingSample) {
    const auto& tc = GetParam();
    const auto a = source(tc.signalA);
    const auto b = source(tc.signalB);
    for (int k = 0; k < 6; ++k) {
        sim::AnalogFrontEnd fe;
        fe.setDevice(tc.family, {});
        fe.setSource(0, a);
        fe.setSource(1, b);
        Osc o;
        o.orvx2 = std::string(tc.family) == "orvx2";
        o.rangeA = o.rangeB = 6;
        o.channelB = tc.both;
        o.channelA = tc.both || !tc.sourceB;
        o.sourceB = tc.sourceB;
        o.trigger = true;
        o.differential = tc.differential;
        o.rising = tc.rising;
        o.levelVolts = tc.level;
        o.diffVolts = tc.level;
        o.pretrigger = tc.pretrigger;
        const double t0 = 0.5 + k * 3.1e-5 + kOffEdge;
        const auto c = acquire(fe, o, t0, 1.5);
        ASSERT_TRUE(c) << tc.name << " start " << k;
        const Expectation e(o, a, b, t0);
        EXPECT_EQ(c->trigger, e.firstTrigger(c->trigger + 1)) << tc.name << " start " << k;
        SCOPED_TRACE(testing::Message() << tc.name << " start " << k);
        checkFrame(*c, o, e);
        // The host puts the trigger at the last pre-trigger sample of each
        // channel; for the source channel that is the qualifying sample.
        EXPECT_EQ(e.channelOf(c->trigger - 1), tc.sourceB ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, TriggerTest,
    ::testing::Values(
        TriggerCase{"level rising A", "orvx2", false, false, false, true, 0.5, 40, kSine, kSquare},
        TriggerCase{"level falling A", "orvx2", false, false, false, false, -1.0, 100, kSine,
                    kSquare},
        TriggerCase{"level rising B alone", "orvx2", false, true, false, true, 1.0, 20, kSine,
                    kSquare},
        TriggerCase{"level rising A of two", "orvx2", true, false, false, true, 0.5, 48, kSine,
                    kSquare},
        TriggerCase{"level falling B of two", "orvx2", true, true, false, false, 0.0, 52, kSine,
                    kSquare},
        TriggerCase{"differential rising", "orvx2", true, true, true, true, 1.0, 44, kSine,
                    kSquare},
        TriggerCase{"differential falling", "orvx2", false, false, true, false, 1.0, 40, kSquare,
                    kSine},
        TriggerCase{"older board rising", "ofull", false, false, false, true, 0.5, 40, kSine,
                    kSquare},
        TriggerCase{"older board falling of two", "oltde", true, false, false, false, 0.5, 40,
                    kSine, kSquare},
        TriggerCase{"full ring before the first crossing", "orvx2", false, false, false, true, 0.0,
                    252, R"({"type":"sawtooth","frequency":20000,"amplitude":1})", kSquare},
        TriggerCase{"no ring", "orvx2", true, false, true, true, 1.0, 0, kSquare, kSine}));

TEST(BufferFrame, ExternalTriggerParityRule) {
    const auto ext = source(R"({"type":"sine","frequency":1700,"amplitude":1})");
    const auto a = source(kSine);
    const auto b = source(kSquare);
    std::set<bool> firstIsB;
    for (int k = 0; k < 12; ++k) {
        sim::AnalogFrontEnd fe;
        fe.setSource(0, a);
        fe.setSource(1, b);
        fe.setExternalTrigger(ext, 0.25);
        Osc o;
        o.channelB = true;
        o.trigger = true;
        o.external = true;
        o.rising = k % 3 != 0;
        o.pretrigger = 60;
        const double t0 = 3.0 + k * 1.1e-5 + kOffEdge;
        const auto c = acquire(fe, o, t0, 4.0);
        ASSERT_TRUE(c) << k;
        // The input is latched at the sample instants: the first sample at
        // or past the threshold is the first post-trigger one.
        const double p = periodOf(o);
        long long want = -1;
        for (long long j = 64; j < c->trigger + 1; ++j) {
            const double prev = ext->volts(t0 + j * p), cur = ext->volts(t0 + (j + 1) * p);
            if (o.rising ? (prev < 0.25 && cur >= 0.25) : (prev > 0.25 && cur <= 0.25)) {
                want = j;
                break;
            }
        }
        EXPECT_EQ(c->trigger, want) << k;
        SCOPED_TRACE(testing::Message() << "start " << k);
        checkFrame(*c, o, Expectation(o, a, b, t0));
        firstIsB.insert(hostside::decodeBufferFrame(c->frame, o).firstIsB);
    }
    EXPECT_EQ(firstIsB.size(), 2u);  // both parities occurred and decoded right
}

TEST(BufferFrame, ExternalInputDefaultsToChannelACrossingZero) {
    const auto a = source(kSine);
    sim::AnalogFrontEnd fe;
    fe.setSource(0, a);
    Osc o;
    o.trigger = true;
    o.external = true;
    o.pretrigger = 40;
    const double t0 = 0.0;
    const auto c = acquire(fe, o, t0, 1.0);
    ASSERT_TRUE(c);
    const Expectation e(o, a, nullptr, t0);
    checkFrame(*c, o, e);
    EXPECT_LT(e.volts(c->trigger - 1), 0.0);
    EXPECT_GE(e.volts(c->trigger), 0.0);
}

// The host asks a level trigger for four more pre-trigger samples per
// channel than it keeps, and marks its trigger point at the last sample it
// keeps: P - 1 with one channel on, P / 2 - 1 per channel with both. The
// trigger event (the signal crossing the level the converter compares with,
// a differential step, the external input crossing its threshold) must lie
// within one sample period of that channel of the marked sample's instant,
// for every edge, channel choice and P. Differential and external triggers
// ask for no extra samples.
enum class TriggerKind { Level, Differential, External };

struct MarkCase {
    const char* name;
    TriggerKind kind;
    bool both;
    bool sourceB;
    bool rising;
};

void PrintTo(const MarkCase& c, std::ostream* os) {
    *os << c.name;
}

class TriggerPointTest : public ::testing::TestWithParam<std::tuple<MarkCase, int>> {};

TEST_P(TriggerPointTest, EventLiesWithinOneSampleOfTheMarkedPoint) {
    const auto& [tc, P] = GetParam();
    const auto sine = source(kSine);
    const auto slowSine = source(R"({"type":"sine","frequency":700,"amplitude":1.5})");
    const auto ext = source(R"({"type":"sine","frequency":1700,"amplitude":1})");
    const bool diff = tc.kind == TriggerKind::Differential;
    // The source channel carries the sine (the square for a differential
    // step), the other one something else.
    const auto srcSignal = diff ? source(kSquare) : sine;
    const auto a = tc.sourceB ? slowSine : srcSignal;
    const auto b = tc.sourceB ? srcSignal : slowSine;
    const int c = tc.both ? 2 : 1;
    for (int k = 0; k < 3; ++k) {
        sim::AnalogFrontEnd fe;
        fe.setSource(0, a);
        fe.setSource(1, b);
        if (tc.kind == TriggerKind::External) fe.setExternalTrigger(ext, 0.25);
        Osc o;
        o.channelB = tc.both || tc.sourceB;
        o.channelA = tc.both || !tc.sourceB;
        o.sourceB = tc.sourceB;
        o.trigger = true;
        o.external = tc.kind == TriggerKind::External;
        o.differential = diff;
        o.rising = tc.rising;
        o.levelVolts = 0.5;
        o.diffVolts = 1.0;
        o.pretrigger = P + (tc.kind == TriggerKind::Level ? 4 * c : 0);
        const double t0 = 0.25 + k * 2.9e-5 + kOffEdge;
        const auto cap = acquire(fe, o, t0, 1.5);
        ASSERT_TRUE(cap) << tc.name << " P " << P << " start " << k;
        SCOPED_TRACE(testing::Message() << tc.name << " P " << P << " start " << k);
        const Expectation e(o, a, b, t0);
        checkFrame(*cap, o, e);
        const auto f = hostside::decodeBufferFrame(cap->frame, o);

        // The instant of the trigger event in the edge's direction, and the
        // signal it is looked for on.
        std::shared_ptr<sim::SignalSource> watched = srcSignal;
        double threshold = 0.5;  // the square's middle for a step
        if (tc.kind == TriggerKind::External) {
            watched = ext;
            threshold = 0.25;
        } else if (tc.kind == TriggerKind::Level) {
            // The converter rounds: code * 64 against the level word moves
            // the effective level to a half-code boundary.
            const Cal cal = e.cal(tc.sourceB ? 1 : 0);
            const double word = o.request().index;
            const bool upInCode = o.rising == (cal.scale < 0);
            const double code = upInCode ? std::ceil(word / 64) - 0.5 : std::floor(word / 64) + 0.5;
            threshold = cal.offset - code * cal.scale * 64;
        }
        const double p = periodOf(o);
        const double T = c * p;  // one channel's sample period
        const long long first = cap->trigger - o.pretrigger;
        const int marked = c == 2 ? P / 2 - 1 : P - 1;
        for (int ch = 0; ch < 2; ++ch) {
            if (!(ch == 0 ? o.channelA : o.channelB)) continue;
            if (tc.kind != TriggerKind::External && ch != (tc.sourceB ? 1 : 0)) continue;
            const int slot = c == 1 ? 0 : ((ch == 1) == f.firstIsB ? 0 : 1);
            const long long j = first + static_cast<long long>(c) * marked + slot;
            ASSERT_EQ(e.channelOf(j), ch);
            const double tm = e.time(j);
            // The event nearest the marked instant, on a fine grid.
            double nearest = INFINITY;
            const double step = T / 64;
            double prev = watched->volts(tm - 8 * T);
            for (double t = tm - 8 * T + step; t <= tm + 8 * T; t += step) {
                const double cur = watched->volts(t);
                const bool crosses = tc.rising ? prev < threshold && cur >= threshold
                                               : prev > threshold && cur <= threshold;
                if (crosses && std::fabs(t - tm) < std::fabs(nearest - tm)) nearest = t;
                prev = cur;
            }
            ASSERT_TRUE(std::isfinite(nearest)) << "no event near the marked sample of " << ch;
            EXPECT_LE(std::fabs(nearest - tm), T + step)
                << "channel " << ch << ": event " << (nearest - tm) / T << " samples off";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, TriggerPointTest,
    ::testing::Combine(
        ::testing::Values(
            MarkCase{"LevelRisingA", TriggerKind::Level, false, false, true},
            MarkCase{"LevelFallingA", TriggerKind::Level, false, false, false},
            MarkCase{"LevelRisingB", TriggerKind::Level, false, true, true},
            MarkCase{"LevelFallingB", TriggerKind::Level, false, true, false},
            MarkCase{"LevelRisingAOfTwo", TriggerKind::Level, true, false, true},
            MarkCase{"LevelFallingAOfTwo", TriggerKind::Level, true, false, false},
            MarkCase{"LevelRisingBOfTwo", TriggerKind::Level, true, true, true},
            MarkCase{"LevelFallingBOfTwo", TriggerKind::Level, true, true, false},
            MarkCase{"DifferentialRisingA", TriggerKind::Differential, false, false, true},
            MarkCase{"DifferentialFallingBOfTwo", TriggerKind::Differential, true, true, false},
            MarkCase{"DifferentialRisingAOfTwo", TriggerKind::Differential, true, false, true},
            MarkCase{"ExternalRising", TriggerKind::External, false, false, true},
            MarkCase{"ExternalFallingOfTwo", TriggerKind::External, true, false, false},
            MarkCase{"ExternalRisingOfTwo", TriggerKind::External, true, false, true}),
        ::testing::Values(8, 52, 100, 200)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_P" +
               std::to_string(std::get<1>(info.param));
    });

TEST(BufferFrame, NoTriggerEventNoFrame) {
    sim::AnalogFrontEnd fe;
    fe.setSource(0, sim::makeSignalSource(0.2));
    Osc o;
    o.trigger = true;
    o.levelVolts = 1.0;
    o.pretrigger = 40;
    ASSERT_TRUE(fe.start(o.request(), 0.0));
    std::vector<uint8_t> out;
    for (double t = 0.1; t <= 5.0; t += 0.1) fe.produce(t, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(fe.running());
    EXPECT_TRUE(fe.waitingForTrigger());
    // The core may sleep until then; nothing can come sooner.
    const double next = fe.nextOutputTime();
    EXPECT_GT(next, 5.0);
    EXPECT_TRUE(std::isfinite(next));
    fe.produce(next, out);
    EXPECT_TRUE(out.empty());

    // The signal starts moving: the trigger comes from the new signal only.
    const auto sine = source(kSine);
    fe.setSource(0, sine);
    const double change = 5.0;
    double t = 0;
    for (int i = 0; i < 100 && out.empty(); ++i) {
        t = fe.nextOutputTime();
        fe.produce(t, out);
    }
    ASSERT_EQ(out.size(), sim::kBufferFrameSize);
    EXPECT_FALSE(fe.running());
    const auto f = hostside::decodeBufferFrame(out, o);
    const double p = periodOf(o);
    const long long trigger = std::llround(t / p) - (2764 - 40);
    EXPECT_GT(trigger * p, change);
    // The signal crossed 1 V upwards four samples before the trigger sample
    // and stayed above.
    for (int i = 35; i < 40; ++i) EXPECT_GE(hostside::toVolts(o.calA(), f.codes[i]), 0.95) << i;
    EXPECT_LT(hostside::toVolts(o.calA(), f.codes[34]), 1.0);

    // Stop ends a waiting acquisition for good.
    fe.setSource(0, sim::makeSignalSource(0.2));
    ASSERT_TRUE(fe.start(o.request(), 10.0));
    fe.stop();
    fe.setSource(0, sine);
    out.clear();
    fe.produce(20.0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(fe.waitingForTrigger());
}

TEST(BufferFrame, EightBitPlainReadForTheEnginesVoltageProbe) {
    // The engine's one-shot voltage read (profile 52): no trigger, 8-bit
    // flag kept, all slots on one channel; one answer of 512 samples.
    const auto a = source(kSine);
    sim::AnalogFrontEnd fe;
    fe.setSource(0, a);
    sim::AcquisitionRequest r;
    r.value = 20000;
    r.payload = {0x01, 52, 104, 8, 8, 8, 1, 1, static_cast<uint8_t>((5 << 4) | 8), 0x50, 8, 8};
    const double t0 = 0.75 + kOffEdge;
    ASSERT_TRUE(fe.start(r, t0));
    const double p = 120 / 24e6;
    EXPECT_NEAR(fe.nextOutputTime(), t0 + 512 * p, 1e-12);
    std::vector<uint8_t> out;
    fe.produce(t0 + 512 * p, out);
    ASSERT_EQ(out.size(), 512u);
    const Cal cal = hostside::orvReference(6);  // A gain code 8: 1 V/div
    for (std::size_t k = 0; k < out.size(); ++k)
        ASSERT_EQ(out[k] * 4, hostside::idealCode(cal, a->volts(t0 + (k + 1) * p)) & ~3) << k;
    EXPECT_FALSE(fe.running());
}

}  // namespace
