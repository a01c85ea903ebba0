// Apartments, registration and creation of classes by CLSID from a server library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/com/com.h"
#include "tests/platform/com/registry_fixture.h"
#include "tests/platform/com/test_calc.h"

namespace {

// The key of CLSID_TestCalc is relative to the classes root and is built once, during static
// initialization.
const std::string kClsidKey = "CLSID\\" + com::guidToString(CLSID_TestCalc);

bool serverLoaded() {
    // RTLD_NOLOAD returns a handle only if the library is already resident and never loads it;
    // that handle is released at once so the check itself does not keep the library loaded.
    void* h = ::dlopen(TEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

// The apartment state is kept per thread, and each successful initialization adds a level that
// CoUninitialize removes.
TEST(Apartment, NestedCallsAreCountedPerThread) {
    ASSERT_FALSE(CoIsInitialized());
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // The same apartment type again gives S_FALSE and adds a second level; the multithreaded
    // request gives RPC_E_CHANGED_MODE and adds none, which is why exactly two CoUninitialize
    // calls below bring the count to zero.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // A new thread starts uninitialized, so creation fails there until that thread chooses its own
    // apartment, which may differ from this thread's.
    std::thread([] {
        EXPECT_FALSE(CoIsInitialized());
        void* out = nullptr;
        EXPECT_EQ(
            CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
            CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
    CoUninitialize();
    EXPECT_TRUE(CoIsInitialized());  // one level left
    CoUninitialize();
    EXPECT_FALSE(CoIsInitialized());
    // A CoUninitialize with no level left does nothing, so the count does not go negative and the
    // next CoInitialize returns S_OK again.
    CoUninitialize();  // unbalanced: ignored
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

// Calls one of the server's exports the way an installer does.
template <class Fn, class... Args>
HRESULT callExport(const char* name, Args... args) {
    // The function opens its own RTLD_LOCAL handle and closes it after the call, so the library is
    // unloaded afterwards unless something else holds it; a missing library or symbol gives
    // E_FAIL.
    void* h = ::dlopen(TEST_SERVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<Fn>(::dlsym(h, name));
    HRESULT hr = fn ? fn(args...) : E_FAIL;
    ::dlclose(h);
    return hr;
}

class RuntimeTest : public TempRegistry {
protected:
    void SetUp() override {
        // The registry overrides are set before COM starts, so every lookup in the test uses the
        // temporary files.
        TempRegistry::SetUp();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        // Unused servers are freed first, so a count still above zero means some object of the
        // server is alive; COM is shut down before the temporary files are removed.
        CoFreeUnusedLibraries();
        EXPECT_EQ(com::loadedServerCount(), 0u) << "an object of the server leaked";
        CoUninitialize();
        TempRegistry::TearDown();
    }
    HRESULT create(REFCLSID clsid, REFIID iid, void** out, IUnknown* outer = nullptr) {
        return CoCreateInstance(clsid, outer, CLSCTX_INPROC_SERVER, iid, out);
    }
    std::string classValue(HKEY root, const std::string& key, const std::string& name = "") {
        std::string v;
        // The placeholder <missing> makes a failed lookup show up plainly in the assertion
        // message.
        return com::reg::getString(root, key, name, &v) == 0 ? v : "<missing>";
    }
};

TEST_F(RuntimeTest, RegisteredClassIsCreatedFromItsLibrary) {
    ASSERT_EQ(callExport<DllRegisterServerFn>("DllRegisterServer"), S_OK);
    // callExport closed its handle, so registration by itself leaves the library unloaded.
    ASSERT_FALSE(serverLoaded());

    // The standard keys of the class.
    std::string real = std::filesystem::canonical(TEST_SERVER_PATH);
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT, kClsidKey), "TestCalc Class");
    EXPECT_TRUE(com::reg::keyExists(HKEY_CLASSES_ROOT, kClsidKey + "\\Programmable"));
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT, kClsidKey + "\\InprocServer32"), real);
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT, kClsidKey + "\\InprocServer32", "ThreadingModel"),
              "Apartment");
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT, kClsidKey + "\\TypeLib"),
              com::guidToString(LIBID_TestLib));
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT, kClsidKey + "\\Version"), "2.0");
    std::string lonely = "CLSID\\" + com::guidToString(CLSID_TestLonely);
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT, lonely + "\\Version"), "1.0");
    // The version-independent name points through CurVer to the versioned name, and its CLSID
    // subkey points back to the class.
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT, "ScopeTest.Lonely\\CurVer"), "ScopeTest.Lonely.1");
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT, "ScopeTest.Lonely.1\\CLSID"),
              com::guidToString(CLSID_TestLonely));
    EXPECT_EQ(classValue(HKEY_CLASSES_ROOT,
                         "TypeLib\\" + com::guidToString(LIBID_TestLib) + "\\1.0\\409\\linux64"),
              real);
    // DllRegisterServer writes to the machine's classes only.
    EXPECT_FALSE(com::reg::keyExists(HKEY_CURRENT_USER, "Software\\Classes\\CLSID"));

    com::ComPtr<ITestCalc> calc;
    ASSERT_EQ(create(CLSID_TestCalc, ITestCalc::kIid, calc.putVoid()), S_OK);
    EXPECT_TRUE(serverLoaded());
    LONG sum = 0;
    EXPECT_EQ(calc->Add(20, 22, &sum), S_OK);
    EXPECT_EQ(sum, 42);

    // Error info set inside the server reaches this program.
    com::Bstr message("Нет устройства");
    // Fail throws inside com::guarded, which turns the exception into E_FAIL and sets error info,
    // so GetErrorInfo below returns the same non-ASCII text.
    EXPECT_EQ(calc->Fail(message), E_FAIL);
    com::ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    com::Bstr description;
    info->GetDescription(description.out());
    EXPECT_EQ(description.utf8(), "Нет устройства");

    // Late-bound through IDispatch.
    com::ComPtr<IDispatch> disp;
    ASSERT_EQ(calc.as(&disp), S_OK);
    // DISPPARAMS lists arguments last to first, so args[1], the double 2.0, is a and args[0], the
    // integer 1, is b; dispatch id 1 is Add, which returns 2 + 1 = 3 in result.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;
    args[0].lVal = 1;
    args[1].vt = VT_R8;
    args[1].dblVal = 2;
    DISPPARAMS params{args, nullptr, 2, 0};
    com::Variant result;
    ASSERT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.lVal, 3);

    // Still in use: stays loaded.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(serverLoaded());
    EXPECT_EQ(com::loadedServerCount(), 1u);
    disp.reset();
    calc.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(serverLoaded());
    EXPECT_EQ(com::loadedServerCount(), 0u);

    // DllUnregisterServer has the same signature as DllRegisterServer, so the same function type
    // is used to call it.
    ASSERT_EQ(callExport<DllRegisterServerFn>("DllUnregisterServer"), S_OK);
    EXPECT_FALSE(com::reg::keyExists(HKEY_CLASSES_ROOT, kClsidKey));
    EXPECT_FALSE(com::reg::keyExists(HKEY_CLASSES_ROOT, "ScopeTest.Lonely"));
    EXPECT_FALSE(
        com::reg::keyExists(HKEY_CLASSES_ROOT, "TypeLib\\" + com::guidToString(LIBID_TestLib)));
    // Unregistering removes the class's keys but leaves the shared CLSID key that holds them.
    EXPECT_TRUE(com::reg::keyExists(HKEY_CLASSES_ROOT, "CLSID"));
    void* out = nullptr;
    EXPECT_EQ(create(CLSID_TestCalc, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
}

TEST_F(RuntimeTest, PerUserInstallWritesNothingMachineWide) {
    // The command line User selects a per-user install and the lowercase user selects the per-user
    // uninstall, so the match ignores case; the system file is never created.
    ASSERT_EQ(callExport<DllInstallFn>("DllInstall", TRUE, u"User"), S_OK);
    EXPECT_TRUE(com::reg::keyExists(HKEY_CURRENT_USER, "Software\\Classes\\" + kClsidKey));
    EXPECT_FALSE(std::filesystem::exists(systemFile));
    com::ComPtr<IUnknown> obj;
    ASSERT_EQ(create(CLSID_TestCalc, IID_IUnknown, obj.putVoid()), S_OK);
    obj.reset();
    ASSERT_EQ(callExport<DllInstallFn>("DllInstall", FALSE, u"user"), S_OK);
    EXPECT_FALSE(com::reg::keyExists(HKEY_CLASSES_ROOT, kClsidKey));
    EXPECT_EQ(create(CLSID_TestCalc, IID_IUnknown, obj.putVoid()), REGDB_E_CLASSNOTREG);

    // Any other command line installs for the machine.
    ASSERT_EQ(callExport<DllInstallFn>("DllInstall", TRUE, u"users"), S_OK);
    EXPECT_TRUE(com::reg::keyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\" + kClsidKey));
}

TEST_F(RuntimeTest, ClassObjectAndServerLock) {
    ASSERT_EQ(callExport<DllRegisterServerFn>("DllRegisterServer"), S_OK);
    com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.putVoid()),
              S_OK);
    // LockServer(TRUE) keeps the library loaded after the factory is released, until a factory
    // from the same library calls LockServer(FALSE).
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory.reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(serverLoaded());  // the lock holds it
    ASSERT_EQ(CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.putVoid()),
              S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(serverLoaded());
}

