/*
 * Builds the UART and SPI decoder windows on a shared base that lays out the channel choosers, a
 * five-column result table with its cell editor, and the "Авто" and terminal row, while the
 * subclasses insert their settings at layout position 1, a timing picture at 2 and their buttons
 * into the shared button row. Decoding reads capture data through the host, lets the uart or spi
 * core turn it into bytes, writes them with putByte and records each byte's start time in times_
 * with its channel in time_channel_. Encoding reads hex column 4, writes the generator table
 * through the core, records times_[1] and asks the host to redraw. A double-click reads back
 * times_ and time_channel_ to move marker 1.
 */
#include "benchscope/decoders/decoder_windows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "benchscope/decoders/decoder_common.h"
#include "benchscope/page/ui_hooks.h"

namespace bench::decoders {

namespace {

// Converts through QString::fromStdString, which reads the bytes as UTF-8.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A timing diagram drawn from levels: one row per signal, each level one
// step wide; -1 draws a data cell (both levels, crossed at its edges).
class TimingPicture final : public QWidget {
public:
    // The minimum size keeps the layout from squeezing the picture to nothing.
    explicit TimingPicture(QWidget* parent) : QWidget(parent) { setMinimumSize(260, 70); }
    // Replaces every row at once; the name becomes the widget's objectName, and update() schedules
    // a repaint rather than drawing now.
    void set(const QString& name, std::vector<std::pair<QString, std::vector<int>>> rows) {
        setObjectName(name);
        rows_ = std::move(rows);
        update();
    }

protected:
    // A 44-pixel label strip sits on the left, and each row gets an equal share of the height,
    // with its trace between 25% and 75% of that band; at a height of 70 with one row, top is 17.5
    // and bottom is 52.5.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), palette().base());
        p.setPen(palette().text().color());
        if (rows_.empty()) return;
        const int label = 44;
        const double rh = static_cast<double>(height()) / static_cast<double>(rows_.size());
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            const auto& [name, levels] = rows_[r];
            const double top = rh * static_cast<double>(r) + rh * 0.25, bottom = top + rh * 0.5;
            p.drawText(QRectF(2, top, label - 4, bottom - top), Qt::AlignVCenter, name);
            if (levels.empty()) continue;
            // The step width shares what is left after the label and a 4-pixel margin; at a width
            // of 260 with 13 levels it is 212 / 13, about 16.3 pixels.
            const double w = (width() - label - 4.0) / static_cast<double>(levels.size());
            for (std::size_t i = 0; i < levels.size(); ++i) {
                const double x0 = label + w * static_cast<double>(i), x1 = x0 + w;
                const int v = levels[i];
                // A data cell draws both rails plus a bar at its left edge, so a run of data cells
                // shows as boxes; the step after such a run gets no left bar of its own.
                if (v < 0) {
                    p.drawLine(QPointF(x0, top), QPointF(x1, top));
                    p.drawLine(QPointF(x0, bottom), QPointF(x1, bottom));
                    p.drawLine(QPointF(x0, top), QPointF(x0, bottom));
                    continue;
                }
                const double y = v ? top : bottom;
                p.drawLine(QPointF(x0, y), QPointF(x1, y));
                // An edge is drawn only between two defined levels that differ, so a step after a
                // data cell or after an equal level starts with no vertical line.
                if (i > 0 && levels[i - 1] >= 0 && levels[i - 1] != v)
                    p.drawLine(QPointF(x0, top), QPointF(x0, bottom));
            }
        }
    }

private:
    std::vector<std::pair<QString, std::vector<int>>> rows_;
};

// Makes a text-only tool button whose tooltip carries the longer hint.
QToolButton* button(const QString& text, const QString& hint, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setText(text);
    b->setToolTip(hint);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return b;
}

// Sets the current index before the caller connects any handler, so this first selection triggers
// none.
QComboBox* choices(const QString& name, const QStringList& items, int current, QWidget* parent) {
    auto* c = new QComboBox(parent);
    c->setObjectName(name);
    c->addItems(items);
    c->setCurrentIndex(current);
    return c;
}

}  // namespace

// --- the cell editor --------------------------------------------------------

