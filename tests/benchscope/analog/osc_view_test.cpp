/*
 * Tests the window-free calculations behind the oscilloscope view: the time base's frame shape and
 * sampling period, the time axis unit, span and zoom, each channel's voltage axis, auto range and
 * auto zero, channel inversion and arithmetic, trace placement in time, smoothing levels, and two
 * decisions taken during a run. Each function takes plain numbers and returns a value, a Span, or
 * an optional that is empty when the input gives nothing usable. OscTimeView is the one object
 * with state. It keeps its zoom as a page and a centre, both fractions of the range, so the same
 * view applies to frames of any length.
 */
#include "benchscope/analog/osc_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace bench::analog {
namespace {

// Compares both ends within 1e-9, since most spans here come from products and quotients of
// doubles.
void expect_span(const Span& got, const Span& want) {
    EXPECT_NEAR(got.lower, want.lower, 1e-9) << "lower";
    EXPECT_NEAR(got.upper, want.upper, 1e-9) << "upper";
}

TEST(OscTimeBase, FrameShapeFollowsTheReadMode) {
    // With false, the 8192 and 200 do not show in the result: capacity is 2764 and pre-trigger
    // 100. With true, the capacity is 8192 and the pre-trigger 200.
    EXPECT_EQ(osc_frame_shape(false, 8192, 100, 200).capacity, 2764);
    EXPECT_EQ(osc_frame_shape(false, 8192, 100, 200).pretrigger, 100);
    EXPECT_EQ(osc_frame_shape(true, 8192, 100, 200).capacity, 8192);
    EXPECT_EQ(osc_frame_shape(true, 8192, 100, 200).pretrigger, 200);
}

TEST(OscTimeBase, PeriodIsAWholeNumberOfClockTicks) {
    struct Case {
        double tpd;
        int capacity;
        double ticks;
    };
    // Each expected tick count equals the time per division times ten, over the capacity, times
    // 24e6, rounded to the nearest whole number. For example, 1e-3 × 10 / 2764 × 24e6 = 86.83
    // gives 87, and 1.0 × 10 / 8192 × 24e6 = 29296.875 gives 29297.
    for (const Case& c : {Case{1e-3, 2764, 87},    // 86.83 ticks
                          Case{0.2e-3, 2764, 17},  // 17.37
                          Case{1.0, 8192, 29297},  // 29296.875
                          Case{1e-9, 2764, 1}}) {  // never below one tick
        SCOPED_TRACE(c.tpd);
        EXPECT_DOUBLE_EQ(osc_quantised_period(c.tpd, c.capacity), c.ticks / 24e6);
    }
    // A zero or NaN time per division, or a zero capacity, gives a period of 0.
    EXPECT_EQ(osc_quantised_period(0, 2764), 0);
    EXPECT_EQ(osc_quantised_period(NAN, 2764), 0);
    EXPECT_EQ(osc_quantised_period(1e-3, 0), 0);
}

TEST(OscTimeAxis, UnitPutsTheLargestTimeBetweenTenAndTenThousand) {
    struct Case {
        double seconds;
        double multiplier;
        const char* title;
    };
    // The unit is the largest of seconds, milliseconds and microseconds in which the time's size
    // is at least 10. So 9.99 s is 9990 ms, and 0.01 s is exactly 10 ms. But 0.00999 s is only
    // 9.99 ms, so microseconds are used. A negative time is judged by its size, and 0 stays in
    // seconds.
    for (const Case& c : {Case{10.0, 1, "сек"}, Case{13.8, 1, "сек"}, Case{9.99, 1e3, "мс"},
                          Case{0.0138, 1e3, "мс"}, Case{0.01, 1e3, "мс"}, Case{0.00999, 1e6, "мкс"},
                          Case{2.76e-5, 1e6, "мкс"}, Case{-0.05, 1e3, "мс"}, Case{0.0, 1, "сек"}}) {
        SCOPED_TRACE(c.seconds);
        const TimeUnit u = choose_time_unit(c.seconds);
        EXPECT_EQ(u.multiplier, c.multiplier);
        EXPECT_STREQ(u.title, c.title);
    }
}

TEST(OscTimeAxis, IdleSpanStartsAtThePreTriggerAndSplitsABufferBetweenTwoChannels) {
    const double tq = 5e-6;
    // With 5 µs per sample, a 2764-sample buffer and 100 pre-trigger samples, the triggered axis
    // runs from sample -100 to 2664, and the untriggered one starts at 0. When two channels share
    // the buffer, each gets half: -50 to 1332.
    expect_span(idle_time_span(tq, 2764, 100, true, false), Span{-100 * tq, 2664 * tq});
    expect_span(idle_time_span(tq, 2764, 100, false, false), Span{0, 2764 * tq});
    expect_span(idle_time_span(tq, 2764, 100, true, true), Span{-50 * tq, 1332 * tq});
}

TEST(OscTimeAxis, ZoomFactorsAndCaptions) {
    // Sixteen steps from 1:1 to 500:1; a caption is the factor followed by :1.
    const auto& f = osc_zoom_factors();
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f.front(), 1);
    EXPECT_EQ(f.back(), 500);
    EXPECT_EQ(osc_zoom_caption(150), "150:1");
}

