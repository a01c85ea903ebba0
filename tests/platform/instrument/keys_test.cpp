// The shared instrument keys: defaults, the settings file, and what happens
// to lines that cannot be used.
#include "platform/instrument/keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using instrument::Keys;

// The defaults are fixed values; loadKeys falls back to all of them when the file is missing, and
// its second argument decides whether that absence is noted: false adds nothing, true adds exactly
// one note.
TEST(InstrumentKeys, DefaultsWithoutAFile) {
    const Keys k = instrument::defaultKeys();
    EXPECT_EQ(k.flashProtectionGuard, 0x5AC3);
    EXPECT_EQ(k.flashKey1, 0xA5);
    EXPECT_EQ(k.flashKey2, 0xF1);
    EXPECT_EQ(k.validationSignature, 0x5A3C);
    EXPECT_EQ(k.calibrationCommitKey, 0x7E2B);
    std::vector<std::string> notes;
    const Keys missing = instrument::loadKeys("/no/such/instrument.conf", false, &notes);
    EXPECT_EQ(missing.flashProtectionGuard, k.flashProtectionGuard);
    EXPECT_TRUE(notes.empty()) << "an absent default file is normal";
    instrument::loadKeys("/no/such/instrument.conf", true, &notes);
    EXPECT_EQ(notes.size(), 1u) << "a named file that cannot be read is noted";
}

// One text covers a '#' comment line, a section header, a trailing ';' comment, a CRLF ending, and
// both decimal and 0x values; keys it does not name keep their defaults.
TEST(InstrumentKeys, ParsesValuesOverTheDefaults) {
    std::vector<std::string> notes;
    const Keys k = instrument::parseKeys(
        "# site values\n[instrument]\nflash_protection_guard = 0x1234\n"
        "bootloader_flash_key1=17 ; decimal\r\nvalidation_signature = 0xBEEF\n",
        &notes);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(k.flashProtectionGuard, 0x1234);
    EXPECT_EQ(k.flashKey1, 17);
    EXPECT_EQ(k.flashKey2, 0xF1) << "absent: default";
    EXPECT_EQ(k.validationSignature, 0xBEEF);
    EXPECT_EQ(k.calibrationCommitKey, 0x7E2B);
}

// Each line is parsed alone and must leave both checked fields at their defaults and add exactly
// one note; 0x10000 and 256 show the guard is held to 16 bits and key2 to 8 bits.
TEST(InstrumentKeys, BadLinesKeepTheDefaultAndAreNoted) {
    const char* lines[] = {
        "flash_protection_guard = 0x10000",  // too large
        "flash_protection_guard = -1",
        "flash_protection_guard = 12abc",
        "flash_protection_guard =",
        "bootloader_flash_key2 = 256",
        "flash_protection_guard 0x1234",  // no '='
        "flash_guard = 1",                // unknown key
    };
    for (const char* line : lines) {
        std::vector<std::string> notes;
        const Keys k = instrument::parseKeys(line, &notes);
        EXPECT_EQ(k.flashProtectionGuard, 0x5AC3) << line;
        EXPECT_EQ(k.flashKey2, 0xF1) << line;
        EXPECT_EQ(notes.size(), 1u) << line;
    }
}

TEST(InstrumentKeys, ProcessValuesComeFromTheSettingsFile) {
    // The test needs HOME and XDG_CONFIG_HOME set in its environment.
    const std::string path = std::string(std::getenv("HOME")) + "/keys.conf";
    {
        std::ofstream f(path);
        f << "calibration_commit_key = 0x0102\n";
    }
    setenv("SCOPE_INSTRUMENT_SETTINGS", path.c_str(), 1);
    EXPECT_EQ(instrument::keysSettingsPath(), path);
    // The process-wide accessors reflect the file only after reloadKeys rereads
    // keysSettingsPath(); keys absent from the file stay at their defaults.
    instrument::reloadKeys();
    EXPECT_EQ(instrument::calibrationCommitKey(), 0x0102);
    EXPECT_EQ(instrument::flashProtectionGuard(), 0x5AC3);
    unsetenv("SCOPE_INSTRUMENT_SETTINGS");
    EXPECT_EQ(instrument::keysSettingsPath(),
              std::string(std::getenv("XDG_CONFIG_HOME")) + "/scopesuite/instrument.conf");
    // Back on the default path the commit key is expected at its default again, so that path must
    // not hold a file that sets it.
    instrument::reloadKeys();
    EXPECT_EQ(instrument::calibrationCommitKey(), 0x7E2B);
}

}  // namespace
