/*
 * Builds and drives the motor-tester page: a cycle chart with a frame scroll bar, a parade chart
 * of per-cylinder windows with its own scroll bar, value labels and a settings panel. A run sends
 * the settings and starts the stream. tmrOsc then follows the sync marks of channel BaseTrigger
 * into scbFrames, and a frame change reads one cycle into `view` through show_cycle. drawCycle
 * draws that cycle; UpdateCharts recomputes the parade from `view` and redraws parade and labels,
 * so magnification, inversion or view-mode changes need no new read. The run, replay, save and
 * load paths all share BaseTrigger, SyncPerScreen and fs_.
 */
#include "benchscope/motor/motor_page.h"

#include <qcustomplot.h>

#include <QButtonGroup>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "benchscope/controls/osc_knob.h"
#include "benchscope/page/ui_hooks.h"
#include "platform/ini/IniFile.h"

namespace bench::motor {

namespace ui = bench::page::ui;

namespace {

const char* const kSection = "MotorTester";
// One colour per cylinder slot. The parade graph and the value label at the same index j both use
// it, so a trace and its label match.
const QColor kColours[kMaxCylinders] = {
    Qt::red,      Qt::blue,     QColor(0, 150, 0), Qt::magenta, QColor(200, 120, 0),
    Qt::darkCyan, Qt::darkGray, Qt::darkYellow};

QToolButton* toolButton(QWidget* parent, const char* name, const QString& text, const QString& hint,
                        bool checkable) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(text);
    b->setToolTip(hint);
    b->setCheckable(checkable);
    return b;
}

// Turns each range of a knob table into one scale entry carrying its value and unit, in table
// order, so the knob's index is also the index into that table.
QStringList scale(const auto& values, const char* unit) {
    QStringList codes;
    for (double v : values)
        codes << QStringLiteral("#v=%1 #d=%2").arg(v).arg(QString::fromUtf8(unit));
    return codes;
}

}  // namespace

