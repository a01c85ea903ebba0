// The oscilloscope page against the virtual instrument: runs started and
// stopped with the page's buttons, frames decoded and drawn by its end
// handler, and the traces compared with the signal the instrument sampled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "benchscope/analog/osc_page.h"
#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/instrument/calibration.h"
#include "benchscope/page/bench_context.h"
#include "simulator/bench.h"

namespace bench::analog {
namespace {

constexpr double kAmplitude = 2.0;
constexpr double kFrequency = 1000.0;
constexpr int kWaitMs = 30000;
// Sample periods of the two time bases the cases use.
constexpr double kBufferTd = 120 / 24e6;
constexpr double kStreamTd = 146 / 24e6;

// The sine the instrument sampled, A sin(wx + phi): amplitude and frequency
// are known, the phase against the trigger point is not.
struct SineFit {
    double amplitude = 0;  // of a free least-squares fit, for reference
    double offset = 0;
    double phase = 0;
    double ls_phase = 0;     // of the least-squares fit: the mean over every sample
    double rising_zero = 0;  // x of the rising zero crossing nearest x = 0
    std::vector<double> residual;
};

// `trusted_from`: the first sample whose low bits the format keeps (the
// phase is fitted on those).
SineFit fit_sine(std::span<const double> y, double x0, double dx, double omega,
                 size_t trusted_from) {
    // First a least-squares fit of a sin + b cos + c.
    double m[3][3] = {};
    double r[3] = {};
    for (size_t i = 0; i < y.size(); ++i) {
        const double x = x0 + static_cast<double>(i) * dx;
        const double f[3] = {std::sin(omega * x), std::cos(omega * x), 1.0};
        for (int j = 0; j < 3; ++j) {
            r[j] += f[j] * y[i];
            for (int k = 0; k < 3; ++k) m[j][k] += f[j] * f[k];
        }
    }
    for (int p = 0; p < 3; ++p) {
        for (int row = p + 1; row < 3; ++row) {
            const double g = m[row][p] / m[p][p];
            for (int k = p; k < 3; ++k) m[row][k] -= g * m[p][k];
            r[row] -= g * r[p];
        }
    }
    double s[3];
    for (int p = 2; p >= 0; --p) {
        double v = r[p];
        for (int k = p + 1; k < 3; ++k) v -= m[p][k] * s[k];
        s[p] = v / m[p][p];
    }
    SineFit fit;
    fit.amplitude = std::hypot(s[0], s[1]);
    fit.offset = s[2];
    fit.ls_phase = std::atan2(s[1], s[0]);
    // Then the phase that brings the known sine closest to every sample (the
    // rounding errors repeat every period here, so least squares is a little
    // off): a ternary search of the largest deviation about the first guess.
    auto worst = [&](double phi) {
        double w = 0;
        for (size_t i = trusted_from; i < y.size(); ++i) {
            const double x = x0 + static_cast<double>(i) * dx;
            w = std::max(w, std::fabs(y[i] - kAmplitude * std::sin(omega * x + phi)));
        }
        return w;
    };
    double lo = std::atan2(s[1], s[0]) - 0.01;
    double hi = lo + 0.02;
    for (int k = 0; k < 100; ++k) {
        const double a = lo + (hi - lo) / 3;
        const double b = hi - (hi - lo) / 3;
        if (worst(a) < worst(b))
            hi = b;
        else
            lo = a;
    }
    fit.phase = (lo + hi) / 2;
    // Rising zero where wx + phi = 2 pi k.
    fit.rising_zero = std::remainder(-fit.phase, 2 * std::numbers::pi) / omega;
    for (size_t i = 0; i < y.size(); ++i) {
        const double x = x0 + static_cast<double>(i) * dx;
        fit.residual.push_back(std::fabs(y[i] - kAmplitude * std::sin(omega * x + fit.phase)));
    }
    return fit;
}

// What one drawn frame showed.
struct FrameCheck {
    int count = 0;
    int trigger = 0;
    double td = 0;
    double quantum = 0;  // volts of one converter step
    int ring = 0;        // samples of the instrument's pre-trigger area (buffer mode)
    SineFit fit;
    bool series_match = true;
};

class OscEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Cases run in parallel processes: each gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');  // parameterised cases
        const std::string dir = runtime + "/" + name;
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

        serial_ = "orvx2_0007" + std::to_string(std::hash<std::string>{}(name) % 90 + 10);
        nlohmann::json device = {{"serial", serial_}, {"signals", signal_config()}};
        sim::Bench::instance().configure(nlohmann::json{{"speed", "max"}, {"devices", {device}}});

