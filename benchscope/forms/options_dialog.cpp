/*
 * Builds the four-page options dialog and moves values between its controls and the two option
 * sets held in BenchContext: loadControls copies context_.options and context_.lanOptions into the
 * controls, and storeControls and storeLanControls copy them back into a caller's structure. Every
 * check box is registered under its key by addCheck, and both directions for the analog options
 * walk shell::analog_option_flags, finding each box by that key and reading or writing the field
 * through its member pointer. btnOkClick stores into copies, refuses an empty bus A channel mask,
 * then writes both sets back and emits optionsChanged. reject reloads the controls so discarded
 * edits do not reappear.
 */
#include "benchscope/forms/options_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"

namespace bench::forms {

using shell::AnalogOptions;

namespace {

// Each entry's text is the pipe size itself, so select_value and chosen_value match entries by
// text rather than by index.
QComboBox* pipe_sizes(QWidget* parent) {
    auto* box = new QComboBox(parent);
    for (int size : shell::osc_pipe_sizes()) box->addItem(QString::number(size));
    return box;
}

// Entries "1" to "4"; the options keep the list index, not the number shown, so a stored 2 selects
// "3".
QComboBox* buffer_counts(QWidget* parent) {
    auto* box = new QComboBox(parent);
    for (int n = 1; n <= 4; ++n) box->addItem(QString::number(n));
    return box;
}

// The list entry showing `value`, or no selection when the value is not in
// the list (it is kept as it is).
void select_value(QComboBox* box, int value) {
    // findText gives -1 when no entry has that text, and index -1 clears the selection: a stored
    // size missing from the list leaves the box blank, and storeControls then keeps that size.
    box->setCurrentIndex(box->findText(QString::number(value)));
}

// The number in the chosen entry's text; the kept value when none is chosen.
int chosen_value(const QComboBox* box, int kept) {
    // With no selection the option keeps its old value, so a size absent from the list survives a
    // load followed by OK unchanged.
    if (box->currentIndex() < 0) return kept;
    bool ok = false;
    const int v = box->currentText().toInt(&ok);
    return ok ? v : kept;
}

// QSpinBox clamps setValue to [lo, hi], so a stored value outside the range is shown clamped and
// written back clamped on OK: 300 in the 8..200 Buf pre-trigger box becomes 200.
QSpinBox* spin(QWidget* parent, int lo, int hi, int step) {
    auto* box = new QSpinBox(parent);
    box->setRange(lo, hi);
    box->setSingleStep(step);
    return box;
}

}  // namespace

// Controls are built page by page and loadControls runs last, since it fills every control, the
// LAN page's included, and looks up every registered check box.
TfmOptions::TfmOptions(page::BenchContext& context, QWidget* parent)
    : QDialog(parent), context_(context) {
    setObjectName(QStringLiteral("fmOptions"));
    setWindowTitle(QStringLiteral("Настройка"));
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);

    // Oscilloscope
    tsOsc_ = new QWidget(tabs_);
    auto* osc = new QFormLayout(tsOsc_);
    cbOscIndexBuf_ = buffer_counts(tsOsc_);
    osc->addRow(QStringLiteral("Количество буферов:"), cbOscIndexBuf_);
    cbOscSamplePipe_ = pipe_sizes(tsOsc_);
    osc->addRow(QStringLiteral("Размер кадра в потоковом режиме:"), cbOscSamplePipe_);
    const QString preHint =
        QStringLiteral("Задайте количество сохраненных отсчетов до момента синхронизации");
    udOscPassSampleBuf_ = spin(tsOsc_, 8, 200, 4);
    udOscPassSampleBuf_->setToolTip(preHint);
    osc->addRow(QStringLiteral("Предыстория (Buf):"), udOscPassSampleBuf_);
    udOscPassSamplePipe_ = spin(tsOsc_, 10, 1000, 10);
    udOscPassSamplePipe_->setToolTip(preHint);
    osc->addRow(QStringLiteral("Предыстория (Pipe):"), udOscPassSamplePipe_);
    // These keys are the ones loadControls and storeControls look up: every key in
    // shell::analog_option_flags needs a box registered here, because checkBox returns nullptr for
    // an unknown key and the callers use its result directly.
    osc->addRow(addCheck(tsOsc_, "osc_force_small_buf", QStringLiteral("Буфер на 1024/512")));
    osc->addRow(addCheck(tsOsc_, "osc_disable_average",
                         QStringLiteral("Запретить усреднение в потоковом режиме")));
    osc->addRow(addCheck(tsOsc_, "osc_avto_on_flt", QStringLiteral("Авто включение фильтра")));
    osc->addRow(
        addCheck(tsOsc_, "osc_avto_on_trigger", QStringLiteral("Авто включение синхронизации")));
    tabs_->addTab(tsOsc_, QStringLiteral("Осциллограф"));