TframeMotorTester::TframeMotorTester(MotorStream* stream, QWidget* parent)
    : MeasuringPage(parent), stream_(stream) {
    setObjectName(QStringLiteral("frameMotorTester1"));
    elapsed_.start();
    auto* root = new QHBoxLayout(this);

    auto* charts = new QVBoxLayout;
    chMotor = new QCustomPlot(this);
    chMotor->setObjectName(QStringLiteral("chMotor"));
    chMotor->setToolTip(QStringLiteral("Парад цилиндров"));
    chMotor->xAxis->setLabel(QStringLiteral("Время, с"));
    chMotor->yAxis2->setVisible(true);
    // Graph 0 is channel A on the left axis in kV; graph 1 is channel B on the right axis in
    // volts. drawCycle, DrawLastValues, the saved series and the loaded series all rely on this
    // order.
    chMotor->addGraph(chMotor->xAxis, chMotor->yAxis)->setPen(QPen(Qt::red));
    chMotor->addGraph(chMotor->xAxis, chMotor->yAxis2)->setPen(QPen(Qt::blue));
    chMotor1 = new QCustomPlot(this);
    chMotor1->setObjectName(QStringLiteral("chMotor1"));
    scbFrames = new QScrollBar(Qt::Horizontal, this);
    scbFrames->setObjectName(QStringLiteral("scbFrames"));
    // The frame bar has no range until marks arrive. The parade bar stays disabled until a
    // magnification above 1:1 is chosen.
    scbFrames->setRange(0, 0);
    ScrollBar1 = new QScrollBar(Qt::Horizontal, this);
    ScrollBar1->setObjectName(QStringLiteral("ScrollBar1"));
    ScrollBar1->setRange(0, 0);
    ScrollBar1->setEnabled(false);
    auto* values = new QHBoxLayout;
    for (int j = 0; j < kMaxCylinders; ++j) {
        lValues[static_cast<std::size_t>(j)] = new QLabel(this);
        lValues[static_cast<std::size_t>(j)]->setObjectName(QStringLiteral("lValues%1").arg(j));
        lValues[static_cast<std::size_t>(j)]->setFrameShape(QFrame::Box);
        values->addWidget(lValues[static_cast<std::size_t>(j)]);
    }
    // The cycle chart takes 2 parts of the height and the parade takes 3.
    charts->addWidget(chMotor, 2);
    charts->addWidget(scbFrames);
    charts->addWidget(chMotor1, 3);
    charts->addWidget(ScrollBar1);
    charts->addLayout(values);
    root->addLayout(charts, 1);

    pnMotorParams = new QWidget(this);
    pnMotorParams->setObjectName(QStringLiteral("pnMotorParams"));
    auto* p = new QVBoxLayout(pnMotorParams);
    auto* runRow = new QHBoxLayout;
    sbRun = toolButton(pnMotorParams, "sbRun", QStringLiteral("Цикл."), QString(), false);
    sbSingle = toolButton(pnMotorParams, "sbSingle", QStringLiteral("Однокр."), QString(), false);
    sbPlay = toolButton(pnMotorParams, "sbPlay", QStringLiteral("Воспроизведение"),
                        QStringLiteral("Воспроизведение"), true);
    runRow->addWidget(sbRun);
    runRow->addWidget(sbSingle);
    runRow->addWidget(sbPlay);
    p->addLayout(runRow);
    stTime = new QLabel(QStringLiteral("00:00"), pnMotorParams);
    stTime->setObjectName(QStringLiteral("stTime"));
    lRevo = new QLabel(QStringLiteral("???"), pnMotorParams);
    lRevo->setObjectName(QStringLiteral("lRevo"));
    p->addWidget(stTime);
    p->addWidget(lRevo);

    auto* form = new QGridLayout;
    cbMotorSch = new QComboBox(pnMotorParams);
    cbMotorSch->setObjectName(QStringLiteral("cbMotorSch"));
    for (const auto& o : firing_orders()) cbMotorSch->addItem(QString::fromStdString(o));
    cbSync = new QComboBox(pnMotorParams);
    cbSync->setObjectName(QStringLiteral("cbSync"));
    eWindow = new QSpinBox(pnMotorParams);
    eWindow->setObjectName(QStringLiteral("eWindow"));
    eWindow->setRange(kWindowMsMin, kWindowMsMax);
    eWindow->setValue(kWindowMsDefault);
    cbOscZoom = new QComboBox(pnMotorParams);
    cbOscZoom->setObjectName(QStringLiteral("cbOscZoom"));
    for (int k = 1; k <= kZoomCount; ++k) cbOscZoom->addItem(QStringLiteral("%1:1").arg(k));
    form->addWidget(new QLabel(QStringLiteral("Система"), pnMotorParams), 0, 0);
    form->addWidget(cbMotorSch, 0, 1);
    form->addWidget(new QLabel(QStringLiteral("Синхрониз."), pnMotorParams), 1, 0);
    form->addWidget(cbSync, 1, 1);
    form->addWidget(new QLabel(QStringLiteral("Ширина окна, мс"), pnMotorParams), 2, 0);
    form->addWidget(eWindow, 2, 1);
    form->addWidget(cbOscZoom, 3, 1);
    p->addLayout(form);

    auto* syncRow = new QHBoxLayout;
    sbOscTriggerSourceCh1 =
        toolButton(pnMotorParams, "sbOscTriggerSourceCh1", QStringLiteral("A"), QString(), true);
    sbOscTriggerSourceCh2 =
        toolButton(pnMotorParams, "sbOscTriggerSourceCh2", QStringLiteral("B"), QString(), true);
    spOscTriggerSigma = toolButton(pnMotorParams, "spOscTriggerSigma", QStringLiteral("s"),
                                   QStringLiteral("Полностью автоматическая синхронизация"), true);
    // The exclusive group keeps one sync source pressed. B is pressed by default, the same default
    // source as MotorFile.
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (auto* b : {sbOscTriggerSourceCh1, sbOscTriggerSourceCh2, spOscTriggerSigma}) {
        group->addButton(b);
        syncRow->addWidget(b);
    }
    sbOscTriggerSourceCh2->setChecked(true);
    p->addLayout(syncRow);

    auto* chRow = new QHBoxLayout;
    sbOscOnCh1 =
        toolButton(pnMotorParams, "sbOscOnCh1", QStringLiteral("Включен"), QString(), true);
    sbOscOnCh2 =
        toolButton(pnMotorParams, "sbOscOnCh2", QStringLiteral("Включен"), QString(), true);
    sbOscOnCh1->setChecked(true);
    sbOscOnCh2->setChecked(true);
    sbInvA = toolButton(pnMotorParams, "sbInvA", QStringLiteral("Инв. A"), QString(), true);
    sbInvB = toolButton(pnMotorParams, "sbInvB", QStringLiteral("Инв. B"), QString(), true);
    for (auto* b : {sbOscOnCh1, sbOscOnCh2, sbInvA, sbInvB}) chRow->addWidget(b);
    p->addLayout(chRow);

    knA = new controls::TOscKnob(pnMotorParams);
    knA->setObjectName(QStringLiteral("knA"));
    knA->SetScaleCode(scale(kRangeAKv, "K"));
    knA->SetIndexSelectData(kRangeADefault);
    knB = new controls::TOscKnob(pnMotorParams);
    knB->setObjectName(QStringLiteral("knB"));
    knB->SetScaleCode(scale(kRangeBVolts, "В"));
    knB->SetIndexSelectData(kRangeBDefault);
    auto* knobs = new QHBoxLayout;
    knobs->addWidget(knA);
    knobs->addWidget(knB);
    p->addLayout(knobs);

    auto* modes = new QGroupBox(QStringLiteral("Режим отображения"), pnMotorParams);
    auto* ml = new QVBoxLayout(modes);
    const char* modeNames[] = {"Горизонтальный", "Вертикальный", "С наложением"};
    for (int k = 0; k < 3; ++k) {
        RadioGroup1[static_cast<std::size_t>(k)] =
            new QRadioButton(QString::fromUtf8(modeNames[k]), modes);
        RadioGroup1[static_cast<std::size_t>(k)]->setObjectName(
            QStringLiteral("RadioGroup1_%1").arg(k));
        ml->addWidget(RadioGroup1[static_cast<std::size_t>(k)]);
    }
    RadioGroup1[0]->setChecked(true);
    p->addWidget(modes);
    lStatus = new QLabel(pnMotorParams);
    lStatus->setObjectName(QStringLiteral("lStatus"));
    p->addWidget(lStatus);
    lsbSetupHide = toolButton(pnMotorParams, "lsbSetupHide", QStringLiteral(">>"),
                              QStringLiteral("Скрыть панель настроек мотор-тестера"), false);
    p->addWidget(lsbSetupHide);
    p->addStretch();
    root->addWidget(pnMotorParams);
    lsbSetupShow = toolButton(this, "lsbSetupShow", QStringLiteral("<<"),
                              QStringLiteral("Показать панель настроек мотор-тестера"), false);
    lsbSetupShow->hide();
    root->addWidget(lsbSetupShow, 0, Qt::AlignTop);

    tmrOsc.setInterval(kTimerMs);
    tmrPlay.setInterval(kTimerMs);
    connect(&tmrOsc, &QTimer::timeout, this, &TframeMotorTester::tmrOscTimer);
    connect(&tmrPlay, &QTimer::timeout, this, &TframeMotorTester::tmrPlayTimer);
    connect(sbRun, &QToolButton::clicked, this, &TframeMotorTester::sbRunClick);
    // The single-run button runs the same slot as the cyclic one.
    connect(sbSingle, &QToolButton::clicked, this, &TframeMotorTester::sbRunClick);
    connect(sbPlay, &QToolButton::clicked, this, &TframeMotorTester::sbPlayClick);
    // Program-made range and value changes are wrapped in updatingScroll_, so tmrOscTimer and the
    // reset paths can move the bar without reading a cycle at each step. A user's drag always
    // reads.
    connect(scbFrames, &QScrollBar::valueChanged, this, [this] {
        if (!updatingScroll_) scbFramesChange();
    });
    connect(ScrollBar1, &QScrollBar::valueChanged, this, &TframeMotorTester::UpdateCharts);
    connect(cbMotorSch, &QComboBox::currentIndexChanged, this,
            &TframeMotorTester::cbMotorSchChange);
    // A different sync cylinder changes which mark opens the cycle, so this rereads instead of
    // only redrawing.
    connect(cbSync, &QComboBox::currentIndexChanged, this, &TframeMotorTester::scbFramesChange);
    connect(cbOscZoom, &QComboBox::currentIndexChanged, this, &TframeMotorTester::cbOscZoomChange);
    connect(eWindow, &QSpinBox::valueChanged, this, &TframeMotorTester::eWindowChange);
    connect(knA, &controls::TOscKnob::changed, this, &TframeMotorTester::knAChange);
    connect(knB, &controls::TOscKnob::changed, this, &TframeMotorTester::knBChange);
    for (auto* b :
         {sbOscTriggerSourceCh1, sbOscTriggerSourceCh2, spOscTriggerSigma, sbInvA, sbInvB})
        connect(b, &QToolButton::toggled, this, [this](bool) {
            if (TestActive) SetParameters();
            UpdateCharts();
        });
    for (auto* b : {sbOscOnCh1, sbOscOnCh2})
        connect(b, &QToolButton::toggled, this, [this, b](bool on) {
            // At least one channel stays on.
            if (!on && !sbOscOnCh1->isChecked() && !sbOscOnCh2->isChecked()) b->setChecked(true);
            // Re-checking inside the handler emits toggled again with on true. That nested call
            // sets the label, and this call then sets the same text for the final state.
            b->setText(b->isChecked() ? QStringLiteral("Включен") : QStringLiteral("Выключен"));
        });
    for (auto* r : RadioGroup1)
        connect(r, &QRadioButton::toggled, this, [this](bool on) {
            // Each radio change emits toggled for the button leaving and for the one arriving;
            // acting only on `on` gives one redraw per change.
            if (on) RadioGroup1Click();
        });
    connect(lsbSetupHide, &QToolButton::clicked, this, &TframeMotorTester::lsbSetupHideClick);
    connect(lsbSetupShow, &QToolButton::clicked, this, &TframeMotorTester::lsbSetupShowClick);
    // setCurrentIndex emits nothing when the index is already current, so cbMotorSchChange is
    // called directly to fill cbSync at least once.
    cbMotorSch->setCurrentIndex(kFiringOrderDefault);
    cbMotorSchChange();
    // Symmetric default ranges put zero in the middle of each axis; applyRanges then keeps that
    // zero while scaling to the knobs' spans.
    chMotor->yAxis->setRange(-kRangeAKv[kRangeADefault], kRangeAKv[kRangeADefault]);
    chMotor->yAxis2->setRange(-kRangeBVolts[kRangeBDefault], kRangeBVolts[kRangeBDefault]);
    applyRanges();
}

