/*
 * Runs the two analog acquisition modes on a worker thread, writing into the shared state. Each
 * job sends the start command already prepared in the state, then reads the instrument's data
 * pipe. The buffer job repeats whole-frame reads into receive_area and raises data_ready only when
 * one arrives. The stream job passes each chunk to a StreamAssembler until the assembler reports
 * done, then stops the instrument and lets the assembler finish.
 */
#include "benchscope/analog/acquisition_jobs.h"

#include <algorithm>
#include <array>

#include "benchscope/analog/stream_assembler.h"
#include "benchscope/instrument/requests.h"

namespace bench::analog {

namespace ins = bench::instrument;

namespace {
void send_start(ins::InstrumentLink& link, const ins::AcquisitionCommand& cmd) {
    // The payload length is narrowed to 16 bits for the link's send call.
    link.send_command(cmd.header, cmd.payload.data(), static_cast<uint16_t>(cmd.payload.size()));
}
}  // namespace

void OscBufferJob::execute(const StopCheck& terminated) {
    // Cleared first, so a run that ends without a whole frame leaves nothing marked ready for the
    // page to decode.
    st_.data_ready = false;
    send_start(link_, st_.command);
    link_.pause_ms(kStartToReadPauseMs);
    bool got = false;
    for (;;) {
        const ins::PipeResult r =
            link_.pipe_read(ins::kDataPipe, true, kBufferReadTimeoutMs, nullptr,
                            st_.receive_area.data(), static_cast<uint32_t>(kBufferFrameBytes));
        // Only a whole frame is a frame: a short read would mix in the bytes
        // of the previous one.
        if (r.ok() && r.transferred == kBufferFrameBytes) {
            got = true;
            break;
        }
        // The stop check runs only after a failed or short read, so a stop takes effect within
        // about one read time-out.
        if (terminated && terminated()) break;
    }
    if (got) st_.data_ready = true;
}

void OscStreamJob::execute(const StopCheck& terminated) {
    StreamAssembler assembler(st_, eight_bit_);
    const uint32_t timeout = assembler.read_timeout_ms();
    send_start(link_, st_.command);
    std::array<uint8_t, kStreamReadBytes> chunk{};
    // A null StopCheck means the loop ends only on done() or a failed read.
    while (!assembler.done() && !(terminated && terminated())) {
        const ins::PipeResult r =
            link_.pipe_read(ins::kDataPipe, true, timeout, nullptr, chunk.data(), kStreamReadBytes);
        if (!r.ok()) break;
        // At most the chunk's size is fed, even if the link reports more bytes transferred.
        assembler.feed(chunk.data(), std::min<std::size_t>(r.transferred, chunk.size()));
    }
    // Reached on every way out of the loop (done, failed read or user stop), so the instrument is
    // always stopped before the assembler finishes.
    link_.device_stop();
    assembler.finish();
}

}  // namespace bench::analog
