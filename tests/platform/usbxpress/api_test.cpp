// The bridge API over an injected backend: argument checks, handles,
// time-outs, product strings, hot-plug fan-out and use from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbxpress/SiUSBXp.h"
#include "platform/usbxpress/backend.h"
#include "tests/platform/usbxpress/fake_backend.h"

using usbx::test::FakeBackend;
using usbx::test::LinkProbe;

namespace {

class BridgeApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake is a member, so it lives exactly as long as the fixture; TearDown must hand the
        // library nullptr before the fixture and its fake are destroyed.
        usbx::setBackendForTesting(&fake);
        // Timeouts belong to the process and some tests change them, so each test starts again
        // from 1000 ms for reads and writes.
        ASSERT_EQ(SI_SetTimeouts(1000, 1000), SI_SUCCESS);
    }
    void TearDown() override { usbx::setBackendForTesting(nullptr); }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void; a failed open therefore returns a null handle and the test carries on with
    // it.
    SI_HANDLE open(uint32_t n = 0) {
        SI_HANDLE h = nullptr;
        EXPECT_EQ(SI_Open(n, &h), SI_SUCCESS);
        return h;
    }

    // Devices 0 and 1 open normally, device 2 refuses with SI_DEVICE_IO_FAILED, and index 3 does
    // not exist, so opening it gives SI_DEVICE_NOT_FOUND.
    FakeBackend fake{{{"orvx2_0001", "usb:1-2"},
                      {"oltde_0002", "usb:1-3"},
                      {"ofull_0003", "usb:1-4", SI_DEVICE_IO_FAILED}}};
};

bool timeoutsAreDefault() {
    uint32_t r = 0, w = 0;
    return SI_GetTimeouts(&r, &w) == SI_SUCCESS && r == 1000 && w == 1000;
}

// The "threadsafe" style re-runs the test binary for the death test, so the child sees the
// library's initial timeouts; it exits 0 only when both are still 1000.
TEST(BridgeDefaults, TimeoutsStartAtOneSecond) {
    // A fresh process: another test may already have changed the values.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(timeoutsAreDefault() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The link is opened before the timeouts change, so the checks prove the values are taken when
// each call starts, not when the handle was opened.
TEST_F(BridgeApi, TimeoutsInForceWhenACallStartsReachTheLink) {
    SI_HANDLE h = open();
    auto probe = fake.lastProbe();
    uint8_t buf[4] = {1, 2, 3, 4};
    uint32_t n = 0;

    // Read and write get different values, so passing one in place of the other would be caught.
    ASSERT_EQ(SI_SetTimeouts(250, 40), SI_SUCCESS);
    SI_Write(h, buf, 4, &n);
    SI_Read(h, buf, 4, &n);
    EXPECT_EQ(probe->lastReadTimeout, 250u);
    EXPECT_EQ(probe->lastWriteTimeout, 40u);

    // Set from another thread: the values belong to the process, not to a
    // thread or a handle.
    std::thread([] { SI_SetTimeouts(7, 9000); }).join();
    // Opened after the change on device 1; fake.lastProbe() below is this handle's probe, while
    // `probe` still belongs to `h`.
    SI_HANDLE other = open(1);
    SI_Write(h, buf, 4, &n);
    SI_Read(other, buf, 4, &n);
    EXPECT_EQ(probe->lastWriteTimeout, 9000u);
    EXPECT_EQ(fake.lastProbe()->lastReadTimeout, 7u);

    uint32_t r = 0, w = 0;
    ASSERT_EQ(SI_GetTimeouts(&r, &w), SI_SUCCESS);
    EXPECT_EQ(r, 7u);
    EXPECT_EQ(w, 9000u);
    SI_Close(h);
    SI_Close(other);
}

// One length to try on both read and write: the status expected, and whether the call should get
// as far as the fake link.
struct LengthCase {
    uint32_t count;
    SI_STATUS status;
    bool reachesLink;
};

TEST_F(BridgeApi, ReadAndWriteRefuseCountsOutsideTheLimits) {
    // Zero, one past the limit and the largest uint32_t must all be refused before the link; 1 and
    // exactly SI_MAX_READ_SIZE must pass. Write is held to the same bounds as read.
    const LengthCase cases[] = {
        {0, SI_INVALID_REQUEST_LENGTH, false},
        {SI_MAX_READ_SIZE + 1, SI_INVALID_REQUEST_LENGTH, false},
        {0xFFFFFFFFu, SI_INVALID_REQUEST_LENGTH, false},
        {1, SI_SUCCESS, true},
        {SI_MAX_READ_SIZE, SI_SUCCESS, true},
    };
    SI_HANDLE h = open();
    auto probe = fake.lastProbe();
    // With an endless receive side, accepted reads come back full with SI_SUCCESS instead of
    // timing out.
    probe->endlessRx = true;
    // Large enough for the largest accepted count; the huge count is expected to be refused
    // without touching the buffer.
    std::vector<uint8_t> buf(SI_MAX_READ_SIZE + 16);
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.count);
        int reads = probe->reads, writes = probe->writes;
        // Preset to a junk value so the test proves that a refused call sets the count to 0.
        uint32_t n = 12345;
        EXPECT_EQ(SI_Read(h, buf.data(), c.count, &n), c.status);
        EXPECT_EQ(n, c.status == SI_SUCCESS ? c.count : 0u);
        EXPECT_EQ(probe->reads - reads, c.reachesLink ? 1 : 0);
        n = 12345;
        EXPECT_EQ(SI_Write(h, buf.data(), c.count, &n), c.status);
        EXPECT_EQ(n, c.status == SI_SUCCESS ? c.count : 0u);
        EXPECT_EQ(probe->writes - writes, c.reachesLink ? 1 : 0);
    }
    SI_Close(h);
}

