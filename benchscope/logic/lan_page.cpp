/*
 * This is the logic analyser's Qt page: rate knob, mode, trigger, external-clock, patch, zoom and
 * search controls, a chart with two series per channel, a menu and a statistics dialog. Every
 * control change goes through knLANFrecDivChange, which resolves the controls with the options
 * into reading_, sets the buttons back from the result and redoes the view. A run is handed to
 * LanRunner, and its captureReady reaches showCapture through end_thread_lan. showCapture either
 * places the capture as a patch or replaces data_.capture and rebuilds summary_. setup_lan_view
 * derives the bottom-axis range from the zoom and centre_, and redrawTraces turns the visible
 * samples into envelope points, so summary_ must be rebuilt whenever the capture arrays change.
 */
#include "benchscope/logic/lan_page.h"

#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <fstream>

#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/page_widgets.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/decoders/decoder_host.h"
#include "benchscope/logic/generator_panel.h"
#include "benchscope/logic/lan_setup_dialog.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"
#include "platform/ini/IniFile.h"

namespace bench::logic {

namespace {

using Axis = controls::ScopeChart::Axis;

// Each entry "a:b" magnifies the view by a/b; index 15 is "1:1".
constexpr const char* kZoom[] = {
    "1:500", "1:400", "1:300", "1:200", "1:150", "1:100", "1:50",  "1:40",  "1:30", "1:20", "1:10",
    "1:5",   "1:4",   "1:3",   "1:2",   "1:1",   "2:1",   "3:1",   "4:1",   "5:1",  "10:1", "20:1",
    "30:1",  "40:1",  "50:1",  "100:1", "150:1", "200:1", "300:1", "400:1", "500:1"};
constexpr int kZoomDefault = 15;
// The height of a high level above its baseline, in chart units. Baselines are one unit apart, so
// adjacent traces keep a gap of 0.3.
constexpr double kHigh = 0.7;

// "2:1" gives 2 and "1:500" gives 0.002. A malformed or non-positive entry gives 1.
double zoom_factor(const QString& entry) {
    const auto parts = entry.split(':');
    if (parts.size() != 2) return 1;
    const double a = parts[0].toDouble(), b = parts[1].toDouble();
    return a > 0 && b > 0 ? a / b : 1;
}

QColor channel_colour(const LanChannels& channels, int ch) {
    const uint32_t c = channels[static_cast<std::size_t>(ch)].color;
    return QColor(lan_color_red(c), lan_color_green(c), lan_color_blue(c));
}

constexpr int kCaptionMargin = 64;  // chart pixels left of the plot for the captions

// Bus A fills the top half and bus B the bottom: A.0 sits at 15 down to A.7 at 8, and B.0 at 7
// down to B.7 at 0. The left axis range of -0.3..16 fits this.
double baseline_of(int ch) {
    return ch < 8 ? 15 - ch : 7 - (ch - 8);
}

QString number_text(double v) {
    return QString::fromStdString(lan_number_text(v));
}

// Bits are written high first with a dot after the upper nibble, then the hex value: 0xA5 gives
// "1010.0101 0xA5".
QString bus_text(unsigned v) {
    QString b;
    for (int k = 7; k >= 0; --k) {
        b += (v >> k) & 1 ? '1' : '0';
        if (k == 4) b += '.';
    }
    return b + QStringLiteral(" 0x%1").arg(v, 2, 16, QChar('0')).toUpper().replace("0X", "0x");
}

}  // namespace

// The runner exists before the controls are built. setOptions and setup_lan_view come last because
// both touch widgets and the chart that buildControls creates.
LanPage::LanPage(page::BenchContext& context, QWidget* parent)
    : MeasuringPage(parent), context_(context) {
    setObjectName(QStringLiteral("tsLAN"));
    runner_ = std::make_unique<LanRunner>(context_.link(), context_.acquisitionGate(), this);
    connect(runner_.get(), &LanRunner::captureReady, this, &LanPage::end_thread_lan);
    connect(runner_.get(), &LanRunner::runFinished, this, &LanPage::runFinished);
    connect(runner_.get(), &LanRunner::runStarted, this, &LanPage::runStarted);
    connect(runner_.get(), &LanRunner::captureFailed, this, [this](const QString& message) {
        page::ui::message(this, QStringLiteral("Логический анализатор"), message,
                          page::ui::Buttons::Ok, page::ui::Icon::Warning);
    });
    buildControls();
    buildMenu();
    buildStatistics();
    setOptions(context_.lanOptions);
    connect(&context_, &page::BenchContext::optionsChanged, this,
            [this] { setOptions(context_.lanOptions); });
    applyChannels();
    setup_lan_view();
}

LanPage::~LanPage() {
    detachFromChildren();
}

// One button serves both single and cyclic runs, so both accessors return it.
QAbstractButton* LanPage::singleRunButton() const {
    return sbLANRun_;
}
QAbstractButton* LanPage::cyclicRunButton() const {
    return sbLANRun_;
}

// ---- construction ----

void LanPage::buildControls() {
    auto* root = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;

    knLANFrecDiv_ = new controls::TOscKnob(this);
    knLANFrecDiv_->setObjectName(QStringLiteral("knLANFrecDiv"));
    QStringList codes;
    for (int i = 0; i < kLanRateCount; ++i) {
        const double hz = lan_rate_hz(i);
        const bool mega = hz >= 1e6;
        // Knob labels use a comma as decimal separator, in MHz from 1 MHz up and in kHz below.
        // Entry 33 has fixed text.
        QString v = i == 33 ? QStringLiteral("2,6")
                            : QString::number(mega ? hz / 1e6 : hz / 1e3).replace('.', ',');
        codes << QStringLiteral("#v=%1 #d=%2 #h=%3")
                     .arg(v, mega ? QStringLiteral("МГц") : QStringLiteral("кГц"),
                          QString::fromStdString(lan_rate_hint(i)));
    }
    knLANFrecDiv_->SetScaleCode(codes);
    knLANFrecDiv_->SetIndexSelectData(kLanRateDefaultIndex);
    controls::shape_knob(knLANFrecDiv_, QSize(150, 150), 40, 7);
    connect(knLANFrecDiv_, &controls::TOscKnob::changed, this, &LanPage::knLANFrecDivChange);
    left->addWidget(knLANFrecDiv_);

    pnLANViewReadType_ = new QLabel(this);
    pnLANViewReadType_->setObjectName(QStringLiteral("pnLANViewReadType"));
    pnLANViewReadType_->setToolTip(
        QStringLiteral("Способ чтения данных (двойной щелчок - настройка)"));
    // The filter catches a double-click on this label to open the options.
    pnLANViewReadType_->installEventFilter(this);
    left->addWidget(pnLANViewReadType_);

    sbLANRun_ =
        controls::make_tool_button(this, QStringLiteral("sbLANRun"), QStringLiteral("Запуск"),
                                   QStringLiteral("Запустить однократное измерение"));
    controls::set_caption_colour(sbLANRun_, controls::kCaptionGreen);
    connect(sbLANRun_, &QToolButton::clicked, this, &LanPage::sbLANRunClick);
    left->addWidget(sbLANRun_);

    auto* modes = new QHBoxLayout;
    sbLANModeBusA_ = controls::make_tool_button(
        this, QStringLiteral("sbLANModeBusA"), QStringLiteral("A+B"),
        QStringLiteral("Использовать шину B в качестве дополнительного 8-ми "
                       "канального анализатора"));
    sbLANModeBusG_ = controls::make_tool_button(
        this, QStringLiteral("sbLANModeBusG"), QStringLiteral("Ген."),
        QStringLiteral("Использовать шину B в качестве 8-ми канального генератора"));
    // The two bus B modes exclude each other; the resolver then may still change either button.
    connect(sbLANModeBusA_, &QToolButton::clicked, this, [this](bool on) {
        if (on) sbLANModeBusG_->setChecked(false);
        knLANFrecDivChange();
    });
    connect(sbLANModeBusG_, &QToolButton::clicked, this, [this](bool on) {
        if (on) sbLANModeBusA_->setChecked(false);
        // Generator mode is set before the re-resolve, so knLANFrecDivChange sees the new state
        // and switches the generator panel.
        data_.generator_on = on;
        knLANFrecDivChange();
        draw_lan();
    });
    modes->addWidget(sbLANModeBusA_);
    modes->addWidget(sbLANModeBusG_);
    left->addLayout(modes);

    auto* trig = new QGridLayout;
    sbLANTrigger_ =
        controls::make_tool_button(this, QStringLiteral("sbLANTrigger"), QStringLiteral("Триггер"));
    sbLANTriggerMask_ = controls::make_tool_button(this, QStringLiteral("sbLANTriggerMask"),
                                                   QStringLiteral("Маска"));
    sbLANTriggerEdgeRising_ = controls::make_tool_button(
        this, QStringLiteral("sbLANTriggerEdgeRising"), QStringLiteral("Фронт ↑"));
    sbLANTriggerEdgeRising_->setChecked(true);
    sbLANTriggerMaskOnBusB_ = controls::make_tool_button(
        this, QStringLiteral("sbLANTriggerMaskOnBusB"), QStringLiteral("Маска на B"),
        QStringLiteral("Маска накладывается на шину B"));
    edLANTriggerMask_ = new QLineEdit(QStringLiteral("00000000"), this);
    edLANTriggerMask_->setObjectName(QStringLiteral("edLANTriggerMask"));
    edLANTriggerMask_->setMaxLength(8);
    cbLANTriggerEdgeCh_ = new QComboBox(this);
    cbLANTriggerEdgeCh_->setObjectName(QStringLiteral("cbLANTriggerEdgeCh"));
    for (QToolButton* b :
         {sbLANTrigger_, sbLANTriggerMask_, sbLANTriggerEdgeRising_, sbLANTriggerMaskOnBusB_})
        connect(b, &QToolButton::clicked, this, [this, b] {
            if (b != sbLANTrigger_ && options_.avto_on_trigger) sbLANTrigger_->setChecked(true);
            knLANFrecDivChange();
        });
    trig->addWidget(sbLANTrigger_, 0, 0);
    trig->addWidget(sbLANTriggerMask_, 0, 1);
    trig->addWidget(edLANTriggerMask_, 1, 0, 1, 2);
    trig->addWidget(sbLANTriggerEdgeRising_, 2, 0);
    trig->addWidget(cbLANTriggerEdgeCh_, 2, 1);
    trig->addWidget(sbLANTriggerMaskOnBusB_, 3, 0, 1, 2);
    left->addLayout(trig);

    // External clock on a bus B channel (the options choose which).
    auto* ext = new QGridLayout;
    sbLANExtSampling_ = controls::make_tool_button(
        this, QStringLiteral("sbLANExtSampling"), QStringLiteral("Внеш. такт"),
        QStringLiteral("Внешний источник тактирования (ТТЛ уровни)"));
    sbLANExtEdgeRising_ =
        controls::make_tool_button(this, QStringLiteral("sbLANExtEdgeRising"), QStringLiteral("↑"),
                                   QStringLiteral("По нарастающему фронту"));
    sbLANExtEdgeFailling_ =
        controls::make_tool_button(this, QStringLiteral("sbLANExtEdgeFailling"),
                                   QStringLiteral("↓"), QStringLiteral("По спадающему фронту"));
    sbLANExtEdgeRising_->setChecked(true);
    sbLANExtEdgeRising_->setAutoExclusive(true);
    sbLANExtEdgeFailling_->setAutoExclusive(true);
    sbLANExtFrec_ =
        controls::make_tool_button(this, QStringLiteral("sbLANExtFrec"), QStringLiteral("Fд="),
                                   QStringLiteral("Задать частоту внешнего тактирования, кГц"));
    edLANExtFrec_ = new QLineEdit(QStringLiteral("100,00"), this);
    edLANExtFrec_->setObjectName(QStringLiteral("edLANExtFrec"));
    // Up to four digits with an optional dot or comma and up to two decimals. The value is read
    // only in applyExtFrequency.
    edLANExtFrec_->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,4}([.,][0-9]{0,2})?")), edLANExtFrec_));
    connect(edLANExtFrec_, &QLineEdit::editingFinished, this, &LanPage::applyExtFrequency);
    connect(sbLANExtSampling_, &QToolButton::clicked, this, &LanPage::knLANFrecDivChange);
    connect(sbLANExtFrec_, &QToolButton::clicked, this, [this] {
        applyExtFrequency();
        knLANFrecDivChange();
    });
    ext->addWidget(sbLANExtSampling_, 0, 0, 1, 2);
    ext->addWidget(sbLANExtEdgeRising_, 1, 0);
    ext->addWidget(sbLANExtEdgeFailling_, 1, 1);
    ext->addWidget(sbLANExtFrec_, 2, 0);
    ext->addWidget(edLANExtFrec_, 2, 1);
    left->addLayout(ext);

