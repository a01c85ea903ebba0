// The spectrum page's own settings: what a file holds comes back, and what a
// hand-edited file gets wrong keeps its default or comes back into range.
#include "benchscope/analog/fft_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ini/IniFile.h"

namespace bench::analog {
namespace {

// Writes text to a file of that name in the home directory, replacing any earlier one, and returns
// its path; an empty text gives an empty file.
std::string temp_file(const std::string& name, const std::string& text) {
    const std::string path = std::string(std::getenv("HOME")) + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
}

// Every field is set away from its default and written under the form's control names, then read
// back and compared whole.
TEST(FftPageSettings, RoundTripUnderTheFormsKeys) {
    const std::string path = temp_file("fft_round_trip.ini", "");
    FftPageState s;
    s.knFFTCh1IndexSelectData = 2;
    s.knFFTCh2IndexSelectData = 10;
    s.knFFTFrecDivIndexSelectData = 0;
    s.sbFFTOnCh1 = false;
    s.sbFFTOnCh2 = true;
    s.spbtFFTCh2dB = true;
    s.spbtFFTCh20dB = true;
    s.cbFFTKNIMax = false;
    s.cbFFTWinParam = 3;
    s.marker1_hz = 125.5;
    s.marker2_hz = 4000;
    {
        ini::IniFile f(path);
        write_fft_page_state(f, s);
        f.UpdateFile();
    }
    ini::IniFile f(path);
    EXPECT_EQ(f.ReadInteger("main", "knFFTCh2IndexSelectData", 0), 10);
    EXPECT_FALSE(f.ReadBool("main", "cbFFTKNIMax", true));
    EXPECT_TRUE(f.ReadBool("main", "spbtFFTCh20dB", false));
    FftPageState back;
    // The last argument is the number of windows on offer; window 3 fits in 5.
    read_fft_page_state(f, back, 5);
    EXPECT_EQ(back, s);
    // A window past the list comes back into it.
    FftPageState fewer;
    read_fft_page_state(f, fewer, 2);
    // With only 2 windows, index 3 comes back as 1, the last one.
    EXPECT_EQ(fewer.cbFFTWinParam, 1);
}

TEST(FftPageSettings, UnusableValuesKeepDefaultsOrComeBackIntoRange) {
    // A value past the top, one below zero, one that is not a number, and both channels off.
    const std::string path = temp_file("fft_bad.ini",
                                       "[main]\n"
                                       "knFFTCh1IndexSelectData=99\n"
                                       "knFFTFrecDivIndexSelectData=-4\n"
                                       "knFFTCh2IndexSelectData=abc\n"
                                       "sbFFTOnCh1=0\n"
                                       "sbFFTOnCh2=0\n");  // both off: A stays on
    ini::IniFile f(path);
    FftPageState s;
    read_fft_page_state(f, s);
    // 99 comes back as the top position 10, -4 as 0, and the unreadable Ch2 index keeps its
    // default 6.
    EXPECT_EQ(s.knFFTCh1IndexSelectData, 10);
    EXPECT_EQ(s.knFFTFrecDivIndexSelectData, 0);
    EXPECT_EQ(s.knFFTCh2IndexSelectData, 6);
    EXPECT_TRUE(s.sbFFTOnCh1);
    EXPECT_FALSE(s.sbFFTOnCh2);
    // Absent from the file, so it keeps its default, checked.
    EXPECT_TRUE(s.cbFFTKNIMax);
}

}  // namespace
}  // namespace bench::analog
