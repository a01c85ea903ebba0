// Shared set-up of the firmware tests: the virtual instrument behind the
// bridge library (SCOPE_BRIDGE=sim), short pauses, a firmware folder of the
// test's own, and synthetic images made by make_image.py.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../link/log_capture.h"
#include "platform/instrument/keys.h"
#include "scopecore/firmware/firmware_images.h"
#include "scopecore/firmware/prompts.h"
#include "scopecore/firmware/si_bootloader.h"
#include "simulator/bench.h"

namespace scopecore::test {

using Bytes = std::vector<uint8_t>;

// Every test runs as its own process beside others that share the private
// HOME: the process id keeps their files apart.
inline std::string homePath(const std::string& name) {
    return std::string(std::getenv("HOME")) + "/fw-" + std::to_string(getpid()) + "-" + name;
}

inline std::string joinedErrors(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        if (line.rfind("Err: ", 0) == 0) out += line.substr(5) + "\n";
    return out;
}

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = homePath("firmware-" + name);
        ::mkdir(folder.c_str(), 0700);
        ::setenv("SCOPE_FIRMWARE_DIR", folder.c_str(), 1);
        // Cases run in parallel processes on devices of the same names: each
        // takes its device locks in a folder of its own.
        const std::string runtime = homePath("runtime-" + name);
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        firmware::BootloaderTiming t;
        t.halfPageWaitMs = 0;
        t.resetWaitMs = 0;
        t.openTimeoutMs = 3000;
        t.returnTimeoutMs = 5000;
        t.pollMs = 5;
        t.switchWaitMs = 0;
        t.reopenWaitMs = 20;
        firmware::setBootloaderTiming(t);
        firmware::setMessageBoxHook({});
        drainLog();
    }
    void TearDown() override {
        firmware::setMessageBoxHook({});
        firmware::resetPromptLanguage();
        ::unsetenv("SCOPE_FIRMWARE_DIR");
        if (keysChanged_) {
            ::unsetenv("SCOPE_INSTRUMENT_SETTINGS");
            instrument::reloadKeys();
            keysChanged_ = false;
        }
    }

    sim::Bench& bench() { return sim::Bench::instance(); }

    void configure(const nlohmann::json& devices) {
        bench().configure(nlohmann::json{{"speed", "max"}, {"devices", devices}});
    }

    // make_image.py's image for `family`, stamped `version`, as HEX text in
    // `path` (default: the family's name in the test's firmware folder).
    std::string makeImage(const std::string& family, const std::string& version,
                          std::string path = {}, const std::string& date = "01/12/26") {
        if (path.empty()) {
            const auto* f = firmware::familyFirmware(family);
            EXPECT_NE(f, nullptr);
            path = folder + "/" + f->resource + ".hex";
        }
        const std::string command = "python3 " + std::string(std::getenv("SCOPE_TEST_SOURCE_DIR")) +
                                    "/tests/scopecore/firmware/make_image.py --family " + family +
                                    " --version " + version + " --date " + date + " " + path;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    // The host takes other flash keys than the instrument has (as after a
    // settings file meant for other instruments).
    void useWrongFlashKeys() {
        const instrument::Keys k = instrument::keys();
        const std::string file = homePath(
            "wrong-keys-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".conf");
        std::ofstream(file) << "bootloader_flash_key1 = " << int(k.flashKey1 ^ 0x11) << "\n";
        ::setenv("SCOPE_INSTRUMENT_SETTINGS", file.c_str(), 1);
        keysChanged_ = true;
        instrument::reloadKeys();
    }

    std::string folder;

private:
    bool keysChanged_ = false;
};

}  // namespace scopecore::test
