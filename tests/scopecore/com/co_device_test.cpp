// CoDevice end to end: registered into a private registry, created by CLSID
// through the component runtime, talking to the virtual instrument.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "scopecore/com/scopecore_idl.h"
#include "scopecore/link/device_lock.h"
#include "simulator/bench.h"
#include "tests/scopecore/com/codevice_fixture.h"

using com::Bstr;
using com::ComPtr;
using ::testing::HasSubstr;
using namespace ScopeCoreLib;
using namespace codevicetest;

namespace {

// Path of the component's class key under Software\Classes\CLSID; the tests look it up under both
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, so it is kept relative to either root.
const std::string kClsidKey = "Software\\Classes\\CLSID\\{79723F3E-9ECE-4ECE-A185-2BFD9880BAD2}";

}  // namespace

// The fixture registers the component before each test, so the machine keys are already there; the
// test only reads them back and then checks per-user install and uninstall.
TEST_F(CoDeviceTest, RegistrationWritesTheClassKeysAndPerUserStaysOutOfTheMachine) {
    std::string value;
    EXPECT_EQ(com::reg::getString(HKEY_LOCAL_MACHINE, kClsidKey, "", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, "CoDevice Class");
    EXPECT_EQ(com::reg::getString(HKEY_LOCAL_MACHINE, kClsidKey + "\\Version", "", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, "2.0");
    EXPECT_EQ(com::reg::getString(HKEY_LOCAL_MACHINE, kClsidKey + "\\InprocServer32",
                                  "ThreadingModel", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, "Apartment");
    EXPECT_EQ(com::reg::getString(HKEY_LOCAL_MACHINE, kClsidKey + "\\TypeLib", "", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, "{52A64352-73F2-4D04-9A7D-65F35669F827}");
    EXPECT_TRUE(com::reg::keyExists(HKEY_LOCAL_MACHINE, kClsidKey + "\\Programmable"));

    // Per-user registration touches only the user's registry.
    std::ifstream before(com::reg::systemFile());
    // The whole machine registry file is read as raw text, so any change to it, however small,
    // makes the later comparison fail.
    const std::string machine((std::istreambuf_iterator<char>(before)),
                              std::istreambuf_iterator<char>());
    auto install = scopeCoreExport<DllInstallFn>("DllInstall");
    // The mode string is passed as "USER" here and "user" at uninstall, so both spellings must be
    // accepted.
    ASSERT_EQ(install(TRUE, u"USER"), S_OK);
    EXPECT_TRUE(com::reg::keyExists(HKEY_CURRENT_USER, kClsidKey));
    std::ifstream after(com::reg::systemFile());
    EXPECT_EQ(machine, std::string((std::istreambuf_iterator<char>(after)),
                                   std::istreambuf_iterator<char>()));
    ASSERT_EQ(install(FALSE, u"user"), S_OK);
    EXPECT_FALSE(com::reg::keyExists(HKEY_CURRENT_USER, kClsidKey));
    // Removing the per-user registration must leave the machine registration from the fixture in
    // place.
    EXPECT_TRUE(com::reg::keyExists(HKEY_LOCAL_MACHINE, kClsidKey));
}

TEST_F(CoDeviceTest, InitExOnAnOrv25AnswersMinusOneAndReportsOrvx2) {
    // The instrument reports an orv25 serial, but the component names it orvx2, as the Serial
    // check below shows.
    configure({{{"serial", "orv25_000042"}, {"guid", "00000001-0001-0002-0A00-00000000000F"}}});
    Client c;
    // initEx returns a VARIANT_BOOL, so -1 is VARIANT_TRUE (success) and 0 is failure throughout
    // this file.
    EXPECT_EQ(c.initEx("*", "*"), -1);
    EXPECT_EQ(c.text(&IDevice::Serial), "orvx2");
    // The expected strings here and in the selection test show the text form of a GUID: leading
    // zeros drop from the first three groups, and each byte of the last two is written unpadded,
    // so 0A00 becomes A0.
    EXPECT_EQ(c.text(&IDevice::GetDeviceGUID), "1-1-2-A0-00000F");
    EXPECT_EQ(c.text(&IDevice::GetFirmwareVersion), "2.5 (15/03/12)");
    EXPECT_THAT(c.text(&IDevice::GetLinkName), HasSubstr("orv25_000042"));
    EXPECT_TRUE(c.connected());

    com::Variant guid;
    ASSERT_EQ(c.device->get_GUID(&guid), S_OK);
    ASSERT_EQ(guid.vt, VT_ARRAY | VT_UI1);
    LONG upper = 0;
    SafeArrayGetUBound(guid.parray, 1, &upper);
    // An upper bound of 15 means the GUID comes back as 16 bytes in a one-dimensional byte array.
    EXPECT_EQ(upper, 15);

    std::vector<uint8_t> flash(512);
    ASSERT_EQ(c.device->GetDataFlash(flash.data()), S_OK);
    // The 512 bytes copied out must match the calibration block the bench holds for this serial,
    // byte for byte.
    EXPECT_EQ(flash, sim::Bench::instance().calibration("orv25_000042"));

    // Sentinel 7 shows that EnableLog returns S_OK without writing its out argument.
    VARIANT_BOOL untouched = 7;
    EXPECT_EQ(c.device->EnableLog(VARIANT_TRUE, &untouched), S_OK);
    EXPECT_EQ(untouched, 7);
    LONG status = 5;
    EXPECT_EQ(c.device->Status(0, &status), S_OK);
    EXPECT_EQ(status, 0);
    // Uninit must close the instrument on the bench, not just mark the client as disconnected.
    EXPECT_EQ(c.device->Uninit(), S_OK);
    EXPECT_FALSE(c.connected());
    EXPECT_FALSE(sim::Bench::instance().status("orv25_000042").open);
}

// With no instruments configured, Init still returns S_OK as an HRESULT and reports failure only
// through its boolean result, for both -1 and 1.
TEST_F(CoDeviceTest, InitWithoutAnInstrumentAnswersFalse) {
    configure(nlohmann::json::array());
    Client c;
    VARIANT_BOOL result = 7;
    EXPECT_EQ(c.device->Init(-1, NormalAutoUpdate, &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.device->Init(1, NormalAutoUpdate, &result), S_OK);
    EXPECT_EQ(result, 0);
    const auto lines = c.exportLog();
    EXPECT_TRUE(contains(lines, "Err: CCoDevice::Init: An error in Init() with the -1 param"));
    EXPECT_TRUE(contains(lines, "Err: SiDriver::Init: Cannot connect to Device"));
    EXPECT_FALSE(c.connected());
    // Without an open device, the firmware and GUID queries give empty text rather than stale
    // values.
    EXPECT_EQ(c.text(&IDevice::GetFirmwareVersion), "");
    EXPECT_EQ(c.text(&IDevice::GetDeviceGUID), "");
}

// Five instruments are configured in bus order; each case asks for a serial family and GUID
// pattern, then checks the result and which instrument the link name names.
TEST_F(CoDeviceTest, SelectsByWildcardFamilyAndGuidAmongSeveralDevices) {
    configure({{{"serial", "pelqa_000001"}},
               {{"serial", "orvx2_000002"}, {"guid", "11111111-2222-3333-4444-555555555555"}},
               {{"serial", "oltde_000003"}},
               {{"serial", "orvx2_000004"}, {"guid", "0000ABCD-0001-00F0-0102-030405060708"}},
               {{"serial", "ofull_000005"}}});
    // device is the serial expected in the link name, or null when no check applies because
    // nothing opens.
    struct Case {
        const char* serial;
        const char* guid;
        VARIANT_BOOL result;
        const char* device;
    } cases[] = {
        {"*", "*", -1, "orvx2_000002"},
        {"oltde", "*", -1, "oltde_000003"},
        {"*", "ABCD-1-F0-12-345678", -1, "orvx2_000004"},
        {"orvx2", "ABCD-1-F0-12-345678", -1, "orvx2_000004"},
        // A supported open of a family the component does not serve.
        {"ofull", "*", 0, "ofull_000005"},
        // Zero padding is not the text form.
        {"*", "0000ABCD-0001-00F0-0102-030405060708", 0, nullptr},
        // Only a wildcard skips the maker's other products.
        {"pelqa", "*", 0, "pelqa_000001"},
    };
    // Each case uses a fresh Client and ends with Uninit, so an instrument opened by one case is
    // free again for the next.
    for (const auto& k : cases) {
        Client c;
        EXPECT_EQ(c.initEx(k.serial, k.guid, DeviceOpenModeOpen), k.result)
            << k.serial << " " << k.guid;
        if (k.device) {
            EXPECT_THAT(c.text(&IDevice::GetLinkName), HasSubstr(k.device))
                << k.serial << " " << k.guid;
        }
        c.device->Uninit();
    }
}

// One instrument, two clients: the first opens it and the second attaches, so the bench keeps it
// open until the last user leaves.
TEST_F(CoDeviceTest, AttachAndDetachCountUsersOfOneDevice) {
    configure({{{"serial", "orvx2_000007"}}});
    Client first, second;
    ASSERT_EQ(first.initEx("*", "*", DeviceOpenModeOpen), -1);
    ASSERT_EQ(second.initEx("*", "*", DeviceOpenModeAttach), -1);
    EXPECT_EQ(first.device->Uninit(), S_OK);
    EXPECT_TRUE(second.connected());
    EXPECT_TRUE(sim::Bench::instance().status("orvx2_000007").open);
    uint8_t reply[2] = {};
    USHORT got = 0;
    // The attached client can still talk to the instrument after the opener has gone.
    EXPECT_EQ(second.device->Exchange(0x26, 0, 0, nullptr, 0, reply, 2, 500, &got), S_OK);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(second.device->Uninit(), S_OK);
    EXPECT_FALSE(sim::Bench::instance().status("orvx2_000007").open);

    Client late;
    // Attach only joins an instrument some client already holds; once all users have left, it
    // fails.
    EXPECT_EQ(late.initEx("*", "*", DeviceOpenModeAttach), 0);
}

// Seventeen instruments are configured but only sixteen driver cells exist, so the seventeenth
// open must fail and leave its instrument closed.
TEST_F(CoDeviceTest, SixteenOpenDevicesAtMost) {
    nlohmann::json devices = nlohmann::json::array();
    for (int i = 1; i <= 17; ++i) {
        char serial[32];
        std::snprintf(serial, sizeof serial, "oltde_%06d", i);
        devices.push_back({{"serial", serial}});
    }
    configure(devices);
    // Clients are kept on the heap in a vector so all sixteen stay alive, and keep their devices
    // open, until the end of the test.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_EQ(clients.back()->initEx("*", "*", DeviceOpenModeOpen), -1) << i;
    }
    Client extra;
    EXPECT_EQ(extra.initEx("*", "*", DeviceOpenModeOpen), 0);
    const auto lines = extra.exportLog();
    EXPECT_TRUE(contains(
        lines,
        "Err: Driver::AddDriverInterface: Insufficient DriverInterface cells, current is 16"));
    // The failed open must not leave oltde_000017 open on the bench.
    EXPECT_FALSE(sim::Bench::instance().status("oltde_000017").open);
    clients[0]->device->Uninit();
    // Freeing one cell is enough for the same client to succeed on a retry; the test does not
    // check which instrument it gets.
    EXPECT_EQ(extra.initEx("*", "*", DeviceOpenModeOpen), -1);
    for (auto& c : clients) c->device->Uninit();
    extra.device->Uninit();
}

TEST_F(CoDeviceTest, ExchangeThroughTheComponent) {
    configure({{{"serial", "orvx2_000008"}}});
    Client c;
    ASSERT_EQ(c.initEx("*", "*"), -1);
    uint8_t reply[8] = {};
    USHORT got = 0;
    // From the calls in this file, Exchange takes a request code, another value, an index, the
    // payload and its length, a reply buffer and its size, a time-out, and a count of bytes
    // received.
    EXPECT_EQ(c.device->Exchange(0x04, 0, 0, nullptr, 0, reply, 1, 500, &got), S_OK);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(reply[0], 0xAA);

    // A request the instrument does not answer: time-out, nothing received.
    got = 99;
    EXPECT_EQ(c.device->Exchange(0x07, 0, 0, nullptr, 0, reply, 4, 100, &got), E_FAIL);
    EXPECT_EQ(got, 0);

    // A long payload reaches the instrument whole.
    std::vector<uint8_t> payload(120);
    // The payload counts 0, 1, 2 and so on, so any dropped, repeated or reordered byte shows up in
    // the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    // The request log is cleared so that requests[0] is the write below, not an earlier exchange.
    sim::Bench::instance().clearRequests("orvx2_000008");
    EXPECT_EQ(c.device->Exchange(0x08, 1, 0x20, payload.data(), 120, nullptr, 0, 100, nullptr),
              S_OK);
    // An answered exchange follows the write that has no reply buffer before the request log is
    // read; only the first logged request is checked.
    EXPECT_EQ(c.device->Exchange(0x04, 0, 0, nullptr, 0, reply, 1, 500, &got), S_OK);
    const auto requests = sim::Bench::instance().requests("orvx2_000008");
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 0x08);
    EXPECT_EQ(requests[0].index, 0x20);
    EXPECT_EQ(requests[0].payload, payload);
}

TEST_F(CoDeviceTest, MisuseSetsErrorInfoWithFailure) {
    configure(nlohmann::json::array());
    Client c;
    // Clearing the thread's error object first means whatever GetErrorInfo returns must come from
    // the failing call below.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(c.device->IsDeviceConnected(nullptr), E_FAIL);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    Bstr source, description;
    info->GetSource(source.out());
    info->GetDescription(description.out());
    EXPECT_EQ(source.utf8(), "CoDevice");
    EXPECT_EQ(description.utf8(), "CCoDevice::IsDeviceConnected: funcResult is NULL");
    GUID iid{};
    info->GetGUID(&iid);
    // The error object records IID_IDevice as the interface that raised the error, matching what
    // ISupportErrorInfo reports at the end.
    EXPECT_TRUE(iid == IID_IDevice);

    // No device open: nothing to copy, and the client is told why.
    uint8_t flash[512];
    EXPECT_EQ(c.device->GetDataFlash(flash), E_FAIL);
    // The error description is replaced on each failing call, so it now names GetDataFlash instead
    // of IsDeviceConnected.
    EXPECT_EQ(com::currentErrorDescription(), "CCoDevice::GetDataFlash: No device is open");
    com::Variant guid;
    EXPECT_EQ(c.device->get_GUID(&guid), E_FAIL);

    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(c.device.as(&support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDevice), S_OK);
}

// DISPIDs start at 0x60020000 and rise one per method slot, so GUID at 0x6002000F is fifteen slots
// after Init.
TEST_F(CoDeviceTest, LateBindingUsesTheDispatchIdsOfTheSlotOrder) {
    configure({{{"serial", "oltde_000009"}}});
    Client c;
    struct Case {
        const char16_t* name;
        DISPID id;
    } cases[] = {{u"Init", 0x60020000},
                 {u"GUID", 0x6002000F},
                 {u"GetDataFlash", 0x60020024},
                 {u"SetChannelClosed", 0x6002003E},
                 {u"initex", 0x6002000C}};
    for (const auto& k : cases) {
        LPOLESTR name = const_cast<LPOLESTR>(k.name);
        DISPID id = 0;
        EXPECT_EQ(c.device->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
        EXPECT_EQ(id, k.id);
    }

    // Init through Invoke: arguments last first, the result as a boolean.
    VARIANT args[2];
    args[0].vt = VT_I4;
    args[0].lVal = NormalAutoUpdate;
    args[1].vt = VT_I4;
    args[1].lVal = -1;
    // The fields are the argument array, no named-argument ids, two arguments and zero named ones.
    DISPPARAMS params{args, nullptr, 2, 0};
    com::Variant result;
    EXPECT_EQ(c.device->Invoke(0x60020000, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                               nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    // The boolean result comes back as a VT_BOOL variant holding VARIANT_TRUE.
    EXPECT_EQ(result.boolVal, -1);

    // The engine's methods by DISPID too, once Init has made the engine.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // A method with no arguments is reached by its raw DISPID; this only works once Init has
    // created the engine.
    EXPECT_EQ(c.device->Invoke(0x60020012, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr,
                               nullptr),
              S_OK);
    EXPECT_EQ(c.device->SetChannelClosed(A, VARIANT_TRUE), S_OK);
    c.device->Uninit();
}

// Both instruments are unusable: one sits in bootloader mode and the other reports a failed flash
// protection status, so initEx fails overall.
TEST_F(CoDeviceTest, OpenRefusesBootloaderAndFailedFlashProtection) {
    configure({{{"serial", "orvx2_000010"}, {"bootloader_mode", true}},
               {{"serial", "orvx2_000011"}, {"faults", {{"flash_protection_status", 2}}}}});
    Client c;
    EXPECT_EQ(c.initEx("*", "*"), 0);
    const auto lines = c.exportLog();
    EXPECT_TRUE(contains(lines,
                         "SiDriver::CheckAndUpdateDeviceFirmware: A device with the orvx2~ serial "
                         "in the bootloader mode"));
    EXPECT_TRUE(contains(lines, "Err: SiDriver::WLB: Cannot execute"));
    EXPECT_TRUE(contains(lines, "Err: SiDriver::OpenDevice: An error in WLB"));
    // An instrument that fails the WLB step during open must be left closed on the bench.
    EXPECT_FALSE(sim::Bench::instance().status("orvx2_000011").open);
}

// When the two halves of the GUID disagree, the open still succeeds, but the GUID is reported as
// empty and a warning is logged.
TEST_F(CoDeviceTest, GuidHalvesThatDifferStillOpenWithoutGuid) {
    configure({{{"serial", "orvx2_000012"}, {"faults", {{"guid_mismatch", true}}}}});
    Client c;
    EXPECT_EQ(c.initEx("*", "*"), -1);
    EXPECT_EQ(c.text(&IDevice::GetDeviceGUID), "");
    EXPECT_TRUE(contains(c.exportLog(), "Wrn: SiDriver::GetGUID: A GUID has a different parts"));
    c.device->Uninit();
}

// A child process holds an exclusive flock on the lock file of orvx2_000013, so this process must
// pass that instrument over and take the next one.
TEST_F(CoDeviceTest, DeviceHeldByAnotherProcessIsLeftAlone) {
    configure({{{"serial", "orvx2_000013"}}, {{"serial", "orvx2_000014"}}});
    const std::string link = sim::Bench::instance().status("orvx2_000013").linkName;
    // The lock path is built with the same DeviceLock helpers the component uses, so the child
    // locks the very file the component checks.
    const std::string path = scopecore::link::DeviceLock::lockDirectory(nullptr) + "/" +
                             scopecore::link::DeviceLock::lockFileName(link);
    // ready carries the child's one-byte lock result to the parent; release lets the parent tell
    // the child to exit.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        // LOCK_NB makes the child report 'n' at once instead of blocking if it cannot get the
        // lock.
        const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char byte;
        (void)!read(release[0], &byte, 1);
        // _exit ends the forked child without running the parent's exit handlers or test teardown;
        // its lock goes away with the process.
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    // The parent waits for the child's answer, so Init below runs only while the lock is held.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    Client c;
    EXPECT_EQ(c.initEx("*", "*", DeviceOpenModeOpen), -1);
    EXPECT_THAT(c.text(&IDevice::GetLinkName), HasSubstr("orvx2_000014"));
    EXPECT_FALSE(sim::Bench::instance().status("orvx2_000013").open);
    EXPECT_TRUE(contains(c.exportLog(), "is in use by another process, passed over"));
    Client second;
    // The second client fails while orvx2_000013 is locked elsewhere and orvx2_000014 is held open
    // by c.
    EXPECT_EQ(second.initEx("orvx2", "*", DeviceOpenModeOpen), 0);

    close(release[1]);
    int status = 0;
    // After waitpid the child has exited and its flock is gone, so the retry below can take
    // orvx2_000013.
    waitpid(child, &status, 0);
    close(ready[0]);
    EXPECT_EQ(second.initEx("orvx2", "*", DeviceOpenModeOpen), -1);
    EXPECT_THAT(second.text(&IDevice::GetLinkName), HasSubstr("orvx2_000013"));
    second.device->Uninit();
    c.device->Uninit();
}

// The instrument is unplugged and plugged in again under an open CoDevice:
// the client goes on without a new Init, on the same instrument, although
// another one of the family sits first on the bus.
TEST_F(CoDeviceTest, ClientKeepsItsInstrumentAcrossUnplugAndReplug) {
    // orvx2_000002 starts unplugged, so the client opens orvx2_000001; replugging orvx2_000002
    // then puts another instrument of the family first on the bus.
    configure({{{"serial", "orvx2_000002"}, {"faults", {{"unplugged", true}}}},
               {{"serial", "orvx2_000001"}}});
    Client c;
    ASSERT_EQ(c.initEx("*", "*", DeviceOpenModeOpen), -1);
    const std::string guid = c.text(&IDevice::GetDeviceGUID);
    auto& bench = sim::Bench::instance();
    bench.replug("orvx2_000002");
    // Polls connected() every 2 ms for up to 20 seconds and reports whether the wanted state was
    // reached before the deadline.
    auto waitConnected = [&](bool wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (c.connected() != wanted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return c.connected() == wanted;
    };
    uint8_t reply[2] = {};
    USHORT got = 0;

    bench.unplug("orvx2_000001");
    ASSERT_TRUE(waitConnected(false));
    // While its instrument is unplugged, an exchange fails instead of moving to orvx2_000002.
    EXPECT_EQ(c.device->Exchange(0x26, 0, 0, nullptr, 0, reply, 2, 100, &got), E_FAIL);
    bench.replug("orvx2_000001");
    ASSERT_TRUE(waitConnected(true));
    EXPECT_EQ(c.device->Exchange(0x26, 0, 0, nullptr, 0, reply, 2, 500, &got), S_OK);
    EXPECT_EQ(got, 2);
    // The same GUID as before the unplug confirms the client came back to its own instrument.
    EXPECT_EQ(c.text(&IDevice::GetDeviceGUID), guid);
    EXPECT_TRUE(bench.status("orvx2_000001").open);
    EXPECT_FALSE(bench.status("orvx2_000002").open);

    const auto lines = c.exportLog();
    EXPECT_TRUE(
        contains(lines, "SiDriver::OnDeviceRemoved: The orvx2 " + guid + " device was removed"));
    EXPECT_TRUE(
        contains(lines, "SiDriver::OnDeviceChange: The orvx2 " + guid + " device was arrival"));
    EXPECT_EQ(c.device->Uninit(), S_OK);
    EXPECT_FALSE(bench.status("orvx2_000001").open);
}

TEST_F(CoDeviceTest, UploadFirmwareWritesAFileAndTheDeviceComesBackWithIt) {
    configure({{{"serial", "orvx2_000020"}}});
    // make_image.py writes a firmware image for orvx2 version 2.9 to a temporary file; the test
    // stops if the script fails.
    const std::string image = tempPath("codevice-upload.hex");
    const std::string make = "python3 " + std::string(std::getenv("SCOPE_TEST_SOURCE_DIR")) +
                             "/tests/scopecore/firmware/make_image.py --family orvx2 --version "
                             "2.9 --date 05/06/26 " +
                             image;
    ASSERT_EQ(std::system(make.c_str()), 0);
    Client c;
    ASSERT_EQ(c.initEx("*", "*"), -1);

    // A path to a file that does not exist, used to check that a failed upload leaves the
    // instrument alone.
    Bstr missing(tempPath("codevice-missing.hex"));
    BSTR pm = missing.get();
    VARIANT_BOOL result = 7;
    // UploadFirmware takes a pointer to the BSTR and, like Init, reports success only through its
    // boolean result, 0 or 1 here.
    EXPECT_EQ(c.device->UploadFirmware(&pm, &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(c.connected()) << "a file that cannot be read leaves the device alone";
    // The instrument stays in its main mode after the failed upload.
    EXPECT_EQ(sim::Bench::instance().status("orvx2_000020").mode, sim::Mode::Main);

    Bstr path(image);
    BSTR pp = path.get();
    result = 7;
    EXPECT_EQ(c.device->UploadFirmware(&pp, &result), S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.text(&IDevice::GetFirmwareVersion), "2.9 (05/06/26)");
    EXPECT_EQ(sim::Bench::instance().status("orvx2_000020").firmware,
              (sim::FirmwareInfo{2, 9, 5, 6, 26}));
    c.device->Uninit();
}

// Records the caption of each prompt the component shows; answer is what yes/no prompts get back.
struct PromptLog {
    std::vector<std::string> captions;
    VARIANT_BOOL answer = VARIANT_TRUE;
};

// Only yes/no prompts get the configured answer; any other prompt is answered VARIANT_TRUE.
VARIANT_BOOL STDMETHODCALLTYPE answerPrompt(void* context, BSTR, BSTR caption, VARIANT_BOOL yesNo) {
    auto* log = static_cast<PromptLog*>(context);
    log->captions.push_back(com::bstrToUtf8(caption));
    return yesNo ? log->answer : VARIANT_TRUE;
}

TEST_F(CoDeviceTest, OldFirmwareIsUpdatedAtOpenWhenTheClientsPromptAgrees) {
    // The instrument starts on firmware 2.5, and a 2.6 image is placed in the folder named by
    // SCOPE_FIRMWARE_DIR.
    configure(
        {{{"serial", "orvx2_000021"}, {"firmware", {{"version", "2.5"}, {"date", "15/03/12"}}}}});
    const std::string folder = tempPath("codevice-firmware");
    mkdir(folder.c_str(), 0700);
    setenv("SCOPE_FIRMWARE_DIR", folder.c_str(), 1);
    const std::string make = "python3 " + std::string(std::getenv("SCOPE_TEST_SOURCE_DIR")) +
                             "/tests/scopecore/firmware/make_image.py --family orvx2 --version "
                             "2.6 --date 01/12/26 " +
                             folder + "/RCDATA_k2_usb15_enc.hex";
    ASSERT_EQ(std::system(make.c_str()), 0);

    PromptLog prompts;
    {
        Client c;
        ComPtr<IDeviceFirmwareUpload> firmware;
        ASSERT_EQ(c.device.as(&firmware), S_OK);
        ASSERT_EQ(firmware->SetUpdatePrompt(answerPrompt, &prompts), S_OK);
        // The prompt refuses the update, so initEx fails with only the "Error" prompt seen and the
        // instrument left on minor version 5.
        prompts.answer = VARIANT_FALSE;
        EXPECT_EQ(c.initEx("*", "*"), 0) << "the user said no";
        EXPECT_EQ(prompts.captions, std::vector<std::string>{"Error"});
        EXPECT_EQ(sim::Bench::instance().status("orvx2_000021").firmware.minor, 5);

        prompts.captions.clear();
        prompts.answer = VARIANT_TRUE;
        EXPECT_EQ(c.initEx("*", "*"), -1);
        // When the prompt agrees, an "Error" prompt is followed by two "Update" prompts, and the
        // open succeeds on 2.6.
        EXPECT_EQ(prompts.captions, (std::vector<std::string>{"Error", "Update", "Update"}));
        EXPECT_EQ(c.text(&IDevice::GetFirmwareVersion), "2.6 (01/12/26)");
        // The callback is removed before Uninit, so nothing more is written to prompts while the
        // device shuts down.
        EXPECT_EQ(firmware->SetUpdatePrompt(nullptr, nullptr), S_OK);
        c.device->Uninit();
    }
    // The variable is cleared so later tests do not pick up this firmware folder.
    unsetenv("SCOPE_FIRMWARE_DIR");
}
