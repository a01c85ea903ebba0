/*
 * Tests for decode_buffer_frame, which turns the raw bytes of one acquisition frame into channel
 * samples. The fixture fills an AnalogAcquisitionState with the channel switches, conversion
 * factors and command payload. It then copies an encoded frame, triggered or untriggered, into the
 * receive area. Each test decodes that state, sometimes with DecodeOptions or after patching
 * single bytes, and compares counts, samples, trigger indices and time shifts with the codes the
 * encoder started from.
 */
#include "benchscope/analog/buffer_frame.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/benchscope/analog/frame_encoder.h"

namespace bench::analog {
namespace {

namespace ins = bench::instrument;
using bench::testing::EncodedFrame;

// Conversion factors that make volts easy to read back: A gives the code
// itself, B the code plus 2000.
constexpr double kScale = -1.0 / 64;
constexpr double kOffsetB = 2000;

class BufferFrame : public ::testing::Test {
protected:
    // Shared by every helper and test: setup writes the inputs, triggered/untriggered fill
    // receive_area, and decode_buffer_frame writes counts, samples, triggers and shifts back into
    // it.
    std::unique_ptr<AnalogAcquisitionState> st = std::make_unique<AnalogAcquisitionState>();
    // A fixed seed makes the random codes, and so any failure, repeat from run to run.
    std::mt19937 rng{1234};

    // The payload is cleared first because several tests call setup again in a loop, and old flag
    // or byte 3 values would otherwise carry into the next decode.
    void setup(bool a, bool b, bool trigger, uint8_t p, uint8_t extra_flags = 0,
               uint8_t byte3 = 11) {
        st->channel_a_on = a;
        st->channel_b_on = b;
        st->offset_a = 0;
        st->scale_a = kScale;
        st->offset_b = kOffsetB;
        st->scale_b = kScale;
        st->pretrigger = p;
        st->command.payload = {};
        // Byte 0 holds the trigger and extra flags, byte 2 the pretrigger count P, and byte 3 the
        // value the two-channel parity rule reads.
        st->command.payload[0] =
            static_cast<uint8_t>((trigger ? ins::osc_flag::kTriggerOn : 0) | extra_flags);
        st->command.payload[2] = p;
        st->command.payload[3] = byte3;
    }
    // Draws P pretrigger codes and the rest of the frame as post-trigger codes, encodes them with
    // the pretrigger ring written up to position w, and returns the codes in time order as
    // f.expected.
    EncodedFrame triggered(uint8_t p, std::size_t w) {
        auto pre = testing::random_codes(p, rng);
        auto post = testing::random_codes(kBufferFrameTotalSamples - p, rng);
        EncodedFrame f = testing::encode_triggered(pre, post, w, rng);
        std::copy(f.bytes.begin(), f.bytes.end(), st->receive_area.begin());
        return f;
    }
    EncodedFrame untriggered() {
        EncodedFrame f =
            testing::encode_untriggered(testing::random_codes(kBufferFrameTotalSamples, rng), rng);
        std::copy(f.bytes.begin(), f.bytes.end(), st->receive_area.begin());
        return f;
    }
    // With offset_a 0, each decoded A sample must equal its code; the ASSERT stops at the first
    // mismatch and streams its index.
    void expect_a(const std::vector<uint16_t>& codes, int count) {
        ASSERT_EQ(st->count_a, count);
        for (int i = 0; i < count; ++i)
            ASSERT_DOUBLE_EQ(st->samples_a[static_cast<std::size_t>(i)],
                             codes[static_cast<std::size_t>(i)])
                << i;
    }
};

TEST_F(BufferFrame, UntriggeredFrameIsOneRunOfGroups) {
    setup(true, false, false, 100);
    const EncodedFrame f = untriggered();
    ASSERT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::Ok);
    expect_a(f.expected, 2764);
    EXPECT_EQ(st->count_b, 0);
    EXPECT_EQ(st->trigger_a, 0);
    EXPECT_EQ(st->trigger_b, 0);
}

TEST_F(BufferFrame, EveryWritePositionOfThePretriggerRing) {
    // P = 100 and P = 8 (n = 125 and 10): every w covers the torn-group
    // offsets 0..4 and every wrap of the ring.
    for (uint8_t p : {uint8_t{100}, uint8_t{8}, uint8_t{208}}) {
        // Ring length in bytes: P = 208 gives n = 260, so the loop tries every write position of
        // each ring.
        const std::size_t n = p * 5u / 4u;
        for (std::size_t w = 0; w < n; ++w) {
            setup(true, false, true, p);
            const EncodedFrame f = triggered(p, w);
            ASSERT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::Ok);
            SCOPED_TRACE(::testing::Message() << "P " << int(p) << " w " << w);
            expect_a(f.expected, 2764);
            // The trigger index is the last pretrigger sample, P - 1.
            EXPECT_EQ(st->trigger_a, p - 1);
            EXPECT_EQ(st->trigger_b, 0);
        }
    }
}