    // Patch mode: glue and shift the patch (held shift buttons repeat).
    auto* patch = new QHBoxLayout;
    spbtPatch_ =
        controls::make_tool_button(this, QStringLiteral("spbtPatch"), QStringLiteral("Склеить"),
                                   QStringLiteral("Склеить (соединить только что считанные данные "
                                                  "(пунктирная диаграмма) с "
                                                  "ранее считанными данными)"),
                                   false);
    spbtPatchLeft_ =
        controls::make_tool_button(this, QStringLiteral("spbtPatchShiftLeft"), QStringLiteral("<"),
                                   QStringLiteral("Сместить вклейку влево"), false);
    spbtPatchRight_ =
        controls::make_tool_button(this, QStringLiteral("spbtPatchShiftRight"), QStringLiteral(">"),
                                   QStringLiteral("Сместить вклейку вправо"), false);
    // Held shift buttons start repeating after one second, then every 50 ms.
    for (QToolButton* b : {spbtPatchLeft_, spbtPatchRight_}) {
        b->setAutoRepeat(true);
        b->setAutoRepeatDelay(1000);
        b->setAutoRepeatInterval(50);
    }
    connect(spbtPatch_, &QToolButton::clicked, this, [this] {
        // An empty text means the glue succeeded.
        const QString error = gluePatch();
        if (!error.isEmpty())
            page::ui::message(this, pageTitle(), error, page::ui::Buttons::Ok,
                              page::ui::Icon::Warning);
    });
    connect(spbtPatchLeft_, &QToolButton::clicked, this, [this] {
        // shift_left returns false when the patch cannot move further left, and then nothing is
        // redrawn.
        if (patch_.shift_left(data_.capture)) redrawTraces();
    });
    connect(spbtPatchRight_, &QToolButton::clicked, this, [this] {
        patch_.shift_right();
        redrawTraces();
    });
    patch->addWidget(spbtPatchLeft_);
    patch->addWidget(spbtPatch_);
    patch->addWidget(spbtPatchRight_);
    left->addLayout(patch);
    showPatchButtons(false);

    cbLANZoom_ = new QComboBox(this);
    cbLANZoom_->setObjectName(QStringLiteral("cbLANZoom"));
    for (const char* z : kZoom) cbLANZoom_->addItem(QString::fromLatin1(z));
    cbLANZoom_->setCurrentIndex(kZoomDefault);
    connect(cbLANZoom_, &QComboBox::currentIndexChanged, this, [this] { applyZoom(); });
    left->addWidget(cbLANZoom_);
    lbLANTimeUnit_ = new QLabel(this);
    lbLANTimeUnit_->setObjectName(QStringLiteral("lbLANTimeUnit"));
    left->addWidget(lbLANTimeUnit_);
    lbLANMarkers_ = new QLabel(this);
    lbLANMarkers_->setObjectName(QStringLiteral("lbLANMarkers"));
    left->addWidget(lbLANMarkers_);

    auto* search = new QWidget(this);
    buildSearch(search);
    left->addWidget(search);
    left->addStretch();
    // The controls scroll on a low screen instead of making the window taller.
    root->addWidget(controls::make_scroll_column(this, left, QStringLiteral("scLANControls")));

