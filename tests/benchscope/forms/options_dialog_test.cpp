// TfmOptions: OK copies the controls into the options, Cancel puts them back.
#include "benchscope/forms/options_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QTest>

#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"

namespace {

using bench::forms::TfmOptions;

TEST(OptionsDialogTest, OkStoresCancelRestores) {
    // A context with no device; options start default-constructed.
    bench::page::BenchContext context;
    int changes = 0;
    // Counts optionsChanged emissions; only OK may emit.
    QObject::connect(&context, &bench::page::BenchContext::optionsChanged,
                     [&changes] { ++changes; });
    TfmOptions dialog(context);
    // showPage selects the requested tab, and currentPage reports it back.
    dialog.showPage(TfmOptions::Page::Spectrum);
    EXPECT_EQ(dialog.currentPage(), TfmOptions::Page::Spectrum);

    // Three controls are changed and then Cancel is clicked, so nothing may reach the options.
    dialog.oscPipeSize()->setCurrentIndex(dialog.oscPipeSize()->findText(QStringLiteral("32768")));
    dialog.oscPreTriggerBuffer()->setValue(40);
    dialog.checkBox(QStringLiteral("rec_time_in_us"))->setChecked(true);
    dialog.btnCancelClick();
    // The options must still equal a default-constructed AnalogOptions.
    EXPECT_EQ(context.options, bench::shell::AnalogOptions{});
    // Cancel also resets the controls: the pipe size goes back to 8192 and the flag is unchecked.
    EXPECT_EQ(dialog.oscPipeSize()->currentText(), QStringLiteral("8192"));
    EXPECT_FALSE(dialog.checkBox(QStringLiteral("rec_time_in_us"))->isChecked());
    EXPECT_EQ(changes, 0);

    // Same edits plus the pipe pre-trigger; this time OK copies them.
    dialog.oscPipeSize()->setCurrentIndex(dialog.oscPipeSize()->findText(QStringLiteral("32768")));
    dialog.oscPreTriggerBuffer()->setValue(40);
    dialog.oscPreTriggerPipe()->setValue(250);
    dialog.checkBox(QStringLiteral("osc_disable_average"))->setChecked(false);
    dialog.btnOkClick();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(context.options.count_osc_sample_pipe, 32768);
    EXPECT_EQ(context.options.count_osc_pass_sample_buf, 40);
    EXPECT_EQ(context.options.count_osc_pass_sample_pipe, 250);
    EXPECT_FALSE(context.options.osc_disable_average);
    // Options whose controls were not touched are expected true after OK.
    EXPECT_TRUE(context.options.f_snap_trigger_level_ch1);
    EXPECT_TRUE(context.options.f_snap_trigger_level_ch2);
}

// A stream size that is not in the list stays, with no entry selected.
TEST(OptionsDialogTest, UnlistedPipeSizeIsKept) {
    bench::page::BenchContext context;
    // 5000 is not one of the combo box entries.
    context.options.count_osc_sample_pipe = 5000;
    TfmOptions dialog(context);
    dialog.showPage(TfmOptions::Page::Oscilloscope);
    // No entry matches, so the combo box has no selection (index −1).
    EXPECT_EQ(dialog.oscPipeSize()->currentIndex(), -1);
    dialog.btnOkClick();
    // OK keeps the unlisted value rather than replacing it with a listed size.
    EXPECT_EQ(context.options.count_osc_sample_pipe, 5000);
}

TEST(OptionsDialogTest, MotorLayoutHasNoSpectrumPage) {
    bench::page::BenchContext context;
    TfmOptions dialog(context);
    // With the spectrum page hidden, a request for it falls back to the oscilloscope page.
    dialog.setSpectrumVisible(false);
    dialog.showPage(TfmOptions::Page::Spectrum);
    EXPECT_EQ(dialog.currentPage(), TfmOptions::Page::Oscilloscope);
}

// The logic analyser's page: its lists, spins and flags go to lanOptions;
// a channel mask without any channel is refused and the page stays.
TEST(OptionsDialogTest, LogicAnalyserPage) {
    bench::page::BenchContext context;
    QStringList messages;
    // Only the message hook is supplied; the other hooks stay empty.
    bench::page::ui::ScopedHooks hooks(
        bench::page::ui::Hooks{[&messages](QWidget*, const bench::page::ui::Message& m) {
                                   messages << m.text;
                                   return bench::page::ui::Answer::Ok;
                               },
                               {},
                               {},
                               {},
                               {}});
    int changes = 0;
    QObject::connect(&context, &bench::page::BenchContext::optionsChanged,
                     [&changes] { ++changes; });
    // Sixteen channel names, with "CLK" in place of B.4. The external-clock list shows "CLK" at
    // its item 4.
    context.lanChannelNames = {"A.0", "A.1", "A.2", "A.3", "A.4", "A.5", "A.6", "A.7",
                               "B.0", "B.1", "B.2", "B.3", "CLK", "B.5", "B.6", "B.7"};
    TfmOptions dialog(context);
    dialog.showPage(TfmOptions::Page::Logic);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.currentPage(), TfmOptions::Page::Logic);
    EXPECT_EQ(dialog.lanThreshold()->currentText(), "250 K");
    EXPECT_EQ(dialog.lanDepth()->currentText(), "64 K");
    EXPECT_EQ(dialog.lanExtClockChannel()->itemText(4), "CLK");
    // Bus A inversion starts checked, as stored in lanOptions.
    EXPECT_TRUE(dialog.checkBox("LanBusAInverse")->isChecked());

