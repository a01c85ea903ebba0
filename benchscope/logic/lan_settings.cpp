/*
 * Reads and writes the logic analyser's options and each channel's name, colour and inversion flag
 * in INI files. In the program's settings they live in sections "opt" and "ch", with channel keys
 * such as name_a3 or color_b0. A channel setup can also be saved to, or loaded from, its own text
 * file under section "main", with keys name0 to name15 and the like. Every name read passes
 * through clean_lan_name, and read options are brought into range by checked(). Loading a setup
 * file changes nothing unless every colour and flag in it parses.
 */
#include "benchscope/logic/lan_settings.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/ini/IniFile.h"

namespace bench::logic {

namespace {

// The traces' colours until the user picks others: black, brown, red,
// orange, yellow, green, blue, violet (the resistor code), for both buses.
constexpr uint32_t kPalette[8] = {
    lan_color(0, 0, 0),     lan_color(150, 75, 0), lan_color(220, 0, 0), lan_color(255, 140, 0),
    lan_color(190, 170, 0), lan_color(0, 150, 0),  lan_color(0, 0, 220), lan_color(140, 0, 170)};

// Channels 0..7 are bus a and 8..15 are bus b, e.g. ch 10 with "name_" gives "name_b2".
std::string ch_key(const char* prefix, int ch) {
    return std::string(prefix) + (ch < 8 ? "a" : "b") + std::to_string(ch % 8);
}

// Case-insensitive: "1", "true" or "-1" give true and "0" or "false" give false; any other text
// returns false and leaves *out unchanged.
bool parse_flag(std::string_view v, bool* out) {
    std::string f(v);
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
    if (f == "1" || f == "true" || f == "-1") {
        *out = true;
        return true;
    }
    if (f == "0" || f == "false") {
        *out = false;
        return true;
    }
    return false;
}

}  // namespace

LanChannels default_lan_channels() {
    LanChannels c;
    const LanChannelNames names = default_lan_channel_names();
    // Both buses use the same eight colours, so channel 8 gets channel 0's colour; no channel
    // starts inverted.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = {names[i], kPalette[i % 8], false};
    return c;
}

LanChannelNames lan_channel_names(const LanChannels& channels) {
    LanChannelNames n;
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = channels[i].name;
    return n;
}

std::string clean_lan_name(std::string_view name) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Length of this UTF-8 sequence; a stray byte counts as one.
        std::size_t len = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 1;
        // A sequence cut short by the end of the text takes only the bytes that are left.
        len = std::min(len, name.size() - i);
        // Only the lead byte is tested, so control bytes and DEL are dropped without counting,
        // while multi-byte characters always pass.
        if (c < 0x20 || c == 0x7F) {
            i += len;
            continue;
        }
        // The limit counts characters, not bytes: a name of Cyrillic letters may be about twice
        // kLanNameMaxChars bytes long.
        if (chars == kLanNameMaxChars) break;
        out.append(name.substr(i, len));
        ++chars;
        i += len;
    }
    return out;
}

LanOptions read_lan_options(const ini::IniFile& f) {
    LanOptions o;
    o.index_buf = f.ReadInteger("opt", "lan_index_buf", o.index_buf);
    o.pre_trg_buf = f.ReadInteger("opt", "lan_pre_trg_buf", o.pre_trg_buf);
    o.mem_size_index = f.ReadInteger("opt", "lan_mem_size_index", o.mem_size_index);
    o.pre_trg_pipe_pr = f.ReadInteger("opt", "lan_pre_trg_pipe_pr", o.pre_trg_pipe_pr);
    o.ch_ext_smpl = f.ReadInteger("opt", "lan_ch_ext_smpl", o.ch_ext_smpl);
    o.use_ch_mask = f.ReadInteger("opt", "lan_use_ch_mask", o.use_ch_mask);
    o.block_reading = f.ReadBool("opt", "lan_block_reading", o.block_reading);
    o.bus_a_inverse = f.ReadBool("opt", "LanBusAInverse", o.bus_a_inverse);
    o.avto_on_trigger = f.ReadBool("opt", "lan_avto_on_trigger", o.avto_on_trigger);
    o.pass_group_find = f.ReadBool("opt", "f_lan_pass_group_find", o.pass_group_find);
    o.read_type_visible = f.ReadBool("opt", "pnLANViewReadTypeVisible", o.read_type_visible);
    // A stored mask without any channel would draw nothing after a streamed
    // capture; the dialog never stores one.
    if ((o.use_ch_mask & 0xFF) == 0) o.use_ch_mask = LanOptions{}.use_ch_mask;
    return o.checked();
}

