// Device removal and arrival against the virtual instrument: the bench
// announces unplug and replug on its own thread, as the bridge does for a
// real instrument.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "scopecore/engine/receive_thread.h"
#include "scopecore/link/device_notification.h"
#include "scopecore/link/si_driver.h"
#include "simulator/bench.h"
#include "tests/scopecore/link/log_capture.h"

using namespace scopecore::link;
using scopecore::test::drainLog;
using scopecore::test::logged;
using scopecore::test::loggedContaining;

namespace {

const std::string kFirst = "orvx2_000001";
const std::string kSecond = "orvx2_000002";
const std::string kFirstLink = "usb:1-1";
const std::string kSecondLink = "usb:1-2";

class HotplugTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test runs in a process of its own, in parallel with others
        // that use the same link names: each gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string dir =
            runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::mkdir(dir.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        drainLog();
    }
    void TearDown() override {
        EXPECT_EQ(Driver::InitializedCount(), 0) << "a test left cells in the table";
    }

    // The second instrument comes first on the bus, so that "the first of
    // the family" is never the one that went away.
    static void configure(const nlohmann::json& second = {}) {
        nlohmann::json secondDevice = {{"serial", kSecond}, {"link", kSecondLink}};
        for (auto& [key, value] : second.items()) secondDevice[key] = value;
        bench().configure(nlohmann::json{
            {"speed", "max"},
            {"devices", {secondDevice, {{"serial", kFirst}, {"link", kFirstLink}}}}});
    }
    static sim::Bench& bench() { return sim::Bench::instance(); }

