// SiBootloader against the virtual instrument's bootloader. The commands the
// device received are compared with a sequence this test derives from the
// image on its own (which pages, which halves, which bytes).
#include "scopecore/firmware/si_bootloader.h"

#include <algorithm>

#include "firmware_fixture.h"
#include "platform/instrument/bootloader_protocol.h"
#include "scopecore/firmware/hex_data.h"

namespace scopecore::test {
namespace {

using firmware::HexData;
using firmware::SiBootloader;
using nlohmann::json;

// This is the serial the bench is configured with. Once the device is in its bootloader it reports
// the serial as "orvx2~_000001", which is what open() and the status checks expect.
const std::string kId = "orvx2_000001";

// One request as the device received it. The defaulted operator== compares code and arguments, so
// whole command lists can be checked with a single EXPECT_EQ.
struct Command {
    uint8_t code;
    Bytes args;
    bool operator==(const Command&) const = default;
};

// Lets gtest print a mismatching Command by its code and argument count instead of dumping raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Command& c) {
    return os << "command " << int(c.code) << " with " << c.args.size() << " bytes";
}

// Replaces the whole content of hex with bytes placed at address 0. Clear comes first so that a
// second fill on the same HexData, as in the CRC test, keeps nothing of the earlier image.
void fill(HexData& hex, const Bytes& bytes) {
    hex.Clear();
    hex.Write(bytes.data(), 0, static_cast<int64_t>(bytes.size()));
}

class BootloaderTest : public FirmwareTest {
protected:
    // Every test starts with one device already waiting in its bootloader. The request log is
    // cleared after configure, so received() sees only what the code under test sends.
    void SetUp() override {
        FirmwareTest::SetUp();
        configure(json::array({json{{"serial", kId}, {"bootloader_mode", true}}}));
        bench().clearRequests(kId);
    }

    // Opens the single bootloader device with a 2000 ms wait and checks the serial it reports.
    // EXPECT rather than ASSERT lets the handle be returned even when opening fails, so the upload
    // that follows fails with its own errors.
    SI_HANDLE open() {
        SI_HANDLE h = nullptr;
        char serial[64] = {};
        EXPECT_TRUE(SiBootloader().OpenDevice(&h, serial, sizeof serial, 2000));
        EXPECT_STREQ(serial, "orvx2~_000001");
        return h;
    }

    // Only requests sent while the device was in bootloader mode are kept. Traffic to the main
    // program, such as the switch request, never enters the comparison.
    std::vector<Command> received() {
        std::vector<Command> out;
        for (const auto& r : bench().requests(kId))
            if (r.mode == sim::Mode::Bootloader) out.push_back({r.code, r.payload});
        return out;
    }

