/*
 * Computes statistics for each bit of an 8-bit logic bus (bit k of every sample is channel k) and
 * turns them into label texts. lan_bus_stat makes one pass over the samples, counting edges and
 * measuring the gap between consecutive edges of each channel in samples. At the end it converts
 * these gaps to microseconds using the sample period td, given in seconds. lan_stat_text picks ms
 * or µs for the widths and Hz or kHz for the frequency, and formats every number with
 * lan_number_text.
 */
#include "benchscope/logic/lan_stat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench::logic {

std::array<ChannelStat, 8> lan_bus_stat(std::span<const uint8_t> bus, double td) {
    std::array<ChannelStat, 8> out{};
    // kNone marks a minimum that was never set; the final pass reports it as 0.
    constexpr double kNone = 1'000'000;
    struct Acc {
        double pmin = kNone, pmax = 0, psum = 0, qmin = kNone, qmax = 0, qsum = 0;
        // A channel has no previous edge until its first one, so the stretch before that edge is
        // never measured, because its start is unknown.
        long long last_edge = -1;
    };
    std::array<Acc, 8> acc{};
    // One pass over the samples; only samples that differ from the one
    // before touch the channels.
    for (std::size_t i = 1; i < bus.size(); ++i) {
        // XOR sets the bits of the channels that changed. For example, 0x05 followed by 0x04 gives
        // 0x01: channel 0 has a falling edge.
        const unsigned changed = static_cast<unsigned>(bus[i] ^ bus[i - 1]);
        if (changed == 0) continue;
        for (int k = 0; k < 8; ++k) {
            if (!((changed >> k) & 1)) continue;
            ChannelStat& s = out[static_cast<std::size_t>(k)];
            Acc& a = acc[static_cast<std::size_t>(k)];
            const bool now = (bus[i] >> k) & 1;
            if (now)
                ++s.rising;
            else
                ++s.falling;
            if (a.last_edge >= 0) {
                // The width is the number of samples since this channel's previous edge. A rising
                // edge at 10 followed by a falling edge at 25 records a 15-sample pulse; a falling
                // edge ends a low level and gives a pause instead.
                const double width = static_cast<double>(static_cast<long long>(i) - a.last_edge);
                if (!now) {  // a high level ended: a pulse
                    a.pmin = std::min(a.pmin, width);
                    a.pmax = std::max(a.pmax, width);
                    a.psum += width;
                    ++s.pulses;
                } else {
                    a.qmin = std::min(a.qmin, width);
                    a.qmax = std::max(a.qmax, width);
                    a.qsum += width;
                    ++s.pauses;
                }
            }
            a.last_edge = static_cast<long long>(i);
        }
    }
    // Samples become microseconds here: with td = 1e-6 (1 MHz), a 15-sample pulse is reported as
    // 15 µs.
    const double us = td * 1e6;
    for (int k = 0; k < 8; ++k) {
        ChannelStat& s = out[static_cast<std::size_t>(k)];
        const Acc& a = acc[static_cast<std::size_t>(k)];
        s.pulse_min = (a.pmin == kNone ? 0 : a.pmin) * us;
        s.pulse_max = a.pmax * us;
        s.pulse_mean = s.pulses ? a.psum / s.pulses * us : 0;
        s.pause_min = (a.qmin == kNone ? 0 : a.qmin) * us;
        s.pause_max = a.qmax * us;
        s.pause_mean = s.pauses ? a.qsum / s.pauses * us : 0;
        // Mean pulse plus mean pause is one period in µs, and 1000 / period gives kHz. A mean
        // pulse of 3 µs and a mean pause of 2 µs give 200 kHz. Without both pulses and pauses the
        // frequency stays 0.
        if (s.pulses > 0 && s.pauses > 0 && s.pulse_mean + s.pause_mean > 0)
            s.freq_khz = 1000.0 / (s.pulse_mean + s.pause_mean);
    }
    return out;
}

std::string lan_number_text(double v) {
    char buf[48];
    // Examples: 1234.4 gives "1234", 150.26 gives "150.3", 56.789 gives "56.79". Exactly 1000
    // still uses one decimal. The width of 5 pads short values with leading spaces.
    const char* fmt = v > 1000 ? "%5.0f" : v > 100 ? "%5.1f" : "%5.2f";
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

ChannelStatText lan_stat_text(const ChannelStat& s) {
    ChannelStatText t;
    t.rising = std::to_string(s.rising);
    t.falling = std::to_string(s.falling);
    const auto width = [](double v, bool ms) {
        return ms ? lan_number_text(v / 1000) + " мс" : lan_number_text(v) + " мкс";
    };
    // One unit is chosen per group from its mean, so the min, max and mean of a group share it. A
    // mean pulse of 2500 µs shows as " 2.50 мс".
    const bool pulse_ms = s.pulse_mean > 2000, pause_ms = s.pause_mean > 2000;
    t.pulse_min = width(s.pulse_min, pulse_ms);
    t.pulse_max = width(s.pulse_max, pulse_ms);
    t.pulse_mean = width(s.pulse_mean, pulse_ms);
    t.pause_min = width(s.pause_min, pause_ms);
    t.pause_max = width(s.pause_max, pause_ms);
    t.pause_mean = width(s.pause_mean, pause_ms);
    // Below 0.9 kHz the value is shown in Hz: 0.5 kHz gives "500.0 Гц", and an unknown (0)
    // frequency gives " 0.00 Гц".
    t.freq = s.freq_khz < 0.9 ? lan_number_text(s.freq_khz * 1000) + " Гц"
                              : lan_number_text(s.freq_khz) + " кГц";
    return t;
}

}  // namespace bench::logic
