#include "benchscope/analog/measure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "benchscope/analog/acquisition_state.h"

namespace bench::analog {

namespace {

// Two doubles in one SSE register, and the lane masks comparisons give.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
typedef long long Mask __attribute__((vector_size(2 * sizeof(long long))));

inline Pair load_pair(const double* p) {
    Pair v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// All ones in the lanes that hold a finite number (not a NaN, not infinite).
inline Mask finite_mask(Pair x) {
    const Pair magnitude =
        reinterpret_cast<Pair>(reinterpret_cast<Mask>(x) & std::numeric_limits<long long>::max());
    return magnitude <= std::numeric_limits<double>::max();
}

// x where the mask is set, +0 elsewhere.
inline Pair masked(Pair x, Mask m) {
    return reinterpret_cast<Pair>(reinterpret_cast<Mask>(x) & m);
}

// a where the mask is set, b elsewhere.
inline Pair select(Mask m, Pair a, Pair b) {
    return reinterpret_cast<Pair>((reinterpret_cast<Mask>(a) & m) |
                                  (reinterpret_cast<Mask>(b) & ~m));
}

}  // namespace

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
    // Sums in four interleaved lanes, lane i % 4, two of them to a vector:
    // one running sum would wait for the previous addition at every sample.
    // A sample that is not finite adds zero and leaves the extremes alone,
    // through masks rather than branches; a stream frame is a quarter of a
    // million samples.
    struct Lanes {
        Pair sum{}, sq{}, n{};
        Pair mx = Pair{} - std::numeric_limits<double>::infinity();
        Pair mn = Pair{} + std::numeric_limits<double>::infinity();
    };
    Lanes lo, hi;  // lanes 0, 1 and 2, 3
    const Pair one = Pair{} + 1.0;
    const auto add = [&](Lanes& l, Pair x) {
        const Mask f = finite_mask(x);
        l.sum += masked(x - ref, f);
        l.sq += masked(x * x, f);
        l.n += masked(one, f);
        l.mx = select(f & (x > l.mx), x, l.mx);
        l.mn = select(f & (x < l.mn), x, l.mn);
    };
    const int whole = count - count % 4;
    for (int i = 0; i < whole; i += 4) {
        add(lo, load_pair(samples + i));
        add(hi, load_pair(samples + i + 2));
    }
    double sum_s[4], sq_s[4], n_s[4], mx_s[4], mn_s[4];
    for (int j = 0; j < 4; ++j) {
        const Lanes& l = j < 2 ? lo : hi;
        sum_s[j] = l.sum[j % 2];
        sq_s[j] = l.sq[j % 2];
        n_s[j] = l.n[j % 2];
        mx_s[j] = l.mx[j % 2];
        mn_s[j] = l.mn[j % 2];
    }
    for (int i = whole; i < count; ++i) {
        const double x = samples[i];
        if (!std::isfinite(x)) continue;
        const int j = i - whole;
        sum_s[j] += x - ref;
        sq_s[j] += x * x;
        n_s[j] += 1.0;
        if (x > mx_s[j]) mx_s[j] = x;
        if (x < mn_s[j]) mn_s[j] = x;
    }
    const int finite = static_cast<int>((n_s[0] + n_s[1]) + (n_s[2] + n_s[3]));
    if (finite == 0) return;
    const double mx = std::max(std::max(mx_s[0], mx_s[1]), std::max(mx_s[2], mx_s[3]));
    const double mn = std::min(std::min(mn_s[0], mn_s[1]), std::min(mn_s[2], mn_s[3]));
    const double sum = (sum_s[0] + sum_s[1]) + (sum_s[2] + sum_s[3]);
    const double sum_sq = (sq_s[0] + sq_s[1]) + (sq_s[2] + sq_s[3]);
    const double mean = ref + sum / finite;

    // The second pass: the spread around the mean, in the same lanes, and
    // the crossings of the mean level between sample k - 1 and sample k for
    // k = 1 ... count - 2. A pair whose distances from the mean have a
    // positive product (or a NaN one) cannot cross: the four pairs ending in
    // a block of four samples are ruled out with one vector test, and only a
    // block that holds a candidate is looked at sample by sample.
    const bool find_frequency = std::isfinite(fs) && fs > 0;
    const double gap = find_frequency ? min_crossing_gap(fs) : 0;
    double last = 0;
    bool have_first = false;
    double span = 0;
    int intervals = 0;
    const auto test_pair = [&](int k) {
        if (k < 1 || k > count - 2) return;
        const double prev = samples[k - 1] - mean;
        const double cur = samples[k] - mean;
        if (!std::isfinite(prev) || !std::isfinite(cur)) return;
        if (prev == 0 || prev * cur > 0) return;
        const double m = k + cur / (prev - cur);
        if (!(m - last > gap)) return;
        if (have_first) {
            span += m - last;
            ++intervals;
        }
        have_first = true;
        last = m;
    };
    Pair var_lo{}, var_hi{};
    Pair before{};  // distances of samples i - 2, i - 1 (zeros before the first block)
    for (int i = 0; i < whole; i += 4) {
        const Pair x0 = load_pair(samples + i);
        const Pair x1 = load_pair(samples + i + 2);
        const Pair d0 = x0 - mean;
        const Pair d1 = x1 - mean;
        var_lo += masked(d0 * d0, finite_mask(x0));
        var_hi += masked(d1 * d1, finite_mask(x1));
        if (find_frequency) {
            const Pair p0 = __builtin_shufflevector(before, d0, 1, 2);
            const Pair p1 = __builtin_shufflevector(d0, d1, 1, 2);
            const Mask may = (p0 * d0 <= 0) | (p1 * d1 <= 0);
            if ((may[0] | may[1]) != 0)
                for (int k = i; k < i + 4; ++k) test_pair(k);
        }
        before = d1;
    }
    double var_t[4] = {var_lo[0], var_lo[1], var_hi[0], var_hi[1]};
    for (int i = whole; i < count; ++i) {
        const double d = samples[i] - mean;
        if (std::isfinite(samples[i])) var_t[i - whole] += d * d;
        if (find_frequency) test_pair(i);
    }
    const double var = ((var_t[0] + var_t[1]) + (var_t[2] + var_t[3])) / finite;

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