        ASSERT_TRUE(context_.session().device_open());
        const auto flash = context_.session().calibration_flash();
        ASSERT_TRUE(flash.has_value());
        instrument::load_calibration(instrument::CalibrationLayout::Orvx2, *flash, false,
                                     context_.calibration);
        page_ = std::make_unique<OscPage>(context_);
        emit context_.deviceChanged();
        page_->resize(1000, 640);
        page_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));

        connect_checks();
    }

    // What the instrument's inputs see: the sine on A.
    virtual nlohmann::json signal_config() const {
        return {{"A", {{"type", "sine"}, {"amplitude", kAmplitude}, {"frequency", kFrequency}}}};
    }

    void TearDown() override {
        if (page_) page_->stopRun();
        page_.reset();
        context_.session().device_close();
    }

    const OscPage::Controls& ui() const { return page_->controls(); }

    // 0.5 V per division on A, trigger on A's rising edge at 0 V. Buffer
    // mode at 1 ms per division (200 kHz, 200 samples per period). Streams
    // at 5 ms per division (24 MHz / 146, 164.4 samples per period): the
    // stream trigger's counters fire only when the "before" counter stands
    // at 3 or 4 at the crossing, which for a clean sine depends on how many
    // samples its negative half holds; at a whole number of samples per
    // period every crossing looks the same, and for some phases of the
    // sampling none fires.
    void set_up_trigger_at_zero(bool stream) {
        ui().knOscCh[0]->SetCurValueReal(0.5);
        ui().knOscTimeDiv->SetIndexSelectData(stream ? 7 : 9);
        page_->knOscTimeDivChange();
        ui().sbOscTriggerSourceCh1->click();
        ASSERT_TRUE(ui().sbOscTriggerOn->isChecked());
        ASSERT_TRUE(ui().sbOscTriggerEdgeRising->isChecked());
        ASSERT_TRUE(ui().sbOscTriggerLevel->isChecked());
        page_->setTriggerLevel(OscPage::kChannelA, 0.0);
        if (stream != ui().sbOscBufPipe->isChecked()) ui().sbOscBufPipe->click();
    }

    void connect_checks() {
        QObject::connect(page_.get(), &OscPage::frameDrawn, [this] {
            FrameCheck c;
            c.count = page_->countA();
            c.trigger = page_->triggerA();
            c.td = page_->samplePeriod();
            const instrument::AcquisitionCommand& cmd = page_->acquisitionState().command;
            c.quantum = std::fabs(cmd.scale_a) * 64;
            c.ring = cmd.stream ? 0 : cmd.payload[2];
            const double omega = 2 * std::numbers::pi * kFrequency;
            c.fit = fit_sine(page_->traceA(), -c.trigger * c.td, c.td, omega,
                             static_cast<size_t>(c.ring));
            // The chart holds the same trace, placed on the time axis.
            const controls::ScopeChart* chart = ui().chOsc;
            const int sr = page_->chartItems().srA;
            const double unit = page_->timeUnit().multiplier;
            const auto& y = chart->seriesY(sr);
            c.series_match = y.size() == static_cast<size_t>(c.count);
            for (int i = 0; c.series_match && i < c.count; i += 97) {
                c.series_match =
                    y[static_cast<size_t>(i)] == page_->traceA()[static_cast<size_t>(i)] &&
                    std::fabs(chart->seriesX(sr, static_cast<size_t>(i)) -
                              (i - c.trigger) * c.td * unit) < 1e-9 * unit;
            }
            checks_.push_back(c);
        });
    }

    bool wait_frames(size_t n) {
        return QTest::qWaitFor([&] { return checks_.size() >= n; }, kWaitMs);
    }

    // Every frame: full, trigger at the pre-trigger position, the sine as
    // sampled within the converter's rounding, rising through 0 V within
    // [first, last] sample periods of the trigger point.
    void expect_stable_sine(int capacity, double td, double first, double last) {
        ASSERT_FALSE(checks_.empty());
        double lo = INFINITY;
        double hi = -INFINITY;
        for (size_t k = 0; k < checks_.size(); ++k) {
            const FrameCheck& c = checks_[k];
            SCOPED_TRACE(testing::Message() << "frame " << k);
            EXPECT_EQ(c.count, capacity);
            EXPECT_EQ(c.trigger, 99);  // 100 samples before the trigger point
            EXPECT_DOUBLE_EQ(c.td, td);
            EXPECT_TRUE(c.series_match);
            ASSERT_GT(c.quantum, 0);
            // Within half a converter step of the signal, except where the
            // buffer format itself drops low bits: the instrument overwrites
            // the low-bit byte of the oldest group of its pre-trigger ring
            // (and parks no bits for a fourth torn sample), so at most five
            // samples there may be off by up to three steps and a half.
            int coarse = 0;
            for (size_t i = 0; i < c.fit.residual.size(); ++i) {
                const double r = c.fit.residual[i];
                if (r <= 0.51 * c.quantum) continue;
                ++coarse;
                EXPECT_LT(static_cast<int>(i), c.ring)
                    << "sample " << i << " off by " << r / c.quantum;
                EXPECT_LE(r, 3.51 * c.quantum) << "sample " << i;
            }
            EXPECT_LE(coarse, 5);
            EXPECT_NEAR(c.fit.amplitude, kAmplitude, 0.1 * c.quantum);
            EXPECT_NEAR(c.fit.offset, 0.0, 0.1 * c.quantum);
            const double at = c.fit.rising_zero / c.td;
            EXPECT_GE(at, first);
            EXPECT_LE(at, last);
            lo = std::min(lo, at);
            hi = std::max(hi, at);
        }
        // Frame after frame the crossing stays within one sample.
        EXPECT_LE(hi - lo, 1.0 + 0.1);
    }

    page::BenchContext context_;
    std::unique_ptr<OscPage> page_;
    std::string serial_;
    std::vector<FrameCheck> checks_;
};

