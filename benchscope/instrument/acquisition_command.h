// The acquisition command of the oscilloscope and spectrum modes: request 5
// with its 12-byte payload, built from the mode's settings, together with the
// values the acquisition and the decoding need (capacity, pre-trigger,
// averaging factor, sample period, ranges, offsets and scales).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "benchscope/instrument/calibration.h"
#include "benchscope/instrument/requests.h"

namespace bench::instrument {

namespace osc_flag = ::instrument::protocol::osc_flag;
using ::instrument::protocol::kModeOrv25;
using ::instrument::protocol::kModeOscilloscope;
using ::instrument::protocol::kModeSpectrum;

// Aggregate sampling limits, and the rate stream averaging keeps the
// instrument at or above.
inline constexpr double kMaxAggregateRate = 200000;
inline constexpr double kMaxAggregateRateOrv25 = 400000;
inline constexpr double kAveragingFloorRate = 50000;
inline constexpr double kRateInHzLimit = 1000;

inline constexpr double kDifferentialMin = 0.2;
inline constexpr double kDifferentialMax = 20;

// The frame sizes of the two read modes.
inline constexpr int kBufferFrameSamples = ::instrument::protocol::kFrameSamples;
inline constexpr int kFftBufferSamples = 1024;

enum class TriggerSource : uint8_t { ChannelA, ChannelB, External };
enum class TriggerEdge : uint8_t { Rising, Falling };
enum class TriggerKind : uint8_t { Absolute, Differential };
// "Десять делений" (ten times the knob) or "Весь экран" (the axis end).
enum class RangeRule : uint8_t { TenDivisions, WholeAxis };

// What the open device is: orv25 devices also report themselves as orvx2.
struct DeviceKind {
    bool is_orvx2 = false;
    bool is_orv25 = false;
};

struct ChannelSettings {
    bool on = false;
    double volts_per_div = 1.0;  // the gain knob's value
    double axis_min = -10.0;     // the channel's vertical axis, for WholeAxis
    double axis_max = 10.0;
    bool open_input = false;  // orvx2 input coupling: true = open (DC)
    int previous_range = 6;   // kept when the span matches no range
};

struct TriggerSettings {
    bool on = false;
    TriggerSource source = TriggerSource::ChannelA;
    TriggerEdge edge = TriggerEdge::Rising;
    TriggerKind kind = TriggerKind::Absolute;
    double level_a = 2.0;  // volts, from the trigger markers
    double level_b = -2.0;
    std::string differential_text = "0.5";  // the differential-level box
    double differential_fallback = 0.5;     // used when the box holds no number
};

struct OscSettings {
    DeviceKind device;
    ChannelSettings a;
    ChannelSettings b;
    double time_per_div = 1e-3;          // seconds
    bool stream = false;                 // "Pipe"
    int capacity = kBufferFrameSamples;  // samples of the frame (2764 in buffer mode)
    int pretrigger = 100;
    RangeRule range_rule = RangeRule::TenDivisions;
    TriggerSettings trigger;
    bool disable_average = true;  // "osc_disable_average"
};

struct FftSettings {
    DeviceKind device;
    ChannelSettings a;
    ChannelSettings b;
    double freq_per_div = 1000;  // Hz
    bool stream = false;
    int capacity = kFftBufferSamples;
    bool disable_average = true;  // "fft_disable_average"
};

struct AcquisitionCommand {
    CommandHeader header;  // request 5: value = rate word, index = trigger level
    std::array<uint8_t, 12> payload{};

    // What was asked for, as the acquisition and the decoding need it.
    bool spectrum = false;
    bool stream = false;
    bool channel_a_on = false;
    bool channel_b_on = false;
    int capacity = 0;
    int pretrigger = 0;
    uint16_t avg_factor = 1;
    double channel_rate = 0;  // l: the per-channel rate the time base asks for
    double device_rate = 0;   // f: quantised aggregate rate the instrument runs at
    double td = 0;            // per-channel sample period, seconds
    double spectrum_fs = 0;   // per-channel sampling frequency of the spectrum
    int range_a = 0;
    int range_b = 0;
    double offset_a = 0;
    double scale_a = 0;
    double offset_b = 0;
    double scale_b = 0;

    bool trigger_on = false;
    TriggerSource trigger_source = TriggerSource::ChannelA;
    bool trigger_rising = true;
    bool trigger_differential = false;
    double trigger_threshold = 0;   // volts: level of the source, or the differential level
    double differential_level = 0;  // the clamped value to show in the box
    // The index word of request 5 as sent. A level trigger sends a
    // left-aligned converter value (code × 64, 0 … 65535); a differential
    // trigger sends its step in the same units as a signed 16-bit number.
    uint16_t level_word = 0;

    uint8_t flags() const { return payload[0]; }
    // Header (with its length set) followed by the payload.
    std::array<uint8_t, 20> bytes() const;
};

// Throws std::invalid_argument for settings no acquisition can run with
// (no channel on, non-positive time base or frame size).
AcquisitionCommand osc_build_command(const OscSettings& settings, const CalibrationTables& tables);
AcquisitionCommand fft_build_command(const FftSettings& settings, const CalibrationTables& tables);

// The differential level typed in the box, clamped to 0.2..20 V; text that
// is not a number gives `fallback` (clamped as well).
double parse_differential_level(const std::string& text, double fallback);

}  // namespace bench::instrument
