// The I2C bus behind the instrument's own I2C port (request 14): simulated
// slave devices for the instrument as master, and a simulated master for the
// instrument as slave.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sim::digital {

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    virtual int address() const = 0;
    // False: the address is not acknowledged (busy, or not answering).
    virtual bool acknowledgeAddress(double now) const = 0;
    // The master writes `data`; answers how many bytes were acknowledged
    // (the first one not acknowledged ends the transfer).
    virtual size_t write(const std::vector<uint8_t>& data, double now) = 0;
    // The master reads up to `count` bytes; what the device can give.
    virtual std::vector<uint8_t> read(size_t count) = 0;
};

// A simulated master that addresses the instrument when it waits as slave.
struct I2cMaster {
    int target = 0;              // the 7-bit address it addresses
    std::vector<uint8_t> write;  // bytes it writes to the target
    size_t read = 0;             // bytes it reads from the target
    double delay = 1e-3;         // after the instrument starts waiting
    double bitRate = 100000;
};

struct I2cBus {
    std::vector<std::unique_ptr<I2cDevice>> devices;
    std::optional<I2cMaster> master;
    bool heldLow = false;
    I2cDevice* find(int address);
    // What the simulated master last read from the instrument.
    std::vector<uint8_t> masterReceived;
};

// Builds the bus from the "i2c" description (null: the default devices, a
// 24C02-style EEPROM at 0x50 and a device at 0x48 that NACKs every data
// byte). Throws std::invalid_argument naming `where`.
I2cBus makeI2cBus(const nlohmann::json& description, const std::string& where);

}  // namespace sim::digital
