// The logic-analyser page with real input events, headless, against the
// virtual instrument: the knob and the reading kind, a run from the run
// button, the search fields and buttons, drawing generator bits with the
// mouse, the generator file, the statistics window and the VCD export.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/logic/generator_panel.h"
#include "benchscope/logic/lan_page.h"
#include "benchscope/logic/lan_setup_dialog.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"
#include "platform/com/runtime.h"
#include "simulator/bench.h"

namespace bench::logic {
namespace {

using nlohmann::json;
using Axis = controls::ScopeChart::Axis;
constexpr int kWaitMs = 30000;

class LanPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = runtime + "/" + name;
        mkdir(dir_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        serial_ = "orvx2_0006" + std::to_string(std::hash<std::string>{}(name) % 90 + 10);
        sim::Bench::instance().configure(
            json{{"speed", "max"}, {"devices", {{{"serial", serial_}}}}});
        sim::Bench::instance().setDigital(
            serial_, {{"sources",
                       {{{"type", "counter"},
                         {"lines", {"A.0", "A.1", "A.2", "A.3", "A.4", "A.5", "A.6", "A.7"}},
                         {"rate", 1e6}}}}});
        ASSERT_TRUE(context_.session().device_open());
        hooks_ = std::make_unique<page::ui::ScopedHooks>(page::ui::Hooks{
            [this](QWidget*, const page::ui::Message& m) {
                messages_ << m.text;
                return page::ui::Answer::Yes;
            },
            [this](QWidget*, const page::ui::FileDialog&) { return file_; },
            [this](QWidget*, const page::ui::FileDialog&) { return file_; },
            [](const QString&) { return true; },
            [](const QString&, const QStringList&, const QString&) { return true; }});
        page_ = std::make_unique<LanPage>(context_);
        page_->resize(1200, 700);
        page_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    }
    void TearDown() override {
        if (page_) page_->stopRun();
        page_.reset();
        hooks_.reset();
        context_.session().device_close();
    }

