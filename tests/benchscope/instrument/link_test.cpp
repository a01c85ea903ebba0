/*
 * Tests the byte-level link. This covers CommandHeader's eight-byte encoding, the identify and
 * firmware texts, and TransferLink over FakePort, which records each transfer, fills read buffers
 * with 0x5A and returns a scripted outcome. TransferLink does nothing until set_open(true), except
 * for pipe_read. It sends commands with a setup packet on pipe 0 and reads replies on pipe 0x83,
 * each with its own timeout. Transfer errors are reported only when enabled, while a failing call
 * throws LinkError. The last group covers family rules and hot-plug name matching.
 */
#include <gtest/gtest.h>

#include <vector>

#include "benchscope/instrument/device_binding.h"
#include "benchscope/instrument/device_link.h"
#include "benchscope/instrument/requests.h"

namespace bench::instrument {
namespace {

TEST(CommandHeader, BytesAreLittleEndianAfterTheRequestType) {
    CommandHeader h = CommandHeader::make(request::kStartAnalog, 0x1234, 0xFFFE);
    h.length = 12;
    const auto b = h.bytes();
    // Byte 0 is the fixed type 0x40, then the request. Value, index and length follow as 16-bit
    // little-endian, so 0x1234 becomes 0x34 0x12, and from_bytes must give back the same header.
    EXPECT_EQ(b, (std::array<uint8_t, 8>{0x40, 5, 0x34, 0x12, 0xFE, 0xFF, 12, 0}));
    EXPECT_EQ(CommandHeader::from_bytes(b.data()), h);
}

TEST(ReplyTexts, IdentifyAndFirmwareVersion) {
    EXPECT_EQ(identify_text(0xAA), "In main application (ID=0xaa)");
    EXPECT_EQ(identify_text(0x55), "In boot loader (ID=0x55)");
    // Any other ID is shown as an error, in upper-case hex without the 0x prefix.
    EXPECT_EQ(identify_text(0x0B), "Error (ID=0B)");

    const uint8_t v[5] = {2, 7, 5, 3, 9};
    EXPECT_EQ(firmware_version_text(v, 5), "2.7 (05/03/09)");
    EXPECT_EQ(firmware_version_text(v, 4), "?.? (?\?/?\?/?\?)");
    EXPECT_EQ(firmware_version_text(nullptr, 5), "?.? (?\?/?\?/?\?)");
}

// Records what reaches the device object.
struct FakePort : TransferPort {
    struct Call {
        uint32_t pipe;
        bool read;
        uint32_t size;
        bool has_setup;
        std::array<uint8_t, 8> setup{};
        std::vector<uint8_t> data;
        uint32_t timeout;
    };
    std::vector<Call> calls;
    std::vector<uint32_t> sleeps;
    int resets = 0;
    TransferOutcome answer;

