// SI_* calls reach the virtual instrument through the bridge library.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usbxpress/SiUSBXp.h"
#include "simulator/bench.h"

namespace {

// Collects hotplug callbacks for later checks. The mutex is taken both by the callback when it
// appends and by the test when it reads, so the two never touch events at the same time.
struct Seen {
    std::mutex m;
    std::vector<std::pair<int, std::string>> events;
};

// Hotplug callback registered through SI_RegisterHotplug. The context is the Seen passed at
// registration. Each call appends the arrived flag with a std::string copy of the link name, so
// the record does not depend on the callback's pointer.
void onHotplug(void* context, int arrived, const char* linkName) {
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard g(seen->m);
    seen->events.emplace_back(arrived, linkName);
}

TEST(Bridge, SiCallsReachTheVirtualInstrument) {
    uint32_t count = 0;
    ASSERT_EQ(SI_GetNumDevices(&count), SI_SUCCESS);
    ASSERT_EQ(count, 2u);
    char serial[SI_MAX_DEVICE_STRLEN] = {};
    ASSERT_EQ(SI_GetProductString(0, serial, SI_RETURN_SERIAL_NUMBER), SI_SUCCESS);
    EXPECT_STREQ(serial, "orvx2_000001");
    char linkName[SI_MAX_DEVICE_STRLEN] = {};
    // The link name is kept so the unplug and replug events can be matched against it at the end.
    ASSERT_EQ(SI_GetProductString(0, linkName, SI_RETURN_LINK_NAME), SI_SUCCESS);

    SI_HANDLE h = nullptr;
    ASSERT_EQ(SI_Open(0, &h), SI_SUCCESS);
    EXPECT_TRUE(sim::Bench::instance().status("orvx2_000001").open)
        << "the bridge loaded the same bench the test sees";
    ASSERT_EQ(SI_FlushBuffers(h, 1, 1), SI_SUCCESS);
    ASSERT_EQ(SI_SetTimeouts(100, 100), SI_SUCCESS);

    // A seven-byte request header whose first byte is 0x0A.
    const uint8_t header[7] = {0x0A, 0, 0, 1, 0, 0, 0};
    uint32_t written = 0;
    ASSERT_EQ(SI_Write(h, header, 7, &written), SI_SUCCESS);
    EXPECT_EQ(written, 7u);
    uint8_t reply[256];
    uint32_t got = 0;
    // Asking for 256 bytes when only five come ends in SI_READ_TIMED_OUT, yet got still reports
    // the five bytes that did arrive.
    EXPECT_EQ(SI_Read(h, reply, sizeof reply, &got), SI_READ_TIMED_OUT);
    ASSERT_EQ(got, 5u);
    EXPECT_EQ(reply[0], 2);
    EXPECT_EQ(reply[1], 7);

    // Both values start at 1, so reading zero afterwards shows the call really wrote them.
    uint32_t queued = 1, status = 1;
    EXPECT_EQ(SI_CheckRXQueue(h, &queued, &status), SI_SUCCESS);
    EXPECT_EQ(queued, 0u);

    Seen seen;
    SI_HOTPLUG reg = nullptr;
    ASSERT_EQ(SI_RegisterHotplug(onHotplug, &seen, &reg), SI_SUCCESS);
    sim::Bench::instance().unplug("orvx2_000001");
    EXPECT_NE(SI_Write(h, header, 7, &written), SI_SUCCESS) << "I/O on an unplugged device fails";
    ASSERT_TRUE(sim::Bench::instance().waitForEvents());
    sim::Bench::instance().replug("orvx2_000001");
    ASSERT_TRUE(sim::Bench::instance().waitForEvents());
    // Unregistering before inspecting means no later callback can change the vector. The events
    // must be exactly departure (0) and then arrival (1), both under the link name read earlier.
    EXPECT_EQ(SI_UnregisterHotplug(reg), SI_SUCCESS);
    {
        std::lock_guard g(seen.m);
        ASSERT_EQ(seen.events.size(), 2u);
        EXPECT_EQ(seen.events[0], std::make_pair(0, std::string(linkName)));
        EXPECT_EQ(seen.events[1], std::make_pair(1, std::string(linkName)));
    }
    SI_Close(h);
}

}  // namespace
