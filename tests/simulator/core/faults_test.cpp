// Faults on demand, and bad input that must neither crash nor hang.
#include <random>

#include "platform/instrument/keys.h"
#include "tests/simulator/core/bl_host.h"

namespace {

using namespace simtest;

// Every test here works on the bench's default device, under this serial.
class Faults : public SimTest {
protected:
    const std::string id = "orvx2_000001";
};

TEST_F(Faults, UnplugAndReplug) {
    openLink();
    const std::string linkName = bench.status(id).linkName;
    // Once unplugged, every call on the open link fails with SI_DEVICE_IO_FAILED, and the device
    // count drops to zero.
    bench.unplug(id);
    EXPECT_EQ(write(request(4)), SI_DEVICE_IO_FAILED);
    EXPECT_EQ(read(1).status, SI_DEVICE_IO_FAILED);
    uint32_t q, s;
    EXPECT_EQ(link->checkRxQueue(&q, &s), SI_DEVICE_IO_FAILED);
    EXPECT_EQ(link->flush(true, true), SI_DEVICE_IO_FAILED);
    // The count starts at 9, so reading zero shows the backend wrote it.
    uint32_t count = 9;
    backend.deviceCount(&count);
    EXPECT_EQ(count, 0u);

    bench.replug(id);
    // Replugging does not revive the old handle; a new link must be opened. Unlike the bootloader
    // switch, the link name stays the same on the departure and arrival events.
    EXPECT_EQ(write(request(4)), SI_DEVICE_IO_FAILED) << "an old handle stays dead";
    link.reset();
    openLink();
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));

    ASSERT_TRUE(bench.waitForEvents());
    const auto seen = events.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(false, linkName));
    EXPECT_EQ(seen[1], std::make_pair(true, linkName));
}

TEST_F(Faults, UnplugWakesAWaitingRead) {
    // At speed 1.0 the read waits in real time. The thread unplugs after 20 ms, and the read with
    // its 10-second timeout must return IO failure rather than wait it out.
    bench.setSpeed(1.0);
    openLink();
    std::thread puller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bench.unplug(id);
    });
    const auto r = read(10, 10000);
    puller.join();
    EXPECT_EQ(r.status, SI_DEVICE_IO_FAILED);
}

TEST_F(Faults, RepliesDroppedTruncatedCorruptedExtendedDelayed) {
    openLink();
    using K = sim::ReplyFaultKind;
    struct Case {
        K kind;
        uint32_t amount;
        SI_STATUS status;  // of a read of up to 16 bytes after request 10
        Bytes reply;
    };
    const Bytes fw{2, 5, 15, 3, 12};
    // Corrupt inverts every byte of the five-byte version reply, so 2 becomes 0xFD.
    const Bytes inverted{0xFD, 0xFA, 0xF0, 0xFC, 0xF3};
    Bytes extended = fw;
    // Extend by 3 appends three 0xE5 bytes, giving eight.
    extended.insert(extended.end(), 3, 0xE5);
    const Case cases[] = {
        {K::Drop, 0, SI_READ_TIMED_OUT, {}},          {K::Truncate, 2, SI_READ_TIMED_OUT, {2, 5}},
        {K::Corrupt, 0, SI_READ_TIMED_OUT, inverted}, {K::Extend, 3, SI_READ_TIMED_OUT, extended},
        {K::Delay, 500, SI_READ_TIMED_OUT, {}},
    };
    // Each fault has count 1 and targets request 10. Every case ends SI_READ_TIMED_OUT because
    // fewer than 16 bytes arrive within 100 ms.
    for (const auto& c : cases) {
        bench.addReplyFault(id, {10, c.kind, c.amount, 1});
        ASSERT_EQ(write(request(10)), SI_SUCCESS);
        const auto r = read(16, 100);
        EXPECT_EQ(r.status, c.status) << int(c.kind);
        EXPECT_EQ(r.bytes, c.reply) << int(c.kind);
        // A 500 ms delay misses the 100 ms read, so a second read with a 1000 ms timeout picks up
        // the late reply.
        if (c.kind == K::Delay) {
            EXPECT_EQ(read(5, 1000).bytes, fw) << "the delayed reply comes later";
        }
        // A clean reply to the next request shows a count-1 fault is used up after one reply.
        EXPECT_EQ(exchange(10, 0, 0, {}, 5).bytes, fw) << "one reply only: " << int(c.kind);
    }
}

TEST_F(Faults, ReplyFaultOnlyHitsItsRequest) {
    openLink();
    // Count -1 keeps the fault active until clearFaults. Request 4 is unaffected because the fault
    // targets only 0x25.
    bench.addReplyFault(id, {0x25, sim::ReplyFaultKind::Drop, 0, -1});
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
    EXPECT_TRUE(exchange(0x25).bytes.empty());
    EXPECT_TRUE(exchange(0x25).bytes.empty()) << "count -1 lasts";
    bench.clearFaults(id);
    EXPECT_EQ(exchange(0x25).bytes.size(), 32u);
}

