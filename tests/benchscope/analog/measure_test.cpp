// The general parameters of a frame and their label texts.
#include "benchscope/analog/measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "benchscope/analog/acquisition_state.h"

namespace bench::analog {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> sine(int n, double fs, double f, double amplitude, double offset = 0,
                         double phase = 0) {
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t>(i)] =
            offset + amplitude * std::sin(2 * kPi * f * i / fs + phase);
    return x;
}

// `high` samples at offset + amplitude, then `low` samples at offset − amplitude.
std::vector<double> square(int n, int high, int low, double amplitude, double offset = 0) {
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t>(i)] =
            offset + (i % (high + low) < high ? amplitude : -amplitude);
    return x;
}

std::vector<double> noise(int n, double sigma, double offset) {
    std::mt19937 gen(12345);
    std::normal_distribution<double> d(offset, sigma);
    std::vector<double> x(static_cast<std::size_t>(n));
    for (double& v : x) v = d(gen);
    return x;
}

void expect_finite(const GeneralParams& p) {
    for (double v : {p.mean, p.deviation, p.rms, p.maximum, p.minimum, p.frequency})
        EXPECT_TRUE(std::isfinite(v));
}

struct KnownSignal {
    const char* name;
    std::vector<double> samples;
    double fs;
    GeneralParams expected;
    double volts_tolerance;
    double frequency_tolerance;
};

TEST(GeneralParams, KnownSignals) {
    const double fs = 200000;
    const std::vector<KnownSignal> cases = {
        {"dc", std::vector<double>(2764, 2.5), fs, {2.5, 0, 2.5, 2.5, 2.5, 0}, 1e-12, 0},
        {"negative dc",
         std::vector<double>(1000, -0.75),
         fs,
         {-0.75, 0, 0.75, -0.75, -0.75, 0},
         1e-12,
         0},
        // 1 kHz, 2 V amplitude over 13.8 periods: the partial period moves
        // mean and RMS by well under 1 %.
        {"sine",
         sine(2764, fs, 1000, 2.0, 0, 0.4),
         fs,
         {0, std::sqrt(2.0), std::sqrt(2.0), 2.0, -2.0, 1000},
         0.01,
         0.05},
        {"sine with offset",
         sine(4000, fs, 1000, 1.0, 3.0, 0.4),
         fs,
         {3.0, std::sqrt(0.5), std::sqrt(9.5), 4.0, 2.0, 1000},
         1e-4,
         0.05},
        // 250 Hz, ±1 V around 0.5 V, ten whole periods: crossings fall
        // exactly half-way between samples.
        {"square",
         square(8000, 400, 400, 1.0, 0.5),
         fs,
         {0.5, 1.0, std::sqrt(1.25), 1.5, -0.5, 250},
         1e-12,
         1e-9},
        // 25 % duty: mean −0.5, deviation sqrt(0.75).
        {"narrow pulses",
         square(8000, 200, 600, 1.0),
         fs,
         {-0.5, std::sqrt(0.75), 1.0, 1.0, -1.0, 250},
         1e-12,
         1e-9},
    };
    for (const KnownSignal& c : cases) {
        SCOPED_TRACE(c.name);
        const GeneralParams p = compute_general_params(c.samples, c.fs);
        EXPECT_NEAR(p.mean, c.expected.mean, c.volts_tolerance);
        EXPECT_NEAR(p.deviation, c.expected.deviation, c.volts_tolerance);
        EXPECT_NEAR(p.rms, c.expected.rms, c.volts_tolerance);
        EXPECT_NEAR(p.maximum, c.expected.maximum, c.volts_tolerance);
        EXPECT_NEAR(p.minimum, c.expected.minimum, c.volts_tolerance);
        EXPECT_NEAR(p.frequency, c.expected.frequency, c.frequency_tolerance);
    }
}

TEST(GeneralParams, GaussianNoise) {
    const double fs = 200000;
    const GeneralParams p = compute_general_params(noise(100000, 0.3, 1.0), fs);
    expect_finite(p);
    EXPECT_NEAR(p.mean, 1.0, 0.005);
    EXPECT_NEAR(p.deviation, 0.3, 0.005);
    EXPECT_NEAR(p.rms, std::sqrt(1.0 + 0.09), 0.005);
    EXPECT_GT(p.maximum, 2.0);
    EXPECT_LT(p.minimum, 0.0);
    // Noise crosses its mean at random; whatever is found stays in the band.
    EXPECT_GE(p.frequency, 0.0);
    EXPECT_LE(p.frequency, fs / 2);
}