// 300 bytes are queued and 512 are asked for, so the fake answers 300 with SI_READ_TIMED_OUT; the
// API must pass on both the count and the bytes, and leave buf[300] onward untouched (still 0xEE).
TEST_F(BridgeApi, ReadAnswersTimeOutWithWhatArrived) {
    SI_HANDLE h = open();
    auto probe = fake.lastProbe();
    for (int i = 0; i < 300; ++i) probe->rx.push_back(uint8_t(i));
    std::vector<uint8_t> buf(512, 0xEE);
    uint32_t n = 0;
    EXPECT_EQ(SI_Read(h, buf.data(), 512, &n), SI_READ_TIMED_OUT);
    ASSERT_EQ(n, 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(buf[i], uint8_t(i));
    EXPECT_EQ(buf[300], 0xEE);
    SI_Close(h);
}

// The fake claims 999 bytes for an 8-byte read without writing any data; the API must report no
// more than the 8 asked for.
TEST_F(BridgeApi, ABackendClaimingMoreThanAskedIsClamped) {
    SI_HANDLE h = open();
    fake.lastProbe()->reportedGot = 999;
    uint8_t buf[8];
    uint32_t n = 0;
    SI_Read(h, buf, 8, &n);
    EXPECT_EQ(n, 8u);
    SI_Close(h);
}

// The link takes 3 of 10 bytes. A timeout status from the backend passes through, while a short
// write reported as SI_SUCCESS must become SI_WRITE_ERROR; in both cases the count says 3.
TEST_F(BridgeApi, ShortWritesAreNeverASuccess) {
    SI_HANDLE h = open();
    auto probe = fake.lastProbe();
    probe->writeLimit = 3;
    uint8_t buf[10] = {};
    uint32_t n = 0;
    probe->shortWriteStatus = SI_WRITE_TIMED_OUT;
    EXPECT_EQ(SI_Write(h, buf, 10, &n), SI_WRITE_TIMED_OUT);
    EXPECT_EQ(n, 3u);
    probe->shortWriteStatus = SI_SUCCESS;  // a backend that forgot to say so
    EXPECT_EQ(SI_Write(h, buf, 10, &n), SI_WRITE_ERROR);
    EXPECT_EQ(n, 3u);
    SI_Close(h);
}

// 70000 queued bytes is above the fake's 65536 limit, so it reports SI_RX_OVERRUN. The receive
// flag passed to flush is 2, so any non-zero value has to count as a request.
TEST_F(BridgeApi, QueueStateAndFlushPassThrough) {
    SI_HANDLE h = open();
    auto probe = fake.lastProbe();
    probe->rx.assign(70000, 0);
    uint32_t queued = 0, status = 99;
    ASSERT_EQ(SI_CheckRXQueue(h, &queued, &status), SI_SUCCESS);
    EXPECT_EQ(queued, 70000u);
    EXPECT_EQ(status, uint32_t(SI_RX_OVERRUN));
    ASSERT_EQ(SI_FlushBuffers(h, 0, 2), SI_SUCCESS);
    EXPECT_FALSE(probe->lastFlushTx);
    EXPECT_TRUE(probe->lastFlushRx);
    ASSERT_EQ(SI_CheckRXQueue(h, &queued, &status), SI_SUCCESS);
    EXPECT_EQ(queued, 0u);
    SI_Close(h);
}

// The handle is preset to a non-null value so the test sees each failed open reset it to nullptr.
TEST_F(BridgeApi, OpenFailuresComeBackWithoutAHandle) {
    SI_HANDLE h = reinterpret_cast<SI_HANDLE>(0x77);
    EXPECT_EQ(SI_Open(2, &h), SI_DEVICE_IO_FAILED);
    EXPECT_EQ(h, nullptr);
    h = reinterpret_cast<SI_HANDLE>(0x77);
    EXPECT_EQ(SI_Open(3, &h), SI_DEVICE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
}

TEST_F(BridgeApi, InvalidAndClosedHandlesAreRefused) {
    SI_HANDLE closed = open();
    auto closedProbe = fake.lastProbe();
    ASSERT_EQ(SI_Close(closed), SI_SUCCESS);
    // Closing must destroy the link; the probe outlives it because the test holds it.
    EXPECT_TRUE(closedProbe->destroyed);
    // A newer handle must not make the old value valid again.
    SI_HANDLE live = open();
    // If the new handle reused the old value, the closed-handle checks below would be run against
    // a live link.
    ASSERT_NE(live, closed);

    // Null, an arbitrary value, all bits set, the closed handle, and one byte past a live handle:
    // none of them may be taken for a handle.
    const SI_HANDLE bad[] = {nullptr, reinterpret_cast<SI_HANDLE>(0x1234),
                             reinterpret_cast<SI_HANDLE>(~uintptr_t(0)), closed,
                             reinterpret_cast<SI_HANDLE>(reinterpret_cast<uintptr_t>(live) + 1)};
    uint8_t buf[8] = {};
    for (SI_HANDLE h : bad) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        uint32_t n = 5, s = 5;
        EXPECT_EQ(SI_Write(h, buf, 8, &n), SI_INVALID_HANDLE);
        EXPECT_EQ(SI_Read(h, buf, 8, &n), SI_INVALID_HANDLE);
        EXPECT_EQ(SI_CheckRXQueue(h, &n, &s), SI_INVALID_HANDLE);
        EXPECT_EQ(SI_FlushBuffers(h, 1, 1), SI_INVALID_HANDLE);
        EXPECT_EQ(SI_Close(h), SI_INVALID_HANDLE);
    }
    // None of the refused calls may have reached the closed link.
    EXPECT_EQ(closedProbe->reads + closedProbe->writes + closedProbe->flushes, 0);
    uint32_t n = 0;
    // The live handle must still work after all the refusals, and a second close of it must be
    // refused.
    fake.lastProbe()->endlessRx = true;
    EXPECT_EQ(SI_Read(live, buf, 8, &n), SI_SUCCESS);
    EXPECT_EQ(SI_Close(live), SI_SUCCESS);
    EXPECT_EQ(SI_Close(live), SI_INVALID_HANDLE);
}

// Each entry passes exactly one null pointer; every call must return SI_INVALID_PARAMETER, and
// neither read nor write may reach the link.
TEST_F(BridgeApi, NullArgumentsAreRefused) {
    SI_HANDLE h = open();
    uint8_t buf[8] = {};
    uint32_t n = 0;
    SI_HOTPLUG reg = nullptr;
    // A lambda that captures nothing converts to a plain function pointer, as the callback
    // parameter needs.
    auto cb = [](void*, int, const char*) {};
    const std::pair<const char*, std::function<SI_STATUS()>> calls[] = {
        {"GetNumDevices", [] { return SI_GetNumDevices(nullptr); }},
        {"GetProductString", [] { return SI_GetProductString(0, nullptr, 0); }},
        {"Open", [] { return SI_Open(0, nullptr); }},
        {"GetTimeouts read", [&] { return SI_GetTimeouts(nullptr, &n); }},
        {"GetTimeouts write", [&] { return SI_GetTimeouts(&n, nullptr); }},
        {"Write buffer", [&] { return SI_Write(h, nullptr, 8, &n); }},
        {"Write count", [&] { return SI_Write(h, buf, 8, nullptr); }},
        {"Read buffer", [&] { return SI_Read(h, nullptr, 8, &n); }},
        {"Read count", [&] { return SI_Read(h, buf, 8, nullptr); }},
        {"CheckRXQueue bytes", [&] { return SI_CheckRXQueue(h, nullptr, &n); }},
        {"CheckRXQueue status", [&] { return SI_CheckRXQueue(h, &n, nullptr); }},
        {"RegisterHotplug callback", [&] { return SI_RegisterHotplug(nullptr, nullptr, &reg); }},
        {"RegisterHotplug out", [&] { return SI_RegisterHotplug(cb, nullptr, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), SI_INVALID_PARAMETER);
    }
    auto probe = fake.lastProbe();
    EXPECT_EQ(probe->reads + probe->writes, 0);
    SI_Close(h);
}

TEST_F(BridgeApi, ProductStringsAreTerminatedAndCutToTheBuffer) {
    struct Case {
        std::string serial;
        std::string expected;
    };
    // Exactly 255 characters are kept, 256 and 300 are cut to 255, and a 12-byte serial with a NUL
    // at index 5 comes back as its first 5 characters.
    const Case cases[] = {
        {"orvx2_0001", "orvx2_0001"},
        {"", ""},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'b'), std::string(255, 'b')},
        {std::string(300, 'c'), std::string(255, 'c')},
        {std::string("orv25\0hidden", 12), "orv25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial.size());
        fake.setSerial(0, c.serial);
        char buf[400];
        // The fill pattern shows any byte the call writes at or past SI_MAX_DEVICE_STRLEN.
        std::memset(buf, 0x5A, sizeof buf);
        ASSERT_EQ(SI_GetProductString(0, buf, SI_RETURN_SERIAL_NUMBER), SI_SUCCESS);
        // std::string(buf) stops at the first NUL, so this also checks that the result is
        // terminated.
        EXPECT_EQ(std::string(buf), c.expected);
        for (size_t i = SI_MAX_DEVICE_STRLEN; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5A) << i;
    }
}

// A missing device and an unknown option (9) must both fail and still leave an empty string in the
// buffer, because it was filled with 'x' beforehand.
TEST_F(BridgeApi, ProductStringOptionsAndErrors) {
    char buf[SI_MAX_DEVICE_STRLEN];
    ASSERT_EQ(SI_GetProductString(1, buf, SI_RETURN_LINK_NAME), SI_SUCCESS);
    EXPECT_STREQ(buf, "usb:1-3");
    ASSERT_EQ(SI_GetProductString(1, buf, SI_RETURN_VID), SI_SUCCESS);
    EXPECT_STREQ(buf, "10c4");

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(SI_GetProductString(3, buf, SI_RETURN_SERIAL_NUMBER), SI_DEVICE_NOT_FOUND);
    EXPECT_STREQ(buf, "");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(SI_GetProductString(0, buf, 9), SI_INVALID_PARAMETER);
    EXPECT_STREQ(buf, "");

    uint32_t count = 0;
    ASSERT_EQ(SI_GetNumDevices(&count), SI_SUCCESS);
    EXPECT_EQ(count, 3u);
}

// ---- hot-plug ----

struct Seen {
    // Guards events, because callbacks can arrive on threads that fire the fake.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> events;
    void add(int arrived, const char* name) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(arrived, name);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
};

// A plain C callback; the context passed at registration is the Seen that records the event.
void record(void* context, int arrived, const char* name) {
    static_cast<Seen*>(context)->add(arrived, name);
}

// Both registrations get the arrival; after `ra` is removed only `b` gets the departure. Removing
// `ra` again, or removing a made-up value, is refused, and once `rb` is gone `b` stays at 2
// events.
TEST_F(BridgeApi, HotplugFansOutToEveryRegistrationUntilItIsRemoved) {
    Seen a, b;
    SI_HOTPLUG ra = nullptr, rb = nullptr;
    ASSERT_EQ(SI_RegisterHotplug(record, &a, &ra), SI_SUCCESS);
    ASSERT_EQ(SI_RegisterHotplug(record, &b, &rb), SI_SUCCESS);
    EXPECT_NE(ra, rb);

    fake.fire(true, "usb:1-2");
    ASSERT_EQ(SI_UnregisterHotplug(ra), SI_SUCCESS);
    fake.fire(false, "usb:1-2");

    using Events = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(a.events, (Events{{1, "usb:1-2"}}));
    EXPECT_EQ(b.events, (Events{{1, "usb:1-2"}, {0, "usb:1-2"}}));

    EXPECT_EQ(SI_UnregisterHotplug(ra), SI_INVALID_HANDLE);
    EXPECT_EQ(SI_UnregisterHotplug(reinterpret_cast<SI_HOTPLUG>(0xBAD)), SI_INVALID_HANDLE);
    EXPECT_EQ(SI_UnregisterHotplug(rb), SI_SUCCESS);
    fake.fire(true, "usb:1-2");
    EXPECT_EQ(b.size(), 2u);
}

// `calls` counts every entry into the callback; `lateCalls` counts entries that saw the unregister
// flag already set.
struct Racing {
    std::atomic<int> calls{0};
    std::atomic<bool> unregistered{false};
    std::atomic<int> lateCalls{0};
};

void racingCallback(void* context, int, const char*) {
    auto* r = static_cast<Racing*>(context);
    ++r->calls;
    // The yield sits between counting the call and checking the flag, so a callback still running
    // when unregister returns is likely to be counted as late.
    std::this_thread::yield();  // widen the window an unsafe library would leave
    if (r->unregistered) ++r->lateCalls;
}

// Three threads fire without pause, and the test waits for 50 calls so that unregistering happens
// while callbacks are running. Over 20 rounds, unregister must wait for any callback in flight,
// and the count must not grow after it returns.
TEST_F(BridgeApi, NoCallbackRunsAfterUnregisterReturns) {
    for (int round = 0; round < 20; ++round) {
        Racing racing;
        SI_HOTPLUG reg = nullptr;
        ASSERT_EQ(SI_RegisterHotplug(racingCallback, &racing, &reg), SI_SUCCESS);
        std::atomic<bool> stop{false};
        std::vector<std::thread> firers;
        for (int t = 0; t < 3; ++t) {
            firers.emplace_back([&] {
                while (!stop) fake.fire(true, "usb:1-9");
            });
        }
        while (racing.calls < 50) std::this_thread::yield();
        ASSERT_EQ(SI_UnregisterHotplug(reg), SI_SUCCESS);
        racing.unregistered = true;
        int callsAtUnregister = racing.calls;
        // More events after unregistering, from this thread as well, must not reach the removed
        // callback.
        for (int i = 0; i < 200; ++i) fake.fire(false, "usb:1-9");
        stop = true;
        for (auto& t : firers) t.join();
        EXPECT_EQ(racing.lateCalls, 0);
        EXPECT_EQ(racing.calls, callsAtUnregister);
    }
}

// `reg` is filled by the register call before any event is fired; -1 marks an unregister that
// never ran.
struct SelfRemoving {
    SI_HOTPLUG reg = nullptr;
    int calls = 0;
    SI_STATUS unregisterStatus = -1;
};

// The callback removes its own registration from inside the call. This must succeed without a
// deadlock, and the second event must not reach it.
TEST_F(BridgeApi, ACallbackMayUnregisterItself) {
    SelfRemoving self;
    ASSERT_EQ(SI_RegisterHotplug(
                  [](void* c, int, const char*) {
                      auto* s = static_cast<SelfRemoving*>(c);
                      ++s->calls;
                      s->unregisterStatus = SI_UnregisterHotplug(s->reg);
                  },
                  &self, &self.reg),
              SI_SUCCESS);
    fake.fire(true, "usb:1-2");
    fake.fire(true, "usb:1-2");
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(self.unregisterStatus, SI_SUCCESS);
}

// Swapping backends must move the registration: the old fake loses its listener, events from the
// new backend arrive, and events from the old one do not.
TEST_F(BridgeApi, RegistrationsFollowABackendSwap) {
    Seen seen;
    SI_HOTPLUG reg = nullptr;
    ASSERT_EQ(SI_RegisterHotplug(record, &seen, &reg), SI_SUCCESS);
    EXPECT_TRUE(fake.hasListener());
    // A backend with no devices, used only for its hot-plug events.
    FakeBackend other{{}};
    usbx::setBackendForTesting(&other);
    EXPECT_FALSE(fake.hasListener());
    other.fire(true, "sim:7");
    fake.fire(true, "usb:1-2");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.events[0].second, "sim:7");
    EXPECT_EQ(SI_UnregisterHotplug(reg), SI_SUCCESS);
    // Put the fixture's fake back before `other`, a local, is destroyed, so the library holds no
    // pointer to a dead backend.
    usbx::setBackendForTesting(&fake);
}

