// The main window with the program's own pages, as the program starts it.
#include <QSignalSpy>

#include "benchscope/shell/pages.h"
#include "tests/benchscope/shell/shell_fixture.h"

namespace shell_test {
namespace {

class RealPagesTest : public ShellTest {};

TEST_F(RealPagesTest, StartsAndClosesWithTheRealPages) {
    configure({{{"serial", "orvx2_000391"}}});
    auto o = options();
    o.pageFactory = bench::shell::createPages;
    auto& w = start(std::move(o));
    EXPECT_EQ(w.pages().size(), 5);
    EXPECT_TRUE(context->deviceOpen());
    EXPECT_TRUE(messages.empty());
    stop();
    EXPECT_NE(ini::IniFile(settingsFile()).ReadInteger("pos", "fmMainLeft", -9999), -9999);
}

// A stop never waits for the worker, so the spectrum may start while the
// oscilloscope's worker is still ending: the spectrum's worker waits for it
// and its run still gets its frame.
TEST_F(RealPagesTest, ASpectrumRunRightAfterAnOscilloscopeStopGetsItsFrame) {
    configure(
        {{{"serial", "orvx2_000392"},
          {"signals", {{"A", {{"type", "sine"}, {"amplitude", 1.0}, {"frequency", 1000}}}}}}});
    auto o = options();
    o.pageFactory = bench::shell::createPages;
    auto& w = start(std::move(o));
    ASSERT_TRUE(context->deviceOpen());
    bench::page::MeasuringPage* osc = w.pages()[0];
    bench::page::MeasuringPage* fft = w.pages()[1];
    QSignalSpy oscStopped(osc, &bench::page::MeasuringPage::runStopped);
    QSignalSpy fftStopped(fft, &bench::page::MeasuringPage::runStopped);

    osc->cyclicRunButton()->click();
    ASSERT_TRUE(osc->isRunning());
    QTest::qWait(100);
    osc->cyclicRunButton()->click();
    EXPECT_FALSE(osc->isRunning());
    EXPECT_EQ(oscStopped.count(), 1);

    fft->singleRunButton()->click();
    ASSERT_TRUE(fft->isRunning());
    ASSERT_TRUE(waitFor([&] { return fftStopped.count() == 1; }));
    EXPECT_FALSE(fft->isRunning());
    double mean = 0;
    EXPECT_TRUE(fft->channelMean(0, &mean));
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace shell_test
