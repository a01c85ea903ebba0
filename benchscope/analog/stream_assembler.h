// Stream mode: the instrument sends 5-byte sample groups without end; this
// class turns them into one frame per channel, averaging k instrument
// samples into one stored sample and finding the trigger in software.
//
// Bytes may come in chunks of any size: a group split across two reads
// decodes as if it had arrived whole.
//
// Trigger: before it fires, the first `pretrigger` positions (plus the
// confirmation delay of the level trigger) form a ring. The trigger channel's
// samples are tested only once that ring has been filled; then
//  - differential: fires when a rising step from the previous stored sample
//    exceeds the differential level (or a falling one is below its negative);
//  - level: two counters, "after" (sample beyond the level in the edge's
//    direction) and "before" (otherwise). When "before" reaches 5 it drops to
//    1 and "after" to 0; otherwise when "after" reaches 5 the trigger fires if
//    "before" is at least 3, else both counters restart (1 and 0). So a long
//    quiet spell followed by a clean step fires five samples after the step
//    only when "before" stands at 3 or 4 at the step.
// On firing, stored samples continue after the ring; when the frame is full
// the ring is rotated into time order so the frame reads oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "benchscope/analog/acquisition_state.h"

namespace bench::analog {

// Samples the level trigger needs beyond the crossing to confirm it.
inline constexpr int kLevelConfirmationDelay = 5;
// Bytes the stream is read in.
inline constexpr uint32_t kStreamReadBytes = 512;

// Time-out of one 512-byte read: the time the instrument needs for ten
// reads' worth of stored samples, plus a margin; doubled with both channels.
uint32_t stream_read_timeout_ms(double td, bool both_channels);

class StreamAssembler {
public:
    // Starts a frame: clears data_ready, counts and positions, and adds the
    // confirmation delay to state.pretrigger. Throws std::invalid_argument
    // when the frame cannot hold the pre-trigger ring or the arrays cannot
    // hold the frame.
    StreamAssembler(AnalogAcquisitionState& state, bool eight_bit);

    // Consumes bytes until the frame is complete; returns how many were used.
    std::size_t feed(const uint8_t* data, std::size_t size);
    // The frame is complete (state.data_ready is set).
    bool done() const { return done_; }
    bool triggered() const { return fired_; }
    // Ends the frame, complete or not: counts, pre-trigger and trigger
    // indices as the page reads them. Call once, after the device is stopped.
    void finish();

    uint32_t read_timeout_ms() const;
    // Trigger counters, for diagnostics and tests.
    uint8_t before_count() const { return before_; }
    uint8_t after_count() const { return after_; }

private:
    void process_group(const uint8_t* group);
    void take_value(double volts, bool channel_b);
    void store(double a, double b);
    bool test_trigger(double x);
    void rotate_ring();

    AnalogAcquisitionState& st_;
    bool eight_bit_;
    bool use_a_;
    bool use_b_;
    bool both_;
    bool trigger_on_;
    bool trigger_b_;
    bool rising_;
    bool differential_;
    double threshold_;
    int delay_;
    int capacity_;
    int ring_len_;
    uint16_t k_;

    uint8_t pending_[5] = {};
    std::size_t pending_len_ = 0;
    bool next_is_b_ = false;
    double sum_a_ = 0;
    double sum_b_ = 0;
    uint32_t steps_ = 0;
    int pos_ = 0;
    bool ring_full_ = false;
    bool fired_ = false;
    int trigger_pos_ = 0;
    bool has_prev_ = false;
    double prev_ = 0;
    uint8_t before_ = 0;
    uint8_t after_ = 0;
    bool done_ = false;
    bool finished_ = false;
    std::vector<double> scratch_;
};

}  // namespace bench::analog
