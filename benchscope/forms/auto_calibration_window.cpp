/*
 * A window that measures the zero code of every range with both inputs grounded, derives
 * calibration tables from those codes and writes them into the instrument's flash. It can also
 * read tables back, reset or erase them, and load or save them as files. It edits its own copies
 * `tables_` and `block_`, which it takes from the context on construction and on each show from
 * the program. The context sees them only through `use_committed_block` after a write succeeds.
 * `zeros_` holds the codes of the last measurement for the ADC columns and is cleared whenever the
 * tables come from anywhere else.
 */
#include "benchscope/forms/auto_calibration_window.h"

#include <QApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include "benchscope/forms/calibration_common.h"
#include "benchscope/instrument/calibration_file.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"

namespace bench::forms {

namespace ins = bench::instrument;
namespace ui = bench::page::ui;

namespace {
// Used as the window title and as the caption of every message box the window shows.
const QString kCaption = QStringLiteral("Автокалибровка");

// Busy cursor while the instrument works.
struct BusyCursor {
    // The constructor sets the override cursor and the destructor restores it, so the two calls
    // stay paired even when a measurement or read throws. Because the object lives inside the
    // `try`, the cursor is restored before the `catch` shows its message.
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
};
}  // namespace

TfmAutoClbr::TfmAutoClbr(page::BenchContext& context, QWidget* parent)
    : QWidget(parent, Qt::Window), context_(context) {
    setObjectName(QStringLiteral("fmAutoClbr"));
    setWindowTitle(kCaption);
    // This is the first copy of the program's tables and block; `showEvent` takes a fresh copy on
    // every show from the program.
    tables_ = context_.calibration;
    block_ = context_.calibrationBlock;

    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QStringLiteral("Для проведения процедуры калибровки замкните оба входа "
                                           "осциллографа на массу и нажмите кнопку  “Калибровать”"),
                            this);
    text->setWordWrap(true);
    layout->addWidget(text);

    // There is one row per range, and `kColumns` is the count of the `Column` enum, so the columns
    // follow that enum's order.
    sgClbr_ = new QTableWidget(ins::kRangeCount, kColumns, this);
    sgClbr_->setObjectName(QStringLiteral("sgClbr"));
    sgClbr_->setHorizontalHeaderLabels({QStringLiteral("Поддиапазон"), QStringLiteral("ADC(A)"),
                                        QStringLiteral("ADC(B)"), QStringLiteral("ZeroA"),
                                        QStringLiteral("ZeroB"), QStringLiteral("KumnA"),
                                        QStringLiteral("KumnB")});
    sgClbr_->verticalHeader()->setVisible(false);
    // The table only displays values; they change through the buttons alone.
    sgClbr_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Columns as wide as their numbers ("-3.71326e-06" in full); the table
    // scrolls sideways in a narrow window rather than cutting them off.
    sgClbr_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(sgClbr_, 1);

    auto* number = new QHBoxLayout;
    number->addWidget(new QLabel(QStringLiteral("Номер прибора:"), this));
    edDeviceNumber_ = new QLineEdit(this);
    edDeviceNumber_->setObjectName(QStringLiteral("edDeviceNumber"));
    number->addWidget(edDeviceNumber_, 1);
    layout->addLayout(number);

