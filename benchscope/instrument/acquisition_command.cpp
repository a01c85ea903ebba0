/*
 * Builds the start-acquisition command for the oscilloscope and spectrum pages from the page's
 * settings and the calibration tables. Each builder first rejects unusable settings and then picks
 * a range per channel from its span. It copies that range's offset and scale and writes the range
 * codes into the payload slots. The oscilloscope builder also works out the trigger flags and
 * level word. plan_rate turns the per-channel rate into the rate word, and the header carries that
 * word with the trigger word. bytes() then lays the header and payload out as the 20 bytes sent.
 */
#include "benchscope/instrument/acquisition_command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "benchscope/instrument/ranges.h"

namespace bench::instrument {

namespace {

// Each channel on takes four more samples of the pre-trigger area when the
// instrument triggers on a level: it needs them to confirm the crossing.
constexpr int kLevelPretriggerPerChannel = 4;

// Rate plan for one command: l is the per-channel rate after the device limit, k the stream
// averaging factor and f the quantised aggregate rate. value is the word sent in the header, in Hz
// when in_hz is set and otherwise in tens of Hz. td is the resulting per-channel sample period.
struct RatePlan {
    double l = 0;    // per-channel rate
    uint16_t k = 1;  // averaging factor
    double f = 0;    // quantised aggregate rate
    uint16_t value = 0;
    bool in_hz = false;
    double td = 0;
};

// Keeps any range, including a bad previous_range, inside 0..kRangeCount-1, so the table lookups
// that follow stay in bounds.
int checked_range(int r) {
    return std::clamp(r, 0, kRangeCount - 1);
}

// A span that matches no range keeps the channel's previous range, e.g. previous_range 6 is reused
// as it stands.
int choose_range(double u, int previous) {
    return checked_range(range_for_span(u).value_or(previous));
}

// TenDivisions gives ten times the knob, e.g. 0.5 V/div gives 5 V. WholeAxis gives the larger
// absolute axis end, e.g. an axis from -3 to 8 gives 8.
double channel_span(const ChannelSettings& ch, RangeRule rule) {
    if (rule == RangeRule::TenDivisions) return 10 * ch.volts_per_div;
    return std::max(std::fabs(ch.axis_min), std::fabs(ch.axis_max));
}

// Non-finite and non-positive values give 0, and anything above 65535 saturates at 65535.
uint16_t round_word(double x) {
    if (!std::isfinite(x) || x <= 0) return 0;
    const double r = std::round(x);
    return r > 65535 ? uint16_t{65535} : static_cast<uint16_t>(r);
}

// A level trigger's word: a converter code times 64, which runs over the
// whole unsigned 16-bit range (codes from 512 up do not fit a signed word).
uint16_t round_level(double x) {
    // Clamped rather than wrapped: -3 gives 0 and 70000 gives 65535.
    if (!std::isfinite(x)) return 0;
    const double r = std::round(x);
    return static_cast<uint16_t>(std::clamp(r, 0.0, 65535.0));
}

// A differential trigger's word: a step, negative for a rising edge.
uint16_t round_step(double x) {
    if (!std::isfinite(x)) return 0;
    const double r = std::round(x);
    // The step is clamped to the signed range and its two's-complement bits are sent, so -5 goes
    // out as 65531.
    return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0)));
}

