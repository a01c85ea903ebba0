/*
 * Turns the sample-rate knob index, option values and run controls into the rates, texts and
 * hardware words of a logic-analyser reading. kRates is the table that all rate lookups index,
 * after clamping. resolve_lan_reading first clamps the options through LanOptions::checked, then
 * corrects the controls and decides the buffered, streamed or fast mode and which controls are
 * enabled. build_lan_run_params takes that resolved reading inside LanRunInputs and packs the
 * parameter block, the clock word and the index word, so it expects the reading to be resolved
 * first.
 */
#include "benchscope/logic/lan_params.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench::logic {

namespace {

// One knob position: the rate in hertz and its value text, shown with " МГц" when mega is set and
// " кГц" otherwise.
struct RateRow {
    double hz;
    const char* text;  // the knob's value text
    bool mega;
};

// Indexed by knob position in ascending rate order, which the loop in lan_threshold_entries relies
// on. The fast codes count down from the last entry: index 36 is code 0.
constexpr RateRow kRates[kLanRateCount] = {
    {1e3, "1", false},     {2e3, "2", false},
    {2.5e3, "2,5", false}, {3e3, "3", false},
    {4e3, "4", false},     {5e3, "5", false},
    {6e3, "6", false},     {7e3, "7", false},
    {8e3, "8", false},     {9e3, "9", false},
    {10e3, "10", false},   {20e3, "20", false},
    {25e3, "25", false},   {30e3, "30", false},
    {40e3, "40", false},   {50e3, "50", false},
    {60e3, "60", false},   {70e3, "70", false},
    {80e3, "80", false},   {90e3, "90", false},
    {100e3, "100", false}, {150e3, "150", false},
    {200e3, "200", false}, {250e3, "250", false},
    {300e3, "300", false}, {400e3, "400", false},
    {500e3, "500", false}, {600e3, "600", false},
    {700e3, "700", false}, {800e3, "800", false},
    {900e3, "900", false}, {1e6, "1", true},
    {2e6, "2", true},      {lanp::kClockHz / 9, "2,6", true},
    {4e6, "4", true},      {6e6, "6", true},
    {8e6, "8", true},
};

// Out-of-range knob indices fall back to the nearest end of the table rather than reading past it.
int clamp_index(int index) {
    return std::clamp(index, 0, kLanRateCount - 1);
}

// "400 мкс", "1 мс", "333,33 мкс": the period in the unit that keeps it >= 1.
std::string period_text(double hz) {
    // Example: 2.5 kHz gives t = 4e-4 s, which is below 1e-3, so 400 in microseconds.
    double t = 1.0 / hz;
    const char* unit = " сек";
    if (t < 1e-3) {
        t *= 1e6;
        unit = " мкс";
    } else if (t < 1) {
        t *= 1e3;
        unit = " мс";
    }
    char buf[32];
    // Two decimals, then trailing zeros are trimmed: "400.00" becomes "400.", and 3 kHz keeps
    // "333.33".
    std::snprintf(buf, sizeof buf, "%.2f", t);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    // A bare dot left after trimming is dropped ("400." becomes "400"), and the remaining dot
    // becomes a decimal comma.
    if (!s.empty() && s.back() == '.') s.pop_back();
    std::replace(s.begin(), s.end(), '.', ',');
    return s + unit;
}

}  // namespace

double lan_rate_hz(int index) {
    return kRates[clamp_index(index)].hz;
}

std::string lan_rate_hint(int index) {
    const RateRow& r = kRates[clamp_index(index)];
    const std::string rate = std::string(r.text) + (r.mega ? " МГц" : " кГц");
    const int i = clamp_index(index);
    // Indices 32 and 33 get a fixed value text and the limits of that mode, not the generic rate
    // and period.
    if (i == 32 || i == 33) {
        const std::string value = i == 32 ? "2" : "2,667";
        return "Задать Fд = " + value +
               " МГц (только режим 8-ми канального анализатора, буфер 1,2K, претриггер 8 байт, "
               "пропуск и внеш. тактирование)";
    }
    // From index 34 the hint describes the 128-byte mode without pretrigger or skipping.
    if (i >= 34)
        return "Задать Fд = " + std::string(r.text) +
               " МГц (только режим 8-ми канального анализатора, буфер 128 байт без претриггера и "
               "пропуска импульсов)";
    return "Задание частоты дискретизации Fд = " + rate + " (Tд = " + period_text(r.hz) + ")";
}

