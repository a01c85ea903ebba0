// Values that ScopeCore and the instrument firmware must agree on: the
// flash-protection guard sent with request 0x28, the bootloader's flash key
// codes and validation signature, and the key that commits a calibration
// block (request 12).
//
// They are settings rather than constants so that a site whose instruments
// carry other values changes one file, not the code. Both ScopeCore and the
// virtual instrument read them through this library, so the two ends always
// agree.
//
// Settings file: the path in SCOPE_INSTRUMENT_SETTINGS, otherwise
// $XDG_CONFIG_HOME/scopesuite/instrument.conf (~/.config when XDG_CONFIG_HOME
// is unset). Lines of key=value; "#" or ";" start a comment; [sections] are
// ignored. Numbers are decimal or 0x-prefixed hex:
//
//   flash_protection_guard = 0x5AC3
//   bootloader_flash_key1  = 0xA5
//   bootloader_flash_key2  = 0xF1
//   validation_signature   = 0x5A3C
//   calibration_commit_key = 0x7E2B
//
// A key that is absent keeps its built-in default. A malformed or
// out-of-range value, an unknown key, or a file named by
// SCOPE_INSTRUMENT_SETTINGS that cannot be read also keeps the default and
// leaves one note on stderr.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace instrument {

struct Keys {
    uint16_t flashProtectionGuard = 0x5AC3;
    uint8_t flashKey1 = 0xA5;
    uint8_t flashKey2 = 0xF1;
    uint16_t validationSignature = 0x5A3C;
    uint16_t calibrationCommitKey = 0x7E2B;
};

// The built-in values.
Keys defaultKeys();

// The settings file this process reads (it may not exist).
std::string keysSettingsPath();

// Parses settings text over the defaults. Every line that is not used is
// described in `notes` (may be null).
Keys parseKeys(std::string_view text, std::vector<std::string>* notes);

// Reads `path` over the defaults. A missing file is noted only when
// `mustExist` is set.
Keys loadKeys(const std::string& path, bool mustExist, std::vector<std::string>* notes);

// The process-wide values, read once from keysSettingsPath(); notes go to
// stderr. Thread-safe.
Keys keys();
// Reads the settings file again (tests, or after the file changed).
void reloadKeys();

uint16_t flashProtectionGuard();
uint8_t bootloaderFlashKey1();
uint8_t bootloaderFlashKey2();
uint16_t validationSignature();
uint16_t calibrationCommitKey();

}  // namespace instrument
