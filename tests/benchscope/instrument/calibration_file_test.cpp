/*
 * Exercises the calibration text file for both layouts. Writing then reading must give back an
 * equal record and leave no ".tmp" file behind. Parsing tolerates a byte-order mark, comment
 * lines, blank lines and CRLF endings. Every malformed input raises CalibrationFileError with a
 * common prefix plus a specific reason, often with a line number. Files with erased (NaN)
 * coefficients are never written, and missing paths, directories or absent parent folders are
 * errors. Tables built from a file's orvx2 values keep the slot codes chosen by the board flag.
 */
#include "benchscope/instrument/calibration_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace bench::instrument {
namespace {

using ::testing::HasSubstr;

// The pairs are in order A high, A low, B high, B low, matching the names u0_b_high and k_a_low in
// the broken-file cases. The 17-digit first value checks exact round-tripping of doubles.
CalibrationFile older_file() {
    CalibrationFile f;
    f.layout = CalibrationLayout::Older;
    f.older = {
        {22.874889196431301, 0.00071381527528063}, {2.5, 7.4e-5}, {23.1, 0.0007}, {2.49, 7.5e-5}};
    f.device_type = 4;
    f.device_number = 17;
    return f;
}

CalibrationFile orvx2_file() {
    CalibrationFile f;
    f.layout = CalibrationLayout::Orvx2;
    f.orvx2 = orvx2_coefficients(orvx2_reference_tables(false));
    // A full-precision value makes the orvx2 round trip fail unless doubles are written exactly.
    f.orvx2.offset_a[3] = -1.2345678901234567;
    return f;
}

// Files live under the test framework's temporary directory.
std::string temp_path(const std::string& name) {
    return (std::filesystem::path(::testing::TempDir()) / name).string();
}

TEST(CalibrationFile, RoundTripsBothLayoutsExactly) {
    // The same path is reused, so each write must replace the previous file.
    for (const CalibrationFile& f : {older_file(), orvx2_file()}) {
        const std::string path = temp_path("koef.txt");
        write_calibration_file(path, f);
        EXPECT_EQ(read_calibration_file(path), f);
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    }
}

TEST(CalibrationFile, AcceptsCommentsBlankLinesCrLfAndByteOrderMark) {
    // A BOM, a ';' comment, a blank line and a trailing '#' comment, all with CRLF line ends.
    const std::string text =
        "\xEF\xBB\xBF; saved by hand\r\n\r\n" + format_calibration_file(older_file()) + "# end\r\n";
    EXPECT_EQ(parse_calibration_file(text), older_file());
}

TEST(CalibrationFile, ClearErrorsForBrokenFiles) {
    const std::string good = format_calibration_file(older_file());
    // Replaces the first occurrence of `from` in the good text; each case relies on that text
    // being present.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "не задан параметр \"layout\""},
        {"layout=orvx3\n", "неизвестный тип калибровки \"orvx3\""},
        {replace("k_a_low=", "k_a_low "), "строка 6: ожидается запись вида имя=значение"},
        {replace("k_a_low=", "k_a_lo="), "не задан параметр \"k_a_low\""},
        {good + "extra=1\n", "строка 13: неизвестный параметр \"extra\""},
        {good + "k_b_low=1\n", "строка 13: параметр \"k_b_low\" задан повторно"},
        {replace("u0_b_high=23.1", "u0_b_high=23,1"),
         "строка 7: значение параметра \"u0_b_high\" не является числом"},
        {replace("u0_b_high=23.1", "u0_b_high=nan"), "\"u0_b_high\" не является числом"},
        {replace("u0_b_high=23.1", "u0_b_high=1e999"), "\"u0_b_high\" не является числом"},
        {replace("u0_b_high=23.1", "u0_b_high="), "\"u0_b_high\" не является числом"},
        {replace("device_type=4", "device_type=256"),
         "\"device_type\" должно быть целым числом от 0 до 255"},
        {replace("device_number=17", "device_number=-1"), "\"device_number\" должно быть целым"},
        {std::string(70000, ';'), "файл слишком большой"},
    };
    // Every case must throw; acceptance is itself a failure naming the expected message.
    for (const Case& c : cases) {
        try {
            parse_calibration_file(c.text);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const CalibrationFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Ошибка в файле калибровки"));
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(CalibrationFile, ErasedCoefficientsAreNotSaved) {
    CalibrationFile f = orvx2_file();
    // One erased coefficient is enough to refuse the write.
    f.orvx2.scale_b[10] = std::nan("");
    // Any old file is removed first, so the exists check below proves nothing was created.
    const std::string path = temp_path("erased.txt");
    std::filesystem::remove(path);
    EXPECT_THROW(write_calibration_file(path, f), CalibrationFileError);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CalibrationFile, MissingOrUnreadableFilesNameThePath) {
    const std::string missing = temp_path("no-such-koef.txt");
    try {
        read_calibration_file(missing);
        ADD_FAILURE();
    } catch (const CalibrationFileError& e) {
        EXPECT_THAT(e.what(), HasSubstr(missing));
    }
    // A directory cannot be read as a file, and a write into a missing directory fails.
    EXPECT_THROW(read_calibration_file(::testing::TempDir()), CalibrationFileError);
    EXPECT_THROW(write_calibration_file(temp_path("no-dir/koef.txt"), older_file()),
                 CalibrationFileError);
}

TEST(CalibrationFile, TablesFromAFileKeepTheOrvx2SlotCodes) {
    // With the flag set, range 3 gets slot codes 9 for A and 8 for B.
    const CalibrationTables t = orvx2_tables(orvx2_file().orvx2, true);
    EXPECT_DOUBLE_EQ(t.offset_a[3], -1.2345678901234567);
    EXPECT_EQ(t.slot_code_a[3], 9);
    EXPECT_EQ(t.slot_code_b[3], 8);
}

}  // namespace
}  // namespace bench::instrument
