// The Qt side of a RunController: makes each acquisition's thread with the
// page's factory (its own thread classes), starts it and brings its end back
// to the GUI thread as RunController::workerEnded.
#pragma once

#include <QPointer>
#include <cstdint>
#include <functional>
#include <vector>

#include "benchscope/analog/run_controller.h"

class QObject;

namespace bench::analog {

class AcquisitionThread;

class RunThreads final : public RunWorkers {
public:
    // Makes, without starting it, the thread of the acquisition just prepared.
    using Factory = std::function<AcquisitionThread*()>;
    using Ended = std::function<void(uint64_t ticket)>;

    // `receiver` is the page: the end reports are queued to it and dropped
    // once it has gone.
    RunThreads(QObject* receiver, Factory factory, Ended ended);
    // A worker still running writes into the page's state: wait for it.
    ~RunThreads() override;
    RunThreads(const RunThreads&) = delete;
    RunThreads& operator=(const RunThreads&) = delete;

    void startWorker(uint64_t ticket) override;
    void terminateWorker() override;

private:
    QObject* receiver_;
    Factory factory_;
    Ended ended_;
    // The current worker last; the ones before it have reported and are
    // on their way out.
    std::vector<QPointer<AcquisitionThread>> threads_;
};

}  // namespace bench::analog
