// What the spectrum page reads out of an amplitude spectrum: the largest
// line, the first harmonic (found or typed) and the harmonic distortion
// coefficients (КНИ). No user interface; the page formats and shows it.
//
// The spectrum is the N/2 + 1 magnitudes of an N-point block sampled at fs
// (bin j lies at j * fs / N), as CalcSpectrum leaves them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bench::analog {

// The typed first-harmonic frequency before the user changes it, Hz.
inline constexpr double kDefaultTypedF1 = 800;
// Harmonics that enter the total coefficient by default ("fft_count_kni_ham").
inline constexpr int kDefaultKniHarmonics = 2;
// A harmonic h is looked for in the bins from 0.9 to 1.1 times its nominal bin.
inline constexpr double kHarmonicSearchLow = 0.9;
inline constexpr double kHarmonicSearchHigh = 1.1;

struct FirstHarmonicChoice {
    bool automatic = true;              // "Max": the largest line above DC
    double typed_hz = kDefaultTypedF1;  // used when not automatic
};

struct SpectrumAnalysis {
    // The largest magnitude over all bins (DC included): the reference of
    // "0 дБ = Umax", and the bin it lies in.
    double max_magnitude = 0;
    int max_bin = 0;
    // The largest magnitude above DC and its bin.
    double peak_magnitude = 0;
    int peak_bin = 0;
    // The first harmonic: frequency (Hz) and magnitude.
    double f1 = 0;
    double a1 = 0;
    // The coefficients are defined only when fs / 2 > 3 * F1 and A1 != 0.
    bool kni_valid = false;
    double kg = 0;  // total: sqrt(sum of harmonic magnitudes squared) / A1, 2 decimals
    double k3 = 0;  // third harmonic / A1, 2 decimals; 0 when it lies out of the band
    // Harmonics (2, 3, ...) that entered kg.
    int harmonics_used = 0;
};

// Analyses `magnitudes` (bins 0 .. N/2, so N = 2 * (size - 1)) of a block
// sampled at `fs` Hz. `harmonics` is the number of harmonics above the first
// that enter kg (at least 1). A typed F1 whose bin lies beyond the spectrum
// has A1 = 0. An empty spectrum or a non-positive fs gives an empty result.
SpectrumAnalysis analyse_spectrum(std::span<const double> magnitudes, double fs,
                                  const FirstHarmonicChoice& choice, int harmonics);

// The largest magnitude in bins round(0.9 b) .. min(round(1.1 b), last); 0
// when that range is empty.
double harmonic_magnitude(std::span<const double> magnitudes, long nominal_bin);

// Samples of a block the spectrum takes from `count` samples: the largest
// power of two not above it (and not above the longest transform); 0 when
// fewer than 4 samples are there.
int spectrum_block_length(long count);

// Delphi's RoundTo(x, -2): x rounded to two decimals.
double round_to_hundredths(double x);

// ---- the typed first harmonic ----

// Whether a key typed into the first-harmonic box is taken: digits, one
// decimal separator ("." or ",") while the text holds none, and control
// characters (below 0x20, and DEL).
bool f1_key_accepted(char32_t ch, std::string_view text);
// The number in the box ("." or "," as separator); empty for anything else.
std::optional<double> parse_f1_text(std::string_view text);
// Enter in the box: the typed value, or `previous` when the text is no
// number, limited to 1 .. band / 3 (band = B, the ten-division band).
double clamp_typed_f1(std::optional<double> typed, double previous, double band);

// ---- label texts ----

// F1 in lbFFTF1Ch1: above 9999 Hz as kHz "%-4.0f" followed by "К", else Hz "%-4.0f".
std::string format_f1(double f1_hz);
// kг and k3: "%-5.1f" above 1, else "%-5.2f".
std::string format_kni(double k);
// A plain number for the first-harmonic box: the shortest text ("800",
// "1234.5").
std::string format_typed_f1(double hz);

}  // namespace bench::analog
