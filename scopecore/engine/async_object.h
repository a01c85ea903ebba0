// The worker-thread base of the acquisition engines: one thread that runs
// steps of work, with a pause handshake and a lock that keeps steps from
// running while a client works on the same data.
//
// Linux has no safe way to kill a thread, so a thread ends only by itself:
// the destructor asks it to stop, and everything it blocks in (sleeps, the
// pause, reads) gives up within a bounded time. A thread that still has not
// ended when the grace period is over is left behind (detached, counted in
// ThreadsLeftBehind()) instead of being waited for. It cannot touch freed
// memory: the thread runs a step object that it owns a share of, together
// with the control block below, and once it returns from its step it sees
// the stop request and ends without touching anything else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace scopecore::engine {

enum class ThreadPriority { Idle, Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

// What a step sees of the thread that runs it.
class AsyncControl {
public:
    bool StopRequested() const { return stop_.load(); }
    bool PauseRequested() const { return pauseRequested_.load(); }
    // Sleeps `ms`, waking early for a stop request; false when stopping.
    bool SleepFor(uint32_t ms);
    // Inside a long step: lets the clients that wait for the step lock have
    // it, sleeps the period, and takes the lock back. Clients never starve,
    // even with period 0.
    void YieldStep();
    // Inside a step: sleeps `ms` without the step lock, so that clients are
    // not held up by the wait; false when stopping.
    bool SleepOutsideStep(uint32_t ms);

private:
    friend class CAAsyncObject;
    void lockStep();

    std::recursive_mutex criticalSection_;  // held by the thread for one step
    std::atomic<int> waitingClients_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> pauseRequested_{false};
    std::atomic<uint32_t> period_{5};

    std::mutex m_;  // guards the fields below
    std::condition_variable changed_;
    bool paused_ = false;
    bool started_ = false;
    bool ended_ = false;
    bool leftBehind_ = false;  // its object is gone; it ends on its own
    int tid_ = 0;
};

// One step of work. Lives as long as the thread that runs it.
class AsyncStep {
public:
    virtual ~AsyncStep() = default;
    virtual void Execute(AsyncControl& control) = 0;
};

class CAAsyncObject {
public:
    static constexpr uint32_t kDefaultGracePeriodMs = 1000;

    // Starts the thread; with `startPaused` it runs no step until Resume().
    // When the thread cannot be created, IsRunning() is false and every
    // operation does nothing.
    CAAsyncObject(std::shared_ptr<AsyncStep> step, bool startPaused);
    // Stops the thread: waits up to the grace period, then leaves it behind.
    virtual ~CAAsyncObject();
    CAAsyncObject(const CAAsyncObject&) = delete;
    CAAsyncObject& operator=(const CAAsyncObject&) = delete;

    // Asks the thread to pause and waits until it has: no step runs from
    // then until Resume(). Returns at once when called on the thread itself
    // or by a client that holds Lock() (the thread cannot start a step while
    // it is held, and checks for the pause before it does).
    void Pause();
    // Releases the caller's Lock() if it holds one, else withdraws the pause.
    void Resume();
    // Takes the step lock: no step runs until the matching Resume() or
    // Unlock(). Recursive.
    void Lock();
    void Unlock();
    bool IsPaused() const;
    void SetPeriod(uint32_t ms);
    // Best effort: raising a thread above normal needs privileges that a
    // desktop program rarely has; false when the system refused.
    bool SetPriority(ThreadPriority priority);

    bool IsRunning() const { return thread_.joinable(); }
    int ThreadId() const;  // the kernel's thread id, 0 without a thread
    void SetGracePeriod(uint32_t ms) { graceMs_ = ms; }

    // Threads of destroyed objects that had not ended within their grace
    // period and still run.
    static int ThreadsLeftBehind();

protected:
    AsyncStep& step() { return *step_; }
    const std::shared_ptr<AsyncStep>& sharedStep() const { return step_; }

private:
    static void run(std::shared_ptr<AsyncControl> control, std::shared_ptr<AsyncStep> step);
    bool callerHoldsLock() const;

    std::shared_ptr<AsyncControl> control_;
    std::shared_ptr<AsyncStep> step_;
    std::thread thread_;
    uint32_t graceMs_ = kDefaultGracePeriodMs;
    // The client that holds Lock(), and how often.
    std::atomic<std::thread::id> lockOwner_{};
    int lockDepth_ = 0;  // touched only by lockOwner_
};

// For client operations that must not overlap with a step (reading
// samples, counts, indexes while the worker decodes).
class StepLockGuard {
public:
    explicit StepLockGuard(CAAsyncObject& object) : object_(object) { object_.Lock(); }
    ~StepLockGuard() { object_.Unlock(); }
    StepLockGuard(const StepLockGuard&) = delete;
    StepLockGuard& operator=(const StepLockGuard&) = delete;

private:
    CAAsyncObject& object_;
};

}  // namespace scopecore::engine
