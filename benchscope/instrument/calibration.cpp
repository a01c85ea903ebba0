/*
 * Produces the per-range offset and scale tables that turn converter codes into volts, for two
 * calibration layouts. orvx2 stores one double per range and value in slots of the calibration
 * block, while the older layout stores four offset/slope pairs, a high and a low pair for each
 * channel. load_calibration accepts stored values only within 20 % of the reference ones, falling
 * back per range for orvx2 and wholly for the older layout. The block is read in one request and
 * written in 64-byte chunks followed by a commit. Auto calibration measures each range's zero code
 * and derives offsets from the reference scale.
 */
#include "benchscope/instrument/calibration.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "benchscope/instrument/sample_codec.h"
#include "platform/instrument/keys.h"

namespace bench::instrument {

namespace {

using ::instrument::protocol::kOffsetASlot;
using ::instrument::protocol::kOffsetBSlot;
using ::instrument::protocol::kScaleASlot;
using ::instrument::protocol::kScaleBSlot;

// The slope of the orvx2 front end per volt of range: scale = v * this * 10 / 64.
constexpr double kOrvx2ScalePerVolt = -0.0023828125;
// The reference offset is v × this × 10, e.g. 1 V/div gives -12.2.
constexpr double kOrvx2OffsetPerVolt = -1.22;

// Zero measurement: 200 kHz (value in tens of Hz), both inputs open.
constexpr uint16_t kZeroRateValue = 20000;
constexpr uint8_t kZeroModeByte = 0x34;
constexpr uint8_t kBothInputsOpen = 0x50;
constexpr uint32_t kZeroSettlePauseMs = 100;
constexpr uint32_t kZeroReadBytes = 512;
constexpr int kZeroAveragedSamples = 101;
// What the instrument keeps sending after the measured part; read and dropped
// so that the next command starts on an empty pipe.
constexpr uint32_t kZeroTrailingReads[] = {512, 512, 4000};

constexpr uint32_t kChunkBytes = 64;
// Integer division: any bytes past the last whole 64-byte chunk are not written.
constexpr int kChunks = static_cast<int>(kCalibrationBlockSize / kChunkBytes);

}  // namespace

// at() throws std::out_of_range for a range outside kVoltsPerDiv.
double orvx2_reference_offset(int range) {
    return kVoltsPerDiv.at(static_cast<std::size_t>(range)) * kOrvx2OffsetPerVolt * 10;
}

// At 1 V/div this gives -0.000372314453125 V per left-aligned code unit.
double orvx2_reference_scale(int range) {
    return kVoltsPerDiv.at(static_cast<std::size_t>(range)) * kOrvx2ScalePerVolt * 10 / 64;
}

// Offsets and scales are the same for both channels and come only from the range's V/div.
CalibrationTables orvx2_reference_tables(bool old_board) {
    CalibrationTables t;
    const LowRangeCodes low = low_range_codes(old_board);
    for (int i = 0; i < kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        t.offset_a[u] = t.offset_b[u] = orvx2_reference_offset(i);
        t.scale_a[u] = t.scale_b[u] = orvx2_reference_scale(i);
        // orvx2 payloads carry the range in a byte of their own; the slots
        // always hold the low-range codes.
        t.slot_code_a[u] = low.a;
        t.slot_code_b[u] = low.b;
    }
    return t;
}

OlderCoefficients older_reference_coefficients() {
    return {kOlderHighReference, kOlderLowReference, kOlderHighReference, kOlderLowReference};
}

CalibrationTables older_tables(const OlderCoefficients& c, bool old_board) {
    CalibrationTables t;
    const LowRangeCodes low = low_range_codes(old_board);
    for (int i = 0; i < kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        // Ranges at or above the threshold use the high pair and high slot codes. Lower ranges use
        // the low pair and the board's low codes.
        const bool high = kVoltsPerDiv[u] >= kOlderHighFromVoltsPerDiv;
        const CoefficientPair& pa = high ? c.a_high : c.a_low;
        const CoefficientPair& pb = high ? c.b_high : c.b_low;
        t.offset_a[u] = pa.u0;
        t.scale_a[u] = pa.k;
        t.offset_b[u] = pb.u0;
        t.scale_b[u] = pb.k;
        t.slot_code_a[u] = high ? kHighCodeA : low.a;
        t.slot_code_b[u] = high ? kHighCodeB : low.b;
    }
    return t;
}

CalibrationTables reference_tables(CalibrationLayout layout, bool old_board) {
    return layout == CalibrationLayout::Orvx2
               ? orvx2_reference_tables(old_board)
               : older_tables(older_reference_coefficients(), old_board);
}

// Rejects non-finite values and a zero reference. With reference -12.2 it accepts -14.64 through
// -9.76. An erased block reads as all-ones bits, which is a NaN, so it fails here.
bool within_reference(double x, double ref) {
    if (!std::isfinite(x) || !std::isfinite(ref) || ref == 0) return false;
    // A value exactly 20 % away must pass even though x itself was rounded
    // when it was computed; the slack is far below any real difference.
    return std::fabs(x - ref) <= 0.2 * std::fabs(ref) * (1 + 1e-12);
}

CalibrationBlock erased_calibration_block() {
    CalibrationBlock b;
    b.fill(0xFF);
    return b;
}

// Reads slot n from bytes 8n..8n+7, least significant byte first. A slot outside the block gives
// NaN, which within_reference rejects.
double block_double(const CalibrationBlock& block, int slot) {
    const std::size_t at = static_cast<std::size_t>(slot) * 8;
    if (slot < 0 || at + 8 > block.size()) return std::nan("");
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | block[at + static_cast<std::size_t>(i)];
    return std::bit_cast<double>(bits);
}

// Writes least significant byte first, mirroring block_double. An out-of-range slot is skipped
// without notice.
void set_block_double(CalibrationBlock& block, int slot, double value) {
    const std::size_t at = static_cast<std::size_t>(slot) * 8;
    if (slot < 0 || at + 8 > block.size()) return;
    uint64_t bits = std::bit_cast<uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) {
        block[at + i] = static_cast<uint8_t>(bits & 0xFF);
        bits >>= 8;
    }
}

