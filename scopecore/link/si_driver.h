// The driver of instruments behind the USB bridge: finds, opens, shares and
// talks to them through the bridge library.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/instrument/protocol.h"
#include "scopecore/link/device_notification.h"
#include "scopecore/link/driver.h"

namespace scopecore::link {

class SiDriver : public Driver, public DeviceNotificationCallback {
public:
    SiDriver();
    ~SiDriver() override;
    SiDriver(const SiDriver&) = delete;
    SiDriver& operator=(const SiDriver&) = delete;

    bool Init(const char* deviceSerial, const char* deviceGUID, DeviceOpenMode openMode,
              DeviceUpdateMode updateMode) override;
    bool Init(int initParam, DeviceUpdateMode updateMode, const char* deviceSerial,
              const char* deviceGUID) override;
    void Uninit() override;
    void ResetDevice() override;
    bool UploadFirmware(const char* firmwarePath) override;
    std::string GetVersion() override;
    bool IsDeviceConnected() override;
    int ReadPipe(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, bool quietTimeout) override;
    int WritePipe(const uint8_t* data, uint32_t length) override;
    int SendCommand(uint8_t code) override;
    int Transfer(uint32_t pipeNum, uint32_t read, uint32_t options, uint8_t* buffer,
                 uint32_t bufferSize, uint32_t* bytesTransferred, const uint8_t* setupPacket,
                 uint32_t timeOut) override;
    Result Exchange(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, const uint8_t* sendData,
                    uint16_t sendDataLength, uint8_t* receiveData, uint16_t receiveDataMaxLength,
                    uint16_t* receivedLength, uint32_t receiveTimeout) override;
    uint8_t* GetCommandHeader() override { return commandHeader_.data(); }
    std::string GetLinkName() override;
    std::string GetSerial(bool normalize) override;
    std::string GetGuidText() override;
    bool CopyCalibrations(uint8_t* buffer) override;
    bool GetGuidBytes(uint8_t guid[16]) override;

    // The operations on one handle that opening a device runs; public so
    // that later stages (firmware update, tests) can reach them.
    int SendCommand(SI_HANDLE handle, uint8_t code);
    int WritePipe(SI_HANDLE handle, const uint8_t* data, uint32_t length);
    int ReadPipe(SI_HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t timeoutMs,
                 bool quietTimeout);
    bool GetGUID(SI_HANDLE handle, uint8_t guid[16]);
    bool ReadFirmwareInfo(SI_HANDLE handle, uint8_t info[5]);
    bool ReadLibraryVersion(SI_HANDLE handle, std::string* text);
    bool WLB(SI_HANDLE handle, const std::string& familyCode);
    // Firmware checks at open; `updated` tells that the device restarted. An
    // implementation that closes the handle sets *handle to null.
    bool CheckAndUpdateDeviceFirmware(SI_HANDLE* handle, const std::string& familyCode,
                                      DeviceUpdateMode updateMode, bool* updated);
    // Compares the device's version with the family's image. `imageFound`
    // is false when there is no usable image: the device then keeps its
    // firmware and needs no update.
    bool ValidateFirmwareVersion(SI_HANDLE handle, const std::string& familyCode, bool* needsUpdate,
                                 bool* imageFound);
    // Major and minor of the five firmware-information bytes; dates differ freely.
    static bool IsFirmwareVersionValid(const uint8_t deviceInfo[5], const uint8_t imageInfo[5]);
    // Asks the user, switches the device to its bootloader unless it is
    // there already, and writes the family's image. Closes *handle (and sets
    // it to null) whenever the user was asked.
    bool UpdateFirmware(SI_HANDLE* handle, const std::string& familyCode, bool inBootloader);

    // Told after every page of an upload from a file (pages done, pages in all).
    void setUploadProgress(std::function<void(int done, int total)> progress) {
        uploadProgress_ = std::move(progress);
    }

    DriverInterface* driverInterface();
    DeviceUpdateMode updateMode() const { return updateMode_; }

    // Device removal and arrival, called on the hot-plug thread. Removal
    // closes the handle and marks the device not connected; arrival reopens
    // the same instrument (same serial-number string, and same GUID when the
    // device gave one), never another one of its family.
    // CheckAndUpdateDeviceFirmware runs inside the reopen: on this thread it
    // must not take the driver lock, which Uninit holds while it waits for
    // the reopen to end.
    void OnDeviceRemoved() override;
    void OnDeviceArrival() override;

    // The watch on the open device's path; disabled around a firmware upload.
    DeviceNotification& notification() { return notification_; }

private:
    // One operation's claim on the driver's cell: while any claim is held,
    // Uninit does not detach the cell (which may free it and close its
    // handle). A claim taken after Uninit began holds no cell.
    class CellUse;

    struct Found {
        SI_HANDLE handle = nullptr;
        std::string linkName;
        std::string familyCode;
        std::string serialNumber;  // the whole USB serial-number string
        std::shared_ptr<DeviceLock> lock;
    };

    bool AttachToDevice(const char* deviceSerial, const char* deviceGUID);
    bool OpenDevice(DeviceUpdateMode updateMode, const char* deviceSerial, const char* deviceGUID);
    // `wantedSerialNumber`, when given, passes over (without opening them) the
    // devices whose serial-number string names another instrument.
    bool EnumerateDevices(DeviceUpdateMode updateMode, const char* deviceSerial,
                          const char* deviceGUID, Found* found,
                          const std::string* wantedSerialNumber = nullptr);
    void ReadCalibrations(DriverInterface* cell);
    int TransferLocked(DriverInterface* cell, SI_HANDLE handle, uint32_t read, uint8_t* buffer,
                       uint32_t bufferSize, uint32_t* bytesTransferred, const uint8_t* setupPacket,
                       uint32_t timeOut);
    void ResetLocked(DriverInterface* cell);
    // The cell's handle when the device can be talked to, logging
    // "<operation>: A device was not connected" otherwise.
    bool usableCell(DriverInterface* cell, const char* operation, const char* invalidHandleText,
                    SI_HANDLE* handle);
    // Sets the cell under the claim lock (Init and Uninit hold the driver
    // lock too, so they may read driverInterface_ without the claim lock).
    void publishCell(DriverInterface* cell);
    // Takes the cell away from new claims, then waits until the claims in
    // flight are released. Each ends with its own bridge time-out.
    DriverInterface* withdrawCell();

    DeviceNotification notification_;
    // Lock order: criticalSection_, then a claim (useMutex_ only briefly),
    // then the cell's lock.
    std::recursive_mutex criticalSection_;
    std::mutex useMutex_;
    std::condition_variable usesEnded_;
    int usesInFlight_ = 0;                        // guarded by useMutex_
    DriverInterface* driverInterface_ = nullptr;  // written under both locks above
    DeviceUpdateMode updateMode_ = NormalAutoUpdate;
    // The serial-number string of the device this driver opened (empty after
    // an attach): with the GUID, what tells this instrument from another of
    // its family when it comes back. Written before the cell is published.
    std::string serialNumber_;
    std::function<void(int, int)> uploadProgress_;
    // Request type, request code, wValue, wIndex, wLength (little-endian).
    std::array<uint8_t, 8> commandHeader_{instrument::protocol::kRequestType, 0, 0, 0, 1, 0, 0, 0};
};

}  // namespace scopecore::link
