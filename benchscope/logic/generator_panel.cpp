/*
 * Edits the generator table as a grid of kGeneratorRows rows with a binary and a hex column, and
 * runs block operations on the selected rows. The grid mirrors GeneratorTable: showRows writes
 * table values into both columns with updating_ set so cellChanged ignores those writes, while a
 * user edit goes into the table and is then rewritten from it. Two modes exist: selection mode,
 * with contiguous whole-row selection and the block buttons enabled, and edit mode, with
 * single-cell editing and those buttons disabled. Block buttons go through blockOp, which applies
 * a table operation to the selection, refreshes the rows it reports and emits tableChanged. Copy,
 * cut and paste share the panel's own clip_.
 */
#include "benchscope/logic/generator_panel.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "benchscope/controls/page_widgets.h"

namespace bench::logic {

namespace {

const QString kSelectHint = QStringLiteral(
    "Выделите участок данных для редактирования (можно выбрать начало диапазона, а потом конец "
    "диапазона, нажав Shift)");
const QString kEditHint = QStringLiteral(
    "Введите значение шины в двоичном или шестнадцатеричном формате (Ctrl + D - переход в режим "
    "выделения)");

// Editors that take only what the column shows: eight binary digits or two
// hex digits; an empty cell starts from zero.
class CellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Column 1 is hex. The validator accepts partial input (up to two hex or eight binary digits,
    // including none) so typing is never blocked; the full check happens in cellChanged.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override {
        auto* e = new QLineEdit(parent);
        const bool hex = index.column() == 1;
        e->setValidator(new QRegularExpressionValidator(
            QRegularExpression(hex ? "[0-9a-fA-F]{0,2}" : "[01]{0,8}"), e));
        return e;
    }
    // An empty cell opens with zeros of the column's width, so editing starts from value 0.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        QString t = index.data().toString();
        if (t.isEmpty())
            t = index.column() == 1 ? QStringLiteral("00") : QStringLiteral("00000000");
        static_cast<QLineEdit*>(editor)->setText(t);
    }
};

}  // namespace

// Zero-padded to eight binary digits, for example 5 gives "00000101".
QString generator_bin_text(uint8_t v) {
    return QStringLiteral("%1").arg(v, 8, 2, QChar('0'));
}

// Two upper-case hex digits, for example 10 gives "0A".
QString generator_hex_text(uint8_t v) {
    return QStringLiteral("%1").arg(v, 2, 16, QChar('0')).toUpper();
}

// Returns -1 for empty, too long or non-digit text; otherwise the value, for example binary "101"
// gives 5 and hex "1g" gives -1.
int parse_generator_cell(bool hex, const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > (hex ? 2 : 8)) return -1;
    bool ok = false;
    const uint v = t.toUInt(&ok, hex ? 16 : 2);
    return ok && v <= 0xFF ? static_cast<int>(v) : -1;
}

