/*
 * Runs one worker thread per object that repeatedly takes the recursive step lock, runs the shared
 * step and releases it. Between steps it sleeps the period or, with period 0, holds back while
 * clients wait for the lock. The object and its thread share the control block and the step
 * through shared pointers, so a thread detached after the grace period still owns everything it
 * touches. Flags under m_ are changed with changed_ notified; the constructor, Pause and the
 * destructor wait on them.
 */
#include "scopecore/engine/async_object.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "scopecore/log/log.h"

namespace scopecore::engine {

namespace {

// Raised by the destructor and lowered by run only when leftBehind_ was set; both happen under the
// same control block's m_, so the thread is uncounted only if it was counted.
std::atomic<int> gThreadsLeftBehind{0};

// Linux nice values, where lower means more CPU; the negative ones need privileges, so Highest
// (-10) is often refused.
int niceValue(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::Idle:
            return 19;
        case ThreadPriority::Lowest:
            return 10;
        case ThreadPriority::BelowNormal:
            return 5;
        case ThreadPriority::Normal:
            return 0;
        case ThreadPriority::AboveNormal:
            return -5;
        case ThreadPriority::Highest:
            return -10;
        case ThreadPriority::TimeCritical:
            return -15;
    }
    // Only for a value outside the enumerators, treated as Normal.
    return 0;
}

// Left to a waiting client when the worker runs with period 0.
constexpr auto kClientTurn = std::chrono::microseconds(100);

}  // namespace

// Waits on changed_ instead of sleeping, so the destructor's notify after setting stop_ ends the
// wait at once; the predicate also covers a stop set before the wait.
bool AsyncControl::SleepFor(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
    return !stop_.load();
}

void AsyncControl::lockStep() {
    criticalSection_.lock();
}

// Called by the worker while it holds the lock for a step. With period 0 it polls every 100 µs
// until no client waits, so that the worker does not relock ahead of them.
void AsyncControl::YieldStep() {
    criticalSection_.unlock();
    const uint32_t period = period_.load();
    if (period > 0)
        SleepFor(period);
    else
        while (waitingClients_.load() > 0 && !stop_.load())
            std::this_thread::sleep_for(kClientTurn);
    lockStep();
}

// The lock is taken back even when stopping, so the step still holds it and must check the result
// itself.
bool AsyncControl::SleepOutsideStep(uint32_t ms) {
    criticalSection_.unlock();
    const bool going = SleepFor(ms);
    lockStep();
    return going;
}

// A null step or a failed thread creation leaves thread_ unjoinable, and the other members test
// for that.
CAAsyncObject::CAAsyncObject(std::shared_ptr<AsyncStep> step, bool startPaused)
    : control_(std::make_shared<AsyncControl>()), step_(std::move(step)) {
    // Both flags are set before the thread exists, so its first pass goes straight into the pause
    // wait and IsPaused() is already true.
    if (startPaused) {
        control_->pauseRequested_ = true;
        control_->paused_ = true;
    }
    if (!step_) return;
    try {
        thread_ = std::thread(&CAAsyncObject::run, control_, step_);
    } catch (const std::system_error&) {
        return;
    }
    // The kernel's id is known once the thread runs; creators log it.
    std::unique_lock<std::mutex> lock(control_->m_);
    // Blocks until run has stored tid_, so ThreadId() and SetPriority() work once the constructor
    // returns.
    control_->changed_.wait(lock, [this] { return control_->started_; });
}

CAAsyncObject::~CAAsyncObject() {
    if (!thread_.joinable()) return;
    // A lock the destroying client still holds would keep the thread from
    // ever reaching its stop check.
    while (callerHoldsLock()) Unlock();
    {
        std::lock_guard<std::mutex> lock(control_->m_);
        control_->stop_ = true;
    }
    control_->changed_.notify_all();
    // A thread cannot join itself (std::thread::join throws), so it detaches and ends when its
    // loop sees stop_.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own step: it ends when that step returns.
        thread_.detach();
        return;
    }
    bool ended;
    int tid;
    {
        std::unique_lock<std::mutex> lock(control_->m_);
        ended = control_->changed_.wait_for(lock, std::chrono::milliseconds(graceMs_),
                                            [this] { return control_->ended_; });
        // Set under m_, which run also takes before writing ended_, so the thread sees leftBehind_
        // when it ends.
        if (!ended) {
            control_->leftBehind_ = true;
            ++gThreadsLeftBehind;
        }
        tid = control_->tid_;
    }
    if (ended) {
        thread_.join();
        return;
    }
    thread_.detach();
    log().Warning(
        "CAAsyncObject::~CAAsyncObject: The thread %i did not end within %u ms, left behind", tid,
        graceMs_);
}

