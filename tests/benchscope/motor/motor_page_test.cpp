// The motor-tester page, headless, driven with real input events and fed by
// a played virtual engine.
#include "benchscope/motor/motor_page.h"

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "benchscope/controls/osc_knob.h"
#include "benchscope/page/ui_hooks.h"
#include "platform/ini/IniFile.h"
#include "tests/benchscope/motor/engine_player.h"

namespace {

using namespace bench::motor;
namespace ui = bench::page::ui;
using nlohmann::json;

// Cylinder 4 misfires, so its box must show 0.0 kV level and 0.0 ms burn. An rpm of 800 is shown
// as "0800".
const char* kEngine = R"({
  "firing_order": "1-3-4-2", "rpm": 800,
  "cylinder": {"1": {"peak_kv": 9, "spark_kv": 1.2, "burn_ms": 1.4},
               "3": {"peak_kv": 11, "spark_kv": 1.6, "burn_ms": 1.8},
               "4": {"peak_kv": 14, "misfire": true},
               "2": {"peak_kv": 10, "spark_kv": 2.0, "burn_ms": 1.0}}})";

// List index 4 is the order "1-3-4-2", matching the engine's.
class MotorPage : public ::testing::Test {
protected:
    void SetUp() override {
        // Time advances only through run or by hand, so the test decides when the 500 ms mark
        // timeout passes.
        page.clock = [this] { return clockMs; };
        page.cbMotorSch->setCurrentIndex(4);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    }
    void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    // Plays the engine and lets one timer tick see it.
    void run(double seconds) {
        player.play(seconds);
        clockMs += static_cast<qint64>(seconds * 1000);
        page.tmrOscTimer();
    }
    // Box j is the j-th cylinder in firing order, not cylinder j.
    QString values(int j) const { return page.lValues[static_cast<std::size_t>(j)]->text(); }

    qint64 clockMs = 1000;
    // The player is declared before the page, so it exists when the page is built with its
    // address.
    motortest::EnginePlayer player{json::parse(kEngine), 200000};
    TframeMotorTester page{&player};
};

TEST(MotorPageDefaults, FirstOrderOfTheList) {
    TframeMotorTester page(nullptr);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(page.cbMotorSch->currentIndex(), 0);
    // Without a stream the sync list holds one entry. With the four-cylinder order it holds four,
    // and with an eight-cylinder order eight.
    EXPECT_EQ(page.cbSync->count(), 1);
    // No stream: the run button says so and nothing starts.
    QTest::mouseClick(page.sbRun, Qt::LeftButton);
    EXPECT_FALSE(page.TestActive);
}

TEST_F(MotorPage, RunShowsSpeedParadeAndValues) {
    EXPECT_EQ(page.cbMotorSch->currentText(), "1-3-4-2");
    EXPECT_EQ(page.cbSync->count(), 4);
    click(page.sbRun);
    ASSERT_TRUE(page.TestActive);
    EXPECT_EQ(page.sbRun->text(), "Сброс");
    EXPECT_FALSE(page.sbSingle->isEnabled());
    run(1.0);
    EXPECT_EQ(page.lRevo->text(), "0800");
    EXPECT_GE(page.scbFrames->maximum(), 3);
    EXPECT_EQ(page.scbFrames->value(), page.scbFrames->maximum());
    // Boxes in firing order: number, peak, level, burn time.
    EXPECT_EQ(values(0), "1\n9.0 kV\n1.2 kV\n1.4 ms");
    EXPECT_EQ(values(1), "3\n11.0 kV\n1.6 kV\n1.8 ms");
    EXPECT_EQ(values(2), "4\n14.0 kV\n0.0 kV\n0.0 ms");  // the misfire
    EXPECT_EQ(values(3), "2\n10.0 kV\n2.0 kV\n1.0 ms");
    EXPECT_EQ(page.chMotor1->graphCount(), 4);
    // No mark for more than 500 ms: unsynchronised view, no speed.
    clockMs += 600;
    page.tmrOscTimer();
    EXPECT_EQ(page.lRevo->text(), "???");
    click(page.sbRun);
    EXPECT_FALSE(page.TestActive);
    EXPECT_EQ(page.sbRun->text(), "Цикл.");
    EXPECT_EQ(player.calls.back(), "StopStreaming");
}

