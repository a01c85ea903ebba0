// The axes of the spectrum chart: the frequency unit and window, the linear
// and decibel amplitude scales, and the trace plotted for a spectrum. No
// user interface; the page applies the numbers to its chart.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench::analog {

// ---- amplitude ----

// 0 dB of the absolute decibel scale: 0.775 V (1 mW into 600 ohm).
inline constexpr double kDbReferenceVolts = 0.775;
// Nothing is plotted below this level; the axis bottom sits just under it.
inline constexpr double kDbFloor = -60;
inline constexpr double kDbAxisBottom = -60.1;
inline constexpr double kDbAxisTopVolts = 25;  // reference 0.775 V
inline constexpr double kDbAxisTopUmax = 0.1;  // reference: the largest line
// A reference at or below this plots every line at the floor.
inline constexpr double kDbSmallestReference = 0.001;
// The linear amplitude axis spans this many divisions of the gain knob.
inline constexpr double kAmplitudeDivisions = 20;

enum class AmplitudeScale {
    Linear,   // volts
    DbVolts,  // "Шкала в дБ", 0 dB = 0.775 V
    DbUmax,   // "Шкала в дБ" with "0 дБ = Umax": 0 dB = the largest line
};

AmplitudeScale amplitude_scale(bool db, bool db_umax);
inline bool is_db(AmplitudeScale s) {
    return s != AmplitudeScale::Linear;
}

struct AxisRange {
    double lower = 0;
    double upper = 0;
    double span() const { return upper - lower; }
    friend bool operator==(const AxisRange&, const AxisRange&) = default;
};

// A magnitude in dB against `reference`: max(20 log10(m / r), -60), -60 for
// m <= 0 or r <= 0.001.
double magnitude_db(double m, double reference);

// The plotted amplitudes of bins 0 .. N/2: volts, or dB against 0.775 V or
// against `max_magnitude`.
std::vector<double> amplitude_trace(std::span<const double> magnitudes, AmplitudeScale scale,
                                    double max_magnitude);

// The amplitude axis a scale starts from: -60.1 .. 25 dB, -60.1 .. 0.1 dB, or
// 0 .. 20 divisions of the gain knob.
AxisRange amplitude_axis(AmplitudeScale scale, double volts_per_div);
// Whether an axis still shows a decibel range (its bottom is -60.1).
bool shows_db_range(const AxisRange& axis);
// The gain knob turned: the axis keeps the place of its zero and spans 20
// divisions of the knob. An empty axis becomes 0 .. 20 divisions.
AxisRange rescale_amplitude_axis(const AxisRange& axis, double volts_per_div);
// The knob value an axis shows (its span over 20 divisions).
double volts_per_div_of_axis(const AxisRange& axis);

// ---- frequency ----

// B: the instrument rate nearest ten divisions of the frequency knob.
double spectrum_band(double freq_per_div);
// Display unit of the frequency axis: 1000 (kHz) when the band is above
// 10000 Hz, else 1 (Hz).
int frequency_unit(double band_hz);
// Axis title ("Гц", "кГц") and the unit text after marker values (" Гц", " кГц").
std::string frequency_axis_title(int unit);
std::string frequency_unit_text(int unit);

// Zoom of the frequency axis: the items of the zoom list and their factors.
const std::vector<std::string>& zoom_items();
// The number before ":" ("10:1" gives 10); 1 for anything else.
double zoom_factor(std::string_view item);

// Scroll bar units: position and page in 1/10000 of the plotted range.
inline constexpr int kScrollUnits = 10000;

// The view before any spectrum: ten divisions of the band, 0 .. B, zoomed
// about its centre by `zoom`, ends in display units rounded to 3 decimals.
AxisRange empty_frequency_view(double band_hz, int unit, double zoom);
// The view of a plotted spectrum reaching `top` (display units): 1/zoom of
// it around `centre` (a fraction of the range), kept inside 0 .. top.
AxisRange data_frequency_view(double top, double zoom, double centre);
// Scroll bar of the view: page and position in 1/10000 of 0 .. top.
struct ScrollBarState {
    int position = 0;
    int page = kScrollUnits;
    int maximum = 0;  // position range 0 .. maximum
    int single_step = kScrollUnits / 200;
    int page_step = kScrollUnits / 2;
};
ScrollBarState frequency_scroll_bar(const AxisRange& view, double top);
// The centre fraction a scroll position stands for.
double scroll_centre(int position, int page);
// A logarithmic axis cannot start at or below 0: its lower end is kept at
// `floor` (the first bin, or a thousandth of the range without data).
AxisRange log_safe(const AxisRange& view, double floor);

}  // namespace bench::analog
