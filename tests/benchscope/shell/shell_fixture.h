// A main window against the virtual instrument, with pages that stand in for
// the real ones, message boxes that answer by themselves, and a program
// folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "benchscope/controls/scope_chart.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/measuring_page.h"
#include "benchscope/page/ui_hooks.h"
#include "benchscope/shell/main_window.h"
#include "platform/com/runtime.h"
#include "platform/ini/IniFile.h"
#include "simulator/bench.h"

namespace shell_test {

namespace fs = std::filesystem;
namespace ui = bench::page::ui;

// A page with a single and a cyclic button (checkable, as the real pages'),
// one setting of its own and, on request, a chart.
class FakePage : public bench::page::MeasuringPage {
public:
    // Both run buttons are checkable, so each click toggles one. Pressing it down emits runStarted
    // and releasing it emits runStopped; clicks counts every click either way.
    FakePage(QString title, bool withChart) : title_(std::move(title)) {
        single_ = new QPushButton(QStringLiteral("Однокр."), this);
        cyclic_ = new QPushButton(QStringLiteral("Цикл."), this);
        for (QPushButton* b : {single_, cyclic_}) {
            b->setCheckable(true);
            connect(b, &QPushButton::clicked, this, [this](bool down) {
                ++clicks;
                if (down)
                    emit runStarted();
                else
                    emit runStopped();
            });
        }
        // When withChart is false, chart_ stays null, so chart() returns null for that page.
        if (withChart) chart_ = new bench::controls::ScopeChart(this);
    }
    QString pageTitle() const override { return title_; }
    QAbstractButton* singleRunButton() const override { return single_; }
    QAbstractButton* cyclicRunButton() const override { return cyclic_; }
    bench::controls::ScopeChart* chart() const override { return chart_; }
    // A run counts as going while either button is down. stopRun ends it by clicking the pressed
    // button, which also emits runStopped through the handler above.
    bool isRunning() const override { return single_->isChecked() || cyclic_->isChecked(); }
    void stopRun() override {
        for (QPushButton* b : {single_, cyclic_})
            if (b->isChecked()) b->click();
    }
    void loadSettings(ini::IniFile& ini) override {
        // Set by the fixture's page factory from failLoadPage, so a test can make one chosen page
        // fail while settings are loaded.
        if (failLoad) throw std::runtime_error("broken page settings");
        // A missing key gives 2.0, the same as the field's starting value, so a fresh settings
        // file leaves level unchanged.
        level = ini.ReadFloat("main", key(), 2.0);
    }
    void saveSettings(ini::IniFile& ini) const override { ini.WriteFloat("main", key(), level); }
    // The first page's value is the oscilloscope's trigger level.
    std::string key() const {
        // index is assigned after construction, so the key depends on that. Page 0 gives
        // "trigger_level_ch1" and page 3 gives "level3".
        return index == 0 ? "trigger_level_ch1" : "level" + std::to_string(index);
    }
    void deviceChanged() override { ++deviceChanges; }
    // Of all commands, the fake pages claim only Open.
    bool handlesCommand(Command c) const override { return c == Command::Open; }
    QString titleSuffix() const override { return suffix; }
    // The suffix is stored before the signal, so listeners that call titleSuffix() already see the
    // new text.
    void setSuffix(const QString& s) {
        suffix = s;
        emit titleSuffixChanged();
    }