    // Spectrum
    tsFFT_ = new QWidget(tabs_);
    auto* fft = new QFormLayout(tsFFT_);
    cbFFTIndexBuf_ = buffer_counts(tsFFT_);
    fft->addRow(QStringLiteral("Количество буферов:"), cbFFTIndexBuf_);
    cbFFTSamplePipe_ = pipe_sizes(tsFFT_);
    fft->addRow(QStringLiteral("Размер кадра в потоковом режиме:"), cbFFTSamplePipe_);
    udFFTCountKniHam_ = spin(tsFFT_, 2, 50, 1);
    fft->addRow(QStringLiteral("Количество гармоник для расчета КНИ:"), udFFTCountKniHam_);
    fft->addRow(addCheck(tsFFT_, "fft_disable_average",
                         QStringLiteral("Запретить усреднение в потоковом режиме")));
    fft->addRow(addCheck(tsFFT_, "fft_avto_on_flt", QStringLiteral("Авто включение фильтра")));
    tabs_->addTab(tsFFT_, QStringLiteral("Спектроанализатор"));

    // Recorder
    tsRec_ = new QWidget(tabs_);
    auto* rec = new QFormLayout(tsRec_);
    udRecIndexDisable_ = spin(tsRec_, 0, 100, 1);
    rec->addRow(QStringLiteral("Запретить развертки начиная с:"), udRecIndexDisable_);
    udRecIndexHide_ = spin(tsRec_, 0, 100, 1);
    rec->addRow(QStringLiteral("Скрывать точки начиная с развертки:"), udRecIndexHide_);
    rec->addRow(addCheck(tsRec_, "rec_disable_average", QStringLiteral("Запретить усреднение")));
    rec->addRow(
        addCheck(tsRec_, "rec_scale_by_Td", QStringLiteral("Масштаб по периоду дискретизации")));
    rec->addRow(
        addCheck(tsRec_, "rec_ask_marker_color", QStringLiteral("Запрашивать цвет маркера")));
    rec->addRow(addCheck(tsRec_, "rec_ask_marker_coment",
                         QStringLiteral("Запрашивать комментарий к маркеру")));
    rec->addRow(addCheck(tsRec_, "rec_fast_calc", QStringLiteral("Быстрый расчет осей")));
    rec->addRow(
        addCheck(tsRec_, "rec_draw_no_all_points", QStringLiteral("Рисовать не все точки")));
    rec->addRow(addCheck(tsRec_, "rec_hide_time", QStringLiteral("Скрывать время")));
    rec->addRow(addCheck(tsRec_, "rec_block_reading", QStringLiteral("Блочное чтение")));
    rec->addRow(
        addCheck(tsRec_, "rec_dynamic_mem", QStringLiteral("Динамическое выделение памяти")));
    rec->addRow(addCheck(tsRec_, "rec_time_in_us", QStringLiteral("Время в микросекундах")));
    tabs_->addTab(tsRec_, QStringLiteral("Самописец"));

    buildLanPage();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("btnOk"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("btnCancel"));
    // OK goes to btnOkClick, which closes the dialog only when the entered options pass its check;
    // Cancel goes through btnCancelClick to the reject override.
    connect(buttons, &QDialogButtonBox::accepted, this, &TfmOptions::btnOkClick);
    connect(buttons, &QDialogButtonBox::rejected, this, &TfmOptions::btnCancelClick);
    layout->addWidget(buttons);
    loadControls();
}

