// The spectrum page without an instrument: blocks handed to it as a data
// file would, driven through its handlers and controls.
#include "benchscope/analog/fft_page.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "benchscope/analog/marker_panel.h"
#include "benchscope/analog/measure_panel.h"
#include "benchscope/controls/osc_knob.h"
#include "benchscope/page/bench_context.h"
#include "platform/ini/IniFile.h"

namespace bench::analog {
namespace {

using Axis = controls::ScopeChart::Axis;

// 1024 samples at 32 kHz: 31.25 Hz per bin, so 1 kHz and 3 kHz lie on bins.
constexpr double kFs = 32000;
// Bin k lies at k × 31.25 Hz, so the 1 kHz and 3 kHz tones fall on bins 32 and 96, the indices
// read from trace(0) below.
constexpr int kN = 1024;

// Sums one sine per (frequency, amplitude) pair, each starting at phase 0, over n samples at rate
// fs; an empty list gives n zeros. Example: {1000, 1.0} at 32 kHz repeats every 32 samples, so
// sample 8 is sin(π/2) = 1.0.
std::vector<double> tones(std::initializer_list<std::pair<double, double>> parts, int n = kN,
                          double fs = kFs) {
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
        for (const auto& [f, a] : parts)
            x[static_cast<std::size_t>(i)] += a * std::sin(2 * std::numbers::pi * f * i / fs);
    return x;
}

std::string text(const QLabel* l) {
    return l->text().toStdString();
}

class FftPageTest : public ::testing::Test {
protected:
    // The page must be exposed before a test runs, since the marker drag test works in screen
    // pixels of the chart; ASSERT_TRUE ends the test at once if exposure fails.
    void SetUp() override {
        page = std::make_unique<FftPage>(context);
        page->resize(1100, 700);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }

    AxisRange axis(Axis a) const {
        const QCPRange r = page->chart()->axisRange(a);
        return {r.lower, r.upper};
    }
    // The y values of channel ch's series, 0 for A and 1 for B, found through the page's series
    // id.
    const std::vector<double>& trace(int ch) const {
        return page->chart()->seriesY(page->seriesId(ch));
    }

    // Types key by key so the field's own filter sees each character, then Return commits the
    // value.
    void typeF1(const QString& keys) {
        page->edFFTKNIF()->clear();
        QTest::keyClicks(page->edFFTKNIF(), keys);
        QTest::keyClick(page->edFFTKNIF(), Qt::Key_Return);
    }

    // Declared before page, so it is destroyed after it; the page is built on this context in
    // SetUp.
    page::BenchContext context;
    std::unique_ptr<FftPage> page;
};

TEST_F(FftPageTest, PageIdentity) {
    EXPECT_EQ(page->pageTitle(), "Спектроанализатор");
    EXPECT_EQ(page->clearHint(), "Очистить окно спектр анализатора");
    EXPECT_EQ(page->singleRunButton()->text(), "Однокр.");
    EXPECT_EQ(page->cyclicRunButton()->text(), "Цикл.");
    EXPECT_EQ(page->parameterPanels().size(), 2);
    EXPECT_EQ(page->cbFFTWinParam()->count(), 5);
    EXPECT_EQ(page->cbFFTWinParam()->currentText(), "Нет");
    EXPECT_TRUE(page->sbFFTOnCh1()->isChecked());
    EXPECT_FALSE(page->sbFFTOnCh2()->isChecked());
    EXPECT_EQ(page->spbtFFTCh10dB()->toolTip(), "0 дБ = Umax ");
    EXPECT_EQ(page->sbFFTFrecLog()->toolTip(), "Логарифмическая ось частоты");
    // Before any spectrum: ten divisions of the band of 1 kHz per division.
    EXPECT_DOUBLE_EQ(page->band(), 10000);
    // Hz on the bottom axis here; the left axis spans 20 divisions at the default gain, 0 to 20.
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{0, 10000}));
    EXPECT_EQ(axis(Axis::Left), (AxisRange{0, 20}));
    // The buffer-mode block; stream mode gives 8192, as FrequencyKnobSetsTheBandAndItsUnit checks.
    EXPECT_EQ(page->blockSize(), 1024);
}

