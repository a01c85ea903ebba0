// The main program's requests, as the host sends them and relies on them.
#include <cmath>
#include <cstring>

#include "platform/instrument/keys.h"
#include "tests/simulator/core/sim_fixture.h"

namespace {

using namespace simtest;

// Adds nothing to SimTest, so every test starts from the fixture's single orvx2 device unless it
// calls configure itself.
class Firmware : public SimTest {};

// Reads the index-th 8-byte double of a block in host byte order, so index 7 covers bytes 56 to
// 63; memcpy sidesteps an unaligned load, and index * 8 + 8 must stay within the block.
double doubleAt(const Bytes& block, size_t index) {
    double d;
    std::memcpy(&d, block.data() + index * 8, 8);
    return d;
}

TEST_F(Firmware, FixedRepliesHaveTheirSizesAndContents) {
    // One device with every identity field set, so each fixed reply below can be traced to a value
    // of this configuration.
    configure({{"speed", "max"},
               {"devices",
                {{{"serial", "orvx2_000042"},
                  {"guid", "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809"},
                  {"firmware", {{"version", "3.14"}, {"date", "07/08/19"}}},
                  {"library", "4.2"}}}}});
    openLink();

    // Request 4 answers the single byte 0xAA even with a value of 11, the same byte later tests
    // get with no value.
    EXPECT_EQ(exchange(4, 11).bytes, (Bytes{0xAA}));
    // Request 10 packs the firmware fields as plain numbers: "3.14" gives 3 and 14, and each of
    // the three date fields follows as one byte.
    EXPECT_EQ(exchange(10).bytes, (Bytes{3, 14, 7, 8, 19}));
    // Request 0x26 gives the library version "4.2" as the two bytes 4 and 2.
    EXPECT_EQ(exchange(0x26).bytes, (Bytes{4, 2}));

    // The first three GUID groups come out byte-reversed and the rest in text order: 1A2B3C4D
    // becomes 4D 3C 2B 1A, 5E6F becomes 6F 5E, 7081 becomes 81 70, then 92 A3 B4 … 09 unchanged.
    const Bytes guid{0x4D, 0x3C, 0x2B, 0x1A, 0x6F, 0x5E, 0x81, 0x70,
                     0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09};
    // Request 0x25 sends the 16-byte GUID twice, 32 bytes in all.
    Bytes twice = guid;
    twice.insert(twice.end(), guid.begin(), guid.end());
    EXPECT_EQ(exchange(0x25).bytes, twice);

    // Request 11 returns the whole 512-byte calibration block, byte for byte what the bench holds
    // for this serial.
    const auto cal = exchange(11);
    EXPECT_EQ(cal.bytes.size(), 512u);
    EXPECT_EQ(cal.bytes, bench.calibration("orvx2_000042"));
}

TEST_F(Firmware, CalibrationBlocksArePlausibleForTheirFamily) {
    // The serial's prefix selects the family, and the two loops below check two different block
    // layouts.
    configure({{"speed", "max"},
               {"devices",
                {{{"serial", "orvx2_1"}},
                 {{"serial", "orv25_2"}},
                 {{"serial", "ofull_3"}},
                 {{"serial", "oltde_4"}}}}});
    // Eleven range steps; for the first two families each index i holds four doubles derived from
    // steps[i], at i, 16 + i, 32 + i and 48 + i.
    const double steps[11] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20};
    for (const char* id : {"orvx2_1", "orv25_2"}) {
        const Bytes block = bench.calibration(id);
        for (size_t i = 0; i < 11; ++i) {
            // Example for i = 6 (step 1): offset -12.2 and scale -0.0023828125 * 10 / 64 =
            // -0.000372314453125, each accepted within 5 % either way.
            const double offset = steps[i] * -12.2;
            const double scale = steps[i] * -0.0023828125 * 10 / 64;
            // Doubles 0..10 and 16..26 must lie near the offset.
            for (size_t base : {size_t{0}, size_t{16}})
                EXPECT_NEAR(doubleAt(block, base + i), offset, std::abs(offset) * 0.05)
                    << id << " " << i;
            // Doubles 32..42 and 48..58 must lie near the scale.
            for (size_t base : {size_t{32}, size_t{48}})
                EXPECT_NEAR(doubleAt(block, base + i), scale, std::abs(scale) * 0.05)
                    << id << " " << i;
        }
    }
    // The other two families use another layout: the first eight doubles repeat the four nominal
    // values, so doubles 4..7 match doubles 0..3.
    for (const char* id : {"ofull_3", "oltde_4"}) {
        const Bytes block = bench.calibration(id);
        const double nominal[4] = {22.8748891964313, 0.00071381527528063, 2.5062196601162,
                                   7.46321147175893e-05};
        for (size_t i = 0; i < 8; ++i)
            EXPECT_NEAR(doubleAt(block, i), nominal[i % 4], nominal[i % 4] * 0.05)
                << id << " " << i;
        // Byte 256 must differ from 0xFF, the value every byte of an erased block has, so a
        // generated block of these families always sets it.
        EXPECT_NE(block[256], 255) << "device type is set";
    }
}

