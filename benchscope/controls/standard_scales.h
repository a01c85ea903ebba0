// Scale codes of the knobs whose steps are fixed by the instrument: the
// oscilloscope time base, the volts-per-division knobs and the spectrum
// frequency base. Language files may replace them at run time.
#pragma once

#include <string>
#include <vector>

namespace bench::controls {

// 1 s … 0.2 ms per division (12 positions), values in seconds.
std::vector<std::string> osc_time_div_scale();
// 10 mV … 20 V per division (11 positions, the gain ranges), values in volts.
std::vector<std::string> volts_div_scale();
// 10 Hz … 20 kHz per division (11 positions), values in hertz.
std::vector<std::string> fft_freq_div_scale();

}  // namespace bench::controls