TEST(OscTimeView, ZoomKeepsTheCentreAndStaysInsideTheRange) {
    const Span range{-1, 9};
    OscTimeView v;
    // At zoom 1 the whole range shows and the scroll page is 10000, so a scroll unit is a
    // ten-thousandth of the range.
    expect_span(v.visible(range), range);
    EXPECT_EQ(v.scroll_page(), 10000);
    EXPECT_EQ(v.scroll_position(), 0);

    v.set_zoom(4);
    // Zoom 4 over a range 10 wide shows 2.5 around the centre 4, that is 2.75 to 5.25. The left
    // edge lies 3.75 from the start of the range, which is 3750 of 10000 scroll units, and the
    // page is 2500.
    expect_span(v.visible(range), Span{2.75, 5.25});
    EXPECT_EQ(v.scroll_page(), 2500);
    EXPECT_EQ(v.scroll_position(), 3750);

    // The last valid position is 10000 − 2500 = 7500, so 9000 is pulled back and the window ends
    // at 9. Likewise -100 is pulled up to 0.
    v.scroll_to(9000);  // past the end: pulled back
    expect_span(v.visible(range), Span{6.5, 9});
    EXPECT_EQ(v.scroll_position(), 7500);
    v.scroll_to(-100);
    expect_span(v.visible(range), Span{-1, 1.5});

    v.set_zoom(1);  // a wider window than room at the edge: back inside
    expect_span(v.visible(range), range);
    // After reset, the centre is back at 0.5, the middle of the range as a fraction.
    v.reset();
    EXPECT_DOUBLE_EQ(v.centre(), 0.5);
}

TEST(OscTimeView, FollowsAZoomMadeElsewhere) {
    const Span range{0, 100};
    OscTimeView v;
    // A zoom to 20..30 on the range 0..100 becomes page 0.1 and centre 0.25. On a range 0..50,
    // that gives 10..15.
    v.follow({20, 30}, range);
    EXPECT_DOUBLE_EQ(v.page(), 0.1);
    expect_span(v.visible(range), Span{20, 30});
    // A new frame of another length keeps the same part of it.
    expect_span(v.visible({0, 50}), Span{10, 15});
    // Zoomed out beyond the data: the whole range.
    v.follow({-50, 150}, range);
    expect_span(v.visible(range), range);
    // Nonsense is ignored.
    v.follow({5, 5}, range);
    v.follow({NAN, 3}, range);
    expect_span(v.visible(range), range);
}

TEST(OscChannelAxis, GainKeepsWhereZeroLies) {
    // Zero one tenth above the bottom of a 1 V/div axis; 0.5 V/div keeps it there.
    const Span r = rescale_for_gain({-2, 18}, 0.5);
    // Both ends are multiplied by the new volts per division, -2 × 0.5 and 18 × 0.5, so zero stays
    // one tenth up. A factor of 0 leaves the range unchanged.
    EXPECT_DOUBLE_EQ(r.lower, -1);
    EXPECT_DOUBLE_EQ(r.upper, 9);
    expect_span(rescale_for_gain({-10, 10}, 0), Span{-10, 10});
}

