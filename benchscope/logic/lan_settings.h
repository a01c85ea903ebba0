// The logic analyser's settings: its options ("opt" section of the main
// settings file), the channels' names, colours and "inverted" flags ("ch"
// section) and the channel-setup file that carries the channels on their
// own. No user interface.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "benchscope/logic/lan_export.h"
#include "benchscope/logic/lan_params.h"

namespace ini {
class IniFile;
}

namespace bench::logic {

// One channel's caption: its name, its trace colour (0x00BBGGRR, as the
// files store it) and the "inverted" flag (kept and edited only).
struct LanChannel {
    std::string name;
    uint32_t color = 0;
    bool inverted = false;
    friend bool operator==(const LanChannel&, const LanChannel&) = default;
};
// A.0..A.7 then B.0..B.7.
using LanChannels = std::array<LanChannel, 16>;
inline constexpr std::size_t kLanNameMaxChars = 64;

LanChannels default_lan_channels();
LanChannelNames lan_channel_names(const LanChannels& channels);
// Colour <-> red, green, blue.
constexpr uint32_t lan_color(int r, int g, int b) {
    return static_cast<uint32_t>((r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16);
}
inline int lan_color_red(uint32_t c) {
    return static_cast<int>(c & 0xFF);
}
inline int lan_color_green(uint32_t c) {
    return static_cast<int>(c >> 8 & 0xFF);
}
inline int lan_color_blue(uint32_t c) {
    return static_cast<int>(c >> 16 & 0xFF);
}
// A name as a caption may show it: control characters dropped, at most
// kLanNameMaxChars characters.
std::string clean_lan_name(std::string_view name);

// "opt": missing or unreadable values keep their defaults; the result is
// checked.
LanOptions read_lan_options(const ini::IniFile& f);
void write_lan_options(ini::IniFile& f, const LanOptions& o);
// "ch": "name_a0".."name_b7", "color_a0"..., "inverted_a0"...; missing or
// unreadable values keep what `channels` holds.
void read_lan_channels(const ini::IniFile& f, LanChannels& channels);
void write_lan_channels(ini::IniFile& f, const LanChannels& channels);

// The channel-setup file: section "main", keys "name<n>", "color<n>" and
// "inverted<n>" for n = 0..15. The save dialog's name gets ".txt" unless it
// holds ".TXT" in any case.
std::string lan_setup_file_name(std::string name);
// Loads into `channels`, keeping any channel value the file lacks. A file
// that cannot be read, is not a channel setup, or holds a value that does
// not parse gives an error text and leaves `channels` unchanged.
std::string load_lan_channel_setup(const std::filesystem::path& file, LanChannels& channels);
// An error text, or empty.
std::string save_lan_channel_setup(const std::filesystem::path& file, const LanChannels& channels);

}  // namespace bench::logic
