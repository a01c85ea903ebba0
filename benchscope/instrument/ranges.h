// Gain ranges and the instrument's 24 MHz rate quantisation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace bench::instrument {

inline constexpr int kRangeCount = 11;
// Devices other than orvx2 stop at this range (2 V per division).
inline constexpr int kOlderTopRange = 7;

// How many gain-knob positions a page enables (-1: all): an older device
// stops at 2 V per division; an orvx2, and no instrument at all (a file may
// hold any range), use every position. Both analog pages follow this.
inline constexpr int enabled_gain_positions(bool device_open, bool is_orvx2) {
    return device_open && !is_orvx2 ? kOlderTopRange + 1 : -1;
}

// Volts per division of ranges 0..10.
inline constexpr std::array<double, kRangeCount> kVoltsPerDiv = {0.01, 0.02, 0.05, 0.1,  0.2, 0.5,
                                                                 1.0,  2.0,  5.0,  10.0, 20.0};

// Range byte codes of orvx2 devices (payload byte 8).
inline constexpr std::array<uint8_t, kRangeCount> kOrvx2CodeA = {1, 3, 2, 0, 11, 10,
                                                                 8, 7, 6, 4, 12};
inline constexpr std::array<uint8_t, kRangeCount> kOrvx2CodeB = {8, 4, 12, 0, 6, 14,
                                                                 2, 5, 13, 1, 3};

// Sample-slot gain codes: the high ranges always use these, the low ranges
// use 8 (A) and 9 (B), swapped on the older analog board ("old").
inline constexpr uint8_t kHighCodeA = 11;
inline constexpr uint8_t kHighCodeB = 10;
struct LowRangeCodes {
    uint8_t a;
    uint8_t b;
};
constexpr LowRangeCodes low_range_codes(bool old_board) {
    return old_board ? LowRangeCodes{9, 8} : LowRangeCodes{8, 9};
}

inline constexpr double kClockHz = 24'000'000.0;

// The rate the instrument really runs at when asked for `rate` Hz: it divides
// its 24 MHz clock by an integer. Non-positive or non-finite rates give 0.
double quantise_rate(double rate);

// The range whose ten divisions hold `u` volts: the i in 1..10 with
// step[i]*10 >= u > step[i-1]*10, or 0 for u equal to step[0]*10. Empty when
// u lies outside 0.1..200 V (the caller keeps its previous range then).
std::optional<int> range_for_span(double u);

}  // namespace bench::instrument