    template <class T>
    T* find(const char* name) {
        T* w = page_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    void capture() {
        QSignalSpy done(&page_->runner(), &LanRunner::captureReady);
        QTest::mouseClick(find<QToolButton>("sbLANRun"), Qt::LeftButton);
        ASSERT_TRUE(done.wait(kWaitMs));
        QTest::qWait(10);
    }

    QAction* action(const char* name) {
        return page_->findChild<QAction*>(QString::fromLatin1(name));
    }

    std::string dir_, serial_;
    page::BenchContext context_;
    std::unique_ptr<page::ui::ScopedHooks> hooks_;
    std::unique_ptr<LanPage> page_;
    QStringList messages_;
    QString file_;
};

TEST_F(LanPageTest, KnobChoosesTheReadingKind) {
    auto* knob = find<controls::TOscKnob>("knLANFrecDiv");
    auto* kind = find<QLabel>("pnLANViewReadType");
    EXPECT_EQ(kind->text(), "Buf");
    knob->setFocus();
    for (int i = 0; i < 10; ++i) QTest::keyClick(knob, Qt::Key_Down);
    EXPECT_EQ(knob->IndexSelectData(), 21);
    EXPECT_EQ(kind->text(), "Pipe");
    // 16 channels read buffered at any rate.
    QTest::mouseClick(find<QToolButton>("sbLANModeBusA"), Qt::LeftButton);
    EXPECT_EQ(kind->text(), "Buf");
    // The fast rates release the bus B modes.
    QTest::keyClick(knob, Qt::Key_End);
    EXPECT_FALSE(find<QToolButton>("sbLANModeBusA")->isChecked());
    EXPECT_FALSE(find<QToolButton>("sbLANModeBusA")->isEnabled());
}

TEST_F(LanPageTest, RunButtonCapturesAndDraws) {
    auto* run = find<QToolButton>("sbLANRun");
    QSignalSpy started(page_.get(), &page::MeasuringPage::runStarted);
    QSignalSpy stopped(page_.get(), &page::MeasuringPage::runStopped);
    capture();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(run->text(), "Запуск");
    EXPECT_FALSE(run->isChecked());
    EXPECT_EQ(page_->data().capture.countA(), 1544u);
    auto* chart = find<controls::ScopeChart>("chLAN");
    EXPECT_GT(chart->seriesPointCount(0), 0u);
    EXPECT_EQ(chart->seriesPointCount(8), 0u);  // bus B not captured
    // Zoom out to 1:20 from the list: the view spans 20 times more.
    const double before = page_->visibleSpan();
    auto* zoom = find<QComboBox>("cbLANZoom");
    zoom->setFocus();
    for (int i = 0; i < 6; ++i) QTest::keyClick(zoom, Qt::Key_Up);
    EXPECT_EQ(zoom->currentText(), "1:20");
    EXPECT_NEAR(page_->visibleSpan(), before * 20, before * 1e-9);
}

TEST_F(LanPageTest, SearchFieldsAndButtons) {
    capture();
    auto* hex = find<QLineEdit>("edLANFindHEX");
    hex->setFocus();
    hex->selectAll();
    QTest::keyClicks(hex, "a5");
    QTest::keyClick(hex, Qt::Key_Return);
    EXPECT_EQ(find<QLineEdit>("edLANFindBIN")->text(), "10100101");
    EXPECT_EQ(find<QLineEdit>("edLANFindDEC")->text(), "165");
    QTest::mouseClick(find<QToolButton>("spbtOpenLANFindForward"), Qt::LeftButton);
    ASSERT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    const auto& d = page_->data();
    const std::size_t i = d.get_lan_ch_index(0, page_->markerTime(1) + 1e-9);
    ASSERT_LT(i, d.capture.a.size());
    EXPECT_EQ(d.capture.a[i], 0xA5);
    // Forward again: the next 0xA5 is one counter turn later.
    QTest::mouseClick(find<QToolButton>("spbtOpenLANFindForward"), Qt::LeftButton);
    const std::size_t j = d.get_lan_ch_index(0, page_->markerTime(1) + 1e-9);
    EXPECT_EQ(j, i + 256);
    // A value that is not there.
    auto* dec = find<QLineEdit>("edLANFindBIN");
    dec->setFocus();
    dec->selectAll();
    QTest::keyClicks(dec, "1");
    QTest::keyClick(dec, Qt::Key_Return);
    QTest::mouseClick(find<QToolButton>("spbtOpenLANFindBack"), Qt::LeftButton);
    EXPECT_TRUE(messages_.isEmpty());  // 0x01 lies before the marker
    QTest::mouseClick(find<QRadioButton>("rbLANFindSourceBusB"), Qt::LeftButton);
    QTest::mouseClick(find<QToolButton>("spbtOpenLANFindForward"), Qt::LeftButton);
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_EQ(messages_[0], "Шина B не содержит данных для поиска.");
}

TEST_F(LanPageTest, DrawingGeneratorBitsWithTheMouse) {
    QTest::mouseClick(find<QToolButton>("sbLANModeBusG"), Qt::LeftButton);
    ASSERT_TRUE(page_->data().generator_on);
    auto* chart = find<controls::ScopeChart>("chLAN");
    QCPAxis* x = chart->axis(Axis::Bottom);
    QCPAxis* y = chart->axis(Axis::Left);
    const double step = page_->data().generator_td * page_->data().multiplier;
    const auto at = [&](double row, double level) {
        return QPoint(static_cast<int>(x->coordToPixel((row + 0.5) * step)),
                      static_cast<int>(y->coordToPixel(level)));
    };
    // Left button over B.3 (4 < y < 5) from row 10 to row 20 sets bit 3.
    QTest::mousePress(chart, Qt::LeftButton, {}, at(10, 4.5));
    QMouseEvent move(QEvent::MouseMove, at(20, 4.5), chart->mapToGlobal(at(20, 4.5)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(chart, &move);
    QTest::mouseRelease(chart, Qt::LeftButton, {}, at(20, 4.5));
    const GeneratorTable& t = page_->data().generator;
    for (int r = 10; r <= 20; ++r) EXPECT_EQ(t.row(r), 0x08) << r;
    EXPECT_EQ(t.row(9), 0);
    EXPECT_EQ(t.row(21), 0);
    // The right button clears them again.
    QTest::mousePress(chart, Qt::RightButton, {}, at(12, 4.5));
    QMouseEvent back(QEvent::MouseMove, at(15, 4.5), chart->mapToGlobal(at(15, 4.5)), Qt::NoButton,
                     Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(chart, &back);
    QTest::mouseRelease(chart, Qt::RightButton, {}, at(15, 4.5));
    EXPECT_EQ(t.row(11), 0x08);
    for (int r = 12; r <= 15; ++r) EXPECT_EQ(t.row(r), 0) << r;
    EXPECT_EQ(t.row(16), 0x08);
    EXPECT_GT(chart->seriesPointCount(11), 0u);  // B.3 shows the table
}

TEST_F(LanPageTest, GeneratorFileStatisticsAndVcd) {
    capture();
    // Fill from bus A, save, load a file of the wrong size: refused.
    action("miLANFillGenFromBusA")->trigger();
    EXPECT_EQ(page_->data().generator.row(5), page_->data().capture.a[5]);
    std::filesystem::remove(dir_ + "/gen.dat");
    file_ = QString::fromStdString(dir_ + "/gen");
    action("spbtSaveGeneratorData")->trigger();
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/gen.dat"), 1544u);
    EXPECT_TRUE(messages_.isEmpty());
    // Saving over it asks first ("yes" here).
    action("spbtSaveGeneratorData")->trigger();
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains("уже существует"));
    messages_.clear();
    std::ofstream(dir_ + "/short.dat", std::ios::binary) << std::string(100, '\x7f');
    file_ = QString::fromStdString(dir_ + "/short.dat");
    const uint8_t kept = page_->data().generator.row(5);
    action("spbtOpenGeneratorData")->trigger();
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains("1544"));
    EXPECT_EQ(page_->data().generator.row(5), kept);
    file_ = QString::fromStdString(dir_ + "/gen.dat");
    messages_.clear();
    action("spbtOpenGeneratorData")->trigger();
    EXPECT_TRUE(messages_.isEmpty());

    action("miLANStatShow")->trigger();
    ASSERT_TRUE(page_->statisticsWindow()->isVisible());
    // A.0 toggles every sample at 1 MHz: 1 us pulses and pauses, 500 kHz.
    EXPECT_EQ(page_->statisticsWindow()->findChild<QLabel*>("lbTiChA0")->text(), " 1.00 мкс");
    EXPECT_EQ(page_->statisticsWindow()->findChild<QLabel*>("lbFsChA0")->text(), "500.0 кГц");
    page_->statisticsWindow()->hide();

    file_ = QString::fromStdString(dir_ + "/cap.vcd");
    action("miLANExportVcd")->trigger();
    std::ifstream in(dir_ + "/cap.vcd");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind("$comment", 0), 0u);
}

// Clicking a caption opens the channel dialog; OK renames, recolours and
// refills the choosers.
TEST_F(LanPageTest, ChannelCaptionDialog) {
    auto* caption = find<QLabel>("lbLANChA3Caption");
    EXPECT_EQ(caption->text(), "A.3");
    EXPECT_TRUE(caption->isVisible());
    QTest::mouseClick(caption, Qt::LeftButton);
    TfmLANSetup* dialog = page_->channelDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    auto* name = dialog->findChild<QLineEdit*>("edLANSetupName");
    EXPECT_EQ(name->text(), "A.3");
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, "STROBE");
    QTest::mouseClick(dialog->findChild<QToolButton*>("btnLANSetupColor2"), Qt::LeftButton);
    QTest::mouseClick(dialog->findChild<QCheckBox*>("chbLANSetupInverted"), Qt::LeftButton);
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnOk"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    const LanChannel& c = page_->channels()[3];
    EXPECT_EQ(c.name, "STROBE");
    EXPECT_EQ(c.color, lan_color(220, 0, 0));
    EXPECT_TRUE(c.inverted);
    EXPECT_EQ(caption->text(), "STROBE");
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), QColor(220, 0, 0));
    auto* chart = find<controls::ScopeChart>("chLAN");
    EXPECT_EQ(chart->seriesColor(3), QColor(220, 0, 0));
    EXPECT_EQ(find<QComboBox>("cbLANFindCh")->itemText(3), "STROBE");
    EXPECT_EQ(find<QComboBox>("cbLANTriggerEdgeCh")->itemText(3), "STROBE");
    EXPECT_EQ(context_.lanChannelNames.value(3), "STROBE");

    // Cancel keeps the channel as it was.
    QTest::mouseClick(find<QLabel>("lbLANChB0Caption"), Qt::LeftButton);
    name->selectAll();
    QTest::keyClicks(name, "X");
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    EXPECT_EQ(page_->channels()[8].name, "B.0");
}