// Both timers stop before the stream, so no tick reaches a stopped stream. The stream is stopped
// only when a run is active.
TframeMotorTester::~TframeMotorTester() {
    detachFromChildren();
    tmrOsc.stop();
    tmrPlay.stop();
    if (TestActive && stream_ != nullptr) stream_->StopStreaming();
}

QAbstractButton* TframeMotorTester::singleRunButton() const {
    return sbSingle;
}
QAbstractButton* TframeMotorTester::cyclicRunButton() const {
    return sbRun;
}

// The current run is stopped on the old stream before the pointer is replaced.
void TframeMotorTester::setStream(MotorStream* stream) {
    stopRun();
    stream_ = stream;
}

// fs_ turns sample indices into seconds in every chart and goes into each cycle request and setup.
void TframeMotorTester::setFamily(const QString& family) {
    fs_ = sampling_frequency(family.toStdString());
}

// An installed clock replaces the elapsed timer for all timing on the page: run time, stall
// detection and replay.
qint64 TframeMotorTester::now() const {
    return clock ? clock() : elapsed_.elapsed();
}

// Sigma wins over the two channel buttons; with neither A nor sigma pressed, the source is B.
SyncSource TframeMotorTester::source() const {
    if (spOscTriggerSigma->isChecked()) return SyncSource::Sigma;
    return sbOscTriggerSourceCh1->isChecked() ? SyncSource::A : SyncSource::B;
}

int TframeMotorTester::cylinders() const {
    return cylinder_count(cbMotorSch->currentText().toStdString());
}

MotorSetup TframeMotorTester::setup() const {
    MotorSetup s;
    s.range_a = knA->IndexSelectData();
    s.range_b = knB->IndexSelectData();
    s.fs = fs_;
    s.cylinders = cylinders();
    s.source = source();
    s.invert_a = sbInvA->isChecked();
    s.invert_b = sbInvB->isChecked();
    s.trigger_level_a = TriggerLevelA;
    s.trigger_level_b = TriggerLevelB;
    return s;
}

// Describes the cycle to read and the parade to compute from it. f is the parade bar's position as
// a share of its whole length, and g is the visible share. At zoom 4 the bar has page step 250 and
// maximum 750, so value 500 gives f = 500/1000 = 0.5 and g = 0.25. At 1:1 f is 0 and g is 1.
CycleRequest TframeMotorTester::request() const {
    CycleRequest r;
    r.base = BaseTrigger;
    r.per_screen = SyncPerScreen;
    r.position = scbFrames->value();
    // An empty cbSync reports -1, which is read as the first cylinder.
    r.sync_index = std::max(cbSync->currentIndex(), 0);
    r.cylinders = cylinders();
    r.window_ms = eWindow->value();
    r.fs = fs_;
    r.pulse_level = PulseLevel;
    const int zoom = cbOscZoom->currentIndex() + 1;
    // The guard keeps a bar of zero length from dividing by zero.
    const int range = ScrollBar1->maximum() + ScrollBar1->pageStep();
    r.f = range > 0 ? static_cast<double>(ScrollBar1->value()) / range : 0.0;
    r.g = zoom > 1 ? 1.0 / zoom : 1.0;
    r.invert_a = sbInvA->isChecked();
    return r;
}