    auto* centre = new QVBoxLayout;
    root->addLayout(centre, 1);
    chLAN_ = new controls::ScopeChart(this);
    chLAN_->setObjectName(QStringLiteral("chLAN"));
    // The chart's own zoom is off; the page alone sets the bottom range, from the zoom box, scroll
    // bar and markers.
    chLAN_->setZoomMode(controls::ScopeChart::ZoomMode::Off);
    chLAN_->setAxisRange(Axis::Left, -0.3, 16);
    // Series ids 0..15 are the main channels. The loop below adds ids 16..31 as the dashed,
    // lighter patch traces. applyChannels and redrawTraces rely on this order.
    for (int ch = 0; ch < kLanChannels; ++ch)
        chLAN_->addSeries(QString::fromStdString(names_[static_cast<std::size_t>(ch)]),
                          channel_colour(channels_, ch));
    for (int ch = 0; ch < kLanChannels; ++ch) {
        const int id = chLAN_->addSeries(QStringLiteral("srLAN_ChAdd%1").arg(ch, 2, 10, QChar('0')),
                                         channel_colour(channels_, ch));
        chLAN_->setSeriesColor(id, channel_colour(channels_, ch).lighter(150));
        QCPAbstractPlottable* p = chLAN_->seriesPlottable(id);
        QPen pen = p->pen();
        pen.setStyle(Qt::DashLine);
        p->setPen(pen);
    }
    // A grid line at each baseline, the channel's caption at its left.
    QCPAxis* left_axis = chLAN_->axis(Axis::Left);
    // A fixed step of 1 draws a grid line at every baseline. Tick labels are hidden because the
    // caption labels take their place.
    auto ticker = QSharedPointer<QCPAxisTickerFixed>::create();
    ticker->setTickStep(1);
    ticker->setScaleStrategy(QCPAxisTickerFixed::ssNone);
    left_axis->setTicker(ticker);
    left_axis->setTickLabels(false);
    // Only the left margin is fixed, at kCaptionMargin, so the caption labels always have that
    // room.
    chLAN_->axisRect()->setAutoMargins(QCP::msTop | QCP::msRight | QCP::msBottom);
    chLAN_->axisRect()->setMargins(QMargins(kCaptionMargin, 0, 0, 0));
    for (int ch = 0; ch < kLanChannels; ++ch) {
        auto* l = new QLabel(chLAN_);
        l->setObjectName(QStringLiteral("lbLANCh%1%2Caption").arg(ch < 8 ? 'A' : 'B').arg(ch % 8));
        l->setCursor(Qt::PointingHandCursor);
        l->setToolTip(QStringLiteral("Задание параметров канала"));
        l->installEventFilter(this);
        captions_[static_cast<std::size_t>(ch)] = l;
    }
    // Captions follow the plot after every replot, since pixel positions change with size and
    // range.
    connect(chLAN_, &QCustomPlot::afterReplot, this, &LanPage::placeCaptions);
    marker_[0] = chLAN_->addLine(Qt::Vertical, Axis::Bottom, 0, QColor(0, 0, 200), Qt::DashLine);
    marker_[1] = chLAN_->addLine(Qt::Vertical, Axis::Bottom, 0, QColor(200, 0, 0), Qt::DashLine);
    // Moving a marker resets the finder, so the next search starts from the marker's new place.
    connect(chLAN_, &controls::ScopeChart::lineMoved, this, [this] {
        finder_.reset();
        show_lan_param_marker();
    });
    connect(chLAN_->axis(Axis::Bottom), qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this] {
                // A range change made by the page itself is flagged by in_redraw_ and skipped,
                // since the page redraws right after. Other range changes redraw here.
                if (!in_redraw_) redrawTraces();
            });
    chLAN_->installEventFilter(this);
    centre->addWidget(chLAN_, 1);
    scbrLAN_ = new QScrollBar(Qt::Horizontal, this);
    scbrLAN_->setObjectName(QStringLiteral("scbrLAN"));
    // The scroll position 0..1000 maps linearly to centre_ between the first and last signal time.
    scbrLAN_->setRange(0, 1000);
    connect(scbrLAN_, &QScrollBar::valueChanged, this, &LanPage::scrollMoved);
    centre->addWidget(scbrLAN_);

    // The panel works on data_.generator and stays hidden until generator mode is on.
    gen_ = new GeneratorPanel(data_.generator, this);
    gen_->setVisible(false);
    connect(gen_, &GeneratorPanel::tableChanged, this, &LanPage::generatorTableChanged);
    root->addWidget(gen_);
}

void LanPage::buildSearch(QWidget* panel) {
    auto* g = new QGridLayout(panel);
    g->addWidget(new QLabel(QStringLiteral("Поиск логической комбинации / фронта"), panel), 0, 0, 1,
                 3);
    edLANFindBIN_ = new QLineEdit(QStringLiteral("00000000"), panel);
    edLANFindHEX_ = new QLineEdit(QStringLiteral("00"), panel);
    edLANFindDEC_ = new QLineEdit(QStringLiteral("0"), panel);
    edLANFindBIN_->setObjectName(QStringLiteral("edLANFindBIN"));
    edLANFindHEX_->setObjectName(QStringLiteral("edLANFindHEX"));
    edLANFindDEC_->setObjectName(QStringLiteral("edLANFindDEC"));
    edLANFindBIN_->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[01]{0,8}"), edLANFindBIN_));
    edLANFindHEX_->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9a-fA-F]{0,2}"), edLANFindHEX_));
    edLANFindDEC_->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]{0,3}"), edLANFindDEC_));
    const struct {
        QLineEdit* edit;
        FindValue::Field field;
    } fields[] = {{edLANFindBIN_, FindValue::Field::Bin},
                  {edLANFindHEX_, FindValue::Field::Hex},
                  {edLANFindDEC_, FindValue::Field::Dec}};
    for (const auto& f : fields) {
        const FindValue::Field field = f.field;
        connect(f.edit, &QLineEdit::textEdited, this, [this, field](const QString& t) {
            // Typing only stores the text for that field; conversion to the other two waits for
            // Enter or a search.
            find_value_.edit(field, t.toStdString());
            finder_.reset();
        });
        connect(f.edit, &QLineEdit::returnPressed, this,
                [this, field] { convertFindFields(field); });
        // The field's enum value is its grid column.
        g->addWidget(f.edit, 1, static_cast<int>(field));
    }
    rbLANFindSourceBusA_ = new QRadioButton(QStringLiteral("Шина А"), panel);
    rbLANFindSourceBusB_ = new QRadioButton(QStringLiteral("Шина B"), panel);
    rbLANFindSourceEdgeRising_ = new QRadioButton(QStringLiteral("↑"), panel);
    rbLANFindSourceEdgeFailling_ = new QRadioButton(QStringLiteral("↓"), panel);
    rbLANFindSourceEdgeFall_ = new QRadioButton(QStringLiteral("↕"), panel);
    rbLANFindSourceBusA_->setObjectName(QStringLiteral("rbLANFindSourceBusA"));
    rbLANFindSourceBusB_->setObjectName(QStringLiteral("rbLANFindSourceBusB"));
    rbLANFindSourceEdgeRising_->setObjectName(QStringLiteral("rbLANFindSourceEdgeRising"));
    rbLANFindSourceEdgeFailling_->setObjectName(QStringLiteral("rbLANFindSourceEdgeFailling"));
    rbLANFindSourceEdgeFall_->setObjectName(QStringLiteral("rbLANFindSourceEdgeFall"));
    rbLANFindSourceBusA_->setChecked(true);
    g->addWidget(rbLANFindSourceBusA_, 2, 0);
    g->addWidget(rbLANFindSourceBusB_, 2, 1);
    g->addWidget(rbLANFindSourceEdgeRising_, 3, 0);
    g->addWidget(rbLANFindSourceEdgeFailling_, 3, 1);
    g->addWidget(rbLANFindSourceEdgeFall_, 3, 2);
    cbLANFindCh_ = new QComboBox(panel);
    cbLANFindCh_->setObjectName(QStringLiteral("cbLANFindCh"));
    for (const auto& n : names_) cbLANFindCh_->addItem(QString::fromStdString(n));
    g->addWidget(cbLANFindCh_, 4, 0, 1, 3);
    auto* back = controls::make_tool_button(panel, QStringLiteral("spbtOpenLANFindBack"),
                                            QStringLiteral("<<"), {}, false);
    auto* fwd = controls::make_tool_button(panel, QStringLiteral("spbtOpenLANFindForward"),
                                           QStringLiteral(">>"), {}, false);
    connect(back, &QToolButton::clicked, this, [this] { findClick(false); });
    connect(fwd, &QToolButton::clicked, this, [this] { findClick(true); });
    g->addWidget(back, 5, 0);
    g->addWidget(fwd, 5, 2);
}

