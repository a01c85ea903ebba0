// The Oscilloscope engine streaming on its own threads from the virtual
// instrument at the simulator's full speed, both channels at the
// instrument's fastest rate (400 kS/s together, no averaging), into its
// channel ring files. Prints the multiple of real time the engine keeps up,
// against the same stream read raw through the device link in the same run,
// and the process's peak resident memory before and after: the ring files
// grow on disk, not in memory.
//
// 10^8 samples by default (250 s of the instrument's time); quick mode
// (SCOPE_BENCH_QUICK=1) streams 10^6. SCOPE_STREAM_BENCH_SAMPLES sets the
// count.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "scopecore/engine/oscilloscope.h"
#include "scopecore/link/si_driver.h"
#include "simulator/bench.h"

namespace {

constexpr double kRealTimeRate = 400000.0;  // samples (bytes) per second, both channels
constexpr int kPart = 10000;

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void configure() {
    sim::Bench::instance().configure(nlohmann::json{
        {"speed", "max"},
        {"devices",
         {{{"serial", "orvx2_000090"},
           {"signals",
            {{"A", {{"type", "sine"}, {"amplitude", 2.0}, {"frequency", 1000}}},
             {"B", {{"type", "square"}, {"amplitude", 1.0}, {"frequency", 250}}}}}}}}});
}

bool openDriver(scopecore::link::SiDriver& driver) {
    return driver.Init("orvx2", nullptr, scopecore::link::DeviceOpenModeOpen,
                       scopecore::link::DisableAutoUpdate);
}

// Seconds to stream `samples` through the engine into its files.
double streamEngine(int64_t samples, double* rssBefore, double* rssAfter, int64_t* restarts) {
    using namespace scopecore::engine;
    configure();
    scopecore::link::SiDriver driver;
    if (!openDriver(driver)) return 0;
    double seconds = 0;
    {
        // Rings large enough for the whole run of each channel.
        const int64_t perChannel = samples / 2 + kPart;
        Oscilloscope osc(EngineFileSizes{perChannel * 8, 100000});
        osc.SetDriver(&driver);
        osc.SetChannelOnOff(kChannelB, true);
        osc.SetSamplingFrequency(kRealTimeRate / 2);
        osc.SetPipeMode(true);
        osc.SetDependedTriggerMode();
        osc.SetStreamDataPartSize(kPart);
        *rssBefore = peakRssMb();
        const auto t0 = std::chrono::steady_clock::now();
        osc.StartStreamingData();
        while (osc.GetSampleCount() * 2 < samples)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        osc.StopStreaming();
        *rssAfter = peakRssMb();
        *restarts = osc.GetAutoRestartCount();
        if (osc.GetAveragingFactor() != 1) seconds = 0;
    }
    driver.Uninit();
    return seconds;
}

// Seconds to read `samples` bytes of the same stream raw, in parts.
double streamRaw(int64_t samples) {
    using namespace scopecore::engine;
    configure();
    scopecore::link::SiDriver driver;
    if (!openDriver(driver)) return 0;
    double seconds = 0;
    {
        Oscilloscope osc(EngineFileSizes{1 << 20, 100000});
        osc.SetDriver(&driver);
        osc.SetChannelOnOff(kChannelB, true);
        osc.SetSamplingFrequency(kRealTimeRate / 2);
        osc.SetPipeMode(true);
        osc.SetupStreaming();
        std::vector<uint8_t> part(kPart);
        const auto t0 = std::chrono::steady_clock::now();
        if (!osc.SendStreamCommand()) return 0;
        int64_t got = 0;
        while (got < samples) {
            const int n = driver.ReadPipe(part.data(), kPart, 100, true);
            if (n < 0) return 0;
            got += n;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        driver.ResetDevice();
    }
    driver.Uninit();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/scopecore-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("SCOPECORE_TRACELOG", "none", 1);
    setenv("SCOPE_BRIDGE", "sim", 1);

    scope_bench::Session session("stream", &argc, &argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int64_t samples = session.quick() ? 1000000 : 100000000;
    if (const char* text = std::getenv("SCOPE_STREAM_BENCH_SAMPLES")) {
        const long long n = std::atoll(text);
        if (n > 0) samples = n;
    }

    double rssBefore = 0, rssAfter = 0;
    int64_t restarts = 0;
    const double engine = streamEngine(samples, &rssBefore, &rssAfter, &restarts);
    const double raw = streamRaw(samples);
    rmdir(dir);
    if (engine <= 0) {
        std::printf("the engine did not stream\n");
        return 1;
    }
    const double simulated = static_cast<double>(samples) / kRealTimeRate;
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "%.3g samples (%.0f s of the instrument) in %.2f s; raw reads of the same "
                  "stream %.2f s (%.1fx real time); %lld auto-restarts",
                  static_cast<double>(samples), simulated, engine, raw,
                  raw > 0 ? simulated / raw : 0.0, static_cast<long long>(restarts));
    session.ratio("Engine streaming both channels x real time at 400 kS/s", simulated / engine,
                  scope_bench::Goal::AtLeast, 2, detail);
    std::snprintf(detail, sizeof detail, "peak RSS %.1f MB before streaming, %.1f MB after",
                  rssBefore, rssAfter);
    session.ratio("Peak RSS after streaming / before", rssAfter / rssBefore,
                  scope_bench::Goal::AtMost, 1.25, detail);
    return 0;
}