void TframeMotorTester::fail(const QString& text) {
    lStatus->setText(text);
    emit statusMessage(text);
}

// BaseTrigger and SyncPerScreen follow the source and the cylinder count even without a stream,
// because scrolling, replay and saving read them. Only the push to the instrument needs the
// stream. A refused setting is reported by the name that apply_parameters returns.
void TframeMotorTester::SetParameters() {
    const SyncSource s = source();
    BaseTrigger = base_trigger(s);
    SyncPerScreen = sync_per_screen(s, cylinders());
    if (stream_ == nullptr) return;
    std::string failed;
    if (!apply_parameters(*stream_, setup(), &failed))
        fail(QStringLiteral("Прибор не принял настройку: %1").arg(QString::fromStdString(failed)));
}

// Starting resets the run clocks, the mark-following state and the frame bar before the stream
// starts, so a new run does not scroll into the marks of the last one. A refused start leaves the
// page stopped with the error shown. A click while running stops the run.
void TframeMotorTester::sbRunClick() {
    if (!TestActive) {
        if (stream_ == nullptr) {
            fail(page::kNoInstrumentToRun);
            return;
        }
        // Settings are sent before StartStreamingData, so the stream begins with the current
        // setup.
        SetParameters();
        startTime_ = lastUpdateTime_ = now();
        scroll_ = FrameScroll{};
        lastCount_ = 0;
        updatingScroll_ = true;
        scbFrames->setRange(0, 0);
        updatingScroll_ = false;
        if (!stream_->StartStreamingData()) {
            fail(page::kNoInstrumentToRun);
            return;
        }
        TestActive = true;
        sbRun->setText(QStringLiteral("Сброс"));
        sbRun->setStyleSheet(QStringLiteral("color: red"));
        sbSingle->setEnabled(false);
        tmrOsc.start();
        emit runStarted();
    } else {
        stopRun();
    }
}

// Does nothing when no run is active, so callers may use it without checking.
void TframeMotorTester::stopRun() {
    if (!TestActive) return;
    tmrOsc.stop();
    if (stream_ != nullptr) stream_->StopStreaming();
    TestActive = false;
    sbRun->setText(QStringLiteral("Цикл."));
    sbRun->setStyleSheet(QStringLiteral("color: green"));
    sbSingle->setEnabled(true);
    emit runStopped();
}

// Each tick hands the mark count and the pre-buffer start to follow_marks, which updates scroll_
// and lastCount_. Only when it reports `enough` is the bar moved, under updatingScroll_, and a
// cycle is read only when the count changed, so an idle stream costs no reads. If no new marks
// came within kStallMs, the newest 1000 raw samples are drawn instead.
void TframeMotorTester::tmrOscTimer() {
    if (stream_ == nullptr) return;
    const long long m = stream_->GetMarkCount(BaseTrigger);
    const long long pre = stream_->GetPreBufferStart();
    const auto r = follow_marks(scroll_, lastCount_, m, SyncPerScreen, pre, [this](long long i) {
        return stream_->GetSyncMark(BaseTrigger, i);
    });
    if (r.enough) {
        if (r.count_changed) lastUpdateTime_ = now();
        // A falling count is logged together with the new count.
        if (r.count_fell)
            emit logLine(
                QStringLiteral("Мотор-тестер: число меток уменьшилось (%1), поток начат заново")
                    .arg(m));
        updatingScroll_ = true;
        scbFrames->setRange(static_cast<int>(scroll_.min), static_cast<int>(scroll_.max));
        scbFrames->setValue(static_cast<int>(scroll_.position));
        updatingScroll_ = false;
        if (r.count_changed) scbFramesChange();
    }
    stTime->setText(QString::fromStdString(clock_text((now() - startTime_) / 1000.0)));
    if (now() - lastUpdateTime_ > kStallMs) DrawLastValues(-1, 1000);
}

// Reads one cycle at the bar's position into `view`. iUsefulLen is taken even when nothing is
// shown; the speed, clock and charts change only for a shown cycle. When stopped, the clock shows
// the cycle's end mark in seconds: end mark 400000 at 200000 Hz gives 2 s.
void TframeMotorTester::scbFramesChange() {
    if (stream_ == nullptr) return;
    view = show_cycle(*stream_, request());
    iUsefulLen = view.cut.useful;
    if (!view.shown) return;
    Revo = view.rpm;
    lRevo->setText(QString::fromStdString(revo_text(Revo)));
    if (!TestActive)
        stTime->setText(
            QString::fromStdString(clock_text(static_cast<double>(view.end_mark) / fs_)));
    drawCycle();
    UpdateCharts();
}

// Plots both series of the cycle against time i / fs_, over an x range of view.cut.length samples.
// Inversion reverses the axes and leaves the data as it is.
void TframeMotorTester::drawCycle() {
    QVector<double> x, a, b;
    for (std::size_t i = 0; i < view.a_kv.size(); ++i) {
        x << static_cast<double>(i) / fs_;
        a << view.a_kv[i];
        b << view.b_volts[i];
    }
    chMotor->graph(0)->setData(x, a, true);
    chMotor->graph(1)->setData(x, b, true);
    chMotor->graph(0)->setVisible(sbOscOnCh1->isChecked());
    chMotor->graph(1)->setVisible(sbOscOnCh2->isChecked());
    chMotor->xAxis->setRange(0, static_cast<double>(view.cut.length) / fs_);
    chMotor->yAxis->setRangeReversed(sbInvA->isChecked());
    chMotor->yAxis2->setRangeReversed(sbInvB->isChecked());
    chMotor->replot(QCustomPlot::rpQueuedReplot);
}

// Has no effect until a cycle has been shown. After that, update_parade recomputes the windows and
// values from the cycle held in `view`.
void TframeMotorTester::UpdateCharts() {
    if (!view.shown) return;
    update_parade(view, request());
    drawParade();
    showValues();
}

