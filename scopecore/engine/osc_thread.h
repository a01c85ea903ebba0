// The worker thread of the Oscilloscope engine: configures the instrument,
// decodes whole parts out of the receive ring and restarts a broken stream.
//
// The worker reaches its engine through a pointer that the engine takes
// back (DetachEngine) before it goes: the pointer is read and used only
// while the worker holds its step lock, and DetachEngine clears it under
// that lock. Even a worker left behind after its grace period therefore
// never touches the engine again; what it still touches (its step object
// and control block) it owns a share of.
#pragma once

#include <atomic>
#include <memory>

#include "scopecore/engine/async_object.h"

namespace scopecore::engine {

class Oscilloscope;

class OscThreadLegacy : public CAAsyncObject {
public:
    // Created paused, with period 0.
    explicit OscThreadLegacy(Oscilloscope* engine);
    ~OscThreadLegacy() override;

    // Waits for the current batch to end; from then on no step touches the
    // engine. Called by the engine before anything the worker uses goes.
    void DetachEngine();

private:
    class Worker;
    static std::shared_ptr<Worker> makeWorker(Oscilloscope* engine);
    Worker& worker();
};

}  // namespace scopecore::engine