// The channel-setup file from the menu: saved with ".txt", read back; a bad
// file is refused with its reason and changes nothing.
TEST_F(LanPageTest, ChannelSetupFile) {
    LanChannel clk{"CLK", lan_color(0, 0, 220), false};
    page_->setChannel(5, clk);
    std::filesystem::remove(dir_ + "/chan.txt");
    file_ = QString::fromStdString(dir_ + "/chan");
    action("sbSaveLANSetup")->trigger();
    ASSERT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    ASSERT_TRUE(std::filesystem::exists(dir_ + "/chan.txt"));
    page_->setChannel(5, {"A.5", lan_color(0, 150, 0), false});

    std::ofstream(dir_ + "/bad.txt") << "[main]\nname0=Z\ncolor0=blue\n";
    file_ = QString::fromStdString(dir_ + "/bad.txt");
    const LanChannels before = page_->channels();
    action("sbOpenLANSetup")->trigger();
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains("color0"));
    EXPECT_EQ(page_->channels(), before);
    EXPECT_EQ(find<QLabel>("lbLANChA0Caption")->text(), "A.0");

    messages_.clear();
    file_ = QString::fromStdString(dir_ + "/chan.txt");
    action("sbOpenLANSetup")->trigger();
    EXPECT_TRUE(messages_.isEmpty());
    EXPECT_EQ(page_->channels()[5], clk);
    EXPECT_EQ(find<QLabel>("lbLANChA5Caption")->text(), "CLK");
}

