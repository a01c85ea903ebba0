// Calibration tables: per channel and range, the offset and scale that turn a
// converter code into volts (volts = offset - code * scale * 64), and the
// gain codes of the acquisition payload's sample slots. They are loaded from
// the 512-byte block kept in the instrument's flash, checked against
// reference values, and written back through requests 8 and 12.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "benchscope/instrument/device_link.h"
#include "benchscope/instrument/ranges.h"
#include "platform/instrument/protocol.h"

namespace bench::instrument {

// Which block layout the instrument uses: orvx2 devices keep per-range
// offsets and (negative) scales; older devices keep two (positive) pairs per
// channel, one for the low ranges and one for the high ranges.
enum class CalibrationLayout { Orvx2, Older };

inline constexpr std::size_t kCalibrationBlockSize = ::instrument::protocol::kCalibrationBlockSize;
using CalibrationBlock = std::array<uint8_t, kCalibrationBlockSize>;

struct CalibrationTables {
    std::array<double, kRangeCount> offset_a{};
    std::array<double, kRangeCount> offset_b{};
    std::array<double, kRangeCount> scale_a{};
    std::array<double, kRangeCount> scale_b{};
    std::array<uint8_t, kRangeCount> slot_code_a{};
    std::array<uint8_t, kRangeCount> slot_code_b{};

    friend bool operator==(const CalibrationTables&, const CalibrationTables&) = default;
};

// One U0/K pair of an older device: volts = U0 - (code * 64) * K.
struct CoefficientPair {
    double u0 = 0;
    double k = 0;
    friend bool operator==(const CoefficientPair&, const CoefficientPair&) = default;
};

// The eight doubles of an older device's block, in block order.
struct OlderCoefficients {
    CoefficientPair a_high;  // "Канал A, K=1/20"
    CoefficientPair a_low;   // "Канал A, K=1/2"
    CoefficientPair b_high;
    CoefficientPair b_low;
    friend bool operator==(const OlderCoefficients&, const OlderCoefficients&) = default;
};

inline constexpr CoefficientPair kOlderHighReference{22.8748891964313, 0.00071381527528063};
inline constexpr CoefficientPair kOlderLowReference{2.5062196601162, 7.46321147175893e-05};
// Older devices use the high-range pair from this many volts per division up.
inline constexpr double kOlderHighFromVoltsPerDiv = 0.5;
// Bytes of an older block that hold the device type (255 = not set) and number.
inline constexpr std::size_t kOlderDeviceTypeByte = ::instrument::protocol::kOlderDeviceTypeByte;
inline constexpr std::size_t kOlderDeviceNumberByte =
    ::instrument::protocol::kOlderDeviceNumberByte;
inline constexpr uint8_t kDeviceTypeNotSet = 255;

double orvx2_reference_offset(int range);
double orvx2_reference_scale(int range);
CalibrationTables orvx2_reference_tables(bool old_board);
OlderCoefficients older_reference_coefficients();
// Tables of an older device: high pairs and codes A 11, B 10 from 0.5 V per
// division up, low pairs and the low-range codes below.
CalibrationTables older_tables(const OlderCoefficients& c, bool old_board);
CalibrationTables reference_tables(CalibrationLayout layout, bool old_board);

// True when x is a number within 20 % of ref (|(x - ref) / ref| <= 0.2).
bool within_reference(double x, double ref);

// Block access: doubles are little-endian, slot s at byte 8 * s.
CalibrationBlock erased_calibration_block();  // every byte 0xFF
double block_double(const CalibrationBlock& block, int slot);
void set_block_double(CalibrationBlock& block, int slot, double value);

// orvx2 layout: offsets A in slots 0..10, offsets B 16..26, scales A 32..42,
// scales B 48..58. The copy takes the values as they are (NaN included).
CalibrationTables orvx2_tables_from_block(const CalibrationBlock& block, bool old_board);
// Writes the tables into their slots; the rest of the block is kept.
void store_orvx2_tables(const CalibrationTables& tables, CalibrationBlock& block);

OlderCoefficients older_coefficients_from_block(const CalibrationBlock& block);
void store_older_coefficients(const OlderCoefficients& c, uint8_t device_type,
                              uint8_t device_number, CalibrationBlock& block);
// An older block whose first four bytes are all 0xFF holds no coefficients.
bool older_block_erased(const CalibrationBlock& block);

struct CalibrationLoadResult {
    bool plausible = true;
    // orvx2: which ranges came from the block; older: all alike.
    std::array<bool, kRangeCount> range_from_block{};
};

// Fills `tables` from a flash block. orvx2: each range whose four values are
// plausible comes from the block, the others keep the reference values.
// Older devices: the block is used only when all eight doubles are plausible;
// otherwise the tables fall back to the reference values (so samples are not
// all read as 0 V). The caller asks the user to recalibrate when the result
// is not plausible on an orvx2 device.
CalibrationLoadResult load_calibration(CalibrationLayout layout, const CalibrationBlock& block,
                                       bool old_board, CalibrationTables& tables);

// Request 11, a 100 ms pause and a 512-byte reply. Empty unless the whole
// block arrived.
std::optional<CalibrationBlock> read_calibration_block(InstrumentLink& link);

struct CalibrationWriteResult {
    bool ok = false;
    bool committed = false;
    // First 64-byte chunk that was not written or not acknowledged, or -1.
    int failed_chunk = -1;
};

// Eight request-8 writes of 64 bytes (bank 1, addresses 0..448), each followed
// by the 25 ms pause and a 1-byte acknowledge; then request 12 with
// `commit_key` and the 100 ms pause. A chunk that is not fully written or not
// acknowledged stops the sequence before the commit, so a half-written block
// never reaches the flash.
CalibrationWriteResult write_calibration_block(InstrumentLink& link, const CalibrationBlock& block,
                                               uint16_t commit_key);

// The commit key of request 12 as configured for this site (setting
// "calibration_commit_key" of the shared instrument settings).
uint16_t calibration_commit_key();
// The write and commit with the configured key.
CalibrationWriteResult write_calibration_block(InstrumentLink& link, const CalibrationBlock& block);

// Zero codes of both channels for one range, inputs grounded.
struct ZeroCodes {
    int a = 0;
    int b = 0;
    friend bool operator==(const ZeroCodes&, const ZeroCodes&) = default;
};

// The 12-byte payload of the zero measurement of `range`.
std::array<uint8_t, 12> zero_measurement_payload(const CalibrationTables& tables, int range);
// Request 5 at 200 kHz with the zero payload, 100 ms, then 512 bytes whose
// first 101 samples of each channel are averaged; the extra data the
// instrument keeps sending is read and dropped. Fewer than 2 bytes give 0, 0.
ZeroCodes measure_zero(InstrumentLink& link, const CalibrationTables& tables, int range);
// The automatic calibration of orvx2 devices: reference scales, and offsets
// that make each grounded input read 0 V.
CalibrationTables auto_calibration_tables(const std::array<ZeroCodes, kRangeCount>& zeros,
                                          bool old_board);

}  // namespace bench::instrument
