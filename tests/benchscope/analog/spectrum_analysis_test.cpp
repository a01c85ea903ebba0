// First harmonic, distortion coefficients and the texts of the spectrum
// page's read-outs.
#include "benchscope/analog/spectrum_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "common/dsp/FFT87B2.h"

namespace bench::analog {
namespace {

// Because the rate equals the block length, every integer test frequency falls exactly on one bin.
// The rectangular window then leaves no leakage, and fs / 2 = 512 is bin 512.
constexpr double kFs = 1024;  // 1 Hz per bin at N = 1024
constexpr long kN = 1024;

// One sine component of a test signal: frequency in Hz and peak amplitude.
struct Tone {
    double frequency;
    double amplitude;
};

// The magnitudes of bins 0 .. N/2 of a sum of sines, through the FFT unit.
std::vector<double> spectrum_of(const std::vector<Tone>& tones, long n = kN, double fs = kFs,
                                int window = FFT87B2::kWindowNone) {
    // The sample buffer is reused: CalcSpectrum overwrites it with magnitudes, which are then
    // trimmed and returned.
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    for (long i = 0; i < n; ++i)
        for (const Tone& t : tones)
            x[static_cast<std::size_t>(i)] +=
                t.amplitude *
                std::sin(2 * std::numbers::pi * t.frequency * static_cast<double>(i) / fs);
    const FFT87B2::TFreqMask no_mask;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(FFT87B2::CalcSpectrum(x.data(), n, no_mask, false, false, window, fs), FFT87B2::kOk);
    // Keeps bins 0 .. N/2, i.e. 513 values, the same layout the hand-built spectra below use.
    x.resize(static_cast<std::size_t>(n / 2 + 1));
    return x;
}

// A ±amplitude square wave, high for the first half of each period; its odd harmonics fall off as
// 1/n. At 16 Hz one period is exactly 64 samples.
std::vector<double> square_spectrum(double frequency, double amplitude) {
    std::vector<double> x(static_cast<std::size_t>(kN));
    for (long i = 0; i < kN; ++i) {
        // The fractional part of the cycle count, in [0, 1), picks the half of the period.
        const double phase = std::fmod(frequency * static_cast<double>(i) / kFs, 1.0);
        x[static_cast<std::size_t>(i)] = phase < 0.5 ? amplitude : -amplitude;
    }
    const FFT87B2::TFreqMask no_mask;
    EXPECT_EQ(FFT87B2::CalcSpectrum(x.data(), kN, no_mask, false, false, 0, kFs), FFT87B2::kOk);
    x.resize(static_cast<std::size_t>(kN / 2 + 1));
    return x;
}

// The automatic choice, which takes the largest line as the first harmonic.
const FirstHarmonicChoice kAuto{true, kDefaultTypedF1};

// F1 at bin 64 with the 3rd at 0.1 and the 2nd (bin 128) empty: kг = sqrt(0² + 0.1²) = 0.1 and k3
// = 0.1. An exact compare works because results are rounded to hundredths.
TEST(SpectrumAnalysis, SineWithThirdHarmonicAtMinus20dB) {
    const auto m = spectrum_of({{64, 1.0}, {192, 0.1}});
    const SpectrumAnalysis r = analyse_spectrum(m, kFs, kAuto, 2);
    EXPECT_EQ(r.peak_bin, 64);
    EXPECT_DOUBLE_EQ(r.f1, 64);
    EXPECT_NEAR(r.a1, 1.0, 1e-9);
    ASSERT_TRUE(r.kni_valid);
    EXPECT_DOUBLE_EQ(r.kg, 0.10);
    EXPECT_DOUBLE_EQ(r.k3, 0.10);
    EXPECT_EQ(r.harmonics_used, 2);
}

TEST(SpectrumAnalysis, TotalCoefficientSumsTheHarmonicsInQuadrature) {
    // 2nd at 0.3 and 3rd at 0.4: kг = 0.5 with two harmonics; the 4th counts only with three.
    const auto m = spectrum_of({{50, 1.0}, {100, 0.3}, {150, 0.4}, {200, 1.2}});
    const SpectrumAnalysis two = analyse_spectrum(m, kFs, kAuto, 2);
    EXPECT_EQ(two.peak_bin, 200);  // the largest line is what "Max" takes
    // The typed F1 of 50 skips the larger 200 Hz line: kг = sqrt(0.3² + 0.4²) = 0.5 and k3 = 0.4.
    const SpectrumAnalysis typed = analyse_spectrum(m, kFs, {false, 50}, 2);
    EXPECT_DOUBLE_EQ(typed.f1, 50);
    EXPECT_NEAR(typed.a1, 1.0, 1e-9);
    EXPECT_DOUBLE_EQ(typed.kg, 0.5);
    EXPECT_DOUBLE_EQ(typed.k3, 0.4);
    const SpectrumAnalysis three = analyse_spectrum(m, kFs, {false, 50}, 3);
    // With three harmonics the 200 Hz line counts as the 4th: sqrt(1.69) = 1.3.
    EXPECT_DOUBLE_EQ(three.kg, round_to_hundredths(std::sqrt(0.09 + 0.16 + 1.44)));
    EXPECT_EQ(three.harmonics_used, 3);
}

TEST(SpectrumAnalysis, PureSineAndSquareWave) {
    const SpectrumAnalysis sine = analyse_spectrum(spectrum_of({{32, 2.0}}), kFs, kAuto, 2);
    ASSERT_TRUE(sine.kni_valid);
    // Coefficients are formatted with a trailing space to a five-character field.
    EXPECT_EQ(format_kni(sine.kg), "0.00 ");
    EXPECT_EQ(format_kni(sine.k3), "0.00 ");

    const SpectrumAnalysis square = analyse_spectrum(square_spectrum(16, 1.0), kFs, kAuto, 2);
    EXPECT_DOUBLE_EQ(square.f1, 16);
    ASSERT_TRUE(square.kni_valid);
    // The 3rd harmonic of a square wave is a third of the fundamental; the tolerance covers
    // rounding to hundredths.
    EXPECT_NEAR(square.k3, 0.33, 0.011);
    EXPECT_NEAR(square.kg, 0.33, 0.011);  // even harmonics are absent
}

TEST(SpectrumAnalysis, OneHarmonicLeavesTheThirdOut) {
    const auto m = spectrum_of({{64, 1.0}, {128, 0.2}, {192, 0.1}});
    // A count of one sums only the 2nd harmonic, so k3 stays 0 even though the 192 Hz line exists.
    const SpectrumAnalysis r = analyse_spectrum(m, kFs, kAuto, 1);
    ASSERT_TRUE(r.kni_valid);
    EXPECT_DOUBLE_EQ(r.kg, 0.2);
    EXPECT_DOUBLE_EQ(r.k3, 0);
    EXPECT_EQ(r.harmonics_used, 1);
}

TEST(SpectrumAnalysis, NoCoefficientsUnlessThreeHarmonicsFitTheBand) {
    // fs / 2 = 512: F1 = 170 fits (3 x 170 < 512), F1 = 171 (513) does not.
    EXPECT_TRUE(analyse_spectrum(spectrum_of({{170, 1.0}}), kFs, kAuto, 2).kni_valid);
    const SpectrumAnalysis r = analyse_spectrum(spectrum_of({{171, 1.0}}), kFs, kAuto, 2);
    // F1 is still reported when the coefficients are withheld.
    EXPECT_DOUBLE_EQ(r.f1, 171);
    EXPECT_FALSE(r.kni_valid);
}

TEST(SpectrumAnalysis, HarmonicsAboveTheBandStopTheSum) {
    // F1 = 150: the 3rd harmonic (450) is in the band, the 4th (600) is not.
    const auto m = spectrum_of({{150, 1.0}, {300, 0.3}, {450, 0.4}});
    // Five harmonics are requested, but only the 2nd and 3rd lie below 512 Hz, so the sum stops at
    // two.
    const SpectrumAnalysis r = analyse_spectrum(m, kFs, {false, 150}, 5);
    EXPECT_EQ(r.harmonics_used, 2);
    EXPECT_DOUBLE_EQ(r.kg, 0.5);
}

TEST(SpectrumAnalysis, TypedFirstHarmonicReadsItsBin) {
    const auto m = spectrum_of({{64, 1.0}, {100, 0.5}});
    // The typed F1 is kept unrounded, and a1 comes from the 0.5 line near it rather than the
    // larger 64 Hz line.
    const SpectrumAnalysis r = analyse_spectrum(m, kFs, {false, 100.4}, 2);
    EXPECT_DOUBLE_EQ(r.f1, 100.4);
    EXPECT_NEAR(r.a1, 0.5, 1e-9);
    // A typed line with nothing in its bin gives no coefficients.
    std::vector<double> one_line(513, 0.0);
    one_line[64] = 1;
    // Bin 30 and its surroundings hold nothing; the only line, at 64, is too far away.
    EXPECT_FALSE(analyse_spectrum(one_line, kFs, {false, 30}, 2).kni_valid);
    // Past the band (the knob moved after the value was typed): no line.
    const SpectrumAnalysis past = analyse_spectrum(m, kFs, {false, 5000}, 2);
    EXPECT_DOUBLE_EQ(past.a1, 0);
    EXPECT_FALSE(past.kni_valid);
}

TEST(SpectrumAnalysis, LargestMagnitudeCountsDcButTheFirstHarmonicDoesNot) {
    std::vector<double> m(513, 0.0);
    // DC is the largest value overall: it sets max_magnitude and max_bin, but the first-harmonic
    // search skips bin 0.
    m[0] = 3;
    m[40] = 1;
    const SpectrumAnalysis r = analyse_spectrum(m, kFs, kAuto, 2);
    EXPECT_DOUBLE_EQ(r.max_magnitude, 3);
    EXPECT_EQ(r.max_bin, 0);
    EXPECT_EQ(r.peak_bin, 40);
    EXPECT_DOUBLE_EQ(r.a1, 1);
}

TEST(SpectrumAnalysis, EmptyOrSilentInput) {
    EXPECT_FALSE(analyse_spectrum({}, kFs, kAuto, 2).kni_valid);
    const std::vector<double> zeros(513, 0.0);
    const SpectrumAnalysis r = analyse_spectrum(zeros, kFs, kAuto, 2);
    EXPECT_DOUBLE_EQ(r.a1, 0);
    EXPECT_FALSE(r.kni_valid);
    // A zero sample rate also yields no coefficients.
    EXPECT_FALSE(analyse_spectrum(spectrum_of({{64, 1}}), 0, kAuto, 2).kni_valid);
}

TEST(SpectrumAnalysis, HarmonicSearchWindow) {
    std::vector<double> m(101, 0.0);
    m[44] = 0.7;  // 1.1 x 40: the top of the window of bin 40
    m[47] = 0.9;  // outside it
    // harmonic_magnitude returns the largest bin between 0.9× and 1.1× the given bin.
    EXPECT_DOUBLE_EQ(harmonic_magnitude(m, 40), 0.7);
    m[36] = 0.8;  // 0.9 x 40 = 36, inside
    EXPECT_DOUBLE_EQ(harmonic_magnitude(m, 40), 0.8);
    // The window is cut at the last bin; beyond it nothing is there.
    m[100] = 0.5;
    // Bin 95's window, 85.5 .. 104.5, is cut at bin 100, which still counts.
    EXPECT_DOUBLE_EQ(harmonic_magnitude(m, 95), 0.5);
    // Bin 200's window starts at 180, past the last bin, so the result is 0.
    EXPECT_DOUBLE_EQ(harmonic_magnitude(m, 200), 0.0);
}

TEST(SpectrumAnalysis, BlockLength) {
    // Each count yields the largest power of two not above it, or 0 below 4. For example, 2764 →
    // 2048, and the last case shows a cap at 131072.
    const std::pair<long, int> cases[] = {{0, 0},       {3, 0},          {4, 4},
                                          {1023, 512},  {1024, 1024},    {2764, 2048},
                                          {8192, 8192}, {263168, 131072}};
    for (const auto& [count, n] : cases) EXPECT_EQ(spectrum_block_length(count), n) << count;
}

TEST(TypedFirstHarmonic, KeysTaken) {
    struct Case {
        char32_t key;
        const char* text;
        bool taken;
    };
    // Digits are always taken. A '.' or ',' is taken only while the text has no separator of
    // either kind. Backspace, Enter and 0x7F pass through, while letters and '-' are refused.
    const Case cases[] = {{'7', "", true},     {'.', "12", true},   {',', "12", true},
                          {'.', "1.2", false}, {',', "1,2", false}, {'.', "1,2", false},
                          {'a', "", false},    {U'ж', "", false},   {'-', "", false},
                          {'\b', "1.2", true}, {'\r', "", true},    {0x7F, "", true}};
    for (const Case& c : cases)
        EXPECT_EQ(f1_key_accepted(c.key, c.text), c.taken)
            << static_cast<uint32_t>(c.key) << " in '" << c.text << "'";
}

TEST(TypedFirstHarmonic, ParseAndClamp) {
    // Surrounding spaces are trimmed and a comma works as the decimal point. Bad text yields an
    // empty optional.
    EXPECT_EQ(parse_f1_text(" 1234,5 "), 1234.5);
    EXPECT_EQ(parse_f1_text("800"), 800.0);
    EXPECT_FALSE(parse_f1_text(""));
    EXPECT_FALSE(parse_f1_text("1.2.3"));
    EXPECT_FALSE(parse_f1_text("12a"));

    const double band = 10000;  // B / 3 = 3333.33...
    // Values are clamped to [1, band / 3] and rounded to hundredths, rounding down at the top so
    // the result stays within band / 3.
    EXPECT_DOUBLE_EQ(clamp_typed_f1(0.0, 800, band), 1);
    EXPECT_DOUBLE_EQ(clamp_typed_f1(1500.0, 800, band), 1500);
    EXPECT_DOUBLE_EQ(clamp_typed_f1(5000.0, 800, band), 3333.33);
    EXPECT_LE(clamp_typed_f1(5000.0, 800, band), band / 3);
    // With nothing parsed, the current value (800) is used, and it is clamped as well: 9000
    // becomes 3333.33.
    EXPECT_DOUBLE_EQ(clamp_typed_f1(std::nullopt, 800, band), 800);
    EXPECT_DOUBLE_EQ(clamp_typed_f1(std::nullopt, 9000, band), 3333.33);
}

TEST(SpectrumTexts, FirstHarmonicAndCoefficients) {
    // F1 uses four characters. Above 9999 it is shown as a count of thousands followed by a kilo
    // letter: 13400 → "13  К".
    EXPECT_EQ(format_f1(1000), "1000");
    EXPECT_EQ(format_f1(62.5), "62  ");  // printf rounds half to even
    EXPECT_EQ(format_f1(9999), "9999");
    EXPECT_EQ(format_f1(13400), "13  К");
    EXPECT_EQ(format_kni(0.1), "0.10 ");
    EXPECT_EQ(format_kni(1), "1.00 ");
    // The precision of the coefficient drops as its value grows: 1.25 rounds half to even to
    // "1.2".
    EXPECT_EQ(format_kni(1.25), "1.2  ");
    EXPECT_EQ(format_kni(12.34), "12.3 ");
    // Typed values are printed without trailing zeros.
    EXPECT_EQ(format_typed_f1(800), "800");
    EXPECT_EQ(format_typed_f1(3333.33), "3333.33");
}

}  // namespace
}  // namespace bench::analog