TEST_F(MotorPage, SyncOnAAndAutomatic) {
    // A and Sigma each get a full start, one second of play and a stop.
    for (QToolButton* source : {page.sbOscTriggerSourceCh1, page.spOscTriggerSigma}) {
        click(source);
        ASSERT_TRUE(source->isChecked());
        click(page.sbRun);
        run(1.0);
        EXPECT_EQ(page.lRevo->text(), "0800") << source->objectName().toStdString();
        EXPECT_EQ(values(0), "1\n9.0 kV\n1.2 kV\n1.4 ms") << source->objectName().toStdString();
        EXPECT_EQ(values(2), "4\n14.0 kV\n0.0 kV\n0.0 ms");
        click(page.sbRun);
    }
    // A source changed while streaming applies the whole configuration again.
    click(page.sbRun);
    player.calls.clear();
    click(page.sbOscTriggerSourceCh2);
    ASSERT_FALSE(player.calls.empty());
    EXPECT_EQ(player.calls.front(), "SetChannelMaxGain(0) 0.49995833680526625");
    EXPECT_EQ(player.calls.back(), "SetPipeMode 1.0");
}

TEST_F(MotorPage, FallingMarkCountIsLoggedNotCaptioned) {
    page.window()->setWindowTitle("BenchScope");
    QSignalSpy log(&page, &TframeMotorTester::logLine);
    click(page.sbRun);
    run(1.0);
    // Shrinking the stored marks below what the page has seen makes the count fall. That must
    // yield one log line and leave the window title alone.
    player.marks[1].resize(4);  // the engine's store started again
    page.tmrOscTimer();
    EXPECT_EQ(log.count(), 1);
    EXPECT_EQ(page.window()->windowTitle(), "BenchScope");
}

TEST_F(MotorPage, ControlsAndPanel) {
    click(page.lsbSetupHide);
    EXPECT_FALSE(page.pnMotorParams->isVisible());
    EXPECT_TRUE(page.lsbSetupShow->isVisible());
    click(page.lsbSetupShow);
    EXPECT_TRUE(page.pnMotorParams->isVisible());
    // The A knob one step up: 12 kV, both charts follow.
    page.knA->setFocus();
    QTest::keyClick(page.knA, Qt::Key_Up);
    // One step up moves the knob to index 3, which sets 12 kV as the chart's top.
    EXPECT_EQ(page.knA->IndexSelectData(), 3);
    EXPECT_NEAR(page.chMotor->yAxis->range().upper, 12.0, 1e-9);
    // Magnification 2:1 enables the window scroll bar.
    page.cbOscZoom->setFocus();
    QTest::keyClick(page.cbOscZoom, Qt::Key_Down);
    EXPECT_EQ(page.cbOscZoom->currentText(), "2:1");
    EXPECT_TRUE(page.ScrollBar1->isEnabled());
    // An eight-cylinder order refills the sync list.
    page.cbMotorSch->setCurrentIndex(28);
    EXPECT_EQ(page.cbSync->count(), 8);
    EXPECT_EQ(page.cbSync->itemText(1), "8");
}