// Rebuilds the parade layout each time: one axis rect per unfolded cylinder, side by side
// (horizontal) or stacked (vertical), or one shared rect (overlap). Each rect's y range is ± the
// knob A range, reversed for inversion, and its x range runs from the window's first x to its
// last. In overlap mode each later window sets the shared x range again, so the last one drawn
// decides it.
void TframeMotorTester::drawParade() {
    const int n = cylinders();
    chMotor1->clearGraphs();
    chMotor1->plotLayout()->clear();
    const double span = kRangeAKv[static_cast<std::size_t>(knA->IndexSelectData())];
    const auto seq = firing_sequence(cbMotorSch->currentText().toStdString());
    QCPAxisRect* shared = nullptr;
    // The loop is bounded by both the combo's cylinder count and the windows read, since the two
    // can disagree.
    for (int j = 0; j < n && j < static_cast<int>(view.windows.size()); ++j) {
        if (folded[static_cast<std::size_t>(j)]) continue;
        QCPAxisRect* rect = shared;
        // In overlap mode only the first drawn cylinder creates a rect; the rest reuse `shared`.
        if (rect == nullptr || viewMode != ViewMode::vmOverlap) {
            rect = new QCPAxisRect(chMotor1);
            if (viewMode == ViewMode::vmVertical)
                chMotor1->plotLayout()->addElement(chMotor1->plotLayout()->rowCount(), 0, rect);
            else if (viewMode == ViewMode::vmHorizontal)
                chMotor1->plotLayout()->addElement(0, chMotor1->plotLayout()->columnCount(), rect);
            else
                chMotor1->plotLayout()->addElement(0, 0, rect);
            rect->axis(QCPAxis::atLeft)->setRange(-span, span);
            rect->axis(QCPAxis::atLeft)->setRangeReversed(sbInvA->isChecked());
            shared = rect;
        }
        const auto& w = view.windows[static_cast<std::size_t>(j)];
        auto* g = chMotor1->addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
        // The name comes from the firing sequence and the colour from slot j.
        g->setName(QStringLiteral("%1").arg(seq[static_cast<std::size_t>(j)]));
        g->setPen(QPen(kColours[j]));
        g->setData(QVector<double>(w.x.begin(), w.x.end()), QVector<double>(w.y.begin(), w.y.end()),
                   true);
        if (!w.x.empty()) rect->axis(QCPAxis::atBottom)->setRange(w.x.front(), w.x.back());
    }
    chMotor1->replot(QCustomPlot::rpQueuedReplot);
}

// One label per slot, hidden past the cylinder count or past the values computed. Each label shows
// the cylinder number from the firing sequence, then peak, level and time to one decimal, in its
// parade colour. A failed computation is reported through fail on every redraw.
void TframeMotorTester::showValues() {
    const int n = cylinders();
    const auto seq = firing_sequence(cbMotorSch->currentText().toStdString());
    for (int j = 0; j < kMaxCylinders; ++j) {
        QLabel* l = lValues[static_cast<std::size_t>(j)];
        if (j >= n || j >= static_cast<int>(view.values.size())) {
            l->hide();
            continue;
        }
        const auto& v = view.values[static_cast<std::size_t>(j)];
        l->setText(QStringLiteral("%1\n%2 kV\n%3 kV\n%4 ms")
                       .arg(seq[static_cast<std::size_t>(j)])
                       .arg(v.peak, 0, 'f', 1)
                       .arg(v.level, 0, 'f', 1)
                       .arg(v.time, 0, 'f', 1));
        l->setStyleSheet(QStringLiteral("color: %1").arg(kColours[j].name()));
        l->show();
    }
    if (view.calc_failed) fail(QStringLiteral("Ошибка расчета параметров"));
}

// Shows `count` raw samples of both channels. A start below 0 takes the newest ones, clamped at
// the first sample: with total 300 and count 1000, reading starts at 0. Indices are offset by the
// pre-buffer start, and channel A is scaled by kVoltKoeff to kV as in a_kv.
void TframeMotorTester::DrawLastValues(long long start, int count) {
    if (stream_ == nullptr) return;
    const long long total = stream_->GetSampleCount();
    const long long pre = stream_->GetPreBufferStart();
    const long long from = start < 0 ? std::max<long long>(total - count, 0) : start;
    std::vector<double> a(static_cast<std::size_t>(count)), b(static_cast<std::size_t>(count));
    stream_->GetChannelDataArray(0, a.data(), pre + from, count);
    stream_->GetChannelDataArray(1, b.data(), pre + from, count);
    QVector<double> x, ya, yb;
    for (int i = 0; i < count; ++i) {
        x << i / fs_;
        ya << kVoltKoeff * a[static_cast<std::size_t>(i)];
        yb << b[static_cast<std::size_t>(i)];
    }
    chMotor->graph(0)->setData(x, ya, true);
    chMotor->graph(1)->setData(x, yb, true);
    chMotor->xAxis->setRange(0, count / fs_);
    chMotor->replot(QCustomPlot::rpQueuedReplot);
    Revo.reset();
    lRevo->setText(QStringLiteral("???"));
}

// Refills cbSync with the cylinder numbers in firing order and keeps the previous index when it
// still exists; index 5 falls back to 0 after a switch to four cylinders. The blocker stops clear
// and addItem from triggering a read per step; callers read once afterwards.
void TframeMotorTester::refillSync() {
    const int previous = cbSync->currentIndex();
    const auto seq = firing_sequence(cbMotorSch->currentText().toStdString());
    QSignalBlocker block(cbSync);
    cbSync->clear();
    for (int c : seq) cbSync->addItem(QString::number(c));
    cbSync->setCurrentIndex(previous >= 0 && previous < static_cast<int>(seq.size()) ? previous
                                                                                     : 0);
}

// The cylinder count decides SyncPerScreen, so a running test gets the settings again before the
// reread.
void TframeMotorTester::cbMotorSchChange() {
    refillSync();
    if (TestActive) SetParameters();
    scbFramesChange();
}