void LanPage::buildMenu() {
    menu_ = new QMenu(QStringLiteral("Логический анализатор"), this);
    menu_->setObjectName(QStringLiteral("miLAN"));
    QAction* vcd = menu_->addAction(QStringLiteral("Экспорт в VCD..."));
    vcd->setObjectName(QStringLiteral("miLANExportVcd"));
    connect(vcd, &QAction::triggered, this, [this] {
        const QString file = page::ui::save_file(
            this, {QStringLiteral("Экспорт в VCD"),
                   {},
                   QStringLiteral("Файлы VCD (*.vcd)|*.vcd|Все файлы (*.*)|*.*")});
        // An empty name means the dialog was cancelled.
        if (file.isEmpty()) return;
        const QString error = exportVcd(file);
        if (!error.isEmpty())
            page::ui::message(this, pageTitle(), error, page::ui::Buttons::Ok,
                              page::ui::Icon::Warning);
    });
    QAction* stat = menu_->addAction(QStringLiteral("&Статистика..."));
    stat->setObjectName(QStringLiteral("miLANStatShow"));
    connect(stat, &QAction::triggered, this, [this] {
        stat_->show();
        // The dialog is shown first, because refreshStatistics skips a hidden window.
        refreshStatistics();
    });
    QAction* uart = menu_->addAction(QStringLiteral("&UART..."));
    uart->setObjectName(QStringLiteral("miLANUART"));
    connect(uart, &QAction::triggered, this, [this] { showDecoder(0); });
    QAction* spi = menu_->addAction(QStringLiteral("SPI..."));
    spi->setObjectName(QStringLiteral("miLANSPI"));
    connect(spi, &QAction::triggered, this, [this] { showDecoder(1); });
    QAction* open = menu_->addAction(QStringLiteral("Открыть данные генератора..."));
    open->setObjectName(QStringLiteral("spbtOpenGeneratorData"));
    connect(open, &QAction::triggered, this, [this] {
        const QString file = page::ui::open_file(
            this, {QStringLiteral("Данные генератора"),
                   {},
                   QStringLiteral("Двоичные файлы (*.dat)|*.dat|Все файлы (*.*)|*.*")});
        if (file.isEmpty()) return;
        const QString error = openGeneratorFile(file);
        if (!error.isEmpty())
            page::ui::message(this, pageTitle(), error, page::ui::Buttons::Ok,
                              page::ui::Icon::Warning);
    });
    QAction* save = menu_->addAction(QStringLiteral("Сохранить данные генератора..."));
    save->setObjectName(QStringLiteral("spbtSaveGeneratorData"));
    connect(save, &QAction::triggered, this, [this] {
        QString file = page::ui::save_file(
            this, {QStringLiteral("Данные генератора"),
                   {},
                   QStringLiteral("Двоичные файлы (*.dat)|*.dat|Все файлы (*.*)|*.*")});
        if (file.isEmpty()) return;
        // The name is adjusted before the existence check, so the overwrite question asks about
        // the file actually written.
        file = QString::fromStdString(generator_file_name(file.toStdString()));
        if (QFileInfo::exists(file) &&
            page::ui::message(
                this, pageTitle(), QStringLiteral("Файл %1 уже существует.\rЗаменить?").arg(file),
                page::ui::Buttons::YesNo, page::ui::Icon::Question) != page::ui::Answer::Yes)
            return;
        const QString error = saveGeneratorFile(file);
        if (!error.isEmpty())
            page::ui::message(this, pageTitle(), error, page::ui::Buttons::Ok,
                              page::ui::Icon::Warning);
    });
    const QString setup_filter =
        QStringLiteral("Текстовые файлы (*.txt)|*.TXT|Все файлы (*.*)|*.*");
    QAction* open_setup = menu_->addAction(QStringLiteral("Открыть настройки каналов..."));
    open_setup->setObjectName(QStringLiteral("sbOpenLANSetup"));
    connect(open_setup, &QAction::triggered, this, [this, setup_filter] {
        const QString file =
            page::ui::open_file(this, {QStringLiteral("Настройки каналов"),
                                       context_.dialogFolder("odOpenLANSetup"), setup_filter});
        if (file.isEmpty()) return;
        // The folder is remembered only when a file was chosen.
        context_.setDialogFolder("odOpenLANSetup", QFileInfo(file).absolutePath());
        const QString error = openChannelSetup(file);
        if (!error.isEmpty())
            page::ui::message(this, pageTitle(), error, page::ui::Buttons::Ok,
                              page::ui::Icon::Warning);
    });
    QAction* save_setup = menu_->addAction(QStringLiteral("Сохранить настройки каналов..."));
    save_setup->setObjectName(QStringLiteral("sbSaveLANSetup"));
    connect(save_setup, &QAction::triggered, this, [this, setup_filter] {
        QString file =
            page::ui::save_file(this, {QStringLiteral("Настройки каналов"),
                                       context_.dialogFolder("sdSaveLANSetup"), setup_filter});
        if (file.isEmpty()) return;
        file = QString::fromStdString(lan_setup_file_name(file.toStdString()));
        if (QFileInfo::exists(file) &&
            page::ui::message(
                this, pageTitle(), QStringLiteral("Файл %1 уже существует.\rЗаменить?").arg(file),
                page::ui::Buttons::YesNo, page::ui::Icon::Question) != page::ui::Answer::Yes)
            return;
        context_.setDialogFolder("sdSaveLANSetup", QFileInfo(file).absolutePath());
        const QString error = saveChannelSetup(file);
        if (!error.isEmpty())
            page::ui::message(this, pageTitle(), error, page::ui::Buttons::Ok,
                              page::ui::Icon::Warning);
    });
    miLANPatch_ = menu_->addAction(QStringLiteral("&Режим склейки"));
    miLANPatch_->setObjectName(QStringLiteral("miLANPatch"));
    miLANPatch_->setCheckable(true);
    connect(miLANPatch_, &QAction::toggled, this, [this](bool on) {
        // Leaving patch mode drops any patch that is shown.
        if (!on) clear_lan_patch();
    });
    miLANCG_ = menu_->addAction(QStringLiteral("Режим циклической генерации"));
    miLANCG_->setObjectName(QStringLiteral("miLANCG"));
    miLANCG_->setCheckable(true);
    miLANCGSized_ = menu_->addAction(QStringLiteral("По выделенному диапазону"));
    miLANCGSized_->setObjectName(QStringLiteral("miLANCGSized"));
    miLANCGSized_->setCheckable(true);
    miLANCGSized_->setEnabled(false);
    // "By selected range" can be chosen only while cyclic generation is on.
    connect(miLANCG_, &QAction::toggled, miLANCGSized_, &QAction::setEnabled);
    miLANKeepOUT_ = menu_->addAction(QStringLiteral("Удерживать состояние выходов"));
    miLANKeepOUT_->setObjectName(QStringLiteral("miLANKeepOUT"));
    miLANKeepOUT_->setCheckable(true);
    connect(miLANKeepOUT_, &QAction::triggered, this, [this](bool on) {
        // The outputs are let go as soon as they need not be held.
        if (!on && context_.deviceOpen() && !runner_->running())
            release_generator_outputs(context_.link());
    });
    QAction* by_marker = menu_->addAction(QStringLiteral("Выделить по маркерам"));
    by_marker->setObjectName(QStringLiteral("miLANSelectByMarker"));
    connect(by_marker, &QAction::triggered, this, &LanPage::select_by_marker);
    QMenu* fill = menu_->addMenu(QStringLiteral("Заполнить таблицу генератора"));
    QAction* fa = fill->addAction(QStringLiteral("Из шины A"));
    fa->setObjectName(QStringLiteral("miLANFillGenFromBusA"));
    connect(fa, &QAction::triggered, this, [this] { fillGeneratorFrom(false); });
    QAction* fb = fill->addAction(QStringLiteral("Из шины B"));
    fb->setObjectName(QStringLiteral("miLANFillGenFromBusB"));
    connect(fb, &QAction::triggered, this, [this] { fillGeneratorFrom(true); });
}

void LanPage::buildStatistics() {
    stat_ = new QDialog(this);
    stat_->setObjectName(QStringLiteral("TfmLANStat"));
    stat_->setWindowTitle(QStringLiteral("Статистика"));
    auto* g = new QGridLayout(stat_);
    const char* heads[] = {"", "↑", "↓", "Tи min", "Tи max", "Tи", "Tп min", "Tп max", "Tп", "F"};
    for (int c = 0; c < 10; ++c) g->addWidget(new QLabel(QString::fromUtf8(heads[c]), stat_), 0, c);
    for (int ch = 0; ch < kLanChannels; ++ch) {
        const QString id = QStringLiteral("%1%2").arg(ch < 8 ? 'A' : 'B').arg(ch % 8);
        auto* caption =
            new QLabel(QString::fromStdString(names_[static_cast<std::size_t>(ch)]), stat_);
        caption->setObjectName(QStringLiteral("lbStatCaption") + id);
        g->addWidget(caption, ch + 1, 0);
        const QString names[] = {"lbERCh" + id,         "lbEFCh" + id, "lbTiCh" + id + "min",
                                 "lbTiCh" + id + "max", "lbTiCh" + id, "lbTpCh" + id + "min",
                                 "lbTpCh" + id + "max", "lbTpCh" + id, "lbFsCh" + id};
        for (int c = 0; c < 9; ++c) {
            auto* l = new QLabel(stat_);
            l->setObjectName(names[c]);
            g->addWidget(l, ch + 1, c + 1);
        }
    }
}

// ---- settings ----

