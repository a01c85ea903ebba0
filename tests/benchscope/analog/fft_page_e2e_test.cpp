// The spectrum page end to end against the virtual instrument: the run
// buttons, the acquisition thread, decoding and the read-outs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "benchscope/analog/fft_page.h"
#include "benchscope/analog/measure_panel.h"
#include "benchscope/controls/osc_knob.h"
#include "benchscope/page/bench_context.h"
#include "platform/com/runtime.h"
#include "simulator/bench.h"

namespace bench::analog {
namespace {

namespace ins = bench::instrument;

// A 1 kHz sine of 1 V with its third harmonic at -20 dB.
const nlohmann::json kDistortedSine = {
    {"type", "sum"},
    {"parts",
     {{{"type", "sine"}, {"amplitude", 1}, {"frequency", 1000}},
      {{"type", "sine"}, {"amplitude", 0.1}, {"frequency", 3000}}}}};

double number(const QLabel* l) {
    return l->text().trimmed().toDouble();
}

double db(double ratio) {
    return 20 * std::log10(ratio);
}

class FftPageEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override {
        // Cases run in parallel processes on devices of the same names: each
        // gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string dir =
            runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }

    void open(const nlohmann::json& sources) {
        sim::Bench::instance().configure(nlohmann::json{
            {"speed", "max"}, {"devices", {{{"serial", "orvx2_000951"}, {"signals", sources}}}}});
        ASSERT_TRUE(context.session().device_open());
        const auto flash = context.session().calibration_flash();
        ASSERT_TRUE(flash.has_value());
        ins::load_calibration(ins::CalibrationLayout::Orvx2, *flash, false, context.calibration);
        page = std::make_unique<FftPage>(context);
        emit context.deviceChanged();
    }

    void TearDown() override {
        page.reset();
        context.session().device_close();
    }

    // Presses a run button and waits until the run has ended.
    void runOnce() {
        QSignalSpy stopped(page.get(), &page::MeasuringPage::runStopped);
        page->sbFFTRunSingle()->click();
        ASSERT_TRUE(page->isRunning());
        ASSERT_TRUE(stopped.count() > 0 || stopped.wait(20000));
        EXPECT_FALSE(page->isRunning());
        EXPECT_EQ(page->sbFFTRunSingle()->text(), "Однокр.");
        EXPECT_FALSE(page->sbFFTRunSingle()->isChecked());
    }

