// The pause handshake and the step lock of the worker-thread base, under
// contention from several client threads.
#include "scopecore/engine/async_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace scopecore::engine;

namespace {

// Counts its steps and every moment a step overlapped a client that holds
// the lock or a pause that was acknowledged.
struct CountingStep : AsyncStep {
    std::atomic<int> steps{0};
    std::atomic<bool> inStep{false};
    std::atomic<bool> clientInside{false};
    std::atomic<bool> pausedByClient{false};
    std::atomic<int> overlaps{0};
    int yieldsPerStep = 0;

    void Execute(AsyncControl& control) override {
        for (int i = 0; i <= yieldsPerStep; ++i) {
            if (i > 0) control.YieldStep();
            inStep = true;
            if (clientInside.load() || pausedByClient.load()) ++overlaps;
            std::this_thread::yield();
            inStep = false;
        }
        ++steps;
    }
};

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(CAAsyncObject, StartsPausedAndRunsOnlyAfterResume) {
    auto step = std::make_shared<CountingStep>();
    CAAsyncObject object(step, true);
    ASSERT_TRUE(object.IsRunning());
    EXPECT_GT(object.ThreadId(), 0);
    EXPECT_TRUE(object.IsPaused());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(step->steps.load(), 0);

    object.SetPeriod(0);
    object.Resume();
    ASSERT_TRUE(eventually([&] { return step->steps.load() > 10; }));
    object.Pause();
    EXPECT_TRUE(object.IsPaused());
    const int atPause = step->steps.load();
    EXPECT_FALSE(step->inStep.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(step->steps.load(), atPause) << "a step ran after Pause() returned";
    object.Resume();
    ASSERT_TRUE(eventually([&] { return step->steps.load() > atPause; }));
}

TEST(CAAsyncObject, LockKeepsStepsOutAndResumeReleasesIt) {
    auto step = std::make_shared<CountingStep>();
    CAAsyncObject object(step, false);
    object.SetPeriod(0);
    ASSERT_TRUE(eventually([&] { return step->steps.load() > 0; }));

    object.Lock();
    step->clientInside = true;
    const int atLock = step->steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(step->steps.load(), atLock);
    // Pausing while holding the lock cannot wait for the thread, which is
    // stuck on that lock; the pause holds all the same.
    object.Pause();
    step->clientInside = false;
    object.Resume();  // releases the lock, not the pause
    ASSERT_TRUE(eventually([&] { return object.IsPaused(); }));
    EXPECT_EQ(step->steps.load(), atLock) << "a step ran between the lock and the pause";
    object.Resume();
    ASSERT_TRUE(eventually([&] { return step->steps.load() > atLock; }));
    EXPECT_EQ(step->overlaps.load(), 0);
}

// One controller pauses and resumes while readers take the step lock;
// the steps yield inside, as the engine's worker does. No step may run
// while a reader holds the lock or after a pause was acknowledged, and no
// reader may starve.
TEST(CAAsyncObject, PauseHandshakeAndLockUnderContention) {
    auto step = std::make_shared<CountingStep>();
    step->yieldsPerStep = 3;
    CAAsyncObject object(step, false);
    object.SetPeriod(0);

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> reads{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                StepLockGuard guard(object);
                if (step->inStep.load()) ++step->overlaps;
                ++reads;
            }
        });
    }
    std::thread controller([&] {
        while (!done.load()) {
            object.Pause();
            step->pausedByClient = true;
            if (step->inStep.load()) ++step->overlaps;
            std::this_thread::yield();
            step->pausedByClient = false;
            object.Resume();
            std::this_thread::yield();
        }
    });
    for (auto& t : readers) t.join();
    done = true;
    controller.join();
    EXPECT_EQ(reads.load(), 900);
    EXPECT_EQ(step->overlaps.load(), 0);
}

TEST(CAAsyncObject, DestroyedWhileRunningOrPausedEndsItsThread) {
    for (int round = 0; round < 30; ++round) {
        auto step = std::make_shared<CountingStep>();
        step->yieldsPerStep = round % 3;
        {
            CAAsyncObject object(step, round % 2 == 0);
            object.SetPeriod(round % 4 == 0 ? 1 : 0);
            if (round % 5 == 0) object.Resume();
            if (round % 7 == 0) object.Lock();  // the destructor releases it
        }
        EXPECT_EQ(CAAsyncObject::ThreadsLeftBehind(), 0);
        EXPECT_EQ(step.use_count(), 1) << "the thread still holds its step";
    }
}

namespace {

// A step that blocks without regard for the stop request, as a read in a
// broken driver might.
struct StuckStep : AsyncStep {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool released = false;
        int stepsAfterRelease = 0;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<uint8_t> scratch = std::vector<uint8_t>(4096, 0);

    void Execute(AsyncControl&) override {
        std::unique_lock<std::mutex> lock(gate->m);
        if (gate->released) {
            ++gate->stepsAfterRelease;
            return;
        }
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->released; });
        // Touches its own memory after the owner is gone.
        scratch.assign(scratch.size(), 0x5A);
    }
};

}  // namespace

TEST(CAAsyncObject, ThreadThatDoesNotEndIsLeftBehindSafely) {
    auto step = std::make_shared<StuckStep>();
    auto gate = step->gate;
    std::weak_ptr<StuckStep> stepAlive = step;
    {
        CAAsyncObject object(std::move(step), false);
        object.SetGracePeriod(50);
        std::unique_lock<std::mutex> lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->entered; });
    }
    EXPECT_EQ(CAAsyncObject::ThreadsLeftBehind(), 1);
    EXPECT_FALSE(stepAlive.expired()) << "the thread's step went with its object";
    {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->released = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(eventually([] { return CAAsyncObject::ThreadsLeftBehind() == 0; }));
    ASSERT_TRUE(eventually([&] { return stepAlive.expired(); }));
    std::lock_guard<std::mutex> lock(gate->m);
    EXPECT_EQ(gate->stepsAfterRelease, 0) << "a thread left behind ran another step";
}
