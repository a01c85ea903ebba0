/*
 * Simulates the slave devices and the optional master of the instrument's I2C bus, built from a
 * JSON description. There are two slave models: a paged EEPROM that stops acknowledging its
 * address during a write cycle, and a device that acknowledges a fixed number of data bytes.
 * device() parses one list entry into one of these. makeI2cBus adds the parsed devices in list
 * order, uses find() to reject a second use of an address, then reads the held-low flag and the
 * master settings. The bus owns its devices through unique_ptr, and a bad entry is reported
 * through fail with the JSON path of the entry.
 */
#include "simulator/digital/i2c_bus.h"

#include <algorithm>

#include "simulator/digital/parse.h"

namespace sim::digital {
namespace {

// A 24C02-style serial EEPROM: the first byte of a write sets the word
// address, the following ones are stored within the current page (the
// address wraps inside the page); reads go on from the word address and
// wrap at the end of the memory. While a write cycle runs the device does
// not acknowledge its address.
class Eeprom final : public I2cDevice {
public:
    Eeprom(int address, size_t size, size_t page, double writeTime, std::vector<uint8_t> contents)
        : address_(address), page_(page), writeTime_(writeTime), memory_(std::move(contents)) {
        // Missing contents are padded with 0xFF up to the memory size, and a longer contents list
        // is cut to that size.
        memory_.resize(size, 0xFF);
    }
    int address() const override { return address_; }
    // busyUntil_ starts at -1, so the address is acknowledged from time 0 on; only a write that
    // carries data moves it into the future.
    bool acknowledgeAddress(double now) const override { return now >= busyUntil_; }
    size_t write(const std::vector<uint8_t>& data, double now) override {
        if (data.empty()) return 0;
        // The first byte is the word address, reduced modulo the memory size; for example, 0x30 on
        // a 32-byte memory becomes 0x10.
        pointer_ = data[0] % memory_.size();
        size_t a = pointer_;
        for (size_t i = 1; i < data.size(); ++i) {
            memory_[a] = data[i];
            // Steps within the page by keeping the page base and wrapping the offset; with 8-byte
            // pages, address 15 is followed by 8 rather than 16.
            a = (a / page_) * page_ + (a + 1) % page_;
        }
        // A write of the address byte alone only positions the pointer for a following read and
        // starts no write cycle.
        if (data.size() > 1) {
            pointer_ = a;
            busyUntil_ = now + writeTime_;
        }
        // Every data byte is acknowledged; the busy window only affects the address phase of later
        // transfers.
        return data.size();
    }
    std::vector<uint8_t> read(size_t count) override {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < count; ++i) {
            // Unlike writes, reads run on across page boundaries and wrap at the end of the whole
            // memory, and they do not consult the write cycle.
            out.push_back(memory_[pointer_]);
            pointer_ = (pointer_ + 1) % memory_.size();
        }
        return out;
    }

private:
    int address_;
    size_t page_;
    double writeTime_;
    std::vector<uint8_t> memory_;
    size_t pointer_ = 0;
    double busyUntil_ = -1;
};

// Acknowledges its address (unless told not to) and `accept` data bytes,
// then NACKs; as a transmitter it gives `accept` bytes and then lets go.
class Refuser final : public I2cDevice {
public:
    Refuser(int address, bool ackAddress, size_t accept)
        : address_(address), ackAddress_(ackAddress), accept_(accept) {}
    int address() const override { return address_; }
    bool acknowledgeAddress(double) const override { return ackAddress_; }
    size_t write(const std::vector<uint8_t>& data, double) override {
        // With accept 0, the first data byte is already refused.
        return std::min(data.size(), accept_);
    }
    std::vector<uint8_t> read(size_t count) override {
        // Gives filler bytes 0x5A, no more than accept allows.
        return std::vector<uint8_t>(std::min(count, accept_), 0x5A);
    }

private:
    int address_;
    bool ackAddress_;
    size_t accept_;
};

// Defaults: type eeprom, size 256, page 8, write_time 0 s (at most 1 s), contents up to 256 bytes;
// for nack, ack_address true and accept 0 (at most 1024); the address is required in 0..127.
std::unique_ptr<I2cDevice> device(const json& d, const std::string& where) {
    onlyKeys(
        d, where,
        {"type", "address", "size", "page", "write_time", "contents", "ack_address", "accept"});
    const std::string type = text(d, "type", where, "eeprom");
    if (!d.contains("address")) fail(where, "\"address\" is missing");
    const int address = static_cast<int>(integer(d["address"], where + ".address", 0, 127));
    if (type == "eeprom") {
        const auto size = static_cast<size_t>(integer(d, "size", where, 1, 256, 256));
        const auto page = static_cast<size_t>(integer(d, "page", where, 1, 256, 8));
        const double writeTime = number(d, "write_time", where, 0, 1, 0);
        std::vector<uint8_t> contents;
        if (d.contains("contents")) contents = bytes(d["contents"], where + ".contents", 256);
        return std::make_unique<Eeprom>(address, size, page, writeTime, std::move(contents));
    }
    if (type == "nack") {
        return std::make_unique<Refuser>(
            address, flag(d, "ack_address", where, true),
            static_cast<size_t>(integer(d, "accept", where, 0, 1024, 0)));
    }
    // Any type other than eeprom or nack is reported at the path where.type.
    fail(where + ".type", "\"" + type + "\" is not eeprom or nack");
}

}  // namespace

