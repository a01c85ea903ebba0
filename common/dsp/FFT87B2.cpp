#include "common/dsp/FFT87B2.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <vector>

#include "common/dsp/fft_kernels.h"

namespace FFT87B2 {

namespace detail {

namespace {

constexpr unsigned kMaxLog = 17;

// One table for every length: a stage's twiddles depend only on its
// half-size. Filled stage by stage on first use and never changed after, so
// concurrent transforms only read it.
alignas(64) double g_twr[kMaxLength];
alignas(64) double g_twi[kMaxLength];
std::once_flag g_stage_ready[kMaxLog];

void fill_stage(unsigned level) {
    const size_t b = size_t{1} << level;
    // Each entry from its own angle: a recurrence drifts by far more than the
    // transform's rounding at the larger lengths.
    for (size_t k = 0; k < b; ++k) {
        const double a = std::numbers::pi * static_cast<double>(k) / static_cast<double>(b);
        g_twr[b + k] = std::cos(a);
        g_twi[b + k] = -std::sin(a);
    }
}

}  // namespace

TwiddleTable Twiddles(unsigned m) {
    for (unsigned level = 0; level < m && level < kMaxLog; ++level)
        std::call_once(g_stage_ready[level], fill_stage, level);
    return {g_twr, g_twi};
}

ScratchBuffer Scratch(unsigned m) {
    struct Buffer {
        std::unique_ptr<double[], decltype(&std::free)> data{nullptr, &std::free};
        size_t size = 0;  // values per array
    };
    thread_local Buffer buf;
    const size_t n = size_t{1} << std::min(m, kMaxLog);
    if (buf.size < n) {
        void* p = std::aligned_alloc(64, 2 * n * sizeof(double));
        if (p == nullptr) throw std::bad_alloc();
        buf.data.reset(static_cast<double*>(p));
        buf.size = n;
    }
    return {buf.data.get(), buf.data.get() + n};
}

bool Avx2Available() {
#if defined(FFT87B2_HAVE_AVX2_KERNEL)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

TransformFn SelectedTransform() {
    static const TransformFn fn = [] {
#if defined(FFT87B2_HAVE_AVX2_KERNEL)
        if (Avx2Available()) return &TransformAvx2;
#endif
        return &TransformGeneric;
    }();
    return fn;
}

}  // namespace detail

namespace {

void transform(double* re, double* im, uint8_t m, bool inverse) {
    detail::SelectedTransform()(re, im, m, inverse, detail::Twiddles(m));
}

}  // namespace

const char* ErrorText(uint8_t error) {
    switch (error) {
        case kOk:
            return "";
        case kTooShort:
            return "Длина преобразования Фурье меньше 2 точек";
        case kNotPowerOfTwo:
            return "Длина преобразования Фурье должна быть степенью двойки от 2 до 131072";
        default:
            return "Неизвестная ошибка преобразования Фурье";
    }
}

uint8_t TestInput(long N, uint8_t* m) {
    if (N < 2) return kTooShort;
    for (uint8_t k = 1; k <= 17; ++k) {
        if (N == (1L << k)) {
            if (m) *m = k;
            return kOk;
        }
    }
    return kNotPowerOfTwo;
}

void MakeSinCosTable(long N, double* sinTable, double* cosTable) {
    uint8_t m = 0;
    if (TestInput(N, &m) != kOk) return;
    // Entry k of length N is e^(-2 pi i k / N) = stage entry k of half-size N/2.
    const detail::TwiddleTable tw = detail::Twiddles(m);
    const long h = N / 2;
    for (long k = 0; k < h; ++k) {
        cosTable[k] = tw.re[h + k];
        sinTable[k] = tw.im[h + k];
    }
}

uint8_t ComplexFFT(long N, bool inverse, double* re, double* im) {
    uint8_t m = 0;
    const uint8_t err = TestInput(N, &m);
    if (err != kOk) return err;
    transform(re, im, m, inverse);
    return kOk;
}

uint8_t RealFFT(long N, bool inverse, double* re, double* im) {
    // The half-length transform must itself be valid, and the full spectrum
    // has to fit the callers' arrays.
    if (N > kMaxLength) return kNotPowerOfTwo;
    const long h = N / 2;
    uint8_t mh = 0;
    uint8_t err = TestInput(h, &mh);
    if (err != kOk) return err;
    if (N != 2 * h) return kNotPowerOfTwo;

    // Even samples become real parts, odd samples imaginary parts.
    for (long j = 0; j < h; ++j) {
        const double ev = re[2 * j], od = re[2 * j + 1];
        re[j] = ev;
        im[j] = od;
    }
    transform(re, im, mh, false);

    // Split the half-length spectrum into the spectrum of the real input.
    // Bin j pairs with bin h - j; e - i f = e^(-i pi j / h) is the twiddle of
    // stage h.
    const detail::TwiddleTable tw = detail::Twiddles(static_cast<unsigned>(mh) + 1);
    const double* twr = tw.re + h;
    const double* twi = tw.im + h;
    const double q = 0.5 / std::numbers::sqrt2;
    const double z0r = re[0], z0i = im[0];
    re[0] = (z0r + z0i) / std::numbers::sqrt2;
    im[0] = 0;
    re[h] = (z0r - z0i) / std::numbers::sqrt2;
    im[h] = 0;
    for (long j = 1; 2 * j <= h; ++j) {
        const long k = h - j;
        const double zr = re[j], zi = im[j], yr = re[k], yi = im[k];
        const double l = zi + yi, d = zr - yr, s = zr + yr, g = zi - yi;
        const double e = twr[j], f = twi[j];
        re[j] = q * (e * l + s + f * d);
        im[j] = q * (f * l + g - e * d);
        re[k] = q * (-e * l + s - f * d);
        im[k] = q * (f * l - g - e * d);
    }
    for (long j = 1; j < h; ++j) {
        re[N - j] = re[j];
        im[N - j] = -im[j];
    }
    // The inverse transform of real input is the conjugate of the forward one.
    if (inverse)
        for (long j = 0; j < N; ++j) im[j] = -im[j];
    return kOk;
}

double WindowValue(int type, long n, long N) {
    if (N <= 0) return 1.0;
    const double t = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(N);
    switch (type) {
        case kWindowHamming:
            return 0.54 - 0.46 * std::cos(t);
        case kWindowHanning:
            return 0.5 - 0.5 * std::cos(t);
        case kWindowBlackman:
            return 0.42 - 0.5 * std::cos(t) + 0.08 * std::cos(2 * t);
        case kWindowHarris:
            return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) -
                   0.01168 * std::cos(3 * t);
        default:
            return 1.0;
    }
}

void ApplyWindow(double* samples, long N, int type) {
    if (type <= kWindowNone || type > kWindowHarris) return;
    for (long n = 0; n < N; ++n) samples[n] *= WindowValue(type, n, N);
}

namespace {

int used_points(const TFreqMask& mask) {
    return mask.CountPoint > TFreqMask::kMaxPoints ? TFreqMask::kMaxPoints : mask.CountPoint;
}

// Index of the segment that serves frequency f: the first whose upper point
// lies above f, else the last. Searching from `from` is exact whenever `from`
// served a frequency not above f.
int segment_for(const TFreqMask& mask, int points, double f, int from) {
    int k = from;
    while (k < points - 2 && !(mask.Points[k + 1].F > f)) ++k;
    return k;
}

double gain_on_segment(const TFreqMask& mask, int k, double f) {
    const TMaskPoint& a = mask.Points[k];
    const TMaskPoint& b = mask.Points[k + 1];
    // Two points at one frequency would divide by zero: hold the gain.
    if (!(b.F > a.F)) return a.K;
    return a.K + (f - a.F) * (b.K - a.K) / (b.F - a.F);
}

}  // namespace

double MaskGain(const TFreqMask& mask, double f) {
    const int points = used_points(mask);
    if (points < 2) return 1.0;
    return gain_on_segment(mask, segment_for(mask, points, f, 0), f);
}

void ApplyMask(double* values, long N, int sign, const TFreqMask& mask, double fs) {
    const int points = used_points(mask);
    if (points < 2 || N < 2) return;
    const bool ascending = fs >= 0;
    int k = 0;
    for (long j = 0; j < N / 2; ++j) {
        const double f = static_cast<double>(j) * fs / static_cast<double>(N);
        k = segment_for(mask, points, f, ascending ? k : 0);
        values[j] *= gain_on_segment(mask, k, f);
        if (j > 0) values[N - j] = sign * values[j];
    }
}

uint8_t CalcSpectrum(double* samples, long N, const TFreqMask& mask, bool timeDomain,
                     bool maskOnSpectrum, int window, double fs) {
    uint8_t m = 0;
    const uint8_t err = TestInput(N, &m);
    if (err != kOk) return err;
    if (N < 4) return kTooShort;

    std::vector<double> re(samples, samples + N);
    std::vector<double> im(static_cast<size_t>(N), 0.0);
    ApplyWindow(re.data(), N, window);
    RealFFT(N, false, re.data(), im.data());

    if (timeDomain) {
        // Real parts mirror as they are, imaginary parts negated, so the
        // spectrum stays conjugate-symmetric and the result real.
        ApplyMask(re.data(), N, +1, mask, fs);
        ApplyMask(im.data(), N, -1, mask, fs);
        ComplexFFT(N, true, re.data(), im.data());
        for (long n = 0; n < N; ++n) samples[n] = re[n];
        return kOk;
    }

    const double root = std::sqrt(static_cast<double>(N));
    const double gain = 2.0 / root;
    const long h = N / 2;
    for (long j = 0; j < h; ++j) samples[j] = std::sqrt(re[j] * re[j] + im[j] * im[j]) * gain;
    samples[0] *= 0.5;
    // The Nyquist bin, like DC, has no mirror image to fold in.
    samples[h] = std::sqrt(re[h] * re[h] + im[h] * im[h]) / root;
    if (maskOnSpectrum) ApplyMask(samples, N, +1, mask, fs);
    return kOk;
}

}  // namespace FFT87B2
