// FFT87B2 against FFTW at the lengths the programs use most, in one run.
// FFTW is planned with FFTW_MEASURE outside the timed loop, for an in-place
// transform on interleaved complex data (its natural layout) and on split
// real/imaginary arrays (the layout FFT87B2 works on). Prints the ratio of
// FFT87B2's time to each; the goal is at most 2.5 at every length.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/dsp/FFT87B2.h"

namespace {

constexpr long kLengths[] = {1024, 16384, 131072};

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

// Keeps the best CPU time per benchmark so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            // CPU time: the build machine is often busy, and waiting for a core is
            // not the transform's cost.
            const double t = r.cpu_accumulated_time / static_cast<double>(r.iterations);
            auto [it, fresh] = best_.emplace(r.benchmark_name(), t);
            if (!fresh) it->second = std::min(it->second, t);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double best(const std::string& name) const {
        auto it = best_.find(name);
        return it == best_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
    for (long n : kLengths) {
        benchmark::RegisterBenchmark("FFT87B2", BM_FFT87B2)->Arg(n);
        benchmark::RegisterBenchmark("FFTW", BM_FFTW)->Arg(n);
        benchmark::RegisterBenchmark("FFTW_split", BM_FFTW_split)->Arg(n);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double worst = 0;
    for (long n : kLengths) {
        const std::string arg = "/" + std::to_string(n);
        const double ours = reporter.best("FFT87B2" + arg);
        const double fftw = reporter.best("FFTW" + arg);
        const double split = reporter.best("FFTW_split" + arg);
        if (ours <= 0 || fftw <= 0 || split <= 0) continue;
        std::printf(
            "N=%-6ld FFT87B2 %9.2f us  FFTW %9.2f us  FFTW split %9.2f us  "
            "ratio: %.2f (split: %.2f)\n",
            n, ours * 1e6, fftw * 1e6, split * 1e6, ours / fftw, ours / split);
        worst = std::max(worst, ours / fftw);
    }
    std::printf("ratio: %.2f (worst FFT87B2/FFTW over the lengths; goal <= 2.5)\n", worst);
    benchmark::Shutdown();
    return 0;
}
