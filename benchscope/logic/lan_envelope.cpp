/*
 * Each per-256-sample block of a bus is summarised by the OR and the AND of its bytes. levels()
 * then combines whole blocks from that summary and reads single bytes only at the unaligned ends.
 * lan_trace_envelope uses levels() once per pixel column, so the cost follows the column count
 * rather than the sample count. When the samples are no more than the columns, it walks every
 * sample instead.
 */
#include "benchscope/logic/lan_envelope.h"

#include <algorithm>

namespace bench::logic {

LanLevelSummary::LanLevelSummary(std::span<const uint8_t> bus) {
    // Only whole blocks are summarised; a trailing part shorter than kBlock has no entry, so
    // levels() reads those bytes one by one.
    const std::size_t blocks = bus.size() / kBlock;
    or_.resize(blocks);
    and_.resize(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint8_t* p = bus.data() + b * kBlock;
        // Eight bytes at a time: OR and AND work per byte lane.
        uint64_t o = 0, a = ~uint64_t{0};
        for (std::size_t i = 0; i < kBlock; i += 8) {
            uint64_t w;
            // The copy avoids an unaligned 64-bit load; since only OR and AND follow, each byte
            // keeps its own lane whatever the byte order.
            std::copy_n(p + i, 8, reinterpret_cast<uint8_t*>(&w));
            o |= w;
            a &= w;
        }
        uint8_t ob = 0, ab = 0xFF;
        // Folding the eight lanes into one byte: lanes 0x01 and 0x80 give OR 0x81 and AND 0x00.
        for (int k = 0; k < 8; ++k) {
            ob = static_cast<uint8_t>(ob | (o >> (8 * k)));
            ab = static_cast<uint8_t>(ab & (a >> (8 * k)));
        }
        or_[b] = ob;
        and_[b] = ab;
    }
}

void LanLevelSummary::levels(std::span<const uint8_t> bus, std::size_t first, std::size_t last,
                             uint8_t& any_high, uint8_t& all_high) const {
    uint8_t o = 0, a = 0xFF;
    last = std::min(last, bus.size());
    std::size_t i = first;
    while (i < last) {
        const std::size_t b = i / kBlock;
        // A block comes from the summary only when i is block-aligned and the whole block lies
        // before last. For first=100, last=1000 this reads bytes 100..255, blocks 1 and 2, then
        // bytes 768..999. A default-built summary has no blocks, so every byte is read.
        if (i % kBlock == 0 && i + kBlock <= last && b < or_.size()) {
            o |= or_[b];
            a &= and_[b];
            i += kBlock;
        } else {
            o |= bus[i];
            a &= bus[i];
            ++i;
        }
    }
    // An empty range leaves any_high 0 and all_high 0xFF.
    any_high = o;
    all_high = a;
}

void lan_trace_envelope(std::span<const uint8_t> bus, const LanLevelSummary& summary, int bit,
                        std::size_t first, std::size_t last, int columns, double baseline,
                        double height, LanEnvelope& out) {
    out.x.clear();
    out.y.clear();
    last = std::min(last, bus.size());
    if (first >= last || columns <= 0) return;
    const uint8_t m = static_cast<uint8_t>(1u << (bit & 7));
    const double lo = baseline, hi = baseline + height;
    const std::size_t n = last - first;
    // Few samples: exact steps, with two points at the same x per level change, so the line rises
    // or falls vertically.
    if (n <= static_cast<std::size_t>(columns)) {
        bool prev = bus[first] & m;
        out.x.push_back(static_cast<double>(first));
        out.y.push_back(prev ? hi : lo);
        for (std::size_t i = first + 1; i < last; ++i) {
            const bool now = bus[i] & m;
            if (now != prev) {
                out.x.push_back(static_cast<double>(i));
                out.y.push_back(prev ? hi : lo);
                out.x.push_back(static_cast<double>(i));
                out.y.push_back(now ? hi : lo);
                prev = now;
            }
        }
        // The closing point at the last sample carries the final level to the trace's end.
        out.x.push_back(static_cast<double>(last - 1));
        out.y.push_back(prev ? hi : lo);
        return;
    }
    out.x.reserve(2 * static_cast<std::size_t>(columns));
    out.y.reserve(2 * static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        // Column boundaries split n samples evenly: n=1000 in 300 columns gives columns [0,3),
        // [3,6), [6,10) and so on.
        const std::size_t a =
            first + n * static_cast<std::size_t>(c) / static_cast<std::size_t>(columns);
        const std::size_t b =
            first + n * static_cast<std::size_t>(c + 1) / static_cast<std::size_t>(columns);
        if (a >= b) continue;
        uint8_t any = 0, all = 0;
        summary.levels(bus, a, b, any, all);
        // A column holding both levels yields a low and a high point at the same x, drawn as a
        // vertical stroke. A constant column yields one point.
        const bool has_high = any & m, has_low = !(all & m);
        const double x = static_cast<double>(a);
        if (has_low) {
            out.x.push_back(x);
            out.y.push_back(lo);
        }
        if (has_high) {
            out.x.push_back(x);
            out.y.push_back(hi);
        }
    }
}

}  // namespace bench::logic