// Steps 2, 8 and 9 of the payload builder: the per-channel rate limited by the
// device, the stream averaging factor and the rate word.
RatePlan plan_rate(double per_channel_rate, int c, const DeviceKind& device, bool stream,
                   bool disable_average) {
    RatePlan p;
    p.l = per_channel_rate;
    const double limit = device.is_orv25 ? kMaxAggregateRateOrv25 : kMaxAggregateRate;
    // The aggregate rate c·l is capped: with c = 2 and l = 150000, 300000 exceeds 200000, so l
    // becomes 100000.
    if (c * p.l > limit) p.l = limit / c;

    // Raises k while one more step still stays below the floor: with c = 1 and l = 10000 the loop
    // stops at k = 4, because 5 × 10000 reaches 50000.
    if (stream && !disable_average) {
        while (c * p.l * (p.k + 1) < kAveragingFloorRate && p.k < 65535) ++p.k;
    }

    p.f = quantise_rate(c * p.l * p.k);
    // Up to 1000 Hz the word holds the rate in Hz. Above that it holds tens of Hz, e.g. f = 200000
    // is rounded to a multiple of ten, quantised again and sent as 20000.
    if (p.f <= kRateInHzLimit) {
        p.in_hz = true;
        p.value = round_word(p.f);
    } else {
        p.value = round_word(quantise_rate(std::round(p.f / 10) * 10) / 10);
    }
    // Each of the c channels gets one sample per k·c conversions, e.g. c = 2, k = 1 and f = 200000
    // give 10 µs.
    p.td = c * p.k / p.f;
    return p;
}

void check_common(const ChannelSettings& a, const ChannelSettings& b, int capacity) {
    if (!a.on && !b.on) throw std::invalid_argument("no channel is switched on");
    if (capacity <= 0) throw std::invalid_argument("frame capacity must be positive");
}

// Fills the eight slot bytes 4..11. With both channels on they alternate A, B, A, B starting at
// byte 4. With one channel on, all eight carry that channel's code.
void fill_slots(AcquisitionCommand& cmd, uint8_t a, uint8_t b) {
    for (std::size_t i = 4; i < 12; ++i) {
        if (cmd.channel_a_on && cmd.channel_b_on)
            cmd.payload[i] = (i % 2 == 0) ? a : b;
        else
            cmd.payload[i] = cmd.channel_a_on ? a : b;
    }
}

// Must run after fill_slots, since it overwrites bytes 6..9. Byte 8 packs channel B's range code
// in the high nibble and A's in the low nibble, and byte 9 holds the input coupling bits.
void fill_orvx2(AcquisitionCommand& cmd, const ChannelSettings& a, const ChannelSettings& b) {
    cmd.payload[6] = 1;
    cmd.payload[7] = 1;
    cmd.payload[8] =
        static_cast<uint8_t>((kOrvx2CodeB[static_cast<std::size_t>(cmd.range_b)] << 4) +
                             kOrvx2CodeA[static_cast<std::size_t>(cmd.range_a)]);
    uint8_t coupling = 0;
    if (a.open_input) coupling |= ::instrument::protocol::kOpenInputA;
    if (b.open_input) coupling |= ::instrument::protocol::kOpenInputB;
    cmd.payload[9] = coupling;
}

// Indexes the tables with the chosen ranges, which choose_range has already clamped.
void take_ranges(AcquisitionCommand& cmd, const CalibrationTables& t, int ra, int rb) {
    cmd.range_a = ra;
    cmd.range_b = rb;
    const auto ua = static_cast<std::size_t>(ra);
    const auto ub = static_cast<std::size_t>(rb);
    cmd.offset_a = t.offset_a[ua];
    cmd.scale_a = t.scale_a[ua];
    cmd.offset_b = t.offset_b[ub];
    cmd.scale_b = t.scale_b[ub];
}

uint8_t mode_byte(const DeviceKind& device, bool spectrum) {
    // orv25 devices get their own mode byte, whatever the page asks for.
    if (device.is_orv25) return kModeOrv25;
    return spectrum ? kModeSpectrum : kModeOscilloscope;
}

}  // namespace