    page::BenchContext context;
    std::unique_ptr<FftPage> page;
};

TEST_F(FftPageEndToEnd, BufferModeFindsTheFirstHarmonicAndTheDistortion) {
    open({{"A", kDistortedSine}});
    ASSERT_FALSE(HasFatalFailure());
    // 1 kHz per division: fs = 20 kHz, 1024 samples, bins of 19.5 Hz; the
    // lines fall between bins, so a flat-topped window keeps their heights.
    page->knFFTCh1()->SetCurValueReal(0.2);
    page->cbFFTWinParam()->setCurrentIndex(FFT87B2::kWindowHarris);
    runOnce();

    ASSERT_TRUE(page->hasSpectrum());
    EXPECT_DOUBLE_EQ(page->samplingFrequency(), 20000);
    const auto& a = page->channelSpectrum(0);
    EXPECT_EQ(a.block.size(), 1024u);
    const double bin = 20000.0 / 1024;
    EXPECT_NEAR(number(page->lbFFTF1(0)), 1000, bin);
    EXPECT_NEAR(a.analysis.f1, 1000, bin);
    ASSERT_TRUE(a.analysis.kni_valid);
    EXPECT_NEAR(db(number(page->lbFFTKNI1(0))), -20, 1.0);
    EXPECT_NEAR(db(number(page->lbFFTKNI3(0))), -20, 1.0);
    // The general parameters of the block.
    const FrameParams& p = page->generalParams();
    ASSERT_TRUE(p.a.shown);
    EXPECT_NEAR(p.a.params.frequency, 1000, 20);
    EXPECT_NEAR(p.a.params.deviation, std::sqrt((1.0 + 0.01) / 2), 0.02);
    EXPECT_FALSE(p.b.shown);
}

TEST_F(FftPageEndToEnd, StreamModeWithBothChannels) {
    open(
        {{"A", kDistortedSine}, {"B", {{"type", "square"}, {"amplitude", 1}, {"frequency", 250}}}});
    ASSERT_FALSE(HasFatalFailure());
    // 1.6 kHz per division: fs = 32 kHz and 8192 samples, so every line lies on a bin.
    page->knFFTFrecDiv()->SetCurValueReal(1600);
    page->knFFTCh1()->SetCurValueReal(0.2);
    page->knFFTCh2()->SetCurValueReal(0.2);
    page->sbFFTOnCh2()->click();
    page->sbFFTBufPipe()->click();
    ASSERT_EQ(page->blockSize(), 8192);
    runOnce();

    EXPECT_DOUBLE_EQ(page->samplingFrequency(), 32000);
    EXPECT_EQ(page->channelSpectrum(0).block.size(), 8192u);
    EXPECT_EQ(page->channelSpectrum(1).block.size(), 8192u);
    EXPECT_EQ(page->lbFFTF1(0)->text(), "1000");
    EXPECT_EQ(page->lbFFTKNI1(0)->text(), "0.10 ");
    EXPECT_EQ(page->lbFFTKNI3(0)->text(), "0.10 ");
    EXPECT_EQ(page->lbFFTF1(1)->text(), "250 ");
    EXPECT_NEAR(number(page->lbFFTKNI3(1)), 1.0 / 3, 0.015);
}

TEST_F(FftPageEndToEnd, FastBandIsSampledAtTheRateTheInstrumentRuns) {
    // 20 kHz per division asks for 400 kHz; the instrument samples one
    // channel at 200 kHz at most, and the spectrum must use what it got.
    open({{"A", {{"type", "sine"}, {"amplitude", 1}, {"frequency", 20000}}}});
    ASSERT_FALSE(HasFatalFailure());
    page->knFFTFrecDiv()->SetCurValueReal(20000);
    page->knFFTCh1()->SetCurValueReal(0.2);
    runOnce();
    EXPECT_DOUBLE_EQ(page->samplingFrequency(), 200000);
    EXPECT_NEAR(page->channelSpectrum(0).analysis.f1, 20000, 200000.0 / 1024);
    EXPECT_EQ(page->lbFFTF1(0)->text(), "20  К");
    EXPECT_EQ(page->frequencyUnit(), 1000);
    const QCPRange view = page->chart()->axisRange(controls::ScopeChart::Axis::Bottom);
    EXPECT_DOUBLE_EQ(view.upper, 100);  // kHz
}

TEST_F(FftPageEndToEnd, CyclicRunDrawsUntilStopped) {
    open({{"A", kDistortedSine}});
    ASSERT_FALSE(HasFatalFailure());
    QSignalSpy started(page.get(), &page::MeasuringPage::runStarted);
    QSignalSpy stopped(page.get(), &page::MeasuringPage::runStopped);
    QSignalSpy frames(page->parameterPanel(), &MeasurementPanel::aboutToShowParams);
    page->sbFFTRun()->click();
    EXPECT_EQ(page->sbFFTRun()->text(), "Сброс");
    EXPECT_FALSE(page->sbFFTRunSingle()->isEnabled());
    EXPECT_FALSE(page->sbFFTBufPipe()->isEnabled());
    for (int i = 0; i < 200 && frames.count() < 3; ++i) QTest::qWait(50);
    EXPECT_GE(frames.count(), 3);
    EXPECT_TRUE(page->isRunning());
    EXPECT_EQ(stopped.count(), 0);

    page->stopRun();
    EXPECT_FALSE(page->isRunning());
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(page->sbFFTRun()->text(), "Цикл.");
    EXPECT_FALSE(page->sbFFTRun()->isChecked());
    EXPECT_TRUE(page->sbFFTRunSingle()->isEnabled());
    EXPECT_TRUE(page->sbFFTBufPipe()->isEnabled());
    // Nothing more arrives once stopped.
    const int drawn = static_cast<int>(frames.count());
    QTest::qWait(200);
    EXPECT_EQ(frames.count(), drawn);
}

}  // namespace
}  // namespace bench::analog
