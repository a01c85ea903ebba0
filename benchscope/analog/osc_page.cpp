// The oscilloscope page: its controls, menus, settings and the handlers of
// its settings. Runs, drawing and the view are in osc_page_run.cpp.
#include "benchscope/analog/osc_page.h"

#include <QAction>
#include <QActionGroup>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "benchscope/analog/acquisition_thread.h"
#include "benchscope/analog/osc_measurements.h"
#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/page_widgets.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/controls/standard_scales.h"
#include "benchscope/instrument/ranges.h"
#include "benchscope/page/bench_context.h"
#include "platform/ini/IniFile.h"

namespace bench::analog {

namespace ins = bench::instrument;
using controls::ScopeChart;
using controls::TDoubleKnob;
using Axis = ScopeChart::Axis;

namespace {

// Channels A, B and C take the shared channel colours from the controls, so each channel's series,
// axis labels and group-box caption match. The XY trace and the two marker colours are local to
// this page. Marker 1 and marker 3 share one colour, and marker 2 and marker 4 share the other.
const QColor kColorA = controls::kChannelColourA;
const QColor kColorB = controls::kChannelColourB;
const QColor kColorC = controls::kChannelColourC;
const QColor kColorXY(150, 0, 150);
const QColor kMarker1(128, 0, 128);
const QColor kMarker2(0, 160, 0);
using controls::kCaptionGreen;
using controls::kCaptionRed;

// Tooltips that the chart shows while a channel's trigger line is dragged and after it is
// released.
const char* const kHintTriggerA = "Задание уровня для синхронизации по каналу A";
const char* const kHintTriggerB = "Задание уровня для синхронизации по каналу B";
const char* const kHintAutoRange =
    "Автоматический подбор размаха напряжения для более наглядного отображения осциллограмм "
    "по результатам измеренного напряжения";
const char* const kHintXY = "Режим XY (канал A - X, канал B - Y)";
const char* const kHintCoupling = "Переключатель открытого/закрытого входа";

// A triggered run that has drawn nothing for this long shows that it waits
// for its trigger; looked at this often.
constexpr uint64_t kWaitingAfterMs = 1000;
// timerWaiting_ calls updateWaiting at this period while the timer runs. With a 1000 ms threshold,
// the waiting label appears between 1000 and 1250 ms after the last progress.
constexpr int kWaitingPollMs = 250;

// A knob big enough for its scale labels at a small font.
void size_knob(TDoubleKnob* knob, int width, int height, int radius) {
    // Every knob on the page goes through this helper, so all of them pass the same last argument
    // to shape_knob and differ only in size and radius.
    controls::shape_knob(knob, QSize(width, height), radius, 7);
}

// Buttons are checkable unless a caller passes false. The per-channel buttons pass an empty name
// and set their object name afterwards.
QToolButton* make_button(QWidget* parent, const char* name, const QString& text,
                         const QString& hint = {}, bool checkable = true) {
    return controls::make_tool_button(parent, QString::fromLatin1(name), text, hint, checkable);
}

}  // namespace

// The worker factory builds an analog thread from the context's link, the page's own acquisition
// state and the context's eight-bit flag. The finish callback hands the thread's ticket to
// end_thread_osc.
OscPage::OscPage(page::BenchContext& context, QWidget* parent)
    : MeasuringPage(parent),
      context_(context),
      state_(std::make_unique<AnalogAcquisitionState>()),
      run_(*this, threads_, context.acquisitionGate()),
      threads_(
          this,
          [this] { return make_analog_thread(context_.link(), *state_, context_.eightBit, this); },
          [this](uint64_t ticket) { end_thread_osc(ticket); }) {
    setObjectName(QStringLiteral("tsOsc"));
    clock_.start();
    timerRunOsc_ = new QTimer(this);
    timerRunOsc_->setObjectName(QStringLiteral("timerRunOsc"));
    timerRunOsc_->setSingleShot(true);
    // Single-shot timer; its timeout is connected to timerRunOscTimer in connectControls.
    timerRunOsc_->setInterval(kOscStreamRestartMs);
    timerResetOscTrigger_ = new QTimer(this);
    timerResetOscTrigger_->setObjectName(QStringLiteral("timerResetOscTrigger"));
    // This timer's interval is not fixed here; takeOptions sets it from the sanitised
    // wait_reset_trigger option.
    timerResetOscTrigger_->setSingleShot(true);
    timerWaiting_ = new QTimer(this);
    timerWaiting_->setObjectName(QStringLiteral("timerWaiting"));
    timerWaiting_->setInterval(kWaitingPollMs);
    connect(timerWaiting_, &QTimer::timeout, this, &OscPage::updateWaiting);
    // takeOptions must run after timerResetOscTrigger_ exists, because it sets that timer's
    // interval. It must also run before the handlers below, because applyTimeBase reads the sample
    // counts from options_.
    takeOptions();

    // The order matters. buildChart creates the chart and its items, which later steps use.
    // buildMenu creates miAnalog_, which buildPanel attaches to the Processing button.
    // connectControls needs every widget and timer to exist already.
    buildChart();
    buildMenu();
    buildPanel();
    connectControls();

    // The defaults of a first start, through the same handlers the settings use.
    ui_.sbOscOnCh[0]->setChecked(true);
    ui_.knOscCh[0]->SetIndexSelectData(6);
    ui_.knOscCh[1]->SetIndexSelectData(6);
    ui_.knOscTimeDiv->SetIndexSelectData(9);
    // The gain limit for the current device is applied first, so the knob handlers below rescale
    // the axes from a position the device allows.
    updateDeviceKind();
    knOscCh1Change();
    knOscCh2Change();
    updateChannelButton(kChannelA);
    updateChannelButton(kChannelB);
    updateTriggerControls();
    updateAutoButtons();
    updateRunButtons();
    // knOscTimeDivChange runs applyTimeBase, which sets the capacity, the pretrigger, tq_ and the
    // view. The markers are placed after this so they use the axis range that the view now shows.
    knOscTimeDivChange();
    updateZoomButtons();
    // The two time markers at a quarter and three quarters of the screen.
    const QCPRange bottom = ui_.chOsc->axisRange(Axis::Bottom);
    ui_.chOsc->setLineValue(items_.marker1, bottom.lower + bottom.size() / 4);
    ui_.chOsc->setLineValue(items_.marker2, bottom.lower + bottom.size() * 3 / 4);
    const QCPRange right = ui_.chOsc->axisRange(Axis::Right);
    ui_.chOsc->setLineValue(items_.marker3, right.lower + right.size() * 3 / 4);
    ui_.chOsc->setLineValue(items_.marker4, right.lower + right.size() / 4);
    // A device change re-applies the gain limit. An options change re-reads the options and
    // re-applies the time base, because the frame shape depends on the sample counts in the
    // options.
    connect(&context_, &page::BenchContext::deviceChanged, this, &OscPage::updateDeviceKind);
    connect(&context_, &page::BenchContext::optionsChanged, this, [this] {
        takeOptions();
        applyTimeBase();
    });
    // Created last, after the chart and controls it reads. parameterPanels dereferences it, so it
    // must exist before the shell asks for the panels.
    measurements_ = new OscMeasurements(*this);
}

// detachFromChildren runs before anything else. Then the two single-shot timers are stopped so
// that neither timeout reaches the page while it is being torn down.
OscPage::~OscPage() {
    detachFromChildren();
    timerRunOsc_->stop();
    timerResetOscTrigger_->stop();
}

// ---- construction ----

void OscPage::buildChart() {
    auto* chart = new ScopeChart(this);
    chart->setObjectName(QStringLiteral("chOsc"));
    ui_.chOsc = chart;
    // The label is a child of the chart, so it floats over the plot. Mouse events pass through it
    // to the chart, so dragging lines and clicking still work under it. It stays hidden until
    // updateWaiting decides a triggered run is waiting.
    lbOscWaiting_ = new QLabel(QStringLiteral("Ожидание синхронизации…"), chart);
    lbOscWaiting_->setObjectName(QStringLiteral("lbOscWaiting"));
    lbOscWaiting_->setStyleSheet(
        QStringLiteral("QLabel { background: #fff3b0; color: #202020; border: 1px solid #c0a000; "
                       "padding: 3px 8px; }"));
    lbOscWaiting_->setAttribute(Qt::WA_TransparentForMouseEvents);
    lbOscWaiting_->hide();
    // One paint buffer for every layer: the chart is redrawn whole after
    // each frame, and a separately buffered overlay layer (unused here: the
    // zoom rectangle is a rubber band) doubles the cost of each repaint.
    for (int i = 0; i < chart->layerCount(); ++i) chart->layer(i)->setMode(QCPLayer::lmLogical);
    // Ten time divisions, and twenty on each channel axis. A channel axis therefore spans 20 ×
    // V/div, the figure gainChange uses. For example, 0.5 V/div gives a 10 V span.
    chart->setAxisDivisions(Axis::Bottom, 10);
    chart->setAxisDivisions(Axis::Left, 20);
    chart->setAxisDivisions(Axis::Right, 20);
    // Only channel A's grid is drawn, so the two channel grids do not overlay each other.
    chart->setAxisGridVisible(Axis::Right, false);
    chart->setAxisTitle(Axis::Left, QStringLiteral("Канал A, В"));
    chart->setAxisTitle(Axis::Right, QStringLiteral("Канал B, В"));
    chart->axis(Axis::Left)->setTickLabelColor(kColorA);
    chart->axis(Axis::Left)->setLabelColor(kColorA);
    chart->axis(Axis::Right)->setTickLabelColor(kColorB);
    chart->axis(Axis::Right)->setLabelColor(kColorB);
    // Zero in the middle of both channel axes until settings say otherwise.
    chart->setAxisRange(Axis::Left, -10, 10);
    chart->setAxisRange(Axis::Right, -10, 10);
    // Extra1 starts with the same ±10 range as channel A, and gainChange rescales it whenever A's
    // gain changes. Extra2 is channel C's axis; its range and title come from updateCalcAxis.
    chart->setAxisRange(Axis::Extra1, -10, 10);
    chart->setAxisDivisions(Axis::Extra2, 20);
    chart->axis(Axis::Extra2)->setTickLabelColor(kColorC);
    chart->axis(Axis::Extra2)->setLabelColor(kColorC);
    chart->axis(Axis::Extra2)->setBasePen(QPen(kColorC));
    chart->axis(Axis::Extra2)->setTickPen(QPen(kColorC));
    chart->axis(Axis::Extra2)->setSubTickPen(QPen(kColorC));

    // A is plotted on the left axis, B on the right axis and C on Extra2. XY uses B's right axis
    // as its value axis against the bottom axis and is added as the Curve kind.
    items_.srA = chart->addSeries(QStringLiteral("A"), kColorA, Axis::Left);
    items_.srB = chart->addSeries(QStringLiteral("B"), kColorB, Axis::Right);
    items_.srC = chart->addSeries(QStringLiteral("C"), kColorC, Axis::Extra2);
    items_.srXY = chart->addSeries(QStringLiteral("XY"), kColorXY, Axis::Right, Axis::Bottom,
                                   ScopeChart::SeriesKind::Curve);
    // C stays hidden until a math operation produces it, and XY stays hidden until XY mode is on.
    chart->setSeriesVisible(items_.srC, false);
    chart->setSeriesVisible(items_.srXY, false);

    // Markers 1 and 2 are vertical time markers. Markers 3 and 4 are horizontal voltage markers on
    // channel B's axis and start hidden. The returned ids are what onLineMoved and onLineReleased
    // compare against.
    items_.marker1 = chart->addLine(Qt::Vertical, Axis::Bottom, 0, kMarker1);
    items_.marker2 = chart->addLine(Qt::Vertical, Axis::Bottom, 0, kMarker2);
    items_.marker3 = chart->addLine(Qt::Horizontal, Axis::Right, 0, kMarker1);
    items_.marker4 = chart->addLine(Qt::Horizontal, Axis::Right, 0, kMarker2);
    chart->setLineVisible(items_.marker3, false);
    chart->setLineVisible(items_.marker4, false);
    // Each channel's trigger line starts at +2 V for A and −2 V for B, dotted and in the channel's
    // colour.
    items_.trigger[0] = chart->addLine(Qt::Horizontal, Axis::Left, 2.0, kColorA, Qt::DotLine);
    items_.trigger[1] = chart->addLine(Qt::Horizontal, Axis::Right, -2.0, kColorB, Qt::DotLine);
    // The zero lines sit at 0 V on each channel's axis. Dragging one shifts the axis instead, and
    // onLineMoved puts the line back at 0.
    items_.zero[0] = chart->addLine(Qt::Horizontal, Axis::Left, 0.0, kColorA, Qt::DashDotDotLine);
    items_.zero[1] = chart->addLine(Qt::Horizontal, Axis::Right, 0.0, kColorB, Qt::DashDotDotLine);

    // The scroll bars' valueChanged signals drive the time and vertical scrolling handlers wired
    // in connectControls.
    ui_.scbrOsc = new QScrollBar(Qt::Horizontal, this);
    ui_.scbrOsc->setObjectName(QStringLiteral("scbrOsc"));
    ui_.scbrOscVert = new QScrollBar(Qt::Vertical, this);
    ui_.scbrOscVert->setObjectName(QStringLiteral("scbrOscVertScroll"));

    // A grid with the chart at the top left, the vertical bar to its right and the horizontal bar
    // below it, with no spacing between them.
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    layout->addWidget(chart, 0, 0);
    layout->addWidget(ui_.scbrOscVert, 0, 1);
    layout->addWidget(ui_.scbrOsc, 1, 0);
}

void OscPage::buildMenu() {
    miAnalog_ = new QMenu(QStringLiteral("Обработка"), this);
    miAnalog_->setObjectName(QStringLiteral("miAnalog"));
    // There are four smoothing levels per channel. The index in these three tables is the level
    // passed to miEvenningClick, stored in evenning_ and mapped by smoothing_for_level. The object
    // names combine the channel and the level name, for example miEvenningCh1No.
    static const char* const kLevelNames[4] = {"No", "Min", "Middle", "Max"};
    static const char* const kLevelCaptions[4] = {"&Нет", "&Минимальное", "&Среднее",
                                                  "М&аксимальное"};
    static const char* const kLevelHints[4] = {
        "Нет обработки сигнала", "Удаление незначительных шумов сигнала",
        "Удаление большинство шумов и незначительное сглаживание пиков сигнала",
        "Удаление всего шума и значительное сглаживание пиков сигнала"};
    // Each channel's submenu has its own exclusive action group, so exactly one level is checked
    // per channel. "No processing" is checked at start.
    for (int ch = 0; ch < 2; ++ch) {
        QMenu* sub = miAnalog_->addMenu(ch == 0 ? QStringLiteral("Сглаживание канала &A")
                                                : QStringLiteral("Сглаживание канала &B"));
        sub->setToolTipsVisible(true);
        auto* group = new QActionGroup(sub);
        for (int level = 0; level < 4; ++level) {
            QAction* a = sub->addAction(QString::fromUtf8(kLevelCaptions[level]));
            a->setObjectName(QStringLiteral("miEvenningCh%1%2")
                                 .arg(ch + 1)
                                 .arg(QLatin1String(kLevelNames[level])));
            a->setToolTip(QString::fromUtf8(kLevelHints[level]));
            a->setStatusTip(a->toolTip());
            a->setCheckable(true);
            a->setChecked(level == 0);
            group->addAction(a);
            ui_.miEvenning[static_cast<size_t>(ch)][static_cast<size_t>(level)] = a;
            connect(a, &QAction::triggered, this,
                    [this, ch, level] { miEvenningClick(ch, level); });
        }
    }
    miAnalog_->addSeparator();
    // The two inversions are independent checkable actions outside any group. Like the operation
    // items, they go to miAnalogMathClick, which rereads every math action each time.
    ui_.miAnalogMathInvA = miAnalog_->addAction(QStringLiteral("A=-A"));
    ui_.miAnalogMathInvA->setObjectName(QStringLiteral("miAnalogMathInvA"));
    ui_.miAnalogMathInvB = miAnalog_->addAction(QStringLiteral("B=-B"));
    ui_.miAnalogMathInvB->setObjectName(QStringLiteral("miAnalogMathInvB"));
    for (QAction* a : {ui_.miAnalogMathInvA, ui_.miAnalogMathInvB}) {
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, &OscPage::miAnalogMathClick);
    }
    miAnalog_->addSeparator();
    // miAnalogMathClick casts the index of the checked item straight to MathOp, so this order must
    // match the enum. Index 0, "None", is checked at start.
    static const char* const kMathCaptions[8] = {"Нет",   "A=A+B", "A=A-B", "B=B+A",
                                                 "B=B-A", "C=A+B", "C=A-B", "C=A*B"};
    static const char* const kMathNames[8] = {"None",    "AplusB",  "AminusB",  "BplusA",
                                              "BminusA", "CAplusB", "CAminusB", "CAmulB"};
    mathGroup_ = new QActionGroup(miAnalog_);
    for (int i = 0; i < 8; ++i) {
        QAction* a = miAnalog_->addAction(QString::fromUtf8(kMathCaptions[i]));
        a->setObjectName(QStringLiteral("miAnalogMath%1").arg(QLatin1String(kMathNames[i])));
        a->setCheckable(true);
        a->setChecked(i == 0);
        mathGroup_->addAction(a);
        ui_.miAnalogMath[static_cast<size_t>(i)] = a;
        connect(a, &QAction::triggered, this, &OscPage::miAnalogMathClick);
    }
    miAnalog_->addSeparator();
    // Before and After are exclusive. param_before_ simply mirrors whether Before is checked, and
    // it is true at start.
    auto* timing = new QActionGroup(miAnalog_);
    ui_.miAnalogGetParamBefore = miAnalog_->addAction(QStringLiteral("&До обработки"));
    ui_.miAnalogGetParamBefore->setObjectName(QStringLiteral("miAnalogGetParamBefore"));
    ui_.miAnalogGetParamAfter = miAnalog_->addAction(QStringLiteral("&После обработки"));
    ui_.miAnalogGetParamAfter->setObjectName(QStringLiteral("miAnalogGetParamAfter"));
    for (QAction* a : {ui_.miAnalogGetParamBefore, ui_.miAnalogGetParamAfter}) {
        a->setCheckable(true);
        timing->addAction(a);
        connect(a, &QAction::triggered, this,
                [this] { param_before_ = ui_.miAnalogGetParamBefore->isChecked(); });
    }
    ui_.miAnalogGetParamBefore->setChecked(true);
    miAnalog_->addSeparator();
    // The chosen rule goes into range_rule_, which acquisitionSettings passes to the instrument.
    // Changing it also resets the trigger.
    auto* rule = new QActionGroup(miAnalog_);
    ui_.miAnalogTenTicks = miAnalog_->addAction(QStringLiteral("Десять делений"));
    ui_.miAnalogTenTicks->setObjectName(QStringLiteral("miAnalogTenTicks"));
    ui_.miAnalogAllAxis = miAnalog_->addAction(QStringLiteral("Весь экран"));
    ui_.miAnalogAllAxis->setObjectName(QStringLiteral("miAnalogAllAxis"));
    for (QAction* a : {ui_.miAnalogTenTicks, ui_.miAnalogAllAxis}) {
        a->setCheckable(true);
        rule->addAction(a);
        connect(a, &QAction::triggered, this, [this] {
            range_rule_ = ui_.miAnalogTenTicks->isChecked() ? ins::RangeRule::TenDivisions
                                                            : ins::RangeRule::WholeAxis;
            reset_trigger();
        });
    }
    ui_.miAnalogTenTicks->setChecked(true);
}

