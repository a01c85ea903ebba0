/*
 * Pure text helpers for the link code. They turn the raw GUID, firmware and version bytes that a
 * device reports into the strings that clients match on. They also split a serial number into its
 * family code and say whether a family is excluded or running its bootloader.
 */
#include "scopecore/link/device_text.h"

#include <array>
#include <cstdio>

namespace scopecore::link {

namespace {

// Uppercase hex with no padding: 10 gives "A" and 0x0F gives "F", not "0F".
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

// Pads only a single digit: 7 gives "07", while 12 and 123 stay as they are.
std::string twoDigits(unsigned v) {
    std::string s = std::to_string(v);
    return s.size() == 1 ? "0" + s : s;
}

}  // namespace

std::string guidText(const uint8_t g[16]) {
    // Bytes 0..3 are read little-endian: 01 02 00 00 gives 0x201, printed "201".
    const uint32_t data1 =
        uint32_t(g[0]) | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16 | uint32_t(g[3]) << 24;
    const uint32_t data2 = uint32_t(g[4]) | uint32_t(g[5]) << 8;
    const uint32_t data3 = uint32_t(g[6]) | uint32_t(g[7]) << 8;
    std::string s = hex(data1) + "-" + hex(data2) + "-" + hex(data3) + "-";
    for (int i = 8; i < 16; ++i) {
        s += hex(g[i]);
        // The dash goes only after byte 9, so bytes 8..9 form one group and bytes 10..15 the last.
        if (i == 9) s += "-";
    }
    return s;
}

std::string firmwareVersionText(const uint8_t info[5]) {
    return std::to_string(info[0]) + "." + std::to_string(info[1]) + " (" + twoDigits(info[2]) +
           "/" + twoDigits(info[3]) + "/" + twoDigits(info[4]) + ")";
}

std::string shortVersionText(uint8_t major, uint8_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string normalizeSerial(std::string_view familyCode) {
    if (familyCode == "orv25") return "orvx2";
    return std::string(familyCode);
}

FamilyCode parseFamily(std::string_view serialNumber) {
    FamilyCode f;
    // With no "_", find returns npos and substr keeps the whole string. "ab~_9" gives code "ab~"
    // and bare "ab"; "ab" gives "ab" for both.
    f.code = std::string(serialNumber.substr(0, serialNumber.find('_')));
    f.bare = f.code.substr(0, f.code.find('~'));
    return f;
}

bool isExcludedFamily(std::string_view bareFamily) {
    static constexpr std::array<std::string_view, 2> excludedFamilies{"pelqa", "pelsu"};
    for (auto f : excludedFamilies)
        if (f == bareFamily) return true;
    return false;
}

bool isBootloaderFamily(std::string_view familyCode) {
    return !familyCode.empty() && familyCode.back() == '~';
}

}  // namespace scopecore::link
