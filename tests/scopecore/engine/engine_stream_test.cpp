// The engine streaming on its own threads from the virtual instrument,
// through the real device link: long runs at the simulator's full speed,
// unplugging, gain changes, link faults, deletion mid-stream, and two
// engines in two processes in one synchronisation group.
//
// Stored samples are checked against the sine the instrument was given, by
// a least-squares fit per block: a lost or shifted sample breaks the phase
// of its block.
#include "tests/scopecore/engine/engine_stream_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "scopecore/engine/osc_thread.h"
#include "scopecore/engine/oscilloscope.h"
#include "scopecore/link/si_driver.h"
#include "simulator/bench.h"
#include "tests/scopecore/engine/engine_test_util.h"
#include "tests/scopecore/link/log_capture.h"

namespace {

using namespace scopecore::engine;
using scopecore::link::SiDriver;
using scopecore::test::drainLog;
using scopecore::test::logged;
using scopecore::test::loggedContaining;

constexpr double kSineHz = 50.0;
constexpr double kOutputRate = 1000.0;
constexpr double kW = 2 * M_PI * kSineHz / kOutputRate;  // radians per output sample
constexpr std::size_t kBlock = 500;

template <class Condition>
bool waitFor(Condition condition, int seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

nlohmann::json sine(double amplitude, double hz, double offset = 0.0) {
    return {{"type", "sine"}, {"amplitude", amplitude}, {"frequency", hz}, {"offset", offset}};
}

std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line,
                    std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return lines.size();
}

const std::string kRestart = "Msg: Oscilloscope::StreamingData: auto-restart";
const std::string kRestartComplete = "Msg: Oscilloscope::StreamingData: auto-restart complete";
const std::string kRecovered =
    "Msg: OscReceiveThread::InternalExecute: Data received successfully, streamDataPartLength";

class EngineStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cases run in parallel processes: each gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string dir =
            runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        drainLog();
    }
    void TearDown() override {
        if (HasFailure()) {
            // The engine's own account of what went wrong.
            gather();
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (i < 30 || i + 30 >= lines.size()) std::printf("%s\n", lines[i].c_str());
        }
        osc.reset();
        driver.Uninit();
    }

    sim::Bench& bench() { return sim::Bench::instance(); }

    void open(const std::string& serial, const nlohmann::json& signals) {
        id = serial;
        bench().configure(nlohmann::json{
            {"speed", "max"}, {"devices", {{{"serial", serial}, {"signals", signals}}}}});
        const std::string family = serial.substr(0, serial.find('_'));
        ASSERT_TRUE(driver.Init(family.c_str(), nullptr, scopecore::link::DeviceOpenModeOpen,
                                scopecore::link::DisableAutoUpdate));
        osc = std::make_unique<Oscilloscope>(enginetest::smallFiles());
        osc->SetDriver(&driver);
        osc->SetSamplingFrequency(kOutputRate);
        osc->SetPipeMode(true);
        osc->SetDependedTriggerMode();
    }

    std::vector<double> samples(int channel, int64_t from, int64_t to) {
        std::vector<double> v(static_cast<std::size_t>(std::max<int64_t>(0, to - from)));
        if (!v.empty()) {
            EXPECT_EQ(osc->ReadSamples(channel, from, to - from, v.data()), to - from);
        }
        return v;
    }

    // Waits until `more` samples beyond the current count are stored.
    bool streamMore(int64_t more, int seconds = 120) {
        const int64_t until = osc->GetSampleCount() + more;
        return waitFor([&] { return osc->GetSampleCount() >= until; }, seconds);
    }

    void gather() {
        for (auto& l : drainLog()) lines.push_back(l);
    }

    std::string id;
    SiDriver driver;
    std::unique_ptr<Oscilloscope> osc;
    std::vector<std::string> lines;
};