TEST_F(OscEndToEnd, BufferModeCyclicRunGivesAStableTriggeredSine) {
    set_up_trigger_at_zero(false);
    QSignalSpy started(page_.get(), &OscPage::runStarted);
    QSignalSpy stopped(page_.get(), &OscPage::runStopped);
    ui().sbOscRun->click();
    ASSERT_TRUE(page_->isRunning());
    EXPECT_EQ(ui().sbOscRun->text(), QStringLiteral("Сброс"));
    EXPECT_FALSE(ui().sbOscRunSingle->isEnabled());
    EXPECT_FALSE(ui().sbOscBufPipe->isEnabled());
    ASSERT_TRUE(wait_frames(4));
    ui().sbOscRun->click();
    EXPECT_FALSE(page_->isRunning());
    EXPECT_EQ(ui().sbOscRun->text(), QStringLiteral("Цикл."));
    EXPECT_TRUE(ui().sbOscRunSingle->isEnabled());
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(stopped.count(), 1);

    // The request went out as the settings asked: buffer read with the
    // trigger on, 200 kHz.
    const auto requests = sim::Bench::instance().requests(serial_);
    const auto start =
        std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.code == 5; });
    ASSERT_NE(start, requests.end());
    EXPECT_EQ(start->payload[0] & 0xC0, 0x40);
    EXPECT_EQ(start->value, 20000);

    // The virtual instrument confirms the crossing over the four extra
    // pre-trigger samples a level trigger asks for per channel, so the
    // crossing lands within the sample before the trigger point (give or
    // take the tenth of a sample half a converter step is on this slope).
    expect_stable_sine(2764, kBufferTd, -1.15, 0.15);

    // The parameter panel shows the measurements of the last frame: the
    // 1 kHz, 2 V sine reads 1 kHz and 1.414 V RMS.
    const auto label = [&](const char* name) {
        const QLabel* l = page_->findChild<QLabel*>(QString::fromLatin1(name));
        return l ? l->text() : QString();
    };
    const QStringList f = label("lbOscFCh1").trimmed().split(QLatin1Char(' '));
    ASSERT_EQ(f.size(), 2);
    const double hz = f[0].toDouble() * (f[1] == QStringLiteral("кГц") ? 1000 : 1);
    EXPECT_NEAR(hz, 1000, 1.0);
    const QString rms = label("lbOscUrmsCh1");
    EXPECT_TRUE(rms.contains(QStringLiteral("1.4"))) << rms.toStdString();
}

TEST_F(OscEndToEnd, StreamModeCyclicRunGivesAStableTriggeredSine) {
    set_up_trigger_at_zero(true);
    ui().sbOscRun->click();
    ASSERT_TRUE(page_->isRunning());
    ASSERT_TRUE(wait_frames(3));
    ui().sbOscRun->click();
    EXPECT_FALSE(page_->isRunning());
    // The software trigger confirms the crossing and keeps the last sample
    // before it as the trigger point: the crossing follows within a sample.
    expect_stable_sine(8192, kStreamTd, -0.5, 1.5);
}

TEST_F(OscEndToEnd, SingleRunDrawsOneFrameAndEnds) {
    set_up_trigger_at_zero(false);
    QSignalSpy stopped(page_.get(), &OscPage::runStopped);
    ui().sbOscRunSingle->click();
    EXPECT_EQ(ui().sbOscRunSingle->text(), QStringLiteral("Сброс"));
    EXPECT_FALSE(ui().sbOscRun->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, kWaitMs));
    EXPECT_EQ(checks_.size(), 1u);
    EXPECT_FALSE(page_->isRunning());
    EXPECT_FALSE(ui().sbOscRunSingle->isChecked());
    EXPECT_EQ(ui().sbOscRunSingle->text(), QStringLiteral("Однокр."));
    EXPECT_TRUE(ui().sbOscRun->isEnabled());
    expect_stable_sine(2764, kBufferTd, -1.15, 0.15);
}

TEST_F(OscEndToEnd, TriggerAtAPositiveLevel) {
    set_up_trigger_at_zero(false);
    page_->setTriggerLevel(OscPage::kChannelA, 1.0);
    ui().sbOscRunSingle->click();
    ASSERT_TRUE(wait_frames(1));
    const FrameCheck& c = checks_.front();
    // The crossing of +1 V lands on the trigger point: below it one sample
    // earlier, above at it.
    const auto y = page_->traceA();
    const int at = c.trigger;
    const double step = 2 * std::numbers::pi * kFrequency * kAmplitude * c.td;  // most per sample
    EXPECT_LT(y[static_cast<size_t>(at - 1)], 1.0 + c.quantum);
    EXPECT_GE(y[static_cast<size_t>(at)], 1.0 - c.quantum);
    EXPECT_LE(y[static_cast<size_t>(at)], 1.0 + step + c.quantum);
}

TEST_F(OscEndToEnd, MovingTheTriggerLevelRestartsAWaitingBufferRun) {
    set_up_trigger_at_zero(false);
    // Above the signal: the instrument waits for a trigger that never comes.
    page_->setTriggerLevel(OscPage::kChannelA, 3.0);
    ui().sbOscRun->click();
    QTest::qWait(400);
    EXPECT_TRUE(checks_.empty());
    EXPECT_TRUE(page_->acquiring());
    // The level moves into the signal: the waiting frame is given up and the
    // run goes on with the new level.
    page_->setTriggerLevel(OscPage::kChannelA, 0.0);
    ASSERT_TRUE(wait_frames(2));
    EXPECT_TRUE(page_->isRunning());
    ui().sbOscRun->click();
    expect_stable_sine(2764, kBufferTd, -1.15, 0.15);
}

