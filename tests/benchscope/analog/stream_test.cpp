#include <gtest/gtest.h>

#include <memory>

#include "benchscope/analog/stream_assembler.h"
#include "tests/benchscope/analog/frame_encoder.h"

namespace bench::analog {
namespace {

namespace ins = bench::instrument;
using testing::pack_groups;

constexpr double kScale = -1.0 / 64;  // volts = code (+2000 on B)
constexpr double kOffsetB = 2000;

struct StreamSetup {
    bool a = true;
    bool b = false;
    int capacity = 64;
    int pretrigger = 10;
    uint16_t k = 1;
    bool trigger = false;
    ins::TriggerSource source = ins::TriggerSource::ChannelA;
    bool rising = true;
    bool differential = false;
    double threshold = 500;
    double td = 1e-5;
};

class Stream : public ::testing::Test {
protected:
    std::unique_ptr<AnalogAcquisitionState> st = std::make_unique<AnalogAcquisitionState>();

    void prepare(const StreamSetup& s) {
        ins::AcquisitionCommand& c = st->command;
        c = {};
        c.stream = true;
        c.channel_a_on = s.a;
        c.channel_b_on = s.b;
        c.trigger_on = s.trigger;
        c.trigger_source = s.source;
        c.trigger_rising = s.rising;
        c.trigger_differential = s.differential;
        c.trigger_threshold = s.threshold;
        c.td = s.td;
        st->channel_a_on = s.a;
        st->channel_b_on = s.b;
        st->capacity = s.capacity;
        st->pretrigger = s.pretrigger;
        st->avg_factor = s.k;
        st->offset_a = 0;
        st->scale_a = kScale;
        st->offset_b = kOffsetB;
        st->scale_b = kScale;
    }