TEST_F(Faults, LinkReadTimeoutAndShortRead) {
    openLink();
    // The read-timeout fault returns nothing but consumes nothing: request 11's 512-byte reply
    // stays queued.
    bench.addLinkFault(id, {sim::LinkFaultKind::ReadTimeout, 0, 1});
    ASSERT_EQ(write(request(11)), SI_SUCCESS);
    auto r = read(512);
    EXPECT_EQ(r.status, SI_READ_TIMED_OUT);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(queued(), 512u) << "the bytes are still there";

    // A short read of 100 with count 2 gives two reads of 100 bytes. The remaining 512 - 200 = 312
    // bytes then come in full.
    bench.addLinkFault(id, {sim::LinkFaultKind::ShortRead, 100, 2});
    r = read(512);
    EXPECT_EQ(r.status, SI_SUCCESS);
    EXPECT_EQ(r.bytes.size(), 100u);
    EXPECT_EQ(read(512).bytes.size(), 100u);
    EXPECT_EQ(read(312).bytes.size(), 312u);
}

TEST_F(Faults, LinkShortWriteAndWriteError) {
    openLink();
    // The write-error fault reports SI_WRITE_ERROR and sets written to 0. The short-write fault
    // then accepts only 3 of the 7 header bytes.
    bench.addLinkFault(id, {sim::LinkFaultKind::WriteError, 0, 1});
    const Bytes req = request(4);
    uint32_t written = 99;
    EXPECT_EQ(link->write(req.data(), 7, &written, 100), SI_WRITE_ERROR);
    EXPECT_EQ(written, 0u);
    bench.addLinkFault(id, {sim::LinkFaultKind::ShortWrite, 3, 1});
    EXPECT_EQ(link->write(req.data(), 7, &written, 100), SI_SUCCESS);
    EXPECT_EQ(written, 3u);
    // The device saw three bytes; the rest completes the header.
    EXPECT_EQ(link->write(req.data() + 3, 4, &written, 100), SI_SUCCESS);
    EXPECT_EQ(read(1).bytes, (Bytes{0xAA}));
}

TEST_F(Faults, GuidHalvesDiffer) {
    openLink();
    bench.setGuidMismatch(id, true);
    const Bytes g = exchange(0x25).bytes;
    ASSERT_EQ(g.size(), 32u);
    EXPECT_NE(Bytes(g.begin(), g.begin() + 16), Bytes(g.begin() + 16, g.end()));
}

TEST_F(Faults, FlashProtectionStatusCodes) {
    openLink();
    // The guard value is sent low byte first. Every status code, including 200, is echoed in the
    // first reply byte. Clearing it with nullopt gives 0 again.
    const uint16_t guard = instrument::flashProtectionGuard();
    const Bytes payload{static_cast<uint8_t>(guard), static_cast<uint8_t>(guard >> 8)};
    for (uint8_t code : {0, 1, 2, 3, 7, 200}) {
        bench.setFlashProtectionStatus(id, code);
        const auto r = exchange(0x28, 0, 1, payload, 4);
        ASSERT_EQ(r.bytes.size(), 2u);
        EXPECT_EQ(r.bytes[0], code);
    }
    bench.setFlashProtectionStatus(id, std::nullopt);
    EXPECT_EQ(exchange(0x28, 0, 1, payload, 4).bytes[0], 0);
}

TEST_F(Faults, FloodedQueueOverruns) {
    openLink();
    // Flooding 70000 bytes caps the queue at 65536 and sets SI_RX_OVERRUN. A reply to request 4
    // then cannot be queued until flush empties the queue.
    bench.floodRxQueue(id, 70000);
    uint32_t status = 0;
    EXPECT_EQ(queued(&status), 65536u);
    EXPECT_EQ(status, SI_RX_OVERRUN);
    EXPECT_TRUE(bench.status(id).rxOverrun);
    ASSERT_EQ(write(request(4)), SI_SUCCESS);
    EXPECT_EQ(queued(), 65536u) << "a full queue takes no reply";
    ASSERT_EQ(link->flush(true, true), SI_SUCCESS);
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
}

// Each test starts in the bootloader: request 3, wait for re-enumeration, discard the two events,
// and reopen on the new link.
class FlashFaults : public Faults {
protected:
    void SetUp() override {
        Faults::SetUp();
        openLink();
        ASSERT_EQ(write(request(3)), SI_SUCCESS);
        ASSERT_TRUE(bench.waitForEvents());
        events.take();
        link.reset();
        openLink();
    }
    const instrument::Keys keys = instrument::keys();
};

