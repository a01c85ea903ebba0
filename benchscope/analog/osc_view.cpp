/*
 * Side-effect-free calculations behind the oscilloscope view: the shape of a frame and its sample
 * period quantised to the clock, the time unit, the zoom window, channel-axis ranges, channel
 * arithmetic, where traces sit on the time axis, and the trigger-reset decision. OscTimeView keeps
 * the visible window as fractions of a data span that is given on each call: centre_ is the
 * window's centre and page_ its zoom page. base_ is the share of the frame that 1:1 shows, and
 * clamp keeps page_ at most 1/base_ and the window inside the span after every change. Channel
 * axes span 20 divisions of the gain.
 */
#include "benchscope/analog/osc_view.h"

#include <algorithm>
#include <cmath>

namespace bench::analog {

namespace {
// Sample periods are whole ticks of this clock.
constexpr double kClockHz = 24'000'000.0;
constexpr double kDivisions = 20.0;  // of a channel axis
// A zero marker stays this far above the plot's bottom edge.
constexpr double kZeroBottomMargin = 8.0;

bool usable(double x) {
    return std::isfinite(x);
}
}  // namespace

// ---- time base ----

OscFrameShape osc_frame_shape(bool stream, int stream_capacity, int buffer_pretrigger,
                              int stream_pretrigger) {
    if (stream) return {stream_capacity, stream_pretrigger};
    return {kOscBufferCapacity, buffer_pretrigger};
}

double osc_quantised_period(double time_per_div, int capacity) {
    if (!usable(time_per_div) || time_per_div <= 0 || capacity <= 0) return 0;
    // At 1 ms/div and a capacity of 8192, 10 ms / 8192 × 24e6 ≈ 29.3, which rounds to 29 ticks,
    // about 1.208 µs. The period is never less than one tick, and bad input gives 0.
    const double ticks = std::round(10 * time_per_div / capacity * kClockHz);
    return std::max(ticks, 1.0) / kClockHz;
}

// ---- time axis ----

TimeUnit choose_time_unit(double largest_seconds) {
    const double t = std::fabs(largest_seconds);
    // A largest time of 10 s or more, 0, or a non-finite value keeps seconds. From 0.01 s it uses
    // ms, and below that µs: 0.005 s becomes 5000 µs.
    if (!usable(t) || t >= 10 || t == 0) return {1, "сек"};
    if (t * 1e3 >= 10) return {1e3, "мс"};
    return {1e6, "мкс"};
}

const std::vector<int>& osc_zoom_factors() {
    static const std::vector<int> factors = {1,  2,  3,   4,   5,   10,  20,  30,
                                             40, 50, 100, 150, 200, 300, 400, 500};
    return factors;
}

std::string osc_zoom_caption(int factor) {
    return std::to_string(factor) + ":1";
}

Span idle_time_span(double tq, int capacity, int pretrigger, bool trigger_on,
                    bool both_channels_buffer) {
    double cap = capacity;
    double pre = trigger_on ? pretrigger : 0;
    if (both_channels_buffer) {
        cap /= 2;
        pre /= 2;
    }
    return {-pre * tq, (cap - pre) * tq};
}

void OscTimeView::set_zoom(int factor) {
    // A factor below 1 counts as 1.
    page_ = 1.0 / std::max(factor, 1);
    clamp();
}

void OscTimeView::set_base(double fraction) {
    if (!usable(fraction) || !(fraction > 0)) fraction = 1.0;
    fraction = std::clamp(fraction, 1e-6, 1.0);
    // The same base keeps the scroll position. Only a new frame length moves the window back to
    // the start.
    if (fraction == base_) return;
    base_ = fraction;
    // A new frame length: the window starts where the frame does, with the
    // trigger point.
    centre_ = effective_page() / 2;
    clamp();
}

void OscTimeView::reset() {
    centre_ = 0.5;
    page_ = 1.0;
}

void OscTimeView::follow(Span shown, Span range) {
    const double size = range.size();
    if (!(size > 0) || !usable(shown.lower) || !usable(shown.upper) || !(shown.size() > 0)) return;
    // The inverse of visible: the shown width and centre as fractions of the span, with the width
    // measured against base_. Empty or non-finite input changes nothing.
    page_ = shown.size() / size / base_;
    centre_ = ((shown.lower + shown.upper) / 2 - range.lower) / size;
    clamp();
}

void OscTimeView::scroll_to(int position) {
    // The position is the window's left edge in units of kScrollUnits, and it is turned back into
    // a centre.
    centre_ = static_cast<double>(position) / kScrollUnits + effective_page() / 2;
    clamp();
}

void OscTimeView::clamp() {
    if (!(page_ > 0) || !usable(page_)) page_ = 1.0;
    // The page may not exceed 1/base_. The centre is then kept at least half a window from each
    // end.
    page_ = std::min(page_, 1.0 / base_);
    if (!usable(centre_)) centre_ = 0.5;
    const double p = effective_page();
    centre_ = std::clamp(centre_, p / 2, 1.0 - p / 2);
}

Span OscTimeView::visible(Span range) const {
    const double size = range.size();
    const double p = effective_page();
    // With a span of 0..20, centre 0.5 and a window of 0.25, the visible part is 7.5..12.5.
    const double lo = range.lower + (centre_ - p / 2) * size;
    return {lo, lo + p * size};
}

int OscTimeView::scroll_position() const {
    return static_cast<int>(std::lround((centre_ - effective_page() / 2) * kScrollUnits));
}

int OscTimeView::scroll_page() const {
    return std::max(1, static_cast<int>(std::lround(effective_page() * kScrollUnits)));
}

// ---- channel axes ----

Span rescale_for_gain(Span axis, double volts_per_div) {
    // Keeps the zero at the same fraction of the axis: −5..15 at 2 V/div (a = 40) becomes −10..30.
    // An axis that is empty or not finite is returned unchanged.
    const double a = kDivisions * volts_per_div;
    const double size = axis.size();
    if (!usable(a) || a <= 0 || !(size > 0)) return axis;
    return {a * axis.lower / size, a * axis.upper / size};
}

Span zero_preset_range(int percent, double volts_per_div) {
    const double t = percent / 100.0;
    const double a = kDivisions * volts_per_div;
    // The percentage places the zero from the bottom: 25 % at 1 V/div gives −15..5.
    return {a * (t - 1), a * t};
}

Span zero_drag_range(double d, double span) {
    return {-(1 - d) * span, d * span};
}

double zero_drag_fraction(double y, double plot_top, double plot_height) {
    // y is clamped so that the zero stays kZeroBottomMargin pixels above the bottom. A plot no
    // taller than that margin gives the middle.
    if (!(plot_height > kZeroBottomMargin)) return 0.5;
    const double bottom_limit = plot_top + plot_height - kZeroBottomMargin;
    const double at = std::clamp(y, plot_top, bottom_limit);
    return (at - plot_top) / plot_height;
}

double calc_axis_half_span(double volts_per_div_a, double volts_per_div_b) {
    return (kDivisions * volts_per_div_a) * (10 * volts_per_div_b) / 2;
}

double calc_axis_half_span(double volts_per_div_a, double volts_per_div_b, MathOp op) {
    if (op == MathOp::CAplusB || op == MathOp::CAminusB)
        return kDivisions / 2 * (volts_per_div_a + volts_per_div_b);
    return calc_axis_half_span(volts_per_div_a, volts_per_div_b);
}

std::optional<double> auto_range_volts_per_div(double mx, double mn, bool auto_zero) {
    if (!usable(mx) || !usable(mn)) return std::nullopt;
    // The smaller of the larger absolute value and the peak-to-peak value. For 3 and −1 this is
    // min(3, 4) = 3, which gives 0.3 V/div. With automatic zero it is 4/2 = 2, which gives 0.2
    // V/div.
    double v = std::min(std::max(std::fabs(mx), std::fabs(mn)), std::fabs(mx - mn));
    // Halving the smaller of the two would clip a trace that is already
    // centred on zero; centred by automatic zero, any trace needs half its
    // peak-to-peak value.
    if (auto_zero) v = std::fabs(mx - mn) / 2;
    if (!(v > 0)) return std::nullopt;
    return v / 10;
}

std::optional<Span> auto_zero_range(Span axis, double mx, double mn, double volts_per_div) {
    const double a = kDivisions * volts_per_div;
    if (!usable(mx) || !usable(mn) || !(a > 0)) return std::nullopt;
    const double g = (mx + mn - axis.upper - axis.lower) / 2;
    // g is how far the data's centre lies from the axis's centre. The axis moves only when g is
    // more than one division, that is when |g| exceeds volts_per_div. It is then pulled back
    // within ±a.
    if (!(std::fabs(g) * kDivisions > a)) return std::nullopt;
    Span moved{axis.lower + g, axis.upper + g};
    if (moved.upper > a) {
        const double back = moved.upper - a;
        moved.lower -= back;
        moved.upper -= back;
    }
    if (moved.lower < -a) {
        const double up = -a - moved.lower;
        moved.lower += up;
        moved.upper += up;
    }
    return moved;
}

// ---- channel arithmetic ----

bool math_makes_c(MathOp op) {
    return op == MathOp::CAplusB || op == MathOp::CAminusB || op == MathOp::CAmulB;
}

int apply_channel_math(const ChannelMath& math, std::span<double> a, int count_a, bool a_on,
                       std::span<double> b, int count_b, bool b_on, std::vector<double>& c) {
    const auto na =
        static_cast<std::size_t>(std::clamp<int>(count_a, 0, static_cast<int>(a.size())));
    const auto nb =
        static_cast<std::size_t>(std::clamp<int>(count_b, 0, static_cast<int>(b.size())));
    // Inversion happens in place on each channel that is on, before any combination.
    if (math.invert_a && a_on)
        for (std::size_t i = 0; i < na; ++i) a[i] = -a[i];
    if (math.invert_b && b_on)
        for (std::size_t i = 0; i < nb; ++i) b[i] = -b[i];
    c.clear();
    if (!(a_on && b_on) || math.op == MathOp::None) return 0;

    // The other channel may hold fewer samples (a truncated frame): only
    // the samples both have take part.
    switch (math.op) {
        // These operations overwrite A or B in place and make no C, so 0 is returned.
        case MathOp::AplusB:
            for (std::size_t i = 0; i < std::min(na, nb); ++i) a[i] += b[i];
            return 0;
        case MathOp::AminusB:
            for (std::size_t i = 0; i < std::min(na, nb); ++i) a[i] -= b[i];
            return 0;
        case MathOp::BplusA:
            for (std::size_t i = 0; i < std::min(na, nb); ++i) b[i] += a[i];
            return 0;
        case MathOp::BminusA:
            for (std::size_t i = 0; i < std::min(na, nb); ++i) b[i] -= a[i];
            return 0;
        default:
            break;
    }
    // C takes the shorter channel's length, and that length is returned as C's count.
    const std::size_t n = std::min(na, nb);
    c.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (math.op) {
            case MathOp::CAplusB:
                c[i] = a[i] + b[i];
                break;
            case MathOp::CAminusB:
                c[i] = a[i] - b[i];
                break;
            default:
                c[i] = a[i] * b[i];
                break;
        }
    }
    return static_cast<int>(n);
}

