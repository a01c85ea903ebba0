/*
 * A window that calibrates the four offset/scale pairs (u0, k) of an older device: channels A and
 * B, each at a high and a low range. The user fills rows with measured and reference voltages,
 * each row's code is computed from its measured voltage under the selected pair, and ">>" fits a
 * new pair from the complete rows. "<<" or "SET" puts a pair into `coeffs_`, and `applyToContext`
 * turns the four pairs into the program's tables at once, before anything is written. "Write K"
 * stores the pairs together with the device type and number into the block and into flash. The
 * `filling_` flag separates program edits of the table from user edits.
 */
#include "benchscope/forms/coefficient_calibration_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "benchscope/forms/calibration_common.h"
#include "benchscope/instrument/calibration_file.h"
#include "benchscope/instrument/ranges.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"
#include "qcustomplot.h"

namespace bench::forms {

namespace ins = bench::instrument;
namespace ui = bench::page::ui;

namespace {
// Used as the window title and as the caption of every message box.
const QString kCaption = QStringLiteral("Калибровка");
// Ranges whose tables carry the high and the low pair of an older device.
constexpr std::size_t kHighRange = ins::kRangeCount - 1;
// `takeFromContext` reads the high pairs from the last range of the program's tables and the low
// pairs from range 0.
constexpr std::size_t kLowRange = 0;
}  // namespace

TfmClbr::TfmClbr(page::BenchContext& context, QWidget* parent)
    : QWidget(parent, Qt::Window), context_(context) {
    setObjectName(QStringLiteral("fmClbr"));
    setWindowTitle(kCaption);

    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    layout->addLayout(left, 3);
    auto* right = new QVBoxLayout;
    layout->addLayout(right, 2);

    // Which pair is being calibrated.
    auto* selector = new QGroupBox(QStringLiteral("Канал и поддиапазон"), this);
    auto* selLayout = new QGridLayout(selector);
    const char* const captions[] = {"Канал A, K=1/20", "Канал A, K=1/2", "Канал B, K=1/20",
                                    "Канал B, K=1/2"};
    // Buttons 0 and 1 (channel A) go into column 0 and buttons 2 and 3 (channel B) into column 1.
    // Only the `toggled(true)` signal selects a pair, so the button being switched off does not
    // select again.
    for (int i = 0; i < 4; ++i) {
        rbPair_[i] = new QRadioButton(QString::fromUtf8(captions[i]), selector);
        rbPair_[i]->setObjectName(QStringLiteral("rbPair%1").arg(i));
        selLayout->addWidget(rbPair_[i], i % 2, i / 2);
        connect(rbPair_[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on) select(static_cast<Pair>(i));
        });
    }
    left->addWidget(selector);

    // Old and new pair.
    auto* pairs = new QGridLayout;
    left->addLayout(pairs);
    edOldU0_ = new QLineEdit(this);
    edOldK_ = new QLineEdit(this);
    edNewU0_ = new QLineEdit(this);
    edNewK_ = new QLineEdit(this);
    // The left fields show the selected pair as it is now; the right fields take the fitted or
    // typed pair for "SET".
    edOldU0_->setReadOnly(true);
    edOldK_->setReadOnly(true);
    edNewU0_->setObjectName(QStringLiteral("edNewU0"));
    edNewK_->setObjectName(QStringLiteral("edNewK"));
    pairs->addWidget(new QLabel(QStringLiteral("Uo="), this), 0, 0);
    pairs->addWidget(edOldU0_, 0, 1);
    pairs->addWidget(edNewU0_, 0, 2);
    pairs->addWidget(new QLabel(QStringLiteral("K ="), this), 1, 0);
    pairs->addWidget(edOldK_, 1, 1);
    pairs->addWidget(edNewK_, 1, 2);