TEST_F(OscEndToEnd, ClosingTheInstrumentEndsARun) {
    set_up_trigger_at_zero(false);
    page_->setTriggerLevel(OscPage::kChannelA, 3.0);  // never fires
    QSignalSpy stopped(page_.get(), &OscPage::runStopped);
    ui().sbOscRun->click();
    ASSERT_TRUE(page_->acquiring());
    context_.session().device_close();
    emit context_.deviceChanged();
    EXPECT_FALSE(page_->isRunning());
    EXPECT_FALSE(page_->acquiring());
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_FALSE(ui().sbOscRun->isChecked());
    // And a new run does nothing without it.
    ui().sbOscRunSingle->click();
    EXPECT_FALSE(page_->isRunning());
}

TEST_F(OscEndToEnd, ARunStartedRightAfterAStopWaitsForTheStoppedWorker) {
    set_up_trigger_at_zero(false);
    page_->setTriggerLevel(OscPage::kChannelA, 3.0);  // never fires: the worker waits
    QSignalSpy stopped(page_.get(), &OscPage::runStopped);
    ui().sbOscRun->click();
    ASSERT_TRUE(page_->acquiring());
    // The stop returns at once; the worker ends by itself a little later.
    ui().sbOscRun->click();
    EXPECT_FALSE(page_->isRunning());
    EXPECT_EQ(stopped.count(), 1);
    // A single run pressed at once starts its worker after the old one has
    // ended and the instrument has been stopped, and gets its frame.
    page_->setTriggerLevel(OscPage::kChannelA, 0.0);
    ui().sbOscRunSingle->click();
    EXPECT_TRUE(page_->isRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 2; }, kWaitMs));
    EXPECT_EQ(checks_.size(), 1u);
    expect_stable_sine(2764, kBufferTd, -1.15, 0.15);
}

TEST_F(OscEndToEnd, ChangingTheGainRestartsAStream) {
    set_up_trigger_at_zero(true);
    ui().sbOscRun->click();
    ASSERT_TRUE(wait_frames(1));
    // Restarts come after a wait of at least "wait_reset_trigger"; the frames
    // after it are drawn with the new gain.
    ui().knOscCh[0]->SetCurValueReal(1.0);
    const size_t before = checks_.size();
    ASSERT_TRUE(wait_frames(before + 2));
    ui().sbOscRun->click();
    EXPECT_FALSE(page_->isRunning());
    const FrameCheck& last = checks_.back();
    // 1 V per division picks the 1 V range: twice the step of 0.5 V.
    EXPECT_NEAR(last.quantum, 2 * checks_.front().quantum, 0.05 * last.quantum);
}

TEST_F(OscEndToEnd, AStreamReadFailureEndsTheRunAndKeepsTheFrame) {
    set_up_trigger_at_zero(true);
    QSignalSpy stopped(page_.get(), &OscPage::runStopped);
    bool faulted = false;
    QObject::connect(page_.get(), &OscPage::frameDrawn, [&] {
        if (faulted) return;
        faulted = true;
        // Every read of the next stream times out.
        sim::Bench::instance().addLinkFault(serial_, {sim::LinkFaultKind::ReadTimeout, 0, 1000});
    });
    ui().sbOscRun->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, kWaitMs));
    sim::Bench::instance().clearFaults(serial_);
    EXPECT_EQ(checks_.size(), 1u);
    EXPECT_FALSE(page_->isRunning());
    EXPECT_FALSE(ui().sbOscRun->isChecked());
    EXPECT_EQ(ui().chOsc->seriesPointCount(page_->chartItems().srA), 8192u);
}

// ---- the trigger point against the crossing ----

enum class Source { A, B, External };

struct MarkCase {
    const char* name;
    bool both;
    Source source;
    bool rising;
    int pretrigger;  // the buffer-mode pre-trigger option
};

void PrintTo(const MarkCase& c, std::ostream* os) {
    *os << c.name;
}

// What a frame showed of both channels, as drawn.
struct DrawnFrame {
    std::vector<double> a, b;
    int trigger_a = 0, trigger_b = 0;
    double td = 0;
    double x0_a = 0, x0_b = 0;  // first sample's time (s) on the chart
    double shift_b = 0;
    int ring = 0;
};

