// The capture record and the assembly of the instrument's bytes into it:
// the buffered read-out of every rate code with its pretrigger rings, the
// 16-channel interleave, the streamed buffer with its ring, and the bus A
// bit order of newer instruments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bench::logic {

using TDataBus = std::vector<uint8_t>;

// LanCapture: sample j of either bus lies at (j - pretrigger) * td.
struct LanCapture {
    TDataBus a;
    TDataBus b;  // empty when bus B was not captured
    int pretrigger = 0;
    double td = 0;
    bool streamed = false;
    std::size_t countA() const { return a.size(); }
    std::size_t countB() const { return b.size(); }
    bool empty() const { return a.empty() && b.empty(); }
};

// What the assembly needs to know about the run that produced the bytes.
struct LanAssembly {
    int code = 5;
    bool sixteen = false;
    bool trigger = false;
    bool pass_active = false;
    bool generator = false;
    int pretrigger = 0;  // byte 7 of the parameter block
    bool bus_a_inverse = true;
    double td = 0;
};

// The receive area of the buffered reading thread: the final 137-byte block
// at 0, the 1408 bytes of the first three reads at 512 (rate codes 0..2:
// the one 128-byte block at 0). Returns an empty capture when the area is
// too short to hold them.
LanCapture assemble_buffered(const LanAssembly& run, std::span<const uint8_t> area);

// The streamed reading thread's buffer: `received` samples; with a
// pretrigger P > 0 the first P are a ring whose newest sample sits at
// `ring_last`. The buffer is moved in; the ring is put in time order.
LanCapture assemble_streamed(const LanAssembly& run, TDataBus buffer, std::size_t received,
                             std::size_t ring_last);

}  // namespace bench::logic