TEST_F(MotorPage, SettingsKeys) {
    const std::string path = QDir::temp().filePath("motor_page_test.ini").toStdString();
    std::remove(path.c_str());
    click(page.sbOscTriggerSourceCh1);
    page.knB->setFocus();
    QTest::keyClick(page.knB, Qt::Key_Up);
    page.cbSync->setCurrentIndex(2);
    page.TriggerLevelA = 7.5;
    {
        ini::IniFile f(path);
        page.SaveOptions(f);
        f.WriteFloat("MotorTester", "PulseLevel", 0.5);  // read, never written
        EXPECT_EQ(f.ReadInteger("MotorTester", "cbMotorSch", -1), 4);
        EXPECT_TRUE(f.ReadBool("MotorTester", "sbOscTriggerSourceCh1.Down", false));
        EXPECT_EQ(f.ReadInteger("MotorTester", "knBIndexSelectData", -1), 3);
    }
    ini::IniFile f(path);
    TframeMotorTester other(nullptr);
    other.LoadOptions(f);
    EXPECT_EQ(other.cbMotorSch->currentIndex(), 4);
    EXPECT_EQ(other.cbSync->currentIndex(), 2);
    EXPECT_TRUE(other.sbOscTriggerSourceCh1->isChecked());
    EXPECT_EQ(other.knB->IndexSelectData(), 3);
    EXPECT_DOUBLE_EQ(other.TriggerLevelA, 7.5);
    EXPECT_DOUBLE_EQ(other.PulseLevel, 0.5);
    // Out-of-range entries fall back to the defaults.
    f.WriteInteger("MotorTester", "cbMotorSch", 99);
    f.WriteInteger("MotorTester", "knAIndexSelectData", -3);
    TframeMotorTester third(nullptr);
    third.LoadOptions(f);
    EXPECT_EQ(third.cbMotorSch->currentIndex(), 0);
    EXPECT_EQ(third.knA->IndexSelectData(), kRangeADefault);
    std::remove(path.c_str());
}

TEST_F(MotorPage, FileRoundTripAndDamagedFile) {
    QString remark = QStringLiteral("Пропуск в 4-м");
    page.remarkText = [&] { return remark; };
    click(page.sbRun);
    run(1.0);
    click(page.sbRun);
    const QString dir = QDir::temp().filePath("motor_page_test");
    QDir().mkpath(dir);
    const QString name = dir + "/run";
    ui::Hooks hooks = ui::defaults();
    QStringList messages;
    // Answering Yes to every message lets SaveToFile go on without a dialog. Each text is kept so
    // the damaged load can be checked.
    hooks.message = [&](QWidget*, const ui::Message& m) {
        messages << m.text;
        return ui::Answer::Yes;
    };
    ui::ScopedHooks scoped(hooks);
    // The name is given without an extension, and the page adds ".dat".
    ASSERT_TRUE(page.SaveToFile(name));
    ASSERT_TRUE(QFile::exists(name + ".dat"));

    MemoryMotorStream store;
    TframeMotorTester other(&store);
    QString restored;
    other.setRemarkText = [&](const QString& t) { restored = t; };
    ASSERT_TRUE(other.LoadFromFile(name + ".dat"));
    EXPECT_EQ(restored, remark);
    EXPECT_EQ(store.samples[0], player.samples[0]);
    EXPECT_EQ(store.samples[1], player.samples[1]);
    EXPECT_EQ(store.marks[1], player.marks[1]);
    EXPECT_EQ(other.lRevo->text(), "0800");
    EXPECT_EQ(other.lValues[1]->text(), "3\n11.0 kV\n1.6 kV\n1.8 ms");

    // A damaged copy: refused with a clear message, the page unchanged.
    QFile good(name + ".dat");
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    QByteArray bytes = good.readAll();
    // Half the file is kept, which cuts it inside its data.
    bytes.truncate(bytes.size() / 2);
    QFile bad(dir + "/bad.dat");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(bytes);
    bad.close();
    // A value set before the failed load must still be there afterwards, proving the page was left
    // untouched.
    other.cbMotorSch->setCurrentIndex(2);
    messages.clear();
    EXPECT_FALSE(other.LoadFromFile(dir + "/bad.dat"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("Не возможно открыть выбранный файл:\r"));
    EXPECT_EQ(other.cbMotorSch->currentIndex(), 2);
    EXPECT_EQ(store.samples[0], player.samples[0]);
    QDir(dir).removeRecursively();
}

}  // namespace
