// Reading a knob's stored position back from the settings file, shared by
// every page that keeps knobs.
#pragma once

#include <algorithm>

#include "platform/ini/IniFile.h"

namespace bench::analog {

// The position under `key`, or `def` when it is missing, brought into
// 0..positions-1 so that a hand-edited file cannot point past the scale.
inline int read_knob_position(const ini::IniFile& f, const char* section, const char* key, int def,
                              int positions) {
    return std::clamp(f.ReadInteger(section, key, def), 0, positions - 1);
}

}  // namespace bench::analog
