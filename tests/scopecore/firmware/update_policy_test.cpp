// The update policy end to end: SiDriver opening virtual instruments with
// old firmware, in its bootloader, or with faults injected while flashing,
// the user's answers given through the message-box hook.
#include <gtest/gtest.h>

#include <algorithm>

#include "firmware_fixture.h"
#include "scopecore/link/si_driver.h"

namespace scopecore::test {
namespace {

using link::DeviceOpenModeOpen;
using link::DeviceUpdateMode;
using link::DisableAutoUpdate;
using link::MandatoryUpdate;
using link::NormalAutoUpdate;
using link::SiDriver;
using nlohmann::json;

// The same serial as in the bootloader tests. Only this one device is ever configured.
const std::string kId = "orvx2_000001";

class UpdatePolicyTest : public FirmwareTest {
protected:
    // The hook records every box shown. It answers yes/no boxes with answer and all other boxes
    // with true. Prompts are fixed to English so the constants below match.
    void SetUp() override {
        FirmwareTest::SetUp();
        firmware::setMessageBoxHook([this](const firmware::MessageBox& box) {
            shown.push_back(box);
            return box.yesNo ? answer : true;
        });
        firmware::setPromptLanguage(firmware::Language::English);
    }

    // Configures one device running firmware 2.5 dated 15/03/12. Top-level keys in extra are
    // merged in by json update; bootloader_mode, for example, makes the device wait in its
    // bootloader.
    void device(json extra = json::object()) {
        json d = {{"serial", kId}, {"firmware", {{"version", "2.5"}, {"date", "15/03/12"}}}};
        d.update(extra);
        configure(json::array({d}));
    }

    // The first lines of the prompts shown, in order.
    std::vector<std::string> prompts() const {
        // Each entry is the caption, then the text up to its first carriage return, so a prompt is
        // matched by its caption and first line only.
        std::vector<std::string> out;
        for (const auto& b : shown)
            out.push_back(b.caption + ": " + b.text.substr(0, b.text.find('\r')));
        return out;
    }

    // Counts requests the device received in bootloader mode. Zero means the device was never
    // switched to its bootloader.
    size_t bootloaderCommands() {
        size_t n = 0;
        for (const auto& r : bench().requests(kId)) n += r.mode == sim::Mode::Bootloader;
        return n;
    }