// Fast indices map to codes counting down from 36 (index 36 gives 0). Slower rates share one code
// chosen by the streamed flag.
uint8_t lan_rate_code(int index, bool streamed) {
    const int i = clamp_index(index);
    if (i >= kLanFirstFastIndex) return static_cast<uint8_t>(36 - i);
    return streamed ? lanp::kCodeStreamed : lanp::kCodeBuffered;
}

// Inverse of the fast mapping: code 0 gives index 36 (8 MHz) and code 4 gives index 32 (2 MHz);
// other codes are clamped into 0..4.
double lan_fixed_rate_hz(int code) {
    return lan_rate_hz(36 - std::clamp(code, 0, 4));
}

// The divider is rounded and stored negated as a 16-bit two's complement value. For example, a
// divider of 10 gives 0xFFF6.
uint16_t lan_clock_word(double fd) {
    const long divider = std::lround(lanp::kClockHz / fd);
    return static_cast<uint16_t>(static_cast<int16_t>(-divider));
}

// Truncating the divider keeps the result at or above x. The divider is at least 1, so the result
// never exceeds the clock.
double lan_snap_to_clock(double x) {
    const double divider = std::max(1.0, std::trunc(lanp::kClockHz / x));
    return lanp::kClockHz / divider;
}

// The high byte is one more than n/256 whenever the low byte is non-zero. For example, 300 gives
// lo 44 and hi 2, so 556; 512 gives 512.
uint16_t lan_pass_word(int n) {
    n = std::clamp(n, 0, 32767);
    const int lo = n % 256;
    const int hi = (n / 256 + (lo != 0 ? 1 : 0)) % 256;
    return static_cast<uint16_t>(lo + 256 * hi);
}

// 4096 bytes doubled per index step: index 0 is 4096 and index 8 is 1 M.
uint64_t lan_depth(int index) {
    return uint64_t{4096} << std::clamp(index, 0, kLanDepthIndexMax);
}

// Entry 0, "Все", is threshold 0; entry i stands for the rate at table index i-1, matching how
// resolve_lan_reading reads index_buf.
std::vector<std::string> lan_threshold_entries() {
    std::vector<std::string> list{"Все"};
    for (int i = 0; kRates[i].hz <= 500e3; ++i) list.push_back(std::string(kRates[i].text) + " K");
    return list;
}

// Labels in K below 1024 K and in M from there: 4096 gives "4 K" and 1048576 gives "1 M".
std::vector<std::string> lan_depth_entries() {
    std::vector<std::string> list;
    for (int i = 0; i <= kLanDepthIndexMax; ++i) {
        const uint64_t k = lan_depth(i) / 1024;
        list.push_back(k < 1024 ? std::to_string(k) + " K" : std::to_string(k / 1024) + " M");
    }
    return list;
}

// Each character shifts in one bit. '1' sets value and care, '0' sets care only, and any other
// character is a don't-care. The msb pair puts the first character highest and the lsb pair
// mirrors it. For example, "1x0" gives value_msb 4, care_msb 5, value_lsb 0x20 and care_lsb 0xA0.
// Only the last eight characters survive the shifts.
LanMask parse_lan_mask(std::string_view text) {
    LanMask m;
    for (const char c : text) {
        const bool one = c == '1';
        const bool care = c == '0' || c == '1';
        m.value_msb = static_cast<uint8_t>(m.value_msb << 1 | (one ? 1 : 0));
        m.care_msb = static_cast<uint8_t>(m.care_msb << 1 | (care ? 1 : 0));
        m.value_lsb = static_cast<uint8_t>(m.value_lsb >> 1 | (one ? 0x80 : 0));
        m.care_lsb = static_cast<uint8_t>(m.care_lsb >> 1 | (care ? 0x80 : 0));
    }
    return m;
}

// pre_trg_buf is rounded down to a multiple of 8, then kept in 8..120: 37 becomes 32, and 5
// becomes 0 and then 8.
LanOptions LanOptions::checked() const {
    LanOptions o = *this;
    o.index_buf = std::clamp(index_buf, 0, kLanFirstFastIndex);
    o.pre_trg_buf = std::clamp(pre_trg_buf / 8 * 8, 8, 120);
    o.mem_size_index = std::clamp(mem_size_index, 0, kLanDepthIndexMax);
    o.pre_trg_pipe_pr = std::clamp(pre_trg_pipe_pr, 1, 99);
    o.ch_ext_smpl = std::clamp(ch_ext_smpl, 0, 7);
    o.use_ch_mask = use_ch_mask & 0xFF;
    return o;
}