void LanPage::loadSettings(ini::IniFile& f) {
    setOptions(read_lan_options(f));
    read_lan_channels(f, channels_);
    applyChannels();
    miLANKeepOUT_->setChecked(f.ReadBool("menu", "miLANKeepOUT", false));
    miLANPatch_->setChecked(f.ReadBool("menu", "miLANPatch", false));
    // The knob index is read from "main", falling back to the "opt" key and then to the default.
    // It is clamped to the rate table.
    knLANFrecDiv_->SetIndexSelectData(std::clamp(
        f.ReadInteger("main", "knLANFrecDivIndexSelectData",
                      f.ReadInteger("opt", "knLANFrecDivIndexSelectData", kLanRateDefaultIndex)),
        0, kLanRateCount - 1));
    // The loaded options, channels and knob index are resolved together once, here.
    knLANFrecDivChange();
}

void LanPage::saveSettings(ini::IniFile& f) const {
    write_lan_options(f, options_);
    write_lan_channels(f, channels_);
    f.WriteBool("menu", "miLANKeepOUT", miLANKeepOUT_->isChecked());
    f.WriteBool("menu", "miLANPatch", miLANPatch_->isChecked());
    f.WriteInteger("main", "knLANFrecDivIndexSelectData", knLANFrecDiv_->IndexSelectData());
}

void LanPage::setOptions(const LanOptions& o) {
    // The checked copy is both kept here and shared through the context, and its channel mask goes
    // to data_.
    options_ = o.checked();
    context_.lanOptions = options_;
    data_.use_ch_mask = options_.use_ch_mask;
    pnLANViewReadType_->setVisible(options_.read_type_visible);
    knLANFrecDivChange();
}

// ---- channels ----

void LanPage::applyChannels() {
    // Channel names feed the context, the decoders, the chart colours, the captions, the
    // statistics captions and both channel choosers. The choosers are rebuilt here and in
    // knLANFrecDivChange.
    names_ = lan_channel_names(channels_);
    QStringList list;
    for (const std::string& n : names_) list << QString::fromStdString(n);
    context_.lanChannelNames = list;
    // Open decoder windows list the channels by name.
    change_decoder_names();
    for (int ch = 0; ch < kLanChannels; ++ch) {
        const QColor c = channel_colour(channels_, ch);
        chLAN_->setSeriesColor(ch, c);
        // Patch series of the same channel use the lighter shade.
        chLAN_->setSeriesColor(kLanChannels + ch, c.lighter(150));
        QLabel* l = captions_[static_cast<std::size_t>(ch)];
        l->setText(list[ch]);
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, c);
        l->setPalette(pal);
        // A name wider than its label is left-aligned so that its start shows.
        l->setAlignment(Qt::AlignVCenter |
                        (l->fontMetrics().horizontalAdvance(list[ch]) > kCaptionMargin - 8
                             ? Qt::AlignLeft
                             : Qt::AlignRight));
        if (auto* caption = stat_->findChild<QLabel*>(
                QStringLiteral("lbStatCaption%1%2").arg(ch < 8 ? 'A' : 'B').arg(ch % 8))) {
            caption->setText(list[ch]);
            caption->setPalette(pal);
            caption->setAlignment(l->alignment());
        }
    }
    // change_dis_en_lan_ch: every chooser anew, keeping its choice.
    const int find_ch = cbLANFindCh_->currentIndex();
    // Signals are blocked so that refilling the chooser does not count as a user choice.
    cbLANFindCh_->blockSignals(true);
    cbLANFindCh_->clear();
    cbLANFindCh_->addItems(list);
    // An index of -1 from an empty chooser becomes 0.
    cbLANFindCh_->setCurrentIndex(std::max(0, find_ch));
    cbLANFindCh_->blockSignals(false);
    knLANFrecDivChange();
    placeCaptions();
    chLAN_->replot();
}

void LanPage::placeCaptions() {
    QCPAxis* y = chLAN_->axis(Axis::Left);
    // h is the pixel height of one chart unit, at least 12.
    const int h = std::max(12, static_cast<int>(std::abs(y->coordToPixel(0) - y->coordToPixel(1))));
    const int x = chLAN_->axisRect()->left() - kCaptionMargin;
    for (int ch = 0; ch < kLanChannels; ++ch) {
        QLabel* l = captions_[static_cast<std::size_t>(ch)];
        // Each caption is centred on the middle of its high level, at baseline + 0.35.
        const int centre = static_cast<int>(y->coordToPixel(baseline_of(ch) + kHigh / 2));
        // The label is 58 pixels wide, inside the fixed margin.
        l->setGeometry(std::max(0, x + 2), centre - h / 2, kCaptionMargin - 6, h);
        l->show();
    }
}

void LanPage::setChannel(int ch, const LanChannel& channel) {
    if (ch < 0 || ch >= kLanChannels) return;
    LanChannel c = channel;
    // The stored name is cleaned first, so every list and the setup file get the cleaned form.
    c.name = clean_lan_name(c.name);
    channels_[static_cast<std::size_t>(ch)] = c;
    applyChannels();
}

QString LanPage::openChannelSetup(const QString& file) {
    const std::string error = load_lan_channel_setup(file.toStdString(), channels_);
    // Channels are applied only when the file loaded without an error text.
    if (error.empty()) applyChannels();
    return QString::fromStdString(error);
}

QString LanPage::saveChannelSetup(const QString& file) const {
    return QString::fromStdString(save_lan_channel_setup(file.toStdString(), channels_));
}

void LanPage::lbLANChCaptionClick(int ch) {
    if (!setup_) {
        // The dialog is made once. Its accept handler stores into whichever channel setup_ch_
        // names at that moment.
        setup_ = new TfmLANSetup(this);
        connect(setup_, &QDialog::accepted, this,
                [this] { setChannel(setup_ch_, setup_->channel()); });
    }
    setup_ch_ = ch;
    setup_->setChannel(channels_[static_cast<std::size_t>(ch)]);
    setup_->open();
}

// ---- reading kind and run ----

void LanPage::knLANFrecDivChange() {
    LanControls c;
    c.rate_index = knLANFrecDiv_->IndexSelectData();
    // If both bus B buttons were checked, the generator wins.
    c.bus_b = sbLANModeBusG_->isChecked()   ? BusBMode::Generator
              : sbLANModeBusA_->isChecked() ? BusBMode::Analyser
                                            : BusBMode::Off;
    c.trigger_on = sbLANTrigger_->isChecked();
    c.mask_on_bus_b = sbLANTriggerMaskOnBusB_->isChecked();
    c.ext_clock = sbLANExtSampling_->isChecked();
    // The buttons below are set from the resolved controls, not from what was clicked, so a mode
    // the resolver drops shows as unchecked.
    reading_ = resolve_lan_reading(c, options_);
    const LanControls& r = reading_.controls;
    sbLANModeBusA_->setEnabled(reading_.mode_bus_a_enabled);
    sbLANModeBusG_->setEnabled(reading_.mode_bus_g_enabled);
    sbLANModeBusA_->setChecked(r.bus_b == BusBMode::Analyser);
    sbLANModeBusG_->setChecked(r.bus_b == BusBMode::Generator);
    data_.generator_on = r.bus_b == BusBMode::Generator;
    // The generator panel is switched only on a real change of mode.
    if (data_.generator_on != generator_mode_) generatorModeChanged(data_.generator_on);
    // The generator's row period is the knob's sample period, whatever the external clock setting.
    data_.generator_td = 1.0 / lan_rate_hz(r.rate_index);
    sbLANTriggerMaskOnBusB_->setEnabled(reading_.mask_on_bus_b_enabled);
    sbLANTriggerMaskOnBusB_->setChecked(r.mask_on_bus_b);
    sbLANExtSampling_->setEnabled(reading_.ext_clock_enabled);
    sbLANExtSampling_->setChecked(r.ext_clock);
    for (QWidget* w : std::initializer_list<QWidget*>{sbLANExtEdgeRising_, sbLANExtEdgeFailling_,
                                                      sbLANExtFrec_, edLANExtFrec_})
        w->setEnabled(r.ext_clock);
    // Turning off the external clock also drops the stated frequency. While a frequency is stated,
    // the knob is disabled.
    if (!r.ext_clock) sbLANExtFrec_->setChecked(false);
    // The stated external frequency replaces the knob's.
    knLANFrecDiv_->setEnabled(!sbLANExtFrec_->isChecked());
    pnLANViewReadType_->setText(reading_.streamed ? QStringLiteral("Pipe") : QStringLiteral("Buf"));
    pnLANViewReadType_->setStyleSheet(reading_.streamed ? QStringLiteral("color: green")
                                                        : QStringLiteral("color: red"));
    // change_lan_name: the edge list's channels.
    const int previous = cbLANTriggerEdgeCh_->currentIndex();
    const int offset = reading_.edge_list.dis_bus_a ? 8 : 0;
    // The edge list holds only the enabled buses: with bus A disabled it starts at B.0 (offset 8)
    // with 8 entries, with either bus disabled it has 8, otherwise 16. The offset is kept in the
    // "tag" property for runInputs.
    const int count = reading_.edge_list.dis_bus_a || reading_.edge_list.dis_bus_b ? 8 : 16;
    cbLANTriggerEdgeCh_->blockSignals(true);
    cbLANTriggerEdgeCh_->clear();
    for (int i = 0; i < count; ++i)
        cbLANTriggerEdgeCh_->addItem(
            QString::fromStdString(names_[static_cast<std::size_t>(offset + i)]));
    // The previous choice is kept when it still fits the list, otherwise the first entry is
    // chosen.
    cbLANTriggerEdgeCh_->setCurrentIndex(previous >= 0 && previous < count ? previous : 0);
    cbLANTriggerEdgeCh_->setProperty("tag", offset);
    cbLANTriggerEdgeCh_->blockSignals(false);
    // Rate, mode and buffer size change the visible span, so the view is redone.
    setup_lan_view();
}

