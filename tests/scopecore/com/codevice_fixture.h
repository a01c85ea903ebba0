// The CoDevice tests' client and fixture: ScopeCore registered into a
// private registry, CoDevice created by CLSID through the component runtime
// like any client does, the virtual instrument behind it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "scopecore/com/scopecore_idl.h"
#include "simulator/bench.h"

namespace codevicetest {

using com::Bstr;
using com::ComPtr;
using namespace ScopeCoreLib;

// Opened once per process on first call; a failed dlopen leaves null in the static for good, which
// SetUpTestSuite asserts against.
inline void* scopeCoreModule() {
    static void* module = dlopen(SCOPECORE_PATH, RTLD_NOW | RTLD_LOCAL);
    return module;
}

// The caller must name the function pointer type that matches the export; an unknown name yields
// null.
template <class Fn>
Fn scopeCoreExport(const char* name) {
    return reinterpret_cast<Fn>(dlsym(scopeCoreModule(), name));
}

// HOME must be set in the environment.
inline std::string tempPath(const std::string& name) {
    return std::string(std::getenv("HOME")) + "/" + name;
}

// Drives one CoDevice like a client does.
class Client {
public:
    // Creation depends on SetUpTestSuite having registered ScopeCore first, so that CLSID_CoDevice
    // resolves.
    Client() {
        EXPECT_EQ(CoCreateInstance(CLSID_CoDevice, nullptr, CLSCTX_INPROC_SERVER, IID_IDevice,
                                   device.putVoid()),
                  S_OK);
    }
    // result starts at 7, a value no test expects, so a call that never writes it shows up. The
    // Bstr objects keep both strings alive across the call.
    VARIANT_BOOL initEx(const std::string& serial, const std::string& guid,
                        DeviceOpenMode mode = DeviceOpenModeAttachOrOpen) {
        Bstr s(serial), g(guid);
        BSTR ps = s.get(), pg = g.get();
        VARIANT_BOOL result = 7;
        EXPECT_EQ(device->InitEx(&ps, &pg, mode, NormalAutoUpdate, &result), S_OK);
        return result;
    }
    // Calls any IDevice getter that writes one BSTR, through a member pointer, and returns the
    // text as UTF-8.
    std::string text(HRESULT (STDMETHODCALLTYPE IDevice::*method)(BSTR*)) {
        Bstr out;
        EXPECT_EQ((device.get()->*method)(out.out()), S_OK);
        return out.utf8();
    }
    // Only 1 counts as connected; 0, or the 7 left if nothing was written, reads as not connected.
    bool connected() {
        VARIANT_BOOL c = 7;
        EXPECT_EQ(device->IsDeviceConnected(&c), S_OK);
        return c == 1;
    }
    // What ScopeCore logged since the last export, one entry per line.
    std::vector<std::string> exportLog() {
        ComPtr<IDeviceLogExport> exporter;
        EXPECT_EQ(device.as(&exporter), S_OK);
        // The old file is removed first, so the read below sees only this export.
        const std::string file = tempPath("log-export.txt");
        std::remove(file.c_str());
        Bstr name(file);
        VARIANT_BOOL ok = 0;
        EXPECT_EQ(exporter->ExportLogToFile(name.get(), &ok), S_OK);
        EXPECT_EQ(ok, 1);
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // Read as UTF-16 little-endian, low byte first: bytes 0x41 0x00 give 'A'. A trailing odd
        // byte is dropped.
        std::u16string wide;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
        const std::string text = com::toUtf8(wide);
        std::vector<std::string> lines;
        // A last line without CRLF is still kept. A trailing CRLF adds no empty entry, since start
        // then equals the size, and empty text yields no lines.
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }
    ComPtr<IDevice> device;
};

inline bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

class CoDeviceTest : public ::testing::Test {
protected:
    // Runs once per suite: opens the module, enters the apartment, then calls the module's own
    // DllRegisterServer so every Client can create CoDevice.
    static void SetUpTestSuite() {
        ASSERT_NE(scopeCoreModule(), nullptr) << dlerror();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(scopeCoreExport<DllRegisterServerFn>("DllRegisterServer")(), S_OK);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    // runtime is captured once from the original value because setenv below rewrites
    // XDG_RUNTIME_DIR. Without the static, a second test in the same process would nest its folder
    // inside the first. mkdir failing on an existing folder is ignored.
    void SetUp() override {
        // Cases run in parallel processes on devices of the same names:
        // each gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string dir =
            runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }

    // The bench runs at maximum speed with exactly the given device list.
    void configure(const nlohmann::json& devices) {
        sim::Bench::instance().configure(nlohmann::json{{"speed", "max"}, {"devices", devices}});
    }
};

}  // namespace codevicetest
