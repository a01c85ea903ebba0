// The capture run through the shared run controller and the reading
// threads, against the virtual instrument: a run, a cancel in the middle of
// a capture, and the run lock that keeps a second worker off the instrument.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "benchscope/logic/lan_runner.h"
#include "lan_device_fixture.h"
#include "simulator/bench.h"

namespace bench::logic {
namespace {

using nlohmann::json;
// This is an upper bound for every signal wait, so a stuck worker fails the test instead of
// hanging it.
constexpr int kWaitMs = 30000;

class LanRun : public LanDeviceTest {
protected:
    LanRun() : LanDeviceTest("orvx2_0008") {}
    // If the base fixture failed to open the device, no runner is built.
    void SetUp() override {
        LanDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        runner_ = std::make_unique<LanRunner>(session_.link(), gate_);
    }
    void TearDown() override {
        // The runner was handed the session's link, so it is destroyed before the base fixture
        // tears that session down.
        runner_.reset();
        LanDeviceTest::TearDown();
    }

    // The simulator drives A.0–A.7 with a counter at rate fd, so the sample at the trigger point
    // holds the value the mask matched.
    void count_samples(double fd) {
        sim::Bench::instance().setDigital(
            serial_, {{"sources",
                       {{{"type", "counter"},
                         {"lines", {"A.0", "A.1", "A.2", "A.3", "A.4", "A.5", "A.6", "A.7"}},
                         {"rate", fd}}}}});
    }

    static LanRunInputs mask_run(int index, const char* mask, int depth_index = 4) {
        LanRunInputs in;
        // The depth is set before resolving so the reading uses it. Index 4 gives 65536 samples
        // and index 0 gives 4096.
        in.options.mem_size_index = depth_index;
        in.reading = resolve_lan_reading({index, BusBMode::Off, false, true}, in.options);
        in.mask_trigger = true;
        in.mask_text = mask;
        return in;
    }

    instrument::AcquisitionGate gate_;
    std::unique_ptr<LanRunner> runner_;
};

TEST_F(LanRun, OnePressOneCapture) {
    count_samples(1e6);
    runner_->setRun(mask_run(31, "00100101"), GeneratorTable{}, {});
    QSignalSpy ready(runner_.get(), &LanRunner::captureReady);
    QSignalSpy finished(runner_.get(), &LanRunner::runFinished);
    // Running and the gate's busy state are both set at once by the press, before any capture data
    // arrives.
    runner_->runClicked(true);
    EXPECT_TRUE(runner_->running());
    EXPECT_TRUE(gate_.busy());
    // A second press while the run is on changes nothing.
    runner_->runClicked(true);
    ASSERT_TRUE(ready.wait(kWaitMs));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(runner_->running());
    EXPECT_FALSE(gate_.busy());
    const LanCapture& c = runner_->capture();
    ASSERT_EQ(c.countA(), 1544u);
    // The mask 00100101 matches counter value 0x25, which must sit exactly at the pretrigger
    // position.
    EXPECT_EQ(c.a[static_cast<std::size_t>(c.pretrigger)], 0x25);
}

TEST_F(LanRun, CancelMidCaptureDiscardsAndNextRunWorks) {
    for (const int index : {31, 10}) {  // buffered, then streamed
        SCOPED_TRACE(index);
        // A trigger that never comes: all lines stay low.
        sim::Bench::instance().setDigital(serial_, json::object());
        runner_->setRun(mask_run(index, "11111111"), GeneratorTable{}, {});
        QSignalSpy ready(runner_.get(), &LanRunner::captureReady);
        QSignalSpy failed(runner_.get(), &LanRunner::captureFailed);
        runner_->runClicked(true);
        // The wait lets the worker reach the instrument and start waiting for the trigger before
        // the cancel.
        QTest::qWait(300);
        EXPECT_TRUE(runner_->running());
        runner_->runClicked(false);
        EXPECT_FALSE(runner_->running());
        // The gate stays shut until the worker has ended and the
        // instrument was stopped.
        QTRY_VERIFY_WITH_TIMEOUT(!gate_.busy(), kWaitMs);
        // A cancel emits neither signal, so the discarded capture never reaches listeners.
        EXPECT_EQ(ready.count(), 0);
        EXPECT_EQ(failed.count(), 0);

        count_samples(lan_rate_hz(index));
        runner_->setRun(mask_run(index, "00000111", 0), GeneratorTable{}, {});
        runner_->runClicked(true);
        ASSERT_TRUE(ready.wait(kWaitMs));
        const LanCapture& c = runner_->capture();
        EXPECT_EQ(c.a.at(static_cast<std::size_t>(c.pretrigger)), 7);
    }
}

TEST_F(LanRun, RunLockWaitsForTheOtherPagesWorker) {
    count_samples(1e6);
    int other = 0;
    // Another owner holds the gate first, standing in for a worker on a different page.
    ASSERT_TRUE(gate_.enter(&other, {}));
    runner_->setRun(mask_run(31, "00000011"), GeneratorTable{}, {});
    QSignalSpy ready(runner_.get(), &LanRunner::captureReady);
    runner_->runClicked(true);
    EXPECT_TRUE(runner_->running());
    EXPECT_FALSE(ready.wait(300));  // waits for the gate
    // The run counts as running while it waits, but the runner is not busy until it holds the
    // gate.
    EXPECT_FALSE(runner_->busy());
    gate_.leave(&other);
    ASSERT_TRUE(ready.wait(kWaitMs));
    EXPECT_EQ(runner_->capture().a.at(31), 3);
}

TEST_F(LanRun, StreamFailureIsReported) {
    count_samples(1e3);
    runner_->setRun(mask_run(0, "xxxxxxxx", 0), GeneratorTable{}, {});
    // The link is made to time out on reads, so the streamed capture fails partway.
    sim::Bench::instance().addLinkFault(serial_, {sim::LinkFaultKind::ReadTimeout, 0, 1000});
    QSignalSpy failed(runner_.get(), &LanRunner::captureFailed);
    QSignalSpy ready(runner_.get(), &LanRunner::captureReady);
    runner_->runClicked(true);
    ASSERT_TRUE(failed.wait(kWaitMs));
    EXPECT_EQ(failed.at(0).at(0).toString(), "Ошибка чтения данных из устройства");
    EXPECT_EQ(ready.count(), 0);
    // After the failure the run is no longer on.
    EXPECT_FALSE(runner_->running());
}

}  // namespace
}  // namespace bench::logic

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The core application must exist before the tests, because QSignalSpy::wait and QTest::qWait
    // run its event loop to deliver the runner's signals.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
