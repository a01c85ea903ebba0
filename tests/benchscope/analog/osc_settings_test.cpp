/*
 * Checks how the oscilloscope options are brought into the ranges the acquisition accepts, and how
 * the page state is read from and written to an INI file. Each settings test either writes its own
 * file under the home directory with temp_file or names one that does not exist, then reads it
 * through ini::IniFile. Reading fills a default-built OscPageState, so any key that is absent or
 * unusable leaves that field's default in place.
 */
#include "benchscope/analog/osc_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ini/IniFile.h"

namespace bench::analog {
namespace {

// Writes text to a file of that name in the directory HOME points to, replacing any earlier
// content, and returns the path. The temporary stream closes at the end of the statement, so the
// file is complete before the path is used.
std::string temp_file(const std::string& name, const std::string& text) {
    const std::string path = std::string(std::getenv("HOME")) + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
}

TEST(OscOptions, SanitizedBringsCountsIntoWhatTheAcquisitionRuns) {
    struct Case {
        int buf_pre, pipe_pre, pipe_size, wait;
        int want_buf_pre, want_pipe_pre, want_pipe_size, want_wait;
    };
    // Each row gives the input, then the expected output. Values past a bound go to that bound: a
    // buffer pre-trigger of 3 becomes 8, a stream pre-trigger of 2 becomes 10 and a negative wait
    // becomes 0, while 999, 5000 and 1000000 fall to 200, 1000 and 65536. Both 101 and 105 come
    // down to 100.
    for (const Case& c : {
             Case{100, 100, 8192, 300, 100, 100, 8192, 300},
             Case{101, 105, 5000, 10, 100, 100, 5000, 10},  // a size off the list is kept
             Case{3, 2, 2048, -5, 8, 10, 2048, 0},
             Case{999, 5000, 1000000, 300, 200, 1000, 65536, 300},
             // The stream must hold the 1000-sample ring and its confirmation samples.
             Case{8, 1000, 16, 300, 8, 1000, 1006, 300},
         }) {
        SCOPED_TRACE(testing::Message() << c.buf_pre << " " << c.pipe_pre << " " << c.pipe_size);
        OscOptions o;
        o.count_osc_pass_sample_buf = c.buf_pre;
        o.count_osc_pass_sample_pipe = c.pipe_pre;
        o.count_osc_sample_pipe = c.pipe_size;
        o.wait_reset_trigger = c.wait;
        const OscOptions s = sanitized(o);
        EXPECT_EQ(s.count_osc_pass_sample_buf, c.want_buf_pre);
        EXPECT_EQ(s.count_osc_pass_sample_pipe, c.want_pipe_pre);
        EXPECT_EQ(s.count_osc_sample_pipe, c.want_pipe_size);
        EXPECT_EQ(s.wait_reset_trigger, c.want_wait);
    }
}

// With no file, every field keeps its value from OscPageState{}. The explicit checks pin the
// defaults the other tests rely on: trigger levels 2 and -2, channel 1 on, channel 2 off.
TEST(OscPageSettings, MissingFileKeepsTheDefaults) {
    ini::IniFile f(std::string(std::getenv("HOME")) + "/does-not-exist.ini");
    OscPageState s;
    read_osc_page_state(f, s);
    EXPECT_EQ(s, OscPageState{});
    EXPECT_DOUBLE_EQ(s.trigger_level_ch1, 2.0);
    EXPECT_DOUBLE_EQ(s.trigger_level_ch2, -2.0);
    EXPECT_TRUE(s.sbOscOnCh1);
    EXPECT_FALSE(s.sbOscOnCh2);
    EXPECT_TRUE(s.miAnalogGetParamBefore);
}

TEST(OscPageSettings, RoundTrip) {
    const std::string path = temp_file("osc_round_trip.ini", "");
    OscPageState s;
    s.knOscCh1IndexSelectData = 3;
    s.knOscCh2IndexSelectData = 10;
    s.knOscTimeDivIndexSelectData = 11;
    s.left_axis = {-1.5, 2.5};
    s.right_axis = {-40, 0};
    s.trigger_level_ch1 = 0.125;
    s.trigger_level_ch2 = -7.75;
    s.sbOscOnCh1 = false;
    s.sbOscOnCh2 = true;
    s.sbOscAvtoRangeCh2 = true;
    s.sbOscAvtoZeroCh2 = true;
    s.EvenningCh1 = 2;
    s.EvenningCh2 = 3;
    s.miAnalogGetParamBefore = false;
    s.sbOscTriggerOn = true;
    s.marker1_time = -2.5e-4;
    s.marker2_time = 7.125e-3;
    {
        // The writer lives in its own scope and calls UpdateFile before a second IniFile opens the
        // same path, so the read sees what is on disk.
        ini::IniFile f(path);
        write_osc_page_state(f, s);
        f.UpdateFile();
    }
    ini::IniFile f(path);
    // The axis limits are stored under [main] and the smoothing level under [menu]. Reading them
    // by key checks the file layout as well as the round trip.
    EXPECT_EQ(f.ReadFloat("main", "chOscLeftAxisMinimum", 0), -1.5);
    EXPECT_EQ(f.ReadInteger("menu", "EvenningCh2", 0), 3);
    OscPageState back;
    read_osc_page_state(f, back);
    EXPECT_EQ(back, s);
}

TEST(OscPageSettings, UnusableValuesKeepDefaultsOrComeBackIntoRange) {
    const std::string path = temp_file("osc_bad.ini",
                                       "[main]\n"
                                       "knOscCh1IndexSelectData=42\n"
                                       "knOscTimeDivIndexSelectData=-3\n"
                                       "chOscLeftAxisMinimum=5\n"
                                       "chOscLeftAxisMaximum=5\n"  // empty range: kept
                                       "chOscRightAxisMinimum=abc\n"
                                       "chOscRightAxisMaximum=3,5\n"  // comma decimals read
                                       "trigger_level_ch1=nan\n"
                                       "sbOscOnCh1=0\n"
                                       "sbOscOnCh2=0\n"  // both off: A stays on
                                       "[menu]\n"
                                       "EvenningCh1=9\n"
                                       "EvenningCh2=-1\n");
    ini::IniFile f(path);
    OscPageState s;
    read_osc_page_state(f, s);
    // An index of 42 is clamped to 10 and -3 to 0. The left axis from 5 to 5 is empty, so it keeps
    // the default -10..10. On the right axis, abc is not a number and the lower end stays -10,
    // while 3,5 reads as 3.5.
    EXPECT_EQ(s.knOscCh1IndexSelectData, 10);
    EXPECT_EQ(s.knOscTimeDivIndexSelectData, 0);
    EXPECT_EQ(s.left_axis, (Span{-10, 10}));
    EXPECT_EQ(s.right_axis, (Span{-10, 3.5}));
    EXPECT_DOUBLE_EQ(s.trigger_level_ch1, 2.0);
    EXPECT_TRUE(s.sbOscOnCh1);
    EXPECT_FALSE(s.sbOscOnCh2);
    EXPECT_EQ(s.EvenningCh1, 3);  // other values count as maximal
    EXPECT_EQ(s.EvenningCh2, 3);
}

}  // namespace
}  // namespace bench::analog