    sgClbr_ = new QTableWidget(kRows, kColumns, this);
    sgClbr_->setObjectName(QStringLiteral("sgClbr"));
    sgClbr_->setHorizontalHeaderLabels({QStringLiteral("№"), QStringLiteral("Uиз"),
                                        QStringLiteral("A"), QStringLiteral("Uэ"),
                                        QStringLiteral("Uиз`")});
    sgClbr_->verticalHeader()->setVisible(false);
    // Columns as wide as their numbers ("-3.71326e-06" in full); the table
    // scrolls sideways in a narrow window rather than cutting them off.
    sgClbr_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            auto* item = new QTableWidgetItem;
            // Only the measured and reference columns can be edited; the number, code and
            // corrected columns are filled by the window.
            if (c == kNumber || c == kCode || c == kCorrected)
                item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            sgClbr_->setItem(r, c, item);
        }
        sgClbr_->item(r, kNumber)->setText(QString::number(r + 1));
    }
    // `itemChanged` also fires for the window's own `setText` calls. `filling_` filters those out,
    // so only a user edit of a measured voltage recomputes that row's code. Edits of the reference
    // column recompute nothing.
    connect(sgClbr_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (!filling_ && item->column() == kMeasured) recomputeCode(item->row());
    });
    left->addWidget(sgClbr_, 1);

    auto* errors = new QHBoxLayout;
    lbErrMeasured_ = new QLabel(QStringLiteral("dUиз = "), this);
    lbErrCorrected_ = new QLabel(QStringLiteral("dUиз` кр= "), this);
    errors->addWidget(lbErrMeasured_);
    errors->addWidget(lbErrCorrected_);
    left->addLayout(errors);

    chClbr_ = new QCustomPlot(this);
    chClbr_->setObjectName(QStringLiteral("chClbr"));
    chClbr_->setMinimumHeight(160);
    // The graphs are created in this order, and `plotRows` relies on it: index 0 is measured, 1 is
    // reference, 2 is corrected.
    const std::pair<const char*, QColor> traces[] = {
        {"Uиз", Qt::red}, {"Uэ", Qt::darkGreen}, {"Uиз'", Qt::blue}};
    for (const auto& [name, color] : traces) {
        QCPGraph* g = chClbr_->addGraph();
        g->setName(QString::fromUtf8(name));
        g->setPen(QPen(color));
        g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, 4));
    }
    chClbr_->legend->setVisible(true);
    right->addWidget(chClbr_, 1);

    chbEndPoints_ = new QCheckBox(QStringLiteral("По крайним точкам"), this);
    chbEndPoints_->setObjectName(QStringLiteral("chbEndPoints"));
    // The checkbox picks the fit's starting method and the label of the corrected error. Fitting
    // from the end points is the default.
    chbEndPoints_->setChecked(true);
    right->addWidget(chbEndPoints_);

    auto* grid = new QGridLayout;
    right->addLayout(grid);
    struct B {
        const char* name;
        const char* text;
        void (TfmClbr::*handler)();
    };
    // "Write K" has no member pointer because `btnWriteKClick` returns `bool`; it is connected
    // with its own lambda below.
    const B list[] = {
        {"btnCalc", ">>", &TfmClbr::btnCalcClick},
        {"btnTake", "<<", &TfmClbr::btnTakeClick},
        {"btnSet", "SET", &TfmClbr::btnSetClick},
        {"btnCopyDown", "\\/", &TfmClbr::btnCopyDownClick},
        {"btnCopyUp", "/\\", &TfmClbr::btnCopyUpClick},
        {"btnUconst", "Uconst -> [Uиз]", &TfmClbr::btnUconstClick},
        {"btnClrAll", "Clr all", &TfmClbr::btnClrAllClick},
        {"btnClrCur", "Clr cur", &TfmClbr::btnClrCurClick},
        {"btnReadK", "Read K", &TfmClbr::btnReadKClick},
        {"btnWriteK", "Write K", nullptr},
        {"btnDefaultK", "Default K", &TfmClbr::btnDefaultKClick},
        {"btnOpen", "Открыть...", &TfmClbr::btnOpenClick},
        {"btnSave", "Сохранить...", &TfmClbr::btnSaveClick},
    };
    int i = 0;
    for (const B& b : list) {
        QPushButton* button = addButton(b.name, QString::fromUtf8(b.text), b.handler);
        if (!b.handler) connect(button, &QPushButton::clicked, this, [this] { btnWriteKClick(); });
        // The grid has three columns, so the 13 buttons fill rows 0–4 and the last row holds
        // "Сохранить..." alone.
        grid->addWidget(button, i / 3, i % 3);
        ++i;
    }

    auto* identity = new QGridLayout;
    right->addLayout(identity);
    edDeviceType_ = new QSpinBox(this);
    edDeviceType_->setObjectName(QStringLiteral("edDeviceType"));
    // The 0–255 range matches the `uint8_t` casts used when saving and writing.
    edDeviceType_->setRange(0, 255);
    edDeviceNumber_ = new QSpinBox(this);
    edDeviceNumber_->setObjectName(QStringLiteral("edDeviceNumber"));
    edDeviceNumber_->setRange(0, 255);
    identity->addWidget(new QLabel(QStringLiteral("Тип прибора:"), this), 0, 0);
    identity->addWidget(edDeviceType_, 0, 1);
    identity->addWidget(new QLabel(QStringLiteral("Номер прибора:"), this), 1, 0);
    identity->addWidget(edDeviceNumber_, 1, 1);
    // Only the type field is recolored; the number field has no such check.
    connect(edDeviceType_, &QSpinBox::valueChanged, this, [this] { showIdentity(); });

    resize(820, 520);
    // Checking the first button emits `toggled`, which runs `select`. `takeFromContext` then loads
    // the real pairs and refreshes the displayed pair.
    rbPair_[0]->setChecked(true);
    takeFromContext();
}

