// Device-free pieces of the libusb backend.
#include "platform/usbxpress/usb_util.h"

#include <gtest/gtest.h>
#include <libusb.h>

namespace usbx {
namespace {

// Accepted settings are comma-separated vendor:product pairs of one to four hex digits in either
// case, with spaces allowed around each pair; the result keeps the pairs in the order given.
TEST(UsbIds, ParsesValidSettings) {
    struct Case {
        const char* text;
        std::vector<UsbId> ids;
    };
    const Case cases[] = {
        {"10c4:ea61", {{0x10c4, 0xea61}}},
        {"10C4:EA61", {{0x10c4, 0xea61}}},
        {"10c4:ea61,1234:5678", {{0x10c4, 0xea61}, {0x1234, 0x5678}}},
        {" 10c4:ea61 , 1:2 ", {{0x10c4, 0xea61}, {0x0001, 0x0002}}},
        {"ffff:fffe", {{0xffff, 0xfffe}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto ids = parseUsbIds(c.text, &error);
        ASSERT_TRUE(ids) << error;
        EXPECT_EQ(*ids, c.ids);
    }
}

// Any malformed text is refused: an empty entry, a missing or extra colon, a fifth digit, a 0x
// prefix, a non-hex digit, another separator, or a space inside a pair. The reason names the
// expected form vvvv:pppp and quotes the whole input.
TEST(UsbIds, RefusesMalformedSettingsWithAReason) {
    const char* cases[] = {"",           "10c4",       "10c4:",       ":ea61",
                           "10c4:ea61,", ",10c4:ea61", "10c4:ea61:1", "12345:0001",
                           "0x10:0x20",  "zzzz:0001",  "10c4;ea61",   "10 c4:ea61"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseUsbIds(text, &error));
        EXPECT_NE(error.find("vvvv:pppp"), std::string::npos) << error;
        EXPECT_NE(error.find(std::string("\"") + text + "\""), std::string::npos) << error;
    }
    EXPECT_FALSE(parseUsbIds("nonsense", nullptr));  // no reason wanted
}

// The default setting parses to a list that matches 10c4:ea61 but not a neighbouring product id,
// and an empty list matches no device.
TEST(UsbIds, DefaultIsTheBridgeChip) {
    auto ids = parseUsbIds(kDefaultUsbIds, nullptr);
    ASSERT_TRUE(ids);
    EXPECT_TRUE(matchesUsbIds(*ids, 0x10c4, 0xea61));
    EXPECT_FALSE(matchesUsbIds(*ids, 0x10c4, 0xea60));
    EXPECT_FALSE(matchesUsbIds({}, 0x10c4, 0xea61));
}

// The mapping depends on the operation. A time-out becomes a read or write time-out only on a
// transfer; I/O, pipe, overflow and interrupted errors become read or write errors on transfers
// but a device I/O failure on open. Codes libusb does not define, such as -1234, fall to the
// system error status.
TEST(UsbStatus, LibusbErrorsMapToBridgeStatuses) {
    struct Case {
        int error;
        SI_STATUS open, read, write;
    };
    const Case cases[] = {
        {LIBUSB_SUCCESS, SI_SUCCESS, SI_SUCCESS, SI_SUCCESS},
        {LIBUSB_ERROR_TIMEOUT, SI_DEVICE_IO_FAILED, SI_READ_TIMED_OUT, SI_WRITE_TIMED_OUT},
        {LIBUSB_ERROR_NO_DEVICE, SI_DEVICE_NOT_FOUND, SI_DEVICE_IO_FAILED, SI_DEVICE_IO_FAILED},
        {LIBUSB_ERROR_NOT_FOUND, SI_DEVICE_NOT_FOUND, SI_DEVICE_IO_FAILED, SI_DEVICE_IO_FAILED},
        {LIBUSB_ERROR_IO, SI_DEVICE_IO_FAILED, SI_READ_ERROR, SI_WRITE_ERROR},
        {LIBUSB_ERROR_PIPE, SI_DEVICE_IO_FAILED, SI_READ_ERROR, SI_WRITE_ERROR},
        {LIBUSB_ERROR_OVERFLOW, SI_DEVICE_IO_FAILED, SI_READ_ERROR, SI_WRITE_ERROR},
        {LIBUSB_ERROR_INTERRUPTED, SI_DEVICE_IO_FAILED, SI_READ_ERROR, SI_WRITE_ERROR},
        {LIBUSB_ERROR_ACCESS, SI_DEVICE_IO_FAILED, SI_DEVICE_IO_FAILED, SI_DEVICE_IO_FAILED},
        {LIBUSB_ERROR_BUSY, SI_DEVICE_IO_FAILED, SI_DEVICE_IO_FAILED, SI_DEVICE_IO_FAILED},
        {LIBUSB_ERROR_INVALID_PARAM, SI_INVALID_PARAMETER, SI_INVALID_PARAMETER,
         SI_INVALID_PARAMETER},
        {LIBUSB_ERROR_NOT_SUPPORTED, SI_FUNCTION_NOT_SUPPORTED, SI_FUNCTION_NOT_SUPPORTED,
         SI_FUNCTION_NOT_SUPPORTED},
        {LIBUSB_ERROR_NO_MEM, SI_SYSTEM_ERROR_CODE, SI_SYSTEM_ERROR_CODE, SI_SYSTEM_ERROR_CODE},
        {LIBUSB_ERROR_OTHER, SI_SYSTEM_ERROR_CODE, SI_SYSTEM_ERROR_CODE, SI_SYSTEM_ERROR_CODE},
        {-1234, SI_SYSTEM_ERROR_CODE, SI_SYSTEM_ERROR_CODE, SI_SYSTEM_ERROR_CODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(libusb_error_name(c.error));
        EXPECT_EQ(statusFromLibusb(c.error, UsbOp::Open), c.open);
        EXPECT_EQ(statusFromLibusb(c.error, UsbOp::Read), c.read);
        EXPECT_EQ(statusFromLibusb(c.error, UsbOp::Write), c.write);
    }
    // A time-out outside a transfer is not a read or write time-out: callers
    // would take it for a quiet pipe.
    EXPECT_EQ(statusFromLibusb(LIBUSB_ERROR_TIMEOUT, UsbOp::Control), SI_DEVICE_IO_FAILED);
}

// The name is the bus number, a dash and the first `count` ports of the path joined by dots: bus 3
// with ports {2, 3, 1} gives usb:3-2.3.1, and bus 1 with one port gives usb:1-2. With no ports the
// path reads 0. hex4 always gives four lowercase digits.
TEST(UsbNames, LinkNameIsThePlaceOnTheBus) {
    const uint8_t hub[] = {2, 3, 1};
    EXPECT_EQ(usbLinkName(1, hub, 1), "usb:1-2");
    EXPECT_EQ(usbLinkName(3, hub, 3), "usb:3-2.3.1");
    EXPECT_EQ(usbLinkName(0, nullptr, 0), "usb:0-0");
    EXPECT_EQ(hex4(0x10c4), "10c4");
    EXPECT_EQ(hex4(0x0001), "0001");
}

// Interrupt endpoints are skipped. The first bulk endpoint with bit 7 set is IN and the first
// without it is OUT; later ones, such as 0x82 after 0x81, are ignored. The packet size comes from
// the IN endpoint, and without both directions there is no pair.
TEST(UsbEndpoints, FindsTheBulkPairWhateverElseTheInterfaceHas) {
    constexpr uint8_t bulk = LIBUSB_TRANSFER_TYPE_BULK;
    constexpr uint8_t interrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;
    struct Case {
        const char* name;
        std::vector<EndpointInfo> endpoints;
        std::optional<BulkPair> pair;
    };
    const Case cases[] = {
        {"plain pair", {{0x81, bulk, 64}, {0x01, bulk, 64}}, BulkPair{0x81, 0x01, 64}},
        {"interrupt first",
         {{0x83, interrupt, 8}, {0x02, bulk, 512}, {0x82, bulk, 512}},
         BulkPair{0x82, 0x02, 512}},
        {"first of each kept",
         {{0x01, bulk, 64}, {0x81, bulk, 64}, {0x82, bulk, 64}},
         BulkPair{0x81, 0x01, 64}},
        {"no OUT", {{0x81, bulk, 64}, {0x02, interrupt, 64}}, std::nullopt},
        {"no IN", {{0x01, bulk, 64}}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = findBulkPair(c.endpoints);
        // Presence is checked first so that both optionals are dereferenced only when each holds a
        // pair.
        ASSERT_EQ(pair.has_value(), c.pair.has_value());
        if (!pair) continue;
        EXPECT_EQ(pair->in, c.pair->in);
        EXPECT_EQ(pair->out, c.pair->out);
        EXPECT_EQ(pair->inPacketSize, c.pair->inPacketSize);
    }
}

}  // namespace
}  // namespace usbx
