// TfmMain: BenchScope's main window with the page control of the five
// measuring modes, the shared menus, tool bars and run commands.
#pragma once

#include <QList>
#include <QMainWindow>

class QTabWidget;

namespace bench::shell {

class BenchContext;
class MeasuringPage;

class TfmMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfmMain(BenchContext& context, QWidget* parent = nullptr);
    ~TfmMain() override;

    QTabWidget* pgcntrMain() const { return pgcntrMain_; }
    const QList<MeasuringPage*>& pages() const { return pages_; }
    MeasuringPage* activePage() const;

    // Locks every page but `page` while it runs; enable_by_stop undoes it.
    void disable_by_run(MeasuringPage* page);
    void enable_by_stop();

protected:
    void pgcntrMainChange(int index);

private:
    BenchContext& context_;
    QTabWidget* pgcntrMain_ = nullptr;
    QList<MeasuringPage*> pages_;
};

}  // namespace bench::shell
