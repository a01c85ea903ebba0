/*
 * Shows the page title as a centred label in twice the label's font size, filling the page.
 */
#include "benchscope/shell/placeholder_page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace bench::shell {

PlaceholderPage::PlaceholderPage(QString title, QWidget* parent)
    : MeasuringPage(parent), title_(std::move(title)) {
    // The layout and the label are both parented to the page, which owns them.
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(title_, this);
    label->setAlignment(Qt::AlignCenter);
    QFont f = label->font();
    f.setPointSize(f.pointSize() * 2);
    label->setFont(f);
    layout->addWidget(label);
}

}  // namespace bench::shell
