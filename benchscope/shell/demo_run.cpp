#include "benchscope/shell/demo_run.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "benchscope/shell/main_window.h"

namespace bench::shell {

namespace {
// Time for the last frame to be drawn after the run stops.
constexpr int kSettleMs = 500;
// A run that has not finished by then is stuck: give up.
constexpr int kGraceMs = 60000;
}  // namespace

void start_demo_screenshot(TfmMain& window, const QString& file, double seconds) {
    const int runMs = static_cast<int>(seconds * 1000);
    QTimer::singleShot(0, &window, [&window] {
        // The cyclic run goes through the page's own button, so it runs only
        // where the oscilloscope page has one.
        window.tbtnOscClick(0);
        if (window.activePage() && window.activePage()->cyclicRunButton())
            window.miControlRunClick();
        else
            std::fprintf(stderr, "benchscope: the oscilloscope page has no run button yet\n");
    });
    QTimer::singleShot(runMs, &window, [&window] { window.miControlStopClick(); });
    QTimer::singleShot(runMs + kSettleMs, &window, [&window, file] {
        const QString path = QFileInfo(file).absoluteFilePath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        const QPixmap picture = window.grab();
        if (picture.save(path, "PNG")) {
            std::printf("%s\n", qPrintable(path));
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "benchscope: cannot write the screenshot %s\n", qPrintable(path));
            QCoreApplication::exit(1);
            return;
        }
        window.close();
    });
    QTimer::singleShot(runMs + kGraceMs, &window, [] {
        std::fprintf(stderr, "benchscope: the demo run did not finish\n");
        QCoreApplication::exit(2);
    });
}

}  // namespace bench::shell