LanReading resolve_lan_reading(const LanControls& in, const LanOptions& raw) {
    const LanOptions opt = raw.checked();
    LanReading r;
    r.controls = in;
    LanControls& c = r.controls;
    c.rate_index = clamp_index(in.rate_index);
    const double fd = lan_rate_hz(c.rate_index);
    if (c.rate_index >= kLanFirstFastIndex) {
        r.fast = true;
        r.streamed = false;
        r.mode_bus_a_enabled = r.mode_bus_g_enabled = false;
        c.bus_b = BusBMode::Off;
        r.ext_clock_enabled = false;
        c.ext_clock = false;
        r.mask_on_bus_b_enabled = false;
        c.mask_on_bus_b = false;
        r.edge_list = {true, false};
        r.pass_list = {false, true};
        // Indices from 34 use a fixed block with no pretrigger or pass. pass_enabled is set before
        // lan_pass_active is called below, since that call reads it.
        if (c.rate_index >= 34) {
            r.buffer_size = lanp::kFastBlock;
            r.pretrigger = 0;
            r.pass_enabled = false;
            c.pass_down = false;
        } else {
            r.buffer_size = 1160;
            r.pass_enabled = true;
            r.pretrigger = c.trigger_on && !lan_pass_active(r) ? 8 : 0;
        }
        r.code = lan_rate_code(c.rate_index, false);
        return r;
    }

    // index_buf 0 makes the threshold 0, so no rate streams. Index_buf 11 gives 10 kHz: 10 kHz
    // streams, while 20 kHz or any active bus B buffers.
    const double threshold = opt.index_buf == 0 ? 0.0 : lan_rate_hz(opt.index_buf - 1);
    const bool bus_b_busy = c.bus_b != BusBMode::Off;
    r.streamed = !(fd > threshold || bus_b_busy);
    r.mode_bus_a_enabled = true;
    r.mode_bus_g_enabled = !c.ext_clock;
    if (c.ext_clock && c.bus_b == BusBMode::Generator) c.bus_b = BusBMode::Off;
    const bool generator = c.bus_b == BusBMode::Generator;
    if (generator) {
        r.ext_clock_enabled = false;
        c.ext_clock = false;
        r.pass_list = {false, true};
    }
    r.edge_list = generator || r.streamed ? ChooserBuses{false, true} : ChooserBuses{};
    r.mask_on_bus_b_enabled = c.bus_b == BusBMode::Analyser;
    if (!r.mask_on_bus_b_enabled) c.mask_on_bus_b = false;
    r.code = lan_rate_code(c.rate_index, r.streamed);
    if (!r.streamed) {
        r.buffer_size = lanp::kGeneratorRows;
        r.pass_enabled = true;
        r.pretrigger = c.trigger_on ? opt.pre_trg_buf : 0;
        // The buffered pretrigger is zeroed when a pulse pass is active or bus B is in use.
        if (lan_pass_active(r) || bus_b_busy) r.pretrigger = 0;
    } else {
        r.buffer_size = lan_depth(opt.mem_size_index);
        r.pass_enabled = false;
        c.pass_down = false;
        // The streamed pretrigger is a percentage of the depth: 4096 bytes at 25 % gives 1024.
        r.pretrigger = c.trigger_on
                           ? static_cast<int>(std::lround(static_cast<double>(r.buffer_size) *
                                                          opt.pre_trg_pipe_pr / 100.0))
                           : 0;
    }
    return r;
}

// All four conditions are needed: pass allowed by the mode, trigger on, pass button down and a
// positive count.
bool lan_pass_active(const LanReading& r) {
    return r.pass_enabled && r.controls.trigger_on && r.controls.pass_down &&
           r.controls.pass_count > 0;
}

