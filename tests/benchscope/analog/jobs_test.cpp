/*
 * Checks the analog acquisition jobs against a fake link that records each send, pipe read and
 * stop as an event and answers pipe reads from a queue. Each test first calls prepare_acquisition
 * with a command built by the fixture, which fills the shared acquisition state, then queues
 * answers and runs a buffer or stream job with a stop predicate. In these tests an answer carrying
 * 0x0D and no bytes counts as a failed read. The expectations read the state the job left and the
 * order and arguments of the recorded events.
 */
#include <gtest/gtest.h>

#include <memory>

#include "benchscope/analog/acquisition_jobs.h"
#include "benchscope/analog/stream_assembler.h"
#include "benchscope/instrument/sample_codec.h"
#include "tests/benchscope/analog/frame_encoder.h"
#include "tests/benchscope/instrument/fake_link.h"

namespace bench::analog {
namespace {

namespace ins = bench::instrument;
using bench::testing::FakeLink;
using bench::testing::LinkEvent;

class Jobs : public ::testing::Test {
protected:
    // State shared by prepare_acquisition and the jobs, made fresh for each test.
    std::unique_ptr<AnalogAcquisitionState> st = std::make_unique<AnalogAcquisitionState>();
    FakeLink link;

    // Channel A only, 1 ms per division, capacity 2048 in stream mode and 2764 in buffer mode,
    // built with the older calibration layout's tables.
    ins::AcquisitionCommand command(bool stream) {
        ins::OscSettings s;
        s.a.on = true;
        s.stream = stream;
        s.capacity = stream ? 2048 : 2764;
        s.time_per_div = 1e-3;
        return ins::osc_build_command(s,
                                      ins::reference_tables(ins::CalibrationLayout::Older, false));
    }
};

TEST_F(Jobs, BufferJobRetriesUntilAWholeFrameArrives) {
    prepare_acquisition(link, *st, command(false), 0);
    st->data_ready = true;  // left over from the previous frame
    link.pipe_answers.push_back({0x0D, {}});
    link.pipe_answers.push_back({0, std::vector<uint8_t>(3000, 1)});  // short: not a frame
    link.pipe_answers.push_back({0, std::vector<uint8_t>(3460, 7)});
    int polls = 0;
    // The predicate would stop the job after 100 polls, far more than the three reads it needs.
    OscBufferJob(link, *st).execute([&] { return ++polls > 100; });
    EXPECT_TRUE(st->data_ready);
    // Byte 3459 is the last of a 3460-byte frame and holds 7, so the third answer is the one kept.
    EXPECT_EQ(st->receive_area[3459], 7);

    ASSERT_GE(link.events.size(), 5u);
    EXPECT_EQ(link.events[0].kind, LinkEvent::Send);
    EXPECT_EQ(link.events[0].header, st->command.header);
    EXPECT_EQ(link.events[0].payload,
              std::vector<uint8_t>(st->command.payload.begin(), st->command.payload.end()));
    EXPECT_EQ(link.events[1].value, 20u);
    EXPECT_EQ(link.count(LinkEvent::Pipe), 3);
    // Frame reads use pipe 0x83 with a value of 100 and ask for a whole 3460-byte frame.
    EXPECT_EQ(link.events[2].pipe, 0x83u);
    EXPECT_EQ(link.events[2].value, 100u);
    EXPECT_EQ(link.events[2].size, 3460u);
    // A buffer run ends without a stop.
    EXPECT_EQ(link.count(LinkEvent::Stop), 0);
}

TEST_F(Jobs, BufferJobGivesUpOnlyWhenStopped) {
    prepare_acquisition(link, *st, command(false), 0);
    int polls = 0;
    // With nothing queued each read fails; the predicate first returns true on its fourth call,
    // after four reads.
    OscBufferJob(link, *st).execute([&] { return ++polls >= 4; });
    EXPECT_FALSE(st->data_ready);
    EXPECT_EQ(link.count(LinkEvent::Pipe), 4);
}

TEST_F(Jobs, StreamJobReadsUntilTheFrameIsFullThenStops) {
    const ins::AcquisitionCommand cmd = command(true);
    prepare_acquisition(link, *st, cmd, 0);
    link.events.clear();  // the stop that follows the initial buffer mode
    // 2100 codes, more than the 2048 a frame holds; each code is its index mod 1024.
    std::vector<uint16_t> codes(2100, 0);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(i % 1024);
    const auto bytes = testing::pack_groups(codes);
    // Queued as 512-byte answers, the last one shorter; 2048 codes fill 2560 bytes, five full
    // answers.
    for (std::size_t at = 0; at < bytes.size(); at += 512)
        link.pipe_answers.push_back(
            {0, std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(at + 512, bytes.size())))});
    // The predicate never fires, so only a full frame or a failed read ends the job.
    OscStreamJob(link, *st, false).execute([] { return false; });

