/*
 * Tests SiDriver against a fake instrument backend: choosing and opening a device by serial family
 * and GUID text, sharing one open device among several drivers through a table of cells, locking a
 * device against other processes with lock files, the byte layout of exchanges, pipe reads,
 * transfers and resets, and closing while another thread transfers. Each test runs with the fake
 * installed as the usbx backend and with its own lock folder. TearDown requires that the cell
 * table is empty again. Log output is read back with drainLog and matched line by line, so each
 * test drains the log before the calls whose lines it checks.
 */
#include "scopecore/link/si_driver.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/instrument/keys.h"
#include "scopecore/link/device_lock.h"
#include "scopecore/link/device_text.h"
#include "tests/scopecore/link/fake_instrument.h"
#include "tests/scopecore/link/log_capture.h"

using namespace scopecore::link;
using scopecore::test::drainLog;
using scopecore::test::FakeDevice;
using scopecore::test::FakeInstrumentBackend;
using scopecore::test::logged;
using scopecore::test::loggedContaining;
using ::testing::ElementsAre;

namespace {

// The FakeInstrumentBackend lives as long as the fixture, so every device a test adds, and every
// counter on it, stays readable until TearDown detaches the backend.
class SiDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test cases run in parallel processes with the same fake link
        // names: each gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        // The base is read once per process and kept in a static, because setenv below replaces
        // XDG_RUNTIME_DIR. Without it, a second test in the same process would build its folder
        // inside the previous test's folder.
        const std::string dir =
            runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::mkdir(dir.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        // The backend is installed before any driver exists, so every Init in the test sees only
        // this test's fake devices.
        usbx::setBackendForTesting(&backend);
        // Discards lines left by earlier tests, so a test's logged() checks only see its own
        // output.
        drainLog();
    }
    // The backend is detached before the check, and the check catches any SiDriver that ended its
    // test still holding a cell.
    void TearDown() override {
        usbx::setBackendForTesting(nullptr);
        EXPECT_EQ(Driver::InitializedCount(), 0) << "a test left cells in the table";
    }

    // Returns the shared fake so the test can set failure flags and read the open, close and
    // traffic counters afterwards.
    std::shared_ptr<FakeDevice> add(const std::string& serial, const std::string& link) {
        return backend.add(serial, link);
    }
    // Opens the only (or first suitable) device and forgets what opening did.
    std::unique_ptr<SiDriver> openOne(const char* serial = "*", const char* guid = "*") {
        // Heap-allocated so the tests can hold the driver through a pointer and drop it early if
        // they need to.
        auto d = std::make_unique<SiDriver>();
        EXPECT_TRUE(d->Init(serial, guid, DeviceOpenModeOpen, NormalAutoUpdate));
        // Clearing every device's record makes later checks on writes and reads start at index 0
        // with the test's own traffic, not with what the open sent.
        for (auto& dev : backend.devices) dev->clearRecord();
        drainLog();
        return d;
    }

    FakeInstrumentBackend backend;
};

// guidText gives the unpadded form that Init matches against, as
// GuidIsMatchedInItsUnpaddedTextForm shows.
std::string guidOf(const FakeDevice& d) {
    return guidText(d.guid.data());
}

// Fills n bytes counting up from start and wrapping at 256. For example, bytes(3, 100) gives {100,
// 101, 102}, and bytes(300) repeats values after index 255.
std::vector<uint8_t> bytes(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

}  // namespace

// --- Finding and opening ----------------------------------------------------

TEST_F(SiDriverTest, WildcardOpenTakesTheFirstUsableDeviceOfThisLine) {
    // The four devices ahead of the good one are each unusable in a different way. The first
    // belongs to a family that a wildcard open passes over, and the other three fail at open, at
    // flush and at reading the product string.
    add("pelqa_1", "/l/excluded");
    add("orvx2_2", "/l/no-open")->openFails = true;
    add("ofull_3", "/l/no-flush")->flushFails = true;
    add("oltde_4", "/l/no-serial")->serialFails = true;
    auto good = add("orv25_5", "/l/good");

    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_EQ(d.GetLinkName(), "/l/good");
    // The reported serial is the part of the fake's serial before the underscore ("orv25_5" gives
    // "orv25").
    EXPECT_EQ(d.GetSerial(false), "orv25");
    EXPECT_EQ(d.GetSerial(true), "orvx2");
    EXPECT_TRUE(d.IsDeviceConnected());
    // Every device that was opened and passed over was closed again.
    for (auto& dev : backend.devices)
        if (dev != good) {
            // A device that was opened and then rejected must have been closed again. Otherwise it
            // would stay open and the test's closes count would lag.
            EXPECT_EQ(dev->opens, dev->closes) << dev->linkName;
        }
    const auto lines = drainLog();
    // Only the flush failure and the product-string failure are expected to be logged with these
    // exact texts.
    EXPECT_TRUE(logged(lines, "Err: SiDriver::OpenDevice: An error in SI_FlushBuffers()"));
    EXPECT_TRUE(logged(lines, "Err: SiDriver::OpenDevice: An error in SI_GetProductString()"));
    d.Uninit();
    // Uninit closes the chosen device exactly once, and it was never closed during the search.
    EXPECT_EQ(good->closes, 1);
}

