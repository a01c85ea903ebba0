// The statistics window's figures: per channel of a bus the edge counts,
// pulse (high) and pause (low) widths and the mean frequency, and their
// display texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace bench::logic {

struct ChannelStat {
    int rising = 0;
    int falling = 0;
    // Microseconds; 0 when there is none.
    double pulse_min = 0, pulse_max = 0, pulse_mean = 0;
    double pause_min = 0, pause_max = 0, pause_mean = 0;
    double freq_khz = 0;  // 0 when unknown
    int pulses = 0, pauses = 0;
};

std::array<ChannelStat, 8> lan_bus_stat(std::span<const uint8_t> bus, double td);

// The label texts of print_lan_stat_bus for one channel.
struct ChannelStatText {
    std::string rising, falling, pulse_min, pulse_max, pulse_mean, pause_min, pause_max, pause_mean,
        freq;
};
ChannelStatText lan_stat_text(const ChannelStat& s);
// "%5.0f" above 1000, "%5.1f" above 100, else "%5.2f".
std::string lan_number_text(double v);

}  // namespace bench::logic