QWidget* ResultCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                          const QModelIndex& index) const {
    // Column 0 gets no editor, so row numbers cannot be typed over; setRows also clears their
    // editable flag.
    const CellKind kind = cell_kind(index.column());
    if (kind == CellKind::Number) return nullptr;
    auto* e = new QLineEdit(parent);
    const bool bin = kind == CellKind::Binary;
    // Length and validator work together: binary cells take up to eight 0/1 digits and hex cells
    // up to two hex digits, and both patterns accept an empty text, so a cell can be emptied and
    // committed.
    e->setMaxLength(bin ? 8 : 2);
    e->setValidator(new QRegularExpressionValidator(
        QRegularExpression(bin ? QStringLiteral("[01]{0,8}") : QStringLiteral("[0-9A-Fa-f]{0,2}")),
        e));
    // The delegate filters its own editor's keys so that eventFilter below can catch Enter;
    // createEditor is const, hence the const_cast.
    e->installEventFilter(const_cast<ResultCellDelegate*>(this));
    return e;
}

void ResultCellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* e = static_cast<QLineEdit*>(editor);
    QString text = index.data().toString().trimmed();
    // With "Авто" an empty cell starts from zero.
    if (text.isEmpty() && auto_fill_ && auto_fill_->isChecked())
        text = cell_kind(index.column()) == CellKind::Binary ? QStringLiteral("00000000")
                                                             : QStringLiteral("00");
    // When "Авто" is off, an empty cell starts empty.
    e->setText(text);
}

void ResultCellDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                      const QModelIndex& index) const {
    // Any binary column c is paired with hex column c+1 and any hex column with c-1, so columns
    // 1/2 and 3/4 always change together.
    const std::string text = static_cast<QLineEdit*>(editor)->text().toStdString();
    const bool bin = cell_kind(index.column()) == CellKind::Binary;
    const auto v = bin ? bin_to_byte(text) : hex_to_byte(text);
    const QModelIndex other = index.siblingAtColumn(index.column() + (bin ? 1 : -1));
    // Text that does not parse, including an empty cell, empties both forms of the byte.
    if (!v) {
        model->setData(index, QString());
        model->setData(other, QString());
        return;
    }
    // Both cells are rewritten in canonical form; typing "101" in column 3 gives "00000101" there
    // and "05" in column 4.
    model->setData(index, q(bin ? byte_to_bin(*v) : byte_to_hex(*v)));
    model->setData(other, q(bin ? byte_to_hex(*v) : byte_to_bin(*v)));
}

bool ResultCellDelegate::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The order matters: commitData runs setModelData while the editor still holds the text,
        // closeEditor then removes it, and only then does the window move the selection down.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            auto* editor = qobject_cast<QWidget*>(object);
            emit commitData(editor);
            emit closeEditor(editor, QAbstractItemDelegate::NoHint);
            emit enterPressed();
            // Returning true consumes the key, so the base delegate does not handle Enter a second
            // time.
            return true;
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}

// --- what both windows share ------------------------------------------------

