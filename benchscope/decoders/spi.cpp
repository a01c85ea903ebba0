/*
 * Decodes SPI bytes from sampled SCK, MOSI and MISO lines, estimates the clock's half period,
 * checks the settings before encoding and writes MOSI bytes with their clock into the generator
 * table. spi_decode calls spi_half_period and then walks the samples, shifting one bit of each
 * data line in at every sampling edge chosen by SpiMode. spi_encode runs the other way, mapping
 * each generator row to a half-clock slot. The check and message functions return text for the
 * window, and the check returns empty when encoding may go ahead.
 */
#include "benchscope/decoders/spi.h"

#include <algorithm>
#include <cstdlib>

#include "benchscope/decoders/decoder_common.h"

namespace bench::decoders {

// Averages the sample distances between successive SCK changes and scales the mean by td. With
// changes at samples 10, 20 and 30 the sum is 20 over n = 2, so 10 samples. An empty line, or
// fewer than two changes, gives 0.
double spi_half_period(const LogicLine& sck) {
    if (sck.data.empty()) return 0;
    // last is clamped so that level(i + 1) never reads past the data.
    const std::size_t last = std::min(sck.last, sck.data.size() - 1);
    std::size_t prev = 0, sum = 0, n = 0;
    bool any = false;
    for (std::size_t i = 0; i < last; ++i) {
        if (sck.level(i) == sck.level(i + 1)) continue;
        // The first change only sets prev, since the stretch before it has no known start.
        if (any) {
            sum += i + 1 - prev;
            ++n;
        }
        any = true;
        prev = i + 1;
    }
    return n ? static_cast<double>(sum) / static_cast<double>(n) * sck.td : 0;
}

SpiDecoded spi_decode(const SpiLines& lines, std::size_t start, const SpiMode& mode,
                      std::size_t max_bytes) {
    SpiDecoded out;
    // Any empty data line yields an empty result with half_period still 0.
    if (lines.sck.data.empty() || lines.mosi.data.empty() || lines.miso.data.empty()) return out;
    // Every line is read at the same index; none may be read past its end.
    std::size_t last = std::min({lines.sck.last, lines.sck.data.size() - 1,
                                 lines.mosi.data.size() - 1, lines.miso.data.size() - 1});
    if (lines.cs) {
        if (lines.cs->data.empty()) return out;
        last = std::min(last, lines.cs->data.size() - 1);
    }
    // Computed before the start check, so the half period is reported even when nothing is
    // decoded.
    out.half_period = spi_half_period(lines.sck);
    if (last == 0 || start >= last) return out;
    const bool rising = mode.rising_edge();
    const uint8_t sck_mask = lines.sck.mask;
    const uint8_t* sck = lines.sck.data.data();
    unsigned miso = 0, mosi = 0;
    int k = 0;
    std::size_t first_edge = 0;
    // Starts at start + 1 because each step compares sample p with sample p - 1.
    for (std::size_t p = start + 1; p <= last; ++p) {
        // A high chip select discards the bits gathered so far, so a byte cut by it is never
        // pushed.
        if (lines.cs && lines.cs->level(p)) {
            k = 0;
            miso = mosi = 0;
            continue;
        }
        const bool now = (sck[p] & sck_mask) != 0;
        // Skips samples with no SCK change and changes to the non-sampling level. rising is true
        // for modes 0 and 3, so only low-to-high changes count there.
        if (now == ((sck[p - 1] & sck_mask) != 0) || now != rising) continue;
        if (k == 0) first_edge = p;
        // With MSB first the first edge fills bit 7; with lsb_first it fills bit 0.
        const int bit = mode.lsb_first ? k : 7 - k;
        if (lines.miso.level(p)) miso |= 1u << bit;
        if (lines.mosi.level(p)) mosi |= 1u << bit;
        // Both lines are pushed together, so miso, mosi and first_edges keep the same length. Bits
        // still gathered when the loop ends are dropped.
        if (++k == 8) {
            out.miso.push_back(static_cast<uint8_t>(miso));
            out.mosi.push_back(static_cast<uint8_t>(mosi));
            out.first_edges.push_back(first_edge);
            k = 0;
            miso = mosi = 0;
            // The limit is checked only after a byte has been pushed.
            if (out.mosi.size() >= max_bytes) break;
        }
    }
    return out;
}

std::string spi_no_data_text() {
    return "Невозможно выполнить декодирование сигнала, так как\nнет данных по одному из каналов "
           "(SCK, MISO или MOSI).\n\nПеред началом декодирования необходимо произвести\nизмерение "
           "сигнала, после чего на основании временной\nдиаграммы произвести декодирование "
           "сигнала.";
}

std::string spi_encode_check(bool generator_on, int mosi_channel, int sck_channel,
                             const std::string& khz_text, double tgen) {
    // The checks run in a fixed order, and the first one that fails returns its message.
    if (!generator_on) return no_generator_mode_text();
    if (!is_generator_channel(mosi_channel))
        return "Для генерации сигнала (временной диаграммы) необходимо выбрать\nв качестве канала "
               "передачи (MOSI) один из каналов генератора (шины B).";
    if (!is_generator_channel(sck_channel))
        return "Для генерации сигнала (временной диаграммы) необходимо выбрать\nв качестве канала "
               "синхронизации (SCK) один из каналов генератора (шины B).";
    if (mosi_channel == sck_channel)
        return "Канал передачи данных (MOSI) и канала синхронизации (SCK)\nне могут быть одним и "
               "тем же каналом генератора.\nВыберете различные каналы генератора для MOSI и SCK.";
    // At most nine digits keep the value within the range of long. Rejecting signs and spaces
    // makes strtol read the whole text.
    const bool digits =
        !khz_text.empty() && khz_text.size() <= 9 &&
        std::all_of(khz_text.begin(), khz_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        return "Задана не верная скорость обмена.\n" + khz_text +
               " - не является правильным целым числом.";
    const long f = std::strtol(khz_text.c_str(), nullptr, 10);
    if (f < 5 || f > 1000) return "Задайте, пожалуйста, тактовую частоту в пределах 5 - 1000 кГц.";
    // The rate is in kHz, so 100 gives a clock period of 0.00001 s.
    const double tclk = 0.001 / static_cast<double>(f);
    // Written as a negation so that a NaN ratio also fails. The message asks for a generator rate
    // of twice the clock frequency in kHz.
    if (!(tclk / tgen > 2)) return low_generator_rate_text(std::to_string(2 * f), "кГц");
    return {};
}

std::string spi_encode_no_data_text() {
    return "Нет данных для генерации сигнала (временной диаграммы).\nЗаполните столбцы таблицы | "
           "BIN (MOSI) | HEX | данными для генерации.";
}

std::vector<int> spi_encode(logic::GeneratorTable& table, int mosi_bit, int sck_bit, int first_row,
                            double tgen, double tclk, std::span<const uint8_t> bytes,
                            const SpiMode& mode) {
    std::vector<int> starts;
    const logic::RowRange all{0, logic::kGeneratorRows - 1};
    // The whole table is reset first: MOSI goes high and SCK goes to its idle level from CPOL.
    // These are also the levels left in the rows after the last byte.
    table.set_channel(all, mosi_bit, true);
    table.set_channel(all, sck_bit, mode.polarity == 1);
    // On bad timing or a negative row the table stays reset and no starts are returned.
    if (!(tgen > 0) || !(tclk > 0) || first_row < 0) return starts;
    // m is the SCK level in the first half of each bit. For mode 0 it is 0, so SCK rises mid-bit
    // where the decoder samples. For mode 1 it is 1, so the idle-low clock rises at the bit start
    // and falls mid-bit.
    const int m = mode.polarity ^ mode.phase;
    // Each byte takes 16 half-clock slots, two per bit.
    const std::size_t slots = 16 * bytes.size();
    // Slots per row, since a slot lasts tclk / 2. With tgen 1 µs and tclk 10 µs the step is 0.2,
    // so each slot covers five rows.
    const double step = 2 * tgen / tclk;
    for (int i = first_row; i < logic::kGeneratorRows; ++i) {
        // The time comes from the row count. The 1 + 1e-9 factor keeps a product that should be
        // whole from landing just below it.
        const double t = static_cast<double>(i - first_row) * step * (1 + 1e-9);
        const std::size_t slot = static_cast<std::size_t>(t);
        if (slot >= slots) break;
        const uint8_t v = bytes[slot / 16];
        const int k = static_cast<int>(slot % 16) / 2;
        const int bit = mode.lsb_first ? k : 7 - k;
        // Only zero bits are written, since MOSI was preset high.
        if (!((v >> bit) & 1)) table.set_bit(i, mosi_bit, false);
        const int level = slot % 2 == 0 ? m : 1 - m;
        table.set_bit(i, sck_bit, level != 0);
        // Several rows can fall in a byte's slot 0. Comparing with starts.size() records only the
        // first of them.
        if (slot % 16 == 0 && starts.size() == slot / 16) starts.push_back(i);
    }
    return starts;
}

}  // namespace bench::decoders