// Works on a copy of the header so the const command is untouched. The header's length is set to
// the payload size, and the 12 payload bytes follow the 8 header bytes.
std::array<uint8_t, 20> AcquisitionCommand::bytes() const {
    std::array<uint8_t, 20> out{};
    CommandHeader h = header;
    h.length = static_cast<uint16_t>(payload.size());
    const auto hb = h.bytes();
    std::copy(hb.begin(), hb.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

// Trims spaces and tabs and accepts a decimal comma. The number must fill the whole text,
// otherwise the fallback is used. For example, " 1,5 " gives 1.5, "abc" or an empty box gives the
// fallback, and "50" is clamped to 20. std::from_chars rejects a leading '+', so "+1" also falls
// back.
double parse_differential_level(const std::string& text, double fallback) {
    double value = fallback;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    while (first < last && (*first == ' ' || *first == '\t')) ++first;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
    std::string s(first, last);
    // The box may hold a comma typed by a user of a Russian keyboard layout.
    std::replace(s.begin(), s.end(), ',', '.');
    double parsed = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty() && std::isfinite(parsed))
        value = parsed;
    if (!std::isfinite(value)) value = kDifferentialMin;
    return std::clamp(value, kDifferentialMin, kDifferentialMax);
}

AcquisitionCommand osc_build_command(const OscSettings& s, const CalibrationTables& tables) {
    check_common(s.a, s.b, s.capacity);
    if (!std::isfinite(s.time_per_div) || s.time_per_div <= 0)
        throw std::invalid_argument("time per division must be positive");
    if (s.pretrigger < 0) throw std::invalid_argument("pre-trigger count must not be negative");

    AcquisitionCommand cmd;
    cmd.stream = s.stream;
    cmd.channel_a_on = s.a.on;
    cmd.channel_b_on = s.b.on;
    cmd.capacity = s.capacity;
    cmd.pretrigger = s.pretrigger;
    const int c = (s.a.on && s.b.on) ? 2 : 1;

    // The frame is shared by the channels over ten divisions: capacity 2764, one channel and 1
    // ms/div ask for 276400 samples/s, which plan_rate then caps.
    const double l = s.capacity / (c * 10 * s.time_per_div);
    cmd.differential_level =
        parse_differential_level(s.trigger.differential_text, s.trigger.differential_fallback);

    take_ranges(cmd, tables, choose_range(channel_span(s.a, s.range_rule), s.a.previous_range),
                choose_range(channel_span(s.b, s.range_rule), s.b.previous_range));
    const uint8_t code_a = tables.slot_code_a[static_cast<std::size_t>(cmd.range_a)];
    const uint8_t code_b = tables.slot_code_b[static_cast<std::size_t>(cmd.range_b)];
    fill_slots(cmd, code_a, code_b);
    uint8_t byte3;
    // With both channels on, byte 3 carries channel B's code when the trigger source is A, and
    // channel A's code for source B or external.
    if (s.a.on && s.b.on)
        byte3 = s.trigger.source == TriggerSource::ChannelA ? code_b : code_a;
    else
        byte3 = s.a.on ? code_a : code_b;

    uint8_t flags = 0;
    // Only the low byte of the pre-trigger count is sent. A level trigger adds 4 per channel, e.g.
    // 100 with two channels becomes 108.
    int pre_byte = s.pretrigger & 0xFF;
    cmd.trigger_on = s.trigger.on;
    cmd.trigger_source = s.trigger.source;
    cmd.trigger_rising = s.trigger.edge == TriggerEdge::Rising;
    if (s.trigger.on) {
        flags |= osc_flag::kTriggerOn;
        if (s.trigger.source == TriggerSource::External) {
            flags |= osc_flag::kExternal;
            if (cmd.trigger_rising) flags |= osc_flag::kEdge;
            cmd.level_word = 0;
            // Streams cannot follow the external input; a stream started with
            // it anyway triggers in software on channel A's level.
            cmd.trigger_threshold = s.trigger.level_a;
        } else {
            const bool falling = !cmd.trigger_rising;
            // The edge bit has the opposite sense on orvx2 front ends.
            if (falling != s.device.is_orvx2) flags |= osc_flag::kEdge;
            const bool on_b = s.trigger.source == TriggerSource::ChannelB;
            const double offset = on_b ? cmd.offset_b : cmd.offset_a;
            const double scale = on_b ? cmd.scale_b : cmd.scale_a;
            if (s.trigger.kind == TriggerKind::Absolute) {
                const double level = on_b ? s.trigger.level_b : s.trigger.level_a;
                cmd.trigger_threshold = level;
                // Turns the volts level into a converter word through the range's offset and
                // scale. A zero scale sends 0.
                cmd.level_word = scale != 0 ? round_level((offset - level) / scale) : 0;
                pre_byte += kLevelPretriggerPerChannel * c;
            } else {
                flags |= osc_flag::kDifferential;
                cmd.trigger_differential = true;
                cmd.trigger_threshold = cmd.differential_level;
                const double word = scale != 0 ? cmd.differential_level / scale : 0;
                // The step is the level divided by the scale, negated for a rising edge.
                cmd.level_word = round_step(cmd.trigger_rising ? -word : word);
            }
        }
    }

    if (s.stream) flags |= osc_flag::kStream;
    const RatePlan rate = plan_rate(l, c, s.device, s.stream, s.disable_average);
    if (rate.in_hz) flags |= osc_flag::kRateInHz;
    cmd.channel_rate = rate.l;
    cmd.avg_factor = s.stream ? rate.k : 1;
    cmd.device_rate = rate.f;
    cmd.td = rate.td;

    cmd.payload[0] = flags;
    cmd.payload[1] = mode_byte(s.device, false);
    cmd.payload[2] = static_cast<uint8_t>(pre_byte & 0xFF);
    cmd.payload[3] = byte3;
    // Called last because it overwrites slot bytes 6..9 written above.
    if (s.device.is_orvx2) fill_orvx2(cmd, s.a, s.b);

    // The header's value is the rate word and its index the trigger word.
    cmd.header = CommandHeader::make(request::kStartAnalog, rate.value, cmd.level_word);
    cmd.header.length = static_cast<uint16_t>(cmd.payload.size());
    return cmd;
}

AcquisitionCommand fft_build_command(const FftSettings& s, const CalibrationTables& tables) {
    check_common(s.a, s.b, s.capacity);
    if (!std::isfinite(s.freq_per_div) || s.freq_per_div <= 0)
        throw std::invalid_argument("frequency per division must be positive");

    AcquisitionCommand cmd;
    cmd.spectrum = true;
    cmd.stream = s.stream;
    cmd.channel_a_on = s.a.on;
    cmd.channel_b_on = s.b.on;
    cmd.capacity = s.capacity;
    cmd.pretrigger = 0;
    const int c = (s.a.on && s.b.on) ? 2 : 1;

    // The spectrum is sampled at its Nyquist rate: twice the ten-division band.
    const double band_rate = 2 * 10 * s.freq_per_div;
    // For example, 1000 Hz/div gives a 20000 Hz band rate, which is quantised to give the
    // spectrum's sampling frequency.
    cmd.spectrum_fs = quantise_rate(band_rate);

    // The spectrum page always sizes ranges by ten divisions, whatever rule the oscilloscope page
    // uses.
    take_ranges(cmd, tables,
                choose_range(channel_span(s.a, RangeRule::TenDivisions), s.a.previous_range),
                choose_range(channel_span(s.b, RangeRule::TenDivisions), s.b.previous_range));
    fill_slots(cmd, tables.slot_code_a[static_cast<std::size_t>(cmd.range_a)],
               tables.slot_code_b[static_cast<std::size_t>(cmd.range_b)]);

    uint8_t flags = 0;
    if (s.stream) flags |= osc_flag::kStream;
    const RatePlan rate = plan_rate(band_rate, c, s.device, s.stream, s.disable_average);
    if (rate.in_hz) flags |= osc_flag::kRateInHz;
    cmd.channel_rate = rate.l;
    cmd.avg_factor = s.stream ? rate.k : 1;
    cmd.device_rate = rate.f;
    cmd.td = rate.td;

    cmd.payload[0] = flags;
    cmd.payload[1] = mode_byte(s.device, true);
    cmd.payload[2] = 0;
    cmd.payload[3] = 0;
    if (s.device.is_orvx2) fill_orvx2(cmd, s.a, s.b);

    // Spectrum commands carry no trigger: the index word is 0, and payload bytes 2 and 3 are zero.
    cmd.header = CommandHeader::make(request::kStartAnalog, rate.value, 0);
    cmd.header.length = static_cast<uint16_t>(cmd.payload.size());
    return cmd;
}

}  // namespace bench::instrument
