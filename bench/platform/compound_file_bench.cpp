// Cost of appending to a compound-file stream over the bare system call: a
// recording appends 4-byte samples in parts of 2000. Each variant writes its
// floats to a fresh file in the same folder per iteration; the stream
// commits as it does in a recording (every 4 MB or second), the raw file is
// flushed once at the end, so both pay for getting their bytes to disk.
//
// Two comparisons: the bare stream with 10^7 floats, and a recording's
// "DATA" ring (DataStream in a channel storage, sized for the whole
// recording) with 10^8 floats (10^6 in quick mode), each against raw write()
// of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "platform/storage/compound_file.h"
#include "scopecore/storage/data_stream.h"

namespace {

constexpr int64_t kPart = 2000;
constexpr int64_t kParts = 5000;         // 10^7 floats, 40 MB
constexpr int64_t kRecordParts = 50000;  // 10^8 floats, 400 MB

std::string gFolder;

std::vector<float> part() {
    std::vector<float> v(kPart);
    for (int64_t i = 0; i < kPart; ++i) v[static_cast<size_t>(i)] = 0.001f * static_cast<float>(i);
    return v;
}

void BM_RawWrite(benchmark::State& state) {
    const int64_t parts = state.range(0);
    const std::string path = gFolder + "/raw.bin";
    const auto values = part();
    const size_t bytes = values.size() * sizeof(float);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot create the raw file");
            return;
        }
        for (int64_t i = 0; i < parts; ++i)
            if (::write(fd, values.data(), bytes) != static_cast<ssize_t>(bytes))
                state.SkipWithError("write failed");
        ::fdatasync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * parts * static_cast<int64_t>(bytes));
    ::unlink(path.c_str());
}

void BM_StreamAppend(benchmark::State& state) {
    const int64_t parts = state.range(0);
    const std::string path = gFolder + "/stream.qxstg";
    const auto values = part();
    const uint32_t bytes = static_cast<uint32_t>(values.size() * sizeof(float));
    for (auto _ : state) {
        std::shared_ptr<storage::Storage> root, channel;
        std::shared_ptr<storage::Stream> data;
        if (storage::StgCreateCompoundFile(path, {}, &root) != S_OK ||
            root->CreateStorage("Channel0", &channel) != S_OK ||
            channel->CreateStream("DATA", &data) != S_OK) {
            state.SkipWithError("cannot create the compound file");
            return;
        }
        for (int64_t i = 0; i < parts; ++i)
            if (data->Write(values.data(), bytes, nullptr) != S_OK)
                state.SkipWithError("append failed");
        if (root->Commit() != S_OK) state.SkipWithError("commit failed");
    }
    state.SetBytesProcessed(state.iterations() * parts * static_cast<int64_t>(bytes));
    ::unlink(path.c_str());
}

void BM_DataStreamAppend(benchmark::State& state) {
    const int64_t parts = state.range(0);
    const std::string path = gFolder + "/recording.qxstg";
    const auto values = part();
    for (auto _ : state) {
        std::shared_ptr<storage::Storage> root, channel;
        if (storage::StgCreateCompoundFile(path, {}, &root) != S_OK ||
            root->CreateStorage("CH0", &channel) != S_OK) {
            state.SkipWithError("cannot create the compound file");
            return;
        }
        scopecore::storage::DataStream data(channel, "DATA", 4, 1000000);
        if (data.SetCapacity(parts * kPart) != 0) {
            state.SkipWithError("cannot size the ring");
            return;
        }
        for (int64_t i = 0; i < parts; ++i)
            if (data.Write(values.data(), i * kPart, kPart) != kPart)
                state.SkipWithError("append failed");
        if (root->Commit() != S_OK) state.SkipWithError("commit failed");
    }
    state.SetBytesProcessed(state.iterations() * parts * kPart * 4);
    ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/compound-file-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    gFolder = dir;

    scope_bench::Session session("compound_file", &argc, &argv);
    const int64_t recordParts = session.quick() ? kRecordParts / 100 : kRecordParts;
    benchmark::RegisterBenchmark("BM_RawWrite", BM_RawWrite)
        ->Arg(kParts)
        ->Arg(recordParts)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(session.minTime(1.0));
    benchmark::RegisterBenchmark("BM_StreamAppend", BM_StreamAppend)
        ->Arg(kParts)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(session.minTime(1.0));
    benchmark::RegisterBenchmark("BM_DataStreamAppend", BM_DataStreamAppend)
        ->Arg(recordParts)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(session.minTime(1.0));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    session.run();
    rmdir(dir);

    // Recordings grow for hours: appending to "DATA" must keep at least
    // half the speed of writing the same bytes to a plain file.
    const std::string parts = std::to_string(kParts), record = std::to_string(recordParts);
    session.speedShare("stream append speed, % of raw write()", "BM_RawWrite/" + parts,
                       "BM_StreamAppend/" + parts, 50, "stream append", "raw write()",
                       "per 10^7 floats in 2000-float parts");
    session.speedShare(
        "recording DATA append speed, % of raw write()", "BM_RawWrite/" + record,
        "BM_DataStreamAppend/" + record, 50, "DataStream append", "raw write()",
        "per " + std::string(session.quick() ? "10^6" : "10^8") + " floats in 2000-float parts");
    return 0;
}
