// Reading a knob's stored position (and other plain values) back from the
// settings file, shared by every page that keeps knobs.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/ini/IniFile.h"

namespace bench::analog {

// The position under `key`, or `def` when it is missing, brought into
// 0..positions-1 so that a hand-edited file cannot point past the scale.
inline int read_knob_position(const ini::IniFile& f, const char* section, const char* key, int def,
                              int positions) {
    return std::clamp(f.ReadInteger(section, key, def), 0, positions - 1);
}

// A finite number under `key`; `def` when it is missing or unusable.
inline std::optional<double> read_optional(const ini::IniFile& f, const char* section,
                                           const char* key, std::optional<double> def) {
    const double v = f.ReadFloat(section, key, std::numeric_limits<double>::quiet_NaN());
    return std::isfinite(v) ? std::optional<double>(v) : def;
}

}  // namespace bench::analog