void OscPage::buildPanel() {
    // The parameter dock can be moved and floated but has no close feature, so the user cannot
    // close it from its title bar.
    dock_ = new QDockWidget(QStringLiteral("Осциллограф"), this);
    dock_->setObjectName(QStringLiteral("pnOscParameters"));
    dock_->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    auto* panel = new QWidget(dock_);
    auto* root = new QVBoxLayout(panel);
    root->setContentsMargins(4, 4, 4, 4);
    root->setSpacing(4);

    // Runs and read mode.
    auto* run = new QGroupBox(QStringLiteral("Запуск"), panel);
    auto* runRow = new QHBoxLayout(run);
    ui_.sbOscRunSingle = make_button(run, "sbOscRunSingle", QStringLiteral("Однокр."),
                                     QStringLiteral("Запустить однократное измерение"));
    ui_.sbOscRun = make_button(run, "sbOscRun", QStringLiteral("Цикл."),
                               QStringLiteral("Запустить циклическое измерение"));
    // Checked means Pipe, the streamed read. sbOscBufPipeClick updates the caption, and
    // applyTimeBase copies the checked state into stream_.
    ui_.sbOscBufPipe = make_button(run, "sbOscBufPipe", QStringLiteral("Buf"),
                                   QStringLiteral("Режим чтения: буфер (Buf) или поток (Pipe)"));
    runRow->addWidget(ui_.sbOscRunSingle);
    runRow->addWidget(ui_.sbOscRun);
    runRow->addStretch();
    runRow->addWidget(ui_.sbOscBufPipe);
    root->addWidget(run);

    // Time base and zoom.
    auto* time = new QGroupBox(QStringLiteral("Развертка"), panel);
    auto* timeLayout = new QVBoxLayout(time);
    // The knob's current real value becomes time_per_div_ in knOscTimeDivChange.
    ui_.knOscTimeDiv = new TDoubleKnob(time);
    ui_.knOscTimeDiv->setObjectName(QStringLiteral("knOscTimeDiv"));
    ui_.knOscTimeDiv->SetScaleCode(controls::scale_list(controls::osc_time_div_scale()));
    size_knob(ui_.knOscTimeDiv, 200, 130, 30);
    timeLayout->addWidget(ui_.knOscTimeDiv, 0, Qt::AlignHCenter);
    auto* zoomRow = new QHBoxLayout;
    ui_.sbOscZoomOut = make_button(time, "sbOscZoomOut", QStringLiteral("−"),
                                   QStringLiteral("Уменьшить масштаб по времени"), false);
    ui_.cbOscZoom = new QComboBox(time);
    ui_.cbOscZoom->setObjectName(QStringLiteral("cbOscZoom"));
    // One combo item per factor from osc_zoom_factors, so an item index corresponds to a position
    // in that list.
    for (int f : osc_zoom_factors())
        ui_.cbOscZoom->addItem(QString::fromStdString(osc_zoom_caption(f)));
    ui_.sbOscZoomIn = make_button(time, "sbOscZoomIn", QStringLiteral("+"),
                                  QStringLiteral("Увеличить масштаб по времени"), false);
    ui_.sbOscZoomUndo = make_button(time, "sbOscZoomUndo", QStringLiteral("1:1"),
                                    QStringLiteral("Отменить масштабирование по времени"), false);
    // This button's checked state is xyMode(), which series visibility, trigger-line visibility
    // and the C axis all consult.
    ui_.sbXY = make_button(time, "sbXY", QStringLiteral("T"), QString::fromUtf8(kHintXY));
    zoomRow->addWidget(ui_.sbOscZoomOut);
    zoomRow->addWidget(ui_.cbOscZoom, 1);
    zoomRow->addWidget(ui_.sbOscZoomIn);
    zoomRow->addWidget(ui_.sbOscZoomUndo);
    zoomRow->addWidget(ui_.sbXY);
    timeLayout->addLayout(zoomRow);
    root->addWidget(time);

    // The two channels side by side.
    auto* channels = new QHBoxLayout;
    // Index 0 is channel A and index 1 is channel B in every ui_ array. The object names carry the
    // suffix 1 or 2.
    for (int ch = 0; ch < 2; ++ch) {
        const QString n = QString::number(ch + 1);
        auto* box =
            new QGroupBox(ch == 0 ? QStringLiteral("Канал A") : QStringLiteral("Канал B"), panel);
        box->setStyleSheet(
            QStringLiteral("QGroupBox { color: %1; }").arg((ch == 0 ? kColorA : kColorB).name()));
        auto* v = new QVBoxLayout(box);
        v->setSpacing(2);
        auto* on = make_button(box, "", QStringLiteral("Включен"));
        on->setObjectName(QStringLiteral("sbOscOnCh") + n);
        ui_.sbOscOnCh[static_cast<size_t>(ch)] = on;
        v->addWidget(on);
        auto* knob = new TDoubleKnob(box);
        knob->setObjectName(QStringLiteral("knOscCh") + n);
        knob->SetScaleCode(controls::scale_list(controls::volts_div_scale()));
        size_knob(knob, 150, 116, 17);
        ui_.knOscCh[static_cast<size_t>(ch)] = knob;
        v->addWidget(knob, 0, Qt::AlignHCenter);
        auto* row = new QHBoxLayout;
        auto* range =
            make_button(box, "", QStringLiteral("Авто"), QString::fromUtf8(kHintAutoRange));
        range->setObjectName(QStringLiteral("sbOscAvtoRangeCh") + n);
        auto* zero = make_button(box, "", QStringLiteral("0"),
                                 QStringLiteral("Автоматическая установка нуля"));
        zero->setObjectName(QStringLiteral("sbOscAvtoZeroCh") + n);
        ui_.sbOscAvtoRangeCh[static_cast<size_t>(ch)] = range;
        ui_.sbOscAvtoZeroCh[static_cast<size_t>(ch)] = zero;
        row->addWidget(range);
        row->addWidget(zero);
        v->addLayout(row);
        auto* row2 = new QHBoxLayout;
        // Checked means DC, an open input. acquisitionSettings sends it as open_input, and
        // updateDeviceKind shows the button only on orvx2 devices.
        auto* input = make_button(box, "", QStringLiteral("DC"), QString::fromUtf8(kHintCoupling));
        input->setObjectName(QStringLiteral("sbOscInputCh") + n);
        input->setChecked(true);
        ui_.sbOscInputCh[static_cast<size_t>(ch)] = input;
        auto* presets = make_button(box, "", QStringLiteral("Ноль"),
                                    QStringLiteral("Положение нуля канала"), false);
        presets->setObjectName(QStringLiteral("sbOscZeroCh") + n);
        presets->setPopupMode(QToolButton::InstantPopup);
        // Nine presets, from 10/90 to 90/10 in steps of 10. Each one passes its first number, for
        // example 30 for "30/70", to miOscZeroCh1_10Click.
        zeroMenu_[ch] = new QMenu(presets);
        for (int t = 10; t <= 90; t += 10) {
            QAction* a = zeroMenu_[ch]->addAction(QStringLiteral("%1/%2").arg(t).arg(100 - t));
            a->setObjectName(QStringLiteral("miOscZeroCh%1_%2").arg(ch + 1).arg(t));
            connect(a, &QAction::triggered, this, [this, ch, t] { miOscZeroCh1_10Click(ch, t); });
        }
        presets->setMenu(zeroMenu_[ch]);
        ui_.sbOscZeroCh[static_cast<size_t>(ch)] = presets;
        row2->addWidget(input);
        row2->addWidget(presets);
        v->addLayout(row2);
        // Toggling the filter box only resets the trigger here. Whether filtering is on is read
        // from the box elsewhere.
        auto* filter = new QCheckBox(QStringLiteral("Вкл"), box);
        filter->setObjectName(QStringLiteral("chboxOscFiltrationOnCh") + n);
        filter->setToolTip(QStringLiteral("Фильтрация канала"));
        ui_.chboxOscFiltrationOnCh[static_cast<size_t>(ch)] = filter;
        v->addWidget(filter);
        channels->addWidget(box);
    }
    root->addLayout(channels);

    // Trigger.
    auto* trig = new QGroupBox(QStringLiteral("Синхронизация"), panel);
    auto* tv = new QVBoxLayout(trig);
    tv->setSpacing(2);
    ui_.sbOscTriggerOn = make_button(trig, "sbOscTriggerOn", QStringLiteral("Выключена"));
    tv->addWidget(ui_.sbOscTriggerOn);
    auto* srcRow = new QHBoxLayout;
    ui_.sbOscTriggerSourceCh1 = make_button(trig, "sbOscTriggerSourceCh1", QStringLiteral("A"),
                                            QStringLiteral("Синхронизация по каналу A"));
    ui_.sbOscTriggerSourceCh2 = make_button(trig, "sbOscTriggerSourceCh2", QStringLiteral("B"),
                                            QStringLiteral("Синхронизация по каналу B"));
    ui_.sbOscTriggerSourceExt = make_button(trig, "sbOscTriggerSourceExt", QStringLiteral("Ext"),
                                            QStringLiteral("Внешняя синхронизация"));
    // QButtonGroup is exclusive by default, so exactly one source, one edge and one kind are
    // checked at a time. The defaults are channel A, the rising edge and the level kind.
    sourceGroup_ = new QButtonGroup(this);
    sourceGroup_->addButton(ui_.sbOscTriggerSourceCh1);
    sourceGroup_->addButton(ui_.sbOscTriggerSourceCh2);
    sourceGroup_->addButton(ui_.sbOscTriggerSourceExt);
    ui_.sbOscTriggerSourceCh1->setChecked(true);
    srcRow->addWidget(ui_.sbOscTriggerSourceCh1);
    srcRow->addWidget(ui_.sbOscTriggerSourceCh2);
    srcRow->addWidget(ui_.sbOscTriggerSourceExt);
    tv->addLayout(srcRow);
    auto* edgeRow = new QHBoxLayout;
    ui_.sbOscTriggerEdgeRising =
        make_button(trig, "sbOscTriggerEdgeRising", QStringLiteral("Фронт ↑"),
                    QStringLiteral("Синхронизация по фронту"));
    ui_.sbOscTriggerEdgeFailling =
        make_button(trig, "sbOscTriggerEdgeFailling", QStringLiteral("Спад ↓"),
                    QStringLiteral("Синхронизация по спаду"));
    edgeGroup_ = new QButtonGroup(this);
    edgeGroup_->addButton(ui_.sbOscTriggerEdgeRising);
    edgeGroup_->addButton(ui_.sbOscTriggerEdgeFailling);
    ui_.sbOscTriggerEdgeRising->setChecked(true);
    edgeRow->addWidget(ui_.sbOscTriggerEdgeRising);
    edgeRow->addWidget(ui_.sbOscTriggerEdgeFailling);
    tv->addLayout(edgeRow);
    auto* kindRow = new QHBoxLayout;
    ui_.sbOscTriggerLevel = make_button(trig, "sbOscTriggerLevel", QStringLiteral("Уровень"),
                                        QStringLiteral("Синхронизация по уровню"));
    ui_.sbOscTriggerDif = make_button(trig, "sbOscTriggerDif", QStringLiteral("Перепад"),
                                      QStringLiteral("Синхронизация по перепаду напряжения"));
    kindGroup_ = new QButtonGroup(this);
    kindGroup_->addButton(ui_.sbOscTriggerLevel);
    kindGroup_->addButton(ui_.sbOscTriggerDif);
    ui_.sbOscTriggerLevel->setChecked(true);
    kindRow->addWidget(ui_.sbOscTriggerLevel);
    kindRow->addWidget(ui_.sbOscTriggerDif);
    tv->addLayout(kindRow);
    auto* difRow = new QHBoxLayout;
    // This box is shared by two kinds. It holds the differential voltage in differential mode and
    // the source channel's level in level mode; showTriggerLevel switches between the two.
    ui_.edOscTriggerDif = new QLineEdit(QStringLiteral("0.5"), trig);
    ui_.edOscTriggerDif->setObjectName(QStringLiteral("edOscTriggerDif"));
    ui_.edOscTriggerDif->setToolTip(
        QStringLiteral("Перепад напряжения для синхронизации, 0.2 … 20 В"));
    ui_.lbOscTriggerDifUnit = new QLabel(QStringLiteral("В"), trig);
    ui_.lbOscTriggerDifUnit->setObjectName(QStringLiteral("lbOscTriggerDifUnit"));
    difRow->addWidget(ui_.edOscTriggerDif);
    difRow->addWidget(ui_.lbOscTriggerDifUnit);
    tv->addLayout(difRow);
    root->addWidget(trig);

    ui_.sbOscMenu =
        make_button(panel, "sbOscMenu", QStringLiteral("Обработка"),
                    QStringLiteral("Сглаживание, математика каналов, параметры"), false);
    // The Processing button opens miAnalog_ at once, so buildMenu must have run before buildPanel.
    ui_.sbOscMenu->setMenu(miAnalog_);
    ui_.sbOscMenu->setPopupMode(QToolButton::InstantPopup);
    root->addWidget(ui_.sbOscMenu);
    root->addStretch();
    dock_->setWidget(panel);
}