    TransferOutcome transfer(uint32_t pipe, bool read, uint32_t, uint8_t* buffer, uint32_t size,
                             const uint8_t* setup8, uint32_t timeout_ms) override {
        Call c{pipe, read, size, setup8 != nullptr, {}, {}, timeout_ms};
        if (setup8) std::copy(setup8, setup8 + 8, c.setup.begin());
        if (!read && buffer) c.data.assign(buffer, buffer + size);
        if (read && buffer) std::fill(buffer, buffer + size, uint8_t{0x5A});
        calls.push_back(c);
        return answer;
    }
    void reset_device() override { ++resets; }
    void sleep_ms(uint32_t ms) override { sleeps.push_back(ms); }
};

struct TransferLinkTest : ::testing::Test {
    FakePort port;
    // 70 ms is the send timeout, 80 ms the reply timeout and 90 ms the reset pause, with error
    // reporting on. The tests below show which number feeds which call.
    LinkSettings settings{70, 80, 90, true};
    TransferLink link{port, settings};
    std::vector<std::string> messages;
    void SetUp() override {
        link.set_error_reporter([this](const std::string& m) { messages.push_back(m); });
    }
};

TEST_F(TransferLinkTest, WithoutAnInstrumentEveryCommandIsASilentNoOp) {
    // The port would fail with error 0x04, but the link was never opened, so nothing reaches the
    // port and nothing is reported.
    port.answer.error = 0x04;
    uint8_t payload[12] = {};
    uint8_t reply[4];
    EXPECT_EQ(link.send_command(CommandHeader::make(1), payload, 12), 0);
    EXPECT_EQ(link.read_reply(reply, 4), 0);
    link.device_stop();
    EXPECT_TRUE(port.calls.empty());
    EXPECT_EQ(port.resets, 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(TransferLinkTest, SendCommandWritesHeaderWithLengthAndPayload) {
    link.set_open(true);
    port.answer.transferred = 3;
    const uint8_t payload[3] = {7, 8, 9};
    EXPECT_EQ(link.send_command(CommandHeader::make(8, 1, 64), payload, 3), 3);
    ASSERT_EQ(port.calls.size(), 1u);
    const auto& c = port.calls[0];
    EXPECT_EQ(c.pipe, 0u);
    EXPECT_FALSE(c.read);
    EXPECT_EQ(c.timeout, 70u);
    // send_command fills the header's length with the 3 payload bytes and returns the port's
    // transferred count.
    EXPECT_EQ(c.setup, (std::array<uint8_t, 8>{0x40, 8, 1, 0, 64, 0, 3, 0}));
    EXPECT_EQ(c.data, (std::vector<uint8_t>{7, 8, 9}));
}

TEST_F(TransferLinkTest, ReadReplyUsesTheDataPipeAndClampsTheCount) {
    link.set_open(true);
    port.answer.transferred = 999;  // a confused device must not overrun the caller
    uint8_t reply[5] = {};
    // The returned count is limited to the 5 bytes asked for.
    EXPECT_EQ(link.read_reply(reply, 5), 5);
    const auto& c = port.calls.at(0);
    EXPECT_EQ(c.pipe, 0x83u);
    EXPECT_TRUE(c.read);
    EXPECT_FALSE(c.has_setup);
    EXPECT_EQ(c.timeout, 80u);
}

TEST_F(TransferLinkTest, TransferErrorsAreShownOnlyWhenAskedFor) {
    link.set_open(true);
    port.answer.error = 0x0D;
    uint8_t b[1];
    link.read_reply(b, 1);
    ASSERT_EQ(messages.size(), 1u);
    // The message gives the code in lower-case hex with no prefix.
    EXPECT_EQ(messages[0],
              "Во время обмена произошла ошибка.\rКод ошибки:        d\rОписание: "
              "Истекло время ожидания чтения");

    LinkSettings quiet = settings;
    quiet.show_exchange_error = false;
    TransferLink silent(port, quiet);
    silent.set_open(true);
    silent.set_error_reporter([this](const std::string& m) { messages.push_back(m); });
    // A link with reporting off meets the same port error but adds no message.
    silent.send_command(CommandHeader::make(2), nullptr, 0);
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(TransferLinkTest, PipeReadIgnoresTheOpenStateAndReturnsTheStatus) {
    port.answer = {true, "", 0x0D, 100};
    uint8_t buf[512];
    const CommandHeader h = CommandHeader::make(6, 2);
    // pipe_read runs on a closed link, passes its own timeout and setup, and returns the error and
    // count without reporting them.
    const PipeResult r = link.pipe_read(0, true, 500, &h, buf, 512);
    EXPECT_EQ(r.error, 0x0Du);
    EXPECT_EQ(r.transferred, 100u);
    ASSERT_EQ(port.calls.size(), 1u);
    EXPECT_EQ(port.calls[0].timeout, 500u);
    EXPECT_EQ(port.calls[0].setup[1], 6);
    EXPECT_TRUE(messages.empty());
}

TEST_F(TransferLinkTest, AFailingCallRaises) {
    link.set_open(true);
    // A failed call, as opposed to a transfer error, throws from send_command and pipe_read alike.
    port.answer = {false, "E_FAIL", 0, 0};
    EXPECT_THROW(link.send_command(CommandHeader::make(1), nullptr, 0), LinkError);
    uint8_t buf[4];
    EXPECT_THROW(link.pipe_read(0x83, true, 10, nullptr, buf, 4), LinkError);
}

TEST_F(TransferLinkTest, DeviceStopResetsAndWaitsTheResetPause) {
    link.set_open(true);
    link.device_stop();
    EXPECT_EQ(port.resets, 1);
    // device_stop resets the device once, then sleeps the reset pause from LinkSettings.
    EXPECT_EQ(port.sleeps, std::vector<uint32_t>{90});
}

}  // namespace
}  // namespace bench::instrument

namespace bench::instrument {
namespace {

TEST(DeviceBinding, KindFollowsTheOpenedFamilyAndTheSerial) {
    EXPECT_EQ(kOpenFamilies[0], "orvx2");
    EXPECT_EQ(kOpenFamilies[3], "oltde");
    // The kind follows the opened family even though the serial starts with orvx2. An orv25 also
    // counts as orvx2, so it gets the Orvx2 layout and top range 10, while ofull gets the Older
    // layout and 7.
    const DeviceKind orv25 = device_kind("orv25", "orvx2_0042");
    EXPECT_TRUE(orv25.is_orv25);
    EXPECT_TRUE(orv25.is_orvx2);
    EXPECT_EQ(calibration_layout(orv25), CalibrationLayout::Orvx2);
    EXPECT_EQ(top_range(orv25), 10);
    const DeviceKind ofull = device_kind("ofull", "ofull_0001");
    EXPECT_FALSE(ofull.is_orvx2);
    EXPECT_EQ(calibration_layout(ofull), CalibrationLayout::Older);
    EXPECT_EQ(top_range(ofull), 7);
    // A serial ending in ~ is taken as a boot loader, while an underscore serial is not.
    EXPECT_TRUE(in_bootloader("orvx2~"));
    EXPECT_FALSE(in_bootloader("orvx2_1"));
}

TEST(DeviceBinding, HotPlugNamesAreComparedInUpperCase) {
    // Arrival names are compared after upper-casing, so lower-case device paths still match.
    EXPECT_TRUE(arrival_concerns_instrument(
        "\\\\?\\usb#vid_10c4&pid_ea61#0001#{3c5e1462-5695-4e18-876b-f3f3d08aaf18}"));
    EXPECT_FALSE(
        arrival_concerns_instrument("\\\\?\\usb#vid_046d#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"));
    // A different device of the same class leaves the link open.
    EXPECT_TRUE(removal_concerns_link("\\\\?\\USB#A#{3c5e}", "\\\\?\\usb#a#{3C5E}"));
    EXPECT_FALSE(removal_concerns_link("\\\\?\\usb#b#{3c5e}", "\\\\?\\usb#a#{3c5e}"));
    // Two empty names do not count as the link's device.
    EXPECT_FALSE(removal_concerns_link("", ""));
}

}  // namespace
}  // namespace bench::instrument
