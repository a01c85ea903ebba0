// The thread class around an acquisition job: the end handler always runs,
// also when the job fails or is stopped.
#include "benchscope/analog/acquisition_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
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

// The end is taken as the pages take it: queued to an object of the GUI
// thread, which reads the job's results only after jobEnded().
TEST(AcquisitionThread, FailingJobEndsTheRunInsteadOfTheProgram) {
    QPointer<AcquisitionThread> thread =
        new AcquisitionThread(std::make_unique<ThrowingJob>(), false);
    QObject page;
    std::string failure;
    bool ended = false;
    QObject::connect(thread, &AcquisitionThread::jobFinished, &page, [&] {
        // Queued ahead of the thread's own deletion, so it is still there.
        ASSERT_FALSE(thread.isNull());
        ended = thread->jobEnded();
        failure = thread->failure();
    });
    bench::analog::launch(thread);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 5000));
    EXPECT_EQ(failure, "IDevice.Transfer failed");
    // It deletes itself once finished.
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 5000));
}

TEST(AcquisitionThread, StopEndsAJobThatWaitsForData) {
    QPointer<AcquisitionThread> thread =
        new AcquisitionThread(std::make_unique<WaitForStopJob>(), true);
    QObject page;
    int finished = 0;
    bool byUser = false;
    QObject::connect(thread, &AcquisitionThread::jobFinished, &page, [&] {
        ++finished;
        byUser = thread && thread->terminatedByUser();
    });
    bench::analog::launch(thread);
    thread->terminateJob();
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished == 1; }, 5000));
    EXPECT_TRUE(byUser);
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 5000));
    EXPECT_EQ(finished, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