    // Feeds codes (padded to whole groups with `pad`) in chunks of `chunk`
    // bytes; returns the bytes consumed.
    std::size_t run(StreamAssembler& s, std::vector<uint16_t> codes, std::size_t chunk = 512,
                    uint16_t pad = 0) {
        while (codes.size() % 4) codes.push_back(pad);
        const auto bytes = pack_groups(codes);
        std::size_t used = 0;
        for (std::size_t at = 0; at < bytes.size() && !s.done(); at += chunk)
            used += s.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        return used;
    }
};

std::vector<uint16_t> ramp(int from, int count) {
    std::vector<uint16_t> v;
    for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(from + i));
    return v;
}

TEST_F(Stream, UntriggeredFrameIsTheFirstCapacitySamples) {
    prepare({});
    StreamAssembler s(*st, false);
    const std::size_t used = run(s, ramp(100, 200));
    ASSERT_TRUE(s.done());
    EXPECT_TRUE(st->data_ready);
    // 65 samples are stored before the frame counts as full; the rest of the
    // group that completed it is swallowed, nothing after.
    EXPECT_EQ(used, 17u * 5);
    s.finish();
    EXPECT_EQ(st->count_a, 64);
    EXPECT_EQ(st->count_b, 0);  // the channel that is off holds nothing
    EXPECT_EQ(st->trigger_a, 0);
    for (int i = 0; i < 64; ++i)
        ASSERT_DOUBLE_EQ(st->samples_a[static_cast<std::size_t>(i)], 100 + i);
}

TEST_F(Stream, AveragesKSamplesPerStoredSample) {
    StreamSetup setup;
    setup.k = 3;
    prepare(setup);
    StreamAssembler s(*st, false);
    run(s, ramp(0, 300));
    s.finish();
    ASSERT_EQ(st->count_a, 64);
    for (int i = 0; i < 64; ++i)
        ASSERT_DOUBLE_EQ(st->samples_a[static_cast<std::size_t>(i)], 3 * i + 1);
}

TEST_F(Stream, BothChannelsAlternateAndAverageAsOneStep) {
    StreamSetup setup;
    setup.b = true;
    setup.k = 2;
    prepare(setup);
    StreamAssembler s(*st, false);
    std::vector<uint16_t> codes;
    for (int i = 0; i < 400; ++i)
        codes.push_back(static_cast<uint16_t>(i % 2 ? 700 + i / 2 : i / 2));
    run(s, codes);
    s.finish();
    ASSERT_EQ(st->count_a, 64);
    ASSERT_EQ(st->count_b, 64);
    // Step j averages A values 2j, 2j+1 and B values 700 + 2j, 700 + 2j + 1.
    for (int j = 0; j < 64; ++j) {
        ASSERT_DOUBLE_EQ(st->samples_a[static_cast<std::size_t>(j)], 2 * j + 0.5);
        ASSERT_DOUBLE_EQ(st->samples_b[static_cast<std::size_t>(j)], kOffsetB + 700 + 2 * j + 0.5);
    }
    EXPECT_EQ(s.read_timeout_ms(), 2 * 51u + 600);
    // A comes first in every pair, B half a period after it.
    EXPECT_EQ(st->time_shift_a, 0.0);
    EXPECT_EQ(st->time_shift_b, 0.5);
}

TEST_F(Stream, EightBitDropsTheLowBits) {
    prepare({});
    StreamAssembler s(*st, true);
    run(s, ramp(101, 100));
    s.finish();
    EXPECT_DOUBLE_EQ(st->samples_a[0], 100);
    EXPECT_DOUBLE_EQ(st->samples_a[3], 104);
}

// Every code lands at its place with its channel's volts, whichever
// channels are on, in whatever chunks the bytes come, up to the last sample
// of a frame that ends inside a group.
TEST_F(Stream, EveryCodeLandsAtItsPlaceOnEveryChannelSet) {
    struct Channels {
        bool a, b;
    };
    for (Channels ch : {Channels{true, false}, Channels{false, true}, Channels{true, true}}) {
        for (bool eight_bit : {false, true}) {
            for (int capacity : {61, 62, 63, 64}) {
                for (std::size_t chunk : {1u, 7u, 512u}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "A " << ch.a << ", B " << ch.b << ", 8 bit " << eight_bit
                                 << ", capacity " << capacity << ", chunk " << chunk);
                    StreamSetup setup;
                    setup.a = ch.a;
                    setup.b = ch.b;
                    setup.capacity = capacity;
                    prepare(setup);
                    StreamAssembler s(*st, eight_bit);
                    std::vector<uint16_t> codes;
                    for (int i = 0; i < 400; ++i)
                        codes.push_back(static_cast<uint16_t>((i * 37 + 11) % 1024));
                    run(s, codes, chunk);
                    ASSERT_TRUE(s.done());
                    s.finish();
                    ASSERT_EQ(st->count_a, ch.a ? capacity : 0);
                    ASSERT_EQ(st->count_b, ch.b ? capacity : 0);
                    const int per_step = ch.a && ch.b ? 2 : 1;
                    for (int j = 0; j < capacity; ++j) {
                        auto volts = [&](int k, double offset) {
                            uint16_t c = codes[static_cast<std::size_t>(k)];
                            if (eight_bit) c = static_cast<uint16_t>(c & ~3u);
                            return offset + c;  // scale -1/64: one volt per code
                        };
                        const auto at = static_cast<std::size_t>(j);
                        if (ch.a) {
                            ASSERT_EQ(st->samples_a[at], volts(per_step * j, 0)) << j;
                        }
                        if (ch.b) {
                            ASSERT_EQ(st->samples_b[at],
                                      volts(per_step * j + per_step - 1, kOffsetB))
                                << j;
                        }
                    }
                }
            }
        }
    }
}

// A signal that stays at `low` for `quiet` samples, then steps to `high`.
std::vector<uint16_t> step_signal(int quiet, int total, uint16_t low = 100, uint16_t high = 900) {
    std::vector<uint16_t> v(static_cast<std::size_t>(total), high);
    std::fill(v.begin(), v.begin() + quiet, low);
    return v;
}

TEST_F(Stream, LevelTriggerFiresOnlyWhenBeforeStandsAtThreeOrFour) {
    // Pre-trigger 10 plus the confirmation delay of 5: the ring holds 15
    // samples and testing starts with the 15th. With q quiet samples the
    // "before" counter has seen q - 14 of them: it climbs 1, 2, 3, 4 and
    // drops from 5 back to 1, so it stands at ((q - 15) mod 4) + 1.
    for (int quiet = 15; quiet <= 26; ++quiet) {
        StreamSetup setup;
        setup.trigger = true;
        prepare(setup);
        StreamAssembler s(*st, false);
        run(s, step_signal(quiet, 400));
        const int before_at_step = ((quiet - 15) % 4) + 1;
        const bool fires = before_at_step >= 3;
        SCOPED_TRACE(::testing::Message() << "quiet " << quiet);
        ASSERT_EQ(s.done(), fires);
        s.finish();
        if (!fires) continue;
        EXPECT_EQ(st->pretrigger, 10);
        EXPECT_EQ(st->trigger_a, 9);
        EXPECT_EQ(st->count_a, 64);
        // The trigger point is the last quiet sample; the step follows it.
        EXPECT_DOUBLE_EQ(st->samples_a[9], 100);
        EXPECT_DOUBLE_EQ(st->samples_a[10], 900);
        for (int i = 0; i < 10; ++i)
            EXPECT_DOUBLE_EQ(st->samples_a[static_cast<std::size_t>(i)], 100);
        for (int i = 10; i < 64; ++i)
            EXPECT_DOUBLE_EQ(st->samples_a[static_cast<std::size_t>(i)], 900);
    }
}