TEST_F(FlashFaults, CrcErrorIsSeenByTheHost) {
    // One injected CRC error fails upload at step 4 with one mismatch. Step 2 has already erased
    // the signature page, so a reset leaves the device in its bootloader, and a second upload
    // succeeds.
    bench.setBootloaderCrcErrors(id, 1);
    BootloaderHost host(*link);
    int mismatches = 0;
    const Bytes image = sim::makeFirmwareImage(123, {4, 0, 1, 1, 25});
    EXPECT_EQ(host.upload(image, 123, keys.flashKey1, keys.flashKey2, keys.validationSignature,
                          &mismatches),
              4);
    EXPECT_EQ(mismatches, 1);
    // The signature page was erased: the device stays in its bootloader.
    EXPECT_FALSE(bench.status(id).signatureValid);
    ASSERT_EQ(host.command({0x05}, 0).status, SI_SUCCESS);
    ASSERT_TRUE(bench.waitForEvents());
    EXPECT_EQ(serialOf(0), "orvx2~_000001");
    // A second attempt goes through.
    link.reset();
    openLink();
    BootloaderHost again(*link);
    EXPECT_EQ(again.upload(image, 123, keys.flashKey1, keys.flashKey2, keys.validationSignature),
              0);
}

TEST_F(FlashFaults, InterruptedFlashLeavesTheBootloader) {
    // After five flash operations the device drops off and, since the flag is true, comes back
    // still in its bootloader. writePage fails, so upload returns 3. A fresh upload and reset then
    // boot the new version.
    bench.interruptFlashAfter(id, 5, true);
    BootloaderHost host(*link);
    const Bytes image = sim::makeFirmwareImage(123, {4, 0, 1, 1, 25});
    EXPECT_EQ(host.upload(image, 123, keys.flashKey1, keys.flashKey2, keys.validationSignature), 3);
    EXPECT_EQ(read(1).status, SI_DEVICE_IO_FAILED) << "the device dropped off";
    ASSERT_TRUE(bench.waitForEvents());
    const auto seen = events.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].first);
    EXPECT_TRUE(seen[1].first);
    EXPECT_EQ(serialOf(0), "orvx2~_000001") << "back, still in the bootloader";

    link.reset();
    openLink();
    BootloaderHost again(*link);
    EXPECT_EQ(again.upload(image, 123, keys.flashKey1, keys.flashKey2, keys.validationSignature),
              0);
    ASSERT_EQ(again.command({0x05}, 0).status, SI_SUCCESS);
    ASSERT_TRUE(bench.waitForEvents());
    link.reset();
    openLink();
    EXPECT_EQ(exchange(10).bytes, (Bytes{4, 0, 1, 1, 25}));
}

TEST_F(FlashFaults, InterruptWithoutReplugStaysAway) {
    // With the flag false, the interrupted device stays unplugged until replug is called by hand,
    // and it returns in its bootloader.
    bench.interruptFlashAfter(id, 1, false);
    BootloaderHost host(*link);
    EXPECT_NE(host.upload(sim::makeFirmwareImage(123, {4, 0, 1, 1, 25}), 123, keys.flashKey1,
                          keys.flashKey2, keys.validationSignature),
              0);
    ASSERT_TRUE(bench.waitForEvents());
    uint32_t count = 9;
    backend.deviceCount(&count);
    EXPECT_EQ(count, 0u);
    bench.replug(id);
    EXPECT_EQ(serialOf(0), "orvx2~_000001");
}

// Random bytes in random pieces, in both programs: no crash, no hang, and the
// device answers properly once the garbage is behind it.
TEST_F(Faults, GarbageNeverCrashesOrBlocks) {
    // A 5 ms command timeout makes the firmware abandon partial commands quickly. The fixed seed
    // makes every run send the same bytes. Mode 0 tests the main program, and mode 1 the
    // bootloader after request 3.
    bench.setCommandTimeout(5);
    std::mt19937 rng(1234);
    openLink();
    for (int mode = 0; mode < 2; ++mode) {
        if (mode == 1) {
            ASSERT_EQ(write(request(3)), SI_SUCCESS);
            ASSERT_TRUE(bench.waitForEvents());
            link.reset();
            openLink();
        }
        for (int round = 0; round < 200; ++round) {
            Bytes junk(rng() % 300);
            for (auto& b : junk) {
                b = static_cast<uint8_t>(rng());
                if (b == 3 || b == 5) b = 0x42;  // keep clear of the restarting requests
            }
            ASSERT_EQ(write(junk), SI_SUCCESS);
            // A zero-timeout read of a random size drains whatever is queued without waiting.
            read(static_cast<uint32_t>(rng() % 600), 0);
        }
        // Once the firmware has given up on any half command: stop whatever
        // the garbage started, drain, and ask again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Request 0 stops any activity the garbage started, and flush drops leftover bytes.
        // Identify must then answer 0xAA in the main program or 0x55 in the bootloader.
        ASSERT_EQ(write(request(0)), SI_SUCCESS);
        ASSERT_EQ(link->flush(true, true), SI_SUCCESS);
        ASSERT_EQ(write(request(4)), SI_SUCCESS);
        EXPECT_EQ(read(1).bytes, (Bytes{static_cast<uint8_t>(mode == 0 ? 0xAA : 0x55)}));
    }
    // The command timeout is set back to 1000 ms once both modes have been checked.
    bench.setCommandTimeout(1000);
}

}  // namespace