    // The expected sequence below uses 0x02 to clear a page, 0x03 to write half a page and 0x07 to
    // write the signature. Any one of them in the log means the flash may have been changed.
    bool erasedAnything() {
        for (const auto& c : received())
            if (c.code == 0x02 || c.code == 0x03 || c.code == 0x07) return true;
        return false;
    }
};

// 0x2189 is the value pageCrc gives for the nine ASCII digits "123456789". The table pins the
// known bootloader versions: 0x80 to 0x84 each map to a last page, and 0x7F and 0x85, just outside
// that range, give -1.
TEST(BootloaderProtocol, PageCrcAndLastPages) {
    const std::string nine = "123456789";
    EXPECT_EQ(instrument::bootloader::pageCrc(reinterpret_cast<const uint8_t*>(nine.data()), 9),
              0x2189);
    const std::pair<int, int> pages[] = {{0x7F, -1}, {0x80, 27},  {0x81, 29}, {0x82, 29},
                                         {0x83, 62}, {0x84, 123}, {0x85, -1}};
    for (auto [v, page] : pages)
        EXPECT_EQ(instrument::bootloader::lastPageForVersion(static_cast<uint8_t>(v)), page) << v;
}

TEST_F(BootloaderTest, WritesEveryPageThatIsNotErasedThenSignsAndResets) {
    // A 123-page image carrying the firmware info 3.1 that the device must report once it restarts
    // in its main program.
    const Bytes image = sim::makeFirmwareImage(123, {3, 1, 2, 12, 26}, 7);
    HexData hex;
    fill(hex, image);
    std::vector<std::pair<int, int>> progress;
    SiBootloader bootloader([&](int done, int total) { progress.push_back({done, total}); });
    ASSERT_TRUE(bootloader.UploadFirmwareProcess(open(), hex)) << joinedErrors(drainLog());

    // What the host must have sent, worked out from the image alone.
    const instrument::Keys keys = instrument::keys();
    // written is the image as the host is expected to program it. The two bytes at the end of page
    // 123, at offsets 123*512+510 = 63486 and 63487, are sent separately by 0x07, so in the page
    // data they stay 0xFF.
    Bytes written = image;
    written[123 * 512 + 510] = written[123 * 512 + 511] = 0xFF;  // the stamp is not programmed
    // The sequence opens with 0x00 and then 0x06 with the two flash keys. Page 123 is then
    // selected with 0x01 and cleared with 0x02 before any other page is touched.
    std::vector<Command> expected = {
        {0x00, {}}, {0x06, {keys.flashKey1, keys.flashKey2}}, {0x01, {123}}, {0x02, {}}};
    int writtenPages = 0;
    // Pages 9 to 123 are candidates, 115 in all. A page that is 0xFF throughout is skipped
    // entirely, with neither a clear nor any data writes.
    for (int p = 9; p <= 123; ++p) {
        const auto page = written.begin() + p * 512;
        if (std::all_of(page, page + 512, [](uint8_t b) { return b == 0xFF; })) continue;
        ++writtenPages;
        expected.push_back({0x01, {static_cast<uint8_t>(p)}});
        expected.push_back({0x02, {}});
        // Each 512-byte page goes out as two 0x03 writes of 256 bytes, each prefixed with its half
        // index, 0 or 1.
        for (uint8_t half = 0; half < 2; ++half) {
            Bytes args{half};
            args.insert(args.end(), page + half * 256, page + half * 256 + 256);
            expected.push_back({0x03, args});
        }
    }
    // The signature is sent low byte first. The flash check below reads the same value high byte
    // first from offsets 510 and 511 of page 123.
    expected.push_back({0x07,
                        {static_cast<uint8_t>(keys.validationSignature & 0xFF),
                         static_cast<uint8_t>(keys.validationSignature >> 8)}});
    // The session closes with 0x00, then 0x06 with zero keys, then 0x05. After this the device is
    // expected back in its main program.
    expected.push_back({0x00, {}});
    expected.push_back({0x06, {0, 0}});
    expected.push_back({0x05, {}});
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(writtenPages, 8) << "page 12, inside the code, is erased and skipped";

    const Bytes flash = bench().flash(kId);
    // Flash must match the image from page 9 up to, but not including, the two stamp bytes. The
    // next check reads those two bytes as the signature instead.
    EXPECT_TRUE(std::equal(image.begin() + 9 * 512, image.end() - 2, flash.begin() + 9 * 512));
    EXPECT_EQ(flash[123 * 512 + 510] << 8 | flash[123 * 512 + 511], keys.validationSignature);
    const sim::DeviceStatus status = bench().status(kId);
    EXPECT_EQ(status.mode, sim::Mode::Main);
    EXPECT_EQ(status.firmware, (sim::FirmwareInfo{3, 1, 2, 12, 26}));
    // There is one progress report per candidate page plus an initial one: 115 pages give 116
    // calls, from (0, 115) to (115, 115). Skipped pages still advance the count, since only 8
    // pages were written.
    EXPECT_EQ(progress.front(), std::make_pair(0, 115));
    EXPECT_EQ(progress.back(), std::make_pair(115, 115));
    EXPECT_EQ(progress.size(), 116u);
    const auto log = drainLog();
    EXPECT_TRUE(logged(log,
                       "Msg: SiDriver::UploadFirmwareProcess: The loaded firmware has the 3.1 "
                       "firmware version"));
    EXPECT_EQ(joinedErrors(log), "");
}

TEST_F(BootloaderTest, DeviceCrcIsComparedOverTheWholePage) {
    // A page whose bytes the device does not all take: the CRC tells.
    bench().setBootloaderCrcErrors(kId, 1);
    HexData hex;
    fill(hex, sim::makeFirmwareImage(123, {3, 1, 2, 12, 26}));
    // The injected CRC error makes this upload fail. The device is left in its bootloader with no
    // valid signature.
    EXPECT_FALSE(SiBootloader().UploadFirmwareProcess(open(), hex));
    EXPECT_EQ(joinedErrors(drainLog()),
              "SiBootloader::UploadFirmware: An invalid CRC\n"
              "SiBootloader::UploadFirmwareProcess: An error in UploadFirmware()\n");
    EXPECT_EQ(bench().status(kId).mode, sim::Mode::Bootloader);
    EXPECT_FALSE(bench().status(kId).signatureValid);

    // The device is still there to be updated.
    fill(hex, sim::makeFirmwareImage(123, {3, 1, 2, 12, 26}));
    ASSERT_TRUE(SiBootloader().UploadFirmwareProcess(open(), hex)) << joinedErrors(drainLog());
    EXPECT_EQ(bench().status(kId).firmware.minor, 1);
    EXPECT_TRUE(bench().status(kId).signatureValid);
}

TEST_F(BootloaderTest, NothingIsErasedWhenTheUploadCannotBeRight) {
    struct Case {
        const char* name;
        int bootloaderVersion;
        Bytes image;
        bool wrongKeys;
        std::string errors;
        bool infoTimesOut = false;  // the info block never arrives
    };
    // A correctly versioned image whose last two bytes are forced to 0xFF, so the version check
    // finds no stamp.
    Bytes unstamped = sim::makeFirmwareImage(123, {3, 1, 2, 12, 26});
    unstamped[unstamped.size() - 2] = unstamped[unstamped.size() - 1] = 0xFF;
    // 14336 bytes is 28 pages of 512. The device's last page 123 ends at 124 × 512 = 63488, so the
    // smaller family's image is refused. The empty image fails the version lookup before
    // UploadFirmware runs, so its error chain has a single line.
    const std::vector<Case> cases = {
        {"bootloader 0x85", 0x85, sim::makeFirmwareImage(123, {3, 1, 2, 12, 26}), false,
         "SiBootloader::UploadFirmware: This device has a version of the bootloader firmware "
         "that is incompatible with this bootloader software\n"
         "SiBootloader::UploadFirmwareProcess: An error in UploadFirmware()\n"},
        {"bootloader 0x7F", 0x7F, sim::makeFirmwareImage(123, {3, 1, 2, 12, 26}), false,
         "SiBootloader::UploadFirmware: This device has a version of the bootloader firmware "
         "that is incompatible with this bootloader software\n"
         "SiBootloader::UploadFirmwareProcess: An error in UploadFirmware()\n"},
        {"image of a smaller family", 0x84, sim::makeFirmwareImage(27, {1, 9, 2, 12, 26}), false,
         "SiBootloader::UploadFirmware: The image of 14336 bytes does not fit the device, whose "
         "last page 123 ends at 63488 bytes\n"
         "SiBootloader::UploadFirmwareProcess: An error in UploadFirmware()\n"},
        {"no version stamp", 0x84, unstamped, false,
         "SiDriver::UploadFirmwareProcess: The firmware carries no version\n"},
        {"empty image",
         0x84,
         {},
         false,
         "SiDriver::UploadFirmwareProcess: Cannot get a firmware version\n"},
        {"no info block", 0x84, sim::makeFirmwareImage(123, {3, 1, 2, 12, 26}), false,
         "SiBootloader::GetDeviceInfo: DEVICE_INFO_BLOCK was not received, numBytesRead 0, "
         "expected 9\n"
         "SiBootloader::UploadFirmware: An error in GetDeviceInfo()\n"
         "SiBootloader::UploadFirmwareProcess: An error in UploadFirmware()\n",
         true},
        {"wrong flash keys", 0x84, sim::makeFirmwareImage(123, {3, 1, 2, 12, 26}), true,
         "SiBootloader::SetFlashKeyCodes: An error returned status 5\n"
         "SiBootloader::UploadFirmware: Error setting Flash key codes\n"
         "SiBootloader::UploadFirmwareProcess: An error in UploadFirmware()\n"},
    };
    // Each case reconfigures the bench with its own bootloader version. Faults or wrong keys from
    // one case therefore do not carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(json::array({json{{"serial", kId},
                                    {"bootloader_mode", true},
                                    {"bootloader_version", c.bootloaderVersion}}}));
        if (c.wrongKeys) useWrongFlashKeys();
        // A read timeout is injected so the device-info reply never arrives; GetDeviceInfo then
        // reports 0 of the expected 9 bytes.
        if (c.infoTimesOut) bench().addLinkFault(kId, {sim::LinkFaultKind::ReadTimeout, 0, 1});
        // The flash snapshot taken before the upload must equal the one taken after. Together with
        // the absence of 0x02, 0x03 and 0x07, this shows every refusal here happens before
        // anything is erased.
        const Bytes before = bench().flash(kId);
        HexData hex;
        fill(hex, c.image);
        // Clears earlier log lines so only this case's errors are compared.
        drainLog();
        EXPECT_FALSE(SiBootloader().UploadFirmwareProcess(open(), hex));
        EXPECT_EQ(joinedErrors(drainLog()), c.errors);
        EXPECT_FALSE(erasedAnything());
        EXPECT_EQ(bench().flash(kId), before);
        EXPECT_TRUE(bench().status(kId).present);
    }
}

