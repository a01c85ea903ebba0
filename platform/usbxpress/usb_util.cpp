/*
 * Parses the id setting into vendor/product pairs and tests a device's pair against them. It also
 * maps libusb error codes to bridge status codes according to the operation that failed, builds a
 * port-path name for a device, and picks a bulk endpoint pair out of an endpoint list. No function
 * here keeps state, so each works on plain values alone.
 */
#include "platform/usbxpress/usb_util.h"

#include <libusb.h>

#include <cstdio>

namespace usbx {
namespace {

// Only spaces and tabs are stripped, so " 10c4 " becomes "10c4", but a newline stays and makes the
// entry fail to parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// At most four digits are allowed, so value*16+digit never exceeds 0xffff and the cast drops no
// bits: "ea61" gives 0xea61 and "ffff" gives 65535. Any sign, prefix or inner blank is rejected.
std::optional<uint16_t> parseHex16(std::string_view s) {
    s = trim(s);
    if (s.empty() || s.size() > 4) return std::nullopt;
    uint16_t value = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
}

}  // namespace

// Splits on every comma and requires each piece to be a non-empty "hex:hex" entry. "10c4:ea61,
// 1234:5678" gives two ids. "10c4:ea61," fails on the empty last entry, and an empty text fails at
// once. Duplicate pairs are kept as given.
std::optional<std::vector<UsbId>> parseUsbIds(std::string_view text, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<std::vector<UsbId>> {
        if (error) {
            *error = "expected vvvv:pppp[,vvvv:pppp...] in hex, got \"" + std::string(text) +
                     "\" (" + why + ")";
        }
        return std::nullopt;
    };
    std::vector<UsbId> ids;
    std::string_view rest = text;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view entry = trim(rest.substr(0, comma));
        if (entry.empty()) return fail("empty entry");
        size_t colon = entry.find(':');
        if (colon == std::string_view::npos)
            return fail("no ':' in \"" + std::string(entry) + "\"");
        auto vendor = parseHex16(entry.substr(0, colon));
        // Everything after the first colon is the product, so "1:2:3" hands "2:3" to parseHex16,
        // which rejects it.
        auto product = parseHex16(entry.substr(colon + 1));
        if (!vendor || !product) {
            return fail("\"" + std::string(entry) + "\" is not two hex numbers of up to 4 digits");
        }
        ids.push_back({*vendor, *product});
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return ids;
}

// A linear scan, so an empty list matches no device.
bool matchesUsbIds(const std::vector<UsbId>& ids, uint16_t vendor, uint16_t product) {
    for (const UsbId& id : ids) {
        if (id.vendor == vendor && id.product == product) return true;
    }
    return false;
}

SI_STATUS statusFromLibusb(int libusbError, UsbOp op) {
    switch (libusbError) {
        case LIBUSB_SUCCESS:
            return SI_SUCCESS;
        case LIBUSB_ERROR_TIMEOUT:
            if (op == UsbOp::Read) return SI_READ_TIMED_OUT;
            if (op == UsbOp::Write) return SI_WRITE_TIMED_OUT;
            return SI_DEVICE_IO_FAILED;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            // A handle whose device went away is an I/O failure; at open time
            // the device simply is not there.
            return op == UsbOp::Open ? SI_DEVICE_NOT_FOUND : SI_DEVICE_IO_FAILED;
        // These are failures of the transfer itself, which callers see as read or write errors
        // when the operation was one of those.
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_PIPE:
        case LIBUSB_ERROR_OVERFLOW:
        case LIBUSB_ERROR_INTERRUPTED:
            if (op == UsbOp::Read) return SI_READ_ERROR;
            if (op == UsbOp::Write) return SI_WRITE_ERROR;
            return SI_DEVICE_IO_FAILED;
        case LIBUSB_ERROR_ACCESS:
        case LIBUSB_ERROR_BUSY:
            return SI_DEVICE_IO_FAILED;
        case LIBUSB_ERROR_INVALID_PARAM:
            return SI_INVALID_PARAMETER;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return SI_FUNCTION_NOT_SUPPORTED;
        default:  // LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_OTHER and anything newer
            return SI_SYSTEM_ERROR_CODE;
    }
}

// The bus number and each port become decimal numbers. Bus 1 with ports {2, 3} gives "usb:1-2.3".
// A null or empty port list gives "usb:1-0".
std::string usbLinkName(uint8_t bus, const uint8_t* ports, int portCount) {
    std::string name = "usb:" + std::to_string(bus) + "-";
    if (!ports || portCount <= 0) return name + "0";
    for (int i = 0; i < portCount; ++i) {
        if (i) name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

std::string hex4(uint16_t value) {
    char text[8];
    // The value is at most 0xffff, so four digits and the terminator fit in the buffer. 0x10c4
    // prints as "10c4" and 0x2 as "0002".
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

// Endpoints that are not bulk are skipped, and after that the first IN and the first OUT win. For
// an interrupt IN 0x81, a bulk IN 0x82 and a bulk OUT 0x02, the result is {0x82, 0x02} with the
// packet size of 0x82. The packet size comes only from the IN endpoint.
std::optional<BulkPair> findBulkPair(const std::vector<EndpointInfo>& endpoints) {
    std::optional<EndpointInfo> in, out;
    for (const EndpointInfo& ep : endpoints) {
        if ((ep.attributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (ep.address & LIBUSB_ENDPOINT_IN) {
            if (!in) in = ep;
        } else if (!out) {
            out = ep;
        }
    }
    if (!in || !out) return std::nullopt;
    return BulkPair{in->address, out->address, in->maxPacketSize};
}

}  // namespace usbx
