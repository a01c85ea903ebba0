// One virtual instrument: its identity, flash, the main program's request
// parser and the bootloader's command parser, and the bytes it has put on
// the wire. Not thread-safe: the bench lock guards every device.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/instrument/keys.h"
#include "simulator/analog/analog.h"
#include "simulator/bench.h"
#include "simulator/byte_queue.h"
#include "simulator/digital/digital.h"

namespace sim {

inline constexpr int kPageSize = 512;
inline constexpr int kFirstApplicationPage = 9;
inline constexpr size_t kCalibrationSize = 512;
// Longest payload the main program buffers; a header announcing more is
// taken for garbage and dropped.
inline constexpr uint16_t kMaxPayload = 1024;
// Memory that request 8 writes: two banks.
inline constexpr size_t kBankSize = 65536;
// Memory that request 6 reads back (blocks 0..3).
inline constexpr size_t kReadableMemorySize = 1549;

// Where the simulated firmware keeps its version inside the last page.
inline constexpr int kVersionRecordOffset = 505;  // day, month, year, major, minor
inline constexpr int kSignatureOffset = 510;      // high byte, low byte

// Everything a configuration says about one device.
struct DeviceSetup {
    std::string family = "orvx2";
    std::string rest = "000001";  // serial text after "_"
    std::string linkName;         // main-program link name; empty: derived
    std::array<uint8_t, 16> guid{};
    FirmwareInfo firmware;
    uint8_t libraryMajor = 1, libraryMinor = 2;
    uint8_t bootloaderVersion = 0x84;
    std::array<uint8_t, 6> deviceId{};
    bool bootloaderMode = false;  // starts in its bootloader with an erased signature
    bool flashProtected = false;
    bool unplugged = false;            // starts off the bus
    std::vector<uint8_t> calibration;  // 512 bytes
    nlohmann::json signals[2];         // null: 0 V
    nlohmann::json externalTrigger;    // null: channel A stands in
    double externalThreshold = 0.0;
    bool oldBoard = false;   // low-range channel codes swapped
    nlohmann::json digital;  // lines, generator wiring, I2C bus; null: all low

    std::vector<ReplyFault> replyFaults;
    std::vector<LinkFault> linkFaults;
    bool guidMismatch = false;
    std::optional<uint8_t> flashProtectionStatus;
    int crcErrors = 0;
    int interruptFlashAfter = 0;
    bool interruptReplug = false;
};

class Device {
public:
    using Steady = std::chrono::steady_clock;

    // What a write asks of the bench beyond the bytes it produced.
    enum class Effect {
        None,
        SwitchToBootloader,  // request 3: off the bus, back in the bootloader
        Reset,               // bootloader command 5: off the bus, boot by signature
        Interrupted,         // flash write cut short: off the bus
    };

    Device(DeviceSetup setup, instrument::Keys keys);

    const std::string& id() const { return id_; }
    const std::string& family() const { return setup_.family; }
    std::string serial() const;
    std::string linkName() const;
    int lastPage() const { return lastPage_; }

    // --- bus state, driven by the bench ---
    bool present = false;
    bool open = false;
    uint64_t session = 0;     // bumped whenever the device leaves the bus
    uint64_t generation = 0;  // bumped by every plug or unplug; stale restarts check it
    Mode mode() const { return mode_; }
    // Power lost: acquisition, queue, parsers and bootloader state are gone.
    void powerOff();
    // Power on: the bootloader when forced or when the flash has no valid
    // signature, otherwise the main program (which reads its version).
    void powerOn(bool forceBootloader);
    bool signatureValid() const;

    // --- host traffic ---
    Effect hostWrite(const uint8_t* data, size_t count, double now, Steady::time_point realNow);
    // Moves everything the device has sent up to `now` into the queue.
    void catchUp(double now);
    // Virtual time of the next bytes, negative when nothing is pending.
    double nextOutputTime() const;
    ByteQueue rx;
    void flushReceive() { rx.clear(); }