// The external-clock list and the bus A box texts depend on the channel names, so they are left
// empty here and filled by loadControls on each load.
void TfmOptions::buildLanPage() {
    tsLAN_ = new QWidget(tabs_);
    tsLAN_->setObjectName(QStringLiteral("tsLANOptions"));
    auto* lan = new QFormLayout(tsLAN_);
    cbLANIndexBuf_ = new QComboBox(tsLAN_);
    cbLANIndexBuf_->setObjectName(QStringLiteral("cbLANIndexBuf"));
    // The stored threshold is the index into these entries.
    for (const std::string& e : logic::lan_threshold_entries())
        cbLANIndexBuf_->addItem(QString::fromStdString(e));
    cbLANIndexBuf_->setToolTip(
        QStringLiteral("Частоты дискретизации выше заданной читаются через буфер прибора"));
    lan->addRow(QStringLiteral("Буферное чтение выше:"), cbLANIndexBuf_);
    udLANPreTrgBuf_ = spin(tsLAN_, 8, 120, 8);
    udLANPreTrgBuf_->setObjectName(QStringLiteral("udLANPreTrgBuf"));
    lan->addRow(QStringLiteral("Претриггер (Buf), отсчетов:"), udLANPreTrgBuf_);
    cbLANMemSize_ = new QComboBox(tsLAN_);
    cbLANMemSize_->setObjectName(QStringLiteral("cbLANMemSize"));
    for (const std::string& e : logic::lan_depth_entries())
        cbLANMemSize_->addItem(QString::fromStdString(e));
    lan->addRow(QStringLiteral("Глубина буфера (Pipe):"), cbLANMemSize_);
    udLANPreTrgPipe_ = spin(tsLAN_, 1, 99, 1);
    udLANPreTrgPipe_->setObjectName(QStringLiteral("udLANPreTrgPipe"));
    udLANPreTrgPipe_->setSuffix(QStringLiteral(" %"));
    lan->addRow(QStringLiteral("Претриггер (Pipe):"), udLANPreTrgPipe_);
    cbLANChExtSmpl_ = new QComboBox(tsLAN_);
    cbLANChExtSmpl_->setObjectName(QStringLiteral("cbLANChExtSmpl"));
    lan->addRow(QStringLiteral("Канал внешнего тактирования:"), cbLANChExtSmpl_);
    auto* use = new QGroupBox(QStringLiteral("Каналы шины A в потоковом режиме"), tsLAN_);
    use->setObjectName(QStringLiteral("gbLANUseCh"));
    auto* grid = new QGridLayout(use);
    // Eight boxes in two rows of four: box k sits at row k / 4, column k % 4, so box 5 is at row
    // 1, column 1; box k stands for bit k of use_ch_mask.
    for (int k = 0; k < 8; ++k) {
        chbLANUseCh_[k] = new QCheckBox(use);
        chbLANUseCh_[k]->setObjectName(QStringLiteral("chbLANUseCh%1").arg(k));
        grid->addWidget(chbLANUseCh_[k], k / 4, k % 4);
    }
    lan->addRow(use);
    lan->addRow(addCheck(tsLAN_, "lan_block_reading", QStringLiteral("Блочное чтение")));
    lan->addRow(addCheck(tsLAN_, "LanBusAInverse",
                         QStringLiteral("Инверсия шины A (для новых устройств)")));
    lan->addRow(
        addCheck(tsLAN_, "lan_avto_on_trigger", QStringLiteral("Авто включение синхронизации")));
    lan->addRow(addCheck(tsLAN_, "f_lan_pass_group_find",
                         QStringLiteral("Пропуск группы одинаковых байт при поиске")));
    lan->addRow(addCheck(tsLAN_, "pnLANViewReadTypeVisible",
                         QStringLiteral("Показывать способ чтения (Buf / Pipe)")));
    tabs_->addTab(tsLAN_, QStringLiteral("Логический анализатор"));
}

// The key also becomes the box's object name; with a repeated key, checkBox only ever finds the
// first box registered under it.
QCheckBox* TfmOptions::addCheck(QWidget* page, const char* key, const QString& text) {
    auto* box = new QCheckBox(text, page);
    box->setObjectName(QString::fromLatin1(key));
    checks_.emplace_back(QString::fromLatin1(key), box);
    return box;
}

// Linear search of the registered boxes; nullptr when no box has that key.
QCheckBox* TfmOptions::checkBox(const QString& key) const {
    for (const auto& [k, box] : checks_)
        if (k == key) return box;
    return nullptr;
}

