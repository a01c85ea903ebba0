/*
 * Analyses a magnitude spectrum for the harmonic-distortion readout and handles the typed
 * first-harmonic frequency. analyse_spectrum takes the N/2+1 magnitudes of an N-point transform,
 * finds the largest line and the strongest non-DC line, chooses the first harmonic automatically
 * or from the typed frequency, and sums the higher harmonics found by harmonic_magnitude near
 * their nominal bins. The text helpers filter keystrokes, parse and clamp the typed frequency, and
 * format the results.
 */
#include "benchscope/analog/spectrum_analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "benchscope/analog/measure.h"
#include "common/dsp/FFT87B2.h"

namespace bench::analog {

namespace {

long last_bin(std::span<const double> m) {
    // Index of the last magnitude, the Nyquist bin; -1 for an empty span.
    return static_cast<long>(m.size()) - 1;
}

// Bin of a frequency, or -1 when it is not a number the spectrum can index.
long bin_of(double hz, double bin_width) {
    const double b = std::round(hz / bin_width);
    if (!std::isfinite(b) || b < 0 || b > 1e15) return -1;
    return static_cast<long>(b);
}

}  // namespace

int spectrum_block_length(long count) {
    // The largest power of two not above count, at least 4 and capped at the FFT's maximum: 3000
    // samples give 2048.
    if (count < 4) return 0;
    long n = 4;
    while (n * 2 <= count && n * 2 <= FFT87B2::kMaxLength) n *= 2;
    return static_cast<int>(n);
}

double round_to_hundredths(double x) {
    if (!std::isfinite(x)) return x;
    return std::round(x * 100.0) / 100.0;
}

double harmonic_magnitude(std::span<const double> magnitudes, long nominal_bin) {
    // A bad bin from bin_of (-1) reads as no harmonic; a window that starts past the last bin
    // reads nothing and gives 0.
    if (magnitudes.empty() || nominal_bin < 0) return 0;
    const double b = static_cast<double>(nominal_bin);
    const long first = static_cast<long>(std::round(kHarmonicSearchLow * b));
    const long last =
        std::min(static_cast<long>(std::round(kHarmonicSearchHigh * b)), last_bin(magnitudes));
    double best = 0;
    for (long j = first; j <= last; ++j)
        best = std::max(best, magnitudes[static_cast<std::size_t>(j)]);
    return best;
}

SpectrumAnalysis analyse_spectrum(std::span<const double> magnitudes, double fs,
                                  const FirstHarmonicChoice& choice, int harmonics) {
    SpectrumAnalysis r;
    if (magnitudes.size() < 2 || !std::isfinite(fs) || fs <= 0) return r;
    const long half = last_bin(magnitudes);  // N / 2
    const double n = 2.0 * static_cast<double>(half);
    // For 1025 magnitudes, half is 1024, N is 2048, and at 48000 Hz a bin is 23.4375 Hz wide.
    const double bin_width = fs / n;

    r.max_magnitude = magnitudes[0];
    for (long j = 0; j <= half; ++j) {
        const double m = magnitudes[static_cast<std::size_t>(j)];
        if (m > r.max_magnitude) {
            r.max_magnitude = m;
            r.max_bin = static_cast<int>(j);
        }
        // Bin 0 is DC, so the peak search starts at bin 1; on equal magnitudes the lower bin
        // stays.
        if (j >= 1 && (r.peak_bin == 0 || m > r.peak_magnitude)) {
            r.peak_magnitude = m;
            r.peak_bin = static_cast<int>(j);
        }
    }

    if (choice.automatic) {
        r.f1 = r.peak_bin * bin_width;
        r.a1 = r.peak_magnitude;
    } else {
        r.f1 = choice.typed_hz;
        const long k = bin_of(r.f1, bin_width);
        // A frequency past the band (the band shrank after it was typed) has
        // no line to read.
        r.a1 = (k >= 0 && k <= half) ? magnitudes[static_cast<std::size_t>(k)] : 0.0;
    }

    const double nyquist = fs / 2;
    // Distortion is computed only when at least the second and third harmonics lie below Nyquist
    // and the first has a finite positive frequency and a non-zero amplitude.
    if (!(nyquist > 3 * r.f1) || r.a1 == 0 || !std::isfinite(r.f1) || r.f1 <= 0) return r;

    r.kni_valid = true;
    const int count = std::max(harmonics, 1);
    double sum = 0;
    double third = 0;
    for (int h = 2; h <= count + 1; ++h) {
        // Harmonics at or above Nyquist are not counted; harmonics_used records how many were.
        if (h * r.f1 >= nyquist) break;
        const double m = harmonic_magnitude(magnitudes, bin_of(h * r.f1, bin_width));
        sum += m * m;
        if (h == 3) third = m;
        r.harmonics_used = h - 1;
    }
    // With a1 = 1, a second harmonic of 0.03 and a third of 0.04 give kg = √0.0025 = 0.05 and k3 =
    // 0.04.
    r.kg = round_to_hundredths(std::sqrt(sum) / r.a1);
    r.k3 = round_to_hundredths(third / r.a1);
    return r;
}

bool f1_key_accepted(char32_t ch, std::string_view text) {
    // Control characters (backspace, delete) pass, so the field can still be edited.
    if (ch < 0x20 || ch == 0x7F) return true;
    if (ch >= '0' && ch <= '9') return true;
    if (ch == '.' || ch == ',')
        return text.find('.') == std::string_view::npos && text.find(',') == std::string_view::npos;
    return false;
}

std::optional<double> parse_f1_text(std::string_view text) {
    std::string s(text);
    const auto not_space = [](char c) { return c != ' ' && c != '\t'; };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    if (s.empty()) return std::nullopt;
    std::replace(s.begin(), s.end(), ',', '.');
    double v = 0;
    // The whole trimmed text must parse: " 12,5 " gives 12.5, "12x" gives nothing, and infinities
    // are refused below.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

double clamp_typed_f1(std::optional<double> typed, double previous, double band) {
    // No typed value keeps the previous one.
    double v = typed.value_or(previous);
    if (!std::isfinite(v)) v = 1;
    const double top = band / 3;
    // The band's third is rarely a round number: keep two decimals, below it.
    if (std::isfinite(top) && v > top) v = std::floor(top * 100) / 100;
    // The floor of 1 is applied last, so it wins over the band limit when the band is below 3 Hz.
    if (v < 1) v = 1;
    return v;
}

namespace {

// printf's "%-<width>.<precision>f": padded on the right.
std::string left_fixed(double value, int width, int precision) {
    std::string s = fixed_text(value, 0, precision);
    if (s.size() < static_cast<std::size_t>(width))
        s.append(static_cast<std::size_t>(width) - s.size(), ' ');
    return s;
}

}  // namespace

std::string format_f1(double f1_hz) {
    // Frequencies above 9999 Hz show as kilohertz with the Cyrillic "К" suffix.
    if (f1_hz > 9999) return left_fixed(f1_hz / 1000, 4, 0) + "К";
    return left_fixed(f1_hz, 4, 0);
}

std::string format_kni(double k) {
    // Values above 1 get one decimal, smaller ones two, both padded to five characters.
    return k > 1 ? left_fixed(k, 5, 1) : left_fixed(k, 5, 2);
}

std::string format_typed_f1(double hz) {
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double, so 12.5 shows as "12.5"
    // with no trailing zeros.
    const auto r = std::to_chars(buf, buf + sizeof buf, hz);
    return std::string(buf, r.ptr);
}

}  // namespace bench::analog
