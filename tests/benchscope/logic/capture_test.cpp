// Capture assembly for every rate code, checked against the host decoder the
// simulator's tests use (written from the protocol description) and against
// hand-made rings.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "benchscope/logic/lan_capture.h"
#include "benchscope/logic/lan_params.h"
#include "tests/simulator/digital/lan_host.h"

namespace bench::logic {
namespace {

// Fills a 3460-byte area from a seeded Mersenne Twister, so a given seed always gives the same
// area and a failing case can be replayed.
std::vector<uint8_t> random_area(uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> area(3460);
    for (auto& b : area) b = static_cast<uint8_t>(gen());
    return area;
}

// Each case sets the same fields on LanAssembly and on the host decoder's Run, then compares bus
// A, bus B and the pretrigger. td has no counterpart in the host Run, so the test only checks that
// it comes back unchanged.
TEST(LanAssembly, EveryRateCodeMatchesTheIndependentDecoder) {
    struct Case {
        int code;
        bool sixteen, trigger, pass, generator;
        int pretrigger;
        bool inverse;
        int write_index;
    };
    // Code 3 with w 3, 6 and 7, and code 5 with w 1 and 9, put the ring's start in different
    // slots. Code 4 with w 0x13 (19) gives an index beyond its 8-slot ring.
    const Case cases[] = {
        {0, false, false, false, false, 0, true, 0},
        {1, false, true, false, false, 0, false, 0},
        {2, false, true, false, false, 0, true, 0},
        {3, false, false, false, false, 0, true, 3},
        {3, false, true, false, false, 8, true, 3},
        {3, false, true, false, false, 8, true, 6},
        {3, false, true, false, false, 8, true, 7},
        {3, false, true, true, false, 0, true, 2},
        {4, false, true, false, false, 8, true, 0},
        {4, false, true, false, false, 8, false, 5},
        {4, false, true, false, false, 8, true, 0x13},
        {5, false, false, false, false, 0, true, 9},
        {5, false, true, false, false, 32, true, 9},
        {5, false, true, false, false, 32, true, 1},
        {5, false, true, false, false, 120, false, 100},
        {5, false, true, true, false, 0, true, 9},
        {5, false, true, false, true, 0, true, 9},
        {5, true, false, false, false, 0, true, 9},
        {5, false, true, false, false, 8, true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " w " + std::to_string(c.write_index) +
                     " P " + std::to_string(c.pretrigger));
        // The seed is code*1000 + write index, for example 5009 for code 5 at w 9. Cases that
        // share both values share an area and differ only in their flags.
        auto area = random_area(static_cast<uint32_t>(c.code * 1000 + c.write_index));
        // Byte 136 carries the write index. It is set after the random fill so that both
        // assemblers read the case's value there.
        area[136] = static_cast<uint8_t>(c.write_index);
        LanAssembly run;
        run.code = c.code;
        run.sixteen = c.sixteen;
        run.trigger = c.trigger;
        run.pass_active = c.pass;
        run.generator = c.generator;
        run.pretrigger = c.pretrigger;
        run.bus_a_inverse = c.inverse;
        run.td = 1e-6;
        const LanCapture got = assemble_buffered(run, area);
        lanhost::Run r;
        r.code = c.code;
        r.sixteen = c.sixteen;
        r.trigger = c.trigger;
        r.pass = c.pass;
        r.generator = c.generator;
        r.pretrigger = c.pretrigger;
        r.inverse = c.inverse;
        const lanhost::Capture want = lanhost::assemble(r, area);
        EXPECT_EQ(got.a, want.a);
        EXPECT_EQ(got.b, want.b);
        EXPECT_EQ(got.pretrigger, want.pretrigger);
        EXPECT_DOUBLE_EQ(got.td, 1e-6);
    }
}

// Counts depend only on the rate code and the width. Codes 0 and 2 give 128, 3 and 4 give 1160 and
// 5 gives 1544. Sixteen channels split the 1544 into 772 on bus A and 772 on bus B.
TEST(LanAssembly, CountsPerCode) {
    const auto area = random_area(7);
    const struct {
        int code;
        bool sixteen;
        std::size_t a, b;
    } cases[] = {{0, false, 128, 0},  {2, false, 128, 0},  {3, false, 1160, 0},
                 {4, false, 1160, 0}, {5, false, 1544, 0}, {5, true, 772, 772}};
    for (const auto& c : cases) {
        LanAssembly run;
        run.code = c.code;
        run.sixteen = c.sixteen;
        const LanCapture got = assemble_buffered(run, area);
        EXPECT_EQ(got.countA(), c.a) << c.code;
        EXPECT_EQ(got.countB(), c.b) << c.code;
    }
}

// For w = 2 the newest slot is 6, so slot 7 holds 10, slot 0 holds 11 and slot 6 holds 17. For
// every w, assembly must rotate back to 10..17, with 17 at pretrigger 7.
TEST(LanAssembly, RingPutsTheOldestSampleFirst) {
    // Rate code 5, P = 8: slots hold 10..17 written as a ring whose newest
    // sample (the trigger sample, 17) is at slot 8 - w.
    for (int w = 2; w <= 8; ++w) {
        std::vector<uint8_t> area(3460, 0);
        const int newest = 8 - w;  // slot of 17
        // Slot (newest + 1 + k) mod 8 gets 10 + k, so the oldest sample sits right after the
        // newest.
        for (int k = 0; k < 8; ++k)
            area[static_cast<std::size_t>((newest + 1 + k) % 8)] = static_cast<uint8_t>(10 + k);
        area[136] = static_cast<uint8_t>(w);
        LanAssembly run;
        run.code = 5;
        run.trigger = true;
        run.pretrigger = 8;
        run.bus_a_inverse = false;
        const LanCapture c = assemble_buffered(run, area);
        ASSERT_EQ(c.pretrigger, 7);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(c.a[static_cast<std::size_t>(k)], 10 + k) << "w " << w;
    }
}

// A write index of 250 must still yield the full count, 1544 for code 5 and then 1160 for code 3.
// A 100-byte view must give an empty capture, not a partial one.
TEST(LanAssembly, BadReplyNeverReadsOutsideTheArea) {
    std::vector<uint8_t> area(3460, 0x5A);
    LanAssembly run;
    run.code = 5;
    run.trigger = true;
    run.pretrigger = 8;
    area[136] = 250;  // write index far beyond the ring: samples stay as they came
    EXPECT_EQ(assemble_buffered(run, area).countA(), 1544u);
    run.code = 3;
    EXPECT_EQ(assemble_buffered(run, area).countA(), 1160u);
    // A short area gives no capture at all.
    EXPECT_TRUE(assemble_buffered(run, std::span<const uint8_t>(area).first(100)).empty());
}

// The third argument keeps 8 of the 10 bytes and drops the trailing zeros. The fourth is the
// newest ring slot. With 4 (the last of 5 slots) the order stays as it is; with 1, slot 2 leads
// and the result is 0..7.
TEST(LanAssembly, StreamedRingAndInverse) {
    // P = 5, the ring's newest sample at slot 1: slots hold 3 4 0 1 2 -> the
    // oldest (slot 2) comes first. Then the samples after the ring.
    std::vector<uint8_t> buf = {3, 4, 0, 1, 2, 5, 6, 7, 0, 0};
    LanAssembly run;
    run.code = 6;
    run.trigger = true;
    run.pretrigger = 5;
    run.bus_a_inverse = false;
    LanCapture c = assemble_streamed(run, buf, 8, 4);
    EXPECT_EQ(c.a, (std::vector<uint8_t>{3, 4, 0, 1, 2, 5, 6, 7}));
    c = assemble_streamed(run, buf, 8, 1);
    EXPECT_EQ(c.a, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(c.pretrigger, 5);
    EXPECT_TRUE(c.streamed);
    // With the trigger off, the pretrigger comes back 0 even though run.pretrigger is still 5.
    // Inversion reverses each byte's bits, so 0x01 becomes 0x80 and 0x0F becomes 0xF0.
    run.bus_a_inverse = true;
    run.trigger = false;
    c = assemble_streamed(run, {0x01, 0x80, 0x0F}, 3, 0);
    EXPECT_EQ(c.a, (std::vector<uint8_t>{0x80, 0x01, 0xF0}));
    EXPECT_EQ(c.pretrigger, 0);
}

// Checks all 256 byte values: reverse_bits must agree with lanhost::reverse for each one.
TEST(LanAssembly, ReverseBits) {
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(reverse_bits(static_cast<uint8_t>(v)), lanhost::reverse(static_cast<uint8_t>(v)));
}

}  // namespace
}  // namespace bench::logic