TEST(OscChannelAxis, ZeroPresets) {
    struct Case {
        int percent;
        Span expected;
    };
    // The percentage places zero measured from the top of an axis 20 wide at 1 V/div. So 10 puts
    // zero 2 below the top, giving -18..2, and 90 gives -2..18.
    for (const Case& c : {Case{50, {-10, 10}}, Case{10, {-18, 2}}, Case{90, {-2, 18}}}) {
        SCOPED_TRACE(c.percent);
        const Span r = zero_preset_range(c.percent, 1.0);
        EXPECT_NEAR(r.lower, c.expected.lower, 1e-12);
        EXPECT_NEAR(r.upper, c.expected.upper, 1e-12);
    }
}

TEST(OscChannelAxis, ZeroDrag) {
    // A fraction 0.25 from the top of a span of 20 puts the upper end at 0.25 × 20 = 5 and the
    // lower end at -15. A fraction of 0 puts zero at the top.
    expect_span(zero_drag_range(0.25, 20), Span{-15, 5});
    expect_span(zero_drag_range(0, 20), Span{-20, 0});
    // Plot from y = 10, 400 pixels high.
    EXPECT_DOUBLE_EQ(zero_drag_fraction(110, 10, 400), 0.25);
    EXPECT_DOUBLE_EQ(zero_drag_fraction(-50, 10, 400), 0.0);            // above: snaps to the top
    EXPECT_DOUBLE_EQ(zero_drag_fraction(500, 10, 400), 392.0 / 400.0);  // 8 px above the bottom
}

TEST(OscChannelAxis, CalcAxisSpan) {
    // Without an operation, the expected half span equals 100 × a × b in both cases. For a sum or
    // difference, it is ten times the sum of the two: 10 × (1 + 1) = 20 and 10 × (0.5 + 2) = 25. A
    // product stays at 100.
    EXPECT_DOUBLE_EQ(calc_axis_half_span(1, 1), 100);
    EXPECT_DOUBLE_EQ(calc_axis_half_span(0.5, 2), 100);
    // A sum or difference is volts: it reaches 10 divisions of each channel.
    struct Case {
        double a, b;
        MathOp op;
        double half;
    };
    for (const Case& c : {Case{1, 1, MathOp::CAmulB, 100}, Case{1, 1, MathOp::CAplusB, 20},
                          Case{0.5, 2, MathOp::CAminusB, 25}, Case{0.5, 2, MathOp::CAmulB, 100}})
        EXPECT_DOUBLE_EQ(calc_axis_half_span(c.a, c.b, c.op), c.half)
            << c.a << " " << c.b << " " << static_cast<int>(c.op);
}

TEST(OscAutoRange, VoltsPerDivisionFromTheExtremes) {
    struct Case {
        double mx, mn;
        bool zero;
        double expected;
    };
    for (const Case& c : {
             // Each expected value is the smaller of two figures spread over ten divisions: the
             // larger end, and the peak-to-peak. For 2 and -2 that is 2 / 10 = 0.2 against 4 / 10.
             // For 6 and 5 it is 1 / 10 = 0.1, and for -1 and -3 it is 2 / 10 = 0.2 against 3 /
             // 10. With auto zero the peak-to-peak figure is halved, so 6 and 5 give 0.05.
             Case{2, -2, false, 0.2},  // symmetric: the larger end
             Case{6, 5, false, 0.1},   // peak-to-peak is smaller
             Case{6, 5, true, 0.05},   // centred by auto zero: half of it
             Case{2, -2, true, 0.2},   // centred already: no clipping
             Case{-1, -3, false, 0.2},
         }) {
        SCOPED_TRACE(testing::Message() << c.mx << " " << c.mn << " " << c.zero);
        const auto v = auto_range_volts_per_div(c.mx, c.mn, c.zero);
        ASSERT_TRUE(v.has_value());
        EXPECT_NEAR(*v, c.expected, 1e-12);
    }
    // Zero or equal extremes, or a NaN, give no value.
    EXPECT_FALSE(auto_range_volts_per_div(0, 0, false).has_value());
    EXPECT_FALSE(auto_range_volts_per_div(3, 3, false).has_value());
    EXPECT_FALSE(auto_range_volts_per_div(NAN, 0, false).has_value());
}

