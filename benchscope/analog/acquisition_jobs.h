// The bodies of the two analog acquisition workers. Each sends the command
// prepared in the state, reads the instrument's bytes and ends; the program's
// thread classes run them and hand the state to the page when they end.
#pragma once

#include "benchscope/analog/acquisition_state.h"
#include "benchscope/instrument/device_link.h"

namespace bench::analog {

// Pause between the start command and the first read.
inline constexpr uint32_t kStartToReadPauseMs = 20;
// Time-out of each buffer-frame read; the read is retried until a frame
// arrives or the user stops the run.
inline constexpr uint32_t kBufferReadTimeoutMs = 100;

// Buffer mode: one 3460-byte frame into state.receive_area.
class OscBufferJob final : public AcquisitionJob {
public:
    OscBufferJob(instrument::InstrumentLink& link, AnalogAcquisitionState& state)
        : link_(link), st_(state) {}
    void execute(const StopCheck& terminated) override;

private:
    instrument::InstrumentLink& link_;
    AnalogAcquisitionState& st_;
};

// Stream mode: 512-byte reads through a StreamAssembler until the frame is
// complete, a read fails or the user stops; then the instrument is stopped.
class OscStreamJob final : public AcquisitionJob {
public:
    OscStreamJob(instrument::InstrumentLink& link, AnalogAcquisitionState& state, bool eight_bit)
        : link_(link), st_(state), eight_bit_(eight_bit) {}
    void execute(const StopCheck& terminated) override;

private:
    instrument::InstrumentLink& link_;
    AnalogAcquisitionState& st_;
    bool eight_bit_;
};

}  // namespace bench::analog
