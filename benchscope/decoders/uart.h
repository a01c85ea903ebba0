// UART over logic-analyser samples: the decoding run of one line (start-bit
// alignment, majority-vote bits with drift correction, framing-error
// recovery), the baud-rate estimate, and the encoding of bytes into the
// generator table. Everything works on a sample array and its period; the
// window turns indices into times with the channel access functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "benchscope/logic/generator_table.h"

namespace bench::decoders {

enum class Parity { None, Even, Odd };

struct UartFormat {
    int data_bits = 8;  // 5..8
    Parity parity = Parity::None;
    int stop_bits = 1;  // 1 or 2
    // Bits of one frame: start, data, parity, stops.
    int frame_bits() const { return 1 + data_bits + (parity != Parity::None) + stop_bits; }
};

// The baud list of the window: "1200" ... "115200".
std::span<const int> uart_baud_list();

// The baud text of the window as a rate, or the error box text.
struct BaudParse {
    int baud = 0;
    std::string error;
};
BaudParse parse_uart_baud(const std::string& text);

// One line's samples: bit `mask` of data[i] is the level at sample i; the
// last usable index is `last` (get_lan_ch_count), and td the sample period.
struct LogicLine {
    std::span<const uint8_t> data;
    uint8_t mask = 1;
    double td = 0;
    std::size_t last = 0;
    bool level(std::size_t i) const { return (data[i] & mask) != 0; }
};

// The message of a run when the line is sampled too slowly for the baud
// (Tbaud / Td must exceed 2), with the line's name ("RxD"/"TxD"); empty when
// the rate is enough.
std::string uart_rate_error(const std::string& line_name, double tbaud, double td);

struct UartDecoded {
    std::vector<uint8_t> bytes;
    std::vector<std::size_t> starts;  // sample index of each byte's start bit
};

// Decodes frames from sample `start` on (marker position). Frames whose stop
// bit reads 0 are dropped; a frame cut off by the end of the data is
// dropped too. Stops after `max_frames`.
UartDecoded uart_decode(const LogicLine& line, std::size_t start, double tbaud,
                        const UartFormat& format, std::size_t max_frames = 20000);

// The baud estimate from the low and high intervals of a line: the rate
// (snapped to the list within 5 %), or the error box text.
struct BaudEstimate {
    double baud = 0;
    std::string error;
};
// `channel_name` goes into the no-data message.
BaudEstimate uart_estimate_baud(const LogicLine& line, std::size_t count,
                                const std::string& channel_name);

// The bit sequence of the bytes (start, data LSB first, parity, stops).
std::vector<uint8_t> uart_frame_bits(std::span<const uint8_t> bytes, const UartFormat& format);

// The checks before encoding, in their order; empty when encoding may go
// ahead. tgen is the generator step.
std::string uart_encode_check(bool generator_on, int tx_channel, const std::string& baud_text,
                              double tgen);
std::string uart_no_data_text();

// Writes the frames into the generator table on bit `bit` from row
// `first_row`: the bit is high in every row, low where a 0 bit falls, and
// the encoding stops at the last row. Returns the row of each frame start.
std::vector<int> uart_encode(logic::GeneratorTable& table, int bit, int first_row, double tgen,
                             double tbaud, std::span<const uint8_t> bytes,
                             const UartFormat& format);

}  // namespace bench::decoders