    // What the user answers to yes/no boxes. Tests flip it to refuse or accept an update.
    bool answer = true;
    std::vector<firmware::MessageBox> shown;
};

// The update offer and the re-update offer differ only in a trailing space. The offer's first line
// ends with a space before the carriage return, as the Russian text below also shows, while the
// re-update offer's first line does not. prompts() keeps that space, so the two constants stay
// distinct.
const std::string kAskUpdate = "Error: Unable to continue. ";
const std::string kAskReupdate = "Error: Unable to continue.";
// These three are the wait notice shown before flashing, the success notice and the failure
// prompt, each cut at its first line.
const std::string kTakesTime = "Update: The update process may take 30-40 seconds.";
const std::string kSucceeded = "Update: Update succeed.";
const std::string kFailed = "Error: Firmware update error. Possible causes:";

TEST_F(UpdatePolicyTest, VersionsCompareByMajorAndMinorOnly) {
    const uint8_t device[5] = {2, 5, 15, 3, 12};
    const uint8_t sameOtherDay[5] = {2, 5, 1, 1, 26};
    const uint8_t newer[5] = {2, 6, 15, 3, 12};
    // Only major and minor decide validity. 2.5 against 2.5 with other day bytes passes, while 2.5
    // against 2.6 fails and logs both versions, with the dates printed as 00/00/00.
    EXPECT_TRUE(SiDriver::IsFirmwareVersionValid(device, sameOtherDay));
    EXPECT_FALSE(SiDriver::IsFirmwareVersionValid(device, newer));
    EXPECT_TRUE(logged(drainLog(),
                       "Wrn: SiDriver::IsFirmwareVersionValid: An unsupported firmware "
                       "2.5 (00/00/00), expected 2.6 (00/00/00)"));
}

// One open of a device running 2.5, with the family image at version image. opens is what Init
// must return, prompts lists the boxes in order, and versionAfter is what GetVersion reports,
// which is empty when the open fails.
struct OpenCase {
    const char* name;
    DeviceUpdateMode mode;
    const char* image;  // version of the family's image
    bool answer;
    bool opens;
    std::vector<std::string> prompts;
    std::string versionAfter;
};

TEST_F(UpdatePolicyTest, OldFirmwareOnOpenInEachMode) {
    // NormalAutoUpdate offers any difference in major or minor, whether the image is older or
    // newer, and leaves a same version alone whatever its date. MandatoryUpdate offers even the
    // same version and rewrites it, taking the image's date. DisableAutoUpdate opens without
    // asking.
    const std::vector<OpenCase> cases = {
        {"normal, older device, yes",
         NormalAutoUpdate,
         "2.6",
         true,
         true,
         {kAskUpdate, kTakesTime, kSucceeded},
         "2.6 (01/12/26)"},
        {"normal, older device, no", NormalAutoUpdate, "2.6", false, false, {kAskUpdate}, ""},
        {"normal, newer device is brought to the image",
         NormalAutoUpdate,
         "2.4",
         true,
         true,
         {kAskUpdate, kTakesTime, kSucceeded},
         "2.4 (01/12/26)"},
        {"normal, same version, other date",
         NormalAutoUpdate,
         "2.5",
         true,
         true,
         {},
         "2.5 (15/03/12)"},
        {"disabled, older device", DisableAutoUpdate, "2.6", true, true, {}, "2.5 (15/03/12)"},
        {"mandatory, same version, yes: once",
         MandatoryUpdate,
         "2.5",
         true,
         true,
         {kAskUpdate, kTakesTime, kSucceeded},
         "2.5 (01/12/26)"},
        {"mandatory, no", MandatoryUpdate, "2.5", false, false, {kAskUpdate}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device();
        makeImage("orvx2", c.image);
        answer = c.answer;
        shown.clear();
        drainLog();
        {
            // The driver lives in its own scope so it is destroyed before the bench is inspected.
            SiDriver d;
            EXPECT_EQ(d.Init("*", "*", DeviceOpenModeOpen, c.mode), c.opens);
            EXPECT_EQ(prompts(), c.prompts);
            EXPECT_EQ(d.GetVersion(), c.versionAfter);
            EXPECT_EQ(d.IsDeviceConnected(), c.opens);
            d.Uninit();
        }
        const auto log = drainLog();
        // The negative-answer error must be logged exactly when the user says no.
        EXPECT_EQ(logged(log,
                         "Err: SiDriver::UpdateFirmware: An error in UpdateFirmware() - an "
                         "negative answer"),
                  !c.answer);
        // Refused or not needed: the device was never switched.
        const sim::DeviceStatus s = bench().status(kId);
        // Whether the update ran, was refused or was not needed, the device ends in its main
        // program with a valid signature.
        EXPECT_EQ(s.mode, sim::Mode::Main);
        EXPECT_TRUE(s.signatureValid);
        // Fewer than three prompts means no update ran, so no bootloader command may have been
        // sent.
        if (c.prompts.size() < 3) {
            EXPECT_EQ(bootloaderCommands(), 0u);
        }
    }
}

TEST_F(UpdatePolicyTest, DisabledUpdatesNeverReadTheImageOrTheVersion) {
    device();
    // A file that is not an image sits where the family image is looked up. DisableAutoUpdate must
    // not read it, which the absence of HexData log lines shows.
    std::ofstream(folder + "/RCDATA_k2_usb15_enc.hex") << "not an image";
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, DisableAutoUpdate));
    const auto log = drainLog();
    EXPECT_FALSE(loggedContaining(log, "HexData::"));
    EXPECT_FALSE(loggedContaining(log, "ValidateFirmwareVersion"));
    const auto requests = bench().requests(kId);
    // Exactly one 0x0A request must appear: the one the open itself sends.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const sim::RequestRecord& r) { return r.code == 0x0A; }),
              1)
        << "only the open itself reads the firmware information";
}

