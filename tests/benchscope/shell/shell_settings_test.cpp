// The shell's sections of benchscope.ini.
#include "benchscope/shell/shell_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ini/IniFile.h"

namespace {

namespace fs = std::filesystem;
using namespace bench::shell;

class ShellSettingsTest : public ::testing::Test {
protected:
    // Each test gets a folder named after itself, emptied first, so files left by other tests
    // never show up.
    void SetUp() override {
        dir_ = fs::path(std::getenv("XDG_CACHE_HOME")) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    std::string file(const std::string& text) {
        const fs::path p = dir_ / "benchscope.ini";
        // Binary mode, so a test decides between \r\n and \n endings.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(ShellSettingsTest, DefaultsOfAnEmptyFile) {
    // This file is never created, so every reader below returns its defaults.
    ini::IniFile ini((dir_ / "none.ini").string());
    const SystemSettings s = read_system_settings(ini);
    EXPECT_EQ(s.link.write_timeout_ms, 50u);
    EXPECT_EQ(s.link.read_timeout_ms, 50u);
    EXPECT_EQ(s.link.reset_timeout_ms, 50);
    EXPECT_FALSE(s.link.show_exchange_error);
    EXPECT_EQ(s.wait_reset_trigger_ms, 300);
    EXPECT_FALSE(s.eight_bit);
    EXPECT_FALSE(s.old_board);
    EXPECT_EQ(read_analog_options(ini), AnalogOptions{});
    EXPECT_EQ(read_misc_settings(ini), MiscSettings{});
    // With no stored position, the placement reads back as not set.
    EXPECT_FALSE(read_placement(ini, "fmMain", true).set);
}

TEST_F(ShellSettingsTest, SystemSectionAndItsBounds) {
    ini::IniFile ini(
        file("[system]\r\nusb_wr_timeout=120\r\nusb_rd_timeout=-5\r\nusb_reset_timeout=999999\r\n"
             "wait_reset_trigger=250\r\nshow_exchange_error=1\r\n8bit=1\r\nold=1\r\n"));
    // Values are taken or brought back one by one: 120 is kept, -5 falls back to the default 50,
    // and 999999 is limited to 65535.
    const SystemSettings s = read_system_settings(ini);
    EXPECT_EQ(s.link.write_timeout_ms, 120u);
    EXPECT_EQ(s.link.read_timeout_ms, 50u);  // negative: the default
    EXPECT_EQ(s.link.reset_timeout_ms, 65535);
    EXPECT_EQ(s.wait_reset_trigger_ms, 250);
    EXPECT_TRUE(s.link.show_exchange_error);
    EXPECT_TRUE(s.eight_bit);
    EXPECT_TRUE(s.old_board);
}

// Writes through one IniFile, then reads through a second one, so the values really go through the
// file.
TEST_F(ShellSettingsTest, WrittenValuesReadBack) {
    const std::string path = (dir_ / "round.ini").string();
    AnalogOptions o;
    o.count_osc_sample_pipe = 5000;  // not one of the offered sizes: kept
    o.count_osc_pass_sample_buf = 16;
    o.osc_disable_average = false;
    o.rec_time_in_us = true;
    MiscSettings m;
    m.active_page = 3;
    m.device_number = "000123";
    m.update_program = "/opt/boot/USBBootloader";
    // Left is -20 here, a negative value that must still come back unchanged.
    const WindowPlacement main{true, -20, 30, 400, 300, true};
    const WindowPlacement clbr{true, 5, 6, 7, 8, false};
    Locations loc = resolve_locations("/prog", true, {});
    DialogFolders folders(loc);
    folders.set_folder("sdSaveFileData", "/home/u/my data");
    {
        ini::IniFile ini(path);
        write_analog_options(ini, o);
        write_misc_settings(ini, m);
        write_placement(ini, "fmMain", main, true);
        write_placement(ini, "fmClbr", clbr, false);
        folders.write(ini);
        write_tip_do_not_show(ini, true);
        // UpdateFile writes to disk before the writer goes out of scope; the second IniFile reads
        // that file.
        ini.UpdateFile();
    }
    ini::IniFile ini(path);
    EXPECT_EQ(read_analog_options(ini), o);
    EXPECT_EQ(read_misc_settings(ini), m);
    EXPECT_EQ(read_placement(ini, "fmMain", true), main);
    EXPECT_EQ(read_placement(ini, "fmClbr", false), clbr);
    DialogFolders back(loc);
    back.read(ini);
    EXPECT_EQ(back, folders);
    // "odOpenClbr" was never set, so it reads back as its default folder under the program folder.
    EXPECT_EQ(back.folder("odOpenClbr"), "/prog/koef");
    EXPECT_TRUE(read_tip_do_not_show(ini));
    // The read-only section is never written.
    EXPECT_FALSE(ini.SectionExists("system"));
}

TEST_F(ShellSettingsTest, OptionsOutOfRangeAreBroughtBack) {
    ini::IniFile ini(
        file("[opt]\ncount_osc_pass_sample_buf=203\ncount_osc_pass_sample_pipe=5\n"
             "count_osc_sample_pipe=99999999\nfft_count_kni_ham=0\nosc_avto_on_flt=zz\n"));
    // Each value is brought into range: 203 becomes 200, 5 becomes 10, 99999999 becomes 65536 and
    // 0 becomes 2.
    const AnalogOptions o = read_analog_options(ini);
    EXPECT_EQ(o.count_osc_pass_sample_buf, 200);
    EXPECT_EQ(o.count_osc_pass_sample_pipe, 10);
    EXPECT_EQ(o.count_osc_sample_pipe, 65536);
    EXPECT_EQ(o.fft_count_kni_ham, 2);
    EXPECT_TRUE(o.osc_avto_on_flt);  // unreadable: the default
    // The defaults are already in range, so normalised leaves them unchanged.
    EXPECT_EQ(normalised(AnalogOptions{}), AnalogOptions{});
}

TEST_F(ShellSettingsTest, MissingLeftMeansNotPlaced) {
    ini::IniFile ini(file("[pos]\nfmMainTop=10\nfmMainWidth=300\nfmMainHeight=200\n"));
    // Top, Width and Height are present but Left is not, and that alone leaves the placement
    // unset.
    EXPECT_FALSE(read_placement(ini, "fmMain", true).set);
}

// The stored index is clamped into range. If that page is hidden, the next visible page is taken,
// or the previous one when none follows. For example, 4 with lastHidden is clamped to 4, which is
// hidden, and nothing visible follows, so the answer is 2.
TEST(ChooseActivePageTest, ClampedAndHiddenSkipped) {
    const std::vector<bool> all(5, true);
    const std::vector<bool> motor = {true, false, true, false, true};  // "-MOTOR"
    const std::vector<bool> lastHidden = {true, true, true, false, false};
    struct Case {
        int stored;
        const std::vector<bool>* visible;
        int want;
    };
    const Case cases[] = {
        {2, &all, 2},        {99, &all, 4},       {-7, &all, 0},
        {1, &motor, 2},      {3, &motor, 4},      {99, &motor, 4},
        {4, &lastHidden, 2}, {3, &lastHidden, 2}, {0, &lastHidden, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_active_page(c.stored, *c.visible), c.want) << c.stored;
    // With no pages, or with none visible, there is no page to choose and the answer is -1.
    EXPECT_EQ(choose_active_page(0, {}), -1);
    EXPECT_EQ(choose_active_page(1, {false, false}), -1);
}

}  // namespace
