// The bodies of the logic analyser's two reading threads, on the
// acquisition base the analog modes use: buffered read-out of the
// instrument's memory, and the streamed capture with the host's own
// pretrigger ring and trigger test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "benchscope/analog/acquisition_state.h"
#include "benchscope/instrument/device_link.h"
#include "benchscope/logic/generator_table.h"
#include "benchscope/logic/lan_capture.h"
#include "benchscope/logic/lan_params.h"

namespace bench::logic {

// Outcome of a streamed capture.
enum class LanStreamError { None = 0, Read = 1, Memory = 2, RingMemory = 3 };
// The warning for a failed streamed capture; empty for None.
std::string lan_stream_error_text(LanStreamError e);

// Time-outs and pauses of the reading threads (ms).
inline constexpr uint32_t kLanStartToReadPauseMs = 20;
inline constexpr uint32_t kLanBufferReadTimeoutMs = 500;
inline constexpr uint32_t kLanStreamStartPauseMs = 100;
// round(1000 / Fd * 10 * 512) + 300
uint32_t lan_stream_read_timeout_ms(double fd);

struct LanAcquisitionState : analog::AcquisitionStateBase {
    LanRunParams params;
    LanAssembly assembly;
    bool streamed = false;
    uint64_t depth = 0;
    bool block_reading = true;

    // Streamed results.
    TDataBus stream_buffer;
    std::size_t received = 0;
    std::size_t ring_last = 0;
    bool triggered = false;
    LanStreamError stream_error = LanStreamError::None;

    // Takes the run just built.
    void begin(const LanRunParams& p, const LanReading& reading, const LanOptions& opt,
               bool generator, uint64_t now_ticks);
    // The capture the ended worker left (call only when data_ready).
    LanCapture take_capture();
};

class LanBufferJob final : public analog::AcquisitionJob {
public:
    LanBufferJob(instrument::InstrumentLink& link, LanAcquisitionState& state)
        : link_(link), st_(state) {}
    void execute(const StopCheck& terminated) override;

private:
    instrument::InstrumentLink& link_;
    LanAcquisitionState& st_;
};

class LanStreamJob final : public analog::AcquisitionJob {
public:
    LanStreamJob(instrument::InstrumentLink& link, LanAcquisitionState& state)
        : link_(link), st_(state) {}
    void execute(const StopCheck& terminated) override;

private:
    instrument::InstrumentLink& link_;
    LanAcquisitionState& st_;
};

// Sends the request 7 of the state's run.
void send_lan_start(instrument::InstrumentLink& link, const LanRunParams& p);

// Writes the generator memory (request 8 per write, each acknowledged by
// one byte and followed by the instrument's pause). Returns an error text,
// empty on success.
std::string upload_generator(instrument::InstrumentLink& link,
                             const std::vector<GeneratorWrite>& writes);
// Request 9: the generator outputs are released.
void release_generator_outputs(instrument::InstrumentLink& link);

}  // namespace bench::logic
