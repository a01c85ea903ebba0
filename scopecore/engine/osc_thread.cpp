#include "scopecore/engine/osc_thread.h"

#include <exception>

#include "scopecore/engine/oscilloscope.h"
#include "scopecore/log/log.h"

namespace scopecore::engine {

namespace {

// Without streaming mode the command is sent again after this pause.
constexpr uint32_t kCommandRepeatMs = 10;
// A step that failed (no channel enabled, an allocation) is not retried
// at once: the same error would fill the log.
constexpr uint32_t kErrorPauseMs = 500;
constexpr uint32_t kIdleSleepMs = 1;

}  // namespace

class OscThreadLegacy::Worker final : public AsyncStep {
public:
    explicit Worker(Oscilloscope* engine) : engine(engine) {}
    void Execute(AsyncControl& control) override;

    std::atomic<Oscilloscope*> engine;
    // One line per run of identical failures.
    bool failing = false;
};

void OscThreadLegacy::Worker::Execute(AsyncControl& control) {
    Oscilloscope* e = engine.load();
    if (!e) {
        control.SleepOutsideStep(kCommandRepeatMs);
        return;
    }
    try {
        if (!e->IsPipeModeOn()) {
            e->SetupStreaming();
            e->SendStreamCommand();
            failing = false;
            control.SleepOutsideStep(kCommandRepeatMs);
            return;
        }
        e->BeginStreamingStep();
        failing = false;
        while (!control.StopRequested() && !control.PauseRequested()) {
            int parts = 0;
            const bool restarted = e->StreamingStep(&parts);
            if (restarted) {
                // The instrument needs a moment before it streams; once a
                // part is there it has started.
                for (uint32_t waited = 0; waited < kRestartPauseMs; ++waited) {
                    if (!control.SleepOutsideStep(1)) return;
                    e = engine.load();
                    if (!e) return;
                    if (e->PartWaiting()) break;
                }
            } else if (parts == 0)
                // Nothing to decode: a part takes milliseconds to arrive even
                // at the highest rate, and the ring holds over half a second.
                control.SleepOutsideStep(kIdleSleepMs);
            else
                control.YieldStep();
            e = engine.load();
            if (!e) return;
        }
    } catch (const std::exception& error) {
        if (!failing) log().Error("OscThreadLegacy::Execute: %s", error.what());
        failing = true;
        control.SleepOutsideStep(kErrorPauseMs);
    }
}

std::shared_ptr<OscThreadLegacy::Worker> OscThreadLegacy::makeWorker(Oscilloscope* engine) {
    return std::make_shared<Worker>(engine);
}

OscThreadLegacy::OscThreadLegacy(Oscilloscope* engine) : CAAsyncObject(makeWorker(engine), true) {
    SetPeriod(0);
    if (!IsRunning()) {
        log().Error("OscThreadLegacy::OscThreadLegacy: An error in GetThreadID()");
        return;
    }
    log().Message("OscThreadLegacy::OscThreadLegacy: Created, id %i", ThreadId());
}

OscThreadLegacy::~OscThreadLegacy() {
    DetachEngine();
}

OscThreadLegacy::Worker& OscThreadLegacy::worker() {
    return static_cast<Worker&>(step());
}

void OscThreadLegacy::DetachEngine() {
    if (!worker().engine.load()) return;
    StepLockGuard guard(*this);
    worker().engine.store(nullptr);
}

}  // namespace scopecore::engine
