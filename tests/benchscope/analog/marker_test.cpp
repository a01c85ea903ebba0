// Marker read-outs: values between samples, texts, differences and colours.
#include "benchscope/analog/marker.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace bench::analog {
namespace {

// Not a number, used both as a marker time and as a value to format: it must give no value and an
// empty text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The series starts at x = −1 with a step of 0.5. For t = −0.75, half-way between samples 0 and 1,
// the value is 0.5. For t = −0.25 (between 1 and 3) it is 2.0, and for t = 0.25 (between 3 and −1)
// it is 1.0. Both end samples are reached exactly, while 0.01 beyond either end gives no value.
TEST(MarkerValue, InterpolatesBetweenThePointsAroundIt) {
    const std::vector<double> y = {0.0, 1.0, 3.0, -1.0};
    const EvenSeries s{-1.0, 0.5, y};  // x = -1, -0.5, 0, 0.5
    struct Case {
        double t;
        std::optional<double> v;
    };
    for (const Case& c : {Case{-1.0, 0.0}, Case{-0.75, 0.5}, Case{-0.5, 1.0}, Case{-0.25, 2.0},
                          Case{0.25, 1.0}, Case{0.5, -1.0}, Case{-1.01, std::nullopt},
                          Case{0.51, std::nullopt}, Case{kNaN, std::nullopt}}) {
        SCOPED_TRACE(c.t);
        const auto v = value_at(s, c.t);
        // Asserting first stops the case on a mismatch, so `*c.v` below is only read when both
        // sides hold a value.
        ASSERT_EQ(v.has_value(), c.v.has_value());
        if (v) {
            EXPECT_NEAR(*v, *c.v, 1e-12);
        }
    }
}

// No value comes from an empty series, a single sample, a step of zero or below, or a start that
// is not a number. Two samples with a positive step are the least that gives one.
TEST(MarkerValue, NoValueWithoutAUsableTrace) {
    const std::vector<double> one = {1.0};
    const std::vector<double> two = {1.0, 2.0};
    EXPECT_FALSE(value_at({0, 1, {}}, 0));
    EXPECT_FALSE(value_at({0, 1, one}, 0));
    EXPECT_FALSE(value_at({0, 0, two}, 0));
    EXPECT_FALSE(value_at({0, -1, two}, -0.5));
    EXPECT_FALSE(value_at({kNaN, 1, two}, 0.5));
    EXPECT_TRUE(value_at({0, 1, two}, 0.5));
}

// The multiplier picks the unit: 1 gives seconds, 1000 milliseconds and 1000000 microseconds.
// Digits fall from two to one above 100 and to none above 1000, while 100 and 1000 themselves keep
// the finer precision. Texts are padded to five characters, so 2.00 gains a leading space but
// 12.35 does not.
TEST(MarkerTexts, UnitsAndPrecision) {
    EXPECT_EQ(time_unit_text(1), " сек");
    EXPECT_EQ(time_unit_text(1000), " мс");
    EXPECT_EQ(time_unit_text(1000000), " мкс");
    struct Case {
        double t;
        const char* text;
    };
    for (const Case& c : {Case{1234.6, " 1235 мс"}, Case{-1234.6, "-1235 мс"},
                          Case{1000, "1000.0 мс"}, Case{150.26, "150.3 мс"}, Case{100, "100.00 мс"},
                          Case{12.346, "12.35 мс"}, Case{-0.5, "-0.50 мс"}, Case{kNaN, ""}}) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(marker_axis_text(c.t, " мс"), c.text);
    }
    // With no unit given, the value is shown in volts at the same two-digit precision.
    EXPECT_EQ(marker_value_text(1.234), " 1.23 В");
    EXPECT_EQ(marker_value_text(-12.5, " дБ"), "-12.50 дБ");
}

// Fixture: two evenly sampled channels whose marker values can be worked out by hand from the
// sample index.
class OscReadout : public ::testing::Test {
protected:
    // Channel A: a ramp 0, 0.1, … over t = 0 … 9.9 ms; channel B shifted half
    // a sample to the right, 0 V to 9.9 V.
    std::vector<double> a = ramp(100, 0.1);
    // Channel B rises 1 V per sample, so its marker values are ten times the sample position.
    std::vector<double> b = ramp(100, 1.0);
    MarkerInputs in;

