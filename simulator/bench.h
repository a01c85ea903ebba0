// The virtual bench: the process-wide set of virtual instruments behind the
// bridge library when SCOPE_BRIDGE=sim, and the C++ API that tests use to
// configure them, inject faults and look inside.
//
// Devices are named by their id: the serial string they were configured with
// in main-program form ("orvx2_000001"), which stays the same while the
// device runs its bootloader (serial "orvx2~_000001").
//
// Every call is thread-safe. Hot-plug notifications are delivered on the
// bench's own event thread, never inside a call of this API or of a Link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usbxpress/backend.h"

#define SCOPE_SIM_API __attribute__((visibility("default")))

namespace sim {

// Speed factor meaning "as fast as possible": virtual time does not follow
// the wall clock; a read that has to wait moves it straight to the moment
// the instrument puts its next bytes on the wire, and a read that would time
// out returns at once.
inline constexpr double kAsFastAsPossible = 0.0;

enum class Mode { Main, Bootloader };

// Reply of request 10: major, minor, day, month, year (two-digit year).
struct FirmwareInfo {
    uint8_t major = 0, minor = 0, day = 0, month = 0, year = 0;
    bool operator==(const FirmwareInfo&) const = default;
};

// A fault on what the main program answers. It applies to the next `count`
// replies to `request` (-1: any request); count -1 keeps it until cleared.
enum class ReplyFaultKind {
    Drop,      // no reply at all: the host's read times out
    Truncate,  // only the first `amount` bytes of the reply
    Corrupt,   // every byte of the reply inverted
    Extend,    // `amount` extra bytes (0xE5) after the reply
    Delay,     // the reply appears `amount` ms (virtual) later
};
struct ReplyFault {
    int request = -1;
    ReplyFaultKind kind = ReplyFaultKind::Drop;
    uint32_t amount = 0;
    int count = 1;
};

// A fault of the bridge link itself, for the next `count` calls of its kind.
enum class LinkFaultKind {
    ReadTimeout,  // read waits its time-out and answers SI_READ_TIMED_OUT with no
                  // byte; queued bytes stay queued
    ShortRead,    // read answers SI_SUCCESS with at most `amount` bytes (at least 1)
                  // as soon as any byte is there
    ShortWrite,   // write takes only the first `amount` bytes and reports that count
    WriteError,   // write fails with SI_WRITE_ERROR and the device sees nothing
};
struct LinkFault {
    LinkFaultKind kind = LinkFaultKind::ReadTimeout;
    uint32_t amount = 0;
    int count = 1;
};

// One request as the device received it. Main program: the header fields
// and payload. Bootloader: `code` is the command byte, `payload` the bytes
// after it, value and index 0.
struct RequestRecord {
    double time = 0;  // virtual seconds
    Mode mode = Mode::Main;
    uint8_t code = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    std::vector<uint8_t> payload;
};

struct DeviceStatus {
    std::string id;
    std::string family;    // without "~"
    std::string serial;    // as enumerated now ("orvx2~_000001" in the bootloader)
    std::string linkName;  // as enumerated now
    bool present = false;  // attached to the bus
    bool open = false;     // a link is open on it
    Mode mode = Mode::Main;
    bool led = false;
    bool acquiring = false;  // the analog front end is running
    bool flashProtected = false;
    FirmwareInfo firmware;
    uint8_t bootloaderVersion = 0;
    int lastPage = 0;  // the validation-signature page
    bool signatureValid = false;
    uint32_t rxQueued = 0;
    bool rxOverrun = false;
    uint64_t bytesFromHost = 0;
    uint64_t bytesToHost = 0;
};

class SCOPE_SIM_API Bench {
public:
    // The process-wide bench. On first use it is configured from SCOPE_SIM
    // (a file path or inline JSON), or with the demo set when that is unset.
    // A configuration that cannot be used is reported on stderr and leaves
    // the bench empty.
    static Bench& instance();

    // The bridge backend over this bench (what scope_sim_backend() returns).
    usbx::Backend& backend();

    // --- configuration (simulator/README.md describes the JSON) ---
    // Replaces every device and the bench settings (speed, re-enumeration
    // delay, command time-out: defaults where the configuration has none);
    // throws std::invalid_argument with a clear text for a bad configuration
    // (the bench is then unchanged). Links opened before stop working. No
    // hot-plug notification is sent.
    void configure(const nlohmann::json& config);
    // `text` is inline JSON (starts with '{' or '[') or a file path.
    void configure(std::string_view text);
    // The demo set: one orvx2 with a 1 kHz, 2 V sine on A and a 250 Hz
    // square wave on B.
    void configureDefault();
    // Adds one device (plugged in, with an arrival notification); returns
    // its id. Throws std::invalid_argument.
    std::string addDevice(const nlohmann::json& device);
    // Unplugs the device for good and forgets it.
    void removeDevice(const std::string& id);
    std::vector<std::string> devices() const;

