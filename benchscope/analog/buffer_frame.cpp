/*
 * Turns one buffer-mode frame into volts per channel. Without trigger, every group from byte 0 is
 * decoded in order. With trigger, the circular pre-trigger area is first unrolled from its write
 * position into time order, and the post-trigger groups follow it. The codes are then split
 * between the channels (alternating pairs when both are on) and converted with each channel's
 * offset and scale. When asked, the counts are finally cut to the sizes the filters need.
 */
#include "benchscope/analog/buffer_frame.h"

#include <array>
#include <cmath>
#include <vector>

#include "benchscope/instrument/ranges.h"
#include "benchscope/instrument/sample_codec.h"

namespace bench::analog {

namespace ins = bench::instrument;

namespace {

// Codes of one frame in time order. A frame never holds more than 691 groups.
using CodeList = std::vector<uint16_t>;

// Appends every group whose first byte lies between from and last_start inclusive, with each
// group's samples in order.
void decode_groups(const uint8_t* data, std::size_t from, std::size_t last_start, CodeList& out) {
    for (std::size_t g = from; g <= last_start; g += ins::kGroupBytes) {
        for (std::size_t i = 0; i < ins::kGroupSamples; ++i)
            out.push_back(ins::group_code(data + g, i));
    }
}

// The pre-trigger area in time order; see the header for its layout.
void decode_pretrigger(const uint8_t* frame, std::size_t n, std::size_t w, CodeList& out) {
    // Unrolls the ring so that seq[0] is the oldest byte, the one at write position w. For
    // example, with n = 10 and w = 7, seq holds bytes 7, 8, 9, 0, 1 … 6.
    std::vector<uint8_t> seq(n);
    for (std::size_t j = 0; j < n; ++j) seq[j] = frame[(w + j) % n];
    // r is how far into its group the write position fell. The group that starts r bytes before w
    // is torn: its first r samples were overwritten by the newest data.
    const std::size_t r = w % ins::kGroupBytes;

    // The torn group's old part: high bytes of offsets r..3, then its low-bit byte.
    const uint8_t old_low = seq[4 - r];
    // For r = 2: seq[0] and seq[1] are the high bytes of offsets 2 and 3, and seq[2] holds their
    // low bits. A sample's code is its high byte times 4 plus its 2-bit low part.
    for (std::size_t j = 0; j < 4 - r; ++j) {
        const std::size_t offset = r + j;
        out.push_back(static_cast<uint16_t>(seq[j] * 4 + ((old_low >> (2 * offset)) & 3)));
    }

    // Complete groups; the oldest one's low-bit byte is no longer valid.
    const std::size_t first = 5 - r;
    // Ending r bytes short leaves the last r bytes of seq for the torn group's new part below.
    const std::size_t end = n - r;  // one past the last byte of the complete groups
    for (std::size_t g = first; g + ins::kGroupBytes <= end; g += ins::kGroupBytes) {
        // The oldest complete group's samples get zero low bits, so their codes are their high
        // bytes times 4.
        const uint8_t low = (g == first) ? 0 : seq[g + 4];
        for (std::size_t i = 0; i < ins::kGroupSamples; ++i)
            out.push_back(static_cast<uint16_t>(seq[g + i] * 4 + ((low >> (2 * i)) & 3)));
    }

    // The torn group's new part: the r newest samples. Their low bits wait in
    // byte 3456, newest in bits 4-5, then 2-3, then 0-1; a fourth has none.
    const uint8_t newest_low = frame[kFrameTornLowBitsByte];
    for (std::size_t j = 0; j < r; ++j) {
        const std::size_t age = r - 1 - j;  // 0 = newest
        // For r = 2: j = 0 has age 1 and takes bits 2-3, and j = 1 is the newest and takes bits
        // 4-5.
        const unsigned low = age < 3 ? (newest_low >> (4 - 2 * age)) & 3 : 0;
        out.push_back(static_cast<uint16_t>(seq[n - r + j] * 4 + low));
    }
}

}  // namespace

// 3000 and 2048 give 2048, 1500 gives 1024, and any count up to 1023, including zero or negative,
// passes unchanged.
int filter_sized_count(int count) {
    if (count > 2047) return 2048;
    if (count > 1023) return 1024;
    return count;
}

DecodeStatus decode_buffer_frame(AnalogAcquisitionState& st, const DecodeOptions& opt) {
    const uint8_t* frame = st.receive_area.data();
    const auto& payload = st.command.payload;
    // Trigger and external-trigger flags come from payload byte 0 of the command that produced the
    // frame.
    const bool trigger_on = (payload[0] & ins::osc_flag::kTriggerOn) != 0;
    const bool external = (payload[0] & ins::osc_flag::kExternal) != 0;

    CodeList codes;
    codes.reserve(kBufferFrameTotalSamples);
    std::size_t w = 0;
    if (trigger_on) {
        const std::size_t p = payload[2];
        // n is the pre-trigger area's length in bytes. For example, P = 100 gives n = 125.
        // std::lround rounds halves away from zero, so P = 2 gives 3.
        const auto n = static_cast<std::size_t>(std::lround(1.25 * static_cast<double>(p)));
        // The write position is stored little-endian in two bytes.
        w = static_cast<std::size_t>(frame[kFrameWritePositionByte] |
                                     (frame[kFrameWritePositionByte + 1] << 8));
        if (n > 0) {
            // Returns before any count or sample is touched, so the state keeps the previous
            // frame's decoded values.
            if (w >= n) return DecodeStatus::BadWritePosition;
            // An area shorter than one group is not decoded, but the post-trigger groups still
            // start after it.
            if (n >= ins::kGroupBytes) decode_pretrigger(frame, n, w, codes);
        }
        // The post-trigger groups begin right after the pre-trigger area, at byte n.
        decode_groups(frame, n, kFrameLastGroupStart, codes);
    } else {
        decode_groups(frame, 0, kFrameLastGroupStart, codes);
    }

    // The 8-bit conversion is applied to every code before the channels are split.
    if (opt.eight_bit)
        for (uint16_t& c : codes) c = ins::eight_bit_code(c);

    const int total = static_cast<int>(codes.size());
    st.count_a = st.count_b = 0;
    st.trigger_a = st.trigger_b = 0;
    // Reset to no shift; the shift is set again only when both channels are on.
    set_channel_order(st, false, false);
    if (st.channel_a_on && st.channel_b_on) {
        bool b_first = false;
        if (trigger_on) {
            if (external) {
                // With an external trigger, the parity of the write position's offset inside its
                // group gives the order: an odd offset means B comes first.
                b_first = (w % ins::kGroupBytes) % 2 == 1;
            } else {
                // With an internal trigger, B comes first when payload byte 3 is channel B's
                // high-range code or its low-range code. Which low-range code belongs to B depends
                // on the board option.
                const uint8_t byte3 = payload[3];
                b_first =
                    byte3 == ins::kHighCodeB || byte3 == ins::low_range_codes(opt.old_board).b;
            }
        }
        set_channel_order(st, true, b_first);
        // Codes are taken in pairs, so an odd total drops the last code: 7 codes give 3 samples
        // per channel.
        const int half = total / 2;
        for (int i = 0; i < half; ++i) {
            const uint16_t first = codes[static_cast<std::size_t>(2 * i)];
            const uint16_t second = codes[static_cast<std::size_t>(2 * i + 1)];
            const uint16_t a = b_first ? second : first;
            const uint16_t b = b_first ? first : second;
            st.samples_a[static_cast<std::size_t>(i)] =
                ins::code_to_volts(a, st.offset_a, st.scale_a);
            st.samples_b[static_cast<std::size_t>(i)] =
                ins::code_to_volts(b, st.offset_b, st.scale_b);
        }
        st.count_a = st.count_b = half;
        // Each channel holds every other sample, so the trigger index halves: pretrigger 100 gives
        // index 49, and it never goes below 0.
        if (trigger_on) st.trigger_a = st.trigger_b = std::max(st.pretrigger / 2 - 1, 0);
    } else {
        const bool on_a = st.channel_a_on;
        std::vector<double>& out = on_a ? st.samples_a : st.samples_b;
        const double offset = on_a ? st.offset_a : st.offset_b;
        const double scale = on_a ? st.scale_a : st.scale_b;
        for (int i = 0; i < total; ++i)
            out[static_cast<std::size_t>(i)] =
                ins::code_to_volts(codes[static_cast<std::size_t>(i)], offset, scale);
        (on_a ? st.count_a : st.count_b) = total;
        // One channel keeps every sample: pretrigger 100 gives index 99, and pretrigger 0 gives 0.
        if (trigger_on) (on_a ? st.trigger_a : st.trigger_b) = std::max(st.pretrigger - 1, 0);
    }

    // force_small cuts both channels' counts even when their filters are off.
    if (opt.filter_a || opt.force_small) st.count_a = filter_sized_count(st.count_a);
    if (opt.filter_b || opt.force_small) st.count_b = filter_sized_count(st.count_b);
    return DecodeStatus::Ok;
}

}  // namespace bench::analog
