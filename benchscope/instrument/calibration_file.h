// Calibration files ("koef" folder, *.txt): the coefficients of one device as
// name=value lines, so that a calibration can be kept, moved to another PC and
// written back to the instrument.
//
//   ; comment lines start with ';' or '#'
//   layout=orvx2                    or   layout=older
//   offset_a_0=-0.122 … offset_a_10      u0_a_high=22.87…  k_a_high=…
//   offset_b_N, scale_a_N, scale_b_N     u0_a_low, k_a_low, u0_b_high,
//                                        k_b_high, u0_b_low, k_b_low,
//                                        device_type=255, device_number=0
//
// Numbers use '.' as the decimal separator whatever the locale. Every key of
// the layout must be present exactly once; anything else is an error.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "benchscope/instrument/calibration.h"

namespace bench::instrument {

class CalibrationFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Orvx2Coefficients {
    std::array<double, kRangeCount> offset_a{};
    std::array<double, kRangeCount> offset_b{};
    std::array<double, kRangeCount> scale_a{};
    std::array<double, kRangeCount> scale_b{};
    friend bool operator==(const Orvx2Coefficients&, const Orvx2Coefficients&) = default;
};

struct CalibrationFile {
    CalibrationLayout layout = CalibrationLayout::Orvx2;
    Orvx2Coefficients orvx2;                  // layout orvx2
    OlderCoefficients older;                  // layout older
    uint8_t device_type = kDeviceTypeNotSet;  // layout older
    uint8_t device_number = 0;                // layout older
    friend bool operator==(const CalibrationFile&, const CalibrationFile&) = default;
};

Orvx2Coefficients orvx2_coefficients(const CalibrationTables& tables);
// Tables with these coefficients and the orvx2 slot codes.
CalibrationTables orvx2_tables(const Orvx2Coefficients& c, bool old_board);

// Parses the text of a calibration file. Throws CalibrationFileError naming
// the line and the problem.
CalibrationFile parse_calibration_file(const std::string& text);
// Throws CalibrationFileError when a coefficient is not a finite number
// (an erased calibration has nothing to save).
std::string format_calibration_file(const CalibrationFile& file);

// File I/O around the two above; errors name the file.
CalibrationFile read_calibration_file(const std::string& path);
void write_calibration_file(const std::string& path, const CalibrationFile& file);

}  // namespace bench::instrument