DecoderWindow::DecoderWindow(DecoderHost& host, const QString& caption,
                             std::vector<std::string> keywords, const QStringList& line_names,
                             QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint),
      host_(host),
      keywords_(std::move(keywords)),
      user_set_(keywords_.size(), false) {
    // Qt::Tool with WindowStaysOnTopHint keeps the window above the others, and setModal(false)
    // leaves the page usable while it is open.
    setWindowTitle(caption);
    setModal(false);
    layout_ = new QVBoxLayout(this);
    auto* lines = new QGridLayout;
    // One label and chooser pair per keyword, placed in column i; line_names must hold at least as
    // many entries as keywords_.
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
        auto* c = new QComboBox(this);
        c->setObjectName(QStringLiteral("cbCh") + line_names[static_cast<int>(i)]);
        lines->addWidget(new QLabel(line_names[static_cast<int>(i)] + QStringLiteral(":"), this), 0,
                         static_cast<int>(i));
        lines->addWidget(c, 1, static_cast<int>(i));
        choosers_.push_back(c);
        // Only a pick by the user marks the chooser; refills do not.
        connect(c, &QComboBox::activated, this, [this, i] { user_set_[i] = true; });
    }
    // Order in layout_: choosers at 0, buttons next; subclasses insert their settings at 1 and a
    // picture at 2, which pushes the buttons, table and bottom row down.
    layout_->addLayout(lines);
    buttons_ = new QHBoxLayout;
    layout_->addLayout(buttons_);

    // The check box must exist before the delegate is made, since the delegate keeps this pointer
    // for its auto-fill.
    cbAvtoFill_ = new QCheckBox(QStringLiteral("Авто"), this);
    cbAvtoFill_->setObjectName(QStringLiteral("cbAvtoFill"));
    // result_table_rows counts the header, which QTableWidget keeps outside its rows, hence the
    // -1: 65 rows give 64 table rows.
    strgridResult_ = new QTableWidget(kMinTableRows - 1, 5, this);
    strgridResult_->setObjectName(QStringLiteral("strgridResult"));
    strgridResult_->verticalHeader()->hide();
    strgridResult_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Double-click moves a marker; typing or F2 edits.
    strgridResult_->setEditTriggers(QAbstractItemView::AnyKeyPressed |
                                    QAbstractItemView::EditKeyPressed);
    auto* delegate = new ResultCellDelegate(cbAvtoFill_, strgridResult_);
    strgridResult_->setItemDelegate(delegate);
    // Enter moves down one row in the same column and stays put on the last row.
    connect(delegate, &ResultCellDelegate::enterPressed, this, [this] {
        const int r = strgridResult_->currentRow(), c = strgridResult_->currentColumn();
        if (r + 1 < strgridResult_->rowCount()) strgridResult_->setCurrentCell(r + 1, c);
    });
    // Qt reports 0-based rows, while strgridResultDblClick and putByte count table rows from 1.
    connect(strgridResult_, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int column) { strgridResultDblClick(row + 1, column); });
    // Gives every cell an item and numbers column 0, so later code can call item(r, c) without a
    // null check.
    setRows(0);
    layout_->addWidget(strgridResult_, 1);

    sbHard_ =
        button(QStringLiteral("Терминал"),
               QStringLiteral("Открыть окно аппаратной поддержки исследуемого интерфейса"), this);
    sbHard_->setObjectName(QStringLiteral("sbHard"));
    // The terminal window is not part of this program yet.
    sbHard_->setEnabled(false);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(cbAvtoFill_);
    bottom->addStretch(1);
    bottom->addWidget(sbHard_);
    layout_->addLayout(bottom);
    // A starting size only; the layout may still grow the window to fit.
    resize(520, 560);
}

// An empty chooser reports -1, which is taken as channel 0, so the result is always a valid index
// into the 16 names.
int DecoderWindow::channel(int i) const {
    return std::max(0, chooser(i)->currentIndex());
}

// Each chooser is refilled with signals blocked and keeps its previous index, then loses its user
// mark so the keyword rule can choose again; as showEvent calls this, a user's pick lasts only
// until the window is shown again.
void DecoderWindow::change_ch_name() {
    const auto names = host_.channelNames();
    for (std::size_t i = 0; i < choosers_.size(); ++i) {
        QComboBox* c = choosers_[i];
        const int keep = std::max(0, c->currentIndex());
        c->blockSignals(true);
        c->clear();
        for (const auto& n : names) c->addItem(q(n));
        c->setCurrentIndex(keep);
        c->blockSignals(false);
        user_set_[i] = false;
    }
    set_def_ch_name();
}

// A keyword that matches no name (default_channel gives -1) leaves the chooser's current index as
// it is.
void DecoderWindow::set_def_ch_name() {
    const auto names = host_.channelNames();
    for (std::size_t i = 0; i < choosers_.size(); ++i) {
        if (user_set_[i]) continue;
        const int ch = default_channel(names, keywords_[i]);
        if (ch >= 0) choosers_[i]->setCurrentIndex(ch);
    }
}

// The choosers are refilled before the base class shows the window, so they are already current
// when it appears.
void DecoderWindow::showEvent(QShowEvent* e) {
    // FormShow: names may have changed while the window was closed.
    change_ch_name();
    QDialog::showEvent(e);
}

// Keeps the text for lastError() before showing it through page::ui::message with an OK button and
// a critical icon.
void DecoderWindow::error(const QString& text) {
    last_error_ = text;
    page::ui::message(this, windowTitle(), text, page::ui::Buttons::Ok, page::ui::Icon::Critical);
}

// Clears every row, including rows beyond the items of the last run; cells without an item are
// skipped.
void DecoderWindow::clearColumns(int first, int last) {
    for (int r = 0; r < strgridResult_->rowCount(); ++r)
        for (int c = first; c <= last; ++c)
            if (auto* it = strgridResult_->item(r, c)) it->setText(QString());
}