class OscTriggerPoint : public OscEndToEnd, public ::testing::WithParamInterface<MarkCase> {
protected:
    // Both channels see the same sine, 0.5 V per division each.
    void set_up(bool both, Source source, bool rising, int pretrigger) {
        sim::Bench::instance().setSignal(
            serial_, 1,
            nlohmann::json{{"type", "sine"}, {"amplitude", kAmplitude}, {"frequency", kFrequency}});
        context_.options.count_osc_pass_sample_buf = pretrigger;
        emit context_.optionsChanged();
        set_up_trigger_at_zero(false);
        ASSERT_EQ(page_->frameTriggerPosition(), pretrigger);
        ui().knOscCh[1]->SetCurValueReal(0.5);
        if (both != ui().sbOscOnCh[1]->isChecked()) ui().sbOscOnCh[1]->click();
        ASSERT_EQ(ui().sbOscOnCh[1]->isChecked(), both);
        if (source == Source::B) ui().sbOscTriggerSourceCh2->click();
        if (source == Source::External) ui().sbOscTriggerSourceExt->click();
        page_->setTriggerLevel(OscPage::kChannelB, 0.0);
        if (!rising) ui().sbOscTriggerEdgeFailling->click();
        ASSERT_EQ(ui().sbOscTriggerEdgeRising->isChecked(), rising);
        QObject::connect(page_.get(), &OscPage::frameDrawn, [this] {
            DrawnFrame f;
            f.a.assign(page_->traceA().begin(), page_->traceA().end());
            f.b.assign(page_->traceB().begin(), page_->traceB().end());
            f.trigger_a = page_->triggerA();
            f.trigger_b = page_->triggerB();
            f.td = page_->samplePeriod();
            const double unit = page_->timeUnit().multiplier;
            const controls::ScopeChart* chart = ui().chOsc;
            if (!f.a.empty()) f.x0_a = chart->seriesX(page_->chartItems().srA, 0) / unit;
            if (!f.b.empty()) f.x0_b = chart->seriesX(page_->chartItems().srB, 0) / unit;
            f.shift_b = page_->frame().time_shift_b;
            f.ring = page_->acquisitionState().command.payload[2];
            drawn_.push_back(std::move(f));
        });
    }

    std::vector<DrawnFrame> drawn_;
};

// Where the drawn trace crosses 0 V in the edge's direction nearest to
// `marked`, in samples (linear between the two samples around it).
std::optional<double> crossing_near(const std::vector<double>& y, int marked, bool rising) {
    std::optional<double> best;
    for (int i = std::max(marked - 8, 1); i <= marked + 8 && i < static_cast<int>(y.size()); ++i) {
        const double p = y[static_cast<size_t>(i - 1)];
        const double c = y[static_cast<size_t>(i)];
        if (rising ? !(p < 0 && c >= 0) : !(p > 0 && c <= 0)) continue;
        const double x = i - 1 + p / (p - c);
        if (!best || std::fabs(x - marked) < std::fabs(*best - marked)) best = x;
    }
    return best;
}

