// "Данные генератора": the pattern generator's table as a grid of 1544 rows
// (binary and hex columns, the grid's row numbers 1..1544), with the block
// operations on the selected rows, the generator's own clipboard and the
// edit mode in which cells take typed values. The table itself lives in
// the page's LanData; the panel edits it and says which rows changed.
#pragma once

#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

#include "benchscope/logic/generator_table.h"

class QLabel;
class QLineEdit;
class QTableWidget;
class QTableWidgetItem;
class QToolButton;

namespace bench::logic {

class GeneratorPanel final : public QWidget {
    Q_OBJECT
public:
    GeneratorPanel(GeneratorTable& table, QWidget* parent = nullptr);

    // The selected table rows (grid rows - 1); row 0 alone when none.
    RowRange selection() const;
    void selectRows(RowRange r);
    // show_cur_tbl_change without the redraw: grid rows first..last anew.
    void showRows(int first, int last);
    bool editMode() const { return edit_mode_; }
    void setEditMode(bool on);
    bool clipboardEmpty() const { return clip_.empty(); }
    void clearClipboard();
    QTableWidget* grid() const { return grid_; }

signals:
    // Table rows first..last changed (redraw them).
    void tableChanged(int first, int last);
    void selectionChanged();

private:
    QToolButton* addButton(const char* name, const QString& text, const QString& hint);
    QLineEdit* addChannelField(const char* name);
    void blockOp(const std::function<RowRange(RowRange)>& op);
    int channelOf(QLineEdit* field);
    void cellChanged(QTableWidgetItem* item);
    void view_select_range();
    void enableButtons();

    GeneratorTable& table_;
    QTableWidget* grid_ = nullptr;
    QLabel* lbLANGeneratorSelectCell_ = nullptr;
    QToolButton* spbtLANGeneratorSelectEdit_ = nullptr;
    QToolButton* spbtPasteGeneratorData_ = nullptr;
    QLineEdit* spbtLANGeneratorStep_ = nullptr;
    std::vector<QWidget*> block_controls_;
    std::vector<uint8_t> clip_;
    bool edit_mode_ = false;
    bool updating_ = false;
    std::pair<int, int> next_cell_{-1, -1};  // where the cursor goes after an edit
};

// Cell texts: eight binary digits (bit 7 first) and two upper-case hex
// digits; a typed cell's value, or -1 when the text is not one.
QString generator_bin_text(uint8_t v);
QString generator_hex_text(uint8_t v);
int parse_generator_cell(bool hex, const QString& text);

}  // namespace bench::logic
