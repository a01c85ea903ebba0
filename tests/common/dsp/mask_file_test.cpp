/*
 * Tests for saving and loading frequency-mask files through SaveMaskFile and LoadMaskFile. Each
 * test gets a fresh temporary directory in SetUp, which TearDown removes. sample_mask supplies a
 * four-point record with awkward fractional values. expect_same compares every field and all
 * kMaxPoints points, so stray values in unused slots also fail. The tests cover an exact round
 * trip, files with comma decimals and CRLF endings, partial files that update only the keys they
 * contain, and rejected files that must leave the caller's record untouched and set a message in
 * err.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/dsp/MaskFile.h"

namespace {

using namespace FFT87B2;
namespace fs = std::filesystem;

class MaskFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "mask_test_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place inside tmpl's buffer, so tmpl names the created
        // directory afterwards; the ASSERT stops the test if creation failed.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing when removal fails.
        fs::remove_all(dir_, ec);
    }
    std::string path(const char* name = "mask.txt") const { return (dir_ / name).string(); }
    void write(const std::string& text, const char* name = "mask.txt") const {
        // Binary mode writes "\r\n" byte for byte, so the CRLF test sees the same input on every
        // platform.
        std::ofstream(path(name), std::ios::binary) << text;
    }

    fs::path dir_;
};

TFreqMask sample_mask() {
    TFreqMask m;
    m.CountPoint = 4;
    m.Kmax = 20;
    m.Kmin = -40;
    m.Fmax = 12500;
    m.KdB = true;
    m.Flog = true;
    m.Points[0] = {1, 1};
    m.Points[1] = {100.5, 0.25};
    // 1.0 / 3 has no short decimal form, so the exact round-trip check shows the saver writes
    // enough digits to restore the same double.
    m.Points[2] = {3000, 1.0 / 3};
    m.Points[3] = {12500, 0};
    return m;
}

void expect_same(const TFreqMask& a, const TFreqMask& b) {
    EXPECT_EQ(a.CountPoint, b.CountPoint);
    EXPECT_EQ(a.Kmax, b.Kmax);
    EXPECT_EQ(a.Kmin, b.Kmin);
    EXPECT_EQ(a.Fmax, b.Fmax);
    EXPECT_EQ(a.KdB, b.KdB);
    EXPECT_EQ(a.Flog, b.Flog);
    // Loops over every slot, not just CountPoint, so points left beyond the count are compared
    // too.
    for (int i = 0; i < TFreqMask::kMaxPoints; ++i) {
        EXPECT_EQ(a.Points[i].F, b.Points[i].F) << i;
        EXPECT_EQ(a.Points[i].K, b.Points[i].K) << i;
    }
}

TEST_F(MaskFileTest, RoundTripIsExact) {
    std::string err;
    ASSERT_TRUE(SaveMaskFile(path(), sample_mask(), &err)) << err;
    TFreqMask back;
    ASSERT_TRUE(LoadMaskFile(path(), &back, &err)) << err;
    expect_same(back, sample_mask());

    // A shorter mask saved over a longer one leaves no stale points behind.
    TFreqMask two = sample_mask();
    two.CountPoint = 2;
    // Clears the two dropped slots so the record holds nothing past CountPoint.
    two.Points[2] = two.Points[3] = {};
    ASSERT_TRUE(SaveMaskFile(path(), two, &err)) << err;
    std::ifstream f(path());
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    // No "F3=" key shows that the file is rewritten whole rather than patched over the four-point
    // version.
    EXPECT_EQ(text.find("F3="), std::string::npos) << text;
    // "0.25" followed by "\n" shows the saver writes dot decimals and LF line endings.
    EXPECT_NE(text.find("K2=0.25\n"), std::string::npos) << text;
}

TEST_F(MaskFileTest, ReadsTheWindowsProgramsFiles) {
    // "," decimals and CRLF, as a Russian Windows wrote them.
    write(
        "[main]\r\nCountPoint=3\r\nKmax=2\r\nKmin=0\r\nFmax=10000\r\nKdB=0\r\nFlog=0\r\n"
        "F1=1\r\nF2=5000,5\r\nF3=10000\r\nK1=1\r\nK2=0,5\r\nK3=1\r\n");
    TFreqMask m;
    std::string err;
    ASSERT_TRUE(LoadMaskFile(path(), &m, &err)) << err;
    EXPECT_EQ(m.CountPoint, 3);
    EXPECT_EQ(m.Points[1].F, 5000.5);
    EXPECT_EQ(m.Points[1].K, 0.5);
    // 2500.75 is midway between F1 = 1 and F2 = 5000.5, where K runs from 1 to 0.5, so with Flog =
    // 0 and KdB = 0 linear interpolation must give 0.75.
    EXPECT_DOUBLE_EQ(MaskGain(m, 2500.75), 0.75);
}

TEST_F(MaskFileTest, MissingValuesKeepTheCurrentRecord) {
    // Only CountPoint, F2 and an unparsable K2 are present; every other field keeps its value from
    // the record passed in.
    write("[main]\nCountPoint=4\nF2=200\nK2=junk\n");
    TFreqMask m = sample_mask();
    std::string err;
    ASSERT_TRUE(LoadMaskFile(path(), &m, &err)) << err;
    // Only F2 changes: K2 = junk leaves 0.25, and CountPoint = 4 matches the sample.
    TFreqMask want = sample_mask();
    want.Points[1].F = 200;
    expect_same(m, want);

    // Fewer than two points is a valid file: the editor starts a new mask.
    write("[main]\nCountPoint=1\nF1=5\nK1=1\n");
    ASSERT_TRUE(LoadMaskFile(path(), &m, &err)) << err;
    EXPECT_EQ(m.CountPoint, 1);
}

TEST_F(MaskFileTest, BadFilesAreRefusedAndTheRecordKept) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file at all
        const char* inMessage;
    };
    const Case cases[] = {
        {"missing file", nullptr, "не найден"},
        {"no main section", "[other]\nCountPoint=2\n", "[main]"},
        {"empty file", "", "[main]"},
        {"too many points", "[main]\nCountPoint=150\n", "CountPoint = 150"},
        {"negative count", "[main]\nCountPoint=-1\n", "CountPoint = -1"},
        {"descending frequencies", "[main]\nCountPoint=3\nF1=1\nF2=500\nF3=400\nK1=1\nK2=1\nK3=1\n",
         "F3 = 400"},
        {"repeated frequency", "[main]\nCountPoint=2\nF1=10\nF2=10\nK1=1\nK2=1\n", "возрастать"},
        {"negative frequency", "[main]\nCountPoint=2\nF1=-10\nF2=10\nK1=1\nK2=1\n", "точка 1"},
        {"limits upside down", "[main]\nKmax=0\nKmin=2\n", "Kmax"},
        {"zero band", "[main]\nFmax=0\n", "Fmax"},
    };
    // Each case starts from the sample record and a removed file; a null text leaves the path with
    // no file at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path());
        if (c.text) write(c.text);
        TFreqMask m = sample_mask();
        std::string err;
        EXPECT_FALSE(LoadMaskFile(path(), &m, &err));
        EXPECT_NE(err.find(c.inMessage), std::string::npos) << err;
        // The record must come back unchanged even when some keys parsed before the error was
        // found.
        expect_same(m, sample_mask());
    }

    // A folder where a file should be.
    fs::create_directory(path("folder.txt"));
    TFreqMask m = sample_mask();
    std::string err;
    EXPECT_FALSE(LoadMaskFile(path("folder.txt"), &m, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(SaveMaskFile(path("folder.txt"), sample_mask(), &err));
    EXPECT_FALSE(err.empty());
}

}  // namespace