    // --- configuration and faults ---
    void setSignal(int channel, const nlohmann::json& description);
    void setExternalTrigger(const nlohmann::json& description, double threshold);
    void setOldBoard(bool old);
    // Abandons a capture, generator run or I2C exchange under way (throws
    // std::invalid_argument).
    void setDigital(const nlohmann::json& description);
    uint16_t digitalInputs(double t) const { return digital_.inputs(t); }
    void setCommandTimeout(Steady::duration timeout) { commandTimeout_ = timeout; }
    void addReplyFault(const ReplyFault& f) { setup_.replyFaults.push_back(f); }
    void addLinkFault(const LinkFault& f) { setup_.linkFaults.push_back(f); }
    // Takes one use of the first link fault of one of the given kinds.
    std::optional<LinkFault> takeLinkFault(bool forRead);
    void setGuidMismatch(bool on) { setup_.guidMismatch = on; }
    void setFlashProtectionStatus(std::optional<uint8_t> s) { setup_.flashProtectionStatus = s; }
    void setCrcErrors(int pages) { setup_.crcErrors = pages; }
    void setInterruptFlash(int halfPages, bool replug) {
        // Counts down to the write that is cut short.
        setup_.interruptFlashAfter = halfPages > 0 ? halfPages + 1 : 0;
        setup_.interruptReplug = replug;
    }
    bool interruptReplug() const { return setup_.interruptReplug; }
    void clearFaults();
    void flood(uint32_t count);

    // --- inspection ---
    DeviceStatus status() const;
    const std::vector<uint8_t>& flash() const { return flash_; }
    const std::vector<uint8_t>& calibration() const { return calibration_; }
    const std::vector<uint8_t>& bank(int b) const { return banks_[b & 1]; }
    void setReadableMemory(const std::vector<uint8_t>& bytes);
    const std::deque<RequestRecord>& requests() const { return requests_; }
    void clearRequests() { requests_.clear(); }
    bool startsUnplugged() const { return setup_.unplugged; }

private:
    Effect feedMain(double now);
    Effect feedBootloader(double now);
    Effect executeMain(uint8_t code, uint16_t value, uint16_t index,
                       const std::vector<uint8_t>& payload, double now);
    Effect executeBootloader(const std::vector<uint8_t>& command, double now);
    void reply(int request, std::vector<uint8_t> bytes, double now);
    void send(const std::vector<uint8_t>& bytes);
    void produceAnalog(double until);
    void record(Mode mode, uint8_t code, uint16_t value, uint16_t index,
                std::vector<uint8_t> payload, double now);
    void readVersionFromFlash();
    void synthesiseFlash();
    uint8_t* page(int n) { return flash_.data() + static_cast<size_t>(n) * kPageSize; }

    DeviceSetup setup_;
    instrument::Keys keys_;
    std::string id_;
    int lastPage_ = 123;
    Mode mode_ = Mode::Main;
    FirmwareInfo firmware_;

    std::vector<uint8_t> flash_;
    std::vector<uint8_t> calibration_;
    std::vector<uint8_t> banks_[2];
    std::vector<uint8_t> readable_;
    bool flashProtected_ = false;
    bool led_ = false;

    // Command parser (either program).
    std::vector<uint8_t> input_;
    Steady::time_point lastInput_{};
    Steady::duration commandTimeout_ = std::chrono::seconds(1);

    // Bootloader state.
    int selectedPage_ = -1;
    bool keysArmed_ = false;
    unsigned halvesWritten_ = 0;

    // Output.
    struct Pending {
        double time;
        std::vector<uint8_t> bytes;
    };
    std::deque<Pending> pending_;
    AnalogFrontEnd analog_;
    // nextOutputTime() searches ahead for a logic-analyser trigger.
    mutable DigitalUnit digital_;
    double producedUntil_ = 0;
    std::vector<uint8_t> scratch_;
    uint64_t bytesFromHost_ = 0, bytesToHost_ = 0;

    std::deque<RequestRecord> requests_;
};

// Builds a plausible calibration block for `family`: the nominal values with
// a spread of +-`spread` (relative) drawn from `seed`.
std::vector<uint8_t> nominalCalibration(const std::string& family, double spread, uint32_t seed);

// Small deterministic generator for filler bytes and spreads.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 24); }
    double uniform() { return (next() >> 8) / 16777216.0; }  // [0, 1)

private:
    uint32_t state_;
};

uint32_t hashText(const std::string& text);

}  // namespace sim
