/*
 * This file holds the logic-analyser reading threads and the requests around them. begin() copies
 * a run's parameters into the LanAcquisitionState shared with the worker and clears the previous
 * results. LanBufferJob or LanStreamJob then fills receive_area or stream_buffer and sets
 * data_ready only when the whole read succeeded. take_capture, called after that, hands the filled
 * data to assemble_buffered or assemble_streamed. upload_generator and release_generator_outputs
 * talk to the instrument on the same link.
 */
#include "benchscope/logic/lan_jobs.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "benchscope/instrument/requests.h"

namespace bench::logic {

namespace ins = bench::instrument;

std::string lan_stream_error_text(LanStreamError e) {
    switch (e) {
        case LanStreamError::None:
            return {};
        case LanStreamError::Read:
            return "Ошибка чтения данных из устройства";
        case LanStreamError::Memory:
            return "Не хватает памяти. Не возможно зарезервировать память для заданной глубины "
                   "буфера.";
        case LanStreamError::RingMemory:
            return "Не хватает памяти для переупаковки буфера пре триггера.";
    }
    // A value outside the enumeration gives an empty text, like None.
    return {};
}

uint32_t lan_stream_read_timeout_ms(double fd) {
    if (!(fd > 0)) fd = 1;
    // The timeout is ten times 512 sample periods plus 300 ms. At 1 MHz that is round(5.12) + 300
    // = 305 ms; at 1 kHz it is 5120 + 300 = 5420 ms. Non-positive or NaN rates count as 1 Hz, and
    // the result is capped at 600000 ms.
    const double ms = std::round(1000.0 / fd * 10.0 * 512.0) + 300.0;
    return static_cast<uint32_t>(std::min(ms, 600000.0));
}

void LanAcquisitionState::begin(const LanRunParams& p, const LanReading& reading,
                                const LanOptions& opt, bool generator, uint64_t now_ticks) {
    // Every result field a worker sets is reset, so a run that ends early shows nothing from the
    // previous run. The receive area itself is left as it is.
    data_ready = false;
    acq_start_ticks = now_ticks;
    params = p;
    streamed = reading.streamed;
    depth = reading.buffer_size;
    block_reading = opt.block_reading;
    assembly = {};
    assembly.code = p.block[0];
    assembly.sixteen = (p.block[1] & lanp::kModeSixteen) != 0;
    // Trigger and pass are never assembled while bus B drives the generator.
    assembly.trigger = reading.controls.trigger_on && !generator;
    assembly.pass_active = lan_pass_active(reading) && !generator;
    assembly.generator = generator;
    assembly.pretrigger = reading.pretrigger;
    assembly.bus_a_inverse = opt.bus_a_inverse;
    assembly.td = p.td;
    stream_buffer = {};
    received = 0;
    ring_last = 0;
    triggered = false;
    stream_error = LanStreamError::None;
}

LanCapture LanAcquisitionState::take_capture() {
    if (streamed) {
        // A copy is changed, so the state's own assembly keeps the trigger flag that begin() set.
        LanAssembly a = assembly;
        // Without a trigger event nothing lies before the trigger.
        if (!triggered) a.trigger = false;
        // The streamed buffer is moved out, so the state no longer holds it after this call.
        return assemble_streamed(a, std::move(stream_buffer), received, ring_last);
    }
    return assemble_buffered(assembly, receive_area);
}

void send_lan_start(ins::InstrumentLink& link, const LanRunParams& p) {
    const auto h = ins::CommandHeader::make(ins::request::kStartLogic, p.clock_word, p.index_word);
    // The run's block bytes are the payload; the clock and index words ride in the header.
    link.send_command(h, p.block.data(), static_cast<uint16_t>(p.block.size()));
}

std::string upload_generator(ins::InstrumentLink& link, const std::vector<GeneratorWrite>& writes) {
    for (const GeneratorWrite& w : writes) {
        const auto h = ins::CommandHeader::make(ins::request::kWriteMemory, w.bank, w.offset);
        const int sent =
            link.send_command(h, w.bytes.data(), static_cast<uint16_t>(w.bytes.size()));
        // Every write is acknowledged; an acknowledgement left unread would
        // be taken for the first sample of the capture that follows.
        uint8_t ack = 0;
        // The reply is read and the pause is taken before either count is checked. The first
        // failing write ends the upload with the error text, and later writes are not sent.
        const int got = link.read_reply(&ack, 1);
        link.pause_ms(ins::kWriteMemoryPauseMs);
        if (sent != static_cast<int>(w.bytes.size()) || got != 1)
            return "Не удалось записать данные генератора в устройство.";
    }
    return {};
}

void release_generator_outputs(ins::InstrumentLink& link) {
    link.send_command(ins::CommandHeader::make(ins::request::kReleaseGenerator), nullptr, 0);
}

namespace {

// One whole block into the receive area, or nothing.
bool read_block(ins::InstrumentLink& link, uint8_t* to, std::size_t size, uint32_t timeout) {
    // The `true` argument and the pipe are passed as the link expects. A short transfer counts as
    // failure, so the caller never sees a partial block.
    const ins::PipeResult r =
        link.pipe_read(ins::kDataPipe, true, timeout, nullptr, to, static_cast<uint32_t>(size));
    return r.ok() && r.transferred == size;
}

}  // namespace

void LanBufferJob::execute(const StopCheck& terminated) {
    st_.data_ready = false;
    send_lan_start(link_, st_.params);
    link_.pause_ms(kLanStartToReadPauseMs);
    uint8_t* area = st_.receive_area.data();
    // For codes up to 2 (block[0], set in begin) the capture is one fast block at the start of the
    // area.
    if (st_.assembly.code <= 2) {
        for (;;) {
            // Each try waits at most 500 ms, and the loop repeats until a block arrives. With an
            // empty StopCheck only a successful read ends it.
            if (read_block(link_, area, lanp::kFastBlock, kLanBufferReadTimeoutMs)) {
                st_.data_ready = true;
                return;
            }
            if (terminated && terminated()) return;
        }
    }
    for (;;) {
        // The first block lands 512 bytes in. The numbered blocks below go to offsets 1024, 1536
        // and 0, so together they set the area's layout.
        if (read_block(link_, area + 512, lanp::kFirstBlock, kLanBufferReadTimeoutMs)) break;
        if (terminated && terminated()) return;
    }
    struct Block {
        uint16_t number;
        std::size_t size, keep, at;
    };
    // Each block is requested by number on the command pipe and read from the data pipe. Only
    // `keep` bytes of block 2 are copied into the area.
    const Block blocks[] = {{1, lanp::kFirstBlock, lanp::kFirstBlock, 1024},
                            {2, lanp::kBlock2Size, lanp::kBlock2Kept, 1536},
                            {3, lanp::kFinalBlock, lanp::kFinalBlock, 0}};
    std::vector<uint8_t> tmp(lanp::kFirstBlock);
    for (const Block& b : blocks) {
        const auto h = ins::CommandHeader::make(ins::request::kReadBlock, b.number, 0);
        const ins::PipeResult w =
            link_.pipe_read(ins::kCommandPipe, false, kLanBufferReadTimeoutMs, &h, nullptr, 0);
        // Any failed request or read returns with data_ready false, so no capture is taken.
        if (!w.ok()) return;
        if (!read_block(link_, tmp.data(), b.size, kLanBufferReadTimeoutMs)) return;
        std::copy_n(tmp.begin(), b.keep, area + b.at);
    }
    st_.data_ready = true;
}

void LanStreamJob::execute(const StopCheck& terminated) {
    st_.stream_error = LanStreamError::None;
    st_.data_ready = false;
    st_.received = 0;
    st_.triggered = false;
    try {
        // The depth comes from begin(). An allocation failure leaves no buffer and reports Memory.
        st_.stream_buffer.assign(static_cast<std::size_t>(st_.depth), 0);
    } catch (const std::bad_alloc&) {
        st_.stream_buffer = {};
        st_.stream_error = LanStreamError::Memory;
        return;
    }
    const auto& blk = st_.params.block;
    const std::size_t depth = st_.stream_buffer.size();
    // The host's pretrigger ring holds the pretrigger samples, clamped to the depth. It exists
    // only when the trigger is assembled, so without a trigger the capture is linear from the
    // first sample.
    const std::size_t ring =
        st_.assembly.trigger
            ? std::min<std::size_t>(static_cast<std::size_t>(std::max(0, st_.assembly.pretrigger)),
                                    depth)
            : 0;
    // The mask test compares (d & care) with value; otherwise the edge test watches the bits of
    // edge_bit for a rising or falling change.
    const bool mask = (blk[2] & lanp::kTrigMask) != 0;
    const bool rising = (blk[2] & lanp::kTrigRising) != 0;
    const uint8_t value = blk[5], care = blk[6], edge_bit = blk[5];

    // The pause comes before the start request; the timeout is derived from the run's rate.
    link_.pause_ms(kLanStreamStartPauseMs);
    const uint32_t timeout = lan_stream_read_timeout_ms(st_.params.fd);
    send_lan_start(link_, st_.params);

    uint8_t* buf = st_.stream_buffer.data();
    std::size_t pos = 0;       // linear write position (after the ring once fired)
    std::size_t ring_pos = 0;  // next ring slot
    bool ring_full = false;
    // Without a ring, samples go straight into the linear area from position 0.
    bool fired = ring == 0;
    uint8_t prev = 0;
    // Block reading takes one stream block per read; otherwise eight are read at once.
    const uint32_t chunk_size = st_.block_reading ? lanp::kStreamBlock : 8 * lanp::kStreamBlock;
    std::vector<uint8_t> chunk(chunk_size);
    bool ok = true;
    // The loop ends when ring plus linear part fill the depth, on a stop request, or on a read
    // error.
    while (pos < depth) {
        if (terminated && terminated()) {
            ok = false;
            break;
        }
        const ins::PipeResult r =
            link_.pipe_read(ins::kDataPipe, true, timeout, nullptr, chunk.data(), chunk_size);
        // A read of zero bytes counts as an error too, and the buffer is freed, so take_capture
        // must not be used after a failure.
        if (!r.ok() || r.transferred == 0) {
            st_.stream_error = LanStreamError::Read;
            st_.stream_buffer = {};
            ok = false;
            break;
        }
        const std::size_t n = std::min<std::size_t>(r.transferred, chunk_size);
        std::size_t i = 0;
        if (!fired) {
            for (; i < n; ++i) {
                const uint8_t d = chunk[i];
                // The trigger is tested only once the ring is full, so the pretrigger part is
                // always complete. With a pretrigger of 1000, the first 1000 samples only fill the
                // ring.
                if (ring_full) {
                    const bool hit = mask     ? (d & care) == value
                                     : rising ? !(prev & edge_bit) && (d & edge_bit)
                                              : (prev & edge_bit) && !(d & edge_bit);
                    if (hit) {
                        // The triggering sample is the first after the ring.
                        fired = true;
                        st_.triggered = true;
                        // ring_last is the slot of the newest pretrigger sample, the one before
                        // ring_pos. With ring=4: ring_pos 1 gives slot 0, and ring_pos 0 gives
                        // slot 3. Linear data then starts right after the ring area.
                        st_.ring_last = (ring_pos + ring - 1) % ring;
                        pos = ring;
                        break;
                    }
                }
                // Before the trigger, each sample overwrites the oldest ring slot, and prev tracks
                // it for the edge test.
                buf[ring_pos] = d;
                prev = d;
                if (++ring_pos == ring) {
                    ring_pos = 0;
                    ring_full = true;
                }
            }
        }
        // After firing inside a chunk, the rest of that chunk, starting with the triggering sample
        // at i, is copied linearly, limited to what the depth still allows.
        if (fired && i < n) {
            const std::size_t take = std::min(n - i, depth - pos);
            std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(i), take, buf + pos);
            pos += take;
        }
    }
    // The device is stopped on every way out of the loop, including stop requests and read errors.
    link_.device_stop();
    if (!ok) return;
    // received counts the ring plus the linear samples, that is, the filled part of the buffer.
    st_.received = pos;
    st_.data_ready = true;
}

}  // namespace bench::logic