// ---- threads ----

TEST_F(BridgeApi, ManyThreadsUseTheApiAtOnce) {
    // 8 threads × 200 rounds, each opening device 0 or 1 (device 2 fails open). Each round opens
    // one link, so probes 0 to 1599 are exactly these links, and each must end destroyed with 16
    // bytes written.
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                SI_HANDLE h = nullptr;
                uint8_t buf[16] = {};
                uint32_t n = 0, s = 0;
                char text[SI_MAX_DEVICE_STRLEN];
                // A fresh link has nothing queued, so the 4-byte read must time out with 0 bytes;
                // any other step that fails counts the round as a failure.
                bool ok = SI_Open(uint32_t(t % 2), &h) == SI_SUCCESS &&
                          SI_SetTimeouts(uint32_t(100 + t), 100) == SI_SUCCESS &&
                          SI_Write(h, buf, 16, &n) == SI_SUCCESS && n == 16 &&
                          SI_CheckRXQueue(h, &n, &s) == SI_SUCCESS &&
                          SI_Read(h, buf, 4, &n) == SI_READ_TIMED_OUT && n == 0 &&
                          SI_GetProductString(uint32_t(t % 2), text, 0) == SI_SUCCESS &&
                          SI_Close(h) == SI_SUCCESS;
                if (!ok) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    for (size_t i = 0; i < size_t(kThreads * kRounds); ++i) {
        auto probe = fake.probe(i);
        ASSERT_TRUE(probe);
        ASSERT_TRUE(probe->destroyed);
        ASSERT_EQ(probe->tx.size(), 16u);
    }
}