    // Gathers the log until `line` appears; the hot-plug thread works on
    // its own time. The bound only keeps a broken build from hanging.
    bool waitForLine(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& l : drainLog()) lines.push_back(l);
            if (logged(lines, line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    template <class Condition>
    static bool waitFor(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    static bool firmwareInfoAnswers(SiDriver& d) {
        uint8_t reply[5] = {};
        uint16_t got = 0;
        return d.Exchange(0x0A, 0, 0, nullptr, 0, reply, sizeof reply, &got, 200) == kOk &&
               got == 5;
    }

    std::vector<std::string> lines;
};

}  // namespace

// Unplug and replug of the open instrument, with another instrument of the
// same family free on the bus and first in the bridge's order: the driver
// comes back to its own instrument, and the other one stays untouched.
TEST_F(HotplugTest, ReplugReopensTheSameInstrumentAndLeavesTheOtherAlone) {
    configure({{"faults", {{"unplugged", true}}}});
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    ASSERT_EQ(d.GetLinkName(), kFirstLink);
    const std::string guid = d.GetGuidText();
    ASSERT_FALSE(guid.empty());
    bench().replug(kSecond);
    ASSERT_TRUE(bench().waitForEvents());
    drainLog();

    bench().unplug(kFirst);
    ASSERT_TRUE(
        waitForLine("Wrn: SiDriver::OnDeviceRemoved: The orvx2 " + guid + " device was removed"));
    EXPECT_TRUE(
        logged(lines, "Wrn: DeviceNotification::OnDeviceChange: The usb:1-1 device was removed"));
    EXPECT_FALSE(d.IsDeviceConnected());
    EXPECT_FALSE(firmwareInfoAnswers(d));
    EXPECT_TRUE(waitForLine("Err: SiDriver::Exchange: A device was not connected"));

    bench().replug(kFirst);
    ASSERT_TRUE(
        waitForLine("Wrn: SiDriver::OnDeviceChange: The orvx2 " + guid + " device was arrival"));
    EXPECT_TRUE(
        logged(lines, "Wrn: DeviceNotification::OnDeviceChange: The usb:1-1 device was arrival"));
    EXPECT_TRUE(d.IsDeviceConnected());
    EXPECT_TRUE(bench().status(kFirst).open);
    EXPECT_FALSE(bench().status(kSecond).open) << "the other instrument was opened";
    EXPECT_TRUE(firmwareInfoAnswers(d));
    EXPECT_EQ(d.GetGuidText(), guid);

    // And once more: the reopened handle is watched like the first.
    bench().unplug(kFirst);
    ASSERT_TRUE(waitFor([&] { return !d.IsDeviceConnected(); }));
    bench().replug(kFirst);
    ASSERT_TRUE(waitFor([&] { return d.IsDeviceConnected(); }));
    EXPECT_TRUE(firmwareInfoAnswers(d));
    d.Uninit();
    EXPECT_FALSE(bench().status(kFirst).open);
}

// Another instrument put into the same socket reports the same path: it is
// not taken, and the driver waits for its own.
TEST_F(HotplugTest, AnotherInstrumentOnTheSamePathIsNotTaken) {
    configure({{"link", kFirstLink}, {"faults", {{"unplugged", true}}}});
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    bench().unplug(kFirst);
    ASSERT_TRUE(waitFor([&] { return !d.IsDeviceConnected(); }));

    bench().replug(kSecond);
    ASSERT_TRUE(waitForLine("Err: SiDriver::OnDeviceChange: An error in OpenDevice()"));
    EXPECT_FALSE(d.IsDeviceConnected());
    EXPECT_FALSE(bench().status(kSecond).open);

    bench().unplug(kSecond);
    bench().replug(kFirst);
    ASSERT_TRUE(waitFor([&] { return d.IsDeviceConnected(); }));
    EXPECT_TRUE(firmwareInfoAnswers(d));
    EXPECT_TRUE(bench().status(kFirst).open);
    d.Uninit();
}

// A broadcast for another device path leaves this driver untouched, and an
// arrival while connected only logs.
TEST_F(HotplugTest, OtherDevicesEventsAndRepeatedArrivalChangeNothing) {
    configure();
    SiDriver d;
    ASSERT_TRUE(d.Init(kFirst.substr(0, 5).c_str(), "*", DeviceOpenModeOpen, NormalAutoUpdate));
    ASSERT_EQ(d.GetLinkName(), kSecondLink);
    SiDriver other;
    ASSERT_TRUE(other.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    ASSERT_EQ(other.GetLinkName(), kFirstLink);
    drainLog();

    bench().unplug(kFirst);
    ASSERT_TRUE(waitFor([&] { return !other.IsDeviceConnected(); }));
    bench().replug(kFirst);
    ASSERT_TRUE(waitFor([&] { return other.IsDeviceConnected(); }));
    EXPECT_TRUE(d.IsDeviceConnected());
    EXPECT_TRUE(firmwareInfoAnswers(d));
    EXPECT_TRUE(firmwareInfoAnswers(other));
    for (auto& l : drainLog()) lines.push_back(l);
    EXPECT_FALSE(loggedContaining(lines, "usb:1-2")) << "the other path's events reached d";

    d.OnDeviceArrival();
    EXPECT_TRUE(waitForLine("Wrn: SiDriver::OnDeviceArrival: The device was connected already"));
    EXPECT_TRUE(d.IsDeviceConnected());
    EXPECT_TRUE(firmwareInfoAnswers(d));
    other.Uninit();
    d.Uninit();
}

// A driver that opened one instrument and then moves to another takes no
// watch along: the first instrument's events must not touch the second.
TEST_F(HotplugTest, DriverThatMovesOnLeavesItsWatchBehind) {
    configure();
    SiDriver opener, stays, second;
    ASSERT_TRUE(opener.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    ASSERT_EQ(opener.GetLinkName(), kSecondLink);
    ASSERT_TRUE(second.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    ASSERT_EQ(second.GetLinkName(), kFirstLink);
    ASSERT_TRUE(
        stays.Init("*", opener.GetGuidText().c_str(), DeviceOpenModeAttach, NormalAutoUpdate));
    ASSERT_TRUE(
        opener.Init("*", second.GetGuidText().c_str(), DeviceOpenModeAttach, NormalAutoUpdate));
    ASSERT_EQ(opener.GetLinkName(), kFirstLink);
    drainLog();

    bench().unplug(kSecond);
    ASSERT_TRUE(bench().waitForEvents());
    // Give a stray watch time to act before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(second.IsDeviceConnected());
    EXPECT_TRUE(firmwareInfoAnswers(second));
    EXPECT_TRUE(firmwareInfoAnswers(opener));
    for (auto& l : drainLog()) lines.push_back(l);
    EXPECT_FALSE(loggedContaining(lines, "SiDriver::OnDevice")) << testing::PrintToString(lines);
    bench().replug(kSecond);
    stays.Uninit();
    opener.Uninit();
    second.Uninit();
}

// Around a firmware upload the device leaves and comes back on purpose: a
// disabled watch reports nothing, and an enabled one works as before.
TEST_F(HotplugTest, DisabledWatchReportsNothing) {
    configure({{"faults", {{"unplugged", true}}}});
    SiDriver d;
    ASSERT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_TRUE(d.notification().IsEnabled());
    ASSERT_TRUE(d.notification().DisableNotification());
    EXPECT_TRUE(d.notification().IsCreated());
    EXPECT_FALSE(d.notification().IsEnabled());
    drainLog();

    bench().unplug(kFirst);
    bench().replug(kFirst);
    ASSERT_TRUE(bench().waitForEvents());
    // The events were dropped when they came in, on the bench's thread.
    for (auto& l : drainLog()) lines.push_back(l);
    EXPECT_FALSE(loggedContaining(lines, "OnDeviceChange")) << testing::PrintToString(lines);
    EXPECT_TRUE(d.IsDeviceConnected());

    ASSERT_TRUE(d.notification().EnableNotification());
    EXPECT_TRUE(d.notification().EnableNotification()) << "enabling twice is harmless";
    bench().unplug(kFirst);
    ASSERT_TRUE(waitFor([&] { return !d.IsDeviceConnected(); }));
    bench().replug(kFirst);
    ASSERT_TRUE(waitFor([&] { return d.IsDeviceConnected(); }));
    EXPECT_TRUE(firmwareInfoAnswers(d));
    d.Uninit();
    EXPECT_FALSE(d.notification().IsCreated());
}

TEST_F(HotplugTest, WatchWithoutRegistration) {
    DeviceNotification n(nullptr);
    EXPECT_FALSE(n.IsCreated());
    EXPECT_FALSE(n.EnableNotification());
    EXPECT_TRUE(logged(drainLog(),
                       "Err: DeviceNotification::EnableNotification: Impossible at an unspecifyed "
                       "state"));
    EXPECT_TRUE(n.DisableNotification());
    n.DestroyDeviceNotification();
    ASSERT_TRUE(n.CreateDeviceNotification("usb:9-9"));
    EXPECT_EQ(n.linkName(), "usb:9-9");
    ASSERT_TRUE(n.CreateDeviceNotification("usb:9-8")) << "a second create replaces the first";
    EXPECT_EQ(n.linkName(), "usb:9-8");
    n.DestroyDeviceNotification();
    EXPECT_EQ(n.linkName(), "");
}

// The client closes while the instrument is unplugged and replugged under
// it. Run under TSan: neither the close nor the hot-plug thread may touch
// what the other frees, and every handle ends closed.
TEST_F(HotplugTest, CloseWhileUnpluggingAndReplugging) {
    configure({{"faults", {{"unplugged", true}}}});
    for (int round = 0; round < 40; ++round) {
        bench().replug(kFirst);
        ASSERT_TRUE(bench().waitForEvents());
        auto d = std::make_unique<SiDriver>();
        ASSERT_TRUE(d->Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate)) << round;
        std::atomic<int> flips{0};
        std::thread plug([&] {
            for (int i = 0; i <= round % 4; ++i) {
                bench().unplug(kFirst);
                std::this_thread::sleep_for(std::chrono::microseconds(150 * ((round + i) % 5)));
                bench().replug(kFirst);
                std::this_thread::sleep_for(std::chrono::microseconds(250 * ((round + i) % 3)));
                ++flips;
            }
        });
        // Close at varying points: at once, or once the device has come
        // and gone under the driver, while its events are still on the way.
        const int closeAfter = std::min(round % 3, round % 4 + 1);
        waitFor([&] { return flips.load() >= closeAfter; });
        if (round % 2) d->Uninit();
        d.reset();  // else the destructor closes by itself
        plug.join();
        EXPECT_EQ(Driver::InitializedCount(), 0) << round;
    }
    ASSERT_TRUE(bench().waitForEvents());
    EXPECT_FALSE(bench().status(kFirst).open) << "a handle was left open";
    EXPECT_FALSE(bench().status(kSecond).open);

    SiDriver d;
    EXPECT_TRUE(d.Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
    EXPECT_EQ(d.GetLinkName(), kFirstLink);
}

// The receive thread reads the pipe of a driver whose instrument is
// unplugged and replugged, and which is closed under it at the end. The
// stream counts as lost, the outage does not flood the log, and nothing
// crashes or races (run under TSan).
TEST_F(HotplugTest, ReceiveThreadAcrossUnplugAndClose) {
    configure({{"faults", {{"unplugged", true}}}});
    for (int round = 0; round < 6; ++round) {
        auto d = std::make_unique<SiDriver>();
        ASSERT_TRUE(d->Init("*", "*", DeviceOpenModeOpen, NormalAutoUpdate));
        drainLog();
        lines.clear();
        {
            scopecore::engine::OscReceiveThread receiver(
                std::make_shared<scopecore::engine::DriverPipeReader>(d.get()), 2000);
            receiver.Resume();
            bench().unplug(kFirst);
            ASSERT_TRUE(waitFor([&] { return !d->IsDeviceConnected(); }));
            ASSERT_TRUE(waitFor([&] { return receiver.IsLost(); }));
            // Long enough for dozens of retries.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            receiver.ClearLost();
            bench().replug(kFirst);
            ASSERT_TRUE(waitFor([&] { return d->IsDeviceConnected(); }));
            // The instrument sends nothing unasked: a silent stream.
            ASSERT_TRUE(waitFor([&] { return receiver.IsLost(); }));
            if (round % 2) d->Uninit();  // closed under the reading thread
        }
        d.reset();
        for (auto& l : drainLog()) lines.push_back(l);
        EXPECT_LE(std::count(lines.begin(), lines.end(),
                             "Err: SiDriver::ReadPipe: A device was not connected"),
                  2);
        EXPECT_LE(std::count(lines.begin(), lines.end(),
                             "Err: OscReceiveThread::InternalExecute: An error in ReadPipe()"),
                  1);
        bench().replug(kFirst);
        ASSERT_TRUE(bench().waitForEvents());
    }
    EXPECT_EQ(scopecore::engine::CAAsyncObject::ThreadsLeftBehind(), 0);
    EXPECT_FALSE(bench().status(kFirst).open);
}
