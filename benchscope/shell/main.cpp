// BenchScope: the workbench program.
#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <cstring>

#include "benchscope/shell/bench_context.h"
#include "benchscope/shell/main_window.h"
#include "platform/com/runtime.h"

int main(int argc, char** argv) {
    // "--demo" picks the virtual instrument before anything loads the bridge.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--demo") == 0) setenv("SCOPE_BRIDGE", "sim", 1);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("BenchScope"));
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int result = 0;
    {
        bench::shell::BenchContext context;
        try {
            context.session().device_open();
        } catch (const std::exception& e) {
            QMessageBox::critical(nullptr, QStringLiteral("BenchScope"), QString::fromUtf8(e.what()));
        }
        bench::shell::TfmMain window(context);
        window.show();
        result = QApplication::exec();
    }
    CoUninitialize();
    return result;
}