void OscPage::connectControls() {
    ScopeChart* chart = ui_.chOsc;
    // The buttons use clicked, which only a user click emits, not setChecked. Programmatic changes
    // in the constructor and in loadSettings therefore call the update functions themselves.
    connect(ui_.sbOscRunSingle, &QToolButton::clicked, this, &OscPage::sbOscRunSingleClick);
    connect(ui_.sbOscRun, &QToolButton::clicked, this, &OscPage::sbOscRunClick);
    connect(ui_.sbOscBufPipe, &QToolButton::clicked, this, &OscPage::sbOscBufPipeClick);
    connect(ui_.knOscTimeDiv, &TDoubleKnob::changed, this, &OscPage::knOscTimeDivChange);
    connect(ui_.knOscCh[0], &TDoubleKnob::changed, this, &OscPage::knOscCh1Change);
    connect(ui_.knOscCh[1], &TDoubleKnob::changed, this, &OscPage::knOscCh2Change);
    connect(ui_.sbOscOnCh[0], &QToolButton::clicked, this, &OscPage::sbOscOnCh1Click);
    connect(ui_.sbOscOnCh[1], &QToolButton::clicked, this, &OscPage::sbOscOnCh2Click);
    for (int ch = 0; ch < 2; ++ch) {
        // Both auto buttons of both channels go to one handler, which refreshes the enabled state
        // of every auto-zero button.
        connect(ui_.sbOscAvtoRangeCh[static_cast<size_t>(ch)], &QToolButton::clicked, this,
                &OscPage::sbOscAvtoRangeCh1Click);
        connect(ui_.sbOscAvtoZeroCh[static_cast<size_t>(ch)], &QToolButton::clicked, this,
                &OscPage::sbOscAvtoRangeCh1Click);
        // The caption follows the checked state: DC when checked, AC when not.
        connect(ui_.sbOscInputCh[static_cast<size_t>(ch)], &QToolButton::clicked, this, [this, ch] {
            QToolButton* b = ui_.sbOscInputCh[static_cast<size_t>(ch)];
            b->setText(b->isChecked() ? QStringLiteral("DC") : QStringLiteral("AC"));
            reset_trigger();
        });
        connect(ui_.chboxOscFiltrationOnCh[static_cast<size_t>(ch)], &QCheckBox::toggled, this,
                [this] { reset_trigger(); });
    }
    connect(ui_.sbOscTriggerOn, &QToolButton::clicked, this, &OscPage::sbOscTriggerOnClick);
    // All seven source, edge and kind buttons share one handler, because each change needs the
    // same refresh and trigger reset.
    for (QToolButton* b :
         {ui_.sbOscTriggerSourceCh1, ui_.sbOscTriggerSourceCh2, ui_.sbOscTriggerSourceExt,
          ui_.sbOscTriggerEdgeRising, ui_.sbOscTriggerEdgeFailling, ui_.sbOscTriggerLevel,
          ui_.sbOscTriggerDif})
        connect(b, &QToolButton::clicked, this, &OscPage::sbOscTriggerSourceCh1Click);
    // editingFinished fires on Return or when the box loses focus, so typing alone applies
    // nothing.
    connect(ui_.edOscTriggerDif, &QLineEdit::editingFinished, this,
            &OscPage::edOscTriggerDifKeyPress);
    connect(ui_.sbOscZoomIn, &QToolButton::clicked, this, &OscPage::sbOscZoomInClick);
    connect(ui_.sbOscZoomOut, &QToolButton::clicked, this, &OscPage::sbOscZoomOutClick);
    connect(ui_.sbOscZoomUndo, &QToolButton::clicked, this, &OscPage::sbOscZoomUndoClick);
    // Unlike the buttons, currentIndexChanged also fires when the index is changed from code.
    connect(ui_.cbOscZoom, &QComboBox::currentIndexChanged, this, &OscPage::cbOscZoomChange);
    connect(ui_.sbXY, &QToolButton::clicked, this, &OscPage::sbXYClick);
    connect(ui_.scbrOsc, &QScrollBar::valueChanged, this, &OscPage::scbrOscScroll);
    connect(ui_.scbrOscVert, &QScrollBar::valueChanged, this, &OscPage::scbrOscVertScroll);
    connect(timerRunOsc_, &QTimer::timeout, this, &OscPage::timerRunOscTimer);
    connect(timerResetOscTrigger_, &QTimer::timeout, this, &OscPage::timerResetOscTriggerTimer);
    // Drags of the trigger, zero and marker lines reach onLineMoved, and their release reaches
    // onLineReleased. Every replot reaches chOscAfterDraw.
    connect(chart, &ScopeChart::lineMoved, this, &OscPage::onLineMoved);
    connect(chart, &ScopeChart::lineReleased, this, &OscPage::onLineReleased);
    connect(chart, &ScopeChart::chartClicked, this, &OscPage::chOscMouseUp);
    connect(chart, &QCustomPlot::afterReplot, this, &OscPage::chOscAfterDraw);
}