TEST_F(Firmware, CalibrationDeviationsFromTheConfiguration) {
    // Spread 0 makes generated doubles exact; "doubles" overrides single entries by index, with
    // null writing a NaN; "erased" fills the block with 0xFF, either as a flag or as the short
    // string form.
    configure({{"speed", "max"},
               {"devices",
                {{{"serial", "orvx2_1"},
                  {"calibration", {{"spread", 0}, {"doubles", {{"7", -30.0}, {"8", nullptr}}}}}},
                 {{"serial", "orvx2_2"}, {"calibration", {{"erased", true}}}},
                 {{"serial", "orvx2_3"}, {"calibration", "erased"}},
                 {{"serial", "ofull_4"}, {"calibration", "erased"}}}}});
    const Bytes a = bench.calibration("orvx2_1");
    // Index 7 holds the overriding -30 exactly rather than its generated offset.
    EXPECT_EQ(doubleAt(a, 7), -30.0);
    EXPECT_TRUE(std::isnan(doubleAt(a, 8)));
    // With spread 0 an untouched index is exact: index 6 is step 1, so its offset is 1 * -12.2.
    EXPECT_DOUBLE_EQ(doubleAt(a, 6), 1 * -12.2);
    // An erased block is 0xFF over the full 512 bytes.
    EXPECT_EQ(bench.calibration("orvx2_2"), Bytes(512, 0xFF));
    // The short form, for any family.
    EXPECT_EQ(bench.calibration("orvx2_3"), Bytes(512, 0xFF));
    EXPECT_EQ(bench.calibration("ofull_4"), Bytes(512, 0xFF));
}

TEST_F(Firmware, RequestsWithoutReplyAnswerNothing) {
    openLink();
    struct Case {
        uint8_t code;
        Bytes payload;
    };
    // Request 7 answers once its trigger holds: here a mask that the idle
    // lines never match. Request 14 with no byte to exchange does nothing.
    const Bytes neverTriggers{5, 0, 0xD0, 0, 0, 0x01, 0x01, 0, 0};
    // Each case goes out with value and index 0; unknown codes such as 0x77 and 0xFF, even with a
    // payload, must be consumed without putting the stream out of step, as the final request 4
    // shows.
    const Case cases[] = {{0, {}}, {1, {}},   {2, {}},    {7, neverTriggers},
                          {9, {}}, {14, {1}}, {0x77, {}}, {0xFF, {1, 2, 3}},
                          {12, {}}};
    for (const auto& c : cases) {
        // Asking for 16 bytes makes the read wait its full 50 ms default, so any reply would show
        // in the bytes; the status must be a time-out with nothing received.
        const auto r = exchange(c.code, 0, 0, c.payload, 16);
        EXPECT_EQ(r.status, SI_READ_TIMED_OUT) << int(c.code);
        EXPECT_TRUE(r.bytes.empty()) << int(c.code);
    }
    // And the device still answers afterwards.
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
}

TEST_F(Firmware, LedFollowsRequestsOneAndTwo) {
    openLink();
    // The bench's status reflects the LED directly after each write.
    ASSERT_EQ(write(request(1)), SI_SUCCESS);
    EXPECT_TRUE(bench.status("orvx2_000001").led);
    ASSERT_EQ(write(request(2)), SI_SUCCESS);
    EXPECT_FALSE(bench.status("orvx2_000001").led);
}

