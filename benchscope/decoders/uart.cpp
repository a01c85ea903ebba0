/*
 * Decodes UART frames from one sampled line, estimates the baud rate from pulse widths, builds
 * frame bit sequences and writes them into the generator table, and checks the text settings
 * behind these. uart_decode aligns to a start bit and reads each frame through BitReader.
 * BitReader votes over a fixed number of samples per bit and gives a sample back whenever the
 * frame runs ahead of its ideal timing. After each frame, uart_decode skips the high level to the
 * next falling edge. uart_estimate_baud makes two passes over the edges: one to find the shortest
 * low pulse, and one to average the pulses near that width. uart_encode reads the sequence from
 * uart_frame_bits at each row's time.
 */
#include "benchscope/decoders/uart.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "benchscope/decoders/decoder_common.h"

namespace bench::decoders {

namespace {

// These are also the snap targets of uart_estimate_baud: an estimate within 5 % of one of them
// becomes that rate.
constexpr std::array<int, 11> kBauds = {1200,  2400,  4800,  9600,  14400, 19200,
                                        28800, 38400, 57600, 76800, 115200};

// Samples per bit come from a division of two periods; a ratio that is a
// whole number must stay one, so comparisons allow for the rounding.
constexpr double kRel = 1e-9;

// Reads bits from a frame start: every bit takes at least Tbaud of samples,
// and a sample is given back whenever the frame has taken more samples than
// its bits last, so long frames do not drift off the bit centres.
class BitReader {
public:
    // With ratio 8.5, take_ is 9. A ratio of 8 that is computed as 8.0000000001 still gives 8,
    // thanks to kRel.
    BitReader(const LogicLine& line, std::size_t end, double ratio)
        : line_(line),
          end_(end),
          ratio_(ratio),
          // Samples are taken while fewer than a bit's worth were: the count
          // is the same for every bit.
          take_(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(ratio * (1 - kRel))))) {
    }

    // Restarts the drift bookkeeping at a frame start, so the give-back compares only this frame's
    // bits and samples.
    void restart(std::size_t s) {
        s_ = s;
        samples_ = 0;
        bits_ = 0;
    }
    std::size_t pos() const { return s_; }
    void set_pos(std::size_t s) { s_ = s; }

    // -1 when the data ends inside the bit.
    int read() {
        // The bit needs samples s_ through s_ + take_ - 1; -1 is returned when the last of these
        // lies past end_.
        if (s_ + take_ - 1 > end_) return -1;
        const uint8_t* p = line_.data.data() + s_;
        const uint8_t mask = line_.mask;
        std::size_t ones = 0;
        for (std::size_t k = 0; k < take_; ++k) ones += (p[k] & mask) != 0;
        s_ += take_;
        samples_ += take_;
        ++bits_;
        // Worked case with ratio 8.5 and take_ 9. After one bit, 9 samples exceed 8.5, so one is
        // given back and 8 remain. After two bits, 17 is not more than 17. After three, 26 exceeds
        // 25.5 and drops to 25. The frame thus averages 8.5 samples per bit.
        if (static_cast<double>(bits_) * ratio_ * (1 + kRel) < static_cast<double>(samples_)) {
            --s_;
            --samples_;
        }
        // Majority vote; a tie, which is possible with an even take_, reads as 0.
        return 2 * ones > take_ ? 1 : 0;
    }

private:
    const LogicLine& line_;
    std::size_t end_;
    double ratio_;
    std::size_t take_;
    std::size_t s_ = 0;
    std::size_t samples_ = 0;
    std::size_t bits_ = 0;
};

}  // namespace

std::span<const int> uart_baud_list() {
    return kBauds;
}

