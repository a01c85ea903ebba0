/*
 * Tests the calibration block and its link protocol. Reference orvx2 values and slot codes are
 * checked first. Decoding keeps a range only when its values lie within 20% of the reference;
 * otherwise that range falls back. Older layouts split ranges at 0.5 V/div and keep type and
 * number bytes. FakeLink queues replies and records each Send, Pause and Reply event, so the tests
 * can pin down the exact sequence. That covers writes in eight 64-byte chunks before a commit, a
 * 512-byte read, and zero measurement that averages the first 101 samples. Automatic calibration
 * turns measured zeros into offsets that read 0 V.
 */
#include "benchscope/instrument/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "benchscope/instrument/sample_codec.h"
#include "platform/instrument/keys.h"
#include "tests/benchscope/instrument/fake_link.h"

namespace bench::instrument {
namespace {

using bench::testing::FakeLink;
using bench::testing::LinkEvent;

// A block whose every orvx2 value is its reference times `factor`.
CalibrationBlock orvx2_block(double factor) {
    // Starting from an erased block leaves every byte outside the orvx2 tables in its erased
    // state.
    CalibrationBlock b = erased_calibration_block();
    CalibrationTables t = orvx2_reference_tables(false);
    for (int i = 0; i < kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        t.offset_a[u] *= factor;
        t.offset_b[u] *= factor;
        t.scale_a[u] *= factor;
        t.scale_b[u] *= factor;
    }
    store_orvx2_tables(t, b);
    return b;
}

TEST(CalibrationReference, Orvx2ValuesAndCodes) {
    EXPECT_DOUBLE_EQ(orvx2_reference_offset(7), -24.4);
    // The reference scale for range 7 is given as a formula, so the test checks the exact product.
    EXPECT_DOUBLE_EQ(orvx2_reference_scale(7), 2.0 * -0.0023828125 * 10 / 64);
    const auto t = orvx2_reference_tables(false);
    EXPECT_EQ(t.slot_code_a[10], 8);
    EXPECT_EQ(t.slot_code_b[0], 9);
    // The true flag swaps range 3's slot codes to 9 for A and 8 for B.
    const auto old = orvx2_reference_tables(true);
    EXPECT_EQ(old.slot_code_a[3], 9);
    EXPECT_EQ(old.slot_code_b[3], 8);
}

TEST(CalibrationLoad, Orvx2BlockWithinTwentyPercentIsTaken) {
    // Every value is 10% above its reference, inside the 20% window.
    const CalibrationBlock block = orvx2_block(1.1);
    CalibrationTables t;
    const auto r = load_calibration(CalibrationLayout::Orvx2, block, false, t);
    EXPECT_TRUE(r.plausible);
    EXPECT_DOUBLE_EQ(t.offset_a[7], -24.4 * 1.1);
    EXPECT_DOUBLE_EQ(t.scale_b[0], orvx2_reference_scale(0) * 1.1);
    EXPECT_EQ(t.slot_code_a[5], 8);
}

TEST(CalibrationLoad, TwentyPercentIsTheEdge) {
    // Both edges, 1.2 and 0.8, are accepted; 1.201 and 0.799 are refused. A factor of −1 flips
    // every sign and is refused too. Example: with 1.2, offset_a[4] is the reference times 1.2;
    // when refused, it is the reference itself.
    struct Case {
        double factor;
        bool accepted;
    } cases[] = {{1.2, true}, {0.8, true}, {1.201, false}, {0.799, false}, {-1.0, false}};
    for (const Case& c : cases) {
        CalibrationTables t;
        const auto r = load_calibration(CalibrationLayout::Orvx2, orvx2_block(c.factor), false, t);
        EXPECT_EQ(r.plausible, c.accepted) << c.factor;
        EXPECT_DOUBLE_EQ(t.offset_a[4], orvx2_reference_offset(4) * (c.accepted ? c.factor : 1.0))
            << c.factor;
    }
}

TEST(CalibrationLoad, OnlyTheBadRangeFallsBackToItsReference) {
    CalibrationBlock block = orvx2_block(1.1);
    // The block holds 8-byte doubles, with index i at bytes 8i..8i+7. Index 32 + 3 is therefore
    // range 3's scale A.
    set_block_double(block, 32 + 3, std::nan(""));  // scale A of range 3
    CalibrationTables t;
    const auto r = load_calibration(CalibrationLayout::Orvx2, block, false, t);
    // One bad range makes the result implausible, yet the other ranges are still taken from the
    // block.
    EXPECT_FALSE(r.plausible);
    EXPECT_FALSE(r.range_from_block[3]);
    EXPECT_TRUE(r.range_from_block[4]);
    // The whole range keeps its references, not just the bad value.
    EXPECT_DOUBLE_EQ(t.offset_a[3], orvx2_reference_offset(3));
    EXPECT_DOUBLE_EQ(t.scale_a[3], orvx2_reference_scale(3));
    EXPECT_DOUBLE_EQ(t.offset_a[4], orvx2_reference_offset(4) * 1.1);
}

TEST(CalibrationLoad, ClearedThenWrittenBlockIsRejectedAtTheNextStart) {
    // "Обнулить" fills the tables from an erased block; "Записать" stores them.
    const CalibrationTables cleared = orvx2_tables_from_block(erased_calibration_block(), false);
    EXPECT_TRUE(std::isnan(cleared.offset_a[0]));
    CalibrationBlock written = orvx2_block(1.0);
    store_orvx2_tables(cleared, written);

    CalibrationTables t;
    const auto r = load_calibration(CalibrationLayout::Orvx2, written, false, t);
    EXPECT_FALSE(r.plausible);
    // When every range is NaN, the whole set falls back to the reference tables.
    EXPECT_EQ(t, orvx2_reference_tables(false));
}

TEST(CalibrationLoad, OlderDevicesSplitRangesAtHalfAVolt) {
    CalibrationBlock block = erased_calibration_block();
    // Pairs in order A high, A low, B high, B low.
    const OlderCoefficients c{{23.0, 0.0007}, {2.6, 7.5e-5}, {22.0, 0.00072}, {2.4, 7.4e-5}};
    store_older_coefficients(c, 3, 42, block);
    for (bool old_board : {false, true}) {
        CalibrationTables t;
        const auto r = load_calibration(CalibrationLayout::Older, block, old_board, t);
        EXPECT_TRUE(r.plausible);
        // Range 4 (0.2 V/div) uses the low pairs and range 5 (0.5 V/div) the high pairs. High
        // ranges get slot codes 11/10 whatever the board. Low ranges get 8/9, or 9/8 on an old
        // board.
        EXPECT_DOUBLE_EQ(t.offset_a[4], 2.6);  // 0.2 V/div: low pair
        EXPECT_DOUBLE_EQ(t.scale_b[4], 7.4e-5);
        EXPECT_DOUBLE_EQ(t.offset_a[5], 23.0);  // 0.5 V/div: high pair
        EXPECT_DOUBLE_EQ(t.scale_b[10], 0.00072);
        EXPECT_EQ(t.slot_code_a[5], 11);
        EXPECT_EQ(t.slot_code_b[5], 10);
        EXPECT_EQ(t.slot_code_a[4], old_board ? 9 : 8);
        EXPECT_EQ(t.slot_code_b[4], old_board ? 8 : 9);
    }
    // Type and number are stored in bytes 256 and 257.
    EXPECT_EQ(block[256], 3);
    EXPECT_EQ(block[257], 42);
    EXPECT_EQ(older_coefficients_from_block(block), c);
}

TEST(CalibrationLoad, ImplausibleOlderBlockFallsBackToReferences) {
    CalibrationBlock block = erased_calibration_block();
    OlderCoefficients c = older_reference_coefficients();
    // Scaling one slope by 1.3 puts it outside 20%, and the whole older set falls back.
    c.b_low.k *= 1.3;
    store_older_coefficients(c, 0, 0, block);
    CalibrationTables t;
    const auto r = load_calibration(CalibrationLayout::Older, block, false, t);
    EXPECT_FALSE(r.plausible);
    EXPECT_EQ(t, older_tables(older_reference_coefficients(), false));
    // An erased block counts as erased; a block with stored coefficients does not.
    EXPECT_TRUE(older_block_erased(erased_calibration_block()));
    EXPECT_FALSE(older_block_erased(block));
}

TEST(CalibrationBlock, StoringTablesKeepsTheRestOfTheBlock) {
    CalibrationBlock block = erased_calibration_block();
    // Planted bytes outside the tables must survive storing the tables.
    block[11 * 8] = 0x12;  // offset A entry 11, not one of ours
    block[500] = 0x34;
    store_orvx2_tables(orvx2_reference_tables(false), block);
    EXPECT_EQ(block[11 * 8], 0x12);
    EXPECT_EQ(block[500], 0x34);
    EXPECT_EQ(orvx2_tables_from_block(block, false), orvx2_reference_tables(false));
    // Little-endian doubles: -24.4 is 0xC038666666666666.
    EXPECT_EQ(block[7 * 8 + 7], 0xC0);
    EXPECT_EQ(block[7 * 8 + 0], 0x66);
}

TEST(CalibrationLink, WriteSendsEightChunksThenCommits) {
    FakeLink link;
    // One single-byte 0x01 acknowledge is queued for each of the eight chunks.
    for (int i = 0; i < 8; ++i) link.replies.push_back({0x01});
    CalibrationBlock block;
    // Each byte is i·7 mod 256, so every chunk's payload differs from the others.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);

    const auto r = write_calibration_block(link, block, 0xBEEF);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.committed);
    // Eight chunks of Send, Pause and Reply, then the commit's Send and Pause: 8·3 + 2 = 26
    // events.
    ASSERT_EQ(link.events.size(), 8u * 3 + 2);
    for (int i = 0; i < 8; ++i) {
        const LinkEvent& send = link.events[static_cast<std::size_t>(3 * i)];
        EXPECT_EQ(send.kind, LinkEvent::Send);
        // The fourth header field follows the chunk's byte offset 64·i, the fifth its length 64.
        EXPECT_EQ(send.header, (CommandHeader{0x40, 8, 1, static_cast<uint16_t>(64 * i), 64}));
        EXPECT_EQ(send.payload,
                  std::vector<uint8_t>(block.begin() + 64 * i, block.begin() + 64 * (i + 1)));
        EXPECT_EQ(link.events[static_cast<std::size_t>(3 * i + 1)].kind, LinkEvent::Pause);
        EXPECT_EQ(link.events[static_cast<std::size_t>(3 * i + 1)].value, 25u);
        EXPECT_EQ(link.events[static_cast<std::size_t>(3 * i + 2)].kind, LinkEvent::Reply);
        EXPECT_EQ(link.events[static_cast<std::size_t>(3 * i + 2)].size, 1u);
    }
    // The commit carries the key passed in, 0xBEEF, in its third field.
    EXPECT_EQ(link.events[24].header, (CommandHeader{0x40, 12, 0xBEEF, 0, 0}));
    EXPECT_EQ(link.events[25].kind, LinkEvent::Pause);
    EXPECT_EQ(link.events[25].value, 100u);
}

TEST(CalibrationLink, CommitKeyComesFromTheInstrumentSettings) {
    const auto conf = std::filesystem::path(::testing::TempDir()) / "instrument-commit.conf";
    // A settings file supplies the commit key, and reloadKeys picks it up for the call without an
    // explicit key.
    std::ofstream(conf) << "calibration_commit_key = 0x1234\n";
    ::setenv("SCOPE_INSTRUMENT_SETTINGS", conf.c_str(), 1);
    ::instrument::reloadKeys();
    FakeLink link;
    for (int i = 0; i < 8; ++i) link.replies.push_back({0x01});
    // The environment is restored and the keys reloaded before any check, so a failure cannot
    // leave the key set for other tests.
    EXPECT_TRUE(write_calibration_block(link, erased_calibration_block()).committed);
    ::unsetenv("SCOPE_INSTRUMENT_SETTINGS");
    ::instrument::reloadKeys();
    EXPECT_EQ(link.events.at(24).header.request, request::kCommitCalibration);
    EXPECT_EQ(link.events.at(24).header.value, 0x1234);
    // After the reload, the key is back to the default.
    EXPECT_EQ(calibration_commit_key(), ::instrument::defaultKeys().calibrationCommitKey);
}

TEST(CalibrationLink, AMissingAcknowledgeStopsBeforeTheCommit) {
    FakeLink link;
    // Only chunks 0 to 2 are acknowledged, so chunk 3 fails and no commit is ever sent.
    for (int i = 0; i < 3; ++i) link.replies.push_back({0x01});
    const auto r = write_calibration_block(link, erased_calibration_block(), 1);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.committed);
    EXPECT_EQ(r.failed_chunk, 3);
    for (const LinkEvent& e : link.events) EXPECT_NE(e.header.request, request::kCommitCalibration);
}