TEST_F(RuntimeTest, AggregationThroughCreateInstance) {
    ASSERT_EQ(callExport<DllRegisterServerFn>("DllRegisterServer"), S_OK);
    // Any IUnknown serves as the outer object for the creation rules.
    com::ComPtr<IUnknown> outer;
    ASSERT_EQ(com::createInstance<CTestLonely>(nullptr, IID_IUnknown, outer.putVoid()), S_OK);
    void* out = nullptr;
    // With an outer object, TestCalc refuses any interface other than IUnknown, while TestLonely
    // refuses aggregation altogether.
    EXPECT_EQ(create(CLSID_TestCalc, ITestCalc::kIid, &out, outer.get()), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(create(CLSID_TestLonely, IID_IUnknown, &out, outer.get()), CLASS_E_NOAGGREGATION);
    com::ComPtr<IUnknown> inner;
    ASSERT_EQ(create(CLSID_TestCalc, IID_IUnknown, inner.putVoid(), outer.get()), S_OK);
    // The inner object's IUnknown is distinct from the outer one.
    EXPECT_NE(inner.get(), outer.get());
    inner.reset();
}

TEST_F(RuntimeTest, FailuresGetProperCodes) {
    // The output starts non-null so the test can show that it is cleared on failure.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(create(CLSID_TestCalc, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(create(CLSID_TestCalc, IID_IUnknown, nullptr), E_POINTER);

    // Only the InprocServer32 default value is written, under the machine's classes.
    auto registerAt = [&](REFCLSID clsid, const std::string& path) {
        std::string key =
            "Software\\Classes\\CLSID\\" + com::guidToString(clsid) + "\\InprocServer32";
        ASSERT_EQ(com::reg::setString(HKEY_LOCAL_MACHINE, key, "", path), 0);
    };
    GUID other{};
    ASSERT_EQ(CoCreateGuid(&other), S_OK);

    // The registered path determines the code: a missing file gives CO_E_DLLNOTFOUND, a library
    // without the exports gives CO_E_ERRORINDLL, a server that lacks the class gives
    // CLASS_E_CLASSNOTAVAILABLE, and an empty path counts as not registered.
    registerAt(other, dir + "/missing/libnothing.so");
    EXPECT_EQ(create(other, IID_IUnknown, &out), CO_E_DLLNOTFOUND);
    registerAt(other, TEST_NOEXPORTS_PATH);
    EXPECT_EQ(create(other, IID_IUnknown, &out), CO_E_ERRORINDLL);
    registerAt(other, TEST_SERVER_PATH);  // a server that does not know the class
    EXPECT_EQ(create(other, IID_IUnknown, &out), CLASS_E_CLASSNOTAVAILABLE);
    registerAt(other, "");
    EXPECT_EQ(create(other, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);

    registerAt(CLSID_TestCalc, TEST_SERVER_PATH);
    // The class is registered only as an in-process server, so asking for a local server finds no
    // registration.
    EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out),
              REGDB_E_CLASSNOTREG);
    // The object does not expose IClassFactory, so creation fails with E_NOINTERFACE and out is
    // cleared again.
    EXPECT_EQ(create(CLSID_TestCalc, IClassFactory::kIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    std::filesystem::create_directories(dir + "/system");
    { std::ofstream(systemFile) << "garbage"; }
    // An unreadable system file is reported as REGDB_E_READREGDB instead of as a missing class.
    EXPECT_EQ(create(CLSID_TestCalc, IID_IUnknown, &out), REGDB_E_READREGDB);
}

}  // namespace
