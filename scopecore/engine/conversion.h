// A channel's range (maxGain, the full-scale voltage) becomes the converter's
// gain code and the conversion factors of its samples,
//   volts = offset - code * scale * 64   (code on the 10-bit scale),
// taken from the calibration block when its values are plausible.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace scopecore::engine {

// Volts per division of the orvx2 ranges, index 0..10.
inline constexpr std::array<double, 11> kRangeTable = {0.01, 0.02, 0.05, 0.1,  0.2, 0.5,
                                                       1.0,  2.0,  5.0,  10.0, 20.0};
// Gain codes by range index.
inline constexpr std::array<uint8_t, 11> kGainCodesA = {1, 3, 2, 0, 11, 10, 8, 7, 6, 4, 12};
inline constexpr std::array<uint8_t, 11> kGainCodesB = {8, 4, 12, 0, 6, 14, 2, 5, 13, 1, 3};

// Nominal transfer of the older boards: ranges above 2 V and up to 2 V.
inline constexpr double kHighRangeOffset = 22.8748891964313;
inline constexpr double kHighRangeScale = 0.00071381527528063;
inline constexpr double kLowRangeOffset = 2.5062196601162;
inline constexpr double kLowRangeScale = 7.46321147175893e-5;
// Above this full scale an older board uses its high-range input.
inline constexpr double kLowRangeLimit = 2.0;

// A calibration value counts only while it lies this close to the nominal.
inline constexpr double kCalibrationTolerance = 0.2;

struct ChannelFactors {
    double offset = kHighRangeOffset;
    double scale = kHighRangeScale;
    // orvx2 gain code of the selected range (the default range of 20 V).
    uint8_t gainCode = 0;
};

// Devices whose normalised family code is "orvx2" (orv25 included) have
// eleven ranges and gain codes; the others have two inputs per channel.
bool IsOrvx2Family(const std::string& normalizedFamily);

// The range index whose span (10 x table[i-1], 10 x table[i]] holds
// maxGain (above 200 V: the last one); -1 for no positive number.
int RangeIndex(double maxGain);

// Nominal factors of an orvx2 range.
double NominalOffset(int range);
double NominalScale(int range);

// Reads double `slot` of a calibration block (little-endian); NaN outside.
double CalibrationDouble(std::span<const uint8_t> block, int slot);

// Whether `value` is a number within the tolerance of `nominal`.
bool IsPlausibleCalibration(double value, double nominal);

// The factors of `channel` (0 = A, 1 = B) for `maxGain` from `block` (the
// 512-byte calibration block). Answers whether the gain code changed, which
// the engine turns into its settings-changed flag. An empty block changes
// nothing.
bool UpdateOrvx2Factors(int channel, double maxGain, std::span<const uint8_t> block,
                        ChannelFactors& factors);
// Older boards: the pair of the input that maxGain selects. A calibration
// value that is not plausible gives way to the input's nominal value.
void UpdateOtherFamilyFactors(int channel, double maxGain, std::span<const uint8_t> block,
                              ChannelFactors& factors);

}  // namespace scopecore::engine