    auto* buttons = new QGridLayout;
    layout->addLayout(buttons);
    struct B {
        const char* name;
        const char* text;
        void (TfmAutoClbr::*handler)();
        bool extra;
    };
    // Each entry holds the object name, the caption, the handler and whether the button is a
    // service button. "Записать" has no member pointer because `btnWriteClick` returns `bool` and
    // does not fit `void (TfmAutoClbr::*)()`, so it gets its own lambda that drops the result.
    const B list[] = {
        {"btnClbr", "Калибровать", &TfmAutoClbr::btnClbrClick, false},
        {"btnRead", "Прочесть", &TfmAutoClbr::btnReadClick, false},
        {"btnDefault", "По умолчанию", &TfmAutoClbr::btnDefaultClick, false},
        {"btnSave", "Сохранить в файл...", &TfmAutoClbr::btnSaveClick, false},
        {"btnMeasure", "Измерить", &TfmAutoClbr::btnMeasureClick, true},
        {"btnWrite", "Записать", nullptr, true},
        {"btnErase", "Обнулить", &TfmAutoClbr::btnEraseClick, true},
        {"btnOpen", "Загрузить из файла...", &TfmAutoClbr::btnOpenClick, true},
    };
    int i = 0;
    for (const B& b : list) {
        QPushButton* button = addButton(b.name, QString::fromUtf8(b.text));
        if (b.handler)
            connect(button, &QPushButton::clicked, this, [this, h = b.handler] { (this->*h)(); });
        else
            connect(button, &QPushButton::clicked, this, [this] { btnWriteClick(); });
        if (b.extra) extra_ << button;
        // The grid has four columns: entries 0–3 fill row 0 and the four service buttons fill row
        // 1. For example, "btnOpen" (i = 7) lands at row 1, column 3.
        buttons->addWidget(button, i / 4, i % 4);
        ++i;
    }
    // The service buttons start hidden and appear only when `setExtraButtonsVisible(true)` is
    // called.
    setExtraButtonsVisible(false);
    resize(640, 420);
    showTables();
}

// Recording the button in `buttons_` is what lets `button()` find it by its object name.
QPushButton* TfmAutoClbr::addButton(const char* name, const QString& text) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    buttons_ << b;
    return b;
}

// Linear search by object name; returns nullptr when no button has that name.
QPushButton* TfmAutoClbr::button(const QString& name) const {
    for (QPushButton* b : buttons_)
        if (b->objectName() == name) return b;
    return nullptr;
}

void TfmAutoClbr::setExtraButtonsVisible(bool visible) {
    for (QPushButton* b : extra_) b->setVisible(visible);
}

// Escape closes the window, as it closes a dialog; a cell being edited takes
// the key first to cancel the edit.
void TfmAutoClbr::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TfmAutoClbr::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;  // restored from the task bar: keep the edits
    // What the program uses now; edits of an earlier opening are gone.
    tables_ = context_.calibration;
    block_ = context_.calibrationBlock;
    // Measured codes would not match the reloaded tables, so the ADC columns go blank.
    zeros_.reset();
    // `hideEvent` writes this field back to the context, so the number typed here survives closing
    // and reopening the window.
    edDeviceNumber_->setText(context_.deviceNumber);
    showTables();
}

void TfmAutoClbr::hideEvent(QHideEvent* event) {
    // This runs on every hide, including a close with Escape.
    context_.deviceNumber = edDeviceNumber_->text();
    QWidget::hideEvent(event);
}

void TfmAutoClbr::showTables() {
    // The table is created without items, so the first fill creates each cell and later fills only
    // change its text.
    auto set = [this](int row, int col, const QString& text) {
        QTableWidgetItem* item = sgClbr_->item(row, col);
        if (!item) {
            item = new QTableWidgetItem;
            sgClbr_->setItem(row, col, item);
        }
        item->setText(text);
    };
    for (int i = 0; i < ins::kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        set(i, kRange, QString::number(ins::kVoltsPerDiv[u]));
        set(i, kAdcA, zeros_ ? QString::number((*zeros_)[u].a) : QString());
        set(i, kAdcB, zeros_ ? QString::number((*zeros_)[u].b) : QString());
        set(i, kZeroA, coefficient_text(tables_.offset_a[u]));
        set(i, kZeroB, coefficient_text(tables_.offset_b[u]));
        set(i, kKumnA, coefficient_text(tables_.scale_a[u]));
        set(i, kKumnB, coefficient_text(tables_.scale_b[u]));
    }
}

// Every action that talks to the instrument starts here. With no open device it warns and returns
// false, and nothing else changes.
bool TfmAutoClbr::requireDevice() {
    if (context_.deviceOpen()) return true;
    ui::message(this, kCaption, QStringLiteral("Прибор не подключен."), ui::Buttons::Ok,
                ui::Icon::Warning);
    return false;
}

void TfmAutoClbr::btnClbrClick() {
    if (!requireDevice()) return;
    btnMeasureClick();
    // The write runs only when `zeros_` holds codes after the measurement step.
    if (zeros_) btnWriteClick();
}