BaudParse parse_uart_baud(const std::string& text) {
    BaudParse r;
    // Up to nine digits and nothing else, so strtol sees a value that fits in long and reads the
    // whole text.
    const bool digits =
        !text.empty() && text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        r.error = "Задана не верная скорость обмена.\n" + text +
                  " - не является правильным целым числом.";
        return r;
    }
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < 300 || v > 115200) {
        r.error = "Задайте, пожалуйста, скорость обмена в пределах 300 - 115 200 бод.";
        return r;
    }
    r.baud = static_cast<int>(v);
    return r;
}

std::string uart_rate_error(const std::string& line_name, double tbaud, double td) {
    // The rate is enough only when more than two samples fall in one bit. A zero td always gives
    // the message.
    if (td > 0 && tbaud / td > 2) return {};
    // The needed rate is twice the baud: a tbaud of 1/9600 gives 19200 Hz.
    const long long needed = tbaud > 0 ? std::llround(2 / tbaud) : 0;
    return "Для декодирования временной диаграммы необходимо\nчтобы частота дискретизации по "
           "каналу " +
           line_name + " была \nкак минимум в 2 раза больше чем скорость передачи.\nУвеличите " +
           "частоту дискретизации до " + std::to_string(needed) + " Гц";
}

UartDecoded uart_decode(const LogicLine& line, std::size_t start, double tbaud,
                        const UartFormat& format, std::size_t max_frames) {
    UartDecoded out;
    // An empty line, or non-positive or NaN periods, give no frames.
    if (line.data.empty() || !(line.td > 0) || !(tbaud > 0)) return out;
    const double ratio = tbaud / line.td;
    // At two samples per bit or fewer nothing is decoded, the same limit that uart_rate_error
    // applies.
    if (!(ratio > 2)) return out;
    const std::size_t e = std::min(line.last, line.data.size() - 1);
    std::size_t s = start;
    // A start past the data, or a line of a single sample, gives no frames.
    if (s > e || e == 0) return out;

    // To the start bit: on a high level the next falling edge, on a low one
    // the first sample of that low level.
    if (line.level(s)) {
        while (s < e && line.level(s)) ++s;
    } else {
        while (s > 0 && !line.level(s - 1)) --s;
    }

    BitReader r(line, e, ratio);
    // Moves the reader to the next low sample, or to e when the line stays high, which ends the
    // outer loop.
    const auto skip_high = [&] {
        std::size_t p = r.pos();
        while (p < e && line.level(p)) ++p;
        r.set_pos(p);
    };
    r.restart(s);
    while (r.pos() < e && out.bytes.size() < max_frames) {
        const std::size_t frame = r.pos();
        r.restart(frame);
        // The start bit is voted like any other bit. A high result moves the reader on to the next
        // low level without producing a frame.
        const int start_bit = r.read();
        if (start_bit < 0) break;
        if (start_bit == 1) {
            skip_high();
            continue;
        }
        unsigned value = 0;
        bool cut = false;
        // Data bits arrive LSB first, and the loop stops at the first bit that the end of the data
        // cuts off.
        for (int k = 0; k < format.data_bits && !cut; ++k) {
            const int b = r.read();
            cut = b < 0;
            if (b == 1) value |= 1u << k;
        }
        // The parity bit is read past, not checked.
        if (!cut && format.parity != Parity::None) cut = r.read() < 0;
        // Only the first stop bit is read. Any further stop bits are high and are passed over by
        // skip_high.
        const int stop = cut ? -1 : r.read();
        if (stop < 0) break;
        if (stop == 0) {
            // Framing error: the low level was no start bit; look again one
            // bit time after it.
            r.restart(frame);
            // Passing the start bit moves the search one bit time past the frame start, so the
            // next falling edge after it is tried.
            if (r.read() < 0) break;
        } else {
            out.bytes.push_back(static_cast<uint8_t>(value));
            // starts holds the aligned frame position, the first sample of the start bit.
            out.starts.push_back(frame);
        }
        skip_high();
    }
    return out;
}

