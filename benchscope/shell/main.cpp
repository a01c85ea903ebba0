// BenchScope: the workbench program.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"
#include "benchscope/shell/command_line.h"
#include "benchscope/shell/demo_run.h"
#include "benchscope/shell/main_window.h"
#include "benchscope/shell/pages.h"
#include "benchscope/shell/paths.h"
#include "benchscope/shell/qt_translations.h"
#include "benchscope/shell/widget_map.h"
#include "platform/com/runtime.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // "--demo" picks the virtual instrument before anything loads the bridge.
    const bench::shell::CommandLine early = bench::shell::parse_command_line(args);
    if (early.demo) setenv("SCOPE_BRIDGE", "sim", 1);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("BenchScope"));
    // The interface speaks Russian; so do Qt's own dialogs.
    if (!bench::shell::install_qt_translations(app, QStringLiteral("ru")))
        std::fprintf(stderr,
                     "benchscope: Qt's Russian texts are not installed "
                     "(qt6-translations-l10n); its dialogs stay English\n");
    // Qt has taken its own options out of argv by now.
    bench::shell::StartOptions options;
    options.pageFactory = bench::shell::createPages;
    options.commandLine =
        bench::shell::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    options.commandLine.demo = early.demo;
    options.locations = bench::shell::locate(QCoreApplication::applicationDirPath().toStdString());

    const bool screenshot = !options.commandLine.demo_screenshot.empty();
    if (screenshot) {
        // Nobody is there to click: messages go to the log.
        bench::page::ui::hooks().message = [](QWidget*, const bench::page::ui::Message& m) {
            QString text = m.text;
            text.replace(QLatin1Char('\r'), QLatin1Char(' '));
            std::fprintf(stderr, "benchscope: [%s] %s\n", qPrintable(m.caption), qPrintable(text));
            return m.buttons == bench::page::ui::Buttons::YesNo ? bench::page::ui::Answer::No
                                                                : bench::page::ui::Answer::Ok;
        };
    }

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int result = 0;
    {
        bench::page::BenchContext context;
        bench::shell::TfmMain window(context, options);
        window.show();
        // A script driving the program with X events reads where to click.
        if (const char* map = std::getenv("BENCHSCOPE_WIDGET_MAP"); map && *map)
            bench::shell::start_widget_map(window, QString::fromLocal8Bit(map));
        if (screenshot)
            bench::shell::start_demo_screenshot(
                window, QString::fromStdString(options.commandLine.demo_screenshot),
                options.commandLine.demo_seconds);
        result = QApplication::exec();
    }
    CoUninitialize();
    return result;
}