    int index = 0;
    double level = 2.0;
    bool failLoad = false;
    int deviceChanges = 0;
    int clicks = 0;
    QString suffix;

private:
    QString title_;
    QPushButton* single_;
    QPushButton* cyclic_;
    bench::controls::ScopeChart* chart_ = nullptr;
};

// Waits, processing events, until `done` holds (bounded).
inline bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    // done is tested before any waiting, so a condition that already holds returns true at once.
    // Each round processes events for up to 20 ms, then waits 5 ms. Once more than ms milliseconds
    // have passed it returns false.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

class ShellTest : public ::testing::Test {
protected:
    // Any result other than S_OK fails the suite, including S_FALSE on a thread where COM was
    // already initialised.
    static void SetUpTestSuite() {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Static, so the base folders are read only once. SetUp points XDG_RUNTIME_DIR at a
        // per-test folder below; without this, a later test would nest its folder inside an
        // earlier test's.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        static const std::string cache = std::getenv("XDG_CACHE_HOME");
        // Cases run in parallel processes: each has its own lock folder,
        // registry and program folder.
        const fs::path run = fs::path(runtime) / name;
        fs::create_directories(run);
        // The runtime folder is made private to the user.
        chmod(run.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        dir_ = fs::path(cache) / name;
        // Removes the program folder of an earlier run of the same test, so the settings file and
        // registry files start absent.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "prog");
        // The registry files live in the test's own folder, so no test sees another test's
        // registry.
        setenv("SCOPE_REGISTRY_USER", (dir_ / "registry-user.json").c_str(), 1);
        setenv("SCOPE_REGISTRY_SYSTEM", (dir_ / "registry-system.json").c_str(), 1);

        ui::Hooks h;
        // Every message is recorded. A Yes/No question takes the next queued answer, or No when
        // none is queued; every other message is answered Ok.
        h.message = [this](QWidget*, const ui::Message& m) {
            messages.push_back(m);
            if (m.buttons == ui::Buttons::YesNo) {
                if (answers.empty()) return ui::Answer::No;
                const ui::Answer a = answers.front();
                answers.pop_front();
                return a;
            }
            return ui::Answer::Ok;
        };
        // Both file dialogs return whatever nextFile holds at the time of the call.
        h.open_file = [this](QWidget*, const ui::FileDialog&) { return nextFile; };
        h.save_file = [this](QWidget*, const ui::FileDialog&) { return nextFile; };
        // Documents and programs are only recorded, never opened or started, and the hooks report
        // success.
        h.open_document = [this](const QString& f) {
            opened.push_back(f);
            return true;
        };
        h.start_program = [this](const QString& p, const QStringList& a, const QString&) {
            started.push_back({p, a});
            return true;
        };
        // Kept until TearDown, which resets it only after stop(), so the window still gets these
        // answers while it closes.
        hooks_ = std::make_unique<ui::ScopedHooks>(h);
    }

    void TearDown() override {
        // Tests that never call stop() still have their window closed here.
        stop();
        hooks_.reset();
    }

    void configure(const nlohmann::json& devices) {
        // Every configuration runs the simulator at speed "max". An empty array gives no
        // instrument, which the tests then see as a device that is not open.
        sim::Bench::instance().configure(nlohmann::json{{"speed", "max"}, {"devices", devices}});
    }

    std::string programDir() const { return (dir_ / "prog").string(); }
    std::string settingsFile() const { return (dir_ / "prog/benchscope.ini").string(); }
    void writeSettings(const std::string& text) {
        // Binary mode keeps the text's line endings exactly as written.
        std::ofstream(settingsFile(), std::ios::binary) << text;
    }

    bench::shell::StartOptions options(bench::shell::CommandLine cl = {}) {
        bench::shell::StartOptions o;
        // Locations are resolved from the test's own program folder.
        o.locations = bench::shell::resolve_locations(programDir(), true, {});
        o.commandLine = std::move(cl);
        // The factory clears fake and refills it with five FakePages, each with its index. Only
        // pages 0 and 1 get a chart, and a page fails to load only when its index equals
        // failLoadPage.
        o.pageFactory = [this](bench::page::BenchContext&) {
            fake.clear();
            static const char* const titles[] = {"Осциллограф", "Спектроанализатор", "Самописец",
                                                 "Логический анализатор", "Мотор-тестер"};
            QList<bench::page::MeasuringPage*> pages;
            for (int i = 0; i < 5; ++i) {
                auto* p = new FakePage(QString::fromUtf8(titles[i]), i < 2);
                p->failLoad = failLoadPage == i;
                p->index = i;
                fake.push_back(p);
                pages << p;
            }
            return pages;
        };
        return o;
    }

    // FormCreate and FormShow.
    bench::shell::TfmMain& start(bench::shell::CommandLine cl = {}) {
        return start(options(std::move(cl)));
    }
    bench::shell::TfmMain& start(bench::shell::StartOptions o) {
        // Each start makes a fresh context, and the window is built on it.
        context = std::make_unique<bench::page::BenchContext>();
        window = std::make_unique<bench::shell::TfmMain>(*context, std::move(o));
        window->show();
        // Events are processed once, so work posted during show() has run before the test goes on.
        QApplication::processEvents();
        return *window;
    }
    // FormClose, then everything goes.
    void stop() {
        // Closing and then processing events lets the window's close handling run, such as saving
        // its placement, before it is destroyed.
        if (window) {
            window->close();
            QApplication::processEvents();
        }
        // The window goes before the context because it was built on a reference to *context.
        window.reset();
        context.reset();
        // fake holds raw pointers to pages the window created, so it is emptied once the window is
        // gone.
        fake.clear();
    }

    std::vector<QString> messageTexts() const {
        std::vector<QString> out;
        // Only the texts, in the order the messages arrived.
        for (const auto& m : messages) out.push_back(m.text);
        return out;
    }

    fs::path dir_;
    std::unique_ptr<ui::ScopedHooks> hooks_;
    std::vector<ui::Message> messages;
    std::deque<ui::Answer> answers;
    QString nextFile;
    std::vector<QString> opened;
    std::vector<std::pair<QString, QStringList>> started;
    // -1 matches no page index, so every page loads.
    int failLoadPage = -1;

    std::unique_ptr<bench::page::BenchContext> context;
    std::unique_ptr<bench::shell::TfmMain> window;
    std::vector<FakePage*> fake;
};

// These expected texts use \r as line breaks and are compared exactly as written.
inline const QString kBootloaderMessage = QStringLiteral(
    "Устройство находится в режиме обновления.\r\rВозможные причины:\rПоследнее обновление не было "
    "корректно завершено.\rПерейдите в окно обновления и еще раз выполните прошивку.");
inline const QString kNotInitialisedMessage = QStringLiteral(
    "Не удалось проинициализировать устройство.\r\rВозможные причины:\rУстройство не было "
    "подключено до запуска программы или\rустройство занято другой программой.");
inline const QString kImplausibleCalibration = QStringLiteral(
    "Записанные в прибор коэффициенты калибровки имеют некорректное значение. Настоятельно "
    "рекомендуется перекалибровать прибор. Перейти к окну калибровки?");

}  // namespace shell_test
