// The reading-thread bodies against the virtual instrument: counters on the
// lines make every sample say which sample it is, so each capture must come
// out consecutive, with the trigger sample at the pretrigger position.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "benchscope/logic/lan_jobs.h"
#include "lan_device_fixture.h"
#include "simulator/bench.h"

namespace bench::logic {
namespace {

using nlohmann::json;

// Writes a byte as mask text, most significant bit first: 0x5A gives "01011010".
std::string mask_text(uint8_t v) {
    std::string s;
    for (int k = 7; k >= 0; --k) s += (v >> k) & 1 ? '1' : '0';
    return s;
}

class LanEndToEnd : public LanDeviceTest {
protected:
    // The fixture appends a two-digit number from 10 to 99, taken from the test's name, to this
    // serial prefix.
    LanEndToEnd() : LanDeviceTest("orvx2_0009") {}

    // A.0..A.7 count samples; B.0..B.7 hold the count's high byte.
    void count_samples(double fd, bool newer = true) {
        // Both counters take the simulator's present time as their delay, so they start together.
        // B's bit setting of 8 makes B carry the high byte of the same count.
        const double delay = sim::Bench::instance().now();
        sim::Bench::instance().setDigital(
            serial_, {{"bus_a_reversed", newer},
                      {"sources",
                       {{{"type", "counter"},
                         {"lines", {"A.0", "A.1", "A.2", "A.3", "A.4", "A.5", "A.6", "A.7"}},
                         {"rate", fd},
                         {"delay", delay}},
                        {{"type", "counter"},
                         {"lines", {"B.0", "B.1", "B.2", "B.3", "B.4", "B.5", "B.6", "B.7"}},
                         {"rate", fd},
                         {"bit", 8},
                         {"delay", delay}}}}});
    }

    // Only the reading is resolved here. Callers set the mask, edge, pass and generator fields on
    // the result before build_lan_run_params reads them.
    static LanRunInputs inputs(LanControls c, LanOptions opt = {}) {
        LanRunInputs in;
        in.options = opt;
        in.reading = resolve_lan_reading(c, opt);
        return in;
    }