LanRunInputs LanPage::runInputs() const {
    LanRunInputs in;
    in.reading = reading_;
    in.options = options_;
    in.cyclic = miLANCG_->isChecked();
    // The sized option counts only in cyclic mode.
    in.cyclic_sized = in.cyclic && miLANCGSized_->isChecked();
    in.selected_rows = gen_->selection().size();
    in.keep_outputs = miLANKeepOUT_->isChecked();
    in.ext_rising = sbLANExtEdgeRising_->isChecked();
    in.ext_fd_down = sbLANExtFrec_->isChecked();
    in.ext_fd = extFrequencyHz();
    in.mask_trigger = sbLANTriggerMask_->isChecked();
    in.edge_rising = sbLANTriggerEdgeRising_->isChecked();
    in.mask_text = edLANTriggerMask_->text().toStdString();
    // The list offset plus the index gives the channel: offset 8 and index 3 give channel 11,
    // which is B.3.
    in.edge_channel = cbLANTriggerEdgeCh_->property("tag").toInt() +
                      std::max(0, cbLANTriggerEdgeCh_->currentIndex());
    return in;
}

void LanPage::sbLANRunClick(bool down) {
    // A press while a run is active is ignored. A release (the reset) always goes to the runner.
    if (down && runner_->running()) return;
    if (down) {
        // The typed external frequency is applied before resolving, so the run uses the edit's
        // current text.
        if (sbLANExtFrec_->isChecked()) applyExtFrequency();
        knLANFrecDivChange();
        // A streamed capture replaces everything: no patch.
        if (reading_.streamed) {
            miLANPatch_->setChecked(false);
            clear_lan_patch();
        }
        // The runner gets the resolved inputs, the generator table and the rows selected in the
        // panel.
        runner_->setRun(runInputs(), data_.generator, gen_->selection());
        sbLANRun_->setText(QStringLiteral("Сброс"));
        controls::set_caption_colour(sbLANRun_, controls::kCaptionRed);
        sbLANRun_->setToolTip(
            QStringLiteral("Ждем окончания измерения (для прекращения ожидания "
                           "нажмите кнопку сброс)"));
    }
    runner_->runClicked(down);
}

void LanPage::runFinished() {
    sbLANRun_->setChecked(false);
    sbLANRun_->setText(QStringLiteral("Запуск"));
    controls::set_caption_colour(sbLANRun_, controls::kCaptionGreen);
    sbLANRun_->setToolTip(QStringLiteral("Запустить однократное измерение"));
    emit runStopped();
}

void LanPage::stopRun() {
    if (runner_->running()) runner_->runClicked(false);
}

bool LanPage::isRunning() const {
    return runner_->running();
}

void LanPage::end_thread_lan() {
    showCapture(runner_->takeCapture());
}

void LanPage::showCapture(LanCapture capture) {
    // Patch mode: a buffered capture beside data already shown is a patch.
    if (miLANPatch_->isChecked() && !data_.capture.empty() && !reading_.streamed) {
        const std::string warning = patch_.place(data_.capture, std::move(capture));
        // The patch gets its own summaries, built from its buses.
        patch_summary_ = {LanLevelSummary(patch_.data().a), LanLevelSummary(patch_.data().b)};
        showPatchButtons(true);
        redrawTraces();
        if (!warning.empty())
            page::ui::message(this, pageTitle(), QString::fromStdString(warning),
                              page::ui::Buttons::Ok, page::ui::Icon::Warning);
        return;
    }
    data_.capture = std::move(capture);
    summary_[0] = LanLevelSummary(data_.capture.a);
    summary_[1] = LanLevelSummary(data_.capture.b);
    finder_.reset();
    // A centre_ of 0 makes setup_lan_view start the view at the first signal.
    centre_ = 0;
    draw_lan();
    refreshStatistics();
}

void LanPage::clearView() {
    clear_lan_patch();
    data_.capture = {};
    // Summaries are cleared with the capture, so no stale summary meets an empty bus.
    summary_ = {};
    finder_.reset();
    draw_lan();
}

// ---- view ----

void LanPage::draw_lan() {
    setup_lan_view();
}

double LanPage::visibleSpan() const {
    const double factor = zoom_factor(cbLANZoom_->currentText());
    const double td =
        data_.capture.empty() ? 1.0 / lan_rate_hz(reading_.controls.rate_index) : data_.capture.td;
    // With data or the generator on, the span is 128 sample periods divided by the zoom. Without
    // either, it is the whole buffer. At td = 1 µs, "1:10" gives 1.28 ms.
    const double samples = data_.capture.empty() && !data_.generator_on
                               ? static_cast<double>(reading_.buffer_size)
                               : 128.0;
    return samples * td / factor;  // seconds
}

void LanPage::setup_lan_view() {
    const double span_s = visibleSpan();
    // The current multiplier is passed in and may be kept. The span in chart units follows from
    // it.
    data_.multiplier = lan_unit_multiplier_for_span(span_s, data_.multiplier);
    const double m = data_.multiplier;
    const QString unit = QString::fromStdString(lan_unit_name(data_.multiplier));
    chLAN_->setAxisTitle(Axis::Bottom, unit);
    lbLANTimeUnit_->setText(unit);
    const double span = span_s * m;
    const bool any = !data_.capture.empty() || data_.generator_on;
    double lo = 0, hi = span;
    if (any) {
        const double first = data_.get_lan_min_signal(), last = data_.get_lan_max_signal();
        // A centre of 0, or one outside [first, last], puts the left edge at the first signal.
        if (centre_ == 0 || centre_ < first || centre_ > last) centre_ = first + span / 2;
        lo = centre_ - span / 2;
        hi = centre_ + span / 2;
        scbrLAN_->blockSignals(true);
        // The scroll value is the centre's share of the data range: first 0, last 1000, centre 250
        // gives 250.
        scbrLAN_->setValue(
            last > first ? static_cast<int>((centre_ - first) / (last - first) * 1000) : 0);
        scbrLAN_->blockSignals(false);
    } else {
        // Without data, the axis starts at minus the pretrigger time: a pretrigger of 100 at 1 MHz
        // with multiplier 1e6 gives lo = -100.
        lo = -reading_.pretrigger / lan_rate_hz(reading_.controls.rate_index) * m;
        hi = lo + span;
    }
    in_redraw_ = true;
    chLAN_->setAxisRange(Axis::Bottom, lo, hi);
    in_redraw_ = false;
    redrawTraces();
}

void LanPage::applyZoom() {
    finder_.reset();
    setup_lan_view();
}

void LanPage::scrollMoved(int value) {
    const double first = data_.get_lan_min_signal(), last = data_.get_lan_max_signal();
    centre_ = first + (last - first) * value / 1000.0;
    finder_.reset();
    setup_lan_view();
}

