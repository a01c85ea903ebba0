// The motor tester's file (first byte 192): its settings and values, the
// remark, the series as shown, then the recorded samples of both channels
// and the sync marks, so that a saved run can be browsed and replayed again.
// Files of version 16 or older carry no samples and count their firing
// order one entry lower (the list gained an entry at its start since).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchscope/motor/motor_core.h"
#include "benchscope/motor/motor_stream.h"

namespace bench::motor {

inline constexpr uint8_t kMotorFileTag = 192;
inline constexpr uint8_t kMotorSamplesATag = 193;
inline constexpr uint8_t kMotorSamplesBTag = 194;
inline constexpr uint8_t kMotorMarksTag = 195;
inline constexpr uint32_t kMotorHeaderSize = 1315;
inline constexpr uint8_t kMotorFileVersion = 32;
inline constexpr uint8_t kMotorLastOldVersion = 16;

struct MotorSeries {
    double x_min = 0, x_max = 0, y_min = 0, y_max = 0;  // the axes it was shown on
    std::vector<double> x, y;
};

struct MotorFile {
    uint8_t version = kMotorFileVersion;
    int window_ms = kWindowMsDefault;
    int zoom = 0;
    bool on_a = true, on_b = true;
    int range_a = kRangeADefault, range_b = kRangeBDefault;
    double trigger_level_a = 0.0, trigger_level_b = 0.0;
    double left_max = 0, left_min = 0, right_max = 0, right_min = 0, bottom_max = 0, bottom_min = 0;
    int revo = 0;
    std::array<double, kMaxCylinders> level{}, peak{}, time{};
    int firing_order = kFiringOrderDefault;  // index into firing_orders(), of today's list
    SyncSource sync = SyncSource::B;
    std::u16string remark;
    std::vector<MotorSeries> series;  // chMotor 0 and 1, then one per cylinder
    // Filled when reading; written from the stream.
    bool has_samples = false;
    std::vector<double> samples_a, samples_b;
    std::vector<long long> marks;
};

// Why a file was refused.
class MotorFileError : public std::runtime_error {
public:
    enum class Kind { UnknownFormat, Damaged, Io };
    MotorFileError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

using Progress = std::function<void(int percent)>;

// Writes the file; the samples and the marks of channel `base` are read
// from `stream` (none when it is null). Throws MotorFileError (Io).
void write_motor_file(std::ostream& out, const MotorFile& file, MotorStream* stream, int base,
                      const Progress& progress = {});
// Reads a whole file of `size` bytes into memory, checking everything
// before anything is applied. Throws MotorFileError.
MotorFile read_motor_file(std::istream& in, uint64_t size, const Progress& progress = {});
// Puts a read file's samples and marks into `stream` (both channels on).
// False when the stream refused a write.
bool restore_samples(MotorStream& stream, const MotorFile& file, int base);

}  // namespace bench::motor
