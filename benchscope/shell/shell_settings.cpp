/*
 * Reads and writes the shell's sections of the settings file and keeps the values inside usable
 * ranges. The analogue options go through tables that pair each key with a pointer to member, so
 * the read and write loops visit the same keys. Values read from the file are clamped by read_ms
 * and normalised before use. DialogFolders maps each file dialog's key to a folder, starting from
 * the working-folder defaults and then taking overrides from the "dir" section. choose_active_page
 * picks the tab to open from the stored index and the pages that are visible.
 */
#include "benchscope/shell/shell_settings.h"

#include <algorithm>

#include "platform/ini/IniFile.h"

namespace bench::shell {

namespace {

// Section names of the settings file.
constexpr std::string_view kSystem = "system";
constexpr std::string_view kDir = "dir";
constexpr std::string_view kPos = "pos";
constexpr std::string_view kMisc = "misc";
constexpr std::string_view kTip = "tip";
constexpr std::string_view kOpt = "opt";

std::string cat(std::string_view a, std::string_view b) {
    std::string s(a);
    s += b;
    return s;
}

// Negative values fall back to def, and larger ones are cut to max. For example, -5 gives def, and
// 90000 with max 60000 gives 60000.
uint32_t read_ms(const ini::IniFile& ini, std::string_view key, uint32_t def, uint32_t max) {
    const int v = ini.ReadInteger(kSystem, key, static_cast<int>(def));
    if (v < 0) return def;
    return std::min(static_cast<uint32_t>(v), max);
}

// Clamps v into [lo, hi], then rounds down to a multiple of step counted from lo. With lo 8 and
// step 4, 21 becomes 8 + 13/4*4 = 20.
int clamp_step(int v, int lo, int hi, int step) {
    v = std::clamp(v, lo, hi);
    return lo + (v - lo) / step * step;
}

// Every "opt" key with its member, so that reading and writing cannot drift.
struct IntKey {
    const char* key;
    // Pointer to the int member this key is read into and written from.
    int AnalogOptions::*member;
};
constexpr IntKey kIntKeys[] = {
    {"count_osc_index_buf", &AnalogOptions::count_osc_index_buf},
    {"count_osc_sample_pipe", &AnalogOptions::count_osc_sample_pipe},
    {"count_osc_pass_sample_buf", &AnalogOptions::count_osc_pass_sample_buf},
    {"count_osc_pass_sample_pipe", &AnalogOptions::count_osc_pass_sample_pipe},
    {"count_fft_index_buf", &AnalogOptions::count_fft_index_buf},
    {"count_fft_sample_pipe", &AnalogOptions::count_fft_sample_pipe},
    {"fft_count_kni_ham", &AnalogOptions::fft_count_kni_ham},
    {"count_rec_index_disable", &AnalogOptions::count_rec_index_disable},
    {"count_rec_index_hide", &AnalogOptions::count_rec_index_hide},
};
// The snap flags are stored with the other options but kept out of kFlagKeys, so
// analog_option_flags does not offer them as check boxes.
constexpr AnalogFlag kSnapKeys[] = {
    {"f_snap_trigger_level_ch1", &AnalogOptions::f_snap_trigger_level_ch1},
    {"f_snap_trigger_level_ch2", &AnalogOptions::f_snap_trigger_level_ch2},
};
// The flags the options dialog shows as check boxes.
constexpr AnalogFlag kFlagKeys[] = {
    {"osc_force_small_buf", &AnalogOptions::osc_force_small_buf},
    {"osc_disable_average", &AnalogOptions::osc_disable_average},
    {"osc_avto_on_flt", &AnalogOptions::osc_avto_on_flt},
    {"osc_avto_on_trigger", &AnalogOptions::osc_avto_on_trigger},
    {"fft_disable_average", &AnalogOptions::fft_disable_average},
    {"fft_avto_on_flt", &AnalogOptions::fft_avto_on_flt},
    {"rec_disable_average", &AnalogOptions::rec_disable_average},
    {"rec_scale_by_Td", &AnalogOptions::rec_scale_by_Td},
    {"rec_ask_marker_color", &AnalogOptions::rec_ask_marker_color},
    {"rec_ask_marker_coment", &AnalogOptions::rec_ask_marker_coment},
    {"rec_fast_calc", &AnalogOptions::rec_fast_calc},
    {"rec_draw_no_all_points", &AnalogOptions::rec_draw_no_all_points},
    {"rec_hide_time", &AnalogOptions::rec_hide_time},
    {"rec_block_reading", &AnalogOptions::rec_block_reading},
    {"rec_dynamic_mem", &AnalogOptions::rec_dynamic_mem},
    {"rec_time_in_us", &AnalogOptions::rec_time_in_us},
};

}  // namespace

SystemSettings read_system_settings(const ini::IniFile& ini) {
    SystemSettings s;
    // Time-outs beyond a minute are typing errors, not wishes.
    s.link.write_timeout_ms = read_ms(ini, "usb_wr_timeout", 50, 60000);
    s.link.read_timeout_ms = read_ms(ini, "usb_rd_timeout", 50, 60000);
    // The reset time-out is limited to 65535, so the cast to uint16_t cannot wrap.
    s.link.reset_timeout_ms = static_cast<uint16_t>(read_ms(ini, "usb_reset_timeout", 50, 65535));
    s.link.show_exchange_error = ini.ReadBool(kSystem, "show_exchange_error", false);
    // The limit of 60000 keeps the cast to int in range.
    s.wait_reset_trigger_ms = static_cast<int>(read_ms(ini, "wait_reset_trigger", 300, 60000));
    s.eight_bit = ini.ReadBool(kSystem, "8bit", false);
    s.old_board = ini.ReadBool(kSystem, "old", false);
    return s;
}

// Several dialogs share a folder; for example, the open and save data dialogs both use "data".
// "bin" serves only the update-file dialog.
const std::vector<DialogFolderKey>& dialog_folder_keys() {
    static const std::vector<DialogFolderKey> keys = {
        {"sdSaveFileData", "data"},
        {"odOpenFileData", "data"},
        {"sdSaveFilePCM", "pcm"},
        {"sdSaveFileEMF", "emf"},
        {"sdSaveFileBMP", "bmp"},
        {"odOpenLANSetup", "la"},
        {"sdSaveLANSetup", "la"},
        {"odOpenSetup", "ini"},
        {"sdSaveSetup", "ini"},
        {"odOpenGeneratorData", "gen"},
        {"sdSaveGeneratorData", "gen"},
        {"odOpenFlt", "flt"},
        {"sdSaveFlt", "flt"},
        {"odOpenSound", "wav"},
        {"opdlgOpenUpDateFile", "bin"},
        {"odOpenRem", "rem"},
        {"sdSaveRem", "rem"},
        {"odOpenClbr", "koef"},
        {"sdSaveClbr", "koef"},
        {"odOpenTerminalData", "Terminal"},
        {"sdSaveTerminalData", "Terminal"},
    };
    return keys;
}

// Every known key starts at its working folder under data_root. The data folder is kept as the
// answer for keys that are not in the table.
DialogFolders::DialogFolders(const Locations& locations)
    : fallback_(locations.working_folder("data")) {
    for (const DialogFolderKey& k : dialog_folder_keys())
        folders_[k.key] = locations.working_folder(k.working_folder);
}

std::string DialogFolders::folder(std::string_view key) const {
    const auto it = folders_.find(key);
    return it == folders_.end() ? fallback_ : it->second;
}

// An empty folder is ignored, so it never replaces a remembered one. A key that is not in the
// table is added, and write stores it from then on.
void DialogFolders::set_folder(std::string_view key, std::string folder) {
    if (folder.empty()) return;
    folders_[std::string(key)] = std::move(folder);
}

// Only keys already in folders_ are looked up, so other keys in the section are ignored. An empty
// stored value keeps the current folder.
void DialogFolders::read(const ini::IniFile& ini) {
    for (auto& [key, folder] : folders_) {
        std::string v = ini.ReadString(kDir, key, "");
        if (!v.empty()) folder = std::move(v);
    }
}

void DialogFolders::write(ini::IniFile& ini) const {
    // Every key is written, including those still at their default.
    for (const auto& [key, folder] : folders_) ini.WriteString(kDir, key, folder);
}

// Left doubles as the presence marker. If it reads as kPlacementNotSet, nothing else is read, and
// the placement is unset with left reset to 0. Each key is the prefix followed by Left, Top,
// Height, Width and, optionally, Maximized.
WindowPlacement read_placement(const ini::IniFile& ini, std::string_view prefix,
                               bool with_maximized) {
    WindowPlacement p;
    p.left = ini.ReadInteger(kPos, cat(prefix, "Left"), kPlacementNotSet);
    p.set = p.left != kPlacementNotSet;
    if (!p.set) {
        p.left = 0;
        return p;
    }
    p.top = ini.ReadInteger(kPos, cat(prefix, "Top"), 0);
    p.height = ini.ReadInteger(kPos, cat(prefix, "Height"), 0);
    p.width = ini.ReadInteger(kPos, cat(prefix, "Width"), 0);
    if (with_maximized) p.maximized = ini.ReadBool(kPos, cat(prefix, "Maximized"), false);
    return p;
}

void write_placement(ini::IniFile& ini, std::string_view prefix, const WindowPlacement& p,
                     bool with_maximized) {
    // An unset placement writes nothing, so keys already in the file stay as they are.
    if (!p.set) return;
    ini.WriteInteger(kPos, cat(prefix, "Left"), p.left);
    ini.WriteInteger(kPos, cat(prefix, "Top"), p.top);
    ini.WriteInteger(kPos, cat(prefix, "Height"), p.height);
    ini.WriteInteger(kPos, cat(prefix, "Width"), p.width);
    if (with_maximized) ini.WriteBool(kPos, cat(prefix, "Maximized"), p.maximized);
}

MiscSettings read_misc_settings(const ini::IniFile& ini) {
    MiscSettings m;
    m.active_page = ini.ReadInteger(kMisc, "ActivePageIndex", 0);
    m.device_number = ini.ReadString(kMisc, "DeviceNumber", "");
    m.lang = ini.ReadString(kMisc, "lang", "Russian.ini");
    m.lang_preview = ini.ReadString(kMisc, "strLangPreView", "RU");
    m.update_program = ini.ReadString(kMisc, "UpdateProgram", "");
    return m;
}

void write_misc_settings(ini::IniFile& ini, const MiscSettings& m) {
    ini.WriteInteger(kMisc, "ActivePageIndex", m.active_page);
    ini.WriteString(kMisc, "DeviceNumber", m.device_number);
    ini.WriteString(kMisc, "lang", m.lang);
    ini.WriteString(kMisc, "strLangPreView", m.lang_preview);
    // UpdateProgram is written only when set, so an empty value never overwrites one already in
    // the file.
    if (!m.update_program.empty()) ini.WriteString(kMisc, "UpdateProgram", m.update_program);
}

bool read_tip_do_not_show(const ini::IniFile& ini) {
    return ini.ReadBool(kTip, "chbDoNotShowChecked", false);
}

void write_tip_do_not_show(ini::IniFile& ini, bool value) {
    ini.WriteBool(kTip, "chbDoNotShowChecked", value);
}

const std::vector<int>& osc_pipe_sizes() {
    static const std::vector<int> sizes = {2048, 4096, 8192, 16384, 32768, 65536};
    return sizes;
}

// Each value is forced into its range: index buffers 0 to 15, stream frames 16 to 65536, pass
// buffers 8 to 200 in steps of 4, and pass pipes 10 to 1000 in steps of 10. For example, a pass
// pipe of 1005 becomes 1000, and 37 becomes 30.
AnalogOptions normalised(AnalogOptions o) {
    o.count_osc_index_buf = std::clamp(o.count_osc_index_buf, 0, 15);
    o.count_fft_index_buf = std::clamp(o.count_fft_index_buf, 0, 15);
    // A stream frame outside the offered sizes is kept (the dialog then shows
    // no selection) as long as the sample arrays can hold it.
    o.count_osc_sample_pipe = std::clamp(o.count_osc_sample_pipe, 16, osc_pipe_sizes().back());
    o.count_fft_sample_pipe = std::clamp(o.count_fft_sample_pipe, 16, osc_pipe_sizes().back());
    o.count_osc_pass_sample_buf = clamp_step(o.count_osc_pass_sample_buf, 8, 200, 4);
    o.count_osc_pass_sample_pipe = clamp_step(o.count_osc_pass_sample_pipe, 10, 1000, 10);
    o.fft_count_kni_ham = std::clamp(o.fft_count_kni_ham, 2, 50);
    o.count_rec_index_disable = std::clamp(o.count_rec_index_disable, 0, 100);
    o.count_rec_index_hide = std::clamp(o.count_rec_index_hide, 0, 100);
    return o;
}

std::span<const AnalogFlag> analog_option_flags() {
    return kFlagKeys;
}

AnalogOptions read_analog_options(const ini::IniFile& ini) {
    AnalogOptions o;
    // A missing key keeps the default member value of AnalogOptions, because that value is passed
    // as the read default.
    for (const IntKey& k : kIntKeys) o.*k.member = ini.ReadInteger(kOpt, k.key, o.*k.member);
    for (const auto& keys :
         {std::span<const AnalogFlag>(kSnapKeys), std::span<const AnalogFlag>(kFlagKeys)})
        for (const AnalogFlag& k : keys) o.*k.member = ini.ReadBool(kOpt, k.key, o.*k.member);
    // Clamping happens after every key is read, so an out-of-range value in the file never reaches
    // the caller.
    return normalised(o);
}

void write_analog_options(ini::IniFile& ini, const AnalogOptions& o) {
    // Values are written as given, not normalised again.
    for (const IntKey& k : kIntKeys) ini.WriteInteger(kOpt, k.key, o.*k.member);
    for (const auto& keys :
         {std::span<const AnalogFlag>(kSnapKeys), std::span<const AnalogFlag>(kFlagKeys)})
        for (const AnalogFlag& k : keys) ini.WriteBool(kOpt, k.key, o.*k.member);
}

// Starts at the stored index clamped into range, searches forward for a visible page, then
// backward. Returns -1 when there are no pages or none is visible. With visible {t,f,f,t,f},
// stored 2 gives 3; stored 4 finds nothing forward and gives 3 going back; stored 9 is first
// clamped to 4.
int choose_active_page(int stored, const std::vector<bool>& visible) {
    const int count = static_cast<int>(visible.size());
    if (count == 0) return -1;
    const int start = std::clamp(stored, 0, count - 1);
    for (int i = start; i < count; ++i)
        if (visible[static_cast<std::size_t>(i)]) return i;
    for (int i = start - 1; i >= 0; --i)
        if (visible[static_cast<std::size_t>(i)]) return i;
    return -1;
}

}  // namespace bench::shell
