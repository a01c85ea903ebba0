#include "benchscope/analog/measure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "benchscope/analog/acquisition_state.h"

namespace bench::analog {

void compute_general_params(const double* samples, int count, GeneralParams& record, double fs) {
    record = GeneralParams{};
    if (samples == nullptr || count <= 0) return;

    // Summing the distances from the first sample keeps the mean exact for a
    // constant signal (no false variable component or crossings from
    // rounding) and accurate for a small signal on a large offset.
    double ref = 0;
    for (int i = 0; i < count; ++i)
        if (std::isfinite(samples[i])) {
            ref = samples[i];
            break;
        }
    // Sums in kLanes interleaved parts: one running sum would wait for the
    // previous addition at every sample.
    constexpr int kLanes = 4;
    double sum_l[kLanes] = {};
    double sq_l[kLanes] = {};
    double mx = -std::numeric_limits<double>::infinity();
    double mn = std::numeric_limits<double>::infinity();
    int finite = 0;
    for (int i = 0; i < count; ++i) {
        const double x = samples[i];
        if (!std::isfinite(x)) continue;
        sum_l[i % kLanes] += x - ref;
        sq_l[i % kLanes] += x * x;
        mx = std::max(mx, x);
        mn = std::min(mn, x);
        ++finite;
    }
    if (finite == 0) return;
    const double sum = (sum_l[0] + sum_l[1]) + (sum_l[2] + sum_l[3]);
    const double sum_sq = (sq_l[0] + sq_l[1]) + (sq_l[2] + sq_l[3]);
    const double mean = ref + sum / finite;

    // The spread around the mean and the mean-level crossings in one more
    // pass: a stream frame is a quarter of a million samples.
    const bool find_frequency = std::isfinite(fs) && fs > 0;
    const double gap = find_frequency ? min_crossing_gap(fs) : 0;
    double var_l[kLanes] = {};
    double last = 0;
    bool have_first = false;
    double span = 0;
    int intervals = 0;
    double prev = samples[0] - mean;
    for (int i = 0; i < count; ++i) {
        const double cur = samples[i] - mean;
        if (std::isfinite(samples[i])) var_l[i % kLanes] += cur * cur;
        if (i == 0 || i > count - 2 || !find_frequency) {
            prev = cur;
            continue;
        }
        const double before = prev;
        prev = cur;
        if (!std::isfinite(before) || !std::isfinite(cur)) continue;
        if (before == 0 || before * cur > 0) continue;
        const double m = i + cur / (before - cur);
        if (!(m - last > gap)) continue;
        if (have_first) {
            span += m - last;
            ++intervals;
        }
        have_first = true;
        last = m;
    }
    const double var = ((var_l[0] + var_l[1]) + (var_l[2] + var_l[3])) / finite;

    record.mean = mean;
    record.maximum = mx;
    record.minimum = mn;
    record.deviation = var > 0 ? std::sqrt(var) : 0;
    // Squares of huge samples can overflow even though each sample is finite.
    const double ms = sum_sq / finite;
    record.rms = std::isfinite(ms) ? std::sqrt(ms) : 0;
    if (!std::isfinite(record.mean) || !std::isfinite(record.deviation)) {
        record = GeneralParams{};
        return;
    }

    if (!find_frequency) return;
    if (intervals > 3 && count / 2.0 > intervals && span > 0) {
        const double period = 2 * span / intervals;
        record.frequency = fs / period;
        if (!std::isfinite(record.frequency)) record.frequency = 0;
    }
}

GeneralParams compute_general_params(std::span<const double> samples, double fs) {
    GeneralParams p;
    const int count =
        static_cast<int>(std::min<std::size_t>(samples.size(), std::numeric_limits<int>::max()));
    compute_general_params(samples.data(), count, p, fs);
    return p;
}

// ---- texts ----

std::string fixed_text(double value, int width, int precision) {
    if (!std::isfinite(value)) return {};
    // Large enough for any double in fixed notation with a small precision.
    char buf[400];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (res.ec != std::errc()) return {};
    std::string s(buf, res.ptr);
    // printf prints a negative zero as "-0.00"; the labels never show a sign
    // for zero.
    if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    if (static_cast<int>(s.size()) < width)
        s.insert(0, static_cast<std::size_t>(width) - s.size(), ' ');
    return s;
}

VoltUnit choose_volt_unit(double volts, bool shows_mv) {
    const double v = std::fabs(volts);
    if (shows_mv) return v > 1.1 ? VoltUnit::Volts : VoltUnit::Millivolts;
    return v < 0.9 ? VoltUnit::Millivolts : VoltUnit::Volts;
}

bool shows_millivolts(const std::string& label_text) {
    const std::string suffix = kMillivoltSuffix;
    return label_text.size() >= suffix.size() &&
           label_text.compare(label_text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string format_voltage(double volts, VoltUnit unit) {
    if (!std::isfinite(volts)) return {};
    if (unit == VoltUnit::Millivolts) return fixed_text(volts * 1000, 5, 2) + kMillivoltSuffix;
    return fixed_text(volts, 5, 2) + kVoltSuffix;
}

VoltageTexts format_channel_voltages(const GeneralParams& p, const std::string& shown_uc,
                                     const std::string& shown_uv) {
    VoltageTexts t;
    t.uc = format_voltage(p.mean, choose_volt_unit(p.mean, shows_millivolts(shown_uc)));
    const VoltUnit uv_unit = choose_volt_unit(p.deviation, shows_millivolts(shown_uv));
    t.uv = format_voltage(p.deviation, uv_unit);
    t.urms = format_voltage(p.rms, uv_unit);
    return t;
}

std::string format_frequency(double hz) {
    if (!std::isfinite(hz) || hz == 0) return kFrequencyUndetermined;
    if (hz > 5000) return fixed_text(hz / 1000, 5, 2) + " кГц";
    if (hz > 1000) return fixed_text(hz, 5, 0) + " Гц";
    return fixed_text(hz, 5, 1) + " Гц";
}

// ---- frames ----

ChannelParams measure_channel(bool on, std::span<const double> samples, double td) {
    ChannelParams c;
    if (!on || samples.empty()) return c;
    c.shown = true;
    const double fs = (std::isfinite(td) && td > 0) ? 1.0 / td : 0.0;
    c.params = compute_general_params(samples, fs);
    return c;
}

FrameParams measure_frame(const FrameView& f) {
    FrameParams p;
    p.a = measure_channel(f.a_on, f.a, f.td);
    p.b = measure_channel(f.b_on, f.b, f.td);
    p.c = measure_channel(f.c_on, f.c, f.td);
    return p;
}

FrameView frame_view(const AnalogAcquisitionState& st) {
    FrameView f;
    f.td = st.command.td;
    f.a_on = st.channel_a_on;
    f.b_on = st.channel_b_on;
    const auto clamp_count = [](int n, std::size_t size) {
        return static_cast<std::size_t>(std::clamp<long long>(n, 0, static_cast<long long>(size)));
    };
    f.a =
        std::span<const double>(st.samples_a.data(), clamp_count(st.count_a, st.samples_a.size()));
    f.b =
        std::span<const double>(st.samples_b.data(), clamp_count(st.count_b, st.samples_b.size()));
    return f;
}

}  // namespace bench::analog
