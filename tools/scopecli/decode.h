// scopecli decode uart|spi: a raw capture (one byte per sample, or two
// little-endian bytes when a bus B channel is used, bit k = channel k, as
// sigrok's "binary" input reads it) decoded by BenchScope's own UART and
// SPI cores, one line per byte: start time in seconds, line, hex byte.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "benchscope/decoders/spi.h"
#include "benchscope/decoders/uart.h"

namespace scopecli {

struct DecodeOptions {
    std::optional<std::string> rate, rx, tx, baud, bits, parity, stop;
    std::optional<std::string> clk, mosi, miso, cs, mode;
    bool lsb_first = false;
    // Whether any decode-only option was given (other commands refuse them).
    bool any() const {
        return rx || tx || baud || bits || parity || stop || clk || mosi || miso || cs || mode ||
               lsb_first;
    }
};

struct DecodePlan {
    bool spi = false;
    double rate = 0;
    std::string file;
    // UART
    int rx = -1, tx = -1;
    int baud = 0;
    bench::decoders::UartFormat format;
    // SPI
    int clk = -1, mosi = -1, miso = -1, cs = -1;
    bench::decoders::SpiMode mode;
    // Bytes per sample in the file: 2 when any channel is on bus B.
    int width() const;
};

// Checks the options of "decode KIND FILE"; throws std::invalid_argument
// with the usage message.
DecodePlan plan_decode(const std::string& kind, const DecodeOptions& o, const std::string& file);

// Reads the file and prints the decoded bytes on `out`, in time order. The
// run's own messages go to `err`. Throws std::runtime_error when the file
// cannot be read or the run could not decode (the message says why).
void run_decode(const DecodePlan& plan, std::ostream& out, std::ostream& err);

// "0.000104": seconds with the digits the sample period needs.
std::string decode_time_text(double seconds);

}  // namespace scopecli