// ---- MeasuringPage ----

QString OscPage::pageTitle() const {
    return QStringLiteral("Осциллограф");
}
QString OscPage::openHint() const {
    return QStringLiteral("Открыть файл с данными осциллографа");
}
QString OscPage::saveHint() const {
    return QStringLiteral("Сохранить осциллограммы в файле");
}
QString OscPage::clearHint() const {
    return QStringLiteral("Очистить окно осциллографа");
}
QAbstractButton* OscPage::singleRunButton() const {
    return ui_.sbOscRunSingle;
}
QAbstractButton* OscPage::cyclicRunButton() const {
    return ui_.sbOscRun;
}
controls::ScopeChart* OscPage::chart() const {
    return ui_.chOsc;
}
// These are the page's dock and the two docks owned by measurements_, which must already exist.
QList<QDockWidget*> OscPage::parameterPanels() const {
    return {dock_, measurements_->paramDock(), measurements_->markerDock()};
}

void OscPage::deviceChanged() {
    updateDeviceKind();
}

// A closed device stops any run. is_orvx2_ is false whenever no device is open, which also hides
// the input switches.
void OscPage::updateDeviceKind() {
    // Without an instrument a run cannot go on; a buffer-mode worker would
    // retry its read for ever.
    if (!context_.deviceOpen() && (isRunning() || run_.acquiring())) stopRun();
    // The limit is applied with the knob's signals blocked. If the limit moved the knob,
    // gainChange runs once for that channel to rescale its axis. For example, a knob sitting above
    // the new maximum drops its index and gets rescaled; a knob inside the limit is left alone.
    is_orvx2_ = context_.deviceOpen() && context_.deviceKind().is_orvx2;
    // Older front ends stop at 2 V per division and have no input switch.
    for (int ch = 0; ch < 2; ++ch) {
        TDoubleKnob* knob = ui_.knOscCh[static_cast<size_t>(ch)];
        const int before = knob->IndexSelectData();
        const double value = knob->GetCurValueReal();
        {
            const QSignalBlocker block(knob);
            knob->SetIndexMaxEnable(ins::enabled_gain_positions(context_.deviceOpen(), is_orvx2_));
        }
        // Both the index and the real value are compared, so a change in either one triggers the
        // rescale.
        if (knob->IndexSelectData() != before || knob->GetCurValueReal() != value) gainChange(ch);
        ui_.sbOscInputCh[static_cast<size_t>(ch)]->setVisible(is_orvx2_);
    }
}