void LanPage::redrawTraces() {
    const QCPRange r = chLAN_->axisRange(Axis::Bottom);
    // At least 100 columns, even on a narrow chart.
    const int columns = std::max(100, chLAN_->width());
    LanEnvelope env;
    for (int ch = 0; ch < kLanChannels; ++ch) {
        const LanTrace t = data_.trace(ch);
        if (t.empty()) {
            chLAN_->clearSeries(ch);
            continue;
        }
        const auto bus = data_.get_lan_ch_data(ch);
        const double step = data_.get_lan_ch_Td(ch) * data_.multiplier;
        // The visible window's sample range gets one extra sample before and two after, so the
        // lines reach both chart edges. It is then clamped to the bus size.
        const double i0 = std::floor((r.lower - t.first) / step) - 1;
        const double i1 = std::ceil((r.upper - t.first) / step) + 2;
        const std::size_t first =
            static_cast<std::size_t>(std::clamp(i0, 0.0, static_cast<double>(bus.size())));
        const std::size_t last =
            static_cast<std::size_t>(std::clamp(i1, 0.0, static_cast<double>(bus.size())));
        static const LanLevelSummary kNone;
        const LanLevelSummary& s =
            ch < 8 ? summary_[0] : (data_.generator_on ? kNone : summary_[1]);
        lan_trace_envelope(bus, s, ch % 8, first, last, columns, baseline_of(ch), kHigh, env);
        // Envelope x values are sample indices; here they become chart units from the trace's
        // first time.
        for (double& x : env.x) x = t.first + x * step;
        chLAN_->setSeriesData(ch, std::move(env.x), std::move(env.y));
        // The vectors were moved out, so env is reset before the next channel.
        env = {};
    }
    // The patch, dashed, from its own first time.
    for (int ch = 0; ch < kLanChannels; ++ch) {
        const int id = kLanChannels + ch;
        const TDataBus& bus = ch < 8 ? patch_.data().a : patch_.data().b;
        // A patch series is cleared when no patch is shown, its bus is empty or its period is not
        // positive. It is also cleared when, for a streamed patch, a bus A channel lies outside
        // use_ch_mask.
        if (!patch_.shown() || bus.empty() || !(patch_.step() > 0) ||
            (ch < 8 && patch_.data().streamed && !((data_.use_ch_mask >> ch) & 1))) {
            chLAN_->clearSeries(id);
            continue;
        }
        const double step = patch_.step() * data_.multiplier;
        // The patch is placed from its own first time, in seconds, converted with the current
        // multiplier.
        const double x0 = patch_.first_time() * data_.multiplier;
        const double i0 = std::floor((r.lower - x0) / step) - 1;
        const double i1 = std::ceil((r.upper - x0) / step) + 2;
        const auto first =
            static_cast<std::size_t>(std::clamp(i0, 0.0, static_cast<double>(bus.size())));
        const auto last =
            static_cast<std::size_t>(std::clamp(i1, 0.0, static_cast<double>(bus.size())));
        lan_trace_envelope(bus, patch_summary_[ch < 8 ? 0 : 1], ch % 8, first, last, columns,
                           baseline_of(ch), kHigh, env);
        for (double& x : env.x) x = x0 + x * step;
        chLAN_->setSeriesData(id, std::move(env.x), std::move(env.y));
        env = {};
    }
    chLAN_->replot();
    // The marker readout and viewChanged follow every redraw, so both always match the drawn data.
    show_lan_param_marker();
    emit viewChanged();
}

double LanPage::markerTime(int marker) const {
    // Markers are numbered from 1.
    return chLAN_->lineValue(marker_[marker - 1]);
}

void LanPage::set_marker(int ch, int marker, double time) {
    const LanTrace t = data_.trace(ch);
    if (t.empty()) return;
    const double w = visibleSpan() * data_.multiplier;
    double x = time;
    double lo;
    // The view of width w centres the time, but it is kept inside the trace. With first 0, last
    // 1000 and w 100: time 30 gives lo 0, time 980 gives lo 900, time 500 gives lo 450.
    if (x - t.first < w / 2)
        lo = t.first;
    else if (x > t.last - w)
        lo = t.last - w;
    else
        lo = x - w / 2;
    centre_ = lo + w / 2;
    in_redraw_ = true;
    chLAN_->setAxisRange(Axis::Bottom, lo, lo + w);
    in_redraw_ = false;
    // The marker itself is clamped to the trace's last time.
    chLAN_->setLineValue(marker_[marker - 1], std::min(x, t.last));
    redrawTraces();
}

void LanPage::show_lan_param_marker() {
    const double m = data_.multiplier;
    const QString unit =
        QStringLiteral(" ") + QString::fromStdString(lan_unit_name(data_.multiplier));
    const double t1 = markerTime(1), t2 = markerTime(2);
    auto bus_at = [this](int ch, double t) -> unsigned {
        const auto d = data_.get_lan_ch_data(ch);
        // A channel without a trace, or a time past its data, reads as 0.
        if (data_.trace(ch).empty()) return 0;
        const std::size_t i = data_.get_lan_ch_index(ch, t);
        return i < d.size() ? d[i] : 0;
    };
    (void)m;
    // Both times and their difference use the current unit. The bus values at T1 and T2 come from
    // channels 0 and 8.
    lbLANMarkers_->setText(
        QStringLiteral("T1 = %1%2\nT2 = %3%2\nT2-T1 = %4%2\nA: %5 | %6\nB: %7 | %8")
            .arg(number_text(t1), unit, number_text(t2), number_text(t2 - t1),
                 bus_text(bus_at(0, t1)), bus_text(bus_at(0, t2)), bus_text(bus_at(8, t1)),
                 bus_text(bus_at(8, t2))));
}

// ---- search ----

void LanPage::convertFindFields(FindValue::Field source) {
    const QLineEdit* e = source == FindValue::Field::Bin   ? edLANFindBIN_
                         : source == FindValue::Field::Hex ? edLANFindHEX_
                                                           : edLANFindDEC_;
    find_value_.edit(source, e->text().toStdString());
    // Converting from the edited field fills the other two fields.
    find_value_.convert();
    edLANFindBIN_->setText(QString::fromStdString(find_value_.bin()));
    edLANFindHEX_->setText(QString::fromStdString(find_value_.hex()));
    edLANFindDEC_->setText(QString::fromStdString(find_value_.dec()));
}

TFindParam LanPage::findParam(std::span<const uint8_t>& data) const {
    TFindParam p;
    // fEdgeBus is set when a bus is the source. fBus picks bus B either by its button or, for an
    // edge search, by a channel from 8 on.
    p.fEdgeBus = rbLANFindSourceBusA_->isChecked() || rbLANFindSourceBusB_->isChecked();
    const int ch = cbLANFindCh_->currentIndex();
    p.fBus = rbLANFindSourceBusB_->isChecked() || (!p.fEdgeBus && ch >= 8);
    // For bus A, the first channel with a trace supplies the extents, or channel 0 if none has
    // one.
    const int trace_ch = p.fBus ? 8 : [this] {
        for (int k = 0; k < 8; ++k)
            if (!data_.trace(k).empty()) return k;
        return 0;
    }();
    const LanTrace t = data_.trace(trace_ch);
    data = data_.get_lan_ch_data(trace_ch);
    p.dwCount = t.points;
    // Period and start and end times are in chart units, matching the marker times given to the
    // finder.
    p.dTd = data_.get_lan_ch_Td(trace_ch) * data_.multiplier;
    p.dTstr = t.first;
    p.dTend = t.last;
    return p;
}

void LanPage::findClick(bool forward) {
    // The source field is the one typed in last; starting converts it.
    find_value_.convert();
    edLANFindBIN_->setText(QString::fromStdString(find_value_.bin()));
    edLANFindHEX_->setText(QString::fromStdString(find_value_.hex()));
    edLANFindDEC_->setText(QString::fromStdString(find_value_.dec()));
    std::span<const uint8_t> data;
    const TFindParam p = findParam(data);
    if (p.dwCount == 0) {
        page::ui::message(this, pageTitle(), QString::fromStdString(find_no_data_message(p.fBus)),
                          page::ui::Buttons::Ok, page::ui::Icon::Warning);
        return;
    }
    FindRequest q;
    q.kind = p.fEdgeBus                                  ? FindKind::BusValue
             : rbLANFindSourceEdgeRising_->isChecked()   ? FindKind::EdgeRising
             : rbLANFindSourceEdgeFailling_->isChecked() ? FindKind::EdgeFalling
                                                         : FindKind::EdgeAny;
    q.value = find_value_.value();
    // The bit is the channel's place within its bus.
    q.bit = cbLANFindCh_->currentIndex() % 8;
    // Both directions search from marker 1 and honour the option for group finding.
    const auto hit = forward
                         ? finder_.forward(data, p, q, markerTime(1), options_.pass_group_find)
                         : finder_.backward(data, p, q, markerTime(1), options_.pass_group_find);
    if (!hit) {
        page::ui::message(this, pageTitle(),
                          QString::fromStdString(find_not_found_message(q, find_value_)),
                          page::ui::Buttons::Ok, page::ui::Icon::Information);
        return;
    }
    // go_marker_find: the view follows, marker 1 moves, the hit is kept.
    const auto kept = finder_.last_hit();
    // Marker 1 moves to the hit, limited to the trace end, and the view follows. Channel 8 or 0
    // picks which trace limits it.
    set_marker(p.fBus ? 8 : 0, 1, std::min(p.dTime(*hit), p.dTend));
    (void)kept;
}

// ---- statistics ----

