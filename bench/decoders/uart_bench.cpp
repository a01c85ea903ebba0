// The UART decoding run on the longest capture its 20000-frame limit uses
// (115200 baud sampled at 2 MHz: 3.5 M samples), against sigrok-cli's UART
// decoder on the same samples written as its "binary" input. sigrok-cli's
// own start-up (measured on a capture of one frame) is taken off its time,
// so that the ratio compares decoding alone.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "benchscope/decoders/uart.h"

namespace {

// Samples per bit are kRate / kBaud, about 17.36.
constexpr int kBaud = 115200;
constexpr double kRate = 2e6;
// 20000, the decoder's limit; a quick (smoke) run takes fewer.
std::size_t g_frames = 20000;

// Builds a line-level capture of `frames` pseudo-random bytes: each byte is the top eight bits of
// a linear congruential generator.
std::vector<uint8_t> capture(std::size_t frames) {
    std::vector<uint8_t> bytes;
    uint32_t x = 7;
    for (std::size_t i = 0; i < frames; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes.push_back(static_cast<uint8_t>(x >> 24));
    }
    const auto bits = bench::decoders::uart_frame_bits(bytes, {});
    const double per_bit = kRate / kBaud;
    // Idle, then the frames back to back with a one-bit pause after every
    // ten, then idle again.
    const std::size_t lead = 100;
    // Sized with 10% slack for the pauses and rounding, plus idle at both ends; 1000 bits give
    // 1000 * 1.1 * 17.36 + 200, about 19297 samples.
    const auto n =
        static_cast<std::size_t>(static_cast<double>(bits.size()) * 1.1 * per_bit) + 2 * lead;
    // Filled with 1, the idle level, so pauses and the tail need no writes.
    std::vector<uint8_t> s(n, 1);
    double t = static_cast<double>(lead);
    for (std::size_t k = 0; k < bits.size(); ++k) {
        // Every 100 bits after the first, one bit time is skipped and left idle.
        if (k % 100 == 0 && k) t += per_bit;
        // Truncating the running fractional time puts each edge on a whole sample, so a bit spans
        // 17 or 18 samples.
        const auto from = static_cast<std::size_t>(t), to = static_cast<std::size_t>(t + per_bit);
        for (std::size_t j = from; j < to && j < n; ++j) s[j] = bits[k];
        t += per_bit;
    }
    // Trims the unused slack, keeping lead idle samples after the last bit.
    s.resize(std::min(n, static_cast<std::size_t>(t) + lead));
    return s;
}

// Built once on its first call, so g_frames must be final before then; main sets it first.
const std::vector<uint8_t>& samples() {
    static const std::vector<uint8_t> s = capture(g_frames);
    return s;
}

// The pid in the name keeps concurrent runs from sharing a file; TMPDIR is used when set.
std::string file_of(const std::vector<uint8_t>& s, const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/" + name + "." +
                             std::to_string(static_cast<long long>(getpid())) + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    return path;
}

bool have_sigrok() {
    // std::system returns 0 only when the shell found the command.
    return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0;
}

// Runs sigrok-cli over the 8-channel binary file with UART on channel 0, keeping only rx-data
// annotations, and counts output lines for comparison with the frame count. Gives 0 when the
// process cannot be started.
std::size_t sigrok_decode(const std::string& file) {
    const std::string command = "sigrok-cli -I binary:numchannels=8:samplerate=" +
                                std::to_string(static_cast<long long>(kRate)) + " -i '" + file +
                                "' -P uart:rx=0:baudrate=" + std::to_string(kBaud) +
                                " -A uart=rx-data 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    std::size_t lines = 0;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) ++lines;
    pclose(p);
    return lines;
}

void BM_Ours(benchmark::State& state) {
    const auto& s = samples();
    const bench::decoders::LogicLine line{s, 1, 1 / kRate, s.size() - 1};
    std::size_t frames = 0;
    for (auto _ : state) {
        const auto d = bench::decoders::uart_decode(line, 0, 1.0 / kBaud, {});
        frames = d.bytes.size();
        benchmark::DoNotOptimize(d.bytes.data());
    }
    // Checks the frame count of the last decode only.
    if (frames != g_frames) state.SkipWithError("the decoder lost frames");
    // Items are samples, so items_per_second reports samples per second.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

void BM_Sigrok(benchmark::State& state, std::string file, std::size_t want) {
    for (auto _ : state) {
        const std::size_t got = sigrok_decode(file);
        // Stops at the first wrong count, since the time would then not be comparable.
        if (got != want) {
            state.SkipWithError("sigrok-cli did not decode the capture");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    scope_bench::Session session("uart_decode", &argc, &argv);
    // Must precede the first samples() call on the next lines, which fixes the capture size.
    if (session.quick()) g_frames = 500;
    const bool sigrok = have_sigrok();
    const std::string big = file_of(samples(), "uart_bench_long");
    // A one-frame capture, so its run measures little more than sigrok-cli's start-up.
    const std::string small = file_of(capture(1), "uart_bench_one");
    benchmark::RegisterBenchmark("UartDecode_ours", BM_Ours)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(session.minTime(0.5));
    // Without sigrok-cli these benchmarks are not registered, their Stats stay invalid and no
    // ratio is printed.
    if (sigrok) {
        benchmark::RegisterBenchmark("UartDecode_sigrok", BM_Sigrok, big, g_frames)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark("UartDecode_sigrok_startup", BM_Sigrok, small, 1)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    } else {
        std::fprintf(stderr, "sigrok-cli is not installed: no baseline\n");
    }
    benchmark::Initialize(&argc, argv);
    session.run();
    std::remove(big.c_str());
    std::remove(small.c_str());

    // Wall time, because sigrok-cli's work runs in a child process and does not show in this
    // program's CPU time.
    const scope_bench::Stat ours = session.realTime("UartDecode_ours");
    const scope_bench::Stat theirs = session.realTime("UartDecode_sigrok");
    const scope_bench::Stat startup = session.realTime("UartDecode_sigrok_startup");
    if (ours.valid() && theirs.valid() && startup.valid()) {
        // Start-up is taken off sigrok-cli's time, with a floor at 1% of its total so the result
        // stays positive. For example, 400 ms with 120 ms of start-up gives 280 ms; 100 ms with
        // 105 ms of start-up gives 1 ms.
        const double decode = std::max(theirs.median - startup.median, theirs.median * 0.01);
        const double n = static_cast<double>(samples().size());
        char detail[240];
        std::snprintf(detail, sizeof detail,
                      "%zu samples, %zu frames: ours %.0f M samples/s (%s), sigrok-cli %.2f M "
                      "samples/s (%s, of which %s start-up)",
                      samples().size(), g_frames, n / ours.median / 1e6,
                      scope_bench::timeText(ours).c_str(), n / decode / 1e6,
                      scope_bench::timeText(theirs).c_str(),
                      scope_bench::timeText(startup).c_str());
        // How many times faster ours decodes: 280 ms against 2.8 ms gives 100, just meeting the
        // goal.
        session.ratio("UART decode speed against sigrok-cli", decode / ours.median,
                      scope_bench::Goal::AtLeast, 100, detail);
    }
    return 0;
}