// ---- settings ----

void OscPage::takeOptions() {
    // The shell's analog options are copied field by field, with the reset-trigger wait taken from
    // the context. They are passed through sanitized before use, so the timer interval below comes
    // from the sanitised value.
    const shell::AnalogOptions& a = context_.options;
    OscOptions o;
    o.count_osc_index_buf = a.count_osc_index_buf;
    o.count_osc_sample_pipe = a.count_osc_sample_pipe;
    o.count_osc_pass_sample_buf = a.count_osc_pass_sample_buf;
    o.count_osc_pass_sample_pipe = a.count_osc_pass_sample_pipe;
    o.f_snap_trigger_level_ch1 = a.f_snap_trigger_level_ch1;
    o.f_snap_trigger_level_ch2 = a.f_snap_trigger_level_ch2;
    o.osc_force_small_buf = a.osc_force_small_buf;
    o.osc_disable_average = a.osc_disable_average;
    o.osc_avto_on_flt = a.osc_avto_on_flt;
    o.osc_avto_on_trigger = a.osc_avto_on_trigger;
    o.wait_reset_trigger = context_.waitResetTriggerMs;
    options_ = sanitized(o);
    timerResetOscTrigger_->setInterval(options_.wait_reset_trigger);
}

QList<QMenu*> OscPage::pageMenus() const {
    return {miAnalog_};
}

// Channel B reads traceB, and any other channel value reads traceA. An empty trace or a null
// output returns false without writing anything. For example, a trace of {1, 2, 3} gives 2.
bool OscPage::channelMean(int channel, double* value) const {
    const std::span<const double> t = channel == kChannelB ? traceB() : traceA();
    if (t.empty() || value == nullptr) return false;
    double sum = 0;
    for (double v : t) sum += v;
    *value = sum / static_cast<double>(t.size());
    return true;
}

