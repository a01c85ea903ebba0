// The state an acquisition shares with the page that started it. One worker
// fills it and the page reads it in the worker's end handler, after the
// worker has finished, so the arrays need no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "benchscope/instrument/acquisition_command.h"
#include "benchscope/instrument/device_link.h"

namespace bench::analog {

// The largest stream frame, per channel.
inline constexpr std::size_t kMaxChannelSamples = 263168;
// One buffer-mode frame, and the receive area the logic-analyser blocks use.
inline constexpr std::size_t kBufferFrameBytes = ::instrument::protocol::kFrameBytes;

// What every acquisition kind (analog and logic analyser) shares.
struct AcquisitionStateBase {
    // Set by the worker when its frame is complete and usable; the page may
    // also set it to let a buffer-mode run move on to the next frame.
    std::atomic<bool> data_ready{false};
    uint64_t acq_start_ticks = 0;  // when the command was built (ms)
    std::array<uint8_t, kBufferFrameBytes> receive_area{};
};

struct AnalogAcquisitionState : AcquisitionStateBase {
    AnalogAcquisitionState();

    // The command in flight, with the values it was built from.
    instrument::AcquisitionCommand command;

    uint16_t avg_factor = 1;
    bool last_was_buffer = true;
    int capacity = 0;
    int pretrigger = 0;
    int count_a = 0;
    int count_b = 0;
    int trigger_a = 0;
    int trigger_b = 0;
    // When each channel's samples were taken, in sample periods after the
    // instant their index stands for: with both channels on the second
    // channel of each pair lags the first by half a period. Channel A is the
    // reference, so only B's is ever non-zero (+0.5 when A comes first in
    // the frame, -0.5 when B does).
    double time_shift_a = 0;
    double time_shift_b = 0;
    std::vector<double> samples_a;  // volts, kMaxChannelSamples entries
    std::vector<double> samples_b;

    double offset_a = 0;
    double scale_a = 0;
    double offset_b = 0;
    double scale_b = 0;
    bool channel_a_on = false;
    bool channel_b_on = false;

    // Takes a freshly built command: copies its capacity, pre-trigger,
    // averaging factor, conversion factors and channel flags.
    void begin(const instrument::AcquisitionCommand& cmd, uint64_t now_ticks);
};

// A stream acquisition that follows a buffer-mode one must stop the
// instrument first.
inline bool needs_stop_before_start(bool last_was_buffer, bool next_streams) {
    return last_was_buffer && next_streams;
}

// The time shifts of a frame whose samples alternate between the channels
// (both on), starting with B when `b_first`; one channel alone has none.
void set_channel_order(AnalogAcquisitionState& state, bool both_on, bool b_first);

// Before a worker starts: stops the instrument when a stream follows a
// buffer-mode acquisition, takes the command into the state and remembers
// its mode for the next start.
void prepare_acquisition(instrument::InstrumentLink& link, AnalogAcquisitionState& state,
                         const instrument::AcquisitionCommand& cmd, uint64_t now_ticks);

// The body of an acquisition worker. The program's thread classes call
// execute() on their own thread; `terminated` tells when the user stopped.
class AcquisitionJob {
public:
    using StopCheck = std::function<bool()>;
    virtual ~AcquisitionJob() = default;
    virtual void execute(const StopCheck& terminated) = 0;
};

}  // namespace bench::analog