// Existing items and their text are kept, new rows get empty items, and shrinking drops rows past
// the end; 100 items give 101 counted rows, so 100 table rows.
void DecoderWindow::setRows(std::size_t items) {
    const int rows = result_table_rows(items) - 1;
    strgridResult_->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 5; ++c)
            if (!strgridResult_->item(r, c)) strgridResult_->setItem(r, c, new QTableWidgetItem);
        auto* n = strgridResult_->item(r, 0);
        n->setText(QString::number(r + 1));
        n->setFlags(n->flags() & ~Qt::ItemIsEditable);
    }
}

// Takes a 1-based row and a binary column; the hex form goes into the column to its right.
void DecoderWindow::putByte(int row, int column, uint8_t v) {
    strgridResult_->item(row - 1, column)->setText(q(byte_to_bin(v)));
    strgridResult_->item(row - 1, column + 1)->setText(q(byte_to_hex(v)));
}

// A row with no item counts as empty, and the first empty cell ends the list in column_bytes.
std::vector<uint8_t> DecoderWindow::hexColumn(int column) const {
    std::vector<std::string> cells;
    for (int r = 0; r < strgridResult_->rowCount(); ++r) {
        const auto* it = strgridResult_->item(r, column);
        cells.push_back(it ? it->text().toStdString() : std::string());
    }
    return column_bytes(cells);
}

void DecoderWindow::strgridResultDblClick(int row, int column) {
    if (column < 1 || column > 4 || row < 1) return;
    const int line = column <= 2 ? 0 : 1;
    const auto& t = times_[static_cast<std::size_t>(line)];
    if (static_cast<std::size_t>(row) > t.size()) return;
    const int ch = time_channel_[static_cast<std::size_t>(line)];
    host_.setMarker(ch, 1, t[static_cast<std::size_t>(row - 1)] * host_.lanData().multiplier);
}

// Gathers what the cores read about one channel: its data, its bit, its Td and its count from the
// capture.
LogicLine DecoderWindow::line(int ch) const {
    const logic::LanData& d = host_.lanData();
    return LogicLine{d.get_lan_ch_data(ch), logic::LanData::lan_ch_bit(ch), d.get_lan_ch_Td(ch),
                     d.get_lan_ch_count(ch)};
}

// --- UART --------------------------------------------------------------------

