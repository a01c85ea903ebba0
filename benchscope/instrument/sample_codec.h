// Analog samples on the wire: 10-bit codes packed four to a 5-byte group.
// Bytes 0..3 hold the high 8 bits of samples 1..4, byte 4 their low 2 bits
// (bits 0-1 sample 1, 2-3 sample 2, 4-5 sample 3, 6-7 sample 4).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench::instrument {

inline constexpr std::size_t kGroupBytes = 5;
inline constexpr std::size_t kGroupSamples = 4;

inline uint16_t group_code(const uint8_t* group, std::size_t offset) {
    return static_cast<uint16_t>(group[offset] * 4 + ((group[4] >> (2 * offset)) & 3));
}

inline void unpack_group(const uint8_t* group, uint16_t codes[4]) {
    for (std::size_t i = 0; i < kGroupSamples; ++i) codes[i] = group_code(group, i);
}

// "8bit": only the high eight bits of each sample are trusted.
inline uint16_t eight_bit_code(uint16_t code) {
    return static_cast<uint16_t>(code & ~3u);
}

inline double code_to_volts(double code, double offset, double scale) {
    return offset - code * scale * 64;
}

}  // namespace bench::instrument
