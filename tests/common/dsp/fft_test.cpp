/*
 * Checks the FFT87B2 transforms, windows, spectra and frequency masks. Transform and window
 * results are compared with numpy and scipy; a Python script is run as a child process, and
 * records go to it and come back through binary files in a temporary folder. When no interpreter
 * can run the script, those tests are skipped. The remaining tests need no reference and check
 * properties: energy and round trips, equal results from concurrent threads, which lengths are
 * accepted, that bad lengths leave arrays untouched, window shapes, spectral amplitudes and mask
 * interpolation.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/dsp/FFT87B2.h"
#include "common/dsp/fft_kernels.h"

namespace {

using namespace FFT87B2;
namespace fs = std::filesystem;

// A fixed seed gives the same values on every call. The concurrent test depends on this: each
// thread rebuilds the inputs that the sequential pass used.
std::vector<double> random_values(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = dist(gen);
    return v;
}

// Looks only at the first n entries, so arrays of the callers' size with spare room can be
// compared against length-n results.
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b, size_t n) {
    double worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// ---------------------------------------------------------------------------
// Independent reference: numpy (and scipy for the Harris window), run once
// for the whole suite through tests/common/dsp/numpy_reference.py.

struct Record {
    // For windows, the mode carries the type: 12 asks for type 2, named "Hanning" in the window
    // test's list.
    int64_t mode;  // 0 forward, 1 inverse, 10 + t window t
    std::vector<double> re, im;
};

// Interpreters to try, in order: the one named by SCOPE_PYTHON, the first on
// PATH, the system one (which has Debian's numpy even when PATH leads to
// another installation).
std::vector<std::string> python_candidates() {
    // The first interpreter that runs the script with exit status 0 is used, so this order decides
    // which installation is tried first.
    std::vector<std::string> candidates;
    if (const char* p = std::getenv("SCOPE_PYTHON")) candidates.emplace_back(p);
    candidates.emplace_back("python3");
    candidates.emplace_back("/usr/bin/python3");
    return candidates;
}

// Runs the records through numpy; fills `out` (same order) or returns why not.
std::string run_reference(const std::vector<Record>& in, std::vector<Record>* out) {
    // The script is found from the source folder given in the environment. Without it, the
    // reference is reported unavailable and the calling test skips.
    const char* src = std::getenv("SCOPE_TEST_SOURCE_DIR");
    if (!src) return "SCOPE_TEST_SOURCE_DIR is not set";
    const fs::path script = fs::path(src) / "tests/common/dsp/numpy_reference.py";

    char tmpl[] = "/tmp/fft_reference_XXXXXX";
    // mkdtemp creates the folder and writes its real name into tmpl, so dir names the folder it
    // made.
    if (!mkdtemp(tmpl)) return "cannot make a temporary folder";
    const fs::path dir = tmpl;
    const fs::path inPath = dir / "in.bin", outPath = dir / "out.bin";
    {
        std::ofstream f(inPath, std::ios::binary);
        for (const Record& r : in) {
            // Each record is laid out as two int64 values (mode and length), then that many re
            // doubles, then the im doubles, in the machine's own byte order. A length-4 record
            // takes 16 + 32 + 32 = 80 bytes.
            const int64_t head[2] = {r.mode, static_cast<int64_t>(r.re.size())};
            f.write(reinterpret_cast<const char*>(head), sizeof head);
            f.write(reinterpret_cast<const char*>(r.re.data()), r.re.size() * sizeof(double));
            f.write(reinterpret_cast<const char*>(r.im.data()), r.im.size() * sizeof(double));
        }
    }
    // The script exits non-zero when numpy (or scipy) cannot be imported.
    bool ran = false;
    for (const std::string& python : python_candidates()) {
        // Every path is quoted so that spaces survive the shell. stderr is dropped, so an
        // interpreter without numpy fails silently and the next one is tried.
        const std::string cmd = "'" + python + "' '" + script.string() + "' '" + inPath.string() +
                                "' '" + outPath.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            ran = true;
            break;
        }
    }
    std::string why;
    if (!ran) {
        why = "no python3 with numpy and scipy could run " + script.string();
    } else {
        std::ifstream f(outPath, std::ios::binary);
        out->clear();
        for (const Record& r : in) {
            // The output has no headers: each result is re and then im at the input record's
            // length, in input order.
            Record res{r.mode, std::vector<double>(r.re.size()), std::vector<double>(r.re.size())};
            f.read(reinterpret_cast<char*>(res.re.data()), res.re.size() * sizeof(double));
            f.read(reinterpret_cast<char*>(res.im.data()), res.im.size() * sizeof(double));
            // A short file stops the reading. out keeps the results read so far, but why is set,
            // so the caller skips instead of indexing past the end.
            if (!f) {
                why = "reference output is short";
                break;
            }
            out->push_back(std::move(res));
        }
    }
    std::error_code ec;
    // The error_code overload, so a failed cleanup does not throw past the returned reason.
    fs::remove_all(dir, ec);
    return why;
}

struct Kernel {
    const char* name;
    detail::TransformFn fn;
};

std::vector<Kernel> kernels() {
    // The generic kernel is always tested. The AVX2 one is added only when it was built and the
    // processor reports AVX2.
    std::vector<Kernel> k{{"generic", &detail::TransformGeneric}};
#if defined(FFT87B2_HAVE_AVX2_KERNEL)
    if (detail::Avx2Available()) k.push_back({"avx2", &detail::TransformAvx2});
#endif
    return k;
}

// Rounding grows slowly with the length; a wrong butterfly or twiddle shows
// up as errors of order one.
constexpr double kTolerance = 3e-14;

// Each check builds its records, runs them through numpy in one go and
// skips when no interpreter with numpy is at hand.
#define RUN_REFERENCE_OR_SKIP(in, out)                                            \
    do {                                                                          \
        const std::string why = run_reference(in, &out);                          \
        if (!why.empty()) GTEST_SKIP() << "numpy reference unavailable: " << why; \
    } while (0)

// Three records per length, in this order: complex forward, complex inverse, and a real input with
// zero imaginary part. That is why the results for length 2^m sit at 3*(m-1), +1 and +2.
TEST(NumpyReference, TransformsMatchAtEveryLength) {
    struct Case {
        std::vector<double> re, im;  // complex input
        std::vector<double> realIn;  // real input
    };
    // 18 entries so that cases can be indexed by m directly; entry 0 is never used.
    std::vector<Case> cases(18);
    std::vector<Record> in;
    for (unsigned m = 1; m <= 17; ++m) {
        const size_t n = size_t{1} << m;
        Case& c = cases[m];
        // Seeds differ for every input and length: for m = 3 they are 30, 31 and 32.
        c.re = random_values(n, 10 * m);
        c.im = random_values(n, 10 * m + 1);
        c.realIn = random_values(n, 10 * m + 2);
        in.push_back({0, c.re, c.im});
        in.push_back({1, c.re, c.im});
        in.push_back({0, c.realIn, std::vector<double>(n, 0.0)});
    }
    std::vector<Record> ref;
    RUN_REFERENCE_OR_SKIP(in, ref);

    for (unsigned m = 1; m <= 17; ++m) {
        const Case& c = cases[m];
        const Record& fwd = ref[3 * (m - 1)];
        const Record& inv = ref[3 * (m - 1) + 1];
        const Record& real = ref[3 * (m - 1) + 2];
        const long n = 1L << m;
        SCOPED_TRACE("N=" + std::to_string(n));

        // Every kernel this machine can run, both directions.
        for (const Kernel& k : kernels()) {
            SCOPED_TRACE(k.name);
            for (bool inverse : {false, true}) {
                const Record& want = inverse ? inv : fwd;
                std::vector<double> re = c.re, im = c.im;
                // The kernels transform the arrays in place, using a twiddle table made for length
                // 2^m.
                k.fn(re.data(), im.data(), m, inverse, detail::Twiddles(m));
                EXPECT_LT(max_abs_diff(re, want.re, n), kTolerance) << "inverse=" << inverse;
                EXPECT_LT(max_abs_diff(im, want.im, n), kTolerance) << "inverse=" << inverse;
            }
        }

        // The public entry, in arrays of the callers' size: the spare slot
        // past the transform is never touched.
        std::vector<double> re(kArraySize), im(kArraySize);
        // Only the first n entries get data. The rest stay zero, so any write past the transform
        // shows up in the checks below.
        std::copy(c.re.begin(), c.re.end(), re.begin());
        std::copy(c.im.begin(), c.im.end(), im.begin());
        ASSERT_EQ(ComplexFFT(n, false, re.data(), im.data()), kOk);
        EXPECT_LT(max_abs_diff(re, fwd.re, n), kTolerance);
        EXPECT_LT(max_abs_diff(im, fwd.im, n), kTolerance);
        EXPECT_EQ(re[n], 0.0);
        EXPECT_EQ(im[n], 0.0);

        // The real-input transform, and its inverse: the conjugate spectrum.
        if (n < 4) continue;
        // Lengths 2 and under are skipped, since the real transform rejects length 2 as too short.
        re = c.realIn;
        // The imaginary input is filled with 7.0. The result is still compared with the reference
        // made from a zero imaginary part, so these values must not affect it.
        im.assign(n, 7.0);
        ASSERT_EQ(RealFFT(n, false, re.data(), im.data()), kOk);
        EXPECT_LT(max_abs_diff(re, real.re, n), kTolerance);
        EXPECT_LT(max_abs_diff(im, real.im, n), kTolerance);
        re = c.realIn;
        // im still holds the forward result here. The expected outcome is the same real part and
        // the negated imaginary part, which is the conjugate spectrum.
        ASSERT_EQ(RealFFT(n, true, re.data(), im.data()), kOk);
        std::vector<double> conj(real.im);
        for (double& v : conj) v = -v;
        EXPECT_LT(max_abs_diff(re, real.re, n), kTolerance);
        EXPECT_LT(max_abs_diff(im, conj, n), kTolerance);
    }
}

TEST(NumpyReference, WindowsMatchNumpyAndScipy) {
    // Entry 0 stays empty because window types start at 1.
    const char* names[] = {"", "Hamming", "Hanning", "Blackman", "Harris"};
    const int sizes[] = {16, 4096};
    std::vector<Record> in;
    for (int type = 1; type <= 4; ++type)
        for (int n : sizes)
            in.push_back({10 + type, std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)});
    std::vector<Record> ref;
    RUN_REFERENCE_OR_SKIP(in, ref);

    size_t i = 0;
    for (int type = 1; type <= 4; ++type) {
        for (int n : sizes) {
            SCOPED_TRACE(std::string(names[type]) + " N=" + std::to_string(n));
            // The window is applied to ones, so w ends up holding the window values themselves.
            std::vector<double> w(n, 1.0);
            ApplyWindow(w.data(), n, type);
            EXPECT_LT(max_abs_diff(w, ref[i++].re, n), 1e-14);
        }
    }
}

// ---------------------------------------------------------------------------

TEST(FFT87B2, ParsevalAndRoundTripAtEveryLength) {
    // The energy ratio must be 1, so the forward transform keeps energy. This matches the
    // 1/sqrt(2) scaling seen in the two-point test.
    for (unsigned m = 1; m <= 17; ++m) {
        const long n = 1L << m;
        SCOPED_TRACE("N=" + std::to_string(n));
        const std::vector<double> re0 = random_values(n, m), im0 = random_values(n, m + 100);
        std::vector<double> re = re0, im = im0;
        ASSERT_EQ(ComplexFFT(n, false, re.data(), im.data()), kOk);
        double e0 = 0, e1 = 0;
        for (long i = 0; i < n; ++i) {
            e0 += re0[i] * re0[i] + im0[i] * im0[i];
            e1 += re[i] * re[i] + im[i] * im[i];
        }
        EXPECT_NEAR(e1 / e0, 1.0, 1e-13);
        // The inverse has to undo the forward transform to 1e-14, so the two directions' scalings
        // together give back the input.
        ASSERT_EQ(ComplexFFT(n, true, re.data(), im.data()), kOk);
        EXPECT_LT(max_abs_diff(re, re0, n), 1e-14);
        EXPECT_LT(max_abs_diff(im, im0, n), 1e-14);
    }
}

// Transforms share no work memory between threads: several threads at
// once, each at its own lengths (so each grows its scratch differently),
// give exactly what one thread gives.
TEST(FFT87B2, ConcurrentTransformsMatchSequentialOnes) {
    // Short and long lengths mixed, so scratch memory grows by different amounts in different
    // threads.
    const unsigned logs[] = {6, 17, 10, 13, 7};
    std::vector<std::vector<double>> want_re, want_im;
    for (unsigned m : logs) {
        // Same seeds as the threads use below, so each thread's input equals this input exactly.
        std::vector<double> re = random_values(1L << m, 300 + m), im = random_values(1L << m, m);
        ASSERT_EQ(ComplexFFT(1L << m, false, re.data(), im.data()), kOk);
        want_re.push_back(std::move(re));
        want_im.push_back(std::move(im));
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t k = 0; k < std::size(logs); ++k) {
                    // Each thread starts at a different place in logs, so at any moment the
                    // threads tend to work on different lengths; thread 1 starts at logs[1], which
                    // is 17.
                    const size_t which = (k + t) % std::size(logs);
                    const long n = 1L << logs[which];
                    std::vector<double> re = random_values(n, 300 + logs[which]);
                    std::vector<double> im = random_values(n, logs[which]);
                    // The status is not checked. Exact vector equality catches any difference,
                    // even the smallest, that shared scratch memory could cause.
                    ComplexFFT(n, false, re.data(), im.data());
                    if (re != want_re[which] || im != want_im[which]) ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(FFT87B2, TwoPointTransformIsOneScaledButterfly) {
    // An impulse at index 0. With unitary scaling both outputs are (1 ± 0)/sqrt(2).
    double re[2] = {1, 0}, im[2] = {0, 0};
    ASSERT_EQ(ComplexFFT(2, false, re, im), kOk);
    EXPECT_DOUBLE_EQ(re[0], 1 / std::numbers::sqrt2);
    EXPECT_DOUBLE_EQ(re[1], 1 / std::numbers::sqrt2);
    EXPECT_EQ(im[0], 0.0);
    EXPECT_EQ(im[1], 0.0);
}

TEST(FFT87B2, TestInputAcceptsExactlyTheSeventeenLengths) {
    // Every length from -2 to 140000 is checked. Only powers of two from 2 up to kMaxLength are
    // accepted, and then m is set so that 1 << m equals n.
    for (long n = -2; n <= 140000; ++n) {
        uint8_t m = 99;
        const uint8_t err = TestInput(n, &m);
        // n & (n - 1) is zero only for powers of two: 8 & 7 = 0, but 12 & 11 = 8.
        const bool power = n >= 2 && (n & (n - 1)) == 0;
        if (n < 2) {
            ASSERT_EQ(err, kTooShort) << n;
        } else if (power && n <= kMaxLength) {
            ASSERT_EQ(err, kOk) << n;
            ASSERT_EQ(1L << m, n);
        } else {
            ASSERT_EQ(err, kNotPowerOfTwo) << n;
        }
    }
    // 262144 = 2^18 is a power of two but longer than kMaxLength, and it is reported as not a
    // power of two; m may be null here.
    EXPECT_EQ(TestInput(262144, nullptr), kNotPowerOfTwo);
    EXPECT_NE(std::string(ErrorText(kTooShort)), "");
    EXPECT_NE(std::string(ErrorText(kNotPowerOfTwo)), "");
}

TEST(FFT87B2, BadLengthsLeaveTheArraysUntouched) {
    struct Case {
        long n;
        uint8_t complexErr, realErr, spectrumErr;
    };
    // The expected error for each of the three entries at each length. The real transform has no
    // upper limit of its own and shares the complex transform's.
    const Case cases[] = {
        {-1, kTooShort, kTooShort, kTooShort},
        {0, kTooShort, kTooShort, kTooShort},
        {1, kTooShort, kTooShort, kTooShort},
        {2, kOk, kTooShort, kTooShort},  // the real transform needs two halves
        {3, kNotPowerOfTwo, kTooShort, kNotPowerOfTwo},
        {6, kNotPowerOfTwo, kNotPowerOfTwo, kNotPowerOfTwo},
        {1000, kNotPowerOfTwo, kNotPowerOfTwo, kNotPowerOfTwo},
        {131071, kNotPowerOfTwo, kNotPowerOfTwo, kNotPowerOfTwo},
        {131073, kNotPowerOfTwo, kNotPowerOfTwo, kNotPowerOfTwo},
        // Would fit a half-length transform but overrun the callers' arrays.
        {262144, kNotPowerOfTwo, kNotPowerOfTwo, kNotPowerOfTwo},
    };
    // Random contents the full callers' size, so a write anywhere shows up as inequality with
    // orig.
    const std::vector<double> orig = random_values(kArraySize, 5);
    const TFreqMask mask;
    for (const Case& c : cases) {
        SCOPED_TRACE("N=" + std::to_string(c.n));
        std::vector<double> re = orig, im = orig;
        // Length 2 is valid for the complex transform, which would change the arrays, so it is
        // only called when an error is expected.
        if (c.complexErr != kOk) {
            EXPECT_EQ(ComplexFFT(c.n, false, re.data(), im.data()), c.complexErr);
            EXPECT_EQ(re, orig);
            EXPECT_EQ(im, orig);
        }
        EXPECT_EQ(RealFFT(c.n, false, re.data(), im.data()), c.realErr);
        EXPECT_EQ(re, orig);
        EXPECT_EQ(im, orig);
        // The spectrum takes one array, so only re is compared afterwards.
        EXPECT_EQ(CalcSpectrum(re.data(), c.n, mask, false, false, 0, 1000.0), c.spectrumErr);
        EXPECT_EQ(re, orig);
    }
}

TEST(FFT87B2, SinCosTableHoldsCosineAndNegatedSine) {
    for (long n : {2L, 4L, 8L, 1024L, 131072L}) {
        // The tables hold n/2 entries, one per angle in the first half-turn.
        std::vector<double> s(n / 2), c(n / 2);
        MakeSinCosTable(n, s.data(), c.data());
        for (long k = 0; k < n / 2; ++k) {
            // For n = 8 and k = 1 the angle is pi/4, so c holds 0.7071 and s holds -0.7071.
            const double a = 2 * std::numbers::pi * k / n;
            ASSERT_NEAR(c[k], std::cos(a), 1e-15) << n << " " << k;
            ASSERT_NEAR(s[k], -std::sin(a), 1e-15) << n << " " << k;
        }
    }
}

TEST(FFT87B2, WindowEndsAndCentre) {
    struct Case {
        int type;
        double atZero, atCentre;
    };
    // The ends follow from the window sums: Hamming gives 0.54 - 0.46 = 0.08, and Harris gives its
    // coefficients with alternating signs. The unknown type 7 leaves the values as they were.
    const Case cases[] = {
        {kWindowNone, 1, 1},
        {kWindowHamming, 0.08, 1},
        {kWindowHanning, 0, 1},
        {kWindowBlackman, 0, 1},
        {kWindowHarris, 0.35875 - 0.48829 + 0.14128 - 0.01168, 1},
        {7, 1, 1},  // unknown: untouched
    };
    for (const Case& c : cases) {
        // Filled with 2.0 so the window shows up as a factor; every expectation below is doubled.
        std::vector<double> w(64, 2.0);
        ApplyWindow(w.data(), 64, c.type);
        EXPECT_NEAR(w[0], 2 * c.atZero, 1e-15) << c.type;
        EXPECT_NEAR(w[32], 2 * c.atCentre, 1e-15) << c.type;
        // Periodic form: symmetric about the centre, w(n) = w(N - n).
        for (int n = 1; n < 64; ++n) EXPECT_NEAR(w[n], w[64 - n], 1e-15) << c.type << " " << n;
    }
}

// ---------------------------------------------------------------------------
// Spectra and masks.

TFreqMask make_mask(std::initializer_list<TMaskPoint> points) {
    TFreqMask m;
    // Points are added with no bounds check, so callers keep the list under TFreqMask::kMaxPoints.
    for (const TMaskPoint& p : points) m.Points[m.CountPoint++] = p;
    return m;
}

std::vector<double> sine(long n, double fs, double f, double amp, double offset = 0,
                         double phase = 0) {
    std::vector<double> v(n);
    // Sample i lies at time i / fs, so f is in the same units as fs.
    for (long i = 0; i < n; ++i)
        v[i] = offset + amp * std::sin(2 * std::numbers::pi * f * i / fs + phase);
    return v;
}

TEST(CalcSpectrum, SineOnABinGivesItsAmplitude) {
    const long n = 1024;
    // With fs = n = 1024, bin j is j Hz. A 64 Hz sine of amplitude 1 on an offset of 0.5 puts 1 in
    // bin 64, 0.5 in bin 0 and nothing in every other bin up to n/2.
    std::vector<double> s = sine(n, 1024, 64, 1.0, 0.5);
    ASSERT_EQ(CalcSpectrum(s.data(), n, TFreqMask{}, false, false, kWindowNone, 1024), kOk);
    EXPECT_NEAR(s[64], 1.0, 1e-12);
    EXPECT_NEAR(s[0], 0.5, 1e-12);
    for (long j = 1; j <= n / 2; ++j)
        if (j != 64) {
            ASSERT_NEAR(s[j], 0.0, 1e-12) << j;
        }
}

TEST(CalcSpectrum, NyquistBinHoldsItsAmplitudeNotASample) {
    const long n = 256;
    std::vector<double> s(n);
    // Alternating ±0.25 lies exactly at the Nyquist frequency, and the 3.0 offset is the DC part.
    for (long i = 0; i < n; ++i) s[i] = (i % 2 ? -0.25 : 0.25) + 3.0;
    ASSERT_EQ(CalcSpectrum(s.data(), n, TFreqMask{}, false, false, kWindowNone, 256), kOk);
    EXPECT_NEAR(s[n / 2], 0.25, 1e-12);
    EXPECT_NEAR(s[0], 3.0, 1e-12);
}

TEST(CalcSpectrum, WindowScalesABinCentredSineByItsMean) {
    // On a bin, a window's coherent gain is its mean: 0.54, 0.5, 0.42, 0.35875.
    const double mean[] = {1, 0.54, 0.5, 0.42, 0.35875};
    for (int type = 0; type <= 4; ++type) {
        // 4096 samples at 8192 Hz give 2 Hz bins, so 1000 Hz falls exactly on bin 500.
        std::vector<double> s = sine(4096, 8192, 1000, 2.0);
        ASSERT_EQ(CalcSpectrum(s.data(), 4096, TFreqMask{}, false, false, type, 8192), kOk);
        EXPECT_NEAR(s[500], 2.0 * mean[type], 1e-10) << type;
    }
}

TEST(CalcSpectrum, MaskOnSpectrumScalesTheAmplitudes) {
    const long n = 2048;
    std::vector<double> s = sine(n, 2048, 100, 1.0);
    for (long i = 0; i < n; ++i) s[i] += 0.5 * std::sin(2 * std::numbers::pi * 400 * i / 2048.0);
    // The gain is 1 up to 200 Hz and 0.1 from 300 Hz. With the fifth argument set, the 100 Hz line
    // keeps amplitude 1 and the 400 Hz line drops from 0.5 to 0.05.
    const TFreqMask mask = make_mask({{0, 1}, {200, 1}, {300, 0.1}, {1024, 0.1}});
    ASSERT_EQ(CalcSpectrum(s.data(), n, mask, false, true, kWindowNone, 2048), kOk);
    EXPECT_NEAR(s[100], 1.0, 1e-12);
    EXPECT_NEAR(s[400], 0.05, 1e-12);
}

TEST(CalcSpectrum, TimeDomainMaskFiltersWithZeroPhase) {
    const long n = 8192;
    const double fs = 8192;
    std::vector<double> low = sine(n, fs, 50, 1.0, 0.0, 0.3);
    std::vector<double> s = low;
    for (long i = 0; i < n; ++i) s[i] += 0.7 * std::sin(2 * std::numbers::pi * 700 * i / fs);

    // A low-pass: unity to 100 Hz, nothing from 200 Hz.
    const TFreqMask lowPass = make_mask({{1, 1}, {100, 1}, {200, 0}, {4000, 0}});
    std::vector<double> filtered = s;
    // The 700 Hz part is removed. The 50 Hz part comes out matching low, including its 0.3 phase,
    // so the filter shifts no phase.
    ASSERT_EQ(CalcSpectrum(filtered.data(), n, lowPass, true, false, kWindowNone, fs), kOk);
    EXPECT_LT(max_abs_diff(filtered, low, n), 1e-9);

    const TFreqMask unity = make_mask({{1, 1}, {5000, 1}, {10000, 1}});
    std::vector<double> same = s;
    // A mask of gain 1 everywhere gives back the input.
    ASSERT_EQ(CalcSpectrum(same.data(), n, unity, true, false, kWindowNone, fs), kOk);
    EXPECT_LT(max_abs_diff(same, s, n), 1e-12);

    const TFreqMask zero = make_mask({{1, 0}, {10000, 0}});
    std::vector<double> none = s;
    // Gain 0 everywhere, including below the first point by extrapolation, leaves nothing.
    ASSERT_EQ(CalcSpectrum(none.data(), n, zero, true, false, kWindowNone, fs), kOk);
    EXPECT_LT(max_abs_diff(none, std::vector<double>(n, 0.0), n), 1e-12);
}

TEST(ApplyMask, InterpolatesExtrapolatesAndMirrors) {
    // fs = N, so bin j is j Hz.
    const long n = 16;
    // The gain rises 1 per Hz from 2 to 4 Hz, so bin 3 gets 2. Below 2 Hz the same slope carries
    // on down, giving 0 at bin 1 and -1 at bin 0. From 4 Hz on the gain stays 3, including past
    // the last point.
    const TFreqMask mask = make_mask({{2, 1}, {4, 3}, {6, 3}});
    std::vector<double> v(n, 1.0);
    v[n / 2] = 42;
    // With -1 as the third argument the mirrored bins n - j get the gain negated, as the checks
    // below expect.
    ApplyMask(v.data(), n, -1, mask, n);
    const double expected[8] = {-1, 0, 1, 2, 3, 3, 3, 3};  // bins 0, 1 extrapolated below
    for (long j = 0; j < n / 2; ++j) {
        EXPECT_DOUBLE_EQ(v[j], expected[j]) << j;
        if (j > 0) {
            EXPECT_DOUBLE_EQ(v[n - j], -expected[j]) << j;
        }
    }
    // Set to 42 beforehand; bin n/2 keeps that value.
    EXPECT_EQ(v[n / 2], 42);  // the Nyquist bin is left alone

    // Extrapolated beyond the last point along the last segment.
    EXPECT_DOUBLE_EQ(MaskGain(make_mask({{0, 0}, {10, 1}}), 20), 2.0);
}

TEST(ApplyMask, DegenerateMasksNeverMakeNaN) {
    std::vector<double> v(64, 1.0);
    // A single point forms no segment, so the values stay unchanged.
    ApplyMask(v.data(), 64, 1, make_mask({{5, 2}}), 64);  // one point: unchanged
    for (double x : v) EXPECT_EQ(x, 1.0);

    // Two points at one frequency hold the gain instead of dividing by zero.
    ApplyMask(v.data(), 64, 1, make_mask({{3, 2}, {3, 4}}), 64);
    // With sign 1 both halves get the held gain of 2, and only bin 32 (n/2) keeps its 1.
    for (int j = 0; j < 64; ++j) EXPECT_EQ(v[j], j == 32 ? 1.0 : 2.0) << j;

    // A corrupt count is limited to the record's room.
    TFreqMask big = make_mask({{0, 1}, {1000, 1}});
    // Fills every remaining point with gain 1, so reading any of them would still leave the values
    // at 1.
    for (int i = 2; i < TFreqMask::kMaxPoints; ++i) big.Points[i] = {1000.0 + i, 1};
    // 250 is more than the mask holds. Only points inside the record are used, and all of them
    // have gain 1, so w must stay at 1.
    big.CountPoint = 250;
    std::vector<double> w(64, 1.0);
    ApplyMask(w.data(), 64, 1, big, 64);
    for (double x : w) EXPECT_EQ(x, 1.0);
}

}  // namespace