// Each axis keeps the share of its span that lies below zero and takes the new total span 2 *
// half. From -2..10 with half 5, zero sits at 2/12, giving -1.67..8.33. An axis of zero size
// becomes -half..half.
void TframeMotorTester::applyRanges() {
    const double a = kRangeAKv[static_cast<std::size_t>(knA->IndexSelectData())];
    const double b = kRangeBVolts[static_cast<std::size_t>(knB->IndexSelectData())];
    // Keep the zero where it is: scale the span around it.
    auto rescale = [](QCPAxis* axis, double half) {
        const QCPRange r = axis->range();
        const double span = r.size() > 0 ? r.size() : 2 * half;
        const double zeroAt = r.size() > 0 ? -r.lower / span : 0.5;
        axis->setRange(-zeroAt * 2 * half, (1 - zeroAt) * 2 * half);
    };
    rescale(chMotor->yAxis, a);
    rescale(chMotor->yAxis2, b);
    chMotor->replot(QCustomPlot::rpQueuedReplot);
}

// Knob A also sets the parade's y range, so the parade is rebuilt. Knob B only affects the cycle
// chart's right axis.
void TframeMotorTester::knAChange() {
    applyRanges();
    if (TestActive) SetParameters();
    UpdateCharts();
}

void TframeMotorTester::knBChange() {
    applyRanges();
    if (TestActive) SetParameters();
}

// The parade bar spans 0..1000 with a page of 1000/zoom: at 3:1 the page is 333 and the maximum
// 667. At 1:1 the maximum is 0 and the bar is disabled.
void TframeMotorTester::cbOscZoomChange() {
    const int zoom = cbOscZoom->currentIndex() + 1;
    const int range = 1000;
    ScrollBar1->setPageStep(range / zoom);
    ScrollBar1->setRange(0, range - range / zoom);
    ScrollBar1->setEnabled(zoom > 1);
    UpdateCharts();
}

void TframeMotorTester::eWindowChange() {
    scbFramesChange();
}

// The radio buttons are taken in ViewMode's order: button k becomes ViewMode k.
void TframeMotorTester::RadioGroup1Click() {
    for (int k = 0; k < 3; ++k)
        if (RadioGroup1[static_cast<std::size_t>(k)]->isChecked())
            viewMode = static_cast<ViewMode>(k);
    UpdateCharts();
}

// Folds every slot except `keep`; a keep outside 0..kMaxCylinders-1 folds them all.
void TframeMotorTester::N2Click(int keep) {
    for (int j = 0; j < kMaxCylinders; ++j) folded[static_cast<std::size_t>(j)] = j != keep;
    UpdateCharts();
}

void TframeMotorTester::N3Click() {
    folded.fill(false);
    UpdateCharts();
}

// Replay starts from the time and the frame of this click; tmrPlay then moves the frame bar.
void TframeMotorTester::sbPlayClick() {
    if (sbPlay->isChecked()) {
        startPlay_ = now();
        startPosition_ = scbFrames->value();
        tmrPlay.start();
    } else {
        tmrPlay.stop();
    }
}

// Each tick gives replay_position the milliseconds since play began, the mark at the starting
// frame, the current frame and the mark count. The bar moves only to a new frame that is not
// negative, and that move reads and draws the cycle through the bar's signal. At the last frame
// replay stops, the button is released and the bar returns to frame 0.
void TframeMotorTester::tmrPlayTimer() {
    if (stream_ == nullptr) return;
    const double t = static_cast<double>(now() - startPlay_);
    const long long m0 = stream_->GetSyncMark(BaseTrigger, startPosition_);
    const long long c = stream_->GetMarkCount(BaseTrigger);
    const long long k = replay_position(t, m0, scbFrames->value(), c, fs_, [this](long long i) {
        return stream_->GetSyncMark(BaseTrigger, i);
    });
    if (k >= 0 && k != scbFrames->value()) scbFrames->setValue(static_cast<int>(k));
    if (scbFrames->value() >= scbFrames->maximum()) {
        tmrPlay.stop();
        sbPlay->setChecked(false);
        scbFrames->setValue(0);
    }
}

void TframeMotorTester::lsbSetupHideClick() {
    pnMotorParams->hide();
    lsbSetupHide->hide();
    lsbSetupShow->show();
}

void TframeMotorTester::lsbSetupShowClick() {
    pnMotorParams->show();
    lsbSetupHide->show();
    lsbSetupShow->hide();
}

// Empties both charts, the labels and `view`. With an empty view UpdateCharts does nothing until
// the next cycle is read.
void TframeMotorTester::Clear() {
    chMotor->graph(0)->data()->clear();
    chMotor->graph(1)->data()->clear();
    chMotor1->clearGraphs();
    chMotor->replot(QCustomPlot::rpQueuedReplot);
    chMotor1->replot(QCustomPlot::rpQueuedReplot);
    view = CycleView{};
    for (auto* l : lValues) l->clear();
}

// The parade axis is written as ± the knob A range, the range drawParade gives it, and not read
// from chMotor1.
void TframeMotorTester::SaveOptions(ini::IniFile& ini) const {
    ini.WriteInteger(kSection, "knAIndexSelectData", knA->IndexSelectData());
    ini.WriteInteger(kSection, "knBIndexSelectData", knB->IndexSelectData());
    ini.WriteBool(kSection, "sbOscOnCh1Down", sbOscOnCh1->isChecked());
    ini.WriteBool(kSection, "sbOscOnCh2Down", sbOscOnCh2->isChecked());
    ini.WriteBool(kSection, "sbOscTriggerSourceCh1.Down", sbOscTriggerSourceCh1->isChecked());
    ini.WriteBool(kSection, "sbOscTriggerSourceCh2.Down", sbOscTriggerSourceCh2->isChecked());
    ini.WriteBool(kSection, "spOscTriggerSigma.Down", spOscTriggerSigma->isChecked());
    ini.WriteFloat(kSection, "chMotorLeftAxisMinimum", chMotor->yAxis->range().lower);
    ini.WriteFloat(kSection, "chMotorLeftAxisMaximum", chMotor->yAxis->range().upper);
    ini.WriteFloat(kSection, "chMotorRightAxisMinimum", chMotor->yAxis2->range().lower);
    ini.WriteFloat(kSection, "chMotorRightAxisMaximum", chMotor->yAxis2->range().upper);
    const double a = kRangeAKv[static_cast<std::size_t>(knA->IndexSelectData())];
    ini.WriteFloat(kSection, "chMotor1LeftAxisMinimum", -a);
    ini.WriteFloat(kSection, "chMotor1LeftAxisMaximum", a);
    ini.WriteFloat(kSection, "TriggerLevelA", TriggerLevelA);
    ini.WriteFloat(kSection, "TriggerLevelB", TriggerLevelB);
    ini.WriteInteger(kSection, "cbMotorSch", cbMotorSch->currentIndex());
    ini.WriteInteger(kSection, "cbSync", cbSync->currentIndex());
}