// Reloads first, so the page opens on the options in force; a hidden tab (the spectrum page after
// setSpectrumVisible(false)) falls back to the oscilloscope page, and Page::Logic reaches tsLAN_
// through the last branch.
void TfmOptions::showPage(Page page) {
    loadControls();
    QWidget* w = page == Page::Oscilloscope ? tsOsc_
                 : page == Page::Spectrum   ? tsFFT_
                 : page == Page::Recorder   ? tsRec_
                                            : tsLAN_;
    if (!tabs_->isTabVisible(tabs_->indexOf(w))) w = tsOsc_;
    tabs_->setCurrentWidget(w);
}

// Any current widget other than the spectrum, recorder and LAN pages counts as the oscilloscope
// page.
TfmOptions::Page TfmOptions::currentPage() const {
    QWidget* w = tabs_->currentWidget();
    return w == tsFFT_   ? Page::Spectrum
           : w == tsRec_ ? Page::Recorder
           : w == tsLAN_ ? Page::Logic
                         : Page::Oscilloscope;
}

void TfmOptions::setSpectrumVisible(bool visible) {
    tabs_->setTabVisible(tabs_->indexOf(tsFFT_), visible);
}

void TfmOptions::loadControls() {
    const AnalogOptions& o = context_.options;
    // The buffer-count lists hold an index; one at or past the list's end shows no entry, and
    // storeControls then keeps the stored value.
    cbOscIndexBuf_->setCurrentIndex(
        o.count_osc_index_buf < cbOscIndexBuf_->count() ? o.count_osc_index_buf : -1);
    select_value(cbOscSamplePipe_, o.count_osc_sample_pipe);
    udOscPassSampleBuf_->setValue(o.count_osc_pass_sample_buf);
    udOscPassSamplePipe_->setValue(o.count_osc_pass_sample_pipe);
    cbFFTIndexBuf_->setCurrentIndex(
        o.count_fft_index_buf < cbFFTIndexBuf_->count() ? o.count_fft_index_buf : -1);
    select_value(cbFFTSamplePipe_, o.count_fft_sample_pipe);
    udFFTCountKniHam_->setValue(o.fft_count_kni_ham);
    udRecIndexDisable_->setValue(o.count_rec_index_disable);
    udRecIndexHide_->setValue(o.count_rec_index_hide);
    // Each flag pairs a check-box key with a bool member of AnalogOptions; o.*f.member reads that
    // member.
    for (const shell::AnalogFlag& f : shell::analog_option_flags())
        checkBox(QString::fromLatin1(f.key))->setChecked(o.*f.member);

    const logic::LanOptions& l = context_.lanOptions;
    // A threshold past the list's end is kept, with no entry selected.
    cbLANIndexBuf_->setCurrentIndex(l.index_buf < cbLANIndexBuf_->count() ? l.index_buf : -1);
    udLANPreTrgBuf_->setValue(l.pre_trg_buf);
    cbLANMemSize_->setCurrentIndex(l.mem_size_index);
    udLANPreTrgPipe_->setValue(l.pre_trg_pipe_pr);
    // The external clock comes in on a bus B channel.
    cbLANChExtSmpl_->clear();
    // The list is cleared and refilled on every load because the names can change, and the
    // selection below is set only after the refill; a name list of exactly 16 entries gives bus A
    // the first eight and bus B the last eight, and any other size gives generated names such as
    // "B.3".
    for (int k = 0; k < 8; ++k)
        cbLANChExtSmpl_->addItem(context_.lanChannelNames.size() == 16
                                     ? context_.lanChannelNames[8 + k]
                                     : QStringLiteral("B.%1").arg(k));
    cbLANChExtSmpl_->setCurrentIndex(l.ch_ext_smpl);
    for (int k = 0; k < 8; ++k) {
        chbLANUseCh_[k]->setText(context_.lanChannelNames.size() == 16
                                     ? context_.lanChannelNames[k]
                                     : QStringLiteral("A.%1").arg(k));
        // Bit k of the mask checks box k: a mask of 0x05 checks channels 0 and 2.
        chbLANUseCh_[k]->setChecked((l.use_ch_mask >> k) & 1);
    }
    checkBox(QStringLiteral("lan_block_reading"))->setChecked(l.block_reading);
    checkBox(QStringLiteral("LanBusAInverse"))->setChecked(l.bus_a_inverse);
    checkBox(QStringLiteral("lan_avto_on_trigger"))->setChecked(l.avto_on_trigger);
    checkBox(QStringLiteral("f_lan_pass_group_find"))->setChecked(l.pass_group_find);
    checkBox(QStringLiteral("pnLANViewReadTypeVisible"))->setChecked(l.read_type_visible);
}