CalibrationTables orvx2_tables_from_block(const CalibrationBlock& block, bool old_board) {
    // Starts from the reference tables only to keep their slot codes, since every offset and scale
    // is then taken from the block.
    CalibrationTables t = orvx2_reference_tables(old_board);
    for (int i = 0; i < kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        t.offset_a[u] = block_double(block, kOffsetASlot + i);
        t.offset_b[u] = block_double(block, kOffsetBSlot + i);
        t.scale_a[u] = block_double(block, kScaleASlot + i);
        t.scale_b[u] = block_double(block, kScaleBSlot + i);
    }
    return t;
}

void store_orvx2_tables(const CalibrationTables& t, CalibrationBlock& block) {
    for (int i = 0; i < kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        set_block_double(block, kOffsetASlot + i, t.offset_a[u]);
        set_block_double(block, kOffsetBSlot + i, t.offset_b[u]);
        set_block_double(block, kScaleASlot + i, t.scale_a[u]);
        set_block_double(block, kScaleBSlot + i, t.scale_b[u]);
    }
}

OlderCoefficients older_coefficients_from_block(const CalibrationBlock& block) {
    const auto& s = ::instrument::protocol::kOlderPairSlots;
    auto pair = [&](int slot) -> CoefficientPair {
        // Each pair keeps u0 in its slot and k in the next one. The four slots are taken in the
        // order a_high, a_low, b_high, b_low, the same order store_older_coefficients writes.
        return {block_double(block, slot), block_double(block, slot + 1)};
    };
    return {pair(s[0]), pair(s[1]), pair(s[2]), pair(s[3])};
}

void store_older_coefficients(const OlderCoefficients& c, uint8_t device_type,
                              uint8_t device_number, CalibrationBlock& block) {
    const CoefficientPair pairs[] = {c.a_high, c.a_low, c.b_high, c.b_low};
    for (int p = 0; p < 4; ++p) {
        const int slot = ::instrument::protocol::kOlderPairSlots[p];
        set_block_double(block, slot, pairs[p].u0);
        set_block_double(block, slot + 1, pairs[p].k);
    }
    // The older layout also keeps the device type and number in the block.
    block[kOlderDeviceTypeByte] = device_type;
    block[kOlderDeviceNumberByte] = device_number;
}

