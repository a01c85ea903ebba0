// The receive ring and the receive thread, driven by a scripted pipe. The
// ring is checked against a plain deque that drops its oldest bytes.
#include "scopecore/engine/receive_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/scopecore/link/log_capture.h"

using namespace scopecore::engine;
using scopecore::test::drainLog;
using scopecore::test::logged;
using scopecore::test::loggedContaining;

namespace {

std::vector<uint8_t> sequence(std::size_t n, uint32_t start) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((start + i) * 7 + (start + i) / 251);
    return v;
}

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

// --- The ring ----------------------------------------------------------------

TEST(ByteRing, EdgeCases) {
    constexpr std::size_t kSize = OscReceiveThread::kRingSize;
    struct Case {
        const char* name;
        std::vector<std::size_t> appends;  // bytes appended in turn (a running sequence)
        std::size_t take;
        bool exact;
        std::size_t wantTaken;
        std::size_t wantDropped;  // by all the appends together
    };
    const Case cases[] = {
        {"part short by one byte", {1999}, 2000, true, 0, 0},
        {"exactly one part", {2000}, 2000, true, 2000, 0},
        {"inexact take of what is there", {1999}, 2000, false, 1999, 0},
        {"exactly full", {kSize - 10, 10}, kSize, true, kSize, 0},
        {"one byte too many", {kSize - 10, 11}, kSize, true, kSize, 1},
        {"a block larger than the ring", {300000}, kSize, true, kSize, 300000 - kSize},
        {"a block the size of the ring over old data", {5, kSize}, kSize, true, kSize, 5},
        {"more than the ring in a take", {100}, kSize + 1, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteRing ring(kSize);
        std::deque<uint8_t> model;
        std::size_t dropped = 0, total = 0;
        for (std::size_t n : c.appends) {
            const auto bytes = sequence(n, static_cast<uint32_t>(total));
            total += n;
            dropped += ring.Append(bytes.data(), n);
            model.insert(model.end(), bytes.begin(), bytes.end());
            while (model.size() > kSize) model.pop_front();
        }
        EXPECT_EQ(dropped, c.wantDropped);
        EXPECT_EQ(ring.fill(), model.size());
        std::vector<uint8_t> out(c.take);
        const std::size_t before = ring.fill();
        ASSERT_EQ(ring.Take(out.data(), c.take, c.exact), c.wantTaken);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.wantTaken, model.begin()))
            << "not the oldest bytes in order";
        EXPECT_EQ(ring.fill(), before - c.wantTaken);
    }
    ByteRing ring(kSize);
    const auto big = sequence(300000, 0);
    ring.Append(big.data(), big.size());
    EXPECT_EQ(ring.writePosition(), 0u);
    EXPECT_EQ(ring.fill(), kSize);
}

// Random appends and takes across many wrap-arounds, against the model.
TEST(ByteRing, MatchesAModelAcrossWrapArounds) {
    constexpr std::size_t kSize = 1000;
    ByteRing ring(kSize);
    std::deque<uint8_t> model;
    std::mt19937 random(12345);
    uint32_t next = 0;
    for (int i = 0; i < 20000; ++i) {
        if (random() % 2) {
            const std::size_t n = random() % (i % 50 == 0 ? 2500 : 400);
            const auto bytes = sequence(n, next);
            next += static_cast<uint32_t>(n);
            const std::size_t over = model.size() + n > kSize ? model.size() + n - kSize : 0;
            ASSERT_EQ(ring.Append(bytes.data(), n), over) << i;
            model.insert(model.end(), bytes.begin(), bytes.end());
            while (model.size() > kSize) model.pop_front();
        } else {
            const std::size_t n = random() % 600;
            const bool exact = random() % 2;
            std::vector<uint8_t> out(n);
            const std::size_t want = exact && model.size() < n ? 0 : std::min(n, model.size());
            ASSERT_EQ(ring.Take(out.data(), n, exact), want) << i;
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + want, model.begin())) << i;
            model.erase(model.begin(), model.begin() + want);
        }
        ASSERT_EQ(ring.fill(), model.size()) << i;
    }
}

// --- The thread ----------------------------------------------------------------

namespace {

// A pipe that hands out what the test scripts: byte blocks, time-outs (0)
// and errors (-1). With nothing scripted a read waits its time-out and
// brings nothing, as the instrument's pipe does.
class ScriptedPipe : public PipeReader {
public:
    struct Item {
        int result;  // > 0: bytes, 0 time-out, -1 error
        std::vector<uint8_t> bytes;
    };
    void push(Item item) {
        std::lock_guard<std::mutex> lock(m_);
        items_.push_back(std::move(item));
        cv_.notify_all();
    }
    void pushBytes(const std::vector<uint8_t>& bytes) { push({1, bytes}); }
    // Streams `total` bytes of the running sequence in blocks of `block`.
    void stream(std::size_t total, std::size_t block) {
        for (std::size_t done = 0; done < total; done += block)
            pushBytes(sequence(std::min(block, total - done), static_cast<uint32_t>(done)));
    }
    bool drained() {
        std::lock_guard<std::mutex> lock(m_);
        return items_.empty() && !reading_;
    }
    int reads() {
        std::lock_guard<std::mutex> lock(m_);
        return reads_;
    }
    // Lets reads wait without a time-out until released (a broken driver).
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(m_);
        held_ = on;
        cv_.notify_all();
    }

