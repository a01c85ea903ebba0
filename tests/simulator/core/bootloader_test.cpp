// The bootloader: switching into it, its commands and status bytes, a full
// update, and what the main program reports afterwards.
#include "platform/instrument/keys.h"
#include "tests/simulator/core/bl_host.h"

namespace {

using namespace simtest;

// Both CRCs are checked against the standard check string "123456789", whose CRC-16/KERMIT value
// is 0x2189. This makes the host's CRC a reference that does not depend on the simulator.
TEST(PageCrc, KermitCheckValue) {
    const std::string nine = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(nine.data());
    EXPECT_EQ(hostPageCrc(p, nine.size()), 0x2189);
    EXPECT_EQ(sim::crc16Kermit(p, nine.size()), 0x2189);
}

// Versions 0x80 to 0x84 map to a last flash page; anything outside that range gives -1. For
// example, 0x84 gives page 123, the last page used by the full-update tests.
TEST(BootloaderVersions, LastPageFollowsTheVersionByte) {
    EXPECT_EQ(sim::lastPageFor(0x80), 27);
    EXPECT_EQ(sim::lastPageFor(0x81), 29);
    EXPECT_EQ(sim::lastPageFor(0x82), 29);
    EXPECT_EQ(sim::lastPageFor(0x83), 62);
    EXPECT_EQ(sim::lastPageFor(0x84), 123);
    EXPECT_EQ(sim::lastPageFor(0x85), -1);
    EXPECT_EQ(sim::lastPageFor(0x7F), -1);
}

class Bootloader : public SimTest {
protected:
    const std::string id = "orvx2_000001";

    // Request 3, then the device comes back in its bootloader.
    void enterBootloader() {
        // Request 3 makes the device drop off and come back under a new link name. The first event
        // is the departure of the main link and the second the arrival of the bootloader link. The
        // serial gains a '~' after its family prefix.
        openLink();
        const std::string mainLink = bench.status(id).linkName;
        ASSERT_EQ(write(request(3)), SI_SUCCESS);
        EXPECT_EQ(read(1, 10).status, SI_DEVICE_IO_FAILED) << "the old link is gone";
        ASSERT_TRUE(bench.waitForEvents());
        const auto seen = events.take();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_FALSE(seen[0].first);
        EXPECT_EQ(seen[0].second, mainLink);
        EXPECT_TRUE(seen[1].first);
        EXPECT_EQ(seen[1].second, bench.status(id).linkName);
        EXPECT_NE(seen[1].second, mainLink);
        EXPECT_EQ(serialOf(0), "orvx2~_000001");
        // The old handle is dead, so a fresh link is opened to talk to the bootloader.
        openLink();
    }

