// Cost of DataFile's ring over the bare system call it wraps: an engine
// appends its output in parts of 2000 doubles. Both run in the same folder
// over a ring of the same size; the plain variant is one write() per part
// (and a seek back to the start at the seam).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "scopecore/storage/data_file.h"

namespace {

constexpr int64_t kPart = 2000;
constexpr int64_t kRingBytes = 80000000;  // 10 million doubles: wraps during the run

double gRawNs = 0;
double gDataFileNs = 0;

std::vector<double> part() {
    std::vector<double> v(kPart);
    for (int64_t i = 0; i < kPart; ++i) v[static_cast<size_t>(i)] = 0.001 * static_cast<double>(i);
    return v;
}

double nsPerIteration(std::chrono::steady_clock::time_point start, benchmark::State& state) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(state.iterations());
}

void BM_RawWrite(benchmark::State& state) {
    const std::string folder = scopecore::storage::privateFolder(nullptr);
    const int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot create the raw file");
        return;
    }
    const auto values = part();
    const size_t bytes = values.size() * sizeof(double);
    int64_t position = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (position + static_cast<int64_t>(bytes) > kRingBytes) {
            ::lseek(fd, 0, SEEK_SET);
            position = 0;
        }
        if (::write(fd, values.data(), bytes) != static_cast<ssize_t>(bytes))
            state.SkipWithError("write failed");
        position += static_cast<int64_t>(bytes);
    }
    gRawNs = nsPerIteration(start, state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    ::close(fd);
}

void BM_DataFileAppend(benchmark::State& state) {
    scopecore::storage::DataFile file(sizeof(double), kRingBytes, "channelA.~tmp");
    if (!file.IsValid()) {
        state.SkipWithError("cannot create the channel file");
        return;
    }
    const auto values = part();
    int64_t index = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (file.Write(values.data(), index, kPart) != kPart) state.SkipWithError("write failed");
        index += kPart;
    }
    gDataFileNs = nsPerIteration(start, state);
    state.SetBytesProcessed(state.iterations() * kPart * static_cast<int64_t>(sizeof(double)));
}

BENCHMARK(BM_RawWrite)->MinTime(1.0);
BENCHMARK(BM_DataFileAppend)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/scopecore-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("SCOPECORE_TRACELOG", "none", 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(dir);

    if (gRawNs > 0 && gDataFileNs > 0)
        std::printf(
            "ratio: %.3f (DataFile append %.0f ns / raw write() %.0f ns per 2000 doubles, as "
            "speed: %.0f%% of raw; goal >= 50%%)\n",
            gRawNs / gDataFileNs, gDataFileNs, gRawNs, 100.0 * gRawNs / gDataFileNs);
    return 0;
}