GeneratorPanel::GeneratorPanel(GeneratorTable& table, QWidget* parent)
    : QWidget(parent), table_(table) {
    setObjectName(QStringLiteral("pnLANGenerator"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Данные генератора"), this));

    // Every cell gets an item up front, so showRows and cellChanged can use item(row, column)
    // directly; showRows then fills all rows from the table.
    grid_ = new QTableWidget(kGeneratorRows, 2, this);
    grid_->setObjectName(QStringLiteral("strgridLANGenerator"));
    grid_->setHorizontalHeaderLabels({QStringLiteral("BIN"), QStringLiteral("HEX")});
    grid_->setItemDelegate(new CellDelegate(grid_));
    grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 4);
    grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    for (int r = 0; r < kGeneratorRows; ++r) {
        grid_->setItem(r, 0, new QTableWidgetItem);
        grid_->setItem(r, 1, new QTableWidgetItem);
    }
    showRows(0, kGeneratorRows - 1);
    connect(grid_, &QTableWidget::itemChanged, this, &GeneratorPanel::cellChanged);
    // Any selection change refreshes the range label and notifies listeners.
    connect(grid_, &QTableWidget::itemSelectionChanged, this, [this] {
        view_select_range();
        emit selectionChanged();
    });
    // A double click enters edit mode; the view then opens the cell's editor
    // for the same double click.
    connect(grid_, &QTableWidget::cellDoubleClicked, this, [this] {
        if (!edit_mode_) setEditMode(true);
    });
    // Applies the move that cellChanged scheduled once the editor has closed; next_cell_ is
    // cleared first so one commit moves the cursor at most once, and nothing moves if edit mode
    // was left meanwhile.
    connect(grid_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
        const auto [row, column] = next_cell_;
        next_cell_ = {-1, -1};
        if (edit_mode_ && row >= 0) grid_->setCurrentCell(row, column);
    });
    layout->addWidget(grid_, 1);
    auto* ctrl_d = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_D), this);
    // Ctrl+D acts only while focus is inside this panel, including the grid and an open cell
    // editor.
    ctrl_d->setContext(Qt::WidgetWithChildrenShortcut);
    connect(ctrl_d, &QShortcut::activated, this, [this] { setEditMode(!edit_mode_); });

    lbLANGeneratorSelectCell_ = new QLabel(this);
    lbLANGeneratorSelectCell_->setObjectName(QStringLiteral("lbLANGeneratorSelectCell"));
    layout->addWidget(lbLANGeneratorSelectCell_);

    auto* g = new QGridLayout;
    layout->addLayout(g);
    // fill(v) builds a block operation that sets every row of the range to v and reports that same
    // range as changed.
    auto fill = [this](uint8_t v) {
        return [this, v](RowRange r) {
            table_.fill(r, v);
            return r;
        };
    };
    QToolButton* b = addButton("spbtLANGeneratorAll0", QStringLiteral("Все 0"),
                               QStringLiteral("Все каналы выделенного участка в 0"));
    connect(b, &QToolButton::clicked, this, [this, fill] { blockOp(fill(0x00)); });
    g->addWidget(b, 0, 0);
    b = addButton("spbtLANGeneratorAll1", QStringLiteral("Все 1"),
                  QStringLiteral("Все каналы выделенного участка в 1"));
    connect(b, &QToolButton::clicked, this, [this, fill] { blockOp(fill(0xFF)); });
    g->addWidget(b, 0, 1);
    b = addButton("spbtLANGeneratorAllInv", QStringLiteral("Все ~"),
                  QStringLiteral("Инвертировать все каналы выделенного участка"));
    connect(b, &QToolButton::clicked, this, [this] {
        blockOp([this](RowRange r) {
            table_.invert(r);
            return r;
        });
    });
    g->addWidget(b, 0, 2);

    // One entry per channel button: its button and channel-number field names, caption, hint and
    // which table call it makes.
    const struct {
        const char* button;
        const char* field;
        const char* text;
        const char* hint;
        int op;  // 0 clear, 1 set, 2 invert, 3 multiply
    } per_channel[] = {
        {"spbtLANGeneratorCh0", "edLANGeneratorCh0", "Кн. 0", "Канал выделенного участка в 0", 0},
        {"spbtLANGeneratorCh1", "edLANGeneratorCh1", "Кн. 1", "Канал выделенного участка в 1", 1},
        {"spbtLANGeneratorChInv", "edLANGeneratorChInv", "Кн. ~",
         "Инвертировать канал выделенного участка", 2},
        {"spbtLANGeneratorChMulti", "edLANGeneratorChMulti", "Кн. ×",
         "Размножить канал выделенного участка до конца таблицы", 3},
    };
    int row = 1;
    for (const auto& c : per_channel) {
        QToolButton* button =
            addButton(c.button, QString::fromUtf8(c.text), QString::fromUtf8(c.hint));
        QLineEdit* field = addChannelField(c.field);
        // per_channel is local to the constructor, so the lambda captures the op value and field
        // pointer rather than the loop entry.
        const int op = c.op;
        connect(button, &QToolButton::clicked, this, [this, field, op] {
            // The channel number is read when the button is clicked, not when it was created.
            const int bit = channelOf(field);
            blockOp([this, bit, op](RowRange r) {
                if (op == 0 || op == 1) table_.set_channel(r, bit, op == 1);
                if (op == 2) table_.invert_channel(r, bit);
                // Multiply repeats the selection down the table, so the changed range is reported
                // through the last row.
                if (op == 3) {
                    table_.multiply(r, bit);
                    return RowRange{r.first, kGeneratorRows - 1};
                }
                return r;
            });
        });
        g->addWidget(button, row, 0);
        g->addWidget(field, row, 1);
        ++row;
    }
    b = addButton("spbtLANGeneratorAllMulti", QStringLiteral("×"),
                  QStringLiteral("Размножить выделенный участок до конца таблицы"));
    connect(b, &QToolButton::clicked, this, [this] {
        blockOp([this](RowRange r) {
            table_.multiply(r);
            return RowRange{r.first, kGeneratorRows - 1};
        });
    });
    // The per-channel rows occupy grid rows 1..4; this button sits beside the last of them.
    g->addWidget(b, 4, 2);

    // One digit 1..9; the validator still lets the field become empty, which the INC/DEC handler
    // repairs.
    spbtLANGeneratorStep_ = new QLineEdit(QStringLiteral("1"), this);
    spbtLANGeneratorStep_->setObjectName(QStringLiteral("spbtLANGeneratorStep"));
    spbtLANGeneratorStep_->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[1-9]"), spbtLANGeneratorStep_));
    spbtLANGeneratorStep_->setMaximumWidth(30);
    block_controls_.push_back(spbtLANGeneratorStep_);
    for (const bool down : {false, true}) {
        b = addButton(down ? "spbtLANGeneratorDEC" : "spbtLANGeneratorINC",
                      down ? QStringLiteral("DEC") : QStringLiteral("INC"),
                      down ? QStringLiteral("Уменьшать значение шины от строки к строке на шаг")
                           : QStringLiteral("Увеличивать значение шины от строки к строке на шаг"));
        connect(b, &QToolButton::clicked, this, [this, down] {
            bool ok = false;
            // Text that is not a number gives ok false, so the step becomes 1 and the field is
            // reset to "1"; for example an empty field gives step 1.
            const int step = std::clamp(spbtLANGeneratorStep_->text().toInt(&ok), 1, 9);
            spbtLANGeneratorStep_->setText(QString::number(ok ? step : 1));
            blockOp([this, down, step](RowRange r) {
                table_.count(r, step, down);
                return r;
            });
        });
        g->addWidget(b, 5, down ? 1 : 0);
    }
    g->addWidget(spbtLANGeneratorStep_, 5, 2);

    b = addButton("spbtCutGeneratorData", QStringLiteral("Вырезать"),
                  QStringLiteral("Вырезать выделенный участок"));
    connect(b, &QToolButton::clicked, this, [this] {
        // The cut rows go to clip_; blockOp's enableButtons then turns Paste on.
        blockOp([this](RowRange r) {
            clip_ = table_.cut(r);
            return r;
        });
    });
    g->addWidget(b, 6, 0);
    b = addButton("spbtCopyGeneratorData", QStringLiteral("Копировать"),
                  QStringLiteral("Копировать выделенный участок"));
    connect(b, &QToolButton::clicked, this, [this] {
        // Copy changes no rows, so it only refreshes the buttons instead of going through blockOp.
        clip_ = table_.copy(selection());
        enableButtons();
    });
    g->addWidget(b, 6, 1);
    spbtPasteGeneratorData_ = addButton("spbtPasteGeneratorData", QStringLiteral("Вставить"),
                                        QStringLiteral("Вставить данные с начала выделения"));
    connect(spbtPasteGeneratorData_, &QToolButton::clicked, this, [this] {
        if (clip_.empty()) return;
        const RowRange r = selection();
        // Writing starts at the first selected row; the rows from there to next - 1 are refreshed
        // and reported.
        const int next = table_.paste(r.first, clip_);
        showRows(r.first, next - 1);
        emit tableChanged(r.first, next - 1);
        // The next paste continues where this one ended.
        if (next < kGeneratorRows)
            selectRows(row_range(next, next + static_cast<int>(clip_.size()) - 1));
    });
    g->addWidget(spbtPasteGeneratorData_, 6, 2);
    for (const bool down : {false, true}) {
        b = addButton(down ? "spbtDownGeneratorData" : "spbtUpGeneratorData",
                      down ? QStringLiteral("Вниз") : QStringLiteral("Вверх"),
                      down ? QStringLiteral("Сдвинуть выделенный участок вниз")
                           : QStringLiteral("Сдвинуть выделенный участок вверх"));
        connect(b, &QToolButton::clicked, this, [this, down] {
            const RowRange r = selection();
            const RowRange moved = down ? table_.move_down(r) : table_.move_up(r);
            // Both the vacated and the newly covered rows change, so the union is refreshed: rows
            // 5..7 moved down to 6..8 refresh 5..8.
            const RowRange touched =
                row_range(std::min(r.first, moved.first), std::max(r.last, moved.last));
            showRows(touched.first, touched.last);
            emit tableChanged(touched.first, touched.last);
            // The selection follows the moved block so repeated clicks keep moving it.
            selectRows(moved);
        });
        g->addWidget(b, 7, down ? 1 : 0);
    }
    b = addButton("spbtNewGeneratorData", QStringLiteral("Очистить"),
                  QStringLiteral("Очистить данные генератора"));
    connect(b, &QToolButton::clicked, this, [this] {
        // Every row may change, so the whole grid is rewritten and reported.
        table_.clear();
        showRows(0, kGeneratorRows - 1);
        emit tableChanged(0, kGeneratorRows - 1);
    });
    g->addWidget(b, 7, 2);

    spbtLANGeneratorSelectEdit_ = controls::make_tool_button(
        this, QStringLiteral("spbtLANGeneratorSelectEdit"), QStringLiteral("Правка"),
        QStringLiteral("Режим ввода значений (Ctrl + D - переход в режим выделения)"));
    connect(spbtLANGeneratorSelectEdit_, &QToolButton::clicked, this,
            [this](bool on) { setEditMode(on); });
    g->addWidget(spbtLANGeneratorSelectEdit_, 8, 0, 1, 3);
    // Starts in selection mode with the first row selected, which also sets the buttons and label.
    setEditMode(false);
    selectRows({0, 0});
}

