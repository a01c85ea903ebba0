// Cost of DataFile's ring over the bare system call it wraps: an engine
// appends its output in parts of 2000 doubles. Both run in the same folder
// over a ring of the same size; the plain variant is one write() per part
// (and a seek back to the start at the seam).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "scopecore/storage/data_file.h"

namespace {

constexpr int64_t kPart = 2000;
constexpr int64_t kRingBytes = 80000000;  // 10 million doubles: wraps during the run

std::vector<double> part() {
    std::vector<double> v(kPart);
    for (int64_t i = 0; i < kPart; ++i) v[static_cast<size_t>(i)] = 0.001 * static_cast<double>(i);
    return v;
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
    for (auto _ : state) {
        if (position + static_cast<int64_t>(bytes) > kRingBytes) {
            ::lseek(fd, 0, SEEK_SET);
            position = 0;
        }
        if (::write(fd, values.data(), bytes) != static_cast<ssize_t>(bytes))
            state.SkipWithError("write failed");
        position += static_cast<int64_t>(bytes);
    }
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
    for (auto _ : state) {
        if (file.Write(values.data(), index, kPart) != kPart) state.SkipWithError("write failed");
        index += kPart;
    }
    state.SetBytesProcessed(state.iterations() * kPart * static_cast<int64_t>(sizeof(double)));
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/scopecore-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("SCOPECORE_TRACELOG", "none", 1);

    scope_bench::Session session("datafile", &argc, &argv);
    benchmark::RegisterBenchmark("BM_RawWrite", BM_RawWrite)->MinTime(session.minTime(1.0));
    benchmark::RegisterBenchmark("BM_DataFileAppend", BM_DataFileAppend)
        ->MinTime(session.minTime(1.0));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    session.run();
    rmdir(dir);

    // A channel ring is written on the engine's worker thread at the
    // stream's pace: it must keep at least half the speed of a bare write.
    session.speedShare("DataFile append speed, % of raw write()", "BM_RawWrite",
                       "BM_DataFileAppend", 50, "DataFile append", "raw write()",
                       "per 2000 doubles");
    return 0;
}