    // Runs one capture the way the reading thread would. The resolved reading chooses between the
    // streamed and the buffered job, and stop turns true after give_up_s seconds so that a capture
    // that never triggers ends instead of hanging.
    LanCapture run(const LanRunInputs& in, bool* ready = nullptr, int give_up_s = 60) {
        const LanRunParams p = build_lan_run_params(in);
        LanAcquisitionState st;
        const bool generator = in.reading.controls.bus_b == BusBMode::Generator;
        st.begin(p, in.reading, in.options, generator, 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(give_up_s);
        const auto stop = [&] { return std::chrono::steady_clock::now() > give_up; };
        if (st.streamed)
            LanStreamJob(session_.link(), st).execute(stop);
        else
            LanBufferJob(session_.link(), st).execute(stop);
        // If ready is given, a run without data is reported to the caller rather than failed here.
        // Either way an empty capture is returned, so take_capture runs only on ready data.
        if (ready)
            *ready = st.data_ready;
        else
            EXPECT_TRUE(st.data_ready) << lan_stream_error_text(st.stream_error);
        if (!st.data_ready) return {};
        return st.take_capture();
    }
};

// Bus A (and B when captured) counts up by one per sample.
void expect_counting(const LanCapture& c) {
    // Bus A alone wraps at 256, so after 0xFF the next sample must be 0x00; the uint8_t cast
    // handles this. Only the first break is reported.
    for (std::size_t i = 1; i < c.a.size(); ++i)
        if (c.a[i] != static_cast<uint8_t>(c.a[i - 1] + 1)) {
            ADD_FAILURE() << "bus A sample " << i << " is " << int(c.a[i]) << " after "
                          << int(c.a[i - 1]);
            return;
        }
    for (std::size_t i = 1; i < c.b.size(); ++i) {
        // B is the high byte and A the low byte of one 16-bit count. B 0x01 with A 0xFF must be
        // followed by B 0x02 with A 0x00, and 0xFFFF by 0.
        const unsigned before = c.b[i - 1] * 256u + c.a[i - 1], now = c.b[i] * 256u + c.a[i];
        if (now != ((before + 1) & 0xFFFF)) {
            ADD_FAILURE() << "16-bit count breaks at sample " << i;
            return;
        }
    }
}

// Indexes 34 to 36 give 128 samples, 32 and 33 give 1160, and 25 and 31 give 1544. With a trigger
// the pretrigger is 8 at 1160 samples and 31 at 1544; otherwise it is 0.
TEST_F(LanEndToEnd, EveryRateCodeWithMaskTrigger) {
    struct Case {
        int index;
        bool trigger;
        uint8_t value;
        std::size_t count;
        int pretrigger;
    };
    const Case cases[] = {
        {36, false, 0, 128, 0},     {36, true, 0x5A, 128, 0},  {35, true, 0x03, 128, 0},
        {34, true, 0xF0, 128, 0},   {33, false, 0, 1160, 0},   {33, true, 0x5A, 1160, 8},
        {32, true, 0x0F, 1160, 8},  {32, true, 0x10, 1160, 8}, {31, true, 0x21, 1544, 31},
        {25, true, 0x7A, 1544, 31}, {31, false, 0, 1544, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " value " + std::to_string(c.value));
        LanRunInputs in = inputs({c.index, BusBMode::Off, false, c.trigger});
        in.mask_trigger = true;
        in.mask_text = mask_text(c.value);
        count_samples(build_lan_run_params(in).fd);
        const LanCapture cap = run(in);
        ASSERT_EQ(cap.countA(), c.count);
        EXPECT_EQ(cap.countB(), 0u);
        EXPECT_EQ(cap.pretrigger, c.pretrigger);
        expect_counting(cap);
        // The counter passes through every byte value, so the mask trigger fires on the sample
        // equal to the mask, and that sample must sit at the pretrigger.
        if (c.trigger) {
            EXPECT_EQ(cap.a[static_cast<std::size_t>(cap.pretrigger)], c.value);
        }
    }
}

TEST_F(LanEndToEnd, EdgeTriggers) {
    {
        SCOPED_TRACE("2 MHz, rising edge on B.0");
        LanRunInputs in = inputs({32, BusBMode::Off, false, true});
        // Channel 8 is B.0, bit 8 of the count, which rises only as the low byte goes from 0xFF to
        // 0x00.
        in.edge_channel = 8;
        count_samples(build_lan_run_params(in).fd);
        const LanCapture cap = run(in);
        ASSERT_EQ(cap.pretrigger, 8);
        expect_counting(cap);
        EXPECT_EQ(cap.a[8], 0);  // B.0 rises as the count's low byte wraps
    }
    // With index 31 the trigger sample is at 31. For a rising edge, A.3 must be 1 there and 0 at
    // sample 30; a falling edge is the reverse.
    for (const bool rising : {true, false}) {
        SCOPED_TRACE(rising ? "1 MHz, A.3 rising" : "1 MHz, A.3 falling");
        LanRunInputs in = inputs({31, BusBMode::Off, false, true});
        in.edge_channel = 3;
        in.edge_rising = rising;
        count_samples(build_lan_run_params(in).fd);
        const LanCapture cap = run(in);
        ASSERT_EQ(cap.pretrigger, 31);
        expect_counting(cap);
        const uint8_t at = cap.a[31], before = cap.a[30];
        EXPECT_EQ((at >> 3) & 1, rising ? 1 : 0);
        EXPECT_EQ((before >> 3) & 1, rising ? 0 : 1);
    }
    {
        SCOPED_TRACE("16 channels, B.2 rising");
        // Channel 10 is B.2, bit 10 of the count. It rises where bits 0 to 9 go to zero and bit 10
        // sets, so the first sample has A equal to 0 and B's low three bits equal to 100.
        LanRunInputs in = inputs({31, BusBMode::Analyser, false, true});
        in.edge_channel = 10;
        count_samples(build_lan_run_params(in).fd);
        const LanCapture cap = run(in);
        ASSERT_EQ(cap.countA(), 772u);
        ASSERT_EQ(cap.countB(), 772u);
        EXPECT_EQ(cap.pretrigger, 0);
        expect_counting(cap);
        EXPECT_EQ(cap.a[0], 0);
        EXPECT_EQ(cap.b[0] & 7, 4);
    }
}

TEST_F(LanEndToEnd, SixteenChannelsAndMaskOnBusB) {
    // The first sample holds B 3 and A 0. That is count 0x0300, where the high byte first matches
    // the mask 3.
    LanRunInputs in = inputs({29, BusBMode::Analyser, false, true, true});
    in.mask_trigger = true;
    in.mask_text = "00000011";
    count_samples(build_lan_run_params(in).fd);
    const LanCapture cap = run(in);
    ASSERT_EQ(cap.countA(), 772u);
    expect_counting(cap);
    EXPECT_EQ(cap.b[0], 3);
    EXPECT_EQ(cap.a[0], 0);
}

TEST_F(LanEndToEnd, PassImpulsesDelayTheTrigger) {
    // Without passing, the first 0x10 after the start triggers; passing 3
    // rising edges of A.7 (one every 256 samples) first moves the trigger
    // on by whole counter turns.
    LanRunInputs in = inputs({31, BusBMode::Analyser, false, true});
    in.mask_trigger = true;
    in.mask_text = mask_text(0x10);
    count_samples(build_lan_run_params(in).fd);
    const LanCapture plain = run(in);
    ASSERT_EQ(plain.a.at(0), 0x10);
    // plain.b[0] is the high byte of the count at the first 0x10, which serves as the reference
    // for the run that passes impulses.
    const unsigned first = plain.b[0];

    in = inputs({31, BusBMode::Analyser, false, true, false, true, 3});
    in.mask_trigger = true;
    in.mask_text = mask_text(0x10);
    // Channel 7 is A.7, which rises once per 256 samples, as the low byte reaches 0x80.
    in.pass_channel = 7;
    in.pass_rising = true;
    count_samples(build_lan_run_params(in).fd);
    const LanCapture passed = run(in);
    ASSERT_EQ(passed.a.at(0), 0x10);
    expect_counting(passed);
    // Three passed rises must move the trigger on by exactly three high-byte steps.
    EXPECT_EQ(passed.b[0], first + 3);
}

// The option follows the device's bus_a_reversed setting. With the two matched, mask 0x31 must
// land at the pretrigger, index 31, and the counting must stay intact.
TEST_F(LanEndToEnd, BusAInverseFollowsTheDevice) {
    for (const bool newer : {true, false}) {
        SCOPED_TRACE(newer ? "newer device" : "older device");
        LanOptions opt;
        opt.bus_a_inverse = newer;
        LanRunInputs in = inputs({31, BusBMode::Off, false, true}, opt);
        in.mask_trigger = true;
        in.mask_text = mask_text(0x31);
        in.edge_channel = 0;
        count_samples(build_lan_run_params(in).fd, newer);
        LanCapture cap = run(in);
        expect_counting(cap);
        EXPECT_EQ(cap.a.at(31), 0x31);
        // Edge on A.1: the channel bit follows the option too.
        in.mask_trigger = false;
        in.edge_channel = 1;
        count_samples(build_lan_run_params(in).fd, newer);
        cap = run(in);
        expect_counting(cap);
        // A.0 and A.1 are the count's two lowest bits. At a rising edge of A.1 they read binary
        // 10, so the trigger sample's low bits are 2.
        EXPECT_EQ(cap.a.at(31) & 3, 2);
    }
    // The option off on a newer device: bus A arrives bit-reversed.
    LanOptions opt;
    opt.bus_a_inverse = false;
    const LanRunInputs in = inputs({31, BusBMode::Off, false, false}, opt);
    count_samples(build_lan_run_params(in).fd, true);
    const LanCapture cap = run(in);
    ASSERT_EQ(cap.countA(), 1544u);
    // Here the raw bytes do not count up, but their bit reversals do. The expression equals
    // reverse_bits(1) exactly when the reversed values differ by 1; for example, raw 0x80 then
    // 0x40 reverse to 1 and 2.
    EXPECT_EQ(reverse_bits(static_cast<uint8_t>(reverse_bits(cap.a[1]) - reverse_bits(cap.a[0]))),
              reverse_bits(1));
}

// Indexes 10, 20 and 23 must resolve to streamed readings. The depth index fixes the exact count
// through lan_depth, and the expected pretrigger comes from the resolved reading.
TEST_F(LanEndToEnd, StreamedCaptures) {
    struct Case {
        int index;
        int depth_index;
        bool trigger, mask, rising;
        uint8_t value;
        int edge;
    };
    const Case cases[] = {
        {20, 0, false, false, false, 0, 0},
        {20, 0, true, true, false, 0xC3, 0},
        {10, 2, true, false, true, 0, 5},
        {23, 1, true, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        LanOptions opt;
        opt.mem_size_index = c.depth_index;
        LanRunInputs in = inputs({c.index, BusBMode::Off, false, c.trigger}, opt);
        ASSERT_TRUE(in.reading.streamed);
        in.mask_trigger = c.mask;
        in.mask_text = mask_text(c.value);
        in.edge_channel = c.edge;
        in.edge_rising = c.rising;
        count_samples(build_lan_run_params(in).fd);
        const LanCapture cap = run(in);
        ASSERT_EQ(cap.countA(), lan_depth(c.depth_index));
        expect_counting(cap);
        if (!c.trigger) {
            EXPECT_EQ(cap.pretrigger, 0);
            continue;
        }
        const std::size_t p = static_cast<std::size_t>(in.reading.pretrigger);
        EXPECT_EQ(cap.pretrigger, in.reading.pretrigger);
        if (c.mask) {
            EXPECT_EQ(cap.a[p], c.value);
        } else {
            // The channel bit must hold its new level at the pretrigger sample and its old level
            // one sample earlier.
            EXPECT_EQ((cap.a[p] >> c.edge) & 1, c.rising ? 1 : 0);
            EXPECT_EQ((cap.a[p - 1] >> c.edge) & 1, c.rising ? 0 : 1);
        }
    }
}

TEST_F(LanEndToEnd, GeneratorLoopbackByteForByte) {
    // With loopback the generator's outputs feed the inputs. The capture must therefore equal the
    // uploaded rows byte for byte, starting at sample 0.
    sim::Bench::instance().setDigital(serial_, {{"loopback", true}});
    GeneratorTable table;
    for (int i = 0; i < kGeneratorRows; ++i)
        table.set_row(i, static_cast<uint8_t>((i * 37) ^ (i >> 3)));
    // An empty string from upload_generator means success. Any other text shows up in the
    // assertion's output.
    ASSERT_EQ(upload_generator(session_.link(), generator_upload(table)), "");
    const LanRunInputs in = inputs({25, BusBMode::Generator, false, true});
    const LanCapture cap = run(in);
    ASSERT_EQ(cap.countA(), 1544u);
    EXPECT_EQ(cap.pretrigger, 0);
    EXPECT_TRUE(std::equal(cap.a.begin(), cap.a.end(), table.data().begin()));
    release_generator_outputs(session_.link());

    // A cyclic range of 2000 rows plays 1024.
    uint16_t length = 0;
    // Rows 300..2299 make 2000 rows. The index word is 1024, so the capture repeats rows
    // 300..1323, and any row at or past kGeneratorRows is expected to read 0.
    ASSERT_EQ(upload_generator(session_.link(),
                               generator_upload_range(table, row_range(300, 2299), &length)),
              "");
    LanRunInputs cyc = inputs({25, BusBMode::Generator, false, false});
    cyc.cyclic = cyc.cyclic_sized = true;
    cyc.selected_rows = 2000;
    EXPECT_EQ(build_lan_run_params(cyc).index_word, 1024);
    const LanCapture loop = run(cyc);
    ASSERT_EQ(loop.countA(), 1544u);
    for (std::size_t i = 0; i < loop.a.size(); ++i) {
        const int row = 300 + static_cast<int>(i % 1024);
        const uint8_t want = row < kGeneratorRows ? table.row(row) : 0;
        if (loop.a[i] != want) {
            ADD_FAILURE() << "sample " << i;
            break;
        }
    }
}

TEST_F(LanEndToEnd, CancelledBufferedCaptureEndsWithoutData) {
    // A trigger that never comes: the read repeats until the user stops.
    sim::Bench::instance().setDigital(serial_, json::object());
    LanRunInputs in = inputs({31, BusBMode::Off, false, true});
    in.mask_trigger = true;
    in.mask_text = "11111111";
    const LanRunParams p = build_lan_run_params(in);
    LanAcquisitionState st;
    st.begin(p, in.reading, in.options, false, 0);
    int polls = 0;
    LanBufferJob(session_.link(), st).execute([&] { return ++polls > 2; });
    EXPECT_FALSE(st.data_ready);
    // device_stop comes before the next run. That run, with mask 1, must put 0x01 at index 31, its
    // pretrigger.
    session_.device_stop();
    // The instrument answers the next run normally.
    count_samples(p.fd);
    in.mask_text = "00000001";
    EXPECT_EQ(run(in).a.at(31), 1);
}

}  // namespace
}  // namespace bench::logic

namespace bench::logic {
namespace {

// A deep streamed capture with a trigger: every sample arrives, in order,
// with the trigger sample at the pretrigger position. The virtual
// instrument makes about 4 M samples a second, so the test takes 16 M
// (depth index 12); SCOPE_LAN_DEPTH_INDEX=16 runs the largest depth, 256 M
// samples, by hand.
TEST_F(LanEndToEnd, StreamedCaptureAtLargeDepth) {
    // The environment variable chooses the depth index, with 12 as the default. atoi turns a
    // non-numeric value into 0.
    const char* env = std::getenv("SCOPE_LAN_DEPTH_INDEX");
    LanOptions opt;
    opt.mem_size_index = env ? std::atoi(env) : 12;
    opt.pre_trg_pipe_pr = 1;
    opt.block_reading = false;
    LanRunInputs in = inputs({23, BusBMode::Off, false, true}, opt);
    ASSERT_TRUE(in.reading.streamed);
    in.mask_trigger = true;
    in.mask_text = mask_text(0x42);
    count_samples(build_lan_run_params(in).fd);
    const auto t0 = std::chrono::steady_clock::now();
    // The time limit is 600 seconds instead of 60 because of the depth. The elapsed time is
    // printed for runs made by hand.
    const LanCapture cap = run(in, nullptr, 600);
    std::printf("depth %zu in %.1f s\n", cap.countA(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Every sample must arrive, so the count must equal lan_depth of the chosen index exactly.
    ASSERT_EQ(cap.countA(), lan_depth(opt.mem_size_index));
    expect_counting(cap);
    EXPECT_EQ(cap.a[static_cast<std::size_t>(cap.pretrigger)], 0x42);
}

}  // namespace
}  // namespace bench::logic