    // Every bus A channel unchecked: refused, nothing stored.
    for (int k = 0; k < 8; ++k) QTest::mouseClick(dialog.lanUseChannel(k), Qt::LeftButton);
    // All eight bus A channels start checked (mask 255), and the clicks uncheck every one of them.
    // End then picks the last depth entry.
    dialog.lanDepth()->setFocus();
    QTest::keyClick(dialog.lanDepth(), Qt::Key_End);
    // OK is refused: one message, no signal, and the stored mask and depth index keep 255 and 4.
    dialog.btnOkClick();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("Невозможно запретить отображение всех каналов шины A"));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(context.lanOptions.use_ch_mask, 255);
    EXPECT_EQ(context.lanOptions.mem_size_index, 4);
    // The dialog stays open on the logic page so the user can correct the mask.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.currentPage(), TfmOptions::Page::Logic);

    // Re-checking channel 2 alone gives mask 0x04, that is, only bit 2 set.
    QTest::mouseClick(dialog.lanUseChannel(2), Qt::LeftButton);
    QTest::mouseClick(dialog.checkBox("LanBusAInverse"), Qt::LeftButton);
    dialog.lanThreshold()->setFocus();
    // Home picks the first threshold entry, which is stored as index_buf 0.
    QTest::keyClick(dialog.lanThreshold(), Qt::Key_Home);
    dialog.lanPreTriggerBuffer()->setValue(64);
    dialog.lanPreTriggerPipe()->setValue(50);
    dialog.lanExtClockChannel()->setCurrentIndex(4);
    dialog.btnOkClick();
    EXPECT_EQ(messages.size(), 1);
    EXPECT_EQ(changes, 1);
    const bench::logic::LanOptions& o = context.lanOptions;
    EXPECT_EQ(o.use_ch_mask, 0x04);
    // Depth index 16 comes from the End key pressed before the refused OK. The control kept it.
    EXPECT_EQ(o.mem_size_index, 16);
    EXPECT_EQ(o.index_buf, 0);
    EXPECT_EQ(o.pre_trg_buf, 64);
    EXPECT_EQ(o.pre_trg_pipe_pr, 50);
    EXPECT_EQ(o.ch_ext_smpl, 4);
    EXPECT_FALSE(o.bus_a_inverse);

    // Cancel puts the controls back.
    dialog.show();
    // Channel 0 is checked and then cancelled. The box is restored from mask 0x04, whose bit 0 is
    // clear.
    QTest::mouseClick(dialog.lanUseChannel(0), Qt::LeftButton);
    dialog.btnCancelClick();
    EXPECT_FALSE(dialog.lanUseChannel(0)->isChecked());
    EXPECT_EQ(context.lanOptions.use_ch_mask, 0x04);
}

}  // namespace