// The options dialog's values reach the page through the context; the
// reading-kind panel asks for the dialog.
TEST_F(LanPageTest, OptionsFromTheDialog) {
    auto* knob = find<controls::TOscKnob>("knLANFrecDiv");
    auto* kind = find<QLabel>("pnLANViewReadType");
    knob->setFocus();
    for (int i = 0; i < 10; ++i) QTest::keyClick(knob, Qt::Key_Down);
    EXPECT_EQ(kind->text(), "Pipe");    // 150 kHz, below the 250 kHz threshold
    context_.lanOptions.index_buf = 0;  // "Все": always buffered
    context_.lanOptions.read_type_visible = false;
    emit context_.optionsChanged();
    EXPECT_EQ(kind->text(), "Buf");
    EXPECT_FALSE(kind->isVisible());
    EXPECT_EQ(page_->options().index_buf, 0);

    context_.lanOptions.read_type_visible = true;
    emit context_.optionsChanged();
    ASSERT_TRUE(kind->isVisible());
    QSignalSpy asked(&context_, &page::BenchContext::lanOptionsRequested);
    QTest::mouseDClick(kind, Qt::LeftButton);
    EXPECT_EQ(asked.count(), 1);
}

// The generator grid: selection by clicks, block buttons, edit mode with
// typed values and Ctrl+D, the clipboard and moving rows.
TEST_F(LanPageTest, GeneratorGrid) {
    GeneratorPanel* panel = page_->generatorPanel();
    EXPECT_FALSE(panel->isVisible());
    QTest::mouseClick(find<QToolButton>("sbLANModeBusG"), Qt::LeftButton);
    ASSERT_TRUE(panel->isVisible());
    auto* grid = find<QTableWidget>("strgridLANGenerator");
    auto* range = find<QLabel>("lbLANGeneratorSelectCell");
    const GeneratorTable& t = page_->data().generator;
    const auto cell = [grid](int row, int column) {
        grid->scrollToItem(grid->item(row, column));
        return grid->visualItemRect(grid->item(row, column)).center();
    };
    const auto click = [&](const char* name) {
        auto* b = find<QToolButton>(name);
        ASSERT_TRUE(b->isEnabled()) << name;
        QTest::mouseClick(b, Qt::LeftButton);
    };
    // Rows 11..13 of the grid (table rows 10..12): a click, then Shift+click.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell(10, 0));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier, cell(12, 0));
    EXPECT_EQ(range->text(), "11..13");
    click("spbtLANGeneratorAll1");
    EXPECT_EQ(t.row(9), 0);
    for (int r = 10; r <= 12; ++r) EXPECT_EQ(t.row(r), 0xFF) << r;
    EXPECT_EQ(t.row(13), 0);
    EXPECT_EQ(grid->item(11, 0)->text(), "11111111");
    EXPECT_EQ(grid->item(11, 1)->text(), "FF");
    auto* chart = find<controls::ScopeChart>("chLAN");
    EXPECT_GT(chart->seriesPointCount(8), 0u);

    // Edit mode by double click: hex "fe" into row 10, binary into row 11.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell(10, 1));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell(10, 1));
    EXPECT_TRUE(panel->editMode());
    EXPECT_EQ(range->text(), "......");
    EXPECT_FALSE(find<QToolButton>("spbtLANGeneratorAll0")->isEnabled());
    const auto editor_of = [grid](int row, int column) {
        return qobject_cast<QLineEdit*>(grid->indexWidget(grid->model()->index(row, column)));
    };
    QLineEdit* editor = editor_of(10, 1);
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "fe");
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::qWait(20);
    EXPECT_EQ(t.row(10), 0xFE);
    EXPECT_EQ(grid->item(10, 0)->text(), "11111110");
    EXPECT_EQ(grid->currentRow(), 11);  // the cursor moved down
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell(13, 0));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell(13, 0));
    editor = editor_of(13, 0);
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "101");
    // Ctrl+D commits the cell being typed and leaves edit mode.
    QTest::keyClick(editor, Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(panel->editMode());
    EXPECT_EQ(t.row(13), 5);
    EXPECT_TRUE(find<QToolButton>("spbtLANGeneratorAll0")->isEnabled());

    // INC over 0xFE, x, x gives 0xFE, 0xFF, 0x00.
    panel->selectRows({10, 12});
    click("spbtLANGeneratorINC");
    EXPECT_EQ(t.row(11), 0xFF);
    EXPECT_EQ(t.row(12), 0x00);
    EXPECT_EQ(grid->item(12, 1)->text(), "00");

    // Copy three rows, paste at row 1542: only rows 1542 and 1543 change.
    EXPECT_FALSE(find<QToolButton>("spbtPasteGeneratorData")->isEnabled());
    click("spbtCopyGeneratorData");
    panel->selectRows({1542, 1542});
    click("spbtPasteGeneratorData");
    EXPECT_EQ(t.row(1542), 0xFE);
    EXPECT_EQ(t.row(1543), 0xFF);
    EXPECT_EQ(grid->item(1543, 1)->text(), "FF");

    // Bit 2 of rows 0..3 through "Кн. 1" with the channel typed in.
    panel->selectRows({0, 3});
    auto* ch1 = find<QLineEdit>("edLANGeneratorCh1");
    ch1->setFocus();
    ch1->selectAll();
    QTest::keyClicks(ch1, "2");
    click("spbtLANGeneratorCh1");
    for (int r = 0; r <= 3; ++r) EXPECT_EQ(t.row(r), 0x04) << r;
    // The first row moved up stays at grid row 1.
    panel->selectRows({0, 0});
    click("spbtUpGeneratorData");
    EXPECT_EQ(range->text(), "1..1");
    panel->selectRows({3, 3});
    click("spbtDownGeneratorData");
    EXPECT_EQ(t.row(3), 0);
    EXPECT_EQ(t.row(4), 0x04);
    EXPECT_EQ(range->text(), "5..5");

    // Clearing the whole table.
    click("spbtNewGeneratorData");
    EXPECT_EQ(t.row(10), 0);
    EXPECT_EQ(grid->item(10, 1)->text(), "00");
}

