// What starts a logic-analyser capture: the rate table of the rate knob, the
// choice between buffered and streamed reading, and the 9-byte parameter
// block of request 7 with its two header words. No user interface: the page
// fills LanControls from its buttons and applies what comes back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instrument/protocol.h"

namespace bench::logic {

namespace lanp = ::instrument::protocol::lan;

inline constexpr int kLanRateCount = 37;
inline constexpr int kLanRateDefaultIndex = 31;
// Knob positions 32..36 are the instrument's own fast rates.
inline constexpr int kLanFirstFastIndex = 32;
inline constexpr int kLanDepthIndexMax = 16;

// Sampling rate of a knob position (Hz); index 33 is exactly 24 MHz / 9.
// Out-of-range indices are clamped.
double lan_rate_hz(int index);
// The knob's value text, e.g. "2,5" "кГц"; and its hint.
std::string lan_rate_hint(int index);
// Rate code of a position: 36 -> 0 ... 32 -> 4, else 5 (buffered) or 6.
uint8_t lan_rate_code(int index, bool streamed);
// Sample rate of a fixed rate code 0..4.
double lan_fixed_rate_hz(int code);
// -round(24 MHz / Fd) as a signed 16-bit word.
uint16_t lan_clock_word(double fd);
// The rate the 24 MHz clock can make nearest below-or-at x:
// 24 MHz / trunc(24 MHz / x).
double lan_snap_to_clock(double x);
// The pass-impulse word of count n (0..32767).
uint16_t lan_pass_word(int n);
// Streamed depth of a depth index (clamped to 0..16): 4096 * 2^i samples.
uint64_t lan_depth(int index);
// The options page's lists: the buffered-reading thresholds ("Все", then
// "1 K" ... "500 K": entry i >= 1 is knob index i - 1) and the streamed
// depths ("4 K" ... "256 M", entry i is lan_depth(i)).
std::vector<std::string> lan_threshold_entries();
std::vector<std::string> lan_depth_entries();

// The trigger mask text in both bit orders: '1' and '0' are cared-for
// values, any other character ignores its channel; the first character is
// channel 7.
struct LanMask {
    uint8_t value_msb = 0, care_msb = 0, value_lsb = 0, care_lsb = 0;
    friend bool operator==(const LanMask&, const LanMask&) = default;
};
LanMask parse_lan_mask(std::string_view text);

// Bit of bus A channel k (0..7) as the instrument wants it.
inline uint8_t lan_bus_a_bit(int k, bool inverse) {
    return static_cast<uint8_t>(1u << (inverse ? 7 - (k & 7) : (k & 7)));
}
inline uint8_t reverse_bits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The options of the logic analyser's page of the options dialog ("opt"
// section), already checked: read_lan_options clamps every value.
struct LanOptions {
    int index_buf = 24;         // lan_index_buf: 0 = "Все", i = knob index i - 1
    int pre_trg_buf = 32;       // lan_pre_trg_buf: 8..120, step 8
    int mem_size_index = 4;     // lan_mem_size_index: 0..16
    int pre_trg_pipe_pr = 10;   // lan_pre_trg_pipe_pr: 1..99
    int ch_ext_smpl = 0;        // lan_ch_ext_smpl: B.0..B.7
    int use_ch_mask = 255;      // lan_use_ch_mask
    bool block_reading = true;  // lan_block_reading
    bool bus_a_inverse = true;  // LanBusAInverse
    bool avto_on_trigger = true;
    bool pass_group_find = true;    // f_lan_pass_group_find
    bool read_type_visible = true;  // pnLANViewReadTypeVisible
    // Brings stored values into their ranges.
    LanOptions checked() const;
};

enum class BusBMode { Off, Analyser, Generator };

// The page's controls that the reading kind depends on.
struct LanControls {
    int rate_index = kLanRateDefaultIndex;
    BusBMode bus_b = BusBMode::Off;
    bool ext_clock = false;
    bool trigger_on = false;
    bool mask_on_bus_b = false;  // sbLANTriggerMaskOnBusB down
    bool pass_down = false;      // a pass-impulse button down
    int pass_count = 0;
};

// Which channels a chooser offers (change_lan_name flags).
struct ChooserBuses {
    bool dis_bus_a = false;
    bool dis_bus_b = false;
    friend bool operator==(const ChooserBuses&, const ChooserBuses&) = default;
};

// The outcome of knLANFrecDivChange: the reading kind and what the page
// must enable, disable and release.
struct LanReading {
    bool streamed = false;
    uint8_t code = lanp::kCodeBuffered;
    uint64_t buffer_size = 1544;
    int pretrigger = 0;
    bool fast = false;
    // Enabled states; a disabled button is also released.
    bool mode_bus_a_enabled = true;
    bool mode_bus_g_enabled = true;
    bool ext_clock_enabled = true;
    bool mask_on_bus_b_enabled = false;
    bool pass_enabled = true;
    // What the controls hold after the resolution (released buttons).
    LanControls controls;
    ChooserBuses edge_list;
    ChooserBuses pass_list;
};
LanReading resolve_lan_reading(const LanControls& in, const LanOptions& opt);

// A pass count is active: trigger on, a pass button down, count > 0 and the
// rate allows passing.
bool lan_pass_active(const LanReading& r);

// Everything the parameter block is built from.
struct LanRunInputs {
    LanReading reading;
    LanOptions options;
    bool cyclic = false;        // "Режим циклической генерации"
    bool cyclic_sized = false;  // "По выделенному диапазону"
    int selected_rows = 0;      // generator rows selected
    bool keep_outputs = false;  // "Удерживать состояние выходов"
    bool ext_rising = true;     // sbLANExtEdgeRising
    double ext_fd = 100e3;      // "Fд=" value in Hz, when down
    bool ext_fd_down = false;
    bool mask_trigger = false;  // sbLANTriggerMask down (else edge)
    bool edge_rising = true;    // sbLANTriggerEdgeRising down
    std::string mask_text = "00000000";
    int edge_channel = 0;  // 0..15 (A.0..A.7, B.0..B.7)
    bool pass_rising = true;
    int pass_channel = 0;  // 0..15
};

// Request 7 as built just before a start, and the sampling it implies.
struct LanRunParams {
    uint16_t clock_word = 0;
    uint16_t index_word = 0;
    std::array<uint8_t, lanp::kParamsSize> block{};
    double fd = 0;
    double td = 0;
};
LanRunParams build_lan_run_params(const LanRunInputs& in);

}  // namespace bench::logic