// Linear search over the devices; returns the first device with that address, or nullptr when no
// device has it.
I2cDevice* I2cBus::find(int address) {
    for (auto& d : devices)
        if (d->address() == address) return d.get();
    return nullptr;
}

I2cBus makeI2cBus(const json& description, const std::string& where) {
    I2cBus bus;
    if (description.is_null()) {
        // These are the defaults that a null description gives: the EEPROM at 0x50 with no write
        // delay and all 0xFF contents, and the device at 0x48 that refuses all data.
        bus.devices.push_back(std::make_unique<Eeprom>(0x50, 256, 8, 0.0, std::vector<uint8_t>{}));
        bus.devices.push_back(std::make_unique<Refuser>(0x48, true, 0));
        return bus;
    }
    onlyKeys(description, where, {"devices", "bus_held_low", "master"});
    if (description.contains("devices")) {
        const json& list = description["devices"];
        if (!list.is_array()) fail(where + ".devices", "expected a list");
        for (size_t i = 0; i < list.size(); ++i) {
            auto d = device(list[i], where + ".devices[" + std::to_string(i) + "]");
            // Each device is checked against the ones already added, so a repeated address is
            // reported at its second occurrence.
            if (bus.find(d->address()))
                fail(where + ".devices[" + std::to_string(i) + "]", "the address is used twice");
            bus.devices.push_back(std::move(d));
        }
    }
    bus.heldLow = flag(description, "bus_held_low", where, false);
    if (description.contains("master")) {
        const json& m = description["master"];
        const std::string w = where + ".master";
        onlyKeys(m, w, {"address", "write", "read", "delay", "bit_rate"});
        I2cMaster master;
        if (!m.contains("address")) fail(w, "\"address\" is missing");
        // Master defaults: nothing written, 0 bytes read (at most 1024), a delay of 1 ms (0 to
        // 1000 s) and a bit rate of 100 kHz (1 kHz to 1 MHz); the target address is required.
        master.target = static_cast<int>(integer(m["address"], w + ".address", 0, 127));
        if (m.contains("write")) master.write = bytes(m["write"], w + ".write", 1024);
        master.read = static_cast<size_t>(integer(m, "read", w, 0, 1024, 0));
        master.delay = number(m, "delay", w, 0, 1e3, 1e-3);
        master.bitRate = number(m, "bit_rate", w, 1000, 1e6, 100000);
        bus.master = master;
    }
    return bus;
}

}  // namespace sim::digital