LanRunParams build_lan_run_params(const LanRunInputs& in) {
    const LanReading& rd = in.reading;
    const LanControls& c = rd.controls;
    const bool inverse = in.options.bus_a_inverse;
    const bool generator = c.bus_b == BusBMode::Generator;
    const uint8_t code = rd.code;
    LanRunParams p;
    auto& b = p.block;
    b[0] = code;

    uint8_t mode = 0;
    if (c.bus_b == BusBMode::Analyser) mode |= lanp::kModeSixteen;
    if (generator)
        mode |= in.cyclic ? lanp::kModeGenerator | lanp::kModeCyclic : lanp::kModeGenerator;
    if (c.ext_clock) mode |= lanp::kModeExternal;
    if (in.keep_outputs) mode |= lanp::kModeHold;
    b[1] = mode;

    if (!generator) {
        // Codes 0..4 are the fast rates, which take the edge in byte 4 and the mask on bus A only.
        const bool fast_code = code <= 4;
        if (c.trigger_on) {
            uint8_t trig = lanp::kTrigOn;
            if (in.mask_trigger) trig |= lanp::kTrigMask;
            if (in.edge_rising) trig |= lanp::kTrigRising;
            if (!in.mask_trigger) {
                const int ch = std::clamp(in.edge_channel, 0, 15);
                if (fast_code) {
                    b[4] = static_cast<uint8_t>((ch & 7) + (in.edge_rising ? 8 : 0));
                } else if (ch < 8) {
                    trig |= lanp::kTrigBusA;
                    b[5] = lan_bus_a_bit(ch, inverse);
                } else {
                    // For example, bus B channel 10 rising gives k 2, so byte 4 is 0xA0 and byte 5
                    // is 4.
                    const int k = ch - 8;
                    b[4] = static_cast<uint8_t>(k * 16 + (in.edge_rising ? 0x80 : 0));
                    b[5] = static_cast<uint8_t>(1u << k);
                }
            } else {
                const bool on_bus_a = fast_code || !c.mask_on_bus_b;
                if (on_bus_a) trig |= lanp::kTrigBusA;
                const LanMask m = parse_lan_mask(in.mask_text);
                // With inversion on bus A, the mirrored (lsb) mask order is used.
                const bool lsb = on_bus_a && inverse;
                b[5] = lsb ? m.value_lsb : m.value_msb;
                b[6] = lsb ? m.care_lsb : m.care_msb;
            }
            b[2] = trig;
        }
        // Only the low byte of the pretrigger goes into the block.
        b[7] = static_cast<uint8_t>(rd.pretrigger & 0xFF);
        if (lan_pass_active(rd)) {
            const int ch = std::clamp(in.pass_channel, 0, 15);
            const bool bus_a = ch < 8;
            b[3] = static_cast<uint8_t>(lanp::kPassOn | (bus_a ? lanp::kPassBusA : 0) |
                                        (in.pass_rising ? lanp::kPassRising : 0));
            b[8] = bus_a ? lan_bus_a_bit(ch, inverse) : static_cast<uint8_t>(1u << (ch - 8));
            p.index_word = lan_pass_word(c.pass_count);
        }
        // The external-clock channel and edge are added to byte 4 on top of any edge value already
        // written there.
        if (c.ext_clock)
            b[4] = static_cast<uint8_t>(b[4] + in.options.checked().ch_ext_smpl +
                                        (in.ext_rising ? 8 : 0));
    } else {
        // The generator index word carries a row count only for a cyclic, sized run, capped at
        // kCyclicRowsMax; otherwise it is 0.
        p.index_word = in.cyclic && in.cyclic_sized
                           ? static_cast<uint16_t>(std::clamp(
                                 in.selected_rows, 0, static_cast<int>(lanp::kCyclicRowsMax)))
                           : 0;
        b[5] = 0;
    }

    // Fast codes use their fixed rate. An external clock with the frequency field in use is
    // clamped to 1 kHz..1 MHz and snapped to the clock; otherwise the knob rate is used.
    if (code <= 4)
        p.fd = lan_fixed_rate_hz(code);
    else if (c.ext_clock && in.ext_fd_down)
        p.fd = lan_snap_to_clock(std::clamp(in.ext_fd, 1e3, 1e6));
    else
        p.fd = lan_rate_hz(c.rate_index);
    // With the external clock the instrument ignores the clock word.
    p.clock_word = c.ext_clock ? 0 : lan_clock_word(p.fd);
    // td is the sample period that matches the chosen fd.
    p.td = 1.0 / p.fd;
    return p;
}

}  // namespace bench::logic