TEST_F(FftPageTest, FirstHarmonicAndDistortion) {
    page->showSamples(tones({{1000, 1.0}, {3000, 0.1}}), {}, kFs);
    EXPECT_EQ(text(page->lbFFTF1(0)), "1000");
    // 0.10 is 0.1 / 1.0, the third harmonic against the first; with no other harmonic both labels
    // agree.
    EXPECT_EQ(text(page->lbFFTKNI1(0)), "0.10 ");
    EXPECT_EQ(text(page->lbFFTKNI3(0)), "0.10 ");
    // B was given no samples, so its labels stay empty.
    EXPECT_EQ(text(page->lbFFTF1(1)), "");
    // 513 bins: 0 to fs / 2 in steps of 31.25 Hz.
    ASSERT_EQ(trace(0).size(), static_cast<std::size_t>(kN / 2 + 1));
    // The trace is in volts of amplitude: the 1.0 tone reads 1.0 at bin 32, the 0.1 tone 0.1 at
    // bin 96.
    EXPECT_NEAR(trace(0)[32], 1.0, 1e-9);
    EXPECT_NEAR(trace(0)[96], 0.1, 1e-9);
    EXPECT_TRUE(page->chart()->seriesPointCount(page->seriesId(1)) == 0);
    // The data view reaches fs / 2, in kHz above 10 kHz.
    EXPECT_EQ(page->frequencyUnit(), 1000);
    // 16 kHz reads as 16 on this axis, and bin 32 sits at 32 × 31.25 / 1000 = 1.0.
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{0, 16}));
    EXPECT_NEAR(page->chart()->seriesX(page->seriesId(0), 32), 1.0, 1e-12);
    // General parameters of the block, on the spectrum's labels.
    const auto* params = page->parameterPanel();
    EXPECT_TRUE(params->valueText(MeasurementPanel::Channel::A, MeasurementPanel::Quantity::F)
                    .endsWith(" Гц"));
    EXPECT_TRUE(
        params->valueText(MeasurementPanel::Channel::B, MeasurementPanel::Quantity::Uc).isEmpty());
    // Seeded with 1 so that reading 0 shows the call wrote the mean.
    double mean = 1;
    EXPECT_TRUE(page->channelMean(0, &mean));
    EXPECT_NEAR(mean, 0, 1e-9);
    EXPECT_FALSE(page->channelMean(1, &mean));
}

// At fs = 5000 a bin is 5000 / 1024 ≈ 4.883 Hz; 1000 Hz falls between bin 204 (996.1 Hz) and bin
// 205 (1001.0 Hz), and the label gives 1001.
TEST_F(FftPageTest, NoCoefficientsWhenTheBandIsTooNarrow) {
    // fs / 2 = 2500 Hz is below three times the 1 kHz line.
    page->showSamples(tones({{1000, 1.0}}, kN, 5000), {}, 5000);
    EXPECT_EQ(text(page->lbFFTF1(0)), "1001");  // the nearest bin, 4.88 Hz wide
    // The third harmonic, 3000 Hz, lies past 2500 Hz, so both coefficient labels stay empty.
    EXPECT_EQ(text(page->lbFFTKNI1(0)), "");
    EXPECT_EQ(text(page->lbFFTKNI3(0)), "");
}

