/*
 * Copies a freshly built command into the shared analog state and sets the half-period lag of
 * channel B when both channels alternate in one frame. prepare_acquisition is the step before a
 * worker starts: it compares the previous run's mode with the new one, stops the instrument if
 * needed, and records the new mode.
 */
#include "benchscope/analog/acquisition_state.h"

namespace bench::analog {

AnalogAcquisitionState::AnalogAcquisitionState()
    : samples_a(kMaxChannelSamples, 0.0), samples_b(kMaxChannelSamples, 0.0) {}

void AnalogAcquisitionState::begin(const instrument::AcquisitionCommand& cmd, uint64_t now_ticks) {
    command = cmd;
    acq_start_ticks = now_ticks;
    capacity = cmd.capacity;
    pretrigger = cmd.pretrigger;
    avg_factor = cmd.avg_factor;
    offset_a = cmd.offset_a;
    scale_a = cmd.scale_a;
    offset_b = cmd.offset_b;
    scale_b = cmd.scale_b;
    channel_a_on = cmd.channel_a_on;
    channel_b_on = cmd.channel_b_on;
    // Both shifts are reset; the decoder sets them again through set_channel_order once it knows
    // the channel order.
    time_shift_a = time_shift_b = 0;
}

void set_channel_order(AnalogAcquisitionState& state, bool both_on, bool b_first) {
    state.time_shift_a = 0;
    // With both channels on and B first in the frame, B's sample was taken half a period before
    // the index it sits at, so its shift is -0.5.
    state.time_shift_b = both_on ? (b_first ? -0.5 : 0.5) : 0.0;
}

void prepare_acquisition(instrument::InstrumentLink& link, AnalogAcquisitionState& state,
                         const instrument::AcquisitionCommand& cmd, uint64_t now_ticks) {
    // Tested before the new mode is stored below: it compares the previous run's mode with this
    // command's.
    if (needs_stop_before_start(state.last_was_buffer, cmd.stream)) link.device_stop();
    state.begin(cmd, now_ticks);
    state.last_was_buffer = !cmd.stream;
}

}  // namespace bench::analog