TEST_F(SiDriverTest, FamilyAndExcludedFamilySelection) {
    add("orvx2_1", "/l/a");
    add("pelsu_2", "/l/b");
    add("ofull_3", "/l/c");
    add("ofull_4", "/l/d");
    struct Case {
        const char* serial;
        const char* link;
    } cases[] = {{"ofull", "/l/c"}, {"pelsu", "/l/b"}, {"orvx2", "/l/a"}, {"*", "/l/a"}};
    for (const auto& c : cases) {
        SiDriver d;
        ASSERT_TRUE(d.Init(c.serial, "*", DeviceOpenModeOpen, NormalAutoUpdate)) << c.serial;
        EXPECT_EQ(d.GetLinkName(), c.link) << c.serial;
    }
    SiDriver none;
    // No device of the oltde family exists, so Init fails. The log line quotes the requested
    // serial and GUID as given.
    EXPECT_FALSE(none.Init("oltde", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_TRUE(logged(drainLog(),
                       "Err: SiDriver::OpenDevice: An error in OpenDevice() for the oltde "
                       "deviceSerial and the * deviceGUID"));
}

TEST_F(SiDriverTest, GuidIsMatchedInItsUnpaddedTextForm) {
    auto a = add("orvx2_1", "/l/a");
    auto b = add("orvx2_2", "/l/b");
    // Worked example: the first three fields are read as little-endian numbers without leading
    // zeros (01 00 00 00 gives 1). The last eight bytes print one unpadded hex digit per byte:
    // 0A,00 give A0, and five zeros followed by 0F give 00000F.
    b->guid = {0x01, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0x0F};
    ASSERT_EQ(guidOf(*b), "1-1-2-A0-00000F");

    SiDriver d;
    ASSERT_TRUE(d.Init("*", "1-1-2-A0-00000F", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_EQ(d.GetLinkName(), "/l/b");
    EXPECT_EQ(d.GetGuidText(), "1-1-2-A0-00000F");
    d.Uninit();

    SiDriver padded;
    // The same GUID written in its padded form does not match, because the comparison is made
    // against the unpadded text.
    EXPECT_FALSE(padded.Init("*", "00000001-0001-0002-0A00-00000000000F", DeviceOpenModeOpen,
                             NormalAutoUpdate));
    SiDriver withSerial;
    // When both a family and a GUID are given, the device must match both; device a is orvx2 and
    // has its own GUID.
    ASSERT_TRUE(withSerial.Init("orvx2", guidOf(*a).c_str(), DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_EQ(withSerial.GetLinkName(), "/l/a");
}

TEST_F(SiDriverTest, DeviceWithoutAGuidCannotBeChosenByGuid) {
    // This device cannot report a GUID, so a request by GUID cannot be checked against it and the
    // open fails with a logged error.
    add("orvx2_1", "/l/a")->answersGuid = false;
    SiDriver d;
    EXPECT_FALSE(d.Init("*", "12345678-1-A00B-12-345678", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_TRUE(
        logged(drainLog(), "Err: SiDriver::OpenDevice: Cannot get a GUID for verification"));
}

TEST_F(SiDriverTest, DeviceInItsBootloaderIsRefused) {
    // The "~" after the family marks this device as being in its bootloader. The open refuses it
    // even with DisableAutoUpdate, closes it and moves on to the next device.
    auto boot = add("orvx2~_1", "/l/boot");
    add("orvx2_2", "/l/main");
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, DisableAutoUpdate));
    EXPECT_EQ(d.GetLinkName(), "/l/main");
    EXPECT_EQ(boot->opens, boot->closes);
    const auto lines = drainLog();
    EXPECT_TRUE(logged(lines,
                       "Err: SiDriver::CheckAndUpdateDeviceFirmware: A device with the orvx2~ "
                       "serial in the bootloader mode"));
    EXPECT_TRUE(
        logged(lines, "Err: SiDriver::OpenDevice: An error in CheckAndUpdateDeviceFirmware()"));
}

TEST_F(SiDriverTest, NoDeviceAtAll) {
    SiDriver d;
    // This overload of Init takes the GUID and serial after the number. With no device present it
    // fails, and the driver stays without a driver interface.
    EXPECT_FALSE(d.Init(-1, NormalAutoUpdate, "*", "*"));
    EXPECT_FALSE(d.IsDeviceConnected());
    // An unopened driver returns an empty version string and logs that its driver interface is
    // unset.
    EXPECT_EQ(d.GetVersion(), "");
    const auto lines = drainLog();
    EXPECT_TRUE(logged(lines, "Err: SiDriver::OpenDevice: No one device was not opened"));
    EXPECT_TRUE(logged(lines, "Err: SiDriver::Init: An error in OpenDevice()"));
    EXPECT_TRUE(logged(lines, "Err: SiDriver::GetVersion: An unspecifyed _pDriverInterface"));

    // A mode value outside the known ones is rejected before any device is looked at, and the log
    // shows the number (7).
    EXPECT_FALSE(d.Init("*", "*", static_cast<DeviceOpenMode>(7), NormalAutoUpdate));
    EXPECT_TRUE(logged(drainLog(), "Err: SiDriver::Init: An unknown open mode: 7"));
}

TEST_F(SiDriverTest, OpenReadsTheDeviceIdentity) {
    auto dev = add("orvx2_77", "/l/id");
    SiDriver d;
    ASSERT_TRUE(d.Init(-1, NormalAutoUpdate, "*", "*"));
    // The version text is the firmware version followed by a date in parentheses. The fake
    // supplies both.
    EXPECT_EQ(d.GetVersion(), "2.7 (03/11/24)");
    EXPECT_EQ(d.GetGuidText(), "12345678-1-A00B-12-345678");
    DriverInterface* cell = d.driverInterface();
    ASSERT_NE(cell, nullptr);
    EXPECT_STREQ(cell->firmwareVersion, "2.7");
    EXPECT_STREQ(cell->libraryVersion, "1.4");
    EXPECT_STREQ(cell->serial, "orvx2");
    EXPECT_EQ(cell->hasGuid, 1);
    // A single open driver is the only user of its cell.
    EXPECT_EQ(cell->instanceCount, 1);

    std::vector<uint8_t> block(512);
    ASSERT_TRUE(d.CopyCalibrations(block.data()));
    EXPECT_EQ(block, dev->calibration());
    // A null destination makes the copy fail instead of writing anything.
    EXPECT_FALSE(d.CopyCalibrations(nullptr));

    uint8_t raw[16];
    ASSERT_TRUE(d.GetGuidBytes(raw));
    EXPECT_EQ(0, std::memcmp(raw, dev->guid.data(), 16));

    // The flash-protection request carries the shared guard value.
    const uint16_t guard = instrument::flashProtectionGuard();
    // The guard is sent low byte first, as two payload bytes.
    EXPECT_THAT(dev->guardPayload, ElementsAre(guard & 0xFF, guard >> 8));
    // The open flushes the device buffers exactly once.
    EXPECT_EQ(dev->flushes, 1);
}

TEST_F(SiDriverTest, GuidHalvesThatDifferLeaveTheDeviceWithoutGuid) {
    // When the two halves of the GUID read back differ, the open goes on without a GUID: the text
    // is empty and hasGuid is 0, with two warnings logged.
    add("orvx2_1", "/l/a")->guidHalvesDiffer = true;
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_EQ(d.GetGuidText(), "");
    EXPECT_EQ(d.driverInterface()->hasGuid, 0);
    const auto lines = drainLog();
    EXPECT_TRUE(logged(lines, "Wrn: SiDriver::GetGUID: A GUID has a different parts"));
    EXPECT_TRUE(logged(lines, "Wrn: SiDriver::OpenDevice: Cannot get GUID"));
}

TEST_F(SiDriverTest, ShortCalibrationBlockIsLoggedAndTheOpenGoesOn) {
    // A calibration block of 300 bytes instead of 512 is logged as an error, but the open still
    // succeeds.
    add("orvx2_1", "/l/a")->calibrationBytes = 300;
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    const auto lines = drainLog();
    EXPECT_TRUE(logged(lines, "Err: SiDriver::ReadCalibrations: Invalid readed length 300"));
    EXPECT_TRUE(logged(lines, "Err: SiDriver::OpenDevice: Cannot read calibrations"));
}

TEST_F(SiDriverTest, FlashProtectionStatusCodesPerFamily) {
    struct Case {
        const char* serial;
        uint8_t status;
        bool opens;
        bool sent;
        const char* line;
    } cases[] = {
        {"orvx2_1", 0, true, true, "Msg: SiDriver::WLB: Succeeded"},
        {"orvx2_1", 1, true, true, "Msg: SiDriver::WLB: Already succeeded"},
        {"orvx2_1", 2, false, true, "Err: SiDriver::WLB: Cannot execute"},
        {"orvx2_1", 3, false, true, "Err: SiDriver::WLB: Const Error"},
        {"orvx2_1", 9, false, true, "Msg: SiDriver::WLB: Unknown error code 9"},
        {"orv25_1", 2, true, false, nullptr},
        {"oltde_1", 2, true, false, nullptr},
        {"ofull_1", 2, true, false, nullptr},
    };
    for (const auto& c : cases) {
        // Clearing the fakes each round leaves the case's single device as the only candidate, and
        // its counters start at zero.
        backend.devices.clear();
        auto dev = add(c.serial, "/l/wlb");
        dev->wlbStatus = c.status;
        SiDriver d;
        EXPECT_EQ(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate), c.opens)
            << c.serial << " " << int(c.status);
        EXPECT_EQ(dev->wlbRequests, c.sent ? 1 : 0) << c.serial;
        const auto lines = drainLog();
        if (c.line) {
            EXPECT_TRUE(logged(lines, c.line)) << c.line;
        }
        if (!c.opens) {
            EXPECT_TRUE(logged(lines, "Err: SiDriver::OpenDevice: An error in WLB"));
            // A WLB failure closes the device it opened and leaves no cell behind.
            EXPECT_EQ(dev->opens, dev->closes);
            EXPECT_EQ(Driver::InitializedCount(), 0);
        }
    }
}

// --- Sharing ------------------------------------------------------------------

TEST_F(SiDriverTest, AttachAndDetachCountUsers) {
    auto dev = add("orvx2_1", "/l/a");
    SiDriver first, second;
    ASSERT_TRUE(first.Init(-1, NormalAutoUpdate, "*", "*"));
    // The second driver ends up on the first driver's cell: one physical open, and a user count of
    // 2.
    ASSERT_TRUE(second.Init(0, NormalAutoUpdate, "*", "*"));
    EXPECT_EQ(first.driverInterface(), second.driverInterface());
    EXPECT_EQ(first.driverInterface()->instanceCount, 2);
    EXPECT_EQ(dev->opens, 1);

    first.Uninit();
    // Uninit by one of two users only lowers the count. The device stays open and the cell stays
    // in the table.
    EXPECT_EQ(dev->closes, 0);
    EXPECT_EQ(Driver::InitializedCount(), 1);
    EXPECT_EQ(second.driverInterface()->instanceCount, 1);
    uint8_t reply[4];
    uint16_t got = 0;
    dev->reply = [](uint8_t, const std::vector<uint8_t>&) {
        return std::vector<uint8_t>{1, 2, 3, 4};
    };
    // The remaining user can still exchange with the device.
    EXPECT_EQ(second.Exchange(4, 0, 0, nullptr, 0, reply, 4, &got, 100), kOk);

    second.Uninit();
    EXPECT_EQ(dev->closes, 1);
    EXPECT_EQ(Driver::InitializedCount(), 0);
}

TEST_F(SiDriverTest, AttachPicksTheLastCellForWildcardsAndTheFirstOfAFamily) {
    add("orvx2_1", "/l/a");
    auto b = add("ofull_2", "/l/b");
    add("orvx2_3", "/l/c");
    // Changing one byte gives b a GUID different from the other two fakes, so the GUID case below
    // can select it alone.
    b->guid[0] = 0x99;
    SiDriver o1, o2, o3;
    ASSERT_TRUE(o1.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    ASSERT_TRUE(o2.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    ASSERT_TRUE(o3.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));

    struct Case {
        const char* serial;
        std::string guid;
        const char* link;
    } cases[] = {{"*", "*", "/l/c"}, {"orvx2", "*", "/l/a"}, {"*", guidOf(*b), "/l/b"}};
    for (const auto& c : cases) {
        SiDriver d;
        ASSERT_TRUE(d.Init(c.serial, c.guid.c_str(), DeviceOpenModeAttach, NormalAutoUpdate));
        EXPECT_EQ(d.GetLinkName(), c.link) << c.serial << " " << c.guid;
    }
    SiDriver none;
    // There is no oltde cell to attach to, so Init fails. This is logged first as a warning from
    // the attach and then as an error from Init.
    EXPECT_FALSE(none.Init("oltde", "*", DeviceOpenModeAttach, NormalAutoUpdate));
    const auto lines = drainLog();
    EXPECT_TRUE(
        logged(lines,
               "Wrn: Driver::AttachToCurrentDriverInterface: Cannot attach to a device with "
               "the oltde serial and the * GUID"));
    EXPECT_TRUE(logged(lines, "Err: SiDriver::Init: An error in AttachToDevice()"));
}

TEST_F(SiDriverTest, WildcardAttachSkipsExcludedFamiliesUnlessBothAreWildcards) {
    auto p = add("pelqa_1", "/l/p");
    SiDriver owner;
    // An open that names the pelqa family directly succeeds, although a wildcard open passes over
    // that family.
    ASSERT_TRUE(owner.Init("pelqa", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    SiDriver byGuid;
    // An attach with a wildcard serial and a specific GUID does not reach the pelqa cell, while
    // naming the family does.
    EXPECT_FALSE(byGuid.Init("*", guidOf(*p).c_str(), DeviceOpenModeAttach, NormalAutoUpdate));
    SiDriver byFamily;
    EXPECT_TRUE(byFamily.Init("pelqa", "*", DeviceOpenModeAttach, NormalAutoUpdate));
}

TEST_F(SiDriverTest, AlreadyOpenDeviceIsNotOpenedTwiceInOneProcess) {
    auto dev = add("orvx2_1", "/l/a");
    SiDriver first, second;
    ASSERT_TRUE(first.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    // The only device is already open in this process, so a second plain open fails without
    // opening it again.
    EXPECT_FALSE(second.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_EQ(dev->opens, 1);
    // In AttachOrOpen mode, the same request attaches to the existing cell instead.
    ASSERT_TRUE(second.Init("*", "*", DeviceOpenModeAttachOrOpen, NormalAutoUpdate));
    EXPECT_EQ(second.driverInterface(), first.driverInterface());
}

TEST_F(SiDriverTest, SixteenCellsAtMost) {
    // One device more than the table has cells, so that the seventeenth open finds the table full.
    for (int i = 0; i < 17; ++i) add("orvx2_" + std::to_string(i), "/l/n" + std::to_string(i));
    std::vector<std::unique_ptr<SiDriver>> drivers;
    for (int i = 0; i < 16; ++i) {
        drivers.push_back(std::make_unique<SiDriver>());
        ASSERT_TRUE(drivers.back()->Init(-1, NormalAutoUpdate, "*", "*")) << i;
    }
    EXPECT_EQ(Driver::InitializedCount(), 16);
    drainLog();
    SiDriver extra;
    EXPECT_FALSE(extra.Init(-1, NormalAutoUpdate, "*", "*"));
    const auto lines = drainLog();
    EXPECT_TRUE(logged(
        lines,
        "Err: Driver::AddDriverInterface: Insufficient DriverInterface cells, current is 16"));
    EXPECT_TRUE(logged(lines, "Err: SiDriver::OpenDevice: An error in AddDriverInterface()"));
    // The device opened for the seventeenth driver is closed again when no cell is free.
    EXPECT_EQ(backend.devices[16]->opens, backend.devices[16]->closes);

    // Removing a cell packs the table and leaves the others usable.
    drivers[3].reset();
    EXPECT_EQ(Driver::InitializedCount(), 15);
    // Removing the cell at index 3 shifts the later cells down by one, so index 3 now holds /l/n4.
    EXPECT_STREQ(Driver::CellAt(3)->linkName, "/l/n4");
    // The driver that used index 4 still reaches its own device after the shift.
    EXPECT_EQ(drivers[4]->GetLinkName(), "/l/n4");
    EXPECT_TRUE(extra.Init(-1, NormalAutoUpdate, "*", "*"));
    // The freed /l/n3 is the first device not open, so the new wildcard open takes it.
    EXPECT_EQ(extra.GetLinkName(), "/l/n3");
    drivers.clear();
    extra.Uninit();
}

TEST_F(SiDriverTest, DeviceHeldByAnotherProcessIsPassedOver) {
    add("orvx2_1", "/l/held");
    auto free = add("orvx2_2", "/l/free");
    // The driver and the child process must compute the same lock path for the flock to collide.
    const std::string path =
        DeviceLock::lockDirectory(nullptr) + "/" + DeviceLock::lockFileName("/l/held");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The child holds an exclusive flock on the held device's lock file. It reports through ready
    // whether it got the lock, then waits on release before it exits, which frees the lock.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    // The driver calls below run only once the child really holds the lock.
    ASSERT_EQ(ok, 'y');

    {
        SiDriver d;
        ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
        EXPECT_EQ(d.GetLinkName(), "/l/free");
        // The held device is passed over before it is opened at all, based only on its lock.
        EXPECT_EQ(backend.devices[0]->opens, 0) << "the held device was touched";
        EXPECT_TRUE(logged(drainLog(),
                           "Wrn: SiDriver::OpenDevice: The /l/held device is in use by another "
                           "process, passed over"));
        // With the free one taken too, nothing is left.
        SiDriver other;
        // The free device is now taken by d in this process, and the held one by the child, so no
        // device is left to open.
        EXPECT_FALSE(other.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    }
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);

    SiDriver after;
    ASSERT_TRUE(after.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    // Once the child has exited, its lock is gone and the device that was held can be opened.
    EXPECT_EQ(after.GetLinkName(), "/l/held");
    (void)free;
}

TEST_F(SiDriverTest, OpenDeviceIsLockedAgainstOtherProcessesUntilTheLastUserLeaves) {
    add("orvx2_1", "/l/mine");
    const std::string path =
        DeviceLock::lockDirectory(nullptr) + "/" + DeviceLock::lockFileName("/l/mine");
    // flock locks belong to the open file description, so a new open() in this same process
    // conflicts with the driver's lock just as another process would.
    auto otherProcessCanTake = [&] {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        const bool took = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return took;
    };
    SiDriver a, b;
    ASSERT_TRUE(a.Init(-1, NormalAutoUpdate, "*", "*"));
    // The second driver shares the first driver's device, so the lock must outlive the first
    // Uninit and end only with the last one.
    ASSERT_TRUE(b.Init(1, NormalAutoUpdate, "*", "*"));
    EXPECT_FALSE(otherProcessCanTake());
    a.Uninit();
    EXPECT_FALSE(otherProcessCanTake());
    b.Uninit();
    EXPECT_TRUE(otherProcessCanTake());
}

// --- Exchange -------------------------------------------------------------------

TEST_F(SiDriverTest, ExchangeSendsTheHeaderThenPayloadInChunksOf51) {
    auto dev = add("orvx2_1", "/l/a");
    auto d = openOne();
    const auto payload = bytes(120);
    // The 7-byte header is request, value (low byte first), index (low byte first) and payload
    // length (low byte first). 0x1234 becomes 34 12, and 120 becomes 120 0. The 120 payload bytes
    // then go out as 51 + 51 + 18.
    EXPECT_EQ(d->Exchange(0x08, 0x1234, 0xABCD, payload.data(), 120, nullptr, 0, nullptr, 100),
              kOk);
    EXPECT_THAT(dev->writeSizes(), ElementsAre(7, 51, 51, 18));
    EXPECT_THAT(dev->writes[0], ElementsAre(0x08, 0x34, 0x12, 0xCD, 0xAB, 120, 0));
    std::vector<uint8_t> sent;
    for (size_t i = 1; i < dev->writes.size(); ++i)
        sent.insert(sent.end(), dev->writes[i].begin(), dev->writes[i].end());
    EXPECT_EQ(sent, payload);
    // With a receive length of 0, nothing is read back.
    EXPECT_TRUE(dev->readSizes.empty());
}

TEST_F(SiDriverTest, ExchangeWithoutReplyLeavesReceivedLengthAlone) {
    add("orvx2_1", "/l/a");
    auto d = openOne();
    uint16_t got = 0xBEEF;
    uint8_t buffer[4];
    EXPECT_EQ(d->Exchange(0x01, 0, 0, nullptr, 0, buffer, 0, &got, 100), kOk);
    // With no reply requested, receivedLength is not written at all, so its earlier value remains.
    EXPECT_EQ(got, 0xBEEF);
}

TEST_F(SiDriverTest, ExchangeReadsTheReplyWithItsOwnTimeout) {
    auto dev = add("orvx2_1", "/l/a");
    dev->reply = [](uint8_t request, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> r(payload.size() + 1);
        r[0] = request;
        std::copy(payload.begin(), payload.end(), r.begin() + 1);
        return r;
    };
    auto d = openOne();
    const uint8_t query[4] = {9, 8, 7, 6};
    uint8_t reply[5] = {};
    uint16_t got = 0;
    ASSERT_EQ(d->Exchange(0x0E, 0, 0, query, 4, reply, 5, &got, 250), kOk);
    EXPECT_EQ(got, 5);
    EXPECT_THAT(reply, ElementsAre(0x0E, 9, 8, 7, 6));
    ASSERT_EQ(dev->readTimeouts.size(), 1u);
    // The read uses the caller's 250 time-out, while the second value of the pair is 10000.
    EXPECT_EQ(dev->readTimeouts[0], std::make_pair(250u, 10000u));
}

TEST_F(SiDriverTest, ExchangeFailures) {
    auto dev = add("orvx2_1", "/l/a");
    auto d = openOne();
    uint8_t reply[8];
    uint16_t got = 0xBEEF;

    // Nothing comes back in time.
    EXPECT_EQ(d->Exchange(0x30, 0, 0, nullptr, 0, reply, 8, &got, 50), kFail);
    // On a time-out with nothing received, the received length is set to 0.
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(logged(drainLog(), "Wrn: SiDriver::Exchange: SI_READ_TIMED_OUT"));

    // Part of it comes back: the caller still sees those bytes.
    dev->reply = [](uint8_t, const std::vector<uint8_t>&) { return std::vector<uint8_t>{1, 2, 3}; };
    EXPECT_EQ(d->Exchange(0x30, 0, 0, nullptr, 0, reply, 8, &got, 50), kFail);
    // Three of the eight requested bytes arrived. The call fails, but it reports 3 so the caller
    // can use them.
    EXPECT_EQ(got, 3);
    dev->reply = nullptr;

    // The receive queue overflowed or overran.
    dev->extraQueued = 65536;
    EXPECT_EQ(d->Exchange(0x30, 0, 0, nullptr, 0, reply, 8, &got, 50), kFail);
    EXPECT_TRUE(logged(drainLog(), "Err: SiDriver::Exchange: Overflow, dwBytesInBuffer 65536"));
    dev->extraQueued = 0;
    // A flagged overrun also fails the exchange.
    dev->overrun = true;
    EXPECT_EQ(d->Exchange(0x30, 0, 0, nullptr, 0, reply, 8, &got, 50), kFail);
    dev->overrun = false;

    // Bad arguments never reach the device.
    dev->clearRecord();
    // Each of these argument errors is caught before anything is written, and each has its own log
    // line.
    EXPECT_EQ(d->Exchange(1, 0, 0, nullptr, 3, nullptr, 0, nullptr, 50), kFail);
    EXPECT_EQ(d->Exchange(1, 0, 0, nullptr, 0, nullptr, 2, &got, 50), kFail);
    EXPECT_EQ(d->Exchange(1, 0, 0, nullptr, 0, reply, 2, nullptr, 50), kFail);
    EXPECT_TRUE(dev->writes.empty());
    const auto lines = drainLog();
    EXPECT_TRUE(
        logged(lines, "Err: SiDriver::Exchange: sendData is NULL, but sendDataLength is 3"));
    EXPECT_TRUE(logged(
        lines, "Err: SiDriver::Exchange: receiveData is NULL, but receiveDataMaxLength is 2"));
    EXPECT_TRUE(logged(lines, "Err: SiDriver::Exchange: receivedLength is NULL"));

    SiDriver unopened;
    // Every I/O entry point of an unopened driver fails with its own "not connected" line.
    // Transfer also sets the moved count to 0.
    EXPECT_EQ(unopened.Exchange(1, 0, 0, nullptr, 0, reply, 2, &got, 50), kFail);
    EXPECT_EQ(unopened.SendCommand(uint8_t{1}), -1);
    EXPECT_EQ(unopened.ReadPipe(reply, 2, 10, true), -1);
    uint32_t moved = 5;
    EXPECT_EQ(unopened.Transfer(0, 1, 0, reply, 2, &moved, nullptr, 10), -1);
    EXPECT_EQ(moved, 0u);
    const auto notConnected = drainLog();
    EXPECT_TRUE(logged(notConnected, "Err: SiDriver::Exchange: A device was not connected"));
    EXPECT_TRUE(logged(notConnected, "Err: SiDriver::SendCommand: A device was not connected"));
    EXPECT_TRUE(logged(notConnected, "Err: SiDriver::ReadPipe: A device was not connected"));
    EXPECT_TRUE(logged(notConnected, "Err: SiDriver::Transfer: A device was not connected"));
}

// --- Pipes, Transfer, reset ----------------------------------------------------

TEST_F(SiDriverTest, ReadPipeReturnsWhatArrivedAndReadsInPiecesOf50000) {
    auto dev = add("orvx2_1", "/l/a");
    auto d = openOne();
    dev->queue(bytes(300));
    std::vector<uint8_t> buffer(120000);
    // A request for 512 bytes returns the 300 that arrived.
    EXPECT_EQ(d->ReadPipe(buffer.data(), 512, 100, true), 300);
    EXPECT_FALSE(loggedContaining(drainLog(), "SI_READ_TIMED_OUT"));
    // An empty read returns 0, and here a time-out warning is logged.
    EXPECT_EQ(d->ReadPipe(buffer.data(), 10, 100, false), 0);
    EXPECT_TRUE(logged(drainLog(), "Wrn: SiDriver::ReadPipe: SI_READ_TIMED_OUT"));

    dev->queue(std::vector<uint8_t>(50000, 1));
    dev->queue(std::vector<uint8_t>(10000, 2));
    dev->readSizes.clear();
    // A 60000-byte read is split into reads of at most 50000 bytes, and both pieces land back to
    // back in the buffer.
    EXPECT_EQ(d->ReadPipe(buffer.data(), 60000, 100, true), 60000);
    EXPECT_THAT(dev->readSizes, ElementsAre(50000, 10000));
    EXPECT_EQ(buffer[49999], 1);
    EXPECT_EQ(buffer[50000], 2);

    // A queue of 70000 bytes is reported as an overflow. The read returns -1 and flushes once.
    dev->extraQueued = 70000;
    const int flushesBefore = dev->flushes;
    EXPECT_EQ(d->ReadPipe(buffer.data(), 10, 100, true), -1);
    EXPECT_TRUE(logged(drainLog(), "Err: SiDriver::ReadPipe: Overflow, dwBytesInBuffer 70000"));
    // The broken data go, or the bridge would answer every later read the
    // same way.
    EXPECT_EQ(dev->flushes, flushesBefore + 1);
}

TEST_F(SiDriverTest, SendCommandAndWritePipeUseTheDriversTemplate) {
    auto dev = add("orvx2_1", "/l/a");
    auto d = openOne();
    EXPECT_EQ(d->SendCommand(uint8_t{0x01}), 0);
    const uint8_t data[3] = {7, 8, 9};
    EXPECT_EQ(d->WritePipe(data, 3), 3);
    // A zero-length WritePipe returns 0 but still sends its header, which makes four writes in
    // all.
    EXPECT_EQ(d->WritePipe(nullptr, 0), 0);
    ASSERT_EQ(dev->writes.size(), 4u);
    EXPECT_THAT(dev->writes[0], ElementsAre(0x01, 0, 0, 1, 0, 0, 0));
    // The header carries the last command code and the payload length.
    EXPECT_THAT(dev->writes[1], ElementsAre(0x01, 0, 0, 1, 0, 3, 0));
    EXPECT_THAT(dev->writes[2], ElementsAre(7, 8, 9));
    EXPECT_EQ(d->GetCommandHeader()[0], 0x40);
}

TEST_F(SiDriverTest, TransferWritesHeaderAndPayloadAndReadsUntilFull) {
    auto dev = add("orvx2_1", "/l/a");
    auto d = openOne();
    const uint8_t setup[8] = {0x40, 0x05, 1, 0, 2, 0, 12, 0};
    const auto payload = bytes(12, 100);
    uint32_t moved = 0;
    // Direction 0 sends the setup packet without its first byte as the 7-byte header, then the
    // payload as one write. It reports all 12 bytes as moved.
    EXPECT_EQ(d->Transfer(0, 0, 0, const_cast<uint8_t*>(payload.data()), 12, &moved, setup, 1000),
              SI_SUCCESS);
    EXPECT_EQ(moved, 12u);
    EXPECT_THAT(dev->writes[0], ElementsAre(0x05, 1, 0, 2, 0, 12, 0));
    EXPECT_EQ(dev->writes[1], payload);

    dev->queue(bytes(3460));
    std::vector<uint8_t> frame(3460);
    // Direction 1 reads until all 3460 requested bytes have arrived.
    EXPECT_EQ(d->Transfer(0, 1, 0, frame.data(), 3460, &moved, setup, 1000), SI_SUCCESS);
    EXPECT_EQ(moved, 3460u);
    EXPECT_EQ(frame, bytes(3460));

    // Short data: the last read's time-out status and what did arrive.
    dev->queue(bytes(10));
    // Only 10 of the 20 requested bytes arrive. The call returns the last read's time-out status
    // and reports the 10 bytes as moved.
    EXPECT_EQ(d->Transfer(0, 1, 0, frame.data(), 20, &moved, setup, 1000), SI_READ_TIMED_OUT);
    EXPECT_EQ(moved, 10u);

    // A write with neither setup packet nor payload fails.
    EXPECT_EQ(d->Transfer(0, 0, 0, nullptr, 0, &moved, nullptr, 1000), -1);
}

TEST_F(SiDriverTest, TransferAnswersAnOverrunWithResetAndFlush) {
    auto dev = add("orvx2_1", "/l/a");
    auto d = openOne();
    dev->queue(bytes(40));
    dev->overrun = true;
    const int flushesBefore = dev->flushes;
    uint8_t buffer[16];
    uint32_t moved = 0;
    // After an overrun, Transfer fails, clears the overrun, flushes and sends an all-zero 7-byte
    // header.
    EXPECT_EQ(d->Transfer(0, 1, 0, buffer, 16, &moved, nullptr, 100), -1);
    EXPECT_GT(dev->flushes, flushesBefore);
    EXPECT_FALSE(dev->overrun);
    ASSERT_FALSE(dev->writes.empty());
    EXPECT_THAT(dev->writes[0], ElementsAre(0, 0, 0, 0, 0, 0, 0));
}

TEST_F(SiDriverTest, ResetDeviceStopsAndDrains) {
    auto dev = add("orvx2_1", "/l/a");
    auto d = openOne();
    dev->queue(bytes(25));
    d->ResetDevice();
    // The reset sends only an all-zero header, then reads until nothing is left.
    EXPECT_THAT(dev->writeSizes(), ElementsAre(7));
    EXPECT_THAT(dev->writes[0], ElementsAre(0, 0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(dev->rx.empty());
    // 25 queued bytes take 26 reads: one per byte, plus a last read that finds the queue empty.
    // All of these reads use short time-outs.
    EXPECT_EQ(dev->readSizes.size(), 26u);
    EXPECT_EQ(dev->readTimeouts.back(), std::make_pair(10u, 10u));
    const auto lines = drainLog();
    EXPECT_TRUE(logged(lines, "Msg: SiDriver::ResetDevice: Enter"));
    EXPECT_TRUE(logged(lines, "Msg: SiDriver::ResetDevice: Exit"));

    SiDriver unopened;
    unopened.ResetDevice();
    // With no open device, the reset only logs an error.
    EXPECT_TRUE(logged(drainLog(),
                       "Err: SiDriver::ResetDevice: An invalid value of driverInterface->hDevice"));
}

// --- Closing while another thread exchanges ----------------------------------

namespace {

constexpr uint8_t kFrameRequest = 0x33;
// The frame size the fake replies with and the acquirer expects, so that a full frame is counted.
constexpr uint32_t kFrameBytes = 64;

// What an acquisition thread does: ask for a frame, read it, again, until
// the driver says the device is gone.
struct Acquirer {
    // Borrowed reference: the test must keep the driver alive until the thread has been joined.
    SiDriver& driver;
    // Atomic, because the test polls it while the thread increments it.
    std::atomic<int> frames{0};
    // Written by the thread and read only after join.
    int lastResult = 0;
    std::thread thread;

    explicit Acquirer(SiDriver& d) : driver(d) {
        thread = std::thread([this] {
            const uint8_t setup[8] = {0x40, kFrameRequest, 0, 0, 0, 0, 0, 0};
            std::vector<uint8_t> frame(kFrameBytes);
            for (;;) {
                uint32_t moved = 0;
                // Sends the frame request, then reads the frame only if the request succeeded.
                int rc = driver.Transfer(0, 0, 0, nullptr, 0, &moved, setup, 100);
                if (rc == 0)
                    rc = driver.Transfer(0, 1, 0, frame.data(), kFrameBytes, &moved, nullptr, 100);
                // -1 is the status a closed driver returns, and it ends the loop. Time-outs and
                // short frames only start another round.
                if (rc == -1) {
                    lastResult = rc;
                    return;
                }
                // Only complete frames are counted, so the test's wait reflects finished
                // exchanges.
                if (rc == 0 && moved == kFrameBytes) ++frames;
            }
        });
    }
    // Joins if the test did not already do so, so an assertion that returns early never destroys a
    // joinable thread.
    ~Acquirer() {
        if (thread.joinable()) thread.join();
    }
};

void answerFrames(FakeDevice& dev) {
    // Only the frame request gets a reply, of kFrameBytes counting bytes. Any other request gets
    // an empty reply.
    dev.reply = [](uint8_t request, const std::vector<uint8_t>&) {
        return request == kFrameRequest ? bytes(kFrameBytes) : std::vector<uint8_t>();
    };
}

}  // namespace

// Run under TSan: Uninit must neither race with nor free what the transfer
// in flight on the other thread uses.
TEST_F(SiDriverTest, CloseWhileAnotherThreadTransfersRepeatedly) {
    auto dev = add("orvx2_1", "/l/a");
    answerFrames(*dev);
    for (int round = 0; round < 40; ++round) {
        SiDriver d;
        ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate)) << round;
        {
            Acquirer acquirer(d);
            // Close at varying points of the exchange cycle.
            while (acquirer.frames.load() < 1 + round % 4) std::this_thread::yield();
            d.Uninit();
            acquirer.thread.join();
            // Once the device is closed, the acquisition loop must stop with -1 and not hang or
            // crash.
            EXPECT_EQ(acquirer.lastResult, -1) << round;
        }
        EXPECT_FALSE(d.IsDeviceConnected());
        EXPECT_EQ(Driver::InitializedCount(), 0) << round;
        // The fake's counters are updated under its mutex, so they are read under it as well.
        std::lock_guard<std::mutex> lock(dev->mutex);
        EXPECT_EQ(dev->opens, dev->closes) << round;
    }
    // At least one round's acquirer called Transfer after the close and was turned away.
    EXPECT_TRUE(logged(drainLog(), "Err: SiDriver::Transfer: A device was not connected"));
}

// The exchange in flight ends normally before the device is closed; the
// next one fails cleanly.
TEST_F(SiDriverTest, UninitWaitsForTheExchangeInFlight) {
    auto dev = add("orvx2_1", "/l/a");
    answerFrames(*dev);
    auto d = openOne();

    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool reading = false, released = false;
    // The hook runs inside the device read and blocks it until released, which holds one transfer
    // in flight.
    dev->beforeRead = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        reading = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return released; });
    };

    const uint8_t setup[8] = {0x40, kFrameRequest, 0, 0, 0, 0, 0, 0};
    uint32_t moved = 0;
    // The frame request is written first on this thread, so the blocked read on the other thread
    // has a reply to return.
    ASSERT_EQ(d->Transfer(0, 0, 0, nullptr, 0, &moved, setup, 100), 0);
    std::vector<uint8_t> frame(kFrameBytes);
    int result = -2;
    uint32_t frameMoved = 0;
    std::thread acquisition([&] {
        result = d->Transfer(0, 1, 0, frame.data(), kFrameBytes, &frameMoved, nullptr, 100);
    });
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        // Waits until the read is actually in progress before starting Uninit.
        gateChanged.wait(lock, [&] { return reading; });
    }
    std::atomic<bool> closed{false};
    // Uninit runs on a separate thread so this thread can watch whether it returns while the read
    // is still held.
    std::thread gui([&] {
        d->Uninit();
        closed = true;
    });
    // Uninit cannot be done while the read is held; a short look suffices
    // to catch one that does not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed.load());
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        // The device must not be closed while the read is held.
        EXPECT_EQ(dev->closes, 0);
    }
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        // The flag is set under the gate mutex, so the hook's wait cannot miss it.
        released = true;
    }
    gateChanged.notify_all();
    acquisition.join();
    gui.join();
    dev->beforeRead = nullptr;

    // The held read finishes with a full frame, and only then does Uninit close the device,
    // exactly once.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(frameMoved, kFrameBytes);
    EXPECT_EQ(frame, bytes(kFrameBytes));
    EXPECT_EQ(dev->closes, 1);
    // A transfer after the close fails and reports 0 bytes moved.
    EXPECT_EQ(d->Transfer(0, 1, 0, frame.data(), kFrameBytes, &frameMoved, nullptr, 100), -1);
    EXPECT_EQ(frameMoved, 0u);
}