TEST_F(FftPageTest, DecibelsAgainstTheLargestLine) {
    page->showSamples(tones({{1000, 2.0}, {3000, 0.2}}), {}, kFs);
    page->spbtFFTCh1dB()->click();
    EXPECT_TRUE(page->spbtFFTCh10dB()->isEnabled());
    // In dB against 0.775 V the axis spans -60.1 to 25, and the 2.0 line reads 20·log10(2 / 0.775)
    // ≈ 8.23 dB.
    EXPECT_EQ(axis(Axis::Left), (AxisRange{-60.1, 25}));
    EXPECT_NEAR(trace(0)[32], 20 * std::log10(2.0 / 0.775), 1e-9);

    // With 0 dB at the largest line, 1 kHz reads 0 and 3 kHz reads 20·log10(0.2 / 2) = -20 dB.
    page->spbtFFTCh10dB()->click();
    EXPECT_EQ(axis(Axis::Left), (AxisRange{-60.1, 0.1}));
    EXPECT_NEAR(trace(0)[32], 0, 1e-9);
    EXPECT_NEAR(trace(0)[96], -20, 1e-9);
    EXPECT_DOUBLE_EQ(*std::max_element(trace(0).begin(), trace(0).end()), 0);
    EXPECT_DOUBLE_EQ(trace(0)[200], -60);  // an empty bin sits on the floor
    // The scale changed, the spectrum did not.
    EXPECT_EQ(text(page->lbFFTKNI3(0)), "0.10 ");

    // Back to volts: 20 divisions of the gain knob, and the knob keeps its value.
    const double knob = page->knFFTCh1()->GetCurValueReal();
    page->spbtFFTCh1dB()->click();
    EXPECT_FALSE(page->spbtFFTCh10dB()->isEnabled());
    // In volts the 0 dB button is disabled again and the axis returns to 20 divisions of the
    // unchanged knob.
    EXPECT_EQ(axis(Axis::Left), (AxisRange{0, 20 * knob}));
    EXPECT_DOUBLE_EQ(page->knFFTCh1()->GetCurValueReal(), knob);
    EXPECT_NEAR(trace(0)[32], 2.0, 1e-9);
}

TEST_F(FftPageTest, DecibelButtonsWithoutASpectrumSetOnlyTheAxis) {
    // Channel B's dB buttons move only the right axis; with no spectrum there is no trace to
    // convert.
    page->spbtFFTCh2dB()->click();
    EXPECT_EQ(axis(Axis::Right), (AxisRange{-60.1, 25}));
    page->spbtFFTCh20dB()->click();
    EXPECT_EQ(axis(Axis::Right), (AxisRange{-60.1, 0.1}));
    page->spbtFFTCh2dB()->click();
    EXPECT_EQ(axis(Axis::Right), (AxisRange{0, 20}));
    EXPECT_FALSE(page->hasSpectrum());
}

TEST_F(FftPageTest, TypedFirstHarmonic) {
    // A 1 kHz line with harmonics of 0.3 at 2 kHz and 0.4 at 3 kHz.
    page->showSamples(tones({{1000, 1.0}, {2000, 0.3}, {3000, 0.4}}), {}, kFs);
    page->cbFFTKNIMax()->click();  // off: the typed frequency counts
    EXPECT_FALSE(page->cbFFTKNIMax()->isChecked());
    EXPECT_EQ(text(page->lbFFTF1(0)), "800 ");  // the default

    typeF1("1000");
    EXPECT_EQ(page->edFFTKNIF()->text(), "1000");
    EXPECT_EQ(text(page->lbFFTF1(0)), "1000");
    // 0.50 matches √(0.3² + 0.4²) over both harmonics, while the third-order label gives 0.4
    // alone.
    EXPECT_EQ(text(page->lbFFTKNI1(0)), "0.50 ");
    EXPECT_EQ(text(page->lbFFTKNI3(0)), "0.40 ");

    // Letters and a second separator are refused; the value is limited to 1 .. B / 3.
    typeF1("1x2.5.5");
    // The 'x' and the second '.' of "1x2.5.5" are dropped, leaving 12.55.
    EXPECT_EQ(page->edFFTKNIF()->text(), "12.55");
    typeF1("0");
    EXPECT_EQ(page->edFFTKNIF()->text(), "1");
    typeF1("99999");
    // Above B / 3 with the default band of 10000 Hz, so the value becomes 10000 / 3, shown to two
    // decimals.
    EXPECT_EQ(page->edFFTKNIF()->text(), "3333.33");
    EXPECT_DOUBLE_EQ(page->typedF1(), 3333.33);
    // Nothing typed keeps the value.
    typeF1("");
    EXPECT_EQ(page->edFFTKNIF()->text(), "3333.33");

    // Checked again, the box takes the largest line, 1 kHz, as F1 once more.
    page->cbFFTKNIMax()->click();
    EXPECT_EQ(text(page->lbFFTF1(0)), "1000");
}