// Settings are read after the shell has loaded its own options, so takeOptions picks those up
// first.
void OscPage::loadSettings(ini::IniFile& file) {
    // The options ("opt", "system") are the shell's; it has read them.
    takeOptions();
    OscPageState s;
    read_osc_page_state(file, s);
    // Knobs first, through their handlers, then what the handlers would
    // otherwise have derived: the saved axes and levels.
    ui_.knOscCh[0]->SetIndexSelectData(s.knOscCh1IndexSelectData);
    ui_.knOscCh[1]->SetIndexSelectData(s.knOscCh2IndexSelectData);
    ui_.knOscTimeDiv->SetIndexSelectData(s.knOscTimeDivIndexSelectData);
    knOscCh1Change();
    knOscCh2Change();
    // gainChange, run by the knob handlers, derives the axes from the gain. The saved axes and
    // trigger levels then overwrite what it derived.
    setChannelAxis(kChannelA, s.left_axis);
    setChannelAxis(kChannelB, s.right_axis);
    ui_.chOsc->setLineValue(items_.trigger[0], s.trigger_level_ch1);
    ui_.chOsc->setLineValue(items_.trigger[1], s.trigger_level_ch2);

    // A channel saved as off cannot remain the trigger source, so the source moves to the other
    // channel.
    ui_.sbOscOnCh[0]->setChecked(s.sbOscOnCh1);
    ui_.sbOscOnCh[1]->setChecked(s.sbOscOnCh2);
    if (!s.sbOscOnCh1 && ui_.sbOscTriggerSourceCh1->isChecked())
        ui_.sbOscTriggerSourceCh2->setChecked(true);
    if (!s.sbOscOnCh2 && ui_.sbOscTriggerSourceCh2->isChecked())
        ui_.sbOscTriggerSourceCh1->setChecked(true);
    updateChannelButton(kChannelA);
    updateChannelButton(kChannelB);
    ui_.sbOscAvtoRangeCh[0]->setChecked(s.sbOscAvtoRangeCh1);
    ui_.sbOscAvtoZeroCh[0]->setChecked(s.sbOscAvtoZeroCh1);
    ui_.sbOscAvtoRangeCh[1]->setChecked(s.sbOscAvtoRangeCh2);
    ui_.sbOscAvtoZeroCh[1]->setChecked(s.sbOscAvtoZeroCh2);
    updateAutoButtons();

    // The menu check and evenning_ are set together, because miEvenningClick, which normally keeps
    // them in step, is not called here.
    for (int ch = 0; ch < 2; ++ch) {
        const int level = ch == 0 ? s.EvenningCh1 : s.EvenningCh2;
        ui_.miEvenning[static_cast<size_t>(ch)][static_cast<size_t>(level)]->setChecked(true);
        evenning_[static_cast<size_t>(ch)] = level;
    }
    param_before_ = s.miAnalogGetParamBefore;
    (param_before_ ? ui_.miAnalogGetParamBefore : ui_.miAnalogGetParamAfter)->setChecked(true);

    // Setting checked does not emit clicked, so updateTriggerControls refreshes the caption, the
    // box and the trigger lines.
    ui_.sbOscTriggerOn->setChecked(s.sbOscTriggerOn);
    updateTriggerControls();
    // The time base is applied last, after the channels, trigger and math are in place, because
    // applyTimeBase re-reads them when it sets up the view.
    knOscTimeDivChange();
    // The time markers where they were, when that is on the axis now shown.
    const QCPRange shown = ui_.chOsc->axisRange(Axis::Bottom);
    const std::pair<int, std::optional<double>> markers[] = {{items_.marker1, s.marker1_time},
                                                             {items_.marker2, s.marker2_time}};
    for (const auto& [line, seconds] : markers) {
        if (seconds && shown.contains(*seconds * unit_.multiplier))
            ui_.chOsc->setLineValue(line, *seconds * unit_.multiplier);
    }
}

// This mirrors loadSettings. Only markers 1 and 2 are stored, converted back to seconds.
void OscPage::saveSettings(ini::IniFile& file) const {
    OscPageState s;
    s.knOscCh1IndexSelectData = ui_.knOscCh[0]->IndexSelectData();
    s.knOscCh2IndexSelectData = ui_.knOscCh[1]->IndexSelectData();
    s.knOscTimeDivIndexSelectData = ui_.knOscTimeDiv->IndexSelectData();
    s.left_axis = channelAxis(kChannelA);
    s.right_axis = channelAxis(kChannelB);
    s.trigger_level_ch1 = triggerLevel(kChannelA);
    s.trigger_level_ch2 = triggerLevel(kChannelB);
    s.sbOscOnCh1 = ui_.sbOscOnCh[0]->isChecked();
    s.sbOscOnCh2 = ui_.sbOscOnCh[1]->isChecked();
    s.sbOscAvtoRangeCh1 = ui_.sbOscAvtoRangeCh[0]->isChecked();
    s.sbOscAvtoZeroCh1 = ui_.sbOscAvtoZeroCh[0]->isChecked();
    s.sbOscAvtoRangeCh2 = ui_.sbOscAvtoRangeCh[1]->isChecked();
    s.sbOscAvtoZeroCh2 = ui_.sbOscAvtoZeroCh[1]->isChecked();
    s.EvenningCh1 = evenning_[0];
    s.EvenningCh2 = evenning_[1];
    s.miAnalogGetParamBefore = param_before_;
    s.sbOscTriggerOn = ui_.sbOscTriggerOn->isChecked();
    s.marker1_time = ui_.chOsc->lineValue(items_.marker1) / unit_.multiplier;
    s.marker2_time = ui_.chOsc->lineValue(items_.marker2) / unit_.multiplier;
    write_osc_page_state(file, s);
}

// ---- accessors ----

bool OscPage::channelOn(int channel) const {
    // Any channel other than A or B gives false, so the index is never taken out of range.
    return channel == kChannelA || channel == kChannelB
               ? ui_.sbOscOnCh[static_cast<size_t>(channel)]->isChecked()
               : false;
}

// C counts as shown only when the operation produces C and its series is visible;
// updateChannelButton and miAnalogMathClick hide that series in XY mode.
bool OscPage::calcShown() const {
    return math_makes_c(math_.op) && ui_.chOsc->seriesVisible(items_.srC);
}

bool OscPage::xyMode() const {
    return ui_.sbXY->isChecked();
}

bool OscPage::parametersBeforeProcessing() const {
    return param_before_;
}

Smoothing OscPage::smoothing(int channel) const {
    // Channel B uses slot 1, and any other channel value uses slot 0.
    return smoothing_for_level(evenning_[static_cast<size_t>(channel == kChannelB ? 1 : 0)]);
}

double OscPage::triggerLevel(int channel) const {
    return ui_.chOsc->lineValue(items_.trigger[static_cast<size_t>(channel == kChannelB ? 1 : 0)]);
}

// The edit box is refreshed at once. The trigger is reset only when the value the chart holds
// differs from before, so setting the same level again does not restart acquisition.
void OscPage::setTriggerLevel(int channel, double volts) {
    const int id = items_.trigger[static_cast<size_t>(channel == kChannelB ? 1 : 0)];
    const double before = ui_.chOsc->lineValue(id);
    ui_.chOsc->setLineValue(id, volts);
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    showTriggerLevel();
    if (ui_.chOsc->lineValue(id) != before) reset_trigger();
}

Span OscPage::channelAxis(int channel) const {
    const QCPRange r = ui_.chOsc->axisRange(channel == kChannelB ? Axis::Right : Axis::Left);
    return {r.lower, r.upper};
}

void OscPage::setChannelAxis(int channel, Span range) {
    ui_.chOsc->setAxisRange(channel == kChannelB ? Axis::Right : Axis::Left, range.lower,
                            range.upper);
}

// This builds a snapshot of everything the instrument needs, taken from the widgets and the
// derived fields. Without an open device, the device kind is default-constructed.
instrument::OscSettings OscPage::acquisitionSettings() const {
    ins::OscSettings s;
    s.device = context_.deviceOpen() ? context_.deviceKind() : ins::DeviceKind{};
    for (int ch = 0; ch < 2; ++ch) {
        ins::ChannelSettings& c = ch == 0 ? s.a : s.b;
        const auto i = static_cast<size_t>(ch);
        c.on = ui_.sbOscOnCh[i]->isChecked();
        c.volts_per_div = ui_.knOscCh[i]->GetCurValueReal();
        const Span axis = channelAxis(ch);
        c.axis_min = axis.lower;
        c.axis_max = axis.upper;
        c.open_input = ui_.sbOscInputCh[i]->isChecked();
        c.previous_range = previous_range_[i];
    }
    s.time_per_div = time_per_div_;
    s.stream = stream_;
    s.capacity = capacity_;
    s.pretrigger = pretrigger_;
    s.range_rule = range_rule_;
    s.disable_average = options_.osc_disable_average;
    ins::TriggerSettings& t = s.trigger;
    t.on = ui_.sbOscTriggerOn->isChecked();
    // External wins over B, and anything else means A, so the source is defined even if no button
    // were checked.
    t.source = ui_.sbOscTriggerSourceExt->isChecked()   ? ins::TriggerSource::External
               : ui_.sbOscTriggerSourceCh2->isChecked() ? ins::TriggerSource::ChannelB
                                                        : ins::TriggerSource::ChannelA;
    t.edge = ui_.sbOscTriggerEdgeFailling->isChecked() ? ins::TriggerEdge::Falling
                                                       : ins::TriggerEdge::Rising;
    t.kind = ui_.sbOscTriggerDif->isChecked() ? ins::TriggerKind::Differential
                                              : ins::TriggerKind::Absolute;
    t.level_a = triggerLevel(kChannelA);
    t.level_b = triggerLevel(kChannelB);
    // The text comes from the box only while the box shows the differential kind. Otherwise it
    // comes from the copy saved by showTriggerLevel.
    t.differential_text =
        (box_shows_differential_ ? ui_.edOscTriggerDif->text() : differential_text_).toStdString();
    t.differential_fallback = differential_fallback_;
    return s;
}