// Five simulated minutes of both channels at 1 kS/s each (a 50 kHz device
// rate): every sample stored, in place, and true to the signals.
TEST_F(EngineStreamTest, StreamsMinutesAtFullSpeedAndStoresTheSignals) {
    open("orvx2_000061", {{"A", sine(2.0, kSineHz, 0.5)}, {"B", sine(1.0, 20.0)}});
    osc->SetChannelOnOff(1, true);
    osc->SetChannelMaxGain(0, 5.0);
    osc->SetChannelMaxGain(1, 2.0);
    osc->StartStreamingData();
    EXPECT_TRUE(osc->IsStreamingStarted());
    constexpr int64_t kFiveMinutes = 300000;
    ASSERT_TRUE(waitFor([&] { return osc->GetSampleCount() >= kFiveMinutes; }, 280));
    osc->StopStreaming();
    EXPECT_FALSE(osc->IsStreamingStarted());
    EXPECT_TRUE(osc->GetWorkerThread()->IsPaused());
    EXPECT_TRUE(osc->GetReceiveThread()->IsPaused());
    EXPECT_FALSE(bench().status(id).acquiring) << "the device was not stopped";
    EXPECT_GE(bench().now(), 300.0);

    const int64_t n = osc->GetSampleCount();
    EXPECT_EQ(osc->GetFirstSampleIndex(), 0);
    EXPECT_EQ(osc->GetChannelFile(0)->GetLength(), n) << "A and B were stored unevenly";
    // A restart (the worker fell behind the simulator and the ring ran
    // over, as under a sanitizer or on a loaded machine) may break the block
    // it falls in, and the next one when the part lost with it straddles the
    // boundary; nothing more. How fast the engine goes is the stream benchmark's
    // business.
    const int restarts = static_cast<int>(osc->GetAutoRestartCount());
    std::string why;
    // Averaged over 1 ms (25 samples of each channel).
    EXPECT_LE(enginetest::badSineBlocks(samples(0, 0, n), kBlock, kW,
                                        enginetest::averagedAmplitude(2.0, kSineHz, 0.001), 0.5,
                                        0.02, 0.06, &why),
              2 * restarts)
        << why;
    EXPECT_LE(enginetest::badSineBlocks(samples(1, 0, n), kBlock, 2 * M_PI * 20.0 / kOutputRate,
                                        enginetest::averagedAmplitude(1.0, 20.0, 0.001), 0.0, 0.02,
                                        0.03, &why),
              2 * restarts)
        << why;
    std::printf("five simulated minutes: %d auto-restarts, %llu bytes dropped\n", restarts,
                static_cast<unsigned long long>(osc->GetDroppedBytes()));
}

// Unplugged mid-stream and plugged in again: the stream is lost, the
// worker restarts it once the device is back, the first part after the
// recovery is dropped, and what was stored before stays as it was.
TEST_F(EngineStreamTest, UnplugAndReplugRestartsAndKeepsWhatWasStored) {
    open("orvx2_000062", {{"A", sine(2.0, kSineHz)}});
    osc->SetChannelMaxGain(0, 5.0);
    osc->StartStreamingData();
    ASSERT_TRUE(streamMore(5000));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        bench().unplug(id);
        ASSERT_TRUE(waitFor([&] { return !driver.IsDeviceConnected(); }));
        ASSERT_TRUE(waitFor([&] { return osc->GetReceiveThread()->IsLost(); }));
        // Long enough for many failed reads and worker steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * round));
        const int64_t before = osc->GetSampleCount();
        const std::vector<double> kept = samples(0, 0, before);
        gather();
        const std::size_t mark = lines.size();

        bench().replug(id);
        ASSERT_TRUE(waitFor([&] { return driver.IsDeviceConnected(); }));
        ASSERT_TRUE(streamMore(3 * kBlock));
        gather();
        const std::size_t restart = indexOf(lines, kRestart, mark);
        ASSERT_LT(restart, lines.size()) << "no auto-restart after the replug";
        EXPECT_LT(indexOf(lines, kRestartComplete, restart), lines.size());
        EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                                [](const std::string& l) { return l.rfind(kRecovered, 0) == 0; }))
            << "the first part after the recovery was not dropped";
        // The outage is not reported sample by sample.
        EXPECT_LE(std::count(lines.begin(), lines.end(),
                             "Err: OscReceiveThread::InternalExecute: An error in ReadPipe()"),
                  round + 1);

        EXPECT_EQ(samples(0, 0, before), kept) << "stored samples changed";
        // After the recovery the signal is whole again.
        const int64_t now = osc->GetSampleCount();
        const int64_t from = now - 2 * static_cast<int64_t>(kBlock);
        std::string why;
        EXPECT_EQ(enginetest::badSineBlocks(samples(0, from, now), kBlock, kW,
                                            enginetest::averagedAmplitude(2.0, kSineHz, 0.001), 0.0,
                                            0.02, 0.06, &why),
                  0)
            << why;
    }
    osc->StopStreaming();
}

