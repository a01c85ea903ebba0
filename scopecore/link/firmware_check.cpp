// Firmware checks at open and client-chosen firmware uploads.
//
// The built-in images and the bootloader protocol are not part of this
// library yet: a device in its bootloader cannot be brought back, so it is
// refused; every other device is accepted as it is.
#include <string>

#include "scopecore/link/device_text.h"
#include "scopecore/link/si_driver.h"
#include "scopecore/log/log.h"

namespace scopecore::link {

bool SiDriver::CheckAndUpdateDeviceFirmware(SI_HANDLE* handle, const std::string& familyCode,
                                            DeviceUpdateMode updateMode, bool* updated) {
    (void)handle;
    (void)updateMode;
    if (updated) *updated = false;
    if (isBootloaderFamily(familyCode)) {
        log().Error(
            "SiDriver::CheckAndUpdateDeviceFirmware: A device with the %s serial in the bootloader "
            "mode",
            familyCode.c_str());
        log().Error(
            "SiDriver::CheckAndUpdateDeviceFirmware: An error in UpdateFirmware() for bootloader "
            "mode");
        return false;
    }
    return true;
}

bool SiDriver::UploadFirmware(const char* firmwarePath) {
    const char* path = firmwarePath ? firmwarePath : "";
    DriverInterface* cell = driverInterface();
    if (!cell || !isUsableHandle(cell->hDevice)) {
        log().Error(
            "SiDriver::UploadFirmware: An invalid value of driverInterface->hDevice, the %s path",
            path);
        return false;
    }
    log().Error("SiDriver::UploadFirmware: An error in UpdateFirmware(), the %s path", path);
    return false;
}

}  // namespace scopecore::link
