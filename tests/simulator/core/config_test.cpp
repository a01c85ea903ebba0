// The JSON configuration: what it sets, and clear errors for what it cannot.

#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>

#include "tests/simulator/core/sim_fixture.h"

namespace {

using namespace simtest;

// The fixture adds nothing, so these tests use only SimTest's bench, backend and event helpers.
class Config : public SimTest {};

TEST_F(Config, DefaultIsOneOrvx2) {
    // Waiting for events lets the default device's arrival settle before the count is read.
    bench.configureDefault();
    bench.waitForEvents();
    uint32_t count = 0;
    backend.deviceCount(&count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(serialOf(0).substr(0, 6), "orvx2_");
}

TEST_F(Config, InlineListFileAndFields) {
    bench.configure(std::string_view(R"([{"family":"oltde"},{"serial":"orv25_X"}])"));
    // A device without a serial is named from its family plus a numbered suffix. A given serial is
    // used as written.
    EXPECT_EQ(bench.devices(), (std::vector<std::string>{"oltde_000001", "orv25_X"}));

    const std::string path = std::string(std::getenv("HOME")) + "/sim.json";
    {
        std::ofstream f(path);
        f << R"({"speed": 2.5, "devices": [{"serial": "ofull_7", "firmware": [1, 2, 3, 4, 5],
                 "library": [9, 8], "bootloader_version": "0x81", "device_id": [1,2,3,4,5,6],
                 "flash_protected": true}]})";
    }
    // The same configure call takes either inline JSON or a file path. The file's "0x81" string is
    // accepted as a hex bootloader version, giving last page 29, as lastPageFor(0x81) does.
    bench.configure(std::string_view(path));
    EXPECT_DOUBLE_EQ(bench.speed(), 2.5);
    const auto st = bench.status("ofull_7");
    EXPECT_EQ(st.firmware, (sim::FirmwareInfo{1, 2, 3, 4, 5}));
    EXPECT_EQ(st.bootloaderVersion, 0x81);
    EXPECT_EQ(st.lastPage, 29);
    EXPECT_TRUE(st.flashProtected);
    std::remove(path.c_str());
}

// Each bad configuration must throw std::invalid_argument whose message contains the given text.
// The device list must stay as it was, so a rejected configuration applies nothing. The empty text
// in the signal case matches any message, since find("") returns 0.
TEST_F(Config, ErrorsSayWhatIsWrongAndChangeNothing) {
    const auto before = bench.devices();
    const struct {
        const char* json;
        const char* mentions;
    } cases[] = {
        {R"({"devices":[{"famly":"orvx2"}]})", "famly"},
        {R"({"devices":[{"family":"ORV"}]})", "family"},
        {R"({"devices":[{"serial":"orvx2_1"},{"serial":"orvx2_1"}]})", "twice"},
        {R"({"devices":[{"serial":"orvx2_1","family":"oltde"}]})", "does not begin"},
        {R"({"devices":[{"guid":"1234"}]})", "GUID"},
        {R"({"devices":[{"firmware":{"version":"x"}}]})", "version"},
        {R"({"devices":[{"firmware":{"date":"32/01/10"}}]})", "date"},
        {R"({"devices":[{"bootloader_version":300}]})", "bootloader_version"},
        {R"({"devices":[{"faults":{"replies":[{"kind":"explode"}]}}]})", "explode"},
        {R"({"devices":[{"calibration":{"doubles":{"64":1}}}]})", "doubles"},
        {R"({"devices":[{"calibration":"blank"}]})", "erased"},
        {R"({"devices":[{"calibration":true}]})", "calibration"},
        {R"({"devices":[{"signals":{"A":{"type":"bogus"}}}]})", ""},
        {R"({"devices":[{"signals":{"external_threshold":"high"}}]})", "external_threshold"},
        {R"({"speed":-1})", "speed"},
        {R"({"devices":{}})", "list"},
        {R"({"devices":[)", "JSON"},
        {"/no/such/file.json", "cannot read"},
    };
    for (const auto& c : cases) {
        try {
            bench.configure(std::string_view(c.json));
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
        EXPECT_EQ(bench.devices(), before);
    }
}

// Configures one device with four faults: GUID halves that differ, flash protection status 3,
// every reply to request 0x0A dropped, and a short read of 4 bytes. A second device starts
// unplugged, so the first count is 1.
TEST_F(Config, FaultsFromTheConfiguration) {
    configure({{"speed", "max"},
               {"devices",
                {{{"serial", "orvx2_1"},
                  {"faults",
                   {{"guid_mismatch", true},
                    {"flash_protection_status", 3},
                    {"replies", {{{"request", "0x0A"}, {"kind", "drop"}}}},
                    {"link", {{{"kind", "short_read"}, {"amount", 4}}}}}}},
                 {{"serial", "orvx2_2"}, {"faults", {{"unplugged", true}}}}}}});
    uint32_t count = 0;
    backend.deviceCount(&count);
    EXPECT_EQ(count, 1u) << "the second starts unplugged";
    openLink();
    // The short-read fault limits this read to 4 of the 32 GUID bytes. The read of 64 drains the
    // remaining 28 before the next exchange.
    const auto g = exchange(0x25, 0, 0, {}, 32);
    EXPECT_EQ(g.bytes.size(), 4u) << "short read";
    read(64);
    const auto g2 = exchange(0x25, 0, 0, {}, 32).bytes;
    ASSERT_EQ(g2.size(), 32u);
    EXPECT_NE(Bytes(g2.begin(), g2.begin() + 16), Bytes(g2.begin() + 16, g2.end()));
    // Request 10 is 0x0A, whose reply the configuration drops.
    EXPECT_TRUE(exchange(10).bytes.empty());
    // Request 0x28 reports the configured flash protection status 3 in its first byte.
    EXPECT_EQ(exchange(0x28, 0, 1, {0, 0}).bytes.at(0), 3);
    bench.replug("orvx2_2");
    backend.deviceCount(&count);
    EXPECT_EQ(count, 2u);
}

TEST_F(Config, AddAndRemoveDevicesAnnounceThemselves) {
    // addDevice returns the new serial and rejects a duplicate. After removal, status throws.
    // Events show arrival and then departure under the same link name.
    const std::string added = bench.addDevice({{"serial", "oltde_55"}});
    EXPECT_EQ(added, "oltde_55");
    EXPECT_THROW(bench.addDevice({{"serial", "oltde_55"}}), std::invalid_argument);
    const std::string linkName = bench.status(added).linkName;
    bench.removeDevice(added);
    EXPECT_THROW(bench.status(added), std::invalid_argument);
    ASSERT_TRUE(bench.waitForEvents());
    const auto seen = events.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(true, linkName));
    EXPECT_EQ(seen[1], std::make_pair(false, linkName));
}