TfmLAN_UART::TfmLAN_UART(DecoderHost& host, QWidget* parent)
    : DecoderWindow(host, QStringLiteral("UART"), {"RXD", "TXD"},
                    {QStringLiteral("RxD"), QStringLiteral("TxD")}, parent) {
    setObjectName(QStringLiteral("TfmLAN_UART"));
    strgridResult_->setHorizontalHeaderLabels({QStringLiteral("№"), QStringLiteral("BIN (RxD)"),
                                               QStringLiteral("HEX"), QStringLiteral("BIN (TxD)"),
                                               QStringLiteral("HEX")});
    // Settings form one grid of labels over choosers, in column order baud, data bits, parity,
    // stop bits.
    auto* settings = new QGridLayout;
    QStringList bauds;
    for (int b : uart_baud_list()) bauds << QString::number(b);
    // Index 3 is the fourth entry of uart_baud_list(); the box stays editable and its validator
    // lets other rates of up to nine digits be typed.
    cbBaud_ = choices(QStringLiteral("cbBaud"), bauds, 3, this);
    cbBaud_->setEditable(true);
    cbBaud_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), cbBaud_));
    // Index 3 selects 8 data bits, since format() takes 5 plus the index.
    cbDataBit_ = choices(QStringLiteral("cbDataBit"), {"5", "6", "7", "8"}, 3, this);
    cbCRCBit_ =
        choices(QStringLiteral("cbCRCBit"),
                {QStringLiteral("Нет"), QStringLiteral("Чет"), QStringLiteral("Нечет")}, 0, this);
    cbStopBit_ = choices(QStringLiteral("cbStopBit"), {"1", "2"}, 0, this);
    const std::pair<QString, QWidget*> fields[] = {{QStringLiteral("Скорость:"), cbBaud_},
                                                   {QStringLiteral("Данные:"), cbDataBit_},
                                                   {QStringLiteral("Четность:"), cbCRCBit_},
                                                   {QStringLiteral("Стоп:"), cbStopBit_}};
    int col = 0;
    for (const auto& [label, w] : fields) {
        settings->addWidget(new QLabel(label, this), 0, col);
        settings->addWidget(w, 1, col++);
    }
    layout_->insertLayout(1, settings);
    // Two stop bits and a parity bit exclude each other.
    connect(cbStopBit_, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i == 1 && cbCRCBit_->currentIndex() != 0) cbCRCBit_->setCurrentIndex(0);
    });
    connect(cbCRCBit_, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i != 0 && cbStopBit_->currentIndex() == 1) cbStopBit_->setCurrentIndex(0);
    });

    // TxD is drawn idle-high, then low, then nine data cells, then two high steps.
    auto* picture = new TimingPicture(this);
    picture->set(QStringLiteral("LAN_UART"),
                 {{QStringLiteral("TxD"), {1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 1}}});
    layout_->insertWidget(2, picture);

    spbtDeCode_ = button(QStringLiteral("Декодировать"),
                         QStringLiteral("Декодировать временные диаграммы (RxD и TxD) и заполнить "
                                        "таблицу, где маркер 1(2) должен указывать на \"старт "
                                        "бит\" RxD (TxD)"),
                         this);
    spbtCode_ = button(QStringLiteral("Кодировать"),
                       QStringLiteral("Преобразовать данные (TxD) из таблицы в соответствующую "
                                      "временную диаграмму, маркер 1 определяет начало диаграммы"),
                       this);
    spbtCalcBaud_ = button(QStringLiteral("Расчет скорости"),
                           QStringLiteral("Нажмите для приблизительного расчета скорости обмена на "
                                          "основании данных по каналу RxD"),
                           this);
    spbtDeCode_->setObjectName(QStringLiteral("spbtDeCode"));
    spbtCode_->setObjectName(QStringLiteral("spbtCode"));
    spbtCalcBaud_->setObjectName(QStringLiteral("spbtCalcBaud"));
    for (QToolButton* b : {spbtDeCode_, spbtCode_, spbtCalcBaud_}) buttons_->addWidget(b);
    buttons_->addStretch(1);
    connect(spbtDeCode_, &QToolButton::clicked, this, &TfmLAN_UART::spbtDeCodeClick);
    connect(spbtCode_, &QToolButton::clicked, this, &TfmLAN_UART::spbtCodeClick);
    connect(spbtCalcBaud_, &QToolButton::clicked, this, &TfmLAN_UART::spbtCalcBaudClick);
    // Fills the choosers now, so the keyword rule has run before the first show.
    change_ch_name();
}

// Data bits are 5 plus the index (5..8), the parity comes from the parity chooser's index, and
// stop bits are 1 plus the index.
UartFormat TfmLAN_UART::format() const {
    return {5 + cbDataBit_->currentIndex(), static_cast<Parity>(cbCRCBit_->currentIndex()),
            1 + cbStopBit_->currentIndex()};
}

// Slot and columns follow the line: RxD uses slot 0, columns 1-2 and marker 1; TxD uses slot 1,
// columns 3-4 and marker 2.
std::size_t TfmLAN_UART::decode(bool rxd, double tbaud, QString& errors) {
    const int ch = channel(rxd ? 0 : 1);
    const std::size_t slot = rxd ? 0 : 1;
    // The channel is recorded and the old times and columns cleared before any check, so a line
    // that fails ends with empty columns and no times.
    time_channel_[slot] = ch;
    times_[slot].clear();
    clearColumns(rxd ? 1 : 3, rxd ? 2 : 4);
    const logic::LanData& d = host_.lanData();
    const std::string rate = uart_rate_error(rxd ? "RxD" : "TxD", tbaud, d.get_lan_ch_Td(ch));
    if (!rate.empty()) {
        // Errors of the two lines are joined by a newline, so both can be shown in a single box.
        errors += (errors.isEmpty() ? QString() : QStringLiteral("\n")) + q(rate);
        return 0;
    }
    const std::size_t e = d.get_lan_ch_count(ch);
    // A channel without recorded transitions gives no bytes and no error.
    if (e == 0) return 0;
    const std::size_t s = d.get_lan_ch_index(ch, host_.markerTime(rxd ? 1 : 2));
    // A marker past the channel's last transition gives no bytes.
    if (s > e) return 0;
    const UartDecoded got = uart_decode(line(ch), s, tbaud, format(), kMaxDecodedItems);
    // Only grows the table here; spbtDeCodeClick sets the final size once both lines are done.
    if (static_cast<int>(got.bytes.size()) > strgridResult_->rowCount()) setRows(got.bytes.size());
    for (std::size_t i = 0; i < got.bytes.size(); ++i) {
        putByte(static_cast<int>(i) + 1, rxd ? 1 : 3, got.bytes[i]);
        times_[slot].push_back(d.get_lan_ch_time(ch, got.starts[i]));
    }
    return got.bytes.size();
}