    void leaveBootloader() {
        BootloaderHost host(*link);
        // Command 0x05 resets the device. No reply is read (replyBytes 0) because the device
        // re-enumerates. The dead link is then dropped and reopened.
        ASSERT_EQ(host.command({0x05}, 0).status, SI_SUCCESS);
        ASSERT_TRUE(bench.waitForEvents());
        link.reset();
        openLink();
    }
};

TEST_F(Bootloader, SwitchIdentifyAndInfoBlock) {
    enterBootloader();
    EXPECT_EQ(bench.status(id).mode, sim::Mode::Bootloader);
    // BenchScope's identify arrives as a whole request header.
    ASSERT_EQ(write(request(4, 11)), SI_SUCCESS);
    // In the bootloader, identify answers 0x55, whereas the main program answers 0xAA.
    EXPECT_EQ(read(1).bytes, (Bytes{0x55}));

    BootloaderHost host(*link);
    const Bytes info = host.info();
    ASSERT_EQ(info.size(), 9u);
    // Info bytes 6 and 7 hold the signature, high byte first. Byte 8 is the bootloader version;
    // 0x84 maps to last page 123.
    EXPECT_EQ(info[6] << 8 | info[7], instrument::validationSignature())
        << "the main program was valid";
    EXPECT_EQ(info[8], 0x84);
}

TEST_F(Bootloader, ResetWithoutUpdateBootsTheMainProgramAgain) {
    enterBootloader();
    leaveBootloader();
    EXPECT_EQ(serialOf(0), "orvx2_000001");
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
}

TEST_F(Bootloader, FullUpdateReportsTheStampedVersion) {
    enterBootloader();
    const sim::FirmwareInfo version{3, 1, 2, 3, 24};
    const Bytes image = sim::makeFirmwareImage(123, version, 77);
    // Last page 123 means pages 0 through 123, so the image is 124 × 512 = 63488 bytes.
    ASSERT_EQ(image.size(), 124u * 512);
    EXPECT_EQ(image[image.size() - 2], 3) << "the host reads major, minor here";
    EXPECT_EQ(image[image.size() - 1], 1);

    BootloaderHost host(*link);
    const auto keys = instrument::keys();
    ASSERT_EQ(host.upload(image, 123, keys.flashKey1, keys.flashKey2, keys.validationSignature), 0);

    const Bytes flash = bench.flash(id);
    // The check starts at byte 9 × 512 = 4608 because upload writes pages from 9 onward. It stops
    // before the last two bytes, which upload forces to 0xFF.
    for (size_t i = 9 * 512; i < image.size() - 2; ++i)
        ASSERT_EQ(flash[i], image[i]) << "flash byte " << i;

    leaveBootloader();
    EXPECT_EQ(serialOf(0), "orvx2_000001");
    // Request 10 returns the five version bytes stamped into the image.
    EXPECT_EQ(exchange(10).bytes, (Bytes{3, 1, 2, 3, 24}));
}

TEST_F(Bootloader, DeviceStartingInItsBootloaderIsUpdatedToo) {
    // Reenumerate delay 0 keeps the mode switches fast. bootloader_mode makes the device start in
    // its bootloader with its signature erased.
    configure({{"speed", "max"},
               {"reenumerate_ms", 0},
               {"devices", {{{"serial", "ofull_000009"}, {"bootloader_mode", true}}}}});
    EXPECT_EQ(serialOf(0), "ofull~_000009");
    openLink();
    BootloaderHost host(*link);
    const Bytes info = host.info();
    ASSERT_EQ(info.size(), 9u);
    EXPECT_EQ(info[6], 0xFF) << "signature erased";
    EXPECT_EQ(info[7], 0xFF);
    // Version 0x80 maps to last page 27, so the upload below uses an image sized for 27.
    EXPECT_EQ(info[8], 0x80);

    // Reset alone leaves it in the bootloader: there is no valid program.
    ASSERT_EQ(host.command({0x05}, 0).status, SI_SUCCESS);
    ASSERT_TRUE(bench.waitForEvents());
    EXPECT_EQ(serialOf(0), "ofull~_000009");

    openLink();
    BootloaderHost again(*link);
    const auto keys = instrument::keys();
    ASSERT_EQ(again.upload(sim::makeFirmwareImage(27, {1, 9, 1, 1, 20}), 27, keys.flashKey1,
                           keys.flashKey2, keys.validationSignature),
              0);
    ASSERT_EQ(again.command({0x05}, 0).status, SI_SUCCESS);
    ASSERT_TRUE(bench.waitForEvents());
    EXPECT_EQ(serialOf(0), "ofull_000009");
    openLink();
    EXPECT_EQ(exchange(10).bytes, (Bytes{1, 9, 1, 1, 20}));
}

TEST_F(Bootloader, StatusBytesOfRefusedCommands) {
    enterBootloader();
    BootloaderHost host(*link);
    const auto keys = instrument::keys();
    // Page 200 lies beyond last page 123, while page 20 lies in the writable range.
    EXPECT_NE(host.status({0x01, 200}), 0) << "page past the last one";
    EXPECT_EQ(host.status({0x01, 20}), 0);
    EXPECT_NE(host.status({0x02}), 0) << "erase without flash keys";
    EXPECT_NE(host.status({0x06, static_cast<uint8_t>(keys.flashKey1 ^ 1), keys.flashKey2}), 0)
        << "wrong keys";
    EXPECT_NE(host.status({0x02}), 0) << "wrong keys do not unlock";
    EXPECT_EQ(host.status({0x06, keys.flashKey1, keys.flashKey2}), 0);
    EXPECT_EQ(host.status({0x02}), 0);
    EXPECT_EQ(host.status({0x01, 3}), 0);
    // Page 3 is below page 9, where uploads begin, and erasing it is refused even with valid keys.
    EXPECT_NE(host.status({0x02}), 0) << "the bootloader's own pages";
    EXPECT_EQ(host.status({0x07, 0x34, 0x12}), 3) << "signature not erased";

    // A page-write command is 258 bytes: the code, the half index, then 256 data bytes. Half index
    // 2 does not exist.
    Bytes half{0x03, 2};
    half.resize(258, 0);
    EXPECT_NE(host.status(half), 0) << "no half 2";
    // A short read with nothing arriving confirms the refusal sent exactly one status byte.
    EXPECT_EQ(read(1, 10).bytes.size(), 0u) << "a refused half answers one byte only";

    // Without keys the first status accepts the data and the second refuses.
    EXPECT_EQ(host.status({0x06, 0, 0}), 0);
    EXPECT_EQ(host.status({0x01, 20}), 0);
    half[1] = 0;
    const auto r = host.command(half, 2);
    ASSERT_EQ(r.bytes.size(), 2u);
    EXPECT_EQ(r.bytes[0], 0);
    EXPECT_NE(r.bytes[1], 0);

    // Identify still answers, unknown bytes are ignored.
    ASSERT_EQ(write({0xEE, 0x42}), SI_SUCCESS);
    ASSERT_EQ(write(request(4)), SI_SUCCESS);
    EXPECT_EQ(read(2, 20).bytes, (Bytes{0x55}));
}

TEST_F(Bootloader, CommandsSplitAcrossWrites) {
    enterBootloader();
    const auto keys = instrument::keys();
    // The bytes 0x06 key1 | key2 0x01 | 30 are parsed as two commands across three writes: set
    // keys, then select page 30. Each answers one status byte of 0.
    ASSERT_EQ(write({0x06, keys.flashKey1}), SI_SUCCESS);
    ASSERT_EQ(write({keys.flashKey2, 0x01}), SI_SUCCESS);
    ASSERT_EQ(write({30}), SI_SUCCESS);
    EXPECT_EQ(read(2).bytes, (Bytes{0, 0}));
}

TEST_F(Bootloader, RequestLogShowsBootloaderCommands) {
    enterBootloader();
    // The log is cleared first, so exactly one entry must remain after one command. It records the
    // mode, the command byte and the remaining payload.
    bench.clearRequests(id);
    BootloaderHost host(*link);
    host.status({0x01, 12});
    const auto log = bench.requests(id);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].mode, sim::Mode::Bootloader);
    EXPECT_EQ(log[0].code, 0x01);
    EXPECT_EQ(log[0].payload, (Bytes{12}));
}

}  // namespace