TEST_P(OscTriggerPoint, CrossingLiesWithinOneSampleOfTheTriggerPoint) {
    const MarkCase& tc = GetParam();
    set_up(tc.both, tc.source, tc.rising, tc.pretrigger);
    ui().sbOscRunSingle->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !drawn_.empty(); }, kWaitMs));
    const DrawnFrame& f = drawn_.front();
    const int c = tc.both ? 2 : 1;
    // The trigger point is the last of the pre-trigger samples the page
    // asked for; a level trigger widened the instrument's ring by four per
    // channel, the others did not.
    EXPECT_EQ(f.ring, tc.pretrigger + (tc.source == Source::External ? 0 : 4 * c));
    const int marked = tc.pretrigger / c - 1;
    for (int ch = 0; ch < 2; ++ch) {
        const bool on = ch == 0 || tc.both;
        const bool watched = tc.source == Source::External || (ch == 1) == (tc.source == Source::B);
        if (!on || !watched) continue;
        SCOPED_TRACE(ch == 0 ? "channel A" : "channel B");
        EXPECT_EQ(ch == 0 ? f.trigger_a : f.trigger_b, marked);
        const auto x = crossing_near(ch == 0 ? f.a : f.b, marked, tc.rising);
        ASSERT_TRUE(x.has_value());
        // Half a converter step on this slope is under a tenth of a sample.
        EXPECT_LE(std::fabs(*x - marked), 1.1) << "crossing at " << *x;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, OscTriggerPoint,
    ::testing::Values(MarkCase{"RisingA", false, Source::A, true, 100},
                      MarkCase{"FallingA", false, Source::A, false, 100},
                      MarkCase{"RisingASmallRing", false, Source::A, true, 8},
                      MarkCase{"FallingALargeRing", false, Source::A, false, 200},
                      MarkCase{"RisingAOfTwo", true, Source::A, true, 100},
                      MarkCase{"FallingAOfTwoSmallRing", true, Source::A, false, 8},
                      MarkCase{"RisingBOfTwoLargeRing", true, Source::B, true, 200},
                      MarkCase{"FallingBOfTwo", true, Source::B, false, 100},
                      MarkCase{"ExternalRising", false, Source::External, true, 100},
                      MarkCase{"ExternalFallingOfTwo", true, Source::External, false, 52}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- both channels at their true sample instants ----

class OscChannelTiming : public OscTriggerPoint {};

// The same sine on A and B, fitted at the times the chart draws them: the
// two phases agree within a tenth of a sample whichever channel the frame
// starts with (trigger on A: B first; on B: A first; external: by the
// ring's write position).
TEST_P(OscChannelTiming, SameSineOnBothChannelsFitsOnePhase) {
    const MarkCase& tc = GetParam();
    set_up(true, tc.source, true, 100);
    // An external trigger starts the frame with either channel, as the
    // ring's write position falls: an input that drifts against the
    // sampling clock brings both orders; run until both were drawn.
    if (tc.source == Source::External)
        sim::Bench::instance().setExternalTrigger(
            serial_, nlohmann::json{{"type", "sine"}, {"amplitude", 1}, {"frequency", 1013}});
    const auto orders = [&] {
        std::set<double> seen;
        for (const DrawnFrame& f : drawn_) seen.insert(f.shift_b);
        return seen.size();
    };
    const size_t wanted_orders = tc.source == Source::External ? 2 : 1;
    ui().sbOscRun->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return drawn_.size() >= 3 && (orders() >= wanted_orders || drawn_.size() >= 60); },
        kWaitMs));
    ui().sbOscRun->click();
    EXPECT_EQ(orders(), wanted_orders) << drawn_.size() << " frames";
    const double omega = 2 * std::numbers::pi * kFrequency;
    for (size_t k = 0; k < drawn_.size(); ++k) {
        const DrawnFrame& f = drawn_[k];
        SCOPED_TRACE(testing::Message() << "frame " << k);
        ASSERT_EQ(f.a.size(), 1382u);
        ASSERT_EQ(f.b.size(), 1382u);
        // A channel source comes second in each pair: trigger on A, B first.
        if (tc.source != Source::External) {
            EXPECT_EQ(f.shift_b, tc.source == Source::A ? -0.5 : 0.5);
        }
        const size_t trusted = static_cast<size_t>(f.ring / 2);
        const SineFit fa = fit_sine(f.a, f.x0_a, f.td, omega, trusted);
        const SineFit fb = fit_sine(f.b, f.x0_b, f.td, omega, trusted);
        const double apart = std::remainder(fa.ls_phase - fb.ls_phase, 2 * std::numbers::pi);
        EXPECT_LE(std::fabs(apart) / (omega * f.td), 0.1)
            << "B drawn " << apart / (omega * f.td) << " samples off A";
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, OscChannelTiming,
                         ::testing::Values(MarkCase{"TriggerOnA", true, Source::A, true, 100},
                                           MarkCase{"TriggerOnB", true, Source::B, true, 100},
                                           MarkCase{"External", true, Source::External, true, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the controls driven with real input events ----

// One wheel notch (or several) over the middle of `w`.
void wheel(QWidget* w, int notches) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// The point at `radius` pixels from the knob's centre towards position `i`.
QPoint knob_point(const controls::TOscKnob* knob, int i, double radius) {
    const double a = knob->Model().position_angle(i) * std::numbers::pi / 180;
    return QPoint(static_cast<int>(std::lround(knob->X() - std::sin(a) * radius)),
                  static_cast<int>(std::lround(knob->Y() - std::cos(a) * radius)));
}

// Index of a time-base step by its label.
int time_step(const controls::TOscKnob* knob, const std::string& label) {
    const auto& positions = knob->Model().positions();
    for (size_t i = 0; i < positions.size(); ++i)
        if (positions[i].label() == label) return static_cast<int>(i);
    return -1;
}

class OscControlsByHand : public OscEndToEnd {
protected:
    void single_run() {
        QSignalSpy stopped(page_.get(), &OscPage::runStopped);
        QTest::mouseClick(ui().sbOscRunSingle, Qt::LeftButton);
        ASSERT_TRUE(page_->isRunning());
        ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, kWaitMs));
    }
    // The knob's highlight, its read-out and the acquisition tell the same
    // time base, and a frame drawn with it spans ten of its divisions.
    void expect_time_base(const std::string& label, double seconds, bool framed) {
        const controls::TDoubleKnob* knob = ui().knOscTimeDiv;
        SCOPED_TRACE(label);
        EXPECT_EQ(knob->IndexSelectData(), time_step(knob, label));
        EXPECT_EQ(knob->CaptionText().toStdString(), label);
        EXPECT_DOUBLE_EQ(knob->GetCurValueReal(), seconds);
        EXPECT_DOUBLE_EQ(page_->timePerDivision(), seconds);
        if (framed) {
            // The time axis shows ten divisions of it (the frame may be
            // longer where the instrument cannot sample that fast).
            const QCPRange shown = ui().chOsc->axisRange(controls::ScopeChart::Axis::Bottom);
            const double span = shown.size() / page_->timeUnit().multiplier;
            EXPECT_NEAR(span, 10 * seconds, 0.03 * 10 * seconds);
            EXPECT_GE(page_->countA() * page_->samplePeriod(), 0.97 * span);
        }
    }
};

TEST_F(OscControlsByHand, TimeBaseKnobAgreesWithTheAcquisitionAfterEveryTurn) {
    set_up_trigger_at_zero(false);
    controls::TDoubleKnob* knob = ui().knOscTimeDiv;
    knob->SetIndexSelectData(time_step(knob, "2мс"));
    page_->knOscTimeDivChange();
    ASSERT_NO_FATAL_FAILURE(single_run());
    expect_time_base("2мс", 2e-3, true);

    // Wheel notches down lengthen the time base, whether a frame is shown
    // or not; every run then takes the new one.
    const std::pair<const char*, double> down[] = {{"5мс", 5e-3}, {"10мс", 10e-3}, {"20мс", 20e-3}};
    for (const auto& [label, seconds] : down) {
        wheel(knob, -1);
        expect_time_base(label, seconds, false);
        ASSERT_NO_FATAL_FAILURE(single_run());
        expect_time_base(label, seconds, true);
    }
    // Up to the shortest steps, with the wheel and with keys.
    wheel(knob, 4);
    expect_time_base("1мс", 1e-3, false);
    ASSERT_NO_FATAL_FAILURE(single_run());
    wheel(knob, 1);
    expect_time_base("0,5мс", 0.5e-3, false);
    ASSERT_NO_FATAL_FAILURE(single_run());
    expect_time_base("0,5мс", 0.5e-3, true);
    QTest::keyClick(knob, Qt::Key_Right);
    expect_time_base("0,2мс", 0.2e-3, false);
    ASSERT_NO_FATAL_FAILURE(single_run());
    expect_time_base("0,2мс", 0.2e-3, true);
    QTest::keyClick(knob, Qt::Key_Left);
    expect_time_base("0,5мс", 0.5e-3, false);

    // A drag from the cursor to the 10 ms label takes 10 ms and nothing else.
    const int from = knob->IndexSelectData();
    const int to = time_step(knob, "10мс");
    QTest::mousePress(knob, Qt::LeftButton, Qt::NoModifier, knob_point(knob, from, 8));
    QTest::mouseMove(knob, knob_point(knob, (from + to) / 2, 12));
    QTest::mouseMove(knob, knob_point(knob, to, 12));
    QTest::mouseRelease(knob, Qt::LeftButton, Qt::NoModifier, knob_point(knob, to, 12));
    expect_time_base("10мс", 10e-3, false);
    ASSERT_NO_FATAL_FAILURE(single_run());
    expect_time_base("10мс", 10e-3, true);
}

TEST_F(OscControlsByHand, TimeBaseKnobTurnsDuringACyclicRun) {
    set_up_trigger_at_zero(false);
    controls::TDoubleKnob* knob = ui().knOscTimeDiv;
    knob->SetIndexSelectData(time_step(knob, "1мс"));
    page_->knOscTimeDivChange();
    QTest::mouseClick(ui().sbOscRun, Qt::LeftButton);
    ASSERT_TRUE(wait_frames(1));
    wheel(knob, -1);
    expect_time_base("2мс", 2e-3, false);
    // The frames drawn from now on have the new time base, and the knob
    // stays where it was turned.
    const size_t before = checks_.size();
    ASSERT_TRUE(wait_frames(before + 3));
    QTest::mouseClick(ui().sbOscRun, Qt::LeftButton);
    ASSERT_FALSE(page_->isRunning());
    expect_time_base("2мс", 2e-3, true);
}

// A press on the chart at `from` volts on channel A's axis, dragged to `to`.
void drag_on_chart(controls::ScopeChart* chart, double from, double to) {
    chart->replot();
    QCPAxis* axis = chart->axis(controls::ScopeChart::Axis::Left);
    const QRect plot = chart->axisRect()->rect();
    const int x = plot.left() + plot.width() * 3 / 5;
    const auto at = [&](double v) {
        return QPoint(x, static_cast<int>(std::lround(axis->coordToPixel(v))));
    };
    QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, at(from));
    QTest::mouseMove(chart, at((from + to) / 2));
    QTest::mouseMove(chart, at(to));
    QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, at(to));
}

