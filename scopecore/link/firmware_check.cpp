// Firmware checks at open and client-chosen firmware uploads.
//
// A device is only ever switched to its bootloader once an image that fits
// it has been loaded and checked, so a missing or damaged image never leaves
// a device that cannot be brought back. A device found in its bootloader
// (an update cut short) is offered the family's image again.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/instrument/protocol.h"
#include "scopecore/firmware/firmware_images.h"
#include "scopecore/firmware/hex_data.h"
#include "scopecore/firmware/prompts.h"
#include "scopecore/firmware/si_bootloader.h"
#include "scopecore/link/device_text.h"
#include "scopecore/link/si_driver.h"
#include "scopecore/log/log.h"

namespace scopecore::link {

namespace fw = scopecore::firmware;

namespace {

// "abc~" gives "abc"; a code without "~" comes back whole.
std::string bareFamily(const std::string& familyCode) {
    return familyCode.substr(0, familyCode.find('~'));
}

// Zero skips the call entirely.
void sleepMs(uint32_t ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// A bootloader family is updated whatever the update mode, even DisableAutoUpdate. Otherwise the
// version check runs unless disabled, and an update runs when forced or when the versions differ.
// `updated` turns true only after UpdateFirmware succeeds. UpdateFirmware closes and nulls
// `*handle` on most paths, so the caller must not reuse it.
bool SiDriver::CheckAndUpdateDeviceFirmware(SI_HANDLE* handle, const std::string& familyCode,
                                            DeviceUpdateMode updateMode, bool* updated) {
    if (updated) *updated = false;
    if (isBootloaderFamily(familyCode)) {
        log().Error(
            "SiDriver::CheckAndUpdateDeviceFirmware: A device with the %s serial in the bootloader "
            "mode",
            familyCode.c_str());
        // inBootloader=true: the device already runs its bootloader, so no switch command is sent.
        if (!UpdateFirmware(handle, familyCode, true)) {
            log().Error(
                "SiDriver::CheckAndUpdateDeviceFirmware: An error in UpdateFirmware() for "
                "bootloader mode");
            return false;
        }
        if (updated) *updated = true;
        return true;
    }
    // No device query and no image load at all.
    if (updateMode == DisableAutoUpdate) return true;
    bool needsUpdate = false;
    bool imageFound = false;
    if (!ValidateFirmwareVersion(*handle, familyCode, &needsUpdate, &imageFound)) {
        log().Error(
            "SiDriver::CheckAndUpdateDeviceFirmware: An error in ValidateFirmwareVersion()");
        return false;
    }
    // Without a checked image even MandatoryUpdate leaves the device as it is.
    if (!imageFound) return true;
    if (updateMode == MandatoryUpdate || needsUpdate) {
        if (!UpdateFirmware(handle, familyCode, false)) {
            log().Error("SiDriver::CheckAndUpdateDeviceFirmware: An error in UpdateFirmware()");
            return false;
        }
        if (updated) *updated = true;
    }
    return true;
}

// Returns false only when the device cannot be queried. Every image problem returns true with
// imageFound false, so the open goes on without an update.
bool SiDriver::ValidateFirmwareVersion(SI_HANDLE handle, const std::string& familyCode,
                                       bool* needsUpdate, bool* imageFound) {
    *needsUpdate = false;
    *imageFound = false;
    const std::string family = bareFamily(familyCode);
    // Null for a family with no known image.
    const fw::FamilyFirmware* firmware = fw::familyFirmware(family);
    // Without a usable image the device goes on with the firmware it has;
    // so do the maker's other products, whose images this library lacks.
    if (!firmware) {
        log().Warning("SiDriver::ValidateFirmwareVersion: An unsupported device: %s",
                      family.c_str());
        return true;
    }
    fw::HexData image;
    switch (fw::loadImageFile(*firmware, &image)) {
        case fw::ImageStatus::Loaded:
            break;
        case fw::ImageStatus::NotFound:
            log().Warning(
                "SiDriver::ValidateFirmwareVersion: Cannot find a recource for the %s serial",
                family.c_str());
            return true;
        case fw::ImageStatus::Unreadable:
            log().Error(
                "SiDriver::ValidateFirmwareVersion: Cannot lock a recource for the %s serial",
                family.c_str());
            return true;
        case fw::ImageStatus::BadImage:
            log().Error(
                "SiDriver::ValidateFirmwareVersion: Cannot load a firmware for the %s serial",
                family.c_str());
            return true;
    }
    uint8_t imageInfo[5] = {};
    // imageVersion fills only major and minor; the three date bytes stay 0.
    if (!fw::checkImageFits(image, firmware->lastPage, "SiDriver::ValidateFirmwareVersion") ||
        !fw::imageVersion(image, firmware->lastPage, &imageInfo[0], &imageInfo[1])) {
        log().Error(
            "SiDriver::ValidateFirmwareVersion: Cannot get a firmware version for the %s serial",
            family.c_str());
        return true;
    }
    uint8_t deviceInfo[5] = {};
    // The device is queried only after the image passed, so an unsupported family costs no device
    // traffic.
    if (!ReadFirmwareInfo(handle, deviceInfo)) {
        log().Error("SiDriver::ValidateFirmwareVersion: An error in ReadFirmwareInfo()");
        return false;
    }
    *imageFound = true;
    *needsUpdate = !IsFirmwareVersionValid(deviceInfo, imageInfo);
    return true;
}

bool SiDriver::IsFirmwareVersionValid(const uint8_t deviceInfo[5], const uint8_t imageInfo[5]) {
    if (deviceInfo[0] == imageInfo[0] && deviceInfo[1] == imageInfo[1]) return true;
    const uint8_t device[5] = {deviceInfo[0], deviceInfo[1], 0, 0, 0};
    const uint8_t image[5] = {imageInfo[0], imageInfo[1], 0, 0, 0};
    log().Warning("SiDriver::IsFirmwareVersionValid: An unsupported firmware %s, expected %s",
                  firmwareVersionText(device).c_str(), firmwareVersionText(image).c_str());
    return false;
}

bool SiDriver::UpdateFirmware(SI_HANDLE* handle, const std::string& familyCode, bool inBootloader) {
    // Closes and nulls the caller's handle, so a later passOver in EnumerateDevices finds nullptr
    // and does not close it twice.
    auto closeHandle = [handle] {
        if (*handle) SI_Close(*handle);
        *handle = nullptr;
    };
    // Nothing is asked, and the device is not touched, without an image that
    // can be written to it.
    {
        // The image only has to load here and goes out of scope before any prompt. The bootloader
        // run below does not receive it.
        fw::HexData image;
        if (!fw::SiBootloader::LoadSerialBasedFirmware(familyCode.c_str(), &image)) {
            log().Error("SiDriver::UpdateFirmware: No firmware can be written to the %s device",
                        familyCode.c_str());
            return false;
        }
    }
    // The prompt text depends on whether this is a retry from the bootloader. A refusal still
    // closes the handle: the caller gets false and must not use `*handle` again.
    if (!fw::showPrompt(inBootloader ? fw::kPromptReupdate : fw::kPromptUpdate, fw::kCaptionError,
                        true)) {
        log().Error("SiDriver::UpdateFirmware: An error in UpdateFirmware() - an negative answer");
        closeHandle();
        return false;
    }
    if (!inBootloader) {
        // The driver lock serialises use of commandHeader_, which SendCommand writes into.
        std::lock_guard<std::recursive_mutex> guard(criticalSection_);
        SendCommand(*handle, instrument::protocol::request::kMainToBootloader);
    }
    // The handle is closed before the bootloader runs, so from here on the caller's handle is null
    // whatever happens.
    closeHandle();
    fw::showPrompt(fw::kPromptTakesTime, fw::kCaptionUpdate, false);
    // On failure the device stays in its bootloader; its family code then ends in "~", and the
    // next open takes the bootloader branch.
    if (!fw::SiBootloader().AutomaticUpdate()) {
        log().Error("SiDriver::ValidateFirmwareVersion: An error in UpdateFirmware()");
        fw::showPrompt(fw::kPromptUpdateError, fw::kCaptionError, false);
        return false;
    }
    fw::showPrompt(fw::kPromptUpdated, fw::kCaptionUpdate, false);
    return true;
}

// Holds the driver lock throughout. It loads and checks the file, turns off device notifications,
// switches the device to its bootloader and closes it. It then waits, writes the image, reopens
// the same device with up to four tries and turns notifications back on. Once the write has
// succeeded it returns true even if the reopen failed.
bool SiDriver::UploadFirmware(const char* firmwarePath) {
    // A null path becomes "", which LoadFromFile is then asked to read.
    const char* path = firmwarePath ? firmwarePath : "";
    std::lock_guard<std::recursive_mutex> guard(criticalSection_);
    DriverInterface* cell = driverInterface_;
    if (!cell || !isUsableHandle(cell->hDevice)) {
        log().Error(
            "SiDriver::UploadFirmware: An invalid value of driverInterface->hDevice, the %s path",
            path);
        return false;
    }
    // The file is read and checked while the device still runs its program:
    // a file that cannot be written leaves it as it was.
    fw::HexData image;
    const std::string family = bareFamily(cell->serial);
    const fw::FamilyFirmware* firmware = fw::familyFirmware(family);
    bool usable = false;
    if (!image.LoadFromFile(path)) {
        log().Error("SiBootloader::UploadFirmware: Cannot load the %s firmware", path);
    } else if (!firmware) {
        log().Error("SiDriver::UploadFirmware: An unsupported device: %s", family.c_str());
    } else {
        usable = fw::checkImageFits(image, firmware->lastPage, "SiDriver::UploadFirmware");
    }
    if (!usable) {
        log().Error("SiDriver::UploadFirmware: An error in UpdateFirmware(), the %s path", path);
        return false;
    }

    // A failure is only logged; the upload goes on with notifications possibly still active.
    if (!notification_.DisableNotification())
        log().Error("SiDriver::UploadFirmware: An error in DisableNotification()");
    const fw::BootloaderTiming timing = fw::bootloaderTiming();
    {
        // Under the cell lock, the handle swap and isConnected=0 are seen together. Other threads'
        // exchanges fail with "not connected" until the reopen.
        std::lock_guard<std::recursive_mutex> cellGuard(cell->criticalSection);
        SendCommand(cell->hDevice, instrument::protocol::request::kMainToBootloader);
        SI_Close(cell->hDevice);
        cell->hDevice = kNoDeviceHandle;
        cell->isConnected = 0;
    }
    // Gives the device time to re-enumerate as its bootloader.
    sleepMs(timing.switchWaitMs);
    bool updated = false;
    {
        std::lock_guard<std::recursive_mutex> cellGuard(cell->criticalSection);
        updated = fw::SiBootloader(uploadProgress_).UpdateFirmware(image, path);
    }
    // The cell stays disconnected with kNoDeviceHandle.
    if (!updated) {
        log().Error("SiDriver::UploadFirmware: An error in UpdateFirmware(), the %s path", path);
        // The device is in its bootloader now; the next open offers to update it.
        if (!notification_.EnableNotification())
            log().Error("SiDriver::UploadFirmware: An error in EnableNotification()");
        return false;
    }

    // With a known GUID the reopen is pinned to this instrument; otherwise any device of the
    // family may be taken.
    const std::string guid = cell->hasGuid ? guidText(cell->guid) : std::string("*");
    bool reopened = false;
    // Each try sleeps first: for a wait of w ms, at most 4w ms pass before the reopen is given up.
    for (int attempt = 0; attempt < 4 && !reopened; ++attempt) {
        sleepMs(timing.reopenWaitMs);
        Found found;
        // The image the client chose stays: no automatic update right after it.
        if (!EnumerateDevices(DisableAutoUpdate, cell->serial, guid.c_str(), &found)) continue;
        std::lock_guard<std::recursive_mutex> cellGuard(cell->criticalSection);
        cell->hDevice = found.handle;
        // The old process lock is kept when the enumeration brought none.
        if (found.lock) cell->processLock = std::move(found.lock);
        copyField(cell->linkName, found.linkName);
        uint8_t info[5] = {};
        // Refreshes the cached version for GetVersion; if the read fails, the previous info stays.
        if (ReadFirmwareInfo(cell->hDevice, info)) {
            std::memcpy(cell->firmwareInfo, info, sizeof info);
            copyField(cell->firmwareVersion, shortVersionText(info[0], info[1]));
        }
        cell->isConnected = 1;
        reopened = true;
        log().Warning("SiDriver::UploadFirmware: The %s %s device was arrival", cell->serial,
                      cell->linkName);
    }
    // The write succeeded, so the result is still true. The cell stays disconnected, and once
    // notifications are back an arrival can reconnect it through OnDeviceArrival.
    if (!reopened) log().Error("SiDriver::UploadFirmware: An error in OpenDevice()");
    if (!notification_.EnableNotification())
        log().Error("SiDriver::UploadFirmware: An error in EnableNotification()");
    return true;
}

}  // namespace scopecore::link