// A cyclic range runs with its length in request 7; leaving generator mode
// and letting go of the held outputs send request 9.
TEST_F(LanPageTest, CyclicRangeAndOutputRelease) {
    QTest::mouseClick(find<QToolButton>("sbLANModeBusG"), Qt::LeftButton);
    GeneratorPanel* panel = page_->generatorPanel();
    panel->selectRows({100, 2000});
    EXPECT_FALSE(action("miLANCGSized")->isEnabled());
    action("miLANCG")->trigger();
    ASSERT_TRUE(action("miLANCGSized")->isEnabled());
    action("miLANCGSized")->trigger();
    action("miLANKeepOUT")->trigger();
    auto& sim = sim::Bench::instance();
    sim.clearRequests(serial_);
    capture();
    namespace req = ::instrument::protocol::request;
    std::vector<sim::RequestRecord> start, writes;
    for (const auto& r : sim.requests(serial_)) {
        if (r.code == req::kStartLogic) start.push_back(r);
        if (r.code == req::kWriteMemory) writes.push_back(r);
    }
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].index, 1024);  // rows 100..1543: 1444, played up to 1024
    ASSERT_EQ(start[0].payload.size(), 9u);
    EXPECT_EQ(start[0].payload[1], 0x48 | 0x10);  // cyclic generator, outputs held
    EXPECT_EQ(writes.size(), 16u);

    sim.clearRequests(serial_);
    action("miLANKeepOUT")->trigger();  // unchecked: outputs released
    QTest::mouseClick(find<QToolButton>("sbLANModeBusG"), Qt::LeftButton);
    int releases = 0;
    for (const auto& r : sim.requests(serial_)) releases += r.code == req::kReleaseGenerator;
    EXPECT_EQ(releases, 2);
    EXPECT_FALSE(panel->isVisible());
}

