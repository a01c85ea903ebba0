// The data behind the logic-analyser chart: the capture, the generator
// table when bus B drives the outputs, the time unit, and the channel
// access the decoders and the search use (get_lan_ch_*). Trace extents are
// computed here the way the chart draws them, so that the page, the search
// and the decoders agree without asking the chart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "benchscope/logic/generator_table.h"
#include "benchscope/logic/lan_capture.h"

namespace bench::logic {

inline constexpr int kLanChannels = 16;

// The first and last x (chart units) of one channel's trace, and its points.
struct LanTrace {
    std::size_t points = 0;
    double first = 0;
    double last = 0;
    bool empty() const { return points == 0; }
};

// Time units of the bottom axis: "сек", "мс", "мкс".
int lan_unit_multiplier_for_span(double span_seconds, int current);
std::string lan_unit_name(int multiplier);

class LanData {
public:
    LanCapture capture;
    GeneratorTable generator;
    bool generator_on = false;
    double generator_td = 1e-6;  // 1 / Fd of the rate knob
    int multiplier = 1'000'000;  // chart units per second
    int use_ch_mask = 255;       // bus A channels drawn after a streamed capture

    LanTrace trace(int ch) const;
    // The capture's own trace extents (sample j at (j - pretrigger) * td).
    std::span<const uint8_t> get_lan_ch_data(int ch) const;
    double get_lan_ch_Td(int ch) const;
    std::size_t get_lan_ch_count(int ch) const;
    std::size_t get_lan_ch_index(int ch, double t) const;
    double get_lan_ch_time(int ch, std::size_t i) const;
    static uint8_t lan_ch_bit(int ch) { return static_cast<uint8_t>(1u << (ch % 8)); }

    double get_lan_max_signal() const;
    double get_lan_min_signal() const;
    double get_lan_max_signal_bus_a() const;
    double get_lan_min_signal_bus_a() const;
    std::size_t get_lan_count_bus_a() const;
};

// Patch mode ("Режим склейки"): a new capture shown beside the main one,
// shifted by whole patch steps and glued into the main arrays.
class LanPatch {
public:
    bool shown() const { return shown_; }
    const LanCapture& data() const { return patch_; }
    // Chart-independent time (seconds) of the patch's first sample.
    double first_time() const { return first_; }
    double step() const { return patch_.td; }
    // Places a capture as the patch; a patch already shown keeps its
    // position. Returns the warning when the sample periods differ.
    std::string place(const LanCapture& main, LanCapture patch);
    bool shift_left(const LanCapture& main);
    void shift_right();
    void clear();
    // Glues the patch into the main capture; an error text, or empty on
    // success (the patch is then gone).
    std::string glue(LanCapture& main);

private:
    bool shown_ = false;
    LanCapture patch_;
    double first_ = 0;
};

// Main data's first and last sample time (seconds).
double lan_first_time(const LanCapture& c);
double lan_last_time(const LanCapture& c);

}  // namespace bench::logic