// ---- traces on the time axis ----

TracePlacement place_trace(int trigger, double shift, double td, double unit) {
    // x0 puts the trigger sample at time 0, moved by the fractional shift, and dx is one sample
    // period. Both are in the display unit.
    return {(-trigger + shift) * td * unit, td * unit};
}

TracePlacement place_trace_c(int trigger_a, int trigger_b, double td, double unit) {
    // C starts at the later of the two trigger indices, so its first sample lies at or before the
    // time of both channels.
    return {-std::max(trigger_a, trigger_b) * td * unit, td * unit};
}

std::optional<Span> frame_time_span(int count_a, int trigger_a, double shift_a, int count_b,
                                    int trigger_b, double shift_b, double td) {
    if (!(td > 0) || !usable(td)) return std::nullopt;
    std::optional<Span> out;
    auto add = [&](double lo, double hi) {
        if (!out)
            out = Span{lo, hi};
        else
            out = Span{std::min(out->lower, lo), std::max(out->upper, hi)};
    };
    // The union of the spans of both channels, from the first to the last sample. If all spans are
    // empty the result is nullopt.
    if (count_a > 0) add((-trigger_a + shift_a) * td, (count_a - 1 - trigger_a + shift_a) * td);
    if (count_b > 0) add((-trigger_b + shift_b) * td, (count_b - 1 - trigger_b + shift_b) * td);
    // A single sample has zero width, so it is widened to one period.
    if (out && !(out->size() > 0)) out = Span{out->lower, out->lower + td};
    return out;
}

