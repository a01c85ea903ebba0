// The abstract device driver of ScopeCore and the table of open devices.
//
// Every open device is one DriverInterface cell; each driver object that uses
// the device holds the cell and counts in its instanceCount. The table is per
// process: handles and pointers in a cell are only meaningful here, and a
// device that another process holds is left alone (see device_lock.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usbxpress/SiUSBXp.h"

namespace scopecore::link {

class DeviceLock;

enum DeviceOpenMode : int32_t {
    DeviceOpenModeAttachOrOpen = 0,
    DeviceOpenModeAttach = 1,
    DeviceOpenModeOpen = 2,
};

enum DeviceUpdateMode : int32_t {
    NormalAutoUpdate = 0,
    DisableAutoUpdate = 1,
    MandatoryUpdate = 2,
};

// Component-model results, kept numeric so that the link needs no COM headers.
using Result = int32_t;
inline constexpr Result kOk = 0;
inline constexpr Result kFail = static_cast<Result>(0x80004005u);

// Not a device handle: the cell's hDevice before an open and after a removal.
inline const SI_HANDLE kNoDeviceHandle = reinterpret_cast<SI_HANDLE>(static_cast<intptr_t>(-1));
inline bool isUsableHandle(SI_HANDLE h) {
    return h != nullptr && h != kNoDeviceHandle;
}

inline constexpr int kMaxDriverInterfaces = 16;
inline constexpr std::size_t kCalibrationSize = 512;

// One open device. Cells are allocated once and never move, so a driver's
// pointer stays valid while other cells come and go; the table keeps the
// order of the cells packed.
struct DriverInterface {
    std::recursive_mutex criticalSection;     // serialises all traffic on the device
    int32_t instanceCount = 1;                // guarded by the table lock
    std::unique_ptr<uint8_t[]> calibrations;  // kCalibrationSize bytes read at open
    SI_HANDLE hDevice = kNoDeviceHandle;
    int32_t reserved = 0;
    std::atomic<uint8_t> isConnected{0};
    char linkName[260] = {};
    char serial[32] = {};  // family code, may end in "~"
    uint8_t hasGuid = 0;
    uint8_t guid[16] = {};
    uint8_t firmwareInfo[5] = {};  // major, minor, day, month, year
    char firmwareVersion[16] = {};
    char libraryVersion[19] = {};
    // Ownership of the device against other processes.
    std::shared_ptr<DeviceLock> processLock;
};

class Driver {
public:
    virtual ~Driver() = default;

    // Table order of the driver operations.
    virtual bool Init(const char* deviceSerial, const char* deviceGUID, DeviceOpenMode openMode,
                      DeviceUpdateMode updateMode) = 0;
    virtual bool Init(int initParam, DeviceUpdateMode updateMode, const char* deviceSerial,
                      const char* deviceGUID) = 0;
    virtual void Uninit() = 0;
    virtual void ResetDevice() = 0;
    virtual bool UploadFirmware(const char* firmwarePath) = 0;
    virtual std::string GetVersion() = 0;
    virtual bool IsDeviceConnected() = 0;
    virtual int ReadPipe(uint8_t* buffer, uint32_t length, uint32_t timeoutMs,
                         bool quietTimeout) = 0;
    virtual int WritePipe(const uint8_t* data, uint32_t length) = 0;
    virtual int SendCommand(uint8_t code) = 0;
    virtual int Transfer(uint32_t pipeNum, uint32_t read, uint32_t options, uint8_t* buffer,
                         uint32_t bufferSize, uint32_t* bytesTransferred,
                         const uint8_t* setupPacket, uint32_t timeOut) = 0;
    virtual Result Exchange(uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            const uint8_t* sendData, uint16_t sendDataLength, uint8_t* receiveData,
                            uint16_t receiveDataMaxLength, uint16_t* receivedLength,
                            uint32_t receiveTimeout) = 0;
    virtual uint8_t* GetCommandHeader() = 0;
    virtual std::string GetLinkName() = 0;
    virtual std::string GetSerial(bool normalize) = 0;
    virtual std::string GetGuidText() = 0;
    virtual bool CopyCalibrations(uint8_t* buffer) = 0;
    // The raw 16 GUID bytes (zero when the device gave none); the component
    // layer wraps them into its byte-array VARIANT.
    virtual bool GetGuidBytes(uint8_t guid[16]) = 0;

    // Table operations.
    static bool AddDriverInterface(DriverInterface** cell);
    static bool AttachToCurrentDriverInterface(const char* deviceSerial, const char* deviceGUID,
                                               DriverInterface** cell);
    // Drops one user of `cell`. When it was the last, the cell leaves the table
    // and its ownership passes to `removed` so that the caller can close the
    // device after the table is consistent again.
    static bool DetachDriverInterface(DriverInterface* cell, bool* lastUser,
                                      std::unique_ptr<DriverInterface>* removed);
    // A cell of this family and GUID whose device went away; a new open of the
    // same device then joins it as one more user.
    static DriverInterface* ReuseDisconnectedDriverInterface(const std::string& familyCode,
                                                             const std::string& guidText);
    // The connected cell that has this link name open, if any.
    static bool IsLinkNameOpen(const std::string& linkName);

    // For tests and diagnostics.
    static int InitializedCount();
    static DriverInterface* CellAt(int index);
};

}  // namespace scopecore::link