// select_by_marker: the rows between the markers, ordered.
TEST_F(LanPageTest, SelectByMarkers) {
    QTest::mouseClick(find<QToolButton>("sbLANModeBusG"), Qt::LeftButton);
    const double step = page_->data().generator_td * page_->data().multiplier;
    page_->set_marker(8, 1, 40 * step);
    page_->set_marker(8, 2, 7.4 * step);
    action("miLANSelectByMarker")->trigger();
    EXPECT_EQ(page_->generatorPanel()->selection(), (RowRange{7, 40}));
    EXPECT_EQ(find<QLabel>("lbLANGeneratorSelectCell")->text(), "8..41");
}

// Patch mode: a second capture is shown dashed after the first, shifted by
// whole steps and glued into the capture.
TEST_F(LanPageTest, PatchModeShiftsAndGlues) {
    action("miLANPatch")->trigger();
    capture();
    const std::size_t n = page_->data().capture.countA();
    ASSERT_EQ(n, 1544u);
    EXPECT_FALSE(page_->patch().shown());
    capture();
    ASSERT_TRUE(page_->patch().shown());
    EXPECT_EQ(page_->data().capture.countA(), n);  // the main data stays
    auto* glue = find<QToolButton>("spbtPatch");
    EXPECT_TRUE(glue->isVisible());
    auto* chart = find<controls::ScopeChart>("chLAN");
    EXPECT_EQ(chart->seriesPlottable(16)->pen().style(), Qt::DashLine);
    const double td = page_->data().capture.td;
    const double first = page_->patch().first_time();
    QTest::mouseClick(find<QToolButton>("spbtPatchShiftRight"), Qt::LeftButton);
    EXPECT_NEAR(page_->patch().first_time(), first + td, td * 1e-6);
    QTest::mouseClick(glue, Qt::LeftButton);
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    EXPECT_FALSE(page_->patch().shown());
    EXPECT_FALSE(glue->isVisible());
    // The patch starts one step after the main data's last sample.
    EXPECT_EQ(page_->data().capture.countA(), 2 * n);
    EXPECT_EQ(chart->seriesPointCount(16), 0u);

    // A patch at another rate is shown with a warning and never glued.
    auto* knob = find<controls::TOscKnob>("knLANFrecDiv");
    knob->setFocus();
    QTest::keyClick(knob, Qt::Key_Down);
    capture();
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].startsWith("Из-за различия частот"));
    QTest::mouseClick(glue, Qt::LeftButton);
    ASSERT_EQ(messages_.size(), 2);
    EXPECT_TRUE(messages_[1].contains("невозможно выполнить склеивание"));
    EXPECT_EQ(page_->data().capture.countA(), 2 * n);
    // Unchecking the mode removes the patch.
    action("miLANPatch")->trigger();
    EXPECT_FALSE(page_->patch().shown());
}

