// Backend choice from the environment, and the usb backend on a machine
// where no instrument answers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/usbxpress/SiUSBXp.h"
#include "platform/usbxpress/backend.h"

namespace fs = std::filesystem;

namespace {

// Every variable the selection reads; all are cleared before and after each test so no choice
// leaks between tests.
const char* const kVariables[] = {"SCOPE_BRIDGE", "SCOPE_USB_IDS", "SCOPE_SIM_LIBRARY"};

class Selection : public ::testing::Test {
protected:
    void SetUp() override { clearEnvironment(); }
    void TearDown() override { clearEnvironment(); }

    static void clearEnvironment() {
        for (const char* v : kVariables) unsetenv(v);
        // Dropping the backend here means a later test's selection starts again from its own
        // environment.
        usbx::setBackendForTesting(nullptr);
    }

    // Applies the environment as a new process would see it, and returns
    // what the library printed while `body` ran.
    static std::string run(const std::function<void()>& body) {
        ::testing::internal::CaptureStderr();
        // Reset after capture begins, so anything printed while the next call picks a backend
        // lands in the captured text.
        usbx::setBackendForTesting(nullptr);
        body();
        return ::testing::internal::GetCapturedStderr();
    }

    static void expectNoDevices() {
        // Called three times, so a message printed on every call instead of once would show up as
        // extra lines.
        for (int i = 0; i < 3; ++i) {
            uint32_t count = 99;
            ASSERT_EQ(SI_GetNumDevices(&count), SI_SUCCESS);
            EXPECT_EQ(count, 0u);
        }
        SI_HANDLE h = reinterpret_cast<SI_HANDLE>(1);
        EXPECT_EQ(SI_Open(0, &h), SI_DEVICE_NOT_FOUND);
        EXPECT_EQ(h, nullptr);
        char text[SI_MAX_DEVICE_STRLEN];
        EXPECT_EQ(SI_GetProductString(0, text, SI_RETURN_SERIAL_NUMBER), SI_DEVICE_NOT_FOUND);
    }