    // An instrument that never goes silent: with nothing scripted, reads
    // wait (past their time-out) until something is, or until this is off.
    void waitWhenEmpty(bool on) {
        std::lock_guard<std::mutex> lock(m_);
        waitWhenEmpty_ = on;
        cv_.notify_all();
    }

    int ReadPipe(uint8_t* buffer, uint32_t length, uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_);
        ++reads_;
        reading_ = true;
        cv_.wait(lock, [&] { return !held_; });
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !items_.empty(); });
        cv_.wait(lock, [&] { return !items_.empty() || !waitWhenEmpty_; });
        int result = 0;
        if (!items_.empty()) {
            Item& item = items_.front();
            if (item.result <= 0) {
                result = item.result;
                items_.pop_front();
            } else {
                const std::size_t n = std::min<std::size_t>(length, item.bytes.size());
                std::copy_n(item.bytes.begin(), n, buffer);
                item.bytes.erase(item.bytes.begin(), item.bytes.begin() + n);
                if (item.bytes.empty()) items_.pop_front();
                result = static_cast<int>(n);
            }
        }
        reading_ = false;
        return result;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool reading_ = false;
    bool held_ = false;
    bool waitWhenEmpty_ = false;
    int reads_ = 0;
};

constexpr uint32_t kPart = 2000;

class OscReceiveThreadTest : public ::testing::Test {
protected:
    void SetUp() override { drainLog(); }
    std::vector<std::string> gather() {
        for (auto& l : drainLog()) lines.push_back(l);
        return lines;
    }
    std::shared_ptr<ScriptedPipe> pipe = std::make_shared<ScriptedPipe>();
    std::vector<std::string> lines;
};

}  // namespace

TEST_F(OscReceiveThreadTest, CreatedPausedAndStreamsWholePartsInOrder) {
    OscReceiveThread thread(pipe, kPart);
    ASSERT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.IsPaused());
    EXPECT_EQ(thread.dataPartSize(), kPart);
    EXPECT_TRUE(logged(gather(), "Msg: OscReceiveThread::OscReceiveThread: Created, id " +
                                     std::to_string(thread.ThreadId())));

    // Blocks that do not line up with parts, as the bridge delivers them.
    pipe->waitWhenEmpty(true);
    pipe->stream(50 * kPart, 1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(thread.Buffered(), 0u) << "read while paused";
    thread.Resume();
    ASSERT_TRUE(eventually([&] { return thread.Buffered() == 50 * kPart; }));
    std::vector<uint8_t> got;
    std::vector<uint8_t> part(kPart);
    while (thread.Take(part.data(), kPart, true) == kPart)
        got.insert(got.end(), part.begin(), part.end());
    EXPECT_EQ(got, sequence(50 * kPart, 0));
    EXPECT_FALSE(thread.IsLost());
    EXPECT_EQ(thread.DroppedBytes(), 0u);
    pipe->waitWhenEmpty(false);  // lets the thread's last read end
}

// The worker fell behind: the ring overflows exactly when the bytes no
// longer fit, and only then the stream counts as lost.
TEST_F(OscReceiveThreadTest, OverflowSetsLostExactlyWhenBytesAreDropped) {
    const std::size_t ring = OscReceiveThread::kRingSize;
    {
        OscReceiveThread thread(pipe, kPart);  // stays paused: only the ring works
        const auto bytes = sequence(ring, 0);
        thread.Append(bytes.data(), ring - 10);
        thread.Append(bytes.data() + ring - 10, 10);
        EXPECT_FALSE(thread.IsLost()) << "a full ring dropped nothing";
        EXPECT_EQ(thread.Buffered(), ring);
        const uint8_t extra = 0xAB;
        thread.Append(&extra, 1);
        EXPECT_TRUE(thread.IsLost());
        EXPECT_EQ(thread.DroppedBytes(), 1u);
        std::vector<uint8_t> all(ring);
        ASSERT_EQ(thread.Take(all.data(), ring, true), ring);
        auto want = sequence(ring, 0);
        want.erase(want.begin());
        want.push_back(extra);
        EXPECT_EQ(all, want) << "the oldest byte is the one dropped";
        thread.ClearLost();
        EXPECT_FALSE(thread.IsLost());
    }
    // The same through the thread: one part more than the ring holds.
    OscReceiveThread thread(pipe, kPart);
    pipe->stream(ring + kPart, kPart);
    thread.Resume();
    ASSERT_TRUE(eventually([&] { return pipe->drained() && thread.Buffered() == ring; }));
    thread.Pause();
    EXPECT_TRUE(thread.IsLost());
    EXPECT_EQ(thread.DroppedBytes(), kPart);
    std::vector<uint8_t> all(ring);
    ASSERT_EQ(thread.Take(all.data(), ring, true), ring);
    EXPECT_EQ(all, sequence(ring, kPart));
    thread.Clear();
    EXPECT_EQ(thread.Buffered(), 0u);
}