bool older_block_erased(const CalibrationBlock& block) {
    return block[0] == 0xFF && block[1] == 0xFF && block[2] == 0xFF && block[3] == 0xFF;
}

CalibrationLoadResult load_calibration(CalibrationLayout layout, const CalibrationBlock& block,
                                       bool old_board, CalibrationTables& tables) {
    CalibrationLoadResult result;
    if (layout == CalibrationLayout::Orvx2) {
        tables = orvx2_reference_tables(old_board);
        const CalibrationTables stored = orvx2_tables_from_block(block, old_board);
        // Each range is judged on its own: if any of its four values fails, that range keeps the
        // reference values and the result is marked implausible, while the other ranges still take
        // their stored values.
        for (int i = 0; i < kRangeCount; ++i) {
            const auto u = static_cast<std::size_t>(i);
            const bool ok = within_reference(stored.offset_a[u], tables.offset_a[u]) &&
                            within_reference(stored.offset_b[u], tables.offset_b[u]) &&
                            within_reference(stored.scale_a[u], tables.scale_a[u]) &&
                            within_reference(stored.scale_b[u], tables.scale_b[u]);
            result.range_from_block[u] = ok;
            if (!ok) {
                result.plausible = false;
                continue;
            }
            tables.offset_a[u] = stored.offset_a[u];
            tables.offset_b[u] = stored.offset_b[u];
            tables.scale_a[u] = stored.scale_a[u];
            tables.scale_b[u] = stored.scale_b[u];
        }
        return result;
    }

    const OlderCoefficients c = older_coefficients_from_block(block);
    const bool ok = within_reference(c.a_high.u0, kOlderHighReference.u0) &&
                    within_reference(c.a_high.k, kOlderHighReference.k) &&
                    within_reference(c.a_low.u0, kOlderLowReference.u0) &&
                    within_reference(c.a_low.k, kOlderLowReference.k) &&
                    within_reference(c.b_high.u0, kOlderHighReference.u0) &&
                    within_reference(c.b_high.k, kOlderHighReference.k) &&
                    within_reference(c.b_low.u0, kOlderLowReference.u0) &&
                    within_reference(c.b_low.k, kOlderLowReference.k);
    result.plausible = ok;
    result.range_from_block.fill(ok);
    // All eight values must pass, or both channels fall back to the reference coefficients
    // together.
    tables = older_tables(ok ? c : older_reference_coefficients(), old_board);
    return result;
}

std::optional<CalibrationBlock> read_calibration_block(InstrumentLink& link) {
    link.send_command(CommandHeader::make(request::kReadCalibration), nullptr, 0);
    link.pause_ms(kCalibrationReadPauseMs);
    CalibrationBlock block{};
    const int got = link.read_reply(block.data(), static_cast<uint32_t>(block.size()));
    // A short or failed read gives no block rather than a partly filled one.
    if (got != static_cast<int>(block.size())) return std::nullopt;
    return block;
}

CalibrationWriteResult write_calibration_block(InstrumentLink& link, const CalibrationBlock& block,
                                               uint16_t commit_key) {
    CalibrationWriteResult result;
    for (int chunk = 0; chunk < kChunks; ++chunk) {
        // Each chunk goes to its byte address in the calibration bank as the request's index. A
        // chunk counts as written only when all 64 bytes were sent and a one-byte reply came back.
        const uint32_t address = static_cast<uint32_t>(chunk) * kChunkBytes;
        const CommandHeader h = CommandHeader::make(request::kWriteMemory, kCalibrationBank,
                                                    static_cast<uint16_t>(address));
        const int sent = link.send_command(h, block.data() + address, kChunkBytes);
        link.pause_ms(kWriteMemoryPauseMs);
        uint8_t ack = 0;
        const int acked = link.read_reply(&ack, 1);
        if (sent != static_cast<int>(kChunkBytes) || acked != 1) {
            result.failed_chunk = chunk;
            return result;
        }
    }
    // The commit is sent only after every chunk was acknowledged. A failed chunk returns early,
    // leaving committed false.
    link.send_command(CommandHeader::make(request::kCommitCalibration, commit_key), nullptr, 0);
    link.pause_ms(kCommitPauseMs);
    result.ok = true;
    result.committed = true;
    return result;
}

