// The thread class around an acquisition job: the end handler always runs,
// also when the job fails or is stopped.
#include "benchscope/analog/acquisition_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <stdexcept>

namespace {

using bench::analog::AcquisitionJob;
using bench::analog::AcquisitionThread;

class ThrowingJob final : public AcquisitionJob {
public:
    void execute(const StopCheck&) override { throw std::runtime_error("IDevice.Transfer failed"); }
};

class WaitForStopJob final : public AcquisitionJob {
public:
    void execute(const StopCheck& terminated) override {
        while (!terminated()) QThread::msleep(1);
    }
};

TEST(AcquisitionThread, FailingJobEndsTheRunInsteadOfTheProgram) {
    QPointer<AcquisitionThread> thread =
        new AcquisitionThread(std::make_unique<ThrowingJob>(), false);
    std::string failure;
    bool ended = false;
    QObject::connect(
        thread, &AcquisitionThread::jobFinished, thread,
        [&] {
            failure = thread->failure();
            ended = true;
        },
        Qt::DirectConnection);
    bench::analog::launch(thread);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 5000));
    EXPECT_EQ(failure, "IDevice.Transfer failed");
    // It deletes itself once finished.
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 5000));
}

TEST(AcquisitionThread, StopEndsAJobThatWaitsForData) {
    QPointer<AcquisitionThread> thread =
        new AcquisitionThread(std::make_unique<WaitForStopJob>(), true);
    QSignalSpy finished(thread.data(), &AcquisitionThread::jobFinished);
    bench::analog::launch(thread);
    thread->terminateJob();
    EXPECT_TRUE(finished.wait(5000) || finished.count() == 1);
    EXPECT_TRUE(thread->terminatedByUser());
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 5000));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