TEST(CalibrationLink, NoInstrumentNoCommit) {
    FakeLink link;
    // A zero send answer fails the very first chunk, and the write stops after that one send.
    link.send_answer = 0;  // what the link answers while closed
    link.replies.push_back({0x01});
    const auto r = write_calibration_block(link, erased_calibration_block(), 1);
    EXPECT_EQ(r.failed_chunk, 0);
    EXPECT_EQ(link.count(LinkEvent::Send), 1);
}

TEST(CalibrationLink, ReadAsksForTheBlockAndWantsAllOfIt) {
    FakeLink link;
    // A full 512-byte reply yields a block, after the request and a pause of 100.
    link.replies.push_back(std::vector<uint8_t>(512, 0xAB));
    const auto block = read_calibration_block(link);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ((*block)[511], 0xAB);
    ASSERT_EQ(link.events.size(), 3u);
    EXPECT_EQ(link.events[0].header.request, request::kReadCalibration);
    EXPECT_EQ(link.events[1].value, 100u);
    EXPECT_EQ(link.events[2].size, 512u);

    // A 300-byte reply is too short, and no block is returned.
    link.replies.push_back(std::vector<uint8_t>(300, 0xAB));
    EXPECT_FALSE(read_calibration_block(link).has_value());
}

// Packs codes four to a group, low bits of sample i in bits 2i..2i+1.
std::vector<uint8_t> pack(const std::vector<uint16_t>& codes) {
    // Each group of four codes becomes five bytes: the four codes shifted right by two, then one
    // byte holding their low two bits. A trailing partial group is dropped. Example: code 301
    // gives 75 with low bits 01.
    std::vector<uint8_t> out;
    for (std::size_t g = 0; g + 4 <= codes.size(); g += 4) {
        uint8_t low = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(codes[g + i] >> 2));
            low = static_cast<uint8_t>(low | ((codes[g + i] & 3) << (2 * i)));
        }
        out.push_back(low);
    }
    return out;
}

