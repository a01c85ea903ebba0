// Decoding of a streamed part: every byte is one 8-bit sample, the high bits
// of a 10-bit converter code, and byte k belongs to position k mod 8 of the
// channel sequence. Both engines decode through here; the Oscilloscope
// engine into doubles, OscProtocol into floats.
#pragma once

#include <cstdint>

#include "scopecore/engine/conversion.h"
#include "scopecore/engine/engine_types.h"

namespace scopecore::engine {

// Which channel the bytes of each sequence position belong to.
struct DecodeLayout {
    bool enabledA = true;
    bool enabledB = false;
    Decimation decimation = Decimation::Dec1to1;
};

// Per position h = 0..7: whether the byte belongs to channel A.
bool IsChannelASample(const DecodeLayout& layout, int h);

// The bytes of a part that are decoded: whole pairs of four-byte groups.
inline int DecodedBytes(int length) {
    return length < 8 ? 0 : length / 8 * 8;
}

// Values one part can produce per channel at most (the size of a decode
// buffer): one per byte.
inline int MaxDecodedValues(int length) {
    return length < 0 ? 0 : length;
}

struct DecodedCounts {
    int a = 0;
    int b = 0;
};

// Decodes `length` bytes of `part` into volts: A samples into outA, B samples
// into outB (each must hold MaxDecodedValues(length) values). With Dec8to1
// the A sample of position 6 is stored twice and every B sample eight times,
// so that both channels keep the time base of the sequence.
template <typename T>
DecodedCounts DecodePart(const uint8_t* part, int length, const DecodeLayout& layout,
                         const ChannelFactors& factorsA, const ChannelFactors& factorsB, T* outA,
                         T* outB) {
    DecodedCounts n;
    const int bytes = DecodedBytes(length);
    if (bytes == 0) return n;
    // Single precision, as the instrument's own host always computed it.
    const float offA = static_cast<float>(factorsA.offset);
    const float mulA = static_cast<float>(factorsA.scale * 64.0);
    const float offB = static_cast<float>(factorsB.offset);
    const float mulB = static_cast<float>(factorsB.scale * 64.0);
    bool toA[8];
    for (int h = 0; h < 8; ++h) toA[h] = IsChannelASample(layout, h);
    const bool eightToOne = layout.decimation == Decimation::Dec8to1;

    if (!layout.enabledB) {
        // The common case: every byte is an A sample.
        for (int i = 0; i < bytes; ++i) {
            const float code = static_cast<float>(part[i] * 4);
            outA[i] = static_cast<T>(offA - code * mulA);
        }
        n.a = bytes;
        return n;
    }
    if (layout.decimation == Decimation::Dec1to1 && layout.enabledA) {
        // Alternating A, B.
        for (int i = 0; i < bytes; i += 2) {
            outA[n.a++] = static_cast<T>(offA - static_cast<float>(part[i] * 4) * mulA);
            outB[n.b++] = static_cast<T>(offB - static_cast<float>(part[i + 1] * 4) * mulB);
        }
        return n;
    }
    for (int i = 0; i < bytes; ++i) {
        const int h = i & 7;
        const float code = static_cast<float>(part[i] * 4);
        if (toA[h]) {
            const T v = static_cast<T>(offA - code * mulA);
            outA[n.a++] = v;
            if (eightToOne && h == 6) outA[n.a++] = v;
        } else {
            const T v = static_cast<T>(offB - code * mulB);
            if (eightToOne) {
                for (int k = 0; k < 8; ++k) outB[n.b++] = v;
            } else {
                outB[n.b++] = v;
            }
        }
    }
    return n;
}

}  // namespace scopecore::engine
