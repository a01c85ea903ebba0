// The logic-analyser page's work on the largest streamed capture (256 M
// samples of bus A): assembly (the pretrigger ring put in order, bus A bit
// order), the level summary and the drawing of the traces; then a redraw of
// the whole span, as a zoom or a scroll does. Each is reported as a share of
// a 50 ms frame, beside a memcpy of the capture.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_report.h"
#include "benchscope/logic/lan_capture.h"
#include "benchscope/logic/lan_page.h"
#include "benchscope/page/bench_context.h"

namespace {

constexpr double kBudgetSeconds = 0.050;

std::size_t depth() {
    return static_cast<std::size_t>(bench::logic::lan_depth(16));
}

const std::vector<uint8_t>& source() {
    static const std::vector<uint8_t> s = [] {
        std::vector<uint8_t> v(depth());
        uint32_t x = 1;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Mostly slow lines with a fast clock on A.0, like a bus trace.
            x = x * 1664525u + 1013904223u;
            v[i] = static_cast<uint8_t>((i & 1) | ((i >> 6) & 0x0E) | ((x >> 28) & 0x10) |
                                        ((i >> 14) & 0xE0));
        }
        return v;
    }();
    return s;
}

struct Fixture {
    bench::page::BenchContext context;
    std::unique_ptr<bench::logic::LanPage> page;
};

Fixture& fixture() {
    static Fixture f;
    if (!f.page) {
        f.page = std::make_unique<bench::logic::LanPage>(f.context);
        f.page->resize(1600, 900);
        f.page->show();
        QApplication::processEvents();
    }
    return f;
}

bench::logic::LanAssembly run() {
    bench::logic::LanAssembly a;
    a.code = 6;
    a.trigger = true;
    a.pretrigger = static_cast<int>(depth() / 10);
    a.bus_a_inverse = true;
    a.td = 1e-6;
    return a;
}

void BM_AssembleAndDraw(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> buffer = source();
        state.ResumeTiming();
        bench::logic::LanCapture c =
            bench::logic::assemble_streamed(run(), std::move(buffer), depth(), 12345);
        f.page->showCapture(std::move(c));
        QApplication::processEvents();
        state.PauseTiming();
        f.page->clearView();
        state.ResumeTiming();
    }
}

void BM_Redraw(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.page->data().capture.empty())
        f.page->showCapture(bench::logic::assemble_streamed(run(), source(), depth(), 12345));
    auto* zoom = f.page->findChild<QComboBox*>(QStringLiteral("cbLANZoom"));
    zoom->setCurrentIndex(0);  // 1:500, the widest
    for (auto _ : state) {
        f.page->redrawTraces();
        QApplication::processEvents();
    }
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> to(depth());
    for (auto _ : state) {
        std::memcpy(to.data(), source().data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    scope_bench::Session session("lan", &argc, &argv);
    QApplication app(argc, argv);
    benchmark::RegisterBenchmark("LargestStream_assemble_draw", BM_AssembleAndDraw)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(session.minTime(2.0));
    benchmark::RegisterBenchmark("LargestStream_redraw", BM_Redraw)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Memcpy_largest_stream", BM_Memcpy)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(session.minTime(1.0));
    benchmark::Initialize(&argc, argv);
    session.run();

    const scope_bench::Stat copy = session.cpuTime("Memcpy_largest_stream");
    struct Row {
        const char* what;
        const char* name;
        double goal;
    };
    // A capture this deep takes minutes to record: its assembly may take
    // several frames, once. A redraw (zoom, scroll) must fit in a frame.
    for (const Row& r :
         {Row{"largest stream: assembly + drawing", "LargestStream_assemble_draw", 4.0},
          Row{"largest stream: redraw", "LargestStream_redraw", 1.0}}) {
        const scope_bench::Stat t = session.cpuTime(r.name);
        if (!t.valid()) continue;
        char detail[200];
        std::snprintf(detail, sizeof detail, "%zu samples, %s; %.1f x a memcpy of them (%s)",
                      depth(), scope_bench::timeText(t).c_str(),
                      copy.valid() ? t.median / copy.median : 0.0,
                      scope_bench::timeText(copy).c_str());
        session.ratio(std::string(r.what) + " share of the 50 ms frame", t.median / kBudgetSeconds,
                      scope_bench::Goal::AtMost, r.goal, detail);
    }
    fixture().page.reset();
    return 0;
}