TEST_F(FftPageTest, GainKnobRescalesItsAxisAroundZero) {
    // Gain 2.0 gives 20 × 2 = 40 at the top of the left axis.
    page->knFFTCh1()->SetCurValueReal(2.0);
    EXPECT_EQ(axis(Axis::Left), (AxisRange{0, 40}));
    page->chart()->setAxisRange(Axis::Left, -10, 30);
    page->knFFTCh1()->SetCurValueReal(0.5);
    // The new gain scales both ends by 0.5 / 2 = 0.25 about zero: -10 becomes -2.5 and 30 becomes
    // 7.5.
    EXPECT_EQ(axis(Axis::Left), (AxisRange{-2.5, 7.5}));
    // Channel B's axis is its own.
    EXPECT_EQ(axis(Axis::Right), (AxisRange{0, 20}));
}

TEST_F(FftPageTest, KnobFollowsAMouseZoomOfItsAxis) {
    page->showSamples(tones({{1000, 1.0}}), {}, kFs);
    page->chart()->setAxisRange(Axis::Left, 0, 4);
    emit page->chart()->zoomChanged();
    // The knob takes the span per division, 4 / 20 = 0.2, and the zoomed range stays as it is.
    EXPECT_NEAR(page->knFFTCh1()->GetCurValueReal(), 0.2, 1e-9);
    EXPECT_EQ(axis(Axis::Left), (AxisRange{0, 4}));
}

TEST_F(FftPageTest, LastChannelCannotBeSwitchedOff) {
    // A is the only channel on, so this click is refused and the button still reads on.
    page->sbFFTOnCh1()->click();
    EXPECT_TRUE(page->sbFFTOnCh1()->isChecked());
    EXPECT_EQ(page->sbFFTOnCh1()->text(), "Включен");

    page->showSamples(tones({{1000, 1.0}}), tones({{2000, 0.5}}), kFs);
    EXPECT_EQ(text(page->lbFFTF1(1)), "");  // B is off: not shown
    page->sbFFTOnCh2()->click();
    // Switching B on shows its line from the block already held, without new samples.
    EXPECT_EQ(text(page->lbFFTF1(1)), "2000");
    // With B on, A may be turned off; its series and labels are cleared while B's stay.
    page->sbFFTOnCh1()->click();
    EXPECT_FALSE(page->sbFFTOnCh1()->isChecked());
    EXPECT_EQ(page->sbFFTOnCh1()->text(), "Выключен");
    EXPECT_EQ(page->chart()->seriesPointCount(page->seriesId(0)), 0u);
    EXPECT_EQ(text(page->lbFFTF1(0)), "");
    EXPECT_EQ(text(page->lbFFTF1(1)), "2000");
}

TEST_F(FftPageTest, FrequencyKnobSetsTheBandAndItsUnit) {
    // The handler is called after setting the index, so the band follows the new position: 10
    // divisions × 20 kHz = 200000 Hz.
    page->knFFTFrecDiv()->SetIndexSelectData(10);  // 20 kHz per division
    page->knFFTFrecDivChange();
    EXPECT_DOUBLE_EQ(page->band(), 200000);
    EXPECT_EQ(page->frequencyUnit(), 1000);
    // Over 10 kHz the axis is labelled and scaled in kHz, so 200000 Hz reads as 200.
    EXPECT_EQ(page->chart()->axis(Axis::Bottom)->label(), "кГц");
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{0, 200}));
    // 50 Hz per division gives a band of 500 Hz, which stays in Hz.
    page->knFFTFrecDiv()->SetCurValueReal(50);
    EXPECT_DOUBLE_EQ(page->band(), 500);
    EXPECT_EQ(page->chart()->axis(Axis::Bottom)->label(), "Гц");
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{0, 500}));
    // Stream mode takes the stream block size.
    page->sbFFTBufPipe()->click();
    EXPECT_EQ(page->sbFFTBufPipe()->text(), "Pipe");
    EXPECT_EQ(page->blockSize(), 8192);
}

