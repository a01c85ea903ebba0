/*
 * Turns spectrum magnitudes into plotted values and works out the chart's axes. amplitude_scale
 * picks the scale, amplitude_trace maps each bin through magnitude_db, and amplitude_axis gives
 * the starting amplitude axis, which rescale_amplitude_axis reshapes when the gain knob turns. On
 * the frequency side, spectrum_band feeds frequency_unit and the empty view. With data,
 * data_frequency_view places the window and frequency_scroll_bar mirrors it. scroll_centre turns a
 * scroll position back into the centre passed to data_frequency_view.
 */
#include "benchscope/analog/spectrum_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "benchscope/instrument/ranges.h"

namespace bench::analog {

namespace {

// Rounds half away from zero to three decimals, so 7.4996 gives 7.5.
double round3(double x) {
    return std::round(x * 1000.0) / 1000.0;
}

// Rejects NaN, infinities and factors below 1, so a zoom never widens the view beyond its full
// range.
bool usable_zoom(double z) {
    return std::isfinite(z) && z >= 1;
}

}  // namespace

AmplitudeScale amplitude_scale(bool db, bool db_umax) {
    if (!db) return AmplitudeScale::Linear;
    return db_umax ? AmplitudeScale::DbUmax : AmplitudeScale::DbVolts;
}

double magnitude_db(double m, double reference) {
    // Each check is written as a negation so that NaN inputs also fall through to the floor. For
    // example, m = 0.0775 against 0.775 gives 20 log10(0.1) = -20 dB.
    if (!(reference > kDbSmallestReference) || !(m > 0) || !std::isfinite(m)) return kDbFloor;
    return std::max(20.0 * std::log10(m / reference), kDbFloor);
}

std::vector<double> amplitude_trace(std::span<const double> magnitudes, AmplitudeScale scale,
                                    double max_magnitude) {
    std::vector<double> y(magnitudes.begin(), magnitudes.end());
    if (scale == AmplitudeScale::Linear) return y;
    const double r = scale == AmplitudeScale::DbVolts ? kDbReferenceVolts : max_magnitude;
    for (double& v : y) v = magnitude_db(v, r);
    return y;
}

AxisRange amplitude_axis(AmplitudeScale scale, double volts_per_div) {
    switch (scale) {
        case AmplitudeScale::DbVolts:
            return {kDbAxisBottom, kDbAxisTopVolts};
        case AmplitudeScale::DbUmax:
            return {kDbAxisBottom, kDbAxisTopUmax};
        case AmplitudeScale::Linear:
            break;
    }
    return {0, kAmplitudeDivisions * volts_per_div};
}

bool shows_db_range(const AxisRange& axis) {
    // Compares with a tolerance rather than exact equality because the bottom may come back from
    // the chart as a computed double.
    return std::fabs(axis.lower - kDbAxisBottom) < 1e-9;
}

AxisRange rescale_amplitude_axis(const AxisRange& axis, double volts_per_div) {
    const double a = kAmplitudeDivisions * volts_per_div;
    const double span = axis.span();
    if (!(span > 0) || !std::isfinite(span)) return {0, a};
    // Scales both ends by the same factor, so the zero keeps its fraction of the span. For
    // example, -1 .. 3 at 0.5 V/div (a = 10) becomes -2.5 .. 7.5.
    return {a * axis.lower / span, a * axis.upper / span};
}

double volts_per_div_of_axis(const AxisRange& axis) {
    return axis.span() / kAmplitudeDivisions;
}

double spectrum_band(double freq_per_div) {
    return instrument::quantise_rate(10 * freq_per_div);
}

int frequency_unit(double band_hz) {
    return band_hz > 10000 ? 1000 : 1;
}

std::string frequency_axis_title(int unit) {
    return unit == 1000 ? "кГц" : "Гц";
}

std::string frequency_unit_text(int unit) {
    return unit == 1000 ? " кГц" : " Гц";
}

const std::vector<std::string>& zoom_items() {
    static const std::vector<std::string> items = {
        "1:1",  "2:1",  "3:1",   "4:1",   "5:1",   "10:1",  "20:1",  "30:1",
        "40:1", "50:1", "100:1", "150:1", "200:1", "300:1", "400:1", "500:1"};
    return items;
}

double zoom_factor(std::string_view item) {
    const auto colon = item.find(':');
    if (colon == std::string_view::npos || colon == 0) return 1;
    double z = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + colon, z);
    // Only a whole parse of the text before the colon is accepted, so "x:1", "2a:1" and "0.5:1"
    // all give 1.
    if (ec != std::errc() || end != item.data() + colon || !usable_zoom(z)) return 1;
    return z;
}

AxisRange empty_frequency_view(double band_hz, int unit, double zoom) {
    if (!usable_zoom(zoom)) zoom = 1;
    if (unit <= 0) unit = 1;
    const double c = band_hz / 2 / unit;
    // For example, B = 20000 Hz in kHz (c = 10) at zoom 4 gives 7.5 .. 12.5.
    return {round3(c - c / zoom), round3(c + c / zoom)};
}

AxisRange data_frequency_view(double top, double zoom, double centre) {
    if (!usable_zoom(zoom)) zoom = 1;
    if (!(top > 0) || !std::isfinite(top)) return {0, 1};
    if (!std::isfinite(centre)) centre = 0.5;
    const double width = top / zoom;
    double lower = std::clamp(centre, 0.0, 1.0) * top - width / 2;
    // Keeps the window inside 0 .. top. For example, top 10, zoom 4 and centre 0.9 give a first
    // lower end of 7.75, clamped to 7.5, so the view is 7.5 .. 10.
    lower = std::clamp(lower, 0.0, top - width);
    return {lower, lower + width};
}

ScrollBarState frequency_scroll_bar(const AxisRange& view, double top) {
    ScrollBarState s;
    if (!(top > 0) || !std::isfinite(top) || !(view.span() > 0)) return s;
    // For the view 7.5 .. 10 of top 10, the page is 2500 units, the maximum is 7500 and the
    // position is 7500.
    const double page = std::clamp(view.span() / top, 0.0, 1.0) * kScrollUnits;
    s.page = std::max(1, static_cast<int>(std::lround(page)));
    s.maximum = std::max(0, kScrollUnits - s.page);
    s.position =
        std::clamp(static_cast<int>(std::lround(view.lower / top * kScrollUnits)), 0, s.maximum);
    s.single_step = kScrollUnits / 200;
    s.page_step = std::max(1, s.page / 2);
    return s;
}

double scroll_centre(int position, int page) {
    // For position 7500 and page 2500 this gives 0.875, the centre of the clamped window rather
    // than the centre asked for.
    return (static_cast<double>(position) + static_cast<double>(page) / 2) / kScrollUnits;
}

AxisRange log_safe(const AxisRange& view, double floor) {
    AxisRange r = view;
    if (!(floor > 0) || !std::isfinite(floor)) floor = 1e-3;
    if (r.lower < floor) r.lower = floor;
    // A view that collapses onto the floor is widened to one decade above it.
    if (r.upper <= r.lower) r.upper = r.lower * 10;
    return r;
}

}  // namespace bench::analog
