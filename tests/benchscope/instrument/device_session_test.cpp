// BenchScope's device session against the virtual instrument.
#include "benchscope/instrument/device_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "benchscope/instrument/requests.h"
#include "platform/com/runtime.h"
#include "simulator/bench.h"

namespace {

using bench::instrument::DeviceSession;

// Enters COM once for the suite and gives each case its own runtime folder, so cases run side by
// side do not share lock folders.
class DeviceSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite stops here unless COM accepts the apartment-threaded model. TearDownTestSuite
        // undoes this after the last case.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override {
        // Cases run in parallel processes on devices of the same names: each
        // gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string dir =
            runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A failing mkdir, for example when the folder already exists, is ignored.
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }

    void configure(const nlohmann::json& devices) {
        // The simulated bench runs at maximum speed with exactly the devices the case lists.
        sim::Bench::instance().configure(nlohmann::json{{"speed", "max"}, {"devices", devices}});
    }
};

TEST_F(DeviceSessionTest, OpensEachFamilyAndTellsItsKind) {
    struct Case {
        const char* serial;
        const char* family;
        bool orvx2;
        bool orv25;
    };
    // One serial per supported family. The orv25 reports both flags because it also counts as an
    // orvx2.
    for (const Case& c :
         {Case{"orvx2_000101", "orvx2", true, false}, Case{"orv25_000102", "orv25", true, true},
          Case{"oltde_000104", "oltde", false, false}}) {
        SCOPED_TRACE(c.serial);
        configure({{{"serial", c.serial}}});
        DeviceSession session;
        ASSERT_TRUE(session.device_open());
        EXPECT_TRUE(session.link_open());
        EXPECT_EQ(session.opened_family(), c.family);
        EXPECT_EQ(session.kind().is_orvx2, c.orvx2);
        EXPECT_EQ(session.kind().is_orv25, c.orv25);
        const auto flash = session.calibration_flash();
        ASSERT_TRUE(flash.has_value());
        const auto expected = sim::Bench::instance().calibration(c.serial);
        // The flash read through the session must equal the simulator's calibration bytes one for
        // one.
        EXPECT_TRUE(std::equal(flash->begin(), flash->end(), expected.begin(), expected.end()));
        // Closing must both clear the link and leave the simulated device not open.
        session.device_close();
        EXPECT_FALSE(session.link_open());
        EXPECT_FALSE(sim::Bench::instance().status(c.serial).open);
    }
}

// ScopeCore's device component supports only the orvx2, orv25 and oltde
// families; an ofull instrument is found but not taken, and not kept open.
TEST_F(DeviceSessionTest, UnsupportedFamilyIsNotOpenedAndNotHeld) {
    configure({{{"serial", "ofull_000103"}}});
    DeviceSession session;
    // An ofull device is found but refused, and the simulator shows it closed afterwards.
    EXPECT_FALSE(session.device_open());
    EXPECT_FALSE(session.link_open());
    EXPECT_FALSE(sim::Bench::instance().status("ofull_000103").open);
}

TEST_F(DeviceSessionTest, IdentifyRoundTripThroughTheLink) {
    configure({{{"serial", "orvx2_000105"}}});
    DeviceSession session;
    ASSERT_TRUE(session.device_open());
    bench::instrument::CommandHeader header{};
    header.request = bench::instrument::request::kIdentify;
    header.value = bench::instrument::kIdentifyValue;
    session.link().send_command(header, nullptr, 0);
    uint8_t id = 0;
    // The identify request answers one byte, and 0xAA is the value identify_text reads as the main
    // application.
    EXPECT_EQ(session.link().read_reply(&id, 1), 1);
    EXPECT_EQ(id, 0xAA);
}

TEST_F(DeviceSessionTest, NoInstrumentLeavesEveryCommandANoOp) {
    configure(nlohmann::json::array());
    DeviceSession session;
    EXPECT_FALSE(session.device_open());
    EXPECT_FALSE(session.link_open());
    bench::instrument::CommandHeader header{};
    header.request = bench::instrument::request::kLedOn;
    // With no instrument, send and read both return 0 instead of failing.
    EXPECT_EQ(session.link().send_command(header, nullptr, 0), 0);
    uint8_t byte = 0;
    EXPECT_EQ(session.link().read_reply(&byte, 1), 0);
}

TEST_F(DeviceSessionTest, KeepClosedOpensWithoutEnablingCommands) {
    configure({{{"serial", "orvx2_000106"}}});
    DeviceSession session;
    // Passing true opens the device but leaves the link closed. serial() then reports only
    // "orvx2", not the full simulator serial.
    ASSERT_TRUE(session.device_open(true));
    EXPECT_FALSE(session.link_open());
    EXPECT_EQ(session.serial(), "orvx2");
}

}  // namespace
