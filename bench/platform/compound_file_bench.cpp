// Cost of appending to a compound-file stream over the bare system call: a
// recording appends 4-byte samples in parts of 2000. Both variants write
// 10^7 floats to a fresh file in the same folder per iteration; the stream
// commits as it does in a recording (every 4 MB or second), the raw file is
// flushed once at the end, so both pay for getting their bytes to disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/storage/compound_file.h"

namespace {

constexpr int64_t kPart = 2000;
constexpr int64_t kParts = 5000;  // 10^7 floats, 40 MB

std::string gFolder;
double gRawNs = 0;
double gStreamNs = 0;

std::vector<float> part() {
    std::vector<float> v(kPart);
    for (int64_t i = 0; i < kPart; ++i) v[static_cast<size_t>(i)] = 0.001f * static_cast<float>(i);
    return v;
}

double nsPerIteration(std::chrono::steady_clock::time_point start, benchmark::State& state) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(state.iterations());
}

void BM_RawWrite(benchmark::State& state) {
    const std::string path = gFolder + "/raw.bin";
    const auto values = part();
    const size_t bytes = values.size() * sizeof(float);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot create the raw file");
            return;
        }
        for (int64_t i = 0; i < kParts; ++i)
            if (::write(fd, values.data(), bytes) != static_cast<ssize_t>(bytes))
                state.SkipWithError("write failed");
        ::fdatasync(fd);
        ::close(fd);
    }
    gRawNs = nsPerIteration(start, state);
    state.SetBytesProcessed(state.iterations() * kParts * static_cast<int64_t>(bytes));
    ::unlink(path.c_str());
}

void BM_StreamAppend(benchmark::State& state) {
    const std::string path = gFolder + "/stream.qxstg";
    const auto values = part();
    const uint32_t bytes = static_cast<uint32_t>(values.size() * sizeof(float));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::shared_ptr<storage::Storage> root, channel;
        std::shared_ptr<storage::Stream> data;
        if (storage::StgCreateCompoundFile(path, {}, &root) != S_OK ||
            root->CreateStorage("Channel0", &channel) != S_OK ||
            channel->CreateStream("DATA", &data) != S_OK) {
            state.SkipWithError("cannot create the compound file");
            return;
        }
        for (int64_t i = 0; i < kParts; ++i)
            if (data->Write(values.data(), bytes, nullptr) != S_OK)
                state.SkipWithError("append failed");
        if (root->Commit() != S_OK) state.SkipWithError("commit failed");
    }
    gStreamNs = nsPerIteration(start, state);
    state.SetBytesProcessed(state.iterations() * kParts * static_cast<int64_t>(bytes));
    ::unlink(path.c_str());
}

BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_StreamAppend)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/compound-file-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    gFolder = dir;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(dir);

    if (gRawNs > 0 && gStreamNs > 0)
        std::printf(
            "ratio: %.3f (stream append %.1f ms / raw write() %.1f ms per 10^7 floats in "
            "2000-float parts, as speed: %.0f%% of raw; goal >= 50%%)\n",
            gRawNs / gStreamNs, gStreamNs / 1e6, gRawNs / 1e6, 100.0 * gRawNs / gStreamNs);
    return 0;
}