BaudEstimate uart_estimate_baud(const LogicLine& line, std::size_t count,
                                const std::string& channel_name) {
    BaudEstimate r;
    // Looks at no more than count samples, and no more than the data holds.
    const std::size_t n = std::min(count, line.data.size());
    if (n == 0) {
        r.error =
            "Невозможно рассчитать скорость обмена, так как\nнет данных по выбранному "
            "каналу: " +
            channel_name +
            ".\n\nПеред расчетом скорости обмена необходимо произвести измерение "
            "сигнала,\nпосле чего на основании временной диаграммы по выбранному "
            "каналу\nпроизвести расчет скорости обмена.";
        return r;
    }
    // First pass: q becomes the shortest low pulse, meaning the interval from one change to the
    // next rising change. q starts at n so that any pulse is smaller.
    std::size_t q = n, candidates = 0;
    bool any = false;
    std::size_t prev = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const bool now = line.level(i);
        if (now == line.level(i - 1)) continue;
        // The first change has no known start, so only pulses after it are counted.
        if (any && now) {
            q = std::min(q, i - prev);
            ++candidates;
        }
        any = true;
        prev = i;
    }
    // Fewer than five low pulses are too few to measure.
    if (candidates < 5) {
        r.error =
            "Невозможно рассчитать скорость обмена из-за того, что\nна временной диаграмме "
            "не достаточно импульсов сигнала,\nчто может быть вызвано многократным "
            "превышением частоты\nдискретизации над частотой (скоростью) обмена.\n\n"
            "Уменьшите частоту дискретизации в несколько раз,\nнапример 5мкс (Fд=0,2 МГц) "
            "-> 20мкс (Fд=50 КГц).";
        return r;
    }
    // A pulse one sample wide is too coarse to give a width.
    if (q < 2) {
        r.error =
            "Невозможно рассчитать скорость обмена из-за того, скорость\nобмена практически "
            "соизмерима с частотой дискретизации,\nчто существенно уменьшает точность "
            "вычисления.\n\nУвеличите частоту дискретизации в несколько раз,\nнапример "
            "0,1мс (10 КГц) -> 20мкс (50 КГц).";
        return r;
    }
    // Second pass: pulses shorter than 1.4 q are taken as one bit long. Longer ones span several
    // bits and are left out.
    const double limit = 1.4 * static_cast<double>(q);
    double low_sum = 0, high_sum = 0;
    std::size_t low_n = 0, high_n = 0;
    // prev keeps its old value, but resetting any makes the first change of this pass set prev
    // again before it is used.
    any = false;
    for (std::size_t i = 1; i < n; ++i) {
        const bool now = line.level(i);
        if (now == line.level(i - 1)) continue;
        if (any && static_cast<double>(i - prev) < limit) {
            if (now) {
                low_sum += static_cast<double>(i - prev);
                ++low_n;
            } else {
                high_sum += static_cast<double>(i - prev);
                ++high_n;
            }
        }
        any = true;
        prev = i;
    }
    // Without a short high level (bytes such as FE with gaps) the two means
    // cannot be balanced, and a low level alone may span several bits: no
    // estimate rather than a wrong one.
    if (low_n == 0 || high_n == 0) {
        r.error =
            "Невозможно рассчитать скорость обмена, так как\nна временной диаграмме нет "
            "коротких импульсов\nвысокого и низкого уровня.\n\nПроизведите измерение "
            "на участке с разнообразными данными.";
        return r;
    }
    // Averaging the low and high means cancels a lengthening of one level that is matched by a
    // shortening of the other. With low 11.4 and high 9.4 samples the width is 10.4.
    const double width =
        (low_sum / static_cast<double>(low_n) + high_sum / static_cast<double>(high_n)) / 2;
    // With td 10 µs and a width of 10.4 samples this gives about 9615, which is within 5 % of 9600
    // and is snapped to it.
    double baud = 1 / (width * line.td);
    for (int b : kBauds)
        if (std::abs(b - baud) / baud < 0.05) {
            baud = b;
            break;
        }
    // An estimate that matches no list entry is kept, rounded to a whole rate.
    r.baud = std::round(baud);
    return r;
}