// A device running valid firmware is sent to its bootloader the way the driver does it, and the
// upload is then refused by wrong flash keys. Since nothing was erased, the device restarts its
// old 2.5 program.
TEST_F(BootloaderTest, AValidProgramIsRestartedWhenTheUploadIsRefusedBeforeErasing) {
    configure(json::array({json{{"serial", kId}}}));
    SI_HANDLE h = nullptr;
    // Request 3 from the main program, as the driver sends it.
    uint32_t n = 0;
    ASSERT_EQ(SI_GetNumDevices(&n), SI_SUCCESS);
    ASSERT_EQ(SI_Open(0, &h), SI_SUCCESS);
    // A 7-byte request whose first byte is 0x03, written from the main program through the plain
    // SI_ calls. waitForEvents lets the bench finish the switch before the mode is checked.
    const uint8_t toBootloader[7] = {0x03, 0, 0, 0, 0, 0, 0};
    uint32_t written = 0;
    ASSERT_EQ(SI_Write(h, toBootloader, 7, &written), SI_SUCCESS);
    SI_Close(h);
    ASSERT_TRUE(bench().waitForEvents());
    ASSERT_EQ(bench().status(kId).mode, sim::Mode::Bootloader);

    useWrongFlashKeys();
    HexData hex;
    fill(hex, sim::makeFirmwareImage(123, {3, 1, 2, 12, 26}));
    drainLog();
    EXPECT_FALSE(SiBootloader().UploadFirmwareProcess(open(), hex));
    EXPECT_TRUE(logged(drainLog(),
                       "Wrn: SiBootloader::UploadFirmwareProcess: Nothing was erased, "
                       "the device restarts its firmware"));
    // The restart happens on the bench's own events, so they are awaited before the mode is read.
    ASSERT_TRUE(bench().waitForEvents());
    EXPECT_EQ(bench().status(kId).mode, sim::Mode::Main);
    EXPECT_EQ(bench().status(kId).firmware, (sim::FirmwareInfo{2, 5, 15, 3, 12}));
}

