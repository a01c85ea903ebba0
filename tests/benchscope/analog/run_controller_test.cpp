// The run of a measuring page without threads: a fake page and fake workers
// record what the controller asks of them, and each case checks that record.
#include "benchscope/analog/run_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bench::analog {
namespace {

using Log = std::vector<std::string>;

// Plays both the page side and the worker side of the controller. Each call is noted in a shared
// log behind an optional name prefix, so two pages can share one log. The public flags set what
// the controller reads back.
class FakePage final : public RunPage, public RunWorkers {
public:
    explicit FakePage(Log& log, std::string name = {}) : log_(log), name_(std::move(name)) {}

    bool prepare_ok = true;
    bool streams = false;
    bool ready = true;
    bool single_down = true;
    bool cyclic_down = true;

    bool prepareAcquisition() override {
        note("prepare");
        return prepare_ok;
    }
    bool acquisitionStreams() const override { return streams; }
    bool dataReady() const override { return ready; }
    bool runButtonDown(RunKind kind) const override {
        return kind == RunKind::Single ? single_down : cyclic_down;
    }
    void showAcquisition() override { note("show"); }
    void runBegan() override { note("began"); }
    void runEnded() override { note("ended"); }
    void startRestartTimer() override { note("timer"); }
    // Not logged, so expected logs leave out timer stops.
    void stopRestartTimer() override {}
    void stopDevice() override { note("stop-device"); }
    // The ticket is logged so a case can see which worker started; each controller numbers its
    // workers 1, 2, 3 in turn.
    void startWorker(uint64_t ticket) override { note("worker " + std::to_string(ticket)); }
    void terminateWorker() override { note("terminate"); }

private:
    void note(const std::string& what) { log_.push_back(name_ + what); }
    Log& log_;
    std::string name_;
};

// Members are built in declaration order. The log and gate therefore exist before the page that
// writes to the log, and before the controller that holds both page and gate.
struct Fixture {
    Log log;
    instrument::AcquisitionGate gate;
    FakePage page{log};
    RunController run{page, page, gate};
};

using Step = std::function<void(Fixture&)>;

Step begin(RunKind kind) {
    return [kind](Fixture& f) { f.run.begin(kind); };
}
Step ended(uint64_t ticket) {
    return [ticket](Fixture& f) { f.run.workerEnded(ticket); };
}
Step page(std::function<void(FakePage&)> change) {
    return [change](Fixture& f) { change(f.page); };
}
const Step kStop = [](Fixture& f) { f.run.stop(); };
const Step kTimer = [](Fixture& f) { f.run.restartTimerFired(); };
// Drops what was logged so far, so a case's expected log covers only the steps after it.
const Step kClear = [](Fixture& f) { f.log.clear(); };

TEST(RunController, Decisions) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Log expected;
        RunKind run_after;
        bool acquiring_after;
    };
    // Each case runs its steps on a fresh Fixture, then checks the log, the run kind and whether a
    // worker is out.
    const Case cases[] = {
        {"cyclic buffer run: the next acquisition at once",
         {begin(RunKind::Cyclic), ended(1)},
         {"began", "prepare", "worker 1", "show", "prepare", "worker 2"},
         RunKind::Cyclic,
         true},
        {"cyclic stream run: the next acquisition after the pause",
         {page([](FakePage& p) { p.streams = true; }), begin(RunKind::Cyclic), ended(1), kClear,
          kTimer},
         {"prepare", "worker 2"},
         RunKind::Cyclic,
         true},
        {"single run: one frame, then the run ends before it is drawn",
         {begin(RunKind::Single), kClear, ended(1)},
         {"ended", "show"},
         RunKind::None,
         false},
        {"single run without a frame: ends, draws nothing",
         {page([](FakePage& p) { p.ready = false; }), begin(RunKind::Single), kClear, ended(1)},
         {"ended"},
         RunKind::None,
         false},
        {"cyclic run whose read failed ends",
         {page([](FakePage& p) { p.ready = false; }), begin(RunKind::Cyclic), kClear, ended(1)},
         {"ended"},
         RunKind::None,
         false},
        {"cyclic run whose button came up ends without drawing",
         {begin(RunKind::Cyclic), page([](FakePage& p) { p.cyclic_down = false; }), kClear,
          ended(1)},
         {"ended"},
         RunKind::None,
         false},
        {"no acquisition to run: the run ends at once",
         {page([](FakePage& p) { p.prepare_ok = false; }), begin(RunKind::Cyclic)},
         {"began", "prepare", "ended"},
         RunKind::None,
         false},
        {"stop does not wait: the worker is asked to end, the run is over",
         {begin(RunKind::Cyclic), kClear, kStop},
         {"terminate", "ended"},
         RunKind::None,
         false},
        {"the stopped worker's end stops the instrument and shows nothing",
         {begin(RunKind::Cyclic), kStop, kClear, ended(1)},
         {"stop-device"},
         RunKind::None,
         false},
        {"stop between two stream frames stops the instrument at once",
         {page([](FakePage& p) { p.streams = true; }), begin(RunKind::Cyclic), ended(1), kClear,
          kStop, kTimer},
         {"stop-device", "ended"},
         RunKind::None,
         false},
        {"a report of a worker already handled changes nothing",
         {begin(RunKind::Cyclic), ended(1), kClear, ended(1), ended(0)},
         {},
         RunKind::Cyclic,
         true},
        {"a run started while the stopped worker ends begins after it",
         {begin(RunKind::Cyclic), kStop, begin(RunKind::Single), kClear},
         {},
         RunKind::Single,
         false},
        {"... and starts its worker once the old one has reported",
         {begin(RunKind::Cyclic), kStop, begin(RunKind::Single), kClear, ended(1)},
         {"stop-device", "prepare", "worker 2"},
         RunKind::Single,
         true},
        {"a stream restart stops the instrument and starts after the pause",
         {page([](FakePage& p) { p.streams = true; }), begin(RunKind::Cyclic),
          [](Fixture& f) {
              // Drawing is suppressed before the restart, so the stopped worker's frame is never
              // shown. The log then has the worker terminated, the instrument stopped and the
              // timer started, and the timer brings worker 2.
              f.run.suppressDraw();
              f.run.restartAcquisition();
          },
          ended(1), kTimer},
         {"began", "prepare", "worker 1", "terminate", "stop-device", "timer", "prepare",
          "worker 2"},
         RunKind::Cyclic,
         true},
        {"a skipped buffer frame is not drawn and the run goes on",
         {begin(RunKind::Cyclic),
          [](Fixture& f) {
              // The frame is dropped: once worker 1 reports, the instrument is stopped and worker
              // 2 starts with no show.
              f.run.suppressDraw();
              f.run.skipAcquisition();
          },
          kClear, ended(1)},
         {"stop-device", "prepare", "worker 2"},
         RunKind::Cyclic,
         true},
        {"drawing is suppressed for one frame only",
         {begin(RunKind::Cyclic), [](Fixture& f) { f.run.suppressDraw(); }, ended(1), kClear,
          ended(2)},
         {"show", "prepare", "worker 3"},
         RunKind::Cyclic,
         true},
        {"the pause timer of a run that has ended starts nothing",
         {page([](FakePage& p) { p.streams = true; }), begin(RunKind::Cyclic), ended(1),
          page([](FakePage& p) { p.cyclic_down = false; }), kClear, kTimer},
         {"ended"},
         RunKind::None,
         false},
        {"a pressed button starts a run, releasing another kind's does nothing",
         {[](Fixture& f) {
             // The Cyclic release is not the running kind's and is ignored. The Cyclic press
             // during the Single run logs nothing, and the run stays Single.
             f.run.runButtonClicked(RunKind::Single, true);
             f.run.runButtonClicked(RunKind::Cyclic, false);
             f.run.runButtonClicked(RunKind::Cyclic, true);
         }},
         {"began", "prepare", "worker 1"},
         RunKind::Single,
         true},
        {"releasing the running kind's button stops the run",
         {[](Fixture& f) {
             f.run.runButtonClicked(RunKind::Cyclic, true);
             f.run.runButtonClicked(RunKind::Cyclic, false);
         }},
         {"began", "prepare", "worker 1", "terminate", "ended"},
         RunKind::None,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Fixture per case keeps tickets, gate and log from carrying over between cases.
        Fixture f;
        for (const Step& step : c.steps) step(f);
        EXPECT_EQ(f.log, c.expected);
        EXPECT_EQ(f.run.run(), c.run_after);
        EXPECT_EQ(f.run.acquiring(), c.acquiring_after);
    }
}

