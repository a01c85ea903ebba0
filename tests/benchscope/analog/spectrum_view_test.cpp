// The spectrum chart's axes: decibels, amplitude ranges, frequency unit,
// window and scroll bar.
#include "benchscope/analog/spectrum_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace bench::analog {
namespace {

TEST(SpectrumDecibels, AgainstTheTwoReferences) {
    // dB = 20·log10(m / ref), so 0.775 V reads 0 dB and ten times that reads 20 dB.
    EXPECT_NEAR(magnitude_db(0.775, kDbReferenceVolts), 0, 1e-12);
    EXPECT_NEAR(magnitude_db(7.75, kDbReferenceVolts), 20, 1e-12);
    EXPECT_DOUBLE_EQ(magnitude_db(0, kDbReferenceVolts), kDbFloor);
    // Tiny and negative magnitudes are clamped to the floor instead of going to −∞ or NaN.
    EXPECT_DOUBLE_EQ(magnitude_db(1e-9, kDbReferenceVolts), kDbFloor);
    EXPECT_DOUBLE_EQ(magnitude_db(-1, kDbReferenceVolts), kDbFloor);
    // A reference of a millivolt or less says nothing: everything at the floor.
    EXPECT_DOUBLE_EQ(magnitude_db(0.001, 0.001), kDbFloor);
    // A reference just above a millivolt behaves normally.
    EXPECT_NEAR(magnitude_db(0.002, 0.0011), 20 * std::log10(0.002 / 0.0011), 1e-12);
}

TEST(SpectrumDecibels, UmaxPutsTheLargestLineAtZero) {
    const std::vector<double> m = {0.5, 0, 2.0, 0.2, 1e-6};
    // Umax uses the third argument, the largest magnitude, as the reference: 2.0 → 0 dB and 0.2 →
    // −20 dB. The 1e-6 line sits at the floor.
    const auto y = amplitude_trace(m, AmplitudeScale::DbUmax, 2.0);
    ASSERT_EQ(y.size(), m.size());
    EXPECT_DOUBLE_EQ(y[2], 0);
    EXPECT_DOUBLE_EQ(y[1], kDbFloor);
    EXPECT_NEAR(y[3], -20, 1e-12);
    EXPECT_DOUBLE_EQ(y[4], kDbFloor);
    // The linear scale returns the magnitudes unchanged.
    EXPECT_EQ(amplitude_trace(m, AmplitudeScale::Linear, 2.0), m);
    EXPECT_NEAR(amplitude_trace(m, AmplitudeScale::DbVolts, 2.0)[2], 20 * std::log10(2.0 / 0.775),
                1e-12);
    // Silence in Umax scale: every line at the floor, no division by zero.
    for (double v : amplitude_trace(std::vector<double>(4, 0.0), AmplitudeScale::DbUmax, 0))
        EXPECT_DOUBLE_EQ(v, kDbFloor);
}

TEST(SpectrumAmplitudeAxis, RangesOfEachScale) {
    // In the linear scale the axis spans 20 divisions of the knob value, so 0.5 V/div gives 0 ..
    // 10.
    EXPECT_EQ(amplitude_axis(AmplitudeScale::DbVolts, 1), (AxisRange{-60.1, 25}));
    EXPECT_EQ(amplitude_axis(AmplitudeScale::DbUmax, 1), (AxisRange{-60.1, 0.1}));
    EXPECT_EQ(amplitude_axis(AmplitudeScale::Linear, 0.5), (AxisRange{0, 10}));
    EXPECT_TRUE(shows_db_range({-60.1, 25}));
    EXPECT_TRUE(shows_db_range({-60.1, 0.1}));
    EXPECT_FALSE(shows_db_range({0, 10}));
    // The Umax flag only matters when dB is on.
    EXPECT_EQ(amplitude_scale(false, true), AmplitudeScale::Linear);
    EXPECT_EQ(amplitude_scale(true, false), AmplitudeScale::DbVolts);
    EXPECT_EQ(amplitude_scale(true, true), AmplitudeScale::DbUmax);
}

// Rescaling keeps the fraction of the axis where zero sits. In {−5, 15} zero is a quarter up, so
// at knob 0.1 the 2-unit span becomes −0.5 .. 1.5.
TEST(SpectrumAmplitudeAxis, GainKnobKeepsTheZeroInPlace) {
    struct Case {
        AxisRange axis;
        double knob;
        AxisRange expected;
    };
    const Case cases[] = {
        {{0, 20}, 2, {0, 40}},      // zero at the bottom stays there
        {{-10, 10}, 0.5, {-5, 5}},  // centred stays centred
        {{-5, 15}, 1, {-5, 15}},    // a quarter up
        {{-5, 15}, 0.1, {-0.5, 1.5}},
        {{3, 3}, 1, {0, 20}},  // an empty axis starts over at the bottom
    };
    for (const Case& c : cases) {
        const AxisRange r = rescale_amplitude_axis(c.axis, c.knob);
        EXPECT_NEAR(r.lower, c.expected.lower, 1e-12) << c.axis.lower << ".." << c.axis.upper;
        EXPECT_NEAR(r.upper, c.expected.upper, 1e-12) << c.axis.lower << ".." << c.axis.upper;
        EXPECT_NEAR(volts_per_div_of_axis(r), c.knob, 1e-12);
    }
}

TEST(SpectrumFrequency, BandAndUnit) {
    // The band is ten times the rate setting.
    EXPECT_DOUBLE_EQ(spectrum_band(1000), 10000);
    EXPECT_DOUBLE_EQ(spectrum_band(1600), 16000);
    // 10 x 7 Hz is no divider of the clock: the band is the nearest rate.
    EXPECT_DOUBLE_EQ(spectrum_band(7), 24e6 / std::round(24e6 / 70));
    EXPECT_EQ(frequency_unit(10000), 1);
    // Hz are used up to a 10 kHz band and kHz above it.
    EXPECT_EQ(frequency_unit(10001), 1000);
    EXPECT_EQ(frequency_axis_title(1), "Гц");
    EXPECT_EQ(frequency_axis_title(1000), "кГц");
    EXPECT_EQ(frequency_unit_text(1), " Гц");
    EXPECT_EQ(frequency_unit_text(1000), " кГц");
}

TEST(SpectrumFrequency, ZoomItems) {
    ASSERT_EQ(zoom_items().size(), 16u);
    EXPECT_EQ(zoom_items().front(), "1:1");
    EXPECT_EQ(zoom_items().back(), "500:1");
    EXPECT_DOUBLE_EQ(zoom_factor("150:1"), 150);
    EXPECT_DOUBLE_EQ(zoom_factor("1:1"), 1);
    // Empty, non-numeric or zero items fall back to a factor of 1.
    EXPECT_DOUBLE_EQ(zoom_factor(""), 1);
    EXPECT_DOUBLE_EQ(zoom_factor("x:1"), 1);
    EXPECT_DOUBLE_EQ(zoom_factor("0:1"), 1);
}

TEST(SpectrumFrequency, EmptyViewShowsTenDivisionsOfTheBand) {
    EXPECT_EQ(empty_frequency_view(10000, 1, 1), (AxisRange{0, 10000}));
    // The view is band / zoom wide and centred on the band's middle: 5000 ± 2500.
    EXPECT_EQ(empty_frequency_view(10000, 1, 2), (AxisRange{2500, 7500}));
    // kHz, ends to three decimals.
    EXPECT_EQ(empty_frequency_view(200000, 1000, 3), (AxisRange{66.667, 133.333}));
    // A zoom of 0 is treated as 1.
    EXPECT_EQ(empty_frequency_view(10000, 1, 0), (AxisRange{0, 10000}));
}

TEST(SpectrumFrequency, DataViewStaysInsideThePlot) {
    EXPECT_EQ(data_frequency_view(10, 1, 0.9), (AxisRange{0, 10}));
    // The view is span / zoom wide and centred at fraction × span. At 0.95 the centre is 9.5, so
    // the view is pushed back inside as 5 .. 10.
    EXPECT_EQ(data_frequency_view(10, 2, 0.5), (AxisRange{2.5, 7.5}));
    EXPECT_EQ(data_frequency_view(10, 2, 0.95), (AxisRange{5, 10}));
    EXPECT_EQ(data_frequency_view(10, 4, 0.0), (AxisRange{0, 2.5}));
}

TEST(SpectrumFrequency, ScrollBarRoundTrip) {
    const ScrollBarState whole = frequency_scroll_bar({0, 10}, 10);
    EXPECT_EQ(whole.page, kScrollUnits);
    EXPECT_EQ(whole.maximum, 0);
    EXPECT_EQ(whole.position, 0);

    // Zoom 4 centred at 0.6 gives the view 4.75 .. 7.25 of 10.
    const AxisRange view = data_frequency_view(10, 4, 0.6);
    const ScrollBarState s = frequency_scroll_bar(view, 10);
    // Page = 0.25 of kScrollUnits and position = 4.75 / 10 of it; maximum is the rest after one
    // page.
    EXPECT_EQ(s.page, 2500);
    EXPECT_EQ(s.maximum, 7500);
    EXPECT_EQ(s.position, 4750);
    EXPECT_EQ(s.single_step, 50);
    EXPECT_EQ(s.page_step, 1250);
    // Centre = (4750 + 2500 / 2) / 10000 = 0.6, so the view survives the round trip.
    EXPECT_NEAR(scroll_centre(s.position, s.page), 0.6, 1e-12);
    EXPECT_EQ(data_frequency_view(10, 4, scroll_centre(s.position, s.page)), view);

    // A zero span gives a full page at position 0 rather than a division by zero.
    const ScrollBarState none = frequency_scroll_bar({0, 10}, 0);
    EXPECT_EQ(none.page, kScrollUnits);
    EXPECT_EQ(none.position, 0);
}

TEST(SpectrumFrequency, LogarithmicAxisStartsAboveZero) {
    // A lower end of zero is replaced by the given minimum; a positive lower end is kept.
    EXPECT_EQ(log_safe({0, 10000}, 9.765625), (AxisRange{9.765625, 10000}));
    EXPECT_EQ(log_safe({100, 10000}, 9.765625), (AxisRange{100, 10000}));
    // Even {0, 0} with a zero minimum must come back as a positive, increasing range.
    const AxisRange r = log_safe({0, 0}, 0);
    EXPECT_GT(r.lower, 0);
    EXPECT_GT(r.upper, r.lower);
}

}  // namespace
}  // namespace bench::analog
