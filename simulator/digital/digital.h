// The virtual instrument's digital side: sixteen input lines (bus A, bus B)
// driven by configurable sources, the logic-analyser capture of request 7,
// the pattern generator on bus B and the instrument's own I2C port
// (request 14), all at the wire level.
//
// The simulator core owns time, the receive queue and the instrument memory:
// it hands requests to DigitalUnit and pulls the bytes and memory contents
// the unit has produced by a virtual time. Not thread-safe: the bench lock
// guards every device and so every unit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr double kNever = std::numeric_limits<double>::infinity();

// One digital input as a function of virtual time (seconds). Sources are
// pure functions of time, so any instant can be sampled again; a level holds
// from one change up to (not including) the next.
class LineSource {
public:
    virtual ~LineSource() = default;
    virtual bool level(double t) const = 0;
    // The earliest instant after t at which the level may change; kNever
    // when it never does. Answering early is allowed, late is not.
    virtual double nextChange(double t) const = 0;
};

// Line numbers: 0..7 are A.0..A.7, 8..15 are B.0..B.7.
inline constexpr int kLineCount = 16;
// "A.3", "B.0", or a number 0..15; -1 when the text names no line.
int lineNumber(const nlohmann::json& name);

// The sixteen lines of one configuration (see simulator/README.md for the
// JSON): every source placed on its lines, glitches laid over them.
struct DigitalLines {
    std::array<std::shared_ptr<const LineSource>, kLineCount> line;
    // Bit k of the word is line k (A.k in the low byte, natural order).
    uint16_t sample(double t) const;
};
// Throws std::invalid_argument naming `where` for a bad description.
// `description` is the "lines" part: {"sources": [...], "glitches": [...]}
// or the whole "digital" object (other keys are then ignored here).
DigitalLines makeDigitalLines(const nlohmann::json& description,
                              const std::string& where = "digital");

// The built-in demonstration traffic: UART on A.0, SPI on A.1..A.4 (CS,
// SCK, MOSI, MISO), I2C on A.5 (SCL) and A.6 (SDA), 1-Wire on A.7, and a
// clock and counter on bus B.
nlohmann::json digitalDemoConfig();

// Checks a "digital" device description (a JSON object, or "demo") and
// returns it in full form; throws std::invalid_argument naming `where`.
nlohmann::json checkDigitalConfig(const nlohmann::json& description, const std::string& where);

// Samples `count` instants t0, t0 + dt, ... of the lines into 16-bit words
// (bit k = line k), walking each line from change to change.
std::vector<uint16_t> sampleLines(const DigitalLines& lines, double t0, double dt, size_t count);

// The logic analyser, the generator and the I2C port of one instrument.
class DigitalUnit {
public:
    DigitalUnit();
    ~DigitalUnit();
    DigitalUnit(const DigitalUnit&) = delete;
    DigitalUnit& operator=(const DigitalUnit&) = delete;

    // A description accepted by checkDigitalConfig (null: all lines low, the
    // default I2C devices). Abandons whatever runs.
    void configure(const nlohmann::json& description);
    const nlohmann::json& description() const;
    // Whether the device delivers bus A bit-reversed (A.k at bit 7 - k).
    bool busAReversed() const;

    // Request 7: value = clock word, index = pass or generator length word,
    // payload = the 9-byte parameter block. `banks` is the memory request 8
    // writes (the generator table is taken from it now).
    void startCapture(uint16_t value, uint16_t index, std::span<const uint8_t> payload, double now,
                      const std::vector<uint8_t> (&banks)[2]);
    // Request 9: the generator outputs are released.
    void releaseOutputs(double now);
    // Request 14: one I2C exchange; value = byte count, index = address byte
    // * 256 + bit-rate byte, payload = flags. Bytes to send come from bank 1.
    void startI2c(uint16_t value, uint16_t index, std::span<const uint8_t> payload, double now,
                  const std::vector<uint8_t>& bank1);
    // Request 0 (and power loss): capture and I2C exchange are abandoned,
    // the generator stops (outputs held when the run asked for it).
    void stop(double now);

    // Appends the bytes that went on the wire up to `now` (at most
    // `maxBytes`), and writes what the instrument stored by then into
    // `memory` (the memory request 6 reads back).
    void produce(double now, std::vector<uint8_t>& out, std::vector<uint8_t>& memory,
                 size_t maxBytes = size_t{1} << 24);
    // When produce() will next have something to do; negative when idle.
    // Searches a bounded stretch ahead for a trigger.
    double nextOutputTime();
    bool capturing() const;
    // The sixteen lines as the instrument's inputs see them now (generator
    // outputs and loopback included), bit k = line k, natural bit order.
    uint16_t inputs(double t) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
