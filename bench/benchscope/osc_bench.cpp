// The oscilloscope's work on the GUI thread per frame, against the 50 ms of
// the cyclic run's stream timer: decoding a frame and drawing it (the
// page's draw handler and a full repaint of the chart, offscreen).
//  - buffer mode: one triggered 3460-byte frame (2764 samples);
//  - stream mode: the largest frame, 263167 samples of one channel (the
//    arrays hold 263168; the stream assembler needs one spare), assembled
//    from its 5-byte groups with the software trigger on.
// Each is also put against a memcpy of its decoded samples measured in the
// same run. Prints "budget: X" (fraction of 50 ms; goal below 0.1) and
// "ratio: X" (against the memcpy) per frame kind.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDockWidget>
#include <QMainWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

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
using bench::analog::OscFrame;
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

ins::AcquisitionCommand command(bool stream, int capacity) {
    ins::OscSettings s;
    s.device.is_orvx2 = true;
    s.a = {true, 0.5, -5, 5, true, 5};
    // Streams at 52.6 kHz: 52.6 samples per period, so the software
    // trigger finds its crossing within the first periods.
    s.time_per_div = stream ? 0.5 : 1e-3;
    s.stream = stream;
    s.capacity = capacity;
    s.pretrigger = 100;
    s.trigger.on = true;
    s.trigger.level_a = 0.0;
    return ins::osc_build_command(s, ins::orvx2_reference_tables(false));
}

// What end_thread_osc does with a finished frame: copy it out and draw it,
// then the chart's repaint.
void draw(const AnalogAcquisitionState& st) {
    OscFrame frame;
    bench::analog::copy_frame(st, frame);
    OscPage& page = *fixture().page;
    page.showFrame(std::move(frame));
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
        draw(st);
    }
}

void BM_StreamFrame(benchmark::State& state) {
    AnalogAcquisitionState& st = fixture().page->acquisitionState();
    const ins::AcquisitionCommand cmd = command(true, kStreamCapacity);
    // Enough groups for the frame after the trigger fires, sent in 512-byte reads.
    const auto codes = sine_codes(static_cast<size_t>(kStreamCapacity) + 4096, cmd.td, cmd);
    const auto bytes = bench::testing::pack_groups(codes);
    for (auto _ : state) {
        st.begin(cmd, 0);
        bench::analog::StreamAssembler assembler(st, false);
        for (size_t at = 0; at < bytes.size() && !assembler.done(); at += 512)
            assembler.feed(bytes.data() + at, std::min<size_t>(512, bytes.size() - at));
        assembler.finish();
        if (st.count_a != kStreamCapacity) state.SkipWithError("stream frame not complete");
        draw(st);
    }
}

// The parts of the stream frame, to see where the time goes.
void BM_StreamDecodeOnly(benchmark::State& state) {
    AnalogAcquisitionState& st = fixture().page->acquisitionState();
    const ins::AcquisitionCommand cmd = command(true, kStreamCapacity);
    const auto codes = sine_codes(static_cast<size_t>(kStreamCapacity) + 4096, cmd.td, cmd);
    const auto bytes = bench::testing::pack_groups(codes);
    for (auto _ : state) {
        st.begin(cmd, 0);
        bench::analog::StreamAssembler assembler(st, false);
        for (size_t at = 0; at < bytes.size() && !assembler.done(); at += 512)
            assembler.feed(bytes.data() + at, std::min<size_t>(512, bytes.size() - at));
        assembler.finish();
    }
}

void BM_StreamDrawWithoutRepaint(benchmark::State& state) {
    AnalogAcquisitionState& st = fixture().page->acquisitionState();
    for (auto _ : state) {
        OscFrame frame;
        bench::analog::copy_frame(st, frame);
        fixture().page->showFrame(std::move(frame));
    }
}

void BM_Repaint(benchmark::State& state) {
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

// Keeps the best CPU time per benchmark so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            // CPU time: the build machine is often busy, and waiting for a
            // core is not the page's cost.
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
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
    benchmark::RegisterBenchmark("Repaint", BM_Repaint)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    struct Row {
        const char* what;
        std::string name;
        long samples;
    };
    for (const Row& r : {Row{"buffer frame", "BufferFrame_decode_draw", buffer_samples},
                         Row{"stream frame", "StreamFrame_decode_draw", kStreamCapacity}}) {
        const double t = reporter.best(r.name);
        const double base = reporter.best("Memcpy/" + std::to_string(r.samples));
        if (t <= 0 || base <= 0) continue;
        std::printf(
            "%s (%ld samples): decode+draw %.3f ms  budget: %.3f of 50 ms (goal < 0.1)  "
            "ratio: %.1f (against a memcpy of the samples, %.4f ms)\n",
            r.what, r.samples, t * 1e3, t / kBudgetSeconds, t / base, base * 1e3);
    }
    fixture().window.reset();
    benchmark::Shutdown();
    return 0;
}