QToolButton* GeneratorPanel::addButton(const char* name, const QString& text, const QString& hint) {
    QToolButton* b = controls::make_tool_button(this, QString::fromLatin1(name), text, hint, false);
    // Each button made here is listed in block_controls_, so enableButtons turns it off in edit
    // mode.
    block_controls_.push_back(b);
    return b;
}

QLineEdit* GeneratorPanel::addChannelField(const char* name) {
    auto* e = new QLineEdit(QStringLiteral("0"), this);
    e->setObjectName(QString::fromLatin1(name));
    e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-7]"), e));
    e->setMaximumWidth(30);
    e->setToolTip(QStringLiteral("Номер канала шины B (0..7)"));
    block_controls_.push_back(e);
    return e;
}

int GeneratorPanel::channelOf(QLineEdit* field) {
    // An emptied field is reset to "0" before it is read; the value is then clamped to 0..7.
    if (field->text().isEmpty()) field->setText(QStringLiteral("0"));
    return std::clamp(field->text().toInt(), 0, 7);
}

// The operation gets the current selection and returns the range it changed; those rows are
// refreshed and reported, then the buttons are updated because the operation may have changed
// clip_.
void GeneratorPanel::blockOp(const std::function<RowRange(RowRange)>& op) {
    const RowRange changed = op(selection());
    showRows(changed.first, changed.last);
    emit tableChanged(changed.first, changed.last);
    enableButtons();
}