TEST_F(Firmware, FlashProtectionOnOrvx2) {
    openLink();
    // The guard goes out low byte first.
    const uint16_t guard = instrument::flashProtectionGuard();
    const Bytes good{static_cast<uint8_t>(guard), static_cast<uint8_t>(guard >> 8)};
    // guard + 1 changes the low byte while the high byte comes from the unchanged guard, so the
    // pair differs from good even when the low byte wraps from 0xFF to 0.
    const Bytes bad{static_cast<uint8_t>(guard + 1), static_cast<uint8_t>(guard >> 8)};
    // Request 0x28 replies with a status byte and a zero: 3 for a wrong guard, 2 for a wrong
    // payload size, 0 when protection is set, 1 when it already was.
    EXPECT_EQ(exchange(0x28, 0, 1, bad).bytes, (Bytes{3, 0})) << "wrong guard value";
    // A refused request leaves the flash unprotected.
    EXPECT_FALSE(bench.status("orvx2_000001").flashProtected);
    EXPECT_EQ(exchange(0x28, 0, 1, {0x11}).bytes, (Bytes{2, 0})) << "wrong payload size";
    EXPECT_EQ(exchange(0x28, 0, 1, good).bytes, (Bytes{0, 0}));
    EXPECT_TRUE(bench.status("orvx2_000001").flashProtected);
    EXPECT_EQ(exchange(0x28, 0, 1, good).bytes, (Bytes{1, 0})) << "already protected";
}

TEST_F(Firmware, FlashProtectionIsOrvx2Only) {
    // Only other families are configured, so request 0x28 must go unanswered on each of them.
    configure({{"speed", "max"}, {"devices", {{{"serial", "orv25_1"}}, {{"serial", "oltde_2"}}}}});
    for (uint32_t n = 0; n < 2; ++n) {
        link = open(n);
        const uint16_t guard = instrument::flashProtectionGuard();
        const auto r =
            exchange(0x28, 0, 1, {static_cast<uint8_t>(guard), static_cast<uint8_t>(guard >> 8)});
        EXPECT_EQ(r.status, SI_READ_TIMED_OUT);
        EXPECT_TRUE(r.bytes.empty());
        // Closes this device's handle before the next one is opened; assigning the next handle
        // would close it only after that open.
        link.reset();
    }
}

TEST_F(Firmware, CalibrationWriteAndCommit) {
    openLink();
    Bytes block(512);
    // i * 7 + 3 varies byte by byte (0 gives 3, 36 gives 255, 37 gives 6), so a misplaced chunk
    // changes the block.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    // Bank 1 takes the block in eight 64-byte writes at offsets 0, 64, …, 448; each is
    // acknowledged by a single 0, and max 4 lets the read end by time-out after it.
    for (uint16_t off = 0; off < 512; off += 64) {
        const Bytes chunk(block.begin() + off, block.begin() + off + 64);
        EXPECT_EQ(exchange(8, 1, off, chunk, 4).bytes, (Bytes{0})) << "acknowledge at " << off;
    }
    // Snapshot after the writes, so the wrong-key commit below can be shown to change nothing.
    const Bytes before = bench.calibration("orvx2_000001");
    const uint16_t key = instrument::calibrationCommitKey();
    // XOR with 0x0101 flips the lowest bit of both key bytes, giving a value that always differs
    // from the key.
    ASSERT_EQ(write(request(12, static_cast<uint16_t>(key ^ 0x0101))), SI_SUCCESS);
    EXPECT_EQ(bench.calibration("orvx2_000001"), before) << "a wrong key commits nothing";
    ASSERT_EQ(write(request(12, key)), SI_SUCCESS);
    EXPECT_EQ(bench.calibration("orvx2_000001"), block);
    // Request 11 then reads the committed block back over the wire.
    EXPECT_EQ(exchange(11).bytes, block);

    // The committed block is in flash: it survives unplugging.
    link.reset();
    // After replugging, a fresh open must read the same block again.
    bench.unplug("orvx2_000001");
    bench.replug("orvx2_000001");
    openLink();
    EXPECT_EQ(exchange(11).bytes, block);
}