TEST_F(BufferFrame, NewestSamplesAtOffsetThreeTakeByte3456) {
    setup(true, false, true, 100);
    triggered(100, 123);  // 123 mod 5 = 3
    // Newest sample: bits 4-5 = 3; the one before: bits 2-3 = 2; then bits 0-1 = 1.
    st->receive_area[3456] = 0b00111001;
    const std::size_t newest = 122;  // ring position just before w
    // A high byte of 0x80 shifted up two bits gives the 0x200 in each expected code, and the two
    // low bits come from byte 3456.
    st->receive_area[newest] = 0x80;
    st->receive_area[newest - 1] = 0x80;
    st->receive_area[newest - 2] = 0x80;
    ASSERT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::Ok);
    EXPECT_EQ(st->samples_a[99], 0x200 + 3);
    EXPECT_EQ(st->samples_a[98], 0x200 + 2);
    EXPECT_EQ(st->samples_a[97], 0x200 + 1);
}

TEST_F(BufferFrame, AtOffsetZeroByte3456IsNotUsed) {
    setup(true, false, true, 100);
    // 50 mod 5 = 0, so no group is torn at the write position.
    triggered(100, 50);
    ASSERT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::Ok);
    const std::vector<double> before(st->samples_a.begin(), st->samples_a.begin() + 2764);
    st->receive_area[3456] ^= 0xFF;
    // A second decode of the same state must give the same samples, so flipping byte 3456 is the
    // only change it could show.
    ASSERT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::Ok);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), st->samples_a.begin()));
}

TEST_F(BufferFrame, EightBitDropsTheLowBits) {
    setup(true, false, true, 100);
    const EncodedFrame f = triggered(100, 77);
    DecodeOptions o;
    o.eight_bit = true;
    ASSERT_EQ(decode_buffer_frame(*st, o), DecodeStatus::Ok);
    std::vector<uint16_t> expected = f.expected;
    // Clearing the two low bits: a code of 0x203 is expected as 0x200.
    for (auto& c : expected) c = static_cast<uint16_t>(c & ~3u);
    expect_a(expected, 2764);
}

TEST_F(BufferFrame, OnlyChannelBOn) {
    setup(false, true, true, 100);
    const EncodedFrame f = triggered(100, 9);
    ASSERT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::Ok);
    EXPECT_EQ(st->count_a, 0);
    EXPECT_EQ(st->trigger_a, 0);
    EXPECT_EQ(st->count_b, 2764);
    // With only B on, B gets all 2764 samples and the trigger index P - 1 = 99, while A stays at
    // zero.
    EXPECT_EQ(st->trigger_b, 99);
    // B reads back as its code plus kOffsetB.
    EXPECT_DOUBLE_EQ(st->samples_b[10], kOffsetB + f.expected[10]);
    EXPECT_EQ(st->time_shift_b, 0.0);
}

// Which channel the first sample of a two-channel frame belongs to.
struct ParityCase {
    bool trigger;
    bool external;
    std::size_t w;
    uint8_t byte3;
    bool old_board;
    bool b_first;
};

// Reuses the BufferFrame helpers, with one ParityCase per instance.
class BothChannels : public BufferFrame, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(BothChannels, SamplesAlternateFromTheRightChannel) {
    const ParityCase c = GetParam();
    setup(true, true, c.trigger, 100, c.external ? ins::osc_flag::kExternal : 0, c.byte3);
    const EncodedFrame f = c.trigger ? triggered(100, c.w) : untriggered();
    DecodeOptions o;
    o.old_board = c.old_board;
    ASSERT_EQ(decode_buffer_frame(*st, o), DecodeStatus::Ok);
    // Two channels split the 2764 samples evenly, 1382 each.
    ASSERT_EQ(st->count_a, 1382);
    ASSERT_EQ(st->count_b, 1382);
    for (std::size_t i = 0; i < 1382; ++i) {
        const uint16_t first = f.expected[2 * i];
        const uint16_t second = f.expected[2 * i + 1];
        ASSERT_DOUBLE_EQ(st->samples_a[i], c.b_first ? second : first) << i;
        ASSERT_DOUBLE_EQ(st->samples_b[i], kOffsetB + (c.b_first ? first : second)) << i;
    }
    // The 100 pretrigger samples split into 50 per channel, so each trigger index is 49.
    EXPECT_EQ(st->trigger_a, c.trigger ? 49 : 0);
    EXPECT_EQ(st->trigger_b, c.trigger ? 49 : 0);
    // The pair's second sample is taken half a period after its first.
    EXPECT_EQ(st->time_shift_a, 0.0);
    // Only B's shift moves: -0.5 when B's sample leads the pair, +0.5 when it follows A's.
    EXPECT_EQ(st->time_shift_b, c.b_first ? -0.5 : 0.5);
}