void TfmAutoClbr::btnMeasureClick() {
    if (!requireDevice()) return;
    try {
        BusyCursor busy;
        // The zero payload takes the slot codes of the orvx2 layout.
        const ins::CalibrationTables reference = ins::orvx2_reference_tables(context_.oldBoard);
        std::array<ins::ZeroCodes, ins::kRangeCount> zeros{};
        // The ranges are measured in order. A throw on any range skips the assignments below, so
        // `zeros_` and `tables_` keep their earlier values.
        for (int i = 0; i < ins::kRangeCount; ++i)
            zeros[static_cast<std::size_t>(i)] = ins::measure_zero(context_.link(), reference, i);
        // The instrument is stopped only after all ranges have been measured successfully.
        context_.link().device_stop();
        zeros_ = zeros;
        tables_ = ins::auto_calibration_tables(zeros, context_.oldBoard);
    } catch (const std::exception& e) {
        ui::message(this, kCaption, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
    }
    // The table is refreshed on both paths, so after a failure it still shows the values that were
    // kept.
    showTables();
}

bool TfmAutoClbr::btnWriteClick() {
    if (!requireDevice()) return false;
    // The write works on a copy, so a failed write leaves `block_` unchanged. `store_orvx2_tables`
    // replaces only the table part of that copy, and the rest of the block is kept as last read or
    // erased.
    ins::CalibrationBlock block = block_;
    ins::store_orvx2_tables(tables_, block);
    {
        // The braces limit the wait cursor to the write itself.
        BusyCursor busy;
        if (!write_block_to_instrument(this, context_, kCaption, block)) return false;
    }
    block_ = block;
    // Only now do the program's block and tables change, and the pages are notified through
    // `calibrationChanged`.
    use_committed_block(context_, ins::CalibrationLayout::Orvx2, block_);
    return true;
}

void TfmAutoClbr::btnReadClick() {
    if (!requireDevice()) return;
    std::optional<ins::CalibrationBlock> block;
    try {
        BusyCursor busy;
        block = ins::read_calibration_block(context_.link());
    } catch (const std::exception& e) {
        ui::message(this, kCaption, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
        return;
    }
    // An empty result without an exception also counts as a failed read.
    if (!block) {
        ui::message(this, kCaption,
                    QStringLiteral("Не удалось прочитать коэффициенты калибровки из прибора."),
                    ui::Buttons::Ok, ui::Icon::Critical);
        return;
    }
    // After this, "Записать" stores the next tables into the block read from the instrument.
    block_ = *block;
    tables_ = ins::orvx2_tables_from_block(block_, context_.oldBoard);
    zeros_.reset();
    showTables();
}

void TfmAutoClbr::btnDefaultClick() {
    // `block_` is left as it is, so a later write puts the reference tables into the current
    // block.
    tables_ = ins::orvx2_reference_tables(context_.oldBoard);
    zeros_.reset();
    showTables();
}

void TfmAutoClbr::btnEraseClick() {
    // The erased block replaces `block_` as well, so the tables shown are the ones derived from it
    // (shown as "NaN"). The instrument keeps its old contents until "Записать".
    block_ = ins::erased_calibration_block();
    tables_ = ins::orvx2_tables_from_block(block_, context_.oldBoard);
    zeros_.reset();
    showTables();
}

void TfmAutoClbr::btnSaveClick() {
    ins::CalibrationFile file;
    file.layout = ins::CalibrationLayout::Orvx2;
    // The file gets `tables_`, including changes that have not been written to the instrument.
    file.orvx2 = ins::orvx2_coefficients(tables_);
    save_calibration_file(this, context_, kCaption, file);
}

void TfmAutoClbr::btnOpenClick() {
    const auto file =
        open_calibration_file(this, context_, kCaption, ins::CalibrationLayout::Orvx2);
    if (!file) return;
    // Only the tables are replaced; `block_` stays, so a write puts the loaded tables into the
    // current block.
    tables_ = ins::orvx2_tables(file->orvx2, context_.oldBoard);
    zeros_.reset();
    showTables();
}

}  // namespace bench::forms