// Two pages on one instrument: a page's start waits until the worker the
// other page stopped has ended, so two workers never read at once.
TEST(RunController, AStartWaitsForTheOtherPagesStoppedWorker) {
    Log log;
    instrument::AcquisitionGate gate;
    // Two controllers share one gate, each with its own page. Tickets count per controller, so
    // fft's first worker is also 1.
    FakePage osc(log, "osc "), fft(log, "fft ");
    RunController oscRun(osc, osc, gate), fftRun(fft, fft, gate);

    oscRun.begin(RunKind::Cyclic);
    oscRun.stop();
    log.clear();
    // osc's stopped worker still holds the gate, so fft only logs began: it is running but not
    // acquiring.
    fftRun.begin(RunKind::Single);
    EXPECT_EQ(log, (Log{"fft began"}));
    EXPECT_TRUE(fftRun.running());
    EXPECT_FALSE(fftRun.acquiring());

    log.clear();
    // When that worker reports, osc stops its instrument and the gate passes on, so fft's start
    // goes ahead.
    oscRun.workerEnded(1);
    EXPECT_EQ(log, (Log{"osc stop-device", "fft prepare", "fft worker 1"}));
    EXPECT_TRUE(fftRun.acquiring());

    // Stopped while it waits, a run forgets its start.
    fftRun.stop();
    // osc's new start waits on fft's worker, and so does fft's new start. Stopping fft drops its
    // start, so when fft's worker ends only osc gets the gate.
    oscRun.begin(RunKind::Cyclic);
    fftRun.begin(RunKind::Cyclic);
    fftRun.stop();
    log.clear();
    fftRun.workerEnded(1);
    EXPECT_EQ(log, (Log{"fft stop-device", "osc prepare", "osc worker 2"}));
    EXPECT_FALSE(fftRun.running());
}