    // --- time ---
    // 1 = real time, 10 = ten times faster, kAsFastAsPossible = jump.
    void setSpeed(double factor);
    double speed() const;
    double now() const;  // virtual seconds since the bench started
    // How long a device stays off the bus when it restarts (switch to the
    // bootloader, bootloader reset, interrupted flash with replug); real
    // milliseconds at speed 1, divided by the speed factor, none when as
    // fast as possible.
    void setReenumerationDelay(uint32_t ms);
    // A partly received command older than this is dropped when new bytes
    // arrive, so that garbage cannot hold the command parser for ever.
    void setCommandTimeout(uint32_t ms);

    // --- signals: a description for sim::makeSignalSource (analog.h) ---
    void setSignal(const std::string& id, int channel, const nlohmann::json& description);
    // The external trigger input (null: channel A's signal stands in), and
    // the level in volts at which it fires.
    void setExternalTrigger(const std::string& id, const nlohmann::json& description,
                            double threshold = 0.0);
    // Older analog board: the two low-range channel codes answer swapped.
    void setOldBoard(const std::string& id, bool old);
    // The digital side: line sources, bus A bit order, generator loopback and
    // the I2C bus ("digital" in simulator/README.md; null: all lines low).
    // Applies at once: a capture, generator run or I2C exchange under way is
    // abandoned and the I2C devices start afresh. Throws std::invalid_argument.
    void setDigital(const std::string& id, const nlohmann::json& description);
    // The sixteen inputs at virtual time `t` (bit k = line k: A.0..A.7 in the
    // low byte, natural order), generator outputs and loopback included.
    uint16_t digitalInputs(const std::string& id, double t) const;

    // --- faults ---
    void unplug(const std::string& id);
    // Plugs the device in again; it boots its main program when the flash
    // holds the validation signature, otherwise its bootloader.
    void replug(const std::string& id);
    void addReplyFault(const std::string& id, const ReplyFault& fault);
    void addLinkFault(const std::string& id, const LinkFault& fault);
    // The two GUID halves of request 0x25 differ (the second has one byte
    // changed).
    void setGuidMismatch(const std::string& id, bool mismatch);
    // Forces the status byte of request 0x28; nullopt gives the normal
    // behaviour (0 the first time, 1 afterwards, 3 for a wrong guard value).
    void setFlashProtectionStatus(const std::string& id, std::optional<uint8_t> status);
    // Puts `count` filler bytes (0xEE) into the receive queue now; past
    // 65536 queued bytes the rest is dropped and the overrun status set.
    void floodRxQueue(const std::string& id, uint32_t count);
    // The next `pages` pages written in the bootloader are damaged in flash,
    // so the CRC the device returns differs from the host's.
    void setBootloaderCrcErrors(const std::string& id, int pages);
    // After `halfPages` more successful half-page writes the next one is
    // cut short and the device drops off the bus without answering; with
    // `replug` it comes back after the re-enumeration delay (in its
    // bootloader, as the signature page was erased). 0 cancels.
    void interruptFlashAfter(const std::string& id, int halfPages, bool replug);
    void clearFaults(const std::string& id);

    // --- looking inside ---
    DeviceStatus status(const std::string& id) const;
    std::vector<uint8_t> flash(const std::string& id) const;             // whole flash image
    std::vector<uint8_t> calibration(const std::string& id) const;       // committed 512 bytes
    std::vector<uint8_t> memory(const std::string& id, int bank) const;  // request 8 banks 0, 1
    // The bytes that request 6 returns: block 0 and 1 are 512 bytes each
    // from offset 0 and 512, block 2 is 388 bytes from 1024, block 3 137
    // bytes from 1412.
    void setReadableMemory(const std::string& id, const std::vector<uint8_t>& bytes);
    std::vector<RequestRecord> requests(const std::string& id) const;  // oldest first
    void clearRequests(const std::string& id);
    // Waits until every scheduled re-enumeration and hot-plug notification
    // due within `timeoutMs` has been delivered; false on time-out.
    bool waitForEvents(uint32_t timeoutMs = 5000);

    struct Impl;

private:
    Bench();
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;
    Impl* impl_;
};

// CRC of a bootloader page: CRC-16/KERMIT (reflected 0x1021, init 0, no
// final XOR). "123456789" gives 0x2189.
SCOPE_SIM_API uint16_t crc16Kermit(const uint8_t* data, size_t size);

// The bootloader version byte a family ships with, and the validation
// signature page it implies (0x80 -> 27, 0x81/0x82 -> 29, 0x83 -> 62,
// 0x84 -> 123; -1 for a version outside 0x80..0x84).
SCOPE_SIM_API uint8_t defaultBootloaderVersion(std::string_view family);
SCOPE_SIM_API int lastPageFor(uint8_t bootloaderVersion);

// A flat firmware image the virtual instrument accepts, for pages 9 up to
// `lastPage` (bytes 0 .. (lastPage + 1) * 512 - 1; the bootloader area is
// 0xFF). The host reads the version from the last two bytes (major, minor).
// Because the host erases those two bytes before writing (they hold the
// validation signature on the device), the simulated firmware reads its
// version from the copy just before them: bytes 505..509 of the last page
// are day, month, year, major, minor. `seed` varies the filler code bytes.
SCOPE_SIM_API std::vector<uint8_t> makeFirmwareImage(int lastPage, const FirmwareInfo& version,
                                                     uint32_t seed = 1);

}  // namespace sim
