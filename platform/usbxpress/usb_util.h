// Pure helpers of the libusb backend, kept apart so that they can be tested
// without a device or a USB stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usbxpress/SiUSBXp.h"

namespace usbx {

// The vendor/product pair a real instrument's bridge answers with.
inline constexpr const char* kDefaultUsbIds = "10c4:ea61";

struct UsbId {
    uint16_t vendor = 0;
    uint16_t product = 0;
    bool operator==(const UsbId&) const = default;
};

// Parses "vvvv:pppp[,vvvv:pppp...]" (1 to 4 hex digits each, blanks around
// entries allowed). Nothing on malformed text, with the reason in *error.
std::optional<std::vector<UsbId>> parseUsbIds(std::string_view text, std::string* error);

bool matchesUsbIds(const std::vector<UsbId>& ids, uint16_t vendor, uint16_t product);

// What the failing libusb call was doing decides between the read, write and
// general codes.
enum class UsbOp { Open, Read, Write, Control };

// Maps a libusb_error (or LIBUSB_SUCCESS) to the bridge status a caller sees.
SI_STATUS statusFromLibusb(int libusbError, UsbOp op);

// Stable name of a device by its place on the bus: "usb:<bus>-<port.port...>".
// Survives replugging into the same socket, unlike the device address.
std::string usbLinkName(uint8_t bus, const uint8_t* ports, int portCount);

// Four lower-case hex digits, as in the id setting.
std::string hex4(uint16_t value);

struct EndpointInfo {
    uint8_t address = 0;     // bit 7 set for IN
    uint8_t attributes = 0;  // transfer type in bits 0..1
    uint16_t maxPacketSize = 0;
};

struct BulkPair {
    uint8_t in = 0;
    uint8_t out = 0;
    uint16_t inPacketSize = 0;
};

// The first bulk IN and the first bulk OUT endpoint; nothing if either is
// missing.
std::optional<BulkPair> findBulkPair(const std::vector<EndpointInfo>& endpoints);

}  // namespace usbx