void TfmLAN_UART::spbtDeCodeClick() {
    last_error_.clear();
    const BaudParse b = parse_uart_baud(cbBaud_->currentText().toStdString());
    if (!b.error.empty()) {
        error(q(b.error));
        cbBaud_->setFocus();
        return;
    }
    // Seconds per bit: 9600 baud gives about 104.2 microseconds.
    const double tbaud = 1.0 / b.baud;
    QString errors;
    const std::size_t rx = decode(true, tbaud, errors);
    // RxD is decoded first, into its own variable, and the table is then sized to the longer line:
    // 10 RxD bytes and 70 TxD bytes give 70 table rows.
    const std::size_t n = std::max(rx, decode(false, tbaud, errors));
    setRows(n);
    if (strgridResult_->rowCount() > result_table_rows(n) - 1)
        strgridResult_->setRowCount(result_table_rows(n) - 1);
    // Both lines are always attempted; their errors arrive together after the table is filled.
    if (!errors.isEmpty()) error(errors);
}

void TfmLAN_UART::spbtCodeClick() {
    last_error_.clear();
    logic::LanData& d = host_.lanData();
    const int tx = channel(1);
    const std::string check =
        uart_encode_check(d.generator_on, tx, cbBaud_->currentText().toStdString(), d.generator_td);
    if (!check.empty()) {
        error(q(check));
        return;
    }
    // Encodes only the TxD hex column, taking rows down to the first empty or non-hex cell.
    const std::vector<uint8_t> bytes = hexColumn(4);
    if (bytes.empty()) {
        error(q(uart_no_data_text()));
        return;
    }
    const double tbaud = 1.0 / parse_uart_baud(cbBaud_->currentText().toStdString()).baud;
    const std::size_t first = d.get_lan_ch_index(tx, host_.markerTime(1));
    // The start row is marker 1's index on the TxD channel, capped at the generator's row count.
    const int first_row = static_cast<int>(std::min<std::size_t>(first, logic::kGeneratorRows));
    times_[1].clear();
    time_channel_[1] = tx;
    const auto rows =
        uart_encode(d.generator, tx % 8, first_row, d.generator_td, tbaud, bytes, format());
    // Each returned row is where a byte starts; turning these into times keeps the double-click on
    // columns 3-4 working for encoded data.
    for (int r : rows) times_[1].push_back(d.get_lan_ch_time(tx, static_cast<std::size_t>(r)));
    // Called only after writing, so the grid and the traces show the new table.
    host_.generatorChanged();
}

void TfmLAN_UART::spbtCalcBaudClick() {
    last_error_.clear();
    const int ch = channel(0);
    const auto names = host_.channelNames();
    // Works on the RxD chooser's channel; the name is passed along for the core's error text.
    const BaudEstimate e = uart_estimate_baud(line(ch), host_.lanData().get_lan_ch_count(ch),
                                              names[static_cast<std::size_t>(ch)]);
    if (!e.error.empty()) {
        error(q(e.error));
        return;
    }
    // Rounds to a whole rate and puts it into the editable baud box, where the next decode reads
    // it.
    cbBaud_->setCurrentText(QString::number(static_cast<long long>(std::llround(e.baud))));
}

// --- SPI ---------------------------------------------------------------------