TEST_F(BootloaderTest, UnpluggedMidFlashComesBackInItsBootloaderAndIsUpdatedAgain) {
    makeImage("orvx2", "3.2");
    // The bench interrupts flashing partway through. The first AutomaticUpdate fails inside
    // WritePage, and the device comes back still in its bootloader under its bootloader serial.
    bench().interruptFlashAfter(kId, 5, true);
    EXPECT_FALSE(SiBootloader().AutomaticUpdate());
    const auto log = drainLog();
    EXPECT_TRUE(loggedContaining(log, "Err: SiBootloader::WritePage: "));
    EXPECT_TRUE(logged(log, "Err: SiBootloader::UpdateFirmware: An error in AutomaticUpdate()"));
    ASSERT_TRUE(bench().waitForEvents());
    EXPECT_EQ(bench().status(kId).mode, sim::Mode::Bootloader);
    EXPECT_EQ(bench().status(kId).serial, "orvx2~_000001");

    // A second AutomaticUpdate finds the same device in its bootloader and completes the update to
    // 3.2.
    ASSERT_TRUE(SiBootloader().AutomaticUpdate()) << joinedErrors(drainLog());
    EXPECT_EQ(bench().status(kId).mode, sim::Mode::Main);
    EXPECT_EQ(bench().status(kId).firmware, (sim::FirmwareInfo{3, 2, 1, 12, 26}));
}

