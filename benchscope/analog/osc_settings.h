// The oscilloscope's settings: the options it runs with (the shell keeps
// them in the "opt" and "system" sections) and the page's own state in the
// settings file: the smoothing and parameter-timing menus ("menu") and its
// knobs, axes, trigger levels and buttons ("main"). Reading never fails: a
// missing or unusable value keeps its default, and values outside what the
// acquisition can run with are brought back into range.
#pragma once

#include <optional>

#include "benchscope/analog/osc_view.h"

namespace ini {
class IniFile;
}

namespace bench::analog {

// Pre-trigger ranges of the options dialog.
inline constexpr int kBufferPretriggerMin = 8;
inline constexpr int kBufferPretriggerMax = 200;
inline constexpr int kBufferPretriggerStep = 4;
inline constexpr int kStreamPretriggerMin = 10;
inline constexpr int kStreamPretriggerMax = 1000;
inline constexpr int kStreamPretriggerStep = 10;
// The stream sizes the options dialog offers; another size read from a file
// is kept when the acquisition can hold it.
inline constexpr int kStreamSizes[] = {2048, 4096, 8192, 16384, 32768, 65536};
inline constexpr int kStreamCapacityMax = 65536;

struct OscOptions {
    int count_osc_index_buf = 0;  // stored and shown only
    int count_osc_sample_pipe = 8192;
    int count_osc_pass_sample_buf = 100;
    int count_osc_pass_sample_pipe = 100;
    bool f_snap_trigger_level_ch1 = false;
    bool f_snap_trigger_level_ch2 = false;
    bool osc_force_small_buf = false;  // "Буфер на 1024/512"
    bool osc_disable_average = true;
    bool osc_avto_on_flt = true;      // "Авто включение фильтра"
    bool osc_avto_on_trigger = true;  // "Авто включение синхронизации"
    int wait_reset_trigger = 300;     // ms, "system" (read only)

    friend bool operator==(const OscOptions&, const OscOptions&) = default;
};

// Brings the counts into what the acquisition can run with: buffer
// pre-trigger 8..200 in steps of 4 (the frame keeps whole groups), stream
// pre-trigger 10..1000 in steps of 10, a stream size that holds the
// pre-trigger ring with the level trigger's confirmation samples (the
// stream worker cannot run otherwise) and stays within 65536, a
// non-negative reset wait.
OscOptions sanitized(OscOptions options);

// The page's own state in the "main" and "menu" sections.
struct OscPageState {
    int knOscCh1IndexSelectData = 6;  // 1 V/div
    int knOscCh2IndexSelectData = 6;
    int knOscTimeDivIndexSelectData = 9;  // 1 ms/div
    Span left_axis{-10, 10};              // chOscLeftAxisMinimum/Maximum
    Span right_axis{-10, 10};             // chOscRightAxisMinimum/Maximum
    double trigger_level_ch1 = 2.0;
    double trigger_level_ch2 = -2.0;
    bool sbOscOnCh1 = true;
    bool sbOscOnCh2 = false;
    bool sbOscAvtoRangeCh1 = false;
    bool sbOscAvtoZeroCh1 = false;
    bool sbOscAvtoRangeCh2 = false;
    bool sbOscAvtoZeroCh2 = false;
    int EvenningCh1 = 0;  // smoothing 0..3
    int EvenningCh2 = 0;
    bool miAnalogGetParamBefore = true;
    // Kept beside the keys above so a restart looks as the page was left:
    // the trigger switch and the two time markers (seconds; none until
    // saved once).
    bool sbOscTriggerOn = false;
    std::optional<double> marker1_time;
    std::optional<double> marker2_time;

    friend bool operator==(const OscPageState&, const OscPageState&) = default;
};

// Reads over the values `state` already holds (they are the defaults).
// Knob indexes are limited to their scales, an axis whose ends are not two
// different numbers keeps its range, at least one channel stays on, and a
// smoothing level other than 0..3 counts as maximal.
void read_osc_page_state(const ini::IniFile& file, OscPageState& state);
void write_osc_page_state(ini::IniFile& file, const OscPageState& state);

}  // namespace bench::analog