    EXPECT_TRUE(st->data_ready);
    EXPECT_EQ(st->count_a, 2048);
    EXPECT_EQ(st->count_b, 0);
    EXPECT_EQ(link.events.front().kind, LinkEvent::Send);
    EXPECT_EQ(link.events.back().kind, LinkEvent::Stop);
    EXPECT_EQ(link.count(LinkEvent::Stop), 1);
    // Each stream read uses the timeout derived from the command's td, and size 512.
    const uint32_t timeout = stream_read_timeout_ms(cmd.td, false);
    for (const LinkEvent& e : link.events)
        if (e.kind == LinkEvent::Pipe) {
            EXPECT_EQ(e.value, timeout);
            EXPECT_EQ(e.size, 512u);
        }
    // Sample 1000 held code 1000, converted with A's offset and scale from the command.
    EXPECT_DOUBLE_EQ(st->samples_a[1000], ins::code_to_volts(1000, cmd.offset_a, cmd.scale_a));
}

TEST_F(Jobs, StreamJobEndsOnAReadErrorWithoutData) {
    prepare_acquisition(link, *st, command(true), 0);
    link.events.clear();
    link.pipe_answers.push_back({0, std::vector<uint8_t>(512, 0)});
    // One good chunk and then a failed read: the job stops the instrument once and marks nothing
    // ready.
    link.pipe_answers.push_back({0x0D, {}});
    OscStreamJob(link, *st, false).execute([] { return false; });
    EXPECT_FALSE(st->data_ready);
    EXPECT_EQ(link.count(LinkEvent::Pipe), 2);
    EXPECT_EQ(link.count(LinkEvent::Stop), 1);
}

TEST_F(Jobs, AStreamAfterABufferRunStopsTheInstrumentFirst) {
    // A fresh state counts as having last run in buffer mode.
    EXPECT_TRUE(st->last_was_buffer);
    // Switching to stream sends one stop and keeps the given ticks as the start.
    prepare_acquisition(link, *st, command(true), 5);
    EXPECT_EQ(link.count(LinkEvent::Stop), 1);
    EXPECT_FALSE(st->last_was_buffer);
    EXPECT_EQ(st->acq_start_ticks, 5u);
    // Stream after stream, and buffer after stream, send no further stop.
    prepare_acquisition(link, *st, command(true), 6);
    EXPECT_EQ(link.count(LinkEvent::Stop), 1);
    prepare_acquisition(link, *st, command(false), 7);
    EXPECT_EQ(link.count(LinkEvent::Stop), 1);
    EXPECT_TRUE(st->last_was_buffer);
    // A buffer command sets capacity 2764, averaging 1 and channel A on, matching what the fixture
    // built.
    EXPECT_EQ(st->capacity, 2764);
    EXPECT_EQ(st->avg_factor, 1);
    EXPECT_TRUE(st->channel_a_on);
}

}  // namespace
}  // namespace bench::analog