// A gain change that changes the board's gain code restarts the stream with
// the new code (byte 8 of the configuration, A in the low nibble).
TEST_F(EngineStreamTest, GainChangeWhileStreamingRestartsWithTheNewCode) {
    open("orvx2_000063", {{"A", sine(1.0, kSineHz)}});
    osc->SetChannelMaxGain(0, 5.0);  // range 0.5 V/div: code 10
    osc->StartStreamingData();
    ASSERT_TRUE(streamMore(3000));
    const int64_t restarts = osc->GetAutoRestartCount();
    gather();
    const std::size_t mark = lines.size();
    osc->SetChannelMaxGain(0, 2.0);  // range 0.2 V/div: code 11
    ASSERT_TRUE(waitFor([&] { return osc->GetAutoRestartCount() > restarts; }));
    ASSERT_TRUE(streamMore(3 * kBlock));
    osc->StopStreaming();
    gather();
    const std::size_t restart = indexOf(lines, kRestart, mark);
    ASSERT_LT(restart, lines.size());
    EXPECT_LT(indexOf(lines, kRestartComplete, restart), lines.size());

    std::vector<uint8_t> gains;
    for (const auto& r : bench().requests(id))
        if (r.code == 5 && r.payload.size() == 12) gains.push_back(r.payload[8] & 0x0F);
    ASSERT_GE(gains.size(), 2u);
    EXPECT_EQ(gains.front(), 10);
    EXPECT_EQ(gains.back(), 11);
    // Measured on the new range.
    const int64_t now = osc->GetSampleCount();
    std::string why;
    EXPECT_EQ(enginetest::badSineBlocks(samples(0, now - 2 * kBlock, now), kBlock, kW,
                                        enginetest::averagedAmplitude(1.0, kSineHz, 0.001), 0.0,
                                        0.02, 0.03, &why),
              0)
        << why;
}

