// The key of scrambled exports: a setting, with a built-in default.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tracelog/tracelog.h"

namespace tracelog {

using Key = std::array<uint8_t, TRACELOG_KEY_BYTES>;

inline constexpr Key kDefaultKey = {
    0x5A, 0x3C, 0x91, 0x0E, 0xD7, 0x62, 0xA8, 0x1F, 0x4B, 0xE3, 0x76, 0x08, 0xC5, 0x39,
    0x9D, 0x52, 0xF0, 0x2B, 0x87, 0x6E, 0x14, 0xBA, 0x4D, 0xE9, 0x33, 0xA1, 0x7C,
};

// 54 hex digits, whitespace between them ignored; nothing else.
std::optional<Key> parseKey(std::string_view text);

// The key in force: SCOPE_TRACELOG_KEY_FILE, else
// $XDG_CONFIG_HOME/scopesuite/tracelog.key when present, else kDefaultKey.
// A key file that cannot be read or parsed falls back to the default with
// one line on stderr.
Key loadKey();

}  // namespace tracelog
