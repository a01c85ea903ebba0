/*
 * Keeps the oscilloscope page's persistent state in an INI-style file and brings run options back
 * into a range the acquisition can use. sanitized first snaps the two pre-trigger counts to their
 * steps and only then clamps the stream size, because the smallest usable stream size depends on
 * the snapped stream pre-trigger. read_osc_page_state overwrites each field of the state it is
 * given with the file's value, so the values already held serve as defaults. write_osc_page_state
 * writes the same keys back, and writes the two markers only when they hold a value.
 */
#include "benchscope/analog/osc_settings.h"

#include <algorithm>
#include <cmath>

#include "benchscope/analog/knob_setting.h"
#include "benchscope/analog/stream_assembler.h"
#include "platform/ini/IniFile.h"

namespace bench::analog {

namespace {

constexpr const char* kMenu = "menu";
constexpr const char* kMain = "main";

// Positions of the time-base knob (1 s … 0.2 ms) and the gain knobs
// (10 mV … 20 V).
constexpr int kTimeDivPositions = 12;
constexpr int kVoltsDivPositions = 11;

// Clamps first, then rounds down to lo plus whole steps. With 8..200 in steps of 4, 203 gives 200,
// 13 gives 12, and 3 gives 8.
int snap_down(int value, int lo, int hi, int step) {
    value = std::clamp(value, lo, hi);
    return lo + (value - lo) / step * step;
}

Span read_axis(const ini::IniFile& f, const char* min_key, const char* max_key, Span def) {
    const double lo = f.ReadFloat(kMain, min_key, def.lower);
    const double hi = f.ReadFloat(kMain, max_key, def.upper);
    // A non-finite end, or an upper end that is not above the lower one, discards both values read
    // and returns the default range. A NaN also fails the `hi > lo` test.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) return def;
    return {lo, hi};
}

}  // namespace

OscOptions sanitized(OscOptions o) {
    // Negative counts become 0.
    o.count_osc_index_buf = std::max(o.count_osc_index_buf, 0);
    // Whole groups of four samples in the instrument's pre-trigger ring.
    o.count_osc_pass_sample_buf = snap_down(o.count_osc_pass_sample_buf, kBufferPretriggerMin,
                                            kBufferPretriggerMax, kBufferPretriggerStep);
    o.count_osc_pass_sample_pipe = snap_down(o.count_osc_pass_sample_pipe, kStreamPretriggerMin,
                                             kStreamPretriggerMax, kStreamPretriggerStep);
    // The stream frame must hold the pre-trigger ring with the level
    // trigger's confirmation samples, and one sample more than its size.
    const int least = o.count_osc_pass_sample_pipe + kLevelConfirmationDelay + 1;
    o.count_osc_sample_pipe = std::clamp(o.count_osc_sample_pipe, least, kStreamCapacityMax);
    o.wait_reset_trigger = std::max(o.wait_reset_trigger, 0);
    return o;
}

void read_osc_page_state(const ini::IniFile& f, OscPageState& s) {
    auto index = [&](const char* key, int def, int positions) {
        // Each knob index is read against the number of positions on its own scale.
        return read_knob_position(f, kMain, key, def, positions);
    };
    s.knOscCh1IndexSelectData =
        index("knOscCh1IndexSelectData", s.knOscCh1IndexSelectData, kVoltsDivPositions);
    s.knOscCh2IndexSelectData =
        index("knOscCh2IndexSelectData", s.knOscCh2IndexSelectData, kVoltsDivPositions);
    s.knOscTimeDivIndexSelectData =
        index("knOscTimeDivIndexSelectData", s.knOscTimeDivIndexSelectData, kTimeDivPositions);
    s.left_axis = read_axis(f, "chOscLeftAxisMinimum", "chOscLeftAxisMaximum", s.left_axis);
    s.right_axis = read_axis(f, "chOscRightAxisMinimum", "chOscRightAxisMaximum", s.right_axis);
    s.trigger_level_ch1 = f.ReadFloat(kMain, "trigger_level_ch1", s.trigger_level_ch1);
    s.trigger_level_ch2 = f.ReadFloat(kMain, "trigger_level_ch2", s.trigger_level_ch2);
    s.sbOscOnCh1 = f.ReadBool(kMain, "sbOscOnCh1", s.sbOscOnCh1);
    s.sbOscOnCh2 = f.ReadBool(kMain, "sbOscOnCh2", s.sbOscOnCh2);
    // Both channels off cannot be shown, so channel A is turned back on.
    if (!s.sbOscOnCh1 && !s.sbOscOnCh2) s.sbOscOnCh1 = true;
    s.sbOscAvtoRangeCh1 = f.ReadBool(kMain, "sbOscAvtoRangeCh1", s.sbOscAvtoRangeCh1);
    s.sbOscAvtoZeroCh1 = f.ReadBool(kMain, "sbOscAvtoZeroCh1", s.sbOscAvtoZeroCh1);
    s.sbOscAvtoRangeCh2 = f.ReadBool(kMain, "sbOscAvtoRangeCh2", s.sbOscAvtoRangeCh2);
    s.sbOscAvtoZeroCh2 = f.ReadBool(kMain, "sbOscAvtoZeroCh2", s.sbOscAvtoZeroCh2);
    auto level = [&](const char* key, int def) {
        const int v = f.ReadInteger(kMenu, key, def);
        // Any stored level outside 0..3 becomes 3, not the default.
        return (v < 0 || v > 3) ? 3 : v;
    };
    s.EvenningCh1 = level("EvenningCh1", s.EvenningCh1);
    s.EvenningCh2 = level("EvenningCh2", s.EvenningCh2);
    s.miAnalogGetParamBefore =
        f.ReadBool(kMenu, "miAnalogGetParamBefore", s.miAnalogGetParamBefore);
    s.sbOscTriggerOn = f.ReadBool(kMain, "sbOscTriggerOn", s.sbOscTriggerOn);
    s.marker1_time = read_optional(f, kMain, "OscMarker1Time", s.marker1_time);
    s.marker2_time = read_optional(f, kMain, "OscMarker2Time", s.marker2_time);
}

void write_osc_page_state(ini::IniFile& f, const OscPageState& s) {
    f.WriteInteger(kMain, "knOscCh1IndexSelectData", s.knOscCh1IndexSelectData);
    f.WriteInteger(kMain, "knOscCh2IndexSelectData", s.knOscCh2IndexSelectData);
    f.WriteInteger(kMain, "knOscTimeDivIndexSelectData", s.knOscTimeDivIndexSelectData);
    f.WriteFloat(kMain, "chOscLeftAxisMinimum", s.left_axis.lower);
    f.WriteFloat(kMain, "chOscLeftAxisMaximum", s.left_axis.upper);
    f.WriteFloat(kMain, "chOscRightAxisMinimum", s.right_axis.lower);
    f.WriteFloat(kMain, "chOscRightAxisMaximum", s.right_axis.upper);
    f.WriteFloat(kMain, "trigger_level_ch1", s.trigger_level_ch1);
    f.WriteFloat(kMain, "trigger_level_ch2", s.trigger_level_ch2);
    f.WriteBool(kMain, "sbOscOnCh1", s.sbOscOnCh1);
    f.WriteBool(kMain, "sbOscOnCh2", s.sbOscOnCh2);
    f.WriteBool(kMain, "sbOscAvtoRangeCh1", s.sbOscAvtoRangeCh1);
    f.WriteBool(kMain, "sbOscAvtoZeroCh1", s.sbOscAvtoZeroCh1);
    f.WriteBool(kMain, "sbOscAvtoRangeCh2", s.sbOscAvtoRangeCh2);
    f.WriteBool(kMain, "sbOscAvtoZeroCh2", s.sbOscAvtoZeroCh2);
    f.WriteInteger(kMenu, "EvenningCh1", s.EvenningCh1);
    f.WriteInteger(kMenu, "EvenningCh2", s.EvenningCh2);
    f.WriteBool(kMenu, "miAnalogGetParamBefore", s.miAnalogGetParamBefore);
    f.WriteBool(kMain, "sbOscTriggerOn", s.sbOscTriggerOn);
    // A marker that was never set writes nothing, so reading later keeps it empty.
    if (s.marker1_time) f.WriteFloat(kMain, "OscMarker1Time", *s.marker1_time);
    if (s.marker2_time) f.WriteFloat(kMain, "OscMarker2Time", *s.marker2_time);
}

}  // namespace bench::analog
