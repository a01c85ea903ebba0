/*
 * Loads the instrument key values from a settings file over the built-in defaults and keeps one
 * process-wide copy. parseKeys turns key=value text into a Keys; parseNumber checks each value,
 * and a note describes each rejected line. loadKeys reads a file and prefixes those notes with its
 * path. keys() loads once, on first use, under the store's mutex and returns a copy; reloadKeys
 * replaces that copy, and each single-value accessor goes through keys().
 */
#include "platform/instrument/keys.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

namespace instrument {
namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Decimal or 0x-hex, the whole text, no sign.
std::optional<unsigned long> parseNumber(std::string_view text) {
    // The 16-character limit counts any "0x" prefix. Text of exactly "0x" is not taken as hex, so
    // the 'x' fails the decimal digit check and nothing is returned.
    if (text.empty() || text.size() > 16) return std::nullopt;
    int base = 10;
    std::string digits(text);
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        const bool ok =
            base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!ok) return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    // The digits are already checked, so strtoul sees no sign or spaces. For example, "0x5AC3"
    // parses in base 16 as 23235; errno still catches overflow of unsigned long.
    const unsigned long v = std::strtoul(digits.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
    return v;
}

void note(std::vector<std::string>* notes, std::string text) {
    if (notes) notes->push_back(std::move(text));
}

struct Store {
    std::mutex mutex;
    bool loaded = false;
    Keys keys;
};

Store& store() {
    static Store s;
    return s;
}

Keys loadFromSettings() {
    std::vector<std::string> notes;
    const char* explicitPath = std::getenv("SCOPE_INSTRUMENT_SETTINGS");
    // A missing file at the default location is normal and stays silent; only a path set
    // explicitly through the variable must exist.
    const bool mustExist = explicitPath != nullptr && *explicitPath != '\0';
    Keys k = loadKeys(keysSettingsPath(), mustExist, &notes);
    for (const auto& n : notes) std::fprintf(stderr, "instrument settings: %s\n", n.c_str());
    return k;
}

}  // namespace

Keys defaultKeys() {
    return Keys{};
}

std::string keysSettingsPath() {
    if (const char* p = std::getenv("SCOPE_INSTRUMENT_SETTINGS"); p && *p) return p;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::string(x) + "/scopesuite/instrument.conf";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::string(h) + "/.config/scopesuite/instrument.conf";
    // With neither XDG_CONFIG_HOME nor HOME set, the path is relative to the working directory.
    return "scopesuite/instrument.conf";
}

Keys parseKeys(std::string_view text, std::vector<std::string>* notes) {
    Keys k = defaultKeys();
    int lineNo = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNo;
        // A "#" or ";" anywhere cuts the line, including one inside a value.
        if (const auto c = line.find_first_of("#;"); c != std::string_view::npos)
            line = line.substr(0, c);
        line = trim(line);
        // Section headers are skipped, so keys from every section land in the same Keys.
        if (line.empty() || line.front() == '[') continue;
        const auto eq = line.find('=');
        const std::string where = "line " + std::to_string(lineNo);
        if (eq == std::string_view::npos) {
            note(notes, where + ": no '=' in \"" + std::string(line) + "\", ignored");
            continue;
        }
        const std::string key(trim(line.substr(0, eq)));
        const std::string_view valueText = trim(line.substr(eq + 1));
        const auto value = parseNumber(valueText);
        // The field type comes from the reference, so a value is cast only after it is checked
        // against that field's maximum. For example, bootloader_flash_key1 = 0x1A5 (421) exceeds
        // 0xFF, so it is noted and the default stays.
        auto setValue = [&](auto& field, unsigned long max) {
            if (!value || *value > max) {
                note(notes, where + ": " + key + " = \"" + std::string(valueText) +
                                "\" is not a number from 0 to " + std::to_string(max) +
                                ", the built-in default is used");
                return;
            }
            field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
        };
        // Key names must match exactly, with no case folding. A key given twice takes its last
        // valid value.
        if (key == "flash_protection_guard") {
            setValue(k.flashProtectionGuard, 0xFFFF);
        } else if (key == "bootloader_flash_key1") {
            setValue(k.flashKey1, 0xFF);
        } else if (key == "bootloader_flash_key2") {
            setValue(k.flashKey2, 0xFF);
        } else if (key == "validation_signature") {
            setValue(k.validationSignature, 0xFFFF);
        } else if (key == "calibration_commit_key") {
            setValue(k.calibrationCommitKey, 0xFFFF);
        } else {
            note(notes, where + ": unknown key \"" + key + "\", ignored");
        }
    }
    return k;
}

Keys loadKeys(const std::string& path, bool mustExist, std::vector<std::string>* notes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (mustExist) note(notes, "cannot read " + path + ", the built-in values are used");
        return defaultKeys();
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> local;
    // Notes gather in a local list first so that each can be prefixed with the path.
    Keys k = parseKeys(text.str(), &local);
    for (auto& n : local) note(notes, path + " " + n);
    return k;
}

Keys keys() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    // The first caller loads the file while holding the lock, so concurrent first calls read the
    // file only once.
    if (!s.loaded) {
        s.keys = loadFromSettings();
        s.loaded = true;
    }
    return s.keys;
}

void reloadKeys() {
    Store& s = store();
    // The file is read before the lock is taken, so a slow read does not block keys(). Of
    // concurrent reloads, the last to take the lock wins.
    Keys k = loadFromSettings();
    std::lock_guard lock(s.mutex);
    s.keys = k;
    s.loaded = true;
}

// Each accessor locks and copies the whole Keys, so two calls may see different values if a reload
// runs between them.
uint16_t flashProtectionGuard() {
    return keys().flashProtectionGuard;
}
uint8_t bootloaderFlashKey1() {
    return keys().flashKey1;
}
uint8_t bootloaderFlashKey2() {
    return keys().flashKey2;
}
uint16_t validationSignature() {
    return keys().validationSignature;
}
uint16_t calibrationCommitKey() {
    return keys().calibrationCommitKey;
}

}  // namespace instrument
