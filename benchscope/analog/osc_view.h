// What the oscilloscope page decides without any user interface: frame
// shape and sample period of the time base, the time axis and its zoom
// window, the channel axes (gain, zero presets, zero drag, automatic range
// and zero), channel arithmetic, the placement of the traces on the time
// axis, the XY trace, and the run decisions (trigger reset, end of an
// acquisition).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "benchscope/analog/run_controller.h"
#include "platform/instrument/protocol.h"

namespace bench::analog {

// ---- time base ----

// Samples of one buffer-mode frame (all channels together).
inline constexpr int kOscBufferCapacity = ::instrument::protocol::kFrameSamples;
// The pause between two stream frames of a cyclic run.
inline constexpr int kOscStreamRestartMs = 50;

struct OscFrameShape {
    int capacity = kOscBufferCapacity;
    int pretrigger = 100;
};

// The capacity and pre-trigger count of the read mode: 2764 and the buffer
// pre-trigger in buffer mode, the stream size and pre-trigger in stream mode.
OscFrameShape osc_frame_shape(bool stream, int stream_capacity, int buffer_pretrigger,
                              int stream_pretrigger);

// The nominal sample period the instrument's 24 MHz clock allows for
// `capacity` samples over ten divisions. 0 for unusable input.
double osc_quantised_period(double time_per_div, int capacity);

// ---- time axis ----

struct TimeUnit {
    double multiplier = 1;  // 1, 1000 or 1000000
    const char* title = "сек";
};
// The unit that puts `largest_seconds` (the largest absolute time on the
// axis) into [10, 10000): seconds, milliseconds or microseconds.
TimeUnit choose_time_unit(double largest_seconds);

// The zoom combo's factors: "1:1" … "500:1".
const std::vector<int>& osc_zoom_factors();
// "N:1" for a factor.
std::string osc_zoom_caption(int factor);

struct Span {
    double lower = 0;
    double upper = 0;
    double size() const { return upper - lower; }
    friend bool operator==(const Span&, const Span&) = default;
};

// The time axis before any frame (seconds): from -pretrigger (trigger on,
// else 0) to capacity - pretrigger sample periods; both channels in buffer
// mode share the frame, so each gets half the samples.
Span idle_time_span(double tq, int capacity, int pretrigger, bool trigger_on,
                    bool both_channels_buffer);

// The visible part of the time axis as fractions of a full range (the
// plotted data, or the idle span before any frame). The horizontal scroll
// bar shows it in 1/10000 of the range.
class OscTimeView {
public:
    static constexpr int kScrollUnits = 10000;

    // The combo's zoom: the window becomes 1/factor of the range about its
    // current centre.
    void set_zoom(int factor);
    // Back to the whole range.
    void reset();
    // The share of the range that 1:1 shows: less than all of it when the
    // instrument's fastest rate made the frame longer than ten divisions of
    // the chosen time base. A change puts the window at the frame's start.
    void set_base(double fraction);
    double base() const { return base_; }
    // The window after a zoom of the chart by other means (mouse): `shown`
    // within `range`.
    void follow(Span shown, Span range);
    // Scroll bar: the window starts at `position` (1/10000 of the range).
    void scroll_to(int position);