RowRange GeneratorPanel::selection() const {
    const auto ranges = grid_->selectedRanges();
    // With nothing selected the current row is used, or row 0 when there is none, since currentRow
    // gives -1.
    if (ranges.isEmpty()) {
        const int r = std::max(0, grid_->currentRow());
        return {r, r};
    }
    // Otherwise the span from the smallest top row to the largest bottom row of all selected
    // ranges.
    int first = kGeneratorRows, last = -1;
    for (const auto& s : ranges) {
        first = std::min(first, s.topRow());
        last = std::max(last, s.bottomRow());
    }
    return row_range(first, last);
}

void GeneratorPanel::selectRows(RowRange r) {
    r = row_range(r.first, r.last);
    grid_->clearSelection();
    // Both columns of each row are selected, matching whole-row selection mode.
    grid_->setRangeSelected(QTableWidgetSelectionRange(r.first, 0, r.last, 1), true);
    grid_->scrollToItem(grid_->item(r.first, 0));
    view_select_range();
}

void GeneratorPanel::showRows(int first, int last) {
    const RowRange r = row_range(first, last);
    // Set while writing so the itemChanged signals from these setText calls are not taken as user
    // edits.
    updating_ = true;
    for (int i = r.first; i <= r.last; ++i) {
        grid_->item(i, 0)->setText(generator_bin_text(table_.row(i)));
        grid_->item(i, 1)->setText(generator_hex_text(table_.row(i)));
    }
    updating_ = false;
}

