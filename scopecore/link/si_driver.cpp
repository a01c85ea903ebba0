/*
 * Implements the Driver interface on top of the SiUSBXpress bridge calls. EnumerateDevices walks
 * the bridge's device list, opens a candidate and checks its family, firmware and GUID. OpenDevice
 * turns the result into a cell in the shared table and fills in calibrations and versions, while
 * AttachToDevice joins a cell that is already open. Every public operation first takes a CellUse
 * claim, then the cell's lock, then calls the handle-level helpers. Uninit withdraws the cell,
 * waits for claims to end and detaches it; the hot-plug callbacks only swap the handle. The driver
 * lock comes before the cell lock, and useMutex_ is held only briefly inside both.
 */
#include "scopecore/link/si_driver.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/instrument/keys.h"
#include "platform/instrument/protocol.h"
#include "scopecore/link/device_lock.h"
#include "scopecore/link/device_text.h"
#include "scopecore/log/log.h"

namespace scopecore::link {

namespace {

// Read time-out left in place by SendCommand, WritePipe and WLB.
constexpr uint32_t kDefaultReadTimeoutMs = 10000;
constexpr uint32_t kDefaultWriteTimeoutMs = 100;
constexpr uint32_t kQueryTimeoutMs = 100;
// Large reads are split: 120000 bytes become SI_Read calls of 50000, 50000 and 20000.
constexpr uint32_t kReadPiece = 50000;      // bytes per SI_Read
// 65536 or more queued bytes count as an overflow in ReadPipe and Exchange; Transfer uses one
// less.
constexpr uint32_t kQueueOverflow = 65536;  // queued bytes that mean data was lost
// 120 payload bytes go out as 51, 51 and 18.
constexpr uint32_t kExchangeChunk = 51;     // payload bytes per SI_Write in Exchange
// Caps the device indices scanned (the size of `tried`) and the length of each per-open list in
// EnumerateDevices.
constexpr uint32_t kMaxEnumeratedDevices = 64;
constexpr uint32_t kResetTimeoutMs = 10;
// A device that keeps sending after "stop" must not hold the caller forever.
constexpr uint32_t kMaxDrainBytes = 1u << 20;

namespace request = instrument::protocol::request;
constexpr uint8_t kCmdStop = request::kStop;
constexpr uint8_t kCmdFirmwareInfo = request::kFirmwareInfo;
constexpr uint8_t kCmdCalibrations = request::kReadCalibration;
constexpr uint8_t kCmdGuid = request::kGuid;
constexpr uint8_t kCmdLibraryVersion = request::kLibraryVersion;
constexpr uint8_t kCmdFlashProtection = request::kFlashProtection;

// The buffer is one byte longer than the bridge maximum, and that last byte is forced to NUL, so
// an unterminated reply is cut there.
bool productString(uint32_t deviceNum, uint32_t option, std::string* out) {
    char buffer[SI_MAX_DEVICE_STRLEN + 1] = {};
    if (SI_GetProductString(deviceNum, buffer, option) != SI_SUCCESS) return false;
    buffer[SI_MAX_DEVICE_STRLEN] = '\0';
    *out = buffer;
    return true;
}

// Little-endian: 0x1234 is stored as 34 12.
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

const char* orStar(const char* s) {
    return s ? s : "*";
}

// One instrument, whether it runs its main program or its bootloader (which
// adds "~" to the family code).
bool sameSerialNumber(std::string a, std::string b) {
    // Every "~" is removed, not just a trailing one: "ab~_12" and "ab_12" compare equal.
    a.erase(std::remove(a.begin(), a.end(), '~'), a.end());
    b.erase(std::remove(b.begin(), b.end(), '~'), b.end());
    return a == b;
}

}  // namespace

// A claim on the driver's current cell, counted under useMutex_. withdrawCell waits until no claim
// is left. A claim taken after withdrawCell has nulled the pointer holds no cell, and its owner
// gives up.
class SiDriver::CellUse {
public:
    explicit CellUse(SiDriver& driver) : driver_(driver) {
        std::lock_guard<std::mutex> lock(driver_.useMutex_);
        cell_ = driver_.driverInterface_;
        if (cell_) ++driver_.usesInFlight_;
    }
    ~CellUse() {
        if (!cell_) return;
        // Notified under the lock: once Uninit wakes, the driver may be
        // destroyed at once.
        std::lock_guard<std::mutex> lock(driver_.useMutex_);
        if (--driver_.usesInFlight_ == 0) driver_.usesEnded_.notify_all();
    }
    CellUse(const CellUse&) = delete;
    CellUse& operator=(const CellUse&) = delete;

