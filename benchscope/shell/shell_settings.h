// The settings of benchscope.ini that belong to the shell rather than to one
// page: link options ("system", read only), dialog folders ("dir"), window
// placement ("pos"), the page and device entries of "misc", the tip flag
// ("tip") and the options dialog's values for the analog pages ("opt").
// Plain structures with their read and write functions, no user interface.
//
// Reads keep the default of every value that is missing or does not parse;
// writes put back exactly what reads take, so a file survives a round trip.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "benchscope/instrument/device_link.h"
#include "benchscope/shell/paths.h"

namespace ini {
class IniFile;
}

namespace bench::shell {

// ---- "system" (never written: the user edits it by hand) ----
struct SystemSettings {
    instrument::LinkSettings
        link;  // usb_wr_timeout, usb_rd_timeout, usb_reset_timeout, show_exchange_error
    int wait_reset_trigger_ms = 300;
    bool eight_bit = false;  // "8bit"
    bool old_board = false;  // "old"
};
SystemSettings read_system_settings(const ini::IniFile& ini);

// ---- "dir": the last folder of each file dialog ----
// Keys with the working folder each starts in.
struct DialogFolderKey {
    const char* key;
    const char* working_folder;
};
const std::vector<DialogFolderKey>& dialog_folder_keys();

class DialogFolders {
public:
    DialogFolders() = default;
    // Every key starts in its working folder under `locations`.
    explicit DialogFolders(const Locations& locations);
    // The folder of a dialog; unknown keys give the data folder.
    std::string folder(std::string_view key) const;
    void set_folder(std::string_view key, std::string folder);
    // Reads every key; empty values keep the current folder.
    void read(const ini::IniFile& ini);
    void write(ini::IniFile& ini) const;
    friend bool operator==(const DialogFolders&, const DialogFolders&) = default;

private:
    std::map<std::string, std::string, std::less<>> folders_;
    std::string fallback_;
};

// ---- "pos": a window's placement, keys <prefix>Left/Top/Height/Width ----
inline constexpr int kPlacementNotSet = -9999;
struct WindowPlacement {
    bool set = false;  // "<prefix>Left" was present
    int left = 0, top = 0, width = 0, height = 0;
    bool maximized = false;  // only the main window keeps this ("fmMainMaximized")
    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};
// `with_maximized` reads/writes "<prefix>Maximized" too.
WindowPlacement read_placement(const ini::IniFile& ini, std::string_view prefix,
                               bool with_maximized);
void write_placement(ini::IniFile& ini, std::string_view prefix, const WindowPlacement& placement,
                     bool with_maximized);

// ---- "misc" entries of the shell ("GeneratorData" is the logic analyser's) ----
struct MiscSettings {
    int active_page = 0;        // "ActivePageIndex"
    std::string device_number;  // "DeviceNumber": shown in the calibration window
    std::string lang = "Russian.ini";
    std::string lang_preview = "RU";  // "strLangPreView"
    // Program started by "Обновление ПО"; empty: USBBootloader beside the program.
    std::string update_program;  // "UpdateProgram"
    friend bool operator==(const MiscSettings&, const MiscSettings&) = default;
};
MiscSettings read_misc_settings(const ini::IniFile& ini);
void write_misc_settings(ini::IniFile& ini, const MiscSettings& misc);

// ---- "tip" ----
bool read_tip_do_not_show(const ini::IniFile& ini);
void write_tip_do_not_show(ini::IniFile& ini, bool value);

// ---- "opt": what the options dialog edits for the analog pages ----
// Stream frame sizes the options dialog offers.
const std::vector<int>& osc_pipe_sizes();

struct AnalogOptions {
    // oscilloscope
    int count_osc_index_buf = 0;
    int count_osc_sample_pipe = 8192;
    int count_osc_pass_sample_buf = 100;   // 8..200, step 4
    int count_osc_pass_sample_pipe = 100;  // 10..1000, step 10
    bool f_snap_trigger_level_ch1 = false;
    bool f_snap_trigger_level_ch2 = false;
    bool osc_force_small_buf = false;
    bool osc_disable_average = true;
    bool osc_avto_on_flt = true;
    bool osc_avto_on_trigger = true;
    // spectrum
    int count_fft_index_buf = 0;
    int count_fft_sample_pipe = 8192;
    bool fft_disable_average = true;
    bool fft_avto_on_flt = true;
    int fft_count_kni_ham = 2;
    // recorder
    int count_rec_index_disable = 32;
    int count_rec_index_hide = 18;
    bool rec_disable_average = false;
    bool rec_scale_by_Td = true;
    bool rec_ask_marker_color = true;
    bool rec_ask_marker_coment = true;
    bool rec_fast_calc = true;
    bool rec_draw_no_all_points = true;
    bool rec_hide_time = false;
    bool rec_block_reading = true;
    bool rec_dynamic_mem = true;
    bool rec_time_in_us = false;

    friend bool operator==(const AnalogOptions&, const AnalogOptions&) = default;
};
// Values outside their ranges are brought back into them (a pre-trigger
// count to its range and step), so a hand-edited file cannot ask the
// instrument for what it cannot do.
// A boolean "opt" key and the member it fills.
struct AnalogFlag {
    const char* key;
    bool AnalogOptions::*member;
};
// The flags the options dialog shows as check boxes (named by their keys).
std::span<const AnalogFlag> analog_option_flags();

AnalogOptions read_analog_options(const ini::IniFile& ini);
void write_analog_options(ini::IniFile& ini, const AnalogOptions& options);
AnalogOptions normalised(AnalogOptions options);

// ---- page selection at start-up ----
// "ActivePageIndex" clamped to the pages; a hidden page gives the first
// visible page after it, else the first visible before it. -1 when no page
// is visible.
int choose_active_page(int stored, const std::vector<bool>& visible);

}  // namespace bench::shell
