/*
 * Turns marker positions and plotted traces into label texts. value_at interpolates an evenly
 * spaced trace linearly at a marker's x. marker_readout formats the axis and value labels through
 * fixed_text. It then works out the marker 2 minus marker 1 differences from the numbers kept in
 * each label, so an empty label also empties its difference. osc_marker_readout only picks the
 * time unit.
 */
#include "benchscope/analog/marker.h"

#include <algorithm>
#include <cmath>

#include "benchscope/analog/measure.h"

namespace bench::analog {

std::optional<double> value_at(const EvenSeries& s, double t) {
    const std::size_t n = s.y.size();
    if (n < 2 || !std::isfinite(s.step) || s.step <= 0 || !std::isfinite(s.x0) || !std::isfinite(t))
        return std::nullopt;
    const double last = s.x0 + static_cast<double>(n - 1) * s.step;
    if (t < s.x0 || t > last) return std::nullopt;
    const double d = t - s.x0;
    // k is the point at or just left of t. For example, x0=0, step=0.5 and t=1.3 give k=2 and v =
    // y[2] + 0.6 × (y[3] − y[2]). The min guards against rounding at the last point, where there
    // is no next point and y[n-1] is returned.
    const double kf = std::trunc(d / s.step);
    const std::size_t k = kf <= 0 ? 0 : std::min(static_cast<std::size_t>(kf), n - 1);
    double v = s.y[k];
    if (k + 1 < n)
        v = s.y[k] + (d - static_cast<double>(k) * s.step) * (s.y[k + 1] - s.y[k]) / s.step;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::string time_unit_text(double multiplier) {
    // These are exact comparisons: any multiplier other than 1000 or 1000000 falls back to
    // seconds.
    if (multiplier == 1000) return " мс";
    if (multiplier == 1000000) return " мкс";
    return " сек";
}

std::string marker_axis_text(double t, const std::string& unit) {
    if (!std::isfinite(t)) return {};
    const double a = std::fabs(t);
    // Larger magnitudes get fewer decimals: 1234.5 gets 0, 150 gets 1, and exactly 100 still gets
    // 2.
    const int precision = a > 1000 ? 0 : a > 100 ? 1 : 2;
    return fixed_text(t, 5, precision) + unit;
}

std::string marker_value_text(double v, const std::string& unit) {
    if (!std::isfinite(v)) return {};
    return fixed_text(v, 5, 2) + unit;
}

namespace {

MarkerText axis_label(std::optional<double> t, const std::string& unit) {
    MarkerText m;
    if (t && std::isfinite(*t)) {
        m.value = t;
        m.text = marker_axis_text(*t, unit);
    }
    return m;
}

MarkerText value_label(std::optional<double> v, const std::string& unit) {
    MarkerText m;
    if (v && std::isfinite(*v)) {
        m.value = v;
        m.text = marker_value_text(*v, unit);
    }
    return m;
}

// The difference second − first, coloured by which of the two is lower.
MarkerText difference(const MarkerText& first, const MarkerText& second, bool axis,
                      const std::string& unit) {
    if (!first.value || !second.value) return {};
    const double d = *second.value - *first.value;
    MarkerText m = axis ? axis_label(d, unit) : value_label(d, unit);
    // Equal values are coloured purple, since only a strictly lower first value is green.
    if (m.value) m.colour = *first.value < *second.value ? DiffColour::Green : DiffColour::Purple;
    return m;
}

}  // namespace

MarkerReadout marker_readout(const MarkerInputs& in, const MarkerUnits& units) {
    MarkerReadout r;
    // In XY mode the time labels and the time difference stay empty.
    if (in.xy) {
        r.volt1_a = value_label(in.x1, units.a);
        r.volt2_a = value_label(in.x2, units.a);
        r.volt1_b = value_label(in.y3, units.b);
        r.volt2_b = value_label(in.y4, units.b);
    } else {
        r.time1 = axis_label(in.t1, units.axis);
        r.time2 = axis_label(in.t2, units.axis);
        r.time_diff = difference(r.time1, r.time2, true, units.axis);
        r.volt1_a = value_label(value_at(in.a, in.t1), units.a);
        r.volt2_a = value_label(value_at(in.a, in.t2), units.a);
        r.volt1_b = value_label(value_at(in.b, in.t1), units.b);
        r.volt2_b = value_label(value_at(in.b, in.t2), units.b);
    }
    // Both modes share the channel differences, computed from whichever value labels were filled.
    r.diff_a = difference(r.volt1_a, r.volt2_a, false, units.a);
    r.diff_b = difference(r.volt1_b, r.volt2_b, false, units.b);
    return r;
}

MarkerReadout osc_marker_readout(const MarkerInputs& in, double time_multiplier) {
    MarkerUnits units;
    units.axis = time_unit_text(time_multiplier);
    return marker_readout(in, units);
}

}  // namespace bench::analog
