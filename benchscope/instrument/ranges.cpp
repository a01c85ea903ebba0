/*
 * Quantises a requested rate onto the instrument's integer divider of the 24 MHz clock and finds
 * the gain range whose ten divisions hold a given span.
 */
#include "benchscope/instrument/ranges.h"

#include <cmath>

namespace bench::instrument {

double quantise_rate(double rate) {
    if (!std::isfinite(rate) || rate <= 0) return 0.0;
    // Example: 7 MHz gives 24/7 ≈ 3.43, rounded to divider 3, so the instrument runs at 8 MHz.
    double divider = std::round(kClockHz / rate);
    // Above the clock itself the divider cannot go below one.
    if (divider < 1) divider = 1;
    return kClockHz / divider;
}

std::optional<int> range_for_span(double u) {
    if (!std::isfinite(u)) return std::nullopt;
    if (u == kVoltsPerDiv[0] * 10) return 0;
    for (int i = 1; i < kRangeCount; ++i) {
        // Example: u = 3 V matches i = 5, since 5 >= 3 > 2.
        if (kVoltsPerDiv[i] * 10 >= u && u > kVoltsPerDiv[i - 1] * 10) return i;
    }
    return std::nullopt;
}

}  // namespace bench::instrument
