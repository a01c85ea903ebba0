/*
 * Drives a device's bootloader through the SI_ USB calls to reflash its application. It finds and
 * opens a device in bootloader mode, loads the image for its family, writes the image page by
 * page, and restarts the device. AutomaticUpdate and UpdateFirmware open the device.
 * LoadSerialBasedFirmware picks and checks the image. UploadFirmwareProcess strips the version
 * stamp, runs UploadFirmware, resets the device and waits for it to come back. UploadFirmware
 * fixes the order on the wire: read the info block, set the flash keys, erase the signature page,
 * write each application page, write the signature, verify it, and clear the keys. Timing values
 * live in one mutex-guarded store that every call shares, while validAtStart_ and eraseStarted_
 * carry the outcome of the last UploadFirmware to its caller.
 */
#include "scopecore/firmware/si_bootloader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/instrument/bootloader_protocol.h"
#include "platform/instrument/keys.h"
#include "scopecore/firmware/firmware_images.h"
#include "scopecore/firmware/hex_data.h"
#include "scopecore/log/log.h"

namespace scopecore::firmware {

namespace bl = instrument::bootloader;

namespace {

// Used as both the read and the write timeout, reapplied by setExchangeTimeouts before every
// command.
constexpr uint32_t kExchangeTimeoutMs = 100;
// Caps the bus scan whatever count SI_GetNumDevices reports.
constexpr uint32_t kMaxBusDevices = 64;
// The device sends exactly two CRC bytes; anything more is noise to report.
constexpr uint32_t kCrcReadSize = 256;

std::mutex& timingMutex() {
    static std::mutex m;
    return m;
}

// Timing shared by the whole process. It is read through bootloaderTiming, so each operation works
// on one copy taken under the lock.
BootloaderTiming& timingStore() {
    static BootloaderTiming t;
    return t;
}

void sleepMs(uint32_t ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Steady-clock milliseconds narrowed to int, used only to stamp the wait in log lines.
int tickCount() {
    using namespace std::chrono;
    return static_cast<int>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void setExchangeTimeouts() {
    // SI_SetTimeouts takes no handle, so the setting is reapplied before each exchange in case
    // something else changed it in between.
    SI_SetTimeouts(kExchangeTimeoutMs, kExchangeTimeoutMs);
}

bool writeAll(SI_HANDLE handle, const uint8_t* data, uint32_t size, uint32_t* written) {
    *written = 0;
    // A partial write counts as a failure. written still holds the count reached, for the caller's
    // log line.
    return SI_Write(handle, data, size, written) == SI_SUCCESS && *written == size;
}

// One status byte: false with `got` < 1 when it did not arrive.
bool readStatus(SI_HANDLE handle, uint8_t* status, uint32_t* got) {
    *got = 0;
    return SI_Read(handle, status, 1, got) == SI_SUCCESS && *got == 1;
}

uint32_t deviceCount() {
    uint32_t count = 0;
    // A failed query reads as zero devices: OpenDevice then finds nothing, and WaitDevices keeps
    // polling.
    if (SI_GetNumDevices(&count) != SI_SUCCESS) return 0;
    return count;
}

}  // namespace

BootloaderTiming bootloaderTiming() {
    std::lock_guard<std::mutex> lock(timingMutex());
    // Returns a copy, so a later setBootloaderTiming does not alter an operation that has already
    // read its values.
    return timingStore();
}

void setBootloaderTiming(const BootloaderTiming& timing) {
    std::lock_guard<std::mutex> lock(timingMutex());
    timingStore() = timing;
}

bool SiBootloader::OpenDevice(SI_HANDLE* handle, char* serial, std::size_t serialCapacity,
                              uint32_t timeoutMs) {
    *handle = nullptr;
    log().Message("SiBootloader::OpenDevice: Wait started at %i", tickCount());
    const BootloaderTiming timing = bootloaderTiming();
    // The bus is scanned at least once even with a zero timeout, because the deadline is checked
    // only after each scan.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    SI_HANDLE found = nullptr;
    std::string foundSerial;
    for (;;) {
        const uint32_t count = std::min(deviceCount(), kMaxBusDevices);
        // The scan stops at the first device that opens; any further bootloader devices are left
        // untouched.
        for (uint32_t n = 0; n < count && !found; ++n) {
            char text[SI_MAX_DEVICE_STRLEN + 1] = {};
            if (SI_GetProductString(n, text, SI_RETURN_SERIAL_NUMBER) != SI_SUCCESS) {
                log().Warning(
                    "SiBootloader::OpenDevice: An error in SI_GetProductString() for the %i "
                    "device",
                    static_cast<int>(n));
                continue;
            }
            // Terminated explicitly in case the product string fills the whole buffer.
            text[SI_MAX_DEVICE_STRLEN] = '\0';
            const std::string full = text;
            // The family is the serial up to its first '_', or the whole serial when it has none.
            const std::string family = full.substr(0, full.find('_'));
            // Only a device in its bootloader is opened: the others may be
            // in use by a driver of this or another program.
            if (family.empty() || family.back() != '~') continue;
            SI_HANDLE h = nullptr;
            // A device that refuses to open is skipped and the scan goes on with the next index.
            if (SI_Open(n, &h) != SI_SUCCESS || !h) continue;
            found = h;
            foundSerial = full;
        }
        if (found || std::chrono::steady_clock::now() >= deadline) break;
        // Waits pollMs between scans until a device opens or the deadline passes.
        sleepMs(timing.pollMs);
    }
    log().Message("Bootloader::OpenDevice: Wait completed at %i", tickCount());
    if (!found) {
        log().Error("SiBootloader::OpenDevice: No one device in the bootloader mode was not found");
        return false;
    }
    // The whole serial and its terminator must fit, and serial must not be null. Otherwise the
    // device that was just opened is closed again and the handle stays null.
    if (!serial || foundSerial.size() + 1 > serialCapacity) {
        log().Error(
            "SiBootloader::OpenDevice: Insufficient memory for serial, existed %i, expected %i",
            static_cast<int>(serialCapacity), static_cast<int>(foundSerial.size() + 1));
        SI_Close(found);
        return false;
    }
    // Flushes both directions, so stale bytes from before the open cannot be taken as the reply to
    // the first command.
    SI_FlushBuffers(found, 1, 1);
    std::memcpy(serial, foundSerial.c_str(), foundSerial.size() + 1);
    *handle = found;
    return true;
}

bool SiBootloader::GetDeviceInfo(SI_HANDLE handle, DeviceInfoBlock* info) {
    if (!handle) {
        log().Error("SiBootloader::GetDeviceInfo: Invalid device handle");
        return false;
    }
    setExchangeTimeouts();
    const uint8_t command = bl::command::kGetInfo;
    uint32_t written = 0;
    if (!writeAll(handle, &command, 1, &written)) {
        log().Error("SiBootloader::GetDeviceInfo: An error in SI_Write(), numBytesWritten %i",
                    static_cast<int>(written));
        return false;
    }
    uint8_t block[bl::kInfoBlockSize] = {};
    uint32_t got = 0;
    const SI_STATUS st = SI_Read(handle, block, sizeof block, &got);
    // A timed-out read is accepted here, because the device may send fewer bytes than asked. The
    // length check below decides whether the whole block arrived.
    if (st != SI_SUCCESS && st != SI_READ_TIMED_OUT) {
        log().Error("SiBootloader::GetDeviceInfo: An error in SI_Read(), numBytesRead %i",
                    static_cast<int>(got));
        return false;
    }
    if (got < bl::kInfoBlockSize) {
        log().Error(
            "SiBootloader::GetDeviceInfo: DEVICE_INFO_BLOCK was not received, numBytesRead %i, "
            "expected %i",
            static_cast<int>(got), static_cast<int>(bl::kInfoBlockSize));
        return false;
    }
    std::memcpy(info->id, block, sizeof info->id);
    // The two signature bytes are read high byte first.
    info->signature = static_cast<uint16_t>(block[bl::kInfoSignatureByte] << 8 |
                                            block[bl::kInfoSignatureByte + 1]);
    info->version = block[bl::kInfoVersionByte];
    return true;
}

bool SiBootloader::SetPage(SI_HANDLE handle, uint8_t page) {
    if (!handle) {
        log().Error("SiBootloader::SetPage: Invalid device handle");
        return false;
    }
    setExchangeTimeouts();
    // The command byte is followed by the page number; the device answers with one status byte.
    const uint8_t command[2] = {bl::command::kSetPage, page};
    uint32_t written = 0;
    if (!writeAll(handle, command, sizeof command, &written)) {
        log().Error(
            "SiBootloader::SetPage: An error in SI_Write(), numBytesWritten %i, page number %i",
            static_cast<int>(written), page);
        return false;
    }
    uint8_t status = 0xFF;
    uint32_t got = 0;
    if (!readStatus(handle, &status, &got)) {
        log().Error("SiBootloader::SetPage: An error in SI_Read(), numBytesRead %i, page number %i",
                    static_cast<int>(got), page);
        return false;
    }
    if (status != bl::kStatusOk) {
        log().Error("SiBootloader::SetPage: An error returned status %i, page number %i", status,
                    page);
        return false;
    }
    return true;
}

bool SiBootloader::ErasePage(SI_HANDLE handle, uint8_t page) {
    if (!handle) {
        log().Error("SiBootloader::ErasePage: Invalid device handle");
        return false;
    }
    // Selecting the page must succeed before the erase command is sent, and each step must answer
    // kStatusOk.
    if (!SetPage(handle, page)) {
        log().Error("SiBootloader::SetPage: An error in SetPage(), page number %i", page);
        return false;
    }
    setExchangeTimeouts();
    const uint8_t command = bl::command::kErasePage;
    uint32_t written = 0;
    if (!writeAll(handle, &command, 1, &written)) {
        log().Error(
            "SiBootloader::ErasePage: An error in SI_Write(), numBytesWritten %i, page number %i",
            static_cast<int>(written), page);
        return false;
    }
    uint8_t status = 0xFF;
    uint32_t got = 0;
    if (!readStatus(handle, &status, &got)) {
        log().Error(
            "SiBootloader::ErasePage: An error in SI_Read(), numBytesRead %i, page number %i",
            static_cast<int>(got), page);
        return false;
    }
    if (status != bl::kStatusOk) {
        log().Error("SiBootloader::ErasePage: An error returned status %i, page number %i", status,
                    page);
        return false;
    }
    return true;
}

bool SiBootloader::WritePage(SI_HANDLE handle, const uint8_t* data, uint8_t page, uint16_t* crc) {
    if (!handle) {
        log().Error("SiBootloader::WritePage: Invalid device handle");
        return false;
    }
    // Every page is erased just before its two halves are written, so a page is never written on
    // top of old data.
    if (!ErasePage(handle, page)) {
        log().Error("SiBootloader::WritePage: An error in ErasePage(), page number %i", page);
        return false;
    }
    // Read once, so both halves wait the same time even if the timing changes meanwhile.
    const uint32_t halfWait = bootloaderTiming().halfPageWaitMs;
    for (uint8_t half = 0; half < 2; ++half) {
        setExchangeTimeouts();
        // Command byte, half index 0 or 1, then that half of the page, taken from data at half *
        // kHalfPageSize.
        uint8_t command[2 + bl::kHalfPageSize];
        command[0] = bl::command::kWriteHalfPage;
        command[1] = half;
        std::memcpy(command + 2, data + half * bl::kHalfPageSize, bl::kHalfPageSize);
        uint32_t written = 0;
        if (!writeAll(handle, command, sizeof command, &written)) {
            log().Error(
                "SiBootloader::WritePage: An error in SI_Write(), numBytesWritten %i, page number "
                "%i, pageHalf %i",
                static_cast<int>(written), page, half);
            return false;
        }
        uint8_t status = 0xFF;
        uint32_t got = 0;
        if (!readStatus(handle, &status, &got)) {
            log().Error(
                "SiBootloader::WritePage: An error in SI_Read(), numBytesRead %i, page number %i, "
                "pageHalf %i",
                static_cast<int>(got), page, half);
            return false;
        }
        if (status != bl::kStatusOk) {
            log().Error(
                "SiBootloader::WritePage: An error returned status %i, page number %i, pageHalf %i",
                status, page, half);
            return false;
        }
        // Each half is acknowledged twice, and both status bytes must be kStatusOk before the next
        // half is sent.
        if (!readStatus(handle, &status, &got)) {
            log().Error(
                "SiBootloader::WritePage: Second response: An error in SI_Read(), numBytesRead %i, "
                "page number %i, pageHalf %i",
                static_cast<int>(got), page, half);
            return false;
        }
        if (status != bl::kStatusOk) {
            log().Error(
                "SiBootloader::WritePage: Second response: An error returned status %i, page "
                "number %i, pageHalf %i",
                status, page, half);
            return false;
        }
        // The pause after each half, including the second, comes before the next command or the
        // CRC read.
        sleepMs(halfWait);
    }
    setExchangeTimeouts();
    // Up to 256 bytes are read, so any bytes after the CRC appear in the count and fail the
    // exact-size check.
    uint8_t reply[kCrcReadSize] = {};
    uint32_t got = 0;
    const SI_STATUS st = SI_Read(handle, reply, sizeof reply, &got);
    if (st != SI_SUCCESS && st != SI_READ_TIMED_OUT) {
        log().Error(
            "SiBootloader::WritePage: An error in SI_Read(), numBytesRead %i, page number %i",
            static_cast<int>(got), page);
        return false;
    }
    // Exactly kPageCrcSize bytes must arrive. A timeout with fewer bytes, or extra bytes, both
    // fail.
    if (got != bl::kPageCrcSize) {
        log().Error("SiBootloader::WritePage: CRC was not received, numBytesRead %i",
                    static_cast<int>(got));
        return false;
    }
    *crc = static_cast<uint16_t>(reply[0] << 8 | reply[1]);
    return true;
}

bool SiBootloader::SetFlashKeyCodes(SI_HANDLE handle, uint8_t key1, uint8_t key2) {
    if (!handle) {
        log().Error("SiBootloader::SetFlashKeyCodes: Invalid device handle");
        return false;
    }
    setExchangeTimeouts();
    // UploadFirmware sets the bootloader's keys with this before it erases anything, and sends 0,
    // 0 once the signature is verified.
    const uint8_t command[3] = {bl::command::kSetFlashKeys, key1, key2};
    uint32_t written = 0;
    if (!writeAll(handle, command, sizeof command, &written)) {
        log().Error("SiBootloader::SetFlashKeyCodes: An error in SI_Write(), numBytesWritten %i",
                    static_cast<int>(written));
        return false;
    }
    uint8_t status = 0xFF;
    uint32_t got = 0;
    if (!readStatus(handle, &status, &got)) {
        log().Error("SiBootloader::SetFlashKeyCodes: An error in SI_Read(), numBytesRead %i",
                    static_cast<int>(got));
        return false;
    }
    if (status != bl::kStatusOk) {
        log().Error("SiBootloader::SetFlashKeyCodes: An error returned status %i", status);
        return false;
    }
    return true;
}

bool SiBootloader::WriteSignature(SI_HANDLE handle) {
    if (!handle) {
        log().Error("SiBootloader::WriteSignature: Invalid device handle");
        return false;
    }
    setExchangeTimeouts();
    const uint16_t signature = instrument::validationSignature();
    // The signature goes out low byte first, the reverse of the order GetDeviceInfo reads it back
    // in.
    const uint8_t command[3] = {bl::command::kWriteSignature,
                                static_cast<uint8_t>(signature & 0xFF),
                                static_cast<uint8_t>(signature >> 8)};
    uint32_t written = 0;
    if (!writeAll(handle, command, sizeof command, &written)) {
        log().Error("SiBootloader::WriteSignature: An error in SI_Write(), numBytesWritten %i",
                    static_cast<int>(written));
        return false;
    }
    uint8_t status = 0xFF;
    uint32_t got = 0;
    if (!readStatus(handle, &status, &got)) {
        log().Error("SiBootloader::WriteSignature: An error in SI_Read(), numBytesRead %i",
                    static_cast<int>(got));
        return false;
    }
    // Reported apart from other errors. UploadFirmware erases the last page before writing, so
    // this status points to a device that still holds the old signature.
    if (status == bl::kStatusSignatureNotErased) {
        log().Error(
            "SiBootloader::WriteSignature: Validation Signature should be erased before attempting "
            "to rewrite Signature");
        return false;
    }
    if (status != bl::kStatusOk) {
        log().Error("SiBootloader::WriteSignature: An error returned status %i", status);
        return false;
    }
    return true;
}

bool SiBootloader::ResetDevice(SI_HANDLE handle) {
    if (!handle) {
        log().Error("SiBootloader::ResetDevice: Invalid device handle");
        return false;
    }
    setExchangeTimeouts();
    const uint8_t command = bl::command::kReset;
    uint32_t written = 0;
    // Only the write is checked; no status byte is read after a reset.
    if (!writeAll(handle, &command, 1, &written)) {
        log().Error("SiBootloader::ResetDevice: An error in SI_Write(), numBytesWritten %i",
                    static_cast<int>(written));
        return false;
    }
    return true;
}

bool SiBootloader::WaitDevices(uint32_t count, uint32_t timeoutMs) {
    const uint32_t poll = bootloaderTiming().pollMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The count must match exactly, so one device too many or too few keeps the wait going
        // until the deadline.
        if (deviceCount() == count) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        sleepMs(poll);
    }
    log().Error("SiBootloader::WaitDevices: Timeout %i", static_cast<int>(timeoutMs));
    return false;
}

bool SiBootloader::UploadFirmware(SI_HANDLE handle, HexData& image) {
    // Both flags are cleared first, so UploadFirmwareProcess never acts on flags left over from an
    // earlier call, even when this call returns at once.
    validAtStart_ = false;
    eraseStarted_ = false;
    if (!handle) {
        log().Error("SiBootloader::UploadFirmware: Invalid device handle");
        return false;
    }
    DeviceInfoBlock info;
    if (!GetDeviceInfo(handle, &info)) {
        log().Error("SiBootloader::UploadFirmware: An error in GetDeviceInfo()");
        return false;
    }
    const uint16_t signature = instrument::validationSignature();
    // Whether the device held a validated program before anything changed. UploadFirmwareProcess
    // uses it to decide whether a failed update may restart the device.
    validAtStart_ = info.signature == signature;
    if (info.signature != signature)
        log().Warning("SiBootloader::UploadFirmware: Warning: Invalid signature %i, expected %i",
                      info.signature, signature);
    // Negative for a bootloader version this code does not know; the device is then left exactly
    // as it was.
    const int lastPage = bl::lastPageForVersion(info.version);
    if (lastPage < 0) {
        log().Error(
            "SiBootloader::UploadFirmware: This device has a version of the bootloader firmware "
            "that is incompatible with this bootloader software");
        return false;
    }
    // Nothing is erased for an image this device cannot hold whole.
    const int64_t length = image.GetLength();
    // For lastPage 27 the image must be 28 * kPageSize bytes, counting from page 0 even though
    // writing starts at kFirstApplicationPage.
    const int64_t capacity = static_cast<int64_t>(lastPage + 1) * bl::kPageSize;
    if (length != capacity) {
        log().Error(
            "SiBootloader::UploadFirmware: The image of %lli bytes does not fit the device, whose "
            "last page %i ends at %lli bytes",
            static_cast<long long>(length), lastPage, static_cast<long long>(capacity));
        return false;
    }
    if (!SetFlashKeyCodes(handle, instrument::bootloaderFlashKey1(),
                          instrument::bootloaderFlashKey2())) {
        log().Error("SiBootloader::UploadFirmware: Error setting Flash key codes");
        return false;
    }
    // From here until the signature is written the device boots into its
    // bootloader, whatever happens.
    eraseStarted_ = true;
    // The signature page goes first, so an update that stops part-way leaves the device without a
    // valid signature and in its bootloader.
    if (!ErasePage(handle, static_cast<uint8_t>(lastPage))) {
        log().Error("SiBootloader::UploadFirmware: Error erasing Validation Signature page");
        return false;
    }
    // Pages before kFirstApplicationPage are never read, written or counted. For lastPage 27 the
    // total is 28 - kFirstApplicationPage.
    const int total = lastPage - bl::kFirstApplicationPage + 1;
    // report receives the pages done and the total, first 0 and then once after each page, skipped
    // pages included.
    report(0, total);
    for (int p = bl::kFirstApplicationPage; p <= lastPage; ++p) {
        uint8_t page[bl::kPageSize];
        const int64_t got = image.Read(page, static_cast<int64_t>(p) * bl::kPageSize,
                                       static_cast<int64_t>(bl::kPageSize));
        // A short read is padded with 0xFF. A page that reads nothing, or only 0xFF, is neither
        // erased nor written, only counted.
        if (got > 0) {
            std::fill(page + got, page + bl::kPageSize, 0xFF);
            const bool erased =
                std::all_of(page, page + bl::kPageSize, [](uint8_t b) { return b == 0xFF; });
            if (!erased) {
                uint16_t crc = 0;
                if (!WritePage(handle, page, static_cast<uint8_t>(p), &crc)) {
                    log().Error("SiBootloader::UploadFirmware: An error in WritePage()");
                    return false;
                }
                // The CRC the device computed over what it stored must equal pageCrc over the page
                // that was sent.
                if (crc != bl::pageCrc(page, bl::kPageSize)) {
                    log().Error("SiBootloader::UploadFirmware: An invalid CRC");
                    return false;
                }
            }
        }
        report(p - bl::kFirstApplicationPage + 1, total);
    }
    if (!WriteSignature(handle)) {
        log().Error("SiBootloader::UploadFirmware: Error writing Validation Signature");
        return false;
    }
    // The info block is read again. The upload counts only if the device now reports the expected
    // signature.
    if (!GetDeviceInfo(handle, &info) || info.signature != signature) {
        log().Error(
            "SiBootloader::UploadFirmware: Invalid signature %i readed at a verification, "
            "expected %i",
            info.signature, signature);
        return false;
    }
    // The keys are cleared last, and a failure here fails the whole update even though the image
    // and signature are already written.
    if (!SetFlashKeyCodes(handle, 0, 0)) {
        log().Error("SiBootloader::UploadFirmware: Error clearing Flash key codes");
        return false;
    }
    return true;
}

bool SiBootloader::UploadFirmwareProcess(SI_HANDLE handle, HexData& image) {
    const int64_t length = image.GetLength();
    uint8_t stamp[2] = {0xFF, 0xFF};
    // The stamp is the image's last two bytes. For an image that passed checkImageFits, this is
    // the same place imageVersion reads.
    if (length < 2 || image.Read(stamp, length - 2, 2) != 2) {
        log().Error("SiDriver::UploadFirmwareProcess: Cannot get a firmware version");
        // This method owns the handle from here on: every path, success included, closes it.
        SI_Close(handle);
        return false;
    }
    if (stamp[0] == 0xFF && stamp[1] == 0xFF) {
        log().Error("SiDriver::UploadFirmwareProcess: The firmware carries no version");
        SI_Close(handle);
        return false;
    }
    log().Message(
        "SiDriver::UploadFirmwareProcess: The loaded firmware has the %i.%i firmware version",
        stamp[0], stamp[1]);
    // The stamp sits where the device keeps its validation signature, which
    // only WriteSignature may program.
    const uint8_t erased[2] = {0xFF, 0xFF};
    // The caller's image is changed in place, and its stamp bytes read 0xFF afterwards. Calling
    // this twice on one image therefore fails the second time with "carries no version".
    if (image.Write(erased, length - 2, 2) != 2) {
        log().Error("SiBootloader::UploadFirmwareProcess: Cannot erase a signature part");
        SI_Close(handle);
        return false;
    }
    if (!UploadFirmware(handle, image)) {
        log().Error("SiBootloader::UploadFirmwareProcess: An error in UploadFirmware()");
        // Refused before anything was erased: the program the device had is
        // intact, so it is started again rather than left in the bootloader.
        if (validAtStart_ && !eraseStarted_ && ResetDevice(handle))
            log().Warning(
                "SiBootloader::UploadFirmwareProcess: Nothing was erased, the device restarts its "
                "firmware");
        SI_Close(handle);
        return false;
    }
    const BootloaderTiming timing = bootloaderTiming();
    // Counted before the reset, while the device is still on the bus in bootloader mode. Success
    // means the same count is seen again after it restarts.
    const uint32_t count = deviceCount();
    const bool reset = ResetDevice(handle);
    SI_Close(handle);
    if (!reset) {
        log().Error("SiBootloader::UploadFirmwareProcess: An error in ResetDevice()");
        return false;
    }
    // Waits resetWaitMs before polling begins, then polls for up to returnTimeoutMs.
    sleepMs(timing.resetWaitMs);
    if (!WaitDevices(count, timing.returnTimeoutMs)) {
        log().Error(
            "SiBootloader::UploadFirmwareProcess: An error in WaitDevices(), deviceCount %i",
            static_cast<int>(count));
        return false;
    }
    return true;
}

bool SiBootloader::LoadSerialBasedFirmware(const char* serial, HexData* image) {
    if (!serial) {
        log().Error("SiBootloader::LoadSerialBasedFirmware: An unspecifyed serial");
        return false;
    }
    if (!image) {
        log().Error("SiBootloader::LoadSerialBasedFirmware: An unspecifyed hexData");
        return false;
    }
    std::string family = serial;
    // A serial "orv25~_x" becomes "orv25~" after the first cut and "orv25" after the second, the
    // form the family table matches.
    family = family.substr(0, family.find('_'));
    family = family.substr(0, family.find('~'));
    const FamilyFirmware* firmware = familyFirmware(family);
    if (!firmware) {
        log().Error("SiBootloader::LoadSerialBasedFirmware: An unsupported device: %s",
                    family.c_str());
        return false;
    }
    // Each status gets its own log line. On any failure the image may be empty or partly filled.
    switch (loadImageFile(*firmware, image)) {
        case ImageStatus::Loaded:
            break;
        case ImageStatus::NotFound:
            log().Error(
                "SiBootloader::LoadSerialBasedFirmware: Cannot find a recource for the %s serial",
                family.c_str());
            return false;
        case ImageStatus::Unreadable:
            log().Error(
                "SiBootloader::LoadSerialBasedFirmware: Cannot lock a recource for the %s serial",
                family.c_str());
            return false;
        case ImageStatus::BadImage:
            log().Error(
                "SiBootloader::LoadSerialBasedFirmware: Cannot load a firmware for the %s serial",
                family.c_str());
            return false;
    }
    // Also requires a version stamp. The page count here comes from the family table, while
    // UploadFirmware checks the length again against the last page the device's own bootloader
    // version implies.
    return checkImageFits(*image, firmware->lastPage, "SiBootloader::LoadSerialBasedFirmware");
}

bool SiBootloader::AutomaticUpdate() {
    const BootloaderTiming timing = bootloaderTiming();
    bool ok = false;
    SI_HANDLE handle = nullptr;
    char serial[SI_MAX_DEVICE_STRLEN + 1] = {};
    // Handle ownership: closed here when the image fails to load, and by UploadFirmwareProcess in
    // every other case.
    if (!OpenDevice(&handle, serial, sizeof serial, timing.openTimeoutMs)) {
        log().Error("SiBootloader::UpdateFirmware: A device in the bootloader mode was not found");
    } else {
        HexData image;
        if (!LoadSerialBasedFirmware(serial, &image)) {
            log().Error("SiBootloader::UpdateFirmware: An error in LoadFirmwareViaSerial()");
            SI_Close(handle);
        } else if (!UploadFirmwareProcess(handle, image)) {
            log().Error("SiBootloader::UpdateFirmware: An error in UploadFirmwareProcess()");
        } else {
            ok = true;
        }
    }
    if (!ok) log().Error("SiBootloader::UpdateFirmware: An error in AutomaticUpdate()");
    return ok;
}

bool SiBootloader::UpdateFirmware(HexData& image, const char* path) {
    SI_HANDLE handle = nullptr;
    char serial[SI_MAX_DEVICE_STRLEN + 1] = {};
    // No family check is made: the image goes to whichever bootloader device opens first, and only
    // UploadFirmware's length check ties it to that device.
    if (!OpenDevice(&handle, serial, sizeof serial, bootloaderTiming().openTimeoutMs)) {
        log().Error(
            "SiBootloader::UpdateFirmware: A device in the bootloader mode was not found, the %s "
            "firmware",
            path);
        return false;
    }
    // UploadFirmwareProcess has already closed the handle, on failure as on success.
    if (!UploadFirmwareProcess(handle, image)) {
        log().Error(
            "SiBootloader::UpdateFirmware: An error in UploadFirmwareProcess() for the %s firmware",
            path);
        return false;
    }
    return true;
}

bool SiBootloader::UpdateFirmwareFromFile(const char* path) {
    HexData image;
    // A null path fails inside LoadFromFile, which logs it, before any device is opened.
    if (!image.LoadFromFile(path)) {
        log().Error("SiBootloader::UploadFirmware: Cannot load the %s firmware", path ? path : "");
        return false;
    }
    return UpdateFirmware(image, path ? path : "");
}

}  // namespace scopecore::firmware