TEST(AcquisitionGate, OneHolderAndWaitersInTurn) {
    instrument::AcquisitionGate gate;
    int a = 0, b = 0, c = 0;
    std::vector<int> order;
    // Entering again as the holder succeeds. Others get false, and their callbacks are queued.
    EXPECT_TRUE(gate.enter(&a, nullptr));
    EXPECT_TRUE(gate.enter(&a, nullptr));  // already its own
    EXPECT_FALSE(gate.enter(&b, [&] { order.push_back(1); }));
    // c's callback enters the gate itself, which is how a waiter takes its turn.
    EXPECT_FALSE(gate.enter(&c, [&] {
        order.push_back(2);
        gate.enter(&c, nullptr);
    }));
    gate.leave(&b);  // not the holder: nothing
    EXPECT_TRUE(gate.heldBy(&a));
    // Leaving runs b's callback, which does not enter, then c's, which does.
    gate.leave(&a);
    // b did not take it, so c's turn came and c holds it now.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(gate.heldBy(&c));
    EXPECT_FALSE(gate.enter(&a, [&] { order.push_back(3); }));
    // forget drops a's queued callback, so leaving c frees the gate and 3 is never added.
    gate.forget(&a);
    gate.leave(&c);
    EXPECT_FALSE(gate.busy());
    EXPECT_EQ(order.size(), 2u);
}

}  // namespace
}  // namespace bench::analog