TEST_F(Firmware, WriteMemoryAcknowledgesEveryWrite) {
    openLink();
    // Request 8 with value 0 writes the payload into bank 0 at the offset given as index, here
    // bytes 100 to 107.
    EXPECT_EQ(exchange(8, 0, 100, {1, 2, 3, 4, 5, 6, 7, 8}, 4).bytes, (Bytes{0}));
    const Bytes bank0 = bench.memory("orvx2_000001", 0);
    EXPECT_EQ(Bytes(bank0.begin() + 100, bank0.begin() + 108), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // Status byte 1 means refused; bank 5 is not one the device has.
    EXPECT_EQ(exchange(8, 5, 0, Bytes(16, 1), 4).bytes, (Bytes{1})) << "no such bank: refused";
    // 65500 + 64 = 65564 runs past the end of the bank, so the write is refused.
    EXPECT_EQ(exchange(8, 1, 65500, Bytes(64, 1), 4).bytes, (Bytes{1})) << "past the end: refused";
}

TEST_F(Firmware, MemoryBlocksOfRequestSix) {
    // 1549 = 512 + 512 + 388 + 137, the four blocks request 6 hands out; i ^ (i >> 8) makes bytes
    // 256 apart differ (0 gives 0, 256 gives 1), so a block from the wrong offset fails.
    Bytes memory(1549);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i ^ (i >> 8));
    bench.setReadableMemory("orvx2_000001", memory);
    openLink();
    struct Case {
        uint16_t block;
        size_t offset, size;
    };
    // Block 2 is 388 bytes from offset 1024 and block 3 the last 137 from 1412; reading up to 600
    // lets each reply end by time-out.
    for (const Case& c :
         {Case{0, 0, 512}, Case{1, 512, 512}, Case{2, 1024, 388}, Case{3, 1412, 137}}) {
        const auto r = exchange(6, c.block, 0, {}, 600);
        EXPECT_EQ(r.bytes, Bytes(memory.begin() + c.offset, memory.begin() + c.offset + c.size))
            << "block " << c.block;
    }
    // Block 4 lies past the memory, so it returns nothing.
    EXPECT_TRUE(exchange(6, 4).bytes.empty());
}

TEST_F(Firmware, HeadersAndPayloadsSplitAcrossWrites) {
    openLink();
    // Byte by byte: a request 8 with its payload, then request 10.
    Bytes stream = request(8, 0, 0, {9, 8, 7});
    const Bytes ten = request(10);
    stream.insert(stream.end(), ten.begin(), ten.end());
    // Each byte is its own write, so the device must keep a partial header and payload across
    // writes.
    for (uint8_t b : stream) ASSERT_EQ(write({b}), SI_SUCCESS);
    // One acknowledge byte of request 8 plus the 5 bytes of request 10 make 6.
    const auto r = read(6);
    EXPECT_EQ(r.status, SI_SUCCESS);
    ASSERT_EQ(r.bytes.size(), 6u);
    EXPECT_EQ(r.bytes[0], 0) << "the acknowledge first";
    // Byte 1 is the first byte of request 10's reply, the firmware's major version.
    EXPECT_EQ(r.bytes[1], bench.status("orvx2_000001").firmware.major);

    // Several requests in one write are all answered, in order.
    Bytes three = request(4);
    for (const Bytes& b : {request(0x26), request(4)})
        three.insert(three.end(), b.begin(), b.end());
    // Replies are 1 + 2 + 1 = 4 bytes, so 0xAA must sit first and last.
    ASSERT_EQ(write(three), SI_SUCCESS);
    const auto r3 = read(4);
    ASSERT_EQ(r3.bytes.size(), 4u);
    EXPECT_EQ(r3.bytes[0], 0xAA);
    EXPECT_EQ(r3.bytes[3], 0xAA);
}