QPushButton* TfmClbr::addButton(const char* name, const QString& text, void (TfmClbr::*handler)()) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    // A null handler leaves the connection to the caller.
    if (handler) connect(b, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    buttons_ << b;
    return b;
}

QPushButton* TfmClbr::button(const QString& name) const {
    for (QPushButton* b : buttons_)
        if (b->objectName() == name) return b;
    return nullptr;
}

// The callback gets the channel (0 for A, 1 for B) and a place for the mean voltage, and returns
// false when it has no value. Without a source, "Uconst" only warns.
void TfmClbr::setMeanSource(std::function<bool(int, double*)> source) {
    mean_ = std::move(source);
}

ins::CoefficientPair& TfmClbr::pairRef(Pair which) {
    // `kBLow`, and any value not named above, falls through to `b_low`.
    switch (which) {
        case kAHigh:
            return coeffs_.a_high;
        case kALow:
            return coeffs_.a_low;
        case kBHigh:
            return coeffs_.b_high;
        case kBLow:
            break;
    }
    return coeffs_.b_low;
}

ins::CoefficientPair TfmClbr::pair(Pair which) const {
    // Reuses `pairRef` on a non-const object and returns a copy, so callers cannot change
    // `coeffs_` through it.
    return const_cast<TfmClbr*>(this)->pairRef(which);
}

void TfmClbr::select(Pair which) {
    selected_ = which;
    // When called from code, checking the button emits `toggled` and re-enters `select`. The
    // nested call finds the button already checked and does not recurse further.
    if (!rbPair_[which]->isChecked()) rbPair_[which]->setChecked(true);
    // A fit belongs to the pair it was made for, so switching pairs discards it. The table rows
    // and their codes are kept.
    clearFit();
    showPair();
}

int TfmClbr::deviceType() const {
    return edDeviceType_->value();
}
int TfmClbr::deviceNumber() const {
    return edDeviceNumber_->value();
}

void TfmClbr::setDeviceIdentity(int type, int number) {
    edDeviceType_->setValue(type);
    edDeviceNumber_->setValue(number);
    showIdentity();
}

void TfmClbr::takeFromContext() {
    const ins::CalibrationTables& t = context_.calibration;
    coeffs_.a_high = {t.offset_a[kHighRange], t.scale_a[kHighRange]};
    coeffs_.a_low = {t.offset_a[kLowRange], t.scale_a[kLowRange]};
    coeffs_.b_high = {t.offset_b[kHighRange], t.scale_b[kHighRange]};
    coeffs_.b_low = {t.offset_b[kLowRange], t.scale_b[kLowRange]};
    block_ = context_.calibrationBlock;
    // The device type and number come from fixed bytes of the block.
    setDeviceIdentity(block_[ins::kOlderDeviceTypeByte], block_[ins::kOlderDeviceNumberByte]);
    showPair();
}

