#include "benchscope/shell/main_window.h"

#include <QDockWidget>
#include <QTabWidget>

#include "benchscope/shell/bench_context.h"
#include "benchscope/shell/measuring_page.h"
#include "benchscope/shell/pages.h"

namespace bench::shell {

TfmMain::TfmMain(BenchContext& context, QWidget* parent) : QMainWindow(parent), context_(context) {
    setWindowTitle(QStringLiteral("BenchScope"));
    pgcntrMain_ = new QTabWidget(this);
    pgcntrMain_->setObjectName(QStringLiteral("pgcntrMain"));
    setCentralWidget(pgcntrMain_);

    pages_ = createPages(context_);
    static const char* const kNames[] = {"tsOsc", "tsFFT", "tsRec", "tsLAN", "tsMotorTester"};
    for (int i = 0; i < pages_.size(); ++i) {
        MeasuringPage* page = pages_[i];
        if (i < 5) page->setObjectName(QString::fromLatin1(kNames[i]));
        pgcntrMain_->addTab(page, page->pageTitle());
        for (QDockWidget* dock : page->parameterPanels()) {
            addDockWidget(Qt::RightDockWidgetArea, dock);
            dock->hide();
        }
        connect(page, &MeasuringPage::runStarted, this, [this, page] { disable_by_run(page); });
        connect(page, &MeasuringPage::runStopped, this, &TfmMain::enable_by_stop);
    }
    connect(pgcntrMain_, &QTabWidget::currentChanged, this, &TfmMain::pgcntrMainChange);
    pgcntrMainChange(pgcntrMain_->currentIndex());
}

TfmMain::~TfmMain() = default;

MeasuringPage* TfmMain::activePage() const {
    return qobject_cast<MeasuringPage*>(pgcntrMain_->currentWidget());
}

void TfmMain::pgcntrMainChange(int index) {
    for (int i = 0; i < pages_.size(); ++i)
        for (QDockWidget* dock : pages_[i]->parameterPanels()) dock->setVisible(i == index);
}

void TfmMain::disable_by_run(MeasuringPage* page) {
    for (int i = 0; i < pages_.size(); ++i)
        pgcntrMain_->setTabEnabled(i, pages_[i] == page);
}

void TfmMain::enable_by_stop() {
    for (int i = 0; i < pages_.size(); ++i) pgcntrMain_->setTabEnabled(i, true);
}

}  // namespace bench::shell