void type_into(QLineEdit* box, const QString& text) {
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
}

TEST_F(OscControlsByHand, TriggerBoxShowsTheLevelAndAWaitingRunSaysSo) {
    set_up_trigger_at_zero(false);
    QLineEdit* box = ui().edOscTriggerDif;
    page_->setTriggerLevel(OscPage::kChannelA, 1.0);
    EXPECT_TRUE(box->isEnabled());
    EXPECT_EQ(box->text(), QStringLiteral("1"));

    // Dragging the marker above the 2 V sine: the box follows it.
    drag_on_chart(ui().chOsc, 1.0, 3.0);
    const double level = page_->triggerLevel(OscPage::kChannelA);
    EXPECT_NEAR(level, 3.0, 0.1);
    EXPECT_EQ(box->text(), QString::number(level, 'g', 4));

    // No trigger comes: the chart says the instrument is waiting.
    QTest::mouseClick(ui().sbOscRun, Qt::LeftButton);
    ASSERT_TRUE(page_->isRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page_->waitingLabel()->isVisible(); }, kWaitMs));
    EXPECT_TRUE(checks_.empty());
    // A level typed in the box (with a decimal comma) moves the marker; the
    // trigger comes and the sign goes.
    type_into(box, QStringLiteral("0,5"));
    EXPECT_DOUBLE_EQ(page_->triggerLevel(OscPage::kChannelA), 0.5);
    EXPECT_EQ(box->text(), QStringLiteral("0.5"));
    ASSERT_TRUE(wait_frames(1));
    EXPECT_FALSE(page_->waitingLabel()->isVisible());
    QTest::mouseClick(ui().sbOscRun, Qt::LeftButton);
    EXPECT_FALSE(page_->isRunning());
    EXPECT_FALSE(page_->waitingLabel()->isVisible());

    // The differential kind has its own typed level; the absolute level
    // comes back with its kind. Text that is no number moves nothing.
    QTest::mouseClick(ui().sbOscTriggerDif, Qt::LeftButton);
    EXPECT_EQ(box->text(), QStringLiteral("0.5"));
    type_into(box, QStringLiteral("1.5"));
    EXPECT_EQ(page_->acquisitionSettings().trigger.differential_text, "1.5");
    QTest::mouseClick(ui().sbOscTriggerLevel, Qt::LeftButton);
    EXPECT_EQ(box->text(), QStringLiteral("0.5"));
    type_into(box, QStringLiteral("abc"));
    EXPECT_DOUBLE_EQ(page_->triggerLevel(OscPage::kChannelA), 0.5);
    EXPECT_EQ(box->text(), QStringLiteral("0.5"));
    EXPECT_EQ(page_->acquisitionSettings().trigger.differential_text, "1.5");
}