TfmLAN_SPI::TfmLAN_SPI(DecoderHost& host, QWidget* parent)
    : DecoderWindow(host, QStringLiteral("SPI"), {"MISO", "MOSI", "SCK"},
                    {QStringLiteral("MISO"), QStringLiteral("MOSI"), QStringLiteral("SCK")},
                    parent) {
    setObjectName(QStringLiteral("TfmLAN_SPI"));
    strgridResult_->setHorizontalHeaderLabels({QStringLiteral("№"), QStringLiteral("BIN (MISO)"),
                                               QStringLiteral("HEX"), QStringLiteral("BIN (MOSI)"),
                                               QStringLiteral("HEX")});
    auto* settings = new QGridLayout;
    // The clock rate is in kilohertz, with 100 kHz to start with.
    edBaud_ = new QLineEdit(QStringLiteral("100"), this);
    edBaud_->setObjectName(QStringLiteral("edBaud"));
    edBaud_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), edBaud_));
    cbPolarity_ = choices(QStringLiteral("cbPolarity"),
                          {QStringLiteral("низко"), QStringLiteral("высоко")}, 0, this);
    cbPhase_ = choices(QStringLiteral("cbPhase"),
                       {QStringLiteral("1-й фронт SCK"), QStringLiteral("2-й фронт SCK")}, 0, this);
    cbOrder_ =
        choices(QStringLiteral("cbOrder"), {QStringLiteral("MSB"), QStringLiteral("LSB")}, 0, this);
    const std::pair<QString, QWidget*> fields[] = {{QStringLiteral("SCK, кГц:"), edBaud_},
                                                   {QStringLiteral("SCK в покое:"), cbPolarity_},
                                                   {QStringLiteral("Выборка:"), cbPhase_},
                                                   {QStringLiteral("Порядок бит:"), cbOrder_}};
    int col = 0;
    for (const auto& [label, w] : fields) {
        settings->addWidget(new QLabel(label, this), 0, col);
        settings->addWidget(w, 1, col++);
    }
    layout_->insertLayout(1, settings);

    // The clock and data pictures sit side by side at layout position 2, below the settings.
    auto* pictures = new QHBoxLayout;
    auto* sck = new TimingPicture(this);
    auto* data = new TimingPicture(this);
    imInfoSCK_ = sck;
    imInfoData_ = data;
    pictures->addWidget(sck);
    pictures->addWidget(data);
    layout_->insertLayout(2, pictures);
    // cbPolarityChange, cbOrderChange: the pictures follow the choices.
    const auto reload = [this, sck, data] {
        const SpiMode m = mode();
        const int idle = m.polarity, active = 1 - m.polarity;
        std::vector<int> clock{idle, idle};
        std::vector<int> bits{-1};
        for (int k = 0; k < 4; ++k) {
            clock.push_back(m.phase ? active : idle);
            clock.push_back(m.phase ? idle : active);
        }
        clock.push_back(idle);
        clock.push_back(idle);
        sck->set(sckPictureName(), {{QStringLiteral("SCK"), clock}});
        // The data picture shows MOSI as high, four data cells and high, and a second row with a
        // single data cell labelled by the bit order.
        data->set(dataPictureName(),
                  {{QStringLiteral("MOSI"), {1, -1, -1, -1, -1, 1}},
                   {m.lsb_first ? QStringLiteral("0..7") : QStringLiteral("7..0"), bits}});
    };
    // Each choice redraws both pictures, and the direct call draws them for the initial choices.
    connect(cbPolarity_, &QComboBox::currentIndexChanged, this, reload);
    connect(cbPhase_, &QComboBox::currentIndexChanged, this, reload);
    connect(cbOrder_, &QComboBox::currentIndexChanged, this, reload);
    reload();

    spbtDeCode_ =
        button(QStringLiteral("Декодировать"),
               QStringLiteral("Декодировать временные диаграммы (MISO и MOSI) и заполнить "
                              "таблицу, где маркер 1 должен указывать на начало байта"),
               this);
    spbtCode_ = button(QStringLiteral("Кодировать"),
                       QStringLiteral("Преобразовать данные (MOSI) из таблицы в соответствующую "
                                      "временную диаграмму, маркер 1 определяет начало диаграммы"),
                       this);
    spbtDeCode_->setObjectName(QStringLiteral("spbtDeCode"));
    spbtCode_->setObjectName(QStringLiteral("spbtCode"));
    buttons_->addWidget(spbtDeCode_);
    buttons_->addWidget(spbtCode_);
    buttons_->addStretch(1);
    connect(spbtDeCode_, &QToolButton::clicked, this, &TfmLAN_SPI::spbtDeCodeClick);
    connect(spbtCode_, &QToolButton::clicked, this, &TfmLAN_SPI::spbtCodeClick);
    change_ch_name();
}