// Restores the options, checking each index against its list and each float for being finite, with
// the default as fallback. The firing order is set before cbSync because changing it refills
// cbSync's items, and the sync index must be checked against the new list. Loaded axis ranges keep
// only their zero position, since applyRanges then rescales them to the knob spans.
void TframeMotorTester::LoadOptions(ini::IniFile& ini) {
    auto index = [&](const char* key, int def, int count) {
        const int v = ini.ReadInteger(kSection, key, def);
        return v >= 0 && v < count ? v : def;
    };
    PulseLevel = ini.ReadFloat(kSection, "PulseLevel", 0.0);
    if (!std::isfinite(PulseLevel)) PulseLevel = 0.0;
    cbMotorSch->setCurrentIndex(index("cbMotorSch", kFiringOrderDefault, cbMotorSch->count()));
    cbSync->setCurrentIndex(index("cbSync", 0, cbSync->count()));
    knA->SetIndexSelectData(
        index("knAIndexSelectData", kRangeADefault, static_cast<int>(kRangeAKv.size())));
    knB->SetIndexSelectData(
        index("knBIndexSelectData", kRangeBDefault, static_cast<int>(kRangeBVolts.size())));
    sbOscOnCh1->setChecked(ini.ReadBool(kSection, "sbOscOnCh1Down", true));
    sbOscOnCh2->setChecked(ini.ReadBool(kSection, "sbOscOnCh2Down", true));
    // Sigma is tried first, then A, with B as the fallback, the same order as source().
    if (ini.ReadBool(kSection, "spOscTriggerSigma.Down", false))
        spOscTriggerSigma->setChecked(true);
    else if (ini.ReadBool(kSection, "sbOscTriggerSourceCh1.Down", false))
        sbOscTriggerSourceCh1->setChecked(true);
    else
        sbOscTriggerSourceCh2->setChecked(true);
    auto finite = [&](const char* key, double def) {
        const double v = ini.ReadFloat(kSection, key, def);
        return std::isfinite(v) ? v : def;
    };
    TriggerLevelA = finite("TriggerLevelA", TriggerLevelA);
    TriggerLevelB = finite("TriggerLevelB", TriggerLevelB);
    chMotor->yAxis->setRange(finite("chMotorLeftAxisMinimum", -6),
                             finite("chMotorLeftAxisMaximum", 6));
    chMotor->yAxis2->setRange(finite("chMotorRightAxisMinimum", -0.6),
                              finite("chMotorRightAxisMaximum", 0.6));
    applyRanges();
}

// Builds a MotorFile from the controls and charts and writes it. A name without ".DAT" anywhere in
// it, in any case, gets ".dat": "run" becomes "run.dat" and "run.DAT" stays as it is. An existing
// file is replaced only after a Yes. Returns false on a refusal or on any write error, which is
// also shown in a message box.
bool TframeMotorTester::SaveToFile(const QString& chosen) {
    QString name = chosen;
    if (!name.toUpper().contains(QStringLiteral(".DAT"))) name += QStringLiteral(".dat");
    MotorFile f;
    f.window_ms = eWindow->value();
    f.zoom = cbOscZoom->currentIndex();
    f.on_a = sbOscOnCh1->isChecked();
    f.on_b = sbOscOnCh2->isChecked();
    f.range_a = knA->IndexSelectData();
    f.range_b = knB->IndexSelectData();
    f.trigger_level_a = TriggerLevelA;
    f.trigger_level_b = TriggerLevelB;
    f.left_max = chMotor->yAxis->range().upper;
    f.left_min = chMotor->yAxis->range().lower;
    f.right_max = chMotor->yAxis2->range().upper;
    f.right_min = chMotor->yAxis2->range().lower;
    f.bottom_max = chMotor->xAxis->range().upper;
    f.bottom_min = chMotor->xAxis->range().lower;
    f.revo = Revo.value_or(0);
    // Values fill at most kMaxCylinders slots; slots without values keep 0.
    for (std::size_t j = 0; j < view.values.size() && j < kMaxCylinders; ++j) {
        f.level[j] = view.values[j].level;
        f.peak[j] = view.values[j].peak;
        f.time[j] = view.values[j].time;
    }
    f.firing_order = cbMotorSch->currentIndex();
    f.sync = source();
    if (remarkText) f.remark = remarkText().toStdU16String();
    // Copies a graph's points with the axis ranges they were shown on; LoadFromFile later keeps
    // only the points inside the saved x range.
    auto series = [](QCPGraph* g, const QCPRange& x, const QCPRange& y) {
        MotorSeries s{x.lower, x.upper, y.lower, y.upper, {}, {}};
        for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it) {
            s.x.push_back(it->key);
            s.y.push_back(it->value);
        }
        return s;
    };
    f.series.push_back(series(chMotor->graph(0), chMotor->xAxis->range(), chMotor->yAxis->range()));
    f.series.push_back(
        series(chMotor->graph(1), chMotor->xAxis->range(), chMotor->yAxis2->range()));
    const int n = cylinders();
    // One series per cylinder is always written, empty when no window exists, because the reader
    // expects exactly 2 plus the cylinder count.
    for (int j = 0; j < n; ++j) {
        MotorSeries s;
        if (j < static_cast<int>(view.windows.size())) {
            const auto& w = view.windows[static_cast<std::size_t>(j)];
            s.x = w.x;
            s.y = w.y;
            if (!w.x.empty()) {
                s.x_min = w.x.front();
                s.x_max = w.x.back();
            }
            const double a = kRangeAKv[static_cast<std::size_t>(f.range_a)];
            s.y_min = -a;
            s.y_max = a;
        }
        f.series.push_back(std::move(s));
    }
    if (QFileInfo::exists(name) &&
        ui::message(this, QString(), QStringLiteral("Файл %1 уже существует.\rЗаменить?").arg(name),
                    ui::Buttons::YesNo, ui::Icon::Question) != ui::Answer::Yes)
        return false;
    // Written beside the target and renamed over it, so a failed save
    // leaves the old file as it was.
    const std::string tmp = (name + QStringLiteral(".part")).toStdString();
    try {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw MotorFileError(MotorFileError::Kind::Io, "cannot create the file");
        write_motor_file(out, f, stream_, BaseTrigger,
                         [this](int pc) { emit statusMessage(QStringLiteral("%1 %").arg(pc)); });
        out.close();
        if (!out) throw MotorFileError(MotorFileError::Kind::Io, "cannot write the file");
        // QFile::rename does not replace an existing file, so the target is removed first.
        QFile::remove(name);
        if (!QFile::rename(QString::fromStdString(tmp), name))
            throw MotorFileError(MotorFileError::Kind::Io, "cannot rename the file");
    } catch (const MotorFileError&) {
        // Any failure removes the partial file.
        QFile::remove(QString::fromStdString(tmp));
        ui::message(this, QString(), QStringLiteral("Не удалось записать файл %1").arg(name),
                    ui::Buttons::Ok, ui::Icon::Critical);
        return false;
    }
    return true;
}