TEST_F(FftPageTest, ZoomScrollAndLogarithmicAxis) {
    page->showSamples(tones({{1000, 1.0}}), {}, kFs);
    page->cbFFTZoom()->setCurrentIndex(1);  // 2:1 about the centre
    // Half of the 16 kHz span, centred on 8: 4 to 12.
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{4, 12}));
    // On a scale of 10000 the page step and position match the window: 8 of 16 wide is 5000, 4 of
    // 16 in is 2500.
    EXPECT_EQ(page->scbrFFT()->pageStep(), 5000);
    EXPECT_EQ(page->scbrFFT()->value(), 2500);
    page->scbrFFT()->setValue(0);
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{0, 8}));
    // Undo returns to the full view, where zoom-out has nothing left to undo.
    page->sbFFTZoomUndoClick();
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{0, 16}));
    EXPECT_FALSE(page->findChild<QToolButton*>("sbFFTZoomOut")->isEnabled());

    // A logarithmic axis cannot start at 0, so it starts at the first bin, 31.25 Hz.
    page->sbFFTFrecLog()->click();
    EXPECT_TRUE(page->chart()->axisLogarithmic(Axis::Bottom));
    EXPECT_NEAR(axis(Axis::Bottom).lower, 0.03125, 1e-12);  // the first bin, in kHz
    page->sbFFTFrecLog()->click();
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{0, 16}));
}

TEST_F(FftPageTest, MarkersReadTheTrace) {
    page->showSamples(tones({{1000, 1.0}, {3000, 0.1}}), {}, kFs);
    // Marker positions are in the axis unit, kHz here, so 1.0 and 3.0 land on bins 32 and 96.
    page->markers()->setMarkerValue(1, 1.0);
    page->markers()->setMarkerValue(2, 3.0);
    page->show_fft_param_marker();
    const auto* m = page->markerPanel();
    using F = MarkerReadoutWidget::Field;
    EXPECT_EQ(m->text(F::Time1), " 1.00 кГц");
    EXPECT_EQ(m->text(F::Volt1A), " 1.00 В");
    EXPECT_EQ(m->text(F::Volt2A), " 0.10 В");
    // The difference is marker 2 minus marker 1: 0.10 - 1.00 = -0.90 V.
    EXPECT_EQ(m->text(F::DiffA), "-0.90 В");
    EXPECT_EQ(m->textColor(F::DiffA), MarkerReadoutWidget::diffColor(DiffColour::Purple));
    EXPECT_EQ(m->text(F::Volt1B), "");
    // In dB the same reading is 20·log10(1 / 0.775) ≈ 2.21 dB, formatted to width 5 with 2
    // decimals.
    page->spbtFFTCh1dB()->click();
    EXPECT_EQ(m->text(F::Volt1A),
              QString::fromStdString(fixed_text(20 * std::log10(1 / 0.775), 5, 2) + " дБ"));
}

TEST_F(FftPageTest, MaskFromTheEditorSwitchesTheFilterOn) {
    page->showSamples(tones({{1000, 1.0}, {3000, 0.1}}), {}, kFs);
    // The mask's gain is 1 at 0 Hz and 0 at 16 kHz, linear between the points, as the expected
    // value below shows.
    FFT87B2::TFreqMask mask;
    mask.CountPoint = 2;
    mask.Points[0] = {0, 1};
    mask.Points[1] = {kFs / 2, 0};  // a falling slope: 3 kHz keeps 13/16 of its line
    page->setFilterMask(0, mask, true);
    EXPECT_TRUE(page->chboxFFTFiltrationOnCh1()->isChecked());
    // At 3 kHz the gain is 1 - 3000 / 16000 = 0.8125, so the 0.1 line becomes 0.08125.
    EXPECT_NEAR(trace(0)[96], 0.1 * (1 - 3000.0 / 16000), 1e-9);
    page->chboxFFTFiltrationOnCh1()->click();
    // Unchecking the filter brings back the unfiltered line without a new block.
    EXPECT_NEAR(trace(0)[96], 0.1, 1e-9);

    // With automatic switching off in the options, a mask for B leaves its filter box unchecked.
    context.options.fft_avto_on_flt = false;
    page->setFilterMask(1, mask, true);
    EXPECT_FALSE(page->chboxFFTFiltrationOnCh2()->isChecked());
}