// ---- handlers of the settings ----

void OscPage::knOscTimeDivChange() {
    time_per_div_ = ui_.knOscTimeDiv->GetCurValueReal();
    applyTimeBase();
}

// This runs after any change that alters the frame: the time knob, Buf/Pipe, channel on/off and
// options. It ends by resetting the trigger.
void OscPage::applyTimeBase() {
    stream_ = ui_.sbOscBufPipe->isChecked();
    // In stream mode, External is disabled, and a checked External source moves to A if A is on,
    // otherwise to B.
    if (stream_) {
        // Streams are triggered in software, on a channel.
        if (ui_.sbOscTriggerSourceExt->isChecked()) {
            (ui_.sbOscOnCh[0]->isChecked() ? ui_.sbOscTriggerSourceCh1 : ui_.sbOscTriggerSourceCh2)
                ->setChecked(true);
        }
        ui_.sbOscTriggerSourceExt->setEnabled(false);
    } else {
        ui_.sbOscTriggerSourceExt->setEnabled(true);
    }
    // The frame's capacity and pretrigger come from the read mode and the option sample counts.
    // The period quantised from the time per division and that capacity is kept in tq_.
    const OscFrameShape shape =
        osc_frame_shape(stream_, options_.count_osc_sample_pipe, options_.count_osc_pass_sample_buf,
                        options_.count_osc_pass_sample_pipe);
    capacity_ = shape.capacity;
    pretrigger_ = shape.pretrigger;
    tq_ = osc_quantised_period(time_per_div_, capacity_);
    updateTriggerControls();
    setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    reset_trigger();
}

// The channel's axis is rescaled for the new volts per division.
void OscPage::gainChange(int channel) {
    const auto i = static_cast<size_t>(channel);
    const double vdiv = ui_.knOscCh[i]->GetCurValueReal();
    const Span before = channelAxis(channel);
    setChannelAxis(channel, rescale_for_gain(before, vdiv));
    if (channel == kChannelA) {
        // The first extra axis follows channel A's scale.
        const QCPRange e = ui_.chOsc->axisRange(Axis::Extra1);
        // Extra1 is scaled by the ratio of the new 20-division span to the old span. For example,
        // an old span of 20 (±10) at 0.5 V/div gives f = 0.5, so Extra1 goes from ±10 to ±5. A
        // zero-sized old span leaves Extra1 unchanged.
        const double f = before.size() > 0 ? 20 * vdiv / before.size() : 1.0;
        ui_.chOsc->setAxisRange(Axis::Extra1, e.lower * f, e.upper * f);
    }
    updateCalcAxis();
    if (xyMode()) setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    reset_trigger();
}

// C's axis is symmetric about zero, with a half span from both gains and the operation. Its title
// switches to V² for A*B, and the axis is shown only when C exists and XY mode is off.
void OscPage::updateCalcAxis() {
    ScopeChart* chart = ui_.chOsc;
    const double half = calc_axis_half_span(ui_.knOscCh[0]->GetCurValueReal(),
                                            ui_.knOscCh[1]->GetCurValueReal(), math_.op);
    chart->setAxisRange(Axis::Extra2, -half, half);
    // C has an axis of its own beside A's, named and coloured as its trace.
    chart->setAxisTitle(Axis::Extra2, math_.op == MathOp::CAmulB ? QStringLiteral("Канал C, В²")
                                                                 : QStringLiteral("Канал C, В"));
    chart->setAxisVisible(Axis::Extra2, math_makes_c(math_.op) && !xyMode());
}

void OscPage::knOscCh1Change() {
    gainChange(kChannelA);
}
void OscPage::knOscCh2Change() {
    gainChange(kChannelB);
}

// This is called after the click has already toggled the button. Turning off the last channel that
// is on is undone at once, and nothing else changes.
void OscPage::channelClick(int channel) {
    const auto i = static_cast<size_t>(channel);
    const auto other = static_cast<size_t>(1 - channel);
    QToolButton* b = ui_.sbOscOnCh[i];
    if (!b->isChecked() && !ui_.sbOscOnCh[other]->isChecked()) {
        // At least one channel stays on.
        b->setChecked(true);
        return;
    }
    // A channel that was just turned off gives up the trigger source. When no run is active, its
    // trace, C and XY are cleared, since they can no longer be redrawn from it.
    if (!b->isChecked()) {
        // The trigger cannot stay on a channel that is off.
        QToolButton* own =
            channel == kChannelA ? ui_.sbOscTriggerSourceCh1 : ui_.sbOscTriggerSourceCh2;
        if (own->isChecked())
            (channel == kChannelA ? ui_.sbOscTriggerSourceCh2 : ui_.sbOscTriggerSourceCh1)
                ->setChecked(true);
        if (!isRunning()) {
            ui_.chOsc->clearSeries(channel == kChannelA ? items_.srA : items_.srB);
            ui_.chOsc->clearSeries(items_.srC);
            ui_.chOsc->clearSeries(items_.srXY);
        }
    }
    updateChannelButton(channel);
    updateTriggerControls();
    applyTimeBase();  // the frame is shared differently now
}

void OscPage::sbOscOnCh1Click() {
    channelClick(kChannelA);
}
void OscPage::sbOscOnCh2Click() {
    channelClick(kChannelB);
}

// The on state sets the caption and its colour, and enables that channel's trigger source button.
// The trace and zero line are shown only when the channel is on and XY mode is off.
void OscPage::updateChannelButton(int channel) {
    const auto i = static_cast<size_t>(channel);
    QToolButton* b = ui_.sbOscOnCh[i];
    const bool on = b->isChecked();
    b->setText(on ? QStringLiteral("Включен") : QStringLiteral("Выключен"));
    controls::set_caption_colour(b, on ? kCaptionGreen : kCaptionRed);
    (channel == kChannelA ? ui_.sbOscTriggerSourceCh1 : ui_.sbOscTriggerSourceCh2)->setEnabled(on);
    ui_.chOsc->setSeriesVisible(channel == kChannelA ? items_.srA : items_.srB, on && !xyMode());
    ui_.chOsc->setLineVisible(items_.zero[i], on && !xyMode());
}

// The caption and colour follow the checked state: Pipe in green, Buf in red. applyTimeBase then
// reshapes the frame for the new mode.
void OscPage::sbOscBufPipeClick() {
    QToolButton* b = ui_.sbOscBufPipe;
    b->setText(b->isChecked() ? QStringLiteral("Pipe") : QStringLiteral("Buf"));
    controls::set_caption_colour(b, b->isChecked() ? kCaptionGreen : kCaptionRed);
    applyTimeBase();
}

// The view is rebuilt and replotted before the trigger is reset, passing true to reset_trigger.
void OscPage::sbOscTriggerOnClick() {
    updateTriggerControls();
    setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    reset_trigger(true);
}

// This handles all seven source, edge and kind buttons. With the osc_avto_on_trigger option set,
// touching any of them switches the trigger on. setChecked does not emit clicked, so
// sbOscTriggerOnClick does not run from here.
void OscPage::sbOscTriggerSourceCh1Click() {
    if (options_.osc_avto_on_trigger && !ui_.sbOscTriggerOn->isChecked())
        ui_.sbOscTriggerOn->setChecked(true);
    updateTriggerControls();
    reset_trigger();
}

