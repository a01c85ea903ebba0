/*
 * Reads the USB bridge's device list through the SiUSBXp library and checks it for an instrument
 * in its bootloader. bridge_serials asks for the count, caps it at kMaxDevices and collects each
 * index's serial string, skipping indices whose read fails. bootloader_device_present runs
 * serial_in_bootloader over that list.
 */
#include "benchscope/shell/bridge_probe.h"

#include <algorithm>

#include "platform/usbxpress/SiUSBXp.h"

namespace bench::shell {

namespace {
// More than the bridge library can ever list; a bound against a broken count.
constexpr uint32_t kMaxDevices = 128;
}  // namespace

std::vector<std::string> bridge_serials() {
    std::vector<std::string> out;
    uint32_t count = 0;
    // A failed count gives an empty list, the same as no device.
    if (SI_GetNumDevices(&count) != SI_SUCCESS) return out;
    count = std::min(count, kMaxDevices);
    for (uint32_t i = 0; i < count; ++i) {
        char buffer[SI_MAX_DEVICE_STRLEN + 1] = {};
        if (SI_GetProductString(i, buffer, SI_RETURN_SERIAL_NUMBER) != SI_SUCCESS) continue;
        // Forces a terminator even if the library filled the whole buffer.
        buffer[SI_MAX_DEVICE_STRLEN] = 0;
        out.emplace_back(buffer);
    }
    return out;
}

bool serial_in_bootloader(std::string_view serial) {
    // The family is the text before the first '_', or the whole string when there is none.
    // "orvx2~_000001" gives "orvx2~", which is true. "orvx2_000001" is false, and so is "".
    const std::string_view family = serial.substr(0, serial.find('_'));
    return !family.empty() && family.back() == '~';
}

bool bootloader_device_present() {
    const auto serials = bridge_serials();
    return std::any_of(serials.begin(), serials.end(),
                       [](const std::string& s) { return serial_in_bootloader(s); });
}

}  // namespace bench::shell
