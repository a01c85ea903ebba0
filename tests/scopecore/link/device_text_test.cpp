/*
 * Tests the text helpers used for instrument identity: GUID and firmware-version formatting,
 * splitting a serial into its family code, family normalisation and exclusion, and bounded copying
 * into fixed character fields. Each test checks pure functions against tables of inputs and
 * expected strings.
 */
#include "scopecore/link/device_text.h"

#include <gtest/gtest.h>

using namespace scopecore::link;

// The all-zero case gives one digit for each group, with dashes at the same places, so leading
// zeros are dropped within every group.
TEST(GuidText, IsUnpaddedUpperCaseHexWithTheDashAfterTheTenthByte) {
    struct Case {
        std::array<uint8_t, 16> guid;
        const char* text;
    } cases[] = {
        {{0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x0B, 0xA0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
          0x08},
         "12345678-1-A00B-12-345678"},
        {{}, "0-0-0-00-000000"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF},
         "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
        {{0x3E, 0x3F, 0x72, 0x79, 0xCE, 0x9E, 0xCE, 0x4E, 0xA1, 0x85, 0x2B, 0xFD, 0x98, 0x80, 0xBA,
          0xD2},
         "79723F3E-9ECE-4ECE-A185-2BFD9880BAD2"},
    };
    for (const auto& c : cases) EXPECT_EQ(guidText(c.guid.data()), c.text);
}

TEST(FirmwareVersionText, PadsDayMonthAndYearToTwoDigits) {
    const uint8_t a[5] = {2, 7, 3, 11, 24};
    const uint8_t b[5] = {10, 0, 31, 1, 5};
    const uint8_t zero[5] = {};
    // Bytes 0 and 1 print unpadded as major.minor, and bytes 2 to 4 as two-digit day/month/year.
    // So {2, 7, 3, 11, 24} gives "2.7 (03/11/24)".
    EXPECT_EQ(firmwareVersionText(a), "2.7 (03/11/24)");
    EXPECT_EQ(firmwareVersionText(b), "10.0 (31/01/05)");
    EXPECT_EQ(firmwareVersionText(zero), "0.0 (00/00/00)");
    EXPECT_EQ(shortVersionText(1, 12), "1.12");
}

// The code is the serial up to its first underscore. The bare form also drops a trailing '~', so
// "orvx2~_000123" gives the code "orvx2~" and the bare form "orvx2". An empty serial or a leading
// underscore gives empty strings.
TEST(FamilyCode, IsTheSerialBeforeItsFirstUnderscore) {
    struct Case {
        const char* serial;
        const char* code;
        const char* bare;
    } cases[] = {
        {"orvx2_000123", "orvx2", "orvx2"},
        {"orvx2~_000123", "orvx2~", "orvx2"},
        {"ofull_a_b", "ofull", "ofull"},
        {"oltde", "oltde", "oltde"},
        {"", "", ""},
        {"_x", "", ""},
    };
    for (const auto& c : cases) {
        const FamilyCode f = parseFamily(c.serial);
        EXPECT_EQ(f.code, c.code) << c.serial;
        EXPECT_EQ(f.bare, c.bare) << c.serial;
    }
    EXPECT_TRUE(isBootloaderFamily("orvx2~"));
    EXPECT_FALSE(isBootloaderFamily("orvx2"));
    EXPECT_FALSE(isBootloaderFamily(""));
}

// Only the exact "orv25" is rewritten; the '~' form and other families pass through unchanged.
TEST(FamilyCode, Orv25ReadsAsOrvx2AndTheOtherProductsAreExcluded) {
    EXPECT_EQ(normalizeSerial("orv25"), "orvx2");
    EXPECT_EQ(normalizeSerial("orv25~"), "orv25~");
    EXPECT_EQ(normalizeSerial("oltde"), "oltde");
    EXPECT_TRUE(isExcludedFamily("pelqa"));
    EXPECT_TRUE(isExcludedFamily("pelsu"));
    EXPECT_FALSE(isExcludedFamily("orvx2"));
}

// A six-byte field keeps the first five characters and a terminating zero; a shorter source is
// copied whole.
TEST(CopyField, CutsAndTerminates) {
    char field[6];
    copyField(field, "abcdefgh");
    EXPECT_STREQ(field, "abcde");
    copyField(field, "ab");
    EXPECT_STREQ(field, "ab");
}