TEST_F(UpdatePolicyTest, DeviceInItsBootloaderIsOfferedTheUpdateInEveryMode) {
    for (DeviceUpdateMode mode : {NormalAutoUpdate, DisableAutoUpdate, MandatoryUpdate}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // The device waits in its bootloader, so even DisableAutoUpdate offers the re-update.
        // Answering no leaves the device there, and Init fails.
        device({{"bootloader_mode", true}});
        makeImage("orvx2", "2.7");
        answer = false;
        shown.clear();
        {
            SiDriver d;
            EXPECT_FALSE(d.Init("*", "*", DeviceOpenModeOpen, mode));
        }
        EXPECT_EQ(prompts(), std::vector<std::string>{kAskReupdate});
        EXPECT_EQ(bench().status(kId).mode, sim::Mode::Bootloader);

        // Answering yes flashes the 2.7 image, and the driver then reads the family from the
        // restarted device.
        answer = true;
        shown.clear();
        SiDriver d;
        ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, mode)) << joinedErrors(drainLog());
        EXPECT_EQ(prompts(), (std::vector<std::string>{kAskReupdate, kTakesTime, kSucceeded}));
        EXPECT_EQ(d.GetVersion(), "2.7 (01/12/26)");
        EXPECT_EQ(d.GetSerial(false), "orvx2");
    }
}

TEST_F(UpdatePolicyTest, WithoutAnImageTheDeviceKeepsItsFirmware) {
    device();
    SiDriver d;
    // With no image file, even MandatoryUpdate opens the device on its current firmware without a
    // prompt; the missing file is only warned about.
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, MandatoryUpdate));
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(d.GetVersion(), "2.5 (15/03/12)");
    const auto log = drainLog();
    EXPECT_TRUE(logged(log,
                       "Wrn: SiDriver::ValidateFirmwareVersion: Cannot find a recource for "
                       "the orvx2 serial"));
    EXPECT_TRUE(loggedContaining(log, "Wrn: Firmware: No RCDATA_k2_usb15_enc image in " + folder +
                                          ", the device keeps its firmware"));
    d.Uninit();

    // A device in its bootloader cannot be helped: it is not asked about.
    device({{"bootloader_mode", true}});
    SiDriver again;
    EXPECT_FALSE(again.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(logged(drainLog(),
                       "Err: SiDriver::UpdateFirmware: No firmware can be written to "
                       "the orvx2~ device"));
    // No bootloader command means the driver gave up before talking to the bootloader.
    EXPECT_EQ(bootloaderCommands(), 0u);
}

TEST_F(UpdatePolicyTest, AnImageThatDoesNotFitIsNeverOffered) {
    device();
    // The ofull image, 14336 bytes, is written under orvx2's file name. The size check stops it
    // before any prompt, and the device opens on 2.5.
    makeImage("ofull", "9.9", folder + "/RCDATA_k2_usb15_enc.hex");
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, MandatoryUpdate));
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(joinedErrors(drainLog()),
              "SiDriver::ValidateFirmwareVersion: The image of 14336 bytes does not fit the "
              "device, whose last page 123 ends at 63488 bytes\n"
              "SiDriver::ValidateFirmwareVersion: Cannot get a firmware version for the orvx2 "
              "serial\n");
    d.Uninit();

    // A damaged image file: the device keeps working, the log says why.
    std::ofstream(folder + "/RCDATA_k2_usb15_enc.hex", std::ios::binary)
        << ":0400000001020304FF\r\n:00000001FF\r\n";
    // The damaged file fails its checksum while loading, and the device opens on its old version.
    SiDriver again;
    ASSERT_TRUE(again.Init("*", "*", DeviceOpenModeOpen, MandatoryUpdate));
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(again.GetVersion(), "2.5 (15/03/12)");
    EXPECT_EQ(joinedErrors(drainLog()),
              "HexData::LoadHexData: An invalid checksum\n"
              "HexData::LoadFromFile: An error in LoadHexData()\n"
              "SiDriver::ValidateFirmwareVersion: Cannot load a firmware for the orvx2 serial\n");
    // Neither open in this test sent any bootloader command.
    EXPECT_EQ(bootloaderCommands(), 0u);
}

