// SiBootloader: the host side of the bridge chip's bootloader. It finds a
// device whose serial number ends in "~", writes a flat image (HexData) to
// its application pages with a CRC check of every page, writes the
// validation signature and resets the device, then waits for it to return.
//
// The signature page is erased before any application page is written and
// the signature is written last, so an update cut short at any point leaves
// a device that restarts in its bootloader and can be updated again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/usbxpress/SiUSBXp.h"

namespace scopecore::firmware {

class HexData;

struct DeviceInfoBlock {
    uint8_t id[6] = {};
    uint16_t signature = 0;
    uint8_t version = 0;
};

// The pauses of an update. The defaults are the bootloader's own needs;
// tests against the virtual instrument shorten them.
struct BootloaderTiming {
    uint32_t halfPageWaitMs = 100;     // after each half-page write
    uint32_t resetWaitMs = 5000;       // after the reset, before counting devices
    uint32_t openTimeoutMs = 60000;    // waiting for a device in its bootloader
    uint32_t returnTimeoutMs = 60000;  // waiting for the device to come back
    uint32_t pollMs = 100;             // between two looks at the bus
    uint32_t switchWaitMs = 1000;      // after switching a device to its bootloader
    uint32_t reopenWaitMs = 1000;      // before each attempt to reopen after an upload
};
BootloaderTiming bootloaderTiming();
void setBootloaderTiming(const BootloaderTiming& timing);

class SiBootloader {
public:
    // Called after every page: pages done so far (written or skipped) and
    // the pages of the image.
    using Progress = std::function<void(int done, int total)>;

    explicit SiBootloader(Progress progress = {}) : progress_(std::move(progress)) {}

    bool OpenDevice(SI_HANDLE* handle, char* serial, std::size_t serialCapacity,
                    uint32_t timeoutMs);
    bool GetDeviceInfo(SI_HANDLE handle, DeviceInfoBlock* info);
    bool SetPage(SI_HANDLE handle, uint8_t page);
    bool ErasePage(SI_HANDLE handle, uint8_t page);
    // `data` is one whole page (512 bytes); `crc` receives the device's CRC.
    bool WritePage(SI_HANDLE handle, const uint8_t* data, uint8_t page, uint16_t* crc);
    bool SetFlashKeyCodes(SI_HANDLE handle, uint8_t key1, uint8_t key2);
    bool WriteSignature(SI_HANDLE handle);
    bool ResetDevice(SI_HANDLE handle);
    bool WaitDevices(uint32_t count, uint32_t timeoutMs);

    // Writes the application pages and the signature (the device stays in
    // its bootloader until it is reset).
    bool UploadFirmware(SI_HANDLE handle, HexData& image);
    // Takes the version stamp off the image, uploads, resets and waits for
    // the device to return; closes `handle` in every case.
    bool UploadFirmwareProcess(SI_HANDLE handle, HexData& image);

    // The built-in image of the family a bootloader serial names.
    static bool LoadSerialBasedFirmware(const char* serial, HexData* image);

    // Finds the device waiting in its bootloader and writes its family's image.
    bool AutomaticUpdate();
    // Finds the device waiting in its bootloader and writes `image`, which
    // was loaded from `path` (named in the log). The caller has checked it.
    bool UpdateFirmware(HexData& image, const char* path);
    // The same, loading the image from `path` first.
    bool UpdateFirmwareFromFile(const char* path);

private:
    void report(int done, int total) {
        if (progress_) progress_(done, total);
    }
    Progress progress_;
    // What the last UploadFirmware found and did: whether the device held a
    // valid program, and whether its signature page was touched since.
    bool validAtStart_ = false;
    bool eraseStarted_ = false;
};

}  // namespace scopecore::firmware