// Faults of the link and a corrupted stream: the engine neither crashes nor
// hangs, keeps every value within what a code can mean, and streams on.
TEST_F(EngineStreamTest, LinkFaultsAndACorruptStreamNeitherCrashNorHang) {
    struct Case {
        const char* name;
        std::function<void(sim::Bench&, const std::string&)> inject;
        bool recovers;  // the signal is whole again afterwards
    };
    const Case cases[] = {
        {"read time-outs",
         [](sim::Bench& b, const std::string& d) {
             b.addLinkFault(d, {sim::LinkFaultKind::ReadTimeout, 0, 5});
         },
         true},
        {"short reads",
         [](sim::Bench& b, const std::string& d) {
             b.addLinkFault(d, {sim::LinkFaultKind::ShortRead, 333, 400});
         },
         true},
        {"time-out then short reads",
         [](sim::Bench& b, const std::string& d) {
             b.addLinkFault(d, {sim::LinkFaultKind::ReadTimeout, 0, 1});
             b.addLinkFault(d, {sim::LinkFaultKind::ShortRead, 13, 50});
         },
         true},
        {"time-out, then the restart's command fails",
         [](sim::Bench& b, const std::string& d) {
             b.addLinkFault(d, {sim::LinkFaultKind::WriteError, 0, 2});
             b.addLinkFault(d, {sim::LinkFaultKind::ReadTimeout, 0, 2});
         },
         true},
        // Filler bytes in the stream: nothing marks them, so the values
        // after them are wrong until the next restart, but only wrong.
        {"filler in the stream",
         [](sim::Bench& b, const std::string& d) { b.floodRxQueue(d, 1001); }, false},
        {"receive queue overrun",
         [](sim::Bench& b, const std::string& d) { b.floodRxQueue(d, 70001); }, false},
    };
    open("orvx2_000064", {{"A", sine(2.0, kSineHz)}});
    osc->SetChannelMaxGain(0, 5.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        osc->StartStreamingData();
        ASSERT_TRUE(streamMore(2000));
        c.inject(bench(), id);
        // At full speed the faults outlast many parts: stream until a whole
        // stretch passes without a restart.
        for (int stretch = 0;; ++stretch) {
            ASSERT_LT(stretch, 50) << "the stream kept restarting";
            const int64_t restarts = osc->GetAutoRestartCount();
            ASSERT_TRUE(streamMore(4 * kBlock)) << "the stream did not go on";
            if (osc->GetAutoRestartCount() == restarts) break;
        }
        osc->StopStreaming();
        bench().clearFaults(id);
        const int64_t n = osc->GetSampleCount();
        const std::vector<double> v = samples(0, 0, n);
        // Any 8-bit sample of the 5 V range lies within about +-6.1 V.
        EXPECT_TRUE(std::all_of(v.begin(), v.end(),
                                [](double x) { return std::isfinite(x) && std::fabs(x) < 6.2; }));
        if (c.recovers) {
            std::string why;
            EXPECT_EQ(enginetest::badSineBlocks(samples(0, n - 2 * kBlock, n), kBlock, kW,
                                                enginetest::averagedAmplitude(2.0, kSineHz, 0.001),
                                                0.0, 0.02, 0.06, &why),
                      0)
                << why;
        }
    }
}

// Deleting the engine while it streams, restarts or waits for an unplugged
// device ends both threads within their grace periods.
TEST_F(EngineStreamTest, DeletedMidStreamEndsCleanly) {
    open("orvx2_000065", {{"A", sine(2.0, kSineHz)}});
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        auto engine = std::make_unique<Oscilloscope>(enginetest::smallFiles());
        engine->SetDriver(&driver);
        engine->SetSamplingFrequency(round % 2 ? 20000.0 : kOutputRate);
        engine->SetPipeMode(true);
        engine->StartStreamingData();
        const int64_t until = 200 * (round % 4);
        ASSERT_TRUE(waitFor([&] { return engine->GetSampleCount() >= until; }));
        if (round % 4 == 3) {
            bench().unplug(id);
            ASSERT_TRUE(waitFor([&] { return engine->GetReceiveThread()->IsLost(); }));
        } else if (round % 4 == 2) {
            engine->SetChannelMaxGain(0, round % 8 == 2 ? 1.0 : 10.0);  // a restart under way
        }
        const auto t0 = std::chrono::steady_clock::now();
        engine.reset();
        // Each thread has one grace period; a step in the device link ends
        // within its own time-outs.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_EQ(CAAsyncObject::ThreadsLeftBehind(), 0);
        if (round % 4 == 3) {
            bench().replug(id);
            ASSERT_TRUE(waitFor([&] { return driver.IsDeviceConnected(); }));
        }
        driver.ResetDevice();
    }
}