// For the external cases, w = 6 gives group offset 6 mod 5 = 1, odd, so B comes first. In the
// channel-trigger cases the same byte 3 codes flip with old_board: 8 puts B first on the old
// board, 9 on the new one.
INSTANTIATE_TEST_SUITE_P(
    ParityRule, BothChannels,
    ::testing::Values(
        // External trigger: B first when the write position's group offset is odd.
        ParityCase{true, true, 0, 11, false, false}, ParityCase{true, true, 1, 11, false, true},
        ParityCase{true, true, 2, 11, false, false}, ParityCase{true, true, 3, 11, false, true},
        ParityCase{true, true, 4, 11, false, false}, ParityCase{true, true, 6, 11, false, true},
        // Channel trigger: B first when byte 3 is one of B's codes.
        ParityCase{true, false, 3, 10, false, true}, ParityCase{true, false, 3, 9, false, true},
        ParityCase{true, false, 3, 11, false, false}, ParityCase{true, false, 3, 8, false, false},
        ParityCase{true, false, 3, 8, true, true}, ParityCase{true, false, 3, 9, true, false},
        // No trigger: A first, whatever the frame says.
        ParityCase{false, true, 3, 10, false, false}));

// These cases cut counts to the largest power of two not above them: 2764 to 2048 for one channel,
// 1382 to 1024 for two. force_small applies the cut to every channel.
TEST_F(BufferFrame, FilterSizesTruncateTheCounts) {
    struct Case {
        bool both;
        bool filter_a;
        bool filter_b;
        bool force_small;
        int count_a;
        int count_b;
    } cases[] = {{false, true, false, false, 2048, 0},   {false, false, false, false, 2764, 0},
                 {false, false, false, true, 2048, 0},   {true, true, false, false, 1024, 1382},
                 {true, false, true, false, 1382, 1024}, {true, false, false, true, 1024, 1024}};
    for (const Case& c : cases) {
        setup(true, c.both, false, 100);
        untriggered();
        DecodeOptions o;
        o.filter_a = c.filter_a;
        o.filter_b = c.filter_b;
        o.force_small = c.force_small;
        ASSERT_EQ(decode_buffer_frame(*st, o), DecodeStatus::Ok);
        EXPECT_EQ(st->count_a, c.count_a);
        EXPECT_EQ(st->count_b, c.count_b);
    }
    // Counts below 1024 pass unchanged, and those from 1024 to 2047 become 1024.
    EXPECT_EQ(filter_sized_count(1023), 1023);
    EXPECT_EQ(filter_sized_count(1024), 1024);
    EXPECT_EQ(filter_sized_count(2047), 1024);
}

TEST_F(BufferFrame, WritePositionOutsideTheRingIsRejected) {
    setup(true, false, true, 100);
    triggered(100, 0);
    // Bytes 3458 and 3459 carry the write position. The second case sets both to 0xFF, far past
    // any ring.
    st->receive_area[3458] = 125;  // n = 125: one past the ring
    st->receive_area[3459] = 0;
    EXPECT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::BadWritePosition);
    st->receive_area[3458] = 0xFF;
    st->receive_area[3459] = 0xFF;
    EXPECT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::BadWritePosition);
}

TEST_F(BufferFrame, OddPretriggerBytesStayInsideTheFrame) {
    // Not a payload BenchScope builds, but a frame must never be read past its end.
    for (int p : {1, 3, 5, 6, 7, 255}) {
        // Both channels on with P values the encoder never uses. The write position is zeroed so
        // that only the size of P can push the decode outside the frame.
        setup(true, true, true, static_cast<uint8_t>(p));
        untriggered();
        st->receive_area[3458] = 0;
        st->receive_area[3459] = 0;
        ASSERT_EQ(decode_buffer_frame(*st, {}), DecodeStatus::Ok) << p;
        EXPECT_LE(st->count_a, 1400);
    }
}

}  // namespace
}  // namespace bench::analog
