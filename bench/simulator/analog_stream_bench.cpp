// How fast the virtual instrument generates its analog stream, against the
// instrument's top aggregate rate (400 kS/s) and against plain memory copies
// of the same byte count, all measured in this run on one core. Accelerated
// tests stay cheap only while generation runs far ahead of real time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "simulator/analog/analog.h"

namespace {

constexpr double kTopRate = 400000.0;  // samples per second, both channels together
constexpr double kSlice = 0.05;        // virtual seconds generated per iteration

sim::AcquisitionRequest streamRequest(bool eightBit) {
    // orv25 at its top rate: 400 kS/s aggregate, channels A and B interleaved,
    // 1 V/div on A and 2 V/div on B, both inputs open.
    sim::AcquisitionRequest r;
    r.value = 40000;  // tens of Hz
    r.index = 3;
    r.payload = {static_cast<uint8_t>(0x80 | (eightBit ? 0x01 : 0)),
                 0x2C,
                 104,
                 8,
                 8,
                 9,
                 1,
                 1,
                 (5 << 4) | 8,
                 0x50,
                 8,
                 9};
    return r;
}

void configure(sim::AnalogFrontEnd& fe, const char* a, const char* b) {
    fe.setDevice("orv25", {});
    fe.setSource(0, sim::makeSignalSource(nlohmann::json::parse(a)));
    fe.setSource(1, sim::makeSignalSource(nlohmann::json::parse(b)));
}

const char* kDemoA = R"({"type":"sine","frequency":1000,"amplitude":2})";
const char* kDemoB = R"({"type":"square","frequency":250,"amplitude":1})";
const char* kNoisyA = R"({"type":"sum","parts":[{"type":"sine","frequency":1000,"amplitude":2},
                         {"type":"noise","amplitude":0.05,"seed":7}]})";
const char* kNoisyB = R"({"type":"sum","parts":[{"type":"triangle","frequency":333,"amplitude":1},
                         {"type":"sawtooth","frequency":50,"amplitude":0.5}]})";

void generate(benchmark::State& state, bool eightBit, const char* a, const char* b) {
    sim::AnalogFrontEnd fe;
    configure(fe, a, b);
    fe.start(streamRequest(eightBit), 0.0);
    std::vector<uint8_t> out;
    out.reserve(1 << 20);
    double now = 0.0;
    int64_t bytes = 0;
    for (auto _ : state) {
        now += kSlice;
        out.clear();
        fe.produce(now, out);
        bytes += static_cast<int64_t>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    const double samples = eightBit ? static_cast<double>(bytes) : bytes / 5.0 * 4.0;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.SetBytesProcessed(bytes);
}

void BM_Stream10BitDemo(benchmark::State& s) {
    generate(s, false, kDemoA, kDemoB);
}
void BM_Stream8BitDemo(benchmark::State& s) {
    generate(s, true, kDemoA, kDemoB);
}
void BM_Stream10BitRich(benchmark::State& s) {
    generate(s, false, kNoisyA, kNoisyB);
}

// Baseline: moving the bytes one slice of the stream occupies.
void BM_MemcpySameBytes(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(kTopRate * kSlice / 4 * 5);
    std::vector<uint8_t> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        src[0] = static_cast<uint8_t>(src[0] + 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(n) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    scope_bench::Session session("analog_stream", &argc, &argv);
    const char* generators[] = {"BM_Stream10BitDemo", "BM_Stream8BitDemo", "BM_Stream10BitRich"};
    benchmark::RegisterBenchmark(generators[0], BM_Stream10BitDemo);
    benchmark::RegisterBenchmark(generators[1], BM_Stream8BitDemo);
    benchmark::RegisterBenchmark(generators[2], BM_Stream10BitRich);
    benchmark::RegisterBenchmark("BM_MemcpySameBytes", BM_MemcpySameBytes);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    session.run();

    const scope_bench::Stat copy = session.counter("BM_MemcpySameBytes", "bytes_per_second");
    for (const char* name : generators) {
        const scope_bench::Stat items = session.counter(name, "items_per_second");
        const scope_bench::Stat bytes = session.counter(name, "bytes_per_second");
        if (!items.valid()) continue;
        char detail[128] = "";
        if (copy.valid() && bytes.valid())
            std::snprintf(detail, sizeof detail, "%.4f of memcpy of the same bytes",
                          bytes.median / copy.median);
        session.ratio(std::string(name) + " x the instrument's 400 kS/s", items.median / kTopRate,
                      scope_bench::Goal::AtLeast, 50, detail);
    }
    return 0;
}