// Reads and checks the whole file before touching the page, so a refused file leaves the current
// view and run as they were. The message names the error kind and gives the reason for a damaged
// file.
bool TframeMotorTester::LoadFromFile(const QString& name) {
    MotorFile f;
    try {
        std::ifstream in(name.toStdString(), std::ios::binary);
        if (!in) throw MotorFileError(MotorFileError::Kind::Io, "cannot open");
        in.seekg(0, std::ios::end);
        // tellg returns -1 on failure; clamping that gives size 0, which the reader refuses as an
        // unknown format.
        const auto size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
        in.seekg(0);
        f = read_motor_file(in, size,
                            [this](int pc) { emit statusMessage(QStringLiteral("%1 %").arg(pc)); });
    } catch (const MotorFileError& e) {
        const QString why =
            e.kind() == MotorFileError::Kind::UnknownFormat
                ? QStringLiteral("Не известный формат файла.")
            : e.kind() == MotorFileError::Kind::Io
                ? QStringLiteral("Файл не удалось прочитать.")
                : QStringLiteral("Файл поврежден (%1).").arg(QString::fromStdString(e.what()));
        ui::message(this, QString(),
                    QStringLiteral("Не возможно открыть выбранный файл:\r%1\r%2").arg(name, why),
                    ui::Buttons::Ok, ui::Icon::Critical);
        return false;
    }
    // The file is whole and checked: now the page takes it.
    stopRun();
    Clear();
    cbMotorSch->setCurrentIndex(f.firing_order);
    eWindow->setValue(f.window_ms);
    cbOscZoom->setCurrentIndex(f.zoom);
    // A file with both channels off still turns channel A on, in keeping with the page's rule that
    // one channel stays on.
    sbOscOnCh1->setChecked(f.on_a || !f.on_b);
    sbOscOnCh2->setChecked(f.on_b);
    knA->SetIndexSelectData(f.range_a);
    knB->SetIndexSelectData(f.range_b);
    TriggerLevelA = f.trigger_level_a;
    TriggerLevelB = f.trigger_level_b;
    (f.sync == SyncSource::A       ? sbOscTriggerSourceCh1
     : f.sync == SyncSource::Sigma ? spOscTriggerSigma
                                   : sbOscTriggerSourceCh2)
        ->setChecked(true);
    // These are set directly and not through SetParameters, so loading sends nothing to the
    // instrument.
    BaseTrigger = base_trigger(f.sync);
    SyncPerScreen = sync_per_screen(f.sync, cylinders());
    if (setRemarkText) setRemarkText(QString::fromStdU16String(f.remark));
    chMotor->yAxis->setRange(f.left_min, f.left_max);
    chMotor->yAxis2->setRange(f.right_min, f.right_max);
    chMotor->xAxis->setRange(f.bottom_min, f.bottom_max);
    // Only the first two series are drawn, filtered to their saved x range; the per-cylinder
    // series are not drawn from the file.
    for (int k = 0; k < 2 && k < static_cast<int>(f.series.size()); ++k) {
        const auto& s = f.series[static_cast<std::size_t>(k)];
        QVector<double> x, y;
        for (std::size_t i = 0; i < s.x.size(); ++i)
            if (s.x[i] >= s.x_min && s.x[i] <= s.x_max) {
                x << s.x[i];
                y << s.y[i];
            }
        chMotor->graph(k)->setData(x, y, true);
    }
    chMotor->replot(QCustomPlot::rpQueuedReplot);
    // A stored speed of 0 or less is shown as unknown.
    Revo = f.revo > 0 ? std::optional<int>(f.revo) : std::nullopt;
    lRevo->setText(QString::fromStdString(revo_text(Revo)));
    updatingScroll_ = true;
    scbFrames->setRange(0, 0);
    updatingScroll_ = false;
    // Samples go back only into an existing stream that takes them all. The mark-following state
    // is then reset, and one timer tick runs by hand to show the newest cycle. If that tick showed
    // nothing, a read at the bar's position follows. The load counts as done even without samples
    // or a stream: the file's settings and charts are already on the page.
    if (f.has_samples && stream_ != nullptr && restore_samples(*stream_, f, BaseTrigger)) {
        scroll_ = FrameScroll{};
        lastCount_ = 0;
        tmrOscTimer();  // shows the newest cycle
        if (!view.shown) scbFramesChange();
    }
    return true;
}

}  // namespace bench::motor