TEST_F(BootloaderTest, AutomaticUpdateNeedsTheFamilysImage) {
    // No image was made in this test, so the lookup for the orvx2 family fails and no erasing
    // command is sent.
    EXPECT_FALSE(SiBootloader().AutomaticUpdate());
    const auto log = drainLog();
    EXPECT_EQ(joinedErrors(log),
              "SiBootloader::LoadSerialBasedFirmware: Cannot find a recource for the orvx2 serial\n"
              "SiBootloader::UpdateFirmware: An error in LoadFirmwareViaSerial()\n"
              "SiBootloader::UpdateFirmware: An error in AutomaticUpdate()\n");
    EXPECT_TRUE(loggedContaining(log, "Wrn: Firmware: No RCDATA_k2_usb15_enc image in " + folder));
    EXPECT_FALSE(erasedAnything());
}

TEST_F(BootloaderTest, LoadSerialBasedFirmwareRefusals) {
    // The ofull image, 14336 bytes, serves as another family's file placed under orvx2's name.
    const std::string ofull = makeImage("ofull", "1.8", homePath("ofull.hex"));
    struct Case {
        const char* name;
        const char* serial;
        std::string file;  // content of the orvx2 image file; empty: no file
        std::string errors;
    };
    std::ifstream in(ofull, std::ios::binary);
    const std::string ofullText((std::istreambuf_iterator<char>(in)), {});
    const std::vector<Case> cases = {
        {"no serial", nullptr, "",
         "SiBootloader::LoadSerialBasedFirmware: An unspecifyed serial\n"},
        {"unsupported family", "pelqa~_000001", "",
         "SiBootloader::LoadSerialBasedFirmware: An unsupported device: pelqa\n"},
        {"bad HEX", "orvx2~_000001", ":0400000001020304FF\r\n:00000001FF\r\n",
         "HexData::LoadHexData: An invalid checksum\n"
         "HexData::LoadFromFile: An error in LoadHexData()\n"
         "SiBootloader::LoadSerialBasedFirmware: Cannot load a firmware for the orvx2 serial\n"},
        {"another family's image", "orvx2~_000001", ofullText,
         "SiBootloader::LoadSerialBasedFirmware: The image of 14336 bytes does not fit the "
         "device, whose last page 123 ends at 63488 bytes\n"},
    };
    // Every case reuses the orvx2 family's file name in the image folder.
    const std::string path = folder + "/RCDATA_k2_usb15_enc.hex";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed before each case so a file left by the previous case cannot be
        // picked up. An empty file field means no file at all.
        std::remove(path.c_str());
        if (!c.file.empty()) std::ofstream(path, std::ios::binary) << c.file;
        drainLog();
        HexData hex;
        EXPECT_FALSE(SiBootloader::LoadSerialBasedFirmware(c.serial, &hex));
        EXPECT_EQ(joinedErrors(drainLog()), c.errors);
    }
    // A proper 2.7 image is then loaded, and its version is read from the stamp at the end of page
    // 123.
    makeImage("orvx2", "2.7");
    HexData hex;
    ASSERT_TRUE(SiBootloader::LoadSerialBasedFirmware("orvx2~_000001", &hex));
    uint8_t major = 0, minor = 0;
    ASSERT_TRUE(firmware::imageVersion(hex, 123, &major, &minor));
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
}

TEST_F(BootloaderTest, OpenDeviceAndWaitDevicesGiveUp) {
    SI_HANDLE h = nullptr;
    char small[4] = {};
    // A 4-byte buffer is refused before anything is opened. The reported need of 14 is the 13
    // characters of "orvx2~_000001" plus the terminator, and the device stays present.
    EXPECT_FALSE(SiBootloader().OpenDevice(&h, small, sizeof small, 100));
    EXPECT_EQ(joinedErrors(drainLog()),
              "SiBootloader::OpenDevice: Insufficient memory for serial, existed 4, expected 14\n");
    EXPECT_TRUE(bench().status(kId).present);

    // Once reconfigured this way, no bootloader device appears within 50 ms, and the handle stays
    // null.
    configure(json::array({json{{"serial", kId}}}));  // running its main program
    char serial[64] = {};
    EXPECT_FALSE(SiBootloader().OpenDevice(&h, serial, sizeof serial, 50));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(joinedErrors(drainLog()),
              "SiBootloader::OpenDevice: No one device in the bootloader mode was not found\n");
    // With one device present, waiting 30 ms for three devices times out, while waiting for one
    // succeeds.
    EXPECT_FALSE(SiBootloader().WaitDevices(3, 30));
    EXPECT_EQ(joinedErrors(drainLog()), "SiBootloader::WaitDevices: Timeout 30\n");
    EXPECT_TRUE(SiBootloader().WaitDevices(1, 30));
}

}  // namespace
}  // namespace scopecore::test