    DriverInterface* cell() const { return cell_; }
    // A snapshot of the atomic flag; a removal can clear it right after.
    bool connected() const { return cell_ && cell_->isConnected.load() != 0; }

private:
    SiDriver& driver_;
    DriverInterface* cell_ = nullptr;
};

// The notification object is given this driver to call back into.
SiDriver::SiDriver() : notification_(this) {}

SiDriver::~SiDriver() {
    // A client that forgot Uninit must not keep the device open for the
    // rest of the process.
    Uninit();
    // The watch outlives Uninit when another user still has the device; its
    // thread must be gone before the members it calls into are.
    notification_.DestroyDeviceNotification();
}

DriverInterface* SiDriver::driverInterface() {
    std::lock_guard<std::mutex> lock(useMutex_);
    return driverInterface_;
}

void SiDriver::publishCell(DriverInterface* cell) {
    std::lock_guard<std::mutex> lock(useMutex_);
    driverInterface_ = cell;
}

// The pointer is cleared before waiting, so new claims get nothing and the wait cannot be outrun.
// In the other order, a claim could start after the count reached zero.
DriverInterface* SiDriver::withdrawCell() {
    std::unique_lock<std::mutex> lock(useMutex_);
    DriverInterface* cell = driverInterface_;
    driverInterface_ = nullptr;
    usesEnded_.wait(lock, [this] { return usesInFlight_ == 0; });
    return cell;
}

// ---------------------------------------------------------------------------
// Open, attach, release

bool SiDriver::Init(const char* deviceSerial, const char* deviceGUID, DeviceOpenMode openMode,
                    DeviceUpdateMode updateMode) {
    // Holding the driver lock makes the Uninit and the new open one step against other callers.
    std::lock_guard<std::recursive_mutex> guard(criticalSection_);
    deviceSerial = orStar(deviceSerial);
    deviceGUID = orStar(deviceGUID);
    // A second Init moves to the newly chosen device instead of leaking a
    // user count on the old one.
    if (driverInterface_) Uninit();
    // AttachOrOpen tries to share an open cell first and opens a new device only when none
    // matches.
    switch (openMode) {
        case DeviceOpenModeAttachOrOpen:
            if (AttachToDevice(deviceSerial, deviceGUID)) return true;
            if (OpenDevice(updateMode, deviceSerial, deviceGUID)) return true;
            log().Error("SiDriver::Init: Cannot connect to Device");
            return false;
        case DeviceOpenModeAttach:
            if (AttachToDevice(deviceSerial, deviceGUID)) return true;
            log().Error("SiDriver::Init: An error in AttachToDevice()");
            return false;
        case DeviceOpenModeOpen:
            if (OpenDevice(updateMode, deviceSerial, deviceGUID)) return true;
            log().Error("SiDriver::Init: An error in OpenDevice()");
            return false;
    }
    // Reached only for a value outside the three enumerators.
    log().Error("SiDriver::Init: An unknown open mode: %i", static_cast<int>(openMode));
    return false;
}

// By the sign of initParam: positive attaches or opens, negative only opens, zero only attaches.
bool SiDriver::Init(int initParam, DeviceUpdateMode updateMode, const char* deviceSerial,
                    const char* deviceGUID) {
    std::lock_guard<std::recursive_mutex> guard(criticalSection_);
    deviceSerial = orStar(deviceSerial);
    deviceGUID = orStar(deviceGUID);
    if (driverInterface_) Uninit();
    if (initParam > 0) {
        if (AttachToDevice(deviceSerial, deviceGUID)) return true;
        if (OpenDevice(updateMode, deviceSerial, deviceGUID)) return true;
        log().Error("SiDriver::Init: Cannot connect to Device");
        return false;
    }
    if (initParam < 0) {
        if (OpenDevice(updateMode, deviceSerial, deviceGUID)) return true;
        log().Error("SiDriver::Init: An error in OpenDevice()");
        return false;
    }
    if (AttachToDevice(deviceSerial, deviceGUID)) return true;
    log().Error("SiDriver::Init: An error in AttachToDevice()");
    return false;
}

bool SiDriver::AttachToDevice(const char* deviceSerial, const char* deviceGUID) {
    DriverInterface* cell = nullptr;
    // A success has already added one user to the cell.
    if (!AttachToCurrentDriverInterface(deviceSerial, deviceGUID, &cell)) {
        log().Error("SiDriver::AttachToDevice: An error in AttachToCurrentDriverInterface()");
        return false;
    }
    if (!cell) {
        log().Error("SiDriver::AttachToDevice: driverInterface is NULL");
        return false;
    }
    // An attached driver has no bridge serial number, so its arrivals are not narrowed to one
    // physical device. updateMode_ keeps any earlier value.
    serialNumber_.clear();
    // Published only after the user count was taken, so Uninit can always detach what it finds
    // here.
    publishCell(cell);
    return true;
}

// Another thread may be in the middle of an exchange (the instrument closed
// while an acquisition runs): the exchange ends with the cell still alive,
// and the next one fails with "A device was not connected".
void SiDriver::Uninit() {
    // The order matters. Withdraw and wait for claims, detach under the table lock, stop this
    // driver's watch, then close the handle only if this was the last user, outside the table
    // lock.
    std::lock_guard<std::recursive_mutex> guard(criticalSection_);
    if (!driverInterface_) return;
    DriverInterface* cell = withdrawCell();
    bool lastUser = false;
    std::unique_ptr<DriverInterface> removed;
    // driverInterface_ is already null, so even after a failed detach this driver holds no cell.
    if (!DetachDriverInterface(cell, &lastUser, &removed)) {
        log().Error("SiDriver::Uninit: An error in DetachDriverInterface()");
        return;
    }
    // The watch acts on this driver's cell: kept past a detach, it would act
    // on whatever device the driver takes next.
    notification_.DestroyDeviceNotification();
    if (!lastUser) return;
    // A handle already swapped out by OnDeviceRemoved is not closed again.
    if (isUsableHandle(removed->hDevice) && SI_Close(removed->hDevice) != SI_SUCCESS)
        log().Error("SiDriver::Uninit: Unable to close device handle!");
    // Frees the calibration block and gives the device up to other processes.
    removed.reset();
}

// ---------------------------------------------------------------------------
// Removal and arrival (hot-plug thread)
//
// Both run under a claim on the cell, so Uninit waits for them and a cell
// they use is never freed under them; a claim that comes after Uninit began
// holds no cell, and the event is ignored. They take the cell lock only to
// swap the handle, so no exchange sees a half-changed cell, and the slow
// part of a reopen runs outside it: meanwhile the exchanges fail at once
// with "A device was not connected".

void SiDriver::OnDeviceRemoved() {
    // The claim keeps Uninit from freeing the cell while this runs.
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    if (!cell) return;
    SI_HANDLE old = kNoDeviceHandle;
    std::string family;
    std::string guid;
    {
        std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
        // Copied under the lock for the log line after it.
        family = cell->serial;
        guid = guidText(cell->guid);
        if (!cell->isConnected.load()) {
            log().Error("SiDriver::OnDeviceRemoved: The %s %s device was not connected",
                        family.c_str(), guid.c_str());
            return;
        }
        // The handle is taken out under the lock but closed after it, so a slow SI_Close does not
        // hold up other threads waiting on the cell.
        old = cell->hDevice;
        cell->hDevice = kNoDeviceHandle;
        cell->isConnected = 0;
    }
    if (isUsableHandle(old)) SI_Close(old);
    log().Warning("SiDriver::OnDeviceRemoved: The %s %s device was removed", family.c_str(),
                  guid.c_str());
}

// Looks for the same instrument again, by its bare family (the bootloader "~" is cut away), its
// GUID and, when known, its bridge serial number. It then swaps the new handle in, unless
// something reconnected the cell first.
void SiDriver::OnDeviceArrival() {
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    if (!cell) return;
    std::string familyCode;
    std::string guid;
    {
        std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
        if (cell->isConnected.load()) {
            log().Warning("SiDriver::OnDeviceArrival: The device was connected already");
            return;
        }
        familyCode = cell->serial;
        // Only this instrument: "any of the family" could bind a client to
        // a second instrument that happens to be plugged in.
        guid = cell->hasGuid ? guidText(cell->guid) : std::string("*");
    }
    const std::string family = parseFamily(familyCode).bare;
    Found found;
    // serialNumber_ limits the search to this instrument, with "~" ignored. The enumeration may
    // also update firmware according to updateMode_.
    if (!EnumerateDevices(updateMode_, family.c_str(), guid.c_str(), &found,
                          serialNumber_.empty() ? nullptr : &serialNumber_)) {
        log().Error("SiDriver::OnDeviceChange: An error in OpenDevice()");
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
        // Checked again because the cell may have been reconnected while it was unlocked.
        if (!cell->isConnected.load()) {
            cell->hDevice = found.handle;
            // Nulled so that the close below handles only a handle nobody took.
            found.handle = nullptr;
            if (found.lock) cell->processLock = std::move(found.lock);
            cell->isConnected = 1;
        }
    }
    if (found.handle) {
        // Reconnected meanwhile by another way (a new open of the device).
        SI_Close(found.handle);
        log().Warning("SiDriver::OnDeviceArrival: The device was connected already");
        return;
    }
    log().Warning("SiDriver::OnDeviceChange: The %s %s device was arrival", familyCode.c_str(),
                  guid.c_str());
}

// Each round scans the indices not yet tried, opens the first that opens, marks it tried and vets
// it. A device passed over leads to another round. It returns false when a round opens nothing, or
// when the count is unchanged and every index was tried. On success the open handle and process
// lock pass to `found`.
bool SiDriver::EnumerateDevices(DeviceUpdateMode updateMode, const char* deviceSerial,
                                const char* deviceGUID, Found* found,
                                const std::string* wantedSerialNumber) {
    std::array<bool, kMaxEnumeratedDevices> tried{};
    int64_t lastCount = -1;
    std::vector<std::string> forcedLinkNames;  // MandatoryUpdate: each device once per open
    // Devices (by the serial after the family code, which stays the same in
    // the bootloader) whose firmware was written, or whose check failed, in
    // this open: the first are not forced again, the second not asked again
    // when an update cut short returns them to the bus.
    std::vector<std::string> updatedDevices, failedDevices;
    auto listed = [](const std::vector<std::string>& list, const std::string& key) {
        return std::find(list.begin(), list.end(), key) != list.end();
    };
    const bool anySerial = std::strcmp(deviceSerial, "*") == 0;
    const bool anyGuid = std::strcmp(deviceGUID, "*") == 0;

    for (;;) {
        uint32_t count = 0;
        if (SI_GetNumDevices(&count) != SI_SUCCESS) count = 0;
        count = std::min(count, kMaxEnumeratedDevices);
        // With count 3 unchanged and tried {T,T,T}, the search ends.
        if (static_cast<int64_t>(count) == lastCount) {
            if (std::all_of(tried.begin(), tried.begin() + count, [](bool t) { return t; }))
                return false;
        } else {
            // A changed count may renumber the devices, so all of them are tried again.
            tried.fill(false);
            lastCount = count;
        }

        SI_HANDLE handle = nullptr;
        uint32_t deviceNum = 0;
        bool opened = false;
        bool linkNameRead = false;
        std::string linkName;
        std::shared_ptr<DeviceLock> lock;
        for (uint32_t n = 0; n < count && !opened; ++n) {
            if (tried[n]) continue;
            // Filtered before opening, so another instrument's handle is never taken.
            if (wantedSerialNumber) {
                // Another instrument is not even opened: it may be another
                // program's, or the user's next one.
                std::string serialNumber;
                if (!productString(n, SI_RETURN_SERIAL_NUMBER, &serialNumber) ||
                    !sameSerialNumber(serialNumber, *wantedSerialNumber))
                    continue;
            }
            std::string name;
            const bool nameRead = productString(n, SI_RETURN_LINK_NAME, &name);
            std::shared_ptr<DeviceLock> candidateLock;
            // With no readable, non-empty link name, the in-process check and the process lock are
            // both skipped.
            if (nameRead && !name.empty()) {
                // Already open in this process: the bridge would refuse a
                // second handle, and a second one would disturb the first.
                if (IsLinkNameOpen(name)) continue;
                DeviceLock::Result result;
                std::string error;
                candidateLock = DeviceLock::acquire(name, &result, &error);
                if (result == DeviceLock::Result::HeldElsewhere) {
                    log().Warning(
                        "SiDriver::OpenDevice: The %s device is in use by another process, "
                        "passed over",
                        name.c_str());
                    // Marked tried so it is not asked again until the device count changes.
                    tried[n] = true;
                    continue;
                }
                if (result == DeviceLock::Result::Unavailable)
                    log().Warning(
                        "SiDriver::OpenDevice: The %s device cannot be reserved against other "
                        "processes: %s",
                        name.c_str(), error.c_str());
            }
            SI_HANDLE h = nullptr;
            // A failed open is not marked tried; the scan moves to the next index, and
            // candidateLock is released.
            if (SI_Open(n, &h) != SI_SUCCESS || !isUsableHandle(h)) continue;
            handle = h;
            deviceNum = n;
            opened = true;
            linkNameRead = nameRead;
            linkName = nameRead ? name : std::string();
            lock = std::move(candidateLock);
        }
        // Nothing could be opened this round.
        if (!opened) {
            log().Error("SiDriver::OpenDevice: No one device was not opened");
            return false;
        }
        if (!linkNameRead)
            log().Error(
                "SiDriver::OpenDevice: An error in SI_GetProductString() for SI_RETURN_LINK_NAME");
        // Marked tried whatever the vetting below decides, so each index is vetted at most once
        // per device count.
        tried[deviceNum] = true;

        // Closes the handle; `lock`, declared in this round, is released when the round ends.
        auto passOver = [&] {
            if (handle) SI_Close(handle);
            handle = nullptr;
        };

        // Both queues are flushed so stale bytes cannot corrupt the first query's reply.
        if (SI_FlushBuffers(handle, 1, 1) != SI_SUCCESS) {
            log().Error("SiDriver::OpenDevice: An error in SI_FlushBuffers()");
            passOver();
            continue;
        }
        std::string serialNumber;
        if (!productString(deviceNum, SI_RETURN_SERIAL_NUMBER, &serialNumber)) {
            log().Error("SiDriver::OpenDevice: An error in SI_GetProductString()");
            passOver();
            continue;
        }
        const FamilyCode family = parseFamily(serialNumber);
        // "*" accepts any family that is not excluded. Otherwise the bare family must equal
        // deviceSerial: for "abc~_7" the bare family is "abc", so a request for "abc" also takes
        // that device in its bootloader.
        if (anySerial ? isExcludedFamily(family.bare) : family.bare != deviceSerial) {
            passOver();
            continue;
        }

        // The text after the first "_". With no "_", npos+1 wraps to 0 and the whole serial is the
        // key.
        const std::string deviceKey = serialNumber.substr(serialNumber.find('_') + 1);
        if (listed(failedDevices, deviceKey)) {
            passOver();
            continue;
        }
        DeviceUpdateMode effectiveMode = updateMode;
        // MandatoryUpdate is forced only once per device key and once per link name in this open.
        // A device already updated, or a link name seen before, gets NormalAutoUpdate.
        if (updateMode == MandatoryUpdate && listed(updatedDevices, deviceKey)) {
            effectiveMode = NormalAutoUpdate;
        } else if (updateMode == MandatoryUpdate) {
            if (std::find(forcedLinkNames.begin(), forcedLinkNames.end(), linkName) !=
                forcedLinkNames.end()) {
                effectiveMode = NormalAutoUpdate;
            } else if (forcedLinkNames.size() < kMaxEnumeratedDevices) {
                forcedLinkNames.push_back(linkName);
            }
        }
        bool updated = false;
        // May close and null `handle` through UpdateFirmware; passOver then has nothing to close.
        if (!CheckAndUpdateDeviceFirmware(&handle, family.code, effectiveMode, &updated)) {
            log().Error("SiDriver::OpenDevice: An error in CheckAndUpdateDeviceFirmware()");
            if (failedDevices.size() < kMaxEnumeratedDevices) failedDevices.push_back(deviceKey);
            passOver();
            continue;
        }
        // An update makes the device leave and return with a new handle and maybe a new index. So
        // the scan starts over: tried is cleared, and lastCount=-1 counts as a changed count.
        if (updated) {
            if (updatedDevices.size() < kMaxEnumeratedDevices) updatedDevices.push_back(deviceKey);
            // The device restarted with its new firmware: everything is new.
            passOver();
            tried.fill(false);
            lastCount = -1;
            continue;
        }

        // The GUID is read only when one was asked for; a failed read or a different GUID passes
        // the device over.
        if (!anyGuid) {
            uint8_t guid[16];
            if (!GetGUID(handle, guid)) {
                log().Error("SiDriver::OpenDevice: Cannot get a GUID for verification");
                passOver();
                continue;
            }
            if (guidText(guid) != deviceGUID) {
                passOver();
                continue;
            }
        }
        found->handle = handle;
        found->linkName = linkName;
        found->familyCode = family.code;
        found->serialNumber = serialNumber;
        found->lock = std::move(lock);
        return true;
    }
}

bool SiDriver::OpenDevice(DeviceUpdateMode updateMode, const char* deviceSerial,
                          const char* deviceGUID) {
    Found found;
    if (!EnumerateDevices(updateMode, deviceSerial, deviceGUID, &found)) {
        log().Error(
            "SiDriver::OpenDevice: An error in OpenDevice() for the %s deviceSerial and the %s "
            "deviceGUID",
            deviceSerial, deviceGUID);
        return false;
    }
    // WLB runs before any other query; only "orvx2" families send anything.
    if (!WLB(found.handle, found.familyCode)) {
        log().Error("SiDriver::OpenDevice: An error in WLB");
        SI_Close(found.handle);
        return false;
    }
    uint8_t guid[16] = {};
    const bool hasGuid = GetGUID(found.handle, guid);
    if (!hasGuid) {
        log().Warning("SiDriver::OpenDevice: Cannot get GUID");
        // A zero GUID and hasGuid 0: arrivals and reopens for this cell then accept any GUID of
        // the family.
        std::memset(guid, 0, sizeof guid);
    }
    // The watch is created before the cell, so every failure below also destroys it.
    if (!notification_.CreateDeviceNotification(found.linkName)) {
        log().Error("SiDriver::CreateSiDriverEnvironment: An error in CreateDeviceNotification()");
        SI_Close(found.handle);
        return false;
    }

    const std::string text = guidText(guid);
    // Joins a disconnected cell of the same device, already counted as one more user; otherwise a
    // new cell is added.
    DriverInterface* cell = ReuseDisconnectedDriverInterface(found.familyCode, text);
    if (cell) {
        // The device came back while the cell still had users: they keep
        // theirs, and this driver becomes one more.
        log().Warning(
            "SiDriver::OpenDevice: The %s %s device was opened already, instanceCount is %i",
            found.familyCode.c_str(), text.c_str(), static_cast<int>(cell->instanceCount));
    } else if (!AddDriverInterface(&cell)) {
        log().Error("SiDriver::OpenDevice: An error in AddDriverInterface()");
        notification_.DestroyDeviceNotification();
        SI_Close(found.handle);
        return false;
    }
    if (!cell) {
        log().Error("SiDriver::OpenDevice: tempDriverInterface is NULL");
        notification_.DestroyDeviceNotification();
        SI_Close(found.handle);
        return false;
    }

    // Kept for OnDeviceArrival.
    updateMode_ = updateMode;
    serialNumber_ = found.serialNumber;
    // Published before the fields are filled. A new or reused cell still has isConnected 0, so
    // exchanges fail "not connected" until it is set below.
    publishCell(cell);
    std::lock_guard<std::recursive_mutex> cellGuard(cell->criticalSection);
    // A reused cell can still hold a different, older handle, which is closed here.
    if (isUsableHandle(cell->hDevice) && cell->hDevice != found.handle) SI_Close(cell->hDevice);
    cell->hDevice = found.handle;
    // copyField cuts to the field: serial keeps at most 31 characters, linkName 259.
    copyField(cell->serial, found.familyCode);
    copyField(cell->linkName, found.linkName);
    std::memcpy(cell->guid, guid, sizeof guid);
    cell->hasGuid = hasGuid ? 1 : 0;
    cell->processLock = std::move(found.lock);
    cell->isConnected = 1;

    // Runs under the cell lock taken above. A failed read is only logged, and the open still
    // succeeds.
    ReadCalibrations(cell);

    // Cleared first so a reused cell's old version does not survive a failed read.
    std::memset(cell->firmwareInfo, 0, sizeof cell->firmwareInfo);
    cell->firmwareVersion[0] = '\0';
    uint8_t info[5] = {};
    if (ReadFirmwareInfo(cell->hDevice, info)) {
        std::memcpy(cell->firmwareInfo, info, sizeof info);
        copyField(cell->firmwareVersion, shortVersionText(info[0], info[1]));
    } else {
        log().Error("SiDriver::OpenDevice: Cannot get a firmware version");
    }

    cell->libraryVersion[0] = '\0';
    std::string library;
    if (ReadLibraryVersion(cell->hDevice, &library))
        copyField(cell->libraryVersion, library);
    else
        log().Error("SiDriver::OpenDevice: Cannot get a library version");
    return true;
}

void SiDriver::ReadCalibrations(DriverInterface* cell) {
    // Replaces any earlier block. make_unique value-initialises the array, so the bytes not read
    // stay zero.
    cell->calibrations = std::make_unique<uint8_t[]>(kCalibrationSize);
    int n = -1;
    if (SendCommand(cell->hDevice, kCmdCalibrations) == 0)
        n = ReadPipe(cell->hDevice, cell->calibrations.get(), kCalibrationSize, kQueryTimeoutMs,
                     true);
    // n is -1 when the command failed; any count below 512 is logged.
    if (n < static_cast<int>(kCalibrationSize)) {
        log().Error("SiDriver::ReadCalibrations: Invalid readed length %i", n);
        log().Error("SiDriver::OpenDevice: Cannot read calibrations");
    }
}

// ---------------------------------------------------------------------------
// What the open device tells about itself

std::string SiDriver::GetVersion() {
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    if (!cell) {
        log().Error("SiDriver::GetVersion: An unspecifyed _pDriverInterface");
        return {};
    }
    // Built from the cached firmwareInfo: {1,2,3,4,25} gives "1.2 (03/04/25)".
    return firmwareVersionText(cell->firmwareInfo);
}

bool SiDriver::IsDeviceConnected() {
    // A temporary claim, released before the result is returned.
    return CellUse(*this).connected();
}

std::string SiDriver::GetLinkName() {
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    if (!cell) {
        log().Error("SiDriver::GetLinkName: An invalid value of driverInterface");
        return {};
    }
    return cell->linkName;
}

std::string SiDriver::GetSerial(bool normalize) {
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    if (!cell) {
        log().Error("SiDriver::GetSerial: An invalid value of driverInterface");
        return {};
    }
    // Only the exact code "orv25" becomes "orvx2"; "orv25~" is returned unchanged.
    return normalize ? normalizeSerial(cell->serial) : std::string(cell->serial);
}

std::string SiDriver::GetGuidText() {
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    // Empty when the device gave no GUID.
    if (!cell || !cell->hasGuid) return {};
    return guidText(cell->guid);
}

bool SiDriver::CopyCalibrations(uint8_t* buffer) {
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    if (!cell || !buffer) return false;
    std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
    // `buffer` must hold kCalibrationSize (512) bytes. A cell whose calibrations were never read
    // gives zeros.
    if (cell->calibrations)
        std::memcpy(buffer, cell->calibrations.get(), kCalibrationSize);
    else
        std::memset(buffer, 0, kCalibrationSize);
    return true;
}

bool SiDriver::GetGuidBytes(uint8_t guid[16]) {
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    if (!cell || !guid) return false;
    // Copied even when hasGuid is 0, so such a cell gives its stored zero bytes.
    std::memcpy(guid, cell->guid, 16);
    return true;
}

// ---------------------------------------------------------------------------
// Pipes and commands on one handle

int SiDriver::SendCommand(SI_HANDLE handle, uint8_t code) {
    // Sends bytes 1..7 of commandHeader_: the code in byte 1 and a zero length in bytes 6..7.
    // Bytes 2..5 keep whatever was last written there. Callers must serialise, since
    // commandHeader_ is shared by every helper.
    if (!handle) {
        log().Error("SiDriver::WritePipe: An invalid device handle");
        return -1;
    }
    commandHeader_[1] = code;
    // SI_SetTimeouts takes no handle, so these time-outs stay in effect for later calls.
    SI_SetTimeouts(kDefaultReadTimeoutMs, kDefaultWriteTimeoutMs);
    putLe16(&commandHeader_[6], 0);
    uint32_t written = 0;
    const SI_STATUS st = SI_Write(handle, &commandHeader_[1], 7, &written);
    // A short write counts as failure: the result is 0 only when all 7 bytes went out.
    return st == SI_SUCCESS && written == 7 ? 0 : -1;
}

int SiDriver::WritePipe(SI_HANDLE handle, const uint8_t* data, uint32_t length) {
    if (!handle) {
        log().Error("SiDriver::WritePipe: An invalid device handle");
        return -1;
    }
    // The header carries the length in 16 bits.
    if (length > 0xFFFF || (length > 0 && !data)) {
        log().Error("SiDriver::WritePipe: An invalid payload of %u bytes", length);
        return -1;
    }
    SI_SetTimeouts(kDefaultReadTimeoutMs, kDefaultWriteTimeoutMs);
    // Byte 1, the command code, is not set here: it keeps the code left by the last SendCommand,
    // WLB or ResetLocked.
    putLe16(&commandHeader_[6], static_cast<uint16_t>(length));
    uint32_t written = 0;
    if (SI_Write(handle, &commandHeader_[1], 7, &written) != SI_SUCCESS || written < 7) return -1;
    if (length == 0) return 0;
    written = 0;
    if (SI_Write(handle, data, length, &written) != SI_SUCCESS) return -1;
    // The payload byte count, which may be short of `length`.
    return static_cast<int>(written);
}

int SiDriver::ReadPipe(SI_HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t timeoutMs,
                       bool quietTimeout) {
    if (!handle) {
        log().Error("SiDriver::ReadPipe: An invalid device handle");
        return -1;
    }
    // The result is an int, so lengths above INT_MAX are refused.
    if ((length > 0 && !buffer) || length > static_cast<uint32_t>(INT_MAX)) {
        log().Error("SiDriver::ReadPipe: An invalid buffer for %u bytes", length);
        return -1;
    }
    // Each call sets its own read time-out.
    SI_SetTimeouts(timeoutMs, kDefaultWriteTimeoutMs);
    uint32_t queued = 0;
    uint32_t queueStatus = 0;
    if (SI_CheckRXQueue(handle, &queued, &queueStatus) != SI_SUCCESS) {
        log().Error("SiDriver::ReadPipe: An error in SI_CheckRXQueue()");
        return -1;
    }
    // An overrun bit means bytes were dropped even when few are queued now.
    if (queued >= kQueueOverflow || (queueStatus & SI_RX_OVERRUN)) {
        log().Error("SiDriver::ReadPipe: Overflow, dwBytesInBuffer %i", static_cast<int>(queued));
        // What is queued has a gap in it and is of no use; the bridge keeps
        // its overrun state until its receive buffer is flushed, and every
        // later read would fail the same way.
        SI_FlushBuffers(handle, 0, 1);
        return -1;
    }
    uint32_t total = 0;
    while (total < length) {
        const uint32_t piece = std::min(length - total, kReadPiece);
        uint32_t got = 0;
        const SI_STATUS st = SI_Read(handle, buffer + total, piece, &got);
        // min keeps `total` from passing `length` if the bridge reports more than was asked.
        total += std::min(got, piece);
        if (st == SI_SUCCESS) {
            // A successful read of zero bytes means nothing more is arriving.
            if (got == 0) break;
            continue;
        }
        if (st == SI_INVALID_REQUEST_LENGTH) {
            log().Error("SiDriver::ReadPipe: SI_INVALID_REQUEST_LENGTH");
            log().Warning("SiDriver::ReadPipe: The incorrect status %i received", st);
        } else if (st == SI_READ_TIMED_OUT) {
            if (!quietTimeout) log().Warning("SiDriver::ReadPipe: SI_READ_TIMED_OUT");
        } else {
            log().Warning("SiDriver::ReadPipe: The incorrect status %i received", st);
        }
        // Any failure ends the loop, and the bytes read so far are returned: a time-out gives a
        // short count, not -1. Callers check for the exact count they expect.
        break;
    }
    return static_cast<int>(total);
}

bool SiDriver::GetGUID(SI_HANDLE handle, uint8_t guid[16]) {
    uint8_t reply[64] = {};
    int n = -1;
    if (SendCommand(handle, kCmdGuid) == 0)
        n = ReadPipe(handle, reply, sizeof reply, kQueryTimeoutMs, true);
    // The reply must be exactly 32 bytes, two copies of the 16 GUID bytes. The 64-byte buffer lets
    // a longer reply show up as a wrong count.
    if (n != 32) {
        log().Error("SiDriver::GetGUID: Incorrect response length: %i", n);
        return false;
    }
    // Two halves that differ are refused rather than trusted.
    if (std::memcmp(reply, reply + 16, 16) != 0) {
        log().Warning("SiDriver::GetGUID: A GUID has a different parts");
        return false;
    }
    std::memcpy(guid, reply, 16);
    return true;
}

bool SiDriver::ReadFirmwareInfo(SI_HANDLE handle, uint8_t info[5]) {
    uint8_t reply[256] = {};
    int n = -1;
    if (SendCommand(handle, kCmdFirmwareInfo) == 0)
        n = ReadPipe(handle, reply, sizeof reply, kQueryTimeoutMs, true);
    // Exactly five bytes: major, minor, day, month and year.
    if (n != 5) {
        log().Error("SiDriver::ReadFirmwareInfo: Invalid response length (%i)", n);
        return false;
    }
    std::memcpy(info, reply, 5);
    return true;
}

bool SiDriver::ReadLibraryVersion(SI_HANDLE handle, std::string* text) {
    uint8_t reply[18] = {};
    int n = -1;
    if (SendCommand(handle, kCmdLibraryVersion) == 0)
        n = ReadPipe(handle, reply, sizeof reply, kQueryTimeoutMs, true);
    // Exactly two bytes: {3,7} gives "3.7".
    if (n != 2) {
        log().Error("SiDriver::ReadLibraryVersion: Invalid response length (%i)", n);
        return false;
    }
    *text = shortVersionText(reply[0], reply[1]);
    return true;
}

bool SiDriver::WLB(SI_HANDLE handle, const std::string& familyCode) {
    // The check is for "orvx2" anywhere in the code, so "orvx2~" counts too. Other families return
    // true with no traffic.
    if (familyCode.find("orvx2") == std::string::npos) return true;
    commandHeader_[1] = kCmdFlashProtection;
    // Bytes 2..3 of the shared header are zeroed here and stay so for later headers.
    putLe16(&commandHeader_[2], 0);
    uint8_t payload[2];
    // The two-byte payload is the guard value from the instrument keys, stored little-endian.
    putLe16(payload, instrument::flashProtectionGuard());
    if (!handle) {
        log().Error("SiDriver::WritePipe: An invalid device handle");
        log().Error("SiDriver::WLB: Sending error");
        return false;
    }
    SI_SetTimeouts(kDefaultReadTimeoutMs, kDefaultWriteTimeoutMs);
    putLe16(&commandHeader_[6], sizeof payload);
    uint32_t written = 0;
    if (SI_Write(handle, &commandHeader_[1], 7, &written) != SI_SUCCESS || written != 7 ||
        SI_Write(handle, payload, sizeof payload, &written) != SI_SUCCESS ||
        written != sizeof payload) {
        log().Error("SiDriver::WLB: Sending error");
        return false;
    }
    uint8_t reply[2] = {};
    // Only the first of the two reply bytes is inspected.
    if (ReadPipe(handle, reply, sizeof reply, kQueryTimeoutMs, true) != 2) {
        log().Error("SiDriver::WLB: Receiving error");
        return false;
    }
    // 0 and 1 mean success; 2, 3 and any other value fail the open.
    switch (reply[0]) {
        case 0:
            log().Message("SiDriver::WLB: Succeeded");
            return true;
        case 1:
            log().Message("SiDriver::WLB: Already succeeded");
            return true;
        case 2:
            log().Error("SiDriver::WLB: Cannot execute");
            return false;
        case 3:
            log().Error("SiDriver::WLB: Const Error");
            return false;
        default:
            log().Message("SiDriver::WLB: Unknown error code %i", reply[0]);
            return false;
    }
}

// ---------------------------------------------------------------------------
// Public exchange operations

bool SiDriver::usableCell(DriverInterface* cell, const char* operation,
                          const char* invalidHandleText, SI_HANDLE* handle) {
    // Called with the cell lock held, so the handle returned cannot be swapped before the caller
    // uses it.
    if (!cell || !cell->isConnected.load()) {
        log().Error("SiDriver::%s: A device was not connected", operation);
        return false;
    }
    if (!isUsableHandle(cell->hDevice)) {
        log().Error("SiDriver::%s: %s", operation, invalidHandleText);
        return false;
    }
    *handle = cell->hDevice;
    return true;
}

int SiDriver::SendCommand(uint8_t code) {
    CellUse use(*this);
    // Checked before the cell lock so a disconnected device fails without waiting. usableCell
    // checks again under the lock, since a removal can land in between.
    if (!use.connected()) {
        log().Error("SiDriver::SendCommand: A device was not connected");
        return -1;
    }
    DriverInterface* cell = use.cell();
    std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
    SI_HANDLE h = nullptr;
    if (!usableCell(cell, "SendCommand", "An invalid value of driverInterface->hDevice", &h))
        return -1;
    return SendCommand(h, code);
}

int SiDriver::WritePipe(const uint8_t* data, uint32_t length) {
    CellUse use(*this);
    if (!use.connected()) {
        log().Error("SiDriver::WritePipe: A device was not connected");
        return -1;
    }
    DriverInterface* cell = use.cell();
    std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
    SI_HANDLE h = nullptr;
    if (!usableCell(cell, "WritePipe", "An invalid value of driverInterface->hDevice", &h))
        return -1;
    return WritePipe(h, data, length);
}

int SiDriver::ReadPipe(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, bool quietTimeout) {
    CellUse use(*this);
    if (!use.connected()) {
        log().Error("SiDriver::ReadPipe: A device was not connected");
        return -1;
    }
    DriverInterface* cell = use.cell();
    std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
    SI_HANDLE h = nullptr;
    if (!usableCell(cell, "ReadPipe", "An invalid value of hDeviceObject", &h)) return -1;
    return ReadPipe(h, buffer, length, timeoutMs, quietTimeout);
}

Result SiDriver::Exchange(uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                          const uint8_t* sendData, uint16_t sendDataLength, uint8_t* receiveData,
                          uint16_t receiveDataMaxLength, uint16_t* receivedLength,
                          uint32_t receiveTimeout) {
    // The arguments are checked before any claim or lock is taken.
    if (sendDataLength > 0 && !sendData) {
        log().Error("SiDriver::Exchange: sendData is NULL, but sendDataLength is %i",
                    sendDataLength);
        return kFail;
    }
    if (receiveDataMaxLength > 0 && !receiveData) {
        log().Error("SiDriver::Exchange: receiveData is NULL, but receiveDataMaxLength is %i",
                    receiveDataMaxLength);
        return kFail;
    }
    if (receiveDataMaxLength > 0 && !receivedLength) {
        log().Error("SiDriver::Exchange: receivedLength is NULL");
        return kFail;
    }
    CellUse use(*this);
    if (!use.connected()) {
        log().Error("SiDriver::Exchange: A device was not connected");
        return kFail;
    }
    DriverInterface* cell = use.cell();
    // The whole exchange runs under the cell lock, so no other thread's bytes fall between its
    // header, payload and reply.
    std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
    SI_HANDLE h = cell->hDevice;
    if (!isUsableHandle(h)) {
        log().Error("SiDriver::Exchange: An invalid value of driverInterface->hDevice");
        return kFail;
    }

    // The write time-outs are those left by the previous operation.
    auto header = instrument::protocol::packWireHeader(bRequest, wValue, wIndex, sendDataLength);
    uint32_t written = 0;
    if (SI_Write(h, header.data(), static_cast<uint32_t>(header.size()), &written) != SI_SUCCESS) {
        log().Error("SiDriver::Exchange: An error in SI_Write()");
        return kFail;
    }
    if (written < header.size()) {
        log().Error("SiDriver::Exchange: setupPacket was not sent");
        return kFail;
    }
    for (uint32_t offset = 0; offset < sendDataLength;) {
        const uint32_t chunk = std::min<uint32_t>(kExchangeChunk, sendDataLength - offset);
        written = 0;
        if (SI_Write(h, sendData + offset, chunk, &written) != SI_SUCCESS) {
            log().Error("SiDriver::Exchange: An error in SI_Write() for data");
            return kFail;
        }
        if (written < chunk) {
            log().Error("SiDriver::Exchange: Only %i of %i bytes was sent",
                        static_cast<int>(written), static_cast<int>(chunk));
            return kFail;
        }
        offset += chunk;
    }
    // A send-only exchange ends once the payload is written.
    if (receiveDataMaxLength == 0) return kOk;

    *receivedLength = 0;
    // The read time-out becomes receiveTimeout and the write time-out kDefaultReadTimeoutMs; both
    // stay in effect for later calls.
    if (SI_SetTimeouts(receiveTimeout, kDefaultReadTimeoutMs) != SI_SUCCESS)
        log().Error("SiDriver::Exchange: An error in SI_SetTimeouts(%i, USB_RD_TIMEOUT)",
                    static_cast<int>(receiveTimeout));
    uint32_t queued = 0;
    uint32_t queueStatus = 0;
    if (SI_CheckRXQueue(h, &queued, &queueStatus) != SI_SUCCESS) {
        log().Error("SiDriver::Exchange: An error in SI_CheckRXQueue()");
        return kFail;
    }
    // The queue is not flushed on this path; the call just fails.
    if (queued >= kQueueOverflow || (queueStatus & SI_RX_OVERRUN)) {
        log().Error("SiDriver::Exchange: Overflow, dwBytesInBuffer %i", static_cast<int>(queued));
        return kFail;
    }
    uint32_t got = 0;
    // A single read of up to receiveDataMaxLength bytes, at most 65535, with no splitting into
    // pieces.
    const SI_STATUS st = SI_Read(h, receiveData, receiveDataMaxLength, &got);
    // Bytes that did arrive before a failure are the caller's to see.
    *receivedLength = static_cast<uint16_t>(std::min<uint32_t>(got, receiveDataMaxLength));
    if (st == SI_SUCCESS) return kOk;
    if (st == SI_INVALID_REQUEST_LENGTH)
        log().Error("SiDriver::Exchange: SI_INVALID_REQUEST_LENGTH");
    else if (st == SI_READ_TIMED_OUT)
        log().Warning("SiDriver::Exchange: SI_READ_TIMED_OUT");
    else
        log().Warning("SiDriver::Exchange: The incorrect status %i received", st);
    return kFail;
}

int SiDriver::Transfer(uint32_t pipeNum, uint32_t read, uint32_t options, uint8_t* buffer,
                       uint32_t bufferSize, uint32_t* bytesTransferred, const uint8_t* setupPacket,
                       uint32_t timeOut) {
    (void)pipeNum;
    (void)options;
    // Cleared first, so every failure reports zero bytes.
    if (bytesTransferred) *bytesTransferred = 0;
    CellUse use(*this);
    if (!use.connected()) {
        log().Error("SiDriver::Transfer: A device was not connected");
        return -1;
    }
    DriverInterface* cell = use.cell();
    std::lock_guard<std::recursive_mutex> guard(cell->criticalSection);
    if (!isUsableHandle(cell->hDevice)) {
        log().Error("SiDriver::Transfer: An invalid value of driverInterface->hDevice");
        return -1;
    }
    return TransferLocked(cell, cell->hDevice, read, buffer, bufferSize, bytesTransferred,
                          setupPacket, timeOut);
}

// Returns an SI status, or -1 for failures found here. A write sends bytes 1..7 of setupPacket as
// the header and then the buffer; a read fills the buffer in pieces.
int SiDriver::TransferLocked(DriverInterface* cell, SI_HANDLE handle, uint32_t read,
                             uint8_t* buffer, uint32_t bufferSize, uint32_t* bytesTransferred,
                             const uint8_t* setupPacket, uint32_t timeOut) {
    uint32_t localCount = 0;
    if (!bytesTransferred) bytesTransferred = &localCount;
    *bytesTransferred = 0;
    if (!handle) {
        log().Error("SiDriver::Transfer: An invalid device handle");
        return -1;
    }
    if (bufferSize > 0 && !buffer) {
        log().Error("SiDriver::Transfer: buffer is NULL, but bufferSize is %u", bufferSize);
        return -1;
    }
    // The same value is used for both the read and the write time-out.
    SI_SetTimeouts(timeOut, timeOut);

    if (read == 0) {
        if (!setupPacket) {
            log().Error("SiDriver::Transfer: setupPacket is NULL");
            return -1;
        }
        SI_STATUS st = SI_Write(handle, setupPacket + 1, 7, bytesTransferred);
        // A payload without its header would be read as a command.
        const bool headerSent = st == SI_SUCCESS && *bytesTransferred == 7;
        *bytesTransferred = 0;
        // A bridge error is returned as its status; a short header write gives -1.
        if (!headerSent) return st != SI_SUCCESS ? st : -1;
        if (bufferSize == 0) return st;
        // bytesTransferred counts only payload bytes, since it was reset after the header.
        return SI_Write(handle, buffer, bufferSize, bytesTransferred);
    }

    uint32_t queued = 0;
    uint32_t queueStatus = 0;
    if (SI_CheckRXQueue(handle, &queued, &queueStatus) != SI_SUCCESS) return -1;
    // The limit here is 65535 queued bytes, one below ReadPipe's.
    if ((queueStatus & SI_RX_OVERRUN) || queued >= kQueueOverflow - 1) {
        log().Error("SiDriver::Transfer: Overflow, dwBytesInBuffer %i", static_cast<int>(queued));
        // Called with the cell lock held, which is why ResetLocked never takes the driver lock.
        // Both queues are then flushed.
        ResetLocked(cell);
        SI_FlushBuffers(handle, 1, 1);
        return -1;
    }
    SI_STATUS st = SI_SUCCESS;
    while (*bytesTransferred < bufferSize) {
        const uint32_t piece = std::min(bufferSize - *bytesTransferred, kReadPiece);
        uint32_t got = 0;
        st = SI_Read(handle, buffer + *bytesTransferred, piece, &got);
        *bytesTransferred += std::min(got, piece);
        // The last status is returned: SI_SUCCESS when the buffer filled up or the device stopped
        // sending.
        if (st != SI_SUCCESS || got == 0) break;
    }
    return st;
}

void SiDriver::ResetDevice() {
    // The driver lock before the claim: Uninit waits for claims while it
    // holds the driver lock.
    std::lock_guard<std::recursive_mutex> driverGuard(criticalSection_);
    CellUse use(*this);
    DriverInterface* cell = use.cell();
    if (!cell || !isUsableHandle(cell->hDevice)) {
        log().Error("SiDriver::ResetDevice: An invalid value of driverInterface->hDevice");
        return;
    }
    std::lock_guard<std::recursive_mutex> cellGuard(cell->criticalSection);
    ResetLocked(cell);
}

// The caller holds the cell lock. Transfer resets from inside that lock, so
// this must not take the driver lock (which is always taken first).
void SiDriver::ResetLocked(DriverInterface* cell) {
    // Stops the device and reads back whatever it still sends, one byte at a time.
    if (!cell || !isUsableHandle(cell->hDevice)) return;
    const SI_HANDLE h = cell->hDevice;
    log().Message("SiDriver::ResetDevice: Enter");
    // Byte 1 of commandHeader_ is left holding the stop code for later headers that do not set it.
    // The bytes sent are the all-zero `stop` array.
    commandHeader_[1] = kCmdStop;
    putLe16(&commandHeader_[6], 0);
    log().Message("SiDriver::ResetDevice: Set timeouts");
    // Short time-outs: each empty read returns within about 10 ms, so the drain ends soon after
    // the device falls silent.
    SI_SetTimeouts(kResetTimeoutMs, kResetTimeoutMs);
    const uint8_t stop[7] = {};
    uint32_t written = 0;
    SI_Write(h, stop, sizeof stop, &written);
    uint8_t byte = 0;
    uint32_t drained = 0;
    // Stops at the first read that returns nothing, or once kMaxDrainBytes (1048576) bytes have
    // been drained.
    for (uint32_t got = 1; got > 0 && drained < kMaxDrainBytes; drained += got) {
        got = 0;
        SI_Read(h, &byte, 1, &got);
    }
    if (drained >= kMaxDrainBytes)
        log().Warning("SiDriver::ResetDevice: The device still sends after %u bytes were drained",
                      drained);
    // A short pause after the device falls silent, before the next command.
    std::this_thread::sleep_for(std::chrono::milliseconds(kResetTimeoutMs));
    log().Message("SiDriver::ResetDevice: Exit");
}

}  // namespace scopecore::link