// A broken stream: the reads fail or bring nothing. The loss is logged
// once per outage, stays set until the worker clears it, and the first
// part after recovery (cut off at an arbitrary place) is dropped.
TEST_F(OscReceiveThreadTest, FailedReadsMarkTheStreamLostAndDropTheFirstPartAfter) {
    struct Case {
        int failure;
        const char* line;
    };
    for (const Case& c :
         {Case{-1, "Err: OscReceiveThread::InternalExecute: An error in ReadPipe()"},
          Case{0, "Wrn: OscReceiveThread::InternalExecute: No data received"}}) {
        SCOPED_TRACE(c.line);
        auto pipe = std::make_shared<ScriptedPipe>();
        lines.clear();
        drainLog();
        OscReceiveThread thread(pipe, kPart);
        pipe->pushBytes(sequence(kPart, 0));
        for (int i = 0; i < 5; ++i) pipe->push({c.failure, {}});
        pipe->pushBytes(sequence(700, 99));  // the cut-off first part
        pipe->pushBytes(sequence(kPart, 5000));
        thread.Resume();
        ASSERT_TRUE(eventually([&] { return pipe->drained() && thread.Buffered() == 2 * kPart; }));
        thread.Pause();
        EXPECT_TRUE(thread.IsLost());
        gather();
        // The stream goes silent after the test's data, which is a loss of
        // its own: only the lines up to the recovery count.
        const auto recovered =
            std::find(lines.begin(), lines.end(),
                      "Msg: OscReceiveThread::InternalExecute: Data received successfully, "
                      "streamDataPartLength 700");
        ASSERT_NE(recovered, lines.end());
        EXPECT_EQ(std::count(lines.begin(), recovered, c.line), 1);
        std::vector<uint8_t> part(kPart);
        ASSERT_EQ(thread.Take(part.data(), kPart, true), kPart);
        EXPECT_EQ(part, sequence(kPart, 0));
        ASSERT_EQ(thread.Take(part.data(), kPart, true), kPart);
        EXPECT_EQ(part, sequence(kPart, 5000)) << "the first part after the loss was kept";
    }
}

// With the stream's group size set, the bytes dropped after a loss are a
// whole number of groups: a cut-off first read of 700 bytes takes 4 more
// with it, and what follows starts a group.
TEST_F(OscReceiveThreadTest, DropAfterALossKeepsTheStreamInWholeGroups) {
    auto pipe = std::make_shared<ScriptedPipe>();
    OscReceiveThread thread(pipe, kPart);
    thread.SetGroupSize(8);
    pipe->push({-1, {}});
    pipe->pushBytes(sequence(700, 99));  // dropped: 87 groups and 4 bytes
    pipe->pushBytes(sequence(kPart, 5000));
    thread.Resume();
    const std::size_t want = kPart - 4;
    ASSERT_TRUE(eventually([&] { return pipe->drained() && thread.Buffered() == want; }));
    thread.Pause();
    std::vector<uint8_t> got(want);
    ASSERT_EQ(thread.Take(got.data(), want, true), want);
    const auto all = sequence(kPart, 5000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + 4));
}

// Deleting the thread object in the middle of a stream ends it cleanly at
// any moment.
TEST_F(OscReceiveThreadTest, DeletedMidStream) {
    for (int round = 0; round < 40; ++round) {
        auto pipe = std::make_shared<ScriptedPipe>();
        pipe->stream(40 * kPart, 777 + round);
        {
            OscReceiveThread thread(pipe, kPart);
            thread.Resume();
            const std::size_t until = static_cast<std::size_t>(round % 8) * kPart;
            eventually([&] { return thread.Buffered() >= until; });
            if (round % 3 == 0) thread.Pause();
        }
        EXPECT_EQ(CAAsyncObject::ThreadsLeftBehind(), 0);
        EXPECT_EQ(pipe.use_count(), 1) << "the thread still holds the pipe";
    }
}

// A read that ignores its time-out outlives the grace period: the object
// goes, the thread is left behind, and when the read finally returns the
// thread ends without touching anything of the object or reading again.
TEST_F(OscReceiveThreadTest, ReadStuckBeyondTheGracePeriod) {
    pipe->hold(true);
    {
        OscReceiveThread thread(pipe, kPart);
        thread.SetGracePeriod(50);
        thread.Resume();
        ASSERT_TRUE(eventually([&] { return pipe->reads() == 1; }));
    }
    EXPECT_EQ(CAAsyncObject::ThreadsLeftBehind(), 1);
    EXPECT_TRUE(loggedContaining(gather(), "did not end within 50 ms, left behind"));
    pipe->pushBytes(sequence(kPart, 0));
    pipe->hold(false);
    ASSERT_TRUE(eventually([] { return CAAsyncObject::ThreadsLeftBehind() == 0; }));
    ASSERT_TRUE(eventually([&] { return pipe.use_count() == 1; }));
    EXPECT_EQ(pipe->reads(), 1);
}
