// Text forms of what the instrument reports about itself: GUID, firmware
// version, serial number and family code. Pure functions, so that the rules
// clients match against stay in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scopecore::link {

// "%X-%X-%X-" of Data1..Data3 (standard GUID layout, little-endian), then the
// eight remaining bytes "%X" each with one "-" after the second. No zero
// padding anywhere: clients match the GUID in exactly this form.
std::string guidText(const uint8_t guid[16]);

// "major.minor (DD/MM/YY)" from the 5 firmware-information bytes (major, minor,
// day, month, two-digit year); one-digit fields get a leading "0".
std::string firmwareVersionText(const uint8_t info[5]);

// "%i.%i" of two version bytes.
std::string shortVersionText(uint8_t major, uint8_t minor);

// orv25 instruments behave as orvx2 and are reported as such.
std::string normalizeSerial(std::string_view familyCode);

struct FamilyCode {
    std::string code;  // the serial number cut at its first "_" (may end in "~")
    std::string bare;  // the same, cut also at its first "~"
};
FamilyCode parseFamily(std::string_view serialNumber);

// The maker's other products on the same bridge chip: never taken by "*".
bool isExcludedFamily(std::string_view bareFamily);

// A family code ending in "~" is a device running its bootloader.
bool isBootloaderFamily(std::string_view familyCode);

// Copies `text` into a fixed char field, cutting it so that it stays
// NUL-terminated.
template <std::size_t N>
void copyField(char (&field)[N], std::string_view text) {
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, n);
    field[n] = '\0';
}

}  // namespace scopecore::link