TEST(OscAutoZero, MovesTheAxisToTheTraceWithinTwentyDivisions) {
    // 0.05 V/div: span a = 1 V.
    const auto moved = auto_zero_range({-0.5, 0.5}, 0.4, 0.2, 0.05);
    // The trace's middle, (0.4 + 0.2) / 2 = 0.3, is moved to the axis centre, so -0.5..0.5 becomes
    // -0.2..0.8.
    ASSERT_TRUE(moved.has_value());
    EXPECT_NEAR(moved->lower, -0.2, 1e-12);
    EXPECT_NEAR(moved->upper, 0.8, 1e-12);
    // Far away: the top stops at +a.
    const auto clamped = auto_zero_range({-0.5, 0.5}, 6, 5, 0.05);
    // For a trace around 5.5, the shift is limited so the top stops at +a = 1. The 1 V span is
    // kept, giving 0..1.
    ASSERT_TRUE(clamped.has_value());
    EXPECT_NEAR(clamped->upper, 1.0, 1e-12);
    EXPECT_NEAR(clamped->lower, 0.0, 1e-12);
    // The same limit below: the lower end stops at -a = -1.
    const auto below = auto_zero_range({-0.5, 0.5}, -5, -6, 0.05);
    ASSERT_TRUE(below.has_value());
    EXPECT_NEAR(below->lower, -1.0, 1e-12);
    // Off by less than a division: stays.
    EXPECT_FALSE(auto_zero_range({-0.5, 0.5}, 0.06, 0.0, 0.05).has_value());
}

// One row holds the ChannelMath settings, which channels are on, the expected contents of A, B and
// C after the call, and the count it should return.
struct MathCase {
    const char* name;
    ChannelMath math;
    bool a_on, b_on;
    std::vector<double> a, b, c;
    int count_c;
};

class OscChannelMath : public ::testing::TestWithParam<MathCase> {};

TEST_P(OscChannelMath, AppliesInversionAndArithmetic) {
    const MathCase& p = GetParam();
    // A has four samples and B three, so any arithmetic covers only the first three. C starts with
    // a stale value to show that it is replaced.
    std::vector<double> a{1, 2, 3, 4};
    std::vector<double> b{10, 20, 30};  // channel B holds fewer samples
    std::vector<double> c{99};
    const int n = apply_channel_math(p.math, a, 4, p.a_on, b, 3, p.b_on, c);
    EXPECT_EQ(n, p.count_c);
    EXPECT_EQ(a, p.a);
    EXPECT_EQ(b, p.b);
    EXPECT_EQ(c, p.c);
}

