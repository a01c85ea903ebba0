// The bridge's side: enumeration, product strings, one handle per device,
// and the receive queue's semantics.
#include <thread>

#include "tests/simulator/core/sim_fixture.h"

namespace {

using namespace simtest;

// Uses the fixture's backend directly for enumeration and handles, and its link for reads and
// writes.
class Link : public SimTest {};

TEST_F(Link, EnumerationAndProductStrings) {
    // The first device names its link explicitly; the second gets a derived link name.
    configure({{"speed", "max"},
               {"devices",
                {{{"serial", "orvx2_A1"}, {"link", "/dev/sim/a1"}}, {{"serial", "pelqa_Z9"}}}}});
    uint32_t count = 0;
    ASSERT_EQ(backend.deviceCount(&count), SI_SUCCESS);
    EXPECT_EQ(count, 2u);
    std::string s;
    EXPECT_EQ(backend.productString(0, SI_RETURN_SERIAL_NUMBER, &s), SI_SUCCESS);
    EXPECT_EQ(s, "orvx2_A1");
    EXPECT_EQ(backend.productString(0, SI_RETURN_LINK_NAME, &s), SI_SUCCESS);
    EXPECT_EQ(s, "/dev/sim/a1");
    EXPECT_EQ(backend.productString(1, SI_RETURN_SERIAL_NUMBER, &s), SI_SUCCESS);
    EXPECT_EQ(s, "pelqa_Z9");
    EXPECT_EQ(backend.productString(1, SI_RETURN_LINK_NAME, &s), SI_SUCCESS);
    // A derived link name contains the bridge's interface class GUID and stays within 260
    // characters.
    EXPECT_NE(s.find("{3c5e1462-5695-4e18-876b-f3f3d08aaf18}"), std::string::npos)
        << "derived link names carry the bridge's interface class";
    EXPECT_LE(s.size(), 260u);
    // Device numbers run 0 to count - 1, so 2 is not found; 77 is not a valid string selector.
    EXPECT_EQ(backend.productString(2, SI_RETURN_SERIAL_NUMBER, &s), SI_DEVICE_NOT_FOUND);
    EXPECT_EQ(backend.productString(0, 77, &s), SI_INVALID_PARAMETER);
    std::unique_ptr<usbx::Link> l;
    EXPECT_EQ(backend.open(2, &l), SI_DEVICE_NOT_FOUND);
}

TEST_F(Link, OneHandlePerDevice) {
    openLink();
    std::unique_ptr<usbx::Link> second;
    // A device already held by one handle refuses a second open.
    EXPECT_NE(backend.open(0, &second), SI_SUCCESS);
    link.reset();
    EXPECT_EQ(backend.open(0, &second), SI_SUCCESS) << "free again once closed";
}

TEST_F(Link, ReadWaitsForTheWholeCountThenTimesOutWithWhatArrived) {
    openLink();
    ASSERT_EQ(write(request(10)), SI_SUCCESS);
    // Request 10's 5 bytes arrive at once, yet the read keeps waiting for all 256 until the 30 ms
    // pass, then returns the 5 with a time-out status.
    const auto r = read(256, 30);
    EXPECT_EQ(r.status, SI_READ_TIMED_OUT);
    EXPECT_EQ(r.bytes.size(), 5u);
}

TEST_F(Link, RealTimeReadTimesOut) {
    // Speed 1.0 runs virtual time at real speed, so the 20 ms wait really passes.
    bench.setSpeed(1.0);
    openLink();
    const auto r = read(4, 20);
    EXPECT_EQ(r.status, SI_READ_TIMED_OUT);
    EXPECT_TRUE(r.bytes.empty());
    ASSERT_EQ(write(request(4)), SI_SUCCESS);
    EXPECT_EQ(read(1, 1000).bytes, (Bytes{0xAA}));
}

TEST_F(Link, ReadIsWokenByAWriteFromAnotherThread) {
    bench.setSpeed(1.0);
    openLink();
    // The writer sends request 4 after 20 ms; the read, allowed 5 s, must wake when the one byte
    // it asked for arrives and report success.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write(request(4));
    });
    const auto r = read(1, 5000);
    writer.join();
    EXPECT_EQ(r.status, SI_SUCCESS);
    EXPECT_EQ(r.bytes, (Bytes{0xAA}));
}