void TfmOptions::storeLanControls(logic::LanOptions& l) const {
    // Lists left with no selection keep the previous value in l.
    if (cbLANIndexBuf_->currentIndex() >= 0) l.index_buf = cbLANIndexBuf_->currentIndex();
    l.pre_trg_buf = udLANPreTrgBuf_->value();
    if (cbLANMemSize_->currentIndex() >= 0) l.mem_size_index = cbLANMemSize_->currentIndex();
    l.pre_trg_pipe_pr = udLANPreTrgPipe_->value();
    if (cbLANChExtSmpl_->currentIndex() >= 0) l.ch_ext_smpl = cbLANChExtSmpl_->currentIndex();
    // The mask is rebuilt from zero, so unchecked boxes clear their bits and any bits above 7 are
    // dropped: boxes 1 and 3 checked give 0x0A.
    l.use_ch_mask = 0;
    for (int k = 0; k < 8; ++k)
        if (chbLANUseCh_[k]->isChecked()) l.use_ch_mask |= 1 << k;
    l.block_reading = checkBox(QStringLiteral("lan_block_reading"))->isChecked();
    l.bus_a_inverse = checkBox(QStringLiteral("LanBusAInverse"))->isChecked();
    l.avto_on_trigger = checkBox(QStringLiteral("lan_avto_on_trigger"))->isChecked();
    l.pass_group_find = checkBox(QStringLiteral("f_lan_pass_group_find"))->isChecked();
    l.read_type_visible = checkBox(QStringLiteral("pnLANViewReadTypeVisible"))->isChecked();
}

// Same pattern as storeLanControls: unselected lists keep the old value, while spin boxes and
// flags are always written.
void TfmOptions::storeControls(AnalogOptions& o) const {
    if (cbOscIndexBuf_->currentIndex() >= 0) o.count_osc_index_buf = cbOscIndexBuf_->currentIndex();
    o.count_osc_sample_pipe = chosen_value(cbOscSamplePipe_, o.count_osc_sample_pipe);
    o.count_osc_pass_sample_buf = udOscPassSampleBuf_->value();
    o.count_osc_pass_sample_pipe = udOscPassSamplePipe_->value();
    if (cbFFTIndexBuf_->currentIndex() >= 0) o.count_fft_index_buf = cbFFTIndexBuf_->currentIndex();
    o.count_fft_sample_pipe = chosen_value(cbFFTSamplePipe_, o.count_fft_sample_pipe);
    o.fft_count_kni_ham = udFFTCountKniHam_->value();
    o.count_rec_index_disable = udRecIndexDisable_->value();
    o.count_rec_index_hide = udRecIndexHide_->value();
    for (const shell::AnalogFlag& f : shell::analog_option_flags())
        o.*f.member = checkBox(QString::fromLatin1(f.key))->isChecked();
}

void TfmOptions::btnOkClick() {
    // Edits go into a copy, so a refused OK leaves context_.lanOptions untouched.
    logic::LanOptions lan = context_.lanOptions;
    storeLanControls(lan);
    // With no bus A channel chosen, the warning is shown, the LAN page is brought forward and the
    // dialog stays open with the user's edits, since accept is not reached.
    if ((lan.use_ch_mask & 0xFF) == 0) {
        page::ui::message(
            this, windowTitle(),
            QStringLiteral("Невозможно запретить отображение всех каналов шины A логического "
                           "анализатора.\rРазрешите отображать данные хотя бы по одному каналу."),
            page::ui::Buttons::Ok, page::ui::Icon::Warning);
        tabs_->setCurrentWidget(tsLAN_);
        return;
    }
    context_.lanOptions = lan.checked();
    AnalogOptions o = context_.options;
    storeControls(o);
    // The pre-trigger counts may have changed: the trigger levels are taken
    // anew from the markers.
    o.f_snap_trigger_level_ch1 = true;
    o.f_snap_trigger_level_ch2 = true;
    context_.options = shell::normalised(o);
    // Both option sets are written before this single signal, so receivers see the new LAN and
    // analog options together.
    emit context_.optionsChanged();
    accept();
}

void TfmOptions::btnCancelClick() {
    reject();
}

// Reloading from context_ before closing means the next showing starts from the options in force,
// not from abandoned edits.
void TfmOptions::reject() {
    loadControls();
    QDialog::reject();
}

}  // namespace bench::forms