TEST_F(UpdatePolicyTest, PromptsFollowTheLanguage) {
    device();
    makeImage("orvx2", "2.6");
    // Switching to Russian changes the captions and texts of all three boxes. promptText with an
    // explicit language still returns the English failure text.
    firmware::setPromptLanguage(firmware::Language::Russian);
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].caption, "Ошибка");
    EXPECT_EQ(shown[0].text,
              "Дальнейшая работа невозможна. \r\nОбнаруженное устройство нуждается в обновлении "
              "прошивки. \r\nПроизвести обновление?");
    EXPECT_TRUE(shown[0].yesNo);
    EXPECT_EQ(shown[1].caption, "Обновление прошивки");
    EXPECT_FALSE(shown[1].yesNo);
    EXPECT_EQ(shown[2].text, "Обновление успешно завершено.");
    EXPECT_EQ(firmware::promptText(firmware::kPromptUpdateError, firmware::Language::English),
              "Firmware update error. Possible causes:\r\n - the device driver was not installed;"
              "\r\n – data transferring error;\r\n\r\n.Please reconnect the device and restart the "
              "application.");
}

// A fault while flashing: the open fails with the error prompt, the device
// waits in its bootloader, and the next open brings it up to date.
struct FaultCase {
    const char* name;
    std::function<void()> inject;  // null: the host's flash keys are wrong
    std::string logLine;
    // Refused before anything was erased: the device restarts its old
    // program instead of waiting in its bootloader.
    bool restarts = false;
};

TEST_F(UpdatePolicyTest, FaultsWhileFlashingLeaveADeviceTheNextOpenUpdates) {
    const std::vector<FaultCase> cases = {
        {"CRC error on a page", [] { sim::Bench::instance().setBootloaderCrcErrors(kId, 1); },
         "Err: SiBootloader::UploadFirmware: An invalid CRC"},
        {"unplugged mid-flash", [] { sim::Bench::instance().interruptFlashAfter(kId, 7, true); },
         "Err: SiBootloader::UploadFirmware: An error in WritePage()"},
        {"wrong flash keys", nullptr,
         "Err: SiBootloader::UploadFirmware: Error setting Flash key codes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device();
        makeImage("orvx2", "2.6");
        // The device is in its bootloader by the time the fault strikes.
        shown.clear();
        answer = true;
        {
            SiDriver d;
            // armed makes the fault fire once, on the first box that is not a yes/no question: the
            // wait notice shown before flashing. The failure prompt shown later is not a yes/no
            // box either, and must not inject again.
            bool armed = false;
            firmware::setMessageBoxHook([&](const firmware::MessageBox& box) {
                shown.push_back(box);
                if (!box.yesNo && !armed) {
                    armed = true;
                    if (c.inject) {
                        c.inject();
                    } else {
                        useWrongFlashKeys();
                    }
                }
                return true;
            });
            EXPECT_FALSE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
        }
        EXPECT_EQ(prompts(), (std::vector<std::string>{kAskUpdate, kTakesTime, kFailed}));
        EXPECT_TRUE(logged(drainLog(), c.logLine));
        ASSERT_TRUE(bench().waitForEvents());
        // Wrong keys are refused before erasing, so the device restarts its main program with a
        // valid signature. The other faults leave it in its bootloader without one.
        EXPECT_EQ(bench().status(kId).mode, c.restarts ? sim::Mode::Main : sim::Mode::Bootloader);
        EXPECT_EQ(bench().status(kId).signatureValid, c.restarts);
        EXPECT_TRUE(bench().status(kId).present);

        TearDown();  // the keys agree again
        SetUp();
        shown.clear();
        // The next open finds either a device in its main program on old firmware, offered
        // kAskUpdate, or one in its bootloader, offered kAskReupdate. Either way it ends on 2.6.
        SiDriver d;
        ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate))
            << joinedErrors(drainLog());
        EXPECT_EQ(prompts(), (std::vector<std::string>{c.restarts ? kAskUpdate : kAskReupdate,
                                                       kTakesTime, kSucceeded}));
        EXPECT_EQ(d.GetVersion(), "2.6 (01/12/26)");
    }
}