void GeneratorPanel::cellChanged(QTableWidgetItem* item) {
    if (updating_) return;
    const int row = item->row();
    // Example: typing "FF" in the hex column stores 255, and the binary column then shows
    // "11111111".
    const int v = parse_generator_cell(item->column() == 1, item->text());
    if (v >= 0) table_.set_row(row, static_cast<uint8_t>(v));
    // Both columns show the table, whatever was typed.
    showRows(row, row);
    // Only a valid edit is reported and moves the cursor on.
    if (v < 0) return;
    emit tableChanged(row, row);
    // The cursor moves down once the view has closed the editor.
    if (edit_mode_ && row + 1 < kGeneratorRows) next_cell_ = {row + 1, item->column()};
}

void GeneratorPanel::setEditMode(bool on) {
    // Leaving edit mode commits a cell still being typed into.
    if (!on && edit_mode_ && grid_->currentItem())
        if (auto* editor = qobject_cast<QLineEdit*>(grid_->indexWidget(grid_->currentIndex()))) {
            // The typed text is read before focus moves; setting it on the item afterwards goes
            // through cellChanged like a normal edit, while edit_mode_ is still true.
            QTableWidgetItem* item = grid_->currentItem();
            const QString typed = editor->text();
            grid_->setFocus();  // closes the editor
            item->setText(typed);
        }
    edit_mode_ = on;
    spbtLANGeneratorSelectEdit_->setChecked(on);
    // Edit mode edits one cell at a time, started by a double click or any key; selection mode
    // selects whole contiguous rows and allows no editing.
    if (on) {
        grid_->setSelectionMode(QAbstractItemView::SingleSelection);
        grid_->setSelectionBehavior(QAbstractItemView::SelectItems);
        grid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::AnyKeyPressed |
                               QAbstractItemView::EditKeyPressed);
        grid_->setToolTip(kEditHint);
    } else {
        grid_->setSelectionMode(QAbstractItemView::ContiguousSelection);
        grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
        grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        grid_->setToolTip(kSelectHint);
    }
    enableButtons();
    view_select_range();
}

void GeneratorPanel::clearClipboard() {
    // Emptying clip_ and updating the buttons turns Paste off.
    clip_.clear();
    enableButtons();
}

void GeneratorPanel::enableButtons() {
    for (QWidget* w : block_controls_) w->setEnabled(!edit_mode_);
    // Paste additionally needs something in clip_.
    spbtPasteGeneratorData_->setEnabled(!edit_mode_ && !clip_.empty());
}

// Shows a placeholder in edit mode; otherwise 1-based row numbers, so rows 0..3 show "1..4".
void GeneratorPanel::view_select_range() {
    if (edit_mode_) {
        lbLANGeneratorSelectCell_->setText(QStringLiteral("......"));
        return;
    }
    const RowRange r = selection();
    lbLANGeneratorSelectCell_->setText(QStringLiteral("%1..%2").arg(r.first + 1).arg(r.last + 1));
}

}  // namespace bench::logic
