// The logic analyser's settings: the options page's lists, the options and
// channels in the main settings file, and the channel-setup file, whose bad
// forms must leave the channels as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "benchscope/logic/lan_settings.h"
#include "platform/ini/IniFile.h"

namespace bench::logic {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own folder under the system temp directory, named from the
// process id and the test's name, so that tests and concurrent runs never share files; TearDown
// removes the folder with everything written into it.
class LanSettingsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("lan_settings_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
    // closed before the returned path is read; binary mode keeps bytes such as \x01 and \x00
    // exactly as given.
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    fs::path dir_;
};

// The threshold list has one more entry than there are knob positions because "Все" comes first.
// The depth list doubles from 4 K, so entry i is 4 K times 2 to the power i: d[4] = 64 K, d[8] =
// 1024 K, shown as "1 M", and d[16] = 256 M.
TEST(LanOptionLists, ThresholdAndDepthEntries) {
    const auto t = lan_threshold_entries();
    ASSERT_EQ(t.size(), 28u);  // "Все" and knob positions 0..26 (1 kHz .. 500 kHz)
    EXPECT_EQ(t[0], "Все");
    EXPECT_EQ(t[1], "1 K");
    EXPECT_EQ(t[3], "2,5 K");
    EXPECT_EQ(t[24], "250 K");  // the default lan_index_buf
    EXPECT_EQ(t.back(), "500 K");
    const auto d = lan_depth_entries();
    ASSERT_EQ(d.size(), 17u);
    EXPECT_EQ(d[0], "4 K");
    EXPECT_EQ(d[4], "64 K");
    EXPECT_EQ(d[7], "512 K");
    EXPECT_EQ(d[8], "1 M");
    EXPECT_EQ(d[16], "256 M");
}

// Writes and reads back in separate blocks, so the writing IniFile is gone, after UpdateFile has
// put its content on disk, before a fresh read-only IniFile opens the same path.
TEST_F(LanSettingsFiles, OptionsAndChannelsRoundTripAndBadValues) {
    const fs::path ini = dir_ / "benchscope.ini";
    LanOptions o;
    o.index_buf = 3;
    o.mem_size_index = 9;
    o.use_ch_mask = 0x81;
    o.bus_a_inverse = false;
    o.read_type_visible = false;
    LanChannels ch = default_lan_channels();
    ch[3] = {"CLK", lan_color(1, 2, 3), true};
    ch[15] = {"Выход 7", lan_color(255, 0, 128), false};
    {
        ini::IniFile f(ini.string());
        write_lan_options(f, o);
        write_lan_channels(f, ch);
        f.UpdateFile();
    }
    {
        const ini::IniFile f(ini.string());
        const LanOptions back = read_lan_options(f);
        EXPECT_EQ(back.index_buf, 3);
        EXPECT_EQ(back.mem_size_index, 9);
        EXPECT_EQ(back.use_ch_mask, 0x81);
        EXPECT_FALSE(back.bus_a_inverse);
        EXPECT_FALSE(back.read_type_visible);
        LanChannels read = default_lan_channels();
        read_lan_channels(f, read);
        EXPECT_EQ(read, ch);
        // The main settings file keeps channels in section "ch" under keys with an "a" before the
        // channel number, unlike the setup file's keys.
        EXPECT_EQ(f.ReadString("ch", "name_a3", ""), "CLK");
        EXPECT_EQ(f.ReadInteger("ch", "color_a3", -1), 0x030201);
    }
    // Out-of-range and unreadable values keep their defaults or are clamped;
    // an empty channel mask would draw nothing and is not taken.
    write("bad.ini",
          "[opt]\nlan_pre_trg_buf=500\nlan_mem_size_index=x\nlan_use_ch_mask=0\n"
          "[ch]\ncolor_a0=-5\ncolor_a1=zz\nname_a2=ab\x01"
          "c\n");
    // Each bad value is checked on its own: 500 for the pre-trigger buffer reads back as 120, the
    // unreadable depth index gives 4, a zero mask gives 255, negative and non-numeric colours
    // leave the default colour, and the control byte inside name_a2 is dropped, leaving "abc".
    const ini::IniFile bad((dir_ / "bad.ini").string());
    const LanOptions b = read_lan_options(bad);
    EXPECT_EQ(b.pre_trg_buf, 120);
    EXPECT_EQ(b.mem_size_index, 4);
    EXPECT_EQ(b.use_ch_mask, 255);
    LanChannels kept = default_lan_channels();
    read_lan_channels(bad, kept);
    EXPECT_EQ(kept[0].color, default_lan_channels()[0].color);
    EXPECT_EQ(kept[1].color, default_lan_channels()[1].color);
    EXPECT_EQ(kept[2].name, "abc");
}

// The setup file uses section "main" and keys name<N>, color<N> and inverted<N>. An empty returned
// string means success, and keys that are absent leave the channel unchanged.
TEST_F(LanSettingsFiles, SetupFileKeepsMissingKeys) {
    // Only "name3": only A.3's name changes.
    LanChannels ch = default_lan_channels();
    const LanChannels before = ch;
    EXPECT_EQ(load_lan_channel_setup(write("one.txt", "[main]\nname3=Строб\n"), ch), "");
    LanChannels expected = before;
    expected[3].name = "Строб";
    EXPECT_EQ(ch, expected);

    // Save and load back through the file, keys as another tool reads them.
    ch[9] = {"SDA", lan_color(10, 20, 30), true};
    EXPECT_EQ(save_lan_channel_setup(dir_ / "all.txt", ch), "");
    const ini::IniFile f((dir_ / "all.txt").string());
    EXPECT_EQ(f.ReadString("main", "name9", ""), "SDA");
    // Same low-byte-first layout as lan_color: 10 + 5120 + 1966080 = 1971210.
    EXPECT_EQ(f.ReadInteger("main", "color9", -1), 10 + 20 * 256 + 30 * 65536);
    EXPECT_TRUE(f.ReadBool("main", "inverted9", false));
    LanChannels back = default_lan_channels();
    EXPECT_EQ(load_lan_channel_setup(dir_ / "all.txt", back), "");
    EXPECT_EQ(back, ch);
}

// Each case must return an error containing its fragment and leave every channel at its default,
// even when a valid name0 comes before the bad key. So load_lan_channel_setup has to check the
// whole file before it assigns anything. 16777216 is 2 to the 24th, one past the largest 24-bit
// colour, and the binary case gives its length explicitly because the text begins with a NUL.
TEST_F(LanSettingsFiles, BadSetupFilesChangeNothing) {
    const struct {
        const char* name;
        std::string text;
        const char* error_part;
    } cases[] = {
        {"nomain.txt", "[other]\nname0=X\n", "не содержит"},
        {"binary.txt", std::string("\x00\xff\xfe\x01garbage", 11), "не содержит"},
        {"color.txt", "[main]\nname0=X\ncolor0=red\n", "color0"},
        {"range.txt", "[main]\nname0=X\ncolor1=16777216\n", "color1"},
        {"negative.txt", "[main]\ncolor2=-1\n", "color2"},
        {"flag.txt", "[main]\nname0=X\ninverted4=maybe\n", "inverted4"},
    };
    for (const auto& c : cases) {
        LanChannels ch = default_lan_channels();
        const std::string error = load_lan_channel_setup(write(c.name, c.text), ch);
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(ch, default_lan_channels()) << c.name;
    }
    // A missing path and a directory both give a non-empty error, and neither changes the
    // channels.
    LanChannels ch = default_lan_channels();
    EXPECT_NE(load_lan_channel_setup(dir_ / "missing.txt", ch).find("не найден"),
              std::string::npos);
    // A folder, not a file.
    EXPECT_FALSE(load_lan_channel_setup(dir_, ch).empty());
    EXPECT_EQ(ch, default_lan_channels());
    // Names are cut to a caption's length, at a character boundary.
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "Ж";
    EXPECT_EQ(load_lan_channel_setup(write("long.txt", "[main]\nname0=" + long_name + "\n"), ch),
              "");
    EXPECT_EQ(ch[0].name.size(), kLanNameMaxChars * 2);
}

// The ".txt" test ignores case, "chan.txt.bak" is left unchanged, and an ".ini" ending still gets
// ".txt" added.
TEST(LanSetupFileName, TxtAppendedUnlessPresent) {
    EXPECT_EQ(lan_setup_file_name("/d/chan"), "/d/chan.txt");
    EXPECT_EQ(lan_setup_file_name("/d/chan.TXT"), "/d/chan.TXT");
    EXPECT_EQ(lan_setup_file_name("/d/chan.txt.bak"), "/d/chan.txt.bak");
    EXPECT_EQ(lan_setup_file_name("/d/chan.ini"), "/d/chan.ini.txt");
}

}  // namespace
}  // namespace bench::logic
