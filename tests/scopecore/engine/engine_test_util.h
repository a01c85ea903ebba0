// Shared by the engine tests: an engine on small rings, calibration blocks
// written byte by byte, and the instrument's conversion as the tests know it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scopecore/engine/oscilloscope.h"

namespace enginetest {

using scopecore::engine::DeviceFamily;

inline const DeviceFamily kOrvx2{"orvx2", "orvx2"};
inline const DeviceFamily kOrv25{"orv25", "orvx2"};
inline const DeviceFamily kOltde{"oltde", "oltde"};

// 64 doubles, all erased (0xFF: not a number) unless set.
struct CalibrationBlock {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0xFF);
    CalibrationBlock& set(int slot, double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        for (int i = 0; i < 8; ++i)
            bytes[static_cast<std::size_t>(slot * 8 + i)] = static_cast<uint8_t>(bits >> (8 * i));
        return *this;
    }
};

// An engine on rings small enough for a test.
inline scopecore::engine::EngineFileSizes smallFiles() {
    return {int64_t{8} << 20, 100000};
}

// volts of one 8-bit sample, in single precision as the instrument's host
// computes it.
inline double volts(double offset, double scale, uint8_t byte) {
    const float off = static_cast<float>(offset);
    const float mul = static_cast<float>(scale * 64.0);
    return static_cast<double>(off - static_cast<float>(byte * 4) * mul);
}

// Reads a channel file back.
inline std::vector<double> stored(scopecore::storage::DataFile* file) {
    std::vector<double> v;
    if (!file) return v;
    const int64_t first = file->GetFirstIndex();
    const int64_t n = file->GetLength() - first;
    v.resize(static_cast<std::size_t>(n));
    if (n > 0) file->Read(v.data(), first, n);
    return v;
}

}  // namespace enginetest