// Threads that outlive a grace period cut to nothing are left behind; they
// end on their own and never touch the engine that went (ASan and TSan
// would see it).
TEST_F(EngineStreamTest, ThreadsLeftBehindNeverTouchTheDeletedEngine) {
    open("orvx2_000066", {{"A", sine(2.0, kSineHz)}});
    for (int round = 0; round < 4; ++round) {
        osc = std::make_unique<Oscilloscope>(enginetest::smallFiles());
        osc->SetDriver(&driver);
        osc->SetPipeMode(true);
        osc->StartStreamingData();
        ASSERT_TRUE(streamMore(500 * round));
        if (round % 2) bench().addLinkFault(id, {sim::LinkFaultKind::ReadTimeout, 0, 3});
        osc->GetWorkerThread()->SetGracePeriod(0);
        osc->GetReceiveThread()->SetGracePeriod(0);
        osc.reset();
        EXPECT_TRUE(waitFor([] { return CAAsyncObject::ThreadsLeftBehind() == 0; }, 30));
        bench().clearFaults(id);
        driver.ResetDevice();
    }
}

// Two engines in two processes, on two instruments, in one group: each
// reports its first rise to the group, and both read the same synchro.
TEST_F(EngineStreamTest, TwoProcessesInOneGroupAgreeOnTheSynchro) {
    open("orvx2_000067", {{"A", sine(2.0, kSineHz)}});
    osc->SetChannelMaxGain(0, 5.0);
    osc->SetTrigger(0, OscTriggerType::AbsoluteRisingEdge, 0.5);
    const std::string group = "engine-stream-test-" + std::to_string(::getpid());
    ASSERT_TRUE(osc->SetSynchroGUID(group));

    int toPeer[2], fromPeer[2];
    ASSERT_EQ(::pipe2(toPeer, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromPeer, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(toPeer[0], 0);
        ::dup2(fromPeer[1], 1);
        ::execl(SCOPE_SYNC_PEER, SCOPE_SYNC_PEER, "orvx2_000068", group.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toPeer[0]);
    ::close(fromPeer[1]);
    FILE* in = ::fdopen(fromPeer[0], "r");
    ASSERT_NE(in, nullptr);
    auto finish = [&] {
        if (toPeer[1] >= 0) ::close(toPeer[1]);
        toPeer[1] = -1;
        int status = 0;
        for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the peer did not end";
        }
        std::fclose(in);
        return status;
    };
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr) << finish();
    ASSERT_STREQ(line, "joined\n");
    // Both members are in the group before either streams.
    ASSERT_EQ(::write(toPeer[1], "go\n", 3), 3);
    osc->StartStreamingData();
    long peerStart = -2, peerSynchro = -2;
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr) << finish();
    ASSERT_EQ(std::sscanf(line, "synchro %ld %ld", &peerStart, &peerSynchro), 2) << line;
    SynchroIndexes own;
    ASSERT_TRUE(waitFor([&] { return (own = osc->GetSynchroIndexes()).ready; }, 60));
    const int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    osc->StopStreaming();

    EXPECT_GE(own.synchro, 0);
    EXPECT_EQ(own.synchro, peerSynchro);
    // Without a pre-buffer the data start at the synchro.
    EXPECT_EQ(own.preBufferStart, own.synchro);
    EXPECT_EQ(peerStart, peerSynchro);
    // The group's point is the earlier of the two first rises (a device
    // whose first rise comes after the group's point takes it as a mark),
    // so this device either rose there or rose later.
    const std::vector<double> v = samples(0, 0, own.synchro + 1);
    ASSERT_GE(v.size(), 2u);
    int64_t firstRise = -1;
    for (std::size_t i = 1; i < v.size() && firstRise < 0; ++i)
        if (v[i - 1] <= 0.5 && v[i] > 0.5) firstRise = static_cast<int64_t>(i);
    EXPECT_TRUE(firstRise < 0 || firstRise >= own.synchro) << firstRise;
}

}  // namespace
