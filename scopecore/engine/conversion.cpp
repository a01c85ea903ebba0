/*
 * Chooses a channel's range, gain code and conversion factors. Each factor is read from the
 * calibration block and replaced by the nominal value when it is missing, not finite, or 20% or
 * more from it. UpdateOrvx2Factors chains RangeIndex, the nominal functions, CalibrationDouble and
 * IsPlausibleCalibration; older boards pick one of two inputs.
 */
#include "scopecore/engine/conversion.h"

#include <bit>
#include <cmath>
#include <limits>

#include "platform/instrument/protocol.h"

namespace scopecore::engine {

namespace proto = instrument::protocol;

bool IsOrvx2Family(const std::string& normalizedFamily) {
    return normalizedFamily == "orvx2";
}

// E.g. maxGain 3.0: index 5 spans (2, 5], so 5. Exactly 0.1 gives 0, 500 gives 10; NaN fails the
// test and gives -1.
int RangeIndex(double maxGain) {
    if (!(maxGain > 0.0)) return -1;
    const int last = static_cast<int>(kRangeTable.size()) - 1;
    for (int i = 0; i <= last; ++i) {
        const double lower = i == 0 ? 0.0 : 10.0 * kRangeTable[static_cast<std::size_t>(i - 1)];
        const double upper = 10.0 * kRangeTable[static_cast<std::size_t>(i)];
        if (lower < maxGain && maxGain <= upper) return i;
    }
    return last;  // above the last range's full scale
}

// Precondition 0..10. For range 6: offset -12.2, scale -0.000372314453125.
double NominalOffset(int range) {
    return kRangeTable[static_cast<std::size_t>(range)] * -1.22 * 10.0;
}

double NominalScale(int range) {
    return kRangeTable[static_cast<std::size_t>(range)] * -0.0023828125 * 0.015625 * 10.0;
}

// Byte at+7 ends up most significant (little-endian) and the bits are read as an IEEE double;
// outside the block, NaN is returned and rejected later.
double CalibrationDouble(std::span<const uint8_t> block, int slot) {
    const std::size_t at = static_cast<std::size_t>(slot) * proto::kCalibrationSlotBytes;
    if (slot < 0 || at + 8 > block.size()) return std::numeric_limits<double>::quiet_NaN();
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | block[at + static_cast<std::size_t>(i)];
    return std::bit_cast<double>(bits);
}

bool IsPlausibleCalibration(double value, double nominal) {
    if (!std::isfinite(value) || nominal == 0.0) return false;
    // Relative deviation: a nominal of -12.2 accepts only values strictly between -14.64 and
    // -9.76.
    return std::abs(value - nominal) / std::abs(nominal) < kCalibrationTolerance;
}

bool UpdateOrvx2Factors(int channel, double maxGain, std::span<const uint8_t> block,
                        ChannelFactors& factors) {
    // An empty block or no range leaves factors as they are and reports no change; otherwise both
    // factors are always rewritten.
    if (block.empty()) return false;
    const int range = RangeIndex(maxGain);
    if (range < 0) return false;
    const double offset = NominalOffset(range);
    const double scale = NominalScale(range);
    // Eleven slots per channel, one per range, from the A base for channel 0 and the B base for
    // any other channel.
    const int offsetSlot = (channel == 0 ? proto::kOffsetASlot : proto::kOffsetBSlot) + range;
    const int scaleSlot = (channel == 0 ? proto::kScaleASlot : proto::kScaleBSlot) + range;
    const double calOffset = CalibrationDouble(block, offsetSlot);
    const double calScale = CalibrationDouble(block, scaleSlot);
    factors.offset = IsPlausibleCalibration(calOffset, offset) ? calOffset : offset;
    factors.scale = IsPlausibleCalibration(calScale, scale) ? calScale : scale;
    // E.g. range 5 on channel A gives code 10.
    const uint8_t code =
        (channel == 0 ? kGainCodesA : kGainCodesB)[static_cast<std::size_t>(range)];
    if (code == factors.gainCode) return false;
    factors.gainCode = code;
    return true;
}

void UpdateOtherFamilyFactors(int channel, double maxGain, std::span<const uint8_t> block,
                              ChannelFactors& factors) {
    if (block.empty()) return;
    const bool low = maxGain <= kLowRangeLimit;
    // Slots: A above 2 V, A up to 2 V, then the same for B; offset first.
    const int slot = channel * 4 + (low ? 2 : 0);
    const double offset = low ? kLowRangeOffset : kHighRangeOffset;
    const double scale = low ? kLowRangeScale : kHighRangeScale;
    const double calOffset = CalibrationDouble(block, slot);
    const double calScale = CalibrationDouble(block, slot + 1);
    factors.offset = IsPlausibleCalibration(calOffset, offset) ? calOffset : offset;
    factors.scale = IsPlausibleCalibration(calScale, scale) ? calScale : scale;
}

}  // namespace scopecore::engine