// A+B and A−B overwrite A's first three samples and leave a[3] = 4, while B+A and B−A overwrite B.
// The C operations leave A and B alone, fill C with three values and return 3; otherwise C ends
// empty and 0 is returned. Inversion runs before arithmetic, so InvertThenSubtract gives -1 − 10 =
// -11.
INSTANTIATE_TEST_SUITE_P(
    Cases, OscChannelMath,
    ::testing::Values(MathCase{"None", {}, true, true, {1, 2, 3, 4}, {10, 20, 30}, {}, 0},
                      MathCase{"InvertA",
                               {true, false, MathOp::None},
                               true,
                               true,
                               {-1, -2, -3, -4},
                               {10, 20, 30},
                               {},
                               0},
                      MathCase{"InvertB",
                               {false, true, MathOp::None},
                               true,
                               true,
                               {1, 2, 3, 4},
                               {-10, -20, -30},
                               {},
                               0},
                      MathCase{"AplusB",
                               {false, false, MathOp::AplusB},
                               true,
                               true,
                               {11, 22, 33, 4},
                               {10, 20, 30},
                               {},
                               0},
                      MathCase{"AminusB",
                               {false, false, MathOp::AminusB},
                               true,
                               true,
                               {-9, -18, -27, 4},
                               {10, 20, 30},
                               {},
                               0},
                      MathCase{"BplusA",
                               {false, false, MathOp::BplusA},
                               true,
                               true,
                               {1, 2, 3, 4},
                               {11, 22, 33},
                               {},
                               0},
                      MathCase{"BminusA",
                               {false, false, MathOp::BminusA},
                               true,
                               true,
                               {1, 2, 3, 4},
                               {9, 18, 27},
                               {},
                               0},
                      MathCase{"CAplusB",
                               {false, false, MathOp::CAplusB},
                               true,
                               true,
                               {1, 2, 3, 4},
                               {10, 20, 30},
                               {11, 22, 33},
                               3},
                      MathCase{"CAminusB",
                               {false, false, MathOp::CAminusB},
                               true,
                               true,
                               {1, 2, 3, 4},
                               {10, 20, 30},
                               {-9, -18, -27},
                               3},
                      MathCase{"CAmulB",
                               {false, false, MathOp::CAmulB},
                               true,
                               true,
                               {1, 2, 3, 4},
                               {10, 20, 30},
                               {10, 40, 90},
                               3},
                      MathCase{"InvertThenSubtract",
                               {true, false, MathOp::CAminusB},
                               true,
                               true,
                               {-1, -2, -3, -4},
                               {10, 20, 30},
                               {-11, -22, -33},
                               3},
                      // Arithmetic needs both channels; inversion does not.
                      MathCase{"OnlyA",
                               {true, false, MathOp::CAplusB},
                               true,
                               false,
                               {-1, -2, -3, -4},
                               {10, 20, 30},
                               {},
                               0},
                      MathCase{"OnlyB",
                               {false, false, MathOp::AplusB},
                               false,
                               true,
                               {1, 2, 3, 4},
                               {10, 20, 30},
                               {},
                               0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OscTraces, EachChannelSitsAtItsOwnSampleInstants) {
    const double td = 10e-6;
    // 49 pre-trigger samples at 10 µs, scaled by 1e3 to milliseconds, start the trace at -49 ×
    // 0.01 = -0.49 with a step of 0.01. An offset of ±0.5 shifts it by half a sample, ±0.005.
    const TracePlacement a = place_trace(49, 0.0, td, 1e3);
    EXPECT_DOUBLE_EQ(a.x0, -0.49);
    EXPECT_DOUBLE_EQ(a.dx, 0.01);
    // B taken after A in each pair, before it, or alone.
    EXPECT_NEAR(place_trace(49, 0.5, td, 1e3).x0 - a.x0, 0.005, 1e-12);
    EXPECT_NEAR(place_trace(49, -0.5, td, 1e3).x0 - a.x0, -0.005, 1e-12);
    EXPECT_DOUBLE_EQ(place_trace(49, 0.0, td, 1e3).x0, a.x0);
    // For C, the second count, 30, sets the start: 30 samples before zero.
    EXPECT_DOUBLE_EQ(place_trace_c(10, 30, td, 1).x0, -30 * td);
}

TEST(OscTraces, FrameTimeSpanCoversTheTracesItHas) {
    const double td = 1e-3;
    // 100 samples with 9 before the trigger run from -9 ms to 90 ms, the instant of the last
    // sample. A second trace half a sample later or earlier widens the span by 0.5 ms at that end.
    const auto single = frame_time_span(100, 9, 0, 0, 0, 0, td);
    ASSERT_TRUE(single.has_value());
    EXPECT_NEAR(single->lower, -9e-3, 1e-15);
    EXPECT_NEAR(single->upper, 90e-3, 1e-15);
    const auto later = frame_time_span(100, 9, 0, 100, 9, 0.5, td);
    ASSERT_TRUE(later.has_value());
    EXPECT_NEAR(later->lower, -9e-3, 1e-15);
    EXPECT_NEAR(later->upper, 90.5e-3, 1e-15);
    const auto earlier = frame_time_span(100, 9, 0, 100, 9, -0.5, td);
    ASSERT_TRUE(earlier.has_value());
    EXPECT_NEAR(earlier->lower, -9.5e-3, 1e-15);
    EXPECT_NEAR(earlier->upper, 90e-3, 1e-15);
    // No samples, or a zero sample time, give no span.
    EXPECT_FALSE(frame_time_span(0, 0, 0, 0, 0, 0, td).has_value());
    EXPECT_FALSE(frame_time_span(10, 0, 0, 0, 0, 0, 0).has_value());
    // One sample still gives a usable range.
    const auto one = frame_time_span(1, 0, 0, 0, 0, 0, td);
    ASSERT_TRUE(one.has_value());
    EXPECT_GT(one->size(), 0);
}

TEST(OscTraces, XYPairsSamplesOverTheSmallerCount) {
    const std::vector<double> a{1, 2, 3, 4};
    const std::vector<double> b{5, 6, 7};
    std::vector<double> x, y;
    // Pairs are taken up to the smaller count, 3. A count of 0 leaves both outputs empty.
    build_xy(a, 4, b, 3, x, y);
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(y, (std::vector<double>{5, 6, 7}));
    build_xy(a, 4, b, 0, x, y);
    EXPECT_TRUE(x.empty());
    EXPECT_TRUE(y.empty());
}

TEST(OscTraces, Extremes) {
    const std::vector<double> s{3, -1, 7, 2};
    // Only the first count samples are looked at: 2 gives 3 and -1. A count past the end covers
    // just the 4 samples there, and 0 gives nothing.
    expect_span(*sample_extremes(s, 2), Span{-1, 3});
    expect_span(*sample_extremes(s, 10), Span{-1, 7});
    EXPECT_FALSE(sample_extremes(s, 0).has_value());
}

TEST(OscSmoothing, LevelsAndOrders) {
    struct Case {
        int level, levels, order;
    };
    // Levels up to 3 are kept and higher ones capped at 3. The order is 4 up to level 1 and 5 from
    // level 2.
    for (const Case& c :
         {Case{0, 0, 4}, Case{1, 1, 4}, Case{2, 2, 5}, Case{3, 3, 5}, Case{7, 3, 5}}) {
        const Smoothing s = smoothing_for_level(c.level);
        EXPECT_EQ(s.levels, c.levels) << c.level;
        EXPECT_EQ(s.order, c.order) << c.level;
    }
}

TEST(OscRun, TriggerResetDecision) {
    struct Case {
        bool acquiring, trigger, force;
        uint64_t elapsed;
        bool stream;
        ResetAction expected;
    };
    // The wait passed in is 300. Nothing is done unless acquiring, and nothing without a trigger
    // or a force. While the elapsed time is not above the wait, the answer is RetryLater. After
    // it, a buffer frame is skipped and a stream restarted. A force acts with no trigger, but
    // still only after the wait.
    for (const Case& c : {
             Case{false, true, true, 1000, false, ResetAction::None},
             Case{true, false, false, 1000, false, ResetAction::None},
             Case{true, true, false, 300, false,
                  ResetAction::RetryLater},  // not more than the wait
             Case{true, true, false, 301, false, ResetAction::SkipBufferFrame},
             Case{true, true, false, 301, true, ResetAction::RestartStream},
             Case{true, false, true, 5000, true, ResetAction::RestartStream},
             Case{true, false, true, 10, true, ResetAction::RetryLater},
         }) {
        SCOPED_TRACE(testing::Message()
                     << c.acquiring << c.trigger << c.force << " " << c.elapsed << c.stream);
        EXPECT_EQ(decide_trigger_reset(c.acquiring, c.trigger, c.force, c.elapsed, 300, c.stream),
                  c.expected);
    }
}

TEST(OscRun, EndOfAcquisition) {
    struct Case {
        RunKind kind;
        bool ready, down, stream, suppressed;
        EndDecision expected;
    };
    // The result says whether to draw and what comes next. A single run always finishes. A cyclic
    // run starts again at once for a buffer and after the timer for a stream, but finishes when
    // data or the button is missing. A frame is drawn only for a run whose data is ready, whose
    // button is down and whose drawing is not suppressed.
    for (const Case& c : {
             Case{RunKind::Single, true, true, false, false, {true, NextStep::Finish}},
             Case{RunKind::Single, true, true, false, true, {false, NextStep::Finish}},
             Case{RunKind::Single, false, false, true, false, {false, NextStep::Finish}},
             Case{RunKind::Cyclic, true, true, false, false, {true, NextStep::StartNow}},
             Case{RunKind::Cyclic, true, true, true, false, {true, NextStep::StartAfterTimer}},
             Case{RunKind::Cyclic, true, true, false, true, {false, NextStep::StartNow}},
             Case{
                 RunKind::Cyclic, true, false, false, false, {false, NextStep::Finish}},  // stopped
             Case{RunKind::Cyclic, false, true, true, false, {false, NextStep::Finish}},  // read
                                                                                          // error
             Case{RunKind::None, true, true, false, false, {false, NextStep::Finish}},
         }) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.kind) << c.ready << c.down << c.stream << c.suppressed);
        EXPECT_EQ(decide_end_of_acquisition(c.kind, c.ready, c.down, c.stream, c.suppressed),
                  c.expected);
    }
}

}  // namespace
}  // namespace bench::analog
