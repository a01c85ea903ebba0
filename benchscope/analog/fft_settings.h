// The spectrum page's own state in the settings file ("main"): its knobs,
// channel buttons, decibel buttons and the automatic first harmonic. The
// spectrum's "opt" values belong to the options dialog (the shell keeps
// them). Reading never fails: a missing or unusable value keeps its default.
#pragma once

#include <optional>

namespace ini {
class IniFile;
}

namespace bench::analog {

struct FftPageState {
    int knFFTCh1IndexSelectData = 6;  // 1 V/div
    int knFFTCh2IndexSelectData = 6;
    int knFFTFrecDivIndexSelectData = 6;  // 1 kHz/div
    bool sbFFTOnCh1 = true;
    bool sbFFTOnCh2 = false;
    bool spbtFFTCh1dB = false;
    bool spbtFFTCh10dB = false;
    bool spbtFFTCh2dB = false;
    bool spbtFFTCh20dB = false;
    bool cbFFTKNIMax = true;
    // Kept beside the keys above so a restart looks as the page was left:
    // the window function (index of its list) and the two markers (Hz;
    // none until saved once).
    int cbFFTWinParam = 0;
    std::optional<double> marker1_hz;
    std::optional<double> marker2_hz;

    friend bool operator==(const FftPageState&, const FftPageState&) = default;
};

// Reads over the values `state` already holds (they are the defaults).
// Knob indexes are limited to their scales, the window to `windows` entries,
// and at least one channel stays on.
void read_fft_page_state(const ini::IniFile& file, FftPageState& state, int windows = 1);
void write_fft_page_state(ini::IniFile& file, const FftPageState& state);

}  // namespace bench::analog