uint16_t calibration_commit_key() {
    return ::instrument::calibrationCommitKey();
}

CalibrationWriteResult write_calibration_block(InstrumentLink& link,
                                               const CalibrationBlock& block) {
    return write_calibration_block(link, block, calibration_commit_key());
}

std::array<uint8_t, 12> zero_measurement_payload(const CalibrationTables& tables, int range) {
    const auto u = static_cast<std::size_t>(range);
    const uint8_t a = tables.slot_code_a.at(u);
    const uint8_t b = tables.slot_code_b.at(u);
    // Slot bytes 4..7 carry the range's A, B, A, B codes. Byte 8 packs the range codes the same
    // way as fill_orvx2, and byte 9 opens both inputs.
    return {0x00,
            kZeroModeByte,
            0,
            0,
            a,
            b,
            a,
            b,
            static_cast<uint8_t>((kOrvx2CodeB.at(u) << 4) + kOrvx2CodeA.at(u)),
            kBothInputsOpen,
            0,
            0};
}

ZeroCodes measure_zero(InstrumentLink& link, const CalibrationTables& tables, int range) {
    const auto payload = zero_measurement_payload(tables, range);
    link.send_command(CommandHeader::make(request::kStartAnalog, kZeroRateValue, 0), payload.data(),
                      static_cast<uint16_t>(payload.size()));
    link.pause_ms(kZeroSettlePauseMs);

    std::vector<uint8_t> data(kZeroReadBytes);
    int got = link.read_reply(data.data(), kZeroReadBytes);
    // A failed read counts as no data, and fewer than two bytes leave both zero codes at 0.
    if (got < 0) got = 0;
    ZeroCodes zero;
    if (got >= 2) {
        // Samples alternate A, B; only whole groups carry whole codes.
        double sum[2] = {0, 0};
        int count[2] = {0, 0};
        const std::size_t groups = static_cast<std::size_t>(got) / kGroupBytes;
        int sample = 0;
        // Samples alternate between channels starting with A, and only the first 101 of each
        // channel are averaged and rounded. A channel that got no samples reports 0.
        for (std::size_t g = 0; g < groups; ++g) {
            uint16_t codes[4];
            unpack_group(data.data() + g * kGroupBytes, codes);
            for (uint16_t code : codes) {
                const int ch = sample++ & 1;
                if (count[ch] < kZeroAveragedSamples) {
                    sum[ch] += code;
                    ++count[ch];
                }
            }
        }
        zero.a = count[0] ? static_cast<int>(std::lround(sum[0] / count[0])) : 0;
        zero.b = count[1] ? static_cast<int>(std::lround(sum[1] / count[1])) : 0;
    }
    // These reads run even when the measurement read failed, so the next command starts on an
    // empty pipe.
    for (uint32_t n : kZeroTrailingReads) {
        std::vector<uint8_t> drop(n);
        link.read_reply(drop.data(), n);
    }
    return zero;
}

CalibrationTables auto_calibration_tables(const std::array<ZeroCodes, kRangeCount>& zeros,
                                          bool old_board) {
    CalibrationTables t = orvx2_reference_tables(old_board);
    for (int i = 0; i < kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const double scale = orvx2_reference_scale(i);
        t.scale_a[u] = t.scale_b[u] = scale;
        // The offset is the zero code × 64 × scale: a zero code of 512 at 1 V/div gives 32768 ×
        // -0.000372314453125 = -12.2, the reference offset.
        t.offset_a[u] = zeros[u].a * scale * 64;
        t.offset_b[u] = zeros[u].b * scale * 64;
    }
    return t;
}

}  // namespace bench::instrument