TEST(ZeroMeasurement, AveragesTheFirst101SamplesOfEachChannel) {
    std::vector<uint16_t> codes;
    // Codes alternate A, B, giving 204 samples per channel. 408 codes pack into 510 bytes, padded
    // to 512 below.
    for (int i = 0; i < 408; ++i) {
        const bool b = i % 2;
        const int n = i / 2;  // sample number within its channel
        // A: 500 for the first 101 samples, then far off; B: alternating 300/301.
        codes.push_back(static_cast<uint16_t>(b ? 300 + n % 2 : (n < 101 ? 500 : 900)));
    }
    std::vector<uint8_t> bytes = pack(codes);
    bytes.resize(512, 0);
    FakeLink link;
    link.replies.push_back(bytes);
    const CalibrationTables t = orvx2_reference_tables(false);
    // Range 7 of the reference tables is measured.
    const ZeroCodes z = measure_zero(link, t, 7);
    EXPECT_EQ(z.a, 500);
    EXPECT_EQ(z.b, 300);  // 50 x 301 + 51 x 300 over 101 rounds down

    const LinkEvent& start = link.events.at(0);
    // The start command's header and 12-byte payload are fixed; the payload length matches the
    // header's last field.
    EXPECT_EQ(start.header, (CommandHeader{0x40, 5, 20000, 0, 12}));
    EXPECT_EQ(start.payload,
              (std::vector<uint8_t>{0, 0x34, 0, 0, 8, 9, 8, 9, (5 << 4) + 7, 0x50, 0, 0}));
    EXPECT_EQ(link.events.at(1).value, 100u);
    std::vector<uint32_t> reads;
    for (const LinkEvent& e : link.events)
        if (e.kind == LinkEvent::Reply) reads.push_back(e.size);
    // The order and sizes of the replies read are fixed.
    EXPECT_EQ(reads, (std::vector<uint32_t>{512, 512, 512, 4000}));
}