// Each frame is a 0 start bit, the data bits LSB first, an optional parity bit and 1 stop bits.
// For example, 0x03 with 8 bits and even parity gives 0, then 1 1 0 0 0 0 0 0, then parity 0 and
// stop 1.
std::vector<uint8_t> uart_frame_bits(std::span<const uint8_t> bytes, const UartFormat& format) {
    std::vector<uint8_t> bits;
    bits.reserve(bytes.size() * static_cast<std::size_t>(format.frame_bits()));
    for (uint8_t v : bytes) {
        bits.push_back(0);
        int ones = 0;
        for (int k = 0; k < format.data_bits; ++k) {
            const int b = (v >> k) & 1;
            ones += b;
            bits.push_back(static_cast<uint8_t>(b));
        }
        // Even parity adds 1 when the data has an odd count of ones, so the total becomes even;
        // odd parity does the reverse.
        if (format.parity == Parity::Even) bits.push_back(ones % 2 == 1);
        if (format.parity == Parity::Odd) bits.push_back(ones % 2 == 0);
        for (int k = 0; k < format.stop_bits; ++k) bits.push_back(1);
    }
    return bits;
}

std::string uart_encode_check(bool generator_on, int tx_channel, const std::string& baud_text,
                              double tgen) {
    // The checks run in order, and the first failing one returns its message, including the baud
    // parser's own.
    if (!generator_on) return no_generator_mode_text();
    if (!is_generator_channel(tx_channel))
        return "Для генерации сигнала (временной диаграммы) необходимо выбрать\nв качестве канала "
               "передачи (TxD) один из каналов генератора (шины B).";
    const BaudParse b = parse_uart_baud(baud_text);
    if (!b.error.empty()) return b.error;
    // The generator must take more than two steps per bit; the negation also fails a NaN ratio.
    if (!(1.0 / b.baud / tgen > 2))
        return low_generator_rate_text(std::to_string(2LL * b.baud), "Гц");
    return {};
}

std::string uart_no_data_text() {
    return "Нет данных для генерации сигнала (временной диаграммы).\nЗаполните столбцы таблицы | "
           "BIN (TxD) | HEX | данными для генерации.";
}

std::vector<int> uart_encode(logic::GeneratorTable& table, int bit, int first_row, double tgen,
                             double tbaud, std::span<const uint8_t> bytes,
                             const UartFormat& format) {
    std::vector<int> starts;
    // The channel is set high in every row first, since high is the idle level. Only 0 bits then
    // need writing, and rows after the frames stay idle.
    table.set_channel({0, logic::kGeneratorRows - 1}, bit, true);
    if (!(tgen > 0) || !(tbaud > 0) || first_row < 0) return starts;
    const std::vector<uint8_t> seq = uart_frame_bits(bytes, format);
    const std::size_t f = static_cast<std::size_t>(format.frame_bits());
    // Bit times per row: with tgen 10 µs and 9600 baud the step is 0.096, about ten rows per bit.
    const double step = tgen / tbaud;
    for (int k = first_row; k < logic::kGeneratorRows; ++k) {
        // The position from the row count, not a running sum, so that long
        // tables do not gather rounding.
        const double t = static_cast<double>(k - first_row) * step * (1 + kRel);
        // i indexes the bit sequence; once it passes the end, the remaining rows stay high.
        const std::size_t i = static_cast<std::size_t>(t);
        if (i >= seq.size()) break;
        if (seq[i] == 0) table.set_bit(k, bit, false);
        // Records only the first row of each frame's start bit, even when several rows fall within
        // it.
        if (i % f == 0 && starts.size() == i / f) starts.push_back(k);
    }
    return starts;
}

}  // namespace bench::decoders