TEST_F(Stream, QuietSpellCyclesBeforeFromFiveBackToOne) {
    StreamSetup setup;
    setup.trigger = true;
    setup.pretrigger = 3;  // ring of 8: testing starts with the 8th sample
    prepare(setup);
    StreamAssembler s(*st, false);
    run(s, std::vector<uint16_t>(8, 100));
    EXPECT_EQ(s.before_count(), 1);
    // Four more quiet samples: 2, 3, 4, then 5 drops to 1 (not 0, 4 or 5),
    // so the counter cycles with period four.
    for (int round = 0; round < 3; ++round) {
        run(s, std::vector<uint16_t>(4, 100));
        EXPECT_EQ(s.before_count(), 1);
        EXPECT_EQ(s.after_count(), 0);
    }
    run(s, {100, 100, 900, 900});
    EXPECT_EQ(s.before_count(), 3);
    EXPECT_EQ(s.after_count(), 2);
}

TEST_F(Stream, NoisyCrossingResetsBothCounters) {
    StreamSetup setup;
    setup.trigger = true;
    setup.pretrigger = 3;  // ring of 8
    prepare(setup);
    StreamAssembler s(*st, false);
    // 8 ring samples (the 8th tested, quiet: before 1), then 5 loud samples
    // with before at 1: no fire, both counters restart.
    std::vector<uint16_t> v(8, 100);
    v.insert(v.end(), 4, 900);
    run(s, v);
    EXPECT_EQ(s.before_count(), 1);
    EXPECT_EQ(s.after_count(), 4);
    run(s, {900, 100, 100, 100});
    EXPECT_FALSE(s.triggered());
    EXPECT_EQ(s.after_count(), 0);
    EXPECT_EQ(s.before_count(), 4);  // restarted at 1, then three quiet samples
}

TEST_F(Stream, FallingLevelTriggerMirrorsTheRisingOne) {
    StreamSetup setup;
    setup.trigger = true;
    setup.rising = false;
    prepare(setup);
    StreamAssembler s(*st, false);
    run(s, step_signal(17, 400, 900, 100));  // before stands at 3 at the step
    ASSERT_TRUE(s.done());
    s.finish();
    EXPECT_DOUBLE_EQ(st->samples_a[9], 900);
    EXPECT_DOUBLE_EQ(st->samples_a[10], 100);
}

TEST_F(Stream, RingIsRotatedIntoTimeOrderOnBothChannels) {
    // A slow ramp crosses 400.5 after 101 samples below it (before stands at 3):
    // the whole frame must read as one unbroken ramp.
    StreamSetup setup;
    setup.b = true;
    setup.trigger = true;
    setup.threshold = 400.5;
    setup.capacity = 300;
    prepare(setup);
    StreamAssembler s(*st, false);
    std::vector<uint16_t> codes;
    for (int i = 0; i < 1400; ++i)
        codes.push_back(static_cast<uint16_t>(i % 2 ? 50 + i / 2 : 300 + i / 2));
    run(s, codes);
    ASSERT_TRUE(s.done());
    s.finish();
    EXPECT_EQ(st->count_a, 300);
    EXPECT_EQ(st->count_b, 300);
    EXPECT_EQ(st->trigger_a, 9);
    EXPECT_EQ(st->trigger_b, 9);
    EXPECT_DOUBLE_EQ(st->samples_a[9], 400);  // last sample not above the level
    for (int i = 0; i < 300; ++i) {
        ASSERT_DOUBLE_EQ(st->samples_a[static_cast<std::size_t>(i)], 391 + i) << i;
        ASSERT_DOUBLE_EQ(st->samples_b[static_cast<std::size_t>(i)], kOffsetB + 141 + i) << i;
    }
}

TEST_F(Stream, TriggerOnChannelBWithBothOn) {
    StreamSetup setup;
    setup.b = true;
    setup.trigger = true;
    setup.source = ins::TriggerSource::ChannelB;
    setup.threshold = kOffsetB + 500;
    prepare(setup);
    StreamAssembler s(*st, false);
    std::vector<uint16_t> codes;
    for (int i = 0; i < 800; ++i) codes.push_back(i % 2 ? (i / 2 < 17 ? 100 : 900) : 10);
    run(s, codes);
    ASSERT_TRUE(s.done());
    s.finish();
    EXPECT_DOUBLE_EQ(st->samples_b[9], kOffsetB + 100);
    EXPECT_DOUBLE_EQ(st->samples_b[10], kOffsetB + 900);
    // A stream keeps its order whatever the source.
    EXPECT_EQ(st->time_shift_b, 0.5);
}