SpiMode TfmLAN_SPI::mode() const {
    // Polarity and phase are the chooser indices, and the LSB order is the second entry of the
    // order box.
    return {cbPolarity_->currentIndex(), cbPhase_->currentIndex(), cbOrder_->currentIndex() == 1};
}

QString TfmLAN_SPI::sckPictureName() const {
    const SpiMode m = mode();
    // 2 × polarity + phase gives 0..3; polarity 1 with phase 0 names "LAN_SPI_SCK_2".
    return QStringLiteral("LAN_SPI_SCK_") + QString::number(2 * m.polarity + m.phase);
}

QString TfmLAN_SPI::dataPictureName() const {
    return mode().lsb_first ? QStringLiteral("LAN_SPI_DATA_LSB")
                            : QStringLiteral("LAN_SPI_DATA_MSB");
}

void TfmLAN_SPI::spbtDeCodeClick() {
    last_error_.clear();
    const logic::LanData& d = host_.lanData();
    const int miso = channel(0), mosi = channel(1), sck = channel(2);
    const std::size_t count = d.get_lan_ch_count(sck);
    // Needs at least two SCK transitions and some data on both MISO and MOSI.
    if (count < 2 || d.get_lan_ch_count(miso) == 0 || d.get_lan_ch_count(mosi) == 0) {
        error(q(spi_no_data_text()));
        return;
    }
    const std::size_t last = count - 1;
    const std::size_t start = d.get_lan_ch_index(sck, host_.markerTime(1));
    // A marker past the last SCK transition returns without touching the table or the times.
    if (last < start) return;
    LogicLine sck_line = line(sck);
    // The clock line is cut at the index of its last recorded transition.
    sck_line.last = last;
    const SpiLines lines{sck_line, line(mosi), line(miso), std::nullopt};
    const SpiDecoded got = spi_decode(lines, start, mode(), kMaxDecodedItems);
    times_[0].clear();
    times_[1].clear();
    time_channel_ = {miso, mosi};
    // The table is sized to the number of MOSI bytes and then fully cleared, so rows left from an
    // earlier run do not survive.
    setRows(got.mosi.size());
    strgridResult_->setRowCount(result_table_rows(got.mosi.size()) - 1);
    clearColumns(1, 4);
    for (std::size_t i = 0; i < got.mosi.size(); ++i) {
        putByte(static_cast<int>(i) + 1, 1, got.miso[i]);
        putByte(static_cast<int>(i) + 1, 3, got.mosi[i]);
        // A byte's time is the time of its first clock edge less half a clock period, taken as the
        // start of the byte.
        times_[0].push_back(d.get_lan_ch_time(miso, got.first_edges[i]) - got.half_period);
        times_[1].push_back(d.get_lan_ch_time(mosi, got.first_edges[i]) - got.half_period);
    }
}

void TfmLAN_SPI::spbtCodeClick() {
    last_error_.clear();
    logic::LanData& d = host_.lanData();
    const int mosi = channel(1), sck = channel(2);
    // The checks run before anything is read, so a failure leaves the generator table untouched.
    const std::string check =
        spi_encode_check(d.generator_on, mosi, sck, edBaud_->text().toStdString(), d.generator_td);
    if (!check.empty()) {
        error(q(check));
        return;
    }
    // Encodes only the MOSI hex column, taking rows down to the first empty or non-hex cell.
    const std::vector<uint8_t> bytes = hexColumn(4);
    if (bytes.empty()) {
        error(q(spi_encode_no_data_text()));
        return;
    }
    // Seconds per clock from kilohertz: 100 kHz gives 0.001 / 100 = 10 microseconds.
    const double tclk = 0.001 / edBaud_->text().toDouble();
    const std::size_t first = d.get_lan_ch_index(sck, host_.markerTime(1));
    // The start row is marker 1's index on the SCK channel, capped at the generator's row count.
    const int first_row = static_cast<int>(std::min<std::size_t>(first, logic::kGeneratorRows));
    times_[1].clear();
    time_channel_[1] = mosi;
    const auto rows =
        spi_encode(d.generator, mosi % 8, sck % 8, first_row, d.generator_td, tclk, bytes, mode());
    // Byte start rows are turned into times on the MOSI channel, so a double-click on columns 3-4
    // finds the encoded bytes.
    for (int r : rows) times_[1].push_back(d.get_lan_ch_time(mosi, static_cast<std::size_t>(r)));
    host_.generatorChanged();
}

}  // namespace bench::decoders