TEST(GeneralParams, ConstantSignalHasNoVariableComponentNorFrequency) {
    // 0.1 is not exact in binary: a plain sum would give a mean off in the
    // last bits, seen as a tiny variable component.
    for (double v : {0.0, 0.1, -3.3, 1e-9}) {
        SCOPED_TRACE(v);
        const GeneralParams p = compute_general_params(std::vector<double>(2764, v), 200000);
        EXPECT_EQ(p.mean, v);
        EXPECT_EQ(p.deviation, 0.0);
        EXPECT_EQ(p.frequency, 0.0);
        EXPECT_EQ(format_frequency(p.frequency), "не опред.");
    }
}

TEST(GeneralParams, FrequencyNeedsMoreThanThreeIntervals) {
    const double fs = 100000;
    struct Case {
        int count;
        double frequency;
    };
    // Square wave of 20 samples. The walk stops two samples before the end,
    // so 50 samples give 4 crossings (3 intervals: undetermined) and 60
    // samples give 5 (4 intervals).
    for (const Case& c : {Case{40, 0}, Case{50, 0}, Case{60, fs / 20}, Case{200, fs / 20}}) {
        SCOPED_TRACE(c.count);
        EXPECT_NEAR(compute_general_params(square(c.count, 10, 10, 1.0), fs).frequency, c.frequency,
                    1e-9);
    }
}

TEST(GeneralParams, SineOfFivePeriodsGivesFsOverPeriod) {
    const double fs = 48000;
    // 100 samples a period, crossings between samples.
    const auto x = sine(500, fs, fs / 100, 1.0, 0, 2 * kPi * 0.3 / 100);
    EXPECT_NEAR(compute_general_params(x, fs).frequency, fs / 100, 0.01);
    // Two periods: three crossings at most.
    const auto two = sine(200, fs, fs / 100, 1.0, 0, 2 * kPi * 0.3 / 100);
    EXPECT_EQ(compute_general_params(two, fs).frequency, 0.0);
}

TEST(GeneralParams, CrossingsCloserThanTheGapAreSkipped) {
    // 50 kHz square wave at 200 kHz: half-periods of 2 samples, closer than
    // fs / 80000 = 2.5 samples, so every other crossing is skipped and the
    // frequency found is half the true one.
    const double fs = 200000;
    EXPECT_DOUBLE_EQ(min_crossing_gap(fs), 2.5);
    const double f = compute_general_params(square(2764, 2, 2, 1.0), fs).frequency;
    EXPECT_LT(f, 50000);
    EXPECT_NEAR(f, 25000, 1e-6);
}

TEST(GeneralParams, TooManyIntervalsForTheCountGiveNoFrequency) {
    // Alternating samples cross at every sample: more intervals than half
    // the count, so the frequency is not determined.
    EXPECT_EQ(compute_general_params(square(16, 1, 1, 1.0), 10000).frequency, 0.0);
    // Two high, two low: 6 intervals against 8 = 16 / 2.
    EXPECT_NEAR(compute_general_params(square(16, 2, 2, 1.0), 10000).frequency, 2500, 1e-9);
}

TEST(GeneralParams, ShortAndBrokenInputStaysFinite) {
    GeneralParams p;
    p.mean = 7;
    compute_general_params(nullptr, 10, p, 1000);
    EXPECT_EQ(p, GeneralParams{});
    const double one[] = {-2.0};
    compute_general_params(one, 0, p, 1000);
    EXPECT_EQ(p, GeneralParams{});
    compute_general_params(one, -5, p, 1000);
    EXPECT_EQ(p, GeneralParams{});
    compute_general_params(one, 1, p, 1000);
    EXPECT_EQ(p, (GeneralParams{-2.0, 0, 2.0, -2.0, -2.0, 0}));
    const double two[] = {-1.0, 1.0};
    compute_general_params(two, 2, p, 1000);
    EXPECT_EQ(p, (GeneralParams{0, 1, 1, 1, -1, 0}));

    // Samples that are not numbers are left out of the statistics.
    std::vector<double> x = sine(2000, 100000, 1000, 1.0, 0, 0.4);
    x[10] = kNaN;
    x[500] = kInf;
    x[1500] = -kInf;
    p = compute_general_params(x, 100000);
    expect_finite(p);
    EXPECT_NEAR(p.rms, std::sqrt(0.5), 0.01);
    EXPECT_NEAR(p.frequency, 1000, 1.0);
    p = compute_general_params(std::vector<double>(100, kNaN), 100000);
    EXPECT_EQ(p, GeneralParams{});
    // Each sample finite but the squares overflow.
    p = compute_general_params(std::vector<double>{1e200, -1e200, 1e200, -1e200}, 1000);
    expect_finite(p);

    // A sampling frequency that is not positive leaves the frequency at 0.
    for (double fs : {0.0, -1000.0, kNaN, kInf}) {
        SCOPED_TRACE(fs);
        p = compute_general_params(square(2000, 50, 50, 1.0), fs);
        expect_finite(p);
        EXPECT_EQ(p.frequency, 0.0);
        EXPECT_DOUBLE_EQ(p.rms, 1.0);
    }
}