// Escape closes the window, as it closes a dialog; a cell being edited takes
// the key first to cancel the edit.
void TfmClbr::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TfmClbr::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each show from the program replaces `coeffs_` and `block_` with what the program uses. The
    // table rows are kept.
    if (event->spontaneous()) return;
    takeFromContext();
    // A device whose type was never set is worth a second look.
    if (deviceType() == ins::kDeviceTypeNotSet) QApplication::beep();
}

void TfmClbr::showIdentity() {
    QPalette p = edDeviceType_->palette();
    // A type equal to `kDeviceTypeNotSet` turns the field's background pink; any other type
    // restores the window's own base color.
    p.setColor(QPalette::Base, deviceType() == ins::kDeviceTypeNotSet
                                   ? QColor(255, 160, 160)
                                   : palette().color(QPalette::Base));
    edDeviceType_->setPalette(p);
}

void TfmClbr::showPair() {
    const ins::CoefficientPair p = pair(selected_);
    edOldU0_->setText(coefficient_text(p.u0));
    edOldK_->setText(coefficient_text(p.k));
}

QString TfmClbr::cellText(int row, int col) const {
    const QTableWidgetItem* item = sgClbr_->item(row, col);
    return item ? item->text() : QString();
}

void TfmClbr::setCell(int row, int col, const QString& text) {
    // The previous value is restored rather than cleared, so a `setCell` called while another fill
    // is under way leaves `filling_` set for it.
    const bool was = filling_;
    filling_ = true;
    sgClbr_->item(row, col)->setText(text);
    filling_ = was;
}

void TfmClbr::setRow(int row, const QString& measured, const QString& reference) {
    // Rows outside 0..kRows-1 are ignored.
    if (row < 0 || row >= kRows) return;
    setCell(row, kMeasured, measured);
    setCell(row, kReference, reference);
    recomputeCode(row);
}

// The code of a measured voltage under the pair in use when it was measured:
// it is fixed once, so taking a new pair does not move the rows.
void TfmClbr::recomputeCode(int row) {
    const auto measured = parse_number(cellText(row, kMeasured));
    const ins::CoefficientPair p = pair(selected_);
    // The code is left blank when the measured voltage does not parse, or when the selected pair
    // is not finite or has k = 0.
    if (!measured || !std::isfinite(p.u0) || !std::isfinite(p.k) || p.k == 0) {
        setCell(row, kCode, QString());
        return;
    }
    // The code is computed only here and when a row is filled, so taking a new pair later does not
    // change existing codes.
    setCell(row, kCode, QString::number(ins::coefficient_code(*measured, p), 'f', 3));
}

void TfmClbr::recomputeCodes() {
    for (int r = 0; r < kRows; ++r) recomputeCode(r);
}

void TfmClbr::clearFit() {
    fit_.reset();
    for (int r = 0; r < kRows; ++r) setCell(r, kCorrected, QString());
    edNewU0_->clear();
    edNewK_->clear();
    lbErrMeasured_->setText(QStringLiteral("dUиз = "));
    // The label text follows the checkbox: "кр" for the end-point fit, "ср" for the neighbour
    // mean.
    lbErrCorrected_->setText(chbEndPoints_->isChecked() ? QStringLiteral("dUиз` кр= ")
                                                        : QStringLiteral("dUиз` ср= "));
    for (int g = 0; g < chClbr_->graphCount(); ++g) chClbr_->graph(g)->data()->clear();
    chClbr_->replot();
}

void TfmClbr::applyToContext() {
    // The whole table set is rebuilt from the four pairs and sent to the pages immediately, unlike
    // the automatic window, which waits for a successful write.
    context_.calibration = ins::older_tables(coeffs_, context_.oldBoard);
    emit context_.calibrationChanged();
    showPair();
}