void write_lan_options(ini::IniFile& f, const LanOptions& o) {
    f.WriteInteger("opt", "lan_index_buf", o.index_buf);
    f.WriteInteger("opt", "lan_pre_trg_buf", o.pre_trg_buf);
    f.WriteInteger("opt", "lan_mem_size_index", o.mem_size_index);
    f.WriteInteger("opt", "lan_pre_trg_pipe_pr", o.pre_trg_pipe_pr);
    f.WriteInteger("opt", "lan_ch_ext_smpl", o.ch_ext_smpl);
    f.WriteInteger("opt", "lan_use_ch_mask", o.use_ch_mask);
    f.WriteBool("opt", "lan_block_reading", o.block_reading);
    f.WriteBool("opt", "LanBusAInverse", o.bus_a_inverse);
    f.WriteBool("opt", "lan_avto_on_trigger", o.avto_on_trigger);
    f.WriteBool("opt", "f_lan_pass_group_find", o.pass_group_find);
    f.WriteBool("opt", "pnLANViewReadTypeVisible", o.read_type_visible);
}

void read_lan_channels(const ini::IniFile& f, LanChannels& channels) {
    for (int ch = 0; ch < 16; ++ch) {
        LanChannel& c = channels[static_cast<std::size_t>(ch)];
        // The current name is the default, so a missing key keeps it.
        c.name = clean_lan_name(f.ReadString("ch", ch_key("name_", ch), c.name));
        // -1 stands for "no stored colour": only a value in 0..0xFFFFFF replaces the current
        // colour, so a bad entry keeps the default.
        const int color = f.ReadInteger("ch", ch_key("color_", ch), -1);
        if (color >= 0 && color <= 0xFFFFFF) c.color = static_cast<uint32_t>(color);
        c.inverted = f.ReadBool("ch", ch_key("inverted_", ch), c.inverted);
    }
}

void write_lan_channels(ini::IniFile& f, const LanChannels& channels) {
    for (int ch = 0; ch < 16; ++ch) {
        const LanChannel& c = channels[static_cast<std::size_t>(ch)];
        f.WriteString("ch", ch_key("name_", ch), c.name);
        f.WriteInteger("ch", ch_key("color_", ch), static_cast<int>(c.color));
        f.WriteBool("ch", ch_key("inverted_", ch), c.inverted);
    }
}

std::string lan_setup_file_name(std::string name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    // The test is case-insensitive and matches anywhere in the name, so "setup" becomes
    // "setup.txt" while "a.TXT.bak" is kept as it is.
    if (upper.find(".TXT") == std::string::npos) name += ".txt";
    return name;
}

std::string load_lan_channel_setup(const std::filesystem::path& file, LanChannels& channels) {
    const std::string shown = file.string();
    std::error_code ec;
    // The error_code form does not throw; a failed check is reported as the file not being found.
    if (!std::filesystem::exists(file, ec)) return "Файл " + shown + " не найден.";
    const ini::IniFile f(shown);
    if (!f.LoadError().empty()) return "Не удалось прочитать файл " + f.LoadError();
    if (!f.SectionExists("main"))
        return "Файл " + shown + " не содержит параметров каналов логического анализатора.";
    // Parsing works on a copy, so a bad colour or flag returns its message with channels
    // untouched.
    LanChannels read = channels;
    for (int n = 0; n < 16; ++n) {
        LanChannel& c = read[static_cast<std::size_t>(n)];
        const std::string id = std::to_string(n);
        // A missing key keeps the channel's current value, so a partial file changes only what it
        // lists.
        if (f.ValueExists("main", "name" + id))
            c.name = clean_lan_name(f.ReadString("main", "name" + id, c.name));
        if (f.ValueExists("main", "color" + id)) {
            int color = 0;
            if (!ini::ParseInteger(f.ReadString("main", "color" + id, ""), &color) || color < 0 ||
                color > 0xFFFFFF)
                return "Файл " + shown + ": неверный цвет канала (color" + id + ").";
            c.color = static_cast<uint32_t>(color);
        }
        if (f.ValueExists("main", "inverted" + id) &&
            !parse_flag(f.ReadString("main", "inverted" + id, ""), &c.inverted))
            return "Файл " + shown + ": неверный признак инверсии канала (inverted" + id + ").";
    }
    channels = read;
    return {};
}

std::string save_lan_channel_setup(const std::filesystem::path& file, const LanChannels& channels) {
    // Any std::exception thrown while opening, writing or updating the file becomes a message; an
    // empty return means success.
    try {
        ini::IniFile f(file.string());
        for (int n = 0; n < 16; ++n) {
            const LanChannel& c = channels[static_cast<std::size_t>(n)];
            const std::string id = std::to_string(n);
            f.WriteString("main", "name" + id, c.name);
            f.WriteInteger("main", "color" + id, static_cast<int>(c.color));
            f.WriteBool("main", "inverted" + id, c.inverted);
        }
        f.UpdateFile();
    } catch (const std::exception& e) {
        return "Не удалось записать файл " + file.string() + ": " + e.what();
    }
    return {};
}

}  // namespace bench::logic