// The external clock's controls: it releases the generator mode, and the
// stated frequency is clamped, written back and disables the knob.
TEST_F(LanPageTest, ExternalClockControls) {
    auto* ext = find<QToolButton>("sbLANExtSampling");
    auto* freq = find<QLineEdit>("edLANExtFrec");
    EXPECT_FALSE(freq->isEnabled());
    // The generator drives bus B: no external clock then, and the reverse.
    QTest::mouseClick(find<QToolButton>("sbLANModeBusG"), Qt::LeftButton);
    EXPECT_FALSE(ext->isEnabled());
    QTest::mouseClick(find<QToolButton>("sbLANModeBusG"), Qt::LeftButton);
    ASSERT_TRUE(ext->isEnabled());
    QTest::mouseClick(ext, Qt::LeftButton);
    EXPECT_TRUE(ext->isChecked());
    EXPECT_FALSE(find<QToolButton>("sbLANModeBusG")->isEnabled());
    ASSERT_TRUE(freq->isEnabled());
    freq->setFocus();
    freq->selectAll();
    QTest::keyClicks(freq, "5000");
    QTest::keyClick(freq, Qt::Key_Return);
    EXPECT_EQ(freq->text(), "1000,00");
    freq->selectAll();
    QTest::keyClicks(freq, "2.5");
    QTest::keyClick(freq, Qt::Key_Return);
    EXPECT_EQ(freq->text(), "2,50");
    QTest::mouseClick(find<QToolButton>("sbLANExtFrec"), Qt::LeftButton);
    EXPECT_FALSE(find<controls::TOscKnob>("knLANFrecDiv")->isEnabled());
    // Releasing the external clock gives the knob back.
    QTest::mouseClick(ext, Qt::LeftButton);
    EXPECT_TRUE(find<controls::TOscKnob>("knLANFrecDiv")->isEnabled());
    EXPECT_FALSE(freq->isEnabled());
}

}  // namespace
}  // namespace bench::logic

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    const bool com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK;
    const int rc = RUN_ALL_TESTS();
    if (com) CoUninitialize();
    return rc;
}