void build_xy(std::span<const double> a, int count_a, std::span<const double> b, int count_b,
              std::vector<double>& x, std::vector<double>& y) {
    const auto n = static_cast<std::size_t>(std::max(
        0, std::min({count_a, count_b, static_cast<int>(a.size()), static_cast<int>(b.size())})));
    x.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
    y.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<Span> sample_extremes(std::span<const double> samples, int count) {
    const auto n =
        static_cast<std::size_t>(std::clamp<int>(count, 0, static_cast<int>(samples.size())));
    if (n == 0) return std::nullopt;
    // minmax_element returns the first smallest and the last largest sample, and only their values
    // are used.
    const auto [lo, hi] =
        std::minmax_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    return Span{*lo, *hi};
}

// ---- smoothing menu ----

Smoothing smoothing_for_level(int level) {
    // Levels 0 and 1 share the second value 4, and level 2 and every other level share 5.
    switch (level) {
        case 0:
            return {0, 4};
        case 1:
            return {1, 4};
        case 2:
            return {2, 5};
        default:
            return {3, 5};
    }
}

// ---- run decisions ----

ResetAction decide_trigger_reset(bool acquiring, bool trigger_on, bool force, uint64_t elapsed_ms,
                                 uint32_t wait_ms, bool stream) {
    // Nothing is reset unless a frame is in flight and either the trigger is on or the reset is
    // forced.
    if (!acquiring || !(trigger_on || force)) return ResetAction::None;
    // While the frame is within the wait, at elapsed ≤ wait, the reset is retried later. After
    // that a stream restarts and a buffer frame is skipped.
    if (elapsed_ms <= wait_ms) return ResetAction::RetryLater;
    return stream ? ResetAction::RestartStream : ResetAction::SkipBufferFrame;
}

}  // namespace bench::analog