// The caption of the on/off button follows its checked state.
void OscPage::updateTriggerControls() {
    QToolButton* on = ui_.sbOscTriggerOn;
    on->setText(on->isChecked() ? QStringLiteral("Включена") : QStringLiteral("Выключена"));
    controls::set_caption_colour(on, on->isChecked() ? kCaptionGreen : kCaptionRed);
    // An external trigger has no level or voltage step to set, so those controls are disabled
    // while External is chosen.
    const bool external = ui_.sbOscTriggerSourceExt->isChecked();
    const bool differential = ui_.sbOscTriggerDif->isChecked();
    ui_.sbOscTriggerLevel->setEnabled(!external);
    ui_.sbOscTriggerDif->setEnabled(!external);
    ui_.edOscTriggerDif->setEnabled(!external);
    ui_.lbOscTriggerDifUnit->setEnabled(!external);
    ui_.edOscTriggerDif->setToolTip(
        differential ? QStringLiteral("Перепад напряжения для синхронизации, 0.2 … 20 В")
                     : QStringLiteral("Уровень синхронизации по каналу %1, В")
                           .arg(triggerSourceChannel() == kChannelB ? QStringLiteral("B")
                                                                    : QStringLiteral("A")));
    showTriggerLevel();
    // Trigger lines are drawn only for the level kind, a channel source and a non-XY view, and for
    // each channel only while that channel is on.
    const bool markers = !differential && !external && !xyMode();
    for (int ch = 0; ch < 2; ++ch) {
        const auto i = static_cast<size_t>(ch);
        ui_.chOsc->setLineVisible(items_.trigger[i], markers && ui_.sbOscOnCh[i]->isChecked());
    }
}

int OscPage::triggerSourceChannel() const {
    return ui_.sbOscTriggerSourceCh2->isChecked() ? kChannelB : kChannelA;
}

// Before switching what the box shows, the text typed for the differential kind is saved, so
// switching back restores it.
void OscPage::showTriggerLevel() {
    QLineEdit* box = ui_.edOscTriggerDif;
    // What was typed for the differential kind stays its level.
    if (box_shows_differential_) differential_text_ = box->text();
    box_shows_differential_ = ui_.sbOscTriggerDif->isChecked();
    // In level mode the box shows the source channel's level to four significant digits. For
    // example, 1.23456 is shown as 1.235.
    const QString text = ui_.sbOscTriggerDif->isChecked()
                             ? differential_text_
                             : QString::number(triggerLevel(triggerSourceChannel()), 'g', 4);
    if (box->text() != text) box->setText(text);
}

// In differential mode, the typed text is kept and parsed against the previous fallback, and the
// parsed level becomes the next fallback.
void OscPage::edOscTriggerDifKeyPress() {
    const QString typed = ui_.edOscTriggerDif->text().trimmed();
    if (ui_.sbOscTriggerDif->isChecked()) {
        differential_text_ = typed;
        const double level =
            ins::parse_differential_level(typed.toStdString(), differential_fallback_);
        differential_fallback_ = level;
        reset_trigger();
        return;
    }
    // A typed level moves the source channel's marker, within its axis.
    QString number = typed;
    // A decimal comma is accepted. For example, "12,5" typed on a −10 to 10 axis parses to 12.5
    // and is clamped to 10.
    number.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double volts = number.toDouble(&ok);
    if (ok && std::isfinite(volts)) {
        const int channel = triggerSourceChannel();
        const Span axis = channelAxis(channel);
        setTriggerLevel(channel, std::clamp(volts, axis.lower, axis.upper));
    }
    // The box is rewritten from the current state either way, so text that does not parse is
    // replaced by the level in force.
    showTriggerLevel();
}

// The label is wanted while a run is active, the trigger is on and at least kWaitingAfterMs have
// passed since last_progress_ms_. Nothing changes when the label's visibility already matches.
void OscPage::updateWaiting() {
    const bool waiting = run_.running() && ui_.sbOscTriggerOn->isChecked() &&
                         nowMs() - last_progress_ms_ >= kWaitingAfterMs;
    if (waiting == lbOscWaiting_->isVisible()) return;
    if (waiting) {
        lbOscWaiting_->adjustSize();
        // The label is centred horizontally over the chart, 8 px below the top of the plot area,
        // and raised above the chart's other children.
        lbOscWaiting_->move((ui_.chOsc->width() - lbOscWaiting_->width()) / 2,
                            ui_.chOsc->axisRect()->top() + 8);
        lbOscWaiting_->raise();
    }
    lbOscWaiting_->setVisible(waiting);
}

// The range is derived from the preset percentage and the channel's current volts per division. In
// XY mode the view is rebuilt because B's axis feeds the XY plot.
void OscPage::miOscZeroCh1_10Click(int channel, int percent) {
    const double vdiv =
        ui_.knOscCh[static_cast<size_t>(channel == kChannelB ? 1 : 0)]->GetCurValueReal();
    setChannelAxis(channel, zero_preset_range(percent, vdiv));
    if (xyMode()) setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    reset_trigger();
}

void OscPage::sbOscAvtoRangeCh1Click() {
    updateAutoButtons();
}

// Auto zero is enabled only while auto range is on for the same channel.
void OscPage::updateAutoButtons() {
    for (size_t i = 0; i < 2; ++i)
        ui_.sbOscAvtoZeroCh[i]->setEnabled(ui_.sbOscAvtoRangeCh[i]->isChecked());
}

// The whole math state is rebuilt from the menu checks. Because the operations form an exclusive
// group, only one operation index is checked.
void OscPage::miAnalogMathClick() {
    ChannelMath m;
    m.invert_a = ui_.miAnalogMathInvA->isChecked();
    m.invert_b = ui_.miAnalogMathInvB->isChecked();
    for (size_t i = 0; i < ui_.miAnalogMath.size(); ++i)
        if (ui_.miAnalogMath[i]->isChecked()) m.op = static_cast<MathOp>(i);
    // An inverted channel triggers on the inverted level.
    if (m.invert_a != math_.invert_a)
        ui_.chOsc->setLineValue(items_.trigger[0], -triggerLevel(kChannelA));
    // The trigger line is negated when a channel's inversion flips, so it keeps marking the same
    // physical level on the inverted trace. For example, 2 V becomes −2 V.
    if (m.invert_b != math_.invert_b)
        ui_.chOsc->setLineValue(items_.trigger[1], -triggerLevel(kChannelB));
    // math_ still holds the old inversion flags until this point; the comparisons above depend on
    // that.
    math_ = m;
    ui_.chOsc->setSeriesVisible(items_.srC, math_makes_c(m.op) && !xyMode());
    updateCalcAxis();
    // measurements_ is null until the end of the constructor, so the check guards against a call
    // made before then.
    if (measurements_) measurements_->calcVisibilityChanged();
    // With a frame in hand it is redrawn through the new math. Otherwise only the axes and
    // visibility need a replot.
    if (has_frame_) {
        draw_osc();
    } else {
        ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    }
}

// The level is clamped to the four menu levels, 0 to 3.
void OscPage::miEvenningClick(int channel, int level) {
    evenning_[static_cast<size_t>(channel == kChannelB ? 1 : 0)] = std::clamp(level, 0, 3);
}

// line_dragged_ records that a drag happened, for onLineReleased.
void OscPage::onLineMoved(int id, double value) {
    line_dragged_ = true;
    for (int ch = 0; ch < 2; ++ch) {
        const auto i = static_cast<size_t>(ch);
        if (id == items_.zero[i]) {
            // Zero follows the marker: the axis keeps its span.
            const QCPAxisRect* rect = ui_.chOsc->axisRect();
            QCPAxis* axis = ui_.chOsc->axis(ch == 0 ? Axis::Left : Axis::Right);
            // The zero line's new position is turned into a pixel, then into a fraction of the
            // plot height. The axis range is then rebuilt around that fraction with the same span,
            // and the line is put back at 0.
            const double y = axis->coordToPixel(value);
            const double d = zero_drag_fraction(y, rect->top(), rect->height());
            setChannelAxis(ch, zero_drag_range(d, channelAxis(ch).size()));
            ui_.chOsc->setLineValue(id, 0.0);
            if (xyMode()) setup_osc_view();
        } else if (id == items_.trigger[i]) {
            // While a trigger line is dragged, the chart shows that channel's hint and the edit
            // box tracks the level.
            ui_.chOsc->setToolTip(QString::fromUtf8(ch == 0 ? kHintTriggerA : kHintTriggerB));
            showTriggerLevel();
        }
    }
}

// The trigger is reset only when a zero or trigger line was actually dragged since the last
// release. A plain click on a line resets nothing.
void OscPage::onLineReleased(int id, double /*value*/) {
    const bool moved = line_dragged_;
    line_dragged_ = false;
    for (size_t i = 0; i < 2; ++i) {
        if (id == items_.trigger[i])
            ui_.chOsc->setToolTip(QString::fromUtf8(i == 0 ? kHintTriggerA : kHintTriggerB));
        if ((id == items_.zero[i] || id == items_.trigger[i]) && moved) reset_trigger();
    }
}

}  // namespace bench::analog
