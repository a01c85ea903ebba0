// The oscilloscope's work on the GUI thread per frame, against the 50 ms of
// the cyclic run's stream timer: decoding a frame and drawing it (the
// page's draw handler and a full repaint of the chart, offscreen).
//  - buffer mode: one triggered 3460-byte frame (2764 samples);
//  - stream mode: the largest frame, 263167 samples of one channel (the
//    arrays hold 263168; the stream assembler needs one spare), assembled
//    from its 5-byte groups with the software trigger on.
// Each is also put against a memcpy of its decoded samples measured in the
// same run. Prints, per frame kind, the median decode + draw time as a share
// of the 50 ms budget (goal: at most 5%) and against the memcpy.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDockWidget>
#include <QMainWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "benchscope/analog/buffer_frame.h"
#include "benchscope/analog/osc_page.h"
#include "benchscope/analog/stream_assembler.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/instrument/calibration.h"
#include "benchscope/page/bench_context.h"
#include "tests/benchscope/analog/frame_encoder.h"

namespace {

namespace ins = bench::instrument;
using bench::analog::AnalogAcquisitionState;
using bench::analog::OscPage;

constexpr double kBudgetSeconds = 0.050;
constexpr int kStreamCapacity = static_cast<int>(bench::analog::kMaxChannelSamples) - 1;

// The page in a main window with its panel docked at the right, as the
// shell lays it out, at a usual window size; made once.
struct Fixture {
    bench::page::BenchContext context;
    std::unique_ptr<QMainWindow> window;
    OscPage* page = nullptr;
    Fixture() {
        window = std::make_unique<QMainWindow>();
        page = new OscPage(context);
        window->setCentralWidget(page);
        for (QDockWidget* dock : page->parameterPanels())
            window->addDockWidget(Qt::RightDockWidgetArea, dock);
        window->resize(1280, 800);
        window->show();
        QApplication::processEvents();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Codes of a 1 kHz sine of 2 V on the 0.5 V range, as the instrument sends them.
std::vector<uint16_t> sine_codes(size_t n, double td, const ins::AcquisitionCommand& cmd) {
    std::vector<uint16_t> codes(n);
    for (size_t i = 0; i < n; ++i) {
        const double v = 2.0 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) * td);
        const double code = (cmd.offset_a - v) / (cmd.scale_a * 64);
        codes[i] = static_cast<uint16_t>(std::clamp(std::lround(code), 0L, 1023L));
    }
    return codes;
}

// The time base of each frame kind: the stream frame is ten divisions long.
double time_per_div(bool stream) {
    return stream ? 0.5 : 1e-3;
}

ins::AcquisitionCommand command(bool stream, int capacity) {
    ins::OscSettings s;
    s.device.is_orvx2 = true;
    s.a = {true, 0.5, -5, 5, true, 5};
    // Streams at 52.6 kHz: 52.6 samples per period, so the software
    // trigger finds its crossing within the first periods.
    s.time_per_div = time_per_div(stream);
    s.stream = stream;
    s.capacity = capacity;
    s.pretrigger = 100;
    s.trigger.on = true;
    s.trigger.level_a = 0.0;
    return ins::osc_build_command(s, ins::orvx2_reference_tables(false));
}

// What the end of an acquisition does with the frame in the page's state:
// copy it out and draw it, then the chart's repaint.
void draw(bool stream) {
    OscPage& page = *fixture().page;
    page.showAcquiredFrame(time_per_div(stream));
    page.chart()->replot(QCustomPlot::rpImmediateRefresh);
}

void BM_BufferFrame(benchmark::State& state) {
    AnalogAcquisitionState& st = fixture().page->acquisitionState();
    const ins::AcquisitionCommand cmd = command(false, bench::analog::kOscBufferCapacity);
    st.begin(cmd, 0);
    // A triggered frame whose ring write position tears a group.
    const int p = cmd.payload[2];
    std::mt19937 rng(7);
    const auto codes = sine_codes(bench::analog::kBufferFrameTotalSamples, cmd.td, cmd);
    const std::vector<uint16_t> pre(codes.begin(), codes.begin() + p);
    const std::vector<uint16_t> post(codes.begin() + p, codes.end());
    const auto encoded = bench::testing::encode_triggered(pre, post, 37, rng);
    bench::analog::DecodeOptions opt;
    for (auto _ : state) {
        std::copy(encoded.bytes.begin(), encoded.bytes.end(), st.receive_area.begin());
        if (bench::analog::decode_buffer_frame(st, opt) != bench::analog::DecodeStatus::Ok)
            state.SkipWithError("frame not decoded");
        draw(false);
    }
}

// Assembles the stream frame from its bytes into the page's state, as the
// acquisition thread does; false when the frame came out short.
bool assemble_stream_frame(AnalogAcquisitionState& st, const ins::AcquisitionCommand& cmd,
                           const std::vector<uint8_t>& bytes) {
    st.begin(cmd, 0);
    bench::analog::StreamAssembler assembler(st, false);
    for (size_t at = 0; at < bytes.size() && !assembler.done(); at += 512)
        assembler.feed(bytes.data() + at, std::min<size_t>(512, bytes.size() - at));
    assembler.finish();
    return st.count_a == kStreamCapacity;
}

struct StreamInput {
    ins::AcquisitionCommand cmd = command(true, kStreamCapacity);
    // Enough groups for the frame after the trigger fires, sent in 512-byte reads.
    std::vector<uint8_t> bytes = bench::testing::pack_groups(
        sine_codes(static_cast<size_t>(kStreamCapacity) + 4096, cmd.td, cmd));
};

const StreamInput& stream_input() {
    static const StreamInput in;
    return in;
}

void BM_StreamFrame(benchmark::State& state) {
    AnalogAcquisitionState& st = fixture().page->acquisitionState();
    const StreamInput& in = stream_input();
    for (auto _ : state) {
        if (!assemble_stream_frame(st, in.cmd, in.bytes))
            state.SkipWithError("stream frame not complete");
        draw(true);
    }
}

// The parts of the stream frame, to see where the time goes. Each sets up
// its own frame: repetitions run interleaved in random order.
void BM_StreamDecodeOnly(benchmark::State& state) {
    AnalogAcquisitionState& st = fixture().page->acquisitionState();
    const StreamInput& in = stream_input();
    for (auto _ : state) assemble_stream_frame(st, in.cmd, in.bytes);
}

void BM_StreamDrawWithoutRepaint(benchmark::State& state) {
    AnalogAcquisitionState& st = fixture().page->acquisitionState();
    const StreamInput& in = stream_input();
    if (!assemble_stream_frame(st, in.cmd, in.bytes))
        state.SkipWithError("stream frame not complete");
    for (auto _ : state) fixture().page->showAcquiredFrame(time_per_div(true));
}

void BM_StreamRepaint(benchmark::State& state) {
    AnalogAcquisitionState& st = fixture().page->acquisitionState();
    const StreamInput& in = stream_input();
    if (!assemble_stream_frame(st, in.cmd, in.bytes))
        state.SkipWithError("stream frame not complete");
    draw(true);
    for (auto _ : state) fixture().page->chart()->replot(QCustomPlot::rpImmediateRefresh);
}

// The baseline: copying the decoded samples once.
void BM_Memcpy(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<double> from(n, 1.0), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n * sizeof(double));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    scope_bench::Session session("osc", &argc, &argv);
    QApplication app(argc, argv);
    const long buffer_samples = bench::analog::kBufferFrameTotalSamples;
    benchmark::RegisterBenchmark("BufferFrame_decode_draw", BM_BufferFrame)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Memcpy", BM_Memcpy)->Arg(buffer_samples);
    benchmark::RegisterBenchmark("StreamFrame_decode_draw", BM_StreamFrame)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Memcpy", BM_Memcpy)->Arg(kStreamCapacity);
    benchmark::RegisterBenchmark("StreamFrame_decode_only", BM_StreamDecodeOnly)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamFrame_draw_without_repaint", BM_StreamDrawWithoutRepaint)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamFrame_repaint", BM_StreamRepaint)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    session.run();

    // CPU time: the build machine is often busy, and waiting for a core is
    // not the page's cost.
    struct Row {
        const char* what;
        std::string name;
        long samples;
    };
    for (const Row& r : {Row{"buffer frame", "BufferFrame_decode_draw", buffer_samples},
                         Row{"stream frame", "StreamFrame_decode_draw", kStreamCapacity}}) {
        const scope_bench::Stat t = session.cpuTime(r.name);
        const scope_bench::Stat base = session.cpuTime("Memcpy/" + std::to_string(r.samples));
        if (!t.valid()) continue;
        char detail[160];
        std::snprintf(detail, sizeof detail,
                      "%ld samples, decode+draw %s; %.0f x a memcpy of them (%s)", r.samples,
                      scope_bench::timeText(t).c_str(), base.valid() ? t.median / base.median : 0.0,
                      scope_bench::timeText(base).c_str());
        session.ratio(std::string(r.what) + " share of the 50 ms budget", t.median / kBudgetSeconds,
                      scope_bench::Goal::AtMost, 0.05, detail);
    }
    fixture().window.reset();
    return 0;
}
