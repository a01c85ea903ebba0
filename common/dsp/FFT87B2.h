// Fourier transforms and block spectra shared by BenchScope and StreamScope.
//
// Transforms work in place on separate real and imaginary arrays of doubles
// and use unitary scaling: forward X[k] = 1/sqrt(N) * sum x[n] e^(-2 pi i k n / N),
// inverse with e^(+...), so a forward transform followed by the inverse gives
// the input back. Valid lengths are the powers of two from 2 to 131072.
//
// All functions are safe to call from several threads at once on different
// arrays.
#pragma once

#include <cstdint>

namespace FFT87B2 {

constexpr int kMaxLength = 131072;
// Callers' work arrays hold one value more than the longest transform.
constexpr int kArraySize = kMaxLength + 1;

// Error byte of the length test.
enum : uint8_t {
    kOk = 0,
    kTooShort = 1,       // N < 2
    kNotPowerOfTwo = 2,  // N >= 2 but not one of 2, 4, ..., 131072
};

// Human-readable text of an error byte, for messages and logs.
const char* ErrorText(uint8_t error);

// Checks a transform length. Returns the error byte; on success *m = log2 N.
uint8_t TestInput(long N, uint8_t* m);

// Fills cos(2 pi k / N) and -sin(2 pi k / N) for k = 0 ... N/2 - 1.
// Does nothing for an invalid N.
void MakeSinCosTable(long N, double* sinTable, double* cosTable);

// In-place complex transform of N = 2 ... 131072 points. For an invalid N the
// arrays stay untouched and the error byte tells why.
uint8_t ComplexFFT(long N, bool inverse, double* re, double* im);

// Spectrum of N real samples (N = 4 ... 131072), through one complex
// transform of N/2 points. In: re[0 .. N-1] holds the samples. Out: re and
// im hold the full N-point spectrum (equal to ComplexFFT of the samples with
// zero imaginary parts; X[N-j] is the conjugate of X[j]). Both arrays need
// room for N values. On error the arrays stay untouched.
uint8_t RealFFT(long N, bool inverse, double* re, double* im);

// Windows of the spectrum analyser, in the order of its list.
enum WindowType : int {
    kWindowNone = 0,      // "Нет"
    kWindowHamming = 1,   // "Хамминга"
    kWindowHanning = 2,   // "Ханнинга"
    kWindowBlackman = 3,  // "Блэкмана"
    kWindowHarris = 4,    // "Харриса"
};

// Window value w(n) of type `type` for sample n of N (periodic form).
// Unknown types give 1.
double WindowValue(int type, long n, long N);

// Multiplies samples[0 .. N-1] by the window in place. Type 0 or an unknown
// type leaves the samples as they are.
void ApplyWindow(double* samples, long N, int type);

// User-drawn frequency mask: a piecewise-linear gain curve K(f).
struct TMaskPoint {
    double F;  // Hz
    double K;  // gain as a factor
};

struct TFreqMask {
    static constexpr int kMaxPoints = 99;
    uint8_t CountPoint = 0;  // points in use, ascending in frequency
    double Kmax = 2;         // display limits of the editor, in the unit of KdB
    double Kmin = 0;
    double Fmax = 10000;  // Hz
    bool KdB = false;     // gain axis in dB
    bool Flog = false;    // logarithmic frequency axis
    TMaskPoint Points[kMaxPoints] = {};
};

// Gain of the mask at frequency f: linear between neighbouring points and
// extrapolated beyond the end points. A mask with fewer than two points
// gives 1.
double MaskGain(const TFreqMask& mask, double f);

// Multiplies bins j = 0 ... N/2-1 of `values` by K(j * fs / N) and mirrors
// them to bins N - j multiplied by `sign` (+1 for real parts, -1 for
// imaginary parts). Bin N/2 is left alone. A mask with fewer than two points
// leaves the values unchanged.
void ApplyMask(double* values, long N, int sign, const TFreqMask& mask, double fs);

// Block spectrum of N samples (N = 4 ... 131072), sampled at fs.
//   timeDomain set: the samples are replaced by the signal filtered through
//     the mask's gain curve with zero phase (the window should be 0).
//   timeDomain clear: samples[0 .. N/2] become amplitudes in the input's
//     units (a sine of amplitude A on bin j gives A at j, a constant C gives
//     C at bin 0); the mask is applied to bins below N/2 when maskOnSpectrum
//     is set. Values past N/2 are scratch.
// On an invalid N the samples stay untouched and the error byte is returned.
uint8_t CalcSpectrum(double* samples, long N, const TFreqMask& mask, bool timeDomain,
                     bool maskOnSpectrum, int window, double fs);

}  // namespace FFT87B2