    // The window over `range`, kept inside it.
    Span visible(Span range) const;
    int scroll_position() const;
    int scroll_page() const;
    double page() const { return page_; }
    double centre() const { return centre_; }

private:
    void clamp();
    // Share of the range the window covers.
    double effective_page() const { return std::min(page_ * base_, 1.0); }
    double centre_ = 0.5;
    double page_ = 1.0;
    double base_ = 1.0;
};

// ---- channel axes ----

// The volts-per-division knob turned to `volts_per_div`: the axis takes the
// new span (20 divisions) and keeps where zero lies within it.
Span rescale_for_gain(Span axis, double volts_per_div);
// Zero presets "10/90" … "90/10": zero `percent` % above the bottom.
Span zero_preset_range(int percent, double volts_per_div);
// A zero marker dragged to the fraction `d` of the plot height from its top:
// the axis keeps its span and puts zero there.
Span zero_drag_range(double d, double span);
// Where a zero marker dragged to pixel `y` puts zero, as a fraction of the
// plot height from its top: it stays 8 pixels above the bottom and snaps to
// the top edge when dragged above it.
double zero_drag_fraction(double y, double plot_top, double plot_height);
// Half the span of the calculated trace's axis: ±(20 × a) × (10 × b) / 2,
// which holds the product of two traces that fill their own axes.
double calc_axis_half_span(double volts_per_div_a, double volts_per_div_b);

// Automatic range: the volts per division that show the plotted extremes:
// the larger of |mx| and |mn|, or the peak-to-peak value when smaller, over
// ten divisions. With automatic zero the trace will be centred, so half the
// peak-to-peak value is enough. Empty when there is nothing to show (a flat
// zero trace).
std::optional<double> auto_range_volts_per_div(double mx, double mn, bool auto_zero);
// Automatic zero: the axis moved so the trace sits in the middle, when it
// is off by more than a division; kept within ±20 divisions. Empty when
// the axis stays.
std::optional<Span> auto_zero_range(Span axis, double mx, double mn, double volts_per_div);

// ---- channel arithmetic ----

enum class MathOp { None, AplusB, AminusB, BplusA, BminusA, CAplusB, CAminusB, CAmulB };

struct ChannelMath {
    bool invert_a = false;  // "A=-A"
    bool invert_b = false;  // "B=-B"
    MathOp op = MathOp::None;
};

bool math_makes_c(MathOp op);

// Half the span of C's axis for `op`: the product's volts squared as
// above; a sum or difference is in volts and reaches at most 10 × (a + b),
// on an axis of its own that the product's span would squash flat.
double calc_axis_half_span(double volts_per_div_a, double volts_per_div_b, MathOp op);

// Inversion and arithmetic on the samples in place. The arithmetic runs
// only with both channels on: A=A±B and B=B±A over the named channel's
// count, C over channel B's count. Returns C's count (0 without C).
int apply_channel_math(const ChannelMath& math, std::span<double> a, int count_a, bool a_on,
                       std::span<double> b, int count_b, bool b_on, std::vector<double>& c);

// ---- traces on the time axis ----

// First x and step of an evenly spaced trace, in axis units.
struct TracePlacement {
    double x0 = 0;
    double dx = 0;
};
// A channel at its sample instants: x = (i - trigger + shift) × Td × unit,
// `shift` the frame's time shift of that channel in sample periods.
TracePlacement place_trace(int trigger, double shift, double td, double unit);
// C: against the later of the two trigger points.
TracePlacement place_trace_c(int trigger_a, int trigger_b, double td, double unit);
// The plotted time range of a frame (seconds) over the traces it has.
std::optional<Span> frame_time_span(int count_a, int trigger_a, double shift_a, int count_b,
                                    int trigger_b, double shift_b, double td);

// XY view: (A[i], B[i]) for i below the smaller count.
void build_xy(std::span<const double> a, int count_a, std::span<const double> b, int count_b,
              std::vector<double>& x, std::vector<double>& y);

// Extremes of the first `count` samples; empty for none.
std::optional<Span> sample_extremes(std::span<const double> samples, int count);

// ---- smoothing menu ----

struct Smoothing {
    int levels = 0;  // 0 = off
    int order = 4;
};
// "Нет", "Минимальное", "Среднее", "Максимальное": 0..3; other non-zero
// values count as maximal.
Smoothing smoothing_for_level(int level);

// ---- run decisions ----

// What a setting change does to the acquisition in flight.
enum class ResetAction {
    None,             // nothing in flight that matters
    RetryLater,       // too young to cut off: decide again in a moment
    RestartStream,    // stop the stream and start a fresh one
    SkipBufferFrame,  // let a buffer-mode run move on to its next frame
};
ResetAction decide_trigger_reset(bool acquiring, bool trigger_on, bool force, uint64_t elapsed_ms,
                                 uint32_t wait_ms, bool stream);

}  // namespace bench::analog
