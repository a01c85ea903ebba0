// One virtual orvx2 per test, opened as the program opens it, with a runtime
// folder of the test's own so that device locks of parallel tests never meet.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "benchscope/instrument/device_session.h"
#include "platform/com/runtime.h"
#include "simulator/bench.h"

namespace bench::logic {

class LanDeviceTest : public ::testing::Test {
protected:
    // `serial_prefix` keeps the serials of one test binary apart from another's.
    explicit LanDeviceTest(std::string serial_prefix) : prefix_(std::move(serial_prefix)) {}

    void SetUp() override {
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string dir = runtime + "/" + name;
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        com_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK;
        serial_ = prefix_ + std::to_string(std::hash<std::string>{}(name) % 90 + 10);
        sim::Bench::instance().configure(
            nlohmann::json{{"speed", "max"}, {"devices", {{{"serial", serial_}}}}});
        ASSERT_TRUE(session_.device_open());
    }
    void TearDown() override {
        session_.device_close();
        if (com_) CoUninitialize();
    }

    bool com_ = false;
    std::string serial_;
    instrument::DeviceSession session_;

private:
    std::string prefix_;
};

}  // namespace bench::logic
