/*
 * Loads and saves the spectrum page's state in the "main" section of an INI file. Reading lays
 * each stored value over what the struct already holds. It clamps the knob and window indexes
 * through read_knob_position and makes sure at least one channel stays on. Writing stores every
 * field back under the same keys, and stores the markers only once they have a value.
 */
#include "benchscope/analog/fft_settings.h"

#include <algorithm>

#include "benchscope/analog/knob_setting.h"
#include "platform/ini/IniFile.h"

namespace bench::analog {

namespace {

constexpr const char* kMain = "main";

// Positions of the frequency knob (10 Hz … 20 kHz) and the gain knobs
// (10 mV … 20 V).
constexpr int kFreqDivPositions = 11;
constexpr int kVoltsDivPositions = 11;

}  // namespace

void read_fft_page_state(const ini::IniFile& f, FftPageState& s, int windows) {
    // Reads a knob index, using the field's current value as the default and clamping the result
    // to 0..positions-1.
    auto index = [&](const char* key, int def, int positions) {
        return read_knob_position(f, kMain, key, def, positions);
    };
    s.knFFTCh1IndexSelectData =
        index("knFFTCh1IndexSelectData", s.knFFTCh1IndexSelectData, kVoltsDivPositions);
    s.knFFTCh2IndexSelectData =
        index("knFFTCh2IndexSelectData", s.knFFTCh2IndexSelectData, kVoltsDivPositions);
    s.knFFTFrecDivIndexSelectData =
        index("knFFTFrecDivIndexSelectData", s.knFFTFrecDivIndexSelectData, kFreqDivPositions);
    const bool a = f.ReadBool(kMain, "sbFFTOnCh1", s.sbFFTOnCh1);
    const bool b = f.ReadBool(kMain, "sbFFTOnCh2", s.sbFFTOnCh2);
    // Keeps at least one channel on. If the file turns both off (a=false, b=false), channel 1 is
    // switched on. When channel 2 is on, channel 1 keeps its stored value.
    s.sbFFTOnCh1 = a || !b;
    s.sbFFTOnCh2 = b;
    s.spbtFFTCh1dB = f.ReadBool(kMain, "spbtFFTCh1dB", s.spbtFFTCh1dB);
    s.spbtFFTCh10dB = f.ReadBool(kMain, "spbtFFTCh10dB", s.spbtFFTCh10dB);
    s.spbtFFTCh2dB = f.ReadBool(kMain, "spbtFFTCh2dB", s.spbtFFTCh2dB);
    s.spbtFFTCh20dB = f.ReadBool(kMain, "spbtFFTCh20dB", s.spbtFFTCh20dB);
    s.cbFFTKNIMax = f.ReadBool(kMain, "cbFFTKNIMax", s.cbFFTKNIMax);
    // std::max keeps the upper clamp bound at 0 or above, so a windows count of 0 still yields
    // index 0 rather than an inverted clamp range.
    s.cbFFTWinParam =
        read_knob_position(f, kMain, "cbFFTWinParam", s.cbFFTWinParam, std::max(windows, 1));
    s.marker1_hz = read_optional(f, kMain, "FFTMarker1Frequency", s.marker1_hz);
    s.marker2_hz = read_optional(f, kMain, "FFTMarker2Frequency", s.marker2_hz);
}

void write_fft_page_state(ini::IniFile& f, const FftPageState& s) {
    f.WriteInteger(kMain, "knFFTCh1IndexSelectData", s.knFFTCh1IndexSelectData);
    f.WriteInteger(kMain, "knFFTCh2IndexSelectData", s.knFFTCh2IndexSelectData);
    f.WriteInteger(kMain, "knFFTFrecDivIndexSelectData", s.knFFTFrecDivIndexSelectData);
    f.WriteBool(kMain, "sbFFTOnCh1", s.sbFFTOnCh1);
    f.WriteBool(kMain, "sbFFTOnCh2", s.sbFFTOnCh2);
    f.WriteBool(kMain, "spbtFFTCh1dB", s.spbtFFTCh1dB);
    f.WriteBool(kMain, "spbtFFTCh10dB", s.spbtFFTCh10dB);
    f.WriteBool(kMain, "spbtFFTCh2dB", s.spbtFFTCh2dB);
    f.WriteBool(kMain, "spbtFFTCh20dB", s.spbtFFTCh20dB);
    f.WriteBool(kMain, "cbFFTKNIMax", s.cbFFTKNIMax);
    f.WriteInteger(kMain, "cbFFTWinParam", s.cbFFTWinParam);
    // An unset marker writes no key, so a later read leaves the default in place.
    if (s.marker1_hz) f.WriteFloat(kMain, "FFTMarker1Frequency", *s.marker1_hz);
    if (s.marker2_hz) f.WriteFloat(kMain, "FFTMarker2Frequency", *s.marker2_hz);
}

}  // namespace bench::analog
