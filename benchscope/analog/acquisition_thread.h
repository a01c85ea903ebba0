// The acquisition thread classes: a QThread that runs one AcquisitionJob and
// hands over to the page's end handler, which Qt queues to the GUI thread.
// A thread is never reused; the owner keeps at most one per mode.
#pragma once

#include <QThread>
#include <atomic>
#include <memory>
#include <string>

#include "benchscope/analog/acquisition_state.h"

namespace bench::analog {

class AcquisitionThread : public QThread {
    Q_OBJECT
public:
    AcquisitionThread(std::unique_ptr<AcquisitionJob> job, bool streams, QObject* parent = nullptr);
    ~AcquisitionThread() override;

    // Asks the job to end at its next check (the user pressed stop).
    void terminateJob() { terminated_.store(true); }
    bool terminatedByUser() const { return terminated_.load(); }
    bool streams() const { return streams_; }
    // True once the job has returned. An acquire: what the job wrote is then
    // seen to come before what the caller reads next, also by thread
    // checkers, which cannot see Qt's own hand-over between threads.
    bool jobEnded() const { return ended_.load(std::memory_order_acquire); }
    // The text of the exception that ended the job, empty when it ended normally.
    const std::string& failure() const { return failure_; }

signals:
    // Emitted after the job has returned; connect with a queued connection
    // (the default across threads) so the handler runs on the GUI thread.
    void jobFinished();

protected:
    void run() override;

private:
    std::unique_ptr<AcquisitionJob> job_;
    std::atomic<bool> terminated_{false};
    // Stored (release) on the thread after the job returns, and again as the
    // thread's last act.
    std::atomic<bool> ended_{false};
    bool streams_;
    std::string failure_;
};

// TWaitOscBufThread and TWaitOscPipeThread; the logic analyser adds its own
// two on the same base.
class TWaitOscBufThread final : public AcquisitionThread {
    Q_OBJECT
public:
    TWaitOscBufThread(instrument::InstrumentLink& link, AnalogAcquisitionState& state,
                      QObject* parent = nullptr);
};

class TWaitOscPipeThread final : public AcquisitionThread {
    Q_OBJECT
public:
    TWaitOscPipeThread(instrument::InstrumentLink& link, AnalogAcquisitionState& state,
                       bool eightBit, QObject* parent = nullptr);
};

// Creates, without starting it, the thread for the state's current command:
// buffer or stream by the command's stream flag. The caller has run
// prepare_acquisition, connects jobFinished to its end handler, then calls
// launch(). The thread deletes itself once it has finished.
AcquisitionThread* make_analog_thread(instrument::InstrumentLink& link,
                                      AnalogAcquisitionState& state, bool eightBit,
                                      QObject* parent = nullptr);
// Starts a thread at the priority its kind needs: buffer threads above
// normal, stream threads time-critical.
void launch(AcquisitionThread* thread);

}  // namespace bench::analog