TEST_F(Config, SignalsAreValidatedByTheFrontEnd) {
    configure(
        {{"speed", "max"},
         {"devices",
          {{{"serial", "orvx2_1"},
            {"signals", {{"A", {{"type", "sine"}, {"amplitude", 1}, {"frequency", 50}}}}}}}}});
    // Channel 2 is rejected here while channels 0 and 1 are accepted below. A non-numeric
    // frequency is rejected as well.
    EXPECT_THROW(bench.setSignal("orvx2_1", 2, {{"type", "sine"}}), std::invalid_argument);
    EXPECT_THROW(bench.setSignal("orvx2_1", 0, {{"type", "sine"}, {"frequency", "fast"}}),
                 std::invalid_argument);
    bench.setSignal("orvx2_1", 1, nullptr);  // back to 0 V
    EXPECT_THROW(bench.setExternalTrigger("orvx2_1", {{"type", "nothing"}}), std::invalid_argument);
    bench.setExternalTrigger("orvx2_1", {{"type", "square"}, {"frequency", 10}}, 0.5);
    bench.setOldBoard("orvx2_1", true);
    // A new configuration replaces the whole device list, so only oltde_1 remains.
    configure({{"devices",
                {{{"serial", "oltde_1"},
                  {"old_board", true},
                  {"signals",
                   {{"external", {{"type", "sine"}, {"frequency", 5}}},
                    {"external_threshold", 1.5}}}}}}});
    EXPECT_EQ(bench.devices(), std::vector<std::string>{"oltde_1"});
}

TEST_F(Config, EngineOnTheDevice) {
    // Ignition on A and sync on B, or what "signals" gives instead.
    bench.configure(
        std::string_view(R"({"devices":[{"serial":"orvx2_9","engine":"4cyl-3000rpm"}]})"));
    EXPECT_EQ(bench.devices(), (std::vector<std::string>{"orvx2_9"}));
    bench.configure(std::string_view(
        R"({"devices":[{"engine":{"preset":"4cyl-800rpm","cylinder":{"3":{"misfire":true}}},
            "signals":{"B":{"type":"crank","engine":"4cyl-800rpm"}}}]})"));
    const auto before = bench.devices();
    // A negative rpm and an unknown preset must both be rejected with a message mentioning
    // "engine", leaving the device list unchanged.
    for (const char* bad : {R"({"devices":[{"engine":{"preset":"4cyl-800rpm","rpm":-1}}]})",
                            R"({"devices":[{"engine":"v12"}]})"}) {
        try {
            bench.configure(std::string_view(bad));
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("engine"));
        }
        EXPECT_EQ(bench.devices(), before);
    }
}

}  // namespace
