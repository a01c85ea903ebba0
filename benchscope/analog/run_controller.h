// The run of a measuring page: single or cyclic, one acquisition worker at a
// time, what happens when a worker ends, and the stop. The page says what an
// acquisition is (RunPage) and the thread glue starts its workers
// (RunWorkers), so the decisions carry no Qt and are tested without threads.
//
// Stopping never waits: the worker is asked to end, the run is over for the
// user at once, and the instrument is stopped when the worker reports. Until
// then the page keeps the acquisition gate, so no other worker starts on the
// instrument; a run started meanwhile begins when the gate opens.
#pragma once

#include <cstdint>

#include "benchscope/instrument/acquisition_gate.h"

namespace bench::analog {

enum class RunKind { None, Single, Cyclic };
enum class NextStep { Finish, StartNow, StartAfterTimer };
struct EndDecision {
    bool decode_and_draw = false;
    NextStep next = NextStep::Finish;
    friend bool operator==(const EndDecision&, const EndDecision&) = default;
};
// When an acquisition worker has ended: whether its frame is drawn and how
// the run goes on. `button_down` is the run button of the run's kind.
EndDecision decide_end_of_acquisition(RunKind kind, bool data_ready, bool button_down, bool stream,
                                      bool draw_suppressed);

// Pause before the next acquisition of a cyclic stream run (timerRunOsc,
// timerRunFFT): the instrument needs it after a stream has been stopped.
inline constexpr int kRunRestartMs = 50;

// What a run needs from its page. Called on the GUI thread.
class RunPage {
public:
    virtual ~RunPage() = default;
    // Builds the next acquisition's command and prepares the shared state;
    // false when there is none to run (the page has told the user why).
    virtual bool prepareAcquisition() = 0;
    // The acquisition prepared last streams.
    virtual bool acquisitionStreams() const = 0;
    // Its worker left a complete frame.
    virtual bool dataReady() const = 0;
    virtual bool runButtonDown(RunKind kind) const = 0;
    // Decodes and draws the frame of the acquisition that has just ended.
    virtual void showAcquisition() = 0;
    // The run began or ended: buttons, and the main window's run lock.
    virtual void runBegan() = 0;
    virtual void runEnded() = 0;
    // The single-shot pause timer of a cyclic run; its timeout calls
    // RunController::restartTimerFired().
    virtual void startRestartTimer() = 0;
    virtual void stopRestartTimer() = 0;
    // Stops the instrument once a worker that was asked to end has ended.
    virtual void stopDevice() = 0;
};

// Starts a page's acquisition workers (the page's own thread classes).
class RunWorkers {
public:
    virtual ~RunWorkers() = default;
    // Starts the worker of the acquisition just prepared. Its end comes
    // back, on the GUI thread, as RunController::workerEnded(ticket).
    virtual void startWorker(uint64_t ticket) = 0;
    // Asks the running worker to end at its next check.
    virtual void terminateWorker() = 0;
};

class RunController {
public:
    RunController(RunPage& page, RunWorkers& workers, instrument::AcquisitionGate& gate);
    ~RunController();
    RunController(const RunController&) = delete;
    RunController& operator=(const RunController&) = delete;

    RunKind run() const { return run_; }
    bool running() const { return run_ != RunKind::None; }
    // A worker of this run is out for a frame.
    bool acquiring() const { return in_flight_ && after_end_ != AfterEnd::Discard; }
    // A worker has not reported yet, possibly one already asked to end.
    bool workerAlive() const { return in_flight_; }
    // Tells the acquisitions apart: it changes with every worker started.
    uint64_t ticket() const { return ticket_; }

    // A run button was pressed (down) or released. Pressed while idle
    // starts a run of that kind; released during a run of its kind stops it.
    void runButtonClicked(RunKind kind, bool down);
    // Starts a run; false when it ended at once (no acquisition to run).
    bool begin(RunKind kind);
    // Ends the run: the worker is asked to end and the instrument is
    // stopped when it has (at once when none runs).
    void stop();

    // A setting changed under the acquisition in flight: its frame is not
    // drawn.
    void suppressDraw() { suppress_draw_ = true; }
    // Ends the stream in flight and starts a fresh one after the pause.
    void restartAcquisition();
    // Ends a buffer-mode acquisition early; the run decides as if its
    // worker had ended by itself (the page has set data_ready to move on).
    void skipAcquisition();

    void restartTimerFired();
    void workerEnded(uint64_t ticket);

private:
    // What the end of the worker in flight means.
    enum class AfterEnd {
        Decide,      // the usual decision on its frame
        StopDecide,  // stop the instrument, then the usual decision
        Restart,     // stop the instrument, start again after the pause
        Discard,     // the run it belonged to is over: stop the instrument
    };

    bool startAcquisition();
    void gateOpened();
    void finish();
    void decideEnd();
    void interruptWorker(AfterEnd after);

    RunPage& page_;
    RunWorkers& workers_;
    instrument::AcquisitionGate& gate_;
    RunKind run_ = RunKind::None;
    bool in_flight_ = false;
    bool start_waiting_ = false;
    bool suppress_draw_ = false;
    AfterEnd after_end_ = AfterEnd::Decide;
    uint64_t ticket_ = 0;
};

}  // namespace bench::analog