TEST_F(UpdatePolicyTest, UploadFirmwareFromAFile) {
    device();
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    // The chosen file carries 3.0 dated 02/01/27, so GetVersion afterwards shows that this
    // particular file was written.
    const std::string file = makeImage("orvx2", "3.0", homePath("chosen.hex"), "02/01/27");
    std::vector<std::pair<int, int>> progress;
    d.setUploadProgress([&](int done, int total) { progress.push_back({done, total}); });
    drainLog();
    // UploadFirmware works on the already opened device, writes without prompts and reports
    // progress up to 115 pages, as in the bootloader test.
    ASSERT_TRUE(d.UploadFirmware(file.c_str())) << joinedErrors(drainLog());
    EXPECT_TRUE(d.IsDeviceConnected());
    EXPECT_EQ(d.GetVersion(), "3.0 (02/01/27)");
    EXPECT_TRUE(shown.empty()) << "a chosen file is written without questions";
    EXPECT_EQ(progress.back(), std::make_pair(115, 115));
    const auto log = drainLog();
    EXPECT_EQ(joinedErrors(log), "");
    EXPECT_TRUE(loggedContaining(log, "Wrn: SiDriver::UploadFirmware: The orvx2 "));
    // Still usable: the identify request answers the main program.
    uint8_t reply[4] = {};
    uint16_t got = 0;
    // A one-byte reply of 0xAA within 1000 ms shows the driver's handle reaches the device's
    // restarted main program.
    EXPECT_EQ(d.Exchange(0x04, 11, 0, nullptr, 0, reply, 1, &got, 1000), link::kOk);
    EXPECT_EQ(reply[0], 0xAA);
}

TEST_F(UpdatePolicyTest, UploadFirmwareRefusesBadFilesBeforeTouchingTheDevice) {
    device();
    SiDriver d;
    // Before Init the driver has no device handle, so UploadFirmware fails at once and names the
    // path.
    EXPECT_FALSE(d.UploadFirmware("/nowhere.hex"));
    EXPECT_EQ(joinedErrors(drainLog()),
              "SiDriver::UploadFirmware: An invalid value of driverInterface->hDevice, the "
              "/nowhere.hex path\n");
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    const std::string bad = homePath("bad.hex");
    std::ofstream(bad, std::ios::binary) << ":0400000001020304FF\r\n:00000001FF\r\n";
    // The ofull image, 14336 bytes, is too small for a device whose last page 123 ends at 63488
    // bytes.
    const std::string small = makeImage("ofull", "1.9", homePath("small.hex"));
    struct Case {
        std::string path, errors;
    } cases[] = {
        {bad,
         "HexData::LoadHexData: An invalid checksum\n"
         "HexData::LoadFromFile: An error in LoadHexData()\n"
         "SiBootloader::UploadFirmware: Cannot load the " +
             bad + " firmware\nSiDriver::UploadFirmware: An error in UpdateFirmware(), the " + bad +
             " path\n"},
        {small,
         "SiDriver::UploadFirmware: The image of 14336 bytes does not fit the device, whose last "
         "page 123 ends at 63488 bytes\nSiDriver::UploadFirmware: An error in UpdateFirmware(), "
         "the " +
             small + " path\n"},
    };
    // The request log and the log are cleared after Init, so the final check can show that neither
    // file produced any request to the device.
    bench().clearRequests(kId);
    drainLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(d.UploadFirmware(c.path.c_str()));
        EXPECT_EQ(joinedErrors(drainLog()), c.errors);
        // After each refusal the driver is still connected and the device still reports 2.5.
        EXPECT_TRUE(d.IsDeviceConnected());
        EXPECT_EQ(d.GetVersion(), "2.5 (15/03/12)");
    }
    EXPECT_TRUE(bench().requests(kId).empty());
    EXPECT_EQ(bench().status(kId).mode, sim::Mode::Main);
}

}  // namespace
}  // namespace scopecore::test