// Takes both shared pointers by value so that they outlive the object.
void CAAsyncObject::run(std::shared_ptr<AsyncControl> control, std::shared_ptr<AsyncStep> step) {
    AsyncControl& c = *control;
    {
        std::lock_guard<std::mutex> lock(c.m_);
        c.tid_ = static_cast<int>(::gettid());
        c.started_ = true;
    }
    c.changed_.notify_all();
    while (!c.stop_.load()) {
        // Pause handshake: raise and announce paused_, wait for Resume or stop, lower it again;
        // continue rechecks stop_ before any step.
        if (c.pauseRequested_.load()) {
            std::unique_lock<std::mutex> lock(c.m_);
            c.paused_ = true;
            c.changed_.notify_all();
            c.changed_.wait(lock, [&] { return c.stop_.load() || !c.pauseRequested_.load(); });
            c.paused_ = false;
            c.changed_.notify_all();
            continue;
        }
        const uint32_t period = c.period_.load();
        if (period > 0)
            c.SleepFor(period);
        else
            while (c.waitingClients_.load() > 0 && !c.stop_.load())
                std::this_thread::sleep_for(kClientTurn);
        c.lockStep();
        // A client may have paused or stopped the thread while it waited.
        if (c.stop_.load() || c.pauseRequested_.load()) {
            c.criticalSection_.unlock();
            continue;
        }
        step->Execute(c);
        c.criticalSection_.unlock();
    }
    // Its last use of the control block, which its own shared copy keeps alive.
    std::lock_guard<std::mutex> lock(c.m_);
    c.ended_ = true;
    if (c.leftBehind_) --gThreadsLeftBehind;
    c.changed_.notify_all();
}

// lockDepth_ is written only by the owner, so it is read only after the owner check passes for the
// calling thread.
bool CAAsyncObject::callerHoldsLock() const {
    return lockOwner_.load() == std::this_thread::get_id() && lockDepth_ > 0;
}

void CAAsyncObject::Pause() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(control_->m_);
        control_->pauseRequested_ = true;
    }
    control_->changed_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id() || callerHoldsLock()) return;
    std::unique_lock<std::mutex> lock(control_->m_);
    // Also returns when the thread has ended or is being stopped, since paused_ would then never
    // be set.
    control_->changed_.wait(
        lock, [this] { return control_->paused_ || control_->ended_ || control_->stop_.load(); });
}

// A lock holder's Resume releases one level and leaves pauseRequested_ unchanged.
void CAAsyncObject::Resume() {
    if (callerHoldsLock()) {
        Unlock();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(control_->m_);
        control_->pauseRequested_ = false;
    }
    control_->changed_.notify_all();
}

// waitingClients_ is raised before blocking so that a worker with period 0 yields; owner and depth
// are set only once the lock is held.
void CAAsyncObject::Lock() {
    ++control_->waitingClients_;
    control_->lockStep();
    --control_->waitingClients_;
    lockOwner_ = std::this_thread::get_id();
    ++lockDepth_;
}

void CAAsyncObject::Unlock() {
    // Ignored on a thread that holds no Lock(), so an unmatched call cannot release the worker's
    // lock.
    if (!callerHoldsLock()) return;
    if (--lockDepth_ == 0) lockOwner_ = std::thread::id();
    control_->criticalSection_.unlock();
}

bool CAAsyncObject::IsPaused() const {
    std::lock_guard<std::mutex> lock(control_->m_);
    return control_->paused_;
}

// Read by the worker before each sleep, so a change applies from its next wait.
void CAAsyncObject::SetPeriod(uint32_t ms) {
    control_->period_ = ms;
}

bool CAAsyncObject::SetPriority(ThreadPriority priority) {
    const int tid = ThreadId();
    // setpriority with id 0 would change the calling process, so no thread returns false.
    if (tid == 0) return false;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceValue(priority)) == 0;
}

int CAAsyncObject::ThreadId() const {
    if (!thread_.joinable()) return 0;
    std::lock_guard<std::mutex> lock(control_->m_);
    return control_->tid_;
}

int CAAsyncObject::ThreadsLeftBehind() {
    return gThreadsLeftBehind.load();
}

}  // namespace scopecore::engine
