/*
 * Turns a run's raw bytes into a LanCapture. assemble_buffered picks a layout by rate code, and
 * assemble_streamed trims the streamed buffer. Both put any pretrigger ring into time order. The
 * bus A bit reversal under run.bus_a_inverse is applied last, so the rotations work on the samples
 * as received.
 */
#include "benchscope/logic/lan_capture.h"

#include <algorithm>
#include <array>

#include "benchscope/logic/lan_params.h"

namespace bench::logic {

namespace {

constexpr std::size_t kArea1 = 128;  // data area 1 of the final block
constexpr std::size_t kArea1Size = 8;
constexpr std::size_t kFinalData = 136;  // both data areas
constexpr std::size_t kMoreAt = 512;     // the first three reads
constexpr std::size_t kMoreSize = 1408;

void reverse_bus(TDataBus& bus) {
    // Builds the 256-entry reversal table once, on first use; each sample is then one lookup.
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int v = 0; v < 256; ++v)
            t[static_cast<std::size_t>(v)] = reverse_bits(static_cast<uint8_t>(v));
        return t;
    }();
    for (auto& v : bus) v = table[v];
}

}  // namespace

LanCapture assemble_buffered(const LanAssembly& run, std::span<const uint8_t> area) {
    LanCapture c;
    c.td = run.td;
    // Codes 0..2 take the first kFastBlock bytes unchanged. Every other code needs kMoreAt +
    // kMoreSize = 1920 bytes, or the empty capture is returned.
    if (run.code <= 2) {
        if (area.size() < lanp::kFastBlock) return c;
        c.a.assign(area.begin(), area.begin() + lanp::kFastBlock);
    } else {
        if (area.size() < kMoreAt + kMoreSize) return c;
        const auto fin = area.first(lanp::kFinalBlock);
        const auto more = area.subspan(kMoreAt, kMoreSize);
        const int w = fin[lanp::kFinalWriteIndexByte];
        // Codes 3 and 4: data area 1 (8 bytes) first, then the 128 bytes before it, then the 1408
        // further bytes, cut to 1160 samples.
        if (run.code <= 4) {
            c.a.reserve(1160);
            c.a.assign(fin.begin() + kArea1, fin.begin() + kArea1 + kArea1Size);
            c.a.insert(c.a.end(), fin.begin(), fin.begin() + kArea1);
            c.a.insert(c.a.end(), more.begin(), more.end());
            c.a.resize(1160);
            if (run.trigger && !run.pass_active) {
                int slot = w;
                // For code 4 the slot is one below w's low three bits, wrapping 0 to 7. w = 3
                // gives slot 2, and the rotation then moves samples 3..7 ahead of 0..2. Slot 7 is
                // already in order.
                if (run.code == 4) slot = (w & 7) == 0 ? 7 : (w & 7) - 1;
                // slot is the newest pretrigger sample; the one after it is
                // the oldest. A slot beyond the ring is a bad reply: the
                // samples stay as they came.
                if (slot >= 0 && slot < 7)
                    std::rotate(c.a.begin(), c.a.begin() + slot + 1, c.a.begin() + 8);
                c.pretrigger = 8;
            }
        } else {
            // Higher codes join both data areas with the further bytes: 136 + 1408 = 1544 samples.
            TDataBus seq;
            seq.reserve(kFinalData + kMoreSize);
            seq.assign(fin.begin(), fin.begin() + kFinalData);
            seq.insert(seq.end(), more.begin(), more.end());
            // The bytes alternate between buses, even offsets to a and odd to b, giving 772
            // samples each.
            if (run.sixteen) {
                c.a.reserve(seq.size() / 2);
                c.b.reserve(seq.size() / 2);
                for (std::size_t i = 0; i + 1 < seq.size(); i += 2) {
                    c.a.push_back(seq[i]);
                    c.b.push_back(seq[i + 1]);
                }
            } else {
                c.a = std::move(seq);
                if (run.trigger && !run.pass_active && !run.generator && run.pretrigger > 0) {
                    const int p = std::min<int>(run.pretrigger, static_cast<int>(c.a.size()));
                    // p = 10 and w = 4 give shift 7, so the ring reads samples 7..9 and then 0..6.
                    // The ring is only rotated for w > 1.
                    const int shift = p - w + 1;
                    if (w > 1 && shift >= 0 && shift <= p)
                        std::rotate(c.a.begin(), c.a.begin() + shift, c.a.begin() + p);
                    c.pretrigger = p - 1;
                }
            }
        }
    }
    if (run.bus_a_inverse) reverse_bus(c.a);
    return c;
}

LanCapture assemble_streamed(const LanAssembly& run, TDataBus buffer, std::size_t received,
                             std::size_t ring_last) {
    LanCapture c;
    c.td = run.td;
    c.streamed = true;
    // received is capped at the buffer's size, and the buffer is then cut to it.
    received = std::min(received, buffer.size());
    buffer.resize(received);
    c.a = std::move(buffer);
    if (run.trigger && run.pretrigger > 0) {
        const std::size_t p = static_cast<std::size_t>(run.pretrigger);
        if (p <= c.a.size()) {
            // ring_last = 2 and P = 5 put samples 3 and 4 before 0, 1 and 2. When ring_last + 1 >=
            // P the ring stays as it is, and a P above the sample count leaves pretrigger 0.
            if (ring_last + 1 < p)
                std::rotate(c.a.begin(), c.a.begin() + static_cast<std::ptrdiff_t>(ring_last + 1),
                            c.a.begin() + static_cast<std::ptrdiff_t>(p));
            c.pretrigger = run.pretrigger;
        }
    }
    if (run.bus_a_inverse) reverse_bus(c.a);
    return c;
}

}  // namespace bench::logic