TEST_F(Firmware, ShortAndOversizedPayloadsAreAnsweredAsTheFirmwareWould) {
    openLink();
    struct Case {
        uint8_t code;
        Bytes payload;
        size_t replySize;
    };
    // A short request 5 gives nothing, 0x28 with 40 bytes gets its 2-byte size refusal, and 11
    // still answers 512 bytes whatever payload it carries.
    const Case cases[] = {
        {5, {1, 2, 3}, 0},  // an acquisition request too short to start anything
        {5, {}, 0},
        {8, {}, 1},                 // an empty write is still acknowledged
        {10, Bytes(100, 0x10), 5},  // a payload the request does not use is ignored
        {0x28, Bytes(40, 1), 2},
        {11, Bytes(1024, 0xAB), 512},
    };
    for (const auto& c : cases) {
        const auto r = exchange(c.code, 0, 0, c.payload, 600);
        EXPECT_EQ(r.bytes.size(), c.replySize)
            << int(c.code) << " with " << c.payload.size() << " bytes";
        // No case may leave an acquisition running, including both request 5s.
        EXPECT_FALSE(bench.status("orvx2_000001").acquiring) << int(c.code);
    }
    // The stream is still in step after the odd payloads.
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
}

TEST_F(Firmware, OversizedHeaderIsDroppedAsGarbage) {
    openLink();
    // A header announcing 60000 payload bytes, then a real request.
    Bytes bytes = header(0x0B, 0, 0, 60000);
    const Bytes id = request(4);
    bytes.insert(bytes.end(), id.begin(), id.end());
    ASSERT_EQ(write(bytes), SI_SUCCESS);
    EXPECT_EQ(read(1).bytes, (Bytes{0xAA}));
}

TEST_F(Firmware, StalePartialCommandIsForgotten) {
    bench.setCommandTimeout(20);
    openLink();
    // Three bytes are fewer than the 7-byte header, so if kept they would prefix the next request.
    ASSERT_EQ(write({0x0B, 0x00, 0x00}), SI_SUCCESS);  // three bytes of garbage
    // A real sleep of three times the 20 ms command timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
    // The bench is one shared instance, so the timeout is put back for later tests.
    bench.setCommandTimeout(1000);
}

TEST_F(Firmware, RequestsAreRecorded) {
    openLink();
    // Emptying the log first leaves exactly the two requests below in it.
    bench.clearRequests("orvx2_000001");
    ASSERT_EQ(write(request(8, 1, 64, {5, 6})), SI_SUCCESS);
    ASSERT_EQ(write(request(2)), SI_SUCCESS);
    const auto log = bench.requests("orvx2_000001");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, 8);
    EXPECT_EQ(log[0].value, 1);
    EXPECT_EQ(log[0].index, 64);
    EXPECT_EQ(log[0].payload, (Bytes{5, 6}));
    // Each entry also records the mode the request arrived in, here the main program.
    EXPECT_EQ(log[0].mode, sim::Mode::Main);
    EXPECT_EQ(log[1].code, 2);
}

// Request 5 goes to the analog front end; request 0 stops it.
TEST_F(Firmware, AcquisitionStartsAndStops) {
    openLink();
    // Stream mode, 200 kS/s (value in tens of Hz), both channels, 2 V ranges.
    const Bytes payload{0x80, 0x74, 0, 9, 8, 9, 1, 1, 0x57, 0x50, 8, 9};
    ASSERT_EQ(write(request(5, 20000, 0, payload)), SI_SUCCESS);
    ASSERT_TRUE(bench.status("orvx2_000001").acquiring) << "request 5 started no acquisition";
    // 5000 bytes within one second show that data flows while acquiring.
    const auto first = read(5000, 1000);
    EXPECT_EQ(first.status, SI_SUCCESS);
    EXPECT_EQ(first.bytes.size(), 5000u);
    ASSERT_EQ(write(request(0)), SI_SUCCESS);
    EXPECT_FALSE(bench.status("orvx2_000001").acquiring);
    // Flushing both directions drops samples produced before the stop, so the short read after it
    // must time out empty.
    ASSERT_EQ(link->flush(true, true), SI_SUCCESS);
    const auto after = read(5, 20);
    EXPECT_EQ(after.status, SI_READ_TIMED_OUT);
    EXPECT_TRUE(after.bytes.empty()) << "nothing after the stop once drained";
}

}  // namespace