TEST_F(FftPageTest, HarmonicCountComesFromTheOptions) {
    page->showSamples(tones({{1000, 1.0}, {2000, 0.2}, {3000, 0.1}}), {}, kFs);
    EXPECT_EQ(text(page->lbFFTKNI3(0)), "0.10 ");
    context.options.fft_count_kni_ham = 1;
    // The page reads the options again only when this signal is emitted.
    emit context.optionsChanged();
    EXPECT_EQ(text(page->lbFFTKNI1(0)), "0.20 ");
    // Counting one harmonic leaves only the second, 0.2, in the total and nothing in the
    // third-order label.
    EXPECT_EQ(text(page->lbFFTKNI3(0)), "0.00 ");
    context.options.count_fft_sample_pipe = 16384;
    emit context.optionsChanged();
    page->sbFFTBufPipe()->click();
    // A changed stream block size applies in stream mode once the options signal has been emitted.
    EXPECT_EQ(page->blockSize(), 16384);
}

TEST_F(FftPageTest, ClearEmptiesTheView) {
    page->showSamples(tones({{1000, 1.0}}), {}, kFs);
    // Clearing drops the spectrum, its traces and labels, and returns the bottom axis to a new
    // page's Hz band.
    page->clearView();
    EXPECT_FALSE(page->hasSpectrum());
    EXPECT_EQ(page->chart()->seriesPointCount(page->seriesId(0)), 0u);
    EXPECT_EQ(text(page->lbFFTF1(0)), "");
    EXPECT_EQ(axis(Axis::Bottom), (AxisRange{0, 10000}));
}

TEST_F(FftPageTest, RunWithoutAnInstrumentEndsAtOnce) {
    QSignalSpy started(page.get(), &page::MeasuringPage::runStarted);
    QSignalSpy stopped(page.get(), &page::MeasuringPage::runStopped);
    // With no instrument the cyclic run stops as soon as it starts, and its controls return to
    // idle.
    page->sbFFTRun()->click();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_FALSE(page->isRunning());
    EXPECT_FALSE(page->sbFFTRun()->isChecked());
    EXPECT_EQ(page->sbFFTRun()->text(), "Цикл.");
    EXPECT_TRUE(page->sbFFTRunSingle()->isEnabled());
}

TEST_F(FftPageTest, SettingsRoundTrip) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/benchscope.ini").toStdString();
    // Knobs and buttons are set away from their defaults, so the return of each one shows.
    page->knFFTCh1()->SetIndexSelectData(3);
    page->knFFTCh2()->SetIndexSelectData(5);
    page->knFFTFrecDiv()->SetIndexSelectData(2);
    page->sbFFTOnCh2()->click();
    page->spbtFFTCh2dB()->click();
    page->spbtFFTCh20dB()->click();
    page->cbFFTKNIMax()->click();
    {
        // Written in its own block, so this IniFile is gone before the reader below opens the same
        // path.
        ini::IniFile ini(path);
        page->saveSettings(ini);
        ini.UpdateFile();
    }
    page::BenchContext other_context;
    // A second page on its own context, so only the file carries the settings across.
    FftPage other(other_context);
    ini::IniFile ini(path);
    other.loadSettings(ini);
    EXPECT_EQ(ini.ReadInteger("main", "knFFTCh2IndexSelectData", -1), 5);
    EXPECT_EQ(other.knFFTCh1()->IndexSelectData(), 3);
    EXPECT_EQ(other.knFFTCh2()->IndexSelectData(), 5);
    EXPECT_EQ(other.knFFTFrecDiv()->IndexSelectData(), 2);
    // Frequency position 2 gives 50 Hz per division, and 10 divisions make 500 Hz.
    EXPECT_DOUBLE_EQ(other.band(), 500);
    EXPECT_TRUE(other.sbFFTOnCh2()->isChecked());
    EXPECT_TRUE(other.spbtFFTCh2dB()->isChecked());
    EXPECT_TRUE(other.spbtFFTCh20dB()->isChecked());
    EXPECT_TRUE(other.spbtFFTCh20dB()->isEnabled());
    EXPECT_FALSE(other.cbFFTKNIMax()->isChecked());
    const QCPRange right = other.chart()->axisRange(Axis::Right);
    EXPECT_EQ((AxisRange{right.lower, right.upper}), (AxisRange{-60.1, 0.1}));
    const QCPRange left = other.chart()->axisRange(Axis::Left);
    EXPECT_EQ((AxisRange{left.lower, left.upper}), (AxisRange{0, 2}));  // 0.1 V per division
}

