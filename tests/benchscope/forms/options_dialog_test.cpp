// TfmOptions: OK copies the controls into the options, Cancel puts them back.
#include "benchscope/forms/options_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>

#include "benchscope/page/bench_context.h"

namespace {

using bench::forms::TfmOptions;

TEST(OptionsDialogTest, OkStoresCancelRestores) {
    bench::page::BenchContext context;
    int changes = 0;
    QObject::connect(&context, &bench::page::BenchContext::optionsChanged,
                     [&changes] { ++changes; });
    TfmOptions dialog(context);
    dialog.showPage(TfmOptions::Page::Spectrum);
    EXPECT_EQ(dialog.currentPage(), TfmOptions::Page::Spectrum);

    dialog.oscPipeSize()->setCurrentIndex(dialog.oscPipeSize()->findText(QStringLiteral("32768")));
    dialog.oscPreTriggerBuffer()->setValue(40);
    dialog.checkBox(QStringLiteral("rec_time_in_us"))->setChecked(true);
    dialog.btnCancelClick();
    EXPECT_EQ(context.options, bench::shell::AnalogOptions{});
    EXPECT_EQ(dialog.oscPipeSize()->currentText(), QStringLiteral("8192"));
    EXPECT_FALSE(dialog.checkBox(QStringLiteral("rec_time_in_us"))->isChecked());
    EXPECT_EQ(changes, 0);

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
    EXPECT_TRUE(context.options.f_snap_trigger_level_ch1);
    EXPECT_TRUE(context.options.f_snap_trigger_level_ch2);
}

// A stream size that is not in the list stays, with no entry selected.
TEST(OptionsDialogTest, UnlistedPipeSizeIsKept) {
    bench::page::BenchContext context;
    context.options.count_osc_sample_pipe = 5000;
    TfmOptions dialog(context);
    dialog.showPage(TfmOptions::Page::Oscilloscope);
    EXPECT_EQ(dialog.oscPipeSize()->currentIndex(), -1);
    dialog.btnOkClick();
    EXPECT_EQ(context.options.count_osc_sample_pipe, 5000);
}

TEST(OptionsDialogTest, MotorLayoutHasNoSpectrumPage) {
    bench::page::BenchContext context;
    TfmOptions dialog(context);
    dialog.setSpectrumVisible(false);
    dialog.showPage(TfmOptions::Page::Spectrum);
    EXPECT_EQ(dialog.currentPage(), TfmOptions::Page::Oscilloscope);
}

}  // namespace