TEST_F(Link, BytesPileUpUntilRead) {
    openLink();
    // Three calibration replies, 3 * 512 = 1536 bytes, stay queued until read.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(write(request(11)), SI_SUCCESS);
    uint32_t status = 0;
    EXPECT_EQ(queued(&status), 3u * 512);
    EXPECT_NE(status, SI_RX_OVERRUN);
    EXPECT_EQ(read(1000).bytes.size(), 1000u);
    // 1536 - 1000 = 536 remain.
    EXPECT_EQ(queued(), 3u * 512 - 1000);
    // Flushing only the receive side empties the queue.
    ASSERT_EQ(link->flush(false, true), SI_SUCCESS);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(Link, QueueOverrunsPast65536Bytes) {
    openLink();
    // 129 calibration blocks = 66048 bytes, never read.
    for (int i = 0; i < 129; ++i) ASSERT_EQ(write(request(11)), SI_SUCCESS);
    uint32_t status = 0;
    EXPECT_EQ(queued(&status), 65536u);
    EXPECT_EQ(status, SI_RX_OVERRUN);
    // Reading does not clear the overrun; flushing does.
    EXPECT_EQ(read(512).bytes.size(), 512u);
    queued(&status);
    EXPECT_EQ(status, SI_RX_OVERRUN);
    // Flushing resets both the count and the overrun, and the device answers afterwards.
    ASSERT_EQ(link->flush(true, true), SI_SUCCESS);
    EXPECT_EQ(queued(&status), 0u);
    EXPECT_EQ(status, SI_RX_NO_OVERRUN);
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
}

TEST_F(Link, BadArguments) {
    openLink();
    uint32_t n = 0;
    std::vector<uint8_t> big(SI_MAX_READ_SIZE + 1);
    // Lengths one past SI_MAX_READ_SIZE or SI_MAX_WRITE_SIZE are refused, null buffers or count
    // pointers are invalid parameters, and a zero-length read succeeds.
    EXPECT_EQ(link->read(big.data(), SI_MAX_READ_SIZE + 1, &n, 10), SI_INVALID_REQUEST_LENGTH);
    EXPECT_EQ(link->write(big.data(), SI_MAX_WRITE_SIZE + 1, &n, 10), SI_INVALID_REQUEST_LENGTH);
    EXPECT_EQ(link->read(nullptr, 4, &n, 10), SI_INVALID_PARAMETER);
    EXPECT_EQ(link->write(nullptr, 4, &n, 10), SI_INVALID_PARAMETER);
    EXPECT_EQ(link->read(big.data(), 4, nullptr, 10), SI_INVALID_PARAMETER);
    EXPECT_EQ(link->checkRxQueue(nullptr, &n), SI_INVALID_PARAMETER);
    EXPECT_EQ(link->read(big.data(), 0, &n, 10), SI_SUCCESS);
    EXPECT_EQ(backend.deviceCount(nullptr), SI_INVALID_PARAMETER);
}

TEST_F(Link, SpeedFactorDrivesVirtualTime) {
    // As fast as possible, a read with nothing to receive advances virtual time by its whole
    // timeout without waiting: 250 ms gives 0.25 s.
    bench.setSpeed(sim::kAsFastAsPossible);
    const double t0 = bench.now();
    openLink();
    read(1, 250);  // nothing comes: the wait is virtual
    EXPECT_NEAR(bench.now() - t0, 0.25, 1e-6);
    // At speed 1000, 5 ms of real sleep is at least 5 s of virtual time, well over the 1 s
    // checked.
    bench.setSpeed(1000);
    const double t1 = bench.now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(bench.now() - t1, 1.0) << "1000 times as fast";
}

}  // namespace