void LanPage::refreshStatistics() {
    // Only an open window is refreshed: a deep capture costs a pass.
    if (!stat_ || !stat_->isVisible()) return;
    for (int bus = 0; bus < 2; ++bus) {
        std::span<const uint8_t> d =
            bus == 0 ? std::span<const uint8_t>(data_.capture.a) : data_.get_lan_ch_data(8);
        const double td = bus == 0 ? data_.capture.td : data_.get_lan_ch_Td(8);
        // Bus B has no statistics when it was neither captured nor driven by the generator.
        if (bus == 1 && !data_.generator_on && data_.capture.b.empty()) d = {};
        const auto s = lan_bus_stat(d, td);
        for (int k = 0; k < 8; ++k) {
            const ChannelStatText t = lan_stat_text(s[static_cast<std::size_t>(k)]);
            const QString id = QStringLiteral("%1%2").arg(bus == 0 ? 'A' : 'B').arg(k);
            const std::pair<QString, std::string> cells[] = {{"lbERCh" + id, t.rising},
                                                             {"lbEFCh" + id, t.falling},
                                                             {"lbTiCh" + id + "min", t.pulse_min},
                                                             {"lbTiCh" + id + "max", t.pulse_max},
                                                             {"lbTiCh" + id, t.pulse_mean},
                                                             {"lbTpCh" + id + "min", t.pause_min},
                                                             {"lbTpCh" + id + "max", t.pause_max},
                                                             {"lbTpCh" + id, t.pause_mean},
                                                             {"lbFsCh" + id, t.freq}};
            for (const auto& [name, text] : cells)
                if (auto* l = stat_->findChild<QLabel*>(name))
                    l->setText(QString::fromStdString(text));
        }
    }
}

// ---- generator and export ----

QString LanPage::exportVcd(const QString& file) const {
    if (data_.capture.empty()) return QStringLiteral("Нет данных для экспорта.");
    // The file is truncated. Nothing is written when it could not be opened.
    std::ofstream out(file.toStdString(), std::ios::binary | std::ios::trunc);
    if (out) write_lan_vcd(out, data_.capture, names_);
    out.close();
    // The stream state is checked after close, so both a failed open and a failed write give the
    // error.
    if (!out) return QStringLiteral("Не удалось записать файл %1.").arg(file);
    return {};
}

QString LanPage::openGeneratorFile(const QString& file) {
    const std::string error = data_.generator.load(file.toStdString());
    if (error.empty()) {
        // The whole table is shown after a load.
        gen_->showRows(0, kGeneratorRows - 1);
        draw_lan();
    }
    return QString::fromStdString(error);
}

QString LanPage::saveGeneratorFile(const QString& file) const {
    return QString::fromStdString(data_.generator.save(file.toStdString()));
}

void LanPage::fillGeneratorFrom(bool bus_b) {
    data_.generator.fill_from(bus_b ? data_.capture.b : data_.capture.a);
    if (!data_.generator_on) {
        data_.capture.b.clear();
        // Outside generator mode, the captured bus B and its summary are cleared together.
        summary_[1] = {};
    }
    gen_->showRows(0, kGeneratorRows - 1);
    draw_lan();
}

bool LanPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pnLANViewReadType_ && event->type() == QEvent::MouseButtonDblClick) {
        // The options on the analyser's page; OK re-resolves the modes.
        emit context_.lanOptionsRequested();
        // Returning true consumes the double-click.
        return true;
    }
    if (event->type() == QEvent::MouseButtonPress)
        for (int ch = 0; ch < kLanChannels; ++ch)
            if (watched == captions_[static_cast<std::size_t>(ch)]) {
                lbLANChCaptionClick(ch);
                return true;
            }
    if (watched != chLAN_ || !data_.generator_on) return MeasuringPage::eventFilter(watched, event);
    const auto t = event->type();
    if (t != QEvent::MouseButtonPress && t != QEvent::MouseMove && t != QEvent::MouseButtonRelease)
        return MeasuringPage::eventFilter(watched, event);
    auto* me = static_cast<QMouseEvent*>(event);
    const double x = chLAN_->axis(Axis::Bottom)->pixelToCoord(me->position().x());
    const double y = chLAN_->axis(Axis::Left)->pixelToCoord(me->position().y());
    if (t == QEvent::MouseButtonPress) {
        // A press outside the bus B band (y between 0 and 8) is not handled here. Inside it, y 5.4
        // truncates to 5, and 7 - 5 gives bit 2, the trace of B.2.
        if (!(y > 0 && y < 8)) return false;
        drawing_ = true;
        draw_bit_ = 7 - static_cast<int>(std::trunc(y));
        // The left button draws 1s, any other button draws 0s.
        draw_value_ = me->button() == Qt::LeftButton;
        drawGeneratorBit(x, y, true);
        return true;
    }
    // Moves and releases count only after a press in the band.
    if (!drawing_) return false;
    if (t == QEvent::MouseMove) {
        drawGeneratorBit(x, y, false);
    } else {
        drawing_ = false;
    }
    return true;
}

void LanPage::drawGeneratorBit(double x, double, bool first) {
    const double step = data_.generator_td * data_.multiplier;
    // The row comes from x / step, truncated and clamped. With generator_td 1e-6 and multiplier
    // 1e6, step is 1, and x 12.7 gives row 12.
    const int row = std::clamp(static_cast<int>(std::trunc(x / step)), 0, kGeneratorRows - 1);
    // A drag sets every row from the previous one to this one, so a fast move leaves no gaps.
    const RowRange r = first ? row_range(row, row) : row_range(last_row_, row);
    data_.generator.set_channel(r, draw_bit_, draw_value_);
    last_row_ = row;
    gen_->showRows(r.first, r.last);
    redrawTraces();
}

// ---- patch mode ----

void LanPage::showPatchButtons(bool on) {
    for (QToolButton* b : {spbtPatch_, spbtPatchLeft_, spbtPatchRight_}) b->setVisible(on);
}

void LanPage::clear_lan_patch() {
    const bool shown = patch_.shown();
    patch_.clear();
    patch_summary_ = {};
    showPatchButtons(false);
    // The chart is redrawn only when a patch was actually shown.
    if (shown) redrawTraces();
}

QString LanPage::gluePatch() {
    const std::string error = patch_.glue(data_.capture);
    // On failure the patch and the main data are left as they were.
    if (!error.empty()) return QString::fromStdString(error);
    patch_summary_ = {};
    showPatchButtons(false);
    // Glue changes the main arrays, so both summaries are rebuilt before drawing.
    summary_[0] = LanLevelSummary(data_.capture.a);
    summary_[1] = LanLevelSummary(data_.capture.b);
    finder_.reset();
    draw_lan();
    refreshStatistics();
    return {};
}

// ---- external clock ----

void LanPage::applyExtFrequency() {
    QString t = edLANExtFrec_->text();
    t.replace(',', '.');
    bool ok = false;
    const double v = t.toDouble(&ok);
    // A text that is not a number leaves the previous value.
    if (ok) ext_khz_ = std::clamp(v, 1.0, 1000.0);
    // The value is clamped to 1..1000 kHz and written back with two decimals and a comma: "7.5"
    // becomes "7,50" and "0,5" becomes "1,00".
    edLANExtFrec_->setText(QString::number(ext_khz_, 'f', 2).replace('.', ','));
}

double LanPage::extFrequencyHz() const {
    // The kHz value is turned into Hz and passed through lan_snap_to_clock.
    return lan_snap_to_clock(ext_khz_ * 1000);
}

// ---- generator mode ----

void LanPage::generatorModeChanged(bool on) {
    generator_mode_ = on;
    gen_->setVisible(on);
    if (on) return;  // the caller draws the whole table
    // Leaving: the outputs are released, the bus B traces and the
    // generator's clipboard are cleared.
    if (context_.deviceOpen() && !runner_->running()) release_generator_outputs(context_.link());
    gen_->clearClipboard();
    data_.capture.b.clear();
    summary_[1] = {};
}

void LanPage::generatorTableChanged(int, int) {
    finder_.reset();
    // The table is drawn as bus B only in generator mode, so only then is the chart redrawn.
    if (data_.generator_on) redrawTraces();
    refreshStatistics();
}

void LanPage::select_by_marker() {
    // The selection needs generator mode and a bus B trace.
    if (!data_.generator_on || data_.trace(8).empty()) return;
    const double step = data_.generator_td * data_.multiplier;
    const auto row_at = [step](double t) {
        // Marker times are rounded to the nearest row and clamped to the table. Both markers
        // together give the selected range.
        return static_cast<int>(std::clamp(std::round(t / step), 0.0, kGeneratorRows - 1.0));
    };
    gen_->selectRows(row_range(row_at(markerTime(1)), row_at(markerTime(2))));
}

}  // namespace bench::logic