// ---- channel arithmetic, chosen from the menu with the mouse ----

class OscArithmeticByHand : public OscControlsByHand {
protected:
    // A 2 V, 1 kHz sine on A and a 1 V, 250 Hz square wave on B.
    nlohmann::json signal_config() const override {
        return {{"A", {{"type", "sine"}, {"amplitude", kAmplitude}, {"frequency", kFrequency}}},
                {"B", {{"type", "square"}, {"amplitude", 1.0}, {"frequency", 250.0}}}};
    }

    // Opens "Обработка" with a click on its panel button and clicks `item`
    // in the menu that pops up.
    void choose(const QString& item) {
        QToolButton* button = ui().sbOscMenu;
        bool clicked = false;
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            for (QAction* a : menu->actions()) {
                if (a->text() != item) continue;
                QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier,
                                  menu->actionGeometry(a).center());
                clicked = true;
                return;
            }
            menu->close();
        });
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() == nullptr; }));
        ASSERT_TRUE(clicked) << item.toStdString();
    }

    QString label(const char* name) const {
        const auto* l = page_->findChild<QLabel*>(QString::fromLatin1(name));
        return l && l->isVisibleTo(page_.get()) ? l->text().trimmed() : QStringLiteral("<hidden>");
    }
    // A frequency label in hertz ("1000 Гц", "250.0 Гц"); NaN for any other text.
    double hertz(const char* name) const {
        const QStringList words = label(name).split(QLatin1Char(' '));
        bool ok = false;
        const double v = words.value(0).toDouble(&ok);
        return ok && words.value(1) == QStringLiteral("Гц") ? v : std::nan("");
    }
};

TEST_F(OscArithmeticByHand, CIsItsOwnTraceAxisAndColumnAndBStaysB) {
    ui().knOscTimeDiv->SetIndexSelectData(time_step(ui().knOscTimeDiv, "1мс"));
    page_->knOscTimeDivChange();
    QTest::mouseClick(ui().sbOscOnCh[1], Qt::LeftButton);
    ASSERT_TRUE(ui().sbOscOnCh[1]->isChecked());
    ASSERT_NO_FATAL_FAILURE(choose(QStringLiteral("C=A+B")));
    ASSERT_NO_FATAL_FAILURE(single_run());

    const controls::ScopeChart* chart = ui().chOsc;
    const auto& items = page_->chartItems();
    using Axis = controls::ScopeChart::Axis;
    // B's trace is channel B as sampled: a square wave of ±1 V.
    const auto& b = chart->seriesY(items.srB);
    ASSERT_EQ(b.size(), static_cast<size_t>(page_->countB()));
    ASSERT_GT(b.size(), 100u);
    const auto [b_lo, b_hi] = std::minmax_element(b.begin(), b.end());
    EXPECT_NEAR(*b_hi, 1.0, 0.1);
    EXPECT_NEAR(*b_lo, -1.0, 0.1);
    // C is A + B, a series of its own on its own visible axis, named C.
    ASSERT_TRUE(chart->seriesVisible(items.srC));
    const auto& c = chart->seriesY(items.srC);
    ASSERT_GT(c.size(), 100u);
    for (size_t i = 0; i < c.size(); i += 37)
        EXPECT_DOUBLE_EQ(c[i], page_->traceA()[i] + page_->traceB()[i]) << i;
    QCPAxis* c_axis = chart->axis(Axis::Extra2);
    EXPECT_TRUE(c_axis->visible());
    EXPECT_EQ(c_axis->label(), QStringLiteral("Канал C, В"));
    EXPECT_EQ(chart->seriesPlottable(items.srC)->valueAxis(), c_axis);
    // The sum fills a good part of its axis (not a flat line on it).
    const auto [c_lo, c_hi] = std::minmax_element(c.begin(), c.end());
    EXPECT_GT(*c_hi - *c_lo, c_axis->range().size() / 20);
    EXPECT_LE(*c_hi, c_axis->range().upper);
    EXPECT_GE(*c_lo, c_axis->range().lower);

    // The measurements: B's column measures B (250 Hz), C has its own.
    EXPECT_NEAR(hertz("lbOscFCh1"), 1000, 5);
    EXPECT_NEAR(hertz("lbOscFCh2"), 250, 2);
    EXPECT_NE(label("lbOscFCalc"), QStringLiteral("<hidden>"));
    EXPECT_NE(label("lbOscUvCalc"), label("lbOscUvCh2"));

    // Back to no arithmetic: C, its axis and its column go.
    ASSERT_NO_FATAL_FAILURE(choose(QStringLiteral("Нет")));
    EXPECT_FALSE(chart->seriesVisible(items.srC));
    EXPECT_FALSE(c_axis->visible());
    EXPECT_EQ(label("lbOscFCalc"), QStringLiteral("<hidden>"));
    EXPECT_NEAR(hertz("lbOscFCh2"), 250, 2);
}

}  // namespace
}  // namespace bench::analog