    // Counts messages by newlines, one per line printed.
    static size_t lines(const std::string& s) {
        return size_t(std::count(s.begin(), s.end(), '\n'));
    }
};

// USB ids that match no instrument: there are no devices, yet hot-plug registration still works.
TEST_F(Selection, UsbWithNoMatchingDeviceSeesNone) {
    setenv("SCOPE_BRIDGE", "usb", 1);
    setenv("SCOPE_USB_IDS", "ffff:fffe", 1);
    std::string err = run([] {
        expectNoDevices();
        SI_HOTPLUG reg = nullptr;
        ASSERT_EQ(SI_RegisterHotplug([](void*, int, const char*) {}, nullptr, &reg), SI_SUCCESS);
        EXPECT_EQ(SI_UnregisterHotplug(reg), SI_SUCCESS);
    });
    // A machine without a USB stack may say so, once.
    EXPECT_LE(lines(err), 1u) << err;
}

TEST_F(Selection, UsbIsTheDefault) {
    // The simulator would show two devices if it were picked.
    setenv("SCOPE_SIM_LIBRARY", FAKE_SIM_LIBRARY, 1);
    setenv("SCOPE_USB_IDS", "ffff:fffe", 1);
    run([] { expectNoDevices(); });
    setenv("SCOPE_BRIDGE", "", 1);
    run([] { expectNoDevices(); });
}

TEST_F(Selection, MalformedUsbIdsGiveOneClearLineAndNoDevices) {
    // A missing product id, a trailing comma, non-hex text and three fields: each must give one
    // line naming the variable and the bad value.
    for (const char* ids : {"10c4", "10c4:ea61,", "banana:1", "10c4:ea61:00"}) {
        SCOPED_TRACE(ids);
        setenv("SCOPE_USB_IDS", ids, 1);
        std::string err = run([] { expectNoDevices(); });
        EXPECT_EQ(lines(err), 1u) << err;
        EXPECT_NE(err.find("SCOPE_USB_IDS"), std::string::npos) << err;
        EXPECT_NE(err.find(ids), std::string::npos) << err;
    }
}

TEST_F(Selection, UnknownBridgeGivesOneClearLineAndNoDevices) {
    setenv("SCOPE_BRIDGE", "serial", 1);
    std::string err = run([] { expectNoDevices(); });
    EXPECT_EQ(lines(err), 1u) << err;
    EXPECT_NE(err.find("SCOPE_BRIDGE=\"serial\""), std::string::npos) << err;
}

TEST_F(Selection, MissingSimulatorGivesOneClearLineAndNoDevices) {
    // The directory exists but the library does not, so the load itself fails.
    fs::path empty = fs::path(::testing::TempDir()) / "usbx-empty";
    fs::create_directories(empty);
    std::string missing = (empty / "libscopesim.so").string();
    setenv("SCOPE_BRIDGE", "sim", 1);
    setenv("SCOPE_SIM_LIBRARY", missing.c_str(), 1);
    std::string err = run([] { expectNoDevices(); });
    EXPECT_EQ(lines(err), 1u) << err;
    EXPECT_NE(err.find("virtual instrument"), std::string::npos) << err;
    EXPECT_NE(err.find(missing), std::string::npos) << err;
}

TEST_F(Selection, LibraryWithoutTheFactoryIsRefused) {
    setenv("SCOPE_BRIDGE", "sim", 1);
    // The bridge library loads but does not export the factory, so the message must name the
    // missing symbol.
    setenv("SCOPE_SIM_LIBRARY", BRIDGE_LIBRARY, 1);
    std::string err = run([] { expectNoDevices(); });
    EXPECT_EQ(lines(err), 1u) << err;
    EXPECT_NE(err.find(SCOPE_SIM_BACKEND_SYMBOL), std::string::npos) << err;
}

struct Seen {
    int arrived = -1;
    std::string name;
};

TEST_F(Selection, SimulatorIsLoadedAndUsedThroughTheApi) {
    setenv("SCOPE_BRIDGE", "sim", 1);
    setenv("SCOPE_SIM_LIBRARY", FAKE_SIM_LIBRARY, 1);
    std::string err = run([] {
        uint32_t count = 0;
        ASSERT_EQ(SI_GetNumDevices(&count), SI_SUCCESS);
        EXPECT_EQ(count, 2u);
        char text[SI_MAX_DEVICE_STRLEN];
        ASSERT_EQ(SI_GetProductString(1, text, SI_RETURN_SERIAL_NUMBER), SI_SUCCESS);
        EXPECT_STREQ(text, "orv25_FAKE2");
        ASSERT_EQ(SI_GetProductString(1, text, SI_RETURN_LINK_NAME), SI_SUCCESS);
        EXPECT_STREQ(text, "sim:1");

        SI_HANDLE h = nullptr;
        ASSERT_EQ(SI_Open(0, &h), SI_SUCCESS);
        uint32_t n = 0;
        // The echo link returns what was written, so reading 5 bytes gives "hello" back.
        ASSERT_EQ(SI_Write(h, "hello", 5, &n), SI_SUCCESS);
        char back[5] = {};
        ASSERT_EQ(SI_Read(h, back, 5, &n), SI_SUCCESS);
        EXPECT_EQ(std::string(back, 5), "hello");
        EXPECT_EQ(SI_Close(h), SI_SUCCESS);

        Seen seen;
        SI_HOTPLUG reg = nullptr;
        ASSERT_EQ(SI_RegisterHotplug(
                      [](void* c, int arrived, const char* name) {
                          static_cast<Seen*>(c)->arrived = arrived;
                          static_cast<Seen*>(c)->name = name;
                      },
                      &seen, &reg),
                  SI_SUCCESS);
        // RTLD_NOLOAD returns a handle only if the library is already loaded, so this proves the
        // bridge loaded this very file; dlclose drops the extra reference taken here.
        void* lib = dlopen(FAKE_SIM_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_TRUE(lib);
        auto fire = reinterpret_cast<void (*)(int, const char*)>(dlsym(lib, "fake_sim_fire"));
        ASSERT_TRUE(fire);
        fire(0, "sim:1");
        EXPECT_EQ(seen.arrived, 0);
        EXPECT_EQ(seen.name, "sim:1");
        EXPECT_EQ(SI_UnregisterHotplug(reg), SI_SUCCESS);
        dlclose(lib);
    });
    // A successful simulator run prints nothing at all.
    EXPECT_EQ(err, "");
}

TEST_F(Selection, SimulatorIsFoundBesideTheBridgeLibrary) {
    // A private copy of the bridge library, with a simulator beside it and
    // nowhere else.
    fs::path dir = fs::path(::testing::TempDir()) / "usbx-beside";
    fs::create_directories(dir);
    fs::copy_file(BRIDGE_LIBRARY, dir / "libsiusbxp-copy.so", fs::copy_options::overwrite_existing);
    fs::copy_file(FAKE_SIM_LIBRARY, dir / "libscopesim.so", fs::copy_options::overwrite_existing);
    // SCOPE_SIM_LIBRARY was cleared in SetUp, so the copied bridge can only find libscopesim.so in
    // its own directory.
    setenv("SCOPE_BRIDGE", "sim", 1);
    // RTLD_LOCAL loads the copy as a separate library with its own state, apart from the bridge
    // the test is linked with.
    void* lib = dlopen((dir / "libsiusbxp-copy.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    auto count = reinterpret_cast<SI_STATUS (*)(uint32_t*)>(dlsym(lib, "SI_GetNumDevices"));
    ASSERT_TRUE(count);
    uint32_t n = 0;
    EXPECT_EQ(count(&n), SI_SUCCESS);
    EXPECT_EQ(n, 2u);
}

}  // namespace
