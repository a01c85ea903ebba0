// SPI over logic-analyser samples: the four clock modes, the bit order, the
// MISO and MOSI bytes of every eight sampling edges, and the encoding of
// MOSI bytes with their clock into the generator table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "benchscope/decoders/uart.h"
#include "benchscope/logic/generator_table.h"

namespace bench::decoders {

struct SpiMode {
    int polarity = 0;  // CPOL: SCK level when idle
    int phase = 0;     // CPHA: 0 first edge, 1 second edge
    bool lsb_first = false;
    static SpiMode from_mode(int mode, bool lsb_first = false) {
        return {(mode >> 1) & 1, mode & 1, lsb_first};
    }
    // Modes 0 and 3 sample on the rising edge, 1 and 2 on the falling one.
    bool rising_edge() const { return polarity == phase; }
};

struct SpiLines {
    LogicLine sck;
    LogicLine mosi;
    LogicLine miso;
    // Optional chip select, active low: bytes are gathered only while it is
    // low and a byte cut by its rise is dropped.
    std::optional<LogicLine> cs;
};

struct SpiDecoded {
    std::vector<uint8_t> miso;
    std::vector<uint8_t> mosi;
    std::vector<std::size_t> first_edges;  // sample index of each byte's first sampling edge
    double half_period = 0;                // mean distance between SCK changes, seconds
};

// The mean distance between SCK changes over the whole line, seconds.
double spi_half_period(const LogicLine& sck);

// Decodes from sample `start` (marker position) to sck.last; an incomplete
// last byte is dropped. Every line must hold sck.last + 1 samples.
SpiDecoded spi_decode(const SpiLines& lines, std::size_t start, const SpiMode& mode,
                      std::size_t max_bytes = 20000);

std::string spi_no_data_text();

// The checks before encoding, in their order; empty when encoding may go
// ahead. tgen is the generator step.
std::string spi_encode_check(bool generator_on, int mosi_channel, int sck_channel,
                             const std::string& khz_text, double tgen);
std::string spi_encode_no_data_text();

// Writes MOSI bytes with their clock into the generator table from row
// `first_row`; tclk is the clock period. Returns the row of each byte's
// start.
std::vector<int> spi_encode(logic::GeneratorTable& table, int mosi_bit, int sck_bit, int first_row,
                            double tgen, double tclk, std::span<const uint8_t> bytes,
                            const SpiMode& mode);

}  // namespace bench::decoders