// ---- texts ----

// The sums run in interleaved lanes with a scalar tail: every count, with a
// sample that is not a number at any place, must give what plain two-pass
// statistics over the finite samples give.
TEST(GeneralParams, StatisticsAgreeWithAPlainReferenceAtEveryCountAndGap) {
    std::mt19937 gen(99);
    std::uniform_real_distribution<double> d(-3.0, 5.0);
    for (int n = 1; n <= 13; ++n) {
        for (int bad = -1; bad < n; ++bad) {
            for (double broken : {kNaN, kInf, -kInf}) {
                SCOPED_TRACE(testing::Message()
                             << n << " samples, sample " << bad << " = " << broken);
                std::vector<double> x(static_cast<std::size_t>(n));
                for (double& v : x) v = d(gen);
                if (bad >= 0) x[static_cast<std::size_t>(bad)] = broken;
                double sum = 0, sq = 0, lo = kInf, hi = -kInf;
                int finite = 0;
                for (double v : x) {
                    if (!std::isfinite(v)) continue;
                    sum += v, sq += v * v, ++finite;
                    lo = std::min(lo, v), hi = std::max(hi, v);
                }
                const GeneralParams p = compute_general_params(x, 1000);
                if (finite == 0) {
                    EXPECT_EQ(p, GeneralParams{});
                    continue;
                }
                const double mean = sum / finite;
                double var = 0;
                for (double v : x)
                    if (std::isfinite(v)) var += (v - mean) * (v - mean);
                EXPECT_NEAR(p.mean, mean, 1e-12);
                EXPECT_NEAR(p.deviation, std::sqrt(var / finite), 1e-12);
                EXPECT_NEAR(p.rms, std::sqrt(sq / finite), 1e-12);
                EXPECT_EQ(p.minimum, lo);
                EXPECT_EQ(p.maximum, hi);
            }
        }
    }
}

// Crossings are searched four sample pairs at a time: a square wave of mean
// exactly zero, shifted to put its edges at every place of those blocks and
// of the tail, has every interval equal to its half period, so a crossing
// missed anywhere would show as a longer period.
TEST(GeneralParams, EveryCrossingCountsWhereverItFalls) {
    const double fs = 10000;
    for (int half : {2, 3, 5, 7}) {
        for (int periods : {5, 6, 7}) {
            const int n = 2 * half * periods;
            const std::vector<double> base = square(n, half, half, 1.5);
            for (int shift = 0; shift < 2 * half; ++shift) {
                SCOPED_TRACE(testing::Message()
                             << "half period " << half << ", " << n << " samples, shift " << shift);
                std::vector<double> x(base.size());
                for (std::size_t i = 0; i < x.size(); ++i)
                    x[i] = base[(i + static_cast<std::size_t>(shift)) % base.size()];
                EXPECT_NEAR(compute_general_params(x, fs).frequency, fs / (2 * half), 1e-9);
            }
        }
    }
}

TEST(ParamTexts, FixedTextIsPrintfLikeWithAPoint) {
    EXPECT_EQ(fixed_text(1.41421, 5, 2), " 1.41");
    EXPECT_EQ(fixed_text(-1.005e3, 5, 0), "-1005");
    EXPECT_EQ(fixed_text(123456.789, 5, 2), "123456.79");
    EXPECT_EQ(fixed_text(-0.001, 5, 2), " 0.00");
    EXPECT_EQ(fixed_text(kNaN, 5, 2), "");
}

TEST(ParamTexts, VoltUnitSwitchesWithHysteresis) {
    struct Case {
        double v;
        bool shows_mv;
        VoltUnit expected;
    };
    for (const Case& c :
         {Case{0.95, true, VoltUnit::Millivolts}, Case{1.1, true, VoltUnit::Millivolts},
          Case{1.2, true, VoltUnit::Volts}, Case{-1.2, true, VoltUnit::Volts},
          Case{0.85, false, VoltUnit::Millivolts}, Case{0.95, false, VoltUnit::Volts},
          Case{0.9, false, VoltUnit::Volts}, Case{-0.5, false, VoltUnit::Millivolts}}) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(choose_volt_unit(c.v, c.shows_mv), c.expected);
    }
    EXPECT_TRUE(shows_millivolts("12.00 мВ"));
    EXPECT_FALSE(shows_millivolts(" 1.20 В"));
    EXPECT_FALSE(shows_millivolts(""));
}