TEST_F(Stream, DifferentialTriggerNeedsAStepBeyondTheLevel) {
    struct Case {
        bool rising;
        int jump;
        bool fires;
    } cases[] = {{true, 51, true}, {true, 50, false}, {false, -51, true}, {false, 51, false}};
    for (const Case& c : cases) {
        StreamSetup setup;
        setup.trigger = true;
        setup.differential = true;
        setup.rising = c.rising;
        setup.threshold = 50;
        prepare(setup);
        StreamAssembler s(*st, false);
        std::vector<uint16_t> v(20, 500);
        v.resize(400, static_cast<uint16_t>(500 + c.jump));
        run(s, v);
        ASSERT_EQ(s.done(), c.fires) << c.jump;
        s.finish();
        if (!c.fires) continue;
        // No confirmation delay: the jump itself is the trigger point.
        EXPECT_EQ(st->pretrigger, 10);
        EXPECT_EQ(st->trigger_a, 9);
        EXPECT_DOUBLE_EQ(st->samples_a[8], 500);
        EXPECT_DOUBLE_EQ(st->samples_a[9], 500 + c.jump);
    }
}

TEST_F(Stream, ChunkSizeDoesNotChangeTheFrame) {
    StreamSetup setup;
    setup.b = true;
    setup.trigger = true;
    setup.k = 3;
    setup.capacity = 200;
    prepare(setup);
    std::mt19937 rng(99);
    std::vector<uint16_t> codes;
    for (int i = 0; i < 3000; ++i)
        codes.push_back(static_cast<uint16_t>((i / 200) % 2 ? 800 + rng() % 50 : 100 + rng() % 50));

    std::vector<double> ref_a;
    std::vector<double> ref_b;
    for (std::size_t chunk : {512u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 13u, 511u, 10000u}) {
        prepare(setup);
        StreamAssembler s(*st, false);
        run(s, codes, chunk);
        ASSERT_TRUE(s.done()) << chunk;
        s.finish();
        std::vector<double> a(st->samples_a.begin(), st->samples_a.begin() + st->count_a);
        std::vector<double> b(st->samples_b.begin(), st->samples_b.begin() + st->count_b);
        if (ref_a.empty()) {
            ref_a = a;
            ref_b = b;
            ASSERT_EQ(a.size(), 200u);
        }
        EXPECT_EQ(a, ref_a) << chunk;
        EXPECT_EQ(b, ref_b) << chunk;
    }
}

TEST_F(Stream, AFrameThatNeverCompletesLeavesNoData) {
    StreamSetup setup;
    setup.trigger = true;
    prepare(setup);
    StreamAssembler s(*st, false);
    run(s, std::vector<uint16_t>(100, 100));
    EXPECT_FALSE(s.done());
    s.finish();
    EXPECT_FALSE(st->data_ready);
    EXPECT_EQ(st->pretrigger, 10);
    EXPECT_GE(st->count_a, 0);
}

TEST_F(Stream, ReadTimeOutFollowsTheSamplePeriod) {
    EXPECT_EQ(stream_read_timeout_ms(1e-5, false), 351u);
    EXPECT_EQ(stream_read_timeout_ms(1e-5, true), 702u);
    EXPECT_EQ(stream_read_timeout_ms(1e-3, false), 5420u);
    EXPECT_EQ(stream_read_timeout_ms(0, false), 300u);
    EXPECT_EQ(stream_read_timeout_ms(-1, true), 600u);
}

TEST_F(Stream, RefusesFramesThatCannotHoldTheRing) {
    StreamSetup setup;
    setup.trigger = true;
    setup.pretrigger = 60;  // 65 with the delay, capacity 64
    prepare(setup);
    EXPECT_THROW(StreamAssembler(*st, false), std::invalid_argument);
    EXPECT_EQ(st->pretrigger, 60);  // untouched
    setup.pretrigger = 10;
    setup.capacity = static_cast<int>(kMaxChannelSamples);
    prepare(setup);
    EXPECT_THROW(StreamAssembler(*st, false), std::invalid_argument);
    setup.capacity = static_cast<int>(kMaxChannelSamples) - 1;
    prepare(setup);
    EXPECT_NO_THROW(StreamAssembler(*st, false));
}

}  // namespace
}  // namespace bench::analog