void TfmClbr::btnCalcClick() {
    std::vector<ins::CalibrationRow> rows;
    std::vector<int> rowIndex;
    for (int r = 0; r < kRows; ++r) {
        const auto measured = parse_number(cellText(r, kMeasured));
        const auto code = parse_number(cellText(r, kCode));
        const auto reference = parse_number(cellText(r, kReference));
        // Only rows whose measured, code and reference cells all parse take part in the fit.
        if (!measured || !code || !reference) continue;
        rows.push_back({*measured, *code, *reference});
        // `rowIndex` maps a fit result back to its table row. For example, with rows 0 and 2
        // filled, `rowIndex` is {0, 2}, so `corrected[1]` goes to row 2.
        rowIndex.push_back(r);
    }
    const bool endPoints = chbEndPoints_->isChecked();
    try {
        fit_ = ins::fit_coefficients(
            rows, endPoints ? ins::FitStart::EndPoints : ins::FitStart::NeighbourMean);
    } catch (const std::exception& e) {
        // A failed fit discards the previous fit as well, so "<<" has nothing to take.
        fit_.reset();
        ui::message(this, kCaption, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
        return;
    }
    // Clearing first leaves the skipped rows empty in the corrected column.
    for (int r = 0; r < kRows; ++r) setCell(r, kCorrected, QString());
    for (std::size_t i = 0; i < rows.size() && i < fit_->corrected.size(); ++i)
        setCell(rowIndex[i], kCorrected, QString::number(fit_->corrected[i], 'f', 5));
    edNewU0_->setText(coefficient_text(fit_->pair.u0));
    edNewK_->setText(coefficient_text(fit_->pair.k));
    lbErrMeasured_->setText(QStringLiteral("dUиз = %1").arg(fit_->error_measured, 0, 'f', 5));
    lbErrCorrected_->setText(
        (endPoints ? QStringLiteral("dUиз` кр= %1") : QStringLiteral("dUиз` ср= %1"))
            .arg(fit_->error_corrected, 0, 'f', 5));
    plotRows(rows);
}

void TfmClbr::plotRows(const std::vector<ins::CalibrationRow>& rows) {
    QVector<double> x, measured, reference, corrected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The x axis counts the rows used in the fit from 1, not table row numbers.
        x << static_cast<double>(i + 1);
        measured << rows[i].measured;
        reference << rows[i].reference;
        // Without a corrected value, the measured voltage is plotted in its place.
        corrected << (fit_ && i < fit_->corrected.size() ? fit_->corrected[i] : rows[i].measured);
    }
    chClbr_->graph(0)->setData(x, measured);
    chClbr_->graph(1)->setData(x, reference);
    chClbr_->graph(2)->setData(x, corrected);
    chClbr_->rescaleAxes();
    chClbr_->replot();
}

void TfmClbr::btnTakeClick() {
    // "<<" does nothing until ">>" has produced a fit.
    if (!fit_) return;
    pairRef(selected_) = fit_->pair;
    applyToContext();
}

void TfmClbr::btnSetClick() {
    const auto u0 = parse_number(edNewU0_->text());
    const auto k = parse_number(edNewK_->text());
    // A k of zero is refused just like a field that does not parse.
    if (!u0 || !k || *k == 0) {
        ui::message(this, kCaption, QStringLiteral("Задайте числовые значения Uo и K."),
                    ui::Buttons::Ok, ui::Icon::Warning);
        return;
    }
    pairRef(selected_) = {*u0, *k};
    applyToContext();
}

void TfmClbr::btnDefaultKClick() {
    coeffs_ = ins::older_reference_coefficients();
    applyToContext();
}

void TfmClbr::btnCopyDownClick() {
    // The level follows the selected pair. With either high pair selected, A's high pair is copied
    // to B; otherwise A's low pair is.
    const bool high = selected_ == kAHigh || selected_ == kBHigh;
    if (high)
        coeffs_.b_high = coeffs_.a_high;
    else
        coeffs_.b_low = coeffs_.a_low;
    applyToContext();
}

void TfmClbr::btnCopyUpClick() {
    // Same choice of level as copy-down, but from B to A.
    const bool high = selected_ == kAHigh || selected_ == kBHigh;
    if (high)
        coeffs_.a_high = coeffs_.b_high;
    else
        coeffs_.a_low = coeffs_.b_low;
    applyToContext();
}