// Four threads share one handle while it is closed under them. Before the close only SI_SUCCESS is
// expected, and after it only SI_INVALID_HANDLE; the fake records whether its destructor ran while
// a call was still inside the link.
TEST_F(BridgeApi, ClosingAHandleInUseNeverPullsTheLinkFromUnderACall) {
    SI_HANDLE h = open();
    auto probe = fake.lastProbe();
    // Endless receive makes reads succeed, so a timeout would show up as an unexpected status.
    probe->endlessRx = true;
    std::atomic<int> ops{0}, unexpected{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&] {
            uint8_t buf[64];
            uint32_t n = 0, s = 0;
            while (true) {
                SI_STATUS a = SI_Read(h, buf, 64, &n);
                SI_STATUS b = SI_Write(h, buf, 64, &n);
                SI_STATUS c = SI_CheckRXQueue(h, &n, &s);
                ++ops;
                for (SI_STATUS st : {a, b, c}) {
                    if (st != SI_SUCCESS && st != SI_INVALID_HANDLE) ++unexpected;
                }
                // A pass that straddles the close may mix the two statuses, so a thread stops only
                // after a pass in which all three calls were refused.
                if (a == SI_INVALID_HANDLE && b == SI_INVALID_HANDLE && c == SI_INVALID_HANDLE) {
                    return;
                }
            }
        });
    }
    while (ops < 400) std::this_thread::yield();
    ASSERT_EQ(SI_Close(h), SI_SUCCESS);
    for (auto& t : users) t.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_TRUE(probe->destroyed);
    EXPECT_FALSE(probe->destroyedWhileBusy);
}

}  // namespace