    static std::vector<double> ramp(int n, double step) {
        std::vector<double> y(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = i * step;
        return y;
    }
    // Each series is given as start, step and samples. B starts 0.05 later, so B's sample i lies
    // at 0.05 + 0.1 i.
    void SetUp() override {
        in.a = {0.0, 0.1, a};
        in.b = {0.05, 0.1, b};
    }
};

// On A, t2 = 5.06 falls 0.6 of the way from 5.0 to 5.1, giving 5.06 V. On B, t1 = 2.0 is index
// 19.5 and t2 = 5.06 is index 50.1, giving 19.5 V and 50.1 V. Both differences are positive, so
// they are green.
TEST_F(OscReadout, TimeModeReadsBothChannelsAndTheDifferences) {
    in.t1 = 2.0;
    in.t2 = 5.06;
    const MarkerReadout r = osc_marker_readout(in, 1000);
    EXPECT_EQ(r.time1.text, " 2.00 мс");
    EXPECT_EQ(r.time2.text, " 5.06 мс");
    EXPECT_EQ(r.time_diff.text, " 3.06 мс");
    EXPECT_EQ(r.time_diff.colour, DiffColour::Green);
    EXPECT_EQ(r.volt1_a.text, " 2.00 В");
    EXPECT_EQ(r.volt2_a.text, " 5.06 В");
    EXPECT_EQ(r.volt1_b.text, "19.50 В");
    EXPECT_EQ(r.volt2_b.text, "50.10 В");
    EXPECT_EQ(r.diff_a.text, " 3.06 В");
    EXPECT_EQ(r.diff_a.colour, DiffColour::Green);
    EXPECT_EQ(r.diff_b.text, "30.60 В");
}

// Only a second marker strictly greater than the first gives green. A negative difference and an
// equal pair are both purple.
TEST_F(OscReadout, MarkersInReverseOrderArePurple) {
    in.t1 = 5.0;
    in.t2 = 2.0;
    const MarkerReadout r = osc_marker_readout(in, 1000);
    EXPECT_EQ(r.time_diff.text, "-3.00 мс");
    EXPECT_EQ(r.time_diff.colour, DiffColour::Purple);
    EXPECT_EQ(r.diff_a.text, "-3.00 В");
    EXPECT_EQ(r.diff_a.colour, DiffColour::Purple);
    // Equal values are not "lower": purple as well.
    in.t2 = 5.0;
    EXPECT_EQ(osc_marker_readout(in, 1000).diff_a.colour, DiffColour::Purple);
}

// The times don't depend on the data, so their difference is still shown. A's value at 12 lies
// past its last sample at 9.9, which empties both that value and A's difference and leaves it
// uncoloured.
TEST_F(OscReadout, MarkerOutsideTheDataHasNoValueAndNoDifference) {
    in.t1 = 1.0;
    in.t2 = 12.0;  // past the last sample
    in.b = {};     // channel B off
    // A multiplier of 1 shows times in seconds.
    const MarkerReadout r = osc_marker_readout(in, 1);
    EXPECT_EQ(r.time2.text, "12.00 сек");
    EXPECT_EQ(r.time_diff.text, "11.00 сек");
    EXPECT_EQ(r.volt1_a.text, " 1.00 В");
    EXPECT_EQ(r.volt2_a.text, "");
    EXPECT_FALSE(r.volt2_a.value);
    EXPECT_EQ(r.diff_a.text, "");
    EXPECT_EQ(r.diff_a.colour, DiffColour::None);
    EXPECT_EQ(r.volt1_b.text, "");
    EXPECT_EQ(r.diff_b.text, "");
}

// In XY mode the times are blank. x1 and x2 become A's two values and y3 and y4 become B's. That
// gives diff_a = 0.5 − (−1.5) = 2.0 (green) and diff_b = 1.25 − 2.0 = −0.75 (purple).
TEST_F(OscReadout, XYModeFillsTheChannelLabelsFromTheFourMarkers) {
    in.xy = true;
    in.t1 = 1.0;  // ignored
    in.x1 = -1.5;
    in.x2 = 0.5;
    in.y3 = 2.0;
    in.y4 = 1.25;
    const MarkerReadout r = osc_marker_readout(in, 1000);
    EXPECT_EQ(r.time1.text, "");
    EXPECT_EQ(r.time2.text, "");
    EXPECT_EQ(r.time_diff.text, "");
    EXPECT_EQ(r.volt1_a.text, "-1.50 В");
    EXPECT_EQ(r.volt2_a.text, " 0.50 В");
    EXPECT_EQ(r.volt1_b.text, " 2.00 В");
    EXPECT_EQ(r.volt2_b.text, " 1.25 В");
    EXPECT_EQ(r.diff_a.text, " 2.00 В");
    EXPECT_EQ(r.diff_a.colour, DiffColour::Green);
    EXPECT_EQ(r.diff_b.text, "-0.75 В");
    EXPECT_EQ(r.diff_b.colour, DiffColour::Purple);
}

// The first unit takes the place of the time unit and the second the place of the volt unit. At t
// = 1.0 the ramp of A reads 1.0, and 2.0 − 1.0 gives a difference of 1.0.
TEST_F(OscReadout, SpectrumUnits) {
    in.t1 = 1.0;
    in.t2 = 2.0;
    const MarkerReadout r = marker_readout(in, MarkerUnits{" кГц", " дБ", " В"});
    EXPECT_EQ(r.time1.text, " 1.00 кГц");
    EXPECT_EQ(r.volt1_a.text, " 1.00 дБ");
    EXPECT_EQ(r.diff_a.text, " 1.00 дБ");
}

}  // namespace
}  // namespace bench::analog