TEST_F(FftPageTest, RestartKeepsTheWindowAndTheMarkers) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/benchscope.ini").toStdString();
    // The window chosen with the keyboard, a marker dragged with the mouse.
    QComboBox* windows = page->cbFFTWinParam();
    // The focus goes to the box first, so that two Down presses move it from index 0 to 2.
    windows->setFocus();
    QTest::keyClick(windows, Qt::Key_Down);
    QTest::keyClick(windows, Qt::Key_Down);
    const int window = windows->currentIndex();
    ASSERT_EQ(window, 2);
    controls::ScopeChart* chart = page->chart();
    const int line = page->markers()->markerLine(2);
    // Replotted so that the chart's pixel positions are current before the drag.
    chart->replot();
    const QRect plot = chart->axisRect()->rect();
    const QPoint from(static_cast<int>(std::lround(chart->linePixel(line))), plot.center().y());
    QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(chart, from - QPoint(40, 0));
    QTest::mouseMove(chart, from - QPoint(80, 0));
    // The marker is dragged 80 pixels left in two 40-pixel moves.
    QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, from - QPoint(80, 0));
    const double moved = chart->lineValue(line);
    // Compared in Hz, axis value times unit, so the check does not rest on each page's axis unit.
    const double hz = moved * page->frequencyUnit();
    {
        ini::IniFile ini(path);
        page->saveSettings(ini);
        ini.UpdateFile();
    }
    page::BenchContext other_context;
    FftPage other(other_context);
    ini::IniFile ini(path);
    other.loadSettings(ini);
    EXPECT_EQ(other.cbFFTWinParam()->currentIndex(), window);
    EXPECT_NEAR(other.chart()->lineValue(other.markers()->markerLine(2)) * other.frequencyUnit(),
                hz, 1e-9 * hz);
    // Marker 1 was not moved and must come back at the same axis value.
    EXPECT_DOUBLE_EQ(other.chart()->lineValue(other.markers()->markerLine(1)),
                     chart->lineValue(page->markers()->markerLine(1)));
}

TEST_F(FftPageTest, SettingsWithBothChannelsOffKeepChannelA) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/bad.ini").toStdString();
    {
        ini::IniFile ini(path);
        // Both channels off, a knob index past the top and an unreadable frequency index.
        ini.WriteString("main", "sbFFTOnCh1", "0");
        ini.WriteString("main", "sbFFTOnCh2", "0");
        ini.WriteString("main", "knFFTCh1IndexSelectData", "250");
        ini.WriteString("main", "knFFTFrecDivIndexSelectData", "x");
        ini.UpdateFile();
    }
    ini::IniFile ini(path);
    page->loadSettings(ini);
    // With both channels off, A is turned back on.
    EXPECT_TRUE(page->sbFFTOnCh1()->isChecked());
    EXPECT_FALSE(page->sbFFTOnCh2()->isChecked());
    // Out of range: the top position (20 V: with no instrument open every
    // position is offered, as on the oscilloscope page).
    EXPECT_EQ(page->knFFTCh1()->IndexSelectData(), 10);
    // Unreadable, so the frequency knob keeps position 6.
    EXPECT_EQ(page->knFFTFrecDiv()->IndexSelectData(), 6);
}

}  // namespace
}  // namespace bench::analog