void TfmClbr::btnUconstClick() {
    // A pairs measure channel 0 and B pairs channel 1.
    const int channel = selected_ == kAHigh || selected_ == kALow ? 0 : 1;
    double mean = 0;
    if (!mean_ || !mean_(channel, &mean)) {
        ui::message(this, kCaption,
                    QStringLiteral("Нет измеренного значения. Выполните измерение осциллографом."),
                    ui::Buttons::Ok, ui::Icon::Warning);
        return;
    }
    // With no current row, row 0 is filled. The cursor then moves to the next row, so repeated
    // clicks fill the rows in turn until the last one.
    int row = sgClbr_->currentRow();
    if (row < 0) row = 0;
    setCell(row, kMeasured, QString::number(mean, 'f', 5));
    // `setCell` suppresses `itemChanged`, so the code has to be recomputed explicitly.
    recomputeCode(row);
    if (row + 1 < kRows) sgClbr_->setCurrentCell(row + 1, kMeasured);
}

void TfmClbr::btnClrAllClick() {
    for (int r = 0; r < kRows; ++r)
        for (int c : {kMeasured, kCode, kReference, kCorrected}) setCell(r, c, QString());
    clearFit();
}

void TfmClbr::btnClrCurClick() {
    const int row = sgClbr_->currentRow();
    if (row < 0) return;
    // Unlike "Clr all", this leaves the fit and the plot as they are.
    for (int c : {kMeasured, kCode, kReference, kCorrected}) setCell(row, c, QString());
}

void TfmClbr::btnReadKClick() {
    if (!context_.deviceOpen()) {
        ui::message(this, kCaption, QStringLiteral("Прибор не подключен."), ui::Buttons::Ok,
                    ui::Icon::Warning);
        return;
    }
    std::optional<ins::CalibrationBlock> block;
    try {
        block = ins::read_calibration_block(context_.link());
    } catch (const std::exception& e) {
        ui::message(this, kCaption, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
        return;
    }
    if (!block) {
        ui::message(this, kCaption,
                    QStringLiteral("Не удалось прочитать коэффициенты калибровки из прибора."),
                    ui::Buttons::Ok, ui::Icon::Critical);
        return;
    }
    block_ = *block;
    // An erased block is kept as `block_`, but the pairs, the identity and the program's tables
    // stay unchanged.
    if (ins::older_block_erased(block_)) return;
    coeffs_ = ins::older_coefficients_from_block(block_);
    setDeviceIdentity(block_[ins::kOlderDeviceTypeByte], block_[ins::kOlderDeviceNumberByte]);
    applyToContext();
}

bool TfmClbr::btnWriteKClick() {
    if (!context_.deviceOpen()) {
        ui::message(this, kCaption, QStringLiteral("Прибор не подключен."), ui::Buttons::Ok,
                    ui::Icon::Warning);
        return false;
    }
    ins::CalibrationBlock block = block_;
    // The spin boxes limit both values to 0–255, so the casts keep them unchanged.
    ins::store_older_coefficients(coeffs_, static_cast<uint8_t>(deviceType()),
                                  static_cast<uint8_t>(deviceNumber()), block);
    if (!write_block_to_instrument(this, context_, kCaption, block)) return false;
    block_ = block;
    // The program's block is set here directly; `applyToContext` then derives the tables from
    // `coeffs_` rather than from the block.
    context_.calibrationBlock = block;
    applyToContext();
    return true;
}

void TfmClbr::btnSaveClick() {
    ins::CalibrationFile file;
    file.layout = ins::CalibrationLayout::Older;
    // The file holds the pairs as they are now, whether or not they were written, together with
    // the type and number from the spin boxes.
    file.older = coeffs_;
    file.device_type = static_cast<uint8_t>(deviceType());
    file.device_number = static_cast<uint8_t>(deviceNumber());
    save_calibration_file(this, context_, kCaption, file);
}

void TfmClbr::btnOpenClick() {
    const auto file =
        open_calibration_file(this, context_, kCaption, ins::CalibrationLayout::Older);
    if (!file) return;
    coeffs_ = file->older;
    setDeviceIdentity(file->device_type, file->device_number);
    // Loaded pairs go into use at once, but the instrument keeps its flash contents until "Write
    // K".
    applyToContext();
}

}  // namespace bench::forms
