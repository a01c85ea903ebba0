// The read-outs of the chart markers: two vertical markers that read time
// and the channels' values at their positions, and in XY mode two more
// horizontal ones, with the differences marker 2 − marker 1. No user
// interface here; the spectrum page reads frequency and amplitude the same
// way with its own units.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace bench::analog {

// A plotted trace with evenly spaced points: x = x0 + i × step.
struct EvenSeries {
    double x0 = 0;
    double step = 0;  // Td × the time-axis multiplier
    std::span<const double> y;
};

// The trace's value at `t`, interpolated between the two points around it
// (the last point's value at the last point). Empty when the trace has fewer
// than 2 points, its step is not positive or t lies outside its x range.
std::optional<double> value_at(const EvenSeries& series, double t);

// " сек", " мс" or " мкс" for the time-axis multiplier 1, 1000 or 1000000.
std::string time_unit_text(double multiplier);

// Time (or frequency) label: "%5.0f" when |t| > 1000, "%5.1f" when > 100,
// else "%5.2f", then the unit.
std::string marker_axis_text(double t, const std::string& unit);
// Value label: "%5.2f" then the unit (" В" by default).
std::string marker_value_text(double v, const std::string& unit = " В");

enum class DiffColour {
    None,    // empty label
    Green,   // the first marker's value is the lower one
    Purple,  // otherwise
};

struct MarkerText {
    std::string text;
    DiffColour colour = DiffColour::None;  // difference labels only
    std::optional<double> value;
};

// What the marker labels show. In XY mode the time labels are empty, the
// A labels hold the X values of markers 1 and 2 and the B labels the Y values
// of markers 3 and 4.
struct MarkerReadout {
    MarkerText time1;
    MarkerText time2;
    MarkerText time_diff;  // t2 − t1
    MarkerText volt1_a;
    MarkerText volt1_b;
    MarkerText volt2_a;
    MarkerText volt2_b;
    MarkerText diff_a;  // marker 2 − marker 1
    MarkerText diff_b;
};

struct MarkerInputs {
    bool xy = false;
    // Time mode: the bottom-axis values at markers 1 and 2 and the plotted
    // traces (an empty trace gives no values).
    double t1 = 0;
    double t2 = 0;
    EvenSeries a;
    EvenSeries b;
    // XY mode: X (channel A) at markers 1 and 2, Y (channel B) at 3 and 4.
    double x1 = 0;
    double x2 = 0;
    double y3 = 0;
    double y4 = 0;
};

struct MarkerUnits {
    std::string axis = " сек";  // after the time or frequency
    std::string a = " В";       // after channel A's values (" дБ" in dB scale)
    std::string b = " В";
};

MarkerReadout marker_readout(const MarkerInputs& in, const MarkerUnits& units);
// The oscilloscope's read-out: volts, and the time unit of the multiplier.
MarkerReadout osc_marker_readout(const MarkerInputs& in, double time_multiplier);

// Hints of the marker lines.
inline constexpr const char* kMarker1Hint =
    "Маркер 1 (перемещая маркер влево или вправо можно детальнее просмотреть параметры сигнала)";
inline constexpr const char* kMarker2Hint =
    "Маркер 2 (перемещая маркер влево или вправо можно детальнее просмотреть параметры сигнала)";

}  // namespace bench::analog
