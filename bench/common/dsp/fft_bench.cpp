// FFT87B2 against FFTW at the lengths the programs use most, in one run.
// FFTW is planned with FFTW_MEASURE outside the timed loop, for an in-place
// transform on interleaved complex data (its natural layout) and on split
// real/imaginary arrays (the layout FFT87B2 works on). Prints, per length,
// the ratio of FFT87B2's median time to FFTW's; the goal is at most 1.2 at
// every length from 1024 up.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_report.h"
#include "common/dsp/FFT87B2.h"

namespace {

constexpr long kLengths[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072};

std::vector<double> random_values(long n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) x = dist(gen);
    return v;
}

// Repeated in-place transforms keep FFT87B2's data bounded (the transform is
// unitary) but make FFTW's grow without bound; FFTW's data is rescaled every
// few iterations, outside the timed region, to stay finite: each transform
// multiplies the norm by sqrt(N), at most 2^8.5, so 32 of them stay far below
// overflow.
constexpr int kRescaleEvery = 32;

void BM_FFT87B2(benchmark::State& state) {
    const long n = state.range(0);
    std::vector<double> re = random_values(n, 1), im = random_values(n, 2);
    FFT87B2::ComplexFFT(n, false, re.data(), im.data());  // warm the twiddles
    for (auto _ : state) {
        FFT87B2::ComplexFFT(n, false, re.data(), im.data());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(re.data());
}

void rescale(double* v, long count, double by) {
    for (long i = 0; i < count; ++i) v[i] *= by;
}

void BM_FFTW(benchmark::State& state) {
    const long n = state.range(0);
    fftw_complex* buf = fftw_alloc_complex(static_cast<size_t>(n));
    fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_MEASURE);
    const std::vector<double> init = random_values(2 * n, 3);
    std::copy(init.begin(), init.end(), &buf[0][0]);
    const double back = std::pow(static_cast<double>(n), -0.5 * kRescaleEvery);
    int count = 0;
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::ClobberMemory();
        if (++count == kRescaleEvery) {
            state.PauseTiming();
            rescale(&buf[0][0], 2 * n, back);
            count = 0;
            state.ResumeTiming();
        }
    }
    fftw_destroy_plan(plan);
    fftw_free(buf);
}

void BM_FFTW_split(benchmark::State& state) {
    const long n = state.range(0);
    double* re = fftw_alloc_real(static_cast<size_t>(n));
    double* im = fftw_alloc_real(static_cast<size_t>(n));
    fftw_iodim dim{static_cast<int>(n), 1, 1};
    fftw_plan plan = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, re, im, FFTW_MEASURE);
    const std::vector<double> r0 = random_values(n, 4), i0 = random_values(n, 5);
    std::copy(r0.begin(), r0.end(), re);
    std::copy(i0.begin(), i0.end(), im);
    const double back = std::pow(static_cast<double>(n), -0.5 * kRescaleEvery);
    int count = 0;
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::ClobberMemory();
        if (++count == kRescaleEvery) {
            state.PauseTiming();
            rescale(re, n, back);
            rescale(im, n, back);
            count = 0;
            state.ResumeTiming();
        }
    }
    fftw_destroy_plan(plan);
    fftw_free(re);
    fftw_free(im);
}

}  // namespace

int main(int argc, char** argv) {
    scope_bench::Session session("fft", &argc, &argv);
    for (long n : kLengths) {
        for (auto [name, fn] : {std::pair{"FFT87B2", &BM_FFT87B2}, std::pair{"FFTW", &BM_FFTW},
                                std::pair{"FFTW_split", &BM_FFTW_split}})
            benchmark::RegisterBenchmark(name, fn)->Arg(n)->MinTime(session.minTime(0.1));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    session.run();

    // CPU time: the build machine is often busy, and waiting for a core is
    // not the transform's cost.
    for (long n : kLengths) {
        const std::string arg = "/" + std::to_string(n);
        const scope_bench::Stat ours = session.cpuTime("FFT87B2" + arg);
        const scope_bench::Stat fftw = session.cpuTime("FFTW" + arg);
        const scope_bench::Stat split = session.cpuTime("FFTW_split" + arg);
        if (!ours.valid() || !fftw.valid()) continue;
        char detail[160];
        std::snprintf(detail, sizeof detail, "FFT87B2 %s, FFTW %s, FFTW split %s (ratio %.2f)",
                      scope_bench::timeText(ours).c_str(), scope_bench::timeText(fftw).c_str(),
                      scope_bench::timeText(split).c_str(),
                      split.valid() ? ours.median / split.median : 0.0);
        session.ratio("FFT87B2/FFTW N=" + std::to_string(n), ours.median / fftw.median,
                      scope_bench::Goal::AtMost, 1.2, detail);
    }
    return 0;
}