TEST(ParamTexts, VoltageFormats) {
    EXPECT_EQ(format_voltage(1.41421, VoltUnit::Volts), " 1.41 В");
    EXPECT_EQ(format_voltage(123.456, VoltUnit::Volts), "123.46 В");
    EXPECT_EQ(format_voltage(0.0123, VoltUnit::Millivolts), "12.30 мВ");
    EXPECT_EQ(format_voltage(-0.5, VoltUnit::Millivolts), "-500.00 мВ");
    EXPECT_EQ(format_voltage(kNaN, VoltUnit::Volts), "");
}

TEST(ParamTexts, RmsFollowsTheUnitOfTheVariableComponent) {
    GeneralParams p;
    p.mean = 1.5;
    p.deviation = 0.5;
    p.rms = 1.58;
    VoltageTexts t = format_channel_voltages(p, "", "");
    EXPECT_EQ(t.uc, " 1.50 В");
    EXPECT_EQ(t.uv, "500.00 мВ");
    EXPECT_EQ(t.urms, "1580.00 мВ");
    // 0.95 V stays in the unit already shown, each label on its own.
    p.mean = 0.95;
    p.deviation = 0.95;
    p.rms = 0.95;
    t = format_channel_voltages(p, "12.00 мВ", " 1.00 В");
    EXPECT_EQ(t.uc, "950.00 мВ");
    EXPECT_EQ(t.uv, " 0.95 В");
    EXPECT_EQ(t.urms, " 0.95 В");
}

TEST(ParamTexts, FrequencyFormats) {
    struct Case {
        double hz;
        const char* text;
    };
    for (const Case& c : {Case{0, "не опред."}, Case{kNaN, "не опред."}, Case{50, " 50.0 Гц"},
                          Case{999.94, "999.9 Гц"}, Case{1000, "1000.0 Гц"},
                          Case{1000.4, " 1000 Гц"}, Case{5000, " 5000 Гц"}, Case{5001, " 5.00 кГц"},
                          Case{25000, "25.00 кГц"}, Case{1234567, "1234.57 кГц"}}) {
        SCOPED_TRACE(c.hz);
        EXPECT_EQ(format_frequency(c.hz), c.text);
    }
}

// ---- frames ----

TEST(FrameParamsTest, ChannelsOffOrEmptyAreNotShown) {
    const auto a = sine(2000, 100000, 1000, 1.0, 0, 0.4);
    const auto b = std::vector<double>(2000, 0.5);
    FrameView f;
    f.td = 1e-5;
    f.a_on = true;
    f.b_on = false;
    f.c_on = true;
    f.a = a;
    f.b = b;
    const FrameParams p = measure_frame(f);
    EXPECT_TRUE(p.a.shown);
    EXPECT_NEAR(p.a.params.frequency, 1000, 0.5);
    EXPECT_FALSE(p.b.shown);
    EXPECT_FALSE(p.c.shown);  // on, but no samples

    // No sample period: the voltages are known, the frequency is not.
    EXPECT_EQ(measure_channel(true, a, 0).params.frequency, 0.0);
    EXPECT_NEAR(measure_channel(true, a, 0).params.rms, std::sqrt(0.5), 0.01);
}

TEST(FrameParamsTest, ViewOfAnAcquisitionState) {
    auto st = std::make_unique<AnalogAcquisitionState>();
    st->command.td = 5e-6;
    st->channel_a_on = true;
    st->channel_b_on = true;
    st->count_a = 2764;
    st->count_b = -3;  // never trust a count from a damaged frame
    FrameView f = frame_view(*st);
    EXPECT_EQ(f.td, 5e-6);
    EXPECT_EQ(f.a.size(), 2764u);
    EXPECT_EQ(f.a.data(), st->samples_a.data());
    EXPECT_TRUE(f.b.empty());
    EXPECT_FALSE(f.c_on);
    st->count_b = static_cast<int>(kMaxChannelSamples) + 10;
    EXPECT_EQ(frame_view(*st).b.size(), kMaxChannelSamples);
}

}  // namespace
}  // namespace bench::analog
