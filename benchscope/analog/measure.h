// The general parameters of a channel's frame: constant component, variable
// component, RMS value, extremes and frequency, and the texts the parameter
// panels show for them. No user interface here.
#pragma once

#include <span>
#include <string>

namespace bench::analog {

struct AnalogAcquisitionState;

// One record per channel A, B and for the calculated trace C.
struct GeneralParams {
    double mean = 0;       // constant component, "Uc"
    double deviation = 0;  // variable component, "Uv": population standard deviation
    double rms = 0;        // "Urms"
    double maximum = 0;
    double minimum = 0;
    double frequency = 0;  // Hz, 0 when undetermined, "F"

    friend bool operator==(const GeneralParams&, const GeneralParams&) = default;
};

// Fills `record` from `count` samples taken at `fs` samples per second.
//
// Frequency comes from crossings of the mean level, interpolated between
// samples; crossings closer than fs / 80000 samples to the last accepted one
// are taken for noise and skipped. It stays 0 unless more than three
// intervals were found and fewer than half the sample count.
//
// Every field stays finite: no samples give an all-zero record, samples that
// are not finite numbers are left out of the statistics and cannot make a
// crossing, and a sampling frequency that is not a positive number leaves
// the frequency at 0.
void compute_general_params(const double* samples, int count, GeneralParams& record, double fs);
GeneralParams compute_general_params(std::span<const double> samples, double fs);

// Shortest gap, in samples, between two accepted mean-level crossings.
inline double min_crossing_gap(double fs) {
    return fs / 80000.0;
}

// ---- texts of the parameter panels ----

// A number as printf's "%<width>.<precision>f" writes it, padded on the
// left with spaces, always with "." as decimal separator whatever the
// locale; empty for a value that is not a number.
std::string fixed_text(double value, int width, int precision);

inline constexpr const char* kMillivoltSuffix = " мВ";
inline constexpr const char* kVoltSuffix = " В";
inline constexpr const char* kFrequencyUndetermined = "не опред.";

enum class VoltUnit { Volts, Millivolts };

// The unit a voltage label switches to, with hysteresis on the unit it shows
// now: from millivolts it goes to volts only above 1.1 V, otherwise (volts
// or an empty label) it goes to millivolts below 0.9 V.
VoltUnit choose_volt_unit(double volts, bool shows_millivolts);
// The label text ends in " мВ".
bool shows_millivolts(const std::string& label_text);

// "%5.2f В", or the value × 1000 as "%5.2f мВ"; empty for a value that is
// not a number.
std::string format_voltage(double volts, VoltUnit unit);

// The three voltage labels of one channel, given what they show now: "Uc"
// chooses its own unit, "Uv" chooses and "Urms" follows "Uv".
struct VoltageTexts {
    std::string uc;
    std::string uv;
    std::string urms;
};
VoltageTexts format_channel_voltages(const GeneralParams& p, const std::string& shown_uc,
                                     const std::string& shown_uv);

// "не опред." for 0, "%5.2f кГц" above 5000 Hz, "%5.0f Гц" above 1000 Hz,
// else "%5.1f Гц".
std::string format_frequency(double hz);

// ---- one frame ----

// The samples of one drawn frame as they stand when the parameters are
// taken (after channel arithmetic, before or after smoothing and filtering).
// `td` is the per-channel sample period; C covers the smaller channel count.
struct FrameView {
    double td = 0;
    bool a_on = false;
    bool b_on = false;
    bool c_on = false;  // a "C=" item of the arithmetic menu is selected
    std::span<const double> a;
    std::span<const double> b;
    std::span<const double> c;
};

// A record and whether its channel's labels show it (off, or no samples:
// the labels are cleared).
struct ChannelParams {
    bool shown = false;
    GeneralParams params;
};

struct FrameParams {
    ChannelParams a;
    ChannelParams b;
    ChannelParams c;
};

// One channel: shown when it is on and has samples; fs = 1 / td.
ChannelParams measure_channel(bool on, std::span<const double> samples, double td);
// Every channel of the frame.
FrameParams measure_frame(const FrameView& frame);

// The frame a finished acquisition left in its state, as decoded (no
// arithmetic, no smoothing), with C off.
FrameView frame_view(const AnalogAcquisitionState& state);

}  // namespace bench::analog