TEST(ZeroMeasurement, NoDataGivesZeroCodes) {
    FakeLink link;
    // A one-byte reply holds no samples, and both zero codes come back as 0.
    link.replies.push_back({0x12});
    EXPECT_EQ(measure_zero(link, orvx2_reference_tables(false), 0), (ZeroCodes{0, 0}));
}

TEST(AutoCalibration, GroundedInputsReadZeroVolts) {
    std::array<ZeroCodes, kRangeCount> zeros;
    // Measured zeros differ per range, e.g. range 3 reads 513 on A and 487 on B.
    for (int i = 0; i < kRangeCount; ++i) zeros[static_cast<std::size_t>(i)] = {510 + i, 490 - i};
    // Scales stay at reference; each offset is chosen so its measured zero converts to 0 V.
    const CalibrationTables t = auto_calibration_tables(zeros, false);
    for (int i = 0; i < kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        EXPECT_DOUBLE_EQ(t.scale_a[u], orvx2_reference_scale(i));
        EXPECT_NEAR(code_to_volts(zeros[u].a, t.offset_a[u], t.scale_a[u]), 0, 1e-12);
        EXPECT_NEAR(code_to_volts(zeros[u].b, t.offset_b[u], t.scale_b[u]), 0, 1e-12);
    }
    CalibrationTables loaded;
    CalibrationBlock b = erased_calibration_block();
    // Stored and reloaded, the automatic result must pass the plausibility check.
    store_orvx2_tables(t, b);
    // Offsets of a centred front end are near their references: the result loads.
    EXPECT_TRUE(load_calibration(CalibrationLayout::Orvx2, b, false, loaded).plausible);
}

}  // namespace
}  // namespace bench::instrument
